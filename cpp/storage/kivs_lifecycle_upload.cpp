// Upload and finalisation transitions of tasks and task files.
#include "storage/kivs_lifecycle.h"
#include "db/kivs_db_statement.h"
#include "storage/kivs_lifecycle_internal.h"

#include "base/kivs_ids.h"

#include <QSqlError>
#include <QSqlQuery>

using namespace kivs_lifecycle;

namespace {

// The result is spliced into the SQL text through %1 and so runs as an SQL expression. Bound to a
// placeholder it would be stored as plain text instead. One arg() call fills every %1 in a
// statement, so columns such as updated_at and finished_at share the same expression.
QString now() { return QLatin1String(kDbNow); }

// "task_terminal_error:" and the cause of an error code, reduced to a safe token.
QString terminalReleaseReason(const QString &errorCode)
{
    // Trimming happens before the cut at the colon, so a space in front of the colon survives and
    // turns into an underscore. "Disk Full:/data" gives "disk_full", and "disk full : x" gives
    // "disk_full_".
    QString text = errorCode.trimmed().toLower();
    const int colon = text.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        text = text.left(colon);
    QString out;
    int kept = 0;
    // Walking UCS-4 code points keeps a letter outside the basic plane in one piece; stepping
    // through QChar would split it into two surrogates and replace both. The limit of 120
    // therefore counts code points, not UTF-16 units.
    for (const char32_t c : text.toUcs4()) {
        if (kept >= 120)
            break;
        const bool asciiOk = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9')
            || c == U'_' || c == U'-';
        const bool wideOk = c > 127 && QChar::isLetterOrNumber(c);
        if (asciiOk || wideOk)
            out += QString::fromUcs4(&c, 1);
        else
            out += QLatin1Char('_');
        ++kept;
    }
    // Reached for an empty or blank code and for one that starts with a colon: ":timeout" is cut
    // to nothing and yields "task_terminal_error:unspecified".
    if (out.isEmpty())
        out = QStringLiteral("unspecified");
    return QStringLiteral("task_terminal_error:") + out;
}

// The event's to-state of a move that sets both the stage and the status.
QString stageAndStatus(KivsTaskStage stage, KivsTaskStatus status)
{
    return kivsTaskStageName(stage) + QLatin1Char('/') + kivsTaskStatusName(status);
}

} // namespace

// Stores the chunk state as the caller reports it: finishedChunks is not derived from chunkBitmap,
// so the caller must keep the two in agreement. The file is found by filePk alone, and taskPk must
// be the task that owns it, because the task update and the events rely on it. The file, its task
// and their events change within one scope.
bool KivsLifecycleService::markChunkProgress(qint64 taskPk, qint64 filePk, const QByteArray &chunkBitmap,
                                             int finishedChunks, bool allChunksReceived, QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("mark_chunk_tx_begin_failed"), err);
    if (!scope.active())
        return false;

    QString hashScheme;
    QString manifestState;
    {
        KivsStatement q(m_db, "SELECT hash_scheme, manifest_state FROM task_file WHERE id=?");
        q->addBindValue(filePk);
        if (!q->exec())
            return failWith(scope, QStringLiteral("mark_chunk_protocol_query_failed:%1").arg(q->lastError().text()),
                            err);
        if (!q->next())
            return failWith(scope, QStringLiteral("mark_chunk_state_conflict"), err);
        hashScheme = q->value(0).toString();
        manifestState = q->value(1).toString();
    }
    // A chunk-merkle-v1 file has complete hashes once its manifest is committed or verified; any
    // other scheme passes here without a manifest. With every chunk in but the manifest still
    // 'building', ready is false, the file stays W and markManifestCommitted moves it to R later.
    const bool hashesComplete = hashScheme != QLatin1String("chunk-merkle-v1")
        || manifestState == QLatin1String("committed") || manifestState == QLatin1String("verified");
    const bool ready = allChunksReceived && hashesComplete;

    // The status is written on every report, so a file in R goes back to W when the new report is
    // not complete. A file that has ended (F, E or C) matches no row, and the call ends in
    // mark_chunk_state_conflict.
    const StatementResult upd = execBound(m_db,
        QStringLiteral("UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=?, status=?,"
                       " last_chunk_activity_at=%1, updated_at=%1 WHERE id=? AND status IN ('W','R')").arg(now()),
        {chunkBitmap, finishedChunks, kivsTaskStatusName(ready ? KivsTaskStatus::Ready : KivsTaskStatus::Waiting),
         filePk});
    if (!upd.ok || upd.rows != 1)
        return failStatement(scope, upd, QStringLiteral("mark_chunk_update_failed"),
                             QStringLiteral("mark_chunk_state_conflict"), err);

    // There are three outcomes: a ready file moves its task along, a file that waits for its
    // manifest gets just an event of its own, and a partial report writes no event, which keeps
    // the event log free of per-chunk entries.
    if (allChunksReceived && ready) {
        if (!insertTaskEvent(m_db, taskPk, filePk, QStringLiteral("file.upload_complete"),
                             kivsTaskStatusName(KivsTaskStatus::Waiting), kivsTaskStatusName(KivsTaskStatus::Ready),
                             QStringLiteral("all_chunks_received"),
                             QStringLiteral("file chunks complete"), err))
            return abandon(scope);
        // Only a working task becomes ready: a failed one stays failed (for its manual retry) when
        // another of its files completes, and a finished one stays finished.
        const StatementResult task = execBound(m_db,
            QStringLiteral("UPDATE task SET status='R', updated_at=%1"
                           " WHERE id=? AND status IN ('W', 'R') AND cancelled_at IS NULL").arg(now()),
            {taskPk});
        if (!task.ok || task.rows != 1)
            return failStatement(scope, task, QStringLiteral("mark_chunk_task_update_failed"),
                                 QStringLiteral("mark_chunk_task_state_conflict"), err);
        // File id 0 marks an event about the task as a whole, and the empty from-state avoids
        // claiming W or R, since the update above accepts both.
        if (!insertTaskEvent(m_db, taskPk, 0, QStringLiteral("task.upload_ready"), QString(),
                             kivsTaskStatusName(KivsTaskStatus::Ready),
                             QStringLiteral("file_upload_complete"),
                             QStringLiteral("task has file ready for finalize"), err))
            return abandon(scope);
    } else if (allChunksReceived) {
        // From-state and to-state are both Waiting because the status does not move here; the
        // event records that the manifest is now the one thing the file waits for.
        if (!insertTaskEvent(m_db, taskPk, filePk, QStringLiteral("file.chunks_verified"),
                             kivsTaskStatusName(KivsTaskStatus::Waiting), kivsTaskStatusName(KivsTaskStatus::Waiting),
                             QStringLiteral("manifest_commit_pending"),
                             QStringLiteral("all file chunks verified"), err))
            return abandon(scope);
    }
    // Partial progress is committed here too, so a broken upload can go on from the stored bitmap.
    return scope.commit(QStringLiteral("mark_chunk_tx_commit_failed"), err);
}

// Completes the step that markChunkProgress leaves open when the chunks arrive before the manifest
// is committed. It does not commit the manifest itself: manifest_state must already be 'committed'
// or 'verified' in the database. Calling it for a file that is already R or F succeeds and changes
// nothing.
bool KivsLifecycleService::markManifestCommitted(qint64 taskPk, qint64 filePk, QString *err) const
{
    const auto transition = [&](QString *e) -> bool {
        LifecycleScope scope(m_db, kSavepointName, QStringLiteral("manifest_ready_tx_begin_failed"), e);
        if (!scope.active())
            return false;
        // These variables live inside the lambda so that a repeated run decides on freshly read
        // values and not on those of a failed attempt.
        KivsTaskStatus fileStatus = KivsTaskStatus::Other;
        KivsTaskStatus taskStatus = KivsTaskStatus::Other;
        QString hashScheme, manifestState;
        qint64 finCnt = 0, chunkCnt = 0;
        bool taskCancelled = false;
        {
            // The inner block destroys the query before the updates start, so no open SELECT on
            // these rows is left when the scope commits.
            QSqlQuery q(m_db);
            q.prepare(QStringLiteral(
                "SELECT f.status, f.chunk_fin_cnt, f.chunk_cnt, f.hash_scheme, f.manifest_state,"
                " t.status, t.cancelled_at FROM task_file f JOIN task t ON t.id=f.task_pk"
                " WHERE f.id=? AND f.task_pk=?"));
            // Both ids are matched, so a file paired with the wrong task is reported as not_found
            // before anything is written.
            q.addBindValue(filePk);
            q.addBindValue(taskPk);
            if (!q.exec())
                return failWith(scope, QStringLiteral("manifest_ready_query_failed:%1").arg(q.lastError().text()), e);
            if (!q.next())
                return failWith(scope, QStringLiteral("not_found"), e);
            fileStatus = kivsParseTaskStatus(q.value(0).toString());
            finCnt = q.value(1).toLongLong();
            chunkCnt = q.value(2).toLongLong();
            hashScheme = q.value(3).toString();
            manifestState = q.value(4).toString();
            taskStatus = kivsParseTaskStatus(q.value(5).toString());
            taskCancelled = !q.value(6).isNull();
        }
        // Makes a repeated call harmless: no second pair of upload events is written and the task
        // is left alone. This test must come before the one below, which accepts just a Waiting
        // file and would turn the repeat into a conflict.
        if (fileStatus == KivsTaskStatus::Ready || fileStatus == KivsTaskStatus::Finished)
            return scope.commit(QStringLiteral("manifest_ready_tx_commit_failed"), e);
        // The count must match exactly: 7 of 8 chunks is refused even with a committed manifest.
        // Cancellation is tested in both the status and cancelled_at, as either of them can mark a
        // cancelled task.
        const bool allowed = fileStatus == KivsTaskStatus::Waiting && finCnt == chunkCnt
            && hashScheme == QLatin1String("chunk-merkle-v1")
            && (manifestState == QLatin1String("committed") || manifestState == QLatin1String("verified"))
            && taskStatus != KivsTaskStatus::Cancelled && !taskCancelled;
        if (!allowed)
            return failWith(scope, QStringLiteral("manifest_ready_state_conflict"), e);

        // The status is tested again in the WHERE clause, so the change from W to R rests on the
        // row as it is at the update and not on the value read earlier.
        const StatementResult f = execBound(m_db,
            QStringLiteral("UPDATE task_file SET status='R', updated_at=%1 WHERE id=? AND status='W'").arg(now()),
            {filePk});
        if (!f.ok || f.rows != 1)
            return failStatement(scope, f, QStringLiteral("manifest_ready_file_update_failed"),
                                 QStringLiteral("manifest_ready_state_conflict"), e);
        if (!insertTaskEvent(m_db, taskPk, filePk, QStringLiteral("file.upload_complete"),
                             kivsTaskStatusName(KivsTaskStatus::Waiting), kivsTaskStatusName(KivsTaskStatus::Ready),
                             QStringLiteral("manifest_committed"),
                             QStringLiteral("file manifest committed"), e))
            return abandon(scope);
        // The check above rules out cancelled tasks, while this clause also leaves out failed and
        // finished ones. For those no row matches, and the call returns
        // manifest_ready_state_conflict instead of committing.
        const StatementResult t = execBound(m_db,
            QStringLiteral("UPDATE task SET status='R', updated_at=%1"
                           " WHERE id=? AND status IN ('W', 'R') AND cancelled_at IS NULL").arg(now()),
            {taskPk});
        if (!t.ok || t.rows != 1)
            return failStatement(scope, t, QStringLiteral("manifest_ready_task_update_failed"),
                                 QStringLiteral("manifest_ready_state_conflict"), e);
        if (!insertTaskEvent(m_db, taskPk, 0, QStringLiteral("task.upload_ready"), QString(),
                             kivsTaskStatusName(KivsTaskStatus::Ready),
                             QStringLiteral("manifest_committed"),
                             QStringLiteral("task has file ready for finalize"), e))
            return abandon(scope);
        return scope.commit(QStringLiteral("manifest_ready_tx_commit_failed"), e);
    };
    // The whole transition is handed over as a callable, so a further attempt opens its own scope
    // and repeats the reads as well as the writes.
    return runLifecycleLockedDbWriteWithRetry(transition, err);
}

// The return value tells whether the database work succeeded, and claimed tells whether this
// caller may finalise. A file that is not ready, has ended or is already claimed gives true with
// claimed set to false. Look at claimed only after a true return, because it is set before the
// event and the commit. The pointer may be null.
bool KivsLifecycleService::tryBeginFinalize(qint64 filePk, bool *claimed, QString *err) const
{
    if (claimed)
        *claimed = false;
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("finalize_guard_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // A file is claimed only once every chunk is in and its hashes are complete: finalising an
    // incomplete file would assemble a truncated file.
    // The claim carries this process's boot identity: a restarted server takes over the claims of
    // its own earlier process at once instead of waiting for them to go stale.
    const StatementResult r = execBound(m_db,
        QStringLiteral("UPDATE task_file SET finalize_started_at=COALESCE(finalize_started_at, %1), updated_at=%1,"
                       " finalize_boot_id=?"
                       " WHERE id=? AND status NOT IN ('F','E','C') AND finalize_started_at IS NULL"
                       " AND chunk_fin_cnt >= chunk_cnt"
                       " AND (hash_scheme='whole-sha256-v0' OR manifest_state IN ('committed','verified'))"
                       " AND EXISTS (SELECT 1 FROM task t WHERE t.id=task_file.task_pk"
                       " AND t.status<>'C' AND t.cancelled_at IS NULL)").arg(now()),
        {kivsProcessBootId(), filePk});
    // Just a failed statement is an error here. Zero rows is the normal answer for a file that
    // cannot be claimed, unlike in the other transitions, where it is a conflict.
    if (!r.ok)
        return failWith(scope, QStringLiteral("finalize_guard_failed:%1").arg(r.error), err);
    // The test for a null finalize_started_at and the write that fills it are one statement, so of
    // two callers racing for the same file one sees a changed row and the other sees none. The
    // claim leaves the file's status as it was.
    if (r.rows == 1) {
        if (claimed)
            *claimed = true;
        // The caller passes just the file, so the task id for the event is looked up from it.
        if (!insertTaskEvent(m_db, taskPkFromFile(m_db, filePk), filePk, QStringLiteral("file.finalize_started"),
                             QString(), QStringLiteral("finalizing"), QStringLiteral("finalize_started"),
                             QStringLiteral("file finalize started"), err))
            return abandon(scope);
    }
    return scope.commit(QStringLiteral("finalize_guard_tx_commit_failed"), err);
}

// Accepts W as well as R and sets the stage and the status together, which is why the event's
// to-state names both. It does not test the claim made by tryBeginFinalize, so the caller must
// hold that claim before it starts.
bool KivsLifecycleService::markFileCryptoStarted(qint64 filePk, QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("crypto_stage_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // Encryption starts on a file that is still on its way to F; a finished or failed file is
    // never taken back to R.
    const StatementResult r = execBound(m_db,
        QStringLiteral("UPDATE task_file SET stage='E', status='R', updated_at=%1"
                       " WHERE id=? AND status IN ('W','R')").arg(now()),
        {filePk});
    if (!r.ok || r.rows != 1)
        return failStatement(scope, r, QStringLiteral("crypto_stage_update_failed"),
                             QStringLiteral("crypto_stage_state_conflict"), err);
    if (!insertTaskEvent(m_db, taskPkFromFile(m_db, filePk), filePk, QStringLiteral("file.crypto_started"), QString(),
                         stageAndStatus(KivsTaskStage::Encrypted, KivsTaskStatus::Ready),
                         QStringLiteral("crypto_started"),
                         QStringLiteral("file encryption started"), err))
        return abandon(scope);
    return scope.commit(QStringLiteral("crypto_stage_tx_commit_failed"), err);
}

// Ends a file: status F, the given final stage, the server's hash and finished_at are written in
// one update. A second call finds the file in F and returns finalize_state_conflict, unlike
// markManifestCommitted, which accepts repeats. The hash is stored as given. Setting finished_at
// also keeps KivsManifestRecords::reopenChunks from reopening the file.
bool KivsLifecycleService::markFileFinalized(qint64 filePk, KivsTaskStage finalStage, const QString &sha256Server,
                                             QString *err) const
{
    const auto transition = [&](QString *e) -> bool {
        LifecycleScope scope(m_db, kSavepointName, QStringLiteral("finalize_tx_begin_failed"), e);
        if (!scope.active())
            return false;
        // Only an uploaded file (every chunk in, not finished, failed or cancelled) can finish.
        const StatementResult r = execBound(m_db,
            QStringLiteral("UPDATE task_file SET stage=?, status='F', sha256_server=?, updated_at=%1, finished_at=%1"
                           " WHERE id=? AND status IN ('W','R') AND chunk_fin_cnt >= chunk_cnt").arg(now()),
            {kivsTaskStageName(finalStage), sha256Server, filePk});
        if (!r.ok || r.rows != 1)
            return failStatement(scope, r, QStringLiteral("finalize_update_failed"),
                                 QStringLiteral("finalize_state_conflict"), e);
        if (!insertTaskEvent(m_db, taskPkFromFile(m_db, filePk), filePk, QStringLiteral("file.finalized"),
                             kivsTaskStatusName(KivsTaskStatus::Ready), kivsTaskStatusName(KivsTaskStatus::Finished),
                             QStringLiteral("finalized"), QString(), e))
            return abandon(scope);
        return scope.commit(QStringLiteral("finalize_tx_commit_failed"), e);
    };
    return runLifecycleLockedDbWriteWithRetry(transition, err);
}

// Decides where a task goes once its files are done. It does not look at the files, so the caller
// must have established that they are finalised. The approval state is weighed first; the nodes
// matter just when approval neither holds the task back nor rejects it.
bool KivsLifecycleService::markTaskAfterAllFilesFinalized(qint64 taskPk, const QString &localNode,
                                                          const QString &srcNode, const QString &dstNode,
                                                          KivsTaskStage taskStage, const QString &approvalState,
                                                          KivsTaskStage finalFileStage, QString *err) const
{
    const auto transition = [&](QString *e) -> bool {
        LifecycleScope scope(m_db, kSavepointName, QStringLiteral("finalize_task_tx_begin_failed"), e);
        if (!scope.active())
            return false;
        // The task is still uploading (W or R) when its last file finishes; a task that already
        // ended is never moved again.
        const QString uploading = QStringLiteral(" WHERE id=? AND status IN ('W','R')");
        const QString notCancelled = QStringLiteral(" AND cancelled_at IS NULL");
        // An empty destination counts as local. On node "A" with source "A", a dstNode of "" or
        // "A" finishes the task here, while "B" queues it for transfer.
        const bool localDestination = dstNode.isEmpty() || dstNode == localNode;
        QString sql;
        QVariantList binds;
        QString eventType;
        QString toState;
        // A task held for approval goes to W and not to F. W is among the statuses the WHERE
        // clause accepts, so a later call with a new approval state can still move the task on.
        if (approvalState == QLatin1String("pending") || approvalState == QLatin1String("awaiting_files")) {
            sql = QStringLiteral("UPDATE task SET stage='U', status='W', updated_at=%1").arg(now()) + uploading
                + notCancelled;
            eventType = approvalState == QLatin1String("pending") ? QStringLiteral("task.awaiting_approval")
                                                                  : QStringLiteral("task.awaiting_approval_submission");
            toState = kivsTaskStatusName(KivsTaskStatus::Waiting);
        } else if (approvalState == QLatin1String("rejected")) {
            // The status and cancelled_at are set together because the other transitions test both
            // of them before they touch a task.
            sql = QStringLiteral("UPDATE task SET status='C', cancelled_at=%1, updated_at=%1").arg(now()) + uploading;
            eventType = QStringLiteral("task.approval_rejected");
            toState = kivsTaskStatusName(KivsTaskStatus::Cancelled);
        } else {
            // Covers a node that received the task: with local "B", source "A", destination "B"
            // and the Transfer stage, the task ends as X/F. This has to be tested before
            // localDestination, which also holds here and would replace stage X with
            // finalFileStage.
            if (localNode != srcNode && taskStage == KivsTaskStage::Transfer) {
                sql = QStringLiteral("UPDATE task SET stage='X', status='F', finished_at=%1, updated_at=%1").arg(now());
            } else if (localDestination) {
                sql = QStringLiteral("UPDATE task SET stage=?, status='F', finished_at=%1, updated_at=%1").arg(now());
                binds << kivsTaskStageName(finalFileStage);
            } else {
                // Status W with stage X leaves the task open for its transfer, so finished_at is
                // not set. Clearing xfer_req_at makes sure no earlier request time stays on the
                // row.
                sql = QStringLiteral("UPDATE task SET stage='X', status='W', xfer_req_at=NULL, updated_at=%1").arg(now());
            }
            sql += uploading + notCancelled;
            eventType = localDestination ? QStringLiteral("task.finished") : QStringLiteral("task.xfer_ready");
            toState = localDestination ? kivsTaskStatusName(KivsTaskStatus::Finished)
                                       : stageAndStatus(KivsTaskStage::Transfer, KivsTaskStatus::Waiting);
        }
        // Placeholders are filled by position, and the id stands in the WHERE clause after any
        // stage in the SET list, so taskPk must be added last. The local branch binds the stage
        // and then the id; the others bind the id alone.
        binds << taskPk;
        const StatementResult r = execBound(m_db, sql, binds);
        if (!r.ok || r.rows != 1)
            return failStatement(scope, r, QStringLiteral("finalize_task_update_failed"),
                                 QStringLiteral("finalize_task_state_conflict"), e);
        if (!insertTaskEvent(m_db, taskPk, 0, eventType, QString(), toState, QStringLiteral("all_files_finalized"),
                             QString(), e))
            return abandon(scope);
        return scope.commit(QStringLiteral("finalize_task_tx_commit_failed"), e);
    };
    return runLifecycleLockedDbWriteWithRetry(transition, err);
}

// Fails the file and its task with the same code and gives back the task's storage reservation, in
// one scope. If either the file or the task is cancelled or finished, its update matches no row
// and the call returns a conflict without reaching the commit.
bool KivsLifecycleService::markFileAndTaskError(qint64 taskPk, qint64 filePk, const QString &errorCode,
                                                QString *err) const
{
    const auto transition = [&](QString *e) -> bool {
        LifecycleScope scope(m_db, kSavepointName, QStringLiteral("file_error_tx_begin_failed"), e);
        if (!scope.active())
            return false;
        // A finished file or task stays finished: a late error report must not undo a delivery.
        const StatementResult f = execBound(m_db,
            QStringLiteral("UPDATE task_file SET status='E', error_code=?, updated_at=%1"
                           " WHERE id=? AND status NOT IN ('C','F')").arg(now()),
            {errorCode, filePk});
        // A file that is already in E is accepted, so a further error report replaces its code.
        if (!f.ok || f.rows != 1)
            return failStatement(scope, f, QStringLiteral("file_error_update_failed"),
                                 QStringLiteral("file_error_state_conflict"), e);
        const StatementResult t = execBound(m_db,
            QStringLiteral("UPDATE task SET status='E', error_code=?, updated_at=%1"
                           " WHERE id=? AND status NOT IN ('C','F') AND cancelled_at IS NULL").arg(now()),
            {errorCode, taskPk});
        if (!t.ok || t.rows != 1)
            return failStatement(scope, t, QStringLiteral("task_error_update_failed"),
                                 QStringLiteral("task_error_state_conflict"), e);
        // The event keeps the full error code, while the reservation below gets the shortened
        // token. For "io_error:/data/x" the release reason is "task_terminal_error:io_error".
        if (!insertTaskEvent(m_db, taskPk, filePk, QStringLiteral("task.error"), QString(),
                             kivsTaskStatusName(KivsTaskStatus::Failed),
                             errorCode, QString(), e))
            return abandon(scope);
        // The reserved amounts drop to zero together with the state, so the row no longer holds
        // back space. The test for 'active' keeps the time and reason of an earlier release when a
        // second error arrives.
        const StatementResult rel = execBound(m_db,
            QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0,"
                           " released_at=%1, updated_at=%1, release_reason=?"
                           " WHERE reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?)"
                           " AND state='active'").arg(now()),
            {terminalReleaseReason(errorCode), taskPk});
        // The row count is deliberately left out of the test: a task without a reservation, or
        // with one already released, changes no row and may still fail normally.
        if (!rel.ok)
            return failWith(scope, QStringLiteral("task_reservation_release_failed:%1").arg(rel.error), e);
        return scope.commit(QStringLiteral("file_error_tx_commit_failed"), e);
    };
    return runLifecycleLockedDbWriteWithRetry(transition, err);
}
