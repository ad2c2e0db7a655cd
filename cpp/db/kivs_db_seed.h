// The rows every database must carry, seeded on the caller's connection inside whatever write
// transaction it holds (kivs_db_seed.cpp): the built-in permissions and roles, the account policy,
// module and alert policy rows of every active tenant with the alert worker's cursor, the
// configured peers and the first administrator. Each one only inserts what is missing (permissions
// and peers are refreshed from the program and the configuration), so all of them may run on
// every start. Schema-time writes below the services: they touch tables the service folders own
// (app_user, node_peer, account_policy, ...) only to give a new or migrated database its rows.
#pragma once
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>

bool kivsSeedBuiltinNavigationPermissions(QSqlDatabase db, QString *err);
bool kivsSeedBuiltinRoles(QSqlDatabase db, QString *err);
bool kivsEnsureAccountPolicyRows(QSqlDatabase db, QString *err);
// Gives every active tenant its (disabled) module capability rows; existing rows stay.
bool kivsEnsureModuleCapabilityRows(QSqlDatabase db, QString *err);
bool kivsEnsureAuditAlertPolicyRows(QSqlDatabase db, QString *err);
// The peers of the configuration's "peers" list, inserted or refreshed by node id.
bool kivsUpsertConfiguredPeers(const KivsConfig &config, QSqlDatabase db, QString *err);
// The configuration's bootstrap administrator (a platform account in tenant mode "multi", and the
// corp's first administrator with its tenant when a corp is named), made once and never changed.
bool kivsCreateBootstrapAdmin(const KivsConfig &config, QSqlDatabase db, QString *err);
// Every seed above, in the order init and migrate run them.
bool kivsRunSeeds(const KivsConfig &config, QSqlDatabase db, QString *err);
