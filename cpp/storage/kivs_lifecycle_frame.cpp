// The shared frame of the lifecycle transitions: task events, error status and the
// repeat-while-locked wrapper.
#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_statement.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_lifecycle_internal.h"

#include <QMutex>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>

#include <utility>

namespace kivs_lifecycle {

namespace {

QMutex &revokerMutex()
{
    static QMutex m;
    return m;
}

KivsDownloadEntryRevoker &revokerSlot()
{
    static KivsDownloadEntryRevoker r;
    return r;
}

} // namespace

StatementResult execBound(QSqlDatabase db, const QString &sql, const QVariantList &binds)
{
    StatementResult r;
    // The named byte array keeps the pointer handed to the statement valid for as long as q
    // exists; a temporary would be gone after the next line.
    const QByteArray text = sql.toUtf8();
    KivsStatement q(db, text.constData());
    if (!q.prepared()) {
        r.error = q->lastError().text();
        return r;
    }
    for (const QVariant &v : binds)
        q->addBindValue(v);
    if (!q->exec()) {
        r.error = q->lastError().text();
        return r;
    }
    r.ok = true;
    r.rows = q->numRowsAffected();
    return r;
}

bool insertTaskEvent(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QString &eventType,
                     const QString &fromState, const QString &toState, const QString &reasonCode,
                     const QString &message, QString *err)
{
    // Selecting from task copies the tenant and task ids from the row itself, and an unknown
    // taskPk adds zero rows instead of raising an SQL error, which the row count below turns into
    // task_event_missing_task. filePk is bound four times, twice for each CASE; with 0 both file
    // columns become NULL, as do empty state, reason and message strings.
    const QString sql = QStringLiteral(
        "INSERT INTO task_event(task_pk, file_pk, tenant_id, task_id, file_id, actor_type, event_type,"
        " from_state, to_state, reason_code, message, details_json, created_at)"
        " SELECT t.id, CASE WHEN ? > 0 THEN ? ELSE NULL END, t.tenant_id, t.task_id,"
        " CASE WHEN ? > 0 THEN (SELECT f.file_id FROM task_file f WHERE f.id=?) ELSE NULL END,"
        " 'system', ?, NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, ''), '{}', %1"
        " FROM task t WHERE t.id=?").arg(QLatin1String(kDbNow));
    const StatementResult r = execBound(db, sql,
        {filePk, filePk, filePk, filePk, eventType, fromState, toState, reasonCode, message, taskPk});
    if (!r.ok) {
        kivsSetErr(err, QStringLiteral("task_event_insert_failed:%1").arg(r.error));
        return false;
    }
    if (r.rows != 1) {
        kivsSetErr(err, QStringLiteral("task_event_missing_task"));
        return false;
    }
    return true;
}

// Returns 0 both for a missing row and for a failed query, so the caller cannot tell them apart.
qint64 taskPkFromFile(QSqlDatabase db, qint64 filePk)
{
    KivsStatement q(db, "SELECT task_pk FROM task_file WHERE id=?");
    q->addBindValue(filePk);
    if (!q->exec() || !q->next())
        return 0;
    const qint64 pk = q->value(0).toLongLong();
    q->finish();
    return pk;
}

bool failStatement(LifecycleScope &scope, const StatementResult &r, const QString &failedCode,
                   const QString &conflictCode, QString *err)
{
    scope.rollback();
    if (!r.ok)
        kivsSetErr(err, QStringLiteral("%1:%2").arg(failedCode, r.error));
    else
        kivsSetErr(err, conflictCode);
    return false;
}

bool failWith(LifecycleScope &scope, const QString &code, QString *err)
{
    scope.rollback();
    kivsSetErr(err, code);
    return false;
}

void revokeDownloadEntry(qint64 tenantId, const QString &entryId)
{
    KivsDownloadEntryRevoker revoker;
    {
        // The revoker is copied under the lock and called after it is released: QMutex is not
        // recursive, so a revoker that installed another one would deadlock, and a slow one would
        // hold up other threads.
        QMutexLocker lock(&revokerMutex());
        revoker = revokerSlot();
    }
    if (revoker)
        revoker(tenantId, entryId);
}

} // namespace kivs_lifecycle

using namespace kivs_lifecycle;

KivsLifecycleService::KivsLifecycleService(QSqlDatabase db)
    : m_db(std::move(db))
{
}

int kivsLifecycleHttpStatus(const QString &errorCode, int fallbackStatus)
{
    // Conflict codes are recognised by their text: workspace_close_state_conflict gives 409, while
    // workspace_close_failed followed by a database message keeps the fallback. A new conflict
    // code needs this fragment to be reported as 409.
    if (errorCode.contains(QLatin1String("_state_conflict"), Qt::CaseSensitive))
        return 409;
    return fallbackStatus;
}

void kivsSetLifecycleHttpStatus(const QString *errorCode, int *status, int fallbackStatus)
{
    if (!status)
        return;
    *status = kivsLifecycleHttpStatus(errorCode ? *errorCode : QString(), fallbackStatus);
}

bool runLifecycleLockedDbWriteWithRetry(const std::function<bool(QString *)> &transition, QString *err)
{
    unsigned long sleepMs = 50;
    // Each pass reruns the whole transition, so it must open and roll back its own scope. Pauses
    // grow by 50 ms from 50 to 300; after the sixth locked failure sleepMs reaches 350 and the
    // loop gives up, about 1050 ms of sleep in total. Other errors return at once.
    for (;;) {
        QString local;
        if (transition(&local))
            return true;
        const QString lower = local.toLower();
        const bool locked = lower.contains(QLatin1String("database is locked"))
            || lower.contains(QLatin1String("database table is locked"))
            || lower.contains(QLatin1String("sqlite_busy"));
        if (!locked) {
            kivsSetErr(err, local);
            return false;
        }
        QThread::msleep(sleepMs);
        sleepMs += 50;
        if (sleepMs >= 350) {
            kivsSetErr(err, local);
            return false;
        }
    }
}

void kivsSetLifecycleDownloadEntryRevoker(KivsDownloadEntryRevoker revoker)
{
    QMutexLocker lock(&revokerMutex());
    revokerSlot() = std::move(revoker);
}
