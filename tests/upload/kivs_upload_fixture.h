// A fresh database with one task and helpers for the upload manifest's tests: task files of either
// hash scheme, chunk files on disk, manifest rows, the task's reservation and the chunk artifact.
#pragma once
#include "base/kivs_hash.h"
#include "db/kivs_db.h"
#include "support/kivs_fresh_db.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"
#include "upload/kivs_upload_manifest.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QVariantMap>
#include <gtest/gtest.h>

#include <memory>

namespace kivsuploadtest {

// Builds the state an upload test starts from, as database rows and as bytes on disk, and offers
// one way to bring a file to a committed manifest. A test adds a task first, then files under that
// task's key, then chunks under the file's key, because each step uses the key the one before
// returned. Helper SQL and the services from svc() share one connection, so a test reads back at
// once what the service wrote. The free functions compute expected digests and roots from the
// content alone.
inline QString sha256Hex(const QByteArray &bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex());
}

// The upload Merkle root over `content` cut into chunks of `chunkSize`.
inline QString merkleRootOf(const QByteArray &content, qint64 chunkSize)
{
    QList<KivUploadMerkleChunk> leaves;
    // Ten bytes in chunks of 4 give offsets 0, 4 and 8 and leaf lengths 4, 4 and 2. Empty content
    // gives no leaves. The chunk size must be positive, since the offset advances by it.
    for (qint64 i = 0, off = 0; off < content.size(); ++i, off += chunkSize) {
        const QByteArray c = content.mid(off, chunkSize);
        leaves.append(KivUploadMerkleChunk{i, c.size(), QCryptographicHash::hash(c, QCryptographicHash::Sha256)});
    }
    return kivUploadMerkleRootHex(content.size(), chunkSize, leaves);
}

// GoogleTest makes a new object for each test, so the directory, connection, tenant and counter do
// not carry over from one test to the next.
class UploadDb : public ::testing::Test {
public:
    void SetUp() override
    {
        cfg = kivstest::configIn(dir);
        QString err;
        conn = kivstest::freshDb(cfg, &err);
        // A fatal failure here also keeps the test body from running, so no test works with a null
        // connection.
        ASSERT_TRUE(conn) << err.toStdString();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        tenant = insert("tenant_corp", {{"corp_id", "corp-a"}, {"name", "corp-a"}, {"status", 0}, {"created_at", now},
                                        {"updated_at", now}});
    }

    QSqlDatabase db() const { return conn->db(); }
    // Each call makes a new service on the shared connection, so whatever one call leaves for the
    // next must be in the database or on disk. Passing false covers the setup without storage
    // admission.
    KivsUploadManifestService svc(bool admission = true) const { return KivsUploadManifestService(db(), admission); }
    // The returned number is used as the new row's key; the tenant, task and file keys all come
    // from here.
    qint64 insert(const QString &table, const QVariantMap &values) const { return kivstest::insertRow(db(), table, values); }
    QVariant value(const QString &sql, const QVariantList &binds = {}) const
    {
        return kivstest::queryValue(db(), sql, binds);
    }
    qint64 count(const QString &sql, const QVariantList &binds = {}) const { return kivstest::scalar(db(), sql, binds); }
    bool exec(const QString &sql, const QVariantList &binds = {}) const { return kivstest::exec(db(), sql, binds); }

    // A waiting task with a reservation "RES-<n>" of `granted` bytes of which `consumed` are used.
    qint64 addTask(qint64 granted = 100, qint64 consumed = 0, const QString &reservationId = QString())
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // A null id and an empty one differ: null generates a new name, while a non-null empty
        // string means a task without a reservation, stored below as NULL.
        const QString res = reservationId.isNull() ? QStringLiteral("RES-%1").arg(++seq) : reservationId;
        const qint64 pk = insert("task", {{"task_id", QStringLiteral("T%1").arg(++seq, 25, 10, QLatin1Char('0'))},
                                          {"tenant_id", tenant}, {"corp_id", "corp-a"}, {"stage", "U"}, {"status", "W"},
                                          {"local_node", cfg.nodeId}, {"src_node", cfg.nodeId}, {"dst_node", cfg.nodeId},
                                          {"storage_reservation_id", res.isEmpty() ? QVariant() : QVariant(res)},
                                          {"creator_user_id", 1}, {"created_at", now}, {"updated_at", now}});
        // The id "admission-disabled" is stored on the task but gets no reservation row, so
        // lookups by that id find nothing.
        if (!res.isEmpty() && res != QLatin1String("admission-disabled")) {
            // Reserved and consumed bytes add up to the grant: 100 granted with 10 consumed leaves
            // 90 reserved.
            insert("storage_reservation",
                   {{"reservation_id", res}, {"tenant_id", tenant}, {"corp_id", "corp-a"}, {"owner_key", res},
                    {"idempotency_key", res}, {"volume_key", "vol"}, {"volume_role", "data"},
                    {"granted_bytes", granted}, {"reserved_bytes", granted - consumed}, {"consumed_bytes", consumed},
                    {"reserved_inodes", 1}, {"state", "active"}, {"expires_at", now + 3600}, {"created_at", now},
                    {"updated_at", now}});
        }
        return pk;
    }

    // A task file of `content` in chunks of `chunkSize` under a scheme, with its chunk artifact
    // holding `artifactBytes`.
    qint64 addFile(qint64 taskPk, const QByteArray &content, qint64 chunkSize, const QString &scheme,
                   const QVariantMap &over = {}, qint64 artifactBytes = 0)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // Rounds up, so ten bytes in chunks of 4 make (10 + 3) / 4 = 3 chunks. The bitmap is
        // rounded up the same way, to (3 + 7) / 8 = 1 byte.
        const qint64 chunks = (content.size() + chunkSize - 1) / chunkSize;
        // Only this scheme starts with a manifest to build and no client digest. Any other scheme
        // gets the legacy state and the digest of the whole content.
        const bool merkle = scheme == QLatin1String("chunk-merkle-v1");
        QVariantMap v{{"task_pk", taskPk}, {"file_id", QStringLiteral("F%1").arg(++seq, 6, 10, QLatin1Char('0'))},
                      {"name", "a.bin"}, {"size", content.size()}, {"status", "W"}, {"stage", "U"},
                      {"chunk_size", chunkSize}, {"chunk_cnt", chunks}, {"chunk_fin_cnt", 0},
                      {"chunk_bitmap", QByteArray(static_cast<int>((chunks + 7) / 8), '\0')},
                      {"hash_scheme", scheme}, {"manifest_state", merkle ? "building" : "legacy"},
                      {"sha256_client", merkle ? QVariant() : QVariant(sha256Hex(content))}, {"created_at", now},
                      {"updated_at", now}};
        // Applied last, so a caller's value replaces the default of the same column. This reaches
        // the task_file row only, not the object or artifact below.
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            v[it.key()] = it.value();
        const qint64 filePk = insert("task_file", v);
        const qint64 object = insert("content_object", {{"object_id", QStringLiteral("CO%1").arg(filePk)},
                                                        {"corp_id", "corp-a"}, {"tenant_id", tenant},
                                                        {"state", "active"}, {"created_at", now}, {"updated_at", now}});
        // Both ids are built from the file's key, so two files of one task get separate objects
        // and artifacts.
        insert("content_artifact", {{"artifact_id", QStringLiteral("CA%1").arg(filePk)}, {"content_object_id", object},
                                    {"corp_id", "corp-a"}, {"tenant_id", tenant}, {"file_pk", filePk},
                                    {"artifact_type", "chunk"}, {"relative_path", QStringLiteral("c%1").arg(filePk)},
                                    {"physical_size", artifactBytes}, {"manifest_state", "building"},
                                    {"state", "staging"}, {"created_at", now}, {"updated_at", now}});
        return filePk;
    }

    QString chunkFile(qint64 filePk, int idx) const
    {
        // The index is padded to six digits, so chunk 2 of file 7 is chunks/7/000002.
        return dir.file(QStringLiteral("chunks/%1/%2").arg(filePk).arg(idx, 6, 10, QLatin1Char('0')));
    }
    QStringList chunkFiles(qint64 filePk, int count) const
    {
        // Paths are in index order and are listed whether or not the files exist, so a removed
        // chunk keeps its place.
        QStringList paths;
        for (int i = 0; i < count; ++i)
            paths << chunkFile(filePk, i);
        return paths;
    }
    void writeChunk(qint64 filePk, int idx, const QByteArray &bytes) const
    {
        const QString path = chunkFile(filePk, idx);
        QDir().mkpath(QFileInfo(path).path());
        QFile f(path);
        // Truncating lets a test overwrite a chunk with damaged or shorter bytes. The file is
        // closed when f goes out of scope, so the bytes can be read once the helper returns.
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(bytes);
    }

    // Writes every chunk, records each as verified and received (bitmap, counter, artifact and
    // reservation bytes as an acknowledgement books them), then commits the manifest.
    void uploadAndCommit(qint64 taskPk, qint64 filePk, const QByteArray &content, qint64 chunkSize,
                         const QString &status = QStringLiteral("R"))
    {
        const int chunks = static_cast<int>((content.size() + chunkSize - 1) / chunkSize);
        QByteArray bitmap((chunks + 7) / 8, '\0');
        QJsonArray entries;
        for (int i = 0; i < chunks; ++i) {
            const QByteArray c = content.mid(i * chunkSize, chunkSize);
            writeChunk(filePk, i, c);
            entries.append(QJsonObject{{"chunkIdx", i}, {"chunkLength", c.size()}, {"chunkSha256", sha256Hex(c)}});
            KivsUploadChunkInspection in;
            QString err;
            ASSERT_TRUE(svc().inspectChunkOnDisk(filePk, i, c.size(), sha256Hex(c), chunkFile(filePk, i), &in, &err))
                << err.toStdString();
            ASSERT_TRUE(svc().recordVerifiedChunk(filePk, i, in, &err)) << err.toStdString();
            // The lowest bit of a byte stands for its first chunk; three received chunks give
            // 0x07.
            bitmap[i / 8] = static_cast<char>(bitmap.at(i / 8) | (1 << (i % 8)));
        }
        QString err;
        // Needed even though each chunk already has a verified row, because commit relies on a
        // leaf count that only a batch refreshes. One batch carries all entries, so the content
        // may have at most 128 chunks.
        ASSERT_TRUE(svc().appendBatch(filePk, entries, nullptr, &err)) << err.toStdString();
        ASSERT_TRUE(svc().commit(filePk, chunks, merkleRootOf(content, chunkSize), nullptr, &err)) << err.toStdString();
        exec("UPDATE task_file SET chunk_bitmap=?, chunk_fin_cnt=?, status=? WHERE id=?",
             {bitmap, chunks, status, filePk});
        exec("UPDATE task SET status=? WHERE id=?", {status, taskPk});
        exec("UPDATE content_artifact SET physical_size=?, manifest_state='committed' WHERE file_pk=?",
             {content.size(), filePk});
        // Moves the bytes from reserved to consumed, for ten bytes 100 and 0 to 90 and 10, leaving
        // the sum as it was. A task without a reservation row matches nothing here.
        exec("UPDATE storage_reservation SET consumed_bytes=consumed_bytes+?, reserved_bytes=reserved_bytes-? WHERE "
             "reservation_id=(SELECT storage_reservation_id FROM task WHERE id=?)",
             {content.size(), content.size(), taskPk});
    }

    // Members are destroyed in reverse order, so the connection goes before the directory its
    // configuration was made from.
    kivstest::TempDir dir;
    KivsConfig cfg;
    std::unique_ptr<KivsDb> conn;
    qint64 tenant = 0;
    // Shared by reservation, task and file names, so the numbers are unique within a test but not
    // consecutive per kind.
    int seq = 0;
};

} // namespace kivsuploadtest
