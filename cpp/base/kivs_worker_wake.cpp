#include "base/kivs_worker_wake.h"

#include <array>
#include <mutex>

namespace {

struct Wakes {
    std::mutex mutex;
    std::array<std::function<void()>, 1> wakes;
};

Wakes &wakes()
{
    static Wakes w;
    return w;
}

} // namespace

void kivsSetWorkerWake(KivsWorkerKind kind, std::function<void()> wake)
{
    Wakes &w = wakes();
    std::lock_guard lock(w.mutex);
    w.wakes[size_t(kind)] = std::move(wake);
}

void kivsWakeWorker(KivsWorkerKind kind)
{
    // The wake runs under the lock, so a worker that removes its wake is never called after.
    Wakes &w = wakes();
    std::lock_guard lock(w.mutex);
    if (const std::function<void()> &wake = w.wakes[size_t(kind)])
        wake();
}
