// Encrypts and decrypts one file in the framed cipher format and prints MB/s (10^6 bytes of plain
// text per second) beside one core of `openssl speed` measured in the same run: SM4-CBC on 4 KiB
// blocks and SM3-HMAC on 4 KiB blocks, combined into the rate one core could reach doing both
// for every frame (1 / (1/sm4 + 1/hmac)). The ratio shows what the frame pipeline gains on
// several cores; the whole-file SHA-256 digests, the reads and writes are part of the measured
// time. Encryption flushes the cipher file to disk before it takes its name (the plain copy is
// removed after it), so its rate is also bounded by the disk: a plain copy of the same file with
// the same flush is printed as the second reference. On a slow disk pass a directory on a RAM
// file system (e.g. /dev/shm) to see the cipher work alone.
//
//   kivs_bench_crypto [MiB, default 1024] [threads, default 4] [directory, default the system's
//                     temporary directory]
#include "crypto/kivs_crypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdlib>

namespace {

// One core's rate from `openssl speed` in MB/s, or 0 when it cannot be run.
double opensslSpeed(const QStringList &args)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), QStringList{QStringLiteral("speed")} + args
                                           + QStringList{QStringLiteral("-bytes"), QStringLiteral("4096"),
                                                         QStringLiteral("-seconds"), QStringLiteral("3")});
    if (!p.waitForFinished(120000))
        return 0;
    const QStringList lines = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return 0;
    // The last line: "<name>  <n>k" in thousands of bytes per second.
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("([0-9.]+)k\\s*$")).match(lines.last());
    return m.hasMatch() ? m.captured(1).toDouble() / 1000.0 : 0;
}

// CPU seconds the process has used so far (all threads).
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double combined(double cipher, double mac)
{
    return cipher > 0 && mac > 0 ? 1.0 / (1.0 / cipher + 1.0 / mac) : 0;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1024;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath();

    std::printf("reference: openssl speed, one core, 4 KiB blocks …\n");
    std::fflush(stdout);
    const double sm4Enc = opensslSpeed({QStringLiteral("-evp"), QStringLiteral("sm4-cbc")});
    const double sm4Dec = opensslSpeed({QStringLiteral("-decrypt"), QStringLiteral("-evp"), QStringLiteral("sm4-cbc")});
    const double hmac = opensslSpeed({QStringLiteral("-hmac"), QStringLiteral("sm3")});
    const double refEnc = combined(sm4Enc, hmac);
    const double refDec = combined(sm4Dec, hmac);
    std::printf("  sm4-cbc encrypt %.1f MB/s, decrypt %.1f MB/s, hmac(sm3) %.1f MB/s\n", sm4Enc, sm4Dec, hmac);
    std::printf("  one core doing both per frame: encrypt %.1f MB/s, decrypt %.1f MB/s\n", refEnc, refDec);

    QTemporaryDir dir(base + QStringLiteral("/kivs-bench-crypto-XXXXXX"));
    const QString plainPath = dir.filePath(QStringLiteral("plain.bin"));
    {
        QFile f(plainPath);
        if (!f.open(QIODevice::WriteOnly)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(plainPath));
            return 1;
        }
        QByteArray block(1 << 20, Qt::Uninitialized);
        QRandomGenerator gen(42);
        for (qint64 i = 0; i < mib; ++i) {
            gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            f.write(block);
        }
    }
    const double megabytes = double(mib) * 1048576.0 / 1e6;
    std::printf("file: %lld MiB in %s, frame size 4096\n", static_cast<long long>(mib), qPrintable(dir.path()));
    {
        // The disk's share: the same bytes copied and flushed as the cipher file is.
        QElapsedTimer t;
        t.start();
        QFile in(plainPath);
        QFile out(dir.filePath(QStringLiteral("copy.bin")));
        in.open(QIODevice::ReadOnly);
        out.open(QIODevice::WriteOnly);
        QByteArray block(1 << 20, Qt::Uninitialized);
        for (qint64 n; (n = in.read(block.data(), block.size())) > 0;)
            out.write(block.constData(), n);
        out.flush();
        ::fdatasync(out.handle());
        out.close();
        std::printf("  plain copy with fdatasync: %.1f MB/s\n", megabytes / (double(t.nsecsElapsed()) / 1e9));
        QFile::remove(out.fileName());
    }

    CryptoConfig config;
    config.enabled = true;
    config.bulkProvider = QStringLiteral("openssl");
    RadoCryptoProvider provider;
    QString err;
    if (!provider.load(config, &err)) {
        std::fprintf(stderr, "provider: %s\n", qPrintable(err));
        return 1;
    }
    KivsLocalKeyStore store(&provider);
    const QString masterKey = dir.filePath(QStringLiteral("keys/master.key"));
    const QString cipherPath = dir.filePath(QStringLiteral("cipher/final.rado"));
    const QString outPath = dir.filePath(QStringLiteral("plain/final"));

    QList<int> counts{1};
    if (threads > 1)
        counts << threads;
    for (const int n : counts) {
        KivsCryptoFileService service(&provider, &store, &config);
        service.setEnvelopeContext(QStringLiteral("bench-node"), QStringLiteral("T"), QStringLiteral("F"));
        service.setWorkerThreads(n);
        KivsCryptoFileMeta meta;
        QElapsedTimer t;
        t.start();
        double cpu = cpuSeconds();
        if (!service.encryptFile(plainPath, cipherPath, masterKey, 4096, &meta, &err)) {
            std::fprintf(stderr, "encrypt: %s\n", qPrintable(err));
            return 1;
        }
        const double encSeconds = double(t.nsecsElapsed()) / 1e9;
        const double encCpu = cpuSeconds() - cpu;
        t.restart();
        cpu = cpuSeconds();
        if (!service.decryptFile(cipherPath, outPath, masterKey, meta, mib * 1048576, KivsCryptoProgress(), &err)) {
            std::fprintf(stderr, "decrypt: %s\n", qPrintable(err));
            return 1;
        }
        const double decSeconds = double(t.nsecsElapsed()) / 1e9;
        const double decCpu = cpuSeconds() - cpu;
        const double enc = megabytes / encSeconds;
        const double dec = megabytes / decSeconds;
        std::printf("threads %d: encrypt %.1f MB/s (%.2fx one core, %.1f cores busy), decrypt %.1f MB/s (%.2fx one "
                    "core, %.1f cores busy)\n",
                    n, enc, refEnc > 0 ? enc / refEnc : 0, encCpu / encSeconds, dec, refDec > 0 ? dec / refDec : 0,
                    decCpu / decSeconds);
        std::fflush(stdout);
        QFile::remove(outPath);
    }
    return 0;
}
