// Names that others see, over real HTTP against one started server: a library file's name, a
// task's subject, a group's name and a contact's display name (made by users/create, changed by
// users/update, brought in by the directory import) refuse the control characters no task file's
// name may hold, each with its route's code, and store nothing the route's list would show; an
// ordinary name is still taken and listed.
#include "support/kivs_suite_server.h"
#include "support/kivs_test_support.h"

#include <QJsonArray>

#include <gtest/gtest.h>

#include <functional>

namespace {

using Answer = kivstest::JsonAnswer;

const QString kLibraryStart =
    QStringLiteral("/api/v2/file-access/library-upload-sessions/create-library-upload-session");
const QString kLibrarySearch = QStringLiteral("/api/v2/files/library-files/search-kivs-file-store-service-file-srh");
const QString kSend = QStringLiteral("/api/v2/transfers/outbound-transfers/create");
const QString kSendSearch = QStringLiteral("/api/v2/transfers/outbound-transfers/search");
const QString kGroupApply = QStringLiteral("/api/v2/contacts-groups/groups/apply");
const QString kGroupSearch = QStringLiteral("/api/v2/contacts-groups/groups/search");
const QString kUserCreate = QStringLiteral("/api/v2/organization-access/users/create");
const QString kUserUpdate = QStringLiteral("/api/v2/organization-access/users/update");
const QString kImport = QStringLiteral("/api/v2/contacts-groups/directory-import-export/import");
const QString kContacts = QStringLiteral("/api/v2/contacts-groups/directory-contacts/search");

class NameControlsE2e : public kivstest::StartedServerTest<NameControlsE2e> {
public:
    static void configure(QJsonObject &c)
    {
        c.insert(QStringLiteral("tenant"), QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    }

protected:
    static Answer call(const QString &token, const QString &path, const QJsonObject &body)
    {
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    // The texts under `key` of the rows a list route answers.
    static QStringList listed(const QString &token, const QString &path, const QJsonObject &body, const char *key)
    {
        const Answer a = call(token, path, body);
        EXPECT_EQ(a.status, 200) << path.toStdString() << " " << a.text();
        QStringList out;
        for (const QJsonValue &row : a.data().value(QStringLiteral("rows")).toArray())
            out << row.toObject().value(QLatin1String(key)).toString();
        return out;
    }
};

QJsonObject importRow(const QString &username, const QString &displayName)
{
    return {{"username", username}, {"displayName", displayName}, {"mobile", ""}, {"email", ""}, {"status", "0"},
            {"role", "user"}, {"userLevel", 1}, {"department", ""}, {"titleId", ""}, {"titleName", ""},
            {"departmentLeader", false}, {"auditor", false}, {"ipWhitelist", ""}, {"password", "Names-pass-12"},
            {"confirmPassword", "Names-pass-12"}};
}

TEST_F(NameControlsE2e, ControlCharactersAreRefusedWhereverSomethingOthersSeeIsNamed)
{
    const QString corp = QStringLiteral("corp-names");
    const qint64 tenant = s_fx->addTenant(corp);
    const QString alice = s_fx->sessionFor(s_fx->addUser(tenant, corp, QStringLiteral("alice")));
    const QString admin = s_fx->sessionFor(s_fx->addUser(tenant, corp, QStringLiteral("admin"), QStringLiteral("admin")));
    s_fx->addUser(tenant, corp, QStringLiteral("bob"));
    s_fx->addUser(tenant, corp, QStringLiteral("changed"));
    s_fx->addApprover(tenant, corp, QStringLiteral("appr"));

    const QString digest(64, QLatin1Char('a'));
    const QJsonObject oneFile{{"fileCnt", 1},
                              {"totalSize", 100},
                              {"fileList", QJsonArray{QJsonObject{{"name", "a.txt"}, {"size", 100}, {"sha256", digest}}}}};
    // Each attempt's own account name, so that no refusal is owed to a name taken before.
    int attempt = 0;
    const auto nextUsername = [&attempt] { return QStringLiteral("named%1").arg(++attempt); };
    const auto contactNames = [&] { return listed(alice, kContacts, {{"pageRow", 100}}, "name"); };

    struct Route {
        const char *name;
        const char *code;
        std::function<Answer(const QString &)> send;
        std::function<QStringList()> list;
    };
    const Route routes[] = {
        {"library upload", "bad_file_name",
         [&](const QString &name) {
             return call(alice, kLibraryStart, {{"name", name}, {"size", 10}, {"sha256", digest}});
         },
         [&] { return listed(alice, kLibrarySearch, {{"pageRow", 100}}, "name"); }},
        {"task subject", "bad_subject",
         [&](const QString &name) {
             return call(alice, kSend,
                         {{"recipients", QJsonArray{"bob"}}, {"subject", name}, {"fileList", oneFile},
                          {"approverUsernames", QJsonArray{"appr"}}});
         },
         [&] { return listed(alice, kSendSearch, {{"pageRow", 100}}, "subject"); }},
        {"group name", "bad_workspace_request",
         [&](const QString &name) {
             return call(alice, kGroupApply, {{"name", name}, {"approverUsernames", QJsonArray{"appr"}}});
         },
         [&] { return listed(alice, kGroupSearch, {{"pageRow", 100}}, "name"); }},
        {"contact created", "bad_user_request",
         [&](const QString &name) {
             return call(admin, kUserCreate,
                         {{"corpId", corp}, {"username", nextUsername()}, {"passwd", "Names-pass-12"}, {"name", name}});
         },
         contactNames},
        {"contact renamed", "bad_user_request",
         [&](const QString &name) {
             return call(admin, kUserUpdate, {{"corpId", corp}, {"username", "changed"}, {"name", name}});
         },
         contactNames},
        {"contact imported", "directory_import_bad_display_name",
         [&](const QString &name) {
             return call(admin, kImport, {{"rows", QJsonArray{importRow(nextUsername(), name)}}});
         },
         contactNames},
    };
    // Exactly the set task file names refuse: C0 controls and DEL.
    const struct {
        const char *name;
        char16_t c;
    } controls[] = {{"NUL", 0x00}, {"BEL", 0x07}, {"ESC", 0x1b}, {"DEL", 0x7f}};

    for (const Route &r : routes) {
        for (const auto &ctl : controls) {
            SCOPED_TRACE(std::string(r.name) + " with " + ctl.name);
            const QString name = QStringLiteral("Name ") + QChar(ctl.c) + QString::fromLatin1(ctl.name);
            const Answer refused = r.send(name);
            EXPECT_EQ(refused.status, 400) << refused.text();
            EXPECT_EQ(refused.code(), QLatin1String(r.code)) << refused.text();
            EXPECT_FALSE(r.list().contains(name)) << "stored";
        }
        SCOPED_TRACE(std::string(r.name) + " with an ordinary name");
        const QString ordinary = QStringLiteral("Ordinary %1 季度").arg(QLatin1String(r.name));
        const Answer taken = r.send(ordinary);
        EXPECT_EQ(taken.status, 200) << taken.text();
        EXPECT_TRUE(r.list().contains(ordinary)) << r.list().join(QLatin1Char('|')).toStdString();
    }
}

} // namespace
