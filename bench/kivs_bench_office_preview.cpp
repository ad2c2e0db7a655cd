// Office previews end to end, against LibreOffice alone in the same run:
//   (1) previews per minute: N library files of a user (OpenDocument texts made here, uploaded
//       through nginx and scanned by clamd before the timing) opened for preview at once, timed
//       from the first open until the last status answers "ready"; held to the converter
//       (`soffice --convert-to pdf` in the worker's own sandbox, fresh profile, same limits)
//       called once per file on the same documents one after another. Goal: at least 0.8 of its
//       rate.
//   (2) open -> ready of one preview at a time (status polled every 10 ms, as fast as a viewer
//       could), median over M further files; held to the median time of one converter call
//       above. Goal: at most 1.3x.
// The server, nginx, clamd and the isolated office preview worker run as scripts/run.sh runs them
// (the worker a process of its own over the spool the server names in its environment).
//
//     build/bench/kivs_bench_office_preview [N, default 20] [M, default 10]
#include "kivs_bench_node.h"
#include "preview/kivs_office_converter_sandbox.h"
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_office_documents.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"
#include "support/kivs_test_support.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

namespace {

using kivsbench::check;

const QString kLibreOffice = QStringLiteral("/usr/lib/libreoffice/program/soffice");
const QString kCorp = QStringLiteral("corp-bench");
const QString kPreview = QStringLiteral("/api/v2/file-access/preview/");
const QString kSessions = QStringLiteral("/api/v2/file-access/library-upload-sessions/");
constexpr int kChunk = 65536;
constexpr int kStatusPollMs = 10;

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

// A short text document of its own: the conversion's job key and cached PDF are per file.
QByteArray benchDocument(int n)
{
    QString body;
    for (int p = 0; p < 12; ++p)
        body += QStringLiteral("<text:p>Quarterly report %1, section %2: deliveries, approvals and archived "
                               "transfers of the period, in the words of the department that sent them.</text:p>")
                    .arg(n)
                    .arg(p);
    return kivstest::odtDocument(body);
}

// One conversion as the worker runs it (the same eleven arguments, environment, sandbox and
// limits), in a fresh job folder under `root`; its seconds.
double converterAlone(const QString &root, const QString &name, const QByteArray &document)
{
    const QString job = QDir(root).filePath(QFileInfo(name).completeBaseName());
    const QString work = job + QStringLiteral("/work");
    check(QDir().mkpath(work + QStringLiteral("/out")) && QDir().mkpath(work + QStringLiteral("/profile")),
          "reference folders");
    const QString input = QDir(job).filePath(name);
    check(kivstest::writeBytes(input, document), "reference input");
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    for (const char *variable : {"HOME", "TMPDIR", "TEMP", "TMP"})
        env.insert(QLatin1String(variable), work);
    QProcess soffice;
    soffice.setProgram(kivsconverter::sandboxProgram());
    soffice.setArguments(
        kivsconverter::sandboxArguments(kLibreOffice, job, work)
        << kLibreOffice << QStringLiteral("--headless") << QStringLiteral("--nologo") << QStringLiteral("--nodefault")
        << QStringLiteral("--nolockcheck") << QStringLiteral("--nofirststartwizard")
        << QStringLiteral("-env:UserInstallation=")
               + QString::fromLatin1(QUrl::fromLocalFile(work + QStringLiteral("/profile")).toEncoded())
        << QStringLiteral("--convert-to") << QStringLiteral("pdf") << QStringLiteral("--outdir")
        << work + QStringLiteral("/out") << input);
    soffice.setProcessEnvironment(env);
    soffice.setWorkingDirectory(work);
    soffice.setStandardInputFile(QProcess::nullDevice());
    soffice.setStandardOutputFile(QProcess::nullDevice());
    soffice.setStandardErrorFile(QProcess::nullDevice());
    soffice.setChildProcessModifier([] {
        ::umask(077);
        ::setsid();
        kivsconverter::applyLimitsInChild(kivsconverter::Limits());
    });
    QElapsedTimer t;
    t.start();
    soffice.start();
    check(soffice.waitForFinished(120000) && soffice.exitCode() == 0, "reference conversion");
    const double seconds = t.nsecsElapsed() / 1e9;
    const QString pdf = work + QStringLiteral("/out/") + QFileInfo(name).completeBaseName() + QStringLiteral(".pdf");
    check(kivstest::readBytes(pdf).startsWith("%PDF-"), "reference PDF", pdf);
    return seconds;
}

// The server with its spool, nginx in front, clamd and the isolated worker; one user of one
// tenant with library files to preview.
struct Node {
    kivstest::ClamdLauncher clamd;
    kivstest::ServerLauncher server;
    kivstest::NginxLauncher nginx;
    kivstest::SessionFixture fx;
    QProcess worker;
    QByteArray bearer;

    QString spool() { return server.dir().file(QStringLiteral("preview-spool")); }

    void start()
    {
        QString err;
        check(clamd.start(&err), "clamd", err);
        const QString root = QFileInfo(server.config().value("dataRoot").toString()).absolutePath();
        server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        server.config().insert("storage", QJsonObject{{"admissionEnabled", true}});
        server.config().insert("transfer", QJsonObject{{"chunkSize", kChunk}, {"maxChunkCount", 100}});
        server.config().insert("maintenance", QJsonObject{{"intervalSeconds", 3600}});
        server.config().insert("antivirus", clamd.antivirusJson());
        server.config().insert("crypto", QJsonObject{{"enabled", true},
                                                     {"bulkProvider", "openssl"},
                                                     {"masterKeyPath", root + QStringLiteral("/master.key")}});
        server.setEnvironment({QStringLiteral("J5KIV_OFFICE_PREVIEW_SPOOL_ROOT=") + spool()});
        check(server.start(&err), "server start", err + server.output());
        check(fx.open(server.configPath(), &err), "database", err);
        const qint64 tenant = fx.addTenant(kCorp);
        bearer = "Bearer " + fx.sessionFor(fx.addUser(tenant, kCorp, QStringLiteral("olga"))).toUtf8();
        check(nginx.start(server.port(), server.dir().file(QStringLiteral("data")), &err), "nginx start",
              err + nginx.errorLog());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("J5KIV_LOG_DIR"), server.dir().file(QStringLiteral("log")));
        worker.setProcessEnvironment(env);
        worker.setStandardOutputFile(server.dir().file(QStringLiteral("office-preview-worker.log")));
        worker.setStandardErrorFile(server.dir().file(QStringLiteral("office-preview-worker.log")));
        worker.start(kivstest::programPath(),
                     {QStringLiteral("--office-preview-worker"), QStringLiteral("--office-preview-spool"), spool(),
                      QStringLiteral("--office-preview-executable"), kLibreOffice});
        check(worker.waitForStarted(), "office preview worker");
    }

    void stop()
    {
        worker.kill();
        worker.waitForFinished();
        nginx.stop();
        server.stop();
    }

    kivstest::HttpReply request(kivstest::HttpClient &client, const QByteArray &method, const QString &path,
                                const QByteArray &body, QList<QPair<QByteArray, QByteArray>> headers = {})
    {
        headers.append({"Authorization", bearer});
        return client.request(method, path.toUtf8(), headers, body);
    }
    QJsonObject post(kivstest::HttpClient &client, const QString &path, const QJsonObject &body)
    {
        const kivstest::HttpReply r = request(client, "POST", path, QJsonDocument(body).toJson(QJsonDocument::Compact),
                                              {{"Content-Type", "application/json"}});
        check(r.status == 200, path.toUtf8().constData(), QString::number(r.status) + " " + QString::fromUtf8(r.body));
        return QJsonDocument::fromJson(r.body).object().value("data").toObject();
    }

    // A library file of the user with `content`, uploaded through nginx and scanned; its id.
    QString upload(kivstest::HttpClient &client, const QString &name, const QByteArray &content)
    {
        const QJsonObject started =
            post(client, kSessions + "create-library-upload-session",
                 {{"name", name}, {"size", content.size()}, {"mimeType", "application/vnd.oasis.opendocument.text"},
                  {"sha256", kivstest::sha256Hex(content)}});
        const QString taskId = started.value("taskId").toString();
        const QString fileId = started.value("fileId").toString();
        const QByteArray reservation =
            started.value("storageReservation").toObject().value("reservationId").toString().toUtf8();
        for (int i = 0; qint64(i) * kChunk < content.size(); ++i) {
            const QString uri = QStringLiteral("/file-channel/v1/task-upload/%1/%2/%3/chunk/%4")
                                    .arg(kCorp, taskId, fileId)
                                    .arg(i, 6, 10, QLatin1Char('0'));
            const kivstest::HttpReply put =
                request(client, "PUT", uri, content.mid(qint64(i) * kChunk, kChunk), {{"X-Kiv-Storage-Reservation", reservation}});
            check(put.status == 201 || put.status == 204, "chunk", QString::number(put.status));
            post(client, kSessions + "acknowledge-library-upload", {{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i}});
        }
        return fileId;
    }
    bool ready(kivstest::HttpClient &client, const QString &fileId)
    {
        const QJsonArray rows = post(client, QStringLiteral("/api/v2/files/library-files/search-kivs-file-store-service-file-srh"),
                                     {{"kw", fileId}})
                                    .value("rows")
                                    .toArray();
        return rows.size() == 1 && rows.at(0).toObject().value("status").toString() == QLatin1String("ready");
    }

    QString open(kivstest::HttpClient &client, const QString &fileId)
    {
        const QJsonObject m = post(client, kPreview + "open", {{"sourceType", "library"}, {"fileId", fileId}});
        check(m.value("state").toString() == QLatin1String("processing"), "open", QJsonDocument(m).toJson());
        return m.value("previewId").toString();
    }
    QString state(kivstest::HttpClient &client, const QString &previewId)
    {
        const QJsonObject m = post(client, kPreview + "status", {{"previewId", previewId}});
        const QString s = m.value("state").toString();
        check(s == QLatin1String("processing") || s == QLatin1String("ready"), "status", QJsonDocument(m).toJson());
        return s;
    }
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::max(2, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    const int single = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 10;
    check(QFileInfo(kLibreOffice).isExecutable(), "LibreOffice", kLibreOffice);
    check(!kivsconverter::sandboxProgram().isEmpty(), "bwrap (scripts/install-deps.sh installs bubblewrap)");
    check(!kivstest::NginxLauncher::program().isEmpty(), "nginx", kivstest::NginxLauncher::missingMessage());

    Node node;
    node.start();
    kivstest::HttpClient client(node.nginx.host(), node.nginx.port(), 120000);
    QStringList batch;
    QStringList oneByOne;
    for (int i = 0; i < files + single; ++i)
        (i < files ? batch : oneByOne) << node.upload(client, QStringLiteral("report-%1.odt").arg(i), benchDocument(i));
    for (const QString &id : batch + oneByOne)
        check(kivstest::waitUntil([&] { return node.ready(client, id); }, 120000, 50), "upload ready", id);

    // The converter alone, first once untimed (the page cache holds LibreOffice afterwards for
    // both sides), then once per file on the batch's documents.
    kivstest::TempDir reference;
    converterAlone(reference.file(QStringLiteral("warm")), QStringLiteral("warm.odt"), benchDocument(-1));
    std::vector<double> alone;
    for (int i = 0; i < files; ++i)
        alone.push_back(converterAlone(reference.path(), QStringLiteral("report-%1.odt").arg(i), benchDocument(i)));
    double aloneTotal = 0;
    for (const double s : alone)
        aloneTotal += s;

    // The batch: every preview opened at once, then polled round by round until all are ready.
    QElapsedTimer t;
    t.start();
    QStringList previews;
    for (const QString &id : batch)
        previews << node.open(client, id);
    QList<int> open;
    for (int i = 0; i < previews.size(); ++i)
        open << i;
    while (!open.isEmpty()) {
        check(t.elapsed() < qint64(files) * 120000, "batch previews", QStringLiteral("%1 still processing").arg(open.size()));
        QThread::msleep(kStatusPollMs);
        for (auto it = open.begin(); it != open.end();)
            it = node.state(client, previews.at(*it)) == QLatin1String("ready") ? open.erase(it) : it + 1;
    }
    const double batchSeconds = t.nsecsElapsed() / 1e9;

    // One preview at a time, open to ready.
    std::vector<double> latency;
    for (const QString &id : oneByOne) {
        QElapsedTimer one;
        one.start();
        const QString previewId = node.open(client, id);
        while (node.state(client, previewId) != QLatin1String("ready")) {
            check(one.elapsed() < 120000, "single preview");
            QThread::msleep(kStatusPollMs);
        }
        latency.push_back(one.nsecsElapsed() / 1e9);
    }
    node.stop();

    const double systemRate = files * 60.0 / batchSeconds;
    const double aloneRate = files * 60.0 / aloneTotal;
    const double rateRatio = systemRate / aloneRate;
    std::printf("office previews of %d OpenDocument texts through nginx, server and isolated worker, LibreOffice %s\n",
                files, qPrintable(kLibreOffice));
    std::printf("%-34s %8.1f /min (%.2f s) | %-34s %8.1f /min (%.2f s) | rate ratio %.2f | goal >= 0.80: %s\n",
                "previews per minute (batch)", systemRate, batchSeconds, "soffice once per file, sandboxed", aloneRate,
                aloneTotal, rateRatio, rateRatio >= 0.8 ? "met" : "NOT met");
    const double openReady = median(latency);
    const double oneCall = median(alone);
    const double timeRatio = openReady / oneCall;
    std::printf("%-34s %8.3f s (median of %d) | %-34s %8.3f s (median of %d) | time ratio %.2f | goal <= 1.30: %s\n",
                "open -> ready, one at a time", openReady, int(latency.size()), "one soffice call, sandboxed", oneCall,
                int(alone.size()), timeRatio, timeRatio <= 1.3 ? "met" : "NOT met");
    return 0;
}
