// The request view that the search, the detail and every decision answer with, on a fresh
// database without HTTP: the requester from the request's snapshot or as a historical requester,
// steps with approver and decider snapshots (trimmed sources), role names and the users who could
// decide an open step, events, the redacted payload with the send task's current recipients,
// materials with the payload's note in front when no row is one, original files, the outbound
// policy, and what the viewer may do. The pinned texts are the answers' exact bytes. A search page
// holds exactly the rows the detail gives, in the search's order, byte for byte.
#include "kivs_approval_people_fixture.h"
#include "support/kivs_json_path.h"

#include <QJsonDocument>

#include <utility>
#include <vector>

namespace {

using kivsapprovaltest::OrgDb;

using kivstest::jsonAt;
using kivstest::jsonShown;

// SetUp stores five requests, each built to reach different branches of the view, and the tests
// only read them. The helpers fill in the columns that are the same for every row, so the data in
// SetUp shows what matters for a request. Changing a value there can alter the pinned texts, the
// search totals and the keyword rows alike.
class ApprovalView : public OrgDb {
protected:
    void SetUp() override
    {
        OrgDb::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this check
        // the inserts would go on against a database that was not fully prepared and bury the
        // first error under later ones.
        if (HasFatalFailure())
            return;
        // Kept as numbers because they go into id columns; the tests turn the same ids into
        // strings, as the answers show them.
        const qint64 req = id("req"), aud = id("aud"), hq = id("hq");

        // A send request waiting on its second level: the first decided by an auditor whose
        // snapshot source carries blanks, the second open to the auditor role. Its task's
        // recipients replace the payload's; the password reads "***".
        request({{"request_id", "R-SEND"}, {"approval_type", "task.send"}, {"target_type", "task"}, {"target_id", "T-1"},
                 {"requester_user_id", req}, {"requester_username_snapshot", "req"}, {"requester_name_snapshot", "REQ"},
                 {"requester_department_snapshot", " 一组 "}, {"requester_title_snapshot", "工程师"},
                 {"requester_organization_info_source", "snapshot"}, {"approval_scenario", "send.local_directory"},
                 {"policy_snapshot_json", R"j({"levels":[{"actorType":"user"}],"approvalScenario":"send.local_directory"})j"},
                 {"status", "pending"}, {"created_at", 100},
                 {"payload_json", R"j({"taskId":"T-1","password":"secret","approvalNote":" check it ",)j"
                                  R"j("recipients":[{"username":"old"}],"files":[{"fileId":"f1","name":"a \"1\".txt"}],)j"
                                  R"j("size":1.5})j"}});
        // The source " snapshot " has blanks on both sides and must still count as a snapshot, and
        // the title is stored empty so the answer shows "" for it. The comment's line break and
        // quotes check the escaping in the pinned bytes.
        step({{"request_id", "R-SEND"}, {"level", 1}, {"actor_type", "user"}, {"actor_ref", "aud"}, {"actor_user_id", aud},
              {"actor_username_snapshot", "aud"}, {"actor_name_snapshot", "AUD"}, {"actor_department_snapshot", "一组"},
              {"actor_title_snapshot", ""}, {"actor_organization_info_source", " snapshot "}, {"status", "approved"},
              {"decided_by", aud}, {"decided_by_username_snapshot", "aud"}, {"decided_by_name_snapshot", "AUD"},
              {"decided_by_department_snapshot", "一组"}, {"decided_by_title_snapshot", "组员"},
              {"decided_by_organization_info_source", "snapshot"}, {"decided_at", 101}, {"comment", "好\n\"ok\""}});
        // The blanks around auditor must not keep the role from being found: the view is expected
        // to show the role's name and its holders. No person or decision is stored, so those
        // fields have to come out as "0", empty or null.
        step({{"request_id", "R-SEND"}, {"level", 2}, {"actor_type", "role"}, {"actor_ref", " auditor "},
              {"status", "pending"}});
        // This event has no ready display text, so the view has to build one from the user name,
        // "历史操作人：req".
        event({{"request_id", "R-SEND"}, {"event_type", "submitted"}, {"actor_user_id", req},
               {"actor_username_snapshot", "req"}, {"actor_name_snapshot", "REQ"}, {"actor_department_snapshot", "一组"},
               {"actor_title_snapshot", "工程师"}, {"actor_organization_info_source", "snapshot"}, {"created_at", 100}});
        // Here a display text is stored and is shown as it stands. The name, user name and
        // department columns are left out, and the answer gives them as empty strings instead of
        // filling them from the text or from the current user.
        event({{"request_id", "R-SEND"}, {"event_type", "approved"}, {"actor_user_id", aud},
               {"actor_display_snapshot", "Aud at 一组"}, {"actor_organization_info_source", "snapshot"},
               {"comment", "ok"}, {"created_at", 101}});
        // The recipient rows below refer to the task by this generated key and also repeat its
        // task_id.
        const qint64 taskPk = kivstest::insertRow(db(), QStringLiteral("task"),
                                                  {{"local_node", "node-a"}, {"src_node", "node-a"}, {"corp_id", "corp-a"},
                                                   {"tenant_id", tenant}, {"task_id", "T-1"}, {"created_at", 1},
                                                   {"updated_at", 1}});
        // The recipient with ordinal 2 is inserted first, so reading the rows in insertion order
        // would give zed, amy. The view must give amy, zed, both in the list and in the joined
        // display text.
        for (const auto &[user, ordinal] : {std::pair{"zed", 2}, std::pair{"amy", 1}})
            kivstest::insertRow(db(), QStringLiteral("task_recipient"),
                                {{"task_pk", taskPk}, {"corp_id", "corp-a"}, {"tenant_id", tenant}, {"task_id", "T-1"},
                                 {"username", user}, {"dst_node", "node-a"}, {"ordinal", ordinal}, {"created_at", 1}});
        // No used count is stored, and the answer shows 0 for it. The policy as a whole is
        // identified by the task, T-1, while P-T1 stays the id of its single row.
        outbound({{"policy_id", "P-T1"}, {"task_id", "T-1"}, {"file_id", "f1"}, {"permission_mode", "download"},
                  {"extract_count_limit", 3}, {"valid_until", 900}, {"approval_status", "pending"},
                  {"approval_request_id", "R-SEND"}});

        // An extract waiting on a title holder, then on the administrators; a note and an
        // attachment row, so the payload's note stays out; an event without an actor.
        request({{"request_id", "R-EXTRACT"}, {"approval_type", "file.extract"}, {"target_type", "library_file"},
                 {"target_id", "L1"}, {"requester_user_id", id("team")}, {"requester_username_snapshot", "team"},
                 {"requester_organization_info_source", "not_retained"}, {"status", "pending"}, {"created_at", 200},
                 {"payload_json", R"j({"policyId":"P-X","fileIds":["L1"],"fileNames":["a.pdf"],"salt":"s",)j"
                                  R"j("approvalNote":"not shown"})j"}});
        // Open to whoever holds the title 部长, which makes dev the one who may approve or reject.
        // The step stores no person, so its text is built from the title and no candidates are
        // listed.
        step({{"request_id", "R-EXTRACT"}, {"level", 1}, {"actor_type", "approval_level_title"}, {"actor_ref", "部长"},
              {"status", "pending"}});
        // The administrators' level is still waiting behind level 1. Boss is shown as its
        // candidate but gets only "cancel" as an action until the level opens.
        step({{"request_id", "R-EXTRACT"}, {"level", 2}, {"actor_type", "admin"}, {"actor_ref", "admin"},
              {"status", "waiting"}});
        // Stored before M-1 with the same creation time, yet the answer lists M-1 first. Neither
        // insertion order nor time can give that order, so it shows that ties are settled by
        // another value.
        material("M-2", "R-EXTRACT", "attachment", {{"name", "a.pdf"}, {"mime_type", "application/pdf"}, {"size", 12},
                                                    {"public_share_visible", 1}});
        // One stored note is enough to keep the payload's approvalNote out of the materials, so
        // the text "not shown" must not appear among them.
        material("M-1", "R-EXTRACT", "note", {{"text_value", "见附件"}});
        // Without an actor the answer gives user id "0" and an empty display text, while the
        // comment is still shown.
        event({{"request_id", "R-EXTRACT"}, {"event_type", "commented"}, {"comment", "system"}, {"created_at", 200}});
        // This row does not name the request, so the view has to reach it through other values,
        // such as the policyId P-X that the payload shares with it. It has no valid_until, which
        // is shown as null, and its revoked_at of 7 is shown as a number.
        outbound({{"policy_id", "P-X"}, {"task_id", "__library__"}, {"file_id", "L1"}, {"permission_mode", "view"},
                  {"extract_count_used", 1}, {"revoked_at", 7}});

        // A decided group request kept without snapshots: historical requester and decider texts.
        request({{"request_id", "R-GROUP"}, {"approval_type", "group.create"}, {"target_type", "group"},
                 {"target_id", "G-1"}, {"requester_user_id", req}, {"requester_username_snapshot", "req"},
                 {"status", "approved"}, {"created_at", 300},
                 {"payload_json", R"j({"ownerUsername":"req","memberUserIds":["7"],"memberUsernames":["x"]})j"}});
        // The decider's user name is stored, but no organisation source that marks it as a
        // snapshot. The view therefore leaves the user name blank and writes the historical text
        // with the decider's id instead.
        step({{"request_id", "R-GROUP"}, {"level", 1}, {"actor_type", "user"}, {"actor_ref", "hq"}, {"actor_user_id", hq},
              {"status", "approved"}, {"decided_by", hq}, {"decided_by_username_snapshot", "hq"}, {"decided_at", 301}});
        // The counterpart to the step above: here the source says snapshot, so the historical text
        // uses the stored user name, "历史审批人：dev". The two steps differ in that one column where
        // the decider is concerned.
        step({{"request_id", "R-GROUP"}, {"level", 2}, {"actor_type", "department_leader"}, {"actor_ref", "DEV"},
              {"status", "approved"}, {"decided_by", id("dev")}, {"decided_by_organization_info_source", "snapshot"},
              {"decided_by_username_snapshot", "dev"}, {"decided_at", 302}});

        // A request of the plain user open to a role nobody holds, and a cancelled one.
        request({{"request_id", "R-OTHER"}, {"approval_type", "doc.review"}, {"target_type", "doc"}, {"target_id", "D-1"},
                 {"requester_user_id", id("plain")}, {"status", "pending"}, {"created_at", 400}, {"payload_json", "not json"}});
        // No such role exists, so the step falls back to the general text for a fixed role and
        // carries no candidates. The request's payload is not JSON and is expected to read as an
        // empty object.
        step({{"request_id", "R-OTHER"}, {"level", 1}, {"actor_type", "role"}, {"actor_ref", "nobody"}, {"status", "pending"}});
        // Cancelled and the newest of all, so it would head every administrator's page if the
        // search did not leave it out. The expected total of 4 out of five stored requests depends
        // on it.
        request({{"request_id", "R-CANCELED"}, {"approval_type", "doc.review"}, {"requester_user_id", req},
                 {"status", "canceled"}, {"created_at", 500}});
    }

    // The map is taken by value so that the shared columns can be added without touching the
    // caller's. Insert replaces an existing key, so a corp_id, tenant_id or updated_at passed in
    // is overwritten.
    void request(QVariantMap values)
    {
        values.insert(QStringLiteral("corp_id"), "corp-a");
        values.insert(QStringLiteral("tenant_id"), tenant);
        // Copied from created_at, so the two times do not disagree and the newest-first order of
        // the search is the same by either of them. A caller that leaves out created_at would pass
        // on an empty value here.
        values.insert(QStringLiteral("updated_at"), values.value(QStringLiteral("created_at")));
        kivstest::insertRow(db(), QStringLiteral("approval_request"), values);
    }
    // Steps and events get no defaults: the caller must name the request in each row, and a column
    // that is left out stays as the database sets it, which several cases rely on.
    void step(const QVariantMap &values) { kivstest::insertRow(db(), QStringLiteral("approval_step"), values); }
    void event(const QVariantMap &values) { kivstest::insertRow(db(), QStringLiteral("approval_event"), values); }
    // The type and target below are those of R-EXTRACT, so only materials of that request should
    // be added through this helper, although the request id is a parameter.
    void material(const char *materialId, const char *requestId, const char *kind, QVariantMap values)
    {
        values.insert(QStringLiteral("corp_id"), "corp-a");
        values.insert(QStringLiteral("tenant_id"), tenant);
        values.insert(QStringLiteral("material_id"), materialId);
        values.insert(QStringLiteral("request_id"), requestId);
        values.insert(QStringLiteral("approval_type"), "file.extract");
        values.insert(QStringLiteral("target_type"), "library_file");
        values.insert(QStringLiteral("target_id"), "L1");
        values.insert(QStringLiteral("material_kind"), kind);
        values.insert(QStringLiteral("created_by"), id("team"));
        // The same time for every material, which leaves the order of the answer to something
        // other than time.
        values.insert(QStringLiteral("created_at"), 5);
        values.insert(QStringLiteral("updated_at"), 5);
        kivstest::insertRow(db(), QStringLiteral("approval_material"), values);
    }
    void outbound(QVariantMap values)
    {
        values.insert(QStringLiteral("corp_id"), "corp-a");
        values.insert(QStringLiteral("tenant_id"), tenant);
        values.insert(QStringLiteral("created_at"), 1);
        values.insert(QStringLiteral("updated_at"), 1);
        kivstest::insertRow(db(), QStringLiteral("file_outbound_policy"), values);
    }

    // The detail answer's bytes; empty with the error and status on a refusal.
    QByteArray detail(const QString &viewer, const char *requestId, QString *err = nullptr, int *status = nullptr) const
    {
        QString e;
        int s = 0;
        // A new service object for each call, so nothing an earlier request or viewer left in one
        // can show up in the next answer.
        const QJsonObject answer = KivsApprovalViewService(cfg, db()).approvalDetail(
            userOf(viewer), {{"requestId", requestId}}, err ? err : &e, status ? status : &s);
        // An empty object would print as "{}", so it is turned into no bytes at all, which is what
        // the refusal test looks for. QJsonObject keeps its keys sorted, and that makes the
        // compact text the same on each run and fit for comparing byte by byte.
        return answer.isEmpty() ? QByteArray() : QJsonDocument(answer).toJson(QJsonDocument::Compact);
    }
};

// Each row opens one request as one viewer and compares chosen paths of the answer. Looking at the
// same request through several viewers shows which parts depend on the viewer, mainly the actions.
TEST_F(ApprovalView, ShowsPeopleStepsPayloadAndRightsAsTheViewerMaySee)
{
    // An undefined value stands for a path that is not in the answer. It differs from null, which
    // the view does write, for example as decidedAt of an open step.
    const QJsonValue absent(QJsonValue::Undefined);
    // The ids come from the database, so they are put into the expected texts at run time and not
    // written out in the table.
    const QString req = QString::number(id("req")), aud = QString::number(id("aud")), hq = QString::number(id("hq")),
                  dev = QString::number(id("dev")), team = QString::number(id("team"));
    struct Case {
        const char *request;
        const char *viewer;
        std::vector<std::pair<QString, QString>> expect; // path -> the value's exact bytes
    };
    // Gives a string as it appears in JSON, with its quotes and escapes. Numbers, null and whole
    // objects are written directly, so "100" in the table is a number while text("0") is a string.
    const auto text = [](const QString &t) { return jsonShown(t); };
    // On R-SEND, aud may approve or reject although they already decided level 1, because level 2
    // is the open one; req and boss may only cancel. An index one past the last entry is checked
    // as absent to pin a list's length, as with steps/2. The password must read "***" for the
    // requester as well, not just for the approvers.
    const Case cases[] = {
        {"R-SEND",
         "aud",
         {{"requestId", text("R-SEND")}, {"corpId", text("corp-a")}, {"tenantId", text(QString::number(tenant))},
          {"requesterUserId", text(req)}, {"requesterDisplayText", text("req")},
          {"requesterDepartment", text(" 一组 ")},
          {"requesterOrganizationInfo",
           R"j({"department":"一组","source":"snapshot","status":"available","title":"工程师"})j"},
          {"policySnapshot", R"j({"approvalScenario":"send.local_directory","levels":[{"actorType":"user"}]})j"},
          {"createdAt", "100"},
          // A decided step: approver and decider from their snapshots, the source's blanks ignored.
          {"steps/0",
           QString::fromUtf8(R"j({"actorDepartment":"一组","actorDisplayText":"AUD (aud)","actorName":"AUD",)j"
                          R"j("actorOrganizationInfo":{"department":"一组","source":"snapshot","status":"available","title":""},)j"
                          R"j("actorRef":"aud","actorTitle":"","actorType":"user","actorUserId":"%1","actorUsername":"aud",)j"
                          R"j("comment":"好\n\"ok\"","decidedAt":101,"decidedBy":"%1","decidedByDepartment":"一组",)j"
                          R"j("decidedByDisplayText":"历史审批人：aud","decidedByName":"AUD",)j"
                          R"j("decidedByOrganizationInfo":{"department":"一组","source":"snapshot","status":"available","title":"组员"},)j"
                          R"j("decidedByTitle":"组员","decidedByUsername":"aud","id":"1","level":1,"status":"approved"})j")
               .arg(aud)},
          // An open role step: the role's name and its holders, nothing decided.
          {"steps/1/actorDisplayText", text("固定角色：审批员")}, {"steps/1/actorUserId", text("")},
          {"steps/1/decidedBy", text("0")}, {"steps/1/decidedByDisplayText", text("")}, {"steps/1/decidedAt", "null"},
          {"steps/1/actorCandidates/0/actorUsername", text("aud")}, {"steps/1/actorCandidates/6", jsonShown(absent)},
          // A candidate shows their current placement.
          {"steps/1/actorCandidates/1",
           QString::fromUtf8(R"j({"actorDepartment":"研发部","actorDisplayText":"DEV (dev)","actorName":"DEV",)j"
                             R"j("actorTitle":"部长","actorUserId":"%1","actorUsername":"dev"})j")
               .arg(dev)},
          {"steps/1/actorOrganizationInfo",
           R"j({"department":"","source":"not_retained","status":"not_retained","title":""})j"},
          {"steps/2", jsonShown(absent)},
          {"events/0/actorDisplayText", text("历史操作人：req")}, {"events/0/actorTitle", text("工程师")},
          {"events/1",
           QString::fromUtf8(R"j({"actorDepartment":"","actorDisplayText":"Aud at 一组","actorName":"",)j"
                          R"j("actorOrganizationInfo":{"department":"","source":"snapshot","status":"available","title":""},)j"
                          R"j("actorTitle":"","actorUserId":"%1","actorUsername":"","comment":"ok","createdAt":101,)j"
                          R"j("eventType":"approved"})j")
               .arg(aud)},
          // The payload: credentials redacted, the task's recipients in their order, numbers as stored.
          {"payload/password", text("***")}, {"payload/size", "1.5"},
          {"payload/recipients/0/username", text("amy")}, {"payload/recipients/1/username", text("zed")},
          {"payload/dstDisplayText", text("amy、zed")},
          {"approvalMaterials",
           R"j([{"historicalPayloadFallback":true,"kind":"note","materialId":"payload-approval-note",)j"
           R"j("materialKind":"note","publicShareVisible":false,"text":"check it"}])j"},
          {"originalFiles", R"j([{"fileId":"f1","name":"a \"1\".txt","sourceType":"task"}])j"},
          {"outboundPolicy",
           R"j({"policyId":"T-1","rows":[{"approvalRequestId":"R-SEND","approvalStatus":"pending",)j"
           R"j("extractCountLimit":3,"extractCountUsed":0,"fileId":"f1","permissionMode":"download",)j"
           R"j("policyId":"P-T1","revokedAt":null,"taskId":"T-1","validUntil":900}]})j"},
          {"actions", R"j(["approve","reject"])j"}}},
        {"R-SEND", "req", {{"actions", R"j(["cancel"])j"}, {"payload/password", text("***")}}},
        {"R-SEND", "boss", {{"actions", R"j(["cancel"])j"}}},
        {"R-EXTRACT",
         "dev",
         {{"requesterUsername", text("")}, {"requesterDisplayText", text("历史申请人：" + team)},
          {"requesterOrganizationInfo/source", text("not_retained")}, {"policySnapshot", "{}"},
          {"steps/0/actorDisplayText", text("审批层级：部长")}, {"steps/0/actorTitle", text("部长")},
          {"steps/0/actorOrganizationInfo",
           R"j({"department":"","source":"not_retained","status":"not_retained","title":"部长"})j"},
          {"steps/0/actorCandidates", jsonShown(absent)},
          {"steps/1/actorDisplayText", text("企业管理员")}, {"steps/1/actorCandidates/0/actorUsername", text("boss")},
          {"steps/1/actorCandidates/1", jsonShown(absent)},
          {"events/0/actorUserId", text("0")}, {"events/0/actorDisplayText", text("")},
          {"events/0/comment", text("system")},
          {"payload/salt", text("***")},
          // Rows only: a note row keeps the payload's note out.
          {"approvalMaterials/0",
           R"j({"createdAt":5,"kind":"note","materialId":"M-1","materialKind":"note","publicShareVisible":false,)j"
           R"j("text":"见附件"})j"},
          {"approvalMaterials/1",
           R"j({"createdAt":5,"kind":"attachment","materialId":"M-2","materialKind":"attachment",)j"
           R"j("mimeType":"application/pdf","name":"a.pdf","previewAvailable":true,"publicShareVisible":true,"size":12})j"},
          {"originalFiles", R"j([{"fileId":"L1","name":"a.pdf","sourceType":"library"}])j"},
          {"outboundPolicy/policyId", text("P-X")}, {"outboundPolicy/rows/0/revokedAt", "7"},
          {"outboundPolicy/rows/0/validUntil", "null"}, {"outboundPolicy/rows/0/extractCountUsed", "1"},
          {"actions", R"j(["approve","reject"])j"}}},
        {"R-EXTRACT", "boss", {{"actions", R"j(["cancel"])j"}}},
        {"R-GROUP",
         "boss",
         {{"requesterUsername", text("")}, {"requesterDisplayText", text("历史申请人：" + req)},
          {"steps/0/actorDisplayText", text("历史审批人：hq")}, {"steps/0/actorUsername", text("")},
          {"steps/0/decidedBy", text(hq)}, {"steps/0/decidedByUsername", text("")},
          {"steps/0/decidedByDisplayText", text("历史审批人：" + hq)},
          {"steps/1/actorDisplayText", text("DEV")}, {"steps/1/decidedByDisplayText", text("历史审批人：dev")},
          {"steps/1/decidedByOrganizationInfo/source", text("snapshot")},
          // Group payloads in their read form.
          {"payload/members/0/displayText", text("历史成员：7")},
          {"payload/ownerOrganizationInfo/status", text("not_retained")},
          {"approvalMaterials", "[]"}, {"originalFiles", "[]"}, {"outboundPolicy", "{}"}, {"events", "[]"},
          {"actions", "[]"}}},
        {"R-OTHER",
         "boss",
         {{"payload", "{}"}, {"steps/0/actorDisplayText", text("固定角色审批")}, {"steps/0/actorCandidates", jsonShown(absent)},
          {"actions", R"j(["cancel"])j"}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " seen by " + c.viewer);
        QString err;
        int status = 0;
        const QByteArray bytes = detail(QLatin1String(c.viewer), c.request, &err, &status);
        // A refusal leaves no bytes, and every path below would then fail as absent. Stopping here
        // reports the actual error instead.
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        // The bytes are parsed again, so what is checked is the text a client would get and not
        // the object the service built.
        const QJsonObject row = QJsonDocument::fromJson(bytes).object();
        for (const auto &[path, want] : c.expect)
            EXPECT_EQ(jsonShown(jsonAt(row, path)), want) << path.toStdString();
    }
}

// A request that does not exist gives 404, and one that exists but is not the viewer's to see
// gives 403. The first row uses boss, who sees every request, so that the refusal can only come
// from the request not being there.
TEST_F(ApprovalView, RefusesMissingAndHiddenRequests)
{
    struct Case {
        const char *request, *viewer, *error;
        int status;
    };
    // Aud and hq each have a part in some other request, aud in R-SEND and hq in R-GROUP, and are
    // refused on these. Having decided one request therefore opens no other.
    const Case cases[] = {
        {"R-NONE", "boss", "not_found", 404},
        {"R-SEND", "plain", "permission_denied", 403},
        {"R-OTHER", "aud", "permission_denied", 403},
        {"R-EXTRACT", "hq", "permission_denied", 403},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.request) + " seen by " + c.viewer);
        QString err;
        int status = 0;
        EXPECT_TRUE(detail(QLatin1String(c.viewer), c.request, &err, &status).isEmpty());
        EXPECT_EQ(err, QLatin1String(c.error));
        EXPECT_EQ(status, c.status);
    }
}

// The expected page is put together from the detail answers, so any difference between the two
// ways of building a row, in a value, the key order or the escaping, shows up as a mismatch.
TEST_F(ApprovalView, SearchPagesHoldTheDetailBytesNewestFirst)
{
    struct Case {
        const char *name;
        const char *viewer;
        QJsonObject body;
        // The total counts all matches, not the rows on the page, and pageIdx starts at 0. With
        // four matches and two rows a page, index 1 holds the last two, and index 7 holds none but
        // still reports a total of 4 and its own index.
        int total, pageIdx, pageRow;
        QStringList requests;
    };
    // An empty body gives the first page with 25 rows. The last two rows belong together: "check
    // it" and "secret" both stand in R-SEND's stored payload, but only the first finds it, so the
    // search must not answer on the value of a credential.
    const Case cases[] = {
        {"an administrator sees every request but the cancelled one", "boss", {}, 4, 0, 25,
         {"R-OTHER", "R-GROUP", "R-EXTRACT", "R-SEND"}},
        {"the second page of two rows", "boss", {{"pageRow", 2}, {"pageIdx", 1}}, 4, 1, 2, {"R-EXTRACT", "R-SEND"}},
        {"a page past the end", "boss", {{"pageRow", 2}, {"pageIdx", 7}}, 4, 7, 2, {}},
        {"an auditor sees the requests whose steps they decided or may decide", "aud", {}, 1, 0, 25, {"R-SEND"}},
        {"a title holder sees the step they may decide and the one they decided", "dev", {}, 2, 0, 25,
         {"R-GROUP", "R-EXTRACT"}},
        {"a status", "boss", {{"approvalStatus", "approved"}}, 1, 0, 25, {"R-GROUP"}},
        {"a keyword in the payload", "boss", {{"kw", "check it"}}, 1, 0, 25, {"R-SEND"}},
        {"a keyword that only a credential holds", "boss", {{"kw", "secret"}}, 0, 0, 25, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QString err;
        int status = 0;
        const KivsJsonBytes page = KivsApprovalViewService(cfg, db()).approvalSrh(userOf(QLatin1String(c.viewer)),
                                                                                  c.body, &err, &status);
        ASSERT_TRUE(err.isEmpty()) << err.toStdString();
        QByteArray rows;
        for (const QString &requestId : c.requests) {
            if (!rows.isEmpty())
                rows += ',';
            // The detail is read as the same viewer, since the actions in a row depend on who is
            // looking. Were a detail refused, it would add no bytes and the page comparison would
            // fail.
            rows += detail(QLatin1String(c.viewer), qPrintable(requestId));
        }
        // The page count is rounded up: 4 matches at 2 rows give (4 + 2 - 1) / 2 = 2, 4 at 25 give
        // 28 / 25 = 1, and no matches give 24 / 25 = 0. The keys are written in sorted order, as
        // in the answer.
        const QByteArray expected = "{\"pageCnt\":" + QByteArray::number((c.total + c.pageRow - 1) / c.pageRow)
                                    + ",\"pageIdx\":" + QByteArray::number(c.pageIdx) + ",\"pageRow\":"
                                    + QByteArray::number(c.pageRow) + ",\"rows\":[" + rows
                                    + "],\"total\":" + QByteArray::number(c.total) + "}";
        // Compared as std::string so that a mismatch is printed as readable text.
        EXPECT_EQ(page.json.toStdString(), expected.toStdString());
    }
    QString err;
    int status = 0;
    // Plain is the requester of R-OTHER and is still refused, so having made a request does not
    // open the search. The refusal is an error with 403 and no bytes, not a page without rows.
    EXPECT_TRUE(KivsApprovalViewService(cfg, db()).approvalSrh(userOf("plain"), {}, &err, &status).json.isEmpty());
    EXPECT_EQ(err, QStringLiteral("permission_denied"));
    EXPECT_EQ(status, 403);
}

} // namespace
