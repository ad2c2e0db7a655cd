// The rows of share policies: set, copied, filed for approval, revoked.
#include "storage/kivs_share_policy_records.h"

#include "base/kivs_error.h"
#include "db/kivs_db_statement.h"

KivsSharePolicyRecords::KivsSharePolicyRecords(QSqlDatabase db)
    : m_db(std::move(db))
{
}

// Stores a policy in whatever approval state `row` carries, while the download count and the
// watermark flag are literal zeros in the SQL. The 23 columns therefore take only 21 bound values,
// and a new column needs its place in the column list, the VALUES list and the bindings alike.
// There is no conflict clause, so a second row with the same tenant and policy id fails here,
// whereas upsertApproved replaces it.
bool KivsSharePolicyRecords::insert(const KivsSharePolicyRow &row, QString *dbErr) const
{
    KivsCachedSql q(m_db,
                    "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                    "permission_mode, extract_code_hash, extract_code_display, extract_count_limit, extract_count_used, "
                    "valid_from, valid_until, recipient_scope, watermark_required, encryption_required, created_by, "
                    "created_at, updated_at, revoked_at, approval_status, approval_request_id, approved_at, "
                    "rejected_at) VALUES(?,?,?,?,?,?,?,?,?,0,?,?,?,0,?,?,?,?,?,?,?,?,?)",
                    {row.corpId, row.tenantId, row.policyId, row.taskId, row.fileId, row.permissionMode, row.codeHash,
                     row.codeDisplay, row.countLimit, row.validFrom, row.validUntil, row.recipientScope,
                     row.encryptionRequired, row.createdBy, row.createdAt, row.updatedAt, row.revokedAt,
                     row.approvalStatus, row.approvalRequestId, row.approvedAt, row.rejectedAt});
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

bool KivsSharePolicyRecords::upsertApproved(const KivsSharePolicyRow &row, QString *dbErr) const
{
    // The conflict target needs a unique index on (tenant_id, policy_id). What SET leaves out
    // survives a replacement: corp_id, created_by, created_at and extract_count_used, so a policy
    // with 3 downloads counted still has 3 after its limit is changed. A stored row whose
    // tenant_id is NULL does not match the target, because SQLite treats NULLs as distinct in a
    // unique index.
    KivsCachedSql q(m_db,
                    "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                    "permission_mode, extract_code_hash, extract_code_display, extract_count_limit, valid_from, "
                    "valid_until, recipient_scope, watermark_required, encryption_required, created_by, "
                    "created_at, updated_at, approval_status, approval_request_id, approved_at, rejected_at) "
                    "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,0,?,?,?,?,'approved',NULL,?,NULL) "
                    "ON CONFLICT(tenant_id, policy_id) DO UPDATE SET tenant_id=excluded.tenant_id, "
                    "task_id=excluded.task_id, file_id=excluded.file_id, "
                    "permission_mode=excluded.permission_mode, extract_code_hash=excluded.extract_code_hash, "
                    "extract_code_display=excluded.extract_code_display, "
                    "extract_count_limit=excluded.extract_count_limit, valid_from=excluded.valid_from, "
                    "valid_until=excluded.valid_until, recipient_scope=excluded.recipient_scope, "
                    "watermark_required=0, encryption_required=excluded.encryption_required, "
                    "updated_at=excluded.updated_at, revoked_at=NULL, approval_status='approved', "
                    "approval_request_id=NULL, approved_at=excluded.approved_at, rejected_at=NULL",
                    {row.corpId, row.tenantId, row.policyId, row.taskId, row.fileId, row.permissionMode, row.codeHash,
                     row.codeDisplay, row.countLimit, row.validFrom, row.validUntil, row.recipientScope,
                     row.encryptionRequired, row.createdBy, row.createdAt, row.updatedAt, row.approvedAt});
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

bool KivsSharePolicyRecords::fillMissingTenant(const QString &corpId, const QString &policyId, qint64 tenantId,
                                               QString *dbErr) const
{
    // The row is looked up by corp because it has no tenant to match yet. The IS NULL condition
    // makes a repeated call harmless, and true only means that the statement ran, even if it
    // changed no row.
    KivsCachedSql q(m_db,
                    "UPDATE file_outbound_policy SET tenant_id=? WHERE corp_id=? AND policy_id=? AND tenant_id IS NULL",
                    {tenantId, corpId, policyId});
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

int KivsSharePolicyRecords::revoke(qint64 tenantId, const QString &policyId, QString *dbErr) const
{
    // There is no condition on revoked_at, so revoking twice counts the row again and moves its
    // revocation time forward. Both columns get the same second, since SQLite keeps 'now' fixed
    // within one step.
    KivsCachedSql q(m_db,
                    "UPDATE file_outbound_policy SET revoked_at=CAST(strftime('%s','now') AS INTEGER), "
                    "updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE tenant_id=? AND policy_id=?",
                    {tenantId, policyId});
    if (q.ok())
        return q.rows();
    kivsSetErr(dbErr, q.error());
    return -1;
}

int KivsSharePolicyRecords::linkApprovalRequest(qint64 tenantId, const QString &policyId, const QString &requestId,
                                                qint64 now, QString *dbErr) const
{
    // Only the link and the update time change; approval_status stays as it was. The time comes
    // from the caller, unlike in revoke, and 0 rows means that the tenant has no such policy.
    KivsCachedSql q(m_db,
                    "UPDATE file_outbound_policy SET approval_request_id = ?, updated_at = ? WHERE tenant_id = ? AND "
                    "policy_id = ?",
                    {requestId, now, tenantId, policyId});
    if (q.ok())
        return q.rows();
    kivsSetErr(dbErr, q.error());
    return -1;
}
