// KivsPermissionService: one IP whitelist given to chosen or filtered users of one tenant, with
// the lookup, every user's rules and the audit record in one transaction.
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db.h"
#include "identity/kivs_admin_user_filter.h"
#include "identity/kivs_auth_internal.h"
#include "identity/kivs_permission_service.h"
#include "identity/kivs_permission_service_internal.h"
#include "policy/kivs_user_ip_whitelist.h"

#include <QJsonArray>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>

namespace {

// Counted after duplicates are dropped. selectTargets binds one placeholder per id plus one for
// the tenant, so up to 1001 in a statement; raising this raises that count, which SQLite limits.
constexpr int kMaxExplicitIds = 1000;

// Reads an explicit id list: texts of decimal integers or whole numbers, each at least 1;
// duplicates dropped; 1 to 1000 ids.
bool readIdList(const QJsonValue &value, QList<qint64> *ids)
{
    // A missing member is not an array either, so it is refused here too.
    if (!value.isArray())
        return false;
    QSet<qint64> seen;
    for (const QJsonValue &e : value.toArray()) {
        qint64 id = 0;
        if (e.isString()) {
            bool ok = false;
            // Surrounding blanks are allowed, other characters are not: " 12 " gives 12, "12a"
            // refuses the whole list.
            id = e.toString().trimmed().toLongLong(&ok);
            if (!ok || id < 1)
                return false;
        } else if (e.isDouble()) {
            const double d = e.toDouble();
            // 9223372036854775808.0 is 2^63, the first double beyond qint64, and casting it would
            // be undefined. The number 9223372036854775807 rounds up to it as a double and is
            // refused, while the same id sent as a text is accepted.
            if (!std::isfinite(d) || d != std::floor(d) || d < 1 || d >= 9223372036854775808.0)
                return false;
            // An integer that Qt kept as one is taken exactly; through the double,
            // 9007199254740993 would become 9007199254740992 and name another user. The cast
            // serves the remaining whole numbers, already known to be in range.
            const QVariant var = e.toVariant();
            id = var.typeId() == QMetaType::LongLong ? var.toLongLong() : static_cast<qint64>(d);
        } else {
            return false;
        }
        // Compared by value, so [7, "7", 9] gives 7 and 9 in that order. userIpWhitelistUpdate
        // compares the length of this list with the number of users found, and a repeated id would
        // make that test fail.
        if (!seen.contains(id)) {
            seen.insert(id);
            ids->append(id);
        }
    }
    // 1200 entries with 900 different ids pass; an empty list does not.
    return !ids->isEmpty() && ids->size() <= kMaxExplicitIds;
}

// Lets the readers that return bool report through kivsFail in one statement.
bool refuse(QString *err, int *status, const QString &code, int httpStatus)
{
    kivsFail(err, status, code, httpStatus);
    return false;
}

// Which users one whitelist update applies to: the listed ids, or every user a user-list filter
// selects (as the administrators' user search shows them).
struct WhitelistSelection {
    enum class Mode { Explicit, Filter };
    // Decides which of the two members below is meaningful; the other keeps its default.
    Mode mode = Mode::Explicit;
    QList<qint64> ids;           // explicit mode
    KivsAdminUserFilter filter;  // filter mode
};

// "explicit" or "filter", as requests name the mode and answers and the audit record report it.
QString selectionModeName(WhitelistSelection::Mode mode)
{
    // readSelection compares requests with these same names, so the accepted and the reported
    // words cannot drift apart.
    return mode == WhitelistSelection::Mode::Explicit ? QStringLiteral("explicit") : QStringLiteral("filter");
}

// The selection: "userIds" without a "selection" object, or a "selection" with its "mode" and
// only that mode's members; a filter that shows deleted users is refused.
bool readSelection(const QJsonObject &req, WhitelistSelection *selection, QString *err, int *status)
{
    const QString badSelection = QStringLiteral("bad_user_ip_whitelist_selection");
    const QString badTarget = QStringLiteral("bad_user_ip_whitelist_target");
    // contains() is also true for a "selection" that is null, so such a request goes on to the
    // object test below and is refused rather than read as the form without a selection.
    if (!req.contains(QStringLiteral("selection"))) {
        selection->mode = WhitelistSelection::Mode::Explicit;
        if (!readIdList(req.value(QStringLiteral("userIds")), &selection->ids))
            return refuse(err, status, badTarget, 400);
        return true;
    }
    const QJsonValue selValue = req.value(QStringLiteral("selection"));
    // Both forms in one request are refused, as they could name different users.
    if (!selValue.isObject() || req.contains(QStringLiteral("userIds")))
        return refuse(err, status, badSelection, 400);
    const QJsonObject sel = selValue.toObject();
    const QString mode = kivsReqString(sel, QStringLiteral("mode"));
    if (mode == selectionModeName(WhitelistSelection::Mode::Explicit)) {
        selection->mode = WhitelistSelection::Mode::Explicit;
        // A filter member beside explicit ids is refused instead of ignored, so the caller is not
        // left believing it narrowed the list.
        for (auto it = sel.begin(); it != sel.end(); ++it)
            if (it.key() != QLatin1String("mode") && it.key() != QLatin1String("userIds"))
                return refuse(err, status, badSelection, 400);
        if (!readIdList(sel.value(QStringLiteral("userIds")), &selection->ids))
            return refuse(err, status, badTarget, 400);
        return true;
    }
    if (mode != selectionModeName(WhitelistSelection::Mode::Filter))
        return refuse(err, status, badSelection, 400);
    selection->mode = WhitelistSelection::Mode::Filter;
    // A filter update reaches all matching users, not one page of them. This runs before the
    // general member check, which would refuse the same keys with the less exact selection error.
    for (const char *paging : {"pageIdx", "pageRow", "page", "pageSize"})
        if (sel.contains(QLatin1String(paging)))
            return refuse(err, status, QStringLiteral("bad_user_ip_whitelist_filter_pagination"), 400);
    static const QSet<QString> kAllowed{
        QStringLiteral("mode"), QStringLiteral("keyword"), QStringLiteral("kw"),
        QStringLiteral("statusFilter"), QStringLiteral("effectiveStatus"), QStringLiteral("scope"),
        QStringLiteral("departmentId"), QStringLiteral("department_id"), QStringLiteral("deptCode"),
        QStringLiteral("dept_code"), QStringLiteral("departmentCode")};
    // An unknown or misspelt member must not be skipped: a filter that lost one of its conditions
    // could match more users and overwrite their whitelists.
    for (auto it = sel.begin(); it != sel.end(); ++it)
        if (!kAllowed.contains(it.key()))
            return refuse(err, status, badSelection, 400);
    QString filterErr;
    if (!kivsAdminUserFilterFromRequest(sel, &selection->filter, &filterErr))
        return refuse(err, status, filterErr, 400);
    // Tested on the parsed filter, so it holds whichever request member set the status.
    if (selection->filter.statusFilter == QLatin1String("deleted"))
        return refuse(err, status, QStringLiteral("user_ip_whitelist_deleted_filter"), 409);
    return true;
}

// The whitelist itself: texts only, normalised (an empty list clears the whitelist).
bool readEntries(const QJsonObject &req, QStringList *entries, QString *err, int *status)
{
    // A missing member would read as an empty array here and so clear the whitelist; the caller
    // therefore checks that "ipWhitelist" is an array first.
    QStringList raw;
    for (const QJsonValue &e : req.value(QStringLiteral("ipWhitelist")).toArray()) {
        if (!e.isString())
            return refuse(err, status, QStringLiteral("bad_ip_whitelist"), 400);
        raw.append(e.toString());
    }
    QString normErr;
    // The normaliser's own error is preferred; the general code stands in when it gives none.
    if (!KivsUserIpWhitelist::normalize(raw, entries, &normErr))
        return refuse(err, status, normErr.isEmpty() ? QStringLiteral("bad_ip_whitelist") : normErr, 400);
    return true;
}

// The username travels with the id because KivsUserIpWhitelist::write takes both.
struct WhitelistTarget {
    qint64 userId = 0;
    QString username;
};

// The tenant's users the selection names (never deleted ones in explicit mode), in id order;
// `anyAdmin` tells whether one of them is an administrator.
bool selectTargets(QSqlDatabase db, qint64 tenantId, const WhitelistSelection &selection,
                   QList<WhitelistTarget> *targets, bool *anyAdmin, QString *err)
{
    QSqlQuery q(db);
    if (selection.mode == WhitelistSelection::Mode::Explicit) {
        QStringList marks;
        // One placeholder per id, so three ids give "?,?,?". The list is not empty here, as
        // readIdList refuses that.
        for (int i = 0; i < selection.ids.size(); ++i)
            marks << QStringLiteral("?");
        q.prepare(QStringLiteral("SELECT id, username, role FROM app_user WHERE tenant_id=? AND status!=9"
                                 " AND id IN (%1) ORDER BY id")
                      .arg(marks.join(QLatin1Char(','))));
        // The tenant is bound first because its placeholder stands before the id list.
        q.addBindValue(tenantId);
        for (qint64 id : selection.ids)
            q.addBindValue(id);
    } else {
        QString where;
        QVariantList binds;
        // `where` and `binds` belong together: the values are bound below in the order they were
        // returned. The condition is placed in a query that names its tables u, p and d.
        kivsAdminUserFilterWhere(tenantId, selection.filter, &where, &binds);
        // The left joins keep users who have no profile or department, and DISTINCT keeps a user
        // with several joined rows from being counted and written more than once.
        q.prepare(QStringLiteral("SELECT DISTINCT u.id, u.username, u.role FROM app_user u"
                                 " LEFT JOIN user_org_profile p ON p.user_id=u.id AND p.tenant_id=u.tenant_id"
                                 " LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id"
                                 " WHERE %1 ORDER BY u.id")
                      .arg(where));
        for (const QVariant &v : binds)
            q.addBindValue(v);
    }
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("user_ip_whitelist_lookup_failed:%1").arg(q.lastError().text()));
        return false;
    }
    *anyAdmin = false;
    while (q.next()) {
        // The flag stays true once an administrator has been seen, whatever rows follow.
        targets->append({q.value(0).toLongLong(), q.value(1).toString()});
        *anyAdmin = *anyAdmin || q.value(2).toString() == QLatin1String("admin");
    }
    return true;
}

QJsonArray idTexts(const QList<qint64> &ids)
{
    QJsonArray texts;
    for (qint64 id : ids)
        texts.append(QString::number(id));
    return texts;
}

// The "user.ip_whitelist.updated" record of one update, filed by the administrator who made it.
AuditEvent whitelistUpdatedEvent(const KivsConfig &config, const AuthUser &user, const QString &corpId,
                                 qint64 tenantId, const WhitelistSelection &selection, qsizetype matched,
                                 const QStringList &entries)
{
    AuditEvent event;
    event.eventType = QStringLiteral("user.ip_whitelist.updated");
    event.severity = QStringLiteral("info");
    event.status = QStringLiteral("success");
    event.corpId = corpId;
    event.tenantId = tenantId;
    event.nodeId = config.nodeId;
    // The record's user is the one who made the change; the users changed appear only in
    // `details`.
    event.userId = user.userId;
    event.username = user.username;
    QJsonObject details;
    details.insert(QStringLiteral("selectionMode"), selectionModeName(selection.mode));
    // Both counts are the same number because each matched user is written, or the transaction is
    // rolled back and this record with it.
    details.insert(QStringLiteral("matchedCount"), matched);
    details.insert(QStringLiteral("modifiedCount"), matched);
    details.insert(QStringLiteral("ipWhitelistCount"), entries.size());
    details.insert(QStringLiteral("action"), entries.isEmpty() ? QStringLiteral("clear") : QStringLiteral("set"));
    // Explicit mode records the ids. Filter mode records the filter and the counts, not the single
    // users.
    if (selection.mode == WhitelistSelection::Mode::Explicit)
        details.insert(QStringLiteral("targetUserIds"), idTexts(selection.ids));
    else
        details.insert(QStringLiteral("filter"), selection.filter.snapshot());
    event.details = details;
    return event;
}

} // namespace

QJsonObject KivsPermissionService::userIpWhitelistUpdate(const AuthUser &user, const QJsonObject &req, QString *err,
                                                         int *status)
{
    auto fail = [&](const QString &code, int httpStatus) { return kivsFail(err, status, code, httpStatus); };
    QString corpId;
    qint64 tenantId = 0;
    // Permission and tenant come first, so a caller without them learns nothing about the rest of
    // the request.
    if (!requireManagedTenant(user, req, &corpId, &tenantId, err, status))
        return QJsonObject();
    // Needed before readEntries, where a missing or wrongly typed member would pass as an empty
    // list and clear the whitelist of the selected users.
    if (!req.value(QStringLiteral("ipWhitelist")).isArray())
        return fail(QStringLiteral("bad_user_ip_whitelist_request"), 400);
    WhitelistSelection selection;
    QStringList entries;
    // The request is read completely before the transaction begins, so a malformed one never takes
    // the write lock. The first reader that refuses sets the error and the second does not run.
    if (!readSelection(req, &selection, err, status) || !readEntries(req, &entries, err, status))
        return QJsonObject();

    // The lookup, every user's rules and the audit record go together or not at all.
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("user_ip_whitelist_tx_begin_failed"), 5))
        return fail(txErr, 500);
    // For failures between begin and commit: the transaction is closed before the answer is made,
    // so the connection is not left inside it.
    auto rollbackFail = [&](const QString &code, int httpStatus) {
        m_db.rollback();
        return fail(code, httpStatus);
    };
    QList<WhitelistTarget> targets;
    bool anyAdmin = false;
    QString lookupErr;
    // Receives the filter by pointer and may complete it, so it runs before selectTargets builds
    // its condition and before the audit record takes its snapshot.
    if (selection.mode == WhitelistSelection::Mode::Filter
        && !kivsAdminUserFilterResolveDepartment(m_db, tenantId, &selection.filter, &lookupErr))
        return rollbackFail(lookupErr, 500);
    if (!selectTargets(m_db, tenantId, selection, &targets, &anyAdmin, &lookupErr))
        return rollbackFail(lookupErr, 500);
    const bool explicitMode = selection.mode == WhitelistSelection::Mode::Explicit;
    // The ids are distinct, so equal counts mean that each was found. With three ids of which one
    // is deleted or in another tenant, two are found and the request fails with 409, changing
    // nobody.
    if (explicitMode && targets.size() != selection.ids.size())
        return rollbackFail(QStringLiteral("user_ip_whitelist_target_not_found"), 409);
    // Reached with no targets only in filter mode, since an explicit list has at least one id and
    // passed the count test.
    if (targets.isEmpty())
        return rollbackFail(QStringLiteral("user_ip_whitelist_no_matching_users"), 409);
    // One administrator among the targets refuses the whole update for a caller who is neither a
    // platform actor nor an "admin"; the others are not updated without them.
    if (anyAdmin && !kivsIsPlatformActor(m_config, user) && user.role != QLatin1String("admin"))
        return rollbackFail(QStringLiteral("role_scope_forbidden"), 403);
    // A failure at the third user also undoes the first two, as they share the transaction.
    for (const WhitelistTarget &target : targets) {
        QString writeErr;
        if (!KivsUserIpWhitelist::write(m_db, tenantId, corpId, target.userId, target.username, entries, &writeErr))
            return rollbackFail(writeErr, 500);
    }
    QString auditErr;
    // Written before the commit and on the same connection, so a failed record takes the whitelist
    // changes back with it.
    if (!KivsAuditService(m_config, m_db)
             .writeAuditEvent(whitelistUpdatedEvent(m_config, user, corpId, tenantId, selection, targets.size(), entries),
                              &auditErr))
        return rollbackFail(auditErr, 500);
    QString commitErr;
    // This call does its own rollback on failure, hence the plain `fail` instead of
    // `rollbackFail`.
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("user_ip_whitelist_tx_commit_failed")))
        return fail(commitErr, 500);

    kivsSetStatus(status, 200);
    QJsonObject out;
    out.insert(QStringLiteral("selectionMode"), selectionModeName(selection.mode));
    out.insert(QStringLiteral("matchedCount"), targets.size());
    // The normalised entries as stored, which can differ from the texts sent.
    out.insert(QStringLiteral("ipWhitelist"), QJsonArray::fromStringList(entries));
    out.insert(QStringLiteral("modifiedCount"), targets.size());
    // Filter mode answers with the counts only; the ids it reached are not returned.
    if (explicitMode)
        out.insert(QStringLiteral("userIds"), idTexts(selection.ids));
    return out;
}
