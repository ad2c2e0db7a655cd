// The finalize worker steps on a real database and data root: selection order and limits, files
// that fail before their claim not holding up the others, stale claims recovered (or failed for
// lost chunks), a scanner outage waited out for a day and then failed, the crypto stage with its
// sidecar adoption, and the start-up probe. Files here need no clamd: their frozen plans are
// written by the test, with the "virus" stage not applicable unless a case says otherwise.
#include "content/kivs_content_ledger.h"
#include "crypto/kivs_crypto.h"
#include "crypto/kivs_local_key_store.h"
#include "crypto/kivs_rado_provider.h"
#include "task/kivs_task_crypto_meta.h"
#include "task/kivs_task_finalize.h"
#include "task/kivs_finalize_fixture.h"

#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "support/kivs_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

using kivstasktest::FinalizeSteps;

TEST_F(FinalizeSteps, TenPerTickOldestFirstAndAFileWithoutContentDoesNotHoldUpTheRest)
{
    const QList<File> broken = addUploadedTask(1, false, false, /*contentObject=*/false);
    const QList<File> files = addUploadedTask(11);
    QString err;
    ASSERT_TRUE(finalizer().processPendingFinalizes(&err)) << err.toStdString();
    EXPECT_EQ(fileValue(broken[0].filePk, "status"), QStringLiteral("E"));
    EXPECT_EQ(fileValue(broken[0].filePk, "error_code"), QStringLiteral("content_object_missing"));
    for (int i = 0; i < 9; ++i)
        EXPECT_EQ(fileValue(files[i].filePk, "status"), QStringLiteral("F")) << i;
    EXPECT_EQ(fileValue(files[9].filePk, "status"), QStringLiteral("R"));
    EXPECT_EQ(fileValue(files[10].filePk, "status"), QStringLiteral("R"));
    ASSERT_TRUE(finalizer().processPendingFinalizes(&err)) << err.toStdString();
    for (const File &f : files) {
        EXPECT_EQ(fileValue(f.filePk, "status"), QStringLiteral("F"));
        EXPECT_EQ(fileValue(f.filePk, "stage"), QStringLiteral("U"));
        EXPECT_EQ(fileValue(f.filePk, "sha256_server"), kivstest::sha256Hex(f.content));
        QFile final(fileDirOf(f) + "/final");
        ASSERT_TRUE(final.open(QIODevice::ReadOnly));
        EXPECT_EQ(final.readAll(), f.content);
    }
    // The last file moved the task on: it waits for its send approval.
    EXPECT_EQ(value(QStringLiteral("SELECT stage || status FROM task WHERE id=?"), {files[0].taskPk}).toString(),
              QStringLiteral("UW"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE status='skipped'")), 11);
}

TEST_F(FinalizeSteps, StaleClaimsAreRecoveredAfterTheirAgeAndLostChunksFailTheFile)
{
    cfg.xfer.finalizeStaleSec = 100;
    const QList<File> files = addUploadedTask(3);
    exec(QStringLiteral("UPDATE task_file SET finalize_started_at=? WHERE id=?"), {now() - 90, files[0].filePk});
    exec(QStringLiteral("UPDATE task_file SET finalize_started_at=? WHERE id=?"), {now() - 200, files[1].filePk});
    exec(QStringLiteral("UPDATE task_file SET finalize_started_at=? WHERE id=?"), {now() - 100, files[2].filePk});
    QFile::remove(chunkPath(cfg, cfg.nodeId, tenantStorageSegment(tenant), files[1].taskId, files[1].fileId, 1));
    // The killed run's half-assembled final under its temporary name; another file's stays.
    const QString leftover = fileDirOf(files[2]) + "/.final.part-killed";
    const QString notStale = fileDirOf(files[0]) + "/.final.part-running";
    kivstest::writeBytes(leftover, files[2].content.left(3));
    kivstest::writeBytes(notStale, files[0].content.left(3));
    QString err;
    ASSERT_TRUE(finalizer().recoverStaleFinalizes(&err)) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(leftover));
    EXPECT_TRUE(QFileInfo::exists(notStale));
    // Claimed 90 s ago: not stale (a claim a second inside the limit would race the clock).
    EXPECT_EQ(fileValue(files[0].filePk, "status"), QStringLiteral("R"));
    EXPECT_FALSE(fileValue(files[0].filePk, "finalize_started_at").isEmpty());
    EXPECT_EQ(fileValue(files[1].filePk, "status"), QStringLiteral("E"));
    EXPECT_EQ(fileValue(files[1].filePk, "error_code"), QStringLiteral("stale_finalize_bad_chunks"));
    EXPECT_EQ(fileValue(files[2].filePk, "status"), QStringLiteral("F"));  // claimed 100 s ago: stale
}

TEST_F(FinalizeSteps, AScannerOutageIsWaitedOutForADayThenFailsTheFile)
{
    cfg.antivirus.enabled = true;
    cfg.antivirus.mode = QStringLiteral("localSocket");
    cfg.antivirus.socketPath = dir.file(QStringLiteral("no-clamd.sock"));
    const QList<File> files = addUploadedTask(1, /*virus=*/true);
    const qint64 pk = files[0].filePk;
    QString err;
    ASSERT_TRUE(finalizer().processPendingFinalizes(&err)) << err.toStdString();
    EXPECT_EQ(fileValue(pk, "status"), QStringLiteral("R"));
    EXPECT_TRUE(fileValue(pk, "finalize_started_at").isEmpty());  // back in the pending set
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE event_type='file.finalize_failed'")), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT reason_code FROM antivirus_scan_record WHERE file_pk=?"), {pk}).toString(),
              QStringLiteral("clamav_socket_unavailable"));
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(files[0]) + "/final"));
    exec(QStringLiteral("UPDATE task_file SET finalize_retry_at=? WHERE id=?"), {now() - 1, pk});
    ASSERT_TRUE(finalizer().processPendingFinalizes(&err)) << err.toStdString();
    EXPECT_EQ(fileValue(pk, "status"), QStringLiteral("R"));

    // The outage began a day ago: the next failure is final, with the outage's reason.
    exec(QStringLiteral("UPDATE antivirus_scan_record SET scan_started_at=?"), {now() - 86400});
    exec(QStringLiteral("UPDATE task_file SET finalize_retry_at=? WHERE id=?"), {now() - 1, pk});
    ASSERT_TRUE(finalizer().processPendingFinalizes(&err)) << err.toStdString();
    EXPECT_EQ(fileValue(pk, "status"), QStringLiteral("E"));
    EXPECT_EQ(fileValue(pk, "error_code"), QStringLiteral("virus_scan_service_unavailable"));
}

// A file without an antivirus section scans through the default socket; where that is missing,
// nothing will come to wait for: the file fails at once and names the missing section.
TEST_F(FinalizeSteps, AScannerTheFileNeverConfiguredFailsTheFileAndNamesTheMissingSection)
{
    cfg.antivirus.enabled = true;
    cfg.antivirus.mode = QStringLiteral("localSocket");
    cfg.antivirus.socketPath = dir.file(QStringLiteral("default-clamd.sock"));
    cfg.antivirus.sectionInFile = false;
    const QList<File> files = addUploadedTask(1, /*virus=*/true);
    const qint64 pk = files[0].filePk;
    QString err;
    ASSERT_TRUE(finalizer().processPendingFinalizes(&err)) << err.toStdString();
    EXPECT_EQ(fileValue(pk, "status"), QStringLiteral("E"));
    EXPECT_EQ(fileValue(pk, "error_code"), QStringLiteral("antivirus_not_configured:antivirus"));
    EXPECT_EQ(value(QStringLiteral("SELECT reason_code FROM antivirus_scan_record WHERE file_pk=?"), {pk}).toString(),
              QStringLiteral("antivirus_not_configured:antivirus"));
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(files[0]) + "/final"));
}

TEST_F(FinalizeSteps, EncryptionAdoptsALeftSidecarAndRefusesWhenSwitchedOff)
{
    enableCrypto();
    const QList<File> files = addUploadedTask(2, false, /*crypto=*/true);
    QString err;
    // The first file as a stopped run left it: cipher file and sidecar in place, claim taken long ago.
    {
        const File &f = files[0];
        RadoCryptoProvider provider;
        ASSERT_TRUE(provider.load(cfg.crypto, &err)) << err.toStdString();
        KivsLocalKeyStore keys(&provider);
        KivsCryptoFileService crypto(&provider, &keys, &cfg.crypto);
        QFile plain(dir.file("plain"));
        ASSERT_TRUE(plain.open(QIODevice::WriteOnly));
        plain.write(f.content);
        plain.close();
        const QString cipher = fileDirOf(f) + "/cipher/final.rado";
        QDir().mkpath(fileDirOf(f) + "/cipher");
        KivsCryptoFileMeta meta;
        ASSERT_TRUE(crypto.encryptFile(dir.file("plain"), cipher, cfg.crypto.masterKeyPath, 4096, &meta, &err));
        ASSERT_TRUE(writeCryptoMetaSidecar(cipher, meta, &err)) << err.toStdString();
        exec(QStringLiteral("UPDATE task_file SET finalize_started_at=1 WHERE id=?"), {f.filePk});
    }
    const QByteArray cipherBefore = [&] {
        QFile c(fileDirOf(files[0]) + "/cipher/final.rado");
        return c.open(QIODevice::ReadOnly) ? c.readAll() : QByteArray();
    }();
    ASSERT_TRUE(finalizer().recoverStaleFinalizes(&err)) << err.toStdString();
    ASSERT_EQ(fileValue(files[0].filePk, "status"), QStringLiteral("F")) << fileValue(files[0].filePk, "error_code").toStdString();
    EXPECT_EQ(fileValue(files[0].filePk, "stage"), QStringLiteral("E"));
    EXPECT_EQ(value(QStringLiteral("SELECT reason_code FROM task_security_processing WHERE file_pk=? AND step_key='crypto'"),
                    {files[0].filePk})
                  .toString(),
              QStringLiteral("crypto_meta_recovered"));
    QFile c(fileDirOf(files[0]) + "/cipher/final.rado");
    ASSERT_TRUE(c.open(QIODevice::ReadOnly));
    EXPECT_EQ(c.readAll(), cipherBefore);  // adopted, not encrypted again
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(files[0]) + "/cipher/final.rado.meta.json"));
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(files[0]) + "/final"));

    // With encryption switched off the second file fails and no cipher file is written.
    cfg.crypto.enabled = false;
    EXPECT_TRUE(finalizer().processPendingFinalizes(&err)) << err.toStdString();
    EXPECT_FALSE(fileValue(files[1].filePk, "error_code").isEmpty());  // the crypto module's reason
    EXPECT_EQ(fileValue(files[1].filePk, "status"), QStringLiteral("E"));
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(files[1]) + "/cipher/final.rado"));
}

} // namespace
