// Final file assembly: reflink clones where the volume shares extents, atomic copies elsewhere;
// either way built under a temporary name and renamed over the final once complete.
#include "task/kivs_task_finalize.h"

#include "base/kivs_background_flush.h"
#include "base/kivs_child_process.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_mapped_bytes.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QUuid>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr qint64 kCopyBlock = 1048576;

// A fresh temporary beside `target` that nothing else writes: the assembly happens there and is
// renamed over the target only once it is complete.
QString temporaryBeside(const QString &target)
{
    const QFileInfo info(target);
    return info.absoluteDir().filePath(QStringLiteral(".") + info.fileName() + QStringLiteral(".part-")
                                       + QUuid::createUuid().toString(QUuid::WithoutBraces));
}

// Gives a complete temporary the target's name: its data synced first, so that the name never
// stands for bytes a crash could lose, and the folder synced after, so that the name itself is on
// the disk once the file counts as published. Empty text on success, else the failure.
QString publish(const QString &temporary, const QString &target)
{
    if (const QString synced = kivsSyncFileData(temporary); !synced.isEmpty())
        return synced;
    if (::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(target).constData()) != 0)
        return kivsErrnoText(errno);
    return kivsSyncFolder(QFileInfo(target).absolutePath());
}

// Whole-file copy-on-write clone of src into a new owner-only dst; empty text on success, else
// the clone error (dst removed).
QString cloneFile(const QString &src, const QString &dst)
{
    const int in = ::open(QFile::encodeName(src).constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return QStringLiteral("reflink_open_src_failed:%1").arg(src);
    const int out = kivsOpenFileForWriting(dst, KivsFileAccess::OwnerOnly);
    if (out < 0) {
        ::close(in);
        return QStringLiteral("reflink_open_dst_failed:%1").arg(dst);
    }
    const int rc = ::ioctl(out, FICLONE, in);
    ::close(in);
    ::close(out);
    if (rc != 0) {
        QFile::remove(dst);
        return QStringLiteral("reflink_failed");
    }
    return QString();
}

// Copies `in` completely into `out` in 1 MiB reads, every read written whole and then shown to
// `wrote` (when set); a failed write names its cause (a full volume must be recognisable as such).
bool copyStream(QFile &in, KivsAtomicFileWriter &out, const QString &readErr, const QString &writeErr, QString *err,
                const std::function<void(const char *, qint64)> &wrote = nullptr)
{
    KivsMappedBytes buffer(kCopyBlock);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0) {
            kivsSetErr(err, readErr);
            return false;
        }
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n) {
            kivsSetErr(err, QStringLiteral("%1:%2").arg(writeErr, out.error()));
            return false;
        }
        if (wrote)
            wrote(buffer.constData(), n);
    }
    return true;
}

qint64 expectedChunkLength(const KivsFinalAssembly &a, int i)
{
    return i + 1 < a.chunkCount ? a.chunkSize : a.size - a.chunkSize * (a.chunkCount - 1);
}

// The reflink run into `temporary`; empty text when it holds the file's size. xfs_io reports a
// failed command on its output and still exits 0 (a file system without shared extents answers
// "Operation not supported"), so only a run that says "linked" for every chunk counts.
// xfs_io splits each command at its blanks, quotes included: the chunks are named in the commands
// relative to their folder, xfs_io's working directory, so that the data root's path (which may
// hold blanks) never enters one.
QString reflinkAssemble(const KivsFinalAssembly &a, const QString &temporary)
{
    const QString folder = QFileInfo(a.chunkPaths.value(0)).absolutePath();
    QStringList args{QStringLiteral("-f")};
    for (int i = 0; i < a.chunkCount; ++i) {
        const QFileInfo chunk(a.chunkPaths.value(i));
        const QString name = chunk.fileName();
        if (chunk.absolutePath() != folder || name.isEmpty()
            || std::any_of(name.cbegin(), name.cend(), [](QChar c) { return c.isSpace(); }))
            return QStringLiteral("reflink_failed");
        args << QStringLiteral("-c")
             << QStringLiteral("reflink %1 0 %2 %3")
                    .arg(name)
                    .arg(a.chunkSize * i)
                    .arg(expectedChunkLength(a, i));
    }
    args << temporary;
    const int created = kivsOpenFileForWriting(temporary, KivsFileAccess::OwnerOnly);
    if (created < 0)
        return QStringLiteral("reflink_open_dst_failed:%1").arg(temporary);
    ::close(created);
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    kivsStartWithoutInheritedDescriptors(p);
    p.setWorkingDirectory(folder);
    p.start(a.xfsIoProgram, args, QIODevice::ReadWrite);
    if (!p.waitForFinished(a.timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return QStringLiteral("finalize_reflink_timeout");
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("reflink_failed");
    int linked = 0;
    for (const QByteArray &line : p.readAll().split('\n'))
        linked += line.startsWith("linked ") ? 1 : 0;
    if (linked != a.chunkCount)
        return QStringLiteral("reflink_failed");
    const QFileInfo info(temporary);
    if (!info.isFile() || info.size() != a.size)
        return QStringLiteral("reflink_result_size_mismatch");
    return QString();
}

bool concatenate(const KivsFinalAssembly &a, QString *err)
{
    KivsAtomicFileWriter out(a.finalPath, KivsFileAccess::OwnerOnly);
    if (!out.open()) {
        kivsSetErr(err, QStringLiteral("merge_open_final_failed:%1:%2").arg(a.finalPath, out.error()));
        return false;
    }
    const KivsAssemblyFollower *follower = a.follower;
    if (follower && follower->opened)
        follower->opened(out.temporaryPath());
    // The final goes to the disk while the next chunks are copied, so the commit's flush waits for
    // the last few only.
    KivsBackgroundFlush flush(out.handle());
    qint64 copied = 0;
    for (int i = 0; i < a.chunkCount; ++i) {
        const QString path = a.chunkPaths.value(i);
        QFile in(path);
        if (path.isEmpty() || !in.open(QIODevice::ReadOnly)) {
            kivsSetErr(err, QStringLiteral("merge_open_chunk_failed:%1").arg(path));
            return false;
        }
        const qint64 expected = expectedChunkLength(a, i);
        if (expected >= 0 && in.size() != expected) {
            kivsSetErr(err, QStringLiteral("merge_chunk_size_mismatch:%1").arg(path));
            return false;
        }
        if (!copyStream(in, out, QStringLiteral("merge_read_chunk_failed:%1").arg(path),
                        QStringLiteral("merge_write_final_failed:%1").arg(a.finalPath), err,
                        follower ? follower->wrote : nullptr))
            return false;
        copied += in.size();
        flush.written(copied);
    }
    if (const int flushErrno = flush.finish(); flushErrno != 0) {
        kivsSetErr(err, QStringLiteral("merge_commit_final_failed:%1:%2").arg(a.finalPath, kivsErrnoText(flushErrno)));
        return false;
    }
    if (!out.commit()) {
        kivsSetErr(err, QStringLiteral("merge_commit_final_failed:%1:%2").arg(a.finalPath, out.error()));
        return false;
    }
    return true;
}

} // namespace

bool cloneOrCopyFile(const QString &src, const QString &dst, QString *err)
{
    const QString temporary = temporaryBeside(dst);
    QString cloneErr = cloneFile(src, temporary);
    if (cloneErr.isEmpty()) {
        const QString published = publish(temporary, dst);
        if (published.isEmpty())
            return true;
        QFile::remove(temporary);
        cloneErr = QStringLiteral("copy_commit_failed:%1:%2").arg(dst, published);
    }

    QString copyErr;
    QFile in(src);
    if (!in.open(QIODevice::ReadOnly)) {
        copyErr = QStringLiteral("copy_open_src_failed:%1").arg(src);
    } else {
        KivsAtomicFileWriter out(dst, KivsFileAccess::OwnerOnly);
        if (!out.open()) {
            copyErr = QStringLiteral("copy_open_dst_failed:%1:%2").arg(dst, out.error());
        } else if (copyStream(in, out, QStringLiteral("copy_read_failed:%1").arg(src),
                              QStringLiteral("copy_write_failed:%1").arg(dst), &copyErr)) {
            if (out.commit()) {
                if (err)
                    err->clear();
                return true;
            }
            copyErr = QStringLiteral("copy_commit_failed:%1:%2").arg(dst, out.error());
        }
    }
    kivsSetErr(err, copyErr.isEmpty() ? cloneErr : copyErr);
    return false;
}

bool assembleFinalFromChunks(const KivsFinalAssembly &assembly, QString *err, bool *usedReflink)
{
    if (usedReflink)
        *usedReflink = false;
    const QString temporary = temporaryBeside(assembly.finalPath);
    QString reflinkErr = reflinkAssemble(assembly, temporary);
    if (reflinkErr.isEmpty()) {
        reflinkErr = publish(temporary, assembly.finalPath);
        if (reflinkErr.isEmpty()) {
            if (usedReflink)
                *usedReflink = true;
            return true;
        }
        reflinkErr = QStringLiteral("merge_commit_final_failed:%1:%2").arg(assembly.finalPath, reflinkErr);
    }
    QFile::remove(temporary);
    QString mergeErr;
    if (concatenate(assembly, &mergeErr))
        return true;
    kivsSetErr(err, !mergeErr.isEmpty()      ? mergeErr
                    : !reflinkErr.isEmpty() ? reflinkErr
                                            : QStringLiteral("finalize_merge_failed"));
    return false;
}

bool checkStorageFinalizeSupport(const KivsConfig &config, QString *err)
{
    const QString root = config.dataRoot;
    // The front proxy walks the data root through the shared group.
    if (!kivsMakeFolders(root, KivsFileAccess::ProxyGroup)) {
        kivsSetErr(err, QStringLiteral("data_root_create_failed:%1").arg(root));
        return false;
    }
    const QString probeDir = QDir(root).filePath(QStringLiteral(".reflink_probe"));
    if (!kivsMakeFolders(probeDir, KivsFileAccess::OwnerOnly)) {
        kivsSetErr(err, QStringLiteral("reflink_probe_dir_failed:%1").arg(probeDir));
        return false;
    }
    const QString src = QDir(probeDir).filePath(QStringLiteral("src"));
    const QString dst = QDir(probeDir).filePath(QStringLiteral("dst"));
    {
        QFile f(src);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate, kivsFilePermissions(KivsFileAccess::OwnerOnly))) {
            kivsSetErr(err, QStringLiteral("reflink_probe_src_failed:%1").arg(src));
            QDir(probeDir).removeRecursively();
            return false;
        }
        f.write("probe", 5);
    }
    QString copyErr;
    const bool ok = cloneOrCopyFile(src, dst, &copyErr);
    QDir(probeDir).removeRecursively();
    if (!ok) {
        kivsSetErr(err, copyErr.isEmpty() ? QStringLiteral("storage_copy_not_supported") : copyErr);
        return false;
    }
    return true;
}
