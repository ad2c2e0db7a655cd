// Extract grants and per-file download counts of outbound file-access policies.
//
// A grant lets one user (or the public pseudo-user 0) download the files of one policy after the
// policy's extract code was proved; each counted download spends one use of it (a negative count
// is unlimited) and raises the file's download count, which never passes the policy's per-file
// limit (extract_count_limit; 0 or less means no limit and no usage row at all).
//
// Tables: file_extract_grant (one row per grant), file_extract_download_usage (one row per tenant,
// policy and file that was downloaded under a limit). Every operation runs on the caller's
// connection and reports failure through the optional error text and HTTP status; on success the
// status is left as it was.
#pragma once
#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

// One download to count against an extract grant: the policy and grant, the downloading user and
// the file.
struct KivsExtractDownload {
    qint64 tenantId = 0;
    QString policyId;
    QString grantId;
    qint64 userId = 0;
    QString taskId;
    QString fileId;
};

class KivsExtractGrant {
public:
    // Spends one use of the oldest usable grant of the user for the task and file (a grant without
    // a file covers every file of the policy) and counts the download against the policy's per-file
    // limit, in one transaction; an empty grant id (trimmed) matches any grant. Refusals leave the
    // grant and the count unchanged: "missing_extract_download_id" 400, "extract_code_required" 403
    // (no usable grant), "extract_count_exhausted" 403, database failures 500.
    static bool consume(QSqlDatabase db, const KivsExtractDownload &download, qint64 now, QString *err = nullptr,
                        int *status = nullptr);

    // Counts one download of the file against `limit` (nothing happens when limit <= 0), with no
    // transaction of its own: "extract_count_exhausted" 403 once the file has used its limit.
    static bool consumeFileCount(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &policyId,
                                 const QString &fileId, qint64 limit, qint64 now, QString *err = nullptr,
                                 int *status = nullptr);

    // Whether the file still has downloads left under `limit`; changes nothing.
    static bool checkFileCount(QSqlDatabase db, qint64 tenantId, const QString &policyId, const QString &fileId,
                               qint64 limit, QString *err = nullptr, int *status = nullptr);

    // Whether a policy in this approval state may be used: revoked "policy_revoked", "pending"
    // "extract_pending_approval", "rejected" "extract_rejected", any other text but "approved" (or
    // empty) "policy_revoked"; all 403.
    static bool requireApprovedPolicyState(bool revoked, const QString &approvalStatus, QString *err = nullptr,
                                           int *status = nullptr);
};
