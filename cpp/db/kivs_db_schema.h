// The schema a database is brought to: the fresh-schema file (sql/j5kivs.sql), the rules installed
// after it whatever code writes to the tables (tenant guard triggers, tenant seed triggers, the
// storage indexes, the rule version triggers, the column additions of the recipient and approval
// history snapshots; kivs_db_guards.cpp) and the rebuild of tables whose definition drifted from
// the file (kivs_db_reshape.cpp). KivsDb's init, migrate and version check run them on their
// connection; the migration steps reach the statements they share through kivs_db_migration_support.h.
// Every statement is idempotent.
#pragma once
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// ---- the fresh-schema file -------------------------------------------------------------------
// Where the file is: "../sql/j5kivs.sql" beside the program, else "sql/j5kivs.sql" under the
// working directory; empty when neither exists.
QString kivsSchemaPath();
// The statements of the fresh-schema file in order; `path` (optional) receives its location.
bool kivsReadSchemaStatements(QStringList *statements, QString *path, QString *err);
// Runs the file's statements (only its "CREATE TABLE" ones with `createTablesOnly`) on the
// connection; a failure names the file, the statement's position, the driver's text and the
// statement's start.
bool kivsApplySchema(QSqlDatabase db, QString *err, bool createTablesOnly);
// Rebuilds every table whose columns (type, NOT NULL, default, key), foreign keys or UNIQUE
// constraints differ from the fresh schema's definition of it, keeping every row, in a
// transaction of its own; a table whose rows cannot take the fresh definition is left as it was.
bool kivsReshapeDriftedTables(QSqlDatabase db, QString *err);

// ---- rules installed after the file ----------------------------------------------------------
bool kivsApplyFreshSchemaGuards(QSqlDatabase db, QString *err);
QStringList kivsFreshSchemaGuardStatements();
// Appends the four tenant guard triggers of every table named, table by table.
void kivsAppendTenantGuardTriggers(QStringList &statements, const QStringList &tables);
// One seed trigger on tenant_corp per module key, in catalogue order.
QStringList kivsModuleCapabilityTenantSeedTriggerStatements();
// The task recipient table, its index, the back-fill from single-recipient tasks and its guards.
QStringList kivsTaskRecipientSchemaStatements();
// The organisation snapshot columns still missing from task_recipient (none when the table is absent).
QStringList kivsTaskRecipientOrganizationSnapshotAlterStatements(const QStringList &columns);
// The snapshot columns added where missing, in a write transaction of their own when
// `ownTransaction`, else inside the caller's.
bool kivsEnsureTaskRecipientOrganizationSnapshotSchema(QSqlDatabase db, QString *err, bool ownTransaction);
bool kivsEnsureApprovalHistorySnapshotSchema(QSqlDatabase db, QString *err, bool ownTransaction);
// Column names of a table in SQLite's order, appended to `columns`. A missing table yields none.
bool kivsTableColumns(QSqlDatabase db, const QString &table, QStringList &columns, QString *err);
