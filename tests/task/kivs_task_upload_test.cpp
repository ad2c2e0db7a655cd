// Chunk acknowledgement and recording on tasks made by the real creation path (reservation, chunk
// artifact, frozen security plan): counters and bookings, repeats, the missing chunk that fails
// its file, refusals that leave everything unchanged, storage admission off and on, the
// upload-control mutex let go during the locked-database back-off, and on an XFS volume the
// acknowledged chunks through a power cut and a chunk the disk does not take.
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_chunk_recorder.h"
#include "task/kivs_task_fixture.h"
#include "upload/kivs_upload_manifest.h"
#include "support/kivs_test_support.h"
#include "support/kivs_xfs_volume.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>

namespace {

using kivstasktest::TaskDb;

class TaskUpload : public TaskDb {
protected:
    void SetUp() override
    {
        TaskDb::SetUp();
        cfg.transfer.chunkSize = 4;
        cfg.tenant.mode = KivsTenantMode::Multi;
        cfg.storage.admissionEnabled = admission;
        cfg.storage.systemRootPath = dir.path();
        alice = addUser("alice");
        addUser("bob");
        addApprover("appr1");
        user = kivstest::tenantAdmin(alice, tenant, "corp-a", "alice");
        user.role = QStringLiteral("user");
    }

    // Creates a task of one 10-byte file (chunks of 4, 4 and 2 bytes) through sendAdd.
    void create(const QString &scheme)
    {
        QJsonObject file{{"name", "a.bin"}, {"size", content.size()}};
        if (scheme == QLatin1String("chunk-merkle-v1"))
            file.insert("hashScheme", scheme);
        else
            file.insert("sha256", kivstest::sha256Hex(content));
        const QJsonObject body{{"recipients", QJsonArray{"bob"}},
                               {"subject", "s"},
                               {"approverUsernames", QJsonArray{"appr1"}},
                               {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", content.size()},
                                                        {"fileList", QJsonArray{file}}}}};
        QString err;
        int status = 0;
        const QJsonObject reply = svc().sendAdd(user, body, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        taskId = reply.value("taskId").toString();
        taskPk = count("SELECT id FROM task WHERE task_id=?", {taskId});
        filePk = count("SELECT id FROM task_file WHERE task_pk=?", {taskPk});
        fileId = value("SELECT file_id FROM task_file WHERE id=?", {filePk}).toString();
    }
    QString path(int idx) const
    {
        return chunkPath(cfg, cfg.nodeId, tenantStorageSegment(tenant), taskId, fileId, idx);
    }
    void write(int idx, const QByteArray &bytes) const
    {
        QFile f(path(idx));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path(idx).toStdString();
        f.write(bytes);
    }
    bool exec(const QString &sql, const QVariantList &binds = {}) const { return kivstest::exec(db(), sql, binds); }
    QByteArray chunk(int idx) const
    {
        return content.mid(idx * cfg.transfer.chunkSize, cfg.transfer.chunkSize);
    }
    QJsonObject ack(int idx, bool merkle, QString *err, int *status, const QByteArray &claimed = QByteArray()) const
    {
        QJsonObject body{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", idx}};
        if (merkle) {
            const QByteArray c = claimed.isNull() ? chunk(idx) : claimed;
            body.insert("chunkLength", c.size());
            body.insert("chunkSha256", kivstest::sha256Hex(c));
        }
        err->clear();
        return svc().sendAck(user, body, err, status);
    }
    // File counters and bookings in one text: status|fin|bitmap|artifact bytes|reserved|consumed.
    QString state() const
    {
        return value("SELECT f.status || '|' || f.chunk_fin_cnt || '|' || hex(f.chunk_bitmap) || '|' || "
                     "(SELECT physical_size FROM content_artifact WHERE file_pk=f.id AND artifact_type='chunk') || '|' "
                     "|| COALESCE((SELECT SUM(reserved_bytes) || '|' || SUM(consumed_bytes) FROM storage_reservation r "
                     "WHERE r.reservation_id=t.storage_reservation_id AND r.volume_role='data'), '-') FROM task_file f "
                     "JOIN task t ON t.id=f.task_pk WHERE f.id=?",
                     {filePk})
            .toString();
    }

    bool admission = true;
    QByteArray content = QByteArray("0123456789");
    qint64 alice = 0;
    AuthUser user;
    QString taskId, fileId;
    qint64 taskPk = 0, filePk = 0;
};

TEST_F(TaskUpload, RecordsEachChunkOnceAndMakesAWholeFileReady)
{
    create("whole-sha256-v0");
    const QString fresh = state();
    QString err;
    int status = 0;
    for (int i = 0; i < 3; ++i)
        write(i, chunk(i));
    QJsonObject r = ack(0, false, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(r.value("chunkFinCnt").toInt(), 1);
    EXPECT_FALSE(r.value("fileDone").toBool());
    EXPECT_FALSE(r.contains("chunkLength"));
    const QString afterFirst = state();
    EXPECT_NE(afterFirst, fresh);
    r = ack(0, false, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(r.value("chunkFinCnt").toInt(), 1);
    EXPECT_EQ(state(), afterFirst) << "a repeat books nothing again";

    ack(1, false, &err, &status);
    r = ack(2, false, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_TRUE(r.value("fileDone").toBool());
    EXPECT_TRUE(r.value("chunksVerified").toBool());
    EXPECT_EQ(r.value("manifestState").toString(), QStringLiteral("legacy"));
    EXPECT_TRUE(state().startsWith("R|3|07|10|")) << state().toStdString();
    EXPECT_EQ(value("SELECT status FROM task WHERE id=?", {taskPk}).toString(), QStringLiteral("R"));
    EXPECT_EQ(value("SELECT manifest_state FROM content_artifact WHERE file_pk=? AND artifact_type='chunk'", {filePk})
                  .toString(),
              QStringLiteral("committed"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=? AND step_key='transfer' AND status='done'",
                    {filePk}),
              1);
}

TEST_F(TaskUpload, MerkleFileWaitsForItsManifestCommit)
{
    create("chunk-merkle-v1");
    QString err;
    int status = 0;
    QJsonObject r;
    for (int i = 0; i < 3; ++i) {
        write(i, chunk(i));
        r = ack(i, true, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    }
    EXPECT_TRUE(r.value("chunksVerified").toBool());
    EXPECT_FALSE(r.value("fileDone").toBool());
    EXPECT_EQ(r.value("chunkLength").toInt(), 2);
    EXPECT_EQ(r.value("chunkSha256").toString(), kivstest::sha256Hex("89"));
    EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {filePk}).toString(), QStringLiteral("W"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=? AND verified_sha256=client_sha256",
                    {filePk}),
              3);
}

TEST_F(TaskUpload, RefusedAcknowledgementsChangeNothing)
{
    create("chunk-merkle-v1");
    write(0, "012");      // short
    write(1, "4568");     // altered, right length
    write(2, "89");
    const QString before = state();
    struct Case {
        const char *name;
        QJsonObject body;
        const char *code;
        int status;
    };
    const auto body = [&](int idx, qint64 length, const QString &digest) {
        return QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", idx}, {"chunkLength", length},
                           {"chunkSha256", digest}};
    };
    const Case cases[] = {
        {"short chunk", body(0, 4, kivstest::sha256Hex("0123")), "chunk_length_mismatch", 409},
        {"altered chunk", body(1, 4, kivstest::sha256Hex("4567")), "chunk_hash_mismatch", 409},
        {"index one past the last", body(3, 2, kivstest::sha256Hex("89")), "not_found", 404},
        {"index as a string", QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", "2"}},
         "bad_send_ack_request", 400},
        {"no length or digest", QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", 2}},
         "chunk_length_mismatch", 409},
        {"unknown file", QJsonObject{{"taskId", taskId}, {"fileId", "F999999"}, {"chunkIdx", 2}}, "not_found", 404},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        svc().sendAck(user, c.body, &err, &status);
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_EQ(state(), before) << c.name;
    }
    // Another user of the tenant may not acknowledge; an administrator may.
    AuthUser bob = user;
    bob.userId = count("SELECT id FROM app_user WHERE username='bob'");
    QString err;
    int status = 0;
    svc().sendAck(bob, body(2, 2, kivstest::sha256Hex("89")), &err, &status);
    EXPECT_EQ(status, 403);
    bob.role = QStringLiteral("admin");
    svc().sendAck(bob, body(2, 2, kivstest::sha256Hex("89")), &err, &status);
    EXPECT_EQ(status, 200) << err.toStdString();

    // A whole-file upload names neither length nor digest; a short chunk is "bad_chunk_size".
    create("whole-sha256-v0");
    write(0, "012");
    write(1, "4567");
    svc().sendAck(user, body(1, 4, QString()), &err, &status);
    EXPECT_EQ(err, QStringLiteral("hash_scheme_fields_conflict"));
    svc().sendAck(user, QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", 0}}, &err, &status);
    EXPECT_EQ(err, QStringLiteral("bad_chunk_size"));
    EXPECT_EQ(status, 409);
}

// A task received from another node gets its chunks from its pull, never from a client: its
// recipient (its creator here) or an administrator acknowledging a chunk not yet pulled is
// refused as for an unknown file, and the incoming file is not failed.
TEST_F(TaskUpload, AReceivedTaskTakesNoAcknowledgement)
{
    create("whole-sha256-v0");
    ASSERT_TRUE(exec("UPDATE task SET src_node='peer-node' WHERE id=?", {taskPk}));
    const QString before = state();
    AuthUser admin = user;
    admin.role = QStringLiteral("admin");
    for (const AuthUser &caller : {user, admin}) {
        QString err;
        int status = 0;
        svc().sendAck(caller, QJsonObject{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", 0}}, &err, &status);
        EXPECT_EQ(status, 404) << caller.role.toStdString();
        EXPECT_EQ(err, QStringLiteral("not_found")) << caller.role.toStdString();
        EXPECT_EQ(state(), before) << caller.role.toStdString();
    }
}

TEST_F(TaskUpload, ChunkGoneFromDiskFailsTheFile)
{
    create("whole-sha256-v0");
    QString err;
    int status = 0;
    ack(1, false, &err, &status);
    EXPECT_EQ(err, QStringLiteral("virus_scan_pre_scan_content_unavailable"));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(value("SELECT status || error_code FROM task_file WHERE id=?", {filePk}).toString(),
              QStringLiteral("Evirus_scan_pre_scan_content_unavailable"));
    EXPECT_EQ(value("SELECT status FROM task WHERE id=?", {taskPk}).toString(), QStringLiteral("E"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=? AND status='error' AND "
                    "reason_code='virus_scan_pre_scan_content_unavailable'",
                    {filePk}),
              1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=? AND step_key='virus' AND status='failed'",
                    {filePk}),
              1);
    // The failed file answers with its stored error from then on.
    write(1, chunk(1));
    ack(1, false, &err, &status);
    EXPECT_EQ(err, QStringLiteral("virus_scan_pre_scan_content_unavailable"));
    EXPECT_EQ(count("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?", {filePk}), 1);
}

TEST_F(TaskUpload, FinishedOrCancelledFilesTakeNoNewChunk)
{
    create("whole-sha256-v0");
    for (int i = 0; i < 3; ++i)
        write(i, chunk(i));
    QString err;
    int status = 0;
    ack(0, false, &err, &status);
    exec("UPDATE task_file SET status='F' WHERE id=?", {filePk});
    ack(0, false, &err, &status);
    EXPECT_TRUE(err.isEmpty()) << "a repeat is not refused for the file's state: " << err.toStdString();
    ack(1, false, &err, &status);
    EXPECT_EQ(err, QStringLiteral("state_conflict"));
    EXPECT_EQ(status, 409);
    // The chunks of a finished file may be gone (its stored copy stands for them): a late repeat
    // is refused and records nothing over the file's scan verdict.
    const qint64 scans = count("SELECT COUNT(*) FROM antivirus_scan_record");
    ASSERT_TRUE(QFile::remove(path(0)));
    ack(0, false, &err, &status);
    EXPECT_EQ(err, QStringLiteral("state_conflict"));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(count("SELECT COUNT(*) FROM antivirus_scan_record"), scans);
    EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {filePk}).toString(), QStringLiteral("F"));
    write(0, chunk(0));
    exec("UPDATE task_file SET status='W' WHERE id=?", {filePk});
    exec("UPDATE task SET status='C', cancelled_at=1 WHERE id=?", {taskPk});
    ack(1, false, &err, &status);
    EXPECT_EQ(err, QStringLiteral("state_conflict"));
}

TEST_F(TaskUpload, UncoveredChunkIsRefusedWithoutLatchingTheVolume)
{
    create("whole-sha256-v0");
    write(0, chunk(0));
    exec("UPDATE storage_reservation SET reserved_bytes=0");
    const QString before = state();
    QString err;
    int status = 0;
    ack(0, false, &err, &status);
    EXPECT_EQ(err, QStringLiteral("storage_reservation_insufficient"));
    EXPECT_EQ(status, 409);
    EXPECT_EQ(state(), before);
    // The data volume stays writable: a reservation that does not cover a chunk is no metadata fault.
    KivsStorageCapacity capacity(cfg, db());
    const KivsStorageVolumeSnapshot data = capacity.volumes().inspectVolume(QStringLiteral("data"));
    EXPECT_NE(data.state, QStringLiteral("recovery_only"));
}

class TaskUploadAdmissionOff : public TaskUpload {
protected:
    void SetUp() override
    {
        admission = false;
        TaskUpload::SetUp();
    }
};

TEST_F(TaskUploadAdmissionOff, BooksNeitherReservationNorArtifact)
{
    create("whole-sha256-v0");
    for (int i = 0; i < 3; ++i)
        write(i, chunk(i));
    QString err;
    int status = 0;
    for (int i = 0; i < 3; ++i)
        ack(i, false, &err, &status);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(state(), QStringLiteral("R|3|07|0|-"));
}

// The data root on a loop-mounted XFS volume whose power can be cut (the database stays on the
// ordinary disk, so what it recorded outlives the cut). The small volume is below any stop line
// storage admission would draw, so admission is off.
class TaskUploadOnXfs : public TaskUpload {
protected:
    void SetUp() override
    {
        admission = false;
        TaskUpload::SetUp();
        volume = std::make_unique<kivstest::LoopXfsVolume>(dir.file("xfs"), true);
        if (!volume->unavailable().isEmpty())
            GTEST_SKIP() << volume->unavailable().toStdString();
        cfg.dataRoot = volume->path() + "/data";
        ASSERT_TRUE(QDir().mkpath(cfg.dataRoot));
    }

    std::unique_ptr<kivstest::LoopXfsVolume> volume;
};

// A chunk the server acknowledged is whole on the disk: a power cut right after the answers
// leaves every recorded chunk with its bytes.
TEST_F(TaskUploadOnXfs, AcknowledgedChunksSurviveAPowerCut)
{
    create("whole-sha256-v0");
    // The task's folders are on the disk before its chunks come.
    ASSERT_TRUE(volume->settle());
    for (int i = 0; i < 3; ++i) {
        write(i, chunk(i));
        QString err;
        int status = 0;
        ack(i, false, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << i << " " << err.toStdString();
    }
    ASSERT_EQ(state(), QStringLiteral("R|3|07|0|-"));
    // Chunk 0 sent again, as the front proxy stores it (a new file renamed over the recorded one),
    // and acknowledged again; then a later chunk's acknowledgement syncs the folder.
    ASSERT_TRUE(volume->settle());
    const QString again = path(0) + QStringLiteral(".again");
    kivstest::writeBytes(again, chunk(0));
    ASSERT_EQ(std::rename(QFile::encodeName(again).constData(), QFile::encodeName(path(0)).constData()), 0);
    for (int i : {0, 1}) {
        QString err;
        int status = 0;
        ack(i, false, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << i << " " << err.toStdString();
    }
    ASSERT_TRUE(volume->cutPower());
    ASSERT_TRUE(volume->remount()) << volume->unavailable().toStdString();
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(kivstest::readBytes(path(i)), chunk(i)) << i;
}

// A chunk the disk does not take is not acknowledged: the client is told and nothing is recorded,
// so the chunk is sent again.
TEST_F(TaskUploadOnXfs, AChunkThatCannotBeSyncedIsNotRecorded)
{
    // Chunks of 1 MiB, so that their data needs space the device has never written.
    cfg.transfer.chunkSize = 1 << 20;
    content = QByteArray(3 << 19, 'c');
    create("whole-sha256-v0");
    ASSERT_TRUE(volume->settle());
    write(0, chunk(0));
    ASSERT_TRUE(volume->failWrites());
    const QString before = state();
    QString err;
    int status = 0;
    EXPECT_EQ(ack(0, false, &err, &status), QJsonObject());
    EXPECT_TRUE(err.startsWith(QStringLiteral("chunk_sync_failed:") + path(0) + ":")) << err.toStdString();
    EXPECT_EQ(status, 409);
    EXPECT_EQ(state(), before);
    EXPECT_EQ(before, QStringLiteral("W|0|00|0|-"));
    // The bytes still in memory are never taken on a second try without the chunk sent again:
    // they are gone, and the acknowledgement of a chunk that is not there fails as such.
    EXPECT_FALSE(QFileInfo::exists(path(0)));
    err.clear();
    EXPECT_EQ(ack(0, false, &err, &status), QJsonObject());
    EXPECT_FALSE(err.isEmpty());
    EXPECT_EQ(state().section(QLatin1Char('|'), 1, 2), QStringLiteral("0|00"));
}

TEST_F(TaskUpload, LockedDatabaseBackOffLetsTheUploadMutexGo)
{
    create("whole-sha256-v0");
    write(0, chunk(0));
    KivsDb other(cfg);
    QString err;
    ASSERT_TRUE(other.open(&err));
    QSqlQuery lockq(other.db());
    ASSERT_TRUE(lockq.exec("PRAGMA busy_timeout=0"));
    ASSERT_TRUE(lockq.exec("BEGIN IMMEDIATE"));

    std::atomic<bool> done{false};
    std::atomic<int> lockMet{0};
    QString ackErr;
    std::thread worker([&] {
        KivsDb own(cfg);
        QString openErr;
        if (!own.open(&openErr) || !kivstest::countLockEncounters(own.db(), &lockMet))
            return;
        KivsChunkRecorder(cfg, own.db()).recordChunk(taskPk, filePk, 0, &ackErr);
        done = true;
    });
    // The acknowledgement has run into the lock and backs off; meanwhile another upload can take
    // the mutex.
    EXPECT_TRUE(kivstest::waitUntil([&] { return lockMet.load() > 0 || done; }, 10000, 5));
    const bool taken = kivstest::mutexFreeBefore(kivsUploadControlWriteMutex(), done, 5000);
    // Release the lock: the waiting acknowledgement then records its chunk.
    lockq.exec("ROLLBACK");
    worker.join();
    EXPECT_GT(lockMet.load(), 0);
    EXPECT_TRUE(taken) << "the mutex stayed held through the back-off sleeps";
    EXPECT_TRUE(ackErr.isEmpty()) << ackErr.toStdString();
    EXPECT_EQ(count("SELECT chunk_fin_cnt FROM task_file WHERE id=?", {filePk}), 1);
}

} // namespace
