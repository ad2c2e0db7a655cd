// Refresh of a task's reservation and release of reservations held by failed tasks.
#include "kivs_storage_test_fixture.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

using namespace kivstest;

namespace {

constexpr qint64 MiB = 1048576;

// Adds a task of tenant 1 and returns its row key, which is what refreshTaskReservation and
// insertFile take, not the text id. The error code is a QVariant so that a test can store NULL
// with QVariant().
qint64 insertTask(QSqlDatabase db, const QString &taskId, const QString &status, const QVariant &errorCode,
                  const QString &reservationId)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO task(task_id, tenant_id, corp_id, local_node, src_node, dst_node, stage, dst_type, "
                             "status, error_code, storage_reservation_id) VALUES(?,1,'corp-1','n1','n1','n2','U','user',?,?,?)"));
    q.addBindValue(taskId);
    q.addBindValue(status);
    q.addBindValue(errorCode);
    q.addBindValue(reservationId);
    q.exec();
    return q.lastInsertId().toLongLong();
}

// The chunk counts decide how many inodes a refresh asks for. The content object matters only
// where a lease refers to it, so other tests leave it at 0.
void insertFile(QSqlDatabase db, qint64 taskPk, int chunks, int done, const QString &status, int contentObject = 0)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO task_file(task_pk, chunk_cnt, chunk_fin_cnt, status, content_object_id) VALUES(?,?,?,?,?)"));
    q.addBindValue(taskPk);
    q.addBindValue(chunks);
    q.addBindValue(done);
    q.addBindValue(status);
    q.addBindValue(contentObject);
    q.exec();
}

KivsStoragePeakPlan dataPlan(qint64 bytes)
{
    KivsStoragePeakPlan plan;
    plan.bytesByRole.insert(QStringLiteral("data"), bytes);
    plan.inodesByRole.insert(QStringLiteral("data"), 1);
    return plan;
}

QString queryText(QSqlDatabase db, const QString &sql, const QString &bind)
{
    QSqlQuery q(db);
    q.prepare(sql);
    q.addBindValue(bind);
    return q.exec() && q.next() ? q.value(0).toString() : QStringLiteral("<none>");
}

} // namespace

// A refresh gives a running task a new reservation in place of its old one, and has to keep three
// rows in step: the old reservation is closed, the new one is granted, and the task points to the
// new one.
TEST(StorageRefresh, ReplacesTheReservationAndRecordsItOnTheTask)
{
    StorageBed bed;
    bed.setQuota(1, 100 * MiB);
    QSqlDatabase db = bed.db->db();
    KivsStorageCapacity cap = bed.capacity();
    const KivsStorageReservation old = cap.reserve(1, QStringLiteral("corp-1"), QStringLiteral("send"), QStringLiteral("task"),
                                                   QStringLiteral("TASK1"), QStringLiteral("send:TASK1"), dataPlan(5 * MiB), 600);
    ASSERT_FALSE(old.error.isSet());
    // Uses 2 of the 5 MiB, so 3 MiB of the old reservation are still open when the refresh comes.
    ASSERT_TRUE(cap.consumeReservation(old.reservationId, QStringLiteral("data"), 2 * MiB));
    const qint64 task = insertTask(db, QStringLiteral("TASK1"), QStringLiteral("U"), QVariant(), old.reservationId);
    insertFile(db, task, 8, 2, QStringLiteral("U"));
    insertFile(db, task, 6, 2, QStringLiteral("U"));
    // A finished file with no missing chunk. It must add nothing to the inodes of the new
    // reservation.
    insertFile(db, task, 1, 1, QStringLiteral("F"));

    const KivsStorageReservation fresh = cap.refreshTaskReservation(task, QStringLiteral("upload_chunk"), dataPlan(MiB), 600);
    ASSERT_FALSE(fresh.error.isSet()) << fresh.error.code.toStdString();
    EXPECT_NE(fresh.reservationId, old.reservationId);
    // The plan asks for only 1 MiB, but the 3 MiB not yet used are the larger figure and are
    // granted, so a refresh does not shrink what the task still counted on.
    EXPECT_EQ(fresh.grantedBytes, 3 * MiB); // at least what was still unconsumed
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT storage_reservation_id FROM task WHERE task_id=?"), QStringLiteral("TASK1")),
              fresh.reservationId);
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT release_reason FROM storage_reservation WHERE reservation_id=?"),
                        old.reservationId),
              QStringLiteral("reservation_expired_replaced"));
    // 10 missing chunks and 2 unfinished files: 10 + 4 * 2 inodes.
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT reserved_inodes FROM storage_reservation WHERE reservation_id=?"),
                        fresh.reservationId),
              QStringLiteral("18"));

    // A second refresh that read the same old reservation obtains the same grant.
    QSqlQuery reset(db);
    // Puts the old id back on the task, the state a second worker would have read before the first
    // refresh was written. Granting again would reserve the same space twice, so the existing
    // replacement is returned.
    ASSERT_TRUE(reset.exec(QStringLiteral("UPDATE task SET storage_reservation_id='%1'").arg(old.reservationId)));
    const KivsStorageReservation twin = cap.refreshTaskReservation(task, QStringLiteral("upload_chunk"), dataPlan(MiB), 600);
    ASSERT_FALSE(twin.error.isSet());
    EXPECT_EQ(twin.reservationId, fresh.reservationId);
    // A later refresh starts from the new reservation and obtains another one.
    const KivsStorageReservation later = cap.refreshTaskReservation(task, QStringLiteral("upload_chunk"), dataPlan(MiB), 600);
    ASSERT_FALSE(later.error.isSet());
    EXPECT_NE(later.reservationId, fresh.reservationId);
    EXPECT_TRUE(KivsStorageCapacity::isRefreshableReservationError(QStringLiteral("storage_reservation_expired")));
    // The code must match exactly here. Unlike takeRememberedError, this check does not accept one
    // with details after a colon.
    EXPECT_FALSE(KivsStorageCapacity::isRefreshableReservationError(QStringLiteral("storage_reservation_expired:x")));
    // A reservation that belongs to someone else is not cured by a refresh, so this code must not
    // lead to one.
    EXPECT_FALSE(KivsStorageCapacity::isRefreshableReservationError(QStringLiteral("storage_reservation_owner_mismatch")));
}

// A refresh works only from a reservation that the task itself owns, and a refusal leaves the
// stored rows as they are.
TEST(StorageRefresh, RefusesForeignRowsAndUnreservedTasks)
{
    StorageBed bed;
    bed.setQuota(1, 100 * MiB);
    QSqlDatabase db = bed.db->db();
    KivsStorageCapacity cap = bed.capacity();
    const KivsStorageReservation other = cap.reserve(1, QStringLiteral("corp-1"), QStringLiteral("send"), QStringLiteral("task"),
                                                     QStringLiteral("OTHER"), QStringLiteral("send:OTHER"), dataPlan(MiB), 600);
    ASSERT_FALSE(other.error.isSet());
    // The row of TASK2 points to a reservation made for OTHER. Replacing it would close the
    // reservation of another task, so the refresh is refused and the check below finds it still
    // active.
    const qint64 task = insertTask(db, QStringLiteral("TASK2"), QStringLiteral("U"), QVariant(), other.reservationId);
    insertFile(db, task, 1, 0, QStringLiteral("U"));
    const KivsStorageReservation r = cap.refreshTaskReservation(task, QStringLiteral("x"), dataPlan(MiB), 600);
    EXPECT_EQ(r.error.code, QStringLiteral("storage_metadata_unavailable"));
    EXPECT_EQ(queryText(db, QStringLiteral("SELECT state FROM storage_reservation WHERE reservation_id=?"), other.reservationId),
              QStringLiteral("active"));

    // The marker "admission-disabled" stands in the reservation column but is no reservation id,
    // so there is nothing to replace.
    const qint64 off = insertTask(db, QStringLiteral("TASK3"), QStringLiteral("U"), QVariant(), QStringLiteral("admission-disabled"));
    EXPECT_EQ(cap.refreshTaskReservation(off, QStringLiteral("x"), dataPlan(MiB), 600).error.code,
              QStringLiteral("storage_metadata_unavailable"));
}

// Reconciling gives back the space of tasks that ended in error. A reservation is released only if
// its task has status "E" and no active lease uses its files, and the reason records the task's
// error code.
TEST(StorageReconcile, ReleasesReservationsOfFailedTasks)
{
    StorageBed bed;
    bed.setQuota(1, 1000 * MiB);
    QSqlDatabase db = bed.db->db();
    KivsStorageCapacity cap = bed.capacity();
    // A sent task's reservation is the task's; a received task's is the receiving node's.
    auto reserveFor = [&](const QString &taskId, const char *ownerType) {
        return cap.reserve(1, QStringLiteral("corp-1"), QStringLiteral("send"), QLatin1String(ownerType), taskId,
                           QStringLiteral("send:") + taskId, dataPlan(MiB), 600).reservationId;
    };
    // The outcome is the release reason, or the state where nothing was released. F1 shows how a
    // code is cleaned: trimmed, cut at the colon, lower-cased and joined with an underscore, so "
    // Disk Full:detail here" becomes "disk_full". F2 has no code and becomes "unspecified". F3 is
    // kept by its lease, and R1 and M2 because an error code without status "E" is not a failure.
    struct Case {
        const char *task;
        const char *status;
        QVariant error;
        bool lease;
        const char *outcome;
        const char *ownerType = "task";
    } cases[] = {
        {"F1", "E", QStringLiteral("  Disk Full:detail here"), false, "reconciled_terminal_error:disk_full"},
        {"F2", "E", QVariant(), false, "reconciled_terminal_error:unspecified"},
        {"F3", "E", QStringLiteral("x"), true, "active"},
        {"R1", "U", QStringLiteral("x"), false, "active"},
        {"M1", "E", QStringLiteral("xfer_pull_failed"), false, "reconciled_terminal_error:xfer_pull_failed",
         "node_transfer"},
        {"M2", "W", QStringLiteral("xfer_pull_failed"), false, "active", "node_transfer"},
    };
    QStringList ids;
    int object = 100;
    for (const Case &c : cases) {
        const QString id = reserveFor(QString::fromLatin1(c.task), c.ownerType);
        ids.append(id);
        const qint64 pk = insertTask(db, QString::fromLatin1(c.task), QString::fromLatin1(c.status), c.error, id);
        // Each file gets its own content object, 101 onwards, so the lease of F3 on 103 cannot
        // hold back the other cases.
        insertFile(db, pk, 1, 0, QStringLiteral("U"), ++object);
        if (c.lease) {
            QSqlQuery q(db);
            // A lease with no expiry time counts as still running.
            q.prepare(QStringLiteral("INSERT INTO processing_lease(content_object_id, state, expires_at) VALUES(?, 'active', NULL)"));
            q.addBindValue(object);
            ASSERT_TRUE(q.exec());
        }
    }
    QString err;
    // A limit of 0 does no work: the three reservations are still there for the next call, which
    // releases those of F1, F2 and M1.
    EXPECT_EQ(cap.reconcileTerminalTaskReservations(0, &err), 0);
    EXPECT_EQ(cap.reconcileTerminalTaskReservations(500, &err), 3) << err.toStdString();
    for (int i = 0; i < ids.size(); ++i) {
        // A released row shows its reason and an untouched one its state, so one query serves all
        // the cases. The ids are in the order of the table, which lets the index find both.
        const QString reason = queryText(db, QStringLiteral("SELECT COALESCE(release_reason, state) FROM storage_reservation "
                                                            "WHERE reservation_id=?"),
                                         ids.at(i));
        EXPECT_EQ(reason, QString::fromLatin1(cases[i].outcome)) << cases[i].task;
    }
    // Released reservations are not picked up again, so repeating the call is harmless and returns
    // 0.
    EXPECT_EQ(cap.reconcileTerminalTaskReservations(100, &err), 0);
}

// One call works as one transaction on at most 100 reservations, whatever limit is asked for. An
// error inside it undoes the whole batch.
TEST(StorageReconcile, ConflictingCodesRollBackTheBatchAndTheLimitIsCapped)
{
    StorageBed bed;
    bed.setQuota(1, 100000 * MiB);
    QSqlDatabase db = bed.db->db();
    KivsStorageCapacity cap = bed.capacity();
    // 101 is one more than a batch holds, so the cap shows as a remainder of one. Each plan asks
    // for a single byte, which keeps space and quota out of the test.
    for (int i = 0; i < 101; ++i) {
        const QString task = QStringLiteral("T%1").arg(i);
        const QString id = cap.reserve(1, QStringLiteral("corp-1"), QStringLiteral("send"), QStringLiteral("task"), task,
                                       QStringLiteral("k") + task, dataPlan(1), 600).reservationId;
        ASSERT_FALSE(id.isEmpty());
        insertTask(db, task, QStringLiteral("E"), QStringLiteral("boom"), id);
    }
    // Two failed task rows share the task id of the first reservation with different codes.
    insertTask(db, QStringLiteral("T0"), QStringLiteral("E"), QStringLiteral("other"), QString());
    QString err;
    // T0 now has the codes "boom" and "other", and there is no telling which one to record as the
    // reason. The call returns -1, which cannot be taken for a count of released rows.
    EXPECT_EQ(cap.reconcileTerminalTaskReservations(500, &err), -1);
    EXPECT_EQ(err, QStringLiteral("terminal_reservation_reconcile_task_error_conflict"));
    QSqlQuery q(db);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM storage_reservation WHERE state='active'")) && q.next());
    // All 101 are still active: the other reservations of the batch were not released either.
    EXPECT_EQ(q.value(0).toInt(), 101);
    // Ends the SELECT, so that it is not left open while the following statements write.
    q.finish();

    // Two failed rows with one task id are accepted as long as their codes agree, so the rows can
    // stay and only the code is changed.
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE task SET error_code='boom' WHERE error_code='other'")));
    // 500 are asked for and 100 are released. The second call takes the last one.
    EXPECT_EQ(cap.reconcileTerminalTaskReservations(500, &err), 100);
    EXPECT_EQ(cap.reconcileTerminalTaskReservations(500, &err), 1);
}
