// The inline preview of library files on a real database and data root: which files are served
// as text or as an image data URL, by type and recorded size, and who may see them.
#include "db/kivs_db.h"
#include "library/kivs_file_store.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Calls filePreview on rows and files the tests write themselves and compares the returned JSON,
// error code and status. addFile may put bytes below the data root and writes two rows, the
// library file and its scan record; preview() then runs the service on the same connection. The
// recorded size is given apart from the bytes, so a size limit is tested without a file of that
// size. Tenant, corp id and owner have to agree between the configuration, the users and the rows.
constexpr qint64 kTenant = 7;

class FilePreviewDb : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running, so the tests can use conn without
    // checking it.
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.tenant.corpId = QStringLiteral("corp");
        conn = std::make_unique<KivsDb>(cfg);
        QString err;
        ASSERT_TRUE(conn->init(&err)) << err.toStdString();
        ASSERT_TRUE(conn->open(&err)) << err.toStdString();
        kivstest::insertRow(conn->db(), QStringLiteral("tenant_corp"), {{"id", kTenant}, {"corp_id", "corp"}});
    }

    // The name follows from the id: userOf(21) is "u21", the owner name that addFile records.
    static AuthUser userOf(qint64 id, const QString &role = QStringLiteral("user"))
    {
        AuthUser u;
        u.userId = id;
        u.tenantId = kTenant;
        u.corpId = QStringLiteral("corp");
        u.username = QStringLiteral("u%1").arg(id);
        u.role = role;
        return u;
    }

    // A library file of user 21 with these bytes on disk (none when `bytes` is null), recorded size
    // and a clean scan record.
    void addFile(const QString &fileId, const QString &name, const QString &mime, const QByteArray &bytes,
                 qint64 recordedSize, const QString &status = QStringLiteral("ready"))
    {
        const QString key = QStringLiteral("library/%1").arg(fileId);
        // Null and empty differ here: QByteArray() is null and leaves no file, whereas an empty
        // array that is not null would make a file of zero bytes.
        if (!bytes.isNull()) {
            QDir().mkpath(QDir(cfg.dataRoot).filePath(QStringLiteral("library")));
            QFile f(QDir(cfg.dataRoot).filePath(key));
            // A failed assertion returns from addFile alone: the two rows are then not written,
            // and the calling test goes on.
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(bytes);
        }
        kivstest::insertRow(conn->db(), "file_library",
                            {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"file_id", fileId}, {"owner_user_id", 21},
                             {"owner_username", "u21"}, {"name", name}, {"size", recordedSize},
                             {"mime_type", mime.isNull() ? QVariant() : QVariant(mime)}, {"storage_key", key},
                             {"status", status}, {"created_at", 1}, {"updated_at", 1}});
        // Written for every added file, including those without bytes or with another status, so
        // the cases do not differ in their scan result.
        kivstest::insertRow(conn->db(), "antivirus_scan_record",
                            {{"corp_id", "corp"}, {"tenant_id", kTenant}, {"target_type", "library_file"},
                             {"target_id", fileId}, {"status", "clean"}, {"reason_code", "virus_scan_clean"},
                             {"updated_at", 1}, {"engine_version", "1"}, {"signature_version", "1"},
                             {"signature_db_updated_at", 1}});
    }
    // Gives the service locals to write to, so a caller may leave out either pointer. The status
    // starts at 200, so a 200 handed back means that the service either set it or left it alone.
    QJsonObject preview(const AuthUser &user, const QString &fileId, QString *err = nullptr, int *status = nullptr)
    {
        QString e;
        int s = 200;
        const QJsonObject r = KivsFileStoreService(cfg, conn->db()).filePreview(user, {{"id", fileId}}, &e, &s);
        if (err)
            *err = e;
        if (status)
            *status = s;
        return r;
    }

    // Declared before conn and so destroyed after it: the folder object outlives the connection.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
};

TEST_F(FilePreviewDb, ServesSmallTextAndImagesInlineByTypeAndRecordedSize)
{
    const QByteArray png("\x89PNG\r\n", 6);
    // The limits are tried on both sides: text passes at 1048576 and not at 1048577, PNG at
    // 2097152 and not at 2097153, with one and six bytes on disk. F-upper has no MIME type and
    // counts as text by its name in capitals; F-json counts as text by its MIME type although the
    // name ends in .bin. "Text/Plain" with capitals is not taken as text. F-webp has the same
    // bytes as the PNG cases, so the recorded type decides and not the content.
    struct Case {
        const char *fileId;
        const char *name;
        const char *mime;  // null: no MIME type recorded
        QByteArray bytes;
        qint64 recorded;
        const char *type;  // "text", "image" or the unavailable reason
    } cases[] = {
        {"F-upper", "REPORT.TXT", nullptr, "hello", 5, "text"},
        {"F-json", "x.bin", "application/json", "{}", 2, "text"},
        {"F-caps", "x.bin", "Text/Plain", "hello", 5, "unsupported_preview"},
        {"F-text-max", "a.log", "text/plain", "t", 1048576, "text"},
        {"F-text-over", "a.log", "text/plain", "t", 1048577, "unsupported_preview"},
        {"F-png-max", "p.png", "image/png", png, 2097152, "image"},
        {"F-png-over", "p.png", "image/png", png, 2097153, "unsupported_preview"},
        {"F-webp", "p.webp", "image/webp", png, 6, "unsupported_preview"},
        {"F-missing", "gone.txt", "text/plain", QByteArray(), 4, "file_content_unavailable"},
    };
    for (const Case &c : cases)
        addFile(c.fileId, c.name, c.mime ? QString::fromLatin1(c.mime) : QString(), c.bytes, c.recorded);
    // The bytes are on disk and the scan is clean, so the status alone makes this file
    // unavailable.
    addFile("F-uploading", "u.txt", "text/plain", "u", 1, "uploading");
    for (const Case &c : cases) {
        int status = 200;
        const QJsonObject r = preview(userOf(21), c.fileId, nullptr, &status);
        // A preview that cannot be given is still an answer and no error, so the status is 200 for
        // the unavailable cases too.
        EXPECT_EQ(status, 200) << c.fileId;
        const QString type = QLatin1String(c.type);
        if (type == QLatin1String("text") || type == QLatin1String("image")) {
            EXPECT_EQ(r.value("state").toString(), QStringLiteral("ready")) << c.fileId;
            EXPECT_EQ(r.value("previewType").toString(), type) << c.fileId;
            EXPECT_EQ(r.value("mimeType").toString(), c.mime ? QString::fromLatin1(c.mime) : QString()) << c.fileId;
        } else {
            EXPECT_EQ(r.value("state").toString(), QStringLiteral("unavailable")) << c.fileId;
            EXPECT_EQ(r.value("reason").toString(), type) << c.fileId;
        }
    }
    EXPECT_EQ(preview(userOf(21), "F-upper").value("content").toString(), QStringLiteral("hello"));
    const QJsonObject image = preview(userOf(21), "F-png-max");
    EXPECT_EQ(image.value("dataUrl").toString(), "data:image/png;base64," + QString::fromLatin1(png.toBase64()));
    EXPECT_EQ(image.value("content"), image.value("dataUrl"));
    EXPECT_EQ(preview(userOf(21), "F-uploading").value("reason").toString(), QStringLiteral("file_content_unavailable"));
}

TEST_F(FilePreviewDb, OnlyTheOwnerOrAnAdministratorSeesAFile)
{
    // Both files have bytes and a clean scan; what sets F-del apart is the status of its row.
    addFile("F-own", "own.txt", "text/plain", "mine", 4);
    addFile("F-del", "del.txt", "text/plain", "gone", 4, "deleted");
    QString err;
    int status = 200;
    EXPECT_TRUE(preview(userOf(22), "F-own", &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("forbidden"));
    EXPECT_EQ(status, 403);
    EXPECT_EQ(preview(userOf(23, "admin"), "F-own").value("content").toString(), QStringLiteral("mine"));
    // An administrator passes the owner check but not this one: a deleted file gives the same 404
    // as an id without a row.
    EXPECT_TRUE(preview(userOf(23, "admin"), "F-del", &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("file_not_found"));
    EXPECT_EQ(status, 404);
    EXPECT_TRUE(preview(userOf(21), "F-none", &err, &status).isEmpty());
    EXPECT_EQ(status, 404);
}

} // namespace
