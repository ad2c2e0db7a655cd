// Switches an existing database file to incremental auto-vacuum before a migration: SQLite changes
// that mode only when the file is rebuilt, so a vacuumed copy is written beside the file, verified,
// swapped in, verified again and, should that fail, swapped back. The old file stays as a rollback copy.
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "db/kivs_db.h"
#include "db/kivs_db_migration_support.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QStorageInfo>
#include <QUuid>
#include <QVariant>

#include <cerrno>
#include <limits>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// 32 hexadecimal digits without braces or dashes, usable in file names and connection names alike.
QString freshId()
{
    return QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128));
}

// A temporary connection that is closed and removed from the driver's registry on scope exit.
class TempConnection {
public:
    // Only registers and configures the connection; the caller opens it. A locked database is
    // waited for up to 15 seconds. The fresh suffix keeps two connections with the same prefix
    // apart in Qt's registry.
    TempConnection(const QString &prefix, const QString &path)
        : m_name(prefix + freshId())
    {
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
        m_db.setDatabaseName(path);
        m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
    }
    ~TempConnection() { close(); }
    QSqlDatabase &db() { return m_db; }
    // Can be called early and again from the destructor: the cleared name marks the connection as
    // gone.
    void close()
    {
        if (m_name.isEmpty())
            return;
        m_db.close();
        // Qt expects no QSqlDatabase object to refer to a connection when it is removed, so the
        // member lets go first. Copies and queries made by callers must be gone by then too.
        m_db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_name);
        m_name.clear();
    }

private:
    QString m_name;
    QSqlDatabase m_db;
};

bool checkIntegrity(QSqlDatabase db, QString *err)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA integrity_check"))) {
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_integrity_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // A sound database yields exactly one row, "ok"; problems come as one or more rows of other
    // text, so a second row also counts as failure.
    const bool ok = q.next() && q.value(0).toString() == QLatin1String("ok") && !q.next();
    if (!ok)
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_integrity_failed"));
    return ok;
}

bool checkForeignKeys(QSqlDatabase db, QString *err)
{
    QString violation, e;
    if (!kivsmig::foreignKeyCheck(db, &violation, &e)) {
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_foreign_key_check_failed:%1").arg(e));
        return false;
    }
    if (!violation.isEmpty()) {
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_foreign_key_violation:%1").arg(violation));
        return false;
    }
    return true;
}

bool verifyFile(const QString &path, QString *err)
{
    TempConnection c(QStringLiteral("kivs-vacuum-check-"), path);
    if (!c.db().open()) {
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_open_failed:%1").arg(c.db().lastError().text()));
        return false;
    }
    if (!checkIntegrity(c.db(), err) || !checkForeignKeys(c.db(), err))
        return false;
    QSqlQuery q(c.db());
    // Mode 2 is incremental (0 is none, 1 is full). A query that fails is reported like a wrong
    // mode.
    const bool incremental = q.exec(QStringLiteral("PRAGMA auto_vacuum")) && q.next() && q.value(0).toInt() == 2;
    if (!incremental) {
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_mode_not_enabled"));
        return false;
    }
    return true;
}

const char *const kCopyMarker = ".incremental-vacuum-";

// Copies that a migration killed between its copy and the switch left beside the database: each
// run names its copy afresh, so nothing else would ever remove them, and each holds the whole
// database. Migrations run under the instance lock, so none of these is being written.
void removeLeftoverCopies(const QFileInfo &db)
{
    const QString prefix = db.fileName() + QLatin1String(kCopyMarker);
    QDir dir = db.absoluteDir();
    // Hidden is included because a database whose own name starts with a dot has copies that do
    // too.
    const QStringList names = dir.entryList(QDir::Files | QDir::System | QDir::Hidden);
    for (const QString &name : names) {
        if (name.startsWith(prefix) && name.endsWith(QLatin1String(".tmp")))
            dir.remove(name);
    }
}

// SQLite would create the copy with its default mode (0644 less the umask), readable by every
// account for as long as the copy is written and checked. It takes an empty file that exists, so
// the file is made first, owner only.
bool createEmptyCopy(const QString &path, QString *err)
{
    // O_EXCL and O_NOFOLLOW make the call fail if anything, even a symbolic link, already has this
    // name. The fchmod below restores bits the umask took: under umask 0277 the file would start
    // as 0400.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        // errno is read before close() and remove(), which may change it.
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_copy_failed:%1").arg(kivsErrnoText(errno)));
        // Without a descriptor the file was not made here, so whatever holds the name is left
        // alone.
        if (fd >= 0) {
            ::close(fd);
            QFile::remove(path);
        }
        return false;
    }
    ::close(fd);
    return true;
}

} // namespace

// Returns true both after a completed switch and when the file is already in incremental mode.
// Until the first rename the database keeps its path, so earlier failures only have the copy to
// remove. After it, a failure must bring the backup back to that path.
bool kivsPrepareIncrementalVacuum(const KivsConfig &config, QString *err)
{
    const QFileInfo info(config.dbPath);
    if (!info.isFile() || info.size() <= 0) {
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_source_missing"));
        return false;
    }
    removeLeftoverCopies(info);
    const QString dbFile = info.absoluteFilePath();
    const QString tmpPath = dbFile + QLatin1String(kCopyMarker) + freshId() + QStringLiteral(".tmp");
    const QFile::Permissions originalPermissions = QFile::permissions(dbFile);
    // Used only to choose the closing message, so a failed query is no error and leaves -1.
    int sourceVersion = -1;
    {
        TempConnection source(QStringLiteral("kivs-vacuum-source-"), dbFile);
        // Declared after source and therefore destroyed before it, so this copy of the handle is
        // gone when the connection is removed.
        QSqlDatabase db = source.db();
        if (!db.open()) {
            kivsSetErr(err, QStringLiteral("db_incremental_vacuum_open_failed:%1").arg(db.lastError().text()));
            return false;
        }
        {
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"))) {
                kivsSetErr(err, QStringLiteral("db_incremental_vacuum_checkpoint_failed:%1").arg(q.lastError().text()));
                return false;
            }
            // The row holds a busy flag, the frames in the log and the frames checkpointed. 0, 0,
            // 0 passes; a busy flag of 1 or unequal counts mean that content may still sit only in
            // the log. Outside WAL mode both counts are -1 and pass as well.
            if (!q.next() || q.value(0).toInt() != 0 || q.value(1).toLongLong() != q.value(2).toLongLong()) {
                kivsSetErr(err, QStringLiteral("db_incremental_vacuum_checkpoint_busy"));
                return false;
            }
        }
        QString e;
        // From here the connection keeps the file locks it obtains instead of releasing them after
        // each transaction.
        if (!kivsmig::exec(db, QStringLiteral("PRAGMA locking_mode=EXCLUSIVE"), &e)) {
            kivsSetErr(err, QStringLiteral("db_incremental_vacuum_lock_failed:%1").arg(e));
            return false;
        }
        if (!checkIntegrity(db, err) || !checkForeignKeys(db, err))
            return false;
        {
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("PRAGMA auto_vacuum")) || !q.next()) {
                kivsSetErr(err, QStringLiteral("db_incremental_vacuum_mode_query_failed:%1").arg(q.lastError().text()));
                return false;
            }
            // Nothing to rebuild. This exit comes after the checkpoint and both checks, so a
            // database already in this mode must pass them too.
            if (q.value(0).toInt() == 2)
                return true;
        }
        {
            QSqlQuery q(db);
            if (q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) && q.next())
                sourceVersion = q.value(0).toInt();
        }
        // A new QFileInfo is used because info may hold the size cached before the checkpoint
        // moved log content into the file.
        const qint64 size = QFileInfo(dbFile).size();
        const qint64 minMargin = 536870912;
        // The larger of 512 MiB and a tenth of the file. A 2 GiB file gets 512 MiB, since its
        // tenth is only about 205 MiB; a 10 GiB file gets 1 GiB and so needs 11 GiB free.
        const qint64 margin = qMax(minMargin, size / 10);
        const QStorageInfo volume(info.absolutePath());
        // The first test must stay ahead of size + margin, which could otherwise overflow.
        if (size > std::numeric_limits<qint64>::max() - margin || !volume.isValid() || !volume.isReady()
            || volume.isReadOnly() || volume.bytesAvailable() < size + margin) {
            kivsSetErr(err, QStringLiteral("db_incremental_vacuum_space_insufficient"));
            return false;
        }
        if (!createEmptyCopy(tmpPath, err))
            return false;
        // Leaves the source file's layout as it is; the mode takes effect in the copy that VACUUM
        // INTO writes from this connection.
        if (!kivsmig::exec(db, QStringLiteral("PRAGMA auto_vacuum=INCREMENTAL"), &e)) {
            QFile::remove(tmpPath);
            kivsSetErr(err, QStringLiteral("db_incremental_vacuum_enable_failed:%1").arg(e));
            return false;
        }
        // The path goes into the SQL as a literal, so its quotes are doubled: /srv/a'b.db becomes
        // /srv/a''b.db.
        QString quoted = tmpPath;
        quoted.replace(QLatin1Char('\''), QStringLiteral("''"));
        if (!kivsmig::exec(db, QStringLiteral("VACUUM INTO '%1'").arg(quoted), &e)) {
            QFile::remove(tmpPath);
            kivsSetErr(err, QStringLiteral("db_incremental_vacuum_copy_failed:%1").arg(e));
            return false;
        }
    }
    // The source connection is closed by now, so its locks are released and the renames below move
    // a file this function no longer has open.
    if (!verifyFile(tmpPath, err)) {
        QFile::remove(tmpPath);
        return false;
    }
    // Widened from owner-only just before the swap, so the file appears under the database's name
    // with its usual permissions.
    QFile::setPermissions(tmpPath, originalPermissions);
    // The time has one-second resolution; the id part separates names made within the same second.
    // The name does not match the pattern that removeLeftoverCopies deletes.
    const QString backupPath = dbFile + QStringLiteral(".before-incremental-vacuum-")
        + QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss")) + QLatin1Char('-')
        + freshId().left(12) + QStringLiteral(".bak");
    // QFile::rename does not replace an existing file, so the old database has to move away before
    // the copy can take its name.
    if (!QFile::rename(dbFile, backupPath)) {
        QFile::remove(tmpPath);
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_backup_rename_failed"));
        return false;
    }
    // The rollback copy holds everything the old file held, secrets included: owner only.
    QFile::setPermissions(backupPath, QFile::ReadOwner | QFile::WriteOwner);
    if (!QFile::rename(tmpPath, dbFile)) {
        QFile::rename(backupPath, dbFile);
        QFile::setPermissions(dbFile, originalPermissions);
        QFile::remove(tmpPath);
        kivsSetErr(err, QStringLiteral("db_incremental_vacuum_switch_failed"));
        return false;
    }
    // These files are found by the database's name, so leftovers of the old file would be taken as
    // belonging to the new one. They must go before verifyFile opens it.
    QFile::remove(dbFile + QStringLiteral("-wal"));
    QFile::remove(dbFile + QStringLiteral("-shm"));
    QString verr;
    if (verifyFile(dbFile, &verr)) {
        if (sourceVersion == 80)
            qInfo("SQLite incremental vacuum enabled; rollback database retained at %s (schema 80: run "
                  "--sanitize-schema80-object-storage-rollback on it to clear retired object-storage credentials)",
                  qPrintable(backupPath));
        else
            qInfo("SQLite incremental vacuum enabled; rollback database retained at %s", qPrintable(backupPath));
        return true;
    }
    // The rejected file is kept under another name, which also frees the path for the backup.
    QFile::rename(dbFile, dbFile + QStringLiteral(".failed-incremental-vacuum-") + freshId() + QStringLiteral(".db"));
    QFile::rename(backupPath, dbFile);
    QFile::setPermissions(dbFile, originalPermissions);
    kivsSetErr(err, verr.isEmpty() ? QStringLiteral("db_incremental_vacuum_final_verify_failed") : verr);
    return false;
}
