// The pieces the administrators' task rows and the full-chain timeline are made of: the display
// texts, the event object, the coverage rows, the timeline order, the high-water bounds and the
// task row itself. Pure functions of their inputs.
#include "admin/kivs_admin_timeline.h"

#include "base/kivs_task_endpoint.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"

#include <QSet>
#include <QVariant>

#include <algorithm>
#include <cmath>
#include <limits>

namespace {

// One row of the coverage table. The name is held as UTF-8 bytes and turned into a QString in
// coverageRowsForSources; the order of the sources is also the order in which their labels are
// shown.
struct CoverageGroup {
    const char *name;
    QStringList sources;
};

const QList<CoverageGroup> &coverageGroups()
{
    // Built once, on the first call, and shared afterwards, so callers get a const reference.
    // "task_event" stands in two groups on purpose of the lookup: a timeline whose sole source is
    // "task_event" marks both the fourth and the fifth group as having records.
    static const QList<CoverageGroup> groups = {
        {"文件包与收发", {QStringLiteral("task"), QStringLiteral("task_file")}},
        {"安全处理", {QStringLiteral("task_security_processing")}},
        {"人工审核", {QStringLiteral("approval_request"), QStringLiteral("approval_step"), QStringLiteral("approval_event")}},
        {"投递与访问", {QStringLiteral("task_event"), QStringLiteral("audit_event")}},
        {"归档与清理", {QStringLiteral("file_archive_record"), QStringLiteral("task_event")}},
    };
    return groups;
}

} // namespace

// The status outranks the stage: a finished, failed or cancelled task shows that result wherever
// it stopped. Stage "transfer" with a failed status therefore reads as failed, not as
// transferring. The stage is looked at for the remaining statuses, and one without its own text
// falls back to the general "in progress" wording.
QString taskStatusText(const QString &stage, const QString &status)
{
    switch (kivsParseTaskStatus(status)) {
    case KivsTaskStatus::Finished:
        return QStringLiteral("已完成");
    case KivsTaskStatus::Failed:
        return QStringLiteral("异常");
    case KivsTaskStatus::Cancelled:
        return QStringLiteral("已取消");
    default:
        break;
    }
    switch (kivsParseTaskStage(stage)) {
    case KivsTaskStage::Upload:
        return QStringLiteral("上传中");
    case KivsTaskStage::Transfer:
        return QStringLiteral("跨节点传输");
    case KivsTaskStage::Delivered:
        return QStringLiteral("已投递");
    default:
        return QStringLiteral("处理中");
    }
}

QString securityStepTitle(const QString &step)
{
    static const QHash<QString, QString> titles = {
        {QStringLiteral("hash"), QStringLiteral("哈希校验记录")},
        {QStringLiteral("virus"), QStringLiteral("病毒查杀记录")},
        {QStringLiteral("sanitize"), QStringLiteral("脱敏核验记录")},
        {QStringLiteral("crypto"), QStringLiteral("量子加密记录")},
        {QStringLiteral("transfer"), QStringLiteral("分片传输记录")},
        {QStringLiteral("integrity"), QStringLiteral("完整性确认记录")},
        {QStringLiteral("ledger"), QStringLiteral("全链路日志归档")},
        {QStringLiteral("archive"), QStringLiteral("归档记录")},
    };
    // The step is its own default, so a step without an entry still shows up under its raw name
    // instead of as a blank title.
    return titles.value(step, step);
}

// Matches are exact and case-sensitive. A value outside the list is returned unchanged, while an
// empty one means that there is no approval record at all.
QString chainStatusFromApproval(const QString &status)
{
    if (status == QLatin1String("approved"))
        return QStringLiteral("已通过");
    if (status == QLatin1String("rejected"))
        return QStringLiteral("已拒绝");
    if (status == QLatin1String("canceled") || status == QLatin1String("cancelled"))
        return QStringLiteral("已取消");
    if (status == QLatin1String("pending") || status == QLatin1String("waiting"))
        return QStringLiteral("待审批");
    if (status.isEmpty())
        return QStringLiteral("暂无记录");
    return status;
}

// The three approval sources share one label, so this mapping can't be reversed; sourceListText
// has to remove the repeats it causes. An unlisted source is shown by its raw name.
QString sourceDisplay(const QString &source)
{
    static const QHash<QString, QString> names = {
        {QStringLiteral("task"), QStringLiteral("任务状态")},
        {QStringLiteral("task_file"), QStringLiteral("文件清单")},
        {QStringLiteral("task_security_processing"), QStringLiteral("安全处理记录")},
        {QStringLiteral("approval_request"), QStringLiteral("审批记录")},
        {QStringLiteral("approval_step"), QStringLiteral("审批记录")},
        {QStringLiteral("approval_event"), QStringLiteral("审批记录")},
        {QStringLiteral("task_event"), QStringLiteral("任务事件")},
        {QStringLiteral("audit_event"), QStringLiteral("操作审计")},
        {QStringLiteral("file_archive_record"), QStringLiteral("归档记录")},
    };
    return names.value(source, source);
}

QString auditEventTitle(const QString &eventType)
{
    const auto has = [&](const char *text) { return eventType.contains(QLatin1String(text), Qt::CaseSensitive); };
    // The tests are substring matches and the first hit wins, so the order matters. The denied
    // case must come before the plain "download" test: "download_denied" contains both words and
    // would otherwise get the title of a granted download.
    if (has("download") && has("denied"))
        return QStringLiteral("下载拒绝记录");
    if (has("download"))
        return QStringLiteral("下载授权记录");
    if (has("preview"))
        return QStringLiteral("预览访问记录");
    if (has("extract"))
        return QStringLiteral("分享访问记录");
    if (has("policy"))
        return QStringLiteral("文件策略记录");
    if (has("login"))
        return QStringLiteral("登录注销记录");
    return eventType.isEmpty() ? QStringLiteral("操作审计记录") : eventType;
}

// The time goes out as display text, so the object can't be sorted by it; fullChainItemBefore uses
// the separate time of its item and takes the key from this object to break ties.
QJsonObject chainEventObject(const KivsChainEvent &e)
{
    QJsonObject o{{QStringLiteral("key"), e.key},
                  {QStringLiteral("category"), e.category},
                  {QStringLiteral("title"), e.title},
                  {QStringLiteral("status"), e.status},
                  {QStringLiteral("time"), kivsLocalTimeText(e.time)},
                  {QStringLiteral("source"), e.source},
                  {QStringLiteral("sourceText"), sourceDisplay(e.source)}};
    // Optional fields are left out rather than sent empty, so a reader has to test for the key.
    // The same goes for a count of 0.
    if (!e.fileId.isEmpty())
        o.insert(QStringLiteral("fileId"), e.fileId);
    if (!e.message.isEmpty())
        o.insert(QStringLiteral("message"), e.message);
    if (!e.reasonCode.isEmpty())
        o.insert(QStringLiteral("reasonCode"), e.reasonCode);
    if (e.count > 0)
        o.insert(QStringLiteral("count"), e.count);
    return o;
}

// Works on a copy, so the event passed in stays as it was. An actor of nothing but white space
// adds no key.
QJsonObject chainEventWithActor(const QJsonObject &event, const QString &actor)
{
    QJsonObject o = event;
    const QString trimmed = actor.trimmed();
    if (!trimmed.isEmpty())
        o.insert(QStringLiteral("actor"), trimmed);
    return o;
}

QString sourceListText(const QStringList &sources)
{
    QStringList names;
    for (const QString &source : sources) {
        const QString name = sourceDisplay(source);
        // Repeats are removed by label, not by source: "approval_request", "approval_step" and
        // "approval_event" together give a single name. The first occurrence fixes the position.
        if (!name.isEmpty() && !names.contains(name))
            names << name;
    }
    return names.join(QStringLiteral("、"));
}

QJsonArray coverageRowsForSources(const QStringList &sources)
{
    QJsonArray rows;
    // Each group gives a row even when none of its sources was seen, so the table keeps its shape
    // and gaps stay visible.
    for (const CoverageGroup &g : coverageGroups()) {
        QStringList found;
        // Walks the group's own list rather than the caller's, so the labels come out in the same
        // order however the input is ordered.
        for (const QString &s : g.sources)
            if (sources.contains(s))
                found << s;
        // With records, the row names the sources that were found; without, it names those where
        // records would have been. Given just "task", the first row lists the task label alone,
        // and the approval row lists its one shared label with the "no record" status.
        rows.append(QJsonObject{{QStringLiteral("name"), QString::fromUtf8(g.name)},
                                {QStringLiteral("status"), found.isEmpty() ? QStringLiteral("暂无记录")
                                                                           : QStringLiteral("有记录")},
                                {QStringLiteral("sourceText"), sourceListText(found.isEmpty() ? g.sources : found)}});
    }
    return rows;
}

// A strict ordering for sorting: earliest first, items without a time last, equal times by key.
// Times 5, 0, 3 and -2 come out as 3, 5 and then the other two ordered by their keys.
bool fullChainItemBefore(const FullChainLogItem &a, const FullChainLogItem &b)
{
    // Two different times both at or below 0 would otherwise tie by time but not by key, which no
    // sort may be given: every time below 0 is read as 0 ("no time") first.
    const qint64 ta = std::max<qint64>(a.time, 0);
    const qint64 tb = std::max<qint64>(b.time, 0);
    if (ta == tb)
        return a.event.value(QStringLiteral("key")).toString() < b.event.value(QStringLiteral("key")).toString();
    // Equal times were dealt with above, so here b has a time and a has none, which puts a behind
    // it.
    if (ta == 0)
        return false;
    if (tb == 0)
        return true;
    return ta < tb;
}

// Reads an upper id bound sent either as a decimal string or as a number. Whatever can't be read
// gives the largest qint64, which as an upper bound excludes nothing.
qint64 fullChainHighWaterId(const QJsonObject &highWater, const QString &key)
{
    constexpr qint64 none = std::numeric_limits<qint64>::max();
    const QJsonValue v = highWater.value(key);
    if (v.isString()) {
        // Parsed as given: white space around the digits makes it unreadable, so no bound.
        const QString text = v.toString();
        bool ok = false;
        const qint64 n = text.toLongLong(&ok, 10);
        return ok && text == text.trimmed() ? n : none;
    }
    if (v.isDouble()) {
        const double d = std::trunc(v.toDouble());
        // Written as a negation so that NaN, for which every comparison is false, also ends up as
        // no bound.
        if (!(d >= 0))
            return none;
        // The constant is 2^63, the first double beyond qint64; converting it or anything larger
        // would be undefined behaviour.
        if (!(d < 9223372036854775808.0))
            return none;
        // A JSON integer is taken as an integer where Qt kept it as one, because a double holds
        // whole numbers exactly just up to 2^53: 9007199254740993 would come back as
        // 9007199254740992.
        const QVariant var = v.toVariant();
        return var.typeId() == QMetaType::LongLong ? var.toLongLong() : static_cast<qint64>(d);
    }
    return none;
}

// The column order is a contract with taskRowFromQuery, which reads by position from 0 (id) to 15
// (dst_address); change both together. Alias "t" gives "t.id, t.task_id" and so on, an empty one
// gives bare names. The alias becomes part of the SQL text, so it must be a plain identifier.
QString kivsAdminTaskRowColumns(const QString &alias)
{
    const QString a = alias.isEmpty() ? QString() : alias + QLatin1Char('.');
    return QStringLiteral("%1id, %1task_id, %1display_no, %1created_at, %1stage, %1status, %1src_user, %1dst_user, "
                          "%1subject, %1file_cnt, %1total_size, %1src_node, %1dst_node, %1corp_id, "
                          "COALESCE(NULLIF(%1dst_type, ''), 'user'), COALESCE(%1dst_address, '')")
        .arg(a);
}

// Expects a record selected with kivsAdminTaskRowColumns. Column 0, the database id, is not passed
// on: "id" in the result is the display number, and the task id goes out as "taskId".
QJsonObject taskRowFromQuery(const QSqlRecord &r, const QJsonArray &fileList)
{
    const auto text = [&](int i) { return r.value(i).toString(); };
    const QString displayNo = text(2);
    const QString srcUser = text(6), dstUser = text(7), srcNode = text(11), dstNode = text(12);
    QString dstType = text(14);
    if (dstType.isEmpty())
        dstType = QStringLiteral("user");
    const QString dstAddress = text(15);
    const QString src = endpointText(srcUser, srcNode);
    // Worked out once and used for "dst", "dstAddress" and the receiver party, so the three can't
    // disagree.
    const QString dst = receiverAddress(dstType, dstAddress, dstUser, dstNode);
    const qint64 totalSize = r.value(10).toLongLong();
    return QJsonObject{{QStringLiteral("id"), displayNo},
                       {QStringLiteral("taskId"), text(1)},
                       {QStringLiteral("displayNo"), displayNo},
                       {QStringLiteral("time"), kivsLocalTimeText(r.value(3).toLongLong())},
                       {QStringLiteral("stage"), text(4)},
                       {QStringLiteral("status"), text(5)},
                       {QStringLiteral("src"), src},
                       {QStringLiteral("srcAddress"), src},
                       {QStringLiteral("dst"), dst},
                       {QStringLiteral("dstAddress"), dst},
                       {QStringLiteral("receiverParty"), receiverParty(dstType, dst, dstNode)},
                       {QStringLiteral("dstType"), dstType},
                       {QStringLiteral("subject"), text(8)},
                       {QStringLiteral("fileCnt"), r.value(9).toInt()},
                       {QStringLiteral("totalSize"), totalSize},
                       {QStringLiteral("dataSize"), totalSize},
                       {QStringLiteral("srcNode"), srcNode},
                       {QStringLiteral("dstNode"), dstNode},
                       {QStringLiteral("corpId"), text(13)},
                       {QStringLiteral("fileList"), fileList}};
}
