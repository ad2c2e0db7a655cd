// Plan inheritance of clone deliveries against a real database: the target shares the source's
// frozen stages and facts, its archive stage is decided anew for the target task, "virus" and
// "ledger" facts are never copied, a source without plan gives a plan frozen for the target, and
// a target that already has a plan is refused.
#include "antivirus/kivs_security_plan_fixture.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonDocument>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Clones the frozen plan and the stage facts of one task file to another and checks what the
// target ends up with. The tests set an archive policy, freeze a plan for the source file,
// overwrite its facts through fact() and then call inheritCloneFilePlanAndFacts, whose result they
// read back through stages(), facts(), details() and epoch(). The policy in force when the clone
// is made matters as much as the source plan, so the order of archivePolicy() calls and clone
// calls is part of each test.
class ClonePlan : public kivsavtest::SecurityPlanFixture {
protected:
    // Writes the row directly, past the checks of the service's own step methods. The upsert is
    // needed because freezing a plan already leaves waiting facts, while a file without a plan has
    // none. The fixed provider, message, details and times make a copied fact recognizable at the
    // target.
    void fact(qint64 taskPk, qint64 filePk, const char *step, const char *status, const char *reason)
    {
        kivstest::exec(db(),
                       QStringLiteral("INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, "
                                      "provider, reason_code, message, details_json, started_at, finished_at, "
                                      "updated_at) VALUES(?,?,?,?,'p',?,'m','{\"k\":1}',100,200,300) "
                                      "ON CONFLICT(task_pk, file_pk, step_key) DO UPDATE SET status=excluded.status, "
                                      "provider=excluded.provider, reason_code=excluded.reason_code, "
                                      "message=excluded.message, details_json=excluded.details_json, "
                                      "started_at=excluded.started_at, finished_at=excluded.finished_at, "
                                      "updated_at=excluded.updated_at"),
                       {taskPk, filePk, QString::fromLatin1(step), QString::fromLatin1(status),
                        QString::fromLatin1(reason)});
    }
    // "step:status:reason" of every fact of the file, by step.
    QStringList facts(qint64 filePk) const
    {
        // The SQL concatenation gives NULL when the reason is NULL, and such a fact would appear
        // as an empty string in the list.
        QStringList out;
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT step_key || ':' || status || ':' || reason_code FROM task_security_processing "
                                 "WHERE file_pk=? ORDER BY step_key"));
        q.addBindValue(filePk);
        q.exec();
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
    QJsonObject details(qint64 filePk, const char *step) const
    {
        // Text that is not a JSON object gives an empty object, so checks on its keys fail instead
        // of crashing.
        return QJsonDocument::fromJson(kivstest::queryValue(db(),
                                                            "SELECT details_json FROM task_security_processing "
                                                            "WHERE file_pk=? AND step_key=?",
                                                            {filePk, QString::fromLatin1(step)})
                                           .toString()
                                           .toUtf8())
            .object();
    }
    QString epoch(qint64 taskPk, qint64 filePk) const
    {
        return svc().frozenPlanForFile(taskPk, filePk).value("configurationEpoch").toString();
    }
};

TEST_F(ClonePlan, TargetSharesTheSourcePlanAndFactsButVirusAndLedger)
{
    // The arguments are enabled, local sends and cross-node sends. With all three on, the archive
    // stage applies to the local tasks of this test.
    archivePolicy(1, 1, 1);
    const qint64 srcTask = task(cfg.nodeId, "F"), srcFile = file(srcTask, "F");
    // Freezing comes first and leaves waiting facts for the applicable stages; the fact() calls
    // below then turn four of them into finished ones.
    ASSERT_TRUE(svc().materializeFilePlan(srcTask, srcFile, tenant));
    fact(srcTask, srcFile, "crypto", "done", "crypto_encrypted");
    fact(srcTask, srcFile, "virus", "done", "virus_scan_clean");
    fact(srcTask, srcFile, "ledger", "done", "ledger_notarized");
    // The source's archive is finished, so a waiting archive fact at the target can only have been
    // made for the target.
    fact(srcTask, srcFile, "archive", "done", "archived");

    const qint64 dstTask = task(cfg.nodeId, "F"), dstFile = file(dstTask, "F");
    QString err;
    ASSERT_TRUE(svc().inheritCloneFilePlanAndFacts(srcTask, srcFile, dstTask, dstFile, &err)) << err.toStdString();
    // Source and target are both local sends under the same policy, so the archive stage decided
    // for the target comes out the same as the source's.
    EXPECT_EQ(stages(dstTask, dstFile), stages(srcTask, srcFile));
    EXPECT_EQ(epoch(dstTask, dstFile), epoch(srcTask, srcFile));  // same module states and archive facts
    const QStringList got = facts(dstFile);
    EXPECT_TRUE(got.contains("crypto:done:crypto_encrypted")) << got.join(' ').toStdString();
    EXPECT_TRUE(got.contains("archive:waiting:security_stage_waiting")) << got.join(' ').toStdString();
    // The prefix check rules out virus and ledger rows in whatever status, so the clone has not
    // even a waiting fact for them.
    for (const QString &f : got) {
        EXPECT_FALSE(f.startsWith("virus") || f.startsWith("ledger")) << f.toStdString();
    }
    // A copied fact keeps its own details, here k, and gains the source file's id as text. Its
    // epoch is the one of the target's plan.
    const QJsonObject crypto = details(dstFile, "crypto");
    EXPECT_EQ(crypto.value("inheritedFrom").toObject().value("filePk").toString(), QString::number(srcFile));
    EXPECT_EQ(crypto.value("configurationEpoch").toString(), epoch(dstTask, dstFile));
    EXPECT_EQ(crypto.value("k").toInt(), 1);
    EXPECT_EQ(details(dstFile, "archive").value("factSource").toString(), "clone_target_archive_plan");
    // The times are those of the source's work, 100 and 200, and not the time of cloning.
    EXPECT_EQ(kivstest::queryValue(db(), "SELECT started_at || '/' || finished_at FROM task_security_processing WHERE "
                                         "file_pk=? AND step_key='crypto'",
                                   {dstFile})
                  .toString(),
              "100/200");

    // A second plan for the same target is refused by the plan's uniqueness.
    EXPECT_FALSE(svc().inheritCloneFilePlanAndFacts(srcTask, srcFile, dstTask, dstFile, &err));
    // Only the prefix is compared, because more text follows the colon.
    EXPECT_TRUE(err.startsWith("clone_security_plan_insert_failed:")) << err.toStdString();
}

TEST_F(ClonePlan, ArchiveStageIsDecidedForTheTarget)
{
    // Frozen while only cross-node sends were archived; cloned after local sends are archived too.
    archivePolicy(1, 0, 1);
    // The task stays on the own node, so a policy that covers only cross-node sends leaves its
    // archive stage out.
    const qint64 srcTask = task(cfg.nodeId, "F"), srcFile = file(srcTask, "F");
    ASSERT_TRUE(svc().materializeFilePlan(srcTask, srcFile, tenant));
    EXPECT_EQ(stages(srcTask, srcFile).last(), "archive:0:");
    // The policy changes between freezing the source and cloning it; the source's plan stays as it
    // was frozen.
    archivePolicy(1, 1, 1);
    const qint64 dstTask = task(cfg.nodeId, "F"), dstFile = file(dstTask, "F");
    QString err;
    ASSERT_TRUE(svc().inheritCloneFilePlanAndFacts(srcTask, srcFile, dstTask, dstFile, &err)) << err.toStdString();
    EXPECT_EQ(stages(dstTask, dstFile).last(), "archive:1:ledger");
    // The archive configuration is part of what the epoch is computed from, so a different archive
    // decision gives a different epoch.
    EXPECT_NE(epoch(dstTask, dstFile), epoch(srcTask, srcFile));
    EXPECT_TRUE(facts(dstFile).contains("archive:waiting:security_stage_waiting"));

    // And the other way round: no archive stage, no archive fact.
    archivePolicy(1, 0, 0);
    // The clone made above serves as the source now. Its archive stage applies and has a waiting
    // fact, and neither may reach the new target once local sends are no longer archived.
    const qint64 offTask = task(cfg.nodeId, "F"), offFile = file(offTask, "F");
    ASSERT_TRUE(svc().inheritCloneFilePlanAndFacts(dstTask, dstFile, offTask, offFile, &err)) << err.toStdString();
    EXPECT_EQ(stages(offTask, offFile).last(), "archive:0:");
    for (const QString &f : facts(offFile)) {
        EXPECT_FALSE(f.startsWith("archive")) << f.toStdString();
    }
}

TEST_F(ClonePlan, SourceWithoutPlanGivesAPlanFrozenForTheTarget)
{
    archivePolicy(1, 1, 1);
    // No plan is materialized for the source; it only has the two facts written below.
    const qint64 srcTask = task(cfg.nodeId, "F"), srcFile = file(srcTask, "F");
    fact(srcTask, srcFile, "hash", "done", "hash_verified");
    fact(srcTask, srcFile, "virus", "done", "virus_scan_clean");
    const qint64 dstTask = task(cfg.nodeId, "F"), dstFile = file(dstTask, "F");
    QString err;
    ASSERT_TRUE(svc().inheritCloneFilePlanAndFacts(srcTask, srcFile, dstTask, dstFile, &err)) << err.toStdString();
    // The target gets a full plan of seven stages although there was none to copy.
    EXPECT_EQ(stages(dstTask, dstFile).size(), 7);
    const QStringList got = facts(dstFile);
    EXPECT_TRUE(got.contains("hash:done:hash_verified")) << got.join(' ').toStdString();
    // The clean scan of the source is not taken over. The check is for that exact fact, so a virus
    // fact in another status would not fail it.
    EXPECT_FALSE(got.contains("virus:done:virus_scan_clean")) << got.join(' ').toStdString();
    EXPECT_TRUE(got.contains("archive:waiting:security_stage_waiting")) << got.join(' ').toStdString();

    // The target file already has a plan by now, yet the error names the unknown task, so the task
    // is looked up before the plan is inserted.
    EXPECT_FALSE(svc().inheritCloneFilePlanAndFacts(srcTask, srcFile, 999999, dstFile, &err));
    EXPECT_EQ(err, "clone_security_plan_target_task_missing");
}

} // namespace
