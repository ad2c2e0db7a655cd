// The audit search through its indexes gives the rows of the plain LIKE search: every case runs
// the search and the LIKE statements a reader of the filter's definition would write, and compares
// the two. Also: the keyword index follows writes, and the statements run on the indexes meant
// for them.
#include "audit/kivs_audit.h"
#include "audit/kivs_audit_log_filter.h"
#include "db/kivs_db_like.h"
#include "support/kivs_policy_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <gtest/gtest.h>

#include <tuple>

using kivspolicytest::PolicyDb;
using kivstest::obj;

namespace {

struct Record {
    qint64 tenant;
    const char *category;
    const char *type;
    const char *username; // null: NULL
    const char *sourceIp;
    const char *taskId;
    const char *fileId;
    const char *errorCode; // null: NULL
    const char *details;   // null: NULL
};

// Texts that trip a substring index: letter case inside and outside ASCII, LIKE's wildcards and
// escape, double quotes (the index's own quoting), CJK text, texts shorter than a trigram and a
// text longer than the trigrams the index asks for.
const Record kRecords[] = {
    {1, "system", "login.session_issued", "alice", "10.0.0.1", "T-100", "F-1", nullptr, R"({"sha":"abc123"})"},
    {1, "system", "login.failed", "ALICE2", "10.0.0.2", "T-101", "F-2", "bad_password", "[1,2]"},
    {1, "system", "user.operation", "50%_off\\x", "10.0.1.1", "T_102", "F-3", nullptr, nullptr},
    {1, "transfer", "transfer.sent", "alice", "10.0.0.3", "T-103", "F-4", nullptr, nullptr},
    {3, "system", "login.failed", "alice", "10.0.0.4", "T-104", "F-5", nullptr, nullptr},
    {1, "system", "policy.preview", nullptr, "", "T-105", "F-6", nullptr, "not json"},
    {1, "system", "login.failed", "Élan", "10.9.9.9", "", "", "mfa_required", R"({"note":"50% done"})"},
    {1, "system", "file.download", "王小明", "10.0.0.5", "T-106", "F-7", nullptr, R"({"name":"年度报告文件.pdf"})"},
    {1, "system", "approval.decided", "bob", "10.0.0.6", "T-107", "F-8", "quote\"mark",
     R"({"ref":"a-very-long-reference-text-that-spans-many-trigrams-0001"})"},
    {1, "system", "login.failed", "al", "10.0.0.7", "T1", "F9", nullptr, R"({"x":"é"})"},
    {1, "system", "login.failed", "élan", "10.0.0.8", "T-108", "F-10", nullptr, nullptr},
};

void insert(QSqlDatabase db, const Record &r, qint64 createdAt)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO audit_event(event_type, severity, corp_id, tenant_id, node_id, username, "
                             "source_ip, task_id, file_id, status, error_code, event_category, details_json, created_at) "
                             "VALUES(?, 'info', ?, ?, 'node-a', ?, ?, ?, ?, 'success', ?, ?, ?, ?)"));
    const auto text = [](const char *t) {
        return t ? QVariant(QString::fromUtf8(t)) : QVariant(QMetaType::fromType<QString>());
    };
    q.addBindValue(QString::fromUtf8(r.type));
    q.addBindValue(r.tenant == 1 ? QStringLiteral("corp-a") : QStringLiteral("corp-b"));
    q.addBindValue(r.tenant);
    q.addBindValue(text(r.username));
    q.addBindValue(text(r.sourceIp));
    q.addBindValue(text(r.taskId));
    q.addBindValue(text(r.fileId));
    q.addBindValue(text(r.errorCode));
    q.addBindValue(QString::fromUtf8(r.category));
    q.addBindValue(text(r.details));
    q.addBindValue(createdAt);
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
}

class AuditKeywordIndex : public ::testing::Test {
protected:
    void SetUp() override
    {
        kivspolicytest::addUser(p.db(), 1, 1, "boss");
        qint64 t = 1740000000;
        for (const Record &r : kRecords)
            insert(p.db(), r, t += 60);
    }

    // The ids the search answers, newest first.
    QStringList searched(const QJsonObject &request)
    {
        QJsonObject body = request;
        body.insert(QStringLiteral("pageRow"), 500);
        QString err;
        int status = 0;
        const QJsonObject page = KivsAuditService(p.config, p.db()).auditSrh(kivstest::tenantAdmin(), body, &err, &status);
        EXPECT_EQ(status, 200) << err.toStdString();
        QStringList out;
        for (const QJsonValue &v : page.value(QStringLiteral("rows")).toArray())
            out << v.toObject().value(QStringLiteral("id")).toString();
        EXPECT_EQ(page.value(QStringLiteral("total")).toInt(), out.size());
        return out;
    }

    // The ids of the plain LIKE search: each filter member a substring test of its columns.
    QStringList liked(const QJsonObject &request)
    {
        const KivsAuditLogFilter f = kivsAuditLogFilter(request);
        QStringList where{QStringLiteral("tenant_id=1"), QStringLiteral("event_category='system'")};
        QVariantList binds;
        if (!f.eventType.isEmpty()) {
            where << QStringLiteral("event_type=?");
            binds << f.eventType;
        }
        const auto contains = [&](const QStringList &columns, const QString &text) {
            if (text.isEmpty())
                return;
            QStringList any;
            for (const QString &c : columns) {
                any << QStringLiteral("COALESCE(%1, '') LIKE ? ESCAPE '\\'").arg(c);
                binds << kivsLikePattern(text);
            }
            where << QLatin1Char('(') + any.join(QStringLiteral(" OR ")) + QLatin1Char(')');
        };
        contains({QStringLiteral("username")}, f.username);
        contains({QStringLiteral("task_id")}, f.taskId);
        contains({QStringLiteral("file_id")}, f.fileId);
        contains({QStringLiteral("file_id"), QStringLiteral("details_json")}, f.hash);
        contains(QStringLiteral("event_type severity corp_id node_id username source_ip task_id file_id src_node "
                                "dst_node src_address dst_address status error_code details_json")
                     .split(QLatin1Char(' ')),
                 f.keyword);
        return idsWhere(where.join(QStringLiteral(" AND ")), binds);
    }

    // The ids of the records under a condition and its binds, newest first.
    QStringList idsWhere(const QString &where, const QVariantList &binds)
    {
        QSqlQuery q(p.db());
        q.prepare(QStringLiteral("SELECT id FROM audit_event WHERE %1 ORDER BY created_at DESC, id DESC").arg(where));
        for (const QVariant &b : binds)
            q.addBindValue(b);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        QStringList out;
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    // The keyword index the filter's condition goes through: "fts" (trigrams), "bigram" (characters
    // and pairs) or "" (none).
    static std::string keywordIndex(const QJsonObject &request)
    {
        QString where;
        kivsAuditLogWhere(1, kivsAuditLogFilter(request), -1, &where, nullptr);
        for (const char *index : {"fts", "bigram"}) {
            if (where.contains(QStringLiteral("FROM audit_event_%1 ").arg(QLatin1String(index))))
                return index;
        }
        return {};
    }

    PolicyDb p;
};

struct Case {
    const char *request;
    const char *index; // the keyword index it goes through: "fts", "bigram" or ""
    int atLeast;       // rows the case must find, so that an empty answer on both sides is not a pass
};

const Case kCases[] = {
    {R"({"kw":"alice"})", "fts", 2},     // letter case of ASCII ignored; other tenant, transfer excluded
    {R"({"kw":"ALI"})", "fts", 2},
    {R"({"kw":"al"})", "bigram", 3},     // shorter than a trigram: characters and pairs
    {R"({"kw":"AL"})", "bigram", 3},     // in another letter case, and a whole column of two
    {R"({"kw":"a"})", "bigram", 5},
    {R"({"kw":"T1"})", "bigram", 1},     // a whole column of two characters
    {R"({"kw":"di"})", "bigram", 0},     // never across two columns ("...issued", then "info")
    {R"({"kw":"50%"})", "fts", 2},       // "%" is a character, not a wildcard
    {R"({"kw":"%_o"})", "fts", 1},
    {R"({"kw":"%_"})", "bigram", 1},
    {R"({"kw":"%"})", "bigram", 2},
    {R"({"kw":"0%_off\\x"})", "fts", 1}, // and the backslash too
    {R"({"kw":"\\"})", "bigram", 1},
    {R"({"kw":"_10"})", "fts", 1},       // "_" is no single-character wildcard
    {R"({"kw":"T_1"})", "fts", 1},
    {R"({"kw":"e\"ma"})", "fts", 1},     // the index's own quote character
    {R"({"kw":"\""})", "bigram", 2},
    {R"({"kw":"élan"})", "fts", 1},      // outside ASCII the LIKE search keeps letter case
    {R"({"kw":"ÉLAN"})", "fts", 1},      // É as written, the rest in any case
    {R"({"kw":"É"})", "bigram", 1},
    {R"({"kw":"é"})", "bigram", 2},
    {R"({"kw":"报告文件"})", "fts", 1},
    {R"({"kw":"报告"})", "bigram", 1},
    {R"({"kw":"王"})", "bigram", 1},
    {R"({"kw":"a-very-long-reference-text-that-spans-many-trigrams-0001"})", "fts", 1},
    {R"({"kw":"a-very-long-reference-text-that-spans-many-trigrams-0002"})", "fts", 0},
    {R"({"kw":"alice 10.0"})", "fts", 0}, // never across two columns
    {R"({"kw":"10.0.0"})", "fts", 6},
    {R"({"kw":"mfa_req"})", "fts", 1},    // a NULL-able column
    {R"({"kw":"node-a"})", "fts", 9},
    {R"({"kw":"login.failed"})", "fts", 4},
    {R"({"username":"lic"})", "fts", 2},
    {R"({"username":"li"})", "", 2},
    {R"({"username":"l"})", "", 5},
    {R"({"taskId":"T-10"})", "fts", 6},
    {R"({"taskId":"T_"})", "", 1},
    {R"({"fileId":"F-1"})", "fts", 2},
    {R"({"hash":"abc"})", "fts", 1},
    {R"({"hash":"ab"})", "", 1},
    {R"({"username":"alice","kw":"login"})", "fts", 2},
    {R"({"username":"al","kw":"10.0.0.7"})", "fts", 1}, // a short member beside a long one
    {R"({"username":"al","kw":"7"})", "bigram", 1},     // and beside a short keyword
    {R"({"username":"al","taskId":"T"})", "", 1},
    {R"({"username":"LI"})", "", 2},     // short and in another letter case
    {R"({"username":"É"})", "", 1},      // outside ASCII letter case counts
    {R"({"username":"%"})", "", 1},
    {R"({"taskId":"1"})", "", 3},
    {R"({"eventType":"login.failed","kw":"ice"})", "fts", 1},
    {R"({"eventType":"login.failed","kw":"ic"})", "bigram", 1},
};

} // namespace

TEST_F(AuditKeywordIndex, AnswersAsTheLikeSearch)
{
    for (const Case &c : kCases) {
        const QJsonObject request = obj(c.request);
        const QStringList like = liked(request);
        EXPECT_EQ(searched(request), like) << c.request;
        EXPECT_GE(like.size(), c.atLeast) << c.request;
        EXPECT_EQ(keywordIndex(request), c.index) << c.request;
    }
}

TEST_F(AuditKeywordIndex, ShortMembersOnDistinctValuesAnswerAsTheLikeSearch)
{
    // A short user name or task id is tested on the column's distinct values when there are few,
    // and on every record otherwise; either way the rows are those of the LIKE search.
    const auto rows = [&](const KivsAuditLogFilter &f, const KivsAuditDistinctLookups &lookups) {
        QString where;
        QVariantList binds;
        kivsAuditLogWhere(1, f, -1, &where, &binds, lookups);
        return idsWhere(where, binds);
    };
    for (const Case &c : kCases) {
        const KivsAuditLogFilter f = kivsAuditLogFilter(obj(c.request));
        const QStringList like = liked(obj(c.request));
        const KivsAuditDistinctLookups chosen = kivsAuditDistinctLookups(p.db(), 1, f);
        // A keyword index means no look-up; short members here have few values.
        const bool indexed = *c.index != 0;
        EXPECT_EQ(chosen.username, !indexed && !f.username.isEmpty()) << c.request;
        EXPECT_EQ(chosen.taskId, !indexed && !f.taskId.isEmpty()) << c.request;
        EXPECT_EQ(rows(f, chosen), like) << c.request;
        EXPECT_EQ(rows(f, {true, true}), like) << c.request;
        EXPECT_EQ(rows(f, {}), like) << c.request;
    }
    // Tenant 1's system records hold 8 user names besides NULL and 9 task ids (one of them empty):
    // a limit below that leaves the member to the test on every record.
    const KivsAuditLogFilter f = kivsAuditLogFilter(obj(R"({"username":"l","taskId":"T"})"));
    for (const auto &[limit, username, taskId] :
         {std::tuple{7, false, false}, std::tuple{8, true, false}, std::tuple{9, true, true}}) {
        const KivsAuditDistinctLookups chosen = kivsAuditDistinctLookups(p.db(), 1, f, limit);
        EXPECT_EQ(chosen.username, username) << limit;
        EXPECT_EQ(chosen.taskId, taskId) << limit;
    }
}

TEST_F(AuditKeywordIndex, ShortKeywordsCountAndPageInOneWalkOfMarkedRecords)
{
    // Whatever the page size, time range or number of matches, the walk over marked records gives
    // the plain statements' rows and total; any other member beside the keyword leaves it unused.
    const auto plain = [&](const KivsAuditLogFilter &f) {
        QString where;
        QVariantList binds;
        kivsAuditLogWhere(1, f, -1, &where, &binds);
        return idsWhere(where, binds);
    };
    const auto walked = [&](const KivsAuditLogFilter &f, int pageRow, bool *used, qint64 *total) {
        QStringList out;
        for (qint64 offset = 0;; offset += pageRow) {
            KivsAuditMarkedPage page;
            QString err;
            EXPECT_TRUE(kivsAuditLogMarkedPage(p.db(), 1, f, offset, pageRow, &page, &err, 0)) << err.toStdString();
            *used = page.used;
            *total = page.total;
            for (const qint64 id : std::as_const(page.ids))
                out << QString::number(id);
            if (!page.used || page.ids.size() < pageRow)
                return out;
        }
    };
    const qint64 base = 1740000000;
    const struct {
        qint64 beginAt;
        qint64 endAt;
    } ranges[] = {{0, 0}, {base + 3 * 60, 0}, {0, base + 8 * 60}, {base + 2 * 60, base + 9 * 60}, {base + 900, 0}};
    for (const Case &c : kCases) {
        for (const auto &range : ranges) {
            KivsAuditLogFilter f = kivsAuditLogFilter(obj(c.request));
            f.beginAt = range.beginAt;
            f.endAt = range.endAt;
            const QStringList want = plain(f);
            if (!range.beginAt && !range.endAt) {
                EXPECT_EQ(want, liked(obj(c.request))) << c.request;
            }
            const bool shortKeywordOnly = std::string(c.index) == "bigram" && f.username.isEmpty() && f.eventType.isEmpty();
            for (const int pageRow : {1, 2, 25}) {
                bool used = false;
                qint64 total = -1;
                const QStringList got = walked(f, pageRow, &used, &total);
                // No mark at all: nothing to walk.
                EXPECT_EQ(used, shortKeywordOnly && !liked(obj(c.request)).isEmpty()) << c.request;
                if (used) {
                    EXPECT_EQ(got, want) << c.request << " from " << range.beginAt << " page " << pageRow;
                    EXPECT_EQ(total, want.size()) << c.request;
                }
            }
        }
    }
    // Marked ids spread too far apart for the bitmap: the plain statements answer.
    kivstest::exec(p.db(), QStringLiteral("INSERT INTO audit_event(id, event_type, corp_id, tenant_id, username, "
                                          "event_category, created_at) VALUES(?, 'login.failed', 'corp-a', 1, 'al', "
                                          "'system', 1750000000)"),
                   {qint64(1) << 28});
    bool used = true;
    qint64 total = 0;
    walked(kivsAuditLogFilter(obj(R"({"kw":"al"})")), 25, &used, &total);
    EXPECT_FALSE(used);
    EXPECT_EQ(searched(obj(R"({"kw":"al"})")), liked(obj(R"({"kw":"al"})")));
    EXPECT_EQ(searched(obj(R"({"kw":"al"})")).first(), QString::number(qint64(1) << 28));
}

TEST_F(AuditKeywordIndex, ShortMembersOverManyDistinctValuesCountAndPageInOneReading)
{
    // More distinct user names and task ids than the look-up takes: a short member is tested on
    // every index entry, and the count comes with the page. Every page, the last partial one and
    // those past the end give the LIKE search's rows and its total.
    QSqlDatabase db = p.db();
    ASSERT_TRUE(db.transaction());
    for (int i = 0; i < 4200; ++i)
        insert(db, {1, "system", "login.ok", nullptr, "10.1.0.1", nullptr, "F-x", nullptr, nullptr}, 1700000000 + i);
    kivstest::exec(db, QStringLiteral("UPDATE audit_event SET username='u'||id, task_id='K'||(id*7) "
                                      "WHERE event_type='login.ok'"));
    ASSERT_TRUE(db.commit());
    // A short keyword found in more records than the walk over marked records waits for takes that
    // walk; one found in fewer reads its records one by one.
    for (const char *request : {R"({"username":"u1"})", R"({"username":"U4"})", R"({"taskId":"77"})",
                                R"({"taskId":"zz"})", R"({"username":"u1","taskId":"9"})", R"({"kw":"x"})",
                                R"({"kw":"u2"})", R"({"kw":"K1"})"}) {
        const KivsAuditLogFilter f = kivsAuditLogFilter(obj(request));
        EXPECT_TRUE(kivsAuditLogPageReadsAll(f, kivsAuditDistinctLookups(db, 1, f))) << request;
        KivsAuditMarkedPage marked;
        ASSERT_TRUE(kivsAuditLogMarkedPage(db, 1, f, 0, 25, &marked, nullptr));
        EXPECT_EQ(marked.used, QByteArray(request) == R"({"kw":"x"})") << request;
        const QStringList like = liked(obj(request));
        QStringList paged;
        for (int page = 0; page <= like.size() / 100 + 2; ++page) {
            QJsonObject body = obj(request);
            body.insert(QStringLiteral("pageRow"), 100);
            body.insert(QStringLiteral("pageIdx"), page);
            QString err;
            int status = 0;
            const QJsonObject answer = KivsAuditService(p.config, db).auditSrh(kivstest::tenantAdmin(), body, &err, &status);
            ASSERT_EQ(status, 200) << request << " " << err.toStdString();
            EXPECT_EQ(answer.value(QStringLiteral("total")).toInt(), like.size()) << request << " page " << page;
            for (const QJsonValue &v : answer.value(QStringLiteral("rows")).toArray())
                paged << v.toObject().value(QStringLiteral("id")).toString();
        }
        EXPECT_EQ(paged, like) << request;
    }
}

TEST_F(AuditKeywordIndex, FollowsInsertsUpdatesAndDeletes)
{
    QSqlDatabase db = p.db();
    kivstest::exec(db, QStringLiteral("UPDATE audit_event SET username='zebra-keeper' WHERE username='bob'"));
    kivstest::exec(db, QStringLiteral("DELETE FROM audit_event WHERE username='王小明'"));
    kivstest::exec(db, QStringLiteral("UPDATE audit_event SET severity='warning' WHERE username='alice'"));
    insert(db, {1, "system", "login.failed", "newcomer", "10.1.1.1", "T-200", "F-20", nullptr, R"({"k":"报告"})"},
           1750000000);
    for (const char *request : {R"({"kw":"zebra-kee"})", R"({"kw":"bob"})", R"({"kw":"王小明"})", R"({"kw":"年度报告"})",
                                R"({"kw":"newcomer"})", R"({"kw":"alice"})", R"({"username":"keeper"})", R"({"kw":"ze"})",
                                R"({"kw":"bo"})", R"({"kw":"王"})", R"({"kw":"报告"})", R"({"kw":"ew"})"}) {
        EXPECT_EQ(searched(obj(request)), liked(obj(request))) << request;
    }
    EXPECT_EQ(searched(obj(R"({"kw":"zebra"})")).size(), 1);
    EXPECT_TRUE(searched(obj(R"({"kw":"王小明"})")).isEmpty());
    EXPECT_EQ(searched(obj(R"({"kw":"ze"})")).size(), 1);
    EXPECT_TRUE(searched(obj(R"({"kw":"王"})")).isEmpty());
    EXPECT_EQ(searched(obj(R"({"kw":"报告"})")).size(), 1);
    // Each index holds what the table holds, row for row.
    for (const char *index : {"audit_event_fts", "audit_event_bigram"}) {
        QSqlQuery check(db);
        EXPECT_TRUE(check.exec(QStringLiteral("INSERT INTO %1(%1, rank) VALUES('integrity-check', 1)").arg(QLatin1String(index))))
            << index << ": " << check.lastError().text().toStdString();
    }
}

TEST_F(AuditKeywordIndex, StatementsRunOnTheirIndexes)
{
    // What the query planner does with each filter: a change of schema or statement that loses an
    // index shows here, not as a slow search over a million records later.
    struct PlanCase {
        const char *request;
        const char *count; // a text the count's plan must hold
        const char *page;  // and the page's
        KivsAuditDistinctLookups lookups = {};
    } cases[] = {
        {"{}", "idx_audit_event_category_time", "idx_audit_event_category_time"},
        {R"({"eventType":"login.failed"})", "idx_audit_event_type_time_severity", "idx_audit_event_type_time_severity"},
        {R"({"eventType":"login.failed","severity":"warning"})", "COVERING INDEX idx_audit_event_type_time_severity",
         "COVERING INDEX idx_audit_event_type_time_severity"},
        {R"({"severity":"warning"})", "idx_audit_event_category_severity_time", "idx_audit_event_category_severity_time"},
        {R"({"username":"al"})", "idx_audit_event_username_time", "idx_audit_event_username_time"},
        {R"({"taskId":"T1"})", "idx_audit_event_task_time", "idx_audit_event_task_time"},
        // On distinct values: each matching value is looked up in the index, not every entry tested.
        {R"({"username":"al"})", "idx_audit_event_username_time (tenant_id=? AND event_category=? AND username=?)",
         "idx_audit_event_username_time (tenant_id=? AND event_category=? AND username=?)", {true, false}},
        {R"({"taskId":"T1"})", "idx_audit_event_task_time (tenant_id=? AND event_category=? AND task_id=?)",
         "idx_audit_event_task_time (tenant_id=? AND event_category=? AND task_id=?)", {false, true}},
        {R"({"username":"alice"})", "audit_event_fts VIRTUAL TABLE", "audit_event_fts VIRTUAL TABLE"},
        {R"({"taskId":"T-100"})", "audit_event_fts VIRTUAL TABLE", "audit_event_fts VIRTUAL TABLE"},
        {R"({"kw":"alice"})", "audit_event_fts VIRTUAL TABLE", "audit_event_fts VIRTUAL TABLE"},
        {R"({"kw":"al"})", "audit_event_bigram VIRTUAL TABLE", "audit_event_bigram VIRTUAL TABLE"},
        {R"({"kw":"报"})", "audit_event_bigram VIRTUAL TABLE", "audit_event_bigram VIRTUAL TABLE"},
    };
    // As in service, the planner has no statistics (the server never runs ANALYZE).
    const auto plan = [&](const QString &sql, const QVariantList &binds) {
        QSqlQuery q(p.db());
        EXPECT_TRUE(q.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + sql)) << q.lastError().text().toStdString();
        for (const QVariant &b : binds)
            q.addBindValue(b);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        QStringList lines;
        while (q.next())
            lines << q.value(3).toString();
        return lines.join(QLatin1Char('\n'));
    };
    for (const PlanCase &c : cases) {
        const KivsAuditLogFilter f = kivsAuditLogFilter(obj(c.request));
        QString where;
        QVariantList binds;
        kivsAuditLogWhere(1, f, -1, &where, &binds, c.lookups);
        const QString count = plan(QStringLiteral("SELECT COUNT(*) FROM audit_event WHERE ") + where, binds);
        EXPECT_TRUE(count.contains(QLatin1String(c.count))) << c.request << "\n" << count.toStdString();
        const QString page = plan(kivsAuditLogPageIdsSql(f, where), QVariantList(binds) << 25 << 0);
        EXPECT_TRUE(page.contains(QLatin1String(c.page))) << c.request << "\n" << page.toStdString();
        // No filter reads the whole table row by row.
        static const QRegularExpression tableScan(QStringLiteral("SCAN audit_event( |$)"),
                                                  QRegularExpression::MultilineOption);
        EXPECT_FALSE(count.contains(tableScan)) << c.request << "\n" << count.toStdString();
        EXPECT_FALSE(page.contains(tableScan)) << c.request << "\n" << page.toStdString();
    }    // The walk over marked records reads the tenant's time index in its order, sorting nothing.
    const QString walk = plan(QLatin1String(kKivsAuditMarkedWalkSql), {1, 0, 2000000000});
    EXPECT_TRUE(walk.contains(QLatin1String("COVERING INDEX idx_audit_event_category_time"))) << walk.toStdString();
    EXPECT_FALSE(walk.contains(QLatin1String("TEMP B-TREE"))) << walk.toStdString();
}
