// Who may read a task and who sent it, the one-shot download state of a task file, the download
// authorisation probe with its extract code, and the outbound-policy summary of a task file.
#include "task/kivs_task_download.h"

#include "base/kivs_auth_original_request.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "task/kivs_file_channel_auth.h"

#include <QDateTime>
#include <QFileInfo>

// The tests run from cheapest to dearest: role, creator, destination user, and only then a query
// on task_recipient. A user accepted by one of the first three costs no database access. A failed
// recipient query reads as no access, and the caller sees plain false with no error text.
bool userCanReadTask(QSqlDatabase db, qint64 taskPk, qint64 taskTenantId, qint64 creatorUserId,
                     const QString &dstUser, const QString &dstNode, const QString &nodeId, const AuthUser &user)
{
    // The role is not compared with taskTenantId here. taskFileDownloadState has already looked
    // the task up under the tenant of the request context before it calls this.
    if (user.role == QLatin1String("admin"))
        return true;
    // A NULL creator_user_id loads as 0 through toLongLong, so the > 0 test keeps a task without a
    // creator from matching a user whose id is also 0.
    if (creatorUserId > 0 && creatorUserId == user.userId)
        return true;
    // The destination user names a user of the destination node; on any other node a local
    // account of the same name is somebody else.
    if (!dstUser.isEmpty() && dstUser == user.username && dstNode == nodeId && user.tenantId == taskTenantId)
        return true;
    // Further recipients are matched by name and node together, for the same reason as the
    // destination user above. Only existence matters, so one row is enough.
    KivsCachedSql q(db,
              "SELECT 1 FROM task_recipient WHERE task_pk=? AND tenant_id=? AND username=? AND dst_node=? "
                             "LIMIT 1",
              {taskPk, taskTenantId, user.username, nodeId});
    return q.ok() && q.next();
}

// Narrower than the right to read: neither the admin role nor being a recipient counts, and the
// task must have started on this node. Creator 7 of a task with srcNode "a" is not its sender when
// asked with nodeId "b".
bool userIsTaskSender(qint64 creatorUserId, const QString &srcNode, const QString &nodeId, const AuthUser &user)
{
    return creatorUserId > 0 && creatorUserId == user.userId && srcNode == nodeId;
}

// Reads ten consecutive columns starting at `first`, so a query may put columns of its own before
// them. The order is the contract: a SELECT that feeds this must list them just as
// outboundPolicyForTaskFile does, where `first` is 0 and revoked_at is column 8.
KivsOutboundPolicyRow kivsOutboundPolicyRowFrom(const QSqlQuery &q, int first)
{
    KivsOutboundPolicyRow r;
    r.policyId = q.value(first).toString();
    r.tenantId = q.value(first + 1).toLongLong();
    r.permissionMode = q.value(first + 2).toString();
    r.extractCountLimit = q.value(first + 3).toLongLong();
    r.extractCountUsed = q.value(first + 4).toLongLong();
    // Both bounds stay variants so that NULL, meaning no bound, remains distinct from second 0.
    // kivsOutboundPolicySummary leaves a null bound out of its answer.
    r.validFrom = q.value(first + 5);
    r.validUntil = q.value(first + 6);
    r.encryptionRequired = q.value(first + 7).toLongLong() != 0;
    // The column holds a revocation time, and its mere presence counts: any value that is not NULL
    // means revoked.
    r.revoked = !q.value(first + 8).isNull();
    r.approvalStatus = q.value(first + 9).toString();
    return r;
}

// Works from its two arguments alone, without the database. It reports validity, revocation and
// approval but enforces none of them. The mode, the limit and the used count each appear under two
// keys, which have to keep equal values when either is changed.
QJsonObject kivsOutboundPolicySummary(const KivsOutboundPolicyRow &p, qint64 usedCount)
{
    const qint64 limit = p.extractCountLimit;
    // A counted policy reads its per-file usage row; an unlimited one shows the policy's own count.
    const qint64 used = limit >= 1 ? usedCount : p.extractCountUsed;
    // fromSecsSinceEpoch gives local time, so the text follows the time zone of the server and
    // carries no offset.
    const auto timeText = [](const QVariant &v) {
        return QDateTime::fromSecsSinceEpoch(v.toLongLong()).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
    };
    QJsonObject o;
    o.insert(QStringLiteral("policyId"), p.policyId);
    o.insert(QStringLiteral("permissionMode"), p.permissionMode);
    o.insert(QStringLiteral("mode"), p.permissionMode);
    o.insert(QStringLiteral("extractCountLimit"), limit);
    o.insert(QStringLiteral("downloadCountLimit"), limit);
    o.insert(QStringLiteral("extractCountUsed"), used);
    o.insert(QStringLiteral("downloadCountUsed"), used);
    // -1 stands for unlimited. A limit of 5 with 2 used leaves 3. With 6 used the bare difference
    // would be -1 and read as unlimited, which is why it is cut off at 0.
    o.insert(QStringLiteral("downloadCountRemaining"), limit <= 0 ? -1 : std::max<qint64>(0, limit - used));
    // A limit of 3 with 3 used is exhausted; a limit of 0 never is, however high the count.
    o.insert(QStringLiteral("countExhausted"), limit >= 1 && used >= limit);
    if (!p.validFrom.isNull())
        o.insert(QStringLiteral("validFrom"), timeText(p.validFrom));
    if (!p.validUntil.isNull())
        o.insert(QStringLiteral("validUntil"), timeText(p.validUntil));
    o.insert(QStringLiteral("encryptionRequired"), p.encryptionRequired);
    o.insert(QStringLiteral("revoked"), p.revoked);
    o.insert(QStringLiteral("approvalStatus"), p.approvalStatus);
    return o;
}

// Chooses one policy for the file. A policy that names the file beats one for the whole task
// (file_id NULL or empty), then the latest update wins, then the highest id. An empty object means
// either that no policy applies or that the query failed; only the failure reports through `err`.
QJsonObject outboundPolicyForTaskFile(QSqlDatabase db, qint64 taskPk, const QString &fileId, QString *err)
{
    KivsCachedSql q(db,
                    "SELECT p.policy_id, t.tenant_id, p.permission_mode, p.extract_count_limit, "
                    "p.extract_count_used, p.valid_from, p.valid_until, p.encryption_required, p.revoked_at, "
                    "COALESCE(p.approval_status, 'approved') FROM task t JOIN file_outbound_policy p ON "
                    "p.tenant_id=t.tenant_id AND p.task_id=t.task_id WHERE t.id=? AND (p.file_id=? OR "
                    "p.file_id IS NULL OR p.file_id='') ORDER BY CASE WHEN p.file_id=? THEN 0 ELSE 1 END, "
                    "p.updated_at DESC, p.id DESC LIMIT 1",
                    {taskPk, fileId, fileId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("task_file_policy_query_failed:") + q.error());
        return {};
    }
    if (!q.next())
        return {};
    const KivsOutboundPolicyRow policy = kivsOutboundPolicyRowFrom(q.query(), 0);
    qint64 used = 0;
    if (policy.extractCountLimit >= 1) {
        // Usage is kept per file as well as per policy, so under a task-wide policy each file has
        // its own count. A file without a usage row yet counts as 0.
        KivsCachedSql u(db,
                        "SELECT used_count FROM file_extract_download_usage WHERE tenant_id=? AND policy_id=? "
                        "AND file_id=? LIMIT 1",
                        {policy.tenantId, policy.policyId, fileId});
        used = u.ok() && u.next() ? u.value(0).toLongLong() : 0;
    }
    return kivsOutboundPolicySummary(policy, used);
}

namespace {

// A file that cannot be downloaded now is a regular answer, not a failed call:
// taskFileDownloadState sets status 200 before it first returns one of these. The reason is the
// only detail given.
QJsonObject unavailable(const QString &reason)
{
    return {{QStringLiteral("state"), QStringLiteral("unavailable")},
            {QStringLiteral("ready"), false},
            {QStringLiteral("reason"), reason}};
}

// Serves both a failed preparation and one still running; `state`, `reason` and `reasonCode` come
// from the caller, the rest from the record. `ready` is fixed at false, so a finished preparation
// must not be answered through here.
QJsonObject progressAnswer(const KivsFilePreparationState &p, const QString &state, const QString &reason,
                           const QString &reasonCode)
{
    return {{QStringLiteral("state"), state},
            {QStringLiteral("ready"), false},
            {QStringLiteral("reason"), reason},
            {QStringLiteral("reasonCode"), reasonCode},
            {QStringLiteral("phase"), p.phase},
            {QStringLiteral("progressMode"), p.progressMode},
            {QStringLiteral("workDone"), p.workDone},
            {QStringLiteral("workTotal"), p.workTotal},
            {QStringLiteral("retryable"), p.retryable},
            {QStringLiteral("terminal"), p.terminal},
            {QStringLiteral("contentVersion"), p.contentVersion}};
}

// The fallback is read as Latin-1, so it has to be plain ASCII text such as the reason codes used
// here.
QString orDefault(const QString &text, const char *fallback)
{
    return text.isEmpty() ? QString::fromLatin1(fallback) : text;
}

} // namespace

// There are three outcomes. A failed query returns false and reports through `dbErr`; an unknown
// file returns true with *found false and `facts` untouched; a hit returns true with both filled.
// Callers must test the return value before *found, which is false in the first two cases.
bool kivsLoadTaskFileDownloadFacts(QSqlDatabase db, qint64 tenantId, const QString &taskId, const QString &fileId,
                                   KivsTaskFileDownloadFacts *facts, bool *found, QString *dbErr)
{
    *found = false;
    // A NULL approval status becomes 'approved', so a task that has none is not held back by the
    // approval test in taskFileDownloadState.
    KivsCachedSql q(db,
              "SELECT t.id, t.src_node, t.tenant_id, t.creator_user_id, t.dst_user, t.status, "
                             "t.cancelled_at IS NOT NULL, COALESCE(t.approval_status, 'approved'), tf.id, tf.status, "
                             "COALESCE(tf.error_code, ''), COALESCE(t.dst_node, '') FROM task t JOIN task_file tf ON "
                             "tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?",
              {tenantId, taskId, fileId});
    if (!q.ok()) {
        kivsSetErr(dbErr, q.error());
        return false;
    }
    if (!q.next())
        return true;
    *found = true;
    // Values are read by position. Columns 0 and 5 are the id and status of the task, 8 and 9
    // those of the file, so a column inserted in the middle of the SELECT shifts everything after
    // it.
    facts->taskPk = q.value(0).toLongLong();
    facts->srcNode = q.value(1).toString();
    facts->tenantId = q.value(2).toLongLong();
    facts->creatorUserId = q.value(3).toLongLong();
    facts->dstUser = q.value(4).toString();
    facts->taskStatus = kivsParseTaskStatus(q.value(5).toString());
    facts->cancelled = q.value(6).toInt() != 0;
    facts->approvalStatus = q.value(7).toString();
    facts->filePk = q.value(8).toLongLong();
    facts->fileStatus = kivsParseTaskStatus(q.value(9).toString());
    facts->fileErrorCode = q.value(10).toString();
    facts->dstNode = q.value(11).toString();
    return true;
}

KivsTaskDownloadService::KivsTaskDownloadService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Passes a row of gates and answers at the first that stops it, so their order decides which
// reason the client sees. Bad input, an unknown file, missing rights and internal errors go
// through kivsFail with an HTTP status. A file that merely cannot be fetched yet, or any more,
// gets a normal answer with `ready` false.
QJsonObject KivsTaskDownloadService::taskFileDownloadState(const AuthUser &user, const QJsonObject &body, QString *err,
                                                   int *status) const
{
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return {};
    const QString id = kivsReqString(body, QStringLiteral("id"));
    // `id` is the stand-by name for the task: a body with id "T1" and no taskId means task "T1".
    const QString taskId = kivsReqString(body, QStringLiteral("taskId"), id);
    const QString fileId = kivsReqString(body, QStringLiteral("fileId"));
    if (taskId.isEmpty() || fileId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_file_id"), 400);

    KivsTaskFileDownloadFacts f;
    bool found = false;
    QString dbErr;
    if (!kivsLoadTaskFileDownloadFacts(m_db, ctx.tenantId, taskId, fileId, &f, &found, &dbErr))
        return kivsFail(err, status, QStringLiteral("task_file_download_state_lookup_failed:") + dbErr, 500);
    if (!found)
        return kivsFail(err, status, QStringLiteral("file_not_found"), 404);
    // The test needs the creator and destination found by the lookup, so it cannot come earlier.
    // It must stay ahead of the state answers below, which would otherwise tell a user without
    // access how the file stands.
    if (!userCanReadTask(m_db, f.taskPk, f.tenantId, f.creatorUserId, f.dstUser, f.dstNode, m_config.nodeId, user))
        return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    // Set here because the state answers below return without touching the status. The later
    // kivsFail calls pass their own 500.
    kivsSetStatus(status, 200);
    if (f.taskStatus == KivsTaskStatus::Cancelled || f.cancelled)
        return unavailable(QStringLiteral("state_conflict"));
    // Has to come before the Failed branch, or a blocked file with that status would be answered
    // with its stored error code instead of the scan reason.
    if (kivsTaskFileScanBlocked(f.fileStatus, f.fileErrorCode))
        return unavailable(QStringLiteral("virus_scan_blocked"));
    if (f.approvalStatus != QLatin1String("approved"))
        return unavailable(QStringLiteral("state_conflict"));
    if (f.fileStatus == KivsTaskStatus::Failed)
        return unavailable(orDefault(f.fileErrorCode, "file_error"));
    if (f.fileStatus != KivsTaskStatus::Finished)
        return unavailable(QStringLiteral("file_not_ready"));
    QString expiryErr;
    // The call reports two things: its result says whether the copy has expired, and `expiryErr`
    // says that the check itself went wrong. Hence the separate test of the text after a false
    // result.
    if (kivsFileCacheDownloadExpired(m_db, f.filePk, &expiryErr))
        return {{QStringLiteral("state"), QStringLiteral("expired")},
                {QStringLiteral("ready"), false},
                {QStringLiteral("reason"), QStringLiteral("download_cache_expired")}};
    if (!expiryErr.isEmpty())
        return kivsFail(err, status, expiryErr, 500);
    {
        QString gateErr;
        int gateStatus = 200;
        // A Finished status alone does not release a file; this gate is asked as well. Its refusal
        // is a state answer, with a default reason when it gives no text.
        if (!kivsTaskFileCleanGate(m_config, m_db, f.filePk, &gateErr, &gateStatus))
            return unavailable(orDefault(gateErr, "virus_scan_unavailable"));
    }
    const QString segment = tenantStorageSegment(f.tenantId);
    KivsTaskFileLocation located;
    QString resolveErr;
    // The expected paths are built from the task's own source node and tenant, not from the node
    // that answers. A failure to resolve is a server error, not "file_not_ready".
    if (!resolveTaskFileArtifact(m_config, m_db, f.filePk, {KivsArtifactType::Final},
                                 {finalPath(m_config, f.srcNode, segment, taskId, fileId),
                                  finalDownloadRelPath(f.srcNode, segment, taskId, fileId)},
                                 &located, &resolveErr))
        return kivsFail(err, status, resolveErr, 500);
    QString servePath = located.path;

    KivsDownloadPlainJobResult job;
    // These are references on purpose. They are bound before the job runs and show what
    // ensureDownloadPlainJob writes into `job`; copies would keep the initial values.
    const KivsFilePreparationState &prep = job.state;
    const bool &ready = job.ready;
    const bool &decryptRequired = job.decryptRequired;
    QString reason;
    // False means the preparation failed. True still leaves a decryption that is under way, one
    // that is done, and a file that needs none; decryptRequired and ready tell these apart below.
    if (!ensureDownloadPlainJob({f.filePk, f.srcNode, f.tenantId, ctx.corpId, taskId, fileId}, true, &job, &reason)) {
        // A preparation that failed before it said its state leaves the record's "ready" default:
        // that is no state to answer a failure with.
        const QString failedState = prep.state == QLatin1String("ready") ? QString() : prep.state;
        return progressAnswer(prep, orDefault(failedState, "unavailable"), orDefault(reason, "crypto_decrypt_failed"),
                              orDefault(prep.reasonCode, "crypto_decrypt_failed"));
    }
    if (decryptRequired && !ready)
        return progressAnswer(prep, prep.state, orDefault(reason, "decrypt_pending"),
                              orDefault(prep.reasonCode, "decrypt_pending"));
    // For an encrypted file the decrypted copy is what has to exist, so the path of the stored
    // artifact is replaced before the check on disk.
    if (decryptRequired)
        servePath = prep.plainPath;
    // The database can call a file finished after its bytes have gone from disk, so the path is
    // checked last, just before the answer says ready.
    if (servePath.isEmpty() || !QFileInfo::exists(servePath))
        return unavailable(QStringLiteral("file_not_ready"));
    // Has the same eleven keys as progressAnswer, so a polling client can read both alike. Reasons
    // are empty strings, not absent members.
    return {{QStringLiteral("state"), QStringLiteral("ready")},
            {QStringLiteral("ready"), true},
            {QStringLiteral("reason"), QString()},
            {QStringLiteral("reasonCode"), QString()},
            {QStringLiteral("phase"), QStringLiteral("ready")},
            {QStringLiteral("progressMode"), QStringLiteral("determinate")},
            {QStringLiteral("workDone"), prep.workDone},
            {QStringLiteral("workTotal"), prep.workTotal},
            {QStringLiteral("retryable"), false},
            {QStringLiteral("terminal"), false},
            {QStringLiteral("contentVersion"), prep.contentVersion}};
}

// Asks the file channel whether a download would be allowed. If the only obstacle is an extract
// code and the body brings one, the code is verified and the channel asked again. The channel has
// the last word: a correct code alone does not make the answer ready.
QJsonObject KivsTaskDownloadService::taskFileDownloadAuthorize(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return {};
    const QString id = kivsReqString(body, QStringLiteral("id"));
    const QString taskId = kivsReqString(body, QStringLiteral("taskId"), id);
    const QString fileId = kivsReqString(body, QStringLiteral("fileId"));
    if (taskId.isEmpty() || fileId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_file_id"), 400);

    AuthOriginalRequest request;
    // Describes the GET that would fetch the file. The same request is used for both checks, so
    // the second can differ only through what the verification changed.
    request.target.kind = KivsRequestKind::TaskDownload;
    request.method = QStringLiteral("GET");
    request.target.corpId = ctx.corpId;
    request.target.taskId = taskId;
    request.target.fileId = fileId;
    const KivsFileChannelAuth channel(m_config, m_db);
    AuthRequestDecision decision = channel.authorizeDownload(user, request, KivsDownloadUse::Check);
    // Three spellings are accepted, each the default of the one before. With extract_code "A" and
    // code "B" the result is "A".
    const QString code = kivsReqString(
        body, QStringLiteral("extractCode"),
        kivsReqString(body, QStringLiteral("extract_code"), kivsReqString(body, QStringLiteral("code"))));

    QString policyId;
    QString grantId;
    // A code is looked at only when the channel asks for one. If the first check already allows
    // the download, policyId and grantId stay empty in the answer.
    if (decision.error == QLatin1String("extract_code_required") && !code.isEmpty()) {
        {
            // The preference order matches outboundPolicyForTaskFile and must stay in step with
            // it. Otherwise the code could be verified against a different policy from the one the
            // summary shows.
            KivsCachedSql q(m_db,
                            "SELECT policy_id FROM file_outbound_policy WHERE tenant_id=? AND task_id=? AND "
                            "(file_id=? OR file_id IS NULL OR file_id='') ORDER BY CASE WHEN file_id=? THEN 0 "
                            "ELSE 1 END, updated_at DESC, id DESC LIMIT 1",
                            {ctx.tenantId, taskId, fileId, fileId});
            if (!q.ok())
                return kivsFail(err, status, QStringLiteral("file_policy_download_query_failed:") + q.error(), 500);
            if (!q.next())
                return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
            policyId = q.value(0).toString();
        }
        QString verifyErr;
        int verifyStatus = 200;
        const QJsonObject answer = kivsTaskFileExtractVerifyCode(
            m_config, m_db, user,
            {{QStringLiteral("policyId"), policyId}, {QStringLiteral("extractCode"), code}}, &verifyErr,
            &verifyStatus);
        // Status and error text are tested separately, so either one alone is enough to refuse.
        if (verifyStatus < 200 || verifyStatus > 299)
            return kivsFail(err, status, orDefault(verifyErr, "extract_code_required"), verifyStatus);
        if (!verifyErr.isEmpty())
            return kivsFail(err, status, verifyErr, verifyStatus);
        grantId = answer.value(QStringLiteral("grantId")).toString();
        // `decision` still holds the refusal from before the code was verified. Without this
        // second check the call would answer "extract_code_required" even after a correct code.
        decision = channel.authorizeDownload(user, request, KivsDownloadUse::Check);
    }
    if (decision.status < 200 || decision.status > 299)
        return kivsFail(err, status, orDefault(decision.error, "forbidden"), decision.status);
    kivsSetStatus(status, 200);
    return {{QStringLiteral("ready"), true},     {QStringLiteral("state"), QStringLiteral("ready")},
            {QStringLiteral("taskId"), taskId}, {QStringLiteral("fileId"), fileId},
            {QStringLiteral("policyId"), policyId}, {QStringLiteral("grantId"), grantId}};
}
