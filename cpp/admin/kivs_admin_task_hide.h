// KivsAdminTaskHideService: the "delete" of the outbound and inbound transfer lists. It hides one
// finished or cancelled task of this node from the caller's list on one side with a per-user
// visibility row (visible 0); the task, its files and other users' lists stay as they are, and
// nothing sets a hidden row back. Answers {"taskId", "status", "removed": true, "side"}; refusals:
// the corp gate's, "missing_tenant_id" 403, "bad_task_delete_request" 400, "not_found" 404,
// "forbidden" 403, "task_list_side_unsupported" / "state_conflict" 409, 500s.
//
// The administration owns task_user_visibility: the task layer shows a new task to its sender
// and receivers through kivsShowTaskToUser, and only this service hides one. Writes
// task_user_visibility.
#pragma once
#include "admin/kivs_admin_gate.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsAdminTaskHideService {
public:
    KivsAdminTaskHideService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAdminTaskHideService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // "/api/v2/transfers/outbound-transfers/delete": a task the caller created.
    QJsonObject taskDeleteSend(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // "/api/v2/transfers/inbound-transfers/delete": a task the caller receives.
    QJsonObject taskDeleteRecv(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // "/api/v2/nodes-routing/node-transfer-requests/delete": the cross-node list has no hiding; a
    // cross-node task of the caller's tenant is found and refused with "task_list_side_unsupported"
    // 409, none with "not_found" 404. Never writes.
    QJsonObject xferDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status);

private:
    // `side`: "send", "recv" or "xfer".
    QJsonObject taskDelete(const AuthUser &user, const QJsonObject &body, const QString &side, QString *err,
                           int *status);

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsAdminGate m_gate;
};

// Shows a task in the list of one user on one side ("sender" or "receiver") unless a row of that
// user and side exists already (a hidden task stays hidden). Nothing for a user id below 1 or
// another side. Runs inside the caller's transaction; false with
// "task_visibility_insert_failed:<db>".
bool kivsShowTaskToUser(QSqlDatabase db, const QString &corpId, qint64 tenantId, qint64 taskPk, qint64 userId,
                        const QString &side, qint64 now, QString *err);
