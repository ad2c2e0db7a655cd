// Crypto metadata of task files: the JSON form and its sidecar, the task_file_crypto row, and the
// encryption of a finalised file with its two repair paths (re-encryption under a content key
// that another node's key service wrapped, adoption of a cipher file a stopped run left behind).
#include "task/kivs_task_crypto_meta.h"

#include "task/kivs_task.h"
#include "task/kivs_task_file_crypto.h"

#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_hash.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_ledger.h"
#include "crypto/kivs_crypto.h"
#include "crypto/kivs_local_key_store.h"
#include "crypto/kivs_rado_provider.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "storage/kivs_storage_capacity.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// One code stands for each refusal in cryptoMetaFromJson, so a caller can tell that a record was
// refused but not which field caused it.
const QString kSidecarInvalid = QStringLiteral("crypto_meta_sidecar_invalid");

// The default applies when the key is missing or holds something other than a string. A string
// that is present but empty is returned as it is: "actualProvider": "" stays empty and does not
// turn into the provider name.
QString stringOr(const QJsonObject &json, const QString &key, const QString &def = QString())
{
    const QJsonValue v = json.value(key);
    return v.isString() ? v.toString() : def;
}

bool isLowerHex64(const QString &text)
{
    return isLowerHexSha256(text);
}

// Records may leave actualProvider empty, which means the provider named in `provider` did the
// work. Callers here also test `provider` on its own, so a record with provider "zvl-client" and
// another actualProvider still counts as one of the key service.
QString effectiveProvider(const KivsCryptoFileMeta &meta)
{
    return meta.actualProvider.isEmpty() ? meta.provider : meta.actualProvider;
}

} // namespace

// The version written here and the one tested in cryptoMetaFromJson must change together, since
// the reader refuses every value but 1. Empty fields are written as empty strings and read back as
// such, so a round trip does not fill in the reader's defaults. The three binary key fields travel
// as Base64 text, because JSON has no byte type.
QJsonObject cryptoMetaToJson(const KivsCryptoFileMeta &meta)
{
    return QJsonObject{{QStringLiteral("version"), 1},
                       {QStringLiteral("provider"), meta.provider},
                       {QStringLiteral("preferredProvider"), meta.preferredProvider},
                       {QStringLiteral("actualProvider"), meta.actualProvider},
                       {QStringLiteral("fallbackProvider"), meta.fallbackProvider},
                       {QStringLiteral("fallbackReason"), meta.fallbackReason},
                       {QStringLiteral("providerStatus"), meta.providerStatus},
                       {QStringLiteral("mode"), meta.mode},
                       {QStringLiteral("algorithm"), meta.algorithm},
                       {QStringLiteral("frameSize"), meta.frameSize},
                       {QStringLiteral("plainSha256"), meta.plainSha256},
                       {QStringLiteral("cipherSha256"), meta.cipherSha256},
                       {QStringLiteral("wrapIv"), b64(meta.wrapIv)},
                       {QStringLiteral("wrappedKey"), b64(meta.wrappedKey)},
                       {QStringLiteral("wrappedKeyMac"), b64(meta.wrappedKeyMac)},
                       {QStringLiteral("localWrapNodeId"), meta.localWrapNodeId},
                       {QStringLiteral("zvlKeyId"), meta.zvlKeyId},
                       {QStringLiteral("zvlEnvelope"), meta.zvlEnvelope},
                       {QStringLiteral("providerNodeId"), meta.providerNodeId},
                       {QStringLiteral("providerTaskId"), meta.providerTaskId},
                       {QStringLiteral("providerFileId"), meta.providerFileId}};
}

// A missing member and one that is not a string both give an empty array, the same result as an
// empty string. The reader therefore judges key material by its size, not by whether the key was
// there.
QByteArray unb64(const QJsonObject &json, const QString &key)
{
    return QByteArray::fromBase64(json.value(key).toString().toUtf8());
}

// Everything is collected in a local record first and checked as a whole at the end. The fields
// depend on each other: whether the local wrap must be complete or must be absent is decided by
// fallbackProvider.
bool cryptoMetaFromJson(const QJsonObject &json, KivsCryptoFileMeta *meta, QString *err)
{
    const QJsonValue version = json.value(QStringLiteral("version"));
    // isDouble() refuses a version given as text, so "1" in quotes fails where the number 1
    // passes.
    if (!version.isDouble() || version.toDouble() != 1.0) {
        kivsSetErr(err, kSidecarInvalid);
        return false;
    }
    KivsCryptoFileMeta m;
    m.provider = stringOr(json, QStringLiteral("provider"));
    // Records without the preferred or actual provider take over the value of `provider`; for
    // that, `provider` has to be read before these two lines.
    m.preferredProvider = stringOr(json, QStringLiteral("preferredProvider"), m.provider);
    m.actualProvider = stringOr(json, QStringLiteral("actualProvider"), m.provider);
    // A record that does not name a fallback is read as having a local one, which means it must
    // carry a complete local wrap to pass the check below.
    m.fallbackProvider = stringOr(json, QStringLiteral("fallbackProvider"), QStringLiteral("rado"));
    m.fallbackReason = stringOr(json, QStringLiteral("fallbackReason"));
    m.providerStatus = stringOr(json, QStringLiteral("providerStatus"));
    m.mode = stringOr(json, QStringLiteral("mode"));
    m.algorithm = stringOr(json, QStringLiteral("algorithm"));
    const QJsonValue frame = json.value(QStringLiteral("frameSize"));
    // A missing or non-numeric frame size becomes 0, which the test for frameSize > 0 then
    // refuses. No default is put in here, unlike for a NULL column in loadOptionalCryptoMeta.
    m.frameSize = frame.isDouble() ? static_cast<int>(frame.toDouble()) : 0;
    m.plainSha256 = stringOr(json, QStringLiteral("plainSha256"));
    m.cipherSha256 = stringOr(json, QStringLiteral("cipherSha256"));
    m.wrapIv = unb64(json, QStringLiteral("wrapIv"));
    m.wrappedKey = unb64(json, QStringLiteral("wrappedKey"));
    m.wrappedKeyMac = unb64(json, QStringLiteral("wrappedKeyMac"));
    m.localWrapNodeId = stringOr(json, QStringLiteral("localWrapNodeId"));
    m.zvlKeyId = stringOr(json, QStringLiteral("zvlKeyId"));
    m.zvlEnvelope = json.value(QStringLiteral("zvlEnvelope")).toObject();
    m.providerNodeId = stringOr(json, QStringLiteral("providerNodeId"));
    m.providerTaskId = stringOr(json, QStringLiteral("providerTaskId"));
    m.providerFileId = stringOr(json, QStringLiteral("providerFileId"));

    const QString zvl = QStringLiteral("zvl-client");
    // The envelope counts only with both a key id and a non-empty envelope object. A record with
    // provider "zvlPreferred" qualifies too, provided its actualProvider is "zvl-client".
    const bool envelope = (m.provider == zvl || m.actualProvider == zvl) && !m.zvlKeyId.isEmpty()
                          && !m.zvlEnvelope.isEmpty();
    // Two separate tests are needed because a partial wrap is neither absent nor complete. With a
    // 16-byte IV and a wrapped key but no MAC, anyLocal is true and completeLocal is false, so the
    // record fails under either fallback setting.
    const bool anyLocal = !m.wrapIv.isEmpty() || !m.wrappedKey.isEmpty() || !m.wrappedKeyMac.isEmpty();
    const bool completeLocal = m.wrapIv.size() == 16 && !m.wrappedKey.isEmpty() && m.wrappedKeyMac.size() == 32;
    bool valid = (m.provider == QLatin1String("rado") || m.provider == zvl || m.provider == QLatin1String("zvlPreferred"))
                 && m.mode == QLatin1String("localSoftwareKey")
                 && m.algorithm == QLatin1String("SM4-CBC-PKCS7+SM3-HMAC") && m.frameSize > 0;
    // With fallback "none" the envelope is the only way to the content key, so no local wrap part
    // and no wrapping node may be present. In all other cases the complete local wrap is required,
    // and an envelope beside it is optional.
    if (m.fallbackProvider == QLatin1String("none"))
        valid = valid && envelope && !anyLocal && m.localWrapNodeId.isEmpty();
    else
        valid = valid && completeLocal;
    valid = valid && isLowerHex64(m.plainSha256) && isLowerHex64(m.cipherSha256);
    if (!valid) {
        kivsSetErr(err, kSidecarInvalid);
        return false;
    }
    *meta = m;
    return true;
}

QString cryptoMetaText(const QString &text)
{
    return text.size() <= 512 ? text : text.left(512);
}

// The suffix is appended to the whole name, extension included: "final.rado" gets
// "final.rado.meta.json" in the same folder.
QString cryptoMetaSidecarPath(const QString &cipherPath)
{
    return cipherPath + QStringLiteral(".meta.json");
}

bool hasRecoverableCryptoMetaSidecar(const QString &cipherPath)
{
    return QFileInfo::exists(cipherPath) && QFileInfo::exists(cryptoMetaSidecarPath(cipherPath));
}

bool writeCryptoMetaSidecar(const QString &cipherPath, const KivsCryptoFileMeta &meta, QString *err)
{
    const QString path = cryptoMetaSidecarPath(cipherPath);
    KivsAtomicFileWriter f(path, KivsFileAccess::OwnerOnly);
    if (!f.open()) {
        kivsSetErr(err, QStringLiteral("crypto_meta_sidecar_open_failed:%1:%2").arg(path, f.error()));
        return false;
    }
    const QByteArray bytes = QJsonDocument(cryptoMetaToJson(meta)).toJson(QJsonDocument::Compact);
    // A short write counts as a failure as well. Leaving before commit() means the new content
    // does not take the place of a sidecar that is already there.
    if (f.write(bytes.constData(), bytes.size()) != bytes.size()) {
        kivsSetErr(err, QStringLiteral("crypto_meta_sidecar_write_failed:%1:%2").arg(path, f.error()));
        return false;
    }
    if (!f.commit()) {
        kivsSetErr(err, QStringLiteral("crypto_meta_sidecar_commit_failed:%1:%2").arg(path, f.error()));
        return false;
    }
    return true;
}

bool readCryptoMetaSidecar(const QString &cipherPath, KivsCryptoFileMeta *meta, QString *err)
{
    const QString path = cryptoMetaSidecarPath(cipherPath);
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) {
        kivsSetErr(err, QStringLiteral("crypto_meta_sidecar_open_failed:%1").arg(path));
        return false;
    }
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(f.readAll(), &perr);
    // Valid JSON with an array at the top is refused here too, since the fields are looked up by
    // name in an object. An empty file ends here as well.
    if (perr.error != QJsonParseError::NoError || !doc.isObject()) {
        kivsSetErr(err, QStringLiteral("crypto_meta_sidecar_json_failed:%1").arg(path));
        return false;
    }
    return cryptoMetaFromJson(doc.object(), meta, err);
}

// Run this only once the metadata row is stored: the row holds what is needed to decrypt the
// cipher file, and after this call the plain bytes at this path are gone.
bool removeEncryptedPlainFinal(const QString &path, QString *err)
{
    if (path.isEmpty() || !QFileInfo::exists(path))
        return true;
    // The outcome is judged by whether the file still exists, not by what remove() returns. A file
    // that someone else deleted in the meantime therefore counts as removed.
    QFile::remove(path);
    if (QFileInfo::exists(path)) {
        kivsSetErr(err, QStringLiteral("crypto_plain_remove_failed:%1").arg(path));
        return false;
    }
    return true;
}

// ---- task_file_crypto ----

KivsTaskFileCrypto::KivsTaskFileCrypto(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Writes the row and, with bindArtifact, the ledger entry, the link between them and the use of
// reserved space as one unit: either all of it is kept or none. The cipher file must already lie
// at its final path when bindArtifact is set, because its size is read from disk.
bool KivsTaskFileCrypto::insertCryptoMeta(qint64 filePk, const QString &cipherRelPath, const KivsCryptoFileMeta &meta,
                                       QString *err, bool bindArtifact) const
{
    // ROLLBACK TO takes back the changes but keeps the savepoint open in SQLite, so the RELEASE
    // after it is needed to close it. Without it, the savepoint would stay on the stack and hold
    // the transaction open.
    const auto undo = [&] {
        QSqlQuery(m_db).exec(QStringLiteral("ROLLBACK TO SAVEPOINT crypto_meta_artifact"));
        QSqlQuery(m_db).exec(QStringLiteral("RELEASE SAVEPOINT crypto_meta_artifact"));
    };
    // The body may run more than once, so each attempt sets its own savepoint and keeps its
    // results in local variables. The audit event is written after this call for the same reason:
    // an attempt that was rolled back leaves none.
    const bool ok = runLockedDbWriteWithRetry(
        QStringLiteral("crypto_meta_upsert_failed"),
        [&](QString *e) {
            // A savepoint works both inside a caller's transaction and without one. Inside, a
            // failure undoes just this method's changes; outside, SQLite starts a transaction with
            // it and the final RELEASE commits.
            QSqlQuery sp(m_db);
            if (!sp.exec(QStringLiteral("SAVEPOINT crypto_meta_artifact"))) {
                *e = QStringLiteral("crypto_meta_savepoint_failed:%1").arg(sp.lastError().text());
                return false;
            }
            // The message is built by the caller before undo() runs, so it holds the error of the
            // statement that failed and not one from the rollback.
            const auto fail = [&](const QString &text) {
                undo();
                *e = text;
                return false;
            };
            {
                // On conflict created_at keeps its first value, and cipher_artifact_id is not
                // touched, so an existing link stays until the step below replaces it. An empty
                // preferred or actual provider is stored as `provider`, an empty fallback as
                // "rado". Null byte arrays are swapped for empty ones, since Qt would bind them as
                // SQL NULL. The cipher path and both digests are stored uncut, unlike the other
                // texts. The braces end the statement before the savepoint is released.
                KivsSql q(m_db,
                          QStringLiteral(
                              "INSERT INTO task_file_crypto(file_pk, provider, preferred_provider, actual_provider, "
                              "fallback_provider, fallback_reason, provider_status, mode, algorithm, frame_size, "
                              "cipher_rel_path, plain_sha256, cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, "
                              "local_wrap_node_id, zvl_key_id, zvl_envelope_json, provider_node_id, provider_task_id, "
                              "provider_file_id, created_at, updated_at) "
                              "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,?,strftime('%s','now'),strftime('%s','now')) "
                              "ON CONFLICT(file_pk) DO UPDATE SET provider=excluded.provider, "
                              "preferred_provider=excluded.preferred_provider, actual_provider=excluded.actual_provider, "
                              "fallback_provider=excluded.fallback_provider, fallback_reason=excluded.fallback_reason, "
                              "provider_status=excluded.provider_status, mode=excluded.mode, "
                              "algorithm=excluded.algorithm, frame_size=excluded.frame_size, "
                              "cipher_rel_path=excluded.cipher_rel_path, plain_sha256=excluded.plain_sha256, "
                              "cipher_sha256=excluded.cipher_sha256, wrap_iv=excluded.wrap_iv, "
                              "wrapped_key=excluded.wrapped_key, wrapped_key_mac=excluded.wrapped_key_mac, "
                              "local_wrap_node_id=excluded.local_wrap_node_id, zvl_key_id=excluded.zvl_key_id, "
                              "zvl_envelope_json=excluded.zvl_envelope_json, "
                              "provider_node_id=excluded.provider_node_id, provider_task_id=excluded.provider_task_id, "
                              "provider_file_id=excluded.provider_file_id, updated_at=excluded.updated_at"),
                          {filePk, cryptoMetaText(meta.provider),
                           cryptoMetaText(meta.preferredProvider.isEmpty() ? meta.provider : meta.preferredProvider),
                           cryptoMetaText(meta.actualProvider.isEmpty() ? meta.provider : meta.actualProvider),
                           cryptoMetaText(meta.fallbackProvider.isEmpty() ? QStringLiteral("rado")
                                                                          : meta.fallbackProvider),
                           cryptoMetaText(meta.fallbackReason), cryptoMetaText(meta.providerStatus),
                           cryptoMetaText(meta.mode), cryptoMetaText(meta.algorithm), meta.frameSize, cipherRelPath,
                           meta.plainSha256, meta.cipherSha256, QVariant(meta.wrapIv.isNull() ? QByteArray("") : meta.wrapIv),
                           QVariant(meta.wrappedKey.isNull() ? QByteArray("") : meta.wrappedKey),
                           QVariant(meta.wrappedKeyMac.isNull() ? QByteArray("") : meta.wrappedKeyMac),
                           cryptoMetaText(meta.localWrapNodeId), cryptoMetaText(meta.zvlKeyId),
                           jsonCompact(meta.zvlEnvelope), cryptoMetaText(meta.providerNodeId),
                           cryptoMetaText(meta.providerTaskId), cryptoMetaText(meta.providerFileId)});
                if (!q.ok())
                    return fail(QStringLiteral("crypto_meta_upsert_failed:%1").arg(q.error()));
            }
            if (bindArtifact) {
                // The previous size has to be read before registerArtifact runs; afterwards the
                // newest cipher artifact could be the one just registered, and the growth would
                // come out as 0. A file without an earlier cipher artifact gives 0, so its full
                // size counts as growth.
                qint64 previousSize = 0;
                QString reservationId;
                {
                    KivsSql q(m_db,
                              QStringLiteral("SELECT COALESCE((SELECT a.physical_size FROM content_artifact a "
                                             "WHERE a.file_pk=f.id AND a.artifact_type='cipher' "
                                             "AND a.state<>'deleted' ORDER BY a.id DESC LIMIT 1), 0), "
                                             "COALESCE(t.storage_reservation_id, '') FROM task_file f "
                                             "JOIN task t ON t.id=f.task_pk WHERE f.id=?"),
                              {filePk});
                    if (!q.ok())
                        return fail(QStringLiteral("crypto_artifact_lookup_failed:%1").arg(q.error()));
                    // The inner SELECT yields 0 when there is no artifact, so an empty result can
                    // only mean that the task_file row or its task does not exist.
                    if (!q.next())
                        return fail(QStringLiteral("crypto_task_file_missing"));
                    previousSize = q.value(0).toLongLong();
                    reservationId = q.value(1).toString();
                }
                // QFileInfo reports size 0 for a file that does not exist, so the one test below
                // catches a missing and an empty cipher file alike.
                const qint64 cipherSize = QFileInfo(QDir(m_config.dataRoot).filePath(cipherRelPath)).size();
                if (cipherSize < 1)
                    return fail(QStringLiteral("crypto_cipher_output_missing"));
                KivsArtifactRegistration a;
                a.filePk = filePk;
                a.type = KivsArtifactType::Cipher;
                a.relativePath = cipherRelPath;
                a.volumeRole = KivsVolumeRole::Data;
                a.physicalSize = cipherSize;
                a.sha256 = meta.cipherSha256;
                a.manifestState = KivsManifestState::Verified;
                a.state = KivsArtifactState::Durable;
                qint64 artifactId = 0;
                QString regErr;
                if (!KivsContentLedger(m_config, m_db).registerArtifact(a, &artifactId, &regErr))
                    return fail(regErr);
                {
                    // The link is set in a second statement because the artifact's id is known
                    // only after registration, and the row it goes into was written before that.
                    KivsSql q(m_db,
                              QStringLiteral("UPDATE task_file_crypto SET cipher_artifact_id=?, updated_at=? "
                                             "WHERE file_pk=?"),
                              {artifactId, QDateTime::currentSecsSinceEpoch(), filePk});
                    if (!q.ok())
                        return fail(QStringLiteral("crypto_artifact_bind_failed:%1").arg(q.error()));
                }
                // Only the added bytes are charged to the task's reservation. From 1000 to 1200
                // bytes, 200 are consumed; for a first cipher file of 1200 bytes, all 1200; from
                // 1000 to 900 the growth is -100 and the reservation is left as it is.
                const qint64 growth = cipherSize - previousSize;
                KivsStorageCapacity capacity(m_config, m_db);
                if (growth >= 1 && capacity.enabled()) {
                    QString capErr;
                    if (!capacity.consumeReservation(reservationId, QStringLiteral("data"), growth, &capErr))
                        return fail(capErr);
                }
            }
            // When no outer transaction is open, this RELEASE is the commit and can fail like one;
            // the attempt is then undone like any other failed step.
            QSqlQuery rel(m_db);
            if (!rel.exec(QStringLiteral("RELEASE SAVEPOINT crypto_meta_artifact")))
                return fail(QStringLiteral("crypto_meta_savepoint_commit_failed:%1").arg(rel.lastError().text()));
            return true;
        },
        err);
    if (!ok)
        return false;
    const QString zvl = QStringLiteral("zvl-client");
    // Records in which neither provider field is "zvl-client" leave no audit event. That includes
    // "zvlPreferred" with "rado" as the actual provider.
    if (meta.actualProvider == zvl || meta.provider == zvl) {
        // Both statuses are logged as a fallback, but only the pending one is a warning, as the
        // local wrap is still to come there. A status such as "receiver_fallback_envelope" is
        // logged as an ordinary envelope event with severity info.
        const bool fallback = meta.providerStatus == QLatin1String("fallback")
                              || meta.providerStatus == QLatin1String("receiver_fallback_pending");
        AuditEvent e;
        e.eventType = fallback ? QStringLiteral("zvl.crypto.fallback") : QStringLiteral("zvl.crypto.envelope");
        e.severity = meta.providerStatus == QLatin1String("receiver_fallback_pending") ? QStringLiteral("warning")
                                                                                       : QStringLiteral("info");
        e.nodeId = m_config.nodeId;
        e.taskId = meta.providerTaskId;
        e.fileId = meta.providerFileId;
        e.status = meta.providerStatus;
        e.errorCode = meta.fallbackReason;
        e.details = QJsonObject{{QStringLiteral("actualProvider"), meta.actualProvider},
                                {QStringLiteral("fallbackProvider"), meta.fallbackProvider},
                                {QStringLiteral("fallbackReason"), meta.fallbackReason},
                                {QStringLiteral("providerNodeId"), meta.providerNodeId},
                                {QStringLiteral("providerTaskId"), meta.providerTaskId},
                                {QStringLiteral("providerFileId"), meta.providerFileId},
                                {QStringLiteral("localWrapNodeId"), meta.localWrapNodeId},
                                {QStringLiteral("zvlKeyId"), meta.zvlKeyId}};
        KivsAuditService(m_config, m_db).writeAuditEvent(e);
    }
    return true;
}

// A missing row is a success with *found set to false, and meta and cipherRelPath then keep what
// the caller had in them. A caller that passes no `found` cannot tell this case from a loaded row.
bool KivsTaskFileCrypto::loadOptionalCryptoMeta(qint64 filePk, KivsCryptoFileMeta *meta, QString *cipherRelPath,
                                             bool *found, QString *err) const
{
    if (found)
        *found = false;
    // The values below are fetched by position, so a new column belongs at the end of the list, or
    // the indexes must move with it. COALESCE gives NULL columns the same defaults that
    // insertCryptoMeta uses for empty fields.
    KivsCachedSql q(m_db,
              "SELECT provider, mode, algorithm, frame_size, cipher_rel_path, plain_sha256, "
                             "cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, "
                             "COALESCE(preferred_provider, provider), COALESCE(actual_provider, provider), "
                             "COALESCE(fallback_provider, 'rado'), COALESCE(fallback_reason, ''), "
                             "COALESCE(provider_status, ''), COALESCE(local_wrap_node_id, ''), COALESCE(zvl_key_id, ''), "
                             "COALESCE(provider_node_id, ''), COALESCE(provider_task_id, ''), "
                             "COALESCE(provider_file_id, ''), COALESCE(zvl_envelope_json, '{}') "
                             "FROM task_file_crypto WHERE file_pk=? LIMIT 1",
              {filePk});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("crypto_meta_query_failed:%1").arg(q.error()));
        return false;
    }
    if (!q.next())
        return true;
    if (found)
        *found = true;
    if (meta) {
        KivsCryptoFileMeta m;
        m.provider = q.value(0).toString();
        m.mode = q.value(1).toString();
        m.algorithm = q.value(2).toString();
        // A NULL frame size stands for the default one. The row is not put through the checks that
        // cryptoMetaFromJson applies to a sidecar.
        m.frameSize = q.value(3).isNull() ? kKivsCryptoDefaultFrameSize : q.value(3).toInt();
        m.plainSha256 = q.value(5).toString();
        m.cipherSha256 = q.value(6).toString();
        m.wrapIv = q.value(7).toByteArray();
        m.wrappedKey = q.value(8).toByteArray();
        m.wrappedKeyMac = q.value(9).toByteArray();
        m.preferredProvider = q.value(10).toString();
        m.actualProvider = q.value(11).toString();
        m.fallbackProvider = q.value(12).toString();
        m.fallbackReason = q.value(13).toString();
        m.providerStatus = q.value(14).toString();
        m.localWrapNodeId = q.value(15).toString();
        m.zvlKeyId = q.value(16).toString();
        m.providerNodeId = q.value(17).toString();
        m.providerTaskId = q.value(18).toString();
        m.providerFileId = q.value(19).toString();
        // Text that does not parse as a JSON object gives an empty envelope; loading the row goes
        // on.
        const QJsonDocument doc = QJsonDocument::fromJson(q.value(20).toString().toUtf8());
        m.zvlEnvelope = doc.isObject() ? doc.object() : QJsonObject();
        *meta = m;
    }
    if (cipherRelPath)
        *cipherRelPath = q.value(4).toString();
    return true;
}

// For callers that cannot go on without a row: absence becomes the error "crypto_meta_not_found",
// while a query error is passed on as it came.
bool KivsTaskFileCrypto::loadCryptoMeta(qint64 filePk, KivsCryptoFileMeta *meta, QString *cipherRelPath,
                                     QString *err) const
{
    bool found = false;
    if (!loadOptionalCryptoMeta(filePk, meta, cipherRelPath, &found, err))
        return false;
    if (!found) {
        kivsSetErr(err, QStringLiteral("crypto_meta_not_found"));
        return false;
    }
    return true;
}

// ---- Encryption of a finalised file ----

bool KivsTaskFileCrypto::encryptFinalIfConfigured(qint64 filePk, const QString &srcNode, const QString &tenantSegment,
                                               const QString &taskId, const QString &fileId,
                                               const QString &plainFinalPath, const QString &expectedPlainSha256,
                                               bool *reused, QString *err) const
{
    if (reused)
        *reused = false;
    KivsFinalEncryption encryption(m_config, m_db);
    // The three steps must run in this order, and && stops at the first failure. The local
    // object's destructor then discards a cipher file that was produced but not committed.
    return encryption.prepare(filePk, srcNode, tenantSegment, taskId, fileId, plainFinalPath, expectedPlainSha256, err)
           && encryption.run(KivsPlainTap(), err) && encryption.commit(reused, err);
}

// ---- A final's encryption in steps ----

KivsFinalEncryption::KivsFinalEncryption(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// m_encrypted is set only when run() starts writing, so an adopted cipher file, which this object
// did not produce, is never discarded here. After commitCipherFile has succeeded the file also
// stays, even if a later step of commit() fails.
KivsFinalEncryption::~KivsFinalEncryption()
{
    if (m_encrypted && !m_committed)
        KivsCryptoFileService::discardCipherFile(m_cipher);
}

// Chooses between three ways, in this order: encrypt again under the key already in the row, adopt
// a finished cipher file, or encrypt under a new key. The plain file is not opened here; that is
// left to run().
bool KivsFinalEncryption::prepare(qint64 filePk, const QString &srcNode, const QString &tenantSegment,
                                  const QString &taskId, const QString &fileId, const QString &plainFinalPath,
                                  const QString &expectedPlainSha256, QString *err)
{
    if (!m_config.crypto.enabled) {
        kivsSetErr(err, QStringLiteral("crypto_runtime_disabled"));
        return false;
    }
    m_filePk = filePk;
    m_taskId = taskId;
    m_fileId = fileId;
    m_plain = plainFinalPath;
    m_cipher = cipherPath(m_config, srcNode, tenantSegment, taskId, fileId);
    // This path goes into the row, and insertCryptoMeta joins it to dataRoot to measure the file.
    // It must therefore lead to the same file as m_cipher.
    m_cipherRel = QStringLiteral("task/%1/%2/%3/%4/cipher/final.rado").arg(srcNode, tenantSegment, taskId, fileId);
    // The file's folder is on the front proxy's way to the plain final; the cipher folder is not.
    kivsMakeFolders(fileDir(m_config, srcNode, tenantSegment, taskId, fileId), KivsFileAccess::ProxyGroup);
    kivsMakeFolders(QFileInfo(m_cipher).absolutePath(), KivsFileAccess::OwnerOnly);
    // This attempt owns the file's claim: a sidecar temporary left here was a killed process's.
    kivsRemoveLeftoverTemporaries(cryptoMetaSidecarPath(m_cipher));
    const QString nodeId = m_config.nodeId.trimmed();

    // A key wrapped by another node's key service is used again, and this node adds its own wrap.
    KivsCryptoFileMeta existing;
    QString ignoredRel;
    QString loadErr;
    // A file encrypted for the first time has no row, so a failed load is no error here; the
    // choice moves on to the sidecar and then to a new key.
    if (KivsTaskFileCrypto(m_config, m_db).loadCryptoMeta(filePk, &existing, &ignoredRel, &loadErr)) {
        const QString zvl = QStringLiteral("zvl-client");
        const QString providerNode = existing.providerNodeId.trimmed();
        if ((effectiveProvider(existing) == zvl || existing.provider == zvl) && !providerNode.isEmpty()
            && !nodeId.isEmpty() && providerNode != nodeId) {
            m_how = How::ExistingKey;
            m_meta = existing;
            // A new key may replace the existing one only while this node has no wrap of its own
            // and local fallback is not disabled. For node n2 with a key from n1: an empty
            // localWrapNodeId allows it, "n2" does not, and a failure in run() is then final.
            m_newKeyFallback = existing.localWrapNodeId.trimmed() != nodeId
                               && existing.fallbackProvider != QLatin1String("none");
            return true;
        }
    }

    // A cipher file and sidecar a stopped run left for the same plain bytes are adopted.
    if (hasRecoverableCryptoMetaSidecar(m_cipher)) {
        KivsCryptoFileMeta sidecar;
        QString sideErr;
        // The comparison is exact, and the sidecar's digest is known to be 64 lower-case hex
        // digits by now. An empty or upper-case expected digest therefore never leads to adoption.
        bool adopt = readCryptoMetaSidecar(m_cipher, &sidecar, &sideErr) && sidecar.plainSha256 == expectedPlainSha256;
        if (adopt) {
            // Hashing the whole cipher file comes last, after the cheap checks have passed. It
            // shows that the file on disk is the one the sidecar describes, not a partial or
            // replaced one.
            const QString cipherSha = kivsSha256HexFile(m_cipher, &sideErr);
            if (cipherSha.isEmpty()) {
                sideErr = sideErr.contains(QLatin1String("open")) ? QStringLiteral("hash_open_failed:%1").arg(m_cipher)
                                                                  : QStringLiteral("hash_read_failed:%1").arg(m_cipher);
                adopt = false;
            } else {
                adopt = cipherSha == sidecar.cipherSha256;
            }
        }
        if (adopt) {
            m_how = How::Adopt;
            m_meta = sidecar;
            return true;
        }
        // The refused sidecar does not describe the cipher file that is about to be written to the
        // same path, so it must not stay beside it.
        QFile::remove(cryptoMetaSidecarPath(m_cipher));
        // The reason is handed to the caller although preparation succeeds with a new key, so only
        // the return value tells success from failure. A sidecar for other plain bytes leaves
        // sideErr empty and reports nothing.
        if (!sideErr.isEmpty())
            kivsSetErr(err, sideErr);
    }
    m_how = How::NewKey;
    return true;
}

// Valid after prepare(). When it is false the cipher file is adopted, run() does no work, and a
// tap passed to it receives no bytes.
bool KivsFinalEncryption::readsPlain() const
{
    return m_how == How::ExistingKey || m_how == How::NewKey;
}

bool KivsFinalEncryption::run(const KivsPlainTap &tap, QString *err, QIODevice *source, qint64 size)
{
    if (!readsPlain())
        return true;
    // The service holds pointers to the provider and the key store, and the key store one to the
    // provider. Declared in this order, each is destroyed before what it points to.
    RadoCryptoProvider provider;
    if (!provider.load(m_config.crypto, err))
        return false;
    KivsLocalKeyStore keyStore(&provider);
    KivsCryptoFileService files(&provider, &keyStore, &m_config.crypto);
    files.setEnvelopeContext(m_config.nodeId, m_taskId, m_fileId);
    // The encrypted output waits for commitCipherFile in commit(), or for discardCipherFile in the
    // destructor, so a failed run does not take the final cipher path.
    files.setDeferredCommit(true);
    // Once bytes went to the tap, a failed encryption cannot start over under a new key: the tap's
    // reader has had them.
    bool tapped = false;
    KivsPlainTap counted = tap;
    // The wrapper refers to local variables of this call, so it is valid only while run() is
    // active. The flag is set before the bytes are passed on: even a tap call that fails counts,
    // since its reader may have taken part of them.
    if (tap.bytes)
        counted.bytes = [&tapped, &tap](const char *data, qint64 size, QString *message) {
            tapped = true;
            return tap.bytes(data, size, message);
        };
    files.setPlainTap(counted);
    files.setPlainSource(source, size);
    // Set before the first attempt, so that what a failed encryption leaves behind is cleaned up
    // by the destructor too.
    m_encrypted = true;
    if (m_how == How::ExistingKey) {
        // Encryption works on a copy, so m_meta keeps the record from the row unless the attempt
        // succeeds.
        KivsCryptoFileMeta copy = m_meta;
        QString encErr;
        if (files.encryptFileWithExistingMeta(m_plain, m_cipher, m_config.crypto.masterKeyPath,
                                              m_config.crypto.frameSize, &copy, &encErr)) {
            m_meta = copy;
            return true;
        }
        if (!m_newKeyFallback || tapped) {
            kivsSetErr(err, encErr.isEmpty() ? QStringLiteral("receiver_fallback_encrypt_failed") : encErr);
            return false;
        }
        // From here on this is a new-key run in commit() as well: *reused becomes false, and the
        // sidecar is written before the row.
        m_how = How::NewKey;
    }
    KivsCryptoFileMeta meta;
    if (!files.encryptFile(m_plain, m_cipher, m_config.crypto.masterKeyPath, m_config.crypto.frameSize, &meta, err))
        return false;
    m_meta = meta;
    return true;
}

bool KivsFinalEncryption::commit(bool *reused, QString *err)
{
    // True for an adopted file and for an existing key. The value is set before any step runs, so
    // it says how the file was encrypted, not whether the commit succeeded.
    if (reused)
        *reused = m_how != How::NewKey;
    const KivsTaskFileCrypto store(m_config, m_db);
    // The sidecar goes last. If the row cannot be written or the plain file cannot be removed,
    // cipher file and sidecar are still there for the next run to adopt.
    if (m_how == How::Adopt) {
        if (!store.insertCryptoMeta(m_filePk, m_cipherRel, m_meta, err, true)
            || !removeEncryptedPlainFinal(m_plain, err))
            return false;
        QFile::remove(cryptoMetaSidecarPath(m_cipher));
        m_committed = true;
        return true;
    }
    if (!KivsCryptoFileService::commitCipherFile(m_cipher, err))
        return false;
    // Set right after the cipher file is in place and before the row is written. From this point a
    // failure must not make the destructor delete a file that the sidecar or the row describes.
    m_committed = true;
    // No sidecar is needed here: the row already holds the wrapped key, and after a stop the next
    // prepare() finds it and takes this way again.
    if (m_how == How::ExistingKey)
        return store.insertCryptoMeta(m_filePk, m_cipherRel, m_meta, err, true)
               && removeEncryptedPlainFinal(m_plain, err);
    // A stop between here and the metadata row leaves the sidecar, by which the next run adopts
    // the cipher file instead of encrypting again.
    if (!writeCryptoMetaSidecar(m_cipher, m_meta, err))
        return false;
    // The plain file is removed only after the row is stored. In the other order, a stop in
    // between could leave a cipher file whose key is recorded in the sidecar alone, with no plain
    // file left to encrypt again.
    if (!store.insertCryptoMeta(m_filePk, m_cipherRel, m_meta, err, true) || !removeEncryptedPlainFinal(m_plain, err))
        return false;
    QFile::remove(cryptoMetaSidecarPath(m_cipher));
    return true;
}

// Gives this node its own wrap of a content key that another node's key service wrapped: the key
// is unwrapped through the envelope, wrapped again under the local master key, and the row
// updated. The cipher file itself is not changed, since the content key stays the same.
bool KivsTaskFileCrypto::ensureReceiverFallbackEnvelope(qint64 filePk, const QString &taskId, const QString &fileId,
                                                     KivsCryptoFileMeta *meta, QString *cipherRelPath,
                                                     QString *err) const
{
    KivsCryptoFileMeta m;
    QString rel;
    if (!loadCryptoMeta(filePk, &m, &rel, err))
        return false;
    // Shared by the early return and the full path, so that both fill the outputs alike.
    // kivsSetErr serves here to set an output string, not an error.
    const auto done = [&](const KivsCryptoFileMeta &result) {
        if (meta)
            *meta = result;
        kivsSetErr(cipherRelPath, rel);
        return true;
    };
    const QString zvl = QStringLiteral("zvl-client");
    const QString providerNode = m.providerNodeId.trimmed();
    const QString localWrapNode = m.localWrapNodeId.trimmed();
    // Only a key wrapped by the key service on another node, without a local wrap of this node yet,
    // needs one; a row wrapped with local fallback disabled is left alone.
    const bool needed = m.fallbackProvider != QLatin1String("none")
                        && (effectiveProvider(m) == zvl || m.provider == zvl) && !providerNode.isEmpty()
                        && !m_config.nodeId.isEmpty() && providerNode != m_config.nodeId
                        && (localWrapNode.isEmpty() || localWrapNode != m_config.nodeId);
    // Calling this again is cheap: once localWrapNodeId names this node, the stored record is
    // returned without loading the provider or asking the key service.
    if (!needed)
        return done(m);

    RadoCryptoProvider provider;
    if (!provider.load(m_config.crypto, err))
        return false;
    KivsLocalKeyStore keyStore(&provider);
    SecureBytes masterKey;
    if (!keyStore.loadOrCreate(m_config.crypto.masterKeyPath, &masterKey, err))
        return false;
    KivsEnvelopeKeyService envelope(&provider, &keyStore, &m_config.crypto);
    envelope.setContext(m_config.nodeId, taskId, fileId);
    SecureBytes contentKey;
    QString unwrapErr;
    if (!envelope.unwrapContentKey(masterKey, m, &contentKey, &unwrapErr)) {
        // The next preparation tries again: no local wrap of this node exists yet.
        const QString reason = unwrapErr.isEmpty() ? QStringLiteral("receiver_zvl_unavailable") : unwrapErr;
        // Only status, reason and time are changed; the key columns stay as they were, so the next
        // call finds the wrap still needed. The detailed reason is kept in the row, while the
        // caller gets the one code "key_service_unavailable".
        KivsSql q(m_db,
                  QStringLiteral("UPDATE task_file_crypto SET provider_status='receiver_fallback_pending', "
                                 "fallback_reason=?, updated_at=strftime('%s','now') WHERE file_pk=?"),
                  {cryptoMetaText(reason), filePk});
        kivsSetErr(err, QStringLiteral("key_service_unavailable"));
        return false;
    }
    if (!envelope.rewrapLocalFallback(masterKey, contentKey, &m, err))
        return false;
    m.providerStatus = QStringLiteral("receiver_fallback_envelope");
    // An earlier attempt may have stored its failure here; with the wrap in place that reason no
    // longer applies.
    m.fallbackReason.clear();
    // Ids already recorded are kept, and only empty ones are filled from the arguments.
    // insertCryptoMeta uses both fields as the task and file id of its audit event.
    if (m.providerTaskId.isEmpty())
        m.providerTaskId = taskId;
    if (m.providerFileId.isEmpty())
        m.providerFileId = fileId;
    // With the cipher file unchanged, an artifact registered earlier has the same size, so the
    // growth is 0 and no reserved space is consumed. If no artifact was registered yet, the full
    // size is charged now.
    if (!insertCryptoMeta(filePk, rel, m, err, true))
        return false;
    return done(m);
}
