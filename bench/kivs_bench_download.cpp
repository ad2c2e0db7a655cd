// Downloads: (1) the time until an encrypted file of the given size is ready to download (enqueue
// + the decrypt worker's pass: decrypt, verify, register, publish), beside a flushed plain copy of
// the same number of bytes and the bare decryption (KivsCryptoFileService::decryptFile) of the same
// cipher file; (2) state polls per second of a ready, encrypted task file as clients poll it: the
// started server, a signed-in session, POST "/api/v2/file-access/task-download/operations/state"
// over one kept-alive HTTP connection, beside GET "/health" over the same client (the cost of the
// HTTP round trip alone) and a signed-in route that only reads the caller (the session check).
//
//     build/bench/kivs_bench_download [MiB, default 1024] [directory, default a temporary one] [polls, default 5000]
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_lifecycle.h"
#include "crypto/kivs_crypto.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "task/kivs_task.h"
#include "task/kivs_task_download.h"
#include "task/kivs_task_file_crypto.h"
#include "kivs_bench_node.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QJsonArray>
#include <QThread>

#include <cstdio>
#include <unistd.h>

namespace {

using kivsbench::check;
using kivsbench::insert;

struct Stored {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString taskId;
    QString fileId;
    QString cipher;
};

// A finished task file of `mib` MiB stored encrypted, as finalisation leaves it.
Stored storeEncrypted(const KivsConfig &cfg, QSqlDatabase db, qint64 tenant, const QString &corp, qint64 user,
                      qint64 mib, int n)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    Stored s;
    s.taskId = QStringLiteral("TBENCH%1").arg(n, 20, 10, QLatin1Char('0'));
    s.fileId = QStringLiteral("F%1").arg(n, 6, 10, QLatin1Char('0'));
    s.taskPk = insert(db,
                      "INSERT INTO task (task_id, tenant_id, corp_id, stage, status, local_node, src_node, dst_node, "
                      "dst_user, approval_status, creator_user_id, created_at, updated_at) VALUES "
                      "(?,?,?,'U','F',?,?,?,'bob','approved',?,?,?)",
                      {s.taskId, tenant, corp, cfg.nodeId, cfg.nodeId, cfg.nodeId, user, now, now});
    const QString plainPath = QDir(cfg.dataRoot).filePath("plain-source");
    {
        QFile f(plainPath);
        check(f.open(QIODevice::WriteOnly), "plain source");
        QByteArray block(1 << 20, Qt::Uninitialized);
        QRandomGenerator gen(7);
        for (qint64 i = 0; i < mib; ++i) {
            gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
            f.write(block);
        }
    }
    s.filePk = insert(db,
                      "INSERT INTO task_file (task_pk, file_id, name, size, status, stage, chunk_size, chunk_cnt, "
                      "chunk_fin_cnt, chunk_bitmap, created_at, updated_at) VALUES (?,?,'big.bin',?,'F','U',8388608,1,1,X'01',?,?)",
                      {s.taskPk, s.fileId, mib << 20, now, now});
    // Scanned clean, as a file must be before any of its bytes leave.
    insert(db,
           "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, status, "
           "updated_at, engine_version, signature_version, signature_db_updated_at) VALUES(?,?,'task_file',?,?,?,"
           "'clean',?,'1.4.6','1',1)",
           {corp, tenant, QString::number(s.filePk), s.taskPk, s.filePk, now});
    const KivsContentLifecycle ledger(cfg, db);
    QString err;
    check(ledger.registerTaskFile(s.taskPk, s.filePk, &err), "register", err);
    const QString segment = tenantStorageSegment(tenant);
    s.cipher = cipherPath(cfg, cfg.nodeId, segment, s.taskId, s.fileId);
    QDir().mkpath(QFileInfo(s.cipher).absolutePath());
    RadoCryptoProvider provider;
    check(provider.load(cfg.crypto, &err), "provider", err);
    KivsLocalKeyStore store(&provider);
    KivsCryptoFileService files(&provider, &store, &cfg.crypto);
    files.setEnvelopeContext(cfg.nodeId, s.taskId, s.fileId);
    KivsCryptoFileMeta meta;
    check(files.encryptFile(plainPath, s.cipher, cfg.crypto.masterKeyPath, 4096, &meta, &err), "encrypt", err);
    QFile::remove(plainPath);
    const QString rel = QStringLiteral("/task/%1/%2/%3/%4/cipher/final.rado").arg(cfg.nodeId, segment, s.taskId, s.fileId);
    KivsArtifactRegistration reg;
    reg.filePk = s.filePk;
    reg.type = KivsArtifactType::Cipher;
    reg.relativePath = rel.mid(1);
    reg.physicalSize = QFileInfo(s.cipher).size();
    reg.sha256 = meta.cipherSha256;
    reg.manifestState = KivsManifestState::Committed;
    reg.state = KivsArtifactState::Durable;
    check(ledger.registerArtifact(reg, nullptr, &err), "cipher artifact", err);
    insert(db,
           "INSERT INTO task_file_crypto (file_pk, provider, preferred_provider, actual_provider, fallback_provider, "
           "provider_status, mode, algorithm, frame_size, cipher_rel_path, plain_sha256, cipher_sha256, wrap_iv, "
           "wrapped_key, wrapped_key_mac, local_wrap_node_id, provider_node_id, provider_task_id, provider_file_id, "
           "created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)",
           {s.filePk, meta.provider, meta.preferredProvider, meta.actualProvider, meta.fallbackProvider,
            meta.providerStatus, meta.mode, meta.algorithm, meta.frameSize, rel, meta.plainSha256, meta.cipherSha256,
            meta.wrapIv, meta.wrappedKey, meta.wrappedKeyMac, meta.localWrapNodeId, meta.providerNodeId,
            meta.providerTaskId, meta.providerFileId, now, now});
    return s;
}

double flushedCopySeconds(const QString &from, const QString &to)
{
    QElapsedTimer t;
    t.start();
    QFile in(from);
    QFile out(to);
    check(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly), "copy open");
    QByteArray buf(8 << 20, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buf.data(), buf.size());
        if (n <= 0)
            break;
        out.write(buf.constData(), n);
    }
    out.flush();
    ::fsync(out.handle());
    out.close();
    return t.elapsed() / 1000.0;
}

// The state polls of one ready, encrypted file through the started server, as a browser polls
// them, and GET /health on the same connection; both per second.
void pollOverHttp(int polls)
{
    kivstest::ServerLauncher server;
    server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    server.config().insert("crypto", QJsonObject{{"enabled", true},
                                                 {"bulkProvider", "openssl"},
                                                 {"masterKeyPath", server.dir().file("master.key")}});
    server.config().insert("xfer", QJsonObject{{"pollIntervalMs", 200}});
    QString err;
    check(server.start(&err), "server start", err + server.output());
    kivstest::SessionFixture fx;
    check(fx.open(server.configPath(), &err), "database", err);
    const qint64 tenant = fx.addTenant("corp-b");
    const qint64 bob = fx.addUser(tenant, "corp-b", "bob");
    const QByteArray bearer = "Bearer " + fx.sessionFor(bob).toUtf8();
    const Stored file = storeEncrypted(fx.config(), fx.db(), tenant, QStringLiteral("corp-b"), bob, 1, 2);

    kivstest::HttpClient client(server.host(), server.port());
    const QList<QPair<QByteArray, QByteArray>> headers{{"Authorization", bearer}, {"Content-Type", "application/json"}};
    const auto post = [&](const char *path, const QJsonObject &body) {
        const kivstest::HttpReply r = client.request("POST", path, headers, QJsonDocument(body).toJson(QJsonDocument::Compact));
        check(r.status == 200, path, QString::number(r.status) + " " + QString::fromUtf8(r.body));
        return QJsonDocument::fromJson(r.body).object().value("data").toObject();
    };
    QJsonObject poll{{"taskId", file.taskId}, {"fileId", file.fileId}, {"platform", "web"}};
    QJsonObject op = post("/api/v2/file-access/task-download/operations/create", poll);
    poll.insert("operationId", op.value("operationId"));
    poll.insert("generation", op.value("generation"));
    for (int i = 0; i < 600 && op.value("state").toString() != "ready"; ++i) {
        QThread::msleep(50); // the client's poll interval while the worker decrypts
        op = post("/api/v2/file-access/task-download/operations/state", poll);
    }
    check(op.value("state").toString() == "ready", "ready", QJsonDocument(op).toJson());

    QElapsedTimer t;
    t.start();
    for (int i = 0; i < polls; ++i)
        check(post("/api/v2/file-access/task-download/operations/state", poll).value("state").toString() == "ready",
              "poll");
    const double pollRate = polls / (t.elapsed() / 1000.0);
    t.restart();
    for (int i = 0; i < polls; ++i)
        check(client.get("/health").status == 200, "health");
    const double healthRate = polls / (t.elapsed() / 1000.0);
    // A signed-in route that only reads the caller: what the session check costs on its own.
    t.restart();
    for (int i = 0; i < polls; ++i)
        post("/api/v2/identity-session/sessions/read-current-user", {});
    const double signedInRate = polls / (t.elapsed() / 1000.0);
    std::printf("state polls of a ready encrypted file over HTTP: %.0f/s (%.3f ms) | GET /health on the same client "
                "%.0f/s (%.3f ms) (ratio %.3f) | signed-in read-current-user %.0f/s (%.3f ms) (ratio %.3f)\n",
                pollRate, 1000.0 / pollRate, healthRate, 1000.0 / healthRate, pollRate / healthRate, signedInRate,
                1000.0 / signedInRate, pollRate / signedInRate);
    server.stop();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QString::fromLocal8Bit(argv[1]).toLongLong() : 1024;
    const int polls = argc > 3 ? QString::fromLocal8Bit(argv[3]).toInt() : 5000;
    kivsbench::Node node(argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString());
    KivsConfig &cfg = node.cfg;
    cfg.crypto.enabled = true;
    cfg.crypto.bulkProvider = QStringLiteral("openssl");
    cfg.crypto.masterKeyPath = node.path(QStringLiteral("master.key"));
    node.open();
    QSqlDatabase db = node.db();
    const qint64 tenant = node.addTenant();
    const qint64 user = node.addUser(tenant, QStringLiteral("bob"));
    const KivsTaskDownloadService tasks(cfg, db);
    QString err;

    // (1) Time to ready.
    const Stored big = storeEncrypted(cfg, db, tenant, cfg.tenant.corpId, user, mib, 1);
    QElapsedTimer ready;
    ready.start();
    KivsFilePreparationState s;
    check(tasks.prepareDownloadPlain({big.filePk, cfg.nodeId, tenant, "corp", big.taskId, big.fileId}, true, &s, &err),
          "prepare", err);
    check(tasks.processPendingDownloadDecryptJobs(QStringLiteral("bench"), 5, &err) == 1, "decrypt pass", err);
    check(tasks.prepareDownloadPlain({big.filePk, cfg.nodeId, tenant, "corp", big.taskId, big.fileId}, false, &s, &err)
              && s.ready,
          "ready", err + s.reasonCode);
    const double readySeconds = ready.elapsed() / 1000.0;
    const double copySeconds = flushedCopySeconds(big.cipher, node.path("copy"));
    QFile::remove(node.path("copy"));
    double bareSeconds = 0;
    {
        KivsCryptoFileMeta meta;
        QString rel;
        bool found = false;
        check(KivsTaskFileCrypto(cfg, db).loadOptionalCryptoMeta(big.filePk, &meta, &rel, &found, &err) && found, "meta", err);
        RadoCryptoProvider provider;
        check(provider.load(cfg.crypto, &err), "provider", err);
        KivsLocalKeyStore store(&provider);
        KivsCryptoFileService files(&provider, &store, &cfg.crypto);
        files.setEnvelopeContext(cfg.nodeId, big.taskId, big.fileId);
        QElapsedTimer t;
        t.start();
        check(files.decryptFile(big.cipher, node.path("bare"), cfg.crypto.masterKeyPath, meta, mib << 20, {}, &err),
              "bare decrypt", err);
        bareSeconds = t.elapsed() / 1000.0;
        QFile::remove(node.path("bare"));
    }
    std::printf("time to ready, %lld MiB encrypted: %.2f s | bare decryptFile %.2f s (ratio %.2f) | flushed plain copy "
                "%.2f s (ratio %.2f)\n",
                mib, readySeconds, bareSeconds, readySeconds / bareSeconds, copySeconds, readySeconds / copySeconds);

    // (2) Polls of the ready file's download operation, as clients poll it.
    pollOverHttp(polls);
    return 0;
}
