/*
 * Checks policy rules before they are stored, reads loosely typed JSON fields, and turns stored
 * rules into forms that can be matched. The validators and the compiled forms share helpers such
 * as stripNotIn, wholeNumber and parseHourMinute, so both sides read a rule the same way. Pattern,
 * Schedule and Conditions do their parsing when built and are then matched against a context or a
 * moment in time. Stored text that cannot be read makes Conditions::compile fail, and an
 * unreadable zone or time range makes a Schedule match nothing. Shared state is limited to lookup
 * sets built once and a per-thread cache of time zones.
 */
#include "policy/kivs_policy_rules.h"

#include "base/kivs_drogon_api_declarations.h"
#include "base/kivs_error.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>
#include <cmath>

namespace kivspolicy {

namespace {

// The action keys of the declared routes, built once.
const QSet<QString> &declaredActionKeys()
{
    static const QSet<QString> keys = [] {
        // The list needs a name because begin() and end() must come from the same object; two
        // separate calls would give iterators into two different lists.
        const QStringList list = kivsDrogonApiActionKeys();
        return QSet<QString>(list.begin(), list.end());
    }();
    return keys;
}

// Condition names and the context keys that supply their fact.
QStringList contextKeysForCondition(const QString &name)
{
    // Order matters within a list: Conditions::matches takes the first key that has a value, so
    // username wins over user and account.
    static const QHash<QString, QStringList> keys = {
        {QStringLiteral("username"), {QStringLiteral("username"), QStringLiteral("user"), QStringLiteral("account")}},
        {QStringLiteral("userId"), {QStringLiteral("userId"), QStringLiteral("uid")}},
        {QStringLiteral("sourceIp"), {QStringLiteral("sourceIp"), QStringLiteral("ip"), QStringLiteral("clientIp")}},
        {QStringLiteral("method"), {QStringLiteral("method")}},
        {QStringLiteral("path"), {QStringLiteral("path"), QStringLiteral("uri")}},
        {QStringLiteral("action"), {QStringLiteral("action"), QStringLiteral("operation")}},
        {QStringLiteral("srcAddress"), {QStringLiteral("srcAddress"), QStringLiteral("src")}},
        {QStringLiteral("dstAddress"), {QStringLiteral("dstAddress"), QStringLiteral("dst")}},
    };
    const auto it = keys.constFind(name);
    // A name without an entry is its own context key. A condition written as "uid" therefore reads
    // only uid, while "userId" tries userId and then uid.
    return it == keys.constEnd() ? QStringList{name} : *it;
}

// The condition names a rule may be written with.
const QSet<QString> &knownConditionNames()
{
    // Looked up after stripNotIn has cut the suffix, so "sourceIpNotIn" is found as "sourceIp".
    // The comparison is case-sensitive.
    static const QSet<QString> names = {
        QStringLiteral("username"), QStringLiteral("user"), QStringLiteral("account"), QStringLiteral("userId"),
        QStringLiteral("uid"), QStringLiteral("sourceIp"), QStringLiteral("ip"), QStringLiteral("clientIp"),
        QStringLiteral("srcAddress"), QStringLiteral("src"), QStringLiteral("dstAddress"), QStringLiteral("dst"),
        QStringLiteral("method"), QStringLiteral("path"), QStringLiteral("uri"), QStringLiteral("action"),
        QStringLiteral("operation"),
    };
    return names;
}

// Cuts the negating suffix in place and tells whether it was there: "usernameNotIn" becomes
// "username" with true, "username" stays with false. The caller must keep the result, since the
// name no longer shows it.
bool stripNotIn(QString *name)
{
    if (name->endsWith(QLatin1String("NotIn"), Qt::CaseInsensitive)) {
        name->chop(5);
        return true;
    }
    return false;
}

// A JSON column value as the writer will store it: an object, or the object a text holds.
// Absent, null and empty text mean "none" (true with an empty object); anything else is false.
bool objectForColumn(const QJsonValue &value, QJsonObject *out)
{
    *out = QJsonObject();
    if (value.isUndefined() || value.isNull())
        return true;
    if (value.isObject()) {
        *out = value.toObject();
        return true;
    }
    if (value.isString()) {
        const QString text = value.toString().trimmed();
        if (text.isEmpty())
            return true;
        QJsonParseError pe;
        const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
        // Valid JSON whose top level is an array is refused as well.
        if (pe.error != QJsonParseError::NoError || !doc.isObject())
            return false;
        *out = doc.object();
        return true;
    }
    return false;
}

// Both bounds are inclusive. 3.0 passes, while 3.5 and the text "3" do not. Callers cast to int
// after this check, and the range is what keeps that cast defined.
bool wholeNumber(const QJsonValue &v, double lo, double hi)
{
    if (!v.isDouble())
        return false;
    const double d = v.toDouble();
    return std::isfinite(d) && std::trunc(d) == d && d >= lo && d <= hi;
}

// Glob over case-folded texts: '*' is any run, every other character itself.
bool globMatch(const QString &pattern, const QString &text)
{
    // starP is the last '*' seen and starT the text position where its run currently ends. With
    // "a*bc" on "abbc", the star first takes nothing, 'c' then fails against the second 'b', the
    // star grows to one character, and the rest matches.
    qsizetype p = 0, t = 0, starP = -1, starT = 0;
    const qsizetype pn = pattern.size(), tn = text.size();
    while (t < tn) {
        // The star is tested before the literal comparison; otherwise a '*' in the text would use
        // up the pattern's star as an ordinary character.
        if (p < pn && pattern[p] == QLatin1Char('*')) {
            starP = p++;
            starT = t;
        } else if (p < pn && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (starP >= 0) {
            // On a mismatch the last star swallows one more character and matching resumes right
            // after it. Earlier stars need no retry, because their part already matched as early
            // as possible.
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    // The text is used up, and stars left over can match an empty run: "ab*" accepts "ab", while
    // "ab*c" still has 'c' open and fails.
    while (p < pn && pattern[p] == QLatin1Char('*'))
        ++p;
    return p == pn;
}

// Building a time zone reads the platform's zone database; rules name few zones, so each thread
// keeps the ones it has built.
QTimeZone zoneFor(const QString &id)
{
    // Being thread-local, the cache needs no lock.
    thread_local QHash<QString, QTimeZone> zones;
    const auto it = zones.constFind(id);
    if (it != zones.constEnd())
        return *it;
    const QTimeZone zone(id.toUtf8());
    // The cap bounds the memory per thread. Beyond it a zone is still built and returned, just not
    // kept. Invalid zones are cached like valid ones, so callers must check isValid().
    if (zones.size() < 512)
        zones.insert(id, zone);
    return zone;
}

} // namespace

// ---------------------------------------------------------------- validators

bool tableForCategory(const QString &text, PolicyTable *out)
{
    // Maps three spellings of the rate limit category to one. The table name comes from the
    // literals below, never from the given text.
    const QString c = text.trimmed();
    PolicyTable t;
    if (c == QLatin1String("access")) {
        t = {QStringLiteral("access"), QStringLiteral("access_policy")};
    } else if (c == QLatin1String("rateLimit") || c == QLatin1String("rate_limit") || c == QLatin1String("rate-limit")) {
        t = {QStringLiteral("rateLimit"), QStringLiteral("rate_limit_policy")};
    } else {
        // Leaves before out is written, so the caller's value is unchanged on failure.
        return false;
    }
    if (out)
        *out = t;
    return true;
}

// "node" is a subject for rate limits only. The text is compared as given, without trimming or
// case folding.
bool validSubjectType(const QString &text, bool forRateLimit)
{
    static const QSet<QString> accessValues = {QStringLiteral("user"), QStringLiteral("role"), QStringLiteral("group"),
                                               QStringLiteral("all")};
    static const QSet<QString> rateValues = {QStringLiteral("user"), QStringLiteral("role"), QStringLiteral("group"),
                                             QStringLiteral("node"), QStringLiteral("all")};
    return (forRateLimit ? rateValues : accessValues).contains(text);
}

// Accepts the wildcard, the product actions and the keys of declared routes. Surrounding spaces
// are ignored for the check only; the caller's text keeps them.
bool validActionKey(const QString &text)
{
    static const QSet<QString> productActions = {QStringLiteral("api.read"), QStringLiteral("identity.login"),
                                                 QStringLiteral("file.upload"), QStringLiteral("file.download"),
                                                 QStringLiteral("transfer.cross_node")};
    const QString key = text.trimmed();
    return key == QLatin1String("*") || productActions.contains(key) || declaredActionKeys().contains(key);
}

bool validTimezone(const QString &text)
{
    const QString id = text.trimmed();
    if (id.isEmpty())
        return false;
    // Built from the text as given, not the trimmed id, because Schedule also hands the untrimmed
    // text to zoneFor.
    return QTimeZone(text.toUtf8()).isValid();
}

bool validateSchedule(const QJsonValue &schedule, const QString &timezone, QString *err)
{
    const auto fail = [err]() {
        kivsSetErr(err, QStringLiteral("bad_policy_schedule"));
        return false;
    };
    // No schedule means no time limit, so the time zone is not looked at.
    if (schedule.isUndefined() || schedule.isNull())
        return true;
    if (!schedule.isObject())
        return fail();
    // Checked before the members, so even an empty schedule object needs a valid zone.
    if (!validTimezone(timezone))
        return fail();
    const QJsonObject s = schedule.toObject();
    // A member the evaluator does not read would be silently ignored there, so it is refused.
    for (auto it = s.constBegin(); it != s.constEnd(); ++it) {
        if (it.key() != QLatin1String("days") && it.key() != QLatin1String("start") && it.key() != QLatin1String("end"))
            return fail();
    }
    if (s.contains(QLatin1String("days"))) {
        const QJsonValue days = s.value(QLatin1String("days"));
        if (!days.isArray())
            return fail();
        for (const QJsonValue &d : days.toArray()) {
            // Days follow QDate::dayOfWeek(), from 1 for Monday to 7 for Sunday. An empty array
            // passes and later means no limit on days.
            if (!wholeNumber(d, 1, 7))
                return fail();
        }
    }
    const QString start = s.value(QLatin1String("start")).toString();
    const QString end = s.value(QLatin1String("end")).toString();
    if (start.isEmpty() && end.isEmpty())
        return true;
    // Half a range is refused, because Schedule would read the missing time as -1 and the rule
    // would never apply.
    if (start.isEmpty() || end.isEmpty())
        return fail();
    // Only the format is checked. A start later than the end is allowed and means a range across
    // midnight.
    if (parseHourMinute(start) < 0 || parseHourMinute(end) < 0)
        return fail();
    return true;
}

bool validEffect(const QString &effect)
{
    return effect == QLatin1String("allow") || effect == QLatin1String("deny") || effect == QLatin1String("audit");
}

// Limits a pattern to 256 UTF-16 units and refuses control characters such as tabs and line
// breaks. Empty text passes, and Pattern reads it as matching anything.
bool validPattern(const QString &pattern)
{
    if (pattern.size() > 256)
        return false;
    for (const QChar c : pattern) {
        if (c.category() == QChar::Other_Control)
            return false;
    }
    return true;
}

// Accepts the shapes Conditions::compile can read: string, array of strings, or null. It also
// checks the names, which compile does not, so a misspelt condition is caught only here.
bool validateConditions(const QJsonValue &conditions, QString *err)
{
    QJsonObject object;
    bool ok = objectForColumn(conditions, &object);
    // The test of ok ends the walk at the first bad member, including one found by the inner loop,
    // whose break leaves only that loop.
    for (auto it = object.constBegin(); ok && it != object.constEnd(); ++it) {
        QString name = it.key();
        stripNotIn(&name);
        if (!knownConditionNames().contains(name)) {
            ok = false;
            break;
        }
        const QJsonValue v = it.value();
        // A null member counts as not set, and compile skips it too.
        if (v.isNull())
            continue;
        if (v.isString()) {
            ok = validPattern(v.toString());
        } else if (v.isArray()) {
            for (const QJsonValue &e : v.toArray()) {
                if (!e.isString() || !validPattern(e.toString())) {
                    ok = false;
                    break;
                }
            }
        } else {
            ok = false;
        }
    }
    if (!ok)
        kivsSetErr(err, QStringLiteral("bad_policy_conditions"));
    return ok;
}

// Each member must be a known list holding strings only: "42" is a valid id, the number 42 is not.
// Unlike in conditions, a null member is refused.
bool validateExceptions(const QJsonValue &exceptions, QString *err)
{
    static const QSet<QString> lists = {QStringLiteral("userIds"), QStringLiteral("usernames"), QStringLiteral("nodeIds"),
                                        QStringLiteral("roleKeys"), QStringLiteral("groupIds")};
    QJsonObject object;
    bool ok = objectForColumn(exceptions, &object);
    for (auto it = object.constBegin(); ok && it != object.constEnd(); ++it) {
        if (!lists.contains(it.key()) || !it.value().isArray()) {
            ok = false;
            break;
        }
        for (const QJsonValue &e : it.value().toArray()) {
            if (!e.isString() || !validPattern(e.toString())) {
                ok = false;
                break;
            }
        }
    }
    if (!ok)
        kivsSetErr(err, QStringLiteral("bad_rate_limit_policy"));
    return ok;
}

// The window runs from one second to one day (86400 seconds) and the limit must be at least 1, so
// a limit of zero cannot be stored as a way to block.
bool validateRateLimitFields(const QString &direction, const QString &metric, const QString &mode,
                             qint64 windowSeconds, qint64 limitValue, QString *err)
{
    const bool ok = (direction == QLatin1String("upload") || direction == QLatin1String("download")
                     || direction == QLatin1String("crossNode"))
        && (metric == QLatin1String("requests") || metric == QLatin1String("bytes"))
        && (mode == QLatin1String("shared") || mode == QLatin1String("exclusive")) && windowSeconds >= 1
        && windowSeconds <= 86400 && limitValue >= 1;
    if (!ok)
        kivsSetErr(err, QStringLiteral("bad_rate_limit_policy"));
    return ok;
}

int parseHourMinute(const QString &text)
{
    // The length is tested first, which makes the fixed positions below valid to read.
    if (text.size() != 5 || text[2] != QLatin1Char(':'))
        return -1;
    // Testing for the digits 0 to 9 keeps out forms that toInt() would take, such as "+8".
    for (int i : {0, 1, 3, 4}) {
        if (text[i] < QLatin1Char('0') || text[i] > QLatin1Char('9'))
            return -1;
    }
    const int h = text.left(2).toInt();
    const int m = text.mid(3, 2).toInt();
    if (h > 23 || m > 59)
        return -1;
    // Minutes since midnight: "08:30" gives 8 * 60 + 30 = 510. The largest result is 1439 for
    // "23:59"; "24:00" is refused above.
    return h * 60 + m;
}

// ---------------------------------------------------------------- readers

QString reqString(const QJsonObject &object, const QString &key, const QString &def)
{
    // Text is returned trimmed even if that leaves it empty; the default is for missing values and
    // other types.
    const QJsonValue v = object.value(key);
    if (v.isString())
        return v.toString().trimmed();
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return def;
        // The upper bound is the largest double below 2^63, as casting 2^63 itself to qint64 is
        // undefined. So 12.9 gives "12", and 1e19 gives "9223372036854774784".
        const double clamped = std::fmax(std::fmin(std::trunc(d), 9.2233720368547748e18), -9.2233720368547758e18);
        return QString::number(static_cast<qint64>(clamped));
    }
    return def;
}

// A number with a fraction or outside the int range gives the default and is not rounded or
// clamped, unlike in reqLongLong. Text must be a whole decimal number.
int reqInt(const QJsonObject &object, const QString &key, int def)
{
    const QJsonValue v = object.value(key);
    if (v.isDouble())
        return wholeNumber(v, -2147483648.0, 2147483647.0) ? static_cast<int>(v.toDouble()) : def;
    if (v.isString()) {
        bool ok = false;
        const int n = v.toString().trimmed().toInt(&ok, 10);
        return ok ? n : def;
    }
    return def;
}

// Numbers are truncated and clamped, so 2.9 gives 2, but text has to parse completely: "2.9" or a
// value beyond 64 bits gives the default.
qint64 reqLongLong(const QJsonObject &object, const QString &key, qint64 def)
{
    const QJsonValue v = object.value(key);
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (!std::isfinite(d))
            return def;
        return static_cast<qint64>(std::fmax(std::fmin(std::trunc(d), 9.2233720368547748e18), -9.2233720368547758e18));
    }
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : def;
    }
    return def;
}

// Leans towards true: a missing key, null, an array, an object and empty text all count as true. A
// caller that wants another default must test for the key first.
bool reqBool(const QJsonObject &object, const QString &key)
{
    const QJsonValue v = object.value(key);
    if (v.isBool())
        return v.toBool();
    // A number with a fraction, such as 0.5, is not accepted as a flag and gives false.
    if (v.isDouble())
        return wholeNumber(v, -2147483648.0, 2147483647.0) && v.toDouble() != 0;
    if (v.isString()) {
        const QString t = v.toString().trimmed().toLower();
        if (t == QLatin1String("false") || t == QLatin1String("0") || t == QLatin1String("no")
            || t == QLatin1String("disabled"))
            return false;
        return true;
    }
    return true;
}

// Objects and arrays are written on one line. Text is passed on trimmed but not parsed, so its
// validity must be checked beforehand, as objectForColumn does. Other types and blank text give
// the fallback.
QString compactJson(const QJsonValue &value, const QString &fallback)
{
    if (value.isObject())
        return QString::fromUtf8(QJsonDocument(value.toObject()).toJson(QJsonDocument::Compact));
    if (value.isArray())
        return QString::fromUtf8(QJsonDocument(value.toArray()).toJson(QJsonDocument::Compact));
    if (value.isString()) {
        const QString t = value.toString().trimmed();
        if (!t.isEmpty())
            return t;
    }
    return fallback;
}

// Unreadable text and a real empty object look the same to the caller. Conditions::compile parses
// on its own because it has to tell them apart.
QJsonObject jsonObjectFromText(const QString &text)
{
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject())
        return QJsonObject();
    return doc.object();
}

QJsonArray stringArray(const QStringList &texts)
{
    QJsonArray a;
    for (const QString &t : texts)
        a.append(t);
    return a;
}

QJsonObject pageData(qint64 total, int pageIdx, int pageRow, const QJsonArray &rows)
{
    // Rounds up: 41 rows at 20 per page give (41 + 19) / 20 = 3 pages, and no rows give 0. The
    // test on pageRow prevents a division by zero.
    const qint64 pageCnt = pageRow < 1 ? 0 : (total + pageRow - 1) / pageRow;
    return QJsonObject{{QStringLiteral("pageCnt"), pageCnt},
                       {QStringLiteral("pageIdx"), pageIdx},
                       {QStringLiteral("pageRow"), pageRow},
                       {QStringLiteral("rows"), rows},
                       {QStringLiteral("total"), total}};
}

// The query must stand on a row and select its columns in the order read here, since they are
// taken by position. The id goes out as text, which keeps digits that a client reading JSON
// numbers as doubles loses above 2^53.
QJsonObject policyRow(const QSqlQuery &q, const QString &category)
{
    const bool rate = category == QLatin1String("rateLimit");
    return QJsonObject{{QStringLiteral("id"), QString::number(q.value(0).toLongLong())},
                       {QStringLiteral("policyId"), q.value(1).toString()},
                       {QStringLiteral("category"), category},
                       {QStringLiteral("name"), q.value(2).toString()},
                       {QStringLiteral("effect"), rate ? QStringLiteral("limit") : q.value(3).toString()},
                       {QStringLiteral("enabled"), q.value(4).toLongLong() != 0},
                       {QStringLiteral("priority"), q.value(5).toLongLong()},
                       {QStringLiteral("updatedAt"), q.value(6).toLongLong()}};
}

// Returns the first usable value in key order. Blank text does not stop the search: with userId "
// " and uid 42 the result is "42". An empty result means the context has no such fact.
QString contextString(const QJsonObject &context, const QStringList &keys)
{
    for (const QString &key : keys) {
        const QJsonValue v = context.value(key);
        if (v.isString()) {
            const QString t = v.toString().trimmed();
            if (!t.isEmpty())
                return t;
        } else if (v.isDouble()) {
            const double d = v.toDouble();
            if (std::isfinite(d))
                return QString::number(static_cast<qint64>(
                    std::fmax(std::fmin(std::trunc(d), 9.2233720368547748e18), -9.2233720368547758e18)));
        }
    }
    return QString();
}

// ---------------------------------------------------------------- compiled forms

Pattern::Pattern(const QString &pattern)
{
    const QString p = pattern.trimmed();
    if (p.isEmpty() || p == QLatin1String("*") || p == QLatin1String("any")) {
        m_kind = Kind::Any;
        return;
    }
    // Folding once here spares each wildcard match from folding the pattern again.
    m_folded = p.toCaseFolded();
    m_kind = p.contains(QLatin1Char('*')) ? Kind::Wildcard : Kind::Exact;
}

bool Pattern::matches(const QString &value) const
{
    // Comes before the test for an empty value, so such a pattern holds even when the context
    // lacks the fact. Other patterns need a value.
    if (m_kind == Kind::Any)
        return true;
    if (value.isEmpty())
        return false;
    if (m_kind == Kind::Exact)
        return value.compare(m_folded, Qt::CaseInsensitive) == 0;
    // globMatch compares characters exactly, so the value must be folded as the pattern was: "ad*"
    // then matches "Admin".
    return globMatch(m_folded, value.toCaseFolded());
}

bool conditionValueMatches(const QString &pattern, const QString &value)
{
    return Pattern(pattern).matches(value);
}

Schedule::Schedule(const QJsonObject &schedule, const QString &timezone)
{
    // An empty object sets no limit, so m_always is left alone and the zone is not needed.
    if (schedule.isEmpty())
        return;
    m_always = false;
    m_zone = zoneFor(timezone);
    // Without a usable zone the local time cannot be known, so the schedule matches at no time
    // instead of at all times.
    if (timezone.isEmpty() || !m_zone.isValid()) {
        m_never = true;
        return;
    }
    const QJsonValue days = schedule.value(QLatin1String("days"));
    if (days.isArray()) {
        // An unreadable day is kept as 0, which no valid date has as its weekday. Dropping it
        // could empty the list, and an empty list means every day.
        for (const QJsonValue &d : days.toArray())
            m_days.append(wholeNumber(d, -2147483648.0, 2147483647.0) ? static_cast<int>(d.toDouble()) : 0);
    }
    const QString start = schedule.value(QLatin1String("start")).toString();
    const QString end = schedule.value(QLatin1String("end")).toString();
    if (start.isEmpty() && end.isEmpty())
        return;
    const int s = parseHourMinute(start);
    const int e = parseHourMinute(end);
    // Covers a missing half as well as a malformed time, since both parse to -1.
    if (s < 0 || e < 0) {
        m_never = true;
        return;
    }
    m_hasTime = true;
    // Minutes become milliseconds to compare with msecsSinceStartOfDay(): "08:30" is 510 minutes,
    // or 30600000. The largest value, 86340000, fits an int.
    m_startMs = s * 60000;
    m_endMs = e * 60000;
}

bool Schedule::matches(qint64 epochSeconds) const
{
    if (m_always)
        return true;
    if (m_never)
        return false;
    // Weekday and time of day are both read in the rule's zone, so one instant can fall on
    // different days for two rules.
    const QDateTime local = QDateTime::fromSecsSinceEpoch(epochSeconds, m_zone);
    // The weekday is that of the moment itself. With day 1 and 22:00 to 06:00, Tuesday 02:00 does
    // not match, while Monday 02:00 does.
    if (!m_days.isEmpty() && !m_days.contains(local.date().dayOfWeek()))
        return false;
    if (!m_hasTime)
        return true;
    const int t = local.time().msecsSinceStartOfDay();
    // The start is included and the end is not: 08:00 to 18:00 ends just before 18:00, and equal
    // times match nothing.
    if (m_startMs <= m_endMs)
        return t >= m_startMs && t < m_endMs;
    // The range crosses midnight. For 22:00 to 06:00, 23:00 passes the first test, 05:00 the
    // second, and 12:00 neither.
    return t >= m_startMs || t < m_endMs;
}

// Replaces what was compiled before. After false, the members may be only partly filled, so
// matches() must not be used; with fewer conditions the rule would apply too widely.
bool Conditions::compile(const QString &storedText)
{
    m_members.clear();
    const QString text = storedText.trimmed();
    // No text means no members, and matches() then accepts every context.
    if (text.isEmpty())
        return true;
    QJsonParseError pe;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &pe);
    if (pe.error != QJsonParseError::NoError || !doc.isObject())
        return false;
    const QJsonObject object = doc.object();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        const QJsonValue v = it.value();
        if (v.isNull())
            continue;
        Member m;
        QString name = it.key();
        // The suffix has to go before the context keys are looked up, because the map knows only
        // the plain names.
        m.negated = stripNotIn(&name);
        m.contextKeys = contextKeysForCondition(name);
        if (v.isString()) {
            m.patterns.append(Pattern(v.toString()));
        } else if (v.isArray()) {
            for (const QJsonValue &e : v.toArray()) {
                // A non-string entry fails the whole rule, since skipping it would quietly change
                // what the rule matches.
                if (!e.isString())
                    return false;
                m.patterns.append(Pattern(e.toString()));
            }
        } else {
            return false;
        }
        m_members.append(m);
    }
    return true;
}

bool Conditions::matches(const QJsonObject &context) const
{
    // All members must hold, while within a member one matching pattern is enough.
    for (const Member &m : m_members) {
        QString value;
        for (const QString &key : m.contextKeys) {
            value = contextString(context, QStringList{key});
            if (!value.isEmpty())
                break;
        }
        bool hit = false;
        for (const Pattern &p : m.patterns) {
            if (p.matches(value)) {
                hit = true;
                break;
            }
        }
        // A plain member fails without a hit, a negated one fails with a hit. For usernameNotIn
        // ["guest"], "guest" is refused and "admin" passes. A missing fact hits no specific
        // pattern, so it fails a plain member and satisfies a negated one.
        if (hit == m.negated)
            return false;
    }
    return true;
}

// Goes through text so that an object is read by the same code as a stored column. Conditions that
// do not compile match nothing.
bool conditionsMatch(const QJsonObject &conditions, const QJsonObject &context)
{
    Conditions c;
    if (!c.compile(QString::fromUtf8(QJsonDocument(conditions).toJson(QJsonDocument::Compact))))
        return false;
    return c.matches(context);
}

} // namespace kivspolicy
