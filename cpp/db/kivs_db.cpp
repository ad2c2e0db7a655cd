#include "kivs_db.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QThread>
#include <QUuid>
#include <QVariant>

namespace {

void setErr(QString *err, const QString &text)
{
    if (err)
        *err = text;
}

// Runs one pragma; on failure fills "<code>:<driver text>".
bool runPragma(QSqlDatabase &db, const QString &sql, const char *code, QString *err)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    setErr(err, QStringLiteral("%1:%2").arg(QLatin1String(code), q.lastError().text()));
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
    m_db.close();
    m_db = QSqlDatabase();
    QSqlDatabase::removeDatabase(name);
}

bool KivsDb::open(QString *err)
{
    if (m_db.isValid() && m_db.isOpen())
        return true;

    // Whether the file is new decides the auto-vacuum mode, and must be known before the
    // driver creates the file.
    const QFileInfo file(m_config.dbPath);
    const bool fresh = !file.exists() || file.size() == 0;

    m_db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
    m_db.setDatabaseName(m_config.dbPath);
    m_db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=15000"));
    if (!m_db.open()) {
        setErr(err, QStringLiteral("db_open_failed:%1").arg(m_db.lastError().text()));
        return false;
    }
    if (!runPragma(m_db, QStringLiteral("PRAGMA foreign_keys = ON"), "db_pragma_failed", err))
        return false;
    if (fresh && !runPragma(m_db, QStringLiteral("PRAGMA auto_vacuum = INCREMENTAL"), "db_auto_vacuum_failed", err))
        return false;

    {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("PRAGMA journal_mode")) || !q.next()) {
            setErr(err, QStringLiteral("db_journal_mode_query_failed:%1").arg(q.lastError().text()));
            return false;
        }
        const QString mode = q.value(0).toString();
        q.finish(); // an unfinished statement would keep a read open and block the switch
        if (mode.compare(QLatin1String("wal"), Qt::CaseInsensitive) != 0) {
            QSqlQuery w(m_db);
            const bool ok = w.exec(QStringLiteral("PRAGMA journal_mode = WAL")) && w.next()
                && w.value(0).toString().compare(QLatin1String("wal"), Qt::CaseInsensitive) == 0;
            if (!ok) {
                setErr(err, QStringLiteral("db_wal_failed:%1").arg(w.lastError().text()));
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
    return true;
}

int KivsDb::currentSchemaVersion(QString *err) const
{
    QSqlQuery q(m_db);
    if (!q.exec(QStringLiteral("SELECT MAX(version) FROM schema_version"))) {
        setErr(err, QStringLiteral("schema_version_query_failed:%1").arg(q.lastError().text()));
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
        setErr(err, QStringLiteral("schema_version_insert_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}

bool kivsBeginWriteTransaction(QSqlDatabase db, QString *err, const QString &label, int attempts)
{
    const int n = attempts < 1 ? 1 : attempts;
    for (int k = 1;; ++k) {
        QSqlQuery q(db);
        if (q.exec(QStringLiteral("BEGIN IMMEDIATE")))
            return true;
        const QSqlError e = q.lastError();
        const QString native = e.nativeErrorCode().trimmed();
        const QString lower = e.text().toLower();
        const bool busy = native == QLatin1String("5") || native == QLatin1String("6")
            || lower.contains(QLatin1String("database is locked"))
            || lower.contains(QLatin1String("database table is locked"))
            || lower.contains(QLatin1String("sqlite_busy"));
        if (!busy || k >= n) {
            setErr(err, QStringLiteral("%1:%2").arg(label, e.text()));
            return false;
        }
        QThread::msleep(50UL * static_cast<unsigned long>(k));
    }
}
