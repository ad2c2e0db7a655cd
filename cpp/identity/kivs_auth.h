// KivsAuth: the account service of one request, job run or worker tick, built from the
// configuration and the caller's open database handle. It holds no state between calls: password
// records and rules, credential verification with lockout, bearer sessions, the account security
// policy and the SMS readiness rules.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_ids.h"
#include "base/kivs_security.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <memory>

#include <functional>

class QSqlQuery;

// An issued bearer session. The token is handed to the client once and never stored.
struct SessionResult {
    QString token;
    QString sessionId;
    qint64 expiresAt = 0;
};

// Prepared material of a new password (a replacement, or a new account's); complete when both
// arrays are non-empty and the count is above 0.
struct CredentialPasswordMaterial {
    QByteArray salt;
    QByteArray passwordHash;
    qint32 iterations = 0;

    // The password record an account request keeps instead of the password:
    // {"algo": "pbkdf2_sha256", "salt", "passwordHash" (base64), "iterations", "pepperVersion": 1}.
    QJsonObject record() const;
};

// One password replacement: whose password, from which credential version, with what material, on
// whose behalf and recorded as which event (kivs_auth_password_change.cpp).
struct CredentialPasswordReplacement {
    qint64 userId = 0;
    qint64 tenantId = 0;
    QString corpId;
    qint32 expectedCredentialVersion = 1;  // the version the caller read; another one loses (409)
    CredentialPasswordMaterial material;
    bool mustChange = false;               // the user must change it at the next sign-in
    AuthUser actor;                        // who replaced it, for the audit record
    QString eventType;                     // empty: "credential.password.changed"
    bool callerTransaction = false;        // the caller holds the write transaction and commits it
};

// Outcome of one password replacement.
struct CredentialChangeResult {
    qint32 revokedSessionCount = 0;
    qint32 invalidatedChallengeCount = 0;
    qint32 credentialVersion = 1;
};

// The format check of an "Authorization" header, made before any database work: the "Bearer "
// prefix (capital B, one space) and a non-empty token, else "missing_bearer"; a token of the issued
// form (64 characters of URL-safe Base64, white space around it ignored), else "unauthorized",
// since no session can match it.
bool kivsBearerFormatValid(const QByteArray &authorization, QString *err);

// HTTP status of an error of KivsAuth::ensureAccountPolicy.
int accountPolicyStatusForError(const QString &error);
// The constant object that tells clients which policy keys the server enforces.
QJsonObject enforcementContract();

class KivsAuth {
public:
    static constexpr int kPasswordIterations = kKivsPasswordIterations;
    static constexpr int kPasswordHashBytes = kKivsPasswordHashBytes;
    static constexpr int kPasswordSaltBytes = kKivsPasswordSaltBytes;
    // The longest user name an account can have (account creation refuses longer ones), and the
    // longest corp id sign-in looks up. Sign-in refuses anything longer as it refuses a name or
    // corp that does not exist, before the text goes anywhere else.
    static constexpr int kMaxUsernameLength = 64;
    static constexpr int kMaxCorpIdLength = kKivsMaxCorpIdLength;
    // Whether a new account may take this user name: 1 to kMaxUsernameLength characters, each an
    // ASCII letter, a digit, ".", "_" or "-" (nothing that could forge a log line or a path).
    static bool isValidNewUsername(const QString &username);

    KivsAuth(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAuth(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Unix seconds used by sessions and lockout; tests move it.
    void setClock(std::function<qint64()> nowSecs) { m_nowSecs = std::move(nowSecs); }

    // ---- password records and rules --------------------------------------------------------
    // A new stored password record keyed with the configured pepper (kivsCreatePasswordRecord): 16
    // random salt bytes, the 32-byte derived key and the iteration count. "empty_password" for an empty password (nothing written),
    // "password_hash_failed" when the derivation did not give 32 bytes.
    bool createPasswordHash(const QString &password, QByteArray *salt, QByteArray *hash, int *iterations,
                            QString *err) const;
    // "invalid_credentials", "user_disabled" or "unsupported_password_algo" on refusal.
    bool verifyPassword(qint64 userId, const QString &password, QString *err) const;
    // The corp's minimum length and complexity: "password_too_short" or
    // "password_complexity_failed" (400), or the policy read's error and status.
    bool validateNewPassword(const QString &corpId, const QString &password, QString *err, int *status) const;
    // The one check-and-hash of a new password, for a replacement or a new account: the corp's
    // rules as validateNewPassword applies them, then the stored material (a hashing failure is
    // its error with 400).
    bool prepareNewPassword(const QString &corpId, const QString &newPassword, CredentialPasswordMaterial *material,
                            QString *err, int *status) const;

    // ---- credential verification and lockout -----------------------------------------------
    // A proved password of an account that may sign in. `admit`, when given, judges the account
    // last, before the sign-in is recorded: an account it refuses (false, with err empty) keeps its
    // last sign-in and its count of failures.
    bool verifyLocalLogin(const QString &corpId, const QString &username, const QString &password, AuthUser *user,
                          QString *err, const std::function<bool(const AuthUser &)> &admit = {});
    // Counts one failed sign-in atomically in the database and locks the account when the
    // policy's limit is reached ("account_locked" with a true result). `failedCount` is the count
    // the caller read; the stored counter is what is incremented.
    bool recordLoginFailure(qint64 userId, int failedCount, const QJsonObject &policy, QString *err);
    // A right password clears the failures and stamps the sign-in, unless parallel wrong guesses
    // have locked the account since it was read ("account_locked" then).
    bool recordLoginSuccess(qint64 userId, qint64 t, QString *err);
    bool verifyPlatformLogin(const QString &username, const QString &password, AuthUser *user, QString *err) const;
    // Verifies an administrator and opens a platform session. Wrong passwords are counted per
    // account (in this process) and lock it as the default account policy locks a tenant user:
    // kPlatformFailedLoginLimit failures lock it for kPlatformLockoutSeconds ("account_locked",
    // also for the attempt that sets the lock); a successful sign-in clears the count.
    static constexpr int kPlatformFailedLoginLimit = 5;
    static constexpr qint64 kPlatformLockoutSeconds = 900;
    bool loginPlatform(const QString &username, const QString &password, AuthUser *user, SessionResult *session,
                       QString *err);
    bool loginLocal(const QString &corpId, const QString &username, const QString &password, AuthUser *user,
                    SessionResult *session, QString *err);

    // ---- bearer sessions -------------------------------------------------------------------
    QByteArray tokenHash(const QString &token) const;
    bool issueSession(const AuthUser &user, SessionResult *out, QString *err);
    bool createSession(const AuthUser &user, SessionResult *out, QString *err);
    bool createPlatformSession(const AuthUser &user, SessionResult *out, QString *err);
    bool validateBearer(const QByteArray &authorization, AuthUser *user, QString *err);
    bool revokeBearer(const QByteArray &authorization, QString *err);
    bool revokeSessionId(qint64 sessionRowId, QString *err);
    bool revokeExcessSessions(qint64 userId, int keep, QString *err);

    // ---- account security policy -----------------------------------------------------------
    bool validateAdminPolicyAccess(const AuthUser &user, const QString &corpId, QString *err, int *status) const;
    bool ensureAccountPolicy(const QString &corpId, qint64 *tenantId, QString *err) const;
    // The policy document with the corp's SMS readiness report.
    QJsonObject accountPolicyRow(const QString &corpId, QString *err, int *status) const;
    QJsonObject accountPolicy(const AuthUser &user, QString *err, int *status) const;
    QJsonObject accountPolicyMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject authConfig(const AuthUser &user, QString *err, int *status) const;

    // ---- inactive accounts -----------------------------------------------------------------
    // Disables tenant accounts idle past their tenant's inactive-account days, revokes their open
    // sessions and audits each, one account per transaction. The number disabled, or -1 with
    // `err` when the run or an account failed (the other accounts are still handled).
    int disableInactiveAccounts(QString *err = nullptr);

    // ---- expired sign-in records (kivs_auth_expired_records.cpp) ------------------------------
    // Deletes captcha challenges, tenant and platform sessions and one-time-code challenges (used
    // or not) whose expiry is more than a day past, in batches of at most kExpiredRecordBatchRows
    // rows, each its own short write, up to kExpiredRecordMaxBatches batches per table in one
    // call (the next pass takes the rest). `stopRequested` (may be empty) is asked between
    // batches. The number of rows deleted, or -1 with `err`.
    static constexpr int kExpiredRecordGraceSeconds = 86400;
    static constexpr int kExpiredRecordBatchRows = 500;
    static constexpr int kExpiredRecordMaxBatches = 100;
    qint64 deleteExpiredSignInRecords(const std::function<bool()> &stopRequested, QString *err = nullptr);

    // ---- password change flows (kivs_auth_password_change.cpp) ------------------------------------
    QJsonObject changePassword(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject changePasswordByCredential(const QJsonObject &body, QString *err, int *status);
    bool replaceUserPassword(const CredentialPasswordReplacement &replacement, CredentialChangeResult *result,
                             QString *err, int *status);

    // ---- SMS readiness ---------------------------------------------------------------------
    bool validateSmsUserState(const QString &corpId, const QString &mobile, int userStatus, QString *err,
                              int *status) const;
    QJsonObject smsReadiness(const QString &corpId, QString *err, int *status) const;

protected:
    // The policy document without the SMS readiness report: what sessions, password rules and
    // sign-in consult on every request, at a cost independent of the tenant's user count. Kept in
    // memory per corp until a rule table changes (db/kivs_db_rule_cache.h).
    QJsonObject accountPolicySettings(const QString &corpId, QString *err, int *status) const;
    // The kept table part of those settings, shared and not copied, for the checks every request
    // runs; null on a failure.
    std::shared_ptr<const QJsonObject> keptAccountPolicy(const QString &corpId, QString *err, int *status) const;
    // The same read from the table (ensuring the corp's row first).
    QJsonObject readAccountPolicySettings(const QString &corpId, QString *err, int *status) const;
    qint64 now() const;
    bool execWrite(QSqlQuery &query) const;
    qint64 platformAccountId(const QString &username) const;
    bool platformAccountLocked(qint64 accountId) const;
    // True when this failure locks the account.
    bool recordPlatformLoginFailure(qint64 accountId);
    // Clears the failures; false, keeping them, when the account is locked by now.
    bool resetPlatformLoginFailure(qint64 accountId);

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    std::function<qint64()> m_nowSecs;
};
