// Statements prepared once per connection and reused: the hot statements of the request path
// (session validation, account policy, permission and session authority, access decision, rate
// limiter, the rule version) are compiled the first time a connection runs them and kept with the
// connection, so a request binds and steps them instead of compiling SQL.
//
//     KivsStatement q(db, "SELECT ... WHERE id=?");
//     q->addBindValue(id);
//     if (!q->exec()) ...
//
// The statement is reset when the KivsStatement goes out of scope, so no read stays open on the
// connection after its use (an unreset SELECT would hold its snapshot and keep the connection from
// seeing later commits). The text must be a constant, or be put together from constants only (a
// search's conditions): statements are kept per distinct text, at most kMaxStatements per
// connection, and a full cache lets go of the statement used least recently. A connection that is
// not a KivsDb, or a statement already in use further up the stack, gets a statement of its own,
// prepared as usual.
#pragma once
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <QVariantList>

#include <memory>

class KivsStatementCache;
class KivsRawStatement;
struct sqlite3;
struct sqlite3_stmt;

class KivsStatement {
public:
    KivsStatement(QSqlDatabase db, const char *sql);
    ~KivsStatement();
    KivsStatement(const KivsStatement &) = delete;
    KivsStatement &operator=(const KivsStatement &) = delete;

    // Whether the text compiled; when it did not, exec() fails with the driver's text.
    bool prepared() const { return m_prepared; }
    QSqlQuery &query() { return *m_query; }
    QSqlQuery *operator->() { return m_query; }
    const QSqlQuery *operator->() const { return m_query; }
    QSqlQuery &operator*() { return *m_query; }

private:
    QSqlQuery *m_query = nullptr;
    std::unique_ptr<QSqlQuery> m_own;
    bool *m_inUse = nullptr;
    bool m_prepared = false;
};

// The cache of one connection; KivsDb creates it when it opens and destroys it before it closes.
class KivsStatementCache {
public:
    static constexpr int kMaxStatements = 256;

    explicit KivsStatementCache(QSqlDatabase db);
    ~KivsStatementCache();
    KivsStatementCache(const KivsStatementCache &) = delete;
    KivsStatementCache &operator=(const KivsStatementCache &) = delete;

    // The cache attached to the connection behind `db`, or null.
    static KivsStatementCache *of(QSqlDatabase db);
    int size() const;

private:
    friend class KivsStatement;
    friend class KivsRawStatement;
    struct Entry;
    Entry *find(const char *sql);
    // The C-API statements of kivs_db_raw.h, kept beside the Qt ones and finalised with them.
    struct RawEntry {
        sqlite3_stmt *stmt = nullptr;
        bool inUse = false;
        quint64 lastUse = 0;
    };
    static constexpr int kMaxRawStatements = 64;
    // Null when the text does not compile (`err` then says why) or the cache is full of
    // statements in use.
    RawEntry *findRaw(const char *sql, QString *err);

    QSqlDatabase m_db;
    sqlite3 *m_handle = nullptr;
    struct Impl;
    std::unique_ptr<Impl> d;
};

// KivsSql's form over a cached statement, for the hot reads and writes of polled routes: bound in
// order as KivsSql binds them (a null QString as the empty text) and executed at once. The text
// must be a constant, as for KivsStatement.
class KivsCachedSql {
public:
    KivsCachedSql(QSqlDatabase db, const char *sql, const QVariantList &binds = {})
        : m_s(db, sql)
    {
        if (!m_s.prepared())
            return;
        for (const QVariant &v : binds) {
            if (v.typeId() == QMetaType::QString && v.toString().isNull())
                m_s->addBindValue(QStringLiteral(""));
            else
                m_s->addBindValue(v);
        }
        m_ok = m_s->exec();
    }
    // A text put together at run time from constants only (a search's conditions).
    KivsCachedSql(QSqlDatabase db, const QString &sql, const QVariantList &binds = {})
        : KivsCachedSql(db, sql.toUtf8().constData(), binds)
    {
    }

    bool ok() const { return m_ok; }
    QString error() const { return m_s->lastError().text(); }
    int rows() const { return m_s->numRowsAffected(); }
    // A step that fails (an I/O error, an interrupt) ends the rows as their end does; it also turns
    // ok() false, so a reader that checks ok() after its loop tells a cut-short result from a whole one.
    bool next()
    {
        if (m_s->next())
            return true;
        if (m_s->lastError().isValid())
            m_ok = false;
        return false;
    }
    QVariant value(int i) const { return m_s->value(i); }
    QVariant lastInsertId() const { return m_s->lastInsertId(); }
    // Lets go of the statement's read cursor before the next statement on the connection.
    void finish() { m_s->finish(); }
    QSqlQuery &query() { return *m_s; }

private:
    KivsStatement m_s;
    bool m_ok = false;
};
