/*
 * Drives the policy service's administrative operations with JSON request texts against a database
 * and checks both the returned JSON and the stored rows. Apart from the role check at the end,
 * requests go through call(), which runs one service member function as a tenant administrator and
 * compares error code and status. searchIds() reads results back through the service, while
 * scalar() reads the tables directly. GoogleTest builds a new fixture object per test, so each
 * test has its own PolicyDb. Inside a test the steps depend on each other: rows, versions and
 * priorities left by one request are what later checks expect.
 */
#include "policy/kivs_policy.h"
#include "support/kivs_policy_fixture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QTimeZone>
#include <gtest/gtest.h>

using kivspolicytest::PolicyDb;

using kivstest::obj;

namespace {

class PolicyAdmin : public ::testing::Test {
protected:
    void SetUp() override { kivspolicytest::addUser(p.db(), 1, 1, "boss"); }

    using Op = QJsonObject (KivsPolicyService::*)(const AuthUser &, const QJsonObject &, QString *, int *);
    // Takes a pointer to the service member function, so one helper serves the different
    // operations. With the defaults it demands success, meaning an empty error text and status
    // 200. A refusal has to be asked for with its code and status.
    QJsonObject call(Op op, const char *request, const char *wantCode = "", int wantStatus = 200)
    {
        // Both outputs are members, so they are reset here; otherwise a refusal in one request
        // would still be visible after the next.
        err.clear();
        status = 200;
        // A new service object is made for each request, so what one request leaves for the next
        // has to live outside that object, here in the database.
        KivsPolicyService s(p.config, p.db());
        const QJsonObject out = (s.*op)(kivstest::tenantAdmin(), obj(request), &err, &status);
        // Only the text before the first colon is compared, so a detail appended after the code
        // does not matter.
        EXPECT_EQ(err.section(QLatin1Char(':'), 0, 0).toStdString(), wantCode) << request;
        EXPECT_EQ(status, wantStatus) << request;
        return out;
    }
    // Reads the first column of the first row only, and gives -1 when there is no row. A NULL
    // value reads as 0, so queries should yield a number that cannot be confused with either.
    qint64 scalar(const QString &sql)
    {
        QSqlQuery q(p.db());
        EXPECT_TRUE(q.exec(sql)) << q.lastError().text().toStdString();
        return q.next() ? q.value(0).toLongLong() : -1;
    }
    QStringList searchIds(const char *request)
    {
        QStringList ids;
        for (const QJsonValue &v : call(&KivsPolicyService::policySrh, request).value(QStringLiteral("rows")).toArray())
            ids << v.toObject().value(QStringLiteral("policyId")).toString();
        return ids;
    }
    PolicyDb p;
    QString err;
    int status = 200;
};

} // namespace

TEST_F(PolicyAdmin, CreateSearchUpdateEnableDeleteRoundTrip)
{
    // No policyId is sent, so the service makes one up: a P followed by at least 13 digits. The %
    // and _ in the name are there for the keyword searches below.
    const QJsonObject made = call(&KivsPolicyService::policyAdd, R"({"category":"access","name":"Block 50%_","effect":"deny"})");
    const QString id = made.value(QStringLiteral("policyId")).toString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^P\\d{13,}$")).match(id).hasMatch()) << id.toStdString();
    call(&KivsPolicyService::policyAdd, R"({"category":"rate-limit","policyId":"R1","name":"up","direction":"upload",
        "metric":"bytes","windowSeconds":1,"limitBytesPerSec":2048})");
    // The metric differs from the stored R1, yet the request is refused: a duplicate is decided by
    // the id, not by the content.
    call(&KivsPolicyService::policyAdd, R"({"category":"rateLimit","policyId":"R1","name":"dup","direction":"upload","metric":"requests","limitValue":3})",
         "policy_id_exists", 409);
    call(&KivsPolicyService::policyAdd, R"({"category":"rateLimit","policyId":"R2","name":"x"})", "bad_rate_limit_policy", 400);
    call(&KivsPolicyService::policyAdd, R"({"category":"access","policyId":"A3","name":""})", "missing_name", 400);
    call(&KivsPolicyService::policyAdd, R"({"category":"access","policyId":"A3","name":"n","subjectType":"user"})",
         "bad_policy_subject", 400);
    // Packs two columns into one number: 2048 * 10000 + 2048 = 20482048. The request gave only
    // limitBytesPerSec, so this shows that a bytes policy gets the same limit in limit_value too.
    EXPECT_EQ(scalar(QStringLiteral("SELECT limit_value*10000+limit_bytes_per_sec FROM rate_limit_policy WHERE policy_id='R1'")),
              2048LL * 10000 + 2048);
    // An omitted source address is stored as NULL rather than as empty text, and an omitted action
    // becomes the wildcard.
    EXPECT_EQ(scalar(QStringLiteral("SELECT source_ip IS NULL AND action_key='*' FROM access_policy")), 1);

    // Both categories, access first; keyword literal; enabled filter.
    EXPECT_EQ(searchIds("{}"), (QStringList{id, QStringLiteral("R1")}));
    EXPECT_EQ(searchIds(R"({"kw":"50%_"})"), QStringList{id});
    // As unescaped LIKE wildcards, 5_% would match the stored 50%_ (5, one character, then
    // anything). An empty result shows that the keyword is escaped.
    EXPECT_EQ(searchIds(R"({"kw":"5_%"})"), QStringList());
    EXPECT_EQ(searchIds(R"({"enabled":"disabled"})"), QStringList());
    // A null filter counts as no filter, and paging numbers may arrive as texts. With one row per
    // page, page 0 holds just the access policy.
    EXPECT_EQ(searchIds(R"({"enabled":null,"pageIdx":"0","pageRow":"1"})"), QStringList{id});
    // A page past the end is not an error: the total still counts both policies while the rows are
    // empty.
    const QJsonObject past = call(&KivsPolicyService::policySrh, R"({"pageIdx":5})");
    EXPECT_EQ(past.value(QStringLiteral("total")).toInt(), 2);
    EXPECT_TRUE(past.value(QStringLiteral("rows")).toArray().isEmpty());

    const QByteArray idText = id.toUtf8();
    // The joined QByteArray is a temporary that lives until the end of the full expression, so the
    // pointer from constData() stays valid for the whole call. Storing that pointer first and
    // calling afterwards would leave it dangling.
    call(&KivsPolicyService::policyMod, QByteArray(R"({"category":"access","policyId":")" + idText + R"("})").constData(),
         "no_policy_changes", 400);
    call(&KivsPolicyService::policyMod, QByteArray(R"({"category":"access","id":")" + idText + R"(","enabled":false,"priority":5})").constData());
    // Version 2 and enabled 0 give 2 * 100 + 0 * 10 = 200. A policy left enabled would give 210,
    // and a version that had not moved would give 100.
    EXPECT_EQ(scalar(QStringLiteral("SELECT policy_version*100+enabled*10 FROM access_policy")), 200);
    // effect is not a rate limit field, so it is ignored and the request counts as having no
    // changes.
    call(&KivsPolicyService::policyMod, R"({"category":"rateLimit","policyId":"R1","effect":"deny"})", "no_policy_changes", 400);
    call(&KivsPolicyService::policyMod, R"({"category":"access","policyId":"nope","name":"x"})", "policy_not_found", 404);
    call(&KivsPolicyService::policyMod, R"({"category":"rateLimit","policyId":"R1","windowSeconds":0})", "bad_rate_limit_policy", 400);

    // The request has no enabled member, and the missing value is taken as true. The version check
    // below shows that enabling, unlike an update, leaves policy_version at 2.
    const QJsonObject en = call(&KivsPolicyService::policyEnable, QByteArray(R"({"category":"access","policyId":")" + idText + R"("})").constData());
    EXPECT_TRUE(en.value(QStringLiteral("enabled")).toBool());
    EXPECT_EQ(scalar(QStringLiteral("SELECT policy_version FROM access_policy")), 2);
    call(&KivsPolicyService::policyEnable, R"({"category":"access","policyId":"nope"})", "policy_not_found", 404);

    // Deleting an unknown id succeeds with status 200 and reports deleted as false, whereas update
    // and enable answer the same id with 404.
    EXPECT_FALSE(call(&KivsPolicyService::policyDel, R"({"category":"access","policyId":"nope"})").value(QStringLiteral("deleted")).toBool());
    EXPECT_TRUE(call(&KivsPolicyService::policyDel, QByteArray(R"({"category":"access","policyId":")" + idText + R"("})").constData())
                    .value(QStringLiteral("deleted")).toBool());
    call(&KivsPolicyService::policyDel, R"({"category":"Access","policyId":"R1"})", "bad_category", 400);
    call(&KivsPolicyService::policyDel, R"({"category":"access"})", "missing_policy_id", 400);
}

TEST_F(PolicyAdmin, SystemRulesAreReadOnlyAndTheirPrefixIsRefusedOnCreate)
{
    // The row is written with SQL because policyAdd refuses ids with this prefix, as the loop
    // below checks.
    kivspolicytest::exec(p.db(), QStringLiteral(
        "INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, effect, conditions_json, enabled,"
        " priority, created_at, updated_at) VALUES('corp-a',1,'USER-IP-1','wl','user','allow','{}',1,1,0,0)"));
    const QJsonArray rows = call(&KivsPolicyService::policySrh, R"({"category":"access"})").value(QStringLiteral("rows")).toArray();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_TRUE(rows[0].toObject().value(QStringLiteral("readonly")).toBool());
    EXPECT_TRUE(rows[0].toObject().value(QStringLiteral("systemGenerated")).toBool());
    call(&KivsPolicyService::policyMod, R"({"category":"access","policyId":"USER-IP-1","name":"x"})", "system_policy_readonly", 409);
    call(&KivsPolicyService::policyDel, R"({"category":"access","policyId":"USER-IP-1"})", "system_policy_readonly", 409);
    call(&KivsPolicyService::policyEnable, R"({"category":"access","policyId":"USER-IP-1"})", "system_policy_readonly", 409);
    // The prefix is refused whatever its letter case, and for rate limits as well as access
    // policies.
    for (const char *request : {R"({"category":"access","policyId":"USER-IP-9","name":"n"})",
                                R"({"category":"access","policyId":"user-ip-9","name":"n"})",
                                R"({"category":"rateLimit","policyId":"User-Ip-9","name":"n","direction":"upload","metric":"requests","limitValue":1})"})
        call(&KivsPolicyService::policyAdd, request, "system_policy_readonly", 409);
    EXPECT_EQ(scalar(QStringLiteral("SELECT COUNT(*) FROM access_policy")), 1);
}

// Items are applied one after another without a rollback, so a refused item ends the request but
// keeps the priorities already written.
TEST_F(PolicyAdmin, ReorderWritesItemsUntilTheFirstRefusal)
{
    call(&KivsPolicyService::policyAdd, R"({"category":"access","policyId":"A1","name":"a"})");
    call(&KivsPolicyService::policyAdd, R"({"category":"access","policyId":"A2","name":"b"})");
    const QJsonObject out = call(&KivsPolicyService::policyReorder,
                                 R"({"category":"access","items":[{"policyId":"A2","priority":1},{"id":"A1","priority":2},{"policyId":"zz"}]})");
    // The unknown id zz is skipped without an error and not counted, which leaves A2 and A1. An
    // item may name its policy by policyId or by id.
    EXPECT_EQ(out.value(QStringLiteral("updated")).toInt(), 2);
    EXPECT_EQ(searchIds(R"({"category":"access"})"), (QStringList{"A2", "A1"}));
    call(&KivsPolicyService::policyReorder, R"({"category":"access","items":[{"policyId":"A1","priority":0},{"policyId":"USER-IP-3"}]})",
         "system_policy_readonly", 409);
    // A1 received priority 0 before the second item was refused, so it now sorts ahead of A2,
    // which still has 1.
    EXPECT_EQ(searchIds(R"({"category":"access"})"), (QStringList{"A1", "A2"}));
    // Without an items array the request itself is the single item. Negative priorities are
    // accepted, and -1 puts A2 ahead of A1 at 0.
    call(&KivsPolicyService::policyReorder, R"({"category":"access","policyId":"A2","priority":-1})");
    EXPECT_EQ(searchIds(R"({"category":"access"})"), (QStringList{"A2", "A1"}));
    call(&KivsPolicyService::policyReorder, R"({"category":"access"})", "missing_policy_id", 400);
    call(&KivsPolicyService::policySrh, R"({"pageRow":501})", "bad_page_row", 400);
    call(&KivsPolicyService::policySrh, R"({"pageIdx":-1})", "bad_page_idx", 400);
}

TEST_F(PolicyAdmin, PreviewAndCatalogue)
{
    // With no policies stored, the decision is allow.
    QJsonObject out = call(&KivsPolicyService::policyPreview, "{}");
    EXPECT_TRUE(out.value(QStringLiteral("preview")).toBool());
    EXPECT_EQ(out.value(QStringLiteral("effect")).toString(), QStringLiteral("allow"));
    call(&KivsPolicyService::policyAdd, R"({"category":"access","policyId":"D1","name":"night","effect":"deny","timezone":"UTC",
        "schedule":{"days":[6],"start":"22:00","end":"02:00"}})");
    // Saturday 2025-03-01 23:00 UTC.
    const qint64 saturday = QDateTime(QDate(2025, 3, 1), QTime(23, 0), QTimeZone(QByteArrayLiteral("UTC"))).toSecsSinceEpoch();
    // The preview is judged at the moment given in the context, not at the current time. Saturday
    // is day 6 and 23:00 lies in the part of the 22:00 to 02:00 window before midnight, so D1
    // denies.
    out = call(&KivsPolicyService::policyPreview,
               QByteArray("{\"context\":{\"epochSeconds\":" + QByteArray::number(saturday) + "}}").constData());
    EXPECT_EQ(out.value(QStringLiteral("effect")).toString(), QStringLiteral("deny"));
    EXPECT_EQ(out.value(QStringLiteral("policyId")).toString(), QStringLiteral("D1"));

    const QJsonObject cat = call(&KivsPolicyService::policyCatalog, "{}");
    const QJsonArray actions = cat.value(QStringLiteral("actions")).toArray();
    // A fatal check, because the code below indexes into the array.
    ASSERT_GT(actions.size(), 6);
    EXPECT_EQ(actions[0].toObject().value(QStringLiteral("key")).toString(), QStringLiteral("*"));
    QStringList keys;
    for (const QJsonValue &v : actions)
        keys << v.toObject().value(QStringLiteral("key")).toString();
    EXPECT_EQ(keys.count(QStringLiteral("policy.read")), 1);
    EXPECT_TRUE(keys.contains(QStringLiteral("transfer.cross_node")));
    // Starts at 2 so that the first pair compared is keys 1 and 2: the wildcard is pinned at index
    // 0 and takes no part in the alphabetical order.
    for (int i = 2; i < keys.size(); ++i)
        EXPECT_LE(keys[i - 1].compare(keys[i], Qt::CaseInsensitive), 0);
    EXPECT_EQ(cat.value(QStringLiteral("categories")).toArray().size(), 2);
    EXPECT_EQ(cat.value(QStringLiteral("conditions")).toObject().value(QStringLiteral("subjectTypes")).toArray().size(), 4);

    AuthUser plain = kivstest::tenantAdmin();
    plain.role = QStringLiteral("user");
    // call() acts as a tenant administrator every time, so the request with the lowered role goes
    // to a service directly.
    KivsPolicyService s(p.config, p.db());
    QString e;
    int st = 200;
    EXPECT_TRUE(s.policyCatalog(plain, {}, &e, &st).isEmpty());
    EXPECT_EQ(st, 403);
}
