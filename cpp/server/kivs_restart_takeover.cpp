#include "server/kivs_restart_takeover.h"

#include "antivirus/kivs_scan_records.h"
#include "base/kivs_error.h"
#include "content/kivs_content_leases.h"
#include "job/kivs_job.h"
#include "task/kivs_task_finalizer.h"
#include "xfer/kivs_xfer_retries.h"

#include <algorithm>

bool kivsTakeOverEarlierProcessWork(const KivsConfig &config, QSqlDatabase db, KivsTakeover *taken, QString *err)
{
    KivsTakeover local;
    KivsTakeover &t = taken ? *taken : local;
    QString first;
    const auto count = [&](int n, const QString &e) {
        if (n < 0 && first.isEmpty())
            first = e;
        return std::max(0, n);
    };
    QString e;
    t.scanAttempts = count(KivsScanRecordStore(config, db).endEarlierProcessAttempts(&e), e);
    e.clear();
    t.finalizations = count(KivsTaskFinalizer(config, db).takeOverEarlierProcessClaims(&e), e);
    e.clear();
    t.jobs = count(KivsJobService(db).takeOverEarlierProcessClaims(&e), e);
    e.clear();
    t.leases = count(KivsContentLeases(db).releaseEarlierProcessLeases(&e), e);
    e.clear();
    t.transferClaims = count(KivsXferRetries(config, db).takeOverEarlierClaims(&e), e);
    if (first.isEmpty())
        return true;
    kivsSetErr(err, first);
    return false;
}

QString kivsTakeoverLogLine(const QString &bootId, const KivsTakeover &taken)
{
    if (taken.scanAttempts + taken.finalizations + taken.jobs + taken.leases + taken.transferClaims == 0)
        return QStringLiteral("boot %1: no earlier process left work to take over").arg(bootId);
    return QStringLiteral("boot %1 took over the work an earlier process left: scan attempts=%2 finalizations=%3 "
                          "jobs=%4 leases=%5 transfer claims=%6")
        .arg(bootId)
        .arg(taken.scanAttempts)
        .arg(taken.finalizations)
        .arg(taken.jobs)
        .arg(taken.leases)
        .arg(taken.transferClaims);
}
