/*
 * Runs the file encryption service against real files and checks the bytes it writes, the metadata
 * record it fills, its error texts and what stays on disk after a failure. Most tests build a
 * Node, encrypt through it to one fixed cipher path, and decrypt to one fixed plain path with the
 * record from the encryption. Tamper tests cut the cipher file into records with splitFrames,
 * change some and write the joined result back before decrypting. Calls on one Node share its
 * paths, master key file and service settings, so the order of steps within a test matters.
 */
#include "kivs_crypto_fixture.h"

#include "base/kivs_hash.h"
#include "crypto/kivs_crypto_frames.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include <pthread.h>
#include <sched.h>

#include <csignal>
#include <sys/resource.h>

using namespace cryptotest;

namespace {

// Gives the digest as lower-case hex, the form the service's records are compared with; the
// comparison is case-sensitive.
QString sha256Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha256).toHex());
}

// Works out the cipher file's size independently of the service, so a change of layout shows up as
// a wrong size. For 4097 plain bytes in frames of 4096: 11, then 60 + 4112 for the full frame,
// then 60 + 16 for the single byte left, 4259 in all.
qint64 cipherSizeFor(qint64 plain, int frameSize)
{
    // The magic takes 11 bytes. An empty plain file has no frames, so its cipher file is the magic
    // alone.
    qint64 size = 11;
    // Each frame adds a 60-byte header and its padded cipher text. PKCS7 adds at least one byte,
    // so a length that is already a multiple of 16 grows by a whole block: 16 plain bytes become
    // 32, and 15 become 16.
    for (qint64 left = plain; left > 0; left -= frameSize)
        size += 60 + (qMin<qint64>(left, frameSize) / 16 + 1) * 16;
    return size;
}

// One node's crypto on one back-end, with files in a temporary directory.
struct Node {
    // Defaults to one worker thread, so a test that does not ask for more runs the same way on any
    // machine. The envelope context set here is what the metadata checks later expect to find in
    // the record.
    explicit Node(const QString &backend = QStringLiteral("openssl"), int threads = 1) : bulk(backend)
    {
        // The service was already given the address of this member when it was constructed;
        // filling it in here works because the address stays the same and no service call has been
        // made yet.
        config = bulk.config;
        service.setEnvelopeContext(QStringLiteral("node-a"), QStringLiteral("T1"), QStringLiteral("F000001"));
        service.setWorkerThreads(threads);
    }
    QString path(const QString &name) const { return dir.file(name); }
    QString masterKey() const { return dir.file(QStringLiteral("keys/master.key")); }

    // Leaves plain.bin behind on purpose: a later call in the same test can encrypt it again by
    // name. The cipher path is fixed, so a second successful call replaces the first cipher file,
    // and a test that needs both must read the first one before.
    bool encrypt(const QByteArray &plain, int frameSize, KivsCryptoFileMeta *meta, QString *err = nullptr)
    {
        writeFile(path(QStringLiteral("plain.bin")), plain);
        return service.encryptFile(path(QStringLiteral("plain.bin")), path(QStringLiteral("cipher/final.rado")),
                                   masterKey(), frameSize, meta, err);
    }
    // Takes the record by const reference, so one record can serve many decryptions. An expected
    // size of -1 means that the plain size is not known, which leaves the digest to notice a
    // missing end.
    bool decrypt(const KivsCryptoFileMeta &meta, qint64 expected, QString *err,
                 const KivsCryptoProgress &progress = KivsCryptoProgress())
    {
        return service.decryptFile(path(QStringLiteral("cipher/final.rado")), path(QStringLiteral("plain/final")),
                                   masterKey(), meta, expected, progress, err);
    }
    // Looks in both output directories, because an encryption puts its temporary beside the cipher
    // file and a decryption beside the plain file. A directory that does not exist yet lists as
    // empty, so this can be called before the first decryption.
    QStringList strayTemporaries() const
    {
        QStringList out;
        for (const QString &sub : {QStringLiteral("cipher"), QStringLiteral("plain")}) {
            for (const QString &name : QDir(path(sub)).entryList(QDir::Files))
                if (name.endsWith(QLatin1String(".tmp")))
                    out << sub + QLatin1Char('/') + name;
        }
        return out;
    }

    // Declaration order matters from here to the service: members are built top to bottom and
    // destroyed in reverse, so the service goes before the back-end, the configuration and the
    // directory it works with.
    kivstest::TempDir dir;
    Bulk bulk;
    CryptoConfig config;
    // Holds plain pointers into this very Node. A copied or moved Node would have a service that
    // still points into the old one, so tests build a Node in place and use it there.
    KivsCryptoFileService service{&bulk.provider, &bulk.store, &config};
};

// Frame records of a cipher file, for the tamper cases.
struct Frames {
    // Kept apart from the records so that a test can damage or shorten it alone.
    QByteArray magic;
    QList<QByteArray> records;
    QByteArray join() const
    {
        QByteArray out = magic;
        for (const QByteArray &r : records)
            out += r;
        return out;
    }
};

// Walks the file by the cipher length stored in each record, so it is meant for undamaged files:
// split first, damage afterwards. A tail shorter than a header is dropped, and a file of the magic
// alone gives no records.
Frames splitFrames(const QByteArray &file)
{
    Frames f;
    f.magic = file.left(11);
    qsizetype at = 11;
    while (at + 60 <= file.size()) {
        // Inside a record the fields are index at 0, plain length at 4, cipher length at 8, IV at
        // 12, MAC at 28 and cipher text from 60. The bytes are read as unsigned, since a plain
        // char of 0x80 or more could be negative and spoil the shifted sum.
        const auto *h = reinterpret_cast<const unsigned char *>(file.constData() + at + 8);
        const qsizetype cipherLength = (qsizetype(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
        f.records << file.mid(at, 60 + cipherLength);
        at += 60 + cipherLength;
    }
    return f;
}

// Overwrites four bytes with four bytes, so the record keeps its length and every later field its
// offset. The MAC is not recomputed: a header value that passes the header checks must still be
// refused by the MAC.
void setU32(QByteArray &record, int offset, quint32 v)
{
    record.replace(offset, 4, u32be(v));
}

} // namespace

TEST(KivsCryptoFile, RoundTripsEverySizeOnBothBackendsAndThreadCounts)
{
    // Sizes sit on both sides of a cipher block and of a frame: 4095 and 4096 bytes fill one
    // frame, 4097 starts a second. 999 bytes in frames of one byte make 999 records of 76 bytes,
    // the case where headers and padding outweigh the data most.
    struct Case {
        qint64 size;
        int frameSize;
    } cases[] = {
        {0, 4096},       {1, 4096},        {16, 4096},   {4095, 4096},        {4096, 4096}, {4097, 4096},
        {3 * 4096, 4096}, {1048576 + 13, 4096}, {999, 1},   {5000, 100},        {300000, 1024}, {65536, 1024},
    };
    for (const QString &backend : {QStringLiteral("openssl"), QStringLiteral("rado")}) {
        for (const int threads : {1, 4}) {
            Node node(backend, threads);
            for (const Case &c : cases) {
                // The seed comes from the case, so a failure can be repeated with the same bytes.
                const QByteArray plain = randomBytes(c.size, quint32(c.size + c.frameSize));
                KivsCryptoFileMeta meta;
                QString err;
                const QString label = QStringLiteral("%1 threads=%2 size=%3 frame=%4")
                                          .arg(backend)
                                          .arg(threads)
                                          .arg(c.size)
                                          .arg(c.frameSize);
                // An assertion, not an expectation: without a cipher file and a filled record the
                // checks below would only report follow-on errors. The label names the
                // combination, since one test body covers all of them.
                ASSERT_TRUE(node.encrypt(plain, c.frameSize, &meta, &err)) << qPrintable(label) << qPrintable(err);
                const QByteArray cipher = readFile(node.path(QStringLiteral("cipher/final.rado")));
                EXPECT_EQ(cipher.size(), cipherSizeFor(c.size, c.frameSize)) << qPrintable(label);
                EXPECT_TRUE(cipher.startsWith("J5KIVQTEE1\n")) << qPrintable(label);
                EXPECT_EQ(meta.plainSha256, sha256Hex(plain)) << qPrintable(label);
                EXPECT_EQ(meta.cipherSha256, sha256Hex(cipher)) << qPrintable(label);
                EXPECT_EQ(meta.frameSize, c.frameSize);
                ASSERT_TRUE(node.decrypt(meta, c.size, &err)) << qPrintable(label) << qPrintable(err);
                EXPECT_EQ(readFile(node.path(QStringLiteral("plain/final"))), plain) << qPrintable(label);
                EXPECT_TRUE(node.strayTemporaries().isEmpty()) << qPrintable(label);
            }
        }
    }
}

// Frames decrypted on several threads come out in order as the very bytes one thread writes: for
// sizes at and around a frame (4096 bytes), a batch, the four batches below which one thread does
// all, and files of many batches (more than eight threads hold in flight) whose end falls inside a
// frame; whichever number of threads wrote the cipher file.
TEST(KivsCryptoFile, ParallelDecryptionMatchesOneThreadAroundFrameAndBatchBoundaries)
{
    constexpr qint64 frame = 4096;
    // Taken from the service's own constant so that the boundaries move with it. At 32 frames a
    // batch this is 131072 bytes, and the limit for working on one thread is 524288.
    constexpr qint64 batch = kivscryptoframes::kBatchFrames * frame;
    constexpr qint64 serialBelow = 4 * batch;
    const qint64 sizes[] = {frame - 1,           frame,           frame + 1,  batch - 1,         batch,
                            batch + 1,           serialBelow - 1, serialBelow, serialBelow + 1,  serialBelow + frame,
                            5 * batch + frame - 1, 17 * batch + 1, 36 * batch, 36 * batch + frame / 2};
    Node node(QStringLiteral("openssl"));
    for (const int encryptThreads : {1, 8}) {
        for (const qint64 size : sizes) {
            const QByteArray plain = randomBytes(size, quint32(size * 7 + encryptThreads));
            // The thread count is switched on one live service between calls, so this also shows
            // that an encryption on eight threads leaves nothing that disturbs a decryption on
            // one.
            node.service.setWorkerThreads(encryptThreads);
            KivsCryptoFileMeta meta;
            QString err;
            ASSERT_TRUE(node.encrypt(plain, int(frame), &meta, &err)) << size << " " << qPrintable(err);
            for (const int threads : {1, 2, 3, 8}) {
                node.service.setWorkerThreads(threads);
                ASSERT_TRUE(node.decrypt(meta, size, &err))
                    << "size=" << size << " threads=" << threads << " " << qPrintable(err);
                // Each round writes to the same plain path, so the contents only prove this
                // round's work because the decryption was asserted to have succeeded just before.
                EXPECT_EQ(readFile(node.path(QStringLiteral("plain/final"))), plain)
                    << "size=" << size << " encrypted on " << encryptThreads << " decrypted on " << threads;
            }
        }
    }
    EXPECT_TRUE(node.strayTemporaries().isEmpty());
}

// The threads of this process now (the entries of /proc/self/task).
int processThreads()
{
    // Linux lists one directory per thread here, the calling thread included. The number is useful
    // only as a difference between two moments, since the test program may have threads of its
    // own.
    return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size());
}

// A service left at its default works one file's frames on one thread per core its caller may run
// on, and never on more than eight: counted while the frames are worked on (the encryption's tap
// runs on its reader thread, the decryption's progress on the calling thread, both after every
// worker started and before any ended), with the calling thread held to a number of cores.
TEST(KivsCryptoFile, ADefaultServiceRunsOneWorkerPerCoreAndAtMostEight)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    // The allowed cores need not be numbered from 0 or without gaps, for example in a container,
    // so their real numbers are collected and the cases below take the first few of them.
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &allowed))
            cpus.push_back(cpu);
    struct Case {
        int cores;
        int workers; // beside the calling thread; the encryption's reader comes on top
    };
    std::vector<Case> cases{{1, 0}, {2, 2}, {3, 3}};
    cases.push_back({int(cpus.size()), std::min<int>(int(cpus.size()), 8)});
    Bulk bulk;
    kivstest::TempDir dir;
    // Decryption reports its progress every 8 MiB: the first report comes while the reader is
    // still short of the end, however many batches the workers hold.
    const QByteArray plain = randomBytes(16 << 20, 5);
    const QString plainPath = dir.file(QStringLiteral("plain.bin"));
    ASSERT_TRUE(writeFile(plainPath, plain));
    for (const Case &c : cases) {
        if (c.cores > int(cpus.size()))
            continue; // a machine of fewer cores has no such case
        // The value -1 marks a count not yet taken; the callbacks below fill it once and leave it
        // alone afterwards, so later calls, when workers may be ending, cannot change it.
        int encrypting = -1;
        int decrypting = -1;
        int before = -1;
        QString err;
        bool ok = false;
        // The core limit is set on a thread made for this case and ends with it. Setting it on the
        // test's own thread would carry over into later cases and tests. Threads started from this
        // one inherit the limit.
        std::thread held([&] {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < c.cores; ++i)
                CPU_SET(cpus[size_t(i)], &set);
            // Returning here leaves ok false, so the assertion after the join fails the case
            // instead of comparing counts that were never taken.
            if (::pthread_setaffinity_np(pthread_self(), sizeof(set), &set) != 0)
                return;
            KivsCryptoFileService service(&bulk.provider, &bulk.store, &bulk.config);
            service.setEnvelopeContext(QStringLiteral("node-a"), QStringLiteral("T1"), QStringLiteral("F000001"));
            KivsPlainTap tap;
            tap.bytes = [&](const char *, qint64, QString *) {
                if (encrypting < 0)
                    encrypting = processThreads();
                return true;
            };
            service.setPlainTap(tap);
            const QString master = dir.file(QStringLiteral("keys/master.key"));
            const QString cipher = dir.file(QStringLiteral("cipher/final.rado"));
            const QString out = dir.file(QStringLiteral("plain/final"));
            // Counted inside the held thread, so that thread is already part of the base and the
            // differences below hold just what the service started.
            before = processThreads();
            KivsCryptoFileMeta meta;
            // The phase is checked because an initializing report arrives first, before there are
            // frames to work on; counting there would miss the workers.
            const KivsCryptoProgress progress = [&](qint64, qint64, const QString &phase, QString *) {
                if (decrypting < 0 && phase == QLatin1String("decrypting"))
                    decrypting = processThreads();
                return true;
            };
            ok = service.encryptFile(plainPath, cipher, master, 4096, &meta, &err)
                && service.decryptFile(cipher, out, master, meta, plain.size(), progress, &err);
        });
        // The counts are written by callbacks on other threads, so they are read only after the
        // join.
        held.join();
        ASSERT_TRUE(ok) << c.cores << " cores: " << qPrintable(err);
        // One thread on its own does it all: no reader either.
        const int reader = c.workers > 0 ? 1 : 0;
        // With three cores, three workers and one reader make four threads more than before; with
        // one core the difference must be 0.
        EXPECT_EQ(encrypting - before, c.workers + reader) << c.cores << " cores, encryption";
        EXPECT_EQ(decrypting - before, c.workers + reader) << c.cores << " cores, decryption";
    }
}

// An encryption reading from a source instead of the plain path encrypts exactly the source's
// bytes; a source that ends short of the size it was given fails the encryption and leaves no
// cipher file, and a source already read refuses a second encryption instead of giving it what
// the first left over.
TEST(KivsCryptoFile, AnEncryptionFromASourceTakesItsBytesOnceAndWhole)
{
    const QByteArray plain = randomBytes(700000, 21);
    const struct {
        const char *name;
        qint64 declared;
        bool again; // a second encryption from the same source
        const char *err;
    } cases[] = {
        {"whole", plain.size(), false, ""},
        {"short of its size", plain.size() + 1, false, "crypto_plain_read_failed:"},
        {"read again", plain.size(), true, "crypto_plain_source_spent"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        Node node(QStringLiteral("openssl"), 4);
        QBuffer source;
        source.setData(plain);
        ASSERT_TRUE(source.open(QIODevice::ReadOnly));
        // The service gets a pointer and a declared size. The buffer lives in this loop round, as
        // the Node does, so each case starts with an unread source and a service that has not used
        // one.
        node.service.setPlainSource(&source, c.declared);
        const QString plainPath = node.path(QStringLiteral("not-there.bin")); // names the bytes only
        const QString cipher = node.path(QStringLiteral("cipher/final.rado"));
        KivsCryptoFileMeta meta;
        QString err;
        bool ok = node.service.encryptFile(plainPath, cipher, node.masterKey(), 4096, &meta, &err);
        if (c.again && ok) {
            // The first run's cipher file is taken away so that the check for a missing file below
            // speaks about the refused second run.
            QFile::remove(cipher);
            ok = node.service.encryptFile(plainPath, cipher, node.masterKey(), 4096, &meta, &err);
        }
        if (*c.err) {
            EXPECT_FALSE(ok);
            // Only the start is compared, because the read error goes on with text that depends on
            // the path.
            EXPECT_TRUE(err.startsWith(QLatin1String(c.err))) << qPrintable(err);
            EXPECT_FALSE(QFileInfo::exists(cipher));
            EXPECT_TRUE(node.strayTemporaries().isEmpty());
            continue;
        }
        ASSERT_TRUE(ok) << qPrintable(err);
        EXPECT_EQ(meta.plainSha256, sha256Hex(plain));
        ASSERT_TRUE(node.decrypt(meta, plain.size(), &err)) << qPrintable(err);
        EXPECT_EQ(readFile(node.path(QStringLiteral("plain/final"))), plain);
    }
}

// A deferred encryption leaves its cipher file complete under the temporary name until the caller
// commits it; the tap sees every plain byte in order, and a tap that stops the encryption leaves
// nothing behind.
TEST(KivsCryptoFile, ADeferredEncryptionWaitsForItsCommitAndItsTapSeesEveryByte)
{
    Node node(QStringLiteral("openssl"), 4);
    const QByteArray plain = randomBytes(300000, 11);
    QByteArray tapped;
    KivsPlainTap tap;
    // Bytes are appended as they arrive, so the comparison with the plain data fails on a missing
    // piece, a repeated one or two in the wrong order. Returning true lets the encryption go on.
    tap.bytes = [&](const char *data, qint64 size, QString *) {
        tapped.append(data, size);
        return true;
    };
    node.service.setPlainTap(tap);
    node.service.setDeferredCommit(true);
    KivsCryptoFileMeta meta;
    QString err;
    ASSERT_TRUE(node.encrypt(plain, 4096, &meta, &err)) << qPrintable(err);
    const QString cipher = node.path(QStringLiteral("cipher/final.rado"));
    EXPECT_FALSE(QFileInfo::exists(cipher));
    // The service's own function names the temporary, so the test does not repeat the naming rule.
    EXPECT_TRUE(QFileInfo::exists(KivsCryptoFileService::cipherTemporaryPath(cipher)));
    EXPECT_EQ(tapped, plain);
    EXPECT_EQ(meta.plainSha256, sha256Hex(plain));
    // The commit is static and takes the final path alone: it finds the temporary from the name,
    // so it needs neither the service nor the record that made the file.
    ASSERT_TRUE(KivsCryptoFileService::commitCipherFile(cipher, &err)) << qPrintable(err);
    EXPECT_TRUE(node.strayTemporaries().isEmpty());
    ASSERT_TRUE(node.decrypt(meta, plain.size(), &err)) << qPrintable(err);
    EXPECT_EQ(readFile(node.path(QStringLiteral("plain/final"))), plain);

    // Deferred commit is still on for this second run. The temporary must nevertheless be gone,
    // since an encryption that failed has nothing left to commit.
    tap.bytes = [](const char *, qint64, QString *message) {
        *message = QStringLiteral("tap_gone");
        return false;
    };
    node.service.setPlainTap(tap);
    EXPECT_FALSE(node.encrypt(plain, 4096, &meta, &err));
    EXPECT_EQ(err, QStringLiteral("tap_gone"));
    EXPECT_TRUE(node.strayTemporaries().isEmpty());
    EXPECT_TRUE(QFileInfo::exists(cipher)); // the committed cipher file is left as it was
}

TEST(KivsCryptoFile, FramesFollowTheFormat)
{
    Node node;
    const QByteArray plain = randomBytes(3 * 1024, 7);
    KivsCryptoFileMeta meta;
    ASSERT_TRUE(node.encrypt(plain, 1024, &meta));
    const Frames f = splitFrames(readFile(node.path(QStringLiteral("cipher/final.rado"))));
    ASSERT_EQ(f.records.size(), 3) << "no empty trailing frame";

    SecureBytes key;
    ASSERT_TRUE(node.service.contentKeyFromMeta(node.masterKey(), meta, &key));
    // The content key is two keys side by side: the first 16 bytes encrypt, the rest authenticate.
    // Swapping them would make both checks below fail.
    const QByteArray encKey = key.bytes().left(16);
    const QByteArray macKey = key.bytes().mid(16);
    for (int i = 0; i < 3; ++i) {
        const QByteArray &r = f.records[i];
        EXPECT_EQ(r.left(4), u32be(quint32(i)));
        EXPECT_EQ(r.mid(4, 4), u32be(1024));
        EXPECT_EQ(r.mid(8, 4), u32be(1024 + 16)) << "frame size - (frame size mod 16) + 16";
        QByteArray mac;
        // The MAC covers the magic, the header up to and including the IV (bytes 0 to 27) and the
        // cipher text. Its own 32 bytes at 28 are left out. With the index covered, a frame cannot
        // be renumbered without breaking its MAC.
        ASSERT_TRUE(node.bulk.provider.sm3Hmac(QByteArray("J5KIVQTEE1\n") + r.left(28) + r.mid(60), macKey, &mac));
        EXPECT_EQ(r.mid(28, 32), mac);
        QByteArray framePlain;
        // Decrypts each record by itself with the IV from its own header: no frame depends on the
        // one before it, which is what lets several threads work on one file.
        ASSERT_TRUE(node.bulk.provider.sm4CbcPkcs7Decrypt(r.mid(60), encKey, r.mid(12, 16), &framePlain));
        EXPECT_EQ(framePlain, plain.mid(i * 1024, 1024));
    }
    EXPECT_NE(f.records[0].mid(12, 16), f.records[1].mid(12, 16)) << "a fresh IV per frame";

    EXPECT_EQ(meta.provider, QLatin1String("rado"));
    EXPECT_EQ(meta.actualProvider, QLatin1String("rado"));
    EXPECT_EQ(meta.fallbackProvider, QLatin1String("rado"));
    EXPECT_EQ(meta.providerStatus, QLatin1String("local"));
    EXPECT_EQ(meta.mode, QLatin1String("localSoftwareKey"));
    EXPECT_EQ(meta.algorithm, QLatin1String("SM4-CBC-PKCS7+SM3-HMAC"));
    EXPECT_EQ(meta.localWrapNodeId, QLatin1String("node-a"));
    EXPECT_EQ(meta.providerTaskId, QLatin1String("T1"));
    EXPECT_EQ(meta.providerFileId, QLatin1String("F000001"));
}

TEST(KivsCryptoFile, RefusesDamagedFilesWithTheEarliestFailingFrame)
{
    // 64 frames of 1024 bytes: enough for the parallel path to spread batches over workers.
    const QByteArray plain = randomBytes(64 * 1024 - 100, 11);
    // Flips one bit and keeps the length. The offsets used below fall in known fields: 12 is the
    // first IV byte, 59 the last MAC byte, 70 the eleventh byte of the cipher text.
    const auto flip = [](QByteArray &r, int offset) { r[offset] = char(r[offset] ^ 0x40); };
    struct Case {
        const char *name;
        std::function<void(Frames &)> damage;
        // These two switches choose which outside knowledge the decryption gets. A file cut at a
        // frame boundary has only intact frames, so nothing inside it betrays the loss; one case
        // gives just the size and the other just the digest, to show that either is enough.
        bool knownSize;
        bool withDigest;
        const char *err;
    } cases[] = {
        {"magic changed", [](Frames &f) { f.magic[0] = 'X'; }, true, true, "crypto_magic_mismatch"},
        {"shorter than the magic", [](Frames &f) { f.magic.chop(4); f.records.clear(); }, true, true,
         "crypto_magic_mismatch"},
        {"two frames swapped", [](Frames &f) { f.records.swapItemsAt(20, 21); }, true, true,
         "crypto_frame_header_invalid"},
        {"middle frame dropped", [](Frames &f) { f.records.removeAt(30); }, true, true, "crypto_frame_header_invalid"},
        {"frame duplicated", [](Frames &f) { f.records.insert(31, f.records[30]); }, true, true,
         "crypto_frame_header_invalid"},
        {"first index 1", [](Frames &f) { setU32(f.records[0], 0, 1); }, true, true, "crypto_frame_header_invalid"},
        {"IV byte", [&](Frames &f) { flip(f.records[40], 12); }, true, true, "crypto_frame_hmac_mismatch:40"},
        {"MAC byte", [&](Frames &f) { flip(f.records[0], 59); }, true, true, "crypto_frame_hmac_mismatch:0"},
        // The last block's padding would break if it were decrypted first: the MAC must refuse it.
        {"last cipher byte", [&](Frames &f) { flip(f.records[63], f.records[63].size() - 1); }, true, true,
         "crypto_frame_hmac_mismatch:63"},
        {"plain length still plausible", [](Frames &f) { setU32(f.records[5], 4, 1000); }, true, true,
         "crypto_frame_hmac_mismatch:5"},
        {"plain length above the frame size", [](Frames &f) { setU32(f.records[5], 4, 1025); }, true, true,
         "crypto_frame_header_invalid"},
        {"cipher length 0", [](Frames &f) { setU32(f.records[7], 8, 0); }, true, true, "crypto_frame_header_invalid"},
        {"cipher length frame size + 32", [](Frames &f) { setU32(f.records[7], 8, 1024 + 32); }, true, true,
         "crypto_frame_header_invalid"},
        {"cipher length not a block multiple", [](Frames &f) { setU32(f.records[7], 8, 1000); }, true, true,
         "crypto_frame_header_invalid"},
        {"cut inside a header", [](Frames &f) { f.records[63] = f.records[63].left(30); }, true, true,
         "crypto_frame_header_read_failed"},
        {"cut inside cipher text", [](Frames &f) { f.records[63].chop(5); }, true, true,
         "crypto_frame_cipher_read_failed"},
        {"cut at a frame boundary, size known", [](Frames &f) { f.records.removeLast(); }, true, false,
         "crypto_plain_size_mismatch"},
        {"cut at a frame boundary, digest known", [](Frames &f) { f.records.removeLast(); }, false, true,
         "crypto_plain_sha256_mismatch"},
        {"earliest of two MAC failures", [&](Frames &f) { flip(f.records[50], 70); flip(f.records[12], 70); }, true,
         true, "crypto_frame_hmac_mismatch:12"},
        {"MAC failure before a bad header", [&](Frames &f) { flip(f.records[17], 70); setU32(f.records[44], 8, 0); },
         true, true, "crypto_frame_hmac_mismatch:17"},
        {"bad header before a MAC failure", [&](Frames &f) { setU32(f.records[9], 0, 99); flip(f.records[33], 70); },
         true, true, "crypto_frame_header_invalid"},
    };
    for (const int threads : {1, 4}) {
        Node node(QStringLiteral("openssl"), threads);
        KivsCryptoFileMeta meta;
        ASSERT_TRUE(node.encrypt(plain, 1024, &meta));
        const QByteArray original = readFile(node.path(QStringLiteral("cipher/final.rado")));
        for (const Case &c : cases) {
            // Starts from the original bytes in every round, so damage from one case does not add
            // to the next.
            Frames f = splitFrames(original);
            ASSERT_EQ(f.records.size(), 64);
            c.damage(f);
            writeFile(node.path(QStringLiteral("cipher/final.rado")), f.join());
            // A plain file from an earlier run stays unless the digest check refuses the result.
            writeFile(node.path(QStringLiteral("plain/final")), "earlier");
            KivsCryptoFileMeta m = meta;
            if (!c.withDigest)
                m.plainSha256.clear();
            QString err;
            EXPECT_FALSE(node.decrypt(m, c.knownSize ? plain.size() : -1, &err)) << c.name << " threads=" << threads;
            // The whole text is compared, frame number included. With four threads a later damaged
            // frame may be met first, yet the error must be the one a single thread would give.
            EXPECT_EQ(err, QLatin1String(c.err)) << c.name << " threads=" << threads;
            EXPECT_TRUE(node.strayTemporaries().isEmpty()) << c.name;
            const bool digestRefusal = QLatin1String(c.err) == QLatin1String("crypto_plain_sha256_mismatch");
            EXPECT_EQ(QFileInfo::exists(node.path(QStringLiteral("plain/final"))), !digestRefusal) << c.name;
        }
    }
}

// On several threads each worker writes its own batch into the temporary plain file, so batches
// after a damaged frame may already be on disk when it is found: the decryption must still name
// the earliest failing frame, leave no temporary file and keep the earlier plain file; a write
// the volume refuses (here the process's file size limit) fails it the same way.
TEST(KivsCryptoFile, ParallelWorkersLeaveNothingBehindWhenAFrameOrAWriteFails)
{
    constexpr int frame = 4096;
    constexpr int batchFrames = kivscryptoframes::kBatchFrames;
    // At 32 frames a batch this is 1280 full frames plus one of 100 bytes, so the last index is
    // 1280, the number in the first case's error.
    const qint64 size = qint64(40) * batchFrames * frame + 100; // 40 batches and a short frame
    const QByteArray plain = randomBytes(size, 41);
    // Offset 40 lies within the MAC field, bytes 28 to 59, so the header stays valid and the frame
    // is refused by its MAC alone.
    const auto flipMac = [](QByteArray &r) { r[40] = char(r[40] ^ 0x01); };
    struct Case {
        const char *name;
        std::function<void(Frames &)> damage;
        qint64 fileSizeLimit; // 0: none
        const char *err;      // prefix
    } cases[] = {
        {"MAC of the last frame", [&](Frames &f) { flipMac(f.records.last()); }, 0,
         "crypto_frame_hmac_mismatch:1280"},
        {"MAC in the first batch", [&](Frames &f) { flipMac(f.records[3]); }, 0, "crypto_frame_hmac_mismatch:3"},
        {"MACs in two batches, the earlier wins",
         [&](Frames &f) {
             flipMac(f.records[30 * batchFrames + 1]);
             // Frame 9 * 32 + 5 = 293 must be reported although frame 961, damaged just above, may
             // be reached by another worker at about the same time.
             flipMac(f.records[9 * batchFrames + 5]);
         },
         0, "crypto_frame_hmac_mismatch:293"},
        {"the volume refuses a write", [](Frames &) {}, qint64(12) * batchFrames * frame + 7,
         "crypto_plain_write_failed:"},
    };
    Node node(QStringLiteral("openssl"), 4);
    KivsCryptoFileMeta meta;
    ASSERT_TRUE(node.encrypt(plain, frame, &meta));
    const QByteArray original = readFile(node.path(QStringLiteral("cipher/final.rado")));
    // Ties the numbers written out in the cases to the batch constant: if that changed, the frame
    // numbers in the expected errors would have to be worked out again.
    ASSERT_EQ(splitFrames(original).records.size(), 40 * batchFrames + 1);
    for (const Case &c : cases) {
        Frames f = splitFrames(original);
        c.damage(f);
        // Both files are written before the limit is lowered. The limit holds for every file the
        // process writes, and the cipher file is larger than the limit used here.
        writeFile(node.path(QStringLiteral("cipher/final.rado")), f.join());
        writeFile(node.path(QStringLiteral("plain/final")), "earlier");
        rlimit saved{};
        ::getrlimit(RLIMIT_FSIZE, &saved);
        if (c.fileSizeLimit > 0) {
            // A write past the limit fails with EFBIG instead of ending the process.
            ::signal(SIGXFSZ, SIG_IGN);
            // Lowers the soft limit only. The hard limit stays, so the process may raise the soft
            // one again after the decryption; at 32 frames a batch the limit is 1572871 bytes, 7
            // past the end of the twelfth batch.
            rlimit limited = saved;
            limited.rlim_cur = rlim_t(c.fileSizeLimit);
            ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
        }
        QString err;
        // The result is kept in a variable so that the limit can be restored before any check runs
        // and before the next file is written.
        const bool ok = node.decrypt(meta, size, &err);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        EXPECT_FALSE(ok) << c.name;
        EXPECT_TRUE(err.startsWith(QLatin1String(c.err))) << c.name << ": " << qPrintable(err);
        EXPECT_TRUE(node.strayTemporaries().isEmpty()) << c.name;
        EXPECT_EQ(readFile(node.path(QStringLiteral("plain/final"))), QByteArray("earlier")) << c.name;
    }
    // The same file undamaged decrypts on the same node afterwards.
    writeFile(node.path(QStringLiteral("cipher/final.rado")), original);
    QString err;
    ASSERT_TRUE(node.decrypt(meta, size, &err)) << qPrintable(err);
    EXPECT_EQ(readFile(node.path(QStringLiteral("plain/final"))), plain);
}

TEST(KivsCryptoFile, RefusesForeignFilesWrongKeysAndBadMetadata)
{
    Node node;
    const QByteArray plain = randomBytes(5000, 3);
    KivsCryptoFileMeta meta;
    ASSERT_TRUE(node.encrypt(plain, 4096, &meta));
    // Read now, because the second encryption below replaces this file. Both files hold the same
    // plain bytes at the same size, so what sets them apart is the content key each was made with.
    const QByteArray ours = readFile(node.path(QStringLiteral("cipher/final.rado")));
    KivsCryptoFileMeta other;
    ASSERT_TRUE(node.encrypt(plain, 4096, &other));
    const QByteArray foreign = readFile(node.path(QStringLiteral("cipher/final.rado")));

    // Each record below is a copy of the good one with one aspect changed, so the expected error
    // can only come from that change.
    KivsCryptoFileMeta wrongKey = meta;
    wrongKey.wrappedKey[5] = char(wrongKey.wrappedKey[5] ^ 1);
    KivsCryptoFileMeta badEnvelope = meta;
    // All three provider fields change together to describe a file held by the key service with no
    // local fallback. The envelope such a record needs is left unset.
    badEnvelope.provider = QStringLiteral("zvl-client");
    badEnvelope.actualProvider = QStringLiteral("zvl-client");
    badEnvelope.fallbackProvider = QStringLiteral("none");
    KivsCryptoFileMeta upperMode = meta;
    upperMode.mode = QStringLiteral("LocalSoftwareKey");
    KivsCryptoFileMeta requiredProvider = meta;
    requiredProvider.provider = QStringLiteral("zvlRequired");
    KivsCryptoFileMeta otherAlgorithm = meta;
    otherAlgorithm.algorithm = QStringLiteral("sm4-cbc-pkcs7+sm3-hmac");
    KivsCryptoFileMeta frame0 = meta;
    frame0.frameSize = 0;
    KivsCryptoFileMeta frameBig = meta;
    // One above the largest accepted frame size, 4096; the other bound is tested by the record
    // with 0.
    frameBig.frameSize = 4097;
    KivsCryptoFileMeta preferred = meta;
    preferred.provider = QStringLiteral("zvlPreferred");

    struct Case {
        const char *name;
        QByteArray file;
        KivsCryptoFileMeta meta;
        const char *err; // empty: succeeds
    } cases[] = {
        {"another file's cipher text", foreign, meta, "crypto_frame_hmac_mismatch:0"},
        {"wrapped key changed", ours, wrongKey, "crypto_wrapped_key_mac_mismatch"},
        {"key-service record without an envelope", ours, badEnvelope, "zvl_bad_envelope"},
        {"mode in another case", ours, upperMode, "crypto_bad_decrypt_file_request"},
        {"provider zvlRequired", ours, requiredProvider, "crypto_bad_decrypt_file_request"},
        {"algorithm in another case", ours, otherAlgorithm, "crypto_bad_decrypt_file_request"},
        {"frame size 0", ours, frame0, "crypto_bad_decrypt_file_request"},
        {"frame size 4097", ours, frameBig, "crypto_bad_decrypt_file_request"},
        {"provider zvlPreferred is read", ours, preferred, ""},
    };
    for (const Case &c : cases) {
        writeFile(node.path(QStringLiteral("cipher/final.rado")), c.file);
        // Without this, a plain file from an earlier case could stand in for a result, and the
        // check that the file exists exactly when decryption succeeds would mean nothing.
        QFile::remove(node.path(QStringLiteral("plain/final")));
        QString err;
        const bool ok = node.decrypt(c.meta, plain.size(), &err);
        EXPECT_EQ(ok, *c.err == '\0') << c.name;
        EXPECT_EQ(err, QLatin1String(c.err)) << c.name;
        EXPECT_EQ(QFileInfo::exists(node.path(QStringLiteral("plain/final"))), ok) << c.name;
        EXPECT_TRUE(node.strayTemporaries().isEmpty()) << c.name;
    }
}

TEST(KivsCryptoFile, RefusesBadRequestsBeforeTouchingFiles)
{
    Node node;
    KivsCryptoFileMeta meta;
    QString err;
    // The path does not exist, which shows the order of the checks: had the service opened the
    // file first, the error would be about opening it and not about the request.
    const QString missing = node.path(QStringLiteral("missing.bin"));
    for (const int frameSize : {0, 4097}) {
        EXPECT_FALSE(node.service.encryptFile(missing, node.path(QStringLiteral("c")), node.masterKey(), frameSize,
                                              &meta, &err));
        EXPECT_EQ(err, QLatin1String("crypto_bad_encrypt_file_request")) << frameSize;
        EXPECT_FALSE(node.service.encryptFileWithExistingMeta(missing, node.path(QStringLiteral("c")), node.masterKey(),
                                                              frameSize, &meta, &err));
        EXPECT_EQ(err, QLatin1String("crypto_bad_existing_meta_encrypt_request")) << frameSize;
    }
    EXPECT_FALSE(node.service.encryptFile(missing, node.path(QStringLiteral("c")), node.masterKey(), 4096, nullptr,
                                          &err));
    EXPECT_EQ(err, QLatin1String("crypto_bad_encrypt_file_request"));
    // The master key file is made when first needed, so its absence shows how early the refusals
    // came. This must stay ahead of the next call, whose request is valid and may get further.
    EXPECT_FALSE(QFileInfo::exists(node.masterKey())) << "refused before the master key was made";

    EXPECT_FALSE(node.service.encryptFile(missing, node.path(QStringLiteral("c")), node.masterKey(), 4096, &meta,
                                          &err));
    EXPECT_EQ(err, QStringLiteral("crypto_plain_open_failed:") + missing);
    EXPECT_TRUE(meta.provider.isEmpty()) << "the caller's record is left as it was";

    // One frame more than a four-byte frame index can number: refused before any cipher byte
    // is written, where writing it would leave a file that no reader accepts.
    const QString huge = node.path(QStringLiteral("huge.bin"));
    {
        QFile sparse(huge);
        ASSERT_TRUE(sparse.open(QIODevice::WriteOnly));
        // With frames of one byte this size needs 4294967297 frames, the last with index
        // 4294967296, while four bytes end at 4294967295. Growing the file without writing to it
        // takes almost no disk space where the file system supports holes.
        ASSERT_TRUE(sparse.resize((qint64(1) << 32) + 1));
    }
    KivsCryptoFileMeta hugeMeta;
    EXPECT_FALSE(node.service.encryptFile(huge, node.path(QStringLiteral("huge.cipher")), node.masterKey(), 1,
                                          &hugeMeta, &err));
    EXPECT_EQ(err, QLatin1String("crypto_file_too_large"));
    EXPECT_FALSE(QFileInfo::exists(node.path(QStringLiteral("huge.cipher"))));
    // The pattern matches any name that begins with the cipher file's, and hidden files are
    // included, so the check does not depend on how the temporary is named.
    EXPECT_TRUE(QDir(QFileInfo(node.path(QStringLiteral("huge.cipher"))).absolutePath())
                    .entryList({QStringLiteral("huge.cipher*")}, QDir::Files | QDir::Hidden)
                    .isEmpty())
        << "no temporary left behind";

    // A service built without a key store must answer with an error and not follow the null
    // pointer.
    KivsCryptoFileService noStore(&node.bulk.provider, nullptr, nullptr);
    SecureBytes key;
    EXPECT_FALSE(noStore.contentKeyFromMeta(node.masterKey(), meta, &key, &err));
    EXPECT_EQ(err, QLatin1String("crypto_bad_file_service"));
}

TEST(KivsCryptoFile, KeepsTheExistingCipherFileWhenEncryptionFails)
{
    Node node;
    KivsCryptoFileMeta meta;
    ASSERT_TRUE(node.encrypt(QByteArray("first"), 4096, &meta));
    const QByteArray before = readFile(node.path(QStringLiteral("cipher/final.rado")));
    // The call may change the record it is given, so it gets a copy and the original stays for
    // comparison.
    KivsCryptoFileMeta again = meta;
    QString err;
    // A file that opens but cannot be read.
    EXPECT_FALSE(node.service.encryptFileWithExistingMeta(QStringLiteral("/proc/self/mem"),
                                                          node.path(QStringLiteral("cipher/final.rado")),
                                                          node.masterKey(), 4096, &again, &err));
    EXPECT_EQ(err, QLatin1String("crypto_plain_read_failed:/proc/self/mem"));
    EXPECT_EQ(readFile(node.path(QStringLiteral("cipher/final.rado"))), before);
    EXPECT_TRUE(node.strayTemporaries().isEmpty());
    EXPECT_EQ(again.plainSha256, meta.plainSha256) << "the record changes only after success";
}

TEST(KivsCryptoFile, ReEncryptsUnderTheKeyItsRecordWraps)
{
    Node node;
    KivsCryptoFileMeta meta;
    ASSERT_TRUE(node.encrypt(QByteArray("first version"), 4096, &meta));
    const QByteArray second = randomBytes(10000, 5);
    writeFile(node.path(QStringLiteral("second.bin")), second);
    // The updated copy carries the wrapped key in and the new digest and frame size out; the
    // untouched original shows afterwards which fields had to stay.
    KivsCryptoFileMeta updated = meta;
    QString err;
    ASSERT_TRUE(node.service.encryptFileWithExistingMeta(node.path(QStringLiteral("second.bin")),
                                                         node.path(QStringLiteral("cipher/final.rado")),
                                                         node.masterKey(), 2048, &updated, &err))
        << qPrintable(err);
    EXPECT_EQ(updated.wrappedKey, meta.wrappedKey) << "the same content key";
    // The frame size follows the request, not the old record: 10000 bytes now take five frames of
    // 2048 where 4096 would take three.
    EXPECT_EQ(updated.frameSize, 2048);
    EXPECT_EQ(updated.plainSha256, sha256Hex(second));
    EXPECT_EQ(updated.providerStatus, QLatin1String("local")) << "no receiver rule for a local record";
    ASSERT_TRUE(node.decrypt(updated, second.size(), &err)) << qPrintable(err);
    EXPECT_EQ(readFile(node.path(QStringLiteral("plain/final"))), second);
}

TEST(KivsCryptoFile, MarksAReceivedKeyServiceFileKeptByThisNodesWrap)
{
    // A record the key service wrapped on node-a, carrying node-b's own local wrap: node-b
    // re-encrypts with it and records the receiver fallback envelope.
    Node node;
    KivsCryptoFileMeta meta;
    ASSERT_TRUE(node.encrypt(QByteArray("received"), 4096, &meta));
    // The record is edited by hand to look received. The wrapped key stays the one this Node made
    // with its own master key file, which is why it can be opened here without the key service.
    meta.provider = QStringLiteral("zvl-client");
    meta.actualProvider = QStringLiteral("zvl-client");
    meta.providerStatus = QStringLiteral("receiver_fallback_pending");
    meta.fallbackReason = QStringLiteral("stale reason");
    meta.zvlEnvelope = QJsonObject{{"version", 1}, {"keyID", "K1"}, {"cipher", "AAAA"}};
    meta.localWrapNodeId = QStringLiteral("node-b");
    // The node name must agree with the wrap's node set just above, so that the wrap counts as
    // this node's own.
    node.service.setEnvelopeContext(QStringLiteral("node-b"), QStringLiteral("T1"), QStringLiteral("F000001"));
    QString err;
    ASSERT_TRUE(node.service.encryptFileWithExistingMeta(node.path(QStringLiteral("plain.bin")),
                                                         node.path(QStringLiteral("cipher/again.rado")),
                                                         node.masterKey(), 4096, &meta, &err))
        << qPrintable(err);
    // Shows which way the content key was recovered: by the local wrap, not by the key service
    // named as the record's provider.
    EXPECT_EQ(node.service.lastUnwrapProvider(), QLatin1String("rado"));
    EXPECT_EQ(meta.providerStatus, QLatin1String("receiver_fallback_envelope"));
    EXPECT_TRUE(meta.fallbackReason.isEmpty()) << "the key service was not tried";
}

TEST(KivsCryptoFile, ReportsProgressAndStopsWhenRefused)
{
    const QByteArray plain = randomBytes(40000, 9);
    Node node;
    KivsCryptoFileMeta meta;
    ASSERT_TRUE(node.encrypt(plain, 1024, &meta));
    const qint64 cipherSize = QFileInfo(node.path(QStringLiteral("cipher/final.rado"))).size();

    struct Report {
        qint64 done;
        qint64 total;
        QString phase;
    };
    QList<Report> reports;
    QString err;
    // Every report is kept, so the order of the phases and the numbers in them can be checked
    // after the run.
    ASSERT_TRUE(node.decrypt(meta, plain.size(), &err, [&](qint64 d, qint64 t, const QString &p, QString *) {
        reports.append({d, t, p});
        return true;
    })) << qPrintable(err);
    // At least one report for each of the three phases; the indexing from the end below relies on
    // it.
    ASSERT_GE(reports.size(), 3);
    EXPECT_EQ(reports.first().phase, QLatin1String("initializing"));
    EXPECT_EQ(reports.first().done, 0);
    EXPECT_EQ(reports.first().total, 0);
    const Report &lastDecrypting = reports[reports.size() - 2];
    EXPECT_EQ(lastDecrypting.phase, QLatin1String("decrypting"));
    EXPECT_EQ(lastDecrypting.done, cipherSize) << "the end of the file is reported";
    // The total counts the cipher bytes read, the plain bytes verified and one more. Here 43051 +
    // 40000 + 1 gives 83052, and the last report stops at 83051: the work shows as complete only
    // once the call has returned.
    EXPECT_EQ(lastDecrypting.total, cipherSize + plain.size() + 1);
    EXPECT_EQ(reports.last().phase, QLatin1String("verifying"));
    EXPECT_EQ(reports.last().done, cipherSize + plain.size());
    // Begins at 2 because entry 0 is the initializing report and entry 1 the first decrypting one,
    // which has no earlier one to compare with; the last entry is left out as it belongs to
    // verifying.
    for (qsizetype i = 2; i + 1 < reports.size(); ++i)
        EXPECT_GT(reports[i].done, reports[i - 1].done) << "decrypting moves forward";

    struct Refusal {
        const char *phase;
        const char *message;
        const char *err;
    } refusals[] = {
        {"initializing", "", "crypto_progress_rejected"},
        {"decrypting", "job_cancelled", "job_cancelled"},
        {"verifying", "", "crypto_progress_rejected"},
    };
    for (const Refusal &r : refusals) {
        // The decryption above succeeded and left its plain file; it is removed so that its
        // absence after the refusal means something.
        QFile::remove(node.path(QStringLiteral("plain/final")));
        // Refuses in one phase and lets the others pass, so each round stops at a different point.
        // The refusal's own message becomes the error, as job_cancelled shows.
        EXPECT_FALSE(node.decrypt(meta, plain.size(), &err, [&](qint64, qint64, const QString &p, QString *m) {
            if (p != QLatin1String(r.phase))
                return true;
            *m = QLatin1String(r.message);
            return false;
        })) << r.phase;
        EXPECT_EQ(err, QLatin1String(r.err)) << r.phase;
        // Matters most for the verifying phase: by then all frames have been decrypted, and still
        // no plain file may appear under the final name.
        EXPECT_FALSE(QFileInfo::exists(node.path(QStringLiteral("plain/final")))) << r.phase;
        EXPECT_TRUE(node.strayTemporaries().isEmpty()) << r.phase;
    }
}

TEST(KivsCryptoFile, ANoFallbackRecordNeverTouchesTheMasterKeyFile)
{
    Node node;
    KivsCryptoFileMeta meta;
    // Filled in by hand and not by an encryption, since encrypting on this Node would create the
    // master key file whose absence is checked at the end.
    meta.provider = QStringLiteral("zvl-client");
    meta.actualProvider = QStringLiteral("zvl-client");
    meta.fallbackProvider = QStringLiteral("none");
    meta.mode = QStringLiteral("localSoftwareKey");
    meta.algorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");
    meta.zvlEnvelope = QJsonObject{{"version", 1}, {"keyID", "K1"}, {"cipher", "AAAA"}};
    // The magic alone is the cipher file of an empty plain file, so the refusal cannot be put down
    // to a damaged file.
    writeFile(node.path(QStringLiteral("cipher/final.rado")), "J5KIVQTEE1\n");
    QString err;
    EXPECT_FALSE(node.decrypt(meta, -1, &err));
    EXPECT_EQ(err, QLatin1String("zvl_config_incomplete")) << "the key service is not enabled here";
    // With fallback set to none, failing to reach the key service must end the attempt; trying the
    // local key as well would have created this file.
    EXPECT_FALSE(QFileInfo::exists(node.masterKey()));
}
