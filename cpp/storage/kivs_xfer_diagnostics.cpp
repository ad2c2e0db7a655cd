// Claims and diagnostics of cross-node transfer work.
#include "storage/kivs_xfer_diagnostics.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"

#include <QDateTime>

namespace {

// Keeps one row per pair of task and file, used as a timed lock between workers and as a record of
// the last state. Claiming makes sure the row exists and then tries to take it, and the number of
// updated rows decides who holds it. Recording looks the row up, then updates or inserts it,
// without a transaction of its own. The updates for a wake and a restart hand back the driver's
// bare text for the caller to prefix. A file key of zero or below means the task itself and is
// stored as NULL.
QVariant filePkValue(qint64 filePk) { return filePk > 0 ? QVariant(filePk) : QVariant(); }

// The row of the pair: "file_pk=?" or "file_pk IS NULL" (the unique index is over COALESCE(file_pk, -1)).
QString pairWhere(qint64 filePk)
{
    return filePk > 0 ? QStringLiteral("task_pk=? AND file_pk=?") : QStringLiteral("task_pk=? AND file_pk IS NULL");
}

QVariantList pairBinds(qint64 taskPk, qint64 filePk)
{
    return filePk > 0 ? QVariantList{taskPk, filePk} : QVariantList{taskPk};
}

} // namespace

KivsXferDiagnostics::KivsXferDiagnostics(QSqlDatabase db)
    : m_db(std::move(db))
{
}

bool KivsXferDiagnostics::claim(qint64 taskPk, qint64 filePk, const QString &peerNode, const QString &workerState,
                                const QString &owner, bool *claimed, QString *err) const
{
    if (claimed)
        *claimed = false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // This method is const, but beginning, committing and rolling back need a mutable
    // QSqlDatabase. The copy is another handle to the same connection.
    QSqlDatabase db = m_db;
    if (!kivsBeginWriteTransaction(db, err, QStringLiteral("xfer_claim_tx_begin_failed"), 5))
        return false;
    {
        // Makes a missing row so that the update below has something to match; an existing row is
        // left alone. A new row already names this owner with a future expiry, and the update
        // still takes it through `claim_owner=?`, raising the count from 0 to 1.
        KivsSql q(db,
                  QStringLiteral("INSERT OR IGNORE INTO xfer_diagnostic(task_pk, file_pk, peer_node, worker_state, "
                                 "claim_owner, claim_started_at, claim_expires_at, claim_attempt_count, updated_at) "
                                 "VALUES(?,?,?,?,?,?,?,0,?)"),
                  {taskPk, filePkValue(filePk), peerNode, workerState, owner, now, now + kClaimSeconds, now});
        if (!q.ok()) {
            const QString text = q.error();
            db.rollback();
            kivsSetErr(err, QStringLiteral("xfer_claim_insert_failed:%1").arg(text));
            return false;
        }
    }
    int rows = 0;
    {
        // The order follows the placeholders: six values for SET, one or two for the pair, then
        // the time and owner of the claim test. The two EXISTS guards bind nothing.
        QVariantList binds{peerNode, workerState, owner, now, now + kClaimSeconds, now};
        binds << pairBinds(taskPk, filePk) << now << owner;
        QString fileGuard;
        // A task claim has file_pk NULL, so this guard could not match there and is left out.
        if (filePk > 0) {
            fileGuard = QStringLiteral(" AND EXISTS (SELECT 1 FROM task_file f WHERE f.id=xfer_diagnostic.file_pk "
                                       "AND f.task_pk=xfer_diagnostic.task_pk AND f.status<>'C')");
        }
        // Testing and taking happen in one statement, so of two rival workers the second finds the
        // first one's running claim. A claim made at 1000 lasts until 1180: another owner gets no
        // row at 1179 and one row at 1180. The holder may renew earlier, which also raises the
        // attempt count.
        KivsSql q(db,
                  QStringLiteral("UPDATE xfer_diagnostic SET peer_node=?, worker_state=?, claim_owner=?, "
                                 "claim_started_at=?, claim_expires_at=?, claim_attempt_count=claim_attempt_count+1, "
                                 "updated_at=? WHERE %1 AND (claim_expires_at IS NULL OR claim_expires_at<=? OR "
                                 "claim_owner=?) AND EXISTS (SELECT 1 FROM task t WHERE t.id=xfer_diagnostic.task_pk "
                                 "AND t.status<>'C' AND t.cancelled_at IS NULL)%2")
                      .arg(pairWhere(filePk), fileGuard),
                  binds);
        if (!q.ok()) {
            const QString text = q.error();
            db.rollback();
            kivsSetErr(err, QStringLiteral("xfer_claim_update_failed:%1").arg(text));
            return false;
        }
        rows = q.rows();
    }
    if (!db.commit()) {
        // Read before the rollback, because a rollback that fails sets the connection's last error
        // itself.
        const QString text = db.lastError().text();
        db.rollback();
        kivsSetErr(err, QStringLiteral("xfer_claim_tx_commit_failed:%1").arg(text));
        return false;
    }
    // No row updated is a refusal, not a failure: the call returns true with `claimed` false, so a
    // caller has to look at both.
    if (claimed)
        *claimed = rows == 1;
    return true;
}

int KivsXferDiagnostics::releaseClaimsOf(const QString &owner, qint64 now, QString *err) const
{
    // An expiry equal to `now` is enough to free the row, since claim accepts
    // `claim_expires_at<=?`. Lapsed claims are skipped, so the count covers just the claims cut
    // short here.
    KivsSql q(m_db,
              QStringLiteral("UPDATE xfer_diagnostic SET claim_expires_at=?, updated_at=? WHERE claim_owner=? AND "
                             "claim_expires_at>?"),
              {now, now, owner, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("xfer_claim_takeover_failed:%1").arg(q.error()));
        return -1;
    }
    return q.rows();
}

bool KivsXferDiagnostics::record(qint64 taskPk, qint64 filePk, const QString &peerNode, const QString &workerState,
                                 const QString &errorCode, int retryCount, qint64 nextRetryAt, QString *err) const
{
    qint64 rowId = 0;
    {
        KivsSql q(m_db, QStringLiteral("SELECT id FROM xfer_diagnostic WHERE %1 LIMIT 1").arg(pairWhere(filePk)),
                  pairBinds(taskPk, filePk));
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("xfer_diag_lookup_failed:%1").arg(q.error()));
            return false;
        }
        if (q.next())
            rowId = q.value(0).toLongLong();
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString code = errorCode.left(128);
    // Zero or less means that no retry is planned.
    const QVariant next = nextRetryAt > 0 ? QVariant(nextRetryAt) : QVariant();
    if (rowId > 0) {
        // The retry count is replaced by the caller's number, not raised. The claim columns are
        // left out, so recording neither extends nor ends a claim.
        KivsSql q(m_db,
                  QStringLiteral("UPDATE xfer_diagnostic SET peer_node=?, worker_state=?, last_error_code=?, "
                                 "last_error_at=CASE WHEN ?='' THEN last_error_at ELSE ? END, retry_count=?, "
                                 "next_retry_at=?, updated_at=? WHERE id=?"),
                  {peerNode, workerState, code, code, now, retryCount, next, now, rowId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("xfer_diag_update_failed:%1").arg(q.error()));
            return false;
        }
        return true;
    }
    KivsSql q(m_db,
              QStringLiteral("INSERT INTO xfer_diagnostic(task_pk, file_pk, peer_node, worker_state, last_error_code, "
                             "last_error_at, retry_count, next_retry_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?)"),
              {taskPk, filePkValue(filePk), peerNode, workerState, code, code.isEmpty() ? QVariant() : QVariant(now),
               retryCount, next, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("xfer_diag_insert_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

bool KivsXferDiagnostics::markWoken(qint64 taskPk, const QString &workerState, qint64 now, bool taskRowOnly,
                                    QString *dbErr) const
{
    // The last error and the retry count are kept, so a wake does not hide why the task was
    // waiting.
    KivsSql q(m_db,
              taskRowOnly ? QStringLiteral("UPDATE xfer_diagnostic SET worker_state=?, next_retry_at=?, updated_at=? "
                                           "WHERE task_pk=? AND file_pk IS NULL")
                          : QStringLiteral("UPDATE xfer_diagnostic SET worker_state=?, next_retry_at=?, updated_at=? "
                                           "WHERE task_pk=?"),
              {workerState, now, now, taskPk});
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

bool KivsXferDiagnostics::resetForRestart(qint64 taskPk, QString *dbErr) const
{
    // Unlike a wake, this clears the error code and the count and leaves no due time;
    // last_error_at stays as it was.
    KivsSql q(m_db,
              QStringLiteral("UPDATE xfer_diagnostic SET worker_state='manual_retry', last_error_code=NULL, retry_count=0, "
                             "next_retry_at=NULL, updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE task_pk=?"),
              {taskPk});
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}
