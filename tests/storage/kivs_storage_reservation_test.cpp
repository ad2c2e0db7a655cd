// Space reservations: grants, idempotency, quota and volume limits, validation, consumption,
// release, and concurrent grants from several connections.
#include "base/kivs_http.h"
#include "kivs_storage_test_fixture.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlQuery>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace kivstest;

namespace {

// Sizes in these tests are written as multiples of this, so that a limit and the request one byte
// beyond it can be read directly, as in 6 * MiB + 1.
constexpr qint64 MiB = 1048576;
const QString kCorp = QStringLiteral("corp-1");

// Each role asks for exactly one inode, so {{"data", 5000}} means 5000 bytes and 1 inode on data.
// A role listed twice keeps its last byte count, because insert replaces the earlier value.
KivsStoragePeakPlan planOf(std::initializer_list<std::pair<const char *, qint64>> bytes)
{
    KivsStoragePeakPlan plan;
    for (const auto &[role, n] : bytes) {
        plan.bytesByRole.insert(QString::fromLatin1(role), n);
        plan.inodesByRole.insert(QString::fromLatin1(role), 1);
    }
    return plan;
}

// The defaults matter to later calls: validateReservation is asked with tenant 1 and owner T1 in
// the tests below. Changing either default here would turn those checks into owner mismatches.
KivsStorageReservation grant(KivsStorageCapacity &cap, const QString &key, const KivsStoragePeakPlan &plan,
                             qint64 tenant = 1, int ttl = 600, const QString &owner = QStringLiteral("T1"))
{
    return cap.reserve(tenant, kCorp, QStringLiteral("send"), QStringLiteral("task"), owner, key, plan, ttl);
}

// The states of all rows sharing the id are joined with commas, so a reservation with one row
// gives "expired" and one with two rows would give "expired,expired". The aggregate yields a row
// even when nothing matches; its NULL then becomes an empty string, the same result as a failed
// statement.
QString stateOf(QSqlDatabase db, const QString &id)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT group_concat(state) FROM storage_reservation WHERE reservation_id=?"));
    q.addBindValue(id);
    return q.exec() && q.next() ? q.value(0).toString() : QString();
}

// What the HTTP layer answers for a refusal made on this thread: status 507 and the record.
void expectAnswered507(const KivsStorageError &e)
{
    // Only the code is passed in, so the other fields of the expected body have to come from the
    // error remembered on this thread. Call this right after the refusal, before another refusal
    // on the same thread can take its place.
    const KivsHttpResponse response = jsonErr(e.code, 507);
    EXPECT_EQ(response.status, 507) << e.code.toStdString();
    EXPECT_EQ(QJsonDocument::fromJson(response.body).object(), e.toJson()) << e.code.toStdString();
}

} // namespace

TEST(StorageReservation, AdmissionOffGrantsWithoutRows)
{
    StorageBed bed;
    bed.config.storage.admissionEnabled = false;
    KivsStorageCapacity cap = bed.capacity();
    // Read before the grant, so the lower bound on expiresAt still holds if the clock ticks over
    // during the call.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const KivsStorageReservation r = grant(cap, QStringLiteral("k"), planOf({{"data", 5000}}), 1, 10);
    EXPECT_EQ(r.reservationId, QStringLiteral("admission-disabled"));
    // The grant asked for 10 seconds but must last at least 60, so a short lifetime is raised to a
    // minimum.
    EXPECT_GE(r.expiresAt, before + 60);
    EXPECT_EQ(r.grantedBytes, 5000);
    // 1 << 30 is far above the 5000 bytes granted: with admission off, neither validation nor
    // consumption is held to the granted amount.
    EXPECT_TRUE(cap.validateReservation(r.reservationId, 1, QStringLiteral("T1"), QStringLiteral("data"), 1 << 30));
    EXPECT_TRUE(cap.consumeReservation(r.reservationId, QStringLiteral("data"), 1 << 30));
    EXPECT_TRUE(cap.releaseReservation(r.reservationId, QStringLiteral("done")));
    EXPECT_TRUE(cap.releaseReservationRole(r.reservationId, QStringLiteral("data"), QStringLiteral("done")));

    // The id handed out while admission was off has no row behind it. Once admission is on it must
    // stop working, and a new capacity object is built so that the changed flag is the one in
    // force.
    bed.config.storage.admissionEnabled = true;
    KivsStorageCapacity on = bed.capacity();
    QString err;
    // The same missing row is reported in two ways: consumption calls it insufficient, while
    // validation below says not found.
    EXPECT_FALSE(on.consumeReservation(r.reservationId, QStringLiteral("data"), 1, &err));
    EXPECT_EQ(err, QStringLiteral("storage_reservation_insufficient"));
    KivsStorageError e;
    EXPECT_FALSE(on.validateReservation(r.reservationId, 1, QStringLiteral("T1"), QStringLiteral("data"), 1, &e));
    EXPECT_EQ(e.code, QStringLiteral("storage_reservation_not_found"));
}

TEST(StorageReservation, SameKeyReturnsTheActiveGrantUntilItEnds)
{
    StorageBed bed;
    bed.setQuota(1, 100 * MiB);
    KivsStorageCapacity cap = bed.capacity();
    const KivsStorageReservation first = grant(cap, QStringLiteral("k"), planOf({{"data", MiB}}));
    ASSERT_FALSE(first.error.isSet()) << first.error.code.toStdString();
    EXPECT_TRUE(first.reservationId.startsWith(QStringLiteral("SRV")));
    // Three characters for the SRV prefix and 32 after it; any letters among them are upper case.
    EXPECT_EQ(first.reservationId.size(), 35);
    EXPECT_EQ(first.reservationId, first.reservationId.toUpper());

    // The key decides, not the plan: asking for 2 MiB under a key with an active 1 MiB grant
    // returns that grant unchanged, still at 1 MiB.
    const KivsStorageReservation again = grant(cap, QStringLiteral("k"), planOf({{"data", 2 * MiB}}));
    EXPECT_EQ(again.reservationId, first.reservationId);
    EXPECT_EQ(again.grantedBytes, MiB);
    EXPECT_EQ(again.volumes.size(), 1);

    ASSERT_TRUE(cap.releaseReservation(first.reservationId, QStringLiteral("done")));
    // Releasing an ended reservation again succeeds, so callers can repeat a release without first
    // checking its state.
    EXPECT_TRUE(cap.releaseReservation(first.reservationId, QStringLiteral("done again")));
    const KivsStorageReservation renewed = grant(cap, QStringLiteral("k"), planOf({{"data", 2 * MiB}}));
    ASSERT_FALSE(renewed.error.isSet());
    EXPECT_NE(renewed.reservationId, first.reservationId);
    QSqlQuery q(bed.db->db());
    // MAX skips NULLs, so a NULL maximum of release_reason proves that no row still holds the
    // earlier "done".
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT COUNT(*), MAX(granted_bytes), MAX(release_reason) FROM storage_reservation")) && q.next());
    EXPECT_EQ(q.value(0).toInt(), 1); // the row was overwritten, not added
    EXPECT_EQ(q.value(1).toLongLong(), 2 * MiB);
    EXPECT_TRUE(q.value(2).isNull());
}

TEST(StorageReservation, QuotaRefusalCarriesTheRemainingQuota)
{
    StorageBed bed;
    bed.setQuota(1, 10 * MiB);
    KivsStorageCapacity cap = bed.capacity();
    ASSERT_FALSE(grant(cap, QStringLiteral("a"), planOf({{"data", 4 * MiB}})).error.isSet());
    // The quota is 10 MiB and 4 MiB are granted, which leaves 6 MiB. This request is one byte over
    // that.
    const KivsStorageReservation r = grant(cap, QStringLiteral("b"), planOf({{"data", 6 * MiB + 1}}));
    EXPECT_EQ(r.error.code, QStringLiteral("tenant_quota_exceeded"));
    // The limit belongs to the tenant as a whole, so the error names "tenant" and not the data
    // role that was asked for.
    EXPECT_EQ(r.error.volumeRole, QStringLiteral("tenant"));
    EXPECT_FALSE(r.error.retryable);
    EXPECT_EQ(r.error.availableBytes, 6 * MiB);
    const QJsonObject json = r.toJson();
    // The field count is fixed on purpose: adding or dropping a field in toJson changes what
    // clients receive and has to show up here.
    EXPECT_EQ(json.size(), 8);
    EXPECT_EQ(json.value(QStringLiteral("err")).toString(), QStringLiteral("tenant_quota_exceeded"));
    // The refusal is remembered on this thread for the HTTP answer.
    const auto remembered = KivsStorageCapacity::takeRememberedError(QStringLiteral("tenant_quota_exceeded:detail"));
    // The lookup text had ":detail" after the code and still found the record, so only the part
    // before the colon has to match.
    ASSERT_TRUE(remembered.has_value());
    EXPECT_EQ(remembered->requiredBytes, 6 * MiB + 1);

    // Exactly the remaining 6 MiB is granted. This shows that the limit is inclusive and that the
    // refused request "b" left nothing reserved.
    EXPECT_FALSE(grant(cap, QStringLiteral("c"), planOf({{"data", 6 * MiB}})).error.isSet());
    // No quota row: no grant at all.
    EXPECT_EQ(grant(cap, QStringLiteral("d"), planOf({{"data", 1}}), 2).error.code,
              QStringLiteral("storage_metadata_unavailable"));
}

TEST(StorageReservation, VolumeSpaceAboveTheStopLineIsShared)
{
    StorageBed bed;
    // A quota far above the requests keeps it out of play, so the refusals below can only come
    // from the volume.
    bed.setQuota(1, 1000 * MiB);
    bed.placeDataLines(10 * MiB);
    KivsStorageCapacity cap = bed.capacity();
    ASSERT_FALSE(grant(cap, QStringLiteral("a"), planOf({{"data", 6 * MiB}})).error.isSet());
    // With 10 MiB above the stop line and 6 MiB already granted, about 4 MiB are left, too little
    // for another 6 MiB. The first grant counts although nothing has been written yet.
    const KivsStorageReservation r = grant(cap, QStringLiteral("b"), planOf({{"data", 6 * MiB}}));
    EXPECT_EQ(r.error.code, QStringLiteral("source_storage_space_insufficient"));
    // Space on a volume may come back, so this refusal can be retried, unlike the quota refusal in
    // the test above.
    EXPECT_TRUE(r.error.retryable);
    // Available space is measured on a real file system and can shift slightly between calls,
    // hence the tolerance of 1 MiB.
    EXPECT_NEAR(double(r.error.availableBytes), double(4 * MiB), double(MiB));
    // Archive draws on the same space as data here, so the data grant is enough to refuse it. The
    // code is named after the role that asked.
    const KivsStorageReservation archive = grant(cap, QStringLiteral("c"), planOf({{"archive", 6 * MiB}}));
    EXPECT_EQ(archive.error.code, QStringLiteral("archive_storage_space_insufficient"));
}

TEST(StorageReservation, BlockedVolumeRefusesEvenARepeat)
{
    StorageBed bed;
    bed.setQuota(1, 100 * MiB);
    KivsStorageCapacity cap = bed.capacity();
    ASSERT_FALSE(grant(cap, QStringLiteral("k"), planOf({{"data", MiB}})).error.isSet());
    cap.volumes().reportIoFailure(QStringLiteral("data"), QStringLiteral("source_storage_space_insufficient"));
    // Key "k" still has an active grant, which would normally be returned. The volume check has to
    // come before that shortcut, or a repeat would hand out space on a blocked volume.
    const KivsStorageReservation r = grant(cap, QStringLiteral("k"), planOf({{"data", MiB}}));
    EXPECT_TRUE(r.error.code == QStringLiteral("source_storage_space_insufficient")
                || r.error.code == QStringLiteral("storage_metadata_unavailable"))
        << r.error.code.toStdString();
    // Either code counts as a refusal above; what must not happen is that the active grant's id
    // slips out along with the error.
    EXPECT_TRUE(r.reservationId.isEmpty());
}

TEST(StorageReservation, ValidationRefusals)
{
    StorageBed bed;
    bed.setQuota(1, 100 * MiB);
    KivsStorageCapacity cap = bed.capacity();
    const KivsStorageReservation r = grant(cap, QStringLiteral("k"), planOf({{"data", 3 * MiB}}));
    ASSERT_FALSE(r.error.isSet());
    const QString id = r.reservationId;
    const QString owner = QStringLiteral("T1");

    // An empty code marks the case that must pass. The available and retryable values are compared
    // only for refusals, so those in the first row have no effect. No case consumes anything,
    // which is why the last one still reports the full 3 MiB as available.
    struct Case {
        const char *what;
        qint64 tenant;
        QString owner;
        QString role;
        qint64 required;
        const char *code;
        qint64 available;
        bool retryable;
    } cases[] = {
        {"fits", 1, owner, QStringLiteral("data"), 3 * MiB, "", 0, true},
        {"other tenant", 2, owner, QStringLiteral("data"), 1, "storage_reservation_owner_mismatch", 0, false},
        {"other owner", 1, QStringLiteral("T2"), QStringLiteral("data"), 1, "storage_reservation_owner_mismatch", 0, false},
        {"uncovered role", 1, owner, QStringLiteral("archive"), 1, "storage_reservation_role_missing", 0, true},
        {"one byte too many", 1, owner, QStringLiteral("data"), 3 * MiB + 1, "storage_reservation_insufficient", 3 * MiB, true},
    };
    for (const Case &c : cases) {
        // A fresh error for each case: the passing case is compared with an empty code and would
        // fail on one left over from an earlier refusal.
        KivsStorageError e;
        const bool ok = cap.validateReservation(id, c.tenant, c.owner, c.role, c.required, &e);
        EXPECT_EQ(ok, QByteArray(c.code).isEmpty()) << c.what;
        EXPECT_EQ(e.code, QString::fromLatin1(c.code)) << c.what;
        if (!ok) {
            expectAnswered507(e);
            EXPECT_EQ(e.availableBytes, c.available) << c.what;
            EXPECT_EQ(e.retryable, c.retryable) << c.what;
            EXPECT_EQ(e.volumeRole, c.role) << c.what;
        }
    }

    QString err;
    // A negative amount would add to what is left of the grant if it were subtracted, so it is
    // refused with a code of its own.
    EXPECT_FALSE(cap.consumeReservation(id, QStringLiteral("data"), -1, &err));
    EXPECT_EQ(err, QStringLiteral("storage_reservation_bad_consumption"));
    // A refused consumption must take nothing. The next call can therefore still use 2 MiB of the
    // 3 MiB, and the validation after it finds 1 MiB left.
    EXPECT_FALSE(cap.consumeReservation(id, QStringLiteral("data"), 3 * MiB + 1, &err));
    EXPECT_EQ(err, QStringLiteral("storage_reservation_insufficient"));
    EXPECT_TRUE(cap.consumeReservation(id, QStringLiteral("data"), 2 * MiB, &err));
    KivsStorageError e;
    EXPECT_FALSE(cap.validateReservation(id, 1, owner, QStringLiteral("data"), 2 * MiB, &e));
    EXPECT_EQ(e.code, QStringLiteral("storage_reservation_insufficient"));
    EXPECT_EQ(e.availableBytes, MiB);

    // Past its expiry: refused, and the rows are marked.
    QSqlQuery q(bed.db->db());
    // Moving the expiry to one second after the epoch makes the grant overdue without waiting.
    // There is no WHERE clause, so this has to run before "k2" is granted below.
    ASSERT_TRUE(q.exec(QStringLiteral("UPDATE storage_reservation SET expires_at=1")));
    EXPECT_FALSE(cap.validateReservation(id, 1, owner, QStringLiteral("data"), 1, &e));
    EXPECT_EQ(e.code, QStringLiteral("storage_reservation_expired"));
    expectAnswered507(e);
    // Validation itself writes the new state; no separate cleanup ran between the update and this
    // check.
    EXPECT_EQ(stateOf(bed.db->db(), id), QStringLiteral("expired"));
    EXPECT_FALSE(cap.validateReservation(QStringLiteral("SRVNOPE"), 1, owner, QStringLiteral("data"), 1, &e));
    EXPECT_EQ(e.code, QStringLiteral("storage_reservation_not_found"));

    const KivsStorageReservation other = grant(cap, QStringLiteral("k2"), planOf({{"data", MiB}}));
    // Data is the only role in this grant, so releasing that role leaves nothing active and
    // validation reports not_active.
    ASSERT_TRUE(cap.releaseReservationRole(other.reservationId, QStringLiteral("data"), QStringLiteral("done")));
    EXPECT_FALSE(cap.validateReservation(other.reservationId, 1, owner, QStringLiteral("data"), 1, &e));
    EXPECT_EQ(e.code, QStringLiteral("storage_reservation_not_active"));
    // An empty role is an error and does not mean every role; ending a whole reservation is left
    // to releaseReservation.
    EXPECT_FALSE(cap.releaseReservationRole(other.reservationId, QString(), QStringLiteral("x"), &err));
    EXPECT_EQ(err, QStringLiteral("storage_reservation_role_required"));
}

TEST(StorageReservation, FullOrVanishedVolumeStopsWritesUnderAGrant)
{
    StorageBed bed;
    // The test fills and unmounts the volume, which only works on a file system of its own.
    if (!bed.volume->mounted())
        GTEST_SKIP() << "needs a private small file system";
    bed.setQuota(1, 100 * MiB);
    bed.placeDataLines(12 * MiB, 2 * MiB);
    KivsStorageCapacity cap = bed.capacity();
    const KivsStorageReservation r = grant(cap, QStringLiteral("k"), planOf({{"data", 4 * MiB}}));
    ASSERT_FALSE(r.error.isSet()) << r.error.code.toStdString();

    // Someone else fills the volume down to its stop line.
    ASSERT_TRUE(bed.volume->fill(QStringLiteral("other"), 12 * MiB));
    // Inspections are kept between calls. Without dropping them, validation could still judge by
    // the free space measured before the fill.
    KivsStorageVolumes::forgetInspections();
    KivsStorageError e;
    // The grant covers 4 MiB and only 1 MiB is asked for, so the refusal comes from the volume: 12
    // MiB of headroom minus the 12 MiB just written leaves nothing above the stop line.
    EXPECT_FALSE(cap.validateReservation(r.reservationId, 1, QStringLiteral("T1"), QStringLiteral("data"), MiB, &e));
    EXPECT_EQ(e.code, QStringLiteral("source_storage_space_insufficient"));
    expectAnswered507(e);

    QFile::remove(bed.config.dataRoot + QStringLiteral("/other"));
    KivsStorageVolumes::forgetInspections();
    // The same reservation works again once the space is back, so a refusal for lack of space does
    // not end the grant.
    ASSERT_TRUE(cap.validateReservation(r.reservationId, 1, QStringLiteral("T1"), QStringLiteral("data"), MiB, &e));

    // The data volume goes away: its root now lies on the parent file system.
    ASSERT_TRUE(bed.volume->unmount());
    KivsStorageVolumes::forgetInspections();
    EXPECT_FALSE(cap.validateReservation(r.reservationId, 1, QStringLiteral("T1"), QStringLiteral("data"), MiB, &e));
    EXPECT_EQ(e.code, QStringLiteral("storage_volume_unavailable"));
    expectAnswered507(e);
}

// Several connections grant at the same time: together they never exceed the tenant quota
// nor the space above the volume's stop line.
TEST(StorageReservation, ConcurrentGrantsNeverOverbook)
{
    // The threads make 8 * 12 = 96 requests of 1 MiB, more than either limit allows. Each case
    // therefore runs into its limit, and the expected count is exact, not just an upper bound.
    struct Limit {
        const char *what;
        qint64 quota;
        qint64 headroom;
        int expected;
        bool needsOwnVolume;
    } limits[] = {
        {"quota", 40 * MiB, 1000 * MiB, 40, false},
        // Half a MiB above the 30th grant: only a volume of its own holds its free space still
        // while other tests write beside it.
        {"volume", 1000 * MiB, 30 * MiB + MiB / 2, 30, true},
    };
    for (const Limit &limit : limits) {
        StorageBed bed(2048 * MiB);
        bed.setQuota(1, limit.quota);
        // Without a mounted volume the quota case can still run, provided the shared file system
        // has more free space than the headroom asks for. The volume case needs exact free space
        // and is passed over.
        if (bed.volume->mounted() || (!limit.needsOwnVolume && limit.headroom < bed.dataAvailable()))
            bed.placeDataLines(limit.headroom);
        else
            continue;
        constexpr int kThreads = 8;
        constexpr int kPerThread = 12;
        std::atomic<int> granted{0};
        std::atomic<int> failures{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // The loop variable is copied because it changes while the threads start. Everything
            // else is captured by reference and outlives them, since they are joined before this
            // round ends.
            threads.emplace_back([&, t] {
                // Each thread opens its own connection, as a Qt database connection may only be
                // used from the thread that created it. This also makes the grants compete through
                // the database and not through one shared object.
                KivsDb db(bed.config);
                QString err;
                if (!db.open(&err)) {
                    ++failures;
                    return;
                }
                KivsStorageCapacity cap(bed.config, db.db());
                for (int i = 0; i < kPerThread; ++i) {
                    // Keys such as "t3-5" are unique across threads. A shared key would return an
                    // existing grant and be counted twice.
                    const KivsStorageReservation r =
                        grant(cap, QStringLiteral("t%1-%2").arg(t).arg(i), planOf({{"data", MiB}}));
                    // Running into one of the two limits is the expected end. Any other error,
                    // such as one from competing database access, counts as a failure.
                    if (!r.error.isSet())
                        ++granted;
                    else if (r.error.code != QLatin1String("tenant_quota_exceeded")
                             && r.error.code != QLatin1String("source_storage_space_insufficient"))
                        ++failures;
                }
            });
        }
        for (std::thread &th : threads)
            th.join();
        EXPECT_EQ(failures.load(), 0) << limit.what;
        EXPECT_EQ(granted.load(), limit.expected) << limit.what;
        QSqlQuery q(bed.db->db());
        // The table is checked as well as the counter, so a grant reported to a thread without its
        // bytes being stored would be noticed. COALESCE turns the NULL sum of an empty table into
        // 0.
        ASSERT_TRUE(q.exec(QStringLiteral("SELECT COALESCE(SUM(reserved_bytes),0) FROM storage_reservation WHERE state='active'")));
        ASSERT_TRUE(q.next());
        EXPECT_EQ(q.value(0).toLongLong(), qint64(limit.expected) * MiB) << limit.what;
    }
}
