// Task list hiding, and the visibility rows a new task starts with.
#include "admin/kivs_admin_task_hide.h"

#include "base/kivs_error.h"
#include "base/kivs_task_state.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"

#include <QSqlError>
#include <QSqlQuery>

bool kivsShowTaskToUser(QSqlDatabase db, const QString &corpId, qint64 tenantId, qint64 taskPk, qint64 userId,
                        const QString &side, qint64 now, QString *err)
{
    // Skipped users and sides count as success, so a caller can pass a sender or receiver without
    // an account here and its transaction goes on.
    if (userId < 1)
        return true;
    if (side != QLatin1String("sender") && side != QLatin1String("receiver"))
        return true;
    // DO NOTHING lets the call be repeated for the same task, user and side: the first row stays,
    // with its `visible` value and times. The conflict target needs a unique key over these three
    // columns.
    KivsSql q(db,
              QStringLiteral("INSERT INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, side, visible, "
                             "created_at, updated_at) VALUES(?,?,?,?,?,1,?,?) "
                             "ON CONFLICT(task_pk, user_id, side) DO NOTHING"),
              {corpId, tenantId, taskPk, userId, side, now, now});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("task_visibility_insert_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

// Copies of a QSqlDatabase share one connection, so the gate and the queries here use the same
// one, and a transaction begun on `m_db` covers them.
KivsAdminTaskHideService::KivsAdminTaskHideService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
    , m_gate(config, db)
{
}

// Works in a fixed order: corp gate, task lookup, ownership, supported side, task state, then the
// write. Each refusal returns before the transaction begins, so the earlier steps have nothing to
// roll back.
QJsonObject KivsAdminTaskHideService::taskDelete(const AuthUser &user, const QJsonObject &body, const QString &side,
                                                 QString *err, int *status)
{
    QString corpId;
    if (!m_gate.validateCorpRequest(user, body, &corpId, err, status))
        return QJsonObject();
    // The lookup below uses the caller's own tenant, for platform actors too, so an account
    // without one cannot hide tasks.
    if (user.tenantId < 1)
        return kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);
    const QJsonValue idValue = body.value(QStringLiteral("taskId"));
    QString key;
    // A string "taskId" is final even when blank and then ends in the 400 below; the other id keys
    // are tried only when "taskId" is neither a string nor a number. A numeric 42 becomes "42", as
    // the query compares text.
    if (idValue.isString())
        key = idValue.toString().trimmed();
    else if (idValue.isDouble())
        key = QString::number(static_cast<qint64>(idValue.toDouble()));
    else
        key = primaryId(body).trimmed();
    if (key.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_task_delete_request"), 400);

    qint64 taskPk = 0;
    qint64 creator = 0;
    QString taskId, dstUser;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    {
        // The key may be a task id or a display number. If it matches several rows, the highest
        // row id wins: with row 7 matching by task_id and row 9 by display_no, row 9 is taken and
        // the checks below apply to that row alone. NULL creators and receivers are read as 0 and
        // "".
        QString sql = QStringLiteral("SELECT id, task_id, COALESCE(creator_user_id, 0), COALESCE(dst_user, ''), status "
                                     "FROM task WHERE local_node=? AND tenant_id=? AND (task_id=? OR display_no=?)");
        // Restricting the stage here makes a task outside the cross-node stage answer 404 instead
        // of the 409 further down.
        if (side == QLatin1String("xfer"))
            sql += QStringLiteral(" AND stage='X'");
        KivsSql q(m_db, sql + QStringLiteral(" ORDER BY id DESC LIMIT 1"), {m_config.nodeId, user.tenantId, key, key});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("task_delete_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFail(err, status, QStringLiteral("not_found"), 404);
        taskPk = q.value(0).toLongLong();
        taskId = q.value(1).toString();
        creator = q.value(2).toLongLong();
        dstUser = q.value(3).toString();
        taskStatus = kivsParseTaskStatus(q.value(4).toString());
    }
    // Ownership is checked before the state, so someone else's task answers 403 whether or not it
    // has finished.
    if (side == QLatin1String("send")) {
        if (creator != user.userId)
            return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    } else if (side == QLatin1String("recv")) {
        // The caller counts as a receiver through a recipient row for this node or by being the
        // task's own `dst_user`. A task without recipient rows can therefore still be hidden by
        // its single receiver.
        KivsSql q(m_db,
                  QStringLiteral("SELECT 1 FROM task_recipient WHERE task_pk=? AND tenant_id=? AND username=? AND "
                                 "dst_node=? LIMIT 1"),
                  {taskPk, user.tenantId, user.username, m_config.nodeId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("task_delete_recipient_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next() && dstUser != user.username)
            return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    }
    // "xfer" takes neither ownership branch and stops here for any task found, whatever its state;
    // past this point `side` is "send" or "recv", which the mapping in the insert relies on.
    if (side != QLatin1String("send") && side != QLatin1String("recv"))
        return kivsFail(err, status, QStringLiteral("task_list_side_unsupported"), 409);
    // Only a task in one of these two end states can leave a list; one still under way stays
    // visible.
    if (taskStatus != KivsTaskStatus::Finished && taskStatus != KivsTaskStatus::Cancelled)
        return kivsFail(err, status, QStringLiteral("state_conflict"), 409);
    // BEGIN IMMEDIATE with the busy retry: a plain BEGIN would only meet a concurrent writer at
    // the insert, where SQLite cannot wait for it.
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("task_delete_tx_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    {
        // Usually the row exists with visible 1 from kivsShowTaskToUser, and the update flips it
        // while keeping `created_at`; without a row, a hidden one is inserted. Hiding again
        // succeeds and just renews the times. The inner block destroys the statement before the
        // commit.
        KivsSql q(m_db,
                  QStringLiteral("INSERT INTO task_user_visibility(corp_id, tenant_id, task_pk, user_id, side, visible, "
                                 "created_at, updated_at, removed_at) VALUES(?,?,?,?,?,0,strftime('%s','now'),"
                                 "strftime('%s','now'),strftime('%s','now')) ON CONFLICT(task_pk, user_id, side) DO "
                                 "UPDATE SET visible=0, updated_at=excluded.updated_at, removed_at=excluded.removed_at"),
                  {corpId, user.tenantId, taskPk, user.userId,
                   side == QLatin1String("send") ? QStringLiteral("sender") : QStringLiteral("receiver")});
        // The rollback ends the write transaction before returning; left open, it would keep
        // SQLite's write lock and block other writers.
        if (!q.ok()) {
            m_db.rollback();
            return kivsFail(err, status, QStringLiteral("task_visibility_remove_failed:%1").arg(q.error()), 500);
        }
    }
    // The commit helper writes its own error text to `err`, so only the status is left to set.
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("task_delete_commit_failed"))) {
        kivsSetStatus(status, 500);
        return QJsonObject();
    }
    // Answers with the stored task id, so a request made by display number gets the real id back.
    // "side" is the request's word, such as "send", not the stored "sender".
    return QJsonObject{{QStringLiteral("taskId"), taskId},
                       {QStringLiteral("status"), kivsTaskStatusName(taskStatus)},
                       {QStringLiteral("removed"), true},
                       {QStringLiteral("side"), side}};
}

QJsonObject KivsAdminTaskHideService::taskDeleteSend(const AuthUser &user, const QJsonObject &body, QString *err,
                                                     int *status)
{
    // The side word selects both the ownership check, here the creator, and the visibility row
    // that is changed. A user who sent a task to themselves has one row per side and hides each
    // separately.
    return taskDelete(user, body, QStringLiteral("send"), err, status);
}

QJsonObject KivsAdminTaskHideService::taskDeleteRecv(const AuthUser &user, const QJsonObject &body, QString *err,
                                                     int *status)
{
    return taskDelete(user, body, QStringLiteral("recv"), err, status);
}

QJsonObject KivsAdminTaskHideService::xferDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    return taskDelete(user, body, QStringLiteral("xfer"), err, status);
}
