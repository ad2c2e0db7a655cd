// KivsContentReclaim: whether an artifact's bytes may go, and their release.
//
// Writes the release columns of content_artifact (state, version, size, error), clears the
// attachment bytes of approval_material, records maintenance_cleanup_item rows for a legacy
// clean-up run, and, in the expiry pass, ends lapsed processing_lease rows and content_reference
// rows. Reads every table that can protect bytes (references, leases, task and file states,
// archive records, approval materials).
//
// Built per unit of work from the configuration and the caller's connection, like
// KivsContentLedger, whose path rules it uses.
//
// Bytes on disk: every removal stays strictly below the data root or, for archive locators, the
// archive root. Removal opens the managed root once and walks below it one component at a time
// without following symbolic links, so a link on the way (a linked parent directory, a link inside
// a tree, a swap between check and removal) never leads outside the root. Call the operations that
// remove bytes (reclaimArtifact, convergeFile, convergeTask) outside a write transaction: the
// "deleting" mark is then committed durably before any byte goes. Inside a caller's transaction
// the mark commits with the caller; if the caller rolls back, the next reclaim or inventory scan
// finds the bytes gone and records it.
//
// Failures are values: false with "<code>" or "<code>:<database text>" in the optional `err`. A
// protected artifact is never an error: reclaimArtifact answers true with the reasons in the
// eligibility record.
#pragma once

#include "base/kivs_config.h"
#include "content/kivs_content_values.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// The release decision of one artifact. A fresh record is all zero, false and empty.
struct KivsArtifactEligibility {
    qint64 artifactId = 0;        // the evaluated content_artifact.id (set even when missing)
    qint64 artifactVersion = 0;   // version read; 0 when the facts were not read
    bool eligible = false;        // true exactly when no protection reason was found
    QString artifactType;         // artifact_type as stored; empty when not read
    qint64 candidateBytes = 0;    // physical_size a release would free
    QStringList protectedReasons; // in the order found, without duplicates
    KivsReclaimAction reclaimAction = KivsReclaimAction::Unset;

    // "artifactId", "artifactVersion", "eligible", "artifactType", "candidateBytes",
    // "protectedReasons" and "reclaimAction".
    QJsonObject toJson() const;
};

// What a caller that evaluated an artifact earlier (a cleanup plan) expects of it now. Each
// expectation is checked only when given.
struct KivsReclaimExpectation {
    qint64 version = 0;   // above 0 to check
    QString artifactType; // non-empty to check
    QString locatorDigest;
};

class KivsContentReclaim {
public:
    KivsContentReclaim(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsContentReclaim(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Eligibility (read-only; never fails as a call) ----
    KivsArtifactEligibility evaluateArtifact(qint64 artifactId) const;

    // ---- Release and convergence ----
    // Releases the artifact's bytes when it is eligible: version v -> v+1 "deleting" -> v+2
    // "deleted" (or "failed"). With full plan expectations, an artifact found "deleting" at the
    // expected version + 1 is resumed; without them, a "deleting" row left behind by an earlier
    // release that stopped (older than a few minutes) is completed. True when the artifact was
    // handled (released, protected, restored); the record then says what happened.
    bool reclaimArtifact(qint64 artifactId, const QString &cleanupRunId = {},
                         KivsArtifactEligibility *eligibility = nullptr, QString *err = nullptr,
                         qint64 tenantId = 0, const KivsReclaimExpectation &expect = {}) const;
    // Removes the bytes of the artifact named by the record ("approval_material_clear_failed:<db>",
    // "artifact_path_not_managed", "artifact_tree_delete_failed", "artifact_file_delete_failed").
    // A path that no longer exists counts as removed.
    bool deleteArtifactBytes(const KivsArtifactEligibility &record, QString *err = nullptr) const;
    // Reclaims every artifact of a file (chunk, final, cipher, prepared, plain, preview, capture)
    // in id order; stops at the first error.
    bool convergeFile(qint64 filePk, QString *err = nullptr) const;
    bool convergeTask(qint64 taskPk, QString *err = nullptr) const;
    // One maintenance_cleanup_item row per (run id, artifact).
    bool markCleanupItem(const QString &runId, const KivsArtifactEligibility &record, const QString &executionStatus,
                         const QString &executionError, QString *err = nullptr) const;

    // ---- Expiry (kivs_content_expiry.cpp) ----
    // At `now`: lapsed leases end, references past their end and those of expired approval
    // attachments are revoked, and artifacts nothing owns or pins any more become "reclaimable"
    // (with encryption at rest also the plain chunks of files whose cipher is durable, scanned
    // clean and pulled by every receiving node). Each statement stands alone; the first failure
    // stops with "content_lifecycle_prepare_failed:<k>:<db>".
    bool expireLapsedOwnership(qint64 now, QString *err = nullptr) const;

private:
    bool resumeDeletingRelease(qint64 artifactId, qint64 tenantId, qint64 expectedVersion,
                               const KivsReclaimExpectation *planChecks, KivsArtifactEligibility *eligibility,
                               QString *err, bool *applied) const;
    bool completeStaleDeleting(qint64 artifactId, qint64 tenantId, KivsArtifactEligibility *eligibility, QString *err,
                               bool *applied) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
