/*
 * Decides whether a user may download a file under its outbound policy, and turns a proved extract
 * code into a grant. verifyCode limits attempts, compares the code and stores a grant in
 * file_extract_grant; decideDownload later looks for that grant, so for a policy with a code the
 * verification has to come first. Both read the policy row afresh on each call, so a revoked or
 * lapsed policy also stops grants issued earlier. Counting of uses, downloads and attempts is left
 * to KivsExtractGrant, on the same connection. Refusals go back through the error text and HTTP
 * status, and those that concern the policy or code are mostly audited too.
 */
#include "filepolicy/kivs_file_policy.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_security.h"
#include "base/kivs_task_state.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "filepolicy/kivs_extract_code.h"
#include "filepolicy/kivs_extract_grant.h"
#include "filepolicy/kivs_file_policy_request.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

using kivs_file_policy::requestPolicyId;

namespace {

QString requestExtractCode(const QJsonObject &request)
{
    return kivs_file_policy::reqStringAny(request, {"code", "extractCode", "extract_code"});
}

// One pair of numbers serves both budgets in verifyCode: the attempts of public callers and the
// failures of signed-in ones. With windows aligned to the epoch, an attempt at second 125 counts
// in the window of seconds 120 to 179, and second 180 starts a fresh one.
constexpr int kVerifyAttemptLimit = kKivsExtractVerifyLimit;
constexpr int kVerifyWindowSeconds = kKivsExtractVerifyWindowSeconds;

// Joins the current milliseconds and 16 hex digits made from eight random bytes. The random part
// keeps ids of the same millisecond apart and stops one from being derived from its time of issue.
QString newGrantId()
{
    return QStringLiteral("FEG%1%2")
        .arg(QDateTime::currentMSecsSinceEpoch())
        .arg(QString::fromLatin1(randomBytes(8).toHex()));
}

// What a code verification reads of its policy.
struct VerifiedPolicy {
    QString taskId;
    QString fileId;
    // Empty for a policy without a code, which verifyCode refuses before any comparison.
    QByteArray codeHash;
    // For both bounds 0 stands for a NULL column and means no bound on that side.
    qint64 validFrom = 0;
    qint64 validUntil = 0;
    bool revoked = false;
    QString approval;
    // JSON text, parsed only by grantFileIdOf and only for library shares.
    QString recipientScope;
};

// The policy of the tenant; false when there is none or it could not be read.
bool readVerifiedPolicy(QSqlDatabase db, qint64 tenantId, const QString &policyId, VerifiedPolicy *p)
{
    KivsSql q(db,
              QStringLiteral("SELECT task_id, file_id, extract_code_hash, valid_from, valid_until, revoked_at IS NOT "
                             "NULL, approval_status, recipient_scope FROM file_outbound_policy WHERE tenant_id=? AND "
                             "policy_id=?"),
              {tenantId, policyId});
    if (!q.ok() || !q.next())
        return false;
    p->taskId = q.value(0).toString();
    p->fileId = q.value(1).isNull() ? QString() : q.value(1).toString();
    p->codeHash = q.value(2).isNull() ? QByteArray() : q.value(2).toByteArray();
    p->validFrom = q.value(3).isNull() ? 0 : q.value(3).toLongLong();
    p->validUntil = q.value(4).isNull() ? 0 : q.value(4).toLongLong();
    p->revoked = q.value(5).toInt() == 1;
    p->approval = q.value(6).toString();
    p->recipientScope = q.value(7).toString();
    return true;
}

// The file a grant of the policy covers: the policy's own, or none (every file) for a library
// share of several files, which one grant covers.
QString grantFileIdOf(const VerifiedPolicy &p)
{
    // Outside the library the scope text is never parsed, and the grant is as wide as the policy's
    // own file id.
    if (p.taskId != kKivsLibraryTaskId)
        return p.fileId;
    QJsonParseError parseErr;
    const QJsonDocument scope = QJsonDocument::fromJson(p.recipientScope.toUtf8(), &parseErr);
    // Two ids in "libraryFileIds" give an empty file id, which matches every file of the policy;
    // one id keeps the policy's own. Text that doesn't parse, or lacks the array, counts as size 0
    // and also falls through to the policy's file id, so bad data never widens a grant.
    if (parseErr.error == QJsonParseError::NoError
        && scope.object().value(QStringLiteral("libraryFileIds")).toArray().size() > 1)
        return QString();
    return p.fileId;
}

} // namespace

KivsFilePolicyService::KivsFilePolicyService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

KivsFilePolicyService::KivsFilePolicyService(const KivsConfig &config, QSqlDatabase db,
                                             const KivsTaskPlainCopies *plainCopies)
    : m_config(config)
    , m_db(db)
    , m_plainCopies(plainCopies)
{
}

bool KivsFilePolicyService::writeAudit(const AuthUser &user, const QString &eventType, const QString &resultStatus,
                                       const QString &errorCode, const QJsonObject &details, QString *err) const
{
    AuditEvent e;
    e.eventType = eventType;
    // The error code alone sets the severity; resultStatus has no part in it.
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
    // The extract code and a grant id each open the file to whoever holds them, and the log is
    // read by others than the link's creator: neither is kept there.
    e.details = details;
    // Only the event's copy is stripped. verifyCode passes in the very object it returns, and its
    // caller still needs the grant id there.
    e.details.remove(QStringLiteral("extractCode"));
    e.details.remove(QStringLiteral("grantId"));
    KivsAuditService audit(m_config, m_db);
    return audit.writeAuditEvent(e, err);
}

bool KivsFilePolicyService::canDownload(const AuthUser &user, const QString &corpId, const QString &taskId,
                                        const QString &fileId, bool consume, QString *err, int *status) const
{
    // Without `consume` this is a dry check that spends nothing, so a later consuming call can
    // still be refused if the last use went in between.
    return decideDownload(user, corpId, taskId, fileId, consume ? Use::Consume : Use::Check, err, status);
}

bool KivsFilePolicyService::canContinueDownload(const AuthUser &user, const QString &corpId, const QString &taskId,
                                                const QString &fileId, QString *err, int *status) const
{
    // For a download already under way: policy state, validity and mode are tested again, but
    // neither code nor count, because the download may itself have spent the last use.
    return decideDownload(user, corpId, taskId, fileId, Use::Continue, err, status);
}

// Picks the one policy that governs the file, tests its state, validity and mode, then checks or
// spends according to `use`. Returns true with status 204 when the download is allowed.
bool KivsFilePolicyService::decideDownload(const AuthUser &user, const QString &corpId, const QString &taskId,
                                           const QString &fileId, Use use, QString *errOut, int *statusOut) const
{
    // The refusal's code is needed for its audit record whether or not the caller asked for it.
    QString localErr;
    int localStatus = 0;
    // From here on both pointers are valid, which lets leftError read the text a KivsExtractGrant
    // call left even when the caller passed null.
    QString *err = errOut ? errOut : &localErr;
    int *status = statusOut ? statusOut : &localStatus;
    kivsSetStatus(status, 204);
    // One row decides. A policy naming the file beats one for the whole task however recently that
    // was updated; among equals the latest update wins, then the highest id. A refusal by the
    // file's own policy is therefore final, with no fall back to the task's.
    KivsCachedSql q(m_db,
              "SELECT corp_id, policy_id, permission_mode, extract_code_hash, valid_from, valid_until, "
                             "revoked_at IS NOT NULL, approval_status, extract_count_limit FROM file_outbound_policy "
                             "WHERE tenant_id=? AND task_id=? AND (file_id=? OR file_id='' OR file_id IS NULL) "
                             "ORDER BY CASE WHEN file_id=? THEN 0 ELSE 1 END, updated_at DESC, id DESC LIMIT 1",
              {user.tenantId, taskId, fileId, fileId});
    if (!q.ok()) {
        kivsFail(err, status, QStringLiteral("file_policy_download_query_failed:%1").arg(q.error()), 500);
        return false;
    }
    // A file that no policy covers is not restricted here.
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
    // A NULL limit reads as 0, which means unlimited.
    const qint64 limit = q.value(8).toLongLong();
    // The values are all copied out by now, so the statement can be released before the writes
    // below use the connection.
    q.finish();

    const QJsonObject details{{"policyId", policyId}, {"taskId", taskId}, {"fileId", fileId}};
    // For refusals whose text and status are already set; returning false lets callers end with
    // it. The outcome of the audit write does not alter the refusal.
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
    // Both ends are inclusive: with validUntil 1000 a download at second 1000 passes and one at
    // 1001 is refused. A validFrom of 0 never exceeds the current time, so it needs no test of its
    // own.
    if (validFrom > now || (validUntil > 0 && now > validUntil))
        return refuse(QStringLiteral("policy_expired"), 403);
    if (mode == QLatin1String("previewOnly"))
        return refuse(QStringLiteral("preview_only_download_denied"), 403);
    if (mode == QLatin1String("disabled"))
        return refuse(QStringLiteral("permission_denied"), 403);
    if (mode != QLatin1String("download"))
        return refuse(QStringLiteral("bad_permission_mode"), 409);
    // Must stay below the state, validity and mode tests and above everything that reads or spends
    // a count.
    if (use == Use::Continue)
        return true;

    // Without a code there is no grant to look for; the per-file count is the only limit left.
    if (!hasCode) {
        if (use == Use::Consume)
            return KivsExtractGrant::consumeFileCount(m_db, policyCorp, user.tenantId, policyId, fileId, limit, now,
                                                      err, status);
        return KivsExtractGrant::checkFileCount(m_db, user.tenantId, policyId, fileId, limit, err, status);
    }
    if (use == Use::Consume) {
        // The empty grant id lets any usable grant of this user serve. The call spends the grant
        // and the file's count in one transaction, so no separate checkFileCount is made before
        // it.
        if (KivsExtractGrant::consume(m_db, {user.tenantId, policyId, QString(), user.userId, taskId, fileId}, now,
                                      err, status))
            return true;
        // Only the lack of a usable grant is recorded as a denial; an exhausted count or a
        // database failure is reported through the error text and status alone.
        if (leftError() == QLatin1String("extract_code_required"))
            audited(leftError());
        return false;
    }
    if (!KivsExtractGrant::checkFileCount(m_db, user.tenantId, policyId, fileId, limit, err, status))
        return audited(leftError());
    // Applies the conditions of a usable grant without spending it. The test is <>0 rather than >0
    // because a negative count means unlimited: -1 passes, 0 is used up.
    KivsCachedSql g(m_db,
                    "SELECT 1 FROM file_extract_grant WHERE tenant_id=? AND policy_id=? AND user_id=? AND "
                    "task_id=? AND (file_id=? OR file_id='' OR file_id IS NULL) AND remaining_count<>0 AND "
                    "(valid_until IS NULL OR valid_until>=?) LIMIT 1",
                    {user.tenantId, policyId, user.userId, taskId, fileId, now});
    if (!g.ok())
        return refuse(QStringLiteral("extract_grant_validate_failed:%1").arg(g.error()), 500);
    if (!g.next())
        return refuse(QStringLiteral("extract_code_required"), 403);
    return true;
}

QJsonObject KivsFilePolicyService::extractVerifyCode(const AuthUser &caller, const QJsonObject &request, QString *err,
                                                     int *status) const
{
    // The empty client address matters only to the public budget; signed-in callers are counted by
    // user id.
    return verifyCode(caller, request, QString(), err, status);
}

QJsonObject KivsFilePolicyService::verifyCode(const AuthUser &caller, const QJsonObject &request,
                                              const QString &clientIp, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const QString policyId = requestPolicyId(request);
    const QString code = requestExtractCode(request);
    // Comes before any counting, so a request lacking either value costs no attempt.
    if (policyId.isEmpty() || code.isEmpty())
        return kivsFail(err, status, QStringLiteral("extract_code_required"), 400);
    // Anonymous holders share one budget per link and client address (whatever "grantId" they
    // send); signed-in users are held back only after failed attempts, so a recipient who holds
    // the code, and verifies it with every download, is never refused.
    const bool publicCaller = caller.actorType == KivsActorType::Public;
    // Runs before the transaction begins, so the place it takes survives the rollback of a wrong
    // code. Inside the transaction, each refusal would hand the public caller the attempt back.
    if (publicCaller
        && !KivsExtractGrant::enforcePublicRateLimit(m_db,
                                                     {caller.tenantId, caller.corpId, policyId, clientIp, QString(),
                                                      QStringLiteral("verify"), kVerifyAttemptLimit,
                                                      kVerifyWindowSeconds},
                                                     err, status))
        return {};

    // Copies of a QSqlDatabase share one connection, so a rollback through `db` also undoes what
    // was written through m_db.
    QSqlDatabase db = m_db;
    QString txErr;
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("extract_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);

    // A signed-in attempt is counted as a failure under the write lock before its code is
    // compared, so attempts running at once cannot all read a count below the limit. The count
    // stays only with a wrong code: every other refusal rolls it back, and a right code gives it
    // back before the commit.
    KivsVerifyAttempt attempt{caller.tenantId, caller.corpId, policyId, caller.userId};
    // Five wrong codes in one window fill the limit of 5, and the sixth attempt is refused here
    // without its code being compared. The call also records the window in `attempt`, which
    // returnVerifyAttempt needs to find the same row.
    if (!publicCaller
        && !KivsExtractGrant::countVerifyAttempt(m_db, &attempt, kVerifyAttemptLimit, kVerifyWindowSeconds, err,
                                                 status)) {
        db.rollback();
        return {};
    }

    VerifiedPolicy policy;
    if (!readVerifiedPolicy(m_db, caller.tenantId, policyId, &policy)) {
        db.rollback();
        return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
    }
    const QString &taskId = policy.taskId;
    const QString &fileId = policy.fileId;
    const qint64 validUntil = policy.validUntil;

    const QJsonObject ids{{QStringLiteral("policyId"), policyId},
                          {QStringLiteral("taskId"), taskId},
                          {QStringLiteral("fileId"), fileId}};
    // Every refusal from here on leaves no grant behind and is audited after the transaction ends.
    const auto refused = [&](const QString &code, int httpStatus) {
        // Leaves the transaction alone, for use once it has ended; while it is open, `refuse` is
        // the one to call.
        kivsFail(err, status, code, httpStatus);
        writeAudit(caller, QStringLiteral("file.extract.code.failure"), QStringLiteral("failure"), code, ids);
        return QJsonObject();
    };
    const auto refuse = [&](const QString &code, int httpStatus) {
        // The rollback has to precede the audit record, which is written on the same connection
        // and would otherwise be undone with the rest.
        db.rollback();
        return refused(code, httpStatus);
    };

    {
        QString stateErr;
        int stateStatus = 0;
        if (!KivsExtractGrant::requireApprovedPolicyState(policy.revoked, policy.approval, &stateErr, &stateStatus))
            return refuse(stateErr, 403);
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The same inclusive bounds as in decideDownload, so a grant is not issued at a moment when
    // the download itself would be refused as expired.
    if ((policy.validFrom > 0 && now < policy.validFrom) || (validUntil > 0 && validUntil < now))
        return refuse(QStringLiteral("policy_expired"), 403);
    // A policy without a code answers as a wrong code does, so neither tells the other apart.
    if (policy.codeHash.isEmpty() || !constantTimeEquals(policy.codeHash, policyCodeHash(m_config, code))) {
        if (publicCaller)
            return refuse(QStringLiteral("extract_code_required"), 403);
        // The transaction holds nothing but the signed-in caller's counted failure: kept.
        QString commitErr;
        // Committing instead of rolling back is what makes the failure count towards the limit.
        // The audit record follows the commit and so is not part of this transaction.
        if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("extract_tx_commit_failed")))
            return kivsFail(err, status, commitErr, 500);
        return refused(QStringLiteral("extract_code_required"), 403);
    }
    if (!publicCaller) {
        QString dbErr;
        // Still uncommitted at this point: if a later step refuses, the rollback undoes the count
        // and its return together, and the user's failures stand as they were before the call.
        if (!KivsExtractGrant::returnVerifyAttempt(m_db, attempt, &dbErr)) {
            db.rollback();
            return kivsFail(err, status, QStringLiteral("extract_verify_limit_upsert_failed:%1").arg(dbErr), 500);
        }
    }

    // Policies under the library task id skip this check; any other needs its task to exist, not
    // be cancelled and be approved before a grant is issued.
    if (taskId != kKivsLibraryTaskId) {
        KivsSql q(m_db,
                  QStringLiteral("SELECT status, cancelled_at, COALESCE(approval_status, 'approved') FROM task WHERE "
                                 "tenant_id=? AND task_id=?"),
                  {caller.tenantId, taskId});
        if (!q.ok()) {
            // Copied before `refuse` rolls back, as the message is built from the statement's own
            // error.
            const QString text = q.error();
            return refuse(QStringLiteral("extract_task_lookup_failed:%1").arg(text), 500);
        }
        if (!q.next()) {
            q.finish();
            return refuse(QStringLiteral("file_not_found"), 404);
        }
        // Any one sign of a stopped task is enough: the status, a cancellation time or an approval
        // other than "approved". The query turns a NULL approval into "approved", so tasks without
        // one pass. The values are read before finish() releases the row.
        const bool conflict = kivsParseTaskStatus(q.value(0).toString()) == KivsTaskStatus::Cancelled
                              || !q.value(1).isNull() || q.value(2).toString() != QLatin1String("approved");
        q.finish();
        if (conflict)
            return refuse(QStringLiteral("state_conflict"), 409);
    }

    const QString grantId = newGrantId();
    {
        QString dbErr;
        // The grant takes over the policy's end, so it lapses with the policy, and 0 gives it
        // none. Its file id can be empty for a library share of several files, while the result
        // below still names the policy's own file.
        if (!KivsExtractGrant::issueGrant(m_db, {caller.corpId, caller.tenantId, grantId, policyId, caller.userId,
                                                 taskId, grantFileIdOf(policy), validUntil, now},
                                          &dbErr)) {
            db.rollback();
            return kivsFail(err, status, QStringLiteral("extract_grant_failed:%1").arg(dbErr), 500);
        }
    }
    QString commitErr;
    // The grant id is handed out only after this succeeds, so a caller never receives one whose
    // row was not stored.
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("extract_tx_commit_failed")))
        return kivsFail(err, status, commitErr, 500);

    const QJsonObject result{{QStringLiteral("grantId"), grantId},
                             {QStringLiteral("policyId"), policyId},
                             {QStringLiteral("taskId"), taskId},
                             {QStringLiteral("fileId"), fileId}};
    // The grant is already committed, so the outcome of this write changes nothing for the caller.
    writeAudit(caller, QStringLiteral("file.extract.code.success"), QStringLiteral("success"), QString(), result);
    return result;
}
