// KivsTaskFactory: the one place that makes a task with its recipients and files. Every task
// enters the database here, whether a user sends files, a finished delivery is copied to more
// recipients, a library upload starts or a peer's transfer request is received, so each of them
// states every column of the three tables and each file row enters the content ledger as part of
// its making. It writes task, task_recipient and task_file, inside the caller's open transaction
// (it begins and commits none; a failure leaves the rollback to the caller).
//
// What a new row takes from its task rather than from its caller: a file's stage, status and
// finish time are the task's, and so are its retention days and their snapshot time; a task made
// finished (a delivered copy) has every chunk of its files, any other starts with none.
#pragma once

#include "base/kivs_config.h"
#include "base/kivs_task_state.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <functional>

// The retention a task and each of its files keep: how long an incomplete upload, a file waiting
// for approval, a completed file and a wait for the peer's storage may last, in days.
struct KivsTaskRetentionDays {
    qint64 incompleteUpload = 1;
    qint64 pendingApproval = 7;
    qint64 completed = 7;
    qint64 crossNodeCapacityWait = 7;
};

// One recipient row; its ordinal is its place in the task's list. The downloadable clock is
// written only when `firstDownloadableAt` is above 0 (a copy of a delivered task starts it at once).
struct KivsNewTaskRecipient {
    QString username;
    QString dstNode;
    QString dstType;
    QString dstAddress;
    QString displayText;
    QString department;
    QString title;
    QString organizationInfoSource;
    qint64 firstDownloadableAt = 0;
    qint64 fileExpiresAt = 0;
};

// One file row. Empty digests, a 0 content object and 0 times are stored as NULL.
struct KivsNewTaskFile {
    QString fileId;
    QString name;
    qint64 size = 0;
    QString sha256Client;
    QString sha256Server;
    qint64 chunkSize = 0;
    qint64 chunkCount = 0;
    QString hashScheme;    // "whole-sha256-v0" or "chunk-merkle-v1"
    QString manifestState; // "legacy", "building", "committed" or "verified"
    qint64 contentObjectId = 0; // a copy shares its source's content object
    qint64 firstDownloadableAt = 0;
    qint64 expiresAt = 0;
};

// The failure codes of the three inserts, as each caller has always answered them; each is
// reported as "<code>:<db text>".
struct KivsTaskFactoryCodes {
    QString task;
    QString recipient;
    QString file;
};

// The task row with its recipients and files. Empty optional texts and 0 times are stored as NULL.
struct KivsNewTask {
    QString localNode;
    QString srcNode;
    QString dstNode;
    QString corpId;
    qint64 tenantId = 0;
    QString taskId;
    QString displayNo;
    qint64 creatorUserId = 0;
    QString srcUser;
    QString dstUser;
    QString dstType;
    QString dstAddress;
    QString subject;
    KivsTaskStage stage = KivsTaskStage::Upload;
    KivsTaskStatus status = KivsTaskStatus::Waiting;
    qint64 fileCount = 0;
    qint64 totalSize = 0;
    KivsTaskRetentionDays retention;
    QString storageReservationId;
    QString approvalStatus;
    QString approvalLevel;
    QString approvalPayloadJson;
    QString filingId;
    qint64 activatedAt = 0;
    qint64 finishedAt = 0;
    qint64 now = 0; // created, updated and retention snapshot time
    QList<KivsNewTaskRecipient> recipients;
    QList<KivsNewTaskFile> files;
    KivsTaskFactoryCodes codes;
};

struct KivsCreatedTask {
    qint64 taskPk = 0;
    QList<qint64> filePks; // in the order of KivsNewTask::files
};

class KivsTaskFactory {
public:
    // What the caller adds to a file row before it enters the ledger (its security plan, a
    // peer's crypto envelope, a copied scan verdict). `index` is the file's place in the list. A
    // failure's code is the caller's and is passed on as it is.
    using FileStep = std::function<bool(int index, qint64 taskPk, qint64 filePk, QString *err)>;

    KivsTaskFactory(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsTaskFactory(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Writes the task, then its recipients, then each file followed by `beforeLedger` (when set)
    // and its registration in the content ledger. `out` receives the row ids made so far.
    bool create(const KivsNewTask &task, const FileStep &beforeLedger, KivsCreatedTask *out, QString *err) const;

private:
    bool insertTask(const KivsNewTask &task, qint64 *taskPk, QString *err) const;
    bool insertRecipients(const KivsNewTask &task, qint64 taskPk, QString *err) const;
    bool insertFiles(const KivsNewTask &task, qint64 taskPk, const FileStep &beforeLedger, KivsCreatedTask *out,
                     QString *err) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// The chunk bitmap of a file with `chunkCount` chunks, every chunk in (`complete`) or none.
QByteArray kivsChunkBitmap(qint64 chunkCount, bool complete);
