// Recipient, user and node lookups of task creation, the profile snapshots frozen on recipient
// rows, the per-user visibility rows and the overseas filing check.
#include "task/kivs_task.h"

#include "admin/kivs_admin_task_hide.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"

#include <QDateTime>

// Never reports an error: a failed query, an unknown user and an empty display text all give the
// trimmed name back. A blank name gives an empty string without a query. The status is not
// checked, so a user who is not active still resolves.
QString userDisplayForUsername(QSqlDatabase db, qint64 tenantId, const QString &username)
{
    const QString name = username.trimmed();
    if (name.isEmpty())
        return QString();
    KivsSql q(db, QStringLiteral("SELECT username, COALESCE(display_name, '') FROM app_user WHERE tenant_id=? AND username=? "
                                 "LIMIT 1"),
              {tenantId, name});
    if (q.ok() && q.next()) {
        const QString text = userDisplayText(q.value(0).toString(), q.value(1).toString());
        if (!text.isEmpty())
            return text;
    }
    return name;
}

// Without a user row, or when the query fails, the snapshot holds only the trimmed username and
// the same text as displayText; name, department and title are then absent, not empty. A blank
// name gets just an empty username.
QJsonObject userProfileSnapshotForUsername(QSqlDatabase db, qint64 tenantId, const QString &username)
{
    const QString name = username.trimmed();
    QJsonObject snapshot{{QStringLiteral("username"), name}};
    if (name.isEmpty())
        return snapshot;
    // The status conditions stand in the joins, not in WHERE, so a user without an active profile
    // or department still yields a row, with empty strings there. The department hangs on the
    // profile: no active profile means no department either.
    KivsSql q(db,
              QStringLiteral("SELECT u.username, COALESCE(u.display_name, ''), COALESCE(d.name, ''), "
                             "COALESCE(p.title_name, '') FROM app_user u "
                             "LEFT JOIN user_org_profile p ON p.tenant_id=u.tenant_id AND p.user_id=u.id AND p.status=0 "
                             "LEFT JOIN org_department d ON d.tenant_id=u.tenant_id AND d.department_id=p.department_id "
                             "AND d.status=0 "
                             "WHERE u.tenant_id=? AND u.username=? ORDER BY u.id LIMIT 1"),
              {tenantId, name});
    if (!q.ok() || !q.next()) {
        snapshot.insert(QStringLiteral("displayText"), name);
        return snapshot;
    }
    const QString stored = q.value(0).toString();
    const QString display = q.value(1).toString();
    // Replaces the caller's spelling, inserted above, with the one stored in the row.
    snapshot.insert(QStringLiteral("username"), stored);
    snapshot.insert(QStringLiteral("name"), display);
    snapshot.insert(QStringLiteral("displayText"), userDisplayText(stored, display));
    snapshot.insert(QStringLiteral("department"), q.value(2).toString());
    snapshot.insert(QStringLiteral("title"), q.value(3).toString());
    return snapshot;
}

// An enabled entry in the configuration settles it without a query. A disabled one does not end
// the search: the node_peer row can still admit the node. False with err untouched means unknown
// or disabled; only a failed lookup sets err.
bool peerExists(const KivsConfig &config, QSqlDatabase db, const QString &nodeId, QString *err)
{
    for (const PeerNodeConfig &peer : config.peers) {
        if (peer.nodeId == nodeId && peer.enabled)
            return true;
    }
    KivsSql q(db, QStringLiteral("SELECT enabled FROM node_peer WHERE node_id=? LIMIT 1"), {nodeId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("peer_lookup_failed:%1").arg(q.error()));
        return false;
    }
    if (!q.next())
        return false;
    bool ok = false;
    // The conversion runs before ok is read, so NULL, text that is no number and any number but 1
    // count as disabled.
    return q.value(0).toLongLong(&ok) == 1 && ok;
}

// The single-name fields are a fallback, not an addition: they count only when the array yields no
// names.
QJsonArray approverUsernamesFor(const QJsonObject &body)
{
    QJsonArray names = stringArray(body, QStringLiteral("approverUsernames"));
    const QString single = kivsReqStringChain(body, QStringLiteral("approverUsername"), QStringLiteral("approver"));
    if (names.isEmpty() && !single.isEmpty())
        names.append(single);
    return names;
}

// The first entry matching both user and node wins, ignoring case and outer spaces: " Bob " at
// "NODE1" matches "bob" at "node1". It is returned as the client sent it; no match gives an empty
// object.
QJsonObject requestedRecipientSnapshot(const QJsonObject &body, const QString &username, const QString &nodeId)
{
    const QString wantedUser = username.trimmed().toLower();
    const QString wantedNode = nodeId.trimmed().toLower();
    for (const QJsonValue &v : body.value(QStringLiteral("recipientSnapshots")).toArray()) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        const QString user = kivsReqStringChain(o, QStringLiteral("username"), QStringLiteral("dstUser")).trimmed().toLower();
        const QString node = kivsReqStringChain(o, QStringLiteral("dstNode"), QStringLiteral("node")).trimmed().toLower();
        if (user == wantedUser && node == wantedNode)
            return o;
    }
    return QJsonObject();
}

bool destinationNodeVisibleForTenant(QSqlDatabase db, const KivsConfig &config, qint64 tenantId,
                                     const QString &nodeId, QString *err)
{
    // Outside multi-tenant mode, and for this node itself, no visibility row is needed. The node
    // id is compared exactly, case included.
    if (config.tenant.mode != KivsTenantMode::Multi || nodeId == config.nodeId)
        return true;
    KivsSql q(db,
              QStringLiteral("SELECT 1 FROM tenant_node_visibility WHERE tenant_id=? AND node_id=? AND visible=1 LIMIT 1"),
              {tenantId, nodeId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("tenant_node_visibility_lookup_failed:%1").arg(q.error()));
        return false;
    }
    // A missing row and one with visible other than 1 refuse alike, so a node must be opened to a
    // tenant explicitly.
    if (q.next())
        return true;
    kivsSetErr(err, QStringLiteral("tenant_node_not_visible"));
    return false;
}

bool ensureTaskUserVisibility(QSqlDatabase db, const QString &corpId, qint64 tenantId, qint64 taskPk, qint64 userId,
                              const QString &side, qint64 now, QString *err)
{
    return kivsShowTaskToUser(db, corpId, tenantId, taskPk, userId, side, now, err);
}

// A user whose status is not 0 gets the same error as an unknown one. The name is used as passed,
// without trimming.
bool KivsTaskService::activeUserExists(qint64 tenantId, const QString &username, QString *err) const
{
    KivsSql q(m_db, QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0"),
              {tenantId, username});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("user_lookup_failed:%1").arg(q.error()));
        return false;
    }
    if (q.next())
        return true;
    kivsSetErr(err, QStringLiteral("dst_user_not_found"));
    return false;
}

// filingId is both input and output and must not be null. True with an empty id means no filing is
// needed; that clears even an id the sender named.
bool filingForOverseasTargetNode(QSqlDatabase db, qint64 tenantId, const QString &targetNode, QString *filingId,
                                 QString *err, int *status)
{
    if (targetNode.isEmpty()) {
        filingId->clear();
        return true;
    }
    {
        KivsSql q(db, QStringLiteral("SELECT overseas FROM node_peer WHERE node_id=? AND enabled=1 LIMIT 1"), {targetNode});
        if (!q.ok()) {
            kivsFail(err, status, QStringLiteral("target_node_overseas_lookup_failed:%1").arg(q.error()), 500);
            return false;
        }
        if (!q.next()) {
            kivsFail(err, status, QStringLiteral("target_node_not_found"), 404);
            return false;
        }
        // A NULL overseas value reads as 0 and so counts as not overseas.
        if (q.value(0).toLongLong() == 0) {
            filingId->clear();
            return true;
        }
    }
    // One reading of the clock serves both bounds, which are inclusive: a record valid from 100
    // until 200 counts at 100 and at 200, not at 201. A NULL bound is open.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // A record counts only while it is active and within its validity dates, whether the sender
    // names it or it is chosen here.
    const QString inForce = QStringLiteral("tenant_id=? AND status='active' AND (valid_from IS NULL OR valid_from<=?) "
                                           "AND (valid_until IS NULL OR valid_until>=?)");
    if (!filingId->isEmpty()) {
        // The bound values follow the placeholders: tenant and twice the time for the shared
        // condition, then the id. An expired record gives the same 404 as an unknown one.
        KivsSql q(db, QStringLiteral("SELECT 1 FROM filing_record WHERE %1 AND filing_id=? LIMIT 1").arg(inForce),
                  {tenantId, now, now, *filingId});
        if (!q.ok()) {
            kivsFail(err, status, QStringLiteral("filing_lookup_failed:%1").arg(q.error()), 500);
            return false;
        }
        if (!q.next()) {
            kivsFail(err, status, QStringLiteral("filing_not_found"), 404);
            return false;
        }
        return true;
    }
    // Two rows are enough to tell one record from several. The newest is not preferred: a single
    // record is taken, none or two end in a 409 with different codes, so the sender has to choose.
    KivsSql q(db,
              QStringLiteral("SELECT filing_id FROM filing_record WHERE %1 ORDER BY created_at DESC, id DESC LIMIT 2")
                  .arg(inForce),
              {tenantId, now, now});
    if (!q.ok()) {
        kivsFail(err, status, QStringLiteral("active_filing_lookup_failed:%1").arg(q.error()), 500);
        return false;
    }
    QStringList found;
    while (q.next())
        found.append(q.value(0).toString());
    if (found.size() == 1) {
        *filingId = found.first();
        return true;
    }
    kivsFail(err, status,
             found.isEmpty() ? QStringLiteral("overseas_filing_required")
                             : QStringLiteral("overseas_filing_selection_required"),
             409);
    return false;
}
