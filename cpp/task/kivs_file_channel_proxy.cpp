/*
 * Turns the front proxy's HTTP sub-requests into calls on a KivsFileChannelAuth and frames what
 * comes back as a response. Both authorisation paths go through answer(), which splits allowed
 * from refused by the 2xx range; the tenant path also leaves an audit record for downloads. The
 * completion path accepts a report only after checking its marker, its sender and the lease id's
 * form, then works out whether the whole file was delivered. The object holds only the
 * configuration reference and the connection, so each call stands on its own.
 */
#include "task/kivs_file_channel_proxy.h"

#include "audit/kivs_audit.h"
#include "base/kivs_auth_original_request.h"
#include "task/kivs_file_channel_auth.h"

#include <QByteArrayList>
#include <QHostAddress>
#include <QRegularExpression>
#include <QStorageInfo>

namespace {

// Surrounding whitespace is dropped because callers compare the value exactly or match it against
// an anchored pattern.
QString headerText(const KivsHttpRequest &request, const char *name)
{
    return QString::fromUtf8(request.header(name)).trimmed();
}

// The response and the audit record share this test, so a request logged as a success is one that
// was let through.
bool allowed(const AuthRequestDecision &decision) { return decision.status >= 200 && decision.status <= 299; }

// The proxy's answer to a decision: the allowed status with exactly the decision's headers, or
// the refusal.
KivsHttpResponse answer(const AuthRequestDecision &decision, bool mapForProxy)
{
    if (allowed(decision))
        return emptyResponse(decision.status, decision.headers);
    return kivsProxyRefusal(decision.error, decision.status, decision.headers, mapForProxy);
}

// Event type, severity and status all follow from the one decision, so they cannot contradict each
// other.
AuditEvent downloadAuditEvent(const KivsConfig &config, const AuthUser &user, const KivsHttpRequestMeta &meta,
                              const AuthOriginalRequest &parsed, const AuthRequestDecision &decision)
{
    const bool ok = allowed(decision);
    AuditEvent e;
    e.eventType = ok ? QStringLiteral("download.authorize") : QStringLiteral("download.denied");
    e.severity = ok ? QStringLiteral("info") : QStringLiteral("warning");
    // The record is the reader's: a request naming another tenant's corp is refused, and must not
    // land in that tenant's log under this user's name. The corp it named goes into the details.
    e.tenantId = user.tenantId;
    // A user without a corp is logged under the one requested; the next test then finds both equal
    // and adds no detail. A user of corp "A" asking for "B" is logged under "A" with
    // requestedCorpId "B".
    e.corpId = user.corpId.isEmpty() ? parsed.target.corpId : user.corpId;
    if (!parsed.target.corpId.isEmpty() && parsed.target.corpId != e.corpId)
        e.details.insert(QStringLiteral("requestedCorpId"), parsed.target.corpId);
    e.nodeId = config.nodeId;
    e.userId = user.userId;
    e.username = user.username;
    e.sourceIp = meta.sourceIp;
    e.taskId = parsed.target.taskId;
    e.fileId = parsed.target.fileId;
    e.status = ok ? QStringLiteral("success") : QStringLiteral("failure");
    e.errorCode = decision.error;
    return e;
}

// Only the front proxy reports finished downloads: besides its marker, the event must come from
// this host or from a configured trusted proxy address, so a client that reaches the server
// directly cannot release another download's lease.
bool completionPeerAdmitted(const KivsConfig &config, const QString &peerAddress)
{
    if (kivsIsLocalProxyAddress(peerAddress))
        return true;
    const QHostAddress peer(peerAddress);
    // An unreadable peer address is refused before the loop, since an unreadable configured entry
    // also parses to a null address.
    if (peer.isNull())
        return false;
    for (const QString &ip : config.nodeAuth.trustedProxyIps) {
        if (QHostAddress(ip).isEqual(peer, QHostAddress::TolerantConversion))
            return true;
    }
    return false;
}

} // namespace

KivsFileChannelProxy::KivsFileChannelProxy(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

KivsHttpResponse KivsFileChannelProxy::authorizeFileChannel(const AuthUser &user, const KivsHttpRequest &request,
                                                            const KivsHttpRequestMeta &meta) const
{
    const AuthOriginalRequest parsed = parseAuthOriginalRequest(request);
    const bool probe = headerText(request, "X-Kiv-Download-Probe") == QLatin1String("1");
    const KivsDownloadUse use = probe ? KivsDownloadUse::Probe : KivsDownloadUse::Served;
    const AuthRequestDecision decision = KivsFileChannelAuth(m_config, m_db).authorize(user, parsed, use);
    // Written after the decision because it records the outcome; the answer below depends on the
    // decision alone.
    if (kivsIsSignedInDownload(meta.method, meta.target))
        kivsWriteAuditEventBestEffort(m_config, downloadAuditEvent(m_config, user, meta, parsed, decision));
    return answer(decision, kivsProxyMapsRefusal(request, meta));
}

KivsHttpResponse KivsFileChannelProxy::authorizeNodeTransfer(const KivsPeerNode &peer,
                                                             const KivsHttpRequest &request) const
{
    return answer(KivsFileChannelAuth(m_config, m_db).authorizeNodePull(peer.nodeId, request), false);
}

KivsHttpResponse KivsFileChannelProxy::downloadCompleted(const KivsHttpRequest &request) const
{
    if (headerText(request, "X-Kiv-Auth-Transport")
                .compare(QLatin1String("nginx-download-completion"), Qt::CaseInsensitive)
            != 0
        || !completionPeerAdmitted(m_config, request.peerAddress))
        return jsonErr(QStringLiteral("permission_denied"), 403);
    // Compiled once and shared by later calls. Lower-case hex digits do not match.
    static const QRegularExpression leasePattern(QStringLiteral("^CL[0-9A-F]{32}$"));
    const QString leaseId = headerText(request, "X-Kiv-Download-Lease");
    if (!leasePattern.match(leaseId).hasMatch())
        return jsonErr(QStringLiteral("bad_download_lease"), 400);
    QString err;
    const bool completed =
        headerText(request, "X-Kiv-Request-Completion").compare(QLatin1String("OK"), Qt::CaseInsensitive) == 0;
    bool statusOk = false;
    const int responseStatus = headerText(request, "X-Kiv-Response-Status").toInt(&statusOk, 10);
    const QString contentRange = headerText(request, "X-Kiv-Content-Range");
    // Every condition must hold: a HEAD carries no body, and a status that is not a number leaves
    // statusOk false. A 206 with "bytes 0-99/100" counts as whole, one with "bytes 50-99/100" does
    // not.
    const bool wholeFile = completed && statusOk
                           && headerText(request, "X-Kiv-Original-Method").toUpper() == QLatin1String("GET")
                           && ((responseStatus == 200 && contentRange.isEmpty())
                               || (responseStatus == 206 && kivsContentRangeCoversWholeFile(contentRange)));
    // Called for partial responses too, with wholeFile false, so that the decision to keep or end
    // the lease stays in one place.
    if (!KivsFileChannelAuth(m_config, m_db).endDownload(leaseId, wholeFile, &err))
        return jsonErr(err, 500);
    return emptyResponse(204);
}

KivsStorageError KivsFileChannelProxy::uploadWriteFailure(const KivsConfig &config, qint64 chunkBytes)
{
    constexpr int kRetryAfterSeconds = 30;
    const QStorageInfo volume(config.dataRoot);
    // bytesAvailable() gives -1 for an invalid volume, so 0 is reported instead of a negative
    // size.
    const qint64 available = volume.isValid() ? volume.bytesAvailable() : 0;
    return KivsStorageErrors::makeError(QStringLiteral("source_storage_space_insufficient"), QStringLiteral("data"),
                                        chunkBytes, available, true, kRetryAfterSeconds);
}
