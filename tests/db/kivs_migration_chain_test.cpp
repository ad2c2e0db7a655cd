// The whole chain from the version-40 fixture to 89: versions recorded, back-fills, resumption
// after a failed step, and the shape of the result.
#include "db/kivs_db_migration_steps.h"
#include "kivs_migration_test_support.h"

#include <QDateTime>
#include <QMap>
#include <QSet>

using namespace kivstest;

namespace {

class MigrationChainTest : public MigrationTest {
};

TEST_F(MigrationChainTest, FromFortyReachesEightyOneStepByStep)
{
    KivsDb &db = loadFixture40();
    // A final file on the data volume whose size differs from the record.
    const QString finalDir = m_config.dataRoot + QStringLiteral("/task/node-a/tenant-1/T1/F000001");
    QDir().mkpath(finalDir);
    QFile f(finalDir + QStringLiteral("/final"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(QByteArray(123, 'x'));
    f.close();

    QString err;
    ASSERT_TRUE(kivsRunMigrationChain(db, 40, &err)) << err.toStdString();
    EXPECT_EQ(db.currentSchemaVersion(nullptr), 89);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM schema_version WHERE version BETWEEN 41 AND 89")).toInt(), 49);

    // 44->45, 68->69: peers keep their data but start disabled and inland.
    EXPECT_EQ(column(QStringLiteral("SELECT node_id || ':' || enabled || ':' || overseas || ':' || cert_fingerprint "
                                    "FROM node_peer")),
              QStringList{QStringLiteral("node-b:0:0:AA:BB")});
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='node_trust'")).toInt(), 0);
    // One placement per user with a tenant.
    EXPECT_EQ(column(QStringLiteral("SELECT user_id FROM user_org_profile ORDER BY user_id")),
              (QStringList{"1", "2", "3", "5"}));

    // 49->50: download counts per file, and resolved approval actors.
    EXPECT_EQ(column(QStringLiteral("SELECT file_id || '=' || used_count FROM file_extract_download_usage ORDER BY "
                                    "file_id")),
              (QStringList{"F000001=3", "LIB2=3", "LIB3=3"}));
    EXPECT_EQ(column(QStringLiteral("SELECT COALESCE(actor_user_id, '-') || '|' || COALESCE(actor_display_snapshot, '') "
                                    "FROM approval_step ORDER BY level")),
              (QStringList{"2|bob", "1|Alice A.", "-|erin", "-|"}));

    // 53->54 and 65->66: module switches of the active tenants only.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM tenant_module_capability")).toInt(), 10);
    EXPECT_EQ(scalar(QStringLiteral("SELECT enabled FROM tenant_module_capability WHERE tenant_id=1 AND "
                                    "module_key='antivirus'"))
                  .toInt(),
              0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT enabled FROM tenant_module_capability WHERE tenant_id=1 AND "
                                    "module_key='archive'"))
                  .toInt(),
              1);

    // 55->56: recipients of single-recipient tasks with a tenant.
    EXPECT_EQ(column(QStringLiteral("SELECT task_id || ':' || username || ':' || dst_type FROM task_recipient ORDER BY "
                                    "task_id")),
              (QStringList{"T1:bob:user", "T2:bob:user", "T3:carol:user", "T4:bob:user"}));

    // 71->72: equal files folded onto one content object; the empty server hash does not win.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(DISTINCT content_object_id) FROM task_file WHERE id IN (1,2)")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT lineage_key FROM content_object co JOIN task_file tf ON "
                                    "tf.content_object_id=co.id WHERE tf.id=2"))
                  .toString(),
              QStringLiteral("legacy-file-id:1:F000001"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT sha256 || ':' || state FROM content_artifact WHERE "
                                    "artifact_id='legacy-final:2'"))
                  .toString(),
              QStringLiteral("h100:deleted"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM content_object WHERE origin_key='6'")).toInt(), 0);
    // (72->73 found the reclaimable duplicate missing on disk and marked it deleted.)
    // 72->73: the final file on disk sets the recorded size.
    EXPECT_EQ(scalar(QStringLiteral("SELECT physical_size FROM content_artifact WHERE artifact_id='legacy-final:1'"))
                  .toLongLong(),
              123);
    // The encrypted file got a cipher artifact linked from its crypto row, and no final one.
    EXPECT_EQ(scalar(QStringLiteral("SELECT a.relative_path FROM task_file_crypto c JOIN content_artifact a ON "
                                    "a.id=c.cipher_artifact_id WHERE c.file_pk=5"))
                  .toString(),
              QStringLiteral("task/node-a/tenant-2/T5/F000005/cipher/final.rado"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE artifact_id='legacy-final:5'")).toInt(), 0);
    // The library file sent through task 5 shares the task file's object.
    EXPECT_EQ(scalar(QStringLiteral("SELECT fl.content_object_id=tf.content_object_id FROM file_library fl, task_file tf "
                                    "WHERE fl.id=1 AND tf.id=5"))
                  .toInt(),
              1);
    // Stalled upload and overdue pending approval were ended by the new retention rules.
    EXPECT_EQ(column(QStringLiteral("SELECT id || ':' || status || ':' || error_code FROM task_file WHERE id IN (3,4) "
                                    "ORDER BY id")),
              (QStringList{"3:C:upload_retention_expired", "4:C:pending_approval_retention_expired"}));
    EXPECT_EQ(column(QStringLiteral("SELECT id || ':' || status || ':' || COALESCE(approval_status, '') FROM task WHERE "
                                    "id IN (3,4) ORDER BY id")),
              (QStringList{"3:C:", "4:C:canceled"}));
    EXPECT_EQ(scalar(QStringLiteral("SELECT status FROM approval_request WHERE request_id='REQ1'")).toString(),
              QStringLiteral("canceled"));
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM tenant_storage_policy WHERE quota_bytes=1073741824")).toInt(), 3);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task_file WHERE retention_snapshot_at IS NULL")).toInt(), 0);
    // Share and group references of task 1.
    EXPECT_EQ(column(QStringLiteral("SELECT reference_id || ':' || active FROM content_reference WHERE reference_type IN "
                                    "('share','group') ORDER BY reference_id")),
              (QStringList{"group-task:1:1:1", "share-library:2:1:0", "share-task:1:1:1"}));

    // 75->76, 77->78, 80->81 column additions and rebuilds.
    QStringList cols;
    for (const QString &t : {QStringLiteral("antivirus_scan_record"), QStringLiteral("file_archive_record"),
                             QStringLiteral("backend_job")})
        cols << column(QStringLiteral("SELECT name FROM pragma_table_info('%1')").arg(t));
    for (const char *c : {"attempt_no", "admin_reason_code", "deleted_by", "archive_started_at", "started_at",
                          "content_version"})
        EXPECT_TRUE(cols.contains(QLatin1String(c))) << c;

    // 78->79 and 79->80: audit classification and sensitivity.
    EXPECT_EQ(column(QStringLiteral("SELECT event_type || ':' || event_category || ':' || sensitivity_level FROM "
                                    "audit_event WHERE event_type NOT LIKE 'storage.%' ORDER BY id")),
              (QStringList{"user.login:system:sensitive", "Download.Start:transfer:normal",
                           "user.password.reset:system:restricted"}));
    EXPECT_EQ(scalar(QStringLiteral("SELECT limit_value || ':' || metric || ':' || window_seconds FROM "
                                    "rate_limit_policy"))
                  .toString(),
              QStringLiteral("1048576:bytes:1"));
    // Roles: built-ins keep their ids; the custom role is split per tenant; the grants follow.
    EXPECT_EQ(column(QStringLiteral("SELECT id || ':' || role_key || ':' || scope || ':' || COALESCE(tenant_id, '-') "
                                    "FROM role WHERE builtin<>0 ORDER BY id")),
              (QStringList{"1:user:builtin:-", "2:system_admin:platform:-"}));
    EXPECT_EQ(column(QStringLiteral("SELECT u.username || ':' || r.tenant_id FROM user_role ur JOIN role r ON "
                                    "r.id=ur.role_id JOIN app_user u ON u.id=ur.user_id WHERE r.role_key='reviewer' "
                                    "ORDER BY u.username")),
              (QStringList{"bob:1", "carol:2"}));
    EXPECT_EQ(column(QStringLiteral("SELECT permission_key FROM role_permission WHERE role_id=2 ORDER BY 1")),
              (QStringList{"menu:storage-management", "route:storage-management"}));
    EXPECT_EQ(scalar(QStringLiteral("SELECT assignable_scope FROM permission WHERE permission_key='node:manage'")).toString(),
              QStringLiteral("platform"));

    // 80->81: backends retired with one audit record per scope that has a tenant; the corp
    // without any tenant is cleared all the same.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='object_storage_backend'")).toInt(), 0);
    EXPECT_EQ(column(QStringLiteral("SELECT corp_id || ':' || tenant_id || ':' || details_json || ':' || node_id FROM "
                                    "audit_event WHERE event_type='storage.object_backend.retired' ORDER BY corp_id")),
              (QStringList{"acme:1:{\"retiredBackendCount\":2}:node-test", "beta:2:{\"retiredBackendCount\":1}:node-test"}));
    // The record is complete as the audit writer would make it, though the migration writes it
    // without the audit service.
    EXPECT_EQ(column(QStringLiteral("SELECT DISTINCT event_category || ':' || sensitivity_level || ':' || action_key"
                                    " || ':' || severity || ':' || status || ':' || (user_id IS NULL)"
                                    " || (target_fingerprint IS NULL) || (request_identity IS NULL) FROM audit_event"
                                    " WHERE event_type='storage.object_backend.retired'")),
              (QStringList{"system:restricted:storage.backend.retire:info:success:111"}));
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
}

TEST_F(MigrationChainTest, FailedStepLeavesPreviousVersionAndResumes)
{
    KivsDb &db = loadFixture40();
    // A view in the way of the archive record rebuild makes step 54->55 fail.
    exec(QStringLiteral("CREATE VIEW file_archive_record_v55 AS SELECT 1 AS x"));
    QString err;
    EXPECT_FALSE(kivsRunMigrationChain(db, 40, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("schema_migration_54_55_failed:"))) << err.toStdString();
    EXPECT_EQ(db.currentSchemaVersion(nullptr), 54);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name='file_archive_record'")).toInt(), 1);

    exec(QStringLiteral("DROP VIEW file_archive_record_v55"));
    ASSERT_TRUE(kivsRunMigrationChain(db, db.currentSchemaVersion(nullptr), &err)) << err.toStdString();
    EXPECT_EQ(db.currentSchemaVersion(nullptr), 89);
}

TEST_F(MigrationChainTest, StepToSeventyTwoIsAllOrNothing)
{
    KivsDb &db = loadFixture40();
    QString err;
    for (int v = 40; v < 71; ++v)
        ASSERT_TRUE(kivsmig::stepFor(v)(db, &err)) << v << " " << err.toStdString();
    // A view standing where a ledger table belongs lets every phase up to the sender
    // references run, then makes that statement fail.
    exec(QStringLiteral("CREATE VIEW content_reference AS SELECT 1 AS x"));
    EXPECT_FALSE(kivsmig::migrate71To72(db, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("schema_migration_71_72_policy_reference_backfill_failed_7:")))
        << err.toStdString();
    EXPECT_EQ(db.currentSchemaVersion(nullptr), 71);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('task') WHERE name='retention_snapshot_at'"))
                  .toInt(),
              0);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('content_object', "
                                    "'tenant_storage_policy')"))
                  .toInt(),
              0);
    exec(QStringLiteral("DROP VIEW content_reference"));
    ASSERT_TRUE(kivsmig::migrate71To72(db, &err)) << err.toStdString();
    EXPECT_EQ(db.currentSchemaVersion(nullptr), 72);
}

TEST_F(MigrationChainTest, VersionsOutsideTheChainAreRefused)
{
    KivsDb &db = openDb();
    for (int v : {0, 39, 90}) {
        QString err;
        EXPECT_FALSE(kivsRunMigrationChain(db, v, &err));
        EXPECT_EQ(err, QStringLiteral("schema_migration_unsupported_reinitialize_required"));
    }
    QString err;
    EXPECT_TRUE(kivsRunMigrationChain(db, 89, &err));
}

} // namespace

namespace {

// A schema as comparable text: per table its columns (name, declared type, NOT NULL, default,
// primary-key position), foreign keys (columns, parent, parent columns, actions) and UNIQUE
// constraints (their columns); per index its
// table, uniqueness, key columns with their order and its partial condition; the trigger names.
struct SchemaShape {
    QStringList tables;
    QMap<QString, QStringList> columns;
    QMap<QString, QStringList> foreignKeys;
    QMap<QString, QStringList> uniques;
    QMap<QString, QString> indexes;
    QStringList triggers;
};

QStringList rows(QSqlDatabase db, const QString &sql, int width)
{
    QStringList out;
    QSqlQuery q(db);
    EXPECT_TRUE(q.exec(sql)) << q.lastError().text().toStdString() << " " << sql.toStdString();
    while (q.next()) {
        QStringList cells;
        for (int i = 0; i < width; ++i)
            cells << (q.value(i).isNull() ? QStringLiteral("<null>") : q.value(i).toString());
        out << cells.join(QLatin1Char('|'));
    }
    return out;
}

SchemaShape shapeOf(QSqlDatabase db)
{
    SchemaShape s;
    s.tables = rows(db, QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"), 1);
    for (const QString &t : s.tables) {
        // Type names compare case-blind; a default's spelling is kept as written.
        s.columns[t] = rows(db, QStringLiteral("SELECT name, upper(type), \"notnull\", dflt_value, pk FROM pragma_table_info('%1')"
                                               " ORDER BY name").arg(t), 5);
        QStringList fks = rows(db, QStringLiteral("SELECT id, \"table\", \"from\", \"to\", on_update, on_delete"
                                                  " FROM pragma_foreign_key_list('%1') ORDER BY id, seq").arg(t), 6);
        // Constraint ids depend on declaration order; compare what each key says.
        for (QString &fk : fks)
            fk = fk.section(QLatin1Char('|'), 1);
        fks.sort();
        s.foreignKeys[t] = fks;
        s.uniques[t] = rows(db, QStringLiteral("SELECT (SELECT group_concat(name, ',') FROM (SELECT name FROM"
                                               " pragma_index_info(l.name) ORDER BY seqno)) FROM pragma_index_list('%1') l"
                                               " WHERE l.origin='u' ORDER BY 1").arg(t), 1);
    }
    const QStringList indexes = rows(db, QStringLiteral("SELECT name, tbl_name FROM sqlite_master WHERE type='index'"
                                                        " AND name NOT LIKE 'sqlite_%' ORDER BY name"), 2);
    for (const QString &row : indexes) {
        const QString name = row.section(QLatin1Char('|'), 0, 0);
        const QString table = row.section(QLatin1Char('|'), 1, 1);
        const QStringList flags = rows(db, QStringLiteral("SELECT \"unique\", partial FROM pragma_index_list('%1')"
                                                          " WHERE name='%2'").arg(table, name), 2);
        const QStringList keys = rows(db, QStringLiteral("SELECT coalesce(name, '<expr>'), \"desc\" FROM"
                                                         " pragma_index_xinfo('%1') WHERE key=1 ORDER BY seqno").arg(name), 2);
        s.indexes[name] = table + QLatin1Char(' ') + flags.join(QLatin1Char(',')) + QStringLiteral(" (") + keys.join(QStringLiteral(", "))
            + QLatin1Char(')');
    }
    s.triggers = rows(db, QStringLiteral("SELECT name FROM sqlite_master WHERE type='trigger' ORDER BY name"), 1);
    return s;
}

TEST_F(MigrationChainTest, MigratedDatabaseHasTheShapeOfAFreshOne)
{
    loadFixture40();
    m_db.reset();
    QString err;
    KivsDb migrated(m_config);
    ASSERT_TRUE(migrated.migrate(&err)) << err.toStdString();
    EXPECT_EQ(migrated.currentSchemaVersion(nullptr), 89);
    const SchemaShape got = shapeOf(migrated.db());

    KivsConfig freshConfig = m_config;
    freshConfig.dbPath = m_dir.file(QStringLiteral("fresh/kivs.db"));
    KivsDb fresh(freshConfig);
    ASSERT_TRUE(fresh.init(&err)) << err.toStdString();
    const SchemaShape expected = shapeOf(fresh.db());

    EXPECT_EQ(got.tables, expected.tables);
    for (const QString &t : expected.tables) {
        EXPECT_EQ(got.columns.value(t), expected.columns.value(t)) << "columns of " << t.toStdString();
        EXPECT_EQ(got.foreignKeys.value(t), expected.foreignKeys.value(t)) << "foreign keys of " << t.toStdString();
        EXPECT_EQ(got.uniques.value(t), expected.uniques.value(t)) << "unique constraints of " << t.toStdString();
    }
    EXPECT_EQ(got.indexes.keys(), expected.indexes.keys());
    for (auto it = expected.indexes.cbegin(); it != expected.indexes.cend(); ++it)
        EXPECT_EQ(got.indexes.value(it.key()), it.value()) << "index " << it.key().toStdString();
    EXPECT_EQ(got.triggers, expected.triggers);
}

} // namespace

namespace {

// Per table its definition, its row count and, with AUTOINCREMENT, its counter.
QMap<QString, QString> tableCensus(QSqlDatabase db)
{
    QMap<QString, QString> out;
    for (const QString &row : rows(db, QStringLiteral("SELECT m.name, m.sql, COALESCE(s.seq, 0) FROM sqlite_master m"
                                                      " LEFT JOIN sqlite_sequence s ON s.name=m.name WHERE m.type='table' AND"
                                                      " m.name NOT LIKE 'sqlite_%'"), 3)) {
        const QString name = row.section(QLatin1Char('|'), 0, 0);
        out[name] = row + QLatin1Char('|') + rows(db, QStringLiteral("SELECT COUNT(*) FROM \"%1\"").arg(name), 1).join(QString());
    }
    return out;
}

// A database that reached 81 through the migration before its tables were rebuilt: the version
// check, which every server start runs, brings its tables to the fresh shape without losing a
// row, an id or a foreign key, and a second check finds nothing left to do.
TEST_F(MigrationChainTest, DatabaseAlreadyAtEightyOneIsMendedByTheVersionCheck)
{
    KivsDb &db = loadFixture40();
    QString err;
    ASSERT_TRUE(kivsRunMigrationChain(db, 40, &err)) << err.toStdString();
    ASSERT_EQ(scalar(QStringLiteral("SELECT upper(type) FROM pragma_table_info('task') WHERE name='approval_level'"))
                  .toString(),
              QStringLiteral("INTEGER"));
    exec(QStringLiteral("UPDATE task SET approval_level=2 WHERE id=1"));
    // Ids handed out and since deleted stay used.
    exec(QStringLiteral("UPDATE sqlite_sequence SET seq=seq+100 WHERE name='audit_event'"));
    const QMap<QString, QString> census = tableCensus(db.db());
    const QString objects = QStringLiteral("SELECT type || ':' || name || ':' || tbl_name FROM sqlite_master WHERE type IN"
                                           " ('index','trigger') ORDER BY 1");
    const QStringList objectsBefore = rows(db.db(), objects, 1);
    ASSERT_FALSE(objectsBefore.isEmpty());
    m_db.reset();

    {
        KivsDb checked(m_config);
        ASSERT_TRUE(checked.checkVersion(&err)) << err.toStdString();
        // The rebuilt tables (those whose definition changed) kept every row and their counters.
        const QMap<QString, QString> after = tableCensus(checked.db());
        QStringList rebuilt;
        for (auto it = census.cbegin(); it != census.cend(); ++it) {
            const QString &now = after.value(it.key());
            const auto sqlOf = [](const QString &entry) { return entry.section(QLatin1Char('|'), 1, -3); };
            if (sqlOf(now) == sqlOf(it.value()))
                continue;
            rebuilt << it.key();
            EXPECT_EQ(now.section(QLatin1Char('|'), -2), it.value().section(QLatin1Char('|'), -2)) << it.key().toStdString();
        }
        EXPECT_TRUE(rebuilt.contains(QStringLiteral("task"))) << rebuilt.join(QLatin1Char(' ')).toStdString();
        EXPECT_TRUE(rebuilt.contains(QStringLiteral("audit_event"))) << rebuilt.join(QLatin1Char(' ')).toStdString();
        EXPECT_EQ(rows(checked.db(), QStringLiteral("SELECT approval_level, typeof(approval_level) FROM task WHERE id=1"), 2),
                  QStringList{QStringLiteral("2|text")});
        EXPECT_TRUE(rows(checked.db(), QStringLiteral("PRAGMA foreign_key_check"), 1).isEmpty());
        EXPECT_EQ(rows(checked.db(), QStringLiteral("PRAGMA foreign_keys"), 1), QStringList{QStringLiteral("1")});

        const SchemaShape got = shapeOf(checked.db());
        KivsConfig freshConfig = m_config;
        freshConfig.dbPath = m_dir.file(QStringLiteral("fresh/kivs.db"));
        KivsDb fresh(freshConfig);
        ASSERT_TRUE(fresh.init(&err)) << err.toStdString();
        const SchemaShape expected = shapeOf(fresh.db());
        for (const QString &t : expected.tables) {
            EXPECT_EQ(got.columns.value(t), expected.columns.value(t)) << "columns of " << t.toStdString();
            EXPECT_EQ(got.foreignKeys.value(t), expected.foreignKeys.value(t)) << "foreign keys of " << t.toStdString();
            EXPECT_EQ(got.uniques.value(t), expected.uniques.value(t)) << "unique constraints of " << t.toStdString();
        }
        // Every index and trigger survived its table's rebuild; the event-type index of the audit
        // search is replaced by one that also holds the severity.
        const QStringList objectsAfter = rows(checked.db(), objects, 1);
        for (QString o : objectsBefore) {
            if (o == QLatin1String("index:idx_audit_event_type_time:audit_event"))
                o = QStringLiteral("index:idx_audit_event_type_time_severity:audit_event");
            EXPECT_TRUE(objectsAfter.contains(o)) << o.toStdString();
        }
    }

    KivsDb again(m_config);
    const QString definitions = QStringLiteral("SELECT name || ':' || sql FROM sqlite_master ORDER BY name");
    ASSERT_TRUE(again.open(&err)) << err.toStdString();
    const QStringList before = rows(again.db(), definitions, 1);
    ASSERT_TRUE(again.checkVersion(&err)) << err.toStdString();
    EXPECT_EQ(rows(again.db(), definitions, 1), before);
}

// A column the old schema declared INTEGER keeps what is written to it as text once migrated, as
// in a fresh database: a numeric-looking value does not come back as a number.
TEST_F(MigrationChainTest, NumericLookingTextStaysTextAfterMigration)
{
    loadFixture40();
    m_db.reset();
    QString err;
    KivsDb migrated(m_config);
    ASSERT_TRUE(migrated.migrate(&err)) << err.toStdString();
    for (const QString &value : {QStringLiteral("007"), QStringLiteral("2"), QStringLiteral("1.50")}) {
        QSqlQuery w(migrated.db());
        ASSERT_TRUE(w.prepare(QStringLiteral("UPDATE task SET approval_level=? WHERE id=1")));
        w.addBindValue(value);
        ASSERT_TRUE(w.exec()) << w.lastError().text().toStdString();
        ASSERT_EQ(w.numRowsAffected(), 1);
        QSqlQuery r(migrated.db());
        ASSERT_TRUE(r.exec(QStringLiteral("SELECT approval_level, typeof(approval_level) FROM task WHERE id=1")) && r.next());
        EXPECT_EQ(r.value(0).typeId(), QMetaType::QString) << value.toStdString();
        EXPECT_EQ(r.value(0).toString(), value);
        EXPECT_EQ(r.value(1).toString(), QStringLiteral("text")) << value.toStdString();
    }
}

} // namespace
