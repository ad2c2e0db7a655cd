// The destination's chunk pulls: the files of this node's mirror tasks that still miss chunks are
// claimed, their missing chunks planned up to the pass's limit and fetched from the source node's
// file channel (through the source's front proxy, which asks the source server before serving
// each chunk), within the task's storage reservation. A fetched chunk is written atomically under
// this node's data root and handed to the shared chunk recorder, which verifies and counts it;
// the finalize worker assembles a complete file.
//
// The chunks of one pass are fetched with all their requests in flight at once on the peer's kept
// manager (which spreads them over its kept-alive connections), and each is written and recorded
// as soon as its reply is in, while the others still arrive.
#include "xfer/kivs_xfer.h"

#include "xfer/kivs_xfer_exchange.h"

#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_task.h"
#include "task/kivs_chunk_recorder.h"

#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QTimer>

#include <memory>

namespace {

constexpr int kChunkPullTimeoutMs = 30000;
const QString kStorageWaitScheduled = QStringLiteral("storage_wait_scheduled");

struct FileCandidate {
    qint64 taskPk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    qint64 filePk = 0;
    QString fileId;
    qint64 size = 0;
    qint64 chunkSize = 0;
    qint32 chunkCount = 0;
    QByteArray bitmap;
};

qint64 chunkLengthOf(qint64 size, qint64 chunkSize, qint32 chunkCount, qint32 index)
{
    return index + 1 < chunkCount ? chunkSize : size - chunkSize * (chunkCount - 1);
}

// Writes the body in place of `path` through a temporary file; nothing partial is ever left at
// the path.
bool writeChunkFile(const QString &path, const QByteArray &body, QString *err)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (!kivsMakeFolders(dir, KivsFileAccess::ProxyGroup)) {
        kivsSetErr(err, QStringLiteral("chunk_pull_dir_failed:%1").arg(dir));
        return false;
    }
    KivsAtomicFileWriter file(path, KivsFileAccess::OwnerOnly);
    if (!file.open()) {
        kivsSetErr(err, QStringLiteral("chunk_pull_open_failed:%1:%2").arg(path, file.error()));
        return false;
    }
    if (file.write(body.constData(), body.size()) != body.size()) {
        kivsSetErr(err, QStringLiteral("chunk_pull_write_failed:%1:%2").arg(path, file.error()));
        return false;
    }
    if (!file.commit(false)) {
        kivsSetErr(err, QStringLiteral("chunk_pull_commit_failed:%1:%2").arg(path, file.error()));
        return false;
    }
    return true;
}

// A fetched reply judged: status, length, then the bytes on disk.
bool storeChunkReply(const XferExchangeResult &r, qint64 expectedLength, const QString &path, QString *err)
{
    if (!r.error.isEmpty()) {
        kivsSetErr(err, r.error);
        return false;
    }
    if (r.status < 200 || r.status > 299 || r.networkError) {
        kivsSetErr(err, QStringLiteral("chunk_pull_http_%1").arg(r.status));
        return false;
    }
    if (r.body.size() != expectedLength) {
        kivsSetErr(err, QStringLiteral("chunk_pull_bad_size"));
        return false;
    }
    return writeChunkFile(path, r.body, err);
}

} // namespace

QList<qint32> xferMissingChunks(const QByteArray &bitmap, qint32 chunkCount, qint32 start, int limit)
{
    QList<qint32> out;
    if (chunkCount <= 0 || limit <= 0)
        return out;
    if (start < 0 || start >= chunkCount)
        start = 0;
    const auto scan = [&](qint32 from, qint32 to) {
        qint32 i = from;
        while (i < to && out.size() < limit) {
            const qint32 byte = i / 8;
            const unsigned char bits = byte < bitmap.size() ? static_cast<unsigned char>(bitmap.at(byte)) : 0;
            // A whole byte of received chunks is passed over at once.
            if (bits == 0xFF && i % 8 == 0) {
                i += 8;
                continue;
            }
            if (!(bits & (1u << (i % 8))))
                out.append(i);
            ++i;
        }
    };
    scan(start, chunkCount);
    scan(0, start);
    return out;
}

QList<XferChunkPlan> KivsXferService::nextMissingChunks(int limit, QString *err) const
{
    QList<FileCandidate> candidates;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.id, t.src_node, t.tenant_id, t.corp_id, t.task_id, tf.id, tf.file_id, tf.size, "
                                 "tf.chunk_size, tf.chunk_cnt, tf.chunk_bitmap, tf.chunk_fin_cnt FROM task t JOIN "
                                 "task_file tf ON tf.task_pk=t.id WHERE t.local_node=? AND t.src_node<>? AND "
                                 "t.stage='X' AND t.status IN ('W','R') AND t.cancelled_at IS NULL AND "
                                 "(t.next_retry_at IS NULL OR t.next_retry_at<=CAST(strftime('%s','now') AS INTEGER)) "
                                 "AND t.retry_count<? AND tf.status IN ('W','R') ORDER BY t.id, tf.id LIMIT 20"),
                  {m_config.nodeId, m_config.nodeId, m_config.xfer.maxRetryCount});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("missing_chunk_query_failed:%1").arg(q.error()));
            return {};
        }
        while (q.next()) {
            FileCandidate c;
            c.taskPk = q.value(0).toLongLong();
            c.srcNode = q.value(1).toString();
            c.tenantId = q.value(2).toLongLong();
            c.corpId = q.value(3).toString();
            c.taskId = q.value(4).toString();
            c.filePk = q.value(5).toLongLong();
            c.fileId = q.value(6).toString();
            c.size = q.value(7).toLongLong();
            c.chunkSize = q.value(8).toLongLong();
            c.chunkCount = q.value(9).toInt();
            c.bitmap = q.value(10).toByteArray();
            candidates.append(c);
        }
    }
    const int effective = limit < 1 ? 1 : limit;
    const QString owner = xferClaimOwner(m_config);
    QList<XferChunkPlan> plans;
    for (const FileCandidate &c : std::as_const(candidates)) {
        if (plans.size() >= effective)
            break;
        bool claimed = false;
        if (!claimXferWork(m_db, c.taskPk, c.filePk, c.srcNode, QStringLiteral("chunk_pull_claimed"), owner, &claimed,
                           err))
            return {};
        if (!claimed)
            continue;
        const qint32 start = m_network ? m_network->chunkCursor(c.filePk) : 0;
        const QList<qint32> missing =
            xferMissingChunks(c.bitmap, c.chunkCount, start, effective - int(plans.size()));
        for (qint32 index : missing) {
            plans.append(XferChunkPlan{c.taskPk, c.filePk, c.srcNode, c.tenantId, c.corpId, c.taskId, c.fileId, index,
                                       chunkLengthOf(c.size, c.chunkSize, c.chunkCount, index)});
        }
        if (m_network && !missing.isEmpty())
            m_network->setChunkCursor(c.filePk, (missing.last() + 1) % c.chunkCount);
    }
    return plans;
}

bool KivsXferService::preparePull(const XferChunkPlan &plan, PeerNodeConfig *peer, QString *destPath,
                                  QString *err) const
{
    if (!peerForNode(plan.srcNode, peer)) {
        kivsSetErr(err, QStringLiteral("peer_not_found"));
        return false;
    }
    QString reservationId;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT COALESCE(storage_reservation_id, '') FROM task WHERE id=? AND tenant_id=? AND "
                                 "task_id=?"),
                  {plan.taskPk, plan.tenantId, plan.taskId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("storage_metadata_unavailable:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("storage_metadata_unavailable"));
            return false;
        }
        reservationId = q.value(0).toString();
    }
    KivsStorageCapacity capacity(m_config, m_db);
    KivsStorageError refusal;
    if (!capacity.validateReservation(reservationId, plan.tenantId, plan.taskId, QStringLiteral("data"),
                                      plan.chunkLength, &refusal)) {
        bool cured = false;
        if (KivsStorageCapacity::isRefreshableReservationError(refusal.code)) {
            KivsStoragePeakPlan need;
            need.bytesByRole.insert(QStringLiteral("data"), plan.chunkLength);
            need.inodesByRole.insert(QStringLiteral("data"), 1);
            const KivsStorageReservation renewed = capacity.refreshTaskReservation(
                plan.taskPk, QStringLiteral("cross_node_receive_chunk"), need, 86400);
            if (!renewed.reservationId.isEmpty() && !renewed.error.isSet())
                cured = true;
            else
                refusal = renewed.error;
        }
        if (!cured) {
            if (refusal.code.isEmpty())
                refusal.code = QStringLiteral("storage_metadata_unavailable");
            if (!scheduleStorageWait(plan.taskPk, targetStorageError(refusal), err))
                return false;
            kivsSetErr(err, kStorageWaitScheduled);
            return false;
        }
    }
    *destPath = chunkPath(m_config, plan.srcNode, tenantStorageSegment(plan.tenantId), plan.taskId, plan.fileId,
                          plan.chunkIndex);
    return true;
}

bool KivsXferService::recordPulledChunk(const XferChunkPlan &plan, QString *err) const
{
    // The chunk is recorded before the task's retry state is cleared: a chunk that cannot be
    // recorded must go on counting failures, or it would be pulled for ever.
    if (!KivsChunkRecorder(m_config, m_db).recordChunk(plan.taskPk, plan.filePk, plan.chunkIndex, err))
        return false;
    // The last chunk may let the finalize worker finish the task before its retry state is
    // cleared here; a task that moved on needs no clearing.
    QString clearErr;
    if (!clearTaskRetry(plan.taskPk, &clearErr) && clearErr != QLatin1String("xfer_retry_clear_state_conflict")) {
        kivsSetErr(err, clearErr);
        return false;
    }
    return upsertXferDiagnostic(m_db, plan.taskPk, plan.filePk, plan.srcNode, QStringLiteral("chunk_pulled"), QString(),
                                0, 0, err);
}

void KivsXferService::pullChunks(const QList<XferChunkPlan> &plans, QStringList *errors) const
{
    errors->clear();
    for (int i = 0; i < plans.size(); ++i)
        errors->append(QString());

    struct InFlight {
        int index = 0;
        QString path;
        std::unique_ptr<XferExchange> exchange;
        QNetworkReply *reply = nullptr;
    };
    std::vector<InFlight> flights;
    // A task put into a storage wait is not asked again for its other chunks in this pass.
    QSet<qint64> waiting;
    for (int i = 0; i < plans.size(); ++i) {
        const XferChunkPlan &plan = plans.at(i);
        QString &e = (*errors)[i];
        if (waiting.contains(plan.taskPk)) {
            e = kStorageWaitScheduled;
            continue;
        }
        PeerNodeConfig peer;
        QString path;
        if (!preparePull(plan, &peer, &path, &e)) {
            if (e == kStorageWaitScheduled)
                waiting.insert(plan.taskPk);
            continue;
        }
        QNetworkRequest request{QUrl(peerChunkUrl(peer.fileBase, plan.corpId, plan.taskId, plan.fileId,
                                                  plan.chunkIndex))};
        request.setRawHeader("X-Kiv-Storage-Admission", "v1");
        auto exchange = std::make_unique<XferExchange>(m_config, m_network, peer);
        if (!exchange->prepare(&request, &e))
            continue;
        QNetworkReply *reply = exchange->manager()->get(request);
        flights.push_back(InFlight{i, path, std::move(exchange), reply});
    }

    // Each reply is stored and recorded as it comes in; the wait ends when all are in, or when no
    // reply came in for the pull time-out.
    std::vector<InFlight *> pending;
    for (InFlight &f : flights)
        pending.push_back(&f);
    while (!pending.empty()) {
        bool progressed = false;
        for (auto it = pending.begin(); it != pending.end();) {
            InFlight *f = *it;
            if (!f->reply->isFinished()) {
                ++it;
                continue;
            }
            const XferChunkPlan &plan = plans.at(f->index);
            QString &e = (*errors)[f->index];
            const XferExchangeResult r = f->exchange->finish(f->reply, false, "chunk_pull_timeout");
            if (storeChunkReply(r, plan.chunkLength, f->path, &e))
                recordPulledChunk(plan, &e);
            it = pending.erase(it);
            progressed = true;
        }
        if (pending.empty() || progressed)
            continue;
        QList<QNetworkReply *> replies;
        for (InFlight *f : pending)
            replies.append(f->reply);
        if (kivsXferWaitForAnyReply(replies, kChunkPullTimeoutMs))
            continue;
        for (auto it = pending.begin(); it != pending.end();) {
            InFlight *f = *it;
            if (f->reply->isFinished()) {
                ++it;
                continue;
            }
            (*errors)[f->index] = f->exchange->finish(f->reply, true, "chunk_pull_timeout").error;
            it = pending.erase(it);
        }
    }
}

bool KivsXferService::pullChunk(const XferChunkPlan &plan, QString *err) const
{
    QStringList errors;
    pullChunks({plan}, &errors);
    const QString e = errors.value(0);
    if (e.isEmpty())
        return true;
    kivsSetErr(err, e);
    return false;
}

bool KivsXferService::downloadChunkFromPeer(const PeerNodeConfig &peer, const QString &corpId, const QString &taskId,
                                            const QString &fileId, qint32 chunkIndex, qint64 expectedLength,
                                            const QString &destPath, QString *err) const
{
    QNetworkRequest request{QUrl(peerChunkUrl(peer.fileBase, corpId, taskId, fileId, chunkIndex))};
    request.setRawHeader("X-Kiv-Storage-Admission", "v1");
    XferExchange exchange(m_config, m_network, peer);
    if (!exchange.prepare(&request, err))
        return false;
    QNetworkReply *reply = exchange.manager()->get(request);
    const bool finished = kivsXferWaitForReplies({reply}, kChunkPullTimeoutMs);
    const XferExchangeResult r = exchange.finish(reply, !finished, "chunk_pull_timeout");
    return storeChunkReply(r, expectedLength, destPath, err);
}

int KivsXferService::pullMissingChunks(int limit, QString *err) const
{
    const QList<XferChunkPlan> plans = nextMissingChunks(limit, err);
    if (plans.isEmpty())
        return err && !err->isEmpty() ? -1 : 0;
    QStringList errors;
    pullChunks(plans, &errors);
    int pulled = 0;
    // One counted failure per task and pass, whatever number of its chunks failed: with several
    // chunks in flight, one outage of a peer must not use up a task's retries in a single pass.
    QSet<qint64> counted;
    for (int i = 0; i < plans.size(); ++i) {
        const QString &e = errors.at(i);
        if (e.isEmpty()) {
            ++pulled;
            continue;
        }
        if (e == kStorageWaitScheduled || isSqliteLockedError(e) || counted.contains(plans.at(i).taskPk))
            continue;
        counted.insert(plans.at(i).taskPk);
        if (!scheduleRetry(plans.at(i).taskPk, e, err))
            return -1;
    }
    return pulled;
}

int KivsXferService::pullNextMissingChunks(QString *err) const
{
    return pullMissingChunks(m_config.xfer.globalConcurrentChunks, err);
}
