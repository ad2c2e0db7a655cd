// The front proxy's authorisation of one chunk write or file read: which checks run in which
// order, which refusal each carries, and which internal headers an allowed request gets back (the
// relative path under the data root, the streaming rate, the download lease and file name).
#include "task/kivs_task.h"
#include "task/kivs_task_download.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_auth_original_request.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_error.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_lifecycle.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_file_policy.h"
#include "policy/kivs_rate_limit.h"
#include "storage/kivs_storage_capacity.h"
#include "upload/kivs_upload_manifest.h"

#include <QDateTime>
#include <QFileInfo>
#include <QUuid>

#include <algorithm>

namespace {

// One joined task and task_file row, read once by authOriginalRequest so that the upload and
// download checks judge the same snapshot. The statuses are the raw database letters.
struct TaskFileRow {
    qint64 taskPk = 0;
    QString srcNode;
    qint64 creatorUserId = 0;
    QString dstUser;
    QString taskStatus;
    // True only when cancelled_at is set. A status of "C" on the task or file counts as cancelled
    // too, but is folded in later by the local variable of the same name.
    bool cancelled = false;
    // A NULL in the database is read as "approved", so a task without an approval record is not
    // held back.
    QString approvalStatus;
    qint64 filePk = 0;
    QString name;
    qint64 chunkCount = 0;
    QString fileStatus;
    QString fileErrorCode;
    qint64 size = 0;
    // Empty when the task row has no reservation, which refuses an upload if storage admission is
    // enabled.
    QString reservationId;
    qint64 chunkSize = 0;
    QString dstNode;
};

// Builds a refusal that carries no headers. Upload steps that run after a new reservation id may
// have been stored fill the existing decision instead, so the header is kept.
AuthRequestDecision refuse(int status, const QString &error)
{
    AuthRequestDecision d;
    d.status = status;
    d.error = error;
    return d;
}

// Returns the part before the first colon, so "policy_rate_limited:1500" gives
// "policy_rate_limited". A code without a colon comes back whole.
QString baseCode(const QString &error) { return error.section(QLatin1Char(':'), 0, 0); }

// A refusal of the byte limiter: 429 with the retry time, or the limiter's own failure as 500.
AuthRequestDecision rateRefusal(const QString &limiterErr, qint64 retryAfterMs)
{
    AuthRequestDecision d;
    if (baseCode(limiterErr) == QLatin1String("policy_rate_limited")) {
        // At least one millisecond is reported, so a zero or negative wait never tells the caller
        // to retry at once.
        const qint64 ms = std::max<qint64>(1, retryAfterMs);
        d.status = 429;
        d.error = QStringLiteral("policy_rate_limited:%1").arg(ms);
        // Retry-After is in whole seconds and is rounded up, so the caller does not come back too
        // early: 1500 ms gives (1500 + 999) / 1000 = 2, while 1 to 1000 ms give 1.
        d.headers.insert("Retry-After", QByteArray::number(ms <= 1000 ? 1 : (ms + 999) / 1000));
        d.headers.insert("X-Kiv-Rate-Limit-Retry-After-Ms", QByteArray::number(ms));
    } else {
        d.status = 500;
        d.error = limiterErr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : limiterErr;
    }
    return d;
}

} // namespace

// Turns a storage error into a 507 for retryable and final errors alike; the Retryable header
// tells them apart. Headers already in the decision under other names stay, and a null decision is
// ignored.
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

// Percent-encodes the UTF-8 bytes of the name, so the header value is pure ASCII: "a b.txt"
// becomes "a%20b.txt" and "é" becomes "%C3%A9". The percent sign and the apostrophe are escaped
// too, because both have a meaning of their own in the extended filename* syntax.
QByteArray kivsDownloadFilenameEncoded(const QString &name)
{
    static const QByteArray kPass("!#$&+-.^_`|~");
    QByteArray out;
    for (const char c : name.toUtf8()) {
        // Plain char may be signed; without the cast a byte of 0x80 or more could turn negative
        // and give a wrong hex number.
        const auto u = static_cast<unsigned char>(c);
        if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || kPass.contains(c))
            out.append(c);
        else
            out.append('%').append(QByteArray::number(u, 16).toUpper().rightJustified(2, '0'));
    }
    return out;
}

// Works out how many bytes a request is charged for, given its Range header. For a size of 1000,
// "bytes=200-499" costs 300, "bytes=900-" costs 100 and "bytes=-100" costs 100. A range that is
// missing, malformed or not understood costs the whole file, so odd syntax never lowers the
// charge.
qint64 kivsDownloadChargedBytes(qint64 size, const QString &range)
{
    if (size <= 0)
        return 0;
    if (!range.startsWith(QLatin1String("bytes="), Qt::CaseInsensitive))
        return size;
    const QString rest = range.mid(6);
    // Several ranges in one header are not added up; they are charged as the whole file.
    if (rest.contains(QLatin1Char(',')) || !rest.contains(QLatin1Char('-')))
        return size;
    const QString trimmed = rest.trimmed();
    const int dash = trimmed.indexOf(QLatin1Char('-'));
    const QString startText = trimmed.left(dash).trimmed();
    const QString endText = trimmed.mid(dash + 1).trimmed();
    bool endOk = false;
    const qint64 end = endText.toLongLong(&endOk, 10);
    // An empty start is the suffix form, the last N bytes. N is capped at the size, and "bytes=-0"
    // falls back to the whole file.
    if (startText.isEmpty()) {
        if (endOk && end > 0)
            return std::min(size, end);
        return size;
    }
    bool startOk = false;
    const qint64 start = startText.toLongLong(&startOk, 10);
    // A start at or beyond the end of the file is charged in full. This check also keeps the
    // subtractions below from going to zero or less.
    if (!startOk || start < 0 || start >= size)
        return size;
    if (endText.isEmpty())
        return size - start;
    // Both ends are inclusive, hence the + 1, and an end past the file is cut to the last byte:
    // with size 1000, "bytes=900-5000" gives 999 - 900 + 1 = 100.
    if (endOk && end >= start)
        return std::min(size - 1, end) - start + 1;
    return size;
}

// A HEAD gets a short fixed lease as it carries no body. Other methods get one second per 64 KiB
// plus 900, held between one hour and one day: 100 MiB gives 2500 and is raised to 3600, 1 GiB
// gives 17284, and the upper limit is reached at about 5.2 GiB.
qint64 kivsDownloadLeaseSeconds(const QString &method, qint64 size)
{
    if (method == QLatin1String("HEAD"))
        return 300;
    return std::clamp<qint64>(size / 65536 + 900, 3600, 86400);
}

// Parses the proxied request and passes it on. A probe header of exactly "1", after trimming,
// turns consumption off; any other value is treated as a real download.
AuthRequestDecision KivsTaskService::authRequest(const AuthUser &user, const KivsHttpRequest &request) const
{
    const AuthOriginalRequest parsed = parseAuthOriginalRequest(request);
    const bool probe = QString::fromLatin1(request.header("X-Kiv-Download-Probe")).trimmed() == QLatin1String("1");
    return authOriginalRequest(user, parsed, !probe, kivsRateLimitDirectionForRequest(request));
}

// Runs the checks in order and returns at the first refusal. With consume false the policy is
// checked without spending, but the byte limiter still applies. An empty rateDirection skips the
// download rate look-up and the byte charge. Neither parameter affects uploads, which are charged
// under the fixed direction "upload".
AuthRequestDecision KivsTaskService::authOriginalRequest(const AuthUser &user, const AuthOriginalRequest &req,
                                                         bool consume, const QString &rateDirection) const
{
    // Parse errors and a foreign corp give the same plain 403, so the answer does not tell which
    // one failed. In single-tenant mode only the configured corp is accepted.
    if (!req.error.isEmpty() || req.corpId.isEmpty()
        || (m_config.tenant.mode == KivsTenantMode::Single && req.corpId != m_config.tenant.corpId))
        return refuse(403, QStringLiteral("forbidden"));
    // From here on the corp in the request equals the user's, so the user's tenant id may be used
    // for every look-up and path below.
    if (req.corpId != user.corpId || user.tenantId < 1)
        return refuse(403, QStringLiteral("forbidden"));

    TaskFileRow row;
    {
        // The tenant id is part of the condition, so a task of another tenant looks exactly like a
        // missing one and answers 404. A failed query answers 409.
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.id, t.src_node, t.creator_user_id, t.dst_user, t.status, "
                                 "t.cancelled_at IS NOT NULL, COALESCE(t.approval_status, 'approved'), tf.id, "
                                 "tf.name, tf.chunk_cnt, tf.status, tf.error_code, tf.size, "
                                 "COALESCE(t.storage_reservation_id, ''), tf.chunk_size, COALESCE(t.dst_node, '') FROM task t JOIN task_file "
                                 "tf ON tf.task_pk=t.id WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?"),
                  {user.tenantId, req.taskId, req.fileId});
        if (!q.ok())
            return refuse(409, QStringLiteral("state_conflict"));
        if (!q.next())
            return refuse(404, QStringLiteral("not_found"));
        // The indexes follow the order of the SELECT list; a column inserted in the middle shifts
        // all that come after it.
        row.taskPk = q.value(0).toLongLong();
        row.srcNode = q.value(1).toString();
        row.creatorUserId = q.value(2).toLongLong();
        row.dstUser = q.value(3).toString();
        row.taskStatus = q.value(4).toString();
        row.cancelled = q.value(5).toInt() == 1;
        row.approvalStatus = q.value(6).toString();
        row.filePk = q.value(7).toLongLong();
        row.name = q.value(8).toString();
        row.chunkCount = q.value(9).toLongLong();
        row.fileStatus = q.value(10).toString();
        row.fileErrorCode = q.value(11).toString();
        row.size = q.value(12).toLongLong();
        row.reservationId = q.value(13).toString();
        row.chunkSize = q.value(14).toLongLong();
        row.dstNode = q.value(15).toString();
    }
    // Any one of the three signs is enough, so a cancellation recorded only on the task also stops
    // its files.
    const bool cancelled = row.cancelled || row.taskStatus == QLatin1String("C") || row.fileStatus == QLatin1String("C");
    const QString tenantSegment = tenantStorageSegment(user.tenantId);

    if (req.kind == QLatin1String("upload")) {
        if (req.method != QLatin1String("PUT"))
            return refuse(403, QStringLiteral("forbidden"));
        // Chunks are accepted only on the node the task was created to send from; on another node
        // the task answers as not found.
        if (row.srcNode != m_config.nodeId)
            return refuse(404, QStringLiteral("not_found"));
        // An admin may upload for another creator, but only within the same tenant, since the row
        // was looked up by the user's tenant id.
        if (user.role != QLatin1String("admin") && row.creatorUserId != user.userId)
            return refuse(403, QStringLiteral("forbidden"));
        if (cancelled || (row.fileStatus != QLatin1String("W") && row.fileStatus != QLatin1String("R")))
            return refuse(409, QStringLiteral("state_conflict"));
        // Valid indexes run from 0 to chunkCount - 1. This must come before the length
        // calculation, which relies on an index inside the file.
        if (req.chunkIndex < 0 || req.chunkIndex >= row.chunkCount)
            return refuse(404, QStringLiteral("not_found"));
        if (req.contentLength < 0)
            return refuse(400, QStringLiteral("content_length_required"));
        // Every chunk is full-sized except possibly the last. For 10 MiB in 4 MiB chunks, indexes
        // 0 and 1 expect 4 MiB and index 2 expects 10 - 8 = 2 MiB. The cast makes the product
        // 64-bit, so large offsets do not overflow.
        const qint64 expected = std::min(row.chunkSize, row.size - qint64(req.chunkIndex) * row.chunkSize);
        if (req.contentLength != expected)
            return refuse(400, QStringLiteral("chunk_length_mismatch"));

        // Collects headers across the remaining upload steps. A refreshed reservation id is put
        // here before the manifest and rate checks and is returned even if one of those refuses.
        AuthRequestDecision d;
        if (m_config.storage.admissionEnabled) {
            KivsStorageCapacity capacity(m_config, m_db);
            // Builds the 507 for faults found here rather than by the capacity service, and
            // records the error through rememberError just before returning it.
            const auto storageRefusal = [&](const QString &code, bool retryable) {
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
            // An id other than the task's current one is accepted if it is on record for the same
            // tenant and task. The validation below then uses the task's current id, not the one
            // sent. A failed query counts as a mismatch.
            if (req.storageReservationId != row.reservationId) {
                KivsSql q(m_db,
                          QStringLiteral("SELECT 1 FROM storage_reservation WHERE reservation_id=? AND tenant_id=? "
                                         "AND owner_key=? LIMIT 1"),
                          {req.storageReservationId, user.tenantId, req.taskId});
                if (!q.ok() || !q.next())
                    return storageRefusal(QStringLiteral("storage_reservation_owner_mismatch"), false);
            }
            KivsStorageError verr;
            if (!capacity.validateReservation(row.reservationId, user.tenantId, req.taskId, QStringLiteral("data"),
                                              expected, &verr)) {
                // Only errors that a new reservation can cure go on to the refresh; the others end
                // the request with the validator's own error.
                if (!KivsStorageCapacity::isRefreshableReservationError(verr.code)) {
                    setStorageDecision(&d, verr);
                    return d;
                }
                KivsStoragePeakPlan plan;
                // The refresh asks for this one chunk only: its expected bytes and one inode on
                // the data volume.
                plan.bytesByRole.insert(QStringLiteral("data"), expected);
                plan.inodesByRole.insert(QStringLiteral("data"), 1);
                const KivsStorageReservation fresh =
                    capacity.refreshTaskReservation(row.taskPk, QStringLiteral("upload_chunk"), plan, 86400);
                if (fresh.reservationId.isEmpty() || fresh.error.isSet()) {
                    setStorageDecision(&d, fresh.error);
                    return d;
                }
                // Hands the caller the id of the new reservation.
                d.headers.insert("X-Kiv-Storage-Reservation-Id", fresh.reservationId.toUtf8());
            }
        }

        const KivsUploadManifestService manifest(m_db, m_config.storage.admissionEnabled);
        bool verified = false;
        QString merr;
        // The manifest is asked before the rate limiter, so resending a finished chunk is refused
        // without being charged. A failed look-up is a refusal as well, not an unverified chunk.
        if (!manifest.isChunkVerified(row.filePk, req.chunkIndex, &verified, &merr)) {
            d.status = baseCode(merr) == QLatin1String("not_found") ? 404 : 409;
            d.error = merr.isEmpty() ? QStringLiteral("state_conflict") : merr;
            return d;
        }
        // A verified chunk is refused, so its stored bytes are not written over by a second
        // upload.
        if (verified) {
            d.status = 409;
            d.error = QStringLiteral("chunk_already_verified");
            return d;
        }

        KivsRateLimitService limiter(m_config, m_db);
        QString rerr;
        qint64 retryMs = 0;
        if (!limiter.allowTransferBytes(user, QStringLiteral("upload"), expected, &rerr, &retryMs)) {
            AuthRequestDecision r = rateRefusal(rerr, retryMs);
            // rateRefusal starts from an empty decision, so a new reservation id would be lost
            // with the 429 unless it is copied over.
            for (auto it = d.headers.cbegin(); it != d.headers.cend(); ++it)
                r.headers.insert(it.key(), it.value());
            return r;
        }
        d.status = 204;
        // The path is relative to the data root and built from checked values and the row. All
        // five values are filled in by one arg call, so a percent sequence inside an id is not
        // expanded again.
        d.headers.insert("X-Kiv-Upload-Rel", QStringLiteral("/task/%1/%2/%3/%4/chunk/%5")
                                                 .arg(row.srcNode, tenantSegment, req.taskId, req.fileId,
                                                      makeChunkName(req.chunkIndex))
                                                 .toUtf8());
        return d;
    }

    if (req.kind != QLatin1String("download"))
        return refuse(403, QStringLiteral("forbidden"));

    // ---- download ----
    if (req.method != QLatin1String("GET") && req.method != QLatin1String("HEAD"))
        return refuse(403, QStringLiteral("forbidden"));
    // Read permission comes before every state check, so a user without it gets 403 and learns
    // nothing about approval, errors or readiness.
    const bool canRead = userCanReadTask(m_db, row.taskPk, user.tenantId, row.creatorUserId, row.dstUser, row.dstNode,
                                         m_config.nodeId, user);
    if (!canRead)
        return refuse(403, QStringLiteral("forbidden"));
    if (cancelled || row.approvalStatus != QLatin1String("approved"))
        return refuse(409, QStringLiteral("state_conflict"));
    // The stored error code of a failed file is passed on as the reason; this must precede the
    // next check, which would report it as merely not ready.
    if (row.fileStatus == QLatin1String("E"))
        return refuse(409, row.fileErrorCode.isEmpty() ? QStringLiteral("file_error") : row.fileErrorCode);
    if (row.fileStatus != QLatin1String("F"))
        return refuse(409, QStringLiteral("file_not_ready"));
    {
        QString xerr;
        // The return value alone does not tell "not expired" from "could not find out"; a false
        // with text in xerr is a failure and answers 500 rather than letting the download pass.
        if (kivsFileCacheDownloadExpired(m_db, row.filePk, &xerr))
            return refuse(410, QStringLiteral("download_cache_expired"));
        if (!xerr.isEmpty())
            return refuse(500, xerr);
    }

    {
        // Content leaves only with a clean scan verdict (or a skip its frozen policy decided).
        QString verr;
        int vstatus = 200;
        if (!KivsAntivirusService(m_config, m_db).requireTaskFileClean(row.filePk, &verr, &vstatus))
            return refuse(vstatus, verr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : verr);
    }

    const KivsContentLifecycle lifecycle(m_config, m_db);
    const QString session = user.sessionId.isEmpty() ? QStringLiteral("no-session") : user.sessionId;
    // Gives for example "user-7:s1:T1:F1:". The closing colon ends the file id, so a lease on file
    // "F1" is not matched by a search for "F" or the reverse.
    const QString ownerPrefix = QStringLiteral("user-%1:%2:%3:%4:").arg(user.userId).arg(session, req.taskId, req.fileId);
    // One download of one file by one session is a single use however many Range requests it is
    // split into: a request that finds an active lease of an earlier counted request of that
    // session on the file continues that download, so its policy is checked but no extract grant
    // or download count is spent or required again. A request that spends nothing (a probe) marks
    // its lease so that it never passes for a counted download.
    bool continuesDownload = false;
    if (consume) {
        // The colon right after the method is what leaves probes out: their keys continue with
        // "GET-probe:", which does not begin with "GET:". The prefixes are compared with substr
        // and not LIKE, so an underscore or percent sign in an id is no wildcard.
        const QString getPrefix = ownerPrefix + QStringLiteral("GET:");
        const QString headPrefix = ownerPrefix + QStringLiteral("HEAD:");
        KivsSql q(m_db,
                  // Bounded by the file's content object (indexed with state and expiry), so the look-up
                  // reads only that file's leases, not every lease the node ever held.
                  QStringLiteral("SELECT 1 FROM processing_lease WHERE content_object_id=(SELECT content_object_id "
                                 "FROM task_file WHERE id=?) AND state='active' AND expires_at>? "
                                 "AND owner_type='nginx_download' "
                                 "AND (substr(owner_key, 1, ?)=? OR substr(owner_key, 1, ?)=?) LIMIT 1"),
                  {row.filePk, QDateTime::currentSecsSinceEpoch(), getPrefix.size(), getPrefix, headPrefix.size(),
                   headPrefix});
        // A failed look-up counts as no earlier lease, so the request falls back to the full
        // download check.
        continuesDownload = q.ok() && q.next();
    }
    {
        const KivsFilePolicyService policy(m_config, m_db);
        QString perr;
        int pstatus = 403;
        const bool allowed =
            continuesDownload ? policy.canContinueDownload(user, user.corpId, req.taskId, req.fileId, &perr, &pstatus)
                              : policy.canDownload(user, user.corpId, req.taskId, req.fileId, consume, &perr, &pstatus);
        if (!allowed)
            return refuse(pstatus, perr.isEmpty() ? QStringLiteral("forbidden") : perr);
    }

    // Locate the plain bytes: the final file, or for a file stored encrypted the ready prepared copy
    // of its current content; a copy still being made answers 409 and the proxy asks again later.
    KivsTaskFileLocation located;
    // These are references into located, so replacing them for an encrypted file changes the
    // location that all later steps use.
    QString &absPath = located.path;
    QString &relPath = located.proxyPath;
    qint64 &artifactId = located.artifactId;
    {
        QString rerr;
        // The usual final path and its proxy path are handed in together, so the file checked on
        // disk and the one the proxy serves stay the same.
        if (!resolveTaskFileArtifact(m_config, m_db, row.filePk, {KivsArtifactType::Final},
                                     {finalPath(m_config, row.srcNode, tenantSegment, req.taskId, req.fileId),
                                      finalDownloadRelPath(row.srcNode, tenantSegment, req.taskId, req.fileId)},
                                     &located, &rerr))
            return refuse(500, rerr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : rerr);
        KivsDownloadPlainJobResult job;
        const bool &ready = job.ready;
        const bool &decryptRequired = job.decryptRequired;
        const KivsFilePreparationState &prep = job.state;
        QString reason;
        if (!KivsTaskDownloadService(m_config, m_db)
                 .ensureDownloadPlainJob({row.filePk, row.srcNode, user.tenantId, user.corpId, req.taskId, req.fileId},
                                         true, &job, &reason))
            return refuse(409, reason.isEmpty() ? QStringLiteral("crypto_decrypt_failed") : reason);
        if (decryptRequired && !ready)
            return refuse(409, reason.isEmpty() ? QStringLiteral("decrypt_pending") : reason);
        // The three values must change together: the disk check, the header for the proxy and the
        // lease all have to mean the prepared copy, not the encrypted file.
        if (decryptRequired) {
            absPath = prep.plainPath;
            relPath = prep.plainRelPath;
            artifactId = prep.contentArtifactId;
        }
    }
    // A database row is no proof that the bytes are there. Checking now gives a clear 409 before a
    // lease is taken.
    const QFileInfo onDisk(absPath);
    if (!onDisk.exists() || !onDisk.isFile())
        return refuse(409, QStringLiteral("file_not_ready"));
    // The name is sent to the client as a file name, so one with line breaks or path separators is
    // refused outright instead of being delivered in escaped form.
    if (row.name.isEmpty() || row.name.contains(QLatin1Char('\r')) || row.name.contains(QLatin1Char('\n'))
        || row.name.contains(QLatin1Char('/')) || row.name.contains(QLatin1Char('\\')))
        return refuse(409, QStringLiteral("file_error"));

    // Stays 0 if the query fails, finds no row or reads NULL, and each of these ends in the 500
    // below, since a lease cannot be tied to content without an id.
    qint64 contentObjectId = 0;
    {
        KivsSql q(m_db, QStringLiteral("SELECT content_object_id FROM task_file WHERE id=?"), {row.filePk});
        if (q.ok() && q.next())
            contentObjectId = q.value(0).toLongLong();
    }
    if (contentObjectId <= 0)
        return refuse(500, QStringLiteral("storage_metadata_unavailable"));

    QString lerr;
    // Gives for example "user-7:s1:T1:F1:GET:" followed by 32 hex digits, or "GET-probe:" in that
    // place for a probe. The random part keeps parallel requests for the same file apart; the part
    // before it is what the look-up above searches for, so both must keep the same format.
    const QString ownerKey = ownerPrefix + req.method + (consume ? QString() : QStringLiteral("-probe"))
                             + QLatin1Char(':') + QUuid::createUuid().toString(QUuid::Id128);
    // From this point each refusal has to release the lease. On success it stays active and its id
    // goes out in a header.
    const QString leaseId = lifecycle.acquireLease(contentObjectId, artifactId, user.tenantId, user.corpId,
                                                   KivsLeaseType::Download, QStringLiteral("nginx_download"), ownerKey,
                                                   kivsDownloadLeaseSeconds(req.method, row.size), &lerr);
    if (leaseId.isEmpty())
        return refuse(500, lerr.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : lerr);

    qint64 rate = 0;
    KivsRateLimitService limiter(m_config, m_db);
    if (!rateDirection.isEmpty()) {
        QString rerr;
        if (!limiter.streamingBytesPerSecond(user, rateDirection, &rate, &rerr)) {
            // Without the release the lease of a refused request would stay active until it
            // expires, which for a GET takes at least an hour.
            lifecycle.releaseLease(leaseId, QStringLiteral("rate_limit_unavailable"));
            return refuse(500, rerr.isEmpty() ? QStringLiteral("rate_limit_runtime_unavailable") : rerr);
        }
    }
    // A HEAD sends no body and a rate of zero means nothing is metered, so neither is charged. The
    // charge uses the size on disk, which for an encrypted file is that of the prepared plain
    // copy.
    if (req.method == QLatin1String("GET") && rate > 0) {
        QString rerr;
        qint64 retryMs = 0;
        if (!limiter.allowTransferBytes(user, rateDirection, kivsDownloadChargedBytes(onDisk.size(), req.range), &rerr,
                                        &retryMs)) {
            lifecycle.releaseLease(leaseId, QStringLiteral("rate_limit_wait"));
            return rateRefusal(rerr, retryMs);
        }
    }

    AuthRequestDecision d;
    d.status = 204;
    d.headers.insert("X-Kiv-Rate-Limit-Bytes-Per-Second", QByteArray::number(std::max<qint64>(0, rate)));
    d.headers.insert("X-Kiv-Src-Node", row.srcNode.toUtf8());
    d.headers.insert("X-Kiv-Filename", kivsDownloadFilenameEncoded(row.name));
    d.headers.insert("X-Kiv-Download-Rel", relPath.toUtf8());
    d.headers.insert("X-Kiv-Download-Lease", leaseId.toUtf8());
    return d;
}

// A peer's chunk pull under "/file-channel/v1/node-transfer/": the peer must be the destination
// of a released cross-node task this node sent, the file finished and clean, and the chunk on
// disk. Every refusal of identity or state is the same 403, so a peer learns nothing about tasks
// that are not its own; only a missing task or chunk file answers 404.
AuthRequestDecision KivsTaskService::nodeXferAuth(const QString &peerNodeId, const KivsHttpRequest &request) const
{
    // The pulling node's storage-admission version comes before anything else is read.
    if (QString::fromLatin1(request.header("X-Kiv-Storage-Admission")).trimmed() != QLatin1String("v1"))
        return refuse(409, QStringLiteral("peer_storage_admission_unsupported"));
    const AuthOriginalRequest req = parseAuthOriginalRequest(request);
    if (!req.error.isEmpty() || req.kind != QLatin1String("xfer")
        || (req.method != QLatin1String("GET") && req.method != QLatin1String("HEAD")) || req.corpId.isEmpty()
        || (m_config.tenant.mode == KivsTenantMode::Single && req.corpId != m_config.tenant.corpId))
        return refuse(403, QStringLiteral("forbidden"));

    // A peer has no user record to take the tenant from, so it is found through the corp id, among
    // rows with status 0 only. An unknown corp keeps 0 and is refused with the common 403.
    qint64 tenantId = 0;
    {
        KivsSql q(m_db, QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=? AND status=0 LIMIT 1"), {req.corpId});
        if (!q.ok())
            return refuse(409, QStringLiteral("state_conflict"));
        if (q.next())
            tenantId = q.value(0).toLongLong();
    }
    if (tenantId < 1)
        return refuse(403, QStringLiteral("forbidden"));

    qint64 filePk = 0;
    qint64 chunkCount = 0;
    qint64 chunkSize = 0;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.local_node, t.src_node, t.dst_node, t.stage, t.status, tf.id, tf.chunk_cnt, "
                                 "tf.status, tf.chunk_size FROM task t JOIN task_file tf ON tf.task_pk=t.id "
                                 "WHERE t.tenant_id=? AND t.task_id=? AND tf.file_id=?"),
                  {tenantId, req.taskId, req.fileId});
        if (!q.ok())
            return refuse(409, QStringLiteral("state_conflict"));
        if (!q.next())
            return refuse(404, QStringLiteral("not_found"));
        const QString taskStatus = q.value(4).toString();
        filePk = q.value(5).toLongLong();
        chunkCount = q.value(6).toLongLong();
        chunkSize = q.value(8).toLongLong();
        // All conditions are joined into one result so that the refusal does not show which
        // failed. This node must be both the holder and the sender of the task, and the peer its
        // destination; a chunk index out of range gives the same 403.
        const bool allowed = q.value(0).toString() == m_config.nodeId && q.value(1).toString() == m_config.nodeId
                             && q.value(2).toString() == peerNodeId && q.value(3).toString() == QLatin1String("X")
                             && (taskStatus == QLatin1String("W") || taskStatus == QLatin1String("R")
                                 || taskStatus == QLatin1String("F"))
                             && q.value(7).toString() == QLatin1String("F") && req.chunkIndex >= 0
                             && req.chunkIndex < chunkCount;
        if (!allowed)
            return refuse(403, QStringLiteral("forbidden"));
    }

    {
        QString cleanErr;
        int cleanStatus = 200;
        // The same scan check as for user downloads; it supplies the status and the reason of the
        // refusal.
        if (!KivsAntivirusService(m_config, m_db).requireTaskFileClean(filePk, &cleanErr, &cleanStatus))
            return refuse(cleanStatus,
                          cleanErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : cleanErr);
    }

    const QString segment = tenantStorageSegment(tenantId);
    // The task's source node was shown above to be this node, so its id gives the directory the
    // chunks were uploaded to.
    if (!QFileInfo(chunkPath(m_config, m_config.nodeId, segment, req.taskId, req.fileId, req.chunkIndex)).isFile())
        return refuse(404, QStringLiteral("not_found"));

    // The whole chunk size is charged, also for a shorter last chunk.
    {
        KivsRateLimitService limiter(m_config, m_db);
        QString rerr;
        qint64 retryMs = 0;
        // The limiter is asked last, so a pull refused for another reason is not charged. The
        // charge is per corp and peer, and a HEAD is charged like a GET.
        if (!limiter.allowTransferPull(req.corpId, peerNodeId, chunkSize, &rerr, &retryMs))
            return rateRefusal(rerr, retryMs);
    }

    AuthRequestDecision d;
    d.status = 204;
    // The same layout as the upload path, so a peer reads a chunk from where the proxy stored it.
    d.headers.insert("X-Kiv-Xfer-Rel", QStringLiteral("/task/%1/%2/%3/%4/chunk/%5")
                                           .arg(m_config.nodeId, segment, req.taskId, req.fileId,
                                                makeChunkName(req.chunkIndex))
                                           .toUtf8());
    return d;
}
