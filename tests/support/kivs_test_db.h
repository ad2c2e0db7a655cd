// Small helpers for tests that read and write a database directly.
#pragma once
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantList>

#include <gtest/gtest.h>

namespace kivstest {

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
