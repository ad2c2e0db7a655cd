/*
 * Runs the SQL and the transactions of schema migration steps and reports failures as false plus a
 * code string. A step either hands a statement list to runPlainStep, or begins a StepTx, does its
 * own work and ends with closeWithVersion or fail. The one-line functions in between forward to
 * the database layer, and the path check works on file names alone.
 */
#include "db/kivs_db_migration_support.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_schema.h"
#include "db/kivs_db_seed.h"

#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kivsmig {

QString codeWithDetail(const QString &code, const QString &detail)
{
    // The two-argument arg() fills both markers in one pass, so a driver text that itself contains
    // %1 or %2 stays as it is.
    return detail.isEmpty() ? code : QStringLiteral("%1:%2").arg(code, detail);
}

bool exec(QSqlDatabase db, const QString &sql, QString *driverErr)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    kivsSetErr(driverErr, q.lastError().text());
    return false;
}

bool execBound(QSqlDatabase db, const QString &sql, const QVariantList &values, QString *driverErr)
{
    QSqlQuery q(db);
    if (!q.prepare(sql)) {
        kivsSetErr(driverErr, q.lastError().text());
        return false;
    }
    for (const QVariant &v : values)
        q.addBindValue(v);
    if (q.exec())
        return true;
    kivsSetErr(driverErr, q.lastError().text());
    return false;
}

QString versionStatement(int version)
{
    // arg() replaces only numbered markers, so %s reaches SQLite's strftime unchanged; version 41
    // gives VALUES(41, strftime('%s','now')).
    return QStringLiteral("INSERT OR IGNORE INTO schema_version(version, applied_at) VALUES(%1, strftime('%s','now'))")
        .arg(version);
}

bool foreignKeyCheck(QSqlDatabase db, QString *violation, QString *driverErr)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA foreign_key_check"))) {
        kivsSetErr(driverErr, q.lastError().text());
        return false;
    }
    // Only the first violating row is read. SQLite reports a NULL rowid for a WITHOUT ROWID table,
    // and the text then ends at the colon.
    if (q.next())
        *violation = QStringLiteral("%1:%2").arg(q.value(0).toString(), q.value(1).toString());
    else
        violation->clear();
    return true;
}

int foreignKeysState(QSqlDatabase db, QString *driverErr)
{
    QSqlQuery q(db);
    if (!q.exec(QStringLiteral("PRAGMA foreign_keys")) || !q.next()) {
        kivsSetErr(driverErr, q.lastError().text());
        return -1;
    }
    return q.value(0).toInt();
}

// The column reader, the guard statements, the snapshot schemas and the module seed belong to
// the database layer; the steps reach them through these names.
bool tableColumns(QSqlDatabase db, const QString &table, QStringList *names, QString *err)
{
    // The list is dereferenced here, so the caller must pass one.
    return kivsTableColumns(db, table, *names, err);
}

QJsonObject parseJsonObject(const QString &text)
{
    return kivsParseJsonObject(text);
}

void appendTenantGuardTriggers(QStringList &statements, const QStringList &tables)
{
    kivsAppendTenantGuardTriggers(statements, tables);
}

QStringList moduleCapabilityTenantSeedTriggerStatements()
{
    return kivsModuleCapabilityTenantSeedTriggerStatements();
}

QStringList taskRecipientSchemaStatements()
{
    return kivsTaskRecipientSchemaStatements();
}

QStringList taskRecipientOrganizationSnapshotAlterStatements(const QStringList &columns)
{
    return kivsTaskRecipientOrganizationSnapshotAlterStatements(columns);
}

bool ensureTaskRecipientOrganizationSnapshotSchema(QSqlDatabase db, QString *err, bool own)
{
    return kivsEnsureTaskRecipientOrganizationSnapshotSchema(db, err, own);
}

bool ensureApprovalHistorySnapshotSchema(QSqlDatabase db, QString *err, bool own)
{
    return kivsEnsureApprovalHistorySnapshotSchema(db, err, own);
}

bool ensureModuleCapabilityRows(QSqlDatabase db, QString *err)
{
    return kivsEnsureModuleCapabilityRows(db, err);
}

bool applySchemaTablesOnly(KivsDb &kdb, QString *err)
{
    return kivsApplySchema(kdb.db(), err, true);
}

bool isInsideManagedRoot(const QString &path, const QString &root)
{
    // An empty path would otherwise resolve to the working directory and be compared as if it had
    // been given.
    if (path.trimmed().isEmpty() || root.trimmed().isEmpty())
        return false;
    const QString p = QDir::cleanPath(QDir::current().absoluteFilePath(path));
    const QString r = QDir::cleanPath(QDir::current().absoluteFilePath(root));
    // The slash keeps siblings out: with root /srv/files, the path /srv/files2/a does not start
    // with /srv/files/, while /srv/files/a does.
    const QString rSlash = r.endsWith(QLatin1Char('/')) ? r : r + QLatin1Char('/');
    if (p == r || !p.startsWith(rSlash))
        return false;
    // Canonical paths resolve symbolic links, so /srv/files/link pointing to /etc passes the
    // lexical test and fails this one. They are empty for a path that does not exist, and then the
    // lexical answer stands.
    const QString cp = QFileInfo(p).canonicalFilePath();
    const QString cr = QFileInfo(r).canonicalFilePath();
    if (cp.isEmpty() || cr.isEmpty())
        return true;
    const QString crSlash = cr.endsWith(QLatin1Char('/')) ? cr : cr + QLatin1Char('/');
    return cp != cr && cp.startsWith(crSlash);
}

bool runPlainStep(KivsDb &kdb, int from, const QStringList &statements, QString *err, bool tolerateDuplicateColumn)
{
    QSqlDatabase db = kdb.db();
    const QString prefix = QStringLiteral("schema_migration_%1_%2").arg(from).arg(from + 1);
    if (!kivsBeginWriteTransaction(db, err, prefix + QStringLiteral("_begin_failed"), 1))
        return false;
    for (const QString &s : statements) {
        QString e;
        if (exec(db, s, &e))
            continue;
        // SQLite undoes only the failed ALTER TABLE and keeps the transaction open, so the loop
        // can go on when the column is already there.
        if (tolerateDuplicateColumn && e.contains(QLatin1String("duplicate column"), Qt::CaseInsensitive))
            continue;
        db.rollback();
        kivsSetErr(err, QStringLiteral("%1_failed:%2").arg(prefix, e));
        return false;
    }
    if (!db.commit()) {
        kivsSetErr(err, QStringLiteral("%1_commit_failed:%2").arg(prefix, db.lastError().text()));
        return false;
    }
    return true;
}

bool StepTx::begin(const QString &beginCode)
{
    return kivsBeginWriteTransaction(m_db, m_err, beginCode, 1);
}

// Returns false so that a step can return the call directly. Driver text must be taken before the
// call, because the rollback can replace the connection's last error.
bool StepTx::fail(const QString &code, const QString &detail)
{
    m_db.rollback();
    kivsSetErr(m_err, codeWithDetail(code, detail));
    return false;
}

// The prefix brings its own trailing underscore: schema_migration_41_42_ gives
// schema_migration_41_42_version_failed.
bool StepTx::closeWithVersion(KivsDb &kdb, const QString &prefix, int version, bool rollbackOnCommitFailure)
{
    QString verr;
    if (!kdb.insertSchemaVersion(version, m_err ? &verr : nullptr))
        return fail(prefix + QStringLiteral("version_failed"), verr);
    QString violation;
    QString e;
    // Checked before the commit, while a violation can still be rolled back together with the
    // version row.
    if (!foreignKeyCheck(m_db, &violation, &e))
        return fail(prefix + QStringLiteral("foreign_key_check_failed"), e);
    if (!violation.isEmpty())
        return fail(prefix + QStringLiteral("foreign_key_violation"), violation);
    if (!m_db.commit()) {
        // Read before the rollback, which could overwrite it.
        const QString text = m_db.lastError().text();
        if (rollbackOnCommitFailure)
            m_db.rollback();
        kivsSetErr(m_err, QStringLiteral("%1commit_failed:%2").arg(prefix, text));
        return false;
    }
    return true;
}

} // namespace kivsmig
