// Final file assembly: reflink clones where the volume shares extents, atomic copies elsewhere.
#include "task/kivs_task_finalize.h"

#include "base/kivs_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QSaveFile>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

constexpr qint64 kCopyBlock = 1048576;

// Whole-file copy-on-write clone of src into dst; empty text on success, else the clone error.
QString cloneFile(const QString &src, const QString &dst)
{
    const QByteArray srcPath = QFile::encodeName(src);
    const QByteArray dstPath = QFile::encodeName(dst);
    const int in = ::open(srcPath.constData(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return QStringLiteral("reflink_open_src_failed:%1").arg(src);
    const int out = ::open(dstPath.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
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

// Copies `in` completely into `out` in 1 MiB reads, every read written whole.
bool copyStream(QFile &in, QIODevice &out, const QString &readErr, const QString &writeErr, QString *err)
{
    QByteArray buffer(kCopyBlock, Qt::Uninitialized);
    for (;;) {
        const qint64 n = in.read(buffer.data(), buffer.size());
        if (n < 0) {
            kivsSetErr(err, readErr);
            return false;
        }
        if (n == 0)
            break;
        if (out.write(buffer.constData(), n) != n) {
            kivsSetErr(err, writeErr);
            return false;
        }
    }
    return true;
}

qint64 expectedChunkLength(const KivsFinalAssembly &a, int i)
{
    return i + 1 < a.chunkCount ? a.chunkSize : a.size - a.chunkSize * (a.chunkCount - 1);
}

// The reflink run; empty text when the final now has the file's size.
QString reflinkAssemble(const KivsFinalAssembly &a)
{
    QStringList args{QStringLiteral("-f")};
    for (int i = 0; i < a.chunkCount; ++i) {
        args << QStringLiteral("-c")
             << QStringLiteral("reflink %1 0 %2 %3")
                    .arg(a.chunkPaths.value(i))
                    .arg(a.chunkSize * i)
                    .arg(expectedChunkLength(a, i));
    }
    args << a.finalPath;
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(a.xfsIoProgram, args, QIODevice::ReadWrite);
    if (!p.waitForFinished(a.timeoutMs)) {
        p.kill();
        p.waitForFinished(1000);
        return QStringLiteral("finalize_reflink_timeout");
    }
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return QStringLiteral("reflink_failed");
    const QFileInfo info(a.finalPath);
    if (!info.isFile() || info.size() != a.size)
        return QStringLiteral("reflink_result_size_mismatch");
    return QString();
}

bool concatenate(const KivsFinalAssembly &a, QString *err)
{
    QFile::remove(a.finalPath);
    QSaveFile out(a.finalPath);
    if (!out.open(QIODevice::WriteOnly)) {
        kivsSetErr(err, QStringLiteral("merge_open_final_failed:%1").arg(a.finalPath));
        return false;
    }
    for (int i = 0; i < a.chunkCount; ++i) {
        const QString path = a.chunkPaths.value(i);
        QFile in(path);
        if (path.isEmpty() || !in.open(QIODevice::ReadOnly)) {
            out.cancelWriting();
            kivsSetErr(err, QStringLiteral("merge_open_chunk_failed:%1").arg(path));
            return false;
        }
        const qint64 expected = expectedChunkLength(a, i);
        if (expected >= 0 && in.size() != expected) {
            out.cancelWriting();
            kivsSetErr(err, QStringLiteral("merge_chunk_size_mismatch:%1").arg(path));
            return false;
        }
        if (!copyStream(in, out, QStringLiteral("merge_read_chunk_failed:%1").arg(path),
                        QStringLiteral("merge_write_final_failed:%1").arg(a.finalPath), err)) {
            out.cancelWriting();
            return false;
        }
    }
    if (!out.commit()) {
        kivsSetErr(err, QStringLiteral("merge_commit_final_failed:%1").arg(a.finalPath));
        return false;
    }
    return true;
}

} // namespace

bool cloneOrCopyFile(const QString &src, const QString &dst, QString *err)
{
    QFile::remove(dst);
    const QString cloneErr = cloneFile(src, dst);
    if (cloneErr.isEmpty())
        return true;

    QString copyErr;
    QFile::remove(dst);
    QFile in(src);
    bool ok = false;
    if (!in.open(QIODevice::ReadOnly)) {
        copyErr = QStringLiteral("copy_open_src_failed:%1").arg(src);
    } else {
        QSaveFile out(dst);
        if (!out.open(QIODevice::WriteOnly)) {
            copyErr = QStringLiteral("copy_open_dst_failed:%1").arg(dst);
        } else if (!copyStream(in, out, QStringLiteral("copy_read_failed:%1").arg(src),
                               QStringLiteral("copy_write_failed:%1").arg(dst), &copyErr)) {
            out.cancelWriting();
        } else if (!out.commit()) {
            copyErr = QStringLiteral("copy_commit_failed:%1").arg(dst);
        } else {
            ok = true;
        }
    }
    if (ok) {
        if (err)
            err->clear();
        return true;
    }
    kivsSetErr(err, copyErr.isEmpty() ? cloneErr : copyErr);
    return false;
}

bool assembleFinalFromChunks(const KivsFinalAssembly &assembly, QString *err, bool *usedReflink)
{
    if (usedReflink)
        *usedReflink = false;
    const QString reflinkErr = reflinkAssemble(assembly);
    if (reflinkErr.isEmpty()) {
        if (usedReflink)
            *usedReflink = true;
        return true;
    }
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
    if (!QDir(root).exists() && !QDir().mkpath(root)) {
        kivsSetErr(err, QStringLiteral("data_root_create_failed:%1").arg(root));
        return false;
    }
    const QString probeDir = QDir(root).filePath(QStringLiteral(".reflink_probe"));
    if (!QDir().mkpath(probeDir)) {
        kivsSetErr(err, QStringLiteral("reflink_probe_dir_failed:%1").arg(probeDir));
        return false;
    }
    const QString src = QDir(probeDir).filePath(QStringLiteral("src"));
    const QString dst = QDir(probeDir).filePath(QStringLiteral("dst"));
    {
        QFile f(src);
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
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
