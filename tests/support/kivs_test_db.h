// Small helpers for tests that read and write a database directly.
#pragma once
#include "db/kivs_db_sqlite.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <QStringList>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>

namespace kivstest {

// Makes the connection meet a locked database at once, as "PRAGMA busy_timeout=0" does, and
// counts each time it does in `*met`: a test waits on that count for a writer that has really run
// into a lock, instead of sleeping and hoping it has. False when `db` is no SQLite connection.
inline bool countLockEncounters(QSqlDatabase db, std::atomic<int> *met)
{
    sqlite3 *handle = kivsSqliteHandle(db);
    if (!handle)
        return false;
    const auto noteAndGiveUp = [](void *counter, int) {
        static_cast<std::atomic<int> *>(counter)->fetch_add(1);
        return 0;
    };
    return sqlite3_busy_handler(handle, noteAndGiveUp, met) == SQLITE_OK;
}

// Makes the connection wait for a locked database as long as it stays locked, and counts in
// `*met` each statement that found it locked: a test holds the write lock, waits on that count
// until the operations it races have all reached the lock, and then lets them go together.
inline bool waitOnLocksCounting(QSqlDatabase db, std::atomic<int> *met)
{
    sqlite3 *handle = kivsSqliteHandle(db);
    if (!handle)
        return false;
    const auto noteAndWait = [](void *counter, int tries) {
        if (tries == 0)
            static_cast<std::atomic<int> *>(counter)->fetch_add(1);
        sqlite3_sleep(1);
        return 1;
    };
    return sqlite3_busy_handler(handle, noteAndWait, met) == SQLITE_OK;
}

// Counts the rows the connection writes outside an explicit transaction while one of its read
// statements is still open (stepped, not run to its end nor reset). Such a statement keeps a read
// snapshot, and on a busy server the write then fails at once with "database is locked" instead
// of waiting its turn. Installed for the object's life.
class WritesOverOpenReads {
public:
    explicit WritesOverOpenReads(QSqlDatabase db)
        : m_handle(kivsSqliteHandle(db))
    {
        if (m_handle)
            sqlite3_update_hook(m_handle, &WritesOverOpenReads::onWrite, this);
    }
    ~WritesOverOpenReads()
    {
        if (m_handle)
            sqlite3_update_hook(m_handle, nullptr, nullptr);
    }
    WritesOverOpenReads(const WritesOverOpenReads &) = delete;
    WritesOverOpenReads &operator=(const WritesOverOpenReads &) = delete;

    bool installed() const { return m_handle != nullptr; }
    int count() const { return m_count; }
    // The open statements' texts, one per counted write.
    const QStringList &statements() const { return m_statements; }

private:
    static void onWrite(void *self, int, const char *, const char *, sqlite3_int64)
    {
        auto *me = static_cast<WritesOverOpenReads *>(self);
        if (!sqlite3_get_autocommit(me->m_handle))
            return;
        for (sqlite3_stmt *s = sqlite3_next_stmt(me->m_handle, nullptr); s; s = sqlite3_next_stmt(me->m_handle, s)) {
            // Statements without a text are SQLite's own, run inside the write (a full-text
            // index's); every statement of the program keeps its text.
            const char *text = sqlite3_sql(s);
            if (text && sqlite3_stmt_busy(s) && sqlite3_stmt_readonly(s)) {
                ++me->m_count;
                me->m_statements << QString::fromUtf8(text);
                return;
            }
        }
    }

    sqlite3 *m_handle = nullptr;
    int m_count = 0;
    QStringList m_statements;
};

// Runs one statement with its bind values; a failure is a failed expectation.
inline bool exec(QSqlDatabase db, const QString &sql, const QVariantList &binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    const bool ok = q.exec();
    EXPECT_TRUE(ok) << sql.toStdString() << " : " << q.lastError().text().toStdString();
    return ok;
}

// The first column of the first row; an invalid value when the query fails or gives no row.
inline QVariant queryValue(QSqlDatabase db, const QString &sql, const QVariantList &binds = {})
{
    QSqlQuery q(db);
    q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    if (!q.exec() || !q.next())
        return QVariant();
    return q.value(0);
}

// The same as a number; -1 when the query fails or gives no row.
inline qint64 scalar(QSqlDatabase db, const QString &sql, const QVariantList &binds = {})
{
    const QVariant v = queryValue(db, sql, binds);
    return v.isValid() ? v.toLongLong() : -1;
}

// Inserts a row and returns its id; NOT NULL columns without default that `given` leaves out get
// 0, an empty blob or "" by their declared type, so a test names only the columns it cares about.
inline qint64 insertRow(QSqlDatabase db, const QString &table, const QVariantMap &given)
{
    QVariantMap values = given;
    QSqlQuery info(db);
    info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table));
    while (info.next()) {
        const QString name = info.value(1).toString();
        const bool required = info.value(3).toInt() == 1 && info.value(4).isNull() && info.value(5).toInt() == 0;
        if (required && !values.contains(name)) {
            const QString type = info.value(2).toString().toUpper();
            values[name] = type.contains(QLatin1String("INT")) ? QVariant(0)
                : type.contains(QLatin1String("BLOB"))         ? QVariant(QByteArray(""))
                                                               : QVariant(QStringLiteral(""));
        }
    }
    QStringList cols;
    QStringList marks;
    for (auto it = values.cbegin(); it != values.cend(); ++it) {
        cols << it.key();
        marks << QStringLiteral("?");
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO %1(%2) VALUES(%3)").arg(table, cols.join(QLatin1Char(',')), marks.join(QLatin1Char(','))));
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        ADD_FAILURE() << table.toStdString() << ": " << q.lastError().text().toStdString();
        return 0;
    }
    return q.lastInsertId().toLongLong();
}

// A connection of the test's own to a database file (the started server's, for example), with
// the busy time-out that lets it wait for the server's writes; closed and removed with the object.
class DbFile {
public:
    explicit DbFile(const QString &path, int busyTimeoutMs = 10000)
        : m_name(QUuid::createUuid().toString())
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1").arg(busyTimeoutMs));
        EXPECT_TRUE(db.open()) << db.lastError().text().toStdString();
    }
    ~DbFile()
    {
        QSqlDatabase::database(m_name, false).close();
        QSqlDatabase::removeDatabase(m_name);
    }
    DbFile(const DbFile &) = delete;
    DbFile &operator=(const DbFile &) = delete;

    QSqlDatabase db() const { return QSqlDatabase::database(m_name, false); }

private:
    QString m_name;
};

} // namespace kivstest
