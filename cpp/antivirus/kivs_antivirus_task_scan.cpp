// The "virus" stage of a task file: decided by the file's frozen plan and the tenant's antivirus
// module, then either a clean verdict reused from the same content or a scan under a leased
// attempt. Runs on the finalize worker's connection; opens no transaction and retries nothing.
#include "antivirus/kivs_antivirus_scans.h"

#include "antivirus/kivs_security_pipeline.h"
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "db/kivs_db_sql.h"
#include "modules/kivs_module_capability.h"

#include <QFileInfo>

namespace {

// The stage lookup in loadPolicy spells this same key inside its SQL text, so the two must change
// together; otherwise facts are written for one step and the plan is read for another.
const QString kVirus = QStringLiteral("virus");

// SHA-256 of a file in 1 MiB reads; empty when it cannot be read.
QString sha256ForFile(const QString &path)
{
    return kivsSha256HexFile(path);
}

// Filled once by loadIdentity and then read by the record target, the details, the audit events
// and the log lines; until then the ids are zero and the strings empty.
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

// Copies of a QSqlDatabase share one connection, so what the record store writes through it falls
// inside whatever transaction the caller has open there.
KivsAntivirusScans::KivsAntivirusScans(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
    , m_records(config, db)
{
}

namespace kivsantivirus {

// Takes the event by value and overwrites its node and user name, so values a caller sets there
// are lost.
bool writeScanAudit(const KivsConfig &config, QSqlDatabase db, AuditEvent e, QString *err)
{
    e.nodeId = config.nodeId;
    e.username = QStringLiteral("system");
    return KivsAuditService(config, db).writeAuditEvent(e, err);
}

// One scan of one task file: its identity, its frozen virus stage, and then a recorded skip, a
// reused clean verdict or a scan under a leased attempt. Each step that ends the scan fills the
// error, the status and the recorded reason.
class TaskFileScan {
public:
    // `status` is dereferenced here and must not be null, while `recordedReason` may be. The
    // status is written only when a step fails, so the caller sets its starting value. The
    // pointers are kept and must stay valid as long as the scan object.
    TaskFileScan(const KivsScanRecordStore &records, const KivsConfig &config, QSqlDatabase db, qint64 taskPk,
                 qint64 filePk, const QString &storageKey, QString *err, int *status, QString *recordedReason)
        : m_records(records)
        , m_config(config)
        , m_db(db)
        , m_taskPk(taskPk)
        , m_filePk(filePk)
        , m_storageKey(storageKey)
        , m_err(err)
        , m_status(*status)
        , m_recordedReason(recordedReason)
        , m_pipeline(config, db)
        , m_clamav(config.antivirus)
    {
    }

    // Comes first: the module check needs its tenant, and the reuse key, the targets and the
    // details need its ids, name and size.
    bool loadIdentity();
    // The content digest and the frozen plan's epoch and virus stage.
    void loadPolicy(const QString &filePath, const QString &contentSha256);
    // True when the frozen plan decided the outcome (skip or missing plan); `result` is it.
    bool decidedByPlan(bool *result);
    // True when the tenant's antivirus module is on; otherwise the refusal is recorded.
    bool moduleEnabled();
    // The same two questions without recording anything, and the refusal of a module found off.
    bool planDecides() const { return !m_stageFound || m_applicable == 0; }
    bool moduleOn(QString *reason) const;
    bool recordModuleOff(const QString &moduleReason);
    // A clean verdict on the same content under the same policy, node and daemon versions.
    bool reuseFound();
    // Only after reuseFound answered true, since it builds its record from the verdict values
    // which that call left in the members.
    bool reuse();
    // A leased attempt for a new scan, its stage started.
    bool claimAttempt();
    // The claimed attempt's INSTREAM of a file or of `size` bytes of a stream; the result is kept.
    void scanFile(const QString &filePath);
    void scanStream(QIODevice *device, qint64 size);
    // The kept result recorded on the attempt, its stage fact and audit event; true only when clean.
    bool recordResult();
    // The claimed attempt finished as an error with `reason`, nothing else recorded.
    void abandonAttempt(const QString &reason);
    // The claimed attempt removed, its stage waiting again.
    void withdrawAttempt();
    bool claimed() const { return m_scanId > 0; }
    // The content digest the scan is recorded under.
    const QString &contentHash() const { return m_contentHash; }

private:
    bool claim(const KivsAntivirusScanResult &requested, qint64 *scanId);
    KivsClamAvProvider::ProgressCallback leaseCheck();
    // The stored result's stage fact and audit event; true only for a clean verdict.
    bool verdict(const KivsAntivirusScanResult &stored);

    // Called as soon as a step knows its reason, before a write that may still fail, so the caller
    // can have a reason even when the answer is 500.
    void setReason(const QString &reason)
    {
        if (m_recordedReason)
            *m_recordedReason = reason;
    }
    // Reads the digest and identity at the time of the call, so loadIdentity and loadPolicy must
    // both have run before a target is built.
    KivsScanTarget target(const QString &actorId) const
    {
        return {m_id.corpId, m_id.tenantId, m_id.targetType, m_id.targetId, m_taskPk, m_filePk, QString(),
                m_storageKey, m_id.name, m_id.size, m_contentHash, QStringLiteral("system"), actorId};
    }
    // Writes one finished result with no claim, lease or actor id, for outcomes where clamd was
    // not asked. Works on its own copy of `r`, so the caller's fingerprint stays as it was.
    bool record(KivsAntivirusScanResult r, KivsAntivirusScanResult *recorded = nullptr)
    {
        r.policyFingerprint = m_fingerprint;
        return m_records.recordScan(target(QString()), r, m_err, recorded);
    }
    QJsonObject identityDetails() const
    {
        return {{QStringLiteral("taskId"), m_id.taskId}, {QStringLiteral("fileId"), m_id.fileId}};
    }
    // Names the file on a claimed attempt: task "T1" and file "F2" give "T1:F2". Results written
    // through record() carry an empty actor id instead.
    QString actorId() const { return QStringLiteral("%1:%2").arg(m_id.taskId, m_id.fileId); }

    // Held by reference, like the configuration below it, so both must outlive this object; a
    // stream scan holds them from its construction to its destruction.
    const KivsScanRecordStore &m_records;
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const qint64 m_taskPk;
    const qint64 m_filePk;
    const QString m_storageKey;
    QString *m_err;
    // Refers to the caller's variable, so an assignment here is at once the caller's answer.
    int &m_status;
    QString *m_recordedReason;
    KivsSecurityPipelineService m_pipeline;
    TaskFileIdentity m_id;
    QString m_contentHash;
    QString m_epoch;
    QString m_fingerprint;
    // Tells a missing stage row from a row saying "not applicable": both leave m_applicable at 0,
    // but the first is refused with 409 and the second is a skip that passes.
    bool m_stageFound = false;
    qint64 m_applicable = 0;
    KivsClamAvProvider m_clamav;
    // What the daemon reported when reuseFound asked it. These values outlive a failed reuse:
    // claimAttempt and recordResult put them on the record of the new scan.
    bool m_versionsComplete = false;
    QString m_engine;
    QString m_signatures;
    qint64 m_databaseDate = 0;
    // The verdict found by reuseFound, held until reuse() writes it. In a stream scan the caller
    // reads the whole content between the two.
    qint64 m_reuseId = 0;
    QString m_reuseProvider, m_reuseMode, m_reuseEngine, m_reuseSignatures;
    qint64 m_reuseDate = 0;
    // Positive only while this object holds an open attempt. abandonAttempt and withdrawAttempt do
    // nothing at 0, so calling them after the attempt is settled changes nothing.
    qint64 m_scanId = 0;
    // Kept apart from its recording so that a stream's digest can be compared before the result
    // becomes a verdict.
    KivsAntivirusScanResult m_result;
};

// The join also requires the file to belong to the task: two existing ids that do not match each
// other find no row and fail.
bool TaskFileScan::loadIdentity()
{
    KivsSql q(m_db,
              QStringLiteral("SELECT t.corp_id, t.tenant_id, t.task_id, f.file_id, f.name, f.size, "
                             "COALESCE(t.dst_type, '') FROM task t JOIN task_file f ON f.task_pk=t.id "
                             "WHERE t.id=? AND f.id=? LIMIT 1"),
              {m_taskPk, m_filePk});
    // A failed query and a missing row share one error code; the text after the colon is empty
    // when the query ran but found nothing.
    if (!q.ok() || !q.next()) {
        kivsSetErr(m_err, QStringLiteral("antivirus_task_file_lookup_failed:%1").arg(q.ok() ? QString() : q.error()));
        m_status = 500;
        return false;
    }
    TaskFileIdentity &id = m_id;
    const qint64 filePk = m_filePk;
    id.corpId = q.value(0).toString();
    id.tenantId = q.value(1).toLongLong();
    id.taskId = q.value(2).toString();
    id.fileId = q.value(3).toString();
    id.name = q.value(4).toString();
    id.size = q.value(5).toLongLong();
    // A null or empty destination type counts as "user", which leads to the "task_file" target
    // below.
    const QString dstType = q.value(6).toString().isEmpty() ? QStringLiteral("user") : q.value(6).toString();
    const bool library = dstType == QLatin1String("library");
    id.targetType = library ? QStringLiteral("library_file") : QStringLiteral("task_file");
    // A library file is recorded under its file id, another file under its row id: row 42 outside
    // a library becomes target "task_file" with id "42".
    id.targetId = library ? id.fileId : QString::number(filePk);
    return true;
}

// Reports no failure of its own. If the stage query fails or finds nothing, m_stageFound stays
// false and the file is later refused as "history_unscanned" rather than passed.
void TaskFileScan::loadPolicy(const QString &filePath, const QString &contentSha256)
{
    m_contentHash = contentSha256.isEmpty() ? sha256ForFile(filePath) : contentSha256;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT configuration_epoch FROM file_security_processing_plan WHERE task_pk=? AND "
                                 "file_pk=? LIMIT 1"),
                  {m_taskPk, m_filePk});
        if (q.ok() && q.next())
            m_epoch = q.value(0).toString();
    }
    // With a frozen plan the epoch itself is the fingerprint, so a clean verdict is looked up
    // under that same epoch. Without one it is derived from the current antivirus settings, and
    // m_epoch stays empty so that recordResult can leave it out of the details.
    m_fingerprint = m_epoch.isEmpty() ? kivsantivirus::runtimePolicyFingerprint(m_config.antivirus) : m_epoch;
    KivsSql q(m_db,
              QStringLiteral("SELECT s.applicable FROM file_security_processing_plan_stage s "
                             "JOIN file_security_processing_plan p ON p.id=s.plan_pk "
                             "WHERE p.task_pk=? AND p.file_pk=? AND s.step_key='virus' LIMIT 1"),
              {m_taskPk, m_filePk});
    if (q.ok() && q.next()) {
        m_stageFound = true;
        m_applicable = q.value(0).toLongLong();
    }
}

// The return value says whether the plan settled the matter, `result` whether the file passes.
// When it returns false, `result` is left untouched and the scan goes on.
bool TaskFileScan::decidedByPlan(bool *result)
{
    const QString &epoch = m_epoch;
    if (m_stageFound && m_applicable == 0) {
        KivsAntivirusScanResult r;
        r.status = QStringLiteral("skipped");
        r.reasonCode = QStringLiteral("virus_scan_skipped_policy");
        r.adminReasonCode = QStringLiteral("virus_scan_policy_inapplicable");
        r.details = identityDetails();
        r.details.insert(QStringLiteral("policyFrozen"), true);
        r.details.insert(QStringLiteral("policyApplicable"), false);
        r.details.insert(QStringLiteral("policySource"), QStringLiteral("file_security_processing_plan"));
        r.details.insert(QStringLiteral("configurationEpoch"), epoch);
        setReason(r.reasonCode);
        // A skip passes only if its record was stored; a failed write turns it into a refusal with
        // 500.
        const bool ok = record(r);
        if (!ok)
            m_status = 500;
        *result = ok;
        return true;
    }
    if (!m_stageFound) {
        KivsAntivirusScanResult r;
        r.status = QStringLiteral("error");
        r.reasonCode = QStringLiteral("history_unscanned");
        r.adminReasonCode = QStringLiteral("missing_frozen_virus_policy");
        r.details = identityDetails();
        r.details.insert(QStringLiteral("policyAvailable"), false);
        setReason(r.reasonCode);
        // record() has already been given m_err for the store's error, so this exit leaves it
        // alone; "history_unscanned" is set only once the record stands.
        if (!record(r)) {
            m_status = 500;
            *result = false;
            return true;
        }
        kivsSetErr(m_err, QStringLiteral("history_unscanned"));
        m_status = 409;
        *result = false;
        return true;
    }
    return false;
}

bool TaskFileScan::moduleOn(QString *reason) const
{
    return KivsModuleCapabilityService(m_config, m_db).isModuleEnabled(m_id.tenantId, QStringLiteral("antivirus"),
                                                                       reason);
}

// The answer of recordModuleOff can be returned as it is, because that method returns false on
// both of its paths.
bool TaskFileScan::moduleEnabled()
{
    QString moduleReason;
    if (moduleOn(&moduleReason))
        return true;
    return recordModuleOff(moduleReason);
}

// Stores the record first and marks the stage failed only after that succeeded. The status tells
// the two refusals apart: 500 when the record could not be written, 409 when it was.
bool TaskFileScan::recordModuleOff(const QString &moduleReason)
{
    const QString &epoch = m_epoch;
    KivsAntivirusScanResult r;
    r.status = QStringLiteral("error");
    r.reasonCode = moduleReason;
    r.adminReasonCode = moduleReason;
    r.details = identityDetails();
    r.details.insert(QStringLiteral("executed"), false);
    r.details.insert(QStringLiteral("moduleReason"), moduleReason);
    r.details.insert(QStringLiteral("policyFrozen"), true);
    r.details.insert(QStringLiteral("policyApplicable"), true);
    r.details.insert(QStringLiteral("configurationEpoch"), epoch);
    // The fallback is for the caller only: with an empty module reason the caller gets
    // "virus_scan_error" while the record keeps the empty reason.
    setReason(moduleReason.isEmpty() ? QStringLiteral("virus_scan_error") : moduleReason);
    if (!record(r)) {
        m_status = 500;
        return false;
    }
    m_pipeline.recordStepFailed(m_taskPk, m_filePk, kVirus, QStringLiteral("virus_scan_error"), r.details);
    kivsSetErr(m_err, QStringLiteral("virus_scan_error"));
    m_status = 409;
    return false;
}

// Asks the daemon for its versions before looking for a verdict. Without complete versions no old
// verdict can be matched, so the file goes on to a new scan. The members filled here are needed by
// that scan too, so this call must come before claimAttempt.
bool TaskFileScan::reuseFound()
{
    m_versionsComplete = m_clamav.queryVersion(&m_engine, &m_signatures, &m_databaseDate);
    if (!m_versionsComplete)
        return false;
    // The daemon's present versions are part of the key. If a verdict was given under signature
    // version 100 and the daemon now reports 101, the key asks for 101 and the content is scanned
    // again.
    KivsCleanVerdictKey key;
    key.tenantId = m_id.tenantId;
    key.targetType = m_id.targetType;
    key.fileSize = m_id.size;
    key.sha256 = m_contentHash;
    key.policyFingerprint = m_fingerprint;
    key.provider = m_config.antivirus.provider;
    key.scanMode = m_config.antivirus.mode;
    key.engineVersion = m_engine;
    key.signatureVersion = m_signatures;
    key.signatureDatabaseUpdatedAt = m_databaseDate;
    key.executorNodeId = m_config.nodeId;
    KivsCleanVerdict found;
    if (!m_records.findCleanVerdict(key, &found))
        return false;
    m_reuseId = found.scanId;
    m_reuseProvider = found.provider;
    m_reuseMode = found.scanMode;
    m_reuseEngine = found.engineVersion;
    m_reuseSignatures = found.signatureVersion;
    m_reuseDate = found.signatureDatabaseUpdatedAt;
    return true;
}

// Gives the file a record of its own through the same claim, mark and finish as a scan, without
// contacting clamd; reusedFromScanId leads back to the source verdict. Unlike verdict(), it writes
// no audit event.
bool TaskFileScan::reuse()
{
    KivsAntivirusScanResult r;
    r.status = QStringLiteral("clean");
    r.provider = m_reuseProvider;
    r.scanMode = m_reuseMode;
    r.engineVersion = m_reuseEngine;
    r.signatureVersion = m_reuseSignatures;
    r.signatureDatabaseUpdatedAt = m_reuseDate;
    r.reasonCode = QStringLiteral("virus_scan_reused");
    r.adminReasonCode = QStringLiteral("virus_scan_reused");
    r.reusedFromScanId = m_reuseId;
    r.policyFingerprint = m_fingerprint;
    r.details = QJsonObject{{QStringLiteral("reused"), true},
                            {QStringLiteral("scanStatus"), QStringLiteral("clean")},
                            {QStringLiteral("canonicalResult"), QStringLiteral("clean")},
                            {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean")},
                            {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_reused")},
                            {QStringLiteral("reusedFromScanId"), m_reuseId},
                            {QStringLiteral("policyFingerprint"), m_fingerprint},
                            {QStringLiteral("contentSha256"), m_contentHash},
                            {QStringLiteral("contentSize"), m_id.size},
                            {QStringLiteral("provider"), m_reuseProvider},
                            {QStringLiteral("mode"), m_reuseMode},
                            {QStringLiteral("engineVersion"), m_reuseEngine},
                            {QStringLiteral("signatureVersion"), m_reuseSignatures},
                            {QStringLiteral("signatureDatabaseUpdatedAt"), m_reuseDate}};
    // Captures `r` by reference, so a failure after the claim reports details that already include
    // the scan id. A failed claim answers 500 here, whereas claim() answers 409 for a new scan.
    const auto reuseFailed = [&] {
        m_pipeline.recordStepFailed(m_taskPk, m_filePk, kVirus, QStringLiteral("antivirus_scan_record_failed"),
                                    r.details);
        m_status = 500;
        setReason(QStringLiteral("antivirus_scan_record_failed"));
        return false;
    };
    qint64 scanId = 0;
    if (!m_records.claimScan(target(actorId()), r, &scanId, m_err))
        return reuseFailed();
    // The id exists only once the claim succeeded, and it must be in the details before finishScan
    // receives them.
    r.details.insert(QStringLiteral("scanId"), scanId);
    if (!m_records.markScanScanning(scanId, m_err))
        return reuseFailed();
    m_pipeline.recordStepStarted(m_taskPk, m_filePk, kVirus, QStringLiteral("clamav_scan_started"), r.details);
    KivsAntivirusScanResult stored;
    if (!m_records.finishScan(scanId, r, m_err, &stored))
        return reuseFailed();
    // The answer follows the result finishScan handed back, not the "clean" that was asked for, so
    // a stored status other than clean still refuses the file.
    const QString canonical = kivsantivirus::canonicalStatus(stored.status);
    r.details.insert(QStringLiteral("canonicalResult"), canonical);
    r.details.insert(QStringLiteral("publicReasonCode"), stored.publicReasonCode);
    r.details.insert(QStringLiteral("adminReasonCode"), stored.adminReasonCode);
    setReason(stored.reasonCode);
    if (stored.status == QLatin1String("clean")) {
        m_pipeline.recordStepDone(m_taskPk, m_filePk, kVirus, r.reasonCode, r.details);
        return true;
    }
    m_pipeline.recordStepFailed(m_taskPk, m_filePk, kVirus, stored.safeUserReason, r.details);
    kivsSetErr(m_err, stored.safeUserReason);
    m_status = canonical == QLatin1String("infected") ? 403 : 409;
    return false;
}

// Claims and marks as one step: failure of either is a refused claim with 409. `scanId` must come
// in as 0, because its value is tested afterwards to see whether an id was given.
bool TaskFileScan::claim(const KivsAntivirusScanResult &requested, qint64 *scanId)
{
    QString claimErr;
    bool claimed = m_records.claimScan(target(actorId()), requested, scanId, &claimErr);
    if (claimed && !m_records.markScanScanning(*scanId, &claimErr))
        claimed = false;
    if (!claimed) {
        QJsonObject d = requested.details;
        if (*scanId > 0)
            d.insert(QStringLiteral("scanId"), *scanId);
        m_pipeline.recordStepFailed(m_taskPk, m_filePk, kVirus, QStringLiteral("antivirus_scan_claim_failed"), d);
        kivsSetErr(m_err, claimErr);
        // The caller's reason keeps only the code before the first colon, while the error keeps
        // the full text: "some_code:database is locked" gives the reason "some_code".
        setReason(claimErr.section(QLatin1Char(':'), 0, 0));
        m_status = 409;
        return false;
    }
    QJsonObject startedDetails = requested.details;
    startedDetails.insert(QStringLiteral("scanId"), *scanId);
    // Comes after both claim and mark, so the stage does not show as started for an attempt that
    // was refused.
    m_pipeline.recordStepStarted(m_taskPk, m_filePk, kVirus, QStringLiteral("clamav_scan_started"), startedDetails);
    return true;
}

// Uses the versions left by reuseFound, which may be incomplete if the daemon did not give them
// all.
bool TaskFileScan::claimAttempt()
{
    KivsAntivirusScanResult requested;
    requested.provider = m_config.antivirus.provider;
    requested.scanMode = m_config.antivirus.mode;
    requested.policyFingerprint = m_fingerprint;
    requested.engineVersion = m_engine;
    requested.signatureVersion = m_signatures;
    requested.signatureDatabaseUpdatedAt = m_databaseDate;
    requested.details = QJsonObject{{QStringLiteral("policyFingerprint"), m_fingerprint},
                                    {QStringLiteral("contentSha256"), m_contentHash},
                                    {QStringLiteral("contentSize"), m_id.size}};
    qint64 scanId = 0;
    if (!claim(requested, &scanId))
        return false;
    m_scanId = scanId;
    return true;
}

// The callback captures `this` and reads m_scanId each time it runs, so it is valid only while
// this object lives and its attempt is open. The provider gets the renewal's answer; the lease
// error text is dropped.
KivsClamAvProvider::ProgressCallback TaskFileScan::leaseCheck()
{
    return [this] {
        QString leaseErr;
        return m_records.renewScanLease(m_scanId, &leaseErr);
    };
}

void TaskFileScan::scanFile(const QString &filePath)
{
    m_result = m_clamav.scanFile(filePath, leaseCheck());
}

// The provider is given only the last part of the storage key as the name: "a/b/c.bin" becomes
// "c.bin".
void TaskFileScan::scanStream(QIODevice *device, qint64 size)
{
    m_result = m_clamav.scanStream(device, size, QFileInfo(m_storageKey).fileName(), leaseCheck());
}

// Closes the attempt without touching the caller's error, status or reason, since it also runs
// from a destructor. A failure to close is only logged, and the id is cleared either way so that a
// second call does nothing.
void TaskFileScan::abandonAttempt(const QString &reason)
{
    if (m_scanId <= 0)
        return;
    KivsAntivirusScanResult r;
    r.status = QStringLiteral("error");
    r.scanMode = m_config.antivirus.mode;
    r.reasonCode = reason;
    r.adminReasonCode = reason;
    kivsantivirus::completeScanResult(&r, m_scanId, m_fingerprint, m_versionsComplete, m_engine, m_signatures,
                                      m_databaseDate);
    QString closeErr;
    if (!m_records.finishScan(m_scanId, r, &closeErr))
        qWarning("scan attempt could not be closed task=%s file=%s code=%s", qUtf8Printable(m_id.taskId),
                 qUtf8Printable(m_id.fileId), qUtf8Printable(closeErr));
    // The stage the claim started waits again: no verdict was given.
    m_pipeline.restartSteps(m_taskPk, m_filePk, reason, {kVirus});
    m_scanId = 0;
}

// Prefers to leave no record. If the removal fails, the attempt is finished as an error instead,
// so that it does not stay open.
void TaskFileScan::withdrawAttempt()
{
    if (m_scanId <= 0)
        return;
    QString withdrawErr;
    if (!m_records.withdrawScan(m_scanId, &withdrawErr)) {
        qWarning("scan attempt could not be withdrawn task=%s file=%s code=%s", qUtf8Printable(m_id.taskId),
                 qUtf8Printable(m_id.fileId), qUtf8Printable(withdrawErr));
        // This call restarts the stage and clears the id itself, so the lines below must not run
        // as well.
        abandonAttempt(QStringLiteral("scan_source_read_failed"));
        return;
    }
    m_pipeline.restartSteps(m_taskPk, m_filePk, QStringLiteral("scan_withdrawn"), {kVirus});
    m_scanId = 0;
}

// Needs a claimed attempt and a finished scanFile or scanStream. Both exits clear m_scanId, so a
// later abandonAttempt cannot finish the same attempt a second time.
bool TaskFileScan::recordResult()
{
    // A local copy, because the member is cleared before the work with the id is over.
    const qint64 scanId = m_scanId;
    KivsAntivirusScanResult r = m_result;
    r.details.insert(QStringLiteral("contentSha256"), m_contentHash);
    r.details.insert(QStringLiteral("contentSize"), m_id.size);
    r.details.insert(QStringLiteral("provider"), r.provider);
    r.details.insert(QStringLiteral("mode"), r.scanMode);
    // These are the versions the daemon gave before the claim, not the ones in the scan's own
    // result.
    r.details.insert(QStringLiteral("engineVersion"), m_engine);
    r.details.insert(QStringLiteral("signatureVersion"), m_signatures);
    r.details.insert(QStringLiteral("signatureDatabaseUpdatedAt"), m_databaseDate);
    if (!m_epoch.isEmpty())
        r.details.insert(QStringLiteral("configurationEpoch"), m_epoch);
    kivsantivirus::completeScanResult(&r, scanId, m_fingerprint, m_versionsComplete, m_engine, m_signatures,
                                      m_databaseDate);
    // Taken before finishing: if finishScan fails there is no stored result, and the failed stage
    // still has to say what the scan found.
    const QString canonicalNow = kivsantivirus::canonicalStatus(r.status);

    KivsAntivirusScanResult stored;
    // Even a clean scan is refused with 500 when its record cannot be stored. The error is then
    // the store's, while the reason passed on is the scan's own.
    if (!m_records.finishScan(scanId, r, m_err, &stored)) {
        m_pipeline.recordStepFailed(m_taskPk, m_filePk, kVirus, QStringLiteral("antivirus_scan_record_failed"),
                                    QJsonObject{{QStringLiteral("provider"), QStringLiteral("clamav")},
                                                {QStringLiteral("scanStatus"), canonicalNow},
                                                {QStringLiteral("canonicalResult"), canonicalNow},
                                                {QStringLiteral("reasonCode"), r.reasonCode},
                                                {QStringLiteral("scanId"), scanId},
                                                {QStringLiteral("publicReasonCode"), r.publicReasonCode},
                                                {QStringLiteral("adminReasonCode"), r.adminReasonCode}});
        setReason(r.reasonCode);
        m_status = 500;
        m_scanId = 0;
        return false;
    }
    m_scanId = 0;
    return verdict(stored);
}

// Only the canonical status "clean" passes. "infected" gives 403, and whatever else comes back
// gives 409, so an unexpected status refuses the file.
bool TaskFileScan::verdict(const KivsAntivirusScanResult &stored)
{
    setReason(stored.reasonCode);
    const QString canonical = kivsantivirus::canonicalStatus(stored.status);
    if (canonical == QLatin1String("clean")) {
        m_pipeline.recordStepDone(m_taskPk, m_filePk, kVirus, stored.reasonCode, stored.details);
        AuditEvent scanEvent;
        scanEvent.eventType = QStringLiteral("virus.scan.clean");
        scanEvent.severity = QStringLiteral("info");
        scanEvent.corpId = m_id.corpId;
        scanEvent.taskId = m_id.taskId;
        scanEvent.fileId = m_id.fileId;
        scanEvent.status = QStringLiteral("success");
        scanEvent.tenantId = m_id.tenantId;
        scanEvent.details = stored.details;
        // The return value is ignored: a failed audit write does not change the verdict, and no
        // error is passed on.
        writeScanAudit(m_config, m_db, scanEvent);
        return true;
    }
    m_pipeline.recordStepFailed(m_taskPk, m_filePk, kVirus, stored.safeUserReason, stored.details);
    const bool infected = canonical == QLatin1String("infected");
    AuditEvent scanEvent;
    scanEvent.eventType = infected ? QStringLiteral("virus.scan.blocked") : QStringLiteral("virus.scan.failed");
    scanEvent.severity = infected ? QStringLiteral("error") : QStringLiteral("warning");
    scanEvent.corpId = m_id.corpId;
    scanEvent.taskId = m_id.taskId;
    scanEvent.fileId = m_id.fileId;
    scanEvent.status = QStringLiteral("failure");
    scanEvent.errorCode = stored.safeUserReason;
    scanEvent.tenantId = m_id.tenantId;
    // A refusal's event carries just these three details, while a clean one carries the stored
    // details in full.
    scanEvent.details = QJsonObject{{QStringLiteral("scanStatus"), stored.status},
                                    {QStringLiteral("signature"), stored.signature},
                                    {QStringLiteral("reasonCode"), stored.reasonCode}};
    writeScanAudit(m_config, m_db, scanEvent);
    kivsSetErr(m_err, stored.safeUserReason);
    m_status = infected ? 403 : 409;
    return false;
}

} // namespace kivsantivirus

using kivsantivirus::TaskFileScan;

bool KivsAntivirusScans::scanTaskFile(qint64 taskPk, qint64 filePk, const QString &filePath, const QString &storageKey,
                                      const QString &contentSha256, QString *err, int *httpStatus,
                                      QString *recordedReason) const
{
    // Stands in for a null `httpStatus`, so the steps can write a status without checking.
    int localStatus = 200;
    int &status = httpStatus ? *httpStatus : localStatus;
    status = 200;
    TaskFileScan scan(m_records, m_config, m_db, taskPk, filePk, storageKey, err, &status, recordedReason);
    if (!scan.loadIdentity())
        return false;
    scan.loadPolicy(filePath, contentSha256);
    bool decided = false;
    if (scan.decidedByPlan(&decided))
        return decided;
    if (!scan.moduleEnabled())
        return false;
    // Runs after the plan and the module, so a file they decide causes no exchange with the
    // daemon.
    if (scan.reuseFound())
        return scan.reuse();
    if (!scan.claimAttempt())
        return false;
    scan.scanFile(filePath);
    return scan.recordResult();
}

// ---- A task file scan fed by the caller's stream ----

struct KivsTaskFileStreamScan::State {
    // Hands the scan the addresses of this object's own members, so a State must stay where it was
    // built; the owner holds it by unique_ptr and never copies it.
    State(const KivsScanRecordStore &records, const KivsConfig &config, QSqlDatabase db, qint64 taskPk,
          qint64 filePk, const QString &storageKey)
        : scan(records, config, db, taskPk, filePk, storageKey, &err, &status, &reason)
    {
    }
    // Declared before `scan`, together with the status and reason, so that they are built before
    // it and destroyed after it.
    QString err;
    int status = 200;
    QString reason;
    TaskFileScan scan;
    // What begin found: a decision without the scanner (plan, module, reuse) or a claimed attempt.
    enum class Path { None, Plan, Module, Reuse, Scan } path = Path::None;
    // Kept from begin so that finish records the refusal with the reason found then, without
    // asking about the module again.
    QString moduleReason;

    // Copies the kept outcome to the caller. The error is written only on failure, the status and
    // reason on success too: a recorded skip returns true with status 200 and
    // "virus_scan_skipped_policy".
    bool out(bool ok, QString *e, int *st, QString *why) const
    {
        if (!ok)
            kivsSetErr(e, err);
        if (st)
            *st = status;
        if (why)
            *why = reason;
        return ok;
    }
};

KivsTaskFileStreamScan::KivsTaskFileStreamScan(const KivsScanRecordStore &records, const KivsConfig &config,
                                               QSqlDatabase db, qint64 taskPk, qint64 filePk,
                                               const QString &storageKey)
    : m_state(std::make_unique<State>(records, config, db, taskPk, filePk, storageKey))
{
}

KivsTaskFileStreamScan::~KivsTaskFileStreamScan()
{
    // An attempt claimed and never settled must not stand as a live scan until its lease ends.
    m_state->scan.abandonAttempt(QStringLiteral("scan_source_read_failed"));
}

// True means that finish can give the outcome, not that the file passes: with the module off,
// begin returns true with status 200, and finish later answers 409. The checks run in the order
// scanTaskFile uses.
bool KivsTaskFileStreamScan::begin(const QString &expectedSha256, QString *err, int *status, QString *reason)
{
    State &s = *m_state;
    if (!s.scan.loadIdentity())
        return s.out(false, err, status, reason);
    // The expected digest is known here, so the policy never reads the file for it.
    s.scan.loadPolicy(QString(), expectedSha256);
    if (s.scan.planDecides()) {
        s.path = State::Path::Plan;
        return s.out(true, err, status, reason);
    }
    if (!s.scan.moduleOn(&s.moduleReason)) {
        s.path = State::Path::Module;
        return s.out(true, err, status, reason);
    }
    if (s.scan.reuseFound()) {
        s.path = State::Path::Reuse;
        return s.out(true, err, status, reason);
    }
    // On a refused claim the path stays None, so scans() is false and no bytes go to clamd.
    if (!s.scan.claimAttempt())
        return s.out(false, err, status, reason);
    s.path = State::Path::Scan;
    return s.out(true, err, status, reason);
}

// Turns false again after abandon, or after a finish whose digest matched.
bool KivsTaskFileStreamScan::scans() const
{
    return m_state->path == State::Path::Scan;
}

// On the other paths the device is not read at all, so the caller must not count on this call to
// consume the stream.
void KivsTaskFileStreamScan::scan(QIODevice *device, qint64 size)
{
    if (scans())
        m_state->scan.scanStream(device, size);
}

bool KivsTaskFileStreamScan::finish(const QString &actualSha256, QString *err, int *status, QString *reason)
{
    State &s = *m_state;
    // Compared character for character, so both digests must use the same letter case. Where no
    // attempt was claimed, the withdrawal does nothing and a mismatch leaves no record of the
    // skip, refusal or reuse that begin had found.
    if (actualSha256 != s.scan.contentHash()) {
        s.scan.withdrawAttempt();
        s.err = QStringLiteral("hash_mismatch");
        s.status = 409;
        s.reason = QStringLiteral("scan_source_hash_mismatch");
        return s.out(false, err, status, reason);
    }
    bool ok = false;
    switch (s.path) {
    // Reached when begin was not called or failed, or when the outcome was already given or
    // abandoned.
    case State::Path::None:
        s.err = QStringLiteral("virus_scan_error");
        s.status = 500;
        break;
    case State::Path::Plan:
        // The return value can be ignored, because begin chose this path on the same two members;
        // only `ok` carries the outcome.
        s.scan.decidedByPlan(&ok);
        break;
    case State::Path::Module:
        ok = s.scan.recordModuleOff(s.moduleReason);
        break;
    case State::Path::Reuse:
        ok = s.scan.reuse();
        break;
    case State::Path::Scan:
        ok = s.scan.recordResult();
        break;
    }
    // Makes the outcome a one-time act: a second call with the same digest ends in the None case
    // instead of recording again.
    s.path = State::Path::None;
    return s.out(ok, err, status, reason);
}

// Also fits the paths without an attempt: the withdrawal is then a no-op, and the decision that
// begin found is dropped unrecorded.
void KivsTaskFileStreamScan::abandon()
{
    m_state->scan.withdrawAttempt();
    m_state->path = State::Path::None;
}
