// KivsFilePolicyService: outbound file-access policies of transfer tasks (file_outbound_policy).
//
// A policy covers one file of a task or every file of it and decides whether the files may leave
// through downloads: "download" (subject to its approval state, validity window, extract code
// and per-file download count), "previewOnly" or "disabled". A file no policy covers is
// downloadable; a policy only restricts. Built per request on the configuration and the
// request's connection; keeps nothing between calls.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsFilePolicyService {
public:
    KivsFilePolicyService(const KivsConfig &config, QSqlDatabase db);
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

    // Proves the policy's extract code for the caller and issues an extract grant for it: the
    // request's "policyId" (else "id") and its code (the first non-empty of "code", "extractCode"
    // and "extract_code"). The grant is the caller's own (user id, tenant, corp), covers the
    // policy's file (every file of a library share of several), is not used up by count and ends
    // with the policy. `status` is set to 200 first. Refusals: "extract_code_required" 400 (no
    // policy id or no code) or 403 (wrong code, or a policy without a code), "policy_not_found"
    // 404, the approval-state refusals 403, "policy_expired" 403, "file_not_found" 404 (no task),
    // "state_conflict" 409 (task cancelled or not approved), database failures 500. Refusals after
    // the policy was found are audited as "file.extract.code.failure"; success as
    // "file.extract.code.success". Answer: "grantId", "policyId", "taskId", "fileId".
    QJsonObject extractVerifyCode(const AuthUser &caller, const QJsonObject &request, QString *err = nullptr,
                                  int *status = nullptr) const;

    // One audit record of the policy service: severity "warning" with an error code, else "info";
    // task and file ids from the details' "taskId" and "fileId". True when it was written.
    bool writeAudit(const AuthUser &user, const QString &eventType, const QString &resultStatus,
                    const QString &errorCode, const QJsonObject &details, QString *err = nullptr) const;

private:
    enum class Use { Check, Consume, Continue };
    bool decideDownload(const AuthUser &user, const QString &corpId, const QString &taskId, const QString &fileId,
                        Use use, QString *err, int *status) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
