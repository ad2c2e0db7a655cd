// A freshly initialised database in a temporary directory for the task service's own tests, with
// helpers to add tenants, users, peers and filing records and to read rows back.
#pragma once
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "task/kivs_task.h"
#include "task/kivs_task_download.h"
#include "task/kivs_task_file_crypto.h"
#include "task/kivs_task_finalizer.h"

#include <QDateTime>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <memory>

namespace kivstasktest {

// Tests derive from this and build their rows bottom up: a helper that inserts a row others refer
// to returns its key, which the test passes on, as addTask's result goes to addFile. The helpers
// are const because they change the database and not the fixture, apart from the id counter.
class TaskDb : public ::testing::Test {
public:
    // The order matters: the database is created from cfg, and the tenant row needs the open
    // connection. A failed assertion here keeps the test body from running, so the helpers can use
    // conn without checking it.
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        tenant = addTenant(QStringLiteral("corp-a"));
    }

    QSqlDatabase db() const { return conn->db(); }
    // This and the three accessors below build a new object on each call from cfg as it stands, so
    // a test can change a setting between two calls and the next call works with it.
    KivsTaskService svc() const { return KivsTaskService(cfg, db()); }
    KivsTaskDownloadService downloads() const { return KivsTaskDownloadService(cfg, db()); }
    KivsTaskFinalizer finalizer() const { return KivsTaskFinalizer(cfg, db()); }
    KivsTaskFileCrypto fileCrypto() const { return KivsTaskFileCrypto(cfg, db()); }

    qint64 insert(const QString &table, const QVariantMap &values) const
    {
        return kivstest::insertRow(db(), table, values);
    }
    QVariant value(const QString &sql, const QVariantList &binds = {}) const
    {
        return kivstest::queryValue(db(), sql, binds);
    }
    qint64 count(const QString &sql, const QVariantList &binds = {}) const { return kivstest::scalar(db(), sql, binds); }

    // Whole seconds, not milliseconds; tests that age a claim or a retry time subtract seconds
    // from it.
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

    qint64 addTenant(const QString &corpId) const
    {
        return insert(QStringLiteral("tenant_corp"), {{"corp_id", corpId}, {"name", corpId}, {"status", 0},
                                                      {"created_at", now()}, {"updated_at", now()}});
    }
    // A tenantId of 0 selects the fixture's own tenant. Passing another tenant changes only
    // tenant_id, as corp_id stays "corp-a". An empty display name is passed as a null value, not
    // as empty text.
    qint64 addUser(const QString &username, const QString &displayName = {}, int status = 0, qint64 tenantId = 0) const
    {
        return insert(QStringLiteral("app_user"),
                      {{"corp_id", QStringLiteral("corp-a")}, {"tenant_id", tenantId ? tenantId : tenant},
                       {"username", username}, {"display_name", displayName.isEmpty() ? QVariant() : displayName},
                       {"role", QStringLiteral("user")}, {"status", status}, {"created_at", now()},
                       {"updated_at", now()}});
    }
    // A user holding the built-in "auditor" role: one a request may name as approver.
    qint64 addApprover(const QString &username) const
    {
        const qint64 id = addUser(username);
        // The role is looked up by key, so if the database has no such built-in role this inserts
        // nothing and the user is left without it.
        kivstest::exec(db(), QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role WHERE "
                                            "role_key='auditor' AND scope='builtin'"),
                       {id});
        return id;
    }
    void addPeer(const QString &nodeId, int enabled, int overseas = 0) const
    {
        insert(QStringLiteral("node_peer"), {{"node_id", nodeId}, {"api_base", "https://x"}, {"file_base", "https://x"},
                                             {"enabled", enabled}, {"overseas", overseas}, {"created_at", now()},
                                             {"updated_at", now()}});
    }
    // Validity bounds left out are null values, and a createdAt of 0 means now. Filing "A1" gets
    // the number "NO-A1".
    qint64 addFiling(const QString &filingId, const QString &status, const QVariant &validFrom = {},
                     const QVariant &validUntil = {}, qint64 createdAt = 0) const
    {
        return insert(QStringLiteral("filing_record"),
                      {{"corp_id", QStringLiteral("corp-a")}, {"tenant_id", tenant}, {"filing_id", filingId},
                       {"filing_no", QStringLiteral("NO-") + filingId}, {"status", status}, {"valid_from", validFrom},
                       {"valid_until", validUntil}, {"created_at", createdAt ? createdAt : now()},
                       {"updated_at", now()}});
    }
    // A send task waiting for its files, with one file, as creation leaves them.
    qint64 addTask(const QVariantMap &over = {}) const
    {
        // Tasks and files draw on one counter, so after a first task ending in 1 its file is
        // "F000002". The padding gives each task id 26 characters.
        QVariantMap v{{"task_id", QStringLiteral("T%1").arg(++seq, 25, 10, QLatin1Char('0'))},
                      {"tenant_id", tenant}, {"corp_id", QStringLiteral("corp-a")}, {"stage", "U"}, {"status", "W"},
                      {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId}, {"dst_node", cfg.nodeId},
                      {"approval_status", "awaiting_files"}, {"creator_user_id", 1}, {"created_at", now()},
                      {"updated_at", now()}};
        // Overrides replace defaults and may also add columns that have none here.
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            v[it.key()] = it.value();
        return insert(QStringLiteral("task"), v);
    }
    qint64 addFile(qint64 taskPk, const QVariantMap &over = {}) const
    {
        // The chunk columns agree with each other: 5 bytes in chunks of 4 make 2 chunks (4 + 1),
        // both received, hence bitmap 0x03 with bits 0 and 1 set. A test overriding one of them
        // usually has to override the others. Only the row is added; no chunk is written to disk.
        QVariantMap v{{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(++seq, 6, 10, QLatin1Char('0'))},
                      {"name", "a.bin"}, {"size", 5}, {"status", "R"}, {"stage", "U"}, {"chunk_size", 4},
                      {"chunk_cnt", 2}, {"chunk_fin_cnt", 2}, {"chunk_bitmap", QByteArray(1, '\x03')},
                      {"created_at", now()}, {"updated_at", now()}};
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            v[it.key()] = it.value();
        return insert(QStringLiteral("task_file"), v);
    }
    // One active storage reservation row.
    void addReservation(const QString &reservationId, const QString &ownerKey) const
    {
        // The idempotency key is derived from the owner key, so two reservations for one owner
        // share it. Expiry lies an hour ahead.
        insert(QStringLiteral("storage_reservation"),
               {{"reservation_id", reservationId}, {"tenant_id", tenant}, {"corp_id", QStringLiteral("corp-a")},
                {"owner_key", ownerKey}, {"idempotency_key", QStringLiteral("send:") + ownerKey},
                {"volume_key", QStringLiteral("vol")}, {"volume_role", QStringLiteral("data")},
                {"granted_bytes", 100}, {"reserved_bytes", 100}, {"reserved_inodes", 3}, {"state", "active"},
                {"expires_at", now() + 3600}, {"created_at", now()}, {"updated_at", now()}});
    }

    // Declared before conn so that it is destroyed after it: the connection goes first, then the
    // directory holding its database.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
    // Mutable so that the const helpers can advance it; it starts again at 0 for each test, which
    // gets its own fixture object.
    mutable int seq = 0;
};

} // namespace kivstasktest
