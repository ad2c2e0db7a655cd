// The archive volume: where archived, captured and recovery copies lie below the archive root,
// the copy that writes an archived copy (streamed, synced every 16 MiB, committed by one rename
// and hashed again; owner-only, as every folder it makes), the inside-root check, and the scope guards that
// give back a processing lease and a storage reservation role.
//
// Layout below the archive root (%1 source node, %2 tenant segment, %3 task id, %4 file id):
//   task/%1/%2/%3/%4/final                   the archived copy
//   _capture/task/%1/%2/%3/%4/final          the plain final captured before its removal
//   _recovery/task/%1/%2/%3/%4/<uuid>.final  a plain source rebuilt from the cipher file
// Each file has directories of its own, so anything else found in them is a temporary of an
// earlier attempt on the same file (a process stopped mid-copy); removeStaleArchiveTemporaries
// clears them before the next attempt writes.
#pragma once
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>

#include <functional>

class KivsContentLeases;
class KivsStorageCapacity;

// Empty when a segment could leave its level (see kivsStoragePathSegmentOk).
QString archiveRelPathFor(const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                          const QString &fileId);
QString captureRelPathFor(const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                          const QString &fileId);
// A new UUID each call; empty when a segment could leave its level.
QString recoveryTmpRelPathFor(const QString &srcNode, const QString &tenantSegment, const QString &taskId,
                              const QString &fileId);
// Root, "/", relative path; empty when either is empty.
QString archiveJoin(const QString &root, const QString &relPath);

// Lexical check of two already canonical paths: `path` lies strictly below `root`.
bool isCanonicalFileInsideRoot(const QString &root, const QString &path);
bool ensureParentDir(const QString &path, QString *err);
QString sha256FileHex(const QString &path, QString *err);

// Called from the copy loop after each buffer; it decides itself how often it acts.
using KivsArchiveCopyProgress = std::function<void()>;

// Copies `source` to `archivePath` through a temporary beside the destination, committed by one
// rename, then hashes the committed copy again. See the .cpp for the error codes.
bool copyAndVerifyArchiveSource(const QString &source, const QString &archivePath, const QString &expectedSha,
                                QString *sourceSha, QString *archiveSha, QString *err,
                                const KivsArchiveCopyProgress &progress = {});
// True when the temporary name is one that copyAndVerifyArchiveSource makes for `finalName`.
bool isArchiveCopyTemporaryName(const QString &name);
// Removes the copy temporaries beside `archivePath` and every file in the directory of the
// file's recovery temporaries (`recoveryDir`, may be empty). Returns how many were removed.
int removeStaleArchiveTemporaries(const QString &archivePath, const QString &recoveryDir);

// Gives back role "archive" of the task row's storage reservation.
bool releaseCurrentTaskReservationRole(const KivsConfig &config, QSqlDatabase db, qint64 taskPk, const QString &role,
                                       const QString &reason, QString *err);

struct ArchiveLeaseGuard {
    const KivsContentLeases *leases = nullptr;
    QString leaseId;
    ArchiveLeaseGuard() = default;
    ArchiveLeaseGuard(const ArchiveLeaseGuard &) = delete;
    ArchiveLeaseGuard &operator=(const ArchiveLeaseGuard &) = delete;
    ~ArchiveLeaseGuard();
};

struct ArchiveReservationGuard {
    KivsStorageCapacity *capacity = nullptr;
    QString reservationId;
    bool disarmed = false;
    ArchiveReservationGuard() = default;
    ArchiveReservationGuard(const ArchiveReservationGuard &) = delete;
    ArchiveReservationGuard &operator=(const ArchiveReservationGuard &) = delete;
    ~ArchiveReservationGuard();
};
