// The LIKE escaper: the patterns it builds, and that with "ESCAPE '\'" they match input text
// literally in SQLite, so "%", "_" and "\" in a keyword never act as wildcards.
#include "db/kivs_db_like.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

#include <gtest/gtest.h>

namespace {

TEST(KivsLikePattern, EscapesTheWildcardsAndTheEscapeCharacter)
{
    const struct {
        const char *text;
        KivsLikeMatch match;
        const char *pattern;
    } cases[] = {
        {"alice", KivsLikeMatch::Contains, "%alice%"},
        {"", KivsLikeMatch::Contains, "%%"},
        {"50%", KivsLikeMatch::Contains, "%50\\%%"},
        {"a_b", KivsLikeMatch::Contains, "%a\\_b%"},
        {"c:\\dir", KivsLikeMatch::Contains, "%c:\\\\dir%"},
        {"\\%", KivsLikeMatch::Contains, "%\\\\\\%%"},
        {"10.0.0.", KivsLikeMatch::StartsWith, "10.0.0.%"},
        {"x_%", KivsLikeMatch::StartsWith, "x\\_\\%%"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(kivsLikePattern(QString::fromUtf8(c.text), c.match), QString::fromUtf8(c.pattern));
    }
}

TEST(KivsLikePattern, MatchesLiterallyWithTheEscapeClause)
{
    QStringList matched;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("kivs-like-test"));
        db.setDatabaseName(QStringLiteral(":memory:"));
        ASSERT_TRUE(db.open()) << db.lastError().text().toStdString();
        QSqlQuery q(db);
        ASSERT_TRUE(q.exec(QStringLiteral("CREATE TABLE t(v TEXT)")));
        for (const char *v : {"50% off", "500 off", "a_b", "axb", "c:\\dir", "c:dir", "50"}) {
            q.prepare(QStringLiteral("INSERT INTO t(v) VALUES(?)"));
            q.addBindValue(QString::fromUtf8(v));
            ASSERT_TRUE(q.exec());
        }
        const struct {
            const char *text;
            KivsLikeMatch match;
            const char *rows;
        } cases[] = {
            {"0%", KivsLikeMatch::Contains, "50% off"},
            {"_", KivsLikeMatch::Contains, "a_b"},
            {"\\", KivsLikeMatch::Contains, "c:\\dir"},
            {"50", KivsLikeMatch::StartsWith, "50,50% off,500 off"},
            {"50%", KivsLikeMatch::StartsWith, "50% off"},
        };
        for (const auto &c : cases) {
            SCOPED_TRACE(c.text);
            q.prepare(QStringLiteral("SELECT v FROM t WHERE v LIKE ? ESCAPE '\\' ORDER BY v"));
            q.addBindValue(kivsLikePattern(QString::fromUtf8(c.text), c.match));
            ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
            QStringList rows;
            while (q.next())
                rows << q.value(0).toString();
            EXPECT_EQ(rows.join(QLatin1Char(',')), QString::fromUtf8(c.rows));
        }
    }
    QSqlDatabase::removeDatabase(QStringLiteral("kivs-like-test"));
}

} // namespace
