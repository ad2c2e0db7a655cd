// The directory a peer node reads: one page of a tenant's active accounts, each with the recipient
// key that addresses it on this node, and the tenant's departments, so that a sender on the other
// node can show the tree and pick recipients here. Also the local short-cut of the target-node
// directory search, which passes this node's own id as the peer.
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "org/kivs_org_directory.h"
#include "org/kivs_org_service.h"

#include <QJsonArray>
#include <QRegularExpression>
#include <QStringList>
#include <QVariantList>

namespace {

const char kRemoteFrom[] = " FROM app_user u"
                           " LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id"
                           " LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id";

// One user row from the page query (columns: username, name, status, dept code, title, tenant id,
// department id, department name, sort order), without its department path, which the page reads
// for all its rows at once.
QJsonObject remoteDirectoryUserRowFromQuery(const QString &nodeId, KivsSql &q)
{
    static const QRegularExpression selectableName(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    const QString username = q.value(0).toString();
    const QString name = q.value(1).toString();
    const int accountStatus = q.value(2).toInt();
    const QString deptCode = q.value(3).toString();
    const QString title = q.value(4).toString();
    QJsonObject o;
    o.insert(QStringLiteral("remoteNodeId"), nodeId);
    o.insert(QStringLiteral("recipientKey"), QStringLiteral("%1@%2").arg(username, nodeId));
    o.insert(QStringLiteral("username"), username);
    o.insert(QStringLiteral("name"), name);
    o.insert(QStringLiteral("displayName"), name);
    o.insert(QStringLiteral("deptCode"), deptCode);
    o.insert(QStringLiteral("departmentId"), q.value(6).toString());
    o.insert(QStringLiteral("departmentName"), q.value(7).toString());
    o.insert(QStringLiteral("title"), title);
    o.insert(QStringLiteral("titleName"), title);
    o.insert(QStringLiteral("sortOrder"), q.value(8).toLongLong());
    o.insert(QStringLiteral("disabled"), accountStatus != 0);
    o.insert(QStringLiteral("selectable"), accountStatus == 0 && selectableName.match(username.trimmed()).hasMatch());
    return o;
}

} // namespace

QJsonObject KivsOrgService::remoteDirectoryUserSrh(const KivsPeerNode &peer, const QJsonObject &body, QString *err,
                                                   int *status) const
{
    return remoteDirectoryTree(peer.nodeId, body, err, status);
}

QJsonObject KivsOrgService::remoteDirectoryTree(const QString &peerNodeId, const QJsonObject &body, QString *err,
                                                int *status) const
{
    kivsSetStatus(status, 200);
    const QString corpId = kivsReqString(body, QStringLiteral("corpId"));
    if (corpId.isEmpty() || peerNodeId.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_remote_directory_request"), 400);
    QString lookupErr;
    const qint64 tenantId = kivsActiveTenantId(m_db, corpId, &lookupErr);
    if (tenantId < 0)
        return kivsFail(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(lookupErr), 500);
    if (tenantId == 0)
        return kivsFail(err, status, QStringLiteral("tenant_not_found"), 404);
    // A tenant's directory goes only to the nodes it exchanges files with: the rule inbound
    // transfers follow. A tenant hidden from the peer answers as an unknown one, so a peer learns
    // nothing of the tenants it may not see.
    if (m_config.tenant.mode == KivsTenantMode::Multi && peerNodeId != m_config.nodeId) {
        KivsSql visible(m_db,
                        QStringLiteral("SELECT 1 FROM tenant_node_visibility WHERE tenant_id=? AND node_id=? AND visible=1"),
                        {tenantId, peerNodeId});
        if (!visible.ok())
            return kivsFail(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(visible.error()), 500);
        if (!visible.next())
            return kivsFail(err, status, QStringLiteral("tenant_not_found"), 404);
    }
    const int pageIdx = kivsReqInt(body, QStringLiteral("pageIdx"), 0);
    const int pageRow = kivsReqInt(body, QStringLiteral("pageRow"), 25);
    if (pageRow < 1 || pageRow > 500)
        return kivsFail(err, status, QStringLiteral("bad_page_row"), 400);
    if (pageIdx < 0)
        return kivsFail(err, status, QStringLiteral("bad_page_idx"), 400);

    QStringList conditions{QStringLiteral("u.tenant_id=?"), QStringLiteral("u.corp_id=?"), QStringLiteral("u.status=0")};
    QVariantList binds{tenantId, corpId};
    const QString keyword = kivsReqStringChain(body, QStringLiteral("kw"), QStringLiteral("keyword"));
    if (!keyword.isEmpty()) {
        conditions << QStringLiteral("(u.username LIKE ? ESCAPE '\\' OR COALESCE(u.display_name, '') LIKE ? ESCAPE '\\'"
                                     " OR COALESCE(d.name, '') LIKE ? ESCAPE '\\'"
                                     " OR COALESCE(p.title_name, '') LIKE ? ESCAPE '\\')");
        const QString pattern = kivsLikePattern(keyword);
        binds << pattern << pattern << pattern << pattern;
    }
    const QString where = QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    KivsSql count(m_db, QStringLiteral("SELECT COUNT(*)") + QLatin1String(kRemoteFrom) + where, binds);
    if (!count.ok() || !count.next())
        return kivsFail(err, status, QStringLiteral("remote_directory_count_failed:%1").arg(count.error()), 500);
    const int total = count.value(0).toInt();
    count.finish();
    binds << pageRow << qint64(pageRow) * pageIdx;
    KivsSql q(m_db,
              QStringLiteral("SELECT u.username, COALESCE(u.display_name, u.username), u.status, "
                             "COALESCE(d.dept_code, ''), COALESCE(p.title_name, ''), u.tenant_id, "
                             "COALESCE(d.department_id, ''), COALESCE(d.name, ''), COALESCE(p.sort_order, u.id)")
                  + QLatin1String(kRemoteFrom) + where
                  + QStringLiteral(" ORDER BY COALESCE(p.sort_order, u.id), u.username LIMIT ? OFFSET ?"),
              binds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("remote_directory_query_failed:%1").arg(q.error()), 500);
    QList<QJsonObject> records;
    QStringList codes;
    while (q.next()) {
        records << remoteDirectoryUserRowFromQuery(m_config.nodeId, q);
        codes << records.last().value(QStringLiteral("deptCode")).toString();
    }
    q.finish();
    const QHash<QString, QString> paths = kivsorg::departmentPaths(m_db, tenantId, codes);
    QJsonArray rows;
    for (QJsonObject &o : records) {
        o.insert(QStringLiteral("departmentPath"), paths.value(o.value(QStringLiteral("deptCode")).toString()));
        rows.append(o);
    }
    QJsonArray tree;
    QString dbErr;
    if (!departmentRows(tenantId, &tree, &dbErr))
        return kivsFail(err, status, QStringLiteral("remote_directory_department_query_failed:%1").arg(dbErr), 500);
    // Who leads a department stays on this node.
    QJsonArray departments;
    for (const QJsonValue &v : tree) {
        QJsonObject department = v.toObject();
        for (const char *key : {"leaderUserId", "leaderUsername", "leaderName"})
            department.remove(QLatin1String(key));
        departments.append(department);
    }
    QJsonObject result = kivsPageData(total, pageIdx, pageRow, rows);
    result.insert(QStringLiteral("departments"), departments);
    return result;
}
