// A user's cache: the prepared, plain and preview copies that the user's downloads and previews
// leased. The user sees them and clears those nothing uses any more; each is released through
// KivsContentReclaim::reclaimArtifact. processing_lease and content_artifact change only through the
// content ledger (KivsContentLeases, KivsContentArtifactBook).
#include "retention/kivs_storage_cleanup.h"

#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "content/kivs_content_artifact_book.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_reclaim.h"
#include "db/kivs_db_sql.h"

#include <QJsonArray>

namespace {

// The caller's copies (binds: the tenant, the owner-key pattern) and whether one is in use (binds:
// the current time).
const QString kCacheRows = QStringLiteral(
    "FROM content_artifact a WHERE a.tenant_id=? AND a.artifact_type IN ('prepared','plain','preview') AND "
    "a.state<>'deleted' AND EXISTS(SELECT 1 FROM processing_lease l WHERE l.artifact_id=a.id AND l.lease_type IN "
    "('download','preview') AND l.owner_key LIKE ? ESCAPE '\\') ");
// A lease counts only while it is both 'active' and unexpired, so one whose expires_at equals the
// current time no longer protects the copy. Neither owner nor lease type is tested: another user's
// lease on a shared copy protects it too.
const QString kInUse = QStringLiteral(
    "EXISTS(SELECT 1 FROM processing_lease u WHERE u.artifact_id=a.id AND u.state='active' AND u.expires_at>?)");

// The closing ":" keeps ids apart: "user-1:%" matches keys that begin with "user-1:" but not those
// of user 12.
QString ownerPattern(const AuthUser &user)
{
    // Only "user-", digits and ":": nothing to escape.
    return QStringLiteral("user-%1:%").arg(user.userId);
}

} // namespace

// Lists the caller's copies and adds up what could be cleared now. No administrator role is
// needed, since the owner pattern limits the rows to copies this user leased.
QJsonObject KivsStorageCleanupService::userCacheSummary(const AuthUser &user, QString *err, int *status) const
{
    if (user.userId <= 0 || user.tenantId <= 0)
        return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    // The values are bound in the order of the placeholders in the finished text. kInUse stands in
    // the SELECT list here, so the time comes first; in userCacheClear it follows kCacheRows and
    // the time comes last.
    KivsSql q(m_db,
              QStringLiteral("SELECT DISTINCT a.id, a.artifact_type, a.physical_size, a.state, CASE WHEN %1 THEN 1 "
                             "ELSE 0 END ")
                      .arg(kInUse)
                  + kCacheRows + QStringLiteral("ORDER BY a.id"),
              {kivsNowSecs(), user.tenantId, ownerPattern(user)});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("user_cache_query_failed:%1").arg(q.error()), 500);
    qint64 total = 0;
    qint64 clearable = 0;
    int protectedCount = 0;
    QJsonArray rows;
    while (q.next()) {
        const qint64 bytes = q.value(2).toLongLong();
        const bool active = q.value(4).toInt() == 1;
        // A copy in use counts towards the total but not the clearable bytes. One active copy of
        // 100 bytes and one idle copy of 40 give a total of 140, 40 clearable and a protectedCount
        // of 1.
        total += bytes;
        if (active)
            ++protectedCount;
        else
            clearable += bytes;
        rows.append(QJsonObject{
            {QStringLiteral("artifactId"), QString::number(q.value(0).toLongLong())},
            {QStringLiteral("artifactType"), q.value(1).toString()},
            {QStringLiteral("bytes"), QString::number(bytes)},
            {QStringLiteral("state"), q.value(3).toString()},
            {QStringLiteral("active"), active},
            {QStringLiteral("protectedReason"), active ? QStringLiteral("active_download_or_preview") : QString()},
        });
    }
    kivsSetStatus(status, 200);
    return {
        {QStringLiteral("totalBytes"), QString::number(total)},
        {QStringLiteral("clearableBytes"), QString::number(clearable)},
        {QStringLiteral("protectedCount"), protectedCount},
        {QStringLiteral("rows"), rows},
        {QStringLiteral("clientPartCacheManagedLocally"), true},
    };
}

// Releases every copy of the caller that no live lease holds. The request body is ignored, so a
// caller cannot pick single copies.
QJsonObject KivsStorageCleanupService::userCacheClear(const AuthUser &user, const QJsonObject & /*body*/, QString *err,
                                                 int *status) const
{
    const QJsonObject summary = userCacheSummary(user, err, status);
    // A successful summary always has members, even with no copies, so an empty object can only
    // mean failure. The error and status are then already set.
    if (summary.isEmpty())
        return {};
    const qint64 now = kivsNowSecs();
    QList<qint64> ids;
    {
        // The ids are collected first and the query is destroyed at the end of this scope, before
        // the loop changes leases and artifacts on the same connection.
        KivsSql q(m_db,
                  QStringLiteral("SELECT DISTINCT a.id ") + kCacheRows
                      + QStringLiteral("AND NOT %1 ORDER BY a.id").arg(kInUse),
                  {user.tenantId, ownerPattern(user), now});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("user_cache_clear_query_failed:%1").arg(q.error()), 500);
        while (q.next())
            ids << q.value(0).toLongLong();
    }
    const KivsContentReclaim content(m_config, m_db);
    const KivsContentLeases leases(m_db);
    int cleared = 0;
    qint64 released = 0;
    for (qint64 id : ids) {
        QString leaseErr;
        // The selection skips copies with an unexpired active lease, but lapsed leases may still
        // be marked 'active'. They are expired first, then the copy is marked reclaimable, and
        // only then is it reclaimed. A negative result is a failure; 0 is not.
        if (leases.expireLapsedArtifactLeases(id, QStringLiteral("user_cache_clear"), now, &leaseErr) < 0)
            return kivsFail(err, status, QStringLiteral("user_cache_lease_expire_failed:%1").arg(leaseErr), 500);
        QString markErr;
        if (KivsContentArtifactBook::markUserCopyReclaimable(m_db, id, kivsNowSecs(), &markErr) < 0)
            return kivsFail(err, status, QStringLiteral("user_cache_mark_failed:%1").arg(markErr), 500);
        KivsArtifactEligibility record;
        QString e;
        // A failure ends the whole request. Copies handled in earlier rounds are not restored
        // here, and the answer does not report them.
        if (!content.reclaimArtifact(id, QString(), &record, &e))
            return kivsFail(err, status, e, 500);
        // The call can succeed without the copy being eligible for release. Only eligible ones are
        // counted, so clearedCount may be lower than the number of ids selected.
        if (record.eligible) {
            ++cleared;
            released += record.candidateBytes;
        }
    }
    kivsSetStatus(status, 200);
    // protectedCount is the figure from the summary taken before the clearing, not a fresh count.
    return {
        {QStringLiteral("clearedCount"), cleared},
        {QStringLiteral("releasedBytes"), QString::number(released)},
        {QStringLiteral("protectedCount"), summary.value(QStringLiteral("protectedCount")).toInt()},
        {QStringLiteral("clientPartCacheManagedLocally"), true},
    };
}

// Clears err as well, so a caller that reuses one error string does not see an earlier message
// beside the 0.
int KivsStorageCleanupService::runScheduledFileCacheCleanup(QString *err) const
{
    kivsSetErr(err, QString());
    return 0;
}
