// The upload manifest service against a real database and real chunk files: batches, on-disk
// inspection and verified digests, the commit against the recomputed Merkle root, the final-file
// hashes and the verified mark.
#include "upload/kivs_upload_fixture.h"
#include "support/kivs_test_support.h"

#include <QElapsedTimer>

#include <atomic>
#include <thread>

namespace {

using kivsuploadtest::merkleRootOf;
using kivsuploadtest::sha256Hex;
using kivsuploadtest::UploadDb;

// Takes the manifest service through its whole path and checks error codes, JSON results and
// stored values at each step. Entries are declared with appendBatch, chunks are checked with
// inspectChunkOnDisk and stored with recordVerifiedChunk, and commit then compares roots;
// finalHashes and markVerified build on the committed state. Most tests use the same ten bytes, so
// a wrong length, index or digest stands out against a known layout. Files of the whole-file
// scheme run alongside to show where the manifest rules do not apply.
const QString kMerkle = QStringLiteral("chunk-merkle-v1");
// Files of this scheme carry a client digest of the whole content and have no manifest; batches
// for them are refused.
const QString kWhole = QStringLiteral("whole-sha256-v0");
const QByteArray kTen("0123456789");  // three chunks of 4, 4 and 2 bytes

QJsonObject entry(int idx, qint64 length, const QString &sha)
{
    // Nothing is checked here, so the tests can form entries with a negative index, a wrong length
    // or a malformed digest.
    return QJsonObject{{"chunkIdx", idx}, {"chunkLength", length}, {"chunkSha256", sha}};
}

QJsonArray entriesOf(const QByteArray &content, qint64 chunkSize)
{
    QJsonArray out;
    // Stops at the first offset at or past the end: 0, 4 and 8 are taken for ten bytes, 12 is not.
    // Empty content gives an empty array.
    for (int i = 0; i * chunkSize < content.size(); ++i) {
        const QByteArray c = content.mid(i * chunkSize, chunkSize);
        out.append(entry(i, c.size(), sha256Hex(c)));
    }
    return out;
}

// TEST_F uses the class name as the suite name, so the empty subclass groups these tests apart
// from other users of the fixture.
class Manifest : public UploadDb {};

TEST_F(Manifest, BatchRefusesEntriesThatDoNotFitTheLayout)
{
    const qint64 task = addTask();
    // The correct digest of the last chunk, so that an entry using it fails for its index or
    // length and not for its digest.
    const QString good2 = sha256Hex("89");
    struct Case {
        const char *name;
        QJsonArray entries;
        const char *code;
    };
    // The layout allows indexes 0 to 2 and leaves 10 - 2 * 4 = 2 bytes for the last chunk, so
    // index 3 and length 4 for chunk 2 are both refused. Malformed fields and lengths that do not
    // fit have separate codes.
    const Case cases[] = {
        {"empty", QJsonArray{}, "bad_manifest_batch"},
        {"upper-case digest", QJsonArray{entry(2, 2, good2.toUpper())}, "bad_manifest_chunk"},
        {"index past the end", QJsonArray{entry(3, 2, good2)}, "bad_manifest_chunk"},
        {"negative index", QJsonArray{entry(-1, 4, good2)}, "bad_manifest_chunk"},
        {"short digest", QJsonArray{entry(2, 2, good2.left(63))}, "bad_manifest_chunk"},
        {"full length for the last chunk", QJsonArray{entry(2, 4, good2)}, "chunk_length_mismatch"},
        {"one bad entry in the middle", QJsonArray{entry(0, 4, sha256Hex("0123")), entry(1, 3, sha256Hex("4567")),
                                                   entry(2, 2, good2)},
         "chunk_length_mismatch"},
    };
    for (const Case &c : cases) {
        // A new file for each case, so the zero counts below cannot be affected by an earlier
        // case.
        const qint64 file = addFile(task, kTen, 4, kMerkle);
        QString err;
        EXPECT_FALSE(svc().appendBatch(file, c.entries, nullptr, &err)) << c.name;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
        // The case with a bad middle entry matters most here: its first entry is valid, yet no row
        // may remain. A batch is stored whole or not at all.
        EXPECT_EQ(count("SELECT COUNT(*) FROM task_file_chunk_hash WHERE file_pk=?", {file}), 0) << c.name;
        EXPECT_EQ(count("SELECT manifest_leaf_count FROM task_file WHERE id=?", {file}), 0) << c.name;
    }
    const qint64 whole = addFile(task, kTen, 4, kWhole);
    QString err;
    // The entries fit the layout, so the refusal comes from the file's scheme.
    EXPECT_FALSE(svc().appendBatch(whole, entriesOf(kTen, 4), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("hash_scheme_fields_conflict"));
}

TEST_F(Manifest, BatchTakesUpTo128EntriesAndRepeatsChangeNothing)
{
    const qint64 task = addTask();
    // One chunk more than a batch may carry, so the full list tests the limit and its first 128
    // entries test the largest accepted size.
    const QByteArray big(129 * 4, 'x');
    const qint64 file = addFile(task, big, 4, kMerkle);
    QJsonArray all = entriesOf(big, 4);
    QJsonArray first128;
    for (int i = 0; i < 128; ++i)
        first128.append(all.at(i));
    QString err;
    // Every entry fits the layout; only their number is refused.
    EXPECT_FALSE(svc().appendBatch(file, all, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("bad_manifest_batch"));
    QJsonObject result;
    ASSERT_TRUE(svc().appendBatch(file, first128, &result, &err)) << err.toStdString();
    EXPECT_EQ(result.value("manifestLeafCount").toInt(), 128);
    EXPECT_EQ(result.value("chunkCnt").toInt(), 129);
    EXPECT_EQ(result.value("manifestState").toString(), QStringLiteral("building"));
    // The count stays at 128 and does not grow to 256, so a client that lost the answer can send
    // the same batch again.
    ASSERT_TRUE(svc().appendBatch(file, first128, &result, &err)) << err.toStdString();
    EXPECT_EQ(result.value("manifestLeafCount").toInt(), 128);

    // Surrounding blanks are trimmed; the text of a number is a length.
    const qint64 other = addFile(task, kTen, 4, kMerkle);
    QJsonObject padded{{"chunkIdx", 2}, {"chunkLength", "2"}, {"chunkSha256", "  " + sha256Hex("89") + " "}};
    ASSERT_TRUE(svc().appendBatch(other, QJsonArray{padded}, &result, &err)) << err.toStdString();
    // The stored text equals the bare digest, so the blanks are gone before the row is written.
    EXPECT_EQ(value("SELECT client_sha256 FROM task_file_chunk_hash WHERE file_pk=?", {other}).toString(),
              sha256Hex("89"));
}

TEST_F(Manifest, CommittedManifestAcceptsOnlyRepeatedEntries)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    uploadAndCommit(task, file, kTen, 4);
    QJsonObject result;
    QString err;
    // Repeating known entries still succeeds after the commit and reports the committed state with
    // the same three leaves.
    ASSERT_TRUE(svc().appendBatch(file, entriesOf(kTen, 4), &result, &err)) << err.toStdString();
    EXPECT_EQ(result.value("manifestState").toString(), QStringLiteral("committed"));
    EXPECT_EQ(result.value("manifestLeafCount").toInt(), 3);
    // The length is right for chunk 0, so only the differing digest can cause the refusal.
    EXPECT_FALSE(svc().appendBatch(file, QJsonArray{entry(0, 4, sha256Hex("xxxx"))}, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_hash_conflict"));
}

TEST_F(Manifest, BatchRetriesALockedDatabaseWithoutHoldingTheUploadMutex)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    // A second connection to the same database plays the competing writer.
    KivsDb other(cfg);
    QString err;
    ASSERT_TRUE(other.open(&err));
    QSqlQuery lockq(other.db());
    ASSERT_TRUE(lockq.exec("PRAGMA busy_timeout=0"));
    // BEGIN IMMEDIATE takes SQLite's write lock at once and not at the first write, so the lock is
    // in place before the worker starts.
    ASSERT_TRUE(lockq.exec("BEGIN IMMEDIATE"));
    ASSERT_TRUE(exec("PRAGMA busy_timeout=0"));

    std::atomic<bool> done{false};
    std::atomic<int> lockMet{0};
    // Starts as true so that a worker that fails to open its connection makes the later check
    // fail, where false would let it pass unnoticed. It needs no atomic, because it is read only
    // after the join.
    bool ok = true;
    QString batchErr;
    QElapsedTimer timer;
    timer.start();
    std::thread worker([&] {
        // Qt allows a database connection to be used only in the thread that created it, so the
        // worker opens its own.
        KivsDb own(cfg);
        QString openErr;
        if (!own.open(&openErr) || !kivstest::countLockEncounters(own.db(), &lockMet))
            return;
        ok = KivsUploadManifestService(own.db()).appendBatch(file, entriesOf(kTen, 4), nullptr, &batchErr);
        done = true;
    });
    // The batch has run into the lock and backs off; meanwhile the node's other uploads can take
    // the mutex.
    EXPECT_TRUE(kivstest::waitUntil([&] { return lockMet.load() > 0 || done; }, 10000, 5));
    // The done flag goes along with the mutex because taking it after the batch has ended would
    // say nothing about the back-off sleeps.
    const bool taken = kivstest::mutexFreeBefore(kivsUploadControlWriteMutex(), done, 5000);
    // The join comes before the rollback, so the lock outlasts every attempt, and before ok and
    // batchErr are read, so the worker's writes are visible.
    worker.join();
    lockq.exec("ROLLBACK");
    EXPECT_FALSE(ok);
    EXPECT_TRUE(kivsIsSqliteLockedError(batchErr)) << batchErr.toStdString();
    // The prefix places the failure at the start of the transaction, before any entry was written.
    EXPECT_TRUE(batchErr.startsWith("manifest_batch_tx_begin_failed:")) << batchErr.toStdString();
    EXPECT_GE(timer.elapsed(), 4000) << "fourteen attempts with their back-off";
    // The exact count catches both a lost retry and an attempt that meets the lock more than once.
    EXPECT_EQ(lockMet.load(), 14) << "each attempt met the lock";
    EXPECT_TRUE(taken) << "the mutex stayed held through the back-off sleeps";
}

TEST_F(Manifest, InspectionChecksLengthDigestAndManifestEntry)
{
    const qint64 task = addTask();
    const qint64 merkle = addFile(task, kTen, 4, kMerkle);
    const qint64 whole = addFile(task, kTen, 4, kWhole);
    writeChunk(merkle, 0, "0123");
    writeChunk(merkle, 1, "45678");  // one byte too long
    writeChunk(merkle, 2, "89");
    writeChunk(whole, 2, "89");
    // One byte short for a middle chunk, which a file without claimed lengths can reveal only
    // through its layout.
    writeChunk(whole, 1, "456");
    const QString s0 = sha256Hex("0123");
    const QString s2 = sha256Hex("89");
    // A manifest row for chunk 0 that declares other bytes.
    ASSERT_TRUE(svc().appendBatch(merkle, QJsonArray{entry(0, 4, sha256Hex("abcd"))}, nullptr, nullptr));
    struct Case {
        const char *name;
        qint64 file;
        int idx;
        qint64 length;
        QString sha;
        const char *code;  // empty: accepted
        // Zero for every refusal, whatever length was declared or found on disk.
        qint64 expectLength;
        bool hashVerified;
    };
    // Merkle files must bring a length and a digest that match the layout, the stored bytes and
    // any manifest entry. Whole-file uploads must bring neither: length -1 with a null digest
    // means no claim, and the stored size is then checked against the layout, so 3 bytes for chunk
    // 1 are refused where 4 are due.
    const Case cases[] = {
        {"last chunk of 2 bytes", merkle, 2, 2, s2, "", 2, true},
        {"declared length of a full chunk", merkle, 2, 4, s2, "chunk_length_mismatch", 0, false},
        {"stored file too long", merkle, 1, 4, sha256Hex("4567"), "chunk_length_mismatch", 0, false},
        {"upper-case digest", merkle, 2, 2, s2.toUpper(), "bad_chunk_sha256", 0, false},
        {"bytes differ from the digest", merkle, 2, 2, sha256Hex("98"), "chunk_hash_mismatch", 0, false},
        {"manifest entry disagrees", merkle, 0, 4, s0, "chunk_hash_conflict", 0, false},
        {"index past the end", merkle, 3, 2, s2, "not_found", 0, false},
        {"whole file without claims", whole, 2, -1, QString(), "", 2, false},
        {"whole file with a digest", whole, 2, -1, s2, "hash_scheme_fields_conflict", 0, false},
        {"whole file with a length", whole, 2, 2, QString(), "hash_scheme_fields_conflict", 0, false},
        {"whole file short chunk", whole, 1, -1, QString(), "bad_chunk_size", 0, false},
        {"whole file missing chunk", whole, 0, -1, QString(), "not_found", 0, false},
    };
    for (const Case &c : cases) {
        KivsUploadChunkInspection in;
        // A value no case expects, so a refusal that left the caller's structure as it was would
        // be noticed.
        in.chunkLength = 99;
        QString err;
        const bool ok = svc().inspectChunkOnDisk(c.file, c.idx, c.length, c.sha, chunkFile(c.file, c.idx), &in, &err);
        EXPECT_EQ(ok, QByteArray(c.code).isEmpty()) << c.name << " " << err.toStdString();
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
        EXPECT_EQ(in.chunkLength, c.expectLength) << c.name;
        EXPECT_EQ(in.hashVerified, c.hashVerified) << c.name;
        // An accepted chunk of a whole-file upload has a length but no digest, so acceptance alone
        // does not mean the hash was checked.
        EXPECT_EQ(in.sha256.isEmpty(), !c.hashVerified) << c.name;
    }
    // Inspection only reads; storing the verified digest is the separate step of
    // recordVerifiedChunk.
    EXPECT_EQ(count("SELECT COUNT(*) FROM task_file_chunk_hash WHERE verified_sha256 IS NOT NULL"), 0);
}

TEST_F(Manifest, VerifiedDigestIsRecordedOnce)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    writeChunk(file, 2, "89");
    KivsUploadChunkInspection in;
    QString err;
    ASSERT_TRUE(svc().inspectChunkOnDisk(file, 2, 2, sha256Hex("89"), chunkFile(file, 2), &in, &err));
    ASSERT_TRUE(svc().recordVerifiedChunk(file, 2, in, &err)) << err.toStdString();
    // Sets a time the clock cannot give now, so a second record that rewrote the row would show up
    // as a changed value.
    exec("UPDATE task_file_chunk_hash SET verified_at=1 WHERE file_pk=?", {file});
    ASSERT_TRUE(svc().recordVerifiedChunk(file, 2, in, &err)) << err.toStdString();
    EXPECT_EQ(count("SELECT verified_at FROM task_file_chunk_hash WHERE file_pk=? AND chunk_idx=2", {file}), 1);
    bool verified = false;
    ASSERT_TRUE(svc().isChunkVerified(file, 2, &verified, &err));
    EXPECT_TRUE(verified);
    // Chunk 1 has no row. That is a valid answer of false, not an error, unlike the missing file
    // below.
    ASSERT_TRUE(svc().isChunkVerified(file, 1, &verified, &err));
    EXPECT_FALSE(verified);

    // An entry that declares other bytes refuses the record.
    const qint64 other = addFile(task, kTen, 4, kMerkle);
    ASSERT_TRUE(svc().appendBatch(other, QJsonArray{entry(2, 2, sha256Hex("98"))}, nullptr, &err));
    // The inspection result carries the digest of "89" while this file's entry declares that of
    // "98", so recording compares against the stored entry and does not replace it.
    EXPECT_FALSE(svc().recordVerifiedChunk(other, 2, in, &err));
    EXPECT_EQ(err, QStringLiteral("chunk_hash_conflict"));

    // A "whole-sha256-v0" file is never verified, whatever rows it has; a missing file is not found.
    const qint64 whole = addFile(task, kTen, 4, kWhole);
    // Written directly, because the row has to hold a verified digest although the file's scheme
    // has no manifest.
    insert("task_file_chunk_hash", {{"file_pk", whole}, {"chunk_idx", 0}, {"chunk_length", 4},
                                    {"client_sha256", sha256Hex("0123")}, {"verified_sha256", sha256Hex("0123")},
                                    {"created_at", 1}, {"updated_at", 1}});
    ASSERT_TRUE(svc().isChunkVerified(whole, 0, &verified, &err));
    EXPECT_FALSE(verified);
    EXPECT_FALSE(svc().isChunkVerified(999999, 0, &verified, &err));
    EXPECT_EQ(err, QStringLiteral("not_found"));
}

TEST_F(Manifest, CommitNeedsEveryChunkVerifiedAndTheSameRoot)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    const QString root = merkleRootOf(kTen, 4);
    QString err;
    // The manifest is still empty, yet the answer concerns the root's form, so that check comes
    // before the one for completeness.
    EXPECT_FALSE(svc().commit(file, 3, root.toUpper(), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("bad_merkle_root"));
    ASSERT_TRUE(svc().appendBatch(file, entriesOf(kTen, 4), nullptr, &err)) << err.toStdString();
    // Chunks 0 and 1 verified on disk, chunk 2 not yet.
    for (int i = 0; i < 2; ++i) {
        const QByteArray c = kTen.mid(i * 4, 4);
        writeChunk(file, i, c);
        KivsUploadChunkInspection in;
        ASSERT_TRUE(svc().inspectChunkOnDisk(file, i, 4, sha256Hex(c), chunkFile(file, i), &in, &err));
        ASSERT_TRUE(svc().recordVerifiedChunk(file, i, in, &err));
    }
    // All three entries are declared but only two are verified on disk; declaring a chunk is not
    // enough.
    EXPECT_FALSE(svc().commit(file, 3, root, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("manifest_incomplete"));
    // Chunk 2 is still unverified here, so the differing count is reported ahead of the missing
    // verification.
    EXPECT_FALSE(svc().commit(file, 2, root, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("manifest_leaf_count_mismatch"));
    writeChunk(file, 2, "89");
    KivsUploadChunkInspection in;
    ASSERT_TRUE(svc().inspectChunkOnDisk(file, 2, 2, sha256Hex("89"), chunkFile(file, 2), &in, &err));
    ASSERT_TRUE(svc().recordVerifiedChunk(file, 2, in, &err));
    // The root of content that differs in its last byte only: well formed and built from three
    // leaves, so nothing but the comparison with the recomputed root can refuse it.
    EXPECT_FALSE(svc().commit(file, 3, merkleRootOf("0123456788", 4), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("merkle_root_mismatch"));
    // A refused root leaves the manifest open, which lets the correct commit below succeed.
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {file}).toString(), QStringLiteral("building"));

    QJsonObject result;
    ASSERT_TRUE(svc().commit(file, 3, root, &result, &err)) << err.toStdString();
    // Compares the whole object, so an added or missing key fails as well.
    EXPECT_EQ(result, (QJsonObject{{"manifestState", "committed"}, {"manifestLeafCount", 3}, {"merkleRoot", root}}));
    // In SQL, joining with NULL gives NULL, so this one value also proves that both roots were
    // stored.
    EXPECT_EQ(value("SELECT merkle_root_client || merkle_root_server FROM task_file WHERE id=?", {file}).toString(),
              root + root);
    // Repeated: accepted unchanged; another root or count is refused.
    ASSERT_TRUE(svc().commit(file, 3, root, &result, &err));
    EXPECT_EQ(result.value("manifestState").toString(), QStringLiteral("committed"));
    EXPECT_FALSE(svc().commit(file, 3, merkleRootOf("0123456788", 4), nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("merkle_root_mismatch"));
    EXPECT_FALSE(svc().commit(file, 4, root, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("manifest_leaf_count_mismatch"));
}

TEST_F(Manifest, RowsAddedByAcknowledgementsCountOnlyAfterTheNextBatch)
{
    const qint64 task = addTask();
    const qint64 file = addFile(task, kTen, 4, kMerkle);
    QString err;
    // No batch is sent; the rows come from recording verified chunks alone.
    for (int i = 0; i < 3; ++i) {
        const QByteArray c = kTen.mid(i * 4, 4);
        writeChunk(file, i, c);
        KivsUploadChunkInspection in;
        ASSERT_TRUE(svc().inspectChunkOnDisk(file, i, c.size(), sha256Hex(c), chunkFile(file, i), &in, &err));
        ASSERT_TRUE(svc().recordVerifiedChunk(file, i, in, &err));
    }
    const QString root = merkleRootOf(kTen, 4);
    // Three verified rows exist, but the file's stored leaf count was not refreshed by recording
    // them, so the commit still finds the manifest incomplete.
    EXPECT_FALSE(svc().commit(file, 3, root, nullptr, &err));
    EXPECT_EQ(err, QStringLiteral("manifest_incomplete"));
    // Repeats one known entry and adds no row. The batch counts the file's rows afresh, which
    // brings the count to 3 and lets the same commit pass.
    ASSERT_TRUE(svc().appendBatch(file, QJsonArray{entry(0, 4, sha256Hex("0123"))}, nullptr, &err));
    EXPECT_TRUE(svc().commit(file, 3, root, nullptr, &err)) << err.toStdString();
}

TEST_F(Manifest, FinalHashesReadTheAssembledFileOnce)
{
    const qint64 task = addTask();
    const qint64 merkle = addFile(task, kTen, 4, kMerkle);
    const qint64 whole = addFile(task, kTen, 4, kWhole);
    const QString path = dir.file("final");
    // Each call replaces the file, and f closes when the lambda returns, so finalHashes reads the
    // complete bytes.
    const auto writeFinal = [&](const QByteArray &bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    };
    writeFinal(kTen);
    QString sha, root, err;
    // The assembled bytes are correct; only the uncommitted manifest stands in the way. The
    // whole-file upload needs no such step and returns a digest with an empty root.
    EXPECT_FALSE(svc().finalHashes(merkle, path, &sha, &root, &err));
    EXPECT_EQ(err, QStringLiteral("manifest_not_committed"));
    ASSERT_TRUE(svc().finalHashes(whole, path, &sha, &root, &err)) << err.toStdString();
    EXPECT_EQ(sha, sha256Hex(kTen));
    EXPECT_TRUE(root.isEmpty());

    uploadAndCommit(task, merkle, kTen, 4);
    ASSERT_TRUE(svc().finalHashes(merkle, path, &sha, &root, &err)) << err.toStdString();
    EXPECT_EQ(sha, sha256Hex(kTen));
    EXPECT_EQ(root, merkleRootOf(kTen, 4));

    struct Case {
        const char *name;
        QByteArray bytes;
        const char *code;
    };
    // Eleven and nine bytes fail against the expected size of ten. The altered content keeps the
    // size, so only its Merkle root gives it away.
    const Case cases[] = {{"one byte longer", kTen + "x", "final_size_mismatch"},
                          {"one byte shorter", kTen.left(9), "final_size_mismatch"},
                          {"altered bytes", "0123456788", "merkle_root_mismatch"}};
    for (const Case &c : cases) {
        writeFinal(c.bytes);
        EXPECT_FALSE(svc().finalHashes(merkle, path, &sha, &root, &err)) << c.name;
        EXPECT_EQ(err, QLatin1String(c.code)) << c.name;
        // The successful call above filled sha, so an empty value shows that a refusal clears the
        // output and leaves no old digest behind.
        EXPECT_TRUE(sha.isEmpty()) << c.name;
    }
    // A "whole-sha256-v0" file of altered bytes: its digest differs from the one the client gave,
    // which is what finalisation compares.
    writeFinal("0123456788");
    // The call succeeds on altered bytes because this scheme has no root to compare; the caller
    // has to compare the digest.
    ASSERT_TRUE(svc().finalHashes(whole, path, &sha, &root, &err));
    EXPECT_NE(sha, value("SELECT sha256_client FROM task_file WHERE id=?", {whole}).toString());
    EXPECT_FALSE(svc().finalHashes(whole, dir.file("absent"), &sha, &root, &err));
    EXPECT_EQ(err, QStringLiteral("hash_open_failed"));
}

TEST_F(Manifest, MarkVerifiedNeedsTheCommittedServerRoot)
{
    const qint64 task = addTask();
    const qint64 merkle = addFile(task, kTen, 4, kMerkle);
    const qint64 whole = addFile(task, kTen, 4, kWhole);
    uploadAndCommit(task, merkle, kTen, 4);
    QString err;
    EXPECT_FALSE(svc().markVerified(merkle, merkleRootOf("0123456788", 4), &err));
    EXPECT_EQ(err, QStringLiteral("merkle_root_mismatch"));
    // A wrong root leaves the state at committed, so the correct root can still be given
    // afterwards.
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {merkle}).toString(), QStringLiteral("committed"));
    ASSERT_TRUE(svc().markVerified(merkle, merkleRootOf(kTen, 4), &err)) << err.toStdString();
    // Marking twice with the same root succeeds, so the step can be repeated after an
    // interruption.
    ASSERT_TRUE(svc().markVerified(merkle, merkleRootOf(kTen, 4), &err)) << err.toStdString();
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {merkle}).toString(), QStringLiteral("verified"));
    // For a whole-file upload the root is not compared and the call changes nothing: any text is
    // accepted and the state stays legacy.
    ASSERT_TRUE(svc().markVerified(whole, QStringLiteral("anything"), &err));
    EXPECT_EQ(value("SELECT manifest_state FROM task_file WHERE id=?", {whole}).toString(), QStringLiteral("legacy"));
}

} // namespace
