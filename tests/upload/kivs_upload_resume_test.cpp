// The committed resume against a real database and real chunk files: what it reopens, what it
// gives back to the reservation and the chunk artifact, and every refusal leaving things unchanged.
#include "upload/kivs_upload_fixture.h"

#include <QFile>

namespace {

using kivsuploadtest::sha256Hex;
using kivsuploadtest::UploadDb;

const QString kMerkle = QStringLiteral("chunk-merkle-v1");
const QByteArray kTen("0123456789");  // three chunks of 4, 4 and 2 bytes

class Resume : public UploadDb {
protected:
    // The rows a resume may change, as one text, to compare before and after a refusal.
    QString snapshot(qint64 task, qint64 file) const
    {
        return value("SELECT f.status || '|' || f.chunk_fin_cnt || '|' || hex(f.chunk_bitmap) || '|' || t.status || "
                     "'|' || COALESCE(r.consumed_bytes, '') || '|' || COALESCE(r.reserved_bytes, '') || '|' || "
                     "a.physical_size || '|' || a.manifest_state || '|' || (SELECT COUNT(*) FROM task_file_chunk_hash h "
                     "WHERE h.file_pk=f.id AND h.verified_sha256 IS NOT NULL) FROM task_file f JOIN task t ON "
                     "t.id=f.task_pk JOIN content_artifact a ON a.file_pk=f.id AND a.artifact_type='chunk' LEFT JOIN "
                     "storage_reservation r ON r.reservation_id=t.storage_reservation_id WHERE f.id=? AND t.id=?",
                     {file, task})
            .toString();
    }
};

TEST_F(Resume, IntactUploadChangesNothing)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    uploadAndCommit(task, file, kTen, 4);
    const QString before = snapshot(task, file);
    QJsonObject result;
    QString err;
    ASSERT_TRUE(svc().prepareCommittedResume(file, chunkFiles(file, 3), &result, &err, false)) << err.toStdString();
    EXPECT_EQ(result.value("missingChunks").toArray(), QJsonArray());
    EXPECT_EQ(result.value("expectedChunks").toArray(), QJsonArray());
    EXPECT_EQ(result.value("chunkFinCnt").toInt(), 3);
    EXPECT_EQ(result.value("chunkCnt").toInt(), 3);
    EXPECT_EQ(result.value("chunkSize").toInt(), 4);
    EXPECT_EQ(result.value("hashScheme").toString(), kMerkle);
    EXPECT_EQ(result.value("manifestState").toString(), QStringLiteral("committed"));
    EXPECT_EQ(snapshot(task, file), before);

    exec("UPDATE task_file SET status='E' WHERE id=?", {file});
    EXPECT_FALSE(svc().prepareCommittedResume(file, chunkFiles(file, 3), &result, &err, false));
    EXPECT_EQ(err, QStringLiteral("state_conflict"));
}

TEST_F(Resume, ReopensExactlyTheLostAndDamagedChunks)
{
    const qint64 task = addTask(100);
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    uploadAndCommit(task, file, kTen, 4);
    ASSERT_TRUE(QFile::remove(chunkFile(file, 0)));
    writeChunk(file, 2, "98");  // the right length, other bytes
    QJsonObject result;
    QString err;
    ASSERT_TRUE(svc().prepareCommittedResume(file, chunkFiles(file, 3), &result, &err, false)) << err.toStdString();
    EXPECT_EQ(result.value("missingChunks").toArray(), (QJsonArray{0, 2}));
    EXPECT_EQ(result.value("chunkFinCnt").toInt(), 1);
    EXPECT_EQ(result.value("expectedChunks").toArray(),
              (QJsonArray{QJsonObject{{"chunkIdx", 0}, {"chunkLength", 4}, {"chunkSha256", sha256Hex("0123")}},
                          QJsonObject{{"chunkIdx", 2}, {"chunkLength", 2}, {"chunkSha256", sha256Hex("89")}}}));
    // Bits 0 and 2 cleared, counter 1, file and task waiting, 6 bytes back to the reservation
    // (consumed 10 -> 4, reserved 90 -> 96) and off the artifact, which is building again.
    EXPECT_EQ(snapshot(task, file), QStringLiteral("W|1|02|W|4|96|4|building|1"));
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {file}).toString(), QStringLiteral("committed"));

    // Resuming again finds the same chunks, now known missing without giving bytes back twice.
    ASSERT_TRUE(svc().prepareCommittedResume(file, chunkFiles(file, 3), &result, &err, false)) << err.toStdString();
    EXPECT_EQ(result.value("missingChunks").toArray(), (QJsonArray{0, 2}));
    EXPECT_EQ(snapshot(task, file), QStringLiteral("W|1|02|W|4|96|4|building|1"));

    // Re-uploaded chunks are checked against the committed manifest.
    writeChunk(file, 0, "0123");
    KivsUploadChunkInspection in;
    ASSERT_TRUE(svc().inspectChunkOnDisk(file, 0, 4, sha256Hex("0123"), chunkFile(file, 0), &in, &err));
    ASSERT_TRUE(svc().recordVerifiedChunk(file, 0, in, &err)) << err.toStdString();
    writeChunk(file, 2, "77");
    EXPECT_FALSE(svc().inspectChunkOnDisk(file, 2, 2, sha256Hex("77"), chunkFile(file, 2), &in, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_hash_conflict"));
}

// The task's reservation was replaced after the chunks were stored (the old one ran out): the
// replacement booked none of their bytes, so the resume reopens the lost chunk without giving it
// bytes it never held.
TEST_F(Resume, AReplacedReservationGetsBackOnlyWhatItBooked)
{
    const qint64 task = addTask(100);
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    uploadAndCommit(task, file, kTen, 4);
    exec("INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, operation_type, owner_type, owner_key, "
         "idempotency_key, volume_key, volume_role, granted_bytes, consumed_bytes, reserved_bytes, reserved_inodes, "
         "state, expires_at, created_at, updated_at) SELECT 'R-replacement', corp_id, tenant_id, operation_type, "
         "owner_type, owner_key, idempotency_key || ':refresh', volume_key, volume_role, granted_bytes-consumed_bytes, "
         "0, granted_bytes-consumed_bytes, reserved_inodes, 'active', expires_at, created_at, updated_at FROM "
         "storage_reservation WHERE reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?)",
         {task});
    exec("UPDATE storage_reservation SET state='expired' WHERE reservation_id=(SELECT storage_reservation_id FROM "
         "task WHERE id=?)",
         {task});
    exec("UPDATE task SET storage_reservation_id='R-replacement' WHERE id=?", {task});
    ASSERT_TRUE(QFile::remove(chunkFile(file, 1)));
    QJsonObject result;
    QString err;
    ASSERT_TRUE(svc().prepareCommittedResume(file, chunkFiles(file, 3), &result, &err, false)) << err.toStdString();
    EXPECT_EQ(result.value("missingChunks").toArray(), (QJsonArray{1}));
    // Nothing booked on the replacement to give back; the artifact still loses the chunk's bytes.
    EXPECT_EQ(snapshot(task, file), QStringLiteral("W|2|05|W|0|90|6|building|2"));

    // Partly booked: it gets back what it holds, never more.
    exec("UPDATE storage_reservation SET consumed_bytes=2, reserved_bytes=88 WHERE reservation_id='R-replacement'");
    ASSERT_TRUE(QFile::remove(chunkFile(file, 0)));
    ASSERT_TRUE(svc().prepareCommittedResume(file, chunkFiles(file, 3), &result, &err, false)) << err.toStdString();
    EXPECT_EQ(result.value("missingChunks").toArray(), (QJsonArray{0, 1}));
    EXPECT_EQ(snapshot(task, file), QStringLiteral("W|1|04|W|0|90|2|building|1"));
}

TEST_F(Resume, AdmissionOffReopensWithoutBookings)
{
    // With storage admission off the task has no reservation and the chunks booked no artifact
    // bytes; a lost chunk must still be reopened.
    const qint64 task = addTask(100, 0, QStringLiteral(""));
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    uploadAndCommit(task, file, kTen, 4);
    exec("UPDATE content_artifact SET physical_size=0 WHERE file_pk=?", {file});
    ASSERT_TRUE(QFile::remove(chunkFile(file, 1)));
    QJsonObject result;
    QString err;
    ASSERT_TRUE(svc(false).prepareCommittedResume(file, chunkFiles(file, 3), &result, &err, false))
        << err.toStdString();
    EXPECT_EQ(result.value("missingChunks").toArray(), (QJsonArray{1}));
    EXPECT_EQ(snapshot(task, file), QStringLiteral("W|2|05|W|||0|committed|2"));
}

TEST_F(Resume, ATaskFailedByAnotherFileKeepsItsFailure)
{
    // The task failed for its other file; a resume of this one reopens the file, not the task,
    // which stays failed with that file's code and within reach of its manual retry.
    const qint64 task = addTask(100, 0, QStringLiteral(""));
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    const qint64 failed = addFile(task, kTen, 4, kMerkle);
    uploadAndCommit(task, file, kTen, 4);
    exec("UPDATE task_file SET status='E', error_code='virus_found' WHERE id=?", {failed});
    exec("UPDATE task SET status='E', error_code='virus_found' WHERE id=?", {task});
    ASSERT_TRUE(QFile::remove(chunkFile(file, 1)));
    QJsonObject result;
    QString err;
    ASSERT_TRUE(svc(false).prepareCommittedResume(file, chunkFiles(file, 3), &result, &err, false))
        << err.toStdString();
    EXPECT_EQ(result.value("missingChunks").toArray(), (QJsonArray{1}));
    EXPECT_EQ(value("SELECT status FROM task_file WHERE id=?", {file}).toString(), "W");
    EXPECT_EQ(value("SELECT status || '|' || error_code FROM task WHERE id=?", {task}).toString(), "E|virus_found");
}

TEST_F(Resume, AdmissionDisabledReservationOnlyShrinksTheArtifact)
{
    const qint64 task = addTask(100, 0, QStringLiteral("admission-disabled"));
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    uploadAndCommit(task, file, kTen, 4);
    ASSERT_TRUE(QFile::remove(chunkFile(file, 1)));
    QString err;
    ASSERT_TRUE(svc().prepareCommittedResume(file, chunkFiles(file, 3), nullptr, &err, false)) << err.toStdString();
    EXPECT_EQ(snapshot(task, file), QStringLiteral("W|2|05|W|||6|building|2"));
}

TEST_F(Resume, RefusalsLeaveEverythingUnchanged)
{
    struct Case {
        const char *name;
        std::function<void(Resume &, qint64 task, qint64 file)> prepare;
        int paths;
        bool allowFinalizeStarted;
        const char *code;
    };
    const Case cases[] = {
        {"finalisation started", [](Resume &t, qint64, qint64 f) {
             t.exec("UPDATE task_file SET finalize_started_at=1 WHERE id=?", {f});
         }, 3, false, "state_conflict"},
        {"manifest verified", [](Resume &t, qint64, qint64 f) {
             t.exec("UPDATE task_file SET manifest_state='verified' WHERE id=?", {f});
         }, 3, false, "state_conflict"},
        {"file finished", [](Resume &t, qint64, qint64 f) {
             t.exec("UPDATE task_file SET status='F', finished_at=1 WHERE id=?", {f});
         }, 3, false, "state_conflict"},
        {"one path short", [](Resume &, qint64, qint64) {}, 2, false, "bad_chunk_bitmap"},
        {"reservation without room", [](Resume &t, qint64 task, qint64) {
             // Giving 4 bytes back would lift reserved bytes above the grant.
             t.exec("UPDATE storage_reservation SET granted_bytes=reserved_bytes+3 WHERE "
                    "reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?)", {task});
         }, 3, false, "storage_reservation_insufficient"},
        {"task cancelled", [](Resume &t, qint64 task, qint64) {
             t.exec("UPDATE task SET cancelled_at=1 WHERE id=?", {task});
         }, 3, false, "state_conflict"},
        {"received chunk without its verified digest", [](Resume &t, qint64, qint64 f) {
             t.exec("UPDATE task_file_chunk_hash SET verified_sha256=NULL WHERE file_pk=? AND chunk_idx=2", {f});
         }, 3, false, "manifest_incomplete"},
    };
    for (const Case &c : cases) {
        const qint64 task = addTask(100);
        const qint64 file = addFile(task, kTen, 4, kMerkle);
        uploadAndCommit(task, file, kTen, 4);
        ASSERT_TRUE(QFile::remove(chunkFile(file, 1)));
        c.prepare(*this, task, file);
        const QString before = snapshot(task, file);
        QString err;
        EXPECT_FALSE(svc().prepareCommittedResume(file, chunkFiles(file, c.paths), nullptr, &err,
                                                  c.allowFinalizeStarted))
            << c.name;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
        EXPECT_EQ(snapshot(task, file), before) << c.name;
    }

    // The finalisation probe may reopen a file whose finalisation has started.
    const qint64 task = addTask(100);
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    uploadAndCommit(task, file, kTen, 4);
    ASSERT_TRUE(QFile::remove(chunkFile(file, 1)));
    exec("UPDATE task_file SET finalize_started_at=1 WHERE id=?", {file});
    QString err;
    ASSERT_TRUE(svc().prepareCommittedResume(file, chunkFiles(file, 3), nullptr, &err, true)) << err.toStdString();
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_file WHERE id=? AND finalize_started_at IS NULL AND status='W'", {file}),
              1);

    // A manifest still building is not resumed.
    const qint64 building = addFile(task, kTen, 4, kMerkle);
    EXPECT_FALSE(svc().prepareCommittedResume(building, chunkFiles(building, 3), nullptr, &err, false));
    EXPECT_EQ(err, QStringLiteral("resume_manifest_not_committed"));
}

} // namespace
