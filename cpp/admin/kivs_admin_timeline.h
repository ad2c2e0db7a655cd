// The task rows of the administrators' task searches and the full-chain timeline of a task: one
// time-ordered list of everything recorded about it (the task row, its files, the security stages,
// its approval request with steps and events, task events, archive records and audit events),
// with coverage rows saying which groups of sources hold records. Reads only; no transaction.
#pragma once
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QSqlRecord>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// One event of a timeline as it is made; `time` 0 or less is "no time".
struct KivsChainEvent {
    QString key;      // unique inside one timeline
    QString category; // "用户行为记录", "系统操作记录" or "审核检查记录"
    QString title;
    QString status;
    qint64 time = 0;
    QString source;   // the table the record came from
    QString fileId;
    QString message;
    QString reasonCode;
    qint64 count = 0;
};

// A timeline item: its sort time and its event object.
struct FullChainLogItem {
    qint64 time = 0;
    QJsonObject event;
};

// ---- texts ---------------------------------------------------------------------------------
// "已完成" / "异常" / "已取消" by status first, then "上传中" / "跨节点传输" / "已投递" by stage, else
// "处理中".
QString taskStatusText(const QString &stage, const QString &status);
// The title of a security step ("hash" → "哈希校验记录", …); an unknown step is its own title.
QString securityStepTitle(const QString &step);
// "已通过", "已拒绝", "已取消", "待审批"; "暂无记录" for empty; any other status itself.
QString chainStatusFromApproval(const QString &status);
// The display name of a record source; an unknown source is its own name.
QString sourceDisplay(const QString &source);
// The title of an audit event by case-sensitive substrings of its type; "操作审计记录" for empty.
QString auditEventTitle(const QString &eventType);

// ---- events and coverage -------------------------------------------------------------------
// {"key", "category", "title", "status", "time" (local "yyyy-MM-ddTHH:mm:ss", "" for none),
// "source", "sourceText", and "fileId", "message", "reasonCode" when not empty, "count" when > 0}.
QJsonObject chainEventObject(const KivsChainEvent &event);
// A copy with "actor" set to the trimmed actor when that is not empty.
QJsonObject chainEventWithActor(const QJsonObject &event, const QString &actor);
// The display names of the sources, each once, in order, joined by "、".
QString sourceListText(const QStringList &sources);
// The five coverage rows {"name", "status", "sourceText"} for the sources that contributed.
QJsonArray coverageRowsForSources(const QStringList &sources);
// Timeline order: timed items first by time, untimed items last, equal times by key (UTF-16 code
// units). A time below 0 counts as 0, so the order stays a strict weak ordering.
bool fullChainItemBefore(const FullChainLogItem &a, const FullChainLogItem &b);
// The row-id bound of one source from the high-water object: a string parsed as a decimal integer
// (a negative value too; unparsable means none), a number truncated (negative means none), anything
// else none. None is the largest 64-bit value.
qint64 fullChainHighWaterId(const QJsonObject &highWater, const QString &key);

// ---- task rows -----------------------------------------------------------------------------
// The task columns a task row is built from, over table task aliased `alias` ("t" or empty), in
// the order taskRowFromQuery reads them: id, task_id, display_no, created_at, stage, status,
// src_user, dst_user, subject, file_cnt, total_size, src_node, dst_node, corp_id, dst_type,
// dst_address.
QString kivsAdminTaskRowColumns(const QString &alias);
// The task row of a record holding those columns first, with `fileList` as "fileList".
QJsonObject taskRowFromQuery(const QSqlRecord &row, const QJsonArray &fileList);

// ---- the timeline --------------------------------------------------------------------------
// {"timeline", "coverage", "sources"} of one task of the tenant, each source bounded by its
// high-water id; the empty object with "operation_log_chain_query_failed:<source>:<db>" when a
// source query fails.
QJsonObject kivsFullChainLogForTask(QSqlDatabase db, qint64 taskPk, qint64 tenantId, const QString &taskId,
                                    const QJsonObject &highWater, QString *err);

// A task whose timeline a page needs.
struct KivsFullChainTask {
    qint64 taskPk = 0;
    QString taskId;
};
// The timelines of many tasks of one tenant, keyed by task row id, each as kivsFullChainLogForTask
// gives it, read with one query per source whatever the number of tasks. Empty with the error of
// the first failing source.
QHash<qint64, QJsonObject> kivsFullChainLogsForTasks(QSqlDatabase db, qint64 tenantId,
                                                     const QList<KivsFullChainTask> &tasks,
                                                     const QJsonObject &highWater, QString *err);
