// Audit retention and exports over real HTTP with a tenant administrator: a legal hold keeping
// records that the scheduled retention removes once the hold is released, an audit export file
// read cell by cell, export directories held below their root, and the codes of missing and
// unfinished export jobs.
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using Answer = kivstest::JsonAnswer;

// Creating and releasing a hold are tied by the holdId that the create answers with; the release
// needs it together with a reason of its own.
const QString kHoldCreate = QStringLiteral("/api/v2/audit-reporting/legal-holds/create");
const QString kHoldRelease = QStringLiteral("/api/v2/audit-reporting/legal-holds/release");
// The dry run only counts what a retention run would remove or keep, while the removal itself is
// left to the server's scheduled runs.
const QString kDryRun = QStringLiteral("/api/v2/audit-reporting/retention-runs/dry-run");
const QString kStatus = QStringLiteral("/api/v2/audit-reporting/retention-runs/status");
// Audit and log exports have separate settings, each with its own error code. Saving the audit
// settings also makes the row that the audit run route requires, which the last test shows by
// running before and after it.
const QString kAuditSettings = QStringLiteral("/api/v2/audit-reporting/export-jobs/update-audit-export-job-mod");
const QString kLogSettings = QStringLiteral("/api/v2/audit-reporting/export-jobs/update-log-export-job-mod");
const QString kAuditRun = QStringLiteral("/api/v2/audit-reporting/export-jobs/run-audit-export-run");
// Read by waitForJob until the job ends, and directly for the jobs that must be refused.
const QString kResult = QStringLiteral("/api/v2/audit-reporting/export-jobs/result/read");

// Most of what is tested happens on the server's own timers and not within a request. The tests
// therefore write or start something, wait until the table or the job shows the effect, and only
// then compare. Each works in a tenant of its own, since a retention run can remove old records at
// any moment.
class AuditRetentionE2e : public kivstest::StartedServerTest<AuditRetentionE2e> {
public:
    static void configure(QJsonObject &c)
    {
        c.insert(QStringLiteral("tenant"), QJsonObject{{QStringLiteral("mode"), QStringLiteral("multi")},
                                                       {QStringLiteral("corpId"), QStringLiteral("corp-root")}});
        // The scheduled retention runs every two seconds, so a test sees its deletions soon.
        c.insert(QStringLiteral("maintenance"), QJsonObject{{QStringLiteral("intervalSeconds"), 2}});
    }

protected:
    struct Tenant {
        qint64 id = 0;
        QString corpId;
        QString admin;
    };
    // Reading, retention and legal holds are three permissions, each given by a grant of its own
    // whose name joins corp id and permission, as in corp-hold-audit:read. The user's name
    // contains the corp id as well, so it differs from tenant to tenant. The session is made last,
    // after all the grants.
    static Tenant makeTenant(const QString &corpId)
    {
        Tenant t;
        t.corpId = corpId;
        t.id = s_fx->addTenant(corpId);
        const qint64 admin = s_fx->addUser(t.id, corpId, QStringLiteral("auditor-") + corpId, QStringLiteral("admin"));
        for (const char *permission : {"audit:read", "audit:retention_manage", "audit:legal_hold_manage"})
            s_fx->grant(admin, t.id, corpId, corpId + QStringLiteral("-") + QLatin1String(permission),
                        QLatin1String(permission));
        t.admin = s_fx->sessionFor(admin);
        return t;
    }
    // Always a POST, the default method of callJson; the routes that take their input from the
    // query go through get() instead.
    static Answer call(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    // Gives back the whole reply, because a download is checked by its headers and its exact
    // bytes, which a JSON answer would not keep.
    static kivstest::HttpReply get(const QString &token, const QString &target)
    {
        kivstest::HttpClient client(QStringLiteral("127.0.0.1"), s_server->port(), 30000);
        return client.request("GET", target.toUtf8(), {{"Authorization", "Bearer " + token.toUtf8()}});
    }
    // extra is either empty or holds exactly seven values, in this order: username, source_ip,
    // task_id, file_id, status, error_code, dst_address. With the four fixed values that makes the
    // eleven placeholders of the statement; any other number would not fit. Category and severity
    // are the same for every record.
    static void addEvent(const Tenant &t, const QString &type, qint64 createdAt, const QVariantList &extra = {})
    {
        QVariantList binds{t.id, t.corpId, type, createdAt};
        // Without extra values the seven columns are bound to empty variants, which the database
        // takes as NULL.
        binds << (extra.isEmpty() ? QVariantList{QVariant(), QVariant(), QVariant(), QVariant(), QVariant(),
                                                 QVariant(), QVariant()}
                                  : extra);
        s_fx->exec(QStringLiteral("INSERT INTO audit_event(tenant_id, corp_id, event_type, event_category, severity, "
                                  "created_at, username, source_ip, task_id, file_id, status, error_code, dst_address) "
                                  "VALUES(?, ?, ?, 'system', 'info', ?, ?, ?, ?, ?, ?, ?, ?)"),
                   binds);
    }
    // Counts in the table itself, so it sees what the retention really removed, whatever a search
    // would show or hide.
    static int count(const Tenant &t, const QString &type)
    {
        return s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE tenant_id=? AND event_type=?"),
                          {t.id, type})
            .toInt();
    }
    // The finished job's state, once the pending-export timer has run it.
    static Answer waitForJob(const Tenant &t, const QString &jobId)
    {
        Answer a;
        // A job not ready yet is asked for again, while a failed one ends the wait at once. The
        // result of the wait is ignored on purpose: after a timeout the last answer is returned,
        // and the caller's check of the status prints it.
        kivstest::waitUntil(
            [&] {
                a = call(t.admin, kResult, {{"jobId", jobId}});
                return a.status == 200 || a.code() == QLatin1String("export_job_failed");
            },
            60000, 200);
        return a;
    }
    // The folder that relative export directories are resolved against; the server has it below
    // its data root.
    static QString exportRoot() { return s_fx->config().dataRoot + QStringLiteral("/audit-export"); }
};

TEST_F(AuditRetentionE2e, LegalHoldKeepsRecordsTheRetentionRunRemoves)
{
    const Tenant t = makeTenant(QStringLiteral("corp-hold"));
    // The hold comes before the records it covers. With a run every two seconds, evidence written
    // first could be gone before the hold existed. The criteria name one event type, so the other
    // records of the same category stay unprotected.
    const Answer hold = call(t.admin, kHoldCreate,
                             {{"category", "system"}, {"reason", "case 17"},
                              {"criteria", QJsonObject{{"eventType", "case.evidence"}}}});
    ASSERT_EQ(hold.status, 200) << hold.text();
    const QString holdId = hold.data().value(QStringLiteral("holdId")).toString();
    // Three letters and 32 further characters make the 35.
    EXPECT_TRUE(holdId.startsWith(QStringLiteral("ALH")) && holdId.size() == 35) << holdId.toStdString();

    // Records 400 days old: past the default 365 days of every category.
    const qint64 old = QDateTime::currentSecsSinceEpoch() - 400 * 86400;
    // 400 days are 35 more than the limit, so a clock or rounding difference cannot matter. Adding
    // i gives each record its own second.
    for (int i = 0; i < 3; ++i)
        addEvent(t, QStringLiteral("case.evidence"), old + i);
    for (int i = 0; i < 2; ++i)
        addEvent(t, QStringLiteral("case.noise"), old + i);

    // The scheduled run removes the records no hold keeps, and keeps the held ones.
    ASSERT_TRUE(kivstest::waitUntil([&] { return count(t, QStringLiteral("case.noise")) == 0; }, 30000, 100));
    EXPECT_EQ(count(t, QStringLiteral("case.evidence")), 3);
    // With the noise gone nothing is left to remove, so the candidates are 0 and the three held
    // records are counted as protected. The numbers travel as strings in the JSON and are compared
    // as such. The record of the hold's creation is new and therefore in neither number.
    const Answer dry = call(t.admin, kDryRun, {});
    ASSERT_EQ(dry.status, 200) << dry.text();
    EXPECT_EQ(dry.data().value(QStringLiteral("state")).toString(), QStringLiteral("ready"));
    EXPECT_EQ(dry.data().value(QStringLiteral("candidateCount")).toString(), QStringLiteral("0"));
    EXPECT_EQ(dry.data().value(QStringLiteral("protectedCount")).toString(), QStringLiteral("3"));
    const Answer status = call(t.admin, kStatus, {});
    ASSERT_EQ(status.status, 200) << status.text();
    EXPECT_EQ(status.data().value(QStringLiteral("cursor")).toObject().value(QStringLiteral("lastStatus")).toString(),
              QStringLiteral("completed"));

    // Released, the hold keeps nothing: the next run removes them, the dry run counted them first.
    const Answer released = call(t.admin, kHoldRelease, {{"holdId", holdId}, {"reason", "case closed"}});
    ASSERT_EQ(released.status, 200) << released.text();
    ASSERT_TRUE(kivstest::waitUntil([&] { return count(t, QStringLiteral("case.evidence")) == 0; }, 30000, 100));
    // A second release is no error: it answers alreadyReleased and changes nothing.
    const Answer again = call(t.admin, kHoldRelease, {{"holdId", holdId}, {"reason", "twice"}});
    EXPECT_TRUE(again.data().value(QStringLiteral("alreadyReleased")).toBool()) << again.text();
    // The governance records themselves are never removed.
    EXPECT_EQ(count(t, QStringLiteral("audit.legal_hold.created")), 1);
    // Still one after two release calls, so the repeated one left no record of its own.
    EXPECT_EQ(count(t, QStringLiteral("audit.legal_hold.released")), 1);
}

TEST_F(AuditRetentionE2e, AuditExportFileHoldsEachCellAsWritten)
{
    const Tenant t = makeTenant(QStringLiteral("corp-cells"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The values go, in turn, to username, source_ip, task_id, file_id, status, error_code and
    // dst_address. They mix text a spreadsheet would run as a formula, real negative numbers, and
    // text with commas and quotes.
    addEvent(t, QStringLiteral("cell.check"), now - 10,
             {QStringLiteral("=HYPERLINK(\"http://x\",\"y\")"), QStringLiteral("-12.5"), QStringLiteral("-5"),
              QStringLiteral("+cmd|' /C calc'!A0"), QStringLiteral("@SUM(1)"), QStringLiteral("a,b"),
              QStringLiteral("say \"hi\"")});
    // The counterpart: a plain name, a leading tab, a signed number, a minus before a letter, an
    // empty error code and a line break inside a cell. It is five seconds younger, so it comes
    // first in the file.
    addEvent(t, QStringLiteral("cell.check"), now - 5,
             {QStringLiteral("plain"), QStringLiteral("\t-1"), QStringLiteral("+42"), QStringLiteral("-x"),
              QStringLiteral("ok"), QString(), QStringLiteral("line\nbreak")});
    // The filter is part of the query and limits the export to the two records above, so other
    // audit records of the tenant cannot change the row count. The reply only names the job; the
    // file is written later.
    const kivstest::HttpReply started =
        get(t.admin, QStringLiteral("/api/v2/audit-reporting/export-jobs/export-audit-export?eventType=cell.check"));
    ASSERT_EQ(started.status, 200) << started.body.toStdString();
    const QJsonObject job = kivstest::jsonOf(started).value(QStringLiteral("data")).toObject();
    EXPECT_TRUE(job.value(QStringLiteral("directExport")).toBool());
    const QString jobId = job.value(QStringLiteral("jobId")).toString();
    const Answer done = waitForJob(t, jobId);
    ASSERT_EQ(done.status, 200) << done.text();
    EXPECT_EQ(done.data().value(QStringLiteral("rowCount")).toString(), QStringLiteral("2"));

    const kivstest::HttpReply file =
        get(t.admin, QStringLiteral("/api/v2/audit-reporting/export-jobs/download?jobId=%1").arg(jobId));
    ASSERT_EQ(file.status, 200) << file.body.toStdString();
    EXPECT_EQ(file.header("Content-Type"), QByteArray("text/csv; charset=utf-8"));
    EXPECT_TRUE(file.header("Content-Disposition").startsWith("attachment; filename*=UTF-8''kiv-audit-corp-cells-"));
    // The hash is taken over the received bytes, so it shows that the download is the very file
    // the job recorded.
    EXPECT_EQ(kivstest::sha256Hex(file.body), done.data().value(QStringLiteral("sha256")).toString());
    // The smaller id belongs to the record added first. The expected text uses id1 + 1 for the
    // second, which holds as long as nothing else writes to audit_event between the two inserts.
    const qint64 id1 = s_fx->exec(QStringLiteral("SELECT MIN(id) FROM audit_event WHERE tenant_id=? AND "
                                                 "event_type='cell.check'"),
                                  {t.id})
                           .toLongLong();
    // An apostrophe goes before text starting with =, +, -, @ or a tab, unless it is a number:
    // -12.5, -5 and +42 stay, -x becomes '-x. Then cells with a comma, a quote or a line break are
    // quoted and inner quotes doubled, so say "hi" ends as "say ""hi""". Columns the insert left
    // out, such as node_id and src_address, are empty, and created_at is in epoch seconds.
    const QString expected =
        QStringLiteral("event_id,event_type,severity,corp_id,node_id,username,source_ip,task_id,file_id,src_address,"
                       "dst_address,status,error_code,event_category,action_key,target_fingerprint,created_at\n")
        + QStringLiteral("%1,cell.check,info,corp-cells,,plain,'\t-1,+42,'-x,,\"line\nbreak\",ok,,system,,,%2\n")
              .arg(id1 + 1)
              .arg(now - 5)
        + QStringLiteral("%1,cell.check,info,corp-cells,,\"'=HYPERLINK(\"\"http://x\"\",\"\"y\"\")\",-12.5,-5,"
                         "'+cmd|' /C calc'!A0,,\"say \"\"hi\"\"\",'@SUM(1),\"a,b\",system,,,%2\n")
              .arg(id1)
              .arg(now - 10);
    EXPECT_EQ(QString::fromUtf8(file.body), expected);
}

TEST_F(AuditRetentionE2e, ExportDirectoryStaysBelowItsRoot)
{
    const Tenant t = makeTenant(QStringLiteral("corp-dirs"));
    // cleanPath folds the two dots away, which gives a folder beside the data root. It is really
    // created, so a refusal cannot come from the folder being absent.
    const QString outside = QDir::cleanPath(s_fx->config().dataRoot + QStringLiteral("/../outside"));
    ASSERT_TRUE(QDir().mkpath(outside));
    ASSERT_TRUE(QDir().mkpath(exportRoot()));
    // The link lies inside the export root but leads out of it. A check that only compares path
    // texts would accept escape/reports.
    ASSERT_TRUE(QFile::link(outside, exportRoot() + QStringLiteral("/escape")));
    // The parent segments resolve to audit-export-other, whose path begins with the same text as
    // the root audit-export. Comparing beginnings without a separator would let it pass.
    const struct {
        const char *dir;
        QString path;
    } refused[] = {{"absolute elsewhere", outside},
                   {"through a link", QStringLiteral("escape/reports")},
                   {"parent segments", QStringLiteral("../audit-export-other")},
                   {"system folder", QStringLiteral("/etc")}};
    for (const auto &c : refused) {
        const Answer a = call(t.admin, kAuditSettings, {{"exportDir", c.path}, {"enabled", true}});
        EXPECT_EQ(a.status, 400) << c.dir;
        EXPECT_EQ(a.code(), QStringLiteral("bad_audit_export_job")) << c.dir;
    }
    // The log export applies the same rule but answers with its own code.
    const Answer log = call(t.admin, kLogSettings, {{"exportDir", outside}});
    EXPECT_EQ(log.code(), QStringLiteral("bad_log_export_job"));

    // A relative directory lies below the root; the run writes there and the download reads there.
    const Answer set = call(t.admin, kAuditSettings, {{"exportDir", "monthly/reports"}});
    ASSERT_EQ(set.status, 200) << set.text();
    // The setting is accepted, yet the answer gives the directory back as empty, so a client does
    // not learn it from here.
    EXPECT_EQ(set.data().value(QStringLiteral("exportDir")).toString(), QString());
    // Gives the export a record of its own to write.
    addEvent(t, QStringLiteral("dir.check"), QDateTime::currentSecsSinceEpoch());
    const Answer run = call(t.admin, kAuditRun, {});
    ASSERT_EQ(run.status, 200) << run.text();
    const Answer done = waitForJob(t, run.data().value(QStringLiteral("jobId")).toString());
    ASSERT_EQ(done.status, 200) << done.text();
    // The result names only the file. Its place is put together from the root and the relative
    // directory set above, which proves where the run wrote.
    const QString written = exportRoot() + QStringLiteral("/monthly/reports/")
                            + done.data().value(QStringLiteral("fileName")).toString();
    ASSERT_TRUE(QFile::exists(written)) << written.toStdString();
    // None of the three bits may be set: a file with mode 0600 passes, one with 0644 fails because
    // group and others could read it.
    EXPECT_EQ(QFile(written).permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteOther),
              QFile::Permissions());
    const kivstest::HttpReply file = get(
        t.admin, QStringLiteral("/api/v2/audit-reporting/export-jobs/download?jobId=%1")
                     .arg(run.data().value(QStringLiteral("jobId")).toString()));
    ASSERT_EQ(file.status, 200) << file.body.toStdString();
    EXPECT_EQ(file.body, kivstest::readBytes(written));
    // Neither the refused settings nor the run may have left a file in the outside folder.
    EXPECT_TRUE(QDir(outside).entryList(QDir::Files).isEmpty());
}

} // namespace

namespace {

// The codes the export routes give for jobs that are missing or not finished: every refusal names
// its code, a missing job is 404, a job not finished or failed 409; the run routes cannot start an
// export for a tenant that never had one set up and say which kind's settings are missing.
TEST_F(AuditRetentionE2e, ExportRoutesNameMissingAndUnfinishedJobs)
{
    const Tenant t = makeTenant(QStringLiteral("corp-states"));
    const Tenant other = makeTenant(QStringLiteral("corp-states-other"));
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // Puts a job into the table in a chosen state without running anything. The idempotency key is
    // made from the job id, so no two jobs collide. The claim expires a day ahead, like the next
    // run, so the running job does not look abandoned during the test.
    const auto addJob = [&](const Tenant &owner, const QString &jobId, const char *type, const char *status) {
        // Due far ahead and out of attempts, so the pending-export timer never takes it.
        s_fx->exec(QStringLiteral("INSERT INTO backend_job(job_id, scope_type, scope_key, job_type, tenant_id, "
                                  "corp_id, idempotency_key, status, max_attempts, attempt_count, next_run_at, "
                                  "claim_expires_at, created_at, updated_at) "
                                  "VALUES(?, 'tenant', ?, ?, ?, ?, ?, ?, 1, 1, ?, ?, ?, ?)"),
                   {jobId, QString::number(owner.id), QLatin1String(type), owner.id, owner.corpId,
                    jobId + QStringLiteral("-key"), QLatin1String(status), now + 86400, now + 86400, now, now});
    };
    addJob(t, QStringLiteral("job-queued"), "audit_export", "queued");
    addJob(t, QStringLiteral("job-running"), "log_export", "running");
    addJob(t, QStringLiteral("job-failed"), "audit_export", "failed");
    addJob(t, QStringLiteral("job-dead"), "log_export", "dead");
    // This job and the other tenant's have succeeded, so their 404 can only come from the type or
    // the tenant and not from an unfinished state.
    addJob(t, QStringLiteral("job-other-type"), "content_cleanup", "succeeded");
    addJob(other, QStringLiteral("job-other-tenant"), "audit_export", "succeeded");

    // Another tenant's job, a job of another type and an unknown id get the same answer, so a
    // caller cannot tell that the first two exist. Naming the other corp turns job-queued from 409
    // into 404: the corp is checked before the state. A dead job reads as failed.
    const struct {
        const char *what;
        QString jobId;
        QString corpId;
        int status;
        const char *code;
    } jobs[] = {
        {"no job id", QString(), QString(), 400, "export_job_id_required"},
        {"no such job", QStringLiteral("job-none"), QString(), 404, "export_job_not_found"},
        {"another tenant's job", QStringLiteral("job-other-tenant"), QString(), 404, "export_job_not_found"},
        {"a job that is no export", QStringLiteral("job-other-type"), QString(), 404, "export_job_not_found"},
        {"another corp named", QStringLiteral("job-queued"), other.corpId, 404, "export_job_not_found"},
        {"queued", QStringLiteral("job-queued"), QString(), 409, "export_job_not_ready"},
        {"running", QStringLiteral("job-running"), QString(), 409, "export_job_not_ready"},
        {"failed", QStringLiteral("job-failed"), QString(), 409, "export_job_failed"},
        {"dead", QStringLiteral("job-dead"), QString(), 409, "export_job_failed"},
    };
    for (const auto &c : jobs) {
        // The same input is built twice, as JSON for the result route and as a query for the
        // download. An empty job id is still sent, while the corp id is left out unless the case
        // names one.
        QJsonObject body{{"jobId", c.jobId}};
        QString query = QStringLiteral("jobId=") + c.jobId;
        if (!c.corpId.isEmpty()) {
            body.insert(QStringLiteral("corpId"), c.corpId);
            query += QStringLiteral("&corpId=") + c.corpId;
        }
        const Answer result = call(t.admin, kResult, body);
        EXPECT_EQ(result.status, c.status) << c.what << " " << result.text();
        EXPECT_EQ(result.code(), QLatin1String(c.code)) << c.what << " " << result.text();
        const kivstest::HttpReply file =
            get(t.admin, QStringLiteral("/api/v2/audit-reporting/export-jobs/download?") + query);
        // Both routes must refuse alike, or a client could get from one what the other denies.
        EXPECT_EQ(file.status, c.status) << c.what << " " << file.body.toStdString();
        // A refused download answers with JSON and an err member instead of a file.
        EXPECT_EQ(kivstest::jsonOf(file).value(QStringLiteral("err")).toString(), QLatin1String(c.code))
            << c.what << " " << file.body.toStdString();
    }

    // A run asked for before the tenant's export was ever set up: the run routes do not make the
    // settings row (the filtered exports do), and say which one is missing.
    const struct {
        QString path;
        const char *code;
    } runs[] = {{kAuditRun, "audit_export_job_not_found"},
                {QStringLiteral("/api/v2/audit-reporting/export-jobs/run-log-export-run"), "log_export_job_not_found"}};
    for (const auto &r : runs) {
        const Answer a = call(t.admin, r.path, {});
        EXPECT_EQ(a.status, 500) << a.text();
        EXPECT_EQ(a.json.value(QStringLiteral("err")).toString(), QLatin1String(r.code)) << a.text();
    }
    // Set up, the same run is queued and answered with its job.
    ASSERT_EQ(call(t.admin, kAuditSettings, {{"enabled", false}}).status, 200);
    // Only the queuing is checked: the answer must name the tenant's corp and a job, and the test
    // does not wait for the file.
    const Answer run = call(t.admin, kAuditRun, {});
    ASSERT_EQ(run.status, 200) << run.text();
    EXPECT_EQ(run.data().value(QStringLiteral("corpId")).toString(), t.corpId);
    EXPECT_FALSE(run.data().value(QStringLiteral("jobId")).toString().isEmpty()) << run.text();
}

} // namespace
