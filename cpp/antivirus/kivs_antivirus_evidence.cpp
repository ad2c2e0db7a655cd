// The read side of the scan records: the current record of a target turned into a scan evidence
// object, and the clean gates that every path letting content leave the system asks first. A gate
// passes only a clean verdict that carries scanner version evidence, or a skip that a frozen
// security policy decided. Nothing here scans or writes.
#include "antivirus/kivs_antivirus.h"

#include "base/kivs_error.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// The 35 columns every record lookup selects, in the order scanRow reads them.
const QString kScanColumns = kivsantivirus::scanRecordColumns();

} // namespace

// scanRecordRow reads these columns by position, so the order is a contract: status is at 10,
// scan_mode at 19, admin_reason_code at 34. A column inserted in the middle would shift every
// later field without an error. A new one belongs at the end, together with the count of 35 that
// latestRecord passes.
QString kivsantivirus::scanRecordColumns()
{
    return QStringLiteral(
    "id, target_type, target_id, task_pk, file_pk, material_id, storage_key, file_name, file_size, sha256, "
    "status, provider, signature, reason_code, safe_user_reason, scan_started_at, scan_finished_at, "
    "updated_at, retry_count, scan_mode, engine_version, signature_version, signature_db_updated_at, "
    "policy_fingerprint, executor_node_id, executor_process_id, lease_owner, lease_expires_at, attempt_no, "
    "previous_scan_id, reused_from_scan_id, actor_type, actor_id, public_reason_code, admin_reason_code");
}

namespace {

// Null becomes the default while an empty string stays empty; the fallbacks in scanRecordRow then
// treat both alike.
QString textOr(const QVariant &v, const QString &def = QString())
{
    return v.isNull() ? def : v.toString();
}

qint64 intOr(const QVariant &v, qint64 def = 0)
{
    return v.isNull() ? def : v.toLongLong();
}

} // namespace

// Turns the current row into the object that the gates read. The status is brought to its
// canonical form first, and the reason fallbacks at the end use that form, so old spellings in the
// table do not reach callers. The query must already stand on a row.
QJsonObject kivsantivirus::scanRecordRow(const QSqlQuery &q, int columns)
{
    QJsonObject o;
    const QString status = kivsantivirus::canonicalStatus(textOr(q.value(10)));
    o.insert(QStringLiteral("scanId"), intOr(q.value(0)));
    o.insert(QStringLiteral("targetType"), textOr(q.value(1)));
    o.insert(QStringLiteral("targetId"), textOr(q.value(2)));
    o.insert(QStringLiteral("taskPk"), intOr(q.value(3)));
    o.insert(QStringLiteral("filePk"), intOr(q.value(4)));
    o.insert(QStringLiteral("materialId"), textOr(q.value(5)));
    o.insert(QStringLiteral("storageKey"), textOr(q.value(6)));
    o.insert(QStringLiteral("fileName"), textOr(q.value(7)));
    o.insert(QStringLiteral("fileSize"), intOr(q.value(8)));
    o.insert(QStringLiteral("sha256"), textOr(q.value(9)));
    o.insert(QStringLiteral("status"), status);
    o.insert(QStringLiteral("provider"), textOr(q.value(11)));
    o.insert(QStringLiteral("signature"), textOr(q.value(12)));
    o.insert(QStringLiteral("reasonCode"), textOr(q.value(13)));
    o.insert(QStringLiteral("safeUserReason"), textOr(q.value(14)));
    o.insert(QStringLiteral("scanStartedAt"), intOr(q.value(15)));
    o.insert(QStringLiteral("scanFinishedAt"), intOr(q.value(16)));
    o.insert(QStringLiteral("updatedAt"), intOr(q.value(17)));
    o.insert(QStringLiteral("retryCount"), static_cast<int>(intOr(q.value(18))));
    // A caller may select just the first 19 columns, indexes 0 to 18, and then none of these keys
    // are set. Any larger count reads up to index 34, so the only fitting values are 19 or less
    // and the full 35.
    if (columns > 19) {
        o.insert(QStringLiteral("scanMode"), textOr(q.value(19)));
        o.insert(QStringLiteral("engineVersion"), textOr(q.value(20)));
        o.insert(QStringLiteral("signatureVersion"), textOr(q.value(21)));
        o.insert(QStringLiteral("signatureDatabaseUpdatedAt"), intOr(q.value(22)));
        o.insert(QStringLiteral("policyFingerprint"), textOr(q.value(23)));
        o.insert(QStringLiteral("executorNodeId"), textOr(q.value(24)));
        o.insert(QStringLiteral("executorProcessId"), textOr(q.value(25)));
        o.insert(QStringLiteral("leaseOwner"), textOr(q.value(26)));
        o.insert(QStringLiteral("leaseExpiresAt"), intOr(q.value(27)));
        // A row without an attempt number counts as the first attempt, so the default is 1 and not
        // 0.
        o.insert(QStringLiteral("attemptNo"), static_cast<int>(intOr(q.value(28), 1)));
        o.insert(QStringLiteral("previousScanId"), intOr(q.value(29)));
        o.insert(QStringLiteral("reusedFromScanId"), intOr(q.value(30)));
        o.insert(QStringLiteral("actorType"), textOr(q.value(31)));
        o.insert(QStringLiteral("actorId"), textOr(q.value(32)));
        o.insert(QStringLiteral("publicReasonCode"), textOr(q.value(33)));
        o.insert(QStringLiteral("adminReasonCode"), textOr(q.value(34)));
        o.insert(QStringLiteral("canonicalResult"), status);
    }
    // Codes that the row lacks, or that a short select left out, are derived from status and
    // reason code. A caller can therefore rely on all three keys being present, though the admin
    // code is still empty when the reason code is.
    const QString reason = o.value(QStringLiteral("reasonCode")).toString();
    if (o.value(QStringLiteral("publicReasonCode")).toString().isEmpty())
        o.insert(QStringLiteral("publicReasonCode"), kivsantivirus::publicReasonFor(status, reason));
    if (o.value(QStringLiteral("adminReasonCode")).toString().isEmpty())
        o.insert(QStringLiteral("adminReasonCode"), reason);
    if (o.value(QStringLiteral("safeUserReason")).toString().isEmpty())
        o.insert(QStringLiteral("safeUserReason"), KivsAntivirusService::safeUserReason(status, reason));
    return o;
}

namespace {

QJsonObject scanRow(const QSqlQuery &q, int columns)
{
    return kivsantivirus::scanRecordRow(q, columns);
}

// The verdict withdrawn: a terminal conflict, or a conflict check that could not run.
void withdrawVerdict(QJsonObject *o, const QString &reason, const QJsonObject &evidence)
{
    // Status and canonicalResult change together, so no reader can still find the old verdict in
    // one of them. With status "error", requireScanClean refuses with 409 even though the version
    // fields of the original scan remain in the object. The evidence replaces the record's details
    // instead of adding to them.
    const QString error = QStringLiteral("error");
    o->insert(QStringLiteral("status"), error);
    o->insert(QStringLiteral("canonicalResult"), error);
    o->insert(QStringLiteral("reasonCode"), reason);
    o->insert(QStringLiteral("adminReasonCode"), reason);
    o->insert(QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_error"));
    o->insert(QStringLiteral("safeUserReason"), KivsAntivirusService::safeUserReason(error, reason));
    o->insert(QStringLiteral("evidence"), evidence);
}

// Adds the record's details as "evidence" and withdraws a verdict that an opposite verdict on the
// same content contradicts.
QJsonObject withScanEvidence(QSqlDatabase db, QJsonObject o)
{
    const qint64 scanId = o.value(QStringLiteral("scanId")).toInteger();
    if (scanId < 1)
        return o;
    KivsCachedSql q(db,
              "SELECT COALESCE(details_json, '{}'), COALESCE(tenant_id, 0), target_type, target_id, "
                             "COALESCE(file_size, 0), sha256, policy_fingerprint, COALESCE(executor_node_id, '') "
                             "FROM antivirus_scan_record WHERE id=?",
              {scanId});
    if (!q.ok() || !q.next())
        return o;
    QJsonParseError perr;
    const QJsonDocument doc = QJsonDocument::fromJson(q.value(0).toString().toUtf8(), &perr);
    if (perr.error == QJsonParseError::NoError && doc.isObject())
        o.insert(QStringLiteral("evidence"), doc.object());
    // Only clean and infected can contradict each other. A pending, skipped or error record is
    // returned with its details and without a search for conflicts.
    const QString status = kivsantivirus::canonicalStatus(o.value(QStringLiteral("status")).toString());
    if (status != QLatin1String("clean") && status != QLatin1String("infected"))
        return o;
    qint64 conflictingId = 0;
    QString conflictingStatus;
    QString lookupErr;
    // A false return has two meanings, told apart by lookupErr: empty means no conflict was found,
    // and text means the search failed. Both a conflict and a failed search withdraw the verdict,
    // so a clean result does not pass unchecked because of a database error.
    const bool conflict = kivsantivirus::findTerminalConflict(
        db,
        {scanId, q.value(1).toLongLong(), textOr(q.value(2)), textOr(q.value(3)), q.value(4).toLongLong(),
         textOr(q.value(5)), textOr(q.value(6)), textOr(q.value(7)), status},
        &conflictingId, &conflictingStatus, &lookupErr);
    if (conflict) {
        // Suppose this record is clean and record 37 found the same content infected. The object
        // then has status "error", while its evidence keeps previousScanId 37, previousStatus
        // "infected" and providerStatus "clean". The gate answers 409, not 403, for either side of
        // the conflict.
        withdrawVerdict(&o, QStringLiteral("virus_scan_terminal_conflict"),
                        QJsonObject{{QStringLiteral("terminalConflict"), true},
                                    {QStringLiteral("previousScanId"), conflictingId},
                                    {QStringLiteral("previousStatus"), kivsantivirus::canonicalStatus(conflictingStatus)},
                                    {QStringLiteral("providerStatus"), status}});
    } else if (!lookupErr.isEmpty()) {
        withdrawVerdict(&o, QStringLiteral("virus_scan_conflict_lookup_failed"),
                        QJsonObject{{QStringLiteral("terminalConflictLookupFailed"), true}});
    }
    return o;
}

// Stands for "no record found", as opposed to a failed query. The reason code history_unscanned is
// also a marker: requireLibraryFileClean looks for it before trying the storage key, and
// isTerminalScanResult treats it as not final. The gate refuses it with 409.
QJsonObject missingEvidence()
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                       {QStringLiteral("reasonCode"), QStringLiteral("history_unscanned")},
                       {QStringLiteral("safeUserReason"), QStringLiteral("history_unscanned")},
                       {QStringLiteral("publicReasonCode"), QStringLiteral("history_unscanned")},
                       {QStringLiteral("adminReasonCode"), QStringLiteral("missing_scan_evidence")}};
}

// The user sees only the general virus_scan_error, while the reason and admin codes name the
// conflict. Unlike missing evidence, this result counts as terminal in isTerminalScanResult.
QJsonObject identityConflictEvidence()
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("error")},
                       {QStringLiteral("reasonCode"), QStringLiteral("virus_scan_identity_conflict")},
                       {QStringLiteral("safeUserReason"), QStringLiteral("virus_scan_error")},
                       {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_error")},
                       {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_identity_conflict")},
                       {QStringLiteral("evidence"), QJsonObject{{QStringLiteral("identityConflict"), true}}}};
}

// The newest record by (updated_at, id) that `where` selects, as evidence; the missing-evidence
// object when there is none.
QJsonObject latestRecord(QSqlDatabase db, const QString &where, const QVariantList &binds, const QString &errPrefix,
                         QString *err, bool *found = nullptr)
{
    // Reset first, because scanByTaskFile passes the same variable to two lookups and must not
    // read the first answer after the second.
    if (found)
        *found = false;
    // The conditions come from a few fixed texts, so the statement is kept prepared per text.
    const QByteArray sql =
        QStringLiteral("SELECT %1 FROM antivirus_scan_record WHERE %2 ORDER BY updated_at DESC, id DESC LIMIT 1")
            .arg(kScanColumns, where)
            .toUtf8();
    // sql is a named local because the query object receives a pointer into it, so the bytes have
    // to stay alive as long as q does.
    KivsCachedSql q(db, sql.constData(), binds);
    // A failed query gives an empty object and sets err, which is how callers tell it from the
    // missing-evidence object of a query that ran and found nothing. They have to look at err
    // before using the object.
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("%1:%2").arg(errPrefix, q.error()));
        return {};
    }
    if (!q.next())
        return missingEvidence();
    if (found)
        *found = true;
    // 35 must equal the number of columns in scanRecordColumns; a smaller number would drop fields
    // such as the engine version, which the clean gate requires.
    const QJsonObject row = scanRow(q.query(), 35);
    // The row has been copied into the object, so the cursor is released before withScanEvidence
    // runs its own queries on the same connection.
    q.finish();
    return withScanEvidence(db, row);
}

// Passes the gate's answer on. The HTTP status is written for both outcomes, but err only on
// refusal, so a passing call leaves the caller's text as it was.
bool decide(const QJsonObject &evidence, QString *err, int *status)
{
    QString code;
    int http = 200;
    const bool ok = KivsAntivirusService::requireScanClean(evidence, &code, &http);
    if (status)
        *status = http;
    if (!ok)
        kivsSetErr(err, code);
    return ok;
}

} // namespace

KivsAntivirusService::KivsAntivirusService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Looks in three steps: records under this file that contradict its identity, the file's own
// newest record, then a record of a sibling file. A query error gives an empty object with err
// set; no usable record gives the missing-evidence object. The first step must come first, since
// the second selects only fitting records and would never show a contradiction.
QJsonObject KivsAntivirusService::scanByTaskFile(qint64 filePk, QString *err) const
{
    qint64 taskPk = 0, tenantId = 0, contentObjectId = 0, size = 0;
    QString dstType, fileId, serverSha, clientSha;
    {
        KivsCachedSql q(m_db,
                  "SELECT f.task_pk, t.tenant_id, COALESCE(t.dst_type, ''), f.file_id, "
                                 "COALESCE(f.content_object_id, 0), COALESCE(f.size, 0), "
                                 "COALESCE(f.sha256_server, ''), COALESCE(f.sha256_client, '') "
                                 "FROM task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=? LIMIT 1",
                  {filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("antivirus_scan_lookup_failed:%1").arg(q.error()));
            return {};
        }
        if (!q.next())
            return missingEvidence();
        taskPk = q.value(0).toLongLong();
        tenantId = q.value(1).toLongLong();
        dstType = q.value(2).toString();
        fileId = q.value(3).toString();
        contentObjectId = q.value(4).toLongLong();
        size = q.value(5).toLongLong();
        serverSha = q.value(6).toString();
        clientSha = q.value(7).toString();
    }
    const QString rowIdText = QString::number(filePk);

    // A record under this file's row id that names another tenant, task or target makes every
    // record of the file suspect.
    {
        // Null columns are tested separately because comparing null with a value yields null in
        // SQL, not true, and such a record would slip through. A task_file record must name the
        // row id as its target. A library_file record must name the public file id, and only where
        // the task's destination type is library. For file 12 of task 5, a record with file_pk 12
        // and task_pk 6 is a conflict.
        KivsCachedSql q(m_db,
                  "SELECT 1 FROM antivirus_scan_record WHERE file_pk=? AND ("
                                 " tenant_id IS NULL OR tenant_id<>? OR task_pk IS NULL OR task_pk<>?"
                                 " OR COALESCE(target_type, '') NOT IN ('task_file', 'library_file')"
                                 " OR (target_type='task_file' AND COALESCE(target_id, '')<>?)"
                                 " OR (target_type='library_file' AND (?<>'library' OR COALESCE(target_id, '')<>?))"
                                 ") LIMIT 1",
                  {filePk, tenantId, taskPk, rowIdText, dstType, fileId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("antivirus_scan_identity_lookup_failed:%1").arg(q.error()));
            return {};
        }
        if (q.next())
            return identityConflictEvidence();
    }

    bool found = false;
    QString lookupErr;
    // Repeats the identity rules as positive conditions, so the binds are the same six values in
    // the same order as above. A change to one query has to be made in the other.
    const QJsonObject own = latestRecord(
        m_db,
        QStringLiteral("file_pk=? AND tenant_id=? AND task_pk=? AND ((target_type='task_file' AND target_id=?) OR "
                       "(target_type='library_file' AND ?='library' AND target_id=?))"),
        {filePk, tenantId, taskPk, rowIdText, dstType, fileId},
        QStringLiteral("antivirus_scan_lookup_failed"), &lookupErr, &found);
    if (!lookupErr.isEmpty()) {
        kivsSetErr(err, lookupErr);
        return {};
    }
    // The file's own record wins whatever its status. An infected or failed scan of this file is
    // therefore never replaced by a sibling's clean one.
    if (found)
        return own;

    // A sibling file of the same content object scanned on this node under the same frozen epoch.
    if (contentObjectId <= 0)
        return missingEvidence();
    QString epoch;
    {
        // Only a plan whose virus stage applies gives an epoch. Without one there is nothing to
        // compare a sibling's policy fingerprint with, and the file counts as unscanned.
        KivsSql q(m_db,
                  QStringLiteral("SELECT COALESCE(p.configuration_epoch, '') FROM file_security_processing_plan p "
                                 "JOIN file_security_processing_plan_stage s ON s.plan_pk=p.id "
                                 "WHERE p.task_pk=? AND p.file_pk=? AND s.step_key='virus' AND s.applicable=1 LIMIT 1"),
                  {taskPk, filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("antivirus_shared_scan_lookup_failed:%1").arg(q.error()));
            return {};
        }
        if (q.next())
            epoch = q.value(0).toString();
    }
    if (epoch.isEmpty() || m_config.nodeId.isEmpty())
        return missingEvidence();
    // The same preference as in the clone check: the client's digest serves only when the server
    // has none.
    const QString contentSha = serverSha.isEmpty() ? clientSha : serverSha;
    // The status is not filtered, so the newest matching sibling record decides, and an infected
    // one refuses this file too. The length test keeps a record without a full digest from
    // matching when this file has none either. The returned object carries the sibling's scanId,
    // filePk and targetId, not those of the file asked about.
    const QJsonObject shared = latestRecord(
        m_db,
        QStringLiteral("target_type='task_file' AND tenant_id=? AND file_size=? AND policy_fingerprint=? "
                       "AND COALESCE(executor_node_id, '')<>'' AND executor_node_id=? AND LENGTH(sha256)=64 "
                       "AND LOWER(sha256)=LOWER(?) AND file_pk IN (SELECT id FROM task_file WHERE content_object_id=?)"),
        {tenantId, size, epoch, m_config.nodeId, contentSha, contentObjectId},
        QStringLiteral("antivirus_shared_scan_lookup_failed"), &lookupErr, &found);
    if (!lookupErr.isEmpty()) {
        kivsSetErr(err, lookupErr);
        return {};
    }
    return shared;
}

// Finds records by where the content is stored, whatever kind of target they were made for.
// requireLibraryFileClean uses it as its second source. An empty object comes back only with err
// set.
QJsonObject KivsAntivirusService::scanByStorage(qint64 tenantId, const QString &storageKey, QString *err) const
{
    QString lookupErr;
    const QJsonObject o = latestRecord(m_db, QStringLiteral("tenant_id=? AND storage_key=?"), {tenantId, storageKey},
                                       QStringLiteral("antivirus_scan_lookup_failed"), &lookupErr);
    if (!lookupErr.isEmpty())
        kivsSetErr(err, lookupErr);
    return o;
}

// The target type is part of the condition, so a record of another kind that happens to carry the
// same material id is not taken as the attachment's scan.
QJsonObject KivsAntivirusService::scanByApprovalMaterial(qint64 tenantId, const QString &materialId,
                                                         QString *err) const
{
    QString lookupErr;
    const QJsonObject o = latestRecord(
        m_db, QStringLiteral("tenant_id=? AND material_id=? AND target_type='approval_material'"),
        {tenantId, materialId}, QStringLiteral("antivirus_scan_lookup_failed"), &lookupErr);
    if (!lookupErr.isEmpty())
        kivsSetErr(err, lookupErr);
    return o;
}

// Matches the public file id stored as target id, the same form in which scanByTaskFile expects
// library_file records.
QJsonObject KivsAntivirusService::scanByLibraryFile(qint64 tenantId, const QString &fileId, QString *err) const
{
    QString lookupErr;
    const QJsonObject o = latestRecord(
        m_db, QStringLiteral("tenant_id=? AND target_type='library_file' AND target_id=?"), {tenantId, fileId},
        QStringLiteral("antivirus_library_scan_lookup_failed"), &lookupErr);
    if (!lookupErr.isEmpty())
        kivsSetErr(err, lookupErr);
    return o;
}

// Decides from the evidence object alone, without a query. Clean needs proof of the scanner's
// versions, skipped needs a frozen policy decision, and everything else is refused. A missing or
// non-string status counts as an error, so an empty object does not pass.
bool KivsAntivirusService::requireScanClean(const QJsonObject &evidence, QString *err, int *status)
{
    const QJsonValue statusValue = evidence.value(QStringLiteral("status"));
    const QString canonical =
        statusValue.isString() ? kivsantivirus::canonicalStatus(statusValue.toString()) : QStringLiteral("error");
    if (canonical == QLatin1String("clean")) {
        // A clean record without engine version, signature version or signature date is refused
        // with 409 and the general virus_scan_error. A date of 0, the value scanRecordRow gives a
        // null column, is treated as missing.
        if (!evidence.value(QStringLiteral("engineVersion")).toString().trimmed().isEmpty()
            && !evidence.value(QStringLiteral("signatureVersion")).toString().trimmed().isEmpty()
            && evidence.value(QStringLiteral("signatureDatabaseUpdatedAt")).toInteger() > 0) {
            if (status)
                *status = 200;
            return true;
        }
        kivsSetErr(err, QStringLiteral("virus_scan_error"));
        if (status)
            *status = 409;
        return false;
    }
    if (canonical == QLatin1String("skipped")) {
        const QJsonObject details = evidence.value(QStringLiteral("evidence")).toObject();
        const QString source = details.value(QStringLiteral("policySource")).toString();
        // The defaults lean towards refusal: a missing policyFrozen reads as false and a missing
        // policyApplicable as true. A skip passes only if the details say outright that the policy
        // was frozen and did not apply, and name one of the two known sources.
        if (details.value(QStringLiteral("policyFrozen")).toBool(false)
            && !details.value(QStringLiteral("policyApplicable")).toBool(true)
            && (source == QLatin1String("file_security_processing_plan")
                || source == QLatin1String("approval_material_creation"))) {
            if (status)
                *status = 200;
            return true;
        }
    }
    // The record's own user reason is preferred, and one is derived only when the field is absent
    // or not a string. Infected content gives 403; pending, error and an unproven skip give 409.
    const QJsonValue safe = evidence.value(QStringLiteral("safeUserReason"));
    kivsSetErr(err, safe.isString()
                        ? safe.toString()
                        : safeUserReason(canonical, evidence.value(QStringLiteral("reasonCode")).toString()));
    if (status)
        *status = canonical == QLatin1String("infected") ? 403 : 409;
    return false;
}

namespace {

// A gate's answer from the evidence a lookup found: a failed lookup refuses with 500 and its error.
bool decideOnLookup(const QJsonObject &e, const QString &lookupErr, QString *err, int *status, QJsonObject *evidence)
{
    // The lookup error is tested first because the object is empty in that case, and deciding on
    // it would report a refused scan with 409 instead of a failed query with 500. The evidence
    // output is left untouched here.
    if (!lookupErr.isEmpty()) {
        kivsSetErr(err, lookupErr);
        if (status)
            *status = 500;
        return false;
    }
    // Handed out before the decision, so a refused caller can still see which record was the
    // reason.
    if (evidence)
        *evidence = e;
    return decide(e, err, status);
}

} // namespace

// Also accepts a sibling's record of the same content, through scanByTaskFile. Possible statuses
// are 200, 403 for infected, 409 for other refusals and 500 for a failed query.
bool KivsAntivirusService::requireTaskFileClean(qint64 filePk, QString *err, int *status, QJsonObject *evidence) const
{
    QString lookupErr;
    const QJsonObject e = scanByTaskFile(filePk, &lookupErr);
    return decideOnLookup(e, lookupErr, err, status, evidence);
}

bool KivsAntivirusService::requireStorageClean(qint64 tenantId, const QString &storageKey, QString *err, int *status,
                                               QJsonObject *evidence) const
{
    // An empty key names no stored content. It is refused before the lookup, which could otherwise
    // match records that carry no storage key and answer with the verdict on something else.
    if (storageKey.isEmpty()) {
        kivsSetErr(err, QStringLiteral("file_content_unavailable"));
        if (status)
            *status = 409;
        return false;
    }
    QString lookupErr;
    const QJsonObject e = scanByStorage(tenantId, storageKey, &lookupErr);
    return decideOnLookup(e, lookupErr, err, status, evidence);
}

bool KivsAntivirusService::requireApprovalMaterialClean(qint64 tenantId, const QString &materialId, QString *err,
                                                        int *status, QJsonObject *evidence) const
{
    QString lookupErr;
    const QJsonObject e = scanByApprovalMaterial(tenantId, materialId, &lookupErr);
    return decideOnLookup(e, lookupErr, err, status, evidence);
}

// Asks for the library file's own record first and falls back to the record of its stored content.
// It does not use decideOnLookup because up to three queries can fail before there is evidence to
// decide on.
bool KivsAntivirusService::requireLibraryFileClean(qint64 tenantId, const QString &fileId, QString *err, int *status,
                                                   QJsonObject *evidence) const
{
    const auto fail = [&](const QString &code) {
        kivsSetErr(err, code);
        if (status)
            *status = 500;
        return false;
    };
    QString lookupErr;
    QJsonObject e = scanByLibraryFile(tenantId, fileId, &lookupErr);
    if (!lookupErr.isEmpty())
        return fail(lookupErr);
    // The fallback is for files with no record at all. A library record that is infected, pending
    // or failed has another reason code and stands, so a clean storage record cannot override it.
    if (e.value(QStringLiteral("reasonCode")).toString() == QLatin1String("history_unscanned")) {
        QString key;
        {
            KivsSql q(m_db,
                      QStringLiteral("SELECT COALESCE(storage_key, '') FROM file_library WHERE tenant_id=? AND file_id=? "
                                     "LIMIT 1"),
                      {tenantId, fileId});
            if (!q.ok())
                return fail(QStringLiteral("antivirus_library_identity_lookup_failed:%1").arg(q.error()));
            // If the library row is gone or has no storage key, the key stays empty, the missing
            // evidence is kept, and the gate refuses with 409.
            if (q.next())
                key = q.value(0).toString();
        }
        if (!key.isEmpty()) {
            const QJsonObject e2 = scanByStorage(tenantId, key, &lookupErr);
            if (!lookupErr.isEmpty())
                return fail(lookupErr);
            // The storage answer replaces the first one only when it found a record, whatever its
            // verdict.
            if (e2.value(QStringLiteral("reasonCode")).toString() != QLatin1String("history_unscanned"))
                e = e2;
        }
    }
    if (evidence)
        *evidence = e;
    return decide(e, err, status);
}

// Tells whether the scan has reached a final answer, which is not the same as a pass: infected,
// skipped and most errors are final too. An empty object, as a failed lookup returns, also counts
// as a final error, so the lookup's err has to be checked before the object is passed here.
bool KivsAntivirusService::isTerminalScanResult(const QJsonObject &evidence)
{
    const QJsonValue v = evidence.value(QStringLiteral("status"));
    const QString canonical = v.isString() ? kivsantivirus::canonicalStatus(v.toString()) : QStringLiteral("error");
    if (canonical == QLatin1String("pending") || canonical == QLatin1String("scanning"))
        return false;
    // Two errors mean that no verdict on the content was reached: no record exists, or the content
    // was unavailable before the scan. Any other reason, virus_scan_terminal_conflict for example,
    // is final.
    if (canonical == QLatin1String("error")) {
        const QString reason = evidence.value(QStringLiteral("reasonCode")).toString();
        return reason != QLatin1String("history_unscanned")
               && reason != QLatin1String("virus_scan_pre_scan_content_unavailable");
    }
    return true;
}
