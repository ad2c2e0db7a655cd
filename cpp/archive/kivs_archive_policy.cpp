// The tenant's archive policy (file_archive_policy, one row per corp), the archive module gate and
// the caller checks every archive operation starts with.
#include "archive/kivs_archive.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"
#include "modules/kivs_module_capability.h"

#include <QDateTime>

namespace {

// Builds the one answer shape shared by a stored policy row and the defaults used when there is
// none. The tenant id goes out as text because JSON numbers are commonly read as doubles, which
// lose exactness above 2^53. The archive root comes from the node's configuration, not from the
// row, so the configured flag can be false while the policy is enabled.
QJsonObject archivePolicyJson(const QString &corpId, qint64 tenantId, bool enabled, bool localSends,
                              bool crossNodeSends, const QString &archiveRoot, qint64 updatedAt)
{
    return QJsonObject{{QStringLiteral("corpId"), corpId},
                       {QStringLiteral("tenantId"), QString::number(tenantId)},
                       {QStringLiteral("enabled"), enabled},
                       {QStringLiteral("archiveLocalSends"), localSends},
                       {QStringLiteral("archiveCrossNodeSends"), crossNodeSends},
                       {QStringLiteral("archiveRootConfigured"), !archiveRoot.isEmpty()},
                       {QStringLiteral("archiveRoot"), archiveRoot},
                       {QStringLiteral("updatedAt"), updatedAt}};
}

} // namespace

// Callers run this after the caller check, since it needs the tenant id found there. On success it
// leaves `err` and `status` as they were.
bool requireArchiveModule(const KivsConfig &config, QSqlDatabase db, qint64 tenantId, QString *err, int *status)
{
    QString reason;
    if (KivsModuleCapabilityService(config, db).isModuleEnabled(tenantId, QStringLiteral("archive"), &reason))
        return true;
    // The capability service's own reason wins; the fixed code only fills in when it gave none, so
    // a refusal carries a non-empty text.
    kivsSetErr(err, reason.isEmpty() ? QStringLiteral("archive_module_disabled") : reason);
    kivsSetStatus(status, 403);
    return false;
}

KivsArchiveService::KivsArchiveService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Settles which corp the request is about and checks that the user may act for it. The outputs are
// written only after the last check, so a refused call leaves them unchanged, and either may be
// null.
bool KivsArchiveService::validateTenantUser(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                            qint64 *tenantId, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    if (user.tenantId <= 0) {
        kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    QString corp;
    // A corp id in the body, string or number, is taken first, then the user's own, then the
    // configured one. An empty string in the body still counts as given, so it does not fall back
    // to the other two.
    const QJsonValue requested = body.value(QStringLiteral("corpId"));
    if (requested.isString() || requested.isDouble())
        corp = kivsReqString(body, QStringLiteral("corpId"));
    else
        corp = !user.corpId.isEmpty() ? user.corpId : m_config.tenant.corpId;
    if (corp.isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
        return false;
    }
    // On a single-tenant node only the configured corp is accepted, even for a user whose own corp
    // is blank.
    if (m_config.tenant.mode == KivsTenantMode::Single && corp != m_config.tenant.corpId) {
        kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    // A user bound to corp "c1" who asks for "c2" is refused here. A user without a corp skips
    // this check and is held only by the checks above.
    if (!user.corpId.isEmpty() && corp != user.corpId) {
        kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    if (corpId)
        *corpId = corp;
    // The tenant id is taken from the user and not from the body. The queries filter by it, so a
    // corp id sent by the caller cannot widen what they reach.
    if (tenantId)
        *tenantId = user.tenantId;
    return true;
}

// The role is tested before anything in the body is read, so a user who is not an administrator
// gets the same 403 whatever corp was named.
bool KivsArchiveService::validateAdmin(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                       qint64 *tenantId, QString *err, int *status) const
{
    if (user.role != QLatin1String("admin")) {
        kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    return validateTenantUser(user, body, corpId, tenantId, err, status);
}

QJsonObject KivsArchiveService::policyRow(const QString &corpId, qint64 tenantId, QString *err, int *status) const
{
    const QString root = m_config.archive.rootDir.trimmed();
    KivsSql q(m_db,
              QStringLiteral("SELECT enabled, archive_local_sends, archive_cross_node_sends, updated_at "
                             "FROM file_archive_policy WHERE tenant_id=? LIMIT 1"),
              {tenantId});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("archive_policy_query_failed:%1").arg(q.error()), 500);
    if (q.next())
        return archivePolicyJson(corpId, tenantId, q.value(0).toLongLong() != 0, q.value(1).toLongLong() != 0,
                                 q.value(2).toLongLong() != 0, root, q.value(3).toLongLong());
    // A tenant without a row reads as disabled with both kinds of send selected, and an update
    // time of 0 tells that nothing was ever saved. The two true values match the defaults in
    // archivePolicyMod.
    return archivePolicyJson(corpId, tenantId, false, true, true, root, 0);
}

QJsonObject KivsArchiveService::archivePolicy(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    QString corp;
    qint64 tenantId = 0;
    if (!validateAdmin(user, body, &corp, &tenantId, err, status)
        || !requireArchiveModule(m_config, m_db, tenantId, err, status))
        return QJsonObject();
    return policyRow(corp, tenantId, err, status);
}

QJsonObject KivsArchiveService::archivePolicyMod(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status)
{
    QString corp;
    qint64 tenantId = 0;
    if (!validateAdmin(user, body, &corp, &tenantId, err, status)
        || !requireArchiveModule(m_config, m_db, tenantId, err, status))
        return QJsonObject();
    // The three switches replace the stored ones as a set. A field left out takes its default, not
    // its saved value: a body with only archiveLocalSends=false also turns the archive off and
    // selects cross-node sends.
    const bool enabled = kivsReqBool(body, QStringLiteral("enabled"), false);
    const bool localSends =
        kivsReqBool(body, QStringLiteral("archiveLocalSends"), QStringLiteral("archive_local_sends"), true);
    const bool crossNodeSends =
        kivsReqBool(body, QStringLiteral("archiveCrossNodeSends"), QStringLiteral("archive_cross_node_sends"), true);
    // Only switching the archive on needs a root, so a policy can still be turned off or have its
    // send switches changed on a node without one.
    if (enabled && m_config.archive.rootDir.trimmed().isEmpty())
        return kivsFail(err, status, QStringLiteral("archive_root_not_configured"), 409);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // One row is kept per corp. A policy first saved at 100 and changed at 250 keeps created_at
    // 100 and gets updated_at 250, because the conflict branch leaves created_at out.
    KivsSql q(m_db,
              QStringLiteral("INSERT INTO file_archive_policy(corp_id, tenant_id, enabled, archive_local_sends, "
                             "archive_cross_node_sends, updated_by, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?) "
                             "ON CONFLICT(corp_id) DO UPDATE SET tenant_id=excluded.tenant_id, "
                             "enabled=excluded.enabled, archive_local_sends=excluded.archive_local_sends, "
                             "archive_cross_node_sends=excluded.archive_cross_node_sends, "
                             "updated_by=excluded.updated_by, updated_at=excluded.updated_at"),
              {corp, tenantId, enabled ? 1 : 0, localSends ? 1 : 0, crossNodeSends ? 1 : 0,
               kivsSqlNullIfNotPositive(user.userId), now, now});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("archive_policy_upsert_failed:%1").arg(q.error()), 500);
    // The answer is read back from the table, so the caller sees the stored values in the same
    // form as archivePolicy gives.
    return policyRow(corp, tenantId, err, status);
}
