// KivsPermissionService: role-based access control. The permission test every protected route and
// many services use, the catalogue listing, and the authority handed to a session's holder.
#pragma once
#include "kivs_auth_user.h"
#include "kivs_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsPermissionService {
public:
    KivsPermissionService(const KivsConfig &config, QSqlDatabase db);

    // True when the user holds the permission. False with "missing_permission_key",
    // "permission_check_failed:<db text>" or "permission_denied".
    bool hasPermission(const AuthUser &user, const QString &permissionKey, QString *err = nullptr) const;
    // "user:manage", refused with 403.
    bool requireUserManage(const AuthUser &user, QString *err, int *status) const;
    // The permission catalogue.
    QJsonObject permissions(const AuthUser &user, QString *err, int *status) const;
    // {"permissions": keys, "roles": role items} of a session's holder.
    QJsonObject sessionAuthority(const AuthUser &user, QString *err, int *status) const;
    // The signed-in identity with its authority.
    QJsonObject currentUser(const AuthUser &user, QString *err, int *status) const;

private:
    KivsConfig m_config;
    QSqlDatabase m_db;
};

// Every role assigned to the user (any scope, disabled ones included) as role items, by key.
QJsonArray kivsUserRoles(QSqlDatabase db, qint64 userId, QString *err, int *status);
