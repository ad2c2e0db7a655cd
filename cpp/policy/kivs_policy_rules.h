// The model of access and rate-limit rules shared by the policy service, the rate limiter and the
// per-user IP whitelist: categories, validators, request readers, and the compiled forms of rule
// patterns, schedules and conditions that the evaluators build once per loaded rule set.
#pragma once
#include <QJsonArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QStringList>
#include <QTime>
#include <QTimeZone>
#include <QtGlobal>

class QSqlQuery;

struct PolicyTable {
    QString category; // "access" or "rateLimit"
    QString table;    // access_policy or rate_limit_policy
};

// The prefix of the system rules written by the per-user IP whitelist.
inline constexpr const char *kivsUserIpPolicyPrefix = "USER-IP-";

namespace kivspolicy {

// ---- validators (each names its failure with the error code of the rule field) ----
bool tableForCategory(const QString &text, PolicyTable *out);
bool validSubjectType(const QString &text, bool forRateLimit);
bool validActionKey(const QString &text);
bool validTimezone(const QString &text);
bool validateSchedule(const QJsonValue &schedule, const QString &timezone, QString *err);
bool validEffect(const QString &effect);
// Conditions of an access rule: absent, null, an empty text, or an object (or the text of one)
// whose members are known request facts (optionally suffixed "NotIn"), each holding null, a
// pattern or an array of patterns. Else "bad_policy_conditions".
bool validateConditions(const QJsonValue &conditions, QString *err);
// Exceptions of a rate-limit rule: absent, null, an empty text, or an object (or the text of one)
// with only the lists "userIds", "usernames", "nodeIds", "roleKeys", "groupIds" of texts.
// Else "bad_rate_limit_policy".
bool validateExceptions(const QJsonValue &exceptions, QString *err);
// direction, metric, mode, window length and limit of a rate-limit rule; else "bad_rate_limit_policy".
bool validateRateLimitFields(const QString &direction, const QString &metric, const QString &mode,
                             qint64 windowSeconds, qint64 limitValue, QString *err);
// A rule pattern: at most 256 characters and no control characters.
bool validPattern(const QString &pattern);

// ---- request readers (members may arrive as texts from URL query parameters) ----
QString reqString(const QJsonObject &object, const QString &key, const QString &def);
int reqInt(const QJsonObject &object, const QString &key, int def);
qint64 reqLongLong(const QJsonObject &object, const QString &key, qint64 def);
bool reqBool(const QJsonObject &object, const QString &key);
QString compactJson(const QJsonValue &value, const QString &fallback);
QJsonObject jsonObjectFromText(const QString &text);
QJsonArray stringArray(const QStringList &texts);
QJsonObject pageData(qint64 total, int pageIdx, int pageRow, const QJsonArray &rows);
// The common members of a rule's JSON form from the first seven selected columns (id, policy_id,
// name, effect, enabled, priority, updated_at).
QJsonObject policyRow(const QSqlQuery &query, const QString &category);

// A context fact: the first key whose value is a non-blank text (trimmed) or a number (its
// integer text).
QString contextString(const QJsonObject &context, const QStringList &keys);

// ---- compiled forms of rule patterns, schedules and conditions ----

// One rule pattern: empty, "*" or "any" match everything; a pattern without "*" equals the value
// ignoring case; "*" stands for any run of characters, anchored at both ends, ignoring case.
class Pattern {
public:
    Pattern() = default;
    explicit Pattern(const QString &pattern);
    bool matches(const QString &value) const;

private:
    enum class Kind { Any, Exact, Wildcard };
    Kind m_kind = Kind::Any;
    QString m_folded;
};

bool conditionValueMatches(const QString &pattern, const QString &value);

// A schedule in a rule's time zone; empty means always.
class Schedule {
public:
    Schedule() = default;
    Schedule(const QJsonObject &schedule, const QString &timezone);
    bool matches(qint64 epochSeconds) const;
    bool isAlways() const { return m_always; }

private:
    bool m_always = true;
    bool m_never = false;
    QTimeZone m_zone;
    QList<int> m_days;
    bool m_hasTime = false;
    int m_startMs = 0;
    int m_endMs = 0;
};

// The conditions of an access rule. Compiling fails ("unreadable") when the stored text is no
// JSON object or a member holds anything but null, a text or an array of texts: such a rule must
// not be treated as unconditional.
class Conditions {
public:
    Conditions() = default;
    bool compile(const QString &storedText);
    bool matches(const QJsonObject &context) const;

private:
    struct Member {
        QStringList contextKeys;
        bool negated = false;
        QList<Pattern> patterns;
    };
    QList<Member> m_members;
};

bool conditionsMatch(const QJsonObject &conditions, const QJsonObject &context);

// "HH:mm" with hour 00-23 and minute 00-59; -1 when it does not parse. Result in minutes.
int parseHourMinute(const QString &text);

} // namespace kivspolicy
