/*
 * Drives KivsAuditService directly against a test database, without HTTP, and checks the filter
 * builders on their own. The AuditSearch fixture seeds a fixed set of audit rows, and its tests
 * compare the returned ids with lists that depend on the order of insertion. The filter tests
 * follow a request into a filter, from there into a snapshot and back, and into a WHERE text with
 * its list of bound values. Service calls return a JSON object and report through an error code
 * and an HTTP status, so a refusal shows as an empty object plus those two. The crypto diagnostics
 * test seeds its own task, file and crypto rows instead of using the fixture.
 */
#include "audit/kivs_audit.h"
#include "audit/kivs_audit_log_filter.h"
#include "audit/kivs_operation_log_filter.h"
#include "base/kivs_hash.h"
#include "base/kivs_time.h"
#include "support/kivs_policy_fixture.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonDocument>
#include <gtest/gtest.h>

using kivspolicytest::PolicyDb;

using kivstest::obj;

namespace {

// One audit_event record to seed. A null username or details is stored as SQL NULL, which differs
// from an empty string. The members are not in the column order of the INSERT, so a new one needs
// care in both places.
struct Row {
    qint64 tenant;
    const char *category;
    const char *type;
    const char *severity;
    const char *username;
    const char *taskId;
    const char *fileId;
    const char *details;
    qint64 createdAt;
};

// Returns void because googletest's ASSERT macros need that. A failed insert marks the test as
// failed but leaves only this helper, so the caller's loop goes on.
void insertRow(QSqlDatabase db, const Row &r)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, username, task_id,"
                             " file_id, event_category, details_json, created_at) VALUES(?,?,?,?,?,?,?,?,?,?)"));
    // The placeholders are positional: these calls must keep the order of the column list,
    // starting with the type, then the severity.
    q.addBindValue(QString::fromUtf8(r.type));
    q.addBindValue(QString::fromUtf8(r.severity));
    // The corp id follows from the tenant: 1 gives corp-a, any other number corp-b. The seed rows
    // use tenants 1 and 3.
    q.addBindValue(r.tenant == 1 ? QStringLiteral("corp-a") : QStringLiteral("corp-b"));
    q.addBindValue(r.tenant);
    // A QVariant holding only a type and no value binds as NULL.
    q.addBindValue(r.username ? QVariant(QString::fromUtf8(r.username)) : QVariant(QMetaType::fromType<QString>()));
    q.addBindValue(QString::fromUtf8(r.taskId));
    q.addBindValue(QString::fromUtf8(r.fileId));
    q.addBindValue(QString::fromUtf8(r.category));
    q.addBindValue(r.details ? QVariant(QString::fromUtf8(r.details)) : QVariant(QMetaType::fromType<QString>()));
    q.addBindValue(r.createdAt);
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
}

// Seed times go through the same parser that the filter tests compare against, so stored times and
// requested bounds agree in whatever time zone the test runs.
qint64 localTime(const char *text)
{
    return kivsParseLocalTime(QString::fromLatin1(text));
}

// googletest builds a new fixture object for each test, so users added to p or changes to its
// config do not reach the next test.
class AuditSearch : public ::testing::Test {
protected:
    void SetUp() override
    {
        kivspolicytest::addUser(p.db(), 1, 1, "boss");
        // Row 4 has another category and row 5 another tenant, so the searches as tenant 1 must
        // leave both out. Row 3 carries a literal percent sign, underscore and backslash; row 6
        // has no username, unparsable details and time 0. Add new rows at the end, because one in
        // the middle shifts the ids that the tests expect.
        const Row rows[] = {
            // id 1..8
            {1, "system", "login.session_issued", "info", "alice", "T-100", "F-1", "{\"sha\":\"abc\"}", localTime("2025-03-01 08:00")},
            {1, "system", "login.failed", "warning", "bob", "T-101", "F-2", "[1,2]", localTime("2025-03-02 08:00")},
            {1, "system", "user.operation", "info", "50%_off\\x", "T_102", "F-3", nullptr, localTime("2025-03-03 08:00")},
            {1, "transfer", "transfer.sent", "info", "alice", "T-103", "F-4", nullptr, localTime("2025-03-04 08:00")},
            {3, "system", "login.failed", "warning", "alice", "T-104", "F-5", nullptr, localTime("2025-03-05 08:00")},
            {1, "system", "policy.preview", "info", nullptr, "T-105", "F-6", "not json", 0},
            {1, "system", "login.failed", "warning", "ALICE2", "T-106", "F-7", nullptr, localTime("2025-03-06 08:00")},
            {1, "system", "login.failed", "warning", "carol", "", "", "{\"note\":\"50% done\"}", localTime("2025-03-07 08:00")},
        };
        for (const Row &r : rows)
            insertRow(p.db(), r);
    }
    // Keeps the order of the page, so comparing the joined result checks sorting as well as
    // selection. The ids must arrive as JSON strings, since toString() on a JSON number gives an
    // empty string.
    QStringList ids(const QJsonObject &page)
    {
        QStringList out;
        for (const QJsonValue &v : page.value(QStringLiteral("rows")).toArray())
            out << v.toObject().value(QStringLiteral("id")).toString();
        return out;
    }
    PolicyDb p;
};

} // namespace

TEST(AuditLogFilter, MembersFallBackAndKeywordWins)
{
    // "file" is used because "fileId" is absent, "kw" beats "keyword" when both are given, and the
    // event type is trimmed.
    const KivsAuditLogFilter f = kivsAuditLogFilter(obj(R"({"task":"T1","taskId":"","file":"F9","kw":"a","keyword":"b",
        "eventType":"  x ","begin":"2025-03-01 08:30","end":"2025/03/01"})"));
    EXPECT_EQ(f.taskId, QString());       // an empty "taskId" hides "task"
    EXPECT_EQ(f.fileId, QStringLiteral("F9"));
    EXPECT_EQ(f.keyword, QStringLiteral("a"));
    EXPECT_EQ(f.eventType, QStringLiteral("x"));
    EXPECT_EQ(f.beginAt, kivsParseLocalTime(QStringLiteral("2025-03-01T08:30:00")));
    // Needed beside the comparison above, which would also hold if both sides had failed to parse
    // and were 0.
    EXPECT_GT(f.beginAt, 0);
    EXPECT_EQ(f.endAt, 0); // slashes are no date
}

// A snapshot holds the begin text as well as the time computed from it. The steps change only the
// stored time, to show when it is used and when the text is parsed again.
TEST(AuditLogFilter, SnapshotKeepsStoredTimes)
{
    const QJsonObject snap = kivsAuditLogFilter(obj(R"({"begin":"2025-03-01 08:30","kw":"x"})")).snapshot();
    EXPECT_EQ(snap.size(), 11);
    EXPECT_TRUE(snap.value(QStringLiteral("beginAt")).isString());
    // Works on a copy, so snap still holds the original time for the comparison further down.
    QJsonObject changed = snap;
    changed.insert(QStringLiteral("beginAt"), QStringLiteral("12345"));
    EXPECT_EQ(kivsAuditLogFilterFromSnapshot(changed).beginAt, 12345);
    // As a JSON number, -1 is not accepted as a stored time and the begin text is parsed instead.
    // The string "-1" in the next step is taken as it stands.
    changed.insert(QStringLiteral("beginAt"), -1);
    EXPECT_EQ(kivsAuditLogFilterFromSnapshot(changed).beginAt, snap.value(QStringLiteral("beginAt")).toString().toLongLong());
    changed.insert(QStringLiteral("beginAt"), QStringLiteral("-1"));
    EXPECT_EQ(kivsAuditLogFilterFromSnapshot(changed).beginAt, -1);
    changed.remove(QStringLiteral("beginAt"));
    EXPECT_EQ(kivsAuditLogFilterFromSnapshot(changed).beginAt, kivsParseLocalTime(QStringLiteral("2025-03-01 08:30")));
}

TEST(AuditLogFilter, ConditionBindsMatchMarks)
{
    QString where;
    QVariantList binds;
    kivsAuditLogWhere(7, kivsAuditLogFilter(obj(R"({"kw":"a","hash":"h","username":"u"})")), 99, &where, &binds);
    // Values are bound by position, so one mark too many or too few would shift or break the whole
    // query. Any new condition must add its marks and its values together.
    EXPECT_EQ(where.count(QLatin1Char('?')), binds.size());
    // tenant, high-water id, the short keyword's index match (which holds exactly its rows), user
    // name, hash twice
    EXPECT_EQ(binds.size(), 1 + 1 + 1 + 1 + 2);
    // The category is fixed in the text and takes no bind. In SQLite a unary plus leaves the value
    // as it is but keeps that term from being served by an index.
    EXPECT_TRUE(where.startsWith(QStringLiteral("+tenant_id=? AND +event_category='system' AND +id<=?")));
}

// Row 6 comes last in the unfiltered result despite its id, because the order follows the time and
// its time is 0.
TEST_F(AuditSearch, FiltersAsTable)
{
    // The begin and end case has both bounds inclusive: row 2 lies exactly on the begin, row 7
    // exactly on the end, and the result is 7,3,2. For "T_1" only T_102 matches; as a wildcard the
    // underscore would also let in T-100 and its neighbours.
    struct Case {
        const char *request;
        const char *wantIds; // newest first
    } cases[] = {
        {"{}", "8,7,3,2,1,6"},
        {R"({"eventType":"login.failed"})", "8,7,2"},
        {R"({"severity":"info"})", "3,1,6"},
        {R"({"username":"alice"})", "7,1"},            // substring, letter case ignored
        {R"({"username":"%_"})", "3"},                  // literal percent and underscore
        {R"({"username":"\\x"})", "3"},                 // literal backslash
        {R"({"task":"T_1"})", "3"},                     // "task" when "taskId" is absent
        {R"({"taskId":"","task":"T_1"})", "8,7,3,2,1,6"},
        {R"({"fileId":"F-2"})", "2"},
        {R"({"hash":"abc"})", "1"},                      // in the details text
        {R"({"kw":"50%","keyword":"nothing"})", "8,3"}, // kw wins; username and details
        {R"({"begin":"2025-03-02 08:00","end":"2025-03-06T08:00:00"})", "7,3,2"},
        {R"({"eventCategory":" SYSTEM "})", "8,7,3,2,1,6"},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        const QJsonObject page = KivsAuditService(p.config, p.db()).auditSrh(kivstest::tenantAdmin(), obj(c.request), &err, &status);
        EXPECT_EQ(status, 200) << c.request << " " << err.toStdString();
        EXPECT_EQ(ids(page).join(QLatin1Char(',')).toStdString(), c.wantIds) << c.request;
        // Holds only while all matches of a case fit on one page, since total counts every match
        // and ids() only the rows returned.
        EXPECT_EQ(page.value(QStringLiteral("total")).toInt(), ids(page).size()) << c.request;
    }
}

TEST_F(AuditSearch, RowShapeAndPaging)
{
    QString err;
    int status = 0;
    KivsAuditService s(p.config, p.db());
    // Page numbers start at 0. With two rows per page the six matches split into 8,7 then 3,2 then
    // 1,6, so index 1 gives 3,2 and the page count is 3.
    QJsonObject page = s.auditSrh(kivstest::tenantAdmin(), obj(R"({"pageRow":2,"pageIdx":1})"), &err, &status);
    EXPECT_EQ(ids(page).join(QLatin1Char(',')), QStringLiteral("3,2"));
    EXPECT_EQ(page.value(QStringLiteral("pageCnt")).toInt(), 3);
    // Past the last page (and at its boundary): no rows, the same total and page count.
    for (const char *request : {R"({"pageRow":2,"pageIdx":3})", R"({"pageRow":2,"pageIdx":40})"}) {
        const QJsonObject beyond = s.auditSrh(kivstest::tenantAdmin(), obj(request), &err, &status);
        EXPECT_EQ(status, 200) << request;
        EXPECT_TRUE(beyond.value(QStringLiteral("rows")).toArray().isEmpty()) << request;
        EXPECT_EQ(beyond.value(QStringLiteral("total")), page.value(QStringLiteral("total"))) << request;
        EXPECT_EQ(beyond.value(QStringLiteral("pageCnt")).toInt(), 3) << request;
        // A page without rows still has the same members, so a client can read both alike.
        EXPECT_EQ(beyond.keys(), page.keys()) << request;
    }
    // 500 is the largest page size accepted, as 501 is refused in the test below. The page index
    // may also be a string of digits.
    page = s.auditSrh(kivstest::tenantAdmin(), obj(R"({"pageRow":500,"pageIdx":"0"})"), &err, &status);
    for (const QJsonValue &v : page.value(QStringLiteral("rows")).toArray()) {
        const QJsonObject row = v.toObject();
        const QString id = row.value(QStringLiteral("id")).toString();
        // Details come out as an object whatever is stored: the NULL of row 3, the array of row 2
        // and the plain text of row 6 included.
        EXPECT_TRUE(row.value(QStringLiteral("details")).isObject());
        if (id == QLatin1String("2")) {
            EXPECT_TRUE(row.value(QStringLiteral("details")).toObject().isEmpty()); // an array
        }
        if (id == QLatin1String("6")) {
            // A stored time of 0 is shown as an empty string, not as a date in 1970, and a NULL
            // username likewise becomes empty.
            EXPECT_EQ(row.value(QStringLiteral("time")).toString(), QString());
            EXPECT_EQ(row.value(QStringLiteral("username")).toString(), QString());
        }
        if (id == QLatin1String("1")) {
            EXPECT_EQ(row.value(QStringLiteral("time")).toString(), QStringLiteral("2025-03-01T08:00:00"));
            EXPECT_EQ(row.value(QStringLiteral("details")).toObject().value(QStringLiteral("sha")).toString(),
                      QStringLiteral("abc"));
        }
    }
    // Another tenant without records.
    kivspolicytest::addUser(p.db(), 2, 3, "other");
    AuthUser b = kivstest::tenantAdmin(1, 3, "corp-b");
    b.userId = 2;
    // Set before the service for the second tenant is built from this config. Tenant 3 does own
    // row 5, so it is the unmatched event type that empties the result.
    p.config.tenant.mode = KivsTenantMode::Multi;
    page = KivsAuditService(p.config, p.db()).auditSrh(b, obj(R"({"eventType":"nothing"})"), &err, &status);
    EXPECT_EQ(page.value(QStringLiteral("total")).toInt(), 0);
    // No matches means zero pages, not one empty page.
    EXPECT_EQ(page.value(QStringLiteral("pageCnt")).toInt(), 0);
    EXPECT_TRUE(page.value(QStringLiteral("rows")).toArray().isEmpty());
}

// The request with both page members wrong must report bad_page_row, which pins the order of the
// checks: size first, then index. The corp and tenant cases get 403 where malformed values get
// 400.
TEST_F(AuditSearch, RefusalsCarryTheirCodes)
{
    struct Case {
        const char *request;
        qint64 tenant;
        const char *corp;
        const char *code;
        int status;
    } cases[] = {
        {R"({"pageRow":0})", 1, "corp-a", "bad_page_row", 400},
        {R"({"pageRow":501})", 1, "corp-a", "bad_page_row", 400},
        {R"({"pageIdx":-1})", 1, "corp-a", "bad_page_idx", 400},
        {R"({"pageIdx":-1,"pageRow":0})", 1, "corp-a", "bad_page_row", 400},
        {R"({"eventCategory":"transfer"})", 1, "corp-a", "bad_event_category", 400},
        {R"({"corpId":"corp-b"})", 1, "corp-a", "forbidden", 403},
        {"{}", 0, "corp-a", "permission_denied", 403},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        const QJsonObject page = KivsAuditService(p.config, p.db()).auditSrh(kivstest::tenantAdmin(1, c.tenant, c.corp), obj(c.request), &err, &status);
        EXPECT_TRUE(page.isEmpty()) << c.request;
        EXPECT_EQ(err.toStdString(), c.code) << c.request;
        EXPECT_EQ(status, c.status) << c.request;
    }
    // A user without "audit:read".
    kivspolicytest::addUser(p.db(), 5, 1, "plain");
    // Starts as a copy of the admin, so both the user id and the role have to be replaced.
    AuthUser plain = kivstest::tenantAdmin();
    plain.userId = 5;
    plain.role = QStringLiteral("user");
    QString err;
    int status = 0;
    EXPECT_TRUE(KivsAuditService(p.config, p.db()).auditEventTypes(plain, &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
}

TEST_F(AuditSearch, EventTypesOfTheTenant)
{
    QString err;
    int status = 0;
    const QJsonObject out = KivsAuditService(p.config, p.db()).auditEventTypes(kivstest::tenantAdmin(), &err, &status);
    QStringList types;
    for (const QJsonValue &v : out.value(QStringLiteral("rows")).toArray())
        types << v.toString();
    EXPECT_EQ(types, (QStringList{"login.failed", "login.session_issued", "policy.preview", "transfer.sent", "user.operation"}));
    EXPECT_EQ(out.value(QStringLiteral("total")).toInt(), 5);
}

TEST(OperationLogFilter, DigestKeywordAndSnapshot)
{
    const QString hex = QStringLiteral("ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789");
    QString where;
    QVariantList binds;
    // Blank input adds no condition, so only the tenant is left. The same where and binds go into
    // each later call, and the sizes checked below hold only because every call fills them anew.
    kivsOperationLogWhere(4, kivsOperationLogFilter(QString(), QString(), QStringLiteral("  "), QString()), &where, &binds);
    EXPECT_EQ(where, QStringLiteral("t.tenant_id=?"));
    EXPECT_EQ(binds.size(), 1);

    KivsOperationLogFilter f = kivsOperationLogFilter(QString(), hex, QString(), QString());
    EXPECT_FALSE(f.impossible);
    kivsOperationLogWhere(4, f, &where, &binds);
    // Index 0 is the tenant. The digest is bound in lower case even though it was given in upper
    // case.
    EXPECT_EQ(binds.at(1).toString(), hex.toLower());

    f = kivsOperationLogFilter(QStringLiteral("abc"), QStringLiteral("nohash"), QString(), QString());
    // A hash that is no digest can match nothing. The filter is marked impossible and the WHERE
    // text gets 1=0, so the search finds no rows instead of ignoring the hash and listing
    // everything.
    EXPECT_TRUE(f.impossible);
    kivsOperationLogWhere(4, f, &where, &binds);
    EXPECT_TRUE(where.contains(QStringLiteral("1=0")));
    EXPECT_FALSE(where.contains(QStringLiteral("sha256_client")));
    // One bind for the tenant and eleven for the keyword; the unusable hash adds none.
    EXPECT_EQ(binds.size(), 1 + 11);
    EXPECT_EQ(where.count(QLatin1Char('?')), binds.size());
    const QJsonObject snap = f.snapshot();
    EXPECT_TRUE(kivsOperationLogFilterFromSnapshot(snap).impossible);
    // Without the stored flag the answer is worked out again from the hash, and with a valid
    // digest put in its place the filter is no longer impossible.
    QJsonObject noFlag = snap;
    noFlag.remove(QStringLiteral("impossible"));
    noFlag.insert(QStringLiteral("hash"), hex);
    EXPECT_FALSE(kivsOperationLogFilterFromSnapshot(noFlag).impossible);
    QJsonObject badBegin{{QStringLiteral("begin"), QStringLiteral("2025-03-01 08:00")}, {QStringLiteral("beginAt"), QStringLiteral("x")}};
    // A stored time that is no number counts as 0, although the begin text beside it could be
    // parsed.
    EXPECT_EQ(kivsOperationLogFilterFromSnapshot(badBegin).beginAt, 0);

    // A keyword that is a digest adds the digest test; Base58 of 32 bytes counts as a digest.
    kivsOperationLogWhere(4, kivsOperationLogFilter(hex, QString(), QString(), QString()), &where, &binds);
    EXPECT_EQ(binds.size(), 1 + 11 + 2);
    // In Base58 each leading "1" stands for one zero byte, so 32 of them decode to 32 zero bytes,
    // or 64 hex zeros. Four of them give only 4 bytes, which is no SHA-256 length, and the result
    // is empty.
    EXPECT_EQ(kivHashFilterToSha256Hex(QStringLiteral("11111111111111111111111111111111")),
              QString(64, QLatin1Char('0')));
    EXPECT_EQ(kivHashFilterToSha256Hex(QStringLiteral("1111")), QString());
}

TEST(CryptoDiagnostics, FiltersPagesAndTenantBound)
{
    PolicyDb p;
    kivspolicytest::addUser(p.db(), 1, 1, "boss");
    QSqlDatabase db = p.db();
    QSqlQuery q(db);
    // Two tasks of tenant 1, one of tenant 3; three files with crypto rows and one without.
    const char *setup[] = {
        "INSERT INTO task(id, task_id, tenant_id, corp_id, local_node, src_node, created_at, updated_at)"
        " VALUES(1,'T_1',1,'corp-a','n','n',0,0),(2,'TX2',1,'corp-a','n','n',0,0),(3,'T_3',3,'corp-b','n','n',0,0)",
        "INSERT INTO task_file(id, task_pk, file_id, name, size, chunk_size, chunk_cnt, chunk_bitmap, stage, status,"
        " created_at, updated_at) VALUES(1,1,'F-1','a.txt',1,1,1,x'00','s','s',0,0),(2,2,'F-2','b.txt',1,1,1,x'00','s','s',0,0),"
        "(3,3,'F-3','c.txt',1,1,1,x'00','s','s',0,0),(4,1,'F-4','d.txt',1,1,1,x'00','s','s',0,0)",
        "INSERT INTO task_file_crypto(id, file_pk, preferred_provider, actual_provider, provider_status, created_at,"
        " updated_at) VALUES(1,1,'zvl','rado','fallback',0,100),(2,2,'rado','rado','ok',0,0),(3,3,'zvl','zvl','ok',0,50)",
    };
    // The statements run in the order listed, tasks before files before crypto rows, because each
    // refers to ids of the one before.
    for (const char *sql : setup)
        ASSERT_TRUE(q.exec(QString::fromUtf8(sql))) << sql << q.lastError().text().toStdString();
    // The provider filter looks at both the preferred and the actual provider: F-1 prefers zvl but
    // ran with rado, so it is found under either name. Letter case counts, hence nothing for ZVL.
    // "T_" finds T_1 but not TX2, so the underscore is literal. F-3 belongs to tenant 3 and F-4
    // has no crypto row, so neither is ever listed.
    struct Case {
        const char *request;
        const char *wantFiles;
    } cases[] = {
        {"{}", "F-1,F-2"},
        {R"({"provider":"zvl"})", "F-1"},
        {R"({"provider":"rado"})", "F-1,F-2"},
        {R"({"provider":"ZVL"})", ""},
        {R"({"taskId":"T_"})", "F-1"},
        {R"({"status":"ok"})", "F-2"},
    };
    for (const Case &c : cases) {
        QString err;
        int status = 0;
        const QJsonObject page = KivsAuditService(p.config, db).cryptoProviderDiagnostics(kivstest::tenantAdmin(), obj(c.request), &err, &status);
        ASSERT_EQ(status, 200) << err.toStdString();
        QStringList files;
        for (const QJsonValue &v : page.value(QStringLiteral("rows")).toArray()) {
            files << v.toObject().value(QStringLiteral("fileId")).toString();
            // F-2 was stored with updated_at 0, which must come out as an empty string.
            if (files.last() == QLatin1String("F-2")) {
                EXPECT_EQ(v.toObject().value(QStringLiteral("updatedAt")).toString(), QString());
            }
        }
        EXPECT_EQ(files.join(QLatin1Char(',')).toStdString(), c.wantFiles) << c.request;
    }
    QString err;
    int status = 0;
    // The page size limit of the audit search applies here too, with the same error code.
    EXPECT_TRUE(KivsAuditService(p.config, db).cryptoProviderDiagnostics(kivstest::tenantAdmin(), obj(R"({"pageRow":501})"), &err, &status).isEmpty());
    EXPECT_EQ(err, QStringLiteral("bad_page_row"));
}
