// The destination's chunk pulls: the files of this node's mirror tasks that still miss chunks are
// claimed, their missing chunks planned up to the pass's limit and fetched from the source node's
// file channel (through the source's front proxy, which asks the source server before serving
// each chunk), within the task's storage reservation. A fetched chunk is written atomically under
// this node's data root, synced, and then handed to the shared chunk recorder, which verifies and
// counts it; the finalize worker assembles a complete file.
//
// A pass keeps up to its limit of pulls in flight: each reply is written as soon as it is in,
// synced by a thread of its own and recorded after, and its place goes at once to the next
// missing chunk, so the pulls never wait for the slowest of a batch nor for the disk. The requests spread over the peer's kept managers (one per six pulls, the
// connections Qt opens per host and manager) and their kept-alive connections. A chunk's bytes
// go to its temporary file as they arrive, so writing overlaps the transfer.
#include "xfer/kivs_xfer_puller.h"
#include "xfer/kivs_xfer_retries.h"
#include "xfer/kivs_xfer_sender.h"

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
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHash>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>
#include <QThread>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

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

// A chunk's body written to its temporary file as it arrives, so the disk write runs while the
// rest of the chunk (and the other pulls) are still on the wire, and no chunk-sized buffer is
// built. Nothing is ever left at `path` but a whole chunk of a reply that passed every check:
// the temporary is renamed over it by commit(), and removed otherwise.
class PulledChunkFile {
public:
    PulledChunkFile(const QString &path, qint64 expectedLength)
        : m_path(path)
        , m_expected(expectedLength)
    {
    }
    ~PulledChunkFile() { detach(); }
    PulledChunkFile(const PulledChunkFile &) = delete;
    PulledChunkFile &operator=(const PulledChunkFile &) = delete;

    const QString &path() const { return m_path; }

    // The reply's bytes go to this file as they come in, until detach().
    void attach(QNetworkReply *reply)
    {
        m_connection = QObject::connect(reply, &QIODevice::readyRead, reply, [this, reply] { take(reply); });
    }
    void detach() { QObject::disconnect(m_connection); }

    // Takes what the reply has in: written while it is a successful answer within the expected
    // length, counted (and dropped) otherwise.
    void take(QNetworkReply *reply)
    {
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        const bool wanted = status >= 200 && status <= 299;
        thread_local QByteArray buffer(256 * 1024, Qt::Uninitialized);
        for (;;) {
            const qint64 n = reply->read(buffer.data(), buffer.size());
            if (n <= 0)
                return;
            if (wanted)
                append(buffer.constData(), n);
        }
    }

    void append(const char *data, qint64 size)
    {
        m_received += size;
        if (!m_error.isEmpty() || m_received > m_expected)
            return;
        if (!m_file && !open())
            return;
        if (m_file->write(data, size) != size)
            m_error = QStringLiteral("chunk_pull_write_failed:%1:%2").arg(m_path, m_file->error());
    }

    // The finished reply judged, in order: status, length, then the bytes on disk; true once the
    // chunk stands at its path.
    bool commit(const XferExchangeResult &r, QString *err)
    {
        if (!r.error.isEmpty()) {
            kivsSetErr(err, r.error);
            return false;
        }
        if (r.status < 200 || r.status > 299 || r.networkError) {
            kivsSetErr(err, QStringLiteral("chunk_pull_http_%1").arg(r.status));
            return false;
        }
        append(r.body.constData(), r.body.size());
        if (m_received != m_expected) {
            kivsSetErr(err, QStringLiteral("chunk_pull_bad_size"));
            return false;
        }
        // An empty chunk had no bytes to open its file with.
        if (m_error.isEmpty() && !m_file)
            open();
        if (!m_error.isEmpty()) {
            kivsSetErr(err, m_error);
            return false;
        }
        if (!m_file->commit(false)) {
            kivsSetErr(err, QStringLiteral("chunk_pull_commit_failed:%1:%2").arg(m_path, m_file->error()));
            return false;
        }
        return true;
    }

private:
    bool open()
    {
        const QString dir = QFileInfo(m_path).absolutePath();
        if (!kivsMakeFolders(dir, KivsFileAccess::ProxyGroup)) {
            m_error = QStringLiteral("chunk_pull_dir_failed:%1").arg(dir);
            return false;
        }
        auto file = std::make_unique<KivsAtomicFileWriter>(m_path, KivsFileAccess::OwnerOnly);
        if (!file->open()) {
            m_error = QStringLiteral("chunk_pull_open_failed:%1:%2").arg(m_path, file->error());
            return false;
        }
        m_file = std::move(file);
        return true;
    }

    QString m_path;
    QMetaObject::Connection m_connection;
    qint64 m_expected = 0;
    qint64 m_received = 0;
    std::unique_ptr<KivsAtomicFileWriter> m_file;
    QString m_error;
};

// Makes stored chunks durable off the pull's own thread: a chunk is recorded as received only once
// its bytes and its name are on the disk, else a power cut could leave a recorded chunk empty and
// its file failing its digest for good. The pulls go on meanwhile, so the syncs cost the transfer
// little; chunks stored while a round of syncs runs go together in the next, sharing the sync of
// their folder. The thread starts with the first chunk, so a pass with nothing to pull starts
// none; when no thread can be started (the process at its task limit) the chunks are synced on the
// pull's own thread instead, slower but as safe.
class ChunkSyncer {
public:
    ChunkSyncer() = default;
    ~ChunkSyncer()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }
    ChunkSyncer(const ChunkSyncer &) = delete;
    ChunkSyncer &operator=(const ChunkSyncer &) = delete;

    void add(qint64 key, const QString &path)
    {
        Item item{key, QFile::encodeName(path)};
        if (!m_started && !m_inline) {
            try {
                m_thread = std::thread([this] { loop(); });
                m_started = true;
            } catch (const std::system_error &e) {
                m_inline = true;
                qWarning("chunk sync thread could not start (%s): syncing on the pull's thread", e.what());
            }
        }
        if (m_inline) {
            const QList<QPair<qint64, QString>> results = syncRound({std::move(item)});
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.append(results);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_queue.push_back(std::move(item));
        }
        m_wake.notify_all();
    }
    // The chunks synced since the last call, each with its failure ("" when durable).
    QList<QPair<qint64, QString>> takeDone()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        QList<QPair<qint64, QString>> out;
        out.swap(m_done);
        return out;
    }
    // Waits up to `ms` for a chunk to be synced.
    void waitSome(int ms)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_doneWake.wait_for(lock, std::chrono::milliseconds(ms), [this] { return !m_done.isEmpty(); });
    }

private:
    struct Item {
        qint64 key;
        QByteArray path;
    };

    static int syncPath(const QByteArray &path, bool folder)
    {
        const int fd = ::open(path.constData(), (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
        if (fd < 0)
            return errno;
        int rc = 0;
        do {
            rc = folder ? ::fsync(fd) : ::fdatasync(fd);
        } while (rc != 0 && errno == EINTR);
        const int e = rc != 0 ? errno : 0;
        ::close(fd);
        return e;
    }

    static QList<QPair<qint64, QString>> syncRound(const std::vector<Item> &round)
    {
        QHash<QByteArray, int> folders;
        QList<QPair<qint64, QString>> results;
        for (const Item &item : round) {
            const int fileErr = syncPath(item.path, false);
            const QByteArray folder = item.path.left(item.path.lastIndexOf('/'));
            if (!folders.contains(folder))
                folders.insert(folder, syncPath(folder, true));
            const int e = fileErr != 0 ? fileErr : folders.value(folder);
            results.append({item.key, e == 0 ? QString()
                                             : QStringLiteral("chunk_pull_sync_failed:%1:%2")
                                                   .arg(QFile::decodeName(item.path), kivsErrnoText(e))});
        }
        return results;
    }

    void loop()
    {
        for (;;) {
            std::vector<Item> round;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_wake.wait(lock, [this] { return m_stop || !m_queue.empty(); });
                if (m_queue.empty())
                    return;
                round.swap(m_queue);
            }
            const QList<QPair<qint64, QString>> results = syncRound(round);
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_done.append(results);
            }
            m_doneWake.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_doneWake;
    std::vector<Item> m_queue;
    QList<QPair<qint64, QString>> m_done;
    bool m_stop = false;
    // Touched only by the pull's thread.
    bool m_started = false;
    bool m_inline = false;
    std::thread m_thread;
};

// The finished reply's last bytes taken, the reply read and let go, the chunk judged and stored.
bool finishChunk(XferExchange &exchange, QNetworkReply *reply, PulledChunkFile &file, QString *err)
{
    file.take(reply);
    file.detach();
    return file.commit(exchange.finish(reply, false, "chunk_pull_timeout"), err);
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

KivsXferPuller::KivsXferPuller(const KivsConfig &config, QSqlDatabase db) : m_config(config), m_db(db) {}

QList<XferChunkPlan> KivsXferPuller::nextMissingChunks(int limit, QString *err) const
{
    return nextMissingChunks(limit, {}, err);
}

QList<XferChunkPlan> KivsXferPuller::nextMissingChunks(int limit, const QSet<QPair<qint64, qint32>> &skip,
                                                       QString *err) const
{
    QList<FileCandidate> candidates;
    {
        // Every tick reads through the partial index of the rows waiting for this pass. Left to
        // itself, the planner may scan the whole task history once ANALYZE has run. A file with all
        // its chunks waits for its finalisation, not for this pass, and takes no place in its window.
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.id, t.src_node, t.tenant_id, t.corp_id, t.task_id, tf.id, tf.file_id, tf.size, "
                                 "tf.chunk_size, tf.chunk_cnt, tf.chunk_bitmap, tf.chunk_fin_cnt FROM task t INDEXED BY "
                                 "idx_task_xfer_pull_wait JOIN "
                                 "task_file tf ON tf.task_pk=t.id WHERE t.local_node=? AND t.src_node<>? AND "
                                 "t.stage='X' AND t.status IN ('W','R') AND t.cancelled_at IS NULL AND "
                                 "(t.next_retry_at IS NULL OR t.next_retry_at<=CAST(strftime('%s','now') AS INTEGER)) "
                                 "AND t.retry_count<? AND tf.status IN ('W','R') AND tf.chunk_fin_cnt<tf.chunk_cnt "
                                 "ORDER BY t.id, tf.id LIMIT 20"),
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
        int skipped = 0;
        for (const auto &pair : skip)
            skipped += pair.first == c.filePk ? 1 : 0;
        QList<qint32> missing =
            xferMissingChunks(c.bitmap, c.chunkCount, start, effective - int(plans.size()) + skipped);
        missing.removeIf([&](qint32 index) { return skip.contains({c.filePk, index}); });
        if (missing.size() > effective - plans.size())
            missing.resize(effective - plans.size());
        for (qint32 index : missing) {
            plans.append(XferChunkPlan{c.taskPk, c.filePk, c.srcNode, c.tenantId, c.corpId, c.taskId, c.fileId, index,
                                       chunkLengthOf(c.size, c.chunkSize, c.chunkCount, index)});
        }
        if (m_network && !missing.isEmpty())
            m_network->setChunkCursor(c.filePk, (missing.last() + 1) % c.chunkCount);
    }
    return plans;
}

bool KivsXferPuller::preparePull(const XferChunkPlan &plan, PeerNodeConfig *peer, QString *destPath, QString *err) const
{
    const KivsXferRetries retries(m_config, m_db);
    if (!KivsXferSender(m_config, m_db).peerForNode(plan.srcNode, peer)) {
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
            if (!retries.scheduleStorageWait(plan.taskPk, targetStorageError(refusal), err))
                return false;
            kivsSetErr(err, kStorageWaitScheduled);
            return false;
        }
    }
    *destPath = chunkPath(m_config, plan.srcNode, tenantStorageSegment(plan.tenantId), plan.taskId, plan.fileId,
                          plan.chunkIndex);
    return true;
}

bool KivsXferPuller::recordPulledChunk(const XferChunkPlan &plan, QString *err) const
{
    const KivsXferRetries retries(m_config, m_db);
    // The chunk is recorded before the task's retry state is cleared: a chunk that cannot be
    // recorded must go on counting failures, or it would be pulled for ever.
    if (!KivsChunkRecorder(m_config, m_db).recordSyncedChunk(plan.taskPk, plan.filePk, plan.chunkIndex, err))
        return false;
    // The last chunk may let the finalize worker finish the task before its retry state is
    // cleared here; a task that moved on needs no clearing.
    QString clearErr;
    if (!retries.clearTaskRetry(plan.taskPk, &clearErr) && clearErr != QLatin1String("xfer_retry_clear_state_conflict")) {
        kivsSetErr(err, clearErr);
        return false;
    }
    return upsertXferDiagnostic(m_db, plan.taskPk, plan.filePk, plan.srcNode, QStringLiteral("chunk_pulled"), QString(),
                                0, 0, err);
}

void KivsXferPuller::runPullPool(int limit, const std::function<QList<XferChunkPlan>(int)> &more,
                                 const std::function<void(const XferChunkPlan &, const QString &)> &done) const
{
    struct InFlight {
        XferChunkPlan plan;
        std::unique_ptr<XferExchange> exchange;
        QNetworkReply *reply = nullptr;
        std::unique_ptr<PulledChunkFile> file;
    };
    const int slots = std::max(1, limit);
    const int lanes = (slots + KivsXferNetwork::kConnectionsPerManager - 1) / KivsXferNetwork::kConnectionsPerManager;
    const auto stopping = [] { return QThread::currentThread()->isInterruptionRequested(); };
    std::list<InFlight> flights;
    // A task put into a storage wait is not asked again for its other chunks in this pass.
    QSet<qint64> waiting;
    int started = 0;
    const auto begin = [&](const XferChunkPlan &plan) {
        if (waiting.contains(plan.taskPk))
            return done(plan, kStorageWaitScheduled);
        PeerNodeConfig peer;
        QString path;
        QString e;
        if (!preparePull(plan, &peer, &path, &e)) {
            if (e == kStorageWaitScheduled)
                waiting.insert(plan.taskPk);
            return done(plan, e);
        }
        QNetworkRequest request{QUrl(peerChunkUrl(peer.fileBase, plan.corpId, plan.taskId, plan.fileId,
                                                  plan.chunkIndex))};
        request.setRawHeader("X-Kiv-Storage-Admission", "v1");
        auto exchange = std::make_unique<XferExchange>(m_config, m_network, peer, started++ % lanes);
        if (!exchange->prepare(&request, &e))
            return done(plan, e);
        QNetworkReply *reply = exchange->manager()->get(request);
        auto file = std::make_unique<PulledChunkFile>(path, plan.chunkLength);
        file->attach(reply);
        flights.push_back(InFlight{plan, std::move(exchange), reply, std::move(file)});
    };
    const auto refill = [&] {
        // A plan that fails before its request leaves its slot free: ask again while the slots
        // are not full and the last plans started.
        for (;;) {
            const int free = slots - int(flights.size());
            if (free <= 0 || stopping())
                return;
            const QList<XferChunkPlan> next = more(free);
            const size_t before = flights.size();
            for (const XferChunkPlan &plan : next)
                begin(plan);
            // Nothing more, or nothing of it could start: the next chance is the next reply.
            if (flights.size() == before)
                return;
        }
    };
    // Stored chunks wait here for their sync, then are recorded.
    ChunkSyncer syncer;
    QHash<qint64, XferChunkPlan> syncing;
    qint64 nextSync = 0;
    const auto recordSynced = [&] {
        bool any = false;
        for (const auto &[key, syncErr] : syncer.takeDone()) {
            const XferChunkPlan plan = syncing.take(key);
            QString e = syncErr;
            if (e.isEmpty())
                recordPulledChunk(plan, &e);
            done(plan, e);
            any = true;
        }
        return any;
    };
    refill();
    // Each reply is stored as it comes in and recorded once synced; the wait ends when all are
    // in, or when no reply came in for the pull time-out.
    QElapsedTimer sinceReply;
    sinceReply.start();
    while (!flights.empty() || !syncing.isEmpty()) {
        bool progressed = recordSynced();
        for (auto it = flights.begin(); it != flights.end();) {
            if (!it->reply->isFinished()) {
                ++it;
                continue;
            }
            // The chunk's bytes are in its file by now; its slot goes to the next chunk before it
            // is synced and recorded, so the peer keeps sending meanwhile.
            QString e;
            const bool stored = finishChunk(*it->exchange, it->reply, *it->file, &e);
            const XferChunkPlan plan = it->plan;
            const QString path = it->file->path();
            it = flights.erase(it);
            refill();
            if (stored) {
                syncing.insert(nextSync, plan);
                syncer.add(nextSync++, path);
            } else {
                done(plan, e);
            }
            progressed = true;
            sinceReply.restart();
        }
        if (progressed)
            continue;
        if (stopping()) {
            // The node is shutting down: what is still on its way is dropped, and counts as no
            // failed attempt; the chunks stay missing and are pulled again after the restart.
            // Chunks already stored are recorded once synced.
            for (InFlight &f : flights) {
                f.file->detach();
                f.exchange->finish(f.reply, true, "chunk_pull_interrupted");
                done(f.plan, XferPullInterrupted);
            }
            flights.clear();
            while (!syncing.isEmpty()) {
                syncer.waitSome(100);
                recordSynced();
            }
            break;
        }
        if (flights.empty()) {
            syncer.waitSome(100);
            continue;
        }
        QList<QNetworkReply *> replies;
        for (const InFlight &f : flights)
            replies.append(f.reply);
        // While chunks wait for their sync the wait is short, so they are recorded soon after it.
        const int left = int(std::max<qint64>(1, kChunkPullTimeoutMs - sinceReply.elapsed()));
        if (kivsXferWaitForAnyReply(replies, syncing.isEmpty() ? left : std::min(left, 5)) || stopping()
            || sinceReply.elapsed() < kChunkPullTimeoutMs)
            continue;
        for (auto it = flights.begin(); it != flights.end();) {
            if (it->reply->isFinished()) {
                ++it;
                continue;
            }
            it->file->detach();
            const QString e = it->exchange->finish(it->reply, true, "chunk_pull_timeout").error;
            const XferChunkPlan plan = it->plan;
            it = flights.erase(it);
            done(plan, e);
        }
    }
}

void KivsXferPuller::pullChunks(const QList<XferChunkPlan> &plans, QStringList *errors) const
{
    errors->clear();
    QHash<QPair<qint64, qint32>, QList<int>> positions;
    for (int i = 0; i < plans.size(); ++i) {
        errors->append(QString());
        positions[{plans.at(i).filePk, plans.at(i).chunkIndex}].append(i);
    }
    bool handedOut = false;
    runPullPool(
        int(plans.size()),
        [&](int) {
            if (handedOut)
                return QList<XferChunkPlan>();
            handedOut = true;
            return plans;
        },
        [&](const XferChunkPlan &plan, const QString &e) {
            QList<int> &at = positions[{plan.filePk, plan.chunkIndex}];
            if (!at.isEmpty())
                (*errors)[at.takeFirst()] = e;
        });
}

bool KivsXferPuller::pullChunk(const XferChunkPlan &plan, QString *err) const
{
    QStringList errors;
    pullChunks({plan}, &errors);
    const QString e = errors.value(0);
    if (e.isEmpty())
        return true;
    kivsSetErr(err, e);
    return false;
}

bool KivsXferPuller::downloadChunkFromPeer(const PeerNodeConfig &peer, const QString &corpId, const QString &taskId,
                                           const QString &fileId, qint32 chunkIndex, qint64 expectedLength,
                                           const QString &destPath, QString *err) const
{
    QNetworkRequest request{QUrl(peerChunkUrl(peer.fileBase, corpId, taskId, fileId, chunkIndex))};
    request.setRawHeader("X-Kiv-Storage-Admission", "v1");
    XferExchange exchange(m_config, m_network, peer);
    if (!exchange.prepare(&request, err))
        return false;
    QNetworkReply *reply = exchange.manager()->get(request);
    PulledChunkFile file(destPath, expectedLength);
    file.attach(reply);
    if (kivsXferWaitForReplies({reply}, kChunkPullTimeoutMs))
        return finishChunk(exchange, reply, file, err);
    file.detach();
    kivsSetErr(err, exchange.finish(reply, true, "chunk_pull_timeout").error);
    return false;
}

int KivsXferPuller::pullMissingChunks(int limit, QString *err) const
{
    const KivsXferRetries retries(m_config, m_db);
    QElapsedTimer pass;
    pass.start();
    QSet<QPair<qint64, qint32>> seen; // pulled, failed or in flight in this pass
    QSet<qint64> stoppedTasks;        // a failed pull or a storage wait: no more pulls this pass
    QList<QPair<qint64, QString>> failures;
    QString selectErr;
    int pulled = 0;
    runPullPool(
        limit,
        [&](int free) {
            QList<XferChunkPlan> plans;
            if (!selectErr.isEmpty() || pass.elapsed() > kPullPassMs)
                return plans;
            plans = nextMissingChunks(free, seen, &selectErr);
            plans.removeIf([&](const XferChunkPlan &p) { return stoppedTasks.contains(p.taskPk); });
            for (const XferChunkPlan &p : std::as_const(plans))
                seen.insert({p.filePk, p.chunkIndex});
            return plans;
        },
        [&](const XferChunkPlan &plan, const QString &e) {
            if (e.isEmpty()) {
                ++pulled;
                return;
            }
            stoppedTasks.insert(plan.taskPk);
            if (e != kStorageWaitScheduled && e != XferPullInterrupted && !isSqliteLockedError(e))
                failures.append({plan.taskPk, e});
        });
    if (!selectErr.isEmpty()) {
        kivsSetErr(err, selectErr);
        if (pulled == 0 && failures.isEmpty())
            return -1;
    }
    // One counted failure per task and pass, whatever number of its chunks failed: with several
    // chunks in flight, one outage of a peer must not use up a task's retries in a single pass.
    QSet<qint64> counted;
    for (const auto &[taskPk, e] : std::as_const(failures)) {
        if (counted.contains(taskPk))
            continue;
        counted.insert(taskPk);
        if (!retries.scheduleRetry(taskPk, e, err))
            return -1;
    }
    return selectErr.isEmpty() ? pulled : -1;
}

int KivsXferPuller::pullNextMissingChunks(QString *err) const
{
    return pullMissingChunks(m_config.xfer.globalConcurrentChunks, err);
}
