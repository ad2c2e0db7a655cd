// KivsCaptchaService: the arithmetic captcha a tenant's sign-in can demand. A challenge belongs to
// one tenant, lives 180 seconds and is used up by its first check, right or wrong. Only a keyed
// hash of the answer is stored.
#pragma once
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsCaptchaService {
public:
    static constexpr int kLifetimeSeconds = 180;
    // Answers are small sums; a longer answer is simply wrong (and is not hashed).
    static constexpr int kMaxAnswerLength = 16;

    KivsCaptchaService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsCaptchaService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // {"challengeId", "prompt", "expiresAt"} for the request's corp ("corpId"; the configured corp
    // in single tenant mode when absent).
    QJsonObject challenge(const QJsonObject &request, QString *err, int *status);
    // True when the answer is right. The challenge is consumed by this call whatever the answer,
    // so an answer can be tried once per challenge.
    bool verify(const QString &corpId, const QString &challengeId, const QString &answer, QString *err,
                int *status);

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
