// Requests per second of the HTTP host with 4 I/O threads, measured with wrk: the liveness route
// against a JSON route that runs the whole dispatch (request gate, its own database connection,
// body, service, envelope), printed side by side with their ratio. The server runs in this
// process; wrk is started as a child.
//
//   kivs_bench_http [seconds] [connections]
#include "db/kivs_db.h"
#include "routes/kivs_drogon_route_tables.h"
#include "server/kivs_drogon_server_app.h"
#include "server/kivs_drogon_service_dispatch.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <thread>

namespace {

// A read operation of the usual shape: one indexed query on the request's connection.
class ReadService {
public:
    ReadService(const KivsConfig &, QSqlDatabase db) : m_db(db) {}
    QJsonObject read(const AuthUser &, const QJsonObject &, QString *err, int *status)
    {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !q.next()) {
            *err = QStringLiteral("read_failed");
            *status = 500;
            return {};
        }
        return QJsonObject{{QStringLiteral("version"), q.value(0).toInt()}};
    }

private:
    QSqlDatabase m_db;
};

double wrkRate(const QString &url, int seconds, int connections)
{
    QProcess wrk;
    wrk.setProcessChannelMode(QProcess::MergedChannels);
    wrk.start(QStringLiteral("wrk"), {QStringLiteral("-t4"), QStringLiteral("-c%1").arg(connections),
                                      QStringLiteral("-d%1s").arg(seconds), url});
    wrk.waitForFinished(seconds * 1000 + 30000);
    const QString out = QString::fromLocal8Bit(wrk.readAll());
    const QRegularExpressionMatch m = QRegularExpression(QStringLiteral("Requests/sec:\\s+([0-9.]+)")).match(out);
    if (!m.hasMatch()) {
        std::fprintf(stderr, "wrk output:\n%s\n", qPrintable(out));
        return 0;
    }
    if (out.contains(QLatin1String("Non-2xx")))
        std::fprintf(stderr, "note: %s answered non-2xx statuses\n", qPrintable(url));
    return m.captured(1).toDouble();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 5;
    const int connections = argc > 2 ? std::max(1, atoi(argv[2])) : 32;
    if (QStandardPaths::findExecutable(QStringLiteral("wrk")).isEmpty()) {
        std::fprintf(stderr, "wrk is not installed\n");
        return 1;
    }
    QTemporaryDir dir;
    KivsConfig config;
    config.nodeId = QStringLiteral("bench");
    config.dataRoot = dir.filePath(QStringLiteral("data"));
    config.dbPath = dir.filePath(QStringLiteral("kivs.db"));
    {
        KivsDb db(config);
        QString err;
        QSqlQuery q(db.db());
        if (!db.open(&err)
            || !QSqlQuery(db.db()).exec(QStringLiteral(
                "CREATE TABLE schema_version(version INTEGER PRIMARY KEY, applied_at INTEGER NOT NULL)"))
            || !db.insertSchemaVersion(81, &err)) {
            std::fprintf(stderr, "database: %s\n", qPrintable(err));
            return 1;
        }
    }

    KivsDrogonApp &http = KivsDrogonApp::instance();
    KivsDrogonAppSettings settings;
    settings.ioThreads = 4;
    http.setSettings(settings);
    KivsDrogonListener web;
    web.host = QStringLiteral("127.0.0.1");
    web.port = 0;
    http.addListener(web);
    kivsDrogonRegisterRouteTable(config, kivsHealthStaticErrorRoutes());
    kivsDrogonRegisterRouteTable(config, {{"/api/public/v2/file-access/preview/open", KivsDrogonGet | KivsDrogonPost,
                                           kivsBind(&ReadService::read)}});

    std::thread server([&http] {
        QString err;
        if (!http.run(&err))
            std::fprintf(stderr, "server: %s\n", qPrintable(err));
    });
    QDeadlineTimer deadline(10000);
    while (http.boundPorts().isEmpty() && !deadline.hasExpired())
        QThread::msleep(5);
    if (http.boundPorts().isEmpty()) {
        http.quit();
        server.join();
        return 1;
    }
    const QString base = QStringLiteral("http://127.0.0.1:%1").arg(http.boundPorts().first());

    const double health = wrkRate(base + QStringLiteral("/health"), seconds, connections);
    const double routed = wrkRate(base + QStringLiteral("/api/public/v2/file-access/preview/open"), seconds, connections);
    http.quit();
    server.join();

    std::printf("%-44s %12s\n", "route (4 I/O threads)", "requests/s");
    std::printf("%-44s %12.0f\n", "/health", health);
    std::printf("%-44s %12.0f\n", "JSON route: gate, own connection, read", routed);
    std::printf("%-44s %11.1f%%  (aim: 50%% or more)\n", "ratio", health > 0 ? 100.0 * routed / health : 0.0);
    return 0;
}
