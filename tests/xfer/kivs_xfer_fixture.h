// A fresh database of node "node-a" with tenant 7 ("corp7"), for the transfer service's tests;
// with `onXfs` set before SetUp, on a loop-mounted XFS volume whose power a test can cut.
#pragma once
#include "xfer/kivs_xfer.h"
#include "xfer/kivs_xfer_puller.h"
#include "xfer/kivs_xfer_retries.h"
#include "xfer/kivs_xfer_sender.h"

#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "support/kivs_xfs_volume.h"

#include <memory>

#include <gtest/gtest.h>

namespace kivsxfertest {

class XferDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.nodeId = QStringLiteral("node-a");
        if (onXfs) {
            volume = std::make_unique<kivstest::LoopXfsVolume>(dir.file("xfs"));
            if (!volume->unavailable().isEmpty())
                GTEST_SKIP() << volume->unavailable().toStdString();
            cfg.dbPath = volume->path() + "/db/kivs.db";
        }
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        kivstest::exec(db(), "INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                             "VALUES(7, 'corp7', 'Tenant 7', 0, 1, 1)");
    }
    void TearDown() override
    {
        conn.reset();
        volume.reset();
    }

    QSqlDatabase db() const { return conn->db(); }
    KivsXferService xfer() const { return KivsXferService(cfg, db()); }
    KivsXferRetries retries() const { return KivsXferRetries(cfg, db()); }
    KivsXferSender sender() const { return KivsXferSender(cfg, db()); }
    KivsXferPuller puller() const { return KivsXferPuller(cfg, db()); }

    // On XFS: what the test set up reaches the disk.
    void settle() const { ASSERT_TRUE(volume->settle()); }
    // On XFS: whatever has not reached the disk is lost, and the database is opened again as the
    // restarted node would.
    void powerCut()
    {
        ASSERT_TRUE(volume->cutPower());
        conn.reset();
        ASSERT_TRUE(volume->remount()) << volume->unavailable().toStdString();
        conn = std::make_unique<KivsDb>(cfg);
        QString err;
        ASSERT_TRUE(conn->open(&err)) << err.toStdString();
    }

    bool onXfs = false;
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<kivstest::LoopXfsVolume> volume;
    std::unique_ptr<KivsDb> conn;
};

} // namespace kivsxfertest
