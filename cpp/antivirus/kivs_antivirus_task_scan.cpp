// The "virus" stage of a task file: decided by the file's frozen plan and the tenant's antivirus
// module, then either a clean verdict reused from the same content or a scan under a leased
// attempt. Runs on the finalize worker's connection; opens no transaction and retries nothing.
#include "antivirus/kivs_antivirus.h"

#include "antivirus/kivs_security_pipeline.h"
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "db/kivs_db_sql.h"
#include "modules/kivs_module_capability.h"

namespace {

const QString kVirus = QStringLiteral("virus");

// SHA-256 of a file in 1 MiB reads; empty when it cannot be read.
QString sha256ForFile(const QString &path)
{
    return kivsSha256HexFile(path);
}

struct TaskFileIdentity {
    QString corpId;
    qint64 tenantId = 0;
    QString taskId;
    QString fileId;
    QString name;
    qint64 size = 0;
    QString targetType;
    QString targetId;
};

} // namespace

bool KivsAntivirusService::writeScanAudit(const QString &eventType, const QString &severity, const QString &corpId,
                                          qint64 tenantId, const QString &taskId, const QString &fileId,
                                          const QString &status, const QString &errorCode,
                                          const QJsonObject &details, QString *err) const
{
    AuditEvent e;
    e.eventType = eventType;
    e.severity = severity;
    e.corpId = corpId;
    e.tenantId = tenantId;
    e.taskId = taskId;
    e.fileId = fileId;
    e.status = status;
    e.errorCode = errorCode;
    e.details = details;
    e.nodeId = m_config.nodeId;
    e.username = QStringLiteral("system");
    return KivsAuditService(m_config, m_db).writeAuditEvent(e, err);
}

bool KivsAntivirusService::scanTaskFile(qint64 taskPk, qint64 filePk, const QString &filePath,
                                        const QString &storageKey, const QString &contentSha256, QString *err,
                                        int *httpStatus, QString *recordedReason) const
{
    int localStatus = 200;
    int &status = httpStatus ? *httpStatus : localStatus;
    status = 200;
    const auto setReason = [&](const QString &reason) {
        if (recordedReason)
            *recordedReason = reason;
    };

    TaskFileIdentity id;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.corp_id, t.tenant_id, t.task_id, f.file_id, f.name, f.size, "
                                 "COALESCE(t.dst_type, '') FROM task t JOIN task_file f ON f.task_pk=t.id "
                                 "WHERE t.id=? AND f.id=? LIMIT 1"),
                  {taskPk, filePk});
        if (!q.ok() || !q.next()) {
            kivsSetErr(err, QStringLiteral("antivirus_task_file_lookup_failed:%1").arg(q.ok() ? QString() : q.error()));
            status = 500;
            return false;
        }
        id.corpId = q.value(0).toString();
        id.tenantId = q.value(1).toLongLong();
        id.taskId = q.value(2).toString();
        id.fileId = q.value(3).toString();
        id.name = q.value(4).toString();
        id.size = q.value(5).toLongLong();
        const QString dstType = q.value(6).toString().isEmpty() ? QStringLiteral("user") : q.value(6).toString();
        const bool library = dstType == QLatin1String("library");
        id.targetType = library ? QStringLiteral("library_file") : QStringLiteral("task_file");
        id.targetId = library ? id.fileId : QString::number(filePk);
    }
    const QString contentHash = contentSha256.isEmpty() ? sha256ForFile(filePath) : contentSha256;

    QString epoch;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT configuration_epoch FROM file_security_processing_plan WHERE task_pk=? AND "
                                 "file_pk=? LIMIT 1"),
                  {taskPk, filePk});
        if (q.ok() && q.next())
            epoch = q.value(0).toString();
    }
    const QString fingerprint = epoch.isEmpty() ? kivsantivirus::runtimePolicyFingerprint(m_config.antivirus) : epoch;

    const auto record = [&](KivsAntivirusScanResult r, KivsAntivirusScanResult *recorded = nullptr) {
        r.policyFingerprint = fingerprint;
        return recordScan({id.corpId, id.tenantId, id.targetType, id.targetId, taskPk, filePk, QString(), storageKey,
                           id.name, id.size, contentHash, QStringLiteral("system"), QString()},
                          r, err, recorded);
    };
    const QJsonObject identityDetails{{QStringLiteral("taskId"), id.taskId}, {QStringLiteral("fileId"), id.fileId}};

    bool stageFound = false;
    qint64 applicable = 0;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT s.applicable FROM file_security_processing_plan_stage s "
                                 "JOIN file_security_processing_plan p ON p.id=s.plan_pk "
                                 "WHERE p.task_pk=? AND p.file_pk=? AND s.step_key='virus' LIMIT 1"),
                  {taskPk, filePk});
        if (q.ok() && q.next()) {
            stageFound = true;
            applicable = q.value(0).toLongLong();
        }
    }

    if (stageFound && applicable == 0) {
        KivsAntivirusScanResult r;
        r.status = QStringLiteral("skipped");
        r.reasonCode = QStringLiteral("virus_scan_skipped_policy");
        r.adminReasonCode = QStringLiteral("virus_scan_policy_inapplicable");
        r.details = identityDetails;
        r.details.insert(QStringLiteral("policyFrozen"), true);
        r.details.insert(QStringLiteral("policyApplicable"), false);
        r.details.insert(QStringLiteral("policySource"), QStringLiteral("file_security_processing_plan"));
        r.details.insert(QStringLiteral("configurationEpoch"), epoch);
        setReason(r.reasonCode);
        const bool ok = record(r);
        if (!ok)
            status = 500;
        return ok;
    }
    if (!stageFound) {
        KivsAntivirusScanResult r;
        r.status = QStringLiteral("error");
        r.reasonCode = QStringLiteral("history_unscanned");
        r.adminReasonCode = QStringLiteral("missing_frozen_virus_policy");
        r.details = identityDetails;
        r.details.insert(QStringLiteral("policyAvailable"), false);
        setReason(r.reasonCode);
        if (!record(r)) {
            status = 500;
            return false;
        }
        kivsSetErr(err, QStringLiteral("history_unscanned"));
        status = 409;
        return false;
    }

    KivsSecurityPipelineService pipeline(m_config, m_db);
    QString moduleReason;
    if (!KivsModuleCapabilityService(m_config, m_db).isModuleEnabled(id.tenantId, QStringLiteral("antivirus"),
                                                                     &moduleReason)) {
        KivsAntivirusScanResult r;
        r.status = QStringLiteral("error");
        r.reasonCode = moduleReason;
        r.adminReasonCode = moduleReason;
        r.details = identityDetails;
        r.details.insert(QStringLiteral("executed"), false);
        r.details.insert(QStringLiteral("moduleReason"), moduleReason);
        r.details.insert(QStringLiteral("policyFrozen"), true);
        r.details.insert(QStringLiteral("policyApplicable"), true);
        r.details.insert(QStringLiteral("configurationEpoch"), epoch);
        setReason(moduleReason.isEmpty() ? QStringLiteral("virus_scan_error") : moduleReason);
        if (!record(r)) {
            status = 500;
            return false;
        }
        pipeline.recordStepFailed(taskPk, filePk, kVirus, QStringLiteral("virus_scan_error"), r.details);
        kivsSetErr(err, QStringLiteral("virus_scan_error"));
        status = 409;
        return false;
    }

    KivsClamAvProvider clamav(m_config.antivirus);
    QString engine, signatures;
    qint64 databaseDate = 0;
    const bool versionsComplete = clamav.queryVersion(&engine, &signatures, &databaseDate);
    const QString provider = m_config.antivirus.provider;
    const QString mode = m_config.antivirus.mode;

    // Reuse of a clean verdict on the same content under the same policy, node and daemon versions.
    qint64 reuseId = 0;
    QString reuseProvider, reuseMode, reuseEngine, reuseSignatures;
    qint64 reuseDate = 0;
    if (versionsComplete) {
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, COALESCE(provider, ''), COALESCE(scan_mode, ''), "
                                 "COALESCE(engine_version, ''), COALESCE(signature_version, ''), "
                                 "COALESCE(signature_db_updated_at, 0) FROM antivirus_scan_record "
                                 "WHERE tenant_id=? AND COALESCE(target_type, '')=? AND status='clean' "
                                 "AND file_size=? AND LOWER(COALESCE(sha256,''))=LOWER(?) "
                                 "AND COALESCE(policy_fingerprint, '')=? AND COALESCE(provider, '')=? "
                                 "AND COALESCE(scan_mode, '')=? AND COALESCE(engine_version, '')=? "
                                 "AND COALESCE(signature_version, '')=? AND COALESCE(signature_db_updated_at, 0)=? "
                                 "AND COALESCE(executor_node_id, '')=? ORDER BY updated_at DESC, id DESC LIMIT 1"),
                  {id.tenantId, id.targetType, id.size, contentHash, fingerprint, provider, mode, engine, signatures,
                   databaseDate, m_config.nodeId});
        if (q.ok() && q.next()) {
            reuseId = q.value(0).toLongLong();
            reuseProvider = q.value(1).toString();
            reuseMode = q.value(2).toString();
            reuseEngine = q.value(3).toString();
            reuseSignatures = q.value(4).toString();
            reuseDate = q.value(5).toLongLong();
        }
    }
    const QString actorId = QStringLiteral("%1:%2").arg(id.taskId, id.fileId);

    if (reuseId > 0) {
        KivsAntivirusScanResult r;
        r.status = QStringLiteral("clean");
        r.provider = reuseProvider;
        r.scanMode = reuseMode;
        r.engineVersion = reuseEngine;
        r.signatureVersion = reuseSignatures;
        r.signatureDatabaseUpdatedAt = reuseDate;
        r.reasonCode = QStringLiteral("virus_scan_reused");
        r.adminReasonCode = QStringLiteral("virus_scan_reused");
        r.reusedFromScanId = reuseId;
        r.policyFingerprint = fingerprint;
        QJsonObject d{{QStringLiteral("reused"), true},
                      {QStringLiteral("scanStatus"), QStringLiteral("clean")},
                      {QStringLiteral("canonicalResult"), QStringLiteral("clean")},
                      {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean")},
                      {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_reused")},
                      {QStringLiteral("reusedFromScanId"), reuseId},
                      {QStringLiteral("policyFingerprint"), fingerprint},
                      {QStringLiteral("contentSha256"), contentHash},
                      {QStringLiteral("contentSize"), id.size},
                      {QStringLiteral("provider"), reuseProvider},
                      {QStringLiteral("mode"), reuseMode},
                      {QStringLiteral("engineVersion"), reuseEngine},
                      {QStringLiteral("signatureVersion"), reuseSignatures},
                      {QStringLiteral("signatureDatabaseUpdatedAt"), reuseDate}};
        r.details = d;
        const auto reuseFailed = [&] {
            pipeline.recordStepFailed(taskPk, filePk, kVirus, QStringLiteral("antivirus_scan_record_failed"),
                                      r.details);
            status = 500;
            setReason(QStringLiteral("antivirus_scan_record_failed"));
            return false;
        };
        qint64 scanId = 0;
        if (!claimScan({id.corpId, id.tenantId, id.targetType, id.targetId, taskPk, filePk, QString(), storageKey,
                        id.name, id.size, contentHash, QStringLiteral("system"), actorId},
                       r, &scanId, err))
            return reuseFailed();
        r.details.insert(QStringLiteral("scanId"), scanId);
        if (!markScanScanning(scanId, err))
            return reuseFailed();
        pipeline.recordStepStarted(taskPk, filePk, kVirus, QStringLiteral("clamav_scan_started"), r.details);
        KivsAntivirusScanResult stored;
        if (!finishScan(scanId, r, err, &stored))
            return reuseFailed();
        const QString canonical = kivsantivirus::canonicalStatus(stored.status);
        r.details.insert(QStringLiteral("canonicalResult"), canonical);
        r.details.insert(QStringLiteral("publicReasonCode"), stored.publicReasonCode);
        r.details.insert(QStringLiteral("adminReasonCode"), stored.adminReasonCode);
        setReason(stored.reasonCode);
        if (stored.status == QLatin1String("clean")) {
            pipeline.recordStepDone(taskPk, filePk, kVirus, r.reasonCode, r.details);
            return true;
        }
        pipeline.recordStepFailed(taskPk, filePk, kVirus, stored.safeUserReason, r.details);
        kivsSetErr(err, stored.safeUserReason);
        status = canonical == QLatin1String("infected") ? 403 : 409;
        return false;
    }

    KivsAntivirusScanResult requested;
    requested.provider = provider;
    requested.scanMode = mode;
    requested.policyFingerprint = fingerprint;
    requested.engineVersion = engine;
    requested.signatureVersion = signatures;
    requested.signatureDatabaseUpdatedAt = databaseDate;
    requested.details = QJsonObject{{QStringLiteral("policyFingerprint"), fingerprint},
                                    {QStringLiteral("contentSha256"), contentHash},
                                    {QStringLiteral("contentSize"), id.size}};
    qint64 scanId = 0;
    QString claimErr;
    bool claimed = claimScan({id.corpId, id.tenantId, id.targetType, id.targetId, taskPk, filePk, QString(),
                              storageKey, id.name, id.size, contentHash, QStringLiteral("system"), actorId},
                             requested, &scanId, &claimErr);
    if (claimed && !markScanScanning(scanId, &claimErr))
        claimed = false;
    if (!claimed) {
        QJsonObject d = requested.details;
        if (scanId > 0)
            d.insert(QStringLiteral("scanId"), scanId);
        pipeline.recordStepFailed(taskPk, filePk, kVirus, QStringLiteral("antivirus_scan_claim_failed"), d);
        kivsSetErr(err, claimErr);
        setReason(claimErr.section(QLatin1Char(':'), 0, 0));
        status = 409;
        return false;
    }
    QJsonObject startedDetails = requested.details;
    startedDetails.insert(QStringLiteral("scanId"), scanId);
    pipeline.recordStepStarted(taskPk, filePk, kVirus, QStringLiteral("clamav_scan_started"), startedDetails);

    QString leaseErr;
    KivsAntivirusScanResult r = clamav.scanFile(filePath, [&] { return renewScanLease(scanId, &leaseErr); });
    r.details.insert(QStringLiteral("contentSha256"), contentHash);
    r.details.insert(QStringLiteral("contentSize"), id.size);
    r.details.insert(QStringLiteral("provider"), r.provider);
    r.details.insert(QStringLiteral("mode"), r.scanMode);
    r.details.insert(QStringLiteral("engineVersion"), engine);
    r.details.insert(QStringLiteral("signatureVersion"), signatures);
    r.details.insert(QStringLiteral("signatureDatabaseUpdatedAt"), databaseDate);
    if (!epoch.isEmpty())
        r.details.insert(QStringLiteral("configurationEpoch"), epoch);
    kivsantivirus::completeScanResult(&r, scanId, fingerprint, versionsComplete, engine, signatures, databaseDate);
    const QString canonicalNow = kivsantivirus::canonicalStatus(r.status);

    KivsAntivirusScanResult stored;
    if (!finishScan(scanId, r, err, &stored)) {
        pipeline.recordStepFailed(taskPk, filePk, kVirus, QStringLiteral("antivirus_scan_record_failed"),
                                  QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                                              {QStringLiteral("scanStatus"), canonicalNow},
                                              {QStringLiteral("canonicalResult"), canonicalNow},
                                              {QStringLiteral("reasonCode"), r.reasonCode},
                                              {QStringLiteral("scanId"), scanId},
                                              {QStringLiteral("publicReasonCode"), r.publicReasonCode},
                                              {QStringLiteral("adminReasonCode"), r.adminReasonCode}});
        setReason(r.reasonCode);
        status = 500;
        return false;
    }
    setReason(stored.reasonCode);
    const QString canonical = kivsantivirus::canonicalStatus(stored.status);
    if (canonical == QLatin1String("clean")) {
        pipeline.recordStepDone(taskPk, filePk, kVirus, stored.reasonCode, stored.details);
        writeScanAudit(QStringLiteral("virus.scan.clean"), QStringLiteral("info"), id.corpId, id.tenantId, id.taskId,
                       id.fileId, QStringLiteral("success"), QString(), stored.details);
        return true;
    }
    pipeline.recordStepFailed(taskPk, filePk, kVirus, stored.safeUserReason, stored.details);
    const bool infected = canonical == QLatin1String("infected");
    writeScanAudit(infected ? QStringLiteral("virus.scan.blocked") : QStringLiteral("virus.scan.failed"),
                   infected ? QStringLiteral("error") : QStringLiteral("warning"), id.corpId, id.tenantId, id.taskId,
                   id.fileId, QStringLiteral("failure"), stored.safeUserReason,
                   QJsonObject{{QStringLiteral("scanStatus"), stored.status},
                               {QStringLiteral("signature"), stored.signature},
                               {QStringLiteral("reasonCode"), stored.reasonCode}});
    kivsSetErr(err, stored.safeUserReason);
    status = infected ? 403 : 409;
    return false;
}
