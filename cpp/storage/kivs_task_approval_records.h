// KivsTaskApprovalRecords: the send approval's columns of a task (approval_status,
// approval_request_id, approval_submitted_at, approval_expires_at, approved_at, rejected_at) as
// the approval service files, resumes and approves the task's request and as a cancel closes it.
// The status and stage moves of an approval's outcome stay with the lifecycle service. Every call
// is one statement inside the caller's open transaction and reports the driver's text on failure
// (`dbErr`); the caller names the failure.
#pragma once

#include <QSqlDatabase>
#include <QString>

class KivsTaskApprovalRecords {
public:
    explicit KivsTaskApprovalRecords(QSqlDatabase db);

    // Links an open task to its new request, while it is unlinked or linked to `linkedRequestId`;
    // `pending` also marks it waiting for the approval, due by `expiresAt`. Whether exactly one
    // task row took the link goes to `linked`.
    bool linkRequest(qint64 taskPk, const QString &requestId, const QString &linkedRequestId, bool pending,
                     qint64 now, qint64 expiresAt, bool *linked, QString *dbErr) const;
    // The retention snapshot of a pending task taken from its request's filing time, once.
    bool keepSubmissionTimes(qint64 taskPk, qint64 submittedAt, qint64 expiresAt, QString *dbErr) const;
    // The approval granted, unless the task's approval was rejected.
    bool markApproved(qint64 taskPk, qint64 now, QString *dbErr) const;
    // The tasks of a request still waiting for it (or for their files) are no longer waiting.
    bool cancelWaitingForRequest(qint64 tenantId, const QString &requestId, qint64 now, QString *dbErr) const;
    // A task still waiting for its approval (or its files) is no longer waiting.
    bool cancelWaitingTask(qint64 taskPk, qint64 now, QString *dbErr) const;

private:
    QSqlDatabase m_db;
};
