// A cross-node transfer between two local nodes (two server processes, each behind its own nginx
// with the node-facing TLS server and the test authority's certificates): node B's released task
// with one file (default 100 MiB in 8 MiB chunks) is announced by B's transfer worker and pulled
// by A's, chunk by chunk through B's proxy (auth_request to B's server per chunk), each chunk
// written and recorded on A, which then finalises the file (assembly, digest, clamd scan,
// encryption) and acknowledges the task to B. Two figures, median of 3 runs, each on a fresh pair
// of nodes with a task of its own:
//   - the pull itself, from A's first chunk claim to the last chunk recorded on A, against a
//     plain copy of the same bytes: the same chunk URLs fetched with curl through the same nginx
//     TLS server with A's client certificate, as many transfers at once, kept-alive connections,
//     written to files. Goal: the pull at least 0.7 of the plain copy's speed.
//   - the whole path after approval, from the task's release on B (what the second approval
//     does) to A's acknowledgement taken by B: claim, request, pulls, A's finalisation and the
//     acknowledgement, against that plain copy plus a clamd INSTREAM scan of the same bytes
//     (no goal of its own: it shows what the machinery adds to the copy and the scan).
// Times are read by polling A's database every few milliseconds.
//
//     build/bench/kivs_bench_xfer [MiB, default 100] [chunks in flight, default 8]
#include "kivs_bench_sm4.h"

#include "base/kivs_config.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "antivirus/kivs_clamav.h"
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_node_pair.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>
#include <cstring>
#include <random>

namespace {

constexpr qint64 kChunk = 8 << 20;

void check(bool ok, const char *what, const QString &detail = {})
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(detail));
        std::exit(1);
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 100;
    const int inFlight = argc > 2 ? QByteArray(argv[2]).toInt() : 8;
    const int chunks = static_cast<int>(std::max<qint64>(1, (mib << 20) / kChunk));
    const qint64 size = kChunk * chunks;
    check(!kivstest::NginxLauncher::program().isEmpty(), "nginx", kivstest::NginxLauncher::missingMessage());
    check(!QStandardPaths::findExecutable(QStringLiteral("curl")).isEmpty(), "curl", "not installed");

    // A's finalisation scans with this clamd; its limits let the whole file through.
    kivstest::ClamdLauncher clamd;
    const QString limit = QStringLiteral("%1M").arg(mib + 64);
    clamd.setDirective(QStringLiteral("StreamMaxLength"), limit);
    clamd.setDirective(QStringLiteral("MaxFileSize"), limit);
    clamd.setDirective(QStringLiteral("MaxScanSize"), QStringLiteral("%1M").arg(4 * mib + 64));
    clamd.setDirective(QStringLiteral("MaxScanTime"), QStringLiteral("600000"));
    {
        QString err;
        check(clamd.start(&err, 120000), "clamd", err);
    }
    QJsonObject antivirus = clamd.antivirusJson();
    antivirus.insert("maxFileBytes", double((mib + 32) << 20));
    antivirus.insert("timeoutMs", 600000);

    std::vector<double> copies, scans, pulls, wholes;
    for (int run = 0; run < 3; ++run) {
        kivstest::TestPki pki;
        kivstest::TransferNode a(QStringLiteral("node-a")), b(QStringLiteral("node-b"));
        kivstest::TransferNode::pair(pki, a, b);
        for (kivstest::TransferNode *n : {&a, &b}) {
            n->server().config().insert("xfer", QJsonObject{{"pollIntervalMs", 100},
                                                            {"retryDelaySec", 1},
                                                            {"maxRetryCount", 50},
                                                            {"xferConcurrency", inFlight}});
            n->server().config().insert("transfer", QJsonObject{{"chunkSize", kChunk}, {"maxChunkCount", 100000}});
        }
        a.server().config().insert("antivirus", antivirus);
        a.server().config().insert("crypto", QJsonObject{{"enabled", true},
                                                         {"bulkProvider", "openssl"},
                                                         {"masterKeyPath", a.file("master.key")}});
        QString err;
        check(a.start(&err), "node A", err);
        check(b.start(&err), "node B", err);
        a.sql("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES(5, 'corp-test', 'A', 0, 1, 1)");
        a.sql("INSERT INTO tenant_storage_policy(tenant_id, corp_id, quota_bytes, created_at, updated_at) VALUES(5, "
              "'corp-test', ?, 1, 1) ON CONFLICT(tenant_id) DO UPDATE SET quota_bytes=excluded.quota_bytes",
              {size * 4});
        a.sql("INSERT INTO app_user(corp_id, tenant_id, username, role, status, created_at, updated_at) "
              "VALUES('corp-test', 5, 'bob', 'user', 0, 1, 1)");
        b.sql("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('corp-test', 'B', 0, 1, 1)");
        const qint64 tenantB = b.sql("SELECT id FROM tenant_corp WHERE corp_id='corp-test'").toLongLong();
        const QString task = QStringLiteral("01JBENCHXFER0000000000000%1").arg(run);
        // B's chunk files and the file's digest.
        KivsConfig pathsB;
        pathsB.dataRoot = b.dataRoot();
        QCryptographicHash digest(QCryptographicHash::Sha256);
        QFile whole(a.file("scan-reference.bin"));
        check(whole.open(QIODevice::WriteOnly), "scan reference file", whole.fileName());
        std::mt19937_64 random(7 + run);
        QByteArray chunk(kChunk, Qt::Uninitialized);
        for (int i = 0; i < chunks; ++i) {
            for (qint64 j = 0; j + 8 <= kChunk; j += 8) {
                const quint64 v = random();
                std::memcpy(chunk.data() + j, &v, 8);
            }
            digest.addData(chunk);
            check(whole.write(chunk) == chunk.size(), "scan reference file", whole.fileName());
            const QString path = chunkPath(pathsB, "node-b", tenantStorageSegment(tenantB), task, "F000001", i);
            QDir().mkpath(QFileInfo(path).absolutePath());
            QFile f(path);
            check(f.open(QIODevice::WriteOnly) && f.write(chunk) == chunk.size(), "chunk file", path);
        }
        const QString sha = QString::fromLatin1(digest.result().toHex());
        whole.close();
        {
            // The reference scan: the same bytes through clamd INSTREAM, from the page cache.
            QElapsedTimer scanTimer;
            scanTimer.start();
            AntivirusConfig av = clamd.antivirusConfig();
            av.timeoutMs = 600000;
            const KivsAntivirusScanResult r = KivsClamAvProvider(av).scanFile(whole.fileName());
            scans.push_back(scanTimer.nsecsElapsed() / 1e9);
            check(r.status == QLatin1String("clean"), "clamd INSTREAM", r.status + QLatin1Char('/') + r.reasonCode);
            QFile::remove(whole.fileName());
        }

        // The plain copy first, so both runs read B's chunk files from the page cache.
        const QString copyDir = a.file("plain-copy");
        QDir().mkpath(copyDir);
        QStringList args{"-s", "-k", "--parallel", "--parallel-max", QString::number(inFlight), "--fail",
                         "--cert", a.file("node.pem"), "--key", a.file("node.key"), "-H", "X-Kiv-Storage-Admission: v1"};
        // The file channel serves chunks of a released task only: release it first with no peer able
        // to pull (B's retry limit keeps its worker off until the copy is done).
        b.sql("INSERT INTO task(task_id, tenant_id, corp_id, local_node, src_node, dst_node, display_no, src_user, "
              "dst_user, dst_type, subject, stage, status, retry_count, created_at, updated_at) VALUES(?, ?, 'corp-test', "
              "'node-b', 'node-b', 'node-a', ?, 'alice', 'bob', 'user', 'bench', 'X', 'W', 50, 1, 1)",
              {task, tenantB, QStringLiteral("00000%1").arg(run + 1)});
        const qint64 taskPk = b.sql("SELECT id FROM task WHERE task_id=?", {task}).toLongLong();
        b.sql("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, dst_node, dst_type, display_text, "
              "department_snapshot, title_snapshot, organization_info_source, ordinal, created_at) VALUES(?, 'corp-test', "
              "?, ?, 'bob', 'node-a', 'user', 'Bob', 'Sales', 'Lead', 'snapshot', 0, 1)",
              {taskPk, tenantB, task});
        b.sql("INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, sha256_server, chunk_size, chunk_cnt, "
              "chunk_fin_cnt, chunk_bitmap, stage, status, created_at, updated_at) VALUES(?, 'F000001', 'big.bin', ?, ?, ?, "
              "?, ?, ?, ?, 'X', 'F', 1, 1)",
              {taskPk, size, sha, sha, kChunk, chunks, chunks, QByteArray((chunks + 7) / 8, char(0xFF))});
        b.sql("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, status, "
              "updated_at, engine_version, signature_version, signature_db_updated_at) SELECT t.corp_id, t.tenant_id, "
              "'task_file', CAST(f.id AS TEXT), t.id, f.id, 'clean', 1, '1.4.6', '1', 1 FROM task_file f JOIN task t ON "
              "t.id=f.task_pk");
        for (int i = 0; i < chunks; ++i) {
            args << b.url(QStringLiteral("/file-channel/v1/node-transfer/corp-test/%1/F000001/chunk/%2")
                              .arg(task, makeChunkName(i)))
                 << "-o" << copyDir + QStringLiteral("/%1").arg(i);
        }
        QElapsedTimer copyTimer;
        copyTimer.start();
        QProcess curl;
        curl.start("curl", args);
        check(curl.waitForFinished(600000) && curl.exitCode() == 0, "plain copy", curl.readAllStandardError());
        copies.push_back(copyTimer.nsecsElapsed() / 1e9);
        qint64 copied = 0;
        for (int i = 0; i < chunks; ++i)
            copied += QFileInfo(copyDir + QStringLiteral("/%1").arg(i)).size();
        check(copied == size, "plain copy size", QString::number(copied));
        QDir(copyDir).removeRecursively();

        // The transfer: released for the workers now, as the last approval releases it.
        QElapsedTimer timer;
        timer.start();
        b.sql("UPDATE task SET retry_count=0 WHERE id=?", {taskPk});
        qint64 claimedNs = -1, storedNs = -1;
        for (;;) {
            // Claim seen, chunks recorded, acknowledgement taken by B: one read of A's rows.
            const QString state =
                a.sql("SELECT (SELECT COUNT(*) FROM xfer_diagnostic d WHERE d.task_pk=t.id AND d.file_pk IS NOT NULL) "
                      "||'|'||f.chunk_fin_cnt||'|'||(t.xfer_ack_at IS NOT NULL)||'|'||f.status FROM task_file f JOIN "
                      "task t ON t.id=f.task_pk WHERE t.task_id=?",
                      {task})
                    .toString();
            const QStringList parts = state.split(QLatin1Char('|'));
            const qint64 now = timer.nsecsElapsed();
            if (parts.size() == 4) {
                if (claimedNs < 0 && parts[0].toInt() > 0)
                    claimedNs = now;
                if (storedNs < 0 && parts[1].toLongLong() == chunks)
                    storedNs = now;
                check(parts[3] != QLatin1String("E"), "finalisation on A", a.server().output());
                if (parts[2] == QLatin1String("1"))
                    break;
            }
            check(timer.elapsed() < 1800000, "transfer", a.server().output());
            QThread::msleep(2);
        }
        wholes.push_back(timer.nsecsElapsed() / 1e9);
        check(claimedNs >= 0 && storedNs >= claimedNs, "pull timing");
        pulls.push_back((storedNs - claimedNs) / 1e9);
        a.stop();
        b.stop();
    }
    const double mb = double(size) / 1e6;
    for (auto *v : {&copies, &scans, &pulls, &wholes})
        std::sort(v->begin(), v->end());
    std::printf("node transfer of %lld MiB from B to A, %d chunks in flight, median of 3\n",
                static_cast<long long>(size >> 20), inFlight);
    const bool met = kivsbench::printVersus("pull (claim to last chunk)", pulls[1], "plain TLS copy, same nginx",
                                            copies[1], mb, kivsbench::Held::BySpeed, 0.7);
    kivsbench::printVersus("after approval (to the ack)", wholes[1], "TLS copy + clamd scan", copies[1] + scans[1], mb,
                           kivsbench::Held::BySpeed, kivsbench::kNoGoal);
    return met ? 0 : 1;
}
