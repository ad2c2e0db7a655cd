// Replacing a task's reservation that no longer fits, and releasing the reservations that
// failed tasks still hold.
#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_storage_capacity_internal.h"

#include <QSqlQuery>

using namespace kivs_storage;

namespace {

QString normalizedTaskErrorCode(const QString &raw)
{
    QString code = raw.trimmed().toLower();
    const int colon = code.indexOf(QLatin1Char(':'));
    if (colon >= 0)
        code = code.left(colon);
    for (QChar &c : code) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || u == '-' || u == '_';
        if (!keep)
            c = QLatin1Char('_');
    }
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

} // namespace

bool KivsStorageCapacity::isRefreshableReservationError(const QString &code)
{
    return code == QLatin1String("storage_reservation_expired") || code == QLatin1String("storage_reservation_not_found")
        || code == QLatin1String("storage_reservation_not_active")
        || code == QLatin1String("storage_reservation_role_missing")
        || code == QLatin1String("storage_reservation_insufficient");
}

KivsStorageReservation KivsStorageCapacity::refreshTaskReservation(qint64 taskRowId, const QString &callerLabel,
                                                                   const KivsStoragePeakPlan &plan, int ttlSeconds)
{
    Q_UNUSED(callerLabel);
    KivsStoragePeakPlan next = plan;
    auto fail = [&](const QString &role = QString()) {
        KivsStorageReservation out;
        out.error = makeError(QStringLiteral("storage_metadata_unavailable"), role, next.quotaBytes(), 0, true, 0);
        return out;
    };

    qint64 tenantId = 0;
    QString corpId, taskId, oldId, localNode, srcNode, dstNode, stage, dstType;
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT tenant_id, corp_id, task_id, storage_reservation_id, local_node, src_node, "
                                 "dst_node, stage, dst_type FROM task WHERE id=?"));
        q.addBindValue(taskRowId);
        if (!q.exec() || !q.next())
            return fail();
        tenantId = q.value(0).toLongLong();
        corpId = q.value(1).toString();
        taskId = q.value(2).toString();
        oldId = q.value(3).toString();
        localNode = q.value(4).toString();
        srcNode = q.value(5).toString();
        dstNode = q.value(6).toString();
        stage = q.value(7).toString();
        dstType = q.value(8).toString();
    }
    if (oldId.isEmpty() || oldId == QLatin1String("admission-disabled"))
        return fail();

    QString operationType = QStringLiteral("send");
    QString ownerType = QStringLiteral("task");
    if (stage == QLatin1String("X") && !localNode.isEmpty() && dstNode == localNode && srcNode != localNode) {
        operationType = QStringLiteral("cross_node_receive");
        ownerType = QStringLiteral("node_transfer");
    } else if (dstType == QLatin1String("library")) {
        operationType = QStringLiteral("library_upload");
    }

    int rows = 0;
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT tenant_id, corp_id, owner_key, volume_role, granted_bytes, consumed_bytes, "
                                 "reserved_inodes, state FROM storage_reservation WHERE reservation_id=? ORDER BY id"));
        q.addBindValue(oldId);
        if (!q.exec())
            return fail();
        static const QStringList states = {QStringLiteral("active"), QStringLiteral("expired"), QStringLiteral("released"),
                                           QStringLiteral("committed"), QStringLiteral("failed")};
        while (q.next()) {
            ++rows;
            const QString role = q.value(3).toString();
            const qint64 granted = q.value(4).toLongLong();
            const qint64 consumed = q.value(5).toLongLong();
            const qint64 inodes = q.value(6).toLongLong();
            const QString state = q.value(7).toString();
            if (q.value(0).toLongLong() != tenantId || q.value(1).toString() != corpId || q.value(2).toString() != taskId
                || role.isEmpty() || granted < 0 || consumed < 0 || inodes < 0 || granted < consumed
                || !states.contains(state))
                return fail();
            if (state == QLatin1String("active") || state == QLatin1String("expired")) {
                next.bytesByRole.insert(role, std::max(next.bytesByRole.value(role, 0), granted - consumed));
                next.inodesByRole.insert(role, std::max(next.inodesByRole.value(role, 0), inodes));
            }
        }
    }
    if (rows == 0 || next.bytesByRole.isEmpty())
        return fail();

    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT COUNT(*), COALESCE(SUM(MAX(COALESCE(chunk_cnt,0)-COALESCE(chunk_fin_cnt,0),0)),0), "
                                 "COALESCE(SUM(CASE WHEN status<>'F' THEN 1 ELSE 0 END),0) FROM task_file WHERE task_pk=?"));
        q.addBindValue(taskRowId);
        if (!q.exec() || !q.next())
            return fail();
        const qint64 files = q.value(0).toLongLong();
        const qint64 missingChunks = q.value(1).toLongLong();
        const qint64 unfinished = q.value(2).toLongLong();
        if (files == 0)
            return fail();
        if (next.bytesByRole.contains(QStringLiteral("data"))) {
            const qint64 need = satAdd(missingChunks, 4 * unfinished);
            next.inodesByRole.insert(QStringLiteral("data"), std::max(next.inodesByRole.value(QStringLiteral("data"), 0), need));
        }
        if (next.bytesByRole.contains(QStringLiteral("archive"))) {
            QSqlQuery a(m_db);
            a.prepare(QStringLiteral(
                "SELECT COUNT(*), COALESCE(SUM(has_archive),0), COALESCE(SUM(has_crypto),0) FROM ("
                "SELECT f.id, MAX(CASE WHEN s.step_key='archive' AND s.applicable=1 THEN 1 ELSE 0 END) AS has_archive, "
                "MAX(CASE WHEN s.step_key='crypto' AND s.applicable=1 THEN 1 ELSE 0 END) AS has_crypto "
                "FROM task_file f JOIN file_security_processing_plan p ON p.file_pk=f.id "
                "LEFT JOIN file_security_processing_plan_stage s ON s.plan_pk=p.id WHERE f.task_pk=? GROUP BY f.id)"));
            a.addBindValue(taskRowId);
            if (!a.exec() || !a.next())
                return fail(QStringLiteral("archive"));
            if (a.value(0).toLongLong() != files)
                return fail(QStringLiteral("archive"));
            const qint64 archiveFiles = a.value(1).toLongLong();
            const bool crypto = a.value(2).toLongLong() > 0;
            const qint64 need = archiveFiles * (crypto ? 3 : 2);
            next.inodesByRole.insert(QStringLiteral("archive"),
                                     std::max(next.inodesByRole.value(QStringLiteral("archive"), 0), need));
        }
    }

    const qint64 now = nowSecs();
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("UPDATE storage_reservation SET state='expired', reserved_bytes=0, reserved_inodes=0, "
                                 "released_at=COALESCE(released_at, ?), "
                                 "release_reason=COALESCE(NULLIF(release_reason,''), 'reservation_expired_replaced'), "
                                 "updated_at=? WHERE reservation_id=? AND state IN ('active','expired')"));
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(oldId);
        if (!q.exec())
            return fail();
    }

    KivsStorageReservation granted =
        reserve(tenantId, corpId, operationType, ownerType, taskId,
                QStringLiteral("task-reservation-refresh:%1:%2").arg(taskRowId).arg(oldId), next, ttlSeconds);
    if (granted.error.isSet())
        return granted;

    bool recorded = false;
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("UPDATE task SET storage_reservation_id=?, storage_last_checked_at=?, updated_at=? "
                                 "WHERE id=? AND COALESCE(storage_reservation_id, '')=?"));
        q.addBindValue(granted.reservationId);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(taskRowId);
        q.addBindValue(oldId);
        bool ok = q.exec();
        if (ok && q.numRowsAffected() == 1) {
            recorded = true;
        } else if (ok) {
            QSqlQuery c(m_db);
            c.prepare(QStringLiteral("SELECT storage_reservation_id FROM task WHERE id=?"));
            c.addBindValue(taskRowId);
            recorded = c.exec() && c.next() && c.value(0).toString() == granted.reservationId;
        }
    }
    if (recorded)
        return granted;
    releaseReservation(granted.reservationId, QStringLiteral("reservation_refresh_task_changed"));
    return fail();
}

int KivsStorageCapacity::reconcileTerminalTaskReservations(int limit, QString *err)
{
    if (limit <= 0)
        return 0;
    if (!m_db.isValid() || !m_db.isOpen()) {
        kivsSetErr(err, QStringLiteral("storage_metadata_unavailable"));
        return -1;
    }
    const int cap = std::min(limit, 100);
    const qint64 now = nowSecs();

    QStringList candidates;
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral(
                      "SELECT r.reservation_id FROM storage_reservation r "
                      "WHERE r.state='active' AND r.owner_type='task' AND COALESCE(r.owner_key,'')<>'' "
                      "AND EXISTS (SELECT 1 FROM task t WHERE t.tenant_id=r.tenant_id AND t.task_id=r.owner_key "
                      "  AND t.status='E') "
                      "AND NOT EXISTS (SELECT 1 FROM storage_reservation o WHERE o.reservation_id=r.reservation_id "
                      "  AND (o.owner_type IS NOT 'task' OR o.tenant_id IS NOT r.tenant_id OR o.owner_key IS NOT r.owner_key)) "
                      "AND NOT EXISTS (%1) "
                      "GROUP BY r.reservation_id ORDER BY MIN(r.id) LIMIT ?")
                      .arg(kLiveLeaseOfTask));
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
    auto abort = [&](const QString &text) {
        rollbackSql(m_db);
        kivsSetErr(err, text);
        return -1;
    };

    int released = 0;
    for (const QString &id : std::as_const(candidates)) {
        QStringList codes;
        {
            QSqlQuery q(m_db);
            q.prepare(QStringLiteral("SELECT DISTINCT COALESCE(t.error_code,'') FROM storage_reservation r "
                                     "JOIN task t ON t.tenant_id=r.tenant_id AND t.task_id=r.owner_key AND t.status='E' "
                                     "WHERE r.reservation_id=? AND r.state='active' AND r.owner_type='task'"));
            q.addBindValue(id);
            if (!q.exec())
                return abort(QStringLiteral("terminal_reservation_reconcile_metadata_failed:%1").arg(q.lastError().text()));
            while (q.next()) {
                const QString code = normalizedTaskErrorCode(q.value(0).toString());
                if (!codes.contains(code))
                    codes.append(code);
            }
        }
        if (codes.size() > 1)
            return abort(QStringLiteral("terminal_reservation_reconcile_task_error_conflict"));
        if (codes.isEmpty())
            continue;
        {
            QSqlQuery q(m_db);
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
        if (u.numRowsAffected() > 0)
            ++released;
    }
    QSqlQuery commit(m_db);
    if (!commit.exec(QStringLiteral("COMMIT")))
        return abort(QStringLiteral("terminal_reservation_reconcile_tx_commit_failed:%1").arg(commit.lastError().text()));
    return released;
}
