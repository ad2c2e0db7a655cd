#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db.h"
#include "identity/kivs_admin_user_filter.h"
#include "identity/kivs_auth_internal.h"
#include "identity/kivs_permission_service.h"
#include "identity/kivs_role_internal.h"
#include "policy/kivs_user_ip_whitelist.h"

#include <QJsonArray>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>

namespace {

constexpr int kMaxExplicitIds = 1000;

// Reads an explicit id list: texts of decimal integers or whole numbers, each at least 1;
// duplicates dropped; 1 to 1000 ids.
bool readIdList(const QJsonValue &value, QList<qint64> *ids)
{
    if (!value.isArray())
        return false;
    QSet<qint64> seen;
    for (const QJsonValue &e : value.toArray()) {
        qint64 id = 0;
        if (e.isString()) {
            bool ok = false;
            id = e.toString().trimmed().toLongLong(&ok);
            if (!ok || id < 1)
                return false;
        } else if (e.isDouble()) {
            const double d = e.toDouble();
            if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d >= 9223372036854775808.0)
                return false;
            const QVariant var = e.toVariant();
            id = var.typeId() == QMetaType::LongLong ? var.toLongLong() : static_cast<qint64>(d);
        } else {
            return false;
        }
        if (!seen.contains(id)) {
            seen.insert(id);
            ids->append(id);
        }
    }
    return !ids->isEmpty() && ids->size() <= kMaxExplicitIds;
}

} // namespace

QJsonObject KivsPermissionService::userIpWhitelistUpdate(const AuthUser &user, const QJsonObject &req, QString *err,
                                                         int *status)
{
    auto fail = [&](const QString &code, int httpStatus) { return kivsFail(err, status, code, httpStatus); };
    if (!requireUserManage(user, err, status))
        return QJsonObject();
    const QString corpId = kivsrole::requestCorpId(user, req);
    qint64 tenantId = 0;
    if (!kivsrole::checkTenant(m_db, m_config, user, corpId, &tenantId, err, status))
        return QJsonObject();
    if (!req.value(QStringLiteral("ipWhitelist")).isArray())
        return fail(QStringLiteral("bad_user_ip_whitelist_request"), 400);

    QString mode;
    QList<qint64> ids;
    KivsAdminUserFilter filter;
    const QString badSelection = QStringLiteral("bad_user_ip_whitelist_selection");
    const QString badTarget = QStringLiteral("bad_user_ip_whitelist_target");
    if (!req.contains(QStringLiteral("selection"))) {
        mode = QStringLiteral("explicit");
        if (!readIdList(req.value(QStringLiteral("userIds")), &ids))
            return fail(badTarget, 400);
    } else {
        const QJsonValue selValue = req.value(QStringLiteral("selection"));
        if (!selValue.isObject() || req.contains(QStringLiteral("userIds")))
            return fail(badSelection, 400);
        const QJsonObject sel = selValue.toObject();
        mode = kivsReqString(sel, QStringLiteral("mode"));
        if (mode == QLatin1String("explicit")) {
            for (auto it = sel.begin(); it != sel.end(); ++it)
                if (it.key() != QLatin1String("mode") && it.key() != QLatin1String("userIds"))
                    return fail(badSelection, 400);
            if (!readIdList(sel.value(QStringLiteral("userIds")), &ids))
                return fail(badTarget, 400);
        } else if (mode == QLatin1String("filter")) {
            for (const char *paging : {"pageIdx", "pageRow", "page", "pageSize"})
                if (sel.contains(QLatin1String(paging)))
                    return fail(QStringLiteral("bad_user_ip_whitelist_filter_pagination"), 400);
            static const QSet<QString> kAllowed{
                QStringLiteral("mode"), QStringLiteral("keyword"), QStringLiteral("kw"),
                QStringLiteral("statusFilter"), QStringLiteral("effectiveStatus"), QStringLiteral("scope"),
                QStringLiteral("departmentId"), QStringLiteral("department_id"), QStringLiteral("deptCode"),
                QStringLiteral("dept_code"), QStringLiteral("departmentCode")};
            for (auto it = sel.begin(); it != sel.end(); ++it)
                if (!kAllowed.contains(it.key()))
                    return fail(badSelection, 400);
            QString filterErr;
            if (!kivsAdminUserFilterFromRequest(sel, &filter, &filterErr))
                return fail(filterErr, 400);
            if (filter.statusFilter == QLatin1String("deleted"))
                return fail(QStringLiteral("user_ip_whitelist_deleted_filter"), 409);
        } else {
            return fail(badSelection, 400);
        }
    }

    QStringList raw;
    for (const QJsonValue &e : req.value(QStringLiteral("ipWhitelist")).toArray()) {
        if (!e.isString())
            return fail(QStringLiteral("bad_ip_whitelist"), 400);
        raw.append(e.toString());
    }
    QStringList entries;
    QString normErr;
    if (!KivsUserIpWhitelist::normalize(raw, &entries, &normErr))
        return fail(normErr.isEmpty() ? QStringLiteral("bad_ip_whitelist") : normErr, 400);

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("user_ip_whitelist_tx_begin_failed"), 5))
        return fail(txErr, 500);
    auto rollbackFail = [&](const QString &code, int httpStatus) {
        m_db.rollback();
        return fail(code, httpStatus);
    };

    QSqlQuery q(m_db);
    const bool explicitMode = mode == QLatin1String("explicit");
    if (explicitMode) {
        QStringList marks;
        for (int i = 0; i < ids.size(); ++i)
            marks << QStringLiteral("?");
        q.prepare(QStringLiteral("SELECT id, username, role FROM app_user WHERE tenant_id=? AND status!=9"
                                 " AND id IN (%1) ORDER BY id")
                      .arg(marks.join(QLatin1Char(','))));
        q.addBindValue(tenantId);
        for (qint64 id : ids)
            q.addBindValue(id);
    } else {
        QString where;
        QVariantList binds;
        kivsAdminUserFilterWhere(tenantId, filter, &where, &binds);
        q.prepare(QStringLiteral("SELECT DISTINCT u.id, u.username, u.role FROM app_user u"
                                 " LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id"
                                 " LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id"
                                 " WHERE %1 ORDER BY u.id")
                      .arg(where));
        for (const QVariant &v : binds)
            q.addBindValue(v);
    }
    if (!q.exec())
        return rollbackFail(QStringLiteral("user_ip_whitelist_lookup_failed:%1").arg(q.lastError().text()), 500);
    QList<QPair<qint64, QString>> users;
    bool anyAdmin = false;
    while (q.next()) {
        users.append({q.value(0).toLongLong(), q.value(1).toString()});
        anyAdmin = anyAdmin || q.value(2).toString() == QLatin1String("admin");
    }
    q.finish();
    if (explicitMode && users.size() != ids.size())
        return rollbackFail(QStringLiteral("user_ip_whitelist_target_not_found"), 409);
    if (users.isEmpty())
        return rollbackFail(QStringLiteral("user_ip_whitelist_no_matching_users"), 409);
    if (anyAdmin && !kivsIsPlatformActor(m_config, user) && user.role != QLatin1String("admin"))
        return rollbackFail(QStringLiteral("role_scope_forbidden"), 403);
    for (const auto &target : users) {
        QString writeErr;
        if (!KivsUserIpWhitelist::write(m_db, tenantId, corpId, target.first, target.second, entries, &writeErr))
            return rollbackFail(writeErr, 500);
    }

    QJsonArray idTexts;
    for (qint64 id : ids)
        idTexts.append(QString::number(id));
    QJsonArray entryArray;
    for (const QString &e : entries)
        entryArray.append(e);
    AuditEvent event;
    event.eventType = QStringLiteral("user.ip_whitelist.updated");
    event.severity = QStringLiteral("info");
    event.status = QStringLiteral("success");
    event.corpId = corpId;
    event.tenantId = tenantId;
    event.nodeId = m_config.nodeId;
    event.userId = user.userId;
    event.username = user.username;
    QJsonObject details;
    details.insert(QStringLiteral("selectionMode"), mode);
    details.insert(QStringLiteral("matchedCount"), users.size());
    details.insert(QStringLiteral("modifiedCount"), users.size());
    details.insert(QStringLiteral("ipWhitelistCount"), entries.size());
    details.insert(QStringLiteral("action"), entries.isEmpty() ? QStringLiteral("clear") : QStringLiteral("set"));
    if (explicitMode)
        details.insert(QStringLiteral("targetUserIds"), idTexts);
    else
        details.insert(QStringLiteral("filter"), filter.snapshot());
    event.details = details;
    QString auditErr;
    if (!KivsAuditService(m_config, m_db).writeAuditEvent(event, &auditErr))
        return rollbackFail(auditErr, 500);
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("user_ip_whitelist_tx_commit_failed")))
        return fail(commitErr, 500);
    kivsSetStatus(status, 200);
    QJsonObject out;
    out.insert(QStringLiteral("selectionMode"), mode);
    out.insert(QStringLiteral("matchedCount"), users.size());
    out.insert(QStringLiteral("ipWhitelist"), entryArray);
    out.insert(QStringLiteral("modifiedCount"), users.size());
    if (explicitMode)
        out.insert(QStringLiteral("userIds"), idTexts);
    return out;
}
