// Clears the retired object-storage credentials from an offline schema-80 rollback copy: secure
// deletion on, every backend row that still carries configuration blanked and audited per tenant
// scope, integrity and foreign keys checked, committed, and the write-ahead log truncated so that
// the cleared values do not linger in it.
#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_migration_audit.h"
#include "db/kivs_db_migration_support.h"

#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

// Both counts are optional. They are zeroed at the start and filled only after the log is
// truncated, so a caller that gets false reads 0 in them.
bool KivsDb::sanitizeSchema80ObjectStorageRollback(qint64 *records, qint64 *tenantScopes, QString *err)
{
    if (records)
        *records = 0;
    if (tenantScopes)
        *tenantScopes = 0;

    // This comes before open(), because SQLite by default creates a database that is missing. A
    // link is refused, as is an empty file.
    const QFileInfo file(m_config.dbPath);
    if (!file.exists() || file.isSymLink() || !file.isFile() || file.size() < 1) {
        kivsSetErr(err, QStringLiteral("schema80_rollback_database_invalid"));
        return false;
    }
    if (!open(err))
        return false;
    // Copies already migrated past 80 are accepted as well. The upper bound is a literal and does
    // not follow kivsCurrentSchemaVersion().
    const int version = currentSchemaVersion(nullptr);
    if (version < 80 || version > 89) {
        kivsSetErr(err, QStringLiteral("schema80_rollback_version_invalid:%1").arg(version));
        return false;
    }
    QString e;
    // Must be on before the UPDATE: SQLite then overwrites the content it frees with zeros, where
    // it could otherwise leave the old values in the file.
    if (!kivsmig::exec(m_db, QStringLiteral("PRAGMA secure_delete=ON"), &e)) {
        kivsSetErr(err, QStringLiteral("schema80_rollback_secure_delete_failed:%1").arg(e));
        return false;
    }
    kivsmig::StepTx tx(m_db, err);
    if (!tx.begin(QStringLiteral("schema80_rollback_begin_failed")))
        return false;

    qint64 recordCount = 0;
    QList<kivsmig::RetiredBackendScope> scopes;
    bool tableExists = false;
    {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type='table' AND name='object_storage_backend' "
                                   "LIMIT 1")))
            return tx.fail(QStringLiteral("schema80_rollback_object_storage_lookup_failed"), q.lastError().text());
        // Without the table there is nothing to clear, but the checks, the commit and the log
        // truncation still run, and both counts end as 0.
        tableExists = q.next();
    }
    if (tableExists) {
        // Read before the UPDATE, after which no row would match the filter.
        if (!kivsmig::readRetiredBackendScopes(m_db, true, &scopes, &e))
            return tx.fail(QStringLiteral("schema80_rollback_object_storage_audit_failed"), e);
        for (const auto &s : scopes)
            recordCount += s.count;
        // A second run matches no row, so it leaves updated_at alone and writes no further audit
        // record.
        if (!kivsmig::exec(m_db,
                           QStringLiteral("UPDATE object_storage_backend SET endpoint=NULL, bucket=NULL, region=NULL, "
                                          "access_key=NULL, secret_key=NULL, secret_key_set=0, enabled=0, "
                                          "status='unconfigured', updated_at=strftime('%s','now') WHERE endpoint IS NOT "
                                          "NULL OR bucket IS NOT NULL OR region IS NOT NULL OR access_key IS NOT NULL OR "
                                          "secret_key IS NOT NULL OR COALESCE(secret_key_set, 0)<>0 OR "
                                          "COALESCE(enabled, 0)<>0"),
                           &e))
            return tx.fail(QStringLiteral("schema80_rollback_object_storage_clear_failed"), e);
        // A record that cannot be written ends the run before the commit. A scope with no tenant
        // passes with a warning and is still counted in tenantScopes.
        for (const auto &s : scopes) {
            if (!kivsmig::writeRetiredBackendAudit(m_db, m_config, s, QStringLiteral("storage.object_backend.rollback_sanitized"),
                                                   QStringLiteral("rollback-snapshot"), &e))
                return tx.fail(QStringLiteral("schema80_rollback_object_storage_audit_failed"), e);
        }
    }
    {
        QSqlQuery q(m_db);
        // A sound database yields the single row "ok"; otherwise the first row describes a problem
        // and becomes the error text. No row at all gives an empty string, which fails too.
        if (!q.exec(QStringLiteral("PRAGMA integrity_check")))
            return tx.fail(QStringLiteral("schema80_rollback_integrity_check_failed"), q.lastError().text());
        const QString first = q.next() ? q.value(0).toString() : QString();
        if (first != QLatin1String("ok"))
            return tx.fail(QStringLiteral("schema80_rollback_integrity_check_failed"), first);
    }
    QString violation;
    // A check that could not run and a violation it found are reported under different codes.
    if (!kivsmig::foreignKeyCheck(m_db, &violation, &e))
        return tx.fail(QStringLiteral("schema80_rollback_foreign_key_check_failed"), e);
    if (!violation.isEmpty())
        return tx.fail(QStringLiteral("schema80_rollback_foreign_key_violation"), violation);
    if (!m_db.commit()) {
        // The text is taken before the rollback, which could replace the connection's last error.
        const QString text = m_db.lastError().text();
        m_db.rollback();
        kivsSetErr(err, QStringLiteral("schema80_rollback_commit_failed:%1").arg(text));
        return false;
    }
    QSqlQuery q(m_db);
    // Runs after the commit, since SQLite cannot checkpoint inside a write transaction. A failure
    // from here on leaves the cleared rows committed.
    if (!q.exec(QStringLiteral("PRAGMA wal_checkpoint(TRUNCATE)"))) {
        kivsSetErr(err, QStringLiteral("schema80_rollback_wal_checkpoint_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // A blocked checkpoint does not fail as a statement; it reports 1 in the first column of its
    // row, so the row has to be read.
    if (!q.next() || q.value(0).toInt() != 0) {
        kivsSetErr(err, QStringLiteral("schema80_rollback_wal_checkpoint_busy"));
        return false;
    }
    if (records)
        *records = recordCount;
    // Scopes with counts 2 and 3 give 5 records and 2 tenant scopes.
    if (tenantScopes)
        *tenantScopes = scopes.size();
    return true;
}
