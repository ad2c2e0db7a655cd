// KivsWorkspaceService: project groups ("groups" in the web API, workspaces in the database). A
// user applies for a group through a "group.create" approval request; the approval's outcome
// moves the group on through the lifecycle service. The owner or leader of an active group asks
// for members (a "group.member.add" request), removes them, shares clean task files and library
// files into the group and removes them again, and closes the group; whoever may read a group
// sees its row (owner, leader, members, latest approval with its steps), its resources and the
// tasks shared into it.
//
// Reads the organisation directory, the accounts and roles, the approval requests and steps, the
// tasks with their files, the file library and the scan evidence. Writes project_workspace,
// project_workspace_member (application only; later member changes go through the approval and
// lifecycle services), project_workspace_resource and, through the content ledger, the "group"
// rows of content_reference.
//
// Built per request from the configuration and the request's connection; keeps nothing between
// calls. Every operation takes the caller, the request body and the two failure outputs and
// answers a JSON object (empty on failure).
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_json_writer.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <string_view>

class KivsWorkspaceService {
public:
    KivsWorkspaceService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsWorkspaceService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- operations (each behind its route, but workspaceMod) ---------------------------------
    // "/api/v2/contacts-groups/groups/apply": the group in "pendingApproval", its members
    // "pending", and its "group.create" request with the applicant's note and attachments.
    QJsonObject workspaceApply(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/contacts-groups/group-members/create": a "group.member.add" request.
    QJsonObject workspaceMemberAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/contacts-groups/group-members/delete": an active member removed at once.
    QJsonObject workspaceMemberDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/contacts-groups/groups/close": the group closed, its members removed, its content
    // references and download entries revoked.
    QJsonObject workspaceClose(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Name and description of a group that is not closed; no route reaches it.
    QJsonObject workspaceMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/contacts-groups/groups/read-detail": the group row.
    KivsJsonBytes workspaceDetail(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/contacts-groups/groups/search": a page of the group rows the caller may see.
    KivsJsonBytes workspaceSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/files/group-resources/share", ".../delete", ".../search".
    QJsonObject workspaceResourceShare(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject workspaceResourceDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject workspaceResourceSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // "/api/v2/contacts-groups/group-transfers/search": the tasks shared into a group, each once.
    QJsonObject workspaceTransferSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // ---- rules every operation shares ---------------------------------------------------------
    // The caller's corp (the body's "corpId", else the caller's own) and tenant (always the
    // caller's); refusals as the tenant request context gives them.
    bool validateCorp(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId, QString *err,
                      int *status) const;
    // The user a member operation names ("userId", else "username", else "memberUsername"): a
    // decimal text is an id, anything else a user name. `anyStatus` false: an active account
    // only; true (member removal): any account of the tenant, so that a disabled member can still
    // be removed. "missing_user_id" 400, "user_not_found" 404, "user_lookup_failed:<db>" 500.
    qint64 userIdFromReq(qint64 tenantId, const QJsonObject &body, QString *err, int *status,
                         bool anyStatus = false) const;
    // An approver the requester names: an active user of the tenant holding the active role
    // "auditor", by decimal id or user name. "approval_invalid_approver" 400,
    // "approval_approver_lookup_failed:<db>" 500.
    bool approvalCapableUserExists(qint64 tenantId, const QString &approver, QString *err, int *status) const;
    // Administrators read every group of the tenant; others the groups they own, and the active
    // groups they lead or are an active member of. "permission_denied" 403.
    bool canReadWorkspace(const AuthUser &user, qint64 tenantId, const QString &groupId, QString *err,
                          int *status) const;
    // The owner or leader of an active group. "not_found" 404, "workspace_closed" and
    // "workspace_not_active" 409, "permission_denied" 403.
    bool canManageWorkspace(const AuthUser &user, qint64 tenantId, const QString &groupId, QString *err,
                            int *status) const;

    // ---- the group row ------------------------------------------------------------------------
    // The row of one group for the caller (no access check: callers decide who may see it).
    QJsonObject workspaceRow(const AuthUser &user, const QString &corpId, qint64 tenantId, const QString &groupId,
                             QString *err, int *status) const;
    // The rows of several groups, in the order of `groupIds`, each handed to `emit` as a compact
    // JSON object, read with a fixed number of statements whatever their count. The first failure
    // fails them all (`emit` is not called).
    bool workspaceRows(const AuthUser &user, const QString &corpId, qint64 tenantId, const QStringList &groupIds,
                       const std::function<void(std::string_view row)> &emit, QString *err, int *status) const;

    // Seeds the legacy "group.create" approval policy of a corp; kept for deployments that still
    // rely on it, no route reaches it.
    bool ensureApprovalPolicy(const QString &corpId, qint64 tenantId, QString *err, int *status) const;

private:
    struct ApprovalFiling;
    // The approval half that the application and the member addition share: reserve storage for
    // the attachments, scan them before the write lock, open the write transaction, run `write`
    // (the group's own rows, then the payload), submit the request, store the materials, commit.
    QJsonObject fileGroupApproval(const AuthUser &user, ApprovalFiling &filing, QString *err, int *status) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
