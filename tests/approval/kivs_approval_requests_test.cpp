// The pieces of an approval request below its routes: the step rows written from resolved levels,
// the retention a decision puts on attachments (policy choice, legal hold, the 7-day cap after a
// rejection) mirrored into their content references, and the read forms of stored payloads.
#include "kivs_approval_people_fixture.h"

#include <QJsonDocument>
#include <QSqlQuery>

#include <tuple>

namespace {

using kivsapprovaltest::OrgDb;
using namespace kivsapproval;

// Adds a readable form of the step rows to the organisation fixture, whose database, tenant and
// user ids the tests below share.
class ApprovalRequestsTest : public OrgDb {
protected:
    // Flattens the steps of a request into one line, in the order level, type, reference, display,
    // status and source, so that a table case can state its whole result as text. A request
    // without steps gives an empty string.
    QString stepsOf(const QString &requestId)
    {
        // In SQLite, joining NULL to text gives NULL, and group_concat skips NULL values, so
        // without COALESCE a step lacking a display text would vanish from the result. The inner
        // ORDER BY puts the steps in level order.
        return kivstest::queryValue(db(),
                                    QStringLiteral("SELECT group_concat(level || ':' || actor_type || ':' || actor_ref || ':' "
                                                   "|| COALESCE(actor_display_snapshot, 'NULL') || ':' || status || ':' || "
                                                   "actor_organization_info_source, ' | ') FROM (SELECT * FROM approval_step "
                                                   "WHERE request_id=? ORDER BY level)"),
                                    {requestId})
            .toString();
    }
};

// Covers the last stage before approval, where resolved levels become rows: defaults are filled
// in, people and titles are looked up, and what was known about them is stored with the step.
TEST_F(ApprovalRequestsTest, StepsFromResolvedLevels)
{
    KivsApprovalService svc(cfg, db());
    struct Case {
        const char *name;
        QJsonArray levels;
        bool ok;
        // Holds one of two things depending on ok: the flattened rows for a success or the bare
        // error code for a refusal.
        QString steps; // or the error code
    };
    const QString audId = QString::number(users.value("aud"));
    // An empty level becomes the admin role, and a missing type defaults to role. A present but
    // empty actorType is refused even with actor_type beside it. The first step starts as pending
    // and later ones as waiting. User steps keep a snapshot of the person; role and title steps
    // are marked not_retained. An unusable actorUserId such as "x1" gives way to actorRef. A title
    // must be held by somebody.
    const Case cases[] = {
        {"empty list", QJsonArray{}, false, "bad_approval_policy_level"},
        {"empty level object", QJsonArray{QJsonObject{}}, true, "1:role:admin:admin:pending:not_retained"},
        {"numeric reference", QJsonArray{QJsonObject{{"actorRef", 12}}}, true, "1:role:12:12:pending:not_retained"},
        {"empty camel-case type does not fall back",
         QJsonArray{QJsonObject{{"actorType", ""}, {"actor_type", "role"}}}, false, "bad_approval_policy_level"},
        {"three levels", QJsonArray{QJsonObject{{"actorType", "user"}, {"actorUserId", audId}}, QJsonObject{}, QJsonObject{}},
         true,
         "1:user:aud:AUD (aud):pending:snapshot | 2:role:admin:admin:waiting:not_retained | "
         "3:role:admin:admin:waiting:not_retained"},
        {"user by reference through the auditor lookup",
         QJsonArray{QJsonObject{{"actorType", "user"}, {"actorUserId", "x1"}, {"actorRef", "aud"}}}, true,
         "1:user:aud:AUD (aud):pending:snapshot"},
        {"user by reference without the auditor role", QJsonArray{QJsonObject{{"actorType", "user"}, {"actorRef", "plain"}}},
         false, "approval_invalid_approver"},
        {"title trimmed", QJsonArray{QJsonObject{{"actorType", "approval_level_title"}, {"actorRef", " 部长 "}}}, true,
         "1:approval_level_title:部长:审批层级：部长:pending:not_retained"},
        {"title nobody holds", QJsonArray{QJsonObject{{"actorType", "approval_level_title"}, {"actorRef", "董事"}}}, false,
         "approval_level_title_missing"},
    };
    int n = 0;
    for (const Case &c : cases) {
        const QString requestId = QStringLiteral("R%1").arg(++n);
        QString err;
        int status = 200;
        // Each case is undone afterwards, so rows written by one case, even by a refused one,
        // cannot reach the next.
        kivstest::exec(db(), QStringLiteral("SAVEPOINT s"));
        const bool ok = svc.createSteps(tenant, requestId, c.levels, &err, &status);
        EXPECT_EQ(ok, c.ok) << c.name << " " << err.toStdString();
        // The error may carry detail after a colon, so only the part before the first colon is
        // compared. After a refusal the rows themselves are not looked at.
        EXPECT_EQ(ok ? stepsOf(requestId) : err.section(QLatin1Char(':'), 0, 0), c.steps) << c.name;
        kivstest::exec(db(), QStringLiteral("ROLLBACK TO s"));
        // ROLLBACK TO undoes the changes but leaves the savepoint open. Without RELEASE, each case
        // would nest another savepoint and the transaction would never end.
        kivstest::exec(db(), QStringLiteral("RELEASE s"));
    }
}

TEST_F(ApprovalRequestsTest, EventsSnapshotTheActorOrNothing)
{
    // The events below need an existing request; the write for "NONE" shows the refusal when there
    // is none.
    kivstest::insertRow(db(), QStringLiteral("approval_request"),
                        {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"request_id", "RQ"}, {"approval_type", "x"},
                         {"status", "pending"}, {"created_at", 1}, {"updated_at", 1}});
    KivsApprovalService svc(cfg, db());
    QString err;
    int status = 200;
    ASSERT_TRUE(svc.writeEvent("RQ", "submitted", users.value("req"), "", &err, &status)) << err.toStdString();
    // Actor 0 stands for no person: the user id and department are stored as NULL and the source
    // as not_retained, where the event of a real user keeps the department as a snapshot.
    ASSERT_TRUE(svc.writeEvent("RQ", "canceled", 0, "task canceled", &err, &status)) << err.toStdString();
    EXPECT_FALSE(svc.writeEvent("NONE", "approved", users.value("req"), "", &err, &status));
    EXPECT_EQ(err, QStringLiteral("approval_event_request_not_found"));
    // Reads the whole event table, so it also proves that the refused write for "NONE" left no row
    // behind.
    EXPECT_EQ(kivstest::queryValue(db(),
                                   QStringLiteral("SELECT group_concat(event_type || '/' || COALESCE(actor_user_id, 'NULL') || "
                                                  "'/' || COALESCE(actor_department_snapshot, 'NULL') || '/' || "
                                                  "actor_organization_info_source, ' ') FROM approval_event")),
              QStringLiteral("submitted/%1/一组/snapshot canceled/NULL/NULL/not_retained").arg(users.value("req")));
}

// Each case stores policies, an attachment, a note and a content reference, applies one decision
// and reads the rows back. The note and the reference show how far the change reaches: the
// reference must follow the attachment, the note must stay as it was.
TEST_F(ApprovalRequestsTest, RetentionOfAttachmentsByDecision)
{
    // A fixed time in seconds makes the expected expiries exact, since the function takes the
    // current time as an argument.
    const qint64 now = 1'000'000'000;
    const qint64 day = 86400;
    struct Policy {
        QVariant tenantId;
        const char *category;
        int days;
        int hold;
        // Set so that the preferred category is the one updated longest ago: approval_material has
        // 1 and audit has 3. A choice by latest update would therefore fail the precedence cases.
        qint64 updatedAt;
    };
    struct Case {
        const char *name;
        QList<Policy> policies;
        const char *decision;
        int heldBefore;
        // Zero is turned into NULL before storing, so a case cannot express a real expiry of 0.
        qint64 expiresBefore; // 0: NULL
        qint64 createdAt;
        QVariant expectExpiry;  // null: NULL
        int expectHold;
    };
    const QVariant none;
    // Compares two column values, a NULL equal to a NULL whatever its type.
    const auto same = [](const QVariant &a, const QVariant &b) {
        // Null state is compared first because toLongLong() turns a NULL into 0, which would make
        // it equal to a stored 0.
        return a.isNull() == b.isNull() && (a.isNull() || a.toLongLong() == b.toLongLong());
    };
    // Approval counts from now: 365 days without a policy, otherwise the policy's days with a
    // minimum of one. A hold, from the policy or already on the attachment, clears the expiry
    // whatever the decision. Rejection and cancellation cap the expiry at seven days after
    // storing: an attachment stored ten days ago gets now - 10 + 7 = now - 3 days, already past,
    // while an earlier expiry of now + 3 days stays.
    const Case cases[] = {
        {"approved without policy", {}, "approved", 0, 0, now - day, now + 365 * day, 0},
        {"policy of 0 days is one day", {{QVariant(tenant), "approval", 0, 0, 1}}, "approved", 0, 0, now - day,
         now + day, 0},
        {"approval_material wins over approval and audit",
         {{QVariant(tenant), "audit", 5, 0, 3}, {QVariant(tenant), "approval_material", 10, 0, 1},
          {QVariant(tenant), "approval", 20, 0, 2}},
         "approved", 0, 0, now, now + 10 * day, 0},
        {"approval wins over audit", {{QVariant(tenant), "audit", 5, 0, 3}, {QVariant(tenant), "approval", 20, 0, 2}},
         "approved", 0, 0, now, now + 20 * day, 0},
        {"policy hold", {{QVariant(tenant), "audit", 5, 1, 1}}, "approved", 0, now + day, now, none, 1},
        {"held attachment stays held", {}, "approved", 1, 0, now, none, 1},
        {"held attachment rejected", {}, "rejected", 1, now + day, now, none, 1},
        {"rejected ten days after storing expires at once", {}, "rejected", 0, now + 20 * day, now - 10 * day,
         now - 3 * day, 0},
        {"an earlier expiry is kept", {}, "canceled", 0, now + 3 * day, now, now + 3 * day, 0},
        {"no expiry becomes seven days", {}, "canceled", 0, 0, now, now + 7 * day, 0},
    };
    int n = 0;
    for (const Case &c : cases) {
        // Policies apply to the whole tenant, so without the rollback at the end of the loop body
        // a policy from one case would decide the next.
        kivstest::exec(db(), QStringLiteral("SAVEPOINT s"));
        for (const Policy &p : c.policies)
            kivstest::insertRow(db(), QStringLiteral("audit_retention_policy"),
                                {{"corp_id", "corp-a"}, {"tenant_id", p.tenantId}, {"category", p.category},
                                 {"retention_days", p.days}, {"legal_hold", p.hold}, {"updated_at", p.updatedAt}});
        const QString requestId = QStringLiteral("RQ%1").arg(++n);
        const QString materialId = QStringLiteral("M%1").arg(n);
        const QVariant before = c.expiresBefore ? QVariant(c.expiresBefore) : QVariant();
        // The two rows differ in kind and id alone, so a note whose expiry changes can only mean
        // that the kind was not respected.
        for (const char *kind : {"attachment", "note"})
            kivstest::insertRow(db(), QStringLiteral("approval_material"),
                                {{"corp_id", "corp-a"}, {"tenant_id", tenant},
                                 {"material_id", materialId + QLatin1String(kind)}, {"request_id", requestId},
                                 {"approval_type", "task.send"}, {"target_type", "task"}, {"target_id", "T"},
                                 {"material_kind", kind}, {"created_by", 1}, {"created_at", c.createdAt},
                                 {"updated_at", c.createdAt}, {"legal_hold", c.heldBefore},
                                 {"material_expires_at", before}});
        // The row id returned here, not the textual object_id, is what the content reference
        // points to.
        const qint64 object = kivstest::insertRow(db(), QStringLiteral("content_object"),
                                                  {{"object_id", "CO" + materialId}, {"corp_id", "corp-a"},
                                                   {"tenant_id", tenant}, {"origin_kind", "approval_material"},
                                                   {"created_at", 1}, {"updated_at", 1}});
        // The reference is tied to the attachment through reference_key, which holds the material
        // id. It is stored without an expiry, so the value compared later comes from the retention
        // call.
        kivstest::insertRow(db(), QStringLiteral("content_reference"),
                            {{"reference_id", "CR" + materialId}, {"content_object_id", object}, {"corp_id", "corp-a"},
                             {"tenant_id", tenant}, {"reference_type", "approval"},
                             {"reference_key", materialId + "attachment"}, {"created_at", 1}, {"updated_at", 1}});
        QString err;
        int status = 200;
        ASSERT_TRUE(applyApprovalMaterialRetention(db(), "corp-a", tenant, requestId, c.decision, now, &err, &status))
            << c.name << " " << err.toStdString();
        const QVariant expiry = kivstest::queryValue(
            db(), QStringLiteral("SELECT material_expires_at FROM approval_material WHERE material_id=?"),
            {materialId + "attachment"});
        // Checked apart from the value, because a NULL expiry means no end and would otherwise
        // read as 0.
        EXPECT_EQ(expiry.isNull(), c.expectExpiry.isNull()) << c.name;
        if (!c.expectExpiry.isNull()) {
            EXPECT_EQ(expiry.toLongLong(), c.expectExpiry.toLongLong()) << c.name;
        }
        EXPECT_EQ(kivstest::scalar(db(), QStringLiteral("SELECT legal_hold FROM approval_material WHERE material_id=?"),
                                   {materialId + "attachment"}),
                  c.expectHold)
            << c.name;
        // Compared with the attachment's stored expiry and not with the table, so this check is
        // about the two agreeing. Were they to differ, content could expire earlier or later than
        // the material that refers to it.
        EXPECT_TRUE(same(kivstest::queryValue(
                             db(), QStringLiteral("SELECT expires_at FROM content_reference WHERE reference_key=?"),
                             {materialId + "attachment"}),
                         expiry))
            << c.name << ": the reference mirrors the attachment";
        EXPECT_TRUE(same(kivstest::queryValue(
                             db(), QStringLiteral("SELECT material_expires_at FROM approval_material WHERE material_id=?"),
                             {materialId + "note"}),
                         before))
            << c.name << ": notes keep their expiry";
        kivstest::exec(db(), QStringLiteral("ROLLBACK TO s"));
        kivstest::exec(db(), QStringLiteral("RELEASE s"));
    }
    QString err;
    // A decision outside the known ones is an error and not a silent default. The status pointer
    // may be null here as well.
    EXPECT_FALSE(applyApprovalMaterialRetention(db(), "corp-a", tenant, "RQ", "expired", now, &err, nullptr));
    EXPECT_EQ(err, QStringLiteral("approval_material_retention_bad_decision"));
}

// Checks the pure functions that prepare stored payloads for display, including older payloads
// that lack names or organisation details.
TEST_F(ApprovalRequestsTest, ReadFormsAndRedaction)
{
    // Credential members at the top level read "***"; nested ones are left alone.
    const QJsonObject redacted = redactedPayload(
        QJsonObject{{"password", QJsonValue::Null},
                    {"passwordRecord", QJsonObject{{"salt", "x"}}},
                    {"members", QJsonArray{QJsonObject{{"password", "p"}}}}});
    // Masking goes by the member's name and not its value: a null password is masked too, and
    // passwordRecord is replaced as a whole, which removes the salt inside it.
    EXPECT_EQ(redacted.value("password").toString(), QStringLiteral("***"));
    EXPECT_EQ(redacted.value("passwordRecord").toString(), QStringLiteral("***"));
    EXPECT_EQ(redacted.value("members").toArray().at(0).toObject().value("password").toString(), QStringLiteral("p"));
    EXPECT_FALSE(redacted.contains("salt"));

    // No display text was stored, so one is made from the user id. The organisation info is text
    // and not an object, so it is rebuilt from the title, and having a title is enough for the
    // source "snapshot".
    const QJsonObject member = groupMemberAddPayloadForRead(
        QJsonObject{{"memberUserId", 12}, {"memberOrganizationInfo", "text"}, {"memberTitle", "组长"}});
    EXPECT_EQ(member.value("memberDisplayText").toString(), QStringLiteral("历史成员：12"));
    EXPECT_EQ(member.value("memberOrganizationInfo").toObject().value("source").toString(), QStringLiteral("snapshot"));
    // An object already present is kept even when it is empty; rebuilding happens for other types.
    EXPECT_EQ(groupMemberAddPayloadForRead(QJsonObject{{"memberOrganizationInfo", QJsonObject{}}})
                  .value("memberOrganizationInfo")
                  .toObject(),
              QJsonObject{});

    // Ids and names are paired by position and the ids set the length. The third id has no partner
    // in the names, so its entry comes out without a username.
    const QJsonObject group = groupCreatePayloadForRead(QJsonObject{
        {"memberUserIds", QJsonArray{"1", "2", 3}}, {"memberUsernames", QJsonArray{"a", "b"}}});
    const QJsonArray members = group.value("members").toArray();
    // Fatal on purpose, since QJsonArray::at() needs a valid index and the checks below read the
    // third entry.
    ASSERT_EQ(members.size(), 3);
    EXPECT_FALSE(members.at(2).toObject().contains("username"));
    // The substitute text is built from the id even though this member has the username "a".
    EXPECT_EQ(members.at(0).toObject().value("displayText").toString(), QStringLiteral("历史成员：1"));
    EXPECT_FALSE(members.at(2).toObject().contains("displayText")) << "an id stored as a number gives no substitute";
    EXPECT_EQ(members.at(1).toObject().value("memberOrganizationInfo").toObject().value("status").toString(),
              QStringLiteral("not_retained"));

    // The source is trimmed before it is compared, but case matters: " snapshot " is accepted and
    // "Snapshot" is not. The department is trimmed either way.
    for (const auto &[source, expect] : {std::pair{" snapshot ", "available"}, std::pair{"Snapshot", "not_retained"}}) {
        const QJsonObject info = approvalOrganizationInfo(" 部 ", "长", QLatin1String(source));
        EXPECT_EQ(info.value("status").toString(), QLatin1String(expect)) << source;
        EXPECT_EQ(info.value("department").toString(), QStringLiteral("部")) << source;
    }
    // The prefix "leader" selects the payload members to look at. Neither the empty id string nor
    // the number 7 is taken as a reference, so the username is the result.
    EXPECT_EQ(userRefFromPayload(QJsonObject{{"leaderUserId", ""}, {"leader_user_id", 7}, {"leader_username", "x"}},
                                 "leader"),
              QStringLiteral("x"));
}

// Covers what an approver sees about a task: who receives it, in which order and under what
// address, and which outbound limits apply to its files.
TEST_F(ApprovalRequestsTest, TargetViewsOfRecipientsAndOutboundPolicies)
{
    struct Address {
        const char *type, *address, *user, *node, *expect;
    };
    // A stored address wins over anything derived. Otherwise a "user" with a node gives "bob@n1",
    // while "xferUser" or a missing node leaves the bare name.
    for (const Address &a : {Address{"user", "", "bob", "n1", "bob@n1"}, Address{"xferUser", "", "bob", "n1", "bob"},
                             Address{"user", "", "bob", "", "bob"}, Address{"user", "box@x", "bob", "n1", "box@x"}})
        EXPECT_EQ(receiverAddressText(a.type, a.address, a.user, a.node), QLatin1String(a.expect)) << a.type;

    // Recipients, read without a task row (the view reads only the recipient rows).
    QSqlQuery(db()).exec(QStringLiteral("PRAGMA foreign_keys=OFF"));
    struct Row {
        const char *user, *type, *display, *department, *title, *source;
        int ordinal;
    };
    // Stored out of order on purpose: amy comes second but has ordinal 1 and must be listed first.
    // The other two share ordinal 2, so their order depends on the tie-break.
    const Row rows[] = {{"zed", "user", "", "", "组长", "not_retained", 2},
                        {"amy", "xferUser", "Amy", "", "", "", 1},
                        {"", "user", "", "", "", "snapshot", 2}};
    for (const Row &r : rows) {
        QVariantMap values{{"task_pk", 77}, {"corp_id", "corp-a"}, {"tenant_id", tenant}, {"task_id", "T-77"},
                           {"username", r.user}, {"dst_node", "n1"}, {"dst_type", r.type},
                           {"display_text", r.display}, {"department_snapshot", r.department},
                           {"title_snapshot", r.title}, {"ordinal", r.ordinal}, {"created_at", 1}};
        // An empty source leaves the column out of the insert, so amy's row gets whatever the
        // table itself supplies and not an empty string.
        if (*r.source)
            values.insert("organization_info_source", r.source);
        kivstest::insertRow(db(), QStringLiteral("task_recipient"), values);
    }
    // Later inserts are checked again. SQLite does not recheck existing rows when enforcement is
    // switched on, so the recipients without a task stay in place.
    QSqlQuery(db()).exec(QStringLiteral("PRAGMA foreign_keys=ON"));
    QString err;
    // The error text is the sign of failure here, because an empty array is also the normal answer
    // for a task without recipients.
    const QJsonArray recipients = taskRecipientsForApproval(db(), 77, tenant, &err);
    ASSERT_TRUE(err.isEmpty()) << err.toStdString();
    ASSERT_EQ(recipients.size(), 3);
    const QJsonObject amy = recipients.at(0).toObject(), zed = recipients.at(1).toObject(),
                      nobody = recipients.at(2).toObject();
    EXPECT_EQ(amy.value("displayText").toString(), QStringLiteral("Amy"));
    EXPECT_EQ(amy.value("dstAddress").toString(), QStringLiteral("amy")) << "no user@node for a cross-node type";
    // Neither a department nor a title was stored, so nothing counts as kept, in contrast to zed,
    // whose title alone is enough.
    EXPECT_EQ(amy.value("organizationInfo").toObject().value("status").toString(), QStringLiteral("not_retained"));
    EXPECT_EQ(zed.value("displayText").toString(), QStringLiteral("zed")) << "same ordinal: by id";
    EXPECT_EQ(zed.value("dstAddress").toString(), QStringLiteral("zed@n1"));
    EXPECT_EQ(zed.value("organizationInfo").toObject().value("source").toString(), QStringLiteral("snapshot"))
        << "a title snapshot counts as kept whatever the stored source";
    EXPECT_EQ(zed.value("title").toString(), QStringLiteral("组长"));
    EXPECT_EQ(nobody.value("displayText").toString(), QString()) << "no name and no address";
    // The stored source "snapshot" makes the info available even though department and title are
    // both empty.
    EXPECT_EQ(nobody.value("organizationInfo").toObject().value("status").toString(), QStringLiteral("available"));
    // Empty names are joined like others, so the nameless third recipient leaves a separator at
    // the end.
    EXPECT_EQ(recipientSummaryText(recipients), QStringLiteral("Amy、zed、"));
    EXPECT_EQ(recipientSummaryText(QJsonArray()), QString());
    EXPECT_TRUE(taskRecipientsForApproval(db(), 78, tenant, &err).isEmpty());

    // Outbound policies: per file policy of a task, by policy id for an extract, none otherwise.
    for (const auto &[policy, task, file] : {std::tuple{"P1", "T-77", "f1"}, std::tuple{"P2", "T-77", "f2"},
                                             std::tuple{"P3", "__library__", "L1"}})
        kivstest::insertRow(db(), QStringLiteral("file_outbound_policy"),
                            {{"corp_id", "corp-a"}, {"tenant_id", tenant}, {"policy_id", policy}, {"task_id", task},
                             {"file_id", file}, {"approval_status", "pending"}, {"extract_count_limit", 2},
                             {"created_at", 1}, {"updated_at", 1}});
    const KivsApprovalViewService svc(cfg, db());
    // For a task the policies are found by task id, so P1 and P2 appear and P3, stored under
    // another task, does not. The answer carries the task id as its policyId, since several rows
    // are grouped under it.
    const QJsonObject send = svc.outboundPolicyForApproval(tenant, "task.send", "T-77", QJsonObject{});
    EXPECT_EQ(send.value("policyId").toString(), QStringLiteral("T-77"));
    ASSERT_EQ(send.value("rows").toArray().size(), 2);
    const QJsonObject first = send.value("rows").toArray().at(0).toObject();
    EXPECT_EQ(first.value("fileId").toString(), QStringLiteral("f1"));
    EXPECT_EQ(first.value("extractCountLimit").toInt(), 2);
    // Requires the member to be present with a JSON null: for a missing member QJsonValue is
    // undefined and isNull() returns false.
    EXPECT_TRUE(first.value("validUntil").isNull());
    // The policyId in the payload decides for an extract, as the target id "other" matches no
    // stored policy.
    const QJsonObject extract =
        svc.outboundPolicyForApproval(tenant, "file.extract", "other", QJsonObject{{"policyId", "P3"}});
    EXPECT_EQ(extract.value("policyId").toString(), QStringLiteral("P3"));
    EXPECT_EQ(extract.value("rows").toArray().size(), 1);
    EXPECT_TRUE(svc.outboundPolicyForApproval(tenant, "file.extract", "P9", QJsonObject{}).isEmpty());
    // P1 does exist, so the empty answer comes from the approval type: group creation has no
    // outbound policy.
    EXPECT_TRUE(svc.outboundPolicyForApproval(tenant, "group.create", "P1", QJsonObject{}).isEmpty());
}

} // namespace
