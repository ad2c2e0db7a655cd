// The account field rules every way an account comes in shares: which names a new account takes,
// which names hold a control character, and which text is first over its limit.
#include "base/kivs_ids.h"
#include "identity/kivs_account_store.h"

#include <gtest/gtest.h>

namespace {

// Table-driven checks of the text rules for account fields, with no database involved. Each row
// pairs an input with the answer expected, and a loop passes the row to static functions of
// KivsAccountStore. The first test asks two questions of the same string, whether it may be a new
// name and whether it holds a control character; the second fills four fields and checks which one
// is reported as too long.
TEST(AccountStore, ANewNameIsWholeAsciiWithoutControlCharacters)
{
    const struct {
        QString name;
        bool valid;
        // Kept apart from valid because a name can be refused without a control character: "a b"
        // and 65 letters are both invalid with control false.
        bool control;
    } cases[] = {
        {QStringLiteral("alice.b-2_x"), true, false},
        {QString(64, QLatin1Char('u')), true, false},
        {QString(65, QLatin1Char('u')), false, false},
        {QString(), false, false},
        {QStringLiteral("a b"), false, false},
        // "$" alone also matched before a final line break.
        {QStringLiteral("alice\n"), false, true},
        {QStringLiteral("\nalice"), false, true},
        {QStringLiteral("al") + QChar(0x0000) + QStringLiteral("ice"), false, true},
        {QStringLiteral("al\tice"), false, true},
        {QStringLiteral("al") + QChar(0x001f) + QStringLiteral("ice"), false, true},
        {QStringLiteral("al") + QChar(0x007f) + QStringLiteral("ice"), false, true},
        {QStringLiteral("al") + QChar(0x0085) + QStringLiteral("ice"), false, true},
        {QStringLiteral("名字"), false, false},
    };
    for (const auto &c : cases) {
        // Percent-encoded so that a failing name stays readable in the message: "alice\n" is shown
        // as alice%0A.
        const std::string shown = c.name.toUtf8().toPercentEncoding().toStdString();
        EXPECT_EQ(KivsAccountStore::isValidNewUsername(c.name), c.valid) << shown;
        EXPECT_EQ(hasControlCharacter(c.name), c.control) << shown;
    }
}

TEST(AccountStore, TheFirstTextOverItsLimitIsNamed)
{
    using Text = KivsAccountStore::Text;
    // A null text, which is within its limit in whichever field it is used.
    const QString ok;
    // One character past the limit is the shortest text that must be reported: over(128) makes 129
    // characters.
    const auto over = [](int limit) { return QString(limit + 1, QLatin1Char('x')); };
    const struct {
        const char *name;
        QString displayName, email, mobile, password;
        // Several rows overrun two neighbouring fields to fix the order of the checks: 129
        // characters of display name with 255 of e-mail must give DisplayName.
        Text first;
    } cases[] = {
        {"all at their limits", QString(128, QLatin1Char('x')), QString(254, QLatin1Char('x')),
         QString(32, QLatin1Char('1')), QString(256, QLatin1Char('x')), Text::None},
        {"display name", over(128), over(254), ok, ok, Text::DisplayName},
        {"e-mail", ok, over(254), over(32), ok, Text::Email},
        {"mobile", ok, ok, over(32), over(256), Text::Mobile},
        {"password", ok, ok, ok, over(256), Text::Password},
        {"a 1 MiB password", ok, ok, ok, QString(1 << 20, QLatin1Char('x')), Text::Password},
    };
    for (const auto &c : cases)
        EXPECT_EQ(int(KivsAccountStore::overlongText(c.displayName, c.email, c.mobile, c.password)), int(c.first))
            << c.name;
}

} // namespace
