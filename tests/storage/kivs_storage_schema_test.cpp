// The admission's statements against the project schema (with its tenant guards and seeds).
#include "kivs_storage_test_fixture.h"

#include <QSqlQuery>

#include <gtest/gtest.h>

using namespace kivstest;

TEST(StorageSchema, AdmissionRunsOnTheProjectSchema)
{
    // The bed is built on the project's own schema, so a column or constraint that the admission
    // statements do not match fails here.
    StorageBed bed(64 * 1048576LL, 0, StorageBed::Schema::Project);
    ASSERT_TRUE(bed.schemaError.isEmpty()) << bed.schemaError.toStdString();
    bed.config.storage.recoveryReserveEnabled = true;
    QSqlDatabase db = bed.db->db();
    qint64 tenant = 0;
    {
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) "
                                          "VALUES('corp-s', 'S', 0, 1, 1)")))
            << q.lastError().text().toStdString();
        // The database assigns the tenant id, so later calls use this value and not a fixed 1.
        tenant = q.lastInsertId().toLongLong();
    }
    KivsStorageCapacity cap = bed.capacity();
    QString err;
    // Nothing in this test sets a quota, yet the new tenant must already have 1 GiB. Without a
    // quota the reserve call below would be refused.
    EXPECT_EQ(cap.tenantQuotaBytes(tenant, &err), 1073741824) << err.toStdString();
    EXPECT_TRUE(cap.volumes().maintainRecoveryReserves(&err)) << err.toStdString();

    // The plan is used twice, first for the reservation and later to refresh it through the task.
    KivsStoragePeakPlan plan;
    plan.bytesByRole.insert(QStringLiteral("data"), 4096);
    plan.inodesByRole.insert(QStringLiteral("data"), 2);
    const KivsStorageReservation r = cap.reserve(tenant, QStringLiteral("corp-s"), QStringLiteral("send"),
                                                 QStringLiteral("task"), QStringLiteral("TASK-S"),
                                                 QStringLiteral("send:TASK-S"), plan, 600);
    ASSERT_FALSE(r.error.isSet()) << r.error.code.toStdString();
    KivsStorageError e;
    // Asks for exactly the 4096 bytes granted, which must still pass.
    EXPECT_TRUE(cap.validateReservation(r.reservationId, tenant, QStringLiteral("TASK-S"), QStringLiteral("data"), 4096, &e))
        << e.code.toStdString();
    EXPECT_TRUE(cap.consumeReservation(r.reservationId, QStringLiteral("data"), 1000, &err)) << err.toStdString();

    const KivsStorageCapacity::UsageBreakdown usage = cap.tenantUsageBreakdown(tenant, &err);
    ASSERT_TRUE(usage.ok) << err.toStdString();
    // Consumed bytes no longer count as reserved: 4096 granted minus 1000 consumed leaves 3096.
    EXPECT_EQ(usage.activeReservationBytes, 3096);
    EXPECT_FALSE(cap.statusForTenant(tenant, &err).isEmpty()) << err.toStdString();

    // No task has been inserted yet, so key 999 matches nothing and the refresh is refused instead
    // of creating a reservation.
    EXPECT_EQ(cap.refreshTaskReservation(999, QStringLiteral("x"), plan, 600).error.code,
              QStringLiteral("storage_metadata_unavailable"));

    // A task holding the reservation: refresh it, then let the task fail and reconcile.
    qint64 taskPk = 0;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO task(task_id, tenant_id, corp_id, local_node, src_node, status, "
                                 "storage_reservation_id, created_at, updated_at) VALUES('TASK-S',?,'corp-s','n1','n1','U',?,1,1)"));
        q.addBindValue(tenant);
        // This column ties the task to its reservation, and the refresh below is given only the
        // task's key.
        q.addBindValue(r.reservationId);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        taskPk = q.lastInsertId().toLongLong();
        QSqlQuery f(db);
        f.prepare(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                                 "stage, status, created_at, updated_at) VALUES(?,'F000001','a',10,10,3,X'00','U','U',1,1)"));
        f.addBindValue(taskPk);
        ASSERT_TRUE(f.exec()) << f.lastError().text().toStdString();
    }
    // Refreshing comes before the task is failed, while its reservation is still active.
    const KivsStorageReservation refreshed = cap.refreshTaskReservation(taskPk, QStringLiteral("upload_chunk"), plan, 600);
    ASSERT_FALSE(refreshed.error.isSet()) << refreshed.error.code.toStdString();
    {
        QSqlQuery q(db);
        // Status E with an error code puts the task in an end state. The reservation row is not
        // touched here, so releasing it is left to the reconcile call.
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE task SET status='E', error_code='Boom: x' WHERE task_id='TASK-S'")));
    }
    // Exactly one reservation belongs to an ended task, hence the count of 1.
    EXPECT_EQ(cap.reconcileTerminalTaskReservations(100, &err), 1) << err.toStdString();
    // The reservation has already been reconciled, so this also checks that a late release still
    // succeeds on the project schema.
    EXPECT_TRUE(cap.releaseReservation(r.reservationId, QStringLiteral("done"), &err)) << err.toStdString();
}
