// Task-file content registration and expiry: every task file enters the ledger here, and the
// ledger follows its task through downloadability, storage waits, cancellation and failure.
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_internal.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_task_files.h"
#include "content/kivs_content_paths.h"
#include "content/kivs_content_reclaim.h"

#include <QDir>

using namespace kivscontent;

namespace {

// The 64-bit type carries the products: 30 days give 2592000 seconds, but 25000 days give
// 2160000000, which no longer fits a 32-bit int.
constexpr qint64 kDay = 86400;

// The receiver key of a recipient row, rebuilt in SQL exactly as registerTaskFile composes it
// (t: task, f: task_file, r: task_recipient).
const char *kReceiverKey = "t.task_id || ':' || f.file_id || ':' || r.username || '@' || r.dst_node";

// What registerTaskFile reads in one query about a task and one of its files. NULL ids arrive as
// 0, and the three day counts are the task's settings, not the file's.
struct TaskFileFacts {
    QString corpId;
    qint64 tenantId = 0;
    QString srcNode;
    QString taskId;
    qint64 creatorUserId = 0;
    // A task with no approval status reads as "approved", through the COALESCE in the query.
    QString approvalStatus;
    int incompleteUploadDays = 0;
    int pendingApprovalDays = 0;
    int completedDays = 0;
    QString fileId;
    qint64 size = 0;
    QString sha256Client;
    QString hashScheme;
    qint64 createdAt = 0;
    // 0 until the file has been registered, which is how registerTaskFile tells a first call from
    // a repeat.
    qint64 contentObjectId = 0;

    bool approved() const { return approvalStatus == QLatin1String("approved"); }
};

// The chunk directory of a task file, relative to the data root; empty when a stored segment
// could leave its directory level.
QString chunkRelativePath(const KivsConfig &config, const TaskFileFacts &f)
{
    const QString dir = fileDir(config, f.srcNode, tenantStorageSegment(f.tenantId), f.taskId, f.fileId);
    if (dir.isEmpty())
        return QString();
    // Root and directory are normalized the same way before they are compared. The comparison
    // comes before relativeFilePath, which would answer with "../" steps for a directory outside
    // the root.
    const QString root = normalizedManagedAbsolutePath(config.dataRoot);
    const QString abs = normalizedManagedAbsolutePath(dir + QStringLiteral("/chunk"));
    if (!managedPathStartsWith(abs, root))
        return QString();
    return managedRelativePath(QDir(root).relativeFilePath(abs));
}

// Reads the approval status and completed-file days of a task for the downloadable marking.
bool readDownloadableTask(QSqlDatabase db, qint64 taskPk, bool *approved, int *completedDays, QString *err)
{
    Sql q(db,
          QStringLiteral("SELECT COALESCE(approval_status, 'approved'), completed_file_days FROM task WHERE id=?"),
          {taskPk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("content_downloadable_task_lookup_failed:%1").arg(q.error()));
        return false;
    }
    // A missing task is an error, while a task that is merely unapproved is reported through
    // `approved` and lets the callers return success.
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("content_downloadable_task_missing"));
        return false;
    }
    *approved = q.value(0).toString() == QLatin1String("approved");
    *completedDays = q.value(1).toInt();
    return true;
}

// Recipients of one destination node start their clock at `from`; the first start is kept.
bool markRecipients(QSqlDatabase db, qint64 taskPk, const QString &dstNode, qint64 from, int completedDays,
                    QString *err)
{
    // SET expressions see the row as it was before the update, so the CASE still finds
    // first_downloadable_at NULL on the first call. With 7 days and `from` 1000000 the end becomes
    // 1000000 + 604800 = 1604800; a second call with a later `from` changes neither column. If a
    // start is recorded without an end, the end is computed from that start. No matching recipient
    // is not an error.
    Sql q(db,
          QStringLiteral("UPDATE task_recipient SET file_expires_at=CASE WHEN first_downloadable_at IS NULL THEN ? "
                         "ELSE COALESCE(file_expires_at, first_downloadable_at + ?) END, "
                         "first_downloadable_at=COALESCE(first_downloadable_at, ?) WHERE task_pk=? AND dst_node=?"),
          {from + completedDays * kDay, qint64(completedDays) * kDay, from, taskPk, dstNode});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("content_downloadable_recipient_update_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

// Active receiver references whose key names a recipient of `dstNode` take that recipient's end.
bool markReceiverReferences(QSqlDatabase db, qint64 taskPk, const QString &dstNode, qint64 from, QString *err)
{
    // The same fragment serves the value and the EXISTS test, and arg() puts it in both places, so
    // dstNode is bound twice: before the time and after the task. Without the EXISTS, a reference
    // with no recipient on this node would get NULL from the subquery, which elsewhere means a
    // hold without end.
    const QString match = QStringLiteral("FROM task_recipient r JOIN task t ON t.id=r.task_pk JOIN task_file f ON "
                                         "f.task_pk=t.id WHERE r.task_pk=content_reference.task_pk AND r.dst_node=? "
                                         "AND f.id=content_reference.file_pk AND %1=content_reference.reference_key")
                              .arg(QLatin1String(kReceiverKey));
    Sql q(db,
          QStringLiteral("UPDATE content_reference SET expires_at=(SELECT r.file_expires_at %1 ORDER BY r.id LIMIT 1), "
                         "updated_at=? WHERE task_pk=? AND active=1 AND reference_type='receiver' AND "
                         "EXISTS (SELECT 1 %1)")
              .arg(match),
          {dstNode, from, taskPk, dstNode});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("content_downloadable_reference_update_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

} // namespace

KivsContentTaskFiles::KivsContentTaskFiles(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// A repeat call is possible: object, binding and chunk artifact are made only while the file has
// no object, whereas the references are handed to the ledger each time. No transaction is opened
// here, so a failure halfway leaves the earlier writes for the caller to roll back.
bool KivsContentTaskFiles::registerTaskFile(qint64 taskPk, qint64 filePk, QString *err) const
{
    const KivsContentLedger ledger(m_config, m_db);
    TaskFileFacts f;
    {
        // The inner block ends this query before the writes below use the same connection.
        Sql q(m_db,
              QStringLiteral("SELECT t.corp_id, COALESCE(t.tenant_id, 0), t.src_node, t.task_id, "
                             "COALESCE(t.creator_user_id, 0), COALESCE(t.approval_status, 'approved'), "
                             "t.incomplete_upload_days, t.pending_approval_file_days, t.completed_file_days, "
                             "f.file_id, f.size, COALESCE(f.sha256_client, ''), f.hash_scheme, f.created_at, "
                             "COALESCE(f.content_object_id, 0) FROM task t JOIN task_file f ON f.task_pk=t.id "
                             "WHERE t.id=? AND f.id=?"),
              {taskPk, filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("content_task_file_lookup_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("content_task_file_not_found"));
            return false;
        }
        f.corpId = q.value(0).toString();
        f.tenantId = q.value(1).toLongLong();
        f.srcNode = q.value(2).toString();
        f.taskId = q.value(3).toString();
        f.creatorUserId = q.value(4).toLongLong();
        f.approvalStatus = q.value(5).toString();
        f.incompleteUploadDays = q.value(6).toInt();
        f.pendingApprovalDays = q.value(7).toInt();
        f.completedDays = q.value(8).toInt();
        f.fileId = q.value(9).toString();
        f.size = q.value(10).toLongLong();
        f.sha256Client = q.value(11).toString();
        f.hashScheme = q.value(12).toString();
        f.createdAt = q.value(13).toLongLong();
        f.contentObjectId = q.value(14).toLongLong();
    }

    qint64 objectId = f.contentObjectId;
    if (objectId <= 0) {
        // The object belongs to the node running this code, not to the task's source node. A
        // tenant of 0 and an absent client hash are stored as NULL, and both timestamps are the
        // file's creation time, not the time of registration.
        Sql obj(m_db,
                QStringLiteral("INSERT INTO content_object(object_id, corp_id, tenant_id, node_id, logical_size, sha256, "
                               "hash_scheme, origin_kind, origin_key, lineage_key, state, created_at, updated_at) "
                               "VALUES(?,?,?,?,?,?,?,'task_file',?,NULL,'active',?,?)"),
                {newLedgerId("CO"), f.corpId, f.tenantId > 0 ? QVariant(f.tenantId) : QVariant(), m_config.nodeId,
                 f.size, nullIfEmpty(f.sha256Client), f.hashScheme, QString::number(filePk), f.createdAt,
                 f.createdAt});
        if (!obj.ok()) {
            kivsSetErr(err, QStringLiteral("content_object_insert_failed:%1").arg(obj.error()));
            return false;
        }
        // Read before the next statement runs, because the UPDATE, the chunk artifact and the
        // references below all depend on this id.
        objectId = obj.lastInsertId().toLongLong();
        // The task's day counts are copied to the file as they stand now, with the file's creation
        // time as the date of the snapshot. markTaskFilesDownloadable falls back on the file's own
        // completed_file_days when a start has no end. An activity time already recorded is kept.
        Sql bind(m_db,
                 QStringLiteral("UPDATE task_file SET content_object_id=?, incomplete_upload_days=?, "
                                "pending_approval_file_days=?, completed_file_days=?, retention_snapshot_at=?, "
                                "last_chunk_activity_at=COALESCE(last_chunk_activity_at, updated_at, created_at) "
                                "WHERE id=? AND task_pk=?"),
                 {objectId, f.incompleteUploadDays, f.pendingApprovalDays, f.completedDays, f.createdAt, filePk,
                  taskPk});
        if (!bind.ok()) {
            kivsSetErr(err, QStringLiteral("content_task_file_bind_failed:%1").arg(bind.error()));
            return false;
        }
        // The chunk directory is entered as staging with its manifest still building. Staging is
        // one of the states markFileReferencesExpired can reclaim, so a file that expires before
        // its upload is complete can still give up its chunks.
        KivsArtifactRegistration chunk;
        chunk.filePk = filePk;
        chunk.type = KivsArtifactType::Chunk;
        chunk.relativePath = chunkRelativePath(m_config, f);
        chunk.volumeRole = KivsVolumeRole::Data;
        chunk.manifestState = KivsManifestState::Building;
        chunk.state = KivsArtifactState::Staging;
        if (!ledger.registerArtifact(chunk, nullptr, err))
            return false;
    }

    // The sender keeps the file on its source node only; while approval is pending its hold
    // ends pending_approval_file_days after the file was created.
    if (f.srcNode == m_config.nodeId) {
        KivsContentReference sender;
        sender.contentObjectId = objectId;
        sender.corpId = f.corpId;
        sender.tenantId = f.tenantId;
        sender.type = KivsReferenceType::Sender;
        sender.key = f.taskId + QLatin1Char(':') + f.fileId;
        sender.ownerUserId = f.creatorUserId;
        sender.taskPk = taskPk;
        sender.filePk = filePk;
        sender.active = true;
        // Created at 1000000 with 3 pending days, an unapproved file is held until 1000000 +
        // 259200 = 1259200. For an approved one the end is left at 0 here, and
        // markTaskFilesDownloadable sets it once the file is finished.
        sender.expiresAt = f.approved() ? 0 : f.createdAt + qint64(f.pendingApprovalDays) * kDay;
        sender.policySnapshot = QJsonObject{{QStringLiteral("incompleteUploadDays"), f.incompleteUploadDays},
                                            {QStringLiteral("pendingApprovalFileDays"), f.pendingApprovalDays},
                                            {QStringLiteral("completedFileDays"), f.completedDays}};
        if (!ledger.insertReference(sender, err))
            return false;
    }

    // userId stays a QVariant so that a recipient without an account remains NULL and is not
    // mistaken for user 0.
    struct Recipient {
        QString username;
        QString dstNode;
        QVariant userId;
    };
    QList<Recipient> recipients;
    {
        // The account is looked up by tenant and username, taking the lowest id if several match.
        // It is a subquery and not a join, so a recipient without an account is still listed and
        // gets a hold.
        Sql q(m_db,
              QStringLiteral("SELECT r.username, r.dst_node, (SELECT u.id FROM app_user u WHERE u.tenant_id=r.tenant_id "
                             "AND u.username=r.username ORDER BY u.id LIMIT 1) FROM task_recipient r WHERE "
                             "r.task_pk=? ORDER BY r.ordinal, r.id"),
              {taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("content_recipient_lookup_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next())
            recipients << Recipient{q.value(0).toString(), q.value(1).toString(), q.value(2)};
    }
    // Unlike the sender's hold, these are written on whichever node runs this, for recipients of
    // all destinations. The list was read to its end beforehand, so no query is open while the
    // ledger writes.
    for (const Recipient &r : recipients) {
        KivsContentReference receiver;
        receiver.contentObjectId = objectId;
        receiver.corpId = f.corpId;
        receiver.tenantId = f.tenantId;
        receiver.type = KivsReferenceType::Receiver;
        // For example "T1:F2:u1@N3". kReceiverKey builds the same text in SQL; if one changes
        // without the other, markReceiverReferences finds no match and the holds never receive
        // their end.
        receiver.key = f.taskId + QLatin1Char(':') + f.fileId + QLatin1Char(':') + r.username + QLatin1Char('@')
            + r.dstNode;
        if (!r.userId.isNull())
            receiver.ownerUserId = r.userId.toLongLong();
        receiver.taskPk = taskPk;
        receiver.filePk = filePk;
        // Before approval the receiver's hold exists but does not count. markReceiverReferences
        // looks at active rows only, so a hold has to be active before the clock is started for
        // it.
        receiver.active = f.approved();
        receiver.policySnapshot = QJsonObject{{QStringLiteral("completedFileDays"), f.completedDays}};
        if (!ledger.insertReference(receiver, err))
            return false;
    }
    return true;
}

// The order matters: files and recipients get their end first, then the sender references copy it
// from the files and the receiver references from the recipients. Starts already recorded are
// kept, so the call can be repeated. Only recipients on this node are covered;
// markTaskRecipientsDownloadable does the same for another node.
bool KivsContentTaskFiles::markTaskFilesDownloadable(qint64 taskPk, qint64 from, QString *err) const
{
    bool approved = false;
    int days = 0;
    if (!readDownloadableTask(m_db, taskPk, &approved, &days, err))
        return false;
    // Success with nothing written: the clock does not run before approval, so the call has to be
    // made again afterwards.
    if (!approved)
        return true;
    const qint64 d = from > 0 ? from : kivsNowSecs();
    const qint64 end = d + qint64(days) * kDay;
    // Only finished files ('F') start their clock. The first start uses the task's days through
    // `end`; the fallback for a start without an end uses the file's own days, with 86400 written
    // out as kDay cannot be named inside the SQL.
    Sql files(m_db,
              QStringLiteral("UPDATE task_file SET expires_at=CASE WHEN first_downloadable_at IS NULL THEN ? ELSE "
                             "COALESCE(expires_at, first_downloadable_at + completed_file_days * 86400) END, "
                             "first_downloadable_at=COALESCE(first_downloadable_at, ?), updated_at=? "
                             "WHERE task_pk=? AND status='F'"),
              {end, d, d, taskPk});
    if (!files.ok()) {
        kivsSetErr(err, QStringLiteral("content_downloadable_file_update_failed:%1").arg(files.error()));
        return false;
    }
    if (!markRecipients(m_db, taskPk, m_config.nodeId, d, days, err))
        return false;
    // Has to follow the file update, whose expires_at it copies. The statement covers the sender
    // holds of the whole task, each taking the value of its own file.
    Sql senders(m_db,
                QStringLiteral("UPDATE content_reference SET expires_at=(SELECT f.expires_at FROM task_file f WHERE "
                               "f.id=content_reference.file_pk), updated_at=? WHERE task_pk=? AND active=1 AND "
                               "reference_type='sender'"),
                {d, taskPk});
    if (!senders.ok()) {
        kivsSetErr(err, QStringLiteral("content_downloadable_reference_update_failed:%1").arg(senders.error()));
        return false;
    }
    return markReceiverReferences(m_db, taskPk, m_config.nodeId, d, err);
}

// Repeats the marking for finished tasks where it did not take full effect, one page per call.
// With a limit of 100, a full page leaves the cursor at its last task id; a page of 40 sets it to
// 0, so the next call starts over. `limit` must be at least 1, since a full page is expected to
// have a last row. The grace period keeps out tasks that have only just finished.
int KivsContentTaskFiles::startMissedDownloadableClocks(qint64 graceSeconds, int limit, qint64 *cursor,
                                                       QString *err) const
{
    struct Missed {
        qint64 taskPk = 0;
        qint64 from = 0;
    };
    QList<Missed> tasks;
    {
        // The three EXISTS tests mirror what markTaskFilesDownloadable fills in: a file's start, a
        // sender reference's end and the start of recipients on this node. One gap is enough to
        // select the task. The start is the later of the last file's finish and the task's
        // activation; if both are missing it is 0, which the marking replaces with the current
        // time.
        Sql q(m_db,
              QStringLiteral(
                  "SELECT t.id, MAX(COALESCE((SELECT MAX(f.finished_at) FROM task_file f WHERE f.task_pk=t.id AND "
                  "f.status='F'), 0), COALESCE(t.activated_at, 0)) FROM task t WHERE t.id>? AND t.status='F' AND "
                  "t.cancelled_at IS NULL AND COALESCE(t.approval_status, 'approved')='approved' AND t.local_node=? "
                  "AND COALESCE(t.finished_at, t.updated_at)<=? AND (EXISTS(SELECT 1 FROM task_file f WHERE "
                  "f.task_pk=t.id AND f.status='F' AND f.first_downloadable_at IS NULL) OR EXISTS(SELECT 1 FROM "
                  "content_reference r JOIN task_file f ON f.id=r.file_pk WHERE r.task_pk=t.id AND r.active=1 AND "
                  "r.reference_type='sender' AND r.expires_at IS NULL AND f.status='F') OR EXISTS(SELECT 1 FROM "
                  "task_recipient p WHERE p.task_pk=t.id AND p.dst_node=t.local_node AND p.first_downloadable_at "
                  "IS NULL)) ORDER BY t.id LIMIT ?"),
              {*cursor, m_config.nodeId, kivsNowSecs() - graceSeconds, limit});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("content_missed_downloadable_query_failed:%1").arg(q.error()));
            return -1;
        }
        while (q.next())
            tasks.append({q.value(0).toLongLong(), q.value(1).toLongLong()});
    }
    *cursor = tasks.size() < limit ? 0 : tasks.last().taskPk;
    int started = 0;
    // A task that fails is logged and skipped so that it cannot block those behind it. The cursor
    // has already moved past it, so it is tried again only after the scan has wrapped round to 0.
    // Its error stays in taskErr and does not reach the caller.
    for (const Missed &m : std::as_const(tasks)) {
        QString taskErr;
        if (!markTaskFilesDownloadable(m.taskPk, m.from, &taskErr)) {
            qWarning("content retention start repeat failed task_pk=%lld err=%s", m.taskPk, qUtf8Printable(taskErr));
            continue;
        }
        qInfo("content retention started late task_pk=%lld from=%lld", m.taskPk, m.from);
        ++started;
    }
    return started;
}

// Touches the recipients of one destination and their references, not the files or the sender's
// holds.
bool KivsContentTaskFiles::markTaskRecipientsDownloadable(qint64 taskPk, const QString &dstNode, qint64 from,
                                                          QString *err) const
{
    // An empty node would match no ordinary recipient and look like success, so it is refused
    // before anything is read.
    if (dstNode.isEmpty()) {
        kivsSetErr(err, QStringLiteral("content_downloadable_destination_missing"));
        return false;
    }
    bool approved = false;
    int days = 0;
    if (!readDownloadableTask(m_db, taskPk, &approved, &days, err))
        return false;
    if (!approved)
        return true;
    const qint64 d = from > 0 ? from : kivsNowSecs();
    // The recipients must be first: the references copy file_expires_at from them, and && skips
    // the copy when the first update fails.
    return markRecipients(m_db, taskPk, dstNode, d, days, err) && markReceiverReferences(m_db, taskPk, dstNode, d, err);
}

// The revocation has to come before the artifact update, because that update asks whether any hold
// on the object is still in force, and this file's own would otherwise count.
bool KivsContentTaskFiles::markFileReferencesExpired(qint64 filePk, const QString &reason, QString *err) const
{
    const qint64 now = kivsNowSecs();
    Sql revoke(m_db,
               QStringLiteral("UPDATE content_reference SET active=0, revoked_at=?, revoke_reason=?, updated_at=? "
                              "WHERE file_pk=? AND active=1 AND reference_type IN ('sender','receiver')"),
               {now, reason, now, filePk});
    if (!revoke.ok()) {
        kivsSetErr(err, QStringLiteral("content_reference_expire_failed:%1").arg(revoke.error()));
        return false;
    }
    // Holds are looked up by object, not by file, so a share or another task using the same
    // content keeps the artifact even though this file has expired. A hold counts while its end is
    // NULL or later than now. Archive references do not count, and archive artifacts are not
    // touched. An active lease also prevents reclaiming; one without an artifact id covers all
    // artifacts of the object.
    Sql mark(m_db,
             QStringLiteral(
                 "UPDATE content_artifact SET state='reclaimable', version=version + 1, updated_at=? WHERE file_pk=? "
                 "AND artifact_type<>'archive' AND state IN ('durable','verified','staging') "
                 "AND NOT EXISTS (SELECT 1 FROM content_reference r WHERE "
                 "r.content_object_id=content_artifact.content_object_id AND r.active=1 AND "
                 "r.reference_type<>'archive' AND (r.expires_at IS NULL OR r.expires_at>?)) "
                 "AND NOT EXISTS (SELECT 1 FROM processing_lease l WHERE "
                 "l.content_object_id=content_artifact.content_object_id AND l.state='active' AND l.expires_at>? AND "
                 "(l.artifact_id IS NULL OR l.artifact_id=content_artifact.id))"),
             {now, filePk, now, now});
    if (!mark.ok()) {
        kivsSetErr(err, QStringLiteral("content_artifact_reclaimable_failed:%1").arg(mark.error()));
        return false;
    }
    // Runs even if no artifact was marked, and its result is the result of the whole call.
    return KivsContentReclaim(m_config, m_db).convergeFile(filePk, err);
}

// An archive capture nothing will read any more: reclaimable, abandoned, no retry source.
#define KIVS_RELEASE_CAPTURE_SET                                                                                       \
    "UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned', sole_retry_source=0, "                \
    "version=version + 1, updated_at=? "

// Neither the task's state nor the archive's progress is checked, so the caller must already know
// that the capture is no longer needed. A file without a capture is a success with no row changed.
bool KivsContentTaskFiles::releaseFileCapture(QSqlDatabase db, qint64 filePk, QString *err)
{
    Sql q(db,
          QStringLiteral(KIVS_RELEASE_CAPTURE_SET "WHERE file_pk=? AND artifact_type='capture' AND state NOT IN "
                                                  "('deleted','deleting')"),
          {kivsNowSecs(), filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("capture_release_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

// Ends the delivery holds, releases the files, drops the archive's part if the task can never
// finish, and finally frees the storage reservation. The steps are separate statements without a
// transaction of their own, so a failure leaves the earlier ones to the caller's rollback.
// Repeating the call keeps the first revocation's time and reason.
bool KivsContentTaskFiles::releaseTerminalTask(qint64 taskPk, const QString &reason, QString *err) const
{
    const qint64 now = kivsNowSecs();
    KivsTaskStatus status = KivsTaskStatus::Other;
    bool neverFinishes = false;
    {
        Sql q(m_db, QStringLiteral("SELECT COALESCE(status, ''), COALESCE(error_code, '') FROM task WHERE id=?"),
              {taskPk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("terminal_content_task_lookup_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("terminal_content_task_missing"));
            return false;
        }
        status = kivsParseTaskStatus(q.value(0).toString());
        // Checked before the first write, as everything below would take the files away from a
        // task that is still running.
        if (status != KivsTaskStatus::Cancelled && status != KivsTaskStatus::Failed) {
            kivsSetErr(err, QStringLiteral("terminal_content_task_not_terminal"));
            return false;
        }
        // A task ended for its storage wait is refused every retry: like a cancelled one, it never
        // finishes.
        neverFinishes = status == KivsTaskStatus::Cancelled
                        || q.value(1).toString() == QLatin1String("storage_wait_expired");
    }
    // Only sender and receiver holds end with the task. Share, group and archive references to the
    // same content stay as they are.
    Sql refs(m_db,
             QStringLiteral("UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
                            "revoke_reason=COALESCE(revoke_reason, ?), updated_at=? WHERE task_pk=? AND active=1 AND "
                            "reference_type IN ('sender','receiver')"),
             {now, reason, now, taskPk});
    if (!refs.ok()) {
        kivsSetErr(err, QStringLiteral("terminal_content_reference_release_failed:%1").arg(refs.error()));
        return false;
    }
    // A final or cipher file keeps its sole-retry mark: the archive may still need it.
    Sql artifacts(m_db,
                  QStringLiteral(
                      "UPDATE content_artifact SET state='reclaimable', "
                      "manifest_state=CASE WHEN artifact_type='chunk' THEN 'abandoned' ELSE manifest_state END, "
                      "sole_retry_source=CASE WHEN artifact_type IN ('chunk','prepared','plain') THEN 0 ELSE "
                      "sole_retry_source END, version=version + 1, updated_at=? WHERE file_pk IN (SELECT id FROM "
                      "task_file WHERE task_pk=?) AND artifact_type IN ('chunk','final','cipher','prepared','plain') "
                      "AND state NOT IN ('deleted','deleting')"),
                  {now, taskPk});
    if (!artifacts.ok()) {
        kivsSetErr(err, QStringLiteral("terminal_content_artifact_release_failed:%1").arg(artifacts.error()));
        return false;
    }
    // A task that failed for another reason may be retried and finish later, so its captures and
    // archive records are left in place.
    if (neverFinishes) {
        // Only a finished task is archived: the copies taken for its archive before encryption,
        // and the archive's claims on its files, go with it.
        Sql captures(m_db,
                     QStringLiteral(KIVS_RELEASE_CAPTURE_SET "WHERE file_pk IN (SELECT id FROM task_file WHERE "
                                                             "task_pk=?) AND artifact_type='capture' AND state NOT IN "
                                                             "('deleted','deleting')"),
                     {now, taskPk});
        // Records in any other state than these three are not changed. The caller's reason goes
        // into error_code, while the message tells a cancellation from an expired wait.
        Sql records(m_db,
                    QStringLiteral("UPDATE file_archive_record SET status='skipped', error_code=?, "
                                   "error_message=?, archive_started_at=NULL, archived_at=NULL, "
                                   "updated_at=? WHERE task_pk=? AND status IN ('captured','queued','failed')"),
                    {reason,
                     status == KivsTaskStatus::Cancelled ? QStringLiteral("the task was cancelled")
                                                         : QStringLiteral("the task's storage wait ran out"),
                     now, taskPk});
        // Both statements have run by now, and if both failed, the error of the captures is the
        // one reported.
        if (!captures.ok() || !records.ok()) {
            kivsSetErr(err, QStringLiteral("terminal_content_archive_release_failed:%1")
                                .arg(captures.ok() ? records.error() : captures.error()));
            return false;
        }
    }
    // The reservation is reached through the task row, so a task without one changes nothing and
    // still succeeds. The amounts go to zero together with the state, and the test for 'active'
    // makes a second call do nothing.
    Sql reservation(m_db,
                    QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, "
                                   "reserved_inodes=0, released_at=COALESCE(released_at, ?), "
                                   "release_reason=COALESCE(release_reason, ?), updated_at=? WHERE reservation_id="
                                   "(SELECT storage_reservation_id FROM task WHERE id=?) AND state='active'"),
                    {now, reason, now, taskPk});
    if (!reservation.ok()) {
        kivsSetErr(err, QStringLiteral("terminal_content_reservation_release_failed:%1").arg(reservation.error()));
        return false;
    }
    return true;
}

// Clears away what a failed attempt left unfinished. Chunks are not in the list of types, so the
// uploaded data stays available.
bool KivsContentTaskFiles::abandonFailedTaskFileOutputs(qint64 taskPk, qint64 filePk, const QString &errorCode,
                                                        QString *err) const
{
    {
        Sql q(m_db,
              QStringLiteral("SELECT COALESCE(t.status, ''), f.status FROM task t JOIN task_file f ON f.task_pk=t.id "
                             "WHERE t.id=? AND f.id=?"),
              {taskPk, filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("failed_output_state_query_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("failed_output_task_file_missing"));
            return false;
        }
        // Task and file must both have failed. If either has moved on, for instance because a
        // retry has started, its outputs may be in use again, and the call stops with a conflict
        // before changing anything.
        if (kivsParseTaskStatus(q.value(0).toString()) != KivsTaskStatus::Failed
            || kivsParseTaskStatus(q.value(1).toString()) != KivsTaskStatus::Failed) {
            kivsSetErr(err, QStringLiteral("failed_output_state_conflict"));
            return false;
        }
    }
    // An output goes if its state or its manifest shows it unfinished: a 'final' in staging is
    // released, a durable one with a completed manifest stays. The sole source for a retry is
    // spared. Rows already reclaimable are left out, so a second call neither raises their version
    // nor replaces the first error code.
    Sql q(m_db,
          QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned', "
                         "sole_retry_source=0, error_code=?, version=version + 1, updated_at=? WHERE file_pk=? AND "
                         "artifact_type IN ('final','cipher','prepared','plain','preview') AND sole_retry_source=0 "
                         "AND state NOT IN ('deleted','deleting','reclaimable') AND (state IN "
                         "('staging','unknown','failed') OR manifest_state IN ('building','unknown'))"),
          {errorCode, kivsNowSecs(), filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("failed_output_abandon_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}
