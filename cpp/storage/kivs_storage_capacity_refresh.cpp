// Replacing a task's reservation that no longer fits, and releasing the reservations that
// failed tasks still hold.
#include "base/kivs_error.h"
#include "base/kivs_task_state.h"
#include "db/kivs_db.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_storage_capacity_internal.h"

#include <QSqlQuery>

using namespace kivs_storage;

namespace {

// Reduces a free-form task error to a short code that can be compared and stored in a release
// reason. What follows the first colon is dropped as detail, so " Disk Full: /data" becomes "disk
// full" and then "disk_full".
QString normalizedTaskErrorCode(const QString &raw)
{
    QString code = raw.trimmed().toLower();
    // Trimming has already happened, so a space before the colon survives the cut and turns into
    // an underscore: "abc : x" gives "abc_".
    const int colon = code.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        code = code.left(colon);
    for (QChar &c : code) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
        if (!keep)
            c = QLatin1Char('_');
    }
    // An empty error, or one that starts with a colon, still needs a code; otherwise the release
    // reason would end at its prefix.
    if (code.isEmpty())
        code = QStringLiteral("unspecified");
    return code.left(120);
}

// Files of a failed task whose content still has a live processing lease keep the task's
// reservation: the content may still be written.
const QString kLiveLeaseOfTask = QStringLiteral(
    "SELECT 1 FROM task lt JOIN task_file lf ON lf.task_pk=lt.id "
    "JOIN processing_lease pl ON pl.content_object_id=lf.content_object_id "
    "WHERE lt.tenant_id=r.tenant_id AND lt.task_id=r.owner_key AND lt.status='E' "
    "AND pl.state='active' AND (pl.expires_at IS NULL OR pl.expires_at>?)");

// The task whose reservation is refreshed, as its row records it.
struct RefreshedTask {
    // These values come from the task row rather than from the caller, so the new reservation is
    // made for the tenant, corp and task that the old one is checked against.
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    QString reservationId;
    QString localNode;
    QString srcNode;
    QString dstNode;
    // The stage matters only for telling a cross-node receive apart; other stages fall through to
    // the library or send operation.
    KivsTaskStage stage = KivsTaskStage::Other;
    QString dstType;

    // What the reservation is for: receiving a cross-node transfer on this node, an upload into the
    // library, or sending.
    QString operationType() const
    {
        if (receivesCrossNode())
            return QStringLiteral("cross_node_receive");
        return dstType == QLatin1String("library") ? QStringLiteral("library_upload") : QStringLiteral("send");
    }
    // Follows the same test as operationType, so "cross_node_receive" goes with "node_transfer",
    // and the other two operations go with "task".
    QString ownerType() const { return receivesCrossNode() ? QStringLiteral("node_transfer") : QStringLiteral("task"); }

private:
    bool receivesCrossNode() const
    {
        // The check for a non-empty local node keeps a task with neither local nor destination
        // node recorded from matching on two empty strings. A transfer whose source is also this
        // node is not a cross-node receive.
        return stage == KivsTaskStage::Transfer && !localNode.isEmpty() && dstNode == localNode && srcNode != localNode;
    }
};

bool readRefreshedTask(QSqlDatabase db, qint64 taskRowId, RefreshedTask *task)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT tenant_id, corp_id, task_id, storage_reservation_id, local_node, src_node, "
                             "dst_node, stage, dst_type FROM task WHERE id=?"));
    q.addBindValue(taskRowId);
    // A failed query and a missing row both give false; the caller answers both with the same
    // retryable metadata error.
    if (!q.exec() || !q.next())
        return false;
    task->tenantId = q.value(0).toLongLong();
    task->corpId = q.value(1).toString();
    task->taskId = q.value(2).toString();
    task->reservationId = q.value(3).toString();
    task->localNode = q.value(4).toString();
    task->srcNode = q.value(5).toString();
    task->dstNode = q.value(6).toString();
    task->stage = kivsParseTaskStage(q.value(7).toString());
    task->dstType = q.value(8).toString();
    return true;
}

// Raises the plan to what the old reservation still holds per role (granted minus consumed, and its
// inodes), from its live or expired rows. False when the reservation has no rows, names another
// owner, or holds a row that cannot be read.
bool carryOverOldReservation(QSqlDatabase db, const RefreshedTask &task, KivsStoragePeakPlan *next)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT tenant_id, corp_id, owner_key, volume_role, granted_bytes, consumed_bytes, "
                             "reserved_inodes, state FROM storage_reservation WHERE reservation_id=? ORDER BY id"));
    q.addBindValue(task.reservationId);
    if (!q.exec())
        return false;
    // A state outside this list makes the whole reservation unreadable, so a newly introduced
    // state must be added here before tasks holding it can be refreshed.
    static const QStringList states = {QStringLiteral("active"), QStringLiteral("expired"), QStringLiteral("released"),
                                       QStringLiteral("committed"), QStringLiteral("failed")};
    int rows = 0;
    while (q.next()) {
        ++rows;
        const QString role = q.value(3).toString();
        const qint64 granted = q.value(4).toLongLong();
        const qint64 consumed = q.value(5).toLongLong();
        const qint64 inodes = q.value(6).toLongLong();
        const QString state = q.value(7).toString();
        // One bad row rejects the reservation as a whole. Granted below consumed would make the
        // remainder negative, and a foreign tenant, corp or owner would carry someone else's space
        // into this task's plan.
        if (q.value(0).toLongLong() != task.tenantId || q.value(1).toString() != task.corpId
            || q.value(2).toString() != task.taskId || role.isEmpty() || granted < 0 || consumed < 0 || inodes < 0
            || granted < consumed || !states.contains(state))
            return false;
        // Expired rows count too, because validateReservation may have expired the reservation
        // just before the refresh. Released, committed and failed rows prove that the reservation
        // exists but add nothing to the plan.
        if (state == QLatin1String("active") || state == QLatin1String("expired")) {
            // The remainder is computed from granted and consumed because expiry sets
            // reserved_bytes to 0. With 1000 granted and 300 consumed, a plan of 500 rises to 700,
            // while a plan of 900 stays at 900.
            next->bytesByRole.insert(role, std::max(next->bytesByRole.value(role, 0), granted - consumed));
            // Expiry also zeroes reserved_inodes, so an expired row may contribute 0 here;
            // raiseInodeNeeds then works out the data and archive needs from the task's files.
            next->inodesByRole.insert(role, std::max(next->inodesByRole.value(role, 0), inodes));
        }
    }
    // A plan without any role would reserve nothing, so it fails even when the old rows were
    // readable.
    return rows > 0 && !next->bytesByRole.isEmpty();
}

// Raises the plan's inodes to what the task's files still need: the missing chunks and four per
// unfinished file on the data volume, two or three per archived file on the archive volume. False
// with `failedRole` ("" or "archive") when the task's files cannot be counted.
bool raiseInodeNeeds(QSqlDatabase db, qint64 taskRowId, KivsStoragePeakPlan *next, QString *failedRole)
{
    QSqlQuery q(db);
    // The inner MAX clamps each file at 0 before summing, so a file with more finished than
    // expected chunks cannot hide the missing chunks of another. COALESCE turns the NULL sums of
    // an empty task into 0.
    q.prepare(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(MAX(COALESCE(chunk_cnt,0)-COALESCE(chunk_fin_cnt,0),0)),0), "
                             "COALESCE(SUM(CASE WHEN status<>'F' THEN 1 ELSE 0 END),0) FROM task_file WHERE task_pk=?"));
    q.addBindValue(taskRowId);
    if (!q.exec() || !q.next())
        return false;
    const qint64 files = q.value(0).toLongLong();
    const qint64 missingChunks = q.value(1).toLongLong();
    const qint64 unfinished = q.value(2).toLongLong();
    // A task without files has nothing to size the need from; the failed role stays empty because
    // no particular volume is at fault.
    if (files == 0)
        return false;
    const QString data = QStringLiteral("data");
    if (next->bytesByRole.contains(data)) {
        // With 10 missing chunks and 2 unfinished files the need is 10 + 4 * 2 = 18. The plan is
        // only ever raised, so a larger figure from the caller or the old reservation stands.
        const qint64 need = satAdd(missingChunks, 4 * unfinished);
        next->inodesByRole.insert(data, std::max(next->inodesByRole.value(data, 0), need));
    }
    const QString archive = QStringLiteral("archive");
    if (!next->bytesByRole.contains(archive))
        return true;
    QSqlQuery a(db);
    // The inner query yields one row per file however many stages its plan has, with a flag for
    // each applicable stage. The inner join drops files without a processing plan, which the count
    // check below relies on.
    a.prepare(QStringLiteral(
        "SELECT COUNT(*), COALESCE(SUM(has_archive),0), COALESCE(SUM(has_crypto),0) FROM ("
        "SELECT f.id, MAX(CASE WHEN s.step_key='archive' AND s.applicable=1 THEN 1 ELSE 0 END) AS has_archive, "
        "MAX(CASE WHEN s.step_key='crypto' AND s.applicable=1 THEN 1 ELSE 0 END) AS has_crypto "
        "FROM task_file f JOIN file_security_processing_plan p ON p.file_pk=f.id "
        "LEFT JOIN file_security_processing_plan_stage s ON s.plan_pk=p.id WHERE f.task_pk=? GROUP BY f.id)"));
    a.addBindValue(taskRowId);
    // Fewer counted files than the task holds means that some have no processing plan yet, so the
    // archive need would come out too low.
    if (!a.exec() || !a.next() || a.value(0).toLongLong() != files) {
        *failedRole = archive;
        return false;
    }
    const qint64 archiveFiles = a.value(1).toLongLong();
    const bool crypto = a.value(2).toLongLong() > 0;
    // One file with a crypto stage raises the factor for all archived files: 5 archived files need
    // 10 inodes without crypto and 15 as soon as any file has it.
    const qint64 need = archiveFiles * (crypto ? 3 : 2);
    next->inodesByRole.insert(archive, std::max(next->inodesByRole.value(archive, 0), need));
    return true;
}

// The old reservation stops holding space: its live rows become expired and replaced.
bool expireReplacedReservation(QSqlDatabase db, const QString &reservationId, qint64 now)
{
    QSqlQuery q(db);
    // Rows that validateReservation already expired keep their first release time and reason; only
    // empty values are filled in. Released and committed rows stay untouched.
    q.prepare(QStringLiteral("UPDATE storage_reservation SET state='expired', reserved_bytes=0, reserved_inodes=0, "
                             "released_at=COALESCE(released_at, ?), "
                             "release_reason=COALESCE(NULLIF(release_reason,''), 'reservation_expired_replaced'), "
                             "updated_at=? WHERE reservation_id=? AND state IN ('active','expired')"));
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(reservationId);
    return q.exec();
}

// Points the task at the new reservation, but only while it still names the old one; true also
// when another call already recorded the same new reservation.
bool recordNewReservation(QSqlDatabase db, qint64 taskRowId, const QString &oldId, const QString &newId, qint64 now)
{
    QSqlQuery q(db);
    // The old id in the WHERE clause makes this a compare-and-set: a task that was pointed at
    // another reservation in the meantime is not overwritten.
    q.prepare(QStringLiteral("UPDATE task SET storage_reservation_id=?, storage_last_checked_at=?, updated_at=? "
                             "WHERE id=? AND COALESCE(storage_reservation_id, '')=?"));
    q.addBindValue(newId);
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(taskRowId);
    q.addBindValue(oldId);
    if (!q.exec())
        return false;
    if (q.numRowsAffected() == 1)
        return true;
    // Two refreshes of the same task and old reservation use the same idempotency key, so the
    // slower one can receive the very grant the faster one recorded. That counts as success; any
    // other id means the task moved on.
    QSqlQuery c(db);
    c.prepare(QStringLiteral("SELECT storage_reservation_id FROM task WHERE id=?"));
    c.addBindValue(taskRowId);
    return c.exec() && c.next() && c.value(0).toString() == newId;
}

} // namespace

// Picks out the refusals of validateReservation that concern the reservation itself and that a new
// grant may cure. An owner mismatch, a full volume or an unavailable one is not among them.
bool KivsStorageCapacity::isRefreshableReservationError(const QString &code)
{
    return code == QLatin1String("storage_reservation_expired") || code == QLatin1String("storage_reservation_not_found")
        || code == QLatin1String("storage_reservation_not_active")
        || code == QLatin1String("storage_reservation_role_missing")
        || code == QLatin1String("storage_reservation_insufficient");
}

// Builds a plan covering the caller's need, the old remainder and the files' inodes, expires the
// old reservation, reserves anew and repoints the task. A result with its error set means that the
// task was not switched to a new reservation by this call.
KivsStorageReservation KivsStorageCapacity::refreshTaskReservation(qint64 taskRowId, const QString &callerLabel,
                                                                   const KivsStoragePeakPlan &plan, int ttlSeconds)
{
    Q_UNUSED(callerLabel);
    KivsStoragePeakPlan next = plan;
    // Reports the need as raised so far, since the lambda reads the plan by reference at the time
    // of the failure.
    auto fail = [&](const QString &role = QString()) {
        KivsStorageReservation out;
        out.error = makeError(QStringLiteral("storage_metadata_unavailable"), role, next.quotaBytes(), 0, true, 0);
        return out;
    };

    RefreshedTask task;
    // A task that never had a reservation, or got the placeholder id while admission was off, has
    // no rows to carry over.
    if (!readRefreshedTask(m_db, taskRowId, &task) || task.reservationId.isEmpty()
        || task.reservationId == QLatin1String("admission-disabled"))
        return fail();
    if (!carryOverOldReservation(m_db, task, &next))
        return fail();
    QString failedRole;
    if (!raiseInodeNeeds(m_db, taskRowId, &next, &failedRole))
        return fail(failedRole);

    const qint64 now = kivsNowSecs();
    // This must come before reserve, which subtracts active reservations from the free space: the
    // task would otherwise compete with its own old claim. If reserve then refuses, the task still
    // names the expired rows, and a later refresh can carry them over again.
    if (!expireReplacedReservation(m_db, task.reservationId, now))
        return fail();
    // The key joins the task row and the old reservation id, so a repeated refresh of the same
    // reservation finds the first grant while it is live, and a refresh of its successor gets a
    // new one.
    KivsStorageReservation granted =
        reserve(task.tenantId, task.corpId, task.operationType(), task.ownerType(), task.taskId,
                QStringLiteral("task-reservation-refresh:%1:%2").arg(taskRowId).arg(task.reservationId), next,
                ttlSeconds);
    if (granted.error.isSet())
        return granted;
    if (recordNewReservation(m_db, taskRowId, task.reservationId, granted.reservationId, now))
        return granted;
    // No task points at the new grant now, so it is given back at once instead of holding space
    // until it expires.
    releaseReservation(granted.reservationId, QStringLiteral("reservation_refresh_task_changed"));
    return fail();
}

// Returns the number of reservations released, 0 when there is nothing to do, and -1 with the
// error text on failure. Candidates are collected first without a write transaction, then each is
// checked again inside one before it is released.
int KivsStorageCapacity::reconcileTerminalTaskReservations(int limit, QString *err)
{
    if (limit <= 0)
        return 0;
    if (!m_db.isValid() || !m_db.isOpen()) {
        kivsSetErr(err, QStringLiteral("storage_metadata_unavailable"));
        return -1;
    }
    const int cap = std::min(limit, 100);
    const qint64 now = kivsNowSecs();

    QStringList candidates;
    {
        QSqlQuery q(m_db);
        // A reservation whose rows disagree on owner or tenant is left alone. IS NOT compares
        // NULLs as values, so a row with a missing owner also counts as a disagreement. The oldest
        // reservations come first, so a capped run works through the backlog in order.
        q.prepare(QStringLiteral(
                      "SELECT r.reservation_id FROM storage_reservation r "
                      // A received task's reservation is the receiving node's ("node_transfer")
                      // until a retry by hand hands it to the task.
                      "WHERE r.state='active' AND r.owner_type IN ('task','node_transfer') AND COALESCE(r.owner_key,'')<>'' "
                      "AND EXISTS (SELECT 1 FROM task t WHERE t.tenant_id=r.tenant_id AND t.task_id=r.owner_key "
                      "  AND t.status='E') "
                      "AND NOT EXISTS (SELECT 1 FROM storage_reservation o WHERE o.reservation_id=r.reservation_id "
                      "  AND (o.owner_type IS NOT r.owner_type OR o.tenant_id IS NOT r.tenant_id OR o.owner_key IS NOT r.owner_key)) "
                      "AND NOT EXISTS (%1) "
                      "GROUP BY r.reservation_id ORDER BY MIN(r.id) LIMIT ?")
                      .arg(kLiveLeaseOfTask));
        // The lease condition sits before LIMIT in the text, so its time has to be bound before
        // the cap.
        q.addBindValue(now);
        q.addBindValue(cap);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("terminal_reservation_reconcile_query_failed:%1").arg(q.lastError().text()));
            return -1;
        }
        while (q.next())
            candidates.append(q.value(0).toString());
    }
    if (candidates.isEmpty())
        return 0;

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("terminal_reservation_reconcile_tx_begin_failed"), 5)) {
        kivsSetErr(err, txErr);
        return -1;
    }
    // Undoes the whole batch: releases made earlier in the loop are rolled back too, which is why
    // the result is -1 and not a partial count.
    auto abort = [&](const QString &text) {
        rollbackSql(m_db);
        kivsSetErr(err, text);
        return -1;
    };

    int released = 0;
    for (const QString &id : std::as_const(candidates)) {
        QStringList codes;
        {
            // Task and reservation may have changed since the candidates were read, for example
            // through a retry, so both states are tested again under the transaction.
            QSqlQuery q(m_db);
            q.prepare(QStringLiteral("SELECT DISTINCT COALESCE(t.error_code,'') FROM storage_reservation r "
                                     "JOIN task t ON t.tenant_id=r.tenant_id AND t.task_id=r.owner_key AND t.status='E' "
                                     "WHERE r.reservation_id=? AND r.state='active' AND r.owner_type IN ('task','node_transfer')"));
            q.addBindValue(id);
            if (!q.exec())
                return abort(QStringLiteral("terminal_reservation_reconcile_metadata_failed:%1").arg(q.lastError().text()));
            while (q.next()) {
                // Errors that differ only in their detail collapse here: "Timeout: a" and
                // "timeout: b" both become "timeout" and raise no conflict.
                const QString code = normalizedTaskErrorCode(q.value(0).toString());
                if (!codes.contains(code))
                    codes.append(code);
            }
        }
        if (codes.size() > 1)
            return abort(QStringLiteral("terminal_reservation_reconcile_task_error_conflict"));
        // The task is no longer failed or the reservation no longer active, so there is nothing
        // left to reconcile for this id.
        if (codes.isEmpty())
            continue;
        {
            QSqlQuery q(m_db);
            // A lease may have been taken since the first query. Here the id precedes the lease
            // condition, so the bind order is the reverse of what that condition alone suggests.
            q.prepare(QStringLiteral("SELECT 1 FROM storage_reservation r WHERE r.reservation_id=? AND r.state='active' "
                                     "AND EXISTS (%1) LIMIT 1")
                          .arg(kLiveLeaseOfTask));
            q.addBindValue(id);
            q.addBindValue(now);
            if (!q.exec())
                return abort(QStringLiteral("terminal_reservation_reconcile_lease_check_failed:%1").arg(q.lastError().text()));
            if (q.next())
                continue;
        }
        QSqlQuery u(m_db);
        u.prepare(QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
                                 "released_at=?, updated_at=?, release_reason=? WHERE reservation_id=? AND state='active'"));
        u.addBindValue(now);
        u.addBindValue(now);
        u.addBindValue(QStringLiteral("reconciled_terminal_error:") + codes.first());
        u.addBindValue(id);
        if (!u.exec())
            return abort(QStringLiteral("terminal_reservation_reconcile_release_failed:%1").arg(u.lastError().text()));
        // Counts reservations, not rows: one with both a data and an archive row adds 1.
        if (u.numRowsAffected() > 0)
            ++released;
    }
    QSqlQuery commit(m_db);
    if (!commit.exec(QStringLiteral("COMMIT")))
        return abort(QStringLiteral("terminal_reservation_reconcile_tx_commit_failed:%1").arg(commit.lastError().text()));
    return released;
}
