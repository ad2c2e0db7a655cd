// The full-chain timeline of transfer tasks. The sources are read in a fixed order (task, files,
// security stages, approval request, steps and events, task events, archive records, audit
// events), each with one prepared query for all the tasks asked for, so a page of tasks costs at
// most nine queries whatever its size. Each task's items are appended in that order, which is
// also the order of its source list and of the running numbers in its event keys.
#include "admin/kivs_admin_timeline.h"

#include "base/kivs_error.h"
#include "base/kivs_task_state.h"
#include "db/kivs_db_statement.h"

#include <QJsonDocument>
#include <QSet>
#include <QSqlError>
#include <QVariant>

#include <algorithm>

namespace {

// Packs the values into one compact JSON array, such as [5,9], which SQLite's json_each(?) unpacks
// inside the queries. The whole list is therefore one bound parameter, and the SQL text is the
// same for one task or hundreds. An empty list gives [] and matches no rows.
QString jsonList(const QVariantList &values)
{
    return QString::fromUtf8(QJsonDocument(QJsonArray::fromVariantList(values)).toJson(QJsonDocument::Compact));
}

// One task's timeline as it is collected.
struct TaskChain {
    // Chains are filled by the read functions of ChainReader one after another, and result() is
    // called only once every source has been read. Until then the items keep the order in which
    // they were read.
    QString taskId;
    // Set by readTasks() from the task row and used by readApprovals() to find the request; empty
    // means the task has no approval records to look up.
    QString approvalRequestId;
    // Only appended to while the sources are read, because next() derives its number from the size
    // of this list.
    QList<FullChainLogItem> items;
    // In the order of first contribution, each name once. A source that returned no rows for this
    // task is not listed, which is how the coverage rows learn that it holds nothing.
    QStringList sources;

    // Every item enters the chain here, so the source list cannot get out of step with the items.
    // Records that have no actor column leave withActor false; with it true, a blank actor still
    // adds no "actor" to the event.
    void add(const KivsChainEvent &e, const QString &actor = QString(), bool withActor = false)
    {
        // The linear search is enough, since a chain sees only a handful of distinct source names.
        if (!e.source.isEmpty() && !sources.contains(e.source))
            sources << e.source;
        const QJsonObject o = chainEventObject(e);
        items.append({e.time, withActor ? chainEventWithActor(o, actor) : o});
    }
    // The running event number: the items so far plus one.
    QString next() const { return QString::number(items.size() + 1); }

    // Sorts the items in place and builds the answer, so it is the last call on a chain. The
    // timeline follows the sort order, while the source names keep their reading order. std::sort
    // is not stable: items with the same time are placed by their keys, not by the order they were
    // appended.
    QJsonObject result()
    {
        std::sort(items.begin(), items.end(), fullChainItemBefore);
        QJsonArray timeline;
        for (const FullChainLogItem &item : std::as_const(items))
            timeline.append(item.event);
        QJsonArray names;
        for (const QString &s : std::as_const(sources))
            names.append(sourceDisplay(s));
        return QJsonObject{{QStringLiteral("timeline"), timeline},
                           {QStringLiteral("coverage"), coverageRowsForSources(sources)},
                           {QStringLiteral("sources"), names}};
    }
};

// Holds the state of one batch read. The maps are filled at the start of read() and never cleared,
// so a reader serves a single call; kivsFullChainLogsForTasks makes a new one each time.
class ChainReader {
public:
    // The database handle and the high-water object are held by value, but err is kept as a plain
    // pointer and has to outlive the reader.
    ChainReader(QSqlDatabase db, qint64 tenantId, const QJsonObject &highWater, QString *err)
        : m_db(db), m_tenantId(tenantId), m_highWater(highWater), m_err(err)
    {
    }

    // Registers all the tasks first, then runs the sources, then turns each chain into its result.
    // Every task asked for gets an entry when the read succeeds, even one for which nothing was
    // found.
    QHash<qint64, QJsonObject> read(const QList<KivsFullChainTask> &tasks)
    {
        QVariantList pks, taskIds;
        for (const KivsFullChainTask &t : tasks) {
            // A task listed twice is registered once; otherwise m_order would hold it twice and
            // its approval items would be added twice.
            if (m_chains.contains(t.taskPk))
                continue;
            m_chains[t.taskPk].taskId = t.taskId;
            m_order.append(t.taskPk);
            pks << t.taskPk;
            // The id goes into the query list only the first time it is seen, while every row that
            // carries it is recorded below. Rows 5 and 9 sharing one task id give one entry in
            // taskIds and the list [5, 9] in m_byTaskId.
            if (!m_byTaskId.contains(t.taskId))
                taskIds << t.taskId;
            m_byTaskId[t.taskId].append(t.taskPk);
        }
        m_pks = jsonList(pks);
        m_taskIds = jsonList(taskIds);
        // The order matters: readTasks() has to run before readApprovals(), which needs the
        // request ids it stores, and the numbers in the event keys depend on how many items came
        // before. The first failure stops the rest, and the partly filled chains are dropped, so a
        // caller never gets a timeline that silently lacks a source.
        if (!readTasks() || !readFiles() || !readSecurity() || !readApprovals() || !readTaskEvents()
            || !readArchive() || !readAudit())
            return {};
        QHash<qint64, QJsonObject> out;
        for (qint64 pk : std::as_const(m_order))
            out.insert(pk, m_chains[pk].result());
        return out;
    }

private:
    // The highest row id a source may contribute. A key that is absent from the high-water object
    // gives the largest 64-bit value, so "id<=?" then excludes nothing.
    qint64 bound(const char *key) const { return fullChainHighWaterId(m_highWater, QLatin1String(key)); }

    // Each reader asks this twice: before the first row, and again after the loop. The second
    // check keeps an error that ended the loop early from passing for the end of the rows.
    bool failed(KivsCachedSql &q, const char *source)
    {
        if (q.ok())
            return false;
        // Both placeholders are filled by one arg() call, so a percent sign followed by a digit in
        // the database's text is not taken for a placeholder.
        kivsSetErr(m_err, QStringLiteral("operation_log_chain_query_failed:%1:%2").arg(QLatin1String(source), q.error()));
        return true;
    }

    // The chains of the tasks with this task id.
    QList<TaskChain *> chainsOf(const QString &taskId)
    {
        // The pointers lead into m_chains and stay valid because read() has already inserted every
        // key, so the lookup here adds nothing and cannot make the hash move its entries.
        // Inserting into m_chains while such a pointer is in use would break that.
        QList<TaskChain *> out;
        for (qint64 pk : m_byTaskId.value(taskId))
            out << &m_chains[pk];
        return out;
    }

    // The task row gives one or two items and the approval link. It takes no high-water bound, so
    // it shows the row as it is at the time of reading.
    bool readTasks()
    {
        KivsCachedSql q(m_db,
                        "SELECT id, created_at, COALESCE(updated_at, 0), COALESCE(finished_at, 0), stage, status, "
                        "COALESCE(subject, ''), file_cnt, total_size, COALESCE(src_user, ''), COALESCE(src_node, ''), "
                        "COALESCE(dst_user, ''), COALESCE(dst_node, ''), COALESCE(approval_request_id, '') FROM task "
                        "WHERE id IN (SELECT value FROM json_each(?)) AND tenant_id=?",
                        {m_pks, m_tenantId});
        if (failed(q, "task"))
            return false;
        while (q.next()) {
            TaskChain &c = m_chains[q.value(0).toLongLong()];
            // Computed once from stage and status and shown on both items, so the creation item
            // carries the task's present status, not the one it had when it was created.
            const QString status = taskStatusText(q.value(4).toString(), q.value(5).toString());
            const QString actor = q.value(9).toString();
            c.approvalRequestId = q.value(13).toString();
            // The three values are substituted in one arg() call because the subject is free text:
            // with chained calls a subject containing "%2" would swallow the file count.
            c.add({QStringLiteral("task-created"), QStringLiteral("用户行为记录"), QStringLiteral("数据发送任务创建"), status,
                   q.value(1).toLongLong(), QStringLiteral("task"), QString(),
                   QStringLiteral("标题：%1，文件数：%2，总大小：%3")
                       .arg(q.value(6).toString(), QString::number(q.value(7).toLongLong()),
                            QString::number(q.value(8).toLongLong())),
                   QString(), 0},
                  actor, true);
            const qint64 finishedAt = q.value(3).toLongLong();
            // A task whose finished_at is NULL or 0 gets no finish item, rather than an untimed
            // one.
            if (finishedAt > 0)
                c.add({QStringLiteral("task-finished"), QStringLiteral("用户行为记录"), QStringLiteral("数据收发完成"),
                       status, finishedAt, QStringLiteral("task"), QString(), QString(), QString(), 0},
                      actor, true);
        }
        return !failed(q, "task");
    }

    // One item per file, keyed by the file id. The time is finished_at, or updated_at while that
    // is NULL; with neither it is 0 and the item sorts after the timed ones.
    bool readFiles()
    {
        KivsCachedSql q(m_db,
                        "SELECT task_pk, file_id, name, size, status, COALESCE(finished_at, updated_at, 0), "
                        "chunk_fin_cnt, chunk_cnt FROM task_file WHERE task_pk IN (SELECT value FROM json_each(?)) "
                        "AND id<=? ORDER BY task_pk, id",
                        {m_pks, bound("taskFileHighWaterId")});
        if (failed(q, "task_file"))
            return false;
        while (q.next()) {
            const QString fileId = q.value(1).toString();
            // The message gives the file name and the finished chunks out of all chunks, for
            // example "a.bin，分片 3/8".
            m_chains[q.value(0).toLongLong()].add(
                {QStringLiteral("file-") + fileId, QStringLiteral("用户行为记录"), QStringLiteral("文件上传记录"),
                 kivsParseTaskStatus(q.value(4).toString()) == KivsTaskStatus::Finished ? QStringLiteral("已完成")
                                                                                        : QStringLiteral("处理中"),
                 q.value(5).toLongLong(), QStringLiteral("task_file"), fileId,
                 QStringLiteral("%1，分片 %2/%3")
                     .arg(q.value(2).toString(), QString::number(q.value(6).toLongLong()),
                          QString::number(q.value(7).toLongLong())),
                 QString(), 0});
        }
        return !failed(q, "task_file");
    }

    // Folds the rows of each security step into a single item per task and step, with the number
    // of rows as its count. The keys are built from the step name and not from a running number,
    // so the query needs no ORDER BY to keep them the same between reads.
    bool readSecurity()
    {
        KivsCachedSql q(m_db,
                        "SELECT task_pk, step_key, COUNT(*), SUM(CASE WHEN status='done' THEN 1 ELSE 0 END), "
                        "SUM(CASE WHEN status='failed' THEN 1 ELSE 0 END), SUM(CASE WHEN status='active' THEN 1 ELSE 0 "
                        "END), MIN(COALESCE(started_at, updated_at, 0)), MAX(COALESCE(finished_at, updated_at, 0)), "
                        "COALESCE(GROUP_CONCAT(DISTINCT provider), ''), COALESCE(GROUP_CONCAT(DISTINCT reason_code), '') "
                        "FROM task_security_processing WHERE task_pk IN (SELECT value FROM json_each(?)) AND id<=? "
                        "GROUP BY task_pk, step_key",
                        {m_pks, bound("securityHighWaterId")});
        if (failed(q, "task_security_processing"))
            return false;
        while (q.next()) {
            const QString step = q.value(1).toString();
            const qint64 rows = q.value(2).toLongLong(), done = q.value(3).toLongLong();
            const qint64 failedCount = q.value(4).toLongLong(), active = q.value(5).toLongLong();
            // The worst state wins, so the order of the tests matters. Of 4 rows with 2 done, 1
            // active and 1 failed the step is "异常"; with 3 done and 1 active it is "处理中"; with 3
            // done and 1 in some other status it is "待处理"; only 4 done leave "已完成".
            QString status = QStringLiteral("已完成");
            if (rows < 1)
                status = QStringLiteral("暂无记录");
            else if (failedCount > 0)
                status = QStringLiteral("异常");
            else if (active > 0)
                status = QStringLiteral("处理中");
            else if (done < rows)
                status = QStringLiteral("待处理");
            // The item is placed at the step's latest finish or update. If no row has such a time
            // this is 0, and the earliest start is used instead.
            const qint64 latest = q.value(7).toLongLong();
            const QString providers = q.value(8).toString();
            const bool system = step == QLatin1String("archive") || step == QLatin1String("ledger");
            m_chains[q.value(0).toLongLong()].add(
                {QStringLiteral("security-") + step, system ? QStringLiteral("系统操作记录") : QStringLiteral("审核检查记录"),
                 securityStepTitle(step), status, latest >= 1 ? latest : q.value(6).toLongLong(),
                 QStringLiteral("task_security_processing"), QString(),
                 providers.isEmpty() ? QString() : QStringLiteral("处理方：") + providers, q.value(9).toString(), rows});
        }
        return !failed(q, "task_security_processing");
    }

    // The request, its steps and its events, for the tasks linked to an approval request.
    bool readApprovals()
    {
        // Maps a request back to its tasks, as several tasks may carry the same request id. Each
        // record read below is then added to the chain of every one of them.
        QHash<QString, QList<qint64>> byRequest;
        QVariantList requestIds;
        for (qint64 pk : std::as_const(m_order)) {
            const QString id = m_chains[pk].approvalRequestId;
            if (id.isEmpty())
                continue;
            if (!byRequest.contains(id))
                requestIds << id;
            byRequest[id].append(pk);
        }
        // With no linked request the three approval queries are skipped, so such a page costs six
        // queries instead of nine.
        if (requestIds.isEmpty())
            return true;
        const QString ids = jsonList(requestIds);
        {
            KivsCachedSql q(m_db,
                            "SELECT request_id, approval_type, approval_scenario, status, created_at, updated_at FROM "
                            "approval_request WHERE tenant_id=? AND request_id IN (SELECT value FROM json_each(?)) AND "
                            "id<=? ORDER BY request_id, id",
                            {m_tenantId, ids, bound("approvalRequestHighWaterId")});
            if (failed(q, "approval_request"))
                return false;
            // Only the first row of a request id, the one with the lowest row id, is used. The
            // item's key is the constant "approval-request", so a second row would put the same
            // key into the timeline twice.
            QSet<QString> seen;
            while (q.next()) {
                const QString id = q.value(0).toString();
                if (seen.contains(id))
                    continue;
                seen.insert(id);
                const qint64 updatedAt = q.value(5).toLongLong();
                // The last update is the time shown, with the creation time standing in when
                // updated_at is 0 or NULL.
                for (qint64 pk : byRequest.value(id))
                    m_chains[pk].add({QStringLiteral("approval-request"), QStringLiteral("审核检查记录"),
                                      QStringLiteral("人工审核记录"), chainStatusFromApproval(q.value(3).toString()),
                                      updatedAt >= 1 ? updatedAt : q.value(4).toLongLong(),
                                      QStringLiteral("approval_request"), QString(),
                                      QStringLiteral("%1 / %2").arg(q.value(1).toString(), q.value(2).toString()),
                                      QString(), 0});
            }
            if (failed(q, "approval_request"))
                return false;
        }
        {
            // The approver's name is the first snapshot that is not NULL, in the order display
            // name, name, username, and at last the bare actor_ref.
            KivsCachedSql q(m_db,
                            "SELECT request_id, level, actor_type, actor_ref, status, COALESCE(decided_at, 0), "
                            "COALESCE(actor_display_snapshot, actor_name_snapshot, actor_username_snapshot, actor_ref), "
                            "COALESCE(comment, '') FROM approval_step WHERE request_id IN (SELECT value FROM "
                            "json_each(?)) AND id<=? ORDER BY request_id, level, id",
                            {ids, bound("approvalStepHighWaterId")});
            if (failed(q, "approval_step"))
                return false;
            while (q.next()) {
                const QString level = QString::number(q.value(1).toLongLong());
                const QString actor = q.value(6).toString();
                // The approver's name serves both as the message and as the actor, and the step's
                // comment travels in the reason code field. A step not yet decided has time 0 and
                // therefore sorts after the timed items.
                for (qint64 pk : byRequest.value(q.value(0).toString()))
                    m_chains[pk].add({QStringLiteral("approval-step-") + level, QStringLiteral("审核检查记录"),
                                      QStringLiteral("第 %1 级审批").arg(level),
                                      chainStatusFromApproval(q.value(4).toString()), q.value(5).toLongLong(),
                                      QStringLiteral("approval_step"), QString(), actor, q.value(7).toString(), 0},
                                     actor, true);
            }
            if (failed(q, "approval_step"))
                return false;
        }
        // The sort by created_at and id decides the running number in each key; without a fixed
        // order the same events could get different keys on the next read.
        KivsCachedSql q(m_db,
                        "SELECT request_id, event_type, COALESCE(comment, ''), created_at, "
                        "COALESCE(actor_display_snapshot, actor_name_snapshot, actor_username_snapshot, '') FROM "
                        "approval_event WHERE request_id IN (SELECT value FROM json_each(?)) AND id<=? ORDER BY "
                        "request_id, created_at, id",
                        {ids, bound("approvalEventHighWaterId")});
        if (failed(q, "approval_event"))
            return false;
        while (q.next()) {
            for (qint64 pk : byRequest.value(q.value(0).toString())) {
                TaskChain &c = m_chains[pk];
                // next() is evaluated before add() appends, so the number is the item's own
                // position in reading order. In a chain that already holds 6 items the first event
                // becomes "approval-event-7". The number is taken per chain, so a request shared
                // by two tasks can have different keys in each.
                c.add({QStringLiteral("approval-event-") + c.next(), QStringLiteral("审核检查记录"), q.value(1).toString(),
                       QStringLiteral("已记录"), q.value(3).toLongLong(), QStringLiteral("approval_event"), QString(),
                       q.value(2).toString(), QString(), 0},
                      q.value(4).toString(), true);
            }
        }
        return !failed(q, "approval_event");
    }

    // Matches on the task id text and not on the row id, so a record reaches every chain that
    // carries that id. The fixed row order keeps the numbered keys repeatable.
    bool readTaskEvents()
    {
        // Built once, on the first call. A type that is not listed is shown as its own title, and
        // an empty type gets "任务事件记录".
        static const QHash<QString, QString> titles = {
            {QStringLiteral("file.cache.upload_cleanup"), QStringLiteral("上传缓存清理记录")},
            {QStringLiteral("file.cache.download_expired"), QStringLiteral("下载缓存清理记录")},
            {QStringLiteral("file.finalize_failed"), QStringLiteral("文件完整性异常记录")},
            {QStringLiteral("task.approval_submission_failed"), QStringLiteral("审批交接异常记录")},
            {QStringLiteral("cleanup"), QStringLiteral("取消任务清理记录")},
        };
        KivsCachedSql q(m_db,
                        "SELECT task_id, event_type, COALESCE(file_id, ''), COALESCE(reason_code, ''), "
                        "COALESCE(message, ''), COALESCE(to_state, ''), created_at FROM task_event WHERE tenant_id=? "
                        "AND task_id IN (SELECT value FROM json_each(?)) AND id<=? ORDER BY task_id, created_at, id",
                        {m_tenantId, m_taskIds, bound("taskEventHighWaterId")});
        if (failed(q, "task_event"))
            return false;
        while (q.next()) {
            const QString type = q.value(1).toString();
            const QString toState = q.value(5).toString();
            const QString title = titles.value(type, type.isEmpty() ? QStringLiteral("任务事件记录") : type);
            // Cache events and the cleanup of cancelled tasks count as system operations; every
            // other type, "file.finalize_failed" included, falls under user actions.
            const bool system = type.startsWith(QLatin1String("file.cache")) || type == QLatin1String("cleanup");
            // A target state is translated with an empty stage, so the stage texts cannot apply: a
            // state that is not recognised as a status reads "处理中". An event without a target
            // state is just "已记录".
            for (TaskChain *c : chainsOf(q.value(0).toString()))
                c->add({QStringLiteral("task-event-") + c->next(),
                        system ? QStringLiteral("系统操作记录") : QStringLiteral("用户行为记录"), title,
                        toState.isEmpty() ? QStringLiteral("已记录") : taskStatusText(QString(), toState),
                        q.value(6).toLongLong(), QStringLiteral("task_event"), q.value(2).toString(),
                        q.value(4).toString(), q.value(3).toString(), 0});
        }
        return !failed(q, "task_event");
    }

    // One item per archive record, with the file name as its message.
    bool readArchive()
    {
        KivsCachedSql q(m_db,
                        "SELECT task_id, file_id, file_name, status, COALESCE(error_code, ''), "
                        "COALESCE(trigger_reason, ''), updated_at, COALESCE(archived_at, 0) FROM file_archive_record "
                        "WHERE tenant_id=? AND task_id IN (SELECT value FROM json_each(?)) AND id<=? ORDER BY task_id, "
                        "updated_at, id",
                        {m_tenantId, m_taskIds, bound("archiveHighWaterId")});
        if (failed(q, "file_archive_record"))
            return false;
        while (q.next()) {
            const QString fileId = q.value(1).toString();
            const QString recordStatus = q.value(3).toString();
            const QString errorCode = q.value(4).toString();
            const qint64 archivedAt = q.value(7).toLongLong();
            // The archive time is shown once there is one, otherwise the last update. The reason
            // code prefers the error code and falls back to what triggered the archiving, so a
            // record without an error still says why it was made.
            for (TaskChain *c : chainsOf(q.value(0).toString()))
                c->add({QStringLiteral("archive-") + fileId, QStringLiteral("系统操作记录"), QStringLiteral("归档留存记录"),
                        recordStatus == QLatin1String("success")  ? QStringLiteral("已完成")
                        : recordStatus == QLatin1String("failed") ? QStringLiteral("异常")
                                                                  : QStringLiteral("处理中"),
                        archivedAt >= 1 ? archivedAt : q.value(6).toLongLong(), QStringLiteral("file_archive_record"),
                        fileId, q.value(2).toString(), errorCode.isEmpty() ? q.value(5).toString() : errorCode, 0});
        }
        return !failed(q, "file_archive_record");
    }

    // The last source read, so its running numbers follow on from all the others: a chain with 12
    // items before it gets "audit-13" for its first audit event.
    bool readAudit()
    {
        KivsCachedSql q(m_db,
                        "SELECT task_id, event_type, severity, COALESCE(username, ''), COALESCE(source_ip, ''), "
                        "COALESCE(file_id, ''), COALESCE(status, ''), COALESCE(error_code, ''), created_at FROM "
                        "audit_event WHERE tenant_id=? AND task_id IN (SELECT value FROM json_each(?)) AND id<=? "
                        "ORDER BY task_id, created_at, id",
                        {m_tenantId, m_taskIds, bound("auditHighWaterId")});
        if (failed(q, "audit_event"))
            return false;
        while (q.next()) {
            const QString type = q.value(1).toString();
            const QString severity = q.value(2).toString();
            const QString user = q.value(3).toString();
            const auto has = [&](const char *text) { return type.contains(QLatin1String(text), Qt::CaseSensitive); };
            // Matching on parts of the type puts any event whose type contains one of these words
            // under user actions, wherever in the type the word stands. All the rest are system
            // operations.
            const bool userAction = has("download") || has("preview") || has("extract");
            // Either sign is enough: an event recorded as "failure" is abnormal whatever its
            // severity, and one of severity "error" or "critical" is abnormal even with another
            // status.
            const bool failure = q.value(6).toString() == QLatin1String("failure") || severity == QLatin1String("error")
                || severity == QLatin1String("critical");
            // The message is the user name and the source address; trimming removes the separating
            // blank when one of them is empty, and leaves an empty message when both are.
            for (TaskChain *c : chainsOf(q.value(0).toString()))
                c->add({QStringLiteral("audit-") + c->next(),
                        userAction ? QStringLiteral("用户行为记录") : QStringLiteral("系统操作记录"), auditEventTitle(type),
                        failure ? QStringLiteral("异常") : QStringLiteral("已记录"), q.value(8).toLongLong(),
                        QStringLiteral("audit_event"), q.value(5).toString(),
                        QStringLiteral("%1 %2").arg(user, q.value(4).toString()).trimmed(), q.value(7).toString(), 0},
                       user, true);
        }
        return !failed(q, "audit_event");
    }

    QSqlDatabase m_db;
    qint64 m_tenantId;
    QJsonObject m_highWater;
    QString *m_err;
    // Holds an entry for every task before the first query runs. The queries select only by the
    // ids in m_pks or m_taskIds, or through the requests of these tasks, so the readers find
    // existing entries and do not add new ones.
    QHash<qint64, TaskChain> m_chains;
    // The tasks in the order they were asked for, each once; it fixes the order of the request ids
    // and of the final pass, which a QHash would not.
    QList<qint64> m_order;
    // Used for the sources that know a task only by its task id: task events, archive records and
    // audit events.
    QHash<QString, QList<qint64>> m_byTaskId;
    QString m_pks;
    QString m_taskIds;
};

} // namespace

// Clears err first, so an empty result with an empty err means that no tasks were asked for, and
// an empty result with a text means that a source failed.
QHash<qint64, QJsonObject> kivsFullChainLogsForTasks(QSqlDatabase db, qint64 tenantId,
                                                     const QList<KivsFullChainTask> &tasks,
                                                     const QJsonObject &highWater, QString *err)
{
    kivsSetErr(err, QString());
    if (tasks.isEmpty())
        return {};
    return ChainReader(db, tenantId, highWater, err).read(tasks);
}

// Runs the same read with a list of one, so a single timeline cannot differ from the one a page
// shows for that task.
QJsonObject kivsFullChainLogForTask(QSqlDatabase db, qint64 taskPk, qint64 tenantId, const QString &taskId,
                                    const QJsonObject &highWater, QString *err)
{
    // The outcome is decided by this local text and not by *err, so it does not depend on what the
    // caller passed for err.
    QString readErr;
    const QHash<qint64, QJsonObject> out = kivsFullChainLogsForTasks(db, tenantId, {{taskPk, taskId}}, highWater, &readErr);
    kivsSetErr(err, readErr);
    return readErr.isEmpty() ? out.value(taskPk) : QJsonObject();
}
