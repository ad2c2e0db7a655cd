// KivsOrgService: the organisation directory of the caller's tenant as its routes serve it. Signed-in
// users read the department tree and find contacts (kivs_org_search.cpp); tenant administrators
// holding "user:manage" create, rename, move and delete departments (kivs_org_departments.cpp) and
// read the import template, import users with their placements and export the directory
// (kivs_org_import.cpp).
//
// Peer nodes read a tenant's directory through the node-internal route (kivs_org_remote_directory.cpp).
//
// Writes org_department (the department mutations, and leader_user_id through the import) and,
// through the import only, user_org_profile; the imported accounts and their roles (app_user,
// user_role) through the identity layer's account store, their IP whitelist rules through the
// policy layer. Built per request from the configuration and the request's connection; keeps
// nothing between calls.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsOrgService {
public:
    // The most rows one import takes: every row's password is derived before the import's write
    // transaction opens, and a file far beyond this would keep the request busy for many minutes.
    static constexpr int kMaxImportRows = 2000;
    // The most contacts one export answers (the contact search's largest page).
    static constexpr int kExportRows = 500;

    KivsOrgService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsOrgService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Whether the caller may read the directory: any signed-in user of a tenant, for the corp the
    // deployment or the caller's session allows ("permission_denied" 403, "missing_corp_id" 400).
    // On success the corp admitted and the tenant to read, which is always the caller's own.
    bool resolveDirectoryReadCorp(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                                  QString *err, int *status) const;
    // Whether the caller administers the directory: "user:manage" in their own tenant and corp
    // ("permission_denied" 403, "missing_corp_id" 400). On success the corp and the tenant.
    bool validateAdminCorp(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                           QString *err, int *status) const;

    // {"rows": every department of the tenant that is not deleted, "total"}.
    QJsonObject departmentTree(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Creates, renames, moves or deletes one department ("action"), its checks and its write in one
    // write transaction.
    QJsonObject departmentMutate(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // One page of the tenant's active users, by department and keyword.
    QJsonObject directoryUserSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // {"columns": the fifteen import columns, "maxRows"}.
    QJsonObject directoryTemplate(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Creates one account with its placement, roles and IP whitelist per row; all rows or none.
    QJsonObject directoryImport(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // The first kExportRows contacts the contact search finds for the body.
    QJsonObject directoryExport(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // ---- the directory a peer node reads (kivs_org_remote_directory.cpp) ------------------------
    // One page of a tenant's active accounts with recipient keys ("<user>@<this node>") and the
    // tenant's whole department list, for the peer node that node authentication admitted. In
    // tenant mode "multi" another node reads only a tenant that may see it (a visible binding);
    // any other tenant answers "tenant_not_found" as an unknown one does. Reads only.
    QJsonObject remoteDirectoryUserSrh(const KivsPeerNode &peer, const QJsonObject &body, QString *err,
                                       int *status) const;
    // The same for a peer node id; this node's own id is the local short-cut of the asking side.
    QJsonObject remoteDirectoryTree(const QString &peerNodeId, const QJsonObject &body, QString *err,
                                    int *status) const;

private:
    // Every department of the tenant that is not deleted, with its leader, placement count and
    // depth, in tree order; false with the database's text.
    bool departmentRows(qint64 tenantId, QJsonArray *out, QString *dbErr) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
