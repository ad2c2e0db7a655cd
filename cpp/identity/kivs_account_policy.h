// KivsAccountPolicy: the account security policy of a corp (account_policy: password rules,
// lockout, validity, idle and inactivity limits, concurrent sessions, SMS sign-in) and the SMS
// readiness rules that guard it, built per request or job from the configuration and the caller's
// open database handle. Sign-in, sessions and the password rules read the policy through it on
// every request, at a cost independent of the tenant's user count: the table part is kept in memory
// per corp until a rule table changes (db/kivs_db_rule_cache.h). Writes account_policy (the row a
// corp is given on first use, and the administrators' changes).
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <memory>

// HTTP status of an error of KivsAccountPolicy::ensureAccountPolicy.
int accountPolicyStatusForError(const QString &error);
// The constant object that tells clients which policy keys the server enforces.
QJsonObject enforcementContract();

class KivsAccountPolicy {
public:
    // `nowSecs` (may be empty: the system clock) stamps the rows this writes.
    KivsAccountPolicy(const KivsConfig &config, QSqlDatabase db, std::function<qint64()> nowSecs = {});
    template <typename... Rest>
    KivsAccountPolicy(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- the policy as its routes serve it ---------------------------------------------------
    bool validateAdminPolicyAccess(const AuthUser &user, const QString &corpId, QString *err, int *status) const;
    // The corp's active tenant, and the corp's policy row made when it has none.
    bool ensureAccountPolicy(const QString &corpId, qint64 *tenantId, QString *err) const;
    // The policy document with the corp's SMS readiness report.
    QJsonObject accountPolicyRow(const QString &corpId, QString *err, int *status) const;
    QJsonObject accountPolicy(const AuthUser &user, QString *err, int *status) const;
    QJsonObject accountPolicyMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // The sign-in configuration a client reads before it signs in: providers, one-time codes,
    // password and account rules.
    QJsonObject authConfig(const AuthUser &user, QString *err, int *status) const;

    // ---- what sign-in, sessions and password rules consult -----------------------------------
    // The policy document without the SMS readiness report.
    QJsonObject accountPolicySettings(const QString &corpId, QString *err, int *status) const;
    // The kept table part of those settings, shared and not copied, for the checks every request
    // runs; null on a failure.
    std::shared_ptr<const QJsonObject> keptAccountPolicy(const QString &corpId, QString *err, int *status) const;

    // ---- SMS readiness -----------------------------------------------------------------------
    // An active account of a corp that signs in by SMS needs a mobile number that can receive one
    // ("sms_active_user_mobile_missing" 409).
    bool validateSmsUserState(const QString &corpId, const QString &mobile, int userStatus, QString *err,
                              int *status) const;
    QJsonObject smsReadiness(const QString &corpId, QString *err, int *status) const;

private:
    // The settings read from the table (ensuring the corp's row first).
    QJsonObject readAccountPolicySettings(const QString &corpId, QString *err, int *status) const;
    qint64 now() const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    std::function<qint64()> m_nowSecs;
};
