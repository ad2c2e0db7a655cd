// The send approval's columns of tasks.
#include "storage/kivs_task_approval_records.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"

namespace {

bool ran(const KivsSql &q, QString *dbErr)
{
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

} // namespace

KivsTaskApprovalRecords::KivsTaskApprovalRecords(QSqlDatabase db)
    : m_db(std::move(db))
{
}

bool KivsTaskApprovalRecords::linkRequest(qint64 taskPk, const QString &requestId, const QString &linkedRequestId,
                                          bool pending, qint64 now, qint64 expiresAt, bool *linked,
                                          QString *dbErr) const
{
    KivsSql q(m_db,
              pending ? QStringLiteral("UPDATE task SET approval_status='pending', approval_request_id=?, "
                                       "approval_submitted_at=COALESCE(approval_submitted_at, ?), "
                                       "approval_expires_at=COALESCE(approval_expires_at, ?), updated_at=? WHERE id=? "
                                       "AND approval_status IN ('awaiting_files','pending') AND (approval_request_id IS "
                                       "NULL OR approval_request_id=?) AND status<>'C' AND cancelled_at IS NULL")
                      : QStringLiteral("UPDATE task SET approval_request_id=?, approval_submitted_at=COALESCE("
                                       "approval_submitted_at, ?), updated_at=? WHERE id=? AND approval_status IN "
                                       "('awaiting_files','pending') AND (approval_request_id IS NULL OR "
                                       "approval_request_id=?) AND status<>'C' AND cancelled_at IS NULL"),
              pending ? QVariantList{requestId, now, expiresAt, now, taskPk, linkedRequestId}
                      : QVariantList{requestId, now, now, taskPk, linkedRequestId});
    *linked = q.ok() && q.rows() == 1;
    return ran(q, dbErr);
}

bool KivsTaskApprovalRecords::keepSubmissionTimes(qint64 taskPk, qint64 submittedAt, qint64 expiresAt,
                                                  QString *dbErr) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE task SET approval_submitted_at=COALESCE(approval_submitted_at, ?), "
                             "approval_expires_at=COALESCE(approval_expires_at, ?), updated_at=MAX(updated_at, ?) "
                             "WHERE id=? AND approval_status='pending'"),
              {submittedAt, expiresAt, submittedAt, taskPk});
    return ran(q, dbErr);
}

bool KivsTaskApprovalRecords::markApproved(qint64 taskPk, qint64 now, QString *dbErr) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE task SET approval_status='approved', approved_at=COALESCE(approved_at, ?), "
                             "rejected_at=NULL, updated_at=? WHERE id=? AND COALESCE(approval_status, '')<>'rejected'"),
              {now, now, taskPk});
    return ran(q, dbErr);
}

bool KivsTaskApprovalRecords::cancelWaitingForRequest(qint64 tenantId, const QString &requestId, qint64 now,
                                                      QString *dbErr) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE task SET approval_status='canceled', updated_at=? WHERE tenant_id=? AND "
                             "approval_request_id=? AND COALESCE(approval_status, 'approved') IN ('awaiting_files','pending')"),
              {now, tenantId, requestId});
    return ran(q, dbErr);
}

bool KivsTaskApprovalRecords::cancelWaitingTask(qint64 taskPk, qint64 now, QString *dbErr) const
{
    KivsSql q(m_db,
              QStringLiteral("UPDATE task SET approval_status='canceled', updated_at=? WHERE id=? AND "
                             "COALESCE(approval_status, 'approved') IN ('awaiting_files','pending')"),
              {now, taskPk});
    return ran(q, dbErr);
}
