// Building a task file's plain "final" from its chunk files, and the start-up check that the
// data root can hold one. Where the data volume shares extents (XFS with reflink, btrfs) the final
// is a copy-on-write clone of the chunks and costs no bytes and no time proportional to its size;
// elsewhere it is an atomic byte copy. A failed build never leaves a file under the final's name
// that a reader could take for complete; chunk files are never changed.
#pragma once
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <functional>

// dst becomes a byte-identical, owner-only copy of src: a whole-file clone (FICLONE), else a byte
// copy, either written under a temporary name and renamed over dst once complete. True on
// success; after a fallback copy `err` is cleared. Errors:
// "copy_open_src_failed:", "copy_open_dst_failed:", "copy_read_failed:", "copy_write_failed:",
// "copy_commit_failed:" (with the path), or the clone's error when the copy gave none
// ("reflink_open_src_failed:", "reflink_open_dst_failed:", "reflink_failed").
bool cloneOrCopyFile(const QString &src, const QString &dst, QString *err = nullptr);

// Follows a concatenation as it builds the final, on the assembling thread: `opened` with the
// temporary's path before its first byte is written (nothing but the assembly writes it), then
// `wrote` with every block in file order as soon as it is written. A clone copies no bytes and
// calls neither; a failed assembly may stop anywhere.
struct KivsAssemblyFollower {
    std::function<void(const QString &temporaryPath)> opened;
    std::function<void(const char *data, qint64 size)> wrote;
};

// What a multi-chunk assembly needs; the expected length of chunk i is chunkSize for every chunk
// but the last, which is size - chunkSize * (chunkCount - 1).
struct KivsFinalAssembly {
    QStringList chunkPaths;
    qint64 chunkSize = 0;
    int chunkCount = 0;
    qint64 size = 0;
    QString finalPath;
    int timeoutMs = 60000;       // xfer.finalizeCommandTimeoutMs
    QString xfsIoProgram = QStringLiteral("xfs_io"); // found through the search path
    const KivsAssemblyFollower *follower = nullptr;
};

// Two or more chunks: one `xfs_io` run with one reflink command per chunk into a fresh temporary,
// killed after the time-out and trusted only when it reports every chunk linked; on any failure
// of it (or a result of the wrong size) the final is built by concatenation instead. Whichever
// way, the final's name is given only to a complete file; an older final is replaced whole.
// Errors: the concatenation's ("merge_open_final_failed:", "merge_open_chunk_failed:",
// "merge_chunk_size_mismatch:", "merge_read_chunk_failed:", "merge_write_final_failed:",
// "merge_commit_final_failed:"), else the reflink run's ("finalize_reflink_timeout",
// "reflink_result_size_mismatch", "reflink_failed"), else "finalize_merge_failed".
// `usedReflink` (may be null) tells whether the xfs_io result was kept.
bool assembleFinalFromChunks(const KivsFinalAssembly &assembly, QString *err = nullptr, bool *usedReflink = nullptr);

// Whether the configured data root exists (created when missing) and a file in it can be cloned
// or copied: a probe in ".reflink_probe", removed afterwards in every case. Errors:
// "data_root_create_failed:", "reflink_probe_dir_failed:", "reflink_probe_src_failed:", the copy's
// error, "storage_copy_not_supported".
bool checkStorageFinalizeSupport(const KivsConfig &config, QString *err = nullptr);

// Whether the task uploads into its creator's personal library (dst_type "library"). Errors:
// "library_task_type_lookup_failed:<db>", "task_not_found".
bool isLibraryTask(QSqlDatabase db, qint64 taskPk, bool *library, QString *err);
