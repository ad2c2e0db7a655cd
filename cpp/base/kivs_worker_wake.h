// Wakes a background worker when a request has just committed work for it, so the work starts
// now rather than at the worker's next tick (a poll interval of a second by default). A worker
// installs its wake when it starts and removes it before it goes; with none installed (tools,
// tests without the workers) a wake does nothing and the work waits for the next pass as before.
#pragma once
#include <functional>

enum class KivsWorkerKind {
    // The worker of decrypt-on-download jobs (which also finalises uploaded files): a recipient
    // waits on the preparation of a download, so it is woken when one is queued.
    Finalize,
    // The preview worker of office conversion jobs: a viewer waits on the conversion, so it is
    // woken when a job is queued.
    Preview,
};
inline constexpr int kKivsWorkerKindCount = 2;

// Installs `owner`'s wake of `kind` in place of any other. Any thread.
void kivsSetWorkerWake(KivsWorkerKind kind, const void *owner, std::function<void()> wake);
// Removes the wake of `kind` if `owner` installed it (a later worker's stays). Any thread; once it
// returns, that wake is never called again.
void kivsClearWorkerWake(KivsWorkerKind kind, const void *owner);

// Calls the installed wake of `kind`. Any thread; call it only after the work is committed, or
// the worker may look before it can see the work.
void kivsWakeWorker(KivsWorkerKind kind);
