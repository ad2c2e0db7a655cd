// Encrypts and decrypts one file in the framed cipher format (SM4-CBC and SM3-HMAC per 4 KiB
// frame, the whole-file SHA-256 digests, the reads and writes) on 1, 2, 4 and 8 threads (up to
// `threads`), with the two limits of kivs_bench_sm4.h measured in the same run over the same
// bytes, each run of a figure next to a run of its limits (median of 3):
//   n threads vs one core's SM4-CBC + HMAC-SM3 frame work divided by n  goal: at least 0.8 at 2, 4, 8
//   the most threads vs one core of SM4-CBC alone                      goal: at least 3x its speed
//   n threads vs the same frame work on n bare threads at once         (printed, no goal: what the
//                                                                       machine granted n threads)
// A service left at its default runs as many threads as the process has cores, at most eight.
// Encryption flushes the cipher file to disk before it takes its name, so its rate is also bounded
// by the disk: a plain copy of the same file with the same flush is printed too. On a slow disk
// pass a directory on a RAM file system (e.g. /dev/shm). The machine's load is printed first: a
// figure on n threads can only reach its goal while n cores are free.
//
//   kivs_bench_crypto [MiB, default 256] [threads, default 8] [directory, default the system's
//                     temporary directory]
#include "kivs_bench_sm4.h"

#include "crypto/kivs_crypto.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QThread>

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
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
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
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("file: %lld MiB in %s, frame size 4096; %d cores, load average %.1f %.1f %.1f\n",
                static_cast<long long>(mib), qPrintable(dir.path()), QThread::idealThreadCount(), load[0], load[1],
                load[2]);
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

    bool met = true;
    // CPU seconds per run on one thread: with frames spread perfectly, n threads cost the same CPU.
    double encCpuOne = 0, decCpuOne = 0;
    QList<int> counts;
    for (const int n : {1, 2, 4, 8})
        if (n <= threads)
            counts << n;
    if (!counts.contains(threads))
        counts << threads;
    for (const int n : counts) {
        KivsCryptoFileService service(&provider, &store, &config);
        service.setEnvelopeContext(QStringLiteral("bench-node"), QStringLiteral("T"), QStringLiteral("F"));
        service.setWorkerThreads(n);
        std::vector<double> enc, dec, framesEnc, framesDec, sm4Enc, sm4Dec, grantedEnc, grantedDec;
        double encCores = 0, decCores = 0, encCpu = 0, decCpu = 0;
        for (int run = 0; run < 3; ++run) {
            // The limits right before each figure, so that a change in the machine's load weighs on both.
            framesEnc.push_back(kivsbench::sm4HmacSm3OneCoreSeconds(plainPath, false));
            sm4Enc.push_back(kivsbench::sm4CbcOneCoreSeconds(plainPath, false));
            grantedEnc.push_back(kivsbench::sm4HmacSm3OnThreadsSeconds(plainPath, false, n));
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
            framesDec.push_back(kivsbench::sm4HmacSm3OneCoreSeconds(plainPath, true));
            sm4Dec.push_back(kivsbench::sm4CbcOneCoreSeconds(plainPath, true));
            grantedDec.push_back(kivsbench::sm4HmacSm3OnThreadsSeconds(plainPath, true, n));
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
        const double goal = n > 1 ? 0.8 : kivsbench::kNoGoal;
        const QByteArray encWhat = QStringLiteral("encrypt, %1 thread(s)").arg(n).toUtf8();
        const QByteArray decWhat = QStringLiteral("decrypt, %1 thread(s)").arg(n).toUtf8();
        const QByteArray limit = QStringLiteral("SM4+HMAC-SM3 1 core / %1").arg(n).toUtf8();
        met = kivsbench::printVersus(encWhat.constData(), median(enc), limit.constData(), median(framesEnc) / n,
                                     megabytes, kivsbench::Held::BySpeed, goal)
            && met;
        met = kivsbench::printVersus(decWhat.constData(), median(dec), limit.constData(), median(framesDec) / n,
                                     megabytes, kivsbench::Held::BySpeed, goal)
            && met;
        // The goal of the earlier program, held at the most threads: the frame work costs more than
        // SM4-CBC alone, so fewer threads cannot reach it.
        const double sm4Goal = n == counts.last() && n > 1 ? 3.0 : kivsbench::kNoGoal;
        met = kivsbench::printVersus(encWhat.constData(), median(enc), "one-core SM4-CBC encrypt", median(sm4Enc),
                                     megabytes, kivsbench::Held::BySpeed, sm4Goal)
            && met;
        met = kivsbench::printVersus(decWhat.constData(), median(dec), "one-core SM4-CBC decrypt", median(sm4Dec),
                                     megabytes, kivsbench::Held::BySpeed, sm4Goal)
            && met;
        if (n > 1) {
            // The goal's ideal against what this machine granted the same work on n threads meanwhile.
            const QByteArray granted = QStringLiteral("SM4+HMAC-SM3 on %1 threads").arg(n).toUtf8();
            kivsbench::printVersus(encWhat.constData(), median(enc), granted.constData(), median(grantedEnc),
                                   megabytes, kivsbench::Held::BySpeed, kivsbench::kNoGoal);
            kivsbench::printVersus(decWhat.constData(), median(dec), granted.constData(), median(grantedDec),
                                   megabytes, kivsbench::Held::BySpeed, kivsbench::kNoGoal);
        }
        std::printf("  cores busy: encrypt %.1f, decrypt %.1f\n", encCores, decCores);
        if (n == 1) {
            encCpuOne = encCpu;
            decCpuOne = decCpu;
        } else {
            // Below 1 the threads cost more CPU than one thread for the same frames (lock hand-overs,
            // waits); near 1 the frames spread without loss and only the cores granted limit them.
            std::printf("  CPU spent vs one thread: encrypt %.2f, decrypt %.2f\n", encCpu > 0 ? encCpuOne / encCpu : 0,
                        decCpu > 0 ? decCpuOne / decCpu : 0);
        }
    }
    std::printf("threads a service runs by default here: %d\n", KivsCryptoFileService::defaultWorkerThreads());
    std::printf("goals %s\n", met ? "met" : "NOT all met");
    return 0;
}
