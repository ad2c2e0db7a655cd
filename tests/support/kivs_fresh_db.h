// A database created with the schema where a test's configuration points, and a connection of the
// test's own to it. Header-only: the tests that use it link the database layer themselves.
#pragma once
#include "base/kivs_config.h"
#include "db/kivs_db.h"

#include <QString>

#include <memory>

namespace kivstest {

// Creates the database and opens a connection to it; null with `err` when either failed.
inline std::unique_ptr<KivsDb> freshDb(const KivsConfig &cfg, QString *err)
{
    {
        KivsDb init(cfg);
        if (!init.init(err))
            return nullptr;
    }
    auto conn = std::make_unique<KivsDb>(cfg);
    if (!conn->open(err))
        return nullptr;
    return conn;
}

} // namespace kivstest
