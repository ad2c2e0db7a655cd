/*
 * Decides whether a download under an outbound policy may go ahead, and records what it uses up.
 * Validation and the count check only read; consuming and spending write, and there the number of
 * rows a conditional UPDATE or upsert changed is the verdict, so test and count cannot drift
 * apart. Public events and code attempts share one table of fixed time windows, kept apart by a
 * scope name stored in its policy_id column. Refusals travel back as an error code with an HTTP
 * status, and the transaction helper rolls back whatever was counted before the refusal.
 */
#include "filepolicy/kivs_extract_grant.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QDateTime>

#include <algorithm>

namespace {

// The conditional increment: two callers can never both take the file's last download.
bool consumeFileCountUnlocked(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &policyId,
                              const QString &fileId, qint64 limit, qint64 now, QString *err, int *status)
{
    // Without a limit nothing is counted at all, so downloads made in that state do not show up in
    // the used count if a limit is set later.
    if (limit <= 0)
        return true;
    if (corpId.isEmpty() || tenantId <= 0 || policyId.isEmpty() || fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
    // Gives the UPDATE below a row to match on a file's first download. It starts at 0, and OR
    // IGNORE drops the insert on a conflict with an existing row, leaving that row's count alone.
    KivsCachedSql insert(db,
                         "INSERT OR IGNORE INTO file_extract_download_usage(corp_id, tenant_id, policy_id, "
                         "file_id, used_count, created_at, updated_at) VALUES(?,?,?,?,0,?,?)",
                         {corpId, tenantId, policyId, fileId, now, now});
    if (!insert.ok())
        return kivsFailed(err, status, QStringLiteral("extract_count_insert_failed:%1").arg(insert.error()), 500);
    // Test and increment are one statement. With a limit of 3, a count of 2 becomes 3, and the
    // next call matches no row and is refused with 403.
    KivsCachedSql update(db,
                         "UPDATE file_extract_download_usage SET used_count=used_count+1, updated_at=? "
                         "WHERE tenant_id=? AND policy_id=? AND file_id=? AND used_count<?",
                         {now, tenantId, policyId, fileId, limit});
    if (!update.ok())
        return kivsFailed(err, status, QStringLiteral("extract_count_update_failed:%1").arg(update.error()), 500);
    if (update.rows() != 1)
        return kivsFailed(err, status, QStringLiteral("extract_count_exhausted"), 403);
    return true;
}

// The file's used count (no row and a negative value read as 0); false when the query failed.
bool fileCountUsedValue(QSqlDatabase db, qint64 tenantId, const QString &policyId, const QString &fileId,
                        qint64 *used, QString *dbErr)
{
    *used = 0;
    KivsCachedSql q(db,
                    "SELECT used_count FROM file_extract_download_usage WHERE tenant_id=? AND policy_id=? AND "
                    "file_id=? LIMIT 1",
                    {tenantId, policyId, fileId});
    if (!q.ok()) {
        *dbErr = q.error();
        return false;
    }
    if (q.next())
        *used = std::max<qint64>(0, q.value(0).toLongLong());
    return true;
}

// The start of the fixed window (aligned to the epoch) that holds now.
qint64 windowStartNow(int *windowSeconds)
{
    // A length below 1 is replaced before the modulo below, which would otherwise divide by zero.
    // The replacement is written back through the pointer.
    if (*windowSeconds < 1)
        *windowSeconds = 60;
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // With 60-second windows, second 1000 falls in the window that starts at 960. Callers in the
    // same window get the same start and therefore count on the same row.
    return now - now % *windowSeconds;
}

// Stored in the policy_id column of rate_limit_runtime, where public events use a name beginning
// with public_extract. The real policy id goes into the subject instead.
const QString kVerifyFailureScope = QStringLiteral("extract_verify_failure");

QString verifyFailureSubject(const QString &policyId, qint64 userId)
{
    return QStringLiteral("extract:%1|user:%2").arg(policyId).arg(userId);
}

// Adds one event to the subject's window; with a limit above 0 only while fewer were counted.
// The rows it changed, -1 on a failed statement.
int countWindowEvent(QSqlDatabase db, const QString &corpId, qint64 tenantId, const QString &scope,
                     const QString &subject, qint64 windowStart, int limit, QString *dbErr)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The first event of a window inserts its row with a count of 1 and is not tested against the
    // limit; later ones go through the conditional update. With a limit of 5 the sixth event
    // changes 0 rows, which callers read as refused. A limit below 1 makes the condition true for
    // every event. The conflict target is the key of one window, so a new window start begins a
    // new count.
    KivsCachedSql q(db,
                    "INSERT INTO rate_limit_runtime(corp_id, tenant_id, policy_id, subject_key, window_start, "
                    "bytes_used, request_count, updated_at) VALUES(?,?,?,?,?,1,1,?) "
                    "ON CONFLICT(corp_id, policy_id, subject_key, window_start) DO UPDATE SET "
                    "tenant_id=excluded.tenant_id, bytes_used=bytes_used+1, request_count=request_count+1, "
                    "updated_at=excluded.updated_at WHERE ?<1 OR request_count<?",
                    {corpId, tenantId, scope, subject, windowStart, now, limit, limit});
    if (!q.ok()) {
        *dbErr = q.error();
        return -1;
    }
    return q.rows();
}

} // namespace

// A grant with an empty or NULL file_id covers any file of its task. Expiry is tested in both
// modes, and a grant is still good in the second equal to valid_until. Only with usableOnly must
// uses remain: 0 means spent, while a negative count passes as unlimited. A false return means the
// query failed, not that no grant was found.
bool KivsExtractGrant::findGrant(QSqlDatabase db, const KivsExtractDownload &d, qint64 now, bool usableOnly,
                                 bool *found, QString *dbErr)
{
    *found = false;
    KivsCachedSql q(db,
                    "SELECT 1 FROM file_extract_grant WHERE tenant_id=? AND policy_id=? AND grant_id=? AND "
                    "user_id=? AND task_id=? AND (file_id=? OR file_id='' OR file_id IS NULL) AND "
                    "(?=0 OR remaining_count<>0) AND (valid_until IS NULL OR valid_until>=?) LIMIT 1",
                    {d.tenantId, d.policyId, d.grantId, d.userId, d.taskId, d.fileId, usableOnly ? 1 : 0, now});
    if (!q.ok()) {
        *dbErr = q.error();
        return false;
    }
    *found = q.next();
    q.finish();
    return true;
}

// Only looks, and takes no use of the grant, so consume tests the same conditions again when the
// download is counted. Success sets status 204.
bool KivsExtractGrant::validate(QSqlDatabase db, const KivsExtractDownload &d, qint64 now, QString *err, int *status)
{
    if (d.tenantId <= 0 || d.policyId.isEmpty() || d.grantId.isEmpty() || d.taskId.isEmpty() || d.fileId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
    bool found = false;
    QString dbErr;
    if (!findGrant(db, d, now, true, &found, &dbErr))
        return kivsFailed(err, status, QStringLiteral("extract_grant_validate_failed:%1").arg(dbErr), 500);
    if (!found)
        return kivsFailed(err, status, QStringLiteral("extract_code_required"), 403);
    kivsSetStatus(status, 204);
    return true;
}

qint64 KivsExtractGrant::fileCountUsed(QSqlDatabase db, qint64 tenantId, const QString &policyId,
                                       const QString &fileId)
{
    qint64 used = 0;
    QString dbErr;
    // A failed query also reads as 0 here. A caller that must tell a failure from an unused file
    // needs checkFileCount.
    return fileCountUsedValue(db, tenantId, policyId, fileId, &used, &dbErr) ? used : 0;
}

bool KivsExtractGrant::enforcePublicRateLimit(QSqlDatabase db, const KivsPublicEvent &event, QString *err,
                                              int *status)
{
    // A limit below 1 switches the check off, before the context is even looked at.
    if (event.limit < 1)
        return true;
    if (event.tenantId <= 0 || event.corpId.isEmpty() || event.policyId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_public_grant_context"), 403);
    int windowSeconds = event.windowSeconds;
    const qint64 windowStart = windowStartNow(&windowSeconds);
    // Blank values become fixed words, so requests that lack an address or session share one count
    // instead of going uncounted. Policy p1 with nothing else given yields
    // extract:p1|ip:unknown|session:none|event:access.
    const QString ev = event.event.trimmed().isEmpty() ? QStringLiteral("access") : event.event.trimmed();
    const QString ip = event.clientIp.trimmed().isEmpty() ? QStringLiteral("unknown") : event.clientIp.trimmed();
    const QString sess = event.session.trimmed().isEmpty() ? QStringLiteral("none") : event.session.trimmed();
    // All four values go into one arg call, which substitutes in a single pass, so a percent sign
    // in a client's text is not taken for a placeholder.
    const QString subject = QStringLiteral("extract:%1|ip:%2|session:%3|event:%4").arg(event.policyId, ip, sess, ev);
    QString dbErr;
    const int changed = countWindowEvent(db, event.corpId, event.tenantId, QStringLiteral("public_extract:%1").arg(ev),
                                         subject, windowStart, event.limit, &dbErr);
    // Below 0 is a database failure and answers 500; exactly 0 means the window is full and
    // answers 429.
    if (changed < 0)
        return kivsFailed(err, status, QStringLiteral("public_extract_rate_upsert_failed:%1").arg(dbErr), 500);
    if (changed == 0)
        return kivsFailed(err, status, QStringLiteral("rate_limited"), 429);
    return true;
}

// The count is stored as -1, which the consuming UPDATE never lowers, so such a grant is bounded
// by its expiry and the file's download limit, not by its own uses. A validUntil of 0 or less
// becomes NULL: the grant does not expire, and deleteLapsedRecords leaves it alone.
bool KivsExtractGrant::issueGrant(QSqlDatabase db, const KivsNewExtractGrant &grant, QString *dbErr)
{
    KivsCachedSql insert(db,
                         "INSERT INTO file_extract_grant(corp_id, tenant_id, grant_id, policy_id, user_id, task_id, "
                         "file_id, remaining_count, valid_until, created_at, consumed_at) VALUES(?,?,?,?,?,?,?,-1,?,?,NULL)",
                         {grant.corpId, grant.tenantId, grant.grantId, grant.policyId, grant.userId, grant.taskId,
                          grant.fileId, grant.validUntil > 0 ? QVariant(grant.validUntil) : QVariant(), grant.now});
    if (insert.ok())
        return true;
    kivsSetErr(dbErr, insert.error());
    return false;
}

bool KivsExtractGrant::countVerifyAttempt(QSqlDatabase db, KivsVerifyAttempt *attempt, int limit, int windowSeconds,
                                          QString *err, int *status)
{
    // Kept in the attempt so that returnVerifyAttempt takes the count back from this same window,
    // even when the clock has moved into the next one by then.
    attempt->windowStart = windowStartNow(&windowSeconds);
    QString dbErr;
    const int changed = countWindowEvent(db, attempt->corpId, attempt->tenantId, kVerifyFailureScope,
                                         verifyFailureSubject(attempt->policyId, attempt->userId),
                                         attempt->windowStart, limit, &dbErr);
    if (changed < 0)
        return kivsFailed(err, status, QStringLiteral("extract_verify_limit_upsert_failed:%1").arg(dbErr), 500);
    // A refused attempt added nothing to the count. It must not be handed to returnVerifyAttempt,
    // which would free a place that another attempt took.
    if (changed == 0)
        return kivsFailed(err, status, QStringLiteral("rate_limited"), 429);
    return true;
}

bool KivsExtractGrant::returnVerifyAttempt(QSqlDatabase db, const KivsVerifyAttempt &attempt, QString *dbErr)
{
    // The condition on request_count keeps the counter from going below 0. When the window's row
    // is already gone, no row changes and the call still succeeds.
    KivsCachedSql q(db,
                    "UPDATE rate_limit_runtime SET bytes_used=bytes_used-1, request_count=request_count-1 WHERE "
                    "corp_id=? AND policy_id=? AND subject_key=? AND window_start=? AND request_count>0",
                    {attempt.corpId, kVerifyFailureScope, verifyFailureSubject(attempt.policyId, attempt.userId),
                     attempt.windowStart});
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

// Opens no transaction of its own. When a refusal follows the insert outside a transaction, the
// row left behind holds 0, which reads the same as no row.
bool KivsExtractGrant::consumeFileCount(QSqlDatabase db, const QString &corpId, qint64 tenantId,
                                        const QString &policyId, const QString &fileId, qint64 limit, qint64 now,
                                        QString *err, int *status)
{
    return consumeFileCountUnlocked(db, corpId, tenantId, policyId, fileId, limit, now, err, status);
}

// Answers for this moment only and reserves nothing, so consuming can still be refused afterwards
// when another download takes the last place. A used count equal to the limit is already a
// refusal.
bool KivsExtractGrant::checkFileCount(QSqlDatabase db, qint64 tenantId, const QString &policyId,
                                      const QString &fileId, qint64 limit, QString *err, int *status)
{
    if (limit <= 0)
        return true;
    qint64 used = 0;
    QString dbErr;
    if (!fileCountUsedValue(db, tenantId, policyId, fileId, &used, &dbErr))
        return kivsFailed(err, status, QStringLiteral("extract_count_query_failed:%1").arg(dbErr), 500);
    if (used >= limit)
        return kivsFailed(err, status, QStringLiteral("extract_count_exhausted"), 403);
    return true;
}

namespace {

// One use of the oldest usable grant and the file's count, inside the caller's write transaction;
// on a refusal the caller rolls back.
bool consumeUnlocked(QSqlDatabase db, const KivsExtractDownload &download, qint64 now, QString *err, int *status)
{
    const QString grant = download.grantId.trimmed();
    QString corpId;
    qint64 limit = 0;
    qint64 grantRow = 0;
    {
        // With '' bound for the grant id, any grant of this user and task that covers the file
        // fits, and the earliest created one is used first. The join also brings the policy's corp
        // id and limit, so the limit applied is the one stored now, not one the caller read
        // earlier. The values are copied out and the query object ends with this block, before the
        // writes.
        KivsCachedSql q(db,
                        "SELECT p.corp_id, p.extract_count_limit, g.id FROM file_outbound_policy p JOIN "
                        "file_extract_grant g ON g.tenant_id=p.tenant_id AND g.policy_id=p.policy_id WHERE "
                        "p.tenant_id=? AND p.policy_id=? AND (?='' OR g.grant_id=?) AND g.user_id=? AND "
                        "g.task_id=? AND (g.file_id=? OR g.file_id='' OR g.file_id IS NULL) AND "
                        "g.remaining_count<>0 AND (g.valid_until IS NULL OR g.valid_until>=?) "
                        "ORDER BY g.created_at ASC, g.id ASC LIMIT 1",
                        {download.tenantId, download.policyId, grant, grant, download.userId, download.taskId,
                         download.fileId, now});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("extract_grant_consume_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("extract_code_required"), 403);
        corpId = q.value(0).toString();
        limit = q.value(1).toLongLong();
        grantRow = q.value(2).toLongLong();
    }
    // The file's count comes before the grant's use. Either one may still fail, which is why both
    // must sit in one transaction: the caller's rollback then returns the first.
    if (!consumeFileCountUnlocked(db, corpId, download.tenantId, download.policyId, download.fileId, limit, now, err,
                                  status))
        return false;
    // A negative count stays as it is, 3 becomes 2, and 1 becomes 0, after which the grant no
    // longer matches. COALESCE keeps the time of the first use in consumed_at through later ones.
    KivsCachedSql u(db,
                    "UPDATE file_extract_grant SET remaining_count=CASE WHEN remaining_count<0 THEN "
                    "remaining_count ELSE remaining_count-1 END, consumed_at=COALESCE(consumed_at, ?) "
                    "WHERE id=? AND remaining_count<>0",
                    {now, grantRow});
    if (!u.ok() || u.rows() != 1)
        return kivsFailed(err, status,
                          QStringLiteral("extract_grant_consume_failed:%1").arg(u.ok() ? QString() : u.error()), 500);
    return true;
}

// The grant id is left out on purpose of the test, since consumeUnlocked can pick a grant without
// one.
bool hasDownloadIds(const KivsExtractDownload &d)
{
    return d.tenantId > 0 && !d.policyId.isEmpty() && !d.taskId.isEmpty() && !d.fileId.isEmpty();
}

// Runs `steps` in one write transaction: committed when they all pass, rolled back otherwise.
bool inWriteTransaction(QSqlDatabase db, const char *what, QString *err, int *status,
                        const std::function<bool()> &steps)
{
    QString txErr;
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("%1_tx_begin_failed").arg(QLatin1String(what)), 5))
        return kivsFailed(err, status, txErr, 500);
    // The steps have already set the error and status of their refusal, so the rollback path
    // leaves both untouched.
    if (!steps()) {
        db.rollback();
        return false;
    }
    QString commitErr;
    if (!kivsCommitOrRollback(db, &commitErr, QStringLiteral("%1_tx_commit_failed").arg(QLatin1String(what))))
        return kivsFailed(err, status, commitErr, 500);
    return true;
}

} // namespace

// Begins its own transaction, so the caller must not hold one on this connection: SQLite does not
// nest BEGIN.
bool KivsExtractGrant::consume(QSqlDatabase db, const KivsExtractDownload &download, qint64 now, QString *err,
                               int *status)
{
    if (!hasDownloadIds(download))
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);
    return inWriteTransaction(db, "extract_grant", err, status,
                              [&] { return consumeUnlocked(db, download, now, err, status); });
}

// Checks for revocation first, then counts the public budget, then takes the grant's use or the
// file's count. All of it is one transaction, so a refusal in a later step also undoes the budget
// counted before it. Like consume, it must be called outside an open transaction.
bool KivsExtractGrant::spend(QSqlDatabase db, const KivsExtractSpend &spend, qint64 now, QString *err, int *status)
{
    const KivsExtractDownload &d = spend.download;
    // Without a grant the ids are not tested here; consumeFileCountUnlocked tests them itself once
    // there is a limit to apply.
    if (spend.useGrant && !hasDownloadIds(d))
        return kivsFailed(err, status, QStringLiteral("missing_extract_download_id"), 400);

    // A link without a code, a limit or a budget spends nothing: no write lock for it (a revocation
    // stops its stream at the first read).
    if (!spend.publicBudget && !spend.useGrant && spend.limit <= 0)
        return true;
    return inWriteTransaction(db, "extract_spend", err, status, [&] {
        // A link revoked since the download was decided spends nothing: its revocation is written
        // before the streams under it learn of it, and this write waits for it.
        {
            // The expression yields 1 for a policy that is not revoked. A policy with no row is
            // refused in the same way as a revoked one.
            KivsCachedSql q(db,
                            "SELECT revoked_at IS NULL FROM file_outbound_policy WHERE tenant_id=? AND policy_id=?",
                            {d.tenantId, d.policyId});
            if (!q.ok())
                return kivsFailed(err, status, QStringLiteral("extract_spend_policy_lookup_failed:%1").arg(q.error()),
                                  500);
            if (!q.next() || q.value(0).toInt() != 1)
                return kivsFailed(err, status, QStringLiteral("policy_revoked"), 403);
        }
        if (spend.publicBudget
            && !enforcePublicRateLimit(db,
                                       {d.tenantId, spend.corpId, d.policyId, spend.clientIp, d.grantId,
                                        QStringLiteral("bytes"), kKivsPublicBytesLimit, kKivsPublicBytesWindowSeconds},
                                       err, status))
            return false;
        // On the grant path the limit comes from the policy row and spend.limit is not used. On
        // the other path a limit of 0 or less passes without counting, which is the case of a link
        // that has only a public budget.
        return spend.useGrant ? consumeUnlocked(db, d, now, err, status)
                              : consumeFileCountUnlocked(db, spend.corpId, d.tenantId, d.policyId, d.fileId,
                                                         spend.limit, now, err, status);
    });
}

// Opens no transaction around the batches, so outside a caller's transaction each DELETE stands on
// its own and the write lock is released between them. batchRows must be at least 1: with 0 a
// batch is never short, and the loop would not end by itself.
qint64 KivsExtractGrant::deleteLapsedRecords(QSqlDatabase db, qint64 now, int batchRows,
                                             const std::function<bool()> &stopRequested, QString *err)
{
    // Found in id order, so the oldest rows come first and a batch does not walk the whole table.
    const struct {
        const char *sql;
        // Rows whose time lies before this are deleted. With now at 100000, that is windows
        // started before 96400 and grants that ended before 13600, an hour and a day back. A
        // counting window longer than the hour would lose its row while still running.
        qint64 cutoff;
    } kinds[] = {
        {"DELETE FROM rate_limit_runtime WHERE id IN (SELECT id FROM rate_limit_runtime WHERE window_start<? "
         "ORDER BY id LIMIT ?)",
         now - 3600},
        {"DELETE FROM file_extract_grant WHERE id IN (SELECT id FROM file_extract_grant WHERE valid_until IS NOT "
         "NULL AND valid_until<? ORDER BY id LIMIT ?)",
         now - 86400},
    };
    qint64 deleted = 0;
    for (const auto &kind : kinds) {
        for (;;) {
            // Asked before every batch, so a stop waits for one DELETE at most. The result is then
            // the number deleted so far, not an error.
            if (stopRequested && stopRequested())
                return deleted;
            KivsSql q(db, QString::fromLatin1(kind.sql), {kind.cutoff, batchRows});
            if (!q.ok()) {
                kivsSetErr(err, QStringLiteral("extract_lapsed_records_delete_failed:%1").arg(q.error()));
                // The count is given up on a failure, though batches that were already committed
                // stay deleted.
                return -1;
            }
            deleted += q.rows();
            // A short batch means this kind is done. With 1200 rows and batches of 500 the passes
            // delete 500, 500 and 200; with exactly 1000 rows a third pass deletes none and ends
            // the loop.
            if (q.rows() < batchRows)
                break;
        }
    }
    return deleted;
}

bool KivsExtractGrant::requireApprovedPolicyState(bool revoked, const QString &approvalStatus, QString *err,
                                                  int *status)
{
    // Revocation outranks the approval state, so a revoked policy that is still pending reports
    // policy_revoked.
    if (revoked)
        return kivsFailed(err, status, QStringLiteral("policy_revoked"), 403);
    // An empty status passes like an approved one. Any status not named in this method falls
    // through to the refusal at the end, so a new status stays closed until it is handled here.
    if (approvalStatus.isEmpty() || approvalStatus == QLatin1String("approved"))
        return true;
    if (approvalStatus == QLatin1String("pending"))
        return kivsFailed(err, status, QStringLiteral("extract_pending_approval"), 403);
    if (approvalStatus == QLatin1String("rejected"))
        return kivsFailed(err, status, QStringLiteral("extract_rejected"), 403);
    return kivsFailed(err, status, QStringLiteral("policy_revoked"), 403);
}
