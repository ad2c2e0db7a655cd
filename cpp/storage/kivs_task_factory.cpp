// The rows of a new task: one column list per table for every kind of task the node makes.
#include "storage/kivs_task_factory.h"

#include "base/kivs_error.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"

namespace {

QVariant nullIfNotPositive(qint64 value) { return kivsSqlNullIfNotPositive(value); }

QString failedCode(const QString &code, const char *fallback)
{
    return code.isEmpty() ? QLatin1String(fallback) : code;
}

} // namespace

QByteArray kivsChunkBitmap(qint64 chunkCount, bool complete)
{
    const qint64 bytes = chunkCount > 0 ? (chunkCount + 7) / 8 : 0;
    // Never a null array: the column is NOT NULL, and a null QByteArray binds as NULL.
    QByteArray bitmap(static_cast<int>(bytes), complete ? char(0xFF) : char(0));
    if (bitmap.isNull())
        bitmap = QByteArray("");
    // Chunk i is bit (i mod 8) of byte (i div 8); the bits past the last chunk stay clear.
    if (complete && chunkCount % 8)
        bitmap[bitmap.size() - 1] = char((1 << (chunkCount % 8)) - 1);
    return bitmap;
}

KivsTaskFactory::KivsTaskFactory(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(std::move(db))
{
}

bool KivsTaskFactory::create(const KivsNewTask &task, const FileStep &beforeLedger, KivsCreatedTask *out,
                             QString *err) const
{
    KivsCreatedTask made;
    const bool ok = insertTask(task, &made.taskPk, err) && insertRecipients(task, made.taskPk, err)
                    && insertFiles(task, made.taskPk, beforeLedger, &made, err);
    if (out)
        *out = made;
    return ok;
}

bool KivsTaskFactory::insertTask(const KivsNewTask &t, qint64 *taskPk, QString *err) const
{
    KivsSqlStatement q(m_db,
                       QStringLiteral("INSERT INTO task(local_node, src_node, dst_node, corp_id, tenant_id, task_id, "
                                      "display_no, creator_user_id, src_user, dst_user, dst_type, dst_address, "
                                      "subject, stage, status, file_cnt, total_size, incomplete_upload_days, "
                                      "pending_approval_file_days, completed_file_days, cross_node_capacity_wait_days, "
                                      "retention_snapshot_at, storage_reservation_id, approval_status, approval_level, "
                                      "approval_payload_json, filing_id, activated_at, finished_at, created_at, "
                                      "updated_at) "
                                      "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                       KivsSqlKeep::PerConnection);
    if (!q.run({t.localNode, t.srcNode, t.dstNode, t.corpId, t.tenantId, t.taskId, t.displayNo, t.creatorUserId,
                t.srcUser, t.dstUser, t.dstType, t.dstAddress, t.subject, kivsTaskStageName(t.stage),
                kivsTaskStatusName(t.status), t.fileCount, t.totalSize, t.retention.incompleteUpload,
                t.retention.pendingApproval, t.retention.completed, t.retention.crossNodeCapacityWait, t.now,
                kivsSqlNullIfEmpty(t.storageReservationId), kivsSqlNullIfEmpty(t.approvalStatus),
                kivsSqlNullIfEmpty(t.approvalLevel), kivsSqlNullIfEmpty(t.approvalPayloadJson),
                kivsSqlNullIfEmpty(t.filingId), nullIfNotPositive(t.activatedAt), nullIfNotPositive(t.finishedAt),
                t.now, t.now})) {
        kivsSetErr(err, QStringLiteral("%1:%2").arg(failedCode(t.codes.task, "task_insert_failed"), q.error()));
        return false;
    }
    *taskPk = q.lastInsertId().toLongLong();
    return true;
}

bool KivsTaskFactory::insertRecipients(const KivsNewTask &t, qint64 taskPk, QString *err) const
{
    if (t.recipients.isEmpty())
        return true;
    KivsSqlStatement q(m_db,
                       QStringLiteral("INSERT INTO task_recipient(task_pk, corp_id, tenant_id, task_id, username, "
                                      "dst_node, dst_type, dst_address, display_text, department_snapshot, "
                                      "title_snapshot, organization_info_source, ordinal, first_downloadable_at, "
                                      "file_expires_at, created_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                       KivsSqlKeep::PerConnection);
    for (int i = 0; i < t.recipients.size(); ++i) {
        const KivsNewTaskRecipient &r = t.recipients.at(i);
        if (!q.run({taskPk, t.corpId, t.tenantId, t.taskId, r.username, r.dstNode, r.dstType, r.dstAddress,
                    r.displayText, r.department, r.title, r.organizationInfoSource, i,
                    nullIfNotPositive(r.firstDownloadableAt), nullIfNotPositive(r.fileExpiresAt), t.now})) {
            kivsSetErr(err, QStringLiteral("%1:%2").arg(failedCode(t.codes.recipient, "task_recipient_insert_failed"),
                                                        q.error()));
            return false;
        }
    }
    return true;
}

bool KivsTaskFactory::insertFiles(const KivsNewTask &t, qint64 taskPk, const FileStep &beforeLedger,
                                  KivsCreatedTask *out, QString *err) const
{
    if (t.files.isEmpty())
        return true;
    // Prepared once for the task (and kept with the connection), so a long file list holds the
    // write lock for little more than its inserts.
    KivsSqlStatement q(m_db,
                       QStringLiteral("INSERT INTO task_file(task_pk, file_id, name, size, sha256_client, "
                                      "sha256_server, chunk_size, chunk_cnt, chunk_fin_cnt, chunk_bitmap, hash_scheme, "
                                      "manifest_state, content_object_id, incomplete_upload_days, "
                                      "pending_approval_file_days, completed_file_days, retention_snapshot_at, "
                                      "first_downloadable_at, expires_at, stage, status, created_at, updated_at, "
                                      "finished_at) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"),
                       KivsSqlKeep::PerConnection);
    const bool complete = t.status == KivsTaskStatus::Finished;
    const KivsContentTaskFiles ledger(m_config, m_db);
    for (int i = 0; i < t.files.size(); ++i) {
        const KivsNewTaskFile &f = t.files.at(i);
        if (!q.run({taskPk, f.fileId, f.name, f.size, kivsSqlNullIfEmpty(f.sha256Client),
                    kivsSqlNullIfEmpty(f.sha256Server), f.chunkSize, f.chunkCount, complete ? f.chunkCount : 0,
                    kivsChunkBitmap(f.chunkCount, complete), f.hashScheme, f.manifestState,
                    nullIfNotPositive(f.contentObjectId), t.retention.incompleteUpload, t.retention.pendingApproval,
                    t.retention.completed, t.now, nullIfNotPositive(f.firstDownloadableAt),
                    nullIfNotPositive(f.expiresAt), kivsTaskStageName(t.stage), kivsTaskStatusName(t.status), t.now,
                    t.now, nullIfNotPositive(t.finishedAt)})) {
            kivsSetErr(err,
                       QStringLiteral("%1:%2").arg(failedCode(t.codes.file, "task_file_insert_failed"), q.error()));
            return false;
        }
        const qint64 filePk = q.lastInsertId().toLongLong();
        out->filePks.append(filePk);
        if (beforeLedger && !beforeLedger(i, taskPk, filePk, err))
            return false;
        if (!ledger.registerTaskFile(taskPk, filePk, err))
            return false;
    }
    return true;
}
