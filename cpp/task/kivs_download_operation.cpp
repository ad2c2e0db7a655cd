// Download operations over file_download_operation.
#include "task/kivs_download_operation.h"

#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QDateTime>
#include <QUuid>

namespace {

// Keeps the life of a download operation as rows in file_download_operation, where each new
// attempt for the same session, tenant, node, task, file and platform gets the next generation
// number. createOrReuse hands back the active row or inserts one in state 'checking';
// syncPreparation then copies preparation reports into it until cancel, authorize or a terminal
// report ends it. The changes of state are single guarded UPDATEs that must hit exactly one row,
// so an operation that has ended or been superseded is refused instead of overwritten. After a
// successful write the row is read back through loadOwned, so the caller gets what the table
// holds. cleanup trims ended generations and runs at the start of each createOrReuse pass.
#define KIVS_DOWNLOAD_OPERATION_COLUMNS                                                                         \
    "operation_id, session_id, tenant_id, corp_id, node_id, user_id, task_id, file_id, platform, generation, state, " \
    "active, terminal, retryable, reason_code, content_version, COALESCE(shared_job_id, ''), created_at, updated_at"

// The look-up of one owned operation, with and without its generation; every poll runs it twice,
// so both are kept prepared on the connection.
#define KIVS_DOWNLOAD_OPERATION_OWNED                                                                           \
    "SELECT " KIVS_DOWNLOAD_OPERATION_COLUMNS " FROM file_download_operation WHERE operation_id=? AND session_id=? " \
    "AND tenant_id=? AND node_id=? AND user_id=? AND task_id=? AND file_id=? AND platform=?"
const char *const kLoadOwned = KIVS_DOWNLOAD_OPERATION_OWNED " LIMIT 1";
const char *const kLoadOwnedGeneration = KIVS_DOWNLOAD_OPERATION_OWNED " AND generation=? LIMIT 1";

// The conditions of every update of one operation: its identity, its generation, still active,
// and still the newest generation of its slot. Binds operation id, session, tenant, node, user,
// task, file, platform, generation. The statements are whole constants, so each is kept prepared
// on the connection.
#define KIVS_DOWNLOAD_OPERATION_GUARD                                                                            \
    "operation_id=? AND session_id=? AND tenant_id=? AND node_id=? AND user_id=? AND task_id=? AND file_id=? "  \
    "AND platform=? AND generation=? AND active=1 AND generation=(SELECT MAX(o.generation) FROM "             \
    "file_download_operation o WHERE o.session_id=file_download_operation.session_id AND "                   \
    "o.tenant_id=file_download_operation.tenant_id AND o.node_id=file_download_operation.node_id AND "       \
    "o.task_id=file_download_operation.task_id AND o.file_id=file_download_operation.file_id AND "           \
    "o.platform=file_download_operation.platform)"

// The generations of an operation's slot newer than it, selecting `what`.
#define KIVS_DOWNLOAD_OPERATION_SAME_SLOT_NEWER(what)                                                             \
    "SELECT " what " FROM file_download_operation n WHERE n.session_id=file_download_operation.session_id AND "  \
    "n.tenant_id=file_download_operation.tenant_id AND n.node_id=file_download_operation.node_id AND "         \
    "n.task_id=file_download_operation.task_id AND n.file_id=file_download_operation.file_id AND "             \
    "n.platform=file_download_operation.platform AND n.generation>file_download_operation.generation"

// After a uniqueness conflict the slot's winner is found on the next pass; a conflict that keeps
// coming back means something else is wrong.
constexpr int kCreateAttempts = 4;

// Supplies the nine values of KIVS_DOWNLOAD_OPERATION_GUARD in the order of its placeholders. The
// guard stands last in each UPDATE, so callers list their SET values, and any condition of their
// own, first and append these afterwards.
QVariantList guardBinds(const KivsDownloadOperationKey &k, const QString &operationId, qint64 generation)
{
    return {operationId, k.sessionId, k.tenantId, k.nodeId, k.userId, k.taskId, k.fileId, k.platform, generation};
}

// Reads the current row by position, so the indexes must follow the order of
// KIVS_DOWNLOAD_OPERATION_COLUMNS: a column inserted in the middle of that list shifts every index
// after it. The query must already stand on a row, that is, next() has returned true.
template <typename Query>
void fill(Query &q, KivsDownloadOperation *op)
{
    op->found = true;
    op->operationId = q.value(0).toString();
    op->sessionId = q.value(1).toString();
    op->tenantId = q.value(2).toLongLong();
    op->corpId = q.value(3).toString();
    op->nodeId = q.value(4).toString();
    op->userId = q.value(5).toLongLong();
    op->taskId = q.value(6).toString();
    op->fileId = q.value(7).toString();
    op->platform = q.value(8).toString();
    op->generation = q.value(9).toLongLong();
    op->state = q.value(10).toString();
    op->active = q.value(11).toInt() != 0;
    op->terminal = q.value(12).toInt() != 0;
    op->retryable = q.value(13).toInt() != 0;
    op->reasonCode = q.value(14).toString();
    op->contentVersion = q.value(15).toString();
    op->sharedJobId = q.value(16).toString();
    op->createdAt = q.value(17).toLongLong();
    op->updatedAt = q.value(18).toLongLong();
}

} // namespace

// The corporation id is required here because createOrReuse stores it in the new row, but the
// look-ups and guards in this code do not compare it. The platform is matched exactly, including
// case.
bool KivsDownloadOperationKey::valid() const
{
    return !sessionId.isEmpty() && !corpId.isEmpty() && !nodeId.isEmpty() && !taskId.isEmpty() && !fileId.isEmpty()
           && tenantId > 0 && userId > 0 && (platform == QLatin1String("web") || platform == QLatin1String("electron"));
}

// QSqlDatabase is a handle, so the copy kept here shares the caller's connection. Qt allows a
// connection to be used only from the thread that created it, which binds this service to that
// thread too.
KivsDownloadOperationService::KivsDownloadOperationService(QSqlDatabase db)
    : m_db(db)
{
}

// A generation of 0 or less means "whichever generation this id has"; a positive one must match as
// well. The record is reset before anything is checked, so after a failure it holds defaults and
// not the previous operation. A row that belongs to another session, user or file gives the same
// "download_operation_not_found" as an id that does not exist.
bool KivsDownloadOperationService::loadOwned(const KivsDownloadOperationKey &key, const QString &operationIdIn,
                                             qint64 generation, KivsDownloadOperation *operation, QString *err) const
{
    // A copy: the caller may pass the id of the record this call fills.
    const QString operationId = operationIdIn;
    KivsDownloadOperation local;
    KivsDownloadOperation &op = operation ? *operation : local;
    op = KivsDownloadOperation();
    if (!key.valid() || operationId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("bad_download_operation_identity"));
        return false;
    }
    QVariantList binds{operationId, key.sessionId, key.tenantId, key.nodeId, key.userId, key.taskId, key.fileId,
                       key.platform};
    // The generation is the last placeholder of kLoadOwnedGeneration and is absent from
    // kLoadOwned, so this test and the choice of statement below must stay the same.
    if (generation > 0)
        binds << generation;
    KivsCachedSql q(m_db, generation > 0 ? kLoadOwnedGeneration : kLoadOwned, binds);
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("download_operation_lookup_failed:") + q.error());
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("download_operation_not_found"));
        return false;
    }
    fill(q, &op);
    return true;
}

// Looks for an active row first and inserts only when there is none. Two callers can both find
// none and both insert; the one that hits the uniqueness conflict goes round again and normally
// picks up the other's row as reused. Any other insert error ends the call at once.
bool KivsDownloadOperationService::createOrReuse(const KivsDownloadOperationKey &key, KivsDownloadOperation *operation,
                                                 bool *reused, QString *err) const
{
    KivsDownloadOperation local;
    KivsDownloadOperation &op = operation ? *operation : local;
    for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
        // Each pass starts from a blank record and reused=false, so nothing from an earlier pass
        // reaches the caller.
        op = KivsDownloadOperation();
        if (reused)
            *reused = false;
        if (!key.valid()) {
            kivsSetErr(err, QStringLiteral("bad_download_operation_identity"));
            return false;
        }
        // Drops superseded rows untouched for 604800 seconds (seven days) and those with 20 or
        // more newer generations. The result is ignored on purpose of the call's shape: with a
        // null error pointer, a failed cleanup does not stop the download from being created.
        cleanup(kivsNowSecs() - 604800, 20, nullptr);
        {
            // The enclosing block ends this query's lifetime before the insert below runs on the
            // same connection.
            KivsCachedSql q(m_db,
                            "SELECT " KIVS_DOWNLOAD_OPERATION_COLUMNS " FROM file_download_operation WHERE "
                            "session_id=? AND tenant_id=? AND node_id=? AND user_id=? AND task_id=? AND file_id=? "
                            "AND platform=? AND active=1 LIMIT 1",
                            {key.sessionId, key.tenantId, key.nodeId, key.userId, key.taskId, key.fileId,
                             key.platform});
            if (!q.ok()) {
                kivsSetErr(err, QStringLiteral("download_operation_active_lookup_failed:") + q.error());
                return false;
            }
            if (q.next()) {
                fill(q, &op);
                if (reused)
                    *reused = true;
                return true;
            }
        }
        const QString operationId = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const qint64 now = kivsNowSecs();
        // The number is computed inside the INSERT, so no other write can fall between reading the
        // maximum and using it. An aggregate without GROUP BY yields one row even when nothing
        // matches: an empty slot gives COALESCE(NULL, 0)+1 = 1, and a slot whose newest generation
        // is 3 gives 4. The first eleven binds fill the selected values, the last six pick the
        // slot.
        KivsCachedSql ins(m_db,
                          "INSERT INTO file_download_operation (operation_id, session_id, tenant_id, corp_id, "
                          "node_id, user_id, task_id, file_id, platform, generation, state, active, terminal, "
                          "retryable, reason_code, content_version, created_at, updated_at) "
                          "SELECT ?,?,?,?,?,?,?,?,?, COALESCE(MAX(generation), 0)+1, 'checking', 1, 0, 0, '', "
                          "'', ?, ? FROM file_download_operation WHERE session_id=? AND tenant_id=? AND "
                          "node_id=? AND task_id=? AND file_id=? AND platform=?",
                          {operationId, key.sessionId, key.tenantId, key.corpId, key.nodeId, key.userId, key.taskId,
                           key.fileId, key.platform, now, now, key.sessionId, key.tenantId, key.nodeId, key.taskId,
                           key.fileId, key.platform});
        // The generation was chosen by the database and is not known here, so 0 asks for the row
        // by its id alone.
        if (ins.ok())
            return loadOwned(key, operationId, 0, &op, err);
        const QString text = ins.error();
        // Only a uniqueness conflict is worth another pass. It is recognised by the error text,
        // either the index name or SQLite's general wording, so renaming the index affects this
        // test.
        if (!text.contains(QLatin1String("ux_file_download_operation_active"))
            && !text.contains(QLatin1String("UNIQUE constraint failed"))) {
            kivsSetErr(err, QStringLiteral("download_operation_create_failed:") + text);
            return false;
        }
    }
    kivsSetErr(err, QStringLiteral("download_operation_create_failed:restart_limit"));
    return false;
}

// Loads the operation, works out the state to store from the report, and writes only if something
// changed. On "download_operation_stale" the record still holds what was loaded before the refused
// update.
bool KivsDownloadOperationService::syncPreparation(const KivsDownloadOperationKey &key, const QString &operationIdIn,
                                                   qint64 generation, const KivsDownloadPreparationReport &report,
                                                   KivsDownloadOperation *operation, QString *err) const
{
    const QString &contentVersion = report.contentVersion;
    const QString &sharedJobId = report.sharedJobId;
    // A copy: the caller may pass the id of the record this call fills.
    const QString operationId = operationIdIn;
    KivsDownloadOperation local;
    KivsDownloadOperation &op = operation ? *operation : local;
    if (!loadOwned(key, operationId, generation, &op, err))
        return false;
    // An ended operation is returned as stored and counts as success, so a report that arrives
    // after a cancel or an authorisation cannot bring it back to life.
    if (!op.active)
        return true;
    QString state = report.state;
    bool terminal = report.terminal;
    bool retryable = report.retryable;
    QString reason = report.reasonCode;
    // The first content version reported is pinned to the operation. If "v1" is stored and the
    // report says "v2", the reported state is replaced by a terminal, retryable 'stale', and the
    // row keeps "v1" because the UPDATE fills content_version only while it is empty.
    if (!op.contentVersion.isEmpty() && !contentVersion.isEmpty() && op.contentVersion != contentVersion) {
        state = QStringLiteral("stale");
        reason = QStringLiteral("prepared_content_changed");
        terminal = true;
        retryable = true;
    }
    // Cut before the comparison below, not just before the write: a longer reason would otherwise
    // never equal its stored form, and each poll would write again.
    reason = reason.left(128);
    // A poll that finds nothing new writes nothing.
    if (op.state == state && op.terminal == terminal && op.retryable == retryable && op.reasonCode == reason
        && (!op.contentVersion.isEmpty() || contentVersion.isEmpty()) && op.sharedJobId == sharedJobId && !terminal)
        return true;
    const qint64 now = kivsNowSecs();
    // active is always written as the opposite of terminal. The last two values before the guard
    // belong to finished_at: the flag that decides whether it is set, then the time.
    QVariantList binds{state,
                       terminal ? 0 : 1,
                       terminal ? 1 : 0,
                       retryable ? 1 : 0,
                       reason.isEmpty() ? QStringLiteral("") : reason,
                       contentVersion.isEmpty() ? QStringLiteral("") : contentVersion,
                       kivsSqlNullIfEmpty(sharedJobId),
                       now,
                       terminal ? 1 : 0,
                       now};
    // Uses the generation of the loaded row, since the parameter may be 0 and the guard needs the
    // exact number.
    binds << guardBinds(key, operationId, op.generation);
    KivsCachedSql q(m_db,
                    "UPDATE file_download_operation SET state=?, active=?, terminal=?, retryable=?, "
                    "reason_code=?, content_version=CASE WHEN content_version='' THEN ? ELSE content_version "
                    "END, shared_job_id=?, updated_at=?, finished_at=CASE WHEN ?=1 THEN ? ELSE finished_at END "
                    "WHERE " KIVS_DOWNLOAD_OPERATION_GUARD,
                    binds);
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("download_operation_sync_failed:") + q.error());
        return false;
    }
    // The row was active when loaded, so no match means that it ended, disappeared or got a newer
    // generation in the meantime.
    if (q.rows() != 1) {
        kivsSetErr(err, QStringLiteral("download_operation_stale"));
        return false;
    }
    return loadOwned(key, operationId, op.generation, &op, err);
}

bool KivsDownloadOperationService::cancel(const KivsDownloadOperationKey &key, const QString &operationIdIn,
                                          qint64 generation, KivsDownloadOperation *operation, QString *err) const
{
    // A copy: the caller may pass the id of the record this call fills.
    const QString operationId = operationIdIn;
    KivsDownloadOperation local;
    KivsDownloadOperation &op = operation ? *operation : local;
    if (!loadOwned(key, operationId, generation, &op, err))
        return false;
    // A repeated cancel succeeds without writing, so the first cancellation times stay. An
    // operation that ended in another way is refused just below, with its record filled in.
    if (op.state == QLatin1String("cancelled"))
        return true;
    if (!op.active || op.terminal) {
        kivsSetErr(err, QStringLiteral("download_operation_terminal"));
        return false;
    }
    const qint64 now = kivsNowSecs();
    // One timestamp fills cancelled_at, finished_at and updated_at. With active=0 the row no
    // longer matches the look-up in createOrReuse, so the next request starts a new generation.
    QVariantList binds{now, now, now};
    binds << guardBinds(key, operationId, op.generation);
    KivsCachedSql q(m_db,
                    "UPDATE file_download_operation SET state='cancelled', active=0, terminal=1, retryable=1, "
                    "reason_code='user_cancelled', cancelled_at=?, finished_at=?, updated_at=? "
                    "WHERE " KIVS_DOWNLOAD_OPERATION_GUARD,
                    binds);
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("download_operation_cancel_failed:") + q.error());
        return false;
    }
    if (q.rows() != 1) {
        kivsSetErr(err, QStringLiteral("download_operation_stale"));
        return false;
    }
    return loadOwned(key, operationId, op.generation, &op, err);
}

// Moves a ready operation to 'authorized' in one conditional UPDATE without loading it first. Of
// two simultaneous calls only one can match, because the winner has already changed the state and
// cleared active. Unlike loadOwned, the generation must be exact: 0 is no wildcard here, and
// createOrReuse numbers from 1. The record is filled only after the update succeeds; if the update
// fails or matches nothing, it is left untouched.
bool KivsDownloadOperationService::authorize(const KivsDownloadOperationKey &key, const QString &operationIdIn,
                                             qint64 generation, const QString &contentVersion,
                                             KivsDownloadOperation *operation, QString *err) const
{
    // A copy: the caller may pass the id of the record this call fills.
    const QString operationId = operationIdIn;
    const qint64 now = kivsNowSecs();
    // Qt binds a null QString as SQL NULL, and content_version=NULL matches no row, so a non-null
    // empty string is bound instead.
    QVariantList binds{now, now, now, contentVersion.isEmpty() ? QStringLiteral("") : contentVersion};
    binds << guardBinds(key, operationId, generation);
    KivsCachedSql q(m_db,
                    "UPDATE file_download_operation SET state='authorized', active=0, terminal=1, "
                    "retryable=0, reason_code='', authorized_at=?, finished_at=?, updated_at=? WHERE "
                    "state='ready' AND terminal=0 AND content_version=? AND " KIVS_DOWNLOAD_OPERATION_GUARD,
                    binds);
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("download_operation_authorize_failed:") + q.error());
        return false;
    }
    if (q.rows() != 1) {
        kivsSetErr(err, QStringLiteral("download_operation_stale_or_not_ready"));
        return false;
    }
    return loadOwned(key, operationId, generation, operation, err);
}

// Deletes in two passes, first by age and then by count, and touches only inactive rows. Both
// passes require a newer generation in the same slot, so the newest row survives however old it
// is, and MAX(generation)+1 keeps rising instead of starting again at 1.
bool KivsDownloadOperationService::cleanup(qint64 cutoff, int keepGenerations, QString *err) const
{
    {
        KivsCachedSql q(m_db,
                        "DELETE FROM file_download_operation WHERE active=0 AND updated_at<? AND EXISTS ("
                        KIVS_DOWNLOAD_OPERATION_SAME_SLOT_NEWER("1") ")",
                        {cutoff});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("download_operation_cleanup_age_failed:") + q.error());
            return false;
        }
    }
    // A row goes once at least keepGenerations newer ones exist. With 20 and inactive generations
    // 1 to 21, generation 1 has 20 newer rows and is deleted, while generation 2 has 19 and stays.
    // The lower limit of 1 matters: with 0 the condition would hold for the newest row too.
    KivsCachedSql q(m_db,
                    "DELETE FROM file_download_operation WHERE active=0 AND ("
                    KIVS_DOWNLOAD_OPERATION_SAME_SLOT_NEWER("COUNT(*)") ")>=?",
                    {keepGenerations < 1 ? 1 : keepGenerations});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("download_operation_cleanup_generation_failed:") + q.error());
        return false;
    }
    return true;
}
