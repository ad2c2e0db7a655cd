// The inactive-account job of the maintenance pass. Each account is disabled, its sessions revoked
// and its audit record written in one transaction, so an account whose revocation or record
// failed stays active and is picked up again by the next pass. A tenant whose policy row cannot
// be ensured is skipped with a logged error instead of failing the run for every tenant.
#include "audit/kivs_audit.h"
#include "db/kivs_db.h"
#include "identity/kivs_account_housekeeping.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_auth_internal.h"

#include <QDateTime>
#include <QDebug>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace {

struct InactiveCandidate {
    qint64 userId = 0;
    QString corpId;
    QString username;
    qint64 lastActiveAt = 0;
    qint32 inactiveDays = 0;
};

} // namespace

KivsAccountHousekeeping::KivsAccountHousekeeping(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

qint64 KivsAccountHousekeeping::now() const
{
    return m_nowSecs ? m_nowSecs() : QDateTime::currentSecsSinceEpoch();
}

bool KivsAccountHousekeeping::execWrite(QSqlQuery &query) const
{
    return kivsauth::execAuthWriteWithStorageRecovery(m_config, m_db, query);
}

int KivsAccountHousekeeping::disableInactiveAccounts(QString *err)
{
    if (err)
        err->clear();
    QSqlQuery corps(m_db);
    if (!corps.exec(QStringLiteral("SELECT corp_id FROM tenant_corp WHERE status=0"))) {
        if (err)
            *err = QStringLiteral("inactive_corp_query_failed:%1").arg(corps.lastError().text());
        return -1;
    }
    QStringList corpIds;
    while (corps.next())
        corpIds.append(corps.value(0).toString());
    corps.finish();
    QSet<QString> skipped;
    for (const QString &corpId : corpIds) {
        QString ensureErr;
        if (!KivsAccountPolicy(m_config, m_db, m_nowSecs).ensureAccountPolicy(corpId, nullptr, &ensureErr)) {
            qWarning("inactive account job skips tenant corp=%s err=%s", qUtf8Printable(corpId),
                     qUtf8Printable(ensureErr));
            skipped.insert(corpId);
        }
    }

    const qint64 nowSecs = now();
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral(
        // Idle since the last sign-in, or creation, or an administrator's enabling, whichever came last.
        "SELECT u.id, t.corp_id, u.username, MAX(COALESCE(u.last_login_at, u.created_at), COALESCE(u.enabled_at, 0)),"
        " p.inactive_account_days"
        " FROM app_user u"
        " JOIN tenant_corp t ON (u.tenant_id=t.id OR (u.tenant_id IS NULL AND u.corp_id=t.corp_id))"
        " JOIN account_policy p ON ((p.tenant_id=t.id AND p.corp_id=t.corp_id) OR (p.tenant_id IS NULL AND p.corp_id=t.corp_id))"
        " WHERE u.status=0 AND t.status=0 AND p.inactive_account_days>0"
        " AND COALESCE(u.last_login_at, u.created_at)>0"
        " AND MAX(COALESCE(u.last_login_at, u.created_at), COALESCE(u.enabled_at, 0)) + p.inactive_account_days * 86400"
        " <= ?"));
    q.addBindValue(nowSecs);
    if (!q.exec()) {
        if (err)
            *err = QStringLiteral("inactive_account_query_failed:%1").arg(q.lastError().text());
        return -1;
    }
    QList<InactiveCandidate> candidates;
    while (q.next()) {
        InactiveCandidate c;
        c.userId = q.value(0).toLongLong();
        c.corpId = q.value(1).toString();
        c.username = q.value(2).toString();
        c.lastActiveAt = q.value(3).toLongLong();
        c.inactiveDays = q.value(4).toInt();
        if (!skipped.contains(c.corpId))
            candidates.append(c);
    }
    q.finish();

    KivsAuditService audit(m_config, m_db);
    int count = 0;
    QString firstErr;
    auto failAccount = [&](const QString &text) {
        m_db.rollback();
        qWarning("inactive account job failed: %s", qUtf8Printable(text));
        if (firstErr.isEmpty())
            firstErr = text;
    };
    for (const InactiveCandidate &c : candidates) {
        QString txErr;
        if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("inactive_account_tx_begin_failed"), 5)) {
            if (firstErr.isEmpty())
                firstErr = txErr;
            continue;
        }
        QSqlQuery d(m_db);
        d.prepare(QStringLiteral("UPDATE app_user SET status=1, updated_at=? WHERE id=? AND status=0"));
        d.addBindValue(nowSecs);
        d.addBindValue(c.userId);
        if (!d.exec()) {
            failAccount(QStringLiteral("inactive_account_disable_failed:%1").arg(d.lastError().text()));
            continue;
        }
        if (d.numRowsAffected() < 1) {
            // The account left status 0 after the selection: not this job's to disable.
            m_db.rollback();
            continue;
        }
        QSqlQuery r(m_db);
        r.prepare(QStringLiteral("UPDATE auth_session SET revoked_at=? WHERE user_id=? AND revoked_at IS NULL"));
        r.addBindValue(nowSecs);
        r.addBindValue(c.userId);
        if (!r.exec()) {
            failAccount(QStringLiteral("inactive_account_session_revoke_failed:%1").arg(r.lastError().text()));
            continue;
        }
        AuditEvent e;
        e.eventType = QStringLiteral("account.disabled.inactive");
        e.severity = QStringLiteral("warning");
        e.corpId = c.corpId;
        e.nodeId = m_config.nodeId;
        e.userId = c.userId;
        e.username = c.username;
        e.status = QStringLiteral("disabled");
        e.details.insert(QStringLiteral("inactiveDays"), c.inactiveDays);
        e.details.insert(QStringLiteral("lastActiveAt"), c.lastActiveAt);
        QString auditErr;
        if (!audit.writeAuditEvent(e, &auditErr)) {
            failAccount(auditErr);
            continue;
        }
        QString commitErr;
        if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("inactive_account_commit_failed"))) {
            failAccount(commitErr);
            continue;
        }
        ++count;
    }
    if (!firstErr.isEmpty()) {
        if (err)
            *err = firstErr;
        return -1;
    }
    return count;
}
