// Extract grants and per-file download counts of outbound file-access policies.
//
// A grant lets one user (or the public pseudo-user 0) download the files of one policy after the
// policy's extract code was proved; each counted download spends one use of it (a negative count
// is unlimited) and raises the file's download count, which never passes the policy's per-file
// limit (extract_count_limit; 0 or less means no limit and no usage row at all).
//
// Public link holders are further held to fixed windows aligned to the epoch (code verification,
// counted downloads), and signed-in callers to a cap on failed code verifications in such windows.
//
// Tables: file_extract_grant (one row per grant), file_extract_download_usage (one row per tenant,
// policy and file that was downloaded under a limit), rate_limit_runtime (one row per window and
// counted subject; scopes "public_extract:<event>" and "extract_verify_failure"). Every operation runs on the caller's
// connection and reports failure through the optional error text and HTTP status; on success the
// status is left as it was.
#pragma once
#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

#include <functional>

// Code attempts per policy within one aligned window: a public link's attempts per client address
// (extract-code verifications and preview opens share this budget: both count the event "verify"
// with the session "none"), a signed-in user's failed verifications.
constexpr int kKivsExtractVerifyLimit = 5;
constexpr int kKivsExtractVerifyWindowSeconds = 60;

// Public byte fetches (downloads and preview resources, each event "bytes") per policy, client
// address and grant within one aligned window.
constexpr int kKivsPublicBytesLimit = 60;
constexpr int kKivsPublicBytesWindowSeconds = 60;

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

// What one counted download spends (KivsExtractGrant::spend): for a public link holder its
// byte budget (by client address and grant), then one use of the grant (a policy with a code) or
// else the file's count against the policy's `limit`, counted under the policy's corp.
struct KivsExtractSpend {
    KivsExtractDownload download;
    QString corpId;
    qint64 limit = 0;
    bool useGrant = false;
    bool publicBudget = false;
    QString clientIp;
};

// One public event to admit (KivsExtractGrant::enforcePublicRateLimit): a code verification
// ("verify") or a counted download ("bytes") of a share link's policy, by a visitor's address and
// session text, against a budget of at most `limit` such events (below 1: no limit) per fixed
// window of `windowSeconds` (60 when below 1).
struct KivsPublicEvent {
    qint64 tenantId = 0;
    QString corpId;
    QString policyId;
    QString clientIp;
    QString session;
    QString event;
    int limit = 0;
    int windowSeconds = 0;
};

// A grant as a proved code issues it: never used up by count, ending with its policy
// (`validUntil` 0 or less: no end). An empty file id covers every file of the policy.
struct KivsNewExtractGrant {
    QString corpId;
    qint64 tenantId = 0;
    QString grantId;
    QString policyId;
    qint64 userId = 0; // 0: the public pseudo-user of a share link
    QString taskId;
    QString fileId;
    qint64 validUntil = 0;
    qint64 now = 0;
};

// A signed-in user's verification of a policy's code (KivsExtractGrant::countVerifyAttempt), and
// the window it was counted in.
struct KivsVerifyAttempt {
    qint64 tenantId = 0;
    QString corpId;
    QString policyId;
    qint64 userId = 0;
    qint64 windowStart = 0;
};

class KivsExtractGrant {
public:
    // Spends one counted download, its steps in one transaction: a refusal of any step rolls back
    // the others, so a refused download spends nothing (no byte budget, no grant use, no count).
    // Refusals: "policy_revoked" 403 for a policy revoked since the download was decided, the
    // public budget's ("rate_limited" 429), consume's or consumeFileCount's;
    // "extract_spend_tx_begin_failed" and "extract_spend_tx_commit_failed" 500.
    static bool spend(QSqlDatabase db, const KivsExtractSpend &spend, qint64 now, QString *err = nullptr,
                      int *status = nullptr);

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

    // Looks for a grant row named exactly by `download` (tenant, policy, grant id, user, task; a
    // row without a file covers every file) that is still valid at `now`, and with `usableOnly`
    // also not used up. False when the statement failed (its text in `dbErr`); `found` says
    // whether a row exists. Changes nothing.
    static bool findGrant(QSqlDatabase db, const KivsExtractDownload &download, qint64 now, bool usableOnly,
                          bool *found, QString *dbErr);

    // Whether the named grant (required, compared exactly) of the user is usable for the task and
    // file now; changes nothing. Status 204 on success; "missing_extract_download_id" 400,
    // "extract_code_required" 403, "extract_grant_validate_failed:<db>" 500.
    static bool validate(QSqlDatabase db, const KivsExtractDownload &download, qint64 now, QString *err = nullptr,
                         int *status = nullptr);

    // The file's counted downloads under the policy; 0 when there is none or the read fails.
    static qint64 fileCountUsed(QSqlDatabase db, qint64 tenantId, const QString &policyId, const QString &fileId);

    // Admits one public event of its subject (policy, client address, session text) within the
    // fixed window that holds now, while fewer than its limit were admitted: "rate_limited" 429
    // otherwise. "missing_public_grant_context" 403 without tenant, corp or policy;
    // "public_extract_rate_upsert_failed:<db>" 500.
    static bool enforcePublicRateLimit(QSqlDatabase db, const KivsPublicEvent &event, QString *err = nullptr,
                                       int *status = nullptr);

    // Stores a new grant, with no transaction of its own; false with the database's text.
    static bool issueGrant(QSqlDatabase db, const KivsNewExtractGrant &grant, QString *dbErr);

    // Signed-in code verification, inside the caller's write transaction and before any code is
    // compared: takes one place in the user's count of failed verifications of the policy within
    // the current window of `windowSeconds`, by the same conditional upsert as the public limit, so
    // that however many attempts run at once no more than `limit` are compared in a window.
    // Refused with "rate_limited" 429 once `limit` places are taken (a right code too, or guessing
    // would go on); "extract_verify_limit_upsert_failed:<db>" 500. Records in `attempt` the window
    // it counted in.
    static bool countVerifyAttempt(QSqlDatabase db, KivsVerifyAttempt *attempt, int limit, int windowSeconds,
                                   QString *err = nullptr, int *status = nullptr);
    // Gives the attempt's place back, in the same transaction, when its code was right: only
    // failures are kept, so a recipient who holds the code and verifies it with every download is
    // never held back. False with the database's text.
    static bool returnVerifyAttempt(QSqlDatabase db, const KivsVerifyAttempt &attempt, QString *dbErr);

    // Removes what no check reads again, oldest first in batches of `batchRows`, each its own short
    // write: windows that ended over an hour before `now` (the longest is a minute) and grants whose
    // end passed over a day before it (grants without an end stay). Stops early when asked. The rows
    // removed, -1 on a failed statement.
    static qint64 deleteLapsedRecords(QSqlDatabase db, qint64 now, int batchRows,
                                      const std::function<bool()> &stopRequested, QString *err = nullptr);

    // Whether a policy in this approval state may be used: revoked "policy_revoked", "pending"
    // "extract_pending_approval", "rejected" "extract_rejected", any other text but "approved" (or
    // empty) "policy_revoked"; all 403.
    static bool requireApprovedPolicyState(bool revoked, const QString &approvalStatus, QString *err = nullptr,
                                           int *status = nullptr);
};
