// Download preparation and the decrypt-on-download worker on a real database and data root, with
// cipher files made by the real crypto service: which bytes a download serves, how a decrypt job
// is enqueued, run, published, retired and retried, and what each failure tells the user.
#include "job/kivs_job.h"
#include "task/kivs_download_fixture.h"
#include "task/kivs_task_fixture.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QThread>

#include <sys/stat.h>

namespace {

using kivsdownloadtest::StoredFile;

// A test goes through these helpers in a fixed order: store() makes a task with one file,
// prepare() asks for the file's download state and may queue a decrypt job, runWorker() runs
// queued jobs inside the test's own thread, and a second prepare() shows what the run left.
// Nothing is decrypted between those calls, so a test can change rows or files at any point in
// between. job() reads the outcome straight from the job's row, which holds more detail than the
// prepared state.
class DownloadPrepare : public kivstasktest::TaskDb {
public:
    void SetUp() override
    {
        // The base goes first, so that the crypto settings are laid over cfg as the base left it
        // and the temporary directory can be read.
        TaskDb::SetUp();
        kivsdownloadtest::useLocalCrypto(cfg, dir.path());
    }
    // Each call adds a task and a file of its own, so two stored files have no job or prepared
    // copy in common, even when their bytes are equal.
    StoredFile store(const QByteArray &plain, bool encrypted)
    {
        const qint64 taskPk = addTask({{"status", "F"}, {"approval_status", "approved"}});
        const qint64 filePk = addFile(taskPk);
        return kivsdownloadtest::storeTaskFile(cfg, db(), taskPk, filePk, plain, encrypted);
    }
    KivsFilePreparationState prepare(const StoredFile &f, bool retry = false)
    {
        KivsFilePreparationState s;
        QString err;
        // The call has to succeed even when the file cannot be served: a missing file or a dead
        // job is reported through state and reasonCode, while false is kept for a failure of the
        // call itself. Tests that expect "failed" therefore pass through this check too.
        EXPECT_TRUE(downloads().prepareDownloadPlain({f.filePk, f.srcNode, f.tenantId, QStringLiteral("corp-a"), f.taskId,
                                                  f.fileId},
                                                 retry, &s, &err))
            << err.toStdString();
        return s;
    }
    int runWorker(int limit = 5)
    {
        QString err;
        // The result counts the jobs taken, not those that succeeded: a job that ends dead still
        // counts as 1. Its failure goes to the job's row, so err must stay empty.
        const int n = downloads().processPendingDownloadDecryptJobs(QStringLiteral("test-worker"), limit, &err);
        EXPECT_TRUE(err.isEmpty()) << err.toStdString();
        return n;
    }
    QVariant job(const QString &column) const
    {
        // The column name is pasted into the SQL text because a bound parameter cannot name a
        // column, so pass plain literals here. With several jobs the one with the highest id is
        // read, which matters once a content change has queued a second.
        return value(QStringLiteral("SELECT %1 FROM backend_job WHERE job_type='decrypt_on_download' ORDER BY id DESC "
                                    "LIMIT 1")
                         .arg(column));
    }
};

TEST_F(DownloadPrepare, PlainFileIsServedFromItsFinalFile)
{
    const StoredFile f = store("hello world", false);
    KivsFilePreparationState s = prepare(f);
    EXPECT_TRUE(s.ready);
    EXPECT_FALSE(s.decryptRequired);
    EXPECT_EQ(s.state, "ready");
    // "hello world" is 11 bytes, and the whole file counts as the work even though there is
    // nothing to decrypt.
    EXPECT_EQ(s.workTotal, 11);
    EXPECT_EQ(s.plainPath, f.storedPath);
    EXPECT_TRUE(s.plainRelPath.endsWith(QStringLiteral("/%1/%2/final").arg(f.taskId, f.fileId)));
    EXPECT_EQ(s.contentVersion.size(), 64);

    // With the final file gone, the same call has to notice on disk that the bytes are missing,
    // since the database rows have not changed.
    ASSERT_TRUE(QFile::remove(f.storedPath));
    s = prepare(f);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.reasonCode, "file_content_unavailable");
    // The two flags do not exclude each other: this state is final until somebody acts, and yet a
    // retry is allowed.
    EXPECT_TRUE(s.retryable);
    EXPECT_TRUE(s.terminal);
    // An unencrypted file gets no job, neither when it is served nor when its bytes are missing.
    EXPECT_EQ(count("SELECT COUNT(*) FROM backend_job"), 0);
}

TEST_F(DownloadPrepare, EncryptedFileIsDecryptedInTheBackgroundAndServedFromItsCopy)
{
    // 3 * 4096 + 17 = 12305 bytes, so the length is no multiple of 4096 and a copy with a dropped
    // or padded tail would differ from the original.
    const QByteArray plain = kivsdownloadtest::patternBytes(3 * 4096 + 17, 7);
    const StoredFile f = store(plain, true);
    KivsFilePreparationState s = prepare(f);
    EXPECT_TRUE(s.decryptRequired);
    EXPECT_FALSE(s.ready);
    EXPECT_EQ(s.state, "queued");
    EXPECT_EQ(s.reasonCode, "decrypt_pending");
    EXPECT_FALSE(s.sharedJobId.isEmpty());
    EXPECT_EQ(job("max_attempts").toInt(), 3);
    EXPECT_EQ(job("subject_id").toString(), f.taskId + ":" + f.fileId);
    // Asking again while the job is still queued must find that job instead of adding another,
    // because a waiting client asks repeatedly.
    prepare(f);
    EXPECT_EQ(count("SELECT COUNT(*) FROM backend_job"), 1);

    EXPECT_EQ(runWorker(), 1);
    EXPECT_EQ(job("status").toString(), "succeeded") << job("reason_code").toString().toStdString();
    s = prepare(f);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(s.progressMode, "determinate");
    EXPECT_EQ(kivsdownloadtest::readAll(s.plainPath), plain);
    // The content version is part of the path, so copies made from different versions of a file
    // lie in different directories.
    EXPECT_TRUE(s.plainRelPath.contains(QStringLiteral("/plain/prepared/%1/").arg(s.contentVersion)));
    EXPECT_TRUE(QFileInfo(s.plainPath).permissions() & QFileDevice::ReadGroup);
    EXPECT_GT(s.contentArtifactId, 0);
    // Publishing swaps one lease for another: the decrypt lease ends with the attempt, and a
    // "prepared_ready" lease is then active for the finished copy. If a decrypt lease stayed
    // active, the next check would count it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_lease WHERE owner_type='prepared_ready' AND state='active'"), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_lease WHERE lease_type='decrypt' AND state='active'"), 0);
    EXPECT_EQ(value("SELECT manifest_state FROM content_artifact WHERE id=?", {s.contentArtifactId}).toString(),
              "verified");
    // A job that succeeded is not taken a second time.
    EXPECT_EQ(runWorker(), 0);

    // The copy disappears: it is retired and its job queued again with a full set of attempts.
    ASSERT_TRUE(QFile::remove(s.plainPath));
    s = prepare(f);
    EXPECT_EQ(s.state, "queued");
    EXPECT_EQ(s.reasonCode, "prepared_artifact_missing");
    // The first run had used an attempt, so the 0 shows that the count was reset when the job was
    // queued again.
    EXPECT_EQ(job("attempt_count").toInt(), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM prepared_file_artifact WHERE status='stale'"), 1);
    EXPECT_EQ(runWorker(), 1);
    s = prepare(f);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(kivsdownloadtest::readAll(s.plainPath), plain);
    // The stale row from before does not remain beside a new one: after the second run there is
    // still a single row for this file.
    EXPECT_EQ(count("SELECT COUNT(*) FROM prepared_file_artifact"), 1);
}

// A killed process left an attempt's copy, cut short under its temporary name, beside a ledger row
// still building: the next attempt removes the plain bytes and lets the row go.
TEST_F(DownloadPrepare, ACopyLeftByAKilledAttemptIsRemovedByTheNext)
{
    const QByteArray plain = kivsdownloadtest::patternBytes(2 * 4096 + 5, 3);
    const StoredFile f = store(plain, true);
    // This has to come before the leftovers are built, because their path contains the content
    // version that prepare() reports.
    KivsFilePreparationState s = prepare(f);
    ASSERT_EQ(s.state, "queued");
    const QString rel = QStringLiteral("task/%1/%2/%3/%4/plain/prepared/%5/DEADTOKEN/final")
                            .arg(f.srcNode, tenantStorageSegment(f.tenantId), f.taskId, f.fileId, s.contentVersion);
    const QString left = cfg.dataRoot + "/" + rel;
    // The leftover holds the first 4096 of 8197 bytes and exists only under the ".tmp" name, while
    // the ledger row below records the path without that suffix. A clean-up that looked just at
    // the recorded path would miss these plain bytes.
    ASSERT_TRUE(kivsdownloadtest::writeAll(left + ".tmp", plain.left(4096)));
    // The made-up row must belong to the same content object as the file's real artifacts, so the
    // id is taken from one of those.
    const qint64 object =
        value("SELECT content_object_id FROM content_artifact WHERE file_pk=? LIMIT 1", {f.filePk}).toLongLong();
    const qint64 leftRow = insert("content_artifact",
                                  {{"artifact_id", "CA-LEFT"}, {"content_object_id", object}, {"corp_id", "corp-a"},
                                   {"tenant_id", f.tenantId}, {"file_pk", f.filePk}, {"artifact_type", "prepared"},
                                   {"relative_path", rel}, {"volume_role", "data"}, {"state", "staging"},
                                   {"manifest_state", "building"}, {"physical_size", 0}, {"created_at", 1},
                                   {"updated_at", 1}});
    // The dead attempt's decrypt lease was ended when its process was taken over.
    insert("processing_lease", {{"lease_id", "CL-LEFT"}, {"content_object_id", object}, {"artifact_id", leftRow},
                                {"corp_id", "corp-a"}, {"tenant_id", f.tenantId}, {"lease_type", "decrypt"},
                                {"state", "released"}, {"expires_at", 1}, {"created_at", 1}, {"updated_at", 1}});

    // One run does both things: it clears what the dead attempt left and completes its own copy.
    EXPECT_EQ(runWorker(), 1);
    s = prepare(f);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(kivsdownloadtest::readAll(s.plainPath), plain);
    EXPECT_FALSE(QFileInfo::exists(left + ".tmp"));
    // The row is kept and handed on as reclaimable, with its manifest marked abandoned, instead of
    // being deleted.
    EXPECT_EQ(value("SELECT state || '|' || manifest_state FROM content_artifact WHERE id=?", {leftRow}).toString(),
              "reclaimable|abandoned");
}

TEST_F(DownloadPrepare, ContentChangeRetiresOlderCopiesAndStartsANewJob)
{
    const StoredFile f = store("secret bytes", true);
    const QString v1 = prepare(f).contentVersion;
    ASSERT_EQ(runWorker(), 1);
    ASSERT_TRUE(prepare(f).ready);
    // The cipher file is gone: the version changes, the ready copy of the old one goes stale.
    ASSERT_TRUE(QFile::remove(f.storedPath));
    // The version depends on the stored cipher file, so removing that file is enough to change it.
    // Jobs belong to a version, which is why a second one is queued here while the succeeded one
    // stays, making two.
    const KivsFilePreparationState s = prepare(f);
    EXPECT_NE(s.contentVersion, v1);
    EXPECT_EQ(s.state, "queued");
    EXPECT_EQ(count("SELECT COUNT(*) FROM backend_job"), 2);
    // The plain copy of the old version must no longer be offered, and its artifact is given up
    // for reclaiming in the same step.
    EXPECT_EQ(count("SELECT COUNT(*) FROM prepared_file_artifact WHERE status='ready'"), 0);
    EXPECT_EQ(value("SELECT ca.state FROM content_artifact ca JOIN prepared_file_artifact p ON "
                    "p.content_artifact_id=ca.id")
                  .toString(),
              "reclaimable");
    // The new job cannot decrypt a missing cipher file; it fails with a reason the user sees.
    EXPECT_EQ(runWorker(), 1);
    // The status is "failed" and not "dead" because an I/O failure may pass and this was the first
    // of three attempts. The user therefore sees "retry_wait", not a final failure.
    EXPECT_EQ(job("status").toString(), "failed");
    EXPECT_EQ(job("reason_code").toString(), "preparation_io_failed");
    EXPECT_EQ(prepare(f).state, "retry_wait");
}

TEST_F(DownloadPrepare, DeadJobsComeBackOnlyWhenRetryableAndAskedFor)
{
    const StoredFile f = store("abc", true);
    prepare(f);
    kivstest::exec(db(), "UPDATE backend_job SET status='dead', failure_retryable=0, reason_code='crypto_integrity_failed'");
    // A retry needs two things at once, a retryable failure and a caller who asks for it. Here the
    // caller asks but the failure is not retryable; next the failure is retryable but nobody asks;
    // only the third call has both and queues the job.
    EXPECT_EQ(prepare(f, true).state, "failed");
    kivstest::exec(db(), "UPDATE backend_job SET failure_retryable=1, reason_code='key_service_unavailable'");
    KivsFilePreparationState s = prepare(f, false);
    EXPECT_EQ(s.state, "failed");
    EXPECT_TRUE(s.terminal);
    EXPECT_EQ(s.reasonCode, "key_service_unavailable");
    s = prepare(f, true);
    EXPECT_EQ(s.state, "queued");
    EXPECT_EQ(s.reasonCode, "preparation_retry_requested");
    EXPECT_EQ(job("status").toString(), "queued");

    // A job whose worker vanished during its last attempt is ended, then may be retried.
    kivstest::exec(db(), "UPDATE backend_job SET status='running', attempt_count=3, claim_expires_at=1, "
                         "claim_owner='gone', claim_token='t'");
    // No worker runs before this call, so prepare() itself ends the job. Its claim ran out at
    // second 1 of the epoch, and attempt 3 of 3 was already used, which leaves no automatic retry.
    s = prepare(f, false);
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.reasonCode, "backend_job_lease_expired");
    EXPECT_TRUE(s.retryable);
    EXPECT_EQ(prepare(f, true).state, "queued");
    // The retried job must be claimable again despite the old owner, token and spent attempts.
    EXPECT_EQ(runWorker(), 1);
    EXPECT_TRUE(prepare(f).ready);
}

TEST_F(DownloadPrepare, EnsureFormsReportReadinessAndReasons)
{
    const StoredFile f = store("abc", true);
    const KivsTaskFileRef ref{f.filePk, f.srcNode, f.tenantId, "corp-a", f.taskId, f.fileId};
    KivsDownloadPlainJobResult job;
    // Set to true beforehand so that the check below proves the call overwrites it.
    job.ready = true;
    QString reason;
    // True means here that the job is in place, not that the file can be downloaded; readiness is
    // in job.ready. ensureDownloadPlain() below is stricter and returns false until the plain file
    // is there.
    EXPECT_TRUE(downloads().ensureDownloadPlainJob(ref, true, &job, &reason));
    EXPECT_FALSE(job.ready);
    EXPECT_TRUE(job.decryptRequired);
    EXPECT_EQ(reason, "decrypt_pending");
    // An empty corp id still finds the same pending job, whereas the unknown tenant 999 is refused
    // before any job is looked at.
    EXPECT_FALSE(downloads().ensureDownloadPlain({f.filePk, f.srcNode, f.tenantId, QString(), f.taskId, f.fileId}, &reason));
    EXPECT_EQ(reason, "decrypt_pending");
    EXPECT_FALSE(downloads().ensureDownloadPlain({f.filePk, f.srcNode, 999, QString(), f.taskId, f.fileId}, &reason));
    EXPECT_EQ(reason, "tenant_not_found");
    kivstest::exec(db(), "UPDATE backend_job SET status='dead', reason_code=''");
    // The result pointer may be null. The dead job has an empty reason code, so the general
    // "crypto_decrypt_failed" is reported instead of an empty text.
    EXPECT_FALSE(downloads().ensureDownloadPlainJob(ref, false, nullptr, &reason));
    EXPECT_EQ(reason, "crypto_decrypt_failed");
}

TEST_F(DownloadPrepare, WorkerFailsBadJobsWithTheirReasons)
{
    const StoredFile f = store(kivsdownloadtest::patternBytes(10000, 3), true);
    prepare(f);
    // A payload member of the wrong type makes the job dead.
    const QString payload = job("payload_json").toString();
    // Only the quotes around the number go: "filePk":"12" becomes "filePk":12. The value is the
    // same, so it is the JSON type alone that the worker rejects.
    kivstest::exec(db(), "UPDATE backend_job SET payload_json=?",
                   {QString(payload).replace(QRegularExpression("\"filePk\":\"(\\d+)\""), "\"filePk\":\\1")});
    EXPECT_EQ(runWorker(), 1);
    EXPECT_EQ(job("status").toString(), "dead");
    EXPECT_EQ(job("reason_code").toString(), "download_decrypt_payload_invalid");

    // The file changed size since the job was queued.
    kivstest::exec(db(), "UPDATE backend_job SET status='queued', attempt_count=0, next_run_at=NULL, payload_json=?", {payload});
    // The payload is the valid one again, so the single remaining difference is the file's size,
    // now one byte more than when the job was queued.
    kivstest::exec(db(), "UPDATE task_file SET size=size+1 WHERE id=?", {f.filePk});
    EXPECT_EQ(runWorker(), 1);
    EXPECT_EQ(job("reason_code").toString(), "prepared_content_changed");
    EXPECT_EQ(job("status").toString(), "dead");
}

TEST_F(DownloadPrepare, TamperedCipherFailsIntegrityAndLeavesNothingBehind)
{
    const StoredFile f = store(kivsdownloadtest::patternBytes(9000, 5), true);
    QByteArray cipher = kivsdownloadtest::readAll(f.storedPath);
    // One bit of byte 200 is flipped and the length stays as it was, so a size check cannot catch
    // this. It is done before prepare(), so the file does not change between queueing and running.
    cipher[200] = char(cipher[200] ^ 1);
    ASSERT_TRUE(kivsdownloadtest::writeAll(f.storedPath, cipher));
    prepare(f);
    EXPECT_EQ(runWorker(), 1);
    EXPECT_EQ(job("status").toString(), "dead");
    EXPECT_EQ(job("reason_code").toString(), "crypto_integrity_failed");
    // The failed attempt leaves no prepared copy on record and no active lease; its artifact row
    // does remain, marked abandoned.
    EXPECT_EQ(count("SELECT COUNT(*) FROM prepared_file_artifact"), 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM processing_lease WHERE state='active'"), 0);
    EXPECT_EQ(value("SELECT manifest_state FROM content_artifact WHERE artifact_type='prepared'").toString(), "abandoned");
    const QString preparedDir = QFileInfo(f.storedPath).absolutePath() + "/../plain/prepared";
    QDirIterator it(preparedDir, QDir::Files, QDirIterator::Subdirectories);
    // The message is evaluated only when the check fails, so next() is not called on an exhausted
    // iterator.
    EXPECT_FALSE(it.hasNext()) << it.next().toStdString();
    const KivsFilePreparationState s = prepare(f);
    EXPECT_EQ(s.state, "failed");
    EXPECT_EQ(s.reasonCode, "crypto_integrity_failed");
    EXPECT_FALSE(s.retryable);
}

// A file the key service wrapped, decrypted here while the key service cannot be reached: the
// local fallback wrap stands in, the download still succeeds, and the use is recorded on the
// crypto row and audited. A decrypt that needed no stand-in records nothing.
TEST_F(DownloadPrepare, AFallbackDecryptIsRecordedAndAudited)
{
    // Counts afresh at each call, so it can be compared before and after the fallback.
    const auto fallbackAudits = [&] { return count("SELECT COUNT(*) FROM audit_event WHERE event_type='zvl.crypto.fallback'"); };
    const StoredFile local = store(kivsdownloadtest::patternBytes(5000, 8), true);
    prepare(local);
    EXPECT_EQ(runWorker(), 1);
    EXPECT_EQ(job("status").toString(), "succeeded");
    EXPECT_EQ(fallbackAudits(), 0);

    const QByteArray plain = kivsdownloadtest::patternBytes(6000, 9);
    const StoredFile f = store(plain, true);
    kivstest::exec(db(),
                   "UPDATE task_file_crypto SET provider='zvl-client', actual_provider='zvl-client', "
                   "preferred_provider='zvlPreferred', provider_status='zvl', zvl_key_id='K1', "
                   "zvl_envelope_json='{\"version\":1,\"keyID\":\"K1\",\"cipher\":\"AAAA\"}' WHERE file_pk=?",
                   {f.filePk});
    // The key service is configured, but its library cannot be loaded.
    cfg.crypto.provider = QStringLiteral("zvlPreferred");
    cfg.crypto.zvl.enabled = true;
    cfg.crypto.zvl.libPath = dir.file(QStringLiteral("no-such-libZvlApi.so"));
    KivsFilePreparationState s = prepare(f);
    ASSERT_EQ(s.state, "queued");
    EXPECT_EQ(runWorker(), 1);
    ASSERT_EQ(job("status").toString(), "succeeded") << job("reason_code").toString().toStdString();
    s = prepare(f);
    ASSERT_TRUE(s.ready);
    EXPECT_EQ(kivsdownloadtest::readAll(s.plainPath), plain);

    EXPECT_EQ(value("SELECT provider_status FROM task_file_crypto WHERE file_pk=?", {f.filePk}).toString(),
              "receiver_fallback");
    const QString reason = value("SELECT fallback_reason FROM task_file_crypto WHERE file_pk=?", {f.filePk}).toString();
    EXPECT_FALSE(reason.isEmpty());
    EXPECT_LE(reason.size(), 256);
    // Stops the test unless there is exactly one event, because the queries below read the event
    // without saying which one they mean.
    ASSERT_EQ(fallbackAudits(), 1);
    // The event must agree with the rows it is about: its error code equals the reason stored on
    // the crypto row, and its corp and node are those of the task.
    EXPECT_EQ(count("SELECT COUNT(*) FROM audit_event WHERE event_type='zvl.crypto.fallback' AND severity='warning' "
                    "AND status='receiver_fallback' AND task_id=? AND file_id=? AND tenant_id=? AND error_code=? AND "
                    "corp_id=(SELECT corp_id FROM task WHERE id=?) AND src_node=(SELECT src_node FROM task WHERE id=?)",
                    {f.taskId, f.fileId, f.tenantId, reason, f.taskPk, f.taskPk}),
              1);
    const QJsonObject details =
        QJsonDocument::fromJson(value("SELECT details_json FROM audit_event WHERE event_type='zvl.crypto.fallback'")
                                    .toString()
                                    .toUtf8())
            .object();
    EXPECT_EQ(details.value("actualProvider").toString(), "zvl-client");
    EXPECT_EQ(details.value("fallbackProvider").toString(), "rado");
    EXPECT_EQ(details.value("fallbackReason").toString(), reason);
    // The event identifies the key by the SHA-256 of its id, here of "K1".
    EXPECT_EQ(details.value("keyIDSha256").toString(), kivsdownloadtest::sha256Hex("K1"));
    EXPECT_EQ(details.value("localWrapNodeId").toString(),
              value("SELECT local_wrap_node_id FROM task_file_crypto WHERE file_pk=?", {f.filePk}).toString());
}

TEST_F(DownloadPrepare, WorkerTakesDueJobsInOrderUpToItsLimit)
{
    for (int i = 0; i < 6; ++i)
        prepare(store(kivsdownloadtest::patternBytes(100, i), true));
    // Six jobs are due and the limit is five, so one stays queued for the next call.
    EXPECT_EQ(runWorker(5), 5);
    EXPECT_EQ(count("SELECT COUNT(*) FROM backend_job WHERE status='succeeded'"), 5);
    // A limit of 0 does not mean "take nothing": the one job left is still run.
    EXPECT_EQ(runWorker(0), 1);
    EXPECT_EQ(count("SELECT COUNT(*) FROM backend_job WHERE status='succeeded'"), 6);
    EXPECT_EQ(runWorker(), 0);
}

TEST(DownloadClassify, FailureTextsMapToReasons)
{
    // The texts mix upper and lower case and carry details after a colon, such as ":3" or ":/x",
    // which must not disturb the match. The reason alone does not settle whether a retry is
    // allowed: "crypto_provider_unavailable" and "crypto_decrypt_failed" each appear with both
    // answers, so the two columns have to be checked separately. A text that matches nothing known
    // counts as retryable.
    struct Case {
        const char *text;
        const char *reason;
        bool retryable;
    } cases[] = {
        {"write: No Space Left on device", "download_preparation_storage_insufficient", true},
        {"zvl_bad_key", "crypto_metadata_invalid", false},
        {"zvl_library_unavailable", "crypto_provider_unavailable", false},
        {"zvl_timeout", "key_service_unavailable", true},
        {"receiver_zvl_x", "key_service_unavailable", true},
        {"rado_missing_symbol", "crypto_provider_unavailable", true},
        {"crypto_progress_rejected", "preparation_claim_lost", true},
        {"backend_job_progress_state_conflict", "preparation_claim_lost", true},
        {"crypto_frame_hmac_mismatch:3", "crypto_integrity_failed", false},
        {"crypto_plain_sha256_mismatch", "crypto_integrity_failed", false},
        {"rado_bad_length", "crypto_metadata_invalid", false},
        {"crypto_cipher_open_failed:/x", "preparation_io_failed", true},
        {"crypto_magic_mismatch", "crypto_decrypt_failed", false},
        {"something else", "crypto_decrypt_failed", true},
    };
    for (const Case &c : cases) {
        const KivsDownloadPreparationFailure f = classifyDownloadPreparationFailure(QString::fromUtf8(c.text));
        EXPECT_EQ(f.reasonCode, c.reason) << c.text;
        EXPECT_EQ(f.retryable, c.retryable) << c.text;
    }
}

TEST(DownloadReadable, AddsOnlyOwnerReadWriteAndGroupRead)
{
    kivstest::TempDir dir;
    const QString path = dir.file("f");
    ASSERT_TRUE(kivsdownloadtest::writeAll(path, "x"));
    // The file starts as mode 0104 and should end as 0744: owner read and write and group read are
    // added, while the owner's execute bit and read for others survive.
    ASSERT_TRUE(QFile::setPermissions(path, QFileDevice::ExeOwner | QFileDevice::ReadOther));
    ASSERT_TRUE(makeDownloadReadable(path));
    // Qt's "User" flags describe the user running the test and not the file's mode, so they are
    // masked out to keep the result the same for everyone.
    EXPECT_EQ(QFile::permissions(path) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser | QFileDevice::ExeUser),
              QFileDevice::ExeOwner | QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                  | QFileDevice::ReadOther);
    // Called again on a readable file (every state poll does), it writes nothing: the inode's
    // change time stays.
    struct stat before {}, after {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
    // A chmod updates the change time even when the mode stays the same. The pause makes sure that
    // such a write would show as a different time.
    QThread::msleep(20);
    ASSERT_TRUE(makeDownloadReadable(path));
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
    EXPECT_EQ(after.st_ctim.tv_sec, before.st_ctim.tv_sec);
    EXPECT_EQ(after.st_ctim.tv_nsec, before.st_ctim.tv_nsec);
    QString err;
    // A missing file yields false and a text with a fixed prefix, so callers can recognise the
    // failure whatever detail follows the colon.
    EXPECT_FALSE(makeDownloadReadable(dir.file("missing"), &err));
    EXPECT_TRUE(err.startsWith("download_chmod_failed:"));
}

} // namespace
