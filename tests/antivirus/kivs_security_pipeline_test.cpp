// The frozen security plan of a task file and the guarded stage facts, against a real database.
#include "antivirus/kivs_security_plan_fixture.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QThread>

#include <gtest/gtest.h>

#include <memory>

namespace {

// Freezes security plans for task files and then pushes stage facts through the service to see
// which ones are accepted. materializeFilePlan stores the plan, its epoch and a waiting fact for
// each applicable stage, and later facts are checked against that plan and against the fact
// already stored. The tests therefore freeze a plan before recording anything, and use a new file
// whenever they need another plan, since a file's plan is written once. Database rows are read
// back directly where the service's own answer would not prove enough.
class SecurityPlanDb : public kivsavtest::SecurityPlanFixture {
protected:
    QStringList waiting(qint64 filePk) const
    {
        // Ordering by id gives the order of insertion, so the comparison also shows that the facts
        // were written in pipeline order. A waiting fact with another reason is not listed.
        QStringList out;
        QSqlQuery q(db());
        q.prepare(QStringLiteral("SELECT step_key FROM task_security_processing WHERE file_pk=? AND status='waiting' "
                                 "AND reason_code='security_stage_waiting' ORDER BY id"));
        q.addBindValue(filePk);
        q.exec();
        while (q.next())
            out << q.value(0).toString();
        return out;
    }
};

TEST_F(SecurityPlanDb, FreezesSevenStagesWithWaitingFactsForTheApplicableOnes)
{
    struct Case {
        const char *name;
        int policy; // -1: no policy row, else enabled/local/cross bits as 0b(enabled local cross)
        bool crossNode;
        QString archive;
    };
    // 0b101 means enabled, local sends off, cross-node sends on. That gives no archive stage for a
    // local send and one for a cross-node send. In 0b011 the enabled bit is off and overrides the
    // other two.
    const Case cases[] = {
        {"no archive policy row", -1, false, QStringLiteral("archive:0:")},
        {"local send, local sends archived", 0b111, false, QStringLiteral("archive:1:ledger")},
        {"local send, only cross-node sends archived", 0b101, false, QStringLiteral("archive:0:")},
        {"cross-node send, only cross-node sends archived", 0b101, true, QStringLiteral("archive:1:ledger")},
        {"policy disabled", 0b011, true, QStringLiteral("archive:0:")},
    };
    for (const Case &c : cases) {
        // The cases share one database, so each one sets the policy table itself and does not rely
        // on what came before it.
        if (c.policy < 0)
            kivstest::exec(db(), QStringLiteral("DELETE FROM file_archive_policy"));
        else
            archivePolicy((c.policy >> 2) & 1, (c.policy >> 1) & 1, c.policy & 1);
        // A task counts as cross-node when it goes to a node other than cfg.nodeId. Task and file
        // are new in each case, because a file's plan can be frozen only once.
        const qint64 t = task(c.crossNode ? QStringLiteral("peer-1") : cfg.nodeId);
        const qint64 f = file(t);
        QString err;
        ASSERT_TRUE(svc().materializeFilePlan(t, f, tenant, &err)) << c.name << err.toStdString();
        // The entries read key, applicable, dependencies. Each applicable stage depends on the one
        // before it, and a stage that does not apply has no dependency.
        const QStringList expected{"transfer:1:", "hash:1:transfer", "virus:1:hash", "crypto:1:virus",
                                   "integrity:1:crypto", "ledger:1:integrity", c.archive};
        EXPECT_EQ(stages(t, f), expected) << c.name;
        QStringList applicable{"transfer", "hash", "virus", "crypto", "integrity", "ledger"};
        // The archive stage gets a waiting fact only when the plan applies it; the six others have
        // one in all cases.
        if (c.archive.contains(QLatin1String(":1:")))
            applicable << QStringLiteral("archive");
        EXPECT_EQ(waiting(f), applicable) << c.name;

        const QJsonObject plan = svc().frozenPlanForFile(t, f);
        EXPECT_EQ(plan.value("planVersion").toInt(), 2);
        const QJsonObject archive = svc().frozenStageForFile(t, f, QStringLiteral("archive")).value("configuration").toObject();
        // The type is checked because toBool() reads a missing key as false, which would hide an
        // incomplete snapshot. The five keys have to be there even without a policy row.
        for (const char *key : {"archivePolicyEnabled", "archiveLocalSends", "archiveCrossNodeSends", "taskCrossNode",
                                "archivePolicyRowPresent"})
            EXPECT_TRUE(archive.value(QLatin1String(key)).isBool()) << c.name << key;
        EXPECT_EQ(archive.value("taskCrossNode").toBool(), c.crossNode) << c.name;
        EXPECT_EQ(archive.value("archivePolicyRowPresent").toBool(), c.policy >= 0) << c.name;
        // 1234 is the time expected from the fixture's policy row; without a row the snapshot
        // holds the number 0.
        EXPECT_EQ(archive.value("archivePolicyUpdatedAt").toInteger(), c.policy >= 0 ? 1234 : 0) << c.name;
        // The epoch is the SHA-256 of the stored snapshot text, and every fact names it.
        const QString stored = kivstest::queryValue(db(), QStringLiteral("SELECT configuration_snapshot_json FROM "
                                                                         "file_security_processing_plan WHERE file_pk=?"),
                                                    {f})
                                   .toString();
        EXPECT_EQ(plan.value("configurationEpoch").toString(),
                  kivssecurity::configurationEpochForSnapshot(kivssecurity::parseDetails(stored)));
        // Parsing and writing the snapshot again must give the same text. Otherwise the epoch
        // could not be recomputed from the parsed form.
        EXPECT_EQ(kivssecurity::compactJson(kivssecurity::parseDetails(stored)), stored);
        EXPECT_EQ(kivstest::scalar(db(), QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=? AND "
                                                        "json_extract(details_json, '$.configurationEpoch')=?"),
                                   {f, plan.value("configurationEpoch").toString()}),
                  applicable.size());
    }
}

TEST_F(SecurityPlanDb, PlansAreFrozenOncePerFileAndShareTheirEpoch)
{
    const qint64 t = task(cfg.nodeId);
    // Two files of one task are frozen under the same configuration, and nothing about the single
    // file enters the epoch.
    const qint64 a = file(t);
    const qint64 b = file(t);
    QString err;
    ASSERT_TRUE(svc().materializeFilePlan(t, a, tenant, &err));
    ASSERT_TRUE(svc().materializeFilePlan(t, b, tenant, &err));
    const QString epoch = svc().frozenPlanForFile(t, a).value("configurationEpoch").toString();
    // A SHA-256 digest has 64 hexadecimal digits.
    EXPECT_EQ(epoch.size(), 64);
    EXPECT_EQ(svc().frozenPlanForFile(t, b).value("configurationEpoch").toString(), epoch);

    EXPECT_FALSE(svc().materializeFilePlan(t, a, tenant, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("security_plan_insert_failed:"))) << err.toStdString();
    // The refused second attempt leaves the first plan as it was.
    EXPECT_EQ(svc().frozenPlanForFile(t, a).value("configurationEpoch").toString(), epoch);

    // A later archive policy changes later plans only.
    archivePolicy(1, 1, 1);
    const qint64 c = file(t);
    ASSERT_TRUE(svc().materializeFilePlan(t, c, tenant, &err));
    EXPECT_NE(svc().frozenPlanForFile(t, c).value("configurationEpoch").toString(), epoch);
    // No archive policy existed when this file was frozen, so the stage stays off for it even
    // though the policy now covers local sends.
    EXPECT_FALSE(svc().isPlannedStageApplicable(t, a, QStringLiteral("archive")));
    EXPECT_TRUE(svc().isPlannedStageApplicable(t, c, QStringLiteral("archive")));

    struct Refusal {
        qint64 task, file, tenant;
        const char *err;
    };
    // Ids of 0 are refused as a bad identity, while a wrong tenant is told that the task does not
    // exist. The last case creates its own file, so that an existing plan cannot be the reason for
    // the refusal.
    for (const Refusal &r : {Refusal{0, a, tenant, "security_plan_bad_file_identity"},
                             Refusal{t, a, 0, "security_plan_bad_file_identity"},
                             Refusal{t, file(t), tenant + 1, "security_plan_task_not_found"}}) {
        EXPECT_FALSE(svc().materializeFilePlan(r.task, r.file, r.tenant, &err));
        EXPECT_EQ(err, QLatin1String(r.err));
    }
    // Stage keys are matched with their case: Virus is not virus.
    EXPECT_TRUE(svc().frozenStageForFile(t, a, QStringLiteral("Virus")).isEmpty());
    // The skeleton does not depend on the tenant, not even for id 0.
    EXPECT_EQ(KivsSecurityPipelineService::securityPipelineSkeletonForTenant(0),
              KivsSecurityPipelineService::securityPipelineSkeletonForTenant(42));
}

TEST_F(SecurityPlanDb, FactsOnlyMoveForward)
{
    const qint64 t = task(cfg.nodeId);
    const qint64 f = file(t);
    QString err;
    ASSERT_TRUE(svc().materializeFilePlan(t, f, tenant, &err));
    // Puts the stored fact into one string: status, reason, provider, scan id and two digits for
    // whether start and finish are set. active|hashing|local|-|10 is started but not finished.
    // COALESCE is needed because one NULL would make the whole concatenation NULL.
    const auto fact = [&](const char *step) {
        return kivstest::queryValue(db(),
                                    QStringLiteral("SELECT status || '|' || COALESCE(reason_code, '-') || '|' || "
                                                   "COALESCE(provider, '-') || '|' || COALESCE(json_extract(details_json, "
                                                   "'$.scanId'), '-') || '|' || (started_at IS NOT NULL) || "
                                                   "(finished_at IS NOT NULL) FROM task_security_processing "
                                                   "WHERE file_pk=? AND step_key=?"),
                                    {f, QLatin1String(step)})
            .toString();
    };
    struct Step {
        const char *step;
        const char *status;
        const char *reason;
        QJsonObject details;
        // The return value of upsertStep. It is also true for a late fact that changes nothing;
        // false is expected only where the status itself is not allowed.
        bool accepted;
        const char *after;
    };
    // The steps run in order on one file and build on each other. Hash cannot go back from active
    // to waiting or leave done, and its done fact replaces the details, so the provider
    // disappears. For virus the scan id decides: scan 6 cannot finish scan 7, and scan 7 cannot
    // reopen its own failure. Scan 8 may retry after the timeout, but scan 9 may not after
    // virus_signature_detected, which is final.
    const Step steps[] = {
        {"hash", "active", "hashing", {{"provider", "local"}}, true, "active|hashing|local|-|10"},
        {"hash", "waiting", "late", {}, true, "active|hashing|local|-|10"},
        {"hash", "done", "", {}, true, "done|-|-|-|11"},
        {"hash", "failed", "late", {}, true, "done|-|-|-|11"},
        {"virus", "active", "scan", {{"scanId", 7}}, true, "active|scan|-|7|10"},
        {"virus", "done", "older scan", {{"scanId", 6}}, true, "active|scan|-|7|10"},
        {"virus", "failed", "virus_scan_timeout", {{"scanId", 7}}, true, "failed|virus_scan_timeout|-|7|11"},
        {"virus", "active", "same scan again", {{"scanId", 7}}, true, "failed|virus_scan_timeout|-|7|11"},
        {"virus", "active", "retry", {{"scanId", 8}}, true, "active|retry|-|8|10"},
        {"virus", "failed", "virus_signature_detected", {{"scanId", 8}}, true, "failed|virus_signature_detected|-|8|11"},
        {"virus", "active", "retry", {{"scanId", 9}}, true, "failed|virus_signature_detected|-|8|11"},
        {"transfer", "Done", "case", {}, false, "waiting|security_stage_waiting|-|-|00"},
        {"transfer", "history_pending", "", {}, false, "waiting|security_stage_waiting|-|-|00"},
        {"transfer", "done", "", {}, true, "done|-|-|-|11"},
    };
    for (const Step &s : steps) {
        EXPECT_EQ(svc().upsertStep(t, f, QLatin1String(s.step), QLatin1String(s.status), QLatin1String(s.reason),
                                   s.details),
                  s.accepted)
            << s.step << " " << s.status << " " << s.reason;
        // The stored row is compared after refused and ignored writes as well, since the return
        // value alone does not show that the row stayed as it was.
        EXPECT_EQ(fact(s.step), QLatin1String(s.after)) << s.step << " " << s.status << " " << s.reason;
    }
    // No fact for a file without a plan, or for a stage the plan does not apply.
    const qint64 bare = file(t);
    EXPECT_FALSE(svc().recordStepDone(t, bare, QStringLiteral("hash"), QString(), {}));
    // This file was frozen without an archive policy, so its plan does not apply the archive
    // stage.
    EXPECT_FALSE(svc().recordStepDone(t, f, QStringLiteral("archive"), QString(), {}));
    EXPECT_EQ(kivstest::scalar(db(), QStringLiteral("SELECT COUNT(*) FROM task_security_processing WHERE file_pk=?"), {bare}),
              0);

    // The ledger evidence can be checked by anyone holding the fact.
    ASSERT_TRUE(svc().recordLedgerNotarization(t, f, QString(64, QLatin1Char('a'))));
    QJsonObject details = kivssecurity::parseDetails(
        kivstest::queryValue(db(), QStringLiteral("SELECT details_json FROM task_security_processing WHERE file_pk=? "
                                                  "AND step_key='ledger' AND status='done'"),
                             {f})
            .toString());
    // The hash covers the details without itself, so it has to be taken out before the rest is
    // hashed again.
    const QString hash = details.take(QStringLiteral("evidenceHash")).toString();
    EXPECT_EQ(hash, kivssecurity::configurationEpochForSnapshot(details));
    // The trailing Z marks the time as UTC.
    EXPECT_TRUE(details.value("recordedAt").toString().endsWith(QLatin1Char('Z')));
}

} // namespace
