// Storage inventory reconciliation on real data and archive roots: registration of task files and
// archive records, tracked, untracked and conflicting entries with their totals, restarts, faults
// and contention with a second real connection.
#include "content/kivs_content_paths.h"
#include "kivs_content_fixture.h"

#include <QJsonObject>
#include <QRegularExpression>

#include <sys/stat.h>

using namespace kivscontenttest;

namespace {

// Adds to the database fixture what a reconciliation test needs: scan runs the service, entry and
// form read back what it wrote as comparable values, and boundFile prepares a file whose artifacts
// the scan has to find by itself. Most tests lay out rows and files first, call scan, and then
// compare entries, artifacts and totals.
class Inventory : public ContentDb {
public:
    // An empty object is the sign of failure. Without err the helper itself expects success; with
    // err it only passes the message on, so a test that awaits a failure must give err and check
    // the result itself.
    QJsonObject scan(QString *err = nullptr, qint64 tenant = 7, const QString &corp = QStringLiteral("corp"))
    {
        QString e;
        const QJsonObject r = inventory().reconcileStorageInventory(tenant, corp, QStringLiteral("tester"), &e);
        if (err)
            *err = e;
        else
            EXPECT_FALSE(r.isEmpty()) << e.toStdString();
        return r;
    }

    // One inventory row in comparable form. The -1 defaults cannot be confused with a real size or
    // count, and artifact 0 stands for a row that is linked to no single artifact.
    struct Entry {
        std::string classification;
        std::string reason;
        qint64 size = -1;
        qint64 count = -1;
        qint64 artifact = 0;
        bool operator==(const Entry &o) const
        {
            return classification == o.classification && reason == o.reason && size == o.size && count == o.count
                && artifact == o.artifact;
        }
    };
    Entry entry(const QString &scanId, const char *role, const QString &locator) const
    {
        QSqlQuery q(db());
        // COALESCE turns a null reason into "" and a null artifact into 0, so expected values can
        // be written as plain literals such as {"tracked", "", 5, 1, id}.
        q.prepare(QStringLiteral("SELECT classification, COALESCE(protected_reason, ''), physical_size, file_count, "
                                 "COALESCE(artifact_id, 0) FROM storage_inventory_entry WHERE scan_id=? AND "
                                 "volume_role=? AND relative_locator=?"));
        q.addBindValue(scanId);
        q.addBindValue(QLatin1String(role));
        q.addBindValue(locator);
        if (!q.exec() || !q.next())
            return {"<none>", "", -1, -1, 0};
        return {q.value(0).toString().toStdString(), q.value(1).toString().toStdString(), q.value(2).toLongLong(),
                q.value(3).toLongLong(), q.value(4).toLongLong()};
    }
    int entryCount(const QString &scanId) const
    {
        return value(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_entry WHERE scan_id=?"), {scanId}).toInt();
    }
    // Uses lstat so the link itself is measured and not its target. For a symbolic link st_size is
    // the length of the stored target path, which depends on the temporary directory and so cannot
    // be a constant in a test.
    static qint64 linkSize(const QString &path)
    {
        struct stat st {};
        return ::lstat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_size : -1;
    }
    // A task file with a content object of its own but no artifacts yet (as after a migration).
    qint64 boundFile(qint64 task, const QVariantMap &over = {})
    {
        // The file is added without registerTaskFile, so it has an object but no chunk artifact.
        // Corp and tenant of the object are fixed to "corp" and 7, so the task must belong to
        // tenant 7 as well.
        const qint64 f = addFile(task, over);
        // The object has to exist before the UPDATE below can bind it to the file. Its number
        // comes from the same counter: in a fresh test the task takes 1, the file 2 and the object
        // CO-I3.
        const qint64 object = insert(QStringLiteral("content_object"),
                                     {{"object_id", QStringLiteral("CO-I%1").arg(++seq)}, {"corp_id", "corp"},
                                      {"tenant_id", 7}, {"origin_kind", "task_file"}, {"created_at", 1},
                                      {"updated_at", 1}});
        exec(QStringLiteral("UPDATE task_file SET content_object_id=? WHERE id=?"), {object, f});
        return f;
    }
    // state/manifest[/sole] of the artifact of a type registered for a file, "<none>" when none.
    std::string form(qint64 file, const char *type) const
    {
        // Reads only the earliest artifact of the type, by id. A verified durable copy marked as
        // the sole retry source comes back as "durable/verified/sole".
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT state || '/' || manifest_state || CASE WHEN sole_retry_source=1 THEN '/sole' "
                                 "ELSE '' END FROM content_artifact WHERE file_pk=? AND artifact_type=? ORDER BY id"));
        q.addBindValue(file);
        q.addBindValue(QLatin1String(type));
        if (!q.exec() || !q.next())
            return "<none>";
        return q.value(0).toString().toStdString();
    }
};

} // namespace

// Zero, a negative tenant and a corp made of blanks are each refused with the same error. The
// refusal must come before the first write, so no scan row may remain.
TEST_F(Inventory, ScopeMustNameATenant)
{
    for (const auto &[tenant, corp] : {std::pair<qint64, const char *>{0, "corp"}, {-3, "corp"}, {7, "   "}}) {
        QString err;
        EXPECT_TRUE(scan(&err, tenant, QLatin1String(corp)).isEmpty());
        EXPECT_EQ(err.toStdString(), "bad_inventory_scope");
    }
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan")).toInt(), 0);
}

// Lays out one file of each kind and follows its bytes into the entries and totals. Tracked is 5
// for final plus 5 for chunk, 10 in all; untracked is 3 + 2 + 4 = 9; the link inside the root
// makes up the conflict bytes.
TEST_F(Inventory, TotalsOfTrackedUntrackedAndConflictingBytes)
{
    const qint64 task = addTask();
    // Registration gives the file an object and a chunk artifact, but no final one. The artifact
    // for final comes into being during the scan, from the file on disk.
    const qint64 f = addRegisteredFile(task);
    const QString rel = fileRel(f);
    // Sections 0 to 3 are task, node, tenant and task id, so this is the parent of the file's
    // directory: inside the tenant's tree but outside the registered file.
    const QString taskRel = rel.section(QLatin1Char('/'), 0, 3);
    writeFile(data(rel + QStringLiteral("/final")), "hello");
    // The two chunks hold 4 and 1 bytes. The scan reports the chunk directory as one entry of 5
    // bytes and 2 files, not as one entry per chunk.
    writeFile(data(rel + QStringLiteral("/chunk/000000")), "abcd");
    writeFile(data(rel + QStringLiteral("/chunk/000001")), "e");
    writeFile(data(taskRel + QStringLiteral("/stray.bin")), "xyz");
    writeFile(data(QStringLiteral("logs/tenant-7")), "ab");             // the file's own name is the segment
    writeFile(data(QStringLiteral("other/tenant-70/x")), "0123456789"); // another tenant
    writeFile(data(QStringLiteral("tenant-8/y")), "0123456789");
    writeFile(data(QStringLiteral("misc/z")), "0123456789");              // no tenant at all
    // This link stays within the data root and is listed as a conflict with its own size, whereas
    // the one below to the outside directory must not be listed at all.
    link(data(QStringLiteral("misc/z")), data(taskRel + QStringLiteral("/lnk")));
    writeFile(outside() + QStringLiteral("/secret"), "s");
    link(outside() + QStringLiteral("/secret"), data(taskRel + QStringLiteral("/out")));
    writeFile(archive(QStringLiteral("tenant-7/old.bin")), "arch");

    const QJsonObject r = scan();
    const QString scanId = r.value(QStringLiteral("scanId")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^INV[0-9A-F]{32}$")).match(scanId).hasMatch()) << scanId.toStdString();
    EXPECT_EQ(r.value(QStringLiteral("state")).toString().toStdString(), "ready");
    EXPECT_EQ(r.value(QStringLiteral("tenantId")).toString().toStdString(), "7");
    EXPECT_EQ(r.value(QStringLiteral("corpId")).toString().toStdString(), "corp");
    // Pins the number of fields in the result, so a field added to or dropped from the reply has
    // to be changed here too.
    EXPECT_EQ(r.keys().size(), 10);
    EXPECT_EQ(value(QStringLiteral("SELECT job_key || '/' || generation || '/' || data_cursor FROM storage_inventory_scan "
                                   "WHERE scan_id=?"),
                    {scanId})
                  .toString()
                  .toStdString(),
              "storage_inventory:tenant:7/1/complete");

    // No file filter is needed: the test has a single task file, so there is one final and one
    // chunk artifact.
    const qint64 finalId = value(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_type='final'")).toLongLong();
    const qint64 chunkId = value(QStringLiteral("SELECT id FROM content_artifact WHERE artifact_type='chunk'")).toLongLong();
    const qint64 lnk = linkSize(data(taskRel + QStringLiteral("/lnk")));
    EXPECT_EQ(entry(scanId, "data", rel + QStringLiteral("/final")), (Entry{"tracked", "", 5, 1, finalId}));
    EXPECT_EQ(entry(scanId, "data", rel + QStringLiteral("/chunk")), (Entry{"tracked", "", 5, 2, chunkId}));
    EXPECT_EQ(entry(scanId, "data", taskRel + QStringLiteral("/stray.bin")),
              (Entry{"untracked_protected", "untracked_managed_file", 3, 1, 0}));
    EXPECT_EQ(entry(scanId, "data", QStringLiteral("logs/tenant-7")),
              (Entry{"untracked_protected", "untracked_managed_file", 2, 1, 0}));
    EXPECT_EQ(entry(scanId, "data", taskRel + QStringLiteral("/lnk")),
              (Entry{"conflict", "untracked_symbolic_link", lnk, 1, 0}));
    EXPECT_EQ(entry(scanId, "archive", QStringLiteral("tenant-7/old.bin")),
              (Entry{"untracked_protected", "untracked_managed_file", 4, 1, 0}));
    EXPECT_EQ(entryCount(scanId), 6) << "other tenants, untenanted files and links leading out are not listed";
    // The six rows are final, chunk, stray.bin, logs/tenant-7, the inner link and the archived
    // old.bin.
    EXPECT_EQ(r.value(QStringLiteral("rowsScanned")).toInt(), 6);
    // The byte totals are JSON strings while rowsScanned is a number, so each is read with the
    // matching conversion.
    EXPECT_EQ(r.value(QStringLiteral("trackedBytes")).toString().toStdString(), "10");
    EXPECT_EQ(r.value(QStringLiteral("untrackedProtectedBytes")).toString().toStdString(), "9");
    EXPECT_EQ(r.value(QStringLiteral("conflictBytes")).toString(), QString::number(lnk));
    EXPECT_EQ(col("content_artifact", chunkId, "physical_size").toLongLong(), 5) << "the recorded size is corrected";
    const QString digest = value(QStringLiteral("SELECT locator_digest FROM storage_inventory_entry WHERE scan_id=? AND "
                                                 "relative_locator='logs/tenant-7'"),
                                  {scanId})
                               .toString();
    // The digest covers the volume role, a newline and the locator, so the same relative path on
    // the data and archive volumes gives two different digests.
    EXPECT_EQ(digest, kivscontent::sha256Hex(QStringLiteral("data\nlogs/tenant-7")));
    // A tracked entry carries the locator digest the ledger gives its artifact.
    for (const qint64 id : {finalId, chunkId}) {
        EXPECT_EQ(value(QStringLiteral("SELECT locator_digest FROM storage_inventory_entry WHERE scan_id=? AND "
                                       "artifact_id=?"),
                        {scanId, id})
                      .toString()
                      .toStdString(),
                  ledger().artifactLocatorDigest(id).toStdString())
            << "artifact " << id;
    }

    // Nothing changed on disk: the next scan reports the same and changes no artifact.
    const QString versions = value(QStringLiteral("SELECT group_concat(id || ':' || version) FROM content_artifact")).toString();
    const QJsonObject again = scan();
    EXPECT_NE(again.value(QStringLiteral("scanId")).toString(), scanId);
    for (const char *k : {"rowsScanned", "trackedBytes", "untrackedProtectedBytes", "conflictBytes"})
        EXPECT_EQ(again.value(QLatin1String(k)), r.value(QLatin1String(k))) << k;
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(id || ':' || version) FROM content_artifact")).toString(), versions);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_artifact")).toInt(), 2);
}

// Records artifacts whose paths are missing, are links, lie outside the roots or are claimed
// twice. The scan must still succeed and put the problem on the entry and the artifact, instead of
// failing as a whole or following the path.
TEST_F(Inventory, RecordedLocatorsThatCannotBeTrusted)
{
    const qint64 task = addTask();
    const qint64 f = addRegisteredFile(task);
    const QString rel = fileRel(f);
    // Marks the only chunk artifact of f as deleted, so that the count near the end can show it
    // gets no entry. It must run before g is registered, or it would hit the chunk artifact of g
    // too.
    exec(QStringLiteral("UPDATE content_artifact SET state='deleted' WHERE artifact_type='chunk'"));
    // Each artifact is recorded with 5 bytes, whatever is on disk, so a corrected size can be told
    // from the recorded one. An external path also moves the artifact to the archive volume.
    const auto add = [&](KivsArtifactType type, const QString &r, const QString &external = {}) {
        return addArtifact(f, type, r, KivsArtifactState::Durable, KivsManifestState::Committed, 5, {}, false, external,
                           external.isEmpty() ? KivsVolumeRole::Data : KivsVolumeRole::Archive);
    };
    const qint64 missing = add(KivsArtifactType::Final, rel + QStringLiteral("/final"));
    writeFile(data(rel + QStringLiteral("/real")), "1234567");
    // The target is a real file under the same root, yet the artifact path itself is a link, and
    // that alone makes it a conflict.
    link(data(rel + QStringLiteral("/real")), data(rel + QStringLiteral("/plain/final")));
    const qint64 linked = add(KivsArtifactType::Plain, rel + QStringLiteral("/plain/final"));
    writeFile(outside() + QStringLiteral("/copy"), "zz");
    // Has an external path under neither managed root. Its entry uses
    // outside-managed-root/<artifact id> as locator, which keeps it apart from real relative paths
    // and from the next artifact.
    const qint64 outsideHere = add(KivsArtifactType::Capture, QString(), outside() + QStringLiteral("/copy"));
    const qint64 outsideGone = add(KivsArtifactType::Archive, QString(), outside() + QStringLiteral("/gone"));
    // A parent directory that is a link inside the root.
    writeFile(data(QStringLiteral("elsewhere/p/final")), "pp");
    link(data(QStringLiteral("elsewhere/p")), data(rel + QStringLiteral("/prepared-link")));
    // The last part of this path is an ordinary file; only a directory above it is a link. The
    // check therefore has to cover every component, not just the file itself.
    const qint64 viaLink = add(KivsArtifactType::Prepared, rel + QStringLiteral("/prepared-link/final"));
    // Two objects on one path, and an attachment held in the database.
    const qint64 g = addRegisteredFile(task);
    writeFile(data(QStringLiteral("shared/blob")), "123");
    // Both claims name the same path but belong to different content objects, that of f and that
    // of g. The bytes may be counted once only, so the expected entry has 3 bytes, 1 file and
    // artifact 0, because neither claim owns it.
    const qint64 firstClaim = add(KivsArtifactType::Cipher, QStringLiteral("shared/blob"));
    const qint64 secondClaim = addArtifact(g, KivsArtifactType::Cipher, QStringLiteral("shared/blob"),
                                           KivsArtifactState::Durable, KivsManifestState::Committed, 3);
    exec(QStringLiteral("UPDATE content_artifact SET physical_accounting='container' WHERE artifact_type='chunk' AND file_pk=?"),
         {g});
    // Read before the scan, so the test can show that marking the missing file raises the version
    // by exactly one.
    const qint64 v = version(missing);

    QString err;
    const QJsonObject r = scan(&err);
    ASSERT_FALSE(r.isEmpty()) << err.toStdString();
    const QString scanId = r.value(QStringLiteral("scanId")).toString();
    // A missing file under a managed root stays "tracked", with size and count 0, and the recorded
    // 5 bytes become 0 as well. The missing file outside the roots further down is a "conflict"
    // with the same reason.
    EXPECT_EQ(entry(scanId, "data", rel + QStringLiteral("/final")),
              (Entry{"tracked", "artifact_bytes_missing", 0, 0, missing}));
    EXPECT_EQ(col("content_artifact", missing, "error_code").toString().toStdString(), "artifact_bytes_missing");
    EXPECT_EQ(col("content_artifact", missing, "physical_size").toLongLong(), 0);
    EXPECT_EQ(version(missing), v + 1);
    EXPECT_EQ(entry(scanId, "data", rel + QStringLiteral("/plain/final")).classification, "conflict");
    EXPECT_EQ(entry(scanId, "data", rel + QStringLiteral("/plain/final")).reason, "artifact_locator_unsafe");
    EXPECT_EQ(col("content_artifact", linked, "error_code").toString().toStdString(), "artifact_locator_unsafe");
    EXPECT_EQ(entry(scanId, "archive", QStringLiteral("outside-managed-root/%1").arg(outsideHere)),
              (Entry{"conflict", "artifact_locator_unsafe", 2, 1, outsideHere}));
    EXPECT_EQ(entry(scanId, "archive", QStringLiteral("outside-managed-root/%1").arg(outsideGone)),
              (Entry{"conflict", "artifact_bytes_missing", 0, 0, outsideGone}));
    EXPECT_EQ(entry(scanId, "data", rel + QStringLiteral("/prepared-link/final")).reason, "artifact_locator_unsafe");
    EXPECT_EQ(col("content_artifact", viaLink, "error_code").toString().toStdString(), "artifact_locator_unsafe");
    EXPECT_EQ(entry(scanId, "data", QStringLiteral("shared/blob")),
              (Entry{"conflict", "multiple_artifacts_share_locator", 3, 1, 0}));
    // The artifact registered first keeps a clean error_code and the later one carries the error,
    // although the entry itself names neither.
    EXPECT_TRUE(col("content_artifact", firstClaim, "error_code").isNull());
    EXPECT_EQ(col("content_artifact", secondClaim, "error_code").toString().toStdString(),
              "multiple_content_objects_share_locator");
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_entry WHERE scan_id=? AND artifact_id IN "
                                   "(SELECT id FROM content_artifact WHERE artifact_type='chunk')"),
                  {scanId})
                  .toInt(),
              0)
        << "deleted and container artifacts get no entry";
    // The copy outside the roots was measured for its entry but has to be left in place.
    EXPECT_TRUE(QFileInfo(outside() + QStringLiteral("/copy")).isFile());
}

// A scan row left in state "reconciling" is taken up again under its scan id and creation time.
// The generation goes from 3 to 4, and entries written by the earlier attempt are dropped.
TEST_F(Inventory, AnUnfinishedScanIsRestartedUnderItsId)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    insert(QStringLiteral("storage_inventory_scan"),
           {{"scan_id", "INVOLD"}, {"job_key", "storage_inventory:tenant:7"}, {"corp_id", "corp"}, {"tenant_id", 7},
            {"state", "reconciling"}, {"generation", 3}, {"created_at", now - 50}, {"updated_at", now - 50}});
    // Nothing exists on disk at this locator, so the row can only come from the earlier attempt.
    // Were it kept, the final count would be 1 instead of 0.
    insert(QStringLiteral("storage_inventory_entry"),
           {{"scan_id", "INVOLD"}, {"corp_id", "corp"}, {"tenant_id", 7}, {"volume_role", "data"},
            {"relative_locator", "gone/tenant-7/x"}, {"locator_digest", "d"}, {"classification", "untracked_protected"},
            {"created_at", 1}, {"updated_at", 1}});
    const QJsonObject r = scan();
    EXPECT_EQ(r.value(QStringLiteral("scanId")).toString().toStdString(), "INVOLD");
    EXPECT_EQ(r.value(QStringLiteral("createdAt")).toInteger(), now - 50);
    // Id 1 is the row inserted above, the first one in a fresh table.
    EXPECT_EQ(col("storage_inventory_scan", 1, "generation").toInt(), 4);
    EXPECT_EQ(entryCount(QStringLiteral("INVOLD")), 0);
}

// Checks which state and manifest state the scan gives to each form it finds on disk, depending on
// the status of task and file, the recorded hashes and the cipher data. Files not in the ledger
// and forms already recorded as deleted are covered after the table.
TEST_F(Inventory, TaskFilesAreRegisteredWithTheFormsOnDisk)
{
    // One row of the table: overrides for the task and file rows, the files to create, the crypto
    // row if there is one, and the expected result of form for each of three artifact types.
    struct FormCase {
        const char *name;
        QVariantMap task;
        QVariantMap file;
        QStringList files; // below the task file's directory
        QVariantMap crypto;
        const char *finalForm;
        const char *chunkForm;
        const char *cipherForm;
    };
    const QStringList finalAndChunks{QStringLiteral("final"), QStringLiteral("chunk/000000")};
    // Reading the rows: a finished file keeps its final as durable and frees its chunks. Chunks of
    // running or failed uploads stay in staging, while those of a cancelled one become
    // reclaimable. A cipher file is durable if a hash is recorded or a sidecar lies beside it, and
    // otherwise reclaimable in the cancelled task.
    const FormCase cases[] = {
        {"finished with a hash", {}, {{"sha256_server", "ab"}}, finalAndChunks, {}, "durable/verified",
         "reclaimable/verified", "<none>"},
        {"finished without a hash", {}, {}, finalAndChunks, {}, "durable/committed", "reclaimable/verified", "<none>"},
        {"finished in a task cancelled later", {{"status", "C"}}, {}, finalAndChunks, {}, "durable/abandoned",
         "reclaimable/verified", "<none>"},
        {"still uploading", {{"status", "R"}}, {{"status", "R"}, {"sha256_client", "ab"}}, finalAndChunks, {},
         "staging/verified", "staging/building", "<none>"},
        {"failed", {{"status", "E"}}, {{"status", "E"}}, finalAndChunks, {}, "reclaimable/abandoned",
         "staging/building", "<none>"},
        {"cancelled without cipher hash or sidecar", {{"status", "C"}}, {{"status", "R"}},
         {QStringLiteral("chunk/000000"), QStringLiteral("cipher/final.rado")}, {{"cipher_rel_path", ""}}, "<none>",
         "reclaimable/building", "reclaimable/abandoned"},
        {"cancelled with a recorded cipher hash", {{"status", "C"}}, {{"status", "R"}},
         {QStringLiteral("cipher/final.rado")}, {{"cipher_sha256", "cc"}}, "<none>", "<none>", "durable/verified/sole"},
        {"cipher beside its sidecar", {}, {}, {QStringLiteral("cipher/final.rado"), QStringLiteral("cipher/final.rado.meta.json")},
         {{"cipher_rel_path", QVariant()}}, "<none>", "<none>", "durable/committed"},
    };
    // Keeps pointers into cases, which is fine because the array lives until the end of the test.
    // The whole table is set up first and then handled by a single scan.
    QList<std::pair<const FormCase *, qint64>> made;
    for (const FormCase &c : cases) {
        const qint64 f = boundFile(addTask(c.task), c.file);
        for (const QString &name : c.files)
            writeFile(data(fileRel(f) + QLatin1Char('/') + name), "12");
        // The crypto row is written only for cases that list crypto values; the others are scanned
        // without one. One case gives an empty cipher_rel_path and another a null, and in both the
        // file at cipher/final.rado must still be found.
        if (!c.crypto.isEmpty())
            insert(QStringLiteral("task_file_crypto"), with({{"file_pk", f}, {"created_at", 1}, {"updated_at", 1}}, c.crypto));
        made.append({&c, f});
    }
    // Three prepared copies, one of them hidden, a decryption's temporary file that stays its
    // writer's (not a copy), and a file not yet in the ledger at all.
    const qint64 prepared = boundFile(addTask());
    for (const char *name : {"plain/prepared/v1/a/final", "plain/prepared/v1/b/final", "plain/prepared/.tmp",
                             "plain/prepared/v1/c/final.tmp"})
        writeFile(data(fileRel(prepared) + QLatin1Char('/') + QLatin1String(name)), "p");
    const qint64 fresh = addFile(addTask());
    writeFile(data(fileRel(fresh) + QStringLiteral("/final")), "f");
    // A form already recorded as deleted at its place is found, not registered again.
    const qint64 gone = boundFile(addTask());
    writeFile(data(fileRel(gone) + QStringLiteral("/final")), "g");
    // Registers the final form as deleted although a file lies at its path, so the scan meets
    // bytes that already have a ledger row.
    const qint64 goneFinal = addArtifact(gone, KivsArtifactType::Final, fileRel(gone) + QStringLiteral("/final"),
                                         KivsArtifactState::Deleted, KivsManifestState::Verified);

    // No scan id is needed, since the checks below read the ledger and not the entries. Called
    // without err, the helper itself fails the test if the scan does.
    scan();
    for (const auto &[c, f] : made) {
        SCOPED_TRACE(c->name);
        EXPECT_EQ(form(f, "final"), c->finalForm);
        EXPECT_EQ(form(f, "chunk"), c->chunkForm);
        EXPECT_EQ(form(f, "cipher"), c->cipherForm);
    }
    // The three are v1/a/final, v1/b/final and the hidden .tmp. A walk that skipped hidden files
    // would give 2, and one that took final.tmp for a copy would give 4.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=? AND artifact_type='prepared' AND "
                                   "state='reclaimable' AND manifest_state='verified'"),
                    {prepared})
                  .toInt(),
              3);
    EXPECT_GT(objectOf(fresh), 0);
    EXPECT_EQ(form(fresh, "chunk"), "staging/building");
    EXPECT_EQ(form(fresh, "final"), "durable/committed");
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE file_pk=? AND reference_type='sender'"),
                    {fresh})
                  .toInt(),
              1);
    // group_concat gives a single id as plain digits. Two ids would read like "8,9", which
    // toLongLong turns into 0, so the comparison also proves that no second artifact was added.
    EXPECT_EQ(value(QStringLiteral("SELECT group_concat(id) FROM content_artifact WHERE file_pk=?"), {gone}).toLongLong(),
              goneFinal);
}

// The directory of a task file is itself a link that leads out of the data root. Registering the
// form found behind it would put outside bytes under management, so the whole scan fails and the
// ledger gets no artifact for the file.
TEST_F(Inventory, ATaskDirectoryLinkedOutOfTheRootFailsTheScan)
{
    const qint64 f = boundFile(addTask());
    writeFile(outside() + QStringLiteral("/elsewhere/final"), "x");
    const QString fileDirPath = data(fileRel(f));
    QDir().mkpath(QFileInfo(fileDirPath).path());
    link(outside() + QStringLiteral("/elsewhere"), fileDirPath);
    QString err;
    EXPECT_TRUE(scan(&err).isEmpty());
    EXPECT_EQ(err.toStdString(), "content_artifact_locator_missing");
    // Unlike a refused scope, this failure comes after the scan row was written, so the row
    // remains with state "failed" and the error code.
    EXPECT_EQ(value(QStringLiteral("SELECT state || ':' || error_code FROM storage_inventory_scan")).toString().toStdString(),
              "failed:content_artifact_locator_missing");
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=?"), {f}).toInt(), 0);
    EXPECT_TRUE(QFileInfo(outside() + QStringLiteral("/elsewhere/final")).isFile());
}

// Four records cover the outcomes: both copies present, only the capture present, neither present,
// and a record without a task file. The scan fills the artifact columns of a record only for
// copies it finds.
TEST_F(Inventory, ArchiveRecordsAreLinkedToTheCopiesFound)
{
    const qint64 f = boundFile(addTask());
    // The file parameter is a QVariant so that a null can be passed for the orphan. Braced lists
    // are evaluated from left to right, so the ++seq in archive_id runs before task_id reads seq,
    // and both get the same number.
    const auto record = [&](const char *status, const char *archiveRel, const char *captureRel, QVariant file) {
        return insert(QStringLiteral("file_archive_record"),
                      {{"archive_id", QStringLiteral("AR%1").arg(++seq)}, {"corp_id", "corp"}, {"tenant_id", 7},
                       {"file_pk", file}, {"task_id", QStringLiteral("T%1").arg(seq)}, {"file_id", "F1"},
                       {"file_name", "a"}, {"src_node", cfg.nodeId}, {"archive_root", cfg.archive.rootDir},
                       {"status", status}, {"archive_rel_path", archiveRel}, {"capture_rel_path", captureRel},
                       {"archive_sha256", "aa"}, {"created_at", 1}, {"updated_at", 1}});
    };
    writeFile(archive(QStringLiteral("tenant-7/ok/archived")), "1234");
    writeFile(archive(QStringLiteral("tenant-7/ok/capture")), "123");
    writeFile(archive(QStringLiteral("tenant-7/bad/capture")), "12");
    const qint64 ok = record("success", "tenant-7/ok/archived", "tenant-7/ok/capture", f);
    // The capture path is recorded with a leading slash. The scan has to resolve it below the
    // archive root, and the entry checked later has the slash removed: tenant-7/bad/capture.
    const qint64 bad = record("failed", "tenant-7/bad/archived", "/tenant-7/bad/capture", f);
    const qint64 missing = record("failed", "tenant-7/none/a", "tenant-7/none/c", f);
    const qint64 orphan = record("success", "tenant-7/orphan", "", QVariant());
    // Puts the records into a known starting state with no archive link and a time of 1, so any
    // later difference is the work of the scan.
    exec(QStringLiteral("UPDATE file_archive_record SET archive_artifact_id=NULL, updated_at=1"));

    const QJsonObject r = scan();
    const qint64 archived = col("file_archive_record", ok, "archive_artifact_id").toLongLong();
    const qint64 captured = col("file_archive_record", ok, "capture_artifact_id").toLongLong();
    ASSERT_GT(archived, 0);
    ASSERT_GT(captured, 0);
    // The record was a success and carries a hash, so its archived copy counts as verified. The
    // capture next to it is then no longer needed and becomes reclaimable.
    EXPECT_EQ(col("content_artifact", archived, "state").toString() + QLatin1Char('/')
                  + col("content_artifact", archived, "manifest_state").toString(),
              QStringLiteral("verified/verified"));
    EXPECT_EQ(col("content_artifact", archived, "external_path").toString(), archive(QStringLiteral("tenant-7/ok/archived")));
    EXPECT_EQ(col("content_artifact", captured, "state").toString().toStdString(), "reclaimable");
    EXPECT_GT(col("file_archive_record", ok, "updated_at").toLongLong(), 1);

    const qint64 badCapture = col("file_archive_record", bad, "capture_artifact_id").toLongLong();
    // Here archiving failed and the capture is the one copy found, so it must stay durable and be
    // marked as the sole source for a retry. The archive column of the same record stays null.
    EXPECT_EQ(col("content_artifact", badCapture, "state").toString().toStdString(), "durable");
    EXPECT_EQ(col("content_artifact", badCapture, "sole_retry_source").toInt(), 1);
    EXPECT_TRUE(col("file_archive_record", bad, "archive_artifact_id").isNull());
    // A record for which no copy was found is not written at all, so its time is still 1.
    EXPECT_EQ(col("file_archive_record", missing, "updated_at").toLongLong(), 1);
    EXPECT_TRUE(col("file_archive_record", orphan, "archive_artifact_id").isNull());

    const QString scanId = r.value(QStringLiteral("scanId")).toString();
    EXPECT_EQ(entry(scanId, "archive", QStringLiteral("tenant-7/ok/archived")), (Entry{"tracked", "", 4, 1, archived}));
    EXPECT_EQ(entry(scanId, "archive", QStringLiteral("tenant-7/bad/capture")), (Entry{"tracked", "", 2, 1, badCapture}));
    // A second run registers nothing new.
    const int artifacts = value(QStringLiteral("SELECT COUNT(*) FROM content_artifact")).toInt();
    scan();
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_artifact")).toInt(), artifacts);
}

// With an empty archive root the volume is skipped, even though its directory and file still
// exist. The one remaining entry is the file on the data root.
TEST_F(Inventory, WithoutAnArchiveVolumeOnlyTheDataRootIsWalked)
{
    writeFile(archive(QStringLiteral("tenant-7/old.bin")), "arch");
    writeFile(data(QStringLiteral("tenant-7/new.bin")), "data");
    // Must follow the writeFile calls, because archive() builds its path from this value. The scan
    // below gets a new service object made from the changed cfg.
    cfg.archive.rootDir.clear();
    const QJsonObject r = scan();
    const QString scanId = r.value(QStringLiteral("scanId")).toString();
    EXPECT_EQ(entryCount(scanId), 1);
    EXPECT_EQ(entry(scanId, "data", QStringLiteral("tenant-7/new.bin")).classification, "untracked_protected");
}

// Registers far more artifacts than the other tests do and requires that none is lost on the way.
// A batch of 100, 500 or 1000 rows would leave one of the 1001 over, so a forgotten last batch
// would show in the counts.
TEST_F(Inventory, ManyArtifactsAreWrittenInBatches)
{
    const qint64 f = boundFile(addTask());
    const qint64 object = objectOf(f);
    // One transaction around the inserts avoids a commit for each row. It has to end before the
    // scan, which begins a transaction of its own on the same connection.
    ASSERT_TRUE(db().transaction());
    for (int i = 0; i < 1001; ++i) {
        insert(QStringLiteral("content_artifact"),
               {{"artifact_id", QStringLiteral("CA-B%1").arg(i)}, {"content_object_id", object}, {"corp_id", "corp"},
                {"tenant_id", 7}, {"file_pk", f}, {"artifact_type", "prepared"},
                {"relative_path", QStringLiteral("tenant-7/p/%1").arg(i)}, {"volume_role", "data"},
                {"state", "reclaimable"}, {"manifest_state", "verified"}, {"created_at", 1}, {"updated_at", 1}});
    }
    ASSERT_TRUE(db().commit());
    const QJsonObject r = scan();
    // None of the paths exists on disk, so the rows come from the ledger alone: 1001 entries, and
    // the same number of artifacts marked as missing.
    EXPECT_EQ(r.value(QStringLiteral("rowsScanned")).toInt(), 1001);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE error_code='artifact_bytes_missing'")).toInt(),
              1001);
}

// If another connection holds the write lock, the scan must return the database error and leave no
// scan row behind, so that a later run can start afresh.
TEST_F(Inventory, ASecondConnectionHoldingTheWriteLockFailsTheScanCleanly)
{
    const auto other = openConnection();
    QSqlQuery hold(other->db());
    // BEGIN IMMEDIATE takes SQLite's write lock at once, without waiting for a first write, and
    // keeps it until the COMMIT below.
    ASSERT_TRUE(hold.exec(QStringLiteral("BEGIN IMMEDIATE")));
    // Applies to the fixture's own connection only. With no waiting time the scan meets the lock
    // at once and does not wait for it to be released, which cannot happen while this same thread
    // is inside scan.
    exec(QStringLiteral("PRAGMA busy_timeout = 0"));
    QString err;
    EXPECT_TRUE(scan(&err).isEmpty());
    EXPECT_TRUE(err.startsWith(QLatin1String("storage_inventory_begin_failed:database is locked"))) << err.toStdString();
    ASSERT_TRUE(QSqlQuery(other->db()).exec(QStringLiteral("COMMIT")));
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM storage_inventory_scan")).toInt(), 0);
}

namespace {

// Every entry of a scan as one sorted text, to compare two scans of the same disk.
QStringList entriesOf(const ContentDb &fx, const QString &scanId)
{
    QSqlQuery q(fx.db());
    // Leaves out scan id, row id and times, which differ between scans anyway. The parts are
    // separated by single spaces in the order role, locator, classification, reason, size, count
    // and artifact, so size is part 4 counted from 0; an empty reason still keeps its place.
    q.prepare(QStringLiteral("SELECT volume_role || ' ' || relative_locator || ' ' || classification || ' ' || "
                             "COALESCE(protected_reason, '') || ' ' || physical_size || ' ' || file_count || ' ' || "
                             "COALESCE(artifact_id, 0) FROM storage_inventory_entry WHERE scan_id=? ORDER BY 1"));
    q.addBindValue(scanId);
    q.exec();
    QStringList out;
    while (q.next())
        out << q.value(0).toString();
    return out;
}

} // namespace

// The pass walks both volumes once and hands each tenant its share: the entries must be those of
// the tenant's own walk, in every layout (the segment at any depth, a path holding two segments, a
// link, the archive volume, a tracked file).
TEST_F(Inventory, ASharedWalkGivesEachTenantTheEntriesOfItsOwnWalk)
{
    const qint64 task = addTask();
    const qint64 file = addRegisteredFile(task);
    writeFile(data(fileRel(file) + QStringLiteral("/final")), "tracked");
    writeFile(data(QStringLiteral("stray/tenant-7/a.bin")), "aaaa");
    writeFile(data(QStringLiteral("deep/x/y/tenant-7/z/b.bin")), "bb");
    // Holds the segments of tenants 8 and 7 in one path. The test does not say who should list it,
    // only that the shared walk must decide as the tenant's own walk does.
    writeFile(data(QStringLiteral("tenant-8/shared/tenant-7/c.bin")), "c");
    writeFile(data(QStringLiteral("tenant-8/only8.bin")), "8888");
    // This name and tenant-7x below both begin with the text "tenant-7", so a match on the prefix
    // instead of the whole segment would hand them to the wrong tenant.
    writeFile(data(QStringLiteral("tenant-70/not7.bin")), "70");
    writeFile(data(QStringLiteral("tenant-7x/not7.bin")), "7x");
    writeFile(archive(QStringLiteral("tenant-7/archived.bin")), "arch");
    link(data(QStringLiteral("stray/tenant-7/a.bin")), data(QStringLiteral("links/tenant-7/to-a")));
    link(outside(), data(QStringLiteral("links/tenant-7/to-outside")));

    // The walk is taken once and lent to each call as a plain pointer, so it has to stay alive
    // until the last tenant is done.
    const auto walk = inventory().walkInventoryRoots();
    for (const auto &[tenant, corp] : {std::pair<qint64, QString>{7, QStringLiteral("corp")},
                                       std::pair<qint64, QString>{8, QStringLiteral("corp8")},
                                       std::pair<qint64, QString>{70, QStringLiteral("corp70")}}) {
        QString err;
        // The tenant's own walk runs first and registers the tracked final. The shared run then
        // finds that artifact in place, so the artifact ids in both lists can be compared.
        const QJsonObject own = inventory().reconcileStorageInventory(tenant, corp, QStringLiteral("t"), &err);
        ASSERT_FALSE(own.isEmpty()) << err.toStdString();
        const QStringList expected = entriesOf(*this, own.value("scanId").toString());
        const QJsonObject shared = inventory().reconcileStorageInventory(tenant, corp, QStringLiteral("t"), &err, walk.get());
        ASSERT_FALSE(shared.isEmpty()) << err.toStdString();
        EXPECT_EQ(entriesOf(*this, shared.value("scanId").toString()), expected) << tenant;
        // Two empty lists would also be equal, so this makes sure that each tenant really had
        // something to list.
        EXPECT_FALSE(expected.isEmpty()) << tenant;
    }
}

// The shared walk is taken before the first tenant's pass and can be minutes old by a later
// tenant's: what changed on disk since (a file removed, one grown) is listed as it stands when
// the tenant is reconciled, exactly as the tenant's own walk would list it.
TEST_F(Inventory, ASharedWalkListsWhatIsOnDiskNow)
{
    writeFile(data(QStringLiteral("stray/tenant-7/gone.bin")), "gone");
    writeFile(data(QStringLiteral("stray/tenant-7/grown.bin")), "g");
    writeFile(data(QStringLiteral("stray/tenant-7/kept.bin")), "kept");
    // The order is what counts here: the walk is taken while all three files are in their first
    // state, and the removal and rewrite come after it. kept.bin stays as it was and shows that an
    // unchanged file is still listed.
    const auto walk = inventory().walkInventoryRoots();
    ASSERT_TRUE(QFile::remove(data(QStringLiteral("stray/tenant-7/gone.bin"))));
    writeFile(data(QStringLiteral("stray/tenant-7/grown.bin")), "grown larger");
    QString err;
    // Runs before the tenant's own walk, so the fresh sizes cannot have come from a scan made
    // after the changes.
    const QJsonObject shared = inventory().reconcileStorageInventory(7, QStringLiteral("corp"), QStringLiteral("t"), &err,
                                                                     walk.get());
    ASSERT_FALSE(shared.isEmpty()) << err.toStdString();
    const QJsonObject own = inventory().reconcileStorageInventory(7, QStringLiteral("corp"), QStringLiteral("t"), &err);
    ASSERT_FALSE(own.isEmpty()) << err.toStdString();
    const QStringList listed = entriesOf(*this, shared.value("scanId").toString());
    EXPECT_EQ(listed, entriesOf(*this, own.value("scanId").toString()));
    EXPECT_EQ(listed.filter(QStringLiteral("gone.bin")), QStringList());
    // The space after the name ends the locator, and part 4 of the text is the size. "grown
    // larger" has 12 bytes, while the size at the time of the walk was 1. If no line matches,
    // value(0) gives an empty string and the comparison fails.
    EXPECT_EQ(listed.filter(QStringLiteral("grown.bin ")).value(0).section(' ', 4, 4), QStringLiteral("12"))
        << listed.join('\n').toStdString();
}

