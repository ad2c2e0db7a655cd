// Fixtures of the storage admission tests: a small real file system for the data volume, a
// database with the tables the admission reads, and a configuration over both.
#pragma once
#include "base/kivs_config.h"
#include "db/kivs_db.h"
#include "storage/kivs_storage_capacity.h"
#include "support/kivs_small_volume.h"
#include "support/kivs_test_support.h"

#include <QString>

#include <memory>

namespace kivstest {

// Creates the tables the storage admission uses (the project schema when present).
bool createStorageSchema(QSqlDatabase db, QString *err);

// A complete storage test bed: temp dir, a 64 MiB data volume, configuration, open database.
// The database holds either only the tables the admission uses (rows are then easy to make
// by hand) or the project's whole schema.
class StorageBed {
public:
    enum class Schema { StorageTables, Project };
    explicit StorageBed(qint64 volumeBytes = 64 * 1048576LL, qint64 volumeInodes = 0,
                        Schema schema = Schema::StorageTables);

    QString schemaError;

    KivsConfig config;
    TempDir dir;
    std::unique_ptr<SmallVolume> volume;
    std::unique_ptr<KivsDb> db;

    KivsStorageCapacity capacity() const { return KivsStorageCapacity(config, db->db()); }
    // Places the data stop line so that `headroom` bytes lie between it and the current free
    // space of the data volume; the recovery line lies `hysteresis` above the stop line.
    void placeDataLines(qint64 headroom, qint64 hysteresis = 4 * 1048576LL);
    void setQuota(qint64 tenantId, qint64 bytes);
    qint64 dataAvailable() const;
};

} // namespace kivstest
