// What a server does at start-up, before any worker runs, with the work its own earlier process
// had claimed when it stopped (killed, or the machine lost power): that process is gone, so its
// claims are taken over at once instead of being waited out for their whole lease. Each claim,
// lease and job row carries the boot identity of the process that took it (kivsProcessBootId);
// every row of this node that carries another one, or none, belongs to an earlier process.
// Transfer claims carry it in their owner; of those, a claim whose process still runs on this
// host keeps its lease (KivsXferRetries::takeOverEarlierClaims).
#pragma once
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>

// How many of each were taken over.
struct KivsTakeover {
    int scanAttempts = 0;  // ended as their lease's end would end them; their files are scanned again
    int finalizations = 0; // made stale: the finalize worker's first pass recovers them
    int jobs = 0;          // download preparations and archive runs: their claim ends now
    int leases = 0;        // the earlier process's own processing leases, released
    int transferClaims = 0; // cross-node transfer claims: pulls and requests go on at once
};

// Runs the five takeovers on `db`; false with the first failure's error (the others still run).
bool kivsTakeOverEarlierProcessWork(const KivsConfig &config, QSqlDatabase db, KivsTakeover *taken, QString *err);

// At an ordered stop, once no handler, worker or background job of this process runs any more:
// what this process holds of the same five kinds is given back as a start-up would take it over,
// so that the next start takes over only what a process that did not stop in order (killed, the
// machine lost power) left. `given` counts it; false with the first failure's error.
bool kivsGiveBackThisProcessWork(const KivsConfig &config, QSqlDatabase db, KivsTakeover *given, QString *err);

// The stop's line of boot `bootId` about what it gave back; empty when it held nothing.
QString kivsGiveBackLogLine(const QString &bootId, const KivsTakeover &given);

// The start-up line of boot `bootId` about the takeover: the counts of what it took over, or that
// no earlier process had left work to take over (a first start, or an ordered stop before).
QString kivsTakeoverLogLine(const QString &bootId, const KivsTakeover &taken);
