// KivsAntivirusService: the antivirus scan records. Every scan attempt of a target (a task file, a
// library file or an approval material) is one row of antivirus_scan_record, which this service
// alone writes: claimed as "pending" under a lease owned by this process, moved to "scanning",
// renewed while the clamd client (kivs_clamav.h) streams, and finished once with the normalised
// result. A terminal row is never written again; each new attempt is a new row (attempt_no + 1,
// previous_scan_id pointing at the latest earlier attempt). Build one per request, worker tick or
// job from the configuration and the unit of work's own connection.
//
// A scan under a lease, as the scans of task files and approval attachments run it:
//
//     KivsAntivirusService av(config, db);
//     KivsClamAvProvider clamav(config.antivirus);
//     QString engine, signatures; qint64 databaseDate = 0;
//     const bool evidence = clamav.queryVersion(&engine, &signatures, &databaseDate);
//     KivsAntivirusScanResult requested;  // empty status: claimed as pending
//     requested.engineVersion = engine; ...
//     qint64 scanId = 0;
//     if (!av.claimScan(corpId, tenantId, "task_file", targetId, taskPk, filePk, {}, storageKey, name,
//                       size, sha256, requested, &scanId, &err) || !av.markScanScanning(scanId, &err))
//         ... refuse (for example "antivirus_scan_active_attempt": another live attempt)
//     KivsAntivirusScanResult r = clamav.scanFile(path, [&] { return av.renewScanLease(scanId, &err); });
//     r.engineVersion = engine; ...
//     kivsantivirus::requireVersionEvidence(&r, evidence, engine, signatures, databaseDate);
//     av.finishScan(scanId, r, &err, &r);   // r now holds the stored verdict
//
// A result computed beforehand (a reuse, a refusal, a skip) is stored in one call with recordScan.
//
// Verdicts: a verdict is accepted as "clean" or "infected" only with version evidence (see
// requireVersionEvidence). An infected verdict always stands. A clean verdict for content that an
// earlier record of the same tenant, target, size, SHA-256, policy fingerprint and node found
// infected never clears it: it is stored as "infected" with reason "virus_scan_terminal_conflict"
// (users see "virus_scan_blocked", the gates answer 403) and the details name the earlier record.
//
// The content SHA-256 is stored in lower case. Leases: the owner is this node's nodeId joined with
// a per-process instance id, and the row carries the process's boot identity; a lease lasts at
// least 300 s, only its owner can move the attempt, and the next claim of the same target closes
// an ended lease ("virus_scan_lease_expired"), as a restarted server does at once with the
// attempts of its own earlier process.
// Nothing here retries on a busy database and nothing takes a process lock.
#pragma once
#include "antivirus/kivs_antivirus_vocabulary.h"
#include "antivirus/kivs_clamav.h"
#include "base/kivs_config.h"

#include "base/kivs_auth_user.h"
#include "db/kivs_db_audit.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <memory>

// The scan of one approval attachment as its caller keeps it: the material id it was scanned
// under, the attachment's name and size, and the result scanApprovalAttachment handed back.
struct KivsAntivirusDeferredScan {
    QString materialId;
    QString fileName;
    qint64 fileSize = 0;
    KivsAntivirusScanResult scanResult;
};

// What one scan record is about: the scanned content and who asked. `taskPk`, `filePk` and empty
// texts are stored as NULL; tenant id 0 or less stores NULL. A non-empty actor type or id
// replaces the result's.
// One approval attachment to scan: its material, the approval it belongs to and its file name.
struct KivsAttachmentScanTarget {
    QString materialId;
    QString approvalType;
    QString targetType;
    QString targetId;
    QString fileName;
};

struct KivsScanTarget {
    QString corpId;
    qint64 tenantId = 0;
    QString targetType;
    QString targetId;
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString materialId;
    QString storageKey;
    QString fileName;
    qint64 fileSize = 0;
    QString sha256;
    QString actorType;
    QString actorId;
};

// The content and conditions under which an earlier clean verdict may stand for a new scan.
struct KivsCleanVerdictKey {
    qint64 tenantId = 0;
    QString targetType;
    qint64 fileSize = 0;
    QString sha256; // any case: compared in lower case, as stored
    QString policyFingerprint;
    QString provider;
    QString scanMode;
    QString engineVersion;
    QString signatureVersion;
    qint64 signatureDatabaseUpdatedAt = 0;
    QString executorNodeId;
};

// The clean verdict found for a key.
struct KivsCleanVerdict {
    qint64 scanId = 0;
    QString provider;
    QString scanMode;
    QString engineVersion;
    QString signatureVersion;
    qint64 signatureDatabaseUpdatedAt = 0;
};

class KivsAntivirusService {
public:
    KivsAntivirusService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAntivirusService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The user-safe reason of a status and a reason code: publicReasonFor(canonicalStatus(status),
    // reason). "infected" -> "virus_scan_blocked", "service_unavailable" ->
    // "virus_scan_service_unavailable", "disabled" -> "virus_scan_skipped", ...
    static QString safeUserReason(const QString &status, const QString &reasonCode);
    // The antivirus reason a public viewer may see for a stored failure reason, or empty text
    // (callers then use their own generic reason). "virus_signature_detected" ->
    // "virus_scan_blocked"; clean and skipped reasons give empty text.
    static QString publicAccessReason(const QString &reasonCode);

    // Inserts a new pending attempt for the target (expiring ended leases of the target first) in
    // its own savepoint, so it nests in a caller's transaction. On success `scanId` receives the
    // new id and `claimed` the requested result after normalisation and the conflict check (not
    // the pending row). Errors:
    // "antivirus_scan_active_attempt" (a live attempt for the same content and fingerprint),
    // "antivirus_scan_claim_savepoint_failed:", "antivirus_scan_lease_expire_failed:",
    // "antivirus_scan_previous_lookup_failed:", "antivirus_scan_record_failed:",
    // "antivirus_scan_claim_release_failed:" (each with the database text); a failed claim leaves
    // no row.
    bool claimScan(const KivsScanTarget &target, const KivsAntivirusScanResult &requested, qint64 *scanId,
                   QString *err, KivsAntivirusScanResult *claimed = nullptr) const;
    // pending -> scanning, by the lease owner while the lease lasts. Errors: "antivirus_scan_bad_id",
    // "antivirus_scan_claim_failed:<db text>", "antivirus_scan_lease_lost".
    bool markScanScanning(qint64 scanId, QString *err) const;
    // Moves the lease end to now + lease length; an ended lease is never renewed. The clamd client's
    // progress callback calls this. Errors: "antivirus_scan_bad_id",
    // "antivirus_scan_lease_renew_failed:<db text>", "antivirus_scan_lease_lost".
    bool renewScanLease(qint64 scanId, QString *err) const;
    // Removes an attempt that is still pending or scanning under this process's lease, for bytes
    // that turned out not to be the content it was claimed for (they get no record at all, as if
    // never scanned). Errors: "antivirus_scan_bad_id", "antivirus_scan_withdraw_failed:<db text>",
    // "antivirus_scan_lease_lost".
    bool withdrawScan(qint64 scanId, QString *err) const;
    // Writes the terminal result (normalised, conflict-checked) while the lease lasts; `finished`
    // (may be `result` itself) receives the result as stored. Errors: "antivirus_scan_bad_id",
    // "antivirus_scan_identity_lookup_failed[:<db text>]", "antivirus_scan_finish_failed:<db text>",
    // "antivirus_scan_lease_lost" (the row stays for the next claim to expire).
    bool finishScan(qint64 scanId, const KivsAntivirusScanResult &result, QString *err,
                    KivsAntivirusScanResult *finished = nullptr) const;
    // The newest clean verdict on the key's content under its conditions (its node and daemon
    // versions), which every task file scan asks for before it streams a file: the digest is
    // compared as stored and the statement names idx_antivirus_scan_verdict (without statistics
    // the planner would walk the status index for the ordering); prepared once per connection.
    // False when there is none (or the read failed).
    bool findCleanVerdict(const KivsCleanVerdictKey &key, KivsCleanVerdict *verdict) const;
    // At start-up: the attempts this node's earlier process left pending or scanning (another
    // boot identity, or none) end at once as their lease ending would end them
    // ("virus_scan_lease_expired"), so their files are scanned again without waiting out the
    // lease. The number ended, -1 on failure ("antivirus_scan_takeover_failed:<db>").
    int endEarlierProcessAttempts(QString *err) const;
    // Claim, mark and finish in one call for a result computed beforehand; the failing step's
    // error. `recorded` receives the finished result.
    bool recordScan(const KivsScanTarget &target, const KivsAntivirusScanResult &result, QString *err,
                    KivsAntivirusScanResult *recorded = nullptr) const;

    // An acknowledged chunk that is gone from storage before its file could be scanned: one
    // finished "error" record for the file (reason "virus_scan_pre_scan_content_unavailable",
    // scan mode "pre_scan"), so the clean gates refuse the file. At most one record per chunk
    // index, expected length and expected SHA-256 (compared trimmed and lower-cased); a repeat
    // answers true without writing. Calls are serialised process-wide from the look-up to the
    // write. Opens no transaction. Errors: "antivirus_pre_scan_bad_identity" (a row id or the
    // length not positive, a negative index), "antivirus_pre_scan_identity_lookup_failed:<db>",
    // "antivirus_pre_scan_identity_not_found", "antivirus_pre_scan_identity_invalid",
    // "antivirus_pre_scan_existing_lookup_failed:<db>", and recordScan's errors.
    // ---- Clone deliveries (kivs_antivirus_clone_reuse.cpp) ----
    // Settles a clone's "virus" stage from the source file's latest clean verdict, without a scan:
    // only when both files hold the same content on this node, both plans froze the same virus
    // stage configuration, and the source record is a complete clean verdict under the source
    // plan naming the plans' provider and mode. Writes a new record for the target (reason
    // "virus_scan_reused") and its "virus" fact as done. Inside the caller's transaction; errors
    // "clone_scan_reuse_*" and those of the claim, mark and finish.
    bool reuseTaskFileScanForClone(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk,
                                   qint64 targetFilePk, QString *err = nullptr) const;

    bool recordPreScanContentUnavailable(qint64 taskPk, qint64 filePk, qint32 chunkIdx, qint64 expectedChunkLength,
                                         const QString &expectedChunkSha256, QString *err = nullptr) const;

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
    // One "virus.scan.*" audit event of a finished scan, written by user "system" of this node.
    bool writeScanAudit(AuditEvent event, QString *err = nullptr) const;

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

    // ---- Scan evidence and clean gates ----
    // The current record of a target as a scan evidence object (35 record keys and
    // "canonicalResult", the record's details as "evidence"; a verdict contradicted by an
    // opposite verdict on the same content reads "error"), or the missing-evidence object
    // ("history_unscanned"). A task file's records must all belong to it (else the identity
    // conflict object); without a record of its own, a clean sibling of the same content object
    // scanned on this node under the same frozen epoch counts. On a database failure: {} and
    // `err` set; otherwise `err` is untouched.
    QJsonObject scanByTaskFile(qint64 filePk, QString *err = nullptr) const;
    QJsonObject scanByStorage(qint64 tenantId, const QString &storageKey, QString *err = nullptr) const;
    QJsonObject scanByApprovalMaterial(qint64 tenantId, const QString &materialId, QString *err = nullptr) const;
    QJsonObject scanByLibraryFile(qint64 tenantId, const QString &fileId, QString *err = nullptr) const;
    // Passes a clean verdict with engine version, signature version and database date, or a skip
    // decided by a frozen policy; anything else is refused with its user-safe reason, 403 for
    // "infected" and 409 otherwise. A pass sets the status to 200 and leaves `err` as it was.
    static bool requireScanClean(const QJsonObject &evidence, QString *err, int *status);
    // The gates: the lookup then requireScanClean; a lookup failure answers its error and 500 and
    // leaves `evidence` untouched, otherwise `evidence` receives the object decided on.
    bool requireTaskFileClean(qint64 filePk, QString *err, int *status, QJsonObject *evidence = nullptr) const;
    bool requireStorageClean(qint64 tenantId, const QString &storageKey, QString *err, int *status,
                             QJsonObject *evidence = nullptr) const;
    bool requireApprovalMaterialClean(qint64 tenantId, const QString &materialId, QString *err, int *status,
                                      QJsonObject *evidence = nullptr) const;
    // A library file's own record, else the record of its storage key.
    bool requireLibraryFileClean(qint64 tenantId, const QString &fileId, QString *err, int *status,
                                 QJsonObject *evidence = nullptr) const;
    // Whether the evidence is a final answer: false while pending or scanning and for "error" with
    // "history_unscanned" or "virus_scan_pre_scan_content_unavailable" (no scan ever ran).
    static bool isTerminalScanResult(const QJsonObject &evidence);

    // ---- Diagnostics (kivs_scan_diagnostics.cpp) ----
    // "/api/v2/files/virus-scan-diagnostics/search": the administrators' search over one tenant's
    // scan records (status, scan, executor node, task, file, file name, reasons, time range,
    // keyword), newest first, each in its evidence form with task and file numbers, duration, a
    // whitelisted provider summary and a retry hint, and without its storage location. Reads only.
    // Refusals: "permission_denied" / "forbidden" / "missing_tenant_id" 403, "bad_page_idx",
    // "bad_page_row", "missing_corp_id", "bad_scan_status", "bad_scan_id", "bad_time_range" 400,
    // "corp_not_found" 404, "antivirus_scan_count_failed:" / "antivirus_scan_query_failed:" 500.
    QJsonObject adminScanDiagnostics(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // This process's lease owner id and the lease length of this configuration, in seconds.
    QString leaseOwnerId() const;
    qint64 leaseSeconds() const;
    // Unix seconds; tests move it past lease ends.
    void setClock(std::function<qint64()> nowSeconds) { m_now = std::move(nowSeconds); }

private:
    qint64 now() const;
    // Steps shared by claim and finish: canonical status, default reasons, public and safe
    // reasons, admin reason, scan mode, fingerprint and executor.
    KivsAntivirusScanResult normalized(const KivsAntivirusScanResult &result) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    std::function<qint64()> m_now;
};

class QSqlQuery;

// A task file's "virus" stage fed by a stream that the caller reads alongside other work
// (finalisation scans the final as it is built and read for its digest and its encryption). What
// needs no bytes is decided first and nothing of it recorded; the bytes go to clamd on the
// calling thread under a leased attempt; the outcome is recorded only when the caller knows the
// digest of what it read, exactly as scanTaskFile would record it. Used on one thread, the one
// of the connection.
namespace kivsantivirus {
class TaskFileScan;
}
class KivsTaskFileStreamScan {
public:
    KivsTaskFileStreamScan(const KivsAntivirusService &service, const KivsConfig &config, QSqlDatabase db,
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

namespace kivsantivirus {

// The statement of findCleanVerdict (eleven values bound in the key's order: tenant, digest,
// size, target type, policy fingerprint, provider, scan mode, engine version, signature version,
// database date, executor node).
QString cleanVerdictSql();

// The 35 record columns every lookup selects, and one selected row as its evidence object
// (`columns` tells how many of them the row carries: 19 or 35), with the reason fall-backs.
QString scanRecordColumns();
QJsonObject scanRecordRow(const QSqlQuery &q, int columns);
// A diagnostics time bound: a positive base-10 integer of Unix seconds, else a local time text as
// kivsParseLocalTime reads it (base/kivs_time.h); `ok` false otherwise.
qint64 parseDiagnosticEpoch(const QString &text, bool *ok);
// The LIKE pattern (escape character "\") that matches the text literally as a substring.
QString likePattern(const QString &text);

// The lease owner id of this process on node `nodeId`: "<nodeId>:<pid>:<start seconds>:<uuid>",
// or the instance id alone for an empty node id. The instance part is made once per process, so a
// restarted process can neither renew nor finish its predecessor's attempts.
QString processInstanceId(const QString &nodeId);
// Lower-case hex SHA-256 of the compact JSON of {"maxFileBytes" (text), "mode", "provider",
// "streamChunkBytes", "timeoutMs"}: moving the daemon does not change it, a new mode, limit or
// time-out does.
QString runtimePolicyFingerprint(const AntivirusConfig &config);
// 300 s, or 2 * ceil(timeoutMs / 1000) + 120 when that is larger.
qint64 scanLeaseSeconds(int timeoutMs);

// Whether a verdict on this content contradicts an earlier one. Only a clean verdict can: it looks
// for another record (not `excludeScanId`) of the same tenant (none for 0 or less), target, size,
// SHA-256 (any letter case), policy fingerprint and executor node that found the content infected.
// An infected verdict, any other status, or an empty SHA-256 finds nothing. True with the
// conflicting id and canonical status when found; false otherwise, with `err` set (the database
// text) only when the lookup failed.
struct KivsScanVerdictKey {
    qint64 excludeScanId = 0;
    qint64 tenantId = 0;
    QString targetType;
    QString targetId;
    qint64 fileSize = 0;
    QString sha256;
    QString policyFingerprint;
    QString executorNodeId;
    QString status;
};
bool findTerminalConflict(QSqlDatabase db, const KivsScanVerdictKey &verdict, qint64 *conflictingId,
                          QString *conflictingStatus, QString *err);
// Turns a clean verdict contradicted by an earlier infected record into the blocked form: status
// "infected", reason and admin reason "virus_scan_terminal_conflict", public and user-safe reason
// "virus_scan_blocked", details exactly {"terminalConflict", "previousScanId", "previousStatus",
// "providerStatus"}.
void normalizeTerminalConflict(KivsAntivirusScanResult *result, qint64 previousScanId, const QString &previousStatus);
// A "clean" or "infected" result without complete version evidence (the client's queryVersion
// before the scan answered false) becomes "error" / "clamav_version_evidence_unavailable", with
// the details saying which evidence was present. Any other result is left as it is.
void requireVersionEvidence(KivsAntivirusScanResult *result, bool evidenceComplete, const QString &engineVersion,
                            const QString &signatureVersion, qint64 signatureDatabaseUpdatedAt);
// Completes what the scanner answered for scan `scanId` into the record to store: canonical status,
// default reason codes and the user-safe, public and admin reasons, the policy fingerprint and the
// version evidence (requireVersionEvidence), and the details every scan record carries ("scanId",
// "scanStatus", "canonicalResult", "publicReasonCode", "adminReasonCode"). Details the caller
// added before are kept unless they use one of those names.
void completeScanResult(KivsAntivirusScanResult *result, qint64 scanId, const QString &policyFingerprint,
                        bool versionsComplete, const QString &engineVersion, const QString &signatureVersion,
                        qint64 signatureDatabaseUpdatedAt);

} // namespace kivsantivirus
