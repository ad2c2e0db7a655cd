// KivsContentLedger: where each stored form of content is, and who keeps it.
//
// The content ledger under every stored byte of the server is four tables, each written only from
// this folder:
//   content_object     one logical file (a task file, an approval attachment, a library file)
//   content_reference  one business owner keeping an object alive (sender, recipient, archive,
//                      library entry, share, group resource, approval)
//   content_artifact   one physical form of an object (chunk directory, assembled file, cipher
//                      file, prepared or plain copy, preview, capture and archive copies,
//                      attachment held in the database)
//   processing_lease   a short pin that work or an open download holds on an object or artifact
// This class writes content_artifact (the registrations and state reports of the forms writers
// produce) and content_reference (the owners' upserts and switches), and answers the managed-path
// questions every locator passes. The other classes of the ledger: KivsContentLeases
// (processing_lease), KivsContentReclaim (eligibility, release, convergence, expiry),
// KivsContentTaskFiles (a task file's entry and its clock), KivsContentArtifactBook and
// KivsContentReferenceBook (the rows other services' own writes move, on a bare connection).
//
// Every writer of stored content (task creation and clone deliveries, finalisation, download
// preparation and decryption, previews, the archive, approvals, the file library, cross-node
// transfer, groups) builds one per request, worker tick or timer run from the configuration and
// its own connection, calls it on that thread and drops it. It holds a reference to the
// configuration and the connection handle and nothing else.
//
// Transactions: no operation opens one; the statements run on the caller's connection, inside the
// caller's transaction when one is open, and a failing operation stops at its first failing
// statement so the caller decides whether to roll back.
//
// Paths: a relative locator always resolves below the data root (dataRoot), an archive locator
// below the archive root (archive.rootDir); a locator that would leave its root is refused before
// the database is touched.
//
// Failures are values: operations return false (or an empty result) and write an error code,
// "<code>" or "<code>:<database text>", to the optional error out-parameter.
#pragma once

#include "base/kivs_config.h"
#include "content/kivs_content_values.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <optional>

// The readable copy of a task file chosen by resolveReadableArtifact.
struct KivsContentArtifactLocation {
    bool found = false;
    qint64 artifactId = 0;
    QString artifactType;
    QString absolutePath; // absolute, normalised path of the bytes
    QString dataRootUri;  // "/" + managed relative path under the data root; empty for external paths
    qint64 physicalSize = 0;
};

// One form of a task file as a writer reports it to registerArtifact.
struct KivsArtifactRegistration {
    qint64 filePk = 0; // the task file whose object the artifact belongs to; 0 for none
    KivsArtifactType type = KivsArtifactType::Final;
    QString relativePath; // under the data root; empty when the artifact has an external path
    QString externalPath; // absolute (archive volume); empty when the artifact has a relative path
    KivsVolumeRole volumeRole = KivsVolumeRole::Data;
    qint64 physicalSize = 0;
    QString sha256; // empty keeps the hash an existing row already has
    KivsManifestState manifestState = KivsManifestState::Building;
    KivsArtifactState state = KivsArtifactState::Staging;
    bool soleRetrySource = false;
    // The object itself, for artifacts of objects that are no task file (library files, approval
    // attachments); when above 0 it is used instead of the task file's object.
    qint64 contentObjectId = 0;
};

// An owner of a content object as insertReference stores it. Absent ids are stored as NULL.
struct KivsContentReference {
    qint64 contentObjectId = 0;
    QString corpId;
    qint64 tenantId = 0;
    KivsReferenceType type = KivsReferenceType::Sender;
    QString key;
    std::optional<qint64> ownerUserId;
    std::optional<qint64> taskPk;
    std::optional<qint64> filePk;
    bool active = true;
    qint64 expiresAt = 0; // 0 or less: no end
    QJsonObject policySnapshot;
};

class KivsContentLedger {
public:
    KivsContentLedger(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsContentLedger(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Managed paths (read-only) ----
    // True when `path` lies strictly inside `root`: lexically, and, for the part of the path that
    // exists on disk, also once symbolic links are resolved. A path about to be created is judged
    // by its deepest existing directory.
    bool pathWithinRoot(const QString &path, const QString &root) const;
    // Managed relative form of `path` under `root`, or empty when it is not within the root.
    QString relativePathWithinRoot(const QString &path, const QString &root) const;
    // SHA-256 (64 lower-case hex digits) of where the artifact's bytes are; empty on failure
    // ("artifact_missing", "artifact_locator_query_failed:<db>").
    QString artifactLocatorDigest(qint64 artifactId, QString *err = nullptr) const;
    // Absolute path of the artifact's bytes, or empty ("artifact_path_missing",
    // "artifact_path_query_failed:<db>", "artifact_path_outside_managed_root",
    // "artifact_locator_missing"; an approval attachment yields empty with no error).
    QString pathForArtifact(qint64 artifactId, QString *artifactType = nullptr,
                            KivsReclaimAction *reclaimAction = nullptr, QString *err = nullptr) const;

    // ---- Artifacts ----
    // Upsert on (object, type, relative path, external path); the row id goes to `artifactId`.
    // A relative locator that leaves the data root is refused before the database is touched.
    bool registerArtifact(const KivsArtifactRegistration &a, qint64 *artifactId = nullptr, QString *err = nullptr) const;
    // State report of an existing artifact that is not "deleted" ("content_artifact_not_found").
    bool updateArtifact(qint64 artifactId, qint64 physicalSize, const QString &sha256, KivsManifestState manifestState,
                        KivsArtifactState state, bool soleRetrySource, QString *err = nullptr) const;
    // The copy to read: the first accepted type (in the caller's order) that has a readable
    // artifact whose bytes are a regular file reached without symbolic links; the highest row
    // id wins within a type. True whenever the query ran.
    bool resolveReadableArtifact(qint64 filePk, const QList<KivsArtifactType> &acceptedTypes,
                                 KivsContentArtifactLocation *location, QString *err = nullptr) const;

    // ---- References ----
    // Upsert on (object, type, key); an active upsert clears an earlier revocation.
    bool insertReference(const KivsContentReference &r, QString *err = nullptr) const;
    // An active reference of the task file's content object, with its task and file ids.
    bool ensureOwnedFileReference(qint64 filePk, KivsReferenceType type, const QString &key, qint64 ownerUserId,
                                  qint64 expiresAt, const QJsonObject &snapshot, QString *err = nullptr) const;
    bool ensureFileReference(qint64 filePk, KivsReferenceType type, const QString &key, qint64 expiresAt,
                             const QJsonObject &snapshot, QString *err = nullptr) const;
    bool setReferenceActive(qint64 contentObjectId, KivsReferenceType type, const QString &key, bool active,
                            const QString &reason, QString *err = nullptr) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// The transaction opener of the ledger's batched writers: "BEGIN IMMEDIATE", at most 6 attempts
// while the database reports itself locked or busy, sleeping 50, 100, ... 250 ms between them.
// On failure `err` (required) receives the database's own error text.
bool beginImmediateWithRetry(QSqlDatabase db, QString *err);
