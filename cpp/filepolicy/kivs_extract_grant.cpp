#include "filepolicy/kivs_extract_grant.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <algorithm>

namespace {

// The conditional increment: two callers can never both take the file's last download.
bool consumeFileCountUnlocked(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &policyId,
                              const QString &fileId, qint64 limit, qint64 now, QString *err, int *status)
{
    if (limit <= 0)
        return true;
    if (corpId.isEmpty() || tenantId <= 0 || policyId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
    KivsCachedSql insert(db,
                         "INSERT OR IGNORE INTO file_extract_download_usage(corp_id, tenant_id, policy_id, "
                         "file_id, used_count, created_at, updated_at) VALUES(?,?,?,?,0,?,?)",
                         {corpId, tenantId, policyId, fileId, now, now});
    if (!insert.ok())
        return kivsFailed(err, status, QStringLiteral("extract_count_insert_failed:%1").arg(insert.error()), 500);
    KivsCachedSql update(db,
                         "UPDATE file_extract_download_usage SET used_count=used_count+1, updated_at=? "
                         "WHERE tenant_id=? AND policy_id=? AND file_id=? AND used_count<?",
                         {now, tenantId, policyId, fileId, limit});
    if (!update.ok())
        return kivsFailed(err, status, QStringLiteral("extract_count_update_failed:%1").arg(update.error()), 500);
    if (update.rows() != 1)
        return kivsFailed(err, status, QStringLiteral("extract_count_exhausted"), 403);
    return true;
}

// The file's used count (no row and a negative value read as 0); false when the query failed.
bool fileCountUsedValue(QSqlDatabase db, qint64 tenantId, const QString &policyId, const QString &fileId,
                        qint64 *used, QString *dbErr)
{
    *used = 0;
    KivsCachedSql q(db,
                    "SELECT used_count FROM file_extract_download_usage WHERE tenant_id=? AND policy_id=? AND "
                    "file_id=? LIMIT 1",
                    {tenantId, policyId, fileId});
    if (!q.ok()) {
        *dbErr = q.error();
        return false;
    }
    if (q.next())
        *used = std::max<qint64>(0, q.value(0).toLongLong());
    return true;
}

} // namespace

bool KivsExtractGrant::consumeFileCount(QSqlDatabase db, const QString &corpId, qint64 tenantId,
                                        const QString &policyId, const QString &fileId, qint64 limit, qint64 now,
                                        QString *err, int *status)
{
    return consumeFileCountUnlocked(db, corpId, tenantId, policyId, fileId, limit, now, err, status);
}

bool KivsExtractGrant::checkFileCount(QSqlDatabase db, qint64 tenantId, const QString &policyId,
                                      const QString &fileId, qint64 limit, QString *err, int *status)
{
    if (limit <= 0)
        return true;
    qint64 used = 0;
    QString dbErr;
    if (!fileCountUsedValue(db, tenantId, policyId, fileId, &used, &dbErr))
        return kivsFailed(err, status, QStringLiteral("extract_count_query_failed:%1").arg(dbErr), 500);
    if (used >= limit)
        return kivsFailed(err, status, QStringLiteral("extract_count_exhausted"), 403);
    return true;
}

bool KivsExtractGrant::consume(QSqlDatabase db, const KivsExtractDownload &download, qint64 now, QString *err,
                               int *status)
{
    const qint64 tenantId = download.tenantId;
    const QString &policyId = download.policyId;
    const QString &grantId = download.grantId;
    const qint64 userId = download.userId;
    const QString &taskId = download.taskId;
    const QString &fileId = download.fileId;
    if (tenantId <= 0 || policyId.isEmpty() || taskId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
    const QString grant = grantId.trimmed();

    QString txErr;
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("extract_grant_tx_begin_failed"), 5))
        return kivsFailed(err, status, txErr, 500);
    const auto rollback = [&db] { db.rollback(); };

    QString corpId;
    qint64 limit = 0;
    qint64 grantRow = 0;
    {
        KivsCachedSql q(db,
                        "SELECT p.corp_id, p.extract_count_limit, g.id FROM file_outbound_policy p JOIN "
                        "file_extract_grant g ON g.tenant_id=p.tenant_id AND g.policy_id=p.policy_id WHERE "
                        "p.tenant_id=? AND p.policy_id=? AND (?='' OR g.grant_id=?) AND g.user_id=? AND "
                        "g.task_id=? AND (g.file_id=? OR g.file_id='' OR g.file_id IS NULL) AND "
                        "g.remaining_count<>0 AND (g.valid_until IS NULL OR g.valid_until>=?) "
                        "ORDER BY g.created_at ASC, g.id ASC LIMIT 1",
                        {tenantId, policyId, grant, grant, userId, taskId, fileId, now});
        if (!q.ok()) {
            const QString text = q.error();
            q.finish();
            rollback();
            return kivsFailed(err, status, QStringLiteral("extract_grant_consume_failed:%1").arg(text), 500);
        }
        if (!q.next()) {
            q.finish();
            rollback();
            return kivsFailed(err, status, QStringLiteral("extract_code_required"), 403);
        }
        corpId = q.value(0).toString();
        limit = q.value(1).toLongLong();
        grantRow = q.value(2).toLongLong();
    }
    if (!consumeFileCountUnlocked(db, corpId, tenantId, policyId, fileId, limit, now, err, status)) {
        rollback();
        return false;
    }
    {
        KivsCachedSql u(db,
                        "UPDATE file_extract_grant SET remaining_count=CASE WHEN remaining_count<0 THEN "
                        "remaining_count ELSE remaining_count-1 END, consumed_at=COALESCE(consumed_at, ?) "
                        "WHERE id=? AND remaining_count<>0",
                        {now, grantRow});
        if (!u.ok() || u.rows() != 1) {
            const QString text = u.ok() ? QString() : u.error();
            rollback();
            return kivsFailed(err, status, QStringLiteral("extract_grant_consume_failed:%1").arg(text), 500);
        }
    }
    QString commitErr;
    if (!kivsCommitOrRollback(db, &commitErr, QStringLiteral("extract_grant_tx_commit_failed")))
        return kivsFailed(err, status, commitErr, 500);
    return true;
}

bool KivsExtractGrant::requireApprovedPolicyState(bool revoked, const QString &approvalStatus, QString *err,
                                                  int *status)
{
    if (revoked)
        return kivsFailed(err, status, QStringLiteral("policy_revoked"), 403);
    if (approvalStatus.isEmpty() || approvalStatus == QLatin1String("approved"))
        return true;
    if (approvalStatus == QLatin1String("pending"))
        return kivsFailed(err, status, QStringLiteral("extract_pending_approval"), 403);
    if (approvalStatus == QLatin1String("rejected"))
        return kivsFailed(err, status, QStringLiteral("extract_rejected"), 403);
    return kivsFailed(err, status, QStringLiteral("policy_revoked"), 403);
}
