/*
 * Runs statements through the SQLite C API on a connection's own handle. A KivsRawStatement
 * borrows a compiled statement from the connection's cache or prepares one itself, and its
 * destructor gives it back or finalizes it accordingly. Without a compiled statement, binding does
 * nothing and reads return empty values. KivsReadTransaction issues its BEGIN and COMMIT through
 * the same class.
 */
#include "db/kivs_db_raw.h"

#include "db/kivs_db_sqlite.h"
#include "db/kivs_db_statement.h"

#include <QDebug>

#include <sqlite3.h>

KivsRawStatement::KivsRawStatement(QSqlDatabase db, const char *sql)
{
    if (KivsStatementCache *cache = KivsStatementCache::of(db)) {
        m_handle = cache->m_handle;
        // An entry already in use falls through to a private statement below, since sharing it
        // would disturb the outer reader's cursor and bindings. A text that failed to compile
        // leaves its error and stops there.
        if (KivsStatementCache::RawEntry *entry = cache->findRaw(sql, &m_prepareError); entry && !entry->inUse) {
            entry->inUse = true;
            m_inUse = &entry->inUse;
            m_stmt = entry->stmt;
            return;
        }
        if (!m_prepareError.isEmpty()) {
            m_ok = false;
            return;
        }
    } else {
        m_handle = kivsSqliteHandle(db);
    }
    if (!m_handle) {
        m_prepareError = QStringLiteral("no open SQLite connection");
        m_ok = false;
        return;
    }
    if (sqlite3_prepare_v2(m_handle, sql, -1, &m_stmt, nullptr) != SQLITE_OK) {
        // The message is copied before finalize, as later calls on the handle can replace it.
        m_prepareError = QString::fromUtf8(sqlite3_errmsg(m_handle));
        sqlite3_finalize(m_stmt);
        m_stmt = nullptr;
        m_ok = false;
    }
}

KivsRawStatement::~KivsRawStatement()
{
    if (!m_stmt)
        return;
    if (m_inUse) {
        // Reset ends the read, and clearing the bindings keeps old values from reaching the next
        // user. Only then is the entry marked free.
        sqlite3_reset(m_stmt);
        sqlite3_clear_bindings(m_stmt);
        *m_inUse = false;
    } else {
        sqlite3_finalize(m_stmt);
    }
}

void KivsRawStatement::bind(int index, qint64 value)
{
    if (m_stmt)
        sqlite3_bind_int64(m_stmt, index, value);
}

void KivsRawStatement::bind(int index, const QString &text)
{
    if (!m_stmt)
        return;
    if (text.isNull()) {
        sqlite3_bind_null(m_stmt, index);
        return;
    }
    // The length is in bytes, so "abc" passes 6. SQLITE_TRANSIENT makes SQLite copy the text,
    // which may be gone before the step.
    sqlite3_bind_text16(m_stmt, index, text.utf16(), int(text.size() * sizeof(char16_t)), SQLITE_TRANSIENT);
}

void KivsRawStatement::bindBlob(int index, const QByteArray &bytes)
{
    if (!m_stmt)
        return;
    if (bytes.isNull()) {
        sqlite3_bind_null(m_stmt, index);
        return;
    }
    sqlite3_bind_blob(m_stmt, index, bytes.constData(), int(bytes.size()), SQLITE_TRANSIENT);
}

bool KivsRawStatement::next()
{
    if (!m_stmt || !m_ok)
        return false;
    // Stop at the first false: SQLite restarts a finished statement when it is stepped again.
    const int rc = sqlite3_step(m_stmt);
    if (rc == SQLITE_ROW)
        return true;
    if (rc != SQLITE_DONE) {
        m_ok = false;
        m_prepareError = QString::fromUtf8(sqlite3_errmsg(m_handle));
    }
    return false;
}

QString KivsRawStatement::error() const
{
    return m_prepareError;
}

void KivsRawStatement::finish()
{
    if (m_stmt)
        sqlite3_reset(m_stmt);
}

bool KivsRawStatement::isNull(int column) const
{
    return !m_stmt || sqlite3_column_type(m_stmt, column) == SQLITE_NULL;
}

qint64 KivsRawStatement::int64(int column) const
{
    return m_stmt ? sqlite3_column_int64(m_stmt, column) : 0;
}

std::string_view KivsRawStatement::utf8(int column) const
{
    if (!m_stmt)
        return {};
    // Asked for before the byte count, because this call may convert the value to UTF-8 and so
    // change its length.
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    if (!bytes)
        return {};
    return std::string_view(bytes, size_t(sqlite3_column_bytes(m_stmt, column)));
}

QString KivsRawStatement::text(int column) const
{
    if (!m_stmt)
        return QString();
    const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(m_stmt, column));
    if (!bytes)
        return QString();
    return QString::fromUtf8(bytes, sqlite3_column_bytes(m_stmt, column));
}

KivsReadTransaction::KivsReadTransaction(QSqlDatabase db)
    : m_db(db)
{
    sqlite3 *handle = kivsSqliteHandle(db);
    // Autocommit is off inside a caller's transaction; m_handle then stays null and end() leaves
    // that transaction alone.
    if (!handle || !sqlite3_get_autocommit(handle))
        return;
    // A deferred begin: the snapshot is taken by the first read, and no lock is asked for.
    KivsRawStatement begin(db, "BEGIN");
    begin.next();
    if (begin.ok())
        m_handle = handle;
}

void KivsReadTransaction::end()
{
    sqlite3 *handle = m_handle;
    // Cleared first, so a second call, such as the destructor's after an explicit end(), finds
    // nothing to do.
    m_handle = nullptr;
    // Autocommit being on again means the transaction is already over, for instance through a
    // rollback by SQLite after an error.
    if (!handle || sqlite3_get_autocommit(handle))
        return;
    if (sqlite3_txn_state(handle, nullptr) == SQLITE_TXN_WRITE)
        qWarning("read transaction: a write ran inside it on db=%s; committing it", qUtf8Printable(m_db.databaseName()));
    KivsRawStatement commit(m_db, "COMMIT");
    commit.next();
    if (commit.ok())
        return;
    qWarning("read transaction: commit failed (%s); rolling back", qUtf8Printable(commit.error()));
    // A failed COMMIT can leave the transaction open, which would keep its snapshot on the
    // connection.
    sqlite3_exec(handle, "ROLLBACK", nullptr, nullptr, nullptr);
}
