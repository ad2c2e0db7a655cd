// Single steps whose rules are easiest to see in isolation: the antivirus record rebuild with its
// historical evidence, the managed-root check with the size reconciliation, the archive capture
// repair, the role split, the rollback sanitiser and the lower-cased scan digests.
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"
#include "kivs_migration_test_support.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

using namespace kivstest;

namespace {

// Brings the version-40 fixture to the version just before the step under test, so each test can
// plant its rows in the schema that step really meets and then call the step directly.
class MigrationStepTest : public MigrationTest {
protected:
    // Runs the chain's steps from 40 up to (not including) `stop`.
    void migrateFixtureTo(int stop)
    {
        KivsDb &db = loadFixture40();
        // The step for v leads from v to v + 1: with stop = 75 the last one run is 74 -> 75, and
        // the database is ready for migrate75To76. ASSERT_TRUE needs a function returning void, so
        // the helper hands nothing back.
        for (int v = 40; v < stop; ++v) {
            QString err;
            ASSERT_TRUE(kivsmig::stepFor(v)(db, &err)) << v << " " << err.toStdString();
        }
    }

    // Creates missing parent directories first, as QFile does not. The content is filler; the
    // tests look at the file's presence and its size, which is exactly `bytes`.
    void writeFile(const QString &path, int bytes)
    {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(bytes, 'x'));
    }
};

// A clean result survives the rebuild if its details name an engine version, a signature version
// and a signature time, and no bypass. The table is filled in the old schema, migrated once and
// then read back row by row against the same cases.
TEST_F(MigrationStepTest, ScanRecordRebuildRestoresOnlyProvenCleanResults)
{
    migrateFixtureTo(75);
    // The first four fields are what the old row holds, the last three what the step must make of
    // it.
    struct Case {
        const char *status;
        const char *safe;
        const char *reason;
        const char *details;
        const char *newStatus;
        const char *admin;
        const char *evidence; // historicalEvidence, or "" when the details stay as copied
    };
    // The time carries an offset of eight hours, so the check further down also shows that the
    // offset is honoured: 03:04:05+08:00 is 19:04:05 UTC on the day before, or 1704135845 seconds.
    const QString good = QStringLiteral(
        "\"engineVersion\":\"1.0\",\"signatureVersion\":\"27000\",\"signatureDatabaseUpdatedAt\":\"2024-01-02T03:04:05+08:00\"");
    const QByteArray goodUtf8 = good.toUtf8();
    // These strings own the text that the c_str() pointers in cases refer to, so they must stay
    // alive and unchanged until the last loop is done.
    const std::string nested = "{\"evidence\":{" + goodUtf8.toStdString() + "}}";
    // The evidence object is there but its engineVersion is null; the values beside it at the top
    // level must still be found and accepted.
    const std::string top = "{\"evidence\":{\"engineVersion\":null}," + goodUtf8.toStdString() + "}";
    const std::string bypassTrue = "{\"bypass\":true,\"evidence\":{" + goodUtf8.toStdString() + "}}";
    // The bypass is given here by mode instead of a flag, in upper case. Like the flag, it
    // outweighs evidence that is otherwise complete.
    const std::string modeBypass = "{\"mode\":\"BYPASS\"," + goodUtf8.toStdString() + "}";
    // A signature time of 0 or an engine version given as a number does not count as evidence, and
    // the row turns from clean to error. An infected row keeps its status even when marked as
    // missing evidence. The last two rows were not clean, so they get no historicalEvidence entry;
    // service_unavailable is renamed to unavailable.
    const Case cases[] = {
        {"clean", "", "", nested.c_str(), "clean", "historical_scan_evidence_verified", "verified"},
        {"clean", "", "", top.c_str(), "clean", "historical_scan_evidence_verified", "verified"},
        {"clean", "", "", "{\"engineVersion\":\"1\",\"signatureVersion\":\"2\",\"signatureDatabaseUpdatedAt\":0}",
         "error", "missing_historical_scan_evidence", "missing"},
        {"clean", "", "", "{\"engineVersion\":1,\"signatureVersion\":\"2\",\"signatureDatabaseUpdatedAt\":1700000000}",
         "error", "missing_historical_scan_evidence", "missing"},
        {"clean", "", "", bypassTrue.c_str(), "error", "virus_scan_bypass_not_allowed", "missing"},
        {"clean", "", "", modeBypass.c_str(), "error", "virus_scan_bypass_not_allowed", "missing"},
        {"clean", "", "", "not json", "error", "missing_historical_scan_evidence", "missing"},
        {"infected", "", "found", nested.c_str(), "infected", "missing_historical_scan_evidence", "missing"},
        {"service_unavailable", "", "", "{}", "unavailable", "virus_scan_service_unavailable", ""},
        {"timeout", "", "virus_scan_timeout", "{}", "timeout", "virus_scan_timeout", ""},
    };
    int n = 0;
    for (const Case &c : cases) {
        ++n;
        QSqlQuery q(m_db->db());
        q.prepare(QStringLiteral("INSERT INTO antivirus_scan_record(id, corp_id, tenant_id, target_type, target_id, "
                                 "status, safe_user_reason, reason_code, details_json, updated_at) VALUES(?, 'acme', 1, "
                                 "'task_file', ?, ?, ?, ?, ?, 1)"));
        // The id is the position of the case, counted from 1. The checking loop counts the same
        // way to find each row again, so both must walk cases in the same order.
        q.addBindValue(n);
        q.addBindValue(QStringLiteral("t%1").arg(n));
        q.addBindValue(QString::fromUtf8(c.status));
        q.addBindValue(QString::fromUtf8(c.safe));
        q.addBindValue(QString::fromUtf8(c.reason));
        q.addBindValue(QString::fromUtf8(c.details));
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
    }
    QString err;
    ASSERT_TRUE(kivsmig::migrate75To76(*m_db, &err)) << err.toStdString();
    // Counting starts afresh so that id 1 meets the first case again.
    n = 0;
    for (const Case &c : cases) {
        ++n;
        SCOPED_TRACE(n);
        QSqlQuery q(m_db->db());
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT status, admin_reason_code, details_json, attempt_no, "
                                          "signature_db_updated_at, safe_user_reason FROM antivirus_scan_record "
                                          "WHERE id=%1")
                               .arg(n)));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toString(), QString::fromUtf8(c.newStatus));
        EXPECT_EQ(q.value(1).toString(), QString::fromUtf8(c.admin));
        EXPECT_EQ(q.value(3).toInt(), 1);
        const QJsonObject details = QJsonDocument::fromJson(q.value(2).toString().toUtf8()).object();
        // A missing key reads as an empty string, which is how the cases with "" assert that no
        // such entry was added.
        EXPECT_EQ(details.value(QStringLiteral("historicalEvidence")).toString(), QString::fromUtf8(c.evidence));
        if (QString::fromUtf8(c.evidence) == QLatin1String("verified")) {
            EXPECT_EQ(q.value(4).toLongLong(),
                      QDateTime::fromString(QStringLiteral("2024-01-02T03:04:05+08:00"), Qt::ISODate).toSecsSinceEpoch());
        }
        // The user is shown a general reason, while the admin reason checked above keeps the
        // precise virus_scan_timeout.
        if (QString::fromUtf8(c.status) == QLatin1String("timeout")) {
            EXPECT_EQ(q.value(5).toString(), QStringLiteral("virus_scan_error"));
        }
        // Details that cannot be parsed are replaced by a fresh object with two entries, one of
        // them the historicalEvidence checked above.
        if (QString::fromUtf8(c.details) == QLatin1String("not json")) {
            EXPECT_EQ(details.size(), 2);
        }
    }
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 76);
}

// Needs no database, as the check works on two paths alone, hence TEST without the fixture. The
// directories and the link are real because a link can only be followed on disk.
TEST(MigrationManagedRoot, PathMustLieStrictlyBelowTheRoot)
{
    TempDir dir;
    const QString root = dir.file(QStringLiteral("data"));
    QDir().mkpath(root + QStringLiteral("/inside"));
    QDir().mkpath(dir.file(QStringLiteral("outside")));
    // The link's own path lies below the root but its target does not, so a comparison of the path
    // text alone would let it pass.
    QFile::link(dir.file(QStringLiteral("outside")), root + QStringLiteral("/escape"));
    // A trailing slash on the root makes no difference, and a path need not exist to be inside.
    // The root itself is outside, with or without a slash. /data2/x shares the first characters of
    // /data but not the directory, ".." is resolved before comparing, and a blank root contains
    // nothing.
    struct Case {
        QString path, root;
        bool inside;
    } cases[] = {
        {root + QStringLiteral("/inside/x"), root, true},
        {root + QStringLiteral("/x"), root + QStringLiteral("/"), true},
        {QStringLiteral("/data/x"), QStringLiteral("/data/"), true},
        {root, root, false},
        {root + QStringLiteral("/"), root, false},
        {QStringLiteral("/data2/x"), QStringLiteral("/data"), false},
        {root + QStringLiteral("/../outside/x"), root, false},
        {root + QStringLiteral("/escape"), root, false},
        {root + QStringLiteral("/x"), QStringLiteral("  "), false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kivsmig::isInsideManagedRoot(c.path, c.root), c.inside) << c.path.toStdString();
}

// The size of a chunk artifact is the sum of the files in its directory, found through the
// artifact's locator under dataRoot.
TEST_F(MigrationStepTest, SizeReconciliationMeasuresChunksAndStopsOutsideTheRoot)
{
    migrateFixtureTo(72);
    // The stalled upload (task file 3) has a chunk artifact; give it a directory on disk.
    const QString chunkDir = m_config.dataRoot + QStringLiteral("/task/node-a/tenant-1/T3/F000003/chunk");
    // The step must descend into sub and leave out the dot file: 10 + 20 + 30 = 60. Counting
    // .partial as well would give 65, and staying in the top directory 30.
    writeFile(chunkDir + QStringLiteral("/000000"), 10);
    writeFile(chunkDir + QStringLiteral("/000001"), 20);
    writeFile(chunkDir + QStringLiteral("/sub/000002"), 30);
    writeFile(chunkDir + QStringLiteral("/.partial"), 5);
    exec(QStringLiteral("UPDATE content_artifact SET state='staging' WHERE artifact_id='legacy-chunk:3'"));
    // Read before the step, so that the check can demand exactly one increment along with the new
    // size.
    const int version = scalar(QStringLiteral("SELECT version FROM content_artifact WHERE artifact_id='legacy-chunk:3'")).toInt();
    QString err;
    ASSERT_TRUE(kivsmig::migrate72To73(*m_db, &err)) << err.toStdString();
    // Joining the columns checks them in one comparison. In SQLite a NULL in either makes the
    // whole text NULL, so an unset column fails the check as well.
    EXPECT_EQ(scalar(QStringLiteral("SELECT physical_size || ':' || version FROM content_artifact WHERE "
                                    "artifact_id='legacy-chunk:3'"))
                  .toString(),
              QStringLiteral("60:%1").arg(version + 1));
    // A protected artifact whose file is gone becomes unknown.
    EXPECT_EQ(scalar(QStringLiteral("SELECT state || ':' || error_code FROM content_artifact WHERE "
                                    "artifact_id='legacy-final:4'"))
                  .toString(),
              QStringLiteral("unknown:schema73_missing_protected_artifact"));
}

// Two rows may not share one locator. When the crypto row names a locator already held by another
// cipher artifact, the step keeps that artifact, points the crypto row at it and marks the legacy
// row deleted.
TEST_F(MigrationStepTest, LegacyCipherWithACanonicalTwinIsRetired)
{
    migrateFixtureTo(72);
    // The crypto row now names another locator, under which a canonical cipher artifact exists.
    exec(QStringLiteral("UPDATE task_file_crypto SET cipher_rel_path='/x/custom.rado' WHERE file_pk=5"));
    // The twin's locator has no leading slash while the crypto row's path has one; the step must
    // still see them as the same place. The content object is copied from task file 5, so both
    // ciphers belong to the same content.
    exec(QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, "
                        "artifact_type, relative_path, volume_role, physical_size, sha256, manifest_state, state, "
                        "created_at, updated_at) SELECT 'cipher-canonical', content_object_id, 'beta', 2, 5, 'cipher', "
                        "'x/custom.rado', 'data', 70, 'c70', 'verified', 'durable', 1, 1 FROM task_file WHERE id=5"));
    // The database assigns this id, and cipher_artifact_id refers to it and not to the artifact_id
    // text, so it has to be looked up.
    const QString twin = scalar(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_id='cipher-canonical'")).toString();
    QString err;
    ASSERT_TRUE(kivsmig::migrate72To73(*m_db, &err)) << err.toStdString();
    // The legacy row could not take the twin's locator (uniqueness) and was retired instead.
    EXPECT_EQ(scalar(QStringLiteral("SELECT state || ':' || physical_size || ':' || error_code || ':' || relative_path "
                                    "FROM content_artifact WHERE artifact_id='legacy-cipher:5'"))
                  .toString(),
              QStringLiteral("deleted:0:schema73_duplicate_cipher_locator:task/node-a/tenant-2/T5/F000005/cipher/final.rado"));
    // The reference must have moved to the twin, or the file's crypto row would point at an
    // artifact marked deleted.
    EXPECT_EQ(scalar(QStringLiteral("SELECT cipher_artifact_id FROM task_file_crypto WHERE file_pk=5")).toString(), twin);
}

// A locator that climbs out of dataRoot stops the whole step instead of being skipped, and the
// database stays at the version it had.
TEST_F(MigrationStepTest, SizeReconciliationRefusesLocatorsLeavingTheDataRoot)
{
    migrateFixtureTo(72);
    exec(QStringLiteral("UPDATE content_artifact SET relative_path='../etc/passwd' WHERE artifact_id='legacy-final:1'"));
    // The error ends with the numeric row id, not the artifact_id text, so the id is fetched for
    // the exact comparison.
    const QString id = scalar(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_id='legacy-final:1'")).toString();
    QString err;
    EXPECT_FALSE(kivsmig::migrate72To73(*m_db, &err));
    EXPECT_EQ(err, QStringLiteral("schema_migration_72_73_artifact_path_outside_managed_root:") + id);
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 72);
}

// Sets two failed archives side by side: the capture of the first is on disk, that of the second
// is not. Both captures become the sole retry source, but only the first can be verified and
// measured.
TEST_F(MigrationStepTest, CaptureOfFailedArchiveBecomesTheRetrySource)
{
    migrateFixtureTo(73);
    const QString archive = m_dir.file(QStringLiteral("archive"));
    // This is the one file created here. The paths cap/2.bin and arc/2.bin used below do not
    // exist, and that is what drives the results of the second record.
    writeFile(archive + QStringLiteral("/cap/1.bin"), 42);
    exec(QStringLiteral("INSERT INTO file_archive_record(id, archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                        "file_id, file_name, src_node, archive_root, status, created_at, updated_at) VALUES "
                        "(1, 'A1', 'acme', 1, 1, 1, 'T1', 'F000001', 'report.pdf', 'node-a', '%1', 'failed', 1, 1), "
                        "(2, 'A2', 'acme', 1, 2, 2, 'T2', 'F000001', 'report.pdf', 'node-a', '%1', 'failed', 1, 1)")
             .arg(archive));
    const QString objectId = scalar(QStringLiteral("SELECT content_object_id FROM task_file WHERE id=1")).toString();
    // All three artifacts claim to be durable beforehand. The captures start with size 0, so the
    // 42 expected later can come only from measuring the file, and the archive's 7 has to be taken
    // back to 0.
    exec(QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, "
                        "artifact_type, external_path, volume_role, physical_size, manifest_state, state, created_at, "
                        "updated_at) VALUES ('capture:1', %1, 'acme', 1, 1, 'capture', '%2/cap/1.bin', 'archive', 0, "
                        "'unknown', 'durable', 1, 1), ('capture:2', %1, 'acme', 1, 2, 'capture', '%2/cap/2.bin', "
                        "'archive', 0, 'unknown', 'durable', 1, 1), ('archive:2', %1, 'acme', 1, 2, 'archive', "
                        "'%2/arc/2.bin', 'archive', 7, 'committed', 'durable', 1, 1)")
             .arg(objectId, archive));
    // The number after the colon in artifact_id pairs an artifact with its record. The CASE has no
    // ELSE, so record 2 gets a NULL digest, and as no archive:1 exists, record 1 gets a NULL
    // archive reference.
    exec(QStringLiteral("UPDATE file_archive_record SET capture_sha256=CASE id WHEN 1 THEN 'c1' END, "
                        "capture_artifact_id=(SELECT id FROM content_artifact WHERE artifact_id='capture:' || "
                        "file_archive_record.id), archive_artifact_id=(SELECT id FROM content_artifact WHERE "
                        "artifact_id='archive:' || file_archive_record.id)"));
    QString err;
    ASSERT_TRUE(kivsmig::migrate73To74(*m_db, &err)) << err.toStdString();
    // COALESCE is needed because capture:1 has no error code and a NULL would blank its whole
    // line; the empty place shows as the two colons in "42::1". The lines come in text order, so
    // archive:2 is first.
    EXPECT_EQ(column(QStringLiteral("SELECT artifact_id || ':' || state || ':' || manifest_state || ':' || physical_size "
                                    "|| ':' || COALESCE(error_code, '') || ':' || sole_retry_source FROM "
                                    "content_artifact WHERE artifact_id IN ('capture:1','capture:2','archive:2') ORDER "
                                    "BY artifact_id")),
              (QStringList{"archive:2:deleted:abandoned:0:schema74_missing_uncommitted_archive:0",
                           "capture:1:durable:verified:42::1",
                           "capture:2:unknown:unknown:0:schema74_capture_retry_source_missing:1"}));
    // The record must also let go of the archive that was marked deleted.
    EXPECT_TRUE(scalar(QStringLiteral("SELECT archive_artifact_id FROM file_archive_record WHERE id=2")).isNull());
}

// A directory where the capture file should be is a conflict, unlike a missing file, which the
// step records on the artifact before going on. Here it fails and names the artifact.
TEST_F(MigrationStepTest, CaptureThatIsADirectoryStopsTheStep)
{
    migrateFixtureTo(73);
    const QString archive = m_dir.file(QStringLiteral("archive"));
    // mkpath makes a directory of the last part as well, so dir.bin is a directory despite its
    // name.
    QDir().mkpath(archive + QStringLiteral("/cap/dir.bin"));
    exec(QStringLiteral("INSERT INTO file_archive_record(id, archive_id, corp_id, tenant_id, task_pk, file_pk, task_id, "
                        "file_id, file_name, src_node, archive_root, status, created_at, updated_at) VALUES (1, 'A1', "
                        "'acme', 1, 1, 1, 'T1', 'F000001', 'r', 'node-a', '%1', 'failed', 1, 1)")
             .arg(archive));
    exec(QStringLiteral("INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, "
                        "artifact_type, external_path, volume_role, manifest_state, state, created_at, updated_at) "
                        "SELECT 'capture:1', content_object_id, 'acme', 1, 1, 'capture', '%1/cap/dir.bin', 'archive', "
                        "'unknown', 'durable', 1, 1 FROM task_file WHERE id=1")
             .arg(archive));
    exec(QStringLiteral("UPDATE file_archive_record SET capture_artifact_id=(SELECT id FROM content_artifact WHERE "
                        "artifact_id='capture:1')"));
    const QString id = scalar(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_id='capture:1'")).toString();
    QString err;
    EXPECT_FALSE(kivsmig::migrate73To74(*m_db, &err));
    EXPECT_EQ(err, QStringLiteral("schema_migration_73_74_capture_path_type_conflict:") + id);
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 73);
}

// The step must notice a broken reference already in the data, undo its schema change and leave
// foreign key enforcement on, as it found it.
TEST_F(MigrationStepTest, RoleGrantViolatingAForeignKeyStopsTheRoleSplitAndRestoresEnforcement)
{
    migrateFixtureTo(79);
    exec(QStringLiteral("PRAGMA foreign_keys=OFF"));
    exec(QStringLiteral("INSERT INTO role_permission VALUES (3, 'no:such-permission')"));
    exec(QStringLiteral("PRAGMA foreign_keys=ON"));
    QString err;
    EXPECT_FALSE(kivsmig::migrate79To80(*m_db, &err));
    // Only the start is compared, as the message goes on after the table name with a part this
    // test does not fix.
    EXPECT_TRUE(err.startsWith(QLatin1String("schema_migration_79_80_foreign_key_violation:role_permission:")))
        << err.toStdString();
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 79);
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('role') WHERE name='scope'")).toInt(), 0);
}

// The sanitiser opens the database itself: the object is built from the configuration and no other
// call comes first. Afterwards its connection is open and serves the checks below.
TEST_F(MigrationStepTest, SanitiserClearsRetiredCredentialsOfASchema80Snapshot)
{
    migrateFixtureTo(80);
    m_db.reset();
    KivsDb snapshot(m_config);
    // Starting from -1 shows that the call really sets both counts, as 0 is a valid result.
    qint64 records = -1, scopes = -1;
    QString err;
    ASSERT_TRUE(snapshot.sanitizeSchema80ObjectStorageRollback(&records, &scopes, &err)) << err.toStdString();
    // The two audit records below account for 2 + 1 = 3 backends; the fourth belongs to the corp
    // without a tenant, which also makes the third scope.
    EXPECT_EQ(records, 4);
    EXPECT_EQ(scopes, 3);
    QSqlQuery q(snapshot.db());
    // Counts every row with anything left over in one of these columns, so 0 means that each
    // backend has been reset in full.
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*) FROM object_storage_backend WHERE endpoint IS NOT NULL OR "
                                      "access_key IS NOT NULL OR secret_key IS NOT NULL OR secret_key_set<>0 OR "
                                      "enabled<>0 OR status<>'unconfigured'")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toInt(), 0);
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT corp_id || ':' || tenant_id || ':' || details_json || ':' || node_id FROM "
                                      "audit_event WHERE event_type='storage.object_backend.rollback_sanitized' ORDER BY "
                                      "corp_id")));
    QStringList audits;
    while (q.next())
        audits << q.value(0).toString();
    // The corp without any tenant is cleared too, with a warning in place of its record.
    EXPECT_EQ(audits, (QStringList{"acme:1:{\"retiredBackendCount\":2}:rollback-snapshot",
                                   "beta:2:{\"retiredBackendCount\":1}:rollback-snapshot"}));
    // A second run on the same snapshot succeeds and reports 0 for both, so repeating the clean-up
    // does no harm to the counts or the result.
    ASSERT_TRUE(snapshot.sanitizeSchema80ObjectStorageRollback(&records, &scopes, &err)) << err.toStdString();
    EXPECT_EQ(records, 0);
    EXPECT_EQ(scopes, 0);
}

// Version 81 is accepted as already done: the call succeeds with both counts at 0, whereas version
// 79 in the next test is an error.
TEST_F(MigrationStepTest, SanitiserOnASchema81DatabaseFindsNothingToClear)
{
    migrateFixtureTo(81);
    m_db.reset();
    KivsDb db(m_config);
    qint64 records = -1, scopes = -1;
    QString err;
    ASSERT_TRUE(db.sanitizeSchema80ObjectStorageRollback(&records, &scopes, &err)) << err.toStdString();
    EXPECT_EQ(records, 0);
    EXPECT_EQ(scopes, 0);
}

// Three refusals: a version that is too old, a path that is a directory and a path where there is
// no file.
TEST_F(MigrationStepTest, SanitiserRefusesWhatIsNotASchema80Snapshot)
{
    migrateFixtureTo(79);
    m_db.reset();
    {
        KivsDb db(m_config);
        // The 7 must be gone after the call: the count is set to 0 even when the call fails. The
        // scope count is passed as nullptr, which the sanitiser accepts.
        qint64 records = 7;
        QString err;
        EXPECT_FALSE(db.sanitizeSchema80ObjectStorageRollback(&records, nullptr, &err));
        EXPECT_EQ(err, QStringLiteral("schema80_rollback_version_invalid:79"));
        EXPECT_EQ(records, 0);
    }
    // Both paths give the same error, without a version, as there is no database to read one from.
    for (const QString &path : {m_dir.path(), m_dir.file(QStringLiteral("missing.db"))}) {
        KivsConfig c = m_config;
        c.dbPath = path;
        KivsDb db(c);
        QString err;
        EXPECT_FALSE(db.sanitizeSchema80ObjectStorageRollback(nullptr, nullptr, &err));
        EXPECT_EQ(err, QStringLiteral("schema80_rollback_database_invalid"));
    }
    // SQLite by default creates a missing file on opening, so this shows that the path was refused
    // without leaving an empty database behind.
    EXPECT_FALSE(QFile::exists(m_dir.file(QStringLiteral("missing.db"))));
}


// SQLite has no "add column if missing" and fails on a duplicate name. With one of the two columns
// put in beforehand, the step must look first and add just the other; the final count of 2 covers
// both.
TEST_F(MigrationStepTest, ApprovalColumnsAlreadyPresentPassStepFortySix)
{
    migrateFixtureTo(46);
    exec(QStringLiteral("ALTER TABLE approval_request ADD COLUMN approval_scenario TEXT"));
    QString err;
    ASSERT_TRUE(kivsmig::migrate46To47(*m_db, &err)) << err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('approval_request') WHERE name IN "
                                    "('approval_scenario','policy_snapshot_json')"))
                  .toInt(),
              2);
}

// Runs the same step twice on one database, first with a row that must stop it and then without.
// Each time, foreign key enforcement must come out as it went in: on after the refusal, off after
// the success.
TEST_F(MigrationStepTest, TaskFileRebuildRefusesOrphansAndKeepsEnforcementAsFound)
{
    migrateFixtureTo(70);
    exec(QStringLiteral("PRAGMA foreign_keys=OFF"));
    // No task has the key 999, so this file is an orphan; it can be stored only while enforcement
    // is off. Its id 99 comes back at the end of the error text.
    exec(QStringLiteral("INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                        "stage, status, created_at, updated_at) VALUES (99, 999, 'X', 'x', 1, 1, 1, x'01', 'U', 'R', 1, 1)"));
    exec(QStringLiteral("PRAGMA foreign_keys=ON"));
    QString err;
    EXPECT_FALSE(kivsmig::migrate70To71(*m_db, &err));
    EXPECT_EQ(err, QStringLiteral("schema_migration_70_71_foreign_key_violation:task_file:99"));
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 70);
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 1);
    // The new column must be absent after the refusal, which shows that the rebuilt table was
    // rolled back and the second attempt starts from the old layout.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('task_file') WHERE name='hash_scheme'")).toInt(), 0);

    // Without the orphan, and entered with enforcement off, the rebuild runs and leaves it off.
    exec(QStringLiteral("DELETE FROM task_file WHERE id=99"));
    exec(QStringLiteral("PRAGMA foreign_keys=OFF"));
    ASSERT_TRUE(kivsmig::migrate70To71(*m_db, &err)) << err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("PRAGMA foreign_keys")).toInt(), 0);
    // DISTINCT leaves a single line only if all rows carry the same pair of values, so one
    // comparison covers every file.
    EXPECT_EQ(column(QStringLiteral("SELECT DISTINCT hash_scheme || ':' || manifest_state FROM task_file")),
              QStringList{QStringLiteral("whole-sha256-v0:legacy")});
    // The rebuild copies the table, so the row count is checked too: the fixture's six files must
    // all have come across.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM task_file")).toInt(), 6);
}

// A waiting task gets the time at which its approval was submitted and an expiry that lies its
// number of days later. Tasks that are not waiting, or whose files are not finished, keep NULL in
// both columns.
TEST_F(MigrationStepTest, SendApprovalTimesAreBackFilledForWaitingTasksOnly)
{
    migrateFixtureTo(77);
    // Task 11 takes its request's time: 500 + 7 * 86400 = 605300. Task 12 has no request and takes
    // 900 from its file, with the 45 days cut to 30: 900 + 30 * 86400 = 2592900. Task 13's file is
    // still in status R, task 14 has no file, 15 is already approved and 16 has no approval at
    // all.
    struct Case {
        int id;
        const char *approval;
        const char *request;
        int days;
        const char *fileStatus; // status of the task's one file, or "" for no file
        const char *submitted;  // expected approval_submitted_at, "-" for NULL
        const char *expires;
    } cases[] = {
        {11, "pending", "R11", 7, "F", "500", "605300"},
        {12, "awaiting_files", nullptr, 45, "F", "900", "2592900"},
        {13, "awaiting_files", nullptr, 0, "R", "-", "-"},
        {14, "awaiting_files", nullptr, 7, "", "-", "-"},
        {15, "approved", "R15", 7, "F", "-", "-"},
        {16, nullptr, nullptr, 7, "F", "-", "-"},
    };
    // R11 appears twice and the later time is inserted first, so the expected 500 shows that the
    // earliest request counts and not the first row found.
    exec(QStringLiteral("INSERT INTO approval_request(corp_id, tenant_id, request_id, status, created_at, updated_at) "
                        "VALUES ('acme', 1, 'R11', 'pending', 700, 700), ('acme', 1, 'R11', 'pending', 500, 500), "
                        "('acme', 1, 'R15', 'approved', 500, 500)"));
    for (const Case &c : cases) {
        QSqlQuery q(m_db->db());
        q.prepare(QStringLiteral("INSERT INTO task(id, corp_id, tenant_id, task_id, src_node, status, approval_status, "
                                 "approval_request_id, pending_approval_file_days, created_at, updated_at) VALUES(?, "
                                 "'acme', 1, ?, 'node-a', 'W', ?, ?, ?, 100, 100)"));
        q.addBindValue(c.id);
        q.addBindValue(QStringLiteral("T%1").arg(c.id));
        // An empty QVariant is bound as NULL, which keeps "no approval" apart from an empty text.
        q.addBindValue(c.approval ? QVariant(QString::fromUtf8(c.approval)) : QVariant());
        q.addBindValue(c.request ? QVariant(QString::fromUtf8(c.request)) : QVariant());
        // Keeps the insert within the column's CHECK: 45 goes in as 30 and 0 as 1. The real values
        // follow in the UPDATE below.
        q.addBindValue(qBound(1, c.days, 30));
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
        if (*c.fileStatus) {
            // created_at is 100, updated_at 900 and finished_at NULL, so the 900 expected for task
            // 12 can come only from updated_at.
            exec(QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, "
                                "stage, status, created_at, updated_at, finished_at) VALUES (%1, 'F', 'f', 1, 1, 1, "
                                "x'01', 'D', '%2', 100, 900, NULL)")
                     .arg(c.id)
                     .arg(QString::fromUtf8(c.fileStatus)));
        }
    }
    // The CHECK on the days column of older databases does not allow 0 or 45; write them past it.
    exec(QStringLiteral("PRAGMA ignore_check_constraints=ON"));
    exec(QStringLiteral("UPDATE task SET pending_approval_file_days=CASE id WHEN 12 THEN 45 WHEN 13 THEN 0 ELSE "
                        "pending_approval_file_days END"));
    // Back on before the step, so that the migration itself works under the usual checks.
    exec(QStringLiteral("PRAGMA ignore_check_constraints=OFF"));
    QString err;
    ASSERT_TRUE(kivsmig::migrate77To78(*m_db, &err)) << err.toStdString();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        // COALESCE turns NULL into "-", so a time that was wrongly filled in differs visibly from
        // one left empty, and both columns fit into one comparison.
        EXPECT_EQ(scalar(QStringLiteral("SELECT COALESCE(approval_submitted_at, '-') || '|' || "
                                        "COALESCE(approval_expires_at, '-') FROM task WHERE id=%1")
                             .arg(c.id))
                      .toString(),
                  QString::fromUtf8(c.submitted) + QLatin1Char('|') + QString::fromUtf8(c.expires));
    }
}

} // namespace

namespace {

// Scan records written in upper case by older versions are lower-cased once, so the clean-verdict
// lookup can compare the digest as stored; the claim columns arrive empty.
TEST_F(MigrationStepTest, ScanDigestsAreLowerCasedAndClaimsGetTheirBootColumns)
{
    migrateFixtureTo(81);
    // One digest in upper case, the same one already in lower case, and one missing: the first
    // must change, the other two must stay as they are.
    exec(QStringLiteral("INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, sha256, status, "
                        "updated_at) VALUES ('acme', 1, 'task_file', '1', 'ABCDEF0123', 'clean', 1), "
                        "('acme', 1, 'task_file', '2', 'abcdef0123', 'clean', 1), ('acme', 1, 'task_file', '3', NULL, "
                        "'error', 1)"));
    QString err;
    ASSERT_TRUE(kivsmig::migrate81To82(*m_db, &err)) << err.toStdString();
    // group_concat skips NULL, so the missing digest needs a placeholder to show up. The inner
    // query sorts by target_id to put the three in the order of the insert.
    EXPECT_EQ(scalar(QStringLiteral("SELECT group_concat(COALESCE(sha256, '-'), ',') FROM (SELECT sha256 FROM "
                                    "antivirus_scan_record ORDER BY target_id)"))
                  .toString(),
              QStringLiteral("abcdef0123,abcdef0123,-"));
    for (const char *column : {"task_file.finalize_boot_id", "task_file.finalize_retry_at",
                               "task_file.finalize_backoff_sec", "task_file.finalize_deferred_code",
                               "processing_lease.boot_id", "antivirus_scan_record.boot_id", "backend_job.claim_boot_id"}) {
        const QString table = QString::fromLatin1(column).section('.', 0, 0);
        const QString name = QString::fromLatin1(column).section('.', 1);
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('%1') WHERE name='%2'").arg(table, name))
                      .toInt(),
                  1)
            << column;
    }
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 82);
}

} // namespace
namespace {

// The content clean-up's indexes arrive with step 82 -> 83.
TEST_F(MigrationStepTest, CleanupIndexesArriveWithTheirStep)
{
    migrateFixtureTo(82);
    QString err;
    ASSERT_TRUE(kivsmig::migrate82To83(*m_db, &err)) << err.toStdString();
    // Checks by name that each index exists. A rename in the step has to be repeated here, and the
    // failure message gives the name that was not found.
    for (const char *index : {"idx_content_artifact_tenant_id", "idx_content_artifact_type_state",
                              "idx_antivirus_scan_record_file", "idx_task_open"}) {
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='%1'")
                             .arg(QLatin1String(index)))
                      .toInt(),
                  1)
            << index;
    }
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 83);
}

} // namespace
namespace {

// Step 83 -> 84: a supervised child registers once, and a cached task's file rows are indexed.
TEST_F(MigrationStepTest, SupervisionIndexesArriveWithTheirStep)
{
    migrateFixtureTo(83);
    // A child registered twice while nothing stopped it: the first registration stays.
    for (const char *name : {"first", "second"})
        exec(QStringLiteral("INSERT INTO supervision_node(node_id, node_type, display_name, created_at, updated_at) "
                            "VALUES('child-1', 'enterprise', '%1', 1, 1)")
                 .arg(QLatin1String(name)));
    QString err;
    ASSERT_TRUE(kivsmig::migrate83To84(*m_db, &err)) << err.toStdString();
    // Both rows went in under schema 83. With no separator given, group_concat would return
    // "first,second" if both were still there, so this one comparison checks the number of rows as
    // well as which one stayed.
    EXPECT_EQ(scalar(QStringLiteral("SELECT group_concat(display_name) FROM supervision_node")).toString(), "first");
    for (const char *index : {"ux_supervision_node_node", "idx_supervision_log_file_cache_task"}) {
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='%1'")
                             .arg(QLatin1String(index)))
                      .toInt(),
                  1)
            << index;
    }
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 84);
}

// The menu counts' indexes arrive with step 84 -> 85.
TEST_F(MigrationStepTest, MenuCountIndexesArriveWithTheirStep)
{
    migrateFixtureTo(84);
    QString err;
    ASSERT_TRUE(kivsmig::migrate84To85(*m_db, &err)) << err.toStdString();
    // As in the tests before, only the presence of the indexes is checked, not their columns.
    for (const char *index : {"idx_notification_task_recipient", "idx_notification_approval_step_request",
                              "idx_audit_alert_event_high_water"}) {
        EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='index' AND name='%1'")
                             .arg(QLatin1String(index)))
                      .toInt(),
                  1)
            << index;
    }
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 85);
}

// An account's enabling time arrives with step 85 -> 86, empty for the accounts already there; the
// step can run again over a column already added.
TEST_F(MigrationStepTest, AccountEnablingTimeArrivesWithItsStep)
{
    migrateFixtureTo(85);
    QString err;
    ASSERT_TRUE(kivsmig::migrate85To86(*m_db, &err)) << err.toStdString();
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM pragma_table_info('app_user') WHERE name='enabled_at'")).toInt(),
              1);
    // The step must not invent a time for existing accounts, so each of them has to read NULL.
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE enabled_at IS NOT NULL")).toInt(), 0);
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 86);
    // Taking out the row for 86 sets the recorded version back while the column stays. The
    // repeated step must cope with that column and record 86 again.
    exec(QStringLiteral("DELETE FROM schema_version WHERE version=86"));
    ASSERT_TRUE(kivsmig::migrate85To86(*m_db, &err)) << err.toStdString();
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 86);
}

// A supervised child's catch-up point arrives with step 86 -> 87: a catch-up under way keeps its
// point, other statuses have none; the step can run again over a column already added.
TEST_F(MigrationStepTest, SyncCatchUpPointArrivesWithItsStep)
{
    migrateFixtureTo(86);
    // last_error decides the outcome: supervision_sync_partial marks a catch-up under way, and its
    // watermark 500 becomes the catch-up point. An empty error or a different one, such as the
    // timeout, gives none, whatever the watermark.
    exec(QStringLiteral("INSERT INTO supervision_sync_status(child_node_id, child_node_type, scope_corp_id, "
                        "last_watermark, last_error, created_at, updated_at) VALUES "
                        "('catching-up', 'enterprise', '', 500, 'supervision_sync_partial', 1, 1), "
                        "('caught-up', 'enterprise', '', 700, '', 1, 1), "
                        "('failed', 'enterprise', '', 900, 'supervision_pull_timeout', 1, 1)"));
    QString err;
    ASSERT_TRUE(kivsmig::migrate86To87(*m_db, &err)) << err.toStdString();
    // Asks the database anew on each call, so the same check serves after the first and the second
    // run. Children without a point are printed as "none", since a NULL would drop out of
    // group_concat.
    const auto points = [&] {
        return scalar(QStringLiteral("SELECT group_concat(child_node_id || ':' || COALESCE(catch_up_point, 'none'), "
                                     "' ') FROM (SELECT * FROM supervision_sync_status ORDER BY child_node_id)"))
            .toString();
    };
    EXPECT_EQ(points(), QStringLiteral("catching-up:500 caught-up:none failed:none"));
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 87);
    exec(QStringLiteral("DELETE FROM schema_version WHERE version=87"));
    ASSERT_TRUE(kivsmig::migrate86To87(*m_db, &err)) << err.toStdString();
    // The repeated step must neither lose the point of the child still catching up nor give one to
    // the others.
    EXPECT_EQ(points(), QStringLiteral("catching-up:500 caught-up:none failed:none"));
    EXPECT_EQ(m_db->currentSchemaVersion(nullptr), 87);
}

} // namespace
