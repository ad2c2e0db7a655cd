// KivsXferPuller: the receiving node's pulls of a mirror task's chunks from the source's file
// channel (kivs_xfer_pull.cpp): which chunks are missing, the checks before a chunk's bytes are
// fetched (peer, storage reservation, destination path), the pull itself, and the pool that keeps
// a pass's pulls in flight. A pulled chunk is recorded through the chunk recorder; a failure
// counts a retry or starts a storage wait through KivsXferRetries. Writes the chunk files under
// the data root and, through those services, the chunk bitmap of task_file and the task's retry
// state.
#pragma once
#include "xfer/kivs_xfer.h"

class KivsXferPuller {
public:
    KivsXferPuller(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsXferPuller(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    QList<XferChunkPlan> nextMissingChunks(int limit, QString *err) const;
    // nextMissingChunks, leaving out the (file row id, chunk index) pairs of `skip`.
    QList<XferChunkPlan> nextMissingChunks(int limit, const QSet<QPair<qint64, qint32>> &skip, QString *err) const;
    bool pullChunk(const XferChunkPlan &plan, QString *err) const;
    // Pulls the plans with up to their number of requests in flight at once (the pass's
    // concurrency); `errors` gets one text per plan, empty for a chunk pulled and recorded.
    void pullChunks(const QList<XferChunkPlan> &plans, QStringList *errors) const;
    bool downloadChunkFromPeer(const PeerNodeConfig &peer, const QString &corpId, const QString &taskId,
                               const QString &fileId, qint32 chunkIndex, qint64 expectedLength,
                               const QString &destPath, QString *err) const;
    // One pull pass with up to `limit` chunks in flight: each pull that ends is replaced at once
    // by the next missing chunk, until none is left, the pass has run `kPullPassMs`, or the node
    // shuts down. A failed chunk counts one retry of its task (at most one per task and pass;
    // none for a storage wait, a database lock, or a pull cut by this node's shutdown) and its
    // task gets no further pulls in the pass. Chunks pulled, or -1 when the selection or a
    // retry failed.
    int pullMissingChunks(int limit, QString *err) const;
    static constexpr int kPullPassMs = 5000;
    // pullMissingChunks with `globalConcurrentChunks` as the limit.
    int pullNextMissingChunks(QString *err) const;

    // The worker's kept managers and cursors; without one each pull makes its own manager.
    void setNetwork(KivsXferNetwork *network) { m_network = network; }

private:
    // The checks before a chunk's bytes are fetched: peer, reservation (renewed when it lapsed)
    // and its destination path. False with "storage_wait_scheduled" when the task went into a
    // storage wait, or another error.
    bool preparePull(const XferChunkPlan &plan, PeerNodeConfig *peer, QString *destPath, QString *err) const;
    // After the bytes are on disk: record the chunk, then clear the task's retry state, then the
    // file's diagnostic.
    bool recordPulledChunk(const XferChunkPlan &plan, QString *err) const;
    // Keeps up to `limit` pulls in flight: whenever one ends, `more(free slots)` gives the next
    // plans (an empty list: none for now). `done` gets each plan with its error, empty when it
    // was pulled and recorded. Ends when nothing is in flight and `more` gives nothing; at
    // shutdown the pulls in flight end with "chunk_pull_interrupted" and nothing new starts.
    void runPullPool(int limit, const std::function<QList<XferChunkPlan>(int)> &more,
                     const std::function<void(const XferChunkPlan &, const QString &)> &done) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsXferNetwork *m_network = nullptr;
};
