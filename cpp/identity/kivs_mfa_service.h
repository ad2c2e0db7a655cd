// KivsMfaService: the one-time-code second factor of tenant sign-in. Challenges carry a keyed hash
// of a six-digit code, expire, allow a bounded number of wrong codes, are single-use and are bound
// to the user's credential version. SMS sends are counted per user, mobile number and client
// address in fixed windows. The SMS delivery itself (sendSmsCode) lives in kivs_mfa_service_sms.cpp.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "identity/kivs_auth.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// "abc****wxyz" for 8 or more characters, "***" for 1 to 7, empty for a blank number.
QString maskMobile(const QString &mobile);
// RFC 3986 unreserved characters kept, every other UTF-8 byte as "%XX".
QString percentEncode(const QString &text);
// The body as simplified text, cut to 512 characters plus "..." when longer.
QString responseSnippet(const QByteArray &body);

class KivsMfaService {
public:
    KivsMfaService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsMfaService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    bool createSmsChallengeForUser(const AuthUser &user, const QString &mobile, const QString &sourceIp,
                                   QJsonObject *descriptor, QString *err, int *status = nullptr);
    bool createChallengeForUser(const AuthUser &user, QString *challengeId, QString *code, QString *err);
    QJsonObject resend(const QJsonObject &body, QString *err, int *status);
    QJsonObject challenge(const QJsonObject &body, QString *err, int *status);

    // Delivers one code through the configured provider; never logs the code or the provider's
    // secret except through the "devLog" provider, whose purpose is to log codes.
    bool sendSmsCode(const QString &mobile, const QString &code, const QString &challengeId, QString *err) const;

private:
    // One challenge to create: for whom, by which method ("sms" or "devLog") and provider, to which
    // number, asked from where, and the label of the development provider's log line.
    struct NewChallenge {
        AuthUser user;
        QString method;
        QString providerId;
        QString mobile;
        QString sourceIp;
        QString logLabel;
    };
    bool createChallengeRecord(const NewChallenge &challenge, QJsonObject *descriptor, QString *code, QString *err,
                               int *status);
    bool checkRateLimit(const AuthUser &user, const QString &scope, const QString &subject, int maxCount,
                        QString *err, int *status);
    QJsonObject sessionJson(const AuthUser &user, const SessionResult &session, QString *err, int *status) const;
    void auditSms(const QString &eventType, const QString &severity, const AuthUser &user, const QString &sourceIp,
                  const QString &status, const QString &errorCode, const QJsonObject &details) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
