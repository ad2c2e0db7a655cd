#include "identity/kivs_captcha.h"

#include "base/kivs_error.h"
#include "base/kivs_security.h"
#include "db/kivs_db_tenant.h"

#include <QDateTime>
#include <QRandomGenerator64>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

QByteArray answerHash(const KivsConfig &config, const QString &answer)
{
    return hmacSha256(config.auth.sessionPepper, answer.trimmed().toUtf8());
}

qint64 tenantIdForCorp(QSqlDatabase db, const QString &corpId, QString *err, int *status)
{
    if (corpId.isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
        return 0;
    }
    return kivsActiveTenantIdOrRefuse(db, corpId, err, status);
}

// Uniform in 10..49 from one 32-bit draw.
int operand()
{
    const quint64 r = QRandomGenerator64::global()->generate();
    return 10 + int(((r & 0xffffffffULL) * 40ULL) >> 32);
}

} // namespace

KivsCaptchaService::KivsCaptchaService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

QJsonObject KivsCaptchaService::challenge(const QJsonObject &request, QString *err, int *status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;
    const QJsonValue v = request.value(QStringLiteral("corpId"));
    QString corpId;
    if (v.isString())
        corpId = v.toString().trimmed();
    else if (v.isDouble())
        corpId = QString::number(qint64(v.toDouble()));
    if (corpId.isEmpty() && m_config.tenant.mode == KivsTenantMode::Single)
        corpId = m_config.tenant.corpId;
    if (corpId.isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
        return {};
    }
    const qint64 tenantId = tenantIdForCorp(m_db, corpId, err, status);
    if (tenantId <= 0)
        return {};
    const int a = operand();
    const int b = operand();
    const QString answer = QString::number(a + b);
    const QString prompt = QStringLiteral("%1 + %2 = ?").arg(a).arg(b);
    const QString challengeId = base64Url(randomBytes(16));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 expiresAt = now + kLifetimeSeconds;
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("INSERT INTO auth_captcha_challenge(corp_id, tenant_id, challenge_id, prompt, answer_hash,"
                             " expires_at, created_at) VALUES(?,?,?,?,?,?,?)"));
    q.addBindValue(corpId);
    q.addBindValue(tenantId);
    q.addBindValue(challengeId);
    q.addBindValue(prompt);
    q.addBindValue(answerHash(m_config, answer));
    q.addBindValue(expiresAt);
    q.addBindValue(now);
    if (!q.exec()) {
        kivsFail(err, status, QStringLiteral("captcha_create_failed:%1").arg(q.lastError().text()), 500);
        return {};
    }
    return QJsonObject{{QStringLiteral("challengeId"), challengeId},
                       {QStringLiteral("prompt"), prompt},
                       {QStringLiteral("expiresAt"), expiresAt}};
}

bool KivsCaptchaService::verify(const QString &corpId, const QString &challengeId, const QString &answer,
                                QString *err, int *status)
{
    if (status)
        *status = 200;
    if (challengeId.isEmpty() || answer.trimmed().isEmpty()) {
        kivsFail(err, status, QStringLiteral("captcha_required"), 400);
        return false;
    }
    const qint64 tenantId = tenantIdForCorp(m_db, corpId, err, status);
    if (tenantId <= 0)
        return false;
    qint64 rowId = 0;
    QByteArray stored;
    qint64 expiresAt = 0;
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT id, answer_hash, expires_at, consumed_at FROM auth_captcha_challenge"
                                 " WHERE tenant_id=? AND challenge_id=?"));
        q.addBindValue(tenantId);
        q.addBindValue(challengeId);
        if (!q.exec()) {
            kivsFail(err, status, QStringLiteral("captcha_lookup_failed:%1").arg(q.lastError().text()), 500);
            return false;
        }
        if (!q.next()) {
            kivsFail(err, status, QStringLiteral("captcha_invalid"), 400);
            return false;
        }
        if (!q.value(3).isNull()) {
            kivsFail(err, status, QStringLiteral("captcha_consumed"), 400);
            return false;
        }
        rowId = q.value(0).toLongLong();
        stored = q.value(1).toByteArray();
        expiresAt = q.value(2).toLongLong();
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (now >= expiresAt) {
        kivsFail(err, status, QStringLiteral("captcha_expired"), 400);
        return false;
    }
    // Consumed before the answer is judged: a challenge gives one try, so its small answer space
    // cannot be walked through by repeated guesses.
    QSqlQuery u(m_db);
    u.prepare(QStringLiteral("UPDATE auth_captcha_challenge SET consumed_at=? WHERE id=? AND consumed_at IS NULL"));
    u.addBindValue(now);
    u.addBindValue(rowId);
    if (!u.exec()) {
        kivsFail(err, status, QStringLiteral("captcha_consume_failed:%1").arg(u.lastError().text()), 500);
        return false;
    }
    if (u.numRowsAffected() != 1) {
        kivsFail(err, status, QStringLiteral("captcha_consumed"), 400);
        return false;
    }
    if (answer.size() > kMaxAnswerLength || !constantTimeEquals(answerHash(m_config, answer), stored)) {
        kivsFail(err, status, QStringLiteral("captcha_invalid"), 400);
        return false;
    }
    return true;
}
