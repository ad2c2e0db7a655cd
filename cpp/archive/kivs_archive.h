// KivsArchiveService: the file archive. A tenant's archive policy says whether finished task files
// are kept on the archive volume (archive.rootDir); each file of a finished task gets an archive
// decision (its frozen security plan first, the tenant's current policy for older files), a row in
// file_archive_record, and the task one durable "archive_task" job that the archive worker runs:
// each applicable file is copied from its best source (the plain final, the copy captured before
// finalisation removed the plain final, or a plain file rebuilt from the cipher file), verified,
// reserved, leased and registered in the content ledger. Administrators search, retry and delete
// records; users search the records of their own tasks.
//
// Built per request, job or call from the configuration and the caller's connection, and dropped
// afterwards. Failures are values: error codes "<code>" or "<code>:<detail>", never exceptions.
// Archive writes retry while SQLite is locked (runLockedDbWriteWithRetry) and group their
// statements in write scopes (db/kivs_db_write_scope.h), so they nest inside a caller's
// transaction.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "content/kivs_download_grant.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

struct AuditEvent;

// What the archive download lookup hands to the byte route.
struct KivsArchiveDownload {
    QString archiveId;
    QString corpId;
    QString path; // canonical absolute path of the archived copy
    QString fileName;
    QString contentType;
    qint64 tenantId = 0;
    qint64 contentObjectId = 0;
    qint64 artifactId = 0;
    qint64 size = 0;
};

// The capture facts of one record, as the archive run reads them back.
struct ArchiveRecordSourceRow {
    bool found = false;
    QString captureRelPath;
    QString captureSha256;
    qint64 captureArtifactId = 0;
    qint64 capturedAt = 0;
    QString errorCode;
};

// The archive module gate: false with the module's reason (or "archive_module_disabled"), 403.
bool requireArchiveModule(const KivsConfig &config, QSqlDatabase db, qint64 tenantId, QString *err, int *status);

namespace kivsarchive {
// Repeats `write` while its error reads as SQLite lock contention: up to 120 attempts, sleeping
// 100 ms, then 50 ms more after each further failure, at most 1000 ms. (The task service keeps a
// retry of its own with other numbers.)
bool runLockedDbWriteWithRetry(const QString &label, const std::function<bool(QString *)> &write, QString *err);
// The sleep after attempt `attempt` (1-based) of runLockedDbWriteWithRetry, in ms.
int archiveLockRetrySleepMs(int attempt);
} // namespace kivsarchive

// One archive audit event on the caller's connection and transaction; its category is always
// "transfer". Errors carry the prefix "archive_audit_insert_failed:".
bool insertArchiveAuditEvent(const KivsConfig &config, QSqlDatabase db, const AuditEvent &event, QString *err);

// Reads the capture facts of (tenant, task id, file id). "archive_record_source_query_failed:<db>".
bool loadArchiveRecordSource(QSqlDatabase db, qint64 tenantId, const QString &taskId, const QString &fileId,
                             ArchiveRecordSourceRow *row, QString *err);

class KivsArchiveService {
public:
    KivsArchiveService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsArchiveService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Policy and caller checks ----
    QJsonObject archivePolicy(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject archivePolicyMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject policyRow(const QString &corpId, qint64 tenantId, QString *err, int *status) const;
    bool validateTenantUser(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                            QString *err, int *status) const;
    bool validateAdmin(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                       QString *err, int *status) const;

    // ---- Decision and enqueue ----
    // {"state": "applicable" | "inapplicable" | "query_error", "errorCode", "frozen", "moduleBlocked",
    //  "moduleReason", "configuration"}.
    QJsonObject resolveArchiveFileDecision(qint64 taskPk, qint64 filePk, qint64 tenantId) const;
    // True also when the task is not ready; on false nothing of the call remains.
    bool enqueueArchiveTask(qint64 taskPk, const QString &triggerReason, QString *err = nullptr, bool resetJob = false);
    // Enqueues again, with trigger "recovery", up to `limit` finished tasks of this node that
    // finished at least `graceSeconds` ago and have no archive job while a file waits for one: its
    // plain capture, or a file its frozen plan archives with no record and no skip decided. Their
    // enqueue after finalisation, approval or acknowledgement was lost to a crash or to an error
    // that was only logged. Tasks handled, or -1 when the lookup failed. The pass takes the tasks
    // after `*cursor` and leaves it at the last one taken, or back at 0 after the last batch, so a
    // task whose enqueue keeps failing does not hold back the others. Runs on the archive worker's
    // thread, before its jobs, so no job of this process is running meanwhile.
    int enqueueMissedArchiveTasks(qint64 graceSeconds, int limit, qint64 *cursor, QString *err = nullptr);

    // ---- Capture before the plain final's removal (finalisation) ----
    bool captureArchiveSourceBeforePlainFinalRemoval(qint64 taskPk, qint64 filePk, const QString &plainFinalPath,
                                                     const QString &plainSha256, QString *err = nullptr);

    // ---- Archive run and job loop ----
    bool archiveSuccessfulTaskIfNeeded(qint64 taskPk, const QString &triggerReason, QString *err = nullptr);
    // Jobs handled, or -1 when the pass failed before handling any.
    int processPendingArchiveJobs(const QString &owner, int maxJobs, QString *err = nullptr);
    // Called by the run between files and from inside each copy; the job loop installs one that
    // reports the job's progress (and so keeps its claim) on this connection.
    void setProgressReporter(std::function<void(const QString &phase)> reporter) { m_progress = std::move(reporter); }

    // ---- Records ----
    QJsonObject archiveRecordSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject archiveRecordRetry(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // "/api/v2/files/archive-records/download/{archiveId}" (GET and HEAD): the archived copy of a
    // record of the caller's corp that the caller may see, whole or one byte range. A GET holds a
    // download lease on the archive artifact while it streams, so the permanent deletion refuses
    // with "archive_download_in_progress" meanwhile, and its count step checks once the lease is
    // held that the copy is still servable (archiveDownloadStillServable). Not cut by revocations.
    KivsDownloadGrant archiveRecordDownloadFile(const AuthUser &user, const QJsonObject &body);
    // The archived copy a record names: the caller's tenant and archive module, the record (own
    // records only unless an administrator), its success, its artifact and a file inside the
    // archive root.
    bool resolveArchiveDownload(const AuthUser &user, const QJsonObject &body, KivsArchiveDownload *download,
                                QString *err, int *status);
    // Whether a resolved download is still servable once its lease is held: the record is still
    // "success" and its archive artifact, of the same content object, still durable or verified.
    // "archive_record_not_downloadable" (409) otherwise or when the query fails.
    bool archiveDownloadStillServable(const KivsArchiveDownload &download, QString *err, int *status);
    QJsonObject archiveRecordPermanentDelete(const AuthUser &user, const QJsonObject &body, QString *err,
                                             int *status);

private:

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    std::function<void(const QString &phase)> m_progress;
};

// How often a running archive job reports progress at most (and so extends its claim), in ms.
inline constexpr qint64 kArchiveProgressIntervalMs = 60000;
// The claim lease of an archive job, in seconds.
inline constexpr int kArchiveJobLeaseSeconds = 7200;
