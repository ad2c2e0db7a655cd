// A fresh database with tenant "corp-a", tasks and files to freeze security plans for, and the
// frozen stages read back.
#pragma once
#include "antivirus/kivs_security_pipeline.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>

#include <memory>

#include <gtest/gtest.h>

namespace kivsavtest {

// Gives tests a database in a temporary directory with one tenant, and helpers that build on its
// row id. SetUp opens the connection first; the helpers reach it through db(), so they work only
// after SetUp has succeeded. A test inserts a task, passes the returned key to file(), sets an
// archive policy where it needs one, and reads the frozen plan back through stages(). Tasks and
// files draw their ids from one shared counter.
class SecurityPlanFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        // A fatal assertion leaves SetUp here, so the insert below never dereferences a null conn.
        ASSERT_TRUE(conn) << err.toStdString();
        tenant = kivstest::insertRow(db(), QStringLiteral("tenant_corp"),
                                     {{"corp_id", "corp-a"}, {"name", "A"}, {"status", 0}, {"created_at", now()},
                                      {"updated_at", now()}});
    }
    QSqlDatabase db() const { return conn->db(); }
    // Built anew for each call, so a change a test makes to cfg counts from the next call on.
    KivsSecurityPipelineService svc() const { return KivsSecurityPipelineService(cfg, db()); }
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }

    // A one-chunk task and file of this node in `status` ("W" uploading, "F" finished).
    qint64 task(const QString &dstNode, const char *status = "W")
    {
        // Source and local node are both cfg.nodeId, so passing that same id as dstNode gives a
        // task within one node and another id gives one between nodes. The counter is raised
        // before use: the first task is T1 and a file added next is F2.
        return kivstest::insertRow(db(), QStringLiteral("task"),
                                   {{"task_id", QStringLiteral("T%1").arg(++seq)}, {"tenant_id", tenant},
                                    {"corp_id", "corp-a"}, {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId},
                                    {"dst_node", dstNode}, {"stage", "U"}, {"status", status}, {"created_at", now()},
                                    {"updated_at", now()}});
    }
    qint64 file(qint64 taskPk, const char *status = "W")
    {
        // Wrapping in QByteArray compares the text, not the pointers. The bitmap is one byte for
        // the single chunk: 1 when finished, otherwise 0, so status and bitmap agree.
        const bool finished = QByteArray(status) == "F";
        return kivstest::insertRow(db(), QStringLiteral("task_file"),
                                   {{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(++seq)}, {"name", "a"},
                                    {"size", 1}, {"chunk_size", 1}, {"chunk_cnt", 1},
                                    {"chunk_bitmap", QByteArray(1, finished ? 1 : 0)}, {"stage", "U"},
                                    {"status", status}, {"created_at", now()}, {"updated_at", now()}});
    }
    void archivePolicy(int enabled, int local, int crossNode)
    {
        // Clearing the table first lets a test call this repeatedly and still have one policy row
        // in force.
        kivstest::exec(db(), QStringLiteral("DELETE FROM file_archive_policy"));
        kivstest::insertRow(db(), QStringLiteral("file_archive_policy"),
                            {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"enabled", enabled},
                             {"archive_local_sends", local}, {"archive_cross_node_sends", crossNode},
                             {"created_at", 1}, {"updated_at", 1234}});
    }
    // "key:applicable:dependency" for each frozen stage, in order.
    QStringList stages(qint64 taskPk, qint64 filePk) const
    {
        QStringList out;
        for (const QJsonValue &v : svc().frozenPlanForFile(taskPk, filePk).value("stages").toArray()) {
            const QJsonObject s = v.toObject();
            // Only the first dependency is shown. For a stage without any, at(0) on the empty
            // array yields an undefined value whose string is empty, so the entry ends in a colon,
            // as in "key:1:".
            out << QStringLiteral("%1:%2:%3")
                       .arg(s.value("key").toString(), s.value("applicable").toBool() ? "1" : "0",
                            s.value("dependencies").toArray().at(0).toString());
        }
        return out;
    }

    // Members are destroyed in reverse order, so conn goes before the directory its database was
    // set up in. Keep dir declared ahead of conn.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
    int seq = 0;
};

} // namespace kivsavtest
