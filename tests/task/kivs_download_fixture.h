// Task files as finalisation leaves them, for the download tests: a finished file stored plain
// (its "final") or encrypted (its "cipher/final.rado" made with the real crypto service, a
// task_file_crypto row and the cipher artifact in the content ledger).
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_task_files.h"
#include "crypto/kivs_crypto.h"
#include "support/kivs_test_db.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <gtest/gtest.h>

namespace kivsdownloadtest {

// The same length and seed give the same bytes, so a test can rebuild the expected content instead
// of keeping it. The array may start uninitialised because the loop assigns all n bytes.
inline QByteArray patternBytes(qsizetype n, quint32 seed)
{
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char(gen.bounded(256));
    return out;
}

inline QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// A file that cannot be opened reads as empty, so an empty result alone does not tell the two
// cases apart.
inline QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Missing parent directories are created first, and a short write counts as failure.
inline bool writeAll(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

// The crypto section the tests use: OpenSSL bulk back-end, local key wrap, a master key file in
// the test's directory.
inline void useLocalCrypto(KivsConfig &cfg, const QString &dir)
{
    // Other crypto settings keep their values; storeTaskFile() later reads frameSize from the same
    // section. Call this before storing an encrypted file, since the provider is loaded from
    // cfg.crypto there.
    cfg.crypto.enabled = true;
    cfg.crypto.provider = QStringLiteral("rado");
    cfg.crypto.bulkProvider = QStringLiteral("openssl");
    cfg.crypto.masterKeyPath = QDir(dir).filePath(QStringLiteral("master.key"));
}

// What storeTaskFile() hands back: the ids as the database holds them, the path of the stored
// bytes, and the plain content, kept even when the disk holds just the cipher file so that a test
// can compare a download with it.
struct StoredFile {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    QString taskId;
    QString fileId;
    QString srcNode;
    qint64 tenantId = 0;
    QByteArray plain;
    QString storedPath; // final or cipher file
};

// The file's clean scan verdict, without which no byte of it leaves.
inline void recordCleanScan(QSqlDatabase db, qint64 filePk)
{
    // The owner's ids are taken from the joined task row. With an unknown filePk the SELECT yields
    // no row and nothing is inserted, without an SQL error.
    kivstest::exec(db,
                   "INSERT INTO antivirus_scan_record(corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
                   "status, updated_at, engine_version, signature_version, signature_db_updated_at) "
                   "SELECT t.corp_id, t.tenant_id, 'task_file', CAST(f.id AS TEXT), t.id, f.id, 'clean', 1, '1.4.6', "
                   "'1', 1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=?",
                   {filePk});
}

// Marks the task file finished (and scanned clean) with `plain` as its content and enters it in the content ledger;
// with `encrypted` the bytes are stored only as the cipher file.
inline StoredFile storeTaskFile(const KivsConfig &cfg, QSqlDatabase db, qint64 taskPk, qint64 filePk,
                                const QByteArray &plain, bool encrypted)
{
    // The steps here use EXPECT, because gtest's ASSERT macros need a function returning void.
    // After a failed step the function therefore goes on, and later failures may merely follow
    // from the first.
    StoredFile f;
    f.taskPk = taskPk;
    f.filePk = filePk;
    f.plain = plain;
    f.taskId = kivstest::queryValue(db, "SELECT task_id FROM task WHERE id=?", {taskPk}).toString();
    f.fileId = kivstest::queryValue(db, "SELECT file_id FROM task_file WHERE id=?", {filePk}).toString();
    f.srcNode = kivstest::queryValue(db, "SELECT src_node FROM task WHERE id=?", {taskPk}).toString();
    f.tenantId = kivstest::queryValue(db, "SELECT tenant_id FROM task WHERE id=?", {taskPk}).toLongLong();
    const QString segment = tenantStorageSegment(f.tenantId);
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The digest of the plain bytes goes into sha256_server in both cases; encryption does not
    // change it.
    const QString digest = sha256Hex(plain);
    kivstest::exec(db, "UPDATE task_file SET status='F', size=?, sha256_server=?, updated_at=? WHERE id=?",
                   {plain.size(), digest, now, filePk});
    recordCleanScan(db, filePk);
    const KivsContentLedger ledger(cfg, db);
    QString err;
    // Registration gets just the two keys, so the task_file row is given its final size and digest
    // beforehand.
    EXPECT_TRUE(KivsContentTaskFiles(cfg, db).registerTaskFile(taskPk, filePk, &err)) << err.toStdString();

    // These fields are common to both kinds of artifact. Type, path, size and hash are filled in
    // by the branch that stores the bytes.
    KivsArtifactRegistration reg;
    reg.filePk = filePk;
    reg.volumeRole = KivsVolumeRole::Data;
    reg.manifestState = KivsManifestState::Committed;
    reg.state = KivsArtifactState::Durable;
    if (!encrypted) {
        f.storedPath = finalPath(cfg, f.srcNode, segment, f.taskId, f.fileId);
        EXPECT_TRUE(writeAll(f.storedPath, plain));
        reg.type = KivsArtifactType::Final;
        reg.relativePath = finalDownloadRelPath(f.srcNode, segment, f.taskId, f.fileId).mid(1);
        // Size and hash describe the file on disk. For a plain file they equal those of the
        // content; for a cipher file they come from the encrypted output.
        reg.physicalSize = plain.size();
        reg.sha256 = digest;
        EXPECT_TRUE(ledger.registerArtifact(reg, nullptr, &err)) << err.toStdString();
        return f;
    }

    // The plain copy exists as input for encryptFile() and is removed right after it. The file key
    // in the name keeps files stored in the same data root apart.
    const QString plainTemp = QDir(cfg.dataRoot).filePath(QStringLiteral("plain-%1.tmp").arg(filePk));
    EXPECT_TRUE(writeAll(plainTemp, plain));
    f.storedPath = cipherPath(cfg, f.srcNode, segment, f.taskId, f.fileId);
    QDir().mkpath(QFileInfo(f.storedPath).absolutePath());
    RadoCryptoProvider provider;
    EXPECT_TRUE(provider.load(cfg.crypto, &err)) << err.toStdString();
    // The key store and the file service are given the address of the provider, which is declared
    // first and so is destroyed last.
    KivsLocalKeyStore store(&provider);
    KivsCryptoFileService files(&provider, &store, &cfg.crypto);
    // Set before encrypting. The context carries this node's id, whereas the storage paths use the
    // task's src_node; a test may make the two differ.
    files.setEnvelopeContext(cfg.nodeId, f.taskId, f.fileId);
    KivsCryptoFileMeta meta;
    EXPECT_TRUE(files.encryptFile(plainTemp, f.storedPath, cfg.crypto.masterKeyPath, cfg.crypto.frameSize, &meta, &err))
        << err.toStdString();
    QFile::remove(plainTemp);
    const QString cipherRel =
        QStringLiteral("/task/%1/%2/%3/%4/cipher/final.rado").arg(f.srcNode, segment, f.taskId, f.fileId);
    reg.type = KivsArtifactType::Cipher;
    // The ledger path has no leading slash: "/task/n1/s/T1/F1/cipher/final.rado" becomes
    // "task/n1/s/T1/F1/cipher/final.rado". The crypto row below keeps the slash.
    reg.relativePath = cipherRel.mid(1);
    reg.physicalSize = QFileInfo(f.storedPath).size();
    reg.sha256 = meta.cipherSha256;
    // Receives the id of the new artifact, which the crypto row stores as cipher_artifact_id. That
    // is why the artifact is registered before the row is inserted.
    qint64 cipherArtifact = 0;
    EXPECT_TRUE(ledger.registerArtifact(reg, &cipherArtifact, &err)) << err.toStdString();
    // Empty texts go in as '' (the NOT NULL columns), never as NULL.
    const auto t = [](const QString &text) { return text.isNull() ? QStringLiteral("") : text; };
    kivstest::insertRow(
        db, QStringLiteral("task_file_crypto"),
        {{"file_pk", filePk}, {"provider", t(meta.provider)}, {"preferred_provider", t(meta.preferredProvider)},
         {"actual_provider", t(meta.actualProvider)}, {"fallback_provider", t(meta.fallbackProvider)},
         {"fallback_reason", t(meta.fallbackReason)}, {"provider_status", t(meta.providerStatus)}, {"mode", t(meta.mode)},
         {"algorithm", t(meta.algorithm)}, {"frame_size", meta.frameSize}, {"cipher_rel_path", cipherRel},
         {"plain_sha256", t(meta.plainSha256)}, {"cipher_sha256", t(meta.cipherSha256)}, {"wrap_iv", meta.wrapIv},
         {"wrapped_key", meta.wrappedKey}, {"wrapped_key_mac", meta.wrappedKeyMac},
         {"local_wrap_node_id", t(meta.localWrapNodeId)}, {"zvl_key_id", t(meta.zvlKeyId)},
         {"zvl_envelope_json", QString::fromUtf8(QJsonDocument(meta.zvlEnvelope).toJson(QJsonDocument::Compact))},
         {"provider_node_id", t(meta.providerNodeId)}, {"provider_task_id", t(meta.providerTaskId)},
         {"provider_file_id", t(meta.providerFileId)}, {"cipher_artifact_id", cipherArtifact}, {"created_at", now},
         {"updated_at", now}});
    return f;
}

} // namespace kivsdownloadtest
