#include "db/kivs_db_like.h"

QString kivsLikePattern(const QString &text, KivsLikeMatch match)
{
    QString escaped = text;
    // The escape character first, so the escapes added next are not escaped again.
    escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
    escaped.replace(QLatin1Char('%'), QLatin1String("\\%"));
    escaped.replace(QLatin1Char('_'), QLatin1String("\\_"));
    if (match == KivsLikeMatch::StartsWith)
        return escaped + QLatin1Char('%');
    return QLatin1Char('%') + escaped + QLatin1Char('%');
}
