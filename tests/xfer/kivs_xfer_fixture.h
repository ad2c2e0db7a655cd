// A fresh database of node "node-a" with tenant 7 ("corp7"), for the transfer service's tests.
#pragma once
#include "xfer/kivs_xfer.h"

#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <memory>

#include <gtest/gtest.h>

namespace kivsxfertest {

class XferDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.nodeId = QStringLiteral("node-a");
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        kivstest::exec(db(), "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                             "VALUES(7, 'corp7', 'Tenant 7', 0, 1, 1)");
    }

    QSqlDatabase db() const { return conn->db(); }
    KivsXferService xfer() const { return KivsXferService(cfg, db()); }

    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
};

} // namespace kivsxfertest
