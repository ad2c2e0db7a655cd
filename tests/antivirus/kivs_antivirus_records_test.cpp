// Scan records: claims, the move to scanning, lease renewal, expiry and takeover between two
// connections and two lease owners, the terminal write and the rules that decide what a verdict
// is stored as.
#include "kivs_antivirus_fixture.h"

#include "base/kivs_ids.h"

#include <QCryptographicHash>
#include <QRegularExpression>

#include <atomic>
#include <functional>
#include <thread>

using namespace kivsantivirus;
using kivsavtest::ScanRecordDb;

namespace {

// Checks the store of scan attempts through its database rows, with the fixture's `now` as a clock
// that the tests move by hand. An attempt is claimed as pending, marked scanning, renewed while it
// runs and closed by one terminal write, and these steps succeed only for the lease owner while
// the lease lasts. Both nodes' stores work on the same table, so a claim from one sees, blocks on
// or closes an attempt of the other. The verdict tests go through `record` or a claim and finish
// pair, and compare the returned result with the stored row. The ScanPolicy tests at the end need
// no database: they fix the lease length, policy fingerprint, owner id and version evidence that
// the rows depend on.
const QString kSha = QStringLiteral("ab12cd34ab12cd34ab12cd34ab12cd34ab12cd34ab12cd34ab12cd34ab12cd34");

TEST_F(ScanRecordDb, ClaimWritesAPendingAttemptUnderThisProcessLease)
{
    // Status is left at its default here. The claim reports that default as `requestedResult`
    // "error", while the row itself is pending.
    KivsAntivirusScanResult requested;
    requested.engineVersion = QStringLiteral("1.4.6");
    // Zero means the date is not known: the column becomes NULL and the details get no
    // `signatureDatabaseUpdatedAt` key, so a reader never takes it for a real time of 0.
    requested.signatureDatabaseUpdatedAt = 0;
    requested.details = QJsonObject{{"contentSize", 10}};
    qint64 id = 0;
    QString err;
    KivsAntivirusScanResult claimed;
    // Ids of 0 and empty strings in the target are stored as NULL, which the checks on `task_pk`,
    // `material_id` and `storage_key` rely on. The hash goes in as upper case to show that the
    // store lowers it.
    ASSERT_TRUE(nodeA().claimScan({QStringLiteral("corp7"), 7, QStringLiteral("task_file"), QStringLiteral("41"), 0, 0,
                                   QString(), QString(), QStringLiteral("a.txt"), 10, kSha.toUpper(),
                                   QStringLiteral("system"), QStringLiteral("T1:F000001")},
                                  requested, &id, &err, &claimed))
        << err.toStdString();
    ASSERT_GT(id, 0);
    const QVariantMap r = row(id);
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("pending"));
    EXPECT_EQ(r.value("sha256").toString(), kSha);  // stored in lower case
    EXPECT_EQ(r.value("tenant_id").toLongLong(), 7);
    EXPECT_TRUE(r.value("task_pk").isNull());
    EXPECT_TRUE(r.value("material_id").isNull());
    EXPECT_TRUE(r.value("storage_key").isNull());
    EXPECT_TRUE(r.value("signature").isNull());
    EXPECT_TRUE(r.value("scan_finished_at").isNull());
    EXPECT_TRUE(r.value("signature_version").isNull());
    EXPECT_TRUE(r.value("signature_db_updated_at").isNull());
    EXPECT_EQ(r.value("engine_version").toString(), QStringLiteral("1.4.6"));
    EXPECT_EQ(r.value("scan_started_at").toLongLong(), now);
    // The 300 seconds are the shortest lease `scanLeaseSeconds` gives, used for timeouts up to
    // 90000 ms.
    EXPECT_EQ(r.value("lease_expires_at").toLongLong(), now + 300);
    EXPECT_EQ(r.value("lease_owner").toString(), nodeA().leaseOwnerId());
    EXPECT_EQ(r.value("executor_process_id").toString(), nodeA().leaseOwnerId());
    EXPECT_EQ(r.value("executor_node_id").toString(), QStringLiteral("node-a"));
    EXPECT_EQ(r.value("policy_fingerprint").toString(), runtimePolicyFingerprint(cfg.antivirus));
    EXPECT_EQ(r.value("attempt_no").toInt(), 1);
    EXPECT_EQ(r.value("retry_count").toInt(), 0);
    EXPECT_TRUE(r.value("previous_scan_id").isNull());
    EXPECT_EQ(r.value("actor_id").toString(), QStringLiteral("T1:F000001"));
    EXPECT_EQ(r.value("scan_mode").toString(), QStringLiteral("localSocket"));
    // A pending row already carries the error reason, so an attempt that is never finished cannot
    // be read as a good verdict.
    EXPECT_EQ(r.value("reason_code").toString(), QStringLiteral("virus_scan_error"));
    const QJsonObject details = detailsOf(r);
    EXPECT_EQ(details.value("canonicalResult").toString(), QStringLiteral("pending"));
    EXPECT_EQ(details.value("requestedResult").toString(), QStringLiteral("error"));
    EXPECT_EQ(details.value("contentSize").toInt(), 10);
    EXPECT_EQ(details.value("actorId").toString(), QStringLiteral("T1:F000001"));
    EXPECT_FALSE(details.contains("signatureDatabaseUpdatedAt"));
    // The returned result describes the requested outcome, not the row: it says "error" although
    // the stored status is pending. Code that needs the attempt's state has to read the row.
    EXPECT_EQ(claimed.status, QStringLiteral("error"));
    EXPECT_EQ(claimed.actorId, QStringLiteral("T1:F000001"));
}

TEST_F(ScanRecordDb, ScanningRenewalAndOneTerminalWrite)
{
    // Times in this test: claimed at 0 with a lease to 300, marked at 10 with the lease still at
    // 300, renewed at 110 to 410, finished at 110.
    const KivsScanRecordStore a = nodeA();
    qint64 id = 0;
    QString err;
    ASSERT_TRUE(claim(a, kSha, 10, &id, &err)) << err.toStdString();
    now += 10;
    ASSERT_TRUE(a.markScanScanning(id, &err)) << err.toStdString();
    EXPECT_EQ(row(id).value("status").toString(), QStringLiteral("scanning"));
    EXPECT_EQ(row(id).value("lease_expires_at").toLongLong(), kStart + 300);  // marking moves no lease
    // Marking works only from pending. A second call finds the row already scanning and gets the
    // same error as a lost lease, so callers cannot tell the two apart by the code.
    EXPECT_FALSE(a.markScanScanning(id, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));

    now += 100;
    ASSERT_TRUE(a.renewScanLease(id, &err)) << err.toStdString();
    EXPECT_EQ(row(id).value("lease_expires_at").toLongLong(), now + 300);

    KivsAntivirusScanResult result;
    result.status = QStringLiteral("clean");
    result.engineVersion = QStringLiteral("1.4.6");
    result.signatureVersion = QStringLiteral("1");
    result.signatureDatabaseUpdatedAt = 1234;
    result.details = QJsonObject{{"scanner", "clamd"}};
    // The same object is input and output, so after the call `result` holds what was stored, with
    // the reason codes filled in from the status.
    ASSERT_TRUE(a.finishScan(id, result, &err, &result)) << err.toStdString();
    EXPECT_EQ(result.publicReasonCode, QStringLiteral("virus_scan_clean"));
    const QVariantMap r = row(id);
    EXPECT_EQ(r.value("status").toString(), QStringLiteral("clean"));
    EXPECT_EQ(r.value("reason_code").toString(), QStringLiteral("virus_scan_clean"));
    EXPECT_EQ(r.value("safe_user_reason").toString(), QStringLiteral("virus_scan_clean"));
    EXPECT_EQ(r.value("admin_reason_code").toString(), QStringLiteral("virus_scan_clean"));
    EXPECT_EQ(r.value("signature_db_updated_at").toLongLong(), 1234);
    // A finished attempt holds no lease. Clearing the column keeps the row from being taken for a
    // live or an expired attempt later.
    EXPECT_TRUE(r.value("lease_expires_at").isNull());
    EXPECT_EQ(r.value("scan_finished_at").toLongLong(), now);
    // The whole object is compared, so one key more or less fails the test. There is no
    // `requestedResult` or `actorId` key here: the terminal details take the place of the claim's
    // details instead of being merged into them.
    EXPECT_EQ(detailsOf(r), (QJsonObject{{"scanner", "clamd"},
                                         {"canonicalResult", "clean"},
                                         {"publicReasonCode", "virus_scan_clean"},
                                         {"adminReasonCode", "virus_scan_clean"},
                                         {"provider", "clamav"},
                                         {"mode", "localSocket"},
                                         {"policyFingerprint", runtimePolicyFingerprint(cfg.antivirus)},
                                         {"executorNodeId", "node-a"},
                                         {"executorProcessId", a.leaseOwnerId()}}));

    // A terminal row is never written again.
    for (const auto &step : {std::function<bool()>([&] { return a.finishScan(id, result, &err); }),
                             std::function<bool()>([&] { return a.renewScanLease(id, &err); })}) {
        // Both steps expect the same text, so without clearing it an error left by the previous
        // step could satisfy the check.
        err.clear();
        EXPECT_FALSE(step());
        EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
    }
    // An id that cannot belong to a row gets its own error, which lets a caller that never
    // obtained an id tell this from a lease that was lost.
    for (const qint64 bad : {qint64(0), qint64(-3)}) {
        EXPECT_FALSE(a.markScanScanning(bad, &err));
        EXPECT_EQ(err, QStringLiteral("antivirus_scan_bad_id"));
        EXPECT_FALSE(a.renewScanLease(bad, &err));
        EXPECT_EQ(err, QStringLiteral("antivirus_scan_bad_id"));
        EXPECT_FALSE(a.finishScan(bad, result, &err));
        EXPECT_EQ(err, QStringLiteral("antivirus_scan_bad_id"));
    }
}

TEST_F(ScanRecordDb, LiveAttemptBlocksTheSameContentFromAnyConnection)
{
    qint64 id = 0;
    qint64 other = 0;
    QString err;
    ASSERT_TRUE(claim(nodeA(), kSha, 10, &id, &err)) << err.toStdString();

    // The same content (any letter case of its hash) from the other node's connection.
    EXPECT_FALSE(claim(nodeB(), kSha.toUpper(), 10, &other, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_active_attempt"));
    // The refused claim must not leave a row behind, or it would become the newest attempt of the
    // target.
    EXPECT_EQ(count(), 1);

    // Other content of the same target goes ahead and leaves the live attempt alone.
    ASSERT_TRUE(claim(nodeB(), kSha, 11, &other, &err)) << err.toStdString();
    // Blocking goes by content, but numbering goes by target. Size 11 is other content, so the
    // claim is allowed, yet it becomes attempt 2 and points back to the live attempt 1.
    EXPECT_EQ(row(other).value("attempt_no").toInt(), 2);
    EXPECT_EQ(row(other).value("previous_scan_id").toLongLong(), id);
    EXPECT_EQ(row(id).value("status").toString(), QStringLiteral("pending"));

    // Nobody but the owner moves an attempt, even while its lease lasts.
    const KivsScanRecordStore b = nodeB();
    KivsAntivirusScanResult clean;
    clean.status = QStringLiteral("clean");
    // All three steps check the owner as well as the time. The clock has not moved since the
    // claim, so the lease is still good and only the foreign owner can be the cause of the
    // refusal.
    for (const auto &step : {std::function<bool()>([&] { return b.markScanScanning(id, &err); }),
                             std::function<bool()>([&] { return b.renewScanLease(id, &err); }),
                             std::function<bool()>([&] { return b.finishScan(id, clean, &err); })}) {
        err.clear();
        EXPECT_FALSE(step());
        EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
    }
    EXPECT_EQ(row(id).value("status").toString(), QStringLiteral("pending"));
}

TEST_F(ScanRecordDb, EndedLeaseIsClosedByTheNextClaimFromAnotherNode)
{
    // Times from `kStart`: the first lease runs to 300, the renewal at 200 moves its end to 500,
    // the claim at 350 is still blocked, and the claim at 500 takes over.
    const KivsScanRecordStore a = nodeA();
    const KivsScanRecordStore b = nodeB();
    qint64 id = 0;
    qint64 takeover = 0;
    QString err;
    ASSERT_TRUE(claim(a, kSha, 10, &id, &err));
    ASSERT_TRUE(a.markScanScanning(id, &err));

    // Renewal while streaming keeps the attempt alive past its first lease end.
    now = kStart + 200;
    ASSERT_TRUE(a.renewScanLease(id, &err));
    now = kStart + 350;
    // At 350 the first lease end has passed, so this refusal shows that a claim goes by the
    // renewed end of 500.
    EXPECT_FALSE(claim(b, kSha, 10, &takeover, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_active_attempt"));

    // The renewed lease ends at 500: from then on the owner has lost it and the next claim takes over.
    now = kStart + 500;
    // The end is exclusive: at exactly 500 the lease counts as ended for the owner and for the
    // next claim alike. If the two sides disagreed on this second, both nodes could hold the
    // attempt, or neither.
    EXPECT_FALSE(a.renewScanLease(id, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
    ASSERT_TRUE(claim(b, kSha, 10, &takeover, &err)) << err.toStdString();
    const QVariantMap expired = row(id);
    // The claim does two things: it closes the abandoned row as an error and inserts its own.
    // Administrators see that the lease expired, while users get only the general error reason.
    EXPECT_EQ(expired.value("status").toString(), QStringLiteral("error"));
    EXPECT_EQ(expired.value("reason_code").toString(), QStringLiteral("virus_scan_lease_expired"));
    EXPECT_EQ(expired.value("admin_reason_code").toString(), QStringLiteral("virus_scan_lease_expired"));
    EXPECT_EQ(expired.value("safe_user_reason").toString(), QStringLiteral("virus_scan_error"));
    EXPECT_EQ(expired.value("public_reason_code").toString(), QStringLiteral("virus_scan_error"));
    EXPECT_EQ(expired.value("scan_finished_at").toLongLong(), now);
    EXPECT_TRUE(expired.value("lease_expires_at").isNull());
    const QVariantMap next = row(takeover);
    // The takeover continues the target's chain: second attempt, first retry, linked to the row it
    // has just closed.
    EXPECT_EQ(next.value("attempt_no").toInt(), 2);
    EXPECT_EQ(next.value("retry_count").toInt(), 1);
    EXPECT_EQ(next.value("previous_scan_id").toLongLong(), id);
    EXPECT_EQ(next.value("lease_owner").toString(), b.leaseOwnerId());

    // The old owner's late verdict finds nothing to finish; the new owner finishes its own attempt.
    KivsAntivirusScanResult clean;
    clean.status = QStringLiteral("clean");
    // The takeover has already closed this row, so a clean verdict that arrives late cannot
    // replace the expiry.
    EXPECT_FALSE(a.finishScan(id, clean, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
    EXPECT_EQ(row(id).value("reason_code").toString(), QStringLiteral("virus_scan_lease_expired"));
    ASSERT_TRUE(b.markScanScanning(takeover, &err));
    ASSERT_TRUE(b.finishScan(takeover, clean, &err)) << err.toStdString();
}

TEST_F(ScanRecordDb, FinishAfterTheLeaseEndedLeavesTheRowForTheNextClaim)
{
    const KivsScanRecordStore a = nodeA();
    qint64 id = 0;
    QString err;
    ASSERT_TRUE(claim(a, kSha, 10, &id, &err));
    ASSERT_TRUE(a.markScanScanning(id, &err));
    // Exactly the end of the lease, which already counts as ended.
    now = kStart + 300;
    KivsAntivirusScanResult clean;
    clean.status = QStringLiteral("clean");
    EXPECT_FALSE(a.finishScan(id, clean, &err));
    EXPECT_EQ(err, QStringLiteral("antivirus_scan_lease_lost"));
    // A refused finish changes nothing, so the row stays scanning with its old lease end. That is
    // what lets the next claim recognise and close it.
    EXPECT_EQ(row(id).value("status").toString(), QStringLiteral("scanning"));
    qint64 next = 0;
    // The same owner claims again here. Having held the expired lease gives it no special
    // treatment: its old row is closed like that of any other owner.
    ASSERT_TRUE(claim(a, kSha, 10, &next, &err));
    EXPECT_EQ(row(id).value("reason_code").toString(), QStringLiteral("virus_scan_lease_expired"));
}

TEST_F(ScanRecordDb, ClaimWithoutTenantStandsAlone)
{
    qint64 one = 0;
    qint64 two = 0;
    QString err;
    // Tenant ids of 0 and below are both stored as NULL. Such rows are not tied to earlier ones,
    // so the second claim is again attempt 1 with no previous scan.
    ASSERT_TRUE(claim(nodeA(), kSha, 10, &one, &err, {}, 0)) << err.toStdString();
    // Well past the first lease end of 300, so the first row would be closed by now if the second
    // claim matched it.
    now = kStart + 1000;
    ASSERT_TRUE(claim(nodeA(), kSha, 10, &two, &err, {}, -1)) << err.toStdString();
    for (const qint64 id : {one, two}) {
        EXPECT_TRUE(row(id).value("tenant_id").isNull());
        EXPECT_EQ(row(id).value("attempt_no").toInt(), 1);
        EXPECT_TRUE(row(id).value("previous_scan_id").isNull());
    }
    EXPECT_EQ(row(one).value("status").toString(), QStringLiteral("pending"));  // expired, but nothing matched it
}

TEST_F(ScanRecordDb, FailedClaimLeavesNoRowAndKeepsTheCallersTransaction)
{
    ASSERT_TRUE(first->db().transaction());
    // This row stands for work the caller did before the claim. Its fate shows whether a failing
    // claim touches more than its own writes.
    exec(QStringLiteral("INSERT INTO module_audit_event(corp_id, tenant_id, module_key, event_type, status, "
                        "created_at) VALUES('corp7', 7, 'antivirus', 'caller.write', 'success', 1)"));
    qint64 id = 0;
    QString err;
    // The target type "task_files" is refused, where "task_file" is accepted elsewhere. The error
    // text is a fixed prefix followed by details, so callers should compare only the prefix.
    EXPECT_FALSE(nodeA().claimScan({QStringLiteral("corp7"), 7, QStringLiteral("task_files"), QStringLiteral("41"), 0,
                                    0, QString(), QString(), QString(), 10, kSha, QString(), QString()},
                                   {}, &id, &err));
    EXPECT_TRUE(err.startsWith(QStringLiteral("antivirus_scan_record_failed:"))) << err.toStdString();
    // The output id is left alone on failure, so it stays 0 and cannot be mistaken for a claimed
    // attempt.
    EXPECT_EQ(id, 0);
    // A successful claim nests in the caller's transaction as well and goes with it.
    ASSERT_TRUE(claim(nodeA(), kSha, 10, &id, &err)) << err.toStdString();
    // The caller's rollback also removes the claim that succeeded inside it. An id from a claim
    // made in an open transaction is therefore final only after the commit.
    ASSERT_TRUE(first->db().rollback());
    EXPECT_EQ(count(), 0);

    // Second round: the claim fails again, but now the caller commits. Had the failed claim rolled
    // back the whole transaction, the audit row would be gone and the count below would be 0. It
    // is 1 and not 2 because the first round was rolled back.
    ASSERT_TRUE(first->db().transaction());
    exec(QStringLiteral("INSERT INTO module_audit_event(corp_id, tenant_id, module_key, event_type, status, "
                        "created_at) VALUES('corp7', 7, 'antivirus', 'caller.write', 'success', 1)"));
    EXPECT_FALSE(nodeA().claimScan({QStringLiteral("corp7"), 7, QStringLiteral("task_files"), QStringLiteral("41"), 0,
                                    0, QString(), QString(), QString(), 10, kSha, QString(), QString()},
                                   {}, &id, &err));
    ASSERT_TRUE(first->db().commit());
    EXPECT_EQ(kivstest::scalar(first->db(),
                               QStringLiteral("SELECT COUNT(*) FROM module_audit_event WHERE event_type='caller.write'")),
              1);
    EXPECT_EQ(count(), 0);
}

TEST_F(ScanRecordDb, ConcurrentClaimsOfOneContentLeaveOneAttempt)
{
    constexpr int kThreads = 6;
    std::atomic<int> ready{0};
    std::atomic<int> won{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // `i` is captured by value because the loop changes it while the threads start. The rest
        // is shared by reference, which holds because the threads are joined before these locals
        // go out of scope.
        threads.emplace_back([&, i] {
            KivsConfig c = cfg;
            c.nodeId = QStringLiteral("node-%1").arg(i);
            // A connection of its own for each thread: Qt allows a database connection to be used
            // only from the thread that created it.
            KivsDb db(c);
            QString err;
            if (!db.open(&err))
                return;
            KivsScanRecordStore s(c, db.db());
            ++ready;
            // Spins until all six threads have an open connection, so that the claims start close
            // together and really compete.
            while (ready.load() < kThreads) {
            }
            qint64 id = 0;
            if (s.claimScan({QStringLiteral("corp7"), 7, QStringLiteral("task_file"), QStringLiteral("41"), 0, 0,
                             QString(), QString(), QString(), 10, kSha, QString(), QString()},
                            {}, &id, &err))
                ++won;
        });
    }
    for (std::thread &t : threads)
        t.join();
    // Looking for a live attempt and inserting the new one must act as one step. If two threads
    // could both look before either had inserted, `won` and the row count would exceed 1.
    EXPECT_EQ(won.load(), 1);
    EXPECT_EQ(count(), 1);
}

// A clean verdict never clears an infected one; an infected verdict always stands.
TEST_F(ScanRecordDb, LaterVerdictsOnContentFoundInfected)
{
    // The earlier verdict that the later ones are measured against: same target, hash, size 10,
    // node and policy.
    const KivsAntivirusScanResult infected = record(nodeA(), QStringLiteral("infected"), kSha, 10, "Kivs.Test.Eicar");
    EXPECT_EQ(infected.status, QStringLiteral("infected"));

    // Clean for the same content (hash in upper case): stored as blocked, naming the earlier record.
    KivsAntivirusScanResult later = record(nodeA(), QStringLiteral("clean"), kSha.toUpper());
    // The stored status turns to infected, not to an error, so code that looks only at the status
    // keeps refusing the file, with 403. The reason code tells this case apart from a real
    // detection.
    EXPECT_EQ(later.status, QStringLiteral("infected"));
    EXPECT_EQ(later.reasonCode, QStringLiteral("virus_scan_terminal_conflict"));
    EXPECT_EQ(later.safeUserReason, QStringLiteral("virus_scan_blocked"));
    EXPECT_EQ(later.publicReasonCode, QStringLiteral("virus_scan_blocked"));
    EXPECT_EQ(scanRefusalHttpStatus(later.status), 403);
    // `record` returns the result without a row id, so the ids are read back in insertion order:
    // the infected record first, the overruled clean one second.
    QSqlQuery q(first->db());
    q.exec(QStringLiteral("SELECT id FROM antivirus_scan_record ORDER BY id"));
    q.next();
    const qint64 infectedId = q.value(0).toLongLong();
    q.next();
    const qint64 laterId = q.value(0).toLongLong();
    // Ends the open SELECT so that it does not stay active on this connection during the writes
    // that follow.
    q.finish();
    const QVariantMap stored = row(laterId);
    EXPECT_EQ(stored.value("status").toString(), QStringLiteral("infected"));
    EXPECT_EQ(stored.value("safe_user_reason").toString(), QStringLiteral("virus_scan_blocked"));
    const QJsonObject details = detailsOf(stored);
    // The details keep what the status no longer shows: that the scanner itself said clean, and
    // which earlier record overruled it.
    EXPECT_EQ(details.value("terminalConflict").toBool(), true);
    EXPECT_EQ(details.value("previousScanId").toInteger(), infectedId);
    EXPECT_EQ(details.value("previousStatus").toString(), QStringLiteral("infected"));
    EXPECT_EQ(details.value("providerStatus").toString(), QStringLiteral("clean"));

    // The same through a claim that is finished later with a clean answer.
    qint64 id = 0;
    QString err;
    ASSERT_TRUE(claim(nodeA(), kSha, 10, &id, &err));
    ASSERT_TRUE(nodeA().markScanScanning(id, &err));
    KivsAntivirusScanResult clean;
    clean.status = QStringLiteral("clean");
    // `clean` goes in as clean and comes back as infected. A caller must act on the returned
    // result, not on the one it passed in.
    ASSERT_TRUE(nodeA().finishScan(id, clean, &err, &clean));
    EXPECT_EQ(clean.status, QStringLiteral("infected"));
    EXPECT_EQ(row(id).value("reason_code").toString(), QStringLiteral("virus_scan_terminal_conflict"));

    // What the earlier infected record does not reach stays clean.
    EXPECT_EQ(record(nodeA(), QStringLiteral("clean"), QString()).status, QStringLiteral("clean"));
    EXPECT_EQ(record(nodeA(), QStringLiteral("clean"), kSha, 11).status, QStringLiteral("clean"));
    EXPECT_EQ(record(nodeB(), QStringLiteral("clean"), kSha).status, QStringLiteral("clean"));
    KivsConfig otherPolicy = cfg;
    // The timeout is part of the policy fingerprint, so this one change is enough to put the
    // record under another policy.
    otherPolicy.antivirus.timeoutMs = 5000;
    EXPECT_EQ(record(withClock(KivsScanRecordStore(otherPolicy, first->db())), QStringLiteral("clean"), kSha).status,
              QStringLiteral("clean"));
}

TEST_F(ScanRecordDb, InfectedAfterCleanStands)
{
    EXPECT_EQ(record(nodeA(), QStringLiteral("clean"), kSha).status, QStringLiteral("clean"));
    const KivsAntivirusScanResult later = record(nodeA(), QStringLiteral("infected"), kSha, 10, "Kivs.Test.Eicar");
    EXPECT_EQ(later.status, QStringLiteral("infected"));
    EXPECT_EQ(later.reasonCode, QStringLiteral("virus_signature_detected"));
    EXPECT_EQ(later.signature, QStringLiteral("Kivs.Test.Eicar"));
    // The key is absent rather than false, because no verdict was replaced here. The rule works in
    // one direction: infected overrules clean, whichever of them comes first.
    EXPECT_FALSE(later.details.contains("terminalConflict"));
}

TEST_F(ScanRecordDb, ResultsAreNormalisedBeforeTheyAreStored)
{
    const struct {
        // The first two columns are what a scanner reports, the next two what is stored, and the
        // last what a user may see. For "bogus" with "clamav_bad_response", the unknown status
        // becomes "error", the given reason is kept for administrators, and the user gets
        // "virus_scan_error". An empty reason is filled in from the stored status instead.
        const char *status;
        const char *reason;
        const char *storedStatus;
        const char *storedReason;
        const char *safe;
    } cases[] = {{"service_unavailable", "", "unavailable", "virus_scan_service_unavailable",
                  "virus_scan_service_unavailable"},
                 {"service_unavailable", "clamav_connect_failed", "unavailable", "clamav_connect_failed",
                  "virus_scan_service_unavailable"},
                 {" Timeout ", "", "timeout", "virus_scan_timeout", "virus_scan_timeout"},
                 {"disabled", "", "skipped", "virus_scan_skipped", "virus_scan_skipped"},
                 {"", "", "error", "virus_scan_error", "virus_scan_error"},
                 {"bogus", "clamav_bad_response", "error", "clamav_bad_response", "virus_scan_error"}};
    for (const auto &c : cases) {
        KivsAntivirusScanResult r;
        r.status = QLatin1String(c.status);
        r.reasonCode = QLatin1String(c.reason);
        KivsAntivirusScanResult stored;
        QString err;
        ASSERT_TRUE(nodeA().recordScan({QStringLiteral("corp7"), 7, QStringLiteral("approval_material"),
                                        QStringLiteral("M1"), 0, 0, QStringLiteral("M1"), QString(), QString(), 3,
                                        kSha, QString(), QString()},
                                       r, &err, &stored))
            << err.toStdString();
        EXPECT_EQ(stored.status, QLatin1String(c.storedStatus)) << c.status;
        EXPECT_EQ(stored.reasonCode, QLatin1String(c.storedReason)) << c.status;
        EXPECT_EQ(stored.adminReasonCode, QLatin1String(c.storedReason)) << c.status;
        EXPECT_EQ(stored.safeUserReason, QLatin1String(c.safe)) << c.status;
        // The mode and the process id are not set in the input; the store adds them from its own
        // configuration and process.
        EXPECT_EQ(stored.scanMode, QStringLiteral("localSocket")) << c.status;
        EXPECT_EQ(stored.executorProcessId, nodeA().leaseOwnerId()) << c.status;
    }
}

TEST(ScanPolicy, LeaseLengthFollowsTheTimeout)
{
    // The values fit twice the timeout, rounded up to whole seconds, plus 120, but at least 300.
    // 90000 ms gives 2 * 90 + 120 = 300; 90001 ms rounds up to 91 s and gives 302; 200000 ms gives
    // 520.
    const struct {
        int timeoutMs;
        qint64 seconds;
    } cases[] = {{1, 300}, {1000, 300}, {30000, 300}, {90000, 300}, {90001, 302}, {91000, 302}, {200000, 520}};
    for (const auto &c : cases)
        EXPECT_EQ(scanLeaseSeconds(c.timeoutMs), c.seconds) << c.timeoutMs;
}

TEST(ScanPolicy, FingerprintCoversModeLimitsAndTimeoutOnly)
{
    const AntivirusConfig base;
    const QString fingerprint = runtimePolicyFingerprint(base);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9a-f]{64}$")).match(fingerprint).hasMatch());
    // Settings that say whether and where the scanner is reached. They leave the fingerprint
    // alone, so moving the scanner to another address does not cut off verdicts already stored.
    const std::function<void(AntivirusConfig &)> same[] = {
        [](AntivirusConfig &a) { a.enabled = false; },
        [](AntivirusConfig &a) { a.socketPath = QStringLiteral("/elsewhere.sock"); },
        [](AntivirusConfig &a) { a.host = QStringLiteral("10.0.0.1"); },
        [](AntivirusConfig &a) { a.port = 1; }};
    for (const auto &change : same) {
        AntivirusConfig a = base;
        change(a);
        EXPECT_EQ(runtimePolicyFingerprint(a), fingerprint);
    }
    // Settings that affect what a scan covers or how it runs. Each is changed on a fresh copy of
    // the defaults, so one of them dropping out of the fingerprint cannot be hidden by another.
    const std::function<void(AntivirusConfig &)> different[] = {
        [](AntivirusConfig &a) { a.mode = QStringLiteral("tcp"); },
        [](AntivirusConfig &a) { a.maxFileBytes = 1; },
        [](AntivirusConfig &a) { a.streamChunkBytes = 1; },
        [](AntivirusConfig &a) { a.timeoutMs = 1; }};
    for (const auto &change : different) {
        AntivirusConfig a = base;
        change(a);
        EXPECT_NE(runtimePolicyFingerprint(a), fingerprint);
    }
    // The compact text the hash is taken over, keys in ascending order.
    EXPECT_EQ(fingerprint,
              QString::fromLatin1(QCryptographicHash::hash(
                                      R"({"maxFileBytes":"0","mode":"localSocket","provider":"clamav","streamChunkBytes":131072,"timeoutMs":30000})",
                                      QCryptographicHash::Sha256)
                                      .toHex()));
}

TEST(ScanPolicy, LeaseOwnerIsNodeAndProcessInstance)
{
    const QString owner = processInstanceId(QStringLiteral("node-x"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^node-x:\\d+:\\d+:[0-9a-f-]{36}$")).match(owner).hasMatch())
        << owner.toStdString();
    // `mid(7)` drops "node-x:", seven characters. With an empty node name the prefix is left out
    // together with its colon.
    EXPECT_EQ(owner.mid(7), processInstanceId(QString()));
    // The id has to stay the same for the life of the process. The tests above build a new store
    // for single steps, and these could not finish each other's attempts if the owner changed.
    EXPECT_EQ(processInstanceId(QStringLiteral("node-x")), owner);
}

TEST(ScanPolicy, VerdictNeedsVersionEvidence)
{
    KivsAntivirusScanResult clean;
    clean.status = QStringLiteral("clean");
    clean.reasonCode = QStringLiteral("virus_scan_clean");
    // Only the engine version is given. The clean verdict becomes an error, and the details record
    // the original answer and which pieces were there, without their values.
    requireVersionEvidence(&clean, false, QStringLiteral("1.4.6"), QString(), 0);
    EXPECT_EQ(clean.status, QStringLiteral("error"));
    EXPECT_EQ(clean.reasonCode, QStringLiteral("clamav_version_evidence_unavailable"));
    EXPECT_EQ(clean.adminReasonCode, QStringLiteral("clamav_version_evidence_unavailable"));
    EXPECT_EQ(clean.publicReasonCode, QStringLiteral("virus_scan_error"));
    EXPECT_EQ(clean.safeUserReason, QStringLiteral("virus_scan_error"));
    EXPECT_EQ(clean.details, (QJsonObject{{"providerResult", "clean"},
                                          {"versionEvidenceRequired", true},
                                          {"engineVersionPresent", true},
                                          {"signatureVersionPresent", false},
                                          {"signatureDatabaseUpdatedAtPresent", false}}));

    KivsAntivirusScanResult infected;
    infected.status = QStringLiteral("INFECTED");
    // With true the result is left as it is, even though all the values are empty: the flag
    // decides, and the values only feed the details. The status text is not rewritten either.
    requireVersionEvidence(&infected, true, QString(), QString(), 0);
    EXPECT_EQ(infected.status, QStringLiteral("INFECTED"));
    // Upper case "INFECTED" is still recognised as a verdict, so an infected answer needs the
    // evidence just as a clean one does.
    requireVersionEvidence(&infected, false, QString(), QString(), 0);
    EXPECT_EQ(infected.reasonCode, QStringLiteral("clamav_version_evidence_unavailable"));

    KivsAntivirusScanResult error;
    error.status = QStringLiteral("error");
    error.reasonCode = QStringLiteral("clamav_bad_response");
    // An error is not a verdict, so it keeps its own, more precise reason and gets no extra
    // details.
    requireVersionEvidence(&error, false, QString(), QString(), 0);
    EXPECT_EQ(error.reasonCode, QStringLiteral("clamav_bad_response"));
    EXPECT_TRUE(error.details.isEmpty());
}

// The clean verdict that may stand for a new scan is found by the digest as stored (lower case),
// whatever case it is asked for in, through the verdict index.
TEST_F(ScanRecordDb, CleanVerdictLookupComparesTheStoredDigestThroughItsIndex)
{
    const KivsScanRecordStore a = nodeA();
    const KivsAntivirusScanResult clean = record(a, QStringLiteral("clean"), kSha.toUpper());
    ASSERT_EQ(clean.status, QStringLiteral("clean"));
    // The key is filled from the stored result, except that the hash is in upper case. The lookup
    // has to lower it, because the column holds lower case.
    KivsCleanVerdictKey key;
    key.tenantId = 7;
    key.targetType = QStringLiteral("task_file");
    key.fileSize = 10;
    key.sha256 = kSha.toUpper();
    key.policyFingerprint = clean.policyFingerprint;
    key.provider = clean.provider;
    key.scanMode = clean.scanMode;
    key.engineVersion = clean.engineVersion;
    key.signatureVersion = clean.signatureVersion;
    key.signatureDatabaseUpdatedAt = clean.signatureDatabaseUpdatedAt;
    key.executorNodeId = QStringLiteral("node-a");
    KivsCleanVerdict found;
    ASSERT_TRUE(a.findCleanVerdict(key, &found));
    EXPECT_GT(found.scanId, 0);
    EXPECT_EQ(found.engineVersion, clean.engineVersion);
    // One differing field is enough for no match: size 11 against the stored 10.
    key.fileSize = 11;
    EXPECT_FALSE(a.findCleanVerdict(key, &found));

    QSqlQuery plan(first->db());
    ASSERT_TRUE(plan.prepare(QStringLiteral("EXPLAIN QUERY PLAN ") + cleanVerdictSql()));
    // One value for each of the eleven key fields; a different number of parameters in the SQL
    // makes `exec` fail. EXPLAIN QUERY PLAN does not run the query, so the values themselves do
    // not matter.
    for (int i = 0; i < 11; ++i)
        plan.addBindValue(QString());
    ASSERT_TRUE(plan.exec()) << plan.lastError().text().toStdString();
    QStringList steps;
    // Column 3 of SQLite's plan output is the readable description of the step.
    while (plan.next())
        steps << plan.value(3).toString();
    // All four columns must be matched by equality in the index. Wrapping `sha256` in a function
    // such as lower() inside the query would lose the index for that column, which is why the
    // digest is lowered before it is bound.
    EXPECT_TRUE(steps.join('\n').contains(QStringLiteral("idx_antivirus_scan_verdict (tenant_id=? AND status=? AND "
                                                         "sha256=? AND file_size=?)")))
        << steps.join('\n').toStdString();
}

// A restarted server ends the attempts its own earlier process left scanning at once; those of
// this process and of other nodes are left to their leases.
TEST_F(ScanRecordDb, AttemptsOfThisNodesEarlierProcessAreEndedAtOnce)
{
    const KivsScanRecordStore a = nodeA();
    qint64 earlier = 0, current = 0, otherNode = 0;
    QString err;
    // Three sizes, 10, 12 and 14, make three different contents, so that none of the claims is
    // blocked by another.
    ASSERT_TRUE(claim(a, kSha, 10, &earlier, &err)) << err.toStdString();
    ASSERT_TRUE(claim(a, kSha, 12, &current, &err)) << err.toStdString();
    ASSERT_TRUE(claim(nodeB(), kSha, 14, &otherNode, &err, {}, 7)) << err.toStdString();
    EXPECT_EQ(row(current).value("boot_id").toString(), kivsProcessBootId());
    // Imitates a restart: these two rows now look as if another process run had written them, one
    // of this node and one of the other.
    exec(QStringLiteral("UPDATE antivirus_scan_record SET boot_id='earlier-boot' WHERE id IN (?, ?)"), {earlier, otherNode});
    // The clock has not moved, so no lease has run out. One row is ended because both conditions
    // must hold: this node and another boot id. `current` fails the second and `otherNode` the
    // first.
    EXPECT_EQ(a.endEarlierProcessAttempts(&err), 1) << err.toStdString();
    EXPECT_EQ(row(earlier).value("status").toString(), QStringLiteral("error"));
    EXPECT_EQ(row(earlier).value("reason_code").toString(), QStringLiteral("virus_scan_lease_expired"));
    EXPECT_TRUE(row(earlier).value("lease_expires_at").isNull());
    EXPECT_EQ(row(current).value("status").toString(), QStringLiteral("pending"));
    EXPECT_EQ(row(otherNode).value("status").toString(), QStringLiteral("pending"));
}

} // namespace
