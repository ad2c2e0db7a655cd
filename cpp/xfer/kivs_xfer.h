// The cross-node transfer service, in four classes that each live for one request or one worker
// tick on the caller's connection:
//   KivsXferService  (this header) the receiving side of the node routes: a peer's transfer request
//                    and acknowledgement; the peer node id is the one node authentication
//                    established for the request (the node rows of
//                    routes/kivs_drogon_nodes_routing_routes.cpp), never a body member
//   KivsXferRetries  (kivs_xfer_retries.h) claims, diagnostics, retry schedules and storage waits
//   KivsXferSender   (kivs_xfer_sender.h) announcing released tasks to their destination and
//                    acknowledging finished mirrors, and the peer lookup and JSON POST they use
//   KivsXferPuller   (kivs_xfer_puller.h) chunk selection and pulls from the source's file channel
// Their files:
//   kivs_xfer_recorded.cpp      the two node routes' operations with their audit records
//   kivs_xfer_reception.cpp     xferReq: descriptor checks, recipient snapshot, storage admission
//   kivs_xfer_mirror.cpp        the mirror task written in one transaction, its chunk directories
//   kivs_xfer_crypto_import.cpp a received file's crypto envelope checked and made usable here
//   kivs_xfer_ack.cpp           xferAck
//   kivs_xfer_claims.cpp        claims, diagnostics, the retry schedule and its back-off
//   kivs_xfer_storage_wait.cpp  storage waits with their jittered steps and deadline
//   kivs_xfer_peer.cpp          peer lookup, endpoints, the JSON POST, per-peer network managers
//   kivs_xfer_send.cpp          requestPendingXfers: announcing released tasks to their destination
//   kivs_xfer_pull.cpp          chunk selection and pulls from the source's file channel
//   kivs_xfer_ack_send.cpp      ackFinishedReceiveTasks: a finished mirror acknowledged once
//
// KivsXferService writes on reception: task, task_recipient, task_file and, through the services
// called, file_outbound_policy (the storage layer's share policy records), task_file_crypto, the security plan tables, the content ledger and
// storage_reservation; on an acknowledgement, through the lifecycle, content ledger and archive
// services, the sent task's delivery state.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_storage_error.h"

#include <QByteArray>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QSet>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <memory>

struct KivsCryptoFileMeta;
class QNetworkAccessManager;

// One chunk to pull from a source node.
struct XferChunkPlan {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    QString fileId;
    qint32 chunkIndex = 0;
    qint64 chunkLength = 0;
};

// What outlives one transfer tick on the worker's thread: one network access manager per peer,
// so connections (and TLS sessions) to a peer are kept alive and reused across requests and
// ticks, and for each file being pulled the chunk index the next selection starts from, so a
// large file's bitmap is not scanned from its start in every pass. Both are only caches: the
// database stays the one record of what was received. Used on one thread only.
class KivsXferNetwork {
public:
    KivsXferNetwork();
    ~KivsXferNetwork();
    KivsXferNetwork(const KivsXferNetwork &) = delete;
    KivsXferNetwork &operator=(const KivsXferNetwork &) = delete;

    // The manager for `peer`, armed with the peer's outbound TLS checks. A manager is made anew
    // when the peer's settings changed, after `kManagerMaxAgeMs` (so a rotated trust state is
    // seen), and after a transport failure (forget()). A manager opens at most
    // `kConnectionsPerManager` connections to one host and queues further requests, so pulls
    // with more chunks in flight spread over several `lane`s of the peer, each a manager.
    QNetworkAccessManager *managerFor(const KivsConfig &config, const PeerNodeConfig &peer, int lane = 0);
    void forget(const PeerNodeConfig &peer);
    // Deletes the managers let go of; the worker calls it between ticks, when no reply is open.
    void releaseRetired() { m_retired.clear(); }

    // Where the next selection of a file's missing chunks begins (0 when unknown). The worker lives
    // as long as the process and finished files never come back, so past `kMaxChunkCursors` files
    // the cursors are all forgotten: a forgotten one only starts the file's next selection at 0.
    qint32 chunkCursor(qint64 filePk) const { return m_cursors.value(filePk, 0); }
    void setChunkCursor(qint64 filePk, qint32 index)
    {
        if (m_cursors.size() >= kMaxChunkCursors && !m_cursors.contains(filePk))
            m_cursors.clear();
        m_cursors.insert(filePk, index);
    }
    static constexpr int kMaxChunkCursors = 4096;

    static constexpr qint64 kManagerMaxAgeMs = 60000;
    // Qt's HTTP/1.1 connections per host and manager (fixed before Qt 6.5).
    static constexpr int kConnectionsPerManager = 6;

private:
    struct Entry;
    QHash<QString, std::shared_ptr<Entry>> m_managers;
    QList<std::shared_ptr<Entry>> m_retired;
    QHash<qint64, qint32> m_cursors;
};

class KivsXferService {
public:
    KivsXferService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsXferService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // A peer's transfer request: the descriptor of a released cross-node task for this node.
    // Checks it, admits and reserves the storage of the whole task and creates the mirror task
    // (stage "X", status "W") with its recipient, files, crypto metadata and outbound policies in
    // one transaction. A task already received (same source node, tenant and task id) is answered
    // from its row with "existing" true. Reply {"taskId", "displayNo", "existing", "capabilities":
    // ["storage_admission_v1"], "storageReservationId"}.
    QJsonObject xferReq(const QString &peerNodeId, const QJsonObject &body, QString *err, int *status);
    // A peer's acknowledgement that it finished the mirror of a task this node sent.
    QJsonObject xferAck(const QString &peerNodeId, const QJsonObject &body, QString *err, int *status);
    // xferReq and xferAck for the authenticated peer, each followed by its audit record, whatever
    // the outcome: "xfer.request" / "xfer.request.failure" and "xfer.ack" / "xfer.failure" (best
    // effort: a failed write is only logged and never changes the answer). The record holds the
    // whole error text, `err` only its code before the first ":".
    QJsonObject xferReqRecorded(const KivsPeerNode &peer, const QJsonObject &body, const QString &sourceIp,
                                QString *err, int *status);
    QJsonObject xferAckRecorded(const KivsPeerNode &peer, const QJsonObject &body, const QString &sourceIp,
                                QString *err, int *status);

    // The id of the active account of that name in the tenant; 0 with "dst_user_not_found" or
    // "user_lookup_failed:<db>".
    qint64 activeUserId(qint64 tenantId, const QString &username, QString *err) const;
    // Creates the chunk directory "task/<src>/tenant-<id>/<task>/<file>/chunk" of every entry of
    // the file list under the data root, with its parents; "xfer_chunk_dir_create_failed:<dir>" at
    // the first that cannot be made.
    bool createChunkDirs(const QString &srcNode, qint64 tenantId, const QString &taskId, const QJsonArray &files,
                         QString *err) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// ---- claims and diagnostics (kivs_xfer_claims.cpp) ----
// "<nodeId>:<pid>:<boot identity>" (kivsProcessBootId), so that a restarted process with the
// same process id (as in a container) is told apart from its predecessor.
QString xferClaimOwner(const KivsConfig &config);
// Claims the (task, file) pair (filePk <= 0: the task-level row) for 180 s. True when the
// database work committed; `claimed` only when this call now holds the claim.
bool claimXferWork(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QString &peerNode, const QString &workerState,
                   const QString &owner, bool *claimed, QString *err);
bool upsertXferDiagnostic(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QString &peerNode,
                          const QString &workerState, const QString &errorCode, int retryCount, qint64 nextRetryAt,
                          QString *err);
bool isSqliteLockedError(const QString &text);
// The delay before the attempt after failure number `failure` (1 for the first):
// retryDelaySec x multiplier^(failure-1), capped at one day once the multiplier applies.
qint64 xferRetryDelaySeconds(int retryDelaySec, int multiplier, int failure);
// The delay before acknowledgement attempt `failure` + 1: the retry delay (at least 1 s) capped
// at one hour.
qint64 xferAckRetryDelaySeconds(int retryDelaySec, int multiplier, int failure);
inline constexpr qint64 kXferAckRetryMaxDelaySec = 3600;

// ---- storage waits (kivs_xfer_storage_wait.cpp) ----
// The delay before the next attempt of a storage wait with `attempt` earlier refusals, before
// the deadline cut: step (300, 900, 1800, 3600 s) raised to retryAfter, jittered by -10..10 %
// derived from the task row id and the attempt, at least 60 s.
qint64 xferStorageWaitDelaySeconds(qint64 taskPk, int attempt, int retryAfterSeconds);

// ---- peers (kivs_xfer_peer.cpp) ----
inline const QString XferReqRoute = QStringLiteral("/api/v2/nodes-routing/node-transfer-requests/mutate");
inline const QString XferAckRoute = QStringLiteral("/api/v2/nodes-routing/node-transfer-requests/acknowledge");
QString peerApiEndpoint(const QString &apiBase, const QString &path);
// "<fileBase>/file-channel/v1/node-transfer/<corp>/<task>/<file>/chunk/<000000>", one trailing "/"
// of the base removed.
QString peerChunkUrl(const QString &fileBase, const QString &corpId, const QString &taskId, const QString &fileId,
                     qint32 chunkIndex);
// A refusal's storage error as the peer's failure envelope carries it.
KivsStorageError xferStorageErrorFromReply(const QJsonObject &reply);
// The missing chunks of a bitmap (bit i of byte i/8, least significant first; bytes beyond the
// end count as clear), from `start` to the end and then from 0 up to `start`, at most `limit`.
QList<qint32> xferMissingChunks(const QByteArray &bitmap, qint32 chunkCount, qint32 start, int limit);

// A pull cut by this node's own shutdown: no failed attempt of its task.
inline const QString XferPullInterrupted = QStringLiteral("chunk_pull_interrupted");

// The capability both sides of a transfer must speak.
inline const QString StorageAdmissionCapability = QStringLiteral("storage_admission_v1");
// True when `value` is an array holding the text "storage_admission_v1" exactly.
bool hasStorageAdmissionCapability(const QJsonValue &value);
// A text trimmed and read as a base-10 integer (0 when it is not one), a number converted,
// anything else 0.
qint64 jsonLongLong(const QJsonValue &value);
// An even number of characters 0-9 and a-f (the empty text passes).
bool isLowerHexBytes(const QString &text);
// "download", "previewOnly" or "disabled", exactly.
bool isAllowedPolicyMode(const QString &mode);
// A refusal for want of space as the receiving node reports it: "source_storage_space_insufficient"
// becomes "target_storage_space_insufficient" with that code's message; others unchanged.
KivsStorageError targetStorageError(const KivsStorageError &error);

// ---- Crypto envelope of a received file (kivs_xfer_crypto_import.cpp) ----
// Reads a descriptor's crypto envelope into a metadata record and its cipher path relative to the
// data root; false (outputs untouched) unless the envelope is complete and consistent.
bool cryptoMetaFromXferEnvelope(const QJsonObject &envelope, KivsCryptoFileMeta *meta, QString *cipherRelPath);
// Makes a content key wrapped by the key service usable on this node: on a node that requires the
// key service the local wrap is dropped; otherwise this node's own local wrap is added. A key
// service that cannot unwrap now is no failure: the record says what is pending. False with the
// error only when the bulk provider, the master key or the local rewrap fails.
bool rewrapCryptoMetaForReceiver(const KivsConfig &config, const QString &taskId, const QString &fileId,
                                 KivsCryptoFileMeta *meta, QString *err);
// Imports one file entry's envelope as the crypto metadata of the file row `filePk` (inside the
// mirror task's transaction): "bad_xfer_crypto_envelope" 400, "receiver_quantum_crypto_not_authorized"
// 409, the rewrap's or the metadata store's error 500. The cipher path stored is this node's own
// path of the file's cipher: the peer's path names its own volume layout (its tenant id), and
// nothing a peer sends becomes a path here.
bool importXferCryptoEnvelope(const KivsConfig &config, QSqlDatabase db, const QString &srcNode, qint64 tenantId,
                              const QString &taskId, qint64 filePk, const QJsonObject &fileEntry, QString *err,
                              int *status);
