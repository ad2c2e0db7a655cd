// Migration step 71 -> 72: the content ledger, tenant storage policies, retention times and
// content references, back-filled from the data already stored, in one transaction.
#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kivsmig {

namespace {

// The path of a task file's directory on the data volume (t the task, tf the task file).
const char *kDataPath = "('task/' || t.src_node || '/tenant-' || t.tenant_id || '/' || t.task_id || '/' || tf.file_id)";

// The first non-empty of the server's and the client's hash; NULL when there is none.
QString knownHash(const QString &alias)
{
    // NULLIF turns an empty string into NULL, so COALESCE moves on from a blank server hash just
    // as from a missing one. The result is an SQL expression, not a value: the statement it is
    // pasted into must have a row under the given alias. A row with server hash '' and client hash
    // 'ab' yields 'ab'; two blanks yield NULL. A comparison with NULL matches no row, which keeps
    // step 4 from treating files without a hash as equal.
    return QStringLiteral("COALESCE(NULLIF(%1.sha256_server, ''), NULLIF(%1.sha256_client, ''))").arg(alias);
}

// Steps 7 to 10 append their SELECT directly to this text, so the trailing space is needed and the
// SELECT must give 18 values in this order. OR IGNORE skips a row that clashes with an existing
// unique key, or breaks a NOT NULL or CHECK rule, without failing the statement. Columns left out,
// such as physical_accounting, take their table default.
const char *kArtifactColumns =
    "INSERT OR IGNORE INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, "
    "artifact_type, relative_path, volume_role, physical_size, sha256, manifest_state, state, sole_retry_source, "
    "created_at, updated_at, committed_at, verified_at, last_used_at) ";

// Same order and count as kArtifactColumns, except that the seventh value goes to external_path.
// Steps 11 and 12 use it because they build the path from the record's own archive_root instead of
// one relative to the data volume.
const char *kExternalArtifactColumns =
    "INSERT OR IGNORE INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, "
    "artifact_type, external_path, volume_role, physical_size, sha256, manifest_state, state, sole_retry_source, "
    "created_at, updated_at, committed_at, verified_at, last_used_at) ";

// The lineage_key column is not in this list; step 2, which names it, spells out its own columns.
// The SELECTs of steps 13 and 17 must give twelve values in this order.
const char *kObjectColumns =
    "INSERT OR IGNORE INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, sha256, hash_scheme, "
    "origin_kind, origin_key, state, created_at, updated_at) ";

// Statements 7, 8, 19 and 20 append a SELECT that must give 14 values in this order, with NULL for
// what does not apply, as the library half of statement 20 does for task_pk and file_pk.
// Statements 9 to 11 leave those two columns unset and list their own.
const char *kReferenceColumns =
    "INSERT OR IGNORE INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
    "reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, expires_at, "
    "policy_snapshot_json) ";

// The list is run front to back and the order matters. Each task file of a tenant first gets its
// own object, then finished duplicates are folded together, and the objects left over are deleted
// before artifacts are attached. Say files 10 and 14 of one tenant are finished with equal
// file_id, size and hash: steps 2 and 3 give them an object each, step 4 points both at the object
// of file 10, step 5 deletes that of file 14, and step 6 marks the remaining one as shared with a
// lineage key.
QStringList contentBackfillStatements()
{
    // An SQL expression, not a finished path: it needs the aliases t and tf in the statement and
    // is worked out per row. With src_node 'n1', tenant 3, task 'T9' and file 'F2' it gives
    // 'task/n1/tenant-3/T9/F2'. One NULL part makes the whole path NULL. Step 16 compares it with
    // storage_key to recognise a library file that is the final file of a task.
    const QString dp = QLatin1String(kDataPath);
    // Steps 2 and 8 share this choice of hash; if they differed, an object and its final artifact
    // could carry different hashes.
    const QString kh = knownHash(QStringLiteral("tf"));
    // In step 7 the size is capped by the file size because the last chunk may be short: 3
    // finished chunks of 4 bytes count as 10 bytes for a 10-byte file, 2 count as 8. Chunks of a
    // completely received or cancelled file are entered as 'reclaimable', the others as 'staging'.
    // Step 8 leaves out files with a task_file_crypto row, since step 9 enters those as 'cipher'.
    // Steps 7 to 10 read tf.content_object_id, so they have to follow the folding in step 4.
    const QString art = QLatin1String(kArtifactColumns);
    // Trimming the slashes on both sides leaves exactly one between root and path: '/arch/' and
    // '/a/b' become '/arch/a/b'. A capture is entered as 'durable' with sole_retry_source 1 while
    // its archive record is not a success; with status 'success' it is 'reclaimable' and the flag
    // is 0.
    const QString ext = QLatin1String(kExternalArtifactColumns);
    // Objects from steps 13 and 17 belong to no node, so node_id is ''. The pair origin_kind and
    // origin_key names the source row; steps 14, 15 and 18 find the object again by that pair and
    // the tenant, and must cast the row id to text in the same way.
    const QString obj = QLatin1String(kObjectColumns);
    // Strings with both %1 and %2 are filled by a single arg call, so text put in for %1 is not
    // searched again for %2. Step 16 has to come before 17: a library file recognised as a task's
    // result shares that task's object, and just the remaining ones get their own in 17 and 18.
    // Step 19 then skips an object that already has a 'final' or 'cipher' artifact, so one content
    // is not entered twice. Attachments live in a database column, so step 14 gives them size 0
    // and 'container' accounting.
    return {
        // 1. attachment sizes
        QStringLiteral("UPDATE approval_material SET original_size=CASE WHEN original_size>0 THEN original_size "
                       "ELSE size END WHERE material_kind='attachment'"),
        // 2. objects of task files
        QStringLiteral("INSERT OR IGNORE INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, "
                       "sha256, hash_scheme, origin_kind, origin_key, lineage_key, state, created_at, updated_at) "
                       "SELECT 'legacy-task-file:' || tf.id, t.corp_id, t.tenant_id, t.local_node, tf.size, %1, "
                       "COALESCE(NULLIF(tf.hash_scheme, ''), 'whole-sha256-v0'), 'task_file', CAST(tf.id AS TEXT), "
                       "NULL, 'active', tf.created_at, tf.updated_at FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                       "WHERE t.tenant_id IS NOT NULL")
            .arg(kh),
        // 3. link task files
        QStringLiteral("UPDATE task_file SET content_object_id=(SELECT co.id FROM content_object co JOIN task t ON "
                       "t.id=task_file.task_pk WHERE co.tenant_id=t.tenant_id AND co.origin_kind='task_file' AND "
                       "co.origin_key=CAST(task_file.id AS TEXT)) WHERE content_object_id IS NULL"),
        // 4. fold duplicates onto the lowest-id file of each group
        QStringLiteral("UPDATE task_file SET content_object_id=(SELECT c.content_object_id FROM task_file c JOIN task "
                       "ct ON ct.id=c.task_pk JOIN task tt ON tt.id=task_file.task_pk WHERE c.content_object_id IS NOT "
                       "NULL AND c.status='F' AND c.file_id=task_file.file_id AND c.size=task_file.size AND "
                       "ct.tenant_id=tt.tenant_id AND %1=%2 ORDER BY c.id LIMIT 1) WHERE status='F' AND "
                       "COALESCE(file_id, '')<>'' AND %2 IS NOT NULL")
            .arg(knownHash(QStringLiteral("c")), knownHash(QStringLiteral("task_file"))),
        // 5. objects nobody points to any more
        QStringLiteral("DELETE FROM content_object WHERE origin_kind='task_file' AND NOT EXISTS (SELECT 1 FROM "
                       "task_file tf WHERE tf.content_object_id=content_object.id)"),
        // 6. lineage of shared objects
        QStringLiteral("UPDATE content_object SET lineage_key='legacy-file-id:' || tenant_id || ':' || (SELECT "
                       "tf.file_id FROM task_file tf WHERE tf.content_object_id=content_object.id ORDER BY tf.id "
                       "LIMIT 1) WHERE origin_kind='task_file' AND (SELECT COUNT(*) FROM task_file tf WHERE "
                       "tf.content_object_id=content_object.id)>1"),
        // 7. chunk artifacts
        art + QStringLiteral(
                  "SELECT 'legacy-chunk:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, tf.id, 'chunk', "
                  "%1 || '/chunk', 'data', MIN(tf.size, tf.chunk_fin_cnt * tf.chunk_size), NULL, "
                  "CASE WHEN tf.status='F' AND tf.chunk_fin_cnt>=tf.chunk_cnt THEN 'verified' WHEN tf.status='C' OR "
                  "t.status='C' THEN 'abandoned' ELSE 'building' END, "
                  "CASE WHEN (tf.status='F' AND tf.chunk_fin_cnt>=tf.chunk_cnt) OR tf.status='C' OR t.status='C' "
                  "THEN 'reclaimable' ELSE 'staging' END, 0, tf.created_at, tf.updated_at, "
                  "CASE WHEN tf.chunk_fin_cnt>=tf.chunk_cnt THEN tf.updated_at END, NULL, tf.updated_at "
                  "FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.content_object_id IS NOT NULL AND "
                  "(tf.chunk_fin_cnt>0 OR tf.status IN ('C','E') OR t.status IN ('C','E'))")
                  .arg(dp),
        // 8. final artifacts of unencrypted finished files; without a hash they stay unverified
        art + QStringLiteral(
                  "SELECT 'legacy-final:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, tf.id, 'final', "
                  "%1 || '/final', 'data', tf.size, %2, CASE WHEN %2 IS NOT NULL THEN 'verified' ELSE 'unknown' END, "
                  "CASE WHEN %2 IS NOT NULL THEN 'durable' ELSE 'unknown' END, 0, tf.created_at, tf.updated_at, "
                  "COALESCE(tf.finished_at, t.finished_at, tf.updated_at), CASE WHEN %2 IS NOT NULL THEN "
                  "COALESCE(tf.finished_at, t.finished_at, tf.updated_at) END, COALESCE(tf.finished_at, "
                  "tf.updated_at) FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.content_object_id IS NOT "
                  "NULL AND tf.status='F' AND NOT EXISTS (SELECT 1 FROM task_file_crypto c WHERE c.file_pk=tf.id)")
                  .arg(dp, kh),
        // 9. cipher artifacts
        art + QStringLiteral(
                  "SELECT 'legacy-cipher:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, tf.id, 'cipher', "
                  "CASE WHEN TRIM(COALESCE(c.cipher_rel_path, ''))<>'' THEN LTRIM(c.cipher_rel_path, '/') ELSE "
                  "%1 || '/cipher/final.rado' END, 'data', tf.size, NULLIF(c.cipher_sha256, ''), "
                  "CASE WHEN COALESCE(c.cipher_sha256, '')<>'' THEN 'verified' ELSE 'unknown' END, "
                  "CASE WHEN COALESCE(c.cipher_sha256, '')<>'' THEN 'durable' ELSE 'unknown' END, 0, c.created_at, "
                  "c.updated_at, c.updated_at, c.updated_at, c.updated_at FROM task_file_crypto c JOIN task_file tf "
                  "ON tf.id=c.file_pk JOIN task t ON t.id=tf.task_pk WHERE tf.content_object_id IS NOT NULL")
                  .arg(dp),
        // 10. prepared copies
        art + QStringLiteral(
                  "SELECT 'prepared:' || p.artifact_id, tf.content_object_id, p.corp_id, p.tenant_id, p.file_pk, "
                  "'prepared', LTRIM(p.relative_path, '/'), 'data', p.size, p.sha256, 'verified', 'reclaimable', 0, "
                  "p.created_at, p.updated_at, p.created_at, p.created_at, p.last_accessed_at FROM "
                  "prepared_file_artifact p JOIN task_file tf ON tf.id=p.file_pk WHERE tf.content_object_id IS NOT NULL"),
        // 11. archive copies of successful archives
        ext + QStringLiteral(
                  "SELECT 'archive:' || ar.id, tf.content_object_id, ar.corp_id, ar.tenant_id, ar.file_pk, 'archive', "
                  "RTRIM(ar.archive_root, '/') || '/' || LTRIM(ar.archive_rel_path, '/'), 'archive', ar.file_size, "
                  "ar.archive_sha256, 'verified', 'verified', 0, ar.created_at, ar.updated_at, ar.archived_at, "
                  "ar.archived_at, ar.updated_at FROM file_archive_record ar JOIN task_file tf ON tf.id=ar.file_pk "
                  "WHERE ar.status='success' AND COALESCE(ar.archive_rel_path, '')<>'' AND tf.content_object_id IS "
                  "NOT NULL"),
        // 12. capture copies
        ext + QStringLiteral(
                  "SELECT 'capture:' || ar.id, tf.content_object_id, ar.corp_id, ar.tenant_id, ar.file_pk, 'capture', "
                  "RTRIM(ar.archive_root, '/') || '/' || LTRIM(ar.capture_rel_path, '/'), 'archive', ar.file_size, "
                  "ar.capture_sha256, CASE WHEN COALESCE(ar.capture_sha256, '')<>'' THEN 'verified' ELSE 'unknown' "
                  "END, CASE WHEN ar.status='success' THEN 'reclaimable' ELSE 'durable' END, CASE WHEN "
                  "ar.status='success' THEN 0 ELSE 1 END, ar.created_at, ar.updated_at, ar.captured_at, "
                  "ar.captured_at, ar.updated_at FROM file_archive_record ar JOIN task_file tf ON tf.id=ar.file_pk "
                  "WHERE COALESCE(ar.capture_rel_path, '')<>'' AND tf.content_object_id IS NOT NULL"),
        // 13. objects of approval attachments
        obj + QStringLiteral(
                  "SELECT 'approval-material:' || am.id, am.corp_id, am.tenant_id, '', CASE WHEN am.original_size>0 "
                  "THEN am.original_size ELSE am.size END, am.sha256, 'whole-sha256-v0', 'approval_material', "
                  "CAST(am.id AS TEXT), 'active', am.created_at, am.updated_at FROM approval_material am WHERE "
                  "am.material_kind='attachment'"),
        // 14. attachment artifacts, kept inside the database
        QStringLiteral(
            "INSERT OR IGNORE INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, artifact_type, "
            "external_path, physical_accounting, volume_role, physical_size, sha256, manifest_state, state, "
            "sole_retry_source, created_at, updated_at, committed_at, verified_at, last_used_at) "
            "SELECT 'approval-material:' || am.id, co.id, am.corp_id, am.tenant_id, 'approval_attachment', "
            "'sqlite:approval_material:' || am.id, 'container', 'database', 0, am.sha256, 'verified', CASE WHEN "
            "am.content_b64 IS NULL THEN 'deleted' ELSE 'verified' END, 0, am.created_at, am.updated_at, "
            "am.created_at, am.created_at, am.updated_at FROM approval_material am JOIN content_object co ON "
            "co.tenant_id=am.tenant_id AND co.origin_kind='approval_material' AND co.origin_key=CAST(am.id AS TEXT) "
            "WHERE am.material_kind='attachment'"),
        // 15. link attachments
        QStringLiteral("UPDATE approval_material SET content_object_id=(SELECT co.id FROM content_object co WHERE "
                       "co.tenant_id=approval_material.tenant_id AND co.origin_kind='approval_material' AND "
                       "co.origin_key=CAST(approval_material.id AS TEXT)) WHERE material_kind='attachment' AND "
                       "content_object_id IS NULL"),
        // 16. library files that came from a task file
        QStringLiteral("UPDATE file_library SET content_object_id=(SELECT tf.content_object_id FROM task_file tf JOIN "
                       "task t ON t.id=tf.task_pk WHERE t.tenant_id=file_library.tenant_id AND "
                       "tf.file_id=file_library.file_id AND (file_library.storage_key=%1 || '/final' OR "
                       "(t.dst_type='library' AND t.dst_address='library:' || file_library.file_id)) ORDER BY t.id DESC "
                       "LIMIT 1) WHERE content_object_id IS NULL")
            .arg(dp),
        // 17. objects of the remaining library files
        obj + QStringLiteral(
                  "SELECT 'legacy-library-file:' || fl.id, fl.corp_id, fl.tenant_id, '', fl.size, fl.sha256, "
                  "'whole-sha256-v0', 'library_file', CAST(fl.id AS TEXT), CASE WHEN fl.status='deleted' THEN "
                  "'reclaimable' ELSE 'active' END, fl.created_at, fl.updated_at FROM file_library fl WHERE "
                  "fl.tenant_id IS NOT NULL AND fl.content_object_id IS NULL"),
        // 18. link library files to their own objects
        QStringLiteral("UPDATE file_library SET content_object_id=(SELECT co.id FROM content_object co WHERE "
                       "co.tenant_id=file_library.tenant_id AND co.origin_kind='library_file' AND "
                       "co.origin_key=CAST(file_library.id AS TEXT)) WHERE content_object_id IS NULL"),
        // 19. final artifacts of library files
        QStringLiteral(
            "INSERT OR IGNORE INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, artifact_type, "
            "relative_path, volume_role, physical_size, sha256, manifest_state, state, sole_retry_source, created_at, "
            "updated_at, committed_at, verified_at, last_used_at) SELECT 'legacy-library-file:' || fl.id, "
            "fl.content_object_id, fl.corp_id, fl.tenant_id, 'final', fl.storage_key, 'data', fl.size, fl.sha256, "
            "'unknown', 'unknown', 0, fl.created_at, fl.updated_at, fl.created_at, NULL, fl.updated_at FROM "
            "file_library fl WHERE fl.content_object_id IS NOT NULL AND fl.status='ready' AND "
            "COALESCE(fl.storage_key, '')<>'' AND NOT EXISTS (SELECT 1 FROM content_artifact a WHERE "
            "a.content_object_id=fl.content_object_id AND a.artifact_type IN ('final','cipher'))"),
    };
}

// Meant for updates of approval_material, whose current row it refers to by table name. If several
// requests share the request_id, the one with the highest r.id counts.
QString latestRequestStatus()
{
    // COALESCE gives '' both for a missing request and for a NULL status, so comparisons come out
    // false rather than NULL. In statement 5 the '' fits no status branch, and material that is
    // not under legal hold keeps the expiry it had.
    return QStringLiteral("COALESCE((SELECT r.status FROM approval_request r WHERE "
                          "r.request_id=approval_material.request_id ORDER BY r.id DESC LIMIT 1), '')");
}

// Picks one policy row for the current approval_material row and returns one of its columns. The
// name is pasted into the SQL, so it must be a column of audit_retention_policy. With no matching
// row, or NULL in the chosen one, the result is NULL and the callers supply the default: 0 for
// legal_hold, 365 for retention_days.
QString retentionPolicy(const QString &column)
{
    // Category is ranked before tenant, so a corp-wide 'approval_material' policy wins over a
    // tenant's own 'approval' policy. Within a category the tenant's row comes before the one with
    // NULL tenant_id, then the latest update counts, then the highest id, which settles ties.
    return QStringLiteral(
               "(SELECT p.%1 FROM audit_retention_policy p WHERE p.corp_id=approval_material.corp_id AND "
               "(p.tenant_id=approval_material.tenant_id OR p.tenant_id IS NULL) AND p.category IN "
               "('approval_material','approval','audit') AND p.severity='*' AND p.sensitivity_level='*' ORDER BY CASE "
               "p.category WHEN 'approval_material' THEN 0 WHEN 'approval' THEN 1 ELSE 2 END, CASE WHEN p.tenant_id "
               "IS NULL THEN 1 ELSE 0 END, p.updated_at DESC, p.id DESC LIMIT 1)")
        .arg(column);
}

// A statement together with the number of its placeholders. They all receive the same timestamp,
// so a statement that needs another moment does the arithmetic in SQL, as in '? + 604800'.
struct Bound {
    QString sql;
    // Must equal the number of ? marks in sql, since the loops in migrate71To72 bind exactly this
    // many values. Adding a mark to a statement means raising its count too.
    int nowCount;
};

// Statements 0-6: the tenants' storage policies and the retention facts of existing rows.
QList<Bound> retentionBackfillStatements()
{
    // A task with a NULL approval_status counts as approved, so its finished files get download
    // and expiry times in statements 2 and 3 as well. The surrounding query must call the task t.
    const QString approved = QStringLiteral("COALESCE(t.approval_status, 'approved')='approved'");
    // The first half reads content_artifact, so the content back-fill must have run before, or the
    // stored files would count as nothing. Attachments add their original_size while content_b64
    // is still filled, as their artifacts are 'container' and fall outside the 'file' sum. SUM
    // over no rows is NULL, hence the COALESCE around each half: without it one empty half would
    // make the whole total NULL.
    const QString quotaUsed = QStringLiteral(
        "(COALESCE((SELECT SUM(a.physical_size) FROM content_artifact a WHERE a.tenant_id=tc.id AND "
        "a.physical_accounting='file' AND a.state<>'deleted'), 0) + COALESCE((SELECT SUM(am.original_size) FROM "
        "approval_material am WHERE am.tenant_id=tc.id AND am.material_kind='attachment' AND am.content_b64 IS NOT "
        "NULL), 0))");
    // Statement 0 grants the use plus a fifth, rounded up to whole GiB and at least 1 GiB, in
    // integer arithmetic: 3221225472 bytes become 3865470567, then 4294967296, which is 4 GiB.
    // Statement 1 copies the policy's days to tasks and statement 2 passes them on to files, so
    // these three cannot be swapped. Finished, approved files get 604800 seconds, seven days, from
    // now, so old ones do not expire at once; files awaiting approval count from created_at.
    // Statement 4 sets legal_hold before statement 5, which clears the expiry under it.
    return {
        // 0
        {QStringLiteral("INSERT OR IGNORE INTO tenant_storage_policy(corp_id, tenant_id, quota_bytes, "
                        "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                        "cross_node_capacity_wait_days, created_at, updated_at) SELECT tc.corp_id, tc.id, "
                        "MAX(1073741824, ((((%1) * 12 + 9) / 10 + 1073741823) / 1073741824) * 1073741824), 1, 7, 7, 7, "
                        "?, ? FROM tenant_corp tc")
             .arg(quotaUsed),
         2},
        // 1
        {QStringLiteral(
             "UPDATE task SET incomplete_upload_days=COALESCE((SELECT p.incomplete_upload_days FROM tenant_storage_policy "
             "p WHERE p.tenant_id=task.tenant_id), 1), pending_approval_file_days=COALESCE((SELECT "
             "p.pending_approval_file_days FROM tenant_storage_policy p WHERE p.tenant_id=task.tenant_id), 7), "
             "completed_file_days=COALESCE((SELECT p.completed_file_days FROM tenant_storage_policy p WHERE "
             "p.tenant_id=task.tenant_id), 7), cross_node_capacity_wait_days=COALESCE((SELECT "
             "p.cross_node_capacity_wait_days FROM tenant_storage_policy p WHERE p.tenant_id=task.tenant_id), 7), "
             "retention_snapshot_at=COALESCE(retention_snapshot_at, ?)"),
         1},
        // 2
        {QStringLiteral(
             "UPDATE task_file SET incomplete_upload_days=COALESCE((SELECT t.incomplete_upload_days FROM task t WHERE "
             "t.id=task_file.task_pk), 1), pending_approval_file_days=COALESCE((SELECT t.pending_approval_file_days "
             "FROM task t WHERE t.id=task_file.task_pk), 7), completed_file_days=COALESCE((SELECT "
             "t.completed_file_days FROM task t WHERE t.id=task_file.task_pk), 7), "
             "retention_snapshot_at=COALESCE(retention_snapshot_at, ?), "
             "last_chunk_activity_at=COALESCE(last_chunk_activity_at, updated_at, created_at), "
             "first_downloadable_at=CASE WHEN status='F' AND EXISTS (SELECT 1 FROM task t WHERE t.id=task_file.task_pk "
             "AND %1) THEN COALESCE(first_downloadable_at, ?) ELSE first_downloadable_at END, "
             "expires_at=CASE WHEN status='F' AND EXISTS (SELECT 1 FROM task t WHERE t.id=task_file.task_pk AND %1) "
             "THEN COALESCE(expires_at, ? + 604800) WHEN COALESCE((SELECT t.approval_status FROM task t WHERE "
             "t.id=task_file.task_pk), '') IN ('awaiting_files','pending') THEN COALESCE(expires_at, created_at + "
             "pending_approval_file_days * 86400) ELSE expires_at END")
             .arg(approved),
         3},
        // 3
        {QStringLiteral(
             "UPDATE task_recipient SET first_downloadable_at=COALESCE(first_downloadable_at, CASE WHEN %1 THEN ? END), "
             "file_expires_at=COALESCE(file_expires_at, CASE WHEN %1 THEN ? + 604800 END)")
             .arg(QStringLiteral("EXISTS (SELECT 1 FROM task t WHERE t.id=task_recipient.task_pk AND %1 AND "
                                 "(task_recipient.dst_node=t.local_node OR t.xfer_ack_at IS NOT NULL) AND EXISTS "
                                 "(SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND f.status='F'))")
                      .arg(approved)),
         2},
        // 4
        {QStringLiteral("UPDATE approval_material SET legal_hold=1, material_expires_at=NULL WHERE "
                        "material_kind='attachment' AND %1='approved' AND COALESCE(%2, 0)=1")
             .arg(latestRequestStatus(), retentionPolicy(QStringLiteral("legal_hold"))),
         0},
        // 5
        {QStringLiteral(
             "UPDATE approval_material SET original_size=CASE WHEN original_size>0 THEN original_size ELSE size END, "
             "material_expires_at=CASE WHEN legal_hold=1 THEN NULL WHEN %1 IN ('rejected','cancelled','canceled') THEN "
             "created_at + 604800 WHEN %1='approved' THEN COALESCE((SELECT COALESCE(r.updated_at, r.created_at) FROM "
             "approval_request r WHERE r.request_id=approval_material.request_id ORDER BY r.id DESC LIMIT 1), "
             "created_at) + COALESCE(%2, 365) * 86400 WHEN %1 IN ('pending','awaiting','processing') THEN created_at + "
             "COALESCE((SELECT sp.pending_approval_file_days FROM tenant_storage_policy sp WHERE "
             "sp.tenant_id=approval_material.tenant_id), 7) * 86400 ELSE material_expires_at END WHERE "
             "material_kind='attachment'")
             .arg(latestRequestStatus(), retentionPolicy(QStringLiteral("retention_days"))),
         0},
        // 6
        {QStringLiteral("UPDATE file_outbound_policy SET valid_until=? + 604800 WHERE valid_until IS NULL AND "
                        "COALESCE(task_id, '')<>'__library__' AND revoked_at IS NULL"),
         1}
    };
}

// Statements 7-13: the ledger references and visibility rows of existing tasks, library files,
// archives and approvals.
QList<Bound> contentReferenceStatements()
{
    // Statement 8 uses the negation: a receiver's reference starts inactive while the task's
    // approval is pending or refused, but active when a running task has no approval status at
    // all.
    const QString approved = QStringLiteral("COALESCE(t.approval_status, 'approved')='approved'");
    const QString ref = QLatin1String(kReferenceColumns);
    // The expiry times and JSON snapshots are copied from what statements 2 to 5 wrote, so these
    // have to come later. Statement 8 makes a reference per file and receiving user: file 14 and
    // user 7 give 'task-receiver:14:7'. The joins to app_user are inner joins on tenant and
    // username, so a recipient without a user row gets neither a reference nor a visibility row.
    // An archive reference has no expires_at and says 'permanent' in its snapshot. An attachment
    // whose content_b64 is NULL gets an inactive reference.
    return {
        // 7 sender references
        {ref + QStringLiteral(
                   "SELECT 'task-sender:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, 'sender', t.task_id || "
                   "':' || tf.file_id, t.creator_user_id, t.id, tf.id, CASE WHEN t.status='C' THEN 0 ELSE 1 END, "
                   "tf.created_at, tf.updated_at, tf.expires_at, json_object('incompleteUploadDays', "
                   "tf.incomplete_upload_days, 'pendingApprovalFileDays', tf.pending_approval_file_days, "
                   "'completedFileDays', tf.completed_file_days) FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                   "WHERE tf.content_object_id IS NOT NULL"),
         0},
        // 8 receiver references
        {ref + QStringLiteral(
                   "SELECT 'task-receiver:' || tf.id || ':' || au.id, tf.content_object_id, t.corp_id, t.tenant_id, "
                   "'receiver', t.task_id || ':' || tf.file_id || ':' || au.id, au.id, t.id, tf.id, CASE WHEN "
                   "t.status='C' OR NOT (%1) THEN 0 ELSE 1 END, tr.created_at, tf.updated_at, tr.file_expires_at, "
                   "json_object('completedFileDays', tf.completed_file_days) FROM task_file tf JOIN task t ON "
                   "t.id=tf.task_pk JOIN task_recipient tr ON tr.task_pk=t.id JOIN app_user au ON "
                   "au.tenant_id=tr.tenant_id AND au.username=tr.username WHERE tf.content_object_id IS NOT NULL")
                   .arg(approved),
         0},
        // 9 library references
        {QStringLiteral("INSERT OR IGNORE INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                        "reference_type, reference_key, owner_user_id, active, created_at, updated_at, "
                        "policy_snapshot_json) SELECT 'library:' || fl.id, fl.content_object_id, fl.corp_id, "
                        "fl.tenant_id, 'library', fl.file_id, fl.owner_user_id, CASE WHEN fl.status='ready' THEN 1 ELSE "
                        "0 END, fl.created_at, fl.updated_at, '{}' FROM file_library fl WHERE fl.content_object_id IS "
                        "NOT NULL"),
         0},
        // 10 archive references
        {QStringLiteral("INSERT OR IGNORE INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                        "reference_type, reference_key, active, created_at, updated_at, policy_snapshot_json) SELECT "
                        "'archive:' || ar.id, tf.content_object_id, ar.corp_id, ar.tenant_id, 'archive', ar.archive_id, "
                        "CASE WHEN ar.status='success' THEN 1 ELSE 0 END, ar.created_at, ar.updated_at, "
                        "'{\"retention\":\"permanent\"}' FROM file_archive_record ar JOIN task_file tf ON "
                        "tf.id=ar.file_pk WHERE tf.content_object_id IS NOT NULL"),
         0},
        // 11 approval references
        {QStringLiteral("INSERT OR IGNORE INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, "
                        "reference_type, reference_key, owner_user_id, active, created_at, updated_at, expires_at, "
                        "policy_snapshot_json) SELECT 'approval:' || am.id, co.id, am.corp_id, am.tenant_id, "
                        "'approval', am.material_id, am.created_by, CASE WHEN am.content_b64 IS NULL THEN 0 ELSE 1 END, "
                        "am.created_at, am.updated_at, am.material_expires_at, json_object('legalHold', am.legal_hold) "
                        "FROM approval_material am JOIN content_object co ON co.tenant_id=am.tenant_id AND "
                        "co.origin_kind='approval_material' AND co.origin_key=CAST(am.id AS TEXT) WHERE "
                        "am.material_kind='attachment'"),
         0},
        // 12 sender visibility
        {QStringLiteral("INSERT OR IGNORE INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, side, "
                        "visible, created_at, updated_at) SELECT t.corp_id, t.tenant_id, t.id, t.creator_user_id, "
                        "'sender', 1, t.created_at, t.updated_at FROM task t WHERE t.tenant_id IS NOT NULL"),
         0},
        // 13 receiver visibility
        {QStringLiteral("INSERT OR IGNORE INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, side, "
                        "visible, created_at, updated_at) SELECT t.corp_id, t.tenant_id, t.id, au.id, 'receiver', 1, "
                        "tr.created_at, t.updated_at FROM task_recipient tr JOIN task t ON t.id=tr.task_pk JOIN "
                        "app_user au ON au.tenant_id=tr.tenant_id AND au.username=tr.username"),
         0}
    };
}

// Statements 14-18: uploads, files and approvals whose time already ran out.
QList<Bound> overdueStatements()
{
    // With incomplete_upload_days 1 and now 1000000, statement 14 cancels uploads last active at
    // 913600 or earlier. Statement 15 also demands that a task has a file, because NOT EXISTS
    // alone is true for a task with none. Statement 16 leaves an error code on the files, and 17
    // and 18 find the requests and tasks by that code. 17 must run before 18: it looks for tasks
    // still 'awaiting_files' or 'pending', and 18 overwrites that status. One overdue file is
    // enough to cancel its whole task.
    return {
        // 14 stale uploads
        {QStringLiteral("UPDATE task_file SET status='C', error_code='upload_retention_expired', updated_at=? WHERE "
                        "status IN ('W','R') AND chunk_fin_cnt<chunk_cnt AND COALESCE(last_chunk_activity_at, "
                        "updated_at, created_at)<=? - incomplete_upload_days * 86400"),
         2},
        // 15 tasks whose files all ended
        {QStringLiteral("UPDATE task SET status='C', cancelled_at=COALESCE(cancelled_at, ?), "
                        "error_code=COALESCE(error_code, 'upload_retention_expired'), updated_at=? WHERE status IN "
                        "('W','R') AND EXISTS (SELECT 1 FROM task_file f WHERE f.task_pk=task.id) AND NOT EXISTS "
                        "(SELECT 1 FROM task_file f WHERE f.task_pk=task.id AND f.status NOT IN ('C','E'))"),
         2},
        // 16 overdue pending-approval files
        {QStringLiteral("UPDATE task_file SET status='C', error_code='pending_approval_retention_expired', updated_at=? "
                        "WHERE expires_at IS NOT NULL AND expires_at<=? AND EXISTS (SELECT 1 FROM task t WHERE "
                        "t.id=task_file.task_pk AND COALESCE(t.approval_status, '') IN ('awaiting_files','pending'))"),
         2},
        // 17 their approval requests
        {QStringLiteral("UPDATE approval_request SET status='canceled', updated_at=? WHERE status='pending' AND EXISTS "
                        "(SELECT 1 FROM task t WHERE t.approval_request_id=approval_request.request_id AND "
                        "t.approval_status IN ('awaiting_files','pending') AND EXISTS (SELECT 1 FROM task_file f WHERE "
                        "f.task_pk=t.id AND f.error_code='pending_approval_retention_expired'))"),
         1},
        // 18 their tasks
        {QStringLiteral("UPDATE task SET status='C', approval_status='canceled', cancelled_at=COALESCE(cancelled_at, "
                        "?), error_code='pending_approval_retention_expired', updated_at=? WHERE "
                        "COALESCE(approval_status, '') IN ('awaiting_files','pending') AND EXISTS (SELECT 1 FROM "
                        "task_file f WHERE f.task_pk=task.id AND f.error_code='pending_approval_retention_expired')"),
         2}
    };
}

// Statements 19-20: the references of shares and group resources.
QList<Bound> shareAndGroupReferenceStatements()
{
    // The SELECTs below fill this column list by position, and in a UNION ALL both halves must
    // give the same number of columns in the same order.
    const QString ref = QLatin1String(kReferenceColumns);
    // Unlike the approval test for tasks, a missing approval status makes a share inactive. A
    // status outside the three listed counts as active, 'pending' included. The end date is not
    // tested here; it is stored in the reference's expires_at instead.
    const QString shareActive = QStringLiteral(
        "p.revoked_at IS NULL AND COALESCE(p.approval_status, '')<>'' AND p.approval_status NOT IN "
        "('rejected','canceled','cancelled')");
    // Copies the policy's terms as they stand during the migration. Statement 6 has run by then,
    // so valid_until includes the end date it gave to open-ended task policies.
    const QString shareSnapshot = QStringLiteral(
        "json_object('policyId', p.policy_id, 'permissionMode', p.permission_mode, 'validUntil', p.valid_until)");
    // Refers to the resource row by the alias r, which both halves of statement 20 must therefore
    // use.
    const QString groupSnapshot = QStringLiteral(
        "json_object('workspaceId', r.workspace_id, 'resourceId', r.id, 'resourceType', r.resource_type)");
    // A policy or resource without a file_id covers every linked file of its task: policy 5 on a
    // task with files 14 and 15 gives 'share-task:5:14' and 'share-task:5:15'. Library shares
    // match by file_id or by the libraryFileIds array in recipient_scope. json_each raises an
    // error on malformed text, which would stop the migration, so the CASE puts in an empty list
    // unless a valid array is there. They borrow task_pk and file_pk from the newest task file
    // with the same object, or NULL. Different id prefixes keep the halves from colliding.
    return {
        // 19 share references (task and library)
        {ref + QStringLiteral(
                   "SELECT 'share-task:' || p.id || ':' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, 'share', "
                   "p.policy_id || ':' || tf.file_id, p.created_by, t.id, tf.id, CASE WHEN %1 AND t.status<>'C' AND "
                   "t.cancelled_at IS NULL THEN 1 ELSE 0 END, p.created_at, p.updated_at, p.valid_until, %2 FROM "
                   "file_outbound_policy p JOIN task t ON t.tenant_id=p.tenant_id AND t.task_id=p.task_id JOIN "
                   "task_file tf ON tf.task_pk=t.id AND tf.content_object_id IS NOT NULL AND (COALESCE(p.file_id, "
                   "'')='' OR tf.file_id=p.file_id) WHERE COALESCE(p.task_id, '')<>'__library__' "
                   "UNION ALL "
                   "SELECT 'share-library:' || p.id || ':' || fl.id, fl.content_object_id, fl.corp_id, fl.tenant_id, "
                   "'share', p.policy_id || ':' || fl.file_id, p.created_by, (SELECT x.task_pk FROM task_file x WHERE "
                   "x.content_object_id=fl.content_object_id ORDER BY x.id DESC LIMIT 1), (SELECT x.id FROM task_file "
                   "x WHERE x.content_object_id=fl.content_object_id ORDER BY x.id DESC LIMIT 1), CASE WHEN %1 AND "
                   "fl.status<>'deleted' THEN 1 ELSE 0 END, p.created_at, p.updated_at, p.valid_until, %2 FROM "
                   "file_outbound_policy p JOIN file_library fl ON fl.tenant_id=p.tenant_id AND fl.content_object_id "
                   "IS NOT NULL AND (fl.file_id=p.file_id OR EXISTS (SELECT 1 FROM json_each(CASE WHEN "
                   "json_valid(p.recipient_scope) AND json_type(p.recipient_scope, '$.libraryFileIds')='array' THEN "
                   "p.recipient_scope ELSE '{\"libraryFileIds\":[]}' END, '$.libraryFileIds') j WHERE "
                   "CAST(j.value AS TEXT)=fl.file_id)) WHERE p.task_id='__library__'")
                   .arg(shareActive, shareSnapshot),
         0},
        // 20 group references (task and library)
        {ref + QStringLiteral(
                   "SELECT 'group-task:' || r.id || ':' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, 'group', "
                   "r.workspace_id || ':' || r.id || ':' || tf.file_id, r.created_by, t.id, tf.id, CASE WHEN "
                   "w.status='active' THEN 1 ELSE 0 END, r.created_at, COALESCE(w.updated_at, r.created_at), NULL, %1 "
                   "FROM project_workspace_resource r JOIN project_workspace w ON w.tenant_id=r.tenant_id AND "
                   "w.workspace_id=r.workspace_id JOIN task t ON t.tenant_id=r.tenant_id AND t.task_id=r.task_id JOIN "
                   "task_file tf ON tf.task_pk=t.id AND tf.content_object_id IS NOT NULL AND (COALESCE(r.file_id, "
                   "'')='' OR tf.file_id=r.file_id) WHERE COALESCE(r.resource_type, '')<>'libraryFile' "
                   "UNION ALL "
                   "SELECT 'group-library:' || r.id || ':' || fl.id, fl.content_object_id, fl.corp_id, fl.tenant_id, "
                   "'group', r.workspace_id || ':' || r.id || ':' || fl.file_id, r.created_by, NULL, NULL, CASE WHEN "
                   "w.status='active' AND fl.status<>'deleted' THEN 1 ELSE 0 END, r.created_at, COALESCE(w.updated_at, "
                   "r.created_at), NULL, %1 FROM project_workspace_resource r JOIN project_workspace w ON "
                   "w.tenant_id=r.tenant_id AND w.workspace_id=r.workspace_id JOIN file_library fl ON "
                   "fl.tenant_id=r.tenant_id AND fl.file_id=r.file_id AND fl.content_object_id IS NOT NULL WHERE "
                   "r.resource_type='libraryFile'")
                   .arg(groupSnapshot),
         0}
    };
}

// The place in the combined list is the number used in the comments above and in the failure text,
// so inserting a statement shifts those after it.
QList<Bound> policyReferenceStatements()
{
    // The order of the groups carries dependencies. References copy expiry times set by the first
    // group, and shares come after the overdue group because the share of a task cancelled there
    // has to start inactive.
    return retentionBackfillStatements() + contentReferenceStatements() + overdueStatements()
        + shareAndGroupReferenceStatements();
}

struct ColumnSet {
    const char *table;
    // Full column definitions as they would stand after ADD COLUMN. The first word must be the
    // column's name, because addMissingColumns takes it from there.
    QStringList defs;
};

// SQLite adds a NOT NULL column to a filled table only with a non-NULL default, and with foreign
// keys enforced an added REFERENCES column must default to NULL. So the counters, day values and
// flags here have defaults, and the links are nullable. Existing rows show the default at once
// until the back-fill writes something better.
QList<ColumnSet> addedColumns()
{
    // task and task_file share these three definitions, so the ranges agree when statement 2
    // copies days from a task to its files. The CHECK applies to updates too: a policy value
    // outside the range would make statement 1 fail, and the migration with it. Uploads are
    // limited to 7 days, the other two to 30.
    const QString upload = QStringLiteral("incomplete_upload_days INTEGER NOT NULL DEFAULT 1 CHECK(incomplete_upload_days BETWEEN 1 AND 7)");
    const QString pending = QStringLiteral("pending_approval_file_days INTEGER NOT NULL DEFAULT 7 CHECK(pending_approval_file_days BETWEEN 1 AND 30)");
    const QString completed = QStringLiteral("completed_file_days INTEGER NOT NULL DEFAULT 7 CHECK(completed_file_days BETWEEN 1 AND 30)");
    return {
        {"task",
         {upload, pending, completed,
          QStringLiteral("cross_node_capacity_wait_days INTEGER NOT NULL DEFAULT 7 CHECK(cross_node_capacity_wait_days "
                         "BETWEEN 1 AND 30)"),
          QStringLiteral("retention_snapshot_at INTEGER"), QStringLiteral("storage_block_code TEXT"),
          QStringLiteral("storage_block_volume_role TEXT"), QStringLiteral("storage_required_bytes INTEGER"),
          QStringLiteral("storage_available_bytes INTEGER"), QStringLiteral("storage_first_blocked_at INTEGER"),
          QStringLiteral("storage_last_checked_at INTEGER"), QStringLiteral("storage_next_retry_at INTEGER"),
          QStringLiteral("storage_wait_deadline_at INTEGER"),
          QStringLiteral("storage_wait_attempt INTEGER NOT NULL DEFAULT 0"), QStringLiteral("storage_reservation_id TEXT")}},
        {"task_file",
         {QStringLiteral("content_object_id INTEGER REFERENCES content_object(id)"), upload, pending, completed,
          QStringLiteral("retention_snapshot_at INTEGER"), QStringLiteral("last_chunk_activity_at INTEGER"),
          QStringLiteral("first_downloadable_at INTEGER"), QStringLiteral("expires_at INTEGER")}},
        {"task_recipient", {QStringLiteral("first_downloadable_at INTEGER"), QStringLiteral("file_expires_at INTEGER")}},
        {"file_library", {QStringLiteral("content_object_id INTEGER REFERENCES content_object(id)")}},
        {"task_file_crypto",
         {QStringLiteral("cipher_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL")}},
        {"prepared_file_artifact",
         {QStringLiteral("content_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL")}},
        {"file_archive_record",
         {QStringLiteral("capture_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL"),
          QStringLiteral("archive_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL")}},
        {"approval_material",
         {QStringLiteral("content_object_id INTEGER REFERENCES content_object(id) ON DELETE SET NULL"),
          QStringLiteral("original_size INTEGER NOT NULL DEFAULT 0"), QStringLiteral("sha256 TEXT"),
          QStringLiteral("material_expires_at INTEGER"), QStringLiteral("content_cleared_at INTEGER"),
          QStringLiteral("content_clear_reason TEXT"),
          QStringLiteral("legal_hold INTEGER NOT NULL DEFAULT 0 CHECK(legal_hold IN (0,1))")}},
        {"maintenance_cleanup_run", {QStringLiteral("protected_bytes INTEGER NOT NULL DEFAULT 0")}},
    };
}

// Adds the columns of `defs` that `table` lacks. Failure text: the tableColumns error or
// "schema_migration_71_72_add_column_failed:<table>:<column>:<driver text>".
bool addMissingColumns(QSqlDatabase db, const QString &table, const QStringList &defs, QString *err)
{
    // Read from the database for each call, so a table that already has some of the columns gets
    // just the missing ones.
    QStringList existing;
    if (!tableColumns(db, table, &existing, err))
        return false;
    for (const QString &d : defs) {
        // Takes the text before the first space: 'expires_at INTEGER' gives 'expires_at'. A
        // definition must therefore start with the bare name, without quotes or a leading space.
        const QString name = d.section(QLatin1Char(' '), 0, 0);
        // SQLite's ADD COLUMN has no IF NOT EXISTS form, and adding a column twice is an error.
        // The comparison is case-sensitive, so a name must be spelled as in the table.
        if (existing.contains(name))
            continue;
        QString e;
        // Table and definition are pasted into the text because bound values cannot stand for
        // names or definitions in SQL. Both come from the constants in addedColumns, not from
        // stored data.
        if (!exec(db, QStringLiteral("ALTER TABLE %1 ADD COLUMN %2").arg(table, d), &e)) {
            // The caller passes this text on as the detail of its own column_backfill_failed code,
            // which keeps the table and column visible in the final message.
            kivsSetErr(err, QStringLiteral("schema_migration_71_72_add_column_failed:%1:%2:%3").arg(table, name, e));
            return false;
        }
    }
    return true;
}

} // namespace

// Works in stages that feed each other: tables, columns and indexes; objects and artifacts; links
// from the older tables to their artifacts; policies, expiry times and references; last the chunk
// marks, the version row and the foreign key check. A stage run too early need not raise an error:
// it can just as well leave links NULL or sums at zero, so mistakes in the order are easy to miss.
// Failures between begin and commit return through tx.fail with a code that names the stage.
bool migrate71To72(KivsDb &kdb, QString *err)
{
    // QSqlDatabase is a handle to a connection, so the copies passed to the helpers work on the
    // same connection and inside the same transaction.
    QSqlDatabase db = kdb.db();
    StepTx tx(db, err);
    if (!tx.begin(QStringLiteral("schema_migration_71_72_begin_failed")))
        return false;
    QString e;
    // The tables have to exist first, since the later stages insert into content_object,
    // content_artifact, content_reference and others. Columns that are already in place after this
    // call are skipped by addMissingColumns.
    if (!applySchemaTablesOnly(kdb, &e))
        return tx.fail(QStringLiteral("schema_migration_71_72_apply_schema_failed"), e);
    for (const ColumnSet &c : addedColumns()) {
        if (!addMissingColumns(db, QLatin1String(c.table), c.defs, &e))
            return tx.fail(QStringLiteral("schema_migration_71_72_column_backfill_failed"), e);
    }
    // These indexes name columns added just above and would fail with an unknown column if created
    // earlier. IF NOT EXISTS accepts an index of the same name that is already there.
    const QStringList indexes{
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_storage_wait ON task(status, storage_next_retry_at, "
                       "storage_wait_deadline_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_retention ON task_file(status, expires_at, "
                       "last_chunk_activity_at, id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_task_file_content_object ON task_file(content_object_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_file_library_content_object ON file_library(content_object_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_approval_material_retention ON approval_material(material_kind, "
                       "material_expires_at, content_cleared_at, legal_hold)")};
    for (const QString &s : indexes) {
        if (!exec(db, s, &e))
            return tx.fail(QStringLiteral("schema_migration_71_72_index_failed"), e);
    }

    // Read once, so that the rows stamped here agree with each other and the cutoffs in statements
    // 14 and 16 use the same moment as the grace periods in statements 2, 3 and 6.
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // These statements take no bound values: the times they write come from the stored rows, so
    // objects and artifacts keep the age of the data they describe.
    for (const QString &s : contentBackfillStatements()) {
        if (!exec(db, s, &e))
            return tx.fail(QStringLiteral("schema_migration_71_72_content_backfill_failed"), e);
    }
    // Folding can leave several equal files on one object. A 'final' or 'cipher' artifact becomes
    // 'reclaimable' when an older one of the same object, type, size and hash is in good state. If
    // artifacts 20 and 23 match, 23 is marked because of 20, while 20 has no older match and
    // stays, so a group keeps its first copy. Artifacts without a hash are left alone, since equal
    // size alone does not prove equal content.
    if (!execBound(db,
                   QStringLiteral(
                       "UPDATE content_artifact SET state='reclaimable', manifest_state='verified', sole_retry_source=0, "
                       "version=version+1, updated_at=?, committed_at=COALESCE(committed_at, ?), "
                       "verified_at=COALESCE(verified_at, ?) WHERE artifact_type IN ('final','cipher') AND "
                       "COALESCE(sha256, '')<>'' AND EXISTS (SELECT 1 FROM content_artifact o WHERE "
                       "o.content_object_id=content_artifact.content_object_id AND "
                       "o.artifact_type=content_artifact.artifact_type AND o.id<content_artifact.id AND "
                       "o.physical_size=content_artifact.physical_size AND o.sha256=content_artifact.sha256 AND "
                       "o.state IN ('durable','verified') AND o.manifest_state IN ('committed','verified'))"),
                   {now, now, now}, &e))
        return tx.fail(QStringLiteral("schema_migration_71_72_duplicate_artifact_mark_failed"), e);

    // The first three statements find artifacts by the text ids the back-fill composed, such as
    // 'legacy-cipher:14' for file 14, so the prefixes must match those in steps 9 to 12. Where no
    // artifact was made, the subquery gives NULL and the link stays empty. The last two copy size
    // and hash from the attachment to its object and artifact once more, which also reaches rows
    // that were already present and that OR IGNORE had skipped; a NULL source keeps the old value.
    const QList<Bound> links{
        {QStringLiteral("UPDATE task_file_crypto SET cipher_artifact_id=(SELECT a.id FROM content_artifact a WHERE "
                        "a.artifact_id='legacy-cipher:' || task_file_crypto.file_pk) WHERE cipher_artifact_id IS NULL"),
         0},
        {QStringLiteral("UPDATE prepared_file_artifact SET content_artifact_id=(SELECT a.id FROM content_artifact a "
                        "WHERE a.artifact_id='prepared:' || prepared_file_artifact.artifact_id) WHERE "
                        "content_artifact_id IS NULL"),
         0},
        {QStringLiteral("UPDATE file_archive_record SET capture_artifact_id=(SELECT a.id FROM content_artifact a WHERE "
                        "a.artifact_id='capture:' || file_archive_record.id), archive_artifact_id=(SELECT a.id FROM "
                        "content_artifact a WHERE a.artifact_id='archive:' || file_archive_record.id) WHERE "
                        "capture_artifact_id IS NULL OR archive_artifact_id IS NULL"),
         0},
        {QStringLiteral("UPDATE content_object SET logical_size=COALESCE((SELECT am.original_size FROM approval_material "
                        "am WHERE am.content_object_id=content_object.id ORDER BY am.id LIMIT 1), logical_size), "
                        "sha256=COALESCE((SELECT am.sha256 FROM approval_material am WHERE "
                        "am.content_object_id=content_object.id ORDER BY am.id LIMIT 1), sha256), updated_at=? WHERE "
                        "origin_kind='approval_material'"),
         1},
        {QStringLiteral("UPDATE content_artifact SET sha256=COALESCE((SELECT am.sha256 FROM approval_material am WHERE "
                        "am.content_object_id=content_artifact.content_object_id ORDER BY am.id LIMIT 1), sha256), "
                        "updated_at=? WHERE artifact_type='approval_attachment' AND physical_accounting='container'"),
         1},
    };
    // A count of 0 gives an empty list, so statements with and without a timestamp take the same
    // path.
    for (const Bound &b : links) {
        QVariantList values;
        for (int i = 0; i < b.nowCount; ++i)
            values << now;
        if (!execBound(db, b.sql, values, &e))
            return tx.fail(QStringLiteral("schema_migration_71_72_artifact_link_failed"), e);
    }
    // Step 10 enters prepared copies as 'reclaimable', so those whose own row is still 'ready' get
    // an active download lease for 86400 seconds, one day. The join goes through
    // content_artifact_id, which the link statements above have just filled; before them it would
    // find no newly linked copy. The lease id comes from the artifact id, 'CLMIG31' for artifact
    // 31.
    if (!execBound(db,
                   QStringLiteral("INSERT OR IGNORE INTO processing_lease(lease_id, content_object_id, artifact_id, "
                                  "corp_id, tenant_id, lease_type, owner_type, owner_key, state, created_at, updated_at, "
                                  "heartbeat_at, expires_at) SELECT 'CLMIG' || a.id, a.content_object_id, a.id, "
                                  "a.corp_id, a.tenant_id, 'download', 'schema72_migration', CAST(a.id AS TEXT), "
                                  "'active', ?, ?, ?, ? FROM prepared_file_artifact p JOIN content_artifact a ON "
                                  "a.id=p.content_artifact_id WHERE p.status='ready' AND a.state='reclaimable'"),
                   {now, now, now, now + 86400}, &e))
        return tx.fail(QStringLiteral("schema_migration_71_72_prepared_protection_failed"), e);

    // Has to follow the content back-fill: the quotas add up artifact sizes, and the references
    // need the object links.
    const QList<Bound> policy = policyReferenceStatements();
    for (int i = 0; i < policy.size(); ++i) {
        QVariantList values;
        for (int k = 0; k < policy[i].nowCount; ++k)
            values << now;
        // The index in the code is the statement number, so a failure in the quota statement ends
        // in _0 and one in the share references in _19.
        if (!execBound(db, policy[i].sql, values, &e))
            return tx.fail(QStringLiteral("schema_migration_71_72_policy_reference_backfill_failed_%1").arg(i), e);
    }
    // Step 7 judged the chunks by the status at that time, but statements 14 to 18 may have
    // cancelled more files and tasks since. This second pass catches their chunks, so it must stay
    // behind the policy loop. It tests the task as well as the file, because a task can be
    // cancelled while one of its files keeps another status.
    if (!execBound(db,
                   QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned', "
                                  "sole_retry_source=0, version=version+1, updated_at=? WHERE artifact_type='chunk' AND "
                                  "state<>'deleted' AND EXISTS (SELECT 1 FROM task_file f JOIN task t ON t.id=f.task_pk "
                                  "WHERE f.id=content_artifact.file_pk AND (f.status='C' OR t.status='C'))"),
                   {now}, &e))
        return tx.fail(QStringLiteral("schema_migration_71_72_abandoned_chunk_mark_failed"), e);

    QString verr;
    // Written before the commit, so that version 72 and the migrated data take effect together or
    // not at all.
    if (!kdb.insertSchemaVersion(72, &verr))
        return tx.fail(QStringLiteral("schema_migration_71_72_version_failed"), verr);
    QString violation;
    // OR IGNORE does not cover foreign keys, so broken links are looked for separately, after the
    // last write and while everything can still be undone.
    if (!foreignKeyCheck(db, &violation, &e))
        return tx.fail(QStringLiteral("schema_migration_71_72_foreign_key_check_failed"), e);
    // A check that could not run and a check that found a bad row are different outcomes: the
    // first returns false with its text in e, the second succeeds and describes the row in
    // violation.
    if (!violation.isEmpty())
        return tx.fail(QStringLiteral("schema_migration_71_72_foreign_key_violation"), violation);
    // Commit is called on the connection itself, so the driver's text is read from its lastError
    // and not from e, which the helpers fill.
    if (!db.commit()) {
        kivsSetErr(err, QStringLiteral("schema_migration_71_72_commit_failed:%1").arg(db.lastError().text()));
        return false;
    }
    return true;
}

} // namespace kivsmig
