// The finalize worker's clean-up of cancelled tasks: which tasks still hold something to release,
// when the sweep reads the whole history and when only the tasks whose grace hour just ended, and
// a release that keeps failing against the tasks after it.
#include "content/kivs_content_fixture.h"
#include "task/kivs_task.h"

#include <QDateTime>

using namespace kivscontenttest;

namespace {

constexpr qint64 kHour = 3600;

class CancelledSweep : public ContentDb {
public:
    KivsTaskService tasks() const { return KivsTaskService(cfg, db()); }

    // A task cancelled at `cancelledAt` that holds an active reservation and nothing else.
    qint64 cancelledHoldingReservation(const QString &reservationId, qint64 cancelledAt)
    {
        const qint64 task = addTask({{"status", "C"}, {"cancelled_at", cancelledAt},
                                     {"storage_reservation_id", reservationId}});
        insert(QStringLiteral("storage_reservation"),
               {{"reservation_id", reservationId}, {"corp_id", "corp"}, {"tenant_id", 7},
                {"idempotency_key", reservationId}, {"volume_key", "v"}, {"volume_role", "data"},
                {"reserved_bytes", 100}, {"reserved_inodes", 3}, {"state", "active"}, {"created_at", 1},
                {"updated_at", 1}});
        return task;
    }
    bool reservationActive(const QString &reservationId) const
    {
        return value(QStringLiteral("SELECT state FROM storage_reservation WHERE reservation_id=?"), {reservationId})
                   .toString()
            == QLatin1String("active");
    }
    void reactivate(const QString &reservationId) const
    {
        exec(QStringLiteral("UPDATE storage_reservation SET state='active', reserved_bytes=100 WHERE reservation_id=?"),
             {reservationId});
    }
};

} // namespace

TEST_F(CancelledSweep, OnlyWhatIsStillHeldBringsATaskBack)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    struct Case {
        const char *name;
        const char *holding; // applied to the task's one file after everything else is let go
        int taken;
    } cases[] = {
        {"nothing left", "", 0},
        {"active sender reference", "UPDATE content_reference SET active=1 WHERE reference_type='sender' AND file_pk=?", 1},
        {"chunk still durable", "UPDATE content_artifact SET state='durable' WHERE artifact_type='chunk' AND file_pk=?", 1},
        {"chunk given to reclaim", "UPDATE content_artifact SET state='reclaimable' WHERE artifact_type='chunk' AND file_pk=?",
         0},
        {"chunk being deleted", "UPDATE content_artifact SET state='deleting' WHERE artifact_type='chunk' AND file_pk=?", 0},
        {"active reservation",
         "UPDATE storage_reservation SET state='active' WHERE reservation_id=(SELECT t.storage_reservation_id FROM "
         "task t JOIN task_file f ON f.task_pk=t.id WHERE f.id=?)",
         1},
    };
    // Each case's pass releases what its task held, so the tasks of the cases before it hold
    // nothing when it runs.
    for (const Case &c : cases) {
        const qint64 task = cancelledHoldingReservation(QStringLiteral("RES-%1").arg(seq), now - 2 * kHour);
        const qint64 file = addRegisteredFile(task);
        exec(QStringLiteral("UPDATE content_reference SET active=0"));
        exec(QStringLiteral("UPDATE content_artifact SET state='deleted'"));
        exec(QStringLiteral("UPDATE storage_reservation SET state='released'"));
        if (*c.holding)
            exec(QLatin1String(c.holding), {file});
        KivsCancelledCleanupPass pass;
        QString err;
        ASSERT_TRUE(tasks().cleanupCancelledTasks(now, std::nullopt, &pass, &err)) << c.name << ": " << err.toStdString();
        EXPECT_TRUE(err.isEmpty()) << c.name << ": " << err.toStdString();
        EXPECT_EQ(pass.tasks, c.taken) << c.name;
        EXPECT_FALSE(pass.batchFull) << c.name;
    }
}

TEST_F(CancelledSweep, ReadsTheWholeHistoryAtFirstThenTheTasksWhoseHourEnds)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const qint64 first = now - 120;
    cancelledHoldingReservation(QStringLiteral("RES-OLD"), now - 2 * kHour);
    cancelledHoldingReservation(QStringLiteral("RES-RECENT"), now - 60);
    KivsCancelledTaskSweep sweep;
    QString err;

    // The first pass reads everything out of its grace hour.
    EXPECT_GE(sweep.run(tasks(), first, &err), 0) << err.toStdString();
    EXPECT_FALSE(reservationActive(QStringLiteral("RES-OLD")));
    EXPECT_TRUE(reservationActive(QStringLiteral("RES-RECENT"))) << "still within its hour";

    // A minute later: a task whose hour ended since is read; one cancelled before the first pass
    // that holds something again (a write by hand) is not, until the next full read.
    reactivate(QStringLiteral("RES-OLD"));
    cancelledHoldingReservation(QStringLiteral("RES-JUST-ENDED"), first - kHour + 20);
    EXPECT_GE(sweep.run(tasks(), first + 60, &err), 0) << err.toStdString();
    EXPECT_FALSE(reservationActive(QStringLiteral("RES-JUST-ENDED")));
    EXPECT_TRUE(reservationActive(QStringLiteral("RES-OLD")));

    // Ten minutes after the first pass the whole history is read again.
    EXPECT_GE(sweep.run(tasks(), first + KivsCancelledTaskSweep::kFullReadSeconds, &err), 0) << err.toStdString();
    EXPECT_FALSE(reservationActive(QStringLiteral("RES-OLD")));
    EXPECT_TRUE(reservationActive(QStringLiteral("RES-RECENT")));

    // So is it when the clock is set back.
    reactivate(QStringLiteral("RES-OLD"));
    EXPECT_GE(sweep.run(tasks(), first, &err), 0) << err.toStdString();
    EXPECT_FALSE(reservationActive(QStringLiteral("RES-OLD")));
}

TEST_F(CancelledSweep, AReleaseThatKeepsFailingHoldsUpNoOther)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    cancelledHoldingReservation(QStringLiteral("RES-STUCK"), now - 3 * kHour);
    cancelledHoldingReservation(QStringLiteral("RES-NEXT"), now - 2 * kHour);
    exec(QStringLiteral("CREATE TRIGGER stuck_release BEFORE UPDATE ON storage_reservation WHEN "
                        "OLD.reservation_id='RES-STUCK' BEGIN SELECT RAISE(ABORT, 'volume refuses'); END"));
    KivsCancelledTaskSweep sweep;
    QString err;
    EXPECT_EQ(sweep.run(tasks(), now, &err), -1);
    EXPECT_TRUE(err.startsWith(QLatin1String("cancel_cleanup_reservation_release_failed:"))) << err.toStdString();
    EXPECT_TRUE(reservationActive(QStringLiteral("RES-STUCK")));
    EXPECT_FALSE(reservationActive(QStringLiteral("RES-NEXT")));

    // Once the cause is gone, the next full read releases it.
    exec(QStringLiteral("DROP TRIGGER stuck_release"));
    EXPECT_GE(sweep.run(tasks(), now + KivsCancelledTaskSweep::kFullReadSeconds, &err), 0) << err.toStdString();
    EXPECT_FALSE(reservationActive(QStringLiteral("RES-STUCK")));
}
