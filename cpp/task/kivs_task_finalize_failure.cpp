// What finalisation records when a task file cannot be finalised or a finalised task cannot enter
// its send approval: the failed file's event, the error state of file and task with the file's
// outputs abandoned, and the error state of a task whose approval submission failed for good.
#include "task/kivs_task_finalizer.h"

#include "task/kivs_task.h"

#include "base/kivs_error.h"
#include "storage/kivs_finalize_records.h"
#include "content/kivs_content_task_files.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_lifecycle.h"

#include <QDateTime>

bool KivsTaskFinalizer::recordFinalizeFailure(qint64 taskPk, qint64 filePk, const QString &reason, QString *err) const
{
    return runLockedDbWriteWithRetry(
        QStringLiteral("finalize_failure_event_failed"),
        [&](QString *attemptErr) {
            return KivsFinalizeRecords(m_db).recordFinalizeFailure(taskPk, filePk, reason,
                                                                   QDateTime::currentSecsSinceEpoch(), attemptErr);
        },
        err);
}

bool KivsTaskFinalizer::markFileError(qint64 taskPk, qint64 filePk, const QString &reason, QString *err) const
{
    if (!KivsLifecycleService(m_db).markFileAndTaskError(taskPk, filePk, reason, err))
        return false;
    // A failed file waits for nothing any more; a retry starts it without a pause.
    QString ignored;
    KivsFinalizeRecords(m_db).clearDeferral(filePk, &ignored);
    return KivsContentTaskFiles(m_config, m_db).abandonFailedTaskFileOutputs(taskPk, filePk, reason, err);
}

bool KivsTaskFinalizer::markTaskApprovalSubmissionError(qint64 taskPk, const QString &error, QString *err) const
{
    const QString code = baseErrorCode(error);
    return runLockedDbWriteWithRetry(
        QStringLiteral("approval_submission_error_update_failed"),
        [&](QString *attemptErr) {
            return KivsFinalizeRecords(m_db).failApprovalSubmission(taskPk, code, QDateTime::currentSecsSinceEpoch(),
                                                                    attemptErr);
        },
        err);
}
