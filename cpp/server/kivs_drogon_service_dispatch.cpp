#include "server/kivs_drogon_service_dispatch.h"

#include "audit/kivs_audit_user_operation.h"
#include "identity/kivs_request_gate.h"
#include "routes/kivs_drogon_route_tables.h"
#include "server/kivs_auth_pool.h"
#include "server/kivs_drogon_registrar.h"

#include <QDebug>
#include <QHash>
#include <QSet>

#include <memory>

namespace {

// One connection per database file for the life of the thread.
struct ThreadDbs {
    QHash<QString, KivsDb *> byPath;
    ~ThreadDbs() { qDeleteAll(byPath); }
};

QJsonObject readBody(const KivsRouteRow &row, const KivsDrogonRequest &request, QString *err)
{
    if (row.attributes & KivsRouteBodyIgnored)
        return {};
    if (row.attributes & KivsRouteBodyLenient)
        return kivsDrogonParseJsonBodyLenient(request);
    if (row.attributes & KivsRouteBodyRequired)
        return kivsDrogonParseJsonBody(request, err);
    if (row.attributes & KivsRoutePasswordsFromBody)
        return kivsDrogonParseJsonBodyPasswordsFromBody(request, err);
    return kivsDrogonParseJsonBodyOrEmpty(request, err);
}

// Writes the user-operation audit record of an admitted request (only routes whose declaration
// carries an action key get one). A failure is logged and does not change the answer.
void writeUserOperation(const KivsRouteCall &call, const QJsonObject &result, int status, const QString &err)
{
    KivsUserOperation operation = KivsUserOperation::of(call.user, call.meta);
    operation.request = call.body;
    operation.response = result;
    // The record notes an error as a failure even when the operation left the status at 200.
    operation.httpStatus = (!err.isEmpty() && status < 400) ? 400 : status;
    operation.errorText = err;
    QString auditErr;
    if (!kivsWriteDeclaredUserOperation(call.config, call.db->db(), operation, &auditErr)) {
        qWarning("user operation audit failed path=%s err=%s", qUtf8Printable(call.meta.path),
                 qUtf8Printable(auditErr));
    }
}

KivsDrogonResponse runJsonRow(const KivsConfig &config, const KivsRouteRow &row, const KivsDrogonRequest &request)
{
    KivsRouteCall call(config);
    call.meta = kivsDrogonRequestMeta(request);
    QString err;
    int status = 200;
    if (!(row.attributes & KivsRoutePublic) && !kivsAuthorizeRequest(config, call.meta, &call.user, &err, &status))
        return kivsDrogonJsonErr(err.isEmpty() ? QStringLiteral("unauthorized") : err, status);
    if (row.target.opensDb) {
        call.db = kivsDrogonThreadDb(config, &err);
        if (!call.db)
            return kivsDrogonJsonErr(err, 500);
    }
    QString bodyErr;
    call.body = readBody(row, request, &bodyErr);
    if (!bodyErr.isEmpty())
        return kivsDrogonJsonErr(QStringLiteral("bad_json"), 400);
    const QJsonObject result = row.target.json(call, &err, &status);
    if (call.db)
        writeUserOperation(call, result, status, err);
    return err.isEmpty() ? kivsDrogonJsonData(result, status) : kivsDrogonJsonErr(err, status);
}

} // namespace

KivsDb *kivsDrogonThreadDb(const KivsConfig &config, QString *err)
{
    thread_local ThreadDbs dbs;
    const QString key = config.configPath + QLatin1Char('\n') + config.dbPath;
    KivsDb *db = dbs.byPath.value(key);
    if (db && db->db().isOpen()) {
        // A transaction an earlier unit of work left open must not leak into this one; with none
        // open the rollback fails harmlessly.
        QSqlDatabase handle = db->db();
        handle.rollback();
        return db;
    }
    delete db;
    dbs.byPath.remove(key);
    auto fresh = std::make_unique<KivsDb>(config);
    if (!fresh->open(err))
        return nullptr;
    db = fresh.release();
    dbs.byPath.insert(key, db);
    return db;
}

KivsDrogonHandler kivsDrogonRouteHandler(const KivsConfig &config, const KivsRouteRow &row)
{
    if (row.target.raw) {
        return [config, raw = row.target.raw](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            callback(raw(config, *request));
        };
    }
    KivsDrogonHandler run = [config, row](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
        callback(runJsonRow(config, row, *request));
    };
    const bool onAuthPool = row.attributes & KivsRouteOnAuthPool;
    if (!onAuthPool && !(row.attributes & KivsRouteOnWorkPool))
        return run;
    // The I/O thread only takes a permit and queues the job; the pool thread answers through the
    // connection's callback, which hands the response to the connection's own strand and keeps the
    // connection alive until the job has ended.
    return [run, onAuthPool](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
        KivsBoundedWorkPool &pool = onAuthPool ? authenticationWorkPool() : fileWorkPool();
        if (!pool.tryAdmit()) {
            callback(kivsDrogonJsonErr(onAuthPool ? QStringLiteral("authentication_temporarily_unavailable")
                                                  : QStringLiteral("server_busy"),
                                       503));
            return;
        }
        auto cb = std::make_shared<KivsDrogonCallback>(std::move(callback));
        pool.startAcquired([run, request, cb]() { kivsDrogonRunGuarded(run, request, std::move(*cb)); });
    };
}

void kivsDrogonRegisterRouteTable(const KivsConfig &config, const KivsRouteTable &table)
{
    KivsDrogonApp &app = KivsDrogonApp::instance();
    QSet<QString> ownOptions;
    bool usesAuthPool = false;
    bool usesFilePool = false;
    for (const KivsRouteRow &row : table) {
        const QString path = QString::fromUtf8(row.path);
        if (row.attributes & KivsRouteOwnOptions)
            ownOptions.insert(path);
        usesAuthPool = usesAuthPool || (row.attributes & KivsRouteOnAuthPool);
        usesFilePool = usesFilePool || (row.attributes & KivsRouteOnWorkPool);
        if (row.attributes & KivsRouteUndeclared)
            app.registerHandler(path, kivsDrogonRouteHandler(config, row), row.methods);
        else
            kivsDrogonRegisterDeclaredHandler(path, kivsDrogonRouteHandler(config, row), row.methods);
    }
    if (!ownOptions.isEmpty()) {
        app.registerPreRoutingAdvice([ownOptions](const KivsDrogonRequest &request, bool *customOptions) {
            if (request.method == "OPTIONS" && ownOptions.contains(request.path))
                *customOptions = true;
        });
    }
    if (usesAuthPool)
        app.registerStopStep([] { authenticationWorkPool().drain(); });
    if (usesFilePool)
        app.registerStopStep([] { fileWorkPool().drain(); });
}

void registerKivsDrogonRouteTables(const KivsConfig &config)
{
    for (const KivsRouteTable &table : kivsRouteTables())
        kivsDrogonRegisterRouteTable(config, table);
}
