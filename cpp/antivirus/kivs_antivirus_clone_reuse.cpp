// Scan reuse for clone deliveries. A clone's file names the very content object the source file
// names, so the source's clean verdict covers it, provided the verdict is complete, is the
// latest, was reached on this node under the source plan, and the two plans ask for the same
// antivirus configuration. The file is never scanned again here: anything short of that proof is
// refused, and the clone delivery gives up.
#include "antivirus/kivs_antivirus_scans.h"

#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "db/kivs_db_sql.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// Returns false in every case, so that a failed check can set its code and leave in one statement.
bool refuse(QString *err, const QString &code)
{
    kivsSetErr(err, code);
    return false;
}

// One side of the pair, as its task and task_file rows give it. The default zeros and empty
// strings fail the comparison in loadSameContent, so an identity that was never filled cannot
// count as a match.
struct FileIdentity {
    QString corpId;
    qint64 tenantId = 0;
    QString taskId;
    QString localNode;
    QString srcNode;
    qint64 contentObjectId = 0;
    qint64 size = 0;
    QString sha256;
    QString name;
    QString fileId;
};

// Reads ten consecutive columns starting at the given index, in the order the column list in
// loadSameContent names them. With a start of 10, the tenant id comes from column 11 and the file
// id from column 19. A column added to that list shifts the second start as well.
void readIdentity(KivsSql &q, int at, FileIdentity *f)
{
    f->corpId = q.value(at).toString();
    f->tenantId = q.value(at + 1).toLongLong();
    f->taskId = q.value(at + 2).toString();
    f->localNode = q.value(at + 3).toString();
    f->srcNode = q.value(at + 4).toString();
    f->contentObjectId = q.value(at + 5).toLongLong();
    f->size = q.value(at + 6).toLongLong();
    f->sha256 = q.value(at + 7).toString().trimmed();
    f->name = q.value(at + 8).toString();
    f->fileId = q.value(at + 9).toString();
}

// Text that does not parse, or parses to something other than an object, gives false in ok and an
// empty object. Callers need the flag because a valid "{}" gives an empty object too.
QJsonObject parsedObject(const QString &text, bool *ok)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
    *ok = pe.error == QJsonParseError::NoError && doc.isObject();
    return doc.object();
}

// The two task files of a clone delivery.
struct CloneScanPair {
    // The pair is filled by position and all four values have the same type, so the compiler will
    // not notice swapped fields. The order is source task, source file, target task, target file.
    qint64 sourceTaskPk = 0;
    qint64 sourceFilePk = 0;
    qint64 targetTaskPk = 0;
    qint64 targetFilePk = 0;
};

// Both files hold the same content on this node: one content object, size and digest.
bool loadSameContent(QSqlDatabase db, const QString &nodeId, const CloneScanPair &pair, FileIdentity *src,
                     FileIdentity *dst, QString *err)
{
    // The column list is written once for the source and turned into the target's by replacing the
    // aliases "t." and "f.". The replacement is plain text, so a column or alias that ends in
    // either pattern would be rewritten too. The digest computed by the server is preferred, and
    // the client's is used only where the server's is null or empty.
    const QString side = QStringLiteral(
        "t.corp_id, t.tenant_id, t.task_id, t.local_node, t.src_node, COALESCE(f.content_object_id, 0), f.size, "
        "CASE WHEN f.sha256_server IS NULL OR f.sha256_server='' THEN f.sha256_client ELSE f.sha256_server END, "
        "f.name, f.file_id");
    // The target file is bound first because its placeholder stands in the JOIN, ahead of the
    // three in the WHERE clause. The query also ties each file to the task the caller named, so a
    // file id given with the wrong task finds no row and is refused as missing.
    KivsSql ids(db,
                QStringLiteral("SELECT %1, %2 FROM task_file f JOIN task t ON t.id=f.task_pk "
                               "JOIN task_file f2 ON f2.id=? JOIN task t2 ON t2.id=f2.task_pk "
                               "WHERE f.id=? AND t.id=? AND t2.id=? LIMIT 1")
                    .arg(side, QString(side).replace(QLatin1String("t."), QLatin1String("t2."))
                                   .replace(QLatin1String("f."), QLatin1String("f2."))),
                {pair.targetFilePk, pair.sourceFilePk, pair.sourceTaskPk, pair.targetTaskPk});
    if (!ids.ok())
        return refuse(err, QStringLiteral("clone_scan_reuse_identity_query_failed:%1").arg(ids.error()));
    if (!ids.next())
        return refuse(err, QStringLiteral("clone_scan_reuse_identity_missing"));
    readIdentity(ids, 0, src);
    readIdentity(ids, 10, dst);
    ids.finish();

    // Equal values are not enough, since two empty or zero fields are equal as well; hence the
    // tests for non-empty and above zero. A file of size 0 is therefore never reused. Both files
    // must also belong to this node, share corporation, tenant and source node, and carry
    // well-formed digests, which are compared without regard to letter case.
    const bool sameContent = !src->corpId.isEmpty() && src->corpId == dst->corpId && src->tenantId > 0
                             && src->tenantId == dst->tenantId && !src->localNode.isEmpty()
                             && src->localNode == dst->localNode && src->localNode == nodeId
                             && !src->srcNode.isEmpty() && src->srcNode == dst->srcNode && src->contentObjectId > 0
                             && src->contentObjectId == dst->contentObjectId && src->size > 0 && src->size == dst->size
                             && kivIsSha256Hex(src->sha256) && kivIsSha256Hex(dst->sha256)
                             && src->sha256.compare(dst->sha256, Qt::CaseInsensitive) == 0;
    if (!sameContent)
        return refuse(err, QStringLiteral("clone_scan_reuse_content_identity_mismatch"));

    return true;
}

// The virus stages both plans froze.
struct CloneVirusPlans {
    // The two epochs may differ, because each plan was frozen on its own. Only the configurations
    // have to be equal. The source epoch is later used to check the old verdict, and the target
    // epoch labels the new record.
    QString sourceEpoch;
    QString targetEpoch;
    QJsonObject sourceConfig;
    QJsonObject targetConfig;
};

// Both plans froze the same applicable virus stage configuration.
bool loadSameVirusPolicy(QSqlDatabase db, const CloneScanPair &pair, CloneVirusPlans *out, QString *err)
{
    // The target's ids are bound first because its plan is joined before the WHERE clause that
    // selects the source's. Inner joins mean that a missing plan or a missing virus stage on
    // either side gives no row, which is refused as clone_scan_reuse_plan_missing.
    KivsSql plans(db,
                  QStringLiteral("SELECT TRIM(COALESCE(sp.configuration_epoch, '')), ss.applicable, "
                                 "ss.stage_configuration_json, TRIM(COALESCE(tp.configuration_epoch, '')), "
                                 "ts.applicable, ts.stage_configuration_json "
                                 "FROM file_security_processing_plan sp "
                                 "JOIN file_security_processing_plan_stage ss ON ss.plan_pk=sp.id AND ss.step_key='virus' "
                                 "JOIN file_security_processing_plan tp ON tp.task_pk=? AND tp.file_pk=? "
                                 "JOIN file_security_processing_plan_stage ts ON ts.plan_pk=tp.id AND ts.step_key='virus' "
                                 "WHERE sp.task_pk=? AND sp.file_pk=? LIMIT 1"),
                  {pair.targetTaskPk, pair.targetFilePk, pair.sourceTaskPk, pair.sourceFilePk});
    if (!plans.ok())
        return refuse(err, QStringLiteral("clone_scan_reuse_plan_query_failed:%1").arg(plans.error()));
    if (!plans.next())
        return refuse(err, QStringLiteral("clone_scan_reuse_plan_missing"));
    out->sourceEpoch = plans.value(0).toString();
    out->targetEpoch = plans.value(3).toString();
    bool sourceConfigOk = false, targetConfigOk = false;
    out->sourceConfig = parsedObject(plans.value(2).toString(), &sourceConfigOk);
    out->targetConfig = parsedObject(plans.value(5).toString(), &targetConfigOk);
    // Two empty configurations would compare as equal, so emptiness is ruled out first. The
    // comparison is made on parsed objects, so the order of keys and the spacing in the stored
    // text make no difference, while a differing value at any depth does.
    const bool samePolicy = !out->sourceEpoch.isEmpty() && !out->targetEpoch.isEmpty() && plans.value(1).toInt() != 0
                            && plans.value(4).toInt() != 0 && sourceConfigOk && targetConfigOk
                            && !out->sourceConfig.isEmpty() && !out->targetConfig.isEmpty()
                            && out->sourceConfig == out->targetConfig;
    plans.finish();
    if (!samePolicy)
        return refuse(err, QStringLiteral("clone_scan_reuse_virus_policy_incompatible"));

    return true;
}

// The source's latest scan record, as the reuse copies it.
struct SourceScanRecord {
    // The columns are kept next to the parsed details because loadCleanSourceRecord checks one
    // against the other. Reason codes, signature and executor process are carried along so that
    // the clone's record can show where its verdict came from.
    qint64 recordId = 0;
    qint64 recordSize = 0;
    QString recordSha, recordStatus, provider, signature, reasonCode;
    QJsonObject details;
    QString scanMode, engineVersion, signatureVersion;
    qint64 signatureDbUpdatedAt = 0;
    QString fingerprint, executorNode, executorProcess, publicReason, adminReason, storageKey;
};

// The source's latest record must be a complete clean verdict under the source plan, on this node.
bool loadCleanSourceRecord(QSqlDatabase db, const CloneScanPair &pair, const FileIdentity &src,
                           const QString &sourceEpoch, SourceScanRecord *r, QString *err)
{
    // The status is not part of the condition, so the newest record decides whatever it says. If a
    // clean record is followed by an error record, the error is what gets examined, and the reuse
    // is refused. Equal update times are settled by the higher id.
    KivsSql rec(db,
                QStringLiteral("SELECT id, COALESCE(file_size, 0), TRIM(COALESCE(sha256, '')), "
                               "LOWER(TRIM(COALESCE(status, ''))), TRIM(COALESCE(provider, '')), "
                               "COALESCE(signature, ''), COALESCE(reason_code, ''), COALESCE(details_json, ''), "
                               "TRIM(COALESCE(scan_mode, '')), TRIM(COALESCE(engine_version, '')), "
                               "TRIM(COALESCE(signature_version, '')), COALESCE(signature_db_updated_at, 0), "
                               "TRIM(COALESCE(policy_fingerprint, '')), TRIM(COALESCE(executor_node_id, '')), "
                               "COALESCE(executor_process_id, ''), COALESCE(public_reason_code, ''), "
                               "COALESCE(admin_reason_code, ''), TRIM(COALESCE(storage_key, '')) "
                               "FROM antivirus_scan_record WHERE corp_id=? AND tenant_id=? AND target_type='task_file' "
                               "AND target_id=? AND task_pk=? AND file_pk=? ORDER BY updated_at DESC, id DESC LIMIT 1"),
                {src.corpId, src.tenantId, QString::number(pair.sourceFilePk), pair.sourceTaskPk, pair.sourceFilePk});
    if (!rec.ok())
        return refuse(err, QStringLiteral("clone_scan_reuse_source_lookup_failed:%1").arg(rec.error()));
    if (!rec.next())
        return refuse(err, QStringLiteral("clone_scan_reuse_source_missing"));
    r->recordId = rec.value(0).toLongLong();
    r->recordSize = rec.value(1).toLongLong();
    r->recordSha = rec.value(2).toString();
    r->recordStatus = rec.value(3).toString();
    r->provider = rec.value(4).toString();
    r->signature = rec.value(5).toString();
    r->reasonCode = rec.value(6).toString();
    bool detailsOk = false;
    r->details = parsedObject(rec.value(7).toString(), &detailsOk);
    r->scanMode = rec.value(8).toString();
    r->engineVersion = rec.value(9).toString();
    r->signatureVersion = rec.value(10).toString();
    r->signatureDbUpdatedAt = rec.value(11).toLongLong();
    r->fingerprint = rec.value(12).toString();
    r->executorNode = rec.value(13).toString();
    r->executorProcess = rec.value(14).toString();
    r->publicReason = rec.value(15).toString();
    r->adminReason = rec.value(16).toString();
    r->storageKey = rec.value(17).toString();
    rec.finish();

    const SourceScanRecord &c = *r;
    const auto detailText = [&](const char *key) { return c.details.value(QLatin1String(key)).toString().trimmed(); };
    // A missing or non-numeric detail reads as 0. That cannot pass for a real value below: the
    // source size was already required to be above 0, and the signature date is required to be so
    // as well. The way through double is exact for integers up to 2 to the 53rd.
    const auto detailInt = [&](const char *key) {
        return static_cast<qint64>(c.details.value(QLatin1String(key)).toDouble());
    };
    const QString detailSha = detailText("contentSha256");
    // The facts are stored twice, in columns and in the details, and both must agree with each
    // other and with the source file. The fingerprint and the configuration epoch must both equal
    // the source plan's epoch, so a clean verdict reached under an earlier plan fails here even
    // when its content matches.
    const bool complete =
        detailsOk && c.recordId > 0 && c.recordSize == src.size && detailInt("contentSize") == src.size
        && kivIsSha256Hex(c.recordSha) && kivIsSha256Hex(detailSha)
        && c.recordSha.compare(src.sha256, Qt::CaseInsensitive) == 0
        && detailSha.compare(src.sha256, Qt::CaseInsensitive) == 0 && c.recordStatus == QLatin1String("clean")
        && detailText("canonicalResult").toLower() == QLatin1String("clean") && !c.provider.isEmpty()
        && !c.scanMode.isEmpty() && !c.engineVersion.isEmpty() && !c.signatureVersion.isEmpty() && !c.fingerprint.isEmpty()
        && !c.executorProcess.isEmpty() && !c.storageKey.isEmpty() && c.signatureDbUpdatedAt > 0
        && !detailText("configurationEpoch").isEmpty() && detailText("configurationEpoch") == sourceEpoch
        && c.fingerprint == sourceEpoch && c.executorNode == src.localNode && detailText("provider") == c.provider
        && detailText("mode") == c.scanMode && detailText("engineVersion") == c.engineVersion
        && detailText("signatureVersion") == c.signatureVersion
        && detailInt("signatureDatabaseUpdatedAt") == c.signatureDbUpdatedAt;
    if (!complete)
        return refuse(err, QStringLiteral("clone_scan_reuse_source_evidence_incomplete"));
    return true;
}


// The clone's record: the source's clean verdict, marked reused, under the clone's plan.
KivsAntivirusScanResult reusedResult(const SourceScanRecord &r, const CloneVirusPlans &plans,
                                     const CloneScanPair &pair, const FileIdentity &src, const FileIdentity &dst,
                                     const QString &nodeId)
{
    // Provider, mode, signature and versions stay those of the scan that really ran, since no
    // scanner was asked this time. The reason codes and the executor process are new and describe
    // the act of reuse.
    KivsAntivirusScanResult reused;
    reused.status = QStringLiteral("clean");
    reused.provider = r.provider;
    reused.scanMode = r.scanMode;
    reused.signature = r.signature;
    reused.reasonCode = QStringLiteral("virus_scan_reused");
    reused.safeUserReason =
        KivsAntivirusService::safeUserReason(QStringLiteral("clean"), QStringLiteral("virus_scan_reused"));
    reused.publicReasonCode = QStringLiteral("virus_scan_clean");
    reused.adminReasonCode = QStringLiteral("virus_scan_reused");
    reused.engineVersion = r.engineVersion;
    reused.signatureVersion = r.signatureVersion;
    reused.signatureDatabaseUpdatedAt = r.signatureDbUpdatedAt;
    // The record is filed under the clone's own epoch, not the source's. Lookups that match
    // policy_fingerprint with a file's plan epoch, as the sibling lookup in scanByTaskFile does,
    // would otherwise not connect it with the clone's plan.
    reused.policyFingerprint = plans.targetEpoch;
    reused.executorProcessId = kivsantivirus::processInstanceId(nodeId);
    reused.actorType = QStringLiteral("system");
    reused.reusedFromScanId = r.recordId;
    // Starts from all of the source's details, so keys not replaced below survive. contentSha256
    // and contentSize are among them and hold for the clone too, because loadSameContent found
    // both files equal in digest and size.
    QJsonObject d = r.details;
    // Fields that must speak for the clone are replaced, and the source's own codes and executor
    // move to keys that begin with "source". If the source was scanned under epoch A and the clone
    // is planned under B, configurationEpoch becomes B and sourceVirusPlanEpoch keeps A.
    const QJsonObject over{
        {QStringLiteral("canonicalResult"), QStringLiteral("clean")},
        {QStringLiteral("scanStatus"), QStringLiteral("clean")},
        {QStringLiteral("provider"), r.provider},
        {QStringLiteral("mode"), r.scanMode},
        {QStringLiteral("engineVersion"), r.engineVersion},
        {QStringLiteral("signatureVersion"), r.signatureVersion},
        {QStringLiteral("signatureDatabaseUpdatedAt"), double(r.signatureDbUpdatedAt)},
        {QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_clean")},
        {QStringLiteral("adminReasonCode"), QStringLiteral("virus_scan_reused")},
        {QStringLiteral("configurationEpoch"), plans.targetEpoch},
        {QStringLiteral("policyFingerprint"), plans.targetEpoch},
        {QStringLiteral("reusedFromScanId"), double(r.recordId)},
        {QStringLiteral("sourceTaskPk"), double(pair.sourceTaskPk)},
        {QStringLiteral("sourceFilePk"), double(pair.sourceFilePk)},
        {QStringLiteral("contentObjectId"), double(src.contentObjectId)},
        {QStringLiteral("targetTaskPk"), double(pair.targetTaskPk)},
        {QStringLiteral("targetFilePk"), double(pair.targetFilePk)},
        {QStringLiteral("reuseReason"), QStringLiteral("clone_content_identity")},
        {QStringLiteral("sourceVirusPlanEpoch"), plans.sourceEpoch},
        {QStringLiteral("targetVirusPlanEpoch"), plans.targetEpoch},
        {QStringLiteral("sourceReasonCode"), r.reasonCode},
        {QStringLiteral("sourcePublicReasonCode"), r.publicReason},
        {QStringLiteral("sourceAdminReasonCode"), r.adminReason},
        {QStringLiteral("sourceExecutorNodeId"), r.executorNode},
        {QStringLiteral("sourceExecutorProcessId"), r.executorProcess},
        {QStringLiteral("sourceStorageKey"), r.storageKey},
        {QStringLiteral("sourceTaskId"), src.taskId},
        {QStringLiteral("sourceFileId"), src.fileId},
        {QStringLiteral("targetTaskId"), dst.taskId},
        {QStringLiteral("targetFileId"), dst.fileId},
    };
    for (auto it = over.begin(); it != over.end(); ++it)
        d.insert(it.key(), it.value());
    reused.details = d;

    return reused;
}

} // namespace

// Proves the reuse, then writes it in the same claim, scanning, finish sequence as a real scan,
// and last records the virus step as done for the target. Each failure returns false with a code
// in err. Nothing is rolled back here, so a false result may come after the scan record was
// already written.
bool KivsAntivirusScans::reuseTaskFileScanForClone(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk,
                                                   qint64 targetFilePk, QString *err) const
{
    if (sourceTaskPk <= 0 || sourceFilePk <= 0 || targetTaskPk <= 0 || targetFilePk <= 0)
        return refuse(err, QStringLiteral("clone_scan_reuse_identity_invalid"));
    const CloneScanPair pair{sourceTaskPk, sourceFilePk, targetTaskPk, targetFilePk};
    FileIdentity src, dst;
    CloneVirusPlans plans;
    SourceScanRecord record;
    // The order matters: loadSameContent fills src, whose size, digest and node the record is
    // checked against, and loadSameVirusPolicy fills the source epoch that the record must carry.
    // The chain stops at the first refusal, so err keeps that check's code.
    if (!loadSameContent(m_db, m_config.nodeId, pair, &src, &dst, err) || !loadSameVirusPolicy(m_db, pair, &plans, err)
        || !loadCleanSourceRecord(m_db, pair, src, plans.sourceEpoch, &record, err))
        return false;
    // The policy check showed that the plans agree with each other; this one ties them to the scan
    // that ran. If the plans name one scan mode and the record was made in another, the verdict
    // does not answer what the plan asks for, and the reuse is refused.
    const auto planNames = [&](const QJsonObject &configuration) {
        return configuration.value(QStringLiteral("providerKey")).toString().trimmed() == record.provider
               && configuration.value(QStringLiteral("configSummary")).toObject().value(QStringLiteral("mode"))
                          .toString()
                          .trimmed()
                      == record.scanMode;
    };
    if (!planNames(plans.sourceConfig) || !planNames(plans.targetConfig))
        return refuse(err, QStringLiteral("clone_scan_reuse_provider_incompatible"));
    const KivsAntivirusScanResult reused = reusedResult(record, plans, pair, src, dst, m_config.nodeId);
    const QString &storageKey = record.storageKey;
    const qint64 recordId = record.recordId;

    qint64 scanId = 0;
    KivsAntivirusScanResult claimed;
    // Corporation and tenant are taken from the source, which is the same as the target's after
    // loadSameContent. The file name falls back to the source's when the clone has none. The actor
    // is the system, identified by the clone's task id and file id joined with a colon.
    if (!m_records.claimScan({src.corpId, src.tenantId, QStringLiteral("task_file"), QString::number(targetFilePk),
                              targetTaskPk, targetFilePk, QString(), storageKey,
                              dst.name.isEmpty() ? src.name : dst.name, dst.size, dst.sha256, QStringLiteral("system"),
                              QStringLiteral("%1:%2").arg(dst.taskId, dst.fileId)},
                             reused, &scanId, err, &claimed))
        return false;
    // The new record's id exists only after the claim, so it could not be part of reusedResult. It
    // is added to the claimed result before finishScan stores the details.
    const QJsonObject scanIds{{QStringLiteral("scanId"), double(scanId)},
                          {QStringLiteral("reusedFromScanId"), double(recordId)},
                          {QStringLiteral("targetTaskPk"), double(targetTaskPk)},
                          {QStringLiteral("targetFilePk"), double(targetFilePk)}};
    for (auto it = scanIds.begin(); it != scanIds.end(); ++it)
        claimed.details.insert(it.key(), it.value());
    if (!m_records.markScanScanning(scanId, err))
        return false;
    KivsAntivirusScanResult stored;
    if (!m_records.finishScan(scanId, claimed, err, &stored))
        return false;
    // The step below records stored.details as its evidence, and that object was filled by
    // finishScan. Setting the ids again makes sure that the evidence names this record and its
    // source.
    for (auto it = scanIds.begin(); it != scanIds.end(); ++it)
        stored.details.insert(it.key(), it.value());
    // This comes last so that the step is reported done only after a finished scan record exists
    // to support it.
    if (!KivsSecurityPipelineService(m_config, m_db)
             .recordStepDone(targetTaskPk, targetFilePk, QStringLiteral("virus"), QStringLiteral("virus_scan_clean"),
                             stored.details))
        return refuse(err, QStringLiteral("clone_scan_reuse_security_fact_failed"));
    return true;
}
