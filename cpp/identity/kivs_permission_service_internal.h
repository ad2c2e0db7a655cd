// Helpers shared by the role, user-role and IP whitelist operations of KivsPermissionService.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

namespace kivs_permission {

// The tenant a request may address: any active tenant for a platform administrator, the caller's
// own tenant for everyone else.
bool checkTenant(QSqlDatabase db, const KivsConfig &config, const AuthUser &user, const QString &corpId,
                 qint64 *tenantId, QString *err, int *status);

// Texts under several request keys merged in key order: arrays of texts or numbers, single texts
// or numbers; trimmed, empty and repeated entries dropped, the first occurrence keeping its place.
QStringList reqStringList(const QJsonObject &req, const QStringList &names);

// The full JSON of one role with its permission keys.
QJsonObject roleRow(QSqlDatabase db, qint64 roleId, QString *err, int *status);

// "corpId" of the request, the caller's own corp when the member is absent. Present but empty
// stays empty, so the tenant check refuses it.
QString requestCorpId(const AuthUser &user, const QJsonObject &req);

// SQLite's unique-constraint failure.
bool isUniqueViolation(const QString &nativeCode, const QString &text);

} // namespace kivs_permission
