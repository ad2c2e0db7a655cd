#include "db/kivs_db_worker_poll_index.h"

#include "db/kivs_db.h"


namespace {

const char *const kSteps[] = {
    // An index an earlier build made for the cancelled-task clean-up, replaced by
    // idx_task_cancelled_at below; nothing reads it any more.
    "DROP INDEX IF EXISTS idx_task_cancelled",
    "CREATE INDEX IF NOT EXISTS idx_task_xfer_request_wait ON task(id) WHERE stage='X' AND status='W' AND "
    "xfer_req_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_task_xfer_pull_wait ON task(id) WHERE stage='X' AND status IN ('W','R')",
    "CREATE INDEX IF NOT EXISTS idx_task_xfer_ack_wait ON task(id) WHERE stage='X' AND status='F' AND "
    "xfer_ack_at IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_task_cancelled_at ON task(cancelled_at, id) WHERE status='C' AND "
    "cancelled_at IS NOT NULL",
    "CREATE INDEX IF NOT EXISTS idx_task_send_approval_wait ON task(updated_at, id) WHERE approval_status IN "
    "('awaiting_files','pending')",
    "CREATE INDEX IF NOT EXISTS idx_task_file_finalize_started ON task_file(finalize_started_at) WHERE "
    "finalize_started_at IS NOT NULL",
    // The job workers' next-job selection (decrypt on download, archive, office preview) walks this
    // in its own order, due time with NULL as 0 and then id, over the rows that can still be
    // claimed; a plain column index cannot serve that COALESCE ordering.
    "CREATE INDEX IF NOT EXISTS idx_backend_job_claimable ON backend_job(job_type, scope_type, "
    "COALESCE(next_run_at, 0), id) WHERE status IN ('queued','failed','running')",
};

bool ensureInTransaction(QSqlDatabase db, QString *err)
{
    for (const char *sql : kSteps) {
        if (!kivsSchemaExec(db, QLatin1String(sql), QStringLiteral("worker_poll_index"), err))
            return false;
    }
    return true;
}

} // namespace

bool kivsEnsureWorkerPollIndexes(QSqlDatabase db, QString *err, bool ownTransaction)
{
    return kivsRunSchemaWork(
        db, ownTransaction, QStringLiteral("worker_poll_index"), [&] { return ensureInTransaction(db, err); }, err);
}
