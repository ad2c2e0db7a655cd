// Helpers private to the account service's sources.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_error.h"

#include <QSqlDatabase>
#include <QString>

class QSqlQuery;

namespace kivsauth {

// The time of an account's current password, as SQL over app_user "u". Every replacement stamps
// password_changed_at, so an account without one still holds the password it was created with:
// updated_at moves with every failed or successful sign-in and every profile change, and taking it
// would let one wrong password switch the forced first change off and restart the password's age.
#define KIVS_PASSWORD_TIME_SQL "COALESCE(u.password_changed_at, u.created_at)"

// The active tenant (status 0) of a corp id, compared as given. 0 with "missing_corp_id",
// "tenant_not_found" or "tenant_lookup_failed:<db text>".
qint64 tenantIdForCorp(QSqlDatabase db, const QString &corpId, QString *err);

// Runs a prepared write; when it failed because storage is full or broken, reports the failure to
// storage admission and runs it once more. The caller reads the query's last error.
bool execAuthWriteWithStorageRecovery(const KivsConfig &config, QSqlDatabase db, QSqlQuery &query);

} // namespace kivsauth
