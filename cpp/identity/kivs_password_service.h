// KivsPasswordService: the passwords of tenant accounts, built per request or job from the
// configuration and the caller's open database handle. It makes and checks password records
// (kivsCreatePasswordRecord with the configured pepper), applies the corp's password rules, and
// runs the password changes: the account's own change, the change with the old password at sign-in
// and the replacement the administration makes (kivs_password_change.cpp). A replacement writes the
// account's password record and credential version in app_user, revokes its auth_session rows and
// open one-time-code challenges and writes the audit record, all in one write transaction.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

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
// whose behalf and recorded as which event.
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

class KivsPasswordService {
public:
    KivsPasswordService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsPasswordService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Unix seconds of the replacements and of the failures counted by a change at sign-in; tests
    // move it.
    void setClock(std::function<qint64()> nowSecs) { m_nowSecs = std::move(nowSecs); }

    // ---- password records and rules --------------------------------------------------------
    // A new stored password record keyed with the configured pepper (kivsCreatePasswordRecord): 16
    // random salt bytes, the 32-byte derived key and the iteration count. "empty_password" for an
    // empty password (nothing written), "password_hash_failed" when the derivation did not give 32
    // bytes.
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

    // The records createPasswordHash makes, for many passwords at once: derived on the process's
    // one pool of password-derivation threads (the machine's cores less one, at least one), so a
    // file of thousands of accounts takes the machine's cores instead of one thread for minutes,
    // and two such files at once still leave a core to everything else. The record at each position
    // is that of the password at the same position; an empty one where the derivation failed.
    QList<CredentialPasswordMaterial> createPasswordHashes(const QStringList &passwords) const;
    // The number of threads of that pool.
    static int derivationThreads();

    // ---- password changes (kivs_password_change.cpp) -----------------------------------------
    QJsonObject changePassword(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject changePasswordByCredential(const QJsonObject &body, QString *err, int *status);
    bool replaceUserPassword(const CredentialPasswordReplacement &replacement, CredentialChangeResult *result,
                             QString *err, int *status);

private:
    qint64 now() const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    std::function<qint64()> m_nowSecs;
};
