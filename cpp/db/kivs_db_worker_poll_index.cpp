#include "db/kivs_db_worker_poll_index.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"

#include <QSqlError>
#include <QSqlQuery>

namespace {

const char *const kIndexes[] = {
    "CREATE INDEX IF NOT EXISTS idx_task_xfer_request_wait ON task(id) WHERE stage='X' AND status='W' AND "
    "xfer_req_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_task_xfer_pull_wait ON task(id) WHERE stage='X' AND status IN ('W','R')",
    "CREATE INDEX IF NOT EXISTS idx_task_xfer_ack_wait ON task(id) WHERE stage='X' AND status='F' AND "
    "xfer_ack_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_task_cancelled ON task(id) WHERE status='C' AND cancelled_at IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_task_send_approval_wait ON task(updated_at, id) WHERE approval_status IN "
    "('awaiting_files','pending')",
    "CREATE INDEX IF NOT EXISTS idx_task_file_finalize_started ON task_file(finalize_started_at) WHERE "
    "finalize_started_at IS NOT NULL",
};

bool ensureInTransaction(QSqlDatabase db, QString *err)
{
    for (const char *sql : kIndexes) {
        QSqlQuery q(db);
        if (!q.exec(QLatin1String(sql))) {
            kivsSetErr(err, QStringLiteral("worker_poll_index_failed:%1").arg(q.lastError().text()));
            return false;
        }
    }
    return true;
}

} // namespace

bool kivsEnsureWorkerPollIndexes(QSqlDatabase db, QString *err, bool ownTransaction)
{
    if (ownTransaction && !kivsBeginWriteTransaction(db, err, QStringLiteral("worker_poll_index_begin_failed"), 1))
        return false;
    if (!ensureInTransaction(db, err)) {
        if (ownTransaction)
            db.rollback();
        return false;
    }
    return !ownTransaction || kivsCommitOrRollback(db, err, QStringLiteral("worker_poll_index_commit_failed"));
}
