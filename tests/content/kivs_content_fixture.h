// A freshly initialised database and real data and archive roots in a temporary directory, with
// small helpers to seed task rows and ledger rows, to lay out files and symbolic links, and to
// read rows back.
#pragma once

#include "content/kivs_content_cleanup.h"
#include "content/kivs_content_inventory.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_reclaim.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <memory>
#include <unistd.h>

namespace kivscontenttest {

// Builds a working environment for a single test: SetUp fills cfg, creates the schema, opens conn
// and seeds three tenants, and the helpers then write and read through that one connection. The
// service accessors use the same connection, so rows seeded by a test and rows written by a
// service are visible to each other at once. Paths come from cfg and ids from seq, so both have to
// be in place before a helper is called.
class ContentDb : public ::testing::Test {
public:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        // The archive root must be in cfg before a KivsDb or a service is built from it, which is
        // why it is set ahead of the calls below.
        cfg.archive.rootDir = dir.file(QStringLiteral("archive"));
        QDir().mkpath(cfg.archive.rootDir);
        QDir().mkpath(outside());
        {
            // This first instance lives only inside the block, so it is destroyed before the
            // long-lived connection opens. A failed ASSERT leaves SetUp at once, and GoogleTest
            // then skips the test body.
            KivsDb init(cfg);
            QString err;
            ASSERT_TRUE(init.init(&err)) << err.toStdString();
        }
        conn = openConnection();
        insert(QStringLiteral("tenant_corp"), {{"id", 7}, {"corp_id", "corp"}});
        insert(QStringLiteral("tenant_corp"), {{"id", 8}, {"corp_id", "corp8"}});
        // Id 70 starts with the same digit as id 7, so a tenant check that compares only the
        // beginning of "tenant-7" would also catch "tenant-70".
        insert(QStringLiteral("tenant_corp"), {{"id", 70}, {"corp_id", "corp70"}});
    }

    // The caller owns the connection. A failed open is reported with ADD_FAILURE because ASSERT
    // cannot be used in a function that returns a value, so the pointer is non-null even then.
    std::unique_ptr<KivsDb> openConnection() const
    {
        auto db = std::make_unique<KivsDb>(cfg);
        QString err;
        if (!db->open(&err))
            ADD_FAILURE() << err.toStdString();
        return db;
    }

    // QSqlDatabase is a handle that shares the underlying connection, so copies are cheap but must
    // not be used after conn is gone.
    QSqlDatabase db() const { return conn->db(); }
    // The ledger's classes, each over the test's connection.
    KivsContentLedger ledger() const { return KivsContentLedger(cfg, db()); }
    KivsContentLeases leases() const { return KivsContentLeases(db()); }
    // Each call builds a new object from cfg as it is at that moment, so a test can edit cfg
    // between two calls and the second call starts from the edited value.
    KivsContentReclaim reclaim() const { return KivsContentReclaim(cfg, db()); }
    KivsContentTaskFiles taskFiles() const { return KivsContentTaskFiles(cfg, db()); }
    KivsContentCleanup cleanup() const { return KivsContentCleanup(cfg, db()); }
    KivsStorageInventory inventory() const { return KivsStorageInventory(cfg, db()); }

    // A directory beside the managed roots: nothing there may ever change.
    QString outside() const { return dir.file(QStringLiteral("outside")); }
    QString data(const QString &rel) const { return cfg.dataRoot + QLatin1Char('/') + rel; }
    QString archive(const QString &rel) const { return cfg.archive.rootDir + QLatin1Char('/') + rel; }

    // Creates missing parent directories and replaces earlier content, since WriteOnly truncates.
    // The file closes when f leaves scope, so its full size is on disk on return. A failed ASSERT
    // leaves only this helper, not the calling test.
    static void writeFile(const QString &path, const QByteArray &bytes)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
        f.write(bytes);
    }
    // The target is stored as given and need not exist, which allows dangling links. symlink
    // refuses a link path that is already taken, and that fails the test.
    static void link(const QString &target, const QString &linkPath)
    {
        QDir().mkpath(QFileInfo(linkPath).path());
        ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(linkPath).constData()), 0)
            << linkPath.toStdString();
    }
    // Whether anything (a dangling link included) is at the path.
    static bool present(const QString &path) { return QFileInfo(path).exists() || QFileInfo(path).isSymLink(); }

    void exec(const QString &sql, const QVariantList &binds = {}) const { kivstest::exec(db(), sql, binds); }

    // Inserts a row and returns its id; required columns the caller leaves out get 0 or "".
    qint64 insert(const QString &table, const QVariantMap &given) const
    {
        return kivstest::insertRow(db(), table, given);
    }

    // Takes base by value so the defaults can be changed in place. On a key in both maps the value
    // from over wins: {"status", "C"} replaces the default "F" of addTask, and a new key is simply
    // added.
    static QVariantMap with(QVariantMap base, const QVariantMap &over)
    {
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            base[it.key()] = it.value();
        return base;
    }

    // With seq at 0 the first task gets "T" followed by 1 padded with zeros to 25 digits. The
    // defaults describe a finished upload of tenant 7 whose source is the local node.
    qint64 addTask(const QVariantMap &over = {})
    {
        return insert(QStringLiteral("task"),
                      with({{"task_id", QStringLiteral("T%1").arg(++seq, 25, 10, QLatin1Char('0'))},
                            {"tenant_id", 7}, {"corp_id", "corp"}, {"stage", "U"}, {"status", "F"},
                            {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId}, {"dst_node", ""},
                            {"creator_user_id", 11}, {"created_at", 1000}, {"updated_at", 1000}},
                           over));
    }

    // The defaults agree with each other: 5 bytes in chunks of 4 make 2 chunks, of 4 and 1 bytes.
    // A caller that overrides one of size, chunk_size or chunk_cnt has to keep the others in step.
    qint64 addFile(qint64 taskPk, const QVariantMap &over = {})
    {
        return insert(QStringLiteral("task_file"),
                      with({{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(++seq, 6, 10, QLatin1Char('0'))},
                            {"name", "a.bin"}, {"size", 5}, {"status", "F"}, {"stage", "U"}, {"chunk_size", 4},
                            {"chunk_cnt", 2}, {"chunk_fin_cnt", 2}, {"created_at", 2000}, {"updated_at", 2000}},
                           over));
    }

    // A task file already in the ledger (object and chunk artifact), as task creation leaves it.
    qint64 addRegisteredFile(qint64 taskPk, const QVariantMap &over = {})
    {
        const qint64 f = addFile(taskPk, over);
        QString err;
        EXPECT_TRUE(taskFiles().registerTaskFile(taskPk, f, &err)) << err.toStdString();
        return f;
    }

    // A file without a content object reads as 0, because toLongLong turns a null into 0.
    qint64 objectOf(qint64 filePk) const { return col("task_file", filePk, "content_object_id").toLongLong(); }

    // The data-root-relative directory of a task file.
    QString fileRel(qint64 filePk) const
    {
        // The path is assembled from the stored rows, so overrides passed to addTask, such as
        // another src_node, are reflected. The result has the shape
        // task/<src_node>/tenant-7/<task_id>/<file_id>.
        return value(QStringLiteral("SELECT 'task/' || t.src_node || '/tenant-' || t.tenant_id || '/' || t.task_id || "
                                    "'/' || f.file_id FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=?"),
                     {filePk})
            .toString();
    }

    // Registers a form of a task file through the service.
    qint64 addArtifact(qint64 filePk, KivsArtifactType type, const QString &rel, KivsArtifactState state,
                       KivsManifestState manifest, qint64 size = 5, const QString &sha = {}, bool sole = false,
                       const QString &external = {}, KivsVolumeRole role = KivsVolumeRole::Data)
    {
        KivsArtifactRegistration a;
        a.filePk = filePk;
        a.type = type;
        a.relativePath = rel;
        a.externalPath = external;
        a.volumeRole = role;
        a.physicalSize = size;
        a.sha256 = sha;
        a.manifestState = manifest;
        a.state = state;
        a.soleRetrySource = sole;
        // Stays 0 unless the service sets it, so a failed registration is reported by the EXPECT
        // and the caller goes on with an id that matches no row.
        qint64 id = 0;
        QString err;
        EXPECT_TRUE(ledger().registerArtifact(a, &id, &err)) << err.toStdString();
        return id;
    }

    QVariant value(const QString &sql, const QVariantList &binds = {}) const
    {
        const QVariant v = kivstest::queryValue(db(), sql, binds);
        if (!v.isValid())
            ADD_FAILURE() << "no value for " << sql.toStdString();
        return v;
    }

    QVariant col(const char *table, qint64 id, const char *column) const
    {
        // Table and column names cannot be bound as SQL parameters, so they are put into the text,
        // while the id is bound.
        return value(QStringLiteral("SELECT %1 FROM %2 WHERE id=?").arg(QLatin1String(column), QLatin1String(table)),
                     {id});
    }
    std::string state(qint64 artifactId) const { return col("content_artifact", artifactId, "state").toString().toStdString(); }
    qint64 version(qint64 artifactId) const { return col("content_artifact", artifactId, "version").toLongLong(); }

    // Every column of every row of the ledger tables, to prove a refused operation wrote nothing.
    QString snapshot() const
    {
        QString out;
        for (const char *t : {"content_object", "content_artifact", "content_reference", "processing_lease", "task",
                              "task_file", "task_recipient", "storage_reservation", "file_archive_record",
                              "approval_material", "storage_inventory_scan", "storage_inventory_entry"}) {
            QSqlQuery q(db());
            q.exec(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(QLatin1String(t)));
            out += QLatin1String(t) + QStringLiteral(":\n");
            while (q.next()) {
                const QSqlRecord rec = q.record();
                // A null is written as <null>, so a column that changes from null to empty text
                // still makes two snapshots differ.
                for (int k = 0; k < rec.count(); ++k)
                    out += rec.fieldName(k) + QLatin1Char('=')
                        + (rec.isNull(k) ? QStringLiteral("<null>") : rec.value(k).toString()) + QLatin1Char(';');
                out += QLatin1Char('\n');
            }
        }
        return out;
    }

    // Members are destroyed in reverse order, so conn closes before cfg and the temporary
    // directory go away. Keep dir first and conn after it.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    // One counter serves tasks, files and the ids that tests make themselves. It is raised before
    // each use, so the numbers start at 1 and do not repeat within a test.
    int seq = 0;
};

} // namespace kivscontenttest
