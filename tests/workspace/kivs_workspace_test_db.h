// The fixture the group service tests share: a fresh database holding tenant 1 (corp "corp-a"),
// and callers of that tenant.
#pragma once

#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <gtest/gtest.h>

#include <memory>

namespace kivsworkspacetest {

class WorkspaceDbTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.tenant.corpId = QStringLiteral("corp-a");
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        kivstest::insertRow(db(), QStringLiteral("tenant_corp"),
                            {{"id", 1}, {"corp_id", "corp-a"}, {"name", "A"}, {"status", 0}, {"created_at", 1},
                             {"updated_at", 1}});
    }
    QSqlDatabase db() const { return conn->db(); }
    AuthUser user(qint64 id, const char *name, const char *role = "user") const
    {
        AuthUser u = kivstest::tenantAdmin(id, 1, "corp-a", name);
        u.role = QLatin1String(role);
        return u;
    }

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
};

} // namespace kivsworkspacetest
