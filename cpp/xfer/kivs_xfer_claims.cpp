// Claims, diagnostics and retries of cross-node transfer work. A row of xfer_diagnostic per task
// (file_pk NULL) and per task file is both the claim that keeps two workers (also two processes
// sharing the database) off the same work and the record of the machinery's last state; the
// storage layer's KivsXferDiagnostics writes it. Claims lapse 180 s after their last renewal and
// are never released, except that a node at start-up lets go at once of the claims its own
// earlier process left, and an ordered stop of those it holds itself; claim columns and
// diagnostic columns are written by different operations and never by both.
#include "xfer/kivs_xfer_retries.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_task_waits.h"
#include "storage/kivs_xfer_diagnostics.h"
#include "upload/kivs_upload_manifest.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QSqlError>

#include <algorithm>
#include <cerrno>
#include <csignal>

namespace {

constexpr qint64 kOneDay = 86400;

// True when no process of that id runs on this host (kill(pid, 0) answers ESRCH).
bool processGone(qint64 pid)
{
    if (pid <= 0)
        return true;
    return ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

QString xferClaimOwner(const KivsConfig &config)
{
    return QStringLiteral("%1:%2:%3").arg(config.nodeId).arg(QCoreApplication::applicationPid()).arg(kivsProcessBootId());
}

KivsXferRetries::KivsXferRetries(const KivsConfig &config, QSqlDatabase db) : m_config(config), m_db(db) {}

int KivsXferRetries::takeOverEarlierClaims(QString *err) const
{
    const QString own = xferClaimOwner(m_config);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Owners of this node id, "<nodeId>:<pid>" or "<nodeId>:<pid>:<boot>"; the node id is
    // compared as text, not as a LIKE pattern.
    const QString prefix = m_config.nodeId + QLatin1Char(':');
    QStringList owners;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT DISTINCT claim_owner FROM xfer_diagnostic WHERE claim_expires_at>? AND "
                                 "substr(claim_owner, 1, ?)=? AND claim_owner<>?"),
                  {now, qint64(prefix.size()), prefix, own});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("xfer_claim_takeover_lookup_failed:%1").arg(q.error()));
            return -1;
        }
        while (q.next())
            owners.append(q.value(0).toString());
    }
    const qint64 ownPid = QCoreApplication::applicationPid();
    int released = 0;
    for (const QString &owner : std::as_const(owners)) {
        bool ok = false;
        const qint64 pid = owner.mid(prefix.size()).section(QLatin1Char(':'), 0, 0).toLongLong(&ok);
        // Another live process of this node (two processes sharing the database) keeps its
        // claims; a process id that is this one's, or that no process holds any more, belonged
        // to an earlier process of this node.
        if (!ok || (pid != ownPid && !processGone(pid)))
            continue;
        const int rows = KivsXferDiagnostics(m_db).releaseClaimsOf(owner, now, err);
        if (rows < 0)
            return -1;
        if (rows > 0)
            qInfo("xfer claims taken over at start-up owner=%s claims=%d (this node's earlier process)",
                  qUtf8Printable(owner), rows);
        released += rows;
    }
    return released;
}

int KivsXferRetries::releaseThisProcessClaims(QString *err) const
{
    return KivsXferDiagnostics(m_db).releaseClaimsOf(xferClaimOwner(m_config), QDateTime::currentSecsSinceEpoch(),
                                                     err);
}

bool isSqliteLockedError(const QString &text) { return kivsIsSqliteLockedError(text); }

bool claimXferWork(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QString &peerNode, const QString &workerState,
                   const QString &owner, bool *claimed, QString *err)
{
    return KivsXferDiagnostics(db).claim(taskPk, filePk, peerNode, workerState, owner, claimed, err);
}

bool upsertXferDiagnostic(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QString &peerNode,
                          const QString &workerState, const QString &errorCode, int retryCount, qint64 nextRetryAt,
                          QString *err)
{
    return KivsXferDiagnostics(db).record(taskPk, filePk, peerNode, workerState, errorCode, retryCount, nextRetryAt,
                                          err);
}

qint64 xferRetryDelaySeconds(int retryDelaySec, int multiplier, int failure)
{
    qint64 delay = retryDelaySec;
    if (failure > 1 && multiplier > 1) {
        for (int i = 1; i < failure; ++i) {
            delay *= multiplier;
            if (delay > kOneDay)
                return kOneDay;
        }
    }
    return delay;
}

qint64 xferAckRetryDelaySeconds(int retryDelaySec, int multiplier, int failure)
{
    return std::clamp<qint64>(xferRetryDelaySeconds(retryDelaySec, multiplier, failure), 1, kXferAckRetryMaxDelaySec);
}

bool KivsXferRetries::scheduleRetry(qint64 taskPk, const QString &errorCode, QString *err) const
{
    return countFailure(taskPk, errorCode, m_config.xfer.maxRetryCount, err);
}

bool KivsXferRetries::failXferRequest(qint64 taskPk, const QString &errorCode, QString *err) const
{
    return countFailure(taskPk, errorCode, 0, err);
}

bool KivsXferRetries::countFailure(qint64 taskPk, const QString &errorCode, int retryLimit, QString *err) const
{
    int retryCount = 0;
    QString dstNode;
    {
        KivsSql q(m_db, QStringLiteral("SELECT retry_count, dst_node, next_retry_at FROM task WHERE id=?"), {taskPk});
        if (!q.ok() || !q.next()) {
            kivsSetErr(err, QStringLiteral("xfer_retry_lookup_failed:%1").arg(q.ok() ? QString() : q.error()));
            return false;
        }
        retryCount = q.value(0).toInt();
        dstNode = q.value(1).toString();
    }
    const int failure = retryCount + 1;
    const qint64 delay =
        xferRetryDelaySeconds(m_config.xfer.retryDelaySec, m_config.xfer.retryBackoffMultiplier, failure);
    const qint64 nextRetryAt = QDateTime::currentSecsSinceEpoch() + delay;
    if (!KivsLifecycleService(m_db).markXferRetryScheduled(taskPk, nextRetryAt, errorCode, retryLimit, err))
        return false;
    const bool last = failure >= retryLimit;
    const QString state = last ? QStringLiteral("failed") : QStringLiteral("retry_wait");
    qWarning("xfer task %s task_pk=%lld peer=%s code=%s failure=%d/%d next=%s", qUtf8Printable(state), taskPk,
             qUtf8Printable(dstNode), qUtf8Printable(errorCode), failure, std::max(retryLimit, failure),
             last ? "none" : qUtf8Printable(kivsLocalTimeText(nextRetryAt)));
    return upsertXferDiagnostic(m_db, taskPk, 0, dstNode, state, errorCode, failure, nextRetryAt, err);
}

bool KivsXferRetries::markXferRequestFailed(qint64 taskPk, const QString &errorCode, QString *err) const
{
    return scheduleRetry(taskPk, errorCode, err);
}

bool KivsXferRetries::markXferRequestOk(qint64 taskPk, QString *err) const
{
    return KivsLifecycleService(m_db).markXferRequestOk(taskPk, err);
}

bool KivsXferRetries::clearTaskRetry(qint64 taskPk, QString *err) const
{
    if (!KivsLifecycleService(m_db).clearXferRetry(taskPk, err))
        return false;
    return upsertXferDiagnostic(m_db, taskPk, 0, QString(), QStringLiteral("retry_cleared"), QString(), 0, 0, err);
}

bool KivsXferRetries::markReceiveAckOk(qint64 taskPk, QString *err) const
{
    if (!KivsLifecycleService(m_db).markReceiveAckOk(taskPk, err))
        return false;
    return upsertXferDiagnostic(m_db, taskPk, 0, QString(), QStringLiteral("ack_finished"), QString(), 0, 0, err);
}

bool KivsXferRetries::scheduleAckRetry(qint64 taskPk, const QString &errorCode, QString *err) const
{
    QString dstNode;
    {
        KivsSql q(m_db, QStringLiteral("SELECT dst_node FROM task WHERE id=?"), {taskPk});
        if (!q.ok() || !q.next()) {
            kivsSetErr(err, QStringLiteral("xfer_retry_lookup_failed:%1").arg(q.ok() ? QString() : q.error()));
            return false;
        }
        dstNode = q.value(0).toString();
    }
    // The failed acknowledgements so far are counted in the task-level diagnostic; the last
    // pulled chunk reset it to 0 ("retry_cleared").
    int failures = 0;
    {
        KivsSql q(m_db, QStringLiteral("SELECT retry_count FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL"),
                  {taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("xfer_diag_lookup_failed:%1").arg(q.error()));
            return false;
        }
        if (q.next())
            failures = q.value(0).toInt();
    }
    const int failure = failures + 1;
    const qint64 nextRetryAt =
        QDateTime::currentSecsSinceEpoch()
        + xferAckRetryDelaySeconds(m_config.xfer.retryDelaySec, m_config.xfer.retryBackoffMultiplier, failure);
    if (!KivsTaskWaits(m_db).scheduleAckRetry(taskPk, nextRetryAt, errorCode, QDateTime::currentSecsSinceEpoch(), err))
        return false;
    return upsertXferDiagnostic(m_db, taskPk, 0, dstNode, QStringLiteral("retry_wait"), errorCode, failure,
                                nextRetryAt, err);
}
