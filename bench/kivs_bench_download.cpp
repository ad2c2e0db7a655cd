// Downloads through the front proxy (deploy/nginx/ in front of the started server), median of 3:
//   (1) the first download of an encrypted file (default 256 MiB): the download operation created,
//       polled until the decrypt worker has prepared the plain copy, authorised, and the whole file
//       read through nginx by curl; held to one core of SM4-CBC decrypting the same bytes in the same run
//       (kivs_bench_sm4.h). Goal: at least 3x its speed.
//   (2) later downloads of the same file (the copy is ready): create, authorise, read through
//       nginx; held to the same nginx serving the same bytes from a plain location. Goal: at
//       least 0.8 of its speed.
//   (3) downloads the server streams itself through nginx (a library share link and a group
//       resource, the byte routes of download rows): one file of the same size, and 32 files of
//       4 MiB at once (curl's parallel transfers); held to the same nginx serving the very same
//       files (hard links) from a plain location, each run of a figure next to a run of its
//       reference. Goals: at least 0.8 of its speed for the one file, 0.5 for the 32. The CPU
//       seconds the server and nginx spent per run are printed beside them. Then how long a
//       revocation takes to cut such a download through nginx, beside the same cut on a
//       connection to the server itself. Goal: within a second through nginx.
//   (4) state polls per second of a ready, encrypted task file over one kept-alive connection,
//       beside GET "/health" over the same client and a signed-in route that only reads the caller.
// The machine's load is printed first: the ratios hold only while its cores are free.
//
//   (5) only when asked for ("memory"): the server's resident size under a load of 20 recipients
//       and 20 streamed downloads through nginx, beside the same server idle. Goal: 150 MB.
//
//     build/bench/kivs_bench_download [MiB, default 256] [polls, default 5000] [parts, default
//                                     "streamed,task,polls": "streamed" (3), "task" (1, 2),
//                                     "polls" (4), "memory" (5), comma-separated] [seconds of (5),
//                                     default 120]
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
#include <atomic>
#include <cstdio>
#include <vector>
#include <cstdlib>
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

    qint64 alice = 0;
    QByteArray aliceBearer;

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
        alice = fx.addUser(tenant, "corp-b", "alice");
        aliceBearer = "Bearer " + fx.sessionFor(alice).toUtf8();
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

    // The bodies of GET `paths` read by one curl at once (parallel transfers) and thrown away; the
    // bytes of all of them, -1 on any failure.
    qint64 curlGetAll(quint16 port, const QStringList &paths, bool signedIn) const
    {
        QStringList args{"-s", "--fail", "-Z", "--parallel-max", QString::number(paths.size()), "-w",
                         "%{size_download}\n"};
        if (signedIn)
            args << "-H" << QString::fromUtf8("Authorization: " + bearer);
        for (const QString &path : paths)
            args << "-o" << "/dev/null" << QStringLiteral("http://%1:%2%3").arg(nginx.host()).arg(port).arg(path);
        QProcess curl;
        curl.start(QStringLiteral("curl"), args);
        if (!curl.waitForFinished(600000) || curl.exitCode() != 0)
            return -1;
        qint64 total = 0;
        for (const QByteArray &line : curl.readAllStandardOutput().split('\n'))
            total += line.trimmed().toLongLong();
        return total;
    }

    // A ready library file of alice's of `bytes` random bytes, scanned clean, hard-linked into the
    // plain location under its id; shared with bob by an approved share link and in the group
    // "GRP-bench" for download. The share link's and the group resource's byte-route paths.
    QPair<QString, QString> streamedFile(const QString &fileId, qint64 bytes, quint32 seed)
    {
        const QString key = QStringLiteral("library/tenant-%1/%2").arg(tenant).arg(fileId);
        const QString path = server.dir().file(QStringLiteral("data/") + key);
        QDir().mkpath(QFileInfo(path).absolutePath());
        {
            QFile f(path);
            check(f.open(QIODevice::WriteOnly), "library file", path);
            QByteArray block(1 << 20, Qt::Uninitialized);
            QRandomGenerator gen(seed);
            for (qint64 left = bytes; left > 0; left -= block.size()) {
                gen.fillRange(reinterpret_cast<quint32 *>(block.data()), block.size() / 4);
                f.write(block.constData(), std::min<qint64>(left, block.size()));
            }
        }
        check(::link(QFile::encodeName(path).constData(), QFile::encodeName(QDir(plainRoot).filePath(fileId)).constData())
                  == 0,
              "hard link", fileId);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSqlDatabase db = fx.db();
        const qint64 object = insert(db,
                                     "INSERT INTO content_object(object_id, corp_id, tenant_id, logical_size, "
                                     "created_at, updated_at) VALUES(?, 'corp-b', ?, ?, ?, ?)",
                                     {"CO-" + fileId, tenant, bytes, now, now});
        insert(db,
               "INSERT INTO file_library(corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, "
               "mime_type, storage_key, status, created_at, updated_at, content_object_id) VALUES('corp-b', ?, ?, ?, "
               "'alice', ?, ?, 'application/octet-stream', ?, 'ready', ?, ?, ?)",
               {tenant, fileId, alice, fileId + ".bin", bytes, key, now, now, object});
        insert(db,
               "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, status, reason_code, "
               "updated_at, engine_version, signature_version, signature_db_updated_at) VALUES('corp-b', ?, "
               "'library_file', ?, 'clean', 'virus_scan_clean', ?, '1.4.6', '1', 1)",
               {tenant, fileId, now});
        const QString policyId = "EX" + fileId;
        insert(db,
               "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, permission_mode, "
               "extract_count_limit, recipient_scope, created_by, approval_status, valid_until, created_at, "
               "updated_at) VALUES('corp-b', ?, ?, ?, ?, 'download', 1000000, ?, ?, 'approved', ?, ?, ?)",
               {tenant, policyId, kKivsLibraryTaskId, fileId,
                QString::fromUtf8(QJsonDocument(QJsonObject{{"libraryFileIds", QJsonArray{fileId}}})
                                      .toJson(QJsonDocument::Compact)),
                alice, now + 86400, now, now});
        if (!groupMade) {
            insert(db,
                   "INSERT INTO project_workspace(corp_id, tenant_id, workspace_id, name, owner_user_id, status, "
                   "created_at, updated_at) VALUES('corp-b', ?, 'GRP-bench', 'Bench', ?, 'active', 1, 1)",
                   {tenant, alice});
            for (const qint64 user : {alice, bob})
                insert(db,
                       "INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, member_role, "
                       "status, created_at, updated_at) VALUES('corp-b', ?, 'GRP-bench', ?, ?, 'active', 1, 1)",
                       {tenant, user, user == alice ? "owner" : "member"});
            groupMade = true;
        }
        const qint64 resource = insert(db,
                                       "INSERT INTO project_workspace_resource(corp_id, tenant_id, workspace_id, "
                                       "resource_type, file_id, permission_mode, created_by, created_at) "
                                       "VALUES('corp-b', ?, 'GRP-bench', 'libraryFile', ?, 'download', ?, 1)",
                                       {tenant, fileId, alice});
        return {QStringLiteral("/extract/library/%1/%2").arg(policyId, fileId),
                QStringLiteral("/group-resource/download/GRP-bench/%1/%2").arg(resource).arg(fileId)};
    }
    bool groupMade = false;
};

// CPU seconds (user and system) a process and its threads have spent so far; 0 when unknown.
double processCpuSeconds(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (pid <= 0 || !stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray line = stat.readAll();
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // After the name: state is field 3, utime field 14 and stime field 15 of the whole line.
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) / double(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds the server and nginx (its master's children, the workers) have spent so far.
struct CpuSeconds {
    double server = 0;
    double proxy = 0;
    CpuSeconds operator-(const CpuSeconds &o) const { return {server - o.server, proxy - o.proxy}; }
};
CpuSeconds serverAndProxyCpuSeconds(const Proxied &p)
{
    CpuSeconds cpu;
    cpu.server = processCpuSeconds(p.server.pid());
    QFile children(QStringLiteral("/proc/%1/task/%1/children").arg(p.nginx.pid()));
    if (children.open(QIODevice::ReadOnly))
        for (const QByteArray &child : children.readAll().split(' '))
            if (!child.trimmed().isEmpty())
                cpu.proxy += processCpuSeconds(child.trimmed().toLongLong());
    return cpu;
}

// Library share-link and group downloads the server streams through nginx, beside nginx serving
// the same files from its plain location: one file of `mib` MiB, then 32 of 4 MiB at once.
void streamedDownloadsThroughTheProxy(Proxied &p, qint64 mib)
{
    struct Work {
        const char *what;
        QStringList share, group, plain;
        qint64 bytes = 0;
        double goal = 0;
    };
    Work one{"one file", {}, {}, {}, mib << 20, 0.8};
    const auto paths = p.streamedFile(QStringLiteral("FL-one"), one.bytes, 3);
    one.share << paths.first;
    one.group << paths.second;
    one.plain << QStringLiteral("/FL-one");
    Work many{"32 files at once", {}, {}, {}, 32ll << 22, 0.5};
    for (int i = 0; i < 32; ++i) {
        const QString fileId = QStringLiteral("FL-many%1").arg(i, 2, 10, QLatin1Char('0'));
        const auto many32 = p.streamedFile(fileId, 4ll << 20, quint32(100 + i));
        many.share << many32.first;
        many.group << many32.second;
        many.plain << QLatin1Char('/') + fileId;
    }
    for (Work *w : {&one, &many}) {
        std::vector<double> share, group, plain;
        std::vector<CpuSeconds> shareCpu, groupCpu, plainCpu;
        const auto timed = [&](const QStringList &paths, quint16 port, bool signedIn, std::vector<double> &seconds,
                               std::vector<CpuSeconds> &cpu) {
            const CpuSeconds cpuBefore = serverAndProxyCpuSeconds(p);
            QElapsedTimer t;
            t.start();
            check(p.curlGetAll(port, paths, signedIn) == w->bytes, "streamed download", p.nginx.errorLog());
            seconds.push_back(double(t.nsecsElapsed()) / 1e9);
            cpu.push_back(serverAndProxyCpuSeconds(p) - cpuBefore);
        };
        // A first round warms the page cache and the server's workers.
        timed(w->share, p.nginx.port(), true, share, shareCpu);
        timed(w->plain, p.nginx.extraPort(), false, plain, plainCpu);
        share.clear();
        plain.clear();
        shareCpu.clear();
        plainCpu.clear();
        for (int run = 0; run < 3; ++run) {
            timed(w->share, p.nginx.port(), true, share, shareCpu);
            timed(w->group, p.nginx.port(), true, group, groupCpu);
            timed(w->plain, p.nginx.extraPort(), false, plain, plainCpu);
        }
        const double megabytes = double(w->bytes) / 1e6;
        const QByteArray shareWhat = QStringLiteral("share link, %1").arg(QLatin1String(w->what)).toUtf8();
        const QByteArray groupWhat = QStringLiteral("group, %1").arg(QLatin1String(w->what)).toUtf8();
        kivsbench::printVersus(shareWhat.constData(), median(share), "plain nginx, same files", median(plain),
                               megabytes, kivsbench::Held::BySpeed, w->goal);
        kivsbench::printVersus(groupWhat.constData(), median(group), "plain nginx, same files", median(plain),
                               megabytes, kivsbench::Held::BySpeed, w->goal);
        const auto cpuOf = [](const std::vector<CpuSeconds> &runs, double CpuSeconds::*part) {
            std::vector<double> seconds;
            for (const CpuSeconds &run : runs)
                seconds.push_back(run.*part);
            return median(seconds);
        };
        std::printf("  CPU seconds per run, server + nginx: share link %.2f + %.2f, group %.2f + %.2f, plain %.2f + "
                    "%.2f\n",
                    cpuOf(shareCpu, &CpuSeconds::server), cpuOf(shareCpu, &CpuSeconds::proxy),
                    cpuOf(groupCpu, &CpuSeconds::server), cpuOf(groupCpu, &CpuSeconds::proxy),
                    cpuOf(plainCpu, &CpuSeconds::server), cpuOf(plainCpu, &CpuSeconds::proxy));
    }
}

// How long a revocation takes to cut a running share-link download: a client holding little in its
// socket (16 KiB) has read the head and 4 KiB when the link's owner revokes the link; the time from
// the revocation's request to the connection's close, the client reading at once whatever still
// comes, and those bytes. Through nginx (the byte-route location with its buffers) beside the same
// on a connection to the server itself; the median of five of each.
void revocationCut(Proxied &p)
{
    const qint64 bytes = 64ll << 20;
    struct Cut {
        double seconds = -1;
        qint64 after = -1;
    };
    int made = 0;
    const auto cutOnce = [&](const QString &host, quint16 port) {
        const QString fileId = QStringLiteral("FL-cut%1").arg(made++);
        const QString path = p.streamedFile(fileId, bytes, quint32(500 + made)).first;
        kivstest::HttpClient slow(host, port, 30000);
        slow.setReceiveBufferBytes(16 * 1024);
        check(slow.sendRaw("GET " + path.toUtf8() + " HTTP/1.1\r\nHost: kivs\r\nAuthorization: " + p.bearer
                           + "\r\n\r\n"),
              "cut request", path);
        const kivstest::HttpReply head = slow.readHead();
        check(head.ok && head.status == 200, "cut head", QString::number(head.status) + " " + head.error);
        const QByteArray first = slow.readSome(4096);
        check(!first.isEmpty(), "cut first bytes", path);
        kivstest::HttpClient owner(p.nginx.host(), p.nginx.port(), 30000);
        QElapsedTimer t;
        t.start();
        const kivstest::HttpReply revoked = owner.request(
            "POST", "/api/v2/policies/file-access-policies/revoke",
            {{"Authorization", p.aliceBearer}, {"Content-Type", "application/json"}},
            QJsonDocument(QJsonObject{{"policyId", "EX" + fileId}}).toJson(QJsonDocument::Compact));
        check(revoked.status == 200, "revoke", QString::fromUtf8(revoked.body.left(300)));
        Cut cut;
        cut.after = slow.drainUntilClose(30000);
        cut.seconds = double(t.nsecsElapsed()) / 1e9;
        check(cut.after >= 0 && first.size() + cut.after < bytes, "cut", "the download was not cut");
        return cut;
    };
    std::vector<double> proxied, direct;
    std::vector<double> proxiedAfter, directAfter;
    for (int run = 0; run < 5; ++run) {
        const Cut viaNginx = cutOnce(p.nginx.host(), p.nginx.port());
        proxied.push_back(viaNginx.seconds);
        proxiedAfter.push_back(double(viaNginx.after));
        const Cut toServer = cutOnce(p.server.host(), p.server.port());
        direct.push_back(toServer.seconds);
        directAfter.push_back(double(toServer.after));
    }
    const double ms = median(proxied) * 1000, directMs = median(direct) * 1000;
    std::printf("revocation to cut, through nginx %8.1f ms (%.0f KiB after it) | to the server itself %8.1f ms "
                "(%.0f KiB after it) | ratio %.2f | goal <= 1000 ms through nginx: %s\n",
                ms, median(proxiedAfter) / 1024, directMs, median(directAfter) / 1024,
                directMs > 0 ? ms / directMs : 0.0, ms <= 1000 ? "met" : "NOT met");
}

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

// The server's resident size in bytes (VmRSS), 0 when unknown.
qint64 residentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
    return 0;
}

// The server's resident size under a load of 20 recipients and 20 streamed downloads through
// nginx for `seconds`: each recipient downloads files of its own one after another, in turn
// (the first time each is decrypted on the crypto threads into its prepared copy, then read
// through nginx),
// while 20 share-link downloads of 4 MiB run at once, again and again. Sampled every quarter of a
// second; the plateau is the median of the samples of the last third, beside the resident size
// of the same server started and idle. Goal: at most 150 MB.
void residentSizeUnderLoad(Proxied &p, int seconds)
{
    constexpr int kRecipients = 20;
    constexpr qint64 kFileMib = 4;
    const qint64 idle = residentBytes(p.server.pid());
    // Files of each recipient, taken in turn: the first round decrypts each, later ones read the
    // prepared copies (the disk of a shared machine bounds their number).
    const int perRecipient = std::clamp(seconds / 4, 4, 30);
    std::vector<std::vector<Stored>> files(kRecipients);
    for (int r = 0; r < kRecipients; ++r)
        for (int i = 0; i < perRecipient; ++i)
            files[size_t(r)].push_back(storeEncrypted(p.fx.config(), p.fx.db(), p.tenant, QStringLiteral("corp-b"),
                                                      p.bob, kFileMib, 1000 + r * 1000 + i));
    QStringList streamed;
    for (int i = 0; i < kRecipients; ++i)
        streamed << p.streamedFile(QStringLiteral("FL-rss%1").arg(i, 2, 10, QLatin1Char('0')), 4ll << 20,
                                   quint32(900 + i))
                        .first;
    std::atomic<bool> stop{false};
    std::atomic<int> downloads{0}, streams{0};
    std::vector<QThread *> load;
    for (int r = 0; r < kRecipients; ++r)
        load.push_back(QThread::create([&, r] {
            for (size_t i = 0; !stop.load(); ++i) {
                p.download(files[size_t(r)][i % files[size_t(r)].size()], kFileMib << 20);
                ++downloads;
            }
        }));
    load.push_back(QThread::create([&] {
        while (!stop.load()) {
            check(p.curlGetAll(p.nginx.port(), streamed, true) == qint64(streamed.size()) * (4ll << 20),
                  "streamed downloads under load", p.nginx.errorLog());
            streams += int(streamed.size());
        }
    }));
    for (QThread *t : load)
        t->start();
    std::vector<qint64> samples;
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < qint64(seconds) * 1000) {
        QThread::msleep(250);
        samples.push_back(residentBytes(p.server.pid()));
    }
    stop = true;
    for (QThread *thread : load) {
        thread->wait();
        delete thread;
    }
    std::vector<double> plateau(samples.end() - qsizetype(samples.size() / 3), samples.end());
    const double peak = double(*std::max_element(samples.begin(), samples.end()));
    const double mb = median(plateau) / 1e6;
    std::printf("resident size under load (%d s: %d downloads of %lld MiB by %d recipients, %d streamed "
                "downloads of 4 MiB, 20 at once)\n",
                seconds, downloads.load(), static_cast<long long>(kFileMib), kRecipients, streams.load());
    std::printf("server resident, plateau %8.1f MB (peak %.1f MB) | same server idle %8.1f MB | ratio %.2f | "
                "goal <= 150 MB: %s\n",
                mb, peak / 1e6, double(idle) / 1e6, idle > 0 ? mb * 1e6 / double(idle) : 0.0,
                mb <= 150 ? "met" : "NOT met");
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
    double load[3] = {0, 0, 0};
    getloadavg(load, 3);
    std::printf("%d cores, load average %.1f %.1f %.1f\n", QThread::idealThreadCount(), load[0], load[1], load[2]);
    Proxied p;
    p.start();
    const QStringList parts = argc > 3 ? QString::fromLocal8Bit(argv[3]).split(QLatin1Char(','))
                                       : QStringList{"streamed", "task", "polls"};
    if (parts.contains(QLatin1String("streamed"))) {
        streamedDownloadsThroughTheProxy(p, mib);
        revocationCut(p);
    }
    if (parts.contains(QLatin1String("task")))
        downloadsThroughTheProxy(p, mib);
    if (parts.contains(QLatin1String("polls")))
        pollOverHttp(p, polls);
    if (parts.contains(QLatin1String("memory")))
        residentSizeUnderLoad(p, argc > 4 ? std::max(10, QString::fromLocal8Bit(argv[4]).toInt()) : 120);
    p.nginx.stop();
    p.server.stop();
    return 0;
}
