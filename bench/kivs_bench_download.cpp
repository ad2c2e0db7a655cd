// Downloads through the front proxy (deploy/nginx/ in front of the started server), median of 3:
//   (1) the first download of an encrypted file (default 256 MiB): the download operation created,
//       polled until the decrypt worker has prepared the plain copy, authorised, and the whole file
//       read through nginx by curl; held to one core of SM4-CBC decrypting the same bytes in the same run
//       (kivs_bench_sm4.h). Goal: at least 3x its speed.
//   (2) later downloads of the same file (the copy is ready): create, authorise, read through
//       nginx; held to the same nginx serving the same bytes from a plain location. Goal: at
//       least 0.8 of its speed.
//   (3) state polls per second of a ready, encrypted task file over one kept-alive connection,
//       beside GET "/health" over the same client and a signed-in route that only reads the caller.
//
//     build/bench/kivs_bench_download [MiB, default 256] [polls, default 5000]
#include "kivs_bench_sm4.h"

#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_task_files.h"
#include "crypto/kivs_crypto.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "task/kivs_task.h"
#include "task/kivs_task_download.h"
#include "task/kivs_task_file_crypto.h"
#include "kivs_bench_node.h"
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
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
#include <QProcess>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <vector>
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
                      qint64 mib, int n, const QString &keepPlainAs = QString())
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
    const KivsContentLedger ledger(cfg, db);
    const KivsContentTaskFiles taskFiles(cfg, db);
    QString err;
    check(taskFiles.registerTaskFile(s.taskPk, s.filePk, &err), "register", err);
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
    if (keepPlainAs.isEmpty())
        QFile::remove(plainPath);
    else
        check(QFile::rename(plainPath, keepPlainAs), "plain kept", keepPlainAs);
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

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// The started server with nginx in front and a signed-in recipient, bob.
struct Proxied {
    kivstest::ServerLauncher server;
    kivstest::NginxLauncher nginx;
    kivstest::SessionFixture fx;
    qint64 tenant = 0;
    qint64 bob = 0;
    QByteArray bearer;
    QString plainRoot;

    void start()
    {
        server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        server.config().insert("crypto", QJsonObject{{"enabled", true},
                                                     {"bulkProvider", "openssl"},
                                                     {"masterKeyPath", server.dir().file("master.key")}});
        server.config().insert("xfer", QJsonObject{{"pollIntervalMs", 200}});
        QString err;
        check(server.start(&err), "server start", err + server.output());
        check(fx.open(server.configPath(), &err), "database", err);
        tenant = fx.addTenant("corp-b");
        bob = fx.addUser(tenant, "corp-b", "bob");
        bearer = "Bearer " + fx.sessionFor(bob).toUtf8();
        check(!kivstest::NginxLauncher::program().isEmpty(), "nginx", kivstest::NginxLauncher::missingMessage());
        plainRoot = server.dir().file(QStringLiteral("plain"));
        QDir().mkpath(plainRoot);
        nginx.setExtraServer(QStringLiteral("    server {\n        listen 127.0.0.1:@PORT@;\n"
                                            "        location / {\n            root %1;\n        }\n    }\n")
                                 .arg(plainRoot));
        check(nginx.start(server.port(), server.dir().file(QStringLiteral("data")), &err), "nginx start",
              err + nginx.errorLog());
    }

    QJsonObject post(kivstest::HttpClient &client, const char *path, const QJsonObject &body) const
    {
        const kivstest::HttpReply r =
            client.request("POST", path, {{"Authorization", bearer}, {"Content-Type", "application/json"}},
                           QJsonDocument(body).toJson(QJsonDocument::Compact));
        check(r.status == 200, path, QString::number(r.status) + " " + QString::fromUtf8(r.body.left(300)));
        return QJsonDocument::fromJson(r.body).object().value("data").toObject();
    }

    // One download as a browser makes it: the operation created, polled until ready, authorised,
    // the file read through nginx. Its seconds; the body's size must be `bytes`.
    double download(const Stored &f, qint64 bytes) const
    {
        kivstest::HttpClient client(nginx.host(), nginx.port(), 600000);
        QElapsedTimer t;
        t.start();
        QJsonObject body{{"taskId", f.taskId}, {"fileId", f.fileId}, {"platform", "web"}};
        QJsonObject op = post(client, "/api/v2/file-access/task-download/operations/create", body);
        body.insert("operationId", op.value("operationId"));
        body.insert("generation", op.value("generation"));
        while (op.value("state").toString() != QLatin1String("ready")) {
            check(op.value("active").toBool(), "preparation", QJsonDocument(op).toJson());
            QThread::msleep(20); // the client's poll interval
            op = post(client, "/api/v2/file-access/task-download/operations/state", body);
        }
        const QJsonObject authorized = post(client, "/api/v2/file-access/task-download/operations/authorize", body);
        check(curlGet(nginx.port(), authorized.value("deliveryUrl").toString(), true) == bytes, "download",
              nginx.errorLog());
        return double(t.nsecsElapsed()) / 1e9;
    }

    // The same bytes from nginx's plain location.
    double plainGet(const QString &name, qint64 bytes) const
    {
        QElapsedTimer t;
        t.start();
        check(curlGet(nginx.extraPort(), QLatin1Char('/') + name, false) == bytes, "plain GET");
        return double(t.nsecsElapsed()) / 1e9;
    }

    // The body of GET `path` read by curl (a client that keeps up with nginx) and thrown away; its
    // size, -1 on failure.
    qint64 curlGet(quint16 port, const QString &path, bool signedIn) const
    {
        QStringList args{"-s", "--fail", "-o", "/dev/null", "-w", "%{size_download}"};
        if (signedIn)
            args << "-H" << QString::fromUtf8("Authorization: " + bearer);
        args << QStringLiteral("http://%1:%2%3").arg(nginx.host()).arg(port).arg(path);
        QProcess curl;
        curl.start(QStringLiteral("curl"), args);
        if (!curl.waitForFinished(600000) || curl.exitCode() != 0)
            return -1;
        return curl.readAllStandardOutput().trimmed().toLongLong();
    }
};

void downloadsThroughTheProxy(Proxied &p, qint64 mib)
{
    const qint64 bytes = mib << 20;
    const double megabytes = double(bytes) / 1e6;
    std::vector<double> first, later, plain, sm4;
    for (int n = 1; n <= 3; ++n) {
        const QString name = QStringLiteral("plain-%1.bin").arg(n);
        const QString plainCopy = QDir(p.plainRoot).filePath(name);
        const Stored f = storeEncrypted(p.fx.config(), p.fx.db(), p.tenant, QStringLiteral("corp-b"), p.bob, mib,
                                        10 + n, plainCopy);
        sm4.push_back(kivsbench::sm4CbcOneCoreSeconds(f.cipher, true));
        first.push_back(p.download(f, bytes));
        later.push_back(p.download(f, bytes));
        plain.push_back(p.plainGet(name, bytes));
    }
    std::printf("downloads of %lld MiB through nginx, median of 3\n", static_cast<long long>(mib));
    kivsbench::printVersus("first download (decrypt+serve)", median(first), "one-core SM4-CBC decrypt", median(sm4),
                           megabytes, kivsbench::Held::BySpeed, 3.0);
    kivsbench::printVersus("later download", median(later), "plain nginx, same bytes", median(plain), megabytes,
                           kivsbench::Held::BySpeed, 0.8);
}

// The state polls of one ready, encrypted file through the started server, as a browser polls
// them, and GET /health on the same connection; both per second.
void pollOverHttp(Proxied &p, int polls)
{
    const Stored file = storeEncrypted(p.fx.config(), p.fx.db(), p.tenant, QStringLiteral("corp-b"), p.bob, 1, 2);
    kivstest::HttpClient client(p.server.host(), p.server.port());
    QJsonObject poll{{"taskId", file.taskId}, {"fileId", file.fileId}, {"platform", "web"}};
    QJsonObject op = p.post(client, "/api/v2/file-access/task-download/operations/create", poll);
    poll.insert("operationId", op.value("operationId"));
    poll.insert("generation", op.value("generation"));
    for (int i = 0; i < 600 && op.value("state").toString() != "ready"; ++i) {
        QThread::msleep(50); // the client's poll interval while the worker decrypts
        op = p.post(client, "/api/v2/file-access/task-download/operations/state", poll);
    }
    check(op.value("state").toString() == "ready", "ready", QJsonDocument(op).toJson());

    QElapsedTimer t;
    t.start();
    for (int i = 0; i < polls; ++i)
        check(p.post(client, "/api/v2/file-access/task-download/operations/state", poll).value("state").toString()
                  == "ready",
              "poll");
    const double pollRate = polls / (t.elapsed() / 1000.0);
    t.restart();
    for (int i = 0; i < polls; ++i)
        check(client.get("/health").status == 200, "health");
    const double healthRate = polls / (t.elapsed() / 1000.0);
    // A signed-in route that only reads the caller: what the session check costs on its own.
    t.restart();
    for (int i = 0; i < polls; ++i)
        p.post(client, "/api/v2/identity-session/sessions/read-current-user", {});
    const double signedInRate = polls / (t.elapsed() / 1000.0);
    std::printf("state polls of a ready encrypted file over HTTP: %.0f/s (%.3f ms) | GET /health on the same client "
                "%.0f/s (%.3f ms) (ratio %.3f) | signed-in read-current-user %.0f/s (%.3f ms) (ratio %.3f)\n",
                pollRate, 1000.0 / pollRate, healthRate, 1000.0 / healthRate, pollRate / healthRate, signedInRate,
                1000.0 / signedInRate, pollRate / signedInRate);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? std::max<qint64>(1, QString::fromLocal8Bit(argv[1]).toLongLong()) : 256;
    const int polls = argc > 2 ? QString::fromLocal8Bit(argv[2]).toInt() : 5000;
    Proxied p;
    p.start();
    downloadsThroughTheProxy(p, mib);
    pollOverHttp(p, polls);
    p.nginx.stop();
    p.server.stop();
    return 0;
}
