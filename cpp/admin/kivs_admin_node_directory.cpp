// The directory search on a destination node, asked over node mTLS or answered locally.
#include "admin/kivs_admin_node_directory.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"
#include "nodetrust/kivs_node_auth.h"
#include "nodetrust/kivs_tls_control.h"
#include "org/kivs_org_service.h"

#include <QEventLoop>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTimer>
#include <QUrl>

namespace {

constexpr int kDirectoryTimeoutMs = 10000;
// Serves both as the route appended to a base address and as the mark by which directoryUrl
// recognises an address that is already complete.
const QString kNodeDirectoryPath = QStringLiteral("/api/v2/nodes-routing/node-directory/search");

// Every failure of the call to the peer is the peer's (a bad gateway for the caller).
QJsonObject peerFailure(QString *err, int *status, const QString &code)
{
    return kivsFail(err, status, code, 502);
}

// The outbound record of the target: its configured entry, overridden by an enabled node_peer row;
// a disabled row refuses, and the administered certificate file is the one to pin.
bool resolvePeerRecord(const KivsConfig &config, QSqlDatabase db, const QString &nodeId, PeerNodeConfig *out,
                       QString *err)
{
    // The configured entry is only a starting point. A table row replaces the addresses, peer name
    // and fingerprint, while fields the row does not carry, such as the certificate path, keep
    // their configured value.
    PeerNodeConfig peer;
    bool configured = false;
    for (const PeerNodeConfig &p : config.peers) {
        if (p.nodeId == nodeId) {
            peer = p;
            configured = true;
            break;
        }
    }
    KivsSql q(db,
              QStringLiteral("SELECT api_base, file_base, tls_peer_name, cert_fingerprint, enabled FROM node_peer "
                             "WHERE node_id=?"),
              {nodeId});
    if (q.ok() && q.next()) {
        // The refusal holds even when the configuration also lists the node, so disabling the row
        // is enough to stop calls to it. No status is passed on because the caller reports every
        // refusal of this function through peerFailure.
        if (q.value(4).toInt() != 1)
            return kivsFailed(err, nullptr, QStringLiteral("peer_disabled"), 502);
        peer.nodeId = nodeId;
        peer.apiBase = q.value(0).toString();
        peer.fileBase = q.value(1).toString();
        peer.tlsPeerName = q.value(2).toString();
        peer.certFingerprint = q.value(3).toString();
        peer.enabled = true;
    } else if (!configured) {
        return kivsFailed(err, nullptr, QStringLiteral("peer_not_found"), 502);
    }
    peer.certFingerprint = peer.certFingerprint.trimmed();
    if (!peer.certFingerprint.isEmpty()) {
        const QString stored = KivsTlsControl::peerCertificatePath(config, nodeId);
        // The administered file wins whenever it exists. A configured path survives only while
        // that file is missing; with neither, the administered path is set all the same, so the
        // peer still names the file it should be pinned to.
        if (QFileInfo::exists(stored) || peer.certificatePath.trimmed().isEmpty())
            peer.certificatePath = stored;
    }
    *out = peer;
    return true;
}

// The directory route under the peer's base address, whatever older route the base still carries.
QString directoryUrl(const QString &apiBase)
{
    QString base = apiBase;
    // Trailing slashes go first, since the suffix tests below compare the very end of the address.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    if (base.endsWith(kNodeDirectoryPath))
        return base;
    for (const char *suffix : {"/xferReq", "/xferAck", "/nodeAuth"}) {
        if (base.endsWith(QLatin1String(suffix))) {
            base.chop(int(qstrlen(suffix)));
            break;
        }
    }
    if (base.endsWith(QLatin1String("/api")))
        base.chop(4);
    return base + kNodeDirectoryPath;
}

// After a timeout the other members keep their defaults, so `timedOut` has to be looked at first.
// `tlsError` is filled when the check of the reached peer fails, whatever the HTTP status says.
struct PeerReply {
    bool timedOut = false;
    int status = 0;
    bool networkError = false;
    QByteArray body;
    QString tlsError;
};

// One POST to the peer on a manager of its own, waited for at most kDirectoryTimeoutMs.
PeerReply postToPeer(const KivsConfig &config, const PeerNodeConfig &peer, const QNetworkRequest &request,
                     const QByteArray &payload)
{
    const KivsNodeAuth auth(config);
    // The transport settings and the TLS verification are put on the manager before the post, so
    // that they are in place when the connection is made.
    QNetworkAccessManager manager;
    KivsNodeAuth::configureOutboundTransport(&manager);
    auth.armOutboundTlsVerification(peer, &manager);
    // The reply is the manager's child and goes with it on every path.
    QNetworkReply *reply = manager.post(request, payload);
    PeerReply r;
    // A reply that has already finished will not emit the signal again, and the loop would then
    // sit until the timer ends it.
    if (!reply->isFinished()) {
        // This nested loop blocks the caller but keeps delivering the thread's events, so other
        // slots of the thread can run before this function returns.
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(kDirectoryTimeoutMs);
        loop.exec();
    }
    // Whichever of the two signals ended the loop, the reply itself tells whether an answer came
    // or the time ran out.
    if (!reply->isFinished()) {
        reply->abort();
        r.timedOut = true;
        return r;
    }
    // Without any HTTP response the attribute is empty and the status becomes 0.
    r.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    r.networkError = reply->error() != QNetworkReply::NoError;
    r.body = reply->readAll();
    QString tlsErr;
    if (!auth.verifyReachedPeerTls(peer, reply, r.status, &tlsErr))
        r.tlsError = tlsErr;
    return r;
}

} // namespace

KivsAdminNodeDirectoryService::KivsAdminNodeDirectoryService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
    , m_gate(config, db)
{
}

// The checks run from the cheapest outwards: the caller's scope, the target's name, the node's row
// and visibility, the outbound record and credentials, and only then the network call. A refusal
// therefore sends nothing to the peer.
QJsonObject KivsAdminNodeDirectoryService::targetNodeDirectoryUserSrh(const AuthUser &user, const QJsonObject &body,
                                                                      QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    const bool multi = m_config.tenant.mode == KivsTenantMode::Multi;
    QString corpId;
    qint64 tenantId = 0;
    if (!m_gate.resolveSenderScope(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    QString target = kivsReqString(body, QStringLiteral("targetNodeId"));
    if (target.isEmpty())
        target = kivsReqString(body, QStringLiteral("nodeId"));
    if (target.isEmpty())
        target = kivsReqString(body, QStringLiteral("node"));
    if (target.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_target_node"), 400);

    if (target == m_config.nodeId) {
        // The resolved corp and tenant overwrite whatever the body carried under those names, so
        // the local search runs in the scope that was just checked.
        QJsonObject local = body;
        local.insert(QStringLiteral("corpId"), corpId);
        local.insert(QStringLiteral("tenantId"), tenantId);
        return KivsOrgService(m_config, m_db).remoteDirectoryTree(m_config.nodeId, local, err, status);
    }

    // The tenant id is bound first because its placeholder stands in the join, ahead of the WHERE
    // clause. The left join keeps a node that has no visibility row for this tenant; COALESCE then
    // reads it as 0, not visible. A node without a node_peer row is answered 404 here, even if the
    // configuration lists it.
    KivsSql node(m_db,
                 QStringLiteral("SELECT p.enabled, COALESCE(v.visible, 0) FROM node_peer p "
                                "LEFT JOIN tenant_node_visibility v ON v.node_id=p.node_id AND v.tenant_id=? "
                                "WHERE p.node_id=? LIMIT 1"),
                 {tenantId, target});
    if (!node.ok())
        return kivsFail(err, status, QStringLiteral("target_node_lookup_failed:%1").arg(node.error()), 500);
    if (!node.next())
        return kivsFail(err, status, QStringLiteral("target_node_not_found"), 404);
    if (node.value(0).toInt() != 1)
        return kivsFail(err, status, QStringLiteral("target_node_disabled"), 409);
    if (multi && node.value(1).toInt() != 1)
        return kivsFail(err, status, QStringLiteral("target_node_not_visible"), 403);
    node.finish();

    PeerNodeConfig peer;
    QString peerErr;
    if (!resolvePeerRecord(m_config, m_db, target, &peer, &peerErr))
        return peerFailure(err, status, peerErr);
    QNetworkRequest request{QUrl(directoryUrl(peer.apiBase))};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!KivsNodeAuth(m_config).applyOutboundAuth(peer, &request, &peerErr))
        return peerFailure(err, status, peerErr);
    // The question is built afresh from four members, so other fields of the user's body do not
    // reach the peer. The corp is the resolved one; the local tenant id is not sent.
    const QJsonObject question{
        {"corpId", corpId},
        {"kw", kivsReqStringChain(body, QStringLiteral("kw"), QStringLiteral("keyword"))},
        {"pageIdx", kivsReqInt(body, QStringLiteral("pageIdx"), 0)},
        {"pageRow", kivsReqInt(body, QStringLiteral("pageRow"), 25)},
    };
    const PeerReply reply = postToPeer(m_config, peer, request, QJsonDocument(question).toJson(QJsonDocument::Compact));
    if (reply.timedOut) {
        qWarning("target directory search timed out node=%s corp=%s", qUtf8Printable(target), qUtf8Printable(corpId));
        return peerFailure(err, status, QStringLiteral("target_directory_timeout"));
    }
    // Tested before the HTTP status so that a peer failing the certificate check is reported under
    // the TLS code, and its body is never parsed.
    if (!reply.tlsError.isEmpty()) {
        qWarning("target directory search refused over TLS node=%s code=%s", qUtf8Printable(target),
                 qUtf8Printable(reply.tlsError));
        return peerFailure(err, status, reply.tlsError);
    }
    // A connection that brought no HTTP response arrives here with status 0 and is answered as
    // "target_directory_http_0".
    if (reply.status < 200 || reply.status > 299 || reply.networkError)
        return peerFailure(err, status, QStringLiteral("target_directory_http_%1").arg(reply.status));
    // Bytes that are not valid JSON give a null document, which fails the object test just as an
    // array would.
    const QJsonDocument doc = QJsonDocument::fromJson(reply.body);
    if (!doc.isObject() || doc.object().contains(QStringLiteral("err")))
        return peerFailure(err, status, QStringLiteral("target_directory_bad_response"));
    // The peer may wrap its page in "data" or send it bare. Either way "departments" is made an
    // array, so the reader of the result can walk it without testing for its presence.
    const QJsonValue data = doc.object().value(QStringLiteral("data"));
    QJsonObject result = data.isObject() ? data.toObject() : doc.object();
    if (!result.value(QStringLiteral("departments")).isArray())
        result.insert(QStringLiteral("departments"), QJsonArray());
    kivsSetStatus(status, 200);
    return result;
}
