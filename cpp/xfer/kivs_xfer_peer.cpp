// The peers of cross-node transfer: who a node id is (configuration, overridden by the peer
// administration's node_peer row), where its routes are, and the one JSON POST that the transfer
// request and the acknowledgement share. Every exchange goes through the outbound node TLS of
// KivsNodeAuth: client certificate, pinned peer certificate, chain and CRLs.
//
// Network managers are kept per peer by the worker (KivsXferNetwork), so requests to a peer reuse
// its kept-alive TLS connections instead of a handshake per request.
#include "xfer/kivs_xfer_sender.h"

#include "xfer/kivs_xfer_exchange.h"

#include "base/kivs_error.h"
#include "base/kivs_request_kind.h"
#include "db/kivs_db_sql.h"
#include "nodetrust/kivs_node_auth.h"
#include "nodetrust/kivs_peer_node.h"
#include "storage/kivs_storage_capacity.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSet>

#include <algorithm>
#include <vector>

struct KivsXferNetwork::Entry {
    std::vector<std::unique_ptr<QNetworkAccessManager>> lanes; // lane 0 made with the entry
    QElapsedTimer age;
};

KivsXferNetwork::KivsXferNetwork() = default;
KivsXferNetwork::~KivsXferNetwork() = default;

namespace {

QString peerKey(const PeerNodeConfig &peer)
{
    return QStringList{peer.nodeId, peer.certFingerprint.trimmed(), peer.certificatePath, peer.tlsPeerName}.join(
        QChar(0x1f));
}

} // namespace

namespace {

std::unique_ptr<QNetworkAccessManager> armedManager(const KivsConfig &config, const PeerNodeConfig &peer)
{
    auto manager = std::make_unique<QNetworkAccessManager>();
    const KivsNodeAuth auth(config);
    KivsNodeAuth::configureOutboundTransport(manager.get());
    auth.armOutboundTlsVerification(peer, manager.get());
    return manager;
}

} // namespace

QNetworkAccessManager *KivsXferNetwork::managerFor(const KivsConfig &config, const PeerNodeConfig &peer, int lane)
{
    lane = std::max(0, lane);
    const QString key = peerKey(peer);
    const auto found = m_managers.constFind(key);
    if (found != m_managers.cend() && found.value()->age.elapsed() < kManagerMaxAgeMs) {
        auto &lanes = found.value()->lanes;
        while (int(lanes.size()) <= lane)
            lanes.push_back(armedManager(config, peer));
        return lanes.at(size_t(lane)).get();
    }
    // Another settings key of the same node is stale now.
    for (auto it = m_managers.begin(); it != m_managers.end();) {
        if (it.key() == key || it.key().section(QChar(0x1f), 0, 0) == peer.nodeId) {
            m_retired.append(it.value());
            it = m_managers.erase(it);
        } else {
            ++it;
        }
    }
    std::shared_ptr<Entry> &fresh = m_managers[key];
    fresh = std::make_shared<Entry>();
    for (int i = 0; i <= lane; ++i)
        fresh->lanes.push_back(armedManager(config, peer));
    fresh->age.start();
    return fresh->lanes.at(size_t(lane)).get();
}

void KivsXferNetwork::forget(const PeerNodeConfig &peer)
{
    // Other replies of the manager may still be in flight or unread: it is deleted by
    // releaseRetired() at the end of the tick, never under them.
    const auto found = m_managers.find(peerKey(peer));
    if (found == m_managers.end())
        return;
    m_retired.append(found.value());
    m_managers.erase(found);
}

// ---- one exchange ----

XferExchange::XferExchange(const KivsConfig &config, KivsXferNetwork *network, const PeerNodeConfig &peer, int lane)
    : m_config(config)
    , m_network(network)
    , m_peer(peer)
    , m_lane(lane)
{
    if (!m_network) {
        m_own = std::make_unique<KivsXferNetwork>();
        m_network = m_own.get();
    }
}

XferExchange::~XferExchange() = default;

QNetworkAccessManager *XferExchange::manager() { return m_network->managerFor(m_config, m_peer, m_lane); }

void XferExchange::dropConnections() { m_network->forget(m_peer); }

bool XferExchange::prepare(QNetworkRequest *request, QString *err) const
{
    return KivsNodeAuth(m_config).applyOutboundAuth(m_peer, request, err);
}

XferExchangeResult XferExchange::finish(QNetworkReply *reply, bool timedOut, const char *timeoutCode)
{
    XferExchangeResult r;
    if (timedOut) {
        reply->abort();
        reply->deleteLater();
        r.error = QString::fromLatin1(timeoutCode);
        dropConnections();
        return r;
    }
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.networkError = reply->error() != QNetworkReply::NoError;
    r.body = reply->readAll();
    // A peer that could not be reached at all never showed a certificate: that is a transport
    // failure (status 0), not a refused identity.
    static const QSet<QNetworkReply::NetworkError> unreached{
        QNetworkReply::ConnectionRefusedError, QNetworkReply::RemoteHostClosedError, QNetworkReply::HostNotFoundError,
        QNetworkReply::TimeoutError, QNetworkReply::TemporaryNetworkFailureError, QNetworkReply::NetworkSessionFailedError,
        QNetworkReply::UnknownNetworkError};
    if (r.status == 0 && unreached.contains(reply->error())) {
        reply->deleteLater();
        dropConnections();
        return r;
    }
    QString tlsErr;
    // Nor did a connection that ended before its certificate could be read (a peer going down
    // during the handshake, a proxy answering without TLS, a connection closed as it completed).
    // The handshake itself demands a certificate of the trusted authority, so no identity was
    // judged here: nothing of the reply is used, and it counts as the transport failure it is.
    const bool tlsOk = KivsNodeAuth(m_config).verifyReachedPeerTls(m_peer, reply, r.status, &tlsErr);
    reply->deleteLater();
    if (!tlsOk) {
        qWarning("peer %s refused over TLS: %s (network error %d, HTTP status %d)", qUtf8Printable(m_peer.nodeId),
                 qUtf8Printable(tlsErr), int(reply->error()), r.status);
        r.error = tlsErr;
        dropConnections();
    } else if (r.networkError && r.status == 0) {
        // A transport failure: the next request to this peer starts from a new manager.
        dropConnections();
    }
    return r;
}

// ---- peers ----

KivsXferSender::KivsXferSender(const KivsConfig &config, QSqlDatabase db) : m_config(config), m_db(db) {}

bool KivsXferSender::peerForNode(const QString &nodeId, PeerNodeConfig *out) const
{
    return kivsResolvePeerNode(m_config, m_db, nodeId, out);
}

QString peerApiEndpoint(const QString &apiBase, const QString &path)
{
    QString base = apiBase;
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QString route = path.startsWith(QLatin1Char('/')) ? path : QLatin1Char('/') + path;
    if (base.endsWith(route))
        return base;
    if (base.endsWith(QLatin1String("/xferReq")))
        base.chop(8);
    else if (base.endsWith(QLatin1String("/xferAck")))
        base.chop(8);
    if (base.endsWith(QLatin1String("/api")))
        base.chop(4);
    return base + route;
}

QString peerChunkUrl(const QString &fileBase, const QString &corpId, const QString &taskId, const QString &fileId,
                     qint32 chunkIndex)
{
    QString base = fileBase;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    KivsRequestTarget chunk;
    chunk.kind = KivsRequestKind::NodeTransfer;
    chunk.corpId = corpId;
    chunk.taskId = taskId;
    chunk.fileId = fileId;
    chunk.chunkIndex = chunkIndex;
    return base + kivsFileChannelUri(chunk);
}

KivsStorageError xferStorageErrorFromReply(const QJsonObject &reply)
{
    KivsStorageError e;
    const QJsonValue code = reply.value(QStringLiteral("code"));
    const QJsonValue errValue = reply.value(QStringLiteral("err"));
    e.code = code.isString() ? code.toString() : (errValue.isString() ? errValue.toString() : QString());
    const QJsonValue message = reply.value(QStringLiteral("message"));
    e.message = message.isString() ? message.toString() : KivsStorageCapacity::messageForCode(e.code);
    e.volumeRole = reply.value(QStringLiteral("volumeRole")).toVariant().toString();
    e.requiredBytes = jsonLongLong(reply.value(QStringLiteral("requiredBytes")));
    e.availableBytes = jsonLongLong(reply.value(QStringLiteral("availableBytes")));
    const QJsonValue retryable = reply.value(QStringLiteral("retryable"));
    e.retryable = retryable.isBool() ? retryable.toBool() : true;
    const QJsonValue retryAfter = reply.value(QStringLiteral("retryAfterSeconds"));
    e.retryAfterSeconds = retryAfter.isDouble() ? retryAfter.toInt() : 0;
    return e;
}

bool KivsXferSender::postJsonToPeer(const PeerNodeConfig &peer, const QJsonObject &body, QJsonObject *reply,
                                    QString *err) const
{
    QString url = peer.apiBase;
    if (!url.endsWith(XferReqRoute) && !url.endsWith(XferAckRoute))
        url = peerApiEndpoint(peer.apiBase, XferReqRoute);
    QNetworkRequest request{QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    XferExchange exchange(m_config, m_network, peer);
    if (!exchange.prepare(&request, err))
        return false;
    const QByteArray payload = QJsonDocument(body).toJson(QJsonDocument::Compact);
    QNetworkAccessManager *manager = exchange.manager();
    QNetworkReply *pending = manager->post(request, payload);
    const bool finished = kivsXferWaitForReplies({pending}, 10000);
    const XferExchangeResult r = exchange.finish(pending, !finished, "xfer_req_timeout");
    if (!r.error.isEmpty()) {
        kivsSetErr(err, r.error);
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(r.body);
    const QJsonObject object = doc.isObject() ? doc.object() : QJsonObject();
    if (reply)
        *reply = object;
    if (r.status < 200 || r.status > 299 || r.networkError) {
        const QJsonValue code = object.value(QStringLiteral("code"));
        const QJsonValue errValue = object.value(QStringLiteral("err"));
        const QString text = code.isString() ? code.toString() : (errValue.isString() ? errValue.toString() : QString());
        kivsSetErr(err, text.isEmpty() ? QStringLiteral("xfer_req_http_%1").arg(r.status) : text);
        return false;
    }
    if (!doc.isObject() || object.contains(QStringLiteral("err"))) {
        kivsSetErr(err, QStringLiteral("xfer_req_bad_response"));
        return false;
    }
    return true;
}

bool kivsXferWaitForReplies(const QList<QNetworkReply *> &replies, int timeoutMs)
{
    const auto allFinished = [&replies] {
        for (QNetworkReply *r : replies) {
            if (!r->isFinished())
                return false;
        }
        return true;
    };
    if (allFinished())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (QNetworkReply *r : replies) {
        QObject::connect(r, &QNetworkReply::finished, &loop, [&loop, &allFinished] {
            if (allFinished())
                loop.quit();
        });
    }
    timer.start(timeoutMs);
    loop.exec();
    return allFinished();
}

bool kivsXferWaitForAnyReply(const QList<QNetworkReply *> &replies, int timeoutMs)
{
    const auto anyFinished = [&replies] {
        for (QNetworkReply *r : replies) {
            if (r->isFinished())
                return true;
        }
        return false;
    };
    if (anyFinished())
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    for (QNetworkReply *r : replies)
        QObject::connect(r, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();
    return anyFinished();
}
