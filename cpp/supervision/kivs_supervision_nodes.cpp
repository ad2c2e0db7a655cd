// The supervision gates, the shared request readers and the child registry: a regulator's parks
// and a park's enterprises in supervision_node, each with the node_peer row that holds its
// address (the node administration's row, written through kivsRegisterPeerNodeAddress). The
// registry writes a child and its peer row in one write transaction, the peer after the child, so
// a refused registration or change leaves the peer as it was.
#include "supervision/kivs_supervision.h"
#include "supervision/kivs_supervision_internal.h"

#include "admin/kivs_admin_nodes.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_time.h"
#include "base/kivs_task_endpoint.h"
#include "db/kivs_db.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "permission/kivs_permission_check.h"

#include <QJsonArray>

namespace kivs_supervision {

// Tries the keys in order and returns the first usable text, so the position in the list is the
// precedence. Booleans, nulls, arrays and objects are skipped, and so is a text that reads as
// empty: with {"nodeId":"","id":"p1"} and the node id keys the result is p1. The default is
// returned as it is when no key yields anything.
QString reqAnyString(const QJsonObject &body, const QStringList &keys, const QString &def)
{
    for (const QString &key : keys) {
        const QJsonValue v = body.value(key);
        if (!v.isString() && !v.isDouble())
            continue;
        const QString text = kivsReqString(body, key);
        if (!text.isEmpty())
            return text;
    }
    return def;
}

// A number and a string are treated differently. The first key holding a JSON number settles the
// result, while a string that is not a whole decimal number lets the search go on: " 42 " gives
// 42, "42s" moves to the next key.
qint64 reqAnyInteger(const QJsonObject &body, const QStringList &keys, qint64 def)
{
    for (const QString &key : keys) {
        const QJsonValue v = body.value(key);
        // The default goes along because this return ends the search; later keys are not tried,
        // whatever kivsReqInt64 makes of the number.
        if (v.isDouble())
            return kivsReqInt64(body, key, def);
        if (v.isString()) {
            bool ok = false;
            const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
            if (ok)
                return n;
        }
    }
    return def;
}

int pageRowFrom(const QJsonObject &body, QString *err)
{
    return ::pageRowFrom(body, 500, err, 25);
}

qint64 parseTime(const QString &text)
{
    return kivsParseLocalTime(text);
}

// Keeps a failed lookup apart from an unknown corp: a negative tenant id is a database error and
// answers 500, zero means that no tenant was found and answers 400. Merging the two would blame
// the request for a database fault.
bool corpExists(QSqlDatabase db, const QString &corpId, QString *err, int *status)
{
    QString dbErr;
    const qint64 tenantId = kivsAnyTenantId(db, corpId, &dbErr);
    if (tenantId < 0)
        return kivsFailed(err, status, QStringLiteral("supervision_corp_lookup_failed:%1").arg(dbErr), 500);
    if (tenantId == 0)
        return kivsFailed(err, status, QStringLiteral("supervision_corp_not_found"), 400);
    return true;
}

QString receiverPartyOf(const QString &receiverType, const QString &receiverNode)
{
    return receiverParty(receiverType, QString(), receiverNode);
}

// Adds one parenthesised OR group, so it can be joined to other conditions with AND without
// changing their meaning. Column names and fileTest go into the SQL text unescaped and must
// therefore be fixed text from the code; only the keyword is bound.
void addKeywordFilter(QStringList *conditions, QVariantList *binds, const QString &kw, const QStringList &columns,
                      const QString &fileTest)
{
    if (kw.isEmpty())
        return;
    QStringList likes;
    for (const QString &column : columns)
        likes << column + QStringLiteral(" LIKE ? ESCAPE '\\'");
    // fileTest has to arrive with one parenthesis still open, as in "EXISTS(SELECT 1 FROM t WHERE
    // t.name": the bracket after the ESCAPE clause closes it.
    likes << fileTest + QStringLiteral(" LIKE ? ESCAPE '\\')");
    *conditions << QStringLiteral("(%1)").arg(likes.join(QStringLiteral(" OR ")));
    // One bind per placeholder, counted from likes so that the file test is included: two columns
    // make three LIKE terms and three binds.
    const QString pattern = kivsLikePattern(kw);
    for (int i = 0; i < likes.size(); ++i)
        *binds << pattern;
}

// Both bounds are inclusive and independent, and one that parses to zero or less adds nothing, so
// a request with only a begin has no upper limit. Placeholders are positional: a caller has to
// append its own conditions and binds in the same order.
void addTimeRange(QStringList *conditions, QVariantList *binds, const QJsonObject &body, const QString &column)
{
    const qint64 begin = parseTime(kivsReqString(body, QStringLiteral("begin")));
    const qint64 end = parseTime(kivsReqString(body, QStringLiteral("end")));
    if (begin > 0) {
        *conditions << column + QStringLiteral(">=?");
        *binds << begin;
    }
    if (end > 0) {
        *conditions << column + QStringLiteral("<=?");
        *binds << end;
    }
}

QJsonObject emptyPage(int pageIdx, int pageRow)
{
    return kivsPageData(0, pageIdx, pageRow, QJsonArray());
}

} // namespace kivs_supervision

using namespace kivs_supervision;

namespace {

constexpr int kWriteAttempts = 5;

// The order is the precedence used by reqAnyString: a body with both nodeId "a" and id "b" means
// "a". Add, change and delete share this list, so they accept the same spellings.
const QStringList kNodeIdKeys{QStringLiteral("nodeId"), QStringLiteral("node"), QStringLiteral("id")};
const QStringList kAddressKeys{QStringLiteral("addr"), QStringLiteral("apiBase"), QStringLiteral("address"),
                               QStringLiteral("url")};
const QStringList kDisplayNameKeys{QStringLiteral("displayName"), QStringLiteral("name")};
const QStringList kCorpKeys{QStringLiteral("corpId"), QStringLiteral("enterprise")};

// What a create or change request says about a child.
struct ChildRequest {
    QString nodeId;
    QString address;
    QString displayName;
    // Stored for an enterprise child only; for a park the column is written as NULL.
    QString corpId;
    bool enabled = true;
};

// Rejects nothing: a missing node id, address or corp stays empty for the later checks. Since
// nodeMod writes every field it gets from here, a change that omits displayName sets the name to
// the node id, and one that omits enabled switches the child on.
ChildRequest readChildRequest(const QJsonObject &body)
{
    ChildRequest r;
    r.nodeId = reqAnyString(body, kNodeIdKeys);
    r.address = reqAnyString(body, kAddressKeys);
    r.displayName = reqAnyString(body, kDisplayNameKeys, r.nodeId);
    r.corpId = reqAnyString(body, kCorpKeys);
    r.enabled = kivsReqBool(body, QStringLiteral("enabled"), true);
    return r;
}

// Built from the request values, without reading the row back, so it belongs after a successful
// commit.
QJsonObject childAnswer(const ChildRequest &r, const QString &nodeType)
{
    return QJsonObject{{QStringLiteral("nodeId"), r.nodeId},
                       {QStringLiteral("nodeType"), nodeType},
                       {QStringLiteral("corpId"), r.corpId},
                       {QStringLiteral("displayName"), r.displayName},
                       {QStringLiteral("enabled"), r.enabled}};
}

bool isEnterprise(const QString &nodeType)
{
    return nodeType == QLatin1String("enterprise");
}

// What a create or change needs before it writes: a node id, and for an enterprise an existing
// corp.
bool checkChildRequest(QSqlDatabase db, const QString &managed, const ChildRequest &r, QString *err, int *status)
{
    if (r.nodeId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("bad_supervision_node_request"), 400);
    if (isEnterprise(managed) && r.corpId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_corp_id"), 400);
    // The corp lookup runs for enterprises only; for a park the expression is already true and the
    // database is not asked. corpExists fills err and status itself.
    return !isEnterprise(managed) || corpExists(db, r.corpId, err, status);
}

} // namespace

// The match is exact and case-sensitive, and any other text, "Park" included, counts as None.
KivsSupervisionRole kivsSupervisionRole(const KivsConfig &config)
{
    const QString &role = config.supervision.role;
    if (role == QLatin1String("regulator"))
        return KivsSupervisionRole::Regulator;
    if (role == QLatin1String("park"))
        return KivsSupervisionRole::Park;
    if (role == QLatin1String("enterprise"))
        return KivsSupervisionRole::Enterprise;
    return KivsSupervisionRole::None;
}

// Writes to the log and changes nothing. The notes concern being pulled by a parent, so the
// regulator, whose place is above the parks, gets none.
void kivsLogSupervisionStartupNotes(const KivsConfig &config)
{
    const KivsSupervisionRole role = kivsSupervisionRole(config);
    if (role != KivsSupervisionRole::Park && role != KivsSupervisionRole::Enterprise)
        return;
    const KivsConfig::Supervision &s = config.supervision;
    if (s.parentNodeIds.isEmpty()) {
        // The wording tells a setting that is present but empty from one that is absent; the
        // effect described is the same.
        qWarning("supervision role %s with %s supervision.parentNodeIds: no node may pull this node's supervision "
                 "logs; list the parent's node id there to allow it",
                 qUtf8Printable(s.role), s.parentNodeIdsSet ? "an empty" : "no");
        return;
    }
    qInfo("supervision role %s: only the parent nodes %s (supervision.parentNodeIds) may pull this node's supervision "
          "logs",
          qUtf8Printable(s.role), qUtf8Printable(s.parentNodeIds.join(QStringLiteral(", "))));
}

KivsSupervisionService::KivsSupervisionService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Names the kind of child one level below this node's role. An empty result is the refusal, with
// err and status already filled, so callers test isEmpty() and return without setting an error of
// their own.
QString KivsSupervisionService::managedNodeType(QString *err, int *status) const
{
    switch (kivsSupervisionRole(m_config)) {
    case KivsSupervisionRole::Regulator:
        return QStringLiteral("park");
    case KivsSupervisionRole::Park:
        return QStringLiteral("enterprise");
    // An enterprise has the feature switched on but no level below it, hence a refusal different
    // from supervision_disabled.
    case KivsSupervisionRole::Enterprise:
        kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
        return QString();
    case KivsSupervisionRole::None:
        break;
    }
    // Reached for None, which also covers a role text that kivsSupervisionRole does not recognise.
    kivsFailed(err, status, QStringLiteral("supervision_disabled"), 403);
    return QString();
}

// The role is tested before the permission, so a node with the role "none" answers
// supervision_disabled whatever the user may do. Success sets the status to 200, which later code
// keeps unless it fails.
bool KivsSupervisionService::requireSupervisionUser(const AuthUser &user, const QString &permissionKey, QString *err,
                                                    int *status) const
{
    if (m_config.supervision.role == QLatin1String("none"))
        return kivsFailed(err, status, QStringLiteral("supervision_disabled"), 403);
    QString why;
    // A reason given by the permission check replaces the general permission_denied; the status is
    // 403 either way.
    if (!kivsHasPermission(m_config, m_db, user, permissionKey, &why))
        return kivsFailed(err, status, why.isEmpty() ? QStringLiteral("permission_denied") : why, 403);
    kivsSetStatus(status, 200);
    return true;
}

// Permission comes first, then the role, so a user without supervision:manage learns nothing about
// which children this node manages. The result follows managedNodeType: empty means refused, with
// the error set.
QString KivsSupervisionService::manageGate(const AuthUser &user, QString *err, int *status) const
{
    if (!requireSupervisionUser(user, QStringLiteral("supervision:manage"), err, status))
        return QString();
    return managedNodeType(err, status);
}

// Runs inside the write transaction opened by nodeAdd or nodeMod and never ends it: on false the
// caller must roll back. A known peer passes with no address or the same one, and a different one
// gives 409. An unknown peer needs an address, otherwise 400, and is then registered.
bool KivsSupervisionService::ensureNodePeer(const QString &nodeId, const QString &endpoint, QString *err, int *status)
{
    KivsSql found(m_db, QStringLiteral("SELECT api_base FROM node_peer WHERE node_id=?"), {nodeId});
    if (!found.ok())
        return kivsFailed(err, status, QStringLiteral("supervision_peer_lookup_failed:%1").arg(found.error()), 500);
    // The comparison is on exact text, so an address that differs from the stored one by a
    // trailing slash counts as a conflict.
    if (found.next()) {
        // A peer's address belongs to the peer-node administration (with its pinned certificate):
        // a supervision request may name it again, never change it.
        if (endpoint.isEmpty() || endpoint == found.value(0).toString())
            return true;
        return kivsFailed(err, status, QStringLiteral("supervision_peer_address_conflict"), 409);
    }
    // Ends the read before the registration uses the same connection.
    found.finish();
    if (endpoint.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_node_address"), 400);
    QString dbErr;
    if (!kivsRegisterPeerNodeAddress(m_db, nodeId, endpoint, kivsNowSecs(), &dbErr))
        return kivsFailed(err, status, QStringLiteral("supervision_peer_insert_failed:%1").arg(dbErr), 500);
    return true;
}

// Every check that needs no write comes before the transaction, so a refused request never opens
// one. After that the order is child, peer, commit, and each failure in between rolls back.
QJsonObject KivsSupervisionService::nodeAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    const QString managed = manageGate(user, err, status);
    if (managed.isEmpty())
        return QJsonObject();
    // nodeType is optional and defaults to the managed type; if it is sent it must match, so a
    // park that is asked to add a "park" answers 403.
    if (kivsReqString(body, QStringLiteral("nodeType"), managed) != managed)
        return kivsFail(err, status, QStringLiteral("bad_supervision_node_type"), 403);
    const ChildRequest r = readChildRequest(body);
    if (!checkChildRequest(m_db, managed, r, err, status))
        return QJsonObject();

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("supervision_node_tx_begin_failed"), kWriteAttempts))
        return kivsFail(err, status, txErr, 500);
    const qint64 now = kivsNowSecs();
    // parent_node_id is this node's own id. Change, delete and search all filter on it, so a row
    // written with another parent would be out of their reach.
    KivsSql insert(m_db,
                   QStringLiteral("INSERT INTO supervision_node(node_id, node_type, parent_node_id, corp_id, "
                                  "display_name, enabled, created_at, updated_at) VALUES(?,?,?,?,?,?,?,?)"),
                   {r.nodeId, managed, m_config.nodeId, isEnterprise(managed) ? QVariant(r.corpId) : QVariant(),
                    r.displayName, r.enabled ? 1 : 0, now, now});
    if (!insert.ok()) {
        // Copied before the rollback because the text is still needed afterwards to choose the
        // answer.
        const QString dbErr = insert.error();
        m_db.rollback();
        // A duplicate is recognised by the word UNIQUE in the database's error text, in any letter
        // case. Everything else, another broken constraint included, answers 500.
        if (dbErr.contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return kivsFail(err, status, QStringLiteral("supervision_node_exists"), 409);
        return kivsFail(err, status, QStringLiteral("supervision_node_insert_failed:%1").arg(dbErr), 500);
    }
    // ensureNodePeer has already set the error; the rollback takes back the child inserted above.
    if (!ensureNodePeer(r.nodeId, r.address, err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("supervision_node_commit_failed")))
        return kivsFail(err, status, txErr, 500);
    // Logged after the commit, so the line never names a child that was not stored.
    qInfo("supervision child added node=%s type=%s corp=%s", qUtf8Printable(r.nodeId), qUtf8Printable(managed),
          qUtf8Printable(r.corpId));
    kivsSetStatus(status, 200);
    return childAnswer(r, managed);
}

// One statement does the work, so no transaction is opened. No call here touches node_peer, and as
// long as the peer row exists nodeAdd accepts the same id again without an address.
QJsonObject KivsSupervisionService::nodeDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    const QString managed = manageGate(user, err, status);
    if (managed.isEmpty())
        return QJsonObject();
    const QString nodeId = reqAnyString(body, kNodeIdKeys);
    if (nodeId.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_supervision_node_request"), 400);
    // All three conditions must hold, which limits the delete to this node's own children of the
    // managed type.
    KivsSql del(m_db,
                QStringLiteral("DELETE FROM supervision_node WHERE node_id=? AND node_type=? AND parent_node_id=?"),
                {nodeId, managed, m_config.nodeId});
    if (!del.ok())
        return kivsFail(err, status, QStringLiteral("supervision_node_delete_failed:%1").arg(del.error()), 500);
    // The number of deleted rows is not looked at: an id that matched nothing gets this same
    // answer. The status is still the 200 set by the gate.
    return QJsonObject{{QStringLiteral("nodeId"), nodeId}, {QStringLiteral("nodeType"), managed}};
}

// Only name, corp and enabled flag can change; node id, type and parent serve to find the row. A
// new address for a known peer is refused by ensureNodePeer, which undoes the whole change.
QJsonObject KivsSupervisionService::nodeMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status)
{
    const QString managed = manageGate(user, err, status);
    if (managed.isEmpty())
        return QJsonObject();
    const ChildRequest r = readChildRequest(body);
    if (!checkChildRequest(m_db, managed, r, err, status))
        return QJsonObject();

    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("supervision_node_tx_begin_failed"), kWriteAttempts))
        return kivsFail(err, status, txErr, 500);
    KivsSql update(m_db,
                   QStringLiteral("UPDATE supervision_node SET display_name=?, corp_id=?, enabled=?, updated_at=? "
                                  "WHERE node_id=? AND node_type=? AND parent_node_id=?"),
                   {r.displayName, isEnterprise(managed) ? QVariant(r.corpId) : QVariant(), r.enabled ? 1 : 0,
                    kivsNowSecs(), r.nodeId, managed, m_config.nodeId});
    if (!update.ok()) {
        const QString dbErr = update.error();
        m_db.rollback();
        return kivsFail(err, status, QStringLiteral("supervision_node_update_failed:%1").arg(dbErr), 500);
    }
    // No row matched, so the id is unknown, of another type or under another parent; all three
    // give the same 404.
    if (update.rows() < 1) {
        m_db.rollback();
        return kivsFail(err, status, QStringLiteral("supervision_node_not_found"), 404);
    }
    // The address is optional in a change. Without the emptiness test, a child with no peer row
    // would be refused with missing_node_address although only its name was to change.
    if (!r.address.isEmpty() && !ensureNodePeer(r.nodeId, r.address, err, status)) {
        m_db.rollback();
        return QJsonObject();
    }
    if (!kivsCommitOrRollback(m_db, &txErr, QStringLiteral("supervision_node_commit_failed")))
        return kivsFail(err, status, txErr, 500);
    kivsSetStatus(status, 200);
    return childAnswer(r, managed);
}

// Counts first, then reads one page. Both queries share the same condition text and binds, so the
// total always describes the filter the rows came from. It asks for the manage permission although
// it only reads.
QJsonObject KivsSupervisionService::nodeSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                            int *status) const
{
    const QString managed = manageGate(user, err, status);
    if (managed.isEmpty())
        return QJsonObject();
    QString pageErr;
    // Both readers report into pageErr, which is tested once after them.
    const int pageIdx = pageIdxFrom(body, &pageErr);
    const int pageRow = pageRowFrom(body, &pageErr);
    if (!pageErr.isEmpty())
        return kivsFail(err, status, pageErr, 400);

    // The prefixes s and p are the table aliases of both queries below; renaming one there means
    // changing the conditions here.
    QStringList conditions{QStringLiteral("s.node_type=?"), QStringLiteral("s.parent_node_id=?")};
    QVariantList binds{managed, m_config.nodeId};
    const QString kw = kivsReqString(body, QStringLiteral("kw"));
    if (!kw.isEmpty()) {
        conditions << QStringLiteral("(s.node_id LIKE ? ESCAPE '\\' OR s.display_name LIKE ? ESCAPE '\\' OR "
                                     "COALESCE(s.corp_id, '') LIKE ? ESCAPE '\\' OR COALESCE(p.api_base, '') LIKE ? "
                                     "ESCAPE '\\')");
        // Four placeholders above, so the pattern is bound four times.
        const QString pattern = kivsLikePattern(kw);
        binds << pattern << pattern << pattern << pattern;
    }
    const QString where = conditions.join(QStringLiteral(" AND "));
    // The count needs the join as well, since the keyword condition may name p.api_base. The LEFT
    // JOIN keeps children that have no peer row.
    KivsSql count(m_db,
                  QStringLiteral("SELECT COUNT(*) FROM supervision_node s LEFT JOIN node_peer p ON p.node_id=s.node_id "
                                 "WHERE %1")
                      .arg(where),
                  binds);
    if (!count.ok() || !count.next())
        return kivsFail(err, status, QStringLiteral("supervision_node_count_failed:%1").arg(count.error()), 500);
    const int total = count.value(0).toInt();
    count.finish();
    // The sort on type and node id keeps the pages in a steady order. LIMIT and OFFSET come last
    // in the text, so their binds follow the filter's. Pages count from zero: pageIdx 3 with 25
    // rows skips 75, and the product is taken in 64 bits so that a large pageIdx does not
    // overflow.
    KivsSql page(m_db,
                 QStringLiteral("SELECT s.node_id, s.node_type, COALESCE(s.corp_id, ''), COALESCE(s.display_name, ''), "
                                "s.enabled, COALESCE(p.api_base, ''), COALESCE(s.parent_node_id, ''), s.created_at, "
                                "s.updated_at FROM supervision_node s LEFT JOIN node_peer p ON p.node_id=s.node_id "
                                "WHERE %1 ORDER BY s.node_type, s.node_id LIMIT ? OFFSET ?")
                     .arg(where),
                 binds + QVariantList{pageRow, qint64(pageIdx) * pageRow});
    if (!page.ok())
        return kivsFail(err, status, QStringLiteral("supervision_node_query_failed:%1").arg(page.error()), 500);
    QJsonArray rows;
    while (page.next()) {
        // Sent under both addr and apiBase, two of the names that kAddressKeys accepts, so a row
        // can be sent back in a change request; empty if the child has no peer row.
        const QString address = page.value(5).toString();
        rows.append(QJsonObject{{QStringLiteral("id"), page.value(0).toString()},
                                {QStringLiteral("nodeId"), page.value(0).toString()},
                                {QStringLiteral("nodeType"), page.value(1).toString()},
                                {QStringLiteral("corpId"), page.value(2).toString()},
                                {QStringLiteral("displayName"), page.value(3).toString()},
                                {QStringLiteral("enabled"), page.value(4).toInt() == 1},
                                {QStringLiteral("addr"), address},
                                {QStringLiteral("apiBase"), address},
                                {QStringLiteral("parentNodeId"), page.value(6).toString()},
                                {QStringLiteral("createdAt"), page.value(7).toLongLong()},
                                {QStringLiteral("updatedAt"), page.value(8).toLongLong()}});
    }
    QJsonObject answer = kivsPageData(total, pageIdx, pageRow, rows);
    answer.insert(QStringLiteral("role"), m_config.supervision.role);
    answer.insert(QStringLiteral("managedNodeType"), managed);
    return answer;
}
