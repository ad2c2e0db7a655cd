// Archive records as users and administrators reach them: the search (administrators see the
// tenant's records, other users those of tasks they sent or received), the retry of a failed
// record, the lookup behind the archive download, and the permanent deletion of an archived copy.
#include "archive/kivs_archive_internal.h"
#include "archive/kivs_archive_volume.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "content/kivs_content_artifact_book.h"
#include "content/kivs_content_inventory.h"
#include "content/kivs_content_reference_book.h"
#include "db/kivs_db_audit.h"
#include "db/kivs_db_durable.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_write_scope.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>

#include <algorithm>
#include <cmath>

namespace {

// The page keys: the camel-case key whenever the body has it, else the snake-case one.
int pageValue(const QJsonObject &body, const QString &key, const QString &alternative, int def)
{
    // The camel-case key wins by being present, even when its value is unusable: {"pageIdx": null,
    // "page_idx": 4} gives the default, not 4.
    const QJsonValue v = body.contains(key) ? body.value(key) : body.value(alternative);
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return def;
        // The limits are tested before the cast because converting a double outside the int range
        // is undefined in C++. Values past either end are held at that end, and those within lose
        // their fraction, so 2.9 becomes 2.
        if (d >= 2147483647.0)
            return 2147483647;
        // The lowest int is written as a subtraction because 2147483648 does not fit an int
        // literal before the minus sign is applied.
        if (d <= -2147483648.0)
            return -2147483647 - 1;
        return static_cast<int>(d);
    }
    if (v.isString()) {
        bool ok = false;
        // Text must be a whole decimal number once trimmed: " 12 " gives 12, while "12a", "2.5"
        // and a number too large for an int give the default rather than a limit.
        const int n = v.toString().trimmed().toInt(&ok, 10);
        return ok ? n : def;
    }
    return def;
}

QString archiveIdFrom(const QJsonObject &body)
{
    return kivsReqStringChain(body, QStringLiteral("archiveId"), QStringLiteral("archive_id"));
}

// Resolves symbolic links and ".." parts. Qt returns an empty string when the path does not exist,
// so callers treat empty as missing and must test for it before comparing paths.
QString canonical(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(path).canonicalFilePath();
}

// recordRow reads these 29 columns by position, 0 to 28, so a column added, removed or moved here
// needs the same change there. COALESCE turns nulls into empty text or 0, so the answer holds no
// JSON nulls for those fields.
const char kRecordColumns[] =
    "archive_id, task_id, COALESCE(display_no, ''), file_id, file_name, file_size, src_node, COALESCE(dst_node, ''), "
    "COALESCE(src_user, ''), COALESCE(dst_user, ''), archive_root, COALESCE(archive_rel_path, ''), "
    "COALESCE(source_sha256, ''), COALESCE(archive_sha256, ''), COALESCE(capture_rel_path, ''), "
    "COALESCE(capture_sha256, ''), COALESCE(captured_at, 0), status, COALESCE(error_code, ''), "
    "COALESCE(error_message, ''), retry_count, COALESCE(trigger_reason, ''), created_at, updated_at, "
    "COALESCE(archived_at, 0), COALESCE(recovered_at, 0), COALESCE(deleted_at, 0), COALESCE(deleted_by, 0), "
    "COALESCE(delete_reason, '')";

// Reads the current row only; the caller advances the query. Column numbers follow kRecordColumns.
QJsonObject recordRow(KivsSql &q)
{
    const auto text = [&q](int i) { return q.value(i).toString(); };
    const auto number = [&q](int i) { return q.value(i).toLongLong(); };
    // Taken out first because it is used twice: as the status itself and for downloadable. That
    // flag looks at the status alone, so resolveArchiveDownload can still refuse a record shown as
    // downloadable, for example when its file is gone.
    const QString status = text(17);
    return QJsonObject{{QStringLiteral("archiveId"), text(0)},       {QStringLiteral("taskId"), text(1)},
                       {QStringLiteral("displayNo"), text(2)},       {QStringLiteral("fileId"), text(3)},
                       {QStringLiteral("fileName"), text(4)},        {QStringLiteral("fileSize"), number(5)},
                       {QStringLiteral("srcNode"), text(6)},         {QStringLiteral("dstNode"), text(7)},
                       {QStringLiteral("srcUser"), text(8)},         {QStringLiteral("dstUser"), text(9)},
                       {QStringLiteral("archiveRoot"), text(10)},    {QStringLiteral("archiveRelPath"), text(11)},
                       {QStringLiteral("sourceSha256"), text(12)},   {QStringLiteral("archiveSha256"), text(13)},
                       {QStringLiteral("captureRelPath"), text(14)}, {QStringLiteral("captureSha256"), text(15)},
                       {QStringLiteral("capturedAt"), number(16)},   {QStringLiteral("status"), status},
                       {QStringLiteral("errorCode"), text(18)},      {QStringLiteral("errorMessage"), text(19)},
                       {QStringLiteral("retryCount"), number(20)},   {QStringLiteral("triggerReason"), text(21)},
                       {QStringLiteral("createdAt"), number(22)},    {QStringLiteral("updatedAt"), number(23)},
                       {QStringLiteral("archivedAt"), number(24)},   {QStringLiteral("recoveredAt"), number(25)},
                       {QStringLiteral("deletedAt"), number(26)},    {QStringLiteral("deletedBy"), number(27)},
                       {QStringLiteral("deleteReason"), text(28)},
                       {QStringLiteral("downloadable"), status == QLatin1String("success")}};
}

// The condition that keeps a caller who is not an administrator to the records of tasks it sent or
// received here, with its binds. The other side of a cross-node send is an account of another node:
// a local namesake of it must not reach its file. A record without a node is this node's.
QString ownRecordsCondition(const KivsConfig &config, const AuthUser &user, const QString &alias, QVariantList *binds)
{
    *binds << user.username << config.nodeId << config.nodeId << user.username << config.nodeId << config.nodeId;
    // The six binds were appended in the order of the question marks: user, node, node for the
    // sender, then the same for the receiver. For user "li" on node A, a record with src_user "li"
    // and an empty src_node matches, while one with dst_user "li" and dst_node B does not. The
    // alias is put before each column and must include its dot.
    return QStringLiteral("((%1src_user=? AND COALESCE(NULLIF(%1src_node, ''), ?)=?) OR "
                          "(%1dst_user=? AND COALESCE(NULLIF(%1dst_node, ''), ?)=?))")
        .arg(alias);
}

} // namespace

using namespace kivsarchive;

// Builds the condition and its binds side by side, then uses both for the count and for the page,
// so the total and the rows answer the same filter.
QJsonObject KivsArchiveService::archiveRecordSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status)
{
    QString corp;
    qint64 tenantId = 0;
    if (!validateTenantUser(user, body, &corp, &tenantId, err, status)
        || !requireArchiveModule(m_config, m_db, tenantId, err, status))
        return QJsonObject();
    // Pages count from 1, and zero or negative numbers become page 1. The page size is held
    // between 1 and 200, so a request for 5000 rows gets 200.
    const int pageIdx = std::max(1, pageValue(body, QStringLiteral("pageIdx"), QStringLiteral("page_idx"), 1));
    const int pageRow =
        std::clamp(pageValue(body, QStringLiteral("pageRow"), QStringLiteral("page_row"), 20), 1, 200);
    // Each piece added to `where` must be followed by its binds before the next piece is added, as
    // the binds are matched to the question marks by position. The tenant condition comes first
    // and applies to administrators too.
    QStringList where{QStringLiteral("tenant_id=?")};
    QVariantList binds{tenantId};
    if (user.role != QLatin1String("admin"))
        where << ownRecordsCondition(m_config, user, QString(), &binds);
    const QString statusFilter = kivsReqString(body, QStringLiteral("status"));
    if (!statusFilter.isEmpty()) {
        where << QStringLiteral("status=?");
        binds << statusFilter;
    }
    const QString archiveId = archiveIdFrom(body);
    if (!archiveId.isEmpty()) {
        where << QStringLiteral("archive_id=?");
        binds << archiveId;
    }
    const QString keyword = kivsReqString(body, QStringLiteral("keyword"));
    if (!keyword.isEmpty()) {
        where << QStringLiteral("(task_id LIKE ? ESCAPE '\\' OR display_no LIKE ? ESCAPE '\\' OR file_name LIKE ? "
                                "ESCAPE '\\')");
        // The keyword is turned into a LIKE pattern, with the backslash declared as escape
        // character in the SQL. The same pattern is bound three times, once for each column
        // searched.
        const QString pattern = kivsLikePattern(keyword);
        binds << pattern << pattern << pattern;
    }
    const QString condition = where.join(QStringLiteral(" AND "));
    int total = 0;
    {
        // The inner block ends this query before the page query starts.
        KivsSql q(m_db, QStringLiteral("SELECT COUNT(*) FROM file_archive_record WHERE %1").arg(condition), binds);
        if (!q.ok() || !q.next())
            return kivsFail(err, status, QStringLiteral("archive_record_count_failed:%1").arg(q.error()), 500);
        total = q.value(0).toInt();
    }
    // The limit and offset go on a copy because they belong only to the page query. Page 3 of 20
    // rows skips 40. The product is formed in 64 bits, since 200 rows times a page number near the
    // int limit would overflow an int.
    QVariantList rowBinds = binds;
    rowBinds << pageRow << qint64(pageRow) * (pageIdx - 1);
    // Records updated in the same second are ordered by id, which keeps their order stable from
    // one page to the next.
    KivsSql q(m_db,
              QStringLiteral("SELECT %1 FROM file_archive_record WHERE %2 ORDER BY updated_at DESC, id DESC LIMIT ? "
                             "OFFSET ?")
                  .arg(QLatin1String(kRecordColumns), condition),
              rowBinds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("archive_record_query_failed:%1").arg(q.error()), 500);
    QJsonArray rows;
    while (q.next())
        rows.append(recordRow(q));
    return kivsPageData(total, pageIdx, pageRow, rows);
}

// Puts a failed record back in the queue and enqueues its task again. Both changes wait for one
// commit at the end, so a record is not left queued without the request to enqueue its task having
// succeeded.
QJsonObject KivsArchiveService::archiveRecordRetry(const AuthUser &user, const QJsonObject &body, QString *err,
                                                   int *status)
{
    QString corp;
    qint64 tenantId = 0;
    if (!validateAdmin(user, body, &corp, &tenantId, err, status)
        || !requireArchiveModule(m_config, m_db, tenantId, err, status))
        return QJsonObject();
    const QString archiveId = archiveIdFrom(body);
    if (archiveId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_archive_id"), 400);
    qint64 taskPk = 0;
    {
        // Finds the task to enqueue. A record that is unknown, belongs to another tenant, has not
        // failed or has no task gives the same 409.
        KivsSql q(m_db,
                  QStringLiteral("SELECT task_pk FROM file_archive_record WHERE tenant_id=? AND archive_id=? AND "
                                 "status='failed' LIMIT 1"),
                  {tenantId, archiveId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("archive_record_retry_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next() || q.value(0).isNull())
            return kivsFail(err, status, QStringLiteral("archive_record_not_retryable"), 409);
        taskPk = q.value(0).toLongLong();
    }
    QString stepErr;
    KivsWriteScope savepoint(m_db, QStringLiteral("archive_record_retry"),
                             QStringLiteral("archive_record_retry_begin_failed"), &stepErr);
    if (!savepoint.active())
        return kivsFail(err, status, stepErr, 500);
    {
        // The status is tested again because the lookup above ran outside the write scope. If two
        // retries both saw "failed", the second update matches no row and ends in the 409 below,
        // so retry_count rises once.
        KivsSql q(m_db,
                  QStringLiteral("UPDATE file_archive_record SET status='queued', error_code=NULL, error_message=NULL, "
                                 "retry_count=retry_count+1, archive_started_at=NULL, updated_at=? WHERE tenant_id=? AND "
                                 "archive_id=? AND status='failed'"),
                  {QDateTime::currentSecsSinceEpoch(), tenantId, archiveId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("archive_record_retry_failed:%1").arg(q.error()), 500);
        if (q.rows() != 1)
            return kivsFail(err, status, QStringLiteral("archive_record_not_retryable"), 409);
    }
    // The commit is reached only when enqueueing succeeded, and either failure is reported through
    // the same `stepErr`.
    if (!enqueueArchiveTask(taskPk, QStringLiteral("retry"), &stepErr, true)
        || !savepoint.commit(QStringLiteral("archive_record_retry_commit_failed"), &stepErr))
        return kivsFail(err, status, stepErr, 500);
    // Answers with the search result for this one record, so the caller gets a page object showing
    // the new state and not a bare row.
    return archiveRecordSrh(user, QJsonObject{{QStringLiteral("corpId"), corp}, {QStringLiteral("archiveId"), archiveId}},
                            err, status);
}

// Turns a resolved download into a grant for a leased file. The rebuilt request carries only the
// archive id and the user's own corp, so a corp id in the body plays no part here.
KivsDownloadGrant KivsArchiveService::archiveRecordDownloadFile(const AuthUser &user, const QJsonObject &body)
{
    const QJsonObject request{{QStringLiteral("archiveId"), archiveIdFrom(body)},
                              {QStringLiteral("corpId"), user.corpId}};
    KivsArchiveDownload d;
    QString err;
    int status = 200;
    if (!resolveArchiveDownload(user, request, &d, &err, &status))
        return KivsDownloadGrant::refused(err, status);
    KivsDownloadGrant g = KivsDownloadGrant::leasedFile(KivsLeasedStreamKind::Archive, d.path, d.archiveId, d.corpId,
                                                        d.tenantId, d.contentObjectId, d.fileName, d.contentType);
    g.lease.artifactId = d.artifactId;
    g.ranges = true;
    // The callback is kept in the grant and can run after this method has returned, so it holds
    // its own service object and a copy of the resolved download instead of pointing back at this
    // one. It is mutable because the recheck is not a const method.
    g.count = [archive = KivsArchiveService(m_config, m_db), d](QString *countErr, int *countStatus) mutable {
        return archive.archiveDownloadStillServable(d, countErr, countStatus);
    };
    return g;
}

// Checks the record, then its artifact, then the file on disk, and fills the result only when all
// three hold. The target is reset first, so after a refusal it holds defaults and not values from
// an earlier call.
bool KivsArchiveService::resolveArchiveDownload(const AuthUser &user, const QJsonObject &body,
                                                KivsArchiveDownload *download, QString *err, int *status)
{
    if (!download) {
        kivsFail(err, status, QStringLiteral("archive_download_target_missing"), 500);
        return false;
    }
    *download = KivsArchiveDownload();
    QString corp;
    qint64 tenantId = 0;
    if (!validateTenantUser(user, body, &corp, &tenantId, err, status)
        || !requireArchiveModule(m_config, m_db, tenantId, err, status))
        return false;
    const QString archiveId = archiveIdFrom(body);
    if (archiveId.isEmpty()) {
        kivsFail(err, status, QStringLiteral("missing_archive_id"), 400);
        return false;
    }
    // The ownership condition is part of the query, so another user's record gives the same 404 as
    // one that does not exist. Its binds come after the tenant and archive ids, matching its place
    // at the end of the WHERE clause.
    const bool admin = user.role == QLatin1String("admin");
    QVariantList binds{tenantId, archiveId};
    const QString own = admin ? QString() : QStringLiteral(" AND ") + ownRecordsCondition(m_config, user, "r.", &binds);
    KivsSql q(m_db,
              QStringLiteral("SELECT r.status, r.archive_root, COALESCE(r.archive_rel_path, ''), r.file_name, "
                             "COALESCE(r.archive_artifact_id, 0), COALESCE(a.content_object_id, 0), "
                             "COALESCE(a.state, ''), r.archive_id, r.corp_id FROM file_archive_record r LEFT JOIN "
                             "content_artifact a ON a.id=r.archive_artifact_id WHERE r.tenant_id=? AND r.archive_id=?")
                  + own + QStringLiteral(" LIMIT 1"),
              binds);
    if (!q.ok()) {
        kivsFail(err, status, QStringLiteral("archive_record_download_query_failed:%1").arg(q.error()), 500);
        return false;
    }
    if (!q.next()) {
        kivsFail(err, status, QStringLiteral("archive_record_not_found"), 404);
        return false;
    }
    if (q.value(0).toString() != QLatin1String("success")) {
        kivsFail(err, status, QStringLiteral("archive_record_not_downloadable"), 409);
        return false;
    }
    // The LEFT JOIN keeps a record whose artifact row is missing; its content id then reads as 0
    // and its state as empty, which the next test refuses with 503. An artifact marked "deleting"
    // is refused there too, though its record still says "success".
    const qint64 artifactId = q.value(4).toLongLong();
    const qint64 contentObjectId = q.value(5).toLongLong();
    const QString artifactState = q.value(6).toString();
    if (artifactId < 1 || contentObjectId < 1
        || (artifactState != QLatin1String("verified") && artifactState != QLatin1String("durable"))) {
        kivsFail(err, status, QStringLiteral("archive_metadata_unavailable"), 503);
        return false;
    }
    const QString root = q.value(1).toString();
    const QString relPath = q.value(2).toString();
    if (root.isEmpty() || relPath.isEmpty()) {
        kivsFail(err, status, QStringLiteral("archive_file_missing"), 404);
        return false;
    }
    // Both paths are resolved before they are compared, so links and ".." parts cannot hide where
    // the file lies. With root /data/arc, a relative path of ../x resolves to /data/x and is
    // refused as outside, provided that file exists; otherwise it counts as missing.
    const QString canonicalRoot = canonical(root);
    const QString canonicalFile = canonical(archiveJoin(root, relPath));
    if (canonicalRoot.isEmpty() || canonicalFile.isEmpty() || !QFileInfo(canonicalFile).isFile()) {
        kivsFail(err, status, QStringLiteral("archive_file_missing"), 404);
        return false;
    }
    if (!isCanonicalFileInsideRoot(canonicalRoot, canonicalFile)) {
        kivsFail(err, status, QStringLiteral("archive_path_outside_root"), 500);
        return false;
    }
    // The ids come from the stored record, not from the request. The path is the resolved one that
    // passed the check, so what is opened is what was tested.
    download->archiveId = q.value(7).toString();
    download->corpId = q.value(8).toString();
    download->path = canonicalFile;
    // A record without a file name falls back to the name of the file on disk.
    download->fileName = q.value(3).toString().isEmpty() ? QFileInfo(canonicalFile).fileName() : q.value(3).toString();
    download->contentType = QStringLiteral("application/octet-stream");
    download->tenantId = tenantId;
    download->contentObjectId = contentObjectId;
    download->artifactId = artifactId;
    download->size = QFileInfo(canonicalFile).size();
    return true;
}

// Run after the grant was made, to see that the record still points at the same artifact and
// content. If the file was archived again under a new artifact, or a deletion has marked the
// artifact, no row matches and the download is refused. The file itself is not looked at.
bool KivsArchiveService::archiveDownloadStillServable(const KivsArchiveDownload &download, QString *err, int *status)
{
    KivsCachedSql q(m_db,
                    "SELECT 1 FROM file_archive_record r JOIN content_artifact a ON a.id=r.archive_artifact_id WHERE "
                    "r.tenant_id=? AND r.archive_id=? AND r.status='success' AND a.id=? AND a.content_object_id=? AND "
                    "a.state IN ('durable','verified') LIMIT 1",
                    {download.tenantId, download.archiveId, download.artifactId, download.contentObjectId});
    if (q.ok() && q.next())
        return true;
    // A failed query and a missing row give the caller the same 409; only the log tells them
    // apart.
    if (!q.ok())
        qWarning("archive download recheck failed archive=%s err=%s", qPrintable(download.archiveId),
                 qPrintable(q.error()));
    kivsFail(err, status, QStringLiteral("archive_record_not_downloadable"), 409);
    return false;
}

namespace {

// The archive record a permanent deletion names, with its copy's artifact.
struct ArchiveDeleteTarget {
    // The artifact and content ids are 0 when the record has none, and later steps take 0 as
    // nothing to do. An artifact id can be set while the content id is 0, when the artifact row is
    // missing.
    qint64 recordId = 0, artifactId = 0, contentObjectId = 0, deletedAt = 0;
    // `artifactState` is empty when there is no artifact row. It shows the state at load time,
    // which is how a repeated deletion knows that the mark was already made.
    QString recordStatus, taskId, fileId, srcNode, dstNode, srcUser, dstUser, root, relPath, artifactState;
};

// Loads the record whatever its status and leaves the decision to the caller, which needs deleted
// records too in order to answer a repeated request.
bool loadArchiveDeleteTarget(QSqlDatabase db, qint64 tenantId, const QString &archiveId, ArchiveDeleteTarget *r,
                             QString *err, int *status)
{
    KivsSql q(db,
              QStringLiteral("SELECT r.id, COALESCE(r.archive_artifact_id, 0), COALESCE(a.content_object_id, 0), "
                             "COALESCE(r.deleted_at, 0), r.status, r.task_id, r.file_id, COALESCE(r.src_node, ''), "
                             "COALESCE(r.dst_node, ''), COALESCE(r.src_user, ''), COALESCE(r.dst_user, ''), "
                             "COALESCE(r.archive_root, ''), COALESCE(r.archive_rel_path, ''), COALESCE(a.state, '') "
                             "FROM file_archive_record r LEFT JOIN content_artifact a ON a.id=r.archive_artifact_id "
                             "WHERE r.tenant_id=? AND r.archive_id=? LIMIT 1"),
              {tenantId, archiveId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("archive_record_delete_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("archive_record_not_found"), 404);
    r->recordId = q.value(0).toLongLong();
    r->artifactId = q.value(1).toLongLong();
    r->contentObjectId = q.value(2).toLongLong();
    r->deletedAt = q.value(3).toLongLong();
    r->recordStatus = q.value(4).toString();
    r->taskId = q.value(5).toString();
    r->fileId = q.value(6).toString();
    r->srcNode = q.value(7).toString();
    r->dstNode = q.value(8).toString();
    r->srcUser = q.value(9).toString();
    r->dstUser = q.value(10).toString();
    r->root = q.value(11).toString();
    r->relPath = q.value(12).toString();
    r->artifactState = q.value(13).toString();
    return true;
}

// The copy's file, when it is still there and lies inside the archive root, and its size.
bool locateArchiveCopy(const ArchiveDeleteTarget &r, QString *fileToDelete, qint64 *releasedBytes, QString *err,
                       int *status)
{
    // With no path there is nothing to remove. The outputs stay as the caller set them, an empty
    // path and 0 bytes, and the deletion goes on with the database part.
    if (r.relPath.isEmpty())
        return true;
    const QString located = archiveJoin(r.root, r.relPath);
    const QFileInfo info(located);
    // exists() follows links, so a link with a missing target reports false. The second test sends
    // such a link on to the checks below, where its empty resolved path is refused, instead of
    // passing it off as a file already gone.
    if (!info.exists() && !info.isSymLink())
        return true;
    const QString canonicalRoot = canonical(r.root);
    const QString canonicalFile = canonical(located);
    // A directory, a path that cannot be resolved and a file outside the root all end here with
    // the same code, before anything has been marked or removed.
    if (!QFileInfo(canonicalFile).isFile() || canonicalRoot.isEmpty() || canonicalFile.isEmpty()
        || !isCanonicalFileInsideRoot(canonicalRoot, canonicalFile))
        return kivsFailed(err, status, QStringLiteral("archive_path_outside_root"), 500);
    *fileToDelete = canonicalFile;
    *releasedBytes = std::max<qint64>(0, QFileInfo(canonicalFile).size());
    return true;
}

// The "deleting" mark, committed durably: it must be on the device before the only copy of the
// bytes goes. Refused while a download holds the copy.
bool markArchiveCopyDeleting(QSqlDatabase db, qint64 tenantId, const ArchiveDeleteTarget &r, QString *err,
                             int *status)
{
    QString stepErr;
    // Declared before the write scope, so it is destroyed after it and stays in force over the
    // commit.
    const KivsDurableCommitScope durable(db);
    KivsWriteScope prepare(db, QStringLiteral("archive_permanent_delete_prepare"),
                           QStringLiteral("archive_permanent_delete_prepare_begin_failed"), &stepErr);
    if (!prepare.active())
        return kivsFailed(err, status, stepErr, 500);
    {
        // The assignment changes no value. The statement is here as a write, so that the
        // transaction holds its lock before the leases are read, and its row count shows whether
        // the record still exists.
        KivsSql q(db, QStringLiteral("UPDATE file_archive_record SET updated_at=updated_at WHERE id=? AND tenant_id=?"),
                  {r.recordId, tenantId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("archive_delete_lock_failed:%1").arg(q.error()), 500);
        if (q.rows() != 1)
            return kivsFailed(err, status, QStringLiteral("archive_record_not_found"), 404);
    }
    if (r.artifactId > 0 || r.contentObjectId > 0) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // A lease blocks the deletion through the artifact or through the content it shares. The
        // "?>0" guards keep an id of 0 from matching leases stored with 0, and each id is bound
        // twice for that. Expired leases do not count: at time 1000 a lease that ends at 1001
        // blocks, one that ends at 1000 does not.
        KivsSql q(db,
                  QStringLiteral("SELECT 1 FROM processing_lease WHERE tenant_id=? AND state='active' AND "
                                 "expires_at>? AND ((?>0 AND artifact_id=?) OR (?>0 AND content_object_id=?)) "
                                 "LIMIT 1"),
                  {tenantId, now, r.artifactId, r.artifactId, r.contentObjectId, r.contentObjectId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("archive_delete_lease_lookup_failed:%1").arg(q.error()), 500);
        if (q.next())
            return kivsFailed(err, status, QStringLiteral("archive_download_in_progress"), 409);
    }
    // An earlier attempt may have made the mark and then stopped. Marking again is skipped in that
    // case, so the deletion can be resumed without tripping over the row count below.
    if (r.artifactId > 0 && r.artifactState != QLatin1String("deleting")) {
        QString artifactErr;
        const qint64 rows = KivsContentArtifactBook::markArchiveArtifactDeleting(
            db, r.artifactId, tenantId, QDateTime::currentSecsSinceEpoch(), &artifactErr);
        // A negative result is a database error; anything but one changed row means that the
        // artifact was not in a state to be marked. In both cases the function returns before the
        // commit, and so before the file is touched.
        if (rows < 0)
            return kivsFailed(err, status, QStringLiteral("archive_delete_prepare_failed:%1").arg(artifactErr), 500);
        if (rows != 1)
            return kivsFailed(err, status, QStringLiteral("archive_metadata_unavailable"), 500);
    }
    if (!prepare.commit(QStringLiteral("archive_permanent_delete_prepare_commit_failed"), &stepErr))
        return kivsFailed(err, status, stepErr, 500);
    return true;
}

// What a permanent deletion records: who, why, and the bytes it released.
struct ArchiveDeletion {
    // A reference, so an object of this type must not outlive the user it was built from. The one
    // use here builds it within the call that consumes it.
    const AuthUser &user;
    QString corp;
    qint64 tenantId = 0;
    QString archiveId;
    QString reason;
    // Measured before the file was removed, since the size cannot be read afterwards. It is 0 when
    // the file was already gone.
    qint64 releasedBytes = 0;
    // One time for the reference, artifact, inventory entry and record, so that their deletion
    // times agree.
    qint64 now = 0;
};

// After the bytes are gone: the archive reference, the artifact, the inventory entry, the record
// and the audit event, in one savepoint.
bool releaseArchiveRecord(const KivsConfig &config, QSqlDatabase db, const ArchiveDeletion &d,
                          const ArchiveDeleteTarget &r, QString *err, int *status)
{
    const qint64 tenantId = d.tenantId;
    const qint64 now = d.now;
    QString stepErr;
    KivsWriteScope finish(db, QStringLiteral("archive_permanent_delete_finish"),
                          QStringLiteral("archive_permanent_delete_finish_begin_failed"), &stepErr);
    if (!finish.active())
        return kivsFailed(err, status, stepErr, 500);
    // Only a negative result is an error here, so a reference that is already inactive does not
    // stop the deletion. The artifact below is stricter and must change exactly one row.
    if (r.contentObjectId > 0) {
        QString refErr;
        if (KivsContentReferenceBook::deactivateArchiveReference(db, tenantId, r.contentObjectId, d.archiveId,
                                                                 QStringLiteral("archive_permanently_deleted"), now,
                                                                 &refErr)
            < 0)
            return kivsFailed(err, status, QStringLiteral("archive_reference_delete_failed:%1").arg(refErr), 500);
    }
    if (r.artifactId > 0) {
        {
            QString artifactErr;
            const qint64 rows =
                KivsContentArtifactBook::markArchiveArtifactDeleted(db, r.artifactId, tenantId, now, &artifactErr);
            if (rows < 0)
                return kivsFailed(err, status, QStringLiteral("archive_artifact_delete_failed:%1").arg(artifactErr), 500);
            if (rows != 1)
                return kivsFailed(err, status, QStringLiteral("archive_metadata_unavailable"), 500);
        }
        QString entryErr;
        // As with the reference, zero changed entries is accepted, because an artifact need not
        // have an inventory entry for its deletion to be finished.
        if (KivsStorageInventory::markArtifactEntriesGone(db, r.artifactId, now, &entryErr) < 0)
            return kivsFailed(err, status, QStringLiteral("archive_inventory_delete_failed:%1").arg(entryErr), 500);
    }
    {
        // The path and the copy's digest are cleared because they describe bytes that no longer
        // exist, while the source digest stays as history. Requiring status "success" lets only
        // one of two overlapping deletions finish; the other changes no row and gets the 409.
        KivsSql q(db,
                  QStringLiteral("UPDATE file_archive_record SET status='deleted', archive_root='', archive_rel_path=NULL, "
                                 "archive_sha256=NULL, deleted_at=?, deleted_by=?, delete_reason=?, error_code=NULL, "
                                 "error_message=NULL, updated_at=? WHERE id=? AND tenant_id=? AND status='success'"),
                  {now, kivsSqlNullIfNotPositive(d.user.userId), d.reason, now, r.recordId, tenantId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("archive_record_delete_failed:%1").arg(q.error()), 500);
        if (q.rows() != 1)
            return kivsFailed(err, status, QStringLiteral("archive_record_not_deletable"), 409);
    }
    // Written inside the same savepoint, so the record is not committed as deleted unless its
    // audit event was inserted. The task, file and user fields come from the target loaded before
    // the change.
    AuditEvent deleted;
    deleted.eventType = QStringLiteral("archive_permanently_deleted");
    deleted.severity = QStringLiteral("warning");
    deleted.corpId = d.corp;
    deleted.tenantId = tenantId;
    deleted.nodeId = config.nodeId;
    deleted.taskId = r.taskId;
    deleted.fileId = r.fileId;
    deleted.srcNode = r.srcNode;
    deleted.dstNode = r.dstNode;
    deleted.srcAddress = r.srcUser;
    deleted.dstAddress = r.dstUser;
    deleted.status = QStringLiteral("deleted");
    deleted.details = {{QStringLiteral("archiveId"), d.archiveId},
                       {QStringLiteral("actorUserId"), d.user.userId},
                       {QStringLiteral("releasedBytes"), d.releasedBytes},
                       {QStringLiteral("deleteReason"), d.reason}};
    if (!insertArchiveAuditEvent(config, db, deleted, &stepErr))
        return kivsFailed(err, status, stepErr, 500);
    if (!finish.commit(QStringLiteral("archive_permanent_delete_finish_commit_failed"), &stepErr))
        return kivsFailed(err, status, stepErr, 500);
    return true;
}

} // namespace

// Works in three steps: the artifact is marked and committed, the file is removed, then the
// records are closed. If the last step fails, the record still says "success" but its artifact is
// "deleting", so downloads are refused. A repeated call then finds no file, skips the mark and
// finishes the records, reporting 0 released bytes.
QJsonObject KivsArchiveService::archiveRecordPermanentDelete(const AuthUser &user, const QJsonObject &body,
                                                             QString *err, int *status)
{
    QString corp;
    qint64 tenantId = 0;
    if (!validateAdmin(user, body, &corp, &tenantId, err, status)
        || !requireArchiveModule(m_config, m_db, tenantId, err, status))
        return QJsonObject();
    const QString archiveId = archiveIdFrom(body);
    // Trimmed first and then cut to 512 UTF-16 units, so leading blanks do not use up the length.
    // A reason that is not a string is treated as absent.
    QString reason = body.value(QStringLiteral("reason")).isString()
        ? body.value(QStringLiteral("reason")).toString().trimmed().left(512)
        : QString();
    if (reason.isEmpty())
        reason = QStringLiteral("enterprise_admin_permanent_delete");
    if (archiveId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_archive_id"), 400);

    ArchiveDeleteTarget r;
    if (!loadArchiveDeleteTarget(m_db, tenantId, archiveId, &r, err, status))
        return QJsonObject();
    // Repeating a finished deletion succeeds without changing anything and returns the time of the
    // first one.
    if (r.recordStatus == QLatin1String("deleted"))
        return QJsonObject{{QStringLiteral("archiveId"), archiveId},      {QStringLiteral("status"), QStringLiteral("deleted")},
                           {QStringLiteral("alreadyDeleted"), true},      {QStringLiteral("releasedBytes"), 0},
                           {QStringLiteral("deletedAt"), r.deletedAt}};
    // Only a record with a finished copy can be deleted this way; queued, running, failed and
    // skipped ones are refused.
    if (r.recordStatus != QLatin1String("success"))
        return kivsFail(err, status, QStringLiteral("archive_record_not_deletable"), 409);
    QString fileToDelete;
    qint64 releasedBytes = 0;
    // The file is located before the mark is made, so a path that is refused leaves the artifact
    // as it was.
    if (!locateArchiveCopy(r, &fileToDelete, &releasedBytes, err, status)
        || !markArchiveCopyDeleting(m_db, tenantId, r, err, status))
        return QJsonObject();
    // A file that vanished since it was located is not an error. When removal fails the mark stays
    // in place, so the copy is no longer offered for download and the same request can be sent
    // again.
    if (!fileToDelete.isEmpty() && QFileInfo::exists(fileToDelete) && !QFile::remove(fileToDelete))
        return kivsFail(err, status, QStringLiteral("archive_file_delete_failed"), 500);
    // Taken after the removal, so the recorded deletion time is not earlier than the moment the
    // bytes went.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (!releaseArchiveRecord(m_config, m_db, {user, corp, tenantId, archiveId, reason, releasedBytes, now}, r, err,
                              status))
        return QJsonObject();
    return QJsonObject{{QStringLiteral("archiveId"), archiveId},
                       {QStringLiteral("status"), QStringLiteral("deleted")},
                       {QStringLiteral("alreadyDeleted"), false},
                       {QStringLiteral("releasedBytes"), releasedBytes},
                       {QStringLiteral("deletedAt"), now}};
}
