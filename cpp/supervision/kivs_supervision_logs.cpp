// The child's side of the log pull and the users' log search. An enterprise answers from its own
// transfer tasks (task, task_file), a park from its cache of its enterprises' logs. Nothing here
// writes.
#include "supervision/kivs_supervision.h"
#include "supervision/kivs_supervision_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "base/kivs_task_endpoint.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "nodetrust/kivs_peer_node.h"

#include <QJsonArray>

using namespace kivs_supervision;

namespace {

QJsonObject ownPullStatus(const KivsConfig &config)
{
    return QJsonObject{{QStringLiteral("success"), QJsonArray{QJsonObject{{QStringLiteral("nodeId"), config.nodeId}}}},
                       {QStringLiteral("failed"), QJsonArray()}};
}

QJsonObject withOwnPullStatus(const KivsConfig &config, QJsonObject answer)
{
    answer.insert(QStringLiteral("pullStatus"), ownPullStatus(config));
    answer.insert(QStringLiteral("role"), config.supervision.role);
    return answer;
}

QJsonObject fileRow(const KivsSql &q)
{
    const QString server = q.value(8).toString().trimmed();
    QString digest = server.isEmpty() ? q.value(7).toString().trimmed() : server;
    digest = kivIsSha256Hex(digest) ? digest.toLower() : QString();
    return QJsonObject{{QStringLiteral("fileId"), q.value(0).toString()},
                       {QStringLiteral("id"), q.value(0).toString()},
                       {QStringLiteral("name"), q.value(1).toString()},
                       {QStringLiteral("size"), q.value(2).toLongLong()},
                       {QStringLiteral("chunkSize"), q.value(3).toLongLong()},
                       {QStringLiteral("chunkCnt"), q.value(4).toInt()},
                       {QStringLiteral("chunkFinCnt"), q.value(5).toInt()},
                       {QStringLiteral("status"), q.value(6).toString()},
                       {QStringLiteral("sha256"), digest},
                       {QStringLiteral("hash"), kivSha256HexToBase58(digest)}};
}

// One log row from the 16 columns of the task page query.
QJsonObject taskRowFromQuery(const KivsSql &q, const QJsonArray &files)
{
    const qint64 createdAt = q.value(3).toLongLong();
    const QString srcUser = q.value(6).toString();
    const QString dstUser = q.value(7).toString();
    const QString srcNode = q.value(11).toString();
    const QString dstNode = q.value(12).toString();
    const QString dstType = q.value(14).toString();
    const QString src = endpointText(srcUser, srcNode);
    const QString dst = receiverAddress(dstType, q.value(15).toString(), dstUser, dstNode);
    return QJsonObject{{QStringLiteral("id"), q.value(2).toString()},
                       {QStringLiteral("taskId"), q.value(1).toString()},
                       {QStringLiteral("displayNo"), q.value(2).toString()},
                       {QStringLiteral("createdAt"), createdAt},
                       {QStringLiteral("time"), kivsLocalTimeText(createdAt)},
                       {QStringLiteral("stage"), q.value(4).toString()},
                       {QStringLiteral("status"), q.value(5).toString()},
                       {QStringLiteral("src"), src},
                       {QStringLiteral("srcAddress"), src},
                       {QStringLiteral("dst"), dst},
                       {QStringLiteral("dstAddress"), dst},
                       {QStringLiteral("receiverParty"), receiverPartyOf(dstType, dstNode)},
                       {QStringLiteral("dstType"), dstType},
                       {QStringLiteral("subject"), q.value(8).toString()},
                       {QStringLiteral("fileCnt"), q.value(9).toInt()},
                       {QStringLiteral("totalSize"), q.value(10).toLongLong()},
                       {QStringLiteral("dataSize"), q.value(10).toLongLong()},
                       {QStringLiteral("srcNode"), srcNode},
                       {QStringLiteral("dstNode"), dstNode},
                       {QStringLiteral("corpId"), q.value(13).toString()},
                       {QStringLiteral("fileList"), files}};
}

} // namespace

QJsonObject KivsSupervisionService::logPull(const KivsPeerNode &peer, const QJsonObject &body, QString *err,
                                            int *status) const
{
    if (!kivsResolvePeerNode(m_config, m_db, peer.nodeId))
        return kivsFail(err, status, QStringLiteral("node_not_allowed"), 403);
    // The logs name the subjects, parties and files of every tenant of the node: a peer registered
    // to exchange files is not entitled to them. Only the parents the configuration names get
    // them; without the list, none does.
    if (!m_config.supervision.parentNodeIds.contains(peer.nodeId)) {
        qWarning("supervision log pull refused node=%s code=node_not_allowed (not in supervision.parentNodeIds)",
                 qUtf8Printable(peer.nodeId));
        return kivsFail(err, status, QStringLiteral("node_not_allowed"), 403);
    }
    switch (kivsSupervisionRole(m_config)) {
    case KivsSupervisionRole::Park:
        return localCachedLogs(body, err, status);
    case KivsSupervisionRole::Enterprise: {
        const QJsonObject page = localTransferLogs(body, true, 0, true, err, status);
        if (err && !err->isEmpty())
            return QJsonObject();
        return withOwnPullStatus(m_config, page);
    }
    default:
        return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    }
}

QJsonObject KivsSupervisionService::logSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                           int *status) const
{
    if (!requireSupervisionUser(user, QStringLiteral("supervision:read"), err, status))
        return QJsonObject();
    switch (kivsSupervisionRole(m_config)) {
    case KivsSupervisionRole::Regulator:
        return localCachedLogs(body, err, status);
    case KivsSupervisionRole::Park: {
        // On a multi-tenant park an enterprise's corp is one of the park's tenants: its users read
        // their own enterprise's logs only. The park's own supervisors keep the node-wide view.
        bool enterpriseCorp = false;
        if (m_config.tenant.mode == KivsTenantMode::Multi
            && !isEnterpriseChildCorp(user.corpId, &enterpriseCorp, err, status))
            return QJsonObject();
        return localCachedLogs(body, err, status, enterpriseCorp ? user.corpId : QString());
    }
    case KivsSupervisionRole::Enterprise: {
        if (user.tenantId <= 0)
            return kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);
        QString pageErr;
        const QJsonObject page = localTransferLogs(body, true, user.tenantId, true, &pageErr, status);
        if (!pageErr.isEmpty())
            return kivsFail(err, status, pageErr, status ? *status : 500);
        return withOwnPullStatus(m_config, page);
    }
    case KivsSupervisionRole::None:
        break;
    }
    return kivsFail(err, status, QStringLiteral("supervision_disabled"), 403);
}

QJsonObject KivsSupervisionService::localTransferLogs(const QJsonObject &body, bool paged, qint64 tenantScope,
                                                      bool requireCorp, QString *err, int *status) const
{
    int pageIdx = 0;
    int pageRow = 500;
    if (paged) {
        QString pageErr;
        pageIdx = pageIdxFrom(body, &pageErr);
        pageRow = pageRowFrom(body, &pageErr);
        if (!pageErr.isEmpty())
            return kivsFail(err, status, pageErr, 400);
    }
    QStringList conditions{QStringLiteral("1=1")};
    QVariantList binds;
    const QString corpId = reqAnyString(body, {QStringLiteral("corpId"), QStringLiteral("enterprise")});
    if (!corpId.isEmpty()) {
        QString dbErr;
        const qint64 tenantId = kivsActiveTenantId(m_db, corpId, &dbErr);
        if (tenantId < 0)
            return kivsFail(err, status, QStringLiteral("supervision_tenant_lookup_failed:%1").arg(dbErr), 500);
        if (tenantId == 0)
            return emptyPage(pageIdx, pageRow);
        if (tenantScope > 0 && tenantScope != tenantId)
            return kivsFail(err, status, QStringLiteral("forbidden"), 403);
        conditions << QStringLiteral("t.tenant_id=?");
        binds << tenantId;
    } else if (tenantScope > 0) {
        conditions << QStringLiteral("t.tenant_id=?");
        binds << tenantScope;
    } else if (requireCorp && m_config.tenant.mode == KivsTenantMode::Multi) {
        return kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
    }
    const QString hash = kivsReqString(body, QStringLiteral("hash"));
    if (!hash.isEmpty()) {
        const QString hex = kivHashFilterToSha256Hex(hash);
        if (hex.isEmpty())
            return emptyPage(pageIdx, pageRow);
        conditions << QStringLiteral("EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=t.id AND "
                                     "(LOWER(tf.sha256_client)=? OR LOWER(COALESCE(tf.sha256_server, ''))=?))");
        binds << hex << hex;
    }
    addKeywordFilter(&conditions, &binds, kivsReqString(body, QStringLiteral("kw")),
                     {QStringLiteral("t.subject"), QStringLiteral("t.task_id"), QStringLiteral("t.display_no"),
                      QStringLiteral("t.src_user"), QStringLiteral("t.dst_user"), QStringLiteral("COALESCE(t.src_node, '')"),
                      QStringLiteral("COALESCE(t.dst_node, '')"), QStringLiteral("COALESCE(t.dst_address, '')"),
                      QStringLiteral("(t.src_user || '@' || t.src_node)"),
                      QStringLiteral("(t.dst_user || '@' || COALESCE(t.dst_node, ''))")},
                     QStringLiteral("EXISTS (SELECT 1 FROM task_file tf WHERE tf.task_pk=t.id AND tf.name"));
    addTimeRange(&conditions, &binds, body, QStringLiteral("t.created_at"));
    const QString where = conditions.join(QStringLiteral(" AND "));
    KivsSql count(m_db, QStringLiteral("SELECT COUNT(*) FROM task t WHERE %1").arg(where), binds);
    if (!count.ok() || !count.next())
        return kivsFail(err, status, QStringLiteral("supervision_log_count_failed:%1").arg(count.error()), 500);
    const int total = count.value(0).toInt();
    count.finish();
    KivsSql page(m_db,
                 QStringLiteral("SELECT t.id, t.task_id, t.display_no, t.created_at, t.stage, t.status, t.src_user, "
                                "t.dst_user, t.subject, t.file_cnt, t.total_size, t.src_node, t.dst_node, t.corp_id, "
                                "COALESCE(NULLIF(t.dst_type, ''), 'user'), COALESCE(t.dst_address, '') FROM task t "
                                "WHERE %1 ORDER BY t.created_at DESC, t.id DESC LIMIT ? OFFSET ?")
                     .arg(where),
                 binds + QVariantList{pageRow, qint64(pageRow) * pageIdx});
    if (!page.ok())
        return kivsFail(err, status, QStringLiteral("supervision_log_query_failed:%1").arg(page.error()), 500);
    QJsonArray rows;
    while (page.next()) {
        KivsSql files(m_db,
                      QStringLiteral("SELECT file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, status, "
                                     "sha256_client, COALESCE(sha256_server, '') FROM task_file WHERE task_pk=? "
                                     "ORDER BY id"),
                      {page.value(0)});
        if (!files.ok())
            return kivsFail(err, status, QStringLiteral("supervision_task_file_query_failed:%1").arg(files.error()),
                            500);
        QJsonArray fileList;
        while (files.next())
            fileList.append(fileRow(files));
        rows.append(taskRowFromQuery(page, fileList));
    }
    return kivsPageData(total, pageIdx, pageRow, rows);
}
