// The scan of an approval attachment before it is stored, and the second recording of a kept
// result after a rolled-back submission. Runs on the submitting request's connection; opens no
// transaction (each claim nests its own savepoint) and retries nothing.
#include "antivirus/kivs_antivirus_scans.h"

#include "base/kivs_error.h"
#include "modules/kivs_module_capability.h"

#include <QCryptographicHash>

namespace {

// Each record made here carries this text as its target type, and scanByApprovalMaterial compares
// target_type with the same literal, so the two must change together.
const QString kApprovalMaterial = QStringLiteral("approval_material");
const QString kUserActor = QStringLiteral("user");

} // namespace

// Returns true only when the stored verdict is clean. The order is claim, mark as scanning, scan,
// finish, audit, and the answer comes from the record as finishScan returned it, not from the
// scanner's own result. Refusals set 403 for infected content, 409 for another verdict, a disabled
// module or a failed claim, and 500 when a result cannot be written.
bool KivsAntivirusScans::scanApprovalAttachment(const AuthUser &user, const KivsAttachmentScanTarget &attachment,
                                                const QByteArray &bytes, QString *err, int *httpStatus,
                                                KivsAntivirusScanResult *result) const
{
    const QString &materialId = attachment.materialId;
    const QString &approvalType = attachment.approvalType;
    const QString &targetType = attachment.targetType;
    const QString &targetId = attachment.targetId;
    const QString &fileName = attachment.fileName;
    kivsSetStatus(httpStatus, 200);
    const QString actorId = QString::number(user.userId);
    // Digest and size are taken from the bytes that are scanned below, not from the attachment's
    // description, so the record identifies the content that was really checked.
    const QString sha256 =
        QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex()).toLower();
    const qint64 size = bytes.size();
    const QString fingerprint = kivsantivirus::runtimePolicyFingerprint(m_config.antivirus);
    // Goes into the details of whichever result is recorded. persistDeferredApprovalScan later
    // reads contentSha256 back from there, so renaming that key would leave the second record
    // without a digest.
    const QJsonObject targetDetails{{QStringLiteral("approvalType"), approvalType},
                                    {QStringLiteral("targetType"), targetType},
                                    {QStringLiteral("targetId"), targetId},
                                    {QStringLiteral("contentSha256"), sha256},
                                    {QStringLiteral("contentSize"), size}};

    QString moduleReason;
    if (!KivsModuleCapabilityService(m_config, m_db).isModuleEnabled(user.tenantId, QStringLiteral("antivirus"),
                                                                     &moduleReason)) {
        // Nothing scans this attachment, so it is not let through: a finished "error" record says
        // why, and the submission is refused as a task file would be.
        KivsAntivirusScanResult r;
        r.status = QStringLiteral("error");
        r.reasonCode = moduleReason.isEmpty() ? QStringLiteral("virus_scan_error") : moduleReason;
        r.adminReasonCode = r.reasonCode;
        r.policyFingerprint = fingerprint;
        r.details = targetDetails;
        r.details.insert(QStringLiteral("executed"), false);
        r.details.insert(QStringLiteral("moduleReason"), moduleReason);
        r.details.insert(QStringLiteral("materialId"), materialId);
        r.details.insert(QStringLiteral("policySource"), QStringLiteral("approval_material_creation"));
        r.details.insert(QStringLiteral("policyApplicable"), true);
        KivsAntivirusScanResult stored;
        // The two zeros stand where a task file has its task and file row ids. An attachment has
        // neither, so the material id fills both the target id and the material id.
        if (!m_records.recordScan({user.corpId, user.tenantId, kApprovalMaterial, materialId, 0, 0, materialId,
                                   QString(), fileName, size, sha256, kUserActor, actorId},
                                  r, err, &stored)) {
            kivsSetStatus(httpStatus, 500);
            return false;
        }
        if (result)
            *result = stored;
        kivsSetErr(err, stored.safeUserReason.isEmpty() ? QStringLiteral("virus_scan_error") : stored.safeUserReason);
        kivsSetStatus(httpStatus, 409);
        return false;
    }

    KivsClamAvProvider clamav(m_config.antivirus);
    QString engine, signatures;
    qint64 databaseDate = 0;
    // Asked before the claim so that the claimed record can already name the engine and signature
    // versions. An incomplete answer does not stop the scan; the flag is passed on to
    // completeScanResult with the values.
    const bool versionsComplete = clamav.queryVersion(&engine, &signatures, &databaseDate);

    KivsAntivirusScanResult requested;
    requested.provider = m_config.antivirus.provider;
    requested.scanMode = m_config.antivirus.mode;
    requested.policyFingerprint = fingerprint;
    requested.engineVersion = engine;
    requested.signatureVersion = signatures;
    requested.signatureDatabaseUpdatedAt = databaseDate;
    requested.details = targetDetails;
    requested.details.insert(QStringLiteral("policyFingerprint"), fingerprint);

    qint64 scanId = 0;
    QString claimErr;
    bool claimed = m_records.claimScan({user.corpId, user.tenantId, kApprovalMaterial, materialId, 0, 0, materialId,
                                        QString(), fileName, size, sha256, kUserActor, actorId},
                                       requested, &scanId, &claimErr);
    // A claim that cannot be moved on to scanning counts as no claim at all: the bytes are not
    // scanned and the caller gets 409 with claimErr.
    if (claimed && !m_records.markScanScanning(scanId, &claimErr))
        claimed = false;
    if (!claimed) {
        kivsSetErr(err, claimErr);
        kivsSetStatus(httpStatus, 409);
        return false;
    }

    QString leaseErr;
    // The callback lets the scanner renew the lease on the claimed record while it works, so that
    // a long scan can keep its hold on it.
    KivsAntivirusScanResult r =
        clamav.scanBytes(bytes, fileName, [&] { return m_records.renewScanLease(scanId, &leaseErr); });
    // r is a new object and does not inherit requested.details, so the target fields are merged in
    // again, replacing a scanner detail of the same name. This has to happen before finishScan
    // writes the result.
    for (auto it = targetDetails.begin(); it != targetDetails.end(); ++it)
        r.details.insert(it.key(), it.value());
    kivsantivirus::completeScanResult(&r, scanId, fingerprint, versionsComplete, engine, signatures, databaseDate);

    KivsAntivirusScanResult stored;
    // When the write fails the caller still receives the completed but unsaved result, next to the
    // 500.
    if (!m_records.finishScan(scanId, r, err, &stored)) {
        if (result)
            *result = r;
        kivsSetStatus(httpStatus, 500);
        return false;
    }
    if (result)
        *result = stored;

    // Any status other than clean or infected takes the third way: a skipped or error result is
    // audited as virus.scan.failed with severity warning and refused with 409.
    const QString canonical = kivsantivirus::canonicalStatus(stored.status);
    const bool clean = canonical == QLatin1String("clean");
    const bool infected = canonical == QLatin1String("infected");
    AuditEvent scanEvent;
    scanEvent.eventType = clean      ? QStringLiteral("virus.scan.clean")
                          : infected ? QStringLiteral("virus.scan.blocked")
                                     : QStringLiteral("virus.scan.failed");
    scanEvent.severity = clean ? QStringLiteral("info") : (infected ? QStringLiteral("error") : QStringLiteral("warning"));
    scanEvent.corpId = user.corpId;
    scanEvent.taskId = targetId;
    scanEvent.fileId = materialId;
    scanEvent.status = clean ? QStringLiteral("success") : QStringLiteral("failure");
    scanEvent.errorCode = clean ? QString() : stored.safeUserReason;
    scanEvent.tenantId = user.tenantId;
    scanEvent.details = QJsonObject{{QStringLiteral("scanStatus"), stored.status},
                                    {QStringLiteral("targetType"), targetType},
                                    {QStringLiteral("approvalType"), approvalType}};
    kivsantivirus::writeScanAudit(m_config, m_db, scanEvent);
    // The audit event is written above this return so that passed and refused attachments both
    // leave one.
    if (clean)
        return true;
    kivsSetErr(err, stored.safeUserReason);
    kivsSetStatus(httpStatus, infected ? 403 : 409);
    return false;
}

// Writes the kept result as a new finished record through recordScan, without scanning again. The
// approval arguments only go into the details; the target is the material itself. A result without
// material id or status is refused with 500, because it would say nothing about any content.
bool KivsAntivirusScans::persistDeferredApprovalScan(const AuthUser &user, const QString &approvalType,
                                                     const QString &targetType, const QString &targetId,
                                                     const KivsAntivirusDeferredScan &scan, QString *err,
                                                     int *httpStatus) const
{
    kivsSetStatus(httpStatus, 200);
    if (scan.materialId.isEmpty() || scan.scanResult.status.isEmpty()) {
        kivsSetErr(err, QStringLiteral("antivirus_deferred_scan_missing_result"));
        kivsSetStatus(httpStatus, 500);
        return false;
    }
    KivsAntivirusScanResult copy = scan.scanResult;
    copy.details.insert(QStringLiteral("deferredAfterOuterRollback"), true);
    copy.details.insert(QStringLiteral("deferredApprovalType"), approvalType);
    copy.details.insert(QStringLiteral("deferredTargetType"), targetType);
    copy.details.insert(QStringLiteral("deferredTargetId"), targetId);
    // The kept id names a record of the submission that was rolled back, so it must not travel
    // into the new record's details.
    copy.details.remove(QStringLiteral("scanId"));
    if (!m_records.recordScan({user.corpId, user.tenantId, kApprovalMaterial, scan.materialId, 0, 0, scan.materialId,
                               QString(), scan.fileName, scan.fileSize,
                               copy.details.value(QStringLiteral("contentSha256")).toString(), kUserActor,
                               QString::number(user.userId)},
                              copy, err)) {
        kivsSetStatus(httpStatus, 500);
        return false;
    }
    return true;
}
