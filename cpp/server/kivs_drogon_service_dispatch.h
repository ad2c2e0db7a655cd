// Route rows made into handlers. A JSON row runs the request sequence: request gate (unless the
// row is public; node authentication instead on a node row), the thread's database connection
// (when the bound service takes one), the body as the row reads it, the operation, the
// user-operation audit record and the JSON envelope. A front-proxy bridge row is admitted the
// same way, gets the request's records (and on a node row the authenticated peer) and answers in
// the proxy's form, its refusals as kivsProxyRefusal. A download row is the one door for bytes
// that leave the server outside the file channel: admission (the download cookie for the bearer
// header where the row takes it), the service's grant, then for a leased file the lease, the
// generations checked again, the count step, the registration for revocation, HEAD and Range,
// the headers and the stream; refusals as the HTML page where the row says so, else as JSON.
// Route tables (routes/) only declare rows; this is the one place that decides how and where
// they run:
//
// - rows marked KivsRouteOnIoThread (the liveness probes) answer on the I/O thread that read the
//   request; they must not touch the database or block;
// - rows marked KivsRouteOnAuthPool (the routes that derive password hashes) are admitted on the
//   I/O thread and run on the authentication pool (server/kivs_auth_pool.h), 503
//   "authentication_temporarily_unavailable" when it is full;
// - rows marked KivsRouteOnContentLifecycleControlPool (the bulk content clean-up) are queued on
//   ContentLifecycleControlPool, whose one thread runs them in arrival order and answers;
// - every other row runs on the host's worker threads (KivsDrogonApp::runOnWorker), 503
//   "server_busy" when their queue is full.
//
// Wherever a row runs, it runs start to finish on that one thread, as one unit of work on the
// thread's own database connection (db/kivs_db_thread.h): the connection is opened once per
// thread and kept, and a transaction the unit leaves open is rolled back when it ends. A row's
// handler gets that connection in one of two ways, and never opens a KivsDb itself:
//
// - a service with a (const KivsConfig &, QSqlDatabase) constructor is built on it by kivsBind
//   (KivsRouteCall::db), after the gate has run on the same connection;
// - a service built from the configuration alone, or any code further down (a raw row's handler,
//   an audit writer, a helper), calls kivsThreadDb(config, &err), which returns the same
//   connection on the same thread.
//
// Such a connection must not be handed to another thread, nor kept beyond the request.
#pragma once
#include "base/kivs_config.h"
#include "routes/kivs_route_row.h"
#include "server/kivs_drogon_server_app.h"

#include <QString>

// The handler `row` becomes; its services are built with `links`. The handler refers to `config`,
// the process's configuration, which must outlive it.
KivsDrogonHandler kivsDrogonRouteHandler(const KivsConfig &config, const KivsRouteRow &row,
                                         const KivsServiceLinks &links = {});

// Registers every row of `table` with the framework: declared paths through the registrar, which
// stops the process for an undeclared or doubly-owned path, rows marked KivsRouteUndeclared
// directly. Rows marked KivsRouteOwnOptions receive OPTIONS requests themselves. A table with
// authentication-pool rows adds the pool's drain to the shutdown steps, so admitted jobs end (and
// their answers are written) before the I/O loops stop.
void kivsDrogonRegisterRouteTable(const KivsConfig &config, const KivsRouteTable &table,
                                  const KivsServiceLinks &links = {});

// All route tables of routes/kivs_drogon_route_tables.h, in their order, their services built with
// `links` (whose objects live as long as the server).
void registerKivsDrogonRouteTables(const KivsConfig &config, const KivsServiceLinks &links);
