// The task service frame: the locked write retry, the reservation guard and the shared helpers.
#include "content/kivs_content_leases.h"
#include "storage/kivs_storage_capacity.h"
#include "kivs_task_fixture.h"

#include <QElapsedTimer>
#include <QJsonDocument>

#include <gtest/gtest.h>

namespace {

using kivstasktest::TaskDb;

// Checks the shared task helpers by their visible results, from the locked write retry to the two
// scope guards. The retry and text helpers run on plain values with no database, the retry being
// driven by a callback that fails a scripted number of times. The guard tests use the database of
// the TaskDb fixture: they insert active rows, let guards go out of scope in an inner block, then
// read the rows back with SQL. The service a guard points to is built outside that block, because
// the guard still uses it while it is being destroyed.
TEST(TaskLockedWrite, RetriesOnlyWhileTheDatabaseIsLocked)
{
    struct Case {
        const char *name;
        QStringList failures; // the texts of the failing attempts, in order; success after them
        bool succeedsAtLast;
        int calls;
        // A lower bound alone, so a slow machine cannot fail the test while a retry that does not
        // wait does.
        qint64 minSleptMs;
        // The value "before" stands for an error text the call must leave untouched.
        QString err;
    };
    // Mixed case and a prefix show that the lock text is matched anywhere in the message and
    // regardless of case. The number in each text tells which attempt's message reaches the
    // caller.
    QStringList fourteenLocks;
    for (int i = 1; i <= 14; ++i)
        fourteenLocks << QStringLiteral("attempt %1: Database Is Locked").arg(i);
    const Case cases[] = {
        {"succeeds at once", {}, true, 1, 0, QStringLiteral("before")},
        {"constraint violation", {QStringLiteral("UNIQUE constraint failed: task.task_id")}, false, 1, 0,
         QStringLiteral("UNIQUE constraint failed: task.task_id")},
        {"busy twice, then through", {QStringLiteral("x SQLITE_BUSY"), QStringLiteral("SQLITE_BUSY again")}, true, 3,
         150, QStringLiteral("before")},
        {"locked for good", fourteenLocks, false, 14, 4750, QStringLiteral("attempt 14: Database Is Locked")},
    };
    for (const Case &c : cases) {
        int calls = 0;
        QString err = QStringLiteral("before");
        QElapsedTimer timer;
        timer.start();
        // The label must not turn up in the error: the exact comparison of err below would fail if
        // it were added.
        const bool ok = runLockedDbWriteWithRetry(
            QStringLiteral("label_not_reported"),
            [&](QString *attemptErr) {
                // Counted before the lookup, so attempt 1 reads failures.at(0). With two busy
                // texts, attempts 1 and 2 fail and attempt 3 returns succeedsAtLast.
                ++calls;
                if (calls <= c.failures.size()) {
                    *attemptErr = c.failures.at(calls - 1);
                    return false;
                }
                return c.succeedsAtLast;
            },
            &err);
        EXPECT_EQ(ok, c.succeedsAtLast) << c.name;
        // Catches a needless retry as well as a missing one: the constraint violation must stop
        // after 1 call, the permanent lock after 14.
        EXPECT_EQ(calls, c.calls) << c.name;
        // After busy, busy, success the text is still "before", so messages of attempts that were
        // overcome do not reach the caller.
        EXPECT_EQ(err, c.err) << c.name;
        EXPECT_GE(timer.elapsed(), c.minSleptMs) << c.name;
    }
}

TEST(TaskHelpers, SharedHelpersFollowTheirRules)
{
    const QString hex64 = QString(64, QLatin1Char('a'));
    EXPECT_TRUE(isLowerHexSha256(hex64));
    EXPECT_TRUE(isLowerHexSha256(QStringLiteral("0123456789abcdef").repeated(4)));
    EXPECT_FALSE(isLowerHexSha256(QString(63, QLatin1Char('a'))));
    EXPECT_FALSE(isLowerHexSha256(QString(65, QLatin1Char('a'))));
    // This and the next value have the right length of 64, so it is the capital letter and the
    // blank that are refused; the helper neither folds case nor trims.
    EXPECT_FALSE(isLowerHexSha256(QString(63, QLatin1Char('a')) + QLatin1Char('A')));
    EXPECT_FALSE(isLowerHexSha256(QLatin1Char(' ') + QString(63, QLatin1Char('a'))));

    struct Code {
        const char *in;
        const char *out;
    };
    // The text is trimmed and cut at its first colon, but a colon in first place cuts nothing,
    // since that would leave an empty code.
    for (const Code &c : {Code{"  merge_open_chunk_failed:/data/x: no such file ", "merge_open_chunk_failed"},
                          Code{":leading colon ", ":leading colon"}, Code{" plain ", "plain"}, Code{"", ""}}) {
        EXPECT_EQ(baseErrorCode(QLatin1String(c.in)), QLatin1String(c.out)) << c.in;
    }

    const QJsonObject o = kivstest::obj(
        R"({"twelve":"12","num":12.6,"neg":-2.5,"t":true,"f":false,"obj":{},"bad":"1k","nul":null,
            "list":["  a ","",3," b"]})");
    // A missing key and a null take the default 7. A value that is present but not usable, such as
    // {} or "1k" below, gives 0 instead.
    EXPECT_EQ(jsonInteger(o.value(QStringLiteral("missing")), 7), 7);
    EXPECT_EQ(jsonInteger(o.value(QStringLiteral("nul")), 7), 7);
    EXPECT_EQ(jsonInteger(o.value(QStringLiteral("twelve")), 7), 12);
    // Fractions are rounded, not cut: 12.6 becomes 13.
    EXPECT_EQ(jsonInteger(o.value(QStringLiteral("num")), 7), 13);
    EXPECT_EQ(jsonInteger(o.value(QStringLiteral("t")), 7), 1);
    EXPECT_EQ(jsonInteger(o.value(QStringLiteral("f")), 7), 0);
    EXPECT_EQ(jsonInteger(o.value(QStringLiteral("obj")), 7), 0);
    EXPECT_EQ(jsonInteger(o.value(QStringLiteral("bad")), 7), 0);
    // Entries are trimmed, and blank strings and non-strings are dropped, so five entries leave
    // "a" and "b".
    EXPECT_EQ(stringArray(o, QStringLiteral("list")), (QJsonArray{QStringLiteral("a"), QStringLiteral("b")}));
    EXPECT_TRUE(stringArray(o, QStringLiteral("twelve")).isEmpty());

    EXPECT_EQ(kivsWorkspaceInactiveErrCode(QStringLiteral("closed")), QStringLiteral("workspace_closed"));
    EXPECT_EQ(kivsWorkspaceInactiveErrCode(QStringLiteral("pending")), QStringLiteral("workspace_not_active"));
    EXPECT_EQ(b64(QByteArray("ab")), QStringLiteral("YWI="));

    // The code is recognised with a detail after the colon, and in the next line with blanks
    // around it.
    EXPECT_TRUE(isPermanentApprovalWorkflowError(QStringLiteral("missing_approver:level 2")));
    EXPECT_TRUE(isPermanentApprovalWorkflowError(QStringLiteral(" bad_approval_policy_level ")));
    EXPECT_TRUE(isPermanentApprovalWorkflowError(QStringLiteral("approval_approver_unavailable")));
    EXPECT_TRUE(isPermanentApprovalWorkflowError(QStringLiteral("approval_level_title_missing")));
    EXPECT_TRUE(isPermanentApprovalWorkflowError(QStringLiteral("approval_department_leader_ambiguous")));
    EXPECT_FALSE(isPermanentApprovalWorkflowError(QStringLiteral("send_task_files_not_finalized")));
    // A failed database read may pass on a later attempt, so it must not count as permanent,
    // although its code also begins with "approval_".
    EXPECT_FALSE(isPermanentApprovalWorkflowError(QStringLiteral("approval_link_check_failed:disk I/O error")));
    EXPECT_FALSE(isPermanentApprovalWorkflowError(QString()));
}

TEST(TaskHelpers, DisplayTextsOfPeopleAndRecipients)
{
    EXPECT_EQ(userDisplayText(QStringLiteral(" bob "), QStringLiteral(" 鲍勃 ")), QStringLiteral("鲍勃（bob）"));
    EXPECT_EQ(userDisplayText(QStringLiteral("bob"), QString()), QStringLiteral("bob"));
    EXPECT_EQ(userDisplayText(QString(), QStringLiteral("鲍勃")), QStringLiteral("鲍勃"));
    // A display name equal to the username is not repeated in brackets.
    EXPECT_EQ(userDisplayText(QStringLiteral("bob"), QStringLiteral("bob")), QStringLiteral("bob"));

    EXPECT_EQ(receiverAddress(QStringLiteral("user"), QString(), QStringLiteral("bob"), QStringLiteral("n1")),
              QStringLiteral("bob@n1"));
    EXPECT_EQ(receiverAddress(QStringLiteral("user"), QString(), QStringLiteral("bob"), QString()), QStringLiteral("bob"));
    // The node is appended for the type "user" but not for "email"; an explicit address, as in the
    // next check, wins over both parts.
    EXPECT_EQ(receiverAddress(QStringLiteral("email"), QString(), QStringLiteral("bob"), QStringLiteral("n1")),
              QStringLiteral("bob"));
    EXPECT_EQ(receiverAddress(QStringLiteral("user"), QStringLiteral("x@y"), QStringLiteral("bob"), QStringLiteral("n1")),
              QStringLiteral("x@y"));

    // The entries lose one field after another, so the text falls back from displayText to
    // dstAddress to username. The blank displayText of the second entry counts as missing.
    const QJsonArray recipients{
        QJsonObject{{"displayText", " 甲 "}, {"dstAddress", "a@n"}, {"username", "a"}},
        QJsonObject{{"displayText", " "}, {"dstAddress", "b@n"}, {"username", "b"}},
        QJsonObject{{"username", "c"}},
    };
    EXPECT_EQ(recipientSummaryText(recipients), QStringLiteral("甲、b@n、c"));
}

// Gives the guard tests a suite name of their own on top of the TaskDb database and row helpers.
class TaskGuards : public TaskDb {};

TEST_F(TaskGuards, ReservationGuardReleasesOnlyWhenArmed)
{
    addReservation(QStringLiteral("R-armed"), QStringLiteral("t1"));
    addReservation(QStringLiteral("R-dismissed"), QStringLiteral("t2"));
    KivsStorageCapacity capacity(cfg, db());
    {
        KivsReservationReleaseGuard armed(&capacity, QStringLiteral("R-armed"));
        KivsReservationReleaseGuard dismissed(&capacity, QStringLiteral("R-dismissed"));
        dismissed.dismiss();
        KivsReservationReleaseGuard empty(&capacity, QString());
        // Names an existing active row on purpose: the state check on R-dismissed below also
        // proves that a guard without a service changes nothing.
        KivsReservationReleaseGuard noService(nullptr, QStringLiteral("R-dismissed"));
    }
    // In SQL a NULL in any part makes the whole joined text NULL, so this one comparison also
    // proves that a reason was written.
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason || '/' || reserved_bytes FROM "
                                   "storage_reservation WHERE reservation_id='R-armed'"))
                  .toString(),
              QStringLiteral("released/operation_rolled_back/0"));
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM storage_reservation WHERE reservation_id='R-dismissed'")).toString(),
              QStringLiteral("active"));
}

TEST_F(TaskGuards, LeaseGuardReleasesItsLeaseUnlessDisarmed)
{
    // Both leases run for another hour, so a change of state comes from a guard and not from
    // expiry.
    for (const char *id : {"L-held", "L-disarmed"})
        insert(QStringLiteral("processing_lease"),
               {{"lease_id", QLatin1String(id)}, {"content_object_id", 1}, {"corp_id", QStringLiteral("corp-a")},
                {"tenant_id", tenant}, {"lease_type", QStringLiteral("finalize")}, {"state", "active"},
                {"expires_at", now() + 3600}, {"created_at", now()}, {"updated_at", now()}});
    const KivsContentLeases ledger(db());
    {
        KivsProcessingLeaseGuard held(&ledger, QStringLiteral("L-held"));
        KivsProcessingLeaseGuard disarmed(&ledger, QStringLiteral("L-disarmed"));
        // leaseId() gives access to the guard's own id, and emptying it is what disarms the guard.
        // Code that hands a lease on can use the same step to keep it active.
        disarmed.leaseId().clear();
        KivsProcessingLeaseGuard noService(nullptr, QStringLiteral("L-disarmed"));
    }
    EXPECT_EQ(value(QStringLiteral("SELECT state || '/' || release_reason FROM processing_lease WHERE lease_id='L-held'"))
                  .toString(),
              QStringLiteral("released/scope_finished"));
    EXPECT_EQ(value(QStringLiteral("SELECT state FROM processing_lease WHERE lease_id='L-disarmed'")).toString(),
              QStringLiteral("active"));
}

} // namespace
