// The started server behind the real front proxy, with a real clamd, for suites that make personal
// library files the way a user does: upload sessions whose chunks nginx writes, acknowledged and
// finished by the finalize worker. A suite derives from LibraryProxyTest<Suite>.
#pragma once
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace kivstest {

// Each Suite gets its own copy of the static members, so two suites never share a server, proxy or
// tenant. Base depends on the template argument, so its members are not found by plain name; the
// using declarations below bring them in.
template <class Suite>
class LibraryProxyTest : public kivstest::StartedServerTest<Suite> {
    using Base = kivstest::StartedServerTest<Suite>;

public:
    using Base::s_fx;
    using Base::s_server;
    using Base::s_suite;

    // Used both as the server's chunk size in configure() and to cut the content in sendChunk().
    // The two must agree, or the chunks sent would not be those the server expects.
    static constexpr int kChunk = 1024;
    static inline const QString kCorp = QStringLiteral("corp-lib");
    static inline const QString kSessions = QStringLiteral("/api/v2/file-access/library-upload-sessions/");
    static inline const QString kFiles = QStringLiteral("/api/v2/files/library-files/");

    static void configure(QJsonObject &config)
    {
        s_clamd = new ClamdLauncher;
        QString err;
        // Without nginx the tests are skipped, so clamd is not started either. A failure is only
        // stored here; SetUp() reports it for each test.
        if (!NginxLauncher::program().isEmpty() && !s_clamd->start(&err))
            s_setupError = err;
        // The directory above the data root: for "x/data" the key goes to "x/master.key". It thus
        // stays out of the file listings taken below dataRoot().
        const QString root = QFileInfo(config.value("dataRoot").toString()).absolutePath();
        config.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
        config.insert("storage", QJsonObject{{"admissionEnabled", true}});
        config.insert("transfer", QJsonObject{{"chunkSize", kChunk}, {"maxChunkCount", 100}});
        config.insert("xfer", QJsonObject{{"pollIntervalMs", 100}});
        config.insert("maintenance", QJsonObject{{"intervalSeconds", 3600}});
        config.insert("antivirus", s_clamd->antivirusJson());
        config.insert("crypto", QJsonObject{{"enabled", true},
                                            {"bulkProvider", "openssl"},
                                            {"masterKeyPath", root + QStringLiteral("/master.key")}});
    }

    static void SetUpTestSuite()
    {
        if (NginxLauncher::program().isEmpty())
            return;
        Base::SetUpTestSuite();
        // Leaves before s_fx and s_server are used. The proxy comes last because it needs the port
        // and data directory of a server that is already running.
        if (!s_suite->started() || !s_setupError.isEmpty())
            return;
        s_tenant = s_fx->addTenant(kCorp);
        s_nginx = new NginxLauncher;
        QString err;
        if (!s_nginx->start(s_server->port(), s_server->dir().file(QStringLiteral("data")), &err))
            s_setupError = err + s_nginx->errorLog();
    }
    static void TearDownTestSuite()
    {
        // Stops the proxy before the server behind it, and clamd last. When nginx is missing these
        // pointers are still null: deleting null does nothing, and Base is torn down only if
        // s_suite was set.
        delete s_nginx;
        s_nginx = nullptr;
        if (s_suite)
            Base::TearDownTestSuite();
        delete s_clamd;
        s_clamd = nullptr;
    }

protected:
    void SetUp() override
    {
        // GTEST_SKIP returns at once, so Base::SetUp() is not reached when no server was started.
        if (NginxLauncher::program().isEmpty())
            GTEST_SKIP() << NginxLauncher::missingMessage().toStdString();
        Base::SetUp();
        ASSERT_TRUE(s_setupError.isEmpty()) << s_setupError.toStdString();
    }

    // A user of the suite's tenant and a session of theirs.
    static QString userToken(const QString &name, const QString &role = QStringLiteral("user"))
    {
        return s_fx->sessionFor(s_fx->addUser(s_tenant, kCorp, name, role));
    }

    static HttpReply viaNginx(const QByteArray &method, const QByteArray &target, const QString &token,
                              const QByteArray &body, QList<QPair<QByteArray, QByteArray>> headers = {})
    {
        HttpClient client(s_nginx->host(), s_nginx->port(), 60000);
        // `headers` is taken by value so that the session can be added without touching the
        // caller's list.
        headers.append({"Authorization", "Bearer " + token.toUtf8()});
        return client.request(method, target, headers, body);
    }
    static JsonAnswer api(const QString &token, const QString &path, const QJsonObject &body)
    {
        const HttpReply r = viaNginx("POST", path.toUtf8(), token, kivstest::jsonBody(body),
                                     {{"Content-Type", "application/json"}});
        // A body that is not a JSON object becomes an empty one; the HTTP status is kept, so
        // callers should check it first.
        return JsonAnswer{r.status, QJsonDocument::fromJson(r.body).object()};
    }

    // One upload: the start answer, and the chunks it writes through nginx and acknowledges.
    struct Upload {
        QString token;
        QByteArray content;
        QJsonObject started;
        // Empty until `started` holds a successful start answer.
        QString taskId() const { return started.value("taskId").toString(); }
        QString fileId() const { return started.value("fileId").toString(); }
    };
    static Upload start(const QString &token, const QString &name, const QByteArray &content)
    {
        Upload u{token, content, {}};
        const JsonAnswer a = api(token, kSessions + "create-library-upload-session",
                                 {{"name", name}, {"size", content.size()}, {"mimeType", "application/octet-stream"},
                                  {"sha256", kivstest::sha256Hex(content)}});
        // A function that returns a value cannot use ASSERT, so a failed start still returns an
        // Upload, possibly with empty ids.
        EXPECT_EQ(a.status, 200) << a.text();
        u.started = a.data();
        return u;
    }
    // Writes chunk `idx` through nginx and acknowledges it; the acknowledgement's answer.
    static JsonAnswer sendChunk(const Upload &u, int idx)
    {
        const QByteArray uri = QStringLiteral("/file-channel/v1/task-upload/%1/%2/%3/chunk/%4")
                                   .arg(kCorp, u.taskId(), u.fileId())
                                   .arg(idx, 6, 10, QLatin1Char('0'))
                                   .toUtf8();
        const QByteArray reservation =
            u.started.value("storageReservation").toObject().value("reservationId").toString().toUtf8();
        // mid() stops at the end of the content: for 2600 bytes, chunk 2 starts at 2048 and has
        // 552 bytes. The index is widened before the multiplication so that the offset is not
        // computed in int.
        const HttpReply put = viaNginx("PUT", uri, u.token, u.content.mid(qint64(idx) * kChunk, kChunk),
                                       {{"X-Kiv-Storage-Reservation", reservation}});
        // nginx answers a PUT with 201 for a new file and 204 for one it replaces, so sending a
        // chunk again is accepted too.
        EXPECT_TRUE(put.status == 201 || put.status == 204) << put.status << " " << put.body.toStdString();
        return api(u.token, kSessions + "acknowledge-library-upload",
                   {{"taskId", u.taskId()}, {"fileId", u.fileId()}, {"chunkIdx", idx}});
    }

    // The caller's library page for `kw`.
    static JsonAnswer search(const QString &token, const QJsonObject &body)
    {
        return api(token, kFiles + "search-kivs-file-store-service-file-srh", body);
    }
    // The view of one library file as its owner's search shows it; empty when not listed.
    static QJsonObject listed(const QString &token, const QString &fileId)
    {
        // Relies on the search matching file ids as well as names. Anything but exactly one row
        // counts as not listed.
        const QJsonArray rows = search(token, {{"kw", fileId}}).data().value("rows").toArray();
        return rows.size() == 1 ? rows.at(0).toObject() : QJsonObject();
    }
    static bool waitForStatus(const QString &token, const QString &fileId, const QString &status)
    {
        // An unlisted file has an empty status and just keeps the poll going. A file that ends in
        // another state uses up the whole wait before this returns false.
        return kivstest::waitUntil([&] { return listed(token, fileId).value("status").toString() == status; }, 60000,
                                   100);
    }

    static qint64 count(const QString &sql, const QVariantList &binds = {})
    {
        // NULL or a missing row reads as 0, so a query for a single id can go through here as
        // well.
        return s_fx->exec(sql, binds).toLongLong();
    }
    // The data root, below which every stored byte of the suite's files lies.
    static QString dataRoot() { return s_server->dir().file(QStringLiteral("data")); }

    static inline ClamdLauncher *s_clamd = nullptr;
    static inline NginxLauncher *s_nginx = nullptr;
    // Filled by configure() or SetUpTestSuite(), where a failure cannot stop the tests by itself;
    // a text left here makes SetUp() fail each test.
    static inline QString s_setupError;
    static inline qint64 s_tenant = 0;
};

} // namespace kivstest
