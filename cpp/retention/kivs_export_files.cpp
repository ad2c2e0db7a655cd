// The export files: the two export kinds, the export directory held below its kind's root, the
// CSV cells, the audit and operation-log writers and the lease kept alive while they write.
#include "retention/kivs_export_internal.h"

#include "admin/kivs_admin_timeline.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_hash.h"
#include "base/kivs_ids.h"
#include "base/kivs_time.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>

namespace kivs_retention {

namespace {

// finishFile reads the file back in blocks of this size, so the memory for the digest does not
// grow with the export.
constexpr qint64 kHashBlock = 1048576;
constexpr qsizetype kWriteBlock = 1048576;
// Used as the LIMIT of a page query and as the test for the last page in writeLogExportFile, so
// both must keep using the same value.
constexpr int kLogPageSize = 500;
// The writers ask the lease keeper every this many lines; it renews only when due by its clock.
constexpr int kLeaseCheckLines = 1000;

// The initialisers follow ExportKindInfo's member order. Table and subject type share one text, as
// do job type and prefix, yet they are separate members. The writers below also spell out some
// codes with this prefix as literals, so a changed prefix has to be changed there too.
const ExportKindInfo kAudit{ExportKind::Audit, "audit_export_job", "audit_export", "audit_export_job",
                            "audit-export", "audit_export", "audit_export_job_tenant_mismatch",
                            "bad_audit_export_job", "system"};
const ExportKindInfo kLog{ExportKind::Log, "log_export_job", "log_export", "log_export_job", "log-export",
                          "log_export", "log_export_job_tenant_mismatch", "bad_log_export_job", "transfer"};

// The canonical form of `path`: links resolved; for a path that does not exist yet, the canonical
// form of its nearest existing ancestor with the rest appended. Empty for a dangling link.
QString canonicalOrNearest(const QString &path)
{
    // Walks up until something exists. With only /data present, /data/audit-export/a becomes
    // existing "/data" and rest "audit-export", "a". The isSymLink test stops at a dangling link,
    // which exists() reports as absent; otherwise the link would be stepped over and treated as a
    // plain folder still to be created.
    QString existing = path;
    QStringList rest;
    while (!QFileInfo(existing).exists() && !QFileInfo(existing).isSymLink()) {
        const QString parent = QFileInfo(existing).path();
        // The top of the file system is its own parent; without this test the loop would not end
        // there.
        if (parent == existing)
            break;
        rest.prepend(QFileInfo(existing).fileName());
        existing = parent;
    }
    const QString canonical = QFileInfo(existing).canonicalFilePath();
    // A link whose target is missing has no canonical path. The empty result makes
    // confinedExportDir refuse the directory.
    if (canonical.isEmpty())
        return QString();
    return rest.isEmpty() ? canonical : QDir::cleanPath(canonical + QLatin1Char('/') + rest.join(QLatin1Char('/')));
}

// Fills the output in 1 MiB blocks through the atomic writer.
class CsvOut {
public:
    // The extra 4096 bytes leave room for the line that carries the buffer past the block size.
    explicit CsvOut(KivsAtomicFileWriter &file) : m_file(file) { m_buffer.reserve(kWriteBlock + 4096); }
    // Cells are escaped here, so callers pass raw values. True usually means buffered, not
    // written: a write error shows on the line that fills a block, or at the flush in finishFile.
    bool line(const QStringList &cells)
    {
        m_line.clear();
        for (qsizetype i = 0; i < cells.size(); ++i) {
            if (i)
                m_line.append(QLatin1Char(','));
            m_line.append(csvEscape(cells.at(i)));
        }
        m_line.append(QLatin1Char('\n'));
        m_buffer.append(m_line.toUtf8());
        return m_buffer.size() < kWriteBlock || flush();
    }
    bool flush()
    {
        // An empty buffer counts as success, and a short write counts as failure.
        const bool ok = m_buffer.isEmpty() || m_file.write(m_buffer.constData(), m_buffer.size()) == m_buffer.size();
        m_buffer.clear();
        return ok;
    }

private:
    KivsAtomicFileWriter &m_file;
    QByteArray m_buffer;
    QString m_line;
};

// The directory (held below the kind's root, created 0700) and the new file's path.
bool exportTarget(const KivsConfig &config, const ExportKindInfo &kind, const QString &dir, const QString &corpId,
                  QString *target, QString *err)
{
    // Confinement comes before folder creation, so a refused directory leaves nothing behind on
    // disk.
    const QString confined = confinedExportDir(config, kind, dir);
    if (confined.isEmpty())
        return kivsFailed(err, nullptr, exportCode(kind, "dir_outside_root"), 0);
    if (!kivsMakeFolders(confined, KivsFileAccess::OwnerOnly))
        return kivsFailed(err, nullptr, exportCode(kind, "dir_create_failed:") + dir, 0);
    // For corp id "a b" the audit name starts "kiv-audit-a_b-", followed by UTC time to the
    // millisecond and eight hex digits of a random UUID. The random part keeps apart two exports
    // started in the same millisecond, and also corp ids that safeFileSegment maps to the same
    // text.
    const QString name = QStringLiteral("kiv-%1-%2-%3-%4.csv")
                             .arg(kind.kind == ExportKind::Audit ? QStringLiteral("audit") : QStringLiteral("log"),
                                  safeFileSegment(corpId),
                                  QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss-zzz")),
                                  QUuid::createUuid().toString(QUuid::Id128).left(8));
    *target = QDir(confined).absoluteFilePath(name);
    return true;
}

// Commits the file, reads it back for its digest and fills the summary's file members; the file
// is removed when it cannot be read back.
bool finishFile(const ExportKindInfo &kind, CsvOut &out, KivsAtomicFileWriter &file, const QString &target,
                QJsonObject *summary, QString *err)
{
    // The last lines are normally still in the buffer, so the flush must come before the commit or
    // the file would lose its tail.
    if (!out.flush() || !file.commit())
        return kivsFailed(err, nullptr, exportCode(kind, "file_commit_failed:") + file.error(), 0);
    // The digest is taken from the committed file, not from the buffers, so it describes what can
    // be read under the final name.
    QFile in(target);
    if (!in.open(QIODevice::ReadOnly)) {
        const QString text = in.errorString();
        QFile::remove(target);
        return kivsFailed(err, nullptr, exportCode(kind, "hash_open_failed:") + text, 0);
    }
    KivsSha256 sha;
    for (;;) {
        const QByteArray block = in.read(kHashBlock);
        // read() returns an empty block both at the end and on an error; without the error() test
        // a partial read would yield a digest of half the file.
        if (block.isEmpty()) {
            if (in.error() != QFileDevice::NoError) {
                const QString text = in.errorString();
                in.close();
                QFile::remove(target);
                return kivsFailed(err, nullptr, exportCode(kind, "hash_read_failed:") + text, 0);
            }
            break;
        }
        sha.addData(block);
    }
    in.close();
    const QFileInfo info(target);
    summary->insert(QStringLiteral("fileName"), info.fileName());
    // Written as a decimal string, so the size does not pass through a JSON double.
    summary->insert(QStringLiteral("size"), QString::number(info.size()));
    summary->insert(QStringLiteral("sha256"), sha.resultHex());
    return true;
}

// Gives "user@node", or whichever part is present alone; with both empty the result is empty.
QString endpointAddress(const QString &user, const QString &node)
{
    if (node.isEmpty())
        return user;
    if (user.isEmpty())
        return node;
    return user + QLatin1Char('@') + node;
}

// Lowercasing comes before conversion, so the same digest in two letter cases is listed once.
// Order of first appearance is kept and blank parts are dropped. A part the converter answers with
// an empty string stays as its lowercased text, so it is not lost from the cell.
QString hashListToBase58(const QStringList &parts)
{
    QStringList out;
    for (const QString &part : parts) {
        const QString p = part.trimmed().toLower();
        if (p.isEmpty())
            continue;
        const QString b58 = kivSha256HexToBase58(p);
        const QString value = b58.isEmpty() ? p : b58;
        if (!out.contains(value))
            out << value;
    }
    return out.join(QLatin1Char(';'));
}

// One task of a page of the operation-log export.
struct TaskRecord {
    // The numeric row id: it drives the page cursor and the timeline look-up but is not exported.
    // The task number in the CSV is the text taskId.
    qint64 taskPk = 0;
    QString taskId, displayNo;
    qint64 createdAt = 0;
    QString srcUser, srcNode, dstUser, dstNode, dstType, dstAddress, subject;
    qint64 fileCount = 0, totalSize = 0;
    // Already converted and joined by hashListToBase58; writeLogExportFile puts it in the last
    // column.
    QString hashes;
};

// The first nine of the twenty columns. Their order must match the header line in
// writeLogExportFile, which appends the other eleven cells for each timeline entry.
QStringList taskCells(const TaskRecord &t)
{
    const bool mail = t.dstType == QLatin1String("email");
    const QString receiver = mail ? QStringLiteral("邮箱") : t.dstNode;
    // A stored address wins. Without one, a mail task shows the bare dst_user, while other tasks
    // show user@node.
    const QString address = !t.dstAddress.isEmpty() ? t.dstAddress
                            : mail                  ? t.dstUser
                                                    : endpointAddress(t.dstUser, t.dstNode);
    // The task time is formatted in the local time zone of the process, unlike the UTC time in the
    // file name.
    return {t.taskId,
            t.displayNo,
            QDateTime::fromSecsSinceEpoch(t.createdAt).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
            endpointAddress(t.srcUser, t.srcNode),
            receiver,
            address,
            t.subject,
            QString::number(t.fileCount),
            QString::number(t.totalSize)};
}

// One page of the filter's tasks after (lastCreated, lastId); false with the query's error.
bool readTaskPage(QSqlDatabase db, const QString &where, const QVariantList &binds, const QJsonObject &snapshot,
                  bool first, qint64 lastCreated, qint64 lastId, QList<TaskRecord> *page, QString *err)
{
    // The subquery takes the server's digest of a file, or the client's when the server's is
    // empty, and skips task_file rows above the frozen id. An empty dst_type is read as "user", so
    // taskCells has just "email" to tell apart.
    QString sql = QStringLiteral(
        "SELECT t.id, t.task_id, t.display_no, t.created_at, COALESCE(t.src_user,''), COALESCE(t.src_node,''), "
        "COALESCE(t.dst_user,''), COALESCE(t.dst_node,''), COALESCE(NULLIF(t.dst_type,''),'user'), "
        "COALESCE(t.dst_address,''), COALESCE(t.subject,''), t.file_cnt, t.total_size, "
        "(SELECT group_concat(CASE WHEN COALESCE(tf.sha256_server,'')<>'' THEN lower(tf.sha256_server) "
        "ELSE lower(COALESCE(tf.sha256_client,'')) END, ';') FROM task_file tf WHERE tf.task_pk=t.id AND tf.id<=?) "
        "FROM task t WHERE ") + where + QStringLiteral(" AND t.id<=?");
    // Continues after the last row seen. After (created 100, id 7) the next page takes rows
    // created before 100, plus those created at 100 with an id below 7. The id decides between
    // tasks of the same second, which would otherwise be skipped or repeated at a page boundary.
    if (!first)
        sql += QStringLiteral(" AND (t.created_at<? OR (t.created_at=? AND t.id<?))");
    // The sort order must stay the same as the cursor condition above, newest first with the id as
    // tie-breaker.
    sql += QStringLiteral(" ORDER BY t.created_at DESC, t.id DESC LIMIT ?");
    QSqlQuery q(db);
    q.setForwardOnly(true);
    q.prepare(sql);
    // Placeholders are positional and the subquery's stands first in the SQL text, so its value is
    // bound before those of the filter.
    q.addBindValue(snapshotId(snapshot, QStringLiteral("taskFileHighWaterId")));
    for (const QVariant &b : binds)
        q.addBindValue(b);
    q.addBindValue(snapshotId(snapshot, QStringLiteral("taskHighWaterId")));
    if (!first) {
        q.addBindValue(lastCreated);
        q.addBindValue(lastCreated);
        q.addBindValue(lastId);
    }
    q.addBindValue(kLogPageSize);
    if (!q.exec())
        return kivsFailed(err, nullptr, QStringLiteral("log_export_query_failed:") + q.lastError().text(), 0);
    while (q.next()) {
        TaskRecord t;
        t.taskPk = q.value(0).toLongLong();
        t.taskId = q.value(1).toString();
        t.displayNo = q.value(2).toString();
        t.createdAt = q.value(3).toLongLong();
        t.srcUser = q.value(4).toString();
        t.srcNode = q.value(5).toString();
        t.dstUser = q.value(6).toString();
        t.dstNode = q.value(7).toString();
        t.dstType = q.value(8).toString();
        t.dstAddress = q.value(9).toString();
        t.subject = q.value(10).toString();
        t.fileCount = q.value(11).toLongLong();
        t.totalSize = q.value(12).toLongLong();
        t.hashes = hashListToBase58(q.value(13).toString().split(QLatin1Char(';')));
        page->append(t);
    }
    // A failed step ends the rows like their end: the page would pass for the last one.
    if (q.lastError().isValid())
        return kivsFailed(err, nullptr, QStringLiteral("log_export_query_failed:") + q.lastError().text(), 0);
    return true;
}

} // namespace

const ExportKindInfo &exportKind(ExportKind kind)
{
    return kind == ExportKind::Audit ? kAudit : kLog;
}

QString exportCode(const ExportKindInfo &kind, const char *suffix)
{
    // For the log kind and "dir_outside_root" this gives "log_export_dir_outside_root". Suffixes
    // ending in a colon are followed by the caller's detail text.
    return QLatin1String(kind.prefix) + QLatin1Char('_') + QLatin1String(suffix);
}

QString exportRoot(const KivsConfig &config, const ExportKindInfo &kind)
{
    return QDir::cleanPath(QDir(config.dataRoot).absoluteFilePath(QLatin1String(kind.dirName)));
}

QString confinedExportDir(const KivsConfig &config, const ExportKindInfo &kind, const QString &value)
{
    const QString text = value.trimmed();
    if (text.isEmpty())
        return QString();
    // Tested on the raw text, because cleanPath would fold the segment away. Even "a/../b", which
    // stays below the root, is refused.
    if (QDir::fromNativeSeparators(text).split(QLatin1Char('/')).contains(QStringLiteral("..")))
        return QString();
    const QString root = exportRoot(config, kind);
    const QString dir = QDir::isAbsolutePath(text) ? QDir::cleanPath(text)
                                                   : QDir::cleanPath(root + QLatin1Char('/') + text);
    // Root and directory are resolved in the same way, so a data root that is itself reached
    // through a link still matches its own subfolders.
    const QString canonicalRoot = canonicalOrNearest(root);
    const QString canonicalDir = canonicalOrNearest(dir);
    if (canonicalRoot.isEmpty() || canonicalDir.isEmpty())
        return QString();
    // The trailing slash makes the prefix end at a folder boundary: without it
    // "/data/audit-export2" would pass as lying below "/data/audit-export".
    const QString prefix = canonicalRoot.endsWith(QLatin1Char('/')) ? canonicalRoot : canonicalRoot + QLatin1Char('/');
    if (canonicalDir != canonicalRoot && !canonicalDir.startsWith(prefix))
        return QString();
    // The storage inventory files whatever lies under a "tenant-<id>" folder of the data volume
    // as that tenant's: an export there would be charged to another tenant's quota.
    for (const QString &part : canonicalDir.mid(canonicalRoot.size()).split(QLatin1Char('/'), Qt::SkipEmptyParts)) {
        if (isTenantStorageSegmentForm(part))
            return QString();
    }
    // The caller gets the cleaned path as named, not its canonical form; the canonical forms serve
    // the checks alone.
    return dir;
}

ExportLease::ExportLease(QSqlDatabase sideDb, const KivsJobClaim &claim, Clock clock)
    : m_db(std::move(sideDb)), m_claim(claim), m_clock(clock ? std::move(clock) : Clock(&kivsNowSecs))
{
    // The first interval runs from construction, so the keeper belongs right after the claim;
    // created much later, it would count from too late a time.
    m_lastRenewal = m_clock();
}

bool ExportLease::keepAlive(QString *err)
{
    const qint64 now = m_clock();
    // Renewing after 300 s of a 600 s lease leaves about as long again for a late call. With the
    // last renewal at 1000, a call at 1299 returns at once and one at 1300 renews. Nothing runs by
    // itself: the writers have to keep calling.
    if (now - m_lastRenewal < 300)
        return true;
    if (!KivsJobService(m_db).markProgress(m_claim, 0, 1, QStringLiteral("determinate"), QStringLiteral("running"),
                                           QString(), 600, err))
        return false;
    // Takes the time read before the renewal, so the time the call itself took counts towards the
    // next interval.
    m_lastRenewal = now;
    ++m_renewals;
    return true;
}

QString csvEscape(const QString &value)
{
    // Keeps signed numbers usable as numbers: "-12.5" is left alone, while "-1+2" gets the leading
    // apostrophe.
    static const QRegularExpression plainNumber(QStringLiteral("^[+-]?[0-9]+(\\.[0-9]+)?$"));
    if (value.isEmpty())
        return value;
    const QChar first = value.at(0);
    const bool defuse = (first == QLatin1Char('=') || first == QLatin1Char('+') || first == QLatin1Char('-')
                         || first == QLatin1Char('@') || first == QLatin1Char('\t') || first == QLatin1Char('\r'))
                        && !plainNumber.match(value).hasMatch();
    bool quote = false, quotes = false;
    for (const QChar c : value) {
        if (c == QLatin1Char('"'))
            quotes = quote = true;
        else if (c == QLatin1Char(',') || c == QLatin1Char('\n') || c == QLatin1Char('\r'))
            quote = true;
    }
    // Most cells need nothing: they are returned as they are, without a copy.
    if (!defuse && !quote)
        return value;
    // The order matters: apostrophe, then doubled quotes, then the outer quotes, which must not be
    // doubled themselves. The value =A1,"x" becomes "'=A1,""x""".
    QString out = defuse ? QLatin1Char('\'') + value : value;
    if (quotes)
        out.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return quote ? QLatin1Char('"') + out + QLatin1Char('"') : out;
}

// "a/b c" becomes "a_b_c", so a corp id cannot add a path separator to the file name. A name made
// up of other characters alone becomes "_", not "default".
QString safeFileSegment(const QString &text)
{
    static const QRegularExpression outside(QStringLiteral("[^A-Za-z0-9._-]+"));
    QString out = text;
    out.replace(outside, QStringLiteral("_"));
    return out.isEmpty() ? QStringLiteral("default") : out;
}

bool writeAuditExportFile(const KivsConfig &config, QSqlDatabase db, const ExportDestination &destination,
                          qint64 snapshotHighWaterId, const KivsAuditLogFilter &filter, ExportLease *lease,
                          ExportWritten *written, QString *err)
{
    const ExportKindInfo &kind = kAudit;
    const qint64 tenantId = destination.tenantId;
    QString target;
    if (!exportTarget(config, kind, destination.dir, destination.corpId, &target, err))
        return false;
    KivsAtomicFileWriter file(target, KivsFileAccess::OwnerOnly);
    if (!file.open())
        return kivsFailed(err, nullptr, QStringLiteral("audit_export_file_open_failed:") + file.error(), 0);
    CsvOut out(file);
    // Seventeen names in the order of the SELECT below; the cell loop relies on the same count and
    // order. The header is far smaller than a block, so this call just fills the buffer.
    out.line({QStringLiteral("event_id"), QStringLiteral("event_type"), QStringLiteral("severity"),
              QStringLiteral("corp_id"), QStringLiteral("node_id"), QStringLiteral("username"),
              QStringLiteral("source_ip"), QStringLiteral("task_id"), QStringLiteral("file_id"),
              QStringLiteral("src_address"), QStringLiteral("dst_address"), QStringLiteral("status"),
              QStringLiteral("error_code"), QStringLiteral("event_category"), QStringLiteral("action_key"),
              QStringLiteral("target_fingerprint"), QStringLiteral("created_at")});
    QString where;
    QVariantList binds;
    // A negative high-water id is taken as 0 for the query.
    kivsAuditLogWhere(tenantId, filter, std::max<qint64>(snapshotHighWaterId, 0), &where, &binds,
                      kivsAuditDistinctLookups(db, tenantId, filter));
    QSqlQuery q(db);
    // Rows are streamed and not cached by the query, so memory stays level however many events
    // match.
    q.setForwardOnly(true);
    q.prepare(QStringLiteral("SELECT id, event_type, severity, corp_id, node_id, username, source_ip, task_id, "
                             "file_id, src_address, dst_address, status, error_code, event_category, action_key, "
                             "target_fingerprint, created_at FROM audit_event WHERE ")
              + where + QStringLiteral(" ORDER BY created_at DESC, id DESC"));
    for (const QVariant &b : binds)
        q.addBindValue(b);
    if (!q.exec())
        return kivsFailed(err, nullptr, QStringLiteral("audit_export_query_failed:") + q.lastError().text(), 0);
    qint64 rows = 0;
    QStringList cells;
    cells.reserve(17);
    while (q.next()) {
        cells.clear();
        for (int i = 0; i < 17; ++i) {
            const QVariant v = q.value(i);
            cells << (v.isNull() ? QString() : v.toString());
        }
        if (!out.line(cells))
            return kivsFailed(err, nullptr, QStringLiteral("audit_export_file_commit_failed:") + file.error(), 0);
        // With 1000 lines between checks, the lease is looked at on rows 1000, 2000 and so on. A
        // failed renewal returns before finishFile, so the file is not committed; keepAlive has
        // already filled the error.
        if (++rows % kLeaseCheckLines == 0 && lease && !lease->keepAlive(err))
            return false;
    }
    // A failed step ends the rows like their end: the file would be committed cut short.
    if (q.lastError().isValid())
        return kivsFailed(err, nullptr, QStringLiteral("audit_export_query_failed:") + q.lastError().text(), 0);
    // Ends the read on the database before the file is committed and hashed, which can take a
    // while for a large export.
    q.finish();
    QJsonObject summary;
    if (!finishFile(kind, out, file, target, &summary, err))
        return false;
    // Audit rows do not belong to counted tasks; the zero keeps the member present as in the log
    // export's summary.
    summary.insert(QStringLiteral("taskCount"), 0);
    summary.insert(QStringLiteral("rowCount"), QString::number(rows));
    summary.insert(QStringLiteral("sourceCounts"), QJsonObject{{QStringLiteral("系统日志"), double(rows)}});
    summary.insert(QStringLiteral("filterSummary"), filter.snapshot());
    summary.insert(QStringLiteral("snapshotHighWaterId"), QString::number(snapshotHighWaterId));
    summary.insert(QStringLiteral("completedAt"), kivsNowSecs());
    if (written)
        *written = {target, summary};
    return true;
}

bool writeLogExportFile(const KivsConfig &config, QSqlDatabase db, const ExportDestination &destination,
                        const KivsOperationLogFilter &filter, const QJsonObject &snapshot, ExportLease *lease,
                        ExportWritten *written, QString *err)
{
    const ExportKindInfo &kind = kLog;
    const qint64 tenantId = destination.tenantId;
    QString target;
    if (!exportTarget(config, kind, destination.dir, destination.corpId, &target, err))
        return false;
    KivsAtomicFileWriter file(target, KivsFileAccess::OwnerOnly);
    if (!file.open())
        return kivsFailed(err, nullptr, QStringLiteral("log_export_file_open_failed:") + file.error(), 0);
    CsvOut out(file);
    // Split at the commas into twenty names, so a column name must not contain one itself.
    out.line(QStringLiteral("任务编号,序号,任务时间,发送地址,接收方,接收地址,标题,文件数量,总大小,事件序号,事件时间,"
                            "操作者,记录类别,事件,状态,来源,文件编号,说明,原因,哈希")
                 .split(QLatin1Char(',')));
    QString where;
    QVariantList binds;
    kivsOperationLogWhere(tenantId, filter, &where, &binds);
    // One read snapshot over every page and timeline (a deferred read transaction: WAL readers do
    // not block the writers); the timelines of a page are read with one query per source.
    if (!db.transaction())
        return kivsFailed(err, nullptr, QStringLiteral("log_export_snapshot_begin_failed:") + db.lastError().text(),
                          0);
    // From here to the commit, errors have to leave through this helper: a plain return would keep
    // the transaction open on the caller's connection. That is why the helpers below report into
    // local strings.
    const auto fail = [&](const QString &text) {
        db.rollback();
        return kivsFailed(err, nullptr, text, 0);
    };
    // Rows count CSV lines and tasks count tasks: one task with three timeline entries and one
    // with none give 4 rows and 2 tasks.
    qint64 rows = 0, tasks = 0, lastCreated = 0, lastId = 0;
    QHash<QString, qint64> sources;
    for (bool first = true;; first = false) {
        QList<TaskRecord> page;
        QString pageErr;
        if (!readTaskPage(db, where, binds, snapshot, first, lastCreated, lastId, &page, &pageErr))
            return fail(pageErr);
        // Reached when nothing matches, or when the number of tasks is an exact multiple of the
        // page size. The file then still gets its header and a summary.
        if (page.isEmpty())
            break;
        lastCreated = page.last().createdAt;
        lastId = page.last().taskPk;
        QList<KivsFullChainTask> chainTasks;
        for (const TaskRecord &t : page)
            chainTasks.append({t.taskPk, t.taskId});
        QString chainErr;
        // Failure is told by the error text, because a task without an entry in the result is an
        // accepted case below.
        const QHash<qint64, QJsonObject> chains = kivsFullChainLogsForTasks(db, tenantId, chainTasks, snapshot, &chainErr);
        if (!chainErr.isEmpty())
            return fail(chainErr);
        for (const TaskRecord &t : page) {
            // A task missing from the result also ends up with an empty array here. The substitute
            // entry gives it one line, so no task of the page drops out of the file.
            QJsonArray timeline = chains.value(t.taskPk).value(QStringLiteral("timeline")).toArray();
            if (timeline.isEmpty())
                timeline.append(QJsonObject{{QStringLiteral("title"), QStringLiteral("任务摘要")},
                                            {QStringLiteral("status"), QStringLiteral("已记录")},
                                            {QStringLiteral("sourceText"), QStringLiteral("任务状态")}});
            // Built once per task and repeated on each of its lines, so a line can be read without
            // its neighbours.
            const QStringList head = taskCells(t);
            for (qsizetype n = 0; n < timeline.size(); ++n) {
                const QJsonObject item = timeline.at(n).toObject();
                const QString source = item.value(QStringLiteral("sourceText")).toString();
                // Counted per line, so the counts in the summary add up to rowCount; substitute
                // entries count under their own source text.
                sources[source] += 1;
                QStringList cells = head;
                // Numbering starts at 1 again for each task.
                cells << QString::number(n + 1);
                // The key order must match the header from the event time to the reason.
                for (const char *key : {"time", "actor", "category", "title", "status", "sourceText", "fileId",
                                        "message", "reasonCode"}) {
                    const QJsonValue v = item.value(QLatin1String(key));
                    // toString() gives an empty text for a JSON number, so numbers need their own
                    // conversion.
                    cells << (v.isDouble() ? QString::number(v.toInteger()) : v.toString());
                }
                cells << t.hashes;
                if (!out.line(cells))
                    return fail(QStringLiteral("log_export_file_commit_failed:") + file.error());
                if (++rows % kLeaseCheckLines == 0 && lease) {
                    QString leaseErr;
                    if (!lease->keepAlive(&leaseErr))
                        return fail(leaseErr);
                }
            }
        }
        tasks += page.size();
        // A second check per page, because reading the timelines takes time even when a page
        // yields too few lines for the check above.
        if (lease) {
            QString leaseErr;
            if (!lease->keepAlive(&leaseErr))
                return fail(leaseErr);
        }
        // A short page is the last one, which saves a query that would find nothing.
        if (page.size() < kLogPageSize)
            break;
    }
    // The snapshot is closed before the file is committed and hashed, so the read transaction is
    // not held during that work.
    if (!db.commit())
        return fail(QStringLiteral("log_export_snapshot_commit_failed:") + db.lastError().text());
    QJsonObject summary;
    if (!finishFile(kind, out, file, target, &summary, err))
        return false;
    QJsonObject counts;
    for (auto it = sources.cbegin(); it != sources.cend(); ++it)
        counts.insert(it.key(), double(it.value()));
    summary.insert(QStringLiteral("rowCount"), QString::number(rows));
    summary.insert(QStringLiteral("taskCount"), double(tasks));
    summary.insert(QStringLiteral("sourceCounts"), counts);
    summary.insert(QStringLiteral("filterSummary"), filter.snapshot());
    summary.insert(QStringLiteral("snapshot"), snapshot);
    summary.insert(QStringLiteral("completedAt"), kivsNowSecs());
    // Reached after the commit and the digest have succeeded, so the caller's struct keeps its old
    // content on failure.
    if (written)
        *written = {target, summary};
    return true;
}

} // namespace kivs_retention
