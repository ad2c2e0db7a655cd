// Shared helpers of the migration chain: statement execution, the step frames, column checks,
// the schema guard statements that several steps install, and the managed-root path check.
// Everything here runs on the connection of the KivsDb that walks the chain.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_error.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>
#include <QVariantList>

class KivsDb;

namespace kivsmig {

// Writes `text` to `err` when `err` is given.

// The code alone when the detail is empty, otherwise "code:detail".
QString codeWithDetail(const QString &code, const QString &detail);

// Runs one statement on a fresh query; on failure `driverErr` receives the driver's text.
bool exec(QSqlDatabase db, const QString &sql, QString *driverErr);

// Prepares one statement, binds `values` in placeholder order and runs it.
bool execBound(QSqlDatabase db, const QString &sql, const QVariantList &values, QString *driverErr);

// "INSERT OR IGNORE INTO schema_version(...) VALUES(<version>, strftime('%s','now'))".
QString versionStatement(int version);

// Runs "PRAGMA foreign_key_check". Returns false when the query fails (driverErr set);
// otherwise true, with `violation` set to "table:rowid" of the first violating row or empty.
bool foreignKeyCheck(QSqlDatabase db, QString *violation, QString *driverErr);

// Reads "PRAGMA foreign_keys"; -1 when the query fails or yields no row.
int foreignKeysState(QSqlDatabase db, QString *driverErr);

// Column names of a table in SQLite's order, appended to `names`. A missing table yields none.
// Failure: "table_info_failed:<table>:<driver text>".
bool tableColumns(QSqlDatabase db, const QString &table, QStringList *names, QString *err);

// The JSON object held by `text`; anything else (invalid JSON, an array, empty) is {}.
QJsonObject parseJsonObject(const QString &text);

// Appends the four tenant guard triggers of every table named, table by table.
void appendTenantGuardTriggers(QStringList &statements, const QStringList &tables);

// One seed trigger on tenant_corp per module key, in catalogue order.
QStringList moduleCapabilityTenantSeedTriggerStatements();

// The task recipient table, its index, the back-fill from single-recipient tasks and its guards.
QStringList taskRecipientSchemaStatements();

// The organisation snapshot columns still missing from task_recipient (none when the table is absent).
QStringList taskRecipientOrganizationSnapshotAlterStatements(const QStringList &columns);

bool ensureTaskRecipientOrganizationSnapshotSchema(QSqlDatabase db, QString *err, bool own);
bool ensureApprovalHistorySnapshotSchema(QSqlDatabase db, QString *err, bool own);

// Gives every active tenant its (disabled) module capability rows; existing rows stay.
bool ensureModuleCapabilityRows(QSqlDatabase db, QString *err);

// Runs the table creations of the fresh-schema file (statements starting "CREATE TABLE").
bool applySchemaTablesOnly(KivsDb &kdb, QString *err);

// True only when `path` lies strictly below `root`, lexically and, where both exist, canonically.
bool isInsideManagedRoot(const QString &path, const QString &root);

// Configuration values the steps read.
bool antivirusEnabled(const KivsConfig &config);
bool cryptoEnabled(const KivsConfig &config);
QString archiveRoot(const KivsConfig &config);

// The plain step frame: begin, run `statements` (the last one records the version), commit.
// Error codes "schema_migration_<from>_<to>_{begin_failed,failed,commit_failed}:<text>".
// With `tolerateDuplicateColumn`, a failure mentioning "duplicate column" is skipped.
bool runPlainStep(KivsDb &kdb, int from, const QStringList &statements, QString *err,
                  bool tolerateDuplicateColumn = false);

// A transaction of one step whose failures roll back and write "code" or "code:detail".
class StepTx {
public:
    StepTx(QSqlDatabase db, QString *err)
        : m_db(db)
        , m_err(err)
    {
    }
    bool begin(const QString &beginCode);
    bool fail(const QString &code, const QString &detail);
    // Records `version`, checks foreign keys and commits; codes `prefix` + suffix.
    bool closeWithVersion(KivsDb &kdb, const QString &prefix, int version, bool rollbackOnCommitFailure);
    QSqlDatabase db() const { return m_db; }
    QString *err() const { return m_err; }

private:
    QSqlDatabase m_db;
    QString *m_err;
};

} // namespace kivsmig
