#include "identity/kivs_auth_session_service.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/log.h"
#include "db/kivs_db_thread.h"
#include "db/kivs_db_tenant.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_captcha.h"
#include "identity/kivs_mfa_service.h"
#include "identity/kivs_password_service.h"
#include "identity/kivs_permission_service.h"
#include "identity/kivs_request_gate.h"
#include "policy/kivs_policy.h"

#include <QDebug>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <utility>


namespace {

void begin(QString *err, int *status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
}

// A member that counts only as a JSON string; `alt` is read when the first is absent or not a string.
QString stringMember(const QJsonObject &body, const QString &key, const QString &alt = QString())
{
    const QJsonValue v = body.value(key);
    if (v.isString())
        return v.toString();
    if (!alt.isEmpty() && body.value(alt).isString())
        return body.value(alt).toString();
    return QString();
}

// The tenant's row wins over the corp row without tenant.
QSqlQuery policyFlagQuery(QSqlDatabase db, const QString &column, qint64 tenantId, const QString &corpId)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COALESCE(%1, 0) FROM account_policy"
                             " WHERE (tenant_id=? AND corp_id=?) OR (tenant_id IS NULL AND corp_id=?)"
                             " ORDER BY tenant_id IS NULL LIMIT 1")
                  .arg(column));
    q.addBindValue(tenantId);
    q.addBindValue(corpId);
    q.addBindValue(corpId);
    return q;
}

bool captchaEnabledForCorp(QSqlDatabase db, const QString &corpId)
{
    if (corpId.isEmpty())
        return false;
    const qint64 tenantId = kivsActiveTenantId(db, corpId);
    if (tenantId <= 0)
        return false;
    QSqlQuery q = policyFlagQuery(db, QStringLiteral("captcha_enabled"), tenantId, corpId);
    if (!q.exec() || !q.next())
        return false;
    return q.value(0).toLongLong() != 0;
}

bool smsPolicyEnabledForCorp(QSqlDatabase db, const QString &corpId, QString *err)
{
    QString text;
    const qint64 tenantId = kivsActiveTenantId(db, corpId, &text);
    if (tenantId < 0) {
        kivsSetErr(err, QStringLiteral("tenant_lookup_failed:%1").arg(text));
        return false;
    }
    if (tenantId == 0) {
        kivsSetErr(err, QStringLiteral("tenant_not_found"));
        return false;
    }
    QSqlQuery q = policyFlagQuery(db, QStringLiteral("sms_enabled"), tenantId, corpId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("account_policy_lookup_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return q.next() && q.value(0).toLongLong() != 0;
}

QString loginMobileForUser(QSqlDatabase db, const AuthUser &user, QString *err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COALESCE(mobile, '') FROM app_user WHERE tenant_id=? AND id=? AND status=0"));
    q.addBindValue(user.tenantId);
    q.addBindValue(user.userId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("user_mobile_lookup_failed:%1").arg(q.lastError().text()));
        return QString();
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("user_not_found"));
        return QString();
    }
    return q.value(0).toString().trimmed();
}

bool hasActiveMfaEnrollment(QSqlDatabase db, const AuthUser &user, QString *err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT 1 FROM auth_mfa_enrollment WHERE tenant_id=? AND user_id=? AND enabled=1 LIMIT 1"));
    q.addBindValue(user.tenantId);
    q.addBindValue(user.userId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("mfa_enrollment_lookup_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return q.next();
}

// How one sign-in attempt ended, as its audit record tells it.
enum class LoginOutcome { Success, Pending, Failure };

QString loginOutcomeName(LoginOutcome outcome)
{
    switch (outcome) {
    case LoginOutcome::Success:
        return QStringLiteral("success");
    case LoginOutcome::Pending:
        return QStringLiteral("pending");
    case LoginOutcome::Failure:
        break;
    }
    return QStringLiteral("failure");
}

// Why a sign-in step refused: the code its audit record notes, and the error text and status the
// request is answered with.
struct LoginRefusal {
    QString code;
    QString text;
    int status = 0;
};

LoginRefusal refusalOf(const QString &code, int status)
{
    return LoginRefusal{code, code, status};
}

// A refused account check or session: the account refusals answer 401 with their code, anything
// else 503 "authentication_temporarily_unavailable" (the record keeps the real code).
LoginRefusal accountRefusal(const QString &code)
{
    const int status = loginFailureStatus(code);
    return LoginRefusal{code, status == 401 ? code : QStringLiteral("authentication_temporarily_unavailable"), status};
}

// One sign-in attempt: what was asked and its audit trail. A tenant attempt is recorded under its
// corp; a platform attempt under the administrators' sign-in surface.
struct LoginAttempt {
    explicit LoginAttempt(const KivsConfig &c)
        : config(c)
    {
    }

    const KivsConfig &config;
    bool platform = false;
    QString corpId{};
    QString username{};
    QString password{};
    QString sourceIp{};

    void record(LoginOutcome outcome, const QString &code, const AuthUser *user) const
    {
        // The names as asked: a control character in them (refused, as no account or tenant has
        // one) is written as an escape, so the record is one line of plain text.
        const QString corpId = j5log::escapeControlCharacters(this->corpId);
        const QString username = j5log::escapeControlCharacters(this->username);
        AuditEvent e;
        e.eventType = outcome == LoginOutcome::Success ? QStringLiteral("login.session_issued")
            : outcome == LoginOutcome::Pending         ? QStringLiteral("login.mfa_pending")
                                                       : QStringLiteral("login.failure");
        e.severity = outcome == LoginOutcome::Failure ? QStringLiteral("warning") : QStringLiteral("info");
        if (!platform)
            e.corpId = corpId;
        e.nodeId = config.nodeId;
        e.username = username;
        e.sourceIp = sourceIp;
        e.status = loginOutcomeName(outcome);
        e.errorCode = code;
        if (user) {
            e.userId = user->userId;
            e.username = user->username;
            e.corpId = user->corpId;
        }
        e.details = platform ? QJsonObject{{QStringLiteral("loginSurface"), QStringLiteral("admin")},
                                           {QStringLiteral("username"), username}}
                             : QJsonObject{{QStringLiteral("corpId"), corpId}, {QStringLiteral("username"), username}};
        kivsWriteAuditEventBestEffort(config, e);
    }

    // Records the refusal and answers it.
    QJsonObject refuse(const LoginRefusal &refusal, QString *err, int *status, const AuthUser *user = nullptr) const
    {
        record(LoginOutcome::Failure, refusal.code, user);
        return kivsFail(err, status, refusal.text, refusal.status);
    }
};

LoginAttempt readLoginAttempt(const KivsConfig &config, const QJsonObject &body, const QString &sourceIp)
{
    LoginAttempt attempt{config};
    attempt.corpId = stringMember(body, QStringLiteral("corpId")).trimmed();
    if (config.tenant.mode == KivsTenantMode::Single && attempt.corpId.isEmpty())
        attempt.corpId = config.tenant.corpId;
    attempt.username = stringMember(body, QStringLiteral("username"), QStringLiteral("userId"));
    attempt.password = stringMember(body, QStringLiteral("passwd"));
    attempt.sourceIp = sourceIp;
    return attempt;
}

// The request itself: a corp (the configured one in single tenant mode), a user name and a password.
bool checkLoginRequest(const LoginAttempt &attempt, LoginRefusal *refusal)
{
    if (attempt.corpId.isEmpty())
        *refusal = refusalOf(QStringLiteral("missing_corp_id"), 400);
    else if (attempt.config.tenant.mode == KivsTenantMode::Single && attempt.corpId != attempt.config.tenant.corpId)
        *refusal = refusalOf(QStringLiteral("forbidden"), 403);
    else if (attempt.username.isEmpty() || attempt.password.isEmpty())
        *refusal = refusalOf(QStringLiteral("bad_login_request"), 400);
    // No tenant or account has a longer corp id, nor an account a user name with a control
    // character: refused as the unknown corp or account they are, before the text reaches the
    // policy rules or the account lookup.
    else if (attempt.corpId.size() > KivsAuth::kMaxCorpIdLength)
        *refusal = refusalOf(QStringLiteral("corp_not_found"), 404);
    else if (attempt.username.size() > KivsAuth::kMaxUsernameLength || hasControlCharacter(attempt.username))
        *refusal = accountRefusal(QStringLiteral("invalid_credentials"));
    else
        return true;
    return false;
}

// In multi tenant mode the corp must be an active tenant; a failed lookup counts as none.
bool checkLoginTenant(const LoginAttempt &attempt, QSqlDatabase db, LoginRefusal *refusal)
{
    if (attempt.config.tenant.mode != KivsTenantMode::Multi || kivsActiveTenantId(db, attempt.corpId) > 0)
        return true;
    *refusal = refusalOf(QStringLiteral("corp_not_found"), 404);
    return false;
}

// The tenant's captcha, when its policy asks for one.
bool checkLoginCaptcha(const LoginAttempt &attempt, QSqlDatabase db, const QJsonObject &body, LoginRefusal *refusal)
{
    if (!captchaEnabledForCorp(db, attempt.corpId))
        return true;
    QString cErr;
    int cStatus = 200;
    if (KivsCaptchaService(attempt.config, db)
            .verify(attempt.corpId, stringMember(body, QStringLiteral("captchaId"), QStringLiteral("captchaChallengeId")),
                    stringMember(body, QStringLiteral("captchaAnswer"), QStringLiteral("captcha")), &cErr, &cStatus))
        return true;
    *refusal = refusalOf(cErr.isEmpty() ? QStringLiteral("captcha_required") : cErr, cStatus);
    return false;
}

// The tenant's access rules judge the sign-in as the action "identity.login", through the request
// gate's access-policy check, before any password is verified. `audited` keeps the audit-only
// rule recorded here, so the second judgement below does not record it again.
bool checkLoginAccessPolicy(const LoginAttempt &attempt, QSqlDatabase db, QString *audited, LoginRefusal *refusal)
{
    AuthUser asking;
    asking.corpId = attempt.corpId;
    asking.username = attempt.username;
    QString pErr;
    int pStatus = 500;
    if (KivsPolicyService(attempt.config, db).resolveTenantIdForCorpId(attempt.corpId, &asking.tenantId, &pErr)
        && kivsGateAccessPolicy(attempt.config, db, asking,
                                QJsonObject{{QStringLiteral("username"), attempt.username},
                                            {QStringLiteral("corpId"), attempt.corpId},
                                            {QStringLiteral("sourceIp"), attempt.sourceIp},
                                            {QStringLiteral("action"), QStringLiteral("identity.login")}},
                                &pErr, &pStatus, audited))
        return true;
    *refusal = refusalOf(pErr.isEmpty() ? QStringLiteral("policy_eval_failed") : pErr, pStatus);
    return false;
}

// Once the credentials name the user, the rules keyed by the user's id judge the sign-in again:
// the user's IP whitelist ("USER-IP-ID-<id>") refuses a source address outside the list before a
// one-time code or a session is issued, as it would refuse every later request from there. Coming
// after the password, the refusal tells nothing to someone who does not know it.
bool checkLoginUserAccessPolicy(const LoginAttempt &attempt, QSqlDatabase db, const AuthUser &user,
                                QString *audited, LoginRefusal *refusal)
{
    QString pErr;
    int pStatus = 500;
    if (kivsGateAccessPolicy(attempt.config, db, user,
                             QJsonObject{{QStringLiteral("username"), user.username},
                                         {QStringLiteral("userId"), QString::number(user.userId)},
                                         {QStringLiteral("corpId"), user.corpId},
                                         {QStringLiteral("sourceIp"), attempt.sourceIp},
                                         {QStringLiteral("action"), QStringLiteral("identity.login")}},
                             &pErr, &pStatus, audited))
        return true;
    *refusal = refusalOf(pErr.isEmpty() ? QStringLiteral("policy_eval_failed") : pErr, pStatus);
    return false;
}

// A refused password check. A password that must be changed first is answered (200) with the
// "passwordChangeRequired" state instead; either way the attempt is recorded as a failure.
QJsonObject answerRefusedPassword(const LoginAttempt &attempt, const QString &verifyErr, QString *err, int *status)
{
    const QString code = verifyErr.isEmpty() ? QStringLiteral("unauthorized") : verifyErr;
    if (code != QLatin1String("password_change_required") && code != QLatin1String("password_expired"))
        return attempt.refuse(accountRefusal(code), err, status);
    attempt.record(LoginOutcome::Failure, code, nullptr);
    kivsSetErr(err, QString());
    kivsSetStatus(status, 200);
    return QJsonObject{{QStringLiteral("state"), QStringLiteral("passwordChangeRequired")},
                       {QStringLiteral("reason"), code},
                       {QStringLiteral("corpId"), attempt.corpId},
                       {QStringLiteral("username"), attempt.username}};
}

enum class SecondFactor {
    NotNeeded,  // the user may have a session now
    Started,    // a challenge was created; its answer is the sign-in's answer
    Refused,
};

// The second factor a verified user still owes: an SMS code when the tenant's policy enables SMS,
// else a logged code when the user has an active enrolment.
SecondFactor startSecondFactor(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                               const QString &sourceIp, QJsonObject *challenge, LoginRefusal *refusal)
{
    QString stepErr;
    const bool sms = smsPolicyEnabledForCorp(db, user.corpId, &stepErr);
    if (!stepErr.isEmpty()) {
        *refusal = refusalOf(stepErr, 500);
        return SecondFactor::Refused;
    }
    if (sms) {
        const QString mobile = loginMobileForUser(db, user, &stepErr);
        if (!stepErr.isEmpty()) {
            *refusal = refusalOf(stepErr, 500);
            return SecondFactor::Refused;
        }
        QString mErr;
        if (KivsMfaService(config, db).createSmsChallengeForUser(user, mobile, sourceIp, challenge, &mErr, nullptr))
            return SecondFactor::Started;
        const QString code = mErr.isEmpty() ? QStringLiteral("mfa_challenge_failed") : mErr;
        const int st = code == QLatin1String("sms_mobile_missing")                  ? 403
            : code == QLatin1String("mfa_rate_limited")                            ? 429
            : code == QLatin1String("mfa_rate_limit_tenant_mismatch")              ? 409
                                                                                    : 503;
        *refusal = refusalOf(code, st);
        return SecondFactor::Refused;
    }
    if (hasActiveMfaEnrollment(db, user, &stepErr)) {
        QString challengeId;
        QString code;
        QString mErr;
        if (!KivsMfaService(config, db).createChallengeForUser(user, &challengeId, &code, &mErr)) {
            *refusal = refusalOf(mErr.isEmpty() ? QStringLiteral("mfa_challenge_failed") : mErr, 500);
            return SecondFactor::Refused;
        }
        *challenge = QJsonObject{{QStringLiteral("state"), QStringLiteral("mfaRequired")},
                                 {QStringLiteral("challengeId"), challengeId},
                                 {QStringLiteral("username"), user.username},
                                 {QStringLiteral("corpId"), user.corpId},
                                 {QStringLiteral("methods"), QJsonArray{QStringLiteral("devLog")}}};
        return SecondFactor::Started;
    }
    if (!stepErr.isEmpty()) {
        *refusal = refusalOf(stepErr, 500);
        return SecondFactor::Refused;
    }
    return SecondFactor::NotNeeded;
}

QJsonObject signInAnswer(const KivsConfig &config, const AuthUser &user, const SessionResult &session,
                         bool withTenant)
{
    const QString display = user.displayName.isEmpty() ? user.username : user.displayName;
    QJsonObject o;
    o.insert(QStringLiteral("jwt"), session.token);
    o.insert(QStringLiteral("token"), session.token);
    o.insert(QStringLiteral("username"), user.username);
    o.insert(QStringLiteral("displayName"), display);
    o.insert(QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QString::number(user.userId)},
                                                 {QStringLiteral("username"), user.username},
                                                 {QStringLiteral("displayName"), display}});
    o.insert(QStringLiteral("role"), user.role);
    o.insert(QStringLiteral("corpId"), user.corpId);
    if (withTenant)
        o.insert(QStringLiteral("tenantId"), QString::number(user.tenantId));
    o.insert(QStringLiteral("actorType"), kivsActorTypeName(user.actorType));
    o.insert(QStringLiteral("tenantMode"), kivsTenantModeName(config));
    o.insert(QStringLiteral("nodeId"), config.nodeId);
    o.insert(QStringLiteral("supervisionRole"), config.supervision.role);
    return o;
}

// A session issued before a later step failed must not outlive the failure: its token is never
// handed out, so nobody could sign it out.
void revokeIssued(const KivsConfig &config, QSqlDatabase db, const SessionResult &session)
{
    if (session.token.isEmpty())
        return;
    KivsAuth auth(config, db);
    QString err;
    if (!auth.revokeBearer(QByteArrayLiteral("Bearer ") + session.token.toUtf8(), &err))
        qWarning("session revoke after failed sign-in failed %s", qUtf8Printable(err));
}

// The answer of an issued session: its sign-in keys with the holder's roles and permissions. When
// the authority cannot be read the session is revoked and the failure answered, not recorded.
bool answerSession(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, const SessionResult &session,
                   bool withTenant, QJsonObject *answer, QString *err, int *status)
{
    QString aErr;
    int aStatus = 200;
    const QJsonObject authority = KivsPermissionService(config, db).sessionAuthority(user, &aErr, &aStatus);
    if (aStatus != 200 || !aErr.isEmpty()) {
        revokeIssued(config, db, session);
        kivsFail(err, status, aErr.isEmpty() ? QStringLiteral("session_authority_failed") : aErr,
                 aStatus == 200 ? 500 : aStatus);
        return false;
    }
    *answer = signInAnswer(config, user, session, withTenant);
    answer->insert(QStringLiteral("roles"), authority.value(QStringLiteral("roles")));
    answer->insert(QStringLiteral("permissions"), authority.value(QStringLiteral("permissions")));
    return true;
}

template <class Service, class Call>
auto callWithDb(const KivsConfig &config, QString *err, int *status, Call &&call)
    -> decltype(call(std::declval<Service &>()))
{
    begin(err, status);
    KivsDb *db = kivsThreadDb(config, err);
    if (!db) {
        kivsSetStatus(status, 500);
        return {};
    }
    Service service(config, db->db());
    return call(service);
}

} // namespace

int loginFailureStatus(const QString &code)
{
    const QString head = code.section(QLatin1Char(':'), 0, 0);
    static const char *const kAccount[] = {"unauthorized",    "invalid_credentials", "account_locked",
                                           "account_expired", "user_disabled",       "session_credentials_changed"};
    for (const char *c : kAccount) {
        if (head == QLatin1String(c))
            return 401;
    }
    return 503;
}

KivsAuthSessionService::KivsAuthSessionService(const KivsConfig &config)
    : m_config(config)
{
}

QJsonObject KivsAuthSessionService::login(const QJsonObject &body, const QString &sourceIp, QString *err, int *status)
{
    begin(err, status);
    const LoginAttempt attempt = readLoginAttempt(m_config, body, sourceIp);
    LoginRefusal refusal;
    if (!checkLoginRequest(attempt, &refusal))
        return attempt.refuse(refusal, err, status);
    QString openErr;
    KivsDb *db = kivsThreadDb(m_config, &openErr);
    if (!db)
        return attempt.refuse(LoginRefusal{QStringLiteral("db_open_failed"), openErr, 500}, err, status);
    QSqlDatabase h = db->db();
    QString auditedRule;
    if (!checkLoginTenant(attempt, h, &refusal) || !checkLoginCaptcha(attempt, h, body, &refusal)
        || !checkLoginAccessPolicy(attempt, h, &auditedRule, &refusal))
        return attempt.refuse(refusal, err, status);

    KivsAuth auth(m_config, h);
    AuthUser user;
    QString verifyErr;
    // The account's own access rules (its address whitelist) judge it after its password and
    // before the sign-in is recorded: a refused one is no sign-in.
    AuthUser refusedUser;
    bool policyRefused = false;
    const auto admit = [&](const AuthUser &candidate) {
        if (checkLoginUserAccessPolicy(attempt, h, candidate, &auditedRule, &refusal))
            return true;
        policyRefused = true;
        refusedUser = candidate;
        return false;
    };
    if (!auth.verifyLocalLogin(attempt.corpId, attempt.username, attempt.password, &user, &verifyErr, admit)) {
        if (policyRefused)
            return attempt.refuse(refusal, err, status, &refusedUser);
        return answerRefusedPassword(attempt, verifyErr, err, status);
    }

    QJsonObject challenge;
    switch (startSecondFactor(m_config, h, user, sourceIp, &challenge, &refusal)) {
    case SecondFactor::Refused:
        return attempt.refuse(refusal, err, status, &user);
    case SecondFactor::Started:
        attempt.record(LoginOutcome::Pending, QStringLiteral("mfa_required"), &user);
        return challenge;
    case SecondFactor::NotNeeded:
        break;
    }

    SessionResult session;
    QString sErr;
    if (!auth.issueSession(user, &session, &sErr)) {
        revokeIssued(m_config, h, session);
        return attempt.refuse(accountRefusal(sErr.isEmpty() ? QStringLiteral("session_create_failed") : sErr), err,
                              status, &user);
    }
    QJsonObject answer;
    if (!answerSession(m_config, h, user, session, true, &answer, err, status))
        return {};
    attempt.record(LoginOutcome::Success, QString(), &user);
    return answer;
}

QJsonObject KivsAuthSessionService::adminLogin(const QJsonObject &body, const QString &sourceIp, QString *err,
                                               int *status)
{
    begin(err, status);
    LoginAttempt attempt{m_config};
    attempt.platform = true;
    attempt.username = stringMember(body, QStringLiteral("username"), QStringLiteral("userId"));
    attempt.password = stringMember(body, QStringLiteral("passwd"));
    attempt.sourceIp = sourceIp;
    if (m_config.tenant.mode != KivsTenantMode::Multi)
        return attempt.refuse(refusalOf(QStringLiteral("platform_login_disabled"), 403), err, status);
    if (attempt.username.isEmpty() || attempt.password.isEmpty())
        return attempt.refuse(refusalOf(QStringLiteral("bad_login_request"), 400), err, status);
    if (attempt.username.size() > KivsAuth::kMaxUsernameLength || hasControlCharacter(attempt.username))
        return attempt.refuse(accountRefusal(QStringLiteral("invalid_credentials")), err, status);
    QString openErr;
    KivsDb *db = kivsThreadDb(m_config, &openErr);
    if (!db)
        return attempt.refuse(LoginRefusal{QStringLiteral("db_open_failed"), openErr, 500}, err, status);
    AuthUser user;
    SessionResult session;
    QString lErr;
    if (!KivsAuth(m_config, db->db()).loginPlatform(attempt.username, attempt.password, &user, &session, &lErr)) {
        // The session may already exist when a later step of the sign-in failed.
        revokeIssued(m_config, db->db(), session);
        return attempt.refuse(accountRefusal(lErr.isEmpty() ? QStringLiteral("unauthorized") : lErr), err, status);
    }
    QJsonObject answer;
    if (!answerSession(m_config, db->db(), user, session, false, &answer, err, status))
        return {};
    attempt.record(LoginOutcome::Success, QString(), &user);
    return answer;
}

QJsonObject KivsAuthSessionService::loginContext(const QJsonObject &body, QString *err, int *status)
{
    begin(err, status);
    QString corpId = stringMember(body, QStringLiteral("corpId")).trimmed();
    if (m_config.tenant.mode == KivsTenantMode::Single)
        corpId = m_config.tenant.corpId;
    bool captcha = false;
    if (!corpId.isEmpty()) {
        KivsDb *db = kivsThreadDb(m_config, err);
        if (!db) {
            kivsSetStatus(status, 500);
            return {};
        }
        captcha = captchaEnabledForCorp(db->db(), corpId);
    }
    return QJsonObject{{QStringLiteral("tenantInputRequired"), m_config.tenant.mode == KivsTenantMode::Multi},
                       {QStringLiteral("captchaRequired"), captcha}};
}

QJsonObject KivsAuthSessionService::logout(const AuthUser &user, const QByteArray &authorization,
                                           const QString &sourceIp, QString *err, int *status)
{
    return callWithDb<KivsAuth>(m_config, err, status, [&](KivsAuth &auth) {
        if (!auth.revokeBearer(authorization, err)) {
            if (err && err->isEmpty())
                *err = QStringLiteral("unauthorized");
            kivsSetStatus(status, 401);
            return QJsonObject();
        }
        AuditEvent e;
        e.eventType = QStringLiteral("logout");
        e.severity = QStringLiteral("info");
        e.corpId = user.corpId;
        e.userId = user.userId;
        e.username = user.username;
        e.nodeId = m_config.nodeId;
        e.sourceIp = sourceIp;
        e.status = QStringLiteral("success");
        kivsWriteAuditEventBestEffort(m_config, e);
        return QJsonObject();
    });
}

KivsJsonBytes KivsAuthSessionService::currentUser(const AuthUser &user, QString *err, int *status)
{
    return callWithDb<KivsPermissionService>(m_config, err, status, [&](KivsPermissionService &s) {
        return s.currentUser(user, err, status);
    });
}

QJsonObject KivsAuthSessionService::authConfig(const AuthUser &user, QString *err, int *status)
{
    return callWithDb<KivsAccountPolicy>(m_config, err, status,
                                         [&](KivsAccountPolicy &s) { return s.authConfig(user, err, status); });
}

QJsonObject KivsAuthSessionService::changePassword(const AuthUser &user, const QJsonObject &body, QString *err,
                                                   int *status)
{
    return callWithDb<KivsPasswordService>(
        m_config, err, status, [&](KivsPasswordService &s) { return s.changePassword(user, body, err, status); });
}

QJsonObject KivsAuthSessionService::requiredPasswordChange(const QJsonObject &body, QString *err, int *status)
{
    return callWithDb<KivsPasswordService>(
        m_config, err, status, [&](KivsPasswordService &s) { return s.changePasswordByCredential(body, err, status); });
}

QJsonObject KivsAuthSessionService::captchaChallenge(const QJsonObject &body, QString *err, int *status)
{
    return callWithDb<KivsCaptchaService>(m_config, err, status,
                                          [&](KivsCaptchaService &s) { return s.challenge(body, err, status); });
}

QJsonObject KivsAuthSessionService::mfaChallenge(const QJsonObject &body, QString *err, int *status)
{
    return callWithDb<KivsMfaService>(m_config, err, status,
                                      [&](KivsMfaService &s) { return s.resend(body, err, status); });
}

QJsonObject KivsAuthSessionService::mfaVerify(const QJsonObject &body, QString *err, int *status)
{
    return callWithDb<KivsMfaService>(m_config, err, status,
                                      [&](KivsMfaService &s) { return s.challenge(body, err, status); });
}
