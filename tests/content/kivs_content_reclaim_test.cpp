// Reclaim and convergence on real directories: version steps of a release, protection, resumed
// and stale releases, pruning, and faults (links on the way, wrong kinds of entries, vanished
// files) that must touch nothing outside the managed roots and leave the ledger matching the disk.
#include "content/kivs_content_paths.h"
#include "kivs_content_fixture.h"

#include <QDateTime>
#include <QDirIterator>

using namespace kivscontenttest;

namespace {

// Each test arranges ledger rows and real files, calls reclaimArtifact, convergeFile or
// convergeTask, and then checks the eligibility record, the row's state and version, and the disk.
// A release writes the row twice, first to mark it "deleting" before the bytes are touched and
// then to record the outcome, so version v normally ends at v + 2. Several tests write that mark
// by hand to imitate a process that stopped between the two writes. A refusal is reported in the
// record while the call still returns true; false means that the release itself failed.
class Reclaim : public ContentDb {
public:
    struct Form {
        qint64 task = 0;
        qint64 file = 0;
        qint64 artifact = 0;
        QString rel;  // the file's directory under the data root
        QString path; // the artifact's bytes
    };

    // A finished file whose owners are gone, with its assembled file on disk: eligible as it stands.
    Form releasableFinal(const QVariantMap &taskOver = {})
    {
        Form f;
        f.task = addTask(taskOver);
        f.file = addRegisteredFile(f.task);
        // With its references switched off, nothing owns the content any more; ref() adds an owner
        // back where a test needs protection.
        exec(QStringLiteral("UPDATE content_reference SET active=0 WHERE file_pk=?"), {f.file});
        f.rel = fileRel(f.file);
        f.path = data(f.rel + QStringLiteral("/final"));
        writeFile(f.path, "hello");
        f.artifact = addArtifact(f.file, KivsArtifactType::Final, f.rel + QStringLiteral("/final"),
                                 KivsArtifactState::Verified, KivsManifestState::Verified);
        return f;
    }

    // A live owner of the form's content.
    void ref(const Form &f)
    {
        QString err;
        // The growing number gives each call a reference of its own. ASSERT_TRUE leaves only this
        // helper when it fails, so the calling test goes on after the failure is reported.
        ASSERT_TRUE(ledger().ensureFileReference(f.file, KivsReferenceType::Library, QStringLiteral("L%1").arg(++seq), 0,
                                                 {}, &err))
            << err.toStdString();
    }

    // Registering a file already leaves a chunk artifact for it, so the tests look that row up
    // instead of adding one.
    qint64 chunkOf(qint64 file) const
    {
        return value(QStringLiteral("SELECT id FROM content_artifact WHERE file_pk=? AND artifact_type='chunk'"), {file})
            .toLongLong();
    }

    using ContentDb::reclaim;

    // Declaring this overload would hide the fixture's reclaim() without the using declaration
    // above it. Tenant 0 sets no tenant limit, and a default expectation means that no plan is
    // being checked.
    bool reclaim(qint64 id, KivsArtifactEligibility *rec, QString *err, qint64 tenant = 0,
                 const KivsReclaimExpectation &expect = {}, const QString &run = {})
    {
        return reclaim().reclaimArtifact(id, run, rec, err, tenant, expect);
    }

    // The planned version is passed in because the row may have moved on since: planFor(id, 10)
    // describes a plan made at version 10 even when the row already stands at 11. Type and locator
    // are read from the row as it is now.
    KivsReclaimExpectation planFor(qint64 id, qint64 plannedVersion)
    {
        return {plannedVersion, col("content_artifact", id, "artifact_type").toString(),
                ledger().artifactLocatorDigest(id)};
    }
};

} // namespace

TEST_F(Reclaim, ReleaseStepsThroughVersionsAndPrunesEmptyDirectories)
{
    const Form f = releasableFinal();
    const qint64 v = version(f.artifact);
    KivsArtifactEligibility rec;
    QString err;
    ASSERT_TRUE(reclaim(f.artifact, &rec, &err)) << err.toStdString();
    EXPECT_TRUE(rec.eligible);
    // The record gives the version that was judged, not the one the release leaves behind.
    EXPECT_EQ(rec.artifactVersion, v);
    EXPECT_EQ(rec.reclaimAction, KivsReclaimAction::DeletePath);
    EXPECT_EQ(state(f.artifact), "deleted");
    // The mark takes the row to v + 1 and the record of the deletion to v + 2. Plans rely on these
    // steps to recognise their own unfinished releases.
    EXPECT_EQ(version(f.artifact), v + 2);
    EXPECT_EQ(col("content_artifact", f.artifact, "physical_size").toLongLong(), 0);
    EXPECT_FALSE(col("content_artifact", f.artifact, "deleted_at").isNull());
    EXPECT_FALSE(present(f.path));
    // Pruning climbs through each parent directory that has become empty and has to stop below the
    // data root.
    EXPECT_FALSE(present(data(QStringLiteral("task"))));
    EXPECT_TRUE(QFileInfo(cfg.dataRoot).isDir()) << "the root itself is never removed";
    // The durable mark left the connection's level as it was.
    EXPECT_EQ(value(QStringLiteral("PRAGMA synchronous")).toInt(), 1);
}

TEST_F(Reclaim, ProtectedOrOtherTenantsArtifactsStayAsTheyAre)
{
    const Form f = releasableFinal();
    ref(f);
    // Taken after the owner was added, so any difference found later must come from the reclaim
    // call.
    const QString before = snapshot();
    KivsArtifactEligibility rec;
    QString err;
    // The call succeeds although nothing is released, so callers must read rec.eligible and not
    // treat true as a deletion.
    ASSERT_TRUE(reclaim(f.artifact, &rec, &err));
    EXPECT_FALSE(rec.eligible);
    EXPECT_EQ(rec.protectedReasons, QStringList{QStringLiteral("active_business_reference")});
    EXPECT_EQ(snapshot().toStdString(), before.toStdString());
    EXPECT_TRUE(present(f.path));

    // When a run id is given, the refusal is also written down as an item of that run, together
    // with its reasons.
    ASSERT_TRUE(reclaim(f.artifact, &rec, &err, 0, {}, QStringLiteral("RUN1")));
    EXPECT_EQ(value(QStringLiteral("SELECT execution_status || ':' || protected_reasons_json FROM "
                                   "maintenance_cleanup_item WHERE run_id='RUN1' AND artifact_id=?"),
                    {f.artifact})
                  .toString()
                  .toStdString(),
              "protected:[\"active_business_reference\"]");

    // Once the owner is gone, the foreign tenant is the one reason left to protect the artifact.
    exec(QStringLiteral("UPDATE content_reference SET active=0"));
    const QString unowned = snapshot();
    ASSERT_TRUE(reclaim(f.artifact, &rec, &err, 8));
    EXPECT_FALSE(rec.eligible);
    EXPECT_EQ(rec.protectedReasons, QStringList{QStringLiteral("artifact_outside_requested_tenant")});
    EXPECT_EQ(snapshot().toStdString(), unowned.toStdString());
    EXPECT_TRUE(present(f.path));
}

TEST_F(Reclaim, PlanExpectationsThatNoLongerHoldProtect)
{
    const Form f = releasableFinal();
    const qint64 v = version(f.artifact);
    KivsArtifactEligibility rec;
    QString err;
    // Type and locator are left blank and are not compared, so the version is the single reason
    // reported.
    ASSERT_TRUE(reclaim(f.artifact, &rec, &err, 0, {v + 5, QString(), QString()}));
    EXPECT_EQ(rec.protectedReasons, QStringList{QStringLiteral("artifact_version_changed_since_plan")});
    // Here the version fits but the other two facts do not, and both are reported instead of
    // stopping at the first.
    ASSERT_TRUE(reclaim(f.artifact, &rec, &err, 0, {v, QStringLiteral("cipher"), QString(64, QLatin1Char('0'))}));
    EXPECT_EQ(rec.protectedReasons, (QStringList{QStringLiteral("artifact_type_changed_since_plan"),
                                                 QStringLiteral("artifact_locator_changed_since_plan")}));
    // The refused calls must not touch the row, otherwise the matching plan below would no longer
    // fit version v.
    EXPECT_EQ(version(f.artifact), v);
    ASSERT_TRUE(reclaim(f.artifact, &rec, &err, 0, planFor(f.artifact, v)));
    EXPECT_TRUE(rec.eligible);
    EXPECT_EQ(state(f.artifact), "deleted");
}

// A missing file under a readable root is proof enough that the bytes are gone, so the release
// succeeds and takes the same two version steps as a real deletion.
TEST_F(Reclaim, AFileThatVanishedIsRecordedAsDeleted)
{
    const Form f = releasableFinal();
    const qint64 v = version(f.artifact);
    QFile::remove(f.path);
    QString err;
    ASSERT_TRUE(reclaim(f.artifact, nullptr, &err)) << err.toStdString();
    EXPECT_EQ(state(f.artifact), "deleted");
    EXPECT_EQ(version(f.artifact), v + 2);
}

// A root that is there but cannot be opened (here: a file stands in its place) may still hold the
// bytes: the release fails instead of recording them as deleted and giving their room back.
TEST_F(Reclaim, BytesUnderARootThatCannotBeOpenedAreNotRecordedAsDeleted)
{
    const Form f = releasableFinal();
    const QString away = cfg.dataRoot + QStringLiteral(".away");
    // The bytes survive under the other name, so a row saying "deleted" would be false.
    ASSERT_TRUE(QDir().rename(cfg.dataRoot, away));
    writeFile(cfg.dataRoot, "not a folder");
    QString err;
    EXPECT_FALSE(reclaim(f.artifact, nullptr, &err));
    EXPECT_EQ(err.toStdString(), "artifact_file_delete_failed");
    EXPECT_EQ(state(f.artifact), "failed");
    ASSERT_TRUE(QFile::remove(cfg.dataRoot));
    ASSERT_TRUE(QDir().rename(away, cfg.dataRoot));
    EXPECT_TRUE(present(f.path));
}

TEST_F(Reclaim, ChunkTreeGoesWithEverythingInItAndOnlyEmptyParentsFollow)
{
    const qint64 task = addTask({{"status", "C"}});
    const qint64 f1 = addRegisteredFile(task);
    const qint64 f2 = addRegisteredFile(task);
    exec(QStringLiteral("UPDATE content_reference SET active=0"));
    exec(QStringLiteral("UPDATE content_artifact SET state='reclaimable'"));
    const QString chunkDir = data(fileRel(f1) + QStringLiteral("/chunk"));
    writeFile(chunkDir + QStringLiteral("/000000"), "abcd");
    // A hidden file in a nested directory checks that the tree is emptied at every depth and not
    // just of its plainly visible entries.
    writeFile(chunkDir + QStringLiteral("/nested/.part"), "x");
    writeFile(outside() + QStringLiteral("/keep"), "outside");
    // One link leads to a file and the next to a whole directory. Both must be removed as links;
    // following the second would empty the folder outside the root.
    link(outside() + QStringLiteral("/keep"), chunkDir + QStringLiteral("/000001"));
    link(outside(), chunkDir + QStringLiteral("/dirlink"));
    // A hidden file still counts as content, so it must keep this directory, and with it the
    // parents it shares with f1, from being pruned.
    writeFile(data(fileRel(f2) + QStringLiteral("/.hidden")), "h");

    QString err;
    ASSERT_TRUE(reclaim(chunkOf(f1), nullptr, &err)) << err.toStdString();
    EXPECT_EQ(state(chunkOf(f1)), "deleted");
    EXPECT_FALSE(present(data(fileRel(f1))));
    EXPECT_TRUE(present(data(fileRel(f2) + QStringLiteral("/.hidden"))));
    EXPECT_TRUE(QFileInfo(outside() + QStringLiteral("/keep")).isFile()) << "a link inside the tree was followed";
    // Exactly one entry may remain, the "keep" file, so nothing was removed from the outside
    // folder and nothing was added to it.
    EXPECT_EQ(QDir(outside()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).size(), 1);
}

TEST_F(Reclaim, FaultsTouchNothingOutsideTheRootsAndLeaveTheArtifactFailed)
{
    // arrange changes the disk and not the ledger, so the row goes on naming f.path while
    // something else is found there.
    struct FaultCase {
        const char *name;
        std::function<void(Reclaim &, const Form &)> arrange;
        const char *code;
    };
    const FaultCase cases[] = {
        {"a directory where a file is expected",
         [](Reclaim &, const Form &f) {
             QFile::remove(f.path);
             // The path itself is acceptable here, and it is the removal that fails because a
             // directory is in the way. That is why this case has a different code from the links
             // below.
             QDir().mkpath(f.path + QStringLiteral("/inner"));
         },
         "artifact_file_delete_failed"},
        {"the file is a link leading out",
         [](Reclaim &w, const Form &f) {
             QFile::remove(f.path);
             writeFile(w.outside() + QStringLiteral("/target"), "t");
             link(w.outside() + QStringLiteral("/target"), f.path);
         },
         "artifact_path_not_managed"},
        {"the file is a link that stays inside",
         [](Reclaim &w, const Form &f) {
             QFile::remove(f.path);
             // The target lies under the data root, yet the link is refused all the same:
             // following it would delete bytes that this artifact does not own.
             writeFile(w.data(QStringLiteral("elsewhere/target")), "t");
             link(w.data(QStringLiteral("elsewhere/target")), f.path);
         },
         "artifact_path_not_managed"},
        {"a linked parent directory leading out",
         [](Reclaim &w, const Form &f) {
             const QString fileDir = w.data(f.rel);
             writeFile(w.outside() + QStringLiteral("/F/final"), "t");
             // The real directory must be gone before a link can take its name. The last part of
             // f.path is then an ordinary file reached through the link, so checking that part
             // alone would miss it.
             QDir(fileDir).removeRecursively();
             link(w.outside() + QStringLiteral("/F"), fileDir);
         },
         "artifact_path_not_managed"},
        {"a linked parent directory that stays inside",
         [](Reclaim &w, const Form &f) {
             const QString fileDir = w.data(f.rel);
             // The resolved path stays under the data root in this case, so a check that merely
             // compares it with the root would pass. Links have to be noticed on the way down.
             writeFile(w.data(QStringLiteral("elsewhere/F/final")), "t");
             QDir(fileDir).removeRecursively();
             link(w.data(QStringLiteral("elsewhere/F")), fileDir);
         },
         "artifact_path_not_managed"},
    };
    for (const FaultCase &c : cases) {
        SCOPED_TRACE(c.name);
        const Form f = releasableFinal();
        c.arrange(*this, f);
        // Hidden and system entries are listed too, so that no loss goes unseen. The list is
        // sorted because a directory iterator promises no order; names are compared, not contents.
        const auto tree = [](const QString &root) {
            QStringList out;
            QDirIterator it(root, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                            QDirIterator::Subdirectories);
            while (it.hasNext())
                out << it.next();
            out.sort();
            return out;
        };
        // Both lists are taken after arrange, which itself puts files there. Targets from earlier
        // cases stay in place, so each case needs its own starting point.
        const QStringList outsideBefore = tree(outside());
        const QStringList elsewhereBefore = tree(data(QStringLiteral("elsewhere")));
        const qint64 v = version(f.artifact);
        QString err;
        EXPECT_FALSE(reclaim(f.artifact, nullptr, &err));
        EXPECT_EQ(err.toStdString(), c.code);
        EXPECT_EQ(state(f.artifact), "failed");
        EXPECT_EQ(col("content_artifact", f.artifact, "error_code").toString().toStdString(), c.code);
        // A failed release moves the version twice as well: the mark gives v + 1 and the failure v
        // + 2.
        EXPECT_EQ(version(f.artifact), v + 2);
        EXPECT_EQ(tree(outside()), outsideBefore);
        EXPECT_EQ(tree(data(QStringLiteral("elsewhere"))), elsewhereBefore);
        EXPECT_TRUE(present(f.path));
        // A failed artifact is protected until a writer changes it.
        EXPECT_TRUE(reclaim().evaluateArtifact(f.artifact).protectedReasons.contains(QStringLiteral("artifact_state_unknown")));
    }
}

TEST_F(Reclaim, ApprovalAttachmentReleaseClearsOnlyMaterialsWithoutHold)
{
    const qint64 object = insert(QStringLiteral("content_object"),
                                 {{"object_id", "CO-A"}, {"corp_id", "corp"}, {"tenant_id", 7},
                                  {"origin_kind", "approval_material"}, {"created_at", 1}, {"updated_at", 1}});
    // Both materials hang on the same content object and have long expired, so the legal hold is
    // the one fact that can lead to different outcomes.
    const auto material = [&](const char *id, int hold) {
        return insert(QStringLiteral("approval_material"),
                      {{"corp_id", "corp"}, {"tenant_id", 7}, {"material_id", id}, {"approval_type", "send"},
                       {"target_type", "task"}, {"target_id", "T"}, {"material_kind", "attachment"},
                       {"content_object_id", object}, {"legal_hold", hold}, {"material_expires_at", 5},
                       {"content_b64", "QQ=="}, {"created_by", 1}, {"created_at", 1}, {"updated_at", 1}});
    };
    const qint64 held = material("M1", 1);
    const qint64 free = material("M2", 0);
    const qint64 id = insert(QStringLiteral("content_artifact"),
                             {{"artifact_id", "CA-A"}, {"content_object_id", object}, {"corp_id", "corp"},
                              {"tenant_id", 7}, {"artifact_type", "approval_attachment"},
                              {"external_path", "sqlite:approval_material:2"}, {"volume_role", "database"},
                              {"physical_accounting", "container"}, {"state", "reclaimable"},
                              {"manifest_state", "verified"}, {"created_at", 1}, {"updated_at", 1}});
    QString err;
    KivsArtifactEligibility rec;
    ASSERT_TRUE(reclaim(id, &rec, &err)) << err.toStdString();
    // The content sits in a database column, so the release clears that column instead of deleting
    // a path.
    EXPECT_EQ(rec.reclaimAction, KivsReclaimAction::ClearSqlite);
    EXPECT_EQ(state(id), "deleted");
    EXPECT_TRUE(col("approval_material", free, "content_b64").isNull());
    EXPECT_EQ(col("approval_material", free, "content_clear_reason").toString().toStdString(), "retention_expired");
    // The artifact covers both materials, so the hold has to be checked for each row when clearing
    // and not once for the object.
    EXPECT_EQ(col("approval_material", held, "content_b64").toString().toStdString(), "QQ==");

    // A resumed plan release of an attachment is always restored, never cleared by that call.
    exec(QStringLiteral("UPDATE content_artifact SET state='deleting', version=11 WHERE id=?"), {id});
    exec(QStringLiteral("UPDATE approval_material SET content_b64='QQ==', content_cleared_at=NULL WHERE id=?"), {free});
    ASSERT_TRUE(reclaim(id, &rec, &err, 0, planFor(id, 10)));
    EXPECT_FALSE(rec.eligible);
    EXPECT_TRUE(rec.protectedReasons.contains(QStringLiteral("approval_attachment_not_released")));
    EXPECT_EQ(state(id), "reclaimable");
    // Restoring is a single write, from 11 to 12, because the mark had already been made.
    EXPECT_EQ(version(id), 12);
    EXPECT_EQ(col("approval_material", free, "content_b64").toString().toStdString(), "QQ==");
}

TEST_F(Reclaim, APlanResumesAnInterruptedRelease)
{
    const Form f = releasableFinal();
    const qint64 v = version(f.artifact);
    const KivsReclaimExpectation plan = planFor(f.artifact, v);
    // Writes the row the way a mark would leave it. The version is given outright, so a test can
    // also choose one that does not belong to its plan.
    const auto interrupt = [&](const Form &form, qint64 at) {
        exec(QStringLiteral("UPDATE content_artifact SET state='deleting', version=? WHERE id=?"), {at, form.artifact});
    };

    // A mark made at the planned version v leaves exactly v + 1, which is how the plan knows the
    // unfinished release as its own.
    interrupt(f, v + 1);
    KivsArtifactEligibility rec;
    QString err;
    ASSERT_TRUE(reclaim(f.artifact, &rec, &err, 0, plan)) << err.toStdString();
    EXPECT_TRUE(rec.eligible);
    // A resumed release reports the version it leaves behind, while an ordinary one reports the
    // version it started from.
    EXPECT_EQ(rec.artifactVersion, v + 2);
    EXPECT_EQ(state(f.artifact), "deleted");
    EXPECT_EQ(version(f.artifact), v + 2);
    EXPECT_FALSE(present(f.path));

    // Something pinned it meanwhile: back to reclaimable, bytes kept.
    const Form g = releasableFinal();
    const qint64 w = version(g.artifact);
    const KivsReclaimExpectation gPlan = planFor(g.artifact, w);
    interrupt(g, w + 1);
    // The lease is taken after the mark, so resuming must judge the content again and not trust
    // the earlier verdict. Its 300 seconds easily outlast the test.
    ASSERT_TRUE(!leases().acquireLease(objectOf(g.file), 0, 7, QStringLiteral("corp"), KivsLeaseType::Download,
                                       QStringLiteral("nginx_download"), QStringLiteral("user-1:x"), 300)
                     .isEmpty());
    ASSERT_TRUE(reclaim(g.artifact, &rec, &err, 0, gPlan));
    EXPECT_FALSE(rec.eligible);
    EXPECT_EQ(rec.protectedReasons, QStringList{QStringLiteral("active_processing_or_transfer_lease")});
    EXPECT_EQ(state(g.artifact), "reclaimable");
    // The mark gave w + 1 and putting the row back gives w + 2, so the version the plan was made
    // at no longer fits.
    EXPECT_EQ(version(g.artifact), w + 2);
    EXPECT_TRUE(present(g.path));

    // At any other version the plan does not resume: the ordinary release finds it in flight.
    const Form h = releasableFinal();
    const qint64 u = version(h.artifact);
    const KivsReclaimExpectation hPlan = planFor(h.artifact, u);
    // This plan's own mark would be u + 1. At u + 3 the mark must have come from elsewhere, so the
    // plan may neither finish the release nor undo it.
    interrupt(h, u + 3);
    ASSERT_TRUE(reclaim(h.artifact, &rec, &err, 0, hPlan));
    EXPECT_TRUE(rec.protectedReasons.contains(QStringLiteral("artifact_not_available")));
    EXPECT_EQ(state(h.artifact), "deleting");
    EXPECT_TRUE(present(h.path));
}

TEST_F(Reclaim, ALaterReclaimCompletesAReleaseThatStoppedAfterItsMark)
{
    // An hour is long enough for a mark to count as abandoned. The test compares this age with a
    // mark made just now and does not fix the exact limit.
    const qint64 longAgo = QDateTime::currentSecsSinceEpoch() - 3600;
    // Unlike a resumed plan, these calls pass no expectation, so the age in updated_at is what
    // tells a stopped release from a running one.
    const auto stop = [&](qint64 artifact) {
        exec(QStringLiteral("UPDATE content_artifact SET state='deleting', version=version+1, updated_at=? WHERE id=?"),
             {longAgo, artifact});
    };
    // The bytes went before the process stopped.
    const Form gone = releasableFinal();
    stop(gone.artifact);
    // Read after the mark, so finishing the release adds one step and not two.
    const qint64 v = version(gone.artifact);
    QFile::remove(gone.path);
    KivsArtifactEligibility rec;
    QString err;
    ASSERT_TRUE(reclaim(gone.artifact, &rec, &err)) << err.toStdString();
    EXPECT_EQ(state(gone.artifact), "deleted");
    EXPECT_EQ(version(gone.artifact), v + 1);
    EXPECT_EQ(col("content_artifact", gone.artifact, "physical_size").toLongLong(), 0);

    // The bytes are still there: judged again and released.
    const Form kept = releasableFinal();
    stop(kept.artifact);
    const qint64 w = version(kept.artifact);
    ASSERT_TRUE(reclaim(kept.artifact, &rec, &err)) << err.toStdString();
    EXPECT_EQ(state(kept.artifact), "deleted");
    EXPECT_EQ(version(kept.artifact), w + 1);
    EXPECT_FALSE(present(kept.path));

    // Still there but owned again: restored, bytes kept.
    const Form owned = releasableFinal();
    stop(owned.artifact);
    // The owner appears after the mark, so restoring the row depends on reading the references
    // again.
    ref(owned);
    ASSERT_TRUE(reclaim(owned.artifact, &rec, &err));
    EXPECT_EQ(state(owned.artifact), "reclaimable");
    EXPECT_TRUE(present(owned.path));

    // A release that may still be running on another thread is left alone.
    const Form fresh = releasableFinal();
    // The same mark as before with the current time, so age is the one difference from the cases
    // above. Taking it over could interfere with a deletion still under way.
    exec(QStringLiteral("UPDATE content_artifact SET state='deleting', version=version+1, updated_at=? WHERE id=?"),
         {QDateTime::currentSecsSinceEpoch(), fresh.artifact});
    ASSERT_TRUE(reclaim(fresh.artifact, &rec, &err));
    EXPECT_TRUE(rec.protectedReasons.contains(QStringLiteral("artifact_not_available")));
    EXPECT_EQ(state(fresh.artifact), "deleting");
    EXPECT_TRUE(present(fresh.path));
}

TEST_F(Reclaim, ConvergenceStopsAtTheFirstFileThatFails)
{
    const Form bad = releasableFinal();
    QFile::remove(bad.path);
    QDir().mkpath(bad.path); // a directory where the final file should be
    // Registered in the same task after the bad file, so convergence meets the failure first and
    // has to leave this one untouched.
    const qint64 goodFile = addRegisteredFile(bad.task);
    // Cleared again because registering the second file brought active references with it.
    exec(QStringLiteral("UPDATE content_reference SET active=0"));
    const QString goodPath = data(fileRel(goodFile) + QStringLiteral("/final"));
    writeFile(goodPath, "ok");
    const qint64 good = addArtifact(goodFile, KivsArtifactType::Final, fileRel(goodFile) + QStringLiteral("/final"),
                                    KivsArtifactState::Verified, KivsManifestState::Verified);
    QString err;
    EXPECT_FALSE(reclaim().convergeTask(bad.task, &err));
    EXPECT_EQ(err.toStdString(), "artifact_file_delete_failed");
    // This artifact could have been released, as convergeFile shows below; it is still "verified"
    // because the task stopped before reaching it.
    EXPECT_EQ(state(good), "verified");
    EXPECT_TRUE(present(goodPath));

    ASSERT_TRUE(reclaim().convergeFile(goodFile, &err)) << err.toStdString();
    EXPECT_EQ(state(good), "deleted");
    EXPECT_TRUE(reclaim().convergeFile(987654, &err)) << "a file without artifacts converges";
}

TEST_F(Reclaim, ReleaseInsideTheCallersTransactionCommitsWithIt)
{
    const Form f = releasableFinal();
    // SQLite does not nest transactions, so the release must work inside the one already open and
    // may not begin another.
    ASSERT_TRUE(db().transaction());
    QString err;
    ASSERT_TRUE(reclaim(f.artifact, nullptr, &err)) << err.toStdString();
    // The commit would fail if the release had already ended the transaction, so its success shows
    // that the transaction was left to the caller.
    ASSERT_TRUE(db().commit());
    EXPECT_EQ(state(f.artifact), "deleted");
    // SQLite does not allow the synchronous level to change inside a transaction, so this path has
    // to come out with the level it went in with.
    EXPECT_EQ(value(QStringLiteral("PRAGMA synchronous")).toInt(), 1);
}
