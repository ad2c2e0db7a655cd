// The permission decision: whether an actor holds a permission key through the roles granted to
// it. It sits below every other service, so the audit, policy, identity and administration
// services all ask the same question the same way; the role administration and the catalogue
// that build on it live with the identity service (KivsPermissionService).
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>

// The joins from a user's role assignments to the permissions of its enabled roles, and the scope
// rule that keeps a tenant user to built-in roles and its own tenant's roles (binds the tenant id).
inline constexpr char kKivsRoleGrantJoins[] = " FROM user_role ur JOIN role r ON r.id=ur.role_id AND r.status=0"
                                              " JOIN role_permission rp ON rp.role_id=r.id";
inline constexpr char kKivsRoleGrantScope[] = " AND (r.scope='builtin' OR (r.scope='tenant' AND r.tenant_id=?))";

// True when the user holds the permission: a platform administrator holds every permission, a
// tenant administrator every permission its deployment mode offers tenants (and, on a
// single-tenant node, "node:manage" for the configured corp), anyone else what its granted roles
// give. False with "missing_permission_key", "permission_check_failed:<db text>"
// or "permission_denied".
bool kivsHasPermission(const KivsConfig &config, QSqlDatabase db, const AuthUser &user, const QString &permissionKey,
                       QString *err = nullptr);
