// Makes the commits made while the scope lives durable: SQLite runs in WAL with synchronous
// NORMAL, where a commit may be lost on power failure until the next checkpoint. A commit that an
// irreversible file action depends on (removing bytes whose only other record is that commit) is
// written with synchronous FULL. Inside a caller's open transaction the level cannot change
// (SQLite refuses); the caller's commit decides then.
#pragma once
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

class KivsDurableCommitScope {
public:
    explicit KivsDurableCommitScope(QSqlDatabase db)
        : m_db(db)
    {
        QSqlQuery read(db);
        if (!read.exec(QStringLiteral("PRAGMA synchronous")) || !read.next())
            return;
        m_previous = read.value(0).toInt();
        read.finish();
        if (m_previous >= 2)
            return; // already FULL or EXTRA
        QSqlQuery set(db);
        m_changed = set.exec(QStringLiteral("PRAGMA synchronous = FULL"));
    }
    ~KivsDurableCommitScope()
    {
        if (m_changed)
            QSqlQuery(m_db).exec(QStringLiteral("PRAGMA synchronous = %1").arg(m_previous));
    }
    KivsDurableCommitScope(const KivsDurableCommitScope &) = delete;
    KivsDurableCommitScope &operator=(const KivsDurableCommitScope &) = delete;

private:
    QSqlDatabase m_db;
    int m_previous = 1;
    bool m_changed = false;
};
