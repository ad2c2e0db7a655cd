// KivsTaskService: the transfer-task service. It carries the operations on transfer tasks as a
// whole: creation (this node sending), clone deliveries, chunk acknowledgement and upload control,
// the transfer descriptor, views and control. The steps that own a concern of their own are
// classes beside it: downloads (KivsTaskDownloadService,
// kivs_task_download.h), finalisation (KivsTaskFinalizer, kivs_task_finalizer.h), the chunk
// recorder (KivsChunkRecorder, kivs_chunk_recorder.h) and the crypto metadata of task files
// (KivsTaskFileCrypto, kivs_task_file_crypto.h); the front proxy's file-channel decisions are
// KivsFileChannelAuth's (kivs_file_channel_auth.h). Its files:
//   kivs_task.cpp                   the frame: locked write retry, release guards, shared helpers
//   kivs_task_recipients.cpp        recipient, user and node lookups, profile snapshots, visibility rows
//   kivs_task_create.cpp            sendAdd: recipients, files, approval scenario, reservation, commit
//   kivs_task_upload.cpp            chunk acknowledgement
//   kivs_task_upload_manifest.cpp   upload capabilities, chunk manifest batch and commit, upload resume
//   kivs_task_xfer_payload.cpp      the transfer descriptor a destination node receives
//   kivs_download_operation.*       KivsDownloadOperationService, the file_download_operation rows
//
// The service is a plain value built for one request, worker tick or job from the configuration
// and that unit of work's connection, and dropped at its end; it holds nothing else, and every
// service it builds for its work (lifecycle, storage admission, content ledger, security
// pipeline, approvals) shares its connection, so their writes fall into its open transaction.
//
// Tables written here: task_display_seq and task_file_crypto (a clone's copies of its source's
// crypto rows); and through the services it calls (which folder owns which table:
// tests/layers/kivs_table_owners.txt) task, task_recipient and task_file (the storage layer's task
// factory, lifecycle and records), task_user_visibility (the administration's task visibility),
// project_workspace_resource (the storage layer's workspace records), the security plan and fact
// tables, the content ledger, storage_reservation and file_outbound_policy (a clone's copies of its
// source's policies, through the storage layer's share policy records).
//
// Writes that must survive lock contention run through runLockedDbWriteWithRetry; each write it
// repeats is one complete unit (begin, statements, commit) that leaves no transaction open when it
// fails.
#pragma once
#include "antivirus/kivs_security_pipeline.h"
#include "approval/kivs_recipient_text.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_json_writer.h"
#include "base/kivs_task_state.h"
#include "base/kivs_task_endpoint.h"
#include "content/kivs_content_values.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QString>

#include <QList>
#include <QHash>
#include <QMap>
#include <QStringList>
#include <QVariant>
#include <QVariantList>

#include <functional>
#include <optional>

struct KivsHttpRequest;
struct KivsCryptoFileMeta;
struct KivsDownloadOperation;
struct KivsDownloadOperationKey;
struct KivsCryptoFileMeta;
struct KivsRequestContext;
struct AuditEvent;
class KivsStorageCapacity;
class KivsContentLeases;
class KivsCryptoFileService;
class QSqlQuery;

class KivsTaskService;

// What one pass of the cancelled-task clean-up did.
struct KivsCancelledCleanupPass {
    int tasks = 0;         // tasks taken up
    qint64 released = 0;   // the file count of those released
    bool batchFull = false; // as many as one pass takes: more may wait
};

// When the finalize worker's clean-up reads which cancelled tasks. A task out of its grace hour
// and released stays released, so reading every cancelled task on every tick would cost time in
// proportion to the node's history for nothing. The sweep reads them all at its first pass, at
// least every ten minutes and again while such a full read finds a full batch; in between it reads
// only the tasks whose grace hour ended since the last complete full read. A task that gets
// something to release back after that (a write by hand, a restore) waits for the next full read.
class KivsCancelledTaskSweep {
public:
    static constexpr qint64 kFullReadSeconds = 600;
    // One pass at `now` (seconds since the epoch); the file count released, or -1 with `err` set
    // when the tasks could not be read or a release failed.
    qint64 run(const KivsTaskService &tasks, qint64 now, QString *err);

private:
    // When the last complete full read ran: it read every task whose grace hour had ended by then.
    std::optional<qint64> m_lastFullAt;
};

// How far the plain bytes of one task-file download are: recomputed on every call from the
// database and the volume (nothing is cached), filled by prepareDownloadPlain.
struct KivsFilePreparationState {
    bool decryptRequired = false; // stored encrypted: a prepared decrypted copy is needed
    bool ready = false;           // plain bytes are at plainPath now
    bool retryable = false;
    bool terminal = false;
    QString state = QStringLiteral("ready"); // "ready", "queued", "preparing", "retry_wait", "failed"
    QString progressMode = QStringLiteral("indeterminate");
    QString phase = QStringLiteral("ready");
    QString reasonCode;
    QString contentVersion; // "task-file-content-v1" digest of the stored content
    QString sharedJobId;    // the decrypt-on-download job, when one exists
    QString plainPath;      // absolute path of the bytes to serve
    QString plainRelPath;   // the same under the data root with a leading "/" (front proxy form)
    qint64 contentObjectId = 0;
    qint64 contentArtifactId = 0;
    qint64 workDone = 0;
    qint64 workTotal = 0;
};

// What a failed decrypt-on-download attempt tells the user and whether it may be retried.
struct KivsDownloadPreparationFailure {
    QString reasonCode;
    bool retryable = false;
};

// One file entry of a list, written, with what the list folds over its files.
struct KivsTaskFileView {
    QByteArray json;          // the entry as the lists show it, "securityPipeline" included
    KivsFilePipeline pipeline; // the entry's "securityPipeline"
    qint64 chunkCnt = 0;
    qint64 chunkFinCnt = 0;
    QString status;
    QString hashScheme;
    QString manifestState;
};

class KivsTaskService {
public:
    KivsTaskService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsTaskService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Creation ("/api/v2/transfers/outbound-transfers/create") ----
    // Creates an outbound transfer task for a signed-in tenant user: resolves and checks the
    // recipients, plans each file's chunks, chooses the approval scenario and level (with the
    // overseas filing check), checks the workspace and the tenant's policies, reserves storage,
    // then in one write transaction numbers the task and writes it with its recipients, visibility
    // rows, files, frozen security plans and content registrations; after the commit it creates
    // the chunk directories. Answers {"taskId", "displayNo", "chunkSize", "files", "approvalStatus",
    // "approvalLevel", "approvalScenario", "recipients", "recipientCount", "storageReservation"
    // (admission on), "filingId", "groupId" (when set)}. A failure leaves no task, no directory and
    // no active reservation (a chunk-directory failure after the commit cancels the task instead).
    QJsonObject sendAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // sendAdd followed by its "send.add" / "send.add.failure" audit event.
    QJsonObject sendAddRecorded(const AuthUser &user, const QJsonObject &body, const QString &sourceIp, QString *err,
                                int *status) const;
    // The next display number of a source node and tenant, counted inside the caller's write
    // transaction (a rollback gives the number back); 0 on failure with "bad_display_scope",
    // "display_seq_init_failed:<db>", "display_seq_update_failed:<db>", "display_seq_update_conflict",
    // "display_seq_read_failed:<db>".
    qint64 nextDisplaySeq(const QString &srcNode, qint64 tenantId, QString *err) const;

    // ---- Clone deliveries ("/api/v2/transfers/outbound-transfers/mutate", kivs_task_clone.cpp) ----
    // Delivers a finished, approved local task ("sourceTaskId", else "taskId") to further local
    // users ("recipients") without a new upload: one new task per recipient, born finished and
    // approved, sharing the source's content object, final or cipher file, crypto metadata, frozen
    // plan, facts and scan evidence, owned by the source's creator. Only an administrator or the
    // source's creator may. All recipients in one transaction. Answers {"sourceTaskId",
    // "deliveries": [{"taskId", "displayNo", "dst", "dstUser", "dstAddress"}], "deliveryCount"}.
    QJsonObject sendCloneDeliveries(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // sendCloneDeliveries followed by its "send.clone_deliveries" / ".failure" audit event.
    QJsonObject sendCloneDeliveriesRecorded(const AuthUser &user, const QJsonObject &body, const QString &sourceIp,
                                            QString *err, int *status) const;

    // ---- Upload ("/api/v2/transfers/outbound-transfers/...") ----
    // "acknowledge": the uploading user (creator or tenant "admin") reports one chunk written
    // through the front proxy. Body {"taskId", "fileId", "chunkIdx", "chunkLength", "chunkSha256"}
    // (length and digest required for "chunk-merkle-v1", refused for "whole-sha256-v0"). Answers
    // {"taskId", "fileId", "chunkIdx", ["chunkLength", "chunkSha256"], "chunkFinCnt", "chunkCnt",
    // "chunksVerified", "hashScheme", "manifestState", "fileDone"}. Refusals: "bad_send_ack_request"
    // 400, "forbidden" 403, "not_found" 404, the file's error 409, a recorder error (404 when it
    // names "not_found", else 409), "send_ack_query_failed:" / "send_ack_state_query_failed:" 500.
    QJsonObject sendAck(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // sendAck followed by its "send.file.complete" (file done) or "send.ack.failure" audit event.
    QJsonObject sendAckRecorded(const AuthUser &user, const QJsonObject &body, const QString &sourceIp, QString *err,
                                int *status) const;
    // "upload-capabilities": {"supportedHashSchemes", "preferredHashScheme", "chunkSize",
    // "manifestBatchLimit"}.
    QJsonObject uploadCapabilities(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "chunk-manifest/batch": up to 128 declared chunk digests of a "chunk-merkle-v1" file.
    QJsonObject chunkManifestBatch(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "chunk-manifest/commit": closes the manifest against its Merkle root and makes the file ready.
    QJsonObject chunkManifestCommit(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "resume": finds the task's files by name and size and lists the chunks still missing; a
    // committed "chunk-merkle-v1" upload is re-checked on disk and its lost chunks reopened, which
    // reads and hashes every stored chunk (the route runs it off the I/O threads).
    QJsonObject sendResume(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // ---- Transfer descriptor (kivs_task_xfer_payload.cpp) ----
    // The body of the transfer request that announces a released cross-node task to its
    // destination node: the task, the sender's and the recipients' snapshots, every file with its
    // chunk plan, digest and crypto envelope, and the task's outbound policies. Reads only. An
    // empty object with the error when the task cannot be described: "xfer_payload_task_query_failed:",
    // "task_recipient_query_failed:", "xfer_payload_file_query_failed:", a file's clean-gate code
    // ("virus_scan_unavailable" when it gave none), "xfer_payload_file_sha256_missing",
    // "xfer_payload_policy_query_failed:".
    QJsonObject xferPayloadForTask(qint64 taskPk, QString *err) const;

    // ---- Views (kivs_task_views.cpp, kivs_task_search.cpp) ----
    // "/api/v2/transfers/outbound-transfers/search" and ".../inbound-transfers/search": the
    // caller's outbound tasks sent from this node, or the tasks addressed to the caller on this
    // node, filtered by group, keyword, counterpart and creation time, newest first, each with its
    // texts, storage wait, public transfer diagnostic, file list, security-flow completion and
    // upload progress. A page costs a fixed number of queries whatever its size. Reads only.
    // Refusals: the tenant scope's, "bad_page_idx" / "bad_page_row" 400, "task_count_failed:",
    // "task_query_failed:", "task_recipient_query_failed:", the file list's errors (500).
    // The answers are written as bytes (the bytes QJsonDocument would give for the same object).
    KivsJsonBytes sendSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    KivsJsonBytes recvSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    KivsJsonBytes taskSearch(const AuthUser &user, const QJsonObject &body, bool outbound, QString *err,
                             int *status) const;
    // The file lists of many tasks, keyed by task row id, in a fixed number of queries: each task's
    // files in row order, each entry as its compact JSON text with the facts the list answers fold
    // over the files (upload progress, security-flow completion). Empty with
    // "task_file_query_failed:<db>" or the policy lookup's error.
    QHash<qint64, QList<KivsTaskFileView>> fileViewsForTasks(const QList<qint64> &taskPks, QString *err) const;
    // "/api/v2/transfers/outbound-transfers/security-pipeline-skeleton": the empty pipeline shape.
    QJsonObject securityPipelineSkeleton(const AuthUser &user, const QJsonObject &body, QString *err,
                                         int *status) const;

    // ---- Control (kivs_task_cancel.cpp, kivs_task_retry.cpp) ----
    // "/api/v2/transfers/outbound-transfers/cancel": the creator cancels an open task, closes its
    // waiting approval, caps its approval attachments' life at seven days and releases its storage
    // and content. {"taskId", "status": "C", "existing", "cleanupStatus", "cleanupTaskCount" |
    // "cleanupError"}. Refusals: "bad_task_cancel_request" 400, "not_found" 404, "forbidden" /
    // "only_sender_can_cancel" 403, "state_conflict" 409 (finished), the lifecycle's, 500s.
    QJsonObject taskCancel(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // taskCancel followed by its "task.cancel" / "task.cancel.failure" audit event.
    QJsonObject taskCancelRecorded(const AuthUser &user, const QJsonObject &body, const QString &sourceIp,
                                   QString *err, int *status) const;
    // Releases the reservation and content of one task cancelled at least `graceSeconds` ago and
    // records "cleanup.requested" once. The task's file count; 0 when it does not qualify; -1 with
    // "cancel_cleanup_query_failed:", "cancel_cleanup_reservation_release_failed:",
    // "cancel_cleanup_event_failed:" or the content ledger's error.
    qint64 cleanupCancelledTaskFiles(qint64 taskPk, qint64 graceSeconds, QString *err) const;
    // One pass of the finalize worker's last step: up to 100 tasks cancelled at or after
    // `cancelledSince` (all when unset) and over an hour before `now` that still hold a reference,
    // an artifact not yet given to reclaim or a reservation, released oldest cancellation first.
    // A task whose release fails does not hold up the ones after it. False with
    // "cancel_cleanup_query_failed:" when the tasks could not be read, else true with the first
    // release failure, if any, in `err`.
    bool cleanupCancelledTasks(qint64 now, std::optional<qint64> cancelledSince, KivsCancelledCleanupPass *pass,
                               QString *err) const;
    // "/api/v2/transfers/outbound-transfers/retry": the creator or an administrator wakes a task
    // waiting for storage, or restarts a failed task with a fresh reservation sized from what the
    // old one still lacked. Refusals: "bad_task_retry_request" 400, "not_found" 404, "forbidden" /
    // "only_sender_can_retry" 403, "storage_wait_expired" / "storage_wait_not_retryable" /
    // "state_conflict" / "task_retry_active_processing_lease" 409, "storage_metadata_unavailable" 503,
    // storage codes 507, the lifecycle's. A file that failed on its declared whole-file digest is
    // reopened: it waits for its sender to upload it again.
    QJsonObject taskRetry(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // taskRetry followed by its "task.retry" / "task.retry.failure" audit event.
    QJsonObject taskRetryRecorded(const AuthUser &user, const QJsonObject &body, const QString &sourceIp,
                                  QString *err, int *status) const;

    // ---- Lookups ----
    // An active account of exactly that name in the tenant: "dst_user_not_found" when none,
    // "user_lookup_failed:<db>" when the query fails.
    bool activeUserExists(qint64 tenantId, const QString &username, QString *err = nullptr) const;

    const KivsConfig &config() const { return m_config; }
    QSqlDatabase db() const { return m_db; }

private:
    // The preamble of the requests that name one task: the caller's tenant context and the
    // "taskId" member (a non-empty string, else 400 `badRequestCode`).
    bool readTaskRequest(const AuthUser &user, const QJsonObject &body, const QString &badRequestCode,
                         KivsRequestContext *ctx, QString *taskId, QString *err, int *status) const;
    // Writes the user-operation audit event of a recorded request (a failed write is logged, not
    // the caller's failure) and hands the operation's own error on to `err`.
    void recordOperation(const AuditEvent &ev, const QString &opErr, const char *what, QString *err) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// Repeats one complete database write while SQLite reports the database locked or busy: sleeps of
// 50, 100, ... 500 ms (then 500 ms) between at most 14 attempts. A failure of another kind is
// reported at once. `err` (may be null) receives the last failure's text; it is left untouched on
// success. `label` names the write for the caller's reading and is not part of the error.
bool runLockedDbWriteWithRetry(const QString &label, const std::function<bool(QString *)> &write, QString *err);

// Releases a storage reservation when the scope that holds it ends before the reservation has
// been handed to durable state (with `reason`, "operation_rolled_back" unless the caller names
// its own). Inert with a null service or an empty id; dismiss() once the reservation belongs to a
// committed row. Release failures are swallowed: an unreleased reservation runs out at its own
// expiry.
class KivsReservationReleaseGuard {
public:
    KivsReservationReleaseGuard(KivsStorageCapacity *capacity, const QString &reservationId,
                                const QString &reason = QStringLiteral("operation_rolled_back"))
        : m_capacity(capacity)
        , m_reservationId(reservationId)
        , m_reason(reason)
    {
    }
    ~KivsReservationReleaseGuard();
    KivsReservationReleaseGuard(const KivsReservationReleaseGuard &) = delete;
    KivsReservationReleaseGuard &operator=(const KivsReservationReleaseGuard &) = delete;

    void dismiss() { m_dismissed = true; }

private:
    KivsStorageCapacity *m_capacity = nullptr;
    QString m_reservationId;
    QString m_reason;
    bool m_dismissed = false;
};

// Releases a processing lease ("scope_finished") when its scope ends; emptying the id disarms it.
class KivsProcessingLeaseGuard {
public:
    KivsProcessingLeaseGuard(const KivsContentLeases *leases, const QString &leaseId)
        : m_leases(leases)
        , m_leaseId(leaseId)
    {
    }
    ~KivsProcessingLeaseGuard();
    KivsProcessingLeaseGuard(const KivsProcessingLeaseGuard &) = delete;
    KivsProcessingLeaseGuard &operator=(const KivsProcessingLeaseGuard &) = delete;

    QString &leaseId() { return m_leaseId; }

private:
    const KivsContentLeases *m_leases = nullptr;
    QString m_leaseId;
};

// ---- Shared helpers of the task service (no state) ----

// Exactly 64 characters of 0-9 and a-f; nothing trimmed, upper-case digits refused.
bool isLowerHexSha256(const QString &text);
// Undefined or null: `def`; a number rounded to the nearest integer; true 1, false 0; a text
// holding a decimal integer; anything else 0.
qint64 jsonInteger(const QJsonValue &value, qint64 def);
// The strings of an array member, trimmed, blank ones and non-strings dropped, in order.
QJsonArray stringArray(const QJsonObject &object, const QString &key);
QString jsonCompact(const QJsonObject &object);
QString b64(const QByteArray &bytes);
// The trimmed text cut before its first ":" (when that is not the first character).
QString baseErrorCode(const QString &error);
// "ROLLBACK" on the connection, any failure ignored.
void rollbackSql(QSqlDatabase db);
// "workspace_closed" for the status "closed", else "workspace_not_active".
QString kivsWorkspaceInactiveErrCode(const QString &status);
// One of the seven approval-workflow errors that no retry can cure (by base code).
bool isPermanentApprovalWorkflowError(const QString &error);

// ---- Downloads ----

// Where a task file's bytes are: the absolute path, the same under the data root for the front
// proxy, and the content artifact (0 when the ledger has none).
struct KivsTaskFileLocation {
    QString path;
    QString proxyPath;
    qint64 artifactId = 0;
};
// The readable artifact of one of `types` of the file (content ledger), else `fallback` with
// artifact id 0. Whether the path exists is the caller's check.
bool resolveTaskFileArtifact(const KivsConfig &config, QSqlDatabase db, qint64 filePk,
                             const QList<KivsArtifactType> &types, const KivsTaskFileLocation &fallback,
                             KivsTaskFileLocation *found, QString *err);
// Adds owner read/write and group read (the front proxy reads through the group);
// "download_chmod_failed:<path>".
bool makeDownloadReadable(const QString &path, QString *err = nullptr);
// The public reason and retry decision of a decrypt-on-download failure text.
KivsDownloadPreparationFailure classifyDownloadPreparationFailure(const QString &failure);
// Who may read a transfer task: a tenant administrator, the task's creator, its destination user
// on this node, or a recipient row on this node. The destination user counts only when the task's
// destination node is `nodeId` and the caller is of the task's tenant, so a local user who shares a
// remote recipient's name is no reader. A failed query refuses.
bool userCanReadTask(QSqlDatabase db, qint64 taskPk, qint64 taskTenantId, qint64 creatorUserId,
                     const QString &dstUser, const QString &dstNode, const QString &nodeId, const AuthUser &user);
// Whether the caller sent the task: its creator, on the node it was sent from. A task received from
// another node records its local recipient as creator, who is no sender of it.
bool userIsTaskSender(qint64 creatorUserId, const QString &srcNode, const QString &nodeId, const AuthUser &user);
// What every download check of one task file starts from: its task and file row.
struct KivsTaskFileDownloadFacts {
    qint64 taskPk = 0;
    qint64 tenantId = 0;
    qint64 creatorUserId = 0;
    qint64 filePk = 0;
    QString srcNode;
    QString dstUser;
    QString dstNode;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    QString approvalStatus; // NULL reads as "approved"
    KivsTaskStatus fileStatus = KivsTaskStatus::Other;
    QString fileErrorCode;
    bool cancelled = false;
};
// The row of (tenant, task id, file id); false only when the query failed (its database error in
// `dbErr`), `found` telling whether the row exists.
bool kivsLoadTaskFileDownloadFacts(QSqlDatabase db, qint64 tenantId, const QString &taskId, const QString &fileId,
                                   KivsTaskFileDownloadFacts *facts, bool *found, QString *dbErr);
// The outbound policy governing one task file as the task views show it; empty when none (or on a
// failed query, with "task_file_policy_query_failed:<db>").
QJsonObject outboundPolicyForTaskFile(QSqlDatabase db, qint64 taskPk, const QString &fileId, QString *err);
// One file_outbound_policy row as the summary reads it.
struct KivsOutboundPolicyRow {
    QString policyId;
    qint64 tenantId = 0;
    QString permissionMode;
    qint64 extractCountLimit = 0;
    qint64 extractCountUsed = 0;
    QVariant validFrom;  // NULL when open
    QVariant validUntil; // NULL when open
    bool encryptionRequired = false;
    bool revoked = false;
    QString approvalStatus;
};
// The row from ten columns starting at `first`: policy_id, tenant_id, permission_mode,
// extract_count_limit, extract_count_used, valid_from, valid_until, encryption_required,
// revoked_at, approval_status (NULL as "approved").
KivsOutboundPolicyRow kivsOutboundPolicyRowFrom(const QSqlQuery &q, int first);
// The summary the task views show; `usedCount` is the file's usage row of a counted policy.
QJsonObject kivsOutboundPolicySummary(const KivsOutboundPolicyRow &policy, qint64 usedCount);

// Whether the security scan blocked the file for good: its finalisation ended it with the
// scanner's verdict. No attempt ever downloads such a file and its task is never approved, so the
// download checks answer "virus_scan_blocked" (not retryable) ahead of the task's approval, which
// would otherwise call it a wait.
bool kivsTaskFileScanBlocked(KivsTaskStatus fileStatus, const QString &fileErrorCode);

// The checks of a download owned by other services, called by every download check: the clean
// gate is KivsAntivirusService::requireTaskFileClean, the file policy
// KivsFilePolicyService::canDownload. No extract code can be verified yet: the verification
// answers "extract_code_required" until the policy service can verify codes.
bool kivsTaskFileCleanGate(const KivsConfig &config, QSqlDatabase db, qint64 filePk, QString *err, int *status);
bool kivsTaskFileDownloadPolicyAllows(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                      const QString &corpId, const QString &taskId, const QString &fileId,
                                      bool consume, QString *err, int *status);
QJsonObject kivsTaskFileExtractVerifyCode(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                          const QJsonObject &body, QString *err, int *status);

// ---- Display texts of people and recipients ----

// The display name followed by the user name in full-width parentheses; the one of the two that is
// non-empty; the display name alone when both are equal.
QString userDisplayText(const QString &username, const QString &displayName);
// The task's recipient rows of the tenant as the views and the transfer descriptor show them,
// ordered by ordinal then row id; empty with "task_recipient_query_failed:<db>" on a failed query.
QJsonArray taskRecipientsForTask(QSqlDatabase db, qint64 taskPk, qint64 tenantId, QString *err);
// The nine task_recipient columns a recipient entry is built from, and the entry from a row that
// carries them starting at `first`.
QString kivsRecipientColumns();
QJsonObject kivsRecipientEntryFrom(const QSqlQuery &q, int first);
// The same entry from the nine columns' values, as an object or written straight as its compact
// JSON (byte for byte what the object gives), for lists that write many of them.
struct KivsRecipientEntry {
    QString username, dstNode, dstType, dstAddress, displayText, department, title;
    bool organizationRetained = false;
    qint64 ordinal = 0;

    static KivsRecipientEntry fromColumns(const QString &username, const QString &node, const QString &type,
                                          const QString &addressColumn, const QString &display,
                                          const QString &department, const QString &title,
                                          const QString &organizationSource, qint64 ordinal);
    QJsonObject toJson() const;
    void writeJson(KivsJsonObjectWriter *out) const;
};

// ---- Task views ----

// The upload progress of a task from its file views: {"chunkCnt", "chunkFinCnt",
// "missingChunkCnt", "uploadPendingFileCnt", "uploadRestartRequired", "uploadResumable"}; the two
// flags only in the sender's view of a task still uploading.
QJsonObject uploadProgressForFileViews(const QList<KivsTaskFileView> &files, bool senderView, KivsTaskStage taskStage,
                                       KivsTaskStatus taskStatus);
// The security pipelines of a task's files folded into one completion summary, given only when
// every file's pipeline is complete and consistent and the file count matches.
void writeSecurityFlowCompletion(KivsJsonObjectWriter *out, const QList<KivsFilePipeline> &pipelines,
                                 qint64 expectedFileCount);
// "yyyy-MM-dd HH:mm:ss" in the server's local time.
QString timeString(qint64 unixSeconds);
// The task's latest task-level cross-node transfer diagnostic with its own retry facts.
QJsonObject diagnosticForTask(QSqlDatabase db, qint64 taskPk, int retryCount, const QVariant &nextRetryAt,
                              const QString &errorCode);
// A copy with key-service and crypto codes read as "file_processing_unavailable".
QJsonObject publicTaskDiagnostic(const QJsonObject &diagnostic);

// ---- Recipient, user and node lookups ----

// The display text of a user of the tenant (any status); the trimmed name when none matches.
QString userDisplayForUsername(QSqlDatabase db, qint64 tenantId, const QString &username);
// {"username", "name", "displayText", "department", "title"} of a user of the tenant (any status);
// {"username", "displayText"} of the trimmed name when none matches or the lookup fails.
QJsonObject userProfileSnapshotForUsername(QSqlDatabase db, qint64 tenantId, const QString &username);
// An enabled configured peer, else an enabled node_peer row. `err` only on a database failure
// ("peer_lookup_failed:<db>").
bool peerExists(const KivsConfig &config, QSqlDatabase db, const QString &nodeId, QString *err);
// The approvers the body names: "approverUsernames", else "approverUsername" (alias "approver").
QJsonArray approverUsernamesFor(const QJsonObject &body);
// The element of the body's "recipientSnapshots" for that user and node (compared trimmed and
// ignoring case), or {}.
QJsonObject requestedRecipientSnapshot(const QJsonObject &body, const QString &username, const QString &nodeId);
// Whether the tenant may send to the node: always in single-tenant mode and for this node; else a
// visible tenant_node_visibility row ("tenant_node_not_visible",
// "tenant_node_visibility_lookup_failed:<db>").
bool destinationNodeVisibleForTenant(QSqlDatabase db, const KivsConfig &config, qint64 tenantId,
                                     const QString &nodeId, QString *err = nullptr);
// Lists the task for the user on one side ("sender" or "receiver"); an existing row, hidden or
// not, is left as it is. "task_visibility_insert_failed:<db>". The rows are the administration's
// (kivsShowTaskToUser, admin/kivs_admin_task_hide.h), which also hides tasks.
bool ensureTaskUserVisibility(QSqlDatabase db, const QString &corpId, qint64 tenantId, qint64 taskPk, qint64 userId,
                              const QString &side, qint64 now, QString *err = nullptr);
// The overseas filing check of a send to `targetNode`: a node that is not overseas needs none (the
// filing id is emptied); for an overseas node a named record must be active and valid now, else
// the one active, valid record of the tenant is chosen. Errors: "target_node_not_found",
// "filing_not_found" (404), "overseas_filing_required", "overseas_filing_selection_required"
// (409), the lookup failures (500).
bool filingForOverseasTargetNode(QSqlDatabase db, qint64 tenantId, const QString &targetNode, QString *filingId,
                                 QString *err, int *status);

// After a decryption of the file: when its content key came from the local fallback wrap of a file
// the key service wrapped (the service could not unwrap it), marks the crypto row
// "receiver_fallback" with the reason and writes the audit event "zvl.crypto.fallback". Failures
// are logged, never reported.
void recordReceiverFallbackUseBestEffort(const KivsConfig &config, QSqlDatabase db, qint64 filePk, qint64 tenantId,
                                         const QString &taskId, const QString &fileId, const KivsCryptoFileMeta &meta,
                                         const KivsCryptoFileService &files);
