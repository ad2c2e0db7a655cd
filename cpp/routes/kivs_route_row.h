// The one shape of a route table. A table is a list of rows, one per route: its full URL as a
// literal (so a search for the URL finds its row), the methods it answers, what it binds to (a
// service method, or for the few special routes a handler over the HTTP records) and the
// attributes that say how the server runs it. Route tables only declare and bind; the server
// (server/kivs_drogon_service_dispatch) turns each row into a registered handler: the request
// gate, the thread's database connection, the body reader, the operation, the user-operation
// record and the JSON envelope, on the thread the attributes name. Nothing here knows the HTTP
// framework or the server, so how and where rows run can change without touching the tables.
//
// A row binds a service method with kivsBind (a JSON operation), kivsBindProxy (a front-proxy
// bridge) or kivsBindDownload (bytes that leave the server: the method answers a download grant,
// content/kivs_download_grant.h, and the server's one download runner admits, leases, counts,
// streams and records); each records the method's name as written, "&Class::method", which the
// route-table test holds against the owner the declaration table names for the row's path.
#pragma once
#include "admin/kivs_account_approval_filer.h"
#include "approval/kivs_approval_preview_opener.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_drogon_adapter.h"
#include "base/kivs_http.h"
#include "base/kivs_json_writer.h"
#include "content/kivs_download_grant.h"
#include "db/kivs_db.h"
#include "filepolicy/kivs_task_plain_copies.h"
#include "modules/kivs_antivirus_sample_scanner.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>
#include <type_traits>
#include <vector>

// What the server makes once at start-up for the services that call a service above their own
// layer, each through an interface of its own: the approval service files the administration's
// account requests, the preview service opens the approval service's previews, the clamd client
// scans the module health check's samples, the task download service prepares plain copies for
// the policy service's public extract downloads. A service whose constructor takes one of them is built
// with it; a null one makes such calls answer 503 (the health check reports a failed self-test).
struct KivsServiceLinks {
    const KivsAccountApprovalFiler *accountApprovals = nullptr;
    const KivsApprovalPreviewOpener *approvalPreviews = nullptr;
    const KivsAntivirusSampleScanner *antivirusSamples = nullptr;
    const KivsTaskPlainCopies *taskPlainCopies = nullptr;
};

// What a JSON operation gets for one admitted request.
struct KivsRouteCall {
    explicit KivsRouteCall(const KivsConfig &c) : config(c) {}

    const KivsConfig &config;
    KivsDb *db = nullptr;       // the thread's connection; null when the bound service takes none
    AuthUser user;              // the gate's actor; a default value on public and node rows
    KivsPeerNode peer;          // the authenticated peer node on rows marked KivsRouteNodeAuth
    QJsonObject body;           // as the row's body attribute reads it
    KivsHttpRequestMeta meta;   // path, method, client address, Authorization, request identity, target
    KivsServiceLinks links;     // the server's links, handed to the services that take one
    KivsHttpRequest request;    // the request's records; filled on front-proxy bridge rows only
    // The answer's "data" object as compact JSON, from a service method that writes its answer as
    // bytes (KivsJsonBytes); the operation then returns an empty object and the server sends
    // these bytes as they are.
    QByteArray readyData;
};

// A JSON route: fills `err` and `status` on failure (failures are values, never exceptions) and
// returns the answer's "data" object otherwise (or leaves it written in `call.readyData`).
using KivsJsonOperation = std::function<QJsonObject(KivsRouteCall &call, QString *err, int *status)>;
// A front-proxy bridge: answers the proxy in its own form (statuses and headers the proxy reads,
// no JSON envelope) from the request's records.
using KivsProxyOperation = std::function<KivsHttpResponse(KivsRouteCall &call)>;
// A download: the service's grant (or refusal) for the bytes the request asks for; the body holds
// the path's variables by their names and the query's items.
using KivsDownloadGrantOperation = std::function<KivsDownloadGrant(KivsRouteCall &call)>;
// A special route that answers with its own response (the root, probes, the error bridge).
using KivsRawOperation = std::function<KivsDrogonResponse(const KivsConfig &config, const KivsDrogonRequest &request)>;

// What a row binds to: exactly one of the four operations.
struct KivsRouteTarget {
    KivsJsonOperation json;
    KivsProxyOperation proxy;
    KivsDownloadGrantOperation download;
    KivsRawOperation raw;
    bool opensDb = false;          // the bound service needs the request's connection
    const char *bound = nullptr;   // the bound method as written ("&Class::method"); null for raw handlers
};

// Row attributes (a bit set); a JSON row without any passes the request gate, reads an optional
// body (blank is {}, query parameters fill members the body lacks) and runs on a worker thread.
enum KivsRouteAttribute : unsigned {
    KivsRoutePublic = 1u << 0,             // no request gate: the operation sees a default actor
    KivsRouteBodyRequired = 1u << 1,       // the body must be a JSON object, else 400 "bad_json"
    KivsRouteBodyIgnored = 1u << 2,        // the body is not read at all
    KivsRouteBodyLenient = 1u << 3,        // anything but an object body reads as {}; never an error
    KivsRoutePasswordsFromBody = 1u << 4,  // optional body, password members from the body only
    KivsRouteOnAuthPool = 1u << 5,         // runs on the authentication pool (password hashing)
    KivsRouteOwnOptions = 1u << 6,         // raw rows: the handler answers OPTIONS itself
    KivsRouteUndeclared = 1u << 7,         // raw rows outside the declaration table (root, liveness)
    KivsRouteOnIoThread = 1u << 8,         // answered on the I/O thread: probes that never block
    // Node authentication instead of the request gate: the front proxy's client-certificate
    // headers must name a trusted peer node (server-side KivsNodeAuth), which the operation gets
    // as its KivsPeerNode; a refused peer is answered with node authentication's code and status.
    KivsRouteNodeAuth = 1u << 9,
    // The "kiv_download_token" cookie stands for a missing Authorization header when the request
    // is a signed-in browser's download (kivsIsSignedInDownload, base/kivs_request_kind.h): a
    // browser that follows a link sends no header. On any other request of the row, and on every
    // row without this attribute, the cookie is never read.
    KivsRouteDownloadCookie = 1u << 10,
    // Refusals answer with the readable HTML page (base/kivs_byte_route.h), never the JSON
    // envelope: a browser shows what it gets in place of the file.
    KivsRouteRefusalPage = 1u << 11,
    // The body is not read; the members come from the query, read as a form: a plus sign is a
    // space (a literal one arrives as %2B).
    KivsRouteQueryOnly = 1u << 12,
    // Runs on ContentLifecycleControlPool, one thread that never expires: the bulk content
    // clean-up requests run there one at a time in arrival order, and answer from that thread.
    KivsRouteOnContentLifecycleControlPool = 1u << 14,
};

struct KivsRouteRow {
    const char *path;     // the full URL path; "{name}" marks a variable segment
    unsigned methods;     // KivsDrogonMethod bits
    KivsRouteTarget target;
    unsigned attributes = 0;
};
using KivsRouteTable = std::vector<KivsRouteRow>;

// ---- binding ---------------------------------------------------------------------------------

namespace kivs_route_detail {

// A service is built per request: from the configuration and the thread's connection when it has
// such a constructor (with the link it takes, if any), else from the configuration alone (it then
// asks for the thread's connection with kivsThreadDb, db/kivs_db_thread.h).
template <class Service>
inline constexpr bool kOpensDb = std::is_constructible_v<Service, const KivsConfig &, QSqlDatabase>;
template <class Service, class Link>
inline constexpr bool kTakesLink = std::is_constructible_v<Service, const KivsConfig &, QSqlDatabase, const Link *>;

template <class Service>
Service makeService(KivsRouteCall &call)
{
    if constexpr (kTakesLink<Service, KivsAccountApprovalFiler>)
        return Service(call.config, call.db->db(), call.links.accountApprovals);
    else if constexpr (kTakesLink<Service, KivsApprovalPreviewOpener>)
        return Service(call.config, call.db->db(), call.links.approvalPreviews);
    else if constexpr (kTakesLink<Service, KivsAntivirusSampleScanner>)
        return Service(call.config, call.db->db(), call.links.antivirusSamples);
    else if constexpr (kTakesLink<Service, KivsTaskPlainCopies>)
        return Service(call.config, call.db->db(), call.links.taskPlainCopies);
    else if constexpr (kOpensDb<Service>)
        return Service(call.config, call.db->db());
    else
        return Service(call.config);
}

// The argument a service method's parameter receives, chosen by its type.
template <class Param>
decltype(auto) argument(KivsRouteCall &call, QString *err, int *status)
{
    using P = std::remove_cvref_t<Param>;
    if constexpr (std::is_same_v<P, AuthUser>)
        return static_cast<const AuthUser &>(call.user);
    else if constexpr (std::is_same_v<P, QJsonObject>)
        return static_cast<const QJsonObject &>(call.body);
    else if constexpr (std::is_same_v<P, QString>)
        return static_cast<const QString &>(call.meta.sourceIp);
    else if constexpr (std::is_same_v<P, QByteArray>)
        return static_cast<const QByteArray &>(call.meta.authorization);
    else if constexpr (std::is_same_v<P, KivsPeerNode>)
        return static_cast<const KivsPeerNode &>(call.peer);
    else if constexpr (std::is_same_v<P, KivsHttpRequest>)
        return static_cast<const KivsHttpRequest &>(call.request);
    else if constexpr (std::is_same_v<P, KivsHttpRequestMeta>)
        return static_cast<const KivsHttpRequestMeta &>(call.meta);
    else if constexpr (std::is_same_v<Param, QString *>)
        return err;
    else if constexpr (std::is_same_v<Param, int *>)
        return status;
    else
        static_assert(!sizeof(Param), "a bound service method takes only AuthUser, body, client address, "
                                      "Authorization, peer node, request records, err and status");
}

template <class Service, class Member, class... Params>
KivsRouteTarget bind(Member member, const char *bound)
{
    KivsRouteTarget target;
    target.opensDb = kOpensDb<Service>;
    target.bound = bound;
    target.json = [member](KivsRouteCall &call, QString *err, int *status) -> QJsonObject {
        Service service = makeService<Service>(call);
        if constexpr (std::is_same_v<decltype((service.*member)(argument<Params>(call, err, status)...)),
                                     KivsJsonBytes>) {
            call.readyData = (service.*member)(argument<Params>(call, err, status)...).json;
            return {};
        } else {
            return (service.*member)(argument<Params>(call, err, status)...);
        }
    };
    return target;
}

template <class Service, class Member, class... Params>
KivsRouteTarget bindDownload(Member member, const char *bound)
{
    KivsRouteTarget target;
    target.opensDb = kOpensDb<Service>;
    target.bound = bound;
    target.download = [member](KivsRouteCall &call) {
        Service service = makeService<Service>(call);
        return (service.*member)(argument<Params>(call, nullptr, nullptr)...);
    };
    return target;
}

template <class Service, class Member, class... Params>
KivsRouteTarget bindProxy(Member member, const char *bound)
{
    KivsRouteTarget target;
    target.opensDb = kOpensDb<Service>;
    target.bound = bound;
    target.proxy = [member](KivsRouteCall &call) {
        Service service = makeService<Service>(call);
        return (service.*member)(argument<Params>(call, nullptr, nullptr)...);
    };
    return target;
}

} // namespace kivs_route_detail

// Binds a service method. Its parameters are filled by type: `const AuthUser &` the actor,
// `const QJsonObject &` the body, `const QString &` the client's address, `const QByteArray &`
// the Authorization header, `const KivsPeerNode &` the peer node (node rows), then `QString *err`
// and `int *status`. The method returns the answer's "data" object, or the same object already
// written as compact JSON (KivsJsonBytes, base/kivs_json_writer.h), which the server sends
// without building or parsing a QJsonObject. Use it through the kivsBind macro below, which adds
// the method's name.
template <class Answer>
concept KivsJsonAnswer = std::is_same_v<Answer, QJsonObject> || std::is_same_v<Answer, KivsJsonBytes>;
template <KivsJsonAnswer Answer, class Service, class... Params>
KivsRouteTarget kivsBindMethod(Answer (Service::*member)(Params...), const char *bound)
{
    return kivs_route_detail::bind<Service, decltype(member), Params...>(member, bound);
}
template <KivsJsonAnswer Answer, class Service, class... Params>
KivsRouteTarget kivsBindMethod(Answer (Service::*member)(Params...) const, const char *bound)
{
    return kivs_route_detail::bind<Service, decltype(member), Params...>(member, bound);
}

// Binds a front-proxy bridge: a service method answering with a KivsHttpResponse, its parameters
// filled by type as above and also `const KivsHttpRequest &` and `const KivsHttpRequestMeta &`
// (the request's records). Use it through the kivsBindProxy macro below.
template <class Service, class... Params>
KivsRouteTarget kivsBindProxyMethod(KivsHttpResponse (Service::*member)(Params...) const, const char *bound)
{
    return kivs_route_detail::bindProxy<Service, decltype(member), Params...>(member, bound);
}

// Binds a download: a service method answering a KivsDownloadGrant, its parameters filled by type
// as for kivsBind (no err and status: a refusal is the grant's). The body holds the variables of
// the row's path by their names ("{policyId}") and then the query's items it lacks. Use it
// through the kivsBindDownload macro below.
template <class Service, class... Params>
KivsRouteTarget kivsBindDownloadMethod(KivsDownloadGrant (Service::*member)(Params...) const, const char *bound)
{
    return kivs_route_detail::bindDownload<Service, decltype(member), Params...>(member, bound);
}
template <class Service, class... Params>
KivsRouteTarget kivsBindDownloadMethod(KivsDownloadGrant (Service::*member)(Params...), const char *bound)
{
    return kivs_route_detail::bindDownload<Service, decltype(member), Params...>(member, bound);
}

// A row's binding, spelled like a call so that a route's method is one search away from its URL;
// macros only so the method's name as written travels with the row.
#define kivsBind(member) kivsBindMethod(member, #member)
#define kivsBindProxy(member) kivsBindProxyMethod(member, #member)
#define kivsBindDownload(member) kivsBindDownloadMethod(member, #member)

// Binds a special route's handler.
inline KivsRouteTarget kivsRaw(KivsRawOperation operation)
{
    KivsRouteTarget target;
    target.raw = std::move(operation);
    return target;
}
