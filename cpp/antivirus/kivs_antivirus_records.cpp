// Scan records: claims under leases, the move to scanning, renewal, the terminal write, and the
// conflict and version-evidence rules that decide what a verdict is stored as.
#include "antivirus/kivs_scan_records.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "db/kivs_db_statement.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <QUuid>
#include <QVariant>

#include <algorithm>

using namespace kivsantivirus;

namespace {

// The null carries the QString type, so an empty text reaches the column as SQL NULL and not as
// ''. Queries that compare such columns therefore wrap them in COALESCE.
QVariant textOrNull(const QString &text)
{
    return text.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(text);
}

// Zero and negative values stand for "not set" and become NULL. Bound to an equality test such as
// tenant_id=?, NULL matches no row.
QVariant positiveOrNull(qint64 value)
{
    return value > 0 ? QVariant(value) : QVariant(QMetaType::fromType<qint64>());
}

// Only these two statuses claim something about the content, so only they go through the conflict
// look-up and the version-evidence rule. Errors and open attempts pass by both.
bool isVerdict(const QString &status)
{
    return status == QLatin1String("clean") || status == QLatin1String("infected");
}

// A failed conflict lookup withdraws the verdict: without knowing whether the content was found
// infected before, a clean answer cannot be trusted.
void markConflictLookupFailed(KivsAntivirusScanResult *r)
{
    r->status = QStringLiteral("error");
    r->reasonCode = QStringLiteral("virus_scan_conflict_lookup_failed");
    r->adminReasonCode = r->reasonCode;
    r->publicReasonCode = QStringLiteral("virus_scan_error");
    // Computed last, because it is derived from the status and reason code set above.
    r->safeUserReason = KivsAntivirusService::safeUserReason(r->status, r->reasonCode);
}

// The attempt a claim inserts: its number, the attempt before it and its lease.
struct PendingAttempt {
    // The defaults describe a first attempt; expireAndNumberAttempt leaves them as they are when
    // the target has no earlier row.
    int attemptNo = 1;
    qint64 previousId = 0;
    // Read once per claim, so the expiry test, the start time and the lease end all refer to the
    // same second.
    qint64 now = 0;
    qint64 leaseEnd = 0;
    QString leaseOwner;
    QString nodeId;
};

// Ends the target's attempts whose lease ran out (crashed or stalled processes), then numbers the
// new attempt after the latest. Fails with "antivirus_scan_active_attempt" while a live attempt
// scans the same content under the same policy; the error text otherwise names the statement.
bool expireAndNumberAttempt(QSqlDatabase db, const KivsScanTarget &target, const QString &fingerprint,
                            PendingAttempt *attempt, QString *error)
{
    const QVariant tenant = positiveOrNull(target.tenantId);
    const qint64 t = attempt->now;
    {
        // A lease that ends exactly at `t` counts as over here, and the updates that need a live
        // lease ask for lease_expires_at>t, so no second belongs to both sides. COALESCE also ends
        // open rows that have no lease at all.
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "UPDATE antivirus_scan_record SET status='error', reason_code='virus_scan_lease_expired', "
            "safe_user_reason='virus_scan_error', public_reason_code='virus_scan_error', "
            "admin_reason_code='virus_scan_lease_expired', scan_finished_at=?, updated_at=?, lease_expires_at=NULL "
            "WHERE tenant_id=? AND target_type=? AND target_id=? AND status IN ('pending','scanning') AND "
            "COALESCE(lease_expires_at,0)<=?"));
        q.addBindValue(t);
        q.addBindValue(t);
        q.addBindValue(tenant);
        q.addBindValue(target.targetType);
        q.addBindValue(target.targetId);
        q.addBindValue(t);
        // Any false return makes claimScan roll back to its savepoint, so the expiry above is
        // undone together with the rest of the claim.
        if (!q.exec()) {
            *error = QStringLiteral("antivirus_scan_lease_expire_failed:%1").arg(q.lastError().text());
            return false;
        }
    }
    QSqlQuery q(db);
    // The id breaks ties between rows with the same attempt number, which include old rows whose
    // NULL number reads as 0.
    q.prepare(QStringLiteral(
        "SELECT id, COALESCE(attempt_no,0), status, COALESCE(sha256,''), file_size, "
        "COALESCE(policy_fingerprint,''), COALESCE(lease_expires_at,0) FROM antivirus_scan_record "
        "WHERE tenant_id=? AND target_type=? AND target_id=? ORDER BY attempt_no DESC, id DESC LIMIT 1"));
    q.addBindValue(tenant);
    q.addBindValue(target.targetType);
    q.addBindValue(target.targetId);
    if (!q.exec()) {
        *error = QStringLiteral("antivirus_scan_previous_lookup_failed:%1").arg(q.lastError().text());
        return false;
    }
    if (!q.next())
        return true;
    attempt->previousId = q.value(0).toLongLong();
    const int latest = q.value(1).toInt();
    // A latest number of 3 gives 4, and a row without a number reads as 0 and gives 1. The lower
    // bound keeps a negative stored number from producing an attempt below 1.
    attempt->attemptNo = latest + 1 > 0 ? latest + 1 : 1;
    const QString latestStatus = canonicalStatus(q.value(2).toString());
    // Digest, size and policy fingerprint must all agree. If the file was replaced or the scan
    // settings changed, a running attempt does not block the new one, because its result would
    // describe something else.
    const bool sameContent = q.value(3).toString().compare(target.sha256, Qt::CaseInsensitive) == 0
        && q.value(4).toLongLong() == target.fileSize && q.value(5).toString() == fingerprint;
    const bool live = (latestStatus == QLatin1String("pending") || latestStatus == QLatin1String("scanning"))
        && q.value(6).toLongLong() > t;
    if (sameContent && live) {
        *error = QStringLiteral("antivirus_scan_active_attempt");
        return false;
    }
    return true;
}

// The details a pending attempt is stored with.
QJsonObject pendingDetails(const KivsAntivirusScanResult &result, const QString &requestedStatus,
                           const QString &nodeId)
{
    // Starts from the caller's details, and the inserts overwrite entries of the same name. The
    // result says "pending" while requestedResult keeps the status asked for. finishScan later
    // replaces the whole JSON text with its own details, so entries added here last only if it
    // supplies them again.
    QJsonObject details = result.details;
    details.insert(QStringLiteral("canonicalResult"), QStringLiteral("pending"));
    details.insert(QStringLiteral("requestedResult"), requestedStatus);
    details.insert(QStringLiteral("publicReasonCode"), result.publicReasonCode);
    details.insert(QStringLiteral("adminReasonCode"), result.adminReasonCode);
    details.insert(QStringLiteral("provider"), result.provider);
    details.insert(QStringLiteral("mode"), result.scanMode);
    details.insert(QStringLiteral("policyFingerprint"), result.policyFingerprint);
    if (!result.engineVersion.isEmpty())
        details.insert(QStringLiteral("engineVersion"), result.engineVersion);
    if (!result.signatureVersion.isEmpty())
        details.insert(QStringLiteral("signatureVersion"), result.signatureVersion);
    if (result.signatureDatabaseUpdatedAt > 0)
        details.insert(QStringLiteral("signatureDatabaseUpdatedAt"), result.signatureDatabaseUpdatedAt);
    details.insert(QStringLiteral("executorNodeId"), nodeId);
    details.insert(QStringLiteral("executorProcessId"), result.executorProcessId);
    details.insert(QStringLiteral("actorType"), result.actorType);
    if (!result.actorId.isEmpty())
        details.insert(QStringLiteral("actorId"), result.actorId);

    return details;
}

// The pending row of the attempt; its id, or -1 with the database text in `dbErr`.
qint64 insertPendingAttempt(QSqlDatabase db, const KivsScanTarget &target, const KivsAntivirusScanResult &result,
                            const QJsonObject &details, const PendingAttempt &a, QString *dbErr)
{
    // The bind calls below follow this list one for one, 38 names and 38 values. A column added,
    // removed or moved here needs the same change at the same place below, or the later values
    // shift into the wrong columns.
    static const char *const columns[] = {
        "corp_id", "tenant_id", "target_type", "target_id", "task_pk", "file_pk", "material_id", "storage_key",
        "file_name", "file_size", "sha256", "status", "provider", "signature", "reason_code", "safe_user_reason",
        "details_json", "scan_started_at", "scan_finished_at", "updated_at", "retry_count", "scan_mode",
        "engine_version", "signature_version", "signature_db_updated_at", "policy_fingerprint", "executor_node_id",
        "executor_process_id", "lease_owner", "lease_expires_at", "attempt_no", "previous_scan_id",
        "reused_from_scan_id", "actor_type", "actor_id", "public_reason_code", "admin_reason_code", "boot_id"};
    QStringList names;
    QStringList marks;
    for (const char *c : columns) {
        names << QLatin1String(c);
        marks << QStringLiteral("?");
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO antivirus_scan_record(%1) VALUES(%2)")
                  .arg(names.join(QLatin1Char(',')), marks.join(QLatin1Char(','))));
    q.addBindValue(target.corpId);
    q.addBindValue(positiveOrNull(target.tenantId));
    q.addBindValue(target.targetType);
    q.addBindValue(target.targetId);
    q.addBindValue(positiveOrNull(target.taskPk));
    q.addBindValue(positiveOrNull(target.filePk));
    q.addBindValue(textOrNull(target.materialId));
    q.addBindValue(textOrNull(target.storageKey));
    q.addBindValue(textOrNull(target.fileName));
    q.addBindValue(target.fileSize);
    // Stored in lower case, so that verdict reuse can compare it as an indexed column.
    q.addBindValue(textOrNull(target.sha256.toLower()));
    // Written as "pending" whatever status was requested, so a verdict handed to claimScan cannot
    // be found by the status='clean' or status='infected' queries until finishScan stores it.
    q.addBindValue(QStringLiteral("pending"));
    q.addBindValue(result.provider);
    q.addBindValue(textOrNull(result.signature));
    q.addBindValue(result.reasonCode);
    q.addBindValue(result.safeUserReason);
    q.addBindValue(compactJson(details));
    q.addBindValue(a.now);
    // scan_finished_at stays NULL while the attempt is open. finishScan, the lease expiry and
    // endOpenAttempts each set it.
    q.addBindValue(QVariant(QMetaType::fromType<qint64>()));
    q.addBindValue(a.now);
    // The first attempt has 0 retries; attempt 4 has 3.
    q.addBindValue(a.attemptNo - 1);
    q.addBindValue(result.scanMode);
    q.addBindValue(textOrNull(result.engineVersion));
    q.addBindValue(textOrNull(result.signatureVersion));
    q.addBindValue(positiveOrNull(result.signatureDatabaseUpdatedAt));
    q.addBindValue(result.policyFingerprint);
    q.addBindValue(a.nodeId);
    q.addBindValue(result.executorProcessId);
    q.addBindValue(a.leaseOwner);
    q.addBindValue(a.leaseEnd);
    q.addBindValue(a.attemptNo);
    q.addBindValue(positiveOrNull(a.previousId));
    q.addBindValue(positiveOrNull(result.reusedFromScanId));
    q.addBindValue(result.actorType);
    q.addBindValue(textOrNull(result.actorId));
    q.addBindValue(result.publicReasonCode);
    q.addBindValue(result.adminReasonCode);
    // Lets endOpenAttempts tell rows of this process from rows of other processes on the same
    // node.
    q.addBindValue(kivsProcessBootId());
    if (!q.exec()) {
        *dbErr = q.lastError().text();
        return -1;
    }
    return q.lastInsertId().toLongLong();
}

} // namespace

namespace kivsantivirus {

QString processInstanceId(const QString &nodeId)
{
    // Built once per process, because the lease checks compare the owner by equality: a new value
    // per call would make every later step lose its own lease. The start second and the UUID keep
    // two processes apart even when the system reuses a process id. The node id is put in front on
    // each call and is not part of the cached text.
    static const QString instance = QStringLiteral("%1:%2:%3").arg(
        QString::number(QCoreApplication::applicationPid()), QString::number(QDateTime::currentSecsSinceEpoch()),
        QUuid::createUuid().toString(QUuid::WithoutBraces));
    return nodeId.isEmpty() ? instance : QStringLiteral("%1:%2").arg(nodeId, instance);
}

QString runtimePolicyFingerprint(const AntivirusConfig &config)
{
    // QJsonObject keeps its keys sorted, so equal settings give equal text and an equal hash. The
    // size limit goes in as text because a JSON number is a double, exact only up to 2^53. A
    // change to any of these values yields a new fingerprint, and records stored under the old one
    // stop matching in clean-verdict reuse and in the conflict look-up.
    const QJsonObject policy{{QStringLiteral("maxFileBytes"), QString::number(config.maxFileBytes)},
                             {QStringLiteral("mode"), config.mode},
                             {QStringLiteral("provider"), config.provider},
                             {QStringLiteral("streamChunkBytes"), config.streamChunkBytes},
                             {QStringLiteral("timeoutMs"), config.timeoutMs}};
    return QString::fromLatin1(
        QCryptographicHash::hash(compactJson(policy).toUtf8(), QCryptographicHash::Sha256).toHex());
}

qint64 scanLeaseSeconds(int timeoutMs)
{
    if (timeoutMs <= 1000)
        return 300;
    // Rounds up to whole seconds, then allows twice the timeout plus two minutes, with a floor of
    // 300. For 60000 ms that is 2*60+120=240, raised to 300; for 120000 ms it is 360; 90500 ms
    // counts as 91 seconds and gives 302. Widening to qint64 before adding 999 avoids int overflow
    // for very large timeouts.
    const qint64 seconds = (qint64(timeoutMs) + 999) / 1000;
    return std::max<qint64>(300, 2 * seconds + 120);
}

// Returns false both when there is no conflict and when the query fails, and only the second case
// writes `err`. A caller must therefore pass an empty string and look at it after a false result,
// as claimScan and finishScan do. A conflict needs the same tenant, target, size, digest, policy
// and node.
bool findTerminalConflict(QSqlDatabase db, const KivsScanVerdictKey &v, qint64 *conflictingId,
                          QString *conflictingStatus, QString *err)
{
    // An infected verdict stands whatever was found before; only a clean one can be contradicted.
    if (v.status != QLatin1String("clean") || v.sha256.trimmed().isEmpty())
        return false;
    // Every gate check of a clean file runs this: kept prepared on the connection.
    // The digest is compared as stored (lower case), so the verdict index serves it; named, since
    // without statistics the planner would walk the status index for the sake of the ordering.
    KivsStatement statement(
        db, "SELECT id, status FROM antivirus_scan_record INDEXED BY idx_antivirus_scan_verdict WHERE id<>? AND "
            "tenant_id=? AND target_type=? AND "
            "target_id=? AND file_size=? AND sha256=? AND COALESCE(policy_fingerprint,'')=? "
            "AND COALESCE(executor_node_id,'')=? AND status='infected' ORDER BY updated_at DESC, id DESC LIMIT 1");
    QSqlQuery &q = statement.query();
    // claimScan passes 0 because its row does not exist yet; finishScan passes its own id so that
    // the attempt is not compared with itself.
    q.addBindValue(v.excludeScanId);
    q.addBindValue(positiveOrNull(v.tenantId));
    q.addBindValue(v.targetType);
    q.addBindValue(v.targetId);
    q.addBindValue(v.fileSize);
    q.addBindValue(v.sha256.toLower());
    q.addBindValue(v.policyFingerprint);
    q.addBindValue(v.executorNodeId);
    if (!q.exec()) {
        kivsSetErr(err, q.lastError().text());
        return false;
    }
    if (!q.next())
        return false;
    if (conflictingId)
        *conflictingId = q.value(0).toLongLong();
    if (conflictingStatus)
        *conflictingStatus = canonicalStatus(q.value(1).toString());
    return true;
}

void normalizeTerminalConflict(KivsAntivirusScanResult *result, qint64 previousScanId, const QString &previousStatus)
{
    // Must be read before the next line overwrites the status, since it keeps what the scanner
    // itself answered.
    const QString providerStatus = canonicalStatus(result->status);
    result->status = QStringLiteral("infected");
    result->reasonCode = QStringLiteral("virus_scan_terminal_conflict");
    result->adminReasonCode = result->reasonCode;
    result->publicReasonCode = publicReasonFor(result->status, result->reasonCode);
    result->safeUserReason = KivsAntivirusService::safeUserReason(result->status, result->reasonCode);
    // Assigns a new object, so details the caller had gathered are dropped and the conflict facts
    // stand alone. The provider, the signature and the version fields are left as they were.
    result->details = QJsonObject{{QStringLiteral("terminalConflict"), true},
                                  {QStringLiteral("previousScanId"), previousScanId},
                                  {QStringLiteral("previousStatus"), previousStatus},
                                  {QStringLiteral("providerStatus"), providerStatus}};
}

// Turns a verdict into an error when the caller says the engine and signature versions are not
// fully known. `evidenceComplete` alone decides; the version arguments serve to note which parts
// were present. Results that are no verdict pass unchanged.
void requireVersionEvidence(KivsAntivirusScanResult *result, bool evidenceComplete, const QString &engineVersion,
                            const QString &signatureVersion, qint64 signatureDatabaseUpdatedAt)
{
    const QString status = canonicalStatus(result->status);
    if (!isVerdict(status) || evidenceComplete)
        return;
    // Keeps the withdrawn verdict in the details, because the status is replaced below. These
    // entries are added to the existing details, unlike in normalizeTerminalConflict.
    result->details.insert(QStringLiteral("providerResult"), status);
    result->details.insert(QStringLiteral("versionEvidenceRequired"), true);
    result->details.insert(QStringLiteral("engineVersionPresent"), !engineVersion.trimmed().isEmpty());
    result->details.insert(QStringLiteral("signatureVersionPresent"), !signatureVersion.trimmed().isEmpty());
    result->details.insert(QStringLiteral("signatureDatabaseUpdatedAtPresent"), signatureDatabaseUpdatedAt > 0);
    result->status = QStringLiteral("error");
    result->reasonCode = QStringLiteral("clamav_version_evidence_unavailable");
    result->adminReasonCode = result->reasonCode;
    result->publicReasonCode = QStringLiteral("virus_scan_error");
    result->safeUserReason = KivsAntivirusService::safeUserReason(result->status, result->reasonCode);
}

void completeScanResult(KivsAntivirusScanResult *r, qint64 scanId, const QString &policyFingerprint,
                        bool versionsComplete, const QString &engineVersion, const QString &signatureVersion,
                        qint64 signatureDatabaseUpdatedAt)
{
    r->status = canonicalStatus(r->status);
    // The reason code is filled before the user and public reasons, which are both derived from
    // it.
    if (r->reasonCode.isEmpty())
        r->reasonCode = terminalStatusReason(r->status);
    r->safeUserReason = KivsAntivirusService::safeUserReason(r->status, r->reasonCode);
    r->publicReasonCode = publicReasonFor(r->status, r->reasonCode);
    if (r->adminReasonCode.isEmpty())
        r->adminReasonCode = r->reasonCode;
    r->policyFingerprint = policyFingerprint;
    r->engineVersion = engineVersion;
    r->signatureVersion = signatureVersion;
    r->signatureDatabaseUpdatedAt = signatureDatabaseUpdatedAt;
    // Runs after the fields are filled and before the details are written, because it may change
    // the status and all the reasons.
    requireVersionEvidence(r, versionsComplete, engineVersion, signatureVersion, signatureDatabaseUpdatedAt);
    // Read again, since a clean result without version evidence has become "error" by now. Reusing
    // the earlier status would store details that contradict the record.
    const QString canonical = canonicalStatus(r->status);
    r->details.insert(QStringLiteral("scanId"), scanId);
    r->details.insert(QStringLiteral("scanStatus"), canonical);
    r->details.insert(QStringLiteral("canonicalResult"), canonical);
    r->details.insert(QStringLiteral("publicReasonCode"), r->publicReasonCode);
    r->details.insert(QStringLiteral("adminReasonCode"), r->adminReasonCode);
}

} // namespace kivsantivirus

KivsScanRecordStore::KivsScanRecordStore(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

qint64 KivsScanRecordStore::now() const
{
    // Whole seconds since the epoch, from `m_now` when one is set, so the leases of a store can
    // run on a supplied clock.
    return m_now ? m_now() : QDateTime::currentSecsSinceEpoch();
}

QString KivsScanRecordStore::leaseOwnerId() const
{
    return processInstanceId(m_config.nodeId);
}

qint64 KivsScanRecordStore::leaseSeconds() const
{
    return scanLeaseSeconds(m_config.antivirus.timeoutMs);
}

KivsAntivirusScanResult KivsScanRecordStore::normalized(const KivsAntivirusScanResult &result) const
{
    // Works on a copy and fills gaps. The public and user reasons are computed anew from status
    // and reason code even if the caller set them, while a given admin reason, scan mode, policy
    // fingerprint or process id is kept.
    KivsAntivirusScanResult r = result;
    r.status = canonicalStatus(r.status);
    if (r.reasonCode.isEmpty())
        r.reasonCode = terminalStatusReason(r.status);
    r.publicReasonCode = publicReasonFor(r.status, r.reasonCode);
    r.safeUserReason = KivsAntivirusService::safeUserReason(r.status, r.reasonCode);
    if (r.adminReasonCode.isEmpty())
        r.adminReasonCode = r.reasonCode;
    if (r.scanMode.isEmpty())
        r.scanMode = m_config.antivirus.mode;
    if (r.policyFingerprint.isEmpty())
        r.policyFingerprint = runtimePolicyFingerprint(m_config.antivirus);
    if (r.executorProcessId.isEmpty())
        r.executorProcessId = leaseOwnerId();
    return r;
}

bool KivsScanRecordStore::claimScan(const KivsScanTarget &target, const KivsAntivirusScanResult &requested,
                                    qint64 *scanId, QString *err, KivsAntivirusScanResult *claimed) const
{
    // With a clock at 1000 and a lease of 300 seconds, the row starts at 1000 and its lease ends
    // at 1300.
    PendingAttempt attempt;
    attempt.now = now();
    attempt.leaseEnd = attempt.now + leaseSeconds();
    attempt.leaseOwner = leaseOwnerId();
    attempt.nodeId = m_config.nodeId;
    KivsAntivirusScanResult request = normalized(requested);
    // An actor named by the target takes precedence over the one in the result; an empty one
    // leaves the result's actor in place.
    if (!target.actorType.isEmpty())
        request.actorType = target.actorType;
    if (!target.actorId.isEmpty())
        request.actorId = target.actorId;
    // Saved before the conflict rules below may rewrite the status, so pendingDetails can store
    // what was asked for.
    const QString requestedStatus = request.status;
    KivsAntivirusScanResult result = request;

    // A savepoint also works inside a transaction the caller has already opened. The random name
    // keeps it distinct from any outer savepoint, and the Id128 form has no dashes, which would
    // not be valid in a bare SQL name.
    const QString savepoint =
        QStringLiteral("antivirus_claim_%1").arg(QUuid::createUuid().toString(QUuid::Id128).toLower());
    {
        QSqlQuery q(m_db);
        if (!q.exec(QStringLiteral("SAVEPOINT %1").arg(savepoint))) {
            kivsSetErr(err, QStringLiteral("antivirus_scan_claim_savepoint_failed:%1").arg(q.lastError().text()));
            return false;
        }
    }
    // ROLLBACK TO undoes the changes but leaves the savepoint open, so RELEASE must follow. It
    // returns false so that a failing step can return its result directly.
    const auto fail = [&](const QString &text) {
        QSqlQuery q(m_db);
        q.exec(QStringLiteral("ROLLBACK TO SAVEPOINT %1").arg(savepoint));
        q.exec(QStringLiteral("RELEASE SAVEPOINT %1").arg(savepoint));
        kivsSetErr(err, text);
        return false;
    };
    QString stepErr;
    if (!expireAndNumberAttempt(m_db, target, result.policyFingerprint, &attempt, &stepErr))
        return fail(stepErr);

    if (isVerdict(requestedStatus)) {
        qint64 conflictId = 0;
        QString conflictStatus;
        QString lookupErr;
        // Checked already at the claim, so that `claimed` shows the caller the outcome the record
        // is heading for.
        if (findTerminalConflict(m_db,
                                 {0, target.tenantId, target.targetType, target.targetId, target.fileSize,
                                  target.sha256, result.policyFingerprint, m_config.nodeId, requestedStatus},
                                 &conflictId, &conflictStatus, &lookupErr)) {
            // Changes the result that will be stored, for example from clean to infected; the row
            // itself is still inserted as "pending".
            normalizeTerminalConflict(&result, conflictId, conflictStatus);
        } else if (!lookupErr.isEmpty()) {
            // An empty error text means that nothing contradicts the verdict. With a text, the
            // answer is unknown and the verdict becomes an error, but the claim goes on so that
            // the attempt is recorded.
            markConflictLookupFailed(&result);
            result.details.insert(QStringLiteral("terminalConflictLookupFailed"), true);
        }
    }

    const qint64 id = insertPendingAttempt(m_db, target, result, pendingDetails(result, requestedStatus, m_config.nodeId),
                                           attempt, &stepErr);
    if (id < 0)
        return fail(QStringLiteral("antivirus_scan_record_failed:%1").arg(stepErr));
    QSqlQuery release(m_db);
    // When no transaction surrounds it, releasing the outermost savepoint is the commit and can
    // fail like one, so this failure takes the rollback path too.
    if (!release.exec(QStringLiteral("RELEASE SAVEPOINT %1").arg(savepoint)))
        return fail(QStringLiteral("antivirus_scan_claim_release_failed:%1").arg(release.lastError().text()));
    // The outputs are set after the release, so a failed claim leaves the caller's variables
    // untouched.
    if (scanId)
        *scanId = id;
    // May differ from the requested result in status, reasons and details. A caller that already
    // has its verdict should finish with this one, as recordScan does.
    if (claimed)
        *claimed = result;
    return true;
}

bool KivsScanRecordStore::markScanScanning(qint64 scanId, QString *err) const
{
    if (scanId <= 0) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_bad_id"));
        return false;
    }
    const qint64 t = now();
    QSqlQuery q(m_db);
    // State, owner and lease are tested inside the UPDATE itself, so no other process can change
    // the row between the check and the change. The lease end is not moved here; only
    // renewScanLease extends it.
    q.prepare(QStringLiteral("UPDATE antivirus_scan_record SET status='scanning', updated_at=? WHERE id=? AND "
                             "status='pending' AND lease_owner=? AND lease_expires_at>?"));
    q.addBindValue(t);
    q.addBindValue(scanId);
    q.addBindValue(leaseOwnerId());
    q.addBindValue(t);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_claim_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // Zero rows means that the row is gone, is no longer pending, belongs to another process or
    // has run out of time. These cases share one error, because in each of them this process may
    // not go on with the attempt.
    if (q.numRowsAffected() != 1) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_lease_lost"));
        return false;
    }
    return true;
}

bool KivsScanRecordStore::renewScanLease(qint64 scanId, QString *err) const
{
    if (scanId <= 0) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_bad_id"));
        return false;
    }
    const qint64 t = now();
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("UPDATE antivirus_scan_record SET lease_expires_at=?, updated_at=? WHERE id=? AND "
                             "status IN ('pending','scanning') AND lease_owner=? AND lease_expires_at>?"));
    // Counted from now and not from the old end: a lease ending at 1300 and renewed at 1200 for
    // 300 seconds ends at 1500. Because the old end must still be later than `t`, a lease that has
    // run out cannot be revived, and the caller has to renew in time.
    q.addBindValue(t + leaseSeconds());
    q.addBindValue(t);
    q.addBindValue(scanId);
    q.addBindValue(leaseOwnerId());
    q.addBindValue(t);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_lease_renew_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (q.numRowsAffected() != 1) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_lease_lost"));
        return false;
    }
    return true;
}

bool KivsScanRecordStore::withdrawScan(qint64 scanId, QString *err) const
{
    if (scanId <= 0) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_bad_id"));
        return false;
    }
    QSqlQuery q(m_db);
    // Removes the attempt as if it had not been made. The lease end is not tested, so the owner
    // can still withdraw an attempt whose time is over, as long as nothing has ended it yet.
    // Finished rows fail the status test and stay.
    q.prepare(QStringLiteral("DELETE FROM antivirus_scan_record WHERE id=? AND status IN ('pending','scanning') AND "
                             "lease_owner=?"));
    q.addBindValue(scanId);
    q.addBindValue(leaseOwnerId());
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_withdraw_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (q.numRowsAffected() != 1) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_lease_lost"));
        return false;
    }
    return true;
}

bool KivsScanRecordStore::finishScan(qint64 scanId, const KivsAntivirusScanResult &result, QString *err,
                                     KivsAntivirusScanResult *finished) const
{
    if (scanId <= 0) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_bad_id"));
        return false;
    }
    KivsAntivirusScanResult r = normalized(result);
    if (isVerdict(r.status)) {
        QSqlQuery q(m_db);
        // The identity comes from the stored row and not from the caller, so the verdict is
        // checked against the content, policy and node the attempt was claimed for.
        q.prepare(QStringLiteral("SELECT COALESCE(tenant_id,0), COALESCE(target_type,''), COALESCE(target_id,''), "
                                 "COALESCE(file_size,0), COALESCE(sha256,''), COALESCE(policy_fingerprint,''), "
                                 "COALESCE(executor_node_id,'') FROM antivirus_scan_record WHERE id=?"));
        q.addBindValue(scanId);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("antivirus_scan_identity_lookup_failed:%1").arg(q.lastError().text()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("antivirus_scan_identity_lookup_failed"));
            return false;
        }
        qint64 conflictId = 0;
        QString conflictStatus;
        QString lookupErr;
        // Repeated although claimScan has looked already, because another attempt may have stored
        // "infected" while this one was scanning. A result that the claim turned into "infected"
        // passes through unchanged, since findTerminalConflict looks only for clean ones.
        if (findTerminalConflict(m_db,
                                 {scanId, q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(),
                                  q.value(3).toLongLong(), q.value(4).toString(), q.value(5).toString(),
                                  q.value(6).toString(), r.status},
                                 &conflictId, &conflictStatus, &lookupErr)) {
            normalizeTerminalConflict(&r, conflictId, conflictStatus);
        } else if (!lookupErr.isEmpty()) {
            markConflictLookupFailed(&r);
            // Replaces the details, while claimScan adds the mark to those it has: the withdrawn
            // verdict's details are not stored with the error.
            r.details = QJsonObject{{QStringLiteral("terminalConflictLookupFailed"), true}};
        }
    }
    // Written after the conflict step, so the details repeat the final status and reasons and not
    // those the caller passed in.
    r.details.insert(QStringLiteral("canonicalResult"), r.status);
    r.details.insert(QStringLiteral("publicReasonCode"), r.publicReasonCode);
    r.details.insert(QStringLiteral("adminReasonCode"), r.adminReasonCode);
    r.details.insert(QStringLiteral("provider"), r.provider);
    r.details.insert(QStringLiteral("mode"), r.scanMode);
    r.details.insert(QStringLiteral("policyFingerprint"), r.policyFingerprint);
    r.details.insert(QStringLiteral("executorNodeId"), m_config.nodeId);
    r.details.insert(QStringLiteral("executorProcessId"), r.executorProcessId);

    // Read after the look-ups, so the lease is judged at the moment of the write.
    const qint64 t = now();
    QSqlQuery q(m_db);
    // The one step that stores a clean or infected status. It needs an open row, the same owner
    // and a lease that still runs, so a late process cannot overwrite an attempt that was already
    // ended. Clearing the lease and leaving the open states makes a second finish of the same id
    // fail.
    q.prepare(QStringLiteral(
        "UPDATE antivirus_scan_record SET status=?, provider=?, signature=?, reason_code=?, safe_user_reason=?, "
        "public_reason_code=?, admin_reason_code=?, details_json=?, scan_finished_at=?, updated_at=?, scan_mode=?, "
        "engine_version=?, signature_version=?, signature_db_updated_at=?, policy_fingerprint=?, "
        "lease_expires_at=NULL WHERE id=? AND status IN ('pending','scanning') AND lease_owner=? AND "
        "lease_expires_at>?"));
    q.addBindValue(r.status);
    q.addBindValue(r.provider);
    q.addBindValue(textOrNull(r.signature));
    q.addBindValue(r.reasonCode);
    q.addBindValue(r.safeUserReason);
    q.addBindValue(r.publicReasonCode);
    q.addBindValue(r.adminReasonCode);
    q.addBindValue(compactJson(r.details));
    q.addBindValue(t);
    q.addBindValue(t);
    q.addBindValue(r.scanMode);
    q.addBindValue(textOrNull(r.engineVersion));
    q.addBindValue(textOrNull(r.signatureVersion));
    q.addBindValue(positiveOrNull(r.signatureDatabaseUpdatedAt));
    q.addBindValue(r.policyFingerprint);
    q.addBindValue(scanId);
    q.addBindValue(leaseOwnerId());
    q.addBindValue(t);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_finish_failed:%1").arg(q.lastError().text()));
        return false;
    }
    // The verdict has not been stored in this case and `finished` stays unset, so the caller must
    // not act on its own copy of the result.
    if (q.numRowsAffected() != 1) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_lease_lost"));
        return false;
    }
    if (finished)
        *finished = r;
    return true;
}

// Finds the newest clean record that may stand in for a new scan. The target id is not a
// condition, so a verdict on one file serves another with the same tenant, target type, digest and
// size. Policy, provider, mode, engine, signature data and node must match too, so a signature
// update ends the reuse of older verdicts. The question marks follow the bind order in
// findCleanVerdict.
QString kivsantivirus::cleanVerdictSql()
{
    return QStringLiteral(
        "SELECT id, COALESCE(provider, ''), COALESCE(scan_mode, ''), COALESCE(engine_version, ''), "
        "COALESCE(signature_version, ''), COALESCE(signature_db_updated_at, 0) FROM antivirus_scan_record "
        "INDEXED BY idx_antivirus_scan_verdict "
        "WHERE tenant_id=? AND status='clean' AND sha256=? AND file_size=? AND target_type=? "
        "AND COALESCE(policy_fingerprint, '')=? AND COALESCE(provider, '')=? AND COALESCE(scan_mode, '')=? "
        "AND COALESCE(engine_version, '')=? AND COALESCE(signature_version, '')=? "
        "AND COALESCE(signature_db_updated_at, 0)=? AND COALESCE(executor_node_id, '')=? "
        "ORDER BY updated_at DESC, id DESC LIMIT 1");
}

bool KivsScanRecordStore::findCleanVerdict(const KivsCleanVerdictKey &key, KivsCleanVerdict *verdict) const
{
    // Static, so the text is built once and the pointer given to the statement stays valid after
    // the call.
    static const QByteArray sql = cleanVerdictSql().toUtf8();
    KivsStatement statement(m_db, sql.constData());
    QSqlQuery &q = statement.query();
    // A missing text compares as '' (a null QString would bind NULL, which equals nothing).
    const auto text = [](const QString &t) { return t.isEmpty() ? QStringLiteral("") : t; };
    q.addBindValue(positiveOrNull(key.tenantId));
    q.addBindValue(text(key.sha256.toLower()));
    q.addBindValue(key.fileSize);
    q.addBindValue(text(key.targetType));
    q.addBindValue(text(key.policyFingerprint));
    q.addBindValue(text(key.provider));
    q.addBindValue(text(key.scanMode));
    q.addBindValue(text(key.engineVersion));
    q.addBindValue(text(key.signatureVersion));
    q.addBindValue(key.signatureDatabaseUpdatedAt);
    q.addBindValue(text(key.executorNodeId));
    // A failed query looks the same as no match: the caller gets false and has no verdict to
    // reuse.
    if (!q.exec() || !q.next())
        return false;
    verdict->scanId = q.value(0).toLongLong();
    verdict->provider = q.value(1).toString();
    verdict->scanMode = q.value(2).toString();
    verdict->engineVersion = q.value(3).toString();
    verdict->signatureVersion = q.value(4).toString();
    verdict->signatureDatabaseUpdatedAt = q.value(5).toLongLong();
    // Ends the open read once the values are copied out; they could not be read from the query
    // afterwards.
    q.finish();
    return verdict->scanId > 0;
}

int KivsScanRecordStore::endEarlierProcessAttempts(QString *err) const
{
    return endOpenAttempts(KivsBootWork::EarlierProcesses, err);
}

int KivsScanRecordStore::endThisProcessAttempts(QString *err) const
{
    return endOpenAttempts(KivsBootWork::ThisProcess, err);
}

// Ends open attempts of this node without waiting for their leases; `work` selects whose. The
// result is the number of rows ended, 0 if there were none, or -1 on a database error with the
// text in `err`.
int KivsScanRecordStore::endOpenAttempts(KivsBootWork work, QString *err) const
{
    const qint64 t = now();
    QSqlQuery q(m_db);
    // The comparison operator is put into the SQL text, since an operator cannot be bound, while
    // the boot id itself is bound. A row without a boot id compares as ''. The node condition
    // leaves the attempts of other nodes alone.
    q.prepare(QStringLiteral(
        "UPDATE antivirus_scan_record SET status='error', reason_code='virus_scan_lease_expired', "
        "safe_user_reason='virus_scan_error', public_reason_code='virus_scan_error', "
        "admin_reason_code='virus_scan_lease_expired', scan_finished_at=?, updated_at=?, lease_expires_at=NULL "
        "WHERE status IN ('pending','scanning') AND COALESCE(executor_node_id, '')=? AND COALESCE(boot_id, '')%1?")
                  .arg(kivsBootIdComparison(work)));
    q.addBindValue(t);
    q.addBindValue(t);
    q.addBindValue(m_config.nodeId);
    q.addBindValue(kivsProcessBootId());
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("antivirus_scan_takeover_failed:%1").arg(q.lastError().text()));
        return -1;
    }
    return q.numRowsAffected();
}

// Stores a result that is already known by taking it through the same three steps as a real scan,
// so the numbering, conflict and lease rules apply to it too. The steps do not share a savepoint:
// if a later one fails, the claimed row stays open until a later claim on the target finds its
// lease expired or endOpenAttempts ends it.
bool KivsScanRecordStore::recordScan(const KivsScanTarget &target, const KivsAntivirusScanResult &result, QString *err,
                                     KivsAntivirusScanResult *recorded) const
{
    qint64 scanId = 0;
    KivsAntivirusScanResult claimed;
    if (!claimScan(target, result, &scanId, err, &claimed))
        return false;
    if (!markScanScanning(scanId, err))
        return false;
    KivsAntivirusScanResult finished;
    // Passes `claimed` and not `result`; otherwise a verdict withdrawn because the look-up failed
    // at the claim could come back as clean here.
    if (!finishScan(scanId, claimed, err, &finished))
        return false;
    // Holds the result as stored, which may be "infected" or "error" where the caller passed
    // "clean".
    if (recorded)
        *recorded = finished;
    return true;
}
