// KivsContentCleanup: the operator's clean-up of stored content.
//
// A cleanup plan evaluates every artifact of a scope once, page by page, is sealed with its totals
// and a digest over the releasable items, and is then executed page by page, each item released
// only while its artifact is still eligible and unchanged since the plan recorded it. Writes
// maintenance_cleanup_plan, maintenance_cleanup_plan_item and the release columns of
// content_artifact; the build of a tenant's plan first reconciles the tenant's storage inventory
// (KivsStorageInventory). Finished plans stay with their items, as the history of what the
// clean-up decided and released. The legacy cleanup run (scan) writes maintenance_cleanup_run,
// maintenance_cleanup_item and its scope's cursor in maintenance_scan_cursor, the resumable
// cursors of the content passes, which this class keeps for every pass (readScanCursor,
// writeScanCursor).
//
// A scope is a tenant (tenant id above 0 with its corp id) or the whole node (0 and an empty corp
// id). Built per run from the configuration and the caller's connection; call it outside any
// transaction: the plan operations open their own short write transactions, so the build never
// holds the write lock while it evaluates and bytes go only between the marking and the recording
// commits. Failures are values: an empty object (or false, -1) with the error code in `err`.
#pragma once

#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsInventoryWalk; // one walk of both volumes for a whole pass (kivs_content_inventory_walk.h)

// Where a resumable pass over content stopped, and how often it went round.
struct KivsScanCursor {
    qint64 taskPk = 0;
    qint64 filePk = 0;
    qint64 artifactId = 0;
    qint64 wrapped = 0;
};

class KivsContentCleanup {
public:
    KivsContentCleanup(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsContentCleanup(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Cleanup plans (kivs_content_plans.cpp, kivs_content_plan_execute.cpp) ----
    // Builds, resumes or finds the active plan of a scope. Origin "manual" or "background"; page
    // size 1..1000 and page count 1..5 (clamped). Each page is evaluated outside any transaction
    // and then written in one short write transaction that re-reads the plan first; the execution
    // revalidates every item anyway. With `walk` (made by KivsStorageInventory::walkInventoryRoots
    // earlier in the same pass) the inventory takes the tenant's files from it. Returns the plan's
    // status record, or an empty object with the error code.
    QJsonObject prepareCleanupPlan(const QString &origin, int pageSize, int pageCount, const QString &actor,
                                   qint64 tenantId, const QString &corpId, QString *err = nullptr,
                                   const KivsInventoryWalk *walk = nullptr) const;
    // Seals a plan that is still building: totals, the digest over its eligible items and the
    // untracked bytes of the tenant's newest ready inventory scan. True also when it was no longer
    // building.
    bool finishCleanupPlanBuild(const QString &planId, QString *err = nullptr) const;
    // The status record of a plan of the scope; an empty plan id names the scope's newest plan.
    QJsonObject cleanupPlanStatus(const QString &planId, qint64 tenantId, const QString &corpId,
                                  QString *err = nullptr) const;
    // Releases a sealed plan's eligible items page by page (page size 1..100, count 1..5), each
    // revalidated against the plan's version, type and locator; resumes at the plan's cursor.
    // Holds the process-wide execution mutex for the whole call.
    QJsonObject executeCleanupPlan(const QString &planId, int pageSize, int pageCount, const QString &actor,
                                   qint64 tenantId, const QString &corpId, QString *err = nullptr) const;

    // ---- Legacy cleanup runs (kivs_content_cleanup_run.cpp) ----
    // One resumable pass over a scope's artifacts without a plan: "dry_run" records what it found,
    // "execute" releases every eligible artifact at once. Nothing in the server calls it.
    QJsonObject scan(const QString &mode, int pageSize, int pageCount, const QString &actor, qint64 tenantId,
                     const QString &corpId, QString *err = nullptr) const;

    // ---- Pass cursors (maintenance_scan_cursor) ----
    // The cursor of `jobKey`; a pass never run yet starts at zero. False with the database's text
    // in `dbErr` when the lookup failed.
    static bool readScanCursor(QSqlDatabase db, const QString &jobKey, KivsScanCursor *cursor, QString *dbErr);
    // Stores the cursor of `jobKey` as it is now, inside the caller's transaction.
    static bool writeScanCursor(QSqlDatabase db, const QString &jobKey, const KivsScanCursor &cursor, qint64 now,
                                QString *dbErr);

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
