// Office previews end to end, against LibreOffice alone in the same run:
//   (1) previews per minute: N library files of a user (OpenDocument texts made here, uploaded
//       through nginx and scanned by clamd before the timing) opened for preview at once, timed
//       from the first open until the last status answers "ready"; held to the converter
//       (`soffice --convert-to pdf` in the worker's own sandbox, fresh profile, same limits)
//       called once per file on the same documents one after another. Goal: at least 0.8 of its
//       rate.
//   (2) open -> ready of one preview at a time (status polled every 10 ms, as fast as a viewer
//       could), median over M further files; held to the median of one converter call on each of
//       the same documents, made just before its preview (so both see the machine as it is then).
//       Goal: at most 1.3x.
// The server, nginx, clamd and the isolated office preview worker run as scripts/run.sh runs them
// (the worker a process of its own over the spool the server names in its environment).
//
// Measure (1) in R rounds of fresh documents, each its reference first, and report the round with
// the median ratio: other work on the machine changes LibreOffice's own speed from minute to minute.
//
//     build/bench/kivs_bench_office_preview [N, default 20] [M, default 10] [R, default 3]
#include "kivs_bench_node.h"
#include "kivs_bench_server.h"
#include "base/kivs_fd.h"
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
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <vector>

#include <signal.h>
#include <sys/prctl.h>
#include <fcntl.h>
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

// One conversion as the worker runs it (the same eleven arguments, environment, sandbox with its
// work folder's own file system, and limits), in a fresh job folder under `root`; its seconds.
double converterAlone(const QString &root, const QString &name, const QByteArray &document)
{
    const QString job = QDir(root).filePath(QFileInfo(name).completeBaseName());
    const QString work = job + QStringLiteral("/work");
    check(QDir().mkpath(work), "reference work folder");
    const QString input = QDir(job).filePath(name);
    check(kivstest::writeBytes(input, document), "reference input");
    // The converter is told the places the sandbox shows the job at.
    const QString workInside = kivsconverter::insidePath(job, work);
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    for (const char *variable : {"HOME", "TMPDIR", "TEMP", "TMP"})
        env.insert(QLatin1String(variable), workInside);
    const kivsconverter::Limits limits;
    const KivsFd workFd(::open(QFile::encodeName(work).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    check(workFd.isOpen(), "reference work folder open");
    kivsconverter::WorkFolderVolume volume(workFd.get(), {QByteArrayLiteral("out"), QByteArrayLiteral("profile")}, limits);
    QProcess soffice;
    soffice.setProgram(kivsconverter::sandboxProgram());
    soffice.setArguments(
        kivsconverter::sandboxArguments(kLibreOffice, job, work, limits)
        << kLibreOffice << QStringLiteral("--headless") << QStringLiteral("--nologo") << QStringLiteral("--nodefault")
        << QStringLiteral("--nolockcheck") << QStringLiteral("--nofirststartwizard")
        << QStringLiteral("-env:UserInstallation=")
               + QString::fromLatin1(QUrl::fromLocalFile(workInside + QStringLiteral("/profile")).toEncoded())
        << QStringLiteral("--convert-to") << QStringLiteral("pdf") << QStringLiteral("--outdir")
        << workInside + QStringLiteral("/out") << kivsconverter::insidePath(job, input));
    soffice.setProcessEnvironment(env);
    soffice.setWorkingDirectory(work);
    soffice.setStandardInputFile(QProcess::nullDevice());
    soffice.setStandardOutputFile(QProcess::nullDevice());
    soffice.setStandardErrorFile(QProcess::nullDevice());
    soffice.setChildProcessModifier([limits, &volume] {
        ::umask(077);
        ::setsid();
        kivsconverter::applyLimitsInChild(limits);
        volume.mountInChild();
    });
    QElapsedTimer t;
    t.start();
    soffice.start();
    check(volume.receive(10000), "reference work folder's file system");
    check(soffice.waitForFinished(120000) && soffice.exitCode() == 0, "reference conversion");
    const double seconds = t.nsecsElapsed() / 1e9;
    // On the work folder's own file system, which only the sandbox saw at the work folder's path.
    const QString pdf = QStringLiteral("/proc/self/fd/%1/out/").arg(volume.fd()) + QFileInfo(name).completeBaseName()
                        + QStringLiteral(".pdf");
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
        // A failed check aborts without unwinding, where the launcher would stop the server.
        kivsbench::g_startedServerPid = sig_atomic_t(server.pid());
        for (int signal : {SIGABRT, SIGINT, SIGTERM})
            std::signal(signal, kivsbench::kivsBenchStopStartedServer);
        check(fx.open(server.configPath(), &err), "database", err);
        const qint64 tenant = fx.addTenant(kCorp);
        // Each queued office preview reserves the largest PDF it may become (64 MiB): the default
        // quota of 1 GiB would refuse the batch's later previews with "tenant_quota_exceeded".
        QSqlQuery quota(fx.db());
        quota.prepare(QStringLiteral("INSERT INTO tenant_storage_policy(corp_id, tenant_id, quota_bytes, created_at, "
                                     "updated_at) VALUES(?, ?, ?, 1, 1) ON CONFLICT(tenant_id) DO UPDATE SET "
                                     "quota_bytes=excluded.quota_bytes"));
        quota.addBindValue(kCorp);
        quota.addBindValue(tenant);
        quota.addBindValue(qint64(64) << 30);
        check(quota.exec(), "tenant quota", quota.lastError().text());
        bearer = "Bearer " + fx.sessionFor(fx.addUser(tenant, kCorp, QStringLiteral("olga"))).toUtf8();
        check(nginx.start(server.port(), server.dir().file(QStringLiteral("data")), &err), "nginx start",
              err + nginx.errorLog());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("J5KIV_LOG_DIR"), server.dir().file(QStringLiteral("log")));
        worker.setProcessEnvironment(env);
        worker.setStandardOutputFile(server.dir().file(QStringLiteral("office-preview-worker.log")));
        worker.setStandardErrorFile(server.dir().file(QStringLiteral("office-preview-worker.log")));
        // A failed check aborts the benchmark without unwinding: the worker ends with it all the same.
        worker.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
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

// The batch: every preview of `ids` opened at once, then polled round by round until all are
// ready; its seconds.
double previewBatch(Node &node, kivstest::HttpClient &client, const QStringList &ids)
{
    QElapsedTimer t;
    t.start();
    QStringList previews;
    for (const QString &id : ids)
        previews << node.open(client, id);
    QList<int> open;
    for (int i = 0; i < previews.size(); ++i)
        open << i;
    while (!open.isEmpty()) {
        check(t.elapsed() < qint64(ids.size()) * 120000, "batch previews",
              QStringLiteral("%1 still processing").arg(open.size()));
        QThread::msleep(kStatusPollMs);
        for (auto it = open.begin(); it != open.end();)
            it = node.state(client, previews.at(*it)) == QLatin1String("ready") ? open.erase(it) : it + 1;
    }
    return t.nsecsElapsed() / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int files = argc > 1 ? std::max(2, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    const int single = argc > 2 ? std::max(1, QString::fromLocal8Bit(argv[2]).toInt()) : 10;
    const int rounds = argc > 3 ? std::max(1, QString::fromLocal8Bit(argv[3]).toInt()) : 3;
    check(QFileInfo(kLibreOffice).isExecutable(), "LibreOffice", kLibreOffice);
    check(!kivsconverter::sandboxProgram().isEmpty(), "bwrap (scripts/install-deps.sh installs bubblewrap)");
    check(!kivstest::NginxLauncher::program().isEmpty(), "nginx", kivstest::NginxLauncher::missingMessage());

    Node node;
    node.start();
    kivstest::HttpClient client(node.nginx.host(), node.nginx.port(), 120000);
    // Round r's batch holds documents r*N .. r*N+N-1, the single previews follow them.
    QList<QStringList> batches(rounds);
    QStringList oneByOne;
    // One upload after the other: each holds a storage reservation of the tenant's until it is ready.
    for (int i = 0; i < rounds * files + single; ++i) {
        const QString id = node.upload(client, QStringLiteral("report-%1.odt").arg(i), benchDocument(i));
        check(kivstest::waitUntil([&] { return node.ready(client, id); }, 120000, 20), "upload ready", id);
        (i < rounds * files ? batches[i / files] : oneByOne) << id;
    }

    // Each round: the converter alone once per document of the round's batch, one after another,
    // then the batch's previews; the round with the median ratio is reported (the machine's load
    // changes between rounds, not within one pair). LibreOffice runs once untimed first, so the page
    // cache holds it for both sides.
    kivstest::TempDir reference;
    converterAlone(reference.file(QStringLiteral("warm")), QStringLiteral("warm.odt"), benchDocument(-1));
    struct Round {
        double alone = 0;
        double batch = 0;
        double ratio() const { return alone / batch; }
    };
    std::vector<Round> measured;
    for (int r = 0; r < rounds; ++r) {
        Round round;
        for (int i = 0; i < files; ++i)
            round.alone += converterAlone(reference.path(), QStringLiteral("report-%1.odt").arg(r * files + i),
                                          benchDocument(r * files + i));
        round.batch = previewBatch(node, client, batches.at(r));
        std::printf("round %d: %d previews in %.2f s, the converter alone on them %.2f s, rate ratio %.2f\n", r + 1,
                    files, round.batch, round.alone, round.ratio());
        measured.push_back(round);
    }
    std::sort(measured.begin(), measured.end(), [](const Round &a, const Round &b) { return a.ratio() < b.ratio(); });
    const Round &typical = measured.at(measured.size() / 2);

    // One preview at a time, open to ready, each after the converter alone on its document.
    std::vector<double> latency;
    std::vector<double> aloneEach;
    for (int i = 0; i < oneByOne.size(); ++i) {
        const QString &id = oneByOne.at(i);
        aloneEach.push_back(converterAlone(reference.path(), QStringLiteral("single-%1.odt").arg(i),
                                           benchDocument(rounds * files + i)));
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

    const double systemRate = files * 60.0 / typical.batch;
    const double aloneRate = files * 60.0 / typical.alone;
    const double rateRatio = systemRate / aloneRate;
    std::printf("office previews of %d OpenDocument texts through nginx, server and isolated worker, LibreOffice %s "
                "(median round of %d)\n",
                files, qPrintable(kLibreOffice), rounds);
    std::printf("%-34s %8.1f /min (%.2f s) | %-34s %8.1f /min (%.2f s) | rate ratio %.2f | goal >= 0.80: %s\n",
                "previews per minute (batch)", systemRate, typical.batch, "soffice once per file, sandboxed", aloneRate,
                typical.alone, rateRatio, rateRatio >= 0.8 ? "met" : "NOT met");
    const double openReady = median(latency);
    const double oneCall = median(aloneEach);
    const double timeRatio = openReady / oneCall;
    std::printf("%-34s %8.3f s (median of %d) | %-34s %8.3f s (median of %d) | time ratio %.2f | goal <= 1.30: %s\n",
                "open -> ready, one at a time", openReady, int(latency.size()), "one soffice call, sandboxed", oneCall,
                int(aloneEach.size()), timeRatio, timeRatio <= 1.3 ? "met" : "NOT met");
    return 0;
}
