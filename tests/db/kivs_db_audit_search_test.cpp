// The audit keyword indexes on databases that had audit records before they existed: the version
// check at start-up and the migration create them and index those records once.
#include "db/kivs_db.h"
#include "db/kivs_db_audit_search.h"
#include "db/kivs_db_bigram_tokenizer.h"
#include "db/kivs_db_sqlite.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>
#include <sqlite3.h>

using kivstest::scalar;

namespace {

class AuditKeywordIndexSchema : public ::testing::Test {
protected:
    AuditKeywordIndexSchema()
        : cfg(kivstest::configIn(dir))
    {
    }

    // A current database with two records, then without the keyword indexes and their triggers, as
    // a database of the same version written before them has it.
    void databaseFromBefore()
    {
        KivsDb db(cfg);
        QString err;
        ASSERT_TRUE(db.init(&err)) << err.toStdString();
        for (const char *sql :
             {"INSERT INTO audit_event(event_type, username, details_json, created_at) VALUES('login.failed', "
              "'early-bird', '{\"n\":1}', 1)",
              "INSERT INTO audit_event(event_type, username, details_json, created_at) VALUES('login.failed', "
              "'night-owl', '{\"n\":2}', 2)",
              "DROP TRIGGER trg_audit_event_fts_ins", "DROP TRIGGER trg_audit_event_fts_del",
              "DROP TRIGGER trg_audit_event_fts_upd", "DROP TABLE audit_event_fts",
              "DROP TRIGGER trg_audit_event_bigram_ins", "DROP TRIGGER trg_audit_event_bigram_del",
              "DROP TRIGGER trg_audit_event_bigram_upd", "DROP TABLE audit_event_bigram",
              "DROP INDEX idx_audit_event_username_time"}) {
            QSqlQuery q(db.db());
            ASSERT_TRUE(q.exec(QString::fromUtf8(sql))) << sql << ": " << q.lastError().text().toStdString();
        }
    }

    // The records the trigram index (a text of three characters or more) or the index of pairs
    // (one or two) finds for `text`.
    static qint64 found(QSqlDatabase db, const char *text)
    {
        const QString t = QString::fromUtf8(text);
        const bool shortText = t.size() < 3;
        const QString index = shortText ? QStringLiteral("audit_event_bigram") : QStringLiteral("audit_event_fts");
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM %1 WHERE %1 MATCH ?").arg(index));
        q.addBindValue(shortText ? kivsAuditBigramMatch(t) : kivsAuditTrigramMatch({t}));
        EXPECT_TRUE(q.exec() && q.next()) << text << ": " << q.lastError().text().toStdString();
        return q.value(0).toLongLong();
    }

    static void expectComplete(QSqlDatabase db)
    {
        for (const char *text : {"early-bird", "night-owl", "y-", "T-", "w"})
            EXPECT_EQ(found(db, text), 1) << text;
        EXPECT_EQ(scalar(db, QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE name IN "
                                            "('trg_audit_event_fts_ins', 'trg_audit_event_fts_del', "
                                            "'trg_audit_event_fts_upd', 'trg_audit_event_bigram_ins', "
                                            "'trg_audit_event_bigram_del', 'trg_audit_event_bigram_upd', "
                                            "'idx_audit_event_username_time', 'idx_audit_event_task_time')")),
                  8);
        for (const char *index : {"audit_event_fts", "audit_event_bigram"}) {
            QSqlQuery check(db);
            EXPECT_TRUE(check.exec(QStringLiteral("INSERT INTO %1(%1, rank) VALUES('integrity-check', 1)")
                                       .arg(QLatin1String(index))))
                << index << ": " << check.lastError().text().toStdString();
        }
        // A record written now is found too.
        QSqlQuery add(db);
        EXPECT_TRUE(add.exec(QStringLiteral("INSERT INTO audit_event(event_type, username, created_at) "
                                            "VALUES('login.failed', 'late-comer', 3)")));
        for (const char *text : {"late-comer", "e-"})
            EXPECT_EQ(found(db, text), 1) << text;
    }

    // FTS5's own checks of a keyword index: its structure, and that it holds exactly the terms of
    // the records.
    static void expectIndexWhole(QSqlDatabase db, const std::string &when)
    {
        for (const char *index : {"audit_event_fts", "audit_event_bigram"}) {
            for (const char *check : {"INSERT INTO %1(%1) VALUES('integrity-check')",
                                      "INSERT INTO %1(%1, rank) VALUES('integrity-check', 1)"}) {
                QSqlQuery q(db);
                EXPECT_TRUE(q.exec(QString::fromLatin1(check).arg(QLatin1String(index))))
                    << when << ", " << index << ": " << q.lastError().text().toStdString();
            }
        }
    }

    static bool insertRecord(QSqlDatabase db, const QString &username, QString *driverErr)
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("INSERT INTO audit_event(event_type, username, created_at) VALUES('#', ?, 1)"));
        q.addBindValue(username);
        if (q.exec())
            return true;
        *driverErr = q.lastError().text();
        return false;
    }

    // Has the connection's keyword index of pairs take every byte for a term, control characters
    // too, as the tokenizer did before they separated. Only before the index is first used on the
    // connection: FTS5 keeps the tokenizer it found then.
    static void tokenizeAsBefore(QSqlDatabase db)
    {
        static fts5_tokenizer everyByte{
            [](void *, const char **, int, Fts5Tokenizer **out) {
                static char instance;
                *out = reinterpret_cast<Fts5Tokenizer *>(&instance);
                return SQLITE_OK;
            },
            [](Fts5Tokenizer *) {},
            [](Fts5Tokenizer *, void *ctx, int, const char *text, int bytes,
               int (*token)(void *, int, const char *, int, int, int)) {
                for (int i = 0; i < bytes; ++i) {
                    if (const int rc = token(ctx, 0, text + i, 1, i, i + 1); rc != SQLITE_OK)
                        return rc;
                }
                return SQLITE_OK;
            }};
        sqlite3 *handle = kivsSqliteHandle(db);
        ASSERT_NE(handle, nullptr);
        fts5_api *api = nullptr;
        sqlite3_stmt *statement = nullptr;
        ASSERT_EQ(sqlite3_prepare_v2(handle, "SELECT fts5(?1)", -1, &statement, nullptr), SQLITE_OK);
        sqlite3_bind_pointer(statement, 1, static_cast<void *>(&api), "fts5_api_ptr", nullptr);
        sqlite3_step(statement);
        sqlite3_finalize(statement);
        ASSERT_NE(api, nullptr);
        ASSERT_EQ(api->xCreateTokenizer(api, kKivsBigramTokenizer, nullptr, &everyByte, nullptr), SQLITE_OK);
    }

    kivstest::TempDir dir;
    KivsConfig cfg;
};

} // namespace

// A database at version 88 whose index of pairs was written while control characters were still
// terms (a NUL among them, which FTS5 cannot keep) has the index rebuilt by its migration: whole
// again, finding what its records hold, and taking later records.
TEST_F(AuditKeywordIndexSchema, MigrationRebuildsAnIndexOfPairsThatHeldControlCharacters)
{
    QString err;
    {
        KivsDb db(cfg);
        ASSERT_TRUE(db.init(&err)) << err.toStdString();
    }
    {
        KivsDb db(cfg);
        ASSERT_TRUE(db.open(&err)) << err.toStdString();
        tokenizeAsBefore(db.db());
        for (const QString &name : {QStringLiteral("p") + QChar(0) + QStringLiteral("q"), QStringLiteral("r\ts"),
                                    QStringLiteral("uv")})
            ASSERT_TRUE(insertRecord(db.db(), name, &err)) << err.toStdString();
        QSqlQuery q(db.db());
        ASSERT_TRUE(q.exec(QStringLiteral("UPDATE schema_version SET version=88"))) << q.lastError().text().toStdString();
    }
    {
        KivsDb damaged(cfg);
        ASSERT_TRUE(damaged.open(&err)) << err.toStdString();
        QSqlQuery check(damaged.db());
        ASSERT_FALSE(check.exec(QStringLiteral("INSERT INTO audit_event_bigram(audit_event_bigram, rank) "
                                               "VALUES('integrity-check', 1)")))
            << "the index as the tokenizer wrote it before is not whole";
    }
    KivsDb db(cfg);
    ASSERT_TRUE(db.migrate(&err)) << err.toStdString();
    EXPECT_EQ(db.currentSchemaVersion(nullptr), 89);
    expectIndexWhole(db.db(), "migrated");
    for (const char *text : {"p", "q", "r", "s", "uv"}) {
        QSqlQuery q(db.db());
        q.prepare(QStringLiteral("SELECT COUNT(*) FROM audit_event_bigram WHERE audit_event_bigram MATCH ?"));
        q.addBindValue(kivsAuditBigramMatch(QString::fromUtf8(text)));
        ASSERT_TRUE(q.exec() && q.next()) << text << ": " << q.lastError().text().toStdString();
        EXPECT_EQ(q.value(0).toInt(), 1) << text;
    }
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(insertRecord(db.db(), QStringLiteral("later-%1").arg(i), &err)) << i << ": " << err.toStdString();
    expectIndexWhole(db.db(), "after later records");
}

// Records whose names hold control characters (one sign-in with a NUL in its user name wrote one)
// leave both keyword indexes whole, while written, after later records merged the index's
// segments, and once deleted; the characters beside a control are found, and no pair is made
// across it.
TEST_F(AuditKeywordIndexSchema, ControlCharactersInRecordsLeaveTheIndexesWhole)
{
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.init(&err)) << err.toStdString();
    const struct {
        const char *name;
        QString username;
        QStringList found; // texts of one or two characters the record is found by
        QStringList notFound;
    } cases[] = {
        {"NUL", QStringLiteral("a") + QChar(0) + QStringLiteral("b"), {"a", "b"}, {"ab"}},
        {"NUL alone", QString(2, QChar(0)), {}, {}},
        {"tab", QStringLiteral("c\td"), {"c", "d"}, {"cd"}},
        {"DEL", QStringLiteral("e\x7f") + QStringLiteral("f"), {"e", "f"}, {"ef"}},
        {"first and last", QChar(0x01) + QStringLiteral("gh") + QChar(0x1f), {"gh"}, {}},
        {"CJK and latin", QStringLiteral("报告\nxy") + QChar(0) + QStringLiteral("报z"), {"报告", "xy", "报z"}, {"告x", "y报"}},
    };
    QList<qint64> ids;
    for (const auto &c : cases) {
        ASSERT_TRUE(insertRecord(db.db(), c.username, &err)) << c.name << ": " << err.toStdString();
        ids << scalar(db.db(), QStringLiteral("SELECT MAX(id) FROM audit_event"));
    }
    expectIndexWhole(db.db(), "written");
    for (size_t i = 0; i < std::size(cases); ++i) {
        const auto rowsFor = [&](const QString &text) {
            QSqlQuery q(db.db());
            q.prepare(QStringLiteral("SELECT COUNT(*) FROM audit_event_bigram WHERE audit_event_bigram MATCH ? AND rowid=?"));
            q.addBindValue(kivsAuditBigramMatch(text));
            q.addBindValue(ids.at(qsizetype(i)));
            EXPECT_TRUE(q.exec() && q.next()) << cases[i].name << ": " << q.lastError().text().toStdString();
            return q.value(0).toInt();
        };
        for (const QString &text : cases[i].found)
            EXPECT_EQ(rowsFor(text), 1) << cases[i].name << ": " << text.toStdString();
        for (const QString &text : cases[i].notFound)
            EXPECT_EQ(rowsFor(text), 0) << cases[i].name << ": " << text.toStdString();
    }
    // Enough later records for FTS5 to merge the segments the ones above were written to.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(insertRecord(db.db(), QStringLiteral("later-%1").arg(i), &err)) << i << ": " << err.toStdString();
    expectIndexWhole(db.db(), "merged");
    QSqlQuery drop(db.db());
    ASSERT_TRUE(drop.exec(QStringLiteral("DELETE FROM audit_event"))) << drop.lastError().text().toStdString();
    expectIndexWhole(db.db(), "deleted");
}

TEST_F(AuditKeywordIndexSchema, StartUpIndexesTheRecordsAlreadyThere)
{
    databaseFromBefore();
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.checkVersion(&err)) << err.toStdString();
    expectComplete(db.db());
}

TEST_F(AuditKeywordIndexSchema, MigrationIndexesTheRecordsAlreadyThere)
{
    databaseFromBefore();
    KivsDb db(cfg);
    QString err;
    ASSERT_TRUE(db.migrate(&err)) << err.toStdString();
    expectComplete(db.db());
}

TEST_F(AuditKeywordIndexSchema, TrigramMatchLeavesOutWhatTheIndexCannotHold)
{
    const struct {
        QStringList texts;
        const char *match;
    } cases[] = {
        {{QStringLiteral("ab"), QString()}, ""},
        {{QStringLiteral("abcd")}, R"("abc" AND "bcd")"},
        {{QStringLiteral("ab"), QStringLiteral("xyz")}, R"("xyz")"},
        {{QStringLiteral("a\"b")}, R"("a""b")"},
        {{QStringLiteral("报告文")}, R"("报告文")"},
        {{QStringLiteral("aaaa")}, R"("aaa")"},
        {{QString::fromUtf8("a\0bc", 4)}, ""},
        {{QStringLiteral("😀😀x")}, "\"😀😀x\""}, // characters, not UTF-16 units
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsAuditTrigramMatch(c.texts), QString::fromUtf8(c.match)) << c.texts.join(QLatin1Char('|')).toStdString();
    // A long text asks for a bounded number of its trigrams, both ends among them.
    const QString longText = QStringLiteral("0123456789abcdefghijklmnopqrstuvwxyz");
    const QString m = kivsAuditTrigramMatch({longText});
    EXPECT_EQ(m.count(QStringLiteral(" AND ")) + 1, 24);
    EXPECT_TRUE(m.startsWith(QStringLiteral("\"012\"")));
    EXPECT_TRUE(m.endsWith(QStringLiteral("\"xyz\"")));
}

TEST_F(AuditKeywordIndexSchema, BigramMatchTakesOneOrTwoCharacters)
{
    const struct {
        QString text;
        const char *match;
    } cases[] = {
        {QString(), ""},
        {QStringLiteral("a"), R"("a")"},
        {QStringLiteral("aB"), R"("aB")"}, // the tokenizer folds the letter case, as it does the records'
        {QStringLiteral("abc"), ""},
        {QStringLiteral("\""), R"("""")"},
        {QStringLiteral("报告"), R"("报告")"},
        {QStringLiteral("😀x"), "\"😀x\""}, // characters, not UTF-16 units
        {QString::fromUtf8("a\0", 2), ""},
        {QStringLiteral("\t"), ""}, // the index holds no control character
        {QStringLiteral("a\x1f"), ""},
        {QStringLiteral("\x7f"), ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(kivsAuditBigramMatch(c.text), QString::fromUtf8(c.match)) << c.text.toStdString();
}
