// The finalize worker's passes over the files and tasks waiting for it, what a pass does with a
// file that neither finishes nor fails (it waits for a later pass, behind the others), and the
// takeover of the claims this node's earlier process left when it stopped.
#include "task/kivs_task_finalizer.h"

#include "task/kivs_task.h"

#include "antivirus/kivs_security_pipeline.h"
#include "approval/kivs_approval.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_finalize_records.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_task_crypto_meta.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

namespace {

// The deferral of every file that waits for the antivirus scanner; one outage for all of them.
const QString kScannerOutage = QStringLiteral("virus_scan_service_unavailable");
const QString kStorageSpace = QStringLiteral("source_storage_space_insufficient");
// A growing pause starts at one second and doubles up to a minute.
constexpr qint64 kFirstPauseSeconds = 1;
constexpr qint64 kLongestPauseSeconds = 60;

// The pause after `previous` (0: none yet): `first`, then doubling, never above `longest`.
qint64 grownPause(qint64 previous, qint64 first, qint64 longest)
{
    return std::clamp(previous > 0 ? 2 * previous : first, first, longest);
}

const QString kCandidateColumns = QStringLiteral(
    "t.id, tf.id, t.src_node, COALESCE(t.tenant_id, 0), COALESCE(t.corp_id, ''), t.task_id, tf.file_id, "
    "tf.size, tf.chunk_size, tf.chunk_cnt");
const QString kReadyFile = QStringLiteral(
    "tf.status='R' AND tf.chunk_fin_cnt=tf.chunk_cnt AND (tf.hash_scheme='whole-sha256-v0' OR "
    "tf.manifest_state IN ('committed','verified')) AND tf.finished_at IS NULL AND t.cancelled_at IS NULL");

bool readCandidates(QSqlDatabase db, const QString &sql, const QVariantList &binds, const QString &errPrefix,
                    QList<FinalizeCandidate> *out, QString *err)
{
    KivsSql q(db, sql, binds);
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("%1:%2").arg(errPrefix, q.error()));
        return false;
    }
    while (q.next()) {
        FinalizeCandidate c;
        c.taskPk = q.value(0).toLongLong();
        c.filePk = q.value(1).toLongLong();
        c.srcNode = q.value(2).toString();
        c.tenantId = q.value(3).toLongLong();
        c.corpId = q.value(4).toString();
        c.taskId = q.value(5).toString();
        c.fileId = q.value(6).toString();
        c.size = q.value(7).toLongLong();
        c.chunkSize = q.value(8).toLongLong();
        c.chunkCount = q.value(9).toInt();
        out->append(c);
    }
    return true;
}

// Refusals before a file is claimed that concern only this moment (storage admission, the
// expansion permit): the file waits behind the others and is asked again on the next pass.
bool isTransientPreClaimError(const QString &code)
{
    return code.startsWith(QLatin1String("storage_")) || code.endsWith(QLatin1String("_storage_space_insufficient"))
           || code == QLatin1String("tenant_quota_exceeded") || code.startsWith(QLatin1String("reservation_refresh_"));
}

// Refusals before a file is claimed that no later pass can change: the file's content is not in
// the ledger, or its final would lie outside the data root.
bool isPermanentPreClaimError(const QString &code)
{
    return code == QLatin1String("content_object_missing") || code.startsWith(QLatin1String("content_artifact_path_"))
           || code == QLatin1String("content_artifact_locator_missing")
           || code == QLatin1String("content_artifact_object_missing");
}

} // namespace

bool KivsTaskFinalizer::processPendingFinalizes(QString *err) const
{
    QList<FinalizeCandidate> candidates;
    // Files that never waited come first (their next attempt is 0), then those whose wait is
    // over, the longest over first: a file that keeps waiting does not take the others' turn.
    if (!readCandidates(m_db,
                        QStringLiteral("SELECT %1 FROM task t JOIN task_file tf ON t.id=tf.task_pk WHERE %2 "
                                       "AND tf.finalize_started_at IS NULL AND t.status NOT IN ('C','E') "
                                       "AND COALESCE(tf.finalize_retry_at, 0)<=? "
                                       "ORDER BY COALESCE(tf.finalize_retry_at, 0), tf.updated_at, tf.id LIMIT 10")
                            .arg(kCandidateColumns, kReadyFile),
                        {QDateTime::currentSecsSinceEpoch()}, QStringLiteral("pending_finalize_query_failed"),
                        &candidates, err))
        return false;
    for (const FinalizeCandidate &c : candidates) {
        QString fileErr;
        bool claimed = false;
        if (!finalizeFile(c, &fileErr, &claimed))
            settleFile(c, fileErr, claimed);
    }
    return true;
}

bool KivsTaskFinalizer::recoverStaleFinalizes(QString *err) const
{
    QList<FinalizeCandidate> candidates;
    // Through the partial index of claimed files, whatever ANALYZE made of the statistics: this
    // runs on every tick.
    if (!readCandidates(m_db,
                        QStringLiteral("SELECT %1 FROM task t JOIN task_file tf INDEXED BY idx_task_file_finalize_started "
                                       "ON t.id=tf.task_pk WHERE %2 AND tf.finalize_started_at IS NOT NULL "
                                       "AND tf.finalize_started_at <= CAST(strftime('%s','now') AS INTEGER) - ? "
                                       "AND t.status<>'C' ORDER BY tf.finalize_started_at LIMIT 10")
                            .arg(kCandidateColumns, kReadyFile),
                        {m_config.xfer.finalizeStaleSec}, QStringLiteral("stale_finalize_query_failed"), &candidates,
                        err))
        return false;
    for (const FinalizeCandidate &c : candidates) {
        const QString segment = tenantStorageSegment(c.tenantId);
        bool chunksOk = true;
        for (int i = 0; i < c.chunkCount && chunksOk; ++i) {
            const qint64 expected = i + 1 < c.chunkCount ? c.chunkSize : c.size - c.chunkSize * (c.chunkCount - 1);
            const QFileInfo info(chunkPath(m_config, c.srcNode, segment, c.taskId, c.fileId, i));
            chunksOk = info.isFile() && info.size() == expected;
        }
        if (!chunksOk) {
            const QString code = QStringLiteral("stale_finalize_bad_chunks");
            QString markErr;
            if (!markFileError(c.taskPk, c.filePk, code, &markErr))
                qWarning("finalize failed task=%s file=%s code=%s detail=%s", qUtf8Printable(c.taskId),
                         qUtf8Printable(c.fileId), qUtf8Printable(code), qUtf8Printable(markErr));
            else
                qWarning("finalize failed task=%s file=%s code=%s", qUtf8Printable(c.taskId), qUtf8Printable(c.fileId),
                         qUtf8Printable(code));
            continue;
        }
        // The killed run's half-written files go too: an assembly or copy cut short leaves its
        // plain bytes under a temporary name that no later run would write or remove.
        const QString finalFile = finalPath(m_config, c.srcNode, segment, c.taskId, c.fileId);
        const QString cipher = cipherPath(m_config, c.srcNode, segment, c.taskId, c.fileId);
        const QString downloadPlain = downloadPlainPath(m_config, c.srcNode, segment, c.taskId, c.fileId);
        if (!hasRecoverableCryptoMetaSidecar(cipher)) {
            QFile::remove(finalFile);
            QFile::remove(cipher);
            kivsRemoveLeftoverTemporaries(cipher);
        }
        kivsRemoveLeftoverTemporaries(finalFile);
        QFile::remove(downloadPlain);
        kivsRemoveLeftoverTemporaries(downloadPlain);
        {
            QString clearErr;
            if (!KivsFinalizeRecords(m_db).clearStaleClaim(c.filePk, QDateTime::currentSecsSinceEpoch(), &clearErr)) {
                qWarning("stale finalize claim not cleared task=%s file=%s code=%s", qUtf8Printable(c.taskId),
                         qUtf8Printable(c.fileId), qUtf8Printable(clearErr));
                continue;
            }
        }
        QString fileErr;
        bool claimed = false;
        if (!finalizeFile(c, &fileErr, &claimed))
            settleFile(c, fileErr, claimed);
    }
    return true;
}

QByteArray KivsSendApprovalRetry::waitingTaskIds(qint64 now)
{
    QByteArray ids("[");
    for (auto it = m_failures.begin(); it != m_failures.end();) {
        if (it->second.retryAt + kForgetSeconds < now) {
            it = m_failures.erase(it);
            continue;
        }
        if (it->second.retryAt > now) {
            if (ids.size() > 1)
                ids.append(',');
            ids.append(QByteArray::number(it->first));
        }
        ++it;
    }
    ids.append(']');
    return ids;
}

qint64 KivsSendApprovalRetry::failed(qint64 taskPk, qint64 now)
{
    // The first failure may well pass by the next tick (a busy database); from the second on the
    // pause doubles: 2, 4, 8 ... seconds.
    const auto [it, first] = m_failures.try_emplace(taskPk);
    Failure &f = it->second;
    f.pause = first ? 0
                    : grownPause(f.pause, KivsSendApprovalRetry::kFirstPauseSeconds,
                                 KivsSendApprovalRetry::kLongestPauseSeconds);
    f.retryAt = now + f.pause;
    return f.pause;
}

qint64 KivsSendApprovalRetry::retryAt(qint64 taskPk) const
{
    const auto it = m_failures.find(taskPk);
    return it == m_failures.end() ? 0 : it->second.retryAt;
}

bool KivsTaskFinalizer::processPendingSendApprovals(QString *err, KivsSendApprovalRetry *retry, qint64 now) const
{
    if (now <= 0)
        now = QDateTime::currentSecsSinceEpoch();
    QList<QPair<qint64, QString>> tasks;
    {
        // Every tick reads through the partial index of the rows waiting for this pass. Left to
        // itself, the planner may scan the whole task history once ANALYZE has run.
        KivsSql q(m_db,
                  QStringLiteral(
                      "SELECT t.id, t.task_id FROM task t INDEXED BY idx_task_send_approval_wait "
                      "WHERE t.approval_status IN ('awaiting_files','pending') "
                      "AND (t.approval_request_id IS NULL OR NOT EXISTS (SELECT 1 FROM approval_request r "
                      "WHERE r.tenant_id=t.tenant_id AND r.request_id=t.approval_request_id AND r.status='pending' "
                      "AND EXISTS (SELECT 1 FROM approval_step s WHERE s.request_id=r.request_id "
                      "AND s.status IN ('pending','waiting')))) "
                      "AND t.status NOT IN ('C','E') AND t.cancelled_at IS NULL "
                      "AND NOT EXISTS (SELECT 1 FROM task_file f WHERE f.task_pk=t.id AND f.status<>'F') "
                      "AND t.id NOT IN (SELECT value FROM json_each(?)) "
                      "ORDER BY t.updated_at, t.id LIMIT 10"),
                  {QString::fromLatin1(retry ? retry->waitingTaskIds(now) : QByteArrayLiteral("[]"))});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("pending_send_approval_query_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next())
            tasks.append({q.value(0).toLongLong(), q.value(1).toString()});
    }
    for (const auto &[taskPk, taskId] : std::as_const(tasks)) {
        QString approvalErr;
        int status = 200;
        if (KivsApprovalService(m_config, m_db).ensureFinalizedTaskSendApproval(taskPk, nullptr, &approvalErr, &status)
            || approvalErr == QLatin1String("send_task_approval_not_required")) {
            if (retry)
                retry->succeeded(taskPk);
            continue;
        }
        if (isPermanentApprovalWorkflowError(approvalErr)) {
            QString markErr;
            if (markTaskApprovalSubmissionError(taskPk, approvalErr, &markErr)) {
                // Recorded on the task, which has left the pass.
                if (retry)
                    retry->succeeded(taskPk);
                qWarning("send approval submission failed task=%s code=%s", qUtf8Printable(taskId),
                         qUtf8Printable(approvalErr));
                continue;
            }
            approvalErr = markErr;
        }
        // One task's approval that cannot start now holds up neither the others nor the pass.
        const qint64 pause = retry ? retry->failed(taskPk, now) : 0;
        qWarning("send approval submission failed task=%s code=%s retry_in=%llds", qUtf8Printable(taskId),
                 qUtf8Printable(approvalErr), static_cast<long long>(pause));
    }
    return true;
}

int KivsTaskFinalizer::takeOverEarlierProcessClaims(QString *err) const
{
    // Taken over by this process and made as old as a claim can be: the first stale-claim pass
    // cleans up what the earlier process left and finalises the file again.
    return KivsFinalizeRecords(m_db).takeOverEarlierProcessClaims(kivsProcessBootId(), err);
}

int KivsTaskFinalizer::giveBackThisProcessClaims(QString *err) const
{
    return KivsFinalizeRecords(m_db).giveBackClaimsOf(kivsProcessBootId(), err);
}

void KivsTaskFinalizer::settleFile(const FinalizeCandidate &c, const QString &fileErr, bool claimed) const
{
    const QString code = baseErrorCode(fileErr);
    QString deferErr;
    // The upload's library file was deleted meanwhile: nothing the file could wait for.
    const bool libraryFileGone = code == QLatin1String("library_file_deleted");
    const auto failFile = [&] {
        QString markErr;
        recordFinalizeFailure(c.taskPk, c.filePk, fileErr);
        if (!markFileError(c.taskPk, c.filePk, fileErr, &markErr))
            qWarning("finalize failure not recorded task=%s file=%s code=%s detail=%s", qUtf8Printable(c.taskId),
                     qUtf8Printable(c.fileId), qUtf8Printable(code), qUtf8Printable(markErr));
        qWarning("finalize failed task=%s file=%s code=%s", qUtf8Printable(c.taskId), qUtf8Printable(c.fileId),
                 qUtf8Printable(fileErr));
    };
    if (!claimed) {
        if (isPermanentPreClaimError(code) || libraryFileGone) {
            failFile();
            return;
        }
        if (!deferFile(c, code, isTransientPreClaimError(code) ? Pause::None : Pause::Grow, &deferErr, fileErr))
            qWarning("finalize deferral not recorded task=%s file=%s code=%s detail=%s", qUtf8Printable(c.taskId),
                     qUtf8Printable(c.fileId), qUtf8Printable(code), qUtf8Printable(deferErr));
        return;
    }
    // A claimed file the finalisation neither finished nor failed nor gave back (a step that
    // could not go on): its attempt is given up for a later one.
    KivsTaskStatus status = KivsTaskStatus::Other;
    bool stillClaimed = false;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT status, finalize_started_at IS NOT NULL AND finished_at IS NULL FROM task_file "
                                 "WHERE id=?"),
                  {c.filePk});
        if (q.ok() && q.next()) {
            status = kivsParseTaskStatus(q.value(0).toString());
            stillClaimed = status == KivsTaskStatus::Ready && q.value(1).toInt() == 1;
        }
    }
    if (!stillClaimed) {
        // Cancelled while it was being finalised: the cancel gave back what it found then, and
        // what this attempt wrote since goes too.
        if (status == KivsTaskStatus::Cancelled) {
            abandonCancelledFile(c);
            return;
        }
        // Failed (and logged as such), reopened for its chunks, or finished with a follow-up that
        // could not be done (its task's send approval).
        if (status == KivsTaskStatus::Finished)
            qWarning("finalize follow-up failed task=%s file=%s code=%s", qUtf8Printable(c.taskId),
                     qUtf8Printable(c.fileId), qUtf8Printable(fileErr));
        return;
    }
    const QString segment = tenantStorageSegment(c.tenantId);
    QFile::remove(finalPath(m_config, c.srcNode, segment, c.taskId, c.fileId));
    QFile::remove(downloadPlainPath(m_config, c.srcNode, segment, c.taskId, c.fileId));
    if (libraryFileGone) {
        failFile();
        return;
    }
    const bool full = kivsIsStorageSpaceFailure(fileErr);
    const QString waitCode = full ? kStorageSpace : code;
    KivsSecurityPipelineService(m_config, m_db).restartSteps(c.taskPk, c.filePk, waitCode);
    if (full)
        KivsStorageVolumes(m_config, m_db).reportIoFailure(QStringLiteral("data"), waitCode);
    if (!deferFile(c, waitCode, Pause::Grow, &deferErr, fileErr))
        qWarning("finalize deferral not recorded task=%s file=%s code=%s detail=%s", qUtf8Printable(c.taskId),
                 qUtf8Printable(c.fileId), qUtf8Printable(waitCode), qUtf8Printable(deferErr));
}

void KivsTaskFinalizer::abandonCancelledFile(const FinalizeCandidate &c) const
{
    // The plain final and a plain download copy are removed here, whatever the ledger says of
    // them: a reclaim that ran while this attempt was still writing left them behind. The cipher
    // file of an encryption never committed went with the attempt.
    const QString segment = tenantStorageSegment(c.tenantId);
    for (const QString &path : {finalPath(m_config, c.srcNode, segment, c.taskId, c.fileId),
                                downloadPlainPath(m_config, c.srcNode, segment, c.taskId, c.fileId)}) {
        QFile::remove(path);
        kivsRemoveLeftoverTemporaries(path);
    }
    // The release again, for what the attempt registered after the cancel (its final, the copy
    // taken for the archive before encryption).
    QString releaseErr;
    if (!KivsContentTaskFiles(m_config, m_db).releaseTerminalTask(c.taskPk, QStringLiteral("task_cancelled"),
                                                                  &releaseErr))
        qWarning("cancelled file release failed task=%s file=%s code=%s", qUtf8Printable(c.taskId),
                 qUtf8Printable(c.fileId), qUtf8Printable(releaseErr));
    else
        qInfo("finalize abandoned task=%s file=%s code=task_cancelled", qUtf8Printable(c.taskId),
              qUtf8Printable(c.fileId));
}

bool KivsTaskFinalizer::deferFile(const FinalizeCandidate &c, const QString &code, Pause pause, QString *err,
                                  const QString &detail) const
{
    QString previous;
    qint64 pauseSeconds = 0;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT COALESCE(finalize_deferred_code, ''), finalize_backoff_sec FROM task_file "
                                 "WHERE id=?"),
                  {c.filePk});
        if (q.ok() && q.next()) {
            previous = q.value(0).toString();
            pauseSeconds = q.value(1).toLongLong();
        }
    }
    bool outageKnown = false;
    if (code == kScannerOutage && previous != kScannerOutage) {
        KivsSql q(m_db,
                  QStringLiteral("SELECT 1 FROM task_file WHERE finalize_deferred_code=? AND id<>? AND status='R' LIMIT 1"),
                  {kScannerOutage, c.filePk});
        outageKnown = q.ok() && q.next();
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    if (pause == Pause::Grow)
        pauseSeconds = grownPause(pauseSeconds, kFirstPauseSeconds, kLongestPauseSeconds);
    const qint64 retryAt = pause == Pause::Grow ? now + pauseSeconds : now;
    const bool written = runLockedDbWriteWithRetry(
        QStringLiteral("finalize_deferral_failed"),
        [&](QString *e) { return KivsFinalizeRecords(m_db).deferFile(c.filePk, code, pauseSeconds, retryAt, e); },
        err);
    if (!written || previous == code)
        return written;
    // The wait is said when it starts (and a storage wait that gives way to another, when it ends).
    if (!previous.isEmpty() && previous != kScannerOutage)
        qInfo("finalize resumed task=%s file=%s code=%s", qUtf8Printable(c.taskId), qUtf8Printable(c.fileId),
              qUtf8Printable(previous));
    if (code != kScannerOutage)
        qWarning("finalize deferred task=%s file=%s code=%s detail=%s", qUtf8Printable(c.taskId),
                 qUtf8Printable(c.fileId), qUtf8Printable(code), qUtf8Printable(detail));
    else if (!outageKnown)
        qWarning("antivirus scanner unavailable; files wait for it task=%s file=%s code=%s reason=%s",
                 qUtf8Printable(c.taskId), qUtf8Printable(c.fileId), qUtf8Printable(code), qUtf8Printable(detail));
    return true;
}

void KivsTaskFinalizer::endDeferral(const FinalizeCandidate &c) const
{
    QString previous;
    {
        KivsSql read(m_db, QStringLiteral("SELECT COALESCE(finalize_deferred_code, '') FROM task_file WHERE id=?"),
                     {c.filePk});
        if (read.ok() && read.next())
            previous = read.value(0).toString();
    }
    QString clearErr;
    if (!KivsFinalizeRecords(m_db).clearDeferral(c.filePk, &clearErr))
        qWarning("finalize deferral not cleared task=%s file=%s code=%s", qUtf8Printable(c.taskId),
                 qUtf8Printable(c.fileId), qUtf8Printable(clearErr));
    if (!previous.isEmpty() && previous != kScannerOutage)
        qInfo("finalize resumed task=%s file=%s code=%s", qUtf8Printable(c.taskId), qUtf8Printable(c.fileId),
              qUtf8Printable(previous));
}

void KivsTaskFinalizer::endScannerOutage() const
{
    QString endErr;
    const int resumed = KivsFinalizeRecords(m_db).endWaitsFor(kScannerOutage, &endErr);
    if (resumed < 0) {
        qWarning("scanner outage end not recorded code=%s", qUtf8Printable(endErr));
        return;
    }
    if (resumed > 0)
        qInfo("antivirus scanner available again; %lld waiting files go on", static_cast<long long>(resumed));
}
