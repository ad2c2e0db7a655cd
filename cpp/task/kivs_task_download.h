// KivsTaskDownloadService: downloads of task files. It owns which plain bytes a download may
// serve (the final file, or a prepared decrypted copy of the current content version), the
// decrypt-on-download jobs and their worker step, and the download requests of signed-in users
// (state, authorisation probe, download operations). Its files:
//   kivs_task_download_prepare.cpp     download preparation: content version, prepared copies, decrypt jobs
//   kivs_task_download_decrypt.cpp     the decrypt-on-download worker step and its failure classes
//   kivs_task_download_state.cpp       the task read rule, download state and authorisation, policy summary
//   kivs_task_download_operations.cpp  download operations: create, poll, cancel, authorise
//   kivs_task_download_gates.cpp       the clean gate and file policy checks of a download (seams)
//
// Built per unit of work from the configuration and that unit's connection, like the task
// service. Tables written here: file_download_operation (through KivsDownloadOperationService,
// kivs_download_operation.h) and task_file_crypto (the decrypt step records a receiver's fallback
// key use); and through the services it calls (which folder owns which table:
// tests/layers/kivs_table_owners.txt) prepared_file_artifact and backend_job through the job
// service, content_artifact rows only through the content ledger.
#pragma once
#include "task/kivs_task.h"

struct KivsDownloadOperationKey;

// One task file as downloads name it: its row, the node that sent it and the tenant's ids.
struct KivsTaskFileRef {
    qint64 filePk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    QString fileId;
};

// What ensureDownloadPlainJob found: whether plain bytes are ready, whether the file is stored
// encrypted, and the whole preparation state.
struct KivsDownloadPlainJobResult {
    bool ready = false;
    bool decryptRequired = false;
    KivsFilePreparationState state;
};

class KivsTaskDownloadService {
public:
    KivsTaskDownloadService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsTaskDownloadService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Download preparation (kivs_task_download_prepare.cpp) ----
    // Which plain bytes a download of the file may serve: the final file of an unencrypted file,
    // else the ready prepared copy of the current content version (pinned by a "prepared_ready"
    // download lease that every call lengthens to 900 s from then), else the state of its
    // decrypt-on-download job, which is enqueued when missing (a dead job with a retryable failure
    // is queued again only with `retryRequested`). Never decrypts. Errors pass through from the services called, plus
    // "bad_file_preparation_state", "prepared_artifact_version_lookup_failed:<db>",
    // "prepared_content_version_invalidate_failed:<db>", "prepared_artifact_version_invalidate_failed:<db>",
    // "storage_metadata_unavailable", "download_decrypt_job_reset_failed:<db>",
    // "download_decrypt_job_retry_failed:<db>".
    bool prepareDownloadPlain(const KivsTaskFileRef &file, bool retryRequested, KivsFilePreparationState *state,
                              QString *err) const;
    // prepareDownloadPlain as a job check: success when ready, and when still preparing with the
    // reason ("decrypt_pending" by default) in `reason`; failure for a terminal preparation (its
    // reason, "crypto_decrypt_failed" by default) or an error. `result` may be null.
    bool ensureDownloadPlainJob(const KivsTaskFileRef &file, bool retryRequested, KivsDownloadPlainJobResult *result,
                                QString *reason) const;
    // True only when plain bytes are ready now ("tenant_lookup_failed:<db>", "tenant_not_found",
    // the preparation's errors and reasons otherwise). The corp id is looked up from the tenant.
    bool ensureDownloadPlain(const KivsTaskFileRef &file, QString *reason) const;
    // The file's content version: SHA-256 of the compact JSON of its stored facts (sizes, digests,
    // crypto metadata, the stored file's size on disk). Every output may be null.
    // "preparation_file_version_lookup_failed:<db>", "file_not_found" and the errors of the crypto
    // metadata and artifact lookups.
    bool currentPreparationContentVersion(const KivsTaskFileRef &file, QString *contentVersion,
                                          KivsCryptoFileMeta *meta, QString *cipherRelPath, qint64 *fileSize,
                                          QString *err) const;

    // ---- Decrypt-on-download worker (kivs_task_download_decrypt.cpp) ----
    // Runs up to `limit` due "decrypt_on_download" jobs one at a time (the finalize worker calls it
    // first in every tick with "download-decrypt-worker" and 5). Returns the number handled, -1
    // when an error stopped the pass before any (the error in `err`).
    int processPendingDownloadDecryptJobs(const QString &workerName, int limit, QString *err) const;

    // ---- Download state and authorisation (kivs_task_download_state.cpp) ----
    // "/api/v2/file-access/task-download/state": whether the file can be downloaded now; starts
    // its preparation. Refusals the checks find are answers with status 200.
    QJsonObject taskFileDownloadState(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/file-access/task-download/authorize": the front proxy's decision as a probe, with
    // the extract code verified where the file's policy demands one.
    QJsonObject taskFileDownloadAuthorize(const AuthUser &user, const QJsonObject &body, QString *err,
                                          int *status) const;

    // ---- Download operations (kivs_task_download_operations.cpp) ----
    QJsonObject taskFileDownloadOperationCreate(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const;
    QJsonObject taskFileDownloadOperationState(const AuthUser &user, const QJsonObject &body, QString *err,
                                               int *status) const;
    QJsonObject taskFileDownloadOperationCancel(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const;
    QJsonObject taskFileDownloadOperationAuthorize(const AuthUser &user, const QJsonObject &body, QString *err,
                                                   int *status) const;
    // Every check of a download in order (file, reader, task, approval, file status, expiry, clean
    // gate, policy, preparation); a refusal is reported in the state ("failed" with its reason),
    // not as a failure. "bad_file_preparation_state", "download_operation_file_lookup_failed:<db>",
    // the expiry check's, the policy's and the preparation's errors.
    bool evaluateDownloadOperation(const AuthUser &user, const KivsDownloadOperationKey &key, bool retryRequested,
                                   KivsFilePreparationState *state, QString *err) const;

    const KivsConfig &config() const { return m_config; }
    QSqlDatabase db() const { return m_db; }

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
