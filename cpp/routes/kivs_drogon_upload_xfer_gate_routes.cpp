// The gates of the file channel: the front proxy's authorisation sub-request before every chunk
// write and file read, and its report of each finished download. Both answer the proxy only; a
// client never reaches "/internal/" through it.
#include "routes/kivs_drogon_route_tables.h"

#include "audit/kivs_audit.h"
#include "base/kivs_auth_original_request.h"
#include "base/kivs_storage_error.h"
#include "content/kivs_content_lifecycle.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_thread.h"
#include "identity/kivs_request_gate.h"
#include "nodetrust/kivs_node_auth.h"
#include "task/kivs_task.h"

#include <QByteArrayList>
#include <QDateTime>
#include <QHostAddress>
#include <QRegularExpression>
#include <QUrl>

namespace {

KivsHttpResponse authRequestErrorResponse(const QString &message, int status,
                                          const QMap<QByteArray, QByteArray> &extraHeaders, bool mapForProxy)
{
    const QString code = message.isEmpty() ? QStringLiteral("forbidden") : message.section(QLatin1Char(':'), 0, 0);
    KivsHttpResponse r = jsonErr(code, status);
    if (mapForProxy) {
        if (status == 507 || KivsStorageErrors::isStorageErrorCode(code))
            r.status = 401;
        else if (status == 503)
            r.status = 500;
        else
            r.status = 403;
    }
    r.headers.insert("Content-Type", "application/json");
    r.headers.insert("Cache-Control", "no-store");
    r.headers.insert("X-Kiv-Error", code.toUtf8());
    r.headers.insert("X-Kiv-Status", QByteArray::number(status));
    for (auto it = extraHeaders.cbegin(); it != extraHeaders.cend(); ++it)
        r.headers.insert(it.key(), it.value());
    return r;
}

void auditBestEffort(const KivsConfig &config, const AuditEvent &event)
{
    KivsDb db(config);
    QString err;
    if (!db.open(&err)) {
        qWarning("drogon batch11 audit db err %s", qPrintable(err));
        return;
    }
    KivsAuditService audit(config, db.db());
    if (!audit.writeAuditEvent(event, &err))
        qWarning("drogon batch11 audit write err %s", qPrintable(err));
}

// The "kiv_download_token" cookie of a browser download: the first piece of that name decides.
QString downloadTokenCookie(const QByteArray &cookieHeader)
{
    for (const QByteArray &raw : cookieHeader.split(';')) {
        const QByteArray piece = raw.trimmed();
        const int eq = piece.indexOf('=');
        if (eq <= 0)
            continue;
        if (piece.left(eq).trimmed() != "kiv_download_token")
            continue;
        return QString::fromUtf8(QByteArray::fromPercentEncoding(piece.mid(eq + 1).trimmed()));
    }
    return {};
}

KivsDrogonResponse fileChannelAuth(const KivsConfig &config, const KivsDrogonRequest &request)
{
    const bool transport =
        QString::fromUtf8(request.getHeader("X-Kiv-Auth-Transport")).trimmed().compare(
            QLatin1String("nginx-auth-request"), Qt::CaseInsensitive)
        == 0;
    KivsHttpRequest http = kivsDrogonHttpRequest(request);
    KivsHttpRequestMeta meta = kivsDrogonRequestMeta(request);
    const QString method = !http.originalMethod.trimmed().isEmpty() ? http.originalMethod.trimmed().toUpper()
                                                                    : http.method.toUpper();
    const QString uri = !http.originalUri.trimmed().isEmpty() ? http.originalUri : http.path;
    const bool download = (method == QLatin1String("GET") || method == QLatin1String("HEAD"))
                          && (uri.startsWith(QLatin1String("/file-channel/v1/task-download/"))
                              || uri.startsWith(QLatin1String("/group-resource/download/")));
    const bool mapForProxy = transport && !download;

    if (meta.authorization.isEmpty() && download) {
        const QString token = downloadTokenCookie(http.header("Cookie"));
        if (!token.isEmpty()) {
            meta.authorization = "Bearer " + token.toUtf8();
            http.headers.insert("Authorization", meta.authorization);
        }
    }

    AuthUser user;
    QString err;
    int status = 200;
    if (!kivsAuthorizeRequest(config, meta, &user, &err, &status))
        return kivsDrogonResponse(authRequestErrorResponse(err.isEmpty() ? QStringLiteral("unauthorized") : err,
                                                           status, {}, mapForProxy));
    KivsDb *db = kivsThreadDb(config, &err);
    if (!db)
        return kivsDrogonResponse(authRequestErrorResponse(err, 500, {}, mapForProxy));

    const KivsTaskService tasks(config, db->db());
    const AuthRequestDecision decision = tasks.authRequest(user, http);

    if (download) {
        const bool ok = decision.status >= 200 && decision.status <= 299;
        const AuthOriginalRequest parsed = parseAuthOriginalRequest(http);
        AuditEvent e;
        e.eventType = ok ? QStringLiteral("download.authorize") : QStringLiteral("download.denied");
        e.severity = ok ? QStringLiteral("info") : QStringLiteral("warning");
        e.corpId = parsed.corpId.isEmpty() ? user.corpId : parsed.corpId;
        e.nodeId = config.nodeId;
        e.userId = user.userId;
        e.username = user.username;
        e.sourceIp = meta.sourceIp;
        e.taskId = parsed.taskId;
        e.fileId = parsed.fileId;
        e.status = ok ? QStringLiteral("success") : QStringLiteral("failure");
        e.errorCode = decision.error;
        auditBestEffort(config, e);
    }

    if (decision.status >= 200 && decision.status <= 299)
        return kivsDrogonResponse(emptyResponse(decision.status, decision.headers));
    return kivsDrogonResponse(authRequestErrorResponse(
        decision.error.isEmpty() ? QStringLiteral("forbidden") : decision.error, decision.status, decision.headers,
        mapForProxy));
}

// Only the front proxy reports finished downloads: besides its marker, the event must come from
// this host or from a configured trusted proxy address, so a client that reaches the server
// directly cannot release another download's lease.
bool completionPeerAdmitted(const KivsConfig &config, const KivsDrogonRequest &request)
{
    if (kivsDrogonPeerIsLocalProxy(request))
        return true;
    const QHostAddress peer(request.peerAddress);
    if (peer.isNull())
        return false;
    for (const QString &ip : config.nodeAuth.trustedProxyIps) {
        if (QHostAddress(ip).isEqual(peer, QHostAddress::TolerantConversion))
            return true;
    }
    return false;
}

KivsDrogonResponse downloadComplete(const KivsConfig &config, const KivsDrogonRequest &request)
{
    const auto header = [&request](const char *name) {
        return QString::fromUtf8(request.getHeader(name)).trimmed();
    };
    if (header("X-Kiv-Auth-Transport").compare(QLatin1String("nginx-download-completion"), Qt::CaseInsensitive) != 0
        || !completionPeerAdmitted(config, request))
        return kivsDrogonJsonErr(QStringLiteral("permission_denied"), 403);
    static const QRegularExpression leasePattern(QStringLiteral("^CL[0-9A-F]{32}$"));
    const QString leaseId = header("X-Kiv-Download-Lease");
    if (!leasePattern.match(leaseId).hasMatch())
        return kivsDrogonJsonErr(QStringLiteral("bad_download_lease"), 400);
    QString err;
    KivsDb *db = kivsThreadDb(config, &err);
    if (!db)
        return kivsDrogonJsonErr(err, 500);
    qint64 artifactId = 0;
    QString ownerKey;
    {
        KivsSql q(db->db(),
                  QStringLiteral("SELECT artifact_id, owner_key FROM processing_lease WHERE lease_id=? AND "
                                 "lease_type='download' AND owner_type='nginx_download' LIMIT 1"),
                  {leaseId});
        if (!q.ok())
            return kivsDrogonJsonErr(QStringLiteral("download_lease_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next()) {
            KivsDrogonResponse r;
            r.status = 204;
            return r;
        }
        artifactId = q.value(0).toLongLong();
        ownerKey = q.value(1).toString();
        q.finish();
    }
    const bool completed = header("X-Kiv-Request-Completion").compare(QLatin1String("OK"), Qt::CaseInsensitive) == 0;
    const QString method = header("X-Kiv-Original-Method").toUpper();
    bool statusOk = false;
    const int responseStatus = header("X-Kiv-Response-Status").toInt(&statusOk, 10);
    const bool full = method == QLatin1String("GET") && statusOk && responseStatus == 200
                      && header("X-Kiv-Content-Range").isEmpty();

    const KivsContentLifecycle lifecycle(config, db->db());
    if (!lifecycle.releaseLease(leaseId, completed ? QStringLiteral("download_complete")
                                                   : QStringLiteral("download_ended"),
                                &err))
        return kivsDrogonJsonErr(err, 500);
    if (completed && full) {
        // The lease's owner is "user-<id>:<session>:<task id>:<file id>:<method>:<uuid>".
        const QStringList owner = ownerKey.split(QLatin1Char(':'));
        qInfo("download delivered task=%s file=%s lease=%s", qUtf8Printable(owner.value(2)),
              qUtf8Printable(owner.value(3)), qUtf8Printable(leaseId));
    }
    KivsDrogonResponse done;
    done.status = 204;
    if (artifactId < 1)
        return done;
    if (full) {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        KivsSql q(db->db(),
                  QStringLiteral("UPDATE processing_lease SET state='released', released_at=?, "
                                 "release_reason='download_complete', updated_at=? WHERE artifact_id=? AND "
                                 "lease_type='download' AND owner_type='prepared_ready' AND state='active'"),
                  {now, now, artifactId});
        if (!q.ok())
            return kivsDrogonJsonErr(QStringLiteral("prepared_ready_release_failed:%1").arg(q.error()), 500);
    }
    KivsArtifactEligibility eligibility;
    if (!lifecycle.reclaimArtifact(artifactId, QString(), &eligibility, &err))
        return kivsDrogonJsonErr(err, 500);
    return done;
}

// A peer's chunk pull, asked by the node-facing server of the front proxy: the peer is the node
// that node authentication names, and the task side decides. Answers pass their status through
// unchanged (no mapping for the proxy); no audit record.
KivsDrogonResponse nodeTransferAuth(const KivsConfig &config, const KivsDrogonRequest &request)
{
    QString err;
    KivsDb *db = kivsThreadDb(config, &err);
    if (!db)
        return kivsDrogonResponse(authRequestErrorResponse(err, 500, {}, false));
    const NodeAuthResult auth = KivsNodeAuth(config).authenticate(kivsDrogonNodeAuthRequestContext(request));
    if (!auth.error.isEmpty())
        return kivsDrogonResponse(authRequestErrorResponse(auth.error, auth.status, {}, false));
    const AuthRequestDecision decision =
        KivsTaskService(config, db->db()).nodeXferAuth(auth.peerNodeId, kivsDrogonHttpRequest(request));
    if (decision.status >= 200 && decision.status <= 299)
        return kivsDrogonResponse(emptyResponse(decision.status, decision.headers));
    return kivsDrogonResponse(authRequestErrorResponse(decision.error, decision.status, decision.headers, false));
}

} // namespace

KivsRouteTable kivsUploadXferGateRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/internal/nginx/v1/auth/file-channel", getPost, kivsRaw(fileChannelAuth)},
        {"/internal/nginx/v1/events/task-download-complete", KivsDrogonPost, kivsRaw(downloadComplete)},
        {"/internal/nginx/v1/auth/node-transfer", getPost, kivsRaw(nodeTransferAuth)},
    };
}
