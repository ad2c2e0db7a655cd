// KivsDb: owner of one SQLite connection for one unit of work (a request, a worker tick, a timer
// run, a job or a maintenance mode). Never shared between threads. Also owns the schema version
// table, the fresh-schema file, initialisation, the migration driver and the version gate.
#pragma once
#include "kivs_config.h"

#include <QSqlDatabase>
#include <QString>

class KivsDb {
public:
    explicit KivsDb(const KivsConfig &config);
    ~KivsDb();
    KivsDb(const KivsDb &) = delete;
    KivsDb &operator=(const KivsDb &) = delete;

    QSqlDatabase db() const { return m_db; }
    const KivsConfig &config() const { return m_config; }
    const QString &connectionName() const { return m_connectionName; }

    bool open(QString *err);
    int currentSchemaVersion(QString *err) const;
    bool insertSchemaVersion(int version, QString *err);

private:
    KivsConfig m_config;
    QSqlDatabase m_db;
    QString m_connectionName;
};

// Opens a write transaction ("BEGIN IMMEDIATE") on the caller's connection, retrying while
// another connection holds the write lock: up to `attempts` tries with sleeps of 50, 100, ... ms.
// On failure `err` receives "<label>:<driver text>" and no transaction is open.
bool kivsBeginWriteTransaction(QSqlDatabase db, QString *err, const QString &label, int attempts);
