// The task lists of the web front end: the outbound search (tasks the caller sent from this node)
// and the inbound search (tasks addressed to the caller on this node), with the small helpers they
// share: the user-or-user@node filter, request time parsing, the display time, the task's transfer
// diagnostic and its client-safe copy.
//
// A page is built with a fixed number of queries whatever its size: the count, the page, then the
// recipients, the task-level diagnostics and the file lists (files, policies, policy usage and the
// four security-pipeline reads) of all of the page's tasks at once. Reads only.
#include "task/kivs_task.h"

#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "base/kivs_http.h"
#include "base/kivs_json_writer.h"
#include "base/kivs_request_context.h"
#include "base/kivs_storage_error.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_task_search_index.h"
#include "policy/kivs_policy_rules.h"

#include <QDateTime>
#include <QJsonDocument>

namespace {

// The task columns a page row reads, in this order.
const char *kPageColumns =
    "id, task_id, display_no, created_at, COALESCE(updated_at, 0), COALESCE(activated_at, 0), "
    "COALESCE(finished_at, 0), stage, status, COALESCE(src_user, ''), COALESCE(src_node, ''), "
    "COALESCE(dst_user, ''), COALESCE(dst_node, ''), COALESCE(NULLIF(dst_type, ''), 'user'), "
    "COALESCE(dst_address, ''), COALESCE(subject, ''), COALESCE(file_cnt, 0), COALESCE(total_size, 0), "
    "COALESCE(corp_id, ''), COALESCE(approval_status, 'approved'), COALESCE(approval_request_id, ''), "
    "COALESCE(approval_level, ''), COALESCE(filing_id, ''), COALESCE(approval_payload_json, ''), "
    "COALESCE(retry_count, 0), next_retry_at, COALESCE(error_code, ''), COALESCE(storage_block_code, ''), "
    "COALESCE(storage_block_volume_role, ''), COALESCE(storage_required_bytes, 0), "
    "COALESCE(storage_available_bytes, 0), COALESCE(storage_first_blocked_at, 0), "
    "COALESCE(storage_last_checked_at, 0), COALESCE(storage_next_retry_at, 0), "
    "COALESCE(storage_wait_deadline_at, 0), COALESCE(storage_wait_attempt, 0)";

// Each value is the position of its column in kPageColumns, counted from 0: cId is 0, cNextRetryAt
// is 25 and cWaitAttempt is 35, so cColumnCount is 36. A column added, dropped or moved in the SQL
// list has to change here at the same place, or the columns after it are read under the wrong
// name.
enum PageColumn {
    cId, cTaskId, cDisplayNo, cCreatedAt, cUpdatedAt, cActivatedAt, cFinishedAt, cStage, cStatus, cSrcUser,
    cSrcNode, cDstUser, cDstNode, cDstType, cDstAddress, cSubject, cFileCnt, cTotalSize, cCorpId,
    cApprovalStatus, cApprovalRequestId, cApprovalLevel, cFilingId, cPayload, cRetryCount, cNextRetryAt,
    cErrorCode, cBlockCode, cBlockRole, cRequiredBytes, cAvailableBytes, cFirstBlockedAt, cLastCheckedAt,
    cStorageNextRetryAt, cWaitDeadlineAt, cWaitAttempt, cColumnCount
};

// Whether a page column is read as a number (else as text).
constexpr bool isNumberColumn(int c)
{
    // A numeric column missing from this list would land in PageTask::texts, and num() would then
    // answer 0 for it without any error.
    switch (c) {
    case cId: case cCreatedAt: case cUpdatedAt: case cActivatedAt: case cFinishedAt: case cFileCnt:
    case cTotalSize: case cRetryCount: case cNextRetryAt: case cRequiredBytes: case cAvailableBytes:
    case cFirstBlockedAt: case cLastCheckedAt: case cStorageNextRetryAt: case cWaitDeadlineAt: case cWaitAttempt:
        return true;
    default:
        return false;
    }
}

// One task row held in memory, indexed by PageColumn. Each column fills one of the two arrays
// only, so text() on a number column gives an empty string and num() on a text column gives 0.
struct PageTask {
    QString texts[cColumnCount]; // the text columns
    qint64 nums[cColumnCount] = {}; // the number columns
    // next_retry_at is selected without COALESCE, so its NULL is remembered here. A stored 0 is
    // still handed on as 0, while a NULL makes nextRetryAt() return a null QVariant and the key is
    // left out of the diagnostic.
    bool nextRetryAtNull = true;
    qint64 pk() const { return nums[cId]; }
    QString text(PageColumn c) const { return texts[c]; }
    qint64 num(PageColumn c) const { return nums[c]; }
    QVariant nextRetryAt() const { return nextRetryAtNull ? QVariant() : QVariant(nums[cNextRetryAt]); }
};

// The seven members of the newest task-level diagnostic row.
void addDiagnosticRow(QJsonObject *o, const QSqlQuery &q, int first)
{
    // `first` is the position of peer_node in the result: 0 when only the diagnostic columns are
    // selected, 1 when task_pk stands before them. The retry fields carry the xfer prefix so that
    // they do not overwrite the task's own retryCount and nextRetryAt in the same object.
    o->insert(QStringLiteral("peerNode"), q.value(first).toString());
    o->insert(QStringLiteral("workerState"), q.value(first + 1).toString());
    o->insert(QStringLiteral("lastErrorCode"), q.value(first + 2).toString());
    o->insert(QStringLiteral("lastErrorAt"), q.value(first + 3).toLongLong());
    o->insert(QStringLiteral("xferRetryCount"), q.value(first + 4).toInt());
    o->insert(QStringLiteral("xferNextRetryAt"), q.value(first + 5).toLongLong());
    o->insert(QStringLiteral("diagnosticUpdatedAt"), q.value(first + 6).toLongLong());
}

// The order is the one addDiagnosticRow reads by offset. The single-task read and the page read
// share this list, so both give the same members.
const char *kDiagnosticColumns = "COALESCE(peer_node, ''), COALESCE(worker_state, ''), COALESCE(last_error_code, ''), "
                                 "COALESCE(last_error_at, 0), COALESCE(retry_count, 0), COALESCE(next_retry_at, 0), "
                                 "COALESCE(updated_at, 0)";

// Starts a diagnostic from the task row's own values. The caller then adds the transfer row's
// members, if there are any, and calls finishDiagnostic last, since that one needs both sources.
QJsonObject diagnosticStart(int retryCount, const QVariant &nextRetryAt, const QString &errorCode)
{
    QJsonObject o{{QStringLiteral("retryCount"), retryCount}, {QStringLiteral("errorCode"), errorCode}};
    if (!nextRetryAt.isNull())
        o.insert(QStringLiteral("nextRetryAt"), nextRetryAt.toLongLong());
    return o;
}

void finishDiagnostic(QJsonObject *o)
{
    // The transfer row's last error wins over the task's error code. With no diagnostic row, or
    // with an empty code in it, the reason falls back to errorCode, which may itself be empty.
    const QString last = o->value(QStringLiteral("lastErrorCode")).toString();
    o->insert(QStringLiteral("failureReason"),
              !last.isEmpty() ? last : o->value(QStringLiteral("errorCode")).toString());
}

QString snapshotText(const QJsonObject &snapshot, const char *key)
{
    // A missing key and a value that is not a string both give an empty string, which callers take
    // as the sign to use their next fallback.
    return snapshot.value(QLatin1String(key)).toString();
}

// The filter of a task search: the conditions on task rows and their bound values.
struct SearchFilter {
    // The conditions are joined with AND and their placeholders are positional, so a condition and
    // its values must be appended in the same order. The count and the page query both use this
    // one filter, which keeps the total in line with the rows.
    QStringList where;
    QVariantList binds;
};

// The caller's side of the search (sender or receiver on this node), then group, keyword,
// counterpart and creation time from the body.
SearchFilter searchFilter(const AuthUser &user, const QJsonObject &body, bool outbound, qint64 tenantId,
                          const QString &nodeId)
{
    // A value that is not a string counts as not given, so a body with kw set to the number 123 is
    // searched without a keyword instead of being refused.
    const auto text = [&body](const char *key) {
        const QJsonValue v = body.value(QLatin1String(key));
        return v.isString() ? v.toString().trimmed() : QString();
    };
    SearchFilter f;
    QStringList &where = f.where;
    where = QStringList{QStringLiteral("tenant_id=?"), QStringLiteral(KIVS_SQL_TRANSFER_TASK(""))};
    QVariantList &binds = f.binds;
    binds = QVariantList{tenantId};
    // Only a row with visible=0 hides a task; a user without a visibility row still sees it. The
    // %1 is filled with one of two fixed words below, never with text from the request.
    const QString hidden = QStringLiteral("NOT EXISTS (SELECT 1 FROM task_user_visibility v WHERE v.task_pk=task.id "
                                          "AND v.user_id=? AND v.side='%1' AND v.visible=0)");
    // The node is part of both sides of the test, so an account sees here only what it sent from
    // this node or what is addressed to it on this node. The inbound side also leaves out tasks
    // with status C or a cancelled_at, unless their approval was rejected: those stay in the
    // recipient's list.
    if (outbound) {
        where << QStringLiteral("creator_user_id=?") << QStringLiteral("src_node=?") << hidden.arg(QLatin1String("sender"));
        // The user id is bound twice, for the creator test and for the visibility test. With the
        // tenant in front, the four values are tenantId, userId, nodeId, userId, in the order of
        // the question marks.
        binds << user.userId << nodeId << user.userId;
    } else {
        // The unary "+" keeps SQLite on the recipients' task index: through the (tenant, user,
        // node) index it would walk every task of the recipient for each task of the tenant.
        where << QStringLiteral("EXISTS (SELECT 1 FROM task_recipient r WHERE r.task_pk=task.id AND "
                                "+r.tenant_id=task.tenant_id AND r.username=? AND r.dst_node=?)")
              << hidden.arg(QLatin1String("receiver"))
              << QStringLiteral("(COALESCE(approval_status, '')='rejected' OR (status!='C' AND cancelled_at IS NULL))");
        // Recipients are matched by username, while the visibility row is matched by user id, so
        // the first and the last value differ here.
        binds << user.username << nodeId << user.userId;
    }
    const QJsonValue groupValue = body.value(QStringLiteral("groupId"));
    // group_id is consulted only when groupId is not a string. A blank groupId therefore means no
    // group filter, even if group_id holds a value.
    const QString groupId = groupValue.isString() ? groupValue.toString().trimmed() : text("group_id");
    if (!groupId.isEmpty()) {
        where << QStringLiteral("EXISTS (SELECT 1 FROM project_workspace_resource w WHERE w.tenant_id=task.tenant_id "
                                "AND w.workspace_id=? AND w.task_id=task.task_id)");
        binds << groupId;
    }
    const QString kw = text("kw");
    if (!kw.isEmpty()) {
        // The keyword keeps the pattern meaning of "%" and "_" (the list's search box offers it);
        // it is bound, never spliced.
        const QString pattern = QStringLiteral("%") + kw + QStringLiteral("%");
        // The tests are alternatives, joined with OR inside one pair of parentheses. Without the
        // parentheses an OR would escape the tenant and user conditions that stand before it.
        QStringList tests;
        if (outbound) {
            tests << QStringLiteral("subject LIKE ?") << QStringLiteral("task_id LIKE ?")
                  << QStringLiteral("display_no LIKE ?") << QStringLiteral("dst_user LIKE ?")
                  << QStringLiteral("COALESCE(dst_address, '') LIKE ?")
                  << QStringLiteral("(dst_user || '@' || COALESCE(dst_node, '')) LIKE ?")
                  << QStringLiteral("EXISTS (SELECT 1 FROM task_recipient r WHERE r.task_pk=task.id AND "
                                    "(r.username LIKE ? OR COALESCE(r.display_text, '') LIKE ? OR "
                                    "COALESCE(r.dst_address, '') LIKE ? OR "
                                    "(r.username || '@' || COALESCE(r.dst_node, '')) LIKE ?))");
            // Ten placeholders take the pattern: six on the task's own columns and four inside the
            // recipient test. A test added above needs this count raised by its number of question
            // marks, or all later values shift.
            for (int i = 0; i < 10; ++i)
                binds << pattern;
        } else {
            tests << QStringLiteral("subject LIKE ?") << QStringLiteral("task_id LIKE ?")
                  << QStringLiteral("display_no LIKE ?") << QStringLiteral("src_user LIKE ?")
                  << QStringLiteral("(src_user || '@' || src_node) LIKE ?");
            // The inbound tests have one question mark each, so five values are bound.
            for (int i = 0; i < 5; ++i)
                binds << pattern;
        }
        // When the helper returns a digest for the keyword, the search also looks for tasks by
        // file digest, as one more alternative beside the text tests. An empty result leaves the
        // text tests alone.
        const QString digest = kivHashFilterToSha256Hex(kw);
        if (!digest.isEmpty()) {
            tests << kivsTaskFileDigestTest(QStringLiteral("task.id"));
            // The digest test takes its value twice, so both are bound here, after the patterns
            // and before the values of the filters that follow.
            binds << digest << digest;
        }
        where << QStringLiteral("(%1)").arg(tests.join(QStringLiteral(" OR ")));
    }
    if (outbound) {
        // The counterpart is compared whole, unlike the keyword: "ann" finds the recipient ann on
        // whatever node, "ann@n2" only the one on n2, and "an" finds neither. Any one recipient of
        // the task is enough for a match.
        const QString dst = text("dst");
        if (!dst.isEmpty()) {
            where << QStringLiteral("EXISTS (SELECT 1 FROM task_recipient r WHERE r.task_pk=task.id AND "
                                    "+r.tenant_id=task.tenant_id AND (r.username=? OR "
                                    "(r.username || '@' || COALESCE(r.dst_node, ''))=?))");
            binds << dst << dst;
        }
    } else {
        const QString src = text("src");
        if (!src.isEmpty())
            addEndpointFilter(&where, &binds, QStringLiteral("src_user"), QStringLiteral("src_node"), src);
    }
    // A bound that does not parse to a positive time adds no condition, so it leaves that end of
    // the range open. Both ends are inclusive, and a begin later than the end simply matches
    // nothing.
    const qint64 begin = kivsParseLocalTime(body.value(QStringLiteral("begin")).toString());
    const qint64 end = kivsParseLocalTime(body.value(QStringLiteral("end")).toString());
    if (begin > 0) {
        where << QStringLiteral("created_at>=?");
        binds << begin;
    }
    if (end > 0) {
        where << QStringLiteral("created_at<=?");
        binds << end;
    }
    return f;
}

// Runs `sql` with `binds` and steps `read` through its rows, straight off SQLite. The statement is
// kept prepared on the connection: its text varies only with which filters the body names (every
// value is bound), so a screen's searches reuse a few texts.
template <class Read>
bool runSearchStatement(QSqlDatabase db, const QString &sql, const QVariantList &binds, QString *driverErr, Read read)
{
    // The UTF-8 bytes get a name of their own, declared before the statement, so that the pointer
    // handed to it stays valid for as long as the statement is in use.
    const QByteArray text = sql.toUtf8();
    KivsRawStatement q(db, text.constData());
    // The list counts from 0 and SQLite's parameters from 1. Every value that is not a QString is
    // bound as a 64-bit integer, so a null QVariant would go in as 0 and a fraction would be lost;
    // a filter should add only strings and integers.
    for (int i = 0; i < binds.size(); ++i) {
        if (binds.at(i).typeId() == QMetaType::QString)
            q.bind(i + 1, binds.at(i).toString());
        else
            q.bind(i + 1, binds.at(i).toLongLong());
    }
    while (q.next())
        read(q);
    // The loop ends in the same way after the last row and on an error, so the error is asked for
    // afterwards. Rows delivered before a failure have already reached `read`, and the caller has
    // to discard them.
    if (!q.ok()) {
        *driverErr = q.error();
        return false;
    }
    return true;
}

// The page's rows in the views' order and the count of all matching rows.
bool readSearchPage(QSqlDatabase db, const SearchFilter &filter, int pageIdx, int pageRow, qint64 *total,
                    QList<PageTask> *tasks, QString *err)
{
    const QString condition = filter.where.join(QStringLiteral(" AND "));
    QString driverErr;
    // A count that ran without an error but gave no row is also treated as a failure, so that the
    // caller never takes the untouched 0 in `total` for a real result.
    bool counted = false;
    if (!runSearchStatement(db, QStringLiteral("SELECT COUNT(*) FROM task WHERE %1").arg(condition),
                            filter.binds, &driverErr, [&](const KivsRawStatement &q) {
                                counted = true;
                                *total = q.int64(0);
                            })
        || !counted) {
        kivsSetErr(err, QStringLiteral("task_count_failed:%1").arg(driverErr));
        return false;
    }
    QVariantList pageBinds = filter.binds;
    // The page index counts from 0: with 50 rows a page, index 2 skips 100 rows. The product is
    // taken in 64 bits because two large int values could overflow. These two values come last, as
    // LIMIT and OFFSET do in the text.
    pageBinds << pageRow << qint64(pageRow) * qint64(pageIdx);
    // The id settles the order of tasks created in the same second. Without it such tasks could
    // change places between two queries, and one could appear on two pages while another appears
    // on none.
    const QString sql = QStringLiteral("SELECT %1 FROM task WHERE %2 ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?")
                            .arg(QLatin1String(kPageColumns), condition);
    if (!runSearchStatement(db, sql, pageBinds, &driverErr, [&](const KivsRawStatement &q) {
            PageTask t;
            // The loop index is both the position in the result and the slot in PageTask, which
            // holds because the enum follows the order of kPageColumns.
            for (int c = 0; c < cColumnCount; ++c) {
                if (isNumberColumn(c))
                    t.nums[c] = q.int64(c);
                else
                    t.texts[c] = q.text(c);
            }
            t.nextRetryAtNull = q.isNull(cNextRetryAt);
            tasks->append(t);
        })) {
        kivsSetErr(err, QStringLiteral("task_query_failed:%1").arg(driverErr));
        return false;
    }
    return true;
}

// A task's recipients as its row shows them: their entries, already written, and the parts of
// their summary text.
struct PageRecipients {
    // The entries are collected as finished JSON while the rows are read, so no recipient objects
    // have to be kept until the task's row is written.
    KivsJsonArrayWriter list;
    QStringList summaryParts;
};

// What the page's rows show besides their own columns, read for the whole page at once: the
// recipients, and the newest task-level diagnostic row (a failed read of those leaves the rows
// without transfer keys).
bool readSearchPageExtras(QSqlDatabase db, const QList<qint64> &taskPks, qint64 tenantId,
                          QHash<qint64, PageRecipients> *recipientsOf, QHash<qint64, QJsonObject> *diagnosticRowOf,
                          QString *err)
{
    if (taskPks.isEmpty())
        return true;
    // All keys travel as one JSON text in a single parameter, which SQLite's json_each unfolds
    // into rows. The statement text is therefore the same for 1 task or 200, and can be built once
    // and kept.
    const QString ids = kivsSqlJsonList(taskPks);
    {
        static const QByteArray sql = QStringLiteral("SELECT task_pk, %1 FROM task_recipient WHERE task_pk IN (SELECT "
                                                     "value FROM json_each(?)) AND tenant_id=? ORDER BY task_pk, "
                                                     "ordinal, id")
                                          .arg(kivsRecipientColumns())
                                          .toUtf8();
        KivsRawStatement q(db, sql.constData());
        q.bind(1, ids);
        q.bind(2, tenantId);
        KivsJsonObjectWriter entry;
        while (q.next()) {
            // Column 0 is the task key, so the recipient's columns start at 1: eight texts, then
            // one number. This must follow the order kivsRecipientColumns gives them in.
            const KivsRecipientEntry e = KivsRecipientEntry::fromColumns(
                q.text(1), q.text(2), q.text(3), q.text(4), q.text(5), q.text(6), q.text(7), q.text(8), q.int64(9));
            // The first recipient of a task creates its entry. A task without recipients gets
            // none, and its row is later written with an empty list and a count of 0.
            PageRecipients &r = (*recipientsOf)[q.int64(0)];
            e.writeJson(&entry);
            r.list.raw(entry.finish());
            r.summaryParts.append(recipientSummaryPart(e.displayText, e.dstAddress, e.username));
        }
        // Unlike the diagnostics below, a failed read of the recipients fails the whole search,
        // since rows lacking recipients would look like tasks that have none.
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("task_recipient_query_failed:%1").arg(q.error()));
            return false;
        }
    }
    static const QByteArray sql = QStringLiteral("SELECT task_pk, %1 FROM xfer_diagnostic WHERE task_pk IN (SELECT "
                                                 "value FROM json_each(?)) AND file_pk IS NULL ORDER BY task_pk, "
                                                 "updated_at DESC, id DESC")
                                      .arg(QLatin1String(kDiagnosticColumns))
                                      .toUtf8();
    KivsCachedSql q(db, sql.constData(), {ids});
    while (q.ok() && q.next()) {
        const qint64 pk = q.value(0).toLongLong();
        // Rows arrive newest first within a task, so the first one met is the one to show and the
        // older ones are skipped. This depends on the ORDER BY above.
        if (diagnosticRowOf->contains(pk))
            continue;
        QJsonObject row;
        addDiagnosticRow(&row, q.query(), 1);
        diagnosticRowOf->insert(pk, row);
    }
    return true;
}

// A task's texts, endpoints, recipients and approval as its row shows them.
void writeSearchRowTexts(KivsJsonObjectWriter *rowOut, const PageTask &t, bool outbound, qint64 tenantId,
                         PageRecipients recipients, const KivsLocalTimeFormatter &times)
{
    KivsJsonObjectWriter &row = *rowOut;
    const auto timeString = [&times](qint64 secs) { return times.display(secs); };
    const qint64 createdAt = t.num(cCreatedAt);
    const qint64 activatedAt = t.num(cActivatedAt);
    const qint64 finishedAt = t.num(cFinishedAt);
    // The row's id is the display number, the same text as displayNo. The numeric primary key that
    // joins the reads of this page is not written here.
    row.text("id", t.text(cDisplayNo));
    row.text("taskId", t.text(cTaskId));
    row.text("displayNo", t.text(cDisplayNo));
    // The outbound list shows when a task was created. The inbound list shows the latest step
    // known: with creation at 100, activation at 200 and no finish, it shows 200, and once
    // finished at 300 it shows 300. Zero stands for a step not reached. This affects the text
    // only; the page stays ordered by creation time.
    qint64 listTime = createdAt;
    if (!outbound)
        listTime = finishedAt > 0 ? finishedAt : activatedAt > 0 ? activatedAt : createdAt;
    const QString listTimeText = timeString(listTime);
    row.text("time", listTimeText);
    row.text("createdAt", timeString(createdAt));
    row.text("updatedAt", timeString(t.num(cUpdatedAt) > 0 ? t.num(cUpdatedAt) : createdAt));
    if (activatedAt > 0)
        row.text("activatedAt", timeString(activatedAt));
    if (finishedAt > 0)
        row.text("finishedAt", timeString(finishedAt));
    if (!outbound) {
        row.text("receivedAt", listTimeText);
        row.text("arrivedAt", listTimeText);
    }
    row.text("stage", t.text(cStage));
    row.text("status", t.text(cStatus));

    // The approval payload serves as a source of names and titles recorded for the two parties.
    // Only the picked texts go into the row, not the payload itself.
    const QJsonObject snapshot = kivspolicy::jsonObjectFromText(t.text(cPayload));
    const QString src = endpointText(t.text(cSrcUser), t.text(cSrcNode));
    row.text("src", src);
    row.text("srcAddress", src);
    const QString srcDisplay = snapshotText(snapshot, "srcDisplayText");
    row.text("srcDisplayText", !srcDisplay.isEmpty() ? srcDisplay : t.text(cSrcUser));
    const QString type = t.text(cDstType);
    const QString dst = receiverAddress(type, t.text(cDstAddress), t.text(cDstUser), t.text(cDstNode));
    row.text("dst", dst);
    row.text("dstAddress", dst);
    row.text("receiverParty", receiverParty(type, dst, t.text(cDstNode)));
    row.text("dstType", type);
    // The recipients' own entries come first, then the name in the snapshot, then the plain user
    // name of the task row, so a task without recipient rows can still show a receiver.
    QString dstDisplay = recipientSummaryText(recipients.summaryParts);
    if (dstDisplay.isEmpty())
        dstDisplay = snapshotText(snapshot, "dstDisplayText");
    if (dstDisplay.isEmpty())
        dstDisplay = t.text(cDstUser);
    row.text("dstDisplayText", dstDisplay);
    row.integer("recipientCount", recipients.list.size());
    row.raw("recipients", recipients.list.finish());
    for (const char *key : {"srcUsername", "srcName", "srcDepartment", "srcTitle"})
        row.text(key, snapshotText(snapshot, key));

    row.text("subject", t.text(cSubject));
    row.integer("fileCnt", static_cast<int>(t.num(cFileCnt)));
    row.integer("totalSize", t.num(cTotalSize));
    row.text("srcNode", t.text(cSrcNode));
    row.text("dstNode", t.text(cDstNode));
    row.text("corpId", t.text(cCorpId));
    row.text("tenantId", QString::number(tenantId));
    row.text("approvalStatus", t.text(cApprovalStatus));
    row.text("approvalRequestId", t.text(cApprovalRequestId));
    row.text("approvalLevel", t.text(cApprovalLevel));
    row.text("filingId", t.text(cFilingId));
}

// Every member of `o` written into `row`.
void writeMembers(KivsJsonObjectWriter *row, const QJsonObject &o)
{
    for (auto it = o.begin(); it != o.end(); ++it) {
        // The writer gets a view into these bytes, so they need a name that lives through the
        // call.
        const QByteArray key = it.key().toUtf8();
        row->value(std::string_view(key.constData(), size_t(key.size())), it.value());
    }
}

// The facts of a task waiting for storage; empty when it does not wait.
QJsonObject storageWaitOf(const PageTask &t, qint64 now)
{
    const QString blockCode = t.text(cBlockCode);
    const KivsTaskStatus taskStatus = kivsParseTaskStatus(t.text(cStatus));
    QJsonObject storage;
    // A finished or cancelled task can still carry a block code, and it is then not reported as
    // waiting. A failed one is still described here, but storageRetryable comes out false for it
    // because its status is not Waiting.
    if (blockCode.isEmpty() || taskStatus == KivsTaskStatus::Finished || taskStatus == KivsTaskStatus::Cancelled)
        return storage;
    const qint64 deadline = t.num(cWaitDeadlineAt);
    storage.insert(QStringLiteral("storageBlockCode"), blockCode);
    storage.insert(QStringLiteral("storageBlockMessage"), KivsStorageErrors::messageForCode(blockCode));
    storage.insert(QStringLiteral("storageBlockVolumeRole"), t.text(cBlockRole));
    storage.insert(QStringLiteral("storageRequiredBytes"), t.num(cRequiredBytes));
    storage.insert(QStringLiteral("storageAvailableBytes"), t.num(cAvailableBytes));
    storage.insert(QStringLiteral("storageFirstBlockedAt"), t.num(cFirstBlockedAt));
    storage.insert(QStringLiteral("storageLastCheckedAt"), t.num(cLastCheckedAt));
    storage.insert(QStringLiteral("storageNextRetryAt"), t.num(cStorageNextRetryAt));
    storage.insert(QStringLiteral("storageWaitDeadlineAt"), deadline);
    storage.insert(QStringLiteral("storageWaitAttempt"), static_cast<int>(t.num(cWaitAttempt)));
    // A deadline of 0 or less means no limit. At the deadline itself the wait is over: with both
    // deadline and now at 1000 this is false, in agreement with wakeStorageWait, which refuses
    // from that second on.
    storage.insert(QStringLiteral("storageRetryable"),
                   taskStatus == KivsTaskStatus::Waiting
                       && blockCode != QLatin1String("peer_storage_admission_unsupported")
                       && (deadline <= 0 || deadline > now));
    return storage;
}

// The storage wait and the public transfer diagnostic added to a task's row.
void writeWaitAndDiagnostic(KivsJsonObjectWriter *rowOut, const PageTask &t, qint64 now,
                            const QJsonObject &diagnosticRow)
{
    KivsJsonObjectWriter &row = *rowOut;
    const QJsonObject storage = storageWaitOf(t, now);
    const bool waiting = !storage.isEmpty();
    const QString blockCode = t.text(cBlockCode);
    if (waiting) {
        row.boolean("storageBlocked", true);
        row.text("storageWaitState", "waiting_for_storage");
        writeMembers(&row, storage);
    }

    QJsonObject diagnostic =
        diagnosticStart(static_cast<int>(t.num(cRetryCount)), t.nextRetryAt(), t.text(cErrorCode));
    // For a task without a diagnostic row the object is empty, so the transfer keys are absent
    // from the result rather than present with empty values.
    for (auto it = diagnosticRow.begin(); it != diagnosticRow.end(); ++it)
        diagnostic.insert(it.key(), it.value());
    // This runs before the storage values are put in, so failureReason keeps the last transfer or
    // task error while errorCode, for a waiting task, becomes the block code.
    finishDiagnostic(&diagnostic);
    if (waiting) {
        diagnostic.insert(QStringLiteral("workerState"), QStringLiteral("waiting_for_storage"));
        diagnostic.insert(QStringLiteral("errorCode"), blockCode);
        for (auto it = storage.begin(); it != storage.end(); ++it)
            diagnostic.insert(it.key(), it.value());
        if (t.num(cStorageNextRetryAt) > 0) {
            diagnostic.insert(QStringLiteral("nextRetryAt"), t.num(cStorageNextRetryAt));
            row.integer("nextRetryAt", t.num(cStorageNextRetryAt));
        }
    }
    // The codes at the top level of the row are taken from this filtered copy and not from the
    // task row, so that they cannot show a code that the nested diagnostic replaces.
    const QJsonObject publicDiagnostic = publicTaskDiagnostic(diagnostic);
    if (publicDiagnostic.contains(QStringLiteral("nextRetryAt")))
        row.value("nextRetryAt", publicDiagnostic.value(QStringLiteral("nextRetryAt")));
    row.value("retryCount", publicDiagnostic.value(QStringLiteral("retryCount")));
    row.value("errorCode", publicDiagnostic.value(QStringLiteral("errorCode")));
    row.value("failureReason", publicDiagnostic.value(QStringLiteral("failureReason")));
    row.value("diagnostic", publicDiagnostic);
}

} // namespace

QString timeString(qint64 unixSeconds)
{
    // The time is given in the server's local zone. A 0 comes out as the epoch's date, not as
    // blank text, so a caller with an unset time has to leave it out itself.
    return QDateTime::fromSecsSinceEpoch(unixSeconds).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}

QJsonObject diagnosticForTask(QSqlDatabase db, qint64 taskPk, int retryCount, const QVariant &nextRetryAt,
                              const QString &errorCode)
{
    QJsonObject o = diagnosticStart(retryCount, nextRetryAt, errorCode);
    // A failed read is not reported: the result then holds just the task's own values, as it does
    // for a task without a task-level row. The codes are returned unfiltered; publicTaskDiagnostic
    // is the separate step that prepares them for clients.
    KivsSql q(db,
              QStringLiteral("SELECT %1 FROM xfer_diagnostic WHERE task_pk=? AND file_pk IS NULL "
                             "ORDER BY updated_at DESC, id DESC LIMIT 1")
                  .arg(QLatin1String(kDiagnosticColumns)),
              {taskPk});
    if (q.ok() && q.next())
        addDiagnosticRow(&o, q.query(), 0);
    finishDiagnostic(&o);
    return o;
}

QJsonObject publicTaskDiagnostic(const QJsonObject &diagnostic)
{
    QJsonObject o = diagnostic;
    for (const char *key : {"errorCode", "lastErrorCode", "failureReason"}) {
        if (!o.contains(QLatin1String(key)))
            continue;
        // Trimming and lower-casing serve the comparison only. "Receiver_Busy" is replaced as a
        // whole by the general code, while a code that matches none of the tests keeps its
        // original spelling. Keys that are absent are not added.
        const QString code = o.value(QLatin1String(key)).toString().trimmed().toLower();
        if (code.contains(QLatin1String("zvl")) || code.contains(QLatin1String("fallback"))
            || code.startsWith(QLatin1String("receiver_")) || code.startsWith(QLatin1String("crypto_"))
            || code.contains(QLatin1String("wrapped_key")) || code.contains(QLatin1String("keyid"))
            || code.contains(QLatin1String("key_id")))
            o.insert(QLatin1String(key), QStringLiteral("file_processing_unavailable"));
    }
    return o;
}

KivsJsonBytes KivsTaskService::sendSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    return taskSearch(user, body, true, err, status);
}

KivsJsonBytes KivsTaskService::recvSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    return taskSearch(user, body, false, err, status);
}

KivsJsonBytes KivsTaskService::taskSearch(const AuthUser &user, const QJsonObject &body, bool outbound, QString *err,
                                          int *status) const
{
    // Sets the error and the HTTP status and yields the empty result every failing path returns,
    // so callers tell failure by the error and status.
    const auto fail = [&](const QString &code, int httpStatus) {
        kivsFail(err, status, code, httpStatus);
        return KivsJsonBytes();
    };
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return KivsJsonBytes();
    QString pageErr;
    const int pageIdx = pageIdxFrom(body, &pageErr);
    if (!pageErr.isEmpty())
        return fail(pageErr, 400);
    const int pageRow = pageRowFrom(body, 200, &pageErr);
    if (!pageErr.isEmpty())
        return fail(pageErr, 400);
    const qint64 tenantId = ctx.tenantId;

    const SearchFilter filter = searchFilter(user, body, outbound, tenantId, m_config.nodeId);
    // Every read of the page in one snapshot: the count, the rows and what they show agree.
    KivsReadTransaction snapshot(m_db);
    qint64 total = 0;
    QList<PageTask> tasks;
    QString readErr;
    // From here to the end of the snapshot the reads depend on each other: the page gives the task
    // keys, and the recipients, diagnostics and file lists are fetched for exactly those keys.
    if (!readSearchPage(m_db, filter, pageIdx, pageRow, &total, &tasks, &readErr))
        return fail(readErr, 500);
    QList<qint64> taskPks;
    for (const PageTask &t : std::as_const(tasks))
        taskPks.append(t.pk());
    QHash<qint64, PageRecipients> recipientsOf;
    QHash<qint64, QJsonObject> diagnosticRowOf;
    if (!readSearchPageExtras(m_db, taskPks, tenantId, &recipientsOf, &diagnosticRowOf, &readErr))
        return fail(readErr, 500);
    QString listErr;
    const QHash<qint64, QList<KivsTaskFileView>> fileLists = fileViewsForTasks(taskPks, &listErr);
    if (!listErr.isEmpty())
        return fail(listErr, 500);
    // The rows below are put together from what is now in memory, so the read transaction need not
    // stay open while the JSON is written.
    snapshot.end();

    // One clock reading serves the whole page, so all rows judge their storage deadline against
    // the same second.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const KivsLocalTimeFormatter times;
    KivsJsonPageWriter page(total, pageIdx, pageRow);
    // The writers and the buffer are shared by all rows of the page. Each is finished, and the
    // buffer cleared, before it is used for the next value, so content from one task must not be
    // left in them.
    KivsJsonObjectWriter row;
    KivsJsonArrayWriter files;
    KivsJsonObjectWriter completion;
    QList<KivsFilePipeline> pipelines;
    std::string rowJson;
    for (const PageTask &t : std::as_const(tasks)) {
        // The recipients are taken out of the hash because each task is written once; a task
        // without an entry gets an empty default.
        writeSearchRowTexts(&row, t, outbound, tenantId, recipientsOf.take(t.pk()), times);
        writeWaitAndDiagnostic(&row, t, now, diagnosticRowOf.value(t.pk()));
        const QList<KivsTaskFileView> fileList = fileLists.value(t.pk());
        // Without this the completion of a task would also count the pipelines of the tasks
        // written before it.
        pipelines.clear();
        for (const KivsTaskFileView &f : fileList) {
            files.raw(f.json);
            pipelines.append(f.pipeline);
        }
        rowJson.clear();
        files.finishInto(&rowJson);
        row.raw("fileList", rowJson);
        // The file count recorded on the task is passed along with the pipelines actually read, as
        // the two can differ.
        writeSecurityFlowCompletion(&completion, pipelines, t.num(cFileCnt));
        rowJson.clear();
        completion.finishInto(&rowJson);
        row.raw("securityFlowCompletion", rowJson);
        writeMembers(&row, uploadProgressForFileViews(fileList, outbound, kivsParseTaskStage(t.text(cStage)),
                                                      kivsParseTaskStatus(t.text(cStatus))));
        page.row(&row);
    }
    return page.finish();
}
