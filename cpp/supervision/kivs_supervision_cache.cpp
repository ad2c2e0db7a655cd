// The parent's cache of its children's transfer logs (supervision_log_cache with the file rows in
// supervision_log_file_cache), the search over it, and each child's sync status
// (supervision_sync_status). Rows are keyed by (enterprise node, corp, task id): a task pulled
// again rewrites its row and replaces its file rows in one write transaction, so two passes that
// store the same task at once still leave one set of file rows.
#include "supervision/kivs_supervision.h"
#include "supervision/kivs_supervision_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"

#include <QJsonArray>

#include <algorithm>

using namespace kivs_supervision;

namespace {

// Stores transfer log rows pulled from child nodes, keeps one sync status row per child and scope,
// and answers paged searches from the stored rows. A pulled JSON row is reduced to a key and
// written with its file entries in one transaction; the search later reads the columns back and
// attaches the sync status to its answer. Both the search and the status list admit just the
// children registered as enabled under this node, so the cached rows of a disabled child stay in
// the table but drop out of the results. Failures travel as a text and a status number through
// `err` and `status`.
constexpr int kWriteAttempts = 5;

QString text(const QJsonObject &o, const QStringList &keys, const QString &def = QString())
{
    return reqAnyString(o, keys, def);
}

qint64 integer(const QJsonObject &o, const QStringList &keys, qint64 def)
{
    return reqAnyInteger(o, keys, def);
}

// The digest pair of a pulled file: lower-case hex and its Base58 form, each possibly empty.
void digestPair(const QJsonObject &file, QString *hex, QString *b58)
{
    *hex = text(file, {QStringLiteral("sha256"), QStringLiteral("sha256Hex")}).toLower();
    *b58 = text(file, {QStringLiteral("hash"), QStringLiteral("fileHash")});
    if (!hex->isEmpty() && !kivIsSha256Hex(*hex))
        *hex = kivHashFilterToSha256Hex(*hex);
    // A digest sent just as `hash` or `fileHash` fills the hex side here. If neither form was
    // sent, both stay empty and the file is stored without a digest.
    if (hex->isEmpty() && !b58->isEmpty())
        *hex = kivHashFilterToSha256Hex(*b58);
    // Comes last so that it can use a hex value derived above. A Base58 value that was sent is
    // kept as it came, and the two forms are not compared with each other.
    if (!hex->isEmpty() && b58->isEmpty())
        *b58 = kivSha256HexToBase58(*hex);
}

// Identifies one cached task. The same task id may turn up at two enterprises or under two corps,
// so the three parts are needed together; they are the conflict target of the upsert, and none may
// be empty.
struct CacheKey {
    QString enterpriseNodeId;
    QString corpId;
    QString taskId;
};

// The times of the task row, which a file entry without its own takes, and the time of the pull.
struct FileRowTimes {
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    // 0 for an unfinished task; a file entry without a finish time of its own is then stored with
    // NULL.
    qint64 finishedAt = 0;
    qint64 now = 0;
};

// Runs inside the transaction that upsertCachedLogRow holds open, after the task's old file rows
// were deleted. It neither commits nor rolls back: when it returns false the caller must roll
// back, which also brings the deleted rows back.
bool writeFileRows(QSqlDatabase db, qint64 cacheId, const CacheKey &key, const QJsonArray &files,
                   const FileRowTimes &times, QString *err, int *status)
{
    // Prepared once and run again for each file entry with a fresh list of values, whose order has
    // to follow the column list.
    KivsSqlStatement insert(db,
                            QStringLiteral("INSERT INTO supervision_log_file_cache(task_cache_id, "
                                           "source_enterprise_node_id, corp_id, source_task_id, source_file_id, name, "
                                           "size, chunk_size, chunk_cnt, chunk_fin_cnt, stage, status, sha256_hex, "
                                           "hash_base58, created_at, updated_at, finished_at, last_pulled_at, raw_json) "
                                           "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)"));
    for (const QJsonValue &value : files) {
        const QJsonObject file = value.toObject();
        const QString fileId = text(file, {QStringLiteral("fileId"), QStringLiteral("id")});
        // An array element that is not a JSON object turns into an empty object and is dropped
        // here, like an entry without an id. The other files are still written, so a task can have
        // fewer file rows than its reported file count.
        if (fileId.isEmpty())
            continue;
        QString hex, b58;
        digestPair(file, &hex, &b58);
        const qint64 fileFinished = integer(file, {QStringLiteral("finishedAt")}, times.finishedAt);
        // A file without a name is stored under its id, and missing creation and update times come
        // from the task. raw_json holds the entry as it was received, including fields that have
        // no column of their own.
        if (!insert.run({cacheId, key.enterpriseNodeId, key.corpId, key.taskId, fileId,
                         text(file, {QStringLiteral("name"), QStringLiteral("fileName")}, fileId),
                         integer(file, {QStringLiteral("size"), QStringLiteral("fileSize"), QStringLiteral("bytes")}, 0),
                         integer(file, {QStringLiteral("chunkSize")}, 0), integer(file, {QStringLiteral("chunkCnt")}, 0),
                         integer(file, {QStringLiteral("chunkFinCnt")}, 0), text(file, {QStringLiteral("stage")}),
                         text(file, {QStringLiteral("status")}), hex, b58,
                         integer(file, {QStringLiteral("createdAt")}, times.createdAt),
                         integer(file, {QStringLiteral("updatedAt")}, times.updatedAt),
                         kivsSqlNullIfNotPositive(fileFinished), times.now, kivsCompactJsonText(file)}))
            return kivsFailed(err, status,
                              QStringLiteral("supervision_cache_file_insert_failed:%1").arg(insert.error()), 500);
    }
    return true;
}

// The child status object of one row of the status query.
QJsonObject childStatus(const KivsSql &q)
{
    // The query turns a missing status row into 0, so a child that has not been synced yet gets
    // `noSync` true. So does one whose passes have all failed.
    const qint64 lastSuccessAt = q.value(5).toLongLong();
    // The positions follow the SELECT list in syncStatusForRequest. A column put in the middle
    // there shifts the later ones, and the mix-up would show as wrong values, not as an error.
    return QJsonObject{{QStringLiteral("nodeId"), q.value(0).toString()},
                       {QStringLiteral("nodeType"), q.value(1).toString()},
                       {QStringLiteral("corpId"), q.value(2).toString()},
                       {QStringLiteral("displayName"), q.value(3).toString()},
                       {QStringLiteral("lastAttemptAt"), q.value(4).toLongLong()},
                       {QStringLiteral("lastSuccessAt"), lastSuccessAt},
                       {QStringLiteral("lastError"), q.value(6).toString()},
                       {QStringLiteral("retryCount"), q.value(7).toInt()},
                       {QStringLiteral("stale"), q.value(8).toInt() != 0},
                       {QStringLiteral("lastRowCount"), q.value(9).toInt()},
                       {QStringLiteral("lastSyncFrom"), q.value(10).toLongLong()},
                       {QStringLiteral("lastSyncTo"), q.value(11).toLongLong()},
                       {QStringLiteral("noSync"), lastSuccessAt < 1}};
}

// The bare key `nodeId` stands in this list and in the enterprise list below. Its meaning
// therefore depends on the role of this node, and localCachedLogs has to settle it for a
// regulator, where both lists are read.
const QStringList kParkFilterKeys{QStringLiteral("parkNodeId"), QStringLiteral("park"), QStringLiteral("nodeId")};
const QStringList kEnterpriseFilterKeys{QStringLiteral("enterpriseNodeId"), QStringLiteral("enterpriseNode"),
                                        QStringLiteral("nodeId")};
// Used for the filters of a request and also for the corp of a pulled row, so a name added here is
// accepted in both places.
const QStringList kCorpKeys{QStringLiteral("corpId"), QStringLiteral("enterprise")};

} // namespace

// Arguments that are not empty win over the same facts in the pulled row, which just fill the
// gaps. Within one transaction the task row is upserted, its id looked up, its file rows deleted
// and the new ones inserted. True is returned for a stored row and also for one skipped because
// another park holds the task, so it does not prove that something was written.
bool KivsSupervisionService::upsertCachedLogRow(const QJsonObject &row, const QString &parkNodeId,
                                                const QString &parkName, const QString &enterpriseNodeId,
                                                const QString &enterpriseName, const QString &corpId, QString *err,
                                                int *status)
{
    CacheKey key;
    key.enterpriseNodeId = enterpriseNodeId.isEmpty() ? text(row, {QStringLiteral("enterpriseNodeId"),
                                                                   QStringLiteral("srcNode"),
                                                                   QStringLiteral("sourceNodeId")})
                                                      : enterpriseNodeId;
    key.corpId = corpId.isEmpty() ? text(row, kCorpKeys) : corpId;
    key.taskId = text(row, {QStringLiteral("taskId"), QStringLiteral("id"), QStringLiteral("displayNo")});
    // Checked before the transaction begins, so this exit has nothing to roll back. With an empty
    // part in the key, unrelated tasks could meet on the same cache row and overwrite each other.
    if (key.enterpriseNodeId.isEmpty() || key.corpId.isEmpty() || key.taskId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("bad_supervision_cache_row"), 500);

    const qint64 now = kivsNowSecs();
    // A row without a creation time counts as created at the moment of the pull. The search sorts
    // and filters by this column, and the upsert overwrites it, so such a task moves forward in
    // the list when it is pulled again.
    const qint64 createdAt = integer(row, {QStringLiteral("createdAt")}, now);
    const qint64 updatedAt = integer(row, {QStringLiteral("updatedAt")}, now);
    const qint64 finishedAt = integer(row, {QStringLiteral("finishedAt")}, 0);
    const QString dstType = text(row, {QStringLiteral("dstType")}, QStringLiteral("user"));
    const QString dstNode = text(row, {QStringLiteral("dstNode")});

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("supervision_cache_tx_begin_failed"), kWriteAttempts))
        return kivsFailed(err, status, txErr, 500);
    // Joins the rollback to the error answer, so that a failing step leaves with one return. It
    // fits only while the transaction is open, and not after writeFileRows, which has already
    // filled in `err` and `status`.
    const auto failed = [this, err, status](const QString &code) {
        m_db.rollback();
        return kivsFailed(err, status, code, 500);
    };
    // first_seen_at is missing from the update part, so it keeps the time of the first pull while
    // last_seen_at moves on. The closing WHERE governs the update alone: a task not yet cached is
    // inserted whichever park reports it. `IS` is used because `=` yields no match for two NULLs,
    // and a row stored without a park id must still be updated by the next pull without one. The
    // last value bound, this node's id, belongs to that WHERE.
    KivsSql upsert(
        m_db,
        QStringLiteral(
            "INSERT INTO supervision_log_cache(source_park_node_id, source_park_name, source_enterprise_node_id, "
            "source_enterprise_name, corp_id, source_task_id, display_no, created_at, updated_at, finished_at, stage, "
            "status, src_node, dst_node, src_user, dst_user, dst_type, src_address, dst_address, receiver_party, "
            "subject, file_cnt, total_size, last_pulled_at, first_seen_at, last_seen_at, raw_json) "
            "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
            "ON CONFLICT(source_enterprise_node_id, corp_id, source_task_id) DO UPDATE SET "
            "source_park_node_id=excluded.source_park_node_id, source_park_name=excluded.source_park_name, "
            "source_enterprise_name=excluded.source_enterprise_name, display_no=excluded.display_no, "
            "created_at=excluded.created_at, updated_at=excluded.updated_at, finished_at=excluded.finished_at, "
            "stage=excluded.stage, status=excluded.status, src_node=excluded.src_node, dst_node=excluded.dst_node, "
            "src_user=excluded.src_user, dst_user=excluded.dst_user, dst_type=excluded.dst_type, "
            "src_address=excluded.src_address, dst_address=excluded.dst_address, "
            "receiver_party=excluded.receiver_party, subject=excluded.subject, file_cnt=excluded.file_cnt, "
            "total_size=excluded.total_size, last_pulled_at=excluded.last_pulled_at, "
            "last_seen_at=excluded.last_seen_at, raw_json=excluded.raw_json "
            // A park reports its own enterprises: a task already delivered by another park keeps
            // that park's row, until that park is no longer an enabled park of this node (the
            // enterprise moved, or its park was replaced); then the park reporting it takes it over.
            "WHERE supervision_log_cache.source_park_node_id IS excluded.source_park_node_id OR NOT EXISTS "
            "(SELECT 1 FROM supervision_node s WHERE s.node_type='park' AND s.enabled=1 AND s.parent_node_id=? AND "
            "s.node_id=supervision_log_cache.source_park_node_id)"),
        {kivsSqlNullIfEmpty(parkNodeId), kivsSqlNullIfEmpty(parkName), key.enterpriseNodeId,
         enterpriseName.isEmpty() ? text(row, {QStringLiteral("enterpriseName")}) : enterpriseName, key.corpId,
         key.taskId, text(row, {QStringLiteral("displayNo")}, key.taskId), createdAt, updatedAt,
         kivsSqlNullIfNotPositive(finishedAt), text(row, {QStringLiteral("stage")}),
         text(row, {QStringLiteral("status")}), text(row, {QStringLiteral("srcNode")}), dstNode,
         text(row, {QStringLiteral("srcUser")}), text(row, {QStringLiteral("dstUser")}), dstType,
         text(row, {QStringLiteral("srcAddress"), QStringLiteral("src")}),
         text(row, {QStringLiteral("dstAddress"), QStringLiteral("dst")}),
         text(row, {QStringLiteral("receiverParty")}, receiverPartyOf(dstType, dstNode)),
         text(row, {QStringLiteral("subject"), QStringLiteral("title"), QStringLiteral("name")}),
         qint64(qint32(integer(row, {QStringLiteral("fileCnt"), QStringLiteral("fileCount")}, 0))),
         integer(row, {QStringLiteral("totalSize"), QStringLiteral("dataSize"), QStringLiteral("size")}, 0), now, now,
         now, kivsCompactJsonText(row), m_config.nodeId});
    if (!upsert.ok())
        return failed(QStringLiteral("supervision_cache_upsert_failed:%1").arg(upsert.error()));
    // When the closing WHERE refuses the update, SQLite reports no changed row. Leaving here also
    // keeps the other park's file rows from being replaced below. Returning true lets the caller
    // go on, since the skipped row is not an error.
    if (upsert.rows() == 0) {
        m_db.rollback();
        qWarning("supervision cache row skipped: task %s of enterprise %s corp %s is another park's, not park %s",
                 qUtf8Printable(key.taskId), qUtf8Printable(key.enterpriseNodeId), qUtf8Printable(key.corpId),
                 qUtf8Printable(parkNodeId));
        return true;
    }
    // Looked up by key because SQLite's last insert id is not set when an upsert takes its update
    // path; it could still name a row from an earlier insert, and the files would be hung on the
    // wrong task.
    KivsSql id(m_db,
               QStringLiteral("SELECT id FROM supervision_log_cache WHERE source_enterprise_node_id=? AND corp_id=? AND "
                              "source_task_id=?"),
               {key.enterpriseNodeId, key.corpId, key.taskId});
    // Finding no row counts as a failure too, since the upsert has just written it in this same
    // transaction.
    if (!id.ok() || !id.next())
        return failed(QStringLiteral("supervision_cache_id_lookup_failed:%1").arg(id.error()));
    const qint64 cacheId = id.value(0).toLongLong();
    // Ends the read before the same connection deletes, inserts and commits; a select left open
    // would hold its read lock beyond the commit.
    id.finish();
    // Deleting first, instead of matching file by file, also removes files that the child no
    // longer reports. A row without `fileList` yields an empty array and ends up with no file
    // rows.
    KivsSql del(m_db, QStringLiteral("DELETE FROM supervision_log_file_cache WHERE task_cache_id=?"), {cacheId});
    if (!del.ok())
        return failed(QStringLiteral("supervision_cache_file_delete_failed:%1").arg(del.error()));
    // The braces fill FileRowTimes by position. Its four fields have the same type, so swapped
    // values would compile and be stored under the wrong names.
    if (!writeFileRows(m_db, cacheId, key, row.value(QStringLiteral("fileList")).toArray(),
                       {createdAt, updatedAt, finishedAt, now}, err, status)) {
        m_db.rollback();
        return false;
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("supervision_cache_upsert_failed")))
        return kivsFailed(err, status, txErr, 500);
    return true;
}

// Keeps one row per child, type and scope through a single upsert. A success clears the failure
// time and the retry count. A failure raises the count and marks the row stale, but leaves the
// watermark, the last success and the last row count alone: after a pass that stored 40 rows and
// two failed ones, the row shows 40 rows and a retry count of 2.
bool KivsSupervisionService::recordSyncStatus(const KivsSupervisionSyncOutcome &outcome, QString *err, int *status)
{
    const QString &childNodeId = outcome.childNodeId;
    const QString &childType = outcome.childType;
    const qint64 from = outcome.from;
    const qint64 to = outcome.to;
    const qint64 now = kivsNowSecs();
    // Qt binds a null QString as NULL, and NULLs do not conflict with each other in a SQLite
    // unique key. The upsert would then not find the child's existing row, so a null scope is
    // swapped for a string that is not null.
    const QString scope = outcome.scopeCorpId.isNull() ? QStringLiteral("") : outcome.scopeCorpId;
    // Shared by both branches below. Their VALUES lists mix placeholders with fixed values, so a
    // column added here needs an entry at the same place in both.
    const QString columns = QStringLiteral(
        "INSERT INTO supervision_sync_status(child_node_id, child_node_type, scope_corp_id, last_watermark, "
        "last_attempt_at, last_success_at, last_failure_at, last_error, retry_count, stale, enabled, last_sync_from, "
        "last_sync_to, last_row_count, created_at, updated_at, catch_up_point) ");
    bool ok = false;
    QString dbErr;
    if (outcome.success) {
        // A pass that stopped at its page limit succeeded but left older tasks behind: it stays
        // stale, says so, and keeps the oldest time it stored as the point the next pass resumes.
        const bool partial = outcome.partialWatermark > 0;
        // A complete pass moves the watermark to the end of its window, or to the present when no
        // end was given. For a window ending at 2000, a pass that stopped at 1500 stores 1500 as
        // watermark and as catch-up point; a later complete pass stores 2000 and sets the catch-up
        // point to NULL.
        const qint64 watermark = partial ? outcome.partialWatermark : (to > 0 ? to : now);
        KivsSql q(m_db,
                  columns
                      + QStringLiteral("VALUES(?,?,?,?,?,?,NULL,?,0,?,1,?,?,?,?,?,?) ON CONFLICT(child_node_id, "
                                       "child_node_type, scope_corp_id) DO UPDATE SET "
                                       "last_watermark=excluded.last_watermark, last_attempt_at=excluded.last_attempt_at, "
                                       "last_success_at=excluded.last_success_at, last_sync_from=excluded.last_sync_from, "
                                       "last_sync_to=excluded.last_sync_to, last_row_count=excluded.last_row_count, "
                                       "updated_at=excluded.updated_at, last_failure_at=NULL, "
                                       "last_error=excluded.last_error, retry_count=0, stale=excluded.stale, enabled=1, "
                                       "catch_up_point=excluded.catch_up_point"),
                  {childNodeId, childType, scope, watermark, now, now,
                   partial ? QString::fromLatin1(kKivsSupervisionSyncPartial) : QStringLiteral(""), partial ? 1 : 0,
                   kivsSqlNullIfNotPositive(from), kivsSqlNullIfNotPositive(to), outcome.rows, now, now,
                   kivsSqlNullIfNotPositive(partial ? watermark : 0)});
        // The result and the text are copied out because the query object ends with this branch,
        // while the check for both branches follows below.
        ok = q.ok();
        dbErr = q.error();
    } else {
        // The catch-up point stays: the pass after a failure resumes where the catch-up stood.
        KivsSql q(m_db,
                  columns
                      + QStringLiteral("VALUES(?,?,?,NULL,?,NULL,?,?,1,1,1,?,?,0,?,?,NULL) ON CONFLICT(child_node_id, "
                                       "child_node_type, scope_corp_id) DO UPDATE SET "
                                       "last_attempt_at=excluded.last_attempt_at, last_failure_at=excluded.last_failure_at, "
                                       "last_error=excluded.last_error, last_sync_from=excluded.last_sync_from, "
                                       "last_sync_to=excluded.last_sync_to, updated_at=excluded.updated_at, "
                                       "retry_count=supervision_sync_status.retry_count + 1, stale=1"),
                  {childNodeId, childType, scope, now, now, outcome.error, kivsSqlNullIfNotPositive(from),
                   kivsSqlNullIfNotPositive(to), now, now});
        ok = q.ok();
        dbErr = q.error();
    }
    if (!ok)
        return kivsFailed(err, status, QStringLiteral("supervision_sync_status_upsert_failed:%1").arg(dbErr), 500);
    return true;
}

// Sorts the enabled children into groups that may overlap: a child that once succeeded and failed
// in its latest pass is in `success`, `failed` and `stale` together. So `success` means that some
// pass has succeeded, not that the last one did.
QJsonObject KivsSupervisionService::syncStatusForRequest(const QJsonObject &body, QString *err, int *status) const
{
    const KivsSupervisionRole role = kivsSupervisionRole(m_config);
    // A node that manages no children gets empty groups, not an error. This short answer has no
    // `nodes`, `lastSyncAt` or flags, so a reader must allow for their absence.
    if (role != KivsSupervisionRole::Regulator && role != KivsSupervisionRole::Park)
        return QJsonObject{{QStringLiteral("success"), QJsonArray()},
                           {QStringLiteral("failed"), QJsonArray()},
                           {QStringLiteral("stale"), QJsonArray()},
                           {QStringLiteral("noSync"), QJsonArray()}};
    const bool park = role == KivsSupervisionRole::Park;
    const QString corpId = reqAnyString(body, kCorpKeys, QStringLiteral(""));
    QStringList conditions{QStringLiteral("s.node_type=?"), QStringLiteral("s.enabled=1"),
                           QStringLiteral("s.parent_node_id=?")};
    // The first two values belong to the CASE in the join, whose placeholders come before those of
    // the WHERE. The optional filters can therefore be appended at the end, as long as a condition
    // and its value are added together.
    QVariantList binds{corpId, corpId, park ? QStringLiteral("enterprise") : QStringLiteral("park"), m_config.nodeId};
    const QString child = reqAnyString(body, park ? kEnterpriseFilterKeys : kParkFilterKeys);
    if (!child.isEmpty()) {
        conditions << QStringLiteral("s.node_id=?");
        binds << child;
    }
    // On a park the corp narrows the list of children. On a regulator it merely chooses which
    // status scope is joined, so parks without a status for that corp stay listed and read as not
    // synced.
    if (park && !corpId.isEmpty()) {
        conditions << QStringLiteral("s.corp_id=?");
        binds << corpId;
    }
    // The left join keeps a child without a status row: its times and counts read 0 and its stale
    // flag reads 1, which puts it into `noSync` and `stale` but not into `failed`. When the
    // request names no corp, a child is paired with the status stored under its own corp.
    KivsSql q(m_db,
              QStringLiteral("SELECT s.node_id, s.node_type, COALESCE(s.corp_id, ''), COALESCE(s.display_name, ''), "
                             "COALESCE(st.last_attempt_at, 0), COALESCE(st.last_success_at, 0), "
                             "COALESCE(st.last_error, ''), COALESCE(st.retry_count, 0), COALESCE(st.stale, 1), "
                             "COALESCE(st.last_row_count, 0), COALESCE(st.last_sync_from, 0), "
                             "COALESCE(st.last_sync_to, 0) FROM supervision_node s "
                             "LEFT JOIN supervision_sync_status st ON st.child_node_id=s.node_id "
                             "AND st.child_node_type=s.node_type "
                             "AND st.scope_corp_id=CASE WHEN ?='' THEN COALESCE(s.corp_id, '') ELSE ? END "
                             "WHERE %1 ORDER BY s.node_id")
                  .arg(conditions.join(QStringLiteral(" AND "))),
              binds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("supervision_sync_status_query_failed:%1").arg(q.error()), 500);
    QJsonArray nodes, success, failed, stale, noSync;
    qint64 lastSyncAt = 0;
    while (q.next()) {
        const QJsonObject c = childStatus(q);
        nodes.append(c);
        const qint64 lastSuccessAt = c.value(QStringLiteral("lastSuccessAt")).toInteger();
        if (lastSuccessAt > 0)
            success.append(c);
        else
            noSync.append(c);
        const QString lastError = c.value(QStringLiteral("lastError")).toString();
        // The mark for a pass that stopped at its page limit shares the column with real errors,
        // so it has to be told apart here.
        if (!lastError.isEmpty() && lastError != QLatin1String(kKivsSupervisionSyncPartial))
            failed.append(c);
        if (c.value(QStringLiteral("stale")).toBool())
            stale.append(c);
        // The newest success among the listed children. One fresh child makes it recent although
        // others lag behind; it stays 0 when none has succeeded.
        lastSyncAt = std::max(lastSyncAt, lastSuccessAt);
    }
    return QJsonObject{{QStringLiteral("nodes"), nodes},
                       {QStringLiteral("success"), success},
                       {QStringLiteral("failed"), failed},
                       {QStringLiteral("stale"), stale},
                       {QStringLiteral("noSync"), noSync},
                       {QStringLiteral("lastSyncAt"), lastSyncAt},
                       {QStringLiteral("hasFailure"), !failed.isEmpty()},
                       {QStringLiteral("hasStale"), !stale.isEmpty()},
                       {QStringLiteral("hasNoSync"), !noSync.isEmpty()}};
}

namespace {

// An empty array is the result for a task without files and also for a failed query, so the caller
// has to look at `err` to tell them apart. Ordering by id gives the files in the order in which
// they were inserted.
QJsonArray cachedFiles(QSqlDatabase db, qint64 cacheId, QString *err)
{
    KivsSql q(db,
              QStringLiteral("SELECT COALESCE(source_file_id, ''), COALESCE(name, ''), COALESCE(size, 0), "
                             "COALESCE(chunk_size, 0), COALESCE(chunk_cnt, 0), COALESCE(chunk_fin_cnt, 0), "
                             "COALESCE(status, ''), COALESCE(sha256_hex, ''), COALESCE(hash_base58, ''), "
                             "COALESCE(stage, ''), COALESCE(created_at, 0), COALESCE(updated_at, 0), "
                             "COALESCE(finished_at, 0) FROM supervision_log_file_cache WHERE task_cache_id=? "
                             "ORDER BY id"),
              {cacheId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("supervision_cache_file_query_failed:%1").arg(q.error()));
        return QJsonArray();
    }
    QJsonArray files;
    while (q.next()) {
        const QString hex = q.value(7).toString();
        // May be empty in a stored row; the `hash` of the answer is then worked out from the hex
        // digest.
        const QString b58 = q.value(8).toString();
        files.append(QJsonObject{{QStringLiteral("fileId"), q.value(0).toString()},
                                 {QStringLiteral("id"), q.value(0).toString()},
                                 {QStringLiteral("name"), q.value(1).toString()},
                                 {QStringLiteral("size"), q.value(2).toLongLong()},
                                 {QStringLiteral("chunkSize"), q.value(3).toLongLong()},
                                 {QStringLiteral("chunkCnt"), q.value(4).toInt()},
                                 {QStringLiteral("chunkFinCnt"), q.value(5).toInt()},
                                 {QStringLiteral("status"), q.value(6).toString()},
                                 {QStringLiteral("sha256"), hex},
                                 {QStringLiteral("hash"), b58.isEmpty() ? kivSha256HexToBase58(hex) : b58},
                                 {QStringLiteral("stage"), q.value(9).toString()},
                                 {QStringLiteral("createdAt"), q.value(10).toLongLong()},
                                 {QStringLiteral("updatedAt"), q.value(11).toLongLong()},
                                 {QStringLiteral("finishedAt"), q.value(12).toLongLong()}});
    }
    return files;
}

// Reads by position from the page query in localCachedLogs. Column 0, the cache's own row id, is
// left out of the answer, and the task id from the source goes out as `id`. Some values appear
// under two keys, such as column 6 as `src` and `srcAddress`, so a change to one has to reach its
// twin.
QJsonObject cachedRow(const KivsSql &q, const QJsonArray &files)
{
    const qint64 createdAt = q.value(3).toLongLong();
    return QJsonObject{{QStringLiteral("id"), q.value(1).toString()},
                       {QStringLiteral("taskId"), q.value(1).toString()},
                       {QStringLiteral("displayNo"), q.value(2).toString()},
                       {QStringLiteral("createdAt"), createdAt},
                       {QStringLiteral("time"), kivsLocalTimeText(createdAt)},
                       {QStringLiteral("stage"), q.value(4).toString()},
                       {QStringLiteral("status"), q.value(5).toString()},
                       {QStringLiteral("src"), q.value(6).toString()},
                       {QStringLiteral("srcAddress"), q.value(6).toString()},
                       {QStringLiteral("dst"), q.value(7).toString()},
                       {QStringLiteral("dstAddress"), q.value(7).toString()},
                       {QStringLiteral("receiverParty"), q.value(8).toString()},
                       {QStringLiteral("subject"), q.value(9).toString()},
                       {QStringLiteral("fileCnt"), q.value(10).toInt()},
                       {QStringLiteral("totalSize"), q.value(11).toLongLong()},
                       {QStringLiteral("dataSize"), q.value(11).toLongLong()},
                       {QStringLiteral("parkNodeId"), q.value(12).toString()},
                       {QStringLiteral("parkName"), q.value(13).toString()},
                       {QStringLiteral("enterpriseNodeId"), q.value(14).toString()},
                       {QStringLiteral("enterpriseName"), q.value(15).toString()},
                       {QStringLiteral("corpId"), q.value(16).toString()},
                       {QStringLiteral("srcNode"), q.value(17).toString()},
                       {QStringLiteral("dstNode"), q.value(18).toString()},
                       {QStringLiteral("dstType"), q.value(19).toString()},
                       {QStringLiteral("finishedAt"), q.value(20).toLongLong()},
                       {QStringLiteral("lastPulledAt"), q.value(21).toLongLong()},
                       {QStringLiteral("fileList"), files}};
}

} // namespace

// Collects conditions and their values in two lists that must grow in step, because the
// placeholders are positional. The finished filter serves the count and then the page; the files
// of the rows on the page are read one task at a time, and the sync status is added last.
QJsonObject KivsSupervisionService::localCachedLogs(const QJsonObject &body, QString *err, int *status,
                                                    const QString &callerCorpId) const
{
    QString pageErr;
    const int pageIdx = pageIdxFrom(body, &pageErr);
    const int pageRow = pageRowFrom(body, &pageErr);
    if (!pageErr.isEmpty())
        return kivsFail(err, status, pageErr, 400);
    const bool regulator = kivsSupervisionRole(m_config) == KivsSupervisionRole::Regulator;

    QStringList conditions{QStringLiteral("1=1")};
    QVariantList binds;
    if (regulator) {
        // Checked against the registration at reading time: disabling a park hides its rows at
        // once without deleting them, and enabling it again brings them back.
        conditions << QStringLiteral("EXISTS (SELECT 1 FROM supervision_node s WHERE s.node_type='park' AND "
                                     "s.enabled=1 AND s.parent_node_id=? AND s.node_id=c.source_park_node_id)");
        binds << m_config.nodeId;
        const QString park = reqAnyString(body, kParkFilterKeys);
        if (!park.isEmpty()) {
            conditions << QStringLiteral("c.source_park_node_id=?");
            binds << park;
        }
    } else {
        // A park compares node and corp together, so rows cached under a corp other than the one
        // the enterprise is registered with stay hidden.
        conditions << QStringLiteral("EXISTS (SELECT 1 FROM supervision_node s WHERE s.node_type='enterprise' AND "
                                     "s.enabled=1 AND s.parent_node_id=? AND s.node_id=c.source_enterprise_node_id "
                                     "AND s.corp_id=c.corp_id)");
        binds << m_config.nodeId;
    }
    // With just `nodeId` in a regulator's request this picks up the park's id. Left in place, it
    // would demand an enterprise of that id beside the park filter above.
    QString enterprise = reqAnyString(body, kEnterpriseFilterKeys);
    // On a regulator a bare "nodeId" names a park, never an enterprise.
    if (regulator && body.contains(QStringLiteral("nodeId"))
        && kivsReqString(body, QStringLiteral("nodeId")) == enterprise)
        enterprise.clear();
    if (!enterprise.isEmpty()) {
        conditions << QStringLiteral("c.source_enterprise_node_id=?");
        binds << enterprise;
    }
    const QString corpId = reqAnyString(body, kCorpKeys);
    if (!corpId.isEmpty()) {
        conditions << QStringLiteral("c.corp_id=?");
        binds << corpId;
    }
    // Added beside the requested corp, not instead of it. A caller limited to corp B who asks for
    // corp A gets both conditions and so an empty result, not the rows of either corp.
    if (!callerCorpId.isEmpty()) {
        conditions << QStringLiteral("c.corp_id=?");
        binds << callerCorpId;
    }
    // Completes the regular answer and the early empty page alike, so both have the same fields. A
    // failing status query fails the whole search, even when the rows have already been read.
    const auto withStatus = [&](QJsonObject answer) {
        QString syncErr;
        int syncStatus = 200;
        const QJsonObject sync = syncStatusForRequest(body, &syncErr, &syncStatus);
        if (!syncErr.isEmpty())
            return kivsFail(err, status, syncErr, syncStatus);
        answer.insert(QStringLiteral("syncStatus"), sync);
        answer.insert(QStringLiteral("pullStatus"), sync);
        answer.insert(QStringLiteral("role"), m_config.supervision.role);
        return answer;
    };
    const QString hash = kivsReqString(body, QStringLiteral("hash"));
    if (!hash.isEmpty()) {
        const QString hex = kivHashFilterToSha256Hex(hash);
        // A filter that does not convert to a digest cannot match a file, so the answer is an
        // empty page and not an error, and no count is run.
        if (hex.isEmpty())
            return withStatus(emptyPage(pageIdx, pageRow));
        // Either stored form of the digest is enough for a match. EXISTS, unlike a join, keeps a
        // task with two matching files from being counted and listed twice.
        conditions << QStringLiteral("EXISTS (SELECT 1 FROM supervision_log_file_cache f WHERE f.task_cache_id=c.id "
                                     "AND (LOWER(COALESCE(f.sha256_hex, ''))=? OR f.hash_base58=?))");
        binds << hex << kivSha256HexToBase58(hex);
    }
    // The last fragment ends at `f.name` with its bracket still open, so addKeywordFilter has to
    // supply the comparison and the closing bracket. Changing the fragment means checking that
    // function too.
    addKeywordFilter(&conditions, &binds, kivsReqString(body, QStringLiteral("kw")),
                     {QStringLiteral("c.subject"), QStringLiteral("c.source_task_id"),
                      QStringLiteral("COALESCE(c.display_no, '')"), QStringLiteral("COALESCE(c.src_address, '')"),
                      QStringLiteral("COALESCE(c.dst_address, '')"), QStringLiteral("COALESCE(c.source_park_node_id, '')"),
                      QStringLiteral("COALESCE(c.source_enterprise_node_id, '')")},
                     QStringLiteral("EXISTS (SELECT 1 FROM supervision_log_file_cache f WHERE f.task_cache_id=c.id AND "
                                    "f.name"));
    addTimeRange(&conditions, &binds, body, QStringLiteral("c.created_at"));
    const QString where = conditions.join(QStringLiteral(" AND "));
    // Uses the same filter text and values as the page query, so that the total counts what paging
    // through the result would list.
    KivsSql count(m_db, QStringLiteral("SELECT COUNT(*) FROM supervision_log_cache c WHERE %1").arg(where), binds);
    if (!count.ok() || !count.next())
        return kivsFail(err, status, QStringLiteral("supervision_cache_count_failed:%1").arg(count.error()), 500);
    const int total = count.value(0).toInt();
    count.finish();
    // The id settles ties: without it, tasks created in the same second could change places
    // between two requests and appear on two pages or on none. Page indexes start at 0, so index 2
    // with 20 rows skips 40. Widening to 64 bits before the multiplication keeps a large index
    // from overflowing an int.
    KivsSql page(m_db,
                 QStringLiteral("SELECT c.id, c.source_task_id, COALESCE(c.display_no, ''), c.created_at, "
                                "COALESCE(c.stage, ''), COALESCE(c.status, ''), COALESCE(c.src_address, ''), "
                                "COALESCE(c.dst_address, ''), COALESCE(c.receiver_party, ''), "
                                "COALESCE(c.subject, ''), COALESCE(c.file_cnt, 0), COALESCE(c.total_size, 0), "
                                "COALESCE(c.source_park_node_id, ''), COALESCE(c.source_park_name, ''), "
                                "c.source_enterprise_node_id, COALESCE(c.source_enterprise_name, ''), c.corp_id, "
                                "COALESCE(c.src_node, ''), COALESCE(c.dst_node, ''), COALESCE(c.dst_type, 'user'), "
                                "COALESCE(c.finished_at, 0), COALESCE(c.last_pulled_at, 0) "
                                "FROM supervision_log_cache c WHERE %1 ORDER BY c.created_at DESC, c.id DESC "
                                "LIMIT ? OFFSET ?")
                     .arg(where),
                 binds + QVariantList{pageRow, qint64(pageIdx) * pageRow});
    if (!page.ok())
        return kivsFail(err, status, QStringLiteral("supervision_cache_query_failed:%1").arg(page.error()), 500);
    QJsonArray rows;
    while (page.next()) {
        QString fileErr;
        // One more query per row of the page. If it fails the whole search fails, so a task is not
        // shown as having no files merely because they could not be read.
        const QJsonArray files = cachedFiles(m_db, page.value(0).toLongLong(), &fileErr);
        if (!fileErr.isEmpty())
            return kivsFail(err, status, fileErr, 500);
        rows.append(cachedRow(page, files));
    }
    return withStatus(kivsPageData(total, pageIdx, pageRow, rows));
}

// The return value says whether the question could be answered, and `found` holds the answer;
// false is an error, not a no. A disabled enterprise counts as well, since the query does not test
// `enabled` as the search and the status list do.
bool KivsSupervisionService::isEnterpriseChildCorp(const QString &corpId, bool *found, QString *err,
                                                   int *status) const
{
    *found = false;
    // An empty corp names no child, so the answer is a plain no without a query.
    if (corpId.isEmpty())
        return true;
    KivsSql q(m_db,
              QStringLiteral("SELECT 1 FROM supervision_node WHERE node_type='enterprise' AND parent_node_id=? AND "
                             "corp_id=? LIMIT 1"),
              {m_config.nodeId, corpId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("supervision_node_query_failed:%1").arg(q.error()), 500);
    *found = q.next();
    return true;
}
