// The chunk folder of a library upload, seen at the moment it is made: no other writer waits on
// the file system for it, and a folder that cannot be made ends the upload it was for. While a
// probe is armed, ::mkdir is this program's own (the folder helper of the server calls it); every
// call goes on to the system's.
#include "db/kivs_db.h"
#include "library/kivs_file_store.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QFile>

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <memory>

namespace {

struct FolderProbe {
    QByteArray dbPath;
    bool refuseChunkFolders = false;
    int chunkFolders = 0;
    int madeUnderWriteLock = 0;
};

std::atomic<FolderProbe *> g_probe{nullptr};

// Whether a connection of its own could take the database's write lock now, without waiting.
bool writeLockFree(const QByteArray &dbPath)
{
    sqlite3 *handle = nullptr;
    if (sqlite3_open_v2(dbPath.constData(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        sqlite3_close(handle);
        return false;
    }
    sqlite3_busy_timeout(handle, 0);
    const bool free = sqlite3_exec(handle, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    if (free)
        sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(handle);
    return free;
}

} // namespace

extern "C" int mkdir(const char *path, mode_t mode) __THROW
{
    FolderProbe *probe = g_probe.load();
    if (probe && QByteArray(path).endsWith("/chunk")) {
        ++probe->chunkFolders;
        if (!writeLockFree(probe->dbPath))
            ++probe->madeUnderWriteLock;
        if (probe->refuseChunkFolders) {
            errno = EACCES;
            return -1;
        }
    }
    return static_cast<int>(::syscall(SYS_mkdirat, AT_FDCWD, path, mode));
}

namespace {

constexpr qint64 kTenant = 7;
const QString kSha = QString(64, QLatin1Char('a'));

class LibraryUploadFolders : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.tenant.corpId = QStringLiteral("corp");
        cfg.transfer.chunkSize = 1024;
        conn = std::make_unique<KivsDb>(cfg);
        QString err;
        ASSERT_TRUE(conn->init(&err)) << err.toStdString();
        ASSERT_TRUE(conn->open(&err)) << err.toStdString();
        kivstest::insertRow(conn->db(), QStringLiteral("tenant_corp"), {{"id", kTenant}, {"corp_id", "corp"}});
        alice.userId = 21;
        alice.tenantId = kTenant;
        alice.corpId = QStringLiteral("corp");
        alice.username = QStringLiteral("alice");
        alice.role = QStringLiteral("user");
        probe.dbPath = QFile::encodeName(cfg.dbPath);
    }
    void TearDown() override { g_probe = nullptr; }

    QString text(const QString &sql, const QVariantList &binds = {}) const
    {
        return kivstest::queryValue(conn->db(), sql, binds).toString();
    }

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    AuthUser alice;
    FolderProbe probe;
};

TEST_F(LibraryUploadFolders, ChunkFolderIsMadeOutsideTheWriteLockAndItsFailureEndsTheUpload)
{
    const struct {
        const char *name;
        bool refuse;
        const char *code; // "" for success
        const char *rows; // task status|task error|library status
    } cases[] = {
        {"the folder is made", false, "", "W||uploading"},
        {"the folder cannot be made", true, "chunk_dir_create_failed", "C|chunk_dir_create_failed|error"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        probe.refuseChunkFolders = c.refuse;
        probe.chunkFolders = 0;
        probe.madeUnderWriteLock = 0;
        g_probe = &probe;
        QString err;
        int status = 0;
        const QJsonObject r = KivsFileStoreService(cfg, conn->db())
                                  .fileAdd(alice, {{"name", QString::fromLatin1(c.name)}, {"size", 5}, {"sha256", kSha}},
                                           &err, &status);
        g_probe = nullptr;
        EXPECT_EQ(probe.chunkFolders, 1);
        EXPECT_EQ(probe.madeUnderWriteLock, 0) << "every writer waited on the file system";
        EXPECT_EQ(err.section(QLatin1Char(':'), 0, 0), QLatin1String(c.code));
        EXPECT_EQ(r.isEmpty(), c.refuse);
        EXPECT_EQ(status, c.refuse ? 500 : 200);
        EXPECT_EQ(text("SELECT t.status || '|' || COALESCE(t.error_code, '') || '|' || f.status FROM file_library f "
                       "JOIN task t ON t.dst_address='library:' || f.file_id WHERE f.name=?",
                       {QString::fromLatin1(c.name)}),
                  QLatin1String(c.rows));
    }
}

} // namespace
