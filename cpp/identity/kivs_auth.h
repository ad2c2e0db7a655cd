// KivsAuth: sign-in and bearer sessions for one request, job run or worker tick, built from the
// configuration and the caller's open database handle. It holds no state between calls: credential
// verification with lockout (kivs_auth_login.cpp) and the bearer sessions it issues, validates and
// revokes (kivs_auth_sessions.cpp). The password rules and changes are KivsPasswordService's, the
// account policy KivsAccountPolicy's, the maintenance of old records KivsAccountHousekeeping's.
// Writes app_user (failed sign-ins, lockout, the last sign-in) and auth_session.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_ids.h"
#include "base/kivs_security.h"
#include "identity/kivs_account_store.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

class QSqlQuery;

// An issued bearer session. The token is handed to the client once and never stored.
struct SessionResult {
    QString token;
    QString sessionId;
    qint64 expiresAt = 0;
};

// The format check of an "Authorization" header, made before any database work: the "Bearer "
// prefix (capital B, one space) and a non-empty token, else "missing_bearer"; a token of the issued
// form (64 characters of URL-safe Base64, white space around it ignored), else "unauthorized",
// since no session can match it.
bool kivsBearerFormatValid(const QByteArray &authorization, QString *err);

class KivsAuth {
public:
    static constexpr int kPasswordIterations = kKivsPasswordIterations;
    static constexpr int kPasswordHashBytes = kKivsPasswordHashBytes;
    static constexpr int kPasswordSaltBytes = kKivsPasswordSaltBytes;
    // The longest user name an account can have (account creation refuses longer ones), and the
    // longest corp id sign-in looks up. Sign-in refuses anything longer as it refuses a name or
    // corp that does not exist, before the text goes anywhere else.
    static constexpr int kMaxUsernameLength = KivsAccountStore::kMaxUsernameLength;
    static constexpr int kMaxCorpIdLength = kKivsMaxCorpIdLength;

    KivsAuth(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAuth(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Unix seconds used by sessions and lockout; tests move it.
    void setClock(std::function<qint64()> nowSecs) { m_nowSecs = std::move(nowSecs); }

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

private:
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
