// Password change flows: the signed-in change, the completion of a change the sign-in demanded,
// and the one replacement both (and the administrator reset) end in. A replacement stores the new
// record, raises the credential version, revokes every open session, fails every open one-time-code
// challenge and writes its audit record, all in one transaction.
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_auth_internal.h"
#include "identity/kivs_password_service.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

namespace kivsauth {
// Defined in kivs_password_service.cpp and declared again here, so both signatures have to change
// together or the link fails.
bool passwordRecordMatches(const QByteArray &pepper, const QString &password, const QByteArray &storedHash,
                           const QByteArray &salt, int iterations);
}

namespace {

// The answer shared by both change flows. Signing in again is always required, because the
// replacement revokes every open session of the user, including the one that asked for the change.
QJsonObject changedAnswer(const CredentialChangeResult &r)
{
    return QJsonObject{{QStringLiteral("changed"), true},
                       {QStringLiteral("revokedSessionCount"), r.revokedSessionCount},
                       {QStringLiteral("invalidatedChallengeCount"), r.invalidatedChallengeCount},
                       {QStringLiteral("reauthenticationRequired"), true}};
}

// The type of "username" decides, not its content: a string or number there is used even when it
// is empty, and "userId" is then ignored. A missing, null, boolean or structured "username" falls
// back to "userId".
QString usernameMember(const QJsonObject &body)
{
    const QJsonValue v = body.value(QStringLiteral("username"));
    return (v.isString() || v.isDouble()) ? kivsReqString(body, QStringLiteral("username"))
                                          : kivsReqString(body, QStringLiteral("userId"));
}

// Same rule as usernameMember: "oldPasswd" wins when it is a string or number, otherwise "passwd"
// is read.
QString oldPasswordMember(const QJsonObject &body)
{
    const QJsonValue v = body.value(QStringLiteral("oldPasswd"));
    return (v.isString() || v.isDouble()) ? kivsReqPassword(body, QStringLiteral("oldPasswd"))
                                          : kivsReqPassword(body, QStringLiteral("passwd"));
}

} // namespace

// Takes material that is already derived, so no slow hashing happens while the write transaction
// is open. With callerTransaction set it neither begins, commits nor rolls back; the caller must
// roll back on false, since earlier statements may already have run. The result is filled only on
// success.
bool KivsPasswordService::replaceUserPassword(const CredentialPasswordReplacement &replacement, CredentialChangeResult *result,
                                              QString *err, int *status)
{
    const qint64 userId = replacement.userId;
    const qint64 tenantId = replacement.tenantId;
    const QString &corpId = replacement.corpId;
    const CredentialPasswordMaterial &material = replacement.material;
    const bool mustChange = replacement.mustChange;
    const bool callerTransaction = replacement.callerTransaction;
    kivsSetStatus(status, 200);
    if (userId <= 0 || tenantId <= 0 || corpId.trimmed().isEmpty()) {
        kivsSetErr(err, QStringLiteral("user_not_found"));
        kivsSetStatus(status, 404);
        return false;
    }
    // createPasswordHashes leaves an empty record where a derivation failed. It is refused here,
    // before a transaction opens, so no account ends up with a password record that nothing can
    // match.
    if (material.salt.isEmpty() || material.passwordHash.isEmpty() || material.iterations <= 0) {
        kivsSetErr(err, QStringLiteral("credential_password_material_invalid"));
        kivsSetStatus(status, 500);
        return false;
    }
    if (!callerTransaction
        && !kivsBeginWriteTransaction(m_db, err, QStringLiteral("credential_change_tx_begin_failed"), 5)) {
        kivsSetStatus(status, 500);
        return false;
    }
    // Each failure after the transaction has begun and before the commit leaves through this
    // lambda, so the rollback cannot be forgotten. With a detail the error reads "code:detail",
    // otherwise only the code.
    const auto failWith = [&](const QString &code, int st, const QString &detail) {
        if (!callerTransaction)
            m_db.rollback();
        kivsSetErr(err, detail.isEmpty() ? code : code + QLatin1Char(':') + detail);
        kivsSetStatus(status, st);
        return false;
    };
    // One time stamp serves all three updates, so the password change, the revoked sessions and
    // the failed challenges carry the same second.
    const qint64 t = now();
    // Versions start at 1, so an expected version of 0 or less is treated as 1.
    const int version = std::max(1, replacement.expectedCredentialVersion);
    {
        // The expected version in the WHERE clause guards against lost updates. If two changes
        // both read version 3, the first stores 4 and the second matches no row. The same
        // statement clears the failure count and the lock, so the new password can be used at
        // once.
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral(
            "UPDATE app_user SET password_hash=?, salt=?, algo='pbkdf2_sha256', iterations=?, pepper_version=1,"
            " password_changed_at=?, failed_login_count=0, locked_until=NULL, must_change_password=?,"
            " credential_version=credential_version+1, updated_at=?"
            " WHERE id=? AND tenant_id=? AND corp_id=? AND status!=9 AND credential_version=?"));
        q.addBindValue(material.passwordHash);
        q.addBindValue(material.salt);
        q.addBindValue(material.iterations);
        q.addBindValue(t);
        q.addBindValue(mustChange ? 1 : 0);
        q.addBindValue(t);
        q.addBindValue(userId);
        q.addBindValue(tenantId);
        q.addBindValue(corpId);
        q.addBindValue(version);
        if (!q.exec())
            return failWith(QStringLiteral("credential_change_failed"), 500, q.lastError().text());
        // No matching row usually means another change came first, but a missing user, another
        // tenant or corp, or status 9 gives the same 409.
        if (q.numRowsAffected() < 1)
            return failWith(QStringLiteral("credential_changed_concurrently"), 409, QString());
    }
    int revoked = 0;
    {
        // Only sessions still open are touched, so earlier revocation times survive and the count
        // covers just those ended now. numRowsAffected can be -1 when the driver cannot tell,
        // which is reported as 0.
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("UPDATE auth_session SET revoked_at=? WHERE user_id=? AND revoked_at IS NULL"));
        q.addBindValue(t);
        q.addBindValue(userId);
        if (!q.exec())
            return failWith(QStringLiteral("credential_session_revoke_failed"), 500, q.lastError().text());
        revoked = std::max(0, q.numRowsAffected());
    }
    int invalidated = 0;
    {
        // Open means neither consumed nor failed. Without this step, a sign-in begun with the old
        // password could still be completed with its one-time code.
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("UPDATE auth_mfa_challenge SET failed_at=? WHERE user_id=? AND consumed_at IS NULL"
                                 " AND failed_at IS NULL"));
        q.addBindValue(t);
        q.addBindValue(userId);
        if (!q.exec())
            return failWith(QStringLiteral("credential_mfa_invalidate_failed"), 500, q.lastError().text());
        invalidated = std::max(0, q.numRowsAffected());
    }
    {
        // The actor is whoever made the change and targetUserId is whose password it was; they
        // differ when an administrator resets it. The id is written as text because a reader that
        // holds JSON numbers as doubles loses exactness above 2^53.
        AuditEvent e;
        e.eventType = replacement.eventType.isEmpty() ? QStringLiteral("credential.password.changed")
                                                   : replacement.eventType;
        e.severity = QStringLiteral("info");
        e.corpId = corpId;
        e.tenantId = tenantId;
        e.nodeId = m_config.nodeId;
        e.userId = replacement.actor.userId;
        e.username = replacement.actor.username;
        e.status = QStringLiteral("success");
        e.details = QJsonObject{{QStringLiteral("targetUserId"), QString::number(userId)},
                                {QStringLiteral("mustChangePassword"), mustChange},
                                {QStringLiteral("revokedSessionCount"), revoked},
                                {QStringLiteral("invalidatedChallengeCount"), invalidated},
                                {QStringLiteral("credentialVersion"), version + 1}};
        KivsAuditService audit(m_config, m_db);
        QString auditErr;
        // An audit record that cannot be written undoes the change, so no password is replaced
        // without a trace.
        if (!audit.writeAuditEvent(e, &auditErr))
            return failWith(QStringLiteral("credential_audit_failed"), 500, auditErr);
    }
    if (!callerTransaction && !kivsCommitOrRollback(m_db, err, QStringLiteral("credential_change_tx_commit_failed"))) {
        kivsSetStatus(status, 500);
        return false;
    }
    // Reached after the commit when the transaction is this method's own. The update matched the
    // row at exactly this version and added one, so version + 1 is the stored value without
    // reading it back.
    if (result) {
        result->revokedSessionCount = revoked;
        result->invalidatedChallengeCount = invalidated;
        result->credentialVersion = version + 1;
    }
    return true;
}

// Checks run from cheap to costly: the fields first, then one derivation for the old password,
// then the corp's rules and a second derivation for the new one. An empty object means failure,
// with err and status saying why.
QJsonObject KivsPasswordService::changePassword(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    if (err)
        err->clear();
    kivsSetStatus(status, 200);
    const QString oldPw = kivsReqPassword(body, QStringLiteral("oldPasswd"));
    const QString newPw = kivsReqPassword(body, QStringLiteral("newPasswd"));
    const QString confirmPw = kivsReqPassword(body, QStringLiteral("confirmPasswd"));
    const auto fail = [&](const QString &code, int st) { return kivsFail(err, status, code, st); };
    if (oldPw.isEmpty() || newPw.isEmpty() || confirmPw.isEmpty())
        return fail(QStringLiteral("missing_password"), 400);
    if (newPw != confirmPw)
        return fail(QStringLiteral("password_confirm_mismatch"), 400);
    if (oldPw == newPw)
        return fail(QStringLiteral("password_unchanged"), 400);
    // A user without a corp takes the configured one except in Multi mode, where there is no
    // single corp to assume. An empty corpId that gets as far as replaceUserPassword is refused
    // there as user_not_found.
    QString corpId = user.corpId;
    if (corpId.isEmpty() && m_config.tenant.mode != KivsTenantMode::Multi)
        corpId = m_config.tenant.corpId;
    QString vErr;
    // The open session is not enough; the old password has to be proven again. Each failure here
    // answers 403, whether the password is wrong, the user is disabled or the record uses another
    // algorithm.
    if (!verifyPassword(user.userId, oldPw, &vErr))
        return fail(vErr.isEmpty() ? QStringLiteral("invalid_credentials") : vErr, 403);
    CredentialPasswordMaterial material;
    if (!prepareNewPassword(corpId, newPw, &material, err, status))
        return {};
    CredentialPasswordReplacement replacement;
    replacement.userId = user.userId;
    replacement.tenantId = user.tenantId;
    replacement.corpId = corpId;
    // The version comes from the signed-in user, not from a fresh read. If the password was
    // replaced after that user was loaded, the update matches no row and the answer is 409.
    replacement.expectedCredentialVersion = user.credentialVersion;
    replacement.material = material;
    replacement.actor = user;
    replacement.eventType = QStringLiteral("credential.password.changed");
    CredentialChangeResult result;
    if (!replaceUserPassword(replacement, &result, err, status))
        return {};
    return changedAnswer(result);
}

// Works without a session, so it repeats the checks of a sign-in itself: the lock, the algorithm,
// the password, the account's state and its age. It then asks whether a change is really due, and
// only after that derives and stores the new record.
QJsonObject KivsPasswordService::changePasswordByCredential(const QJsonObject &body, QString *err, int *status)
{
    if (err)
        err->clear();
    kivsSetStatus(status, 200);
    const auto fail = [&](const QString &code, int st) { return kivsFail(err, status, code, st); };
    QString corpId = kivsReqString(body, QStringLiteral("corpId"));
    const bool multi = m_config.tenant.mode == KivsTenantMode::Multi;
    // Only Single mode fills in the configured corp. In a mode that is neither Single nor Multi,
    // the body must name it or the request ends with missing_password_change_fields.
    if (m_config.tenant.mode == KivsTenantMode::Single && corpId.isEmpty())
        corpId = m_config.tenant.corpId;
    const QString username = usernameMember(body);
    const QString oldPw = oldPasswordMember(body);
    const QString newPw = kivsReqPassword(body, QStringLiteral("newPasswd"));
    const QString confirmPw = kivsReqPassword(body, QStringLiteral("confirmPasswd"));
    if ((corpId.isEmpty() && !multi) || username.isEmpty() || oldPw.isEmpty() || newPw.isEmpty() || confirmPw.isEmpty())
        return fail(QStringLiteral("missing_password_change_fields"), 400);
    if (newPw != confirmPw)
        return fail(QStringLiteral("password_confirm_mismatch"), 400);
    if (oldPw == newPw)
        return fail(QStringLiteral("password_unchanged"), 400);

    // The columns are read by position further down, value(0) to value(15), so a column added in
    // the middle shifts the ones after it. The COALESCE calls turn NULL into neutral values: no
    // failures, no lock, version 1. The corp itself must have status 0 or no row is found.
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral(
        "SELECT u.id, u.status, u.created_at, COALESCE(u.failed_login_count, 0), COALESCE(u.locked_until, 0), t.id,"
        " COALESCE(u.credential_version, 1), COALESCE(NULLIF(TRIM(u.display_name), ''), u.username), u.role,"
        " u.password_hash, u.salt, u.algo, u.iterations, COALESCE(u.must_change_password, 0),"
        " u.last_login_at IS NULL, " KIVS_PASSWORD_TIME_SQL
        " FROM tenant_corp t JOIN app_user u ON u.username=?"
        " AND (u.tenant_id=t.id OR (u.tenant_id IS NULL AND u.corp_id=t.corp_id))"
        " WHERE t.corp_id=? AND t.status=0 LIMIT 1"));
    q.addBindValue(username);
    q.addBindValue(corpId);
    if (!q.exec())
        return fail(QStringLiteral("user_lookup_failed:%1").arg(q.lastError().text()), 500);
    if (!q.next()) {
        // An unknown account costs the same derivation as a known one, so timing does not tell them apart.
        pbkdf2Sha256(m_config.auth.passwordPepper + oldPw.toUtf8(), QByteArray(kKivsPasswordSaltBytes, '\0'),
                     kKivsPasswordIterations, kKivsPasswordHashBytes);
        return fail(QStringLiteral("invalid_credentials"), 401);
    }
    const qint64 userId = q.value(0).toLongLong();
    const qint64 userStatus = q.value(1).toLongLong();
    const qint64 createdAt = q.value(2).toLongLong();
    const int failedCount = q.value(3).toInt();
    const qint64 lockedUntil = q.value(4).toLongLong();
    const qint64 tenantId = q.value(5).toLongLong();
    const int credentialVersion = q.value(6).toInt();
    const QString displayName = q.value(7).toString();
    const QString role = q.value(8).toString();
    const QByteArray storedHash = q.value(9).toByteArray();
    const QByteArray salt = q.value(10).toByteArray();
    const QString algo = q.value(11).toString();
    const int iterations = q.value(12).toInt();
    const bool mustChangeFlag = q.value(13).toLongLong() != 0;
    const bool neverSignedIn = q.value(14).toLongLong() != 0;
    const qint64 passwordTime = q.value(15).toLongLong();
    // Ends the read before later steps write through the same connection.
    q.finish();

    // An empty policy without an error is not a failure. Its members then read as 0 and false,
    // which switches off the account age limit, the password age limit and the forced first
    // change.
    const QJsonObject policy = KivsAccountPolicy(m_config, m_db, m_nowSecs).accountPolicyRow(corpId, err, status);
    if (policy.isEmpty() && err && !err->isEmpty())
        return {};
    const qint64 t = now();
    // The lock is told whatever the password; account state is told only to whoever proves it.
    if (t < lockedUntil)
        return fail(QStringLiteral("account_locked"), 401);
    if (algo != QLatin1String("pbkdf2_sha256") || iterations <= 0)
        return fail(QStringLiteral("unsupported_password_algo"), 401);
    // A wrong password here is recorded through the same method of KivsAuth that sign-in failures
    // use, with this service's clock, so guesses on this route count as well. If recording reports
    // an error of its own, that code is returned in place of invalid_credentials, still with 401.
    if (!kivsauth::passwordRecordMatches(m_config.auth.passwordPepper, oldPw, storedHash, salt, iterations)) {
        QString recordErr;
        KivsAuth signIn(m_config, m_db);
        signIn.setClock(m_nowSecs);
        if (!signIn.recordLoginFailure(userId, failedCount, policy, &recordErr) || !recordErr.isEmpty())
            return fail(recordErr.isEmpty() ? QStringLiteral("invalid_credentials") : recordErr, 401);
        return fail(QStringLiteral("invalid_credentials"), 401);
    }
    if (userStatus != 0)
        return fail(QStringLiteral("user_disabled"), 403);
    // Held in 64 bits because the product with 86400 outgrows an int: 30000 days are 2592000000
    // seconds. With 30 days the account expires exactly 2592000 seconds after createdAt; 0 days or
    // an unknown creation time means no limit.
    const qint64 validDays = policy.value(QStringLiteral("accountValidDays")).toInt();
    if (validDays > 0 && createdAt > 0 && t >= createdAt + validDays * 86400)
        return fail(QStringLiteral("account_expired"), 401);
    // Without a session this route must not become a second way to change any password: only an
    // account that sign-in sends here (must-change flag, forced first change, expired password).
    const qint64 maxAgeDays = policy.value(QStringLiteral("passwordMaxAgeDays")).toInt();
    const bool expired = maxAgeDays > 0 && passwordTime > 0 && t >= passwordTime + maxAgeDays * 86400;
    // Applies to an account that has never signed in and whose password is no newer than the
    // account. Created at 1000 with password time 1000 it is forced; with password time 2000 the
    // password was set later, so it is not.
    const bool forcedFirst = policy.value(QStringLiteral("forceInitialPasswordChange")).toBool() && neverSignedIn
        && createdAt >= passwordTime;
    if (!mustChangeFlag && !expired && !forcedFirst)
        return fail(QStringLiteral("password_change_not_required"), 403);

    CredentialPasswordReplacement replacement;
    if (!prepareNewPassword(corpId, newPw, &replacement.material, err, status))
        return {};
    replacement.userId = userId;
    replacement.tenantId = tenantId;
    replacement.corpId = corpId;
    // This version was read before the slow derivations. A change stored by someone else in the
    // meantime makes the replacement fail with 409 and is not overwritten.
    replacement.expectedCredentialVersion = credentialVersion;
    // The account changes its own password: it is the actor of the record.
    AuthUser &actor = replacement.actor;
    actor.userId = userId;
    actor.tenantId = tenantId;
    actor.corpId = corpId;
    actor.username = username;
    actor.displayName = displayName;
    actor.role = role;
    actor.actorType = KivsActorType::Tenant;
    // Known to be 0 at this point, since any other status was turned away above.
    actor.status = 0;
    actor.credentialVersion = credentialVersion;
    // A separate event type lets the audit tell a demanded change from one the user chose to make.
    replacement.eventType = QStringLiteral("credential.password.required_change_completed");
    CredentialChangeResult result;
    if (!replaceUserPassword(replacement, &result, err, status))
        return {};
    return changedAnswer(result);
}
