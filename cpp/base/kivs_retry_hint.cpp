#include "base/kivs_retry_hint.h"

#include <algorithm>
#include <optional>

namespace {

struct Hint {
    QString code;
    int seconds = 0;
};

thread_local std::optional<Hint> gHint;

QString bareCode(const QString &error)
{
    const qsizetype colon = error.indexOf(QLatin1Char(':'));
    return colon < 0 ? error : error.left(colon);
}

} // namespace

namespace KivsRetryHint {

void remember(const QString &code, int seconds)
{
    gHint = Hint{bareCode(code), std::max(1, seconds)};
}

int take(const QString &error)
{
    if (!gHint || error.isEmpty() || gHint->code != bareCode(error))
        return 0;
    const int seconds = gHint->seconds;
    gHint.reset();
    return seconds;
}

void clear()
{
    gHint.reset();
}

} // namespace KivsRetryHint
