// The modes of what the server writes under its data and archive roots, with the process umask at
// 022 (which would leave files 0644 and folders 0755): a file sent through the front proxy,
// scanned, encrypted, approved, prepared for its recipient, downloaded and archived leaves nothing
// readable or writable by others and nothing writable by the group; only the plain copy the
// front proxy serves, and the folders on its way, are readable by the group.
#include "support/kivs_clamd_launcher.h"
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_session_fixture.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace {

using kivstest::HttpClient;
using kivstest::HttpReply;
using Headers = QList<QPair<QByteArray, QByteArray>>;

using kivstest::modeOf;
using kivstest::Umask;

// Every file and folder below `root` with its mode, relative path first.
QList<QPair<QString, mode_t>> entriesBelow(const QString &root)
{
    QList<QPair<QString, mode_t>> out;
    // Hidden and System bring in dot files and special entries that the default listing could pass
    // over. Links to folders are not followed, since FollowSymlinks is not given. The root itself
    // is not listed, so its own mode is not checked.
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // exists() follows links and is false for a dangling one, so the isSymLink() test below
        // keeps such a link in the result and skips only entries that are really gone.
        const QString path = it.next();
        // The server's clean-up may release a copy between the listing and its look: gone is not open.
        if (!QFileInfo(path).exists() && !QFileInfo(path).isSymLink())
            continue;
        out.append({QDir(root).relativeFilePath(path), modeOf(path)});
    }
    return out;
}

TEST(FileModesE2e, NothingUnderTheDataAndArchiveRootsIsOpenToOthersUnderUmask022)
{
    if (kivstest::NginxLauncher::program().isEmpty())
        GTEST_SKIP() << kivstest::NginxLauncher::missingMessage().toStdString();
    // Child processes inherit the umask, so it is set before the scanner, the server and the proxy
    // are started.
    const Umask open(022);
    // Locals are destroyed in reverse order: the fixture goes first, then the proxy, the server
    // and the scanner, so nothing loses a service it depends on while still in use.
    kivstest::ClamdLauncher clamd;
    kivstest::ServerLauncher server;
    kivstest::NginxLauncher nginx;
    kivstest::SessionFixture fx;
    QString err;
    // The scanner starts first because its settings are copied into the server's configuration
    // below.
    ASSERT_TRUE(clamd.start(&err)) << err.toStdString();
    const QString archiveRoot = server.dir().file(QStringLiteral("archive"));
    server.config().insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    // With 4096-byte chunks the 6000 bytes sent below make two chunks, of 4096 and 1904 bytes.
    server.config().insert("transfer", QJsonObject{{"chunkSize", 4096}, {"maxChunkCount", 100}});
    server.config().insert("xfer", QJsonObject{{"pollIntervalMs", 100}});
    server.config().insert("antivirus", clamd.antivirusJson());
    server.config().insert("archive", QJsonObject{{"rootDir", archiveRoot}});
    server.config().insert("crypto", QJsonObject{{"enabled", true},
                                                 {"bulkProvider", "openssl"},
                                                 {"masterKeyPath", server.dir().file("master.key")}});
    // The settings above have to be in place before this start. The fixture then opens with the
    // server's configuration path, and the proxy needs the server's port.
    ASSERT_TRUE(server.start(&err)) << err.toStdString() << server.output().toStdString();
    ASSERT_TRUE(fx.open(server.configPath(), &err)) << err.toStdString();
    const QString dataRoot = server.dir().file(QStringLiteral("data"));
    ASSERT_TRUE(nginx.start(server.port(), dataRoot, &err)) << err.toStdString() << nginx.errorLog().toStdString();
    const qint64 tenant = fx.addTenant("corp-up");
    const QByteArray alice = fx.sessionFor(fx.addUser(tenant, "corp-up", "alice")).toUtf8();
    const QByteArray bob = fx.sessionFor(fx.addUser(tenant, "corp-up", "bob")).toUtf8();
    const QByteArray approver = fx.sessionFor(fx.addApprover(tenant, "corp-up", "appr1")).toUtf8();
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Archiving is enabled for the senders' corp before anything is sent; the wait for the archive
    // record further down relies on it.
    kivstest::insertRow(fx.db(), "file_archive_policy",
                        {{"corp_id", "corp-up"}, {"tenant_id", tenant}, {"enabled", 1}, {"created_at", now},
                         {"updated_at", now}});

    // Each request goes through the proxy on a client of its own. The headers are taken by value,
    // so adding the bearer does not touch the caller's list.
    const auto call = [&](const QByteArray &method, const QByteArray &target, const QByteArray &bearer,
                          const QByteArray &body, Headers headers = {}) {
        HttpClient client(nginx.host(), nginx.port());
        headers.append({"Authorization", "Bearer " + bearer});
        return client.request(method, target, headers, body);
    };
    // Uses EXPECT because ASSERT returns without a value and would not compile in a lambda that
    // returns one. After a failure the result can be an empty object, and the steps that follow
    // then fail in turn.
    const auto api = [&](const QByteArray &path, const QByteArray &bearer, const QJsonObject &body) {
        const HttpReply r = call("POST", path, bearer, QJsonDocument(body).toJson(QJsonDocument::Compact),
                                 {{"Content-Type", "application/json"}});
        EXPECT_EQ(r.status, 200) << path.toStdString() << " " << r.body.toStdString();
        return QJsonDocument::fromJson(r.body).object().value("data").toObject();
    };

    // Sent: created, its two chunks written by the front proxy, acknowledged.
    const QByteArray content = kivstest::patternedBytes(6000, 4);
    const QJsonObject created = api(
        "/api/v2/transfers/outbound-transfers/create", alice,
        {{"recipients", QJsonArray{"bob"}},
         {"subject", "modes"},
         {"approverUsernames", QJsonArray{"appr1"}},
         {"fileList", kivstest::oneFileList("report.bin", content)}});
    const QString taskId = created.value("taskId").toString();
    const QString fileId = created.value("files").toArray().at(0).toObject().value("fileId").toString();
    // The create answer reserves storage, and both chunk uploads carry this reservation id in a
    // header.
    const QByteArray reservation =
        created.value("storageReservation").toObject().value("reservationId").toString().toUtf8();
    for (int i = 0; i < 2; ++i) {
        // The chunk number is padded to six digits, so chunk 1 ends in "chunk/000001". Task and
        // file id are filled in by one call, so a percent sign in the first could not be taken for
        // a placeholder.
        const QByteArray uri = QStringLiteral("/file-channel/v1/task-upload/corp-up/%1/%2/chunk/%3")
                                   .arg(taskId, fileId)
                                   .arg(i, 6, 10, QLatin1Char('0'))
                                   .toUtf8();
        // mid() stops at the end of the content, so the second chunk is the remaining 1904 bytes
        // without a special case.
        const HttpReply put = call("PUT", uri, alice, content.mid(i * 4096, 4096), {{"X-Kiv-Storage-Reservation", reservation}});
        ASSERT_TRUE(put.status == 201 || put.status == 204) << put.status << put.body.toStdString();
        api("/api/v2/transfers/outbound-transfers/acknowledge", alice,
            {{"taskId", taskId}, {"fileId", fileId}, {"chunkIdx", i}});
    }
    // Finalised and waiting for its approver, then approved.
    QString requestId;
    // The request id stays empty until the approval exists, and COALESCE turns NULL into that same
    // empty text. Approving needs the id, so the test cannot go on before it appears.
    ASSERT_TRUE(kivstest::waitUntil(
        [&] {
            requestId = fx.exec("SELECT COALESCE(approval_request_id, '') FROM task WHERE task_id=?", {taskId}).toString();
            return !requestId.isEmpty();
        },
        60000, 50))
        << server.output().toStdString();
    api("/api/v2/approvals/approval-requests/approve", approver, {{"requestId", requestId}, {"comment", "ok"}});

    // Prepared for the recipient and downloaded through the front proxy.
    const QJsonObject target{{"taskId", taskId}, {"fileId", fileId}, {"platform", "web"}};
    QJsonObject op = api("/api/v2/file-access/task-download/operations/create", bob, target);
    // Each round looks at the last answer first and asks again only if it is not "ready", so a
    // ready answer is noticed one round later. The id and generation are taken from the latest
    // answer.
    ASSERT_TRUE(kivstest::waitUntil(
        [&] {
            if (op.value("state").toString() == QLatin1String("ready"))
                return true;
            QJsonObject body = target;
            body.insert("operationId", op.value("operationId"));
            body.insert("generation", op.value("generation"));
            op = api("/api/v2/file-access/task-download/operations/state", bob, body);
            return false;
        },
        60000, 100))
        << QJsonDocument(op).toJson().toStdString() << server.output().toStdString();
    // The copy the front proxy serves, and the folders on its way, are readable by the group.
    const QString copy = dataRoot + fx.exec("SELECT relative_path FROM prepared_file_artifact").toString();
    ASSERT_TRUE(QFileInfo(copy).isFile()) << copy.toStdString();
    EXPECT_EQ(modeOf(copy), mode_t(0640)) << std::oct << modeOf(copy);
    // Climbs from the copy's folder up to and including "task", and ends at the data root, which
    // no longer matches the prefix.
    for (QString folder = QFileInfo(copy).absolutePath(); folder.startsWith(dataRoot + "/task");
         folder = QFileInfo(folder).absolutePath())
        EXPECT_EQ(modeOf(folder), mode_t(0750)) << folder.toStdString() << " " << std::oct << modeOf(folder);
    const HttpReply whole = call("GET", QStringLiteral("/file-channel/v1/task-download/corp-up/%1/%2").arg(taskId, fileId).toUtf8(),
                                 bob, {});
    ASSERT_EQ(whole.status, 200) << whole.body.left(300).toStdString();
    // The recipient gets the plain bytes although encryption is on, so this also covers the
    // decrypted copy.
    EXPECT_EQ(whole.body, content);
    // Archived.
    ASSERT_TRUE(kivstest::waitUntil(
        [&] {
            return fx.exec("SELECT status FROM file_archive_record WHERE task_id=? AND file_id=?", {taskId, fileId})
                       .toString()
                   == QLatin1String("success");
        },
        60000, 100))
        << server.output().toStdString();

    // These record that the stricter checks below met their files; without them, a walk that found
    // neither would pass.
    bool sawCipher = false, sawArchived = false;
    for (const QString &root : {dataRoot, archiveRoot}) {
        for (const auto &[path, mode] : entriesBelow(root)) {
            const std::string shown = (root == dataRoot ? "data/" : "archive/") + path.toStdString();
            // The masks pick out single permission digits: 0644 & 07 is 4 and fails here, while
            // 0640 and 0750 pass this check and the next. Group read is left to the exact checks.
            EXPECT_EQ(mode & 07, 0) << shown << " is open to others: " << std::oct << mode;
            EXPECT_EQ(mode & 020, 0) << shown << " is writable by the group: " << std::oct << mode;
            if (path.endsWith(QLatin1String("/cipher/final.rado"))) {
                sawCipher = true;
                EXPECT_EQ(mode, 0600) << shown << " " << std::oct << mode;
            }
            if (root == archiveRoot && path.endsWith(QLatin1String("/final"))) {
                sawArchived = true;
                EXPECT_EQ(mode, 0600) << shown << " " << std::oct << mode;
            }
            // The archive is stricter than the data root: its folders must be exactly 0700, with
            // no group access, as the proxy serves nothing from there in this test.
            if (root == archiveRoot && QFileInfo(QDir(root).filePath(path)).isDir()) {
                EXPECT_EQ(mode, 0700) << shown << " " << std::oct << mode;
            }
        }
    }
    EXPECT_TRUE(sawCipher);
    EXPECT_TRUE(sawArchived);
    const QString fileFolder = dataRoot + QStringLiteral("/task/node-test/tenant-%1/%2/%3").arg(tenant).arg(taskId, fileId);
    // The group may enter the file's folder to reach the plain copy, but not the cipher folder
    // inside it, which stays with the owner alone.
    EXPECT_EQ(modeOf(fileFolder), mode_t(0750));
    EXPECT_EQ(modeOf(fileFolder + "/cipher"), mode_t(0700));
}

} // namespace
