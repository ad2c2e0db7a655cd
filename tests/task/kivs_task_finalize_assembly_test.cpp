// Final file assembly and the start-up storage probe: the clone with its copy fallback on the
// ordinary file system, the xfs_io reflink run (with stand-in programs that lie, fail and hang)
// and its concatenation fallback, and real reflinks on a loop-mounted XFS image where the machine
// lets the test mount one, with a power cut after publication. Also the crypto metadata JSON and
// sidecar.
#include "support/kivs_small_volume.h"
#include "support/kivs_test_support.h"
#include "support/kivs_xfs_volume.h"
#include "task/kivs_task.h"
#include "task/kivs_task_crypto_meta.h"
#include "task/kivs_task_finalize.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>

namespace {

using kivstest::TempDir;

// Repeatable filler. As 131 is odd, the bytes run through all 256 values before they repeat; with
// seed 3 they start 3, 134, 9. The product stays within int for the sizes used here, the largest
// being 1 << 20.
QByteArray bytesOf(int size, char seed)
{
    QByteArray b(size, '\0');
    for (int i = 0; i < size; ++i)
        b[i] = static_cast<char>((i * 131 + seed) & 0xff);
    return b;
}

// Makes missing parent folders and replaces what the file held. The ASSERT leaves only this
// helper: after a failed open the test is marked failed, but the caller runs on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

// A file that cannot be opened reads as empty, just like an empty one. Comparing with non-empty
// content therefore also proves that the file exists.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A shell script standing in for xfs_io; its body decides what the "run" does.
QString fakeProgram(const TempDir &dir, const QString &name, const QString &body)
{
    // The script is written like any other file and gets its execute bit afterwards; without that
    // bit it could not be started, and the case would turn into one of a missing program.
    const QString path = dir.file(name);
    writeFile(path, ("#!/bin/sh\n" + body + "\n").toUtf8());
    QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

// Chunks of `content` in `chunkSize` pieces under dir/chunk/; the assembly of them into dir/final.
KivsFinalAssembly chunksOf(const TempDir &dir, const QByteArray &content, int chunkSize)
{
    // For 10000 bytes in chunks of 4096 the rounded-up count is (10000 + 4095) / 4096 = 3. The
    // pieces hold 4096, 4096 and 1808 bytes, as mid() stops at the end of the content.
    KivsFinalAssembly a;
    a.chunkSize = chunkSize;
    a.size = content.size();
    a.chunkCount = static_cast<int>((content.size() + chunkSize - 1) / chunkSize);
    for (int i = 0; i < a.chunkCount; ++i) {
        // The index is padded with zeros to six digits, as in 000002. The test of the reflink
        // command expects these very names in its arguments.
        const QString path = dir.file(QStringLiteral("chunk/%1").arg(i, 6, 10, QLatin1Char('0')));
        writeFile(path, content.mid(i * chunkSize, chunkSize));
        a.chunkPaths << path;
    }
    a.finalPath = dir.file(QStringLiteral("final"));
    a.timeoutMs = 5000;
    return a;
}

// Physical start of a file's first extent (FIEMAP), or -1.
qint64 firstPhysicalExtent(const QString &path)
{
    // Two files with the same physical start share that block, which is how the tests tell a
    // reflink from a copy. A failure gives -1 for either file, so equality by itself proves
    // nothing unless one of the values is also known not to be negative.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY);
    if (fd < 0)
        return -1;
    // The kernel writes the extents straight after the header, so the buffer has room for four
    // behind it. It is aligned for the 64-bit fields, and zeroed so that the start offset is 0 and
    // the reserved fields are clear.
    alignas(8) char buf[sizeof(struct fiemap) + 4 * sizeof(struct fiemap_extent)] = {};
    auto *map = reinterpret_cast<struct fiemap *>(buf);
    map->fm_length = ~0ULL;
    map->fm_extent_count = 4;
    // Freshly written data may not have a place on the disk yet. This flag has the file written
    // out first, so that the physical address is real.
    map->fm_flags = FIEMAP_FLAG_SYNC;
    const int rc = ::ioctl(fd, FS_IOC_FIEMAP, map);
    ::close(fd);
    // A file without extents, such as an empty one, has no first extent to report.
    if (rc != 0 || map->fm_mapped_extents == 0)
        return -1;
    return static_cast<qint64>(map->fm_extents[0].fe_physical);
}

TEST(FinalAssembly, OneChunkIsCopiedWhereTheVolumeCannotCloneAndTheErrorEndsEmpty)
{
    TempDir dir;
    const QByteArray content = bytesOf(100000, 3);
    writeFile(dir.file("src"), content);
    // Filled beforehand, so that the empty string afterwards shows the copy path cleared it. A
    // successful clone leaves it alone, as the XFS test checks.
    QString err = QStringLiteral("left over");
    ASSERT_TRUE(cloneOrCopyFile(dir.file("src"), dir.file("dst"), &err));
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();  // the temp dir's file system has no reflink
    EXPECT_EQ(readFile(dir.file("dst")), content);
    EXPECT_EQ(readFile(dir.file("src")), content);
    // An existing destination is replaced, never appended to.
    writeFile(dir.file("dst"), bytesOf(300000, 9));
    ASSERT_TRUE(cloneOrCopyFile(dir.file("src"), dir.file("dst"), &err));
    EXPECT_EQ(readFile(dir.file("dst")), content);
}

TEST(FinalAssembly, CopyRefusalsNameTheirPath)
{
    TempDir dir;
    QString err;
    // With no source the destination must not come into being, not even as an empty file.
    EXPECT_FALSE(cloneOrCopyFile(dir.file("missing"), dir.file("dst"), &err));
    EXPECT_EQ(err, QStringLiteral("copy_open_src_failed:") + dir.file("missing"));
    EXPECT_FALSE(QFileInfo::exists(dir.file("dst")));
    writeFile(dir.file("src"), "x");
    // The missing folder is not created for the caller; the copy fails on opening the destination.
    EXPECT_FALSE(cloneOrCopyFile(dir.file("src"), dir.file("no/such/dir/dst"), &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("copy_open_dst_failed:"))) << err.toStdString();
}

// What happens when xfs_io is missing, fails, hangs or lies about its result: the concatenation
// builds the final every time, and the final is exactly the content.
TEST(FinalAssembly, EveryReflinkFailureFallsBackToConcatenation)
{
    struct Case {
        const char *name;
        const char *body; // empty: no such program
        int timeoutMs;
    };
    // In the scripts, "for last; do :; done" runs through the arguments and leaves the last one,
    // the file to be built, in $last. The short result is 3 bytes instead of 10000 with exit code
    // 0, so the exit code alone must not be taken as success. The hanging program sleeps 30
    // seconds against a limit of 300 milliseconds, which keeps the test short and proves that the
    // limit is applied.
    const Case cases[] = {
        {"missing program", "", 5000},
        {"non-zero exit", "exit 3", 5000},
        {"crash", "kill -SEGV $$", 5000},
        {"exit 0 with a short result", "for last; do :; done; printf abc > \"$last\"; exit 0", 5000},
        {"exit 0 without a result", "exit 0", 5000},
        {"hangs", "sleep 30", 300},
    };
    for (const Case &c : cases) {
        TempDir dir;
        const QByteArray content = bytesOf(10000, 5);
        KivsFinalAssembly a = chunksOf(dir, content, 4096);
        a.timeoutMs = c.timeoutMs;
        // An empty body gives a path at which nothing was ever created.
        a.xfsIoProgram = *c.body ? fakeProgram(dir, "xfs_io", QString::fromLatin1(c.body)) : dir.file("no-xfs-io");
        QString err;
        // Starts as true, so that the false below must have been written by the assembly. The test
        // of a working run starts it as false for the same reason.
        bool reflinked = true;
        ASSERT_TRUE(assembleFinalFromChunks(a, &err, &reflinked)) << c.name << " " << err.toStdString();
        EXPECT_FALSE(reflinked) << c.name;
        // Comparing the whole content also shows that nothing of a failed run, such as the "abc",
        // is left in the final.
        EXPECT_EQ(readFile(a.finalPath), content) << c.name;
    }
}

TEST(FinalAssembly, TheReflinkCommandLaysChunksEndToEnd)
{
    TempDir dir;
    const QByteArray content = bytesOf(10000, 7);
    KivsFinalAssembly a = chunksOf(dir, content, 4096);
    // Records its arguments, builds the file the way the commands say and reports each command
    // linked, as xfs_io does.
    a.xfsIoProgram = fakeProgram(dir, "xfs_io", QStringLiteral("printf '%s\\n' \"$@\" > %1; for last; do :; done; "
                                                               "cat %2 > \"$last\"; for c in %2; do "
                                                               "echo \"linked 1/1 bytes at offset 0\"; done")
                                                    .arg(dir.file("args"), a.chunkPaths.join(QLatin1Char(' '))));
    QString err;
    bool reflinked = false;
    ASSERT_TRUE(assembleFinalFromChunks(a, &err, &reflinked)) << err.toStdString();
    EXPECT_TRUE(reflinked);
    EXPECT_EQ(readFile(a.finalPath), content);
    const QStringList args = QString::fromUtf8(readFile(dir.file("args"))).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    // The chunks are laid into a temporary beside the final, renamed over it once complete. They
    // are named relative to their folder, xfs_io's working directory: xfs_io splits a command at
    // blanks, which the data root's path may hold.
    ASSERT_EQ(args.size(), 8);
    // A command names the chunk, the offset in it, the offset in the final and the length. The
    // target offset grows by the chunk size, 0, 4096, 8192, and the last length is what remains:
    // 10000 - 8192 = 1808.
    EXPECT_EQ(args.mid(0, 7), (QStringList{"-f", "-c", "reflink 000000 0 0 4096", "-c", "reflink 000001 0 4096 4096",
                                           "-c", "reflink 000002 0 8192 1808"}));
    EXPECT_EQ(QFileInfo(args[7]).absolutePath(), QFileInfo(a.finalPath).absolutePath());
    EXPECT_NE(args[7], a.finalPath);
    // The temporary's name is gone because it was renamed, not copied, to the final.
    EXPECT_FALSE(QFileInfo::exists(args[7]));
}

TEST(FinalAssembly, ConcatenationRefusesMissingAndShortChunksAndPublishesNothing)
{
    for (const bool shortChunk : {false, true}) {
        TempDir dir;
        KivsFinalAssembly a = chunksOf(dir, bytesOf(10000, 1), 4096);
        // A program that does not exist sends the assembly straight to the concatenation, whose
        // checks are meant here.
        a.xfsIoProgram = dir.file("no-xfs-io");
        if (shortChunk)
            writeFile(a.chunkPaths[1], bytesOf(4095, 1));
        else
            QFile::remove(a.chunkPaths[1]);
        QString err;
        EXPECT_FALSE(assembleFinalFromChunks(a, &err));
        // The middle chunk is the broken one, so the first has already been read when the error
        // appears. A chunk of 4095 bytes is one short of the 4096 expected and is refused, as is a
        // missing one; the error names the chunk's path.
        EXPECT_EQ(err, (shortChunk ? QStringLiteral("merge_chunk_size_mismatch:") : QStringLiteral("merge_open_chunk_failed:"))
                           + a.chunkPaths[1]);
        EXPECT_FALSE(QFileInfo::exists(a.finalPath));
        // Nothing whose name begins with "final" may remain, which covers a half-written temporary
        // as well as the final itself.
        EXPECT_EQ(QDir(dir.path()).entryList({"final*"}, QDir::Files | QDir::Hidden), QStringList());
    }
    // A last chunk whose computed length is negative is not compared.
    TempDir dir;
    KivsFinalAssembly a = chunksOf(dir, bytesOf(10000, 1), 4096);
    a.xfsIoProgram = dir.file("no-xfs-io");
    // Three chunks of 4096 with a total of 4000 give the last one a length of 4000 - 8192 = -4192.
    // With no usable length to compare, the chunk is taken whole and the final holds the full
    // 10000 bytes.
    a.size = 4000;
    QString err;
    EXPECT_TRUE(assembleFinalFromChunks(a, &err)) << err.toStdString();
    EXPECT_EQ(QFileInfo(a.finalPath).size(), 10000);
}

TEST(StorageProbe, CreatesTheDataRootAndLeavesNoProbeBehind)
{
    TempDir dir;
    KivsConfig config;
    // Three folder levels are missing, so the probe has to create the whole path and not just its
    // last part.
    config.dataRoot = dir.file("not/yet/there");
    QString err;
    ASSERT_TRUE(checkStorageFinalizeSupport(config, &err)) << err.toStdString();
    EXPECT_TRUE(QFileInfo(config.dataRoot).isDir());
    EXPECT_FALSE(QFileInfo::exists(config.dataRoot + "/.reflink_probe"));

    // A data root below a file cannot be created.
    writeFile(dir.file("plain"), "x");
    // "plain" is an ordinary file, and no folder can be made below one. The error names the data
    // root that was asked for.
    config.dataRoot = dir.file("plain/root");
    EXPECT_FALSE(checkStorageFinalizeSupport(config, &err));
    EXPECT_EQ(err, QStringLiteral("data_root_create_failed:") + config.dataRoot);
    // An unwritable data root: the probe directory cannot be made, nothing is left.
    QDir().mkpath(dir.file("ro"));
    // The guard has to live until the checks are done, so it is a named local. active() is
    // asserted because the refusal can be expected only if the folder really does not accept
    // writes.
    const kivstest::ReadOnlyDirectory readOnly(dir.file("ro"));
    ASSERT_TRUE(readOnly.active());
    config.dataRoot = dir.file("ro");
    EXPECT_FALSE(checkStorageFinalizeSupport(config, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("reflink_probe_dir_failed:"))) << err.toStdString();
    EXPECT_EQ(QDir(dir.file("ro")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

// A small XFS image with reflink, loop-mounted: assembly shares the chunks' extents for real, and
// what it publishes survives a power cut.
class XfsVolume : public ::testing::Test {
protected:
    // A machine that cannot mount the image skips the test with the reason given: GTEST_SKIP in
    // SetUp keeps the test body from running. The bodies can therefore rely on a mounted volume.
    void SetUp() override
    {
        volume = std::make_unique<kivstest::LoopXfsVolume>(dir.path());
        if (!volume->unavailable().isEmpty())
            GTEST_SKIP() << volume->unavailable().toStdString();
    }
    QString mountPoint() const { return volume->path(); }

    TempDir dir;
    // Declared after dir and so destroyed before it: the volume works in that folder and must be
    // gone before the folder is removed.
    std::unique_ptr<kivstest::LoopXfsVolume> volume;
};

TEST_F(XfsVolume, OneChunkIsClonedAndSharesItsExtents)
{
    const QByteArray content = bytesOf(1 << 20, 11);
    const QString src = mountPoint() + "/chunk";
    const QString dst = mountPoint() + "/final";
    writeFile(src, content);
    // Unlike after a copy, this text must still be there, which shows that the clone succeeded and
    // no fallback was taken.
    QString err = QStringLiteral("kept");
    ASSERT_TRUE(cloneOrCopyFile(src, dst, &err));
    EXPECT_EQ(err, QStringLiteral("kept"));  // a clone leaves the error as it was
    EXPECT_EQ(readFile(dst), content);
    EXPECT_EQ(readFile(src), content);
    EXPECT_EQ(firstPhysicalExtent(dst), firstPhysicalExtent(src));
    // Rules out that the two values above were equal because both were -1.
    EXPECT_GE(firstPhysicalExtent(src), 0);

    KivsConfig config;
    config.dataRoot = mountPoint() + "/data";
    ASSERT_TRUE(checkStorageFinalizeSupport(config, &err)) << err.toStdString();
    EXPECT_FALSE(QFileInfo::exists(config.dataRoot + "/.reflink_probe"));
}

// Also in a folder whose path holds blanks and quotes, as a data root's may.
TEST_F(XfsVolume, ChunksAreReflinkedByXfsIo)
{
    // The second name would break apart in a command split at blanks. It must hold no percent sign
    // followed by a digit, because the path below is built with chained arg() calls and the second
    // would replace it.
    for (const QString &folder : {QStringLiteral("data"), QStringLiteral("da ta 'x' \"y\"")}) {
        // Three full chunks and a last one of 1000 bytes, so the short end is linked as well.
        const QByteArray content = bytesOf(3 * 65536 + 1000, 13);
        KivsFinalAssembly a;
        a.chunkSize = 65536;
        a.size = content.size();
        a.chunkCount = 4;
        for (int i = 0; i < a.chunkCount; ++i) {
            const QString path = mountPoint() + QStringLiteral("/%1/chunk/%2").arg(folder).arg(i, 6, 10, QLatin1Char('0'));
            writeFile(path, content.mid(i * a.chunkSize, a.chunkSize));
            a.chunkPaths << path;
        }
        a.finalPath = mountPoint() + QStringLiteral("/%1/final").arg(folder);
        QString err;
        bool reflinked = false;
        ASSERT_TRUE(assembleFinalFromChunks(a, &err, &reflinked)) << folder.toStdString() << " " << err.toStdString();
        // Needed beside the comparison of the content, since the concatenation would produce the
        // same bytes without sharing anything.
        EXPECT_TRUE(reflinked) << folder.toStdString();
        EXPECT_EQ(readFile(a.finalPath), content) << folder.toStdString();
        EXPECT_EQ(firstPhysicalExtent(a.finalPath), firstPhysicalExtent(a.chunkPaths[0])) << folder.toStdString();
        // The chunks are read once more to show that linking them into the final did not change
        // them.
        for (int i = 0; i < a.chunkCount; ++i)
            EXPECT_EQ(readFile(a.chunkPaths[i]), content.mid(i * a.chunkSize, a.chunkSize)) << folder.toStdString();
    }
}

// A final published by a clone or by a reflink of its chunks is there, whole, after a power cut
// that follows the publication: its name reached the disk with its bytes.
TEST_F(XfsVolume, APublishedFinalSurvivesAPowerCut)
{
    const QByteArray content = bytesOf(3 * 65536 + 1000, 17);
    struct Case {
        const char *name;
        std::function<bool(const QString &final, QString *err)> publish;
    };
    const QString chunkDir = mountPoint() + "/chunk";
    // The lambdas hold references to chunkDir and content, locals of this test that outlive the
    // loop which calls them.
    const Case cases[] = {
        {"one file cloned",
         [&](const QString &final, QString *err) { return cloneOrCopyFile(chunkDir + "/whole", final, err); }},
        {"chunks reflinked",
         [&](const QString &final, QString *err) {
             KivsFinalAssembly a;
             a.chunkSize = 65536;
             a.size = content.size();
             a.chunkCount = 4;
             for (int i = 0; i < a.chunkCount; ++i)
                 a.chunkPaths << chunkDir + QStringLiteral("/%1").arg(i);
             a.finalPath = final;
             bool reflinked = false;
             // A final built by the concatenation counts as a failure here: the case is about the
             // reflink path, and the fallback would hide that it was never taken.
             return assembleFinalFromChunks(a, err, &reflinked) && reflinked;
         }},
    };
    // The sources are in place before the loop, so that a publication has nothing to do but make
    // its final from them. The chunk names, 0 to 3 without padding, must match those built in the
    // lambda above.
    writeFile(chunkDir + "/whole", content);
    for (int i = 0; i < 4; ++i)
        writeFile(chunkDir + QStringLiteral("/%1").arg(i), content.mid(i * 65536, 65536));
    QDir().mkpath(mountPoint() + "/final");
    // One power cut each: a later sync would carry an earlier publication's name to the disk.
    for (const Case &c : cases) {
        // Comes after the sources and the folder are written, so that just the publication lies
        // between this point and the cut.
        ASSERT_TRUE(volume->settle());
        const QString final = mountPoint() + "/final/" + QString::fromLatin1(c.name).replace(' ', '-');
        QString err;
        ASSERT_TRUE(c.publish(final, &err)) << c.name << " " << err.toStdString();
        // The test itself syncs nothing after publishing. If the final is there after the remount,
        // the publication alone brought it to the disk.
        ASSERT_TRUE(volume->cutPower());
        ASSERT_TRUE(volume->remount()) << volume->unavailable().toStdString();
        // The size is checked first, so that a lost or cut file shows as a plain number beside the
        // long byte comparison.
        EXPECT_EQ(QFileInfo(final).size(), content.size()) << c.name;
        EXPECT_EQ(readFile(final), content) << c.name;
    }
}

// ---- Crypto metadata JSON ----

KivsCryptoFileMeta sampleMeta()
{
    KivsCryptoFileMeta m;
    m.provider = QStringLiteral("rado");
    m.preferredProvider = QStringLiteral("rado");
    m.actualProvider = QStringLiteral("rado");
    m.fallbackProvider = QStringLiteral("rado");
    m.providerStatus = QStringLiteral("local");
    m.mode = QStringLiteral("localSoftwareKey");
    m.algorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");
    m.frameSize = 4096;
    // The lengths matter: the refusal table below rejects an IV of 15 or 17 bytes and a MAC of 31.
    // Likewise the two digests further down must be 64 lower-case hex characters, or every test
    // that starts from this sample fails.
    m.wrapIv = QByteArray(16, '\x01');
    m.wrappedKey = QByteArray(64, '\x02');
    m.wrappedKeyMac = QByteArray(32, '\x03');
    m.localWrapNodeId = QStringLiteral("node-a");
    m.providerNodeId = QStringLiteral("node-a");
    m.providerTaskId = QStringLiteral("T1");
    m.providerFileId = QStringLiteral("F000001");
    m.plainSha256 = QString(64, QLatin1Char('a'));
    m.cipherSha256 = QString(64, QLatin1Char('b'));
    return m;
}

TEST(CryptoMetaJson, RoundTripsEveryField)
{
    const KivsCryptoFileMeta m = sampleMeta();
    const QJsonObject json = cryptoMetaToJson(m);
    // Guards the stored format: a field added to or dropped from the JSON changes this number,
    // even where both directions of the conversion agree.
    EXPECT_EQ(json.size(), 21);
    KivsCryptoFileMeta back;
    QString err;
    ASSERT_TRUE(cryptoMetaFromJson(json, &back, &err)) << err.toStdString();
    // Comparing the JSON of both covers whatever is written. The two checks after it look at the
    // raw bytes, which pass through Base64 on the way.
    EXPECT_EQ(cryptoMetaToJson(back), json);
    EXPECT_EQ(back.wrappedKey, m.wrappedKey);
    EXPECT_EQ(back.wrapIv, m.wrapIv);
}

TEST(CryptoMetaJson, RefusesWhatCannotDecrypt)
{
    const QJsonObject good = cryptoMetaToJson(sampleMeta());
    const auto b64 = [](int n) { return QString::fromLatin1(QByteArray(n, '\x05').toBase64()); };
    // A second valid starting point: no fallback provider, a key id and an envelope, and the four
    // local wrapping fields empty. Its own row in the table is accepted, so the rows derived from
    // it are refused for the one field they change.
    QJsonObject zvl = good;
    zvl["provider"] = "zvl-client";
    zvl["fallbackProvider"] = "none";
    zvl["zvlKeyId"] = "k1";
    zvl["zvlEnvelope"] = QJsonObject{{"x", 1}};
    zvl["wrapIv"] = "";
    zvl["wrappedKey"] = "";
    zvl["wrappedKeyMac"] = "";
    zvl["localWrapNodeId"] = "";
    struct Case {
        const char *name;
        QJsonObject json;
        bool valid;
    };
    // Takes the object by value, so the starting points stay as they are. An undefined value
    // removes the key, which is a different case from leaving it empty.
    const auto with = [](QJsonObject o, const char *key, const QJsonValue &v) {
        if (v.isUndefined())
            o.remove(QLatin1String(key));
        else
            o[QLatin1String(key)] = v;
        return o;
    };
    // A row changes one field of a valid record. A missing fallbackProvider is read as "rado", so
    // the record needs its local wrapping fields, which `good` has. The wrong lengths are valid
    // Base64, so they can be noticed only after decoding.
    const Case cases[] = {
        {"as written", good, true},
        {"version 2", with(good, "version", 2), false},
        {"version text", with(good, "version", "1"), false},
        {"version missing", with(good, "version", QJsonValue::Undefined), false},
        {"unknown provider", with(good, "provider", "other"), false},
        {"zvlPreferred provider", with(good, "provider", "zvlPreferred"), true},
        {"other mode", with(good, "mode", "remote"), false},
        {"other algorithm", with(good, "algorithm", "AES"), false},
        {"frame size 0", with(good, "frameSize", 0), false},
        {"frame size negative", with(good, "frameSize", -1), false},
        {"frame size 8192", with(good, "frameSize", 8192), true},
        {"no fallbackProvider reads rado", with(good, "fallbackProvider", QJsonValue::Undefined), true},
        {"iv of 15 bytes", with(good, "wrapIv", b64(15)), false},
        {"iv of 17 bytes", with(good, "wrapIv", b64(17)), false},
        {"mac of 31 bytes", with(good, "wrappedKeyMac", b64(31)), false},
        {"no wrapped key", with(good, "wrappedKey", ""), false},
        {"upper-case plain digest", with(good, "plainSha256", QString(64, QLatin1Char('A'))), false},
        {"short cipher digest", with(good, "cipherSha256", QString(63, QLatin1Char('b'))), false},
        {"key service only", zvl, true},
        {"key service only with an iv", with(zvl, "wrapIv", b64(16)), false},
        {"key service only with a wrap node", with(zvl, "localWrapNodeId", "n"), false},
        {"key service only without envelope", with(zvl, "zvlEnvelope", QJsonObject()), false},
        {"no fallback without key id", with(zvl, "zvlKeyId", ""), false},
    };
    for (const Case &c : cases) {
        KivsCryptoFileMeta out;
        // A marker to show that a refused record leaves the caller's object as it was, with no
        // fields half filled in.
        out.provider = QStringLiteral("untouched");
        QString err;
        EXPECT_EQ(cryptoMetaFromJson(c.json, &out, &err), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(err, QStringLiteral("crypto_meta_sidecar_invalid")) << c.name;
            EXPECT_EQ(out.provider, QStringLiteral("untouched")) << c.name;
        }
    }
}

TEST(CryptoMetaJson, SidecarIsCompactOwnerOnlyAndNeedsItsCipherFile)
{
    TempDir dir;
    const QString cipher = dir.file("cipher/final.rado");
    // The folder is made but not the cipher file: writing the sidecar does not need the file,
    // while the recovery check further down does.
    QDir().mkpath(dir.file("cipher"));
    QString err;
    ASSERT_TRUE(writeCryptoMetaSidecar(cipher, sampleMeta(), &err)) << err.toStdString();
    const QString sidecar = cipher + ".meta.json";
    const QByteArray text = readFile(sidecar);
    EXPECT_FALSE(text.contains('\n'));
    EXPECT_EQ(QJsonDocument::fromJson(text).object(), cryptoMetaToJson(sampleMeta()));
    // The word struct is required, because stat is also the name of the function called next.
    struct stat st {};
    ASSERT_EQ(::stat(QFile::encodeName(sidecar).constData(), &st), 0);
    // The mask drops the file type bits and keeps the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(hasRecoverableCryptoMetaSidecar(cipher));  // sidecar alone
    writeFile(cipher, "c");
    EXPECT_TRUE(hasRecoverableCryptoMetaSidecar(cipher));
    // With the cipher file in place and the sidecar gone, the answer is false again, so neither of
    // the two is enough by itself.
    QFile::remove(sidecar);
    EXPECT_FALSE(hasRecoverableCryptoMetaSidecar(cipher));  // cipher alone

    KivsCryptoFileMeta meta;
    EXPECT_FALSE(readCryptoMetaSidecar(cipher, &meta, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_meta_sidecar_open_failed:") + sidecar);
    // A sidecar that exists but does not parse gets an error of its own, distinct from the one for
    // a missing file.
    writeFile(sidecar, "{not json");
    EXPECT_FALSE(readCryptoMetaSidecar(cipher, &meta, &err));
    EXPECT_EQ(err, QStringLiteral("crypto_meta_sidecar_json_failed:") + sidecar);
}

TEST(CryptoMetaJson, TextsAreCutTo512AndAGonePlainFinalCountsAsRemoved)
{
    // 600 characters are cut to the first 512, and a shorter text passes unchanged.
    EXPECT_EQ(cryptoMetaText(QString(600, QLatin1Char('x'))), QString(512, QLatin1Char('x')));
    EXPECT_EQ(cryptoMetaText(QStringLiteral("short")), QStringLiteral("short"));
    TempDir dir;
    // An empty path and a file already gone both count as success, so the removal can be repeated
    // without turning into an error.
    EXPECT_TRUE(removeEncryptedPlainFinal(QString()));
    EXPECT_TRUE(removeEncryptedPlainFinal(dir.file("gone")));
    writeFile(dir.file("final"), "p");
    EXPECT_TRUE(removeEncryptedPlainFinal(dir.file("final")));
    EXPECT_FALSE(QFileInfo::exists(dir.file("final")));
}

} // namespace
