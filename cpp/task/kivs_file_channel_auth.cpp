// The file channel's decisions, one named step after another: the upload half (task file row,
// chunk length, storage admission, verified chunk, byte limit), the download half (task file row,
// reader and state, file policy, readable bytes, lease, byte rate and limit), the peer's chunk
// pull, and the end of a served download.
#include "task/kivs_file_channel_auth.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_error.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_reclaim.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_tenant.h"
#include "filepolicy/kivs_file_policy.h"
#include "policy/kivs_rate_limit.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_task.h"
#include "task/kivs_task_download.h"
#include "upload/kivs_upload_manifest.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUuid>

#include <algorithm>

// The task and file a sub-request names, as the upload and download halves check them.
struct KivsFileChannelAuth::TaskFileRow {
    qint64 taskPk = 0;
    QString srcNode;
    qint64 creatorUserId = 0;
    QString dstUser;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    bool cancelled = false;
    QString approvalStatus;
    qint64 filePk = 0;
    QString name;
    qint64 chunkCount = 0;
    KivsTaskStatus fileStatus = KivsTaskStatus::Other;
    QString fileErrorCode;
    qint64 size = 0;
    QString reservationId;
    qint64 chunkSize = 0;
    QString dstNode;
    // The finalize worker has claimed the file: it is copying, hashing and scanning its chunks.
    bool finalizing = false;

    bool isCancelled() const
    {
        return cancelled || taskStatus == KivsTaskStatus::Cancelled || fileStatus == KivsTaskStatus::Cancelled;
    }
};

namespace {

AuthRequestDecision refuse(int status, const QString &error)
{
    AuthRequestDecision d;
    d.status = status;
    d.error = error;
    return d;
}

// A step's answer when it lets the request go on.
AuthRequestDecision proceed() { return AuthRequestDecision(); }
bool refused(const AuthRequestDecision &d) { return d.status < 200 || d.status > 299; }

QString baseCode(const QString &error) { return error.section(QLatin1Char(':'), 0, 0); }

// A refusal of the byte limiter: 429 with the retry time, or the limiter's own failure as 500.
AuthRequestDecision rateRefusal(const QString &limiterErr, qint64 retryAfterMs)
{
    AuthRequestDecision d;
    if (baseCode(limiterErr) == QLatin1String("policy_rate_limited")) {
        const qint64 ms = std::max<qint64>(1, retryAfterMs);
        d.status = 429;
        d.error = QStringLiteral("policy_rate_limited:%1").arg(ms);
        d.headers.insert("Retry-After", QByteArray::number(ms <= 1000 ? 1 : (ms + 999) / 1000));
        d.headers.insert("X-Kiv-Rate-Limit-Retry-After-Ms", QByteArray::number(ms));
    } else {
        d.status = 500;
        d.error = limiterErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : limiterErr;
    }
    return d;
}

// `decision` with the headers of `earlier` added (a refreshed reservation's id).
AuthRequestDecision withHeadersOf(AuthRequestDecision decision, const AuthRequestDecision &earlier)
{
    for (auto it = earlier.headers.cbegin(); it != earlier.headers.cend(); ++it)
        decision.headers.insert(it.key(), it.value());
    return decision;
}

// Whether the task file takes chunks: a waiting or a ready file (the chunk index is checked apart).
bool takesChunks(KivsTaskStatus fileStatus)
{
    return fileStatus == KivsTaskStatus::Waiting || fileStatus == KivsTaskStatus::Ready;
}

// The start of a download lease's owner key: "user-<id>:<session>:<task>:<file>:", the method and
// a unique tail following. A request without a session counts as the session "no-session".
QString downloadOwnerPrefix(const AuthUser &user, const KivsRequestTarget &target)
{
    const QString session = user.sessionId.isEmpty() ? QStringLiteral("no-session") : user.sessionId;
    return QStringLiteral("user-%1:%2:%3:%4:").arg(user.userId).arg(session, target.taskId, target.fileId);
}

// The one info line of a download delivered whole, naming the task and file of its artifact.
void logDelivered(QSqlDatabase db, const QString &leaseId, qint64 artifactId)
{
    QString taskId, fileId;
    KivsSql q(db,
              QStringLiteral("SELECT t.task_id, f.file_id FROM content_artifact a JOIN task_file f ON f.id=a.file_pk "
                             "JOIN task t ON t.id=f.task_pk WHERE a.id=? LIMIT 1"),
              {artifactId});
    if (q.ok() && q.next()) {
        taskId = q.value(0).toString();
        fileId = q.value(1).toString();
    }
    qInfo("download delivered task=%s file=%s lease=%s", qUtf8Printable(taskId), qUtf8Printable(fileId),
          qUtf8Printable(leaseId));
}

} // namespace

void setStorageDecision(AuthRequestDecision *decision, const KivsStorageError &error)
{
    if (!decision)
        return;
    decision->status = 507;
    decision->error = error.code;
    decision->headers.insert("X-Kiv-Storage-Volume-Role", error.volumeRole.toUtf8());
    decision->headers.insert("X-Kiv-Storage-Required-Bytes", QByteArray::number(error.requiredBytes));
    decision->headers.insert("X-Kiv-Storage-Available-Bytes", QByteArray::number(error.availableBytes));
    decision->headers.insert("X-Kiv-Storage-Retryable", error.retryable ? "true" : "false");
    decision->headers.insert("X-Kiv-Storage-Retry-After", QByteArray::number(error.retryAfterSeconds));
}

QByteArray kivsDownloadFilenameEncoded(const QString &name)
{
    static const QByteArray kPass("!#$&+-.^_`|~");
    QByteArray out;
    for (const char c : name.toUtf8()) {
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || kPass.contains(c))
            out.append(c);
        else
            out.append('%').append(QByteArray::number(u, 16).toUpper().rightJustified(2, '0'));
    }
    return out;
}

qint64 kivsDownloadChargedBytes(qint64 size, const QString &range)
{
    if (size <= 0)
        return 0;
    if (!range.startsWith(QLatin1String("bytes="), Qt::CaseInsensitive))
        return size;
    const QString rest = range.mid(6);
    if (rest.contains(QLatin1Char(',')) || !rest.contains(QLatin1Char('-')))
        return size;
    const QString trimmed = rest.trimmed();
    const int dash = trimmed.indexOf(QLatin1Char('-'));
    const QString startText = trimmed.left(dash).trimmed();
    const QString endText = trimmed.mid(dash + 1).trimmed();
    bool endOk = false;
    const qint64 end = endText.toLongLong(&endOk, 10);
    if (startText.isEmpty()) {
        if (endOk && end > 0)
            return std::min(size, end);
        return size;
    }
    bool startOk = false;
    const qint64 start = startText.toLongLong(&startOk, 10);
    if (!startOk || start < 0 || start >= size)
        return size;
    if (endText.isEmpty())
        return size - start;
    if (endOk && end >= start)
        return std::min(size - 1, end) - start + 1;
    return size;
}

qint64 kivsDownloadLeaseSeconds(const QString &method, qint64 size)
{
    if (method == QLatin1String("HEAD"))
        return 300;
    return std::clamp<qint64>(size / 65536 + 900, 3600, 86400);
}

bool kivsContentRangeCoversWholeFile(const QString &contentRange)
{
    static const QRegularExpression form(QStringLiteral("^bytes\\s+(\\d+)-(\\d+)/(\\d+)$"),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = form.match(contentRange.trimmed());
    if (!m.hasMatch())
        return false;
    bool endOk = false;
    bool sizeOk = false;
    const qint64 end = m.captured(2).toLongLong(&endOk);
    const qint64 size = m.captured(3).toLongLong(&sizeOk);
    return endOk && sizeOk && size > 0 && m.captured(1).toLongLong() == 0 && end == size - 1;
}

KivsFileChannelAuth::KivsFileChannelAuth(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

AuthRequestDecision KivsFileChannelAuth::authorize(const AuthUser &user, const AuthOriginalRequest &request,
                                                   KivsDownloadUse downloadUse) const
{
    if (request.target.kind == KivsRequestKind::TaskUpload)
        return authorizeUpload(user, request);
    return authorizeDownload(user, request, downloadUse);
}

// ---- the task file row, shared by both halves ----

AuthRequestDecision KivsFileChannelAuth::loadTaskFile(const AuthUser &user, const AuthOriginalRequest &req,
                                                      TaskFileRow *row) const
{
    const KivsRequestTarget &target = req.target;
    if (!req.error.isEmpty() || target.corpId.isEmpty()
        || (m_config.tenant.mode == KivsTenantMode::Single && target.corpId != m_config.tenant.corpId))
        return refuse(403, QStringLiteral("forbidden"));
    if (target.corpId != user.corpId || user.tenantId < 1)
        return refuse(403, QStringLiteral("forbidden"));
    // Every chunk's authorisation reads this row: straight through SQLite, as the session lookup.
    KivsRawStatement q(m_db,
                       "SELECT t.id, t.src_node, t.creator_user_id, t.dst_user, t.status, "
                       "t.cancelled_at IS NOT NULL, COALESCE(t.approval_status, 'approved'), tf.id, "
                       "tf.name, tf.chunk_cnt, tf.status, tf.error_code, tf.size, "
                       "COALESCE(t.storage_reservation_id, ''), tf.chunk_size, COALESCE(t.dst_node, ''), "
                       "tf.finalize_started_at IS NOT NULL FROM task t JOIN task_file tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?");
    q.bind(1, user.tenantId);
    q.bind(2, target.taskId);
    q.bind(3, target.fileId);
    if (!q.next())
        return q.ok() ? refuse(404, QStringLiteral("not_found")) : refuse(409, QStringLiteral("state_conflict"));
    row->taskPk = q.int64(0);
    row->srcNode = q.text(1);
    row->creatorUserId = q.int64(2);
    row->dstUser = q.text(3);
    row->taskStatus = kivsParseTaskStatus(q.text(4));
    row->cancelled = q.int64(5) == 1;
    row->approvalStatus = q.text(6);
    row->filePk = q.int64(7);
    row->name = q.text(8);
    row->chunkCount = q.int64(9);
    row->fileStatus = kivsParseTaskStatus(q.text(10));
    row->fileErrorCode = q.text(11);
    row->size = q.int64(12);
    row->reservationId = q.text(13);
    row->chunkSize = q.int64(14);
    row->dstNode = q.text(15);
    row->finalizing = q.int64(16) == 1;
    return proceed();
}

// ---- the upload half ----

AuthRequestDecision KivsFileChannelAuth::authorizeUpload(const AuthUser &user, const AuthOriginalRequest &req) const
{
    TaskFileRow row;
    AuthRequestDecision step = loadTaskFile(user, req, &row);
    if (refused(step))
        return step;
    if (req.target.kind != KivsRequestKind::TaskUpload || req.method != QLatin1String("PUT"))
        return refuse(403, QStringLiteral("forbidden"));
    if (row.srcNode != m_config.nodeId)
        return refuse(404, QStringLiteral("not_found"));
    if (user.role != QLatin1String("admin") && row.creatorUserId != user.userId)
        return refuse(403, QStringLiteral("forbidden"));
    // A chunk written while the file is being finalised would never be hashed or scanned, yet a
    // peer pulls the chunk files, not the final: no chunk is written until the claim is let go.
    if (row.isCancelled() || !takesChunks(row.fileStatus) || row.finalizing)
        return refuse(409, QStringLiteral("state_conflict"));
    const qint32 chunkIndex = req.target.chunkIndex;
    if (chunkIndex < 0 || chunkIndex >= row.chunkCount)
        return refuse(404, QStringLiteral("not_found"));
    if (req.contentLength < 0)
        return refuse(400, QStringLiteral("content_length_required"));
    const qint64 expected = std::min(row.chunkSize, row.size - qint64(chunkIndex) * row.chunkSize);
    if (req.contentLength != expected)
        return refuse(400, QStringLiteral("chunk_length_mismatch"));

    // A refreshed reservation's header travels with every later answer, refusals included.
    AuthRequestDecision d = admitUploadStorage(user, req, row, expected);
    if (refused(d))
        return d;
    step = refuseVerifiedChunk(row, req);
    if (refused(step))
        return withHeadersOf(step, d);
    QString rerr;
    qint64 retryMs = 0;
    if (!KivsRateLimitService(m_config, m_db)
             .allowTransferBytes(user, kivsRateLimitDirection(KivsRequestKind::TaskUpload), expected, &rerr,
                                 &retryMs))
        return withHeadersOf(rateRefusal(rerr, retryMs), d);
    const QString rel = chunkRelPath(row.srcNode, tenantStorageSegment(user.tenantId), req.target.taskId,
                                     req.target.fileId, chunkIndex);
    if (rel.isEmpty())
        return refuse(500, QStringLiteral("storage_metadata_unavailable"));
    d.status = 204;
    d.headers.insert("X-Kiv-Upload-Rel", rel.toUtf8());
    return d;
}

// Storage admission of one chunk: the task's reservation must be the one the proxy names (or
// another of the tenant's for this task) and still cover the chunk; a lapsed one is refreshed and
// its new id answered in "X-Kiv-Storage-Reservation-Id". Nothing to check with admission off.
AuthRequestDecision KivsFileChannelAuth::admitUploadStorage(const AuthUser &user, const AuthOriginalRequest &req,
                                                            const TaskFileRow &row, qint64 expected) const
{
    AuthRequestDecision d;
    if (!m_config.storage.admissionEnabled)
        return d;
    const auto storageRefusal = [expected](const QString &code, bool retryable) {
        KivsStorageError e;
        e.code = code;
        e.message = KivsStorageCapacity::messageForCode(code);
        e.volumeRole = QStringLiteral("data");
        e.requiredBytes = expected;
        e.retryable = retryable;
        KivsStorageCapacity::rememberError(e);
        AuthRequestDecision r;
        setStorageDecision(&r, e);
        return r;
    };
    if (row.reservationId.isEmpty() || req.storageReservationId.isEmpty())
        return storageRefusal(QStringLiteral("storage_metadata_unavailable"), true);
    if (req.storageReservationId != row.reservationId) {
        KivsCachedSql q(m_db,
                        "SELECT 1 FROM storage_reservation WHERE reservation_id=? AND tenant_id=? "
                        "AND owner_key=? LIMIT 1",
                        {req.storageReservationId, user.tenantId, req.target.taskId});
        if (!q.ok() || !q.next())
            return storageRefusal(QStringLiteral("storage_reservation_owner_mismatch"), false);
    }
    KivsStorageCapacity capacity(m_config, m_db);
    KivsStorageError verr;
    if (capacity.validateReservation(row.reservationId, user.tenantId, req.target.taskId, QStringLiteral("data"),
                                     expected, &verr))
        return d;
    if (!KivsStorageCapacity::isRefreshableReservationError(verr.code)) {
        setStorageDecision(&d, verr);
        return d;
    }
    KivsStoragePeakPlan plan;
    plan.bytesByRole.insert(QStringLiteral("data"), expected);
    plan.inodesByRole.insert(QStringLiteral("data"), 1);
    const KivsStorageReservation fresh =
        capacity.refreshTaskReservation(row.taskPk, QStringLiteral("upload_chunk"), plan, 86400);
    if (fresh.reservationId.isEmpty() || fresh.error.isSet()) {
        setStorageDecision(&d, fresh.error);
        return d;
    }
    d.headers.insert("X-Kiv-Storage-Reservation-Id", fresh.reservationId.toUtf8());
    return d;
}

// A chunk whose digest the manifest has verified is never written again.
AuthRequestDecision KivsFileChannelAuth::refuseVerifiedChunk(const TaskFileRow &row,
                                                             const AuthOriginalRequest &req) const
{
    const KivsUploadManifestService manifest(m_db, m_config.storage.admissionEnabled);
    bool verified = false;
    QString merr;
    if (!manifest.isChunkVerified(row.filePk, req.target.chunkIndex, &verified, &merr))
        return refuse(baseCode(merr) == QLatin1String("not_found") ? 404 : 409,
                      merr.isEmpty() ? QStringLiteral("state_conflict") : merr);
    if (verified)
        return refuse(409, QStringLiteral("chunk_already_verified"));
    return proceed();
}

// ---- the download half ----

AuthRequestDecision KivsFileChannelAuth::authorizeDownload(const AuthUser &user, const AuthOriginalRequest &req,
                                                           KivsDownloadUse use) const
{
    TaskFileRow row;
    AuthRequestDecision step = loadTaskFile(user, req, &row);
    if (refused(step))
        return step;
    if (req.target.kind != KivsRequestKind::TaskDownload
        || (req.method != QLatin1String("GET") && req.method != QLatin1String("HEAD")))
        return refuse(403, QStringLiteral("forbidden"));
    step = checkDownloadable(user, row);
    if (refused(step))
        return step;

    // Only a download the proxy serves spends the policy's grant and count, and only once: a
    // request of a download this session has in progress on the file continues it. The policy is
    // asked here without spending, so a request refused further on (a prepared copy still being
    // made, the byte rate's wait) costs the reader none of his downloads.
    const bool spends = use == KivsDownloadUse::Served;
    const bool continues = spends && continuesDownload(user, req, row);
    step = checkDownloadPolicy(user, req, false, continues);
    if (refused(step))
        return step;

    KivsTaskFileLocation located;
    step = locateDownloadBytes(user, req, row, &located);
    if (refused(step))
        return step;
    const QFileInfo onDisk(located.path);
    if (!onDisk.exists() || !onDisk.isFile())
        return refuse(409, QStringLiteral("file_not_ready"));
    if (row.name.isEmpty() || row.name.contains(QLatin1Char('\r')) || row.name.contains(QLatin1Char('\n'))
        || row.name.contains(QLatin1Char('/')) || row.name.contains(QLatin1Char('\\')))
        return refuse(409, QStringLiteral("file_error"));

    qint64 rate = 0;
    step = meterDownload(user, req, use, onDisk.size(), &rate);
    if (refused(step))
        return step;

    // The download is spent only now that nothing but its lease is left to refuse it; the lease
    // comes after, so no request can continue a download that was never counted.
    if (spends && !continues) {
        step = checkDownloadPolicy(user, req, true, false);
        if (refused(step))
            return step;
    }
    QString leaseId;
    step = leaseDownload(user, req, row, located.artifactId, spends, &leaseId);
    if (refused(step))
        return step;

    AuthRequestDecision d;
    d.status = 204;
    d.headers.insert("X-Kiv-Rate-Limit-Bytes-Per-Second", QByteArray::number(std::max<qint64>(0, rate)));
    d.headers.insert("X-Kiv-Src-Node", row.srcNode.toUtf8());
    d.headers.insert("X-Kiv-Filename", kivsDownloadFilenameEncoded(row.name));
    d.headers.insert("X-Kiv-Download-Rel", located.proxyPath.toUtf8());
    d.headers.insert("X-Kiv-Download-Lease", leaseId.toUtf8());
    return d;
}

// Who may read the file and whether it can leave now: a reader of the task, an approved task
// neither cancelled nor failed, a finished file within its download period and with a clean scan
// verdict (or a skip its frozen policy decided). A file the scan blocked is refused as such
// before the approval, which its task never gets.
AuthRequestDecision KivsFileChannelAuth::checkDownloadable(const AuthUser &user, const TaskFileRow &row) const
{
    if (!userCanReadTask(m_db, row.taskPk, user.tenantId, row.creatorUserId, row.dstUser, row.dstNode,
                         m_config.nodeId, user))
        return refuse(403, QStringLiteral("forbidden"));
    if (row.isCancelled())
        return refuse(409, QStringLiteral("state_conflict"));
    if (kivsTaskFileScanBlocked(row.fileStatus, row.fileErrorCode))
        return refuse(403, QStringLiteral("virus_scan_blocked"));
    if (row.approvalStatus != QLatin1String("approved"))
        return refuse(409, QStringLiteral("state_conflict"));
    if (row.fileStatus == KivsTaskStatus::Failed)
        return refuse(409, row.fileErrorCode.isEmpty() ? QStringLiteral("file_error") : row.fileErrorCode);
    if (row.fileStatus != KivsTaskStatus::Finished)
        return refuse(409, QStringLiteral("file_not_ready"));
    QString xerr;
    if (kivsFileCacheDownloadExpired(m_db, row.filePk, &xerr))
        return refuse(410, QStringLiteral("download_cache_expired"));
    if (!xerr.isEmpty())
        return refuse(500, xerr);
    QString verr;
    int vstatus = 200;
    if (!KivsAntivirusService(m_config, m_db).requireTaskFileClean(row.filePk, &verr, &vstatus))
        return refuse(vstatus, verr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : verr);
    return proceed();
}

// The file policy's word on this download. One download of one file by one session is a single
// use however many Range requests and reconnections it is split into: a request that continues
// the session's download in progress on the file has its policy checked, but spends no extract
// grant or download count again.
AuthRequestDecision KivsFileChannelAuth::checkDownloadPolicy(const AuthUser &user, const AuthOriginalRequest &req,
                                                             bool spends, bool continues) const
{
    const KivsFilePolicyService policy(m_config, m_db);
    QString perr;
    int pstatus = 403;
    const bool allowed = continues ? policy.canContinueDownload(user, user.corpId, req.target.taskId,
                                                                req.target.fileId, &perr, &pstatus)
                                   : policy.canDownload(user, user.corpId, req.target.taskId, req.target.fileId,
                                                        spends, &perr, &pstatus);
    if (!allowed)
        return refuse(pstatus, perr.isEmpty() ? QStringLiteral("forbidden") : perr);
    return proceed();
}

// The lease that pins the bytes while the download is in progress (endDownload). Its owner key
// names the session, the file and the method, so every request of one download shares (and
// lengthens) one lease; a request that spends nothing gets a lease of its own, marked so that it
// never passes for a served download.
AuthRequestDecision KivsFileChannelAuth::leaseDownload(const AuthUser &user, const AuthOriginalRequest &req,
                                                       const TaskFileRow &row, qint64 artifactId, bool spends,
                                                       QString *leaseId) const
{
    qint64 contentObjectId = 0;
    {
        KivsCachedSql q(m_db, "SELECT content_object_id FROM task_file WHERE id=?", {row.filePk});
        if (q.ok() && q.next())
            contentObjectId = q.value(0).toLongLong();
    }
    if (contentObjectId <= 0)
        return refuse(500, QStringLiteral("storage_metadata_unavailable"));
    QString lerr;
    const QString ownerKey = downloadOwnerPrefix(user, req.target) + req.method
                             + (spends ? QStringLiteral(":download")
                                       : QStringLiteral("-probe:") + QUuid::createUuid().toString(QUuid::Id128));
    *leaseId = KivsContentLeases(m_db)
                   .acquireLease(contentObjectId, artifactId, user.tenantId, user.corpId, KivsLeaseType::Download,
                                 QStringLiteral("nginx_download"), ownerKey,
                                 kivsDownloadLeaseSeconds(req.method, row.size), &lerr);
    if (leaseId->isEmpty())
        return refuse(500, lerr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : lerr);
    return proceed();
}

// Whether the session holds an unexpired lease of an earlier served request (GET or HEAD) on this
// file: a download in progress, which the request continues. A lease ends early only once the
// whole file was delivered (endDownload); the next request then starts a new download.
bool KivsFileChannelAuth::continuesDownload(const AuthUser &user, const AuthOriginalRequest &req,
                                            const TaskFileRow &row) const
{
    const QString ownerPrefix = downloadOwnerPrefix(user, req.target);
    const QString getPrefix = ownerPrefix + QStringLiteral("GET:");
    const QString headPrefix = ownerPrefix + QStringLiteral("HEAD:");
    KivsCachedSql q(m_db,
                    // Bounded by the file's content object (indexed with state and expiry), so the look-up
                    // reads only that file's leases, not every lease the node ever held.
                    "SELECT 1 FROM processing_lease WHERE content_object_id=(SELECT content_object_id "
                    "FROM task_file WHERE id=?) AND state='active' AND expires_at>? "
                    "AND owner_type='nginx_download' "
                    "AND (substr(owner_key, 1, ?)=? OR substr(owner_key, 1, ?)=?) LIMIT 1",
                    {row.filePk, kivsNowSecs(), getPrefix.size(), getPrefix, headPrefix.size(),
                     headPrefix});
    return q.ok() && q.next();
}

// The plain bytes to serve: the final file, or for a file stored encrypted the ready prepared copy
// of its current content; a copy still being made answers 409 and the proxy asks again later.
AuthRequestDecision KivsFileChannelAuth::locateDownloadBytes(const AuthUser &user, const AuthOriginalRequest &req,
                                                             const TaskFileRow &row,
                                                             KivsTaskFileLocation *located) const
{
    const QString tenantSegment = tenantStorageSegment(user.tenantId);
    const QString &taskId = req.target.taskId;
    const QString &fileId = req.target.fileId;
    QString rerr;
    if (!resolveTaskFileArtifact(m_config, m_db, row.filePk, {KivsArtifactType::Final},
                                 {finalPath(m_config, row.srcNode, tenantSegment, taskId, fileId),
                                  finalDownloadRelPath(row.srcNode, tenantSegment, taskId, fileId)},
                                 located, &rerr))
        return refuse(500, rerr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : rerr);
    KivsDownloadPlainJobResult job;
    QString reason;
    if (!KivsTaskDownloadService(m_config, m_db)
             .ensureDownloadPlainJob({row.filePk, row.srcNode, user.tenantId, user.corpId, taskId, fileId}, true, &job,
                                     &reason))
        return refuse(409, reason.isEmpty() ? QStringLiteral("crypto_decrypt_failed") : reason);
    if (job.decryptRequired && !job.ready)
        return refuse(409, reason.isEmpty() ? QStringLiteral("decrypt_pending") : reason);
    if (job.decryptRequired) {
        located->path = job.state.plainPath;
        located->proxyPath = job.state.plainRelPath;
        located->artifactId = job.state.contentArtifactId;
    }
    return proceed();
}

// The byte rate the proxy streams at and, for a GET under a rate, the bytes it delivers charged
// to the download limit. It runs before the lease is taken: a refused request holds none, and a
// download in progress that the request continues keeps its own and goes on after the wait.
AuthRequestDecision KivsFileChannelAuth::meterDownload(const AuthUser &user, const AuthOriginalRequest &req,
                                                       KivsDownloadUse use, qint64 servedSize, qint64 *rate) const
{
    *rate = 0;
    if (use == KivsDownloadUse::Check)
        return proceed();
    const QString direction = kivsRateLimitDirection(req.target.kind);
    KivsRateLimitService limiter(m_config, m_db);
    QString rerr;
    if (!limiter.streamingBytesPerSecond(user, direction, rate, &rerr))
        return refuse(500, rerr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : rerr);
    if (req.method != QLatin1String("GET") || *rate <= 0)
        return proceed();
    // With an If-Range the range may be served as the whole file: charged as such.
    const qint64 charged = kivsDownloadChargedBytes(servedSize, req.ifRange ? QString() : req.range);
    qint64 retryMs = 0;
    if (!limiter.allowTransferBytes(user, direction, charged, &rerr, &retryMs))
        return rateRefusal(rerr, retryMs);
    return proceed();
}

bool KivsFileChannelAuth::endDownload(const QString &leaseId, bool wholeFile, QString *err) const
{
    // A part of the file, or a response cut short: the download is still in progress.
    if (!wholeFile)
        return true;
    const KivsContentLeases leases(m_db);
    bool found = false;
    qint64 artifactId = 0;
    QString lerr;
    if (!leases.leaseArtifact(leaseId, KivsLeaseType::Download, QStringLiteral("nginx_download"), &found,
                              &artifactId, &lerr)) {
        kivsSetErr(err, QStringLiteral("download_lease_lookup_failed:%1").arg(lerr.section(QLatin1Char(':'), 1)));
        return false;
    }
    if (!found)
        return true;
    if (!leases.releaseLease(leaseId, QStringLiteral("download_complete"), err))
        return false;
    logDelivered(m_db, leaseId, artifactId);
    if (artifactId < 1)
        return true;
    // A complete read of the whole prepared copy needs it no longer ready for this reader.
    if (!leases.releaseArtifactLeases(artifactId, KivsLeaseType::Download, QStringLiteral("prepared_ready"),
                                      QStringLiteral("download_complete"), &lerr)) {
        kivsSetErr(err, QStringLiteral("prepared_ready_release_failed:%1").arg(lerr.section(QLatin1Char(':'), 1)));
        return false;
    }
    KivsArtifactEligibility eligibility;
    return KivsContentReclaim(m_config, m_db).reclaimArtifact(artifactId, QString(), &eligibility, err);
}

// ---- a peer's chunk pull ----

// The peer must be the destination of a released cross-node task this node sent, the file
// finished and clean, and the chunk on disk. Every refusal of identity or state is the same 403,
// so a peer learns nothing about tasks that are not its own; only a missing task or chunk file
// answers 404.
AuthRequestDecision KivsFileChannelAuth::authorizeNodePull(const QString &peerNodeId,
                                                           const KivsHttpRequest &request) const
{
    // The pulling node's storage-admission version comes before anything else is read.
    if (QString::fromLatin1(request.header("X-Kiv-Storage-Admission")).trimmed() != QLatin1String("v1"))
        return refuse(409, QStringLiteral("peer_storage_admission_unsupported"));
    const AuthOriginalRequest req = parseAuthOriginalRequest(request);
    const KivsRequestTarget &target = req.target;
    if (!req.error.isEmpty() || target.kind != KivsRequestKind::NodeTransfer
        || (req.method != QLatin1String("GET") && req.method != QLatin1String("HEAD")) || target.corpId.isEmpty()
        || (m_config.tenant.mode == KivsTenantMode::Single && target.corpId != m_config.tenant.corpId))
        return refuse(403, QStringLiteral("forbidden"));

    const qint64 tenantId = kivsActiveTenantId(m_db, target.corpId);
    if (tenantId < 0)
        return refuse(409, QStringLiteral("state_conflict"));
    if (tenantId == 0)
        return refuse(403, QStringLiteral("forbidden"));

    qint64 filePk = 0;
    qint64 chunkSize = 0;
    AuthRequestDecision step = checkPeerPullTarget(peerNodeId, tenantId, target, &filePk, &chunkSize);
    if (refused(step))
        return step;
    QString cleanErr;
    int cleanStatus = 200;
    if (!KivsAntivirusService(m_config, m_db).requireTaskFileClean(filePk, &cleanErr, &cleanStatus))
        return refuse(cleanStatus, cleanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : cleanErr);

    const QString segment = tenantStorageSegment(tenantId);
    if (!QFileInfo(chunkPath(m_config, m_config.nodeId, segment, target.taskId, target.fileId, target.chunkIndex))
             .isFile())
        return refuse(404, QStringLiteral("not_found"));

    // The whole chunk size is charged, also for a shorter last chunk.
    QString rerr;
    qint64 retryMs = 0;
    if (!KivsRateLimitService(m_config, m_db).allowTransferPull(target.corpId, peerNodeId, chunkSize, &rerr, &retryMs))
        return rateRefusal(rerr, retryMs);

    AuthRequestDecision d;
    d.status = 204;
    d.headers.insert("X-Kiv-Xfer-Rel",
                     chunkRelPath(m_config.nodeId, segment, target.taskId, target.fileId, target.chunkIndex).toUtf8());
    return d;
}

// The task file the peer pulls from: a task of this node sent from here to that peer, in
// transfer and not failed or cancelled, its file finished, the chunk index within its chunks.
AuthRequestDecision KivsFileChannelAuth::checkPeerPullTarget(const QString &peerNodeId, qint64 tenantId,
                                                             const KivsRequestTarget &target, qint64 *filePk,
                                                             qint64 *chunkSize) const
{
    KivsCachedSql q(m_db,
                    "SELECT t.local_node, t.src_node, t.dst_node, t.stage, t.status, tf.id, tf.chunk_cnt, "
                    "tf.status, tf.chunk_size FROM task t JOIN task_file tf ON tf.task_pk=t.id "
                    "WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?",
                    {tenantId, target.taskId, target.fileId});
    if (!q.ok())
        return refuse(409, QStringLiteral("state_conflict"));
    if (!q.next())
        return refuse(404, QStringLiteral("not_found"));
    const KivsTaskStatus taskStatus = kivsParseTaskStatus(q.value(4).toString());
    *filePk = q.value(5).toLongLong();
    const qint64 chunkCount = q.value(6).toLongLong();
    *chunkSize = q.value(8).toLongLong();
    const bool allowed = q.value(0).toString() == m_config.nodeId && q.value(1).toString() == m_config.nodeId
                         && q.value(2).toString() == peerNodeId
                         && kivsParseTaskStage(q.value(3).toString()) == KivsTaskStage::Transfer
                         && (taskStatus == KivsTaskStatus::Waiting || taskStatus == KivsTaskStatus::Ready
                             || taskStatus == KivsTaskStatus::Finished)
                         && kivsParseTaskStatus(q.value(7).toString()) == KivsTaskStatus::Finished
                         && target.chunkIndex >= 0 && target.chunkIndex < chunkCount;
    if (!allowed)
        return refuse(403, QStringLiteral("forbidden"));
    return proceed();
}
