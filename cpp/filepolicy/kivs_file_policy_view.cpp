// The policy search and the policy view.
#include "filepolicy/kivs_file_policy_view.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_extract_code.h"
#include "filepolicy/kivs_extract_grant.h"
#include "filepolicy/kivs_file_policy.h"
#include "filepolicy/kivs_file_policy_request.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStringList>

#include <algorithm>

using namespace kivs_file_policy;

namespace {

QJsonValue nullableInt(const QVariant &v)
{
    return v.isNull() ? QJsonValue() : QJsonValue(v.toLongLong());
}

// The library share's files from its scope: ids and names side by side, as long as the longer.
QJsonArray scopeFiles(const QString &scopeText, QJsonObject *view)
{
    const QJsonDocument doc = QJsonDocument::fromJson(scopeText.toUtf8());
    const QJsonObject scope = doc.isObject() ? doc.object() : QJsonObject();
    const QStringList ids = stringArray(scope.value(QStringLiteral("libraryFileIds")));
    const QStringList names = stringArray(scope.value(QStringLiteral("fileNames")));
    if (!ids.isEmpty())
        view->insert(QStringLiteral("fileIds"), QJsonArray::fromStringList(ids));
    if (!names.isEmpty())
        view->insert(QStringLiteral("fileNames"), QJsonArray::fromStringList(names));
    QJsonArray files;
    for (qsizetype i = 0; i < std::max(ids.size(), names.size()); ++i) {
        QJsonObject entry;
        if (i < ids.size())
            entry.insert(QStringLiteral("fileId"), ids.at(i));
        if (i < names.size())
            entry.insert(QStringLiteral("name"), names.at(i));
        files.append(entry);
    }
    return files;
}

// The task files the policy covers: its one file when it names one, else every file of the task.
// An open link shows nothing of files it does not cover.
QJsonArray appendTaskFiles(QSqlDatabase db, qint64 tenantId, const QString &taskId, const QString &fileId,
                           const QJsonArray &fallback)
{
    KivsSql q(db,
              QStringLiteral("SELECT tf.file_id, tf.name, tf.size, COALESCE(NULLIF(tf.sha256_server, ''), "
                             "tf.sha256_client), tf.status FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                             "WHERE t.tenant_id=? AND t.task_id=? AND (?='' OR tf.file_id=?) ORDER BY tf.id ASC"),
              {tenantId, taskId, fileId, fileId});
    if (!q.ok())
        return fallback;
    QJsonArray files;
    while (q.next()) {
        files.append(QJsonObject{{"fileId", q.value(0).toString()},
                                 {"name", q.value(1).toString()},
                                 {"size", q.value(2).toLongLong()},
                                 {"sha256", q.value(3).toString()},
                                 {"status", q.value(4).toString()}});
    }
    return files.isEmpty() ? fallback : files;
}

void addFileCounts(QSqlDatabase db, qint64 tenantId, const QString &policyId, QJsonObject *view)
{
    const qint64 limit = view->value(QStringLiteral("extractCountLimit")).toInteger();
    QJsonArray files = view->value(QStringLiteral("files")).toArray();
    qint64 total = 0;
    qint64 most = 0;
    bool anyExhausted = false;
    for (qsizetype i = 0; i < files.size(); ++i) {
        QJsonObject entry = files.at(i).toObject();
        const QString fileId = entry.value(QStringLiteral("fileId")).toString();
        const qint64 used = fileId.isEmpty() ? 0 : KivsExtractGrant::fileCountUsed(db, tenantId, policyId, fileId);
        const bool exhausted = limit > 0 && used >= limit;
        entry.insert(QStringLiteral("extractCountLimit"), limit);
        entry.insert(QStringLiteral("downloadCountLimit"), limit);
        entry.insert(QStringLiteral("extractCountUsed"), used);
        entry.insert(QStringLiteral("downloadCountUsed"), used);
        entry.insert(QStringLiteral("downloadCountRemaining"), limit > 0 ? std::max<qint64>(limit - used, 0) : -1);
        entry.insert(QStringLiteral("countExhausted"), exhausted);
        files[i] = entry;
        total += used;
        most = std::max(most, used);
        anyExhausted = anyExhausted || exhausted;
    }
    view->insert(QStringLiteral("files"), files);
    view->insert(QStringLiteral("extractCountUsageMode"), QStringLiteral("perFile"));
    view->insert(QStringLiteral("extractCountUsedTotal"), total);
    view->insert(QStringLiteral("extractCountUsedMax"), most);
    view->insert(QStringLiteral("anyFileCountExhausted"), anyExhausted);
}

// The condition of a "sourceType" filter; false for a type outside both lists.
bool sourceCondition(const QString &sourceType, QString *condition)
{
    static const QStringList library{"library", "filelibrary", "file_library", "share", "extract",
                                     "sharemanagement", "share_management"};
    static const QStringList task{"task", "send", "outbound_task"};
    condition->clear();
    if (sourceType.isEmpty())
        return true;
    if (library.contains(sourceType))
        *condition = QStringLiteral("task_id='__library__'");
    else if (task.contains(sourceType))
        *condition = QStringLiteral("task_id<>'__library__'");
    else
        return false;
    return true;
}

} // namespace

namespace kivs_file_policy {

QVariantList policyViewValues(const QSqlQuery &q)
{
    QVariantList row;
    for (int i = 0; i < 21; ++i)
        row << q.value(i);
    return row;
}

QJsonObject policyRow(const QVariantList &r, const KivsConfig &config, QSqlDatabase db, const AuthUser &caller)
{
    QJsonObject view;
    const QString policyId = r.at(1).toString();
    const QString taskId = r.at(2).toString();
    const QString fileId = r.at(3).isNull() ? QString() : r.at(3).toString();
    const bool codeRequired = !r.at(5).isNull() && !r.at(5).toByteArray().isEmpty();
    const qint64 createdBy = r.at(13).toLongLong();
    const bool revoked = !r.at(16).isNull();
    const QString approval = r.at(17).toString();
    view.insert(QStringLiteral("id"), r.at(0).toString());
    view.insert(QStringLiteral("policyId"), policyId);
    view.insert(QStringLiteral("taskId"), taskId);
    view.insert(QStringLiteral("fileId"), fileId);
    view.insert(QStringLiteral("permissionMode"), r.at(4).toString());
    view.insert(QStringLiteral("extractCodeRequired"), codeRequired);
    view.insert(QStringLiteral("extractCountLimit"), r.at(7).toLongLong());
    view.insert(QStringLiteral("extractCountUsed"), r.at(8).toLongLong());
    view.insert(QStringLiteral("validFrom"), nullableInt(r.at(9)));
    view.insert(QStringLiteral("validUntil"), nullableInt(r.at(10)));
    view.insert(QStringLiteral("recipientScope"), r.at(11).isNull() ? QString() : r.at(11).toString());
    view.insert(QStringLiteral("encryptionRequired"), r.at(12).toLongLong() != 0);
    view.insert(QStringLiteral("createdBy"), createdBy);
    view.insert(QStringLiteral("createdAt"), r.at(14).toLongLong());
    view.insert(QStringLiteral("updatedAt"), r.at(15).toLongLong());
    view.insert(QStringLiteral("revokedAt"), nullableInt(r.at(16)));
    view.insert(QStringLiteral("revoked"), revoked);
    view.insert(QStringLiteral("approvalStatus"), approval.isEmpty() ? QStringLiteral("approved") : approval);
    view.insert(QStringLiteral("approvalRequestId"), r.at(18).isNull() ? QString() : r.at(18).toString());
    view.insert(QStringLiteral("approvedAt"), nullableInt(r.at(19)));
    view.insert(QStringLiteral("rejectedAt"), nullableInt(r.at(20)));

    if (codeRequired && (caller.role == QLatin1String("admin") || caller.userId == createdBy) && !revoked) {
        const QString code = KivsExtractCode::open(config, caller.tenantId, policyId, r.at(6).toString());
        if (!code.isEmpty())
            view.insert(QStringLiteral("extractCode"), code);
    }
    QJsonArray files = scopeFiles(view.value(QStringLiteral("recipientScope")).toString(), &view);
    if (caller.tenantId > 0 && !taskId.isEmpty() && taskId != kKivsLibraryTaskId)
        files = appendTaskFiles(db, caller.tenantId, taskId, fileId, files);
    if (!files.isEmpty())
        view.insert(QStringLiteral("files"), files);
    if (caller.tenantId > 0 && !policyId.isEmpty() && !files.isEmpty())
        addFileCounts(db, caller.tenantId, policyId, &view);
    return view;
}

} // namespace kivs_file_policy

QJsonObject KivsFilePolicyService::policySrh(const AuthUser &caller, const QJsonObject &request, QString *err,
                                             int *status) const
{
    kivsSetStatus(status, 200);
    const QString fallbackCorp = caller.corpId.isEmpty() ? m_config.tenant.corpId : caller.corpId;
    const QString corpId = kivsReqString(request, QStringLiteral("corpId"), fallbackCorp);
    if ((m_config.tenant.mode == KivsTenantMode::Single && corpId != m_config.tenant.corpId)
        || corpId != caller.corpId)
        return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    const int pageIdx = reqIntAny(request, {"pageIdx", "page_idx"}, 0);
    const int pageRow = reqIntAny(request, {"pageRow", "page_row"}, 20);
    if (pageRow < 1 || pageRow > 500 || pageIdx < 0)
        return kivsFail(err, status, QStringLiteral("bad_page"), 400);

    QStringList conditions{QStringLiteral("tenant_id=?")};
    QVariantList binds{caller.tenantId};
    if (caller.role != QLatin1String("admin")) {
        conditions << QStringLiteral("created_by=?");
        binds << caller.userId;
    }
    const QString taskId = kivsReqString(request, QStringLiteral("taskId"));
    if (!taskId.isEmpty()) {
        conditions << QStringLiteral("task_id=?");
        binds << taskId;
    }
    const QString fileId = kivsReqString(request, QStringLiteral("fileId"));
    if (!fileId.isEmpty()) {
        conditions << QStringLiteral("(file_id=? OR COALESCE(file_id, '')='')");
        binds << fileId;
    }
    QString source;
    if (!sourceCondition(reqStringAny(request, {"sourceType", "source_type", "policySource", "policy_source"})
                             .trimmed()
                             .toLower(),
                         &source))
        return kivsFail(err, status, QStringLiteral("bad_policy_source_type"), 400);
    if (!source.isEmpty())
        conditions << source;
    const QString where = conditions.join(QStringLiteral(" AND "));

    int total = 0;
    {
        KivsSql count(m_db, QStringLiteral("SELECT COUNT(*) FROM file_outbound_policy WHERE %1").arg(where), binds);
        if (!count.ok() || !count.next())
            return kivsFail(err, status, QStringLiteral("file_policy_count_failed:%1").arg(count.error()), 500);
        total = count.value(0).toInt();
    }
    QList<QVariantList> rows;
    {
        QVariantList pageBinds = binds;
        pageBinds << pageRow << qint64(pageIdx) * pageRow;
        KivsSql q(m_db,
                  QStringLiteral("SELECT %1 FROM file_outbound_policy WHERE %2 ORDER BY updated_at DESC, id DESC "
                                 "LIMIT ? OFFSET ?")
                      .arg(QLatin1String(kPolicyViewColumns), where),
                  pageBinds);
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("file_policy_query_failed:%1").arg(q.error()), 500);
        while (q.next())
            rows << policyViewValues(q.query());
    }
    QJsonArray views;
    for (const QVariantList &row : rows)
        views.append(policyRow(row, m_config, m_db, caller));
    return kivsPageData(total, pageIdx, pageRow, views);
}
