// The fixture of service tests on a database of their own: a fresh database where the test's
// configuration points, holding tenant 1 of the configured corp "corp-a", and the test's
// connection to it. Suites add their own set-up after this one's
// (ASSERT_NO_FATAL_FAILURE(TenantDbTest::SetUp())).
#pragma once
#include "base/kivs_config.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace kivstest {

class TenantDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = configIn(dir);
        cfg.tenant.corpId = QStringLiteral("corp-a");
        QString err;
        conn = freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        insertRow(db(), QStringLiteral("tenant_corp"),
                  {{"id", 1}, {"corp_id", "corp-a"}, {"name", "A"}, {"status", 0}, {"created_at", 1}, {"updated_at", 1}});
    }
    QSqlDatabase db() const { return conn->db(); }

    TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
};

} // namespace kivstest
