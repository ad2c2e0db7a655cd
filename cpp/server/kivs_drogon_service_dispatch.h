// Route rows made into handlers. A JSON row runs the request sequence: request gate (unless the
// row is public), the request's own database connection (when the bound service takes one), the
// body as the row reads it, the operation, the user-operation audit record and the JSON envelope.
// Rows marked for the authentication pool run that sequence on the pool; the rest on the I/O
// thread that read the request. Route tables (routes/) only declare rows; this is the one place
// that decides how and where they run.
#pragma once
#include "base/kivs_config.h"
#include "db/kivs_db.h"
#include "routes/kivs_route_row.h"
#include "server/kivs_drogon_server_app.h"

#include <QString>

// The calling thread's open connection to the configured database, opened on first use and kept
// for the thread's life, so a request does not pay for opening one. It is never handed to another
// thread. A transaction left open by an earlier unit of work is rolled back first. Null, with
// `err`, when the database cannot be opened.
KivsDb *kivsDrogonThreadDb(const KivsConfig &config, QString *err);

// The handler `row` becomes.
KivsDrogonHandler kivsDrogonRouteHandler(const KivsConfig &config, const KivsRouteRow &row);

// Registers every row of `table` with the framework: declared paths through the registrar, which
// stops the process for an undeclared or doubly-owned path, rows marked KivsRouteUndeclared
// directly. Rows marked KivsRouteOwnOptions receive OPTIONS requests themselves. A table with
// authentication-pool rows adds the pool's drain to the shutdown steps, so admitted jobs end (and
// their answers are written) before the I/O loops stop.
void kivsDrogonRegisterRouteTable(const KivsConfig &config, const KivsRouteTable &table);

// All route tables of routes/kivs_drogon_route_tables.h, in their order.
void registerKivsDrogonRouteTables(const KivsConfig &config);
