// Member removal, close and modification of a group by its owner or leader. Removal and close go
// through the lifecycle service, the one writer of guarded group state changes.
#include "workspace/kivs_workspace.h"
#include "workspace/kivs_workspace_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_lifecycle.h"
#include "storage/kivs_workspace_records.h"

#include <QLoggingCategory>

using namespace kivsworkspace;


// Removes a member from a group, closes a group, or changes its name and description, in each case
// after groupStart has resolved tenant and group and confirmed the caller's right to manage it.
// When a step fails, the method returns an empty object and the reason travels in err and status.
// Nothing is kept between calls; what changes lives in the database behind m_db. A removal answers
// with a short confirmation, while close and modification read the group back through
// workspaceRow, so their reply shows stored values.
QJsonObject KivsWorkspaceService::workspaceMemberDel(const AuthUser &user, const QJsonObject &body, QString *err,
                                                     int *status) const
{
    QString corpId, groupId;
    qint64 tenantId = 0;
    if (!groupStart(*this, user, body, GroupAccess::Manage, &corpId, &tenantId, &groupId, err, status))
        return QJsonObject();
    // Any account of the tenant: a member whose account is disabled must still be removable, or
    // they would regain access when the account is enabled again.
    const qint64 memberId = userIdFromReq(tenantId, body, err, status, /*anyStatus=*/true);
    // userIdFromReq signals failure by an id below 1 and is handed err and status to fill, so
    // nothing is set here.
    if (memberId < 1)
        return QJsonObject();
    QString lifecycleErr;
    if (!KivsLifecycleService(m_db).removeWorkspaceMember(tenantId, groupId, memberId, kivsNowSecs(), &lifecycleErr)) {
        kivsSetErr(err, lifecycleErr);
        // The error is kept in a local string because it is used twice: as the text for the caller
        // and as the input for the HTTP status.
        kivsSetLifecycleHttpStatus(&lifecycleErr, status, 500);
        return QJsonObject();
    }
    qInfo("workspace member removed group=%s user=%lld by=%lld", qPrintable(groupId), memberId, user.userId);
    return QJsonObject{{"groupId", groupId}, {"userId", QString::number(memberId)}, {"status", "removed"}};
}

// The close comes first and is not undone when workspaceRow then fails, so a failed reply does not
// prove that the group is still open.
QJsonObject KivsWorkspaceService::workspaceClose(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status) const
{
    QString corpId, groupId;
    qint64 tenantId = 0;
    if (!groupStart(*this, user, body, GroupAccess::Manage, &corpId, &tenantId, &groupId, err, status))
        return QJsonObject();
    QString lifecycleErr;
    if (!KivsLifecycleService(m_db).closeWorkspace(tenantId, groupId, kivsNowSecs(), &lifecycleErr)) {
        kivsSetErr(err, lifecycleErr);
        kivsSetLifecycleHttpStatus(&lifecycleErr, status, 500);
        return QJsonObject();
    }
    qInfo("workspace closed group=%s by=%lld", qPrintable(groupId), user.userId);
    return workspaceRow(user, corpId, tenantId, groupId, err, status);
}

QJsonObject KivsWorkspaceService::workspaceMod(const AuthUser &user, const QJsonObject &body, QString *err,
                                               int *status) const
{
    QString corpId, groupId;
    qint64 tenantId = 0;
    if (!groupStart(*this, user, body, GroupAccess::Manage, &corpId, &tenantId, &groupId, err, status))
        return QJsonObject();
    // The presence of a key decides, not its text: a body with just "description" set to "" passes
    // a pointer to an empty description and a null pointer for the name.
    const bool setName = body.contains(QStringLiteral("name"));
    const bool setDescription = body.contains(QStringLiteral("description"));
    const QString description = kivsReqString(body, QStringLiteral("description"));
    const QString name = kivsReqString(body, QStringLiteral("name"));
    // The same name and description an application may give, and no other.
    if ((setName && hasControlOrBidiCharacter(name)) || (setDescription && hasControlCharacter(description)))
        return kivsFail(err, status, QStringLiteral("bad_workspace_request"), 400);
    // updateWorkspace returns false for more than one reason; this flag separates a conflict (409)
    // from other failures (500 with updateErr).
    bool duplicate = false;
    QString updateErr;
    if (!KivsWorkspaceRecords(m_db).updateWorkspace(tenantId, groupId, setName ? &name : nullptr,
                                                    setDescription ? &description : nullptr, kivsNowSecs(),
                                                    &duplicate, &updateErr))
        return duplicate ? kivsFail(err, status, QStringLiteral("workspace_conflict"), 409)
                         : kivsFail(err, status, updateErr, 500);
    return workspaceRow(user, corpId, tenantId, groupId, err, status);
}
