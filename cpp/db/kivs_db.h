// KivsDb: owner of one SQLite connection. The request path, the workers and the background timers
// use their thread's own connection, opened once and kept (db/kivs_db_thread.h); maintenance modes
// and tests open one for their work. Never shared between threads. The connection keeps its hot
// statements prepared (db/kivs_db_statement.h). Also owns the schema version table and the entry
// points that bring a file to this program's schema: initialisation, the migration driver and the
// version gate; the schema itself is db/kivs_db_schema.h's, the seeded rows db/kivs_db_seed.h's.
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

    // Initialisation of a new file, the migration driver and the version gate a server start
    // runs: each reads the file's recorded version before it opens the connection, so a refused
    // file stays byte for byte as it was, then brings the schema to this program's
    // (db/kivs_db_schema.h) and seeds its rows (db/kivs_db_seed.h).
    bool init(QString *err);
    bool migrate(QString *err);
    bool checkVersion(QString *err);
    // Whether something stands at the database's path (a link counts: the gate refuses it by
    // name); otherwise false with "db_not_initialized", and a log line naming the path. A start
    // asks this before it takes the instance lock or makes any folder, so a start on a missing
    // database leaves nothing.
    static bool databaseFileExists(const QString &dbPath, QString *err);

    // The rows a running server needs whatever the database's history (the seeds but the account
    // policy rows), in one write transaction of their own.
    bool ensureRuntimeState(QString *err);

    // Offline clean-up of a schema-80 rollback snapshot (kivs_db_migration_rollback_sanitizer.cpp).
    bool sanitizeSchema80ObjectStorageRollback(qint64 *records, qint64 *tenantScopes, QString *err);

private:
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

// The JSON object a text column holds; anything else (invalid JSON, an array, empty) is {}.
QJsonObject kivsParseJsonObject(const QString &text);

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
