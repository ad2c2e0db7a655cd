// Encrypts and decrypts one file in the framed cipher format (SM4-CBC and SM3-HMAC per 4 KiB
// frame, the whole-file SHA-256 digests, the reads and writes) on one thread and on `threads`
// threads, and holds each figure to one core of SM4-CBC alone over the same bytes in the same run
// (OpenSSL EVP, kivs_bench_sm4.h); median of 3 runs. Goal: on `threads` threads at least 3x that
// speed both ways. Encryption flushes the cipher file to disk before it takes its name, so its
// rate is also bounded by the disk: a plain copy of the same file with the same flush is printed
// too. On a slow disk pass a directory on a RAM file system (e.g. /dev/shm).
//
//   kivs_bench_crypto [MiB, default 256] [threads, default 4] [directory, default the system's
//                     temporary directory]
#include "kivs_bench_sm4.h"

#include "crypto/kivs_crypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>

#include <cstdio>
#include <sys/resource.h>
#include <unistd.h>
#include <cstdlib>
#include <algorithm>
#include <vector>

namespace {

// CPU seconds the process has used so far (all threads).
double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath();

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

    std::vector<double> sm4Enc, sm4Dec;
    for (int run = 0; run < 3; ++run) {
        sm4Enc.push_back(kivsbench::sm4CbcOneCoreSeconds(plainPath, false));
        sm4Dec.push_back(kivsbench::sm4CbcOneCoreSeconds(plainPath, true));
    }
    bool met = true;
    // CPU seconds per run on one thread, and the one-thread speed ratios: with frames spread
    // perfectly, n threads cost the same CPU and reach n times that ratio, when n cores are free.
    double encCpuOne = 0, decCpuOne = 0, encRatioOne = 0, decRatioOne = 0;
    QList<int> counts{1};
    if (threads > 1)
        counts << threads;
    for (const int n : counts) {
        KivsCryptoFileService service(&provider, &store, &config);
        service.setEnvelopeContext(QStringLiteral("bench-node"), QStringLiteral("T"), QStringLiteral("F"));
        service.setWorkerThreads(n);
        std::vector<double> enc, dec;
        double encCores = 0, decCores = 0, encCpu = 0, decCpu = 0;
        for (int run = 0; run < 3; ++run) {
            KivsCryptoFileMeta meta;
            QElapsedTimer t;
            t.start();
            double cpu = cpuSeconds();
            if (!service.encryptFile(plainPath, cipherPath, masterKey, 4096, &meta, &err)) {
                std::fprintf(stderr, "encrypt: %s\n", qPrintable(err));
                return 1;
            }
            enc.push_back(double(t.nsecsElapsed()) / 1e9);
            encCpu = cpuSeconds() - cpu;
            encCores = encCpu / enc.back();
            t.restart();
            cpu = cpuSeconds();
            if (!service.decryptFile(cipherPath, outPath, masterKey, meta, mib * 1048576, KivsCryptoProgress(),
                                     &err)) {
                std::fprintf(stderr, "decrypt: %s\n", qPrintable(err));
                return 1;
            }
            dec.push_back(double(t.nsecsElapsed()) / 1e9);
            decCpu = cpuSeconds() - cpu;
            decCores = decCpu / dec.back();
            QFile::remove(outPath);
        }
        const double goal = n == threads && threads > 1 ? 3.0 : kivsbench::kNoGoal;
        const QByteArray encWhat = QStringLiteral("encrypt, %1 thread(s)").arg(n).toUtf8();
        const QByteArray decWhat = QStringLiteral("decrypt, %1 thread(s)").arg(n).toUtf8();
        const bool encMet = kivsbench::printVersus(encWhat.constData(), median(enc), "one-core SM4-CBC encrypt",
                                                   median(sm4Enc), megabytes, kivsbench::Held::BySpeed, goal);
        const bool decMet = kivsbench::printVersus(decWhat.constData(), median(dec), "one-core SM4-CBC decrypt",
                                                   median(sm4Dec), megabytes, kivsbench::Held::BySpeed, goal);
        if (goal != kivsbench::kNoGoal)
            met = met && encMet && decMet;
        std::printf("  cores busy: encrypt %.1f, decrypt %.1f\n", encCores, decCores);
        if (n == 1) {
            encCpuOne = encCpu;
            decCpuOne = decCpu;
            encRatioOne = median(sm4Enc) / median(enc);
            decRatioOne = median(sm4Dec) / median(dec);
        } else {
            // Below 1 the threads cost more CPU than one thread for the same frames (lock hand-overs,
            // waits); near 1 the frames spread without loss and only the cores granted limit them.
            std::printf("  CPU spent vs one thread: encrypt %.2f, decrypt %.2f; with %d free cores the most"
                        " reachable: encrypt %.2f, decrypt %.2f of one-core SM4-CBC\n",
                        encCpu > 0 ? encCpuOne / encCpu : 0, decCpu > 0 ? decCpuOne / decCpu : 0, n,
                        n * encRatioOne, n * decRatioOne);
        }
    }
    std::printf("goals %s\n", met ? "met" : "NOT all met");
    return 0;
}
