// KivsDb: owner of one SQLite connection. The request path, the workers and the background timers
// use their thread's own connection, opened once and kept (db/kivs_db_thread.h); maintenance modes
// and tests open one for their work. Never shared between threads. The connection keeps its hot
// statements prepared (db/kivs_db_statement.h). Also owns the schema version table, the
// fresh-schema file, initialisation, the migration driver and the version gate.
#pragma once
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

class KivsStatementCache;

class KivsDb {
public:
    explicit KivsDb(const KivsConfig &config);
    ~KivsDb();
    KivsDb(const KivsDb &) = delete;
    KivsDb &operator=(const KivsDb &) = delete;

    QSqlDatabase db() const { return m_db; }
    const KivsConfig &config() const { return m_config; }
    const QString &connectionName() const { return m_connectionName; }

    // Opens the connection with the server's pragmas (foreign keys, WAL, synchronous NORMAL, no
    // memory-mapped I/O) and its statement cache. Opening costs a parse of the whole schema, so
    // it belongs at a thread's start, never in a request.
    bool open(QString *err);
    int currentSchemaVersion(QString *err) const;
    bool insertSchemaVersion(int version, QString *err);

    // The fresh-schema file, initialisation, the migration driver and the version gate.
    QString schemaPath() const;
    bool applySchema(QString *err, bool createTablesOnly);
    // The statements of the fresh-schema file in order; `path` (optional) receives its location.
    bool readSchemaStatements(QStringList *statements, QString *path, QString *err) const;
    bool init(QString *err);
    bool migrate(QString *err);
    bool checkVersion(QString *err);
    // Rebuilds every table whose columns (type, NOT NULL, default, key), foreign keys or UNIQUE
    // constraints differ from the fresh schema's definition of it, keeping every row
    // (kivs_db_reshape.cpp). Runs in init, migrate and the version check, in a transaction of
    // its own; a table whose rows cannot take the fresh definition is left as it was.
    bool reshapeDriftedTables(QString *err);

    // Triggers and indexes installed after the schema file (kivs_db_guards.cpp).
    bool applyFreshSchemaGuards(QString *err);
    static QStringList freshSchemaGuardStatements();
    static void appendTenantGuardTriggers(QStringList &statements, const QStringList &tables);
    static QStringList moduleCapabilityTenantSeedTriggerStatements();
    static QStringList taskRecipientSchemaStatements();
    static QStringList taskRecipientOrganizationSnapshotAlterStatements(const QStringList &columns);
    static bool ensureTaskRecipientOrganizationSnapshotSchema(QSqlDatabase db, QString *err, bool ownTransaction);
    static bool ensureApprovalHistorySnapshotSchema(QSqlDatabase db, QString *err, bool ownTransaction);
    // The rule version row and the triggers that raise it (db/kivs_db_rule_cache.h).
    static QStringList ruleVersionStatements();
    static bool ensureRuleVersionSchema(QSqlDatabase db, QString *err);
    static bool tableColumns(QSqlDatabase db, const QString &table, QStringList &columns, QString *err);
    static QJsonObject parseJsonObject(const QString &text);

    // Rows every database must carry (kivs_db_seed.cpp). The static seeds run on the given
    // connection inside whatever transaction the caller holds.
    bool ensureRuntimeState(QString *err);
    bool upsertPeers(QString *err);
    bool createBootstrapAdmin(QString *err);
    static bool seedBuiltinNavigationPermissions(QSqlDatabase db, QString *err);
    static bool seedBuiltinRoles(QSqlDatabase db, QString *err);
    static bool ensureAccountPolicyRows(QSqlDatabase db, QString *err);
    static bool ensureModuleCapabilityRows(QSqlDatabase db, QString *err);
    static bool ensureAuditAlertPolicyRows(QSqlDatabase db, QString *err);

    // Offline clean-up of a schema-80 rollback snapshot (kivs_db_migration_chain.cpp).
    bool sanitizeSchema80ObjectStorageRollback(qint64 *records, qint64 *tenantScopes, QString *err);

private:
    // The seeds that follow the schema in init and migrate, in their order.
    bool runSeeds(QString *err);

    KivsConfig m_config;
    QSqlDatabase m_db;
    QString m_connectionName;
    std::unique_ptr<KivsStatementCache> m_statements;
};

// The migration chain (kivs_db_migration_chain.cpp): runs the steps from `fromVersion` (40..81)
// up to 82, each step in its own transaction recording its target version. A database at 82
// runs no step.
bool kivsRunMigrationChain(KivsDb &db, int fromVersion, QString *err);

// Runs before a migration opens the database: checks the file and switches an older file to
// incremental auto-vacuum through a verified copy (kivs_db_migration_chain.cpp).
bool kivsPrepareIncrementalVacuum(const KivsConfig &config, QString *err);

// Opens a write transaction ("BEGIN IMMEDIATE") on the caller's connection, retrying while
// another connection holds the write lock: up to `attempts` tries with sleeps of 50, 100, ... ms.
// On failure `err` receives "<label>:<driver text>" and no transaction is open. Each try already
// waits out the connection's busy time-out; the start-up and migration steps try once.
bool kivsBeginWriteTransaction(QSqlDatabase db, QString *err, const QString &label, int attempts);

// The schema version this program creates and migrates to.
int kivsCurrentSchemaVersion();

// Commits the caller's open transaction. When the commit fails, rolls the transaction back and
// returns false with "<label>:<driver text>" in `err` (the commit's text, read before the
// rollback can replace it).
bool kivsCommitOrRollback(QSqlDatabase db, QString *err, const QString &label);

// The frame of a schema ensure step (the indexes and tables the server keeps whatever version it
// was created at): `work` runs in a write transaction of its own when `ownTransaction`, else inside
// the caller's. A failed start or commit is "<label>_begin_failed:..." or "<label>_commit_failed:...";
// a failed `work` leaves its text in `err` and rolls the own transaction back.
bool kivsRunSchemaWork(QSqlDatabase db, bool ownTransaction, const QString &label, const std::function<bool()> &work,
                       QString *err);
// Executes one statement of a schema ensure step; on failure "<label>_failed:<driver text>".
bool kivsSchemaExec(QSqlDatabase db, const QString &sql, const QString &label, QString *err);
