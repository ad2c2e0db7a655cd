// The request path's hottest statements (the session lookup, the current user's permissions and
// roles, the rule version) through the SQLite C API on the connection's own handle. Qt's SQL layer
// rebuilds the column information, wraps each bound and read value in a QVariant and caches rows
// on every exec; at tens of thousands of requests a second that costs more than SQLite's own work.
// Everything else keeps using KivsStatement.
//
//     KivsRawStatement q(db, "SELECT a, b FROM t WHERE id=?");
//     q.bind(1, id);
//     while (q.next()) { q.int64(0); q.text(1); }
//     if (!q.ok()) ... q.error()
//
// The statement is compiled once per connection (persistent) and kept with the connection's
// KivsStatementCache; it is reset and its bindings cleared when the KivsRawStatement goes out of
// scope, so no read stays open after its use. The text must be a constant, as for KivsStatement.
// A connection that is not a KivsDb, or a statement already in use further up the stack, gets a
// statement of its own. Bound values follow the Qt driver's: a null QString binds NULL, a
// QByteArray binds a blob.
//
// KivsReadTransaction runs several such reads in one read transaction: SQLite otherwise starts
// and ends one per statement (locks, shared-memory checks, system calls), which costs more than
// the statement itself.
#pragma once
#include <QByteArray>
#include <QSqlDatabase>
#include <QString>

#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

// Text read with utf8() (or kept from it) as a QString.
inline QString kivsRawText(std::string_view utf8)
{
    return QString::fromUtf8(utf8.data(), qsizetype(utf8.size()));
}

class KivsRawStatement {
public:
    KivsRawStatement(QSqlDatabase db, const char *sql);
    ~KivsRawStatement();
    KivsRawStatement(const KivsRawStatement &) = delete;
    KivsRawStatement &operator=(const KivsRawStatement &) = delete;

    // Whether the text compiled; when it did not, next() returns false and error() says why.
    bool prepared() const { return m_stmt != nullptr; }

    // Parameters count from 1, as in SQLite.
    void bind(int index, qint64 value);
    void bind(int index, const QString &text);
    void bindBlob(int index, const QByteArray &bytes);

    // Steps to the next row: false at the end of the rows and on a failure (then ok() is false).
    bool next();
    bool ok() const { return m_ok; }
    QString error() const;
    // Lets go of the read cursor before the next statement on the connection.
    void finish();

    // Columns count from 0. A NULL reads as 0 or as the null QString.
    bool isNull(int column) const;
    qint64 int64(int column) const;
    QString text(int column) const;
    // The column's text as SQLite holds it (UTF-8), valid until the next step or the statement's
    // end; empty for NULL.
    std::string_view utf8(int column) const;

private:
    sqlite3 *m_handle = nullptr;
    sqlite3_stmt *m_stmt = nullptr;
    bool *m_inUse = nullptr; // the cached statement's flag; null for a statement of its own
    bool m_ok = true;
    QString m_prepareError;
};

// One read transaction around the reads of its scope on `db`, when the connection is in
// autocommit; inside a caller's transaction it does nothing. It never writes: end it (end() or
// its destructor) before any write on the connection, since a write inside it would turn it into a
// write transaction on a snapshot that may already be stale. A scope is a few statements long, so
// it never holds back a writer (in WAL mode a reader does not block one) or a checkpoint for long.
class KivsReadTransaction {
public:
    explicit KivsReadTransaction(QSqlDatabase db);
    ~KivsReadTransaction() { end(); }
    KivsReadTransaction(const KivsReadTransaction &) = delete;
    KivsReadTransaction &operator=(const KivsReadTransaction &) = delete;

    // Ends the transaction this scope began; later calls do nothing.
    void end();

private:
    QSqlDatabase m_db;
    sqlite3 *m_handle = nullptr; // set while this scope's transaction is open
};
