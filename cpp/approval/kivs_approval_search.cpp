// "/api/v2/approvals/approval-requests/search": tenant administrators page through every request
// of their tenant, auditors through the requests whose steps they decided or may decide now.
// Cancelled requests are never listed. The page's rows are read together (`requestRows`), so a
// page costs a fixed number of statements besides the count and the page of ids; they are written
// into the answer's bytes as they come.
#include "approval/kivs_approval_view_service.h"

#include "approval/kivs_approval.h"
#include "approval/kivs_approval_access.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_json_writer.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"

namespace {

// The payload as the keyword sees it: without the account request's password record and any
// credential member an older request may still hold, so that no part of a hash or salt can be
// found by guessing. Text that is not JSON is matched as stored.
const char *const kSearchablePayload =
    "CASE WHEN json_valid(payload_json) THEN json_remove(payload_json, '$.passwordRecord', '$.passwd', "
    "'$.password', '$.confirmPassword', '$.password_hash', '$.salt') ELSE payload_json END";

} // namespace

using namespace kivsapproval;

KivsJsonBytes KivsApprovalViewService::approvalSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                               int *status) const
{
    const auto fail = [&](const QString &code, int httpStatus) {
        kivsFail(err, status, code, httpStatus);
        return KivsJsonBytes();
    };
    kivsSetStatus(status, 200);
    QString corpId;
    qint64 tenantId = 0;
    if (!KivsApprovalAccess(m_config, m_db).validateCorp(user, body, &corpId, &tenantId, err, status))
        return KivsJsonBytes();
    const bool admin = user.role == QLatin1String("admin");
    if (!admin && !userHasBoundRole(m_db, user.userId, QStringLiteral("auditor")))
        return fail(QStringLiteral("permission_denied"), 403);

    const int pageIdx = kivsReqInt(body, QStringLiteral("pageIdx"), 0);
    const int pageRow = kivsReqInt(body, QStringLiteral("pageRow"), 25);
    if (pageRow < 1 || pageRow > 500)
        return fail(QStringLiteral("bad_page_row"), 400);
    if (pageIdx < 0)
        return fail(QStringLiteral("bad_page_idx"), 400);

    QStringList where{QStringLiteral("tenant_id=?")};
    QVariantList binds{tenantId};
    const QString type = kivsReqStringChain(body, QStringLiteral("approvalType"), QStringLiteral("approval_type"));
    if (!type.isEmpty()) {
        where << QStringLiteral("approval_type=?");
        binds << type;
    }
    const QString state = kivsReqStringChain(body, QStringLiteral("approvalStatus"), QStringLiteral("status"));
    if (state.isEmpty()) {
        where << QStringLiteral("approval_request.status<>'canceled'");
    } else if (state == QLatin1String("canceled") || state == QLatin1String("cancelled")) {
        where << QStringLiteral("1=0");
    } else {
        where << QStringLiteral("approval_request.status=?");
        binds << state;
    }
    const QString kw = kivsReqString(body, QStringLiteral("kw"));
    if (!kw.isEmpty()) {
        // The keyword's own "%" and "_" stay wildcards: the search is a pattern search by design.
        const QString pattern = QStringLiteral("%") + kw + QStringLiteral("%");
        // The stored text is matched first, so the credential-free copy is only made of payloads
        // that hold the keyword at all.
        where << QStringLiteral("(request_id LIKE ? OR target_id LIKE ? OR (payload_json LIKE ? AND (")
                     + QLatin1String(kSearchablePayload)
                     + QStringLiteral(") LIKE ?) OR COALESCE(requester_username_snapshot, '') LIKE ? OR "
                                      "COALESCE(requester_name_snapshot, '') LIKE ?)");
        binds << pattern << pattern << pattern << pattern << pattern << pattern;
    }
    if (!admin) {
        where << kivsApprovalStepLinkCondition(QStringLiteral("approval_request"));
        binds << user.userId << user.role << user.userId << user.userId << user.userId;
    }
    const QString condition = where.join(QStringLiteral(" AND "));

    // The count, the page and its rows in one snapshot: they agree with each other.
    KivsReadTransaction snapshot(m_db);
    int total = 0;
    {
        KivsCachedSql q(m_db, QStringLiteral("SELECT COUNT(*) FROM approval_request WHERE ") + condition, binds);
        if (!q.ok())
            return fail(QStringLiteral("approval_count_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return fail(QStringLiteral("approval_count_failed:no_row"), 500);
        total = q.value(0).toInt();
    }
    QStringList ids;
    {
        QVariantList pageBinds = binds;
        pageBinds << pageRow << qint64(pageIdx) * pageRow;
        KivsCachedSql q(m_db,
                        QStringLiteral("SELECT request_id FROM approval_request WHERE ") + condition
                            + QStringLiteral(" ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?"),
                        pageBinds);
        if (!q.ok())
            return fail(QStringLiteral("approval_query_failed:%1").arg(q.error()), 500);
        while (q.next())
            ids.append(q.value(0).toString());
    }
    KivsJsonPageWriter page(total, pageIdx, pageRow);
    if (!requestRows(user, tenantId, corpId, ids, [&](std::string_view row) { page.row(row); }, err, status))
        return KivsJsonBytes();
    return page.finish();
}

QString kivsApprovalStepLinkCondition(const QString &requestAlias)
{
    return QStringLiteral(
               "EXISTS(SELECT 1 FROM approval_step s WHERE s.request_id=%1.request_id AND "
               "(s.decided_by=? OR (s.status='pending' AND ("
               "(s.actor_type='role' AND (s.actor_ref=? OR s.actor_ref IN (SELECT r.role_key FROM user_role ur JOIN role r "
               "ON r.id=ur.role_id WHERE ur.user_id=? AND r.status=0))) OR "
               "(s.actor_type='user' AND s.actor_user_id=?) OR "
               "(s.actor_type='approval_level_title' AND EXISTS(SELECT 1 FROM user_org_profile p JOIN org_department d ON "
               "d.tenant_id=p.tenant_id AND d.department_id=p.department_id AND d.status=0 AND d.leader_user_id=p.user_id "
               "WHERE p.tenant_id=%1.tenant_id AND p.user_id=? AND p.status=0 AND "
               "TRIM(COALESCE(p.title_name, ''))=s.actor_ref))))))")
        .arg(requestAlias);
}
