#include "db/kivs_db.h"

#include "base/kivs_error.h"
#include "base/kivs_fd.h"
#include "base/kivs_file_modes.h"
#include "db/kivs_db_audit_search.h"
#include "db/kivs_db_rule_cache.h"
#include "db/kivs_db_schema.h"
#include "db/kivs_db_seed.h"
#include "db/kivs_db_task_search_index.h"
#include "db/kivs_db_worker_poll_index.h"
#include "db/kivs_db_sqlite.h"
#include "db/kivs_db_statement.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>

#include <sqlite3.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The SQLite handle under a Qt connection, or null for another driver.
sqlite3 *sqliteHandle(const QSqlDatabase &db)
{
    const QVariant v = db.driver() ? db.driver()->handle() : QVariant();
    if (!v.isValid() || qstrcmp(v.typeName(), "sqlite3*") != 0)
        return nullptr;
    return *static_cast<sqlite3 *const *>(v.constData());
}

// Creates a missing database file owner-only before the driver opens it: SQLite gives its WAL,
// shared-memory and journal files the mode of the database file, so none of them is readable by
// others either. An existing file is made owner-only by ownerOnlyDatabaseFiles.
void createOwnerOnlyIfMissing(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0)
        ::close(fd);
}

// Refuses a file of the database that is not this account's alone: one another account owns
// ("db_file_foreign_owner:<path>"), which a chmod would leave that account able to read and write,
// or one with a second link ("db_file_has_links:<path>"), whose other name may be another
// account's or outside the run directory and would be changed with it. The log says what to do.
bool refuseSharedDatabaseFile(const QString &file, const struct stat &st, QString *err)
{
    static const KivsOwnFileRule rule{"database file", "db_file",
                                      "the node's own account must own it (chown it to that account)",
                                      "copy it to a file of its own (cp, then mv over the name) before the start"};
    return kivsRefuseSharedFile(rule, file, st, err);
}

// Makes each existing file of the database (the file, its -wal and its -shm) owner-only before any
// connection opens it, and logs each it changed: a restore copied with cp under a usual umask, or
// another tool, can leave the file readable by others, and SQLite gives the -wal and -shm it makes
// the database file's mode. A link at any of the three is refused ("db_file_is_link:<path>"): the
// server writes and changes these files only under their own names, never a link's target (SQLite
// would create or write it, and chmod would change it). So is a file another account owns or one
// with a second name (refuseSharedDatabaseFile). The mode is changed on a descriptor opened
// without following a link, and checked again there, so a file put in the name's place meanwhile
// is neither followed nor changed.
bool ownerOnlyDatabaseFiles(const QString &path, QString *err)
{
    for (const char *suffix : {"", "-wal", "-shm"}) {
        const QString file = path + QLatin1String(suffix);
        const QByteArray name = QFile::encodeName(file);
        struct stat st {};
        if (::lstat(name.constData(), &st) != 0) {
            if (errno == ENOENT)
                continue;
            kivsSetErr(err, QStringLiteral("db_file_stat_failed:%1:%2").arg(file, kivsErrnoText(errno)));
            return false;
        }
        if (S_ISLNK(st.st_mode)) {
            kivsSetErr(err, QStringLiteral("db_file_is_link:%1").arg(file));
            return false;
        }
        if (!S_ISREG(st.st_mode))
            continue;
        if (!refuseSharedDatabaseFile(file, st, err))
            return false;
        if ((st.st_mode & 077) == 0)
            continue;
        const KivsFd fd(::open(name.constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (!fd.isOpen()) {
            kivsSetErr(err, errno == ELOOP ? QStringLiteral("db_file_is_link:%1").arg(file)
                                           : QStringLiteral("db_file_mode_failed:%1:%2").arg(file, kivsErrnoText(errno)));
            return false;
        }
        struct stat opened {};
        if (::fstat(fd.get(), &opened) != 0) {
            kivsSetErr(err, QStringLiteral("db_file_mode_failed:%1:%2").arg(file, kivsErrnoText(errno)));
            return false;
        }
        // Something else took the name since it was looked at: no file of the database to change.
        if (!S_ISREG(opened.st_mode))
            continue;
        if (!refuseSharedDatabaseFile(file, opened, err))
            return false;
        if ((opened.st_mode & 077) == 0)
            continue;
        const mode_t ownerOnly = opened.st_mode & 0700;
        if (::fchmod(fd.get(), ownerOnly) != 0) {
            kivsSetErr(err, QStringLiteral("db_file_mode_failed:%1:%2").arg(file, kivsErrnoText(errno)));
            return false;
        }
        qWarning("database file %s was open to others (mode %03o); it is owner-only now (mode %03o)",
                 qUtf8Printable(file), unsigned(opened.st_mode & 0777), unsigned(ownerOnly));
    }
    return true;
}

// Runs one pragma; on failure fills "<code>:<driver text>".
bool runPragma(QSqlDatabase &db, const QString &sql, const char *code, QString *err)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    kivsSetErr(err, QStringLiteral("%1:%2").arg(QLatin1String(code), q.lastError().text()));
    return false;
}

} // namespace

KivsDb::KivsDb(const KivsConfig &config)
    : m_config(config)
    , m_connectionName(QStringLiteral("kivs-%1").arg(QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128))))
{
}

KivsDb::~KivsDb()
{
    if (!m_db.isValid())
        return;
    const QString name = m_connectionName;
    m_statements.reset();
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

bool KivsDb::open(QString *err)
{
    if (m_db.isValid() && m_db.isOpen())
        return true;
    kivsSqliteProcessSetup();
    if (!ownerOnlyDatabaseFiles(m_config.dbPath, err))
        return false;

    // Whether the file is new decides the auto-vacuum mode, and must be known before the
    // driver creates the file.
    const QFileInfo file(m_config.dbPath);
    const bool fresh = !file.exists() || file.size() == 0;
    if (!file.exists())
        createOwnerOnlyIfMissing(m_config.dbPath);

    // A failed earlier open left the connection registered: reuse it rather than registering
    // the same name twice.
    if (!m_db.isValid())
        m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(m_config.dbPath);
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
    if (!m_db.open()) {
        kivsSetErr(err, QStringLiteral("db_open_failed:%1").arg(m_db.lastError().text()));
        return false;
    }
    if (!runPragma(m_db, QStringLiteral("PRAGMA foreign_keys = ON"), "db_pragma_failed", err))
        return false;
    if (fresh && !runPragma(m_db, QStringLiteral("PRAGMA auto_vacuum = INCREMENTAL"), "db_auto_vacuum_failed", err))
        return false;

    {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("PRAGMA journal_mode")) || !q.next()) {
            kivsSetErr(err, QStringLiteral("db_journal_mode_query_failed:%1").arg(q.lastError().text()));
            return false;
        }
        const QString mode = q.value(0).toString();
        q.finish(); // an unfinished statement would keep a read open and block the switch
        if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
            QSqlQuery w(m_db);
            const bool ok = w.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && w.next()
                && w.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
            if (!ok) {
                kivsSetErr(err, QStringLiteral("db_wal_failed:%1").arg(w.lastError().text()));
                return false;
            }
        }
    }
    if (!runPragma(m_db, QStringLiteral("PRAGMA wal_autocheckpoint = 1000"), "db_wal_autocheckpoint_failed", err))
        return false;
    if (!runPragma(m_db, QStringLiteral("PRAGMA journal_size_limit = 67108864"), "db_journal_size_limit_failed", err))
        return false;
    if (!runPragma(m_db, QStringLiteral("PRAGMA busy_timeout = 15000"), "db_busy_timeout_failed", err))
        return false;
    // In WAL mode NORMAL keeps the database consistent after a crash and syncs at checkpoints
    // instead of on every commit; FULL would make every short write transaction (a rate-limit
    // count per chunk, a session touch) wait for the disk.
    if (!runPragma(m_db, QStringLiteral("PRAGMA synchronous = NORMAL"), "db_synchronous_failed", err))
        return false;
    // Reads go through read(): a file truncated or replaced under the server then fails a
    // statement instead of ending the process with SIGBUS.
    if (!runPragma(m_db, QStringLiteral("PRAGMA mmap_size = 0"), "db_mmap_size_failed", err))
        return false;
    m_statements = std::make_unique<KivsStatementCache>(m_db);
    return true;
}

int KivsDb::currentSchemaVersion(QString *err) const
{
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version"))) {
        kivsSetErr(err, QStringLiteral("schema_version_query_failed:%1").arg(q.lastError().text()));
        return -1;
    }
    if (!q.next() || q.value(0).isNull())
        return 0;
    return q.value(0).toInt();
}

bool KivsDb::insertSchemaVersion(int version, QString *err)
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("INSERT OR IGNORE INTO schema_version(version, applied_at) VALUES(?, strftime('%s','now'))"));
    q.addBindValue(version);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("schema_version_insert_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}

bool kivsBeginWriteTransaction(QSqlDatabase db, QString *err, const QString &label, int attempts)
{
    // A statement of this connection still stepping holds a read snapshot. SQLite then can neither
    // wait for the write lock (the busy time-out is not consulted) nor move a stale snapshot
    // forward, so under concurrent writers the begin fails at once however often it is retried.
    // Such a statement must be released (its query destroyed or read to its end) before the write
    // transaction begins; the warning names it so the caller can be mended.
    if (sqlite3 *handle = sqliteHandle(db);
        handle && sqlite3_get_autocommit(handle) && sqlite3_txn_state(handle, nullptr) != SQLITE_TXN_NONE) {
        for (sqlite3_stmt *st = sqlite3_next_stmt(handle, nullptr); st; st = sqlite3_next_stmt(handle, st)) {
            if (sqlite3_stmt_busy(st))
                qWarning("%s: a read statement of the connection is still active: %s", qUtf8Printable(label),
                         sqlite3_sql(st));
        }
    }
    const int n = attempts < 1 ? 1 : attempts;
    for (int k = 1;; ++k) {
        KivsStatement q(db, "BEGIN IMMEDIATE");
        if (q->exec())
            return true;
        const QSqlError e = q->lastError();
        const QString native = e.nativeErrorCode().trimmed();
        const QString lower = e.text().toLower();
        const bool busy = native == QLatin1String("5") || native == QLatin1String("6")
            || lower.contains(QLatin1String("database is locked"))
            || lower.contains(QLatin1String("database table is locked"))
            || lower.contains(QLatin1String("sqlite_busy"));
        if (!busy || k >= n) {
            kivsSetErr(err, QStringLiteral("%1:%2").arg(label, e.text()));
            return false;
        }
        QThread::msleep(50UL * static_cast<unsigned long>(k));
    }
}

bool kivsCommitOrRollback(QSqlDatabase db, QString *err, const QString &label)
{
    QString text;
    {
        KivsStatement commit(db, "COMMIT");
        if (commit->exec())
            return true;
        text = commit->lastError().text();
    }
    db.rollback();
    kivsSetErr(err, QStringLiteral("%1:%2").arg(label, text));
    return false;
}

bool kivsRunSchemaWork(QSqlDatabase db, bool ownTransaction, const QString &label, const std::function<bool()> &work,
                       QString *err)
{
    if (ownTransaction && !kivsBeginWriteTransaction(db, err, label + QStringLiteral("_begin_failed"), 1))
        return false;
    if (!work()) {
        if (ownTransaction)
            db.rollback();
        return false;
    }
    return !ownTransaction || kivsCommitOrRollback(db, err, label + QStringLiteral("_commit_failed"));
}

bool kivsSchemaExec(QSqlDatabase db, const QString &sql, const QString &label, QString *err)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    kivsSetErr(err, QStringLiteral("%1_failed:%2").arg(label, q.lastError().text()));
    return false;
}

namespace {

constexpr int kCurrentSchemaVersion = 89;
// The oldest recorded version the migration chain starts from.
constexpr int kOldestMigratableVersion = 40;

// What a file without a version table reads as: a file that was never initialised (or was made
// by something else) for the initialisation and the migration, which decide on it themselves; a
// failed read of the version for the server's gate, which names the driver's reason.
enum class MissingVersionTable { ReadsAsZero, IsAReadFailure };

// The recorded version of an existing file, read on a plain read-only connection: no pragma, no
// journal-mode switch and no write, so a file the caller then refuses stays byte for byte as it
// was. 0 when the version table has no row (or, as `missing` says, when there is no such table);
// -1 with `err` when it cannot be read.
int readRecordedVersion(const QString &path, MissingVersionTable missing, QString *err)
{
    const QString name = QStringLiteral("kivs-version-%1")
                             .arg(QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128)));
    // Even a read-only connection makes the -shm, with the database file's mode.
    if (!ownerOnlyDatabaseFiles(path, err))
        return -1;
    int version = -1;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_OPEN_READONLY;QSQLITE_BUSY_TIMEOUT=15000"));
        if (!db.open()) {
            kivsSetErr(err, QStringLiteral("db_open_failed:%1").arg(db.lastError().text()));
        } else {
            QSqlQuery q(db);
            if (!q.exec(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE type='table' AND name='schema_version'"))
                || !q.next()) {
                kivsSetErr(err, QStringLiteral("schema_version_query_failed:%1").arg(q.lastError().text()));
            } else if (q.value(0).toInt() == 0 && missing == MissingVersionTable::ReadsAsZero) {
                version = 0;
            } else {
                q.finish();
                if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version")) || !q.next())
                    kivsSetErr(err, QStringLiteral("schema_version_query_failed:%1").arg(q.lastError().text()));
                else
                    version = q.value(0).isNull() ? 0 : q.value(0).toInt();
            }
        }
        db.close();
    }
    QSqlDatabase::removeDatabase(name);
    return version;
}

// Whether the configured file exists with content, so its version can be read before it is opened.
bool existingFile(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() && info.size() > 0;
}

} // namespace

QString kivsSchemaPath()
{
    const QString appDir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString();
    QStringList candidates;
    if (!appDir.isEmpty()) {
        candidates << QDir(appDir).filePath(QStringLiteral("../sql/j5kivs.sql"))
                   << QDir(appDir).filePath(QStringLiteral("../j5kiv/sql/j5kivs.sql"));
    }
    candidates << QDir::current().filePath(QStringLiteral("sql/j5kivs.sql"));
    for (const QString &c : candidates) {
        const QFileInfo fi(c);
        if (fi.exists())
            return QDir::cleanPath(fi.absoluteFilePath());
    }
    return QString();
}

bool kivsReadSchemaStatements(QStringList *statements, QString *path, QString *err)
{
    const QString file = kivsSchemaPath();
    if (path)
        *path = file;
    if (file.isEmpty()) {
        kivsSetErr(err, QStringLiteral("schema_not_found"));
        return false;
    }
    QFile f(file);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Text)) {
        kivsSetErr(err, QStringLiteral("schema_open_failed:%1").arg(file));
        return false;
    }
    const QString text = QString::fromUtf8(f.readAll());
    for (const QString &fragment : text.split(QLatin1Char(';'))) {
        const QString stmt = fragment.trimmed();
        if (!stmt.isEmpty())
            *statements << stmt;
    }
    return true;
}

bool kivsApplySchema(QSqlDatabase db, QString *err, bool createTablesOnly)
{
    QString path;
    QStringList statements;
    if (!kivsReadSchemaStatements(&statements, &path, err))
        return false;

    static const QRegularExpression blanks(QStringLiteral("\\s+"));
    for (int position = 0; position < statements.size(); ++position) {
        const QString &stmt = statements.at(position);
        if (createTablesOnly && !stmt.startsWith(QLatin1String("CREATE TABLE"), Qt::CaseInsensitive))
            continue;
        QSqlQuery q(db);
        if (!q.exec(stmt)) {
            QString shown = stmt;
            shown.replace(blanks, QStringLiteral(" "));
            kivsSetErr(err, QStringLiteral("schema_exec_failed:%1:%2:%3:%4")
                            .arg(path, QString::number(position), q.lastError().text(), shown.left(240)));
            return false;
        }
    }
    return true;
}

bool KivsDb::init(QString *err)
{
    const QString dir = QFileInfo(m_config.dbPath).absolutePath();
    if (!kivsMakeFolders(dir, KivsFileAccess::OwnerOnly)) {
        kivsSetErr(err, QStringLiteral("db_dir_create_failed:%1").arg(dir));
        return false;
    }
    // Stamping 89 onto an older database would leave its tables at the old shape; such a
    // database must go through the migration instead. A newer one is not ours to touch. Either is
    // refused before the connection settings could change the file.
    if (existingFile(m_config.dbPath)) {
        const int recorded = readRecordedVersion(m_config.dbPath, MissingVersionTable::ReadsAsZero, err);
        if (recorded < 0)
            return false;
        if (recorded > kCurrentSchemaVersion) {
            kivsSetErr(err, QStringLiteral("schema_too_new"));
            return false;
        }
        if (recorded > 0 && recorded < kCurrentSchemaVersion) {
            kivsSetErr(err, QStringLiteral("schema_migration_required:%1").arg(recorded));
            return false;
        }
    }
    if (!open(err))
        return false;

    if (!kivsBeginWriteTransaction(m_db, err, QStringLiteral("fresh_schema_begin_failed"), 1))
        return false;
    const bool ok = kivsApplySchema(m_db, err, false) && kivsApplyFreshSchemaGuards(m_db, err)
        && kivsEnsureTaskRecipientOrganizationSnapshotSchema(m_db, err, false)
        && kivsEnsureApprovalHistorySnapshotSchema(m_db, err, false) && kivsEnsureAuditSearchSchema(m_db, err, false)
        && kivsEnsureTaskSearchIndexes(m_db, err, false) && kivsEnsureWorkerPollIndexes(m_db, err, false)
        && insertSchemaVersion(kCurrentSchemaVersion, err) && kivsRunSeeds(m_config, m_db, err);
    if (!ok) {
        m_db.rollback();
        return false;
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("fresh_schema_commit_failed")))
        return false;
    // A database that reached this version by an older migration may hold tables of an older
    // shape; a fresh one compares equal and is left alone.
    return kivsReshapeDriftedTables(m_db, err);
}

bool KivsDb::migrate(QString *err)
{
    // An unsupported version is refused before the vacuum preparation rebuilds the file or leaves
    // a rollback copy beside it, and before any connection setting changes it.
    if (existingFile(m_config.dbPath)) {
        const int recorded = readRecordedVersion(m_config.dbPath, MissingVersionTable::ReadsAsZero, err);
        if (recorded < 0)
            return false;
        if (recorded < kOldestMigratableVersion || recorded > kCurrentSchemaVersion) {
            kivsSetErr(err, QStringLiteral("schema_migration_unsupported_reinitialize_required"));
            return false;
        }
    }
    if (!kivsPrepareIncrementalVacuum(m_config, err))
        return false;
    if (!open(err))
        return false;
    const int version = currentSchemaVersion(err);
    if (version < 0)
        return false;
    if (version < kOldestMigratableVersion || version > kCurrentSchemaVersion) {
        kivsSetErr(err, QStringLiteral("schema_migration_unsupported_reinitialize_required"));
        return false;
    }
    if (!kivsRunMigrationChain(*this, version, err))
        return false;
    return kivsApplySchema(m_db, err, false) && kivsApplyFreshSchemaGuards(m_db, err)
        && kivsEnsureTaskRecipientOrganizationSnapshotSchema(m_db, err, true)
        && kivsEnsureApprovalHistorySnapshotSchema(m_db, err, true) && kivsReshapeDriftedTables(m_db, err)
        && kivsEnsureAuditSearchSchema(m_db, err, true) && kivsEnsureTaskSearchIndexes(m_db, err, true)
        && kivsEnsureWorkerPollIndexes(m_db, err, true)
        && kivsRunSeeds(m_config, m_db, err);
}

bool KivsDb::databaseFileExists(const QString &dbPath, QString *err)
{
    struct stat st {};
    if (::lstat(QFile::encodeName(dbPath).constData(), &st) == 0)
        return true;
    qCritical("no database at %s: make it with --init-db, or name the node's database in dbPath",
              qUtf8Printable(dbPath));
    kivsSetErr(err, QStringLiteral("db_not_initialized"));
    return false;
}

bool KivsDb::checkVersion(QString *err)
{
    if (!ownerOnlyDatabaseFiles(m_config.dbPath, err))
        return false;
    if (!QFileInfo::exists(m_config.dbPath)) {
        kivsSetErr(err, QStringLiteral("db_not_initialized"));
        return false;
    }
    // Read before the connection settings apply, so a refused file is left exactly as it was.
    const int version = readRecordedVersion(m_config.dbPath, MissingVersionTable::IsAReadFailure, err);
    if (version < 0)
        return false;
    if (version < kCurrentSchemaVersion) {
        kivsSetErr(err, QStringLiteral("schema_too_old"));
        return false;
    }
    if (version > kCurrentSchemaVersion) {
        kivsSetErr(err, QStringLiteral("schema_too_new"));
        return false;
    }
    if (!open(err))
        return false;
    if (!kivsReshapeDriftedTables(m_db, err))
        return false;
    if (!kivsBeginWriteTransaction(m_db, err, QStringLiteral("schema_runtime_guard_begin_failed"), 1))
        return false;
    const bool ok = kivsEnsureTaskRecipientOrganizationSnapshotSchema(m_db, err, false)
        && kivsEnsureApprovalHistorySnapshotSchema(m_db, err, false) && kivsEnsureAccountPolicyRows(m_db, err)
        && kivsEnsureAuditAlertPolicyRows(m_db, err) && kivsEnsureRuleVersionSchema(m_db, err)
        && kivsEnsureAuditSearchSchema(m_db, err, false) && kivsEnsureTaskSearchIndexes(m_db, err, false)
        && kivsEnsureWorkerPollIndexes(m_db, err, false);
    if (!ok) {
        m_db.rollback();
        return false;
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("schema_runtime_guard_commit_failed")))
        return false;
    return true;
}

int kivsCurrentSchemaVersion()
{
    return kCurrentSchemaVersion;
}
