// What every read of a library file's bytes shares: the antivirus gate, the task file that holds
// the content, and where plain bytes of it can be read.
#include "library/kivs_file_store_internal.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_error.h"
#include "base/kivs_retry_hint.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "task/kivs_task_download.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace kivslibrary {

namespace {

// How soon a client is told to ask again while the decrypted copy it needs is made: the job is
// due at once and its worker woken, and a small file's copy is ready within a second.
constexpr int kPreparedCopyRetryAfterSeconds = 1;

} // namespace

bool requireLibrarySecurityForAccess(const KivsConfig &config, QSqlDatabase db, qint64 tenantId,
                                     const QString &fileId, const QString &libraryStatus, const QString &storageKey,
                                     QString *err, int *status)
{
    QString gateErr;
    int gateStatus = 200;
    QJsonObject scan;
    if (KivsAntivirusService(config, db).requireLibraryFileClean(tenantId, fileId, &gateErr, &gateStatus, &scan))
        return true;
    const bool historic = libraryStatus == QLatin1String("ready") && !storageKey.isEmpty();
    const bool neverScanned = scan.value(QStringLiteral("reasonCode")).toString()
                              == QLatin1String("virus_scan_pre_scan_content_unavailable");
    if (scan.isEmpty() || KivsAntivirusService::isTerminalScanResult(scan) || (historic && !neverScanned))
        return kivsFailed(err, status, gateErr.isEmpty() ? QStringLiteral("virus_scan_error") : gateErr, gateStatus);
    if (historic)
        return kivsFailed(err, status, QStringLiteral("history_unscanned"), 409);
    return true;
}

bool loadLibrarySourceTaskRef(QSqlDatabase db, qint64 tenantId, const QString &fileId, LibrarySourceTaskRef *ref,
                              QString *err, int *status)
{
    *ref = {};
    if (tenantId <= 0 || fileId.isEmpty())
        return true;
    KivsSql q(db,
              QStringLiteral(
                  "SELECT COALESCE(t.src_node, ''), COALESCE(t.task_id, ''), COALESCE(tf.file_id, ''), "
                  "COALESCE(tf.id, 0) FROM file_library fl JOIN task_file tf ON tf.content_object_id = "
                  "fl.content_object_id AND tf.status = 'F' JOIN task t ON t.id = tf.task_pk AND t.tenant_id = "
                  "fl.tenant_id WHERE fl.tenant_id = ? AND fl.file_id = ? AND fl.status != 'deleted' ORDER BY "
                  "CASE WHEN t.dst_type = 'library' AND t.dst_address = ? AND tf.file_id = fl.file_id THEN 0 ELSE 1 "
                  "END, CASE WHEN EXISTS(SELECT 1 FROM task_file_crypto c WHERE c.file_pk = tf.id AND "
                  "COALESCE(c.provider, '') != '') THEN 0 ELSE 1 END, t.id DESC LIMIT 1"),
              {tenantId, fileId, QStringLiteral("library:%1").arg(fileId)});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("library_source_task_lookup_failed:%1").arg(q.error()), 500);
    if (q.next())
        *ref = {q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toLongLong()};
    return true;
}

QString readableLibraryContentPath(const KivsConfig &config, QSqlDatabase db, qint64 tenantId,
                                   const QString &storageKey, const LibrarySourceTaskRef &source, QString *err,
                                   int *status)
{
    if (storageKey.isEmpty()) {
        kivsFailed(err, status, QStringLiteral("file_content_unavailable"), 409);
        return {};
    }
    const QString path = QDir::isAbsolutePath(storageKey) ? storageKey : QDir(config.dataRoot).filePath(storageKey);
    if (QFileInfo::exists(path))
        return path;
    if (config.crypto.enabled && config.crypto.decryptOnDownload && source.taskFilePk > 0
        && !source.srcNode.isEmpty() && !source.taskId.isEmpty() && !source.taskFileId.isEmpty()) {
        // The tenant's corp id comes through a read that is done with when it returns: a statement
        // left open keeps a read snapshot, on which the preparation's write would fail at once as
        // "database is locked" when another connection wrote since.
        QString corpId;
        kivsTenantCorpId(db, tenantId, &corpId);
        if (!corpId.isEmpty()) {
            // A preparation that failed names its error. A copy not ready yet (queued, being made,
            // waiting for its next attempt, or asked for again because the last one is gone) is
            // content not available yet, the code clients of share links and groups look for,
            // with a hint of when to ask again.
            const KivsTaskFileRef file{source.taskFilePk, source.srcNode, tenantId, corpId, source.taskId,
                                       source.taskFileId};
            KivsDownloadPlainJobResult job;
            QString reason;
            if (!KivsTaskDownloadService(config, db).ensureDownloadPlainJob(file, true, &job, &reason)) {
                kivsFailed(err, status, reason.isEmpty() ? QStringLiteral("file_content_unavailable") : reason, 409);
                return {};
            }
            if (job.ready && !job.state.plainPath.isEmpty() && QFileInfo::exists(job.state.plainPath))
                return job.state.plainPath;
            if (!job.ready) {
                const QString code = QStringLiteral("file_content_unavailable");
                KivsRetryHint::remember(code, kPreparedCopyRetryAfterSeconds);
                kivsFailed(err, status, code, 409);
                return {};
            }
        }
    }
    kivsFailed(err, status, QStringLiteral("file_content_unavailable"), 409);
    return {};
}

QString urlSegment(const QString &id)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(id));
}

} // namespace kivslibrary
