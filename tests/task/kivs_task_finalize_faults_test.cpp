// What finalisation does when something goes wrong with one file: the others and the rest of the
// tick go on, a deferred file moves behind the others and says so once, a scanner outage is
// waited out with a growing pause per file and logged once at each end, a full data volume is a
// storage wait, a retried file is assembled afresh and its security pipeline shows the retry's
// stages as they now are, and the worker's lines name the task, the file and the code.
#include "antivirus/kivs_security_pipeline.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_chunk_recorder.h"
#include "task/kivs_finalize_fixture.h"

#include "support/kivs_clamd_launcher.h"
#include "support/kivs_message_capture.h"
#include "support/kivs_small_volume.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QStandardPaths>
#include <QStorageInfo>

#include <unistd.h>

namespace {

using kivstasktest::FinalizeSteps;
using kivstest::MessageCapture;

class FinalizeFaults : public FinalizeSteps {
protected:
    void SetUp() override
    {
        FinalizeSteps::SetUp();
        cfg.tenant.mode = KivsTenantMode::Multi;
    }
    // The task retry a sender asks for, as the tenant's administrator: the file is ready again
    // ("R") with its chunks, or waits ("W") for its sender to upload them again.
    void retry(const File &f, const QString &fileStatus = QStringLiteral("R"))
    {
        QString err;
        int status = 200;
        svc().taskRetry(kivstest::tenantAdmin(1, f.tenantId), QJsonObject{{"taskId", f.taskId}}, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        ASSERT_EQ(fileValue(f.filePk, "status"), fileStatus);
    }
    bool tick()
    {
        QString err;
        const bool ok = finalizer().processPendingFinalizes(&err);
        EXPECT_TRUE(ok) << err.toStdString();
        return ok;
    }
    QJsonObject pipelineOf(const File &f) const
    {
        return KivsSecurityPipelineService(cfg, db()).securityPipelineForFile(f.taskPk, f.filePk);
    }
    // The stages the pipeline shows in `status`.
    QStringList stagesIn(const File &f, const QString &status) const
    {
        QStringList out;
        for (const QJsonValue &v : pipelineOf(f).value("steps").toArray())
            if (v.toObject().value("status").toString() == status)
                out << v.toObject().value("key").toString();
        return out;
    }
    QStringList failedStages(const File &f) const { return stagesIn(f, QStringLiteral("failed")); }
    // Every applicable stage of the file's pipeline is shown done.
    bool allStagesDone(const File &f) const
    {
        return !pipelineOf(f).value("steps").toArray().isEmpty()
               && stagesIn(f, QStringLiteral("done")).size() == pipelineOf(f).value("steps").toArray().size();
    }
    QString fact(const File &f, const QString &stage) const
    {
        return value(QStringLiteral("SELECT status || '/' || COALESCE(reason_code, '') FROM task_security_processing "
                                    "WHERE file_pk=? AND step_key=?"),
                     {f.filePk, stage})
            .toString();
    }
    qint64 scanRecords(const File &f) const
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {f.filePk});
    }
    // A storage reservation the admission grants for the file's task, under its own key.
    KivsStorageReservation reserveFor(const File &f, const QString &keyPrefix) const
    {
        KivsStoragePeakRequest request;
        request.operation = QStringLiteral("send");
        request.bytes = f.content.size();
        return KivsStorageCapacity(cfg, db()).reserve(
            f.tenantId, value(QStringLiteral("SELECT corp_id FROM task WHERE id=?"), {f.taskPk}).toString(),
            QStringLiteral("send"), QStringLiteral("task"), f.taskId, keyPrefix + f.taskId,
            KivsStoragePeakCalculator::calculate(request), 3600);
    }
    // The same, made the task's own.
    void grantReservation(const File &f)
    {
        const KivsStorageReservation r = reserveFor(f, QStringLiteral("grant:"));
        ASSERT_FALSE(r.reservationId.isEmpty()) << r.error.code.toStdString();
        exec(QStringLiteral("UPDATE task SET storage_reservation_id=? WHERE id=?"), {r.reservationId, f.taskPk});
    }
    // As if the file's pause had run out.
    void pauseOver(const File &f) const
    {
        exec(QStringLiteral("UPDATE task_file SET finalize_retry_at=? WHERE id=?"), {now() - 1, f.filePk});
    }
    // Stretches a running pause by an hour, so that passes made while it runs are not raced by a
    // pause of a second or two running out on a loaded machine.
    void pauseStretched(const File &f) const
    {
        ASSERT_GT(fileValue(f.filePk, "finalize_retry_at").toLongLong(), now() - 5);
        exec(QStringLiteral("UPDATE task_file SET finalize_retry_at=finalize_retry_at+3600 WHERE id=?"), {f.filePk});
    }
};

// A crypto stage that failed once, and a scan that failed and was redone clean: after the retry
// the pipeline shows every stage done, as the file now is.
TEST_F(FinalizeFaults, ARetriedFileShowsItsStagesAsTheRetryLeftThem)
{
    const File crypto = addUploadedTask(1, /*virus=*/false, /*crypto=*/true)[0];
    tick();
    ASSERT_EQ(fileValue(crypto.filePk, "status"), QStringLiteral("E"));
    ASSERT_EQ(fact(crypto, "crypto").section('/', 0, 0), QStringLiteral("failed"));
    enableCrypto();
    retry(crypto);
    tick();
    ASSERT_EQ(fileValue(crypto.filePk, "status"), QStringLiteral("F")) << fileValue(crypto.filePk, "error_code").toStdString();
    EXPECT_EQ(fact(crypto, "crypto"), QStringLiteral("done/crypto_encrypted"));
    EXPECT_EQ(failedStages(crypto), QStringList());
    EXPECT_TRUE(allStagesDone(crypto)) << QJsonDocument(pipelineOf(crypto)).toJson().toStdString();

    kivstest::ClamdLauncher clamd;
    cfg.antivirus = clamd.antivirusConfig(); // not started yet: the scanner is out
    const File scanned = addUploadedTask(1, /*virus=*/true)[0];
    tick();
    // The outage began a day ago: the file fails with the outage's reason.
    exec(QStringLiteral("UPDATE antivirus_scan_record SET scan_started_at=?"), {now() - 86400});
    pauseOver(scanned);
    tick();
    ASSERT_EQ(fileValue(scanned.filePk, "status"), QStringLiteral("E"));
    ASSERT_EQ(fact(scanned, "virus").section('/', 0, 0), QStringLiteral("failed"));
    // Retried while the scanner is still out (it is starting again): the file waits out a new
    // outage instead of failing at once on the one that failed it before.
    retry(scanned);
    tick();
    EXPECT_EQ(fileValue(scanned.filePk, "status"), QStringLiteral("R"))
        << fileValue(scanned.filePk, "error_code").toStdString();
    QString err;
    ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
    pauseOver(scanned);
    tick();
    ASSERT_EQ(fileValue(scanned.filePk, "status"), QStringLiteral("F")) << fileValue(scanned.filePk, "error_code").toStdString();
    EXPECT_EQ(fact(scanned, "virus").section('/', 0, 0), QStringLiteral("done"));
    EXPECT_EQ(failedStages(scanned), QStringList());
    EXPECT_TRUE(allStagesDone(scanned)) << QJsonDocument(pipelineOf(scanned)).toJson().toStdString();
}

// A file whose folder leads outside the data root is refused: it fails with its code, and the
// file of another tenant behind it is finalised in the same pass, which does not fail.
TEST_F(FinalizeFaults, ARefusedFileFailsAloneAndThePassGoesOn)
{
    const File refused = addUploadedTask(1)[0];
    const qint64 other = addTenant(QStringLiteral("corp-b"));
    Upload u;
    u.tenantId = other;
    u.corpId = QStringLiteral("corp-b");
    const File fine = addUploaded({QByteArray("other tenant")}, u)[0];
    const QString outside = dir.file(QStringLiteral("outside"));
    ASSERT_TRUE(QDir().rename(fileDirOf(refused), outside));
    ASSERT_TRUE(QFile::link(outside, fileDirOf(refused)));

    MessageCapture log;
    ASSERT_TRUE(tick());
    EXPECT_EQ(fileValue(refused.filePk, "status"), QStringLiteral("E"));
    EXPECT_EQ(fileValue(refused.filePk, "error_code"), QStringLiteral("content_artifact_path_outside_managed_root"));
    EXPECT_EQ(fileValue(fine.filePk, "status"), QStringLiteral("F"));
    EXPECT_EQ(log.matching({refused.taskId, refused.fileId, "content_artifact_path_outside_managed_root"}, QtWarningMsg)
                  .size(),
              1)
        << log.messages().join('\n').toStdString();
}

// Ten files of a tenant that storage admission refuses are older than another tenant's file: the
// refused ones move behind it, so it is finalised by the second pass; each refusal is logged when
// it starts and when it ends, not on every pass.
TEST_F(FinalizeFaults, FilesDeferredForStorageMoveBehindAndSaySoOnce)
{
    cfg.storage.admissionEnabled = true;
    cfg.storage.systemRootPath = dir.path();
    QList<File> refused;
    for (int i = 0; i < 10; ++i) {
        const File f = addUploadedTask(1)[0];
        addReservation(QStringLiteral("R-%1").arg(i), QStringLiteral("someone-else-%1").arg(i));
        exec(QStringLiteral("UPDATE task SET storage_reservation_id=? WHERE id=?"), {QStringLiteral("R-%1").arg(i), f.taskPk});
        refused << f;
    }
    exec(QStringLiteral("UPDATE task_file SET updated_at=?"), {now() - 100});
    const qint64 other = addTenant(QStringLiteral("corp-b"));
    Upload u;
    u.tenantId = other;
    u.corpId = QStringLiteral("corp-b");
    const File waiting = addUploaded({QByteArray("other tenant")}, u)[0];
    grantReservation(waiting);

    MessageCapture log;
    for (int pass = 0; pass < 3; ++pass)
        tick();
    EXPECT_EQ(fileValue(waiting.filePk, "status"), QStringLiteral("F")) << log.messages().join("\n").toStdString();
    for (const File &f : refused) {
        EXPECT_EQ(fileValue(f.filePk, "status"), QStringLiteral("R"));
        EXPECT_EQ(log.matching({"deferred", f.taskId, f.fileId, "storage_reservation_owner_mismatch"}).size(), 1)
            << log.messages().join('\n').toStdString();
    }
    // The refusal ends for the first file: it is finalised and says it resumed, once.
    grantReservation(refused[0]);
    exec(QStringLiteral("UPDATE task_file SET finalize_retry_at=NULL"));
    tick();
    tick();
    EXPECT_EQ(fileValue(refused[0].filePk, "status"), QStringLiteral("F")) << fileValue(refused[0].filePk, "error_code").toStdString();
    EXPECT_EQ(log.matching({"resumed", refused[0].taskId, refused[0].fileId}, QtInfoMsg).size(), 1);
}

// While the scanner is out each file waits a pause of its own that doubles, so the outage costs one
// attempt per file and pause; the outage is logged when it starts and when it ends, and a scan
// that succeeds lets every waiting file go on at once.
TEST_F(FinalizeFaults, AScannerOutageIsWaitedOutWithAGrowingPausePerFile)
{
    kivstest::ClamdLauncher clamd;
    cfg.antivirus = clamd.antivirusConfig();
    const QList<File> files = addUploadedTask(2, /*virus=*/true);
    MessageCapture log;
    tick();
    for (const File &f : files) {
        EXPECT_EQ(fileValue(f.filePk, "status"), QStringLiteral("R"));
        EXPECT_EQ(scanRecords(f), 1);
    }
    const qint64 firstPause = fileValue(files[0].filePk, "finalize_backoff_sec").toLongLong();
    EXPECT_GE(firstPause, 1);
    // Passes during the pause leave the files alone.
    for (const File &f : files)
        pauseStretched(f);
    tick();
    tick();
    for (const File &f : files)
        EXPECT_EQ(scanRecords(f), 1);
    // The pause is over: one more attempt each, and the next pause is twice as long.
    for (const File &f : files)
        pauseOver(f);
    tick();
    for (const File &f : files) {
        pauseStretched(f);
        EXPECT_EQ(scanRecords(f), 2);
        EXPECT_EQ(fileValue(f.filePk, "finalize_backoff_sec").toLongLong(), 2 * firstPause);
    }
    // The pause never grows beyond a minute.
    for (int i = 0; i < 8; ++i) {
        pauseOver(files[0]);
        tick();
    }
    EXPECT_EQ(fileValue(files[0].filePk, "finalize_backoff_sec").toLongLong(), 60);
    EXPECT_EQ(log.matching({"scanner unavailable"}).size(), 1) << log.messages().join('\n').toStdString();
    EXPECT_EQ(log.matching({"finalize scan deferred"}).size(), 0);

    // The scanner is back: the first file whose pause is over is scanned clean, and the other,
    // still in its pause, goes on at once.
    QString err;
    ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
    pauseOver(files[1]);
    tick();
    tick();
    for (const File &f : files) {
        EXPECT_EQ(fileValue(f.filePk, "status"), QStringLiteral("F")) << fileValue(f.filePk, "error_code").toStdString();
        EXPECT_EQ(fileValue(f.filePk, "finalize_backoff_sec").toLongLong(), 0);
    }
    EXPECT_EQ(log.matching({"scanner available again"}, QtInfoMsg).size(), 1) << log.messages().join('\n').toStdString();
    EXPECT_EQ(log.matching({"scanner unavailable"}).size(), 1);
}

// A chunk altered after the client hashed it fails the file on its digest; the retry takes every
// chunk again (none can be told from another under the whole-file digest), and written again
// correctly the file is assembled afresh (on ext4 the xfs_io reflink run fails while exiting 0) and
// ends final with the right digest.
TEST_F(FinalizeFaults, ARetryAfterAHashMismatchAssemblesTheFinalAfresh)
{
    if (QStandardPaths::findExecutable(QStringLiteral("xfs_io")).isEmpty()
        && QStandardPaths::findExecutable(QStringLiteral("xfs_io"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")})
               .isEmpty())
        GTEST_SKIP() << "xfs_io is not installed (package xfsprogs): the reflink assembly cannot be exercised";
    Upload u;
    u.chunkSize = 4096;
    const QByteArray content = kivstest::patternedBytes(3 * 4096 + 100, 5);
    const File f = addUploaded({content}, u)[0];
    QByteArray altered = content.mid(4096, 4096);
    altered[10] = char(altered[10] ^ 0x55);
    ASSERT_TRUE(kivstest::writeBytes(chunkFile(f, 1), altered));
    tick();
    ASSERT_EQ(fileValue(f.filePk, "status"), QStringLiteral("E"));
    ASSERT_EQ(fileValue(f.filePk, "error_code"), QStringLiteral("hash_mismatch"));
    // A failed finalisation leaves nothing it assembled behind.
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(f) + "/final"));

    retry(f, QStringLiteral("W"));
    EXPECT_EQ(fileValue(f.filePk, "chunk_fin_cnt"), QStringLiteral("0"));
    ASSERT_TRUE(kivstest::writeBytes(chunkFile(f, 1), content.mid(4096, 4096)));
    const KivsChunkRecorder recorder(cfg, db());
    for (qint32 c = 0; c < 4; ++c) {
        QString err;
        ASSERT_TRUE(recorder.recordChunk(f.taskPk, f.filePk, c, &err)) << c << " " << err.toStdString();
    }
    ASSERT_EQ(fileValue(f.filePk, "status"), QStringLiteral("R"));
    tick();
    ASSERT_EQ(fileValue(f.filePk, "status"), QStringLiteral("F")) << fileValue(f.filePk, "error_code").toStdString();
    EXPECT_EQ(fileValue(f.filePk, "sha256_server"), kivstest::sha256Hex(content));
    EXPECT_EQ(kivstest::readBytes(fileDirOf(f) + "/final"), content);
    EXPECT_EQ(QDir(fileDirOf(f)).entryList(QDir::Files | QDir::Hidden), QStringList{"final"});
}

// The data volume fills up while the file is encrypted: the file is not failed but waits, what
// it wrote is gone, and once there is room again it is finalised.
TEST_F(FinalizeFaults, AFullVolumeDuringEncryptionIsAStorageWait)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a small tmpfs for the data root needs root";
    kivstest::SmallVolume volume(cfg.dataRoot, 2 * 1048576);
    if (!volume.mounted())
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    enableCrypto();
    Upload u;
    u.crypto = true;
    u.chunkSize = 256 * 1024;
    const QByteArray content = kivstest::patternedBytes(512 * 1024, 8);
    const File f = addUploaded({content}, u)[0];
    // Room for the chunks and the assembled final, not for the cipher file besides.
    const qint64 room = QStorageInfo(cfg.dataRoot).bytesAvailable();
    ASSERT_TRUE(volume.fill(QStringLiteral("filler"), room - 512 * 1024 - 128 * 1024));
    // The volume counts as writable until it is actually full.
    cfg.configPath = dir.file(QStringLiteral("before.json"));
    cfg.storage.dataStopLineBytes = 1;
    cfg.storage.recoveryHysteresisBytes = 1;
    KivsStorageVolumes::forgetInspections();

    MessageCapture log;
    ASSERT_TRUE(tick());
    EXPECT_EQ(fileValue(f.filePk, "status"), QStringLiteral("R"));
    EXPECT_TRUE(fileValue(f.filePk, "finalize_started_at").isEmpty());
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE event_type='file.finalize_failed'")), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM task WHERE id=?"), {f.taskPk}).toString(), QStringLiteral("W"));
    EXPECT_EQ(QDir(fileDirOf(f)).entryList(QDir::Files | QDir::Hidden), QStringList());
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(f) + "/cipher/final.rado"));
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(f) + "/cipher/final.rado.tmp"));
    EXPECT_EQ(log.matching({"deferred", f.taskId, f.fileId, "source_storage_space_insufficient"}).size(), 1)
        << log.messages().join('\n').toStdString();
    EXPECT_NE(fact(f, "crypto").section('/', 0, 0), QStringLiteral("failed"));

    // The full volume was reported to storage admission, which holds writes back until the volume
    // has stayed above its recovery line for a minute; a fresh view of the volume stands for that.
    ASSERT_TRUE(QFile::remove(QDir(cfg.dataRoot).filePath(QStringLiteral("filler"))));
    ASSERT_TRUE(QFile::remove(cfg.storage.controlStatePath));
    cfg.configPath = dir.file(QStringLiteral("after.json"));
    KivsStorageVolumes::forgetInspections();
    pauseOver(f);
    tick();
    ASSERT_EQ(fileValue(f.filePk, "status"), QStringLiteral("F")) << log.messages().join('\n').toStdString();
    EXPECT_EQ(fact(f, "crypto"), QStringLiteral("done/crypto_encrypted"));
    EXPECT_EQ(failedStages(f), QStringList());
}

// The task's reservation runs out while a file is finalised and another writer of the task (a
// later chunk) replaces it: the file is charged to the replacement, not failed for the old one, and
// the task's data role is released from the reservation it now holds.
TEST_F(FinalizeFaults, AReservationReplacedDuringFinalisationChargesTheReplacement)
{
    cfg.storage.admissionEnabled = true;
    cfg.storage.systemRootPath = dir.path();
    const File f = addUploadedTask(1)[0];
    grantReservation(f);
    const QString old = value(QStringLiteral("SELECT storage_reservation_id FROM task WHERE id=?"), {f.taskPk}).toString();
    const KivsStorageReservation replacement = reserveFor(f, QStringLiteral("refresh:"));
    ASSERT_FALSE(replacement.reservationId.isEmpty()) << replacement.error.code.toStdString();
    exec(QStringLiteral("CREATE TEMP TRIGGER replace_on_claim AFTER UPDATE OF finalize_started_at ON task_file "
                        "WHEN NEW.finalize_started_at IS NOT NULL BEGIN "
                        "UPDATE storage_reservation SET state='expired' WHERE reservation_id='%1'; "
                        "UPDATE task SET storage_reservation_id='%2' WHERE id=NEW.task_pk; END")
             .arg(old, replacement.reservationId));

    ASSERT_TRUE(tick());
    EXPECT_EQ(fileValue(f.filePk, "status"), QStringLiteral("F")) << fileValue(f.filePk, "error_code").toStdString();
    EXPECT_NE(value(QStringLiteral("SELECT status FROM task WHERE id=?"), {f.taskPk}).toString(), QStringLiteral("E"));
    EXPECT_EQ(value(QStringLiteral("SELECT consumed_bytes || '/' || state FROM storage_reservation WHERE "
                                   "reservation_id=? AND volume_role='data'"),
                    {replacement.reservationId})
                  .toString(),
              QStringLiteral("%1/released").arg(f.content.size()));
}

// Every line of the worker about a file names its task, its file and the code; a finalised file
// is said once, at info level.
TEST_F(FinalizeFaults, WorkerLinesNameTheTaskTheFileAndTheCode)
{
    const File broken = addUploadedTask(1, false, false, /*contentObject=*/false)[0];
    const File done = addUploadedTask(1)[0];
    MessageCapture log;
    tick();
    EXPECT_EQ(log.matching({broken.taskId, broken.fileId, "content_object_missing"}, QtWarningMsg).size(), 1)
        << log.messages().join('\n').toStdString();
    EXPECT_EQ(log.matching({"finalized", done.taskId, done.fileId}, QtInfoMsg).size(), 1)
        << log.messages().join('\n').toStdString();
    for (const QString &line : log.matching({"finaliz"}))
        EXPECT_TRUE(line.contains("task=") && line.contains("file=")) << line.toStdString();
}

} // namespace

// The sender cancels the task just as its encrypted file is claimed for finalisation: the
// attempt stops short, and no plain byte of the file stays on disk or live in the ledger.
TEST_F(FinalizeFaults, ACancelDuringFinalisationLeavesNoPlainBytes)
{
    enableCrypto();
    Upload u;
    u.crypto = true;
    const File f = addUploaded({QByteArray("cancelled while it was finalised")}, u)[0];
    // The cancel lands right after the claim, as the cancel route's transaction would.
    exec(QStringLiteral("CREATE TEMP TRIGGER cancel_on_claim AFTER UPDATE OF finalize_started_at ON task_file "
                        "WHEN NEW.finalize_started_at IS NOT NULL BEGIN "
                        "UPDATE task SET status='C', cancelled_at=CAST(strftime('%s','now') AS INTEGER) "
                        "WHERE id=NEW.task_pk; "
                        "UPDATE task_file SET status='C' WHERE task_pk=NEW.task_pk AND status IN ('W','R','E'); END"));

    MessageCapture log;
    ASSERT_TRUE(tick());
    EXPECT_EQ(fileValue(f.filePk, "status"), QStringLiteral("C"));
    const QStringList left = QDir(fileDirOf(f)).entryList(QDir::Files | QDir::Hidden);
    EXPECT_TRUE(left.filter(QStringLiteral("final")).isEmpty()) << left.join(' ').toStdString();
    EXPECT_FALSE(QFileInfo::exists(downloadPlainPath(cfg, cfg.nodeId, tenantStorageSegment(f.tenantId), f.taskId,
                                                     f.fileId)));
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(f) + "/cipher/final.rado"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND "
                                   "artifact_type IN ('final','cipher','capture') AND "
                                   "state NOT IN ('reclaimable','deleting','deleted')"),
                    {f.filePk}),
              0);
    EXPECT_EQ(log.matching({f.taskId, f.fileId, "task_cancelled"}).size(), 1) << log.messages().join('\n').toStdString();
}
