// Bearer sessions: issue, validation with expiry, idle timeout and credential version, activity
// tracking and revocation. The database keeps only the keyed hash of each token.
#include "base/kivs_error.h"
#include "base/kivs_security.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_rule_cache.h"
#include "db/kivs_db_statement.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_auth_internal.h"
#include "identity/kivs_session_activity.h"

#include <QFileInfo>
#include <QHash>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <mutex>

// ---- session activity ----------------------------------------------------------------------

namespace {

struct SessionActivity {
    qint64 lastActivityAt = 0;
    qint64 lastTouchAt = 0;
};

constexpr int kActivityPruneFloor = 4096;

std::mutex gSessionActivityMutex;
QHash<QString, SessionActivity> gSessionActivity;
// The size at which the next pruning pass runs. After each pass it moves to twice the surviving
// entries (at least the floor), so a table full of live sessions is not rescanned per request:
// each entry is scanned a bounded number of times on average, whatever the table's size.
qsizetype gSessionActivityPruneAt = kActivityPruneFloor;

QString sessionActivityKey(const KivsConfig &config, KivsActorType kind, const QString &sessionId)
{
    const QString configPath
        = config.configPath.isEmpty() ? QString() : QFileInfo(config.configPath).absoluteFilePath();
    return QStringLiteral("%1|%2|%3|%4").arg(configPath, config.dbPath, kivsActorTypeName(kind), sessionId);
}

struct ActivityDecision {
    bool expired = false;
    bool touch = false;
};

ActivityDecision beginSessionActivity(const QString &key, qint64 lastSeenAt, qint64 now, qint64 idle,
                                      qint64 retention)
{
    std::lock_guard<std::mutex> lock(gSessionActivityMutex);
    if (gSessionActivity.size() > gSessionActivityPruneAt) {
        const qint64 horizon = now - std::max<qint64>(retention, 86400);
        for (auto it = gSessionActivity.begin(); it != gSessionActivity.end();) {
            if (it->lastActivityAt < horizon)
                it = gSessionActivity.erase(it);
            else
                ++it;
        }
        gSessionActivityPruneAt = std::max<qsizetype>(kActivityPruneFloor, gSessionActivity.size() * 2);
    }
    SessionActivity &entry = gSessionActivity[key];
    ActivityDecision d;
    if (idle > 0 && now >= std::max(entry.lastActivityAt, lastSeenAt) + idle) {
        gSessionActivity.remove(key);
        d.expired = true;
        return d;
    }
    if (lastSeenAt + 59 < now && entry.lastTouchAt + 59 < now) {
        d.touch = true;
        entry.lastTouchAt = now;
    }
    entry.lastActivityAt = now;
    return d;
}

// The token of a "Bearer " header (exact scheme word, one space), trimmed; false without it.
bool bearerToken(const QByteArray &authorization, QString *token)
{
    static const QByteArray prefix("Bearer ");
    if (!authorization.startsWith(prefix))
        return false;
    *token = QString::fromUtf8(authorization.mid(prefix.size())).trimmed();
    return true;
}

// 48 random bytes in URL-safe Base64 without padding.
constexpr qsizetype kTokenLength = 64;

bool issuedTokenForm(const QString &token)
{
    if (token.size() != kTokenLength)
        return false;
    for (const QChar c : token) {
        const char16_t u = c.unicode();
        const bool ok = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-'
            || u == '_';
        if (!ok)
            return false;
    }
    return true;
}

} // namespace

bool kivsBearerFormatValid(const QByteArray &authorization, QString *err)
{
    QString token;
    if (!bearerToken(authorization, &token) || token.isEmpty()) {
        kivsSetErr(err, QStringLiteral("missing_bearer"));
        return false;
    }
    if (!issuedTokenForm(token)) {
        kivsSetErr(err, QStringLiteral("unauthorized"));
        return false;
    }
    return true;
}

qsizetype kivsSessionActivityCount()
{
    std::lock_guard<std::mutex> lock(gSessionActivityMutex);
    return gSessionActivity.size();
}

void kivsSessionActivityClearForTests()
{
    std::lock_guard<std::mutex> lock(gSessionActivityMutex);
    gSessionActivity.clear();
    gSessionActivityPruneAt = kActivityPruneFloor;
}

void kivsSessionActivityRecordForTests(const QString &key, qint64 lastActivityAt)
{
    std::lock_guard<std::mutex> lock(gSessionActivityMutex);
    gSessionActivity[key].lastActivityAt = lastActivityAt;
}

// ---- tokens and issue ----------------------------------------------------------------------

QByteArray KivsAuth::tokenHash(const QString &token) const
{
    return hmacSha256(m_config.auth.sessionPepper, token.toUtf8());
}

bool KivsAuth::issueSession(const AuthUser &user, SessionResult *out, QString *err)
{
    if (user.actorType == KivsActorType::Platform)
        return createPlatformSession(user, out, err);
    return createSession(user, out, err);
}

bool KivsAuth::createSession(const AuthUser &user, SessionResult *out, QString *err)
{
    QString policyErr;
    const QJsonObject policy
        = KivsAccountPolicy(m_config, m_db, m_nowSecs).accountPolicySettings(user.corpId, &policyErr, nullptr);
    if (policy.isEmpty() && !policyErr.isEmpty()) {
        kivsSetErr(err, policyErr);
        return false;
    }
    const int limit = policy.value(QStringLiteral("concurrentSessionLimit")).toInt();
    const QString token = base64Url(randomBytes(48));
    const QString sessionId = base64Url(randomBytes(16));
    const qint64 t = now();
    const qint64 expiresAt = t + m_config.auth.sessionTtlSec;

    QSqlQuery sp(m_db);
    if (!sp.exec(QStringLiteral("SAVEPOINT kivs_issue_session"))) {
        kivsSetErr(err, QStringLiteral("session_savepoint_failed:%1").arg(sp.lastError().text()));
        return false;
    }
    const auto rollback = [this]() {
        QSqlQuery r(m_db);
        r.exec(QStringLiteral("ROLLBACK TO kivs_issue_session"));
        r.exec(QStringLiteral("RELEASE kivs_issue_session"));
    };
    {
        QSqlQuery ins(m_db);
        ins.prepare(QStringLiteral(
            "INSERT INTO auth_session(session_id, user_id, tenant_id, corp_id, provider, token_hash, created_at,"
            " last_seen_at, expires_at, credential_version)"
            " SELECT ?, u.id, u.tenant_id, u.corp_id, 'local', ?, ?, ?, ?, u.credential_version"
            " FROM app_user u JOIN tenant_corp t ON t.id=u.tenant_id AND t.corp_id=u.corp_id"
            " WHERE u.id=? AND u.tenant_id=? AND u.corp_id=? AND u.status=0 AND t.status=0"
            " AND u.credential_version=?"));
        ins.addBindValue(sessionId);
        ins.addBindValue(tokenHash(token));
        ins.addBindValue(t);
        ins.addBindValue(t);
        ins.addBindValue(expiresAt);
        ins.addBindValue(user.userId);
        ins.addBindValue(user.tenantId);
        ins.addBindValue(user.corpId);
        ins.addBindValue(std::max(1, user.credentialVersion));
        if (!execWrite(ins)) {
            const QString text = ins.lastError().text();
            ins.finish();
            rollback();
            kivsSetErr(err, QStringLiteral("session_create_failed:%1").arg(text));
            return false;
        }
        if (ins.numRowsAffected() < 1) {
            rollback();
            kivsSetErr(err, QStringLiteral("session_credentials_changed"));
            return false;
        }
    }
    if (limit >= 1 && !revokeExcessSessions(user.userId, limit, err)) {
        rollback();
        return false;
    }
    QSqlQuery rel(m_db);
    if (!rel.exec(QStringLiteral("RELEASE kivs_issue_session"))) {
        const QString text = rel.lastError().text();
        rollback();
        kivsSetErr(err, QStringLiteral("session_savepoint_release_failed:%1").arg(text));
        return false;
    }
    if (out) {
        out->token = token;
        out->sessionId = sessionId;
        out->expiresAt = expiresAt;
    }
    return true;
}

bool KivsAuth::createPlatformSession(const AuthUser &user, SessionResult *out, QString *err)
{
    const QString token = base64Url(randomBytes(48));
    const QString sessionId = base64Url(randomBytes(16));
    const qint64 t = now();
    const qint64 expiresAt = t + m_config.auth.sessionTtlSec;
    QSqlQuery ins(m_db);
    ins.prepare(QStringLiteral("INSERT INTO platform_session(session_id, account_id, provider, token_hash, created_at,"
                               " last_seen_at, expires_at) VALUES(?,?,'local',?,?,?,?)"));
    ins.addBindValue(sessionId);
    ins.addBindValue(user.userId);
    ins.addBindValue(tokenHash(token));
    ins.addBindValue(t);
    ins.addBindValue(t);
    ins.addBindValue(expiresAt);
    if (!execWrite(ins)) {
        kivsSetErr(err, QStringLiteral("platform_session_create_failed:%1").arg(ins.lastError().text()));
        return false;
    }
    if (out) {
        out->token = token;
        out->sessionId = sessionId;
        out->expiresAt = expiresAt;
    }
    return true;
}

// ---- validation ----------------------------------------------------------------------------

bool KivsAuth::validateBearer(const QByteArray &authorization, AuthUser *user, QString *err)
{
    // A header that cannot hold an issued token is answered without a statement.
    if (!kivsBearerFormatValid(authorization, err))
        return false;
    QString token;
    bearerToken(authorization, &token);
    const QByteArray hash = tokenHash(token);
    const qint64 retention = m_config.auth.sessionTtlSec;
    // A platform operator's session; looked up only for a token no tenant session has, since the
    // tenants' users make nearly every request and each lookup is a statement of its own.
    enum class Lookup { Found, Missing, Failed };
    const auto platformSession = [&]() -> Lookup {
        KivsStatement q(m_db, "SELECT a.id, a.username, a.role, a.status, s.id, s.session_id, s.last_seen_at"
                              " FROM platform_session s JOIN platform_account a ON a.id=s.account_id"
                              " WHERE s.token_hash=? AND s.revoked_at IS NULL AND s.expires_at>? AND a.status=0");
        q->addBindValue(hash);
        q->addBindValue(now());
        if (!q->exec()) {
            kivsSetErr(err, QStringLiteral("platform_session_query_failed:%1").arg(q->lastError().text()));
            return Lookup::Failed;
        }
        if (q->next()) {
            const qint64 t = now();
            const qint64 rowId = q->value(4).toLongLong();
            const QString sessionId = q->value(5).toString();
            const ActivityDecision d
                = beginSessionActivity(sessionActivityKey(m_config, KivsActorType::Platform, sessionId),
                                       q->value(6).toLongLong(), t, 0, retention);
            AuthUser actor = user ? *user : AuthUser();
            actor.userId = q->value(0).toLongLong();
            actor.tenantId = 0;
            actor.corpId.clear();
            actor.username = q->value(1).toString();
            actor.displayName = actor.username;
            actor.role = q->value(2).toString();
            actor.status = q->value(3).toInt();
            actor.actorType = KivsActorType::Platform;
            actor.sessionId = sessionId;
            q->finish();
            if (d.touch) {
                KivsStatement touch(m_db, "UPDATE platform_session SET last_seen_at=? WHERE id=? AND revoked_at IS NULL");
                touch->addBindValue(t);
                touch->addBindValue(rowId);
                execWrite(*touch);
            }
            if (user)
                *user = actor;
            return Lookup::Found;
        }
        return Lookup::Missing;
    };

    // The session and the rule version (which the account policy lookup below takes for this
    // unit of work) in one read transaction; it ends before anything below may write (a policy
    // row made on first use, the activity touch, a revocation).
    KivsReadTransaction read(m_db);
    KivsRawStatement q(m_db,
                       "SELECT u.id, t.id, t.corp_id, u.username, u.role, u.status, s.id, s.last_seen_at, s.session_id,"
                       " COALESCE(NULLIF(TRIM(u.display_name), ''), u.username), s.revoked_at, s.expires_at,"
                       " COALESCE(s.credential_version, 1), COALESCE(u.credential_version, 1), t.status"
                       " FROM auth_session s JOIN app_user u ON u.id=s.user_id"
                       " JOIN tenant_corp t ON t.id=s.tenant_id AND t.id=u.tenant_id"
                       " WHERE s.token_hash=?");
    q.bindBlob(1, hash);
    if (!q.next()) {
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("session_query_failed:%1").arg(q.error()));
            return false;
        }
        q.finish();
        read.end();
        switch (platformSession()) {
        case Lookup::Found:
            return true;
        case Lookup::Failed:
            return false;
        case Lookup::Missing:
            break;
        }
        kivsSetErr(err, QStringLiteral("unauthorized"));
        return false;
    }
    AuthUser actor;
    actor.userId = q.int64(0);
    actor.tenantId = q.int64(1);
    actor.corpId = q.text(2);
    actor.username = q.text(3);
    actor.role = q.text(4);
    const qint64 userStatus = q.int64(5);
    const qint64 rowId = q.int64(6);
    const qint64 lastSeenAt = q.int64(7);
    actor.sessionId = q.text(8);
    actor.displayName = q.text(9);
    const bool revoked = !q.isNull(10);
    const qint64 expiresAt = q.int64(11);
    const qint64 sessionVersion = q.int64(12);
    const qint64 userVersion = q.int64(13);
    const qint64 tenantStatus = q.int64(14);
    q.finish();
    qint64 ruleVersion = 0;
    kivsReadRuleVersion(m_db, &ruleVersion);
    read.end();
    const qint64 t = now();
    if (sessionVersion != userVersion) {
        kivsSetErr(err, QStringLiteral("session_credentials_changed"));
        return false;
    }
    if (userStatus != 0 || tenantStatus != 0 || revoked) {
        kivsSetErr(err, QStringLiteral("unauthorized"));
        return false;
    }
    if (t >= expiresAt) {
        kivsSetErr(err, QStringLiteral("session_expired"));
        return false;
    }
    // Only the idle timeout is needed here: the settings read costs the same whatever the number
    // of users or sessions of the tenant.
    QString policyErr;
    const std::shared_ptr<const QJsonObject> policy
        = KivsAccountPolicy(m_config, m_db, m_nowSecs).keptAccountPolicy(actor.corpId, &policyErr, nullptr);
    if (!policy && !policyErr.isEmpty()) {
        kivsSetErr(err, policyErr);
        return false;
    }
    const qint64 idle = policy ? policy->value(QLatin1String("idleSessionTimeoutSeconds")).toInt() : 0;
    const ActivityDecision d = beginSessionActivity(
        sessionActivityKey(m_config, KivsActorType::Tenant, actor.sessionId), lastSeenAt, t, idle, retention);
    if (d.expired) {
        revokeSessionId(rowId, nullptr);
        kivsSetErr(err, QStringLiteral("session_expired"));
        return false;
    }
    if (d.touch) {
        KivsStatement touch(m_db, "UPDATE auth_session SET last_seen_at=? WHERE id=? AND revoked_at IS NULL");
        touch->addBindValue(t);
        touch->addBindValue(rowId);
        execWrite(*touch);
    }
    actor.status = 0;
    actor.actorType = KivsActorType::Tenant;
    actor.credentialVersion = static_cast<qint32>(userVersion);
    if (user)
        *user = actor;
    return true;
}

// ---- revocation ----------------------------------------------------------------------------

bool KivsAuth::revokeSessionId(qint64 sessionRowId, QString *err)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE auth_session SET revoked_at=? WHERE id=? AND revoked_at IS NULL"));
    q.addBindValue(now());
    q.addBindValue(sessionRowId);
    if (!execWrite(q)) {
        kivsSetErr(err, QStringLiteral("session_revoke_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}

bool KivsAuth::revokeBearer(const QByteArray &authorization, QString *err)
{
    QString token;
    if (!bearerToken(authorization, &token)) {
        kivsSetErr(err, QStringLiteral("missing_bearer"));
        return false;
    }
    const QByteArray hash = tokenHash(token);
    const qint64 t = now();
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE auth_session SET revoked_at=? WHERE token_hash=? AND revoked_at IS NULL"));
    q.addBindValue(t);
    q.addBindValue(hash);
    if (!execWrite(q)) {
        kivsSetErr(err, QStringLiteral("session_revoke_failed:%1").arg(q.lastError().text()));
        return false;
    }
    QSqlQuery p(m_db);
    p.prepare(QStringLiteral("UPDATE platform_session SET revoked_at=? WHERE token_hash=? AND revoked_at IS NULL"));
    p.addBindValue(t);
    p.addBindValue(hash);
    if (!execWrite(p)) {
        kivsSetErr(err, QStringLiteral("platform_session_revoke_failed:%1").arg(p.lastError().text()));
        return false;
    }
    return true;
}

bool KivsAuth::revokeExcessSessions(qint64 userId, int keep, QString *err)
{
    if (keep <= 0)
        return true;
    QList<qint64> ids;
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT id FROM auth_session WHERE user_id=? AND revoked_at IS NULL AND expires_at>?"
                                 " ORDER BY created_at DESC, id DESC"));
        q.addBindValue(userId);
        q.addBindValue(now());
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("session_limit_query_failed:%1").arg(q.lastError().text()));
            return false;
        }
        while (q.next())
            ids.append(q.value(0).toLongLong());
    }
    for (qsizetype i = keep; i < ids.size(); ++i)
        if (!revokeSessionId(ids.at(i), err))
            return false;
    return true;
}
