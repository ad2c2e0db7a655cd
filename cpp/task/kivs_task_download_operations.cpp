// The download operation routes: create, poll, cancel and authorise one client session's download
// of a task file, re-evaluating every check of the download on each call.
#include "task/kivs_task_download.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "task/kivs_download_operation.h"

#include <QJsonArray>

#include <cmath>

namespace {

// The caller's tenant context and the operation a request names: its key and, when
// `operationRequired`, its id and generation.
struct OperationRequest {
    // Each route passes this key along with the id and generation, so an operation is looked up as
    // the caller's own and not by its id alone.
    KivsDownloadOperationKey key;
    QString operationId;
    // Stays 0 when the request need not name an operation. A generation read from a request is at
    // least 1, so 0 cannot be mistaken for one.
    qint64 generation = 0;
};

// Reads and checks the request before any route touches the database service for operations. On
// false the error is set and `out` may be half filled: the id and generation are written before
// the key, so callers must return at once. Tenant and corp come from the checked context, not
// straight from the body.
bool readOperationRequest(const KivsConfig &config, const AuthUser &user, const QJsonObject &body,
                          bool operationRequired, OperationRequest *out, QString *err, int *status)
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(config, user, body, &ctx, err, status))
        return false;
    KivsDownloadOperationKey *key = &out->key;
    const QString id = kivsReqString(body, QStringLiteral("id"));
    // `id` stands in for a missing `taskId`, so a body with only `id` and `fileId` is complete.
    const QString taskId = kivsReqString(body, QStringLiteral("taskId"), id);
    const QString fileId = kivsReqString(body, QStringLiteral("fileId"));
    QString platform = kivsReqString(body, QStringLiteral("platform"), QStringLiteral("web")).toLower();
    // The platform is part of the operation key, so spellings must be folded before it is stored
    // there: "Browser" becomes "browser", then "web", and finds the same operation as a request
    // that names no platform at all.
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
        out->operationId = kivsReqString(body, QStringLiteral("operationId"));
        if (out->operationId.isEmpty()) {
            kivsFail(err, status, QStringLiteral("missing_operation_id"), 400);
            return false;
        }
        const QJsonValue g = body.value(QStringLiteral("generation"));
        // JSON numbers arrive as doubles, which hold whole numbers exactly up to about 9.007e15.
        // The 9.0e15 limit keeps the later cast exact. So 3 is accepted, while 0, 2.5, a missing
        // value and the string "3" all end in missing_operation_generation.
        const double d = g.isDouble() ? g.toDouble() : 0;
        if (!g.isDouble() || d < 1 || std::floor(d) != d || d > 9.0e15) {
            kivsFail(err, status, QStringLiteral("missing_operation_generation"), 400);
            return false;
        }
        out->generation = static_cast<qint64>(d);
    }
    // A caller without a session still needs a stable key: user 42 gets "service-user:42". Such
    // callers of one user therefore share their operations, while those of different users stay
    // apart.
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

// Builds the answer shared by the four routes. A null `prep` means the file was not evaluated in
// this call, and the answer then has no `preparation` object. The storage paths held in the
// preparation state are not copied into it.
QJsonObject operationJson(const KivsDownloadOperation &op, bool reused, const KivsFilePreparationState *prep)
{
    // The list tells the client what to call next. An active operation in "ready" offers authorize
    // and cancel, one in "queued" offers poll and cancel. A finished one offers restart if it is
    // retryable, authorized or cancelled; one that failed for good gets an empty list.
    QJsonArray actions;
    if (op.active && !op.terminal) {
        if (op.state == QLatin1String("ready"))
            actions = {QStringLiteral("authorize"), QStringLiteral("cancel")};
        else
            actions = {QStringLiteral("poll"), QStringLiteral("cancel")};
    } else if (op.retryable || op.state == QLatin1String("authorized") || op.state == QLatin1String("cancelled")) {
        actions = {QStringLiteral("restart")};
    }
    // `identity` repeats the parts of the key the client can know. The session id and user id are
    // left out, and `sessionScoped` only tells that the operation is bound to a session.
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

// Hands six facts of an evaluation to the operation record; progress and phase go only into the
// answer. The braces fill the fields by position, and `terminal` and `retryable` are neighbouring
// booleans, so swapping them would still compile.
bool syncFrom(const KivsDownloadOperationService &ops, const KivsDownloadOperationKey &key,
              const KivsDownloadOperation &op, const KivsFilePreparationState &p, KivsDownloadOperation *out,
              QString *err)
{
    return ops.syncPreparation(key, op.operationId, op.generation,
                               {p.contentVersion, p.state, p.terminal, p.retryable, p.reasonCode, p.sharedJobId}, out,
                               err);
}

} // namespace

// Runs the checks in order and stops at the first that refuses. A refusal is a result: it returns
// true with a terminal "failed" state and its reason. False means that the file could not be
// evaluated, which callers answer with an error. `retryRequested` only matters to the preparation
// at the end.
bool KivsTaskDownloadService::evaluateDownloadOperation(const AuthUser &user, const KivsDownloadOperationKey &key,
                                                bool retryRequested, KivsFilePreparationState *state,
                                                QString *err) const
{
    if (!state) {
        kivsSetErr(err, QStringLiteral("bad_file_preparation_state"));
        return false;
    }
    KivsFilePreparationState &s = *state;
    s = KivsFilePreparationState();
    // Returns true so that a check can end the evaluation with `return refuse(...)`. `retryable`
    // tells whether the same request may succeed later without another file.
    const auto refuse = [&](const QString &reason, bool retryable) {
        s.state = QStringLiteral("failed");
        s.phase = QStringLiteral("failed");
        s.reasonCode = reason;
        s.retryable = retryable;
        s.terminal = true;
        return true;
    };
    KivsTaskFileDownloadFacts f;
    bool found = false;
    QString dbErr;
    if (!kivsLoadTaskFileDownloadFacts(m_db, key.tenantId, key.taskId, key.fileId, &f, &found, &dbErr)) {
        kivsSetErr(err, QStringLiteral("download_operation_file_lookup_failed:") + dbErr);
        return false;
    }
    if (!found)
        return refuse(QStringLiteral("file_not_found"), false);
    // Comes before the checks of task and file state, so a user who may not read the task learns
    // only "forbidden" and nothing about approval, scan or progress.
    if (!userCanReadTask(m_db, f.taskPk, f.tenantId, f.creatorUserId, f.dstUser, f.dstNode, m_config.nodeId, user))
        return refuse(QStringLiteral("forbidden"), false);
    if (f.taskStatus == KivsTaskStatus::Cancelled || f.cancelled)
        return refuse(QStringLiteral("state_conflict"), false);
    // Must precede the general test for a failed file below: a blocked file is also Failed, and
    // would otherwise be reported with its raw error code.
    if (kivsTaskFileScanBlocked(f.fileStatus, f.fileErrorCode))
        return refuse(QStringLiteral("virus_scan_blocked"), false);
    // Missing approval is retryable because it may still be given; a cancelled task above uses the
    // same reason code but is final.
    if (f.approvalStatus != QLatin1String("approved"))
        return refuse(QStringLiteral("state_conflict"), true);
    if (f.fileStatus == KivsTaskStatus::Failed)
        return refuse(f.fileErrorCode.isEmpty() ? QStringLiteral("file_error") : f.fileErrorCode, false);
    if (f.fileStatus != KivsTaskStatus::Finished)
        return refuse(QStringLiteral("file_not_ready"), true);
    QString expiryErr;
    // The function returns only expired or not, and reports a failed lookup through the text.
    // Without the test of `expiryErr` below, a database error would pass as "not expired".
    if (kivsFileCacheDownloadExpired(m_db, f.filePk, &expiryErr))
        return refuse(QStringLiteral("download_cache_expired"), false);
    if (!expiryErr.isEmpty()) {
        kivsSetErr(err, expiryErr);
        return false;
    }
    {
        // The gate gets its own error and status, because its verdict is to become a refusal and
        // not the error of this call. A scan that is pending or unavailable may be retried: an
        // empty error becomes "virus_scan_unavailable", which contains "unavailable" and so gives
        // retryable true.
        QString gateErr;
        int gateStatus = 200;
        if (!kivsTaskFileCleanGate(m_config, m_db, f.filePk, &gateErr, &gateStatus)) {
            const QString reason = gateErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : gateErr;
            return refuse(reason, reason.contains(QLatin1String("pending")) || reason.contains(QLatin1String("unavailable")));
        }
    }
    {
        // Starts at 403 so that a denial which sets no status counts as a refusal; a status of 500
        // or more is a fault of the check and becomes an error. The policy is asked with `consume`
        // false, as polling repeats this step. A missing extract code does not stop the
        // preparation: the authorize route runs its own check.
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
    return prepareDownloadPlain({f.filePk, f.srcNode, f.tenantId, key.corpId, key.taskId, key.fileId}, retryRequested, &s,
                                err);
}

namespace {

// Loads the caller's operation and, while it is still active, brings it up to date with a fresh
// evaluation of the file. False when the call is answered already: `answer` is the finished
// operation, or empty with the error set.
bool refreshOperation(const KivsTaskDownloadService &tasks, const KivsDownloadOperationService &ops, const AuthUser &user,
                      const OperationRequest &req, KivsDownloadOperation *op, KivsFilePreparationState *prep,
                      QJsonObject *answer, QString *err, int *status)
{
    QString e;
    // Any failed load is answered with 404, before the file is looked at.
    if (!ops.loadOwned(req.key, req.operationId, req.generation, op, &e)) {
        kivsFail(err, status, e, 404);
        return false;
    }
    // A finished operation is answered from its record. Evaluating the file again could start new
    // work for it.
    if (!op->active || op->terminal) {
        *answer = operationJson(*op, false, nullptr);
        return false;
    }
    // `retryRequested` is false here, so polling or authorising does not put a dead decrypt job
    // back in the queue. Only the create route asks for that.
    if (!tasks.evaluateDownloadOperation(user, req.key, false, prep, &e)) {
        kivsFail(err, status, e, 500);
        return false;
    }
    if (!syncFrom(ops, req.key, *op, *prep, op, &e)) {
        kivsFail(err, status, e, 409);
        return false;
    }
    return true;
}

} // namespace

// Creates or reuses the operation first and evaluates the file afterwards, so that a refusal too
// is recorded in an operation and returned as its state. It evaluates with `retryRequested` true:
// asking for a new download is what restarts a decrypt job that died retryably.
QJsonObject KivsTaskDownloadService::taskFileDownloadOperationCreate(const AuthUser &user, const QJsonObject &body,
                                                             QString *err, int *status) const
{
    OperationRequest req;
    if (!readOperationRequest(m_config, user, body, false, &req, err, status))
        return {};
    const KivsDownloadOperationKey &key = req.key;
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
    // A reused operation can turn out stale once the fresh evaluation is synced into it. It is
    // then replaced once, using the evaluation already at hand. If the second sync also gives
    // "stale", that state is returned as it is, so the call cannot loop.
    if (op.state == QLatin1String("stale") && reused) {
        reused = false;
        bool again = false;
        if (!ops.createOrReuse(key, &op, &again, &e) || !syncFrom(ops, key, op, prep, &op, &e))
            return kivsFail(err, status, e, 500);
    }
    return operationJson(op, op.state == QLatin1String("stale") ? false : reused, &prep);
}

// The poll. An operation still active is evaluated afresh; for a finished one or an error,
// `refreshOperation` has already filled the answer or left it empty.
QJsonObject KivsTaskDownloadService::taskFileDownloadOperationState(const AuthUser &user, const QJsonObject &body,
                                                            QString *err, int *status) const
{
    OperationRequest req;
    if (!readOperationRequest(m_config, user, body, true, &req, err, status))
        return {};
    const KivsDownloadOperationService ops(m_db);
    KivsDownloadOperation op;
    KivsFilePreparationState prep;
    QJsonObject answer;
    if (!refreshOperation(*this, ops, user, req, &op, &prep, &answer, err, status))
        return answer;
    return operationJson(op, false, &prep);
}

// Does not evaluate the file, so an operation can be cancelled even when its file can no longer be
// read or prepared. An unknown operation gives 404, any other failure 409.
QJsonObject KivsTaskDownloadService::taskFileDownloadOperationCancel(const AuthUser &user, const QJsonObject &body,
                                                             QString *err, int *status) const
{
    OperationRequest req;
    if (!readOperationRequest(m_config, user, body, true, &req, err, status))
        return {};
    const KivsDownloadOperationService ops(m_db);
    KivsDownloadOperation op;
    QString e;
    if (!ops.cancel(req.key, req.operationId, req.generation, &op, &e))
        return kivsFail(err, status, e, e == QLatin1String("download_operation_not_found") ? 404 : 409);
    return operationJson(op, false, nullptr);
}

// Authorises in three steps: bring the operation up to date, run the full download check, and only
// then mark the operation authorized. A failed check therefore cannot leave an authorized
// operation behind.
QJsonObject KivsTaskDownloadService::taskFileDownloadOperationAuthorize(const AuthUser &user, const QJsonObject &body,
                                                                QString *err, int *status) const
{
    OperationRequest req;
    if (!readOperationRequest(m_config, user, body, true, &req, err, status))
        return {};
    const KivsDownloadOperationKey &key = req.key;
    const KivsDownloadOperationService ops(m_db);
    KivsDownloadOperation op;
    KivsFilePreparationState prep;
    QJsonObject finished;
    if (!refreshOperation(*this, ops, user, req, &op, &prep, &finished, err, status))
        return finished;
    // Not an error: the client gets the current state and its allowed actions, and can go on
    // polling.
    if (op.state != QLatin1String("ready"))
        return operationJson(op, false, &prep);

    QString e;
    QString checkErr;
    int checkStatus = 200;
    const QJsonObject authorization = taskFileDownloadAuthorize(user, body, &checkErr, &checkStatus);
    // Either sign counts as a refusal: an error text, or a status outside 200 to 299. The refusal
    // is synced into the operation and returned as its state. Only a missing extract code is
    // retryable, since the user can still enter it.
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
    // Names the content version just evaluated, so the authorization is tied to that content and
    // not just to the file.
    if (!ops.authorize(key, op.operationId, op.generation, prep.contentVersion, &op, &e))
        return kivsFail(err, status, e, 409);
    QJsonObject answer = operationJson(op, false, &prep);
    answer.insert(QStringLiteral("authorization"), authorization);
    // The delivery address is added only on this path, after the operation was authorized; the
    // other answers do not carry it.
    KivsRequestTarget delivery;
    delivery.kind = KivsRequestKind::TaskDownload;
    delivery.corpId = key.corpId;
    delivery.taskId = key.taskId;
    delivery.fileId = key.fileId;
    answer.insert(QStringLiteral("deliveryUrl"), kivsFileChannelUri(delivery));
    return answer;
}
