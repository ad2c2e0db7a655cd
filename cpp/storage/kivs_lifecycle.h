// KivsLifecycleService: the single writer of guarded state changes of tasks, task files, share
// policies, workspaces and library files. The other writes of those rows stay in this folder:
// the task factory makes tasks with their recipients and files, and the records classes beside
// it write the rest (the finalize worker's claims, the chunk manifest, library rows, groups, share
// policies as they are set, filed and copied, the send approval's columns, storage waits and the
// other ends of tasks, transfer diagnostics).
// Only the content ledger, below this folder, writes its own columns of task files and
// recipients (the content object and the completed-file clocks) as part of its steps.
// A caller builds one over its own connection for one request, worker tick or approval step.
// Every operation runs in a savepoint "kivs_lifecycle" that nests in the caller's transaction (or
// is the transaction when none is open), records its task event in the same savepoint, and
// reports failures as error-code text:
//   <prefix>_tx_begin_failed:<db text>, <prefix>_..._failed:<db text>,
//   <prefix>_state_conflict (answered 409), <prefix>_tx_commit_failed:<db text>.
#pragma once

#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

#include "base/kivs_task_state.h"

#include <functional>

class KivsLifecycleService {
public:
    explicit KivsLifecycleService(QSqlDatabase db);

    // Upload and finalisation.
    bool markChunkProgress(qint64 taskPk, qint64 filePk, const QByteArray &chunkBitmap, int finishedChunks,
                           bool allChunksReceived, QString *err) const;
    bool markManifestCommitted(qint64 taskPk, qint64 filePk, QString *err) const;
    bool tryBeginFinalize(qint64 filePk, bool *claimed, QString *err) const;
    bool markFileCryptoStarted(qint64 filePk, QString *err) const;
    bool markFileFinalized(qint64 filePk, KivsTaskStage finalStage, const QString &sha256Server, QString *err) const;
    bool markTaskAfterAllFilesFinalized(qint64 taskPk, const QString &localNode, const QString &srcNode,
                                        const QString &dstNode, KivsTaskStage taskStage,
                                        const QString &approvalState, KivsTaskStage finalFileStage,
                                        QString *err) const;
    bool markFileAndTaskError(qint64 taskPk, qint64 filePk, const QString &errorCode, QString *err) const;

    // Cross-node transfer and manual retry.
    bool markXferRequestOk(qint64 taskPk, QString *err) const;
    bool markXferAckFinished(qint64 taskPk, QString *err) const;
    bool markReceiveAckOk(qint64 taskPk, QString *err) const;
    bool markXferRetryScheduled(qint64 taskPk, qint64 nextRetryAt, const QString &errorCode, int maxRetryCount,
                                QString *err) const;
    bool clearXferRetry(qint64 taskPk, QString *err) const;
    bool markTaskManualRetry(qint64 taskPk, const QString &expectedReservationId, const QString &reservationId,
                             const QString &pendingOwnerKey, qint64 expiresAt, QString *err) const;
    bool markTaskManualRetry(qint64 taskPk, QString *err) const;

    // Send task approval and cancellation. A task finished locally on activation takes the stage of
    // its first file; Other (no file row) finishes it as Upload.
    bool activateApprovedSendTask(qint64 taskPk, const QString &localNode, const QString &srcNode,
                                  const QString &dstNode, KivsTaskStage taskStage, KivsTaskStage firstFileStage,
                                  qint64 now, QString *err) const;
    bool rejectSendTask(qint64 taskPk, qint64 now, QString *err) const;
    bool cancelSendTask(qint64 taskPk, qint64 now, QString *err) const;
    bool cancelOpenTask(qint64 taskPk, QString *err) const;

    // Share policies of library files.
    bool activateFileExtractPolicy(qint64 tenantId, const QString &policyId, qint64 now, QString *err) const;
    bool rejectFileExtractPolicy(qint64 tenantId, const QString &policyId, qint64 now, QString *err) const;
    bool cancelFileExtractPolicy(qint64 tenantId, const QString &policyId, qint64 now, QString *err) const;

    // Workspaces (project groups).
    bool activateWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now, QString *err) const;
    bool rejectWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now, QString *err) const;
    bool cancelWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now, QString *err) const;
    bool closeWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now, QString *err) const;
    bool removeWorkspaceMember(qint64 tenantId, const QString &workspaceId, qint64 userId, qint64 now,
                               QString *err) const;

    // Library files. A deletion revokes the file's share links, group resources and content
    // references; when nothing else holds the content, the leases that kept its decrypted copy
    // ready for downloads go too, and what nothing holds becomes reclaimable.
    bool markLibraryFileDeleted(qint64 tenantId, const QString &fileId, qint64 now, int *deletedCount,
                                QString *err) const;

private:
    bool endWorkspace(qint64 tenantId, const QString &workspaceId, qint64 now, const char *prefix,
                      const char *fromStatus, const char *toStatus, bool removePendingMembers, QString *err) const;
    bool endFileExtractPolicy(qint64 tenantId, const QString &policyId, qint64 now, bool reject,
                              QString *err) const;

    QSqlDatabase m_db;
};

// 409 when the code names a state conflict, else the fallback.
int kivsLifecycleHttpStatus(const QString &errorCode, int fallbackStatus);
void kivsSetLifecycleHttpStatus(const QString *errorCode, int *status, int fallbackStatus);

// Repeats `transition` while the database reports itself locked or busy: at most 6 attempts with
// sleeps of 50..300 ms. Any other failure is reported after the first attempt.
bool runLifecycleLockedDbWriteWithRetry(const std::function<bool(QString *)> &transition, QString *err);

// Stops the open downloads of a share or group download entry once a transition that ends the
// share or group has been released. The content lifecycle installs its revoker at start-up;
// until then the call does nothing.
using KivsDownloadEntryRevoker = std::function<void(qint64 tenantId, const QString &entryId)>;
void kivsSetLifecycleDownloadEntryRevoker(KivsDownloadEntryRevoker revoker);
