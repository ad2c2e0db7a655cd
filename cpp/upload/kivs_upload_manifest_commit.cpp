// The end of a manifest's life: the commit against the recomputed Merkle roots, the hashes of the
// assembled final file, and the mark that finalisation found the same root.
#include "upload/kivs_upload_manifest.h"
#include "upload/kivs_upload_manifest_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "base/kivs_mapped_bytes.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_manifest_records.h"

#include <QFile>
#include <QList>

using namespace kivs_upload_manifest;

namespace {

// Both stored roots must equal the caller's. A root still NULL in the database reads as empty, and
// so never matches the well-formed digest checked before this call.
bool sameCommit(const FileLayout &f, int leafCount, const QString &root)
{
    return leafCount == f.leafCount && f.rootClient == root && f.rootServer == root;
}

} // namespace

// Checks run from cheap to costly: the argument's form, the file row, the manifest rows, then both
// root calculations. Only a manifest in "building" reaches the write, and every refusal leaves the
// result an empty object.
bool KivsUploadManifestService::commit(qint64 filePk, int leafCount, const QString &merkleRoot, QJsonObject *result,
                                       QString *err, KivsUploadControlLock *held) const
{
    if (result)
        *result = QJsonObject();
    // Roots are compared as plain text from here on, so only one spelling may pass: the same
    // digest in upper case would never equal a stored root.
    if (!isLowerSha256(merkleRoot)) {
        kivsSetErr(err, QStringLiteral("bad_merkle_root"));
        return false;
    }
    FileLayout f;
    if (!readFileLayout(m_db, filePk, &f, err, QStringLiteral("upload_manifest_file_query_failed")))
        return false;
    if (f.hashScheme != QLatin1String(kChunkMerkle)) {
        kivsSetErr(err, QStringLiteral("hash_scheme_fields_conflict"));
        return false;
    }
    if (leafCount != f.chunkCount) {
        kivsSetErr(err, QStringLiteral("manifest_leaf_count_mismatch"));
        return false;
    }
    if (f.manifestState == QLatin1String("committed") || f.manifestState == QLatin1String("verified")) {
        // A repeated commit (the client lost the first answer) is accepted without writing.
        if (!sameCommit(f, leafCount, merkleRoot)) {
            kivsSetErr(err, QStringLiteral("merkle_root_mismatch"));
            return false;
        }
        // The stored state is returned, so a repeat that arrives after finalisation answers
        // "verified" rather than "committed".
        if (result) {
            *result = QJsonObject{{QStringLiteral("manifestState"), f.manifestState},
                                  {QStringLiteral("manifestLeafCount"), leafCount},
                                  {QStringLiteral("merkleRoot"), f.rootServer}};
        }
        return true;
    }
    if (f.manifestState != QLatin1String("building")) {
        kivsSetErr(err, QStringLiteral("state_conflict"));
        return false;
    }

    // Two leaf lists with the same indexes and lengths, one from the digests the client declared
    // and one from those verified on the server, so that each root rests on its own column.
    QList<KivUploadMerkleChunk> clientLeaves;
    QList<KivUploadMerkleChunk> serverLeaves;
    {
        // The inner scope ends the query before the write further down uses the same connection.
        KivsSql q(m_db,
                  QStringLiteral("SELECT chunk_idx, chunk_length, client_sha256, COALESCE(verified_sha256, '') FROM "
                                 "task_file_chunk_hash WHERE file_pk=? ORDER BY chunk_idx"),
                  {filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("manifest_chunks_query_failed:%1").arg(q.error()));
            return false;
        }
        // The row counter doubles as the expected index, which works only because the rows are
        // ordered. With rows 0, 1 and 3, the third row has n = 2 but idx = 3 and is refused. A
        // NULL verified digest arrives as an empty text and fails the digest test.
        for (qint64 n = 0; q.next(); ++n) {
            const qint64 idx = q.value(0).toLongLong();
            const qint64 length = q.value(1).toLongLong();
            const QString client = q.value(2).toString();
            const QString verified = q.value(3).toString();
            // A gap, or a chunk not yet verified on disk, stops the commit.
            if (idx != n || !kivIsSha256Hex(client) || !kivIsSha256Hex(verified)) {
                kivsSetErr(err, QStringLiteral("manifest_incomplete"));
                return false;
            }
            if (verified != client) {
                kivsSetErr(err, QStringLiteral("chunk_hash_mismatch"));
                return false;
            }
            clientLeaves.append(KivUploadMerkleChunk{n, length, QByteArray::fromHex(client.toLatin1())});
            serverLeaves.append(KivUploadMerkleChunk{n, length, QByteArray::fromHex(verified.toLatin1())});
        }
    }
    // Rows missing at the end leave no gap for the loop to notice: with four leaves expected, rows
    // 0, 1 and 2 all pass it, and only this count refuses them. The file row's own leaf count has
    // to agree as well.
    if (clientLeaves.size() != leafCount || clientLeaves.size() != f.leafCount) {
        kivsSetErr(err, QStringLiteral("manifest_incomplete"));
        return false;
    }
    QString rootErr;
    const QString clientRoot = kivUploadMerkleRootHex(f.size, f.chunkSize, clientLeaves, &rootErr);
    const QString serverRoot = clientRoot.isEmpty() ? QString() : kivUploadMerkleRootHex(f.size, f.chunkSize, serverLeaves, &rootErr);
    if (clientRoot.isEmpty() || serverRoot.isEmpty()) {
        kivsSetErr(err, QStringLiteral("manifest_incomplete"));
        return false;
    }
    if (clientRoot != merkleRoot || serverRoot != merkleRoot) {
        kivsSetErr(err, QStringLiteral("merkle_root_mismatch"));
        return false;
    }

    // A retry repeats this write alone. The rows are not read again, and the roots captured here
    // stay as calculated above.
    const auto write = [&](QString *attemptErr) {
        return KivsManifestRecords(m_db).commitManifest(filePk, leafCount, clientRoot, serverRoot, attemptErr);
    };
    QString writeErr;
    // With a lock held, the waits between attempts go through its backOff; without one, an empty
    // function is passed on.
    const std::function<void(int)> sleep = held ? std::function<void(int)>([held](int ms) { held->backOff(ms); })
                                                : std::function<void(int)>();
    if (!retryWhileLocked(write, &writeErr, sleep)) {
        // A failure that left no text is reported as a locked database, so the caller still gets a
        // code.
        kivsSetErr(err, writeErr.isEmpty() ? QStringLiteral("manifest_commit_tx_begin_failed:database is locked")
                                           : writeErr);
        return false;
    }
    if (result) {
        *result = QJsonObject{{QStringLiteral("manifestState"), QStringLiteral("committed")},
                              {QStringLiteral("manifestLeafCount"), leafCount},
                              {QStringLiteral("merkleRoot"), serverRoot}};
    }
    return true;
}

// The layout is filled only once the scheme and state are accepted; on failure it stays as the
// caller passed it.
bool KivsUploadManifestService::finalHashLayout(qint64 filePk, KivsFinalHashLayout *layout, QString *err) const
{
    FileLayout f;
    if (!readFileLayout(m_db, filePk, &f, err, QStringLiteral("final_hash_file_query_failed")))
        return false;
    const bool merkle = f.hashScheme == QLatin1String(kChunkMerkle);
    if (merkle) {
        // "verified" is accepted too, so the hashes can be calculated again after the file was
        // marked.
        if (f.manifestState != QLatin1String("committed") && f.manifestState != QLatin1String("verified")) {
            kivsSetErr(err, QStringLiteral("manifest_not_committed"));
            return false;
        }
    } else if (f.hashScheme != QLatin1String(kWholeSha256)) {
        kivsSetErr(err, QStringLiteral("hash_scheme_unsupported"));
        return false;
    }
    layout->merkle = merkle;
    layout->size = f.size;
    layout->chunkSize = f.chunkSize;
    layout->chunkCount = f.chunkCount;
    layout->rootClient = f.rootClient;
    layout->rootServer = f.rootServer;
    return true;
}

KivsFinalHasher::KivsFinalHasher(const KivsFinalHashLayout &layout)
    : m_layout(layout)
    , m_chunkLeft(kivsExpectedChunkLength(layout.size, layout.chunkSize, layout.chunkCount, 0))
{
}

// Pieces may be of any size but must come in file order, as chunk borders are found by counting
// bytes. With expected chunk lengths 4, 4 and 2, a piece of 6 closes chunk 0 and leaves 2 bytes
// due in chunk 1; a following piece of 4 closes chunks 1 and 2.
void KivsFinalHasher::add(const char *data, qint64 size)
{
    m_whole.addData(data, size);
    m_total += size;
    if (!m_layout.merkle)
        return;
    while (size > 0 && !m_overrun) {
        // Bytes beyond the last chunk, or a negative expected length, set a lasting flag that
        // makes finish() refuse.
        if (m_chunkLeft < 0 || m_chunk >= m_layout.chunkCount) {
            m_overrun = true;
            return;
        }
        const qint64 step = qMin(size, m_chunkLeft);
        m_chunkSha.addData(data, step);
        data += step;
        size -= step;
        m_chunkLeft -= step;
        if (m_chunkLeft == 0) {
            // The length is worked out again because m_chunkLeft has been counted down to zero by
            // now.
            const qint64 length = kivsExpectedChunkLength(m_layout.size, m_layout.chunkSize, m_layout.chunkCount, m_chunk);
            m_leaves.append(KivUploadMerkleChunk{m_chunk, length, m_chunkSha.result()});
            ++m_chunk;
            m_chunkLeft = m_chunk < m_layout.chunkCount
                              ? kivsExpectedChunkLength(m_layout.size, m_layout.chunkSize, m_layout.chunkCount, m_chunk)
                              : -1;
        }
    }
}

QString KivsFinalHasher::wholeSha256()
{
    // The digest is taken from the hash object once and its text kept, so a direct call and
    // finish() give the same answer. Data added afterwards no longer changes it.
    if (!m_wholeDone) {
        m_wholeHex = m_whole.resultHex();
        m_wholeDone = true;
    }
    return m_wholeHex;
}

// Call it after the last add(). The outputs are written only when every check has passed.
bool KivsFinalHasher::finish(QString *sha256Hex, QString *rootHex, QString *err)
{
    if (m_total != m_layout.size || m_overrun) {
        kivsSetErr(err, QStringLiteral("final_size_mismatch"));
        return false;
    }
    QString root;
    if (m_layout.merkle) {
        // Too few leaves give an empty root, refused below like a wrong one.
        root = m_leaves.size() == m_layout.chunkCount ? kivUploadMerkleRootHex(m_layout.size, m_layout.chunkSize, m_leaves)
                                                      : QString();
        if (root.isEmpty() || root != m_layout.rootClient || root != m_layout.rootServer) {
            kivsSetErr(err, QStringLiteral("merkle_root_mismatch"));
            return false;
        }
    }
    if (sha256Hex)
        *sha256Hex = wholeSha256();
    // Under the whole-file scheme this is an empty text.
    if (rootHex)
        *rootHex = root;
    return true;
}

bool KivsUploadManifestService::finalHashes(qint64 filePk, const QString &finalPath, QString *sha256Hex,
                                            QString *rootHex, QString *err) const
{
    if (sha256Hex)
        sha256Hex->clear();
    if (rootHex)
        rootHex->clear();
    KivsFinalHashLayout layout;
    if (!finalHashLayout(filePk, &layout, err))
        return false;
    QFile file(finalPath);
    if (!file.open(QIODevice::ReadOnly)) {
        kivsSetErr(err, QStringLiteral("hash_open_failed"));
        return false;
    }
    // Refuses a wrong size before any hashing is spent on it.
    if (file.size() != layout.size) {
        kivsSetErr(err, QStringLiteral("final_size_mismatch"));
        return false;
    }
    KivsFinalHasher hasher(layout);
    KivsMappedBytes buffer(1 << 20);
    qint64 left = layout.size;
    while (left > 0) {
        const qint64 n = file.read(buffer.data(), qMin<qint64>(left, buffer.size()));
        // Zero counts as a failure too: bytes are still due, so the file ended earlier than its
        // size promised.
        if (n <= 0) {
            kivsSetErr(err, QStringLiteral("hash_read_failed"));
            return false;
        }
        hasher.add(buffer.constData(), n);
        left -= n;
    }
    // The loop stops at the expected size and would not notice a file that grew after the size
    // check. One more read must therefore return 0, the end of the file.
    char probe = 0;
    if (file.read(&probe, 1) != 0) {
        kivsSetErr(err, QStringLiteral("final_size_mismatch"));
        return false;
    }
    return hasher.finish(sha256Hex, rootHex, err);
}

bool KivsUploadManifestService::markVerified(qint64 filePk, const QString &serverRoot, QString *err) const
{
    QString scheme;
    QString state;
    QString storedRoot;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT hash_scheme, manifest_state, COALESCE(merkle_root_server, '') FROM task_file "
                                 "WHERE id=?"),
                  {filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("manifest_verify_query_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("not_found"));
            return false;
        }
        scheme = q.value(0).toString();
        state = q.value(1).toString();
        storedRoot = q.value(2).toString();
    }
    // A whole-file hash has no manifest to mark, so this succeeds without a write and without
    // looking at serverRoot.
    if (scheme == QLatin1String(kWholeSha256))
        return true;
    if (scheme != QLatin1String(kChunkMerkle) || storedRoot != serverRoot) {
        kivsSetErr(err, QStringLiteral("merkle_root_mismatch"));
        return false;
    }
    // Tested after the root, so repeating the call is harmless with the same root but still
    // refused with a different one.
    if (state == QLatin1String("verified"))
        return true;
    return KivsManifestRecords(m_db).markVerified(filePk, serverRoot, err);
}
