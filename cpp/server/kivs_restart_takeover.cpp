/*
 * Runs five database steps in a fixed order and tallies the rows each one changed, either for an
 * earlier process's work or for this one's. Both entry points pass their steps to countSteps,
 * which pairs step and counter by position alone. No transaction is opened here around the five,
 * so what one step changed is not undone here when another fails. The two log-line functions turn
 * the tally into text.
 */
#include "server/kivs_restart_takeover.h"

#include "antivirus/kivs_scan_records.h"
#include "base/kivs_error.h"
#include "content/kivs_content_leases.h"
#include "job/kivs_job.h"
#include "task/kivs_task_finalizer.h"
#include "xfer/kivs_xfer_retries.h"

#include <algorithm>
#include <array>
#include <functional>

namespace {

// One step per kind, in the order of KivsTakeover's counts: the rows it changed, -1 on failure.
using Step = std::function<int(QString *)>;

// Runs every step and counts what each changed; false with the first failure's error.
bool countSteps(const std::array<Step, 5> &steps, KivsTakeover *counts, QString *err)
{
    // Stands in when the caller passes null for counts, so the loop can write without checking.
    KivsTakeover local;
    KivsTakeover &t = counts ? *counts : local;
    // Must list the fields in the same order as both step lists below; swapping two entries would
    // compile and report wrong counts.
    int *const fields[] = {&t.scanAttempts, &t.finalizations, &t.jobs, &t.leases, &t.transferClaims};
    QString first;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Fresh for each step, so text left by one step cannot pass for the error of the next.
        QString e;
        const int n = steps[i](&e);
        // Only the first error is kept: if steps two and four return -1 with "a" and "b", err
        // receives "a" and both counts become 0.
        if (n < 0 && first.isEmpty())
            first = e;
        *fields[i] = std::max(0, n);
    }
    if (first.isEmpty())
        return true;
    kivsSetErr(err, first);
    return false;
}

int total(const KivsTakeover &t)
{
    return t.scanAttempts + t.finalizations + t.jobs + t.leases + t.transferClaims;
}

// Each arg call fills the lowest-numbered marker left, so the calls must follow the order of the
// labels.
QString countsText(const KivsTakeover &t)
{
    return QStringLiteral("scan attempts=%1 finalizations=%2 jobs=%3 leases=%4 transfer claims=%5")
        .arg(t.scanAttempts)
        .arg(t.finalizations)
        .arg(t.jobs)
        .arg(t.leases)
        .arg(t.transferClaims);
}

} // namespace

bool kivsTakeOverEarlierProcessWork(const KivsConfig &config, QSqlDatabase db, KivsTakeover *taken, QString *err)
{
    return countSteps({[&](QString *e) { return KivsScanRecordStore(config, db).endEarlierProcessAttempts(e); },
                       [&](QString *e) { return KivsTaskFinalizer(config, db).takeOverEarlierProcessClaims(e); },
                       [&](QString *e) { return KivsJobService(db).takeOverEarlierProcessClaims(e); },
                       [&](QString *e) { return KivsContentLeases(db).releaseEarlierProcessLeases(e); },
                       [&](QString *e) { return KivsXferRetries(config, db).takeOverEarlierClaims(e); }},
                      taken, err);
}

// Keeps the step order of the takeover, because both share the counter positions in countSteps.
bool kivsGiveBackThisProcessWork(const KivsConfig &config, QSqlDatabase db, KivsTakeover *given, QString *err)
{
    return countSteps({[&](QString *e) { return KivsScanRecordStore(config, db).endThisProcessAttempts(e); },
                       [&](QString *e) { return KivsTaskFinalizer(config, db).giveBackThisProcessClaims(e); },
                       [&](QString *e) { return KivsJobService(db).giveBackThisProcessClaims(e); },
                       [&](QString *e) { return KivsContentLeases(db).releaseThisProcessLeases(e); },
                       [&](QString *e) { return KivsXferRetries(config, db).releaseThisProcessClaims(e); }},
                      given, err);
}

QString kivsGiveBackLogLine(const QString &bootId, const KivsTakeover &given)
{
    if (total(given) == 0)
        return QString();
    // The two-string form of arg substitutes both at once, so a percent marker inside bootId would
    // not be replaced by the counts.
    return QStringLiteral("boot %1 gave back the work it held at its stop: %2").arg(bootId, countsText(given));
}

QString kivsTakeoverLogLine(const QString &bootId, const KivsTakeover &taken)
{
    if (total(taken) == 0)
        return QStringLiteral("boot %1: no earlier process left work to take over").arg(bootId);
    return QStringLiteral("boot %1 took over the work an earlier process left: %2").arg(bootId, countsText(taken));
}
