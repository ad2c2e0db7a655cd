// Migration steps 72 -> 76: repairs of the content ledger against the volumes, archive capture
// repair, clean-up run job columns and the antivirus scan record rebuild.
#include "db/kivs_db.h"
#include "db/kivs_db_migration_steps.h"
#include "db/kivs_db_migration_support.h"

#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

namespace kivsmig {

namespace {

const char *kQuotaRepair =
    "UPDATE tenant_storage_policy SET quota_bytes=MAX(1073741824, (((COALESCE((SELECT SUM(a.physical_size) FROM "
    "content_artifact a WHERE a.tenant_id=tenant_storage_policy.tenant_id AND a.physical_accounting='file' AND "
    "a.state<>'deleted'), 0) + COALESCE((SELECT SUM(am.original_size) FROM approval_material am WHERE "
    "am.tenant_id=tenant_storage_policy.tenant_id AND am.material_kind='attachment' AND am.content_b64 IS NOT NULL), "
    "0)) * 12 + 9) / 10 + 1073741823) / 1073741824 * 1073741824), updated_at=? WHERE created_at=updated_at";

// The canonical cipher artifact of a crypto row `c`: same object as its legacy cipher artifact,
// another id, the crypto row's path without leading "/" and an empty external path.
const char *kCanonicalCipher =
    "SELECT n.id FROM content_artifact n JOIN content_artifact l ON l.artifact_id='legacy-cipher:' || c.file_pk WHERE "
    "n.content_object_id=l.content_object_id AND n.artifact_type='cipher' AND n.id<>l.id AND "
    "n.relative_path=LTRIM(c.cipher_rel_path, '/') AND n.external_path=''";

QStringList locatorRepairStatements()
{
    const QString canonical = QLatin1String(kCanonicalCipher);
    return {
        // 0
        QStringLiteral(
            "UPDATE OR IGNORE content_artifact SET relative_path=(SELECT CASE WHEN TRIM(COALESCE(c.cipher_rel_path, "
            "''))<>'' THEN LTRIM(c.cipher_rel_path, '/') ELSE 'task/' || t.src_node || '/tenant-' || t.tenant_id || "
            "'/' || t.task_id || '/' || tf.file_id || '/cipher/final.rado' END FROM task_file_crypto c JOIN task_file "
            "tf ON tf.id=c.file_pk JOIN task t ON t.id=tf.task_pk WHERE c.file_pk=content_artifact.file_pk), "
            "version=version+1, updated_at=? WHERE artifact_type='cipher' AND file_pk IS NOT NULL AND EXISTS (SELECT 1 "
            "FROM task_file_crypto c WHERE c.file_pk=content_artifact.file_pk)"),
        // 1
        QStringLiteral("UPDATE content_artifact SET relative_path=LTRIM(relative_path, '/'), version=version+1, "
                       "updated_at=? WHERE artifact_type='prepared' AND relative_path LIKE '/%'"),
        // 2
        QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state=CASE WHEN manifest_state IN "
                       "('committed','verified') THEN manifest_state ELSE 'verified' END, sole_retry_source=0, "
                       "version=version+1, updated_at=? WHERE artifact_id='legacy-final:' || file_pk AND "
                       "state<>'deleted' AND EXISTS (SELECT 1 FROM task_file_crypto c WHERE "
                       "c.file_pk=content_artifact.file_pk)"),
        // 3
        QStringLiteral("UPDATE task_file_crypto SET cipher_artifact_id=COALESCE((%1 AND c.id=task_file_crypto.id "
                       "ORDER BY n.id DESC LIMIT 1), cipher_artifact_id), updated_at=? WHERE "
                       "TRIM(COALESCE(cipher_rel_path, ''))<>''")
            .arg(QStringLiteral("SELECT n.id FROM task_file_crypto c JOIN content_artifact l ON "
                                "l.artifact_id='legacy-cipher:' || c.file_pk JOIN content_artifact n ON "
                                "n.content_object_id=l.content_object_id AND n.artifact_type='cipher' AND n.id<>l.id "
                                "AND n.relative_path=LTRIM(c.cipher_rel_path, '/') AND n.external_path='' WHERE 1")),
        // 4
        QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, deleted_at=COALESCE(deleted_at, "
                       "?), error_code=COALESCE(error_code, 'schema73_duplicate_cipher_locator'), version=version+1, "
                       "updated_at=? WHERE artifact_id='legacy-cipher:' || file_pk AND state<>'deleted' AND EXISTS "
                       "(SELECT 1 FROM task_file_crypto c WHERE c.file_pk=content_artifact.file_pk AND EXISTS (%1 AND "
                       "l.id=content_artifact.id))")
            .arg(canonical),
        // 5
        QStringLiteral("UPDATE content_artifact SET state='staging', manifest_state='building', version=version+1, "
                       "updated_at=? WHERE artifact_type='chunk' AND state='reclaimable' AND EXISTS (SELECT 1 FROM "
                       "task_file f JOIN task t ON t.id=f.task_pk WHERE f.id=content_artifact.file_pk AND f.status='E' "
                       "AND t.status<>'C')"),
        // 6
        QStringLiteral(
            "INSERT OR IGNORE INTO content_artifact(artifact_id, content_object_id, corp_id, tenant_id, file_pk, "
            "artifact_type, relative_path, volume_role, physical_size, sha256, manifest_state, state, "
            "sole_retry_source, created_at, updated_at, committed_at, verified_at, last_used_at) SELECT "
            "'legacy-chunk:' || tf.id, tf.content_object_id, t.corp_id, t.tenant_id, tf.id, 'chunk', 'task/' || "
            "t.src_node || '/tenant-' || t.tenant_id || '/' || t.task_id || '/' || tf.file_id || '/chunk', 'data', 0, "
            "NULL, CASE WHEN tf.status='C' OR t.status='C' THEN 'abandoned' ELSE 'building' END, CASE WHEN "
            "tf.status='C' OR t.status='C' THEN 'reclaimable' ELSE 'staging' END, 0, tf.created_at, tf.updated_at, "
            "tf.updated_at, NULL, tf.updated_at FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE "
            "tf.content_object_id IS NOT NULL AND (tf.status IN ('C','E') OR t.status IN ('C','E'))"),
        // 7
        QStringLiteral(
            "UPDATE file_library SET status='deleted', updated_at=? WHERE status NOT IN ('ready','deleted') AND "
            "content_object_id IS NOT NULL AND EXISTS (SELECT 1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE "
            "f.content_object_id=file_library.content_object_id AND t.dst_type='library' AND "
            "t.dst_address='library:' || file_library.file_id AND (f.status='C' OR t.status='C')) AND NOT EXISTS "
            "(SELECT 1 FROM task_file f JOIN task t ON t.id=f.task_pk WHERE "
            "f.content_object_id=file_library.content_object_id AND t.dst_type='library' AND "
            "t.dst_address='library:' || file_library.file_id AND f.status<>'C' AND t.status<>'C')"),
        // 8
        QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned', "
                       "sole_retry_source=0, version=version+1, updated_at=? WHERE state<>'deleted' AND EXISTS (SELECT "
                       "1 FROM file_library fl WHERE content_artifact.artifact_id='legacy-library-file:' || fl.id AND "
                       "fl.status<>'ready')"),
        // 9
        QStringLiteral("UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
                       "revoke_reason=COALESCE(revoke_reason, 'terminal_task'), updated_at=? WHERE reference_type IN "
                       "('sender','receiver','task') AND (active=1 OR revoke_reason IS NULL) AND (EXISTS (SELECT 1 FROM "
                       "task t WHERE t.id=content_reference.task_pk AND t.status='C') OR EXISTS (SELECT 1 FROM "
                       "task_file f WHERE f.id=content_reference.file_pk AND f.status='C'))"),
        // 10
        QStringLiteral("UPDATE content_reference SET active=0, revoked_at=COALESCE(revoked_at, ?), "
                       "revoke_reason=COALESCE(revoke_reason, 'library_not_ready'), updated_at=? WHERE "
                       "reference_type='library' AND (active=1 OR revoke_reason IS NULL) AND EXISTS (SELECT 1 FROM "
                       "file_library fl WHERE fl.content_object_id=content_reference.content_object_id AND "
                       "fl.file_id=content_reference.reference_key AND fl.status<>'ready')"),
        // 11
        QStringLiteral("UPDATE content_object SET state='reclaimable', updated_at=? WHERE state='active' AND NOT EXISTS "
                       "(SELECT 1 FROM content_reference r WHERE r.content_object_id=content_object.id AND r.active=1 "
                       "AND (r.expires_at IS NULL OR r.expires_at>?))"),
    };
}

int placeholders(const QString &sql)
{
    return sql.count(QLatin1Char('?'));
}

struct ArtifactRow {
    qint64 id = 0;
    QString artifactType, relativePath, externalPath, volumeRole, physicalAccounting, state;
    qint64 physicalSize = 0;
};

// Sum of the regular files below `dir`, leaving out hidden entries and symbolic links.
qint64 chunkDirectorySize(const QString &dir)
{
    qint64 total = 0;
    QDirIterator it(dir, QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot | QDir::NoSymLinks);
    while (it.hasNext()) {
        it.next();
        const QFileInfo fi = it.fileInfo();
        if (fi.isSymLink() || fi.fileName().startsWith(QLatin1Char('.')))
            continue;
        if (fi.isDir())
            total += chunkDirectorySize(fi.filePath());
        else if (fi.isFile())
            total += fi.size();
    }
    return total;
}

bool reconcileArtifactSizes(KivsDb &kdb, StepTx &tx, qint64 now)
{
    QSqlDatabase db = kdb.db();
    QList<ArtifactRow> rows;
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT id, artifact_type, relative_path, external_path, volume_role, "
                                   "physical_accounting, state, physical_size FROM content_artifact WHERE "
                                   "state<>'deleted' ORDER BY id")))
            return tx.fail(QStringLiteral("schema_migration_72_73_artifact_scan_failed"), q.lastError().text());
        while (q.next()) {
            ArtifactRow r;
            r.id = q.value(0).toLongLong();
            r.artifactType = q.value(1).toString();
            r.relativePath = q.value(2).toString();
            r.externalPath = q.value(3).toString();
            r.volumeRole = q.value(4).toString();
            r.physicalAccounting = q.value(5).toString();
            r.state = q.value(6).toString();
            r.physicalSize = q.value(7).toLongLong();
            rows << r;
        }
    }
    const QString dataRoot = kdb.config().dataRoot;
    const QString archive = archiveRoot(kdb.config());
    for (const ArtifactRow &r : rows) {
        if (r.physicalAccounting != QLatin1String("file"))
            continue;
        QString root, path;
        if (!r.relativePath.isEmpty()) {
            QString rel = QDir::fromNativeSeparators(r.relativePath.trimmed());
            while (rel.startsWith(QLatin1Char('/')))
                rel.remove(0, 1);
            rel = rel.isEmpty() ? QString() : QDir::cleanPath(rel);
            root = dataRoot;
            if (rel.isEmpty())
                path = root;
            else
                path = root.endsWith(QLatin1Char('/')) ? root + rel : root + QLatin1Char('/') + rel;
        } else {
            root = (r.volumeRole == QLatin1String("archive") && !archive.isEmpty()) ? archive : dataRoot;
            path = r.externalPath;
        }
        if (!isInsideManagedRoot(path, root))
            return tx.fail(QStringLiteral("schema_migration_72_73_artifact_path_outside_managed_root"),
                           QString::number(r.id));
        const QFileInfo fi(path);
        const bool chunk = r.artifactType == QLatin1String("chunk");
        const bool present = chunk ? fi.isDir() : fi.isFile();
        QString e;
        if (present) {
            const qint64 measured = chunk ? chunkDirectorySize(path) : fi.size();
            if (measured != r.physicalSize
                && !execBound(db,
                              QStringLiteral("UPDATE content_artifact SET physical_size=?, version=version+1, "
                                             "updated_at=? WHERE id=?"),
                              {measured, now, r.id}, &e))
                return tx.fail(QStringLiteral("schema_migration_72_73_artifact_size_repair_failed"), e);
            continue;
        }
        bool ok;
        if (r.state == QLatin1String("reclaimable")) {
            ok = execBound(db,
                           QStringLiteral("UPDATE content_artifact SET state='deleted', physical_size=0, "
                                          "deleted_at=COALESCE(deleted_at, ?), error_code=COALESCE(error_code, "
                                          "'schema73_missing_reclaimable'), version=version+1, updated_at=? WHERE id=? "
                                          "AND state='reclaimable'"),
                           {now, now, r.id}, &e);
        } else {
            ok = execBound(db,
                           QStringLiteral("UPDATE content_artifact SET state='unknown', manifest_state='unknown', "
                                          "physical_size=0, deleted_at=NULL, error_code=COALESCE(NULLIF(error_code, ''), "
                                          "'schema73_missing_protected_artifact'), version=version+1, updated_at=? "
                                          "WHERE id=? AND state<>'deleted'"),
                           {now, r.id}, &e);
        }
        if (!ok)
            return tx.fail(QStringLiteral("schema_migration_72_73_missing_artifact_repair_failed"), e);
    }
    return true;
}

} // namespace

bool migrate72To73(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    StepTx tx(db, err);
    if (!tx.begin(QStringLiteral("schema_migration_72_73_begin_failed")))
        return false;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QStringList repairs = locatorRepairStatements();
    for (int i = 0; i < repairs.size(); ++i) {
        QVariantList values;
        for (int k = 0; k < placeholders(repairs[i]); ++k)
            values << now;
        QString e;
        if (!execBound(db, repairs[i], values, &e))
            return tx.fail(QStringLiteral("schema_migration_72_73_locator_repair_failed_%1").arg(i), e);
    }
    if (!reconcileArtifactSizes(kdb, tx, now))
        return false;
    QString e;
    if (!execBound(db, QLatin1String(kQuotaRepair), {now}, &e))
        return tx.fail(QStringLiteral("schema_migration_72_73_quota_repair_failed"), e);
    return tx.closeWithVersion(kdb, QStringLiteral("schema_migration_72_73_"), 73, false);
}

namespace {

// What exists at a path: nothing, a regular file (a link to one counts) or something else.
enum class PathKind { Missing, File, Other };

PathKind pathKind(const QString &path)
{
    const QFileInfo fi(path);
    if (fi.isFile())
        return PathKind::File;
    if (fi.exists() || fi.isSymLink())
        return PathKind::Other;
    return PathKind::Missing;
}

} // namespace

bool migrate73To74(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    StepTx tx(db, err);
    if (!tx.begin(QStringLiteral("schema_migration_73_74_begin_failed")))
        return false;
    struct Row {
        qint64 id;
        QString path;
        QString hash;
    };
    QList<Row> archives, captures;
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT a.id, a.external_path FROM content_artifact a WHERE "
                                   "a.artifact_type='archive' AND a.state<>'deleted' AND EXISTS (SELECT 1 FROM "
                                   "file_archive_record r WHERE r.status<>'success' AND (r.archive_artifact_id=a.id OR "
                                   "(a.file_pk IS NOT NULL AND r.file_pk=a.file_pk))) ORDER BY a.id")))
            return tx.fail(QStringLiteral("schema_migration_73_74_archive_scan_failed"), q.lastError().text());
        while (q.next())
            archives << Row{q.value(0).toLongLong(), q.value(1).toString(), QString()};
    }
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT a.id, a.external_path, COALESCE(r.capture_sha256, '') FROM content_artifact "
                                   "a JOIN file_archive_record r ON r.capture_artifact_id=a.id WHERE "
                                   "a.artifact_type='capture' AND a.state<>'deleted' AND r.status<>'success' ORDER BY "
                                   "a.id")))
            return tx.fail(QStringLiteral("schema_migration_73_74_capture_scan_failed"), q.lastError().text());
        while (q.next())
            captures << Row{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString()};
    }
    const QString root = archiveRoot(kdb.config());
    QString e;
    for (const Row &c : captures) {
        const QString id = QString::number(c.id);
        if (!isInsideManagedRoot(c.path, root))
            return tx.fail(QStringLiteral("schema_migration_73_74_capture_path_outside_managed_root"), id);
        const PathKind kind = pathKind(c.path);
        if (kind == PathKind::Other)
            return tx.fail(QStringLiteral("schema_migration_73_74_capture_path_type_conflict"), id);
        const bool isFile = kind == PathKind::File;
        const bool verified = isFile && !c.hash.trimmed().isEmpty();
        const QVariant hash = c.hash.isEmpty() ? QVariant() : QVariant(c.hash);
        const QVariant errorCode = verified ? QVariant()
                                            : QVariant(isFile ? QStringLiteral("schema74_capture_hash_unknown")
                                                              : QStringLiteral("schema74_capture_retry_source_missing"));
        if (!execBound(db,
                       QStringLiteral("UPDATE content_artifact SET state=?, manifest_state=?, physical_size=?, "
                                      "sha256=COALESCE(?, sha256), sole_retry_source=1, deleted_at=NULL, error_code=?, "
                                      "version=version+1, updated_at=? WHERE id=? AND state<>'deleted'"),
                       {verified ? QStringLiteral("durable") : QStringLiteral("unknown"),
                        verified ? QStringLiteral("verified") : QStringLiteral("unknown"),
                        isFile ? QFileInfo(c.path).size() : qint64(0), hash, errorCode, now, c.id},
                       &e))
            return tx.fail(QStringLiteral("schema_migration_73_74_capture_repair_failed"), e);
    }
    for (const Row &a : archives) {
        const QString id = QString::number(a.id);
        if (!isInsideManagedRoot(a.path, root))
            return tx.fail(QStringLiteral("schema_migration_73_74_archive_path_outside_managed_root"), id);
        const PathKind kind = pathKind(a.path);
        if (kind == PathKind::Other)
            return tx.fail(QStringLiteral("schema_migration_73_74_archive_path_type_conflict"), id);
        bool ok;
        if (kind == PathKind::File) {
            ok = execBound(db,
                           QStringLiteral("UPDATE content_artifact SET state='reclaimable', manifest_state='abandoned', "
                                          "physical_size=?, sole_retry_source=0, deleted_at=NULL, error_code=NULL, "
                                          "version=version+1, updated_at=? WHERE id=? AND state<>'deleted'"),
                           {QFileInfo(a.path).size(), now, a.id}, &e);
        } else {
            ok = execBound(db,
                           QStringLiteral("UPDATE content_artifact SET state='deleted', manifest_state='abandoned', "
                                          "physical_size=0, sole_retry_source=0, deleted_at=COALESCE(deleted_at, ?), "
                                          "error_code='schema74_missing_uncommitted_archive', version=version+1, "
                                          "updated_at=? WHERE id=? AND state<>'deleted'"),
                           {now, now, a.id}, &e);
        }
        if (!ok)
            return tx.fail(QStringLiteral("schema_migration_73_74_archive_repair_failed"), e);
    }
    if (!execBound(db,
                   QStringLiteral("UPDATE file_archive_record SET archive_artifact_id=NULL, updated_at=MAX(updated_at, "
                                  "?) WHERE status<>'success' AND EXISTS (SELECT 1 FROM content_artifact a WHERE "
                                  "a.id=file_archive_record.archive_artifact_id AND a.artifact_type='archive' AND "
                                  "a.state='deleted')"),
                   {now}, &e))
        return tx.fail(QStringLiteral("schema_migration_73_74_archive_unlink_failed"), e);
    if (!execBound(db, QLatin1String(kQuotaRepair), {now}, &e))
        return tx.fail(QStringLiteral("schema_migration_73_74_quota_repair_failed"), e);
    return tx.closeWithVersion(kdb, QStringLiteral("schema_migration_73_74_"), 74, false);
}

bool migrate74To75(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    StepTx tx(db, err);
    if (!tx.begin(QStringLiteral("schema_migration_74_75_begin_failed")))
        return false;
    QStringList existing;
    QString e;
    if (!tableColumns(db, QStringLiteral("maintenance_cleanup_run"), &existing, &e))
        return tx.fail(QStringLiteral("schema_migration_74_75_columns_failed"), e);
    const QStringList defs{QStringLiteral("job_key TEXT NOT NULL DEFAULT 'content_lifecycle'"),
                           QStringLiteral("corp_id TEXT NOT NULL DEFAULT ''"),
                           QStringLiteral("tenant_id INTEGER NOT NULL DEFAULT 0 CHECK(tenant_id >= 0)")};
    for (const QString &d : defs) {
        const QString name = d.section(QLatin1Char(' '), 0, 0);
        if (existing.contains(name))
            continue;
        if (!exec(db, QStringLiteral("ALTER TABLE maintenance_cleanup_run ADD COLUMN %1").arg(d), &e))
            return tx.fail(QStringLiteral("schema_migration_74_75_add_column_failed"), name + QLatin1Char(':') + e);
    }
    if (!exec(db,
              QStringLiteral("CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_run_job_created ON "
                             "maintenance_cleanup_run(job_key, created_at DESC, id DESC)"),
              &e))
        return tx.fail(QStringLiteral("schema_migration_74_75_index_failed"), e);
    return tx.closeWithVersion(kdb, QStringLiteral("schema_migration_74_75_"), 75, false);
}

namespace {

// Reads one item of historical evidence: the first key present (and not null) in `evidence`,
// else in `details`.
QJsonValue evidenceValue(const QJsonObject &evidence, const QJsonObject &details, const QStringList &keys)
{
    for (const QString &k : keys) {
        QJsonValue v = evidence.value(k);
        if (v.isUndefined() || v.isNull())
            v = details.value(k);
        if (!v.isUndefined() && !v.isNull())
            return v;
    }
    return QJsonValue(QJsonValue::Null);
}

qint64 evidenceDate(const QJsonValue &v)
{
    qint64 secs = 0;
    if (v.isDouble())
        secs = static_cast<qint64>(v.toDouble());
    else if (v.isString()) {
        bool ok = false;
        secs = v.toString().trimmed().toLongLong(&ok);
        if (!ok)
            secs = 0;
    }
    if (secs > 0)
        return secs;
    const QString text = v.isString() ? v.toString().trimmed() : QString();
    if (text.isEmpty())
        return 0;
    for (Qt::DateFormat f : {Qt::ISODateWithMs, Qt::ISODate, Qt::RFC2822Date}) {
        const QDateTime dt = QDateTime::fromString(text, f);
        if (dt.isValid())
            return dt.toSecsSinceEpoch();
    }
    return 0;
}

bool restoreHistoricalEvidence(QSqlDatabase db, StepTx &tx)
{
    struct Legacy {
        qint64 id;
        QString status, details;
    };
    QList<Legacy> rows;
    {
        QSqlQuery q(db);
        if (!q.exec(QStringLiteral("SELECT id, status, COALESCE(details_json, '{}') FROM antivirus_scan_record")))
            return tx.fail(QStringLiteral("schema_migration_75_76_legacy_evidence_query_failed"), q.lastError().text());
        while (q.next())
            rows << Legacy{q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString()};
    }
    for (const Legacy &r : rows) {
        QJsonObject details = parseJsonObject(r.details);
        const QJsonValue ev = details.value(QStringLiteral("evidence"));
        const QJsonObject evidence = ev.isObject() ? ev.toObject() : QJsonObject();
        const QJsonValue engineV = evidenceValue(evidence, details,
                                                 {QStringLiteral("engineVersion"), QStringLiteral("engine_version"),
                                                  QStringLiteral("clamavEngineVersion")});
        const QJsonValue sigV = evidenceValue(evidence, details,
                                              {QStringLiteral("signatureVersion"), QStringLiteral("signature_version"),
                                               QStringLiteral("virusDatabaseVersion"), QStringLiteral("databaseVersion")});
        const QJsonValue dateV = evidenceValue(
            evidence, details,
            {QStringLiteral("signatureDatabaseUpdatedAt"), QStringLiteral("signature_db_updated_at"),
             QStringLiteral("databaseUpdatedAt"), QStringLiteral("virusDatabaseUpdatedAt")});
        const QString engine = engineV.isString() ? engineV.toString().trimmed() : QString();
        const QString signature = sigV.isString() ? sigV.toString().trimmed() : QString();
        const qint64 date = evidenceDate(dateV);
        const bool bypass = details.value(QStringLiteral("bypass")).isBool()
                            && details.value(QStringLiteral("bypass")).toBool();
        const bool bypassMode = details.value(QStringLiteral("mode")).toString().compare(QLatin1String("bypass"),
                                                                                          Qt::CaseInsensitive) == 0;
        const bool restorable = !engine.isEmpty() && !signature.isEmpty() && date > 0
                                && r.status == QLatin1String("clean") && !bypass && !bypassMode;
        QString e;
        if (restorable) {
            details.insert(QStringLiteral("historicalEvidence"), QStringLiteral("verified"));
            details.insert(QStringLiteral("historicalEvidenceSource"), QStringLiteral("schema75_details_json"));
            const QString json = QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact));
            if (!execBound(db,
                           QStringLiteral("UPDATE antivirus_scan_record_v76 SET status='clean', "
                                          "reason_code='virus_scan_clean', safe_user_reason='virus_scan_clean', "
                                          "public_reason_code='virus_scan_clean', "
                                          "admin_reason_code='historical_scan_evidence_verified', engine_version=?, "
                                          "signature_version=?, signature_db_updated_at=?, details_json=? WHERE id=?"),
                           {engine, signature, date, json, r.id}, &e))
                return tx.fail(QStringLiteral("schema_migration_75_76_restore_clean_failed"), e);
        } else if (r.status == QLatin1String("clean") || r.status == QLatin1String("infected")
                   || r.status == QLatin1String("history_unscanned")) {
            details.insert(QStringLiteral("historicalEvidence"), QStringLiteral("missing"));
            details.insert(QStringLiteral("historicalEvidenceSource"), QStringLiteral("schema75_no_version_columns"));
            const QString json = QString::fromUtf8(QJsonDocument(details).toJson(QJsonDocument::Compact));
            if (!execBound(db, QStringLiteral("UPDATE antivirus_scan_record_v76 SET details_json=? WHERE id=?"),
                           {json, r.id}, &e))
                return tx.fail(QStringLiteral("schema_migration_75_76_annotate_history_failed"), e);
        }
    }
    return true;
}

} // namespace

bool migrate75To76(KivsDb &kdb, QString *err)
{
    QSqlDatabase db = kdb.db();
    StepTx tx(db, err);
    if (!tx.begin(QStringLiteral("schema_migration_75_76_begin_failed")))
        return false;
    QString e;
    if (!exec(db,
              QStringLiteral(
                  "CREATE TABLE antivirus_scan_record_v76 (id INTEGER PRIMARY KEY AUTOINCREMENT, corp_id TEXT NOT NULL, "
                  "tenant_id INTEGER, "
                  "target_type TEXT NOT NULL CHECK(target_type IN ('task_file','library_file','approval_material')), "
                  "target_id TEXT NOT NULL, task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL, "
                  "file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL, material_id TEXT, storage_key TEXT, "
                  "file_name TEXT, file_size INTEGER NOT NULL DEFAULT 0, sha256 TEXT, "
                  "status TEXT NOT NULL CHECK(status IN ('pending','scanning','clean','infected','unavailable',"
                  "'timeout','error','skipped')), provider TEXT NOT NULL DEFAULT 'clamav', signature TEXT, "
                  "reason_code TEXT, safe_user_reason TEXT, details_json TEXT NOT NULL DEFAULT '{}', "
                  "scan_started_at INTEGER, scan_finished_at INTEGER, updated_at INTEGER NOT NULL, "
                  "retry_count INTEGER NOT NULL DEFAULT 0, scan_mode TEXT, engine_version TEXT, signature_version TEXT, "
                  "signature_db_updated_at INTEGER, policy_fingerprint TEXT, executor_node_id TEXT, "
                  "executor_process_id TEXT, lease_owner TEXT, lease_expires_at INTEGER, "
                  "attempt_no INTEGER NOT NULL DEFAULT 1, previous_scan_id INTEGER, reused_from_scan_id INTEGER, "
                  "actor_type TEXT, actor_id TEXT, public_reason_code TEXT, admin_reason_code TEXT)"),
              &e))
        return tx.fail(QStringLiteral("schema_migration_75_76_create_failed"), e);

    const QString bypass = QStringLiteral("details_json LIKE '%bypass%'");
    const QString oldSafe = QStringLiteral("COALESCE(NULLIF(safe_user_reason, ''), 'virus_scan_error')");
    const QString oldReason = QStringLiteral("COALESCE(NULLIF(reason_code, ''), 'virus_scan_error')");
    const QString statusMap = QStringLiteral(
        "CASE WHEN status='history_unscanned' THEN 'error' WHEN status='service_unavailable' THEN 'unavailable' "
        "WHEN status='disabled' THEN 'skipped' WHEN status='clean' THEN 'error' ELSE status END");
    const QString safeMap = QStringLiteral(
        "CASE WHEN status='history_unscanned' THEN 'history_unscanned' WHEN status='service_unavailable' THEN "
        "'virus_scan_service_unavailable' WHEN status='disabled' THEN %1 WHEN status='clean' AND %2 THEN "
        "'virus_scan_error' WHEN status='clean' THEN 'history_unscanned' WHEN status='infected' THEN "
        "'virus_scan_blocked' ELSE %1 END")
                                .arg(oldSafe, bypass);
    const QString publicMap = QStringLiteral(
        "CASE WHEN status='history_unscanned' THEN 'history_unscanned' WHEN status='service_unavailable' THEN "
        "'virus_scan_service_unavailable' WHEN status='disabled' THEN %1 WHEN status='clean' AND %2 THEN "
        "'virus_scan_error' WHEN status='clean' THEN 'history_unscanned' WHEN status='infected' THEN "
        "'virus_scan_blocked' ELSE %1 END")
                                  .arg(oldReason, bypass);
    const QString adminMap = QStringLiteral(
        "CASE WHEN status='history_unscanned' THEN 'missing_historical_scan_evidence' WHEN "
        "status='service_unavailable' THEN 'virus_scan_service_unavailable' WHEN status='disabled' THEN %1 WHEN "
        "status='clean' AND %2 THEN 'virus_scan_bypass_not_allowed' WHEN status='clean' THEN "
        "'missing_historical_scan_evidence' WHEN status='infected' THEN 'missing_historical_scan_evidence' ELSE %1 END")
                                 .arg(oldReason, bypass);
    const QString copied = QStringLiteral("id, corp_id, tenant_id, target_type, target_id, task_pk, file_pk, "
                                          "material_id, storage_key, file_name, file_size, sha256");
    const QString copied2 = QStringLiteral("provider, signature, reason_code");
    const QString copied3 = QStringLiteral("details_json, scan_started_at, scan_finished_at, updated_at, retry_count");
    if (!exec(db,
              QStringLiteral("INSERT INTO antivirus_scan_record_v76(%1, status, %2, safe_user_reason, %3, attempt_no, "
                             "public_reason_code, admin_reason_code) SELECT %1, %4, %2, %5, %3, 1, %6, %7 FROM "
                             "antivirus_scan_record")
                  .arg(copied, copied2, copied3, statusMap, safeMap, publicMap, adminMap),
              &e))
        return tx.fail(QStringLiteral("schema_migration_75_76_copy_failed"), e);
    if (!restoreHistoricalEvidence(db, tx))
        return false;
    if (!exec(db, QStringLiteral("DROP TABLE antivirus_scan_record"), &e))
        return tx.fail(QStringLiteral("schema_migration_75_76_drop_failed"), e);
    if (!exec(db, QStringLiteral("ALTER TABLE antivirus_scan_record_v76 RENAME TO antivirus_scan_record"), &e))
        return tx.fail(QStringLiteral("schema_migration_75_76_rename_failed"), e);
    const QStringList indexes{
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_status ON antivirus_scan_record(tenant_id, status, "
                       "updated_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_storage ON antivirus_scan_record(tenant_id, "
                       "storage_key)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_task_file ON antivirus_scan_record(tenant_id, "
                       "task_pk, file_pk)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_material ON antivirus_scan_record(tenant_id, "
                       "material_id)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_target_attempt ON "
                       "antivirus_scan_record(tenant_id, target_type, target_id, attempt_no DESC, id DESC)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_node_status ON antivirus_scan_record(tenant_id, "
                       "executor_node_id, status, updated_at)"),
        QStringLiteral("CREATE INDEX IF NOT EXISTS idx_antivirus_scan_lease ON antivirus_scan_record(tenant_id, "
                       "target_type, target_id, lease_expires_at)"),
        QStringLiteral("CREATE UNIQUE INDEX IF NOT EXISTS ux_antivirus_scan_active_content ON "
                       "antivirus_scan_record(tenant_id, target_type, target_id, file_size, COALESCE(sha256, ''), "
                       "COALESCE(policy_fingerprint, '')) WHERE status IN ('pending','scanning')")};
    for (const QString &s : indexes) {
        if (!exec(db, s, &e))
            return tx.fail(QStringLiteral("schema_migration_75_76_index_failed"), e);
    }
    return tx.closeWithVersion(kdb, QStringLiteral("schema_migration_75_76_"), 76, false);
}

} // namespace kivsmig
