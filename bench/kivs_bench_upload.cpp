// Chunk acknowledgements (KivsTaskService::sendAck, "chunk-merkle-v1", storage admission on) of a
// 1 GiB file in 8 MiB chunks and of a 10,000-chunk file, then the committed resume of each
// (KivsUploadManifestService::prepareCommittedResume with every chunk intact, which reads and
// hashes every stored chunk). Reference from the same run: reading and hashing the same chunk
// files with plain SHA-256 (kivsSha256HexFile), which every acknowledgement and the resume must
// do at least; the ratio is what the checks and the recording cost on top. For small chunks the
// database writes dominate, so a second reference is printed: one plain write transaction per
// chunk (BEGIN IMMEDIATE, one UPDATE of one row, COMMIT) on the same database.
//
//     build/bench/kivs_bench_upload [directory for the chunk files, default a temporary one]
#include "base/kivs_hash.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "db/kivs_db.h"
#include "kivs_bench_node.h"
#include "task/kivs_task.h"
#include "upload/kivs_upload_manifest.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QSqlQuery>

#include <cstdio>
#include <random>

namespace {

using kivsbench::check;

struct Run {
    const char *name;
    qint64 chunkSize;
    int chunks;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    kivsbench::Node node(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QString());
    KivsConfig &cfg = node.cfg;
    cfg.transfer.maxChunkCount = 20000;
    cfg.storage.admissionEnabled = true;
    cfg.storage.systemRootPath = node.tmp.path();
    node.open();
    QSqlDatabase h = node.db();
    QString err;
    const qint64 tenant = node.addTenant();
    // Room for both files (the default quota is 1 GiB, and the plan counts more than the upload).
    kivsbench::insert(h,
                      QStringLiteral("INSERT OR REPLACE INTO tenant_storage_policy(corp_id, tenant_id, quota_bytes, "
                                     "created_at, updated_at) VALUES('corp', ?, 68719476736, 0, 0)"),
                      {tenant});
    AuthUser alice;
    alice.userId = node.addUser(tenant, QStringLiteral("alice"));
    alice.tenantId = tenant;
    alice.corpId = QStringLiteral("corp");
    alice.username = QStringLiteral("alice");
    node.addUser(tenant, QStringLiteral("bob"));
    node.addUser(tenant, QStringLiteral("appr"));
    // The approver a task names holds the built-in "auditor" role.
    QSqlQuery(h).exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT u.id, r.id FROM app_user u, role r "
                                     "WHERE u.username='appr' AND r.role_key='auditor' AND r.scope='builtin'"));

    std::printf("%-34s %14s %12s   %-30s %12s   %s\n", "operation", "figure", "time", "reference (plain SHA-256)",
                "time", "ratio");
    const Run runs[] = {{"1 GiB in 8 MiB chunks", 8LL << 20, 128}, {"10,000 chunks of 4 KiB", 4096, 10000}};
    std::mt19937_64 random(42);
    for (const Run &run : runs) {
        cfg.transfer.chunkSize = static_cast<int>(run.chunkSize);
        const qint64 size = run.chunkSize * run.chunks;
        const QJsonObject file{{"name", "big.bin"}, {"size", size}, {"hashScheme", "chunk-merkle-v1"}};
        const QJsonObject body{{"recipients", QJsonArray{"bob"}},
                               {"subject", "bench"},
                               {"approverUsernames", QJsonArray{"appr"}},
                               {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", size}, {"fileList", QJsonArray{file}}}}};
        int status = 0;
        const QJsonObject created = KivsTaskService(cfg, h).sendAdd(alice, body, &err, &status);
        check(status == 200, "sendAdd", err);
        const QString taskId = created.value("taskId").toString();
        const QString fileId = created.value("files").toArray().at(0).toObject().value("fileId").toString();

        // The chunk files, as the front proxy leaves them, and their digests.
        QStringList paths;
        QStringList digests;
        QList<KivUploadMerkleChunk> leaves;
        QByteArray bytes(static_cast<qsizetype>(run.chunkSize), Qt::Uninitialized);
        for (int i = 0; i < run.chunks; ++i) {
            for (qsizetype k = 0; k + 8 <= bytes.size(); k += 8) {
                const quint64 v = random();
                memcpy(bytes.data() + k, &v, 8);
            }
            const QString path = chunkPath(cfg, cfg.nodeId, tenantStorageSegment(tenant), taskId, fileId, i);
            QFile f(path);
            check(f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size(), "chunk write", path);
            paths << path;
            KivsSha256 sha;
            sha.addData(bytes);
            const QByteArray digest = sha.result();
            digests << QString::fromLatin1(digest.toHex());
            leaves.append(KivUploadMerkleChunk{i, run.chunkSize, digest});
        }

        // Reference: read and hash every chunk file.
        QElapsedTimer t;
        t.start();
        for (const QString &path : std::as_const(paths))
            check(!kivsSha256HexFile(path, &err).isEmpty(), "reference hash", err);
        const double referenceMs = t.nsecsElapsed() / 1e6;

        t.restart();
        for (int i = 0; i < run.chunks; ++i) {
            const QJsonObject ack{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i},
                                  {"chunkLength", run.chunkSize}, {"chunkSha256", digests.at(i)}};
            KivsTaskService(cfg, h).sendAck(alice, ack, &err, &status);
            check(status == 200, "sendAck", err);
        }
        const double ackMs = t.nsecsElapsed() / 1e6;
        std::printf("%-34s %9.0f ack/s %9.0f ms   %-30s %9.0f ms   %.2f\n",
                    qPrintable(QStringLiteral("acknowledge, %1").arg(QLatin1String(run.name))),
                    run.chunks / (ackMs / 1000.0), ackMs, "read and hash the chunks", referenceMs,
                    referenceMs > 0 ? ackMs / referenceMs : 0.0);
        QSqlQuery(h).exec(QStringLiteral("CREATE TABLE IF NOT EXISTS bench_counter(id INTEGER PRIMARY KEY, n INTEGER)"));
        QSqlQuery(h).exec(QStringLiteral("INSERT OR IGNORE INTO bench_counter(id, n) VALUES(1, 0)"));
        t.restart();
        for (int i = 0; i < run.chunks; ++i) {
            QSqlQuery(h).exec(QStringLiteral("BEGIN IMMEDIATE"));
            QSqlQuery(h).exec(QStringLiteral("UPDATE bench_counter SET n=n+1 WHERE id=1"));
            QSqlQuery(h).exec(QStringLiteral("COMMIT"));
        }
        const double txMs = t.nsecsElapsed() / 1e6;
        std::printf("%-34s %14s %9s     %-30s %9.0f ms   %.2f\n", "", "", "", "one write transaction per chunk",
                    txMs, txMs > 0 ? ackMs / txMs : 0.0);

        qint64 filePk = 0;
        {
            QSqlQuery q(h);
            q.prepare(QStringLiteral("SELECT f.id FROM task_file f JOIN task t ON t.id=f.task_pk WHERE t.task_id=?"));
            q.addBindValue(taskId);
            check(q.exec() && q.next(), "file lookup", taskId);
            filePk = q.value(0).toLongLong();
        }
        const KivsUploadManifestService manifest(h, true);
        for (int from = 0; from < run.chunks; from += 128) {
            QJsonArray entries;
            for (int i = from; i < std::min(run.chunks, from + 128); ++i)
                entries.append(QJsonObject{{"chunkIdx", i}, {"chunkLength", run.chunkSize}, {"chunkSha256", digests.at(i)}});
            check(manifest.appendBatch(filePk, entries, nullptr, &err), "manifest batch", err);
        }
        check(manifest.commit(filePk, run.chunks, kivUploadMerkleRootHex(size, run.chunkSize, leaves), nullptr, &err),
              "manifest commit", err);

        t.restart();
        QJsonObject resumed;
        check(manifest.prepareCommittedResume(filePk, paths, &resumed, &err, false), "committed resume", err);
        const double resumeMs = t.nsecsElapsed() / 1e6;
        check(resumed.value("missingChunks").toArray().isEmpty(), "intact resume", QStringLiteral("chunks missing"));
        std::printf("%-34s %14s %9.0f ms   %-30s %9.0f ms   %.2f\n",
                    qPrintable(QStringLiteral("committed resume, %1").arg(QLatin1String(run.name))), "", resumeMs,
                    "read and hash the chunks", referenceMs, referenceMs > 0 ? resumeMs / referenceMs : 0.0);
        QDir(fileDir(cfg, cfg.nodeId, tenantStorageSegment(tenant), taskId, fileId)).removeRecursively();
    }
    return 0;
}
