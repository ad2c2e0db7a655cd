// KivsPermissionService: role-based access control. The permission test every protected route and
// many services use, the catalogue listing, and the authority handed to a session's holder.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_json_writer.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsPermissionService {
public:
    KivsPermissionService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsPermissionService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // kivsHasPermission for this service's configuration and connection.
    bool hasPermission(const AuthUser &user, const QString &permissionKey, QString *err = nullptr) const;
    // "user:manage", refused with 403.
    bool requireUserManage(const AuthUser &user, QString *err, int *status) const;
    // The permission catalogue.
    QJsonObject permissions(const AuthUser &user, QString *err, int *status) const;
    // {"permissions": keys, "roles": role items} of a session's holder.
    QJsonObject sessionAuthority(const AuthUser &user, QString *err, int *status) const;
    // The signed-in identity with its authority, written as compact JSON.
    KivsJsonBytes currentUser(const AuthUser &user, QString *err, int *status) const;

    // Roles of a tenant: listing, creation, change, deletion and their grants. Only tenant roles
    // of the addressed tenant can be changed; built-in, platform and legacy roles are read-only.
    QJsonObject roles(const AuthUser &user, const QJsonObject &req, QString *err, int *status) const;
    QJsonObject roleAdd(const AuthUser &user, const QJsonObject &req, QString *err, int *status);
    QJsonObject roleMod(const AuthUser &user, const QJsonObject &req, QString *err, int *status);
    QJsonObject roleDel(const AuthUser &user, const QJsonObject &req, QString *err, int *status);
    QJsonObject rolePermissionSet(const AuthUser &user, const QJsonObject &req, QString *err, int *status);
    // Replaces the whole role set of one user of the tenant.
    QJsonObject userRoleSet(const AuthUser &user, const QJsonObject &req, QString *err, int *status);
    // Gives chosen or filtered users of one tenant the same IP whitelist in one transaction.
    QJsonObject userIpWhitelistUpdate(const AuthUser &user, const QJsonObject &req, QString *err, int *status);

private:
    // The start every role, user-role and IP whitelist operation shares: the "user:manage"
    // permission, then the tenant the request addresses (kivs_permission::checkTenant); `corpId`
    // receives its corp and may be null.
    bool requireManagedTenant(const AuthUser &user, const QJsonObject &req, QString *corpId, qint64 *tenantId,
                              QString *err, int *status) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// Every role assigned to the user (any scope, disabled ones included) as role items, by key.
QJsonArray kivsUserRoles(QSqlDatabase db, qint64 userId, QString *err, int *status);
