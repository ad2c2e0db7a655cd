// KivsWorkspaceRecords: the rows of groups (project workspaces) beside the lifecycle's moves of
// them between states: a group filed for approval with its members, its name and description, a
// member an approval adds, and the resources shared into it (a task sent into a group, a task
// file or library file shared by hand). The workspace service, the approval outcomes and the send
// all write here, inside the caller's open transaction. Tables written: project_workspace,
// project_workspace_member, project_workspace_resource. Failures are "<code>:<db text>" with the
// codes named below; `duplicate` reports a refusal by a uniqueness rule where the caller answers
// one differently.
#pragma once

#include <QList>
#include <QPair>
#include <QSqlDatabase>
#include <QString>

// A group as its creation files it ("pendingApproval"), with its members ("pending"), the
// applicant first.
struct KivsNewWorkspace {
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    QString name;
    QString description; // empty: NULL
    qint64 ownerUserId = 0;
    QList<QPair<qint64, QString>> members; // user id, member role
    qint64 now = 0;
};

// A resource shared into a group; an empty task or file id is stored as NULL.
struct KivsNewWorkspaceResource {
    QString corpId;
    qint64 tenantId = 0;
    QString workspaceId;
    QString resourceType; // "task", "taskFile", "libraryFile"
    QString taskId;
    QString fileId;
    QString permissionMode;
    qint64 createdBy = 0;
    qint64 now = 0;
};

class KivsWorkspaceRecords {
public:
    explicit KivsWorkspaceRecords(QSqlDatabase db);

    // "workspace_insert_failed:<db>" (with `duplicate` set when a uniqueness rule refused the
    // group), "workspace_member_insert_failed:<db>".
    bool insertWorkspace(const KivsNewWorkspace &w, bool *duplicate, QString *err) const;
    // Sets the name and/or the description (empty: NULL) of a group that is not closed.
    // "workspace_update_failed:<db>" (with `duplicate` set as above).
    bool updateWorkspace(qint64 tenantId, const QString &workspaceId, const QString *name, const QString *description,
                         qint64 now, bool *duplicate, QString *err) const;
    // An active member, made or brought back. "workspace_member_upsert_failed:<db>".
    bool activateMember(const QString &corpId, qint64 tenantId, const QString &workspaceId, qint64 userId, qint64 now,
                        QString *err) const;
    // The row id goes to `resourceId`. "workspace_resource_insert_failed:<db>".
    bool insertResource(const KivsNewWorkspaceResource &r, qint64 *resourceId, QString *err) const;
    // The number of rows removed (0 or 1), or -1 with "workspace_resource_delete_failed:<db>".
    int deleteResource(qint64 tenantId, const QString &workspaceId, qint64 resourceId, QString *err) const;

private:
    QSqlDatabase m_db;
};
