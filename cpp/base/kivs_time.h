// The one reader and writer of the local time texts that requests and answers carry, and the
// one clock reading of the stored Unix-second timestamps.
#pragma once
#include <QString>
#include <QtGlobal>

// Unix seconds of a local time text ("yyyy-MM-dd HH:mm[:ss]", with a blank or a T, else ISO 8601
// with a dashed date); 0 when blank or unreadable.
qint64 kivsParseLocalTime(const QString &text);
// Local time "yyyy-MM-ddTHH:mm:ss"; "" for 0 or less. Reads the time zone as
// KivsLocalTimeFormatter does, so a page of rows may call it per timestamp.
QString kivsLocalTimeText(qint64 epochSeconds);
// The current time in Unix seconds, as every stored timestamp holds it.
qint64 kivsNowSecs();

// Local display times ("yyyy-MM-dd HH:mm:ss") of many timestamps with one reading of the time
// zone. QDateTime reads the zone again for every conversion (a stat of the zone file),
// which a page of rows paid per timestamp; this reads it when made (at most once a second for the
// whole process), so make one per answer. Texts
// equal QDateTime's; times before 1970 or past 2038 are left to QDateTime.
class KivsLocalTimeFormatter {
public:
    KivsLocalTimeFormatter();
    // "yyyy-MM-dd HH:mm:ss" of any time, 0 included.
    QString display(qint64 epochSeconds) const;
    // The same with `separator` ('T' or a blank) between the date and the time.
    QString text(qint64 epochSeconds, char separator) const;
};
