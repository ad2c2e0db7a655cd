// Managed paths: the stored relative form, containment in a managed root on a real directory tree
// with real symbolic links, the locator digest and path of an artifact, and the write-transaction
// opener under contention from a second real connection.
#include "content/kivs_content_fs.h"
#include "content/kivs_content_paths.h"
#include "kivs_content_fixture.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>

#include <iterator>
#include <map>

using namespace kivscontenttest;
using namespace kivscontent;

TEST(ContentManagedRelativePath, CleansToTheStoredForm)
{
    // Outer blanks, a leading slash, doubled slashes and dot segments go, so "  /task/n/./f "
    // becomes "task/n/f". Backslashes are kept as ordinary characters. A path that climbs out
    // keeps its leading "..", as "a/../../x" gives "../x": cleaning does not contain a path, so
    // that has to be checked separately.
    const struct {
        const char *in;
        const char *out;
    } cases[] = {
        {"/", ""},           {"   ", ""},       {".", ""},           {"./", ""},
        {"//a//b/", "a/b"},  {"a\\b\\c", "a\\b\\c"}, {"a/../../x", "../x"}, {"  /task/n/./f ", "task/n/f"},
        {"a/b/..", "a"},     {"../etc/passwd", "../etc/passwd"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(managedRelativePath(QString::fromUtf8(c.in)).toStdString(), c.out) << "input: " << c.in;
}

TEST(ContentCompactJson, ArraysStayArraysAndOtherValuesBecomeObjects)
{
    EXPECT_EQ(compactJson(QJsonArray{QStringLiteral("a"), 1}).toStdString(), "[\"a\",1]");
    EXPECT_EQ(compactJson(QJsonObject{{QStringLiteral("k"), 2}}).toStdString(), "{\"k\":2}");
    // A bare string is neither array nor object, so its text is dropped and an empty object comes
    // out.
    EXPECT_EQ(compactJson(QJsonValue(QStringLiteral("text"))).toStdString(), "{}");
}

// Adds nothing to the base fixture; it only gives these tests a suite name of their own.
class ContentPaths : public ContentDb {};

TEST_F(ContentPaths, ContainmentOnARealTreeWithLinks)
{
    const QString root = cfg.dataRoot;
    writeFile(data(QStringLiteral("inside/file")), "x");
    writeFile(outside() + QStringLiteral("/secret"), "s");
    link(outside(), data(QStringLiteral("linked-out")));                // a directory link leading out
    link(outside() + QStringLiteral("/secret"), data(QStringLiteral("file-link-out")));
    link(data(QStringLiteral("inside")), data(QStringLiteral("linked-in"))); // a link that stays inside
    link(data(QStringLiteral("nowhere")), data(QStringLiteral("dangling")));
    // A sibling whose name begins with the name of the data root. A plain prefix comparison would
    // accept data2/x as lying inside data.
    QDir().mkpath(dir.file(QStringLiteral("data2")));

    // Each case goes through the ledger and through a kept RootContainment, so both must give the
    // same answer. The root itself does not count as within the root, and a path need not exist to
    // be accepted.
    const struct {
        QString path;
        QString root;
        bool within;
        const char *why;
    } cases[] = {
        {root, root, false, "the root itself"},
        {root + QStringLiteral("/x"), root + QStringLiteral("/"), true, "root written with a trailing slash"},
        {dir.file(QStringLiteral("data2/x")), root, false, "a prefix without a separator"},
        {data(QStringLiteral("inside/file")), root, true, "an existing file"},
        {data(QStringLiteral("not/yet/created")), root, true, "a path about to be created"},
        {data(QStringLiteral("inside/../../outside/secret")), root, false, "climbing out lexically"},
        {data(QStringLiteral("file-link-out")), root, false, "a link inside pointing outside"},
        {data(QStringLiteral("linked-out/secret")), root, false, "a file below a linked parent directory"},
        {data(QStringLiteral("linked-out/new/file")), root, false, "a new path below a linked parent directory"},
        {data(QStringLiteral("linked-in/file")), root, true, "a link that stays inside the root"},
        {data(QStringLiteral("dangling")), root, true, "a dangling link is judged lexically"},
        {QString(), root, false, "an empty path"},
    };
    const KivsContentLedger s = ledger();
    for (const auto &c : cases)
        EXPECT_EQ(s.pathWithinRoot(c.path, c.root), c.within) << c.why;

    // A scan keeps one containment per root for all its paths, remembering each folder it
    // resolved: the answers must not depend on what was asked before, in either order.
    for (const bool reversed : {false, true}) {
        // Keyed by the root as written, so the root with a trailing slash gets an instance of its
        // own. The map is made anew for each direction, so the second pass starts with nothing
        // remembered.
        std::map<QString, RootContainment> kept;
        const int n = int(std::size(cases));
        for (int i = 0; i < n; ++i) {
            const auto &c = cases[reversed ? n - 1 - i : i];
            // try_emplace builds the containment from the root only when the key is new; later
            // cases get the kept instance. The reference stays good because std::map does not move
            // its elements on insertion.
            const RootContainment &in = kept.try_emplace(c.root, c.root).first->second;
            EXPECT_EQ(in.contains(c.path), c.within) << c.why << (reversed ? " (asked last to first)" : "");
        }
    }
    const RootContainment scanWide(root);
    // The answer keeps the path as written: linked-in/file, not the inside/file the link leads to.
    // For a path outside the root the answer is an empty string.
    EXPECT_EQ(scanWide.relative(data(QStringLiteral("linked-in/file"))).toStdString(), "linked-in/file");
    EXPECT_EQ(scanWide.relative(data(QStringLiteral("linked-out/secret"))).toStdString(), "");

    EXPECT_EQ(s.relativePathWithinRoot(data(QStringLiteral("inside/file")), root).toStdString(), "inside/file");
    EXPECT_EQ(s.relativePathWithinRoot(data(QStringLiteral("linked-out/secret")), root).toStdString(), "");
}

TEST_F(ContentPaths, ATreeThatKeepsItsFoldersOpenReadsWhatAFreshOneReads)
{
    // More folders than a tree keeps open, so the kept ones are let go on the way.
    QStringList paths;
    // Each round adds four paths: a file, a folder, a file within that folder, and a name that
    // does not exist. With the six special paths added below, 166 paths are compared in each
    // direction.
    for (int i = 0; i < 40; ++i) {
        const QString folder = data(QStringLiteral("task/n/tenant-7/T%1/F1").arg(i));
        writeFile(folder + QStringLiteral("/final"), "12345");
        writeFile(folder + QStringLiteral("/chunk/000000"), "ab");
        paths << folder + QStringLiteral("/final") << folder + QStringLiteral("/chunk")
              << folder + QStringLiteral("/chunk/000000") << folder + QStringLiteral("/missing");
    }
    writeFile(outside() + QStringLiteral("/secret"), "s");
    // One link leads out of the root and the next, T0-alias, stays inside it. The tree has to
    // treat both the same way, which the spot checks confirm.
    link(outside(), data(QStringLiteral("task/n/tenant-7/linked")));
    link(data(QStringLiteral("task/n/tenant-7/T0")), data(QStringLiteral("task/n/tenant-7/T0-alias")));
    paths << data(QStringLiteral("task/n/tenant-7/linked")) << data(QStringLiteral("task/n/tenant-7/linked/secret"))
          << data(QStringLiteral("task/n/tenant-7/T0-alias/F1/final")) << data(QStringLiteral("task/n/gone/F1/final"))
          << data(QStringLiteral("task/n/tenant-7/T0/F1/final/below-a-file")) << outside() + QStringLiteral("/secret");

    // The reference for the comparison: a tree made without the Remember option, whose answers the
    // remembering tree has to match.
    const ManagedTree fresh(cfg.dataRoot);
    // Joins kind and size into one text, so that a mismatch in either shows up in a single
    // readable comparison.
    const auto shown = [](const NodeFacts &f) { return QStringLiteral("%1:%2").arg(int(f.kind)).arg(f.size); };
    for (const bool reversed : {false, true}) {
        // A new tree for each direction, so the folders it remembers come only from the order
        // being tried.
        const ManagedTree keeping(cfg.dataRoot, ManagedTree::Folders::Remember);
        for (int i = 0; i < paths.size(); ++i) {
            const QString &p = paths.at(reversed ? paths.size() - 1 - i : i);
            EXPECT_EQ(shown(keeping.stat(p)).toStdString(), shown(fresh.stat(p)).toStdString()) << p.toStdString();
        }
    }
    // Spot checks that the fresh answers are the ones wanted.
    EXPECT_EQ(fresh.stat(data(QStringLiteral("task/n/tenant-7/T3/F1/final"))).kind, NodeKind::File);
    EXPECT_EQ(fresh.stat(data(QStringLiteral("task/n/tenant-7/linked/secret"))).kind, NodeKind::Blocked);
    // The alias points to a folder inside the root and is still Blocked. The managed tree is
    // stricter here than path containment, which accepts a link that stays inside.
    EXPECT_EQ(fresh.stat(data(QStringLiteral("task/n/tenant-7/T0-alias/F1/final"))).kind, NodeKind::Blocked);
    EXPECT_EQ(fresh.stat(data(QStringLiteral("task/n/gone/F1/final"))).kind, NodeKind::Missing);

    // A walk below a kept folder lists the same entries.
    const ManagedTree keeping(cfg.dataRoot, ManagedTree::Folders::Remember);
    const auto listed = [](const ManagedTree &t, const QString &dirPath) {
        QStringList out;
        t.walk(dirPath, [&out](const WalkEntry &e) {
            out << e.relativePath;
            return true;
        });
        // Sorted so that the comparison does not hang on the order in which the walk reports
        // entries.
        out.sort();
        return out.join(QLatin1Char(',')).toStdString();
    };
    const QString chunk = data(QStringLiteral("task/n/tenant-7/T5/F1/chunk"));
    // Looks up a file in the folder first, so the walk below runs on a tree that has already been
    // through that folder.
    keeping.stat(chunk + QStringLiteral("/000000"));
    EXPECT_EQ(listed(keeping, chunk), "000000");
    // A walk that starts at a link lists nothing, although the folder behind it holds a file.
    EXPECT_EQ(listed(keeping, data(QStringLiteral("task/n/tenant-7/linked"))), "");
}

TEST_F(ContentPaths, ArtifactPathAndDigest)
{
    const qint64 task = addTask();
    const qint64 f = addRegisteredFile(task);
    const qint64 object = objectOf(f);
    // Inserts an artifact row directly, so the test can store locators of its own choosing, such
    // as one that climbs out. Values in over are laid on top of the defaults, and the running
    // number gives each row its own artifact_id.
    const auto raw = [&](const QVariantMap &over) {
        return insert(QStringLiteral("content_artifact"),
                      with({{"artifact_id", QStringLiteral("CA-%1").arg(++seq)}, {"content_object_id", object},
                            {"corp_id", "corp"}, {"tenant_id", 7}, {"file_pk", f}, {"artifact_type", "final"},
                            {"state", "durable"}, {"manifest_state", "verified"}, {"volume_role", "data"},
                            {"created_at", 1}, {"updated_at", 1}},
                           over));
    };
    const qint64 slashed = raw({{"relative_path", "/task/x/final"}});
    // Same place as the row above but without the leading slash and with another type. The digest
    // check at the end changes the type to final, after which only the slash differs.
    const qint64 plain = raw({{"relative_path", "task/x/final"}, {"artifact_type", "cipher"}});
    const qint64 climbing = raw({{"relative_path", "../etc/passwd"}, {"artifact_type", "plain"}});
    const qint64 attachment = raw({{"artifact_type", "approval_attachment"}, {"external_path", "sqlite:approval_material:4"},
                                   {"volume_role", "database"}, {"physical_accounting", "container"}});
    const qint64 archived = raw({{"artifact_type", "archive"}, {"external_path", archive(QStringLiteral("a/b"))},
                                 {"volume_role", "archive"}});

    const KivsContentLedger s = ledger();
    QString err;
    QString type;
    // Starts as Unset, so the DeletePath seen below must have been written by the call.
    KivsReclaimAction action = KivsReclaimAction::Unset;
    // The stored leading slash does not make the path absolute: /task/x/final resolves to
    // task/x/final under the data root.
    EXPECT_EQ(s.pathForArtifact(slashed, &type, &action, &err).toStdString(), data(QStringLiteral("task/x/final")).toStdString());
    EXPECT_EQ(type.toStdString(), "final");
    EXPECT_EQ(action, KivsReclaimAction::DeletePath);

    err.clear();
    // The row exists, but its path leaves the data root, so no path is handed out and the error
    // says why. The null pointers show that type and action are optional outputs.
    EXPECT_TRUE(s.pathForArtifact(climbing, nullptr, nullptr, &err).isEmpty());
    EXPECT_EQ(err.toStdString(), "artifact_path_outside_managed_root");

    err.clear();
    // An empty path is not always a failure. This artifact lives in the database and has no file,
    // so the call gives ClearSqlite and leaves the error empty. A caller has to look at the action
    // or the error to tell the two apart.
    EXPECT_TRUE(s.pathForArtifact(attachment, nullptr, &action, &err).isEmpty());
    EXPECT_EQ(action, KivsReclaimAction::ClearSqlite);
    EXPECT_TRUE(err.isEmpty());

    err.clear();
    // No row has this id. That gives artifact_path_missing, distinct from the error for a row
    // whose path lies outside the root.
    EXPECT_TRUE(s.pathForArtifact(4242, nullptr, nullptr, &err).isEmpty());
    EXPECT_EQ(err.toStdString(), "artifact_path_missing");

    EXPECT_FALSE(s.pathForArtifact(archived).isEmpty());
    // Without an archive volume an archive locator must lie inside the data root.
    KivsConfig noArchive = cfg;
    // Changes a copy of the configuration, so the ledger above keeps its archive volume. The same
    // row that resolved a moment ago is now refused.
    noArchive.archive.rootDir.clear();
    err.clear();
    EXPECT_TRUE(KivsContentLedger(noArchive, db()).pathForArtifact(archived, nullptr, nullptr, &err).isEmpty());
    EXPECT_EQ(err.toStdString(), "artifact_path_outside_managed_root");

    // The digest names the place, so a leading slash does not change it but the type does.
    const QString d1 = s.artifactLocatorDigest(slashed);
    // Gives both rows the type final. The digest of the slashed row was taken before and that row
    // is not touched, so the two can be compared: /task/x/final and task/x/final must give the
    // same value.
    exec(QStringLiteral("UPDATE content_artifact SET artifact_type='final' WHERE id=?"), {plain});
    EXPECT_EQ(d1.size(), 64);
    EXPECT_EQ(d1.toStdString(), s.artifactLocatorDigest(plain).toStdString());
    EXPECT_NE(d1.toStdString(), s.artifactLocatorDigest(climbing).toStdString());
    err.clear();
    EXPECT_TRUE(s.artifactLocatorDigest(4242, &err).isEmpty());
    EXPECT_EQ(err.toStdString(), "artifact_missing");
}

TEST_F(ContentPaths, BeginImmediateGivesUpAfterSixAttemptsWhileAnotherConnectionWrites)
{
    const auto other = openConnection();
    QSqlQuery hold(other->db());
    // BEGIN IMMEDIATE takes the write lock at once, without any write, so the other connection
    // blocks this one until its COMMIT.
    ASSERT_TRUE(hold.exec(QStringLiteral("BEGIN IMMEDIATE")));
    exec(QStringLiteral("PRAGMA busy_timeout = 0")); // see every attempt, not SQLite's own wait

    // Filled beforehand to show that the call replaces old text on failure; the later success must
    // leave it empty.
    QString err = QStringLiteral("stale");
    QElapsedTimer t;
    t.start();
    EXPECT_FALSE(beginImmediateWithRetry(db(), &err));
    const qint64 waited = t.elapsed();
    EXPECT_TRUE(err.startsWith(QLatin1String("database is locked"))) << err.toStdString();
    // The attempts are not counted directly; the time spent stands in for them. At least 700 ms
    // shows that the opener paused between tries, and the upper limit shows that it does give up.
    EXPECT_GE(waited, 700);
    EXPECT_LT(waited, 5000);

    ASSERT_TRUE(QSqlQuery(other->db()).exec(QStringLiteral("COMMIT")));
    // Succeeds now that the lock is free, and leaves its transaction open on purpose: the next
    // check needs one already open on this connection.
    EXPECT_TRUE(beginImmediateWithRetry(db(), &err));
    EXPECT_TRUE(err.isEmpty());
    // Any other failure ends at once: a transaction is already open on this connection.
    QElapsedTimer again;
    again.start();
    EXPECT_FALSE(beginImmediateWithRetry(db(), &err));
    // Well under the 700 ms that a locked database costs, so this failure was not retried.
    EXPECT_LT(again.elapsed(), 200);
    EXPECT_FALSE(err.isEmpty());
    // Closes the transaction opened by the successful call above.
    exec(QStringLiteral("ROLLBACK"));
}
