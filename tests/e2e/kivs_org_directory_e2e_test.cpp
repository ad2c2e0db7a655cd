// The organisation directory over real HTTP against one started server: who reaches which route,
// the department tree and moves (a cycle refused, two crossing moves sent at once), Chinese
// department codes beside an ASCII code equal to their hex, the import and export round trip with
// an imported user signing in, the import's row limit, and the contact search as a table of cases.
#include "support/kivs_http_client.h"
#include "support/kivs_nginx_launcher.h"
#include "support/kivs_suite_server.h"
#include "support/kivs_test_support.h"

#include <QJsonArray>
#include <QThread>

#include <gtest/gtest.h>

namespace {

using Answer = kivstest::JsonAnswer;

// Routes under test. A plain user's session reaches kContacts and kTree, while kMutate, kTemplate,
// kImport and kExport answer it with 403 permission_denied. kLogin is called with an empty token,
// since the caller has no session yet.
const QString kContacts = QStringLiteral("/api/v2/contacts-groups/directory-contacts/search");
const QString kTree = QStringLiteral("/api/v2/contacts-groups/directory-departments/search");
const QString kMutate = QStringLiteral("/api/v2/contacts-groups/directory-departments/mutate");
const QString kTemplate = QStringLiteral("/api/v2/contacts-groups/directory-import-templates/read-template");
const QString kImport = QStringLiteral("/api/v2/contacts-groups/directory-import-export/import");
const QString kExport = QStringLiteral("/api/v2/contacts-groups/directory-import-export/export");
const QString kLogin = QStringLiteral("/api/public/v2/identity-session/sessions/login");

// The tests share one running server (s_server) and its database (s_fx), so rows that one test
// stores are still there for the next. They stay apart by corp code: each test makes a tenant
// under a code of its own and counts rows by that tenant's id. A new test needs a new code too.
class OrgDirectoryE2e : public kivstest::StartedServerTest<OrgDirectoryE2e> {
public:
    // Multi-tenant mode lets each test add a tenant of its own beside "corp-root". That configured
    // corp also serves the gate test as the foreign corp its users are refused.
    static void configure(QJsonObject &c)
    {
        c.insert(QStringLiteral("tenant"), QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    }

protected:
    // Sends the body as JSON with the session token. An empty token stands for a caller without a
    // session, as in the "no session" case and in the logins. The GET case calls callJson
    // directly, because it needs a query string and another method.
    static Answer call(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }

    // A tenant of its own per test, with an administrator and a plain user.
    struct Tenant {
        QString corp;
        qint64 id = 0;
        qint64 adminId = 0;
        // Session tokens, not user names: they go to call() as its first argument and so decide in
        // whose role a request is made.
        QString admin, user;
    };
    // Stores exactly two accounts, "admin" and "plain", neither placed in a department. The later
    // totals build on that: a count of 2 in app_user means an import stored nothing, and an export
    // after two imported rows totals 4. Adding an account here shifts those numbers throughout the
    // tests.
    static Tenant tenant(const QString &corp)
    {
        Tenant t;
        t.corp = corp;
        t.id = s_fx->addTenant(corp);
        t.adminId = s_fx->addUser(t.id, corp, QStringLiteral("admin"), QStringLiteral("admin"));
        t.admin = s_fx->sessionFor(t.adminId);
        t.user = s_fx->sessionFor(s_fx->addUser(t.id, corp, QStringLiteral("plain")));
        return t;
    }
    // Sends the code as the name as well, so a departmentPath, which is made of names, can be
    // compared with codes, as in "总部/中". An empty parent places the department at the top. Tests
    // that need a name unlike the code call kMutate themselves.
    static Answer department(const Tenant &t, const QString &code, const QString &parent, const QString &action = "create")
    {
        return call(t.admin, kMutate, {{"action", action}, {"deptCode", code}, {"name", code}, {"parentDeptCode", parent}});
    }
    // The tree as code -> {parent, level}.
    static QMap<QString, QPair<QString, int>> tree(const Tenant &t)
    {
        // Keyed by code, so the size of the map is the number of distinct departments. The top
        // level is 1 and has an empty parent: with B1 under B under T, "B1" gives {"B", 3}.
        QMap<QString, QPair<QString, int>> out;
        const Answer a = call(t.user, kTree, {});
        // EXPECT and not ASSERT, because googletest's ASSERT macros return without a value and so
        // compile only in functions returning void. After a failed call the function goes on and
        // returns what rows it could read.
        EXPECT_EQ(a.status, 200) << a.text();
        for (const QJsonValue &v : a.data().value(QStringLiteral("rows")).toArray()) {
            const QJsonObject o = v.toObject();
            out.insert(o.value(QStringLiteral("deptCode")).toString(),
                       {o.value(QStringLiteral("parentDeptCode")).toString(), o.value(QStringLiteral("level")).toInt()});
        }
        return out;
    }
};

// A row with all fifteen import columns, valid as it stands. A test spoils or changes one column
// by inserting the key again, which replaces the value. A changed password has to be put into
// confirmPassword as well, since both are filled from one argument here.
QJsonObject importRow(const QString &username, const QString &department, const QString &password)
{
    return {{"username", username}, {"displayName", "Name " + username}, {"mobile", ""}, {"email", username + "@example.test"},
            {"status", "0"}, {"role", "user"}, {"userLevel", 2}, {"department", department},
            {"titleId", "t1"}, {"titleName", "Engineer"}, {"departmentLeader", false}, {"auditor", false},
            {"ipWhitelist", ""}, {"password", password}, {"confirmPassword", password}};
}

// Checks the gate of the routes by role, then by corp, and last that the query string of a GET is
// read like a body.
TEST_F(OrgDirectoryE2e, ReadersAndAdministratorsReachTheirRoutes)
{
    const Tenant t = tenant(QStringLiteral("corp-gate"));
    struct Case {
        const char *name;
        QString token;
        QString path;
        int status;
        const char *code;
    };
    // Every case sends an empty body. For the refused routes this means that the permission is
    // answered before anything is said about missing fields: a 400 here would show that the order
    // of the checks has changed. A null code leaves the error unchecked.
    const Case cases[] = {
        {"no session", QString(), kContacts, 401, nullptr},
        {"user searches contacts", t.user, kContacts, 200, nullptr},
        {"user reads the tree", t.user, kTree, 200, nullptr},
        {"user may not mutate", t.user, kMutate, 403, "permission_denied"},
        {"user may not read the template", t.user, kTemplate, 403, "permission_denied"},
        {"user may not import", t.user, kImport, 403, "permission_denied"},
        {"user may not export", t.user, kExport, 403, "permission_denied"},
    };
    for (const Case &c : cases) {
        const Answer a = call(c.token, c.path, {});
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        if (c.code) {
            EXPECT_EQ(a.code(), QLatin1String(c.code)) << c.name;
        }
    }
    // Another tenant's corp is refused to the reader and the administrator alike.
    EXPECT_EQ(call(t.user, kContacts, {{"corpId", "corp-root"}}).status, 403);
    EXPECT_EQ(call(t.admin, kMutate, {{"corpId", "corp-root"}, {"deptCode", "X"}, {"name", "X"}}).status, 403);
    // A GET with query parameters reaches the same operation as a POST body.
    const Answer get = kivstest::callJson(*s_server, t.user, kContacts + QStringLiteral("?pageRow=7"), QByteArray(), "GET");
    EXPECT_EQ(get.status, 200) << get.text();
    // The 7 comes from the query text and differs from the default page size of 25 that the
    // contact search test expects, so it can't appear unless the parameter was read and turned
    // into a number.
    EXPECT_EQ(get.data().value(QStringLiteral("pageRow")).toInt(), 7);
    // The template lists the fifteen columns and the row limit.
    const Answer columns = call(t.admin, kTemplate, {});
    ASSERT_EQ(columns.status, 200) << columns.text();
    EXPECT_EQ(columns.data().value(QStringLiteral("columns")).toArray().size(), 15);
    // The row limit test sends 2001 rows, one more than this number. Both have to change together,
    // as does the count of fifteen columns with importRow().
    EXPECT_EQ(columns.data().value(QStringLiteral("maxRows")).toInt(), 2000);
}

TEST_F(OrgDirectoryE2e, TreeAndMovesRefuseCyclesAlsoWhenTwoMovesCross)
{
    const Tenant t = tenant(QStringLiteral("corp-tree"));
    EXPECT_EQ(tree(t).size(), 0);
    ASSERT_EQ(department(t, "T", "").status, 200);
    ASSERT_EQ(department(t, "B", "T").status, 200);
    ASSERT_EQ(department(t, "C", "T").status, 200);
    ASSERT_EQ(department(t, "B1", "B").status, 200);
    // The tree is now T over B and C, with B1 under B. T has level 1, B and C have level 2 and B1
    // has level 3.
    QMap<QString, QPair<QString, int>> rows = tree(t);
    EXPECT_EQ(rows.value("T"), qMakePair(QString(), 1));
    EXPECT_EQ(rows.value("B1"), qMakePair(QStringLiteral("B"), 3));

    // B1 is B's own child, so this move would close the loop B, B1, B and cut both off from T. It
    // is refused with 409, and B stays where it was for the rounds below.
    const Answer cycle = department(t, "B", "B1", "move");
    EXPECT_EQ(cycle.status, 409) << cycle.text();
    EXPECT_EQ(cycle.json.value(QStringLiteral("err")).toString(), QStringLiteral("department_cycle"));

    // B under C and C under B, sent together: each passes its checks alone, so only checks and
    // write in one transaction let exactly one of them through.
    for (int round = 0; round < 5; ++round) {
        // Each thread writes only its own answer, and both are read after wait() has joined the
        // threads, so no lock is needed.
        Answer first, second;
        // QThread::create hands back a thread that is not yet running and belongs to the caller.
        // Both are made before either is started, to bring the two requests close together, and
        // they are deleted only after wait(), as a running QThread must not be destroyed.
        QThread *a = QThread::create([&] { first = department(t, "B", "C", "move"); });
        QThread *b = QThread::create([&] { second = department(t, "C", "B", "move"); });
        a->start();
        b->start();
        a->wait();
        b->wait();
        delete a;
        delete b;
        // Adds two truth values: 2 would mean that both moves were written and B and C hang under
        // each other, 0 that each request was refused because of the other. Only 1 is right,
        // whichever thread wins.
        const int ok = (first.status == 200) + (second.status == 200);
        EXPECT_EQ(ok, 1) << round << " " << first.text() << " " << second.text();
        const Answer &refused = first.status == 200 ? second : first;
        EXPECT_EQ(refused.status, 409) << refused.text();
        EXPECT_EQ(refused.code(), QStringLiteral("department_cycle")) << refused.text();
        // Every department still reaches the top.
        rows = tree(t);
        for (auto it = rows.cbegin(); it != rows.cend(); ++it)
            EXPECT_GT(it.value().second, 0) << round << " " << it.key().toStdString();
        // Back under the top for the next round: the lower of the two first.
        const QString lower = rows.value("B").second > rows.value("C").second ? QStringLiteral("B") : QStringLiteral("C");
        // If B went under C, then C has level 2 and B level 3, so B is the lower one and goes back
        // under T; C is still there. The next round needs both directly under T, so a failed move
        // ends the test here.
        ASSERT_EQ(department(t, lower, "T", "move").status, 200);
    }
}

// Guards the mapping from a department code to its id, in which a code written in Chinese and an
// ASCII code could end up as the same id.
TEST_F(OrgDirectoryE2e, ChineseCodesAndTheAsciiCodeOfTheirHexAllExist)
{
    const Tenant t = tenant(QStringLiteral("corp-zh"));
    ASSERT_EQ(department(t, "总部", "").status, 200);
    struct Case {
        QString code;
        const char *id;
    };
    // A Chinese code becomes "deptu_" and the hex of its UTF-8 bytes: "中" is the bytes E4 B8 AD,
    // which gives "deptu_e4b8ad". The ASCII code "e4b8ad" keeps its text behind "dept_". Only the
    // differing prefix holds these two apart, so the last two cases belong together.
    const Case cases[] = {
        {QStringLiteral("研发"), "deptu_e7a094e58f91"},
        {QStringLiteral("市场"), "deptu_e5b882e59cba"},
        {QStringLiteral("中"), "deptu_e4b8ad"},
        {QStringLiteral("e4b8ad"), "dept_e4b8ad"},
    };
    for (const Case &c : cases) {
        const Answer a = department(t, c.code, QStringLiteral("总部"));
        EXPECT_EQ(a.status, 200) << c.code.toStdString() << " " << a.text();
        EXPECT_EQ(a.data().value(QStringLiteral("departmentId")).toString(), QLatin1String(c.id));
    }
    // The four departments of the table and their parent "总部".
    EXPECT_EQ(tree(t).size(), 5);
    // Users placed in "中" and in "e4b8ad" are told apart by both filters.
    const Answer imported = call(t.admin, kImport,
                                 {{"rows", QJsonArray{importRow("zh.user", "中", "Zh-pass-123"),
                                                      importRow("hex.user", "e4b8ad", "Hex-pass-123")}}});
    ASSERT_EQ(imported.status, 200) << imported.text();
    // With one user in each of the two departments, a filter that mixed up the ids would find two
    // rows or the wrong one. The single row is therefore checked for its code and for its path as
    // well.
    for (const char *code : {"中", "e4b8ad"}) {
        const Answer found = call(t.user, kContacts, {{"deptCode", QString::fromUtf8(code)}});
        ASSERT_EQ(found.status, 200) << found.text();
        const QJsonArray rows = found.data().value(QStringLiteral("rows")).toArray();
        ASSERT_EQ(rows.size(), 1) << code;
        EXPECT_EQ(rows.at(0).toObject().value(QStringLiteral("deptCode")).toString(), QString::fromUtf8(code));
        EXPECT_EQ(rows.at(0).toObject().value(QStringLiteral("departmentPath")).toString(),
                  QStringLiteral("总部/") + QString::fromUtf8(code));
    }
    // The administrators' user search is a separate route that takes the corp in the body. The
    // same filter is checked there, so that both searches must tell the two codes apart.
    const Answer listed = call(t.admin, QStringLiteral("/api/v2/organization-access/users/search"),
                                {{"corpId", t.corp}, {"deptCode", "中"}});
    ASSERT_EQ(listed.status, 200) << listed.text();
    ASSERT_EQ(listed.data().value(QStringLiteral("total")).toInt(), 1);
    EXPECT_EQ(listed.data().value(QStringLiteral("rows")).toArray().at(0).toObject().value(QStringLiteral("username")).toString(),
              QStringLiteral("zh.user"));
}

TEST_F(OrgDirectoryE2e, ImportedUsersAreExportedAndSignInWithTheirPasswordAsSent)
{
    const Tenant t = tenant(QStringLiteral("corp-io"));
    ASSERT_EQ(department(t, "HQ", "").status, 200);
    // Two blanks before and one after the password. They have to survive the import and the login
    // unchanged, which is why the same variable is sent in both places.
    const QString padded = QStringLiteral("  Blank-padded-7 ");
    QJsonObject lead = importRow("lead.one", "HQ", padded);
    lead.insert(QStringLiteral("departmentLeader"), true);
    lead.insert(QStringLiteral("auditor"), true);
    // The second row has an empty department: it is accepted and its account is placed nowhere,
    // which the export further down shows as an empty deptCode.
    const Answer imported = call(t.admin, kImport, {{"rows", QJsonArray{lead, importRow("second", "", "Second-pass-8")}}});
    ASSERT_EQ(imported.status, 200) << imported.text();
    EXPECT_EQ(imported.data().value(QStringLiteral("accepted")).toInt(), 2);

    // The page asked for is ignored: the export answers with its own page size of 500 and starts
    // at the first row. Had page 3 of one row been honoured, the answer would hold a single
    // account; page 3 of 500 rows would be empty, and "lead.one" could not be found below.
    const Answer exported = call(t.admin, kExport, {{"pageIdx", 3}, {"pageRow", 1}});
    ASSERT_EQ(exported.status, 200) << exported.text();
    EXPECT_EQ(exported.data().value(QStringLiteral("pageRow")).toInt(), 500);
    // The two imported accounts and the tenant's own "admin" and "plain".
    EXPECT_EQ(exported.data().value(QStringLiteral("total")).toInt(), 4);
    QMap<QString, QJsonObject> byName;
    for (const QJsonValue &v : exported.data().value(QStringLiteral("rows")).toArray())
        byName.insert(v.toObject().value(QStringLiteral("username")).toString(), v.toObject());
    const QJsonObject one = byName.value(QStringLiteral("lead.one"));
    EXPECT_EQ(one.value(QStringLiteral("deptCode")).toString(), QStringLiteral("HQ"));
    EXPECT_EQ(one.value(QStringLiteral("departmentPath")).toString(), QStringLiteral("HQ"));
    EXPECT_TRUE(one.value(QStringLiteral("departmentLeader")).toBool());
    // The imported row has no key of this name. It carries departmentLeader and auditor, both set
    // to true above, and the export must answer approvalCapable as true for such an account.
    EXPECT_TRUE(one.value(QStringLiteral("approvalCapable")).toBool());
    EXPECT_EQ(one.value(QStringLiteral("email")).toString(), QStringLiteral("lead.one@example.test"));
    EXPECT_EQ(one.value(QStringLiteral("titleName")).toString(), QStringLiteral("Engineer"));
    EXPECT_EQ(byName.value(QStringLiteral("second")).value(QStringLiteral("deptCode")).toString(), QString());
    // The same file again changes nothing.
    const Answer again = call(t.admin, kImport, {{"rows", QJsonArray{lead}}});
    EXPECT_EQ(again.status, 409);
    // The error is made of the reason, the row and the column. The only row sent is row_2, because
    // the header of a spreadsheet counts as row 1.
    EXPECT_EQ(again.json.value(QStringLiteral("err")).toString(), QStringLiteral("directory_import_user_exists:row_2:field_username"));

    // The password works exactly as it was sent, blanks included.
    const Answer signedIn = call(QString(), kLogin, {{"corpId", t.corp}, {"username", "lead.one"}, {"passwd", padded}});
    ASSERT_EQ(signedIn.status, 200) << signedIn.text();
    EXPECT_FALSE(signedIn.data().value(QStringLiteral("token")).toString().isEmpty());
    // The same password without its blanks must fail. Together with the login above this shows
    // that neither the import nor the login trims: if both did, both logins would succeed.
    const Answer trimmed = call(QString(), kLogin, {{"corpId", t.corp}, {"username", "lead.one"}, {"passwd", padded.trimmed()}});
    EXPECT_EQ(trimmed.status, 401) << trimmed.text();
}

TEST_F(OrgDirectoryE2e, ImportOverTheRowLimitIsRefusedWhole)
{
    const Tenant t = tenant(QStringLiteral("corp-limit"));
    // One row more than the limit, each valid and with a user name of its own, so the number of
    // rows is the only reason to refuse the file.
    QJsonArray rows;
    for (int i = 0; i < 2001; ++i)
        rows.append(importRow(QStringLiteral("bulk%1").arg(i), QString(), QStringLiteral("Bulk-pass-1")));
    const Answer a = call(t.admin, kImport, {{"rows", rows}});
    EXPECT_EQ(a.status, 400) << a.text();
    EXPECT_EQ(a.code(), QStringLiteral("directory_import_too_many_rows"));
    // Just "admin" and "plain" are left: the first 2000 rows were not stored either.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE tenant_id=?"), {t.id}).toInt(), 2);
}

// A file far over the request body limit (100,000 rows, about 30 MB) is answered with the limit's
// own JSON error, by the server and through the front proxy alike, and nothing is stored. The
// server used to answer and close at once with the body unread, so the proxy, still sending it,
// met a reset and answered 502. A body over the proxy's own limit gets the same answer from it.
TEST_F(OrgDirectoryE2e, AnImportOverTheBodyLimitIsAnsweredWithTheLimitsErrorAlsoThroughTheFrontProxy)
{
    const Tenant t = tenant(QStringLiteral("corp-body"));
    kivstest::NginxLauncher nginx;
    if (!nginx.available())
        GTEST_SKIP() << nginx.missingMessage().toStdString();
    QString err;
    ASSERT_TRUE(nginx.start(s_server->port(), s_server->dir().file(QStringLiteral("data")), &err))
        << err.toStdString() << nginx.errorLog().toStdString();
    // Writes the JSON text row by row, which avoids holding 100,000 and more row objects in memory
    // at once. The comma goes before every row but the first, since JSON allows none after the
    // last.
    const auto file = [](int rows) {
        QByteArray body = "{\"rows\":[";
        for (int i = 0; i < rows; ++i) {
            if (i > 0)
                body += ',';
            body += kivstest::jsonBody(importRow(QStringLiteral("big%1").arg(i), QString(), QStringLiteral("Big-pass-12345")));
        }
        return body + "]}";
    };
    // Over the server's 16 MiB and under the front proxy's 64 MiB, so the proxy passes it on; and
    // over both.
    const QByteArray overServer = file(100000);
    // At roughly 300 bytes a row, 100,000 rows come to about 30 MB and 240,000 rows to about 72
    // MB, which is above the proxy's 64 MiB (67,108,864 bytes).
    const QByteArray overProxy = file(240000);
    // The sizes depend on the texts in importRow(), so they are checked before use. If a row
    // became much shorter or longer, a body could fall on the other side of a limit and a case
    // would test something else than its name says.
    ASSERT_GT(overServer.size(), 24 << 20);
    ASSERT_LT(overServer.size(), 64 << 20);
    ASSERT_GT(overProxy.size(), 64 << 20);
    const struct {
        const char *name;
        QString host;
        quint16 port;
        // Refers to one of the two bodies built above, which outlive this table.
        const QByteArray &body;
    } cases[] = {
        {"server", s_server->host(), s_server->port(), overServer},
        {"front proxy", nginx.host(), nginx.port(), overServer},
        {"front proxy, over its own limit", nginx.host(), nginx.port(), overProxy},
    };
    for (const auto &c : cases) {
        kivstest::HttpClient client(c.host, c.port, 60000);
        const kivstest::HttpReply r = client.request(
            "POST", kImport.toUtf8(),
            {{"Authorization", "Bearer " + t.admin.toUtf8()}, {"Content-Type", "application/json"}}, c.body);
        EXPECT_TRUE(r.ok) << c.name << " " << r.error.toStdString() << nginx.errorLog().toStdString();
        EXPECT_EQ(r.status, 413) << c.name << " " << r.body.left(300).toStdString();
        // The status alone would not do: the proxy must give the same JSON error in its own
        // refusal as the server does, so that a client can read both in one way.
        EXPECT_EQ(kivstest::errOf(r), QStringLiteral("body_too_large")) << c.name << " " << r.body.left(300).toStdString();
    }
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE tenant_id=?"), {t.id}).toInt(), 2);
}

// Each text an imported row gives its account or placement has the limit creating or changing the
// same account through users/create and users/update has: one character more is refused, naming
// the field, and nothing of the file is stored; the limit itself is taken. A 5 MiB display name
// was stored and then copied into every search, export and audit row naming the account; a 1 MiB
// password and a whitelist of 50,000 addresses were taken too. The whitelist's limit counts
// entries, and only the import among these routes sets one.
TEST_F(OrgDirectoryE2e, ImportedCreatedAndChangedAccountsKeepTheSameTextLimits)
{
    const Tenant t = tenant(QStringLiteral("corp-texts"));
    const QString create = QStringLiteral("/api/v2/organization-access/users/create");
    const QString update = QStringLiteral("/api/v2/organization-access/users/update");
    // The account that all the users/update calls below change. It is the tenant's third account,
    // which is where the 3 in the final count comes from.
    const Answer first = call(t.admin, create, {{"corpId", t.corp}, {"username", "changed"}, {"passwd", "Changed-pass-1"}});
    ASSERT_EQ(first.status, 200) << first.text();
    struct Case {
        const char *importKey;
        const char *accountKey; // the same text's key in users/create and users/update; none: import only
        int limit;
    };
    const Case cases[] = {
        {"displayName", "name", 128},
        {"mobile", "mobile", 32},
        {"email", "email", 254},
        {"titleId", "titleId", 64},
        {"titleName", "titleName", 128},
        {"password", "passwd", 256},
        {"ipWhitelist", nullptr, 64},
    };
    // Characters are counted, not bytes: names and titles in Chinese take as many as in Latin.
    const auto text = [](const char *key, int length) {
        const QLatin1String k(key);
        // Builds a text of exactly the length asked for that is otherwise valid for its column, so
        // that only the length can be refused. "@example.test" has 13 characters, so an address of
        // 254 is 241 letters and this ending.
        if (k == QLatin1String("email"))
            return QString(length - 13, QLatin1Char('a')) + QStringLiteral("@example.test");
        if (k == QLatin1String("mobile"))
            return QString(length, QLatin1Char('1'));
        // The first part has 13 characters and the rest is filled with a character of three UTF-8
        // bytes. At the limit of 256 that is 13 + 243 characters but 742 bytes, so a limit
        // counting bytes would refuse it.
        if (k == QLatin1String("password"))
            return QStringLiteral("Texts-pass-12") + QString(length - 13, QChar(0x540d));
        if (k == QLatin1String("ipWhitelist")) {
            QStringList entries;
            for (int i = 0; i < length; ++i)
                entries << QStringLiteral("10.1.%1.%2").arg(i / 250).arg(i % 250 + 1);
            return entries.join(QStringLiteral(", "));
        }
        return QString(length, QChar(0x540d));
    };
    int created = 0;
    for (const Case &c : cases) {
        // Tries one over the limit first, then the limit itself. The number also goes into the
        // user name ("email.1" and "email.0"), so a row stored against the rule can't be mistaken
        // for the accepted one and shows in the final count.
        for (const int extra : {1, 0}) {
            SCOPED_TRACE(std::string(c.importKey) + (extra ? " over" : " at") + " the limit");
            const QString value = text(c.importKey, c.limit + extra);
            const QString name = QStringLiteral("%1.%2").arg(QLatin1String(c.importKey)).arg(extra);
            QJsonObject row = importRow(name + ".i", QString(), QStringLiteral("Texts-pass-12"));
            row.insert(QLatin1String(c.importKey), value);
            // The confirmation has to follow the password, otherwise the row would differ from a
            // valid one in two ways and the error might not be about the length.
            if (QLatin1String(c.importKey) == QLatin1String("password"))
                row.insert(QStringLiteral("confirmPassword"), value);
            const Answer imported = call(t.admin, kImport, {{"rows", QJsonArray{row}}});
            QList<Answer> accounts;
            if (c.accountKey) {
                // For the password the key "passwd" stands in this list twice. QJsonObject inserts
                // the pairs in order and a later one replaces an earlier one, so the text under
                // test is what gets sent.
                accounts << call(t.admin, create,
                                 {{"corpId", t.corp}, {"username", name + ".c"}, {"passwd", "Texts-pass-12"},
                                  {c.accountKey, value}});
                accounts << call(t.admin, update, {{"corpId", t.corp}, {"username", "changed"}, {c.accountKey, value}});
            }
            if (extra) {
                EXPECT_EQ(imported.status, 400) << imported.text();
                // The import names its own column and the account routes name theirs: a display
                // name that is too long gives "field_displayName" here and
                // "user_field_too_long:name" below. For ipWhitelist the list of account answers is
                // empty and only the import is checked.
                EXPECT_EQ(imported.json.value(QStringLiteral("err")).toString(),
                          QStringLiteral("directory_import_field_too_long:row_2:field_%1").arg(QLatin1String(c.importKey)));
                for (const Answer &a : std::as_const(accounts)) {
                    EXPECT_EQ(a.status, 400) << a.text();
                    EXPECT_EQ(a.json.value(QStringLiteral("err")).toString(),
                              QStringLiteral("user_field_too_long:%1").arg(QLatin1String(c.accountKey)));
                }
                continue;
            }
            EXPECT_EQ(imported.status, 200) << imported.text();
            for (const Answer &a : std::as_const(accounts))
                EXPECT_EQ(a.status, 200) << a.text();
            // Counts stored accounts: one from the import and one from users/create. The update
            // adds none. Six texts with two accounts each and the whitelist with one make 13, so
            // 16 are expected below.
            created += c.accountKey ? 2 : 1;
        }
    }
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE tenant_id=?"), {t.id}).toInt(), 3 + created);
    // The longest name stored is 128 characters of three bytes each, which is 384 bytes. It was
    // kept whole, and the name of 129 characters was stored nowhere.
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT MAX(length(display_name)) FROM app_user WHERE tenant_id=?"), {t.id}).toInt(),
              128);
    // The passwords at the limit are the accounts' passwords.
    const QString longest = text("password", 256);
    for (const char *user : {"password.0.i", "password.0.c", "changed"}) {
        const Answer signedIn = call(QString(), kLogin, {{"corpId", t.corp}, {"username", user}, {"passwd", longest}});
        EXPECT_EQ(signedIn.status, 200) << user << " " << signedIn.text();
    }
}

// A name holding a control character names no account: the import, users/create and users/update
// refuse it, naming the user name, and store nothing. A change addressed to such a name was
// looked up as if an account could hold it.
TEST_F(OrgDirectoryE2e, NamesWithControlCharactersAreRefusedWhereAccountsComeIn)
{
    const Tenant t = tenant(QStringLiteral("corp-ctl"));
    const QString create = QStringLiteral("/api/v2/organization-access/users/create");
    const QString update = QStringLiteral("/api/v2/organization-access/users/update");
    // Takes both ends of the range below the blank, 0x00 and 0x1F, some values between them and
    // 0x7F, which lies apart from the others. QString keeps its length separately, so the name
    // with 0x00 does not end there but is "ctl", the zero character and "a".
    const QString names[] = {
        QStringLiteral("ctl") + QChar(0x0000) + QStringLiteral("a"),
        QStringLiteral("ctl") + QChar(0x0001) + QStringLiteral("b"),
        QStringLiteral("ctl\nc"),
        QStringLiteral("ctl") + QChar(0x001b) + QStringLiteral("[31md"),
        QStringLiteral("ctl") + QChar(0x001f) + QStringLiteral("e"),
        QStringLiteral("ctl") + QChar(0x007f) + QStringLiteral("f"),
    };
    for (const QString &name : names) {
        // The name goes into the trace percent-encoded, so that its control characters don't reach
        // the terminal or break the line: "ctl\nc" is shown as "ctl%0Ac".
        SCOPED_TRACE(QString(name).toUtf8().toPercentEncoding().toStdString());
        const Answer imported =
            call(t.admin, kImport, {{"rows", QJsonArray{importRow(name, QString(), QStringLiteral("Control-pass-1"))}}});
        // importRow() puts the name into displayName and email too, so those hold the control
        // character as well. The error must still be the one about the user name.
        EXPECT_EQ(imported.status, 400) << imported.text();
        EXPECT_EQ(imported.json.value(QStringLiteral("err")).toString(),
                  QStringLiteral("directory_import_bad_username:row_2:field_username"));
        const Answer made = call(t.admin, create, {{"corpId", t.corp}, {"username", name}, {"passwd", "Control-pass-1"}});
        // The name is the address of the account here, not a new value. The answer must be
        // bad_username, as for users/create, and not that no such account was found.
        const Answer changed = call(t.admin, update, {{"corpId", t.corp}, {"username", name}, {"name", "New name"}});
        for (const Answer *a : {&made, &changed}) {
            EXPECT_EQ(a->status, 400) << a->text();
            EXPECT_EQ(a->code(), QStringLiteral("bad_username"));
        }
    }
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE tenant_id=?"), {t.id}).toInt(), 2);
}

// A file whose last row names an existing account is refused after reads alone: no row's password
// is derived for it (2,000 derivations took the password pool for up to 79 s before the refusal).
// The server says when an import starts deriving, with its corp; a file that passes says it too.
TEST_F(OrgDirectoryE2e, AnImportRefusedForItsLastRowDerivesNoPassword)
{
    const Tenant t = tenant(QStringLiteral("corp-late"));
    // The start of the server's log line up to "rows=", so the search for its absence matches
    // whatever number of rows follows. The output belongs to the server all tests share; the corp
    // and the tenant id in the text tie it to this test.
    const QString deriving = QStringLiteral("directory import corp=corp-late tenant=%1 rows=").arg(t.id);
    QJsonArray rows;
    for (int i = 0; i < 20; ++i)
        rows.append(importRow(QStringLiteral("late%1").arg(i), QString(), QStringLiteral("Late-pass-1")));
    // "plain" exists since tenant() made it. It is the 21st row of the file and so row_22 in the
    // error; the twenty before it are valid, which makes the import read through to the end before
    // it can refuse.
    rows.append(importRow(QStringLiteral("plain"), QString(), QStringLiteral("Late-pass-1")));
    const Answer refused = call(t.admin, kImport, {{"rows", rows}});
    EXPECT_EQ(refused.status, 409) << refused.text();
    EXPECT_EQ(refused.json.value(QStringLiteral("err")).toString(),
              QStringLiteral("directory_import_user_exists:row_22:field_username"));
    EXPECT_FALSE(s_server->output().contains(deriving)) << "the refused file's passwords were derived";
    // Nothing of the refused file was stored, so the names of the remaining twenty rows are still
    // free and the same rows are taken now.
    rows.removeLast();
    const Answer taken = call(t.admin, kImport, {{"rows", rows}});
    ASSERT_EQ(taken.status, 200) << taken.text();
    // The other half of the check above: it proves that the server does write this line in these
    // words. Without it, a reworded log line would let the search for its absence pass for
    // nothing.
    EXPECT_TRUE(s_server->output().contains(deriving + QStringLiteral("20 checked")));
    EXPECT_EQ(s_fx->exec(QStringLiteral("SELECT COUNT(*) FROM app_user WHERE tenant_id=?"), {t.id}).toInt(), 22);
}

// Every row of a page, however many share it, carries its own department path from the top down
// and, in the administrators' user search, its own IP whitelist: departments four deep and a side
// branch, pages of one size and another.
TEST_F(OrgDirectoryE2e, SearchPagesShowEachRowsDepartmentPathAndWhitelist)
{
    const Tenant t = tenant(QStringLiteral("corp-paths"));
    // Codes and names differ on purpose of the check: a path must read "One/Two" and not "L1/L2".
    // Parents stand before their children, because the departments are created in this order.
    const struct {
        const char *code, *name, *parent;
    } departments[] = {{"L1", "One", ""}, {"L2", "Two", "L1"}, {"L3", "Three", "L2"}, {"L4", "Four", "L3"}, {"S", "Side", "L1"}};
    for (const auto &d : departments)
        ASSERT_EQ(call(t.admin, kMutate, {{"action", "create"}, {"deptCode", d.code}, {"name", d.name}, {"parentDeptCode", d.parent}})
                      .status,
                  200);
    const struct {
        const char *username, *department, *whitelist, *path;
        QJsonArray entries;
    } people[] = {
        {"p1", "L1", "", "One", {}},
        {"p2", "L2", "10.0.0.2", "One/Two", {"10.0.0.2"}},
        {"p3", "L3", "", "One/Two/Three", {}},
        {"p4", "L4", "10.0.0.4, 10.0.4.*", "One/Two/Three/Four", {"10.0.0.4", "10.0.4.*"}},
        {"p5", "S", "10.0.0.5", "One/Side", {"10.0.0.5"}},
        {"p6", "", "10.0.0.6", "", {"10.0.0.6"}},
    };
    QJsonArray rows;
    for (const auto &p : people) {
        QJsonObject row = importRow(QLatin1String(p.username), QLatin1String(p.department), QStringLiteral("Paths-pass-1"));
        row.insert(QStringLiteral("ipWhitelist"), QLatin1String(p.whitelist));
        rows.append(row);
    }
    const Answer imported = call(t.admin, kImport, {{"rows", rows}});
    ASSERT_EQ(imported.status, 200) << imported.text();

    const QString users = QStringLiteral("/api/v2/organization-access/users/search");
    // The tenant has eight accounts: the six people, "admin" and "plain". With 500 a page the loop
    // asks for page 0 alone; with 2 it asks for pages 0 to 3, so rows are grouped differently
    // while their answers must stay the same.
    for (const int pageRow : {500, 2}) {
        QMap<QString, QJsonObject> listed, contacts;
        for (int page = 0; page * pageRow < 8; ++page) {
            const Answer a = call(t.admin, users, {{"corpId", t.corp}, {"pageIdx", page}, {"pageRow", pageRow}});
            const Answer c = call(t.user, kContacts, {{"pageIdx", page}, {"pageRow", pageRow}});
            ASSERT_EQ(a.status, 200) << a.text();
            ASSERT_EQ(c.status, 200) << c.text();
            for (const QJsonValue &v : a.data().value(QStringLiteral("rows")).toArray())
                listed.insert(v.toObject().value(QStringLiteral("username")).toString(), v.toObject());
            for (const QJsonValue &v : c.data().value(QStringLiteral("rows")).toArray())
                contacts.insert(v.toObject().value(QStringLiteral("username")).toString(), v.toObject());
        }
        // The maps collect rows by user name over all pages. An account that appeared on two pages
        // in place of another would leave fewer than eight names, so this also checks that the
        // pages don't overlap.
        EXPECT_EQ(listed.size(), 8) << pageRow;
        EXPECT_EQ(contacts.size(), 8) << pageRow;
        for (const auto &p : people) {
            const QString name = QLatin1String(p.username);
            SCOPED_TRACE(name.toStdString() + " in pages of " + std::to_string(pageRow));
            EXPECT_EQ(listed.value(name).value(QStringLiteral("departmentPath")).toString(), QLatin1String(p.path));
            EXPECT_EQ(contacts.value(name).value(QStringLiteral("departmentPath")).toString(), QLatin1String(p.path));
            // Only the administrators' search is asked for the whitelist; the contact search is
            // compared by path alone.
            EXPECT_EQ(listed.value(name).value(QStringLiteral("ipWhitelist")).toArray(), p.entries);
        }
        // "admin" has neither a department nor a whitelist. It shares its page with rows that have
        // them, so a value carried over from a neighbouring row would show here.
        EXPECT_EQ(listed.value(QStringLiteral("admin")).value(QStringLiteral("departmentPath")).toString(), QString());
        EXPECT_EQ(listed.value(QStringLiteral("admin")).value(QStringLiteral("ipWhitelist")).toArray(), QJsonArray());
    }
}

// The template and the import say the same: every row carries all fifteen columns, "required"
// marks the three whose value may not be empty (an optional column is given empty), and rows are
// numbered as a spreadsheet numbers them under its header, so the first row of a file is row 2.
TEST_F(OrgDirectoryE2e, TheTemplatesColumnsAndRowNumbersAreThoseTheImportChecks)
{
    const Tenant t = tenant(QStringLiteral("corp-template"));
    const Answer columns = call(t.admin, kTemplate, {});
    ASSERT_EQ(columns.status, 200) << columns.text();
    QStringList required, all;
    for (const QJsonValue &v : columns.data().value(QStringLiteral("columns")).toArray()) {
        all << v.toObject().value(QStringLiteral("key")).toString();
        if (v.toObject().value(QStringLiteral("required")).toBool())
            required << all.last();
    }
    EXPECT_EQ(required, (QStringList{"username", "password", "confirmPassword"}));
    ASSERT_EQ(all.size(), 15);
    // Both sides have fifteen keys, and the loop below finds every key of the template in the row.
    // So importRow() sends the template's columns and no others.
    EXPECT_EQ(importRow("x", "", "x").size(), 15);
    for (const QString &key : std::as_const(all))
        EXPECT_TRUE(importRow("x", "", "x").contains(key)) << key.toStdString();

    // Both helpers take the row by value and return the changed copy, so "good" stays valid for
    // the cases after it.
    const auto without = [](QJsonObject row, const char *key) {
        row.remove(QLatin1String(key));
        return row;
    };
    const auto with = [](QJsonObject row, const char *key, const QJsonValue &value) {
        row.insert(QLatin1String(key), value);
        return row;
    };
    const QJsonObject good = importRow("t.first", "", "Template-pass-1");
    struct Case {
        const char *name;
        QJsonArray rows;
        int status;
        const char *err;
    };
    // The order matters. The first four files are refused whole, also the one whose first row is
    // good, so "t.first" is still free when the last case imports it with 200. Had any of them
    // stored it, that case would end in 409. A column left out and a required one given empty are
    // two different errors.
    const Case cases[] = {
        {"an optional column left out", {without(good, "displayName")}, 400,
         "directory_import_missing_field:row_2:field_displayName"},
        {"a required column left out", {without(good, "username")}, 400, "directory_import_missing_field:row_2:field_username"},
        {"a required column given empty", {with(good, "username", "")}, 400,
         "directory_import_bad_required_field:row_2:field_username"},
        {"the second row's fault names row 3",
         {good, without(importRow("t.second", "", "Template-pass-1"), "mobile")}, 400,
         "directory_import_missing_field:row_3:field_mobile"},
        {"every optional column given empty",
         {with(with(with(with(with(good, "displayName", ""), "email", ""), "titleId", ""), "titleName", ""), "ipWhitelist",
               "")},
         200, ""},
    };
    for (const Case &c : cases) {
        const Answer a = call(t.admin, kImport, {{"rows", c.rows}});
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        EXPECT_EQ(a.json.value(QStringLiteral("err")).toString(), QLatin1String(c.err)) << c.name;
    }
}

TEST_F(OrgDirectoryE2e, ContactSearchAnswersEachCase)
{
    const Tenant t = tenant(QStringLiteral("corp-find"));
    ASSERT_EQ(department(t, "Top", "").status, 200);
    // The code holds a blank, which becomes an underscore in the id "dept_Sales_HQ" used below.
    // The name is "Sales" only, so the keyword case can show that department names are searched.
    ASSERT_EQ(call(t.admin, kMutate, {{"action", "create"}, {"deptCode", "Sales HQ"}, {"name", "Sales"}, {"parentDeptCode", "Top"}}).status, 200);
    // Twelve placed users in "Sales HQ", one with a literal "5%" in its name, one disabled.
    for (int i = 0; i < 12; ++i) {
        // Padded to two digits, so the names sort in the same order as their numbers: rep08 is the
        // ninth. The placement is written straight into the table with the number as sort_order,
        // which gives the pages a known order.
        const qint64 id = s_fx->addUser(t.id, t.corp, QStringLiteral("rep%1").arg(i, 2, 10, QLatin1Char('0')));
        s_fx->exec(QStringLiteral("INSERT INTO user_org_profile(corp_id, tenant_id, user_id, department_id, user_level,"
                                  " sort_order, status, created_at, updated_at) VALUES(?, ?, ?, 'dept_Sales_HQ', 1, ?, 0, 1, 1)"),
                   {t.corp, t.id, id, i});
    }
    s_fx->exec(QStringLiteral("UPDATE app_user SET display_name='Rep 5% off' WHERE tenant_id=? AND username='rep05'"), {t.id});
    // The counterpart to "5%" in rep05. If the percent sign worked as a wildcard, a search for it
    // would match "50" as well and find this account too; the case expects a total of 1.
    s_fx->exec(QStringLiteral("UPDATE app_user SET display_name='Rep 50 off' WHERE tenant_id=? AND username='rep06'"), {t.id});
    s_fx->exec(QStringLiteral("UPDATE app_user SET status=1 WHERE tenant_id=? AND username='rep11'"), {t.id});
    // The department holds eleven active users, so its third page of four starts at the ninth,
    // rep08, and has three rows. Page sizes that aren't whole numbers (2.5, "abc") fall back to
    // 25, but whole numbers outside 1 to 500 are refused. With both values bad, the page size is
    // the one reported.
    struct Case {
        const char *name;
        QJsonObject body;
        int status;
        const char *err;
        int total;      // -1: not checked
        int rows;       // -1: not checked
        int pageRow;    // -1: not checked
        const char *first;
    };
    // Active users of the tenant: admin, plain and rep00..rep10.
    const Case cases[] = {
        {"everyone", {}, 200, "", 13, 13, 25, "rep00"},
        {"department by code", {{"deptCode", " Sales HQ "}}, 200, "", 11, 11, 25, "rep00"},
        {"department by id", {{"departmentId", "dept_Sales_HQ"}}, 200, "", 11, -1, -1, nullptr},
        {"global ignores the department", {{"deptCode", "Sales HQ"}, {"scope", "global"}}, 200, "", 13, -1, -1, nullptr},
        {"empty deptCode does not fall back", {{"deptCode", ""}, {"dept_code", "Sales HQ"}}, 200, "", 13, -1, -1, nullptr},
        {"dept_code alone", {{"dept_code", "Sales HQ"}}, 200, "", 11, -1, -1, nullptr},
        {"literal percent", {{"kw", "5%"}}, 200, "", 1, 1, -1, "rep05"},
        {"empty kw does not fall back", {{"kw", ""}, {"keyword", "rep05"}}, 200, "", 13, -1, -1, nullptr},
        {"keyword on department name", {{"keyword", "Sales"}}, 200, "", 11, -1, -1, nullptr},
        {"third page of four", {{"deptCode", "Sales HQ"}, {"pageIdx", 2}, {"pageRow", 4}}, 200, "", 11, 3, 4, "rep08"},
        {"page size as padded text", {{"pageRow", " 40 "}}, 200, "", 13, 13, 40, nullptr},
        {"fractional page size", {{"pageRow", 2.5}}, 200, "", 13, -1, 25, nullptr},
        {"page size as words", {{"pageRow", "abc"}}, 200, "", 13, -1, 25, nullptr},
        {"nothing matches", {{"kw", "nobody-here"}}, 200, "", 0, 0, -1, nullptr},
        {"page size 0", {{"pageRow", 0}}, 400, "bad_page_row", -1, -1, -1, nullptr},
        {"page size 501", {{"pageRow", 501}}, 400, "bad_page_row", -1, -1, -1, nullptr},
        {"negative page", {{"pageIdx", -1}}, 400, "bad_page_idx", -1, -1, -1, nullptr},
        {"both bad", {{"pageIdx", -1}, {"pageRow", -1}}, 400, "bad_page_row", -1, -1, -1, nullptr},
        {"another corp", {{"corpId", "corp-tree"}}, 403, "permission_denied", -1, -1, -1, nullptr},
    };
    for (const Case &c : cases) {
        const Answer a = call(t.user, kContacts, c.body);
        EXPECT_EQ(a.status, c.status) << c.name << " " << a.text();
        EXPECT_EQ(a.json.value(QStringLiteral("err")).toString(), QLatin1String(c.err)) << c.name;
        // A refused search has no page to look at; its status and error have been checked by now.
        if (c.status != 200)
            continue;
        const QJsonObject page = a.data();
        const QJsonArray rows = page.value(QStringLiteral("rows")).toArray();
        if (c.total >= 0) {
            EXPECT_EQ(page.value(QStringLiteral("total")).toInt(), c.total) << c.name;
        }
        if (c.rows >= 0) {
            EXPECT_EQ(rows.size(), c.rows) << c.name;
        }
        if (c.pageRow >= 0) {
            EXPECT_EQ(page.value(QStringLiteral("pageRow")).toInt(), c.pageRow) << c.name;
        }
        // An empty page is skipped here without hiding a failure: the cases that name a first user
        // also expect a number of rows above zero, which the check above has already compared.
        if (c.first && !rows.isEmpty()) {
            EXPECT_EQ(rows.at(0).toObject().value(QStringLiteral("username")).toString(), QLatin1String(c.first)) << c.name;
        }
        // rep11 is placed in the department like the others but disabled, so it must be missing
        // from every answer, whichever filter found the rows.
        for (const QJsonValue &row : rows)
            EXPECT_NE(row.toObject().value(QStringLiteral("username")).toString(), QStringLiteral("rep11")) << c.name;
    }
    const Answer all = call(t.user, kContacts, {{"deptCode", "Sales HQ"}, {"pageRow", 4}});
    // Eleven users at four a page: two full pages and one of three, so the count is rounded up.
    EXPECT_EQ(all.data().value(QStringLiteral("pageCnt")).toInt(), 3);
}

} // namespace
