// Overseas filing records: create, update, paged search and the record's JSON form.
#include "task/kivs_filing.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"

#include <QDateTime>
#include <QJsonArray>
#include <QRandomGenerator>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

namespace {

QString text(const QJsonObject &body, const QString &key, const QString &alternative = {}, const QString &def = {})
{
    return kivsReqStringChain(body, key, alternative, def);
}

// A number as a 64-bit integer, or a text holding a decimal integer; nothing otherwise.
std::optional<qint64> integerValue(const QJsonObject &body, const QString &key)
{
    // The smallest 64-bit value serves as the "not readable" default, so a real 0 stays distinct
    // from a failed read. A body holding exactly that value therefore counts as absent.
    constexpr qint64 kNone = std::numeric_limits<qint64>::min();
    const QJsonValue v = body.value(key);
    // A missing key, null, boolean, array or object ends here, before any conversion is tried.
    if (!v.isDouble() && !v.isString())
        return std::nullopt;
    const qint64 n = kivsReqInt64(body, key, kNone);
    if (n == kNone)
        return std::nullopt;
    return n;
}

// The first key holding a readable integer wins, even when its value is 0: with "begin" 0 and
// "startTime" 500 the result is 0, and the later key is not looked at.
qint64 integer(const QJsonObject &body, const QStringList &keys, qint64 def = 0)
{
    for (const QString &key : keys) {
        if (auto v = integerValue(body, key))
            return *v;
    }
    return def;
}

// "pageIdx" and "pageRow" count only as JSON numbers.
qint64 pageNumber(const QJsonObject &body, const QString &key, qint64 def)
{
    const QJsonValue v = body.value(key);
    if (!v.isDouble() || !std::isfinite(v.toDouble()))
        return def;
    // Clamped while still a double, because casting a double outside the 64-bit range is
    // undefined. Fractions are cut toward zero, so 2.9 becomes 2. Callers narrow the result to
    // their own range.
    return static_cast<qint64>(std::clamp(std::trunc(v.toDouble()), -1e15, 1e15));
}

// Zero, negative and absent times are all stored as NULL, which the search reads as "no limit on
// this side".
QVariant positiveOrNull(qint64 value)
{
    return value > 0 ? QVariant(value) : QVariant();
}

// The millisecond time is followed by 64 random bits, which keep ids made in the same millisecond
// apart. The hex part is not padded, so the length of an id varies.
QString newFilingId()
{
    return QStringLiteral("FR%1%2").arg(QDateTime::currentMSecsSinceEpoch()).arg(
        QString::number(QRandomGenerator::system()->generate64(), 16));
}

// Runs after validateCorp in the methods that write, because validateCorp resets the status to 200
// and would wipe an earlier refusal.
bool requireAdmin(const AuthUser &user, QString *err, int *status)
{
    if (user.role == QLatin1String("admin"))
        return true;
    kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    return false;
}

} // namespace

KivsFilingService::KivsFilingService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// The first step of each public operation. The tenant id handed out is the signed-in user's, not
// one taken from the body, and the queries below are bound to it. Both outputs are written only on
// success.
bool KivsFilingService::validateCorp(const AuthUser &user, const QJsonObject &body, QString *corpId,
                                     qint64 *tenantId, QString *err, int *status) const
{
    kivsSetStatus(status, 200);
    if (user.tenantId < 1) {
        kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);
        return false;
    }
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return false;
    *corpId = ctx.corpId;
    *tenantId = user.tenantId;
    return true;
}

// Looks a record up by its numeric row id alone, without a tenant condition, so callers must pass
// an id they have just inserted or selected under the user's tenant. A found record always has
// keys, which lets a caller take an empty object as failure.
QJsonObject KivsFilingService::filingRow(qint64 id, QString *err, int *status) const
{
    KivsSql q(m_db,
              QStringLiteral("SELECT filing_id, filing_no, receiver_country, receiver_endpoint, traffic_limit, valid_from, "
                             "valid_until, status, COALESCE(created_by, 0), created_at, updated_at, corp_id "
                             "FROM filing_record WHERE id=?"),
              {id});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("filing_row_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFail(err, status, QStringLiteral("filing_not_found"), 404);
    // A NULL time becomes JSON null, not 0, so that an open-ended validity stays visible to the
    // client.
    const auto optionalTime = [&q](int column) {
        return q.value(column).isNull() ? QJsonValue() : QJsonValue(q.value(column).toLongLong());
    };
    const QString filingId = q.value(0).toString();
    // The same filing id goes out under two names, and filingMod accepts either. The numeric row
    // id is not part of the answer.
    return QJsonObject{{QStringLiteral("id"), filingId},
                       {QStringLiteral("filingId"), filingId},
                       {QStringLiteral("filingNo"), q.value(1).toString()},
                       {QStringLiteral("receiverCountry"), q.value(2).toString()},
                       {QStringLiteral("receiverEndpoint"), q.value(3).toString()},
                       {QStringLiteral("trafficLimit"), q.value(4).toLongLong()},
                       {QStringLiteral("validFrom"), optionalTime(5)},
                       {QStringLiteral("validUntil"), optionalTime(6)},
                       {QStringLiteral("status"), q.value(7).toString()},
                       {QStringLiteral("createdBy"), q.value(8).toLongLong()},
                       {QStringLiteral("createdAt"), q.value(9).toLongLong()},
                       {QStringLiteral("updatedAt"), q.value(10).toLongLong()},
                       {QStringLiteral("corpId"), q.value(11).toString()}};
}

QJsonObject KivsFilingService::filingAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateCorp(user, body, &corpId, &tenantId, err, status) || !requireAdmin(user, err, status))
        return QJsonObject();
    const QString filingNo = text(body, QStringLiteral("filingNo"), QStringLiteral("filing_no"));
    if (filingNo.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_filing_no"), 400);
    // The generated id is only the default, used when the body brings none.
    const QString filingId = text(body, QStringLiteral("filingId"), QString(), newFilingId());
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // (tenant, filing id) names one record; the schema does not make it unique, so the insert
    // itself refuses an id the tenant already uses, in the same statement.
    KivsSql q(m_db,
              QStringLiteral("INSERT INTO filing_record(corp_id, tenant_id, filing_id, filing_no, receiver_country, "
                             "receiver_endpoint, traffic_limit, valid_from, valid_until, status, created_by, created_at, "
                             "updated_at) SELECT ?,?,?,?,?,?,?,?,?,?,?,?,? WHERE NOT EXISTS "
                             "(SELECT 1 FROM filing_record WHERE tenant_id=? AND filing_id=?)"),
              {corpId, tenantId, filingId, filingNo,
               text(body, QStringLiteral("receiverCountry"), QStringLiteral("receiver_country")),
               text(body, QStringLiteral("receiverEndpoint"), QStringLiteral("receiver_endpoint")),
               integer(body, {QStringLiteral("trafficLimit")}),
               positiveOrNull(integer(body, {QStringLiteral("validFrom")})),
               positiveOrNull(integer(body, {QStringLiteral("validUntil")})),
               text(body, QStringLiteral("status"), QString(), QStringLiteral("active")), user.userId, now, now,
               tenantId, filingId});
    if (!q.ok()) {
        // A uniqueness error from the database gets the same 409 as an id caught by the insert's
        // own condition.
        if (q.error().contains(QLatin1String("UNIQUE"), Qt::CaseInsensitive))
            return kivsFail(err, status, QStringLiteral("filing_exists"), 409);
        return kivsFail(err, status, QStringLiteral("filing_insert_failed:%1").arg(q.error()), 500);
    }
    // A statement that succeeded without inserting a row means the NOT EXISTS condition found the
    // id in this tenant.
    if (q.rows() != 1)
        return kivsFail(err, status, QStringLiteral("filing_exists"), 409);
    // Read back from the table, so add, update and search all return the same JSON form.
    return filingRow(q.lastInsertId().toLongLong(), err, status);
}

// Replaces the editable fields as a set instead of merging them: a body without "trafficLimit"
// stores 0, one without "validUntil" stores NULL, and one without "status" stores "active". The
// filing number, corp and creator stay as they were.
QJsonObject KivsFilingService::filingMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateCorp(user, body, &corpId, &tenantId, err, status) || !requireAdmin(user, err, status))
        return QJsonObject();
    const QString filingId = text(body, QStringLiteral("filingId"), QStringLiteral("id"));
    if (filingId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_filing_id"), 400);
    {
        // The block ends the update statement before the lookup below begins.
        KivsSql q(m_db,
                  QStringLiteral("UPDATE filing_record SET receiver_country=?, receiver_endpoint=?, traffic_limit=?, "
                                 "valid_from=?, valid_until=?, status=?, updated_at=? WHERE tenant_id=? AND filing_id=?"),
                  {text(body, QStringLiteral("receiverCountry"), QStringLiteral("receiver_country")),
                   text(body, QStringLiteral("receiverEndpoint"), QStringLiteral("receiver_endpoint")),
                   integer(body, {QStringLiteral("trafficLimit")}),
                   positiveOrNull(integer(body, {QStringLiteral("validFrom")})),
                   positiveOrNull(integer(body, {QStringLiteral("validUntil")})),
                   text(body, QStringLiteral("status"), QString(), QStringLiteral("active")),
                   QDateTime::currentSecsSinceEpoch(), tenantId, filingId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("filing_update_failed:%1").arg(q.error()), 500);
        // No row touched means that the tenant has no such filing id; another tenant's record with
        // the same id gives the same 404.
        if (q.rows() < 1)
            return kivsFail(err, status, QStringLiteral("filing_not_found"), 404);
    }
    // filingRow needs the numeric row id. The schema does not make the filing id unique, so the
    // order makes the choice of row repeatable.
    KivsSql q(m_db, QStringLiteral("SELECT id FROM filing_record WHERE tenant_id=? AND filing_id=? ORDER BY id LIMIT 1"),
              {tenantId, filingId});
    if (!q.ok() || !q.next())
        return kivsFail(err, status, QStringLiteral("filing_not_found"), 404);
    return filingRow(q.value(0).toLongLong(), err, status);
}

// Open to non-admin users as well. Conditions and bind values are built side by side: the
// placeholders are positional, so each condition added must append its values in the same order.
QJsonObject KivsFilingService::filingSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!validateCorp(user, body, &corpId, &tenantId, err, status))
        return QJsonObject();
    // The page size is kept within 1 to 200 and defaults to 20. The zero-based page index is
    // capped at 10737418, so that even with 200 rows a page the offset stays within an int.
    const int pageRow = static_cast<int>(std::clamp<qint64>(pageNumber(body, QStringLiteral("pageRow"), 20), 1, 200));
    const int pageIdx = static_cast<int>(std::clamp<qint64>(pageNumber(body, QStringLiteral("pageIdx"), 0), 0,
                                                            std::numeric_limits<int>::max() / 200));
    const qint64 now = QDateTime::currentSecsSinceEpoch();

    // The tenant condition is always present, so the WHERE clause is never empty and no filter can
    // widen the search beyond the tenant.
    QStringList conditions{QStringLiteral("tenant_id=?")};
    QVariantList binds{tenantId};
    const QString kw = text(body, QStringLiteral("kw"));
    if (!kw.isEmpty()) {
        conditions << QStringLiteral("(filing_no LIKE ? ESCAPE '\\' OR receiver_country LIKE ? ESCAPE '\\' "
                                     "OR receiver_endpoint LIKE ? ESCAPE '\\')");
        // One placeholder per column searched, hence the same pattern three times.
        const QString pattern = kivsLikePattern(kw);
        binds << pattern << pattern << pattern;
    }
    const QString receiver = text(body, QStringLiteral("receiver"));
    if (!receiver.isEmpty()) {
        conditions << QStringLiteral("(receiver_country LIKE ? ESCAPE '\\' OR receiver_endpoint LIKE ? ESCAPE '\\')");
        const QString pattern = kivsLikePattern(receiver);
        binds << pattern << pattern;
    }
    // Both traffic bounds are inclusive, and 0 or less means no bound.
    const qint64 minTraffic = integer(body, {QStringLiteral("minTraffic")});
    if (minTraffic > 0) {
        conditions << QStringLiteral("traffic_limit>=?");
        binds << minTraffic;
    }
    const qint64 maxTraffic = integer(body, {QStringLiteral("maxTraffic")});
    if (maxTraffic > 0) {
        conditions << QStringLiteral("traffic_limit<=?");
        binds << maxTraffic;
    }
    const QString wantedStatus = text(body, QStringLiteral("status"));
    if (!wantedStatus.isEmpty()) {
        conditions << QStringLiteral("status=?");
        binds << wantedStatus;
        // A record can keep the stored status "active" after its validity has run out, so this
        // filter also requires the current time to lie within it, both ends included. Other
        // statuses compare the stored text only.
        if (wantedStatus == QLatin1String("active")) {
            conditions << QStringLiteral("(valid_from IS NULL OR valid_from<=?)")
                       << QStringLiteral("(valid_until IS NULL OR valid_until>=?)");
            binds << now << now;
        }
    }
    // Together with the end below this selects records whose validity overlaps the window, not
    // those lying inside it. For begin 100 and end 200, a record valid from 50 to 120 matches and
    // one valid from 201 to 300 does not; a NULL side counts as open.
    const qint64 begin =
        integer(body, {QStringLiteral("begin"), QStringLiteral("startTime"), QStringLiteral("validFromBegin")});
    if (begin > 0) {
        conditions << QStringLiteral("(valid_until IS NULL OR valid_until>=?)");
        binds << begin;
    }
    const qint64 end = integer(body, {QStringLiteral("end"), QStringLiteral("endTime"), QStringLiteral("validUntilEnd")});
    if (end > 0) {
        conditions << QStringLiteral("(valid_from IS NULL OR valid_from<=?)");
        binds << end;
    }
    const QString where = conditions.join(QStringLiteral(" AND "));

    // Counted with the same conditions and values as the page query, but without its limit, so the
    // total covers every page.
    qint64 total = 0;
    {
        KivsSql q(m_db, QStringLiteral("SELECT COUNT(*) FROM filing_record WHERE %1").arg(where), binds);
        if (!q.ok() || !q.next())
            return kivsFail(err, status, QStringLiteral("filing_count_failed:%1").arg(q.error()), 500);
        total = q.value(0).toLongLong();
    }
    QList<qint64> ids;
    {
        // Copied so that the page size and offset follow the filter values, matching LIMIT and
        // OFFSET at the end of the statement. Page index 3 with 20 rows skips 60. Records created
        // in the same second are ordered by id, which keeps page borders stable.
        QVariantList pageBinds = binds;
        pageBinds << pageRow << qint64(pageIdx) * pageRow;
        KivsSql q(m_db,
                  QStringLiteral("SELECT id FROM filing_record WHERE %1 ORDER BY created_at DESC, id DESC LIMIT ? OFFSET ?")
                      .arg(where),
                  pageBinds);
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("filing_query_failed:%1").arg(q.error()), 500);
        while (q.next())
            ids.append(q.value(0).toLongLong());
    }
    QJsonArray rows;
    // The ids were collected first, so the list query is finished before filingRow runs its own
    // query for each of at most 200 rows.
    for (const qint64 id : std::as_const(ids)) {
        const QJsonObject row = filingRow(id, err, status);
        // One unreadable record fails the whole search with the error filingRow set, including a
        // 404 when the record disappeared after the ids were read.
        if (row.isEmpty())
            return QJsonObject();
        rows.append(row);
    }
    // The count is 64-bit, so it is capped at the largest int instead of wrapping in the cast.
    return kivsPageData(static_cast<int>(std::min<qint64>(total, std::numeric_limits<int>::max())), pageIdx, pageRow,
                        rows);
}
