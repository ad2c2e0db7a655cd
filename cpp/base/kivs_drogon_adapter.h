// The meeting point of the HTTP framework and the server's own HTTP records. The server host
// turns each framework request into a KivsDrogonRequest (see server/kivs_drogon_adapter_beast.h);
// route handlers read records and JSON bodies from it and answer with a KivsDrogonResponse,
// which the host turns back into a framework response. This header does not include the
// framework, so route tables and services stay free of it.
#pragma once
#include "base/kivs_http.h"
#include "base/kivs_response_stream.h"

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

#include <memory>

// HTTP methods a handler accepts (a bit set).
enum KivsDrogonMethod : unsigned {
    KivsDrogonGet = 1u << 0,
    KivsDrogonHead = 1u << 1,
    KivsDrogonPost = 1u << 2,
    KivsDrogonPut = 1u << 3,
    KivsDrogonDelete = 1u << 4,
    KivsDrogonOptions = 1u << 5,
    KivsDrogonPatch = 1u << 6,
};

// What an inbound node-to-node request carries for node authentication behind the front proxy.
struct NodeAuthRequestContext {
    QString clientSubject;
    QString clientVerify;
    QString clientFingerprint;
    QString proxyCertificateFingerprint;  // SHA-256 of the connection's client certificate (the proxy's); empty without one
    QHostAddress peerAddress;    // the direct TCP peer (normally the front proxy)
};

// One framework request as the server host parsed it, plus the facts of its connection.
struct KivsDrogonRequest {
    QByteArray method;  // method text as received
    QString path;       // request path as sent (not percent-decoded), without the query
    QByteArray query;   // raw query text after "?", without the fragment
    QList<QPair<QByteArray, QByteArray>> headers;  // in arrival order, names as received
    QList<QPair<QByteArray, QByteArray>> cookies;  // parsed from the "Cookie" header(s), in order
    QByteArray body;
    QString peerAddress;         // textual IP of the direct TCP peer; may be empty
    QString tlsPeerFingerprint;  // SHA-256 of the TLS peer certificate (hex); empty when none

    // Value of the first header with this name, compared ignoring case; empty when absent.
    QByteArray getHeader(const QByteArray &name) const;
    // The query parameters, percent-decoded ("+" stays "+"), in query order.
    QList<QPair<QString, QString>> queryParameters() const;
};
using KivsDrogonRequestPtr = std::shared_ptr<const KivsDrogonRequest>;

// A framework response: what the server host writes back on the connection.
struct KivsDrogonResponse {
    int status = 200;
    QByteArray contentType;  // empty: no Content-Type header
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    // When set, the body is this file, streamed from the disk by the host in blocks (never held
    // whole in memory) instead of `body`; a file that cannot be opened any more is answered 410.
    QString bodyFile;
    // When set (and `bodyFile` is not), the body is pulled from this stream in blocks as the
    // client takes them, announced as `bodyLength` bytes ("Content-Length"; -1: chunked). The
    // connection closes after a streamed body, so a stream that ends short leaves the client a
    // broken transfer, never a shorter complete one. The host cuts the connection when the
    // stream's KivsConnectionCut is cut, and tells the stream to stop when it gives up early.
    std::shared_ptr<KivsResponseStream> bodyStream;
    qint64 bodyLength = -1;
};

QString kivsDrogonString(const std::string &text);
QString kivsDrogonString(const QByteArray &text);

// Whether the direct peer is the front proxy on this host (127.0.0.1 or ::1): the only peer whose
// "X-Real-IP" names the client.
bool kivsDrogonPeerIsLocalProxy(const KivsDrogonRequest &request);
// Whether "X-Original-Method" and "X-Original-URI" describe the request this one stands for: only
// on the front proxy's authorisation routes ("/internal/nginx/v1/auth/...") and only from the
// proxy on this host. Everywhere else they are ignored and the request's own method and path
// count, so a client cannot pick the action its access rules judge.
bool kivsDrogonHonoursOriginalRequestHeaders(const KivsDrogonRequest &request);

// Client address: the direct peer, or for a loopback peer a valid "X-Real-IP".
QString kivsDrogonSourceIp(const KivsDrogonRequest &request);

KivsHttpRequestMeta kivsDrogonRequestMeta(const KivsDrogonRequest &request);
KivsHttpRequest kivsDrogonHttpRequest(const KivsDrogonRequest &request);
NodeAuthRequestContext kivsDrogonNodeAuthRequestContext(const KivsDrogonRequest &request);

// Strict: an object body or "bad_json" (an empty body included).
QJsonObject kivsDrogonParseJsonBody(const KivsDrogonRequest &request, QString *err);
// Optional body: a blank body is fine; query parameters fill members the body lacks.
QJsonObject kivsDrogonParseJsonBodyOrEmpty(const KivsDrogonRequest &request, QString *err);
// Never an error: anything but an object body gives an empty object.
QJsonObject kivsDrogonParseJsonBodyLenient(const KivsDrogonRequest &request);
// The query's items as string members added to `object` where it lacks them (of repeated names
// the first wins), percent-escapes decoded; with `asForm` a plus sign is a space (a literal one
// arrives as %2B), else it stays a plus sign.
void kivsDrogonAddQueryMembers(const KivsDrogonRequest &request, bool asForm, QJsonObject *object);
// As the optional body, except that the password members ("passwd", "oldPasswd", "newPasswd",
// "confirmPasswd") are taken from the body alone, never from the query string, so a password does
// not travel in a URL (and into proxy and access logs).
QJsonObject kivsDrogonParseJsonBodyPasswordsFromBody(const KivsDrogonRequest &request, QString *err);

KivsDrogonResponse kivsDrogonJsonData(const QJsonObject &object, int status = 200);
// The same answer for an object already written as compact JSON (`objectJson`, as
// QJsonDocument::Compact writes it): its bytes go into the envelope unparsed.
KivsDrogonResponse kivsDrogonJsonDataBytes(const QByteArray &objectJson, int status = 200);
// The error envelope; with "Retry-After" when a wait was remembered for the error's code on this
// thread (KivsRetryHint).
KivsDrogonResponse kivsDrogonJsonErr(const QString &error, int status);
// Adds "Retry-After" to the answer of `error` when a wait was remembered for its code on this
// thread, and forgets the wait.
void kivsAddRetryAfter(const QString &error, KivsDrogonResponse *response);
KivsDrogonResponse kivsDrogonResponse(const KivsHttpResponse &response);
