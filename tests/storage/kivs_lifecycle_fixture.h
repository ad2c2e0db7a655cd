// A freshly initialised database in a temporary directory, and small helpers to seed rows
// (filling the required columns a case does not care about) and read them back.
#pragma once

#include "db/kivs_db.h"
#include "storage/kivs_lifecycle.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QStringList>
#include <QVariant>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <memory>

namespace kivslifecycletest {

// Opens a second connection on the same file (for races).
inline std::unique_ptr<KivsDb> openConnection(const KivsConfig &cfg)
{
    // A failed open is recorded as a test failure but doesn't end the test, and the caller still
    // gets a non-null object. ASSERT macros can't be used here because they return without a
    // value.
    auto db = std::make_unique<KivsDb>(cfg);
    QString err;
    if (!db->open(&err))
        ADD_FAILURE() << err.toStdString();
    return db;
}

// GoogleTest builds a new fixture object for each test, so every case gets its own directory,
// database file and id counter.
class LifecycleDb : public ::testing::Test {
public:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.auth.passwordPepper = QByteArrayLiteral("lifecycle-test-pepper");
        {
            // The block destroys the initialising object before the connection used by the test is
            // opened.
            KivsDb init(cfg);
            QString err;
            ASSERT_TRUE(init.init(&err)) << err.toStdString();
        }
        conn = openConnection(cfg);
        // A table of the caller's own, to show what happens to the caller's writes.
        exec(QStringLiteral("CREATE TABLE caller_marker (id INTEGER PRIMARY KEY AUTOINCREMENT, note TEXT)"));
        // Tenant 7 with corp "corp" is the default owner in the seeding helpers. Tenant 8 exists
        // so that cases can show that a neighbour is left alone.
        insert(QStringLiteral("tenant_corp"), {{"id", 7}, {"corp_id", "corp"}});
        insert(QStringLiteral("tenant_corp"), {{"id", 8}, {"corp_id", "corp8"}});
        insert(QStringLiteral("content_object"), {{"id", 1}, {"object_id", "CO1"}, {"corp_id", "corp"}, {"tenant_id", 7}});
    }

    QSqlDatabase db() const { return conn->db(); }
    // Each call builds a service on the fixture's own connection, so a transition runs inside
    // whatever transaction the test has opened through exec().
    KivsLifecycleService service() const { return KivsLifecycleService(db()); }

    void exec(const QString &sql, const QVariantList &binds = {})
    {
        QSqlQuery q(db());
        // A failed ASSERT leaves only exec(), not the test that called it, so the test body
        // continues after a failed statement.
        ASSERT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString() << " in " << sql.toStdString();
        for (const QVariant &v : binds)
            q.addBindValue(v);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString() << " in " << sql.toStdString();
    }

    // Inserts a row from column -> value pairs and returns its row id. Required columns without a
    // default that the caller leaves out get a neutral value (0, empty text, empty bytes).
    qint64 insert(const QString &table, const QVariantMap &given)
    {
        QVariantMap values = given;
        {
            QSqlQuery info(db());
            info.exec(QStringLiteral("PRAGMA table_info(%1)").arg(table));
            while (info.next()) {
                const QString name = info.value(1).toString();
                const QString type = info.value(2).toString().toUpper();
                // table_info yields name, type, notnull, default and primary key in columns 1 to
                // 5. A NOT NULL column without a default counts as required unless it belongs to
                // the primary key, so SQLite still assigns row ids.
                const bool required = info.value(3).toInt() == 1 && info.value(4).isNull() && info.value(5).toInt() == 0;
                // Only the key is looked up, so a null passed on purpose stays null.
                if (!required || values.contains(name))
                    continue;
                // The match is on part of the declared type, so BIGINT counts as INT. The empty
                // text and bytes below are non-null values, since a null one would break the NOT
                // NULL rule it should satisfy.
                if (type.contains(QLatin1String("INT")))
                    values[name] = 0;
                else if (type.contains(QLatin1String("BLOB")))
                    values[name] = QByteArray("");
                else
                    values[name] = QStringLiteral("");
            }
        }
        QStringList cols;
        QStringList marks;
        QVariantList binds;
        // One loop fills all three lists, which keeps names, marks and values aligned. Values are
        // bound, but table and column names go into the SQL text as they are.
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            cols << it.key();
            marks << QStringLiteral("?");
            binds << it.value();
        }
        QSqlQuery q(db());
        q.prepare(QStringLiteral("INSERT INTO %1(%2) VALUES(%3)").arg(table, cols.join(','), marks.join(',')));
        for (const QVariant &v : binds)
            q.addBindValue(v);
        if (!q.exec()) {
            ADD_FAILURE() << q.lastError().text().toStdString();
            return 0;
        }
        return q.lastInsertId().toLongLong();
    }

    qint64 addTask(const QVariantMap &over = {})
    {
        // Tasks and files draw on the same counter, so a first task ending in 1 is followed by
        // file F000002.
        QVariantMap v{{"task_id", QStringLiteral("T%1").arg(++m_seq, 25, 10, QLatin1Char('0'))},
                      {"tenant_id", 7}, {"corp_id", "corp"}, {"stage", "U"}, {"status", "W"},
                      {"src_node", "node-a"}, {"dst_node", ""}};
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            v[it.key()] = it.value();
        return insert(QStringLiteral("task"), v);
    }

    qint64 addFile(qint64 taskPk, const QVariantMap &over = {})
    {
        // By default all chunks are finished, 4 of 4. Cases about progress override both counts.
        QVariantMap v{{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(++m_seq, 6, 10, QLatin1Char('0'))},
                      {"status", "W"}, {"stage", "U"}, {"chunk_cnt", 4}, {"chunk_fin_cnt", 4},
                      {"hash_scheme", "whole-sha256-v0"}};
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            v[it.key()] = it.value();
        return insert(QStringLiteral("task_file"), v);
    }

    QVariant value(const QString &sql, const QVariantList &binds = {}) const
    {
        QSqlQuery q(db());
        q.prepare(sql);
        for (const QVariant &v : binds)
            q.addBindValue(v);
        // No row is a failure, while a row holding NULL comes back as a null variant without one.
        if (!q.exec() || !q.next()) {
            ADD_FAILURE() << "no value for " << sql.toStdString() << ": " << q.lastError().text().toStdString();
            return {};
        }
        return q.value(0);
    }

    QVariant col(const QString &table, qint64 id, const QString &column) const
    {
        return value(QStringLiteral("SELECT %1 FROM %2 WHERE id=?").arg(column, table), {id});
    }

    // Every column of every row of a table, to prove that a failed transition changed nothing.
    QString snapshot(const QString &table) const
    {
        // Ordering by id makes equal contents give equal text, and the null marker keeps NULL
        // apart from an empty string.
        QSqlQuery q(db());
        q.exec(QStringLiteral("SELECT * FROM %1 ORDER BY id").arg(table));
        QString out;
        while (q.next()) {
            const QSqlRecord rec = q.record();
            for (int k = 0; k < rec.count(); ++k)
                out += rec.fieldName(k) + QLatin1Char('=') + (rec.isNull(k) ? QStringLiteral("<null>") : rec.value(k).toString())
                    + QLatin1Char(';');
            out += QLatin1Char('\n');
        }
        return out;
    }

    QString snapshotAll() const
    {
        // caller_marker and processing_lease are not in this list, so changes to them don't show
        // in a comparison.
        QString out;
        for (const char *t : {"task", "task_file", "task_event", "storage_reservation", "file_outbound_policy",
                              "content_reference", "content_artifact", "project_workspace", "project_workspace_member",
                              "project_workspace_resource", "file_library", "file_library_event"})
            out += QLatin1String(t) + QStringLiteral(":\n") + snapshot(QLatin1String(t));
        return out;
    }

    QStringList eventTypes(qint64 taskPk) const
    {
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT event_type FROM task_event WHERE task_pk=? ORDER BY id"));
        q.addBindValue(taskPk);
        q.exec();
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    // Members are destroyed in reverse order, so the connection goes before the directory that
    // holds its file.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;

private:
    int m_seq = 0;
};

} // namespace kivslifecycletest
