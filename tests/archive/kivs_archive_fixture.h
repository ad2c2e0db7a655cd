// A fresh database with one tenant, a data root and an archive root on a second directory, and
// helpers that make finished tasks whose files are stored as finalisation leaves them.
#pragma once
#include "antivirus/kivs_security_pipeline.h"
#include "archive/kivs_archive.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "task/kivs_download_fixture.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <memory>

namespace kivsarchivetest {

using kivsdownloadtest::patternBytes;
using kivsdownloadtest::sha256Hex;

// Tests build their data in one order: setPolicy, addTask, addFile with the task's key, storeFile
// with both keys, then freezePlan where a frozen plan is wanted. SetUp has to succeed first,
// because every row helper goes through conn and most of them use the tenant or admin key it
// stores.
class ArchiveDb : public ::testing::Test {
public:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        cfg.tenant.corpId = QStringLiteral("corp-a");
        cfg.archive.rootDir = dir.file(QStringLiteral("archive-volume"));
        QDir().mkpath(cfg.archive.rootDir);
        QString err;
        // The configuration has to be complete by here, since the database is opened from it. A
        // failed assertion in SetUp makes GoogleTest skip the test body, so no test runs with a
        // null conn.
        conn = kivstest::freshDb(cfg, &err);
        ASSERT_TRUE(conn) << err.toStdString();
        // Inserted before the administrator, whose row carries this key as tenant_id.
        tenant = insert(QStringLiteral("tenant_corp"), {{"corp_id", "corp-a"}, {"name", "corp-a"}, {"status", 0},
                                                        {"created_at", now()}, {"updated_at", now()}});
        admin = insert(QStringLiteral("app_user"), {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"username", "root"},
                                                    {"role", "admin"}, {"status", 0}, {"created_at", now()},
                                                    {"updated_at", now()}});
    }

    // The returned handle shares conn's connection, so it must not be used once conn is gone.
    QSqlDatabase db() const { return conn->db(); }
    // Each call builds a new service from cfg as it then stands, so a test that changes cfg has to
    // call this again.
    KivsArchiveService svc() const { return KivsArchiveService(cfg, db()); }
    KivsArchiveService svcWith(const KivsConfig &c) const { return KivsArchiveService(c, db()); }
    qint64 insert(const QString &table, const QVariantMap &values) const
    {
        return kivstest::insertRow(db(), table, values);
    }
    QVariant value(const QString &sql, const QVariantList &binds = {}) const
    {
        return kivstest::queryValue(db(), sql, binds);
    }
    qint64 count(const QString &sql, const QVariantList &binds = {}) const { return kivstest::scalar(db(), sql, binds); }
    void exec(const QString &sql, const QVariantList &binds = {}) const { kivstest::exec(db(), sql, binds); }
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

    // The tenant's policy row (enabled and both send flags as given).
    void setPolicy(bool enabled, bool local = true, bool crossNode = true) const
    {
        // Clearing the table first lets a test call this repeatedly and still have a single policy
        // row.
        exec("DELETE FROM file_archive_policy");
        insert(QStringLiteral("file_archive_policy"),
               {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"enabled", enabled ? 1 : 0},
                {"archive_local_sends", local ? 1 : 0}, {"archive_cross_node_sends", crossNode ? 1 : 0},
                {"created_at", now()}, {"updated_at", now()}});
    }

    // A finished, approved local send from alice to bob (override any column).
    qint64 addTask(const QVariantMap &over = {}) const
    {
        // The counter is padded to 20 decimal digits: with seq at 0 the id ends in 19 zeros and a
        // 1, which keeps ids distinct and equally long.
        QVariantMap v{{"task_id", QStringLiteral("01TASK%1").arg(++seq, 20, 10, QLatin1Char('0'))},
                      {"tenant_id", tenant}, {"corp_id", "corp-a"}, {"stage", "D"}, {"status", "F"},
                      {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId}, {"dst_node", cfg.nodeId},
                      {"src_user", "alice"}, {"dst_user", "bob"}, {"display_no", "000042"},
                      {"approval_status", "approved"}, {"creator_user_id", admin}, {"created_at", now()},
                      {"updated_at", now()}};
        // An invalid QVariant replaces the default too, which is how a test stores a NULL
        // approval_status.
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            v[it.key()] = it.value();
        return insert(QStringLiteral("task"), v);
    }
    qint64 addFile(qint64 taskPk, const QString &name = QStringLiteral("report.pdf")) const
    {
        // Shares seq with addTask, so the first file after the first task gets F000002.
        return insert(QStringLiteral("task_file"),
                      {{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(++seq, 6, 10, QLatin1Char('0'))},
                       {"name", name}, {"size", 0}, {"status", "R"}, {"stage", "U"}, {"chunk_size", 4},
                       {"chunk_cnt", 1}, {"chunk_fin_cnt", 1}, {"created_at", now()}, {"updated_at", now()}});
    }
    // A finished file stored plain (its "final") or only encrypted, scanned clean.
    kivsdownloadtest::StoredFile storeFile(qint64 taskPk, qint64 filePk, const QByteArray &bytes,
                                           bool encrypted = false)
    {
        // This changes the fixture's own cfg, which is why storeFile is not const; services
        // created later in the test see the change as well.
        if (encrypted)
            kivsdownloadtest::useLocalCrypto(cfg, dir.path());
        return kivsdownloadtest::storeTaskFile(cfg, db(), taskPk, filePk, bytes, encrypted);
    }
    // Freezes the file's security plan as task creation does (under the policy in force now).
    void freezePlan(qint64 taskPk, qint64 filePk) const
    {
        QString err;
        // A failed assertion here returns from this helper only; the calling test carries on.
        ASSERT_TRUE(KivsSecurityPipelineService(cfg, db()).materializeFilePlan(taskPk, filePk, tenant, &err))
            << err.toStdString();
    }
    QString recordStatus(const QString &archiveId) const
    {
        // COALESCE is needed because joining a NULL with || gives NULL in SQL. A captured record
        // without an error reads "captured/", and a missing record reads as an empty string.
        return value("SELECT status || '/' || COALESCE(error_code, '') FROM file_archive_record WHERE archive_id=?",
                     {archiveId})
            .toString();
    }
    QString archivePathOf(const kivsdownloadtest::StoredFile &f) const
    {
        // The placeholders fill from the lowest number left: root and node take %1 and %2, the
        // numeric tenant id %3, then task and file ids %4 and %5.
        return QStringLiteral("%1/task/%2/tenant-%3/%4/%5/final")
            .arg(cfg.archive.rootDir, f.srcNode)
            .arg(f.tenantId)
            .arg(f.taskId, f.fileId);
    }
    // Every file below the archive root, relative to it.
    QStringList archiveFiles() const
    {
        QStringList out;
        // Hidden files are included so that a leftover temporary whose name starts with a dot is
        // seen. Empty directories are not listed.
        QDirIterator it(cfg.archive.rootDir, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
        while (it.hasNext())
            out << QDir(cfg.archive.rootDir).relativeFilePath(it.next());
        // Directory iteration has no guaranteed order, so sorting makes comparisons with an
        // expected list stable.
        out.sort();
        return out;
    }
    AuthUser adminUser() const { return kivstest::tenantAdmin(admin, tenant, "corp-a", "root"); }

    // Declared before conn because members are destroyed in reverse order: the connection closes
    // before the directory object goes.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
    qint64 admin = 0;
    // Mutable because the const helpers addTask and addFile advance it.
    mutable int seq = 0;
};

} // namespace kivsarchivetest
