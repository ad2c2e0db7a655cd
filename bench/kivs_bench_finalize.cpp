// Times the whole finalisation of one uploaded file (default 256 MiB in 8 MiB chunks) through the
// finalize worker's pass (the one streaming pass that assembles the final and takes its digest,
// clamd INSTREAM and encryption, then the commit) on a real database, with the virus and crypto
// stages planned, and holds it to limits measured in the same run on the same bytes (median of 3
// runs each):
//   a fresh scan          vs clamd INSTREAM of the file alone        goal: at most 1.25x its time
//                         vs one core of SM4-CBC alone               (printed, no goal)
//   a reused clean verdict vs one core of SM4-CBC alone               goal: at least 3x its speed
//                         vs two durable writes of the file's size   (printed, no goal)
//                         vs the larger of those two durable writes and one core's SM4-CBC +
//                            HMAC-SM3 frame work divided by the threads used   goal: at most 1.25x
//                         vs the same frame work on as many bare threads at once (printed, no
//                            goal: what the machine granted those threads)
// The finalisation makes two files of the upload's size durable before it commits, the assembled
// final and its cipher; the durable writes show what writing and syncing that many bytes costs on
// this disk alone, a floor no amount of encryption threads lowers, and the frame work on the
// threads used is the floor of the encryption. The limits are measured between the timed runs.
// The process is held to `threads` cores (default 8), so the frame encryption runs on that many
// threads (at most eight); clamd is a process of its own started for the run, not held with it.
// The machine's load is printed first: the goals hold only while those cores are free.
//
//   kivs_bench_finalize [MiB, default 256] [threads, default 8] [directory, default the system's
//                       temporary directory]
#include "kivs_bench_sm4.h"

#include "antivirus/kivs_clamav.h"
#include "base/kivs_hash.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_task_files.h"
#include "crypto/kivs_crypto_file.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_test_db.h"
#include "task/kivs_task_finalizer.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

void fail(const char *what, const QString &err)
{
    std::fprintf(stderr, "%s: %s\n", what, qPrintable(err));
    std::exit(1);
}

// Seconds to write two new files of `size` bytes in `dir` from memory, 8 MiB at a time, and sync
// each: the durable writes a finalisation makes (the assembled final, then its cipher).
double twoDurableWritesSeconds(const QString &dir, qint64 size)
{
    std::vector<char> block(size_t(8) << 20);
    quint64 x = 0x2545F4914F6CDD1DULL;
    for (size_t j = 0; j + 8 <= block.size(); j += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(block.data() + j, &x, 8);
    }
    QElapsedTimer t;
    t.start();
    for (const char *name : {"durable-final.bin", "durable-cipher.bin"}) {
        const QByteArray path = QFile::encodeName(QDir(dir).filePath(QLatin1String(name)));
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            fail("durable write", QString::fromLocal8Bit(path));
        for (qint64 left = size; left > 0;) {
            const ssize_t n = ::write(fd, block.data(), size_t(std::min<qint64>(left, qint64(block.size()))));
            if (n <= 0)
                fail("durable write", QString::fromLocal8Bit(path));
            left -= n;
        }
        if (::fdatasync(fd) != 0)
            fail("durable sync", QString::fromLocal8Bit(path));
        ::close(fd);
    }
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    for (const char *name : {"durable-final.bin", "durable-cipher.bin"})
        QFile::remove(QDir(dir).filePath(QLatin1String(name)));
    return seconds;
}

// The process and every thread it starts from now on run on the first `n` cores it may use.
void holdToCores(int n)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0)
        return;
    cpu_set_t held;
    CPU_ZERO(&held);
    for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < n; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            CPU_SET(cpu, &held);
            ++taken;
        }
    }
    sched_setaffinity(0, sizeof(held), &held);
}

// One node's database and data root, and uploaded files as the upload leaves them.
struct Bench {
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
    int seq = 0;

    QSqlDatabase db() const { return conn->db(); }
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

    // A task with one file of `content`'s bytes in chunks of `chunkSize`, its content registered
    // and its plan frozen with the virus and crypto stages; the file's folder.
    QString addUpload(const QString &content, qint64 size, qint64 chunkSize, const QString &sha256)
    {
        ++seq;
        const QString taskId = QStringLiteral("T%1").arg(seq, 25, 10, QLatin1Char('0'));
        const QString fileId = QStringLiteral("F%1").arg(seq, 6, 10, QLatin1Char('0'));
        const int chunks = int((size + chunkSize - 1) / chunkSize);
        const qint64 taskPk = kivstest::insertRow(
            db(), QStringLiteral("task"),
            {{"task_id", taskId}, {"tenant_id", tenant}, {"corp_id", "corp-a"}, {"stage", "U"}, {"status", "W"},
             {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId}, {"dst_node", cfg.nodeId},
             {"approval_status", "approved"}, {"creator_user_id", 1}, {"created_at", now()}, {"updated_at", now()}});
        const qint64 filePk = kivstest::insertRow(
            db(), QStringLiteral("task_file"),
            {{"task_pk", taskPk}, {"file_id", fileId}, {"name", "bench.bin"}, {"size", size}, {"status", "R"},
             {"stage", "U"}, {"chunk_size", chunkSize}, {"chunk_cnt", chunks}, {"chunk_fin_cnt", chunks},
             {"chunk_bitmap", QByteArray((chunks + 7) / 8, '\xff')}, {"sha256_client", sha256},
             {"hash_scheme", "whole-sha256-v0"}, {"manifest_state", "legacy"}, {"created_at", now()},
             {"updated_at", now()}});
        QString err;
        if (!KivsContentTaskFiles(cfg, db()).registerTaskFile(taskPk, filePk, &err))
            fail("content registration", err);
        const qint64 plan = kivstest::insertRow(db(), QStringLiteral("file_security_processing_plan"),
                                                {{"task_pk", taskPk}, {"file_pk", filePk}, {"plan_version", 1},
                                                 {"configuration_epoch", "epoch-bench"}, {"created_at", now()}});
        const QStringList keys{"transfer", "hash", "virus", "crypto", "integrity", "ledger", "archive"};
        for (int i = 0; i < keys.size(); ++i) {
            const bool applicable = keys[i] != QLatin1String("ledger") && keys[i] != QLatin1String("archive");
            kivstest::insertRow(db(), QStringLiteral("file_security_processing_plan_stage"),
                                {{"plan_pk", plan}, {"step_key", keys[i]}, {"ordinal", i + 1},
                                 {"applicable", applicable ? 1 : 0}, {"created_at", now()}});
        }
        const QString segment = tenantStorageSegment(tenant);
        QFile in(content);
        if (!in.open(QIODevice::ReadOnly))
            fail("content", content);
        for (int c = 0; c < chunks; ++c) {
            const QString path = chunkPath(cfg, cfg.nodeId, segment, taskId, fileId, c);
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile out(path);
            if (!out.open(QIODevice::WriteOnly) || out.write(in.read(chunkSize)) < 0)
                fail("chunk", path);
        }
        return fileDir(cfg, cfg.nodeId, segment, taskId, fileId);
    }

    // One worker pass finalising the upload in `folder`; its seconds.
    double finalize(const QString &folder)
    {
        QString err;
        QElapsedTimer t;
        t.start();
        if (!KivsTaskFinalizer(cfg, db()).processPendingFinalizes(&err))
            fail("finalize pass", err);
        const double seconds = double(t.nsecsElapsed()) / 1e9;
        const QString status =
            kivstest::queryValue(db(), QStringLiteral("SELECT status || ' ' || COALESCE(error_code, '') FROM task_file "
                                                      "WHERE file_id=?"),
                                 {QStringLiteral("F%1").arg(seq, 6, 10, QLatin1Char('0'))})
                .toString();
        if (!status.startsWith(QLatin1Char('F')))
            fail("finalisation", status);
        QDir(folder).removeRecursively();
        return seconds;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 256;
    const int threads = argc > 2 ? std::max(1, std::atoi(argv[2])) : 8;
    const QString base = argc > 3 ? QString::fromLocal8Bit(argv[3]) : QDir::tempPath();
    QTemporaryDir dir(base + QStringLiteral("/kivs-bench-finalize-XXXXXX"));
    if (!dir.isValid())
        fail("temporary directory", dir.errorString());
    const qint64 size = mib << 20;
    const qint64 chunkSize = qint64(8) << 20;
    const double megabytes = double(size) / 1e6;

    // Pseudo-random bytes: compressible content would flatter the disk.
    const QString content = dir.filePath(QStringLiteral("content.bin"));
    {
        QFile f(content);
        if (!f.open(QIODevice::WriteOnly))
            fail("content", content);
        QByteArray block(1 << 20, Qt::Uninitialized);
        quint64 x = 0x9E3779B97F4A7C15ULL;
        for (qint64 i = 0; i < mib; ++i) {
            for (qsizetype j = 0; j + 8 <= block.size(); j += 8) {
                x ^= x << 13;
                x ^= x >> 7;
                x ^= x << 17;
                memcpy(block.data() + j, &x, 8);
            }
            f.write(block);
        }
    }
    QString err;
    const QString sha256 = kivsSha256HexFile(content, &err);

    kivstest::ClamdLauncher clamd;
    const QString limit = QStringLiteral("%1M").arg(mib + 16);
    clamd.setDirective(QStringLiteral("StreamMaxLength"), limit);
    clamd.setDirective(QStringLiteral("MaxFileSize"), limit);
    clamd.setDirective(QStringLiteral("MaxScanSize"), QStringLiteral("%1M").arg(std::min<qint64>(4000, 4 * mib + 64)));
    clamd.setDirective(QStringLiteral("MaxScanTime"), QStringLiteral("600000"));
    if (!clamd.start(&err, 120000))
        fail("clamd", err);
    // Held only now: clamd, started above, keeps the machine's cores as the daemon it stands for
    // does, rather than sharing the server's four with the encryption.
    holdToCores(threads);
    AntivirusConfig av = clamd.antivirusConfig();
    av.timeoutMs = 600000;

    Bench b;
    b.cfg.nodeId = QStringLiteral("bench");
    b.cfg.dataRoot = dir.filePath(QStringLiteral("data"));
    b.cfg.dbPath = dir.filePath(QStringLiteral("db/kivs.db"));
    b.cfg.storage.controlStatePath = dir.filePath(QStringLiteral("storage-control-state.json"));
    b.cfg.antivirus = av;
    b.cfg.crypto.enabled = true;
    b.cfg.crypto.bulkProvider = QStringLiteral("openssl");
    b.cfg.crypto.masterKeyPath = dir.filePath(QStringLiteral("master.key"));
    QDir().mkpath(b.cfg.dataRoot);
    QDir().mkpath(dir.filePath(QStringLiteral("db")));
    {
        KivsDb init(b.cfg);
        if (!init.init(&err))
            fail("database", err);
    }
    b.conn = std::make_unique<KivsDb>(b.cfg);
    if (!b.conn->open(&err))
        fail("database", err);
    b.tenant = kivstest::insertRow(b.db(), QStringLiteral("tenant_corp"),
                                   {{"corp_id", "corp-a"}, {"name", "corp-a"}, {"status", 0},
                                    {"created_at", Bench::now()}, {"updated_at", Bench::now()}});

    const int cryptoThreads = KivsCryptoFileService::defaultWorkerThreads();
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("finalisation of %lld MiB (8 MiB chunks) on %d cores (%d encryption threads), in %s; median of 3 "
                "runs; load average %.1f %.1f %.1f\n",
                static_cast<long long>(mib), threads, cryptoThreads, qPrintable(dir.path()), load[0], load[1], load[2]);
    std::fflush(stdout);

    std::vector<double> scans, sm4, fresh, reused;
    for (int run = 0; run < 3; ++run) {
        QElapsedTimer t;
        t.start();
        const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanFile(content);
        scans.push_back(double(t.nsecsElapsed()) / 1e9);
        if (r.status != QLatin1String("clean"))
            fail("clamd INSTREAM", r.status + QLatin1Char('/') + r.reasonCode);
        sm4.push_back(kivsbench::sm4CbcOneCoreSeconds(content, false));
        // No verdict to reuse: the scan runs in the pass.
        kivstest::exec(b.db(), QStringLiteral("DELETE FROM antivirus_scan_record"));
        fresh.push_back(b.finalize(b.addUpload(content, size, chunkSize, sha256)));
    }
    // The clean verdict of the runs above is reused: hashing and encryption alone.
    std::vector<double> durable, frames, granted;
    for (int run = 0; run < 3; ++run) {
        reused.push_back(b.finalize(b.addUpload(content, size, chunkSize, sha256)));
        durable.push_back(twoDurableWritesSeconds(dir.path(), size));
        frames.push_back(kivsbench::sm4HmacSm3OneCoreSeconds(content, false) / cryptoThreads);
        granted.push_back(kivsbench::sm4HmacSm3OnThreadsSeconds(content, false, cryptoThreads));
    }
    const QString reuses = kivstest::queryValue(b.db(), QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record "
                                                                       "WHERE reason_code='virus_scan_reused'"))
                               .toString();
    std::printf("verdicts reused in the last runs: %s of 3\n", qPrintable(reuses));

    const bool a = kivsbench::printVersus("finalisation, fresh scan", median(fresh), "clamd INSTREAM alone",
                                          median(scans), megabytes, kivsbench::Held::ByTime, 1.25);
    kivsbench::printVersus("finalisation, fresh scan", median(fresh), "one-core SM4-CBC", median(sm4), megabytes,
                           kivsbench::Held::BySpeed, kivsbench::kNoGoal);
    const bool c = kivsbench::printVersus("finalisation, reused verdict", median(reused), "one-core SM4-CBC",
                                          median(sm4), megabytes, kivsbench::Held::BySpeed, 3.0);
    kivsbench::printVersus("finalisation, reused verdict", median(reused), "two durable writes", median(durable),
                           megabytes, kivsbench::Held::ByTime, kivsbench::kNoGoal);
    const QByteArray framesWhat = QStringLiteral("SM4+HMAC-SM3 1 core / %1").arg(cryptoThreads).toUtf8();
    kivsbench::printVersus("finalisation, reused verdict", median(reused), framesWhat.constData(), median(frames),
                           megabytes, kivsbench::Held::ByTime, kivsbench::kNoGoal);
    const bool d = kivsbench::printVersus("finalisation, reused verdict", median(reused), "larger of the two above",
                                          std::max(median(durable), median(frames)), megabytes,
                                          kivsbench::Held::ByTime, 1.25);
    // What this machine granted the same frame work on as many threads meanwhile (a busy machine
    // grants fewer cores than threads), beside the goal's ideal above.
    const QByteArray grantedWhat = QStringLiteral("SM4+HMAC-SM3 on %1 threads").arg(cryptoThreads).toUtf8();
    kivsbench::printVersus("finalisation, reused verdict", median(reused), grantedWhat.constData(), median(granted),
                           megabytes, kivsbench::Held::ByTime, kivsbench::kNoGoal);
    std::printf("goals %s\n", a && c && d ? "met" : "NOT all met");
    return 0;
}
