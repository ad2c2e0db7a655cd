// Artifact and reference upserts, and the choice of a task file's readable copy on real files.
#include "kivs_content_fixture.h"

using namespace kivscontenttest;

namespace {

// Every test here starts from one task with one registered file, registers artifacts or references
// through the content ledger, and then reads the stored columns back with SQL. Checking the
// columns matters because a repeated registration returns the same id whether or not it changed
// the row. Registering the file has already made a chunk row, so counts and lookups by file must
// allow for it. The resolver tests also put real files, directories and links under the data root,
// because the answer depends on the disk as well as on the rows.
class ContentArtifacts : public ContentDb {
public:
    void SetUp() override
    {
        // This override replaces the base SetUp, which therefore runs only because it is called
        // here, ahead of the helpers that insert rows.
        ContentDb::SetUp();
        task = addTask();
        file = addRegisteredFile(task);
        // The path is relative to the data root: artifact rows store paths in this form, and
        // data(rel) turns it into the absolute path on disk.
        rel = fileRel(file);
    }
    // GoogleTest builds a new fixture object for each test, so these values never carry over from
    // one test to the next.
    qint64 task = 0;
    qint64 file = 0;
    QString rel;
};

} // namespace

TEST_F(ContentArtifacts, RegisteringOneLocatorTwiceKeepsOneRow)
{
    const QString path = rel + QStringLiteral("/final");
    // The slash is added on purpose. This call passes "/" plus the path and the second call passes
    // the bare path, so both find one row only if the slash is dropped before the lookup.
    const qint64 first = addArtifact(file, KivsArtifactType::Final, QLatin1Char('/') + path, KivsArtifactState::Staging,
                                     KivsManifestState::Building, 5, QStringLiteral("aa"));
    EXPECT_EQ(col("content_artifact", first, "relative_path").toString(), path) << "stored without the leading slash";
    EXPECT_TRUE(col("content_artifact", first, "committed_at").isNull());
    // Reading the version between the two calls lets the test demand exactly one increment for an
    // update, not merely a different number.
    const qint64 v = version(first);
    // An empty hash keeps the one already known.
    const qint64 again = addArtifact(file, KivsArtifactType::Final, path, KivsArtifactState::Verified,
                                     KivsManifestState::Verified, 9);
    EXPECT_EQ(again, first);
    EXPECT_EQ(version(first), v + 1);
    EXPECT_EQ(col("content_artifact", first, "sha256").toString().toStdString(), "aa");
    EXPECT_EQ(col("content_artifact", first, "physical_size").toLongLong(), 9);
    EXPECT_FALSE(col("content_artifact", first, "committed_at").isNull());
    EXPECT_FALSE(col("content_artifact", first, "verified_at").isNull());
    // Two rows are expected: the chunk row made when the file was registered, and the one final
    // that both calls share.
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE file_pk=?"), {file}).toInt(), 2);
}

// A clone's task file shares its source's content object, and with it the source's cipher:
// registering that locator again through the clone (as an inventory pass does) keeps the artifact
// on the source's file, whose clean-up, archive retries and convergence reach it by file.
TEST_F(ContentArtifacts, ASharedLocatorStaysWithTheFileThatRegisteredItFirst)
{
    const QString path = rel + QStringLiteral("/cipher");
    const qint64 cipher =
        addArtifact(file, KivsArtifactType::Cipher, path, KivsArtifactState::Durable, KivsManifestState::Verified);
    const qint64 clone = addFile(addTask(), {{"content_object_id", objectOf(file)}});
    // The call succeeds and returns the source's id, so a caller must not assume that the returned
    // row's file_pk is the file it passed in.
    EXPECT_EQ(addArtifact(clone, KivsArtifactType::Cipher, path, KivsArtifactState::Durable, KivsManifestState::Verified),
              cipher);
    EXPECT_EQ(col("content_artifact", cipher, "file_pk").toLongLong(), file);
}

TEST_F(ContentArtifacts, RefusedLocatorsWriteNothing)
{
    // This file is added before the snapshot is taken, since its own row would otherwise show up
    // as a difference at the end.
    const qint64 unbound = addFile(task); // no content object yet
    const QString before = snapshot();
    KivsArtifactRegistration a;
    a.filePk = file;
    a.type = KivsArtifactType::Final;
    QString err;
    // The first path climbs at once. The second starts inside the root: "task" goes one level
    // down, the two ".." go two levels up, and it ends one level above the root.
    for (const char *climbing : {"../etc/passwd", "task/../../outside/x"}) {
        a.relativePath = QLatin1String(climbing);
        EXPECT_FALSE(ledger().registerArtifact(a, nullptr, &err));
        EXPECT_EQ(err.toStdString(), "content_artifact_path_outside_managed_root") << climbing;
    }
    // A relative locator through a linked parent directory leads out of the root.
    link(outside(), data(QStringLiteral("task/out")));
    // Nothing in this text climbs, so the refusal has to come from looking at the directories on
    // disk.
    a.relativePath = QStringLiteral("task/out/final");
    EXPECT_FALSE(ledger().registerArtifact(a, nullptr, &err));
    EXPECT_EQ(err.toStdString(), "content_artifact_path_outside_managed_root");
    // Without its leading slash this locator is empty, so it is reported as missing and not as
    // lying outside the root.
    a.relativePath = QStringLiteral("/");
    EXPECT_FALSE(ledger().registerArtifact(a, nullptr, &err));
    EXPECT_EQ(err.toStdString(), "content_artifact_locator_missing");
    // The path is valid again, which leaves the file without a content object as the only ground
    // for refusal.
    a.relativePath = rel + QStringLiteral("/final");
    a.filePk = unbound;
    EXPECT_FALSE(ledger().registerArtifact(a, nullptr, &err));
    EXPECT_EQ(err.toStdString(), "content_artifact_object_missing");
    // One comparison covers all five refusals above, so a row written by any of them would show
    // here.
    EXPECT_EQ(snapshot().toStdString(), before.toStdString());
}

TEST_F(ContentArtifacts, ReRegisteringADeletedArtifactBringsItBack)
{
    const qint64 id = addArtifact(file, KivsArtifactType::Final, rel + QStringLiteral("/final"),
                                  KivsArtifactState::Durable, KivsManifestState::Committed);
    // A commit time of 5 is far from any current clock value, so the check below can tell a kept
    // time from a newly written one.
    const qint64 committed = 5;
    exec(QStringLiteral("UPDATE content_artifact SET state='deleted', deleted_at=9, error_code='x', committed_at=? WHERE id=?"),
         {committed, id});
    QString err;
    // An update does not revive a deleted row but treats it as absent. Registering the locator
    // again is what brings it back.
    EXPECT_FALSE(ledger().updateArtifact(id, 1, QString(), KivsManifestState::Verified, KivsArtifactState::Verified, false, &err));
    EXPECT_EQ(err.toStdString(), "content_artifact_not_found");

    // Revival reuses the old row and its id, clears the deletion time and the error, and keeps the
    // first commit time.
    addArtifact(file, KivsArtifactType::Final, rel + QStringLiteral("/final"), KivsArtifactState::Durable,
                KivsManifestState::Committed);
    EXPECT_EQ(state(id), "durable");
    EXPECT_TRUE(col("content_artifact", id, "deleted_at").isNull());
    EXPECT_TRUE(col("content_artifact", id, "error_code").isNull());
    EXPECT_EQ(col("content_artifact", id, "committed_at").toLongLong(), committed);

    // The same call that was refused above works now that the row is live again.
    ASSERT_TRUE(ledger().updateArtifact(id, -4, QStringLiteral("bb"), KivsManifestState::Verified,
                                        KivsArtifactState::Verified, true, &err))
        << err.toStdString();
    EXPECT_EQ(col("content_artifact", id, "physical_size").toLongLong(), 0) << "a negative size is clamped";
    EXPECT_EQ(col("content_artifact", id, "sole_retry_source").toInt(), 1);
    EXPECT_FALSE(col("content_artifact", id, "verified_at").isNull());
}

TEST_F(ContentArtifacts, ReferencesAreReactivatedByTheirOwner)
{
    const KivsContentLedger s = ledger();
    QString err;
    const QJsonObject terms{{QStringLiteral("retention"), QStringLiteral("permanent")}};
    ASSERT_TRUE(s.ensureFileReference(file, KivsReferenceType::Archive, QStringLiteral("AR1"), 0, terms, &err))
        << err.toStdString();
    const QString where = QStringLiteral("FROM content_reference WHERE reference_type='archive' AND reference_key='AR1'");
    // Revoking addresses the reference by content object, type and key, while the ensure calls
    // take the file and find its object themselves.
    ASSERT_TRUE(s.setReferenceActive(objectOf(file), KivsReferenceType::Archive, QStringLiteral("AR1"), false,
                                     QStringLiteral("archive_permanently_deleted"), &err));
    EXPECT_EQ(value(QStringLiteral("SELECT active ") + where).toInt(), 0);
    EXPECT_EQ(value(QStringLiteral("SELECT revoke_reason ") + where).toString().toStdString(), "archive_permanently_deleted");

    // The same type and key reach the revoked row, so it is switched on again with the new owner
    // and expiry, and both revocation columns return to null. No second row appears.
    ASSERT_TRUE(s.ensureOwnedFileReference(file, KivsReferenceType::Archive, QStringLiteral("AR1"), 42, 5000, terms, &err));
    EXPECT_EQ(value(QStringLiteral("SELECT active ") + where).toInt(), 1);
    EXPECT_TRUE(value(QStringLiteral("SELECT revoked_at ") + where).isNull());
    EXPECT_TRUE(value(QStringLiteral("SELECT revoke_reason ") + where).isNull());
    EXPECT_EQ(value(QStringLiteral("SELECT owner_user_id ") + where).toLongLong(), 42);
    EXPECT_EQ(value(QStringLiteral("SELECT expires_at ") + where).toLongLong(), 5000);
    // The text is compared exactly, so the snapshot must be stored as compact JSON without spaces.
    EXPECT_EQ(value(QStringLiteral("SELECT policy_snapshot_json ") + where).toString().toStdString(),
              "{\"retention\":\"permanent\"}");
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) ") + where).toInt(), 1);

    // A file with no content object has nothing to attach a reference to, so the call fails.
    EXPECT_FALSE(s.ensureFileReference(addFile(task), KivsReferenceType::Library, QStringLiteral("L"), 0, {}, &err));
    EXPECT_EQ(err.toStdString(), "content_file_reference_missing");
}

TEST_F(ContentArtifacts, ReadableCopyFollowsThePreferenceAndTheDisk)
{
    const QString finalRel = rel + QStringLiteral("/final");
    const QString cipherRel = rel + QStringLiteral("/cipher/final.rado");
    writeFile(data(finalRel), "plain");
    writeFile(data(cipherRel), "cipher");
    QDir().mkpath(data(rel + QStringLiteral("/chunk")));
    const qint64 fin = addArtifact(file, KivsArtifactType::Final, finalRel, KivsArtifactState::Verified,
                                   KivsManifestState::Verified);
    const qint64 cip = addArtifact(file, KivsArtifactType::Cipher, cipherRel, KivsArtifactState::Durable,
                                   KivsManifestState::Committed, 6);
    // Raising the chunk row to durable and committed rules out its state as the reason for its
    // refusal further down.
    exec(QStringLiteral("UPDATE content_artifact SET state='durable', manifest_state='committed' WHERE artifact_type='chunk'"));

    const KivsContentLedger s = ledger();
    KivsContentArtifactLocation loc;
    QString err;
    // The list is an order of preference: both copies are readable here, and the cipher is chosen
    // because it is named first.
    ASSERT_TRUE(s.resolveReadableArtifact(file, {KivsArtifactType::Cipher, KivsArtifactType::Final}, &loc, &err));
    ASSERT_TRUE(loc.found);
    EXPECT_EQ(loc.artifactId, cip);
    EXPECT_EQ(loc.dataRootUri, QLatin1Char('/') + cipherRel);
    EXPECT_EQ(loc.absolutePath.toStdString(), data(cipherRel).toStdString());
    EXPECT_EQ(loc.physicalSize, 6);

    // Only the disk changes. The cipher row stays durable, yet the resolver must move on to the
    // next type in the list.
    QFile::remove(data(cipherRel));
    ASSERT_TRUE(s.resolveReadableArtifact(file, {KivsArtifactType::Cipher, KivsArtifactType::Final}, &loc, &err));
    EXPECT_EQ(loc.artifactId, fin) << "a cipher row whose file is gone is not readable";

    // The newer of two verified finals wins; one with an error code never does.
    const QString other = rel + QStringLiteral("/final2");
    writeFile(data(other), "p2");
    const qint64 newer = addArtifact(file, KivsArtifactType::Final, other, KivsArtifactState::Verified,
                                     KivsManifestState::Verified);
    ASSERT_TRUE(s.resolveReadableArtifact(file, {KivsArtifactType::Final}, &loc, &err));
    EXPECT_EQ(loc.artifactId, newer);
    // The newer file is still on disk and its row still verified, so the error code alone sends
    // the choice back to the older final.
    exec(QStringLiteral("UPDATE content_artifact SET error_code='artifact_bytes_missing' WHERE id=?"), {newer});
    ASSERT_TRUE(s.resolveReadableArtifact(file, {KivsArtifactType::Final}, &loc, &err));
    EXPECT_EQ(loc.artifactId, fin);

    // A directory is never a readable copy, nor is a file reached through a link.
    ASSERT_TRUE(s.resolveReadableArtifact(file, {KivsArtifactType::Chunk}, &loc, &err));
    // The call itself returned true: finding no readable copy is a normal answer, and callers have
    // to check found as well as the result.
    EXPECT_FALSE(loc.found);
    QFile::remove(data(finalRel));
    // The link leads to a real file inside the root and is refused all the same. The other final
    // is already out through its error code, so none is left.
    link(data(other), data(finalRel));
    ASSERT_TRUE(s.resolveReadableArtifact(file, {KivsArtifactType::Final}, &loc, &err));
    EXPECT_FALSE(loc.found);

    // An empty preference list is a faulty request, so it returns false with an error, unlike a
    // search that finds nothing.
    EXPECT_FALSE(s.resolveReadableArtifact(file, {}, &loc, &err));
    EXPECT_EQ(err.toStdString(), "content_artifact_resolution_request_invalid");
}

TEST_F(ContentArtifacts, ReadableCopyIsNotServedThroughALinkedParentDirectory)
{
    // The task directory is replaced by a link to a directory outside the data root that holds a
    // file where the final copy would be.
    const QString finalRel = rel + QStringLiteral("/final");
    // Registration comes before the link is made, because the ledger refuses a locator whose
    // parent directory is a link.
    const qint64 fin = addArtifact(file, KivsArtifactType::Final, finalRel, KivsArtifactState::Verified,
                                   KivsManifestState::Verified);
    writeFile(outside() + QStringLiteral("/F/final"), "secret");
    const QString fileDirPath = data(rel);
    // The real directory has to go first, since a link cannot be created at a path that is still
    // taken.
    QDir(fileDirPath).removeRecursively();
    link(outside() + QStringLiteral("/F"), fileDirPath);

    KivsContentArtifactLocation loc;
    ASSERT_TRUE(ledger().resolveReadableArtifact(file, {KivsArtifactType::Final}, &loc));
    EXPECT_FALSE(loc.found) << "artifact " << fin << " resolved outside the data root";
}
