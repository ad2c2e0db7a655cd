// Helpers shared by the translation units of KivsLifecycleService; not for other callers.
#pragma once
#include "base/kivs_error.h"
#include "db/kivs_db_write_scope.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>

namespace kivs_lifecycle {

inline const QString kSavepointName = QStringLiteral("kivs_lifecycle");

// One savepoint per operation call inside the caller's transaction, or a write transaction of its
// own when the caller has none (db/kivs_db_write_scope.h).
using LifecycleScope = KivsWriteScope;

// Result of one bound statement: whether it ran, the rows it changed and the driver's text.
struct StatementResult {
    bool ok = false;
    int rows = 0;
    QString error;
};

StatementResult execBound(QSqlDatabase db, const QString &sql, const QVariantList &binds);

// Writes one task_event row for a task (file 0: task level). Succeeds only when exactly one
// row was added.
bool insertTaskEvent(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QString &eventType,
                     const QString &fromState, const QString &toState, const QString &reasonCode,
                     const QString &message, QString *err);

qint64 taskPkFromFile(QSqlDatabase db, qint64 filePk);

// Fails the open scope: rolls it back and writes "<failedCode>:<db text>" when the statement
// reported an error, else the conflict code. Always returns false.
bool failStatement(LifecycleScope &scope, const StatementResult &r, const QString &failedCode,
                   const QString &conflictCode, QString *err);

// Rolls the scope back and writes `code`. Always returns false.
bool failWith(LifecycleScope &scope, const QString &code, QString *err);

// Rolls the scope back keeping the error already written (by the task event writer). Returns false.
inline bool abandon(LifecycleScope &scope)
{
    scope.rollback();
    return false;
}

// Calls the installed download-entry revoker, if any.
void revokeDownloadEntry(qint64 tenantId, const QString &entryId);

// Database clock in Unix seconds, as stamped by the transitions that take no time argument.
inline const char *kDbNow = "CAST(strftime('%s','now') AS INTEGER)";

} // namespace kivs_lifecycle
