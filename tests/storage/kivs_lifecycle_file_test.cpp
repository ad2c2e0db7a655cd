// Upload and finalisation transitions of task files.
#include "kivs_lifecycle_fixture.h"

#include <functional>

using namespace kivslifecycletest;

namespace {

using FileOp = std::function<bool(const KivsLifecycleService &, qint64 taskPk, qint64 filePk, QString *err)>;

// One row of the transition table: the task and file as they start, the operation to run, and what
// must come of it. conflict picks which half is checked. When it is set, the last three columns
// are not read, so those rows leave them nullptr and empty. When it is nullptr, fileStatus and
// taskStatus must both be real strings, because they are compared with std::string.
struct FileCase {
    const char *name;
    QVariantMap task;
    QVariantMap file;
    FileOp op;
    const char *conflict;       // expected error code, nullptr for success
    const char *fileStatus;     // file status after success
    const char *taskStatus;     // task status after success
    // Compared as a whole list, so order and repeats count, and an empty list demands that a
    // successful call wrote no event.
    QStringList events;         // event types written on success
};

// Builds the markChunkProgress step for a row. The values are captured by copy because the lambda
// is run later by the test, long after this call has returned. The bitmap is the same one byte for
// each row, so rows differ only in the finished count and the flag that says all chunks are in.
FileOp chunk(int fin, bool all)
{
    return [=](const KivsLifecycleService &s, qint64 t, qint64 f, QString *e) {
        return s.markChunkProgress(t, f, QByteArray("\x0f", 1), fin, all, e);
    };
}
FileOp manifest() { return [](const KivsLifecycleService &s, qint64 t, qint64 f, QString *e) { return s.markManifestCommitted(t, f, e); }; }
// The service call takes no task key, so the row's task is left unnamed here; the service has to
// reach the task through the file, as the file.crypto_started event is looked up under that task.
FileOp crypto() { return [](const KivsLifecycleService &s, qint64, qint64 f, QString *e) { return s.markFileCryptoStarted(f, e); }; }
FileOp finalized() { return [](const KivsLifecycleService &s, qint64, qint64 f, QString *e) { return s.markFileFinalized(f, KivsTaskStage::Upload, QStringLiteral("abc"), e); }; }
// Puts both the file and its task into error with one fixed code. The way other codes are turned
// into a release reason has its own test further down.
FileOp fileError() { return [](const KivsLifecycleService &s, qint64 t, qint64 f, QString *e) { return s.markFileAndTaskError(t, f, QStringLiteral("hash_mismatch"), e); }; }

const QVariantMap kTaskR{{"status", "R"}};
const QVariantMap kTaskW{{"status", "W"}};
const QVariantMap kTaskC{{"status", "C"}, {"cancelled_at", 9}};
// Cancellation is marked here by cancelled_at alone while the status is still R. Rows that use it
// prove that the service looks at that column too; a check on the status by itself would let them
// through.
const QVariantMap kTaskCancelledOnly{{"status", "R"}, {"cancelled_at", 9}};
const QVariantMap kTaskE{{"status", "E"}};
const QVariantMap kTaskF{{"status", "F"}};
// Gives the columns of a file row. The defaults describe a whole-hash file with 4 of 4 chunks in,
// so a row names only what differs: file("W", 4, 3) is a file still short of one chunk.
QVariantMap file(const char *status, int cnt = 4, int fin = 4, const char *scheme = "whole-sha256-v0",
                 const char *manifestState = "legacy")
{
    return {{"status", status}, {"chunk_cnt", cnt}, {"chunk_fin_cnt", fin}, {"hash_scheme", scheme},
            {"manifest_state", manifestState}};
}

// The merkle rows show that readiness needs two things, in either order. With 3 of 4 chunks
// stored, chunk(4, true) on a "building" manifest leaves the file at W and writes only
// file.chunks_verified; on a "committed" one the same call moves file and task to R. If the chunks
// were first, manifest() makes that move. A whole-hash file needs no manifest. The table must stay
// below the kTask constants, since it copies them while it is initialised.
const FileCase kFileCases[] = {
    {"chunk W incomplete", kTaskW, file("W", 4, 1), chunk(2, false), nullptr, "W", "W", {}},
    {"chunk W complete whole", kTaskW, file("W", 4, 3), chunk(4, true), nullptr, "R", "R", {"file.upload_complete", "task.upload_ready"}},
    {"chunk W complete merkle pending", kTaskW, file("W", 4, 3, "chunk-merkle-v1", "building"), chunk(4, true), nullptr, "W", "W", {"file.chunks_verified"}},
    {"chunk W complete merkle committed", kTaskW, file("W", 4, 3, "chunk-merkle-v1", "committed"), chunk(4, true), nullptr, "R", "R", {"file.upload_complete", "task.upload_ready"}},
    {"chunk R complete again", kTaskR, file("R"), chunk(4, true), nullptr, "R", "R", {"file.upload_complete", "task.upload_ready"}},
    {"chunk C", kTaskW, file("C", 4, 1), chunk(2, false), "mark_chunk_state_conflict", nullptr, nullptr, {}},
    {"chunk F", kTaskW, file("F"), chunk(4, true), "mark_chunk_state_conflict", nullptr, nullptr, {}},
    {"chunk task cancelled", kTaskCancelledOnly, file("W", 4, 3), chunk(4, true), "mark_chunk_task_state_conflict", nullptr, nullptr, {}},
    {"chunk task C", kTaskC, file("R"), chunk(4, true), "mark_chunk_task_state_conflict", nullptr, nullptr, {}},
    // A failed task keeps its state (for its manual retry) when another of its files completes.
    {"chunk task E", kTaskE, file("W", 4, 3), chunk(4, true), "mark_chunk_task_state_conflict", nullptr, nullptr, {}},
    {"chunk task F", kTaskF, file("W", 4, 3), chunk(4, true), "mark_chunk_task_state_conflict", nullptr, nullptr, {}},
    {"manifest W committed", kTaskW, file("W", 4, 4, "chunk-merkle-v1", "committed"), manifest(), nullptr, "R", "R", {"file.upload_complete", "task.upload_ready"}},
    {"manifest W verified", kTaskW, file("W", 4, 4, "chunk-merkle-v1", "verified"), manifest(), nullptr, "R", "R", {"file.upload_complete", "task.upload_ready"}},
    {"manifest already R", kTaskC, file("R", 4, 4, "chunk-merkle-v1", "committed"), manifest(), nullptr, "R", "C", {}},
    {"manifest already F", kTaskW, file("F", 4, 4, "chunk-merkle-v1", "committed"), manifest(), nullptr, "F", "W", {}},
    {"manifest chunk missing", kTaskW, file("W", 4, 3, "chunk-merkle-v1", "committed"), manifest(), "manifest_ready_state_conflict", nullptr, nullptr, {}},
    {"manifest whole scheme", kTaskW, file("W"), manifest(), "manifest_ready_state_conflict", nullptr, nullptr, {}},
    {"manifest not committed", kTaskW, file("W", 4, 4, "chunk-merkle-v1", "building"), manifest(), "manifest_ready_state_conflict", nullptr, nullptr, {}},
    {"manifest task E", kTaskE, file("W", 4, 4, "chunk-merkle-v1", "committed"), manifest(), "manifest_ready_state_conflict", nullptr, nullptr, {}},
    {"manifest task cancelled", kTaskCancelledOnly, file("W", 4, 4, "chunk-merkle-v1", "committed"), manifest(), "manifest_ready_state_conflict", nullptr, nullptr, {}},
    {"crypto R", kTaskR, file("R"), crypto(), nullptr, "R", "R", {"file.crypto_started"}},
    {"crypto C", kTaskR, file("C"), crypto(), "crypto_stage_state_conflict", nullptr, nullptr, {}},
    {"crypto F", kTaskR, file("F"), crypto(), "crypto_stage_state_conflict", nullptr, nullptr, {}},
    {"crypto E", kTaskR, file("E"), crypto(), "crypto_stage_state_conflict", nullptr, nullptr, {}},
    // Only an uploaded file finishes: a cancelled, failed or already finished one never does.
    {"finalized R", kTaskR, file("R"), finalized(), nullptr, "F", "R", {"file.finalized"}},
    {"finalized C", kTaskR, file("C"), finalized(), "finalize_state_conflict", nullptr, nullptr, {}},
    {"finalized E", kTaskR, file("E"), finalized(), "finalize_state_conflict", nullptr, nullptr, {}},
    {"finalized F", kTaskR, file("F"), finalized(), "finalize_state_conflict", nullptr, nullptr, {}},
    {"finalized chunks missing", kTaskR, file("W", 4, 3), finalized(), "finalize_state_conflict", nullptr, nullptr, {}},
    {"error W", kTaskR, file("W"), fileError(), nullptr, "E", "E", {"task.error"}},
    {"error R", kTaskR, file("R"), fileError(), nullptr, "E", "E", {"task.error"}},
    {"error file C", kTaskR, file("C"), fileError(), "file_error_state_conflict", nullptr, nullptr, {}},
    {"error file F", kTaskR, file("F"), fileError(), "file_error_state_conflict", nullptr, nullptr, {}},
    {"error task cancelled", kTaskCancelledOnly, file("R"), fileError(), "task_error_state_conflict", nullptr, nullptr, {}},
    {"error task F", QVariantMap{{"status", "F"}}, file("R"), fileError(), "task_error_state_conflict", nullptr, nullptr, {}},
};

// Adds nothing to the fixture; it gives these tests a suite name of their own.
class FileTransitions : public LifecycleDb {};

} // namespace

// Runs each table row against its own new task and file. The rows share one database, so earlier
// tasks stay in it while later ones run.
TEST_F(FileTransitions, FromStateAndEventGiveToStateOrConflict)
{
    for (const FileCase &c : kFileCases) {
        SCOPED_TRACE(c.name);
        const qint64 task = addTask(c.task);
        const qint64 f = addFile(task, c.file);
        // Taken after the inserts, so that any difference seen later comes from the operation and
        // not from the setup.
        const QString before = snapshotAll();
        QString err;
        const bool ok = c.op(service(), task, f, &err);
        // A refusal must name its exact error code and leave the snapshot as it was, so a
        // transition that fails halfway may not keep its first updates.
        if (c.conflict) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err.toStdString(), c.conflict);
            EXPECT_EQ(snapshotAll().toStdString(), before.toStdString()) << "a refused transition changed rows";
            // Needed because a refused row has nullptr in the status columns that are compared
            // below.
            continue;
        }
        // A failure here ends the whole test, not just this row, so the rows after it are not run.
        ASSERT_TRUE(ok) << err.toStdString();
        EXPECT_EQ(col("task_file", f, "status").toString().toStdString(), c.fileStatus);
        EXPECT_EQ(col("task", task, "status").toString().toStdString(), c.taskStatus);
        EXPECT_EQ(eventTypes(task), c.events);
    }
}

// Follows one call that takes a file from 0 to 4 of 4 chunks, and checks what the table test does
// not: the stored columns and the contents of the two events.
TEST_F(FileTransitions, ChunkProgressStoresBitmapAndEventsCarryTheFile)
{
    const qint64 task = addTask(kTaskW);
    const qint64 f = addFile(task, file("W", 4, 0));
    QString err;
    ASSERT_TRUE(service().markChunkProgress(task, f, QByteArray("\x0f", 1), 4, true, &err)) << err.toStdString();
    EXPECT_EQ(col("task_file", f, "chunk_bitmap").toByteArray(), QByteArray("\x0f", 1));
    EXPECT_EQ(col("task_file", f, "chunk_fin_cnt").toInt(), 4);
    EXPECT_GT(col("task_file", f, "last_chunk_activity_at").toLongLong(), 0);

    // Ordering by id gives the events in the order they were written; the checks below count on
    // the file's event coming first and the task's second.
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT file_pk, file_id, tenant_id, task_id, actor_type, from_state, to_state, reason_code,"
                             " message, details_json, created_at FROM task_event WHERE task_pk=? ORDER BY id"));
    q.addBindValue(task);
    ASSERT_TRUE(q.exec());
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toLongLong(), f);
    EXPECT_EQ(q.value(1).toString(), col("task_file", f, "file_id").toString());
    EXPECT_EQ(q.value(2).toLongLong(), 7);
    EXPECT_EQ(q.value(3).toString(), col("task", task, "task_id").toString());
    EXPECT_EQ(q.value(4).toString(), "system");
    // The file was at W before the call, so the event must hold the state from before the update
    // and not the new one.
    EXPECT_EQ(q.value(5).toString(), "W");
    EXPECT_EQ(q.value(9).toString(), "{}");
    EXPECT_GT(q.value(10).toLongLong(), 1700000000);
    ASSERT_TRUE(q.next()); // the task-level event: no file, empty from state stored as NULL
    EXPECT_TRUE(q.value(0).isNull());
    EXPECT_TRUE(q.value(1).isNull());
    // isNull is used because toString() gives an empty string for NULL as well, which would hide
    // an empty text stored in its place.
    EXPECT_TRUE(q.value(5).isNull());
    EXPECT_EQ(q.value(6).toString(), "R");
}

// The file is ready in every other respect, with 4 of 4 chunks and a committed manifest, so the
// mismatched task is the only reason to refuse. The answer is not_found and not the state
// conflict.
TEST_F(FileTransitions, ManifestForFileOfAnotherTaskIsNotFound)
{
    const qint64 task = addTask(kTaskW);
    const qint64 other = addTask(kTaskW);
    const qint64 f = addFile(task, file("W", 4, 4, "chunk-merkle-v1", "committed"));
    QString err;
    EXPECT_FALSE(service().markManifestCommitted(other, f, &err));
    EXPECT_EQ(err, "not_found");
    // The status that comes back for not_found equals the 500 passed in as the second argument.
    EXPECT_EQ(kivsLifecycleHttpStatus(err, 500), 500);
}

// Keeps two results apart: the return value says whether the call worked, and claimed says whether
// this caller got the file. A file that cannot be claimed is no error, so the call still returns
// true.
TEST_F(FileTransitions, FinalizeClaimNeedsEveryChunkAndHappensOnce)
{
    struct Claim {
        const char *name;
        QVariantMap task;
        QVariantMap file;
        bool claimed;
    };
    // What counts is the chunks and not the status R: a whole-hash file at W with 4 of 4 is
    // claimed, while 3 of 4 is not. A merkle file with 4 of 4 also needs its manifest past
    // "building". A finalize_started_at that is already set blocks the claim.
    const Claim cases[] = {
        {"whole complete W", kTaskR, file("W"), true},
        {"whole complete R", kTaskR, file("R"), true},
        {"whole chunk missing", kTaskR, file("W", 4, 3), false},
        {"merkle committed", kTaskR, file("R", 4, 4, "chunk-merkle-v1", "committed"), true},
        {"merkle building", kTaskR, file("W", 4, 4, "chunk-merkle-v1", "building"), false},
        {"already claimed", kTaskR, QVariantMap{{"status", "R"}, {"chunk_cnt", 4}, {"chunk_fin_cnt", 4},
                                                 {"hash_scheme", "whole-sha256-v0"}, {"finalize_started_at", 3}}, false},
        {"finished", kTaskR, file("F"), false},
        {"task C", kTaskC, file("R"), false},
        {"task cancelled", kTaskCancelledOnly, file("R"), false},
    };
    for (const Claim &c : cases) {
        SCOPED_TRACE(c.name);
        const qint64 task = addTask(c.task);
        const qint64 f = addFile(task, c.file);
        // Starts as the opposite of the expected answer, so a call that never writes its output
        // fails the row.
        bool claimed = !c.claimed;
        QString err;
        ASSERT_TRUE(service().tryBeginFinalize(f, &claimed, &err)) << err.toStdString();
        EXPECT_EQ(claimed, c.claimed);
        EXPECT_EQ(eventTypes(task), c.claimed ? QStringList{"file.finalize_started"} : QStringList{});
        if (c.claimed) {
            EXPECT_GT(col("task_file", f, "finalize_started_at").toLongLong(), 0);
            // The first claim has just set finalize_started_at, so the repeat must lose and must
            // not write a second event.
            ASSERT_TRUE(service().tryBeginFinalize(f, &claimed, &err));
            EXPECT_FALSE(claimed) << "a second claim must not succeed";
            EXPECT_EQ(eventTypes(task).size(), 1);
        }
    }
}

// An error on the file ends the task, and the storage reserved for the task must be given back
// with a reason derived from the error code.
TEST_F(FileTransitions, FileErrorReleasesTheTaskReservationWithReason)
{
    struct ReasonCase {
        const char *name;
        QString code;
        QString reason;
    };
    // The reason keeps the part before the colon, trimmed and in lower case, so "  Disk_FULL-x: no
    // space left" gives disk_full-x. Spaces, dots and slashes become underscores, while hyphens
    // and letters outside ASCII stay. If nothing is left, as with ":", it is "unspecified". The
    // limit of 120 characters applies to the part after the prefix: 200 letters are cut to 120.
    const ReasonCase cases[] = {
        {"blanks, capitals and colon", QStringLiteral("  Disk_FULL-x: no space left"), QStringLiteral("task_terminal_error:disk_full-x")},
        {"colon alone", QStringLiteral(":"), QStringLiteral("task_terminal_error:unspecified")},
        {"space and dot", QStringLiteral("bad hash.v2"), QStringLiteral("task_terminal_error:bad_hash_v2")},
        {"long", QString(200, QLatin1Char('a')), QStringLiteral("task_terminal_error:") + QString(120, QLatin1Char('a'))},
        {"wide letters", QStringLiteral("Ошибка/диска"), QStringLiteral("task_terminal_error:ошибка_диска")},
    };
    int n = 0;
    for (const ReasonCase &c : cases) {
        SCOPED_TRACE(c.name);
        // A new id for each row, SRV1 to SRV5, keeps a release in one row from touching the
        // reservations of another.
        const QString rid = QStringLiteral("SRV%1").arg(++n);
        const qint64 task = addTask({{"status", "R"}, {"storage_reservation_id", rid}});
        const qint64 f = addFile(task, file("R"));
        // Two reservations share this id and differ in volume role. The active one starts with
        // non-zero amounts, so the zeros checked below can only come from the release.
        const qint64 active = insert(QStringLiteral("storage_reservation"),
                                     {{"reservation_id", rid}, {"idempotency_key", rid}, {"volume_role", "data"},
                                      {"state", "active"}, {"reserved_bytes", 100}, {"reserved_inodes", 3}});
        // Already expired, so the release must pass over it even though its id matches.
        const qint64 settled = insert(QStringLiteral("storage_reservation"),
                                      {{"reservation_id", rid}, {"idempotency_key", rid}, {"volume_role", "archive"},
                                       {"state", "expired"}, {"reserved_bytes", 0}});
        QString err;
        ASSERT_TRUE(service().markFileAndTaskError(task, f, c.code, &err)) << err.toStdString();
        EXPECT_EQ(col("storage_reservation", active, "state").toString(), "released");
        EXPECT_EQ(col("storage_reservation", active, "reserved_bytes").toLongLong(), 0);
        EXPECT_EQ(col("storage_reservation", active, "reserved_inodes").toLongLong(), 0);
        EXPECT_GT(col("storage_reservation", active, "released_at").toLongLong(), 0);
        EXPECT_EQ(col("storage_reservation", active, "release_reason").toString(), c.reason);
        EXPECT_EQ(col("storage_reservation", settled, "state").toString(), "expired");
        // The task and its event keep the code exactly as passed in, blanks and capitals included;
        // only the release reason is normalised.
        EXPECT_EQ(col("task", task, "error_code").toString(), c.code);
        EXPECT_EQ(value(QStringLiteral("SELECT reason_code FROM task_event WHERE task_pk=?"), {task}).toString(), c.code);
    }

    // A task without a reservation id can still be put into error. The loop has left ten
    // reservation rows behind, two for each of five cases, so the unchanged snapshot shows that a
    // missing id matches none of them.
    const qint64 bare = addTask(kTaskR);
    const qint64 f = addFile(bare, file("R"));
    const QString reservations = snapshot(QStringLiteral("storage_reservation"));
    QString err;
    EXPECT_TRUE(service().markFileAndTaskError(bare, f, QStringLiteral("x"), &err)) << err.toStdString();
    EXPECT_EQ(snapshot(QStringLiteral("storage_reservation")), reservations);
}
