// The administrators' searches over the transfer tasks of their tenant: the operation log (every
// task with its file list and full-chain timeline), the cross-node transfers (tasks in the
// cross-node stage with their latest transfer diagnostic) and the task files. Each page is read
// with a fixed number of queries whatever its size: the count, the page, then the file lists, the
// diagnostics or the timelines of all of the page's tasks at once. Reads only.
#include "admin/kivs_admin_searches.h"
#include "admin/kivs_admin_timeline.h"

#include "audit/kivs_operation_log_filter.h"
#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "base/kivs_task_endpoint.h"
#include "base/kivs_time.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_task_search_index.h"

#include <QJsonDocument>
#include <QSqlRecord>

namespace {

// The gate every search here starts with: an administrator of the request's corp, in a tenant,
// with a readable page. False with the error and status set.
bool adminSearchGate(const KivsAdminGate &gate, const AuthUser &user, const QJsonObject &body, int *pageIdx,
                     int *pageRow, QString *err, int *status)
{
    QString corpId;
    if (!gate.validateAdminRequest(user, body, &corpId, err, status))
        return false;
    // The corp check alone is not enough: the tenant id is what the searches bind into their WHERE
    // texts, so an account with an id below 1 is refused with 403 before any SQL runs.
    if (user.tenantId < 1) {
        kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);
        return false;
    }
    // Both readers share one error text, so a single test after them covers the index and the row
    // count. The outputs may already be written when this fails, so a caller must go by the
    // returned bool.
    QString pageErr;
    *pageIdx = pageIdxFrom(body, &pageErr);
    *pageRow = pageRowFrom(body, 500, &pageErr, 25);
    if (!pageErr.isEmpty()) {
        kivsFail(err, status, pageErr, 400);
        return false;
    }
    return true;
}

// One page of tasks to read: `columns` over the task table aliased `alias` (or unaliased), the
// rows of `from` matching `where`, newest first. The texts are put together from constants, one
// per shape of filter: each shape is compiled once per connection.
struct TaskPageQuery {
    // Records are later read by position, so the order of the columns here is a contract with the
    // code that builds the JSON rows.
    QString columns;
    // This text and `where` are spliced into the SQL as they stand. Text from a request must never
    // go into them, but into `binds`.
    QString from;
    QString where;
    // One value per question mark in `where`, in the same order. The count uses the list as it is;
    // the page adds its limit and offset at the end.
    QVariantList binds;
    // When set, it must be the alias that `from` gives the task table. When empty, the sort names
    // created_at and id bare, which fits a `from` of one table.
    QString alias;
    // Counted from zero: index 0 starts at the newest row.
    int pageIdx = 0;
    int pageRow = 25;
    // Kept as a bare pointer, so it has to outlive the query; the callers pass string literals.
    const char *prefix = ""; // the failure codes are "<prefix>_count_failed:" and "<prefix>_query_failed:"
};

// The count of the query's rows and the records of its page.
struct TaskPage {
    // Counts the rows matching the filter, not those on this page, so it can be above zero while
    // `records` is empty, as for an index past the last page.
    int total = 0;
    // Copies of the rows, which stay readable after the statement is gone; the searches go over
    // them twice, first for the keys and then for the JSON.
    QList<QSqlRecord> records;
};

// Runs the same filter twice, first for the total and then for the requested slice. Records are
// appended, so the caller hands in a fresh page; on false the page may already hold the total and
// must not be used.
bool readTaskPage(QSqlDatabase db, const TaskPageQuery &query, TaskPage *page, QString *err, int *status)
{
    KivsCachedSql c(db, QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %2").arg(query.from, query.where), query.binds);
    if (!c.ok() || !c.next()) {
        kivsFail(err, status, QStringLiteral("%1_count_failed:%2").arg(QLatin1String(query.prefix), c.error()), 500);
        return false;
    }
    page->total = c.value(0).toInt();
    // The total is taken out first, then the count is closed before the page query starts on the
    // same connection.
    c.finish();
    // The limit and offset go last because their question marks end the SQL text. With 25 rows and
    // index 3 this binds 25 and 75. The product is made in 64 bits: index 100000000 with 25 rows
    // gives 2500000000, which no longer fits an int.
    QVariantList pageBinds = query.binds;
    pageBinds << query.pageRow << static_cast<qint64>(query.pageRow) * query.pageIdx;
    // Alias "t" becomes "t.", giving ORDER BY t.created_at DESC, t.id DESC. The id settles ties:
    // without it, tasks created at the same moment could change places between two requests and
    // show up on two pages or on none.
    const QString a = query.alias.isEmpty() ? QString() : query.alias + QLatin1Char('.');
    KivsCachedSql q(db,
                    QStringLiteral("SELECT %1 FROM %2 WHERE %3 ORDER BY %4created_at DESC, %4id DESC LIMIT ? OFFSET ?")
                        .arg(query.columns, query.from, query.where, a),
                    pageBinds);
    if (!q.ok()) {
        kivsFail(err, status, QStringLiteral("%1_query_failed:%2").arg(QLatin1String(query.prefix), q.error()), 500);
        return false;
    }
    while (q.next())
        page->records.append(q.query().record());
    return true;
}

} // namespace

KivsAdminTaskSearchService::KivsAdminTaskSearchService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
    , m_gate(config, db)
{
}

// Reads the files of all the given tasks in one query and groups them by task key. On success each
// given key has an entry, an empty array for a task without files. A failed read also returns an
// empty hash, so callers must test the error text and not the result.
QHash<qint64, QJsonArray> KivsAdminTaskSearchService::fileListsForTasks(const QList<qint64> &taskPks,
                                                                        QString *err) const
{
    QHash<qint64, QJsonArray> lists;
    // An empty page needs no query, and the error text stays untouched, which callers read as
    // success.
    if (taskPks.isEmpty())
        return lists;
    // The keys travel as one JSON text that json_each unfolds into rows. The SQL text is therefore
    // the same for 1 task or 500, and one cached statement serves them all; a list of question
    // marks would need a new text for each length. The sort keeps a task's files in id order.
    KivsCachedSql q(m_db,
                    "SELECT task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_fin_cnt, status, "
                    "COALESCE(sha256_client, ''), COALESCE(sha256_server, '') FROM task_file WHERE task_pk IN (SELECT "
                    "value FROM json_each(?)) ORDER BY task_pk, id",
                    {kivsSqlJsonList(taskPks)});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("task_file_query_failed:%1").arg(q.error()));
        return {};
    }
    for (qint64 pk : taskPks)
        lists.insert(pk, QJsonArray());
    while (q.next()) {
        // The server's digest of what arrived wins over the one the client announced.
        QString digest = q.value(9).toString().trimmed();
        // The client's value steps in only when the server's is empty. A server value that is
        // present but malformed is not replaced; the next step turns it into an empty digest.
        if (digest.isEmpty())
            digest = q.value(8).toString().trimmed();
        // Anything but a SHA-256 in hex is reported as empty, and hex letters are lowered so that
        // equal digests compare equal as text.
        digest = kivIsSha256Hex(digest) ? digest.toLower() : QString();
        const QString fileId = q.value(1).toString();
        // `id` and `fileId` carry the same value, and `hash` is the `sha256` value in Base58. The
        // converter is not called for an empty digest; both fields are then empty strings.
        lists[q.value(0).toLongLong()].append(
            QJsonObject{{QStringLiteral("fileId"), fileId},
                        {QStringLiteral("id"), fileId},
                        {QStringLiteral("name"), q.value(2).toString()},
                        {QStringLiteral("size"), q.value(3).toLongLong()},
                        {QStringLiteral("chunkSize"), q.value(4).toLongLong()},
                        {QStringLiteral("chunkCnt"), q.value(5).toInt()},
                        {QStringLiteral("chunkFinCnt"), q.value(6).toInt()},
                        {QStringLiteral("status"), q.value(7).toString()},
                        {QStringLiteral("sha256"), digest},
                        {QStringLiteral("hash"), digest.isEmpty() ? QString() : kivSha256HexToBase58(digest)}});
    }
    return lists;
}

// Runs the gate, the filtered task page, the file lists and the timelines in that order, and joins
// the last three by task key. A failure in any of them fails the whole answer, so a row is never
// returned with its files or timeline silently left out.
QJsonObject KivsAdminTaskSearchService::logSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    int pageIdx = 0, pageRow = 25;
    if (!adminSearchGate(m_gate, user, body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    const KivsOperationLogFilter filter =
        kivsOperationLogFilter(kivsReqString(body, QStringLiteral("kw")), kivsReqString(body, QStringLiteral("hash")),
                               kivsReqString(body, QStringLiteral("begin")), kivsReqString(body, QStringLiteral("end")));
    QString where;
    QVariantList binds;
    kivsOperationLogWhere(user.tenantId, filter, &where, &binds);
    TaskPageQuery query;
    // The columns, the FROM text and the sort all have to use the same alias "t".
    query.columns = kivsAdminTaskRowColumns(QStringLiteral("t"));
    query.from = QStringLiteral("task t");
    query.where = where;
    query.binds = binds;
    query.alias = QStringLiteral("t");
    query.pageIdx = pageIdx;
    query.pageRow = pageRow;
    query.prefix = "log";
    TaskPage page;
    if (!readTaskPage(m_db, query, &page, err, status))
        return QJsonObject();
    const int total = page.total;
    const QList<QSqlRecord> &records = page.records;
    // Both lists are filled from the same records: the keys alone select the files, while the
    // timelines need the key together with the text in column 1.
    QList<qint64> pks;
    QList<KivsFullChainTask> chainTasks;
    for (const QSqlRecord &r : std::as_const(records)) {
        pks << r.value(0).toLongLong();
        chainTasks.append({r.value(0).toLongLong(), r.value(1).toString()});
    }
    // Shared by the two reads below and tested after each one, so the second starts with it still
    // empty.
    QString readErr;
    const QHash<qint64, QJsonArray> files = fileListsForTasks(pks, &readErr);
    if (!readErr.isEmpty())
        return kivsFail(err, status, readErr, 500);
    const QHash<qint64, QJsonObject> chains = kivsFullChainLogsForTasks(m_db, user.tenantId, chainTasks, {}, &readErr);
    if (!readErr.isEmpty())
        return kivsFail(err, status, readErr, 500);
    QJsonArray rows;
    // The rows follow the records and not the hashes, because a QHash has no order of its own and
    // the newest-first sort would be lost.
    for (const QSqlRecord &r : std::as_const(records)) {
        const qint64 pk = r.value(0).toLongLong();
        QJsonObject row = taskRowFromQuery(r, files.value(pk));
        row.insert(QStringLiteral("fullChainLog"), chains.value(pk));
        rows.append(row);
    }
    return kivsPageData(total, pageIdx, pageRow, rows);
}

QJsonObject KivsAdminTaskSearchService::xferSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status)
{
    int pageIdx = 0, pageRow = 25;
    if (!adminSearchGate(m_gate, user, body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    // Conditions and bound values grow side by side: whoever adds a condition with a question mark
    // must add its value at the same point. The stage is a constant in the text and binds nothing.
    QStringList where{QStringLiteral("tenant_id=?"), QStringLiteral("stage='X'")};
    QVariantList binds{user.tenantId};
    const QString kw = kivsReqString(body, QStringLiteral("kw"));
    if (!kw.isEmpty()) {
        // These alternatives are joined with OR inside one pair of parentheses. AND binds tighter
        // than OR, so without the parentheses the tenant and stage tests would hold for the first
        // alternative alone and tasks of other tenants would match.
        QStringList tests;
        // The two joined forms let a keyword such as "alice@n1" match, which neither the user nor
        // the node column would do alone. COALESCE is needed there because in SQL a NULL node
        // would turn the whole joined text into NULL, and then even "alice@" would miss.
        for (const char *column : {"subject", "task_id", "display_no", "src_user", "dst_user", "COALESCE(dst_node, '')",
                                   "COALESCE(dst_address, '')", "(src_user || '@' || src_node)",
                                   "(dst_user || '@' || COALESCE(dst_node, ''))"}) {
            tests << QStringLiteral("%1 LIKE ? ESCAPE '\\'").arg(QLatin1String(column));
            // Bound once per column, nine times in all. The keyword never enters the SQL text.
            binds << kivsLikePattern(kw);
        }
        // A keyword that is a digest also finds the tasks holding a file of that digest.
        const QString digest = kivHashFilterToSha256Hex(kw);
        // The digest test takes two values, and it is added after the LIKE tests, so its binds
        // follow theirs. It names task.id because this search reads the task table without an
        // alias.
        if (!digest.isEmpty()) {
            tests << kivsTaskFileDigestTest(QStringLiteral("task.id"));
            binds << digest << digest;
        }
        where << QStringLiteral("(%1)").arg(tests.join(QStringLiteral(" OR ")));
    }
    const QString src = kivsReqString(body, QStringLiteral("src"));
    if (!src.isEmpty())
        addEndpointFilter(&where, &binds, QStringLiteral("src_user"), QStringLiteral("src_node"), src);
    const QString dst = kivsReqString(body, QStringLiteral("dst"));
    if (!dst.isEmpty())
        addEndpointFilter(&where, &binds, QStringLiteral("dst_user"), QStringLiteral("dst_node"), dst);
    // A time that does not come out above 0 sets no bound and leaves that side open. Both bounds
    // are inclusive.
    const qint64 begin = kivsParseLocalTime(kivsReqString(body, QStringLiteral("begin")));
    const qint64 end = kivsParseLocalTime(kivsReqString(body, QStringLiteral("end")));
    if (begin > 0) {
        where << QStringLiteral("created_at>=?");
        binds << begin;
    }
    if (end > 0) {
        where << QStringLiteral("created_at<=?");
        binds << end;
    }
    TaskPageQuery query;
    // The three columns added here are read back below as 16, 17 and 18, which relies on the
    // shared list yielding exactly 16 columns. A change to that list has to move these positions
    // too.
    query.columns = kivsAdminTaskRowColumns(QString())
                    + QStringLiteral(", retry_count, next_retry_at, COALESCE(error_code, '')");
    query.from = QStringLiteral("task");
    query.where = where.join(QStringLiteral(" AND "));
    query.binds = binds;
    query.pageIdx = pageIdx;
    query.pageRow = pageRow;
    query.prefix = "xfer";
    TaskPage page;
    if (!readTaskPage(m_db, query, &page, err, status))
        return QJsonObject();
    const int total = page.total;
    const QList<QSqlRecord> &records = page.records;
    QList<qint64> pks;
    for (const QSqlRecord &r : std::as_const(records))
        pks << r.value(0).toLongLong();
    QString readErr;
    const QHash<qint64, QJsonArray> files = fileListsForTasks(pks, &readErr);
    if (!readErr.isEmpty())
        return kivsFail(err, status, readErr, 500);
    // The newest diagnostic row of each task; a failed read leaves the rows without one.
    QHash<qint64, QJsonObject> latest;
    if (!pks.isEmpty()) {
        KivsCachedSql q(m_db,
                        "SELECT task_pk, COALESCE(worker_state, ''), COALESCE(last_error_code, ''), retry_count, "
                        "next_retry_at, COALESCE(peer_node, '') FROM xfer_diagnostic WHERE task_pk IN (SELECT value "
                        "FROM json_each(?)) ORDER BY task_pk, updated_at DESC, id DESC",
                        {kivsSqlJsonList(pks)});
        while (q.ok() && q.next()) {
            const qint64 pk = q.value(0).toLongLong();
            // Rows of a task arrive newest first, with the higher id first on a tie, so the first
            // one seen is kept. With rows updated at 300 and 200, the one from 300 stays and the
            // other is skipped.
            if (latest.contains(pk))
                continue;
            QJsonObject d{{QStringLiteral("workerState"), q.value(1).toString()},
                          {QStringLiteral("lastErrorCode"), q.value(2).toString()},
                          {QStringLiteral("retryCount"), q.value(3).toInt()},
                          {QStringLiteral("peerNode"), q.value(5).toString()}};
            // A NULL time leaves the key out instead of storing 0, so the merge below does not
            // overwrite the task's own retry time.
            if (!q.value(4).isNull())
                d.insert(QStringLiteral("nextRetryAt"), q.value(4).toLongLong());
            latest.insert(pk, d);
        }
    }
    QJsonArray rows;
    for (const QSqlRecord &r : std::as_const(records)) {
        const qint64 pk = r.value(0).toLongLong();
        QJsonObject row = taskRowFromQuery(r, files.value(pk));
        const QString errorCode = r.value(18).toString();
        // Starts from the task's own values; the diagnostic row is then laid over them and wins
        // where the keys match. A task with retry_count 2 and a diagnostic row with 5 reports 5.
        // `errorCode` stays the task's, since the diagnostic row uses the key `lastErrorCode`.
        QJsonObject diagnostic{{QStringLiteral("retryCount"), r.value(16).toInt()},
                               {QStringLiteral("errorCode"), errorCode}};
        if (!r.value(17).isNull())
            diagnostic.insert(QStringLiteral("nextRetryAt"), r.value(17).toLongLong());
        const QJsonObject found = latest.value(pk);
        for (auto it = found.begin(); it != found.end(); ++it)
            diagnostic.insert(it.key(), it.value());
        // Empty when the task has no diagnostic row or that row has no code; the reason then falls
        // back to the task's own error code, which may be empty as well.
        const QString last = diagnostic.value(QStringLiteral("lastErrorCode")).toString();
        diagnostic.insert(QStringLiteral("failureReason"), last.isEmpty() ? errorCode : last);
        // Taken from the merged object and not from the record, so the row and its nested
        // `diagnostic` give the same numbers.
        row.insert(QStringLiteral("retryCount"), diagnostic.value(QStringLiteral("retryCount")).toInt());
        if (diagnostic.contains(QStringLiteral("nextRetryAt")))
            row.insert(QStringLiteral("nextRetryAt"), diagnostic.value(QStringLiteral("nextRetryAt")));
        row.insert(QStringLiteral("errorCode"), errorCode);
        row.insert(QStringLiteral("failureReason"), diagnostic.value(QStringLiteral("failureReason")));
        row.insert(QStringLiteral("diagnostic"), diagnostic);
        rows.append(row);
    }
    return kivsPageData(total, pageIdx, pageRow, rows);
}

// Here a result row is a file and not a task, sorted by the file's own creation time, so this
// search runs its own count and page queries instead of readTaskPage. The tenant is tested on the
// joined task.
QJsonObject KivsAdminTaskSearchService::fileSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status)
{
    int pageIdx = 0, pageRow = 25;
    if (!adminSearchGate(m_gate, user, body, &pageIdx, &pageRow, err, status))
        return QJsonObject();
    QString where = QStringLiteral("t.tenant_id=?");
    QVariantList binds{user.tenantId};
    const QString kw = kivsReqString(body, QStringLiteral("kw"));
    if (!kw.isEmpty()) {
        where += QStringLiteral(" AND (tf.name LIKE ? ESCAPE '\\' OR tf.file_id LIKE ? ESCAPE '\\' OR t.subject LIKE ? "
                                "ESCAPE '\\')");
        const QString pattern = kivsLikePattern(kw);
        // One pattern for each of the three LIKE tests above, after the tenant id that opens the
        // text.
        binds << pattern << pattern << pattern;
    }
    // Shared by the count and the page, so the total and the rows rest on the same join and
    // filter.
    const QString from = QStringLiteral(" FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE ") + where;
    KivsCachedSql c(m_db, QStringLiteral("SELECT COUNT(*)") + from, binds);
    if (!c.ok() || !c.next())
        return kivsFail(err, status, QStringLiteral("file_count_failed:%1").arg(c.error()), 500);
    const int total = c.value(0).toInt();
    c.finish();
    QVariantList pageBinds = binds;
    // Same rule as for the task pages: limit and offset last, and the product in 64 bits.
    pageBinds << pageRow << static_cast<qint64>(pageIdx) * pageRow;
    KivsCachedSql q(m_db,
                    QStringLiteral("SELECT tf.file_id, tf.name, tf.size, tf.status, t.task_id, t.display_no, "
                                   "t.src_node, t.dst_node, t.subject") + from
                        + QStringLiteral(" ORDER BY tf.created_at DESC, tf.id DESC LIMIT ? OFFSET ?"),
                    pageBinds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("file_query_failed:%1").arg(q.error()), 500);
    QJsonArray rows;
    while (q.next()) {
        const QString fileId = q.value(0).toString();
        rows.append(QJsonObject{{QStringLiteral("id"), fileId},
                                {QStringLiteral("fileId"), fileId},
                                {QStringLiteral("name"), q.value(1).toString()},
                                {QStringLiteral("size"), q.value(2).toLongLong()},
                                {QStringLiteral("status"), q.value(3).toString()},
                                {QStringLiteral("taskId"), q.value(4).toString()},
                                {QStringLiteral("displayNo"), q.value(5).toString()},
                                {QStringLiteral("srcNode"), q.value(6).toString()},
                                {QStringLiteral("dstNode"), q.value(7).toString()},
                                {QStringLiteral("subject"), q.value(8).toString()}});
    }
    return kivsPageData(total, pageIdx, pageRow, rows);
}
