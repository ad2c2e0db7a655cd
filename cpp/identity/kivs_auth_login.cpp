// Credential verification of tenant users (with failure counting, time locks, account expiry,
// password age and forced first change) and of platform administrators.
#include "base/kivs_error.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_auth_internal.h"

#include <QDateTime>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>

KivsAuth::KivsAuth(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Seconds since the epoch. When m_nowSecs is set it replaces the system clock, so locks, expiry
// and password age are all judged by that one source.
qint64 KivsAuth::now() const
{
    return m_nowSecs ? m_nowSecs() : QDateTime::currentSecsSinceEpoch();
}

bool KivsAuth::execWrite(QSqlQuery &query) const
{
    return kivsauth::execAuthWriteWithStorageRecovery(m_config, m_db, query);
}

namespace kivsauth {
// Declared here by hand, so a change to its parameters has to be repeated here or the program no
// longer links.
bool passwordRecordMatches(const QByteArray &pepper, const QString &password, const QByteArray &storedHash,
                           const QByteArray &salt, int iterations);
}

namespace {

// Failed sign-ins of platform administrators. Their table has no counter columns, so the count
// and the lock live in the process, keyed by database file and account id; only accounts that
// exist are counted, so unknown names cannot grow the table.
struct PlatformFailures {
    // Wrong passwords since the last successful sign-in. A lock that runs out does not reset it,
    // so the next wrong password locks the account again at once.
    int count = 0;
    // Epoch seconds; the account is locked while now() is below this value and open from that
    // second on.
    qint64 lockedUntil = 0;
};

// Shared by the KivsAuth objects of the process, so byAccount is read and changed only with the
// mutex held.
struct PlatformFailureTable {
    QMutex mutex;
    QHash<QString, PlatformFailures> byAccount;
};

PlatformFailureTable &platformFailureTable()
{
    static PlatformFailureTable table;
    return table;
}

// The newline keeps path and id apart: path "a1" with id 2 and path "a" with id 12 would otherwise
// both give "a12". Two databases in one process count separately even for equal ids.
QString platformFailureKey(const KivsConfig &config, qint64 accountId)
{
    return config.dbPath + QLatin1Char('\n') + QString::number(accountId);
}

// One account as the sign-in check needs it: `user` is what callers receive, the other fields only
// serve to judge the attempt.
struct LocalUserRow {
    AuthUser user;
    qint64 status = 0;
    qint64 createdAt = 0;
    // Holds until recordLoginSuccess stamps last_login_at for the first time.
    bool neverSignedIn = true;
    qint64 passwordTime = 0;
    int failedCount = 0;
    qint64 lockedUntil = 0;
    bool mustChange = false;
    QByteArray passwordHash;
    QByteArray salt;
    QString algo;
    int iterations = 0;
};

// What an unknown account costs: the same derivation a known one does, so the answer's timing
// does not tell a wrong user name from a wrong password.
void deriveDummyPasswordHash(const QByteArray &pepper, const QString &password)
{
    // The result is dropped, as only the work counts. Salt length, iterations and hash size have
    // to stay the ones createPasswordHash uses, or the cost drifts from that of a real record.
    pbkdf2Sha256(pepper + password.toUtf8(), QByteArray(KivsAuth::kPasswordSaltBytes, '\0'),
                 KivsAuth::kPasswordIterations, KivsAuth::kPasswordHashBytes);
}

// False covers an unknown or inactive corp, an unknown user and a failed query alike, and leaves
// *row untouched. The caller gives them one answer.
bool readLocalUser(QSqlDatabase db, const QString &corpId, const QString &username, LocalUserRow *row)
{
    QSqlQuery q(db);
    // An account belongs to the tenant by tenant_id or, when that is NULL, by corp_id;
    // COALESCE(u.tenant_id, t.id) then gives it the tenant's id. Columns are read below by
    // position, so a change to this list shifts the indexes.
    q.prepare(QStringLiteral(
        "SELECT u.id, t.corp_id, u.username, u.role, u.status, u.created_at, u.last_login_at IS NULL,"
        " " KIVS_PASSWORD_TIME_SQL ", COALESCE(u.failed_login_count, 0),"
        " COALESCE(u.locked_until, 0), COALESCE(u.must_change_password, 0), COALESCE(u.tenant_id, t.id),"
        " COALESCE(NULLIF(TRIM(u.display_name), ''), u.username), COALESCE(u.credential_version, 1),"
        " u.password_hash, u.salt, u.algo, u.iterations"
        " FROM tenant_corp t JOIN app_user u ON u.username=?"
        " AND (u.tenant_id=t.id OR (u.tenant_id IS NULL AND u.corp_id=t.corp_id))"
        " WHERE t.corp_id=? AND t.status=0 LIMIT 1"));
    // The user name is bound first because its placeholder stands in the JOIN, ahead of the WHERE
    // clause.
    q.addBindValue(username);
    q.addBindValue(corpId);
    if (!q.exec() || !q.next())
        return false;
    row->user = AuthUser();
    row->user.userId = q.value(0).toLongLong();
    row->user.corpId = q.value(1).toString();
    row->user.username = q.value(2).toString();
    row->user.role = q.value(3).toString();
    row->status = q.value(4).toLongLong();
    row->createdAt = q.value(5).toLongLong();
    row->neverSignedIn = q.value(6).toLongLong() != 0;
    row->passwordTime = q.value(7).toLongLong();
    row->failedCount = q.value(8).toInt();
    row->lockedUntil = q.value(9).toLongLong();
    row->mustChange = q.value(10).toLongLong() != 0;
    row->user.tenantId = q.value(11).toLongLong();
    row->user.displayName = q.value(12).toString();
    row->user.credentialVersion = q.value(13).toInt();
    row->passwordHash = q.value(14).toByteArray();
    row->salt = q.value(15).toByteArray();
    row->algo = q.value(16).toString();
    row->iterations = q.value(17).toInt();
    row->user.actorType = KivsActorType::Tenant;
    // The account's real status stays in row->status; verifyLocalLogin refuses a nonzero one
    // before this user reaches admit or the caller.
    row->user.status = 0;
    return true;
}

} // namespace

// The order of the checks is part of the contract: lock, password, account state, admit, and only
// then the recorded success. Only a wrong password raises the failure count, and *user is written
// only on full success. A refusal by admit leaves *err as it was, so the caller has to note the
// reason itself, as login does with policyRefused.
bool KivsAuth::verifyLocalLogin(const QString &corpId, const QString &username, const QString &password,
                                AuthUser *user, QString *err, const std::function<bool(const AuthUser &)> &admit)
{
    LocalUserRow row;
    if (!readLocalUser(m_db, corpId, username, &row)) {
        deriveDummyPasswordHash(m_config.auth.passwordPepper, password);
        kivsSetErr(err, QStringLiteral("invalid_credentials"));
        return false;
    }
    // Read once, so the lock, both expiry checks and the recorded sign-in time agree on the same
    // instant.
    const qint64 t = now();
    QString policyErr;
    const QJsonObject policy
        = KivsAccountPolicy(m_config, m_db, m_nowSecs).accountPolicySettings(row.user.corpId, &policyErr, nullptr);
    // Only an empty policy with an error text stops the sign-in. An empty one without error goes
    // on with its limits read as 0 or false, which turns those checks off.
    if (policy.isEmpty() && !policyErr.isEmpty()) {
        kivsSetErr(err, policyErr);
        return false;
    }
    // A lock is told whatever the password; the account's state (disabled, expired) only to whoever
    // has proved its password, so it cannot be probed without it.
    if (t < row.lockedUntil) {
        kivsSetErr(err, QStringLiteral("account_locked"));
        return false;
    }
    // Such a record cannot be recomputed, so the password stays untested and the attempt is not
    // counted as a failure.
    if (row.algo != QLatin1String("pbkdf2_sha256") || row.iterations <= 0) {
        kivsSetErr(err, QStringLiteral("unsupported_password_algo"));
        return false;
    }
    if (!kivsauth::passwordRecordMatches(m_config.auth.passwordPepper, password, row.passwordHash, row.salt,
                                         row.iterations)) {
        QString recordErr;
        // Two outcomes replace "invalid_credentials" here: a failed write (false), and the attempt
        // that reached the limit (true with "account_locked" in recordErr).
        if (!recordLoginFailure(row.user.userId, row.failedCount, policy, &recordErr) || !recordErr.isEmpty()) {
            kivsSetErr(err, recordErr);
            return false;
        }
        kivsSetErr(err, QStringLiteral("invalid_credentials"));
        return false;
    }
    if (row.status != 0) {
        kivsSetErr(err, QStringLiteral("user_disabled"));
        return false;
    }
    // Held in 64 bits because the product can outgrow an int: 30000 days are 2592000000 seconds.
    // With 30 days the account expires exactly 2592000 seconds after createdAt; 0 days turns the
    // check off.
    const qint64 validDays = policy.value(QStringLiteral("accountValidDays")).toInt();
    if (validDays > 0 && row.createdAt > 0 && t >= row.createdAt + validDays * 86400) {
        kivsSetErr(err, QStringLiteral("account_expired"));
        return false;
    }
    // Runs from passwordTime, so replacing the password restarts this age, while the account's
    // expiry above is not moved by it.
    const qint64 maxAgeDays = policy.value(QStringLiteral("passwordMaxAgeDays")).toInt();
    if (maxAgeDays > 0 && row.passwordTime > 0 && t >= row.passwordTime + maxAgeDays * 86400) {
        kivsSetErr(err, QStringLiteral("password_expired"));
        return false;
    }
    // The account's own flag forces a change whatever the policy says. The policy's rule needs an
    // account that has not signed in and still has its first password: created at 1000 and
    // unchanged, 1000 >= 1000 forces it; changed at 1500, 1000 >= 1500 does not.
    if (row.mustChange
        || (policy.value(QStringLiteral("forceInitialPasswordChange")).toBool() && row.neverSignedIn
            && row.createdAt >= row.passwordTime)) {
        kivsSetErr(err, QStringLiteral("password_change_required"));
        return false;
    }
    // Asked before recordLoginSuccess, so a refusal leaves last_login_at and the failure count as
    // they were.
    if (admit && !admit(row.user))
        return false;
    if (!recordLoginSuccess(row.user.userId, t, err))
        return false;
    if (user)
        *user = row.user;
    return true;
}

// The return value tells whether the write went through, not whether the account is still open:
// true with "account_locked" in *err means the count has reached the limit.
bool KivsAuth::recordLoginFailure(qint64 userId, int failedCount, const QJsonObject &policy, QString *err)
{
    // The counter is incremented by the database itself, not written as the caller's read plus
    // one: concurrent wrong attempts each count, so lockout cannot be outrun by parallel guesses.
    Q_UNUSED(failedCount);
    const qint64 limit = policy.value(QStringLiteral("failedLoginLimit")).toInt();
    const qint64 lockSeconds = policy.value(QStringLiteral("lockoutSeconds")).toInt();
    const qint64 t = now();
    // A zero or negative limit or duration turns locking off, but failures are still counted.
    const bool lockingOn = limit > 0 && lockSeconds > 0;
    // SET expressions see the row as it was before the update, so the CASE adds the one itself.
    // With a limit of 5 and 900 seconds, a stored count of 4 at time 1000 becomes 5 and
    // locked_until becomes 1900.
    QSqlQuery q(m_db);
    // A lock another attempt has just set is kept rather than cleared.
    q.prepare(QStringLiteral(
        "UPDATE app_user SET failed_login_count=COALESCE(failed_login_count, 0)+1,"
        " locked_until=CASE WHEN ? AND COALESCE(failed_login_count, 0)+1>=? THEN ?"
        " WHEN locked_until>? THEN locked_until ELSE NULL END,"
        " updated_at=? WHERE id=? RETURNING failed_login_count"));
    q.addBindValue(lockingOn ? 1 : 0);
    q.addBindValue(limit);
    q.addBindValue(t + lockSeconds);
    q.addBindValue(t);
    q.addBindValue(t);
    q.addBindValue(userId);
    if (!execWrite(q)) {
        kivsSetErr(err, QStringLiteral("login_failure_update_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // If the id matches no row, the count is 0 and no lock is reported, since lockingOn implies a
    // limit of at least 1.
    const qint64 newCount = q.next() ? q.value(0).toLongLong() : 0;
    q.finish();
    if (lockingOn && newCount >= limit)
        kivsSetErr(err, QStringLiteral("account_locked"));
    return true;
}

bool KivsAuth::recordLoginSuccess(qint64 userId, qint64 t, QString *err)
{
    // The lock is judged again by the statement that clears it: wrong guesses sent together with
    // this one may have locked the account after its row was read.
    QSqlQuery q(m_db);
    // The <= mirrors the check in verifyLocalLogin: a lock until 1900 still blocks at 1899 and
    // lets 1900 through. A NULL lock reads as 0 and passes.
    q.prepare(QStringLiteral("UPDATE app_user SET failed_login_count=0, locked_until=NULL, last_login_at=?, "
                             "updated_at=? WHERE id=? AND COALESCE(locked_until, 0)<=?"));
    q.addBindValue(t);
    q.addBindValue(t);
    q.addBindValue(userId);
    q.addBindValue(t);
    if (!execWrite(q)) {
        kivsSetErr(err, QStringLiteral("login_failure_reset_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // No row changed means a lock is in force or the account is gone; both are answered as locked.
    if (q.numRowsAffected() < 1) {
        kivsSetErr(err, QStringLiteral("account_locked"));
        return false;
    }
    return true;
}

// Checks the record only; counting failures and locking are left to loginPlatform, so a direct
// call bypasses both. The status is looked at after the password, so "user_disabled" is told only
// to someone who knows it.
bool KivsAuth::verifyPlatformLogin(const QString &username, const QString &password, AuthUser *user,
                                   QString *err) const
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT id, username, role, status, password_hash, salt, algo, iterations"
                             " FROM platform_account WHERE username=? LIMIT 1"));
    q.addBindValue(username);
    if (!q.exec() || !q.next()) {
        deriveDummyPasswordHash(m_config.auth.passwordPepper, password);
        kivsSetErr(err, QStringLiteral("invalid_credentials"));
        return false;
    }
    const int iterations = q.value(7).toInt();
    if (q.value(6).toString() != QLatin1String("pbkdf2_sha256") || iterations < 1) {
        kivsSetErr(err, QStringLiteral("unsupported_password_algo"));
        return false;
    }
    if (!kivsauth::passwordRecordMatches(m_config.auth.passwordPepper, password, q.value(4).toByteArray(),
                                         q.value(5).toByteArray(), iterations)) {
        kivsSetErr(err, QStringLiteral("invalid_credentials"));
        return false;
    }
    if (q.value(3).toLongLong() != 0) {
        kivsSetErr(err, QStringLiteral("user_disabled"));
        return false;
    }
    // Administrators belong to no tenant, hence tenant id 0 and an empty corp id.
    if (user) {
        user->userId = q.value(0).toLongLong();
        user->tenantId = 0;
        user->corpId.clear();
        user->username = q.value(1).toString();
        user->displayName = user->username;
        user->role = q.value(2).toString();
        user->actorType = KivsActorType::Platform;
        user->status = 0;
    }
    return true;
}

// 0 stands for an unknown name and for a failed query; loginPlatform then neither checks a lock
// nor counts a failure.
qint64 KivsAuth::platformAccountId(const QString &username) const
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT id FROM platform_account WHERE username=? LIMIT 1"));
    q.addBindValue(username);
    return q.exec() && q.next() ? q.value(0).toLongLong() : 0;
}

// Uses constFind so that a mere question adds no entry to the table; an account without one is not
// locked.
bool KivsAuth::platformAccountLocked(qint64 accountId) const
{
    PlatformFailureTable &table = platformFailureTable();
    QMutexLocker lock(&table.mutex);
    const auto it = table.byAccount.constFind(platformFailureKey(m_config, accountId));
    return it != table.byAccount.constEnd() && now() < it->lockedUntil;
}

// Returns true when the account is locked as a result of this failure.
bool KivsAuth::recordPlatformLoginFailure(qint64 accountId)
{
    const qint64 t = now();
    PlatformFailureTable &table = platformFailureTable();
    QMutexLocker lock(&table.mutex);
    // The first failure creates the entry with a zero count. The reference is valid only under the
    // mutex, as another insertion may move the entries.
    PlatformFailures &f = table.byAccount[platformFailureKey(m_config, accountId)];
    ++f.count;
    if (f.count >= kPlatformFailedLoginLimit) {
        // A lock another attempt has just set is kept rather than shortened.
        f.lockedUntil = std::max(f.lockedUntil, t + kPlatformLockoutSeconds);
        return true;
    }
    return false;
}

// Lock test and removal happen under one mutex hold, so a failure counted by another thread cannot
// slip between them. False means the lock stands and the entry is kept.
bool KivsAuth::resetPlatformLoginFailure(qint64 accountId)
{
    PlatformFailureTable &table = platformFailureTable();
    QMutexLocker lock(&table.mutex);
    const QString key = platformFailureKey(m_config, accountId);
    const auto it = table.byAccount.constFind(key);
    if (it != table.byAccount.constEnd() && now() < it->lockedUntil)
        return false;
    table.byAccount.remove(key);
    return true;
}

// The session is created before last_login_at is written, so a false return can come with *session
// already filled; adminLogin revokes it in that case.
bool KivsAuth::loginPlatform(const QString &username, const QString &password, AuthUser *user,
                             SessionResult *session, QString *err)
{
    // Administrators are counted and locked as tenant users are under the default account
    // policy: a locked account is refused before its password is examined.
    const qint64 accountId = platformAccountId(username);
    if (accountId > 0 && platformAccountLocked(accountId)) {
        kivsSetErr(err, QStringLiteral("account_locked"));
        return false;
    }
    AuthUser actor;
    QString verifyErr;
    if (!verifyPlatformLogin(username, password, &actor, &verifyErr)) {
        // Only a wrong password counts; a disabled account or an unsupported record does not. The
        // recording call has to stay last in the condition, because reaching it changes the
        // counter.
        if (accountId > 0 && verifyErr == QLatin1String("invalid_credentials") && recordPlatformLoginFailure(accountId))
            verifyErr = QStringLiteral("account_locked");
        kivsSetErr(err, verifyErr);
        return false;
    }
    // Wrong guesses sent together with this one may have locked the account meanwhile.
    if (!resetPlatformLoginFailure(actor.userId)) {
        kivsSetErr(err, QStringLiteral("account_locked"));
        return false;
    }
    if (!createPlatformSession(actor, session, err))
        return false;
    const qint64 t = now();
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE platform_account SET last_login_at=?, updated_at=? WHERE id=?"));
    q.addBindValue(t);
    q.addBindValue(t);
    q.addBindValue(actor.userId);
    if (!execWrite(q)) {
        kivsSetErr(err, QStringLiteral("platform_last_login_update_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (user)
        *user = actor;
    return true;
}

// Passes no admit check. The sign-in is already recorded when createSession runs, so a failure
// there leaves last_login_at stamped but *user unwritten.
bool KivsAuth::loginLocal(const QString &corpId, const QString &username, const QString &password, AuthUser *user,
                          SessionResult *session, QString *err)
{
    AuthUser actor;
    if (!verifyLocalLogin(corpId, username, password, &actor, err))
        return false;
    if (!createSession(actor, session, err))
        return false;
    if (user)
        *user = actor;
    return true;
}
