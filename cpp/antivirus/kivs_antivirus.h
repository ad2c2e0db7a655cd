// KivsAntivirusService: the antivirus verdicts as the rest of the server asks for them. Every scan
// attempt of a target (a task file, a library file or an approval material) is one row of
// antivirus_scan_record, written only by the record store (kivs_scan_records.h) on behalf of the
// scans (kivs_antivirus_scans.h); this class reads those rows: the scan evidence of a target, the
// clean gates that every download, preview, share and delivery passes, the user-safe and public
// reasons of a verdict, and the administrators' diagnostics search. It writes nothing. Build one
// per request, worker tick or job from the configuration and the unit of work's own connection.
//
// Verdicts: a verdict is accepted as "clean" or "infected" only with version evidence (see
// requireVersionEvidence). An infected verdict always stands. A clean verdict for content that an
// earlier record of the same tenant, target, size, SHA-256, policy fingerprint and node found
// infected never clears it: it is stored as "infected" with reason "virus_scan_terminal_conflict"
// (users see "virus_scan_blocked", the gates answer 403) and the details name the earlier record.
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

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

class QSqlQuery;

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
