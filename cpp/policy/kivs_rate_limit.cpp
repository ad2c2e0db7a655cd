/*
 * Counts requests and bytes against a tenant's rate-limit rules and refuses those that would pass
 * a limit. A check collects the rules that fit its direction, metric and subject, turns them into
 * bucket charges and has them decided together in process memory. The counters are shared by every
 * service on the same database name, so the table is read just for buckets not held yet. Counts
 * reach the table when a flush runs; until then they exist in memory alone. A refusal and a failed
 * query both return false, and the error text tells them apart.
 */
#include "policy/kivs_rate_limit.h"

#include "base/kivs_error.h"
#include "base/kivs_request_context.h"
#include "db/kivs_db.h"
#include "db/kivs_db_rule_cache.h"
#include "db/kivs_db_statement.h"
#include "db/kivs_db_thread.h"
#include "policy/kivs_policy.h"
#include "policy/kivs_policy_rules.h"

#include <QDateTime>
#include <QJsonArray>
#include <QSqlError>
#include <QSqlQuery>
#include <QVarLengthArray>
#include <QVariant>

#include <mutex>

using namespace kivspolicy;

namespace {

// Maps the short direction names to the ones rules are matched by: "send" gives "upload", "recv"
// gives "download", "xfer" gives "crossNode". Other text passes through trimmed, and case matters.
// Only a check's direction goes through here; a rule's own direction is merely trimmed before the
// comparison.
QString canonicalDirection(const QString &direction)
{
    const QString d = direction.trimmed();
    if (d == QLatin1String("send"))
        return QStringLiteral("upload");
    if (d == QLatin1String("recv"))
        return QStringLiteral("download");
    if (d == QLatin1String("xfer"))
        return QStringLiteral("crossNode");
    return d;
}

// The user name is preferred and the id is the fallback, so user 42 without a name becomes
// "user:42". The text serves both for matching rules and as the bucket subject, so changing its
// form would start new buckets and leave running counts behind.
QString userSubjectKey(const AuthUser &user)
{
    return QStringLiteral("user:%1").arg(user.username.isEmpty() ? QString::number(user.userId) : user.username);
}

// A user's check of one direction and metric, its buckets filed under `corpId`.
KivsRateLimitService::Check userCheck(const AuthUser &user, const QString &corpId, const QString &direction,
                                      const QString &metric)
{
    KivsRateLimitService::Check check;
    check.tenantId = user.tenantId;
    check.corpId = corpId;
    check.direction = direction;
    check.metric = metric;
    check.subjectType = QStringLiteral("user");
    check.subjectKey = userSubjectKey(user);
    check.userId = user.userId;
    check.username = user.username;
    return check;
}

// Texts are compared ignoring case. A member that is absent or no array matches nothing, so a rule
// without exceptions excepts nobody through this test.
bool arrayContains(const QJsonObject &object, const char *member, const QString &value)
{
    const QJsonValue v = object.value(QLatin1String(member));
    if (!v.isArray())
        return false;
    for (const QJsonValue &e : v.toArray()) {
        if (e.toString().compare(value, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

// The outcome is ignored because the caller has already recorded the error it will report.
void rollback(QSqlDatabase db)
{
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

// One enabled rate-limit rule with its schedule compiled and its exceptions read.
struct RateRule {
    QString policyId;
    QString direction;
    QString subjectType;
    QString subjectKey;
    QString metric;
    qint64 limitValue = 0;
    qint64 windowSeconds = 0;
    QString mode;
    // False leaves `schedule` at its default, and matching then skips the time test.
    bool hasSchedule = false;
    Schedule schedule;
    QJsonObject exceptions;
};

// A tenant's enabled rate-limit rules in evaluation order.
using RateRuleSet = QList<RateRule>;

// Appends to `rules` in the order of the query; the final sort by id makes the order stable when
// priority and policy id are equal. The column numbers below follow the SELECT list, so both must
// change together.
bool readRateRules(QSqlDatabase db, qint64 tenantId, RateRuleSet *rules, QString *err)
{
    KivsStatement q(db, "SELECT policy_id, direction, subject_type, COALESCE(subject_key,''), metric, limit_value,"
                        " window_seconds, mode, COALESCE(timezone,''), COALESCE(schedule_json,''),"
                        " COALESCE(exception_json,'')"
                        " FROM rate_limit_policy WHERE tenant_id=? AND enabled=1 ORDER BY priority ASC, policy_id ASC,"
                        " id ASC");
    q->addBindValue(tenantId);
    if (!q->exec()) {
        kivsSetErr(err, QStringLiteral("rate_limit_query_failed:%1").arg(q->lastError().text()));
        return false;
    }
    while (q->next()) {
        RateRule r;
        r.policyId = q->value(0).toString();
        r.direction = q->value(1).toString();
        r.subjectType = q->value(2).toString();
        r.subjectKey = q->value(3).toString();
        r.metric = q->value(4).toString();
        r.limitValue = q->value(5).toLongLong();
        r.windowSeconds = q->value(6).toLongLong();
        r.mode = q->value(7).toString();
        // The schedule is column 9 and its time zone column 8; the zone is used only when a
        // schedule is present.
        const QJsonObject schedule = jsonObjectFromText(q->value(9).toString());
        r.hasSchedule = !schedule.isEmpty();
        if (r.hasSchedule)
            r.schedule = Schedule(schedule, q->value(8).toString());
        r.exceptions = jsonObjectFromText(q->value(10).toString());
        rules->append(std::move(r));
    }
    return true;
}

// One bucket's identity: the rule, the subject it counts ("shared" or the subject's key), the
// direction and the metric, as in rate_limit_bucket's unique key less the window.
struct BucketKey {
    qint64 tenantId = 0;
    QString policyId;
    QString subject;
    QString direction;
    QString metric;
    // Equality and qHash below must cover the same members, or equal keys could land on different
    // hash values and a held bucket would not be found.
    bool operator==(const BucketKey &) const = default;
};

size_t qHash(const BucketKey &k, size_t seed = 0)
{
    return qHashMulti(seed, k.tenantId, k.policyId, k.subject, k.direction, k.metric);
}

// A bucket's current window as this process counts it; `unwritten` of `consumed` is not in the
// table yet.
struct RateBucket {
    // Not part of the key: it is stored when a row is inserted and left alone when counts are
    // added to an existing row.
    QString corpId;
    qint64 windowStartedAt = 0;
    // In epoch seconds, like the start. It can lie beyond start plus window length after an
    // oversized transfer, so it must be carried along and not recomputed.
    qint64 expiresAt = 0;
    // The whole amount counted in this window, including what was loaded from the table; limits
    // are tested against this and not against `unwritten`.
    qint64 consumed = 0;
    qint64 unwritten = 0;
};

// Counts on their way to the table: added to the row of their bucket and window.
struct BucketWrite {
    BucketKey key;
    QString corpId;
    qint64 windowStartedAt = 0;
    qint64 expiresAt = 0;
    // An increment, not a total, since the row's stored count is added to.
    qint64 amount = 0;
};

// One matching rule's bucket as a check charges it.
struct BucketCharge {
    BucketKey key;
    qint64 limitValue = 0;
    qint64 windowSeconds = 0;
};

// Only Admitted means that amounts were counted. Refused and Unknown leave the counts as they
// were, so a check can be repeated after Unknown without charging twice.
enum class ChargeResult { Admitted, Refused, Unknown };

// Windows are aligned to multiples of their length since the epoch, not to the first request. With
// a window of 60 at second 125, 125 % 60 is 5, so the window runs from 120 to 180. The length must
// be at least 1; collectMatchingPolicies skips rules with less.
RateBucket freshBucket(const QString &corpId, qint64 windowSeconds, qint64 nowSec)
{
    RateBucket b;
    b.corpId = corpId;
    b.windowStartedAt = nowSec - (nowSec % windowSeconds);
    b.expiresAt = b.windowStartedAt + windowSeconds;
    return b;
}

// The bucket's window still running in the table (written by this process before a restart), or
// a fresh one.
bool readBucket(QSqlDatabase db, const QString &corpId, const BucketCharge &charge, qint64 nowSec, RateBucket *out,
                QString *err)
{
    // Several rows of one bucket may still be running, for example after the rule's window length
    // changed; the one that ends last is taken.
    KivsStatement read(db, "SELECT window_started_at, consumed, expires_at FROM rate_limit_bucket"
                           " WHERE tenant_id=? AND policy_id=? AND subject_bucket=? AND direction=? AND metric=?"
                           " AND expires_at>? ORDER BY expires_at DESC, id DESC LIMIT 1");
    read->addBindValue(charge.key.tenantId);
    read->addBindValue(charge.key.policyId);
    read->addBindValue(charge.key.subject);
    read->addBindValue(charge.key.direction);
    read->addBindValue(charge.key.metric);
    read->addBindValue(nowSec);
    if (!read->exec()) {
        kivsSetErr(err, QStringLiteral("rate_limit_runtime_query_failed:%1").arg(read->lastError().text()));
        return false;
    }
    *out = freshBucket(corpId, charge.windowSeconds, nowSec);
    if (read->next()) {
        // The stored start is kept even if it differs from the aligned one, because it is part of
        // the row's unique key: later counts then go to this same row. Nothing loaded is marked
        // unwritten, as the table already has it.
        out->windowStartedAt = read->value(0).toLongLong();
        out->consumed = read->value(1).toLongLong();
        out->expiresAt = read->value(2).toLongLong();
    }
    return true;
}

// Adds a batch of counts to their rows in one write transaction.
bool writeBuckets(QSqlDatabase db, const QList<BucketWrite> &batch, QString *err)
{
    // Adding the new amount to the stored one lets a batch hold several entries for the same row.
    // MAX keeps an expiry that an oversized transfer pushed out from being shortened by an earlier
    // one.
    KivsStatement upsert(
        db, "INSERT INTO rate_limit_bucket(corp_id, tenant_id, policy_id, subject_bucket, direction, metric,"
            " window_started_at, consumed, expires_at, updated_at) VALUES(?,?,?,?,?,?,?,?,?,strftime('%s','now'))"
            " ON CONFLICT(tenant_id, policy_id, subject_bucket, direction, metric, window_started_at) DO UPDATE SET"
            " consumed=consumed+excluded.consumed, expires_at=MAX(expires_at, excluded.expires_at),"
            " updated_at=excluded.updated_at");
    // Tested before the transaction begins, so this failure has nothing to roll back.
    if (!upsert.prepared()) {
        kivsSetErr(err, QStringLiteral("rate_limit_flush_failed:%1").arg(upsert->lastError().text()));
        return false;
    }
    if (!kivsBeginWriteTransaction(db, err, QStringLiteral("rate_limit_flush_begin_failed"), 5))
        return false;
    // All or nothing: one failing row rolls back the whole batch. The caller relies on this when
    // it puts the entire batch back, since a partly written batch would be counted twice.
    for (const BucketWrite &w : batch) {
        upsert->addBindValue(w.corpId);
        upsert->addBindValue(w.key.tenantId);
        upsert->addBindValue(w.key.policyId);
        upsert->addBindValue(w.key.subject);
        upsert->addBindValue(w.key.direction);
        upsert->addBindValue(w.key.metric);
        upsert->addBindValue(w.windowStartedAt);
        upsert->addBindValue(w.amount);
        upsert->addBindValue(w.expiresAt);
        if (!upsert->exec()) {
            kivsSetErr(err, QStringLiteral("rate_limit_flush_failed:%1").arg(upsert->lastError().text()));
            rollback(db);
            return false;
        }
    }
    // SQLite refuses a commit while a writing statement is unfinished, so the statement is reset
    // first.
    upsert->finish();
    return kivsCommitOrRollback(db, err, QStringLiteral("rate_limit_flush_commit_failed"));
}

} // namespace

// The buckets of one database, a mutex over them and the counts of ended windows still to write.
struct KivsRateCounters::Impl {
    // Guards `buckets` and `ended`, and is released before any database work so that checks do not
    // wait on the disk. Where both locks are needed, `flushing` is taken first and this one inside
    // it.
    mutable std::mutex mutex;
    QHash<BucketKey, RateBucket> buckets;
    // Also receives the batch of a failed flush, so entries here may belong to windows that are
    // still running.
    QList<BucketWrite> ended;
    // One flush at a time, so a batch that failed is put back before the next is taken.
    std::mutex flushing;

    // Decides on every bucket of a check at once and counts `amount` in each when none refuses;
    // Unknown with the indexes of the buckets not held yet.
    ChargeResult charge(const QList<BucketCharge> &charges, const QString &corpId, qint64 amount, bool bytes,
                        qint64 nowSec, qint64 *blockingExpiry, QList<qsizetype> *unknown);
    // The caller must already hold `mutex`; charge does. The other methods of this struct lock it
    // themselves.
    void startWindow(const BucketCharge &charge, const QString &corpId, qint64 nowSec, RateBucket *bucket);
    // Holds `loaded` unless another thread holds the bucket already.
    void adopt(const BucketKey &key, const RateBucket &loaded);
    QList<BucketWrite> takeUnwritten();
};

// Kinds without a transfer direction give an empty text. They are listed one by one with no
// default, which lets the compiler warn when a new kind is added and not handled here.
QString kivsRateLimitDirection(KivsRequestKind kind)
{
    switch (kind) {
    case KivsRequestKind::TaskUpload:
        return QStringLiteral("upload");
    case KivsRequestKind::TaskDownload:
        return QStringLiteral("download");
    case KivsRequestKind::NodeTransfer:
        return QStringLiteral("crossNode");
    case KivsRequestKind::ApiCall:
    case KivsRequestKind::GroupResourceDownload:
    case KivsRequestKind::LibraryExtractDownload:
    case KivsRequestKind::PublicLibraryExtractDownload:
    case KivsRequestKind::PublicTaskExtractDownload:
    case KivsRequestKind::ArchiveDownload:
    case KivsRequestKind::PreviewResource:
    case KivsRequestKind::PublicPreviewResource:
        break;
    }
    return QString();
}

KivsRateLimitService::KivsRateLimitService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// The clock can be replaced through `m_nowMs`. The service's window, schedule and cleanup times
// come from here, so a replaced clock moves them together.
qint64 KivsRateLimitService::nowMs() const
{
    return m_nowMs ? m_nowMs() : QDateTime::currentMSecsSinceEpoch();
}

bool KivsRateLimitService::resolveTenantIdForCorpId(const QString &corpId, qint64 *tenantId, QString *err) const
{
    return KivsPolicyService(m_config, m_db).resolveTenantIdForCorpId(corpId, tenantId, err);
}

// Charges one request. A false result may be a reached limit or an error: `retryAfterMs` is
// written only for "policy_rate_limited", so callers should not read it after other errors unless
// they set it themselves.
bool KivsRateLimitService::allowRequestCount(const AuthUser &user, const QString &direction, QString *err,
                                             qint64 *retryAfterMs)
{
    const QString corp = user.corpId.isEmpty() ? kivsConfiguredCorpId(m_config) : user.corpId;
    // With neither a user's corp id nor a configured one there is nothing to file counts under,
    // and the request passes uncounted. This comes before the tenant test, so such a user needs no
    // tenant id.
    if (corp.isEmpty())
        return true;
    if (user.tenantId < 1) {
        kivsSetErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    return consumeMatchingPolicies(userCheck(user, corp, direction, QStringLiteral("requests")), 1, err, retryAfterMs);
}

// Same path as allowRequestCount, but with the "bytes" metric, for which an empty bucket accepts a
// transfer of any size. Sizes below 1 are charged as 1, so an empty or unknown size still leaves a
// trace in the bucket.
bool KivsRateLimitService::allowTransferBytes(const AuthUser &user, const QString &direction, qint64 bytes,
                                              QString *err, qint64 *retryAfterMs)
{
    const QString corp = user.corpId.isEmpty() ? kivsConfiguredCorpId(m_config) : user.corpId;
    if (corp.isEmpty())
        return true;
    if (user.tenantId < 1) {
        kivsSetErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    return consumeMatchingPolicies(userCheck(user, corp, direction, QStringLiteral("bytes")), qMax<qint64>(1, bytes),
                                   err, retryAfterMs);
}

// Charges a node instead of a user. The tenant comes from the corp id, and if it cannot be
// resolved the pull is refused rather than passed uncounted.
bool KivsRateLimitService::allowTransferPull(const QString &corpId, const QString &nodeId, qint64 bytes,
                                             QString *err, qint64 *retryAfterMs)
{
    if (corpId.trimmed().isEmpty())
        return true;
    qint64 tenantId = 0;
    if (!resolveTenantIdForCorpId(corpId, &tenantId, err))
        return false;
    const QString node = nodeId.trimmed();
    // Nodes without an id all share the key "node:unknown", and therefore one bucket per rule.
    const QString key = QStringLiteral("node:%1").arg(node.isEmpty() ? QStringLiteral("unknown") : node);
    Check check;
    check.tenantId = tenantId;
    check.corpId = corpId;
    check.direction = QStringLiteral("xfer");
    check.metric = QStringLiteral("bytes");
    check.subjectType = QStringLiteral("node");
    check.subjectKey = key;
    return consumeMatchingPolicies(check, qMax<qint64>(1, bytes), err, retryAfterMs);
}

// Turns the matching byte rules into a steady rate without charging anything. A rate of 0 with a
// true result means that no rule matched, thus no limit.
bool KivsRateLimitService::streamingBytesPerSecond(const AuthUser &user, const QString &direction, qint64 *rate,
                                                   QString *err)
{
    if (rate)
        *rate = 0;
    if (user.tenantId < 1) {
        kivsSetErr(err, QStringLiteral("missing_tenant_id"));
        return false;
    }
    QList<MatchedPolicy> matched;
    // The corp id is left empty because it is only needed for filing buckets, and none is touched
    // here.
    if (!collectMatchingPolicies(userCheck(user, QString(), direction, QStringLiteral("bytes")), &matched, err))
        return false;
    qint64 best = 0;
    for (const MatchedPolicy &p : matched) {
        // Limits of 6000 bytes per 60 seconds and 1800 per 36 seconds give 100 and 50, and the
        // smaller one wins. The floor of 1 keeps a small limit over a long window from rounding to
        // 0, which would read as unlimited.
        const qint64 r = qMax<qint64>(1, p.limitValue / qMax<qint32>(1, p.windowSeconds));
        best = best == 0 ? r : qMin(best, r);
    }
    if (rate)
        *rate = best;
    return true;
}

// Deletes at most one batch, oldest expiry first, with the batch size held between 1 and 5000. A
// caller with a larger backlog calls again; `removed` tells how many rows went. Buckets in memory
// are not touched, as flush drops those.
bool KivsRateLimitService::cleanupExpiredBuckets(int batchLimit, int *removed, QString *err)
{
    if (removed)
        *removed = 0;
    const int limit = qBound(1, batchLimit, 5000);
    QSqlQuery q(m_db);
    q.prepare(QStringLiteral("DELETE FROM rate_limit_bucket WHERE id IN (SELECT id FROM rate_limit_bucket"
                             " WHERE expires_at < ? ORDER BY expires_at, id LIMIT ?)"));
    q.addBindValue(nowMs() / 1000);
    q.addBindValue(limit);
    if (!q.exec()) {
        kivsSetErr(err, QStringLiteral("rate_limit_bucket_cleanup_failed:%1").arg(q.lastError().text()));
        return false;
    }
    if (removed)
        *removed = q.numRowsAffected();
    return true;
}

// Fills `out` with every rule that applies, not just the first, because each one is charged. On
// failure `out` may hold a partial list and must not be used.
bool KivsRateLimitService::collectMatchingPolicies(const Check &check, QList<MatchedPolicy> *out, QString *err)
{
    const qint64 tenantId = check.tenantId;
    const QString &direction = check.direction;
    const QString &metric = check.metric;
    const QString &subjectType = check.subjectType;
    const QString &subjectKey = check.subjectKey;
    const qint64 userId = check.userId;
    const QString &username = check.username;
    if (!out) {
        kivsSetErr(err, QStringLiteral("rate_limit_policy_output_missing"));
        return false;
    }
    out->clear();
    // The tenant's rules are read and compiled once and kept until a rule table changes.
    thread_local KivsRuleCache<RateRuleSet> kept;
    // The shared pointer keeps this rule set alive for the whole loop, whatever the cache does
    // meanwhile. The tenant id is the cache key, so tenants do not see each other's rules.
    const std::shared_ptr<const RateRuleSet> rules = kept.get(
        m_db, QString::number(tenantId),
        [&](RateRuleSet *set, QString *readErr) { return readRateRules(m_db, tenantId, set, readErr); }, err);
    if (!rules)
        return false;
    const QString wanted = canonicalDirection(direction);
    const qint64 now = nowMs() / 1000;
    const QString userIdText = QString::number(userId);

    // A failed role or group query fails the count: a limit on a role or group must not lapse
    // because the database could not answer.
    QString memberErr;
    // Stays set once a query has failed. The two lambdas return false on failure too, so their
    // answer means something only after this flag has been tested.
    bool memberFailed = false;
    // A check without a user id, or a rule with an empty role key, is answered with false and
    // without a query.
    const auto holdsRole = [&](const QString &roleKey) {
        bool holds = false;
        if (userId >= 1 && !roleKey.isEmpty() && !userHoldsRole(m_db, tenantId, userId, roleKey, &holds, &memberErr))
            memberFailed = true;
        return holds;
    };
    const auto inGroup = [&](const QString &groupId) {
        bool member = false;
        if (userId >= 1 && !groupId.isEmpty() && !userInGroup(m_db, tenantId, userId, groupId, &member, &memberErr))
            memberFailed = true;
        return member;
    };

    for (const RateRule &rule : *rules) {
        const qint64 limitValue = rule.limitValue;
        const qint64 windowSeconds = rule.windowSeconds;
        // Later steps depend on this range: the window start divides by the length, the oversize
        // rule divides by the limit, and the length is narrowed to 32 bits.
        if (limitValue < 1 || windowSeconds < 1 || windowSeconds > 2147483647)
            continue;
        if (rule.metric != metric || rule.direction.trimmed() != wanted)
            continue;
        if (rule.hasSchedule && !rule.schedule.matches(now))
            continue;

        const QString &ruleType = rule.subjectType;
        const QString &ruleKey = rule.subjectKey;
        bool subject = false;
        if (ruleType == QLatin1String("all") || ruleType == QLatin1String("any")) {
            subject = true;
        } else if (ruleType == QLatin1String("user")) {
            // A user rule may name its subject in three ways: "42", "ann" or "user:ann" all fit
            // user 42 named ann. The comparison is exact, unlike the one for exceptions.
            subject = subjectType == QLatin1String("user")
                && (ruleKey == userIdText || ruleKey == username || ruleKey == subjectKey);
        } else if (ruleType == QLatin1String("role")) {
            subject = holdsRole(ruleKey);
        } else if (ruleType == QLatin1String("group")) {
            subject = inGroup(ruleKey);
        } else if (ruleType == QLatin1String("node")) {
            // The stored key may be written with or without the prefix, so "n1" and "node:n1" both
            // match the subject "node:n1".
            subject = subjectType == QLatin1String("node")
                && (subjectKey == ruleKey || subjectKey == QStringLiteral("node:") + ruleKey);
        }
        // Must come before the subject test: a failed role query looks like "not a member", and
        // the rule would be skipped silently.
        if (memberFailed) {
            kivsSetErr(err, QStringLiteral("rate_limit_query_failed:%1").arg(memberErr));
            return false;
        }
        if (!subject)
            continue;

        const QJsonObject &ex = rule.exceptions;
        // The exception lists that need no query are tried first; role and group look-ups run only
        // if these did not match.
        bool excepted = arrayContains(ex, "userIds", userIdText) || arrayContains(ex, "usernames", username)
            || arrayContains(ex, "nodeIds", subjectKey)
            || (subjectKey.startsWith(QLatin1String("node:")) && arrayContains(ex, "nodeIds", subjectKey.mid(5)));
        if (!excepted) {
            for (const QJsonValue &role : ex.value(QLatin1String("roleKeys")).toArray()) {
                if (holdsRole(role.toString())) {
                    excepted = true;
                    break;
                }
            }
        }
        if (!excepted) {
            for (const QJsonValue &group : ex.value(QLatin1String("groupIds")).toArray()) {
                if (inGroup(group.toString())) {
                    excepted = true;
                    break;
                }
            }
        }
        // Tested again because the exception look-ups can fail as well, and a failure would
        // otherwise be taken as "not excepted".
        if (memberFailed) {
            kivsSetErr(err, QStringLiteral("rate_limit_query_failed:%1").arg(memberErr));
            return false;
        }
        if (excepted)
            continue;

        MatchedPolicy p;
        p.policyId = rule.policyId;
        p.direction = rule.direction;
        p.metric = rule.metric;
        p.mode = rule.mode;
        p.limitValue = limitValue;
        p.windowSeconds = static_cast<qint32>(windowSeconds);
        // In "shared" mode all subjects draw on one bucket of the rule; in any other mode each
        // subject key has its own.
        p.bucketSubject = p.mode == QLatin1String("shared") ? QStringLiteral("shared") : subjectKey;
        out->append(p);
    }
    return true;
}

// Each matching rule contributes one charge, and all must have room for the amount to be counted.
// No matching rule means admitted, without creating a bucket.
bool KivsRateLimitService::consumeMatchingPolicies(const Check &check, qint64 amount, QString *err,
                                                   qint64 *retryAfterMs)
{
    QList<MatchedPolicy> matched;
    if (!collectMatchingPolicies(check, &matched, err))
        return false;
    if (matched.isEmpty())
        return true;

    QList<BucketCharge> charges;
    charges.reserve(matched.size());
    for (const MatchedPolicy &p : matched)
        charges.append({{check.tenantId, p.policyId, p.bucketSubject, p.direction, p.metric}, p.limitValue,
                        p.windowSeconds});
    const qint64 now = nowMs();
    // The time is read once, so every pass and every bucket of this check is judged at the same
    // second.
    const qint64 nowSec = now / 1000;
    const bool bytes = check.metric == QLatin1String("bytes");
    KivsRateCounters::Impl &counts = *counters().d;
    qint64 blockingExpiry = -1;
    QList<qsizetype> unknown;
    // A bucket this process does not hold yet (after a start, or once its window ended and was
    // forgotten) is read from its table first, outside the counters' lock; a second pass then
    // finds every bucket held.
    for (int pass = 0; pass < 3; ++pass) {
        unknown.clear();
        switch (counts.charge(charges, check.corpId, amount, bytes, nowSec, &blockingExpiry, &unknown)) {
        case ChargeResult::Admitted:
            return true;
        case ChargeResult::Refused:
            // The expiry is in seconds and `now` in milliseconds: an expiry of 180 at 125400 gives
            // 180000 - 125400 = 54600. The floor of 1 avoids telling the caller to wait zero or
            // less.
            if (retryAfterMs)
                *retryAfterMs = qMax<qint64>(1, blockingExpiry * 1000 - now);
            kivsSetErr(err, QStringLiteral("policy_rate_limited"));
            return false;
        case ChargeResult::Unknown:
            break;
        }
        // The entries are positions in `charges`, which stays unchanged between passes.
        for (const qsizetype i : unknown) {
            RateBucket loaded;
            if (!readBucket(m_db, check.corpId, charges.at(i), nowSec, &loaded, err))
                return false;
            counts.adopt(charges.at(i).key, loaded);
        }
    }
    // Reached when buckets were still missing on the third pass, which can happen if a flush on
    // another thread drops an adopted bucket that has just expired. The check is refused, not
    // passed uncounted.
    kivsSetErr(err, QStringLiteral("rate_limit_runtime_unavailable"));
    return false;
}

bool KivsRateLimitService::flushCounts(QString *err)
{
    return counters().flush(m_db, nowMs() / 1000, err);
}

// The service keeps its counters after the first call, so the database name is looked at only once
// per service.
KivsRateCounters &KivsRateLimitService::counters()
{
    if (!m_counters) {
        // One look-up per thread and database, not one per check on a shared registry.
        thread_local QString lastName;
        thread_local std::shared_ptr<KivsRateCounters> last;
        const QString name = m_db.databaseName();
        if (!last || name != lastName) {
            last = KivsRateCounters::of(name);
            lastName = name;
        }
        m_counters = last;
    }
    return *m_counters;
}

// ---- the counters ----

KivsRateCounters::KivsRateCounters()
    : d(std::make_unique<Impl>())
{
}

KivsRateCounters::~KivsRateCounters() = default;

// One set of counters per database name for the whole process, which is what makes limits hold
// across threads and connections. Entries stay for the life of the process, and the pointer is
// copied out before the lock is released.
std::shared_ptr<KivsRateCounters> KivsRateCounters::of(const QString &databaseName)
{
    static std::mutex mutex;
    static QHash<QString, std::shared_ptr<KivsRateCounters>> byDatabase;
    std::lock_guard lock(mutex);
    std::shared_ptr<KivsRateCounters> &slot = byDatabase[databaseName];
    if (!slot)
        slot = std::make_shared<KivsRateCounters>();
    return slot;
}

// Works in three steps under one lock: find all buckets, test all, then count in all. Counting
// during the test would leave charges in some buckets when a later one refuses.
ChargeResult KivsRateCounters::Impl::charge(const QList<BucketCharge> &charges, const QString &corpId, qint64 amount,
                                            bool bytes, qint64 nowSec, qint64 *blockingExpiry,
                                            QList<qsizetype> *unknown)
{
    std::lock_guard lock(mutex);
    // These pointers lead into the hash and stay valid because nothing is inserted or erased
    // before the lock is released.
    QVarLengthArray<RateBucket *, 4> held;
    for (qsizetype i = 0; i < charges.size(); ++i) {
        const auto it = buckets.find(charges.at(i).key);
        if (it == buckets.end()) {
            unknown->append(i);
            continue;
        }
        if (it->expiresAt <= nowSec)
            startWindow(charges.at(i), corpId, nowSec, &*it);
        held.append(&*it);
    }
    // `held` skips missing buckets, so its positions agree with those of `charges` only when none
    // is missing. The loops below depend on leaving here otherwise.
    if (!unknown->isEmpty())
        return ChargeResult::Unknown;
    *blockingExpiry = -1;
    // Every bucket is tested even after one refuses, so that the reported expiry is the latest
    // among the full ones. Waiting for an earlier one would only run into the next refusal.
    for (qsizetype i = 0; i < charges.size(); ++i) {
        const RateBucket &b = *held.at(i);
        // An empty byte bucket admits a transfer of any size.
        if (b.consumed + amount > charges.at(i).limitValue && !(bytes && b.consumed == 0))
            *blockingExpiry = qMax(*blockingExpiry, b.expiresAt);
    }
    if (*blockingExpiry >= 0)
        return ChargeResult::Refused;
    for (qsizetype i = 0; i < charges.size(); ++i) {
        RateBucket &b = *held[i];
        const BucketCharge &c = charges.at(i);
        // A transfer larger than one window's allowance is admitted whole on an empty bucket,
        // which then stays full for as many windows as the transfer needs.
        if (bytes && b.consumed == 0 && c.limitValue < amount) {
            // Rounds up: 2500 bytes against a limit of 1000 per 60 seconds give 3499 / 1000 = 3
            // windows, so the bucket stays full for 180 seconds from now. The larger of the two
            // expiries is kept, so the window is not cut short.
            const qint64 windows = (amount + c.limitValue - 1) / c.limitValue;
            b.expiresAt = qMax(b.expiresAt, nowSec + windows * c.windowSeconds);
        }
        b.consumed += amount;
        // Raised together with `consumed`; leaving it out would still enforce the limit here but
        // lose the amount at a restart.
        b.unwritten += amount;
    }
    return ChargeResult::Admitted;
}

// Replaces an expired bucket in place. Its unwritten counts move to `ended` under the old start
// and expiry first, as the new window belongs to a different row.
void KivsRateCounters::Impl::startWindow(const BucketCharge &charge, const QString &corpId, qint64 nowSec,
                                         RateBucket *bucket)
{
    if (bucket->unwritten > 0)
        ended.append({charge.key, bucket->corpId, bucket->windowStartedAt, bucket->expiresAt, bucket->unwritten});
    *bucket = freshBucket(corpId, charge.windowSeconds, nowSec);
}

// The bucket was read outside the lock, so another thread may have adopted it and counted in it
// since. Overwriting it would drop those counts, hence the first one stays.
void KivsRateCounters::Impl::adopt(const BucketKey &key, const RateBucket &loaded)
{
    std::lock_guard lock(mutex);
    if (!buckets.contains(key))
        buckets.insert(key, loaded);
}

// Collects and clears in one locked step, so a count made at the same time lands either in this
// batch or in the next, not in both.
QList<BucketWrite> KivsRateCounters::Impl::takeUnwritten()
{
    std::lock_guard lock(mutex);
    QList<BucketWrite> batch;
    batch.swap(ended);
    for (auto it = buckets.begin(); it != buckets.end(); ++it) {
        if (it->unwritten == 0)
            continue;
        batch.append({it.key(), it->corpId, it->windowStartedAt, it->expiresAt, it->unwritten});
        // `consumed` is left as it is: the window goes on and its limit still applies.
        it->unwritten = 0;
    }
    return batch;
}

// Takes the counts, writes them without holding the counters' lock, then forgets finished buckets.
// Checks on other threads carry on during the write.
bool KivsRateCounters::flush(QSqlDatabase db, qint64 nowSec, QString *err)
{
    std::lock_guard one(d->flushing);
    const QList<BucketWrite> batch = d->takeUnwritten();
    if (!batch.isEmpty() && !writeBuckets(db, batch, err)) {
        // Kept for the next flush: the rows only ever grow by what was counted.
        std::lock_guard lock(d->mutex);
        // The batch goes back as increments rather than into the buckets, since those may have
        // moved to a new window by now.
        d->ended.append(batch);
        return false;
    }
    std::lock_guard lock(d->mutex);
    // A bucket is dropped only when its window is over and everything in it is written. This keeps
    // the map from growing with each subject ever seen; a later check for the same key finds it
    // missing and asks the table.
    for (auto it = d->buckets.begin(); it != d->buckets.end();) {
        if (it->expiresAt <= nowSec && it->unwritten == 0)
            it = d->buckets.erase(it);
        else
            ++it;
    }
    return true;
}

// Sums the running buckets and the waiting entries. A batch that a flush is writing at this moment
// is in neither, so its amount is left out until it succeeds or is put back.
qint64 KivsRateCounters::unwrittenAmount() const
{
    std::lock_guard lock(d->mutex);
    qint64 sum = 0;
    for (const BucketWrite &w : d->ended)
        sum += w.amount;
    for (const RateBucket &b : d->buckets)
        sum += b.unwritten;
    return sum;
}

// Flushes without a service object, on the calling thread's connection. The database name leads to
// the same counters the services use. The time is the system clock, not a service's replaceable
// one.
bool kivsRateLimitFlush(const KivsConfig &config, QString *err)
{
    KivsDb *db = kivsThreadDb(config, err);
    if (!db)
        return false;
    return KivsRateCounters::of(db->db().databaseName())->flush(db->db(), QDateTime::currentSecsSinceEpoch(), err);
}
