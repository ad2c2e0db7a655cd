/*
 * Answers whether one download through a share link may go ahead, and charges for it afterwards.
 * read() turns the link's row into a KivsSharePolicy, decide() checks that policy against one
 * KivsShareUse, and spend() takes the same pair once the caller is ready to serve, so both judge
 * and charge the same grant and file. A caller without a session starts at publicVisitor(), which
 * finds the tenant from the policy id alone. No state is held between calls; the caller carries
 * the policy and the use from step to step.
 */
#include "filepolicy/kivs_share_decision.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_statement.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// The files a library link covers: the non-empty ids of its scope's "libraryFileIds".
QStringList coveredLibraryFiles(const QString &recipientScope)
{
    QStringList ids;
    // Text that is not a JSON object parses to an empty one, so a broken or missing scope gives no
    // ids and the link then covers no library file.
    const QJsonObject scope = QJsonDocument::fromJson(recipientScope.toUtf8()).object();
    for (const QJsonValue &v : scope.value(QStringLiteral("libraryFileIds")).toArray()) {
        const QString id = v.isString() ? v.toString().trimmed() : QString();
        if (!id.isEmpty())
            ids.append(id);
    }
    return ids;
}

// An empty list and an empty id mean opposite things here: a library link without ids covers
// nothing, while a task link without a file id covers whatever file is asked for.
bool covers(const KivsSharePolicy &p, const QString &fileId)
{
    if (p.target == KivsShareTarget::LibraryFile)
        return p.libraryFileIds.contains(fileId);
    return p.fileId.isEmpty() || p.fileId == fileId;
}

// A "previewOnly" link lets a preview look at the file and nothing download it; a mode that is
// neither downloads nothing.
bool modeAllows(const KivsSharePolicy &p, bool preview, QString *err, int *status)
{
    // For "previewOnly" with preview false both tests fail and the refusal names the preview rule;
    // an unknown mode is refused with "permission_denied" even for a preview.
    if (p.mode == QLatin1String("download") || (preview && p.mode == QLatin1String("previewOnly")))
        return true;
    return kivsFailed(err, status,
                      p.mode == QLatin1String("previewOnly") ? QStringLiteral("preview_only_download_denied")
                                                             : QStringLiteral("permission_denied"),
                      403);
}

// Shared by decide() and spend() so that the grant checked is the grant charged. The values are
// matched by position, and swapping two of the strings would still compile, so keep this order in
// step with KivsExtractDownload.
KivsExtractDownload grantUse(const KivsSharePolicy &p, const KivsShareUse &use)
{
    return {use.tenantId, p.policyId, use.grantId, use.userId, p.taskId, use.fileId};
}

} // namespace

bool KivsShareDecision::read(QSqlDatabase db, qint64 tenantId, const QString &policyId, KivsShareTarget target,
                             KivsSharePolicy *p, QString *err, int *status)
{
    const bool library = target == KivsShareTarget::LibraryFile;
    // (task_id=?) yields 1 for a library link and 0 for a task link, and must equal the flag bound
    // last. Asking for a task file with a library link's id therefore finds no row.
    KivsCachedSql q(db,
                    "SELECT corp_id, task_id, file_id, permission_mode, recipient_scope, valid_from, valid_until, "
                    "revoked_at IS NOT NULL, approval_status, extract_code_hash, extract_count_limit FROM "
                    "file_outbound_policy WHERE tenant_id=? AND policy_id=? AND (task_id=?)=?",
                    {tenantId, policyId, kKivsLibraryTaskId, library ? 1 : 0});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("extract_policy_lookup_failed:%1").arg(q.error()), 500);
    // The caller's policy is overwritten only once a row is found; a failed read leaves it as it
    // was.
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("policy_not_found"), 404);
    *p = KivsSharePolicy();
    p->target = target;
    p->policyId = policyId;
    p->corpId = q.value(0).toString();
    p->taskId = q.value(1).toString();
    if (library)
        p->libraryFileIds = coveredLibraryFiles(q.value(4).toString());
    else
        p->fileId = q.value(2).isNull() ? QString() : q.value(2).toString();
    p->mode = q.value(3).toString();
    p->validFrom = q.value(5).isNull() ? 0 : q.value(5).toLongLong();
    p->validUntil = q.value(6).isNull() ? 0 : q.value(6).toLongLong();
    p->revoked = q.value(7).toInt() == 1;
    p->approval = q.value(8).toString();
    // Only the presence of a code hash is carried on; the hash itself stays out of the policy.
    p->codeRequired = !q.value(9).isNull() && !q.value(9).toByteArray().isEmpty();
    // A NULL limit converts to 0, which means no limit.
    p->limit = q.value(10).toLongLong();
    return true;
}

bool KivsShareDecision::decide(QSqlDatabase db, const KivsSharePolicy &p, const KivsShareUse &use, qint64 now,
                               QString *err, int *status)
{
    if (!KivsExtractGrant::requireApprovedPolicyState(p.revoked, p.approval, err, status))
        return false;
    // Both bounds are inclusive: with a window of 100 to 200, now=100 and now=200 pass while 99
    // and 201 are refused. A link that has not started yet gets the same code as one that has
    // ended.
    if ((p.validFrom > 0 && p.validFrom > now) || (p.validUntil > 0 && p.validUntil < now))
        return kivsFailed(err, status, QStringLiteral("policy_expired"), 403);
    if (!modeAllows(p, use.preview, err, status))
        return false;
    if (!covers(p, use.fileId))
        return kivsFailed(err, status, QStringLiteral("file_not_in_extract_policy"), 403);
    if (p.codeRequired) {
        if (use.grantId.isEmpty())
            return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
        // The grant check answers 204 when it passes; the decision leaves the caller's status.
        int grantStatus = 0;
        if (!KivsExtractGrant::validate(db, grantUse(p, use), now, err, &grantStatus)) {
            kivsSetStatus(status, grantStatus);
            return false;
        }
    }
    // Runs for links with a code too, so such a download needs both a valid grant and a passed
    // count check.
    return KivsExtractGrant::checkFileCount(db, use.tenantId, p.policyId, use.fileId, p.limit, err, status);
}

bool KivsShareDecision::spend(QSqlDatabase db, const KivsSharePolicy &p, const KivsShareUse &use, qint64 now,
                              QString *err, int *status)
{
    // None of decide()'s checks on state, window, mode or coverage are repeated here, so call it
    // only with a policy and use that decide() has accepted.
    KivsExtractSpend spend;
    spend.download = grantUse(p, use);
    spend.corpId = p.corpId;
    spend.limit = p.limit;
    spend.useGrant = p.codeRequired;
    spend.publicBudget = use.publicCaller;
    spend.clientIp = use.clientIp;
    return KivsExtractGrant::spend(db, spend, now, err, status);
}

bool KivsShareDecision::publicVisitor(QSqlDatabase db, const QString &policyId, std::optional<KivsShareTarget> target,
                                      AuthUser *visitor, QString *err, int *status)
{
    kivsSetStatus(status, 200);
    if (policyId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_policy_id"), 400);
    // A disabled (deleted) tenant's links lead nowhere: its users can no longer act, nor revoke them.
    const int library = !target ? -1 : (*target == KivsShareTarget::LibraryFile ? 1 : 0);
    // A library flag of -1 makes "?<0" true and switches the target filter off; 0 or 1 must match
    // the row's kind. Two rows are enough to tell a unique id from an ambiguous one.
    KivsCachedSql q(db,
                    "SELECT p.tenant_id, p.corp_id FROM file_outbound_policy p JOIN tenant_corp t ON t.id=p.tenant_id "
                    "AND t.status=0 WHERE p.policy_id=? AND (?<0 OR (p.task_id=?)=?) ORDER BY p.id LIMIT 2",
                    {policyId, library, kKivsLibraryTaskId, library});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("extract_policy_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("policy_not_found"), 404);
    // Copied out before the next() below, which moves off this row to look for a second one.
    const qint64 tenantId = q.value(0).toLongLong();
    const QString corpId = q.value(1).toString();
    if (q.next())
        return kivsFailed(err, status, QStringLiteral("policy_ambiguous"), 409);
    q.finish();
    return kivsMakePublicGrantActor(tenantId, corpId, visitor, err, status);
}
