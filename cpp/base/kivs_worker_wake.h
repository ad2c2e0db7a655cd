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
};

// Installs the wake of `kind`, or removes it when `wake` is empty. Any thread.
void kivsSetWorkerWake(KivsWorkerKind kind, std::function<void()> wake);

// Calls the installed wake of `kind`. Any thread; call it only after the work is committed, or
// the worker may look before it can see the work.
void kivsWakeWorker(KivsWorkerKind kind);
