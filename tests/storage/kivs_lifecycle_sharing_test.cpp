// Share policy, workspace and library file transitions.
#include "kivs_lifecycle_fixture.h"

#include <QMutex>

#include <functional>
#include <utility>
#include <vector>

using namespace kivslifecycletest;

namespace {

// Records the download entries the transitions revoke.
class SharingTransitions : public LifecycleDb {
public:
    void SetUp() override
    {
        // The base fixture comes first because it opens the database.
        LifecycleDb::SetUp();
        // The hook is set through a free function and is not tied to one service object, while the
        // lambda holds a pointer to this fixture. TearDown must therefore replace it before the
        // fixture is destroyed, or a later transition would call into freed memory.
        kivsSetLifecycleDownloadEntryRevoker([this](qint64 tenant, const QString &entry) {
            // The lock keeps the list intact should transitions on several threads report entries
            // at the same time.
            QMutexLocker lock(&m_mutex);
            revoked.emplace_back(tenant, entry);
        });
    }
    void TearDown() override { kivsSetLifecycleDownloadEntryRevoker({}); }

    qint64 addPolicy(const QString &policyId, const char *status, const QVariantMap &over = {})
    {
        // The defaults describe a policy of tenant 7. The caller chooses the status, and over can
        // replace any default or add columns such as revoked_at.
        QVariantMap v{{"tenant_id", 7}, {"policy_id", policyId}, {"task_id", "__library__"}, {"approval_status", status}};
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            v[it.key()] = it.value();
        return insert(QStringLiteral("file_outbound_policy"), v);
    }
    qint64 addReference(const char *type, const QString &key, const QVariantMap &over = {})
    {
        // References start active and point to content object 1, the one the base fixture creates.
        // Cases that need an inactive or foreign row override these values.
        QVariantMap v{{"content_object_id", 1}, {"tenant_id", 7}, {"reference_type", type}, {"reference_key", key}, {"active", 1}};
        for (auto it = over.cbegin(); it != over.cend(); ++it)
            v[it.key()] = it.value();
        return insert(QStringLiteral("content_reference"), v);
    }

    // Entries stay in the order of the calls, so a test can check the sequence as well as the set.
    // Cases that share one database must clear it between runs.
    std::vector<std::pair<qint64, QString>> revoked;

private:
    QMutex m_mutex;
};

using PolicyOp = std::function<bool(const KivsLifecycleService &, const QString &policyId, QString *)>;

} // namespace

TEST_F(SharingTransitions, PolicyTransitionsFromEachApprovalStatus)
{
    // The lambdas fix tenant 7 and time 100, so any timestamp of 100 found later was written by
    // the transition under test.
    const PolicyOp activate = [](const KivsLifecycleService &s, const QString &p, QString *e) { return s.activateFileExtractPolicy(7, p, 100, e); };
    const PolicyOp reject = [](const KivsLifecycleService &s, const QString &p, QString *e) { return s.rejectFileExtractPolicy(7, p, 100, e); };
    const PolicyOp cancel = [](const KivsLifecycleService &s, const QString &p, QString *e) { return s.cancelFileExtractPolicy(7, p, 100, e); };
    // A null conflict marks a case that must succeed, and only then is the target status read.
    // revokedBefore separates the rules: a revoked policy can no longer be approved, yet it can
    // still be rejected or cancelled.
    const struct {
        const char *name;
        const char *from;
        bool revokedBefore;
        PolicyOp op;
        const char *conflict;
        const char *to;
    } cases[] = {
        {"approve pending", "pending", false, activate, nullptr, "approved"},
        {"approve revoked pending", "pending", true, activate, "file_extract_activate_state_conflict", nullptr},
        {"approve approved", "approved", false, activate, "file_extract_activate_state_conflict", nullptr},
        {"reject pending", "pending", false, reject, nullptr, "rejected"},
        {"reject revoked pending", "pending", true, reject, nullptr, "rejected"},
        {"reject rejected", "rejected", false, reject, "file_extract_reject_state_conflict", nullptr},
        {"reject approved", "approved", false, reject, "file_extract_reject_state_conflict", nullptr},
        {"cancel pending", "pending", false, cancel, nullptr, "canceled"},
        {"cancel revoked pending", "pending", true, cancel, nullptr, "canceled"},
        {"cancel canceled", "canceled", false, cancel, "file_extract_cancel_state_conflict", nullptr},
    };
    // All cases run in one database, so the counter gives each its own policy id and rows left by
    // earlier cases don't match.
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        revoked.clear();
        const QString policyId = QStringLiteral("EX%1").arg(++n);
        const qint64 row = addPolicy(policyId, c.from, c.revokedBefore ? QVariantMap{{"revoked_at", 40}} : QVariantMap{});
        // The key is the policy id, a colon and the file id, for example "EX4:LF1" in the fourth
        // case.
        const qint64 ref = addReference("share", policyId + QStringLiteral(":LF1"));
        // Taken after the seeds of this case, so it also covers rows left by the earlier ones.
        const QString before = snapshotAll();
        QString err;
        const bool ok = c.op(service(), policyId, &err);
        if (c.conflict) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err.toStdString(), c.conflict);
            // A refused transition must leave all listed tables as they were, and no download
            // entry may be revoked for it either.
            EXPECT_EQ(snapshotAll(), before);
            EXPECT_TRUE(revoked.empty());
            continue;
        }
        ASSERT_TRUE(ok) << err.toStdString();
        EXPECT_EQ(col("file_outbound_policy", row, "approval_status").toString().toStdString(), c.to);
        // Approval is the only target that keeps the share alive; the other two end it and must
        // cut off the content.
        const bool ends = QLatin1String(c.to) != QLatin1String("approved");
        // An ended policy loses its reference, while an approved one keeps it, since the recipient
        // still needs the content.
        EXPECT_EQ(col("content_reference", ref, "active").toInt(), ends ? 0 : 1);
        if (ends) {
            // The size is asserted first because the element accesses below would be invalid on an
            // empty list.
            ASSERT_EQ(revoked.size(), 1u);
            EXPECT_EQ(revoked[0].first, 7);
            // The entry names the policy and not its files: the fourth case expects "share:EX4".
            EXPECT_EQ(revoked[0].second, QStringLiteral("share:") + policyId);
        } else {
            EXPECT_TRUE(revoked.empty());
            EXPECT_TRUE(col("file_outbound_policy", row, "revoked_at").isNull());
        }
        if (QLatin1String(c.to) == QLatin1String("canceled")) {
            // Cancelling fills the revocation time only when it is empty. A policy revoked at 40
            // keeps 40, and one without a time gets the 100 of the call.
            EXPECT_EQ(col("file_outbound_policy", row, "revoked_at").toLongLong(), c.revokedBefore ? 40 : 100);
        }
    }
}

TEST_F(SharingTransitions, PolicyReferenceRevocationMatchesWholeIdAndReplacesReason)
{
    addPolicy(QStringLiteral("EX1"), "pending");
    // The reference already carries a reason, which the rejection must overwrite. Closing a
    // workspace and deleting a library file keep an earlier reason instead.
    const qint64 own = addReference("share", QStringLiteral("EX1:LF1"), {{"revoke_reason", "old"}});
    // "EX10" begins with "EX1", so a prefix match without the colon would wrongly catch this row.
    const qint64 longer = addReference("share", QStringLiteral("EX10:LF1"));
    // The row matches by key but is already inactive, so its time 5 and its reason must stay as
    // the record of the first revocation.
    const qint64 inactive = addReference("share", QStringLiteral("EX1:LF2"), {{"active", 0}, {"revoked_at", 5}, {"revoke_reason", "kept"}});
    // Policy ids are matched within a tenant: the same id under tenant 8 is a different policy.
    const qint64 otherTenant = addReference("share", QStringLiteral("EX1:LF3"), {{"tenant_id", 8}});
    QString err;
    ASSERT_TRUE(service().rejectFileExtractPolicy(7, QStringLiteral("EX1"), 100, &err)) << err.toStdString();
    EXPECT_EQ(col("content_reference", own, "active").toInt(), 0);
    EXPECT_EQ(col("content_reference", own, "revoke_reason").toString(), "policy_rejected");
    EXPECT_EQ(col("content_reference", longer, "active").toInt(), 1);
    EXPECT_EQ(col("content_reference", inactive, "revoked_at").toLongLong(), 5);
    EXPECT_EQ(col("content_reference", inactive, "revoke_reason").toString(), "kept");
    EXPECT_EQ(col("content_reference", otherTenant, "active").toInt(), 1);
}

TEST_F(SharingTransitions, WorkspaceTransitionsFromEachStatus)
{
    using WsOp = std::function<bool(const KivsLifecycleService &, const QString &, QString *)>;
    // As with the policies, tenant 7 and time 100 are fixed so that the expected timestamps are
    // the same in each case.
    const WsOp activate = [](const KivsLifecycleService &s, const QString &w, QString *e) { return s.activateWorkspace(7, w, 100, e); };
    const WsOp reject = [](const KivsLifecycleService &s, const QString &w, QString *e) { return s.rejectWorkspace(7, w, 100, e); };
    const WsOp cancel = [](const KivsLifecycleService &s, const QString &w, QString *e) { return s.cancelWorkspace(7, w, 100, e); };
    const WsOp close = [](const KivsLifecycleService &s, const QString &w, QString *e) { return s.closeWorkspace(7, w, 100, e); };
    // Only a pending workspace can be activated, rejected or cancelled, and only an active one can
    // be closed. The two member columns give the expected status of a member who starts as pending
    // and of one who starts as active.
    const struct {
        const char *name;
        const char *from;
        WsOp op;
        const char *conflict;
        const char *to;
        const char *pendingMemberTo;
        const char *activeMemberTo;
    } cases[] = {
        {"activate pending", "pendingApproval", activate, nullptr, "active", "active", "active"},
        {"activate active", "active", activate, "workspace_activate_state_conflict", nullptr, nullptr, nullptr},
        {"reject pending", "pendingApproval", reject, nullptr, "rejected_terminal", "removed", "removed"},
        {"reject active", "active", reject, "workspace_reject_state_conflict", nullptr, nullptr, nullptr},
        {"cancel pending", "pendingApproval", cancel, nullptr, "canceled_terminal", "removed", "removed"},
        {"cancel active", "active", cancel, "workspace_cancel_state_conflict", nullptr, nullptr, nullptr},
        {"close active", "active", close, nullptr, "closed", "pending", "removed"},
        {"close pending", "pendingApproval", close, "workspace_close_state_conflict", nullptr, nullptr, nullptr},
        {"close closed", "closed", close, "workspace_close_state_conflict", nullptr, nullptr, nullptr},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        revoked.clear();
        const QString ws = QStringLiteral("WS%1").arg(++n);
        const qint64 group = insert(QStringLiteral("project_workspace"), {{"tenant_id", 7}, {"workspace_id", ws}, {"status", c.from}});
        // One member of each kind is present in every case. Activation makes both active,
        // rejection and cancellation remove both, and closing removes the active one but leaves
        // the pending one pending.
        const qint64 pending = insert(QStringLiteral("project_workspace_member"), {{"tenant_id", 7}, {"workspace_id", ws}, {"user_id", 1}, {"status", "pending"}});
        const qint64 active = insert(QStringLiteral("project_workspace_member"), {{"tenant_id", 7}, {"workspace_id", ws}, {"user_id", 2}, {"status", "active"}});
        const qint64 res1 = insert(QStringLiteral("project_workspace_resource"), {{"tenant_id", 7}, {"workspace_id", ws}, {"resource_type", "libraryFile"}, {"file_id", "LF1"}});
        // The second resource is not a library file and has no content reference, but its download
        // entry must be revoked as well.
        const qint64 res2 = insert(QStringLiteral("project_workspace_resource"), {{"tenant_id", 7}, {"workspace_id", ws}, {"resource_type", "task"}});
        // The key joins workspace, resource row and file, so it can be built only once the
        // resource row id is known.
        const qint64 ref = addReference("group", QStringLiteral("%1:%2:LF1").arg(ws).arg(res1), {{"revoke_reason", "earlier"}});
        const QString before = snapshotAll();
        QString err;
        const bool ok = c.op(service(), ws, &err);
        if (c.conflict) {
            EXPECT_FALSE(ok);
            EXPECT_EQ(err.toStdString(), c.conflict);
            EXPECT_EQ(snapshotAll(), before);
            EXPECT_TRUE(revoked.empty());
            continue;
        }
        ASSERT_TRUE(ok) << err.toStdString();
        EXPECT_EQ(col("project_workspace", group, "status").toString().toStdString(), c.to);
        EXPECT_EQ(col("project_workspace_member", pending, "status").toString().toStdString(), c.pendingMemberTo);
        EXPECT_EQ(col("project_workspace_member", active, "status").toString().toStdString(), c.activeMemberTo);
        // Every successful target other than active ends the workspace, whether it was running or
        // still waiting for approval.
        const bool ends = QLatin1String(c.to) != QLatin1String("active");
        EXPECT_EQ(col("content_reference", ref, "active").toInt(), ends ? 0 : 1);
        // The reason was there before the transition and must survive it, even where the reference
        // is switched off.
        EXPECT_EQ(col("content_reference", ref, "revoke_reason").toString(), "earlier");
        if (ends) {
            // closed_at is set for rejected and cancelled workspaces too, not just for closed
            // ones.
            EXPECT_EQ(col("project_workspace", group, "closed_at").toLongLong(), 100);
            ASSERT_EQ(revoked.size(), 2u);
            // Entries are expected in the order the resources were inserted, and each names the
            // workspace and the resource row without the file id.
            EXPECT_EQ(revoked[0].second, QStringLiteral("group:%1:%2").arg(ws).arg(res1));
            EXPECT_EQ(revoked[1].second, QStringLiteral("group:%1:%2").arg(ws).arg(res2));
            // Ending a workspace cuts access to its resources but keeps both rows. Deleting a
            // library file, by contrast, removes the resource row that points to it.
            EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM project_workspace_resource WHERE workspace_id=?"), {ws}).toInt(), 2);
        } else {
            // Only activation reaches this branch; it records the approval time and must not
            // revoke anything.
            EXPECT_EQ(col("project_workspace", group, "approved_at").toLongLong(), 100);
            EXPECT_TRUE(revoked.empty());
        }
    }
}

TEST_F(SharingTransitions, WorkspaceReferencesMatchTheExactIdOnly)
{
    // "_" and "%" are pattern characters, and pattern matching ignores letter case: none of
    // these neighbours may lose its content when "ws_1%" closes.
    insert(QStringLiteral("project_workspace"), {{"tenant_id", 7}, {"workspace_id", "ws_1%"}, {"status", "active"}});
    const qint64 own = addReference("group", QStringLiteral("ws_1%:1:LF1"));
    const qint64 ownReasonless = addReference("group", QStringLiteral("ws_1%:2:LF2"));
    // As a pattern, "_" would match the "X" here.
    const qint64 underscore = addReference("group", QStringLiteral("wsX1%:3:LF3"));
    // As a pattern, "%" would match "abc", and the colon after it would fit too.
    const qint64 percent = addReference("group", QStringLiteral("ws_1abc:4:LF4"));
    const qint64 upper = addReference("group", QStringLiteral("WS_1%:5:LF5"));
    // The id continues with a "0" before the colon, so comparing the id without its separator
    // would wrongly match.
    const qint64 longer = addReference("group", QStringLiteral("ws_1%0:6:LF6"));
    // The key fits exactly but the type is "share", so closing a workspace must pass it by.
    const qint64 share = addReference("share", QStringLiteral("ws_1%:7:LF7"));
    QString err;
    ASSERT_TRUE(service().closeWorkspace(7, QStringLiteral("ws_1%"), 100, &err)) << err.toStdString();
    EXPECT_EQ(col("content_reference", own, "active").toInt(), 0);
    // This reference had no reason yet, so the closing supplies one. Together with the kept
    // "earlier" in the previous test, this shows that only a missing reason is filled.
    EXPECT_EQ(col("content_reference", ownReasonless, "revoke_reason").toString(), "workspace_closed");
    for (qint64 untouched : {underscore, percent, upper, longer, share})
        EXPECT_EQ(col("content_reference", untouched, "active").toInt(), 1) << "reference " << untouched;
}

TEST_F(SharingTransitions, MemberRemovalChangesOnlyAnActiveMembership)
{
    insert(QStringLiteral("project_workspace"), {{"tenant_id", 7}, {"workspace_id", "W"}, {"status", "active"}});
    const qint64 active = insert(QStringLiteral("project_workspace_member"), {{"tenant_id", 7}, {"workspace_id", "W"}, {"user_id", 5}, {"status", "active"}});
    const qint64 pending = insert(QStringLiteral("project_workspace_member"), {{"tenant_id", 7}, {"workspace_id", "W"}, {"user_id", 6}, {"status", "pending"}});
    QString err;
    ASSERT_TRUE(service().removeWorkspaceMember(7, QStringLiteral("W"), 5, 100, &err));
    EXPECT_EQ(col("project_workspace_member", active, "status").toString(), "removed");
    const QString before = snapshotAll();
    // User 5 has just been removed, 6 is pending and 99 has no membership. All three calls succeed
    // without writing, so a repeated removal does no harm, but success alone doesn't prove that
    // someone was removed.
    for (qint64 user : {5, 6, 99})
        EXPECT_TRUE(service().removeWorkspaceMember(7, QStringLiteral("W"), user, 100, &err)) << user;
    EXPECT_EQ(col("project_workspace_member", pending, "status").toString(), "pending");
    EXPECT_EQ(snapshotAll(), before);
}

namespace {

// One library file with content object 1, shared in three ways and held by its upload task.
struct LibraryScene {
    // Row ids of the library file and five policies. The first two share LF1 and are live, the
    // third was revoked earlier, the fourth shares another file and the last has an unreadable
    // scope.
    qint64 libraryRow, shareByFile, shareByScope, shareRevoked, shareOther, shareBadJson;
    // References to the same content object. The first five belong to LF1 and must go with it; the
    // last two are not tied to LF1 and must stay.
    qint64 refLibrary, refShare, refShareRevokedPolicy, refGroup, refSender, refOtherFile, refArchive;
    // Of the three artifacts only the first may become reclaimable. The other two are ruled out by
    // type and by state.
    qint64 artDurable, artArchive, artDeleting;
    qint64 groupResource;
};

} // namespace

class LibraryDeletion : public SharingTransitions {
public:
    LibraryScene scene(bool withContent = true)
    {
        LibraryScene s{};
        // Without content the column is NULL, which lets a test delete a library file that has no
        // stored object behind it.
        s.libraryRow = insert(QStringLiteral("file_library"), {{"tenant_id", 7}, {"file_id", "LF1"}, {"corp_id", "corp"},
                                                                {"status", "ready"}, {"content_object_id", withContent ? QVariant(1) : QVariant()}});
        s.shareByFile = addPolicy(QStringLiteral("EXA"), "approved", {{"file_id", "LF1"}});
        // file_id is not set to LF1 here, so the policy can be found only by reading the list in
        // its JSON scope.
        s.shareByScope = addPolicy(QStringLiteral("EXB"), "approved", {{"recipient_scope", R"({"libraryFileIds":["LF0","LF1"]})"}});
        // Revoked at 33, before the deletion at 100, so a changed time would show that the old
        // record was overwritten.
        s.shareRevoked = addPolicy(QStringLiteral("EXC"), "approved", {{"file_id", "LF1"}, {"revoked_at", 33}});
        s.shareOther = addPolicy(QStringLiteral("EXD"), "approved", {{"recipient_scope", R"({"libraryFileIds":["LF2"]})"}});
        // The broken JSON contains the text "LF1" while file_id names another file. It must not
        // count as a match, nor may it make the deletion fail.
        s.shareBadJson = addPolicy(QStringLiteral("EXE"), "approved", {{"file_id", "LF9"}, {"recipient_scope", "{not json LF1"}});
        s.groupResource = insert(QStringLiteral("project_workspace_resource"), {{"tenant_id", 7}, {"workspace_id", "W1"},
                                                                                  {"resource_type", "libraryFile"}, {"file_id", "LF1"}});
        // The destination address names the library file, and this task is the only link between
        // LF1 and the sender reference, whose key "x" says nothing about the file.
        const qint64 uploadTask = addTask({{"dst_type", "library"}, {"dst_address", "library:LF1"}, {"status", "F"}});
        s.refLibrary = addReference("library", QStringLiteral("LF1"));
        s.refShare = addReference("share", QStringLiteral("EXB:LF1"), {{"revoke_reason", "earlier"}});
        // Its policy is already revoked but the reference is still active, so searching only the
        // policies revoked by this deletion would miss it.
        s.refShareRevokedPolicy = addReference("share", QStringLiteral("EXC:LF1"));
        s.refGroup = addReference("group", QStringLiteral("W1:%1:LF1").arg(s.groupResource));
        s.refSender = addReference("sender", QStringLiteral("x"), {{"task_pk", uploadTask}});
        // Another file's share uses the same content object, so as long as this row is live the
        // content must not be released.
        s.refOtherFile = addReference("share", QStringLiteral("EXD:LF2"));
        // This reference stays active throughout. The content is released all the same, so an
        // archive reference doesn't hold it.
        s.refArchive = addReference("archive", QStringLiteral("a"));
        s.artDurable = insert(QStringLiteral("content_artifact"), {{"content_object_id", 1}, {"artifact_type", "plain"}, {"state", "durable"}});
        s.artArchive = insert(QStringLiteral("content_artifact"), {{"content_object_id", 1}, {"artifact_type", "archive"}, {"state", "durable"}});
        // Shares object and type with the first artifact but is already being deleted, so it must
        // not be set back to reclaimable.
        s.artDeleting = insert(QStringLiteral("content_artifact"), {{"content_object_id", 1}, {"artifact_type", "plain"}, {"relative_path", "b"}, {"state", "deleting"}});
        return s;
    }
};

TEST_F(LibraryDeletion, DeletesRevokesReleasesAndRecords)
{
    const LibraryScene s = scene();
    // The reference of another file keeps the content object held; drop it to see the release.
    exec(QStringLiteral("DELETE FROM content_reference WHERE id=?"), {s.refOtherFile});
    // The count starts at -1, so a call that never writes it can't pass for one that found
    // nothing.
    int count = -1;
    QString err;
    ASSERT_TRUE(service().markLibraryFileDeleted(7, QStringLiteral("LF1"), 100, &count, &err)) << err.toStdString();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(col("file_library", s.libraryRow, "status").toString(), "deleted");
    EXPECT_EQ(col("file_outbound_policy", s.shareByFile, "revoked_at").toLongLong(), 100);
    EXPECT_EQ(col("file_outbound_policy", s.shareByScope, "revoked_at").toLongLong(), 100);
    // The earlier time is kept: the deletion revokes only policies that are still live.
    EXPECT_EQ(col("file_outbound_policy", s.shareRevoked, "revoked_at").toLongLong(), 33);
    EXPECT_TRUE(col("file_outbound_policy", s.shareOther, "revoked_at").isNull());
    EXPECT_TRUE(col("file_outbound_policy", s.shareBadJson, "revoked_at").isNull());
    for (qint64 ref : {s.refLibrary, s.refShare, s.refShareRevokedPolicy, s.refGroup, s.refSender})
        EXPECT_EQ(col("content_reference", ref, "active").toInt(), 0) << "reference " << ref;
    EXPECT_EQ(col("content_reference", s.refLibrary, "revoke_reason").toString(), "library_file_deleted");
    // A reference that already has a reason keeps it, while the library reference above had none
    // and gets the deletion's own.
    EXPECT_EQ(col("content_reference", s.refShare, "revoke_reason").toString(), "earlier");
    EXPECT_EQ(col("content_reference", s.refArchive, "active").toInt(), 1);
    EXPECT_EQ(col("content_artifact", s.artDurable, "state").toString(), "reclaimable");
    EXPECT_EQ(col("content_artifact", s.artDurable, "version").toInt(), 2);
    EXPECT_EQ(col("content_artifact", s.artArchive, "state").toString(), "durable");
    EXPECT_EQ(col("content_artifact", s.artDeleting, "state").toString(), "deleting");
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM project_workspace_resource")).toInt(), 0);
    // In SQLite, joining with || gives NULL as soon as one part is NULL, so a missing field breaks
    // the whole comparison and can't go unnoticed.
    EXPECT_EQ(value(QStringLiteral("SELECT event_type || '|' || from_state || '|' || to_state || '|' || reason_code || '|' || corp_id"
                                   " FROM file_library_event")).toString(),
              "file_library.deleted|ready|deleted|user_delete|corp");

    // Again: nothing to delete, count 0, nothing written.
    const QString before = snapshotAll();
    // A second call is a success with count 0. Callers can repeat a deletion, and the count tells
    // them whether this call did the work.
    ASSERT_TRUE(service().markLibraryFileDeleted(7, QStringLiteral("LF1"), 100, &count, &err));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(snapshotAll(), before);
}

TEST_F(LibraryDeletion, ContentStaysWhileSomethingElseHoldsIt)
{
    const struct {
        const char *name;
        // The function receives the fixture and the row ids of the current scene, so each case can
        // alter the rows just before the deletion.
        std::function<void(LibraryDeletion &, const LibraryScene &)> hold;
        bool released;
    } cases[] = {
        {"another file's live reference", [](LibraryDeletion &, const LibraryScene &) {}, false},
        {"expired reference", [](LibraryDeletion &t, const LibraryScene &s) {
             // The deletion runs at time 100, so an expiry of 50 is past and the reference no
             // longer holds the content, even though it is still marked active.
             t.exec(QStringLiteral("UPDATE content_reference SET expires_at=50 WHERE id=?"), {s.refOtherFile}); }, true},
        {"lease on the whole object", [](LibraryDeletion &t, const LibraryScene &s) {
             // The other file's reference is removed first, as it would hold the content by itself
             // and hide what the lease does.
             t.exec(QStringLiteral("DELETE FROM content_reference WHERE id=?"), {s.refOtherFile});
             t.insert(QStringLiteral("processing_lease"), {{"content_object_id", 1}, {"state", "active"}, {"expires_at", 500}}); }, false},
        {"lease without expiry", [](LibraryDeletion &t, const LibraryScene &s) {
             t.exec(QStringLiteral("DELETE FROM content_reference WHERE id=?"), {s.refOtherFile});
             // No expiry means that the lease never runs out. It must be read as a hold, not as a
             // lease that has already ended.
             t.insert(QStringLiteral("processing_lease"), {{"content_object_id", 1}, {"state", "active"}}); }, false},
        {"expired lease", [](LibraryDeletion &t, const LibraryScene &s) {
             t.exec(QStringLiteral("DELETE FROM content_reference WHERE id=?"), {s.refOtherFile});
             // Marked active but expired at 50, so it holds nothing at time 100. The state alone
             // doesn't decide.
             t.insert(QStringLiteral("processing_lease"), {{"content_object_id", 1}, {"state", "active"}, {"expires_at", 50}}); }, true},
        {"lease on another artifact", [](LibraryDeletion &t, const LibraryScene &s) {
             t.exec(QStringLiteral("DELETE FROM content_reference WHERE id=?"), {s.refOtherFile});
             // The lease is valid until 500 but names the archive artifact, so the plain one is
             // free. A lease without an artifact covers the whole object.
             t.insert(QStringLiteral("processing_lease"), {{"content_object_id", 1}, {"artifact_id", s.artArchive}, {"state", "active"}, {"expires_at", 500}}); }, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // The scene uses fixed ids such as LF1 and EXA, so rows of the previous case would collide
        // or act as extra holds. Tasks can stay because the counter gives each a new id.
        for (const char *t : {"file_library", "file_outbound_policy", "content_reference", "content_artifact", "processing_lease",
                              "project_workspace_resource", "file_library_event"})
            exec(QStringLiteral("DELETE FROM %1").arg(QLatin1String(t)));
        const LibraryScene s = scene();
        c.hold(*this, s);
        int count = 0;
        QString err;
        ASSERT_TRUE(service().markLibraryFileDeleted(7, QStringLiteral("LF1"), 100, &count, &err)) << err.toStdString();
        // Only the artifact's state depends on the hold. The library file itself is deleted in
        // every case.
        EXPECT_EQ(col("content_artifact", s.artDurable, "state").toString(), c.released ? "reclaimable" : "durable");
    }
}

TEST_F(LibraryDeletion, MissingOtherTenantOrNoContent)
{
    // The file has no content object here, though the scene still adds references for object 1
    // that name LF1.
    const LibraryScene s = scene(false);
    const QString before = snapshotAll();
    int count = -1;
    QString err;
    // The file id exists but under tenant 7. A call for tenant 8 must treat it as absent: success,
    // count 0 and no change.
    ASSERT_TRUE(service().markLibraryFileDeleted(8, QStringLiteral("LF1"), 100, &count, &err));
    EXPECT_EQ(count, 0);
    ASSERT_TRUE(service().markLibraryFileDeleted(7, QStringLiteral("LF404"), 100, &count, &err));
    EXPECT_EQ(count, 0);
    EXPECT_EQ(snapshotAll(), before);

    ASSERT_TRUE(service().markLibraryFileDeleted(7, QStringLiteral("LF1"), 100, &count, &err)) << err.toStdString();
    EXPECT_EQ(count, 1);
    EXPECT_EQ(col("file_outbound_policy", s.shareByFile, "revoked_at").toLongLong(), 100);
    // References are released through the file's content object. Without one there is nothing to
    // go by, so even the reference keyed LF1 stays active, while shares are still revoked and the
    // event is written.
    EXPECT_EQ(col("content_reference", s.refLibrary, "active").toInt(), 1) << "no content object: references untouched";
    EXPECT_EQ(value(QStringLiteral("SELECT COUNT(*) FROM file_library_event")).toInt(), 1);
}

TEST_F(LibraryDeletion, FailedEventInsertUndoesEverything)
{
    scene();
    // Refusing the event makes the deletion fail at a required step. A file must not be deleted
    // without its record.
    exec(QStringLiteral("CREATE TRIGGER refuse_event BEFORE INSERT ON file_library_event"
                        " BEGIN SELECT RAISE(ABORT, 'event refused'); END"));
    const QString before = snapshotAll();
    int count = 0;
    QString err;
    EXPECT_FALSE(service().markLibraryFileDeleted(7, QStringLiteral("LF1"), 100, &count, &err));
    EXPECT_TRUE(err.startsWith(QLatin1String("file_library_event_insert_failed:"))) << err.toStdString();
    // The comparison covers policies, references, artifacts and workspace resources as well as the
    // file, so no part of the deletion may outlive the failure.
    EXPECT_EQ(snapshotAll(), before);
}
