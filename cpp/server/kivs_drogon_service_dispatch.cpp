#include "server/kivs_drogon_service_dispatch.h"

#include "audit/kivs_audit_user_operation.h"
#include "base/kivs_byte_route.h"
#include "db/kivs_db_thread.h"
#include "base/kivs_download_error.h"
#include "base/kivs_retry_hint.h"
#include "identity/kivs_request_gate.h"
#include "nodetrust/kivs_node_auth.h"
#include "routes/kivs_drogon_route_tables.h"
#include "server/kivs_auth_pool.h"
#include "server/kivs_drogon_registrar.h"

#include <QDebug>
#include <QFileInfo>
#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QSet>
#include <QThreadPool>

#include <memory>

namespace {

// ContentLifecycleControlPool: created on first use, kept for the life of the process, one thread
// that never expires.
QThreadPool &contentLifecycleControlPool()
{
    static QThreadPool *pool = [] {
        auto *p = new QThreadPool;
        p->setMaxThreadCount(1);
        p->setExpiryTimeout(-1);
        return p;
    }();
    return *pool;
}

// The pool's door: closed at shutdown, after which a request still arriving on an open connection
// is refused instead of running while the process ends.
struct ControlPoolDoor {
    QMutex mutex;
    bool closed = false;
};

ControlPoolDoor &controlPoolDoor()
{
    static ControlPoolDoor door;
    return door;
}

// Queues `job` unless the door is closed.
bool startOnControlPool(std::function<void()> job)
{
    ControlPoolDoor &door = controlPoolDoor();
    QMutexLocker lock(&door.mutex);
    if (door.closed)
        return false;
    contentLifecycleControlPool().start(std::move(job));
    return true;
}

// Closes the door and waits for what was queued before.
void closeControlPool()
{
    {
        ControlPoolDoor &door = controlPoolDoor();
        QMutexLocker lock(&door.mutex);
        door.closed = true;
    }
    contentLifecycleControlPool().waitForDone();
}

QJsonObject readBody(const KivsRouteRow &row, const KivsDrogonRequest &request, QString *err)
{
    if (row.attributes & KivsRouteQueryOnly) {
        QJsonObject query;
        kivsDrogonAddQueryMembers(request, true, &query);
        return query;
    }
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
    // Answers written as bytes are parsed only if the route's record is written at all.
    operation.responseJson = call.readyData;
    // The record notes an error as a failure even when the operation left the status at 200.
    operation.httpStatus = (!err.isEmpty() && status < 400) ? 400 : status;
    operation.errorText = err;
    QString auditErr;
    if (!kivsWriteDeclaredUserOperation(call.config, call.db->db(), operation, &auditErr)) {
        qWarning("user operation audit failed path=%s err=%s", qUtf8Printable(call.meta.path),
                 qUtf8Printable(auditErr));
    }
}

// Node authentication of a row marked KivsRouteNodeAuth: the peer the front proxy's
// client-certificate headers name, else node authentication's refusal.
bool authenticatePeer(const KivsConfig &config, const KivsDrogonRequest &request, KivsPeerNode *peer, QString *err,
                      int *status)
{
    const NodeAuthResult auth = KivsNodeAuth(config).authenticate(kivsDrogonNodeAuthRequestContext(request));
    if (!auth.error.isEmpty()) {
        *err = auth.error;
        *status = auth.status;
        return false;
    }
    peer->nodeId = auth.peerNodeId;
    return true;
}

// What a row's call needs before its operation runs: the caller admitted, by node authentication
// on rows marked KivsRouteNodeAuth, else by the request gate on rows that are not public, with
// the download cookie for a missing bearer header where the row takes it; then the thread's
// connection when the bound service takes one. False with the refusal's code and status.
bool admitCall(const KivsConfig &config, const KivsRouteRow &row, const KivsDrogonRequest &request,
               KivsThreadDbUnit *unit, KivsRouteCall *call, QString *err, int *status)
{
    if ((row.attributes & KivsRouteDownloadCookie) && kivsIsSignedInDownload(call->meta.method, call->meta.target))
        kivsTakeDownloadCookie(kivsDrogonHttpRequest(request).header("Cookie"), &call->meta);
    if (row.attributes & KivsRouteNodeAuth) {
        if (!authenticatePeer(config, request, &call->peer, err, status))
            return false;
    } else if (!(row.attributes & KivsRoutePublic)
               && !kivsAuthorizeRequest(config, call->meta, &call->user, err, status)) {
        if (err->isEmpty())
            *err = QStringLiteral("unauthorized");
        return false;
    }
    if (row.target.opensDb) {
        call->db = unit->db(err);
        if (!call->db) {
            *status = 500;
            return false;
        }
    }
    return true;
}

KivsDrogonResponse runJsonRow(const KivsConfig &config, const KivsRouteRow &row, const KivsServiceLinks &links,
                              const KivsDrogonRequest &request)
{
    // One unit of work on this thread's connection: the gate, the service and the records.
    KivsRetryHint::clear();
    KivsThreadDbUnit unit(config);
    KivsRouteCall call(config);
    call.meta = kivsDrogonRequestMeta(request);
    call.links = links;
    QString err;
    int status = 200;
    if (!admitCall(config, row, request, &unit, &call, &err, &status))
        return kivsDrogonJsonErr(err, status);
    QString bodyErr;
    call.body = readBody(row, request, &bodyErr);
    if (!bodyErr.isEmpty())
        return kivsDrogonJsonErr(QStringLiteral("bad_json"), 400);
    const QJsonObject result = row.target.json(call, &err, &status);
    if (call.db)
        writeUserOperation(call, result, status, err);
    if (!err.isEmpty())
        return kivsDrogonJsonErr(err, status);
    return call.readyData.isEmpty() ? kivsDrogonJsonData(result, status)
                                    : kivsDrogonJsonDataBytes(call.readyData, status);
}

// A front-proxy bridge: the proxy's own answer form throughout, refusals of node authentication
// and of the connection included.
KivsDrogonResponse runProxyRow(const KivsConfig &config, const KivsRouteRow &row, const KivsServiceLinks &links,
                               const KivsDrogonRequest &request)
{
    KivsRetryHint::clear();
    KivsThreadDbUnit unit(config);
    KivsRouteCall call(config);
    call.meta = kivsDrogonRequestMeta(request);
    call.links = links;
    call.request = kivsDrogonHttpRequest(request);
    QString err;
    int status = 200;
    if (!admitCall(config, row, request, &unit, &call, &err, &status))
        return kivsDrogonResponse(kivsProxyRefusal(err, status, {}, kivsProxyMapsRefusal(call.request, call.meta)));
    return kivsDrogonResponse(row.target.proxy(call));
}

// ---- the download runner ----------------------------------------------------------------------

// A download row's refusal: the HTML page on rows marked KivsRouteRefusalPage, else the JSON
// envelope; "forbidden" for a refusal without a code.
KivsDrogonResponse downloadRefusal(const KivsRouteRow &row, QString err, int status,
                                   KivsDownloadPage page = KivsDownloadPage::Download)
{
    if (err.isEmpty())
        err = QStringLiteral("forbidden");
    if (!(row.attributes & KivsRouteRefusalPage))
        return kivsDrogonJsonErr(err, status);
    if (page == KivsDownloadPage::Download)
        return kivsDrogonDownloadErrorResponse(err, status);
    KivsDrogonResponse r;
    r.status = status;
    r.contentType = "text/html; charset=utf-8";
    r.body = kivsPublicPreviewErrorHtml(err);
    r.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
    return r;
}

// The headers every download answer carries: the file's name and type, never cached or sniffed;
// a preview is shown in place (in a sandbox when its type can carry script).
KivsDrogonResponse downloadAnswer(const KivsDownloadGrant &grant, int status)
{
    KivsDrogonResponse r;
    r.status = status;
    r.contentType = kivsDownloadContentType(grant.contentType);
    r.headers = {{"Content-Disposition",
                  kivsContentDisposition(grant.inlineDisposition ? "inline" : "attachment", grant.fileName)},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"}};
    if (grant.sandboxed)
        r.headers.append(qMakePair(QByteArray("Content-Security-Policy"), QByteArray("sandbox")));
    return r;
}

KivsDrogonResponse rangeNotSatisfiable(qint64 size)
{
    KivsDrogonResponse r;
    r.status = 416;
    r.headers = {{"Content-Range", "bytes */" + QByteArray::number(size)},
                 {"Accept-Ranges", "bytes"},
                 {"Cache-Control", "no-store"}};
    return r;
}

// The leased stream of a GET: the lease (the generations checked before and after it), then the
// count step, then the registration that lets a revocation cut it. A refusal after the lease lets
// it go again; null with the refusal's code and status.
std::shared_ptr<KivsLeasedFileStream> openCountedStream(const KivsConfig &config, QSqlDatabase db,
                                                        const KivsDownloadGrant &grant, QString *err, int *status)
{
    const std::shared_ptr<KivsLeasedFileStream> stream = KivsLeasedFileStream::open(config, db, grant.lease, err);
    if (!stream) {
        *status = KivsLeasedFileStream::openRefusalStatus(grant.lease.kind, *err);
        return nullptr;
    }
    if (grant.count && !grant.count(err, status)) {
        stream->closeRefused();
        return nullptr;
    }
    stream->registerForRevocation();
    return stream;
}

// A leased file: HEAD answers the headers from the file alone (no lease, nothing spent); GET
// streams the whole file or, where the grant serves ranges, the one range asked for.
KivsDrogonResponse leasedFileAnswer(const KivsConfig &config, const KivsRouteRow &row, const KivsDrogonRequest &request,
                                    QSqlDatabase db, KivsDownloadGrant grant)
{
    const qint64 size = QFileInfo(grant.lease.path).size();
    KivsByteRange range;
    range.length = size;
    if (grant.ranges && !kivsChooseByteRange(request.getHeader("Range"), size, &range))
        return rangeNotSatisfiable(size);
    grant.lease.offset = range.start;
    grant.lease.length = range.length;

    KivsDrogonResponse r = downloadAnswer(grant, range.partial ? 206 : 200);
    // Unbuffered through the front proxy: what the proxy would hold ahead of the client could not
    // be taken back when the access is revoked.
    r.headers.append(qMakePair(QByteArray("Accept-Ranges"), QByteArray(grant.ranges ? "bytes" : "none")));
    r.headers.append(qMakePair(QByteArray("X-Accel-Buffering"), QByteArray("no")));
    if (range.partial)
        r.headers.append({QByteArray("Content-Range"), QStringLiteral("bytes %1-%2/%3")
                                               .arg(range.start)
                                               .arg(range.start + range.length - 1)
                                               .arg(size)
                                               .toLatin1()});
    r.bodyLength = range.length;
    if (request.method == "HEAD") {
        // The host never reads this body; it only tells the length.
        r.bodyStream = kivsPlainFileStream(grant.lease.path, nullptr);
        if (!r.bodyStream)
            return downloadRefusal(row, KivsLeasedFileStream::missingFileError(grant.lease.kind), 404, grant.page);
        return r;
    }
    QString err;
    int status = 200;
    const std::shared_ptr<KivsLeasedFileStream> stream = openCountedStream(config, db, grant, &err, &status);
    if (!stream)
        return downloadRefusal(row, err, status, grant.page);
    r.bodyStream = stream;
    qInfo("download started path=%s owner=%s entry=%s tenant=%lld lease=%s start=%lld length=%lld",
          qUtf8Printable(request.path), qPrintable(grant.lease.ownerId), qPrintable(grant.lease.entryKey),
          grant.lease.tenantId, qPrintable(stream->leaseId()), range.start, range.length);
    return r;
}

// The download sequence: admission (the download cookie where the row takes it), the service's
// grant, then the bytes as the grant's source gives them.
KivsDrogonResponse runDownloadRow(const KivsConfig &config, const KivsRouteRow &row, const KivsServiceLinks &links,
                                  const KivsDrogonRequest &request)
{
    KivsRetryHint::clear();
    KivsThreadDbUnit unit(config);
    KivsRouteCall call(config);
    call.meta = kivsDrogonRequestMeta(request);
    call.links = links;
    QString err;
    int status = 200;
    if (!admitCall(config, row, request, &unit, &call, &err, &status))
        return downloadRefusal(row, err, status);
    call.body = kivsPathVariables(QString::fromUtf8(row.path), request.path);
    kivsDrogonAddQueryMembers(request, row.attributes & KivsRouteQueryOnly, &call.body);

    KivsDownloadGrant grant = row.target.download(call);
    if (!grant.granted)
        return downloadRefusal(row, grant.error, grant.status, grant.page);
    // Bytes already at hand are counted before they go; a leased file once its lease is held. A
    // HEAD sends no byte and spends nothing.
    if (grant.source != KivsDownloadSource::LeasedFile && grant.count && request.method != "HEAD"
        && !grant.count(&err, &status))
        return downloadRefusal(row, err, status, grant.page);
    switch (grant.source) {
    case KivsDownloadSource::Memory: {
        KivsDrogonResponse r = downloadAnswer(grant, 200);
        r.body = std::move(grant.body);
        return r;
    }
    case KivsDownloadSource::File: {
        KivsDrogonResponse r = downloadAnswer(grant, 200);
        r.bodyFile = grant.path;
        return r;
    }
    case KivsDownloadSource::LeasedFile:
        break;
    }
    KivsDb *db = call.db ? call.db : unit.db(&err);
    if (!db)
        return downloadRefusal(row, err, 500);
    return leasedFileAnswer(config, row, request, db->db(), std::move(grant));
}

} // namespace

KivsDrogonHandler kivsDrogonRouteHandler(const KivsConfig &config, const KivsRouteRow &row,
                                         const KivsServiceLinks &links)
{
    // The handlers refer to the process's one configuration, which outlives them; each request
    // shares the row's handler instead of copying it (and what it holds) into its job.
    const KivsConfig *cfg = &config;
    KivsDrogonHandler handler;
    if (row.target.raw) {
        handler = [cfg, raw = row.target.raw](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            KivsThreadDbUnit unit(*cfg);
            callback(raw(*cfg, *request));
        };
    } else if (row.target.download) {
        handler = [cfg, row, links](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            callback(runDownloadRow(*cfg, row, links, *request));
        };
    } else if (row.target.proxy) {
        handler = [cfg, row, links](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            // A failure answers in the proxy's form too: without the real status in its headers,
            // the proxy's error page would show it as a refusal.
            std::string failure;
            try {
                callback(runProxyRow(*cfg, row, links, *request));
                return;
            } catch (const std::exception &e) {
                failure = e.what();
            } catch (...) {
                failure = "unknown exception";
            }
            qCritical("handler failed method=%s path=%s err=%s", request->method.constData(),
                      qUtf8Printable(request->path), failure.c_str());
            callback(kivsDrogonResponse(kivsProxyRefusal(QStringLiteral("internal_error"), 500)));
        };
    } else {
        handler = [cfg, row, links](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            callback(runJsonRow(*cfg, row, links, *request));
        };
    }
    if (row.attributes & KivsRouteOnIoThread)
        return handler;
    const auto run = std::make_shared<const KivsDrogonHandler>(std::move(handler));
    if (row.attributes & KivsRouteOnContentLifecycleControlPool) {
        // The I/O thread only queues the job; the pool's one thread runs it and answers.
        return [run](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            auto cb = std::make_shared<KivsDrogonCallback>(std::move(callback));
            if (!startOnControlPool([run, request, cb]() { kivsDrogonRunGuarded(*run, request, std::move(*cb)); }))
                (*cb)(kivsDrogonJsonErr(QStringLiteral("server_busy"), 503));
        };
    }
    if (!(row.attributes & KivsRouteOnAuthPool)) {
        // The I/O thread only queues the job; the worker answers through the connection's callback,
        // which hands the response to the connection's own strand.
        const bool proxyForm = bool(row.target.proxy);
        return [run, proxyForm](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
            auto cb = std::make_shared<KivsDrogonCallback>(std::move(callback));
            const bool admitted = KivsDrogonApp::instance().runOnWorker(
                [run, request, cb]() { kivsDrogonRunGuarded(*run, request, std::move(*cb)); });
            if (!admitted)
                (*cb)(proxyForm ? kivsDrogonResponse(kivsProxyRefusal(QStringLiteral("server_busy"), 503))
                                : kivsDrogonJsonErr(QStringLiteral("server_busy"), 503));
        };
    }
    // The I/O thread only takes a place (judged by the client's address too) and queues the job;
    // the pool thread answers through the connection's callback, which hands the response to the
    // connection's own strand and keeps the connection alive until the job has ended. A refusal,
    // at once or of a waiting job whose borrowed place a later request took, tells when to ask
    // again.
    return [run](const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) {
        const auto refusal = [] {
            KivsDrogonResponse r = kivsDrogonJsonErr(QStringLiteral("authentication_temporarily_unavailable"), 503);
            r.headers.append({QByteArrayLiteral("Retry-After"), QByteArrayLiteral("1")});
            return r;
        };
        auto cb = std::make_shared<KivsDrogonCallback>(std::move(callback));
        const bool admitted = authenticationWorkPool().tryStart(
            kivsDrogonSourceIp(*request), [run, request, cb]() { kivsDrogonRunGuarded(*run, request, std::move(*cb)); },
            [cb, refusal]() { (*cb)(refusal()); });
        if (!admitted)
            (*cb)(refusal());
    };
}

void kivsDrogonRegisterRouteTable(const KivsConfig &config, const KivsRouteTable &table,
                                  const KivsServiceLinks &links)
{
    KivsDrogonApp &app = KivsDrogonApp::instance();
    QSet<QString> ownOptions;
    bool usesAuthPool = false;
    bool usesControlPool = false;
    for (const KivsRouteRow &row : table) {
        const QString path = QString::fromUtf8(row.path);
        if (row.attributes & KivsRouteOwnOptions)
            ownOptions.insert(path);
        usesAuthPool = usesAuthPool || (row.attributes & KivsRouteOnAuthPool);
        usesControlPool = usesControlPool || (row.attributes & KivsRouteOnContentLifecycleControlPool);
        if (row.attributes & KivsRouteUndeclared)
            app.registerHandler(path, kivsDrogonRouteHandler(config, row, links), row.methods);
        else
            kivsDrogonRegisterDeclaredHandler(path, kivsDrogonRouteHandler(config, row, links), row.methods);
    }
    if (!ownOptions.isEmpty()) {
        app.registerPreRoutingAdvice([ownOptions](const KivsDrogonRequest &request, bool *customOptions) {
            if (request.method == "OPTIONS" && ownOptions.contains(request.path))
                *customOptions = true;
        });
    }
    if (usesControlPool)
        app.registerStopStep(closeControlPool);
    if (usesAuthPool) {
        authenticationWorkPool(); // its threads start now, with the server, not on the first sign-in
        app.registerStopStep([] { authenticationWorkPool().drain(); });
    }
}

void registerKivsDrogonRouteTables(const KivsConfig &config, const KivsServiceLinks &links)
{
    for (const KivsRouteTable &table : kivsRouteTables())
        kivsDrogonRegisterRouteTable(config, table, links);
}
