// The content-lifecycle expiry sweep and what the scheduled pass and the manual clean-up share:
// the switch and the one mutex under which content changes in bulk.
#pragma once
#include "base/kivs_config.h"

#include <QMutex>
#include <QSqlDatabase>
#include <QString>

// Held for a whole manual dry run or execution and for the whole scheduled pass, so they never
// overlap; whichever comes second waits. Taken before the plan execution's own mutex.
QMutex &contentLifecycleMutationMutex();

// Whether the scheduled pass runs: the maintenance switch, or a schema of version 78 or later.
// A failed lookup counts as off.
bool contentLifecycleServiceEnabled(const KivsConfig &config, QSqlDatabase db);

// The expiry sweep: lapsed leases and references are ended, unowned artifacts become
// "reclaimable", and tasks whose upload stalled, whose approval waited too long or whose wait for
// storage ran out end (at most 1000 per sweep, resuming behind a cursor in
// maintenance_scan_cursor). Writes task, task_file, task_event, storage_reservation, approval_request
// and approval_step; processing_lease, content_reference, content_artifact and the cursor change
// through the content ledger (KivsContentReclaim, KivsContentTaskFiles, KivsContentCleanup).
bool prepareContentLifecycleScan(const KivsConfig &config, QSqlDatabase db, QString *err);
// The sweep again from the start while the database reports itself locked (at most six runs).
bool prepareContentLifecycleScanWithRetry(const KivsConfig &config, QSqlDatabase db, QString *err);
