// The closed value sets of the content ledger and their stored texts. Code works with the enums;
// the texts appear only where the ledger tables are read and written.
#pragma once

#include <QString>

#include <optional>

// content_artifact.artifact_type: the physical form of a content object.
enum class KivsArtifactType {
    Chunk,              // chunk directory of an uploaded task file
    Final,              // assembled plain file
    Cipher,             // encrypted file
    Prepared,           // prepared download copy
    Plain,              // decrypted plain copy
    Preview,            // cached preview rendering
    Capture,            // capture copy taken before archiving (archive volume)
    Archive,            // archived copy (archive volume)
    ApprovalAttachment, // attachment held inside an approval_material row
};

// content_artifact.state.
enum class KivsArtifactState {
    Staging,     // bytes still arriving
    Durable,     // complete and committed
    Verified,    // complete and checked against their hash
    Reclaimable, // no live owner needs the bytes
    Deleting,    // release in progress
    Deleted,     // bytes removed
    Failed,      // a release attempt failed
    Unknown,     // not established (migrated or missing artifacts)
};

// content_artifact.manifest_state.
enum class KivsManifestState { Building, Committed, Verified, Abandoned, Unknown };

// content_artifact.volume_role of the artifacts this service registers.
enum class KivsVolumeRole { Data, Archive, Database };

// content_reference.reference_type: the business owner that keeps an object alive.
enum class KivsReferenceType { Sender, Receiver, Archive, Library, Share, Group, Approval };

// processing_lease.lease_type: the kind of work that pins content.
enum class KivsLeaseType { Download, Preview, Decrypt, Finalize, Archive };

QString kivsContentText(KivsArtifactType v);
QString kivsContentText(KivsArtifactState v);
QString kivsContentText(KivsManifestState v);
QString kivsContentText(KivsVolumeRole v);
QString kivsContentText(KivsReferenceType v);
QString kivsContentText(KivsLeaseType v);

// Stored text -> value; nullopt for a text outside the set (rows written by older code or other
// writers may hold one).
std::optional<KivsArtifactType> kivsArtifactTypeFromText(const QString &text);
std::optional<KivsArtifactState> kivsArtifactStateFromText(const QString &text);
std::optional<KivsManifestState> kivsManifestStateFromText(const QString &text);

// Readable: state durable, verified or reclaimable.
bool kivsArtifactStateHoldsBytes(KivsArtifactState state);
// Committed or verified manifest.
bool kivsManifestCommitted(KivsManifestState state);

// How a release removes an artifact's bytes. Unset: the artifact's facts were not read.
enum class KivsReclaimAction {
    Unset,
    None,        // nothing may be removed (a verified archive copy)
    DeletePath,  // remove one file
    DeleteTree,  // remove a directory and everything below it
    ClearSqlite, // clear the attachment content held in the database
};

// "none", "delete_path", "delete_tree", "clear_sqlite"; empty for Unset.
QString kivsContentText(KivsReclaimAction v);
