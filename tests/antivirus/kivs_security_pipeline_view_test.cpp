// What users see of a file's security processing: the public reason whitelist, step objects from
// facts and archive records, the file pipeline answer, and the frozen archive decision.
#include "antivirus/kivs_security_pipeline.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <memory>

using namespace kivssecurity;

namespace {

// A batched answer as the object its bytes hold.
QJsonObject objectOf(const KivsFilePipeline &p)
{
    // Bytes that hold no JSON object give an empty object, so a missing batched answer shows up as
    // a difference in the comparisons.
    return QJsonDocument::fromJson(p.json).object();
}

const SecurityStepDef &def(const char *key)
{
    // The lookup result is dereferenced at once, so the key has to be one of the defined stages.
    return *stepDefByKey(QString::fromLatin1(key));
}

StageFactRow fact(const char *key, const char *status, const char *reason = "", qint64 updatedAt = 100,
                  const QString &details = QStringLiteral("{}"))
{
    // The start and finish times keep the defaults of the row; tests that need them set them on
    // the returned copy.
    StageFactRow r;
    r.stepKey = QString::fromLatin1(key);
    r.status = QString::fromLatin1(status);
    r.reasonCode = QString::fromLatin1(reason);
    r.detailsJson = details;
    r.updatedAt = updatedAt;
    return r;
}

// A valid frozen plan (frozenPlanForFile's form) whose stages listed in `applicable` apply.
QJsonObject plan(const QStringList &applicable)
{
    QJsonArray stages;
    QString last;
    int ordinal = 0;
    // The definitions give the order, and a stage that does not apply is still listed with its own
    // ordinal. For transfer, hash, virus and archive the last one gets ordinal 7 and depends on
    // virus, the nearest applicable stage before it.
    for (const SecurityStepDef &d : securityStepDefs()) {
        const bool applies = applicable.contains(d.key);
        QJsonArray deps;
        // The first applicable stage has nothing before it and gets an empty list, as does a stage
        // that does not apply.
        if (applies && !last.isEmpty())
            deps.append(last);
        stages.append(QJsonObject{{"key", d.key},
                                  {"ordinal", ++ordinal},
                                  {"applicable", applies},
                                  {"dependenciesValid", true},
                                  {"dependencies", deps},
                                  {"configuration", QJsonObject()}});
        // Moved on only after the stage itself is built, otherwise the stage would depend on
        // itself.
        if (applies)
            last = d.key;
    }
    return QJsonObject{{"planVersion", 2}, {"configurationEpoch", "epoch-1"}, {"stages", stages}};
}

QJsonObject stepOf(const QJsonObject &answer, const char *key)
{
    // A stage missing from the answer gives an empty object, which lets the tests check that a
    // stage is not listed.
    for (const QJsonValue &v : answer.value("steps").toArray()) {
        if (v.toObject().value("key").toString() == QLatin1String(key))
            return v.toObject();
    }
    return {};
}

// Crypto, integrity and ledger are left out, so archive directly follows virus in these plans.
const QStringList kFour{"transfer", "hash", "virus", "archive"};

TEST(SecurityReasonText, PublicCodesShowTheirTextAndOthersStayHidden)
{
    // A hidden reason gives a general text when the stage failed, and no text at all when it is
    // active. Codes are compared exactly: capitals or a leading space make a known code unknown.
    struct Case {
        const char *status;
        const char *reason;
        const char *code;    // expected reasonCode ("" absent)
        const char *message; // expected message ("" absent)
    } cases[] = {
        {"failed", "virus_signature_detected", "virus_signature_detected", "检测到风险文件，已阻止使用"},
        {"failed", "virus_scan_blocked", "virus_scan_blocked", "检测到风险文件，已阻止使用"},
        {"waiting", "", "", ""},
        {"failed", "clamav_connect_failed", "", "处理未完成，请稍后重试或联系管理员"},
        {"active", "clamav_connect_failed", "", ""},
        {"failed", "VIRUS_SCAN_BLOCKED", "", "处理未完成，请稍后重试或联系管理员"},
        {"done", " hash_verified", "", ""},
        {"done", "archive_success", "archive_success", "全链路日志归档完成"},
    };
    // The cases go through the virus stage even for reasons of other stages, so the text follows
    // the code and not the stage.
    for (const Case &c : cases) {
        const QJsonObject s = stepJson(def("virus"), c.status, c.reason, {});
        EXPECT_EQ(s.value("reasonCode").toString(), QString::fromUtf8(c.code)) << c.status << " " << c.reason;
        EXPECT_EQ(s.value("message").toString(), QString::fromUtf8(c.message)) << c.status << " " << c.reason;
        // toString() gives an empty string both for a missing key and for an empty value, so the
        // presence of the key is checked separately.
        EXPECT_EQ(s.contains("reasonCode"), *c.code != 0);
        EXPECT_EQ(s.contains("message"), *c.message != 0);
    }
    // The fixed size makes a change to the whitelist fail here until the number is changed too.
    EXPECT_EQ(publicReasonCodes().size(), 36);
    // The reason written when a plan is frozen is internal, so a freshly frozen stage shows no
    // reason code.
    EXPECT_FALSE(publicReasonCodes().contains("security_stage_waiting"));
    EXPECT_TRUE(readableReason(def("hash"), "done", "").isEmpty());
}

TEST(SecuritySteps, FactsGiveOneStepPerStageWithPublicVirusDetails)
{
    QList<StageFactRow> rows;
    rows << fact("transfer", "done", "all_chunks_received", 50);
    // sanitize is not a stage of the pipeline, so this row gives no step.
    rows << fact("sanitize", "done", "", 60);
    // Two facts for one stage: the one updated at 70 counts and the finished one from 20 is
    // ignored.
    rows << fact("hash", "active", "hash_started", 70) << fact("hash", "done", "hash_verified", 20);
    // The status has a capital and a trailing space, and the scan status is padded, in capitals
    // and an alias. They should read as failed and unavailable. The reason is not public, and
    // engineVersion must not reach the details shown.
    StageFactRow virus = fact("virus", "Failed ", "clamav_connect_failed", 80,
                              R"({"scanStatus":"  SERVICE_UNAVAILABLE ","engineVersion":"x","scanId":7})");
    rows << virus;
    StageFactRow crypto = fact("crypto", "bogus", "", 90);
    // The newer crypto fact has an unknown status. It still displaces the older done fact, so
    // crypto drops out of the steps altogether and does not fall back to outdated success.
    rows << crypto << fact("crypto", "done", "crypto_encrypted", 10);
    // The finish lies before the start and the update time is 0, which tests that odd times are
    // passed on as they are while no duration is computed from them.
    StageFactRow ledger = fact("ledger", "waiting", "security_stage_waiting", 0);
    ledger.startedAt = 100;
    ledger.finishedAt = 90;
    rows << ledger;
    StageFactRow archive = fact("archive", "history_pending", "", 5);
    rows << archive;

    const QJsonArray steps = stepsFromFactRows(rows);
    QStringList keys;
    for (const QJsonValue &v : steps)
        keys << v.toObject().value("key").toString();
    // The additional parentheses keep the macro from splitting the braced list at its commas.
    EXPECT_EQ(keys, (QStringList{"transfer", "hash", "virus", "ledger", "archive"}));
    const QJsonObject hash = steps.at(1).toObject();
    EXPECT_EQ(hash.value("status").toString(), "active");
    const QJsonObject v = steps.at(2).toObject();
    EXPECT_EQ(v.value("status").toString(), "failed");
    EXPECT_FALSE(v.contains("reasonCode"));
    EXPECT_EQ(v.value("scanStatus").toString(), "unavailable");
    EXPECT_EQ(v.value("canonicalResult").toString(), "unavailable");
    EXPECT_EQ(v.value("scanId").toInt(), 7);
    EXPECT_FALSE(v.value("details").toObject().contains("engineVersion"));
    const QJsonObject l = steps.at(3).toObject();
    EXPECT_FALSE(l.contains("reasonCode"));
    EXPECT_FALSE(l.contains("message"));
    EXPECT_EQ(l.value("startedAt").toInt(), 100);
    EXPECT_EQ(l.value("finishedAt").toInt(), 90);
    // 90 - 100 is negative, so the duration is left out; the two times themselves stay visible.
    EXPECT_FALSE(l.contains("durationSeconds"));
    EXPECT_EQ(l.value("updatedAt").toInt(), 0);
    const QJsonObject a = steps.at(4).toObject();
    // history_pending is a stored status that users see as a failure with the reason
    // history_unscanned. The fact itself had no reason.
    EXPECT_EQ(a.value("status").toString(), "failed");
    EXPECT_EQ(a.value("reasonCode").toString(), "history_unscanned");
    EXPECT_EQ(a.value("message").toString(), "无可验证的病毒检查记录");
}

TEST(SecuritySteps, ArchiveRecordStatusesAsSteps)
{
    // queued and pending read the same to users. A captured record is waiting and a skipped one
    // counts as done. A status with no mapping, here deleted, becomes a waiting step marked
    // invalidFact, and the projection then refuses the whole answer.
    struct Case {
        const char *status;
        const char *stepStatus;
        const char *reason;
        bool invalid;
    } cases[] = {
        {"success", "done", "archive_success", false},  {"failed", "failed", "archive_failed", false},
        {"running", "active", "archive_job_running", false}, {"queued", "active", "archive_job_queued", false},
        {"pending", "active", "archive_job_queued", false}, {"captured", "waiting", "archive_waiting_for_approval", false},
        {"skipped", "done", "archive_skipped", false},  {"deleted", "waiting", "archive_pending", true},
    };
    for (const Case &c : cases) {
        ArchiveRecordRow r;
        r.status = c.status;
        r.createdAt = 10;
        // The update time differs from the start and archive times, so the check on 40 shows which
        // one the step takes.
        r.updatedAt = 40;
        r.archiveStartedAt = 20;
        r.archivedAt = 30;
        const QJsonObject s = archiveStepFromRecord(r);
        EXPECT_EQ(s.value("status").toString(), c.stepStatus) << c.status;
        EXPECT_EQ(s.value("reasonCode").toString(), c.reason) << c.status;
        // A missing invalidFact reads as false, so the valid cases do not require the key.
        EXPECT_EQ(s.value("invalidFact").toBool(), c.invalid) << c.status;
        EXPECT_EQ(s.value("updatedAt").toInt(), 40);
    }
    ArchiveRecordRow failed;
    failed.status = "failed";
    // For a failed record the error code goes into the message itself, after the general text.
    failed.errorCode = "archive_storage_space_insufficient";
    EXPECT_EQ(archiveStepFromRecord(failed).value("message").toString(),
              "全链路日志归档失败：archive_storage_space_insufficient");
    ArchiveRecordRow captured;
    captured.status = "captured";
    // Without a captured time the creation time stands in for it, so 77 is expected as
    // sourceCapturedAt.
    captured.createdAt = 77;
    const QJsonObject c = archiveStepFromRecord(captured);
    EXPECT_TRUE(c.value("nonBlocking").toBool());
    EXPECT_EQ(c.value("sourceCapturedAt").toInt(), 77);
    ArchiveRecordRow skipped;
    skipped.status = "skipped";
    // A skipped archive has no start to show, even when its record holds one.
    skipped.archiveStartedAt = 5;
    EXPECT_FALSE(archiveStepFromRecord(skipped).contains("startedAt"));
    ArchiveRecordRow success;
    success.status = "success";
    // The duration of a successful archive runs from start to archived time: 30 - 20 = 10.
    success.archiveStartedAt = 20;
    success.archivedAt = 30;
    EXPECT_EQ(archiveStepFromRecord(success).value("durationSeconds").toInt(), 10);
}

TEST(SecurityPipelineProjection, OverallStatusAndReadiness)
{
    // The rows go through stepsFromFactRows first, so the projection gets steps in the form it
    // gets from stored facts.
    const auto facts = [](std::initializer_list<StageFactRow> rows) { return stepsFromFactRows(QList(rows)); };
    // No plan.
    const QJsonObject none = securityPipelineProjection(42, {}, {}, {});
    EXPECT_EQ(none.value("readinessReasonCode").toString(), "security_processing_plan_missing");
    EXPECT_EQ(none.value("source").toString(), "missing_file_plan");
    EXPECT_EQ(none.value("filePk").toString(), "42");
    // The number of keys is fixed, so a field added to the answer without a plan is noticed here.
    EXPECT_EQ(none.size(), 7);

    // All waiting.
    QJsonObject a = securityPipelineProjection(
        1, plan(kFour),
        facts({fact("transfer", "waiting", "security_stage_waiting"), fact("hash", "waiting"), fact("virus", "waiting"),
               fact("archive", "waiting")}),
        {});
    // Ready means that the plan and its facts are complete and consistent, and not that the
    // processing is finished: here nothing has been done yet.
    EXPECT_TRUE(a.value("ready").toBool());
    EXPECT_EQ(a.value("status").toString(), "waiting");
    EXPECT_EQ(a.value("message").toString(), "等待后续安全处理");
    EXPECT_EQ(a.value("completedStageCount").toInt(), 0);
    // Only the four applicable stages are counted, not the seven of the plan.
    EXPECT_EQ(a.value("totalStageCount").toInt(), 4);
    EXPECT_FALSE(stepOf(a, "transfer").contains("reasonCode"));
    EXPECT_EQ(stepOf(a, "hash").value("dependencies").toArray(), QJsonArray{"transfer"});
    EXPECT_TRUE(stepOf(a, "crypto").isEmpty()); // not applicable: not listed

    // Hash active with a public and with a hidden reason.
    a = securityPipelineProjection(1, plan(kFour),
                                   facts({fact("transfer", "done"), fact("hash", "active", "hash_started"),
                                          fact("virus", "waiting"), fact("archive", "waiting")}),
                                   {});
    EXPECT_EQ(a.value("status").toString(), "processing");
    // hash_started is a public reason, so its text becomes the message of the whole answer. With a
    // hidden reason, as in the next answer, the active text of the stage definition takes its
    // place.
    EXPECT_EQ(a.value("message").toString(), "正在计算文件指纹");
    a = securityPipelineProjection(1, plan(kFour),
                                   facts({fact("transfer", "done"), fact("hash", "active", "internal_thing"),
                                          fact("virus", "waiting"), fact("archive", "waiting")}),
                                   {});
    EXPECT_EQ(a.value("message").toString(), def("hash").activeText);

    // Virus failed with a hidden reason while another stage is active.
    const QStringList withCrypto{"transfer", "hash", "virus", "crypto"};
    a = securityPipelineProjection(1, plan(withCrypto),
                                   facts({fact("transfer", "done"), fact("hash", "done"),
                                          fact("virus", "failed", "clamav_connect_failed"), fact("crypto", "active")}),
                                   {});
    // A failed stage outweighs an active one, and its hidden reason reaches neither the message
    // nor the step.
    EXPECT_EQ(a.value("status").toString(), "failed");
    EXPECT_EQ(a.value("message").toString(), "处理未完成，请稍后重试或联系管理员");
    EXPECT_FALSE(stepOf(a, "virus").contains("reasonCode"));

    // All done.
    a = securityPipelineProjection(1, plan(withCrypto),
                                   facts({fact("transfer", "done"), fact("hash", "done"), fact("virus", "done"),
                                          fact("crypto", "done")}),
                                   {});
    EXPECT_EQ(a.value("status").toString(), "done");
    EXPECT_EQ(a.value("message").toString(), "全部适用安全处理阶段已完成");
    EXPECT_EQ(a.value("completedStageCount").toInt(), 4);

    // A stage without a fact.
    a = securityPipelineProjection(1, plan(withCrypto),
                                   facts({fact("transfer", "done"), fact("hash", "done"), fact("virus", "done")}), {});
    // An applicable stage without a fact makes the answer not ready, even though the other three
    // are done. The stage is still listed with its label, but without a status, so the gap is
    // visible.
    EXPECT_FALSE(a.value("ready").toBool());
    EXPECT_EQ(a.value("readinessReasonCode").toString(), "security_processing_fact_missing");
    EXPECT_FALSE(stepOf(a, "crypto").contains("status"));
    EXPECT_EQ(stepOf(a, "crypto").value("label").toString(), def("crypto").label);

    // Virus scan status "pending" is not public.
    a = securityPipelineProjection(
        1, plan(withCrypto),
        facts({fact("transfer", "done"), fact("hash", "done"), fact("virus", "active", "", 100, R"({"scanStatus":"pending"})"),
               fact("crypto", "waiting")}),
        {});
    EXPECT_FALSE(stepOf(a, "virus").contains("scanStatus"));
    EXPECT_FALSE(stepOf(a, "virus").contains("canonicalResult"));
}

TEST(SecurityPipelineProjection, InvalidPlansAreNotReady)
{
    // Both applicable stages have finished facts, so the plan alone can cause the refusals below.
    const QJsonArray steps = stepsFromFactRows({fact("transfer", "done"), fact("hash", "done")});
    const auto mutate = [](const std::function<void(QJsonArray &)> &change) {
        // Starts from a new valid plan for each change, so that one defect cannot carry over into
        // the next case.
        QJsonObject p = plan({"transfer", "hash"});
        QJsonArray stages = p.value("stages").toArray();
        change(stages);
        // Qt's JSON values are copies. The changed array reaches the plan only by being inserted
        // again, and set() below does the same for a single stage.
        p.insert("stages", stages);
        return p;
    };
    const auto set = [](QJsonArray &stages, int i, const char *key, const QJsonValue &value) {
        QJsonObject s = stages.at(i).toObject();
        s.insert(key, value);
        stages.replace(i, s);
    };
    // Stages 0 to 3 are transfer, hash, virus and crypto, and only the first two apply. The
    // changes are a swapped order, a wrong ordinal, a key used twice, a dependency on a stage that
    // does not apply, a dependency held by a stage that does not apply, the stored validity flag
    // switched off, and a stage missing at the end.
    const std::function<void(QJsonArray &)> changes[] = {
        [](QJsonArray &s) { const QJsonValue first = s.at(0); s.replace(0, s.at(1)); s.replace(1, first); },
        [&](QJsonArray &s) { set(s, 2, "ordinal", 9); },
        [&](QJsonArray &s) { set(s, 3, "key", "hash"); },
        [&](QJsonArray &s) { set(s, 1, "dependencies", QJsonArray{"virus"}); },
        [&](QJsonArray &s) { set(s, 2, "dependencies", QJsonArray{"hash"}); },
        [&](QJsonArray &s) { set(s, 1, "dependenciesValid", false); },
        [](QJsonArray &s) { s.removeLast(); },
    };
    // The changes have no names, so the index is what a failure message shows.
    for (size_t i = 0; i < std::size(changes); ++i) {
        const QJsonObject a = securityPipelineProjection(1, mutate(changes[i]), steps, {});
        EXPECT_FALSE(a.value("ready").toBool()) << i;
        EXPECT_EQ(a.value("readinessReasonCode").toString(), "security_processing_plan_invalid") << i;
    }
}

TEST(SecurityPipelineProjection, ArchiveRecordReconciledWithArchiveFact)
{
    // Combines finished facts for the first three stages with an archive fact and an archive
    // record that have their own times. The cases differ in which of the two is newer and whether
    // they can both be true.
    const auto withArchive = [](const char *factStatus, qint64 factAt, const char *recordStatus, qint64 recordAt) {
        QList<StageFactRow> rows{fact("transfer", "done"), fact("hash", "done"), fact("virus", "done")};
        if (factStatus)
            rows << fact("archive", factStatus, "", factAt);
        ArchiveRecordRow r;
        r.status = recordStatus;
        r.updatedAt = recordAt;
        r.capturedAt = 55;
        return securityPipelineProjection(1, plan(kFour), stepsFromFactRows(rows), archiveStepFromRecord(r));
    };
    // The times are equal, and the record's success wins over the waiting fact.
    QJsonObject a = withArchive("waiting", 200, "success", 200);
    EXPECT_TRUE(a.value("ready").toBool());
    EXPECT_EQ(stepOf(a, "archive").value("status").toString(), "done");
    EXPECT_EQ(stepOf(a, "archive").value("message").toString(), "全链路日志归档完成");

    // A record that is still running after the fact said done is a contradiction, so the answer is
    // refused and neither side is picked.
    a = withArchive("done", 200, "running", 300);
    EXPECT_EQ(a.value("readinessReasonCode").toString(), "security_processing_fact_invalid");

    // Here the fact is newer than the record, so the stage stays active in spite of the earlier
    // success.
    a = withArchive("active", 300, "success", 200);
    EXPECT_TRUE(a.value("ready").toBool());
    EXPECT_EQ(stepOf(a, "archive").value("status").toString(), "active");

    // The newer record replaces the waiting fact and brings its public reason, the nonBlocking
    // flag and the capture time with it.
    a = withArchive("waiting", 100, "captured", 300);
    const QJsonObject captured = stepOf(a, "archive");
    EXPECT_EQ(captured.value("reasonCode").toString(), "archive_waiting_for_approval");
    EXPECT_EQ(captured.value("message").toString(), "归档源已暂存，等待审批通过后归档");
    EXPECT_TRUE(captured.value("nonBlocking").toBool());
    // The captured time of 55 is used when the record has one.
    EXPECT_EQ(captured.value("sourceCapturedAt").toInt(), 55);

    // A deleted record makes the answer invalid even when the archive stage does not apply.
    ArchiveRecordRow deleted;
    deleted.status = "deleted";
    // The archive stage is left out of this plan and has no fact, so the record is the only thing
    // wrong.
    a = securityPipelineProjection(1, plan({"transfer", "hash", "virus"}),
                                   stepsFromFactRows({fact("transfer", "done"), fact("hash", "done"), fact("virus", "done")}),
                                   archiveStepFromRecord(deleted));
    EXPECT_EQ(a.value("readinessReasonCode").toString(), "security_processing_fact_invalid");
}

// Provides a new database with two tenants for the tests that read stored plans. Tests use either
// materializeFilePlan for a proper plan, or planRow() and archiveStage() to write plans that the
// service would not produce itself.
class PipelineDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        // db() dereferences the connection, so the setup has to stop here if opening failed; a
        // fatal failure in SetUp also keeps the test body from running.
        ASSERT_TRUE(conn) << err.toStdString();
        tenant = tenantRow("corp-a");
        other = tenantRow("corp-b");
    }
    QSqlDatabase db() const { return conn->db(); }
    // The service is built anew for each call and keeps no state between the steps of a test.
    KivsSecurityPipelineService svc() const { return KivsSecurityPipelineService(cfg, db()); }
    static qint64 now() { return QDateTime::currentSecsSinceEpoch(); }
    qint64 tenantRow(const char *corp)
    {
        return kivstest::insertRow(db(), "tenant_corp",
                                   {{"corp_id", corp}, {"name", corp}, {"status", 0}, {"created_at", now()},
                                    {"updated_at", now()}});
    }
    // Source and destination are both the own node, so the task is a local send. The corp id is
    // the same for whichever tenant is passed; the tenant id is what tells the tasks apart.
    qint64 task(qint64 tenantId)
    {
        return kivstest::insertRow(db(), "task",
                                   {{"task_id", QStringLiteral("T%1").arg(++seq)}, {"tenant_id", tenantId},
                                    {"corp_id", "corp-a"}, {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId},
                                    {"dst_node", cfg.nodeId}, {"stage", "U"}, {"status", "W"}, {"created_at", now()},
                                    {"updated_at", now()}});
    }
    qint64 file(qint64 taskPk)
    {
        return kivstest::insertRow(db(), "task_file",
                                   {{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(++seq)}, {"name", "a"},
                                    {"size", 1}, {"chunk_size", 1}, {"chunk_cnt", 1}, {"chunk_bitmap", QByteArray(1, 0)},
                                    {"stage", "U"}, {"status", "W"}, {"created_at", now()}, {"updated_at", now()}});
    }
    // Writes only the plan's head, with a placeholder epoch and an empty snapshot. The caller
    // chooses the version, and stage rows have to be added separately.
    qint64 planRow(qint64 taskPk, qint64 filePk, int version)
    {
        return kivstest::insertRow(db(), "file_security_processing_plan",
                                   {{"task_pk", taskPk}, {"file_pk", filePk}, {"plan_version", version},
                                    {"configuration_epoch", "e"}, {"configuration_snapshot_json", "{}"},
                                    {"created_at", now()}});
    }
    // Adds the archive stage alone. The decision has to get by with this one row, since the six
    // stages before it are missing.
    void archiveStage(qint64 planPk, int applicable, const QJsonObject &configuration)
    {
        kivstest::insertRow(db(), "file_security_processing_plan_stage",
                            {{"plan_pk", planPk}, {"step_key", "archive"}, {"ordinal", 7}, {"applicable", applicable},
                             {"dependencies_json", "[]"},
                             {"stage_configuration_json",
                              QString::fromUtf8(QJsonDocument(configuration).toJson(QJsonDocument::Compact))},
                             {"created_at", now()}});
    }

    // Members are destroyed in reverse order, so the connection goes before the directory that
    // holds its files.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
    qint64 other = 0;
    // Shared by tasks and files, so the numbers in their ids do not repeat within a test.
    int seq = 0;
};

TEST_F(PipelineDb, ArchivePlanDecisionFromTheFrozenStage)
{
    // An enabled policy that covers local sends, together with a local task: this configuration
    // calls for archiving, so only applicable = 1 agrees with it.
    const QJsonObject complete{{"archivePolicyEnabled", true},  {"archiveLocalSends", true},
                               {"archiveCrossNodeSends", false}, {"taskCrossNode", false},
                               {"archivePolicyRowPresent", true}, {"archivePolicyUpdatedAt", 5},
                               {"moduleKey", "archive"},         {"effectiveState", "enabled"}};
    const auto with = [&](std::initializer_list<std::pair<const char *, QJsonValue>> changes) {
        QJsonObject c = complete;
        for (const auto &[k, v] : changes) {
            // An undefined value stands for removing the key, which lets a case describe a missing
            // setting in the same list as a changed one.
            if (v.isUndefined())
                c.remove(k);
            else
                c.insert(k, v);
        }
        return c;
    };
    // The stage's applicable flag has to match what its configuration gives, and a mismatch in
    // either direction is refused. A time stored as text counts as missing. A missing
    // archiveLocalSends is refused even for a cross-node task, where the setting would not decide.
    // Version 1 plans are not checked like this: they point to the current policy, with the error
    // text as a note.
    struct Case {
        int version;
        int applicable;
        QJsonObject configuration;
        ArchivePlanDecision::Kind kind;
        const char *error;
    } cases[] = {
        {2, 1, complete, ArchivePlanDecision::Archive, ""},
        {2, 0, complete, ArchivePlanDecision::Refused, "security_archive_plan_configuration_conflict"},
        {2, 0, with({{"archivePolicyRowPresent", false}}), ArchivePlanDecision::Skip, ""},
        {2, 1, with({{"archivePolicyRowPresent", false}}), ArchivePlanDecision::Refused,
         "security_archive_plan_configuration_conflict"},
        {2, 0, with({{"taskCrossNode", true}}), ArchivePlanDecision::Skip, ""},
        {2, 1, with({{"archivePolicyUpdatedAt", "5"}}), ArchivePlanDecision::Refused,
         "security_archive_plan_configuration_missing:archivePolicyUpdatedAt"},
        {2, 1, with({{"archiveLocalSends", QJsonValue(QJsonValue::Undefined)}, {"taskCrossNode", true}}),
         ArchivePlanDecision::Refused, "security_archive_plan_configuration_missing:archiveLocalSends"},
        {2, 1, with({{"moduleKey", "antivirus"}}), ArchivePlanDecision::Refused,
         "security_archive_plan_configuration_missing:moduleSnapshot"},
        {2, 0, with({{"effectiveState", "disabled"}}), ArchivePlanDecision::Skip, ""},
        {1, 1, with({{"moduleKey", "antivirus"}}), ArchivePlanDecision::UseCurrentPolicy,
         "security_archive_plan_legacy_current_policy"},
    };
    // Each case needs its own task and file, because a file can have only one plan.
    for (const Case &c : cases) {
        const qint64 t = task(tenant);
        const qint64 f = file(t);
        archiveStage(planRow(t, f, c.version), c.applicable, c.configuration);
        const ArchivePlanDecision d = svc().archivePlanDecision(t, f, tenant);
        EXPECT_EQ(d.kind, c.kind) << c.error;
        EXPECT_EQ(d.error, QString::fromLatin1(c.error));
        // The configuration comes back only with a decision to archive or to skip, so a caller
        // cannot act on settings that were refused.
        EXPECT_EQ(d.configuration.isEmpty(), c.kind != ArchivePlanDecision::Archive && c.kind != ArchivePlanDecision::Skip);
        // Another tenant's file has no plan here.
        const ArchivePlanDecision foreign = svc().archivePlanDecision(t, f, other);
        EXPECT_EQ(foreign.kind, ArchivePlanDecision::UseCurrentPolicy);
        EXPECT_TRUE(foreign.error.isEmpty());
    }
    // A legacy plan without an archive stage row.
    const qint64 t = task(tenant);
    const qint64 f = file(t);
    // The version 1 plan has no stage rows at all. That is refused, whereas a version 1 plan with
    // an archive stage falls back to the current policy.
    planRow(t, f, 1);
    const ArchivePlanDecision d = svc().archivePlanDecision(t, f, tenant);
    EXPECT_EQ(d.kind, ArchivePlanDecision::Refused);
    EXPECT_EQ(d.error, "security_archive_plan_stage_missing");
    // An id of 0 is refused as a bad identity, unlike the foreign tenant above, which gets an
    // answer without an error.
    EXPECT_EQ(svc().archivePlanDecision(0, f, tenant).error, "security_archive_plan_bad_file_identity");
}

TEST_F(PipelineDb, BatchedAnswersEqualTheOneFileAnswer)
{
    QList<QPair<qint64, qint64>> files;
    // Three tasks with two files each give the indexes 0 to 5, and the file skipped below is index
    // 5.
    for (int i = 0; i < 3; ++i) {
        const qint64 t = task(tenant);
        for (int j = 0; j < 2; ++j) {
            const qint64 f = file(t);
            files.append({t, f});
            if (i == 2 && j == 1)
                continue; // one file without a plan
            QString err;
            ASSERT_TRUE(svc().materializeFilePlan(t, f, tenant, &err)) << err.toStdString();
        }
    }
    // Transfer is finished and hash started for the first file, which puts its overall status at
    // processing.
    ASSERT_TRUE(svc().recordStepDone(files[0].first, files[0].second, "transfer", "all_chunks_received", {}));
    ASSERT_TRUE(svc().recordStepStarted(files[0].first, files[0].second, "hash", "hash_started", {}));
    // The deleted record belongs to the second file. No archive policy is set, so its plan has no
    // applicable archive stage, and the record still makes its answer invalid.
    kivstest::insertRow(db(), "file_archive_record",
                        {{"archive_id", "A1"}, {"corp_id", "corp-a"}, {"tenant_id", tenant}, {"task_pk", files[1].first},
                         {"file_pk", files[1].second}, {"task_id", "T"}, {"file_id", "F"}, {"file_name", "a"},
                         {"src_node", cfg.nodeId}, {"archive_root", "/x"}, {"status", "deleted"}, {"created_at", 1},
                         {"updated_at", 2}});
    const QHash<qint64, KivsFilePipeline> batch = svc().securityPipelineViewsForFiles(files);
    // The file without a plan must have an entry too, so the number of answers equals the number
    // of files asked for.
    ASSERT_EQ(batch.size(), files.size());
    for (const auto &f : files)
        EXPECT_EQ(objectOf(batch.value(f.second)), svc().securityPipelineForFile(f.first, f.second)) << f.second;
    // These three checks make sure that the comparison above covered different kinds of answers
    // and not six equal ones.
    EXPECT_EQ(objectOf(batch.value(files[0].second)).value("status").toString(), "processing");
    EXPECT_EQ(objectOf(batch.value(files[1].second)).value("readinessReasonCode").toString(),
              "security_processing_fact_invalid");
    EXPECT_EQ(objectOf(batch.value(files[5].second)).value("source").toString(), "missing_file_plan");
}

// The batched answers are kept by what they were projected from: a change of any row they read
// must show at the next read, even one that leaves the row's time as it was.
TEST_F(PipelineDb, BatchedAnswersFollowEveryChangeOfTheirRows)
{
    const qint64 t = task(tenant);
    const qint64 f = file(t);
    QString err;
    ASSERT_TRUE(svc().materializeFilePlan(t, f, tenant, &err)) << err.toStdString();
    ASSERT_TRUE(svc().recordStepDone(t, f, "transfer", "all_chunks_received", {}));
    // ASSERT_TRUE returns from the enclosing function, so the lambda returns nothing. A failed
    // statement ends only the lambda, and the test goes on.
    const auto exec = [this](const QString &sql) {
        QSqlQuery q(db());
        ASSERT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
    };
    // From here on the name hides the fixture's file() method, so the file has to be created
    // before this line.
    const QString file = QString::number(f);
    struct Change {
        const char *what;
        QString sql;
    };
    // The changes add up, each on top of the ones before. None of them touches updated_at, so an
    // answer kept by the row's time alone would be outdated. The last one deletes only the stage
    // rows and leaves the plan's head in place.
    const Change changes[] = {
        {"a fact's status, same time",
         "UPDATE task_security_processing SET status='failed' WHERE step_key='transfer' AND file_pk=" + file},
        {"a fact's reason, same time",
         "UPDATE task_security_processing SET reason_code='task_file_error' WHERE step_key='transfer' AND file_pk=" + file},
        {"a fact's start time",
         "UPDATE task_security_processing SET started_at=5 WHERE step_key='transfer' AND file_pk=" + file},
        {"a stage's applicability",
         "UPDATE file_security_processing_plan_stage SET applicable=0 WHERE step_key='ledger' AND plan_pk IN (SELECT id "
         "FROM file_security_processing_plan WHERE file_pk=" + file + ")"},
        {"the plan's removal",
         "DELETE FROM file_security_processing_plan_stage WHERE plan_pk IN (SELECT id FROM "
         "file_security_processing_plan WHERE file_pk=" + file + ")"},
    };
    // This first read comes before the changes, so that an answer already exists which could
    // wrongly be given again.
    QJsonObject before = objectOf(svc().securityPipelineViewsForFiles({{t, f}}).value(f));
    for (const Change &c : changes) {
        exec(c.sql);
        const KivsFilePipeline after = svc().securityPipelineViewsForFiles({{t, f}}).value(f);
        const QJsonObject object = objectOf(after);
        // Catches an outdated answer, while the comparison with the one-file answer below catches
        // one that changed in the wrong way.
        EXPECT_NE(object, before) << c.what;
        EXPECT_EQ(object, svc().securityPipelineForFile(t, f)) << c.what;
        // The bytes have to be exactly the compact form, so they can be used as they are without
        // being written again.
        EXPECT_EQ(after.json, QJsonDocument(object).toJson(QJsonDocument::Compact)) << c.what;
        QList<KivsCoveredStep> steps;
        // The covered value handed over with the answer must equal the one computed from the
        // object; the steps list only receives the second result.
        EXPECT_EQ(after.covered, kivssecurity::coveredPipelineSteps(object, &steps)) << c.what;
        // The next change is compared with this answer and not with the first one, otherwise a
        // change without effect could pass because of an earlier one.
        before = object;
    }
}

} // namespace
