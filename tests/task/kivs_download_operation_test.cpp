// Download operations on a real database: reuse within a slot, generations, guarded updates that
// refuse a row that moved on, cancellation, authorisation and the clean-up of old generations.
#include "task/kivs_download_operation.h"
#include "task/kivs_task_fixture.h"

namespace {

// Fixture with one user and one default key. create() and sync() wrap the service calls and check
// that they succeed, so the tests can concentrate on the returned operation.
class DownloadOperations : public kivstasktest::TaskDb {
public:
    void SetUp() override
    {
        // The base comes first: tenant, cfg and the database used below belong to it.
        TaskDb::SetUp();
        user = addUser("bob");
        // Positional initialisation, so the values must follow the order in which the key's
        // members are declared.
        key = {"sess-1", tenant, "corp-a", cfg.nodeId, user, "T1", "F000001", "web"};
    }
    // A new service object for each call, so what carries over between calls has to be in the
    // database.
    KivsDownloadOperationService ops() const { return KivsDownloadOperationService(db()); }
    KivsDownloadOperation create(bool *reused = nullptr, const KivsDownloadOperationKey *k = nullptr)
    {
        KivsDownloadOperation op;
        QString err;
        EXPECT_TRUE(ops().createOrReuse(k ? *k : key, &op, reused, &err)) << err.toStdString();
        return op;
    }
    // Uses the fixture's own key, so it suits operations made with that key. Id and generation
    // come from the operation passed in, which may be an older copy. With errOut given, success is
    // not checked and the caller judges the error.
    KivsDownloadOperation sync(const KivsDownloadOperation &op, const QString &version, const QString &state,
                               bool terminal = false, bool retryable = false, const QString &reason = {},
                               QString *errOut = nullptr)
    {
        KivsDownloadOperation out;
        QString err;
        const bool ok = ops().syncPreparation(key, op.operationId, op.generation,
                                              {version, state, terminal, retryable, reason, "J1"}, &out, &err);
        if (errOut)
            *errOut = err;
        else
            EXPECT_TRUE(ok) << err.toStdString();
        return out;
    }
    qint64 user = 0;
    KivsDownloadOperationKey key;
};

TEST_F(DownloadOperations, ASlotHasOneActiveOperationAndNumberedGenerations)
{
    // Starts as true so that the first expectation shows that the call really wrote false.
    bool reused = true;
    const KivsDownloadOperation first = create(&reused);
    EXPECT_FALSE(reused);
    EXPECT_EQ(first.generation, 1);
    EXPECT_EQ(first.state, "checking");
    EXPECT_EQ(first.operationId.size(), 36);
    EXPECT_EQ(create(&reused).operationId, first.operationId);
    EXPECT_TRUE(reused);
    KivsDownloadOperationKey electron = key;
    electron.platform = "electron";
    EXPECT_NE(create(&reused, &electron).operationId, first.operationId);

    // Authorising ends the operation and frees the slot, so the next create() makes a new one. It
    // gets generation 2, not 3: the electron operation is numbered in its own slot.
    KivsDownloadOperation op = sync(first, "v1", "ready");
    QString err;
    ASSERT_TRUE(ops().authorize(key, op.operationId, op.generation, "v1", &op, &err)) << err.toStdString();
    EXPECT_EQ(op.state, "authorized");
    EXPECT_FALSE(op.active);
    const KivsDownloadOperation second = create(&reused);
    EXPECT_FALSE(reused);
    EXPECT_EQ(second.generation, 2);
    EXPECT_EQ(second.state, "checking");

    KivsDownloadOperation found;
    // Generation 0 matches whatever the generation is. A wrong one is refused even though
    // generation 2 exists, because it belongs to another operation id.
    EXPECT_TRUE(ops().loadOwned(key, first.operationId, 0, &found, &err));
    EXPECT_FALSE(ops().loadOwned(key, first.operationId, 2, &found, &err));
    EXPECT_EQ(err, "download_operation_not_found");
    KivsDownloadOperationKey bad = key;
    bad.platform = "ios";
    EXPECT_FALSE(ops().createOrReuse(bad, &found, nullptr, &err));
    EXPECT_EQ(err, "bad_download_operation_identity");
}

TEST_F(DownloadOperations, SyncKeepsTheFirstContentVersionAndEndsStaleOnAChange)
{
    const KivsDownloadOperation op = create();
    // The 200-character reason is cut to 128 when stored.
    KivsDownloadOperation s = sync(op, "v1", "queued", false, true, QString(200, 'r'));
    EXPECT_EQ(s.contentVersion, "v1");
    EXPECT_EQ(s.reasonCode.size(), 128);
    EXPECT_EQ(s.sharedJobId, "J1");
    const qint64 updated = s.updatedAt;
    // The same values again write nothing.
    kivstest::exec(db(), "UPDATE file_download_operation SET updated_at=1");
    s = sync(op, "v1", "queued", false, true, QString(200, 'r'));
    // The planted 1 would be replaced by the current time if the row were written. The repeated
    // reason is again 200 characters long, so it must count as equal to its stored 128.
    EXPECT_EQ(s.updatedAt, 1);
    Q_UNUSED(updated);
    // The changed version outweighs the reported state: "ready" with v2 ends as stale, and a retry
    // is allowed.
    s = sync(op, "v2", "ready");
    EXPECT_EQ(s.state, "stale");
    EXPECT_EQ(s.reasonCode, "prepared_content_changed");
    EXPECT_TRUE(s.terminal);
    EXPECT_TRUE(s.retryable);
    EXPECT_FALSE(s.active);
    // An ended operation is returned as it is.
    EXPECT_EQ(sync(op, "v1", "ready").state, "stale");
}

TEST_F(DownloadOperations, CancelAndAuthorizeOnlyMoveTheRightRows)
{
    KivsDownloadOperation op = create();
    QString err;
    KivsDownloadOperation out;
    op = sync(op, "v1", "queued");
    // Authorising needs both the ready state and the matching version. Here the state is wrong,
    // further down the version, and both give the same error.
    EXPECT_FALSE(ops().authorize(key, op.operationId, op.generation, "v1", &out, &err));
    EXPECT_EQ(err, "download_operation_stale_or_not_ready");
    op = sync(op, "v1", "ready");
    EXPECT_FALSE(ops().authorize(key, op.operationId, op.generation, "v2", &out, &err));
    EXPECT_EQ(err, "download_operation_stale_or_not_ready");
    // Still possible because the two refused authorisations left the row alone. Cancelling a
    // second time succeeds as well and changes nothing in the state.
    ASSERT_TRUE(ops().cancel(key, op.operationId, op.generation, &out, &err));
    EXPECT_EQ(out.state, "cancelled");
    EXPECT_EQ(out.reasonCode, "user_cancelled");
    ASSERT_TRUE(ops().cancel(key, op.operationId, op.generation, &out, &err));
    EXPECT_EQ(out.state, "cancelled");

    // The cancelled operation freed the slot, so this is a new one. Having ended as failed, it
    // cannot be cancelled afterwards, unlike one already cancelled.
    KivsDownloadOperation failed = create();
    failed = sync(failed, "v1", "failed", true, false, "forbidden");
    EXPECT_FALSE(ops().cancel(key, failed.operationId, failed.generation, &out, &err));
    EXPECT_EQ(err, "download_operation_terminal");
    EXPECT_FALSE(ops().cancel(key, "nope", 0, &out, &err));
    EXPECT_EQ(err, "download_operation_not_found");
    // Another user of the same session key cannot read the operation.
    KivsDownloadOperationKey other = key;
    // Just the user differs; session, tenant and task stay the same.
    other.userId = user + 1;
    EXPECT_FALSE(ops().loadOwned(other, failed.operationId, 0, &out, &err));
}

TEST_F(DownloadOperations, CleanupKeepsTwentyNewerGenerationsAndAgesOutOldOnes)
{
    // Ending each operation as terminal makes the next create() count up instead of reusing it,
    // which gives generations 1 to 25.
    for (int g = 1; g <= 25; ++g) {
        const KivsDownloadOperation op = create();
        sync(op, "v", "failed", true);
    }
    const KivsDownloadOperation active = create();
    EXPECT_EQ(active.generation, 26);
    // The creation above removed generations with at least 20 newer ones (1..5 before 26 existed).
    EXPECT_EQ(count("SELECT MIN(generation) FROM file_download_operation WHERE platform='web'"), 6);
    // With 26 active, the next creation also removes generation 6 (it has 20 newer rows).
    create();
    // Generation 26 was still active, so create() reused it and the clean-up ran all the same.
    // Generation 7 stays, having 19 newer rows (8 to 26).
    EXPECT_EQ(count("SELECT MIN(generation) FROM file_download_operation WHERE platform='web'"), 7);
    QString err;
    // With 0 as the time limit no row is old enough, and generation 7 is still one short of 20
    // newer rows, so nothing goes.
    ASSERT_TRUE(ops().cleanup(0, 20, &err));
    EXPECT_EQ(count("SELECT MIN(generation) FROM file_download_operation WHERE platform='web'"), 7);
    // Ended rows now lie before the limit of 100 and are removed although they are among the
    // newest 20. The active row keeps its recent time and remains.
    kivstest::exec(db(), "UPDATE file_download_operation SET updated_at=1 WHERE active=0");
    ASSERT_TRUE(ops().cleanup(100, 20, &err));
    EXPECT_EQ(count("SELECT COUNT(*) FROM file_download_operation WHERE platform='web'"), 1);
}

} // namespace
