// Saved send forms over real HTTP: the save-read-list-delete round trip, what a draft keeps of its
// files, replacement by a later save, refusals, paging and the owner boundary.
#include "support/kivs_suite_server.h"

#include <QJsonArray>
#include <QUuid>

#include <gtest/gtest.h>

namespace {

using Answer = kivstest::JsonAnswer;
// The operation name is appended directly, so the trailing slash has to stay: "save" gives
// ".../outbound-drafts/save", and a query can follow as in "list?scope=paging".
const QString kBase = QStringLiteral("/api/v2/transfers/outbound-drafts/");

// The tests share one server, database and pair of users, so those that save drafts use separate
// scopes: the default one for the round trip, "k1" for keys and "paging" for the list. Another
// draft of alice's under "paging" would upset the totals checked there.
class DraftsE2e : public kivstest::StartedServerTest<DraftsE2e> {
public:
    static void configure(QJsonObject &c)
    {
        // The configured corp differs from the users' "corp-drafts", so an answer carrying the
        // configured corp instead of the caller's would fail the corpId check.
        c.insert("tenant", QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    }

protected:
    static void SetUpTestSuite()
    {
        // The base set-up comes first because s_suite and s_fx, used right after it, are its
        // members.
        StartedServerTest::SetUpTestSuite();
        if (!s_suite->started())
            return;
        const qint64 tenant = s_fx->addTenant(QStringLiteral("corp-drafts"));
        s_alice = s_fx->addUser(tenant, QStringLiteral("corp-drafts"), QStringLiteral("d_alice"));
        const qint64 bob = s_fx->addUser(tenant, QStringLiteral("corp-drafts"), QStringLiteral("d_bob"));
        s_tokAlice = s_fx->sessionFor(s_alice);
        s_tokBob = s_fx->sessionFor(bob);
    }

    // Encodes the body as a JSON object. Cases that need a malformed, empty or non-object body, or
    // a query, go to kivstest::callJson directly.
    static Answer call(const QString &token, const QString &op, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, kBase + op, kivstest::jsonBody(body));
    }

    // Static because gtest builds a new fixture object for each test, while the user and the
    // sessions are made once for the suite.
    static inline qint64 s_alice = 0;
    static inline QString s_tokAlice, s_tokBob;
};

TEST_F(DraftsE2e, SaveReadListDeleteRoundTrip)
{
    const QJsonObject values{{"subject", "季度报告"}, {"recipients", QJsonArray{"bob"}}, {"urgent", true}};
    // Four entries go in and two come out. In the first, the name is trimmed, 12.9 becomes 12 and
    // "path" is dropped; its lastModified does not fit 32 bits, so a narrowing conversion would
    // show.
    const QJsonArray files{
        QJsonObject{{"meta", QJsonObject{{"name", " a.txt "}, {"size", 12.9}, {"lastModified", 1700000000000.0},
                                         {"type", "text/plain"}, {"sha256", "ab"}, {"path", "/secret"}}},
                    {"file", "bytes"}},
        QJsonObject{{"name", "b.bin"}, {"size", "big"}},           // no "meta": the element itself
        QJsonObject{{"meta", QJsonObject{{"name", "  "}, {"other", 1}}}},  // nothing kept: dropped
        QJsonValue("not an object")};
    // The policy goes in as "policy" and comes back as "policyDraft"; KeysAndScopes sends it under
    // the second name, so both spellings are covered.
    const Answer saved = call(s_tokAlice, "save",
                              {{"draftId", "form-1"}, {"values", values}, {"files", files},
                               {"policy", QJsonObject{{"maxDownloads", 3}}}});
    ASSERT_EQ(saved.status, 200) << saved.text();
    const QJsonObject d = saved.data();
    EXPECT_EQ(d.value("key").toString(), "form-1");
    EXPECT_EQ(d.value("draftId").toString(), "form-1");
    // The save named no scope, so this is the default.
    EXPECT_EQ(d.value("scope").toString(), "sendAdd");
    EXPECT_EQ(d.value("user").toString(), "d_alice");
    EXPECT_EQ(d.value("corpId").toString(), "corp-drafts");
    EXPECT_EQ(d.value("nodeId").toString(), s_fx->config().nodeId);
    EXPECT_EQ(d.value("userId").toString(), QString::number(s_alice));  // decimal text, not a number
    EXPECT_TRUE(d.value("tenantId").isString());
    EXPECT_EQ(d.value("values").toObject(), values);
    EXPECT_EQ(d.value("policyDraft").toObject(), (QJsonObject{{"maxDownloads", 3}}));
    const QJsonArray kept = d.value("files").toArray();
    // An assertion that stops the test, since the lines below index both elements.
    ASSERT_EQ(kept.size(), 2);
    EXPECT_EQ(kept[0].toObject(),
              (QJsonObject{{"meta", QJsonObject{{"name", "a.txt"}, {"size", 12}, {"lastModified", 1700000000000.0},
                                                {"type", "text/plain"}, {"sha256", "ab"}}},
                           {"needsReselect", true}}));
    // A size that is not a number becomes 0, while members that were not sent, such as "type", are
    // not filled in.
    EXPECT_EQ(kept[1].toObject().value("meta").toObject(), (QJsonObject{{"name", "b.bin"}, {"size", 0}}));
    // Eleven members are checked by name above, and createdAt and updatedAt follow below. The
    // count makes any further member in the answer fail here.
    EXPECT_EQ(d.size(), 13);

    // A later save of the same key replaces the content and keeps the first save's time.
    s_fx->exec("UPDATE outbound_draft SET created_at = 1000, updated_at = 1000 WHERE draft_id = 'form-1'");
    // The key is given as "id" this time and must reach the same draft. No files are sent, so the
    // empty list below shows that a save replaces the content rather than merging it.
    const Answer again = call(s_tokAlice, "save", {{"id", "form-1"}, {"values", QJsonObject{{"subject", "新"}}}});
    ASSERT_EQ(again.status, 200) << again.text();
    EXPECT_EQ(again.data().value("createdAt").toInteger(), 1000);
    // Both times were set back to 1000 in the database, so the check does not depend on the clock
    // having moved between two quick saves.
    EXPECT_GT(again.data().value("updatedAt").toInteger(), 1000);
    EXPECT_TRUE(again.data().value("files").toArray().isEmpty());
    EXPECT_EQ(s_fx->exec("SELECT COUNT(*) FROM outbound_draft WHERE draft_id = 'form-1'").toInt(), 1);

    const Answer read = call(s_tokAlice, "read", {{"key", "form-1"}});
    ASSERT_EQ(read.status, 200) << read.text();
    EXPECT_EQ(read.data(), again.data());

    // Another user of the tenant and another scope do not see it.
    EXPECT_EQ(call(s_tokBob, "read", {{"draftId", "form-1"}}).code(), "draft_not_found");
    // The scope is part of a draft's identity: the same user and key under another scope is a
    // different draft.
    EXPECT_EQ(call(s_tokAlice, "read", {{"draftId", "form-1"}, {"scope", "other"}}).code(), "draft_not_found");
    EXPECT_EQ(call(s_tokBob, "list", {}).data().value("total").toInteger(), 0);

    const Answer del = call(s_tokAlice, "delete", {{"draftId", "form-1"}});
    ASSERT_EQ(del.status, 200) << del.text();
    EXPECT_EQ(del.data(), (QJsonObject{{"draftId", "form-1"}, {"deleted", true}}));
    const Answer delAgain = call(s_tokAlice, "delete", {{"draftId", "form-1"}});
    EXPECT_EQ(delAgain.status, 200);
    // The default of true makes a missing or non-boolean "deleted" fail too. Deleting an absent
    // draft is a 200 that reports false, unlike reading one, which is a 404.
    EXPECT_FALSE(delAgain.data().value("deleted").toBool(true));
    EXPECT_EQ(call(s_tokAlice, "read", {{"draftId", "form-1"}}).status, 404);
}

TEST_F(DraftsE2e, KeysAndScopes)
{
    // No key: a generated UUID. A numeric key is its integer text.
    const Answer generated = call(s_tokAlice, "save", {{"values", QJsonObject{{"note", "x"}}}, {"scope", "k1"}});
    ASSERT_EQ(generated.status, 200) << generated.text();
    const QString uuid = generated.data().value("draftId").toString();
    // 32 hex digits and 4 hyphens, so the braces that QUuid::toString() adds by default would make
    // it 38 and fail.
    EXPECT_EQ(uuid.size(), 36);
    EXPECT_FALSE(QUuid::fromString(uuid).isNull());
    EXPECT_EQ(uuid, uuid.toLower());
    // The fraction is cut off, not rounded: 42.7 gives "42", not "43". A policy alone is also
    // enough content for a save.
    const Answer numeric = call(s_tokAlice, "save", {{"draftId", 42.7}, {"policyDraft", QJsonObject{{"a", 1}}}, {"scope", "k1"}});
    ASSERT_EQ(numeric.status, 200) << numeric.text();
    EXPECT_EQ(numeric.data().value("draftId").toString(), "42");
    EXPECT_EQ(call(s_tokAlice, "read", {{"id", 42}, {"scope", "k1"}}).status, 200);
    // "draftId" wins whenever it is a string or number, even a blank one.
    EXPECT_EQ(call(s_tokAlice, "read", {{"draftId", " "}, {"id", "42"}, {"scope", "k1"}}).code(), "missing_draft_id");
}

TEST_F(DraftsE2e, Refusals)
{
    struct Case {
        const char *op;
        QByteArray body;
        int status;
        const char *code;
    };
    // Numbers, booleans, nulls, blank strings and empty containers do not count as content, so the
    // first save is refused although "n" and "b" hold values. In the second, the file entry keeps
    // nothing and the policy is an array, not an object.
    const Case cases[] = {
        {"save", R"({"draftId":"e","values":{"n":1,"b":true,"z":null,"s":"  ","a":[],"o":{}}})", 400,
         "missing_draft_content"},
        {"save", R"({"draftId":"e","files":[{"meta":{"other":1}}],"policyDraft":[]})", 400, "missing_draft_content"},
        {"read", R"({"scope":"sendAdd"})", 400, "missing_draft_id"},
        {"delete", R"({"draftId":""})", 400, "missing_draft_id"},
        {"read", R"({"draftId":"nope"})", 404, "draft_not_found"},
        {"read", "[1]", 400, "bad_json"},
        {"save", "", 400, "bad_json"},
        {"list", "[]", 400, "bad_json"},
        {"read", R"({"draftId":"x","corpId":"another-corp"})", 403, "forbidden"},
    };
    for (const Case &c : cases) {
        // The body is sent as raw bytes, because call() could not express "[1]" or an empty body.
        const Answer a = kivstest::callJson(*s_server, s_tokAlice, kBase + c.op, c.body);
        EXPECT_EQ(a.status, c.status) << c.op << " " << c.body.toStdString() << " " << a.text();
        EXPECT_EQ(a.code(), c.code) << c.op << " " << c.body.toStdString();
    }
    EXPECT_EQ(kivstest::callJson(*s_server, QString(), kBase + "list", "{}").status, 401);
    EXPECT_EQ(kivstest::callJson(*s_server, s_tokAlice, kBase + "list", "", "GET").status, 405);
}

TEST_F(DraftsE2e, ListPagesNewestFirst)
{
    for (int i = 0; i < 3; ++i) {
        const Answer a = call(s_tokAlice, "save",
                              {{"draftId", QStringLiteral("p%1").arg(i)}, {"scope", "paging"},
                               {"values", QJsonObject{{"n", QStringLiteral("v%1").arg(i)}}}});
        ASSERT_EQ(a.status, 200) << a.text();
        // Three quick saves could carry the same time, so distinct ones are set: 2000, 2001 and
        // 2002 for p0, p1 and p2, which fixes the order as p2, p1, p0.
        s_fx->exec("UPDATE outbound_draft SET updated_at = ? WHERE draft_id = ?",
                   {2000 + i, QStringLiteral("p%1").arg(i)});
    }
    struct Case {
        QJsonObject paging;
        int pageIdx, pageRow;
        QStringList keys;
    };
    // Pages count from 0: with three drafts and two rows a page, page 1 holds p0 alone. Whole
    // numbers out of range are clamped (0 rows to 1, 500 to 200, page -3 to 0), while a fraction
    // or text falls back to the defaults, page 0 and 100 rows.
    const Case cases[] = {
        {{}, 0, 100, {"p2", "p1", "p0"}},
        {{{"pageRow", 2}, {"pageIdx", 1}}, 1, 2, {"p0"}},
        {{{"pageRow", 0}, {"pageIdx", -3}}, 0, 1, {"p2"}},
        {{{"pageRow", 500}}, 0, 200, {"p2", "p1", "p0"}},
        {{{"pageRow", 1.5}}, 0, 100, {"p2", "p1", "p0"}},
        {{{"pageRow", "1"}, {"pageIdx", "1"}}, 0, 100, {"p2", "p1", "p0"}},
    };
    for (const Case &c : cases) {
        QJsonObject body = c.paging;
        body.insert("scope", "paging");
        const Answer a = call(s_tokAlice, "list", body);
        ASSERT_EQ(a.status, 200) << a.text();
        const QJsonObject d = a.data();
        // The total counts the whole scope, not the rows of the page, so it stays 3 even where one
        // row is returned.
        EXPECT_EQ(d.value("total").toInteger(), 3);
        EXPECT_EQ(d.value("pageIdx").toInt(), c.pageIdx);
        EXPECT_EQ(d.value("pageRow").toInt(), c.pageRow);
        EXPECT_FALSE(d.contains("pageCnt"));
        QStringList keys;
        for (const QJsonValue &row : d.value("rows").toArray())
            keys << row.toObject().value("draftId").toString();
        EXPECT_EQ(keys, c.keys) << kivstest::jsonBody(body).toStdString();
    }
    // The list route's body is optional: the scope can come as a query parameter.
    const Answer byQuery = kivstest::callJson(*s_server, s_tokAlice, kBase + "list?scope=paging", QByteArray());
    ASSERT_EQ(byQuery.status, 200) << byQuery.text();
    EXPECT_EQ(byQuery.data().value("total").toInteger(), 3);
    // Paging in the query arrives as text, and text is no page number.
    const Answer pagedByQuery =
        kivstest::callJson(*s_server, s_tokAlice, kBase + "list?scope=paging&pageIdx=1&pageRow=1", QByteArray());
    ASSERT_EQ(pagedByQuery.status, 200) << pagedByQuery.text();
    EXPECT_EQ(pagedByQuery.data().value("pageIdx").toInt(), 0);
    // Had the query's paging been taken, page 1 with one row would have returned p1 alone.
    EXPECT_EQ(pagedByQuery.data().value("rows").toArray().size(), 3);
}

} // namespace
