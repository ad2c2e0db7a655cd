// Cleanup plans over real files: the build pages behind its cursor and deletes nothing, the seal
// counts and digests the releasable items, the execution removes exactly the eligible bytes and
// nothing whose facts changed since the plan, and an execution that stopped between its marks and
// its records is resumed. Also the legacy cleanup run.
#include "kivs_content_fixture.h"

#include <QCryptographicHash>
#include <QJsonArray>

using namespace kivscontenttest;

namespace {

// Each test seeds ledger rows and real files, calls prepareCleanupPlan until a plan is ready, then
// executeCleanupPlan with the returned plan id, and compares three things: the JSON answer, the
// rows in maintenance_cleanup_plan_item and the files on disk. The helpers default to tenant 7
// with corp "corp", and a test passes another scope when it wants a refusal or an unrelated plan.
// The legacy tests at the end go through scan instead, which keeps its own run and item tables.
// Tests change the ledger or the disk between prepare and execute, because execution has to judge
// each item again.
class Plans : public ContentDb {
public:
    // Keeps the ledger ids and the absolute path of one seeded file side by side, so a test can
    // check the row and the bytes independently.
    struct Form {
        qint64 file = 0;
        qint64 artifact = 0;
        QString path;
    };

    // A finished file of tenant 7 whose owners are gone, its assembled file on disk: releasable.
    Form releasable(const QByteArray &bytes = "hello")
    {
        Form f;
        const qint64 task = addTask();
        f.file = addRegisteredFile(task);
        // owned() leaves out this step, so the reference rows are what separates a releasable form
        // from a protected one.
        exec(QStringLiteral("UPDATE content_reference SET active=0 WHERE file_pk=?"), {f.file});
        // The ledger stores the path relative to the data root, while f.path is the same place as
        // seen on disk. Both must come from the same rel, or the plan would judge a file the test
        // never wrote.
        const QString rel = fileRel(f.file) + QStringLiteral("/final");
        f.path = data(rel);
        writeFile(f.path, bytes);
        // The real byte count goes into the row, so byte totals can be checked exactly:
        // releasable("three") adds 5.
        f.artifact = addArtifact(f.file, KivsArtifactType::Final, rel, KivsArtifactState::Verified,
                                 KivsManifestState::Verified, bytes.size());
        return f;
    }

    // The same, still owned by its sender and receivers: protected.
    Form owned()
    {
        Form f;
        const qint64 task = addTask();
        f.file = addRegisteredFile(task);
        const QString rel = fileRel(f.file) + QStringLiteral("/final");
        f.path = data(rel);
        writeFile(f.path, "kept!");
        // No size is passed here, so the fixture's default applies; no test in this class sums the
        // bytes of an owned form to an exact figure.
        f.artifact = addArtifact(f.file, KivsArtifactType::Final, rel, KivsArtifactState::Verified,
                                 KivsManifestState::Verified);
        return f;
    }

    // One call scans at most size times pages artifacts, so size 2 with one page stops after two
    // rows. A caller that passes no err pointer gets a test failure on an unexpected error instead
    // of a silently empty object.
    QJsonObject prepare(const QString &origin = QStringLiteral("manual"), int size = 1000, int pages = 5,
                        qint64 tenant = 7, const QString &corp = QStringLiteral("corp"), QString *err = nullptr)
    {
        QString e;
        const QJsonObject r = cleanup().prepareCleanupPlan(origin, size, pages, QStringLiteral("tester"), tenant, corp, &e);
        if (err)
            *err = e;
        else
            EXPECT_TRUE(e.isEmpty()) << e.toStdString();
        return r;
    }

    // The err pointer comes second here but last in prepare(), so check the order when adding
    // calls. The defaults allow 100 items on each of 5 pages, enough for the tests that use them
    // to finish in one call.
    QJsonObject execute(const QString &planId, QString *err = nullptr, qint64 tenant = 7,
                        const QString &corp = QStringLiteral("corp"), int size = 100, int pages = 5)
    {
        QString e;
        const QJsonObject r = cleanup().executeCleanupPlan(planId, size, pages, QStringLiteral("tester"), tenant, corp, &e);
        if (err)
            *err = e;
        else
            EXPECT_TRUE(e.isEmpty()) << e.toStdString();
        return r;
    }

    // A column name cannot be bound as an SQL parameter, so it is spliced into the text and must
    // be a literal chosen by the test. COALESCE makes a column that was never filled read as an
    // empty string.
    QString itemOf(const QString &planId, qint64 artifact, const char *column = "execution_status") const
    {
        return value(QStringLiteral("SELECT COALESCE(%1, '') FROM maintenance_cleanup_plan_item WHERE plan_id=? AND "
                                    "artifact_id=?")
                         .arg(QLatin1String(column)),
                     {planId, artifact})
            .toString();
    }
};

// Nothing is seeded for tenant 8, so there is nothing to execute and the plan skips "ready" and
// ends in the same call.
TEST_F(Plans, ATenantWithoutArtifactsIsCompletedAtOnce)
{
    const QJsonObject plan = prepare(QStringLiteral("background"), 1000, 5, 8, QStringLiteral("corp8"));
    EXPECT_EQ(plan.value("state").toString(), "completed");
    EXPECT_EQ(plan.value("rowsScanned").toInt(), 0);
    EXPECT_GT(plan.value("finishedAt").toInteger(), 0);
    // With no items the digest is the hash of empty input, not a blank field, so readers can
    // compare digests without a special case.
    EXPECT_EQ(plan.value("candidateDigest").toString(),
              QString::fromLatin1(QCryptographicHash::hash({}, QCryptographicHash::Sha256).toHex()));
    EXPECT_EQ(plan.value("jobKey").toString(), "content_lifecycle:tenant:8");
    // Ids and byte totals come back as JSON strings while counts are numbers. Calling toInt() on
    // one of the strings would quietly give 0, hence the toString() before each conversion.
    EXPECT_EQ(plan.value("tenantId").toString(), "8");
}

TEST_F(Plans, ScopeAndOriginAreChecked)
{
    // The origin is matched by exact case, so "Manual" is refused. Tenant and corp are needed
    // together: 7 with a blank corp fails, and so does 0 with a good corp.
    struct Case { const char *origin; qint64 tenant; const char *corp; const char *err; } cases[] = {
        {"Manual", 7, "corp", "bad_cleanup_plan_origin"},
        {"manual", 7, " ", "bad_cleanup_scope"},
        {"manual", 0, "corp", "bad_cleanup_scope"},
        {"manual", -1, "", "bad_cleanup_scope"},
    };
    for (const Case &c : cases) {
        QString err;
        EXPECT_TRUE(prepare(QLatin1String(c.origin), 10, 1, c.tenant, QLatin1String(c.corp), &err).isEmpty());
        EXPECT_EQ(err, QLatin1String(c.err)) << c.origin << c.tenant;
    }
    // The arguments have to be refused before a row is written; a plan left behind by a bad call
    // could block later ones, as an active plan does for its scope.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan")).toInt(), 0);
}

TEST_F(Plans, ADryRunDeletesNothingAndExecutionRemovesExactlyTheEligibleBytes)
{
    const Form gone = releasable("12345678");
    const Form kept = owned();
    const QJsonObject plan = prepare();
    const QString id = plan.value("planId").toString();
    ASSERT_EQ(plan.value("state").toString(), "ready");
    EXPECT_TRUE(id.startsWith("CLP"));
    EXPECT_EQ(itemOf(id, gone.artifact), "pending");
    EXPECT_EQ(itemOf(id, kept.artifact), "protected");
    EXPECT_TRUE(itemOf(id, kept.artifact, "protected_reasons_json").contains("active_business_reference"));
    // These are lower bounds because preparing also reconciles the inventory and may register
    // further artifacts. The seeded file alone accounts for 8 bytes.
    EXPECT_GE(plan.value("candidateBytes").toString().toLongLong(), 8);
    EXPECT_GE(plan.value("protectedReasons").toObject().value("active_business_reference").toInt(), 1);
    // A SHA-256 digest written in hex has 64 characters.
    EXPECT_EQ(plan.value("candidateDigest").toString().size(), 64);
    EXPECT_TRUE(present(gone.path));
    EXPECT_TRUE(present(kept.path));
    // Planning must leave the artifact row as it was too, since a changed state or version would
    // make the plan's own items stale.
    EXPECT_EQ(state(gone.artifact), "verified");

    const QJsonObject done = execute(id);
    EXPECT_EQ(done.value("state").toString(), "completed");
    EXPECT_FALSE(present(gone.path));
    EXPECT_TRUE(present(kept.path));
    EXPECT_EQ(state(gone.artifact), "deleted");
    EXPECT_EQ(itemOf(id, gone.artifact), "released");
    // Equality here means that no candidate ended up stale, protected or failed along the way.
    EXPECT_EQ(done.value("releasedCount").toInt(), done.value("candidateCount").toInt());
    EXPECT_GT(done.value("finishedAt").toInteger(), 0);
    // A finished plan answers its status unchanged.
    EXPECT_EQ(execute(id).value("updatedAt"), done.value("updatedAt"));
}

// Five forms are seeded and each call may scan two artifacts, so the first call cannot finish and
// the plan has to be carried on by repeated calls.
TEST_F(Plans, TheBuildPagesBehindItsCursorAndStopsAtItsHighWater)
{
    owned(); // first, so a page written before the seal holds it
    for (int i = 0; i < 4; ++i)
        releasable();
    const qint64 artifacts =
        value(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE tenant_id=7 AND state<>'deleted'"))
            .toLongLong();
    // The first call reconciles the inventory, which may register more forms: count after it.
    QJsonObject plan = prepare(QStringLiteral("manual"), 2, 1);
    const QString id = plan.value("planId").toString();
    ASSERT_EQ(plan.value("state").toString(), "building");
    EXPECT_EQ(plan.value("rowsScanned").toInt(), 2);
    // Reasons and digest are filled in when the plan is sealed. They are still blank here although
    // the page just written holds the protected form.
    EXPECT_EQ(plan.value("protectedReasons").toObject(), QJsonObject());
    EXPECT_EQ(plan.value("candidateDigest").toString(), "");
    const qint64 highWater = plan.value("artifactHighWaterId").toString().toLongLong();
    // An artifact registered now lies above the high-water id and stays out of the plan.
    const Form late = releasable();
    // The upper id is fixed by the first call. Without it, artifacts registered during a long
    // build would keep pushing back its end.
    EXPECT_GT(late.artifact, highWater);
    // While it builds, the plan's totals are those of the items written so far.
    const auto totalsMatchItems = [&](const QJsonObject &p) {
        // Binding 0 gives IN (0, 1) and selects both kinds of item; binding 1 gives IN (1, 1) and
        // selects the eligible ones. A page with one protected and one eligible item thus counts 2
        // and 1, and the difference of 1 is the protected count.
        const auto of = [&](const char *what, int eligible) {
            return value(QStringLiteral("SELECT COALESCE(%1, 0) FROM maintenance_cleanup_plan_item WHERE plan_id=? "
                                        "AND eligible IN (?, 1)")
                             .arg(QLatin1String(what)),
                         {id, eligible})
                .toLongLong();
        };
        EXPECT_EQ(p.value("rowsScanned").toInteger(), of("COUNT(*)", 0));
        EXPECT_EQ(p.value("candidateCount").toInteger(), of("COUNT(*)", 1));
        EXPECT_EQ(p.value("candidateBytes").toString().toLongLong(), of("SUM(candidate_bytes)", 1));
        EXPECT_EQ(p.value("protectedCount").toInteger(), of("COUNT(*)", 0) - of("COUNT(*)", 1));
        EXPECT_EQ(p.value("protectedBytes").toString().toLongLong(),
                  of("SUM(candidate_bytes)", 0) - of("SUM(candidate_bytes)", 1));
    };
    totalsMatchItems(plan);
    int calls = 1;
    // The limit of 20 calls turns a build that never seals into a failed state check below instead
    // of an endless loop.
    while (plan.value("state").toString() == "building" && calls < 20) {
        plan = prepare(QStringLiteral("manual"), 2, 1);
        // Asking again with the same scope and origin must continue the building plan, not start a
        // second one.
        EXPECT_EQ(plan.value("planId").toString(), id);
        totalsMatchItems(plan);
        ++calls;
    }
    EXPECT_EQ(plan.value("state").toString(), "ready");
    // This is a lower bound, because reconciliation may add artifacts to the ones seeded above.
    EXPECT_GE(plan.value("rowsScanned").toInt(), artifacts);
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM maintenance_cleanup_plan_item WHERE plan_id=? AND "
                                   "artifact_id=?"),
                    {id, late.artifact})
                  .toInt(),
              0);
}

// A plan that is ready but not yet executed still counts as active: another origin is refused,
// while the same origin is handed the existing plan again.
TEST_F(Plans, OneActivePlanPerScopeAndOrigin)
{
    releasable();
    const QString id = prepare().value("planId").toString();
    QString err;
    EXPECT_TRUE(prepare(QStringLiteral("background"), 1000, 5, 7, QStringLiteral("corp"), &err).isEmpty());
    EXPECT_EQ(err, "cleanup_plan_already_running");
    EXPECT_EQ(prepare().value("planId").toString(), id);
    // Other tenants are other scopes.
    EXPECT_EQ(prepare(QStringLiteral("background"), 1000, 5, 8, QStringLiteral("corp8")).value("state").toString(),
              "completed");
}

// The four forms are alike when planned, and three are then altered in different ways, so each
// outcome can be traced to its own cause.
TEST_F(Plans, ExecutionReleasesNothingThatChangedSincePlanned)
{
    const Form changed = releasable();
    const Form reowned = releasable();
    const Form vanished = releasable();
    const Form fine = releasable();
    const QString id = prepare().value("planId").toString();

    // Only the version moves here; state, path and bytes stay as planned. That alone has to stop
    // the deletion, because the version is how the plan notices that a row was written to.
    exec(QStringLiteral("UPDATE content_artifact SET version=version + 5 WHERE id=?"), {changed.artifact});
    // A new owner leads to "protected" and not "stale", so the references must be read again at
    // execution; comparing the artifact with its planned version is not enough.
    ASSERT_TRUE(ledger().ensureFileReference(reowned.file, KivsReferenceType::Library, QStringLiteral("L1"), 0, {}));
    exec(QStringLiteral("UPDATE content_artifact SET state='deleted' WHERE id=?"), {vanished.artifact});
    exec(QStringLiteral("UPDATE content_artifact SET relative_path=relative_path || '.moved' WHERE id=?"),
         {vanished.artifact});

    const QJsonObject done = execute(id);
    // Stale and protected items are settled outcomes, so the plan still ends as "completed" and
    // not as "completed_with_failures".
    EXPECT_EQ(done.value("state").toString(), "completed");
    EXPECT_EQ(itemOf(id, changed.artifact), "stale");
    EXPECT_TRUE(itemOf(id, changed.artifact, "execution_error").contains("artifact_version_changed_since_plan"));
    EXPECT_EQ(itemOf(id, reowned.artifact), "protected");
    EXPECT_TRUE(itemOf(id, reowned.artifact, "execution_error").contains("active_business_reference"));
    EXPECT_EQ(itemOf(id, vanished.artifact), "stale");
    EXPECT_EQ(itemOf(id, vanished.artifact, "execution_error"), "artifact_unavailable_since_plan");
    EXPECT_EQ(itemOf(id, fine.artifact), "released");
    EXPECT_TRUE(present(changed.path));
    EXPECT_TRUE(present(reowned.path));
    EXPECT_FALSE(present(fine.path));
    EXPECT_GE(done.value("staleCount").toInt(), 2);
}

TEST_F(Plans, AnExecutionStoppedAfterItsMarksIsResumed)
{
    const Form marked = releasable();
    const Form markedGone = releasable();
    const QString id = prepare().value("planId").toString();
    // As an execution killed between its marking commit and its recording commit leaves them:
    // the plan executing, the artifacts "deleting" one version on, the bytes of one already gone.
    exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET state='executing', started_at=1 WHERE plan_id=?"), {id});
    // Both rows look the same in the ledger and differ only on disk, so the resumed run must
    // accept a file still to be deleted as well as one already missing. The version has to be
    // exactly one above the planned one.
    exec(QStringLiteral("UPDATE content_artifact SET state='deleting', version=version + 1 WHERE id IN (?, ?)"),
         {marked.artifact, markedGone.artifact});
    QFile::remove(markedGone.path);

    const QJsonObject done = execute(id);
    EXPECT_EQ(done.value("state").toString(), "completed");
    for (const Form &f : {marked, markedGone}) {
        EXPECT_EQ(state(f.artifact), "deleted");
        EXPECT_EQ(itemOf(id, f.artifact), "released");
        EXPECT_FALSE(present(f.path));
    }
}

TEST_F(Plans, PagesOfExecutionResumeAtTheCursor)
{
    for (int i = 0; i < 3; ++i)
        releasable();
    const QJsonObject plan = prepare();
    const QString id = plan.value("planId").toString();
    const int candidates = plan.value("candidateCount").toInt();
    // With fewer than three candidates the first call below could finish the plan, and nothing
    // would be left to resume.
    ASSERT_GE(candidates, 3);
    // One item per page and two pages settle two items, so at least one remains and the plan stays
    // in "executing".
    const QJsonObject first = execute(id, nullptr, 7, QStringLiteral("corp"), 1, 2);
    EXPECT_EQ(first.value("state").toString(), "executing");
    EXPECT_EQ(first.value("releasedCount").toInt(), 2);
    const QJsonObject rest = execute(id, nullptr, 7, QStringLiteral("corp"), 500, 5);
    EXPECT_EQ(rest.value("state").toString(), "completed");
    // releasedCount belongs to the plan and not to the call: it goes from 2 to the full number
    // instead of starting again at 0.
    EXPECT_EQ(rest.value("releasedCount").toInt(), candidates);
}

TEST_F(Plans, ThePlanTotalsAreTheCountsOfItsSettledItemsPageAfterPage)
{
    const Form a = releasable("one");
    const Form b = releasable("three");
    const Form changed = releasable();
    const Form blocked = releasable();
    const Form c = releasable("fifty");
    const QString id = prepare().value("planId").toString();
    exec(QStringLiteral("UPDATE content_artifact SET version=version + 1 WHERE id=?"), {changed.artifact});
    // A directory where the file was: its removal fails.
    QFile::remove(blocked.path);
    writeFile(blocked.path + QStringLiteral("/inside"), "x");

    // Recounts from the item rows, so the totals stored on the plan are checked against a second
    // source after each call.
    const auto counted = [&](const char *status, const char *what = "COUNT(*)") {
        return value(QStringLiteral("SELECT COALESCE(%1, 0) FROM maintenance_cleanup_plan_item WHERE plan_id=? AND "
                                    "execution_status=?")
                         .arg(QLatin1String(what)),
                     {id, QLatin1String(status)})
            .toLongLong();
    };
    QJsonObject r;
    // r starts as an empty object, so the first pass runs. Five seeded candidates at one per call
    // fit well within ten calls, and the limit ends the loop if the plan never finishes.
    for (int run = 0; run < 10 && r.value("state").toString() != QLatin1String("completed_with_failures"); ++run) {
        r = execute(id, nullptr, 7, QStringLiteral("corp"), 1, 1); // one item per page, one page per call
        EXPECT_EQ(r.value("releasedCount").toInteger(), counted("released")) << "after call " << run;
        EXPECT_EQ(r.value("releasedBytes").toString().toStdString(),
                  QString::number(counted("released", "SUM(candidate_bytes)")).toStdString())
            << "after call " << run;
        EXPECT_EQ(r.value("staleCount").toInteger(), counted("stale")) << "after call " << run;
        EXPECT_EQ(r.value("failedCount").toInteger(), counted("failed")) << "after call " << run;
    }
    EXPECT_EQ(r.value("state").toString(), "completed_with_failures");
    EXPECT_EQ(r.value("releasedCount").toInt(), 3);
    // "one" has 3 bytes, "three" and "fifty" have 5 each, which makes 13. The bytes of the stale
    // and the failed item must not be counted.
    EXPECT_EQ(r.value("releasedBytes").toString().toStdString(), "13");
    EXPECT_EQ(r.value("staleCount").toInt(), 1);
    // A failed item does not hold back the rest, as the three removed files below confirm; it only
    // changes the final state of the plan.
    EXPECT_EQ(r.value("failedCount").toInt(), 1);
    EXPECT_EQ(itemOf(id, blocked.artifact), "failed");
    for (const Form &f : {a, b, c})
        EXPECT_FALSE(present(f.path));
}

TEST_F(Plans, ExecutionRefusesPlansItMayNotRun)
{
    releasable();
    const QString ready = prepare().value("planId").toString();
    // Either half of the scope can cause a mismatch. "corp70" starts with "corp", so a comparison
    // by prefix would wrongly let it through.
    struct Case { QString plan; qint64 tenant; const char *corp; const char *err; } cases[] = {
        {QStringLiteral("  "), 7, "corp", "cleanup_plan_id_required"},
        {QStringLiteral("CLPNONE"), 7, "corp", "cleanup_plan_not_found"},
        {ready, 8, "corp8", "cleanup_plan_tenant_mismatch"},
        {ready, 7, "corp70", "cleanup_plan_tenant_mismatch"},
    };
    for (const Case &c : cases) {
        QString err;
        EXPECT_TRUE(execute(c.plan, &err, c.tenant, QLatin1String(c.corp)).isEmpty());
        EXPECT_EQ(err, QLatin1String(c.err)) << c.plan.toStdString();
    }
    // The state is forced directly in the table. "building" has its own code because such a plan
    // can still become ready, whereas the other two share one code.
    for (const char *s : {"building", "superseded", "failed"}) {
        exec(QStringLiteral("UPDATE maintenance_cleanup_plan SET state=? WHERE plan_id=?"), {QLatin1String(s), ready});
        QString err;
        execute(ready, &err);
        EXPECT_EQ(err, QLatin1String(s) == QLatin1String("building") ? "cleanup_plan_not_ready"
                                                                     : "cleanup_plan_not_executable")
            << s;
    }
    // After these refusals, an artifact the plan had marked eligible must still be untouched in
    // the ledger.
    EXPECT_EQ(state(value(QStringLiteral("SELECT artifact_id FROM maintenance_cleanup_plan_item WHERE plan_id=? AND "
                                         "eligible=1 LIMIT 1"),
                          {ready})
                        .toLongLong()),
              "verified");
}

TEST_F(Plans, StatusNamesOnlyPlansOfTheScope)
{
    releasable();
    const QString id = prepare().value("planId").toString();
    QString err;
    // Without a plan id the scope's own plan is answered, and spaces around the corp are ignored.
    EXPECT_EQ(cleanup().cleanupPlanStatus(QString(), 7, QStringLiteral(" corp ")).value("planId").toString(), id);
    EXPECT_TRUE(cleanup().cleanupPlanStatus(id, 8, QStringLiteral("corp8"), &err).isEmpty());
    // Here a plan of another scope is simply not found, while executeCleanupPlan answers the same
    // situation with a tenant mismatch.
    EXPECT_EQ(err, "cleanup_plan_not_found");
}

// ---- legacy cleanup runs ----------------------------------------------------------------------

TEST_F(Plans, ALegacyDryRunRecordsAndAnExecuteRunReleases)
{
    const Form gone = releasable();
    const Form kept = owned();
    QString err;
    const QJsonObject dry = cleanup().scan(QStringLiteral("dry_run"), 1000, 5, QStringLiteral("tester"), 7,
                                           QStringLiteral("corp"), &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(dry.value("status").toString(), "done");
    EXPECT_TRUE(dry.value("scanComplete").toBool());
    EXPECT_EQ(dry.value("releasedBytes").toInteger(), 0);
    EXPECT_TRUE(present(gone.path));
    // Legacy items live in maintenance_cleanup_item under a run id, apart from the plan items that
    // itemOf() reads.
    EXPECT_EQ(value(QStringLiteral("SELECT execution_status FROM maintenance_cleanup_item WHERE run_id=? AND "
                                   "artifact_id=?"),
                    {dry.value("runId").toString(), gone.artifact})
                  .toString(),
              "pending");
    // The limits are large enough for one run to reach the end of the artifacts, where the cursor
    // wraps. The execute run below depends on that, since it has to meet the same artifact again.
    EXPECT_EQ(value(QStringLiteral("SELECT wrapped_count FROM maintenance_scan_cursor WHERE "
                                   "job_key='content_lifecycle:tenant:7'"))
                  .toInt(),
              1);

    const QJsonObject run = cleanup().scan(QStringLiteral("execute"), 1000, 5, QStringLiteral("tester"), 7,
                                           QStringLiteral("corp"), &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    EXPECT_EQ(run.value("status").toString(), "done");
    EXPECT_GE(run.value("releasedBytes").toInteger(), 5);
    EXPECT_FALSE(present(gone.path));
    EXPECT_TRUE(present(kept.path));

    // The mode is matched by exact case, like the origin of a plan.
    for (const char *mode : {"Execute", ""}) {
        EXPECT_TRUE(cleanup().scan(QLatin1String(mode), 10, 1, {}, 7, QStringLiteral("corp"), &err).isEmpty());
        EXPECT_EQ(err, "bad_cleanup_mode");
    }
    EXPECT_TRUE(cleanup().scan(QStringLiteral("dry_run"), 10, 1, {}, 7, QStringLiteral(" "), &err).isEmpty());
    EXPECT_EQ(err, "bad_cleanup_scope");
}

TEST_F(Plans, ALegacyRunWaitsForARunningOneUntilItsHeartbeatIsStale)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // updated_at decides and not created_at: the run began 2000 seconds ago yet still blocks at
    // 899 seconds without a heartbeat, and gives way at 901.
    insert(QStringLiteral("maintenance_cleanup_run"),
           {{"run_id", "MCOLD"}, {"status", "running"}, {"created_at", now - 2000}, {"updated_at", now - 899}});
    QString err;
    EXPECT_TRUE(cleanup().scan(QStringLiteral("dry_run"), 10, 1, {}, 0, {}, &err).isEmpty());
    EXPECT_EQ(err, "cleanup_already_running");
    exec(QStringLiteral("UPDATE maintenance_cleanup_run SET updated_at=? WHERE run_id='MCOLD'"), {now - 901});
    // One call both closes the abandoned run with an error code and completes its own, so nobody
    // has to clear the old row first.
    EXPECT_EQ(cleanup().scan(QStringLiteral("dry_run"), 10, 1, {}, 0, {}, &err).value("status").toString(), "done");
    EXPECT_EQ(value(QStringLiteral("SELECT error_code FROM maintenance_cleanup_run WHERE run_id='MCOLD'")).toString(),
              "cleanup_run_interrupted");
}

} // namespace
