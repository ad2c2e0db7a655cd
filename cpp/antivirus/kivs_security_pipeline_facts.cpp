// Stage facts: the one guarded writer of task_security_processing, the restart of what an abandoned
// attempt left, and the ledger notarisation.
#include "antivirus/kivs_security_pipeline.h"

#include "db/kivs_db_sql.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QThread>

#include <algorithm>

using namespace kivssecurity;

namespace {

constexpr int kMaxAttempts = 20;

bool isLockError(const QString &text)
{
    const QString lower = text.toLower();
    return lower.contains(QLatin1String("database is locked")) || lower.contains(QLatin1String("database table is locked"))
        || lower.contains(QLatin1String("sqlite_busy"));
}

// The integer "scanId" of a stored details text; 0 when missing or unreadable. Written in SQL so
// the guard compares against the row as it is at the moment of the write.
const char *kExistingScanId =
    "(CASE WHEN json_valid(task_security_processing.details_json) "
    "THEN COALESCE(CAST(json_extract(task_security_processing.details_json, '$.scanId') AS INTEGER), 0) ELSE 0 END)";

// Bound in order: task, file, step, status, provider, reason, details, whether the new status
// starts the stage and whether it ends it (the start and finish times), then the new scan id three
// times (condition A, condition B twice). Lists of constants are written as OR chains: an IN list
// would build a temporary b-tree on every execution, and every fact of every file runs this.
//
// Insert a fact, or move an existing one forward when one of two conditions holds:
//  A (progress): the fact is not terminal, the new status is not "waiting", and for "virus" the
//    new report does not come from an older scan;
//  B (restart): a "virus" fact that failed for a retryable reason becomes active for a newer scan.
// Otherwise the statement changes nothing and still succeeds, so stale reports are harmless.
QString upsertSql()
{
    const QString existingScan = QLatin1String(kExistingScanId);
    return QStringLiteral(
               "INSERT INTO task_security_processing(task_pk, file_pk, step_key, status, provider, reason_code, "
               "details_json, started_at, finished_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, "
               "CASE WHEN ? THEN CAST(strftime('%s','now') AS INTEGER) END, "
               "CASE WHEN ? THEN CAST(strftime('%s','now') AS INTEGER) END, "
               "CAST(strftime('%s','now') AS INTEGER)) "
               "ON CONFLICT(task_pk, file_pk, step_key) DO UPDATE SET status=excluded.status, "
               "provider=excluded.provider, reason_code=excluded.reason_code, details_json=excluded.details_json, "
               "started_at=CASE WHEN task_security_processing.status<>'done' "
               "AND task_security_processing.status<>'failed' "
               "AND task_security_processing.started_at IS NOT NULL THEN task_security_processing.started_at "
               "ELSE excluded.started_at END, "
               "finished_at=excluded.finished_at, updated_at=excluded.updated_at "
               "WHERE ((task_security_processing.status='waiting' OR task_security_processing.status='active') "
               "AND excluded.status<>'waiting' AND (excluded.step_key<>'virus' OR ?>=%1)) "
               "OR (excluded.step_key='virus' AND task_security_processing.status='failed' "
               "AND excluded.status='active' AND (task_security_processing.reason_code='virus_scan_service_unavailable' "
               "OR task_security_processing.reason_code='virus_scan_timeout' "
               "OR task_security_processing.reason_code='virus_scan_error' "
               "OR task_security_processing.reason_code='antivirus_scan_claim_failed' "
               "OR task_security_processing.reason_code='antivirus_scan_record_failed') AND ?>0 AND ?>%1)")
        .arg(existingScan);
}

} // namespace

bool KivsSecurityPipelineService::upsertStep(qint64 taskPk, qint64 filePk, const QString &stepKey,
                                             const QString &status, const QString &reasonCode,
                                             const QJsonObject &details) const
{
    if (taskPk <= 0 || stepKey.isEmpty() || !isCanonicalStageStatus(status)) {
        qWarning("security pipeline fact rejected because the status is not canonical task=%lld file=%lld step=%s "
                 "status=%s",
                 taskPk, filePk, qUtf8Printable(stepKey), qUtf8Printable(status));
        return false;
    }
    if (!isPlannedStageApplicable(taskPk, filePk, stepKey)) {
        qWarning("security pipeline fact rejected because the frozen stage is missing or inapplicable task=%lld "
                 "file=%lld step=%s",
                 taskPk, filePk, qUtf8Printable(stepKey));
        return false;
    }
    KivsSqlStatement statement(m_db, upsertSql(), KivsSqlKeep::PerConnection);
    return writeFact(statement, taskPk, filePk, stepKey, status, reasonCode, details);
}

bool KivsSecurityPipelineService::writeFact(KivsSqlStatement &statement, qint64 taskPk, qint64 filePk,
                                            const QString &stepKey, const QString &status, const QString &reasonCode,
                                            const QJsonObject &details) const
{
    const QJsonValue provider = details.value(QStringLiteral("provider"));
    const QVariant providerValue = provider.isString() ? QVariant(provider.toString()) : QVariant();
    const qint64 scanId = details.value(QStringLiteral("scanId")).toVariant().toLongLong();
    const bool ends = status == QLatin1String("done") || status == QLatin1String("failed");
    const bool starts = ends || status == QLatin1String("active");
    const QVariantList binds{taskPk, filePk, stepKey, status, providerValue, kivsSqlNullIfEmpty(reasonCode),
                             compactJson(details), starts ? 1 : 0, ends ? 1 : 0, scanId, scanId, scanId};
    QString lastError;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        if (statement.run(binds))
            return true;
        lastError = statement.error();
        if (!isLockError(lastError))
            break;
        QThread::msleep(static_cast<unsigned long>(std::min(50 * attempt, 750)));
    }
    qWarning("security pipeline upsert failed %s", qUtf8Printable(lastError));
    return false;
}

bool KivsSecurityPipelineService::restartSteps(qint64 taskPk, qint64 filePk, const QString &reasonCode,
                                               const QStringList &stepKeys) const
{
    QString sql = QStringLiteral(
        "UPDATE task_security_processing SET status='waiting', reason_code=?, details_json='{}', started_at=NULL, "
        "finished_at=NULL, updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE task_pk=? AND "
        "(status='active' OR status='failed')");
    QVariantList binds{kivsSqlNullIfEmpty(reasonCode), taskPk};
    if (filePk > 0) {
        sql += QStringLiteral(" AND file_pk=?");
        binds << filePk;
    }
    if (!stepKeys.isEmpty()) {
        QStringList marks;
        for (const QString &key : stepKeys) {
            marks << QStringLiteral("?");
            binds << key;
        }
        sql += QStringLiteral(" AND step_key IN (%1)").arg(marks.join(QLatin1Char(',')));
    }
    QString lastError;
    for (int attempt = 1; attempt <= kMaxAttempts; ++attempt) {
        KivsSql q(m_db, sql, binds);
        if (q.ok())
            return true;
        lastError = q.error();
        if (!isLockError(lastError))
            break;
        QThread::msleep(static_cast<unsigned long>(std::min(50 * attempt, 750)));
    }
    qWarning("security pipeline restart failed task=%lld file=%lld err=%s", taskPk, filePk, qUtf8Printable(lastError));
    return false;
}

QString KivsSecurityPipelineService::factUpsertSql()
{
    return upsertSql();
}

bool KivsSecurityPipelineService::recordStepStarted(qint64 taskPk, qint64 filePk, const QString &stepKey,
                                                    const QString &reasonCode, const QJsonObject &details) const
{
    return upsertStep(taskPk, filePk, stepKey, QStringLiteral("active"), reasonCode, details);
}

bool KivsSecurityPipelineService::recordStepDone(qint64 taskPk, qint64 filePk, const QString &stepKey,
                                                 const QString &reasonCode, const QJsonObject &details) const
{
    return upsertStep(taskPk, filePk, stepKey, QStringLiteral("done"), reasonCode, details);
}

bool KivsSecurityPipelineService::recordStepFailed(qint64 taskPk, qint64 filePk, const QString &stepKey,
                                                   const QString &reasonCode, const QJsonObject &details) const
{
    return upsertStep(taskPk, filePk, stepKey, QStringLiteral("failed"), reasonCode, details);
}

bool KivsSecurityPipelineService::recordLedgerNotarization(qint64 taskPk, qint64 filePk,
                                                           const QString &fileSha256) const
{
    QJsonObject evidence{
        {QStringLiteral("provider"), QStringLiteral("local_verifiable_ledger")},
        {QStringLiteral("taskPk"), QString::number(taskPk)},
        {QStringLiteral("filePk"), QString::number(filePk)},
        {QStringLiteral("fileSha256"), fileSha256},
        {QStringLiteral("recordedAt"), QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)},
    };
    evidence.insert(QStringLiteral("evidenceHash"),
                    QString::fromLatin1(QCryptographicHash::hash(compactJson(evidence).toUtf8(),
                                                                 QCryptographicHash::Sha256)
                                            .toHex()));
    return recordStepDone(taskPk, filePk, QStringLiteral("ledger"), QStringLiteral("local_ledger_recorded"), evidence);
}
