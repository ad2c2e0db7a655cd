// A database in a temporary directory with the tables the lifecycle transitions touch, and
// small helpers to seed rows and read them back.
#pragma once

#include "kivs_db.h"
#include "kivs_lifecycle.h"
#include "kivs_test_support.h"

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

// Only the tables and columns the transitions read or write.
inline const char *kLifecycleTables[] = {
    "CREATE TABLE IF NOT EXISTS task (id INTEGER PRIMARY KEY AUTOINCREMENT, task_id TEXT NOT NULL, tenant_id INTEGER NOT NULL,"
    " corp_id TEXT, local_node TEXT, src_node TEXT, dst_node TEXT, dst_type TEXT, dst_address TEXT,"
    " stage TEXT, status TEXT, approval_status TEXT, activated_at INTEGER, finished_at INTEGER, cancelled_at INTEGER,"
    " rejected_at INTEGER, xfer_req_at INTEGER, xfer_ack_at INTEGER, retry_count INTEGER NOT NULL DEFAULT 0,"
    " next_retry_at INTEGER, error_code TEXT, storage_reservation_id TEXT, storage_block_code TEXT,"
    " storage_block_volume_role TEXT, storage_required_bytes INTEGER, storage_available_bytes INTEGER,"
    " storage_first_blocked_at INTEGER, storage_last_checked_at INTEGER, storage_next_retry_at INTEGER,"
    " storage_wait_deadline_at INTEGER, storage_wait_attempt INTEGER NOT NULL DEFAULT 0, created_at INTEGER,"
    " updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS task_file (id INTEGER PRIMARY KEY AUTOINCREMENT, task_pk INTEGER NOT NULL,"
    " file_id TEXT NOT NULL, status TEXT, stage TEXT, chunk_cnt INTEGER NOT NULL DEFAULT 0,"
    " chunk_fin_cnt INTEGER NOT NULL DEFAULT 0, chunk_bitmap BLOB, hash_scheme TEXT, manifest_state TEXT,"
    " last_chunk_activity_at INTEGER, finalize_started_at INTEGER, sha256_server TEXT, finished_at INTEGER,"
    " error_code TEXT, updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS task_event (id INTEGER PRIMARY KEY AUTOINCREMENT, task_pk INTEGER NOT NULL,"
    " file_pk INTEGER, tenant_id INTEGER, task_id TEXT, file_id TEXT, user_id INTEGER, actor_id INTEGER,"
    " actor_type TEXT, event_type TEXT NOT NULL, from_state TEXT, to_state TEXT, reason_code TEXT, message TEXT,"
    " details_json TEXT, created_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS storage_reservation (id INTEGER PRIMARY KEY AUTOINCREMENT, reservation_id TEXT NOT NULL,"
    " corp_id TEXT, tenant_id INTEGER NOT NULL DEFAULT 0, operation_type TEXT, owner_type TEXT, owner_key TEXT,"
    " idempotency_key TEXT, volume_key TEXT, volume_role TEXT, granted_bytes INTEGER DEFAULT 0,"
    " consumed_bytes INTEGER DEFAULT 0, reserved_bytes INTEGER DEFAULT 0, reserved_inodes INTEGER DEFAULT 0,"
    " state TEXT, created_at INTEGER, updated_at INTEGER, expires_at INTEGER, committed_at INTEGER,"
    " released_at INTEGER, release_reason TEXT,"
    " UNIQUE(tenant_id, idempotency_key, volume_key, volume_role))",
    "CREATE TABLE IF NOT EXISTS file_outbound_policy (id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER,"
    " policy_id TEXT, task_id TEXT, file_id TEXT, recipient_scope TEXT, approval_status TEXT, approved_at INTEGER,"
    " rejected_at INTEGER, revoked_at INTEGER, updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS content_reference (id INTEGER PRIMARY KEY AUTOINCREMENT, content_object_id INTEGER,"
    " tenant_id INTEGER, reference_type TEXT, reference_key TEXT, task_pk INTEGER, active INTEGER NOT NULL DEFAULT 1,"
    " expires_at INTEGER, revoked_at INTEGER, revoke_reason TEXT, updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS content_artifact (id INTEGER PRIMARY KEY AUTOINCREMENT, content_object_id INTEGER,"
    " tenant_id INTEGER, artifact_type TEXT, state TEXT, version INTEGER NOT NULL DEFAULT 1, updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS processing_lease (id INTEGER PRIMARY KEY AUTOINCREMENT, content_object_id INTEGER,"
    " artifact_id INTEGER, state TEXT, expires_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS project_workspace (id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER,"
    " workspace_id TEXT, status TEXT, approved_at INTEGER, closed_at INTEGER, updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS project_workspace_member (id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER,"
    " workspace_id TEXT, user_id INTEGER, status TEXT, updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS project_workspace_resource (id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER,"
    " workspace_id TEXT, resource_type TEXT, task_id TEXT, file_id TEXT)",
    "CREATE TABLE IF NOT EXISTS file_library (id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER, file_id TEXT,"
    " corp_id TEXT, status TEXT, content_object_id INTEGER, updated_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS file_library_event (id INTEGER PRIMARY KEY AUTOINCREMENT, tenant_id INTEGER,"
    " corp_id TEXT, file_id TEXT, actor_type TEXT, event_type TEXT, from_state TEXT, to_state TEXT,"
    " reason_code TEXT, message TEXT, details_json TEXT, created_at INTEGER)",
    "CREATE TABLE IF NOT EXISTS caller_marker (id INTEGER PRIMARY KEY AUTOINCREMENT, note TEXT)",
};

// Opens a second connection on the same file (for races).
inline std::unique_ptr<KivsDb> openConnection(const KivsConfig &cfg)
{
    auto db = std::make_unique<KivsDb>(cfg);
    QString err;
    if (!db->open(&err))
        ADD_FAILURE() << err.toStdString();
    return db;
}

class LifecycleDb : public ::testing::Test {
public:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QDir().mkpath(QFileInfo(cfg.dbPath).absolutePath());
        conn = openConnection(cfg);
        for (const char *ddl : kLifecycleTables)
            exec(QLatin1String(ddl));
    }

    QSqlDatabase db() const { return conn->db(); }
    KivsLifecycleService service() const { return KivsLifecycleService(db()); }

    void exec(const QString &sql, const QVariantList &binds = {})
    {
        QSqlQuery q(db());
        ASSERT_TRUE(q.prepare(sql)) << q.lastError().text().toStdString() << " in " << sql.toStdString();
        for (const QVariant &v : binds)
            q.addBindValue(v);
        ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString() << " in " << sql.toStdString();
    }

    // Inserts a row from column -> value pairs and returns its row id.
    qint64 insert(const QString &table, const QVariantMap &values)
    {
        QStringList cols;
        QStringList marks;
        QVariantList binds;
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
        QVariantMap v{{"task_id", QStringLiteral("T%1").arg(++m_seq, 25, 10, QLatin1Char('0'))},
                      {"tenant_id", 7}, {"corp_id", "corp"}, {"stage", "U"}, {"status", "W"},
                      {"src_node", "node-a"}, {"dst_node", ""}};
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            v[it.key()] = it.value();
        return insert(QStringLiteral("task"), v);
    }

    qint64 addFile(qint64 taskPk, const QVariantMap &over = {})
    {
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

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;

private:
    int m_seq = 0;
};

} // namespace kivslifecycletest
