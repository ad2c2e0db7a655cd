// The download operation routes: create, poll, cancel and authorise one client session's download
// of a task file, re-evaluating every check of the download on each call.
#include "task/kivs_task.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "content/kivs_content_lifecycle.h"
#include "db/kivs_db_sql.h"
#include "task/kivs_download_operation.h"

#include <QJsonArray>
#include <QUrl>

#include <cmath>

namespace {

bool operationRequestIdentity(const KivsConfig &config, const AuthUser &user, const KivsRequestContext &ctx,
                              const QJsonObject &body, bool operationRequired, KivsDownloadOperationKey *key,
                              QString *operationId, qint64 *generation, QString *err, int *status)
{
    const QString id = kivsReqString(body, QStringLiteral("id"));
    const QString taskId = kivsReqString(body, QStringLiteral("taskId"), id);
    const QString fileId = kivsReqString(body, QStringLiteral("fileId"));
    QString platform = kivsReqString(body, QStringLiteral("platform"), QStringLiteral("web")).toLower();
    if (platform == QLatin1String("browser"))
        platform = QStringLiteral("web");
    if (taskId.isEmpty() || fileId.isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_file_id"), 400);
        return false;
    }
    if (platform != QLatin1String("web") && platform != QLatin1String("electron")) {
        kivsFail(err, status, QStringLiteral("bad_download_platform"), 400);
        return false;
    }
    if (operationRequired) {
        *operationId = kivsReqString(body, QStringLiteral("operationId"));
        if (operationId->isEmpty()) {
            kivsFail(err, status, QStringLiteral("missing_operation_id"), 400);
            return false;
        }
        const QJsonValue g = body.value(QStringLiteral("generation"));
        const double d = g.isDouble() ? g.toDouble() : 0;
        if (!g.isDouble() || d < 1 || std::floor(d) != d || d > 9.0e15) {
            kivsFail(err, status, QStringLiteral("missing_operation_generation"), 400);
            return false;
        }
        *generation = static_cast<qint64>(d);
    }
    key->sessionId = user.sessionId.isEmpty() ? QStringLiteral("service-user:%1").arg(user.userId) : user.sessionId;
    key->tenantId = ctx.tenantId;
    key->corpId = ctx.corpId;
    key->nodeId = config.nodeId;
    key->userId = user.userId;
    key->taskId = taskId;
    key->fileId = fileId;
    key->platform = platform;
    return true;
}

QJsonObject operationJson(const KivsDownloadOperation &op, bool reused, const KivsFilePreparationState *prep)
{
    QJsonArray actions;
    if (op.active && !op.terminal) {
        if (op.state == QLatin1String("ready"))
            actions = {QStringLiteral("authorize"), QStringLiteral("cancel")};
        else
            actions = {QStringLiteral("poll"), QStringLiteral("cancel")};
    } else if (op.retryable || op.state == QLatin1String("authorized") || op.state == QLatin1String("cancelled")) {
        actions = {QStringLiteral("restart")};
    }
    QJsonObject o{{QStringLiteral("operationId"), op.operationId},
                  {QStringLiteral("generation"), op.generation},
                  {QStringLiteral("reused"), reused},
                  {QStringLiteral("state"), op.state},
                  {QStringLiteral("reasonCode"), op.reasonCode},
                  {QStringLiteral("contentVersion"), op.contentVersion},
                  {QStringLiteral("sharedJobId"), op.sharedJobId},
                  {QStringLiteral("active"), op.active},
                  {QStringLiteral("terminal"), op.terminal},
                  {QStringLiteral("retryable"), op.retryable},
                  {QStringLiteral("allowedActions"), actions},
                  {QStringLiteral("identity"),
                   QJsonObject{{QStringLiteral("sessionScoped"), true},
                               {QStringLiteral("tenantId"), QString::number(op.tenantId)},
                               {QStringLiteral("corpId"), op.corpId},
                               {QStringLiteral("nodeId"), op.nodeId},
                               {QStringLiteral("taskId"), op.taskId},
                               {QStringLiteral("fileId"), op.fileId},
                               {QStringLiteral("platform"), op.platform}}}};
    if (prep)
        o.insert(QStringLiteral("preparation"),
                 QJsonObject{{QStringLiteral("state"), prep->state},
                             {QStringLiteral("ready"), prep->ready},
                             {QStringLiteral("phase"), prep->phase},
                             {QStringLiteral("progressMode"), prep->progressMode},
                             {QStringLiteral("workDone"), prep->workDone},
                             {QStringLiteral("workTotal"), prep->workTotal},
                             {QStringLiteral("reasonCode"), prep->reasonCode},
                             {QStringLiteral("retryable"), prep->retryable},
                             {QStringLiteral("terminal"), prep->terminal},
                             {QStringLiteral("contentVersion"), prep->contentVersion},
                             {QStringLiteral("sharedJobId"), prep->sharedJobId}});
    return o;
}

bool syncFrom(const KivsDownloadOperationService &ops, const KivsDownloadOperationKey &key,
              const KivsDownloadOperation &op, const KivsFilePreparationState &p, KivsDownloadOperation *out,
              QString *err)
{
    return ops.syncPreparation(key, op.operationId, op.generation, p.contentVersion, p.state, p.terminal, p.retryable,
                               p.reasonCode, p.sharedJobId, out, err);
}

QString pathSegment(const QString &text) { return QString::fromLatin1(QUrl::toPercentEncoding(text)); }

} // namespace

bool KivsTaskService::evaluateDownloadOperation(const AuthUser &user, const KivsDownloadOperationKey &key,
                                                bool retryRequested, KivsFilePreparationState *state,
                                                QString *err) const
{
    if (!state) {
        kivsSetErr(err, QStringLiteral("bad_file_preparation_state"));
        return false;
    }
    KivsFilePreparationState &s = *state;
    s = KivsFilePreparationState();
    const auto refuse = [&](const QString &reason, bool retryable) {
        s.state = QStringLiteral("failed");
        s.phase = QStringLiteral("failed");
        s.reasonCode = reason;
        s.retryable = retryable;
        s.terminal = true;
        return true;
    };
    qint64 taskPk = 0, tenantId = 0, creator = 0, filePk = 0;
    QString srcNode, dstUser, dstNode, taskStatus, approval, fileStatus, fileError;
    bool cancelledAt = false;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.id, t.src_node, t.tenant_id, t.creator_user_id, t.dst_user, t.status, "
                                 "t.cancelled_at IS NOT NULL, COALESCE(t.approval_status, 'approved'), tf.id, tf.status, "
                                 "COALESCE(tf.error_code, ''), COALESCE(t.dst_node, '') FROM task t JOIN task_file tf ON "
                                 "tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?"),
                  {key.tenantId, key.taskId, key.fileId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("download_operation_file_lookup_failed:") + q.error());
            return false;
        }
        if (!q.next())
            return refuse(QStringLiteral("file_not_found"), false);
        taskPk = q.value(0).toLongLong();
        srcNode = q.value(1).toString();
        tenantId = q.value(2).toLongLong();
        creator = q.value(3).toLongLong();
        dstUser = q.value(4).toString();
        taskStatus = q.value(5).toString();
        cancelledAt = q.value(6).toInt() != 0;
        approval = q.value(7).toString();
        filePk = q.value(8).toLongLong();
        fileStatus = q.value(9).toString();
        fileError = q.value(10).toString();
        dstNode = q.value(11).toString();
    }
    if (!userCanReadTask(m_db, taskPk, tenantId, creator, dstUser, dstNode, m_config.nodeId, user))
        return refuse(QStringLiteral("forbidden"), false);
    if (taskStatus == QLatin1String("C") || cancelledAt)
        return refuse(QStringLiteral("state_conflict"), false);
    if (approval != QLatin1String("approved"))
        return refuse(QStringLiteral("state_conflict"), true);
    if (fileStatus == QLatin1String("E"))
        return refuse(fileError.isEmpty() ? QStringLiteral("file_error") : fileError, false);
    if (fileStatus != QLatin1String("F"))
        return refuse(QStringLiteral("file_not_ready"), true);
    QString expiryErr;
    if (kivsFileCacheDownloadExpired(m_db, filePk, &expiryErr))
        return refuse(QStringLiteral("download_cache_expired"), false);
    if (!expiryErr.isEmpty()) {
        kivsSetErr(err, expiryErr);
        return false;
    }
    {
        QString gateErr;
        int gateStatus = 200;
        if (!kivsTaskFileCleanGate(m_config, m_db, filePk, &gateErr, &gateStatus)) {
            const QString reason = gateErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : gateErr;
            return refuse(reason, reason.contains(QLatin1String("pending")) || reason.contains(QLatin1String("unavailable")));
        }
    }
    {
        QString policyErr;
        int policyStatus = 403;
        if (!kivsTaskFileDownloadPolicyAllows(m_config, m_db, user, key.corpId, key.taskId, key.fileId, false,
                                              &policyErr, &policyStatus)
            && policyErr != QLatin1String("extract_code_required")) {
            if (policyStatus < 500)
                return refuse(policyErr.isEmpty() ? QStringLiteral("forbidden") : policyErr, false);
            kivsSetErr(err, policyErr.isEmpty() ? QStringLiteral("file_policy_check_failed") : policyErr);
            return false;
        }
    }
    return prepareDownloadPlain(filePk, srcNode, tenantId, key.corpId, key.taskId, key.fileId, retryRequested, &s,
                                err);
}

QJsonObject KivsTaskService::taskFileDownloadOperationCreate(const AuthUser &user, const QJsonObject &body,
                                                             QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return {};
    KivsDownloadOperationKey key;
    QString operationId;
    qint64 generation = 0;
    if (!operationRequestIdentity(m_config, user, ctx, body, false, &key, &operationId, &generation, err, status))
        return {};
    const KivsDownloadOperationService ops(m_db);
    KivsDownloadOperation op;
    bool reused = false;
    QString e;
    if (!ops.createOrReuse(key, &op, &reused, &e))
        return kivsFail(err, status, e, 500);
    KivsFilePreparationState prep;
    if (!evaluateDownloadOperation(user, key, true, &prep, &e))
        return kivsFail(err, status, e, 500);
    if (!syncFrom(ops, key, op, prep, &op, &e))
        return kivsFail(err, status, e, 409);
    if (op.state == QLatin1String("stale") && reused) {
        reused = false;
        bool again = false;
        if (!ops.createOrReuse(key, &op, &again, &e) || !syncFrom(ops, key, op, prep, &op, &e))
            return kivsFail(err, status, e, 500);
    }
    return operationJson(op, op.state == QLatin1String("stale") ? false : reused, &prep);
}

QJsonObject KivsTaskService::taskFileDownloadOperationState(const AuthUser &user, const QJsonObject &body,
                                                            QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return {};
    KivsDownloadOperationKey key;
    QString operationId;
    qint64 generation = 0;
    if (!operationRequestIdentity(m_config, user, ctx, body, true, &key, &operationId, &generation, err, status))
        return {};
    const KivsDownloadOperationService ops(m_db);
    KivsDownloadOperation op;
    QString e;
    if (!ops.loadOwned(key, operationId, generation, &op, &e))
        return kivsFail(err, status, e, 404);
    if (!op.active || op.terminal)
        return operationJson(op, false, nullptr);
    KivsFilePreparationState prep;
    if (!evaluateDownloadOperation(user, key, false, &prep, &e))
        return kivsFail(err, status, e, 500);
    if (!syncFrom(ops, key, op, prep, &op, &e))
        return kivsFail(err, status, e, 409);
    return operationJson(op, false, &prep);
}

QJsonObject KivsTaskService::taskFileDownloadOperationCancel(const AuthUser &user, const QJsonObject &body,
                                                             QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return {};
    KivsDownloadOperationKey key;
    QString operationId;
    qint64 generation = 0;
    if (!operationRequestIdentity(m_config, user, ctx, body, true, &key, &operationId, &generation, err, status))
        return {};
    const KivsDownloadOperationService ops(m_db);
    KivsDownloadOperation op;
    QString e;
    if (!ops.cancel(key, operationId, generation, &op, &e))
        return kivsFail(err, status, e, e == QLatin1String("download_operation_not_found") ? 404 : 409);
    return operationJson(op, false, nullptr);
}

QJsonObject KivsTaskService::taskFileDownloadOperationAuthorize(const AuthUser &user, const QJsonObject &body,
                                                                QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return {};
    KivsDownloadOperationKey key;
    QString operationId;
    qint64 generation = 0;
    if (!operationRequestIdentity(m_config, user, ctx, body, true, &key, &operationId, &generation, err, status))
        return {};
    const KivsDownloadOperationService ops(m_db);
    KivsDownloadOperation op;
    QString e;
    if (!ops.loadOwned(key, operationId, generation, &op, &e))
        return kivsFail(err, status, e, 404);
    if (!op.active || op.terminal)
        return operationJson(op, false, nullptr);
    KivsFilePreparationState prep;
    if (!evaluateDownloadOperation(user, key, false, &prep, &e))
        return kivsFail(err, status, e, 500);
    if (!syncFrom(ops, key, op, prep, &op, &e))
        return kivsFail(err, status, e, 409);
    if (op.state != QLatin1String("ready"))
        return operationJson(op, false, &prep);

    QString checkErr;
    int checkStatus = 200;
    const QJsonObject authorization = taskFileDownloadAuthorize(user, body, &checkErr, &checkStatus);
    if (!checkErr.isEmpty() || checkStatus < 200 || checkStatus > 299) {
        prep.state = QStringLiteral("failed");
        prep.phase = QStringLiteral("failed");
        prep.reasonCode = checkErr.isEmpty() ? QStringLiteral("forbidden") : checkErr;
        prep.terminal = true;
        prep.retryable = prep.reasonCode == QLatin1String("extract_code_required");
        if (!syncFrom(ops, key, op, prep, &op, &e))
            return kivsFail(err, status, e, 409);
        return operationJson(op, false, &prep);
    }
    if (!ops.authorize(key, op.operationId, op.generation, prep.contentVersion, &op, &e))
        return kivsFail(err, status, e, 409);
    QJsonObject answer = operationJson(op, false, &prep);
    answer.insert(QStringLiteral("authorization"), authorization);
    answer.insert(QStringLiteral("deliveryUrl"), QStringLiteral("/file-channel/v1/task-download/%1/%2/%3")
                                                     .arg(pathSegment(key.corpId), pathSegment(key.taskId),
                                                          pathSegment(key.fileId)));
    return answer;
}
