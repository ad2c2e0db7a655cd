// Transitions of library share policies, workspaces (project groups) and library files.
#include "storage/kivs_lifecycle.h"

#include "base/kivs_error.h"
#include "content/kivs_content_artifact_book.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_reference_book.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_lifecycle_internal.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

using namespace kivs_lifecycle;

namespace {

// Switches off the share references of one policy.
bool revokePolicyContentReferences(QSqlDatabase db, qint64 tenantId, const QString &policyId, const QString &reason,
                                   qint64 now, QString *err)
{
    QString dbErr;
    if (KivsContentReferenceBook::deactivateShareReferences(db, tenantId, policyId, reason, now, &dbErr) < 0) {
        kivsSetErr(err, QStringLiteral("file_extract_reference_revoke_failed:%1").arg(dbErr));
        return false;
    }
    return true;
}

// Builds one key per resource row of the workspace: rows 4 and 9 of workspace w1 give group:w1:4
// and group:w1:9. The list is cleared first, so after a failed lookup it is empty, and a workspace
// without resources gives an empty list and true.
bool workspaceDownloadEntryKeys(QSqlDatabase db, qint64 tenantId, const QString &workspaceId, QStringList *keys,
                                QString *err)
{
    keys->clear();
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT id FROM project_workspace_resource WHERE tenant_id=? AND workspace_id=? ORDER BY id"));
    q.addBindValue(tenantId);
    q.addBindValue(workspaceId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("workspace_download_entry_lookup_failed:%1").arg(q.lastError().text()));
        return false;
    }
    while (q.next())
        keys->append(QStringLiteral("group:%1:%2").arg(workspaceId).arg(q.value(0).toLongLong()));
    return true;
}

// Switches off the group references of one workspace. Keys are "<workspace id>:<resource>:<file>";
// the workspace id is compared as an exact, case-sensitive prefix: a pattern match would let "_"
// and "%" in an id, or a differently cased id, revoke another workspace's content.
bool revokeWorkspaceContentReferences(QSqlDatabase db, qint64 tenantId, const QString &workspaceId, qint64 now,
                                      QString *err)
{
    QString dbErr;
    // The colon belongs to the prefix: with "w1:" the keys of workspace w10 do not match, while
    // "w1" alone would also take them in.
    if (KivsContentReferenceBook::deactivateGroupReferences(db, tenantId, workspaceId + QLatin1Char(':'),
                                                            QStringLiteral("workspace_closed"), now, &dbErr)
        < 0) {
        kivsSetErr(err, QStringLiteral("workspace_reference_revoke_failed:%1").arg(dbErr));
        return false;
    }
    return true;
}

} // namespace

// ---- Share policies -------------------------------------------------------------------------

bool KivsLifecycleService::activateFileExtractPolicy(qint64 tenantId, const QString &policyId, qint64 now,
                                                     QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("extract_activate_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // The status condition makes the update itself the check: of two approvals the second finds no
    // pending row, changes zero rows and ends as file_extract_activate_state_conflict. A policy
    // already revoked is refused the same way, and so is an unknown id.
    const StatementResult r = execBound(m_db,
        QStringLiteral("UPDATE file_outbound_policy SET approval_status='approved', approved_at=?, rejected_at=NULL,"
                       " revoked_at=NULL, updated_at=? WHERE tenant_id=? AND policy_id=?"
                       " AND approval_status='pending' AND revoked_at IS NULL"),
        {now, now, tenantId, policyId});
    if (!r.ok || r.rows != 1)
        return failStatement(scope, r, QStringLiteral("file_extract_activate_failed"),
                             QStringLiteral("file_extract_activate_state_conflict"), err);
    return scope.commit(QStringLiteral("extract_activate_tx_commit_failed"), err);
}

// Shared body of reject and cancel. Both accept only a pending policy, so an approved one gives a
// state conflict; they differ in the columns stamped, the reason passed on and the error codes.
// Row and content references change in one scope, and the download entry is revoked once that
// scope has committed.
bool KivsLifecycleService::endFileExtractPolicy(qint64 tenantId, const QString &policyId, qint64 now, bool reject,
                                                QString *err) const
{
    const QString scopePrefix = reject ? QStringLiteral("extract_reject") : QStringLiteral("extract_cancel");
    const QString codePrefix = reject ? QStringLiteral("file_extract_reject") : QStringLiteral("file_extract_cancel");
    LifecycleScope scope(m_db, kSavepointName, scopePrefix + QStringLiteral("_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // Reject stamps rejected_at and leaves revoked_at alone; cancel stamps revoked_at, where
    // COALESCE keeps a time that is already there.
    const StatementResult r = reject
        ? execBound(m_db,
                    QStringLiteral("UPDATE file_outbound_policy SET approval_status='rejected', rejected_at=?,"
                                   " updated_at=? WHERE tenant_id=? AND policy_id=? AND approval_status='pending'"),
                    {now, now, tenantId, policyId})
        : execBound(m_db,
                    QStringLiteral("UPDATE file_outbound_policy SET approval_status='canceled',"
                                   " revoked_at=COALESCE(revoked_at, ?), updated_at=?"
                                   " WHERE tenant_id=? AND policy_id=? AND approval_status='pending'"),
                    {now, now, tenantId, policyId});
    if (!r.ok || r.rows != 1)
        return failStatement(scope, r, codePrefix + QStringLiteral("_failed"), codePrefix + QStringLiteral("_state_conflict"),
                             err);
    // The helper has already written its code and the database text to err, so abandon only rolls
    // back; failWith would overwrite them.
    if (!revokePolicyContentReferences(m_db, tenantId, policyId,
                                       reject ? QStringLiteral("policy_rejected") : QStringLiteral("policy_canceled"),
                                       now, err))
        return abandon(scope);
    if (!scope.commit(scopePrefix + QStringLiteral("_tx_commit_failed"), err))
        return false;
    // Calling the revoker cannot be undone by a rollback, so it comes after the commit: a failed
    // commit returns earlier and leaves the download entry untouched.
    revokeDownloadEntry(tenantId, QStringLiteral("share:") + policyId);
    return true;
}

bool KivsLifecycleService::rejectFileExtractPolicy(qint64 tenantId, const QString &policyId, qint64 now,
                                                   QString *err) const
{
    return endFileExtractPolicy(tenantId, policyId, now, true, err);
}

bool KivsLifecycleService::cancelFileExtractPolicy(qint64 tenantId, const QString &policyId, qint64 now,
                                                   QString *err) const
{
    return endFileExtractPolicy(tenantId, policyId, now, false, err);
}

// ---- Workspaces -----------------------------------------------------------------------------

bool KivsLifecycleService::activateWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now,
                                             QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("workspace_activate_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    const StatementResult g = execBound(m_db,
        QStringLiteral("UPDATE project_workspace SET status='active', approved_at=?, updated_at=?"
                       " WHERE tenant_id=? AND workspace_id=? AND status='pendingApproval'"),
        {now, now, tenantId, workspaceId});
    if (!g.ok || g.rows != 1)
        return failStatement(scope, g, QStringLiteral("workspace_activate_failed"),
                             QStringLiteral("workspace_activate_state_conflict"), err);
    // The count of members is not checked, since a workspace with no pending member is valid.
    // Members with another status, such as removed, keep it.
    const StatementResult m = execBound(m_db,
        QStringLiteral("UPDATE project_workspace_member SET status='active', updated_at=?"
                       " WHERE tenant_id=? AND workspace_id=? AND status='pending'"),
        {now, tenantId, workspaceId});
    if (!m.ok)
        return failWith(scope, QStringLiteral("workspace_activate_members_failed:%1").arg(m.error), err);
    return scope.commit(QStringLiteral("workspace_activate_tx_commit_failed"), err);
}

// Shared body of reject, cancel and close. The prefix starts the error codes made here, so
// workspace_close gives workspace_close_state_conflict when the row is not in fromStatus; errors
// written by the two helpers carry their own codes. Workspace, members and content references
// change together or not at all, and the download entries follow after the commit.
bool KivsLifecycleService::endWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now, const char *prefix,
                                        const char *fromStatus, const char *toStatus, bool removePendingMembers,
                                        QString *err) const
{
    const QString p = QLatin1String(prefix);
    LifecycleScope scope(m_db, kSavepointName, p + QStringLiteral("_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // The entry keys are read before anything changes, inside the scope: a failed lookup then
    // stops the whole transition, whereas after the commit the workspace would be ended with no
    // list of entries to revoke.
    QStringList entries;
    if (!workspaceDownloadEntryKeys(m_db, tenantId, workspaceId, &entries, err))
        return abandon(scope);
    const StatementResult g = execBound(m_db,
        QStringLiteral("UPDATE project_workspace SET status=?, closed_at=COALESCE(closed_at, ?), updated_at=?"
                       " WHERE tenant_id=? AND workspace_id=? AND status=?"),
        {QLatin1String(toStatus), now, now, tenantId, workspaceId, QLatin1String(fromStatus)});
    if (!g.ok || g.rows != 1)
        return failStatement(scope, g, p + QStringLiteral("_failed"), p + QStringLiteral("_state_conflict"), err);
    const StatementResult m = execBound(m_db,
        QStringLiteral("UPDATE project_workspace_member SET status='removed', updated_at=?"
                       " WHERE tenant_id=? AND workspace_id=? AND %1")
            .arg(removePendingMembers ? QStringLiteral("status IN ('active','pending')") : QStringLiteral("status='active'")),
        {now, tenantId, workspaceId});
    if (!m.ok)
        return failWith(scope, QStringLiteral("%1_members_failed:%2").arg(p, m.error), err);
    if (!revokeWorkspaceContentReferences(m_db, tenantId, workspaceId, now, err))
        return abandon(scope);
    if (!scope.commit(p + QStringLiteral("_tx_commit_failed"), err))
        return false;
    for (const QString &entry : entries)
        revokeDownloadEntry(tenantId, entry);
    return true;
}

bool KivsLifecycleService::rejectWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now, QString *err) const
{
    // Pending members are removed too: activateWorkspace would have made them active, and a
    // rejected workspace no longer matches its pendingApproval condition.
    return endWorkspace(tenantId, workspaceId, now, "workspace_reject", "pendingApproval", "rejected_terminal", true, err);
}

bool KivsLifecycleService::cancelWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now, QString *err) const
{
    return endWorkspace(tenantId, workspaceId, now, "workspace_cancel", "pendingApproval", "canceled_terminal", true, err);
}

bool KivsLifecycleService::closeWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now, QString *err) const
{
    // Starts from active, so a workspace still awaiting approval gives
    // workspace_close_state_conflict; that one ends by reject or cancel. With the flag false,
    // members still pending keep that status.
    return endWorkspace(tenantId, workspaceId, now, "workspace_close", "active", "closed", false, err);
}

bool KivsLifecycleService::removeWorkspaceMember(qint64 tenantId, const QString &workspaceId, qint64 userId,
                                                 qint64 now, QString *err) const
{
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("workspace_member_remove_tx_begin_failed"), err);
    if (!scope.active())
        return false;
    // Zero changed rows is success here, unlike for the workspace row in the transitions above:
    // removing a member twice, or one who is not active, returns true and changes nothing.
    const StatementResult m = execBound(m_db,
        QStringLiteral("UPDATE project_workspace_member SET status='removed', updated_at=?"
                       " WHERE tenant_id=? AND workspace_id=? AND user_id=? AND status='active'"),
        {now, tenantId, workspaceId, userId});
    if (!m.ok)
        return failWith(scope, QStringLiteral("workspace_member_remove_failed:%1").arg(m.error), err);
    return scope.commit(QStringLiteral("workspace_member_remove_tx_commit_failed"), err);
}

// ---- Library files --------------------------------------------------------------------------

namespace {

// A library share covers a file when it names the file, or when its recipient scope is valid
// JSON whose "libraryFileIds" array holds the file id. The CASE keeps json_each away from text
// that is not JSON. Binds: tenant id, file id, file id.
const char *kCoveringShares =
    "SELECT p.policy_id FROM file_outbound_policy p WHERE p.tenant_id=? AND p.task_id='__library__'"
    " AND (p.file_id=? OR CASE WHEN json_valid(p.recipient_scope)"
    " AND json_type(p.recipient_scope, '$.libraryFileIds')='array'"
    " THEN EXISTS (SELECT 1 FROM json_each(p.recipient_scope, '$.libraryFileIds') j WHERE CAST(j.value AS TEXT)=?)"
    " ELSE 0 END)";

// The holds a deleted library file leaves on its content: its library entry, the share links that
// cover it, the group resources that show it and the sender and receiver holds of the tasks that
// delivered into it. False with the database's text in `dbErr` when a lookup failed.
bool collectLibraryFileHolds(QSqlDatabase db, qint64 tenantId, const QString &fileId, KivsReferenceRelease *release,
                             QString *dbErr)
{
    // Key shapes differ by type: for file f7 the library key is f7 itself, a share key is p1:f7
    // and a group key is w1:4:f7, which begins with the workspace prefix that
    // revokeWorkspaceContentReferences passes on.
    release->keys.append({KivsReferenceType::Library, fileId});
    // Binds follow the order of the question marks in the finished text. In the share query the
    // file id of the key comes first, then the tenant and the two file ids of the covering query.
    const struct {
        KivsReferenceType type;
        QString sql;
        QVariantList binds;
    } owners[] = {
        {KivsReferenceType::Share,
         QStringLiteral("SELECT s.policy_id || ':' || ? FROM (%1) s").arg(QLatin1String(kCoveringShares)),
         {fileId, tenantId, fileId, fileId}},
        {KivsReferenceType::Group,
         QStringLiteral("SELECT r.workspace_id || ':' || r.id || ':' || r.file_id FROM project_workspace_resource r "
                        "WHERE r.tenant_id=? AND r.resource_type='libraryFile' AND r.file_id=?"),
         {tenantId, fileId}},
    };
    for (const auto &owner : owners) {
        KivsSql q(db, owner.sql, owner.binds);
        while (q.next())
            release->keys.append({owner.type, q.value(0).toString()});
        // The loop ends whenever next() returns false, so ok() is asked afterwards: a lookup that
        // failed must not pass as a short list, which would leave holds unreleased.
        if (!q.ok()) {
            *dbErr = q.error();
            return false;
        }
    }
    // A delivery into the library is matched by its whole address: for file f7 that is library:f7.
    // Task status is not part of the condition, so unfinished tasks are included as well.
    KivsSql deliveries(db,
                       QStringLiteral("SELECT t.id FROM task t WHERE t.tenant_id=? AND t.dst_type='library' AND "
                                      "t.dst_address='library:' || ?"),
                       {tenantId, fileId});
    while (deliveries.next())
        release->deliveryTaskPks.append(deliveries.value(0).toLongLong());
    if (!deliveries.ok()) {
        *dbErr = deliveries.error();
        return false;
    }
    return true;
}

} // namespace

// Marks the library row deleted and, in the same scope, revokes covering shares, releases the
// content held for the file, removes its group resources and records an event. A failure at one
// step rolls back the earlier ones. A file that is unknown to the tenant or already deleted
// returns true with a count of 0, so the call can be repeated.
bool KivsLifecycleService::markLibraryFileDeleted(qint64 tenantId, const QString &fileId, qint64 now,
                                                  int *deletedCount, QString *err) const
{
    if (deletedCount)
        *deletedCount = 0;
    LifecycleScope scope(m_db, kSavepointName, QStringLiteral("file_delete_tx_begin_failed"), err);
    if (!scope.active())
        return false;

    // The values are read before the update, which overwrites the old status the event needs.
    // corpId stays a QVariant so that a NULL is stored in the event as NULL and not as a converted
    // value.
    QVariant corpId;
    QString fromStatus;
    qint64 contentObjectId = 0;
    bool found = false;
    {
        // The block ends the query before the writes and the commit, so no read cursor stays open
        // across them.
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT corp_id, status, COALESCE(content_object_id, 0) FROM file_library"
                                 " WHERE tenant_id=? AND file_id=? AND status<>'deleted'"));
        q.addBindValue(tenantId);
        q.addBindValue(fileId);
        if (!q.exec())
            return failWith(scope, QStringLiteral("file_delete_read_failed:%1").arg(q.lastError().text()), err);
        if (q.next()) {
            found = true;
            corpId = q.value(0);
            fromStatus = q.value(1).toString();
            contentObjectId = q.value(2).toLongLong();
        }
    }
    if (!found)
        return scope.commit(QStringLiteral("file_delete_empty_tx_commit_failed"), err);

    const StatementResult lib = execBound(m_db,
        QStringLiteral("UPDATE file_library SET status='deleted', updated_at=?"
                       " WHERE tenant_id=? AND file_id=? AND status<>'deleted'"),
        {now, tenantId, fileId});
    if (!lib.ok || lib.rows != 1)
        return failWith(scope, QStringLiteral("file_delete_failed:%1").arg(lib.error), err);
    if (deletedCount)
        *deletedCount = 1;

    // Binds: the two times, then tenant, file and file for the covering query, then the tenant of
    // the outer condition. Shares revoked earlier are skipped and keep their time. A share listing
    // both f7 and f8 is revoked as a whole when f7 is deleted.
    const StatementResult shares = execBound(m_db,
        QStringLiteral("UPDATE file_outbound_policy SET revoked_at=?, updated_at=?"
                       " WHERE revoked_at IS NULL AND policy_id IN (%1) AND tenant_id=?")
            .arg(QLatin1String(kCoveringShares)),
        {now, now, tenantId, fileId, fileId, tenantId});
    if (!shares.ok)
        return failWith(scope, QStringLiteral("file_delete_share_revoke_failed:%1").arg(shares.error), err);

    // A NULL content_object_id was read as 0; such a file has no content object to release and
    // skips the block. The covering query does not look at revoked_at, so the shares revoked just
    // above are still found and their keys collected.
    if (contentObjectId >= 1) {
        KivsReferenceRelease release;
        release.contentObjectId = contentObjectId;
        release.reason = QStringLiteral("library_file_deleted");
        release.now = now;
        QString refErr;
        // The || stops at a failed collection, so an incomplete list of holds is not released.
        if (!collectLibraryFileHolds(m_db, tenantId, fileId, &release, &refErr)
            || KivsContentReferenceBook::releaseObjectReferences(m_db, release, &refErr) < 0)
            return failWith(scope, QStringLiteral("file_delete_reference_revoke_failed:%1").arg(refErr), err);

        // The deletion cuts every download of the file: what kept its decrypted copy ready for
        // them goes too, unless another owner of the content still serves downloads of it.
        QString leaseErr;
        // Follows the release of the references, so this file's own holds no longer count when it
        // is decided whether the content is still in use.
        if (KivsContentLeases(m_db).releaseUnheldPreparedPins(contentObjectId, release.reason, &leaseErr) < 0)
            return failWith(scope, QStringLiteral("file_delete_lease_release_failed:%1").arg(leaseErr), err);

        QString artifactErr;
        if (KivsContentArtifactBook::releaseUnheldObjectArtifacts(m_db, contentObjectId, now, &artifactErr) < 0
            || KivsContentArtifactBook::abandonUnownedObjectChunks(m_db, contentObjectId, now, &artifactErr) < 0)
            return failWith(scope, QStringLiteral("file_delete_artifact_release_failed:%1").arg(artifactErr), err);
    }

    // Deleted only now because the group keys above are read from these rows; deleted earlier,
    // their references would not be collected. Zero rows is fine for a file shown in no group.
    const StatementResult groups = execBound(m_db,
        QStringLiteral("DELETE FROM project_workspace_resource WHERE tenant_id=? AND resource_type='libraryFile'"
                       " AND file_id=?"),
        {tenantId, fileId});
    if (!groups.ok)
        return failWith(scope, QStringLiteral("file_delete_group_revoke_failed:%1").arg(groups.error), err);

    // created_at comes from the database clock, while updated_at and revoked_at use the caller's
    // now, so the two can differ. An empty old status is stored as NULL. A failed insert rolls
    // back the deletion, so it does not go unrecorded.
    const StatementResult ev = execBound(m_db,
        QStringLiteral("INSERT INTO file_library_event(tenant_id, corp_id, file_id, actor_type, event_type, from_state,"
                       " to_state, reason_code, message, details_json, created_at)"
                       " VALUES(?, ?, ?, 'system', 'file_library.deleted', NULLIF(?, ''), 'deleted', 'user_delete',"
                       " 'library file deleted', '{}', %1)").arg(QLatin1String(kDbNow)),
        {tenantId, corpId, fileId, fromStatus});
    if (!ev.ok)
        return failWith(scope, QStringLiteral("file_library_event_insert_failed:%1").arg(ev.error), err);

    return scope.commit(QStringLiteral("file_delete_tx_commit_failed"), err);
}
