// KivsAuthSessionService: the service behind the identity-session routes. Tenant and platform
// sign-in, the login context, sign-out, and thin entry points that open a connection for the
// account, permission, captcha and one-time-code services. Holds only a configuration copy; every
// operation opens its own database connection.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_json_writer.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class KivsAuthSessionService {
public:
    explicit KivsAuthSessionService(const KivsConfig &config);
    template <typename... Rest>
    explicit KivsAuthSessionService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    QJsonObject login(const QJsonObject &body, const QString &sourceIp, QString *err, int *status);
    QJsonObject adminLogin(const QJsonObject &body, const QString &sourceIp, QString *err, int *status);
    QJsonObject loginContext(const QJsonObject &body, QString *err, int *status);
    QJsonObject logout(const AuthUser &user, const QByteArray &authorization, const QString &sourceIp, QString *err,
                       int *status);
    KivsJsonBytes currentUser(const AuthUser &user, QString *err, int *status);
    QJsonObject authConfig(const AuthUser &user, QString *err, int *status);
    QJsonObject changePassword(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject requiredPasswordChange(const QJsonObject &body, QString *err, int *status);
    QJsonObject captchaChallenge(const QJsonObject &body, QString *err, int *status);
    QJsonObject mfaChallenge(const QJsonObject &body, QString *err, int *status);
    QJsonObject mfaVerify(const QJsonObject &body, QString *err, int *status);

private:
    const KivsConfig &m_config;
};

// The text before the first ":" decides: the account refusals answer 401, anything else 503.
int loginFailureStatus(const QString &code);
