// The local time texts that requests carry and answers show.
#include "base/kivs_time.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

namespace {

qint64 local(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s)).toSecsSinceEpoch();
}

TEST(KivsLocalTime, ReadsTheAcceptedFormsAndRefusesTheRest)
{
    const struct {
        const char *text;
        qint64 want;
    } cases[] = {
        {"2025-03-01 08:30:15", local(2025, 3, 1, 8, 30, 15)},
        {"2025-03-01 08:30", local(2025, 3, 1, 8, 30)},
        {" 2025-03-01T08:30:15 ", local(2025, 3, 1, 8, 30, 15)},
        {"2025-03-01T08:30", local(2025, 3, 1, 8, 30)},
        {"2025-03-01T08:30:00Z", QDateTime(QDate(2025, 3, 1), QTime(8, 30), QTimeZone::utc()).toSecsSinceEpoch()},
        {"2025-03-01", local(2025, 3, 1, 0, 0)},
        {"2025/03/01", 0},
        {"01.03.2025 08:30", 0},
        {"yesterday", 0},
        {"", 0},
        {"   ", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsParseLocalTime(QString::fromLatin1(c.text)), c.want) << c.text;
}

TEST(KivsLocalTime, WritesLocalTimeAndNothingForUnsetTimes)
{
    EXPECT_EQ(kivsLocalTimeText(local(2025, 3, 1, 8, 30, 15)), QStringLiteral("2025-03-01T08:30:15"));
    EXPECT_EQ(kivsLocalTimeText(0), QString());
    EXPECT_EQ(kivsLocalTimeText(-5), QString());
}

} // namespace
