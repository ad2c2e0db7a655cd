// Initialisation, the version gate, the migration driver's refusals, the guard triggers and the
// seed rows, on real database files.
#include "base/kivs_security.h"
#include "db/kivs_db.h"
#include "db/kivs_db_schema.h"
#include "kivs_db_schema_tables.h"
#include "support/kivs_small_volume.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>
#include <unistd.h>

using kivstest::scalar;

namespace {

// Runs one statement. `err` receives the driver's text only on failure and is left alone on
// success, so a string reused over several calls can still hold an earlier message.
bool exec(QSqlDatabase db, const QString &sql, QString *err = nullptr)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    if (err)
        *err = q.lastError().text();
    return false;
}

// Hashes the whole content of the file, so a change of a single byte shows. A file that cannot be
// opened gives an empty array instead of the 32-byte digest.
QByteArray fileDigest(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Gives each test a temporary directory and a configuration pointing into it. Tests change `cfg`
// first and then call initDb() or build a KivsDb, because the seeds and the bootstrap account
// follow the configuration in force at that time.
class DbFixture : public ::testing::Test {
protected:
    DbFixture()
        : cfg(kivstest::configIn(dir))
    {
        // The bootstrap test derives the administrator's key again from this same pepper, so the
        // two literals have to agree.
        cfg.auth.passwordPepper = QByteArrayLiteral("test-pepper");
    }
    // A database initialised with the current configuration, closed again.
    void initDb()
    {
        KivsDb db(cfg);
        QString err;
        // In a helper, a failed ASSERT returns from the helper only; the test that called it goes
        // on.
        ASSERT_TRUE(db.init(&err)) << err.toStdString();
    }
    // Declared before `cfg`, which the constructor builds from it: members are initialised in the
    // order of declaration.
    kivstest::TempDir dir;
    KivsConfig cfg;
};

} // namespace

TEST_F(DbFixture, InitCreatesDirectoryTablesAndOneVersionRow)
{
    // Neither folder of this path exists, and SQLite creates a file but no directories, so init
    // has to make both levels first.
    cfg.dbPath = dir.file(QStringLiteral("missing/deeper/kivs.db"));
    initDb();
    KivsDb db(cfg);
    QString err;
    // Besides checking the version, this call opens the connection that the queries below use.
    ASSERT_TRUE(db.checkVersion(&err)) << err.toStdString();
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM schema_version")), 1);
    EXPECT_EQ(db.currentSchemaVersion(&err), 89);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("PRAGMA auto_vacuum")), 2);

    // Comparing whole sets fails on a missing table as well as on an unexpected one, so a new
    // table has to be entered in the expected names too.
    QSet<QString> expected, actual;
    for (const char *t : kivstest::kVersion81Tables)
        expected.insert(QLatin1String(t));
    // The rule version row the request path's rule caches check, kept by the guard statements.
    expected.insert(QStringLiteral("rule_version"));
    // The audit keyword indexes and the tables FTS5 keeps for them.
    for (const char *index : {"audit_event_fts", "audit_event_bigram"}) {
        // The empty suffix stands for the index itself. FTS5 would add a _content table if it
        // stored the text and a _docsize table if it stored column sizes; neither is expected, so
        // an index that starts to keep them fails here.
        for (const char *suffix : {"", "_data", "_idx", "_config"})
            expected.insert(QLatin1String(index) + QLatin1String(suffix));
    }
    QSqlQuery q(db.db());
    // The pattern leaves out SQLite's own tables, such as sqlite_sequence.
    q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%'"));
    while (q.next())
        actual.insert(q.value(0).toString());
    EXPECT_EQ(actual, expected);
    // 50 tables with four tenant guards each, four tenant identity guards, four tenant seed
    // triggers, five seed triggers for the modules, and three rule version triggers on each of the
    // four rule tables, and the three that keep each of the two audit keyword indexes.
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='trigger'")),
              50 * 4 + 4 + 4 + 5 + 4 * 3 + 2 * 3);
    // The snapshot schemas find every column already there.
    EXPECT_TRUE(kivsEnsureApprovalHistorySnapshotSchema(db.db(), &err, true)) << err.toStdString();
    EXPECT_TRUE(kivsEnsureTaskRecipientOrganizationSnapshotSchema(db.db(), &err, true)) << err.toStdString();
}

// The second init meets tables and seed rows that already exist. One version row, 29 permissions
// and 3 roles afterwards show that it added none of them twice.
TEST_F(DbFixture, InitTwiceOnTheCurrentVersionSucceedsAndChangesNothing)
{
    initDb();
    initDb();
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.open(&err));
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM schema_version")), 1);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM permission")), 29);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM role")), 3);
}

TEST_F(DbFixture, VersionGateNeedsAnInitialisedFile)
{
    KivsDb db(cfg);
    QString err;
    EXPECT_FALSE(db.checkVersion(&err));
    EXPECT_EQ(err, QStringLiteral("db_not_initialized"));
    // SQLite creates a missing file when it opens one for writing, so the absence of the file
    // shows that the gate answered without such an open.
    EXPECT_FALSE(QFile::exists(cfg.dbPath));
}

// A database the mode refuses is read on a plain read-only connection first: no journal-mode
// switch, no pragma and no vacuum preparation touches it, so the file keeps every byte and no
// copy or companion file appears beside it. The files are prepared as an older program leaves
// them: rollback journal, no incremental auto-vacuum.
TEST_F(DbFixture, RefusedFilesKeepEveryByteAndGetNoCopy)
{
    enum Mode { Init, Migrate, Gate };
    struct Case {
        Mode mode;
        int version;  // 0: no version row
        const char *err;
    };
    // The current version is 89, so 90 is the nearest one that is too new. The same old file gets
    // a different answer by mode: init asks for a migration and names the version found, the gate
    // only says too old, and migrate refuses what it has no path from. Version 0 here means an
    // empty version table, not a missing one.
    const Case cases[] = {
        {Init, 60, "schema_migration_required:60"},
        {Init, 90, "schema_too_new"},
        {Gate, 0, "schema_too_old"},
        {Gate, 80, "schema_too_old"},
        {Gate, 90, "schema_too_new"},
        {Migrate, 0, "schema_migration_unsupported_reinitialize_required"},
        {Migrate, 39, "schema_migration_unsupported_reinitialize_required"},
        {Migrate, 90, "schema_migration_unsupported_reinitialize_required"},
    };
    const QDir folder = QFileInfo(cfg.dbPath).absoluteDir();
    for (const Case &c : cases) {
        // The mode prints as its number: init on version 60 is labelled "0@60", the gate on 90
        // "2@90".
        const QString name = QStringLiteral("%1@%2").arg(c.mode).arg(c.version);
        // Without the removal, initDb() would meet the version the previous case wrote, such as
        // 60, and be refused itself.
        QFile::remove(cfg.dbPath);
        initDb();
        {
            kivstest::DbFile file(cfg.dbPath);
            // Leaving WAL moves the logged pages into the database and removes the -wal and -shm
            // files, so that the folder holds one file when it is listed below.
            ASSERT_TRUE(exec(file.db(), QStringLiteral("PRAGMA journal_mode=DELETE")));
            ASSERT_TRUE(exec(file.db(), QStringLiteral("PRAGMA auto_vacuum=NONE")));
            ASSERT_TRUE(exec(file.db(), QStringLiteral("VACUUM")));
            ASSERT_TRUE(exec(file.db(), QStringLiteral("DELETE FROM schema_version")));
            if (c.version > 0) {
                ASSERT_TRUE(exec(file.db(), QStringLiteral("INSERT INTO schema_version(version, applied_at) VALUES(%1, 0)")
                                                .arg(c.version)));
            }
        }
        // Listing and digest are taken after the block above has closed its connection, so they
        // describe a file at rest.
        const QStringList filesBefore = folder.entryList(QDir::Files | QDir::Hidden);
        ASSERT_EQ(filesBefore, QStringList{QFileInfo(cfg.dbPath).fileName()}) << name.toStdString();
        const QByteArray before = fileDigest(cfg.dbPath);
        {
            // The block ends the KivsDb before the file is hashed again, so a write made while
            // closing would be noticed as well.
            KivsDb db(cfg);
            QString err;
            const bool ok = c.mode == Init ? db.init(&err) : c.mode == Migrate ? db.migrate(&err) : db.checkVersion(&err);
            EXPECT_FALSE(ok) << name.toStdString();
            EXPECT_EQ(err, QLatin1String(c.err)) << name.toStdString();
        }
        EXPECT_EQ(fileDigest(cfg.dbPath), before) << name.toStdString();
        EXPECT_EQ(folder.entryList(QDir::Files | QDir::Hidden), filesBefore) << name.toStdString();
    }
}

// Files whose recorded version cannot be had: a database without a version table cannot be
// migrated, and the gate answers the failed read of the version with the driver's own words (only
// an empty version table is too old); a version that cannot be read is answered with the read's
// own failure, whatever the mode, and the file is left as it was.
TEST_F(DbFixture, UnreadableOrMissingVersionTablesAreRefusedByName)
{
    enum Mode { Migrate, Gate };
    struct Case {
        const char *name;
        // The SQL decides which table the file has, and so whether the version read finds no table
        // or a table without the column it needs.
        const char *setup;  // SQL run on a database of one table; nullptr: a file that is no database
        Mode mode;
        const char *err;    // exact, or (after "schema_version_query_failed:") the start of a read failure
    };
    const Case cases[] = {
        {"no version table at the gate", "CREATE TABLE other(x)", Gate,
         "schema_version_query_failed:no such table: schema_version"},
        {"no version table to migrate", "CREATE TABLE other(x)", Migrate,
         "schema_migration_unsupported_reinitialize_required"},
        {"version table without its column at the gate", "CREATE TABLE schema_version(applied_at)", Gate,
         "schema_version_query_failed:"},
        {"version table without its column to migrate", "CREATE TABLE schema_version(applied_at)", Migrate,
         "schema_version_query_failed:"},
        {"no database at the gate", nullptr, Gate, "schema_version_query_failed:"},
        {"no database to migrate", nullptr, Migrate, "schema_version_query_failed:"},
    };
    for (const Case &c : cases) {
        // Each case starts without a file. Nothing here has run init, so the folder has to be made
        // by hand before a file can be put in it.
        QFile::remove(cfg.dbPath);
        QDir().mkpath(QFileInfo(cfg.dbPath).absolutePath());
        if (c.setup) {
            kivstest::DbFile file(cfg.dbPath);
            ASSERT_TRUE(exec(file.db(), QLatin1String(c.setup))) << c.name;
        } else {
            QFile f(cfg.dbPath);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            // 8192 bytes without SQLite's header: SQLite reads a file lazily, so the open may
            // succeed and the failure appear only at the first query, which is the read of the
            // version.
            f.write(QByteArray(8192, 'z'));
        }
        const QByteArray before = fileDigest(cfg.dbPath);
        KivsDb db(cfg);
        QString err;
        EXPECT_FALSE(c.mode == Gate ? db.checkVersion(&err) : db.migrate(&err)) << c.name;
        const QString expected = QLatin1String(c.err);
        if (expected.startsWith(QLatin1String("schema_version_query_failed:"))) {
            // The text has to be longer than the expected start, so for a bare
            // "schema_version_query_failed:" a reason from the driver must follow the prefix.
            EXPECT_TRUE(err.startsWith(expected) && err.size() > expected.size())
                << c.name << ": " << err.toStdString();
        } else {
            EXPECT_EQ(err, expected) << c.name;
        }
        EXPECT_EQ(fileDigest(cfg.dbPath), before) << c.name;
    }
}

// The file is at version 89 already, so no version step is due. A guard trigger, an index and all
// permissions are removed to show that migrate puts back schema and seeds regardless of the
// version.
TEST_F(DbFixture, MigrateAtCurrentVersionReappliesEverything)
{
    initDb();
    {
        KivsDb db(cfg);
        QString err;
        ASSERT_TRUE(db.open(&err));
        ASSERT_TRUE(exec(db.db(), QStringLiteral("DROP TRIGGER trg_task_tenant_required_ins")));
        ASSERT_TRUE(exec(db.db(), QStringLiteral("DROP INDEX idx_task_task_id")));
        ASSERT_TRUE(exec(db.db(), QStringLiteral("DELETE FROM permission")));
    }
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.migrate(&err)) << err.toStdString();
    // Triggers and indexes share sqlite_master, so one count of 2 covers both dropped objects.
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                             "('trg_task_tenant_required_ins', 'idx_task_task_id')")), 2);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM permission")), 29);
    EXPECT_EQ(db.currentSchemaVersion(&err), 89);
}

// Covers init as well, which the test of unreadable version tables leaves out, and asks only for
// some error text, not for particular words.
TEST_F(DbFixture, AFileThatIsNotADatabaseIsRefusedAndNotModified)
{
    QDir().mkpath(QFileInfo(cfg.dbPath).absolutePath());
    {
        QFile f(cfg.dbPath);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(8192, 'x'));
    }
    const QByteArray before = fileDigest(cfg.dbPath);
    // 0 is init, 1 migrate, 2 the version gate. Each gets a new KivsDb, so no state of an earlier
    // refusal carries over, while the file stays the same and is compared once after all three.
    for (int mode = 0; mode < 3; ++mode) {
        KivsDb db(cfg);
        QString err;
        const bool ok = mode == 0 ? db.init(&err) : mode == 1 ? db.migrate(&err) : db.checkVersion(&err);
        EXPECT_FALSE(ok);
        EXPECT_FALSE(err.isEmpty());
    }
    EXPECT_EQ(fileDigest(cfg.dbPath), before);
}

TEST_F(DbFixture, TenantGuardsAndTenantSeedTriggers)
{
    initDb();
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.open(&err));
    QSqlDatabase h = db.db();
    // Status 0 is an active tenant, 1 an inactive one. These inserts are plain SQL, so the rows
    // counted below can only come from the triggers they fire.
    ASSERT_TRUE(exec(h, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('c1', 'c1', 0, 1, 1)")));
    ASSERT_TRUE(exec(h, QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('c2', 'c2', 1, 1, 1)")));
    // The ids are looked up, not assumed, because the guards compare the tenant id of a row with
    // its corp_id.
    const qint64 t1 = scalar(h, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='c1'"));
    const qint64 t2 = scalar(h, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id='c2'"));

    // The active tenant gets every seeded row; the inactive one only its storage policy.
    const struct {
        const char *table;
        qint64 active, inactive;
    } seeded[] = {{"account_policy", 1, 0}, {"tenant_module_capability", 5, 0}, {"audit_alert_policy", 2, 0}, {"tenant_storage_policy", 1, 1}};
    for (const auto &s : seeded) {
        EXPECT_EQ(scalar(h, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE tenant_id=%2").arg(QLatin1String(s.table)).arg(t1)), s.active) << s.table;
        EXPECT_EQ(scalar(h, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE tenant_id=%2").arg(QLatin1String(s.table)).arg(t2)), s.inactive) << s.table;
    }
    // Counted over all tenants: the five module rows of the active tenant exist but start switched
    // off.
    EXPECT_EQ(scalar(h, QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability WHERE enabled<>0")), 0);
    // 1073741824 bytes are 1024 * 1024 * 1024, that is 1 GiB.
    EXPECT_EQ(scalar(h, QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy WHERE tenant_id=%1").arg(t1)), 1073741824);
    // Only the active tenant has alert policies, so the query needs no tenant filter.
    EXPECT_EQ(scalar(h, QStringLiteral("SELECT cooldown_seconds FROM audit_alert_policy WHERE rule_key='repeated_operation'")), 600);

    // The tenant id, %2, stands without quotes so that it can be either a number or the word NULL;
    // the corp and the task id are quoted as text.
    const QString task = QStringLiteral(
        "INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, created_at, updated_at) "
        "VALUES('n', 'n', 'n', '%1', %2, '%3', 1, 1)");
    // A task that names a corp needs the id of that very tenant: NULL is refused as missing, the
    // id of c2 under c1 as a mismatch. A task with an empty corp may go without a tenant.
    const struct {
        QString corp, tenant;
        const char *error;
    } cases[] = {
        {QStringLiteral("c1"), QStringLiteral("NULL"), "tenant_id_required"},
        {QStringLiteral("c1"), QString::number(t2), "tenant_id_corp_mismatch"},
        {QString(), QStringLiteral("NULL"), nullptr},
        {QStringLiteral("c1"), QString::number(t1), nullptr},
    };
    // Numbers the tasks t0 to t3 in the order of the cases, refused ones included. t3 is therefore
    // the valid task of c1, which the updates below rely on.
    int n = 0;
    for (const auto &c : cases) {
        QString e;
        const bool ok = exec(h, task.arg(c.corp, c.tenant, QStringLiteral("t%1").arg(n++)), &e);
        if (c.error) {
            EXPECT_FALSE(ok);
            EXPECT_TRUE(e.contains(QLatin1String(c.error))) << e.toStdString();
        } else {
            EXPECT_TRUE(ok) << e.toStdString();
        }
    }
    // An update of other columns does not fire the guards, one of the tenant columns does.
    EXPECT_TRUE(exec(h, QStringLiteral("UPDATE task SET subject='s' WHERE task_id='t3'")));
    QString e;
    // The corp of t3 stays c1 while the id becomes that of c2, so the guard on updates has to find
    // the same mismatch as the one on inserts.
    EXPECT_FALSE(exec(h, QStringLiteral("UPDATE task SET tenant_id=%1 WHERE task_id='t3'").arg(t2), &e));
    EXPECT_TRUE(e.contains(QLatin1String("tenant_id_corp_mismatch")));

    // Unlike a task, a user may not have an empty corp. The message is checked too, so that a
    // refusal by some other constraint does not pass for the guard's.
    EXPECT_FALSE(exec(h, QStringLiteral("INSERT INTO app_user(corp_id, username, created_at, updated_at) VALUES('', 'u', 1, 1)"), &e));
    EXPECT_TRUE(e.contains(QLatin1String("tenant_user_identity_required"))) << e.toStdString();
    EXPECT_FALSE(exec(h, QStringLiteral("INSERT INTO auth_session(session_id, user_id, corp_id, token_hash, created_at) VALUES('s', 1, '', 'h', 1)"), &e));
    EXPECT_TRUE(e.contains(QLatin1String("tenant_session_identity_required"))) << e.toStdString();
}

TEST_F(DbFixture, BootstrapAdministratorInSingleTenantMode)
{
    cfg.tenant.mode = KivsTenantMode::Single;
    cfg.bootstrap.enabled = true;
    cfg.bootstrap.corpId = QStringLiteral("acme");
    cfg.bootstrap.username = QStringLiteral("admin");
    cfg.bootstrap.password = QStringLiteral("S3cret-pass");
    PeerNodeConfig peer;
    peer.nodeId = QStringLiteral("peer-1");
    peer.apiBase = QStringLiteral("https://p1/api");
    peer.fileBase = QStringLiteral("https://p1/files");
    cfg.peers << peer;
    // Runs after the settings above, as the tenant, the administrator and the peer are created
    // from them.
    initDb();

    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.checkVersion(&err)) << err.toStdString();
    QSqlQuery q(db.db());
    // The join goes over tenant_id, so a row comes back only if the administrator is linked to a
    // tenant that exists; the name read with it shows that this is "acme".
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT u.role, u.status, u.password_hash, u.salt, u.iterations, u.algo, t.name, t.status "
                                      "FROM app_user u JOIN tenant_corp t ON t.id=u.tenant_id WHERE u.username='admin'")) && q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("admin"));
    EXPECT_EQ(q.value(1).toInt(), 0);
    // Both are kept for the derivation below. Its input is "test-pepperS3cret-pass": the replace
    // changes the only "s3" of the literal, at the point where pepper and password meet, to "S3".
    const QByteArray hash = q.value(2).toByteArray(), salt = q.value(3).toByteArray();
    EXPECT_EQ(hash.size(), 32);
    EXPECT_EQ(salt.size(), 16);
    EXPECT_EQ(q.value(4).toInt(), 310000);
    EXPECT_EQ(q.value(5).toString(), QStringLiteral("pbkdf2_sha256"));
    EXPECT_EQ(q.value(6).toString(), QStringLiteral("acme"));
    EXPECT_EQ(q.value(7).toInt(), 0);
    // The stored key is the derivation over the pepper followed by the password.
    EXPECT_EQ(pbkdf2Sha256(QByteArrayLiteral("test-peppers3cret-pass").replace("s3", "S3"), salt, 310000, 32), hash);
    // Ends the SELECT. While it stayed active, this connection would keep its read snapshot and
    // could miss what the second KivsDb writes later.
    q.finish();
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM account_policy")), 1);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT enabled FROM node_peer WHERE node_id='peer-1'")), 1);

    // A later start changes nothing: the password is not reset, a renamed permission gets its
    // name back, a peer disabled in the configuration is disabled, a removed one stays.
    ASSERT_TRUE(exec(db.db(), QStringLiteral("UPDATE permission SET name='x', created_at=5 WHERE permission_key='audit:read'")));
    ASSERT_TRUE(exec(db.db(), QStringLiteral("UPDATE permission SET description='old' WHERE permission_key='module:manage'")));
    // Set by hand, not from the configuration, to see whether the next start overwrites a column
    // besides the enabled flag.
    ASSERT_TRUE(exec(db.db(), QStringLiteral("UPDATE node_peer SET overseas=1")));
    KivsConfig later = cfg;
    later.peers[0].enabled = false;
    PeerNodeConfig other = peer;
    other.nodeId = QStringLiteral("peer-2");
    later.peers << other;
    {
        // A second instance on the same file acts as the later start, while `db` stays open to
        // inspect the result.
        KivsDb start(later);
        ASSERT_TRUE(start.ensureRuntimeState(&err)) << err.toStdString();
    }
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM app_user")), 1);
    QSqlQuery again(db.db());
    ASSERT_TRUE(again.exec(QStringLiteral("SELECT password_hash FROM app_user")) && again.next());
    EXPECT_EQ(again.value(0).toByteArray(), hash);
    again.finish();
    // The filter needs the restored name and the value read is the 5 set above, so the row was
    // corrected in place; deleting and inserting it again would have given it a new time.
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT created_at FROM permission WHERE permission_key='audit:read' AND name='审计日志查看'")), 5);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM permission WHERE permission_key='module:manage'"
                                             " AND name='增值模块管理' AND description='执行健康检查和查询审计记录'")),
              1);
    // peer-1 has to be disabled now and still carry overseas=1, so the start updated the flag and
    // left the other column alone.
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT enabled FROM node_peer WHERE node_id='peer-1' AND overseas=1")), 0);
    {
        KivsConfig fewer = cfg;
        // With no peers configured at all, both rows remain: peer-1 from the first start and
        // peer-2 from the later one.
        fewer.peers.clear();
        KivsDb start(fewer);
        ASSERT_TRUE(start.ensureRuntimeState(&err)) << err.toStdString();
    }
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM node_peer")), 2);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor WHERE worker_key='audit-alert-v1'")), 0);
}

TEST_F(DbFixture, BootstrapRefusals)
{
    // The first three cases each leave one of password, corp and user name empty. The last has
    // complete settings but a database where another user exists and the named administrator does
    // not, so bootstrap must not add one.
    const struct {
        const char *mode, *corp, *user, *password;
        bool seedOtherUser;
        const char *error;
    } cases[] = {
        {"single", "acme", "admin", "", false, "bad_bootstrap_config"},
        {"single", "", "admin", "pw", false, "bad_bootstrap_config"},
        {"single", "acme", "", "pw", false, "bad_bootstrap_config"},
        {"single", "acme", "admin", "pw", true, "bootstrap_target_admin_missing_with_existing_users"},
    };
    for (const auto &c : cases) {
        // Each case has its own directory in place of the fixture's, so the tenant and user seeded
        // for one case cannot change the outcome of another.
        kivstest::TempDir d;
        KivsConfig conf = kivstest::configIn(d);
        conf.auth.passwordPepper = QByteArrayLiteral("p");
        {
            // init runs before bootstrap is configured, so it succeeds and the refusal can be
            // pinned on ensureRuntimeState alone.
            KivsDb db(conf);
            QString err;
            ASSERT_TRUE(db.init(&err)) << err.toStdString();
            if (c.seedOtherUser) {
                ASSERT_TRUE(exec(db.db(), QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('acme', 'a', 0, 1, 1)")));
                // The one tenant just inserted supplies the id, which the tenant guards require to
                // match the corp 'acme'.
                ASSERT_TRUE(exec(db.db(), QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, created_at, updated_at) "
                                                         "VALUES('acme', (SELECT id FROM tenant_corp), 'someone', 1, 1)")));
            }
        }
        conf.tenant.mode = kivsParseTenantMode(QLatin1String(c.mode));
        conf.bootstrap.enabled = true;
        conf.bootstrap.corpId = QLatin1String(c.corp);
        conf.bootstrap.username = QLatin1String(c.user);
        conf.bootstrap.password = QLatin1String(c.password);
        KivsDb db(conf);
        QString err;
        EXPECT_FALSE(db.ensureRuntimeState(&err));
        EXPECT_EQ(err, QLatin1String(c.error));
        // A refusal has to leave no half-made administrator behind.
        EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM app_user WHERE username='admin'")), 0);
    }
}

// No corp is configured here, which single-tenant mode refuses. In multi-tenant mode the account
// goes to platform_account, and neither a tenant nor an app_user is created for it.
TEST_F(DbFixture, BootstrapPlatformAccountInMultiTenantMode)
{
    cfg.tenant.mode = KivsTenantMode::Multi;
    cfg.bootstrap.enabled = true;
    cfg.bootstrap.username = QStringLiteral("root");
    cfg.bootstrap.password = QStringLiteral("pw");
    initDb();
    KivsDb db(cfg);
    QString err;
    // Runs on a database that initDb() has set up with the same settings; the count of 1 shows
    // that the account is not added again.
    ASSERT_TRUE(db.ensureRuntimeState(&err)) << err.toStdString();
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM platform_account WHERE username='root' AND role='admin'")), 1);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM app_user")), 0);
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM tenant_corp")), 0);
}

TEST_F(DbFixture, ALockedDatabaseIsRefusedAfterTheBusyWaitAndLeftAsItWas)
{
    initDb();
    KivsDb holder(cfg);
    QString err;
    ASSERT_TRUE(holder.open(&err));
    ASSERT_TRUE(kivsBeginWriteTransaction(holder.db(), &err, QStringLiteral("t_tx_begin_failed"), 1));
    // Left uncommitted on purpose: the ROLLBACK below takes it back, so the final count of 0
    // tenants shows that neither connection left a row.
    ASSERT_TRUE(exec(holder.db(), QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES('held', 'h', 0, 1, 1)")));
    {
        // init re-runs the schema and seeds: its first write waits out the driver's busy time-out.
        KivsDb db(cfg);
        // With the 15000 ms busy_timeout that the connection tests expect, this call alone can
        // take about 15 seconds.
        EXPECT_FALSE(db.init(&err));
        EXPECT_TRUE(err.contains(QLatin1String("locked"))) << err.toStdString();
    }
    // The lock has to be released before the last check, which also shows that the refused init
    // left a database that still passes the version gate.
    ASSERT_TRUE(exec(holder.db(), QStringLiteral("ROLLBACK")));
    KivsDb db(cfg);
    ASSERT_TRUE(db.checkVersion(&err)) << err.toStdString();
    EXPECT_EQ(scalar(db.db(), QStringLiteral("SELECT COUNT(*) FROM tenant_corp")), 0);
}

TEST_F(DbFixture, AReadOnlyDatabaseIsRefusedAndNotModified)
{
    initDb();
    const QString dbDir = QFileInfo(cfg.dbPath).absolutePath();
    // The file alone is not enough: SQLite also creates journal or WAL files beside a database, so
    // the directory is made read-only as well.
    QFile::setPermissions(cfg.dbPath, QFileDevice::ReadOwner);
    const QByteArray before = fileDigest(cfg.dbPath);
    {
        const kivstest::ReadOnlyDirectory readOnly(dbDir);
        // The refusal can be tested only where the directory really rejects writes, so elsewhere
        // the test is skipped and does not fail.
        if (!readOnly.active())
            GTEST_SKIP() << "the database's directory cannot be made read-only here";
        KivsDb db(cfg);
        QString err;
        EXPECT_FALSE(db.init(&err));
        EXPECT_FALSE(err.isEmpty());
    }
    EXPECT_EQ(fileDigest(cfg.dbPath), before);
    QFile::setPermissions(cfg.dbPath, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}
