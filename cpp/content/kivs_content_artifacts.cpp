// Artifacts and references: the upserts through which writers keep the ledger true, and the
// choice of the readable copy of a task file.
#include "content/kivs_content_fs.h"
#include "content/kivs_content_internal.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_paths.h"
#include "db/kivs_db_statement.h"

#include <QDir>
#include <QHash>

using namespace kivscontent;

namespace {

// committed_at is stamped the first time an artifact holds complete bytes.
const char *kHoldsBytes = "('durable','verified','reclaimable')";

} // namespace

// Keeps one row per object, type and location: registering the same location again updates that
// row. What is first known stays: file_pk, committed_at and verified_at are not replaced once set,
// and a checksum is replaced only by another checksum, not by an absent one.
bool KivsContentLedger::registerArtifact(const KivsArtifactRegistration &a, qint64 *artifactId, QString *err) const
{
    const QString relative = managedRelativePath(a.relativePath);
    // An empty relative path skips this test and leaves externalPath as the only locator. The root
    // is checked before anything is written, so a path outside it never reaches the ledger through
    // here.
    if (!relative.isEmpty() && !pathWithinRoot(QDir(m_config.dataRoot).filePath(relative), m_config.dataRoot)) {
        kivsSetErr(err, QStringLiteral("content_artifact_path_outside_managed_root"));
        return false;
    }
    // A row with neither locator could never be read, since resolveReadableArtifact passes over
    // it.
    if (relative.isEmpty() && a.externalPath.isEmpty()) {
        kivsSetErr(err, QStringLiteral("content_artifact_locator_missing"));
        return false;
    }

    // An object id wins over a file id. With contentObjectId 0 and filePk 12 the object, corp and
    // tenant come from file 12 and its task; a file not yet tied to an object is reported as
    // missing.
    Sql file(m_db,
             a.contentObjectId > 0
                 ? QStringLiteral("SELECT id, corp_id, tenant_id FROM content_object WHERE id=?")
                 : QStringLiteral("SELECT f.content_object_id, t.corp_id, t.tenant_id FROM task_file f JOIN task t ON "
                                  "t.id=f.task_pk WHERE f.id=? AND f.content_object_id IS NOT NULL"),
             {a.contentObjectId > 0 ? a.contentObjectId : a.filePk});
    if (!file.ok()) {
        kivsSetErr(err, QStringLiteral("content_artifact_object_lookup_failed:%1").arg(file.error()));
        return false;
    }
    if (!file.next()) {
        kivsSetErr(err, QStringLiteral("content_artifact_object_missing"));
        return false;
    }
    const QVariant objectId = file.value(0);
    const QVariant corpId = file.value(1);
    const QVariant tenantId = file.value(2);
    // The values are copied out above, so the SELECT can end before the upsert writes on the same
    // connection.
    file.query().finish();

    const qint64 now = kivsNowSecs();
    const QString state = kivsContentText(a.state);
    // Decides committed_at for a new row, while the conflict branch decides it by kHoldsBytes.
    // Both must name the same states, or the time would depend on whether the row already existed.
    const bool holdsBytes = kivsArtifactStateHoldsBytes(a.state);
    const bool verified = a.state == KivsArtifactState::Verified;
    // A registration can bring a "deleted" row back to life; registering "deleted" keeps when
    // and why the bytes went.
    Sql q(m_db,
          QStringLiteral(
              "INSERT INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, artifact_type, "
              "relative_path, external_path, volume_role, physical_size, sha256, manifest_state, state, "
              "sole_retry_source, created_at, updated_at, last_used_at, committed_at, verified_at) "
              "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
              "ON CONFLICT(content_object_id, artifact_type, relative_path, external_path) DO UPDATE SET "
              "physical_size=excluded.physical_size, file_pk=COALESCE(file_pk, excluded.file_pk), "
              "manifest_state=excluded.manifest_state, state=excluded.state, "
              "sole_retry_source=excluded.sole_retry_source, sha256=COALESCE(excluded.sha256, sha256), "
              "deleted_at=CASE WHEN excluded.state='deleted' THEN COALESCE(deleted_at, excluded.updated_at) END, "
              "error_code=CASE WHEN excluded.state='deleted' THEN error_code END, version=version+1, "
              "updated_at=excluded.updated_at, last_used_at=excluded.last_used_at, "
              "committed_at=CASE WHEN committed_at IS NULL AND excluded.state IN %1 THEN excluded.updated_at "
              "ELSE committed_at END, "
              "verified_at=CASE WHEN verified_at IS NULL AND excluded.state='verified' THEN excluded.updated_at "
              "ELSE verified_at END "
              "RETURNING id")
              .arg(QLatin1String(kHoldsBytes)),
          {newLedgerId("CA"), objectId, corpId, tenantId, a.filePk > 0 ? QVariant(a.filePk) : QVariant(),
           kivsContentText(a.type), relative,
           a.externalPath, kivsContentText(a.volumeRole), qMax<qint64>(0, a.physicalSize), nullIfEmpty(a.sha256),
           kivsContentText(a.manifestState), state, a.soleRetrySource ? 1 : 0, now, now, now,
           holdsBytes ? QVariant(now) : QVariant(), verified ? QVariant(now) : QVariant()});
    // RETURNING yields a row for an insert and for an update alike, so having none counts as a
    // failure.
    if (!q.ok() || !q.next()) {
        kivsSetErr(err, QStringLiteral("content_artifact_upsert_failed:%1").arg(q.error()));
        return false;
    }
    // On a conflict this is the id of the existing row, which also keeps its artifact_id; the
    // freshly made "CA" id is then dropped.
    if (artifactId)
        *artifactId = q.value(0).toLongLong();
    return true;
}

// Works by row id and, unlike registerArtifact, can't bring a "deleted" row back. The locators and
// the file link stay as registered.
bool KivsContentLedger::updateArtifact(qint64 artifactId, qint64 physicalSize, const QString &sha256,
                                       KivsManifestState manifestState, KivsArtifactState state,
                                       bool soleRetrySource, QString *err) const
{
    const qint64 now = kivsNowSecs();
    const QString st = kivsContentText(state);
    // Each CASE needs the new state and the time again, so `st` and `now` are bound several times
    // and their order must follow the question marks. A row made durable at 1000 and verified at
    // 1500 keeps committed_at 1000 and gets verified_at 1500; later updates move neither.
    Sql q(m_db,
          QStringLiteral("UPDATE content_artifact SET physical_size=?, sha256=COALESCE(?, sha256), manifest_state=?, "
                         "state=?, sole_retry_source=?, version=version+1, updated_at=?, last_used_at=?, "
                         "committed_at=CASE WHEN committed_at IS NULL AND ? IN %1 THEN ? ELSE committed_at END, "
                         "verified_at=CASE WHEN verified_at IS NULL AND ?='verified' THEN ? ELSE verified_at END "
                         "WHERE id=? AND state<>'deleted'")
              .arg(QLatin1String(kHoldsBytes)),
          {qMax<qint64>(0, physicalSize), nullIfEmpty(sha256), kivsContentText(manifestState), st,
           soleRetrySource ? 1 : 0, now, now, st, now, st, now, artifactId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("content_artifact_update_failed:%1").arg(q.error()));
        return false;
    }
    // The statement ran but matched nothing: the id is unknown or the row is already "deleted".
    // Both give the same error.
    if (q.rows() < 1) {
        kivsSetErr(err, QStringLiteral("content_artifact_not_found"));
        return false;
    }
    return true;
}

// Object, type and key identify a reference, so a repeated call refreshes the row instead of
// adding a second hold. On a conflict corp, tenant and creation time keep their first values,
// while owner, task, file, expiry and policy are overwritten, also with NULL when the caller
// leaves them out.
bool KivsContentLedger::insertReference(const KivsContentReference &r, QString *err) const
{
    const qint64 now = kivsNowSecs();
    const auto opt = [](const std::optional<qint64> &v) { return v ? QVariant(*v) : QVariant(); };
    // An active reference loses its revocation time and reason; an inactive one keeps those
    // already stored, as this call brings none. A NULL expiry is read as a hold without end by the
    // queries that release artifacts.
    Sql q(m_db,
          QStringLiteral(
              "INSERT INTO content_reference(reference_id, content_object_id, corp_id, tenant_id, reference_type, "
              "reference_key, owner_user_id, task_pk, file_pk, active, created_at, updated_at, expires_at, "
              "policy_snapshot_json) VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?) "
              "ON CONFLICT(content_object_id, reference_type, reference_key) DO UPDATE SET "
              "owner_user_id=excluded.owner_user_id, task_pk=excluded.task_pk, file_pk=excluded.file_pk, "
              "active=excluded.active, updated_at=excluded.updated_at, expires_at=excluded.expires_at, "
              "policy_snapshot_json=excluded.policy_snapshot_json, "
              "revoked_at=CASE WHEN excluded.active=1 THEN NULL ELSE revoked_at END, "
              "revoke_reason=CASE WHEN excluded.active=1 THEN NULL ELSE revoke_reason END"),
          {newLedgerId("CR"), r.contentObjectId, r.corpId, r.tenantId > 0 ? QVariant(r.tenantId) : QVariant(),
           kivsContentText(r.type), r.key, opt(r.ownerUserId), opt(r.taskPk), opt(r.filePk), r.active ? 1 : 0, now,
           now, nullIfNotPositive(r.expiresAt), compactJson(r.policySnapshot)});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("content_reference_upsert_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

// Takes object, corp, tenant and task from the file's own rows, so a caller can't pair a file with
// another task's identity. A file without a content object, or whose task row is gone, fails with
// content_file_reference_missing.
bool KivsContentLedger::ensureOwnedFileReference(qint64 filePk, KivsReferenceType type, const QString &key,
                                                 qint64 ownerUserId, qint64 expiresAt,
                                                 const QJsonObject &snapshot, QString *err) const
{
    Sql file(m_db,
             QStringLiteral("SELECT f.content_object_id, t.corp_id, t.tenant_id, t.id FROM task_file f JOIN task t ON "
                            "t.id=f.task_pk WHERE f.id=? AND f.content_object_id IS NOT NULL"),
             {filePk});
    if (!file.ok()) {
        kivsSetErr(err, QStringLiteral("content_file_reference_lookup_failed:%1").arg(file.error()));
        return false;
    }
    if (!file.next()) {
        kivsSetErr(err, QStringLiteral("content_file_reference_missing"));
        return false;
    }
    KivsContentReference r;
    r.contentObjectId = file.value(0).toLongLong();
    r.corpId = file.value(1).toString();
    r.tenantId = file.value(2).toLongLong();
    r.type = type;
    r.key = key;
    // Zero or less means no owner. The field then stays unset and is written as NULL, which also
    // clears an owner stored earlier under the same key.
    if (ownerUserId > 0)
        r.ownerUserId = ownerUserId;
    r.taskPk = file.value(3).toLongLong();
    r.filePk = filePk;
    // Renewing through this method also revives a reference that was revoked under the same key.
    r.active = true;
    r.expiresAt = expiresAt;
    r.policySnapshot = snapshot;
    // Ends the lookup before insertReference writes on the same connection; everything needed is
    // already in `r`.
    file.query().finish();
    return insertReference(r, err);
}

// Passes owner 0, so the reference is stored without an owner, even where the same key had one
// before.
bool KivsContentLedger::ensureFileReference(qint64 filePk, KivsReferenceType type, const QString &key,
                                            qint64 expiresAt, const QJsonObject &snapshot, QString *err) const
{
    return ensureOwnedFileReference(filePk, type, key, 0, expiresAt, snapshot, err);
}

// Changes an existing reference only and returns true even when no row has the key, so ending a
// reference that isn't there counts as success. expires_at is left alone: a reference switched on
// again after its expiry still holds nothing.
bool KivsContentLedger::setReferenceActive(qint64 contentObjectId, KivsReferenceType type, const QString &key,
                                           bool active, const QString &reason, QString *err) const
{
    const qint64 now = kivsNowSecs();
    // The flag is bound three times, once for the column and once for each CASE. Switched off at
    // 1000, the row gets revoked_at 1000 and the reason; switched off again at 1200, it gets the
    // later time and the new reason.
    Sql q(m_db,
          QStringLiteral("UPDATE content_reference SET active=?, updated_at=?, "
                         "revoked_at=CASE WHEN ?=1 THEN NULL ELSE ? END, "
                         "revoke_reason=CASE WHEN ?=1 THEN NULL ELSE ? END "
                         "WHERE content_object_id=? AND reference_type=? AND reference_key=?"),
          {active ? 1 : 0, now, active ? 1 : 0, now, active ? 1 : 0, reason, contentObjectId,
           kivsContentText(type), key});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("content_reference_update_failed:%1").arg(q.error()));
        return false;
    }
    return true;
}

// Works in two steps: the newest readable artifact of each type is collected, then the first
// accepted type that has one wins. Finding none is not an error: the result is true and `location`
// stays default-constructed, so the caller must look at `found`.
bool KivsContentLedger::resolveReadableArtifact(qint64 filePk, const QList<KivsArtifactType> &acceptedTypes,
                                                KivsContentArtifactLocation *location, QString *err) const
{
    if (!location || acceptedTypes.isEmpty()) {
        kivsSetErr(err, QStringLiteral("content_artifact_resolution_request_invalid"));
        return false;
    }
    *location = KivsContentArtifactLocation();
    // Every download check resolves its file: the statement is kept prepared on the connection.
    static const QByteArray sql =
        QStringLiteral("SELECT a.id, a.artifact_type, a.relative_path, a.external_path, a.volume_role, "
                       "a.physical_size, COALESCE(a.error_code, '') FROM task_file f JOIN content_artifact a ON "
                       "a.content_object_id=f.content_object_id WHERE f.id=? AND a.state IN %1 AND "
                       "a.manifest_state IN ('committed','verified')")
            .arg(QLatin1String(kHoldsBytes))
            .toUtf8();
    // The text is static, so it is built once, and the file id is its only bound value.
    KivsCachedSql q(m_db, sql.constData(), {filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("content_artifact_resolution_failed:%1").arg(q.error()));
        return false;
    }
    const ManagedTree data(m_config.dataRoot);
    const bool haveArchive = !m_config.archive.rootDir.isEmpty();
    // Built only when an archive root is configured. It lives as long as the loop because `tree`
    // may point into it.
    std::optional<ManagedTree> archive;
    if (haveArchive)
        archive.emplace(m_config.archive.rootDir);

    QHash<QString, KivsContentArtifactLocation> winners; // by artifact type
    while (q.next()) {
        // A copy with a recorded error is passed over even though its state says it holds bytes.
        if (!q.value(6).toString().isEmpty())
            continue;
        KivsContentArtifactLocation c;
        c.found = true;
        c.artifactId = q.value(0).toLongLong();
        c.artifactType = q.value(1).toString();
        c.physicalSize = q.value(5).toLongLong();
        const QString relative = q.value(2).toString();
        const QString external = q.value(3).toString();
        const ManagedTree *tree = nullptr;
        if (!relative.isEmpty()) {
            // The stored path is normalised and checked again on reading, so a row can't lead
            // outside the data root whatever wrote it. An empty result is refused, as it would
            // name the root itself.
            const QString managed = managedRelativePath(relative);
            const QString path = normalizedManagedAbsolutePath(QDir(m_config.dataRoot).filePath(managed));
            if (managed.isEmpty() || !pathWithinRoot(path, m_config.dataRoot))
                continue;
            c.absolutePath = path;
            // The path as seen from the data root, with a leading slash: "a/b.bin" gives
            // "/a/b.bin". It is not set for an artifact found by its external path.
            c.dataRootUri = QLatin1Char('/') + managed;
            tree = &data;
        } else if (!external.isEmpty()) {
            // Without a configured archive root, an "archive" row is checked against the data root
            // instead, so a path on the archive volume is then skipped.
            const bool onArchive = q.value(4).toString() == QLatin1String("archive") && haveArchive;
            if (!pathWithinRoot(external, onArchive ? m_config.archive.rootDir : m_config.dataRoot))
                continue;
            c.absolutePath = normalizedManagedAbsolutePath(external);
            // The tree must be the one whose root the path was just checked against, since the
            // look at the file below starts from that root.
            tree = onArchive ? &*archive : &data;
        } else {
            continue;
        }
        // Readable means a regular file reached from its root without following any link.
        if (tree->stat(c.absolutePath).kind != NodeKind::File)
            continue;
        // The query has no ORDER BY, so the ids are compared: of 5 and 9 the winner is 9 in
        // whichever order they come. Only rows that passed the file check get here, so if the file
        // of 9 is gone, 5 is still found.
        auto it = winners.find(c.artifactType);
        if (it == winners.end() || it->artifactId < c.artifactId)
            winners.insert(c.artifactType, c);
    }
    // The order of `acceptedTypes` is the order of preference and outranks age: an older artifact
    // of the first type wins over a newer one of the second.
    for (KivsArtifactType type : acceptedTypes) {
        const auto it = winners.constFind(kivsContentText(type));
        if (it != winners.constEnd()) {
            *location = *it;
            break;
        }
    }
    return true;
}
