// The pure pieces of the full-chain timeline: its order (a strict weak ordering also with stored
// negative times), the high-water bounds, the display texts and the coverage rows.
#include "admin/kivs_admin_timeline.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>

namespace {

// Checks the ordering, bound parsing, display texts, coverage rows and event objects of the
// timeline on literal inputs, without a database. item() builds an entry whose event holds just a
// key, and keysOf() turns a sorted list back into those keys, so an order can be compared as a
// plain string list. The tests share no state and do not depend on the order in which they run.
FullChainLogItem item(qint64 time, const char *key)
{
    return {time, QJsonObject{{QStringLiteral("key"), QLatin1String(key)}}};
}

QStringList keysOf(const QList<FullChainLogItem> &items)
{
    QStringList out;
    for (const FullChainLogItem &i : items)
        out << i.event.value(QStringLiteral("key")).toString();
    return out;
}

TEST(AdminTimeline, OrdersTimedItemsByTimeThenKeyAndUntimedItemsLast)
{
    QList<FullChainLogItem> items{item(0, "zero"), item(100, "file-2"), item(50, "fifty"), item(100, "audit-9"),
                                  item(-7, "negative"), item(-3, "another")};
    std::sort(items.begin(), items.end(), fullChainItemBefore);
    // Times 50 and 100 come first, and the tie at 100 falls to the key: "audit-9" before "file-2".
    // The rest count as untimed and go by key, so "another" (-3) precedes "negative" (-7), which
    // sorting by the raw time would reverse.
    EXPECT_EQ(keysOf(items), (QStringList{"fifty", "audit-9", "file-2", "another", "negative", "zero"}));
}

// Sorting needs a strict weak ordering: irreflexive, and incomparability transitive. Times below 0
// count as no time, so two of them are ordered by key like any two untimed items.
TEST(AdminTimeline, OrderIsAStrictWeakOrderingWithNegativeTimes)
{
    // The list needs ties to be of use: (3, "c") occurs twice, and the times -5, -1 and 0 share
    // the key "a", so they must tie although their stored times differ.
    const QList<FullChainLogItem> items{item(-5, "a"), item(0, "b"), item(-1, "a"), item(0, "a"),
                                        item(3, "c"),  item(3, "c"), item(-2, "c"), item(7, "a")};
    for (const FullChainLogItem &a : items) {
        EXPECT_FALSE(fullChainItemBefore(a, a));
        for (const FullChainLogItem &b : items) {
            EXPECT_FALSE(fullChainItemBefore(a, b) && fullChainItemBefore(b, a));
            for (const FullChainLogItem &c : items) {
                if (fullChainItemBefore(a, b) && fullChainItemBefore(b, c)) {
                    EXPECT_TRUE(fullChainItemBefore(a, c));
                }
                // Two items tie when neither sorts before the other. std::sort has undefined
                // behaviour if such ties are not transitive, for example if (-5, "a") tied with
                // (0, "a") and that with (-1, "a"), but the outer two did not.
                const auto tied = [](const FullChainLogItem &x, const FullChainLogItem &y) {
                    return !fullChainItemBefore(x, y) && !fullChainItemBefore(y, x);
                };
                if (tied(a, b) && tied(b, c)) {
                    EXPECT_TRUE(tied(a, c));
                }
            }
        }
    }
}

TEST(AdminTimeline, ReadsHighWaterBounds)
{
    // No bound is expected as the largest qint64, which no id can exceed; 0 cannot serve for that
    // because the table expects it as a real bound.
    constexpr qint64 none = std::numeric_limits<qint64>::max();
    // Numbers and strings follow different rules: the number -3 means no bound, while the string
    // "-3" is taken as -3. Strings are not trimmed, so " 5" is no integer.
    struct Case {
        const char *name;
        QJsonValue value;
        qint64 bound;
    } cases[] = {
        {"absent", QJsonValue(QJsonValue::Undefined), none},
        {"null", QJsonValue(QJsonValue::Null), none},
        {"boolean", QJsonValue(true), none},
        {"number", QJsonValue(42), 42},
        {"fraction truncated", QJsonValue(42.9), 42},
        {"number zero bounds everything out", QJsonValue(0), 0},
        {"negative number is no bound", QJsonValue(-3), none},
        {"negative string bounds everything out", QJsonValue(QStringLiteral("-3")), -3},
        {"string", QJsonValue(QStringLiteral("17")), 17},
        {"string that is no integer", QJsonValue(QStringLiteral("x1")), none},
        {"string with blanks", QJsonValue(QStringLiteral(" 5")), none},
    };
    for (const Case &c : cases) {
        QJsonObject o;
        // The undefined case stands for a missing member, unlike the null case, where the member
        // is present and holds null.
        if (!c.value.isUndefined())
            o.insert(QStringLiteral("auditHighWaterId"), c.value);
        EXPECT_EQ(fullChainHighWaterId(o, QStringLiteral("auditHighWaterId")), c.bound) << c.name;
    }
}

TEST(AdminTimeline, TextsDecideInTheirOrder)
{
    // Both codes are case-sensitive: "f" does not count as the status "F", so U/f falls through to
    // the text of stage "U", and stage "u" matches no known stage and gets the general text.
    const struct {
        const char *stage;
        const char *status;
        const char *text;
    } statusTexts[] = {
        // The status decides first, whatever the stage.
        {"U", "F", "已完成"}, {"X", "E", "异常"}, {"D", "C", "已取消"},
        // Otherwise the stage, exactly as stored.
        {"U", "W", "上传中"}, {"X", "R", "跨节点传输"}, {"D", "R", "已投递"}, {"E", "R", "处理中"},
        {"u", "R", "处理中"}, {"", "W", "处理中"}, {"U", "f", "上传中"},
    };
    for (const auto &c : statusTexts)
        EXPECT_EQ(taskStatusText(QLatin1String(c.stage), QLatin1String(c.status)), QString::fromUtf8(c.text))
            << c.stage << "/" << c.status;
    EXPECT_EQ(auditEventTitle("file.download.denied"), QStringLiteral("下载拒绝记录"));
    // An unknown type is shown as it is stored, so new types stay visible; just the empty one gets
    // the general title.
    EXPECT_EQ(auditEventTitle("Download"), QStringLiteral("Download"));
    EXPECT_EQ(auditEventTitle(""), QStringLiteral("操作审计记录"));
    EXPECT_EQ(chainStatusFromApproval(""), QStringLiteral("暂无记录"));
    EXPECT_EQ(chainStatusFromApproval("cancelled"), QStringLiteral("已取消"));
    EXPECT_EQ(securityStepTitle("novel"), QStringLiteral("novel"));
    // Three sources give two names, because the two approval sources appear under one text.
    EXPECT_EQ(sourceListText({"approval_request", "approval_step", "task_event"}), QStringLiteral("审批记录、任务事件"));
}

TEST(AdminTimeline, CoverageOfNoSourcesNamesEverySource)
{
    const QJsonArray rows = coverageRowsForSources({});
    // A fatal check, because the rows are read by index up to 4 below.
    ASSERT_EQ(rows.size(), 5);
    for (const QJsonValue &v : rows)
        EXPECT_EQ(v.toObject().value(QStringLiteral("status")).toString(), QStringLiteral("暂无记录"));
    // A row without records names the sources that could fill it; once one of them is present, as
    // below, the text names just that one.
    EXPECT_EQ(rows.at(4).toObject().value(QStringLiteral("sourceText")).toString(), QStringLiteral("归档记录、任务事件"));
    // One source can fill several rows: task_event marks both row 3 and row 4 as recorded.
    const QJsonArray one = coverageRowsForSources({"task_event"});
    EXPECT_EQ(one.at(3).toObject().value(QStringLiteral("status")).toString(), QStringLiteral("有记录"));
    EXPECT_EQ(one.at(4).toObject().value(QStringLiteral("status")).toString(), QStringLiteral("有记录"));
    EXPECT_EQ(one.at(4).toObject().value(QStringLiteral("sourceText")).toString(), QStringLiteral("任务事件"));
}

TEST(AdminTimeline, EventObjectLeavesOutEmptyMembers)
{
    KivsChainEvent e;
    e.key = QStringLiteral("k");
    e.source = QStringLiteral("task");
    // An actor of blanks counts as empty, so the member is left out rather than stored as blanks.
    const QJsonObject o = chainEventWithActor(chainEventObject(e), QStringLiteral("  "));
    EXPECT_EQ(o.value(QStringLiteral("time")).toString(), QString());
    EXPECT_EQ(o.value(QStringLiteral("sourceText")).toString(), QStringLiteral("任务状态"));
    for (const char *key : {"fileId", "message", "reasonCode", "count", "actor"})
        EXPECT_FALSE(o.contains(QLatin1String(key))) << key;
    // The name is trimmed before it is stored, and the result is a new object; o itself stays
    // without an actor.
    EXPECT_EQ(chainEventWithActor(o, QStringLiteral(" bob ")).value(QStringLiteral("actor")).toString(), "bob");
}

} // namespace
