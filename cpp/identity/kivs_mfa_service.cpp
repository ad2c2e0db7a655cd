/*
 * Issues one-time codes as a second sign-in step and trades a correct code for a session. A
 * challenge starts as a database row that holds only a keyed hash of its code. For SMS the plain
 * code then goes out by message, while the devLog provider writes it to the log. The resend path
 * puts a new code on the same row, and the verify path consumes the row, issues the session and
 * builds the reply. Both load the row with its user and tenant first, check it in memory, and
 * repeat the decisive checks in the WHERE clause of their UPDATE, because the row may change in
 * between. Failures travel through the err and status out-parameters, with an empty object or
 * false as the return value.
 */
#include "identity/kivs_mfa_service.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_security.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "identity/kivs_permission_service.h"

#include <QDateTime>
#include <algorithm>
#include <QDebug>
#include <QJsonArray>
#include <QRandomGenerator64>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

// Scales a 32-bit random number to 0..999999 by multiplying and shifting instead of taking a
// remainder. For example r = 2147483648, half the range, gives 500000, and r = 4295 gives 1,
// returned as "000001".
QString randomSixDigitCode()
{
    // Only the low 32 bits are kept, so the product below stays under 2^52 and cannot overflow 64
    // bits.
    const quint64 r = QRandomGenerator64::global()->generate() & 0xffffffffULL;
    const quint64 n = (r * 1000000ULL) >> 32;
    // Leading zeros belong to the code: it is hashed as text, so "000042" and "42" would give
    // different hashes.
    return QStringLiteral("%1").arg(n, 6, 10, QLatin1Char('0'));
}

// Creation, resend and verification must all hash through here, or a correct code would not match.
// The key is the session pepper, so changing that setting also makes the codes of open challenges
// stop matching.
QByteArray codeHash(const KivsConfig &config, const QString &code)
{
    return hmacSha256(config.auth.sessionPepper, code.toUtf8());
}

// Binds empty text as a typed SQL NULL. lookupChallenge turns such a NULL back into an empty
// string with COALESCE, so readers of the row don't see the difference.
QVariant textOrNull(const QString &text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// Shared by creation and resend, so a client gets the same fields from both. The plain code is not
// among them and the number appears only masked. A nextResendAt of 0 means that no cooldown
// applies.
QJsonObject descriptorJson(const QString &challengeId, const QString &username, const QString &corpId,
                           const QString &method, const QString &provider, const QString &mobile, qint64 expiresAt,
                           qint64 nextResendAt)
{
    QJsonObject o;
    o.insert(QStringLiteral("state"), QStringLiteral("mfaRequired"));
    o.insert(QStringLiteral("challengeId"), challengeId);
    o.insert(QStringLiteral("username"), username);
    o.insert(QStringLiteral("corpId"), corpId);
    o.insert(QStringLiteral("methods"), QJsonArray{method});
    o.insert(QStringLiteral("method"), method);
    o.insert(QStringLiteral("provider"), provider);
    o.insert(QStringLiteral("maskedMobile"), maskMobile(mobile));
    o.insert(QStringLiteral("expiresAt"), expiresAt);
    o.insert(QStringLiteral("nextResendAt"), nextResendAt);
    return o;
}

// One challenge with its user and active tenant.
struct ChallengeRow {
    // Database key of the challenge, used by the later UPDATEs; clients only know the separate
    // random challengeId.
    qint64 rowId = 0;
    AuthUser user;
    QString method;
    QString providerId;
    QString mobile;
    qint64 expiresAt = 0;
    bool consumed = false;
    bool failed = false;
    qint64 nextResendAt = 0;
    // The user's credential version as stored when the challenge was created, next to the version
    // the user has now. A difference means the credentials changed meanwhile, and both resend and
    // challenge then refuse.
    int challengeVersion = 1;
    int userVersion = 1;
    QByteArray codeHash;
    int attemptCount = 0;
    int maxAttempts = 5;
    QString sourceIp;
};

// 0 found, 1 none, -1 database failure (text in dbErr).
int lookupChallenge(QSqlDatabase db, const QString &challengeId, ChallengeRow *row, QString *dbErr)
{
    QSqlQuery q(db);
    // The tenant is taken from the challenge, else from the user, else by corp_id when neither
    // names one. The WHERE clause then demands that the tenant is active and that whichever ids
    // are set agree with it: challenge tenant 7 with user tenant 8 finds nothing, while challenge
    // tenant 7 with a user without tenant finds tenant 7. A disabled user is still returned,
    // because the callers answer that case themselves.
    q.prepare(QStringLiteral(
        "SELECT c.id, t.corp_id, t.id, c.user_id, COALESCE(c.method, ''), COALESCE(c.provider_id, ''),"
        " COALESCE(c.mobile, ''), c.expires_at, c.consumed_at IS NOT NULL, c.failed_at IS NOT NULL,"
        " COALESCE(c.next_resend_at, 0), u.username, u.role, u.status,"
        " COALESCE(NULLIF(TRIM(u.display_name), ''), u.username), COALESCE(c.credential_version, 1),"
        " COALESCE(u.credential_version, 1), c.code_hash, COALESCE(c.attempt_count, 0),"
        " COALESCE(c.max_attempts, 5), COALESCE(c.source_ip, '')"
        " FROM auth_mfa_challenge c JOIN app_user u ON u.id=c.user_id"
        " JOIN tenant_corp t ON t.id=COALESCE(c.tenant_id, u.tenant_id)"
        "   OR (c.tenant_id IS NULL AND u.tenant_id IS NULL AND t.corp_id=u.corp_id)"
        " WHERE c.challenge_id=? AND t.status=0"
        " AND (u.tenant_id IS NULL OR u.tenant_id=t.id) AND (c.tenant_id IS NULL OR c.tenant_id=t.id)"
        " LIMIT 1"));
    q.addBindValue(challengeId);
    if (!q.exec()) {
        *dbErr = q.lastError().text();
        return -1;
    }
    // No row can mean an unknown id, an inactive tenant or tenant ids that disagree; the caller
    // cannot tell these apart.
    if (!q.next())
        return 1;
    // Values are read by position, so the indexes 0 to 20 must follow the SELECT list above. A
    // column inserted in the middle shifts all those after it.
    row->rowId = q.value(0).toLongLong();
    row->user = AuthUser();
    row->user.corpId = q.value(1).toString();
    row->user.tenantId = q.value(2).toLongLong();
    row->user.userId = q.value(3).toLongLong();
    row->method = q.value(4).toString();
    row->providerId = q.value(5).toString();
    row->mobile = q.value(6).toString();
    row->expiresAt = q.value(7).toLongLong();
    row->consumed = q.value(8).toBool();
    row->failed = q.value(9).toBool();
    row->nextResendAt = q.value(10).toLongLong();
    row->user.username = q.value(11).toString();
    row->user.role = q.value(12).toString();
    row->user.status = q.value(13).toInt();
    row->user.displayName = q.value(14).toString();
    row->challengeVersion = q.value(15).toInt();
    row->userVersion = q.value(16).toInt();
    // The session is later issued for this user object, so it carries the version the challenge
    // was bound to, not one read afterwards. Callers compare the two versions before they go on.
    row->user.credentialVersion = row->challengeVersion;
    row->user.actorType = KivsActorType::Tenant;
    row->codeHash = q.value(17).toByteArray();
    row->attemptCount = q.value(18).toInt();
    row->maxAttempts = q.value(19).toInt();
    row->sourceIp = q.value(20).toString();
    return 0;
}

// The challenge by id, or the answer for a failed or fruitless lookup.
bool loadChallenge(QSqlDatabase db, const QString &challengeId, ChallengeRow *row, QString *err, int *status)
{
    QString dbErr;
    const int found = lookupChallenge(db, challengeId, row, &dbErr);
    if (found < 0) {
        // A database failure is reported as 500, apart from the 401 below, so that an outage does
        // not look like a wrong challenge id.
        kivsFail(err, status, QStringLiteral("mfa_challenge_lookup_failed:%1").arg(dbErr), 500);
        return false;
    }
    if (found > 0) {
        kivsFail(err, status, QStringLiteral("invalid_challenge"), 401);
        return false;
    }
    return true;
}

} // namespace

// The configuration is held by reference and must outlive the service.
KivsMfaService::KivsMfaService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Writes one audit record for an SMS event. A failed write is only logged: it changes neither the
// caller's result nor its err and status.
void KivsMfaService::auditSms(const QString &eventType, const QString &severity, const AuthUser &user,
                              const QString &sourceIp, const QString &status, const QString &errorCode,
                              const QJsonObject &details) const
{
    AuditEvent e;
    e.eventType = eventType;
    e.severity = severity.isEmpty() ? QStringLiteral("info") : severity;
    e.corpId = user.corpId;
    e.tenantId = user.tenantId;
    e.userId = user.userId;
    e.username = user.username;
    e.nodeId = m_config.nodeId;
    e.sourceIp = sourceIp;
    e.status = status;
    e.errorCode = errorCode;
    e.details = details;
    KivsAuditService audit(m_config, m_db);
    QString err;
    if (!audit.writeAuditEvent(e, &err))
        qWarning("sms audit failed %s", qUtf8Printable(err));
}

// Stores the challenge first and sends second, so a delivered code already has a row to be checked
// against. Both code and descriptor may be null when the caller does not want them; they are
// filled only on success.
bool KivsMfaService::createChallengeRecord(const NewChallenge &challenge, QJsonObject *descriptor, QString *code,
                                           QString *err, int *status)
{
    const AuthUser &user = challenge.user;
    const QString &method = challenge.method;
    const QString &providerId = challenge.providerId;
    const QString &mobile = challenge.mobile;
    const QString &sourceIp = challenge.sourceIp;
    // A challenge needs a stored user and a resolved tenant, since both ids go into the row and
    // into the audit records.
    if (user.userId <= 0 || user.corpId.isEmpty() || user.tenantId <= 0) {
        kivsFail(err, status, QStringLiteral("invalid_user"), 400);
        return false;
    }
    const QString plain = randomSixDigitCode();
    // The public id is 16 random bytes, 128 bits, so it cannot be worked out from the ids of other
    // challenges.
    const QString challengeId = base64Url(randomBytes(16));
    const qint64 now = kivsNowSecs();
    // SMS takes its limits from the configuration. Any other method gets fixed ones: 300 seconds
    // of life, no resend cooldown and 5 attempts.
    const bool sms = method == QLatin1String("sms");
    const int lifetime = sms ? m_config.auth.sms.challengeTtlSeconds : 300;
    const int cooldown = sms ? m_config.auth.sms.resendCooldownSeconds : 0;
    const int attempts = sms ? m_config.auth.sms.maxAttempts : 5;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral(
        "INSERT INTO auth_mfa_challenge(corp_id, tenant_id, challenge_id, user_id, method, provider_id, mobile,"
        " code_hash, expires_at, attempt_count, max_attempts, source_ip, last_sent_at, next_resend_at,"
        " credential_version, created_at) VALUES(?,?,?,?,?,?,?,?,?,0,?,?,?,?,?,?)"));
    q.addBindValue(user.corpId);
    q.addBindValue(user.tenantId);
    q.addBindValue(challengeId);
    q.addBindValue(user.userId);
    q.addBindValue(method);
    q.addBindValue(providerId);
    q.addBindValue(textOrNull(mobile));
    q.addBindValue(codeHash(m_config, plain));
    // The end is exclusive: created at 1000 with a lifetime of 300, the code is accepted up to
    // 1299 and expired at 1300.
    q.addBindValue(now + lifetime);
    q.addBindValue(attempts);
    q.addBindValue(textOrNull(sourceIp));
    q.addBindValue(now);
    // Without a cooldown the column stays NULL, which lookupChallenge reads as 0, a time that has
    // already passed.
    q.addBindValue(cooldown > 0 ? QVariant(now + cooldown) : QVariant(QMetaType::fromType<qint64>()));
    // A version below 1 is stored as 1, the same value lookupChallenge substitutes for a NULL
    // version.
    q.addBindValue(std::max(1, int(user.credentialVersion)));
    q.addBindValue(now);
    if (!q.exec()) {
        kivsFail(err, status, QStringLiteral("mfa_challenge_create_failed:%1").arg(q.lastError().text()), 500);
        return false;
    }
    if (sms) {
        QString sendErr;
        if (!sendSmsCode(mobile, plain, challengeId, &sendErr)) {
            // The row already exists, so it is marked as failed; challenge and resend both refuse
            // a row with failed_at set.
            QSqlQuery b(m_db);
            b.prepare(QStringLiteral("UPDATE auth_mfa_challenge SET failed_at=? WHERE challenge_id=?"));
            b.addBindValue(now);
            b.addBindValue(challengeId);
            b.exec();
            auditSms(QStringLiteral("mfa.sms.provider_failure"), QStringLiteral("error"), user, sourceIp,
                     QStringLiteral("failure"), sendErr, QJsonObject{{QStringLiteral("challengeId"), challengeId}});
            // The text from sendSmsCode serves both as the audit error code and as the caller's
            // error, here with 503.
            kivsFail(err, status, sendErr, 503);
            return false;
        }
        auditSms(QStringLiteral("mfa.sms.send"), QStringLiteral("info"), user, sourceIp, QStringLiteral("success"),
                 QString(),
                 QJsonObject{{QStringLiteral("challengeId"), challengeId},
                             {QStringLiteral("provider"), providerId},
                             {QStringLiteral("maskedMobile"), maskMobile(mobile)}});
    } else if (providerId == QLatin1String("devLog")) {
        // The development provider exists to show the code in the log.
        qInfo("%s devLog challengeId=%s code=%s user=%s", qUtf8Printable(challenge.logLabel), qUtf8Printable(challengeId),
              qUtf8Printable(plain), qUtf8Printable(user.username));
    }
    // The caller receives the plain code only by asking for it. The SMS path passes null, so there
    // the code leaves this method only through sendSmsCode.
    if (code)
        *code = plain;
    if (descriptor)
        *descriptor = descriptorJson(challengeId, user.username, user.corpId, method, providerId, mobile,
                                     now + lifetime, cooldown < 1 ? 0 : now + cooldown);
    return true;
}

// Checks what costs nothing first: number, provider configuration, then the rate limits, which
// write to the database. A refusal for a missing number or provider therefore uses up none of the
// user's allowance.
bool KivsMfaService::createSmsChallengeForUser(const AuthUser &user, const QString &mobile, const QString &sourceIp,
                                               QJsonObject *descriptor, QString *err, int *status)
{
    if (status)
        *status = 200;
    const QString number = mobile.trimmed();
    if (number.isEmpty()) {
        kivsFail(err, status, QStringLiteral("sms_mobile_missing"), 403);
        auditSms(QStringLiteral("mfa.sms.missing_mobile"), QStringLiteral("warning"), user, sourceIp,
                 QStringLiteral("failure"), QStringLiteral("sms_mobile_missing"), QJsonObject());
        return false;
    }
    if (!m_config.smsConfigured()) {
        kivsFail(err, status, QStringLiteral("sms_provider_unconfigured"), 503);
        auditSms(QStringLiteral("mfa.sms.provider_failure"), QStringLiteral("error"), user, sourceIp,
                 QStringLiteral("failure"), QStringLiteral("sms_provider_unconfigured"), QJsonObject());
        return false;
    }
    // Evaluation stops at the first refusal, so the order decides what is counted. A request
    // refused on the user limit leaves the number and address counters untouched, while one
    // refused on the address limit has already been counted for the user and the number.
    if (!checkRateLimit(user, QStringLiteral("user"), QString::number(user.userId),
                        m_config.auth.sms.rateLimitMaxPerUser, err, status)
        || !checkRateLimit(user, QStringLiteral("mobile"), number, m_config.auth.sms.rateLimitMaxPerMobile, err,
                           status)
        || !checkRateLimit(user, QStringLiteral("ip"), sourceIp.trimmed(), m_config.auth.sms.rateLimitMaxPerIp, err,
                           status))
        return false;
    // Filled by position in the field order of NewChallenge: the first "sms" is the method, the
    // last one the log label.
    const NewChallenge challenge{user, QStringLiteral("sms"), m_config.smsProviderId(), number, sourceIp,
                                 QStringLiteral("sms")};
    return createChallengeRecord(challenge, descriptor, nullptr, err, status);
}

// Creates a devLog challenge and hands its id and plain code to the caller. No rate limit applies
// here and the HTTP status is dropped, so callers have only the return value and err to go by.
bool KivsMfaService::createChallengeForUser(const AuthUser &user, QString *challengeId, QString *code, QString *err)
{
    QJsonObject descriptor;
    int status = 200;
    const NewChallenge challenge{user, QStringLiteral("devLog"), QStringLiteral("devLog"), QString(), QString(),
                                 QStringLiteral("mfa")};
    if (!createChallengeRecord(challenge, &descriptor, code, err, &status))
        return false;
    if (challengeId)
        *challengeId = descriptor.value(QStringLiteral("challengeId")).toString();
    return true;
}

// Counts one request for a subject in the current window and refuses it once the count passes
// maxCount. The request is counted before it is judged, so refused ones count too. With maxCount
// 3, requests 1 to 3 pass and the fourth gets 429; with 0 even the first is refused.
bool KivsMfaService::checkRateLimit(const AuthUser &user, const QString &scope, const QString &subject, int maxCount,
                                    QString *err, int *status)
{
    // A blank subject, such as an unknown client address, passes without being counted; otherwise
    // all such requests would share one counter.
    if (subject.trimmed().isEmpty())
        return true;
    if (user.tenantId <= 0 || user.corpId.isEmpty()) {
        kivsFail(err, status, QStringLiteral("invalid_user"), 400);
        return false;
    }
    const qint64 now = kivsNowSecs();
    // At least 1, since a window of 0 would make the remainder below a division by zero.
    const qint64 window = std::max(1, m_config.auth.sms.rateLimitWindowSeconds);
    // Windows are aligned to multiples of their length, not to the first request. With a window of
    // 300, now = 1000 gives 900, and the counter restarts at 1200.
    const qint64 windowStart = now - (now % window);
    {
        // The block ends the life of this query before the counter is written below.
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT tenant_id FROM auth_mfa_rate_limit WHERE corp_id=? AND scope=? AND subject=?"
                                 " AND window_start=? LIMIT 1"));
        q.addBindValue(user.corpId);
        q.addBindValue(scope);
        q.addBindValue(subject);
        q.addBindValue(windowStart);
        if (!q.exec()) {
            kivsFail(err, status, QStringLiteral("mfa_rate_limit_lookup_failed:%1").arg(q.lastError().text()), 500);
            return false;
        }
        if (q.next()) {
            // A row without a tenant is adopted by the current one. The read is finished before
            // the UPDATE starts, and the repeated tenant_id IS NULL keeps it from overwriting a
            // tenant set by another writer in the meantime.
            if (q.value(0).isNull()) {
                q.finish();
                QSqlQuery b(m_db);
                b.prepare(QStringLiteral("UPDATE auth_mfa_rate_limit SET tenant_id=? WHERE corp_id=? AND scope=?"
                                         " AND subject=? AND window_start=? AND tenant_id IS NULL"));
                b.addBindValue(user.tenantId);
                b.addBindValue(user.corpId);
                b.addBindValue(scope);
                b.addBindValue(subject);
                b.addBindValue(windowStart);
                if (!b.exec()) {
                    kivsFail(err, status,
                         QStringLiteral("mfa_rate_limit_tenant_backfill_failed:%1").arg(b.lastError().text()), 500);
                    return false;
                }
            } else if (q.value(0).toLongLong() != user.tenantId) {
                // Counters are keyed by corp_id, not by tenant, so a row owned by another tenant
                // is reported as a conflict and left uncounted, as the upsert below would
                // otherwise take it over.
                kivsFail(err, status, QStringLiteral("mfa_rate_limit_tenant_mismatch"), 409);
                return false;
            }
        }
    }
    {
        QSqlQuery u(m_db);
        // Creates the counter at 1 or raises it within a single statement, so parallel requests
        // each add their own 1 instead of overwriting one another's result. The conflict clause
        // relies on a unique key over exactly these four columns.
        u.prepare(QStringLiteral(
            "INSERT INTO auth_mfa_rate_limit(corp_id, tenant_id, scope, subject, window_start, request_count,"
            " updated_at) VALUES(?,?,?,?,?,1,?) ON CONFLICT(corp_id, scope, subject, window_start) DO UPDATE SET"
            " tenant_id=excluded.tenant_id, request_count=request_count+1, updated_at=excluded.updated_at"));
        u.addBindValue(user.corpId);
        u.addBindValue(user.tenantId);
        u.addBindValue(scope);
        u.addBindValue(subject);
        u.addBindValue(windowStart);
        u.addBindValue(now);
        if (!u.exec()) {
            kivsFail(err, status, QStringLiteral("mfa_rate_limit_update_failed:%1").arg(u.lastError().text()), 500);
            return false;
        }
    }
    QSqlQuery r(m_db);
    r.prepare(QStringLiteral("SELECT request_count FROM auth_mfa_rate_limit WHERE tenant_id=? AND scope=? AND subject=?"
                             " AND window_start=?"));
    r.addBindValue(user.tenantId);
    r.addBindValue(scope);
    r.addBindValue(subject);
    r.addBindValue(windowStart);
    // A missing row is an error as well, since the upsert has just written it. In that case there
    // is no driver error and the text after the colon stays empty.
    if (!r.exec() || !r.next()) {
        kivsFail(err, status,
             QStringLiteral("mfa_rate_limit_lookup_failed:%1").arg(r.lastError().isValid() ? r.lastError().text()
                                                                                          : QString()),
             500);
        return false;
    }
    const qint64 requests = r.value(0).toLongLong();
    // Done with before the refusal's audit record is written: a statement left open keeps a read
    // snapshot on which that write would fail as "database is locked".
    r.finish();
    if (requests > maxCount) {
        kivsFail(err, status, QStringLiteral("mfa_rate_limited"), 429);
        // The address is recorded only for the "ip" scope, where it is the subject itself. For the
        // other scopes this method does not know it and leaves the field blank.
        auditSms(QStringLiteral("mfa.sms.rate_limited"), QStringLiteral("warning"), user,
                 scope == QLatin1String("ip") ? subject : QString(), QStringLiteral("failure"),
                 QStringLiteral("mfa_rate_limited"), QJsonObject{{QStringLiteral("scope"), scope}});
        return false;
    }
    return true;
}

// Puts a new code on an existing SMS challenge and sends it. The challenge id stays the same, but
// the hash is replaced, so the earlier code stops working.
QJsonObject KivsMfaService::resend(const QJsonObject &body, QString *err, int *status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    const QString challengeId = kivsReqString(body, QStringLiteral("challengeId"));
    if (challengeId.isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_challenge"), 400);
        return {};
    }
    ChallengeRow row;
    if (!loadChallenge(m_db, challengeId, &row, err, status))
        return {};
    const qint64 now = kivsNowSecs();
    // For example, a challenge created at version 3 is refused once the user is at version 4; a
    // new sign-in has to start.
    if (row.challengeVersion != row.userVersion) {
        kivsFail(err, status, QStringLiteral("session_credentials_changed"), 401);
        return {};
    }
    if (row.method != QLatin1String("sms")) {
        kivsFail(err, status, QStringLiteral("unsupported_mfa_method"), 400);
        return {};
    }
    // Several of these can hold at once; consumed is reported before failed, and failed before
    // expired.
    if (row.consumed || row.failed || now >= row.expiresAt) {
        kivsFail(err, status,
             row.consumed ? QStringLiteral("challenge_consumed")
                 : row.failed ? QStringLiteral("challenge_failed")
                              : QStringLiteral("challenge_expired"),
             401);
        return {};
    }
    // Resending is allowed from nextResendAt itself onwards, and a stored 0 lets it through at
    // once.
    if (now < row.nextResendAt) {
        kivsFail(err, status, QStringLiteral("mfa_resend_cooldown"), 429);
        return {};
    }
    if (row.user.status != 0) {
        kivsFail(err, status, QStringLiteral("user_disabled"), 403);
        return {};
    }
    // Counts against the same user and number counters as the first send, so resending cannot get
    // round those limits. The address counter is not touched here.
    if (!checkRateLimit(row.user, QStringLiteral("user"), QString::number(row.user.userId),
                        m_config.auth.sms.rateLimitMaxPerUser, err, status)
        || !checkRateLimit(row.user, QStringLiteral("mobile"), row.mobile, m_config.auth.sms.rateLimitMaxPerMobile,
                           err, status))
        return {};
    const QString code = randomSixDigitCode();
    const qint64 expiresAt = now + m_config.auth.sms.challengeTtlSeconds;
    const qint64 nextResendAt = now + m_config.auth.sms.resendCooldownSeconds;
    QSqlQuery u(m_db);
    // The new code starts over with a full lifetime and zero attempts. The conditions on
    // consumption, failure, credential version and user status are repeated because the row was
    // loaded earlier: a challenge used in the meantime must not come back with a new code.
    u.prepare(QStringLiteral(
        "UPDATE auth_mfa_challenge SET code_hash=?, expires_at=?, attempt_count=0, max_attempts=?, provider_id=?,"
        " last_sent_at=?, next_resend_at=? WHERE id=? AND consumed_at IS NULL AND failed_at IS NULL"
        " AND credential_version=? AND EXISTS(SELECT 1 FROM app_user WHERE id=? AND credential_version=? AND status=0)"));
    u.addBindValue(codeHash(m_config, code));
    u.addBindValue(expiresAt);
    u.addBindValue(m_config.auth.sms.maxAttempts);
    u.addBindValue(row.providerId);
    u.addBindValue(now);
    u.addBindValue(nextResendAt);
    u.addBindValue(row.rowId);
    u.addBindValue(row.challengeVersion);
    u.addBindValue(row.user.userId);
    u.addBindValue(row.challengeVersion);
    if (!u.exec()) {
        kivsFail(err, status, QStringLiteral("mfa_challenge_resend_failed:%1").arg(u.lastError().text()), 500);
        return {};
    }
    // No row matched, so something changed after the load. The answer is "challenge_consumed"
    // whichever of the conditions failed.
    if (u.numRowsAffected() < 1) {
        kivsFail(err, status, QStringLiteral("challenge_consumed"), 401);
        return {};
    }
    QString sendErr;
    // By now the new hash and the cooldown are already stored. A failed send leaves the challenge
    // open, so the client can ask again after the cooldown, but the previous code no longer
    // matches.
    if (!sendSmsCode(row.mobile, code, challengeId, &sendErr)) {
        kivsFail(err, status, sendErr, 503);
        return {};
    }
    return descriptorJson(challengeId, row.user.username, row.user.corpId, QStringLiteral("sms"), row.providerId,
                          row.mobile, expiresAt, nextResendAt);
}

// Verifies a submitted code and turns the challenge into a session. State checks come before the
// code comparison, so guesses against a used, failed or expired challenge are not counted.
// Consumption, login time and session then go through one transaction, and audit records and the
// reply follow after the commit.
QJsonObject KivsMfaService::challenge(const QJsonObject &body, QString *err, int *status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    const QString challengeId = kivsReqString(body, QStringLiteral("challengeId"));
    const QString code = kivsReqString(body, QStringLiteral("code"));
    if (challengeId.isEmpty() || code.isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_challenge"), 400);
        return {};
    }
    ChallengeRow row;
    if (!loadChallenge(m_db, challengeId, &row, err, status))
        return {};
    if (row.challengeVersion != row.userVersion) {
        kivsFail(err, status, QStringLiteral("session_credentials_changed"), 401);
        return {};
    }
    const bool sms = row.method == QLatin1String("sms");
    const QJsonObject details{{QStringLiteral("challengeId"), challengeId},
                              {QStringLiteral("maskedMobile"), maskMobile(row.mobile)}};
    const qint64 now = kivsNowSecs();
    // Refuses with 401 and, for SMS challenges only, records the refusal in the audit log. The
    // address recorded is the one stored at creation, not that of the current request.
    const auto refuseAudited = [&](const QString &codeText, const QString &eventType) {
        kivsFail(err, status, codeText, 401);
        if (sms)
            auditSms(eventType, QStringLiteral("warning"), row.user, row.sourceIp, QStringLiteral("failure"), codeText,
                     details);
        return QJsonObject();
    };
    if (row.consumed)
        return refuseAudited(QStringLiteral("challenge_consumed"), QStringLiteral("mfa.sms.verify.failure"));
    if (row.failed)
        return refuseAudited(QStringLiteral("challenge_failed"), QStringLiteral("mfa.sms.verify.failure"));
    if (now >= row.expiresAt)
        return refuseAudited(QStringLiteral("challenge_expired"), QStringLiteral("mfa.sms.expired"));
    if (row.user.status != 0) {
        kivsFail(err, status, QStringLiteral("user_disabled"), 403);
        return {};
    }
    // Compares hashes, never plain codes, in time that does not depend on where they differ.
    if (!constantTimeEquals(codeHash(m_config, code), row.codeHash)) {
        QSqlQuery u(m_db);
        // The count is raised inside the database, so parallel wrong guesses each use up an
        // attempt. Both expressions see the value before the update, hence the +1 in each: with
        // max_attempts 5 and a count of 4, the fifth wrong code sets failed_at.
        u.prepare(QStringLiteral("UPDATE auth_mfa_challenge SET attempt_count=attempt_count+1,"
                                 " failed_at=CASE WHEN attempt_count+1>=max_attempts THEN ? ELSE failed_at END"
                                 " WHERE id=?"));
        u.addBindValue(now);
        u.addBindValue(row.rowId);
        u.exec();
        // Chooses only the wording, from the count read at load time; the lock itself is decided
        // by the UPDATE above.
        return refuseAudited(row.attemptCount + 1 < row.maxAttempts ? QStringLiteral("invalid_challenge_code")
                                                                     : QStringLiteral("challenge_attempts_exceeded"),
                             QStringLiteral("mfa.sms.verify.failure"));
    }
    QString beginErr;
    // From here until the commit, a failure must undo everything. Otherwise a user could lose the
    // challenge without getting a session.
    if (!kivsBeginWriteTransaction(m_db, &beginErr, QStringLiteral("mfa_transaction_failed"), 5)) {
        kivsFail(err, status, beginErr, 500);
        return {};
    }
    // Every failure inside the transaction has to leave through here, or the connection would be
    // left with it open.
    const auto rollbackFail = [&](const QString &text, int st) {
        m_db.rollback();
        kivsFail(err, status, text, st);
        return QJsonObject();
    };
    {
        QSqlQuery c(m_db);
        // This is what makes a code single-use. If two requests with the right code both pass the
        // checks above, only the first finds consumed_at still NULL; the second changes no row and
        // is refused. The credential version and user status are checked again for the same
        // reason.
        c.prepare(QStringLiteral(
            "UPDATE auth_mfa_challenge SET consumed_at=? WHERE id=? AND consumed_at IS NULL AND failed_at IS NULL"
            " AND credential_version=? AND EXISTS(SELECT 1 FROM app_user WHERE id=? AND credential_version=?"
            " AND status=0)"));
        c.addBindValue(now);
        c.addBindValue(row.rowId);
        c.addBindValue(row.challengeVersion);
        c.addBindValue(row.user.userId);
        c.addBindValue(row.challengeVersion);
        if (!c.exec())
            return rollbackFail(QStringLiteral("mfa_challenge_consume_failed:%1").arg(c.lastError().text()), 500);
        if (c.numRowsAffected() < 1)
            return rollbackFail(QStringLiteral("session_credentials_changed"), 401);
    }
    {
        QSqlQuery l(m_db);
        l.prepare(QStringLiteral("UPDATE app_user SET last_login_at=?, updated_at=? WHERE id=?"));
        l.addBindValue(now);
        l.addBindValue(now);
        l.addBindValue(row.user.userId);
        if (!l.exec())
            return rollbackFail(QStringLiteral("last_login_update_failed:%1").arg(l.lastError().text()), 500);
    }
    // Works on the same connection, so what it writes there belongs to the open transaction and is
    // undone by rollbackFail.
    KivsAuth auth(m_config, m_db);
    SessionResult session;
    QString sErr;
    if (!auth.issueSession(row.user, &session, &sErr))
        return rollbackFail(sErr.isEmpty() ? QStringLiteral("session_create_failed") : sErr, 500);
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("mfa_commit_failed")))
        return kivsFail(err, status, commitErr, 500);
    {
        // Written after the commit, so the log does not claim a session that was rolled back. If
        // the record cannot be written, the login still stands.
        AuditEvent e;
        e.eventType = QStringLiteral("login.session_issued");
        e.severity = QStringLiteral("info");
        e.corpId = row.user.corpId;
        e.tenantId = row.user.tenantId;
        e.userId = row.user.userId;
        e.username = row.user.username;
        e.nodeId = m_config.nodeId;
        e.sourceIp = row.sourceIp;
        e.status = QStringLiteral("success");
        e.details = QJsonObject{{QStringLiteral("loginSurface"), QStringLiteral("mfa")},
                                {QStringLiteral("method"), row.method}};
        KivsAuditService audit(m_config, m_db);
        QString aErr;
        if (!audit.writeAuditEvent(e, &aErr))
            qWarning("mfa login audit failed %s", qUtf8Printable(aErr));
    }
    if (sms)
        auditSms(QStringLiteral("mfa.sms.verify.success"), QStringLiteral("info"), row.user, row.sourceIp,
                 QStringLiteral("success"), QString(), details);
    const QJsonObject answer = sessionJson(row.user, session, err, status);
    if (answer.isEmpty()) {
        // The token is never handed out: the session it names must not stay valid.
        QString rErr;
        // The session is already committed, so a rollback can no longer remove it; it has to be
        // revoked by its token, passed in the form of a bearer header.
        auth.revokeBearer(QByteArrayLiteral("Bearer ") + session.token.toUtf8(), &rErr);
    }
    return answer;
}

// Builds the sign-in reply from the user, the session and the roles and permissions looked up
// here. An empty object means failure, and challenge relies on that to revoke the session.
QJsonObject KivsMfaService::sessionJson(const AuthUser &user, const SessionResult &session, QString *err,
                                        int *status) const
{
    KivsPermissionService permissions(m_config, m_db);
    QString aErr;
    int aStatus = 200;
    const QJsonObject authority = permissions.sessionAuthority(user, &aErr, &aStatus);
    // Either sign of trouble counts. An error text with status 200 becomes 500, so a failure is
    // never answered as a success; a status such as 403 is passed on unchanged.
    if (aStatus != 200 || !aErr.isEmpty()) {
        kivsFail(err, status, aErr.isEmpty() ? QStringLiteral("session_authority_failed") : aErr,
             aStatus == 200 ? 500 : aStatus);
        return {};
    }
    // A blank display name falls back to the username, so clients have something to show.
    const QString display = user.displayName.trimmed().isEmpty() ? user.username : user.displayName;
    // Ids are sent as strings, which keeps large 64-bit values exact for clients that read JSON
    // numbers as doubles. Without a tenant the field is present but empty.
    const QString tenantId = user.tenantId > 0 ? QString::number(user.tenantId) : QString();
    QJsonObject o;
    o.insert(QStringLiteral("token"), session.token);
    // The same token under a second key; the two must stay equal.
    o.insert(QStringLiteral("jwt"), session.token);
    o.insert(QStringLiteral("sessionId"), session.sessionId);
    o.insert(QStringLiteral("expiresAt"), session.expiresAt);
    o.insert(QStringLiteral("username"), user.username);
    o.insert(QStringLiteral("displayName"), display);
    o.insert(QStringLiteral("corpId"), user.corpId);
    o.insert(QStringLiteral("tenantId"), tenantId);
    o.insert(QStringLiteral("actorType"), kivsActorTypeName(user.actorType));
    o.insert(QStringLiteral("tenantMode"), kivsTenantModeName(m_config));
    o.insert(QStringLiteral("nodeId"), m_config.nodeId);
    o.insert(QStringLiteral("supervisionRole"), m_config.supervision.role);
    o.insert(QStringLiteral("role"), user.role);
    o.insert(QStringLiteral("roles"), authority.value(QStringLiteral("roles")));
    o.insert(QStringLiteral("permissions"), authority.value(QStringLiteral("permissions")));
    // Repeats the identity fields in a nested object and adds the user id and status, which the
    // top level lacks. A change to a shared field has to be made in both places.
    o.insert(QStringLiteral("user"), QJsonObject{{QStringLiteral("id"), QString::number(user.userId)},
                                                 {QStringLiteral("corpId"), user.corpId},
                                                 {QStringLiteral("tenantId"), tenantId},
                                                 {QStringLiteral("username"), user.username},
                                                 {QStringLiteral("displayName"), display},
                                                 {QStringLiteral("role"), user.role},
                                                 {QStringLiteral("actorType"), kivsActorTypeName(user.actorType)},
                                                 {QStringLiteral("status"), user.status}});
    return o;
}
