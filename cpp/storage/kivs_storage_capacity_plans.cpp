// Peak plans, their per-volume needs, the tenant quota and usage, and the tenant storage status.
#include "base/kivs_error.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_storage_capacity_internal.h"

#include <QDir>
#include <QSqlQuery>
#include <QSet>

using namespace kivs_storage;

namespace {

constexpr qint64 kMinHeadroom = 67108864LL; // 64 MiB
constexpr qint64 kEncryptionFraming = 65536LL;

// Product that stops at the largest qint64 instead of wrapping; a zero or negative factor gives 0.
// The division tests for overflow before the multiplication happens.
qint64 satMul(qint64 a, qint64 b)
{
    if (a <= 0 || b <= 0)
        return 0;
    if (a > kMaxI64 / b)
        return kMaxI64;
    return a * b;
}

void addTo(QHash<QString, qint64> &hash, const QString &role, qint64 value)
{
    hash.insert(role, satAdd(hash.value(role, 0), value));
}

} // namespace

qint64 KivsStoragePeakPlan::quotaBytes() const
{
    qint64 sum = 0;
    // The roles are added up even when they share a volume, because the quota counts bytes and not
    // places. Database bytes count too.
    for (auto it = bytesByRole.constBegin(); it != bytesByRole.constEnd(); ++it) {
        if (it.value() > 0)
            sum = satAdd(sum, it.value());
    }
    return sum;
}

KivsStoragePeakPlan KivsStoragePeakCalculator::calculate(const KivsStoragePeakRequest &request)
{
    KivsStoragePeakPlan plan;
    const qint64 size = std::max<qint64>(0, request.bytes);
    const qint64 margin = percentCeil(size, 2, 100);
    // The 2 percent margin overtakes the 64 MiB floor above 3200 MiB: a 100 MiB request gets 64
    // MiB of headroom, a 6400 MiB request gets 128 MiB.
    const qint64 headroom = std::max(margin, kMinHeadroom);
    const qint64 files = std::max(1, request.fileCount);
    const qint64 encryptedCopy = request.encrypted ? satAdd(satAdd(size, margin), kEncryptionFraming) : 0;

    if (request.databaseBytes > 0) {
        plan.bytesByRole.insert(QStringLiteral("database"), request.databaseBytes);
        plan.inodesByRole.insert(QStringLiteral("database"), 4);
    }
    const QString &op = request.operation;
    // An attachment needs only the database share set above, so its plan has no data or archive
    // role, and is empty if databaseBytes is not positive.
    if (op == QLatin1String("approval_attachment"))
        return plan;

    // The archive needs the content once plus headroom, and the content a second time when the
    // archive is encrypted. 100 MiB gives 164 MiB and 2 inodes per file, or 264 MiB and 3 inodes
    // per file if encrypted.
    auto addArchive = [&](bool archiveEncrypted) {
        qint64 bytes = satAdd(size, headroom);
        if (archiveEncrypted)
            bytes = satAdd(bytes, size);
        addTo(plan.bytesByRole, QStringLiteral("archive"), bytes);
        addTo(plan.inodesByRole, QStringLiteral("archive"), satMul(files, archiveEncrypted ? 3 : 2));
    };

    // These operations plan one more copy of the content and return early, so the request's
    // encrypted and archived flags do not change their plan.
    if (op == QLatin1String("finalize") || op == QLatin1String("decrypt") || op == QLatin1String("preview")) {
        addTo(plan.bytesByRole, QStringLiteral("data"), satAdd(size, headroom));
        addTo(plan.inodesByRole, QStringLiteral("data"), satMul(4, files));
        return plan;
    }
    if (op == QLatin1String("archive")) {
        addArchive(request.archiveEncrypted);
        return plan;
    }
    // Every operation name not handled above ends here, including an unknown one, and gets the
    // largest data plan. An encrypted 100 MiB request needs 2 * 100 + 64 = 264 MiB, plus a copy of
    // 100 + 2 MiB and 64 KiB of framing, about 366 MiB. With 25 chunks and one file it takes 25 +
    // 4 = 29 inodes.
    qint64 data = satAdd(satMul(2, size), headroom);
    if (request.encrypted)
        data = satAdd(data, encryptedCopy);
    addTo(plan.bytesByRole, QStringLiteral("data"), data);
    addTo(plan.inodesByRole, QStringLiteral("data"),
          satAdd(std::max<qint64>(request.chunkCount, files), satMul(4, files)));
    if (request.archived)
        addArchive(request.archiveEncrypted);
    return plan;
}

namespace {

QString mebibytes(qint64 bytes)
{
    return QString::number(double(bytes) / 1048576.0, 'f', 1);
}

} // namespace

QString kivsSmallDataVolumeWarning(const QString &dataRoot, qint64 freeBytes, qint64 stopLineBytes,
                                   qint64 sendHeadroomBytes)
{
    // Negative parts count as zero, so neither can lower the threshold. Free space exactly equal
    // to the kept amount gives no warning.
    const qint64 kept = satAdd(std::max<qint64>(0, stopLineBytes), std::max<qint64>(0, sendHeadroomBytes));
    if (freeBytes >= kept)
        return QString();
    return QStringLiteral("storage admission will refuse every send: the volume of the data root %1 has %2 MiB "
                          "(%3 bytes) free, less than the %4 MiB (%5 bytes) it keeps free before any send's own bytes "
                          "(the stop line storage.dataStopLineBytes %6 MiB and a send's headroom %7 MiB)")
        .arg(dataRoot, mebibytes(freeBytes))
        .arg(freeBytes)
        .arg(mebibytes(kept))
        .arg(kept)
        .arg(mebibytes(stopLineBytes), mebibytes(sendHeadroomBytes));
}

QString kivsDataVolumeStartWarning(const KivsConfig &config, QSqlDatabase db)
{
    if (!config.storage.admissionEnabled)
        return QString();
    const KivsStorageVolumeSnapshot s = KivsStorageVolumes(config, db).inspectVolume(QStringLiteral("data"), false);
    if (!s.error.isEmpty() || s.volumeKey.isEmpty())
        return QString();
    // Planning a send of zero bytes leaves just the fixed cost: 67108864 bytes of headroom, plus
    // 65536 of framing when encryption is on, 67174400 in all. Using the calculator keeps the
    // warning in step with what admission would ask for.
    KivsStoragePeakRequest nothing;
    nothing.operation = QStringLiteral("send");
    nothing.encrypted = config.crypto.enabled;
    const qint64 headroom = KivsStoragePeakCalculator::calculate(nothing).bytesByRole.value(QStringLiteral("data"));
    return kivsSmallDataVolumeWarning(config.dataRoot, s.bytesAvailable, s.stopLineBytes, headroom);
}

qint64 KivsStorageCapacity::tenantQuotaBytes(qint64 tenantId, QString *err) const
{
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("SELECT quota_bytes FROM tenant_storage_policy WHERE tenant_id=?"));
    q.addBindValue(tenantId);
    // A failed query and a missing policy row both return -1 and differ only in the error text. A
    // stored quota is returned unchanged, even if it is zero or negative.
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("storage_quota_query_failed:%1").arg(q.lastError().text()));
        return -1;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("storage_quota_missing"));
        return -1;
    }
    return q.value(0).toLongLong();
}

KivsStorageCapacity::UsageBreakdown KivsStorageCapacity::tenantUsageBreakdown(qint64 tenantId, QString *err) const
{
    UsageBreakdown out;
    // The query puts this prefix directly before an entry's relative locator to compare it with an
    // artifact's external path. cleanPath drops a trailing slash, so exactly one is put back;
    // without it no archive path would match.
    QString prefix = QDir::cleanPath(m_config.archive.rootDir.trimmed());
    if (!prefix.endsWith(QLatin1Char('/')))
        prefix += QLatin1Char('/');

    // The artifacts of the tenant that count: files not deleted, one size per locator.
    static const QString kCurrentArtifacts = QStringLiteral(
        "SELECT relative_path, external_path, physical_size FROM content_artifact "
        "WHERE tenant_id=%1 AND physical_accounting='file' AND state<>'deleted'");
    QSqlQuery q(m_db);
    // Four sums in one statement, built so that the same bytes are not counted twice. Artifact
    // rows sharing a locator count once at their largest size: 100 and 120 bytes on one path add
    // 120. Inventory entries come only from the tenant's newest ready scan, and are skipped if a
    // live artifact already covers their path. Expired reservations no longer count, even while
    // their state is still active.
    q.prepare(QStringLiteral(
        "SELECT "
        "(SELECT COALESCE(SUM(sz),0) FROM (SELECT MAX(physical_size) AS sz FROM (%1) "
        "  GROUP BY CASE WHEN COALESCE(relative_path,'')<>'' THEN 'relative:'||relative_path "
        "  ELSE 'external:'||COALESCE(external_path,'') END)), "
        "(SELECT COALESCE(SUM(e.physical_size),0) FROM storage_inventory_entry e "
        "  JOIN (SELECT scan_id, tenant_id FROM storage_inventory_scan WHERE tenant_id=? AND state='ready' "
        "        ORDER BY id DESC LIMIT 1) s ON e.scan_id=s.scan_id "
        "  WHERE e.exists_now=1 AND e.artifact_id IS NULL AND e.classification IN ('untracked_protected','conflict') "
        "  AND NOT EXISTS (SELECT 1 FROM content_artifact a WHERE a.tenant_id=s.tenant_id "
        "    AND a.physical_accounting='file' AND a.state<>'deleted' AND ("
        "      (e.volume_role='data' AND COALESCE(a.relative_path,'')<>'' AND a.relative_path=e.relative_locator) OR "
        "      (e.volume_role='archive' AND COALESCE(a.relative_path,'')='' AND a.external_path=?||e.relative_locator)))), "
        "(SELECT COALESCE(SUM(original_size),0) FROM approval_material WHERE tenant_id=? AND material_kind='attachment' "
        "  AND content_b64 IS NOT NULL AND content_cleared_at IS NULL), "
        "(SELECT COALESCE(SUM(reserved_bytes),0) FROM storage_reservation WHERE tenant_id=? AND state='active' "
        "  AND expires_at>?)")
                  .arg(kCurrentArtifacts.arg(QStringLiteral("?"))));
    // The bindings follow the placeholders through the text: tenant for the artifacts, tenant for
    // the scan, the archive prefix, tenant for the approval material, then tenant and current time
    // for the reservations. Moving a subquery means moving its binding.
    q.addBindValue(tenantId);
    q.addBindValue(tenantId);
    q.addBindValue(prefix);
    q.addBindValue(tenantId);
    q.addBindValue(tenantId);
    q.addBindValue(kivsNowSecs());
    if (!q.exec() || !q.next()) {
        kivsSetErr(err, QStringLiteral("storage_usage_query_failed:%1").arg(q.lastError().text()));
        // The sums are still zero here and `ok` is false, which is how callers tell a failed query
        // from a tenant that uses nothing.
        return out;
    }
    out.registeredArtifactBytes = std::max<qint64>(0, q.value(0).toLongLong());
    out.inventoryProtectedBytes = std::max<qint64>(0, q.value(1).toLongLong());
    out.approvalAttachmentBytes = std::max<qint64>(0, q.value(2).toLongLong());
    out.activeReservationBytes = std::max<qint64>(0, q.value(3).toLongLong());
    out.usedBytes = satAdd(satAdd(satAdd(out.registeredArtifactBytes, out.inventoryProtectedBytes),
                                  out.approvalAttachmentBytes),
                           out.activeReservationBytes);
    out.ok = true;
    return out;
}

qint64 KivsStorageCapacity::tenantUsageBytes(qint64 tenantId, QString *err) const
{
    const UsageBreakdown b = tenantUsageBreakdown(tenantId, err);
    return b.ok ? b.usedBytes : -1;
}

QJsonObject KivsStorageCapacity::statusForTenant(qint64 tenantId, QString *err)
{
    const UsageBreakdown usage = tenantUsageBreakdown(tenantId, err);
    const qint64 quota = tenantQuotaBytes(tenantId, err);
    // A quota that is zero, negative or unreadable gives an empty object, as does a failed usage
    // query.
    if (!usage.ok || quota <= 0)
        return {};

    QJsonArray volumes;
    QStringList seen;
    for (const QString &role : {QStringLiteral("data"), QStringLiteral("database"), QStringLiteral("archive"), QStringLiteral("system")}) {
        const KivsStorageVolumeSnapshot s = m_volumes.inspectVolume(role);
        // Roles on one volume are reported once, through the first role in the list that reaches
        // it. A role without a volume key is left out.
        if (s.volumeKey.isEmpty() || seen.contains(s.volumeKey))
            continue;
        seen.append(s.volumeKey);
        volumes.append(s.toJson());
    }

    qint64 waiting = 0;
    {
        QSqlQuery q(m_db);
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM task WHERE tenant_id=? AND storage_block_code IS NOT NULL AND status<>'C'"));
        q.addBindValue(tenantId);
        // The count is informative only: if this query fails, the status still goes out with 0
        // waiting tasks.
        if (q.exec() && q.next())
            waiting = q.value(0).toLongLong();
    }

    QJsonObject o;
    o.insert(QStringLiteral("quotaBytes"), double(quota));
    o.insert(QStringLiteral("usedBytes"), double(usage.usedBytes));
    // A tenant can be over its quota, and is then shown 0 available instead of a negative number.
    // The subtraction cannot overflow, as the quota is positive and the usage is never below zero.
    const qint64 left = quota - usage.usedBytes;
    o.insert(QStringLiteral("availableQuotaBytes"), double(left > 0 ? left : 0));
    o.insert(QStringLiteral("registeredArtifactBytes"), double(usage.registeredArtifactBytes));
    o.insert(QStringLiteral("inventoryProtectedBytes"), double(usage.inventoryProtectedBytes));
    o.insert(QStringLiteral("approvalAttachmentBytes"), double(usage.approvalAttachmentBytes));
    o.insert(QStringLiteral("activeReservationBytes"), double(usage.activeReservationBytes));
    o.insert(QStringLiteral("waitingTaskCount"), double(waiting));
    o.insert(QStringLiteral("volumes"), volumes);
    return o;
}
