// The library file view with its upload state, the library search and the deletion of a library
// file.
#include "library/kivs_file_store.h"
#include "library/kivs_file_store_internal.h"

#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "content/kivs_content_download_access.h"
#include "content/kivs_content_reclaim.h"
#include "db/kivs_db.h"
#include "db/kivs_db_durable.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "storage/kivs_lifecycle.h"

#include <QDateTime>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QStringList>
#include <QVariantList>

#include <algorithm>

namespace kivslibrary {

// Joins the prefix, the time in milliseconds and 64 random bits in hex. Prefix "f", time
// 1700000000000 and random value 255 give "f1700000000000ff". The hex part is not zero-padded, so
// the length varies and must not be relied on.
QString newRowId(const char *prefix)
{
    return QStringLiteral("%1%2%3")
        .arg(QLatin1String(prefix))
        .arg(QDateTime::currentMSecsSinceEpoch())
        .arg(QRandomGenerator::system()->generate64(), 0, 16);
}

} // namespace kivslibrary

using kivslibrary::isAdmin;

// The key is relative, so contentPath places it under the data root. The values go in through one
// arg call, which substitutes in a single pass, so a percent sequence inside an id is not expanded
// again.
QString kivsTaskFinalStorageKey(const QString &nodeId, qint64 tenantId, const QString &taskId, const QString &fileId)
{
    return QStringLiteral("task/%1/%2/%3/%4/final").arg(nodeId, tenantStorageSegment(tenantId), taskId, fileId);
}

// A copied QSqlDatabase still refers to the same connection. The services built from m_db below
// therefore take part in a transaction opened here.
KivsFileStoreService::KivsFileStoreService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// corpId is optional and is written only on success, so callers that need just the check pass
// nullptr.
bool KivsFileStoreService::validateCorp(const AuthUser &user, const QJsonObject &body, QString *corpId, QString *err,
                                        int *status) const
{
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return false;
    if (corpId)
        *corpId = ctx.corpId;
    return true;
}

// An absolute key is returned unchanged; a relative one is joined to the data root, so "task/n1/x"
// under "/data" becomes "/data/task/n1/x". The file's existence is not checked.
QString KivsFileStoreService::contentPath(const QString &storageKey) const
{
    if (QDir::isAbsolutePath(storageKey))
        return storageKey;
    return QDir(m_config.dataRoot).filePath(storageKey);
}

// ---- the file view ----

namespace {

// The indexes of the chunks the bitmap does not mark received; bytes missing at the end of the
// bitmap count as clear.
QJsonArray missingChunks(const QByteArray &bitmap, qint64 chunkCount)
{
    QJsonArray missing;
    // Bits count from the lowest in each byte, so chunk 10 is bit 2 of byte 1, mask 4. A bitmap
    // byte of 0x05 with 4 chunks marks 0 and 2 as received and yields [1, 3]. A count of 0 yields
    // an empty array.
    for (qint64 j = 0; j < chunkCount; ++j) {
        const qint64 byte = j / 8;
        // The size test must come first, since at() may not be called beyond the end of the array.
        if (byte >= bitmap.size() || !(static_cast<unsigned char>(bitmap.at(byte)) & (1u << (j % 8))))
            missing.append(j);
    }
    return missing;
}

} // namespace

// Builds the view from the library row, then lets appendUploadState add the upload part. A failure
// gives an empty object with err set, and callers go by err. Deleted rows are not filtered out
// here; that is left to the caller.
QJsonObject KivsFileStoreService::fileRow(qint64 rowId, QString *err, int *status) const
{
    KivsCachedSql q(m_db,
                    "SELECT corp_id, tenant_id, file_id, owner_user_id, owner_username, name, size, "
                    "COALESCE(sha256, ''), COALESCE(mime_type, ''), storage_backend, COALESCE(storage_key, ''), "
                    "status, created_at, updated_at FROM file_library WHERE id=?",
                    {rowId});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("file_library_row_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFail(err, status, QStringLiteral("file_not_found"), 404);
    const qint64 tenantId = q.value(1).toLongLong();
    const QString fileId = q.value(2).toString();
    const QString sha256 = q.value(7).toString();
    const QString trimmedSha = sha256.trimmed();
    // The length test also matters for an empty digest, because all_of over nothing is true. The
    // explicit ranges admit ASCII digits and letters and no other script's digits.
    const bool hexDigest = trimmedSha.size() == 64
                           && std::all_of(trimmedSha.begin(), trimmedSha.end(), [](QChar c) {
                                  return (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f') || (c >= u'A' && c <= u'F');
                              });
    // "sha256" is returned as stored, while "hash" is computed from the trimmed, lowercased digest
    // and stays empty unless that is 64 hex characters. The owner id goes out as text, because
    // readers that hold JSON numbers as doubles lose exactness above 2^53.
    QJsonObject view{{QStringLiteral("id"), fileId},
                     {QStringLiteral("fileId"), fileId},
                     {QStringLiteral("corpId"), q.value(0).toString()},
                     {QStringLiteral("ownerUserId"), QString::number(q.value(3).toLongLong())},
                     {QStringLiteral("ownerUsername"), q.value(4).toString()},
                     {QStringLiteral("name"), q.value(5).toString()},
                     {QStringLiteral("size"), q.value(6).toLongLong()},
                     {QStringLiteral("sha256"), sha256},
                     {QStringLiteral("hash"), hexDigest ? kivSha256HexToBase58(trimmedSha.toLower()) : QString()},
                     {QStringLiteral("mimeType"), q.value(8).toString()},
                     {QStringLiteral("storageBackend"), q.value(9).toString()},
                     {QStringLiteral("storageKey"), q.value(10).toString()},
                     {QStringLiteral("status"), q.value(11).toString()},
                     {QStringLiteral("createdAt"), q.value(12).toLongLong()},
                     {QStringLiteral("updatedAt"), q.value(13).toLongLong()}};
    // The row is finished with before appendUploadState runs more statements on this connection,
    // so q must not be read after this point.
    q.finish();
    QString stateErr;
    if (!appendUploadState(tenantId, fileId, &view, &stateErr))
        return kivsFail(err, status, stateErr, 500);
    return view;
}

// Picks the file's newest library upload, adds its progress and scan verdict to the view, then
// attaches the security pipeline. The view must already contain "status", because the resume flags
// and contentReady are derived from it. A file without an upload task returns true with none of
// these keys added.
bool KivsFileStoreService::appendUploadState(qint64 tenantId, const QString &fileId, QJsonObject *view,
                                             QString *err) const
{
    // These three outlive the first query because the second one and the pipeline call need to
    // address the same upload.
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString taskId;
    {
        // The scanner records an upload's verdict under the target type "library_file" (a task
        // file's under "task_file"); either is the file's own, the newest counts.
        KivsCachedSql q(m_db,
                        "SELECT t.task_id, tf.id, tf.status, COALESCE(tf.error_code, ''), tf.chunk_fin_cnt, "
                        "tf.chunk_cnt, tf.chunk_size, tf.chunk_bitmap, tf.hash_scheme, tf.manifest_state, "
                        "COALESCE(a.status, ''), COALESCE(a.reason_code, ''), COALESCE(a.safe_user_reason, ''), t.id "
                        "FROM task t JOIN task_file tf ON tf.task_pk=t.id LEFT JOIN antivirus_scan_record a "
                        "ON a.tenant_id=t.tenant_id AND a.target_type IN ('task_file','library_file') AND a.file_pk=tf.id "
                        "WHERE t.tenant_id=? AND t.dst_type='library' AND tf.file_id=? "
                        "ORDER BY t.created_at DESC, t.id DESC, a.id DESC LIMIT 1",
                        {tenantId, fileId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("file_library_upload_state_failed:%1").arg(q.error()));
            return false;
        }
        // The join gives one row per scan record, and the ordering puts the newest task first and
        // its newest record next, so the single row kept holds the latest verdict. An upload not
        // yet scanned still gives a row, with empty security fields.
        if (!q.next())
            return true;
        taskId = q.value(0).toString();
        filePk = q.value(1).toLongLong();
        taskPk = q.value(13).toLongLong();
        const qint64 finished = q.value(4).toLongLong();
        const qint64 chunkCount = q.value(5).toLongLong();
        const QString hashScheme = q.value(8).toString();
        const QString manifestState = q.value(9).toString();
        // The missing list comes from the bitmap, whereas uploadComplete below compares the stored
        // counter with the chunk count. The two are read from separate columns.
        const QJsonArray missing = missingChunks(q.value(7).toByteArray(), chunkCount);
        const QString rowStatus = view->value(QStringLiteral("status")).toString();
        // With 4 chunks and a bitmap byte of 0x07, chunk 3 is missing, so an "uploading" file is
        // open. If its chunk-Merkle manifest is still building, restart is true and resumable
        // false; otherwise it is the other way round. Once nothing is missing, both are false.
        const bool open = rowStatus == QLatin1String("uploading") && !missing.isEmpty();
        // A chunk-Merkle upload can only be resumed from a committed manifest.
        const bool restart = open && hashScheme == QLatin1String("chunk-merkle-v1")
                             && manifestState == QLatin1String("building");
        view->insert(QStringLiteral("taskId"), taskId);
        view->insert(QStringLiteral("taskFilePk"), QString::number(filePk));
        view->insert(QStringLiteral("fileTaskStatus"), q.value(2).toString());
        view->insert(QStringLiteral("fileErrorCode"), q.value(3).toString());
        view->insert(QStringLiteral("chunkFinCnt"), finished);
        view->insert(QStringLiteral("chunkCnt"), chunkCount);
        view->insert(QStringLiteral("chunkSize"), q.value(6).toLongLong());
        view->insert(QStringLiteral("hashScheme"), hashScheme);
        view->insert(QStringLiteral("manifestState"), manifestState);
        view->insert(QStringLiteral("missingChunks"), missing);
        view->insert(QStringLiteral("missingChunkCnt"), missing.size());
        // Without the test for a positive count, a file with no chunks recorded would count as
        // complete, since 0 >= 0.
        view->insert(QStringLiteral("uploadComplete"), chunkCount > 0 && finished >= chunkCount);
        view->insert(QStringLiteral("uploadRestartRequired"), restart);
        view->insert(QStringLiteral("uploadResumable"), open && !restart);
        view->insert(QStringLiteral("securityStatus"), q.value(10).toString());
        view->insert(QStringLiteral("securityReasonCode"), q.value(11).toString());
        view->insert(QStringLiteral("securityReason"), q.value(12).toString());
        view->insert(QStringLiteral("contentReady"), rowStatus == QLatin1String("ready"));
    }
    // Selecting by the ids found above keeps the pipeline on the same upload even if a newer task
    // has appeared in between.
    KivsCachedSql f(m_db,
                    "SELECT tf.file_id, tf.name, tf.size, tf.chunk_size, tf.chunk_cnt, tf.chunk_fin_cnt, tf.stage, "
                    "tf.status FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? "
                    "AND t.dst_type='library' AND t.task_id=? AND tf.id=? LIMIT 1",
                    {tenantId, taskId, filePk});
    if (!f.ok()) {
        kivsSetErr(err, QStringLiteral("file_library_security_pipeline_failed:%1").arg(f.error()));
        return false;
    }
    // The row may have gone since the first query. The view then keeps its upload fields, lacks
    // "securityPipeline", and the call still succeeds.
    if (!f.next())
        return true;
    const QJsonObject description{{QStringLiteral("id"), f.value(0).toString()},
                                  {QStringLiteral("fileId"), f.value(0).toString()},
                                  {QStringLiteral("name"), f.value(1).toString()},
                                  {QStringLiteral("size"), f.value(2).toLongLong()},
                                  {QStringLiteral("chunkSize"), f.value(3).toLongLong()},
                                  {QStringLiteral("chunkCnt"), f.value(4).toLongLong()},
                                  {QStringLiteral("chunkFinCnt"), f.value(5).toLongLong()},
                                  {QStringLiteral("stage"), f.value(6).toString()},
                                  {QStringLiteral("status"), f.value(7).toString()}};
    // The values are already copied into the description, so the statement can end before the
    // pipeline service uses the same connection.
    f.finish();
    view->insert(QStringLiteral("securityPipeline"),
                 KivsSecurityPipelineService(m_config, m_db).securityPipelineForFile(taskPk, filePk, tenantId,
                                                                                    description));
    return true;
}

// ---- search ----

QJsonObject KivsFileStoreService::fileSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                          int *status) const
{
    if (!validateCorp(user, body, nullptr, err, status))
        return QJsonObject();
    // Out-of-range paging is corrected instead of rejected: page -3 becomes 0, a row count of 0
    // becomes 1 and 1000 becomes 200.
    const int pageIdx = std::max(0, kivsReqWholeNumber(body, QStringLiteral("pageIdx"), 0));
    const int pageRow = std::clamp(kivsReqWholeNumber(body, QStringLiteral("pageRow"), 20), 1, 200);
    const QString keyword = kivsReqString(body, QStringLiteral("kw"));

    // Each condition with a placeholder needs its value added to binds in the same order, because
    // the values are matched by position.
    QStringList where{QStringLiteral("tenant_id=?"), QStringLiteral("status!='deleted'")};
    QVariantList binds{user.tenantId};
    // A user who is not an admin gets a further condition that limits both the count and the page
    // to files they own.
    if (!isAdmin(user.role)) {
        where << QStringLiteral("owner_user_id=?");
        binds << user.userId;
    }
    if (!keyword.isEmpty()) {
        where << QStringLiteral("(name LIKE ? ESCAPE '\\' OR sha256 LIKE ? ESCAPE '\\' OR file_id LIKE ? ESCAPE '\\')");
        // One pattern is bound three times, for the name, digest and file id. The SQL names the
        // backslash as its escape character, so kivsLikePattern has to escape with that same
        // character.
        const QString pattern = kivsLikePattern(keyword);
        binds << pattern << pattern << pattern;
    }
    // The joined text consists of fixed conditions with placeholders; the keyword itself travels
    // through binds. Both queries use this string, so the total and the page describe the same set
    // of files.
    const QString conditions = where.join(QStringLiteral(" AND "));

    int total = 0;
    {
        KivsCachedSql q(m_db, QStringLiteral("SELECT COUNT(*) FROM file_library WHERE %1").arg(conditions), binds);
        if (!q.ok() || !q.next())
            return kivsFail(err, status, QStringLiteral("file_library_count_failed:%1").arg(q.error()), 500);
        total = q.value(0).toInt();
    }
    QList<qint64> ids;
    {
        // The paging values go last because LIMIT and OFFSET follow the filter's placeholders.
        // Page 2 with 20 rows skips 40; the multiplication is done in 64 bits, so a large page
        // index does not overflow an int. Ordering by id after created_at fixes the order of files
        // created in the same second.
        QVariantList pageBinds = binds;
        pageBinds << pageRow << qint64(pageIdx) * pageRow;
        KivsCachedSql q(m_db,
                        QStringLiteral("SELECT id FROM file_library WHERE %1 ORDER BY created_at DESC, id DESC "
                                       "LIMIT ? OFFSET ?")
                            .arg(conditions),
                        pageBinds);
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("file_library_query_failed:%1").arg(q.error()), 500);
        // The ids are collected first so that this cursor is closed before fileRow runs its own
        // queries for each file.
        while (q.next())
            ids << q.value(0).toLongLong();
    }
    QJsonArray rows;
    for (qint64 id : std::as_const(ids)) {
        QString rowErr;
        // fileRow reports failure through the error text, so each row gets a fresh string. One
        // failing row ends the whole search with that row's error and the status fileRow set,
        // rather than returning a shortened page.
        const QJsonObject view = fileRow(id, &rowErr, status);
        if (!rowErr.isEmpty()) {
            kivsSetErr(err, rowErr);
            return QJsonObject();
        }
        rows.append(view);
    }
    return kivsPageData(total, pageIdx, pageRow, rows);
}

// ---- deletion ----

namespace {

// The download entries that lead to a library file: its live share links ("share:<policy>") and
// its group resources ("group:<workspace>:<resource>").
struct FileAccessEntries {
    // The counters are reported to the client and the keys are used to cut downloads; each entry
    // adds one to a counter and one key.
    int shareLinks = 0;
    int groupReferences = 0;
    QStringList entryKeys;
};

bool listAccessEntries(QSqlDatabase db, qint64 tenantId, const QString &fileId, FileAccessEntries *out, QString *err)
{
    // A share link matches if it names the file directly or lists it in its scope, so
    // {"libraryFileIds":["F1","F2"]} matches F2. The CASE is needed because SQLite's JSON
    // functions raise an error on malformed text, which would fail the whole lookup. The CAST lets
    // an id stored as a JSON number match as text.
    KivsCachedSql q(db,
                    "SELECT 'share', p.policy_id FROM file_outbound_policy p WHERE p.tenant_id=? "
                    "AND p.task_id='__library__' AND p.revoked_at IS NULL AND (p.file_id=? OR CASE WHEN "
                    "json_valid(p.recipient_scope) AND json_type(p.recipient_scope, '$.libraryFileIds')='array' "
                    "THEN EXISTS (SELECT 1 FROM json_each(p.recipient_scope, '$.libraryFileIds') e "
                    "WHERE CAST(e.value AS TEXT)=?) ELSE 0 END) "
                    "UNION ALL SELECT 'group', r.workspace_id || ':' || r.id FROM project_workspace_resource r "
                    "WHERE r.tenant_id=? AND r.resource_type='libraryFile' AND r.file_id=?",
                    {tenantId, fileId, fileId, tenantId, fileId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("file_delete_access_lookup_failed:%1").arg(q.error()));
        return false;
    }
    while (q.next()) {
        // The literal in the first column tells the two halves of the union apart. Resource 12 in
        // workspace 5 arrives as "5:12" and becomes "group:5:12". Results are added to out without
        // clearing it, so the caller passes a fresh struct.
        if (q.value(0).toString() == QLatin1String("share")) {
            ++out->shareLinks;
            out->entryKeys << QStringLiteral("share:") + q.value(1).toString();
        } else {
            ++out->groupReferences;
            out->entryKeys << QStringLiteral("group:") + q.value(1).toString();
        }
    }
    return true;
}

} // namespace

// Checks the caller's right to the file, lists its access entries and marks it deleted in one
// write transaction, then cuts downloads and converges the stored content. Once the commit is
// through, a failing cleanup changes cleanupStatus but not the success of the request.
QJsonObject KivsFileStoreService::fileDel(const AuthUser &user, const QJsonObject &body, QString *err,
                                          int *status) const
{
    if (!validateCorp(user, body, nullptr, err, status))
        return QJsonObject();
    const QString fileId =
        kivsReqStringChain(body, QStringLiteral("fileId"), QStringLiteral("id"));
    if (fileId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_file_id"), 400);
    {
        KivsCachedSql q(m_db,
                        "SELECT id, owner_user_id, status FROM file_library WHERE tenant_id=? AND file_id=? LIMIT 1",
                        {user.tenantId, fileId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("file_delete_lookup_failed:%1").arg(q.error()), 500);
        // A file already deleted looks the same as one that never existed, so repeating the
        // request gives 404. This comes before the owner test, so a non-owner also gets 404 for a
        // deleted file and 403 for a present one.
        if (!q.next() || q.value(2).toString() == QLatin1String("deleted"))
            return kivsFail(err, status, QStringLiteral("file_not_found"), 404);
        if (!isAdmin(user.role) && q.value(1).toLongLong() != user.userId)
            return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    }
    // Both are filled inside the transaction but declared outside it, because the revocation and
    // the reply need them after the commit.
    FileAccessEntries entries;
    int deleted = 0;
    {
        // The convergence below removes bytes on the strength of this commit.
        KivsDurableCommitScope durable(m_db);
        QString deleteErr;
        // A write transaction from the start: the step reads before it writes, and a read
        // transaction cannot become a write one once another connection (a running download's
        // lease renewal) has written.
        if (!kivsBeginWriteTransaction(m_db, &deleteErr, QStringLiteral("file_delete_tx_begin_failed"), 3))
            return kivsFail(err, status, deleteErr, 500);
        // The entries to cut are those the deletion revokes, read under its write lock: a share
        // link made while it waited is revoked with the file, and its open downloads go too.
        if (!listAccessEntries(m_db, user.tenantId, fileId, &entries, err)) {
            // listAccessEntries has already written err, so what remains is to end the transaction
            // and set the status.
            QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
            kivsSetStatus(status, 500);
            return QJsonObject();
        }
        // This has to follow the listing: the lookup skips policies whose revoked_at is set, so
        // links revoked by the deletion would no longer be found.
        if (!KivsLifecycleService(m_db).markLibraryFileDeleted(user.tenantId, fileId,
                                                               QDateTime::currentSecsSinceEpoch(), &deleted,
                                                               &deleteErr)) {
            QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK"));
            return kivsFail(err, status, deleteErr, 500);
        }
        if (!kivsCommitOrRollback(m_db, &deleteErr, QStringLiteral("file_delete_commit_failed")))
            return kivsFail(err, status, deleteErr, 500);
    }
    // The first lookup ran before the write lock was held, so another request may have deleted the
    // file in between. No row was then marked here, and the reply is the same 404 as for a missing
    // file.
    if (deleted < 1)
        return kivsFail(err, status, QStringLiteral("file_not_found"), 404);
    qInfo("library file deleted tenant=%lld file=%s user=%lld", user.tenantId, qUtf8Printable(fileId), user.userId);

    // Downloads are cut after the commit, since a deletion that still rolled back would have ended
    // them for a file that stays. Access is revoked for the file itself first, then for each share
    // or group entry listed under the lock.
    KivsDownloadAccessRegistry::revokeDownloadAccess(user.tenantId, fileId);
    for (const QString &key : std::as_const(entries.entryKeys))
        KivsDownloadAccessRegistry::revokeDownloadEntry(user.tenantId, key);

    QString convergeErr;
    QList<qint64> filePks;
    {
        // Takes the task files that share the library file's content object, which can include
        // uploads other than its own. The library row is still read after the deletion, so it must
        // remain in the table. If it has no content object, the comparison with NULL matches
        // nothing and there is nothing to converge.
        KivsCachedSql q(m_db,
                        "SELECT tf.id FROM task_file tf WHERE tf.content_object_id=(SELECT content_object_id FROM "
                        "file_library WHERE tenant_id=? AND file_id=?) ORDER BY tf.id",
                        {user.tenantId, fileId});
        if (!q.ok())
            convergeErr = QStringLiteral("file_delete_convergence_lookup_failed:%1").arg(q.error());
        // The q.ok() test skips the loop after a failed query; the error noted above then leads to
        // the "pending" reply.
        while (q.ok() && q.next())
            filePks << q.value(0).toLongLong();
    }
    if (convergeErr.isEmpty()) {
        const KivsContentReclaim ledger(m_config, m_db);
        for (qint64 filePk : std::as_const(filePks)) {
            // Stops at the first failure, so later files in the list are not tried in this
            // request.
            if (!ledger.convergeFile(filePk, &convergeErr))
                break;
        }
    }
    // The deletion is already committed, so the error goes to the log and not to the caller.
    if (!convergeErr.isEmpty())
        qWarning("library file deletion convergence deferred %lld \"%s\" \"%s\"", user.tenantId, qUtf8Printable(fileId),
                 qUtf8Printable(convergeErr));
    // The two counts are those listed under the write lock just before the deletion. "pending"
    // tells the client that the file is gone while its content cleanup did not finish.
    return QJsonObject{{QStringLiteral("fileId"), fileId},
                       {QStringLiteral("deleted"), true},
                       {QStringLiteral("shareLinksRevoked"), entries.shareLinks},
                       {QStringLiteral("groupReferencesRemoved"), entries.groupReferences},
                       {QStringLiteral("cleanupStatus"),
                        convergeErr.isEmpty() ? QStringLiteral("done") : QStringLiteral("pending")}};
}
