#include "base/kivs_time.h"

#include <QDateTime>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>

qint64 kivsParseLocalTime(const QString &text)
{
    const QString t = text.trimmed();
    if (t.isEmpty())
        return 0;
    static const char *const formats[] = {"yyyy-MM-dd HH:mm:ss", "yyyy-MM-dd HH:mm", "yyyy-MM-dd'T'HH:mm:ss",
                                          "yyyy-MM-dd'T'HH:mm"};
    for (const char *format : formats) {
        const QDateTime dt = QDateTime::fromString(t, QLatin1String(format));
        if (dt.isValid())
            return dt.toSecsSinceEpoch();
    }
    // The date reader is lenient about separators; only a dashed date is ISO 8601.
    if (t.size() < 10 || t.at(4) != QLatin1Char('-') || t.at(7) != QLatin1Char('-'))
        return 0;
    const QDateTime iso = QDateTime::fromString(t, Qt::ISODate);
    return iso.isValid() ? iso.toSecsSinceEpoch() : 0;
}

QString kivsLocalTimeText(qint64 epochSeconds)
{
    if (epochSeconds <= 0)
        return QString();
    return KivsLocalTimeFormatter().text(epochSeconds, 'T');
}

qint64 kivsNowSecs()
{
    return QDateTime::currentSecsSinceEpoch();
}

KivsLocalTimeFormatter::KivsLocalTimeFormatter()
{
    // The zone is read again at most once a second, by whichever answer comes first: a changed
    // zone shows within a second, and a busy list does not stat the zone file for every answer.
    static std::atomic<qint64> readInSecond{-1};
    const qint64 second =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
    qint64 last = readInSecond.load(std::memory_order_relaxed);
    if (last != second && readInSecond.compare_exchange_strong(last, second, std::memory_order_relaxed))
        tzset();
}

QString KivsLocalTimeFormatter::display(qint64 epochSeconds) const
{
    return text(epochSeconds, ' ');
}

QString KivsLocalTimeFormatter::text(qint64 epochSeconds, char separator) const
{
    // Within the 32-bit range QDateTime converts through localtime_r as well; outside it, it has
    // rules of its own.
    if (epochSeconds >= 0 && epochSeconds <= 0x7fffffff) {
        const time_t t = static_cast<time_t>(epochSeconds);
        tm local{};
        if (localtime_r(&t, &local)) {
            char text[32];
            const int n = std::snprintf(text, sizeof text, "%04d-%02d-%02d%c%02d:%02d:%02d", local.tm_year + 1900,
                                        local.tm_mon + 1, local.tm_mday, separator, local.tm_hour, local.tm_min,
                                        local.tm_sec);
            if (n == 19)
                return QString::fromLatin1(text, n);
        }
    }
    return QDateTime::fromSecsSinceEpoch(epochSeconds)
        .toString(separator == 'T' ? QStringLiteral("yyyy-MM-dd'T'HH:mm:ss") : QStringLiteral("yyyy-MM-dd HH:mm:ss"));
}
