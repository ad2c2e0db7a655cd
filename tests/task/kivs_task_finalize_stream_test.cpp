// Finalisation reads the final once for its digest, its scan and its encryption (building it in
// the same pass when it has several chunks and a declared digest, the scan following the copy),
// and keeps nothing of the encryption before the verdict: an infected file leaves no cipher file
// and no encryption record, a scanner that breaks off in the middle of the stream leaves the file
// waiting for a retry with nothing of the attempt kept, and the retry finalises it; a final that
// cannot be built while the scan follows it leaves no verdict, no final and no cipher file.
#include "task/kivs_finalize_fixture.h"

#include "crypto/kivs_crypto.h"
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_fake_clamd.h"
#include "task/kivs_task_finalize_stream.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace {

using kivstasktest::FinalizeSteps;

class FinalizeStream : public FinalizeSteps {
protected:
    bool tick()
    {
        QString err;
        const bool ok = finalizer().processPendingFinalizes(&err);
        EXPECT_TRUE(ok) << err.toStdString();
        return ok;
    }
    QString fact(const File &f, const QString &stage) const
    {
        return value(QStringLiteral("SELECT status || '/' || COALESCE(reason_code, '') FROM task_security_processing "
                                    "WHERE file_pk=? AND step_key=?"),
                     {f.filePk, stage})
            .toString();
    }
    // Everything the encryption of `f` could have left: files in its cipher folder, its metadata
    // row, its cipher artifact.
    void expectNoEncryptionKept(const File &f) const
    {
        EXPECT_EQ(QDir(fileDirOf(f) + "/cipher").entryList(QDir::Files | QDir::Hidden), QStringList());
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=?"), {f.filePk}), 0);
        EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND "
                                       "artifact_type='cipher'"),
                        {f.filePk}),
                  0);
        EXPECT_NE(fact(f, "crypto").section('/', 0, 0), QStringLiteral("done"));
    }
    // A real clamd for the rest of the test: `clamd` must outlive the finalisations it serves.
    void useClamd(kivstest::ClamdLauncher &clamd)
    {
        QString err;
        ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
        cfg.antivirus = clamd.antivirusConfig();
    }
    // `content` uploaded in chunks of `chunkSize`, its virus and crypto stages planned.
    File addScannedAndEncrypted(const QByteArray &content, int chunkSize)
    {
        enableCrypto();
        Upload u;
        u.virus = true;
        u.crypto = true;
        u.chunkSize = chunkSize;
        return addUploaded({content}, u)[0];
    }
    // Makes `f`'s task an upload to its owner's library, the library file in `status`.
    void makeLibraryUpload(const File &f, const char *status)
    {
        exec(QStringLiteral("UPDATE task SET dst_type='library', dst_address='library:'||? WHERE id=?"),
             {f.fileId, f.taskPk});
        insert(QStringLiteral("file_library"),
               {{"corp_id", "corp-a"}, {"tenant_id", f.tenantId}, {"file_id", f.fileId}, {"owner_user_id", 1},
                {"owner_username", "alice"}, {"name", "upload.bin"}, {"size", f.content.size()}, {"status", status},
                {"created_at", 1}, {"updated_at", 1}});
    }
    qint64 failureEvents(const File &f) const
    {
        return count(QStringLiteral("SELECT COUNT(*) FROM task_event WHERE event_type='file.finalize_failed' AND "
                                    "file_pk=?"),
                     {f.filePk});
    }
};

TEST_F(FinalizeStream, AnInfectedFileKeepsNoCipherFileAndNoEncryptionRecord)
{
    kivstest::ClamdLauncher clamd;
    ASSERT_NO_FATAL_FAILURE(useClamd(clamd));
    const File f = addScannedAndEncrypted(kivstest::eicarTestBytes(), 32);
    tick();
    ASSERT_EQ(fileValue(f.filePk, "status"), QStringLiteral("E"));
    EXPECT_EQ(fileValue(f.filePk, "error_code"), QStringLiteral("virus_scan_blocked"));
    EXPECT_EQ(fact(f, "virus").section('/', 0, 0), QStringLiteral("failed"));
    expectNoEncryptionKept(f);
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(f) + "/final"));
}

// A library upload whose library file is deleted before or while it is finalised ends, failed,
// instead of being finalised again every minute for a library file that never comes back.
TEST_F(FinalizeStream, ALibraryUploadWhoseFileIsDeletedEnds)
{
    kivstest::ClamdLauncher clamd;
    ASSERT_NO_FATAL_FAILURE(useClamd(clamd));
    const struct {
        const char *name;
        bool deletedBefore; // else deleted as soon as finalisation marks it as processing
        bool infected;
        const char *code;
    } cases[] = {
        {"clean, deleted before", true, false, "library_file_deleted"},
        {"clean, deleted while it is scanned", false, false, "library_file_deleted"},
        {"infected, deleted before", true, true, "virus_scan_blocked"},
        {"infected, deleted while it is scanned", false, true, "virus_scan_blocked"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const File f = addScannedAndEncrypted(
            c.infected ? kivstest::eicarTestBytes() : kivstest::patternedBytes(4000, 3), 1024);
        makeLibraryUpload(f, c.deletedBefore ? "deleted" : "uploading");
        if (!c.deletedBefore)
            exec(QStringLiteral("CREATE TRIGGER deleted_meanwhile AFTER UPDATE OF status ON file_library WHEN "
                                "NEW.status='processing' BEGIN UPDATE file_library SET status='deleted' WHERE "
                                "id=NEW.id; END"));
        tick();
        tick();
        EXPECT_EQ(fileValue(f.filePk, "status"), QStringLiteral("E"));
        EXPECT_EQ(fileValue(f.filePk, "error_code"), QLatin1String(c.code));
        EXPECT_EQ(failureEvents(f), 1);
        EXPECT_FALSE(QFileInfo::exists(fileDirOf(f) + "/final"));
        exec(QStringLiteral("DROP TRIGGER IF EXISTS deleted_meanwhile"));
    }
}

// A library upload the scanner refuses for good (here above the size the server scans) ends, its
// library file showing the refusal, instead of being scanned again every minute.
TEST_F(FinalizeStream, ALibraryUploadTheScannerRefusesEnds)
{
    kivstest::ClamdLauncher clamd;
    ASSERT_NO_FATAL_FAILURE(useClamd(clamd));
    cfg.antivirus.maxFileBytes = 1000;
    const File f = addScannedAndEncrypted(kivstest::patternedBytes(4000, 3), 1024);
    makeLibraryUpload(f, "uploading");
    tick();
    exec(QStringLiteral("UPDATE task_file SET finalize_retry_at=NULL WHERE id=?"), {f.filePk});
    tick();
    EXPECT_EQ(fileValue(f.filePk, "status"), QStringLiteral("E"));
    EXPECT_EQ(fileValue(f.filePk, "error_code"), QStringLiteral("virus_scan_error"));
    EXPECT_EQ(value(QStringLiteral("SELECT status FROM file_library WHERE file_id=?"), {f.fileId}).toString(),
              QStringLiteral("scan_failed"));
    EXPECT_EQ(failureEvents(f), 1);
}

// The scanner closes its connection after 256 KiB of a 3 MiB file, while the encryption runs on
// several threads: the file waits for the scanner (no failure recorded), nothing of the attempt's
// encryption or final is kept, and once a scanner answers the retry finalises it encrypted.
TEST_F(FinalizeStream, AScannerBreakingOffMidStreamLeavesTheFileReadyToRetry)
{
    kivsavtest::FakeClamd fake(dir.file(QStringLiteral("fake-clamd.sock")));
    ASSERT_TRUE(fake.listening());
    fake.closeMidStream(256 * 1024);
    cfg.antivirus.enabled = true;
    cfg.antivirus.mode = QStringLiteral("localSocket");
    cfg.antivirus.socketPath = dir.file(QStringLiteral("fake-clamd.sock"));
    cfg.antivirus.timeoutMs = 5000;
    const QByteArray content = kivstest::patternedBytes(3 * 1024 * 1024 + 77, 3);
    const File f = addScannedAndEncrypted(content, 1024 * 1024);
    tick();
    ASSERT_EQ(fileValue(f.filePk, "status"), QStringLiteral("R")) << fileValue(f.filePk, "error_code").toStdString();
    EXPECT_TRUE(fileValue(f.filePk, "finalize_started_at").isEmpty());
    EXPECT_EQ(failureEvents(f), 0);
    EXPECT_NE(fact(f, "virus").section('/', 0, 0), QStringLiteral("done"));
    expectNoEncryptionKept(f);
    EXPECT_FALSE(QFileInfo::exists(fileDirOf(f) + "/final"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=? AND "
                                   "status='scanning'"),
                    {f.filePk}),
              0);

    kivstest::ClamdLauncher clamd;
    ASSERT_NO_FATAL_FAILURE(useClamd(clamd));
    exec(QStringLiteral("UPDATE task_file SET finalize_retry_at=? WHERE id=?"), {now() - 1, f.filePk});
    tick();
    ASSERT_EQ(fileValue(f.filePk, "status"), QStringLiteral("F")) << fileValue(f.filePk, "error_code").toStdString();
    EXPECT_EQ(fileValue(f.filePk, "sha256_server"), kivstest::sha256Hex(content));
    EXPECT_EQ(fact(f, "virus").section('/', 0, 0), QStringLiteral("done"));
    EXPECT_EQ(fact(f, "crypto"), QStringLiteral("done/crypto_encrypted"));
    EXPECT_EQ(QDir(fileDirOf(f) + "/cipher").entryList(QDir::Files | QDir::Hidden), QStringList{"final.rado"});
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM task_file_crypto WHERE file_pk=? AND plain_sha256=?"),
                    {f.filePk, kivstest::sha256Hex(content)}),
              1);
}

// The third of four chunks is gone when the pass builds the final: the scanner has followed the
// copy through the first two and sees the stream end early. The file fails for its lost chunk,
// not for the scan; the attempt leaves no scan record, no final or temporary beside it, and no
// encryption.
TEST_F(FinalizeStream, AChunkLostWhileTheScanFollowsTheAssemblyFailsTheFileAndLeavesNoVerdict)
{
    kivstest::ClamdLauncher clamd;
    ASSERT_NO_FATAL_FAILURE(useClamd(clamd));
    const File f = addScannedAndEncrypted(kivstest::patternedBytes(3 * 1024 * 1024 + 77, 5), 1024 * 1024);
    ASSERT_TRUE(QFile::remove(chunkFile(f, 2)));
    tick();
    ASSERT_EQ(fileValue(f.filePk, "status"), QStringLiteral("E"));
    EXPECT_TRUE(fileValue(f.filePk, "error_code").startsWith(QStringLiteral("merge_open_chunk_failed")))
        << fileValue(f.filePk, "error_code").toStdString();
    EXPECT_EQ(fact(f, "integrity").section('/', 0, 0), QStringLiteral("failed"));
    EXPECT_EQ(count(QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE file_pk=?"), {f.filePk}), 0);
    expectNoEncryptionKept(f);
    EXPECT_EQ(QDir(fileDirOf(f)).entryList({QStringLiteral("*final*")}, QDir::Files | QDir::Hidden), QStringList());
}

// An encryption of a final the pass builds follows the assembly as the final grows: the cipher
// file has frames in it while the final is still half written. A final that a clone put there
// whole (the assembly wrote no byte itself) is encrypted and digested all the same, and an
// assembly that gives up halfway takes the encryption down with it, leaving no cipher file.
TEST_F(FinalizeStream, AnEncryptionFollowsTheAssemblyOfTheFinal)
{
    enum class Assembly { Copied, Cloned, GivenUpHalfway };
    const struct {
        const char *name;
        Assembly assembly;
    } cases[] = {{"copied", Assembly::Copied}, {"cloned", Assembly::Cloned}, {"given up halfway", Assembly::GivenUpHalfway}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const QByteArray content = kivstest::patternedBytes(2 * 1024 * 1024 + 77, 9);
        const File f = addScannedAndEncrypted(content, 1024 * 1024);
        const QString segment = tenantStorageSegment(f.tenantId);
        const QString finalPath = fileDirOf(f) + QStringLiteral("/final");
        const QString cipher = cipherPath(cfg, cfg.nodeId, segment, f.taskId, f.fileId);
        const QString cipherTemporary = KivsCryptoFileService::cipherTemporaryPath(cipher);
        KivsFinalStreamJobs jobs;
        jobs.finalPath = finalPath;
        QString err;
        ASSERT_TRUE(KivsUploadManifestService(db()).finalHashLayout(f.filePk, &jobs.layout, &err)) << qPrintable(err);
        KivsFinalEncryption encryption(cfg, db());
        ASSERT_TRUE(encryption.prepare(f.filePk, cfg.nodeId, segment, f.taskId, f.fileId, finalPath,
                                       kivstest::sha256Hex(content), &err))
            << qPrintable(err);
        jobs.encryption = &encryption;
        bool framesWhileHalfWritten = false;
        jobs.assemble = [&](const KivsAssemblyFollower &follower, QString *e) {
            const qint64 half = content.size() / 2;
            if (c.assembly == Assembly::Cloned)
                return kivstest::writeBytes(finalPath, content);
            const QString temporary = finalPath + QStringLiteral(".part");
            QFile out(temporary);
            if (!out.open(QIODevice::WriteOnly) || out.write(content.left(half)) != half || !out.flush())
                return false;
            if (follower.opened)
                follower.opened(temporary);
            follower.wrote(content.constData(), half);
            // A cipher file beyond its magic holds frames of the half written so far.
            framesWhileHalfWritten = kivstest::waitUntil(
                [&] { return QFileInfo(cipherTemporary).size() > CryptoMagic.size(); }, 10000);
            if (c.assembly == Assembly::GivenUpHalfway) {
                *e = QStringLiteral("merge_read_chunk_failed:test");
                out.close();
                QFile::remove(temporary);
                return false;
            }
            if (out.write(content.mid(half)) != content.size() - half || !out.flush())
                return false;
            follower.wrote(content.constData() + half, content.size() - half);
            out.close();
            return QFile::rename(temporary, finalPath);
        };
        const KivsFinalStreamOutcome outcome = runFinalStream(jobs);
        if (c.assembly != Assembly::Cloned) {
            EXPECT_TRUE(framesWhileHalfWritten);
        }
        if (c.assembly == Assembly::GivenUpHalfway) {
            EXPECT_EQ(outcome.assemblyErr, QStringLiteral("merge_read_chunk_failed:test"));
            EXPECT_FALSE(outcome.encrypted);
            EXPECT_EQ(QDir(fileDirOf(f) + "/cipher").entryList(QDir::Files | QDir::Hidden), QStringList());
            continue;
        }
        ASSERT_TRUE(outcome.assemblyErr.isEmpty() && outcome.hashErr.isEmpty() && outcome.cryptoErr.isEmpty())
            << qPrintable(outcome.assemblyErr + outcome.hashErr + outcome.cryptoErr);
        EXPECT_EQ(outcome.sha256, kivstest::sha256Hex(content));
        ASSERT_TRUE(outcome.encrypted);
        ASSERT_TRUE(encryption.commit(nullptr, &err)) << qPrintable(err);
        KivsCryptoFileMeta meta;
        QString rel;
        ASSERT_TRUE(fileCrypto().loadCryptoMeta(f.filePk, &meta, &rel, &err)) << qPrintable(err);
        EXPECT_EQ(meta.plainSha256, kivstest::sha256Hex(content));
        RadoCryptoProvider provider;
        ASSERT_TRUE(provider.load(cfg.crypto, &err)) << qPrintable(err);
        KivsLocalKeyStore keys(&provider);
        KivsCryptoFileService files(&provider, &keys, &cfg.crypto);
        const QString opened = dir.file(QStringLiteral("opened-%1").arg(f.fileId));
        ASSERT_TRUE(files.decryptFile(cipher, opened, cfg.crypto.masterKeyPath, meta, content.size(),
                                      KivsCryptoProgress(), &err))
            << qPrintable(err);
        EXPECT_EQ(kivstest::readBytes(opened), content);
    }
}

} // namespace
