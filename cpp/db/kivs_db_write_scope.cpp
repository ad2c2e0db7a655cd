/*
 * Turns one step into either a write transaction or a savepoint, decided once at construction by
 * whether the connection is already in a transaction. Commit and rollback follow that decision.
 * The active flag drops as soon as either of them ends the step, which lets the destructor call
 * rollback without asking what happened before.
 */
#include "db/kivs_db_write_scope.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sqlite.h"
#include "db/kivs_db_statement.h"

#include <QSqlError>
#include <QSqlQuery>

#include <utility>

namespace {

// The scope's statements are built from the caller's fixed names only, so each is prepared once
// per connection and kept.
bool runPlain(QSqlDatabase &db, const QString &sql, QString *dbError)
{
    const QByteArray text = sql.toUtf8();
    KivsStatement q(db, text.constData());
    if (q->exec())
        return true;
    if (dbError)
        *dbError = q->lastError().text();
    return false;
}

} // namespace

KivsWriteScope::KivsWriteScope(QSqlDatabase db, const QString &savepointName, const QString &beginCode, QString *err)
    : m_db(std::move(db))
    , m_name(savepointName)
{
    if (!kivsSqliteInTransaction(m_db)) {
        m_ownsTransaction = kivsBeginWriteTransaction(m_db, err, beginCode, 1);
        m_active = m_ownsTransaction;
        return;
    }
    QString dbError;
    if (runPlain(m_db, QStringLiteral("SAVEPOINT ") + m_name, &dbError)) {
        m_active = true;
        return;
    }
    kivsSetErr(err, QStringLiteral("%1:%2").arg(beginCode, dbError));
}

KivsWriteScope::~KivsWriteScope()
{
    rollback();
}

bool KivsWriteScope::commit(const QString &commitCode, QString *err)
{
    if (!m_active)
        return true;
    if (m_ownsTransaction) {
        // Cleared before the commit runs, so the destructor sends no ROLLBACK after it, whatever
        // the result.
        m_active = false;
        return kivsCommitOrRollback(m_db, err, commitCode);
    }
    QString dbError;
    // Releasing only folds the step into the caller's transaction; a later rollback there still
    // undoes it.
    if (runPlain(m_db, QStringLiteral("RELEASE SAVEPOINT ") + m_name, &dbError)) {
        m_active = false;
        return true;
    }
    kivsSetErr(err, QStringLiteral("%1:%2").arg(commitCode, dbError));
    rollback();
    return false;
}

void KivsWriteScope::rollback()
{
    if (!m_active)
        return;
    m_active = false;
    if (m_ownsTransaction) {
        runPlain(m_db, QStringLiteral("ROLLBACK"), nullptr);
        return;
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint standing, so the RELEASE must follow
    // to take it off the caller's transaction.
    runPlain(m_db, QStringLiteral("ROLLBACK TO SAVEPOINT ") + m_name, nullptr);
    runPlain(m_db, QStringLiteral("RELEASE SAVEPOINT ") + m_name, nullptr);
}
