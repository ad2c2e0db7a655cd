// A database with the tables the audit writer, the policy service and the rate limiter use, one
// active tenant ("corp-a", id 1) and one disabled tenant ("corp-off", id 2).
#pragma once
#include "kivs_db.h"
#include "kivs_test_support.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>
#include <memory>

namespace kivspolicytest {

// Chooses at compile time whichever corp field the config type has, trying the nested one first.
// It has to be a template: only there does if constexpr discard the untaken branches without
// checking their members. A type with neither field compiles too, and gives false with the config
// unchanged.
template <typename C>
bool setConfiguredCorp(C &config, const QString &corp)
{
    if constexpr (requires { config.tenant.corpId; }) {
        config.tenant.corpId = corp;
        return true;
    } else if constexpr (requires { config.tenantCorpId; }) {
        config.tenantCorpId = corp;
        return true;
    } else {
        return false;
    }
}

// Runs one statement and records a failure together with its SQL text. The failure is not fatal,
// so the caller carries on unless it looks at the result. The handle is passed by value, which is
// cheap because copies of a QSqlDatabase share one connection.
inline bool exec(QSqlDatabase db, const QString &sql)
{
    QSqlQuery q(db);
    const bool ok = q.exec(sql);
    EXPECT_TRUE(ok) << sql.toStdString() << " : " << q.lastError().text().toStdString();
    return ok;
}

// Expects an empty database, since plain CREATE TABLE fails on an existing table. Policy ids are
// unique per corp within each policy table, so an access policy and a rate limit may share an id.
inline void createTables(QSqlDatabase db)
{
    // One statement per entry, because Qt's SQLite driver does not run several in one exec(). The
    // tenant rows come last, after their table exists; besides the two tenants named at the top
    // they include corp-b, id 3, with status 0.
    const char *ddl[] = {
        "CREATE TABLE tenant_corp(id INTEGER PRIMARY KEY, corp_id TEXT NOT NULL UNIQUE, status INTEGER NOT NULL DEFAULT 0)",
        "CREATE TABLE audit_event(id INTEGER PRIMARY KEY AUTOINCREMENT, event_type TEXT NOT NULL, severity TEXT,"
        " corp_id TEXT, tenant_id INTEGER, node_id TEXT, user_id INTEGER, username TEXT, source_ip TEXT, task_id TEXT,"
        " file_id TEXT, src_node TEXT, dst_node TEXT, src_address TEXT, dst_address TEXT, status TEXT, error_code TEXT,"
        " event_category TEXT NOT NULL DEFAULT 'system' CHECK(event_category IN ('system','transfer')),"
        " sensitivity_level TEXT NOT NULL DEFAULT 'normal' CHECK(sensitivity_level IN ('normal','sensitive','restricted')),"
        " action_key TEXT, target_fingerprint TEXT, request_identity TEXT, details_json TEXT, created_at INTEGER NOT NULL)",
        "CREATE TABLE access_policy(id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL,"
        " policy_id TEXT NOT NULL, name TEXT, policy_version INTEGER NOT NULL DEFAULT 1 CHECK(policy_version>=1),"
        " subject_type TEXT, subject_key TEXT, action_key TEXT NOT NULL DEFAULT '*', source_ip TEXT,"
        " timezone TEXT NOT NULL DEFAULT 'UTC', schedule_json TEXT NOT NULL DEFAULT '{}', effect TEXT,"
        " conditions_json TEXT, enabled INTEGER NOT NULL DEFAULT 1, priority INTEGER NOT NULL DEFAULT 1000,"
        " created_at INTEGER, updated_at INTEGER, UNIQUE(corp_id, policy_id))",
        "CREATE TABLE rate_limit_policy(id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, tenant_id INTEGER NOT NULL,"
        " policy_id TEXT NOT NULL, name TEXT, policy_version INTEGER NOT NULL DEFAULT 1, direction TEXT, subject_type TEXT,"
        " subject_key TEXT, metric TEXT NOT NULL DEFAULT 'bytes', limit_value INTEGER NOT NULL DEFAULT 0,"
        " window_seconds INTEGER NOT NULL DEFAULT 1, limit_bytes_per_sec INTEGER, mode TEXT, timezone TEXT NOT NULL DEFAULT 'UTC',"
        " schedule_json TEXT NOT NULL DEFAULT '{}', exception_json TEXT, enabled INTEGER NOT NULL DEFAULT 1,"
        " priority INTEGER NOT NULL DEFAULT 1000, created_at INTEGER, updated_at INTEGER, UNIQUE(corp_id, policy_id))",
        "CREATE TABLE rate_limit_bucket(id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL,"
        " tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE, policy_id TEXT NOT NULL,"
        " subject_bucket TEXT NOT NULL, direction TEXT NOT NULL, metric TEXT NOT NULL CHECK(metric IN ('requests','bytes')),"
        " window_started_at INTEGER NOT NULL, consumed INTEGER NOT NULL DEFAULT 0 CHECK(consumed>=0),"
        " expires_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,"
        " UNIQUE(tenant_id, policy_id, subject_bucket, direction, metric, window_started_at))",
        "CREATE INDEX idx_rate_limit_bucket_expiry ON rate_limit_bucket(expires_at, id)",
        "CREATE TABLE role(id INTEGER PRIMARY KEY, role_key TEXT, scope TEXT, tenant_id INTEGER, status INTEGER DEFAULT 0)",
        "CREATE TABLE user_role(user_id INTEGER, role_id INTEGER)",
        "CREATE TABLE role_permission(role_id INTEGER, permission_key TEXT)",
        "CREATE TABLE permission(permission_key TEXT UNIQUE, assignable_scope TEXT, deployment_mode TEXT)",
        "CREATE TABLE project_workspace_member(tenant_id INTEGER, workspace_id TEXT, user_id INTEGER, status TEXT,"
        " updated_at INTEGER)",
        "INSERT INTO tenant_corp(id, corp_id, status) VALUES(1,'corp-a',0),(2,'corp-off',1),(3,'corp-b',0)",
    };
    for (const char *sql : ddl)
        exec(db, QString::fromLatin1(sql));
}

// A fresh database in its own temporary directory.
class PolicyDb {
public:
    // The order matters: the corp is set in the config before KivsDb is constructed from it, and
    // the tables are created only after open().
    PolicyDb()
        : config(kivstest::configIn(dir))
    {
        // SQLite does not create missing directories for a database file, so the directory is made
        // before anything is opened.
        QDir().mkpath(dir.file(QStringLiteral("db")));
        setConfiguredCorp(config, QStringLiteral("corp-a"));
        kdb = std::make_unique<KivsDb>(config);
        QString err;
        // A failed open is recorded but does not stop the constructor, so failures from the table
        // statements may follow it; the first message is the one to read.
        EXPECT_TRUE(kdb->open(&err)) << err.toStdString();
        createTables(kdb->db());
    }
    // The returned handle shares the connection held through kdb, so it should not be used after
    // this object is gone.
    QSqlDatabase db() const { return kdb->db(); }

    // The declaration order is needed. config is initialised from dir, so dir must come first, and
    // members are destroyed in reverse, so kdb goes before the temporary directory does.
    kivstest::TempDir dir;
    KivsConfig config;
    std::unique_ptr<KivsDb> kdb;
};

} // namespace kivspolicytest
