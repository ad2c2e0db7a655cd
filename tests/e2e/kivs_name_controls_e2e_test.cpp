// Names that others see, over real HTTP against one started server: a library file's name, a
// task's subject, a group's name and description, a contact's display name and job title (made by
// users/create, changed by users/update, brought in by the directory import), a department's name
// and a share link's subject refuse the control characters no task file's name may hold, each with
// its route's code, and store nothing the route's list would show; an ordinary name is still taken
// and listed.
#include "support/kivs_suite_server.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QSqlQuery>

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
const QString kDepartmentMutate = QStringLiteral("/api/v2/contacts-groups/directory-departments/mutate");
const QString kDepartments = QStringLiteral("/api/v2/contacts-groups/directory-departments/search");
const QString kShareCreate = QStringLiteral("/api/v2/file-access/library-extract/create");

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

QJsonObject importRow(const QString &username, const QString &displayName, const QString &titleName = {})
{
    return {{"username", username}, {"displayName", displayName}, {"mobile", ""}, {"email", ""}, {"status", "0"},
            {"role", "user"}, {"userLevel", 1}, {"department", ""}, {"titleId", ""}, {"titleName", titleName},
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
    // A share link asks three levels of approval.
    s_fx->addApprover(tenant, corp, QStringLiteral("appr2"));
    s_fx->addApprover(tenant, corp, QStringLiteral("appr3"));

    const QString digest(64, QLatin1Char('a'));
    const QJsonObject oneFile{{"fileCnt", 1},
                              {"totalSize", 100},
                              {"fileList", QJsonArray{QJsonObject{{"name", "a.txt"}, {"size", 100}, {"sha256", digest}}}}};
    // Each attempt's own account name, so that no refusal is owed to a name taken before.
    int attempt = 0;
    const auto nextUsername = [&attempt] { return QStringLiteral("named%1").arg(++attempt); };
    const auto contactNames = [&] { return listed(alice, kContacts, {{"pageRow", 100}}, "name"); };
    const auto contactTitles = [&] { return listed(alice, kContacts, {{"pageRow", 100}}, "title"); };
    const auto nextCode = [&attempt] { return QStringLiteral("D%1").arg(++attempt); };
    // A ready, clean library file of alice's to share.
    const qint64 aliceId = s_fx->exec(QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username='alice'"),
                                      {tenant}).toLongLong();
    const QString shared = QStringLiteral("LIBNAMES1");
    const QString key = QStringLiteral("library/tenant-%1/%2").arg(tenant).arg(shared);
    const QString path = s_server->dir().file(QStringLiteral("data/") + key);
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile bytes(path);
    ASSERT_TRUE(bytes.open(QIODevice::WriteOnly));
    bytes.write("shared bytes");
    bytes.close();
    const qint64 object = kivstest::insertRow(s_fx->db(), QStringLiteral("content_object"),
                                              {{"object_id", "CO-" + shared}, {"corp_id", corp}, {"tenant_id", tenant},
                                               {"logical_size", 12}, {"created_at", 1}, {"updated_at", 1}});
    kivstest::insertRow(s_fx->db(), QStringLiteral("file_library"),
                        {{"corp_id", corp}, {"tenant_id", tenant}, {"file_id", shared}, {"owner_user_id", aliceId},
                         {"owner_username", "alice"}, {"name", "shared.txt"}, {"size", 12}, {"mime_type", "text/plain"},
                         {"storage_key", key}, {"status", "ready"}, {"created_at", 1}, {"updated_at", 1},
                         {"content_object_id", object}});
    kivstest::insertRow(s_fx->db(), QStringLiteral("antivirus_scan_record"),
                        {{"corp_id", corp}, {"tenant_id", tenant}, {"target_type", "library_file"}, {"target_id", shared},
                         {"status", "clean"}, {"reason_code", "virus_scan_clean"}, {"updated_at", 2},
                         {"engine_version", "1.4.6"}, {"signature_version", "1"}, {"signature_db_updated_at", 1}});
    // The subjects of the share links' approval requests, as the approvers' lists show them.
    const auto shareSubjects = [&] {
        QStringList out;
        QSqlQuery q(s_fx->db());
        q.prepare(QStringLiteral("SELECT json_extract(payload_json, '$.subject') FROM approval_request WHERE "
                                 "tenant_id=? AND target_type='file_extract'"));
        q.addBindValue(tenant);
        EXPECT_TRUE(q.exec());
        while (q.next())
            out << q.value(0).toString();
        return out;
    };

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
        {"group description", "bad_workspace_request",
         [&](const QString &name) {
             return call(alice, kGroupApply,
                         {{"name", QStringLiteral("Described group")}, {"description", name},
                          {"approverUsernames", QJsonArray{"appr"}}});
         },
         [&] { return listed(alice, kGroupSearch, {{"pageRow", 100}}, "description"); }},
        {"department name", "missing_dept_name",
         [&](const QString &name) {
             return call(admin, kDepartmentMutate, {{"corpId", corp}, {"deptCode", nextCode()}, {"name", name}});
         },
         [&] { return listed(alice, kDepartments, {}, "name"); }},
        {"share link subject", "bad_subject",
         [&](const QString &name) {
             return call(alice, kShareCreate,
                         {{"fileIds", QJsonArray{shared}}, {"subject", name}, {"approvalNote", "for a visitor"},
                          {"approverUsernames", QJsonArray{"appr", "appr2", "appr3"}}});
         },
         shareSubjects},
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
        {"job title created", "bad_user_request",
         [&](const QString &name) {
             return call(admin, kUserCreate,
                         {{"corpId", corp}, {"username", nextUsername()}, {"passwd", "Names-pass-12"}, {"title", name}});
         },
         contactTitles},
        {"job title changed", "bad_user_request",
         [&](const QString &name) {
             return call(admin, kUserUpdate, {{"corpId", corp}, {"username", "changed"}, {"titleName", name}});
         },
         contactTitles},
        {"job title imported", "directory_import_bad_row",
         [&](const QString &name) {
             return call(admin, kImport,
                         {{"rows", QJsonArray{importRow(nextUsername(), QStringLiteral("Titled"), name)}}});
         },
         contactTitles},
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
