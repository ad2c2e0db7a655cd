// A freshly initialised database with one tenant (id 7, corp "corp7") for the module tests.
#pragma once
#include "db/kivs_db.h"
#include "modules/kivs_module_capability.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QVariant>
#include <gtest/gtest.h>

#include <memory>

// Gives a test its own temporary folder, configuration and initialised database. service() builds
// a new object from the current cfg, so a test may change cfg and ask again. The configured corp
// id ("corp-config") differs from the tenant row's ("corp7"), which shows where an answer came
// from.
class ModuleDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Comes first because it replaces the whole configuration, including the fields set below.
        cfg = kivstest::configIn(dir);
        cfg.auth.passwordPepper = QByteArrayLiteral("module-test-pepper");
        cfg.tenant.corpId = QStringLiteral("corp-config");
        cfg.archive.rootDir = dir.file(QStringLiteral("archive"));
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                            "VALUES(7, 'corp7', 'Tenant 7', 0, 1, 1)"));
    }

    KivsModuleCapabilityService service() const { return KivsModuleCapabilityService(cfg, conn->db()); }

    void exec(const QString &sql, const QVariantList &binds = {}) { kivstest::exec(conn->db(), sql, binds); }

    void health(const QString &module, const QString &status, qint64 checkedAt, const QVariant &reason = {},
                const QVariant &message = {})
    {
        exec(QStringLiteral("INSERT INTO module_health_record(corp_id, tenant_id, module_key, provider_key, "
                            "health_status, reason_code, message, checked_at, created_at) VALUES('corp7', 7, ?, 'p', "
                            "?, ?, ?, ?, 1)"),
             {module, status, reason, message, checkedAt});
    }

    // Declared before conn: members are destroyed in reverse order, so the connection closes
    // before the folder goes.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
};
