#include "filepolicy/kivs_file_policy.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_extract_grant.h"

#include <QDateTime>

KivsFilePolicyService::KivsFilePolicyService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

bool KivsFilePolicyService::writeAudit(const AuthUser &user, const QString &eventType, const QString &resultStatus,
                                       const QString &errorCode, const QJsonObject &details, QString *err) const
{
    AuditEvent e;
    e.eventType = eventType;
    e.severity = errorCode.isEmpty() ? QStringLiteral("info") : QStringLiteral("warning");
    e.sensitivityLevel = QStringLiteral("normal");
    e.corpId = user.corpId.isEmpty() ? m_config.tenant.corpId : user.corpId;
    e.nodeId = m_config.nodeId;
    e.username = user.username;
    e.userId = user.userId;
    e.tenantId = user.tenantId;
    e.taskId = details.value(QStringLiteral("taskId")).toString();
    e.fileId = details.value(QStringLiteral("fileId")).toString();
    e.status = resultStatus;
    e.errorCode = errorCode;
    e.details = details;
    KivsAuditService audit(m_config, m_db);
    return audit.writeAuditEvent(e, err);
}

bool KivsFilePolicyService::canDownload(const AuthUser &user, const QString &corpId, const QString &taskId,
                                        const QString &fileId, bool consume, QString *err, int *status) const
{
    return decideDownload(user, corpId, taskId, fileId, consume ? Use::Consume : Use::Check, err, status);
}

bool KivsFilePolicyService::canContinueDownload(const AuthUser &user, const QString &corpId, const QString &taskId,
                                                const QString &fileId, QString *err, int *status) const
{
    return decideDownload(user, corpId, taskId, fileId, Use::Continue, err, status);
}

bool KivsFilePolicyService::decideDownload(const AuthUser &user, const QString &corpId, const QString &taskId,
                                           const QString &fileId, Use use, QString *errOut, int *statusOut) const
{
    // The refusal's code is needed for its audit record whether or not the caller asked for it.
    QString localErr;
    int localStatus = 0;
    QString *err = errOut ? errOut : &localErr;
    int *status = statusOut ? statusOut : &localStatus;
    kivsSetStatus(status, 204);
    KivsSql q(m_db,
              QStringLiteral("SELECT corp_id, policy_id, permission_mode, extract_code_hash, valid_from, valid_until, "
                             "revoked_at IS NOT NULL, approval_status, extract_count_limit FROM file_outbound_policy "
                             "WHERE tenant_id=? AND task_id=? AND (file_id=? OR file_id='' OR file_id IS NULL) "
                             "ORDER BY CASE WHEN file_id=? THEN 0 ELSE 1 END, updated_at DESC, id DESC LIMIT 1"),
              {user.tenantId, taskId, fileId, fileId});
    if (!q.ok()) {
        kivsFail(err, status, QStringLiteral("file_policy_download_query_failed:%1").arg(q.error()), 500);
        return false;
    }
    if (!q.next())
        return true;
    const QString policyCorp = q.value(0).toString().isEmpty() ? corpId : q.value(0).toString();
    const QString policyId = q.value(1).toString();
    const QString mode = q.value(2).toString();
    const bool hasCode = !q.value(3).isNull() && !q.value(3).toByteArray().isEmpty();
    const qint64 validFrom = q.value(4).isNull() ? 0 : q.value(4).toLongLong();
    const qint64 validUntil = q.value(5).isNull() ? 0 : q.value(5).toLongLong();
    const bool revoked = q.value(6).toInt() == 1;
    const QString approval = q.value(7).toString();
    const qint64 limit = q.value(8).toLongLong();
    q.finish();

    const QJsonObject details{{"policyId", policyId}, {"taskId", taskId}, {"fileId", fileId}};
    const auto audited = [&](const QString &code) {
        writeAudit(user, QStringLiteral("file.download.denied.policy"), QStringLiteral("failure"), code, details);
        return false;
    };
    const auto refuse = [&](const QString &code, int httpStatus) {
        kivsFail(err, status, code, httpStatus);
        return audited(code);
    };
    const auto leftError = [&] { return *err; };

    if (!KivsExtractGrant::requireApprovedPolicyState(revoked, approval, err, status))
        return audited(leftError());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (validFrom > now || (validUntil > 0 && now > validUntil))
        return refuse(QStringLiteral("policy_expired"), 403);
    if (mode == QLatin1String("previewOnly"))
        return refuse(QStringLiteral("preview_only_download_denied"), 403);
    if (mode == QLatin1String("disabled"))
        return refuse(QStringLiteral("permission_denied"), 403);
    if (mode != QLatin1String("download"))
        return refuse(QStringLiteral("bad_permission_mode"), 409);
    if (use == Use::Continue)
        return true;

    if (!hasCode) {
        if (use == Use::Consume)
            return KivsExtractGrant::consumeFileCount(m_db, policyCorp, user.tenantId, policyId, fileId, limit, now,
                                                      err, status);
        return KivsExtractGrant::checkFileCount(m_db, user.tenantId, policyId, fileId, limit, err, status);
    }
    if (use == Use::Consume) {
        if (KivsExtractGrant::consume(m_db, user.tenantId, policyId, QString(), user.userId, taskId, fileId, now, err,
                                      status))
            return true;
        if (leftError() == QLatin1String("extract_code_required"))
            audited(leftError());
        return false;
    }
    if (!KivsExtractGrant::checkFileCount(m_db, user.tenantId, policyId, fileId, limit, err, status))
        return audited(leftError());
    KivsSql g(m_db,
              QStringLiteral("SELECT 1 FROM file_extract_grant WHERE tenant_id=? AND policy_id=? AND user_id=? AND "
                             "task_id=? AND (file_id=? OR file_id='' OR file_id IS NULL) AND remaining_count<>0 AND "
                             "(valid_until IS NULL OR valid_until>=?) LIMIT 1"),
              {user.tenantId, policyId, user.userId, taskId, fileId, now});
    if (!g.ok())
        return refuse(QStringLiteral("extract_grant_validate_failed:%1").arg(g.error()), 500);
    if (!g.next())
        return refuse(QStringLiteral("extract_code_required"), 403);
    return true;
}
