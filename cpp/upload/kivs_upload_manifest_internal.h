// Shared pieces of the manifest service's files; not for use outside upload/.
#pragma once
#include <QSqlDatabase>
#include <QString>

#include <functional>

namespace kivs_upload_manifest {

inline constexpr const char *kChunkMerkle = "chunk-merkle-v1";
inline constexpr const char *kWholeSha256 = "whole-sha256-v0";
inline constexpr int kManifestBatchLimit = 128;
// The back-off grows by 50 ms per attempt; reaching this value ends the retry (14 attempts).
inline constexpr int kLastBackoffMs = 700;

// The manifest columns of one task_file row.
struct FileLayout {
    qint64 size = 0;
    qint64 chunkSize = 0;
    qint64 chunkCount = 0;
    QString hashScheme;
    QString manifestState;
    qint64 leafCount = 0;
    QString rootClient;  // empty when NULL
    QString rootServer;  // empty when NULL
};

// Reads the manifest columns; "<queryFailedCode>:<db text>" or "not_found".
bool readFileLayout(QSqlDatabase db, qint64 filePk, FileLayout *f, QString *err, const QString &queryFailedCode);

// 64 hexadecimal digits in lower case, nothing around them.
bool isLowerSha256(const QString &text);

// "ROLLBACK", any failure ignored.
void rollbackSql(QSqlDatabase db);

// Lower-case hex SHA-256 of a stored chunk file read in 1 MiB blocks; empty with
// "chunk_not_found" (it cannot be opened) or "chunk_read_failed".
QString sha256File(const QString &path, QString *err);

// The locked-database retry of the manifest writes; `sleep` (may be empty) does the back-off.
bool retryWhileLocked(const std::function<bool(QString *)> &attempt, QString *err, const std::function<void(int)> &sleep);

} // namespace kivs_upload_manifest
