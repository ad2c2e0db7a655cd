// KivsTaskEnds: the ends of a task outside its user's and its approval's transitions: a send
// whose chunk folders could not be made is cancelled right after its commit, the lifecycle sweep
// ends a task whose retention ran out (its files, its event and its storage reservation with it),
// and the clean-up of a cancelled task records that it asked for its content to be released.
// Tables written: task, task_file, task_event, storage_reservation. Every call runs inside the
// caller's transaction (or alone when there is none) and reports failures as
// "<code>:<db text>".
#pragma once

#include <QSqlDatabase>
#include <QString>

class KivsTaskEnds {
public:
    explicit KivsTaskEnds(QSqlDatabase db);

    // The task is cancelled with `errorCode`. The driver's text on failure.
    bool cancelUnprepared(qint64 taskPk, const QString &errorCode, qint64 now, QString *dbErr) const;
    // The task ends as `toStatus` ("C", or "E" for a storage wait that ran out) for `reason`:
    // the event once per reason, its unfinished files, the task (its approval "canceled" when the
    // approval's retention ran out) and its active reservation. "content_lifecycle_expire_update_failed:<db>".
    bool expireForRetention(qint64 taskPk, const QString &toStatus, const QString &reason, qint64 now,
                            QString *err) const;
    // Once per task: its cancelled content was asked to converge. "cancel_cleanup_event_failed:<db>".
    bool recordCleanupRequested(qint64 taskPk, QString *err) const;

private:
    QSqlDatabase m_db;
};
