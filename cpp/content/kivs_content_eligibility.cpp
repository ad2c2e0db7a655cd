// Artifact eligibility: may this artifact's bytes be released now, and if not, what protects
// it. Only reads; a query that fails becomes a protection reason of its own.
#include "content/kivs_content_internal.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_reclaim.h"

#include <QJsonArray>

using namespace kivscontent;

namespace {

// The facts of one artifact, read by one statement.
struct Facts {
    qint64 version = 0;
    // The stored text is kept beside the parsed type: equivalentCopies() binds it, and the result
    // reports it even when the type is unknown to this code.
    QString typeText;
    std::optional<KivsArtifactType> type;
    qint64 physicalSize = 0;
    // An empty optional equals no enumerator, so is() and manifestIs() answer false for every
    // state they are asked about when the stored text could not be parsed.
    std::optional<KivsManifestState> manifest;
    std::optional<KivsArtifactState> state;
    bool soleRetrySource = false;
    qint64 objectId = 0;
    // 0 when the artifact belongs to no file; applyTypeRules() then never regards the file as
    // finished.
    qint64 filePk = 0;
    QString sha256;
    KivsTaskStatus fileStatus = KivsTaskStatus::Other;
    KivsTaskStatus taskStatus = KivsTaskStatus::Other;
    // Also true when no task row was joined, but dstNode is then empty and crossNodeAckPending()
    // stays false.
    bool ackMissing = true;
    QString dstNode;
    QString localNode;
    bool legalHold = false;
    // Status of the newest matching archive record, empty when there is none. An archive artifact
    // also matches through its file, other types only through the record's artifact ids.
    QString archiveStatus;
    // This and contentClearedAt stay QVariant so that NULL, which the attachment rules treat as a
    // case of its own, is not mistaken for time 0.
    QVariant materialExpiresAt;
    QVariant contentClearedAt;
    qint64 storageWaitDeadline = 0;
    QString storageBlockCode;

    bool is(KivsArtifactState s) const { return state == s; }
    bool manifestIs(KivsManifestState m) const { return manifest == m; }
    // A cross-node task whose destination has not acknowledged the transfer yet.
    bool crossNodeAckPending() const { return !dstNode.isEmpty() && dstNode != localNode && ackMissing; }
    // A task the sweep ended because its storage wait ran out: it is not retried, and its
    // destination never acknowledges it.
    bool storageWaitEnded(qint64 now) const
    {
        // All four conditions are needed. With a deadline of 500 and a block code set, a failed
        // task counts as ended from second 500 on; a deadline of 0 means none was set, and a task
        // that failed for another reason has no block code to show.
        return taskStatus == KivsTaskStatus::Failed && storageWaitDeadline > 0 && storageWaitDeadline <= now
               && !storageBlockCode.isEmpty();
    }
    // A reclaimable output that nothing will retry.
    bool abandonedOutput() const
    {
        return is(KivsArtifactState::Reclaimable) && manifestIs(KivsManifestState::Abandoned) && !soleRetrySource;
    }
};

// evaluateArtifact() reads these columns by position, so a column added or moved here must be
// moved there too. The LEFT JOINs keep an artifact without file or task in the result, with
// COALESCE giving the empty defaults. The three approval subqueries use the same order, so they
// describe the same, newest material row.
const QString kFactsSql = QStringLiteral(
    "SELECT a.version, a.artifact_type, a.physical_size, COALESCE(a.manifest_state, ''), a.state, "
    "a.sole_retry_source, a.content_object_id, COALESCE(a.file_pk, 0), COALESCE(a.sha256, ''), "
    "COALESCE(f.status, ''), COALESCE(t.status, ''), CASE WHEN t.xfer_ack_at IS NULL THEN 1 ELSE 0 END, "
    "COALESCE(t.dst_node, ''), COALESCE(t.local_node, ''), "
    "COALESCE((SELECT m.legal_hold FROM approval_material m WHERE m.content_object_id=a.content_object_id "
    "ORDER BY m.id DESC LIMIT 1), 0), "
    "COALESCE((SELECT r.status FROM file_archive_record r WHERE r.archive_artifact_id=a.id OR "
    "r.capture_artifact_id=a.id OR (a.artifact_type='archive' AND a.file_pk IS NOT NULL AND r.file_pk=a.file_pk) "
    "ORDER BY r.id DESC LIMIT 1), ''), "
    "(SELECT m.material_expires_at FROM approval_material m WHERE m.content_object_id=a.content_object_id "
    "ORDER BY m.id DESC LIMIT 1), "
    "(SELECT m.content_cleared_at FROM approval_material m WHERE m.content_object_id=a.content_object_id "
    "ORDER BY m.id DESC LIMIT 1), "
    "COALESCE(t.storage_wait_deadline_at, 0), COALESCE(t.storage_block_code, '') "
    "FROM content_artifact a LEFT JOIN task_file f ON f.id=a.file_pk LEFT JOIN task t ON t.id=f.task_pk "
    "WHERE a.id=?");

// Runs the follow-up counts for one artifact and collects the reasons that protect it. It keeps a
// reference to the facts, which must therefore outlive it. An empty list at the end means the
// artifact may be released.
class Evaluation {
public:
    Evaluation(QSqlDatabase db, const Facts &f, qint64 artifactId, qint64 now)
        : m_db(db), m_f(f), m_id(artifactId), m_now(now)
    {
    }

    // A single-row COUNT; nullopt when the statement failed or gave no row.
    std::optional<qint64> count(const QString &sql, const QVariantList &binds) const
    {
        // The two outcomes must stay apart: 0 is an answer that can release bytes, while nullopt
        // has to end as a protection reason in the caller.
        CachedSql q(m_db, sql, binds);
        if (!q.ok() || !q.next())
            return std::nullopt;
        return q.value(0).toLongLong();
    }

    std::optional<qint64> liveLeases() const
    {
        // A lease without an artifact id covers every artifact of the content object, one with an
        // id only that artifact. A lease whose expires_at equals the current time no longer
        // counts, which matches the expiry sweep's own boundary.
        return count(QStringLiteral("SELECT COUNT(*) FROM processing_lease WHERE content_object_id=? AND "
                                    "state='active' AND expires_at>? AND (artifact_id IS NULL OR artifact_id=?)"),
                     {m_f.objectId, m_now, m_id});
    }

    std::optional<qint64> liveReferences(bool exceptArchive) const
    {
        // A reference without an expiry counts for as long as it is active. With exceptArchive the
        // extra condition replaces %1, so an archive's own hold on the object does not protect the
        // artifact being judged.
        return count(QStringLiteral("SELECT COUNT(*) FROM content_reference WHERE content_object_id=? AND active=1 "
                                    "AND (expires_at IS NULL OR expires_at>?)%1")
                         .arg(exceptArchive ? QStringLiteral(" AND reference_type<>'archive'") : QString()),
                     {m_f.objectId, m_now});
    }

    std::optional<qint64> durableOutputs() const
    {
        // Counts over the whole content object, not just this artifact's file. Both the artifact
        // state and its manifest must be settled before an output counts as a replacement for
        // chunks.
        return count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE content_object_id=? AND "
                                    "artifact_type IN ('final','cipher') AND state IN ('durable','verified') AND "
                                    "manifest_state IN ('committed','verified')"),
                     {m_f.objectId});
    }

    std::optional<qint64> equivalentCopies() const
    {
        // Without a hash nothing can be shown to be equal, and two artifacts that both lack one
        // must not pass as copies. The answer is a plain 0, not a failed read, so it adds no
        // reason.
        if (m_f.sha256.isEmpty())
            return 0;
        return count(QStringLiteral("SELECT COUNT(*) FROM content_artifact WHERE content_object_id=? AND id<>? AND "
                                    "artifact_type=? AND physical_size=? AND sha256=? AND state IN "
                                    "('durable','verified') AND manifest_state IN ('committed','verified')"),
                     {m_f.objectId, m_id, m_f.typeText, m_f.physicalSize, m_f.sha256});
    }

    std::optional<qint64> archiveRetrySources() const
    {
        // Other artifacts an archive could be made from again. A capture counts only while it is
        // flagged as the sole retry source; a final or cipher counts either way.
        return count(QStringLiteral(
                         "SELECT COUNT(*) FROM content_artifact WHERE content_object_id=? AND id<>? AND state IN "
                         "('durable','verified') AND manifest_state IN ('committed','verified') AND "
                         "((artifact_type='capture' AND sole_retry_source=1) OR artifact_type IN ('final','cipher'))"),
                     {m_f.objectId, m_id});
    }

    std::optional<qint64> pendingArchiveRecords() const
    {
        // Looks at every record of the file, not just the newest as archiveStatus does, so one
        // older unfinished record is enough to hold the bytes.
        return count(QStringLiteral("SELECT COUNT(*) FROM file_archive_record WHERE file_pk=? AND status NOT IN "
                                    "('success','skipped')"),
                     {m_f.filePk});
    }

    // Adds `failed` when the count could not be read, `found` when it is above 0.
    void protectIfAny(const std::optional<qint64> &n, const char *failed, const char *found)
    {
        // A failed read protects the artifact just as a positive count does, under its own reason,
        // so a database error never leads to a release.
        if (!n)
            add(failed);
        else if (*n > 0)
            add(found);
    }

    // Repeats are allowed here, since several checks can give the same reason; evaluateArtifact()
    // drops them when it fills the result.
    void add(const char *reason) { m_reasons << QLatin1String(reason); }
    void remove(const char *reason) { m_reasons.removeAll(QLatin1String(reason)); }
    QStringList &reasons() { return m_reasons; }

private:
    QSqlDatabase m_db;
    const Facts &m_f;
    qint64 m_id;
    qint64 m_now;
    QStringList m_reasons;
};

// The rules of the artifact's type, after the checks common to every type.
void applyTypeRules(Evaluation &e, const Facts &f, qint64 now, KivsReclaimAction *action)
{
    // The action is set whether or not the artifact is protected: it says how the bytes would go,
    // and the reasons say whether they may. A file counts as finished only when the artifact has
    // one.
    const bool fileFinished = f.filePk > 0 && f.fileStatus == KivsTaskStatus::Finished;
    if (!f.type) {
        // A type this code does not know: released only once marked and owned by nobody.
        *action = KivsReclaimAction::DeletePath;
        e.protectIfAny(e.liveReferences(false), "reference_query_failed", "active_business_reference");
        if (!f.is(KivsArtifactState::Reclaimable))
            e.add("artifact_not_marked_reclaimable");
        return;
    }
    switch (*f.type) {
    case KivsArtifactType::Archive:
        // A successful archive is kept for good: besides the reason, its action is None, so the
        // result names no way to remove it. The rules below apply only to archives without that
        // success.
        if (f.archiveStatus == QLatin1String("success")) {
            e.add("archive_permanent_retention");
            *action = KivsReclaimAction::None;
            break;
        }
        *action = KivsReclaimAction::DeletePath;
        if (!f.is(KivsArtifactState::Reclaimable))
            e.add("uncommitted_archive_not_released");
        if (!f.manifestIs(KivsManifestState::Abandoned))
            e.add("uncommitted_archive_manifest_active");
        {
            // Here the sense is reversed and protectIfAny() does not fit: a count of 0 protects,
            // because this artifact may then be the last thing the archive can be rebuilt from.
            const auto sources = e.archiveRetrySources();
            if (!sources)
                e.add("archive_retry_source_query_failed");
            else if (*sources == 0)
                e.add("archive_retry_source_missing");
        }
        break;

    case KivsArtifactType::Chunk: {
        *action = KivsReclaimAction::DeleteTree;
        const auto durable = e.durableOutputs();
        if (!durable)
            e.add("durable_output_query_failed");
        // A failed count reads as no durable output, so the stricter branches below apply on top
        // of the reason already added.
        const bool hasDurableOutput = durable && *durable > 0;
        // Taking the reason back works only because the common checks ran first. For example, a
        // marked chunk directory with a building manifest arrives with manifest_not_committed,
        // loses it here, and is eligible if no lease, retry flag or reference holds it.
        if (f.taskStatus == KivsTaskStatus::Cancelled || f.fileStatus == KivsTaskStatus::Cancelled) {
            // A cancelled upload's chunks are released once marked; their manifest never completes.
            if (f.is(KivsArtifactState::Reclaimable))
                e.remove("manifest_not_committed");
            else
                e.add("cancelled_upload_not_released");
            // Once a durable output exists the references no longer depend on the chunks, so they
            // are asked about only without one.
            if (!hasDurableOutput)
                e.protectIfAny(e.liveReferences(false), "reference_query_failed", "active_business_reference");
            break;
        }
        // Chunks let go by their file (a deleted library file, a task its retention ended) that no
        // owner holds any more are read by nothing again: no finalisation completes or retries
        // them, and their file's outputs may already be gone with the same owners, so waiting for
        // a finished file or a durable output would keep them for ever.
        if (f.abandonedOutput()) {
            // Archive references count as owners here too. When an owner is left, or the count
            // failed, control falls through to the ordinary rules below instead of leaving the
            // switch.
            const auto owners = e.liveReferences(false);
            if (!owners) {
                e.add("reference_query_failed");
            } else if (*owners == 0) {
                if (!f.storageWaitEnded(now) && f.crossNodeAckPending())
                    e.add("cross_node_ack_pending");
                break;
            }
        }
        if (!fileFinished)
            e.add("upload_or_finalize_not_complete");
        if (!hasDurableOutput)
            e.add("durable_output_missing");
        if (!f.storageWaitEnded(now) && f.crossNodeAckPending())
            e.add("cross_node_ack_pending");
        break;
    }

    case KivsArtifactType::Final:
    case KivsArtifactType::Cipher: {
        *action = KivsReclaimAction::DeletePath;
        // Abandoned already includes the reclaimable mark and the absence of the retry flag; a
        // copy alone proves neither, which is why the condition below tests the mark again.
        const bool abandoned = f.abandonedOutput();
        const auto copies = e.equivalentCopies();
        if (!copies)
            e.add("equivalent_artifact_query_failed");
        const bool hasCopy = copies && *copies > 0;
        // A task that ended (cancelled, also by its approval, or out of storage-wait time) and has
        // let go of its bytes never finishes its file nor gets its acknowledgement: waiting for
        // either would keep the bytes, and their quota, for ever.
        const bool taskEnded = f.is(KivsArtifactState::Reclaimable)
                               && (f.taskStatus == KivsTaskStatus::Cancelled || f.storageWaitEnded(now));
        // A marked artifact that is abandoned or has an equal copy skips these checks, since
        // nothing depends on this one any more. Example: marked, one copy, two live references
        // gives no reference reason, yet the archive and manifest checks below still apply unless
        // it is abandoned.
        if (!(f.is(KivsArtifactState::Reclaimable) && (abandoned || hasCopy))) {
            e.protectIfAny(e.liveReferences(true), "reference_query_failed", "active_business_reference");
            if (!fileFinished && !taskEnded)
                e.add("finalized_file_state_missing");
            if (f.crossNodeAckPending() && !taskEnded)
                e.add("cross_node_ack_pending");
        }
        // Asked before the abandoned exit, so a failed read protects even an abandoned output,
        // while records that are merely pending do not.
        const auto pending = e.pendingArchiveRecords();
        if (!pending)
            e.add("archive_retry_state_query_failed");
        if (abandoned)
            break;
        if (pending && *pending > 0)
            e.add("archive_retry_pending");
        if (!(f.manifest && kivsManifestCommitted(*f.manifest)))
            e.add("manifest_not_committed");
        // A state text that could not be parsed is tested as Unknown, because the common checks
        // compare against named states and do not match an empty optional.
        if (!kivsArtifactStateHoldsBytes(f.state.value_or(KivsArtifactState::Unknown)))
            e.add("artifact_not_reclaimable");
        break;
    }

    case KivsArtifactType::Prepared:
    case KivsArtifactType::Plain:
    case KivsArtifactType::Preview:
        *action = KivsReclaimAction::DeletePath;
        // The mark alone decides. The expiry sweep sets it on these types once no live lease
        // covers them, whatever references remain, so references are not asked about here.
        if (!f.is(KivsArtifactState::Reclaimable))
            e.add(f.type == KivsArtifactType::Preview ? "preview_not_released" : "prepared_not_released");
        break;

    case KivsArtifactType::Capture:
        *action = KivsReclaimAction::DeletePath;
        // A successful archive record is enough without the reclaimable mark. An abandoned capture
        // needs no record, but one still flagged as sole retry source is not abandoned and is held
        // by the common check as well.
        if (!f.abandonedOutput() && f.archiveStatus != QLatin1String("success"))
            e.add("archive_not_verified");
        break;

    case KivsArtifactType::ApprovalAttachment:
        *action = KivsReclaimAction::ClearSqlite;
        if (f.legalHold)
            e.add("approval_attachment_legal_hold");
        // NULL covers both a material without an expiry and an attachment with no material row;
        // neither proves that retention is over. With an expiry of 1000 the attachment is held
        // through second 999, in step with the sweep.
        if (f.materialExpiresAt.isNull())
            e.add("approval_attachment_retention_unknown");
        else if (now < f.materialExpiresAt.toLongLong())
            e.add("approval_attachment_retention_active");
        if (!f.is(KivsArtifactState::Reclaimable))
            e.add("approval_attachment_not_released");
        // Content that was cleared once leaves nothing to reclaim, and this reason keeps the
        // attachment from being offered again.
        if (!f.contentClearedAt.isNull())
            e.add("approval_attachment_already_cleared");
        e.protectIfAny(e.liveReferences(false), "reference_query_failed", "active_business_reference");
        break;
    }
}

} // namespace

QJsonObject KivsArtifactEligibility::toJson() const
{
    return QJsonObject{{QStringLiteral("artifactId"), artifactId},
                       {QStringLiteral("artifactVersion"), artifactVersion},
                       {QStringLiteral("eligible"), eligible},
                       {QStringLiteral("artifactType"), artifactType},
                       {QStringLiteral("candidateBytes"), candidateBytes},
                       {QStringLiteral("protectedReasons"), QJsonArray::fromStringList(protectedReasons)},
                       {QStringLiteral("reclaimAction"), kivsContentText(reclaimAction)}};
}

// Loads the facts, applies the common checks, then the rules of the type, and turns the collected
// reasons into the verdict. When the facts cannot be read, the result carries just the id and the
// one reason. Nothing is written, so the answer holds only for the moment it was made.
KivsArtifactEligibility KivsContentReclaim::evaluateArtifact(qint64 artifactId) const
{
    KivsArtifactEligibility out;
    out.artifactId = artifactId;

    Facts f;
    {
        CachedSql q(m_db, kFactsSql, {artifactId});
        if (!q.ok()) {
            out.protectedReasons << QStringLiteral("eligibility_query_failed");
            return out;
        }
        if (!q.next()) {
            out.protectedReasons << QStringLiteral("artifact_missing");
            return out;
        }
        f.version = q.value(0).toLongLong();
        f.typeText = q.value(1).toString();
        f.type = kivsArtifactTypeFromText(f.typeText);
        f.physicalSize = q.value(2).toLongLong();
        f.manifest = kivsManifestStateFromText(q.value(3).toString());
        f.state = kivsArtifactStateFromText(q.value(4).toString());
        f.soleRetrySource = q.value(5).toLongLong() != 0;
        f.objectId = q.value(6).toLongLong();
        f.filePk = q.value(7).toLongLong();
        f.sha256 = q.value(8).toString();
        f.fileStatus = kivsParseTaskStatus(q.value(9).toString());
        f.taskStatus = kivsParseTaskStatus(q.value(10).toString());
        f.ackMissing = q.value(11).toLongLong() != 0;
        f.dstNode = q.value(12).toString();
        f.localNode = q.value(13).toString();
        f.legalHold = q.value(14).toLongLong() != 0;
        f.archiveStatus = q.value(15).toString();
        f.materialExpiresAt = q.value(16);
        f.contentClearedAt = q.value(17);
        f.storageWaitDeadline = q.value(18).toLongLong();
        f.storageBlockCode = q.value(19).toString();
    }
    out.artifactVersion = f.version;
    out.artifactType = f.typeText;
    out.candidateBytes = f.physicalSize;
    // One clock reading serves leases, references, deadlines and retention, so that no two checks
    // of the same evaluation disagree about what has lapsed.
    const qint64 now = kivsNowSecs();
    Evaluation e(m_db, f, artifactId, now);

    // Common to every type.
    if (f.is(KivsArtifactState::Deleted) || f.is(KivsArtifactState::Deleting))
        e.add("artifact_not_available");
    if (f.is(KivsArtifactState::Unknown) || f.is(KivsArtifactState::Failed))
        e.add("artifact_state_unknown");
    if (f.manifestIs(KivsManifestState::Unknown) || f.manifestIs(KivsManifestState::Building))
        e.add("manifest_not_committed");
    // No type rule takes this reason back, so the flag holds even an artifact that is marked
    // reclaimable or abandoned.
    if (f.soleRetrySource)
        e.add("sole_archive_retry_source");
    e.protectIfAny(e.liveLeases(), "lease_query_failed", "active_processing_or_transfer_lease");

    applyTypeRules(e, f, now, &out.reclaimAction);

    // The order of discovery is kept, common reasons first. A final output can get
    // manifest_not_committed from both the common checks and its own rules, and is reported with
    // it once.
    for (const QString &r : e.reasons()) {
        if (!out.protectedReasons.contains(r))
            out.protectedReasons << r;
    }
    // Eligibility is derived from the list alone, so a new check needs only to add a reason to
    // take effect.
    out.eligible = out.protectedReasons.isEmpty();
    return out;
}
