// KivsXferService: the cross-node transfer service. On the receiving side it answers a peer's
// transfer request and a peer's acknowledgement; the peer node id is the one node authentication
// established for the request (routes/kivs_drogon_nodes_routing_routes.cpp), never a body member.
//   kivs_xfer_reception.cpp     xferReq: descriptor checks, recipient snapshot, storage admission
//   kivs_xfer_mirror.cpp        the mirror task written in one transaction, its chunk directories
//   kivs_xfer_crypto_import.cpp a received file's crypto envelope checked and made usable here
//   kivs_xfer_ack.cpp           xferAck
//
// Tables written on reception: task, task_recipient, task_file, file_outbound_policy and, through
// the services called, task_file_crypto, the security plan tables, the content ledger and
// storage_reservation.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_storage_error.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QString>

struct KivsCryptoFileMeta;

class KivsXferService {
public:
    KivsXferService(const KivsConfig &config, QSqlDatabase db);

    // A peer's transfer request: the descriptor of a released cross-node task for this node.
    // Checks it, admits and reserves the storage of the whole task and creates the mirror task
    // (stage "X", status "W") with its recipient, files, crypto metadata and outbound policies in
    // one transaction. A task already received (same source node, tenant and task id) is answered
    // from its row with "existing" true. Reply {"taskId", "displayNo", "existing", "capabilities":
    // ["storage_admission_v1"], "storageReservationId"}.
    QJsonObject xferReq(const QString &peerNodeId, const QJsonObject &body, QString *err, int *status);
    // A peer's acknowledgement that it finished the mirror of a task this node sent.
    QJsonObject xferAck(const QString &peerNodeId, const QJsonObject &body, QString *err, int *status);

    // The id of the active account of that name in the tenant; 0 with "dst_user_not_found" or
    // "user_lookup_failed:<db>".
    qint64 activeUserId(qint64 tenantId, const QString &username, QString *err) const;
    // Creates the chunk directory "task/<src>/tenant-<id>/<task>/<file>/chunk" of every entry of
    // the file list under the data root, with its parents; "xfer_chunk_dir_create_failed:<dir>" at
    // the first that cannot be made.
    bool createChunkDirs(const QString &srcNode, qint64 tenantId, const QString &taskId, const QJsonArray &files,
                         QString *err) const;

private:
    KivsConfig m_config;
    QSqlDatabase m_db;
};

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
