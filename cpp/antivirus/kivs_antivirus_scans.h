// KivsAntivirusScans: the scans the server runs and the results it records without a scan. The
// "virus" stage of a task file (a recorded skip, a refusal with the module off, the reuse of a
// clean verdict on the same content, or a scan under a leased attempt), the scan of an approval
// attachment before it is stored, the clean verdict a clone delivery takes over from its source,
// and the error a file gets when an acknowledged chunk is gone before its scan. Every record goes
// through the record store (kivs_scan_records.h); besides antivirus_scan_record it writes the
// file's "virus" stage fact (through the security pipeline) and the "virus.scan.*" audit events.
// Build one per request, worker tick or job from the configuration and the unit of work's own
// connection.
#pragma once
#include "antivirus/kivs_scan_records.h"

#include <memory>

class QIODevice;

class KivsAntivirusScans {
public:
    KivsAntivirusScans(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAntivirusScans(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Task file scan ----
    // Carries out the "virus" stage of one task file's frozen plan: a recorded skip when the stage
    // does not apply, "history_unscanned" when no stage was frozen, a refusal when the tenant's
    // antivirus module is off, the reuse of a clean verdict on the same content, policy
    // fingerprint, node and daemon versions, or a scan of `filePath` under a leased attempt. The
    // "virus" fact and, for a scan that ran, one audit event record the path taken. `storageKey`
    // is the assembled file's locator under the data root; an empty `contentSha256` is computed.
    // True only for a clean scan, a reuse or a recorded skip; otherwise `err` holds the user-safe
    // reason (or the record store's error) and `httpStatus` 403 for an infected file, 409 or 500.
    // `recordedReason` (may be null) receives the reason code of the attempt as recorded (for a
    // refused claim the claim's error), by which callers tell a scanner outage from a verdict.
    bool scanTaskFile(qint64 taskPk, qint64 filePk, const QString &filePath, const QString &storageKey,
                      const QString &contentSha256, QString *err, int *httpStatus,
                      QString *recordedReason = nullptr) const;
    // (KivsTaskFileStreamScan below does the same in steps around a stream the caller reads once.)

    // An acknowledged chunk that is gone from storage before its file could be scanned: one
    // finished "error" record for the file (reason "virus_scan_pre_scan_content_unavailable",
    // scan mode "pre_scan"), so the clean gates refuse the file. At most one record per chunk
    // index, expected length and expected SHA-256 (compared trimmed and lower-cased); a repeat
    // answers true without writing. Calls are serialised process-wide from the look-up to the
    // write. Opens no transaction. Errors: "antivirus_pre_scan_bad_identity" (a row id or the
    // length not positive, a negative index), "antivirus_pre_scan_identity_lookup_failed:<db>",
    // "antivirus_pre_scan_identity_not_found", "antivirus_pre_scan_identity_invalid",
    // "antivirus_pre_scan_existing_lookup_failed:<db>", and recordScan's errors.
    bool recordPreScanContentUnavailable(qint64 taskPk, qint64 filePk, qint32 chunkIdx, qint64 expectedChunkLength,
                                         const QString &expectedChunkSha256, QString *err = nullptr) const;

    // ---- Clone deliveries (kivs_antivirus_clone_reuse.cpp) ----
    // Settles a clone's "virus" stage from the source file's latest clean verdict, without a scan:
    // only when both files hold the same content on this node, both plans froze the same virus
    // stage configuration, and the source record is a complete clean verdict under the source
    // plan naming the plans' provider and mode. Writes a new record for the target (reason
    // "virus_scan_reused") and its "virus" fact as done. Inside the caller's transaction; errors
    // "clone_scan_reuse_*" and those of the claim, mark and finish.
    bool reuseTaskFileScanForClone(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk,
                                   qint64 targetFilePk, QString *err = nullptr) const;

    // ---- Approval attachment scans ----
    // Scans one approval attachment before it is stored: a record of target type
    // "approval_material" and target id `materialId` (actor "user" and the acting user's id),
    // streamed to clamd under a leased attempt and audited ("virus.scan.clean", ".blocked",
    // ".failed"). True only for a clean verdict with version evidence. An attachment that cannot be
    // scanned is never let through: with the tenant's antivirus module off a finished "error" record
    // is written (reason the module's, details "executed" false) and the answer is 409 with the
    // user-safe reason, as for a task file. Refusals: 403 "virus_scan_blocked" (infected); 409 with
    // the user-safe reason ("virus_scan_service_unavailable", "virus_scan_timeout",
    // "virus_scan_error"); 409 with the claim's error (out result untouched); 500 when a record
    // could not be written. `result` (may be null) receives the result as stored whenever one was
    // produced. Opens no transaction of its own: run it outside the submitting write transaction,
    // so that no clamd exchange holds the database write lock and the record survives a refused
    // submission.
    bool scanApprovalAttachment(const AuthUser &user, const KivsAttachmentScanTarget &attachment,
                                const QByteArray &bytes, QString *err, int *httpStatus,
                                KivsAntivirusScanResult *result) const;
    // Records a kept attachment result once more as a new finished attempt of its material, marked
    // "deferredAfterOuterRollback" with the approval type, target type and id (for a scan that ran
    // inside a transaction that was rolled back). Errors: "antivirus_deferred_scan_missing_result"
    // (500, no material id or no status), recordScan's (500).
    bool persistDeferredApprovalScan(const AuthUser &user, const QString &approvalType, const QString &targetType,
                                     const QString &targetId, const KivsAntivirusDeferredScan &scan, QString *err,
                                     int *httpStatus) const;

    // The record store's clock (Unix seconds); tests move it past lease ends.
    void setClock(std::function<qint64()> nowSeconds) { m_records.setClock(std::move(nowSeconds)); }

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsScanRecordStore m_records;
};

namespace kivsantivirus {
// One "virus.scan.*" audit event of a finished scan, written by user "system" of this node.
bool writeScanAudit(const KivsConfig &config, QSqlDatabase db, AuditEvent event, QString *err = nullptr);
class TaskFileScan;
} // namespace kivsantivirus

// A task file's "virus" stage fed by a stream that the caller reads alongside other work
// (finalisation scans the final as it is built and read for its digest and its encryption). What
// needs no bytes is decided first and nothing of it recorded; the bytes go to clamd on the
// calling thread under a leased attempt; the outcome is recorded only when the caller knows the
// digest of what it read, exactly as scanTaskFile would record it. Used on one thread, the one
// of the connection.
class KivsTaskFileStreamScan {
public:
    KivsTaskFileStreamScan(const KivsScanRecordStore &records, const KivsConfig &config, QSqlDatabase db,
                           qint64 taskPk, qint64 filePk, const QString &storageKey);
    // An attempt still open is finished as an error ("scan_source_read_failed").
    ~KivsTaskFileStreamScan();
    KivsTaskFileStreamScan(const KivsTaskFileStreamScan &) = delete;
    KivsTaskFileStreamScan &operator=(const KivsTaskFileStreamScan &) = delete;

    // The file's identity, its frozen plan, the tenant's module and a clean verdict to reuse for
    // `expectedSha256`; when the bytes must be scanned, an attempt is claimed (its stage started).
    // False: the lookup failed or the claim was refused, with err, status and reason as
    // scanTaskFile gives them.
    bool begin(const QString &expectedSha256, QString *err, int *status, QString *reason);
    // Whether the bytes go to clamd (begin claimed an attempt).
    bool scans() const;
    // INSTREAM of `size` bytes read from `device`, renewing the attempt's lease; only when scans().
    void scan(QIODevice *device, qint64 size);
    // The outcome recorded for content whose digest read through was `actualSha256`. Content other
    // than expected gets no verdict: the attempt is withdrawn and the answer is "hash_mismatch".
    // Otherwise the values of scanTaskFile.
    bool finish(const QString &actualSha256, QString *err, int *status, QString *reason);
    // The stream could not be read through, or was not the declared content: an attempt is
    // withdrawn (it leaves no record) and nothing else is recorded.
    void abandon();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
