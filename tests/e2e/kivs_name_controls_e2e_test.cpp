// Texts that others see, over real HTTP against one started server. Single-line texts (a library
// file's and a task file's name, a task's subject, a group's name and description, a contact's
// display name, e-mail address, mobile number, title code and job title as users/create,
// users/update, the directory import and an account request take them, a department's name and
// code, a share link's subject, a role's name and key, a legal hold's event type) refuse the
// control characters (C0, DEL, C1) and the separators of lines and paragraphs, each with its
// route's code, and store nothing the route's list would show; the names shown to other users
// refuse the bidirectional embedding, override and isolate controls too. Texts written over
// several lines (the approval notes of a task, a share link, a group application, a member
// addition, a submitted request and an account users/create files for approval, the comments of
// an approval, a rejection and a withdrawal, a legal hold's reason and its release's) refuse the
// control characters too but keep line feeds, carriage returns, tabs, the separators and the
// bidirectional controls. An ordinary text is still taken and shown as written. Where the request
// also holds what the route itself refuses, that refusal keeps its code.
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

// The first test pairs a route that takes a text with the route or query that reads it back. What
// kUserCreate, kUserUpdate and kImport store, for example, is looked for through kContacts, so a
// changed path here affects several table rows at once.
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
const QString kMemberAdd = QStringLiteral("/api/v2/contacts-groups/group-members/create");
const QString kSubmit = QStringLiteral("/api/v2/approvals/approval-requests/submit");
const QString kApprove = QStringLiteral("/api/v2/approvals/approval-requests/approve");
const QString kReject = QStringLiteral("/api/v2/approvals/approval-requests/reject");
const QString kCancel = QStringLiteral("/api/v2/approvals/approval-requests/cancel");
const QString kApprovalSearch = QStringLiteral("/api/v2/approvals/approval-requests/search");
const QString kApprovalDetail = QStringLiteral("/api/v2/approvals/approval-requests/read-detail");
const QString kRoles = QStringLiteral("/api/v2/organization-access/roles/read");
const QString kRoleCreate = QStringLiteral("/api/v2/organization-access/roles/create");
const QString kRoleUpdate = QStringLiteral("/api/v2/organization-access/roles/update");
const QString kHoldCreate = QStringLiteral("/api/v2/audit-reporting/legal-holds/create");
const QString kHoldRelease = QStringLiteral("/api/v2/audit-reporting/legal-holds/release");
const QString kHolds = QStringLiteral("/api/v2/audit-reporting/legal-holds/search");

// The helpers are static because they work only on the server and fixture shared by the suite,
// s_server and s_fx. The tests stay apart through their tenants: each makes its own corp ids
// (corp-names and corp-names-filed, corp-order and two more), while user names such as alice, bob
// and admin repeat between them. A new test needs corp ids of its own as well.
class NameControlsE2e : public kivstest::StartedServerTest<NameControlsE2e> {
public:
    static void configure(QJsonObject &c)
    {
        // The tests add several tenants to one server, so it has to run in multi-tenant mode.
        // Inserting under an existing key replaces its value, so whatever "tenant" held before is
        // dropped whole, not merged.
        c.insert(QStringLiteral("tenant"), QJsonObject{{"mode", "multi"}, {"corpId", "corp-root"}});
    }

protected:
    static Answer call(const QString &token, const QString &path, const QJsonObject &body)
    {
        // The token alone decides who is calling. The same path and body can therefore be tried as
        // an administrator, a manager or an ordinary user, which the second test relies on for its
        // role refusal.
        return kivstest::callJson(*s_server, token, path, kivstest::jsonBody(body));
    }
    // The texts under `key` of the rows (under `rows`) a list route answers.
    static QStringList listed(const QString &token, const QString &path, const QJsonObject &body, const char *key,
                              const char *rows = "rows")
    {
        const Answer a = call(token, path, body);
        // EXPECT and not ASSERT, because ASSERT can only be used in a function returning void.
        // After a failed list call the result is normally an empty list, which would satisfy a
        // "not stored" check by itself; this line is what still fails the test then.
        EXPECT_EQ(a.status, 200) << path.toStdString() << " " << a.text();
        QStringList out;
        // A row lacking the key adds an empty string and a missing rows array adds nothing.
        // Neither can be mistaken for a text under test, since those are never empty.
        for (const QJsonValue &row : a.data().value(QLatin1String(rows)).toArray())
            out << row.toObject().value(QLatin1String(key)).toString();
        return out;
    }
    // The notes of a request's approval materials, as an approver is shown them.
    static QStringList notesOf(const QJsonObject &request)
    {
        QStringList out;
        // Materials of other kinds are passed over, so a text that turns up only in, say, a file's
        // entry does not count as a note.
        for (const QJsonValue &m : request.value(QStringLiteral("approvalMaterials")).toArray())
            if (m.toObject().value(QStringLiteral("kind")).toString() == QLatin1String("note"))
                out << m.toObject().value(QStringLiteral("text")).toString();
        return out;
    }
    // A ready, clean library file of the user's to share, under `fileId`.
    static void addSharedFile(qint64 tenant, const QString &corp, qint64 ownerId, const QString &owner,
                              const QString &fileId)
    {
        // The key serves twice: below data/ it is the place of the bytes, and in file_library it
        // is the storage_key. For tenant 7 and LIBNAMES1 it is library/tenant-7/LIBNAMES1. Both
        // uses have to stay the same, or the row points at a file that is not there.
        const QString key = QStringLiteral("library/tenant-%1/%2").arg(tenant).arg(fileId);
        const QString path = s_server->dir().file(QStringLiteral("data/") + key);
        // QFile::open creates a file but no directories, so the tenant's directory has to be made
        // first.
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile bytes(path);
        // ASSERT leaves only this helper, not the test that called it. The failure is recorded,
        // but the test goes on without the file's rows, and its share link cases then fail too.
        ASSERT_TRUE(bytes.open(QIODevice::WriteOnly));
        // These are 12 bytes, the same 12 given as logical_size and as size below. Change the text
        // and both numbers have to follow.
        bytes.write("shared bytes");
        bytes.close();
        // The content object goes in first because the row id it returns is needed as
        // content_object_id in the library file's row.
        const qint64 object = kivstest::insertRow(s_fx->db(), QStringLiteral("content_object"),
                                                  {{"object_id", "CO-" + fileId}, {"corp_id", corp}, {"tenant_id", tenant},
                                                   {"logical_size", 12}, {"created_at", 1}, {"updated_at", 1}});
        kivstest::insertRow(s_fx->db(), QStringLiteral("file_library"),
                            {{"corp_id", corp}, {"tenant_id", tenant}, {"file_id", fileId}, {"owner_user_id", ownerId},
                             {"owner_username", owner}, {"name", "shared.txt"}, {"size", 12}, {"mime_type", "text/plain"},
                             {"storage_key", key}, {"status", "ready"}, {"created_at", 1}, {"updated_at", 1},
                             {"content_object_id", object}});
        // The scan record is tied to the file by target_type and target_id, not by a row id, so
        // target_id has to be the same fileId as above.
        kivstest::insertRow(s_fx->db(), QStringLiteral("antivirus_scan_record"),
                            {{"corp_id", corp}, {"tenant_id", tenant}, {"target_type", "library_file"}, {"target_id", fileId},
                             {"status", "clean"}, {"reason_code", "virus_scan_clean"}, {"updated_at", 2},
                             {"engine_version", "1.4.6"}, {"signature_version", "1"}, {"signature_db_updated_at", 1}});
    }
    // The texts of one column of the tenant's rows, read straight from the database (for what no
    // route lists yet: a task's notes before its send approval exists, the audit trail's reasons).
    static QStringList column(const QString &sql, qint64 tenant)
    {
        QStringList out;
        QSqlQuery q(s_fx->db());
        // The statement must hold exactly one placeholder, for the tenant, and its first column
        // must be the text wanted. Callers put any further condition into the SQL as a literal.
        q.prepare(sql);
        q.addBindValue(tenant);
        EXPECT_TRUE(q.exec()) << sql.toStdString();
        // An SQL NULL, such as json_extract gives for a missing member, becomes an empty string
        // and still takes a place in the list.
        while (q.next())
            out << q.value(0).toString();
        return out;
    }

    // A tenant whose new accounts wait for an approval: users/create files them as requests.
    static void requireAccountApproval(qint64 tenant, const QString &corp)
    {
        // This has to be in place before the tenant's first users/create. Afterwards the tests
        // expect that route to answer 202 and to leave a request in the approval list, where
        // tenants without the policy get 200 and a contact. The policy id is built from the corp
        // id, so it differs between tenants.
        kivstest::insertRow(s_fx->db(), QStringLiteral("approval_policy"),
                            {{"corp_id", corp}, {"tenant_id", tenant}, {"policy_id", "AP-" + corp},
                             {"approval_type", "account.user"}, {"enabled", 1},
                             {"options_json", R"({"createUserRequiresApproval":true})"}, {"updated_at", 1}});
    }

    // A tenant whose active accounts sign in with a code sent to their mobile number.
    static void requireSmsMobile(qint64 tenant, const QString &corp)
    {
        bool ok = false;
        // Written as an upsert so that it works whether or not the tenant already has an
        // account_policy row. On a conflict only sms_enabled changes, and the other settings of an
        // existing row stay as they were.
        s_fx->exec(QStringLiteral("INSERT INTO account_policy(corp_id, tenant_id, sms_enabled, updated_at) "
                                  "VALUES(?, ?, 1, 1) ON CONFLICT(corp_id) DO UPDATE SET sms_enabled=1"),
                   {corp, tenant}, &ok);
        ASSERT_TRUE(ok);
    }

    // The comments of a request's steps and events, as its detail shows them.
    static QStringList commentsOf(const QString &token, const QString &requestId)
    {
        const Answer a = call(token, kApprovalDetail, {{"requestId", requestId}});
        EXPECT_EQ(a.status, 200) << a.text();
        QStringList out;
        // A comment counts as shown if it stands in either list. Read the other way, a refused
        // comment must appear in neither. Steps and events without a comment only add empty
        // strings.
        for (const char *list : {"steps", "events"})
            for (const QJsonValue &v : a.data().value(QLatin1String(list)).toArray())
                out << v.toObject().value(QStringLiteral("comment")).toString();
        return out;
    }
};

QJsonObject importRow(const QString &username, const QString &displayName, const QString &titleName = {})
{
    // Every column is filled in, the optional ones with empty strings, so that a case changes just
    // the column it is about. The user name and display name come from the caller, and
    // confirmPassword has to repeat password.
    return {{"username", username}, {"displayName", displayName}, {"mobile", ""}, {"email", ""}, {"status", "0"},
            {"role", "user"}, {"userLevel", 1}, {"department", ""}, {"titleId", ""}, {"titleName", titleName},
            {"departmentLeader", false}, {"auditor", false}, {"ipWhitelist", ""}, {"password", "Names-pass-12"},
            {"confirmPassword", "Names-pass-12"}};
}

QJsonObject with(QJsonObject o, const char *key, const QJsonValue &value)
{
    // The object was taken by value, so the caller's copy is untouched, and insert replaces a
    // value already there. with(importRow(...), "role", "admin") turns the default "user" into
    // "admin" and leaves the other columns alone.
    o.insert(QLatin1String(key), value);
    return o;
}

// The test first builds what the requests refer to, then describes the routes and the characters
// in two tables, and last sends the one against the other. Rows run in order on the same tenants,
// so what an earlier row stored is still listed when a later one looks.
TEST_F(NameControlsE2e, ControlCharactersAreRefusedWhereverSomethingOthersSeeIsNamed)
{
    const QString corp = QStringLiteral("corp-names");
    const qint64 tenant = s_fx->addTenant(corp);
    const qint64 aliceId = s_fx->addUser(tenant, corp, QStringLiteral("alice"));
    const QString alice = s_fx->sessionFor(aliceId);
    const qint64 adminId = s_fx->addUser(tenant, corp, QStringLiteral("admin"), QStringLiteral("admin"));
    // The legal hold cases call as this administrator. The permission is granted before the
    // session is opened, the order the second test keeps for its manager too.
    s_fx->grant(adminId, tenant, corp, QStringLiteral("names-holds"), QStringLiteral("audit:legal_hold_manage"));
    const QString admin = s_fx->sessionFor(adminId);
    s_fx->addUser(tenant, corp, QStringLiteral("bob"));
    // The users/update cases all edit this one account. An accepted value replaces the previous
    // one in its field, so it has to be looked for straight after it was sent, as the loop does.
    s_fx->addUser(tenant, corp, QStringLiteral("changed"));
    const QString appr = s_fx->sessionFor(s_fx->addApprover(tenant, corp, QStringLiteral("appr")));
    // A share link asks three levels of approval.
    s_fx->addApprover(tenant, corp, QStringLiteral("appr2"));
    s_fx->addApprover(tenant, corp, QStringLiteral("appr3"));

    // Sixty-four hexadecimal digits are the length of a SHA-256. The requests only announce files
    // and send no bytes, so the digest never has to match any content.
    const QString digest(64, QLatin1Char('a'));
    // fileCnt and totalSize agree with the list, one file of 100, so that the cases on subjects
    // and notes are not answered by a refusal of the files.
    const QJsonObject oneFile{{"fileCnt", 1},
                              {"totalSize", 100},
                              {"fileList", QJsonArray{QJsonObject{{"name", "a.txt"}, {"size", 100}, {"sha256", digest}}}}};
    // Each attempt's own account name, so that no refusal is owed to a name taken before.
    int attempt = 0;
    // One counter feeds the user names here, the department codes below and the role keys in the
    // table, so a number is used once in the whole test: named5 may be followed by D6 and role-7.
    const auto nextUsername = [&attempt] { return QStringLiteral("named%1").arg(++attempt); };
    // Read as alice, an ordinary user, so this is what others are shown. If only ordinary texts
    // are taken, the tenant ends with 17 contacts: seven added at the start, five from the create
    // cases and five from the import cases. That is well within the 100 asked for.
    const auto contacts = [&](const char *key) { return listed(alice, kContacts, {{"pageRow", 100}}, key); };
    const auto contactNames = [&] { return contacts("name"); };
    const auto contactTitles = [&] { return contacts("title"); };
    const auto nextCode = [&attempt] { return QStringLiteral("D%1").arg(++attempt); };
    const QString shared = QStringLiteral("LIBNAMES1");
    addSharedFile(tenant, corp, aliceId, QStringLiteral("alice"), shared);
    // The subjects of the share links' approval requests, as the approvers' lists show them.
    const auto shareSubjects = [&] {
        // The subject is not a column of its own here but a member of the request's payload.
        // Without the target_type condition, requests of other kinds would add their own values or
        // empty strings.
        return column(QStringLiteral("SELECT json_extract(payload_json, '$.subject') FROM approval_request WHERE "
                                     "tenant_id=? AND target_type='file_extract'"),
                      tenant);
    };
    // The tenant's one top-level department, under which the departments below are made.
    const Answer top = call(admin, kDepartmentMutate,
                            {{"corpId", corp}, {"action", "create"}, {"deptCode", "TOP"}, {"name", "Head office"}});
    // In the test's own body ASSERT ends the test. That is wanted for the department, the role and
    // the hold, because later cases name them, and without them each would fail for a reason that
    // has nothing to do with its text.
    ASSERT_EQ(top.status, 200) << top.text();
    // A role of the tenant to rename.
    const Answer role = call(admin, kRoleCreate, {{"roleKey", "names-role"}, {"name", "Before"}});
    ASSERT_EQ(role.status, 200) << role.text();
    // The rename cases address the role by this id. Its key, names-role, cannot clash with the
    // role-N keys made from the counter.
    const QString roleId = role.data().value(QStringLiteral("roleId")).toString();
    // The role list answers its rows under "items" where the other lists use "rows", hence the
    // explicit last argument.
    const auto roles = [&](const char *key) { return listed(admin, kRoles, {}, key, "items"); };
    // An active group of alice's, to add a member to.
    kivstest::insertRow(s_fx->db(), QStringLiteral("project_workspace"),
                        {{"corp_id", corp}, {"tenant_id", tenant}, {"workspace_id", "NAMESGROUP"}, {"name", "Named group"},
                         {"owner_user_id", aliceId}, {"leader_user_id", aliceId}, {"status", "active"},
                         {"created_at", 1}, {"updated_at", 1}});
    // Three group applications waiting for appr: one to approve, one to reject, one alice withdraws.
    const auto applied = [&](const char *name) {
        // The lambda returns a value, so a failure is only recorded and the id comes back empty.
        // The decision cases that use the id then fail as well.
        const Answer a = call(alice, kGroupApply, {{"name", name}, {"approverUsernames", QJsonArray{"appr"}}});
        EXPECT_EQ(a.status, 200) << a.text();
        return a.data().value(QStringLiteral("approvalRequestId")).toString();
    };
    // A request can be decided once, so approval, rejection and withdrawal have one each. The same
    // request is sent eight refused comments and then an ordinary one that must be taken, so the
    // test also shows that a refusal leaves the request open.
    const QString toApprove = applied("Group to approve");
    const QString toReject = applied("Group to reject");
    const QString toWithdraw = applied("Group to withdraw");
    // A legal hold to release.
    const Answer hold = call(admin, kHoldCreate, {{"reason", "Kept for review"}});
    ASSERT_EQ(hold.status, 200) << hold.text();
    // Like the group requests, this hold is used for all the release cases: eight refused reasons,
    // then the one that releases it. A refusal that released it anyway would spoil the last step.
    const QString holdId = hold.data().value(QStringLiteral("holdId")).toString();
    // Every request an administrator lists, and the notes an approver is shown with them.
    const auto requests = [&] {
        // Read as the administrator, since the requests come from different people: alice's
        // groups, shares and member additions, and the administrator's own account requests.
        const Answer a = call(admin, kApprovalSearch, {{"pageRow", 100}});
        EXPECT_EQ(a.status, 200) << a.text();
        return a.data().value(QStringLiteral("rows")).toArray();
    };
    const auto approvalNotes = [&] {
        QStringList out;
        for (const QJsonValue &row : requests())
            out << notesOf(row.toObject());
        return out;
    };
    // The texts under `key` of every request's payload.
    const auto requested = [&](const char *key) {
        // Requests of any kind are walked, and those whose payload lacks the key add an empty
        // string. Asking for "mobile" therefore needs no filter on the kind of request.
        QStringList out;
        for (const QJsonValue &row : requests())
            out << row.toObject().value(QStringLiteral("payload")).toObject().value(QLatin1String(key)).toString();
        return out;
    };
    // An account request filed through the approval routes, with `extra` in its payload.
    const auto accountRequest = [&](const QJsonObject &extra) {
        // The name is drawn once and used both in the payload and as targetId, so the two agree
        // and a repeated attempt never meets an earlier account.
        const QString username = nextUsername();
        QJsonObject payload{{"username", username}, {"passwd", "Names-pass-12"}, {"approverUsernames", QJsonArray{"appr"}}};
        // The extras go in after the defaults, so a case can override a default as well as add a
        // member.
        for (auto it = extra.begin(); it != extra.end(); ++it)
            payload.insert(it.key(), it.value());
        return call(admin, kSubmit,
                    {{"approvalType", "account.user"}, {"targetType", "user"}, {"targetId", username}, {"payload", payload}});
    };
    // A second tenant, whose new accounts users/create files for approval, with `extra` in the
    // body; and the texts under `key` of its requests' payloads.
    const QString filedCorp = QStringLiteral("corp-names-filed");
    // The policy gets a tenant of its own because the first one's users/create cases expect a 200
    // and a contact that is listed at once. With the policy there, they would be filed as requests
    // instead.
    const qint64 filedTenant = s_fx->addTenant(filedCorp);
    requireAccountApproval(filedTenant, filedCorp);
    const QString filer =
        s_fx->sessionFor(s_fx->addUser(filedTenant, filedCorp, QStringLiteral("filer"), QStringLiteral("admin")));
    s_fx->addApprover(filedTenant, filedCorp, QStringLiteral("fappr"));
    const auto filedAccount = [&](const QJsonObject &extra) {
        // Here the approvers stand in the body itself, next to the account's fields, whereas an
        // account request sent to the submit route carries them inside its payload.
        QJsonObject body{{"corpId", filedCorp}, {"username", nextUsername()}, {"passwd", "Names-pass-12"},
                         {"approverUsernames", QJsonArray{"fappr"}}};
        for (auto it = extra.begin(); it != extra.end(); ++it)
            body.insert(it.key(), it.value());
        return call(filer, kUserCreate, body);
    };
    const auto filed = [&](const char *key) {
        const Answer a = call(filer, kApprovalSearch, {{"pageRow", 100}});
        EXPECT_EQ(a.status, 200) << a.text();
        QStringList out;
        for (const QJsonValue &row : a.data().value(QStringLiteral("rows")).toArray()) {
            out << row.toObject().value(QStringLiteral("payload")).toObject().value(QLatin1String(key)).toString();
            // A note can show up in two places, the payload and the approval materials, and both
            // are collected. An ordinary note passes when it is in either; a refused one must be
            // in neither.
            if (QLatin1String(key) == QLatin1String("approvalNote"))
                out << notesOf(row.toObject());
        }
        return out;
    };

    // What kind of text a route takes, and so which characters it refuses.
    enum class Text {
        Line,  // a single line of text
        Name,  // a single line naming something to other users: no bidirectional control either
        // The ordinary text sent to such a route holds two line breaks, a tab, a line separator
        // and a bidirectional isolate, and has to come back unchanged.
        Lines, // written over several lines: line breaks, tabs and bidirectional controls are its own
    };
    struct Route {
        // Besides labelling failures, this goes into the ordinary text, as in "Ordinary mobile
        // created 季度". It must be unique among rows that read the same list, or a row could find
        // the text an earlier one stored and pass without its own being kept.
        const char *name;
        // The code for a text with a forbidden character. It belongs to the route and sometimes to
        // the field: the import answers a bad display name with directory_import_bad_display_name,
        // but a bad title or mobile number with directory_import_bad_row.
        const char *code;
        std::function<Answer(const QString &)> send;
        // Called anew after each request, so it has to fetch the list every time and not return
        // one captured earlier. The lambdas hold the test's locals by reference, which is why
        // those are all declared before the table.
        std::function<QStringList()> list;
        // Rows are filled in by position. One that expects another status than 200 must therefore
        // write its kind of text out even where it is the default, as "Line, 202" does.
        Text text = Text::Line;
        int accepted = 200; // the status an ordinary text is taken with
    };
    using enum Text;
    // The event types of the tenant's legal holds, as their list shows them.
    const auto holdEventTypes = [&] {
        const Answer a = call(admin, kHolds, {});
        EXPECT_EQ(a.status, 200) << a.text();
        QStringList out;
        for (const QJsonValue &row : a.data().value(QStringLiteral("rows")).toArray()) {
            // The event type lies one level down, inside criteria, where listed() does not reach.
            // Holds made with a reason alone add an empty string.
            const QJsonObject criteria = row.toObject().value(QStringLiteral("criteria")).toObject();
            out << criteria.value(QStringLiteral("eventType")).toString();
        }
        return out;
    };
    const Route routes[] = {
        {"library upload", "bad_file_name",
         [&](const QString &name) {
             // This only opens an upload session. The ordinary name is expected in the library
             // search straight away, although no content has been sent.
             return call(alice, kLibraryStart, {{"name", name}, {"size", 10}, {"sha256", digest}});
         },
         [&] { return listed(alice, kLibrarySearch, {{"pageRow", 100}}, "name"); }, Name},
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
         [&] { return listed(alice, kGroupSearch, {{"pageRow", 100}}, "name"); }, Name},
        {"group description", "bad_workspace_request",
         [&](const QString &name) {
             return call(alice, kGroupApply,
                         {{"name", QStringLiteral("Described group")}, {"description", name},
                          {"approverUsernames", QJsonArray{"appr"}}});
         },
         [&] { return listed(alice, kGroupSearch, {{"pageRow", 100}}, "description"); }},
        {"department name", "missing_dept_name",
         [&](const QString &name) {
             // No action is sent here, unlike in the department code case, and the ordinary name
             // must still make a department. The fresh code keeps an attempt from touching a
             // department made before.
             return call(admin, kDepartmentMutate,
                         {{"corpId", corp}, {"deptCode", nextCode()}, {"name", name}, {"parentDeptCode", "TOP"}});
         },
         [&] { return listed(alice, kDepartments, {}, "name"); }, Name},
        {"department code", "missing_dept_code",
         [&](const QString &name) {
             return call(admin, kDepartmentMutate,
                         {{"corpId", corp}, {"action", "create"}, {"deptCode", name}, {"name", "Coded"},
                          {"parentDeptCode", "TOP"}});
         },
         [&] { return listed(alice, kDepartments, {}, "deptCode"); }},
        {"share link subject", "bad_subject",
         [&](const QString &name) {
             // The note is given because a share link without one is refused with
             // missing_approval_note before its subject is judged, as the second test shows.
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
         contactNames, Name},
        {"contact renamed", "bad_user_request",
         [&](const QString &name) {
             return call(admin, kUserUpdate, {{"corpId", corp}, {"username", "changed"}, {"name", name}});
         },
         contactNames, Name},
        {"contact imported", "directory_import_bad_display_name",
         [&](const QString &name) {
             return call(admin, kImport, {{"rows", QJsonArray{importRow(nextUsername(), name)}}});
         },
         contactNames, Name},
        {"e-mail address created", "bad_user_request",
         [&](const QString &name) {
             return call(admin, kUserCreate,
                         {{"corpId", corp}, {"username", nextUsername()}, {"passwd", "Names-pass-12"}, {"email", name}});
         },
         [&] { return contacts("email"); }},
        {"e-mail address changed", "bad_user_request",
         [&](const QString &name) {
             return call(admin, kUserUpdate, {{"corpId", corp}, {"username", "changed"}, {"email", name}});
         },
         [&] { return contacts("email"); }},
        {"e-mail address imported", "directory_import_bad_row",
         [&](const QString &name) {
             return call(admin, kImport,
                         {{"rows", QJsonArray{with(importRow(nextUsername(), QStringLiteral("Mailed")), "email", name)}}});
         },
         [&] { return contacts("email"); }},
        {"e-mail address of an account request", "bad_user_payload",
         [&](const QString &name) { return accountRequest({{"email", name}}); }, [&] { return requested("email"); }},
        {"job title created", "bad_user_request",
         [&](const QString &name) {
             // users/create is given the job title as "title", while users/update and the import
             // are given it as "titleName". The contact list shows it as "title" in all three
             // cases.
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
        {"title code created", "bad_user_request",
         [&](const QString &name) {
             return call(admin, kUserCreate,
                         {{"corpId", corp}, {"username", nextUsername()}, {"passwd", "Names-pass-12"}, {"titleId", name}});
         },
         [&] { return contacts("titleId"); }},
        {"title code changed", "bad_user_request",
         [&](const QString &name) {
             return call(admin, kUserUpdate, {{"corpId", corp}, {"username", "changed"}, {"titleId", name}});
         },
         [&] { return contacts("titleId"); }},
        {"title code imported", "directory_import_bad_row",
         [&](const QString &name) {
             return call(admin, kImport,
                         {{"rows", QJsonArray{with(importRow(nextUsername(), QStringLiteral("Coded")), "titleId", name)}}});
         },
         [&] { return contacts("titleId"); }},
        {"role name created", "bad_role_request",
         [&](const QString &name) {
             return call(admin, kRoleCreate, {{"roleKey", QStringLiteral("role-%1").arg(++attempt)}, {"name", name}});
         },
         [&] { return roles("name"); }, Name},
        {"role name changed", "bad_role_request",
         [&](const QString &name) { return call(admin, kRoleUpdate, {{"roleId", roleId}, {"name", name}}); },
         [&] { return roles("name"); }, Name},
        {"role key", "bad_role_request",
         [&](const QString &name) { return call(admin, kRoleCreate, {{"roleKey", name}, {"name", "Keyed"}}); },
         [&] { return roles("roleKey"); }},
        {"task file name", "bad_file_name",
         [&](const QString &name) {
             const QJsonObject file{{"name", name}, {"size", 100}, {"sha256", digest}};
             return call(alice, kSend,
                         {{"recipients", QJsonArray{"bob"}}, {"subject", "Named file"},
                          {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", 100}, {"fileList", QJsonArray{file}}}},
                          {"approverUsernames", QJsonArray{"appr"}}});
         },
         [&] {
             // A task's file rows carry the task's key and not the tenant, so the tenant is
             // matched through the join.
             return column(QStringLiteral("SELECT f.name FROM task_file f JOIN task t ON t.id=f.task_pk WHERE "
                                          "t.tenant_id=?"),
                           tenant);
         },
         Name},
        {"display name of an account request", "bad_user_payload",
         [&](const QString &name) { return accountRequest({{"name", name}}); }, [&] { return requested("name"); },
         Name},
        {"mobile created", "bad_user_request",
         [&](const QString &mobile) {
             // The ordinary text here is words, not digits, and has to be taken. That works
             // because this tenant is not put through requireSmsMobile; in a tenant that is, the
             // second test expects a number that takes no codes to be refused with a code of its
             // own.
             return call(admin, kUserCreate,
                         {{"corpId", corp}, {"username", nextUsername()}, {"passwd", "Names-pass-12"}, {"mobile", mobile}});
         },
         [&] { return contacts("mobile"); }},
        {"mobile changed", "bad_user_request",
         [&](const QString &mobile) {
             return call(admin, kUserUpdate, {{"corpId", corp}, {"username", "changed"}, {"mobile", mobile}});
         },
         [&] { return contacts("mobile"); }},
        {"mobile imported", "directory_import_bad_row",
         [&](const QString &mobile) {
             return call(admin, kImport,
                         {{"rows", QJsonArray{with(importRow(nextUsername(), "Reachable"), "mobile", mobile)}}});
         },
         [&] { return contacts("mobile"); }},
        {"requested mobile", "bad_user_payload",
         [&](const QString &mobile) { return accountRequest({{"mobile", mobile}}); },
         [&] { return requested("mobile"); }},
        {"requested job title", "bad_user_payload",
         [&](const QString &title) { return accountRequest({{"titleName", title}}); },
         [&] { return requested("titleName"); }},
        {"legal hold event type", "bad_audit_legal_hold",
         [&](const QString &type) {
             return call(admin, kHoldCreate, {{"reason", "Typed"}, {"criteria", QJsonObject{{"eventType", type}}}});
         },
         holdEventTypes},
        {"filed display name", "bad_user_request",
         [&](const QString &name) { return filedAccount({{"name", name}}); }, [&] { return filed("name"); }, Name, 202},
        {"filed displayName", "bad_user_request",
         [&](const QString &name) { return filedAccount({{"displayName", name}}); },
         [&] { return filed("displayName"); }, Name, 202},
        {"filed mobile", "bad_user_request",
         [&](const QString &mobile) { return filedAccount({{"mobile", mobile}}); }, [&] { return filed("mobile"); },
         Line, 202},
        {"filed job title", "bad_user_request",
         [&](const QString &title) { return filedAccount({{"titleName", title}}); },
         [&] { return filed("titleName"); }, Line, 202},
        {"filed note", "bad_user_request",
         [&](const QString &note) { return filedAccount({{"approvalNote", note}}); },
         [&] { return filed("approvalNote"); }, Lines, 202},
        {"task approval note", "bad_approval_note",
         [&](const QString &note) {
             return call(alice, kSend,
                         {{"recipients", QJsonArray{"bob"}}, {"subject", "Noted send"}, {"fileList", oneFile},
                          {"approverUsernames", QJsonArray{"appr"}}, {"approvalNote", note}});
         },
         [&] {
             // Both conditions matter: the table also holds the materials of share links, groups
             // and accounts, and materials that are not notes.
             return column(QStringLiteral("SELECT text_value FROM approval_material WHERE tenant_id=? AND "
                                          "target_type='task' AND material_kind='note'"),
                           tenant);
         },
         Lines},
        {"share link note", "bad_approval_note",
         [&](const QString &note) {
             return call(alice, kShareCreate,
                         {{"fileIds", QJsonArray{shared}}, {"subject", "Noted share"}, {"approvalNote", note},
                          {"approverUsernames", QJsonArray{"appr", "appr2", "appr3"}}});
         },
         approvalNotes, Lines},
        {"group application note", "bad_workspace_request",
         [&](const QString &note) {
             return call(alice, kGroupApply,
                         {{"name", "Noted group"}, {"approverUsernames", QJsonArray{"appr"}}, {"approvalNote", note}});
         },
         approvalNotes, Lines},
        {"member addition note", "bad_workspace_request",
         [&](const QString &note) {
             // Bob can be sent again and again because refused additions must leave nothing
             // behind; only the last request, with the ordinary note, is taken. The group was
             // inserted as active, so no approval has to come first.
             return call(alice, kMemberAdd,
                         {{"groupId", "NAMESGROUP"}, {"username", "bob"}, {"approverUsernames", QJsonArray{"appr"}},
                          {"approvalNote", note}});
         },
         approvalNotes, Lines},
        {"submitted request note", "bad_approval_request",
         [&](const QString &note) { return accountRequest({{"approvalNote", note}}); }, approvalNotes, Lines},
        {"approval comment", "bad_approval_request",
         [&](const QString &comment) { return call(appr, kApprove, {{"requestId", toApprove}, {"comment", comment}}); },
         [&] { return commentsOf(appr, toApprove); }, Lines},
        {"rejection comment", "bad_approval_request",
         [&](const QString &comment) { return call(appr, kReject, {{"requestId", toReject}, {"comment", comment}}); },
         [&] { return commentsOf(appr, toReject); }, Lines},
        {"withdrawal comment", "bad_approval_request",
         [&](const QString &comment) {
             // Alice made the application, so she withdraws it and reads its detail herself, where
             // the approver does both in the two cases above.
             return call(alice, kCancel, {{"requestId", toWithdraw}, {"comment", comment}});
         },
         [&] { return commentsOf(alice, toWithdraw); }, Lines},
        {"legal hold reason", "bad_audit_legal_hold",
         [&](const QString &reason) { return call(admin, kHoldCreate, {{"reason", reason}}); },
         [&] { return listed(admin, kHolds, {}, "reason"); }, Lines},
        {"legal hold release reason", "bad_audit_legal_hold_release",
         [&](const QString &reason) { return call(admin, kHoldRelease, {{"holdId", holdId}, {"reason", reason}}); },
         [&] {
             return column(QStringLiteral("SELECT json_extract(details_json, '$.reason') FROM audit_event WHERE "
                                          "tenant_id=? AND event_type='audit.legal_hold.released'"),
                           tenant);
         },
         Lines},
    };
    // No text takes a C0 control, DEL or a C1 control, the set the log escapes. A text over several
    // lines keeps its line feeds and tabs and the separators of lines and paragraphs; only a name
    // refuses the bidirectional controls.
    const struct {
        const char *name;
        // One UTF-16 unit is enough, since the characters in the table all lie below U+10000.
        char16_t c;
        // True where a text over several lines may hold the character. LF and TAB are true but NEL
        // (0x85) is false: it can mark a line end too, yet it is a C1 control and those are
        // refused in every kind of text.
        bool inLines;
        // True where an ordinary single line is not held to refuse the character. Only the four
        // bidirectional controls are; names ignore this flag and refuse them as well.
        bool inLine;
    } controls[] = {{"NUL", 0x00, false, false},   {"BEL", 0x07, false, false},   {"TAB", 0x09, true, false},
                    {"LF", 0x0a, true, false},     {"ESC", 0x1b, false, false},   {"DEL", 0x7f, false, false},
                    {"PAD", 0x80, false, false},   {"NEL", 0x85, false, false},   {"CSI", 0x9b, false, false},
                    {"APC", 0x9f, false, false},   {"LSEP", 0x2028, true, false}, {"PSEP", 0x2029, true, false},
                    {"LRE", 0x202a, true, true},   {"RLO", 0x202e, true, true},   {"LRI", 0x2066, true, true},
                    {"PDI", 0x2069, true, true}};

    for (const Route &r : routes) {
        for (const auto &ctl : controls) {
            if ((r.text == Lines && ctl.inLines) || (r.text == Line && ctl.inLine))
                continue;
            SCOPED_TRACE(std::string(r.name) + " with " + ctl.name);
            // The control stands in the middle, where trimming the ends would not remove it. The
            // label after it makes the 16 texts differ from one another, but the route is not in
            // the text: one that got stored would also fail later rows reading the same list.
            const QString name = QStringLiteral("Name ") + QChar(ctl.c) + QString::fromLatin1(ctl.name);
            const Answer refused = r.send(name);
            EXPECT_EQ(refused.status, 400) << refused.text();
            EXPECT_EQ(refused.code(), QLatin1String(r.code)) << refused.text();
            // Looked up after each single refusal, because a route could answer 400 and still have
            // written the row.
            EXPECT_FALSE(r.list().contains(name)) << "stored";
        }
        SCOPED_TRACE(std::string(r.name) + (r.text == Lines ? " over several lines" : " with an ordinary name"));
        // Right-to-left letters are text; so, over several lines, are the separators and an isolate.
        QString ordinary = QStringLiteral("Ordinary %1 季度").arg(QLatin1String(r.name));
        if (r.text == Name)
            ordinary += QString::fromUtf16(u" שלום");
        // The text must come back exactly as sent. A route that turned the CR LF into LF, swapped
        // the tab for a space or dropped the isolate's two marks would fail the comparison below.
        if (r.text == Lines)
            ordinary += QStringLiteral("\nsecond line\r\n\tand a tab") + QChar(0x2028) + QStringLiteral("next ")
                + QChar(0x2067) + QString::fromUtf16(u"שלום") + QChar(0x2069);
        // The ordinary text goes last because some routes act only once on their target: after it,
        // the group request is decided or the hold released, and further attempts would be
        // answered for that reason.
        const Answer taken = r.send(ordinary);
        EXPECT_EQ(taken.status, r.accepted) << taken.text();
        EXPECT_TRUE(r.list().contains(ordinary)) << r.list().join(QLatin1Char('|')).toStdString();
    }
}

// Where a request holds both a text with a control character and what the route itself refuses,
// the route's own refusal is the answer, with its code: the texts are judged after it.
TEST_F(NameControlsE2e, TheRoutesOwnRefusalsComeBeforeTheTexts)
{
    const QString corp = QStringLiteral("corp-order");
    const qint64 tenant = s_fx->addTenant(corp);
    const qint64 aliceId = s_fx->addUser(tenant, corp, QStringLiteral("alice"));
    const QString alice = s_fx->sessionFor(aliceId);
    const QString admin = s_fx->sessionFor(s_fx->addUser(tenant, corp, QStringLiteral("admin"), QStringLiteral("admin")));
    // May manage users but is no administrator, so may not give the administrator's role.
    const qint64 managerId = s_fx->addUser(tenant, corp, QStringLiteral("manager"));
    // Only this permission is given, and no administrator role. The import case sets the row's
    // role to "admin" and must get 403 role_scope_forbidden, not the 400 its title alone would
    // bring.
    s_fx->grant(managerId, tenant, corp, QStringLiteral("order-managers"), QStringLiteral("user:manage"));
    const QString manager = s_fx->sessionFor(managerId);
    s_fx->addUser(tenant, corp, QStringLiteral("bob"));
    // All three are needed for the share link case, which has to fail on its missing note and not
    // on a lack of approvers.
    for (const char *approver : {"appr", "appr2", "appr3"})
        s_fx->addApprover(tenant, corp, QLatin1String(approver));
    addSharedFile(tenant, corp, aliceId, QStringLiteral("alice"), QStringLiteral("LIBORDER1"));
    // A tenant whose active accounts need a mobile number that takes codes.
    const QString smsCorp = QStringLiteral("corp-order-sms");
    const qint64 smsTenant = s_fx->addTenant(smsCorp);
    // This tenant is separate because the other cases create and change accounts without a mobile
    // number. With the SMS policy in their tenant, they would meet that refusal in place of the
    // one they are about.
    requireSmsMobile(smsTenant, smsCorp);
    const QString smsAdmin =
        s_fx->sessionFor(s_fx->addUser(smsTenant, smsCorp, QStringLiteral("admin"), QStringLiteral("admin")));
    s_fx->addUser(smsTenant, smsCorp, QStringLiteral("carol"));
    // A tenant whose new accounts users/create files for approval.
    const QString filedCorp = QStringLiteral("corp-order-filed");
    const qint64 filedTenant = s_fx->addTenant(filedCorp);
    requireAccountApproval(filedTenant, filedCorp);
    const QString filer =
        s_fx->sessionFor(s_fx->addUser(filedTenant, filedCorp, QStringLiteral("admin"), QStringLiteral("admin")));
    // An account request filed through the approval routes, naming no approver.
    const auto unapproved = [](const char *username, const char *key, const QString &text) {
        // The payload deliberately has no approverUsernames, so the workflow refuses it with
        // missing_approver. The text under key is the second thing wrong, and its code must not be
        // the one answered.
        return QJsonObject{{"approvalType", "account.user"}, {"targetType", "user"}, {"targetId", username},
                           {"payload", QJsonObject{{"username", username}, {"passwd", "Names-pass-12"}, {key, text}}}};
    };

    const QString esc(1, QChar(0x1b));
    // Used in display names only, because among single-line texts it is names that refuse the
    // bidirectional controls. In a title it would not be a second reason to refuse.
    const QString rlo(1, QChar(0x202e));
    const QString digest(64, QLatin1Char('a'));
    const struct {
        const char *name;
        // Kept in each case because the caller is part of what is tested: the administrators of
        // three tenants, the manager and alice all appear.
        QString token;
        QString path;
        // A body holds two faults, a text with a control character and one thing the route refuses
        // by itself. For a new case, make sure the second alone brings the expected code, or the
        // case says nothing about the order.
        QJsonObject body;
        int status;
        // Often the status cannot tell the two refusals apart. A user level of 13 beside an e-mail
        // address with ESC gives 400 either way, and only the code shows whether the level
        // (bad_user_level) or the text (bad_user_request) was judged first.
        const char *code;
    } cases[] = {
        {"an imported title beside a role the importer may not give", manager, kImport,
         {{"rows", QJsonArray{with(importRow("ordered1", "Ordered", "Title" + esc), "role", "admin")}}}, 403,
         "role_scope_forbidden"},
        {"an imported display name in a file that names its user twice", admin, kImport,
         {{"rows", QJsonArray{importRow("ordered2", "Name" + esc), importRow("ordered2", "Again")}}}, 409,
         "directory_import_duplicate_user"},
        {"a share link's subject without the note it needs", alice, kShareCreate,
         {{"fileIds", QJsonArray{"LIBORDER1"}}, {"subject", "Subject" + esc},
          {"approverUsernames", QJsonArray{"appr", "appr2", "appr3"}}},
         400, "missing_approval_note"},
        {"a task's subject without files", alice, kSend,
         {{"recipients", QJsonArray{"bob"}}, {"subject", "Subject" + esc},
          {"fileList", QJsonObject{{"fileCnt", 0}, {"totalSize", 0}, {"fileList", QJsonArray{}}}},
          {"approverUsernames", QJsonArray{"appr"}}},
         400, "empty_file_list"},
        {"a task file's name on an empty file", alice, kSend,
         {{"recipients", QJsonArray{"bob"}}, {"subject", "Ordered"},
          {"fileList", QJsonObject{{"fileCnt", 1}, {"totalSize", 0},
                                   {"fileList", QJsonArray{QJsonObject{{"name", "a" + esc + ".txt"}, {"size", 0},
                                                                       {"sha256", digest}}}}}},
          {"approverUsernames", QJsonArray{"appr"}}},
         400, "bad_file_size"},
        {"a group's description beside a group id it cannot have", alice, kGroupApply,
         {{"name", "Ordered group"}, {"description", "Described" + esc}, {"groupId", "a b"},
          {"approverUsernames", QJsonArray{"appr"}}},
         400, "bad_workspace_id"},
        {"a department's name at a level out of range", admin, kDepartmentMutate,
         {{"action", "create"}, {"deptCode", "ORDERED"}, {"name", "Named" + esc}, {"directoryLevel", 9}}, 400,
         "bad_department_level"},
        {"a display name beside a password the policy refuses", admin, kUserCreate,
         {{"corpId", corp}, {"username", "ordered3"}, {"passwd", "x"}, {"name", "Named" + esc}}, 400, "password_too_short"},
        {"a change addressed to a name beside another user name", admin, kUserUpdate,
         {{"corpId", corp}, {"id", "ordered" + esc}, {"username", "other"}, {"name", "Renamed"}}, 409, "immutable_username"},
        {"a title beside a level out of range", admin, kUserUpdate,
         {{"corpId", corp}, {"username", "bob"}, {"titleName", "Title" + esc}, {"userLevel", 13}}, 400, "bad_user_level"},
        {"a library file's name with its content in the request", alice, kLibraryStart,
         {{"name", "named" + esc + ".txt"}, {"size", 10}, {"sha256", digest}, {"contentB64", "aGk="}}, 400,
         "file_content_must_use_data_plane"},
        // The account's texts are judged last, inside the transaction, after the SMS state, the
        // name taken and the placement.
        {"a display name beside a department that does not exist", admin, kUserCreate,
         {{"corpId", corp}, {"username", "ordered4"}, {"passwd", "Names-pass-12"}, {"name", "N" + esc},
          {"deptCode", "NO-SUCH-DEPT"}},
         404, "department_not_found"},
        {"a mobile number beside a department that does not exist", admin, kUserCreate,
         {{"corpId", corp}, {"username", "ordered5"}, {"passwd", "Names-pass-12"}, {"mobile", "138" + esc},
          {"deptCode", "NO-SUCH-DEPT"}},
         404, "department_not_found"},
        {"an e-mail address beside a level out of range", admin, kUserCreate,
         {{"corpId", corp}, {"username", "ordered6"}, {"passwd", "Names-pass-12"}, {"email", "e" + esc + "@x.cn"},
          {"userLevel", 13}},
         400, "bad_user_level"},
        {"a display name beside a user name taken", admin, kUserCreate,
         {{"corpId", corp}, {"username", "bob"}, {"passwd", "Names-pass-12"}, {"name", "N" + rlo}}, 409, "user_exists"},
        {"a display name without the mobile number the tenant needs", smsAdmin, kUserCreate,
         {{"corpId", smsCorp}, {"username", "ordered7"}, {"passwd", "Names-pass-12"}, {"name", "N" + esc}}, 409,
         "sms_active_user_mobile_missing"},
        {"a new display name beside a department that does not exist", admin, kUserUpdate,
         {{"corpId", corp}, {"username", "bob"}, {"name", "N" + esc}, {"deptCode", "NO-SUCH-DEPT"}}, 404,
         "department_not_found"},
        {"a new display name beside a level out of range", admin, kUserUpdate,
         {{"corpId", corp}, {"username", "bob"}, {"name", "N" + rlo}, {"userLevel", 13}}, 400, "bad_user_level"},
        {"a new mobile number that takes no codes", smsAdmin, kUserUpdate,
         {{"corpId", smsCorp}, {"username", "carol"}, {"mobile", "138" + esc}}, 409, "sms_active_user_mobile_missing"},
        {"an imported display name beside a department that does not exist", admin, kImport,
         {{"rows", QJsonArray{with(importRow("ordered8", "Name" + esc), "department", "NO-SUCH-DEPT")}}}, 400,
         "directory_import_department_not_found"},
        {"an imported mobile number that takes no codes", smsAdmin, kImport,
         {{"rows", QJsonArray{with(importRow("ordered9", "Named"), "mobile", "138" + esc)}}}, 409,
         "directory_import_sms_active_user_mobile_missing"},
        // An account request's texts are judged after the workflow's plan, which needs approvers.
        {"a submitted request's note without approvers", admin, kSubmit,
         unapproved("ordered10", "approvalNote", "Note" + esc), 400, "missing_approver"},
        {"a requested display name without approvers", admin, kSubmit,
         unapproved("ordered11", "name", "N" + esc), 400, "missing_approver"},
        {"a requested mobile number without approvers", admin, kSubmit,
         unapproved("ordered12", "mobile", "138" + esc), 400, "missing_approver"},
        {"a filed display name without approvers", filer, kUserCreate,
         {{"corpId", filedCorp}, {"username", "ordered13"}, {"passwd", "Names-pass-12"}, {"displayName", "N" + esc}},
         400, "missing_approver"},
        {"a filed note without approvers", filer, kUserCreate,
         {{"corpId", filedCorp}, {"username", "ordered14"}, {"passwd", "Names-pass-12"}, {"approvalNote", "N" + esc}},
         400, "missing_approver"},
    };
    // No request here is meant to be taken, so bob and carol stay as they were and the cases do
    // not depend on their order. The new accounts still have names of their own, ordered1 to
    // ordered14, so a case that is wrongly taken does not turn the next one into a clash of names.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const Answer a = call(c.token, c.path, c.body);
        EXPECT_EQ(a.status, c.status) << a.text();
        EXPECT_EQ(a.code(), QLatin1String(c.code)) << a.text();
    }
}

} // namespace
