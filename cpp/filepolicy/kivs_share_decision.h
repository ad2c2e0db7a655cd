// KivsShareDecision: the one decision on a download through a share link, for both targets a link
// can have: a task file (an outbound policy of a transfer task, downloaded by a public link
// holder) and a library file (a library share link, task id kKivsLibraryTaskId, downloaded by a
// signed-in recipient or a public link holder). The link's file_outbound_policy row is read once;
// the approval state, the validity window, the permission mode, the file's coverage, the extract
// grant (a link with a code) and the per-file count then decide, in that order, and nothing is
// written. What a download spends is spent by spend(), in one transaction, only once the download
// is sure to be served (its lease held): a refused download spends nothing.
//
// Reads file_outbound_policy, tenant_corp, file_extract_grant and file_extract_download_usage;
// spend() writes file_extract_download_usage, file_extract_grant and rate_limit_runtime through
// KivsExtractGrant. Failures are values: each call answers false with its code and status.
#pragma once
#include "base/kivs_auth_user.h"
#include "filepolicy/kivs_extract_grant.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <optional>

enum class KivsShareTarget { TaskFile, LibraryFile };

// The policy row of a share link as the decision reads it.
struct KivsSharePolicy {
    KivsShareTarget target = KivsShareTarget::TaskFile;
    QString policyId;
    QString corpId;
    QString taskId;             // a task file's task; kKivsLibraryTaskId for library files
    QString fileId;             // task files: the one file covered, empty for every file of the task
    QStringList libraryFileIds; // library files: the files covered
    QString mode;               // "download", "previewOnly", anything else downloads nothing
    qint64 validFrom = 0;       // 0: no bound
    qint64 validUntil = 0;
    bool revoked = false;
    QString approval;
    bool codeRequired = false;
    qint64 limit = 0;           // per-file downloads; 0 or less: no limit
};

// One download the decision is asked about.
struct KivsShareUse {
    qint64 tenantId = 0;
    QString fileId;
    QString grantId;       // the caller's grant; required under a link with a code
    qint64 userId = 0;     // the grant's holder: the signed-in recipient, 0 for a public link holder
    bool preview = false;  // a preview's look at the file ("previewOnly" links allow it)
    // A public link holder's download is also held to the public byte budget, by its address.
    bool publicCaller = false;
    QString clientIp;
};

class KivsShareDecision {
public:
    // The link "policyId" of `target` in the tenant: "policy_not_found" 404 when the tenant has no
    // such link of that target, "extract_policy_lookup_failed:<db>" 500.
    static bool read(QSqlDatabase db, qint64 tenantId, const QString &policyId, KivsShareTarget target,
                     KivsSharePolicy *policy, QString *err, int *status);

    // Whether `use` may download under `policy` now, in this order: the approval state (the
    // refusals of KivsExtractGrant::requireApprovedPolicyState, 403), the validity window
    // ("policy_expired" 403), the mode ("preview_only_download_denied" 403 for a download under a
    // "previewOnly" link, "permission_denied" 403 for a mode that downloads nothing), the coverage
    // ("file_not_in_extract_policy" 403), the grant of a link with a code
    // ("missing_extract_download_id" 400 without one, KivsExtractGrant::validate's refusals) and
    // the file's count ("extract_count_exhausted" 403). Writes nothing; on success the status is
    // left as it was.
    static bool decide(QSqlDatabase db, const KivsSharePolicy &policy, const KivsShareUse &use, qint64 now,
                       QString *err, int *status);

    // Spends the decided download (KivsExtractGrant::spend): a public caller's byte budget, then
    // a grant use (a link with a code) or the file's count; all or nothing.
    static bool spend(QSqlDatabase db, const KivsSharePolicy &policy, const KivsShareUse &use, qint64 now,
                      QString *err, int *status);

    // The public pseudo-user of the tenant that holds the link "policyId" (of `target`, or of either
    // when none is given), for a link holder without a session: "missing_policy_id" 400 for an
    // empty id, "policy_not_found" 404 (also for a disabled tenant's link), "policy_ambiguous" 409
    // when two tenants hold the id, "extract_policy_lookup_failed:<db>" 500. Status 200 first.
    static bool publicVisitor(QSqlDatabase db, const QString &policyId, std::optional<KivsShareTarget> target,
                              AuthUser *visitor, QString *err, int *status);
};
