#include "base/kivs_worker_wake.h"

#include <array>
#include <mutex>

namespace {

struct Wake {
    const void *owner = nullptr;
    std::function<void()> call;
};

struct Wakes {
    std::mutex mutex;
    std::array<Wake, kKivsWorkerKindCount> wakes;
};

Wakes &wakes()
{
    static Wakes w;
    return w;
}

} // namespace

void kivsSetWorkerWake(KivsWorkerKind kind, const void *owner, std::function<void()> wake)
{
    Wakes &w = wakes();
    std::lock_guard lock(w.mutex);
    w.wakes[size_t(kind)] = Wake{owner, std::move(wake)};
}

void kivsClearWorkerWake(KivsWorkerKind kind, const void *owner)
{
    Wakes &w = wakes();
    std::lock_guard lock(w.mutex);
    if (w.wakes[size_t(kind)].owner == owner)
        w.wakes[size_t(kind)] = Wake();
}

void kivsWakeWorker(KivsWorkerKind kind)
{
    // The wake runs under the lock, so a worker that removes its wake is never called after.
    Wakes &w = wakes();
    std::lock_guard lock(w.mutex);
    if (const std::function<void()> &wake = w.wakes[size_t(kind)].call)
        wake();
}
