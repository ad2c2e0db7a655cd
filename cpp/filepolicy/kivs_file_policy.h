// KivsFilePolicyService: outbound file-access policies of transfer tasks (file_outbound_policy),
// their extract links and the download decision of task files.
//
// A policy covers one file of a task or every file of it and decides whether the files may leave
// through downloads: "download" (subject to its approval state, validity window, extract code
// and per-file download count), "previewOnly" or "disabled". A file no policy covers is
// downloadable; a policy only restricts. Senders and administrators set, update, revoke and
// search policies; recipients and public link holders open extract links, prove the code into
// extract grants and download task files of public links. Built per request on the configuration
// and the request's connection; keeps nothing between calls. Its files:
//   kivs_file_policy.cpp           download decision, code verification, audit writer
//   kivs_file_policy_set.cpp       set, update, revoke; the task access check
//   kivs_file_policy_view.cpp      search and the policy view
//   kivs_file_policy_extract.cpp   extract open (signed-in and public), public verification
//   kivs_public_task_extract.cpp   public task extract downloads
//   kivs_share_decision.cpp        the one decision on a share link's download (KivsShareDecision)
// Tables written: file_extract_grant, file_extract_download_usage and rate_limit_runtime (through
// KivsExtractGrant); file_outbound_policy through the storage layer's share policy records
// (storage/kivs_share_policy_records.h); content_reference only through the content ledger.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "content/kivs_download_grant.h"
#include "filepolicy/kivs_share_decision.h"
#include "filepolicy/kivs_task_plain_copies.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// A resolved public download of a task file under an extract link: what the byte route streams.
struct KivsPublicTaskExtractDownload {
    QString policyId;
    QString taskId;
    QString fileId;
    QString fileName;
    QString mimeType;
    QString sha256;
    QString path;        // absolute path of the plain bytes
    QString downloadUrl; // the byte route of this file
    QString corpId;
    QString entryKey;    // "share:<policy id>"
    qint64 tenantId = 0;
    qint64 contentObjectId = 0;
    quint64 entryGeneration = 0; // read before the checks: a later revocation stops the stream
    qint64 size = 0;
};

class KivsFilePolicyService {
public:
    KivsFilePolicyService(const KivsConfig &config, QSqlDatabase db);
    // With the task download service's plain copies, for public extract downloads of files stored
    // encrypted.
    KivsFilePolicyService(const KivsConfig &config, QSqlDatabase db, const KivsTaskPlainCopies *plainCopies);
    template <typename... Rest>
    KivsFilePolicyService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Whether a policy of the task stands in the way of downloading the file. Only one policy
    // decides: the file's own before whole-task policies, then the one changed last. With
    // `consume` on, a true answer means the download has been counted (one use of the caller's
    // oldest usable extract grant and one per-file count, committed); with it off nothing is
    // written. `status` is set to 204 at the start and keeps it on true; a false answer carries
    // the refusal's code and status, and policy refusals are audited as
    // "file.download.denied.policy". `corpId` is the corp of a new per-file count row when the
    // policy names none.
    bool canDownload(const AuthUser &user, const QString &corpId, const QString &taskId, const QString &fileId,
                     bool consume, QString *err = nullptr, int *status = nullptr) const;

    // A further request of one download whose grant use and count an earlier request of the same
    // download already spent (a download split into several Range requests): the policy's
    // approval state, validity window and mode are checked as by canDownload, the grant and the
    // count neither again spent nor required, so a one-use grant carries the whole download.
    bool canContinueDownload(const AuthUser &user, const QString &corpId, const QString &taskId,
                             const QString &fileId, QString *err = nullptr, int *status = nullptr) const;

    // ---- Policies (kivs_file_policy_set.cpp) ----
    // "/api/v2/policies/file-access-policies/set": a new policy (a fresh "FOP" id) on a task of the
    // caller (any task of the tenant for an administrator), or, with "policyId", the replacement of
    // that existing policy of the tenant, which only its creator or an administrator may make.
    // Members: "taskId", "fileId" (none: every file), "permissionMode", "extractCode",
    // "extractCountLimit", "validFrom", "validUntil" (default seven days, at most thirty ahead),
    // "recipientScope", "encryptionRequired". Every covered file with content holds a share
    // reference until the policy ends. Answer: "policyId", "taskId", "fileId", "permissionMode".
    QJsonObject policySet(const AuthUser &caller, const QJsonObject &request, QString *err = nullptr,
                          int *status = nullptr) const;
    // "/update": policySet on the stored task and file of the policy named by "policyId" (or "id").
    QJsonObject policyMod(const AuthUser &caller, const QJsonObject &request, QString *err = nullptr,
                          int *status = nullptr) const;
    // "/revoke": ends the policy (its creator or an administrator), its share references and the
    // downloads streaming under it. Answer: "policyId", "revoked": true.
    QJsonObject policyRevoke(const AuthUser &caller, const QJsonObject &request, QString *err = nullptr,
                             int *status = nullptr) const;
    // Whether a policy may be set on the task: the caller's corp and tenant, the caller's own task
    // (any for an administrator), not cancelled, approval "awaiting_files", "pending" or "approved".
    bool validateTaskAccess(const AuthUser &caller, const QString &corpId, const QString &taskId,
                            QString *err = nullptr, int *status = nullptr) const;

    // ---- Search (kivs_file_policy_view.cpp) ----
    // "/search": a page of the tenant's policies (a non-administrator's own), newest change first,
    // as policy views; filters "taskId", "fileId", "sourceType" ("task" or "library" kinds).
    QJsonObject policySrh(const AuthUser &caller, const QJsonObject &request, QString *err = nullptr,
                          int *status = nullptr) const;

    // ---- Extract links (kivs_file_policy_extract.cpp) ----
    // The policy view of the caller's tenant's policy "policyId" (or "id"), with "state"
    // "pendingApproval" or "rejected" when so; revoked and expired policies are shown.
    QJsonObject extractOpen(const AuthUser &caller, const QJsonObject &request, QString *err = nullptr,
                            int *status = nullptr) const;
    // The same for anyone holding the link, refused unless the policy is usable now.
    QJsonObject extractOpenPublic(const QJsonObject &request, QString *err = nullptr, int *status = nullptr) const;
    // extractVerifyCode for anyone holding the link, as the policy's public pseudo-user; the
    // client's address is what the public attempt budget counts.
    QJsonObject extractVerifyCodePublic(const QJsonObject &request, const QString &clientIp, QString *err = nullptr,
                                        int *status = nullptr) const;
    // The public pseudo-user of the policy the request names, whose id must be unique across
    // tenants ("policy_ambiguous" 409; KivsShareDecision::publicVisitor). Status 200 first.
    bool publicUserForPolicy(const QJsonObject &request, AuthUser *user, QString *err = nullptr,
                             int *status = nullptr) const;

    // ---- Public task extract downloads (kivs_public_task_extract.cpp) ----
    // "/public/extract/task/{policyId}/{fileId}": a public download of "fileId" under the task
    // policy "policyId" with "grantId" (for a policy with a code): the share decision (policy,
    // grant, count), the task and file checks and the plain bytes, as a leased download that a
    // revocation of the link cuts. Its count step spends, once the lease is held, the public byte
    // budget of `clientIp` and the grant, a grant use or the per-file count.
    KivsDownloadGrant taskExtractDownloadFilePublic(const QJsonObject &request, const QString &clientIp) const;
    // "/api/public/v2/file-access/task-extract/download": the file's description and byte-route URL
    // (counting the download too when the request says "consume": true, as the byte route would);
    // the client's address as for the byte route.
    QJsonObject taskExtractDownloadPublic(const QJsonObject &request, const QString &clientIp, QString *err = nullptr,
                                          int *status = nullptr) const;

    // Proves the policy's extract code for the caller and issues an extract grant for it: the
    // request's "policyId" (else "id") and its code (the first non-empty of "code", "extractCode"
    // and "extract_code"). The grant is the caller's own (user id, tenant, corp), covers the
    // policy's file (every file of a library share of several), is not used up by count and ends
    // with the policy. `status` is set to 200 first. Refusals: "extract_code_required" 400 (no
    // policy id or no code) or 403 (wrong code, or a policy without a code), "policy_not_found"
    // 404, the approval-state refusals 403, "policy_expired" 403, "file_not_found" 404 (no task),
    // "state_conflict" 409 (task cancelled or not approved), database failures 500. Refusals after
    // the policy was found are audited as "file.extract.code.failure"; success as
    // "file.extract.code.success". Answer: "grantId", "policyId", "taskId", "fileId". Guessing is
    // bounded: public attempts count 5 per minute per policy and client address, a signed-in
    // user's failed attempts 5 per minute per policy; beyond that "rate_limited" 429, unaudited.
    QJsonObject extractVerifyCode(const AuthUser &caller, const QJsonObject &request, QString *err = nullptr,
                                  int *status = nullptr) const;

    // One audit record of the policy service: severity "warning" with an error code, else "info";
    // task and file ids from the details' "taskId" and "fileId". True when it was written.
    bool writeAudit(const AuthUser &user, const QString &eventType, const QString &resultStatus,
                    const QString &errorCode, const QJsonObject &details, QString *err = nullptr) const;

private:
    // A resolved public task extract: the link's decision and the file it serves.
    struct TaskExtract {
        KivsSharePolicy policy;
        KivsShareUse use;
        KivsPublicTaskExtractDownload file;
    };
    bool resolveTaskExtract(const QJsonObject &request, const QString &clientIp, TaskExtract *out, QString *err,
                            int *status) const;
    // extractVerifyCode with the address a public caller's attempts are counted by.
    QJsonObject verifyCode(const AuthUser &caller, const QJsonObject &request, const QString &clientIp, QString *err,
                           int *status) const;

    enum class Use { Check, Consume, Continue };
    bool decideDownload(const AuthUser &user, const QString &corpId, const QString &taskId, const QString &fileId,
                        Use use, QString *err, int *status) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const KivsTaskPlainCopies *m_plainCopies = nullptr;
};
