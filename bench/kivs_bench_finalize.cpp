// Finalises one file (default 1 GiB) stage by stage as the finalize worker does and prints each
// stage's time beside its reference measured in the same run:
//   assembly    the final built from its chunks (reflink where the directory's volume shares
//               extents, else the atomic concatenation)   vs a plain copy of the same bytes
//   hashing     the whole-file SHA-256 of the final        vs one core of `openssl speed sha256`
//   scan        INSTREAM to a clamd started for the run   vs a plain read of the file
//   encryption  the framed cipher file (4 worker threads)   vs one core of `openssl speed sm4-cbc`
//               (the rate one core reaches with SM4-CBC alone; the frames also carry SM3-HMAC)
// Ratios above 1 mean the stage took longer than its reference.
//
//   kivs_bench_finalize [MiB, default 1024] [directory, default the system's temporary directory]
//                       [chunk MiB, default 8]
#include "antivirus/kivs_clamav.h"
#include "base/kivs_hash.h"
#include "crypto/kivs_crypto.h"
#include "crypto/kivs_local_key_store.h"
#include "crypto/kivs_rado_provider.h"
#include "support/kivs_clamd_launcher.h"
#include "task/kivs_task_finalize.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <cstdio>
#include <cstring>

#include <unistd.h>

namespace {

double opensslSpeed(const QString &algorithm)
{
    QProcess p;
    p.start(QStringLiteral("openssl"), {QStringLiteral("speed"), QStringLiteral("-evp"), algorithm,
                                        QStringLiteral("-bytes"), QStringLiteral("16384"), QStringLiteral("-seconds"),
                                        QStringLiteral("3")});
    if (!p.waitForFinished(120000))
        return 0;
    const QStringList lines =
        QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (lines.isEmpty())
        return 0;
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("([0-9.]+)k\\s*$")).match(lines.last());
    return m.hasMatch() ? m.captured(1).toDouble() / 1000.0 : 0;  // MB/s
}

// Streams `src` into `dst` in 1 MiB blocks and flushes it: the plain copy the assembly is held to.
bool plainCopy(const QStringList &sources, const QString &dst)
{
    QFile out(dst);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    for (const QString &src : sources) {
        QFile in(src);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        qint64 n;
        while ((n = in.read(buffer.data(), buffer.size())) > 0)
            out.write(buffer.constData(), n);
    }
    out.flush();
    return ::fdatasync(out.handle()) == 0;
}

qint64 plainRead(const QString &path)
{
    QFile in(path);
    if (!in.open(QIODevice::ReadOnly))
        return -1;
    QByteArray buffer(1 << 20, Qt::Uninitialized);
    qint64 total = 0, n;
    while ((n = in.read(buffer.data(), buffer.size())) > 0)
        total += n;
    return total;
}

void row(const char *stage, double seconds, double mib, const char *reference, double refSeconds)
{
    std::printf("%-11s %8.2f s %8.1f MB/s | %-22s %8.2f s %8.1f MB/s | ratio %.2f\n", stage, seconds,
                mib * 1.048576 / seconds, reference, refSeconds, refSeconds > 0 ? mib * 1.048576 / refSeconds : 0,
                refSeconds > 0 ? seconds / refSeconds : 0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 1024;
    const QString base = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QDir::tempPath();
    const qint64 chunkMib = argc > 3 ? QString::fromLocal8Bit(argv[3]).toLongLong() : 8;
    QTemporaryDir dir(base + QStringLiteral("/kivs-bench-finalize-XXXXXX"));
    if (!dir.isValid() || mib < 1 || chunkMib < 1) {
        std::fprintf(stderr, "usage: kivs_bench_finalize [MiB] [directory] [chunk MiB]\n");
        return 64;
    }
    const qint64 size = mib << 20;
    const qint64 chunkSize = chunkMib << 20;

    // Chunks of pseudo-random bytes (compressible content would flatter the disk).
    KivsFinalAssembly a;
    a.chunkSize = chunkSize;
    a.size = size;
    a.chunkCount = static_cast<int>((size + chunkSize - 1) / chunkSize);
    a.finalPath = dir.filePath(QStringLiteral("final"));
    a.timeoutMs = 600000;
    QDir().mkpath(dir.filePath(QStringLiteral("chunk")));
    {
        QByteArray block(chunkSize, Qt::Uninitialized);
        quint64 x = 0x9E3779B97F4A7C15ULL;
        for (int i = 0; i < a.chunkCount; ++i) {
            for (qint64 j = 0; j + 8 <= block.size(); j += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(block.data() + j, &x, 8);
            }
            const QString path = dir.filePath(QStringLiteral("chunk/%1").arg(i, 6, 10, QLatin1Char('0')));
            QFile f(path);
            f.open(QIODevice::WriteOnly);
            f.write(block.constData(), std::min<qint64>(chunkSize, size - i * chunkSize));
            f.close();
            a.chunkPaths << path;
        }
    }
    std::printf("finalisation of %lld MiB in %d chunks of %lld MiB under %s\n", static_cast<long long>(mib),
                a.chunkCount, static_cast<long long>(chunkMib), qPrintable(dir.path()));

    // Every write stage starts with nothing dirty in the page cache and ends with its file on disk
    // (the plain copy with fdatasync, the assembly's atomic save with its commit).
    ::sync();
    QElapsedTimer t;
    t.start();
    if (!plainCopy(a.chunkPaths, dir.filePath(QStringLiteral("copy"))))
        return 1;
    const double copySeconds = t.elapsed() / 1000.0;
    QFile::remove(dir.filePath(QStringLiteral("copy")));
    ::sync();
    t.restart();
    QString err;
    bool reflinked = false;
    if (!assembleFinalFromChunks(a, &err, &reflinked)) {
        std::fprintf(stderr, "assembly failed: %s\n", qPrintable(err));
        return 1;
    }
    const double assemblySeconds = t.elapsed() / 1000.0;

    t.restart();
    const QString sha = kivsSha256HexFile(a.finalPath, &err);
    const double hashSeconds = t.elapsed() / 1000.0;
    const double shaReference = opensslSpeed(QStringLiteral("sha256"));

    // A clamd for the run, with limits above the file's size (the engine counts the data it scans
    // inside a file against MaxScanSize too, so that one gets room to spare).
    kivstest::ClamdLauncher clamd;
    const QString limit = QStringLiteral("%1M").arg(mib + 16);
    clamd.setDirective(QStringLiteral("StreamMaxLength"), limit);
    clamd.setDirective(QStringLiteral("MaxFileSize"), limit);
    clamd.setDirective(QStringLiteral("MaxScanSize"), QStringLiteral("%1M").arg(std::min<qint64>(4000, 4 * mib + 64)));
    clamd.setDirective(QStringLiteral("MaxScanTime"), QStringLiteral("600000"));
    double scanSeconds = -1;
    QString verdict;
    if (clamd.start(&err, 120000)) {
        AntivirusConfig av = clamd.antivirusConfig();
        av.timeoutMs = 600000;
        t.restart();
        const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanFile(a.finalPath);
        scanSeconds = t.elapsed() / 1000.0;
        verdict = r.status + QLatin1Char('/') + r.reasonCode
                  + (r.signature.isEmpty() ? QString() : QStringLiteral(" (") + r.signature + QLatin1Char(')'));
        clamd.stop();
    } else {
        std::fprintf(stderr, "no clamd: %s\n", qPrintable(err));
    }
    t.restart();
    plainRead(a.finalPath);
    const double readSeconds = t.elapsed() / 1000.0;

    CryptoConfig crypto;
    crypto.enabled = true;
    crypto.bulkProvider = QStringLiteral("openssl");
    crypto.masterKeyPath = dir.filePath(QStringLiteral("master.key"));
    RadoCryptoProvider provider;
    if (!provider.load(crypto, &err)) {
        std::fprintf(stderr, "crypto load failed: %s\n", qPrintable(err));
        return 1;
    }
    KivsLocalKeyStore keys(&provider);
    KivsCryptoFileService files(&provider, &keys, &crypto);
    files.setEnvelopeContext(QStringLiteral("bench"), QStringLiteral("T"), QStringLiteral("F000001"));
    KivsCryptoFileMeta meta;
    ::sync();
    t.restart();
    if (!files.encryptFile(a.finalPath, dir.filePath(QStringLiteral("final.rado")), crypto.masterKeyPath,
                           crypto.frameSize, &meta, &err)) {
        std::fprintf(stderr, "encryption failed: %s\n", qPrintable(err));
        return 1;
    }
    const double cryptSeconds = t.elapsed() / 1000.0;
    const double sm4Reference = opensslSpeed(QStringLiteral("sm4-cbc"));

    const double mibD = double(mib);
    std::printf("assembly by %s; digest %s (encryption's plain digest %s)\n",
                reflinked ? "reflink (xfs_io)" : "concatenation", qPrintable(sha.left(16)),
                meta.plainSha256 == sha ? "agrees" : "DIFFERS");
    row("assembly", assemblySeconds, mibD, "plain copy", copySeconds);
    row("hashing", hashSeconds, mibD, "openssl speed sha256", shaReference > 0 ? mibD * 1.048576 / shaReference : 0);
    if (scanSeconds >= 0)
        row("scan", scanSeconds, mibD, "plain read", readSeconds);
    std::printf("            scan verdict %s\n", qPrintable(verdict));
    row("encryption", cryptSeconds, mibD, "openssl speed sm4-cbc", sm4Reference > 0 ? mibD * 1.048576 / sm4Reference : 0);
    const double total = assemblySeconds + hashSeconds + std::max(0.0, scanSeconds) + cryptSeconds;
    std::printf("total       %8.2f s\n", total);
    return 0;
}
