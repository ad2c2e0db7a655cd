// The pieces the task views show: each task's file list (upload, hash, crypto, expiry, outbound
// policy and security pipeline of every file), the upload progress of a task, the security-flow
// completion folded over its files, and the empty pipeline the upload screen starts from. Lists
// for many tasks are read with a fixed number of queries, whatever the number of tasks and files.
// Reads only.
#include "task/kivs_task.h"

#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSet>

#include <algorithm>

namespace {

// One task_file row on its way to becoming a view. The three keys stay as plain values because
// later passes join policies, usage counts and pipelines on them after the statement that produced
// the row is gone.
struct FileRow {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString fileId;
    // Stays open between the read loop and the last loop of fileViewsForTasks, which adds the
    // policy and pipeline members and only then finishes it.
    KivsJsonObjectWriter entry;
    KivsTaskFileView view;
};

// One file's entry as the views show it, from the row of fileViewsForTasks' file query.
void fileRowFrom(const KivsRawStatement &q, qint64 now, FileRow *r)
{
    // The column numbers follow the SELECT list in fileViewsForTasks, from 0 for task_pk to 18 for
    // expires_at. Inserting a column there shifts the numbers here.
    r->taskPk = q.int64(0);
    r->filePk = q.int64(1);
    r->fileId = q.text(2);
    // These are views into the statement's current row, not copies, so they must be used up before
    // the next call of q.next().
    const std::string_view status = q.utf8(9);
    const std::string_view serverHash = q.utf8(10);
    KivsJsonObjectWriter &e = r->entry;
    e.text("taskFilePk", QString::number(r->filePk));
    // The public file id goes out under both names; the database row id appears only as
    // taskFilePk, written as decimal text.
    e.text("id", q.utf8(2));
    e.text("fileId", q.utf8(2));
    e.text("name", q.utf8(3));
    e.integer("size", q.int64(4));
    e.integer("chunkSize", q.int64(5));
    e.integer("chunkCnt", int(q.int64(6)));
    e.integer("chunkFinCnt", int(q.int64(7)));
    e.text("stage", q.utf8(8));
    e.text("status", status);
    // The hash computed by the server wins over the one the client declared. With neither stored,
    // the member is still written, as an empty text.
    e.text("sha256", !serverHash.empty() ? serverHash : q.utf8(11));
    // The two crypto members come from different columns: the provider decides cryptoEnabled, the
    // cipher path decides cryptoStatus. A row with a provider but no path yet gives true and
    // "plain"; a file without a crypto row gives false, "plain" and an update time of 0.
    e.boolean("cryptoEnabled", !q.utf8(12).empty());
    e.text("cryptoStatus", q.utf8(13).empty() ? "plain" : "encrypted");
    e.integer("cryptoUpdatedAt", q.int64(14));
    e.text("hashScheme", q.utf8(15));
    e.text("manifestState", q.utf8(16));
    // Left out when NULL, so a reader can tell "not yet downloadable" from a real time.
    if (!q.isNull(17))
        e.integer("firstDownloadableAt", q.int64(17));
    const QString statusText = q.text(9);
    // Without an expiry time the task status text of the file decides: finished means available,
    // anything else is pending.
    if (q.isNull(18)) {
        e.boolean("expired", false);
        e.text("fileAvailability",
               kivsParseTaskStatus(statusText) == KivsTaskStatus::Finished ? "available" : "pending");
    } else {
        // With an expiry time only the clock decides and the status is not consulted. The limit
        // itself is already expired: for expiresAt 1000, now 999 gives "available" and now 1000
        // gives "expired".
        const qint64 expiresAt = q.int64(18);
        e.integer("expiresAt", expiresAt);
        e.boolean("expired", now >= expiresAt);
        e.text("fileAvailability", now < expiresAt ? "available" : "expired");
    }
    // The same values again in plain form, so that uploadProgressForFileViews can count without
    // parsing the JSON text.
    KivsTaskFileView &v = r->view;
    v.chunkCnt = int(q.int64(6));
    v.chunkFinCnt = int(q.int64(7));
    v.status = statusText;
    v.hashScheme = q.text(15);
    v.manifestState = q.text(16);
}

// The extract download counts of the counted policies, by "<tenant>/<policy>/<file>".
QHash<QString, qint64> extractUsageOf(QSqlDatabase db, const QSet<QString> &countedPolicyIds)
{
    QHash<QString, qint64> usage;
    // With no counted policy the query is skipped, and the empty map also spares the caller from
    // building keys.
    if (countedPolicyIds.isEmpty())
        return usage;
    // The ids are bound as one JSON array that json_each unfolds, so the statement text stays the
    // same for any number of policies.
    QJsonArray policyIds;
    for (const QString &id : std::as_const(countedPolicyIds))
        policyIds.append(id);
    KivsCachedSql u(db,
                    "SELECT tenant_id, policy_id, file_id, used_count FROM file_extract_download_usage "
                    "WHERE policy_id IN (SELECT value FROM json_each(?))",
                    {QString::fromUtf8(QJsonDocument(policyIds).toJson(QJsonDocument::Compact))});
    while (u.ok() && u.next()) {
        // The key must be spelled exactly as fileViewsForTasks spells it for its lookup: tenant,
        // policy, file, separated by slashes.
        const QString key =
            QStringLiteral("%1/%2/%3").arg(u.value(0).toString(), u.value(1).toString(), u.value(2).toString());
        if (!usage.contains(key))
            usage.insert(key, u.value(3).toLongLong());
    }
    return usage;
}

} // namespace

// Collects the file rows first, then picks a policy per file, reads the usage counts and pipelines
// in bulk, and finally closes each entry. On a failed file or policy query it sets err and returns
// an empty map; on success every requested task has a key, even one without files.
QHash<qint64, QList<KivsTaskFileView>> KivsTaskService::fileViewsForTasks(const QList<qint64> &taskPks,
                                                                         QString *err) const
{
    QHash<qint64, QList<KivsTaskFileView>> lists;
    if (taskPks.isEmpty())
        return lists;
    // One JSON array text serves both the file query and the policy query.
    const QString ids = kivsSqlJsonList(taskPks);
    // Taken once, so that all files of the page are judged against the same second.
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // Each row's entry is written while the row is current: its texts are read off SQLite's own
    // buffers, never copied into Qt values first.
    std::vector<FileRow> rows;
    {
        // The LEFT JOIN keeps files that have no crypto row, and the COALESCE calls turn their
        // NULLs into empty texts and 0. The two time columns stay nullable because fileRowFrom
        // tests them for NULL. The ordering also fixes the order of files within each returned
        // list.
        KivsRawStatement q(m_db,
                           "SELECT f.task_pk, f.id, f.file_id, f.name, f.size, f.chunk_size, f.chunk_cnt, "
                           "f.chunk_fin_cnt, f.stage, f.status, COALESCE(f.sha256_server, ''), "
                           "COALESCE(f.sha256_client, ''), COALESCE(c.provider, ''), COALESCE(c.cipher_rel_path, ''), "
                           "COALESCE(c.updated_at, 0), COALESCE(f.hash_scheme, ''), COALESCE(f.manifest_state, ''), "
                           "f.first_downloadable_at, f.expires_at FROM task_file f LEFT JOIN task_file_crypto c "
                           "ON c.file_pk=f.id WHERE f.task_pk IN (SELECT value FROM json_each(?)) "
                           "ORDER BY f.task_pk, f.id");
        q.bind(1, ids);
        while (q.next()) {
            rows.emplace_back();
            fileRowFrom(q, now, &rows.back());
        }
        // The loop ends in the same way at the last row and on an error, so the check has to come
        // after it. Rows read before an error are dropped rather than shown as a complete list.
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("task_file_query_failed:%1").arg(q.error()));
            return {};
        }
    }

    // Outbound policies of every task of the page: per file the newest policy naming the file,
    // else the newest policy of the whole task (outboundPolicyForTaskFile's choice).
    QHash<qint64, QList<KivsOutboundPolicyRow>> namedPolicies;   // by task
    // Runs parallel to namedPolicies: index i in one list belongs to index i in the other, so both
    // are appended together.
    QHash<qint64, QList<QString>> namedPolicyFiles;              // the file id of each named policy
    QHash<qint64, KivsOutboundPolicyRow> wholeTaskPolicy;        // by task
    {
        // Newest first, with the row id settling equal update times. The choices below rely on
        // this order, as they take the first match. A NULL file_id is read as an empty text, which
        // marks a policy for the whole task.
        KivsCachedSql q(m_db,
                        "SELECT t.id, COALESCE(p.file_id, ''), p.policy_id, t.tenant_id, p.permission_mode, "
                        "p.extract_count_limit, p.extract_count_used, p.valid_from, p.valid_until, "
                        "p.encryption_required, p.revoked_at, COALESCE(p.approval_status, 'approved') "
                        "FROM task t JOIN file_outbound_policy p ON p.tenant_id=t.tenant_id AND "
                        "p.task_id=t.task_id WHERE t.id IN (SELECT value FROM json_each(?)) "
                        "ORDER BY p.updated_at DESC, p.id DESC",
                        {ids});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("task_file_policy_query_failed:") + q.error());
            return {};
        }
        while (q.next()) {
            const qint64 taskPk = q.value(0).toLongLong();
            const QString fileId = q.value(1).toString();
            // The policy's own columns start at index 2, after the task row id and the file id.
            const KivsOutboundPolicyRow row = kivsOutboundPolicyRowFrom(q.query(), 2);
            if (fileId.isEmpty()) {
                // Later rows are older, so only the first one for a task is kept.
                if (!wholeTaskPolicy.contains(taskPk))
                    wholeTaskPolicy.insert(taskPk, row);
            } else {
                namedPolicies[taskPk].append(row);
                namedPolicyFiles[taskPk].append(fileId);
            }
        }
    }
    QHash<qint64, KivsOutboundPolicyRow> policyOfFile; // by file row id
    QSet<QString> countedPolicyIds;
    for (const FileRow &r : rows) {
        const auto files = namedPolicyFiles.constFind(r.taskPk);
        // indexOf finds the first match, which is the newest policy for that file. With the files
        // a, b, a in the list, file a takes index 0 and the older policy at index 2 is ignored.
        const qsizetype at = files != namedPolicyFiles.constEnd() ? files->indexOf(r.fileId) : -1;
        QHash<qint64, KivsOutboundPolicyRow>::iterator p;
        // A policy naming the file wins even if the whole-task policy was updated later. A file
        // that matches neither gets no entry in policyOfFile.
        if (at >= 0)
            p = policyOfFile.insert(r.filePk, namedPolicies.value(r.taskPk).at(at));
        else if (const auto whole = wholeTaskPolicy.constFind(r.taskPk); whole != wholeTaskPolicy.constEnd())
            p = policyOfFile.insert(r.filePk, *whole);
        else
            continue;
        // Only a limit of 1 or more makes downloads worth counting; files under other policies are
        // shown with a used count of 0 unless another file brings the same policy id in.
        if (p->extractCountLimit >= 1)
            countedPolicyIds.insert(p->policyId);
    }
    const QHash<QString, qint64> usage = extractUsageOf(m_db, countedPolicyIds); // "<tenant>/<policy>/<file>"

    QList<QPair<qint64, qint64>> files;
    for (const FileRow &r : rows)
        files.append({r.taskPk, r.filePk});
    // One call covers the files of all tasks, and the result is looked up by file row id below.
    const QHash<qint64, KivsFilePipeline> pipelines =
        KivsSecurityPipelineService(m_config, m_db).securityPipelineViewsForFiles(files);

    // Must run before the entries are appended, because insert replaces whatever list a key
    // already holds. It also makes a task id that is passed twice harmless.
    for (const qint64 taskPk : taskPks)
        lists.insert(taskPk, {});
    for (FileRow &r : rows) {
        if (const auto policy = policyOfFile.constFind(r.filePk); policy != policyOfFile.constEnd()) {
            const KivsOutboundPolicyRow &p = *policy;
            // The first arg fills in the tenant; the two-argument call then replaces the remaining
            // places in one pass, so a percent sign inside the policy id is not taken for a
            // placeholder.
            const qint64 used =
                usage.isEmpty() ? 0 : usage.value(QStringLiteral("%1/%2/%3").arg(p.tenantId).arg(p.policyId, r.fileId), 0);
            const QJsonObject summary = kivsOutboundPolicySummary(p, used);
            r.entry.value("outboundPolicy", summary);
            r.entry.value("outboundPolicyMode", summary.value(QStringLiteral("permissionMode")));
        }
        const KivsFilePipeline pipeline = pipelines.value(r.filePk);
        // The pipeline is already JSON text and is inserted as it stands. An empty text would
        // leave the member without a value, hence the empty object.
        r.entry.raw("securityPipeline", pipeline.json.isEmpty() ? QByteArray("{}") : pipeline.json);
        r.view.pipeline = pipeline;
        // Closes the entry, so any further member has to be added above this line.
        r.view.json = r.entry.finish();
        lists[r.taskPk].append(r.view);
    }
    return lists;
}

// Answers with status 200 and the pipeline of the tenant in the resolved context. If the tenant
// context is refused, the result is an empty object and err and status are left to
// kivsRequireTenantContext.
QJsonObject KivsTaskService::securityPipelineSkeleton(const AuthUser &user, const QJsonObject &body, QString *err,
                                                      int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    return QJsonObject{{QStringLiteral("securityPipeline"),
                        KivsSecurityPipelineService::securityPipelineSkeletonForTenant(ctx.tenantId)}};
}

// Adds up chunks over the files and decides whether the sender can carry on. For files with 4 of
// 10 and 5 of 5 chunks it reports 15 in total, 9 finished, 6 missing and 1 pending file.
QJsonObject uploadProgressForFileViews(const QList<KivsTaskFileView> &files, bool senderView, KivsTaskStage taskStage,
                                       KivsTaskStatus taskStatus)
{
    qint64 chunkTotal = 0;
    qint64 finishedTotal = 0;
    int pending = 0;
    int blocked = 0;
    for (const KivsTaskFileView &f : files) {
        const qint64 n = f.chunkCnt;
        const qint64 fin = f.chunkFinCnt;
        // Clamped so that a stored count outside the range cannot distort the sums: 12 of 10
        // counts as 10, and -1 counts as 0.
        const qint64 done = fin >= 0 ? std::min(fin, n) : 0;
        chunkTotal += n;
        finishedTotal += done;
        const KivsTaskStatus status = kivsParseTaskStatus(f.status);
        // A cancelled, failed or finished file is not pending even if chunks are absent, though
        // these chunks still count in missingChunkCnt.
        if (done < n && status != KivsTaskStatus::Cancelled && status != KivsTaskStatus::Failed
            && status != KivsTaskStatus::Finished) {
            ++pending;
            // A chunk-merkle upload whose manifest is still being built cannot be resumed.
            if (f.hashScheme == QLatin1String("chunk-merkle-v1") && f.manifestState == QLatin1String("building"))
                ++blocked;
        }
    }
    const bool active = taskStatus == KivsTaskStatus::Waiting || taskStatus == KivsTaskStatus::Ready;
    // Both upload flags below depend on this, so a receiver, or a task past the upload stage, sees
    // them as false whatever the counts say.
    const bool uploading = senderView && taskStage == KivsTaskStage::Upload && active;
    // Restart and resume exclude each other: a single blocked file turns resuming off for the
    // whole task. With nothing pending both are false.
    return QJsonObject{{QStringLiteral("chunkCnt"), chunkTotal},
                       {QStringLiteral("chunkFinCnt"), finishedTotal},
                       {QStringLiteral("missingChunkCnt"), chunkTotal - finishedTotal},
                       {QStringLiteral("uploadPendingFileCnt"), pending},
                       {QStringLiteral("uploadRestartRequired"), uploading && blocked > 0},
                       {QStringLiteral("uploadResumable"), uploading && pending > 0 && blocked == 0}};
}

namespace {

// The tally of one pipeline step over the covered files. Label and ordinal come from the first
// file that has the step, and the four status counts add up to applicableFileCount.
struct StageCounts {
    QString key;
    QString label;
    int ordinal = 0;
    qint64 applicableFileCount = 0;
    qint64 done = 0;
    qint64 active = 0;
    qint64 waiting = 0;
    qint64 failed = 0;
};

} // namespace

// Tallies each step over the covered files, then writes either the full breakdown or, if the facts
// do not add up, a reason code and no percentage.
void writeSecurityFlowCompletion(KivsJsonObjectWriter *out, const QList<KivsFilePipeline> &pipelines,
                                 qint64 expectedFileCount)
{
    QHash<QString, StageCounts> stages;
    bool consistent = true;
    qint64 covered = 0;
    for (const KivsFilePipeline &pipeline : pipelines) {
        // A skipped file leaves covered below the number of pipelines, which makes the result not
        // ready further down.
        if (!pipeline.covered)
            continue;
        ++covered;
        for (const KivsCoveredStep &step : pipeline.coveredSteps) {
            auto it = stages.find(step.key);
            if (it == stages.end())
                it = stages.insert(step.key, StageCounts{step.key, step.label, step.ordinal});
            StageCounts &c = *it;
            // Files must agree on what a step key means. One differing label or ordinal makes the
            // whole result not ready, since the counts could not be shown under one heading.
            if (c.label != step.label || c.ordinal != step.ordinal)
                consistent = false;
            ++c.applicableFileCount;
            // Any status text other than the three named ones counts as failed, so a newly
            // introduced status would land there too.
            if (step.status == QLatin1String("done"))
                ++c.done;
            else if (step.status == QLatin1String("active"))
                ++c.active;
            else if (step.status == QLatin1String("waiting"))
                ++c.waiting;
            else
                ++c.failed;
        }
    }
    const qint64 expected = std::max<qint64>(0, expectedFileCount);
    const qint64 n = pipelines.size();
    out->text("source", "file_stage_fact_aggregate");
    out->integer("expectedFileCount", expected);
    // Requiring at least one stage also protects the percentage: each stage in the map was counted
    // at least once, so the divisor below is 1 or more.
    const bool ready = expected == n && consistent && covered == n && expected > 0 && !stages.isEmpty();
    out->boolean("ready", ready);
    if (!ready) {
        // Written as 0 even if some files were covered, so no partial figure is shown.
        out->integer("coveredFileCount", 0);
        // The first matching reason wins. With 3 files expected and 2 pipelines given, the
        // mismatch is reported even if labels conflict as well. The last code stands for uncovered
        // files or files without any step.
        out->text("readinessReasonCode", expected <= 0    ? "security_flow_no_expected_files"
                                         : expected != n  ? "security_flow_file_count_mismatch"
                                         : !consistent    ? "security_flow_stage_definition_conflict"
                                                          : "security_flow_facts_incomplete");
        return;
    }
    QList<StageCounts> sorted = stages.values();
    // The hash yields its values in no fixed order. Sorting by ordinal and then by key gives the
    // same output for the same input.
    std::sort(sorted.begin(), sorted.end(), [](const StageCounts &a, const StageCounts &b) {
        return a.ordinal != b.ordinal ? a.ordinal < b.ordinal : a.key < b.key;
    });
    KivsJsonArrayWriter breakdown;
    KivsJsonObjectWriter entry;
    std::string entryJson;
    qint64 completed = 0;
    qint64 total = 0;
    for (const StageCounts &c : std::as_const(sorted)) {
        entry.text("key", c.key);
        entry.text("label", c.label);
        entry.integer("ordinal", c.ordinal);
        entry.integer("applicableFileCount", c.applicableFileCount);
        entry.integer("done", c.done);
        entry.integer("active", c.active);
        entry.integer("waiting", c.waiting);
        entry.integer("failed", c.failed);
        // The buffer is reused from stage to stage, so it is emptied before the next entry is
        // written into it.
        entryJson.clear();
        entry.finishInto(&entryJson);
        breakdown.raw(entryJson);
        completed += c.done;
        total += c.applicableFileCount;
    }
    out->integer("coveredFileCount", covered);
    out->integer("completedStageCount", completed);
    out->integer("totalStageCount", total);
    out->raw("stageBreakdown", breakdown.finish());
    // Every step of every file weighs the same. Two files with 3 steps each and 4 of them done
    // give 4 / 6, about 66.7 percent; active, waiting and failed steps add nothing.
    out->number("percent", double(completed) / double(total) * 100.0);
}
