/*
 * Checks the policy rules as plain functions, with no database or service involved. The validators
 * decide what may be stored, the readers turn loosely typed request members into values, and the
 * matchers decide whether a pattern, schedule or set of conditions applies. Validators and
 * matchers are tested apart on purpose-built tables, because a matcher may be handed content that
 * a validator would refuse and must still give a defined answer. Most cases are table rows whose
 * text is printed when a check fails.
 */
#include "policy/kivs_policy_rules.h"

#include <QDateTime>
#include <QJsonDocument>
#include <gtest/gtest.h>

using namespace kivspolicy;

namespace {

// Wraps the text in an array so that bare values such as null, 5 or a quoted string parse too: 5
// becomes [5], and element 0 is the value. Text that is not valid JSON gives an undefined value
// rather than an error, so a typing slip in a case would go unreported here.
QJsonValue json(const char *text)
{
    const QByteArray wrapped = QByteArray("[") + text + "]";
    return QJsonDocument::fromJson(wrapped).array().at(0);
}

// The text must end in Z; without a zone mark Qt reads it as local time, and the result would
// depend on the machine.
qint64 utc(const char *iso)
{
    return QDateTime::fromString(QString::fromLatin1(iso), Qt::ISODate).toSecsSinceEpoch();
}

} // namespace

TEST(PolicyValidators, CategorySubjectActionTimezoneEffect)
{
    PolicyTable t;
    // Surrounding blanks are dropped and the hyphenated spelling is mapped to rateLimit, but
    // letter case counts, as the RateLimit case below shows.
    EXPECT_TRUE(tableForCategory(QStringLiteral("  rate-limit "), &t));
    EXPECT_EQ(t.category, QStringLiteral("rateLimit"));
    EXPECT_EQ(t.table, QStringLiteral("rate_limit_policy"));
    EXPECT_TRUE(tableForCategory(QStringLiteral("access"), &t));
    EXPECT_EQ(t.table, QStringLiteral("access_policy"));
    EXPECT_FALSE(tableForCategory(QStringLiteral("RateLimit"), &t));
    EXPECT_FALSE(tableForCategory(QString(), &t));

    EXPECT_TRUE(validSubjectType(QStringLiteral("all"), false));
    EXPECT_FALSE(validSubjectType(QStringLiteral("User"), false));
    // The second argument decides whether node is allowed as a subject type; the other types tried
    // here do not need it.
    EXPECT_FALSE(validSubjectType(QStringLiteral("node"), false));
    EXPECT_TRUE(validSubjectType(QStringLiteral("node"), true));

    EXPECT_TRUE(validActionKey(QStringLiteral("  *  ")));
    EXPECT_TRUE(validActionKey(QStringLiteral("file.download")));
    EXPECT_TRUE(validActionKey(QStringLiteral("policy.create")));
    EXPECT_FALSE(validActionKey(QStringLiteral("Policy.Create")));
    // The wildcard is accepted only as the whole key, not as part of one.
    EXPECT_FALSE(validActionKey(QStringLiteral("policy.*")));

    EXPECT_TRUE(validTimezone(QStringLiteral("UTC")));
    EXPECT_TRUE(validTimezone(QStringLiteral("Asia/Shanghai")));
    EXPECT_FALSE(validTimezone(QStringLiteral("Mars/Olympus")));
    EXPECT_FALSE(validTimezone(QStringLiteral("  ")));

    EXPECT_TRUE(validEffect(QStringLiteral("audit")));
    EXPECT_FALSE(validEffect(QStringLiteral("Deny")));
}

TEST(PolicyValidators, Schedules)
{
    // Days run from 1 to 7 as whole numbers, and start and end must come together as two-digit
    // times up to 23:59. A null schedule is accepted before the zone is looked at, while an empty
    // object still needs a valid zone. A schedule given as JSON inside a string is refused, unlike
    // conditions below.
    struct Case {
        const char *schedule;
        const char *zone;
        bool valid;
    } cases[] = {
        {"null", "Bad/Zone", true},
        {"{}", "UTC", true},
        {R"({"days":[]})", "UTC", true},
        {R"({"days":[1,7],"start":"22:00","end":"06:00"})", "Europe/Berlin", true},
        {R"({"days":[0]})", "UTC", false},
        {R"({"days":[8]})", "UTC", false},
        {R"({"days":[1.5]})", "UTC", false},
        {R"({"days":["1"]})", "UTC", false},
        {R"({"days":null})", "UTC", false},
        {R"({"start":"09:00"})", "UTC", false},
        {R"({"start":"24:00","end":"06:00"})", "UTC", false},
        {R"({"start":"9:00","end":"10:00"})", "UTC", false},
        {R"("{}")", "UTC", false},
        {R"({})", "Bad/Zone", false},
        {R"({"weekdays":[1]})", "UTC", false},
    };
    for (const Case &c : cases) {
        QString err;
        EXPECT_EQ(validateSchedule(json(c.schedule), QString::fromLatin1(c.zone), &err), c.valid) << c.schedule;
        // The error text must be filled exactly when the schedule is refused, so an accepted one
        // leaves it empty.
        EXPECT_EQ(err.isEmpty(), c.valid) << c.schedule;
        if (!c.valid) {
            EXPECT_EQ(err, QStringLiteral("bad_policy_schedule"));
        }
    }
}

TEST(PolicyValidators, ConditionsAndExceptionsAreCheckedOnWrite)
{
    // Fact names are case-sensitive, so METHOD is refused, but the NotIn suffix may be in any
    // case. Conditions may also arrive as a string holding a JSON object, and a null member is
    // allowed.
    struct Case {
        const char *value;
        bool valid;
    } conditions[] = {
        {"null", true},
        {R"("")", true},
        {R"({})", true},
        {R"({"sourceIpNotIn":["10.*","fe80::*"],"username":"alice"})", true},
        {R"({"methodNOTIN":"GET","path":null})", true},
        {R"({"METHOD":"GET"})", false},
        {R"("{\"action\":\"file.upload\"}")", true},
        {R"({"colour":"red"})", false},        // unknown request fact
        {R"({"method":5})", false},            // a number would otherwise match anything
        {R"({"method":[1]})", false},
        {R"({"method":{"a":1}})", false},
        {R"("not json")", false},
        {R"([1,2])", false},
        {"true", false},
    };
    for (const Case &c : conditions) {
        QString err;
        EXPECT_EQ(validateConditions(json(c.value), &err), c.valid) << c.value;
        // Compares two truth values: the code must be set for a refused value and must not be set
        // for an accepted one.
        EXPECT_EQ(err == QStringLiteral("bad_policy_conditions"), !c.valid) << c.value;
    }
    QString err;
    // Texts are limited as well: 300 characters are too many, and a line break inside a value is
    // refused.
    EXPECT_FALSE(validateConditions(QJsonObject{{QStringLiteral("path"), QString(300, QLatin1Char('a'))}}, &err));
    EXPECT_FALSE(validateConditions(QJsonObject{{QStringLiteral("path"), QStringLiteral("a\nb")}}, &err));

    EXPECT_TRUE(validateExceptions(json(R"({"usernames":["bob"],"nodeIds":[]})"), &err));
    EXPECT_FALSE(validateExceptions(json(R"({"users":["bob"]})"), &err));
    // Ids in an exception list must be texts; the number 5 is refused even though userIds is a
    // place where a number looks natural.
    EXPECT_FALSE(validateExceptions(json(R"({"userIds":[5]})"), &err));
    EXPECT_EQ(err, QStringLiteral("bad_rate_limit_policy"));
}

TEST(PolicyValidators, RateLimitFields)
{
    // The window may be 1 to 86400 seconds, both ends included, so 0 and 86401 are the first
    // refused values on either side. The limit must be at least 1, and the names are
    // case-sensitive.
    struct Case {
        const char *direction, *metric, *mode;
        qint64 window, limit;
        bool valid;
    } cases[] = {
        {"upload", "bytes", "shared", 1, 1, true},
        {"crossNode", "requests", "exclusive", 86400, 5, true},
        {"send", "bytes", "shared", 1, 1, false},
        {"upload", "Bytes", "shared", 1, 1, false},
        {"upload", "bytes", "both", 1, 1, false},
        {"upload", "bytes", "shared", 0, 1, false},
        {"upload", "bytes", "shared", 86401, 1, false},
        {"upload", "bytes", "shared", 1, 0, false},
    };
    for (const Case &c : cases) {
        QString err;
        EXPECT_EQ(validateRateLimitFields(QString::fromLatin1(c.direction), QString::fromLatin1(c.metric),
                                          QString::fromLatin1(c.mode), c.window, c.limit, &err),
                  c.valid)
            << c.direction << c.metric << c.mode << c.window << " " << c.limit;
    }
}

TEST(PolicyReaders, RequestMembersAcceptTextsAndNumbers)
{
    const QJsonObject o = QJsonDocument::fromJson(
        R"({"n":2.5,"t":"2.5","i":" 42 ","big":1e12,"neg":-3.9,"b1":"Disabled","b2":"whatever","b3":0,"b4":2})")
                              .object();
    // The integer readers do not round: 2.5 falls back to the default 7, both as a number and as
    // text.
    EXPECT_EQ(reqInt(o, QStringLiteral("n"), 7), 7);
    EXPECT_EQ(reqInt(o, QStringLiteral("t"), 7), 7);
    EXPECT_EQ(reqInt(o, QStringLiteral("i"), 7), 42);
    // 1e12 is beyond the int range, whose maximum is 2147483647, so reqInt gives the default while
    // reqLongLong can hold the value.
    EXPECT_EQ(reqInt(o, QStringLiteral("big"), 7), 7);
    EXPECT_EQ(reqLongLong(o, QStringLiteral("big"), 7), 1000000000000LL);
    // Read as text, a fraction is cut toward zero: -3.9 becomes -3, not -4.
    EXPECT_EQ(reqString(o, QStringLiteral("neg"), QString()), QStringLiteral("-3"));
    EXPECT_EQ(reqString(o, QStringLiteral("i"), QString()), QStringLiteral("42"));
    // Only recognised words such as Disabled, in any case, and the number 0 read as false. Unknown
    // text, other numbers and a missing member read as true, so a mistyped value switches
    // something on.
    EXPECT_FALSE(reqBool(o, QStringLiteral("b1")));
    EXPECT_TRUE(reqBool(o, QStringLiteral("b2")));
    EXPECT_FALSE(reqBool(o, QStringLiteral("b3")));
    EXPECT_TRUE(reqBool(o, QStringLiteral("b4")));
    EXPECT_TRUE(reqBool(o, QStringLiteral("absent")));

    // Members come out sorted by name because QJsonObject keeps its keys in order, so equal
    // objects give equal texts. A string is returned trimmed and without quotes, and a bare number
    // gives the fallback.
    EXPECT_EQ(compactJson(json(R"({"b":1,"a":[1, 2]})"), QStringLiteral("{}")), QStringLiteral("{\"a\":[1,2],\"b\":1}"));
    EXPECT_EQ(compactJson(json(R"("  x ")"), QStringLiteral("{}")), QStringLiteral("x"));
    EXPECT_EQ(compactJson(json("5"), QStringLiteral("{}")), QStringLiteral("{}"));
    EXPECT_TRUE(jsonObjectFromText(QStringLiteral("[1]")).isEmpty());
    // Page counts are rounded up: 51 rows at 25 per page fill two pages and leave one row, so 3. A
    // page size of 0 gives 0 pages instead of a division by zero.
    EXPECT_EQ(pageData(51, 0, 25, {}).value(QLatin1String("pageCnt")).toInteger(), 3);
    EXPECT_EQ(pageData(51, 0, 0, {}).value(QLatin1String("pageCnt")).toInteger(), 0);
}

TEST(PolicyPatterns, WildcardsCaseAndEmptyValues)
{
    struct Case {
        const char *pattern, *value;
        bool match;
    } cases[] = {
        {"", "", true},
        {"  ", "x", true},
        {"*", "", true},
        {"any", "", true},
        {"ANY", "other", false},
        {"ANY", "any", true},
        {"alice", "ALICE", true},
        {"alice", "", false},
        {"10.0.*", "10.0.3.4", true},
        {"10.0.*", "110.0.3.4", false},
        {"al*", "Alice", true},
        {"*ice", "alice", true},
        {"a*c*e", "abcde", true},
        {"a*c*e", "abcd", false},
        {"a?c", "abc", false},
        {"a?c", "A?C", true},
        {"a.c", "abc", false},
        {"fe80::*", "FE80::1", true},
    };
    for (const Case &c : cases)
        EXPECT_EQ(conditionValueMatches(QString::fromLatin1(c.pattern), QString::fromLatin1(c.value)), c.match)
            << c.pattern << " vs " << c.value;
}

TEST(PolicySchedules, WindowsAcrossMidnightDaysAndZones)
{
    // The start is included and the end is not: 05:59:59 is inside a window ending at 06:00, and
    // 06:00:00 is outside. A start later than the end wraps over midnight, while equal times give
    // an empty window. An empty schedule matches at any time, even with an unknown zone.
    struct Case {
        const char *schedule, *zone, *moment;
        bool match;
    } cases[] = {
        {"{}", "Bad/Zone", "2026-01-05T12:00:00Z", true},
        {R"({"start":"22:00","end":"06:00"})", "UTC", "2026-01-05T23:30:00Z", true},
        {R"({"start":"22:00","end":"06:00"})", "UTC", "2026-01-05T05:59:59Z", true},
        {R"({"start":"22:00","end":"06:00"})", "UTC", "2026-01-05T06:00:00Z", false},
        {R"({"start":"22:00","end":"06:00"})", "UTC", "2026-01-05T12:00:00Z", false},
        {R"({"start":"09:00","end":"17:00"})", "UTC", "2026-01-05T09:00:00Z", true},
        {R"({"start":"09:00","end":"17:00"})", "UTC", "2026-01-05T17:00:00Z", false},
        {R"({"start":"09:00","end":"09:00"})", "UTC", "2026-01-05T09:00:00Z", false},
        {R"({"start":"09:00"})", "UTC", "2026-01-05T10:00:00Z", false},
        // 2026-01-05 is a Monday; 01:00 UTC is 09:00 in Shanghai.
        {R"({"start":"09:00","end":"10:00"})", "Asia/Shanghai", "2026-01-05T01:30:00Z", true},
        {R"({"start":"09:00","end":"10:00"})", "UTC", "2026-01-05T01:30:00Z", false},
        {R"({"days":[1]})", "UTC", "2026-01-05T12:00:00Z", true},
        {R"({"days":[2]})", "UTC", "2026-01-05T12:00:00Z", false},
        // Sunday 20:00 in New York is Monday 01:00 UTC: the local day counts.
        {R"({"days":[7]})", "America/New_York", "2026-01-05T01:00:00Z", true},
        {R"({"days":[1]})", "America/New_York", "2026-01-05T01:00:00Z", false},
        // After midnight the window's second half is judged by its own date.
        {R"({"days":[1],"start":"22:00","end":"06:00"})", "UTC", "2026-01-06T01:00:00Z", false},
        {R"({"days":[1.5]})", "UTC", "2026-01-05T12:00:00Z", false},
        {R"({"days":[1]})", "Bad/Zone", "2026-01-05T12:00:00Z", false},
    };
    for (const Case &c : cases) {
        // The schedule is built directly, without validateSchedule, so the rows with a lone start,
        // a fractional day or an unknown zone show that malformed content never matches here.
        const Schedule s(json(c.schedule).toObject(), QString::fromLatin1(c.zone));
        EXPECT_EQ(s.matches(utc(c.moment)), c.match) << c.schedule << " " << c.zone << " " << c.moment;
    }
}

TEST(PolicyConditions, MatchingAndNegation)
{
    // The facts use alternative names: the sourceIp condition finds clientIp, and path finds uri.
    const QJsonObject ctx{{QStringLiteral("username"), QStringLiteral("alice")},
                          {QStringLiteral("clientIp"), QStringLiteral("10.0.0.5")},
                          {QStringLiteral("method"), QStringLiteral("GET")},
                          {QStringLiteral("uri"), QStringLiteral("/a/b")},
                          {QStringLiteral("colour"), QStringLiteral("red")}};
    const QJsonObject noIp{{QStringLiteral("username"), QStringLiteral("alice")}};
    // An empty list matches nothing, so method fails on it and methodNotIn passes. A null member
    // sets no constraint. The colour row shows that matching looks up a name that
    // validateConditions would refuse.
    struct Case {
        const char *conditions;
        const QJsonObject *context;
        bool match;
    } cases[] = {
        {"{}", &ctx, true},
        {R"({"sourceIp":"10.0.*"})", &ctx, true},
        {R"({"sourceIpNotIn":["10.*"]})", &ctx, false},
        {R"({"sourceIpNotIn":["10.*"]})", &noIp, true}, // no address is "not in the list"
        {R"({"method":[]})", &ctx, false},
        {R"({"methodNotIn":[]})", &ctx, true},
        {R"({"path":"/a/*","username":["bob","ALICE"]})", &ctx, true},
        {R"({"path":"/a/*","username":["bob"]})", &ctx, false},
        {R"({"colour":"red"})", &ctx, true},
        {R"({"method":null})", &ctx, true},
    };
    // Separate conditions are joined by and, the values inside one list by or: a matching path
    // does not help when the username list has only bob.
    for (const Case &c : cases)
        EXPECT_EQ(conditionsMatch(json(c.conditions).toObject(), *c.context), c.match) << c.conditions;

    Conditions unreadable;
    // compile() returns false for content it cannot read, so a caller can tell it from a policy
    // without conditions; the null text at the end compiles successfully.
    EXPECT_FALSE(unreadable.compile(QStringLiteral("{not json")));
    EXPECT_FALSE(unreadable.compile(QStringLiteral("[]")));
    EXPECT_FALSE(unreadable.compile(QStringLiteral("{\"method\":5}")));
    EXPECT_FALSE(unreadable.compile(QStringLiteral("{\"methodNotIn\":[true]}")));
    EXPECT_TRUE(unreadable.compile(QString()));
}

TEST(PolicyContext, FactsFromTextsAndNumbers)
{
    const QJsonObject ctx{{QStringLiteral("userId"), QStringLiteral("  ")},
                          {QStringLiteral("uid"), 42.9},
                          {QStringLiteral("user"), true},
                          {QStringLiteral("account"), QStringLiteral(" bob ")}};
    // Names are tried in the order given, and a blank text counts as absent, so uid is used; 42.9
    // is cut to 42.
    EXPECT_EQ(contextString(ctx, {QStringLiteral("userId"), QStringLiteral("uid")}), QStringLiteral("42"));
    // username is missing and the boolean under user is not usable as text, so the search goes on
    // to account, whose value is trimmed.
    EXPECT_EQ(contextString(ctx, {QStringLiteral("username"), QStringLiteral("user"), QStringLiteral("account")}),
              QStringLiteral("bob"));
    EXPECT_TRUE(contextString(ctx, {QStringLiteral("none")}).isEmpty());
}
