// A freshly initialised database with tenant 7 ("corp7"), two connections on it, and services
// for two nodes (two lease owners) whose clock the test moves.
#pragma once
#include "antivirus/kivs_antivirus.h"
#include "antivirus/kivs_antivirus_scans.h"
#include "antivirus/kivs_scan_records.h"
#include "db/kivs_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <memory>

namespace kivsavtest {

class ScanRecordDb : public ::testing::Test {
protected:
    static constexpr qint64 kStart = 1'800'000'000;

    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.nodeId = QStringLiteral("node-a");
        cfg.auth.passwordPepper = QByteArrayLiteral("antivirus-test-pepper");
        cfgB = cfg;
        cfgB.nodeId = QStringLiteral("node-b");
        {
            KivsDb init(cfg);
            QString err;
            ASSERT_TRUE(init.init(&err)) << err.toStdString();
        }
        first = open();
        second = open();
        exec(QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at) "
                            "VALUES(7, 'corp7', 'Tenant 7', 0, 1, 1)"));
    }

    std::unique_ptr<KivsDb> open() const
    {
        auto db = std::make_unique<KivsDb>(cfg);
        QString err;
        EXPECT_TRUE(db->open(&err)) << err.toStdString();
        return db;
    }

    // The record store of node "node-a" on the first connection, or of another node on the
    // second, the scans of node "node-a", and the gates that read what they recorded.
    KivsScanRecordStore nodeA() const { return withClock(KivsScanRecordStore(cfg, first->db())); }
    KivsScanRecordStore nodeB() const { return withClock(KivsScanRecordStore(cfgB, second->db())); }
    KivsAntivirusScans scansA() const { return withClock(KivsAntivirusScans(cfg, first->db())); }
    KivsAntivirusService gates() const { return KivsAntivirusService(cfg, first->db()); }
    template <class Clocked>
    Clocked withClock(Clocked s) const
    {
        s.setClock([this] { return now; });
        return s;
    }

    void exec(const QString &sql, const QVariantList &binds = {}) const { kivstest::exec(first->db(), sql, binds); }

    // One scan record by id, column name -> value.
    QVariantMap row(qint64 id) const
    {
        QSqlQuery q(first->db());
        q.prepare(QStringLiteral("SELECT * FROM antivirus_scan_record WHERE id=?"));
        q.addBindValue(id);
        QVariantMap out;
        if (q.exec() && q.next()) {
            const QSqlRecord r = q.record();
            for (int i = 0; i < r.count(); ++i)
                out.insert(r.fieldName(i), q.value(i));
        }
        return out;
    }
    static QJsonObject detailsOf(const QVariantMap &r)
    {
        return QJsonDocument::fromJson(r.value("details_json").toString().toUtf8()).object();
    }
    int count() const
    {
        return int(kivstest::scalar(first->db(), QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record")));
    }

    // A claim of task file "41" of tenant 7 with the given content.
    bool claim(const KivsScanRecordStore &s, const QString &sha, qint64 size, qint64 *id, QString *err,
               const KivsAntivirusScanResult &requested = {}, qint64 tenant = 7,
               KivsAntivirusScanResult *claimed = nullptr) const
    {
        return s.claimScan({QStringLiteral("corp7"), tenant, QStringLiteral("task_file"), QStringLiteral("41"), 0, 0,
                            QString(), QStringLiteral("task/n/t/x/F000001/final"), QStringLiteral("a.txt"), size, sha,
                            QString(), QString()},
                           requested, id, err, claimed);
    }

    // A finished verdict with full version evidence, recorded in one call.
    KivsAntivirusScanResult record(const KivsScanRecordStore &s, const QString &status, const QString &sha,
                                   qint64 size = 10, const QString &signature = QString()) const
    {
        KivsAntivirusScanResult r;
        r.status = status;
        r.signature = signature;
        r.engineVersion = QStringLiteral("1.4.6");
        r.signatureVersion = QStringLiteral("1");
        r.signatureDatabaseUpdatedAt = kStart - 100;
        KivsAntivirusScanResult stored;
        QString err;
        EXPECT_TRUE(s.recordScan({QStringLiteral("corp7"), 7, QStringLiteral("task_file"), QStringLiteral("41"), 0, 0,
                                  QString(), QString(), QStringLiteral("a.txt"), size, sha, QString(), QString()},
                                 r, &err, &stored))
            << err.toStdString();
        return stored;
    }

    kivstest::TempDir dir;
    KivsConfig cfg;
    KivsConfig cfgB; // node "node-b"
    std::unique_ptr<KivsDb> first;
    std::unique_ptr<KivsDb> second;
    qint64 now = kStart;
};

} // namespace kivsavtest
