// The release decision of one artifact: every protection reason, in order, as a table of cases.
#include "kivs_content_fixture.h"

#include <QDateTime>
#include <QJsonArray>

#include <functional>

using namespace kivscontenttest;

namespace {

// These tests build the database rows around one artifact, ask the reclaim service whether it may
// be released, and compare the reasons, their order and the reclaim action. The helpers insert
// most rows directly, so a case can combine states, owners, leases and archive records freely.
// They share one running number that keeps generated ids and keys distinct. A case first creates
// its file, then adds what should hold or free the artifact, and returns the artifact's id. The
// evaluation is expected to read only, and to turn a failed lookup into a protecting reason.
class Eligibility : public ContentDb {
public:
    // A registered task file whose owners are all revoked, so a case adds only what it needs.
    qint64 file(const QVariantMap &taskOver = {}, const QVariantMap &fileOver = {})
    {
        // Registering the file leaves references that would hold its artifacts. They are switched
        // off here, so a case that wants an owner must call ref() after file(), not before.
        const qint64 f = addRegisteredFile(addTask(taskOver), fileOver);
        exec(QStringLiteral("UPDATE content_reference SET active=0 WHERE file_pk=?"), {f});
        return f;
    }
    qint64 chunkOf(qint64 f) const
    {
        // The chunk row comes from registering the file, so cases about chunks alter this row with
        // an UPDATE instead of adding another through art().
        return value(QStringLiteral("SELECT id FROM content_artifact WHERE file_pk=? AND artifact_type='chunk'"), {f})
            .toLongLong();
    }
    qint64 art(qint64 f, const char *type, const char *state, const char *manifest, const QVariantMap &over = {})
    {
        // Values in over replace or extend the defaults, as with a stored hash. Braced lists are
        // evaluated left to right, so the id and the path get the same number: when seq is 3, they
        // are CA-T4 and x/4. No file is written at that path.
        return insert(QStringLiteral("content_artifact"),
                      with({{"artifact_id", QStringLiteral("CA-T%1").arg(++seq)}, {"content_object_id", objectOf(f)},
                            {"corp_id", "corp"}, {"tenant_id", 7}, {"file_pk", f}, {"artifact_type", type},
                            {"relative_path", QStringLiteral("x/%1").arg(seq)}, {"volume_role", "data"},
                            {"state", state}, {"manifest_state", manifest}, {"physical_size", 5}, {"created_at", 1},
                            {"updated_at", 1}},
                           over));
    }
    // An artifact of 0 stores a null artifact_id, which makes the lease cover the whole content
    // object. The end is counted in seconds from now, so -1 gives a lease that is already over
    // while its state may still say active.
    void lease(qint64 object, qint64 artifact, qint64 endFromNow, const char *state = "active")
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        insert(QStringLiteral("processing_lease"),
               {{"lease_id", QStringLiteral("CL-T%1").arg(++seq)}, {"content_object_id", object},
                {"artifact_id", artifact > 0 ? QVariant(artifact) : QVariant()}, {"corp_id", "corp"}, {"tenant_id", 7},
                {"lease_type", "download"}, {"state", state}, {"expires_at", now + endFromNow}, {"created_at", now},
                {"updated_at", now}});
    }
    // The reference hangs on the content object alone, with no file_pk. Without an expiry it
    // stores null and holds without an end.
    void ref(qint64 object, const char *type, QVariant expires = {})
    {
        insert(QStringLiteral("content_reference"),
               {{"reference_id", QStringLiteral("CR-T%1").arg(++seq)}, {"content_object_id", object},
                {"corp_id", "corp"}, {"tenant_id", 7}, {"reference_type", type},
                {"reference_key", QStringLiteral("k%1").arg(seq)}, {"active", 1}, {"expires_at", expires},
                {"created_at", 1}, {"updated_at", 1}});
    }
    // The two artifact ids tie the record to its archive copy or its capture copy. A 0 is stored
    // as null, meaning that the record names no such copy.
    void archiveRecord(qint64 f, const char *status, qint64 archiveArtifact = 0, qint64 captureArtifact = 0)
    {
        insert(QStringLiteral("file_archive_record"),
               {{"archive_id", QStringLiteral("AR%1").arg(++seq)}, {"corp_id", "corp"}, {"tenant_id", 7},
                {"file_pk", f}, {"task_id", QStringLiteral("T%1").arg(seq)}, {"file_id", "F1"}, {"file_name", "a"},
                {"src_node", cfg.nodeId}, {"archive_root", cfg.archive.rootDir}, {"status", status},
                {"archive_artifact_id", archiveArtifact > 0 ? QVariant(archiveArtifact) : QVariant()},
                {"capture_artifact_id", captureArtifact > 0 ? QVariant(captureArtifact) : QVariant()},
                {"created_at", 1}, {"updated_at", 1}});
    }
    // An approval attachment held in the database, with its material row.
    qint64 attachment(const char *state, int legalHold, QVariant expires, QVariant cleared)
    {
        // An attachment belongs to no task file, so it gets a content object of its own, which
        // links the material row to the artifact row.
        const qint64 object = insert(QStringLiteral("content_object"),
                                     {{"object_id", QStringLiteral("CO-T%1").arg(++seq)}, {"corp_id", "corp"},
                                      {"tenant_id", 7}, {"origin_kind", "approval_material"}, {"created_at", 1},
                                      {"updated_at", 1}});
        // The number is not advanced here, so the object and its material share it: CO-T1 goes
        // with M1.
        insert(QStringLiteral("approval_material"),
               {{"corp_id", "corp"}, {"tenant_id", 7}, {"material_id", QStringLiteral("M%1").arg(seq)},
                {"approval_type", "send"}, {"target_type", "task"}, {"target_id", "T"}, {"material_kind", "attachment"},
                {"content_object_id", object}, {"legal_hold", legalHold}, {"material_expires_at", expires},
                {"content_cleared_at", cleared}, {"content_b64", "QQ=="}, {"created_by", 1}, {"created_at", 1},
                {"updated_at", 1}});
        // The content sits in the material row, not on the volume, so the artifact has an external
        // path and the database volume role where others have a relative path.
        return insert(QStringLiteral("content_artifact"),
                      {{"artifact_id", QStringLiteral("CA-T%1").arg(++seq)}, {"content_object_id", object},
                       {"corp_id", "corp"}, {"tenant_id", 7}, {"artifact_type", "approval_attachment"},
                       {"external_path", QStringLiteral("sqlite:approval_material:%1").arg(seq)},
                       {"volume_role", "database"}, {"physical_accounting", "container"}, {"state", state},
                       {"manifest_state", "verified"}, {"created_at", 1}, {"updated_at", 1}});
    }
};

// An empty list of reasons means that the artifact may be released. The setup is a function
// because ids exist only once a test's database does, while the table is built before any test
// runs.
struct Case {
    const char *name;
    std::function<qint64(Eligibility &)> setup; // returns the artifact to evaluate
    // The comparison is exact, so both a missing reason and a changed order fail the case.
    QStringList reasons;
    // Unset is expected just for an artifact that does not exist. None is a real answer, for a
    // copy that must never be reclaimed.
    KivsReclaimAction action;
};

// Naming another destination node makes the task wait for an acknowledgement, which none of the
// helpers here supplies.
const QVariantMap kCrossNode{{"dst_node", "node-far"}};
const QVariantMap kCancelled{{"status", "C"}};

const Case kCases[] = {
    {"no such artifact", [](Eligibility &) { return qint64(4242); }, {"artifact_missing"}, KivsReclaimAction::Unset},
    {"deleted preview",
     [](Eligibility &w) { return w.art(w.file(), "preview", "deleted", "verified"); },
     {"artifact_not_available", "preview_not_released"},
     KivsReclaimAction::DeletePath},
    {"released prepared copy",
     [](Eligibility &w) { return w.art(w.file(), "prepared", "reclaimable", "verified"); },
     {},
     KivsReclaimAction::DeletePath},
    {"lease on the whole object protects every artifact",
     [](Eligibility &w) {
         const qint64 f = w.file();
         // The 0 leaves the lease without an artifact, so it holds the prepared copy although it
         // never names it.
         w.lease(w.objectOf(f), 0, 600);
         return w.art(f, "prepared", "reclaimable", "verified");
     },
     {"active_processing_or_transfer_lease"},
     KivsReclaimAction::DeletePath},
    {"lease on a sibling does not",
     [](Eligibility &w) {
         const qint64 f = w.file();
         // The lease names the chunk row, so another artifact of the same object stays free.
         w.lease(w.objectOf(f), w.chunkOf(f), 600);
         return w.art(f, "plain", "reclaimable", "verified");
     },
     {},
     KivsReclaimAction::DeletePath},
    {"expired and released leases protect nothing",
     [](Eligibility &w) {
         const qint64 f = w.file();
         // A lease counts only while its state is active and its end lies ahead. The first one
         // fails on time and the second on state, which tests each condition by itself.
         w.lease(w.objectOf(f), 0, -1);
         w.lease(w.objectOf(f), 0, 600, "released");
         return w.art(f, "prepared", "reclaimable", "verified");
     },
     {},
     KivsReclaimAction::DeletePath},
    {"verified archive copy is permanent",
     [](Eligibility &w) {
         const qint64 f = w.file();
         // Even reclaimable and abandoned, the pair that frees other copies, does not free an
         // archive copy named by a successful record.
         const qint64 a = w.art(f, "archive", "reclaimable", "abandoned");
         w.archiveRecord(f, "success", a);
         return a;
     },
     {"archive_permanent_retention"},
     KivsReclaimAction::None},
    {"unfinished archive copy without a retry source",
     [](Eligibility &w) {
         const qint64 f = w.file();
         const qint64 a = w.art(f, "archive", "durable", "verified");
         // The failed record gives no permanent retention, so the copy could go later. For now its
         // state, its manifest and the lack of another retry source each add a reason.
         w.archiveRecord(f, "failed", a);
         return a;
     },
     {"uncommitted_archive_not_released", "uncommitted_archive_manifest_active", "archive_retry_source_missing"},
     KivsReclaimAction::DeletePath},
    {"cancelled upload chunks once marked",
     [](Eligibility &w) {
         const qint64 f = w.file(kCancelled, {{"status", "C"}});
         // The manifest is still building at this point. For a cancelled upload the reclaimable
         // mark is enough, whereas the unmarked case below also reports the manifest.
         w.exec(QStringLiteral("UPDATE content_artifact SET state='reclaimable' WHERE id=?"), {w.chunkOf(f)});
         return w.chunkOf(f);
     },
     {},
     KivsReclaimAction::DeleteTree},
    {"cancelled upload chunks not yet marked",
     [](Eligibility &w) { return w.chunkOf(w.file(kCancelled, {{"status", "R"}})); },
     {"manifest_not_committed", "cancelled_upload_not_released"},
     KivsReclaimAction::DeleteTree},
    {"cancelled upload chunks still owned",
     [](Eligibility &w) {
         const qint64 f = w.file(kCancelled);
         // The new reference is active and has no expiry, so it outweighs both the cancellation
         // and the mark.
         w.ref(w.objectOf(f), "library");
         w.exec(QStringLiteral("UPDATE content_artifact SET state='reclaimable' WHERE id=?"), {w.chunkOf(f)});
         return w.chunkOf(f);
     },
     {"active_business_reference"},
     KivsReclaimAction::DeleteTree},
    {"staging chunks of a finished file with a durable output",
     [](Eligibility &w) {
         const qint64 f = w.file();
         // The chunk row itself stays in staging. A committed manifest, a finished file and a
         // durable final are what free it, not a mark on the row.
         w.exec(QStringLiteral("UPDATE content_artifact SET manifest_state='committed' WHERE id=?"), {w.chunkOf(f)});
         w.art(f, "final", "durable", "committed");
         return w.chunkOf(f);
     },
     {},
     KivsReclaimAction::DeleteTree},
    {"chunks still building",
     [](Eligibility &w) {
         // This differs from the case above only in the manifest, which is left building, so the
         // manifest must be the sole reason.
         const qint64 f = w.file();
         w.art(f, "final", "durable", "committed");
         return w.chunkOf(f);
     },
     {"manifest_not_committed"},
     KivsReclaimAction::DeleteTree},
    {"chunks of an unfinished file without output",
     [](Eligibility &w) {
         const qint64 f = w.file({{"status", "R"}}, {{"status", "R"}});
         // Committing the manifest removes that reason and leaves the two about the unfinished
         // upload and the absent output.
         w.exec(QStringLiteral("UPDATE content_artifact SET manifest_state='committed' WHERE id=?"), {w.chunkOf(f)});
         return w.chunkOf(f);
     },
     {"upload_or_finalize_not_complete", "durable_output_missing"},
     KivsReclaimAction::DeleteTree},
    // Chunks let go by their file (a deleted library file, a task its retention ended).
    {"abandoned chunks nothing owns, of a file that never finished",
     [](Eligibility &w) {
         const qint64 f = w.file({{"status", "W"}}, {{"status", "R"}});
         // Abandoned replaces committed here. Together with the mark and the absence of owners, it
         // waives the demands for a finished upload and a durable output that protected the chunks
         // above.
         w.exec(QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned' WHERE id=?"),
                {w.chunkOf(f)});
         return w.chunkOf(f);
     },
     {},
     KivsReclaimAction::DeleteTree},
    {"abandoned chunks nothing owns, whose file's outputs went first",
     [](Eligibility &w) {
         const qint64 f = w.file();
         w.exec(QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned' WHERE id=?"),
                {w.chunkOf(f)});
         // A deleted output does not count as a durable one, so these chunks go free through being
         // abandoned and not because a copy exists.
         w.art(f, "cipher", "deleted", "committed");
         return w.chunkOf(f);
     },
     {},
     KivsReclaimAction::DeleteTree},
    {"abandoned chunks an owner still holds",
     [](Eligibility &w) {
         const qint64 f = w.file({{"status", "W"}}, {{"status", "R"}});
         // One live owner cancels the waiver and the ordinary chunk rules apply again. The result
         // names the rules that then fail, not the reference itself.
         w.ref(w.objectOf(f), "library");
         w.exec(QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned' WHERE id=?"),
                {w.chunkOf(f)});
         return w.chunkOf(f);
     },
     {"upload_or_finalize_not_complete", "durable_output_missing"},
     KivsReclaimAction::DeleteTree},
    {"abandoned chunks of a cross-node task awaiting acknowledgement",
     [](Eligibility &w) {
         // Abandonment does not replace the other node's answer: the chunks stay while an
         // acknowledgement can still come.
         const qint64 f = w.file(kCrossNode);
         w.exec(QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned' WHERE id=?"),
                {w.chunkOf(f)});
         return w.chunkOf(f);
     },
     {"cross_node_ack_pending"},
     KivsReclaimAction::DeleteTree},
    {"marked chunks that are the archive's only retry source",
     [](Eligibility &w) {
         const qint64 f = w.file({{"status", "W"}}, {{"status", "R"}});
         // Being the only retry source cancels the waiver just as an owner does, and it adds its
         // own reason ahead of the ordinary ones.
         w.exec(QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned', "
                               "sole_retry_source=1 WHERE id=?"),
                {w.chunkOf(f)});
         return w.chunkOf(f);
     },
     {"sole_archive_retry_source", "upload_or_finalize_not_complete", "durable_output_missing"},
     KivsReclaimAction::DeleteTree},
    {"chunks of a cross-node task awaiting acknowledgement",
     [](Eligibility &w) {
         const qint64 f = w.file(kCrossNode);
         // The manifest and the durable final satisfy the other chunk rules, so the
         // acknowledgement is the one thing left to wait for.
         w.exec(QStringLiteral("UPDATE content_artifact SET manifest_state='committed' WHERE id=?"), {w.chunkOf(f)});
         w.art(f, "final", "durable", "committed");
         return w.chunkOf(f);
     },
     {"cross_node_ack_pending"},
     KivsReclaimAction::DeleteTree},
    {"chunks of a cross-node task whose storage wait ran out",
     [](Eligibility &w) {
         // A deadline of 5 passed long ago. With the ended status and the storage block code it
         // shows that the wait is over, so no acknowledgement is required.
         const qint64 f = w.file({{"dst_node", "node-far"}, {"status", "E"}, {"storage_wait_deadline_at", 5},
                                  {"storage_block_code", "storage_volume_write_blocked"}});
         w.exec(QStringLiteral("UPDATE content_artifact SET manifest_state='committed' WHERE id=?"), {w.chunkOf(f)});
         w.art(f, "final", "durable", "committed");
         return w.chunkOf(f);
     },
     {},
     KivsReclaimAction::DeleteTree},
    {"reclaimable final with an equivalent durable copy",
     [](Eligibility &w) {
         const qint64 f = w.file({}, {{"status", "R"}});
         w.ref(w.objectOf(f), "sender");
         // The durable twin with the same hash "ab" makes this final redundant. That lifts both
         // the sender's reference and the unfinished file state, which protect it in the next
         // case.
         w.art(f, "final", "durable", "verified", {{"sha256", "ab"}});
         return w.art(f, "final", "reclaimable", "verified", {{"sha256", "ab"}});
     },
     {},
     KivsReclaimAction::DeletePath},
    {"without a stored hash no copy is equivalent",
     [](Eligibility &w) {
         const qint64 f = w.file({}, {{"status", "R"}});
         w.ref(w.objectOf(f), "sender");
         // Neither row has a hash, and two absent hashes must not count as equal, or a copy with
         // different content could stand in for this one.
         w.art(f, "final", "durable", "verified");
         return w.art(f, "final", "reclaimable", "verified");
     },
     {"active_business_reference", "finalized_file_state_missing"},
     KivsReclaimAction::DeletePath},
    {"an archive reference does not hold a final file",
     [](Eligibility &w) {
         const qint64 f = w.file();
         w.ref(w.objectOf(f), "archive");
         // This reference is still flagged active, so its expiry at 5 is what stops it from
         // holding the file. The archive reference has no expiry and is ignored for its type.
         w.ref(w.objectOf(f), "receiver", 5); // ended long ago
         // The final is durable and not marked reclaimable, yet it may go: once the file is
         // finished and nothing holds it, no mark is needed.
         return w.art(f, "final", "durable", "verified");
     },
     {},
     KivsReclaimAction::DeletePath},
    {"final still being built",
     [](Eligibility &w) { return w.art(w.file(), "final", "staging", "building"); },
     {"manifest_not_committed", "artifact_not_reclaimable"},
     KivsReclaimAction::DeletePath},
    {"final the archive still needs",
     [](Eligibility &w) {
         const qint64 f = w.file();
         // A queued record names no copy yet, so the archive may still have to read this cipher.
         w.archiveRecord(f, "queued");
         return w.art(f, "cipher", "durable", "verified");
     },
     {"archive_retry_pending"},
     KivsReclaimAction::DeletePath},
    {"abandoned final whatever the archive does",
     [](Eligibility &w) {
         const qint64 f = w.file({}, {{"status", "E"}});
         w.archiveRecord(f, "queued");
         // The abandoned manifest lifts two protections at once, the pending archive and the file
         // that ended without finishing.
         return w.art(f, "final", "reclaimable", "abandoned");
     },
     {},
     KivsReclaimAction::DeletePath},
    {"final of a cross-node task awaiting acknowledgement",
     [](Eligibility &w) { return w.art(w.file(kCrossNode), "final", "durable", "verified"); },
     {"cross_node_ack_pending"},
     KivsReclaimAction::DeletePath},
    // Ended tasks: the file never finishes and no acknowledgement comes, so released bytes go.
    {"released cipher of a send its approver rejected",
     [](Eligibility &w) { return w.art(w.file(kCancelled, kCancelled), "cipher", "reclaimable", "verified"); },
     {},
     KivsReclaimAction::DeletePath},
    {"released final of a cancelled cross-node send",
     [](Eligibility &w) {
         // Only the task is cancelled and the file keeps its default status. That already ends the
         // wait for the other node, which holds the durable final above.
         return w.art(w.file({{"dst_node", "node-far"}, {"status", "C"}}), "final", "reclaimable", "verified");
     },
     {},
     KivsReclaimAction::DeletePath},
    {"released final of a cross-node send whose storage wait ran out",
     [](Eligibility &w) {
         // The fields that end the wait for chunks, which are status, deadline and block code, end
         // it for a final as well.
         return w.art(w.file({{"dst_node", "node-far"}, {"status", "E"}, {"storage_wait_deadline_at", 5},
                              {"storage_block_code", "storage_volume_write_blocked"}}),
                      "final", "reclaimable", "verified");
     },
     {},
     KivsReclaimAction::DeletePath},
    {"a cancelled send's cipher still held by a reference stays",
     [](Eligibility &w) {
         const qint64 f = w.file(kCancelled, kCancelled);
         // Releasing a cancelled send is not enough while someone still refers to its content.
         w.ref(w.objectOf(f), "sender");
         return w.art(f, "cipher", "reclaimable", "verified");
     },
     {"active_business_reference"},
     KivsReclaimAction::DeletePath},
    {"a cancelled send's cipher not released yet stays",
     [](Eligibility &w) { return w.art(w.file(kCancelled, kCancelled), "cipher", "durable", "verified"); },
     {"finalized_file_state_missing"},
     KivsReclaimAction::DeletePath},
    {"verified capture copy",
     [](Eligibility &w) {
         const qint64 f = w.file();
         const qint64 c = w.art(f, "capture", "durable", "committed");
         // The capture copy goes in the last argument. With the archive verified it has done its
         // work, so it is free while still durable and unmarked.
         w.archiveRecord(f, "success", 0, c);
         return c;
     },
     {},
     KivsReclaimAction::DeletePath},
    {"abandoned capture copy",
     [](Eligibility &w) {
         const qint64 f = w.file();
         // The archive failed, yet an abandoned and reclaimable capture is freed without waiting
         // for a successful record.
         const qint64 c = w.art(f, "capture", "reclaimable", "abandoned");
         w.archiveRecord(f, "failed", 0, c);
         return c;
     },
     {},
     KivsReclaimAction::DeletePath},
    {"capture copy that is the only retry source",
     [](Eligibility &w) {
         const qint64 f = w.file();
         // The flag gives one reason and the failed record another, so clearing the flag alone
         // would not release this copy.
         const qint64 c = w.art(f, "capture", "durable", "verified", {{"sole_retry_source", 1}});
         w.archiveRecord(f, "failed", 0, c);
         return c;
     },
     {"sole_archive_retry_source", "archive_not_verified"},
     KivsReclaimAction::DeletePath},
    {"attachment under hold, without expiry, already cleared",
     [](Eligibility &w) { return w.attachment("verified", 1, QVariant(), 9); },
     {"approval_attachment_legal_hold", "approval_attachment_retention_unknown", "approval_attachment_not_released",
      "approval_attachment_already_cleared"},
     KivsReclaimAction::ClearSqlite},
    {"attachment whose retention runs",
     [](Eligibility &w) { return w.attachment("reclaimable", 0, QDateTime::currentSecsSinceEpoch() + 600, QVariant()); },
     {"approval_attachment_retention_active"},
     KivsReclaimAction::ClearSqlite},
    {"attachment whose retention ends now",
     [](Eligibility &w) { return w.attachment("reclaimable", 0, QDateTime::currentSecsSinceEpoch(), QVariant()); },
     {},
     KivsReclaimAction::ClearSqlite},
    {"a type of another writer",
     [](Eligibility &w) { return w.art(w.file(), "thumbnail", "durable", "verified"); },
     {"artifact_not_marked_reclaimable"},
     KivsReclaimAction::DeletePath},
    {"failed artifact",
     [](Eligibility &w) { return w.art(w.file(), "plain", "failed", "unknown"); },
     {"artifact_state_unknown", "manifest_not_committed", "prepared_not_released"},
     KivsReclaimAction::DeletePath},
};

} // namespace

TEST_F(Eligibility, ReasonsInOrderForEveryKindOfArtifact)
{
    // All cases run in one test body and so share one database. Rows of earlier cases remain, and
    // each case has to rely on its own file and object.
    for (const Case &c : kCases) {
        // The trace adds the case name to each failure in this pass, which the id alone would not
        // explain.
        SCOPED_TRACE(c.name);
        const qint64 id = c.setup(*this);
        // The snapshot has to follow the setup, which writes rows, and precede the evaluation,
        // which must not.
        const QString before = snapshot();
        const KivsArtifactEligibility e = reclaim().evaluateArtifact(id);
        EXPECT_EQ(snapshot().toStdString(), before.toStdString()) << "evaluation wrote";
        EXPECT_EQ(e.artifactId, id);
        EXPECT_EQ(e.protectedReasons, c.reasons);
        EXPECT_EQ(e.eligible, c.reasons.isEmpty());
        // The action is filled in even for a protected artifact, as the deleted preview shows, so
        // a caller must check eligible before acting on it.
        EXPECT_EQ(e.reclaimAction, c.action);
        // A missing artifact has no row whose version and size could be compared.
        if (c.action != KivsReclaimAction::Unset) {
            EXPECT_EQ(e.artifactVersion, version(id));
            EXPECT_EQ(e.candidateBytes, col("content_artifact", id, "physical_size").toLongLong());
        }
    }
}

TEST_F(Eligibility, MissingArtifactRecordIsEmptyAndItsJsonComplete)
{
    const KivsArtifactEligibility e = reclaim().evaluateArtifact(4242);
    EXPECT_EQ(e.artifactVersion, 0);
    EXPECT_EQ(e.candidateBytes, 0);
    EXPECT_TRUE(e.artifactType.isEmpty());
    const QJsonObject j = e.toJson();
    EXPECT_EQ(j.value(QStringLiteral("artifactId")).toInteger(), 4242);
    // The fallback is true, so a missing key fails the check instead of passing as false.
    EXPECT_FALSE(j.value(QStringLiteral("eligible")).toBool(true));
    EXPECT_EQ(j.value(QStringLiteral("reclaimAction")).toString().toStdString(), "");
    EXPECT_EQ(j.value(QStringLiteral("protectedReasons")).toArray(), QJsonArray{QStringLiteral("artifact_missing")});
}

TEST_F(Eligibility, AFailingCountProtectsInsteadOfFailing)
{
    const qint64 f = file();
    // The table above shows this combination to be free of reasons, so any reason found here must
    // come from the failing count.
    const qint64 id = art(f, "prepared", "reclaimable", "verified");
    // The lease table is gone: its count fails and becomes a reason of its own.
    exec(QStringLiteral("ALTER TABLE processing_lease RENAME TO processing_lease_away"));
    const KivsArtifactEligibility e = reclaim().evaluateArtifact(id);
    // The table is only renamed, so it can be put back before the checks run, whatever their
    // outcome.
    exec(QStringLiteral("ALTER TABLE processing_lease_away RENAME TO processing_lease"));
    // An unreadable lease table could hide a running transfer, so the failure has to protect the
    // artifact and not read as zero leases.
    EXPECT_EQ(e.protectedReasons, QStringList{QStringLiteral("lease_query_failed")});
    EXPECT_FALSE(e.eligible);
}
