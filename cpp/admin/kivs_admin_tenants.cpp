// Tenants, their storage quota and their bindings to peer nodes.
#include "admin/kivs_admin_tenants.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "identity/kivs_account_store.h"

#include <QJsonArray>
#include <QStringList>
#include <QVariantList>

namespace {

constexpr int kWriteAttempts = 5;

// Takes the corp id under either key. tenantRow writes it under both, so a listed row can be sent
// back as a request.
QString corpIdFrom(const QJsonObject &body)
{
    return kivsReqStringChain(body, QStringLiteral("corpId"), QStringLiteral("id"));
}

QString keywordFrom(const QJsonObject &body)
{
    return kivsReqStringChain(body, QStringLiteral("kw"), QStringLiteral("keyword"));
}

// Paging of the administration lists: "pageIdx" from 0, "pageRow" 1 to 500 (default 25).
bool pagingFrom(const QJsonObject &body, int *pageIdx, int *pageRow, QString *err, int *status)
{
    // Both values are read before the error is looked at, so the outputs are written even on
    // failure; callers use them after a true result and otherwise return at once.
    QString pageErr;
    *pageIdx = pageIdxFrom(body, &pageErr);
    *pageRow = pageRowFrom(body, 500, &pageErr, 25);
    if (pageErr.isEmpty())
        return true;
    return kivsFailed(err, status, pageErr, 400);
}

// One page of a list: the count and the rows of `select` + `fromWhere`, ordered, limited.
struct PageQuery {
    // Begins with a space, so it can be put straight behind a select list or COUNT(*).
    QString fromWhere;   // " FROM ... WHERE ..."
    // Holds the values for fromWhere alone. The page size and offset are added to a copy after
    // counting, since the count statement has no placeholders for them.
    QVariantList binds;  // in placeholder order
};

// Reads by position, so it is tied to the select list of tenantSrh: id, corp id, name, status,
// created, updated, quota.
QJsonObject tenantRow(KivsSql &q)
{
    const QString corpId = q.value(1).toString();
    const int state = q.value(3).toInt();
    QJsonObject o;
    o.insert(QStringLiteral("id"), corpId);
    // The 64-bit id and the quota go out as strings, because JSON readers that keep numbers as
    // doubles lose digits above 2^53.
    o.insert(QStringLiteral("tenantId"), QString::number(q.value(0).toLongLong()));
    o.insert(QStringLiteral("corpId"), corpId);
    o.insert(QStringLiteral("name"), q.value(2).toString());
    o.insert(QStringLiteral("status"), state);
    o.insert(QStringLiteral("createdAt"), q.value(4).toLongLong());
    o.insert(QStringLiteral("updatedAt"), q.value(5).toLongLong());
    // Status 0 is the enabled state: tenantAdd inserts it, and tenantMod and tenantDel write 1 to
    // disable.
    o.insert(QStringLiteral("enabled"), state == 0);
    o.insert(QStringLiteral("storageQuotaBytes"), QString::number(q.value(6).toLongLong()));
    return o;
}

// A peer node as a tenant sees it.
QJsonObject bindingNodeRow(const QString &nodeId, const QString &addr, const QString &alias, bool visible,
                           bool overseas)
{
    QJsonObject o;
    o.insert(QStringLiteral("id"), nodeId);
    o.insert(QStringLiteral("nodeId"), nodeId);
    o.insert(QStringLiteral("node"), nodeId);
    o.insert(QStringLiteral("addr"), addr);
    o.insert(QStringLiteral("alias"), alias);
    // A node without an alias is shown by its id. destinationNodeSrh sorts by the same rule in
    // SQL, so the two have to change together.
    o.insert(QStringLiteral("displayName"), alias.isEmpty() ? nodeId : alias);
    o.insert(QStringLiteral("visible"), visible);
    o.insert(QStringLiteral("overseas"), overseas);
    o.insert(QStringLiteral("targetNodeOverseas"), overseas);
    return o;
}

// The peer nodes joined with one tenant's bindings, the tenant id bound first.
const char kBindingJoin[]
    = " FROM node_peer p LEFT JOIN tenant_node_visibility v ON v.node_id=p.node_id AND v.tenant_id=?";

// Builds the part shared by counting and listing. The tenant is matched in the join's ON clause,
// not in WHERE, so a peer without a binding remains as a row whose v columns are NULL; queries
// must wrap those in COALESCE. Pass at least one condition, or an empty keyword would leave WHERE
// with nothing behind it, and none with a placeholder, since its value would have no place in the
// binds.
PageQuery bindingQuery(qint64 tenantId, QStringList conditions, const QString &keyword)
{
    PageQuery page;
    // The join's placeholder stands before those of the WHERE clause, so the tenant id has to be
    // bound first. With a keyword the order is tenant id, then the pattern three times, and then
    // the caller's limit and offset.
    page.binds << tenantId;
    if (!keyword.isEmpty()) {
        // ESCAPE lets a backslash in the pattern make the following % or _ an ordinary character.
        // The alias needs COALESCE because it is NULL for a peer without a binding.
        conditions << QStringLiteral("(p.node_id LIKE ? ESCAPE '\\' OR p.api_base LIKE ? ESCAPE '\\'"
                                     " OR COALESCE(v.alias, '') LIKE ? ESCAPE '\\')");
        const QString pattern = kivsLikePattern(keyword);
        page.binds << pattern << pattern << pattern;
    }
    page.fromWhere = QLatin1String(kBindingJoin) + QStringLiteral(" WHERE ") + conditions.join(QStringLiteral(" AND "));
    return page;
}

// Counts the rows of `page`; false with `<countCode>:<db text>` (500).
bool countRows(QSqlDatabase db, const PageQuery &page, const QString &countCode, int *total, QString *err,
               int *status)
{
    KivsSql count(db, QStringLiteral("SELECT COUNT(*)") + page.fromWhere, page.binds);
    // COUNT(*) gives one row even when nothing matches, so a missing row is treated as a database
    // failure and not as a total of 0.
    if (!count.ok() || !count.next())
        return kivsFailed(err, status, QStringLiteral("%1:%2").arg(countCode, count.error()), 500);
    *total = count.value(0).toInt();
    return true;
}

} // namespace

// Overwrites all the policy's limits at once, so the caller has to fill in every field of p,
// including those it doesn't mean to change. No matching row is not an error here: the result is
// true with *rows set to 0, and the caller must check that. No transaction is opened either; that
// is left to the caller.
bool kivsWriteTenantStoragePolicy(QSqlDatabase db, qint64 tenantId, const QString &corpId,
                                  const KivsTenantStoragePolicy &p, qint64 now, int *rows, QString *dbErr)
{
    KivsSql update(db,
                   QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=?, incomplete_upload_days=?, "
                                  "pending_approval_file_days=?, completed_file_days=?, "
                                  "cross_node_capacity_wait_days=?, updated_at=? WHERE tenant_id=? AND corp_id=?"),
                   {p.quotaBytes, p.incompleteUploadDays, p.pendingApprovalFileDays, p.completedFileDays,
                    p.crossNodeCapacityWaitDays, now, tenantId, corpId});
    if (!update.ok()) {
        kivsSetErr(dbErr, update.error());
        return false;
    }
    // The row count is optional; a null pointer skips it.
    if (rows)
        *rows = update.rows();
    return true;
}

// Copies of a QSqlDatabase refer to the same connection, so statements run through m_db and
// through objects built from it take part in one transaction.
KivsAdminTenantService::KivsAdminTenantService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
    , m_gate(config, db)
{
}

// ---- tenants -----------------------------------------------------------------------------------

QJsonObject KivsAdminTenantService::tenantAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    if (!m_gate.validateSuperAdmin(user, err, status))
        return QJsonObject();
    const QString corpId = corpIdFrom(body);
    // The corp id is the default for the name, so a request without a name creates a tenant called
    // by its id.
    const QString name = kivsReqString(body, QStringLiteral("name"), corpId);
    // The default of -1 makes a missing quota fail the check below, just as 0 or a negative one
    // does: a tenant can't be created without a quota.
    const qint64 quota = kivsReqInt64(body, QStringLiteral("storageQuotaBytes"), -1);
    if (corpId.isEmpty() || name.isEmpty() || quota <= 0)
        return kivsFail(err, status, QStringLiteral("bad_tenant_request"), 400);
    // The corp id stands in the file channel's paths and in peers' transfer requests, which take
    // only safe ids: a tenant with another one could create tasks but never upload a byte; and
    // sign-in looks up none longer than its limit.
    if (!isValidCorpId(corpId))
        return kivsFail(err, status, QStringLiteral("bad_tenant_request"), 400);
    // One timestamp serves the tenant row and its policy, so the creation and both update times
    // agree exactly.
    const qint64 now = kivsNowSecs();
    QString txErr;
    // The tenant and its quota are written in one transaction. Otherwise a failure in between
    // would leave a tenant running on the seeded quota instead of the requested one.
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("tenant_insert_begin_failed"), kWriteAttempts))
        return kivsFail(err, status, txErr, 500);
    KivsSql insert(m_db,
                   QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                  "VALUES(?, ?, 0, ?, ?)"),
                   {corpId, name, now, now});
    if (!insert.ok()) {
        const QString dbErr = insert.error();
        m_db.rollback();
        // Duplicates are recognised by the unique constraint and not by a lookup beforehand, so of
        // two simultaneous requests for one corp id the second still gets the 409.
        if (dbErr.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return kivsFail(err, status, QStringLiteral("tenant_exists"), 409);
        return kivsFail(err, status, QStringLiteral("tenant_insert_failed:%1").arg(dbErr), 500);
    }
    // Has to be read from the insert statement itself, before the tenant id is needed to address
    // the policy row.
    const qint64 tenantId = insert.lastInsertId().toLongLong();
    // The schema seeds the tenant's storage policy with the insert; only its quota is ours to set.
    KivsSql policy(m_db,
                   QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=?, updated_at=? "
                                  "WHERE tenant_id=? AND corp_id=?"),
                   {quota, now, tenantId, corpId});
    // An update that matches no row succeeds in SQL, so the row count is checked as well. Zero
    // rows means that the seeded policy is absent, and the new tenant is rolled back with it.
    if (!policy.ok() || policy.rows() != 1) {
        const QString detail = policy.ok() ? QStringLiteral("storage_policy_not_seeded") : policy.error();
        m_db.rollback();
        return kivsFail(err, status, QStringLiteral("tenant_storage_quota_insert_failed:%1").arg(detail), 500);
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("tenant_insert_commit_failed")))
        return kivsFail(err, status, txErr, 500);
    // Success is reported after the commit has gone through, never before it.
    kivsSetStatus(status, 200);
    return QJsonObject{{"id", corpId},
                       {"tenantId", QString::number(tenantId)},
                       {"corpId", corpId},
                       {"name", name},
                       {"enabled", true},
                       {"storageQuotaBytes", QString::number(quota)}};
}

// A partial update: name, status and quota each change when the request gives them and are kept
// otherwise. All of it is one transaction, so an error in a later step also undoes the earlier
// ones.
QJsonObject KivsAdminTenantService::tenantMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    if (!m_gate.validateSuperAdmin(user, err, status))
        return QJsonObject();
    const QString corpId = corpIdFrom(body);
    const QString name = kivsReqString(body, QStringLiteral("name"));
    // Without "enabled" the tenant keeps its status; a value that is no flag is refused.
    const KivsReqFlag enabled = kivsReqFlag(body, QStringLiteral("enabled"));
    // Presence is checked apart from the value, because -1 alone can't tell "not sent" from
    // "unusable". Without the key the quota stays as it is; with 0 the request is refused with
    // 400.
    const bool quotaGiven = body.contains(QStringLiteral("storageQuotaBytes"));
    const qint64 quota = kivsReqInt64(body, QStringLiteral("storageQuotaBytes"), -1);
    if (corpId.isEmpty() || (quotaGiven && quota < 1) || enabled == KivsReqFlag::Unrecognised)
        return kivsFail(err, status, QStringLiteral("bad_tenant_request"), 400);
    const qint64 now = kivsNowSecs();
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("tenant_update_begin_failed"), kWriteAttempts))
        return kivsFail(err, status, txErr, 500);
    const bool statusGiven = enabled != KivsReqFlag::Absent;
    if (enabled == KivsReqFlag::True) {
        // A tenant enabled again: its accounts could not sign in while it was disabled, so their
        // idle time starts again now, or the next inactivity pass would disable every one of them.
        QString dbErr;
        // Runs ahead of the status update, while the tenant row still holds its old status, and
        // inside the same transaction. If the corp id turns out to be unknown further down, the
        // rollback takes this change back too.
        if (!KivsAccountStore(m_db).restartIdleTimeOfDisabledTenant(corpId, now, &dbErr)) {
            m_db.rollback();
            return kivsFail(err, status, QStringLiteral("tenant_update_failed:%1").arg(dbErr), 500);
        }
    }
    // Each CASE takes a flag and a value, so one statement covers every combination. A request
    // with just "enabled" false binds false, an empty name, true and 1: the name is kept and the
    // status becomes 1. Without "enabled" the bound status is also 1, but its flag is false, so
    // the value is ignored.
    KivsSql update(m_db,
                   QStringLiteral("UPDATE tenant_corp SET name=CASE WHEN ? THEN ? ELSE name END, "
                                  "status=CASE WHEN ? THEN ? ELSE status END, updated_at=? WHERE corp_id=?"),
                   {!name.isEmpty(), name, statusGiven, enabled == KivsReqFlag::True ? 0 : 1, now, corpId});
    if (!update.ok()) {
        const QString dbErr = update.error();
        m_db.rollback();
        return kivsFail(err, status, QStringLiteral("tenant_update_failed:%1").arg(dbErr), 500);
    }
    // updated_at is set in any case, so a request that changes nothing else still counts its row;
    // zero rows means that no tenant has this corp id.
    if (update.rows() < 1) {
        m_db.rollback();
        return kivsFail(err, status, QStringLiteral("tenant_not_found"), 404);
    }
    if (quotaGiven) {
        KivsSql policy(m_db, QStringLiteral("UPDATE tenant_storage_policy SET quota_bytes=?, updated_at=? WHERE corp_id=?"),
                       {quota, now, corpId});
        // Exactly one policy row must match. If there is none, the name and status changes are
        // rolled back as well, rather than reporting a quota that was not stored.
        if (!policy.ok() || policy.rows() != 1) {
            const QString detail = policy.ok() ? QStringLiteral("storage_policy_not_found") : policy.error();
            m_db.rollback();
            return kivsFail(err, status, QStringLiteral("tenant_storage_quota_update_failed:%1").arg(detail), 500);
        }
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("tenant_update_commit_failed")))
        return kivsFail(err, status, txErr, 500);
    kivsSetStatus(status, 200);
    QJsonObject result{{"id", corpId}, {"corpId", corpId}, {"updated", true}};
    // The quota is echoed when it was part of the request; otherwise the reply doesn't mention it,
    // since the stored value was not read.
    if (quotaGiven)
        result.insert(QStringLiteral("storageQuotaBytes"), QString::number(quota));
    return result;
}

// No row is deleted: the status is set to 1, and tenantMod with "enabled" true reverses it.
// Calling it again for a disabled tenant succeeds too, as the row still matches; 404 is kept for
// an unknown corp id.
QJsonObject KivsAdminTenantService::tenantDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    if (!m_gate.validateSuperAdmin(user, err, status))
        return QJsonObject();
    const QString corpId = corpIdFrom(body);
    if (corpId.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_tenant_request"), 400);
    // Disabling shuts the tenant's users out (sign-in, sessions and scopes need an active tenant)
    // and keeps every row of the tenant.
    KivsSql q(m_db, QStringLiteral("UPDATE tenant_corp SET status=1, updated_at=? WHERE corp_id=?"),
              {kivsNowSecs(), corpId});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("tenant_delete_failed:%1").arg(q.error()), 500);
    if (q.rows() < 1)
        return kivsFail(err, status, QStringLiteral("tenant_not_found"), 404);
    kivsSetStatus(status, 200);
    return QJsonObject{{"id", corpId}, {"corpId", corpId}, {"status", 1}};
}

QJsonObject KivsAdminTenantService::tenantSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status) const
{
    if (!m_gate.validateSuperAdmin(user, err, status))
        return QJsonObject();
    int pageIdx = 0;
    int pageRow = 0;
    if (!pagingFrom(body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    const KivsReqFlag includeDisabled = kivsReqFlag(body, QStringLiteral("includeDisabled"));
    if (includeDisabled == KivsReqFlag::Unrecognised)
        return kivsFail(err, status, QStringLiteral("bad_tenant_request"), 400);
    QStringList conditions;
    PageQuery page;
    // Disabled tenants are left out unless asked for, so an absent flag and a false one give the
    // same list.
    if (includeDisabled != KivsReqFlag::True)
        conditions << QStringLiteral("tc.status=0");
    const QString keyword = keywordFrom(body);
    if (!keyword.isEmpty()) {
        conditions << QStringLiteral("(tc.corp_id LIKE ? ESCAPE '\\' OR tc.name LIKE ? ESCAPE '\\')");
        const QString pattern = kivsLikePattern(keyword);
        page.binds << pattern << pattern;
    }
    // With disabled tenants included and no keyword there are no conditions; "1=1" keeps the WHERE
    // clause valid.
    const QString where = conditions.isEmpty() ? QStringLiteral("1=1") : conditions.join(QStringLiteral(" AND "));
    // Counting leaves out the policy join because no condition refers to it. The list query below
    // repeats the same conditions, so both use the alias tc.
    page.fromWhere = QStringLiteral(" FROM tenant_corp tc WHERE ") + where;
    int total = 0;
    if (!countRows(m_db, page, QStringLiteral("tenant_count_failed"), &total, err, status))
        return QJsonObject();
    QVariantList binds = page.binds;
    // Widened before multiplying, as the product can exceed an int: 500 rows times page 5000000 is
    // 2500000000. Pages count from 0, so page 2 with 25 rows starts at offset 50.
    binds << pageRow << qint64(pageRow) * pageIdx;
    // The left join keeps a tenant without a policy row in the list, with a quota of 0. Ordering
    // by corp id gives the pages a fixed sequence; without it LIMIT and OFFSET could repeat or
    // skip tenants.
    KivsSql q(m_db,
              QStringLiteral("SELECT tc.id, tc.corp_id, tc.name, tc.status, tc.created_at, tc.updated_at, "
                             "COALESCE(tsp.quota_bytes, 0) FROM tenant_corp tc "
                             "LEFT JOIN tenant_storage_policy tsp ON tsp.tenant_id=tc.id WHERE ")
                  + where + QStringLiteral(" ORDER BY tc.corp_id LIMIT ? OFFSET ?"),
              binds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("tenant_query_failed:%1").arg(q.error()), 500);
    QJsonArray rows;
    while (q.next())
        rows.append(tenantRow(q));
    kivsSetStatus(status, 200);
    return kivsPageData(total, pageIdx, pageRow, rows);
}

// ---- tenant-node bindings ----------------------------------------------------------------------

QJsonObject KivsAdminTenantService::tenantNodeMod(const AuthUser &user, const QJsonObject &body, QString *err,
                                                  int *status)
{
    // Filled in by the first check and then used by the second to find the tenant id. The || stops
    // at the first failure, so the scope is never resolved for a request the gate has refused.
    QString corpId;
    qint64 tenantId = 0;
    if (!m_gate.validateAdminRequest(user, body, &corpId, err, status)
        || !resolveAdminTenantScope(m_db, m_config, user, corpId, &tenantId, err, status))
        return QJsonObject();
    const QString nodeId = kivsReqStringChain(body, QStringLiteral("nodeId"), QStringLiteral("node"));
    const QString alias = kivsReqStringChain(body, QStringLiteral("alias"), QStringLiteral("name"));
    // Without "visible" a binding keeps its flag (a new one is visible); a value that is no flag
    // is refused rather than read as a guess.
    const KivsReqFlag visible = kivsReqFlag(body, QStringLiteral("visible"));
    if (nodeId.isEmpty() || visible == KivsReqFlag::Unrecognised)
        return kivsFail(err, status, QStringLiteral("bad_tenant_node_request"), 400);
    const qint64 now = kivsNowSecs();
    // This branch applies in multi-tenant mode alone; in other modes an administrator who passed
    // the gate goes on to the full update below. The "visible" value of the request has no effect
    // here beyond the check above.
    if (!kivsIsPlatformActor(m_config, user) && m_config.tenant.mode == KivsTenantMode::Multi) {
        // A tenant's own administrator names the nodes the platform shows it, nothing more.
        KivsSql rename(m_db,
                       QStringLiteral("UPDATE tenant_node_visibility SET alias=?, updated_at=? "
                                      "WHERE tenant_id=? AND node_id=? AND visible=1"),
                       {alias, now, tenantId, nodeId});
        if (!rename.ok())
            return kivsFail(err, status, QStringLiteral("tenant_node_alias_update_failed:%1").arg(rename.error()), 500);
        // A hidden binding and one that doesn't exist both match no row, so both get the same 403.
        if (rename.rows() < 1)
            return kivsFail(err, status, QStringLiteral("tenant_node_not_visible"), 403);
        kivsSetStatus(status, 200);
        return QJsonObject{{"corpId", corpId}, {"nodeId", nodeId}, {"alias", alias}, {"visible", true}};
    }
    // Looks up the binding by corp id and node id, the key on which the upsert below conflicts.
    // That upsert replaces tenant_id, so without this check it would silently move a binding from
    // one tenant id to another.
    KivsSql existing(m_db,
                     QStringLiteral("SELECT tenant_id FROM tenant_node_visibility WHERE corp_id=? AND node_id=? LIMIT 1"),
                     {corpId, nodeId});
    if (!existing.ok())
        return kivsFail(err, status, QStringLiteral("tenant_node_existing_lookup_failed:%1").arg(existing.error()),
                        500);
    if (existing.next()) {
        // The value is copied out before finish(), which ends the result set it comes from.
        const QVariant boundTenant = existing.value(0);
        existing.finish();
        if (boundTenant.isNull()) {
            // A binding stored without a tenant id gets the resolved one. The IS NULL condition is
            // repeated in the statement, so an id written since the lookup is not overwritten.
            KivsSql backfill(m_db,
                             QStringLiteral("UPDATE tenant_node_visibility SET tenant_id=? "
                                            "WHERE corp_id=? AND node_id=? AND tenant_id IS NULL"),
                             {tenantId, corpId, nodeId});
            if (!backfill.ok())
                return kivsFail(err, status,
                                QStringLiteral("tenant_node_tenant_backfill_failed:%1").arg(backfill.error()), 500);
        } else if (boundTenant.toLongLong() != tenantId) {
            // The corp id already has this binding under a different tenant id; the request stops
            // before anything is written.
            return kivsFail(err, status, QStringLiteral("tenant_node_tenant_mismatch"), 409);
        }
    }
    // Reached with or without a row found; it releases the select before the same connection
    // writes.
    existing.finish();
    const bool visibleGiven = visible != KivsReqFlag::Absent;
    // The insert and the conflict case treat a missing "visible" differently. The bound value is
    // then 1, so a new binding starts visible, while the last bind, false, makes an existing one
    // keep its flag: a hidden node renamed without "visible" stays hidden. The alias has no such
    // guard and is replaced by what the request gave.
    KivsSql upsert(m_db,
                   QStringLiteral("INSERT INTO tenant_node_visibility(corp_id, tenant_id, node_id, alias, visible, "
                                  "created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?) "
                                  "ON CONFLICT(corp_id, node_id) DO UPDATE SET tenant_id=excluded.tenant_id, "
                                  "alias=excluded.alias, "
                                  "visible=CASE WHEN ? THEN excluded.visible ELSE tenant_node_visibility.visible END, "
                                  "updated_at=excluded.updated_at"),
                   {corpId, tenantId, nodeId, alias, visible == KivsReqFlag::False ? 0 : 1, now, now, visibleGiven});
    if (!upsert.ok())
        return kivsFail(err, status, QStringLiteral("tenant_node_update_failed:%1").arg(upsert.error()), 500);
    // The flag is read back because the request may not have given it; just the stored row tells
    // whether an older binding was hidden.
    KivsSql stored(m_db, QStringLiteral("SELECT visible FROM tenant_node_visibility WHERE corp_id=? AND node_id=?"),
                   {corpId, nodeId});
    if (!stored.ok() || !stored.next())
        return kivsFail(err, status, QStringLiteral("tenant_node_update_failed:%1").arg(stored.error()), 500);
    kivsSetStatus(status, 200);
    return QJsonObject{
        {"corpId", corpId}, {"nodeId", nodeId}, {"alias", alias}, {"visible", stored.value(0).toInt() == 1}};
}

QJsonObject KivsAdminTenantService::tenantNodeSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                                  int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!m_gate.validateAdminRequest(user, body, &corpId, err, status)
        || !resolveAdminTenantScope(m_db, m_config, user, corpId, &tenantId, err, status))
        return QJsonObject();
    int pageIdx = 0;
    int pageRow = 0;
    if (!pagingFrom(body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    // bindingQuery needs at least one condition, and this neutral one meets that when no filter
    // applies.
    QStringList conditions{QStringLiteral("1=1")};
    // In multi-tenant mode a tenant's own administrator gets the nodes shown to the tenant. Others
    // see every peer, unbound ones included, for which COALESCE turns the missing flag into 0.
    if (!kivsIsPlatformActor(m_config, user) && m_config.tenant.mode == KivsTenantMode::Multi)
        conditions << QStringLiteral("COALESCE(v.visible, 0)=1");
    const PageQuery page = bindingQuery(tenantId, conditions, keywordFrom(body));
    int total = 0;
    if (!countRows(m_db, page, QStringLiteral("tenant_node_count_failed"), &total, err, status))
        return QJsonObject();
    QVariantList binds = page.binds;
    binds << pageRow << qint64(pageRow) * pageIdx;
    // A peer without a binding gets an empty alias, visible 0 and the times of the peer itself.
    // The loop below reads these columns by position, so the two must be changed together.
    KivsSql q(m_db,
              QStringLiteral("SELECT p.node_id, p.api_base, p.enabled, COALESCE(v.alias, ''), COALESCE(v.visible, 0), "
                             "p.overseas, COALESCE(v.updated_at, p.updated_at), COALESCE(v.created_at, p.created_at)")
                  + page.fromWhere + QStringLiteral(" ORDER BY p.node_id LIMIT ? OFFSET ?"),
              binds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("tenant_node_query_failed:%1").arg(q.error()), 500);
    QJsonArray rows;
    while (q.next()) {
        QJsonObject o = bindingNodeRow(q.value(0).toString(), q.value(1).toString(), q.value(3).toString(),
                                       q.value(4).toInt() == 1, q.value(5).toInt() == 1);
        // This is the peer's own switch, separate from "visible", which belongs to the tenant's
        // binding; a node can be visible and disabled at once.
        o.insert(QStringLiteral("enabled"), q.value(2).toInt() == 1);
        o.insert(QStringLiteral("updatedAt"), q.value(6).toLongLong());
        o.insert(QStringLiteral("createdAt"), q.value(7).toLongLong());
        rows.append(o);
    }
    kivsSetStatus(status, 200);
    return kivsPageData(total, pageIdx, pageRow, rows);
}

// The list a sender picks a destination from. It goes through resolveSenderScope instead of the
// administrator check of tenantNodeSrh, and its rows leave out the enabled flag and the times.
QJsonObject KivsAdminTenantService::destinationNodeSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    const bool multi = m_config.tenant.mode == KivsTenantMode::Multi;
    QString corpId;
    qint64 tenantId = 0;
    if (!m_gate.resolveSenderScope(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    int pageIdx = 0;
    int pageRow = 0;
    if (!pagingFrom(body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    // Disabled peers are left out for everyone. In multi-tenant mode the binding must be visible
    // as well, with no exception for platform actors; in other modes the visible flag is not
    // consulted, though an alias still applies.
    QStringList conditions{QStringLiteral("p.enabled=1")};
    if (multi)
        conditions << QStringLiteral("COALESCE(v.visible, 0)=1");
    const PageQuery page = bindingQuery(tenantId, conditions, keywordFrom(body));
    int total = 0;
    if (!countRows(m_db, page, QStringLiteral("destination_node_count_failed"), &total, err, status))
        return QJsonObject();
    QVariantList binds = page.binds;
    binds << pageRow << qint64(pageRow) * pageIdx;
    // Sorted by the name the tenant sees, the node id breaking ties.
    KivsSql q(m_db,
              QStringLiteral("SELECT p.node_id, p.api_base, COALESCE(v.alias, ''), p.overseas") + page.fromWhere
                  + QStringLiteral(" ORDER BY COALESCE(NULLIF(v.alias, ''), p.node_id), p.node_id LIMIT ? OFFSET ?"),
              binds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("destination_node_query_failed:%1").arg(q.error()), 500);
    QJsonArray rows;
    // Visible is passed as a constant true: the query has already removed hidden nodes in
    // multi-tenant mode, and in other modes each listed node counts as visible.
    while (q.next())
        rows.append(bindingNodeRow(q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), true,
                                   q.value(3).toInt() == 1));
    kivsSetStatus(status, 200);
    return kivsPageData(total, pageIdx, pageRow, rows);
}
