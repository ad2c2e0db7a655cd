#include "base/kivs_drogon_adapter.h"

#include "base/kivs_retry_hint.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QSet>
#include <QUuid>

#include <algorithm>

namespace {

// Longest "X-Kiv-Request-Identity" taken from a client; longer ones are replaced.
constexpr qsizetype kMaxRequestIdentityLength = 128;

QByteArray headerBytes(const KivsDrogonRequest &request, const QByteArray &name)
{
    // Header names compare ignoring case, so the lower-case retry of the lookup is built in.
    return request.getHeader(name);
}

QString headerText(const KivsDrogonRequest &request, const QByteArray &name)
{
    return kivsDrogonString(headerBytes(request, name));
}

bool hasHeaderField(const KivsDrogonRequest &request, const QByteArray &name)
{
    return std::any_of(request.headers.cbegin(), request.headers.cend(),
                       [&](const auto &h) { return h.first.compare(name, Qt::CaseInsensitive) == 0; });
}

QJsonObject parseStrict(const QByteArray &body, bool *ok)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(body, &pe);
    *ok = pe.error == QJsonParseError::NoError && doc.isObject();
    return *ok ? doc.object() : QJsonObject();
}

KivsDrogonResponse jsonResponse(QByteArray body, int status)
{
    KivsDrogonResponse r;
    r.status = status;
    r.contentType = QByteArrayLiteral("application/json");
    r.body = std::move(body);
    return r;
}

KivsDrogonResponse jsonResponse(const QJsonObject &object, int status)
{
    return jsonResponse(kivsJsonCompact(object), status);
}

} // namespace

QByteArray KivsDrogonRequest::getHeader(const QByteArray &name) const
{
    for (const auto &h : headers) {
        if (h.first.compare(name, Qt::CaseInsensitive) == 0)
            return h.second;
    }
    return {};
}

QList<QPair<QString, QString>> KivsDrogonRequest::queryParameters() const
{
    QList<QPair<QString, QString>> out;
    for (const QByteArray &item : query.split('&')) {
        if (item.isEmpty())
            continue;
        const qsizetype eq = item.indexOf('=');
        const QByteArray name = eq < 0 ? item : item.left(eq);
        const QByteArray value = eq < 0 ? QByteArray() : item.mid(eq + 1);
        if (name.isEmpty())
            continue;
        out.append({QString::fromUtf8(QByteArray::fromPercentEncoding(name)),
                    QString::fromUtf8(QByteArray::fromPercentEncoding(value))});
    }
    return out;
}

QString kivsDrogonString(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString kivsDrogonString(const QByteArray &text)
{
    return QString::fromUtf8(text);
}

bool kivsDrogonPeerIsLocalProxy(const KivsDrogonRequest &request)
{
    return kivsIsLocalProxyAddress(request.peerAddress);
}

bool kivsDrogonHonoursOriginalRequestHeaders(const KivsDrogonRequest &request)
{
    return request.path.startsWith(QLatin1String("/internal/nginx/v1/auth/")) && kivsDrogonPeerIsLocalProxy(request);
}

QString kivsDrogonSourceIp(const KivsDrogonRequest &request)
{
    const QString peer = request.peerAddress;
    if (kivsDrogonPeerIsLocalProxy(request)) {
        // Only a proxy on this host may name the client; anyone else would forge it.
        const QString realIp = headerText(request, "X-Real-IP").trimmed();
        QHostAddress address;
        if (!realIp.isEmpty() && address.setAddress(realIp))
            return address.toString();
    }
    return peer.isEmpty() ? QStringLiteral("unknown") : peer;
}

KivsHttpRequestMeta kivsDrogonRequestMeta(const KivsDrogonRequest &request)
{
    KivsHttpRequestMeta meta;
    meta.path = request.path;
    // Anyone can send these headers; they count only where the front proxy sends them.
    const bool proxied = kivsDrogonHonoursOriginalRequestHeaders(request);
    const QString originalMethod = proxied ? headerText(request, "X-Original-Method").trimmed() : QString();
    meta.method = originalMethod.isEmpty() ? kivsDrogonString(request.method).toUpper()
                                           : originalMethod.toUpper();
    meta.originalUri = proxied ? headerText(request, "X-Original-URI") : QString();
    meta.target = kivsClassifyRequestUri(meta.originalUri.isEmpty() ? request.path : meta.originalUri);
    meta.authorization = headerBytes(request, "Authorization");
    meta.sourceIp = kivsDrogonSourceIp(request);
    const QString identity = headerText(request, "X-Kiv-Request-Identity").trimmed();
    meta.requestIdentity = identity.isEmpty() || identity.size() > kMaxRequestIdentityLength
                               ? QUuid::createUuid().toString(QUuid::WithoutBraces)
                               : identity;
    meta.body = request.body;
    return meta;
}

KivsHttpRequest kivsDrogonHttpRequest(const KivsDrogonRequest &request)
{
    KivsHttpRequest r;
    r.path = request.path;
    r.method = kivsDrogonString(request.method).toUpper();
    const bool proxied = kivsDrogonHonoursOriginalRequestHeaders(request);
    if (proxied) {
        r.originalUri = headerText(request, "X-Original-URI");
        r.originalMethod = headerText(request, "X-Original-Method").toUpper();
    }
    r.body = request.body;
    r.sourceIp = kivsDrogonSourceIp(request);
    r.peerAddress = request.peerAddress;
    static const char *const kSelected[] = {
        "Authorization", "Cookie", "Host", "X-Original-URI", "X-Original-Method", "X-Real-IP",
        "X-Forwarded-For", "X-Kiv-Download-Probe", "X-Kiv-Storage-Reservation",
        "X-Kiv-Content-Length", "X-Kiv-Request-Identity", "X-Kiv-Storage-Admission",
        "X-Kiv-Range", "Range", "If-Range",
        // The front proxy's own facts: its transport marker and its download completion report.
        "X-Kiv-Auth-Transport", "X-Kiv-Download-Lease", "X-Kiv-Request-Completion", "X-Kiv-Original-Method",
        "X-Kiv-Response-Status", "X-Kiv-Content-Range",
    };
    for (const char *name : kSelected) {
        const QByteArray key(name);
        if (!proxied && key.startsWith("X-Original-"))
            continue;
        QByteArray value = headerBytes(request, key);
        if (value.isEmpty() && key == "Cookie" && !request.cookies.isEmpty()) {
            QByteArrayList pairs;
            for (const auto &c : request.cookies)
                pairs.append(c.first + '=' + c.second);
            value = pairs.join("; ");
        }
        // An If-Range counts by being there: the front proxy serves the whole file for one it
        // cannot match, an empty one included.
        if (!value.isEmpty() || (key == "If-Range" && hasHeaderField(request, key)))
            r.headers.insert(key, value);
    }
    return r;
}

NodeAuthRequestContext kivsDrogonNodeAuthRequestContext(const KivsDrogonRequest &request)
{
    NodeAuthRequestContext c;
    c.clientSubject = headerText(request, "X-Kiv-Node-Client-Subject").trimmed();
    c.clientVerify = headerText(request, "X-Kiv-Node-Client-Verify").trimmed();
    c.clientFingerprint = headerText(request, "X-Kiv-Node-Client-Fingerprint").trimmed();
    c.proxyCertificateFingerprint = request.tlsPeerFingerprint.trimmed();
    c.peerAddress = QHostAddress(request.peerAddress);
    return c;
}

QJsonObject kivsDrogonParseJsonBody(const KivsDrogonRequest &request, QString *err)
{
    if (err)
        err->clear();
    bool ok = false;
    QJsonObject object = parseStrict(request.body, &ok);
    if (!ok && err)
        *err = QStringLiteral("bad_json");
    return object;
}

QJsonObject kivsDrogonParseJsonBodyOrEmpty(const KivsDrogonRequest &request, QString *err)
{
    if (err)
        err->clear();
    QJsonObject object;
    if (!request.body.trimmed().isEmpty()) {
        bool ok = false;
        object = parseStrict(request.body, &ok);
        if (!ok) {
            if (err)
                *err = QStringLiteral("bad_json");
            return {};
        }
    }
    // Body members win; of repeated query names the first wins, since later ones find it set.
    kivsDrogonAddQueryMembers(request, false, &object);
    return object;
}

void kivsDrogonAddQueryMembers(const KivsDrogonRequest &request, bool asForm, QJsonObject *object)
{
    if (asForm) {
        KivsDrogonRequest form;
        form.query = QByteArray(request.query).replace('+', "%20");
        kivsDrogonAddQueryMembers(form, false, object);
        return;
    }
    for (const auto &[name, value] : request.queryParameters()) {
        if (!object->contains(name))
            object->insert(name, value);
    }
}

QJsonObject kivsDrogonParseJsonBodyLenient(const KivsDrogonRequest &request)
{
    bool ok = false;
    return parseStrict(request.body, &ok);
}

QJsonObject kivsDrogonParseJsonBodyPasswordsFromBody(const KivsDrogonRequest &request, QString *err)
{
    QJsonObject merged = kivsDrogonParseJsonBodyOrEmpty(request, err);
    if (err && !err->isEmpty())
        return {};
    QJsonObject bodyOnly;
    if (!request.body.trimmed().isEmpty())
        bodyOnly = QJsonDocument::fromJson(request.body).object();
    for (const char *key : {"passwd", "oldPasswd", "newPasswd", "confirmPasswd"}) {
        const QString k = QString::fromLatin1(key);
        if (bodyOnly.contains(k))
            merged.insert(k, bodyOnly.value(k));
        else
            merged.remove(k);
    }
    return merged;
}

KivsDrogonResponse kivsDrogonJsonData(const QJsonObject &object, int status)
{
    // Compact text of {"data": object} is the object's compact text inside the envelope's member.
    return kivsDrogonJsonDataBytes(kivsJsonCompact(object), status);
}

KivsDrogonResponse kivsDrogonJsonDataBytes(const QByteArray &objectJson, int status)
{
    // The envelope's one member around the object's text; no text reads as the empty object.
    static constexpr char kHead[] = "{\"data\":";
    QByteArray body;
    body.reserve(qsizetype(sizeof kHead) + objectJson.size() + 2);
    body.append(kHead, qsizetype(sizeof kHead - 1));
    body.append(objectJson.isEmpty() ? QByteArrayLiteral("{}") : objectJson);
    body.append('}');
    return jsonResponse(std::move(body), status);
}

KivsDrogonResponse kivsDrogonJsonErr(const QString &error, int status)
{
    KivsDrogonResponse r = jsonResponse(kivsJsonErrBody(error, status), status);
    kivsAddRetryAfter(error, &r);
    return r;
}

void kivsAddRetryAfter(const QString &error, KivsDrogonResponse *response)
{
    if (const int seconds = KivsRetryHint::take(error))
        response->headers.append({QByteArrayLiteral("Retry-After"), QByteArray::number(seconds)});
}

KivsDrogonResponse kivsDrogonResponse(const KivsHttpResponse &response)
{
    KivsDrogonResponse r;
    r.status = response.status;
    r.contentType = response.contentType.toUtf8();
    r.body = response.body;
    for (auto it = response.headers.constBegin(); it != response.headers.constEnd(); ++it) {
        if (!r.contentType.isEmpty()
            && it.key().compare("Content-Type", Qt::CaseInsensitive) == 0)
            continue;
        r.headers.append({it.key(), it.value()});
    }
    return r;
}
