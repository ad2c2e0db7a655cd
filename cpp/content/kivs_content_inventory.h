// KivsStorageInventory: what the disk holds against what the ledger records, per tenant.
//
// Writes storage_inventory_scan and storage_inventory_entry (their only writer), and, while it
// reconciles, gives task files and archive records that lack ledger rows their content_object,
// content_artifact and content_reference rows (through KivsContentTaskFiles and
// KivsContentLedger), corrects recorded artifact sizes and errors in content_artifact and links
// file_archive_record to its artifacts.
//
// Built per run from the configuration and the caller's connection. The reconciliation opens its
// own write transactions (its batches): call it outside any. Bytes are only looked at, never
// changed: every walk stays below the data and archive roots without following symbolic links.
// Failures are values: an empty object with the error code in `err`.
#pragma once

#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <memory>

class KivsInventoryWalk; // one walk of both volumes for a whole pass (kivs_content_inventory_walk.h)

class KivsStorageInventory {
public:
    KivsStorageInventory(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsStorageInventory(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // One complete scan of a tenant: registers task files and archive records that lack ledger
    // rows, checks every recorded artifact against the disk (correcting sizes and errors), lists
    // the tenant's files that no artifact claims, and closes the scan "ready". Returns the
    // summary ("scanId", "state", "corpId", "tenantId", "rowsScanned", "trackedBytes",
    // "untrackedProtectedBytes", "conflictBytes", "createdAt", "finishedAt"), or an empty object
    // with the error code. `actor` is accepted and not used.
    // With `walk` (made by walkInventoryRoots earlier in the same pass) the tenant's files are
    // taken from it instead of walking both volumes again; the entries are the same.
    QJsonObject reconcileStorageInventory(qint64 tenantId, const QString &corpId, const QString &actor,
                                          QString *err = nullptr, const KivsInventoryWalk *walk = nullptr) const;
    // One walk of the data and archive roots for a pass, sorting every file and link by the
    // tenant segments its locator holds (a file may hold several). The roots are walked when the
    // first reconciliation asks for them, not before: a pass that reconciles no tenant walks
    // nothing. Keep this object (and the configuration) for as long as the walk is used.
    std::shared_ptr<const KivsInventoryWalk> walkInventoryRoots() const;

    // The entries that list an artifact whose bytes were removed by their owner (an archive copy's
    // permanent deletion) no longer exist, inside the caller's transaction. The rows changed, -1
    // on a failed statement with the database's text in `dbErr`.
    static qint64 markArtifactEntriesGone(QSqlDatabase db, qint64 artifactId, qint64 now, QString *dbErr);

private:
    friend class KivsInventoryScan;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
