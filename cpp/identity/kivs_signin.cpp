/*
 * Signs tenant users and platform administrators in and out, and passes related captcha, MFA and
 * password requests on to the services behind them. A tenant login runs in a fixed order: request
 * fields, tenant, captcha, access policy and password, then either a second-factor challenge,
 * which ends the call without a session, or the session with its roles and permissions. The
 * platform login is open only in multi-tenant mode. Outcomes travel as returned JSON plus the
 * caller's err and status, so a 200 answer may still ask for a further step. Audit records use a
 * connection of their own and cannot change an outcome.
 */
#include "identity/kivs_signin.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db.h"
#include "db/kivs_db_tenant.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_captcha.h"
#include "identity/kivs_one_time_code.h"
#include "identity/kivs_permission_service.h"
#include "policy/kivs_policy.h"

#include <QDebug>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <cmath>

namespace {

// Puts the out-parameters into their success state, empty text and 200, so the code that follows
// writes them only when something fails. Either pointer may be null.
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
    // The first key wins as soon as it is a string, even an empty one: {"username": "", "userId":
    // "bob"} gives "", while {"username": 7, "userId": "bob"} gives "bob".
    const QJsonValue v = body.value(key);
    if (v.isString())
        return v.toString();
    if (!alt.isEmpty() && body.value(alt).isString())
        return body.value(alt).toString();
    return QString();
}

// Opens a separate connection because login records refusals before it has opened its own, and
// also when that open failed. A failure here is only logged, so the caller's err and status keep
// the outcome of the sign-in itself.
void auditBestEffort(const KivsConfig &config, AuditEvent event)
{
    KivsDb db(config);
    QString err;
    if (!db.open(&err)) {
        qWarning("audit open failed %s", qUtf8Printable(err));
        return;
    }
    KivsAuditService audit(config, db.db());
    if (!audit.writeAuditEvent(event, &err))
        qWarning("audit write failed %s", qUtf8Printable(err));
}

// The tenant's row wins over the corp row without tenant.
QSqlQuery policyFlagQuery(QSqlDatabase db, const QString &column, qint64 tenantId, const QString &corpId)
{
    QSqlQuery q(db);
    // Placeholders bind values, not identifiers, so the column name is pasted into the text and
    // must be a fixed name; the callers pass literals. "tenant_id IS NULL" sorts as 0 for the
    // tenant's own row and 1 for the row without tenant, which is why LIMIT 1 picks the tenant's
    // row when both exist.
    q.prepare(QStringLiteral("SELECT COALESCE(%1, 0) FROM account_policy"
                             " WHERE (tenant_id=? AND corp_id=?) OR (tenant_id IS NULL AND corp_id=?)"
                             " ORDER BY tenant_id IS NULL LIMIT 1")
                  .arg(column));
    // The placeholders are positional: the corp id is bound twice, once for each side of the OR.
    q.addBindValue(tenantId);
    q.addBindValue(corpId);
    q.addBindValue(corpId);
    // Handed back prepared but not executed, so each caller decides for itself what a failed query
    // means.
    return q;
}

// Read by loginContext, which tells the client whether to show a captcha, and by login, which
// demands one; sharing the lookup keeps the two in agreement.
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

// False has two meanings: the policy is off, or it could not be read. Only the second sets err, so
// the caller has to look at err before it trusts the result. A corp without a policy row counts as
// off.
bool smsPolicyEnabledForCorp(QSqlDatabase db, const QString &corpId, QString *err)
{
    QString text;
    // A negative id means the lookup itself failed and text says why; zero means it ran and found
    // no active tenant. The two get different error codes.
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

// An empty return with err untouched means the account exists but has no number; login passes that
// on to the SMS challenge instead of refusing it here. The status=0 condition is checked again at
// this point, so an account whose status changed since the password check ends as
// "user_not_found".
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

// As with the SMS lookup, false with err set means unknown, not "no enrollment"; login must check
// err before it goes on to issue a session.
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

// Builds the part of the answer both logins share; the caller adds roles and permissions once they
// are loaded. Platform sign-in passes withTenant as false, which leaves tenantId out.
QJsonObject signInAnswer(const KivsConfig &config, const AuthUser &user, const SessionResult &session,
                         bool withTenant)
{
    // Falls back to the user name so that clients have something to show when the display name is
    // empty.
    const QString display = user.displayName.isEmpty() ? user.username : user.displayName;
    QJsonObject o;
    o.insert(QStringLiteral("jwt"), session.token);
    o.insert(QStringLiteral("token"), session.token);
    o.insert(QStringLiteral("username"), user.username);
    o.insert(QStringLiteral("displayName"), display);
    // Ids go out as decimal strings because a reader that holds JSON numbers as doubles would lose
    // digits above 2^53.
    o.insert(QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QString::number(user.userId)},
                                                 {QStringLiteral("username"), user.username},
                                                 {QStringLiteral("displayName"), display}});
    o.insert(QStringLiteral("role"), user.role);
    o.insert(QStringLiteral("corpId"), user.corpId);
    if (withTenant)
        o.insert(QStringLiteral("tenantId"), QString::number(user.tenantId));
    o.insert(QStringLiteral("actorType"), user.actorType);
    o.insert(QStringLiteral("tenantMode"), config.tenant.mode);
    o.insert(QStringLiteral("nodeId"), config.nodeId);
    o.insert(QStringLiteral("supervisionRole"), config.supervision.role);
    return o;
}

// A session issued before a later step failed must not outlive the failure: its token is never
// handed out, so nobody could sign it out.
void revokeIssued(const KivsConfig &config, QSqlDatabase db, const SessionResult &session)
{
    // An empty token means the sign-in failed before a session was issued, so the failure paths
    // can call this without checking first.
    if (session.token.isEmpty())
        return;
    KivsAuth auth(config, db);
    QString err;
    // revokeBearer takes the text of an Authorization header, as logout hands it over, hence the
    // "Bearer " prefix before the bare token.
    if (!auth.revokeBearer(QByteArrayLiteral("Bearer ") + session.token.toUtf8(), &err))
        qWarning("session revoke after failed sign-in failed %s", qUtf8Printable(err));
}

// Runs one service call on a connection that lives just as long as the call. The service and the
// connection are destroyed on return, so the callback must give back finished data and keep no
// reference to either. If the connection cannot be opened, the callback is not run and the caller
// gets the open error with 500.
template <class Service, class Call>
QJsonObject callWithDb(const KivsConfig &config, QString *err, int *status, Call &&call)
{
    begin(err, status);
    KivsDb db(config);
    if (!db.open(err)) {
        kivsSetStatus(status, 500);
        return {};
    }
    Service service(config, db.db());
    return call(service);
}

} // namespace

// Separates refusals that concern the account (401) from failures of the system (503). Callers
// also use the result to choose the text: a 401 code is shown to the client, while any other is
// replaced by a general message and kept for the audit record. A new account-related code must be
// added to the list, or clients will see it as a temporary outage.
int loginFailureStatus(const QString &code)
{
    // Only the part before the first colon is compared, so a code may carry detail:
    // "account_locked:30" is matched as "account_locked" and gives 401.
    const QString head = code.section(QLatin1Char(':'), 0, 0);
    static const char *const kAccount[] = {"unauthorized",    "invalid_credentials", "account_locked",
                                           "account_expired", "user_disabled",       "session_credentials_changed"};
    for (const char *c : kAccount) {
        if (head == QLatin1String(c))
            return 401;
    }
    return 503;
}

// Accepts a password sent as a JSON number as well as a string: 1234 becomes "1234", and a
// fraction is cut off, so 1234.9 also gives "1234". Other types and an absent member give an empty
// string. login reads its password with stringMember instead, where a number counts as absent.
QString kivsReqPassword(const QJsonObject &body, const QString &key)
{
    const QJsonValue v = body.value(key);
    if (v.isString())
        return v.toString();
    if (v.isDouble())
        return QString::number(qint64(std::trunc(v.toDouble())));
    return QString();
}

KivsAuthSessionService::KivsAuthSessionService(const KivsConfig &config)
    : m_config(config)
{
}

// Each exit before the session is issued leaves no token behind. Besides a full session, status
// 200 can carry a passwordChangeRequired state or a second-factor challenge, so a caller must read
// the body and not the status alone.
QJsonObject KivsAuthSessionService::login(const QJsonObject &body, const QString &sourceIp, QString *err, int *status)
{
    begin(err, status);
    QJsonObject result;
    QString corpId = stringMember(body, QStringLiteral("corpId")).trimmed();
    const bool single = m_config.tenant.mode == QLatin1String("single");
    // In single mode the client may leave the corp out. One that is sent is kept, and is refused
    // below if it differs from the configured corp.
    if (single && corpId.isEmpty())
        corpId = m_config.tenant.corpId;
    const QString username = stringMember(body, QStringLiteral("username"), QStringLiteral("userId"));
    const QString password = stringMember(body, QStringLiteral("passwd"));

    // Writes one audit event for the outcome "success", "pending" or "failure", which selects the
    // event type and severity. It captures corpId by reference, so it sees the value after
    // trimming and defaulting.
    const auto record = [&](const QString &outcome, const QString &code, const AuthUser *user) {
        AuditEvent e;
        e.eventType = outcome == QLatin1String("success") ? QStringLiteral("login.session_issued")
            : outcome == QLatin1String("pending")         ? QStringLiteral("login.mfa_pending")
                                                          : QStringLiteral("login.failure");
        e.severity = outcome == QLatin1String("failure") ? QStringLiteral("warning") : QStringLiteral("info");
        e.corpId = corpId;
        e.nodeId = m_config.nodeId;
        e.username = username;
        e.sourceIp = sourceIp;
        e.status = outcome;
        e.errorCode = code;
        // Once the account is known, the event is filed under its stored names, while details
        // below keep what the client typed.
        if (user) {
            e.userId = user->userId;
            e.username = user->username;
            e.corpId = user->corpId;
        }
        e.details = QJsonObject{{QStringLiteral("corpId"), corpId}, {QStringLiteral("username"), username}};
        auditBestEffort(m_config, e);
    };
    // Keeps two texts apart: code goes to the audit record, text to the client. They differ where
    // the exact cause should stay internal, for example a failed connection recorded as
    // "db_open_failed". The empty object it returns lets each check refuse in one statement.
    const auto refuse = [&](const QString &code, const QString &text, int code2, const AuthUser *user = nullptr) {
        record(QStringLiteral("failure"), code, user);
        kivsSetErr(err, text);
        kivsSetStatus(status, code2);
        return QJsonObject();
    };

    // These checks need no database, so a malformed request is turned away before a connection is
    // opened for it.
    if (corpId.isEmpty())
        return refuse(QStringLiteral("missing_corp_id"), QStringLiteral("missing_corp_id"), 400);
    if (single && corpId != m_config.tenant.corpId)
        return refuse(QStringLiteral("forbidden"), QStringLiteral("forbidden"), 403);
    if (username.isEmpty() || password.isEmpty())
        return refuse(QStringLiteral("bad_login_request"), QStringLiteral("bad_login_request"), 400);
    KivsDb db(m_config);
    QString openErr;
    if (!db.open(&openErr))
        return refuse(QStringLiteral("db_open_failed"), openErr, 500);
    // QSqlDatabase is a handle to a shared connection, so the services below all work on the
    // connection owned by db, which must outlive them.
    QSqlDatabase h = db.db();
    if (m_config.tenant.mode == QLatin1String("multi")) {
        // A failed lookup is refused as an unknown corp, as no tenant was found.
        if (kivsActiveTenantId(h, corpId) <= 0)
            return refuse(QStringLiteral("corp_not_found"), QStringLiteral("corp_not_found"), 404);
    }
    // Comes before the password check, so a password is not verified until the captcha has been
    // solved.
    if (captchaEnabledForCorp(h, corpId)) {
        KivsCaptchaService captcha(m_config, h);
        QString cErr;
        int cStatus = 200;
        if (!captcha.verify(corpId, stringMember(body, QStringLiteral("captchaId"), QStringLiteral("captchaChallengeId")),
                            stringMember(body, QStringLiteral("captchaAnswer"), QStringLiteral("captcha")), &cErr,
                            &cStatus)) {
            // The captcha service's own code and status go to the client unchanged; the default
            // code applies only when it gave no text.
            const QString code = cErr.isEmpty() ? QStringLiteral("captcha_required") : cErr;
            return refuse(code, code, cStatus);
        }
    }
    {
        // The account has not been verified yet, so the rules are judged on the name and corp as
        // typed, and the context holds no user id.
        const QJsonObject context{{QStringLiteral("username"), username},
                                  {QStringLiteral("corpId"), corpId},
                                  {QStringLiteral("sourceIp"), sourceIp},
                                  {QStringLiteral("action"), QStringLiteral("identity.login")}};
        KivsPolicyService policy(m_config, h);
        QJsonObject decision;
        QString pErr;
        if (!policy.evaluateAccessForCorpId(corpId, context, &decision, &pErr)) {
            const QString code = pErr.isEmpty() ? QStringLiteral("policy_eval_failed") : pErr;
            return refuse(code, code, 500);
        }
        const bool deny = decision.value(QStringLiteral("effect")).toString() == QLatin1String("deny");
        // Only a matched rule that denies or only audits leaves a policy event. A matched deny
        // therefore produces two records, "policy.denied" here and "login.failure" from refuse
        // below, while an audit-only match produces "policy.audit" and the sign-in goes on.
        if (decision.value(QStringLiteral("matched")).toBool()
            && (deny || decision.value(QStringLiteral("auditOnly")).toBool())) {
            AuditEvent e;
            e.eventType = deny ? QStringLiteral("policy.denied") : QStringLiteral("policy.audit");
            e.severity = deny ? QStringLiteral("warning") : QStringLiteral("info");
            e.status = deny ? QStringLiteral("denied") : QStringLiteral("matched");
            e.errorCode = deny ? QStringLiteral("permission_denied") : QString();
            e.corpId = corpId;
            e.nodeId = m_config.nodeId;
            e.username = username;
            e.sourceIp = sourceIp;
            // The copy of the whole decision lets the record show what the policy service decided,
            // with the action added to it.
            QJsonObject details = decision;
            details.insert(QStringLiteral("action"), QStringLiteral("identity.login"));
            e.details = details;
            auditBestEffort(m_config, e);
        }
        if (deny)
            return refuse(QStringLiteral("permission_denied"), QStringLiteral("permission_denied"), 403);
    }
    KivsAuth auth(m_config, h);
    AuthUser user;
    {
        QString vErr;
        if (!auth.verifyLocalLogin(corpId, username, password, &user, &vErr)) {
            const QString code = vErr.isEmpty() ? QStringLiteral("unauthorized") : vErr;
            // These two codes are answered as a next step, not as an error: status 200, empty err
            // and a state the client can act on. No session is issued, and the audit record still
            // counts the attempt as a failure with its reason.
            if (code == QLatin1String("password_change_required") || code == QLatin1String("password_expired")) {
                result.insert(QStringLiteral("state"), QStringLiteral("passwordChangeRequired"));
                result.insert(QStringLiteral("reason"), code);
                result.insert(QStringLiteral("corpId"), corpId);
                result.insert(QStringLiteral("username"), username);
                record(QStringLiteral("failure"), code, nullptr);
                kivsSetErr(err, QString());
                kivsSetStatus(status, 200);
                return result;
            }
            // A code such as "invalid_credentials" reaches the client as it is with 401. Any code
            // not on the account list goes to the audit record only, and the client sees the
            // general text with 503.
            const int st = loginFailureStatus(code);
            return refuse(code, st == 401 ? code : QStringLiteral("authentication_temporarily_unavailable"), st);
        }
    }
    QString stepErr;
    // From here on the corp comes from the verified account, not from the request.
    const bool sms = smsPolicyEnabledForCorp(h, user.corpId, &stepErr);
    // Must come before sms is used: a policy that could not be read also returns false, and would
    // otherwise pass for SMS being switched off.
    if (!stepErr.isEmpty())
        return refuse(stepErr, stepErr, 500, &user);
    // SMS takes precedence over an enrolled factor: both outcomes of this branch return, so the
    // enrollment lookup below runs only when the SMS policy is off.
    if (sms) {
        const QString mobile = loginMobileForUser(h, user, &stepErr);
        if (!stepErr.isEmpty())
            return refuse(stepErr, stepErr, 500, &user);
        KivsMfaService mfa(m_config, h);
        QString mErr;
        // On success the service fills result with the challenge, and status is still the 200 set
        // at the start. The attempt is recorded as pending because the password was accepted but
        // no session exists.
        if (mfa.createSmsChallengeForUser(user, mobile, sourceIp, &result, &mErr, nullptr)) {
            record(QStringLiteral("pending"), QStringLiteral("mfa_required"), &user);
            return result;
        }
        const QString code = mErr.isEmpty() ? QStringLiteral("mfa_challenge_failed") : mErr;
        // Gives the known challenge failures a status of their own; for example "mfa_rate_limited"
        // answers 429. Any other code counts as a temporary failure with 503.
        const int st = code == QLatin1String("sms_mobile_missing")                  ? 403
            : code == QLatin1String("mfa_rate_limited")                            ? 429
            : code == QLatin1String("mfa_rate_limit_tenant_mismatch")              ? 409
                                                                                    : 503;
        return refuse(code, code, st, &user);
    }
    const bool enrolled = hasActiveMfaEnrollment(h, user, &stepErr);
    if (enrolled) {
        KivsMfaService mfa(m_config, h);
        QString challengeId;
        QString code;
        QString mErr;
        if (!mfa.createChallengeForUser(user, &challengeId, &code, &mErr)) {
            const QString c = mErr.isEmpty() ? QStringLiteral("mfa_challenge_failed") : mErr;
            return refuse(c, c, 500, &user);
        }
        result.insert(QStringLiteral("state"), QStringLiteral("mfaRequired"));
        result.insert(QStringLiteral("challengeId"), challengeId);
        result.insert(QStringLiteral("username"), user.username);
        result.insert(QStringLiteral("corpId"), user.corpId);
        result.insert(QStringLiteral("methods"), QJsonArray{QStringLiteral("devLog")});
        record(QStringLiteral("pending"), QStringLiteral("mfa_required"), &user);
        return result;
    }
    // Reached only when enrolled is false; a set stepErr means the lookup failed, and the sign-in
    // stops here instead of skipping the second factor.
    if (!stepErr.isEmpty())
        return refuse(stepErr, stepErr, 500, &user);

    SessionResult session;
    QString sErr;
    // Issued only after the second-factor branches, both of which return, so a session created
    // here belongs to an account that needed no challenge.
    if (!auth.issueSession(user, &session, &sErr)) {
        revokeIssued(m_config, h, session);
        const QString code = sErr.isEmpty() ? QStringLiteral("session_create_failed") : sErr;
        const int st = loginFailureStatus(code);
        return refuse(code, st == 401 ? code : QStringLiteral("authentication_temporarily_unavailable"), st, &user);
    }
    QJsonObject answer = signInAnswer(m_config, user, session, true);
    KivsPermissionService permissions(m_config, h);
    QString aErr;
    // Separate variables keep the outcome of this lookup away from the caller's err and status
    // until it has been judged.
    int aStatus = 200;
    const QJsonObject authority = permissions.sessionAuthority(user, &aErr, &aStatus);
    // Either sign of failure is enough, and the missing half is filled in: an error text with
    // status 200 is answered as 500, and a status of 403 without text gets
    // "session_authority_failed". The session already exists, so it is revoked before returning.
    if (aStatus != 200 || !aErr.isEmpty()) {
        revokeIssued(m_config, h, session);
        kivsSetErr(err, aErr.isEmpty() ? QStringLiteral("session_authority_failed") : aErr);
        kivsSetStatus(status, aStatus == 200 ? 500 : aStatus);
        return {};
    }
    answer.insert(QStringLiteral("roles"), authority.value(QStringLiteral("roles")));
    answer.insert(QStringLiteral("permissions"), authority.value(QStringLiteral("permissions")));
    // Recorded last, so "login.session_issued" is written only for a sign-in whose token is
    // actually returned.
    record(QStringLiteral("success"), QString(), &user);
    return answer;
}

// Sign-in for platform actors. The request carries no corp and the answer no tenantId.
// Verification and session creation happen in a single call, so failures at either point arrive in
// the same branch.
QJsonObject KivsAuthSessionService::adminLogin(const QJsonObject &body, const QString &sourceIp, QString *err,
                                               int *status)
{
    begin(err, status);
    const QString username = stringMember(body, QStringLiteral("username"), QStringLiteral("userId"));
    const QString password = stringMember(body, QStringLiteral("passwd"));
    const auto record = [&](bool success, const QString &code, const AuthUser *user) {
        AuditEvent e;
        e.eventType = success ? QStringLiteral("login.session_issued") : QStringLiteral("login.failure");
        e.severity = success ? QStringLiteral("info") : QStringLiteral("warning");
        e.nodeId = m_config.nodeId;
        e.username = username;
        e.sourceIp = sourceIp;
        e.status = success ? QStringLiteral("success") : QStringLiteral("failure");
        e.errorCode = code;
        if (user) {
            e.userId = user->userId;
            e.username = user->username;
            e.corpId = user->corpId;
        }
        // The loginSurface entry is what tells these events from tenant logins, which use the same
        // event types.
        e.details = QJsonObject{{QStringLiteral("loginSurface"), QStringLiteral("admin")},
                                {QStringLiteral("username"), username}};
        auditBestEffort(m_config, e);
    };
    // Unlike its counterpart in login, this takes no user, so a failure is filed under the typed
    // name only.
    const auto refuse = [&](const QString &code, const QString &text, int st) {
        record(false, code, nullptr);
        kivsSetErr(err, text);
        kivsSetStatus(status, st);
        return QJsonObject();
    };
    if (m_config.tenant.mode != QLatin1String("multi"))
        return refuse(QStringLiteral("platform_login_disabled"), QStringLiteral("platform_login_disabled"), 403);
    if (username.isEmpty() || password.isEmpty())
        return refuse(QStringLiteral("bad_login_request"), QStringLiteral("bad_login_request"), 400);
    KivsDb db(m_config);
    QString openErr;
    if (!db.open(&openErr))
        return refuse(QStringLiteral("db_open_failed"), openErr, 500);
    KivsAuth auth(m_config, db.db());
    AuthUser user;
    SessionResult session;
    QString lErr;
    // A failure may come before or after the session was created; the token in session decides
    // whether there is something to revoke.
    if (!auth.loginPlatform(username, password, &user, &session, &lErr)) {
        // The session may already exist when a later step of the sign-in failed.
        revokeIssued(m_config, db.db(), session);
        const QString code = lErr.isEmpty() ? QStringLiteral("unauthorized") : lErr;
        const int st = loginFailureStatus(code);
        return refuse(code, st == 401 ? code : QStringLiteral("authentication_temporarily_unavailable"), st);
    }
    QJsonObject answer = signInAnswer(m_config, user, session, false);
    KivsPermissionService permissions(m_config, db.db());
    QString aErr;
    int aStatus = 200;
    const QJsonObject authority = permissions.sessionAuthority(user, &aErr, &aStatus);
    // Judged as in login: a status other than 200 or a non-empty text fails the sign-in, and the
    // new session is revoked.
    if (aStatus != 200 || !aErr.isEmpty()) {
        revokeIssued(m_config, db.db(), session);
        kivsSetErr(err, aErr.isEmpty() ? QStringLiteral("session_authority_failed") : aErr);
        kivsSetStatus(status, aStatus == 200 ? 500 : aStatus);
        return {};
    }
    answer.insert(QStringLiteral("roles"), authority.value(QStringLiteral("roles")));
    answer.insert(QStringLiteral("permissions"), authority.value(QStringLiteral("permissions")));
    record(true, QString(), &user);
    return answer;
}

// Tells a client, before sign-in, which inputs its form needs: a tenant field and a captcha.
QJsonObject KivsAuthSessionService::loginContext(const QJsonObject &body, QString *err, int *status)
{
    begin(err, status);
    QString corpId = stringMember(body, QStringLiteral("corpId")).trimmed();
    // The configured corp replaces whatever the client sent, whereas login would refuse a
    // different one with 403.
    if (m_config.tenant.mode == QLatin1String("single"))
        corpId = m_config.tenant.corpId;
    bool captcha = false;
    // Without a corp there is no policy to look up, so the answer is given without opening a
    // connection and says that no captcha is required.
    if (!corpId.isEmpty()) {
        KivsDb db(m_config);
        if (!db.open(err)) {
            kivsSetStatus(status, 500);
            return {};
        }
        captcha = captchaEnabledForCorp(db.db(), corpId);
    }
    return QJsonObject{{QStringLiteral("tenantInputRequired"), m_config.tenant.mode == QLatin1String("multi")},
                       {QStringLiteral("captchaRequired"), captcha}};
}

// The session to end is the one in the authorization header; user only supplies the names for the
// audit record. That record is written after the revocation succeeded, so a refused logout leaves
// none.
QJsonObject KivsAuthSessionService::logout(const AuthUser &user, const QByteArray &authorization,
                                           const QString &sourceIp, QString *err, int *status)
{
    return callWithDb<KivsAuth>(m_config, err, status, [&](KivsAuth &auth) {
        if (!auth.revokeBearer(authorization, err)) {
            // Keeps the service's own text when there is one, so that a 401 does not go out
            // without a reason. err may be null, hence the first test.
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
        auditBestEffort(m_config, e);
        return QJsonObject();
    });
}

// callWithDb has already reset err and status; the service then writes its own refusal through the
// same pointers. The forwarding methods below work the same way.
QJsonObject KivsAuthSessionService::currentUser(const AuthUser &user, QString *err, int *status)
{
    return callWithDb<KivsPermissionService>(m_config, err, status, [&](KivsPermissionService &s) {
        return s.currentUser(user, err, status);
    });
}

QJsonObject KivsAuthSessionService::authConfig(const AuthUser &user, QString *err, int *status)
{
    return callWithDb<KivsAuth>(m_config, err, status,
                                [&](KivsAuth &s) { return s.authConfig(user, err, status); });
}

QJsonObject KivsAuthSessionService::changePassword(const AuthUser &user, const QJsonObject &body, QString *err,
                                                   int *status)
{
    return callWithDb<KivsAuth>(m_config, err, status,
                                [&](KivsAuth &s) { return s.changePassword(user, body, err, status); });
}

// Takes no AuthUser because login answers passwordChangeRequired without a session; whatever
// identifies the account has to come in the body.
QJsonObject KivsAuthSessionService::requiredPasswordChange(const QJsonObject &body, QString *err, int *status)
{
    return callWithDb<KivsAuth>(m_config, err, status,
                                [&](KivsAuth &s) { return s.changePasswordByCredential(body, err, status); });
}

QJsonObject KivsAuthSessionService::captchaChallenge(const QJsonObject &body, QString *err, int *status)
{
    return callWithDb<KivsCaptchaService>(m_config, err, status,
                                          [&](KivsCaptchaService &s) { return s.challenge(body, err, status); });
}

// The first challenge is created by login itself, so this only asks the service to send again.
QJsonObject KivsAuthSessionService::mfaChallenge(const QJsonObject &body, QString *err, int *status)
{
    return callWithDb<KivsMfaService>(m_config, err, status,
                                      [&](KivsMfaService &s) { return s.resend(body, err, status); });
}

// Calls the service method named challenge, while mfaChallenge above calls resend; the names on
// the two sides do not line up.
QJsonObject KivsAuthSessionService::mfaVerify(const QJsonObject &body, QString *err, int *status)
{
    return callWithDb<KivsMfaService>(m_config, err, status,
                                      [&](KivsMfaService &s) { return s.challenge(body, err, status); });
}
