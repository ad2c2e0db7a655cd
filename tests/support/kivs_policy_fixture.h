// A fresh database from the schema file, with three tenants, for the audit writer, the policy
// service and the rate limiter.
#pragma once
#include "db/kivs_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>
#include <memory>

namespace kivspolicytest {

using kivstest::exec;

// Tenants 1 "corp-a" (active), 2 "corp-off" (disabled) and 3 "corp-b" (active).
inline void seedTenants(QSqlDatabase db)
{
    // The ids are fixed so that tests can name a tenant by number. Status 0 is active and 1 is
    // disabled.
    exec(db, QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) VALUES"
                            "(1,'corp-a','A',0,0,0),(2,'corp-off','Off',1,0,0),(3,'corp-b','B',0,0,0)"));
}

// corp_id is copied from the tenant's own row, so the user's two tenant columns cannot disagree.
// The tenant must be there first: for an unknown tenantId the SELECT yields no row and nothing is
// inserted, without an SQL error.
inline void addUser(QSqlDatabase db, qint64 id, qint64 tenantId, const char *username)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO app_user(id, corp_id, tenant_id, username, created_at, updated_at)"
                             " SELECT ?, corp_id, id, ?, 0, 0 FROM tenant_corp WHERE id=?"));
    // The values follow the order of the question marks, not of the parameters: tenantId comes
    // last because its mark stands in the WHERE clause.
    q.addBindValue(id);
    q.addBindValue(QString::fromLatin1(username));
    q.addBindValue(tenantId);
    EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
}

// A role held by a user: scope "builtin" (tenantId ignored) or "tenant" of tenantId.
inline void addRole(QSqlDatabase db, qint64 roleId, const char *roleKey, const char *scope, qint64 tenantId, int status,
                    qint64 holderUserId)
{
    QSqlQuery q(db);
    const bool tenantScope = QLatin1String(scope) == QLatin1String("tenant");
    q.prepare(QStringLiteral("INSERT INTO role(id, role_key, name, scope, corp_id, tenant_id, status, created_at, updated_at)"
                             " VALUES(?,?,?,?,?,?,?,0,0)"));
    q.addBindValue(roleId);
    q.addBindValue(QString::fromLatin1(roleKey));
    q.addBindValue(QString::fromLatin1(roleKey));
    q.addBindValue(QString::fromLatin1(scope));
    // A typed null QVariant is bound as SQL NULL, so a role whose scope is not exactly "tenant"
    // has no tenant columns set.
    q.addBindValue(tenantScope ? QVariant(QStringLiteral("corp-%1").arg(tenantId)) : QVariant(QMetaType::fromType<QString>()));
    q.addBindValue(tenantScope ? QVariant(tenantId) : QVariant(QMetaType::fromType<qlonglong>()));
    q.addBindValue(status);
    EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
    // The role goes in before the row that assigns it, which refers to its id.
    QSqlQuery g(db);
    g.prepare(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?,?)"));
    g.addBindValue(holderUserId);
    g.addBindValue(roleId);
    EXPECT_TRUE(g.exec()) << g.lastError().text().toStdString();
}

// The status is text here and is stored as given, unlike the numeric status of a role.
inline void addMember(QSqlDatabase db, qint64 tenantId, const char *workspaceId, qint64 userId, const char *status)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO project_workspace_member(corp_id, tenant_id, workspace_id, user_id, status,"
                             " created_at, updated_at) VALUES('corp-a',?,?,?,?,0,0)"));
    q.addBindValue(tenantId);
    q.addBindValue(QString::fromLatin1(workspaceId));
    q.addBindValue(userId);
    q.addBindValue(QString::fromLatin1(status));
    EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
}

// A fresh database in its own temporary directory.
class PolicyDb {
public:
    PolicyDb()
        : config(kivstest::configIn(dir))
    {
        QDir().mkpath(dir.file(QStringLiteral("db")));
        // The tenant settings are made before KivsDb is constructed from config.
        config.tenant.corpId = QStringLiteral("corp-a");
        config.tenant.mode = KivsTenantMode::Single;
        kdb = std::make_unique<KivsDb>(config);
        QString err;
        // EXPECT rather than ASSERT, because ASSERT returns from the function and cannot be used
        // in a constructor. A failed init() is therefore recorded and the seeding below still
        // runs.
        EXPECT_TRUE(kdb->init(&err)) << err.toStdString();
        seedTenants(kdb->db());
    }
    QSqlDatabase db() const { return kdb->db(); }

    // Must stay the first member: config is built from it, and since members are destroyed in
    // reverse order the directory outlives kdb.
    kivstest::TempDir dir;
    KivsConfig config;
    std::unique_ptr<KivsDb> kdb;
};

} // namespace kivspolicytest
