// The placement of one account in the organisation directory (user_org_profile: department,
// title, level) as the account operations above the directory write it, with the department
// leadership on org_department kept in step. The directory owns both tables: the user
// administration and the account approvals place, move and retire accounts only through these
// calls. Nothing here opens or commits a transaction: each write belongs to the caller's account
// change and commits or rolls back with it.
#pragma once
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

namespace kivsorg {

// The longest job title code and title text a placement keeps, in characters: both are copied into
// every directory search answer and export, so every writer refuses a longer one.
constexpr int kMaxTitleIdLength = 64;
constexpr int kMaxTitleNameLength = 128;
// "titleId" or "titleName" for the first of the two that is longer than its limit; else empty.
QString overlongPlacementText(const QString &titleId, const QString &titleName);

// Whether the title code and the title a body sets hold no control character (a text it does not
// set is not judged): the test syncUserOrgProfile makes of them, for a body kept before it is
// written (an account request).
bool placementTextsFit(const QJsonObject &body);
// True when the body holds any organisation-profile key, whatever its value.
bool userOrgProfileTouched(const QJsonObject &body);
// Writes the account's profile (department by code or id, title, level, leadership) from an
// administration request; with `creating` a profile row is written even without profile keys.
// False with the code and status set ("department_not_found" 404, "user_field_too_long:titleId" or
// ":titleName" / "bad_user_level" / "department_required_for_leader" 400, then "bad_user_request"
// 400 for a title code or title with a control character, 500s); the caller rolls back.
bool syncUserOrgProfile(QSqlDatabase db, qint64 tenantId, const QString &corpId, qint64 accountId,
                        const QJsonObject &body, bool creating, QString *err, int *status);
// The empty placement of an account made without profile keys (no department, title or level).
bool insertBlankPlacement(QSqlDatabase db, const QString &corpId, qint64 tenantId, qint64 accountId, qint64 now,
                          QString *dbErr);
// A deleted account keeps no placement (status 9) and leads no department.
bool retirePlacement(QSqlDatabase db, qint64 tenantId, qint64 accountId, qint64 now, QString *dbErr);
bool clearLeadership(QSqlDatabase db, qint64 tenantId, qint64 accountId, qint64 now, QString *dbErr);

} // namespace kivsorg
