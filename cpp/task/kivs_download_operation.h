// KivsDownloadOperationService: the only writer of file_download_operation. One operation is one
// attempt of one client session to download one task file; attempts in one slot (session, tenant,
// node, task, file, platform) are numbered generations, at most one of them active. Only the
// newest, active generation is ever updated, every update carries the row's expected state and
// must change exactly one row, so a row that moved on in between yields a "stale" error instead of
// a lost update. No lock, no transaction, no configuration, no audit.
#pragma once
#include <QSqlDatabase>
#include <QString>

struct KivsDownloadOperationKey {
    QString sessionId;
    qint64 tenantId = 0;
    QString corpId;
    QString nodeId;
    qint64 userId = 0;
    QString taskId;
    QString fileId;
    QString platform; // "web" or "electron"

    bool valid() const;
};

// What a preparation found, as an operation copies it.
struct KivsDownloadPreparationReport {
    QString contentVersion;
    QString state;
    bool terminal = false;
    bool retryable = false;
    QString reasonCode;
    QString sharedJobId;
};

struct KivsDownloadOperation {
    bool found = false;
    QString operationId;
    QString sessionId;
    qint64 tenantId = 0;
    QString corpId;
    QString nodeId;
    qint64 userId = 0;
    QString taskId;
    QString fileId;
    QString platform;
    qint64 generation = 0;
    QString state;
    bool active = false;
    bool terminal = false;
    bool retryable = false;
    QString reasonCode;
    QString contentVersion;
    QString sharedJobId;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
};

class KivsDownloadOperationService {
public:
    explicit KivsDownloadOperationService(QSqlDatabase db);

    // The slot's active operation of this user (`reused`), or the slot's next generation in state
    // "checking". Restarts after a uniqueness conflict at most a few times
    // ("download_operation_create_failed:restart_limit" after that).
    bool createOrReuse(const KivsDownloadOperationKey &key, KivsDownloadOperation *operation, bool *reused,
                       QString *err = nullptr) const;
    // One operation of the key's owner; generation 0 or less: any.
    bool loadOwned(const KivsDownloadOperationKey &key, const QString &operationId, qint64 generation,
                   KivsDownloadOperation *operation, QString *err = nullptr) const;
    // Copies a preparation result into the active operation ("stale" when the content version
    // changed under it). A row whose values already match is returned without a write.
    bool syncPreparation(const KivsDownloadOperationKey &key, const QString &operationId, qint64 generation,
                         const KivsDownloadPreparationReport &report, KivsDownloadOperation *operation,
                         QString *err = nullptr) const;
    bool cancel(const KivsDownloadOperationKey &key, const QString &operationId, qint64 generation,
                KivsDownloadOperation *operation, QString *err = nullptr) const;
    bool authorize(const KivsDownloadOperationKey &key, const QString &operationId, qint64 generation,
                   const QString &contentVersion, KivsDownloadOperation *operation, QString *err = nullptr) const;
    // Removes finished generations older than `cutoff` that have a newer one, and finished
    // generations with at least `keepGenerations` newer ones.
    bool cleanup(qint64 cutoff, int keepGenerations, QString *err = nullptr) const;

private:
    QSqlDatabase m_db;
};
