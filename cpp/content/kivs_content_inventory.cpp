// Storage inventory reconciliation of one tenant, with the two registration passes that first
// give every task file and archive record of the tenant its ledger rows.
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_fs.h"
#include "content/kivs_content_inventory_walk.h"
#include "content/kivs_content_internal.h"
#include "content/kivs_content_inventory.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_task_files.h"
#include "content/kivs_content_paths.h"
#include "db/kivs_db.h"

#include <QDir>
#include <QHash>
#include <QSet>

using namespace kivscontent;

namespace {

// Two things follow this stride: how often the passes over rows write their cursor, and how many
// counted artifacts one write transaction holds before closeBatch commits it. A larger value keeps
// the database write-locked longer per batch.
constexpr int kProgressEvery = 1000;

// One task file joined with its task and, where there is one, its crypto row. The rows are read
// whole before anything is registered, so the object id is the one seen at the start of the pass,
// not one that registerTaskFile may have set since.
struct FileRow {
    qint64 filePk = 0;
    qint64 taskPk = 0;
    QString srcNode;
    QString taskId;
    QString fileId;
    // The server's hash when it is not empty, otherwise the client's, otherwise empty. With
    // sha256_server '' and sha256_client 'ab' the query yields 'ab'.
    QString contentHash;
    KivsTaskStatus fileStatus = KivsTaskStatus::Other;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    QString cipherRelPath;
    QString cipherSha256;
    // Zero when the row has no content object yet; only such rows go through registerTaskFile.
    qint64 contentObjectId = 0;

    // True when the file or its task has failed or been cancelled, so a file that is itself
    // Finished still counts as terminal under a cancelled task. Finished alone is not terminal;
    // callers test it separately.
    bool terminal() const
    {
        const auto ended = [](KivsTaskStatus s) {
            return s == KivsTaskStatus::Failed || s == KivsTaskStatus::Cancelled;
        };
        return ended(fileStatus) || ended(taskStatus);
    }
};

struct ArchiveRow {
    qint64 id = 0;
    qint64 filePk = 0;
    QString status;
    // The root stored with this record. The copies are looked up below it, not below the archive
    // root configured now.
    QString archiveRoot;
    QString archiveRelPath;
    QString archiveSha256;
    QString captureRelPath;
    QString captureSha256;
};

struct ArtifactRow {
    qint64 id = 0;
    qint64 contentObjectId = 0;
    QString type;
    QString relativePath;
    // Used to find the artifact on disk only when relativePath is empty.
    QString externalPath;
    QString volumeRole;
    // The value "container" takes the artifact out of the disk pass altogether: it gets no entry
    // and no size correction.
    QString accounting;
};

// What the disk holds at an artifact's path, links never followed.
struct DiskFacts {
    // True also when the path could not be reached without following a link, so a blocked artifact
    // is reported as unsafe and not as missing.
    bool present = false;
    bool unsafe = false;
    bool directory = false;
    qint64 size = 0;
    // Regular files found: 1 for a file or for a link itself, the number of regular files for a
    // directory, 0 for a socket, device, blocked or missing path.
    qint64 count = 0;
    qint64 mtime = 0;
};

// Sums the regular files below a directory; any link below it makes the locator unsafe.
void addTreeFacts(const std::function<bool(const WalkVisitor &)> &walk, DiskFacts *d)
{
    // The visitor never stops the walk, so a false answer can only mean that the directory or one
    // below it could not be read. Two files of 10 and 30 bytes at any depth give size 40 and count
    // 2.
    const bool walked = walk([d](const WalkEntry &e) {
        if (e.kind == NodeKind::File) {
            d->size += e.size;
            d->count += 1;
        } else if (e.kind == NodeKind::Symlink) {
            // The bytes of the link are not added, and the walk goes on so that the size still
            // covers the regular files beside it.
            d->unsafe = true;
        }
        return true;
    });
    if (!walked)
        d->unsafe = true; // a part of the tree could not be read without following a link
}

// Turns the facts of one entry into what the inventory records. The walk comes in as a function
// because only a directory needs it; for other kinds it is never called and the single stat is the
// whole cost.
DiskFacts diskFacts(const NodeFacts &n, const std::function<bool(const WalkVisitor &)> &walk)
{
    DiskFacts d;
    switch (n.kind) {
    case NodeKind::Missing:
        return d;
    case NodeKind::Blocked:
        // A link or a file on the way to the path: present as far as anyone can tell, never trusted.
        d.present = true;
        // Returns before the time is copied, as nothing is known of the entry behind the obstacle:
        // size, count and time stay 0.
        d.unsafe = true;
        return d;
    case NodeKind::Symlink:
        d.present = true;
        d.unsafe = true;
        // The size of the link itself, not of what it points to.
        d.size = n.size;
        d.count = 1;
        break;
    case NodeKind::Directory:
        d.present = true;
        d.directory = true;
        addTreeFacts(walk, &d);
        break;
    case NodeKind::File:
        d.present = true;
        d.size = n.size;
        d.count = 1;
        break;
    case NodeKind::Other:
        d.present = true;
        break;
    }
    d.mtime = n.mtime;
    return d;
}

} // namespace

// One reconciliation of one tenant: the scan row, its working sets and its passes.
class KivsInventoryScan {
public:
    // The roots are normalised once here, and the entry keys and the containment checks both build
    // on these forms. Both trees remember their folders, which suits a scan that removes nothing
    // and meets many paths of one folder in a row. callerHasSlot tells whether the caller takes an
    // error text; it decides how detailed the recorded error code is.
    KivsInventoryScan(const KivsStorageInventory &svc, qint64 tenantId, const QString &corpId, bool callerHasSlot,
                      const KivsInventoryWalk *walk)
        : m_ledger(svc.m_config, svc.m_db)
        , m_walk(walk)
        , m_db(svc.m_db)
        , m_config(svc.m_config)
        , m_tenantId(tenantId)
        , m_corpId(corpId)
        , m_callerHasSlot(callerHasSlot)
        , m_data(svc.m_config.dataRoot, ManagedTree::Folders::Remember)
        , m_dataRoot(normalizedManagedAbsolutePath(svc.m_config.dataRoot))
        , m_archiveRoot(normalizedManagedAbsolutePath(svc.m_config.archive.rootDir))
        , m_inData(m_dataRoot)
        , m_inArchive(m_archiveRoot)
        , m_statements(svc.m_db)
    {
        // Without a configured archive root the optional stays empty, and statPath and factsOf
        // then try the data tree and the outside walk only.
        if (!m_archiveRoot.isEmpty())
            m_archive.emplace(m_archiveRoot, ManagedTree::Folders::Remember);
    }

    QJsonObject run(QString *err);

private:
    bool start();
    bool fail(const QString &code);
    bool updateCursor(const QString &data, const QString &archive);
    bool upsertEntry(const QString &role, const QString &locator, const QString &digest, qint64 artifactId,
                     const QString &classification, qint64 size, qint64 count, const QString &reason, qint64 mtime);

    // Gives task files without a content object their ledger rows first, then records the forms
    // each file has on disk. The order matters: by the time recordTaskFileForms registers an
    // artifact for a file, registerTaskFile has succeeded for it.
    bool taskFilePass();
    bool recordTaskFileForms(const FileRow &row);
    // Registers the archive and capture copies that exist on disk and links them to their archive
    // record. It must run before artifactPass, otherwise copies found here would miss the artifact
    // list and be reported as untracked.
    bool archiveRecordPass();
    // Registers the form unless a row of its type already records this place.
    bool ensureInventoryArtifact(const KivsArtifactRegistration &form, qint64 *artifactId);
    QString artifactLocatorKey(const QString &relativePath, const QString &externalPath) const;
    // Compares each artifact that is not deleted with the disk, writes its entry and fills the
    // tracked sets. The untracked walks rely on those sets being complete, so this pass has to
    // finish before them.
    bool artifactPass();
    // Ends the open transaction after writing the cursor inside it, so that the stored progress
    // and the entries it speaks of become visible together or not at all.
    bool closeBatch(qint64 counted);
    bool recordUntrackedFiles(const QString &root, const QString &role);
    // Marks the scan ready and computes its totals from the stored entries. Runs last, since
    // entries written after it would be missing from the totals.
    bool finish(QJsonObject *summary);

    // Facts of an absolute path: below a managed root through its tree, elsewhere read-only.
    NodeFacts statPath(const QString &abs) const;
    DiskFacts factsOf(const QString &abs) const;
    bool underTrackedDirectory(const QString &key) const;
    // Whether a walked entry is accounted for already: an artifact's, below an artifact's
    // directory, or listed once.
    bool accountedFor(const QString &key) const;

    bool recordUntracked(const KivsInventoryWalkEntry &e, const QString &role);

    // The statements run once per artifact or entry, compiled once for the scan.
    struct Statements {
        // Takes the scan's own connection; both statements are run on it inside the batches of
        // artifactPass.
        explicit Statements(QSqlDatabase db);
        KivsSqlStatement upsertEntry;
        KivsSqlStatement correctArtifact;
    };

    KivsContentLedger m_ledger;
    const KivsInventoryWalk *m_walk;
    QSqlDatabase m_db;
    const KivsConfig &m_config;
    qint64 m_tenantId;
    QString m_corpId;
    bool m_callerHasSlot;
    ManagedTree m_data;
    std::optional<ManagedTree> m_archive;
    // Must stay declared before m_inData, and m_archiveRoot before m_inArchive: members are
    // initialised in declaration order and the containment checks are built from these strings.
    QString m_dataRoot;
    QString m_archiveRoot;
    // Containment of the scan's paths, each folder resolved once for the whole scan.
    RootContainment m_inData;
    RootContainment m_inArchive;
    Statements m_statements;

    // Empty until start() has a usable scan row. fail() writes to the scan table only when this is
    // set.
    QString m_scanId;
    // Text of the latest failure. run() hands it to the caller, and ensureInventoryArtifact clears
    // it so that an older text is not mistaken for its own.
    QString m_error;
    // Archive records handled, kept as text because it is written to archive_cursor as it is. It
    // stays "0" until archiveRecordPass ends.
    QString m_archiveCount = QStringLiteral("0");
    // True while artifactPass holds a write transaction. It tells fail() whether there is
    // something to roll back, so it must be changed together with each begin and commit.
    bool m_batchOpen = false;
    // For each absolute path, the content object of the first artifact met there. A later artifact
    // at the same path with another content object is marked as sharing it.
    QHash<QString, qint64> m_locatorClaims;
    QSet<QString> m_trackedFiles;
    // Artifacts that are directories, such as chunk folders. Whatever lies below one is already
    // counted in the size of that artifact, so underTrackedDirectory keeps it out of the untracked
    // list.
    QSet<QString> m_trackedDirs;
    // Keys listed as untracked by this scan. With one root inside the other, a file met by both
    // walks is listed only by the first.
    QSet<QString> m_recordedUntracked;
};

KivsStorageInventory::KivsStorageInventory(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Zeroes the entries of an artifact in every scan that still shows it, not just in the latest one.
// The exists_now=1 condition makes a repeat harmless: the second call changes 0 rows and
// resolved_at keeps its first time. Returns the rows changed, or -1 with the database's text in
// dbErr.
qint64 KivsStorageInventory::markArtifactEntriesGone(QSqlDatabase db, qint64 artifactId, qint64 now, QString *dbErr)
{
    Sql q(db,
          QStringLiteral("UPDATE storage_inventory_entry SET physical_size=0, file_count=0, exists_now=0, "
                         "resolved_at=?, updated_at=? WHERE artifact_id=? AND exists_now=1"),
          {now, now, artifactId});
    return changedRows(q, dbErr);
}

// Runs one scan object from start to end; nothing of its working sets outlives the call. With a
// shared walk the untracked files come from that list, with a null one the roots are walked here.
// An empty object means failure.
QJsonObject KivsStorageInventory::reconcileStorageInventory(qint64 tenantId, const QString &corpId,
                                                            const QString &actor, QString *err,
                                                            const KivsInventoryWalk *walk) const
{
    Q_UNUSED(actor);
    KivsInventoryScan scan(*this, tenantId, corpId.trimmed(), err != nullptr, walk);
    return scan.run(err);
}

// Runs the passes strictly in order: registration, then the artifact pass, then the untracked
// walks, then the totals. Each step relies on what the earlier ones stored, and the && chain stops
// at the first one that fails.
QJsonObject KivsInventoryScan::run(QString *err)
{
    QJsonObject summary;
    // fail() returns false, so "|| fail(...)" both records the code and ends the chain. The
    // archive root is walked before the data root, matching the order in which artifactPass
    // assigns roles: with the archive inside the data root, its files are listed under "archive"
    // and passed over in the data walk.
    const bool ok = start() && taskFilePass() && archiveRecordPass() && artifactPass()
        && (updateCursor(QStringLiteral("untracked_files:0"), m_archiveCount)
                || fail(QStringLiteral("storage_inventory_untracked_cursor_failed")))
        && ((recordUntrackedFiles(m_archiveRoot, QStringLiteral("archive"))
             && recordUntrackedFiles(m_dataRoot, QStringLiteral("data")))
            || fail(QStringLiteral("storage_inventory_untracked_insert_failed")))
        && finish(&summary);
    if (!ok) {
        if (m_batchOpen)
            m_db.rollback();
        kivsSetErr(err, m_error);
        return QJsonObject();
    }
    return summary;
}

// Records why the scan ended and returns false, so callers can return its result directly. A scan
// marked 'failed' is not picked up again by start(), which resumes only scans in state
// 'reconciling'.
bool KivsInventoryScan::fail(const QString &code)
{
    // The rollback has to come before the update below. Written inside the open batch, the failed
    // mark would be undone together with the batch.
    if (m_batchOpen) {
        m_db.rollback();
        m_batchOpen = false;
    }
    m_error = code;
    if (!m_scanId.isEmpty()) {
        const qint64 now = kivsNowSecs();
        // The result is not looked at: if the mark cannot be written, m_error still carries the
        // original cause to the caller.
        Sql(m_db,
            QStringLiteral("UPDATE storage_inventory_scan SET state='failed', error_code=?, updated_at=?, finished_at=? "
                           "WHERE scan_id=?"),
            {code, now, now, m_scanId});
    }
    return false;
}

// Finds or creates the scan row. Failures here set m_error directly and do not go through fail(),
// because until the end of this method there is no scan row of this run to mark.
bool KivsInventoryScan::start()
{
    if (m_tenantId <= 0 || m_corpId.isEmpty()) {
        m_error = QStringLiteral("bad_inventory_scope");
        return false;
    }
    const qint64 now = kivsNowSecs();
    qint64 generation = 0;
    {
        // A scan left in 'reconciling' is one that reached neither finish() nor fail(), for
        // example because the process ended. The highest id wins if there are several.
        Sql q(m_db,
              QStringLiteral("SELECT scan_id, generation FROM storage_inventory_scan WHERE tenant_id=? AND corp_id=? AND "
                             "state='reconciling' ORDER BY id DESC LIMIT 1"),
              {m_tenantId, m_corpId});
        if (!q.ok()) {
            m_error = QStringLiteral("storage_inventory_resume_query_failed:%1").arg(q.error());
            return false;
        }
        if (q.next()) {
            m_scanId = q.value(0).toString();
            generation = q.value(1).toLongLong();
        }
    }
    if (!m_scanId.isEmpty()) {
        // An earlier reconciliation stopped before its end: start it again from nothing.
        const QString scanId = m_scanId;
        m_scanId.clear(); // a failed restart marks no scan
        // Deleting the old entries and resetting the row go into one transaction, so the row never
        // shows zeroed counters next to entries of the abandoned attempt. The generation rises by
        // one for each restart: a scan left at 2 continues as 3 under the same scan id.
        if (!kivsBeginWriteTransaction(m_db, &m_error, QStringLiteral("storage_inventory_resume_failed"), 5))
            return false;
        Sql del(m_db, QStringLiteral("DELETE FROM storage_inventory_entry WHERE scan_id=?"), {scanId});
        if (!del.ok()) {
            m_db.rollback();
            m_error = QStringLiteral("storage_inventory_resume_failed:%1").arg(del.error());
            return false;
        }
        Sql upd(m_db,
                QStringLiteral("UPDATE storage_inventory_scan SET generation=?, data_cursor='restart:task_files', "
                               "archive_cursor='', rows_scanned=0, tracked_bytes=0, untracked_protected_bytes=0, "
                               "conflict_bytes=0, error_code=NULL, updated_at=?, finished_at=NULL WHERE scan_id=? AND "
                               "state='reconciling'"),
                {generation + 1, now, scanId});
        if (!upd.ok()) {
            m_db.rollback();
            m_error = QStringLiteral("storage_inventory_resume_failed:%1").arg(upd.error());
            return false;
        }
        if (!kivsCommitOrRollback(m_db, &m_error, QStringLiteral("storage_inventory_resume_failed")))
            return false;
        m_scanId = scanId;
        return true;
    }
    const QString scanId = newLedgerId("INV");
    Sql ins(m_db,
            QStringLiteral("INSERT INTO storage_inventory_scan(scan_id, job_key, corp_id, tenant_id, state, data_cursor, "
                           "created_at, updated_at) VALUES(?,?,?,?,'reconciling','task_files:0',?,?)"),
            {scanId, QStringLiteral("storage_inventory:tenant:%1").arg(m_tenantId), m_corpId, m_tenantId, now, now});
    if (!ins.ok()) {
        m_error = QStringLiteral("storage_inventory_begin_failed:%1").arg(ins.error());
        return false;
    }
    m_scanId = scanId;
    return true;
}

// Unqualified names in the conflict part mean the stored row, "excluded" the new one. If artifact
// 5 holds a locator and artifact 9 claims it, the entry becomes 'conflict' with artifact_id NULL.
// A third claim stays a conflict, since comparing with NULL is never true. Only a repeat by the
// same artifact keeps its classification.
KivsInventoryScan::Statements::Statements(QSqlDatabase db)
    // Two claims on one locator merge into one conflict entry; sizes keep the larger reading.
    : upsertEntry(db, QStringLiteral(
          "INSERT INTO storage_inventory_entry(scan_id, corp_id, tenant_id, volume_role, relative_locator, "
          "locator_digest, artifact_id, classification, physical_size, file_count, exists_now, protected_reason, "
          "observed_mtime, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,1,?,?,?,?) "
          "ON CONFLICT(scan_id, volume_role, relative_locator) DO UPDATE SET "
          "artifact_id=CASE WHEN artifact_id=excluded.artifact_id THEN excluded.artifact_id ELSE NULL END, "
          "classification=CASE WHEN artifact_id=excluded.artifact_id THEN excluded.classification ELSE "
          "'conflict' END, "
          "protected_reason=CASE WHEN artifact_id=excluded.artifact_id THEN excluded.protected_reason ELSE "
          "'multiple_artifacts_share_locator' END, "
          "physical_size=MAX(physical_size, excluded.physical_size), file_count=MAX(file_count, "
          "excluded.file_count), observed_mtime=MAX(observed_mtime, excluded.observed_mtime), "
          "updated_at=excluded.updated_at"))
    // The recorded size and error follow the disk; a row whose size and error already match is
    // not written at all.
    , correctArtifact(db, QStringLiteral(
          "UPDATE content_artifact SET version=version + 1, updated_at=?, physical_size=?, error_code=? WHERE id=? "
          "AND (physical_size<>? OR COALESCE(error_code, '')<>COALESCE(?, ''))"))
{
}

// True means that the statement ran, not that a row changed: a scan no longer in 'reconciling'
// matches nothing. A null text is turned into the empty one, so callers may pass QString() for a
// cursor that has no value yet.
bool KivsInventoryScan::updateCursor(const QString &data, const QString &archive)
{
    Sql q(m_db,
          QStringLiteral("UPDATE storage_inventory_scan SET data_cursor=?, archive_cursor=?, updated_at=? WHERE "
                         "scan_id=? AND state='reconciling'"),
          {data.isNull() ? QStringLiteral("") : data, archive.isNull() ? QStringLiteral("") : archive, kivsNowSecs(),
           m_scanId});
    return q.ok();
}

// Writes or merges one entry of this scan. An artifactId of 0 becomes NULL, and NULL never equals
// NULL in the merge, so writing the same untracked file twice would turn it into a conflict.
// Callers must therefore go through accountedFor first. Negative sizes and counts are stored as 0.
bool KivsInventoryScan::upsertEntry(const QString &role, const QString &locator, const QString &digest,
                                    qint64 artifactId, const QString &classification, qint64 size, qint64 count,
                                    const QString &reason, qint64 mtime)
{
    const qint64 now = kivsNowSecs();
    KivsSqlStatement &q = m_statements.upsertEntry;
    if (!q.run({m_scanId, m_corpId, m_tenantId, role, locator, digest, nullIfNotPositive(artifactId), classification,
                qMax<qint64>(0, size), qMax<qint64>(0, count), nullIfEmpty(reason), nullIfNotPositive(mtime), now,
                now})) {
        m_error = QStringLiteral("storage_inventory_entry_upsert_failed:%1").arg(q.error());
        return false;
    }
    return true;
}

// The archive tree is asked first, so a path below both roots is read through the archive tree.
// components() refuses a root itself, so a path equal to a root is read by statOutside.
NodeFacts KivsInventoryScan::statPath(const QString &abs) const
{
    if (m_archive && m_archive->components(abs))
        return m_archive->stat(abs);
    if (m_data.components(abs))
        return m_data.stat(abs);
    return statOutside(abs);
}

DiskFacts KivsInventoryScan::factsOf(const QString &abs) const
{
    const NodeFacts n = statPath(abs);
    // Picks the tree by the same rule and order as statPath, so that the facts of an entry and the
    // walk below it start from the same root.
    const ManagedTree *tree = m_archive && m_archive->components(abs) ? &*m_archive
        : m_data.components(abs)                                      ? &m_data
                                                                      : nullptr;
    return diskFacts(n, [&](const WalkVisitor &visit) {
        return tree ? tree->walk(abs, visit) : walkOutside(abs, visit);
    });
}

// ---- Task-file pass ----

bool KivsInventoryScan::taskFilePass()
{
    // Filled completely and the query closed before anything is written, as the registrations
    // below change ledger rows on the same connection.
    QList<FileRow> rows;
    {
        Sql q(m_db,
              QStringLiteral("SELECT f.id, f.task_pk, t.src_node, t.task_id, f.file_id, "
                             "COALESCE(NULLIF(f.sha256_server, ''), NULLIF(f.sha256_client, ''), ''), f.status, "
                             "COALESCE(t.status, ''), COALESCE(c.cipher_rel_path, ''), COALESCE(c.cipher_sha256, ''), "
                             "COALESCE(f.content_object_id, 0) FROM task_file f JOIN task t ON t.id=f.task_pk LEFT JOIN "
                             "task_file_crypto c ON c.file_pk=f.id WHERE t.tenant_id=? AND t.corp_id=? ORDER BY f.id"),
              {m_tenantId, m_corpId});
        if (!q.ok())
            return fail(QStringLiteral("storage_inventory_task_files_failed:%1").arg(q.error()));
        while (q.next()) {
            FileRow r;
            r.filePk = q.value(0).toLongLong();
            r.taskPk = q.value(1).toLongLong();
            r.srcNode = q.value(2).toString();
            r.taskId = q.value(3).toString();
            r.fileId = q.value(4).toString();
            r.contentHash = q.value(5).toString();
            r.fileStatus = kivsParseTaskStatus(q.value(6).toString());
            r.taskStatus = kivsParseTaskStatus(q.value(7).toString());
            r.cipherRelPath = q.value(8).toString();
            r.cipherSha256 = q.value(9).toString();
            r.contentObjectId = q.value(10).toLongLong();
            rows << r;
        }
    }
    // All files are registered before the first form is recorded. One failure ends the whole scan
    // with the text given by registerTaskFile.
    for (const FileRow &r : rows) {
        if (r.contentObjectId > 0)
            continue;
        QString e;
        if (!KivsContentTaskFiles(m_config, m_db).registerTaskFile(r.taskPk, r.filePk, &e))
            return fail(e);
    }
    if (!updateCursor(QStringLiteral("task_files:%1").arg(rows.size()), QString()))
        return fail(QStringLiteral("storage_inventory_task_cursor_failed"));
    int done = 0;
    for (const FileRow &r : rows) {
        if (!recordTaskFileForms(r))
            return false;
        ++done;
        // Progress only: start() restarts an interrupted scan from nothing and does not continue
        // from this count.
        if (done % kProgressEvery == 0 && !updateCursor(QStringLiteral("task_artifacts:%1").arg(done), QString()))
            return fail(QStringLiteral("storage_inventory_task_cursor_failed"));
    }
    return true;
}

// Looks for each form a task file can have below its folder and registers those that exist, with a
// state chosen from the file and task status. A form missing on disk is skipped without error.
// Forms already recorded at the same place are left unchanged, so the method can run on every
// scan.
bool KivsInventoryScan::recordTaskFileForms(const FileRow &row)
{
    const QString dir = fileDir(m_config, row.srcNode, tenantStorageSegment(m_tenantId), row.taskId, row.fileId);
    if (dir.isEmpty())
        return true; // a stored segment that would leave its level: nothing of it is looked for
    const bool terminal = row.terminal();
    const bool finished = row.fileStatus == KivsTaskStatus::Finished;
    const auto relative = [&](const QString &path) { return m_inData.relative(path); };
    // Prefers the detailed text left by ensureInventoryArtifact when the caller asked for an
    // error, and falls back to the fixed code of the form otherwise.
    const auto failForm = [&](const char *code) {
        return fail(m_callerHasSlot && !m_error.isEmpty() ? m_error : QLatin1String(code));
    };
    // Receives the artifact ids, which this pass has no use for; archiveRecordPass does keep them.
    qint64 unused = 0;

    // The assembled file.
    const QString finalPath = dir + QStringLiteral("/final");
    const NodeFacts finalFacts = statPath(finalPath);
    if (finalFacts.kind != NodeKind::Missing) {
        // Terminal is tested first, so the file of a failed task is Abandoned even when a hash is
        // known. Otherwise a hash gives Verified and its absence Committed. No bytes are read
        // here: the recorded hash is taken over, not recomputed.
        const KivsManifestState manifest = terminal ? KivsManifestState::Abandoned
            : row.contentHash.isEmpty()              ? KivsManifestState::Committed
                                                     : KivsManifestState::Verified;
        // Finished is tested before terminal, so a Finished file under a Cancelled task stays
        // Durable. A Failed file becomes Reclaimable, and one still in progress is Staging.
        const KivsArtifactState state = finished ? KivsArtifactState::Durable
            : terminal                           ? KivsArtifactState::Reclaimable
                                                 : KivsArtifactState::Staging;
        if (!ensureInventoryArtifact({row.filePk, KivsArtifactType::Final, relative(finalPath), QString(),
                                     KivsVolumeRole::Data, finalFacts.size, row.contentHash, manifest, state, false},
                                     &unused))
            return failForm("storage_inventory_final_register_failed");
    }

    // The chunk directory.
    const QString chunkPath = dir + QStringLiteral("/chunk");
    if (statPath(chunkPath).kind == NodeKind::Directory) {
        qint64 size = 0;
        // Sums everything that is not a directory, which gives the chunk folder one size as a
        // single artifact. Chunks of 4, 4 and 2 bytes register as 10.
        m_data.walk(chunkPath, [&size](const WalkEntry &e) {
            if (e.kind != NodeKind::Directory)
                size += e.size;
            return true;
        });
        // Only cancellation counts here, not failure: the chunks of a failed file stay Staging,
        // while those of a cancelled or finished one become Reclaimable.
        const bool cancelled =
            row.fileStatus == KivsTaskStatus::Cancelled || row.taskStatus == KivsTaskStatus::Cancelled;
        const KivsManifestState manifest = finished ? KivsManifestState::Verified : KivsManifestState::Building;
        const KivsArtifactState state =
            finished || cancelled ? KivsArtifactState::Reclaimable : KivsArtifactState::Staging;
        if (!ensureInventoryArtifact({row.filePk, KivsArtifactType::Chunk, relative(chunkPath), QString(),
                                     KivsVolumeRole::Data, size, QString(), manifest, state, false}, &unused))
            return failForm("storage_inventory_chunk_register_failed");
    }

    // The cipher file, where the crypto row says or at its default place.
    const QString cipherRel = managedRelativePath(row.cipherRelPath);
    // A recorded path that managedRelativePath turns into nothing is treated like an absent one,
    // and the default place is looked at instead.
    const QString cipherPath = cipherRel.isEmpty() ? dir + QStringLiteral("/cipher/final.rado")
                                                   : QDir(m_dataRoot).filePath(cipherRel);
    const NodeFacts cipherFacts = statPath(cipherPath);
    if (cipherFacts.kind != NodeKind::Missing) {
        // With a recorded hash the cipher is Verified and Durable. Without one it stays Committed
        // and Durable, unless the file is terminal and has no sidecar, which makes it Abandoned
        // and Reclaimable. So a failed file without a hash but with its sidecar keeps a Durable
        // cipher with sole set.
        KivsManifestState manifest = KivsManifestState::Committed;
        KivsArtifactState state = KivsArtifactState::Durable;
        bool sole = terminal;
        if (!row.cipherSha256.isEmpty()) {
            manifest = KivsManifestState::Verified;
        } else if (terminal && statPath(cipherPath + QStringLiteral(".meta.json")).kind == NodeKind::Missing) {
            // Neither a recorded hash nor its sidecar: an encryption that never completed.
            manifest = KivsManifestState::Abandoned;
            state = KivsArtifactState::Reclaimable;
            sole = false;
        }
        const QString rel = cipherRel.isEmpty() ? relative(cipherPath) : cipherRel;
        if (!ensureInventoryArtifact({row.filePk, KivsArtifactType::Cipher, rel, QString(), KivsVolumeRole::Data,
                                     cipherFacts.size, row.cipherSha256, manifest, state, sole}, &unused))
            return failForm("storage_inventory_cipher_register_failed");
    }

    // The decrypted plain file.
    const QString plainPath = dir + QStringLiteral("/plain/final");
    const NodeFacts plainFacts = statPath(plainPath);
    // Registered as Reclaimable whatever the status of the file or task, unlike the assembled file
    // above.
    if (plainFacts.kind != NodeKind::Missing) {
        if (!ensureInventoryArtifact({row.filePk, KivsArtifactType::Plain, relative(plainPath), QString(),
                                     KivsVolumeRole::Data, plainFacts.size, row.contentHash,
                                     KivsManifestState::Verified, KivsArtifactState::Reclaimable, false}, &unused))
            return failForm("storage_inventory_plain_register_failed");
    }

    // Prepared copies, at any depth below plain/prepared. A decryption's temporary file
    // ("<copy>.tmp", renamed to the copy when complete) is its writer's: registered as a releasable copy, a
    // clean-up would delete it under the writer. It stays untracked, and so protected.
    const QString preparedDir = dir + QStringLiteral("/plain/prepared");
    if (statPath(preparedDir).kind == NodeKind::Directory) {
        // The walk only gathers; registration follows when the directories are no longer being
        // read, and can return its error straight from this method.
        QList<WalkEntry> copies;
        m_data.walk(preparedDir, [&copies](const WalkEntry &e) {
            const QString name = e.relativePath.section(QLatin1Char('/'), -1);
            // The length test leaves a file named just ".tmp" as an ordinary copy: with four
            // characters it has no name in front of the suffix. "a.tmp" has five and is passed
            // over.
            const bool temporary = name.size() > 4 && name.endsWith(QLatin1String(".tmp"));
            if ((e.kind == NodeKind::File || e.kind == NodeKind::Symlink) && !temporary)
                copies << e;
            return true;
        });
        for (const WalkEntry &c : copies) {
            const QString path = preparedDir + QLatin1Char('/') + c.relativePath;
            if (!ensureInventoryArtifact({row.filePk, KivsArtifactType::Prepared, relative(path), QString(),
                                         KivsVolumeRole::Data, c.size, QString(), KivsManifestState::Verified,
                                         KivsArtifactState::Reclaimable, false}, &unused))
                return failForm("storage_inventory_prepared_register_failed");
        }
    }
    return true;
}

// Builds the absolute path under which two rows are compared. An external path takes precedence; a
// relative one is placed below the data root. Both go through the same normalisation, so different
// spellings of one place compare equal. Empty when the row names no place.
QString KivsInventoryScan::artifactLocatorKey(const QString &relativePath, const QString &externalPath) const
{
    if (!externalPath.trimmed().isEmpty())
        return normalizedManagedAbsolutePath(externalPath);
    if (!relativePath.trimmed().isEmpty())
        return normalizedManagedAbsolutePath(QDir(m_config.dataRoot).filePath(managedRelativePath(relativePath)));
    return QString();
}

// Keeps repeated scans from adding a second row for the same file, type and place. The stored row
// wins even if the new form has another size or state; artifactPass corrects the size later. On
// success *artifactId holds the existing or the new id, on failure m_error holds the reason.
bool KivsInventoryScan::ensureInventoryArtifact(const KivsArtifactRegistration &form, qint64 *artifactId)
{
    m_error.clear();
    const QString relative = managedRelativePath(form.relativePath);
    const QString key = artifactLocatorKey(relative, form.externalPath);
    {
        CachedSql q(m_db,
                    "SELECT id, relative_path, external_path FROM content_artifact WHERE file_pk=? AND "
                    "artifact_type=? ORDER BY id",
                    {form.filePk, kivsContentText(form.type)});
        if (!q.ok()) {
            m_error = QStringLiteral("storage_inventory_artifact_query_failed:%1").arg(q.error());
            return false;
        }
        // With an empty key the rows are not compared at all, since rows without a place would
        // otherwise match each other; the ledger then decides about the form.
        while (!key.isEmpty() && q.next()) {
            if (artifactLocatorKey(q.value(1).toString(), q.value(2).toString()) == key) {
                *artifactId = q.value(0).toLongLong();
                return true; // already recorded at this place: left as it is
            }
        }
    }
    KivsArtifactRegistration a = form;
    a.relativePath = relative;
    return m_ledger.registerArtifact(a, artifactId, &m_error);
}

// ---- Archive-record pass ----

bool KivsInventoryScan::archiveRecordPass()
{
    if (!updateCursor(QStringLiteral("archive_records:0"), QString()))
        return fail(QStringLiteral("storage_inventory_archive_cursor_failed"));
    QList<ArchiveRow> rows;
    {
        Sql q(m_db,
              QStringLiteral("SELECT id, file_pk, status, archive_root, COALESCE(archive_rel_path, ''), "
                             "COALESCE(archive_sha256, ''), COALESCE(capture_rel_path, ''), COALESCE(capture_sha256, '') "
                             "FROM file_archive_record WHERE tenant_id=? AND corp_id=? AND file_pk IS NOT NULL "
                             "ORDER BY id"),
              {m_tenantId, m_corpId});
        if (!q.ok())
            return fail(QStringLiteral("storage_inventory_archive_query_failed:%1").arg(q.error()));
        while (q.next()) {
            rows << ArchiveRow{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toString(),
                               q.value(3).toString(),   q.value(4).toString(),   q.value(5).toString(),
                               q.value(6).toString(),   q.value(7).toString()};
        }
    }
    int done = 0;
    for (const ArchiveRow &r : rows) {
        const bool success = r.status == QLatin1String("success");
        // Answers an empty path for a record without a usable relative path. The callers turn that
        // into default facts of kind Missing, so such a copy is skipped instead of the archive
        // root itself being taken for it.
        const auto copyPath = [&](const QString &rel) {
            const QString managed = managedRelativePath(rel);
            return managed.isEmpty() ? QString() : QDir(r.archiveRoot).filePath(managed);
        };
        const auto failForm = [&](const char *code) {
            return fail(m_callerHasSlot && !m_error.isEmpty() ? m_error : QLatin1String(code));
        };
        qint64 archiveArtifact = 0;
        const QString archivePath = copyPath(r.archiveRelPath);
        const NodeFacts archiveFacts = archivePath.isEmpty() ? NodeFacts{} : statPath(archivePath);
        if (archiveFacts.kind != NodeKind::Missing) {
            // Only the record's status decides; a copy of a record that is not "success" is still
            // registered, but with Unknown for both values, so its bytes are known to the ledger
            // without a claim about them.
            const KivsManifestState manifest = success ? KivsManifestState::Verified : KivsManifestState::Unknown;
            const KivsArtifactState state = success ? KivsArtifactState::Verified : KivsArtifactState::Unknown;
            if (!ensureInventoryArtifact({r.filePk, KivsArtifactType::Archive, QString(), archivePath,
                                         KivsVolumeRole::Archive, archiveFacts.size, r.archiveSha256, manifest, state,
                                         false}, &archiveArtifact))
                return failForm("storage_inventory_archive_register_failed");
        }
        qint64 captureArtifact = 0;
        const QString capturePath = copyPath(r.captureRelPath);
        const NodeFacts captureFacts = capturePath.isEmpty() ? NodeFacts{} : statPath(capturePath);
        if (captureFacts.kind != NodeKind::Missing) {
            // The capture is Reclaimable only when the record succeeded. Otherwise it is kept
            // Durable and the last field is set to true.
            if (!ensureInventoryArtifact({r.filePk, KivsArtifactType::Capture, QString(), capturePath,
                                         KivsVolumeRole::Archive, captureFacts.size, r.captureSha256,
                                         KivsManifestState::Verified,
                                         success ? KivsArtifactState::Reclaimable : KivsArtifactState::Durable,
                                         !success}, &captureArtifact))
                return failForm("storage_inventory_capture_register_failed");
        }
        // Zero means that nothing was found on disk. The update then leaves both links as they
        // were, since COALESCE falls back to the stored column, and updated_at does not move
        // either.
        const bool any = archiveArtifact > 0 || captureArtifact > 0;
        Sql link(m_db,
                 QStringLiteral("UPDATE file_archive_record SET archive_artifact_id=COALESCE(?, archive_artifact_id), "
                                "capture_artifact_id=COALESCE(?, capture_artifact_id), "
                                "updated_at=CASE WHEN ? THEN ? ELSE updated_at END WHERE id=?"),
                 {nullIfNotPositive(archiveArtifact), nullIfNotPositive(captureArtifact), any ? 1 : 0, kivsNowSecs(),
                  r.id});
        if (!link.ok())
            return fail(QStringLiteral("storage_inventory_archive_link_failed:%1").arg(link.error()));
        ++done;
        // data_cursor gets the number of records done and archive_cursor the id of the last one;
        // when the pass ends, m_archiveCount replaces the id with the total.
        if (done % kProgressEvery == 0
            && !updateCursor(QStringLiteral("archive_records:%1").arg(done), QString::number(r.id)))
            return fail(QStringLiteral("storage_inventory_archive_cursor_failed"));
    }
    m_archiveCount = QString::number(done);
    return true;
}

// ---- Artifact pass ----

bool KivsInventoryScan::closeBatch(qint64 counted)
{
    // Runs while the batch is still marked open, so a failure here makes fail() roll the batch
    // back.
    if (!updateCursor(QStringLiteral("registered_artifacts:%1").arg(counted), m_archiveCount))
        return fail(QStringLiteral("storage_inventory_artifact_cursor_failed"));
    m_batchOpen = false; // committed, or rolled back by the failed commit
    QString e;
    if (!kivsCommitOrRollback(m_db, &e, QStringLiteral("storage_inventory_artifact_batch_commit_failed")))
        return fail(e);
    return true;
}

// Transactions are opened on demand and closed after each 1000 counted artifacts. 2500 artifacts
// commit at 1000, 2000 and 2500, so a failure at 2300 loses only the entries since 2000, and other
// writers get a turn between batches.
bool KivsInventoryScan::artifactPass()
{
    if (!updateCursor(QStringLiteral("registered_artifacts:0"), m_archiveCount))
        return fail(QStringLiteral("storage_inventory_artifact_cursor_failed"));
    QList<ArtifactRow> artifacts;
    {
        Sql q(m_db,
              QStringLiteral("SELECT id, content_object_id, artifact_type, relative_path, external_path, "
                             "COALESCE(volume_role, ''), physical_accounting FROM content_artifact WHERE tenant_id=? AND "
                             "state<>'deleted' ORDER BY id"),
              {m_tenantId});
        if (!q.ok())
            return fail(QStringLiteral("storage_inventory_artifact_list_failed:%1").arg(q.error()));
        while (q.next()) {
            artifacts << ArtifactRow{q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toString(),
                                     q.value(3).toString(),   q.value(4).toString(),   q.value(5).toString(),
                                     q.value(6).toString()};
        }
    }
    qint64 counted = 0;
    for (const ArtifactRow &a : artifacts) {
        // Skipped before a batch is opened and not counted, so a tenant with only such artifacts
        // opens no transaction here.
        if (a.accounting == QLatin1String("container"))
            continue; // bytes held inside the database
        if (!m_batchOpen) {
            QString e;
            if (!beginImmediateWithRetry(m_db, &e))
                return fail(QStringLiteral("storage_inventory_artifact_batch_begin_failed:%1").arg(e));
            m_batchOpen = true;
        }
        // This key identifies the artifact for the claims, the tracked sets and the walks. It must
        // have the same normalised form as the keys built by walkEntry, or a tracked file would
        // also be listed as untracked.
        const QString key = normalizedManagedAbsolutePath(
            a.relativePath.isEmpty() ? a.externalPath : QDir(m_config.dataRoot).filePath(a.relativePath));

        QString role;
        QString locator;
        bool unsafe = false;
        // Within a root (checked once, links resolved), the locator is the lexical remainder.
        const auto below = [&key](const QString &root) { return managedRelativePath(QDir(root).relativeFilePath(key)); };
        // The archive root is tried first, so a path inside both roots gets the role "archive". An
        // empty archive root is skipped rather than asked.
        if (!m_archiveRoot.isEmpty() && m_inArchive.contains(key)) {
            role = QStringLiteral("archive");
            locator = below(m_archiveRoot);
        } else if (m_inData.contains(key)) {
            role = QStringLiteral("data");
            locator = below(m_dataRoot);
        } else {
            role = a.volumeRole.isEmpty() ? QStringLiteral("unknown") : a.volumeRole;
            // The artifact id makes the locator unique. Artifacts outside the roots therefore
            // never merge on the entry table's key, even when they have the same path; the claim
            // check below is what finds those.
            locator = QStringLiteral("outside-managed-root/%1").arg(a.id);
            unsafe = true;
        }

        // An artifact without any path has nothing to look up and counts as not present.
        const DiskFacts disk = key.isEmpty() ? DiskFacts{} : factsOf(key);
        unsafe = unsafe || disk.unsafe;
        // A recorded place is listed once: the untracked walk passes over it (a recorded link
        // included, which would otherwise meet its own entry as a second claim).
        if (disk.directory)
            m_trackedDirs.insert(key);
        else if (disk.present)
            m_trackedFiles.insert(key);

        bool shared = false;
        const auto claim = m_locatorClaims.constFind(key);
        // The first artifact at a path only registers its claim and is not marked itself. If
        // content objects 7 and 8 both name one path, the one with the lower artifact id passes
        // and the second is marked shared. Two artifacts of the same content object are not shared
        // here, but the merge in upsertEntry still turns their common entry into a conflict.
        if (claim != m_locatorClaims.constEnd() && *claim > 0)
            shared = *claim != a.contentObjectId;
        else
            m_locatorClaims.insert(key, a.contentObjectId);

        // The locator columns never change once written: the digest of the row listed is the
        // artifact's.
        const QString digest = locatorDigestOf(a.type, a.relativePath, a.externalPath, a.volumeRole, a.accounting);

        // Decides only whether the artifact's error is cleared; the entry's classification follows
        // its own rule below.
        const bool clean = disk.present && !unsafe && !shared;
        // Missing bytes alone do not make a conflict: the entry stays "tracked" with size 0 and
        // the reason artifact_bytes_missing.
        const QString classification = !unsafe && !shared ? QStringLiteral("tracked") : QStringLiteral("conflict");
        // One reason is kept, tested in this order. An artifact outside the roots whose file is
        // gone is reported as missing, though it is classified as a conflict because of its place.
        const QString reason = !disk.present ? QStringLiteral("artifact_bytes_missing")
            : unsafe                         ? QStringLiteral("artifact_locator_unsafe")
            : shared                         ? QStringLiteral("multiple_content_objects_share_locator")
                                             : QString();

        if (!upsertEntry(role, locator, digest, a.id, classification, disk.size, disk.count, reason, disk.mtime))
            return fail(m_callerHasSlot ? m_error : QStringLiteral("storage_inventory_entry_insert_failed"));

        // NULL when nothing is wrong, which removes an error left by an earlier scan.
        const QVariant error = clean ? QVariant() : QVariant(reason);
        KivsSqlStatement &fix = m_statements.correctArtifact;
        // Size and error are bound twice, once as new values and once for the comparison that
        // skips unchanged rows. Missing bytes set the recorded size to 0.
        if (!fix.run({kivsNowSecs(), disk.size, error, a.id, disk.size, error}))
            return fail(QStringLiteral("storage_inventory_artifact_update_failed:%1").arg(fix.error()));

        ++counted;
        if (counted % kProgressEvery == 0 && !closeBatch(counted))
            return false;
    }
    // Nothing is open when no artifact was counted or when the count ended exactly on a full
    // batch; an extra commit would then have no transaction to end.
    return !m_batchOpen || closeBatch(counted);
}

// ---- Untracked walk ----

bool KivsInventoryScan::underTrackedDirectory(const QString &key) const
{
    if (m_trackedDirs.isEmpty())
        return false;
    // Tests each parent folder from the deepest up, never the key itself. For "/a/b/c" it looks up
    // "/a/b" and then "/a". It stops at the leading slash, which also keeps the next search from
    // starting at -1, a position Qt reads as the last character.
    for (int slash = key.lastIndexOf(QLatin1Char('/')); slash > 0; slash = key.lastIndexOf(QLatin1Char('/'), slash - 1)) {
        if (m_trackedDirs.contains(key.left(slash)))
            return true;
    }
    return false;
}

namespace {

// The entry a walk of `tree` met, with its locator; false for an entry the inventory never lists
// (not a file or link, or a link leading out of the root).
bool walkEntry(const KivsContentLedger &ledger, const ManagedTree &tree, const WalkEntry &e,
               KivsInventoryWalkEntry *out)
{
    if (e.kind != NodeKind::File && e.kind != NodeKind::Symlink)
        return false;
    // Joined by hand from the tree's normalised root, so it matches the keys of the tracked sets
    // without normalising each walked path again.
    const QString key = tree.root() + QLatin1Char('/') + e.relativePath;
    // A regular file reached without links is inside the root as it stands; a link is judged by
    // where it leads, and one leading out of the root has no locator here.
    const QString locator = e.kind == NodeKind::File ? managedRelativePath(e.relativePath)
                                                     : ledger.relativePathWithinRoot(key, tree.root());
    if (locator.isEmpty())
        return false;
    *out = {key, locator, e.kind == NodeKind::Symlink, e.size, e.mtime};
    return true;
}

} // namespace

// Asked before each untracked entry is written. Without it a registered file met by the walk would
// merge with its own entry, which has an artifact id, and become a conflict.
bool KivsInventoryScan::accountedFor(const QString &key) const
{
    return m_trackedFiles.contains(key) || m_recordedUntracked.contains(key) || underTrackedDirectory(key);
}

// Lists one entry that no artifact accounts for. A link is a conflict, a regular file is protected
// as untracked. The digest is taken over role, line feed and locator, so the same locator under
// the two roles gives two digests. An entry already accounted for is a success, not an error.
bool KivsInventoryScan::recordUntracked(const KivsInventoryWalkEntry &e, const QString &role)
{
    if (accountedFor(e.key))
        return true;
    if (!upsertEntry(role, e.locator, sha256Hex(role + QLatin1Char('\n') + e.locator), 0,
                     e.link ? QStringLiteral("conflict") : QStringLiteral("untracked_protected"), e.size, 1,
                     e.link ? QStringLiteral("untracked_symbolic_link") : QStringLiteral("untracked_managed_file"),
                     e.mtime))
        return false;
    // Only after the entry is stored, so a failed write does not leave the key marked as listed.
    m_recordedUntracked.insert(e.key);
    return true;
}

// Lists what the artifact pass did not claim below one root, from the shared walk if there is one
// and from a walk of its own otherwise. An empty or absent root has nothing to list and succeeds.
// False means that an entry could not be written.
bool KivsInventoryScan::recordUntrackedFiles(const QString &root, const QString &role)
{
    if (root.trimmed().isEmpty())
        return true;
    if (m_walk) {
        const QList<KivsInventoryWalkEntry> *entries = m_walk->entries(role, m_tenantId);
        // Null means that the root could not be walked, which ends this role the same way as an
        // absent directory does below.
        if (!entries)
            return true;
        // The shared walk was taken before the first tenant's pass and may be minutes old by this
        // tenant's turn: an entry is listed as it stands now, and not at all once it is gone, so
        // bytes released meanwhile (a chunk folder after finalisation, a prepared copy) are not
        // counted as untracked usage.
        for (const KivsInventoryWalkEntry &e : *entries) {
            // Checked here as well as in recordUntracked, which saves the stat for files that are
            // already tracked.
            if (accountedFor(e.key))
                continue;
            const NodeFacts now = statPath(e.key);
            // The kind must still match as well: a file replaced by a link since the walk is not
            // listed in this scan, because its recorded locator was judged as a file.
            if (now.kind != (e.link ? NodeKind::Symlink : NodeKind::File))
                continue;
            KivsInventoryWalkEntry current = e;
            current.size = now.size;
            current.mtime = now.mtime;
            if (!recordUntracked(current, role))
                return false;
        }
        return true;
    }
    const ManagedTree tree(root);
    if (!tree.isOpen())
        return true; // no such directory: nothing to list
    // The slashes on both sides make the segment match whole components only, so that of tenant 1
    // is not found inside that of tenant 12. The locator is wrapped in slashes for the same
    // reason, which lets a first or last component match.
    const QString needle = QStringLiteral("/%1/").arg(tenantStorageSegment(m_tenantId));
    // Kept apart from the walk's own result, which is also false when some folder could not be
    // read. Only a failed write makes this method fail.
    bool ok = true;
    tree.walk(tree.root(), [&](const WalkEntry &w) {
        KivsInventoryWalkEntry e;
        if (!walkEntry(m_ledger, tree, w, &e) || !(QLatin1Char('/') + e.locator + QLatin1Char('/')).contains(needle))
            return true;
        ok = recordUntracked(e, role);
        return ok;
    });
    return ok;
}

// Takes the walk at the first request and answers later ones from memory, so many tenants share
// one pass over the disk. Null means that the root was not walked; a walked root without files of
// the tenant gives an empty list instead. The pointer refers into this object and is valid only as
// long as it lives.
const QList<KivsInventoryWalkEntry> *KivsInventoryWalk::entries(const QString &role, qint64 tenantId) const
{
    if (!m_taken) {
        m_taken = true;
        if (m_take)
            m_take(&m_data, &m_archive);
    }
    const Root &r = role == QLatin1String("archive") ? m_archive : m_data;
    if (!r.walked)
        return nullptr;
    // Static, because the address returned for a tenant without files must outlive the call.
    static const QList<KivsInventoryWalkEntry> none;
    const auto it = r.byTenant.constFind(tenantId);
    return it == r.byTenant.constEnd() ? &none : &it.value();
}

namespace {

// Every file and link below one root, sorted by the tenants whose segment its locator holds (a
// file may hold several).
void walkManagedRoot(const KivsContentLedger &ledger, const QString &root, KivsInventoryWalk::Root *into)
{
    if (root.trimmed().isEmpty())
        return;
    const ManagedTree tree(root);
    if (!tree.isOpen())
        return;
    // Set once the root is open, before any entry is met, so an empty root still counts as walked.
    into->walked = true;
    tree.walk(tree.root(), [&](const WalkEntry &w) {
        KivsInventoryWalkEntry e;
        if (!walkEntry(ledger, tree, w, &e))
            return true;
        // Every tenant whose segment is one of the locator's components, each once.
        QSet<qint64> tenants;
        // An entry whose locator names two tenants is added to the lists of both, and each
        // tenant's scan then judges it on its own. A component repeated in one path adds it once.
        for (const QString &part : e.locator.split(QLatin1Char('/'))) {
            if (!part.startsWith(QLatin1String("tenant-")))
                continue;
            bool ok = false;
            const qint64 id = part.mid(7).toLongLong(&ok);
            // The number is turned back into a segment and compared with the component, so a name
            // that merely parses as a number but is spelled differently from the real segment
            // belongs to no tenant.
            if (ok && tenantStorageSegment(id) == part && !tenants.contains(id)) {
                tenants.insert(id);
                into->byTenant[id].append(e);
            }
        }
        return true;
    });
}

} // namespace

// Returns at once without touching the disk; the roots are read when entries() is first called.
std::shared_ptr<const KivsInventoryWalk> KivsStorageInventory::walkInventoryRoots() const
{
    const KivsConfig &config = m_config;
    const QSqlDatabase db = m_db;
    // The configuration is captured by reference and the database handle by value, so the
    // configuration object must live at least until the first call of entries().
    return std::make_shared<KivsInventoryWalk>([&config, db](KivsInventoryWalk::Root *data,
                                                             KivsInventoryWalk::Root *archive) {
        const KivsContentLedger ledger(config, db);
        walkManagedRoot(ledger, normalizedManagedAbsolutePath(config.archive.rootDir), archive);
        walkManagedRoot(ledger, normalizedManagedAbsolutePath(config.dataRoot), data);
    });
}

// ---- Finish ----

bool KivsInventoryScan::finish(QJsonObject *summary)
{
    const qint64 now = kivsNowSecs();
    // A subquery tied to the scan row being updated; the classification is filled in later, once
    // for each of the three totals. A classification without entries gives 0 instead of NULL.
    const QString sum = QStringLiteral("(SELECT COALESCE(SUM(physical_size), 0) FROM storage_inventory_entry WHERE "
                                       "scan_id=storage_inventory_scan.scan_id AND classification='%1')");
    // The counts and sums are computed in the same statement that sets 'ready', so a ready scan
    // never shows totals that are still to come.
    Sql done(m_db,
             QStringLiteral("UPDATE storage_inventory_scan SET state='ready', data_cursor='complete', "
                            "archive_cursor='complete', rows_scanned=(SELECT COUNT(*) FROM storage_inventory_entry "
                            "WHERE scan_id=storage_inventory_scan.scan_id), tracked_bytes=%1, "
                            "untracked_protected_bytes=%2, conflict_bytes=%3, error_code=NULL, updated_at=?, "
                            "finished_at=? WHERE scan_id=?")
                 .arg(sum.arg(QLatin1String("tracked")), sum.arg(QLatin1String("untracked_protected")),
                      sum.arg(QLatin1String("conflict"))),
             {now, now, m_scanId});
    if (!done.ok())
        return fail(QStringLiteral("storage_inventory_finish_failed:%1").arg(done.error()));
    // Read back from the row, so the summary and the table agree. The byte totals and the tenant
    // id go into the summary as text, because JSON numbers handled as doubles are exact only up to
    // 2^53.
    Sql read(m_db,
             QStringLiteral("SELECT rows_scanned, tracked_bytes, untracked_protected_bytes, conflict_bytes, created_at, "
                            "finished_at FROM storage_inventory_scan WHERE scan_id=?"),
             {m_scanId});
    if (!read.ok() || !read.next())
        return fail(QStringLiteral("storage_inventory_result_failed"));
    *summary = QJsonObject{
        {QStringLiteral("scanId"), m_scanId},
        {QStringLiteral("state"), QStringLiteral("ready")},
        {QStringLiteral("corpId"), m_corpId},
        {QStringLiteral("tenantId"), QString::number(m_tenantId)},
        {QStringLiteral("rowsScanned"), read.value(0).toInt()},
        {QStringLiteral("trackedBytes"), QString::number(read.value(1).toLongLong())},
        {QStringLiteral("untrackedProtectedBytes"), QString::number(read.value(2).toLongLong())},
        {QStringLiteral("conflictBytes"), QString::number(read.value(3).toLongLong())},
        {QStringLiteral("createdAt"), read.value(4).toLongLong()},
        {QStringLiteral("finishedAt"), read.value(5).toLongLong()},
    };
    return true;
}
