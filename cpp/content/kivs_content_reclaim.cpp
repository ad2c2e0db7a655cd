// Artifact reclaim and convergence: releasing an artifact's bytes under version checks, the
// removal of the bytes themselves, and the convergence of a file or task to what it still needs.
#include "content/kivs_content_fs.h"
#include "content/kivs_content_internal.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_reclaim.h"
#include "content/kivs_content_paths.h"
#include "db/kivs_db_durable.h"

#include <QJsonArray>

using namespace kivscontent;

namespace {

// Reasons that the state "deleting" itself produces; a resumed release disregards them.
const QStringList kInFlightReasons{
    QStringLiteral("artifact_not_available"),         QStringLiteral("prepared_not_released"),
    QStringLiteral("preview_not_released"),           QStringLiteral("artifact_not_marked_reclaimable"),
    QStringLiteral("artifact_not_reclaimable"),       QStringLiteral("uncommitted_archive_not_released"),
    QStringLiteral("cancelled_upload_not_released"),
};

// A "deleting" row this much older than now was left by a release that stopped between its mark
// and its last statement; younger ones may still be in flight on another thread.
constexpr qint64 kStaleDeletingSeconds = 300;

// Besides collecting a reason, this clears `eligible`, even when the reason is empty or already
// listed. The restore step of a resumed release relies on that: it passes an empty reason when the
// record already holds the real ones.
void addReason(KivsArtifactEligibility *rec, const QString &reason)
{
    if (!reason.isEmpty() && !rec->protectedReasons.contains(reason))
        rec->protectedReasons << reason;
    rec->eligible = false;
}

using DurableCommitScope = KivsDurableCommitScope;

// The row facts a resumed release starts from.
struct DeletingRow {
    qint64 version = 0;
    QString type;
    QString state;
    // A NULL tenant is read as 0, so a request for a specific tenant never matches such a row.
    qint64 tenantId = 0;
    qint64 physicalSize = 0;
    // In seconds, on the same scale as kivsNowSecs(); the age test of completeStaleDeleting
    // compares the two directly.
    qint64 updatedAt = 0;
};

// A failed query and a missing row look the same here. Both recovery methods answer either by
// leaving `applied` false, so reclaimArtifact goes on to its ordinary evaluation.
std::optional<DeletingRow> readRow(QSqlDatabase db, qint64 artifactId)
{
    CachedSql q(db,
                "SELECT version, artifact_type, state, COALESCE(tenant_id, 0), physical_size, updated_at "
                "FROM content_artifact WHERE id=?",
          {artifactId});
    if (!q.ok() || !q.next())
        return std::nullopt;
    return DeletingRow{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                       q.value(3).toLongLong(), q.value(4).toLongLong(), q.value(5).toLongLong()};
}

// A request of zero or less means any tenant: 0 matches a row of tenant 7, while 5 matches only a
// row of tenant 5.
bool tenantMatches(qint64 requested, qint64 rowTenant) { return requested <= 0 || requested == rowTenant; }

} // namespace

KivsContentReclaim::KivsContentReclaim(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Two results come back. `applied` says whether this method took charge of the row, the return
// value whether that went well. False with `applied` false means "not a release to resume" and
// leaves `err` alone; false with `applied` true is a real error, and the caller must not start a
// second release.
bool KivsContentReclaim::resumeDeletingRelease(qint64 artifactId, qint64 tenantId, qint64 expectedVersion,
                                               const KivsReclaimExpectation *planChecks,
                                               KivsArtifactEligibility *eligibility, QString *err,
                                               bool *applied) const
{
    const KivsContentLedger ledger(m_config, m_db);
    *applied = false;
    const std::optional<DeletingRow> row = readRow(m_db, artifactId);
    // The mark raises the version by one, so a plan made at version 7 recognises its own
    // interrupted release only as "deleting" at version 8. Any other version means that something
    // else has changed the row since.
    if (!row || row->state != QLatin1String("deleting") || row->version != expectedVersion + 1
        || !tenantMatches(tenantId, row->tenantId))
        return false;
    *applied = true;
    const qint64 deletingVersion = expectedVersion + 1;

    KivsArtifactEligibility rec;
    rec.artifactId = artifactId;
    rec.artifactVersion = deletingVersion;
    rec.artifactType = row->type;
    rec.candidateBytes = row->physicalSize;

    // Gives the artifact up unreleased: the row returns to "reclaimable" one version on, and the
    // answer is true because a protected artifact is no error. It must run before any byte is
    // removed, since it declares the artifact present again.
    const auto restore = [&](const QString &reason) {
        Sql q(m_db,
              QStringLiteral("UPDATE content_artifact SET state='reclaimable', version=version + 1, updated_at=? "
                             "WHERE id=? AND state='deleting' AND version=?"),
              {kivsNowSecs(), artifactId, deletingVersion});
        // No row changed means that another writer moved the row on after it was read. The
        // caller's record is then left unfilled, because its facts no longer describe the row.
        if (!q.ok() || q.rows() != 1) {
            kivsSetErr(err, q.ok() ? QStringLiteral("artifact_delete_recovery_restore_conflict")
                                   : QStringLiteral("artifact_delete_recovery_restore_failed:%1").arg(q.error()));
            return false;
        }
        addReason(&rec, reason);
        rec.protectedReasons.removeDuplicates();
        rec.artifactVersion = expectedVersion + 2;
        if (eligibility)
            *eligibility = rec;
        return true;
    };

    // The type and the locator are compared before anything is evaluated, so a row that has come
    // to point at other bytes since the plan is restored rather than released. A stale row
    // completed without a plan passes null and skips this.
    if (planChecks) {
        if (row->type != planChecks->artifactType)
            return restore(QStringLiteral("artifact_type_changed_since_plan"));
        const QString digest = ledger.artifactLocatorDigest(artifactId);
        if (digest.isEmpty())
            return restore(QStringLiteral("artifact_locator_unavailable_since_plan"));
        if (digest != planChecks->locatorDigest)
            return restore(QStringLiteral("artifact_locator_changed_since_plan"));
    }

    // The row is still "deleting" while it is evaluated, so the evaluation also reports reasons
    // that the mark itself caused. Those are struck out and eligibility is worked out again from
    // the rest: with only "artifact_not_available" the release goes on, with one further reason
    // outside the list the artifact is restored.
    const KivsArtifactEligibility fresh = evaluateArtifact(artifactId);
    rec.reclaimAction = fresh.reclaimAction;
    rec.protectedReasons = fresh.protectedReasons;
    for (const QString &r : kInFlightReasons)
        rec.protectedReasons.removeAll(r);
    rec.protectedReasons.removeDuplicates();
    rec.eligible = rec.protectedReasons.isEmpty();
    if (!rec.eligible)
        return restore(QString());

    QString deleteErr;
    if (!deleteArtifactBytes(rec, &deleteErr)) {
        // The removal error goes both onto the row and to the caller. The state and version in the
        // condition keep this from overwriting a row that has moved on meanwhile.
        Sql(m_db,
            QStringLiteral("UPDATE content_artifact SET state='failed', error_code=?, version=version + 1, updated_at=? "
                           "WHERE id=? AND state='deleting' AND version=?"),
            {deleteErr, kivsNowSecs(), artifactId, deletingVersion});
        kivsSetErr(err, deleteErr);
        return false;
    }
    const qint64 now = kivsNowSecs();
    Sql done(m_db,
             QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, deleted_at=?, updated_at=?, "
                            "version=version + 1, error_code=NULL WHERE id=? AND state='deleting' AND version=?"),
             {now, now, artifactId, deletingVersion});
    // By now the bytes are gone, so restoring is no longer possible. A conflict or a database
    // error is reported and the row is left as it stands.
    if (!done.ok() || done.rows() != 1) {
        kivsSetErr(err, done.ok() ? QStringLiteral("artifact_delete_recovery_state_conflict")
                                  : QStringLiteral("artifact_delete_recovery_commit_failed:%1").arg(done.error()));
        return false;
    }
    // The whole path for a plan at version 7: 8 when marked, 9 when deleted or restored.
    rec.artifactVersion = expectedVersion + 2;
    rec.candidateBytes = row->physicalSize;
    if (eligibility)
        *eligibility = rec;
    return true;
}

// Recovery without a plan, where the age of the mark takes the place of the version check. It
// first asks the disk whether the removal had already happened, and hands over to
// resumeDeletingRelease when that cannot be shown.
bool KivsContentReclaim::completeStaleDeleting(qint64 artifactId, qint64 tenantId,
                                               KivsArtifactEligibility *eligibility, QString *err,
                                               bool *applied) const
{
    const KivsContentLedger ledger(m_config, m_db);
    *applied = false;
    const std::optional<DeletingRow> row = readRow(m_db, artifactId);
    // The limit itself counts as stale: when now is 1000, a row last updated at 700 is taken up
    // and one updated at 701 is left alone.
    if (!row || row->state != QLatin1String("deleting") || row->updatedAt > kivsNowSecs() - kStaleDeletingSeconds
        || !tenantMatches(tenantId, row->tenantId))
        return false;

    // Bytes already gone (the release removed them and stopped before its last statement):
    // record what the disk says.
    KivsReclaimAction action = KivsReclaimAction::Unset;
    const QString path = ledger.pathForArtifact(artifactId, nullptr, &action);
    // Only a path on disk can show that the bytes are gone. Content cleared inside the database
    // has no file to look for, and an empty path says nothing, so both go to the full evaluation
    // below.
    if (!path.isEmpty() && action != KivsReclaimAction::ClearSqlite) {
        const bool archive =
            !m_config.archive.rootDir.isEmpty() && ledger.pathWithinRoot(path, m_config.archive.rootDir);
        const ManagedTree tree(archive ? m_config.archive.rootDir : m_config.dataRoot);
        // Only a definite "missing" closes the row here; any other kind of node goes through
        // evaluation again.
        if (tree.stat(path).kind == NodeKind::Missing) {
            const qint64 now = kivsNowSecs();
            Sql done(m_db,
                     QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, deleted_at=?, "
                                    "updated_at=?, version=version + 1, error_code=NULL WHERE id=? AND "
                                    "state='deleting' AND version=?"),
                     {now, now, artifactId, row->version});
            // `applied` is set only on the branches that settle the matter. A database error stops
            // the caller, whereas a row changed in between leaves `applied` false and so sends
            // reclaimArtifact on to its ordinary path.
            if (!done.ok()) {
                *applied = true;
                kivsSetErr(err, QStringLiteral("artifact_delete_recovery_commit_failed:%1").arg(done.error()));
                return false;
            }
            if (done.rows() != 1)
                return false; // changed meanwhile: judge it afresh
            *applied = true;
            // The record is built by hand because no evaluation took place. The version is the one
            // just written, and the size is the one read before the row was set to 0.
            KivsArtifactEligibility rec;
            rec.artifactId = artifactId;
            rec.artifactVersion = row->version + 1;
            rec.eligible = true;
            rec.artifactType = row->type;
            rec.candidateBytes = row->physicalSize;
            rec.reclaimAction = action;
            if (eligibility)
                *eligibility = rec;
            return true;
        }
    }
    // Bytes still there: evaluate again and release or restore, as a resumed release does.
    return resumeDeletingRelease(artifactId, tenantId, row->version - 1, nullptr, eligibility, err, applied);
}

// Recovery of an interrupted release comes first, then the ordinary course: evaluate, compare with
// the plan, mark the row, remove the bytes, record the end. The mark precedes the removal so that
// a stop in between leaves a "deleting" row which a later call can recognise and finish.
bool KivsContentReclaim::reclaimArtifact(qint64 artifactId, const QString &cleanupRunId,
                                         KivsArtifactEligibility *eligibility, QString *err, qint64 tenantId,
                                         const KivsReclaimExpectation &expect) const
{
    const KivsContentLedger ledger(m_config, m_db);
    bool applied = false;
    bool handled = false;
    // A full expectation resumes by version, and no version at all resumes by age. A version given
    // without a type or digest tries neither, and a "deleting" row then simply meets the
    // evaluation below.
    if (expect.version > 0 && !expect.artifactType.isEmpty() && !expect.locatorDigest.isEmpty())
        handled = resumeDeletingRelease(artifactId, tenantId, expect.version, &expect, eligibility, err, &applied);
    else if (expect.version <= 0)
        handled = completeStaleDeleting(artifactId, tenantId, eligibility, err, &applied);
    // Test `applied`, not `handled`: a false `handled` alone cannot tell an error from a row that
    // needed no recovery.
    if (applied)
        return handled;

    const auto recordItem = [&](const KivsArtifactEligibility &rec, const QString &status, const QString &error) {
        if (!cleanupRunId.isEmpty())
            markCleanupItem(cleanupRunId, rec, status, error);
    };
    const auto protectedResult = [&](const KivsArtifactEligibility &rec) {
        recordItem(rec, QStringLiteral("protected"), QString());
        if (eligibility)
            *eligibility = rec;
        return true;
    };

    KivsArtifactEligibility rec = evaluateArtifact(artifactId);
    // A mismatch with the plan is added as one more protection reason, so the caller sees it
    // beside those the evaluation found and gets true, not an error.
    if (expect.version > 0 && expect.version != rec.artifactVersion)
        addReason(&rec, QStringLiteral("artifact_version_changed_since_plan"));
    if (!expect.artifactType.isEmpty() && expect.artifactType != rec.artifactType)
        addReason(&rec, QStringLiteral("artifact_type_changed_since_plan"));
    if (!expect.locatorDigest.isEmpty()) {
        const QString digest = ledger.artifactLocatorDigest(artifactId);
        if (digest.isEmpty())
            addReason(&rec, QStringLiteral("artifact_locator_unavailable_since_plan"));
        else if (digest != expect.locatorDigest)
            addReason(&rec, QStringLiteral("artifact_locator_changed_since_plan"));
    }
    if (!rec.eligible)
        return protectedResult(rec);

    qint64 marked = 0;
    bool markOk = false;
    {
        const DurableCommitScope durable(m_db);
        // A download or job that leased the bytes since they were judged keeps them: the lease
        // does not change the artifact's version, so the mark looks for it itself.
        const qint64 now = kivsNowSecs();
        // The version in the condition ties the mark to the evaluation: had the row moved from 7
        // to 8 since, nothing would match. A lease blocks the mark while it is active and
        // unexpired, whether it names this artifact or, with a NULL artifact_id, the whole content
        // object. The tenant is bound twice, once for the "any tenant" test and once for the
        // comparison.
        Sql mark(m_db,
                 QStringLiteral("UPDATE content_artifact SET state='deleting', version=version + 1, updated_at=? "
                                "WHERE id=? AND version=? AND state<>'deleted' AND (?<=0 OR tenant_id=?) AND NOT "
                                "EXISTS(SELECT 1 FROM processing_lease l WHERE "
                                "l.content_object_id=content_artifact.content_object_id AND l.state='active' AND "
                                "l.expires_at>? AND (l.artifact_id IS NULL OR l.artifact_id=content_artifact.id))"),
                 {now, artifactId, rec.artifactVersion, tenantId, tenantId, now});
        markOk = mark.ok();
        marked = mark.ok() ? mark.rows() : 0;
    }
    if (!markOk || marked < 1) {
        // An unmatched mark does not say which condition failed, so the artifact is evaluated
        // again to report its present reasons. A reason is then added in every case, which keeps
        // the record from saying "eligible" for something that was not released.
        KivsArtifactEligibility again = evaluateArtifact(artifactId);
        bool otherTenant = false;
        if (tenantId > 0) {
            Sql t(m_db, QStringLiteral("SELECT tenant_id FROM content_artifact WHERE id=?"), {artifactId});
            otherTenant = t.ok() && t.next() && t.value(0).toLongLong() != tenantId;
        }
        addReason(&again, otherTenant ? QStringLiteral("artifact_outside_requested_tenant")
                                      : QStringLiteral("artifact_changed_during_revalidation"));
        return protectedResult(again);
    }

    QString deleteErr;
    // From here the row is marked, so each outcome has to move it on: "failed" with the error
    // code, or "deleted" below.
    if (!deleteArtifactBytes(rec, &deleteErr)) {
        Sql(m_db,
            QStringLiteral("UPDATE content_artifact SET state='failed', error_code=?, version=version + 1, updated_at=? "
                           "WHERE id=?"),
            {deleteErr, kivsNowSecs(), artifactId});
        recordItem(rec, QStringLiteral("failed"), deleteErr);
        kivsSetErr(err, deleteErr);
        return false;
    }
    const qint64 now = kivsNowSecs();
    Sql done(m_db,
             QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, deleted_at=?, "
                            "version=version + 1, updated_at=?, error_code=NULL WHERE id=? AND state='deleting'"),
             {now, now, artifactId});
    if (!done.ok()) {
        // The bytes are gone and the row stays "deleting"; a later reclaim completes it.
        kivsSetErr(err, QStringLiteral("artifact_delete_commit_failed:%1").arg(done.error()));
        return false;
    }
    // The item and the record keep the version that was evaluated: for v = 7 they say 7, while the
    // row itself has reached 9.
    recordItem(rec, QStringLiteral("released"), QString());
    if (eligibility)
        *eligibility = rec;
    return true;
}

// Only the id of the record is used. The path and the action are looked up afresh, so changing
// `reclaimAction` in the record has no effect on what is removed.
bool KivsContentReclaim::deleteArtifactBytes(const KivsArtifactEligibility &record, QString *err) const
{
    const KivsContentLedger ledger(m_config, m_db);
    KivsReclaimAction action = KivsReclaimAction::Unset;
    const QString path = ledger.pathForArtifact(record.artifactId, nullptr, &action, err);
    if (action == KivsReclaimAction::ClearSqlite) {
        const qint64 now = kivsNowSecs();
        // This content lives in a database column, so there is no path to check. Materials are
        // found through the content object they share with the artifact, and those under legal
        // hold keep their content.
        Sql q(m_db,
              QStringLiteral("UPDATE approval_material SET content_b64=NULL, content_cleared_at=?, updated_at=?, "
                             "content_clear_reason='retention_expired' WHERE content_object_id=(SELECT "
                             "content_object_id FROM content_artifact WHERE id=?) AND legal_hold=0"),
              {now, now, record.artifactId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("approval_material_clear_failed:%1").arg(q.error()));
            return false;
        }
        // Hands at most 16 free pages back to the file system, which keeps the pause short. It has
        // an effect only in SQLite's incremental auto-vacuum mode, and its result does not matter
        // since the content is already cleared.
        QSqlQuery(m_db).exec(QStringLiteral("PRAGMA incremental_vacuum(16)"));
        return true;
    }

    const bool archive = !m_config.archive.rootDir.isEmpty() && ledger.pathWithinRoot(path, m_config.archive.rootDir);
    const QString root = archive ? m_config.archive.rootDir : m_config.dataRoot;
    // The data root is the fallback when the path is not under the archive root, so a path under
    // neither fails here, as does an empty one, before anything on disk is touched.
    if (path.isEmpty() || !ledger.pathWithinRoot(path, root)) {
        kivsSetErr(err, QStringLiteral("artifact_path_not_managed"));
        return false;
    }
    const ManagedTree tree(root);
    const Removal removal =
        action == KivsReclaimAction::DeleteTree ? tree.removeTree(path) : tree.removeFile(path);
    switch (removal) {
    case Removal::Removed:
    case Removal::Missing:
        // Pruning also runs when the path was already missing, because an earlier release may have
        // stopped after the removal but before tidying its parent directories.
        tree.pruneEmptyParents(path);
        return true;
    case Removal::Refused:
        // A symbolic link at the path or on the way: the locator does not name managed bytes.
        kivsSetErr(err, QStringLiteral("artifact_path_not_managed"));
        return false;
    case Removal::Failed:
        break;
    }
    kivsSetErr(err, action == KivsReclaimAction::DeleteTree ? QStringLiteral("artifact_tree_delete_failed")
                                                            : QStringLiteral("artifact_file_delete_failed"));
    return false;
}

bool KivsContentReclaim::convergeFile(qint64 filePk, QString *err) const
{
    // The ids are gathered first and the query ends with its block, so no read cursor is open on
    // content_artifact while the loop below updates that same table.
    QList<qint64> ids;
    {
        Sql q(m_db,
              QStringLiteral("SELECT id FROM content_artifact WHERE file_pk=? AND artifact_type IN "
                             "('chunk','final','cipher','prepared','plain','preview','capture') AND state<>'deleted' "
                             "ORDER BY id"),
              {filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("content_converge_query_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next())
            ids << q.value(0).toLongLong();
    }
    for (qint64 id : ids) {
        // Called without a run id, a tenant or a plan: no clean-up item is written, and a stale
        // "deleting" row is completed on the way. Protected artifacts answer true, so they do not
        // stop the loop.
        if (!reclaimArtifact(id, QString(), nullptr, err))
            return false;
    }
    return true;
}

// Artifacts released before an error stay released. Calling again is the way to go on, since the
// query in convergeFile leaves out rows already "deleted".
bool KivsContentReclaim::convergeTask(qint64 taskPk, QString *err) const
{
    QList<qint64> files;
    {
        Sql q(m_db, QStringLiteral("SELECT id FROM task_file WHERE task_pk=? ORDER BY id"), {taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("content_task_converge_query_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next())
            files << q.value(0).toLongLong();
    }
    for (qint64 f : files) {
        if (!convergeFile(f, err))
            return false;
    }
    return true;
}

// A second call for the same run and artifact overwrites the first, so the row shows the latest
// outcome. `created_at` is missing from the update list on purpose of the upsert: it keeps the
// time of the first insert, while `updated_at` moves on.
bool KivsContentReclaim::markCleanupItem(const QString &runId, const KivsArtifactEligibility &record,
                                         const QString &executionStatus, const QString &executionError,
                                         QString *err) const
{
    const qint64 now = kivsNowSecs();
    Sql q(m_db,
          QStringLiteral(
              "INSERT INTO maintenance_cleanup_item(run_id, artifact_id, artifact_version, eligible, artifact_type, "
              "candidate_bytes, protected_reasons_json, reclaim_action, execution_status, execution_error, created_at, "
              "updated_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(run_id, artifact_id) DO UPDATE SET "
              "artifact_version=excluded.artifact_version, eligible=excluded.eligible, "
              "artifact_type=excluded.artifact_type, candidate_bytes=excluded.candidate_bytes, "
              "protected_reasons_json=excluded.protected_reasons_json, reclaim_action=excluded.reclaim_action, "
              "execution_status=excluded.execution_status, execution_error=excluded.execution_error, "
              "updated_at=excluded.updated_at"),
          {runId, record.artifactId, record.artifactVersion, record.eligible ? 1 : 0, record.artifactType,
           record.candidateBytes, compactJson(QJsonArray::fromStringList(record.protectedReasons)),
           kivsContentText(record.reclaimAction), executionStatus, nullIfEmpty(executionError), now, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("cleanup_item_upsert_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}
