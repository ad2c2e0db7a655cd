// One write step on a caller's connection that is either wholly kept or wholly undone.
#pragma once
#include <QSqlDatabase>
#include <QString>

// Inside the caller's transaction the step is a named savepoint; outside one it is a write
// transaction of its own, begun with BEGIN IMMEDIATE. A bare SAVEPOINT there would open a deferred
// transaction, and a step that reads before it writes would then fail with "database is locked" at
// its first write whenever another connection committed in between (a stale read snapshot cannot
// be upgraded); taking the write lock at the start makes it wait its turn instead.
//
// The scope opens in its constructor. A failed open leaves it inactive with
// "<beginCode>:<driver text>" in `err`. Leaving it while still active rolls the step back.
class KivsWriteScope {
public:
    // `savepointName` is a fixed identifier of the caller's, never input.
    KivsWriteScope(QSqlDatabase db, const QString &savepointName, const QString &beginCode, QString *err);
    ~KivsWriteScope();
    KivsWriteScope(const KivsWriteScope &) = delete;
    KivsWriteScope &operator=(const KivsWriteScope &) = delete;

    bool active() const { return m_active; }
    // Keeps the step. A failed commit rolls it back and writes "<commitCode>:<driver text>".
    // Committing a scope that is not active does nothing and succeeds.
    bool commit(const QString &commitCode, QString *err);
    void rollback();

private:
    QSqlDatabase m_db;
    QString m_name;
    bool m_active = false;
    bool m_ownsTransaction = false;
};
