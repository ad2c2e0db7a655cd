// Space reservations: idempotent grants against the tenant quota and the free space of each
// volume, and their validation, consumption and release.
#include "base/kivs_error.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_statement.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_storage_capacity_internal.h"

#include <QSqlQuery>
#include <QUuid>

using namespace kivs_storage;

namespace {

// Stands in for a reservation id while admission control is off. No row exists under it:
// validateReservation and consumeReservation accept it only as long as admission stays off,
// whereas the release methods ignore it in either case.
const QString kAdmissionDisabled = QStringLiteral("admission-disabled");

// Describes one reservation row for the caller. JSON numbers are doubles, so byte counts are exact
// up to 2^53.
QJsonObject volumeObject(const QString &key, const QString &role, qint64 granted, qint64 reserved, qint64 inodes)
{
    QJsonObject o;
    o.insert(QStringLiteral("volumeKey"), key);
    o.insert(QStringLiteral("volumeRole"), role);
    o.insert(QStringLiteral("grantedBytes"), double(granted));
    o.insert(QStringLiteral("reservedBytes"), double(reserved));
    o.insert(QStringLiteral("reservedInodes"), double(inodes));
    return o;
}

// Sums one column over the reservations that still hold space on a volume; a row stops counting
// once its expiry is reached, even if its state still says active. The column name goes into the
// SQL text because it cannot be bound, so callers must pass a fixed name.
qint64 activeSum(QSqlDatabase db, const char *column, const QString &volumeKey, qint64 now, bool *ok, QString *dbError)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COALESCE(SUM(%1),0) FROM storage_reservation WHERE volume_key=? AND state='active' "
                             "AND expires_at>?")
                  .arg(QLatin1String(column)));
    q.addBindValue(volumeKey);
    q.addBindValue(now);
    if (!q.exec() || !q.next()) {
        *ok = false;
        *dbError = q.lastError().text();
        return -1;
    }
    *ok = true;
    return q.value(0).toLongLong();
}

} // namespace

// Returns -1 on a failed query, which callers must tell apart from 0, the answer for a volume
// without live reservations.
qint64 KivsStorageCapacity::activeReservedBytes(const QString &volumeKey, qint64 now, QString *err) const
{
    bool ok = false;
    QString dbError;
    const qint64 v = activeSum(m_db, "reserved_bytes", volumeKey, now, &ok, &dbError);
    if (!ok)
        kivsSetErr(err, QStringLiteral("storage_reserved_bytes_query_failed:%1").arg(dbError));
    return v;
}

// Same contract as the byte sum: -1 is a failure and must not enter a free-space calculation.
qint64 KivsStorageCapacity::activeReservedInodes(const QString &volumeKey, qint64 now, QString *err) const
{
    bool ok = false;
    QString dbError;
    const qint64 v = activeSum(m_db, "reserved_inodes", volumeKey, now, &ok, &dbError);
    if (!ok)
        kivsSetErr(err, QStringLiteral("storage_reserved_inodes_query_failed:%1").arg(dbError));
    return v;
}

// Grants space for every role in the plan or for none. Volumes are measured and blocked ones
// refused first; then one write transaction looks up the idempotency key, checks quota and free
// space, and inserts the rows. Callers must test the error before using the id, since a refused
// result may already carry one.
KivsStorageReservation KivsStorageCapacity::reserve(qint64 tenantId, const QString &corpId, const QString &operationType,
                                                    const QString &ownerType, const QString &ownerKey,
                                                    const QString &idempotencyKey, const KivsStoragePeakPlan &plan,
                                                    int ttlSeconds)
{
    KivsStorageReservation out;
    const qint64 quotaNeed = plan.quotaBytes();
    const qint64 now = kivsNowSecs();
    auto fail = [&](const QString &code, const QString &role, qint64 required, qint64 available, bool retryable,
                    int after) {
        out.error = makeError(code, role, required, available, retryable, after);
        return out;
    };
    const QString metadata = QStringLiteral("storage_metadata_unavailable");

    if (!enabled()) {
        out.reservationId = kAdmissionDisabled;
        // The expiry is at least 60 seconds away even for a shorter lifetime: a ttl of 10 still
        // gives now + 60.
        out.expiresAt = now + std::max(60, ttlSeconds);
        out.grantedBytes = quotaNeed;
        return out;
    }
    // Missing identity or a lifetime of 0 or less cannot improve by repeating the call, so this
    // refusal is marked as not retryable.
    if (tenantId <= 0 || corpId.isEmpty() || operationType.isEmpty() || ownerType.isEmpty() || ownerKey.isEmpty()
        || idempotencyKey.isEmpty() || ttlSeconds <= 0)
        return fail(metadata, QString(), quotaNeed, 0, false, 0);

    QString gateReason;
    if (!m_volumes.metadataWriteGate(plan, &gateReason)) {
        // Only the unavailable-volume reason reaches the caller under its own name; other gate
        // reasons are reported as a metadata failure.
        const QString code = gateReason == QLatin1String("storage_volume_unavailable") ? gateReason : metadata;
        return fail(code, QStringLiteral("database"), quotaNeed, 0, true, 60);
    }

    // A grant hands out free space, so it measures the volumes afresh; bytes written in the
    // last second are neither in a kept measurement nor reserved any more.
    KivsStorageError mergeError;
    const QHash<QString, VolumeNeed> needs = m_volumes.mergeNeeds(plan, &mergeError, false);
    if (mergeError.isSet()) {
        out.error = mergeError;
        return out;
    }
    // Runs before the transaction so that a blocked volume costs no write lock. It also precedes
    // the key lookup, so a repeated call is refused as well while the volume is blocked.
    if (blockedVolumeRefusal(needs, &out.error))
        return out;

    QString txErr;
    // The lookup, the sums and the insert must see one state. Without the write lock two callers
    // could both count the same free bytes and both be granted them, or both miss the same key.
    if (!beginImmediate(m_db, &txErr))
        return fail(metadata, QString(), quotaNeed, 0, true, 0);
    // The steps below answer a refusal in `refusal` and leave the transaction to this function.
    KivsStorageError refusal;
    bool granted = false;
    switch (findActiveReservation(m_db, tenantId, idempotencyKey, now, &out)) {
    case ReservationLookup::Found:
        // A repeated call gets its earlier grant back unchanged, with its original expiry, and
        // skips the quota and space checks because that space is already counted as reserved.
        granted = true;
        break;
    case ReservationLookup::Failed:
        refusal = makeError(metadata, QString(), quotaNeed, 0, true, 0);
        break;
    case ReservationLookup::NotFound: {
        const ReservationOwner owner{tenantId, corpId, operationType, ownerType, ownerKey, idempotencyKey};
        granted = checkQuotaAndVolumes(tenantId, needs, quotaNeed, now, &refusal)
            && insertReservationRows(owner, plan, needs, now, ttlSeconds, &out, &refusal);
        break;
    }
    }
    if (!granted) {
        // Also takes back rows inserted for earlier roles and the volume states written during the
        // checks.
        rollbackSql(m_db);
        out.error = refusal;
        return out;
    }
    if (!commitSql(m_db, &txErr)) {
        rollbackSql(m_db);
        // A fresh result is returned here because the other one already names a reservation whose
        // rows were never committed.
        KivsStorageReservation failed;
        failed.error = makeError(metadata, QString(), quotaNeed, 0, true, 0);
        return failed;
    }
    return out;
}

// Looks only at the state of each measured volume, not at reservations; checkQuotaAndVolumes does
// the exact sums later.
bool KivsStorageCapacity::blockedVolumeRefusal(const QHash<QString, VolumeNeed> &needs, KivsStorageError *refusal) const
{
    for (const VolumeNeed &need : needs) {
        const KivsStorageVolumeSnapshot &s = need.snapshot;
        if (!isBlockingState(s.state))
            continue;
        // Decides which shortage to name. With 1200 inodes available and a target of 1000 kept
        // back, a need of 300 exceeds the 200 left and is reported as an inode shortage. A
        // negative available count skips the test, and the refusal then names bytes.
        const bool inodesShort = s.inodesAvailable >= 0
            && need.inodes > std::max<qint64>(0, s.inodesAvailable - s.reserveTargetInodes);
        *refusal = makeError(inodesShort ? QStringLiteral("storage_inode_space_insufficient")
                                         : QStringLiteral("source_storage_space_insufficient"),
                             need.roles.join(QLatin1Char(',')), need.bytes, s.bytesAvailable, true, 0);
        return true;
    }
    return false;
}

// Finds a live grant made under the same key and fills the result from its rows. It must run
// inside the caller's transaction, or a second grant could slip in between the lookup and the
// insert.
KivsStorageCapacity::ReservationLookup KivsStorageCapacity::findActiveReservation(QSqlDatabase db, qint64 tenantId,
                                                                                  const QString &idempotencyKey,
                                                                                  qint64 now, KivsStorageReservation *out)
{
    QSqlQuery q(db);
    // One reservation has a row per role, so the granted bytes are summed to give the total that
    // the first call returned.
    q.prepare(QStringLiteral("SELECT reservation_id, expires_at, SUM(granted_bytes) FROM storage_reservation "
                             "WHERE tenant_id=? AND idempotency_key=? AND state='active' AND expires_at>? "
                             "GROUP BY reservation_id, expires_at LIMIT 1"));
    q.addBindValue(tenantId);
    q.addBindValue(idempotencyKey);
    q.addBindValue(now);
    if (!q.exec())
        return ReservationLookup::Failed;
    if (!q.next())
        return ReservationLookup::NotFound;
    out->reservationId = q.value(0).toString();
    out->expiresAt = q.value(1).toLongLong();
    out->grantedBytes = q.value(2).toLongLong();
    // Ends the first read before the second query starts on the same connection.
    q.finish();
    QSqlQuery v(db);
    v.prepare(QStringLiteral("SELECT volume_key, volume_role, granted_bytes, reserved_bytes, reserved_inodes "
                             "FROM storage_reservation WHERE reservation_id=? AND state='active' "
                             "ORDER BY volume_key, volume_role"));
    v.addBindValue(out->reservationId);
    if (!v.exec())
        return ReservationLookup::Failed;
    while (v.next()) {
        out->volumes.append(volumeObject(v.value(0).toString(), v.value(1).toString(), v.value(2).toLongLong(),
                                         v.value(3).toLongLong(), v.value(4).toLongLong()));
    }
    return ReservationLookup::Found;
}

bool KivsStorageCapacity::checkQuotaAndVolumes(qint64 tenantId, const QHash<QString, VolumeNeed> &needs,
                                               qint64 quotaNeed, qint64 now, KivsStorageError *refusal)
{
    const QString metadata = QStringLiteral("storage_metadata_unavailable");
    const qint64 usage = tenantUsageBytes(tenantId);
    const qint64 quota = tenantQuotaBytes(tenantId);
    // A negative usage or a quota that is not positive is treated as unreadable metadata, not as
    // an exhausted tenant, and so stays retryable.
    if (usage < 0 || quota <= 0) {
        *refusal = makeError(metadata, QString(), quotaNeed, 0, true, 0);
        return false;
    }
    // With a quota of 100, usage of 80 and a need of 30, the remaining 20 is too little and is
    // reported as available. Subtracting first avoids the overflow that adding a huge need to the
    // usage could cause. Usage above the quota reports 0.
    if (quota - usage < quotaNeed) {
        *refusal = makeError(QStringLiteral("tenant_quota_exceeded"), QStringLiteral("tenant"), quotaNeed,
                             std::max<qint64>(0, quota - usage), false, 0);
        return false;
    }
    // Needs are kept per volume, so roles that share a file system are checked together; tested
    // one by one, each might fit while their sum does not.
    for (const VolumeNeed &need : needs) {
        const KivsStorageVolumeSnapshot &s = need.snapshot;
        const QString roles = need.roles.join(QLatin1Char(','));
        QString sumErr;
        const qint64 reservedBytes = activeReservedBytes(s.volumeKey, now, &sumErr);
        // The second sum is skipped when the first failed, which keeps the first failure as the
        // outcome.
        const qint64 reservedInodes = reservedBytes < 0 ? -1 : activeReservedInodes(s.volumeKey, now, &sumErr);
        if (reservedBytes < 0 || reservedInodes < 0) {
            *refusal = makeError(metadata, roles, need.bytes, 0, true, 0);
            return false;
        }
        // With 100 bytes available, 30 reserved by others and a stop line of 20, a need of up to
        // 50 fits. The result can be negative when the volume is already below its line, hence the
        // clamp in the refusals.
        const qint64 free = s.bytesAvailable - reservedBytes - s.stopLineBytes;
        if (need.bytes > free) {
            // A volume that serves the archive role among others is reported as an archive
            // shortage.
            const QString code = need.roles.contains(QStringLiteral("archive"))
                ? QStringLiteral("archive_storage_space_insufficient")
                : QStringLiteral("source_storage_space_insufficient");
            *refusal = makeError(code, roles, need.bytes, std::max<qint64>(0, free), true, 0);
            return false;
        }
        // A negative inode count switches this check off. The refusal still reports bytes, so only
        // its code tells that inodes ran out.
        if (s.inodesAvailable >= 0 && need.inodes > s.inodesAvailable - reservedInodes) {
            *refusal = makeError(QStringLiteral("storage_inode_space_insufficient"), roles, need.bytes,
                                 std::max<qint64>(0, free), true, 0);
            return false;
        }
        // Records the measurement the decision was based on, within the same transaction, so a
        // later refusal also undoes it.
        if (!m_volumes.upsertVolumeState(s)) {
            *refusal = makeError(metadata, roles, need.bytes, 0, true, 0);
            return false;
        }
    }
    return true;
}

// Writes one row per role with a shared id and expiry, and adds each to the result. A failure
// midway leaves earlier rows in place for reserve to roll back.
bool KivsStorageCapacity::insertReservationRows(const ReservationOwner &owner, const KivsStoragePeakPlan &plan,
                                                const QHash<QString, VolumeNeed> &needs, qint64 now, int ttlSeconds,
                                                KivsStorageReservation *out, KivsStorageError *refusal)
{
    // The prefix is followed by the 32 hex digits of a random UUID without dashes, 35 characters
    // in all.
    out->reservationId = QStringLiteral("SRV")
        + QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128)).toUpper();
    out->expiresAt = now + ttlSeconds;
    // Only roles with a byte entry get a row; an inode figure for a role that has no byte entry is
    // not stored.
    for (auto it = plan.bytesByRole.constBegin(); it != plan.bytesByRole.constEnd(); ++it) {
        const QString &role = it.key();
        const KivsStorageVolumeSnapshot s = m_volumes.inspectVolume(role);
        const qint64 granted = std::max<qint64>(0, it.value());
        // The role is resolved to its volume again here. If it now leads to a volume that was not
        // among the checked needs, the quota and space checks say nothing about it, so the grant
        // is refused.
        if (s.volumeKey.isEmpty() || !needs.contains(s.volumeKey)) {
            *refusal = makeError(QStringLiteral("storage_metadata_unavailable"), role, granted, 0, true, 0);
            return false;
        }
        const qint64 inodes = std::max<qint64>(0, plan.inodesByRole.value(role, 0));
        QSqlQuery q(m_db);
        // No live grant exists under this key at this point, so a conflicting row is a finished or
        // expired one. It is reused as if new: consumption returns to 0, the old commit and
        // release marks are cleared, and it moves to the new reservation id.
        q.prepare(QStringLiteral(
            "INSERT INTO storage_reservation(reservation_id, corp_id, tenant_id, operation_type, owner_type, owner_key, "
            "idempotency_key, volume_key, volume_role, granted_bytes, consumed_bytes, reserved_bytes, reserved_inodes, "
            "state, created_at, updated_at, expires_at) VALUES(?,?,?,?,?,?,?,?,?,?,0,?,?,'active',?,?,?) "
            "ON CONFLICT(tenant_id, idempotency_key, volume_key, volume_role) DO UPDATE SET "
            "reservation_id=excluded.reservation_id, corp_id=excluded.corp_id, operation_type=excluded.operation_type, "
            "owner_type=excluded.owner_type, owner_key=excluded.owner_key, granted_bytes=excluded.granted_bytes, "
            "consumed_bytes=0, reserved_bytes=excluded.reserved_bytes, reserved_inodes=excluded.reserved_inodes, "
            "state='active', created_at=excluded.created_at, updated_at=excluded.updated_at, "
            "expires_at=excluded.expires_at, committed_at=NULL, released_at=NULL, release_reason=NULL"));
        q.addBindValue(out->reservationId);
        q.addBindValue(owner.corpId);
        q.addBindValue(owner.tenantId);
        q.addBindValue(owner.operationType);
        q.addBindValue(owner.ownerType);
        q.addBindValue(owner.ownerKey);
        q.addBindValue(owner.idempotencyKey);
        q.addBindValue(s.volumeKey);
        q.addBindValue(role);
        // Bound twice, as granted and as reserved bytes: with nothing consumed the two are equal,
        // and consumeReservation later moves bytes from reserved to consumed.
        q.addBindValue(granted);
        q.addBindValue(granted);
        q.addBindValue(inodes);
        q.addBindValue(now);
        q.addBindValue(now);
        q.addBindValue(out->expiresAt);
        if (!q.exec()) {
            *refusal = makeError(QStringLiteral("storage_metadata_unavailable"), role, granted, 0, true, 0);
            return false;
        }
        out->grantedBytes = satAdd(out->grantedBytes, granted);
        out->volumes.append(volumeObject(s.volumeKey, role, granted, granted, inodes));
    }
    return true;
}

// Checks that a write of the given size may go ahead, from the general to the specific: existence,
// owner, expiry, state, role, amount, then the volume itself. It deducts nothing, which is the job
// of consumeReservation, but it does mark an overdue reservation as expired.
bool KivsStorageCapacity::validateReservation(const QString &reservationId, qint64 tenantId, const QString &ownerKey,
                                              const QString &role, qint64 requiredBytes, KivsStorageError *error)
{
    auto fail = [&](const QString &code, qint64 available, bool retryable) {
        const KivsStorageError e = makeError(code, role, requiredBytes, available, retryable, 0);
        // The error pointer may be null when a caller wants only the yes or no.
        if (error)
            *error = e;
        return false;
    };
    const QString metadata = QStringLiteral("storage_metadata_unavailable");
    if (!enabled() && reservationId == kAdmissionDisabled)
        return true;
    const qint64 now = kivsNowSecs();

    // Every row of the reservation in one read (a reservation has one row per role): this runs
    // before each written chunk.
    struct Row {
        // Holds just the columns the checks below need, so the decisions are made in memory
        // without further queries on the reservation.
        qint64 tenant;
        QString owner;
        QString state;
        qint64 expiresAt;
        QString role;
        qint64 reserved;
        QString volumeKey;
    };
    QList<Row> rows;
    {
        // Binding positions start at 1 here while column positions start at 0.
        KivsRawStatement q(m_db, "SELECT tenant_id, owner_key, state, expires_at, volume_role, reserved_bytes, "
                                 "volume_key FROM storage_reservation WHERE reservation_id=? ORDER BY id");
        q.bind(1, reservationId);
        while (q.next())
            rows.append(Row{q.int64(0), q.text(1), q.text(2), q.int64(3), q.text(4), q.int64(5), q.text(6)});
        // The loop ends on a read error just as on the last row, so the status is tested before an
        // empty list is taken to mean that no reservation exists.
        if (!q.ok())
            return fail(metadata, 0, true);
    }
    if (rows.isEmpty())
        return fail(QStringLiteral("storage_reservation_not_found"), 0, true);

    // The group (tenant, owner, state) of the first row decides, with its earliest expiry.
    const Row &first = rows.first();
    qint64 earliestExpiry = first.expiresAt;
    // The reservation is only as good as its shortest-lived row: with expiries of 500 and 800 in
    // the group it counts as expired from 500 on.
    for (const Row &r : std::as_const(rows)) {
        if (r.tenant == first.tenant && r.owner == first.owner && r.state == first.state)
            earliestExpiry = std::min(earliestExpiry, r.expiresAt);
    }
    // Tested before expiry so that a caller with the wrong tenant or owner cannot cause the update
    // below; repeating the call would not help, hence not retryable.
    if (first.tenant != tenantId || first.owner != ownerKey)
        return fail(QStringLiteral("storage_reservation_owner_mismatch"), 0, false);
    // The moment of expiry itself counts as expired, matching the sums, which take only rows
    // expiring later than now. A released reservation past its time is also reported as expired,
    // but the update touches active rows only.
    if (first.state == QLatin1String("expired") || now >= earliestExpiry) {
        QSqlQuery u(m_db);
        // Setting the reserved amounts to 0 gives up the claim. Consumed and granted bytes stay,
        // and carryOverOldReservation computes the remainder from them.
        u.prepare(QStringLiteral("UPDATE storage_reservation SET state='expired', reserved_bytes=0, reserved_inodes=0, "
                                 "released_at=COALESCE(released_at, ?), "
                                 "release_reason=COALESCE(NULLIF(release_reason,''), 'reservation_expired'), updated_at=? "
                                 "WHERE reservation_id=? AND state='active'"));
        u.addBindValue(now);
        u.addBindValue(now);
        u.addBindValue(reservationId);
        if (!u.exec())
            return fail(metadata, 0, true);
        return fail(QStringLiteral("storage_reservation_expired"), 0, true);
    }
    if (first.state != QLatin1String("active"))
        return fail(QStringLiteral("storage_reservation_not_active"), 0, true);

    // The first active row of the role for this tenant and owner, in volume key order.
    const Row *match = nullptr;
    for (const Row &r : std::as_const(rows)) {
        if (r.state != QLatin1String("active") || r.tenant != tenantId || r.owner != ownerKey || r.role != role)
            continue;
        // If a role has rows on several volumes, the lowest volume key wins, so the choice does
        // not depend on insertion order.
        if (!match || r.volumeKey < match->volumeKey)
            match = &r;
    }
    const bool found = match != nullptr;
    const qint64 reserved = found ? match->reserved : 0;
    const qint64 expiry = found ? match->expiresAt : 0;
    const QString volumeKey = found ? match->volumeKey : QString();
    if (!found)
        return fail(QStringLiteral("storage_reservation_role_missing"), 0, true);
    if (now >= expiry)
        return fail(QStringLiteral("storage_reservation_expired"), reserved, true);
    // An exact fit passes: with 4096 bytes reserved a need of 4096 is accepted and 4097 is
    // refused, with 4096 reported as available.
    if (requiredBytes > reserved)
        return fail(QStringLiteral("storage_reservation_insufficient"), reserved, true);

    const KivsStorageVolumeSnapshot s = m_volumes.inspectVolume(role);
    // A root that now resolves to another file system (its volume was unmounted or replaced)
    // would take the writes somewhere nothing was reserved.
    if (s.state == QLatin1String("unavailable") || s.volumeKey != volumeKey)
        return fail(QStringLiteral("storage_volume_unavailable"), 0, true);
    if (isBlockingState(s.state)) {
        // Names inodes as the cause once the available count is at or below the target kept back;
        // otherwise the blocking state is put down to bytes.
        const bool inodes = s.inodesAvailable >= 0 && s.inodesAvailable <= s.reserveTargetInodes;
        return fail(inodes ? QStringLiteral("storage_inode_space_insufficient")
                           : QStringLiteral("source_storage_space_insufficient"),
                    s.bytesAvailable, true);
    }
    return true;
}

// Moves bytes from reserved to consumed in one statement, so their sum stays at the granted
// amount. From 1000 reserved, consuming 300 leaves 700; a further 800 then matches no row and
// changes nothing.
bool KivsStorageCapacity::consumeReservation(const QString &reservationId, const QString &role, qint64 bytes, QString *err)
{
    if (!enabled() && reservationId == kAdmissionDisabled)
        return true;
    // A negative amount would pass the guard in the WHERE clause and enlarge the reservation.
    if (bytes < 0) {
        kivsSetErr(err, QStringLiteral("storage_reservation_bad_consumption"));
        return false;
    }
    // The test on reserved bytes belongs to the update itself, so two writers cannot both spend
    // the same remainder and the figure cannot drop below 0.
    KivsStatement q(m_db, "UPDATE storage_reservation SET consumed_bytes=consumed_bytes+?, "
                          "reserved_bytes=reserved_bytes-?, updated_at=? "
                          "WHERE reservation_id=? AND volume_role=? AND state='active' AND reserved_bytes>=?");
    q->addBindValue(bytes);
    q->addBindValue(bytes);
    q->addBindValue(kivsNowSecs());
    q->addBindValue(reservationId);
    q->addBindValue(role);
    q->addBindValue(bytes);
    if (!q->exec()) {
        kivsSetErr(err, QStringLiteral("storage_reservation_consume_failed:%1").arg(q->lastError().text()));
        return false;
    }
    // No matching row can mean too little left, but also an unknown role or a reservation that is
    // no longer active; the caller gets the same code for each. Expiry time is not looked at here,
    // only the state.
    if (q->numRowsAffected() < 1) {
        kivsSetErr(err, QStringLiteral("storage_reservation_insufficient"));
        return false;
    }
    return true;
}

// Gives back whatever the reservation still holds, for all its roles. It may be repeated: without
// an active row nothing changes, the first reason is kept and the result is still true.
bool KivsStorageCapacity::releaseReservation(const QString &reservationId, const QString &reason, QString *err)
{
    if (reservationId.isEmpty() || reservationId == kAdmissionDisabled)
        return true;
    const qint64 now = kivsNowSecs();
    QSqlQuery q(m_db);
    // Consumed bytes are left as they are, so the row still shows how much was written under the
    // grant.
    q.prepare(QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
                             "released_at=?, updated_at=?, release_reason=? WHERE reservation_id=? AND state='active'"));
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(reason);
    q.addBindValue(reservationId);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("storage_reservation_release_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}

// Gives back one role's space while the other roles keep theirs, for a task that is done with one
// volume but not yet with another.
bool KivsStorageCapacity::releaseReservationRole(const QString &reservationId, const QString &role,
                                                 const QString &reason, QString *err)
{
    if (reservationId.isEmpty() || reservationId == kAdmissionDisabled)
        return true;
    // An empty role would match no row of a valid grant and look like a successful release, so it
    // is reported as an error. The check for an absent reservation comes first and still returns
    // true.
    if (role.isEmpty()) {
        kivsSetErr(err, QStringLiteral("storage_reservation_role_required"));
        return false;
    }
    const qint64 now = kivsNowSecs();
    QSqlQuery q(m_db);
    // Has the same effect as releaseReservation, narrowed by the role; a role that is already
    // released or was never granted changes nothing and counts as success.
    q.prepare(QStringLiteral("UPDATE storage_reservation SET state='released', reserved_bytes=0, reserved_inodes=0, "
                             "released_at=?, updated_at=?, release_reason=? "
                             "WHERE reservation_id=? AND volume_role=? AND state='active'"));
    q.addBindValue(now);
    q.addBindValue(now);
    q.addBindValue(reason);
    q.addBindValue(reservationId);
    q.addBindValue(role);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("storage_reservation_role_release_failed:%1").arg(q.lastError().text()));
        return false;
    }
    return true;
}
