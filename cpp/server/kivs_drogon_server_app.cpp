// The HTTP framework on Boost.Beast: its route table, the handlers' registration and the guard
// every handler runs in. The connections, listeners and run loop are in the host files that
// kivs_drogon_server_app_impl.h names.
#include "server/kivs_drogon_server_app.h"

#include "base/kivs_drogon_api_declarations.h"
#include "server/kivs_drogon_server_app_impl.h"

#include <QDebug>
#include <QMutexLocker>

namespace kivshost {

unsigned methodBit(const QByteArray &method)
{
    if (method == "GET")
        return KivsDrogonGet;
    if (method == "HEAD")
        return KivsDrogonHead;
    if (method == "POST")
        return KivsDrogonPost;
    if (method == "PUT")
        return KivsDrogonPut;
    if (method == "DELETE")
        return KivsDrogonDelete;
    if (method == "OPTIONS")
        return KivsDrogonOptions;
    if (method == "PATCH")
        return KivsDrogonPatch;
    return 0;
}

} // namespace kivshost

namespace {

QByteArray allowText(unsigned methods)
{
    static const std::pair<unsigned, const char *> names[] = {
        {KivsDrogonGet, "GET"},         {KivsDrogonHead, "HEAD"},   {KivsDrogonPost, "POST"},
        {KivsDrogonPut, "PUT"},         {KivsDrogonDelete, "DELETE"}, {KivsDrogonOptions, "OPTIONS"},
        {KivsDrogonPatch, "PATCH"},
    };
    QList<QByteArray> parts;
    for (const auto &[bit, name] : names) {
        if (methods & bit)
            parts << name;
    }
    return parts.join(", ");
}

KivsDrogonResponse plainStatus(int status)
{
    KivsDrogonResponse r;
    r.status = status;
    return r;
}

} // namespace

using kivshost::methodBit;
using kivshost::Route;

void kivsDrogonRunGuarded(const KivsDrogonHandler &handler, const KivsDrogonRequestPtr &request,
                          KivsDrogonCallback &&callback)
{
    // The handler receives the callback by reference: one that throws before taking it leaves it
    // here to answer with. One that took it (handing the work to another thread) answers there.
    try {
        handler(request, std::move(callback));
        return;
    } catch (const std::exception &e) {
        qCritical("handler failed method=%s path=%s err=%s", request->method.constData(),
                  qUtf8Printable(request->path), e.what());
    } catch (...) {
        qCritical("handler failed method=%s path=%s err=unknown exception", request->method.constData(),
                  qUtf8Printable(request->path));
    }
    if (callback)
        callback(kivsDrogonJsonErr(QStringLiteral("internal_error"), 500));
}

KivsDrogonApp &KivsDrogonApp::instance()
{
    static KivsDrogonApp app;
    return app;
}

KivsDrogonApp::KivsDrogonApp() : d(std::make_unique<Impl>()) {}
KivsDrogonApp::~KivsDrogonApp() = default;

void KivsDrogonApp::setSettings(const KivsDrogonAppSettings &settings) { d->settings = settings; }
const KivsDrogonAppSettings &KivsDrogonApp::settings() const { return d->settings; }
void KivsDrogonApp::addListener(const KivsDrogonListener &listener) { d->listeners << listener; }

void KivsDrogonApp::registerHandler(const QString &path, KivsDrogonHandler handler, unsigned methods)
{
    Route r;
    r.pattern = path;
    r.methods = methods;
    r.handler = std::move(handler);
    if (path.contains(QLatin1Char('{')))
        r.segments = path.split(QLatin1Char('/'));
    const auto it = d->exactRoutes.constFind(path);
    if (it != d->exactRoutes.constEnd()) {
        d->routes[*it] = std::move(r);
        return;
    }
    d->routes.push_back(std::move(r));
    if (d->routes.back().segments.isEmpty())
        d->exactRoutes.insert(path, d->routes.size() - 1);
}

void KivsDrogonApp::registerPreRoutingAdvice(KivsDrogonPreRoutingAdvice advice)
{
    d->advices.push_back(std::move(advice));
}

void KivsDrogonApp::registerStopStep(std::function<void()> step)
{
    d->stopSteps.push_back(std::move(step));
}

bool KivsDrogonApp::runOnWorker(std::function<void()> job)
{
    return d->workers.submit(std::move(job));
}

int KivsDrogonApp::workerJobsInFlight() const
{
    return d->workers.inFlight();
}

bool KivsDrogonApp::hasHandler(const QString &path) const { return d->findRoute(path) != nullptr; }

void KivsDrogonApp::reset()
{
    d->listeners.clear();
    d->routes.clear();
    d->exactRoutes.clear();
    d->advices.clear();
    d->stopSteps.clear();
}

QList<quint16> KivsDrogonApp::boundPorts() const
{
    QMutexLocker lock(&d->runMutex);
    return d->boundPorts;
}

void KivsDrogonApp::route(const KivsDrogonRequestPtr &request, KivsDrogonCallback &&callback) const
{
    bool customOptions = false;
    for (const auto &advice : d->advices)
        advice(*request, &customOptions);

    const QByteArray method = request->method;
    const unsigned bit = methodBit(method);
    const Route *route = d->findRoute(request->path);
    if (!route) {
        const std::string path = request->path.toStdString();
        if (kivsDrogonIsDeclaredApiPrefix(path))
            return callback(kivsDrogonJsonErr(QStringLiteral("api_not_declared"), 404));
        return callback(plainStatus(404));
    }
    if (bit == 0) {
        KivsDrogonResponse r = kivsDrogonJsonErr(QStringLiteral("method_not_allowed"), 405);
        r.headers.append({"Allow", allowText(route->methods)});
        return callback(r);
    }
    // OPTIONS is answered here unless the handler takes it and the advice let it through.
    if (bit == KivsDrogonOptions && !(customOptions && (route->methods & KivsDrogonOptions))) {
        KivsDrogonResponse r = plainStatus(200);
        r.headers.append({"Allow", allowText(route->methods | KivsDrogonOptions)});
        return callback(r);
    }
    // HEAD runs a handler like GET, so only routes that declare it take it: on the others it
    // would change state (open a preview, delete an archive, spend a download) unseen.
    if (!(route->methods & bit)) {
        KivsDrogonResponse r = kivsDrogonJsonErr(QStringLiteral("method_not_allowed"), 405);
        r.headers.append({"Allow", allowText(route->methods)});
        return callback(r);
    }
    kivsDrogonRunGuarded(route->handler, request, std::move(callback));
}
