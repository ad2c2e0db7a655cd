/*
 * Each database test here writes rows to audit_event, lets KivsAlertService work through them,
 * then reads the alert tables back with plain SQL or through the service's own search. Service
 * objects are built afresh for each call, so progress between calls lives in the database: the
 * cursor row holds the last examined record id, and the state rows hold what a rule has counted so
 * far. A raised alert also adds an "alert.created" record to the same audit_event table, so it
 * takes an id and is examined in its turn. Times are plain seconds set by the tests, which makes
 * windows and cooldowns exact.
 */
#include "audit/kivs_alert.h"
#include "support/kivs_policy_fixture.h"
#include "support/kivs_test_db.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using kivspolicytest::PolicyDb;

using kivstest::obj;
using kivstest::scalar;

namespace {

// One audit_event row to be written by addAudit. A null pointer becomes SQL NULL while "" becomes
// an empty text, and the tests use both. The pointers are borrowed: a text made with
// toUtf8().constData() lives only to the end of the full expression, so such a record has to be
// inserted in the statement that builds it.
struct Audit {
    const char *type = "user.operation";
    qint64 tenant = 1;
    qint64 userId = 7;
    const char *sourceIp = nullptr;
    const char *actionKey = nullptr;
    const char *target = nullptr;
    const char *requestIdentity = nullptr;
    const char *status = "success";
    qint64 at = 1000;
};

qint64 addAudit(QSqlDatabase db, const Audit &a)
{
    // The null QVariant carries the QString type, so the column is bound as NULL rather than as an
    // empty text.
    const auto text = [](const char *t) { return t ? QVariant(QString::fromUtf8(t)) : QVariant(QMetaType::fromType<QString>()); };
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO audit_event(event_type, corp_id, tenant_id, user_id, username, source_ip,"
                             " action_key, target_fingerprint, request_identity, status, created_at)"
                             " VALUES(?,?,?,?,?,?,?,?,?,?,?)"));
    q.addBindValue(QString::fromUtf8(a.type));
    q.addBindValue(a.tenant == 1 ? QStringLiteral("corp-a") : QStringLiteral("corp-b"));
    // A tenant of 0 or below is stored as NULL, though its corp_id is still "corp-b".
    q.addBindValue(a.tenant > 0 ? QVariant(a.tenant) : QVariant(QMetaType::fromType<qlonglong>()));
    q.addBindValue(a.userId);
    q.addBindValue(QStringLiteral("u%1").arg(a.userId));
    q.addBindValue(text(a.sourceIp));
    q.addBindValue(text(a.actionKey));
    q.addBindValue(text(a.target));
    q.addBindValue(text(a.requestIdentity));
    q.addBindValue(text(a.status));
    q.addBindValue(a.at);
    EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
    return q.lastInsertId().toLongLong();
}

Audit login(const char *ip, qint64 at, qint64 userId = 7)
{
    Audit a;
    a.type = "login.session_issued";
    a.sourceIp = ip;
    a.at = at;
    a.userId = userId;
    return a;
}

// Successive calls with the default target belong to one subject, user 7 acting on fp-1, so they
// add up towards the repeat threshold. A different target starts a count of its own.
Audit op(const char *requestIdentity, qint64 at, const char *target = "fp-1")
{
    Audit a;
    a.actionKey = "policy.update";
    a.target = target;
    a.requestIdentity = requestIdentity;
    a.at = at;
    return a;
}

// GoogleTest builds a new fixture object for each test, so p starts over each time. Checks on
// exact cursor values, such as 3 or 4, depend on audit_event holding nothing but the records of
// the test itself.
class AlertDb : public ::testing::Test {
protected:
    void SetUp() override
    {
        kivspolicytest::addUser(p.db(), 1, 1, "boss");
        // "u7" is the name addAudit derives from the default user id 7.
        kivspolicytest::addUser(p.db(), 7, 1, "u7");
    }
    // Runs until the trail is worked off; the number of records examined.
    int drain()
    {
        int total = 0;
        // One call is not enough: a batch ends at 50 records, and an alert adds a record that may
        // be left for a later call.
        for (;;) {
            QString err;
            const int n = KivsAlertService(p.config, p.db()).evaluatePending(50, &err);
            EXPECT_GE(n, 0) << err.toStdString();
            // A failed run returns a negative number and also ends the loop; otherwise a record
            // that keeps failing would hold the test here.
            if (n <= 0)
                return total;
            total += n;
        }
    }
    qint64 alerts(const char *rule)
    {
        return scalar(p.db(), QStringLiteral("SELECT COUNT(*) FROM audit_alert_event WHERE rule_key='%1'").arg(QLatin1String(rule)));
    }
    PolicyDb p;
};

} // namespace

TEST(AlertSourceNetwork, AddressForms)
{
    // IPv4 is cut to its first three bytes and IPv6 to its first four groups. An IPv4 address
    // mapped into IPv6 must give the same network as its plain form, or one client would look like
    // two origins. Blanks around the address and the zone after "%" are dropped, hex digits come
    // out in lower case, and text that is no address gives an empty network.
    struct Case {
        const char *in;
        const char *want;
    } cases[] = {
        {"10.1.2.3", "10.1.2.0/24"},
        {" 10.1.2.200 ", "10.1.2.0/24"},
        {"::ffff:10.1.2.3", "10.1.2.0/24"},
        {"fe80::1%eth0", "fe80::/64"},
        {"2001:DB8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"host.example", ""},
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(kivsAlertSourceNetwork(QString::fromLatin1(c.in)).toStdString(), c.want) << c.in;
}

TEST_F(AlertDb, PoliciesSeededOnFirstRead)
{
    QString err;
    int status = 0;
    const QJsonObject out = KivsAlertService(p.config, p.db()).policiesRead(kivstest::tenantAdmin(), {}, &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    const QJsonArray rows = out.value(QStringLiteral("rows")).toArray();
    // ASSERT rather than EXPECT, because the lines below index both rows.
    ASSERT_EQ(rows.size(), 2);
    EXPECT_EQ(rows[0].toObject().value(QStringLiteral("ruleKey")).toString(), QStringLiteral("login_origin_changed"));
    EXPECT_EQ(rows[0].toObject().value(QStringLiteral("cooldownSeconds")).toInt(), 86400);
    EXPECT_EQ(rows[1].toObject().value(QStringLiteral("cooldownSeconds")).toInt(), 600);
    EXPECT_EQ(rows[1].toObject().value(QStringLiteral("lookbackDays")).toInt(), 30);
    EXPECT_TRUE(rows[1].toObject().value(QStringLiteral("enabled")).toBool());

    AuthUser none = kivstest::tenantAdmin();
    none.tenantId = 0;
    KivsAlertService(p.config, p.db()).policiesRead(none, {}, &err, &status);
    // The call before left status at 200, so 403 can only come from this refusal.
    EXPECT_EQ(status, 403);
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
}

TEST_F(AlertDb, PolicyUpdateBounds)
{
    // The cases run in order on one database, so accepted updates stay in force for later ones and
    // for the checks after the loop. Bounds are probed on both sides where it matters: a login
    // cooldown of 300 is accepted and 299 refused, 365 days of lookback accepted and 366 refused.
    // The rule key is trimmed but its letter case counts.
    struct Case {
        const char *request;
        const char *code; // "" when accepted
        int status;
    } cases[] = {
        {R"({"ruleKey":"login_origin_changed","lookbackDays":0})", "bad_alert_policy", 400},
        {R"({"ruleKey":"login_origin_changed","lookbackDays":366})", "bad_alert_policy", 400},
        {R"({"ruleKey":"login_origin_changed","lookbackDays":365,"cooldownSeconds":300})", "", 200},
        {R"({"ruleKey":"login_origin_changed","cooldownSeconds":299})", "bad_alert_policy", 400},
        {R"({"ruleKey":"login_origin_changed","threshold":1000,"windowSeconds":1})", "", 200},
        {R"({"ruleKey":" repeated_operation ","threshold":2})", "", 200},
        {R"({"ruleKey":"repeated_operation","threshold":101})", "bad_alert_policy", 400},
        {R"({"ruleKey":"repeated_operation","windowSeconds":9})", "bad_alert_policy", 400},
        {R"({"ruleKey":"repeated_operation","cooldownSeconds":86401})", "bad_alert_policy", 400},
        {R"({"ruleKey":"repeated_operation","lookbackDays":400})", "alert_policy_update_failed", 500},
        {R"({"ruleKey":"Repeated_Operation"})", "bad_alert_rule", 400},
        {R"({})", "bad_alert_rule", 400},
        // A flag is a boolean or the text true/false; anything else is refused, never read as off.
        {R"({"ruleKey":"repeated_operation","enabled":1})", "bad_alert_policy", 400},
        {R"({"ruleKey":"repeated_operation","enabled":"yes"})", "bad_alert_policy", 400},
        {R"({"ruleKey":"repeated_operation","enabled":"false"})", "", 200},
        {R"({"ruleKey":"repeated_operation","enabled":true})", "", 200},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        const QJsonObject out = KivsAlertService(p.config, p.db()).policiesUpdate(kivstest::tenantAdmin(), obj(c.request), &err, &status);
        EXPECT_EQ(status, c.status) << c.request << " " << err.toStdString();
        // Only the part before the first colon is compared, since an error may carry details after
        // its code. An accepted request leaves err empty, which matches "".
        EXPECT_EQ(err.section(QLatin1Char(':'), 0, 0).toStdString(), c.code) << c.request;
        EXPECT_EQ(out.isEmpty(), c.status != 200) << c.request;
    }
    // The login rule kept its threshold and window; the repeat rule is on again with threshold 2.
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT threshold FROM audit_alert_policy WHERE rule_key='login_origin_changed'")), 5);
    // Two columns in one number: threshold 2 and enabled 1 give 2*10+1 = 21, while a rule left
    // switched off would give 20.
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT threshold*10+enabled FROM audit_alert_policy WHERE rule_key='repeated_operation'")), 21);
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT updated_by FROM audit_alert_policy WHERE rule_key='repeated_operation'")), 1);
}

TEST_F(AlertDb, LoginOriginAlertsAggregatesWithinCooldown)
{
    addAudit(p.db(), login("10.1.2.3", 1000));       // first login ever: no alert
    addAudit(p.db(), login("10.1.2.200", 1100));     // same network
    EXPECT_EQ(drain(), 2);
    EXPECT_EQ(alerts("login_origin_changed"), 0);
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT occurrence_count FROM audit_alert_state")), 2);

    addAudit(p.db(), login("192.168.5.9", 2000));    // new network: alert
    addAudit(p.db(), login("192.168.5.7", 2100));    // within cooldown: aggregated
    drain();
    EXPECT_EQ(alerts("login_origin_changed"), 1);
    QSqlQuery q(p.db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT previous_source_network, source_network, occurrence_count, cooldown_until,"
                                      " alert_id FROM audit_alert_event")));
    ASSERT_TRUE(q.next());
    EXPECT_EQ(q.value(0).toString(), QStringLiteral("10.1.2.0/24"));
    EXPECT_EQ(q.value(1).toString(), QStringLiteral("192.168.5.0/24"));
    EXPECT_EQ(q.value(2).toInt(), 2);
    // The cooldown runs from the time of the login that raised the alert, not from the clock at
    // evaluation. It ends at 88400, so the login at 2100 falls well inside it.
    EXPECT_EQ(q.value(3).toLongLong(), 2000 + 86400);
    EXPECT_TRUE(q.value(4).toString().startsWith(QStringLiteral("ALT-")));
    EXPECT_EQ(q.value(4).toString().size(), 40);

    // This login comes at 88401, one second past the cooldown, so the cooldown no longer holds an
    // alert back. The network was last seen at 2100, 86301 seconds earlier and so less than a day,
    // which is inside even the shortest lookback of one day.
    addAudit(p.db(), login("192.168.5.7", 2000 + 86401)); // after the cooldown: network is recent
    drain();
    EXPECT_EQ(alerts("login_origin_changed"), 1);
    // The "alert.created" record: one per alert, with its details.
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE event_type='alert.created'"
                                            " AND severity='warning' AND details_json LIKE '%ruleKey%'")), 1);
}

TEST_F(AlertDb, RepeatedOperationWindowThresholdAndCooldown)
{
    // The default rule asks for five distinct requests within 60 seconds of the first. Offset 59
    // still counts, so the fifth record raises the alert. The window starts at the first record
    // and not at a round minute: 10000 is 40 seconds into a minute, so aligned windows would split
    // these five.
    const qint64 times[] = {0, 10, 20, 30, 59};
    int n = 0;
    for (qint64 t : times)
        addAudit(p.db(), op(QString::number(++n).toUtf8().constData(), 10000 + t));
    addAudit(p.db(), op("5", 10059));                // same request identity: counted once
    drain();
    EXPECT_EQ(alerts("repeated_operation"), 1);
    // The alert counts from the request that raised it, so it starts at 1 and not at 5; the
    // repeated "5" adds nothing.
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT occurrence_count FROM audit_alert_event")), 1);
    addAudit(p.db(), op("6", 10059));                // sixth distinct request: aggregated
    drain();
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT occurrence_count FROM audit_alert_event")), 2);

    // A fixed window: 0, 10, 20, 30, 60 of another target raise nothing.
    const qint64 others[] = {0, 10, 20, 30, 60};
    for (qint64 t : others)
        addAudit(p.db(), op(QStringLiteral("o%1").arg(t).toUtf8().constData(), 20000 + t, "fp-2"));
    // Skipped records: no target, no request identity.
    addAudit(p.db(), op("x", 20001, ""));
    Audit noId = op(nullptr, 20002);
    addAudit(p.db(), noId);
    drain();
    EXPECT_EQ(alerts("repeated_operation"), 1);
}

TEST_F(AlertDb, RestartDoesNotRaiseOldRecordsAgain)
{
    addAudit(p.db(), login("10.1.2.3", 1000));
    addAudit(p.db(), login("172.16.0.1", 2000));
    EXPECT_EQ(drain(), 3); // two logins and the alert.created record
    EXPECT_EQ(alerts("login_origin_changed"), 1);
    // A new connection and service, as after a server restart.
    KivsDb again(p.config);
    QString err;
    ASSERT_TRUE(again.open(&err)) << err.toStdString();
    // The new connection finds the cursor in the database already at the last record, so nothing
    // is left to examine.
    EXPECT_EQ(KivsAlertService(p.config, again.db()).evaluatePending(50, &err), 0);
    EXPECT_EQ(alerts("login_origin_changed"), 1);
    // Ids 1 and 2 are the logins and 3 is the alert's own record, which moves the cursor on
    // without raising another alert.
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor")), 3);
}

TEST_F(AlertDb, FailedRecordRollsBackThenIsSkippedAfterBoundedTries)
{
    addAudit(p.db(), op("a", 100));
    addAudit(p.db(), op("b", 100));
    // This is the third record, so two good ones come before it in the batch and one, "d", after
    // it.
    addAudit(p.db(), op("c", 100, "fp-3"));
    // The rule state of target fp-3 cannot be written.
    ASSERT_TRUE(kivspolicytest::exec(p.db(), QStringLiteral(
        "CREATE TRIGGER refuse_state BEFORE INSERT ON audit_alert_state WHEN NEW.subject_key LIKE '%fp-3'"
        " BEGIN SELECT RAISE(ABORT, 'refused'); END")));
    addAudit(p.db(), op("d", 100));

    // Declared outside the loop because it carries the count of failed tries from run to run; the
    // service objects do not live that long.
    KivsAlertRunState state;
    for (int run = 1; run <= kivsAlertMaxRecordTries; ++run) {
        QString err;
        EXPECT_EQ(KivsAlertService(p.config, p.db()).evaluatePending(50, &err, &state), -1);
        EXPECT_TRUE(err.startsWith(QStringLiteral("alert_repeat_state_write_failed"))) << err.toStdString();
        // Nothing of the records before it remains, and the cursor stays put.
        EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT COUNT(*) FROM audit_alert_state")), 0);
        EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor")), 0);
        // The error text outlasts the rollback that removed the state rows, so it must not be
        // written as part of the work being undone.
        EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT last_error IS NOT NULL FROM audit_alert_cursor")), 1);
    }
    QString err;
    // The run after the last allowed try passes over the bad record and still counts it as
    // examined, hence 4 and not 3.
    EXPECT_EQ(KivsAlertService(p.config, p.db()).evaluatePending(50, &err, &state), 4) << err.toStdString();
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT last_audit_event_id FROM audit_alert_cursor")), 4);
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT last_error IS NULL FROM audit_alert_cursor")), 1);
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT COUNT(*) FROM audit_alert_state")), 1); // fp-1: a, b, d
    EXPECT_EQ(state.failingRecordId, 0);
}

TEST_F(AlertDb, BatchSizeIsClampedAndRecordsWithoutUserAreSkipped)
{
    QString err;
    EXPECT_EQ(KivsAlertService(p.config, p.db()).evaluatePending(50, &err), 0); // empty trail, cursor created
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT COUNT(*) FROM audit_alert_cursor")), 1);
    // Sixty records exceed the largest batch, so the upper clamp shows: -5 is raised to 1, then
    // 500 is lowered to 50, and nine records remain.
    for (int i = 0; i < 60; ++i) {
        Audit a = login("10.0.0.1", 100 + i);
        a.userId = 0; // no user: skipped by the login rule
        addAudit(p.db(), a);
    }
    EXPECT_EQ(KivsAlertService(p.config, p.db()).evaluatePending(-5, &err), 1);
    EXPECT_EQ(KivsAlertService(p.config, p.db()).evaluatePending(500, &err), 50) << err.toStdString();
    EXPECT_EQ(scalar(p.db(), QStringLiteral("SELECT COUNT(*) FROM audit_alert_state")), 0);
}

TEST_F(AlertDb, EventsSearchPagesAndFilters)
{
    addAudit(p.db(), login("10.1.2.3", 1000));
    addAudit(p.db(), login("172.16.0.1", 2000));
    // Five distinct requests within five seconds reach the default threshold. With the alert for
    // the second login this makes two alerts, the total the cases expect.
    for (int i = 0; i < 5; ++i)
        addAudit(p.db(), op(QStringLiteral("r%1").arg(i).toUtf8().constData(), 3000 + i));
    drain();
    // A refused request returns no "total", which reads as 0. A page size outside 1 to 200 is
    // refused, but one that is not a number is treated as if it were absent.
    struct Case {
        const char *request;
        const char *code;
        int total;
    } cases[] = {
        {"{}", "", 2},
        {R"({"ruleKey":" login_origin_changed "})", "", 1},
        {R"({"ruleKey":"LOGIN_ORIGIN_CHANGED"})", "bad_alert_rule", 0},
        {R"({"pageRow":0})", "bad_page", 0},
        {R"({"pageRow":201})", "bad_page", 0},
        {R"({"pageIdx":-1})", "bad_page", 0},
        {R"({"pageRow":200})", "", 2},
        {R"({"pageRow":"x"})", "", 2},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        const QJsonObject out = KivsAlertService(p.config, p.db()).eventsSearch(kivstest::tenantAdmin(), obj(c.request), &err, &status);
        EXPECT_EQ(err.toStdString(), c.code) << c.request;
        EXPECT_EQ(out.value(QStringLiteral("total")).toInt(), c.total) << c.request;
    }
    QString err;
    int status = 0;
    const QJsonArray rows = KivsAlertService(p.config, p.db()).eventsSearch(kivstest::tenantAdmin(), {}, &err, &status)
                                .value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 2);
    const QJsonObject first = rows[0].toObject(); // the repeat alert is the latest
    EXPECT_EQ(first.value(QStringLiteral("ruleKey")).toString(), QStringLiteral("repeated_operation"));
    EXPECT_EQ(first.value(QStringLiteral("title")).toString(), QStringLiteral("短时间重复操作"));
    EXPECT_EQ(first.value(QStringLiteral("sourceNetwork")).toString(), QString());
    // Fixes the number of members in a row, so adding or dropping one in the answer has to be
    // matched here.
    EXPECT_EQ(first.size(), 11);
    EXPECT_EQ(rows[1].toObject().value(QStringLiteral("actionKey")).toString(), QString());
    EXPECT_EQ(rows[1].toObject().value(QStringLiteral("sourceNetwork")).toString(), QStringLiteral("172.16.0.0/24"));
}
