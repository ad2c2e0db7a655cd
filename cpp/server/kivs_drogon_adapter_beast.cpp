#include "server/kivs_drogon_adapter_beast.h"

#include <boost/beast/http/field.hpp>

namespace http = boost::beast::http;

namespace {

QByteArray bytes(boost::beast::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

// A dual-stack listener reports IPv4 clients as ::ffff:a.b.c.d; the loopback test and the
// audit want the plain IPv4 form.
QString plainPeerAddress(const QString &peer)
{
    QHostAddress address;
    if (!address.setAddress(peer))
        return peer.trimmed();
    bool isV4 = false;
    const quint32 v4 = address.toIPv4Address(&isV4);
    if (isV4 && address.protocol() == QAbstractSocket::IPv6Protocol)
        return QHostAddress(v4).toString();
    return address.toString();
}

// Header text must not be able to start another header or end the head early.
bool safeHeaderText(const QByteArray &text)
{
    return !text.contains('\r') && !text.contains('\n') && !text.contains('\0');
}

bool safeHeaderName(const QByteArray &name)
{
    if (name.isEmpty())
        return false;
    for (char c : name) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u >= 0x7f || c == ':')
            return false;
    }
    return true;
}

// These answers carry no body; Beast refuses to frame one.
bool bodyless(unsigned status)
{
    return status < 200 || status == 204 || status == 304;
}

// HTTP forbids any Content-Length on an informational or a 204 answer (RFC 9110 section 8.6).
bool withoutLength(unsigned status)
{
    return status < 200 || status == 204;
}

} // namespace

KivsDrogonRequest kivsDrogonRequestFromBeast(const KivsBeastRequest &request,
                                             const KivsDrogonConnectionFacts &connection)
{
    KivsDrogonRequest r;
    r.method = bytes(request.method_string());
    QByteArray target = bytes(request.target());
    const qsizetype hash = target.indexOf('#');
    if (hash >= 0)
        target.truncate(hash);
    const qsizetype question = target.indexOf('?');
    const QByteArray rawPath = question < 0 ? target : target.left(question);
    r.query = question < 0 ? QByteArray() : target.mid(question + 1);
    r.path = QString::fromUtf8(QByteArray::fromPercentEncoding(rawPath));
    for (const auto &field : request) {
        const QByteArray name = bytes(field.name_string());
        const QByteArray value = bytes(field.value());
        r.headers.append({name, value});
        if (name.compare("Cookie", Qt::CaseInsensitive) != 0)
            continue;
        for (const QByteArray &item : value.split(';')) {
            const QByteArray cookie = item.trimmed();
            const qsizetype eq = cookie.indexOf('=');
            if (eq <= 0)
                continue;
            r.cookies.append({cookie.left(eq).trimmed(), cookie.mid(eq + 1).trimmed()});
        }
    }
    r.body = QByteArray(request.body().data(), static_cast<qsizetype>(request.body().size()));
    r.peerAddress = plainPeerAddress(connection.peerAddress);
    r.tlsPeerFingerprint = connection.tlsPeerFingerprint;
    return r;
}

KivsHttpRequestMeta kivsDrogonRequestMeta(const KivsBeastRequest &request,
                                          const KivsDrogonConnectionFacts &connection)
{
    return kivsDrogonRequestMeta(kivsDrogonRequestFromBeast(request, connection));
}

KivsHttpRequest kivsDrogonHttpRequest(const KivsBeastRequest &request,
                                      const KivsDrogonConnectionFacts &connection)
{
    return kivsDrogonHttpRequest(kivsDrogonRequestFromBeast(request, connection));
}

KivsBeastResponse kivsDrogonBeastResponse(const KivsDrogonResponse &response, unsigned version,
                                          bool keepAlive)
{
    KivsBeastResponse out;
    out.version(version);
    const bool validStatus = response.status >= 100 && response.status <= 999;
    out.result(static_cast<unsigned>(validStatus ? response.status : 500));
    if (!response.contentType.isEmpty() && safeHeaderText(response.contentType))
        out.set(http::field::content_type,
                boost::beast::string_view(response.contentType.constData(),
                                          static_cast<size_t>(response.contentType.size())));
    for (const auto &[name, value] : response.headers) {
        // The body is sent whole, so its framing is the server's to set.
        if (!safeHeaderName(name) || !safeHeaderText(value)
            || name.compare("Content-Length", Qt::CaseInsensitive) == 0
            || name.compare("Transfer-Encoding", Qt::CaseInsensitive) == 0)
            continue;
        out.insert(boost::beast::string_view(name.constData(), static_cast<size_t>(name.size())),
                   boost::beast::string_view(value.constData(), static_cast<size_t>(value.size())));
    }
    if (!bodyless(out.result_int()))
        out.body().assign(response.body.constData(), static_cast<size_t>(response.body.size()));
    out.keep_alive(keepAlive);
    if (withoutLength(out.result_int())) {
        out.erase(http::field::content_length);
        out.erase(http::field::transfer_encoding);
    } else {
        out.prepare_payload();
    }
    return out;
}

KivsBeastResponse kivsDrogonBeastResponse(const KivsHttpResponse &response, unsigned version,
                                          bool keepAlive)
{
    return kivsDrogonBeastResponse(kivsDrogonResponse(response), version, keepAlive);
}
