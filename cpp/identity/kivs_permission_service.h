// KivsPermissionService: the role-based permission test. Only the test itself lives here so far;
// the catalogue listing, session authority and role administration are added with the identity work.
#pragma once
#include "kivs_auth_user.h"
#include "kivs_config.h"

#include <QSqlDatabase>
#include <QString>

class KivsPermissionService {
public:
    KivsPermissionService(const KivsConfig &config, QSqlDatabase db);

    // True when the user holds the permission. False with "missing_permission_key",
    // "permission_check_failed:<db text>" or "permission_denied".
    bool hasPermission(const AuthUser &user, const QString &permissionKey, QString *err = nullptr) const;

private:
    KivsConfig m_config;
    QSqlDatabase m_db;
};
