// The parent's sync pass: every enabled child (a regulator's parks, a park's enterprises) is asked
// for its transfer logs page by page over node mTLS, each row is stored in the cache and each
// child's outcome in its sync status. A child busier than the pass's page limit is recorded as a
// partial success; the next passes ask it for the older tasks from the oldest time stored until
// one ends below the limit.
#include "supervision/kivs_supervision.h"
#include "supervision/kivs_supervision_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_kind.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "nodetrust/kivs_node_auth.h"
#include "nodetrust/kivs_peer_node.h"

#include <QEventLoop>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <atomic>

using namespace kivs_supervision;

namespace {

constexpr int kPullTimeoutMs = 10000;
const QString kPullPath = QStringLiteral("/api/v2/supervision/supervision-logs/supervision-log-pull");
// The wait for a child's answer ended because this node is stopping (the thread running the pass
// was asked to end): the child said nothing, so nothing is recorded about it.
const QString kPullInterrupted = QStringLiteral("supervision_pull_interrupted");

std::atomic<int> g_passesRunning{0};

// Counts a pass for as long as it runs.
struct PassRunning {
    PassRunning() { ++g_passesRunning; }
    ~PassRunning() { --g_passesRunning; }
    PassRunning(const PassRunning &) = delete;
    PassRunning &operator=(const PassRunning &) = delete;
};

QString isoLocal(qint64 seconds)
{
    return kivsLocalTimeText(seconds);
}

} // namespace

bool kivsSupervisionPassRunning()
{
    return g_passesRunning.load() > 0;
}

struct KivsSupervisionService::Child {
    QString nodeId;
    QString corpId;       // the request's corp, else the child's own
    QString displayName;
};

struct KivsSupervisionService::Window {
    qint64 begin = 0;
    qint64 end = 0;
    QString scopeCorpId;
    int pageSize = 100;
    int pageLimit = 20;
    bool regulator = false;
    // A manual pass over the window its request named: it neither uses nor moves the catch-up
    // point an earlier partial pass left.
    bool named = false;
};

QJsonObject KivsSupervisionService::logSync(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    if (!requireSupervisionUser(user, QStringLiteral("supervision:read"), err, status))
        return QJsonObject();
    return syncFromChildren(body, false, err, status);
}

QJsonObject KivsSupervisionService::autoSync(const QJsonObject &body, QString *err, int *status)
{
    if (!m_config.supervision.sync.enabled)
        return QJsonObject{{QStringLiteral("skipped"), true}, {QStringLiteral("reason"), QStringLiteral("supervision_sync_disabled")}};
    return syncFromChildren(body, true, err, status);
}

QJsonObject KivsSupervisionService::syncFromChildren(const QJsonObject &body, bool automatic, QString *err,
                                                     int *status)
{
    const KivsSupervisionRole role = kivsSupervisionRole(m_config);
    if (role != KivsSupervisionRole::Regulator && role != KivsSupervisionRole::Park)
        return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    const PassRunning running;
    const bool regulator = role == KivsSupervisionRole::Regulator;
    const QString childType = regulator ? QStringLiteral("park") : QStringLiteral("enterprise");
    const auto &sync = m_config.supervision.sync;

    Window window;
    window.regulator = regulator;
    window.scopeCorpId = reqAnyString(body, {QStringLiteral("corpId"), QStringLiteral("enterprise")});
    const bool fullHistory = kivsReqBool(body, QStringLiteral("fullHistory"), false);
    window.begin = std::max<qint64>(0, parseTime(kivsReqString(body, QStringLiteral("begin"))));
    window.end = std::max<qint64>(0, parseTime(kivsReqString(body, QStringLiteral("end"))));
    window.named = !automatic && (window.begin > 0 || window.end > 0);
    if (automatic || (!fullHistory && window.begin <= 0 && window.end <= 0))
        window.begin = kivsNowSecs() - qint64(sync.firstSyncDays) * 86400;
    window.pageSize = std::clamp(sync.pageRow, 1, 500);
    window.pageLimit = std::max(1, sync.maxPages);

    QStringList conditions{QStringLiteral("s.node_type=?"), QStringLiteral("s.enabled=1"),
                           QStringLiteral("s.parent_node_id=?")};
    QVariantList binds{childType, m_config.nodeId};
    const QString only = reqAnyString(body, regulator ? QStringList{QStringLiteral("parkNodeId"), QStringLiteral("park"),
                                                                    QStringLiteral("nodeId")}
                                                      : QStringList{QStringLiteral("enterpriseNodeId"),
                                                                    QStringLiteral("enterpriseNode"),
                                                                    QStringLiteral("nodeId")});
    if (!only.isEmpty()) {
        conditions << QStringLiteral("s.node_id=?");
        binds << only;
    }
    if (!regulator && !window.scopeCorpId.isEmpty()) {
        conditions << QStringLiteral("s.corp_id=?");
        binds << window.scopeCorpId;
    }
    QList<Child> children;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT s.node_id, COALESCE(s.corp_id, ''), COALESCE(s.display_name, '') "
                                 "FROM supervision_node s WHERE %1 ORDER BY s.node_id")
                      .arg(conditions.join(QStringLiteral(" AND "))),
                  binds);
        if (!q.ok())
            return kivsFail(err, status,
                            QStringLiteral("supervision_sync_child_query_failed:%1").arg(q.error()), 500);
        while (q.next()) {
            Child c;
            c.nodeId = q.value(0).toString();
            c.corpId = window.scopeCorpId.isEmpty() ? q.value(1).toString() : window.scopeCorpId;
            c.displayName = q.value(2).toString();
            children << c;
        }
    }

    QJsonObject result{{QStringLiteral("role"), m_config.supervision.role},
                       {QStringLiteral("childType"), childType},
                       {QStringLiteral("syncedRows"), 0},
                       {QStringLiteral("success"), QJsonArray()},
                       {QStringLiteral("failed"), QJsonArray()},
                       {QStringLiteral("automatic"), automatic},
                       {QStringLiteral("rangeBegin"), window.begin},
                       {QStringLiteral("rangeEnd"), window.end}};
    for (const Child &child : children) {
        if (!syncChild(child, window, childType, &result, err, status))
            return QJsonObject();
    }
    QString statusErr;
    int statusCode = 200;
    const QJsonObject syncStatus = syncStatusForRequest(body, &statusErr, &statusCode);
    if (!statusErr.isEmpty())
        return kivsFail(err, status, statusErr, statusCode);
    result.insert(QStringLiteral("syncStatus"), syncStatus);
    return result;
}

bool KivsSupervisionService::syncChild(const Child &child, const Window &window, const QString &childType,
                                       QJsonObject *result, QString *err, int *status)
{
    const auto appendTo = [result](const char *list, const QJsonObject &entry) {
        QJsonArray a = result->value(QLatin1String(list)).toArray();
        a.append(entry);
        result->insert(QLatin1String(list), a);
    };
    PeerNodeConfig peer;
    if (!kivsResolvePeerNode(m_config, m_db, child.nodeId, &peer)) {
        const QString code = QStringLiteral("peer_not_available");
        appendTo("failed", QJsonObject{{QStringLiteral("nodeId"), child.nodeId},
                                       {QStringLiteral("displayName"), child.displayName},
                                       {QStringLiteral("err"), code}});
        return recordSyncStatus({child.nodeId, childType, child.corpId, false, 0, window.begin, window.end, code},
                                err, status);
    }

    // A child left partial by an earlier pass is asked for what lies before the oldest task
    // stored then (inclusive: the keyed upserts absorb the repeated second), unless the request
    // named its own window; failed passes since then leave that point where it was. Catching up takes every other pass: the pass after a catch-up pass
    // pulls the newest tasks again, so new tasks and the changes of recent ones keep reaching this
    // node while a long history is walked; it keeps the catch-up point unless it found fewer
    // tasks than its limit, which leaves nothing behind.
    qint64 end = window.end;
    qint64 catchUp = 0;
    bool lastWasCatchUp = false;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT COALESCE(catch_up_point, 0), COALESCE(last_sync_to, 0) FROM "
                                 "supervision_sync_status WHERE child_node_id=? AND child_node_type=? AND "
                                 "scope_corp_id=?"),
                  {child.nodeId, childType, child.corpId});
        if (q.ok() && q.next()) {
            catchUp = q.value(0).toLongLong();
            lastWasCatchUp = q.value(1).toLongLong() > 0;
        }
    }
    const bool catchingUp = !window.named && catchUp > 0 && !lastWasCatchUp && (end <= 0 || catchUp < end);
    if (catchingUp)
        end = catchUp;

    int rows = 0;
    qint64 oldest = 0;
    bool full = false;
    QString childErr;
    for (int pageIdx = 0; pageIdx < window.pageLimit; ++pageIdx) {
        QJsonObject request{{QStringLiteral("pageIdx"), pageIdx}, {QStringLiteral("pageRow"), window.pageSize}};
        if (!child.corpId.isEmpty())
            request.insert(QStringLiteral("corpId"), child.corpId);
        if (window.begin > 0)
            request.insert(QStringLiteral("begin"), isoLocal(window.begin));
        if (end > 0)
            request.insert(QStringLiteral("end"), isoLocal(end));
        QJsonObject data;
        if (!postJsonToPeer(peer, kPullPath, request, &data, &childErr))
            break;
        const QJsonArray page = data.value(QStringLiteral("rows")).toArray();
        for (const QJsonValue &value : page) {
            const QJsonObject row = value.toObject();
            const QString corp = !child.corpId.isEmpty()
                                     ? child.corpId
                                     : reqAnyString(row, {QStringLiteral("corpId"), QStringLiteral("enterprise")});
            const bool stored =
                window.regulator
                    ? upsertCachedLogRow(row, child.nodeId, child.displayName,
                                         reqAnyString(row, {QStringLiteral("enterpriseNodeId"), QStringLiteral("srcNode"),
                                                            QStringLiteral("sourceNodeId")}),
                                         reqAnyString(row, {QStringLiteral("enterpriseName")}), corp, err, status)
                    : upsertCachedLogRow(row, QString(), QString(), child.nodeId, child.displayName, corp, err,
                                         status);
            if (!stored) {
                qWarning("supervision sync stopped child=%s code=%s", qUtf8Printable(child.nodeId),
                         qUtf8Printable(err ? *err : QString()));
                return false;
            }
            const qint64 createdAt = reqAnyInteger(row, {QStringLiteral("createdAt")}, 0);
            if (createdAt > 0 && (oldest == 0 || createdAt < oldest))
                oldest = createdAt;
        }
        rows += int(page.size());
        result->insert(QStringLiteral("syncedRows"), result->value(QStringLiteral("syncedRows")).toInt() + int(page.size()));
        if (page.size() < window.pageSize)
            break;
        full = pageIdx + 1 == window.pageLimit;
    }

    if (childErr == kPullInterrupted) {
        // The pass ends here: this child and the ones not yet asked keep their status as it was
        // (a catch-up resumes from the same point after the restart, no retry is counted); the
        // rows stored from earlier pages stay, and the next pass asks for them again.
        return kivsFailed(err, status, QStringLiteral("supervision_sync_interrupted"), 503);
    }
    if (!childErr.isEmpty()) {
        qWarning("supervision sync child failed child=%s code=%s", qUtf8Printable(child.nodeId),
                 qUtf8Printable(childErr));
        appendTo("failed", QJsonObject{{QStringLiteral("nodeId"), child.nodeId},
                                       {QStringLiteral("displayName"), child.displayName},
                                       {QStringLiteral("err"), childErr}});
        return recordSyncStatus({child.nodeId, childType, child.corpId, false, rows, window.begin, end, childErr}, err,
                                status);
    }
    QJsonObject entry{{QStringLiteral("nodeId"), child.nodeId},
                      {QStringLiteral("displayName"), child.displayName},
                      {QStringLiteral("rows"), rows}};
    // A full pass over the newest tasks with a catch-up under way keeps its point: what it stored
    // is newer than that point, and what lies between was stored before.
    const bool keepPoint = window.named || (full && catchUp > 0 && !catchingUp);
    const qint64 watermark = keepPoint ? catchUp : full ? std::max<qint64>(oldest, 1) : 0;
    if (full)
        entry.insert(QStringLiteral("partial"), true);
    appendTo("success", entry);
    return recordSyncStatus({child.nodeId, childType, child.corpId, true, rows, window.begin, end, QString(), watermark},
                            err, status);
}

bool KivsSupervisionService::postJsonToPeer(const PeerNodeConfig &peer, const QString &path, const QJsonObject &object,
                                            QJsonObject *data, QString *err) const
{
    QNetworkRequest request(QUrl(kivsPeerApiUrl(peer.apiBase, path), QUrl::TolerantMode));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    const KivsNodeAuth auth(m_config);
    if (!auth.applyOutboundAuth(peer, &request, err))
        return false;
    QNetworkAccessManager manager;
    KivsNodeAuth::configureOutboundTransport(&manager);
    auth.armOutboundTlsVerification(peer, &manager);
    QNetworkReply *reply = manager.post(request, QJsonDocument(object).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    timer.start(kPullTimeoutMs);
    if (!reply->isFinished())
        loop.exec();
    if (!reply->isFinished()) {
        // A thread asked to end stops its event loops, this wait too: that is no timeout of the
        // child's.
        const bool stopping = QThread::currentThread()->isInterruptionRequested();
        reply->abort();
        delete reply;
        kivsSetErr(err, stopping ? kPullInterrupted : QStringLiteral("supervision_pull_timeout"));
        return false;
    }
    timer.stop();
    const int httpStatus = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    const bool networkError = reply->error() != QNetworkReply::NoError;
    const QByteArray body = reply->readAll();
    if (!auth.verifyReachedPeerTls(peer, reply, httpStatus, err)) {
        delete reply;
        return false;
    }
    delete reply;
    if (httpStatus < 200 || httpStatus > 299 || networkError) {
        kivsSetErr(err, QStringLiteral("supervision_pull_http_%1").arg(httpStatus));
        return false;
    }
    const QJsonDocument doc = QJsonDocument::fromJson(body);
    if (!doc.isObject()) {
        kivsSetErr(err, QStringLiteral("supervision_pull_bad_response"));
        return false;
    }
    const QJsonObject answer = doc.object();
    if (answer.contains(QStringLiteral("err"))) {
        const QJsonValue e = answer.value(QStringLiteral("err"));
        kivsSetErr(err, e.isString() ? e.toString() : QStringLiteral("supervision_pull_error"));
        return false;
    }
    if (data)
        *data = answer.value(QStringLiteral("data")).toObject();
    return true;
}
