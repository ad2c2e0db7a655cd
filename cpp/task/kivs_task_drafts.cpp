// Saved send forms of one user on this node.
#include "task/kivs_task_drafts.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_sql.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QUuid>

namespace {

// Scope is part of a draft's identity, so one draftId in two scopes means two drafts. Saving,
// reading, listing and deleting all get this default through scopeOf, so a draft saved without a
// scope is found again without one.
const QString kDefaultScope = QStringLiteral("sendAdd");

// A member as draft text: a string trimmed, a number as its 64-bit integer text, else `def`
// (a present but blank string is empty text, not the default).
QString draftText(const QJsonObject &body, const QString &key, const QString &def = QString())
{
    return kivsReqString(body, key, def);
}

// The first of `keys` that holds a string or a number.
QString draftTextChain(const QJsonObject &body, std::initializer_list<const char *> keys, const QString &def)
{
    // Presence decides, not content. A blank draftId beside id "x" ends the search with empty
    // text, while a null draftId is passed over and gives "x".
    for (const char *key : keys) {
        const QJsonValue v = body.value(QLatin1String(key));
        if (v.isString() || v.isDouble())
            return draftText(body, QLatin1String(key));
    }
    return def;
}

// Takes `key` as a third name, which draftRow also writes into its answers. saveDraft looks at
// draftId and id alone, so a save that carries just `key` gets a new id.
QString draftKeyForRead(const QJsonObject &body)
{
    return draftTextChain(body, {"draftId", "id", "key"}, QString());
}

QString scopeOf(const QJsonObject &body)
{
    return draftText(body, QStringLiteral("scope"), kDefaultScope);
}

// Any value that is neither list nor object is written as an empty object, so the column always
// holds valid JSON.
QString jsonCompact(const QJsonValue &value)
{
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    return QStringLiteral("{}");
}

// Text that does not parse gives a null document, which is neither object nor array. Both readers
// below then return an empty container, so a damaged column shows up as empty and does not fail
// the whole draft.
QJsonDocument parsed(const QString &text)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
    return pe.error == QJsonParseError::NoError ? doc : QJsonDocument();
}

QJsonObject jsonObjectFromString(const QString &text)
{
    const QJsonDocument doc = parsed(text);
    return doc.isObject() ? doc.object() : QJsonObject();
}

QJsonArray jsonArrayFromString(const QString &text)
{
    const QJsonDocument doc = parsed(text);
    return doc.isArray() ? doc.array() : QJsonArray();
}

// kivsReqInt64 reads a member by name, hence the one-member wrapper. Anything but a JSON number
// gives 0: a size sent as the text "12" is stored as 0.
qint64 truncatedInteger(const QJsonValue &v)
{
    if (!v.isDouble())
        return 0;
    QJsonObject holder{{QStringLiteral("v"), v}};
    return kivsReqInt64(holder, QStringLiteral("v"), 0);
}

// The file entries kept of a draft: metadata only, each to be chosen again by the user.
QJsonArray cleanFiles(const QJsonValue &files)
{
    QJsonArray out;
    // A `files` value that is not a list yields no elements, and an element that is not an object
    // turns into an empty one, which is dropped below for lack of metadata.
    for (const QJsonValue &element : files.toArray()) {
        const QJsonObject item = element.toObject();
        // Both shapes are accepted: members directly in the entry, or inside `meta` as this
        // function writes them. That lets the files of a loaded draft be saved again without
        // losing their metadata.
        const QJsonObject source = item.value(QStringLiteral("meta")).isObject()
                                       ? item.value(QStringLiteral("meta")).toObject()
                                       : item;
        QJsonObject meta;
        // Only the listed names are copied, here and in the next loop; whatever else the client
        // sent with the entry is not stored.
        for (const char *key : {"name", "type", "sha256"}) {
            const QString text = source.value(QLatin1String(key)).toString().trimmed();
            if (!text.isEmpty())
                meta.insert(QLatin1String(key), text);
        }
        // Tests for presence, not for a value above zero, because an empty file has size 0 and
        // should keep it.
        for (const char *key : {"size", "lastModified"}) {
            if (source.contains(QLatin1String(key)))
                meta.insert(QLatin1String(key), truncatedInteger(source.value(QLatin1String(key))));
        }
        // needsReselect is set to true whatever the client sent, since the draft holds no file
        // content to send.
        if (!meta.isEmpty())
            out.append(QJsonObject{{QStringLiteral("meta"), meta}, {QStringLiteral("needsReselect"), true}});
    }
    return out;
}

// Something a user filled in: a non-blank text, a non-empty list or object. Numbers, booleans and
// null are defaults of the form, not content.
bool valuesHaveContent(const QJsonObject &values)
{
    // Looks one level deep. {"n": 5, "t": " "} has no content, but {"a": {"b": ""}} has, because
    // the inner object is not empty.
    for (auto it = values.begin(); it != values.end(); ++it) {
        const QJsonValue v = it.value();
        if ((v.isString() && !v.toString().trimmed().isEmpty()) || (v.isArray() && !v.toArray().isEmpty())
            || (v.isObject() && !v.toObject().isEmpty()))
            return true;
    }
    return false;
}


// The caller's tenant context and the draft a read or delete names; "missing_draft_id" without one.
bool readNamedDraft(const KivsConfig &config, const AuthUser &user, const QJsonObject &body, KivsRequestContext *ctx,
                    QString *key, QString *scope, QString *err, int *status)
{
    // The tenant context is settled first; `key` and `scope` are written only once it has been
    // accepted.
    if (!kivsRequireTenantContext(config, user, body, ctx, err, status))
        return false;
    *key = draftKeyForRead(body);
    *scope = scopeOf(body);
    if (key->isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_draft_id"), 400);
    return true;
}

} // namespace

KivsRemoteDraftService::KivsRemoteDraftService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config), m_db(db)
{
}

// Inserts or overwrites the draft, then answers through readDraft. The client thus gets the stored
// row, with the id, the cleaned file list and the creation time as they are in the table.
QJsonObject KivsRemoteDraftService::saveDraft(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status) const
{
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    QString key = draftTextChain(body, {"draftId", "id"}, QString());
    // Without an id the save creates a new draft. The client has to send the returned draftId next
    // time, or each save adds another row.
    if (key.isEmpty())
        key = QUuid::createUuid().toString(QUuid::WithoutBraces);
    const QString scope = scopeOf(body);
    const QJsonObject values = body.value(QStringLiteral("values")).toObject();
    const QJsonArray files = cleanFiles(body.value(QStringLiteral("files")));
    QJsonObject policy = body.value(QStringLiteral("policyDraft")).toObject();
    // `policy` counts only when policyDraft is missing, empty or not an object.
    if (policy.isEmpty() && body.value(QStringLiteral("policy")).isObject())
        policy = body.value(QStringLiteral("policy")).toObject();
    // Checked before any write, so an untouched form leaves no row. It also means an existing
    // draft cannot be emptied by saving blanks: that save is refused and the old content stays.
    // For the policy any member counts as content, even a blank one.
    if (!valuesHaveContent(values) && files.isEmpty() && policy.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_draft_content"), 400);

    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The conflict columns are the identity of a draft, the same five that readDraft and
    // deleteDraft filter on, and the database needs a unique index over them. created_at is left
    // out of the update: a draft saved at second 1000 and again at 1600 keeps 1000 and gets 1600
    // as updated_at.
    KivsSql save(m_db,
                 QStringLiteral("INSERT INTO outbound_draft(local_node, corp_id, tenant_id, user_id, username, "
                                "draft_id, draft_scope, values_json, files_json, policy_json, created_at, updated_at) "
                                "VALUES(?,?,?,?,?,?,?,?,?,?,?,?) "
                                "ON CONFLICT(tenant_id, local_node, user_id, draft_scope, draft_id) DO UPDATE SET "
                                "corp_id=excluded.corp_id, username=excluded.username, "
                                "values_json=excluded.values_json, files_json=excluded.files_json, "
                                "policy_json=excluded.policy_json, updated_at=excluded.updated_at"),
                 {m_config.nodeId, ctx.corpId, ctx.tenantId, user.userId, user.username, key, scope,
                  jsonCompact(values), jsonCompact(files), jsonCompact(policy), now, now});
    if (!save.ok())
        return kivsFail(err, status, QStringLiteral("draft_save_failed:%1").arg(save.error()), 500);
    // Passes on the corpId already settled for this call, so the read uses the same one as the
    // write. The scope is sent even when blank, because a missing one would become the default and
    // miss the row.
    return readDraft(user, QJsonObject{{QStringLiteral("corpId"), ctx.corpId}, {QStringLiteral("draftId"), key},
                                       {QStringLiteral("scope"), scope}},
                     err, status);
}

QJsonObject KivsRemoteDraftService::readDraft(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status) const
{
    KivsRequestContext ctx;
    QString key, scope;
    if (!readNamedDraft(m_config, user, body, &ctx, &key, &scope, err, status))
        return QJsonObject();
    // This is where ownership is enforced: tenant, node and user must all match. draftRow
    // afterwards loads by row id alone.
    KivsSql find(m_db,
                 QStringLiteral("SELECT id FROM outbound_draft WHERE tenant_id=? AND local_node=? AND user_id=? "
                                "AND draft_scope=? AND draft_id=? LIMIT 1"),
                 {ctx.tenantId, m_config.nodeId, user.userId, scope, key});
    if (!find.ok())
        return kivsFail(err, status, QStringLiteral("draft_lookup_failed:%1").arg(find.error()), 500);
    if (!find.next())
        return kivsFail(err, status, QStringLiteral("draft_not_found"), 404);
    const qint64 rowId = find.value(0).toLongLong();
    // Ends this SELECT before draftRow runs its own on the same connection.
    find.finish();
    return draftRow(rowId, err, status);
}

QJsonObject KivsRemoteDraftService::listDrafts(const AuthUser &user, const QJsonObject &body, QString *err,
                                               int *status) const
{
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    const QString scope = scopeOf(body);
    // Numbers only: paging given as text (the query parameters of a body-less call) counts as absent.
    int pageIdx = kivsReqWholeNumber(body, QStringLiteral("pageIdx"), 0);
    int pageRow = kivsReqWholeNumber(body, QStringLiteral("pageRow"), 100);
    // Shared by the count and the page query, in the order of their placeholders, so `total`
    // covers the same set the pages are cut from.
    const QVariantList owner{ctx.tenantId, m_config.nodeId, user.userId, scope};
    KivsSql count(m_db,
                  QStringLiteral("SELECT COUNT(*) FROM outbound_draft WHERE tenant_id=? AND local_node=? "
                                 "AND user_id=? AND draft_scope=?"),
                  owner);
    if (!count.ok())
        return kivsFail(err, status, QStringLiteral("draft_count_failed:%1").arg(count.error()), 500);
    const qint64 total = count.next() ? count.value(0).toLongLong() : 0;
    count.finish();
    // A pageRow of 0 becomes 1 and 1000 becomes 200. The corrected values go into the answer, so
    // the client can see which page size was really used.
    pageRow = std::clamp(pageRow, 1, 200);
    pageIdx = std::max(pageIdx, 0);

    QVariantList binds = owner;
    // Pages count from 0: index 2 with 50 rows skips 100. The product is taken in 64 bits, since
    // index 20000000 with 200 rows gives 4000000000, too much for an int.
    binds << pageRow << qint64(pageRow) * pageIdx;
    // updated_at has a resolution of one second, so the id settles ties. Without it, drafts saved
    // in the same second could appear twice or not at all while paging.
    KivsSql rows(m_db,
                 QStringLiteral("SELECT id FROM outbound_draft WHERE tenant_id=? AND local_node=? AND user_id=? "
                                "AND draft_scope=? ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?"),
                 binds);
    if (!rows.ok())
        return kivsFail(err, status, QStringLiteral("draft_query_failed:%1").arg(rows.error()), 500);
    // The ids are collected and the cursor closed before draftRow runs a query for each of them.
    QList<qint64> ids;
    while (rows.next())
        ids << rows.value(0).toLongLong();
    rows.finish();

    QJsonArray out;
    for (qint64 id : ids) {
        QString rowErr;
        int rowStatus = 200;
        const QJsonObject row = draftRow(id, &rowErr, &rowStatus);
        // One row that cannot be loaded fails the whole call with its own error and status; no
        // partial list is returned.
        if (!rowErr.isEmpty())
            return kivsFail(err, status, rowErr, rowStatus);
        out.append(row);
    }
    return QJsonObject{{QStringLiteral("rows"), out},
                       {QStringLiteral("total"), total},
                       {QStringLiteral("pageIdx"), pageIdx},
                       {QStringLiteral("pageRow"), pageRow}};
}

QJsonObject KivsRemoteDraftService::deleteDraft(const AuthUser &user, const QJsonObject &body, QString *err,
                                                int *status) const
{
    KivsRequestContext ctx;
    QString key, scope;
    if (!readNamedDraft(m_config, user, body, &ctx, &key, &scope, err, status))
        return QJsonObject();
    KivsSql del(m_db,
                QStringLiteral("DELETE FROM outbound_draft WHERE tenant_id=? AND local_node=? AND user_id=? "
                               "AND draft_scope=? AND draft_id=?"),
                {ctx.tenantId, m_config.nodeId, user.userId, scope, key});
    if (!del.ok())
        return kivsFail(err, status, QStringLiteral("draft_delete_failed:%1").arg(del.error()), 500);
    // A draft that does not exist is no error here. The answer then has `deleted` false, so
    // repeating a delete does no harm.
    return QJsonObject{{QStringLiteral("draftId"), key}, {QStringLiteral("deleted"), del.rows() > 0}};
}

// Checks no owner. The row id must come from a query already filtered by tenant, node and user, as
// in readDraft and listDrafts, and never straight from a request.
QJsonObject KivsRemoteDraftService::draftRow(qint64 rowId, QString *err, int *status) const
{
    KivsSql q(m_db,
              QStringLiteral("SELECT local_node, corp_id, tenant_id, user_id, username, draft_id, draft_scope, "
                             "values_json, files_json, policy_json, created_at, updated_at "
                             "FROM outbound_draft WHERE id=?"),
              {rowId});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("draft_row_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFail(err, status, QStringLiteral("draft_not_found"), 404);
    const QString key = q.value(5).toString();
    // Tenant and user ids are sent as text because many JSON readers keep numbers as doubles,
    // which are exact only up to 2^53: 9007199254740993 would arrive as 9007199254740992.
    QJsonObject o{{QStringLiteral("key"), key},
                  {QStringLiteral("draftId"), key},
                  {QStringLiteral("nodeId"), q.value(0).toString()},
                  {QStringLiteral("corpId"), q.value(1).toString()},
                  {QStringLiteral("tenantId"), QString::number(q.value(2).toLongLong())},
                  {QStringLiteral("userId"), QString::number(q.value(3).toLongLong())},
                  {QStringLiteral("user"), q.value(4).toString()},
                  {QStringLiteral("scope"), q.value(6).toString()},
                  {QStringLiteral("values"), jsonObjectFromString(q.value(7).toString())},
                  {QStringLiteral("files"), jsonArrayFromString(q.value(8).toString())},
                  {QStringLiteral("policyDraft"), jsonObjectFromString(q.value(9).toString())},
                  {QStringLiteral("createdAt"), q.value(10).toLongLong()},
                  {QStringLiteral("updatedAt"), q.value(11).toLongLong()}};
    q.finish();
    return o;
}
