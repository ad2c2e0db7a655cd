// The local time texts that requests carry and answers show.
#include "base/kivs_time.h"

#include <QDateTime>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Expected values go through QDateTime in the process's own zone, so the cases hold wherever the
// tests run.
qint64 local(int y, int mo, int d, int h, int mi, int s = 0)
{
    return QDateTime(QDate(y, mo, d), QTime(h, mi, s)).toSecsSinceEpoch();
}

TEST(KivsLocalTime, ReadsTheAcceptedFormsAndRefusesTheRest)
{
    const struct {
        const char *text;
        // Seconds since the epoch, with 0 for refused text. Missing seconds count as 0, a date
        // alone means local midnight, and a trailing Z selects UTC.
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
    // 0 is also what the parser returns for refused text, so such a value is shown as empty and
    // not as a date in 1970.
    EXPECT_EQ(kivsLocalTimeText(0), QString());
    EXPECT_EQ(kivsLocalTimeText(-5), QString());
}

// The formatter reads the zone once; its texts, and the "T" texts of answers, must equal
// QDateTime's in zones with and without daylight saving, at the edges of the range it converts
// itself and beyond them.
TEST(KivsLocalTime, FormatterShowsWhatQDateTimeShowsInEveryZone)
{
    const QByteArray oldTz = qgetenv("TZ");
    // Tells a TZ that was set but empty from one that was not set, since qgetenv returns an empty
    // array for both.
    const bool hadTz = qEnvironmentVariableIsSet("TZ");
    // 1711846799 and 1711846800 straddle the spring change in Europe/Berlin, where 01:59:59 is
    // followed by 03:00:00.
    const qint64 times[] = {0,          1,          59,         86399,      951782400,  1711846799, 1711846800,
                            1729990799, 1729990800, 1741395600, 1700000000, 2147483647, 2147483648, 4102444800,
                            -1,         -86401};
    for (const char *zone : {"UTC", "Asia/Shanghai", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe"}) {
        qputenv("TZ", zone);
        // Has to come before the formatter is built, which keeps the zone it finds then; hence
        // also a new formatter for each zone.
        tzset();
        const KivsLocalTimeFormatter formatter;
        for (const qint64 t : times) {
            EXPECT_EQ(formatter.display(t),
                      QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")))
                << zone << " " << t;
            // Zero and negative times give an empty text here, while display() still writes them
            // as dates.
            if (t > 0) {
                EXPECT_EQ(kivsLocalTimeText(t),
                          QDateTime::fromSecsSinceEpoch(t).toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss")))
                    << zone << " " << t;
            }
        }
    }
    if (hadTz)
        qputenv("TZ", oldTz);
    else
        qunsetenv("TZ");
    // Makes the C library take up the restored zone, so later tests in this process do not run in
    // the loop's last one.
    tzset();
}

} // namespace
