/*
 * Checks how a user's list of allowed source addresses is parsed, stored and read back. Text is
 * split and normalized into entries, and write keeps them as a deny rule in access_policy whose
 * condition is that the source address is not in the list; read and readMany return the entries.
 * Rules are found under an id made from the user id, or under an older id made from the username,
 * which different names can share. For that reason the username inside the stored conditions
 * decides whose rule it is, and many of the tests turn on that check.
 */
#include "policy/kivs_policy.h"
#include "policy/kivs_user_ip_whitelist.h"
#include "support/kivs_policy_fixture.h"

#include <QJsonArray>
#include <gtest/gtest.h>

using kivspolicytest::PolicyDb;

namespace {

// Returns the row by column name, or an empty map when there is none. A failed query gives an
// empty map too, so an empty result shows that a rule is gone only while the table itself is
// there.
QVariantMap ruleRow(QSqlDatabase db, const QString &policyId)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT * FROM access_policy WHERE policy_id=?"));
    q.addBindValue(policyId);
    QVariantMap row;
    if (q.exec() && q.next()) {
        for (int i = 0; i < q.record().count(); ++i)
            row.insert(q.record().fieldName(i), q.value(i));
    }
    return row;
}

// Puts a rule in the table without going through write, so that a test can choose an id and a
// username that do not belong together. The subject key 'x' names none of the test users; the id
// and the username in the conditions are what the reads go by.
void addLegacyRule(QSqlDatabase db, const QString &policyId, const QString &conditions, int enabled = 1)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO access_policy(corp_id, tenant_id, policy_id, name, subject_type, subject_key,"
                             " effect, conditions_json, enabled, priority, created_at, updated_at)"
                             " VALUES('corp-a',1,?,'legacy','user','x','deny',?,?,10,0,0)"));
    q.addBindValue(policyId);
    q.addBindValue(conditions);
    q.addBindValue(enabled);
    ASSERT_TRUE(q.exec()) << q.lastError().text().toStdString();
}

} // namespace

// The separators taken are the comma, the semicolon, their full-width forms and the line break. A
// colon is not one of them, or fe80::1 would be cut apart.
TEST(UserIpWhitelist, SplitAndNormalize)
{
    EXPECT_EQ(KivsUserIpWhitelist::split(QStringLiteral("10.0.0.1, 10.0.0.2；fe80::1\n192.168.*")),
              (QStringList{QStringLiteral("10.0.0.1"), QStringLiteral("10.0.0.2"), QStringLiteral("fe80::1"),
                           QStringLiteral("192.168.*")}));
    EXPECT_TRUE(KivsUserIpWhitelist::split(QStringLiteral(" ,;，\n ")).isEmpty());

    QStringList out;
    // Starts with text in it, so the check below shows that success clears an earlier error.
    QString err = QStringLiteral("stale");
    ASSERT_TRUE(KivsUserIpWhitelist::normalize({QStringLiteral(" 10.0.0.1 "), QStringLiteral("10.0.0.1"), QString()},
                                               &out, &err));
    EXPECT_EQ(out, QStringList{QStringLiteral("10.0.0.1")});
    EXPECT_TRUE(err.isEmpty());
    // Entries are kept as the source address is compared: in its canonical text.
    ASSERT_TRUE(KivsUserIpWhitelist::normalize({QStringLiteral("2001:0DB8::1"), QStringLiteral("2001:db8::1"),
                                                QStringLiteral("FE80::*")},
                                               &out, &err));
    EXPECT_EQ(out, (QStringList{QStringLiteral("2001:db8::1"), QStringLiteral("fe80::*")}));

    struct Case {
        QString entry;
        bool valid;
    } cases[] = {
        {QStringLiteral("192.168.1.*"), true},
        {QStringLiteral("*"), true},
        {QStringLiteral("fe80::*"), true},
        {QStringLiteral("2001:db8::1"), true},
        {QStringLiteral("10.0.0.0/8"), false},
        {QStringLiteral("10.0.0.300"), false},
        {QStringLiteral("host.example"), false},
        {QStringLiteral("10.*' OR 1=1"), false},
        // IPv4 in its one written form only: other forms the parser reads name other addresses.
        {QStringLiteral("192.168.1.10"), true},
        {QStringLiteral("192.168.1.010"), false},
        {QStringLiteral("10.1"), false},
        {QStringLiteral("167772161"), false},
        {QStringLiteral("0x0a.0.0.1"), false},
        {QStringLiteral("::ffff:10.0.0.1"), true},
        {QString(64, QLatin1Char('*')), true},
        {QString(65, QLatin1Char('*')), false},
    };
    for (const Case &c : cases) {
        // Holds an entry beforehand to show that a refused list leaves the output alone, so a
        // caller does not end up with half a list.
        QStringList kept{QStringLiteral("before")};
        QString e;
        EXPECT_EQ(KivsUserIpWhitelist::normalize({c.entry}, &kept, &e), c.valid) << c.entry.toStdString();
        if (!c.valid) {
            EXPECT_EQ(e, QStringLiteral("bad_ip_whitelist"));
            EXPECT_EQ(kept, QStringList{QStringLiteral("before")}); // left as it was
        }
    }

    // At most 64 distinct entries; repeats are dropped before they count. 50,000 addresses were
    // kept, and every request of the user compared with each.
    const auto addresses = [](int distinct, int copies) {
        QStringList list;
        for (int copy = 0; copy < copies; ++copy)
            for (int i = 0; i < distinct; ++i)
                list << QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256);
        return list;
    };
    const struct {
        const char *name;
        QStringList entries;
        bool valid;
    } counts[] = {
        {"64 entries", addresses(64, 1), true},
        {"64 entries each given three times", addresses(64, 3), true},
        {"65 entries", addresses(65, 1), false},
        {"50,000 entries", addresses(50000, 1), false},
    };
    for (const auto &c : counts) {
        QStringList kept{QStringLiteral("before")};
        QString e;
        EXPECT_EQ(KivsUserIpWhitelist::normalize(c.entries, &kept, &e), c.valid) << c.name;
        EXPECT_EQ(e, c.valid ? QString() : QStringLiteral("ip_whitelist_too_many_entries")) << c.name;
        // A good list replaces what was there: 64 entries, not 65 with "before". After a refusal
        // only "before" is left, hence the 1.
        EXPECT_EQ(kept.size(), c.valid ? KivsUserIpWhitelist::kMaxEntries : 1) << c.name;
    }
}

// Follows one rule through its life: no row for an empty list, a first version, a second that
// replaces the list, and removal by writing an empty list again.
TEST(UserIpWhitelist, WriteReadVersionAndRemoval)
{
    PolicyDb db;
    const QString id = QStringLiteral("USER-IP-ID-42");
    QString err;
    // Writing an empty list where there is no rule succeeds and adds no row, so a caller need not
    // ask first whether there is something to remove.
    ASSERT_TRUE(KivsUserIpWhitelist::write(db.db(), 1, QStringLiteral("corp-a"), 42, QStringLiteral("alice"), {}, &err));
    EXPECT_TRUE(ruleRow(db.db(), id).isEmpty());

    ASSERT_TRUE(KivsUserIpWhitelist::write(db.db(), 1, QStringLiteral("corp-a"), 42, QStringLiteral("alice"),
                                           {QStringLiteral("10.0.0.1"), QStringLiteral("fe80::*")}, &err))
        << err.toStdString();
    QVariantMap row = ruleRow(db.db(), id);
    EXPECT_EQ(row["policy_version"].toInt(), 1);
    EXPECT_EQ(row["name"].toString(), QStringLiteral("alice IP 白名单"));
    EXPECT_EQ(row["subject_type"].toString(), QStringLiteral("user"));
    EXPECT_EQ(row["subject_key"].toString(), QStringLiteral("42"));
    EXPECT_EQ(row["effect"].toString(), QStringLiteral("deny"));
    EXPECT_EQ(row["priority"].toInt(), 10);
    EXPECT_TRUE(row["source_ip"].isNull());
    // Compared as text, which works because QJsonObject keeps its keys sorted: sourceIpNotIn comes
    // before username whatever the order they were set in.
    EXPECT_EQ(row["conditions_json"].toString(),
              QStringLiteral("{\"sourceIpNotIn\":[\"10.0.0.1\",\"fe80::*\"],\"username\":\"alice\"}"));
    // A value that no write would choose by itself, so that finding it after the next write proves
    // the creation time was carried over while the version went up.
    kivspolicytest::exec(db.db(), QStringLiteral("UPDATE access_policy SET created_at=5"));

    ASSERT_TRUE(KivsUserIpWhitelist::write(db.db(), 1, QStringLiteral("corp-a"), 42, QStringLiteral("alice"),
                                           {QStringLiteral("10.0.0.2")}, &err));
    row = ruleRow(db.db(), id);
    EXPECT_EQ(row["policy_version"].toInt(), 2);
    EXPECT_EQ(row["created_at"].toLongLong(), 5);
    EXPECT_EQ(KivsUserIpWhitelist::read(db.db(), 1, QStringLiteral("corp-a"), 42, QStringLiteral("alice"), &err),
              QJsonArray{QStringLiteral("10.0.0.2")});

    // The stored rule is an ordinary deny rule to the access decision, tried before all others.
    KivsPolicyService svc(db.config, db.db());
    QJsonObject d;
    ASSERT_TRUE(svc.evaluateAccess(1, QJsonObject{{QStringLiteral("userId"), QStringLiteral("42")},
                                                  {QStringLiteral("username"), QStringLiteral("alice")},
                                                  {QStringLiteral("sourceIp"), QStringLiteral("10.0.0.9")}},
                                   &d, &err));
    EXPECT_EQ(d.value(QLatin1String("effect")).toString(), QStringLiteral("deny"));
    ASSERT_TRUE(svc.evaluateAccess(1, QJsonObject{{QStringLiteral("userId"), QStringLiteral("42")},
                                                  {QStringLiteral("username"), QStringLiteral("alice")},
                                                  {QStringLiteral("sourceIp"), QStringLiteral("10.0.0.2")}},
                                   &d, &err));
    EXPECT_FALSE(d.value(QLatin1String("matched")).toBool());

    ASSERT_TRUE(KivsUserIpWhitelist::write(db.db(), 1, QStringLiteral("corp-a"), 42, QStringLiteral("alice"), {}, &err));
    EXPECT_TRUE(ruleRow(db.db(), id).isEmpty());
}

// Both john.doe and john_doe lead to the legacy id USER-IP-john_doe, since the dot becomes an
// underscore. Without a look at the stored username, user 10 would be shown the list of user 9,
// and saving his own would delete it.
TEST(UserIpWhitelist, LegacyRulesAreReadAndRemovedOnlyForTheirOwnUser)
{
    PolicyDb db;
    const QString legacy = QStringLiteral("USER-IP-john_doe");
    addLegacyRule(db.db(), legacy, QStringLiteral("{\"sourceIpNotIn\":[\"1.2.3.4\"],\"username\":\"john.doe\"}"));
    QString err;
    EXPECT_EQ(KivsUserIpWhitelist::read(db.db(), 1, QStringLiteral("corp-a"), 9, QStringLiteral("john.doe"), &err),
              QJsonArray{QStringLiteral("1.2.3.4")});
    // A second user whose name maps to the same legacy id reads nothing and removes nothing.
    EXPECT_TRUE(KivsUserIpWhitelist::read(db.db(), 1, QStringLiteral("corp-a"), 10, QStringLiteral("john_doe"), &err).isEmpty());
    EXPECT_TRUE(err.isEmpty());
    ASSERT_TRUE(KivsUserIpWhitelist::write(db.db(), 1, QStringLiteral("corp-a"), 10, QStringLiteral("john_doe"),
                                           {QStringLiteral("5.6.7.8")}, &err));
    EXPECT_FALSE(ruleRow(db.db(), legacy).isEmpty());

    // The rule by id wins over the legacy rule; a write for the owner removes the legacy rule.
    ASSERT_TRUE(KivsUserIpWhitelist::write(db.db(), 1, QStringLiteral("corp-a"), 9, QStringLiteral("john.doe"),
                                           {QStringLiteral("9.9.9.9")}, &err));
    EXPECT_TRUE(ruleRow(db.db(), legacy).isEmpty());
    EXPECT_EQ(KivsUserIpWhitelist::read(db.db(), 1, QStringLiteral("corp-a"), 9, QStringLiteral("john.doe"), &err),
              QJsonArray{QStringLiteral("9.9.9.9")});
}

// An id made from the user id should belong to one user only, so here a rule that names another
// user is an error and not just an empty list as with a legacy id. A caller must look at err to
// tell the two apart.
TEST(UserIpWhitelist, ReadRefusesForeignRuleAndIgnoresDisabledOnes)
{
    PolicyDb db;
    addLegacyRule(db.db(), QStringLiteral("USER-IP-ID-5"), QStringLiteral("{\"sourceIpNotIn\":[\"1.1.1.1\"],\"username\":\"mallory\"}"));
    QString err;
    EXPECT_TRUE(KivsUserIpWhitelist::read(db.db(), 1, QStringLiteral("corp-a"), 5, QStringLiteral("bob"), &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("ip_whitelist_policy_invalid"));

    // Disabled, but with the right username, so that it is the enabled flag alone that hides the
    // rule. err still holds the error of the read before; that it is empty afterwards shows that a
    // read clears it.
    addLegacyRule(db.db(), QStringLiteral("USER-IP-ID-6"), QStringLiteral("{\"sourceIpNotIn\":[\"1.1.1.1\"],\"username\":\"carol\"}"), 0);
    EXPECT_TRUE(KivsUserIpWhitelist::read(db.db(), 1, QStringLiteral("corp-a"), 6, QStringLiteral("carol"), &err).isEmpty());
    EXPECT_TRUE(err.isEmpty());

    kivspolicytest::exec(db.db(), QStringLiteral("DROP TABLE access_policy"));
    EXPECT_FALSE(KivsUserIpWhitelist::write(db.db(), 1, QStringLiteral("corp-a"), 6, QStringLiteral("carol"),
                                            {QStringLiteral("1.1.1.1")}, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("ip_whitelist_write_failed:")));
    // The result is left unused, as only the error is of interest: reading and writing report a
    // missing table under different prefixes.
    KivsUserIpWhitelist::read(db.db(), 1, QStringLiteral("corp-a"), 6, QStringLiteral("carol"), &err);
    EXPECT_TRUE(err.startsWith(QStringLiteral("ip_whitelist_read_failed:")));
}

// A page of accounts read at once gets, account by account, what reading each alone gets: its own
// rule, a legacy rule only when it names the account (a name mapping to the legacy id of another
// account's rule, or the legacy id that is another account's own id, reads nothing), nothing
// without a rule; and one account's rule naming someone else fails the whole read as it fails
// that account's own read.
TEST(UserIpWhitelist, ManyAccountsReadAtOnceGetWhatEachReadsAlone)
{
    PolicyDb db;
    const QString corp = QStringLiteral("corp-a");
    QString err;
    ASSERT_TRUE(KivsUserIpWhitelist::write(db.db(), 1, corp, 5, QStringLiteral("eve"), {QStringLiteral("10.0.0.5")}, &err));
    ASSERT_TRUE(KivsUserIpWhitelist::write(db.db(), 1, corp, 7, QStringLiteral("ann"), {QStringLiteral("10.0.0.7")}, &err));
    addLegacyRule(db.db(), QStringLiteral("USER-IP-john_doe"),
                  QStringLiteral("{\"sourceIpNotIn\":[\"1.2.3.4\"],\"username\":\"john.doe\"}"));
    // Accounts 5 and 7 have rules by id and 9 has a legacy rule. The other three must come out
    // empty: 10 shares the legacy id of 9, the name of 12 gives the legacy id USER-IP-ID-5, which
    // is the rule of account 5, and 13 has nothing.
    const QList<KivsUserIpWhitelist::Account> accounts = {
        {5, QStringLiteral("eve")},       {7, QStringLiteral("ann")},     {9, QStringLiteral("john.doe")},
        {10, QStringLiteral("john_doe")}, {12, QStringLiteral("ID-5")},   {13, QStringLiteral("nobody")},
    };
    const QHash<qint64, QJsonArray> lists = KivsUserIpWhitelist::readMany(db.db(), 1, corp, accounts, &err);
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();
    // An account without a rule still has an entry, with an empty list. This has to be checked by
    // size, because QHash::value also returns an empty list for a key that is not there.
    ASSERT_EQ(lists.size(), accounts.size());
    for (const KivsUserIpWhitelist::Account &a : accounts) {
        QString oneErr;
        EXPECT_EQ(lists.value(a.userId), KivsUserIpWhitelist::read(db.db(), 1, corp, a.userId, a.username, &oneErr))
            << a.username.toStdString();
        EXPECT_TRUE(oneErr.isEmpty());
    }
    EXPECT_EQ(lists.value(5), QJsonArray{QStringLiteral("10.0.0.5")});
    EXPECT_EQ(lists.value(9), QJsonArray{QStringLiteral("1.2.3.4")});
    for (qint64 none : {10, 12, 13})
        EXPECT_TRUE(lists.value(none).isEmpty()) << none;
    EXPECT_TRUE(KivsUserIpWhitelist::readMany(db.db(), 1, corp, {}, &err).isEmpty());

    addLegacyRule(db.db(), QStringLiteral("USER-IP-ID-14"),
                  QStringLiteral("{\"sourceIpNotIn\":[\"1.1.1.1\"],\"username\":\"mallory\"}"));
    // Five of the seven accounts are as before and would read well alone, as would the sixth; the
    // rule of account 14 names mallory, and that empties the whole result. A caller thus never
    // shows a page in which one list is quietly missing.
    QList<KivsUserIpWhitelist::Account> withForeign = accounts;
    withForeign.append({14, QStringLiteral("bob")});
    EXPECT_TRUE(KivsUserIpWhitelist::readMany(db.db(), 1, corp, withForeign, &err).isEmpty());
    EXPECT_EQ(err, QStringLiteral("ip_whitelist_policy_invalid"));
}
