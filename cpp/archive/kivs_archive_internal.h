// Shared pieces of the archive service's source files; not used outside cpp/archive.
#pragma once
#include "archive/kivs_archive.h"

#include <QList>

class KivsContentLedger;

namespace kivsarchive {

struct TaskFactsRow {
    qint64 taskPk = 0;
    QString localNode;
    QString srcNode;
    QString dstNode;
    QString corpId;
    qint64 tenantId = 0;
    QString taskId;
    QString displayNo;
    QString srcUser;
    QString dstUser;
    QString approvalStatus;
    bool ackMissing = false;
    QString reservationId;
};

struct FileRowData {
    qint64 filePk = 0;
    qint64 contentObjectId = 0;
    QString fileId;
    QString name;
    qint64 size = 0;
    QString serverSha256;
};

enum class TaskReadResult { Ready, NotReady, Failed };

// The task row when it is this node's, finished, not cancelled, approved and (for a send to
// another node) acknowledged.
TaskReadResult readFinishedTask(const KivsConfig &config, QSqlDatabase db, qint64 taskPk, TaskFactsRow *task,
                                QString *err);
bool readFinishedFiles(QSqlDatabase db, qint64 taskPk, QList<FileRowData> *files, QString *err);
bool isCrossNodeSendFromHere(const QString &localNode, const QString &srcNode, const QString &dstNode);
// The readable "final" artifact's path, else the conventional final path; empty with `err` when the
// ledger lookup fails.
QString plainFinalPathFor(const KivsConfig &config, const KivsContentLedger &ledger, qint64 filePk,
                          const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                          const QString &fileId, QString *err);

bool markArchiveRecordSkippedForFile(QSqlDatabase db, qint64 tenantId, qint64 taskPk, qint64 filePk,
                                     const QString &triggerReason, const QString &errorCode,
                                     const QString &errorMessage, QString *err);

// How a decision that does not archive the file is recorded.
struct SkipDecision {
    bool skip = false;
    bool frozen = false;
    bool moduleBlocked = false;
    QString moduleReason; // as the module reported it (may be empty)
    QString code;
    QString message;
};
SkipDecision skipFor(const QJsonObject &decision);

// Who asks for the split: the frozen plan's fact names it as its source, the module event as its type.
struct ArchiveSkipGate {
    QString factSource;
    QString moduleEventType;
    bool reportModuleReason = false; // the module's own reason in the event, else the skip code
};
// Which of a finished task's files the archive takes; every other one gets its skipped record (and,
// when the module blocks it, the frozen plan's fact or a module event).
bool splitArchivableFiles(const KivsArchiveService &service, const KivsConfig &config, QSqlDatabase db,
                          const TaskFactsRow &task, const QList<FileRowData> &files, const QString &triggerReason,
                          const ArchiveSkipGate &gate, QList<FileRowData> *archivable, QString *err);

struct FileOutcome {
    QString status = QStringLiteral("success");
    QString errorCode;
    QString errorMessage;
    QString sourceSha256;
    QString archiveSha256;
    qint64 archiveArtifactId = 0;
    bool archiveArtifactReclaimed = false;
    qint64 archiveStartedAt = 0;
    qint64 archivedAt = 0;
    qint64 rebuiltAt = 0;
    QString sourcePath;
    ArchiveRecordSourceRow capture;
};

// Everything the file step needs of its run.
struct FileStepInput {
    const TaskFactsRow *task = nullptr;
    const FileRowData *file = nullptr;
    QString tenantSegment;
    QString archiveId;
    QString plainFinalPath;
    QString archivePath;
    QString triggerReason;
    // The record's error code before this run marked it running (which clears it): a source found
    // missing by the last attempt is rebuilt from the cipher file by this one.
    QString previousErrorCode;
};

FileOutcome archiveOneFile(const KivsConfig &config, QSqlDatabase db, const KivsContentLedger &ledger,
                           const FileStepInput &in, const std::function<void(const QString &)> &progress);

// The file whose plain source is rebuilt from its cipher file, where the rebuilt copy goes and the
// digest it must have.
struct ArchiveSourceRecovery {
    qint64 filePk = 0;
    QString srcNode;
    QString tenantSegment;
    QString taskId;
    QString fileId;
    QString targetPath;
    QString expectedPlainSha256;
};

bool recoverHistoricalArchiveSource(const KivsConfig &config, QSqlDatabase db, const ArchiveSourceRecovery &source,
                                    QString *outPath, QString *outSha256, QString *err,
                                    const std::function<void(const QString &)> &progress = {});

// The code part of an error text: before the first ":".
inline QString errorCodePart(const QString &text)
{
    return text.section(QLatin1Char(':'), 0, 0);
}

} // namespace kivsarchive
