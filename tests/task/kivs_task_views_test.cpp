// The small pieces of the task views: upload progress, the security-flow completion of a task,
// the client-safe diagnostic, request time parsing and the user-or-user@node filter.
#include "task/kivs_task.h"

#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_json_writer.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

// Fills just the fields these upload progress tests vary; the rest of the view keeps its defaults.
// The finished count is taken as given, so a caller can pass one outside 0 to chunks. The default
// scheme and manifest describe a whole-file upload, which waits for no manifest.
KivsTaskFileView fileEntry(int chunks, int finished, const char *status, const char *scheme = "whole-sha256-v0",
                           const char *manifest = "legacy")
{
    KivsTaskFileView f;
    f.chunkCnt = chunks;
    f.chunkFinCnt = finished;
    f.status = QString::fromLatin1(status);
    f.hashScheme = QString::fromLatin1(scheme);
    f.manifestState = QString::fromLatin1(manifest);
    return f;
}

QJsonObject uploadProgressForFiles(const QList<KivsTaskFileView> &files, bool senderView, KivsTaskStage stage,
                                   KivsTaskStatus status)
{
    return uploadProgressForFileViews(files, senderView, stage, status);
}

// The completion of file entries as the lists show them: each entry's "securityPipeline" read as
// the file views read it, then folded.
QJsonObject securityFlowCompletionForFiles(const QJsonArray &fileList, qint64 expectedFileCount)
{
    QList<KivsFilePipeline> pipelines;
    // An entry whose pipeline is not covered is appended too, with covered false. Dropping it
    // would shorten the list, and the fold would then report a file count mismatch instead of
    // incomplete facts.
    for (const QJsonValue &v : fileList) {
        KivsFilePipeline p;
        p.covered = kivssecurity::coveredPipelineSteps(
            v.toObject().value(QStringLiteral("securityPipeline")).toObject(), &p.coveredSteps);
        pipelines.append(p);
    }
    // The fold writes JSON text, not an object, so the text is parsed back to let the tests read
    // single values.
    KivsJsonObjectWriter out;
    writeSecurityFlowCompletion(&out, pipelines, expectedFileCount);
    return QJsonDocument::fromJson(out.finish()).object();
}

TEST(TaskUploadProgress, CountsPendingAndBlockedFilesForTheSender)
{
    // Finished counts are clamped to 0 and the file's chunk count before they are summed: 5 of 3
    // counts as 3, -1 of 4 as 0, and 1 of 2 stays 1, which gives 4 of 9 and 5 missing. Only the
    // second file is pending, since the first is complete after the clamp and the third has
    // failed.
    const QList<KivsTaskFileView> files{fileEntry(3, 5, "W"), fileEntry(4, -1, "W"), fileEntry(2, 1, "E")};
    QJsonObject p = uploadProgressForFiles(files, true, KivsTaskStage::Upload, KivsTaskStatus::Waiting);
    EXPECT_EQ(p.value("chunkCnt").toInt(), 9);
    EXPECT_EQ(p.value("chunkFinCnt").toInt(), 4);
    EXPECT_EQ(p.value("missingChunkCnt").toInt(), 5);
    EXPECT_EQ(p.value("uploadPendingFileCnt").toInt(), 1);
    EXPECT_TRUE(p.value("uploadResumable").toBool());
    EXPECT_FALSE(p.value("uploadRestartRequired").toBool());

    // The first file is a merkle upload whose manifest is still building. It is enough to demand a
    // restart for the whole task and to rule out resuming, though the second file is an ordinary
    // partial upload.
    const QList<KivsTaskFileView> blocked{fileEntry(2, 0, "W", "chunk-merkle-v1", "building"), fileEntry(2, 1, "W")};
    p = uploadProgressForFiles(blocked, true, KivsTaskStage::Upload, KivsTaskStatus::Waiting);
    EXPECT_TRUE(p.value("uploadRestartRequired").toBool());
    EXPECT_FALSE(p.value("uploadResumable").toBool());
    // With the same files, a viewer who is not the sender is offered neither restart nor resume.
    p = uploadProgressForFiles(blocked, false, KivsTaskStage::Upload, KivsTaskStatus::Waiting);
    EXPECT_FALSE(p.value("uploadRestartRequired").toBool());
    EXPECT_FALSE(p.value("uploadResumable").toBool());
    // The restart flag belongs to the upload stage; the same blocked files no longer raise it for
    // the sender once the task is in transfer.
    p = uploadProgressForFiles(blocked, true, KivsTaskStage::Transfer, KivsTaskStatus::Waiting);
    EXPECT_FALSE(p.value("uploadRestartRequired").toBool());
}

// A ready file pipeline whose steps have these statuses (keys transfer, hash, virus, ...).
QJsonObject pipeline(const QStringList &statuses, const QString &declared = QString(), int ordinalShift = 0)
{
    // Step keys are taken by position, so a caller may pass at most four statuses.
    static const char *keys[] = {"transfer", "hash", "virus", "crypto"};
    QJsonArray steps;
    int done = 0;
    for (int i = 0; i < statuses.size(); ++i) {
        // Each step depends on the one before it, and the first has an empty list.
        QJsonArray deps;
        if (i > 0)
            deps.append(keys[i - 1]);
        // The shift moves the second step only. Its ordinal is normally 2; a shift of -1 makes it
        // 1, the same as the first step's, and a shift of 3 makes it 5.
        steps.append(QJsonObject{{"key", keys[i]},
                                 {"label", QString::fromLatin1(keys[i]).toUpper()},
                                 {"ordinal", i + 1 + (i == 1 ? ordinalShift : 0)},
                                 {"planVersion", 2},
                                 {"configurationEpoch", "e"},
                                 {"dependencies", deps},
                                 {"status", statuses.at(i)}});
        // Trimmed and lowercased before the comparison, so " DONE " counts as a completed stage.
        if (statuses.at(i).trimmed().toLower() == "done")
            ++done;
    }
    QString status = declared;
    // Without a declared status, one is derived that agrees with the steps: a failed step wins
    // over an active one, and done needs every step done. "done,active" gives processing, and
    // "done,waiting" gives waiting. A declared status replaces this unchecked, which is how the
    // contradicting pipelines below are made.
    if (status.isEmpty()) {
        const QString joined = statuses.join(',').toLower();
        status = joined.contains("failed")   ? "failed"
                 : joined.contains("active") ? "processing"
                 : done == statuses.size()   ? "done"
                                             : "waiting";
    }
    return QJsonObject{{"securityPipeline", QJsonObject{{"source", "file_frozen_plan"},
                                                         {"ready", true},
                                                         {"planVersion", 2},
                                                         {"configurationEpoch", "e"},
                                                         {"steps", steps},
                                                         {"status", status},
                                                         {"totalStageCount", static_cast<int>(statuses.size())},
                                                         {"completedStageCount", done}}}};
}

TEST(TaskSecurityFlow, FoldsCoveredFilesIntoStageCounts)
{
    // The first file has two stages done and the second has one, so 3 of 4 stages make 75 percent.
    // The spaces and capitals of " DONE " do not keep its file from being covered.
    const QJsonObject r = securityFlowCompletionForFiles(
        {pipeline({"done", "done"}), pipeline({" DONE ", "active"})}, 2);
    ASSERT_TRUE(r.value("ready").toBool()) << QJsonDocument(r).toJson().toStdString();
    EXPECT_EQ(r.value("coveredFileCount").toInt(), 2);
    EXPECT_EQ(r.value("completedStageCount").toInt(), 3);
    EXPECT_EQ(r.value("totalStageCount").toInt(), 4);
    EXPECT_DOUBLE_EQ(r.value("percent").toDouble(), 75.0);
    // The breakdown is per stage across files: transfer is done in both, while hash is still
    // active in the second.
    const QJsonArray breakdown = r.value("stageBreakdown").toArray();
    ASSERT_EQ(breakdown.size(), 2);
    EXPECT_EQ(breakdown.at(0).toObject().value("key").toString(), "transfer");
    EXPECT_EQ(breakdown.at(0).toObject().value("done").toInt(), 2);
    EXPECT_EQ(breakdown.at(1).toObject().value("active").toInt(), 1);

    // A stage present in only one file counts once.
    const QJsonObject partial =
        securityFlowCompletionForFiles({pipeline({"done", "done", "waiting"}), pipeline({"done", "done"})}, 2);
    // Index 2 is the virus stage, which the second file's two-step pipeline does not have.
    EXPECT_EQ(partial.value("stageBreakdown").toArray().at(2).toObject().value("applicableFileCount").toInt(), 1);
}

TEST(TaskSecurityFlow, NotReadyReasons)
{
    // Each case reaches one reason. The definition conflicts need two files that are each valid
    // alone and disagree only when folded together.
    struct Case {
        const char *name;
        QJsonArray files;
        qint64 expected;
        const char *reason;
    } cases[] = {
        {"no expected files", {pipeline({"done"})}, 0, "security_flow_no_expected_files"},
        {"negative count", {}, -3, "security_flow_no_expected_files"},
        {"count mismatch", {pipeline({"done"}), pipeline({"done"})}, 3, "security_flow_file_count_mismatch"},
        {"one file not ready",
         {pipeline({"done"}), QJsonObject{{"securityPipeline", QJsonObject{{"ready", false}}}}},
         2,
         "security_flow_facts_incomplete"},
        {"waiting declared while active", {pipeline({"done", "active"}, "waiting")}, 1, "security_flow_facts_incomplete"},
        {"done declared while waiting", {pipeline({"done", "waiting"}, "done")}, 1, "security_flow_facts_incomplete"},
        {"repeated ordinal", {pipeline({"done", "done"}, QString(), -1)}, 1, "security_flow_facts_incomplete"},
        {"label differs between files",
         {pipeline({"done", "done"}), [] {
              // Qt's JSON values are returned as copies, so the changed label has to be written
              // back at each level, from step to steps to pipeline to file.
              QJsonObject f = pipeline({"done", "done"});
              QJsonObject p = f.value("securityPipeline").toObject();
              QJsonArray steps = p.value("steps").toArray();
              QJsonObject s = steps.at(1).toObject();
              s.insert("label", "other");
              steps.replace(1, s);
              p.insert("steps", steps);
              f.insert("securityPipeline", p);
              return f;
          }()},
         2,
         "security_flow_stage_definition_conflict"},
        {"ordinal differs between files", {pipeline({"done", "done"}), pipeline({"done", "done"}, QString(), 3)}, 2,
         "security_flow_stage_definition_conflict"},
    };
    for (const Case &c : cases) {
        const QJsonObject r = securityFlowCompletionForFiles(c.files, c.expected);
        EXPECT_FALSE(r.value("ready").toBool()) << c.name;
        EXPECT_EQ(r.value("readinessReasonCode").toString(), QLatin1String(c.reason)) << c.name;
        // Nothing partial is reported: the covered count is 0 even where one of the files is
        // covered, and percent is left out rather than set to 0.
        EXPECT_EQ(r.value("coveredFileCount").toInt(), 0) << c.name;
        EXPECT_FALSE(r.contains("percent")) << c.name;
    }
    // A negative expected count is reported as 0.
    EXPECT_EQ(securityFlowCompletionForFiles({}, -3).value("expectedFileCount").toInt(), 0);
}

TEST(TaskDiagnostics, KeyServiceAndCryptoCodesAreHidden)
{
    struct Case {
        const char *code;
        const char *shown;
    } cases[] = {
        {" ZVL_unwrap ", "file_processing_unavailable"}, {"receiver_fallback_pending", "file_processing_unavailable"},
        {"crypto_decrypt_failed", "file_processing_unavailable"}, {"bad_wrapped_key", "file_processing_unavailable"},
        {"missing_keyid", "file_processing_unavailable"},     {"key_id_mismatch", "file_processing_unavailable"},
        {"local_fallback_used", "file_processing_unavailable"}, {"storage_volume_unavailable", "storage_volume_unavailable"},
        {" peer_down ", " peer_down "},
    };
    // " ZVL_unwrap " is hidden despite its spaces and capitals, while " peer_down " comes back
    // with its spaces, so a code that is not hidden passes through unaltered.
    for (const Case &c : cases) {
        const QJsonObject d = publicTaskDiagnostic(
            {{"errorCode", c.code}, {"lastErrorCode", c.code}, {"failureReason", c.code}, {"peerNode", "zvl-node"}});
        for (const char *key : {"errorCode", "lastErrorCode", "failureReason"})
            EXPECT_EQ(d.value(key).toString(), QString::fromLatin1(c.shown)) << c.code << " " << key;
        // Only the code and reason fields are rewritten; a node name that resembles a hidden code
        // is kept.
        EXPECT_EQ(d.value("peerNode").toString(), "zvl-node");
    }
    // A field missing from the input is not added to the output.
    EXPECT_FALSE(publicTaskDiagnostic({{"retryCount", 1}}).contains("errorCode"));
}

TEST(TaskTimes, DisplayTimeIsLocalWithASpace)
{
    // Built from local time, so the expected text holds in whatever time zone the test runs.
    const qint64 minute = QDateTime(QDate(2026, 3, 4), QTime(5, 6), Qt::LocalTime).toSecsSinceEpoch();
    EXPECT_EQ(timeString(minute), "2026-03-04 05:06:00");
}

TEST(TaskEndpointFilter, UserOrUserAtNode)
{
    // The split is at the last @, so "a@b@node-2" gives user "a@b" on "node-2". When either side
    // of it would be empty, the whole text, @ included, is matched as a user name.
    struct Case {
        const char *value;
        const char *condition;
        QVariantList binds;
    } cases[] = {
        {"alice@node-1", "(src_user=? AND src_node=?)", {"alice", "node-1"}},
        {"a@b@node-2", "(src_user=? AND src_node=?)", {"a@b", "node-2"}},
        {"alice@", "src_user=?", {"alice@"}},
        {"@node", "src_user=?", {"@node"}},
        {"alice", "src_user=?", {"alice"}},
    };
    for (const Case &c : cases) {
        QStringList conditions;
        QVariantList binds;
        // The column names go into the condition text, while the typed value is only ever bound.
        // The function appends to both lists, so each case starts with empty ones.
        addEndpointFilter(&conditions, &binds, "src_user", "src_node", c.value);
        EXPECT_EQ(conditions, QStringList{c.condition}) << c.value;
        EXPECT_EQ(binds, c.binds) << c.value;
    }
}

} // namespace
