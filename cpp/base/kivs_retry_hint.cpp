/*
 * Keeps one pending wait per thread, which remember() overwrites and take() hands out once,
 * comparing bare codes on both sides. Waits are raised to at least 1, since 0 means no hint.
 */
#include "base/kivs_retry_hint.h"

#include "base/kivs_error.h"

#include <algorithm>
#include <optional>

namespace {

struct Hint {
    QString code;
    int seconds = 0;
};

thread_local std::optional<Hint> gHint;

} // namespace

namespace KivsRetryHint {

void remember(const QString &code, int seconds)
{
    gHint = Hint{kivsBareErrorCode(code), std::max(1, seconds)};
}

int take(const QString &error)
{
    if (!gHint || error.isEmpty() || gHint->code != kivsBareErrorCode(error))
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
