// Chunk uploads through the front proxy: a file (default 1 GiB) in 8 MiB chunks PUT through nginx
// from deploy/nginx/, each chunk authorised by the server's auth_request sub-request, written by
// nginx at the path the server names and then acknowledged by the client (the server reads and
// hashes the chunk and records it), as a client uploads. Reference from the same run: the same
// bytes PUT in the same chunks to the same nginx in a plain location without auth_request. Then the
// authorisation route alone with wrk (chunk authorisations per second, straight to the server as
// nginx calls it), beside wrk against the server's liveness probe, and its goal (at least 0.2).
//
//     build/bench/kivs_bench_front_proxy [MiB to upload, default 1024]
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <cstdio>
#include <cstring>
#include <random>

namespace {

void check(bool ok, const char *what, const QString &detail = {})
{
    if (!ok) {
        std::fprintf(stderr, "%s failed: %s\n", what, qPrintable(detail));
        std::exit(1);
    }
}

constexpr qint64 kChunk = 8LL << 20;

// wrk's "Requests/sec" for `url` with `headers`; -1 without wrk.
double wrkRate(const QString &url, const QStringList &headers)
{
    const QString wrk = QStandardPaths::findExecutable(QStringLiteral("wrk"));
    if (wrk.isEmpty())
        return -1;
    QStringList args{QStringLiteral("-t2"), QStringLiteral("-c16"), QStringLiteral("-d5s")};
    for (const QString &h : headers)
        args << QStringLiteral("-H") << h;
    args << url;
    QProcess p;
    p.start(wrk, args);
    p.waitForFinished(60000);
    const QString out = QString::fromUtf8(p.readAll());
    const auto m = QRegularExpression(QStringLiteral("Requests/sec:\\s*([0-9.]+)")).match(out);
    // A figure of refusals measures another path: it is not printed.
    check(!out.contains(QLatin1String("Non-2xx")), "wrk (every answer 2xx)", url);
    return m.hasMatch() ? m.captured(1).toDouble() : -1;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const qint64 mib = argc > 1 ? QByteArray(argv[1]).toLongLong() : 1024;
    const int chunks = static_cast<int>(std::max<qint64>(1, (mib << 20) / kChunk));
    const qint64 size = kChunk * chunks;
    // The task's file has one chunk more than the upload writes: that one stays unwritten and
    // unverified, so every authorisation of it below runs the whole upload decision.
    const int spareChunk = chunks;
    const qint64 fileSize = size + kChunk;
    check(!kivstest::NginxLauncher::program().isEmpty(), "nginx", kivstest::NginxLauncher::missingMessage());

    kivstest::ServerLauncher server;
    server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    server.config().insert("storage", QJsonObject{{"admissionEnabled", true}});
    server.config().insert("transfer", QJsonObject{{"chunkSize", kChunk}, {"maxChunkCount", 100000}});
    QString err;
    check(server.start(&err), "server start", err);
    kivstest::SessionFixture fx;
    check(fx.open(server.configPath(), &err), "database", err);
    const qint64 tenant = fx.addTenant("corp-b");
    const qint64 alice = fx.addUser(tenant, "corp-b", "alice");
    fx.addUser(tenant, "corp-b", "bob");
    fx.addApprover(tenant, "corp-b", "appr1");
    fx.exec(QStringLiteral("INSERT OR REPLACE INTO tenant_storage_policy(corp_id, tenant_id, quota_bytes, created_at, "
                           "updated_at) VALUES('corp-b', ?, 68719476736, 0, 0)"),
            {tenant});
    const QByteArray bearer = "Bearer " + fx.sessionFor(alice).toUtf8();

    const QString plainRoot = server.dir().file(QStringLiteral("plain"));
    QDir().mkpath(plainRoot);
    kivstest::NginxLauncher nginx;
    nginx.setExtraServer(QStringLiteral("    server {\n        listen 127.0.0.1:@PORT@;\n        client_max_body_size 64m;\n"
                                        "        location / {\n            root %1;\n            dav_methods PUT;\n"
                                        "            create_full_put_path on;\n        }\n    }\n")
                             .arg(plainRoot));
    check(nginx.start(server.port(), server.dir().file(QStringLiteral("data")), &err), "nginx start", err);

    kivstest::HttpClient client(nginx.host(), nginx.port(), 120000);
    const QJsonObject file{{"name", "big.bin"}, {"size", fileSize}, {"hashScheme", "chunk-merkle-v1"}};
    const QJsonObject body{{"recipients", QJsonArray{"bob"}},
                           {"subject", "bench"},
                           {"approverUsernames", QJsonArray{"appr1"}},
                           {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", fileSize}, {"fileList", QJsonArray{file}}}}};
    const kivstest::HttpReply created =
        client.request("POST", "/api/v2/transfers/outbound-transfers/create",
                       {{"Content-Type", "application/json"}, {"Authorization", bearer}},
                       QJsonDocument(body).toJson(QJsonDocument::Compact));
    check(created.status == 200, "create", QString::fromUtf8(created.body));
    const QJsonObject data = QJsonDocument::fromJson(created.body).object().value("data").toObject();
    const QString taskId = data.value("taskId").toString();
    const QString fileId = data.value("files").toArray().at(0).toObject().value("fileId").toString();
    const QByteArray reservation =
        data.value("storageReservation").toObject().value("reservationId").toString().toUtf8();

    QByteArray bytes(static_cast<qsizetype>(kChunk), Qt::Uninitialized);
    std::mt19937_64 random(7);
    for (qsizetype k = 0; k + 8 <= bytes.size(); k += 8) {
        const quint64 v = random();
        std::memcpy(bytes.data() + k, &v, 8);
    }
    const auto chunkUri = [&](int i) {
        return QStringLiteral("/file-channel/v1/task-upload/corp-b/%1/%2/chunk/%3")
            .arg(taskId, fileId)
            .arg(i, 6, 10, QLatin1Char('0'))
            .toUtf8();
    };

    const QString chunkSha256 =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
    const auto ack = [&](int i) {
        const QJsonObject body{{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i}, {"chunkLength", kChunk},
                               {"chunkSha256", chunkSha256}};
        return client.request("POST", "/api/v2/transfers/outbound-transfers/acknowledge",
                              {{"Content-Type", "application/json"}, {"Authorization", bearer}},
                              QJsonDocument(body).toJson(QJsonDocument::Compact));
    };

    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < chunks; ++i) {
        const kivstest::HttpReply r = client.request(
            "PUT", chunkUri(i), {{"Authorization", bearer}, {"X-Kiv-Storage-Reservation", reservation}}, bytes);
        check(r.status == 201 || r.status == 204, "authorised chunk PUT", QString::fromUtf8(r.body));
        const kivstest::HttpReply a = ack(i);
        check(a.status == 200, "chunk acknowledgement", QString::fromUtf8(a.body));
    }
    const double proxied = timer.nsecsElapsed() / 1e9;

    kivstest::HttpClient plain(nginx.host(), nginx.extraPort(), 120000);
    timer.restart();
    for (int i = 0; i < chunks; ++i) {
        const kivstest::HttpReply r = plain.request("PUT", "/chunk/" + QByteArray::number(i), {}, bytes);
        check(r.status == 201 || r.status == 204, "plain PUT", QString::fromUtf8(r.body));
    }
    const double reference = timer.nsecsElapsed() / 1e9;

    const double mbytes = double(size) / 1e6;
    std::printf("%-44s %12s   %-34s %12s   %s\n", "operation", "figure", "reference", "figure", "ratio");
    std::printf("%-44s %9.1f MB/s   %-34s %9.1f MB/s   %.2f (no goal set)\n",
                qPrintable(QStringLiteral("%1 MiB, 8 MiB chunks: PUT via nginx+auth, ack").arg(size >> 20)),
                mbytes / proxied, "plain PUT to the same nginx", mbytes / reference, reference / proxied);

    // The authorisation route alone, as nginx calls it (the spare chunk: never written, so every
    // call runs the whole upload decision including storage admission and the byte limit).
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(server.port());
    const double auth = wrkRate(base + QStringLiteral("/internal/nginx/v1/auth/file-channel"),
                                {QStringLiteral("Authorization: ") + QString::fromUtf8(bearer),
                                 QStringLiteral("X-Original-URI: ") + QString::fromUtf8(chunkUri(spareChunk)),
                                 QStringLiteral("X-Original-Method: PUT"),
                                 QStringLiteral("X-Kiv-Auth-Transport: nginx-auth-request"),
                                 QStringLiteral("X-Kiv-Content-Length: %1").arg(kChunk),
                                 QStringLiteral("X-Kiv-Storage-Reservation: ") + QString::fromUtf8(reservation)});
    const double health = wrkRate(base + QStringLiteral("/health"), {});
    if (auth < 0 || health < 0) {
        std::printf("wrk not available: chunk authorisations per second not measured\n");
    } else {
        std::printf("%-44s %11.0f /s   %-34s %11.0f /s   %.2f (goal: at least 0.20)\n",
                    "chunk authorisations (wrk, 16 connections)", auth, "liveness probe of the same server", health,
                    auth / health);
    }
    nginx.stop();
    server.stop();
    return 0;
}
