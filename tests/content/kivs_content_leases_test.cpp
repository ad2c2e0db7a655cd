// Processing leases: reuse and lengthening by the same holder, renewal, release and expiry.
#include "kivs_content_fixture.h"

#include <QDateTime>

using namespace kivscontenttest;

namespace {

// Fixture shared by the lease tests. Each test starts with one registered file and its content
// object, and holds no lease until it asks for one. The helpers read processing_lease directly
// with SQL, so a test checks the stored row as well as what the lease calls return.
class ContentLeases : public ContentDb {
public:
    // The order matters: the base set-up comes first because the other two lines use its helpers,
    // and the file must be registered before its content object can be looked up.
    void SetUp() override
    {
        ContentDb::SetUp();
        file = addRegisteredFile(addTask());
        object = objectOf(file);
    }

    // Tenant, corp and the nginx_download name stay fixed here, so a test varies only artifact,
    // type, key and time to live. A refusal is recorded without stopping the test, and the caller
    // then gets an empty id. Tests that expect a refusal therefore call acquireLease themselves.
    QString acquire(qint64 artifact, KivsLeaseType type, const QString &key, qint64 ttl)
    {
        QString err;
        const QString id = leases().acquireLease(object, artifact, 7, QStringLiteral("corp"), type,
                                                 QStringLiteral("nginx_download"), key, ttl, &err);
        EXPECT_FALSE(id.isEmpty()) << err.toStdString();
        return id;
    }
    qint64 endOf(const QString &leaseId) const
    {
        return value(QStringLiteral("SELECT expires_at FROM processing_lease WHERE lease_id=?"), {leaseId}).toLongLong();
    }
    QString stateOf(const QString &leaseId) const
    {
        return value(QStringLiteral("SELECT state FROM processing_lease WHERE lease_id=?"), {leaseId}).toString();
    }
    int leaseCount() const { return value(QStringLiteral("SELECT COUNT(*) FROM processing_lease")).toInt(); }

    qint64 file = 0;
    qint64 object = 0;
};

} // namespace

TEST_F(ContentLeases, TheSameHolderReusesItsLeaseAndNeverShortensIt)
{
    // Taken before the lease is acquired, so now + 3600 is a true lower bound even if the clock
    // moves to the next second in between.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    const QString key = QStringLiteral("user-5:a");
    const QString first = acquire(0, KivsLeaseType::Download, key, 3600);
    EXPECT_TRUE(first.startsWith(QLatin1String("CL")));
    // 34 characters in all: the two-letter prefix and 32 more.
    EXPECT_EQ(first.size(), 34);
    const qint64 end = endOf(first);
    EXPECT_GE(end, now + 3600);
    // Asking with ten seconds would end the lease near now + 10, far before the stored now + 3600,
    // so the longer end must survive. The call also shows that -3 finds the lease taken with
    // artifact 0; both are stored as a NULL artifact_id.
    EXPECT_EQ(acquire(-3, KivsLeaseType::Download, key, 10), first) << "a negative artifact is the whole object";
    EXPECT_EQ(endOf(first), end);
    EXPECT_TRUE(value(QStringLiteral("SELECT artifact_id FROM processing_lease WHERE lease_id=?"), {first}).isNull());

    // Another artifact, type or key is another holder identity.
    const qint64 chunk = value(QStringLiteral("SELECT id FROM content_artifact WHERE file_pk=?"), {file}).toLongLong();
    EXPECT_NE(acquire(chunk, KivsLeaseType::Download, key, 60), first);
    EXPECT_NE(acquire(0, KivsLeaseType::Preview, key, 60), first);
    EXPECT_NE(acquire(0, KivsLeaseType::Download, QStringLiteral("user-5:b"), 60), first);
    // The first lease plus one each for the changed artifact, type and key. The repeated call with
    // -3 added no row.
    EXPECT_EQ(leaseCount(), 4);

    // A lease whose end passed is not reused, even before the sweep marks it expired.
    exec(QStringLiteral("UPDATE processing_lease SET expires_at=? WHERE lease_id=?"), {now - 1, first});
    EXPECT_NE(acquire(0, KivsLeaseType::Download, key, 60), first);
    // The lapsed row stays in the table next to its replacement, hence five and not four.
    EXPECT_EQ(leaseCount(), 5);
}

// A holder that asks on every use lengthens its own live lease to now + ttl, never shortens it,
// and lengthens none of another holder, an ended lease or a lapsed one: those get a new lease.
TEST_F(ContentLeases, AHolderLengthensItsOwnLiveLeaseOnly)
{
    // A real artifact id, so the loop covers a lease on one artifact as well as one on the whole
    // object. The two need separate checks because the second is stored as NULL, and in SQL NULL
    // never compares equal with a plain equals sign.
    const qint64 chunk = value(QStringLiteral("SELECT id FROM content_artifact WHERE file_pk=?"), {file}).toLongLong();
    const QString key = QStringLiteral("copy:v1");
    for (const qint64 artifact : {chunk, qint64(0)}) {
        SCOPED_TRACE(artifact);
        const QString id = acquire(artifact, KivsLeaseType::Download, key, 60);
        const qint64 before = QDateTime::currentSecsSinceEpoch();
        // Same holder, longer time: the id stays and the end moves from about before + 60 to at
        // least before + 900. The request for 30 seconds further down would end earlier than that,
        // so it must leave the end alone.
        EXPECT_EQ(acquire(artifact, KivsLeaseType::Download, key, 900), id);
        EXPECT_GE(endOf(id), before + 900);
        const qint64 lengthened = endOf(id);
        EXPECT_EQ(acquire(artifact, KivsLeaseType::Download, key, 30), id);
        EXPECT_EQ(endOf(id), lengthened) << "never shortened";
        EXPECT_NE(acquire(artifact, KivsLeaseType::Download, QStringLiteral("another:v1"), 900), id);
        EXPECT_EQ(endOf(id), lengthened);
        // Moves the end into the past by hand instead of waiting. The exact value is checked again
        // below, to show that the next request creates a new lease and leaves the lapsed row as it
        // was.
        exec(QStringLiteral("UPDATE processing_lease SET expires_at=? WHERE lease_id=?"), {before - 1, id});
        EXPECT_NE(acquire(artifact, KivsLeaseType::Download, key, 900), id) << "a lapsed lease is not brought back";
        EXPECT_EQ(endOf(id), before - 1);
        // The request just above left a live lease for this key, so this one returns that same
        // lease. Its id is needed for the release that follows.
        const QString renewed = acquire(artifact, KivsLeaseType::Download, key, 900);
        QString err;
        ASSERT_TRUE(leases().releaseLease(renewed, QStringLiteral("done"), &err));
        EXPECT_NE(acquire(artifact, KivsLeaseType::Download, key, 900), renewed)
            << "a released lease is not brought back";
        // Empties the table so that the next artifact starts without leases from this round.
        exec(QStringLiteral("DELETE FROM processing_lease"));
    }
}

TEST_F(ContentLeases, ZeroTimeToLiveLastsOneSecond)
{
    // The clock is read before and after the call, so the end is bracketed: at least before + 1
    // and at most one second past the later reading. A zero time to live thus still gives a lease
    // that ends after it was taken.
    const qint64 before = QDateTime::currentSecsSinceEpoch();
    const QString id = acquire(0, KivsLeaseType::Decrypt, QStringLiteral("job"), 0);
    const qint64 end = endOf(id);
    EXPECT_GE(end, before + 1);
    EXPECT_LE(end, QDateTime::currentSecsSinceEpoch() + 1);
}

TEST_F(ContentLeases, RenewalSetsTheEndAndReleaseIsFinal)
{
    const QString id = acquire(0, KivsLeaseType::Download, QStringLiteral("s"), 3600);
    QString err;
    // Unlike a repeated acquire, renewal sets the end outright: a lease with 3600 seconds left
    // drops to at most 60 from now.
    ASSERT_TRUE(leases().renewLease(id, 60, &err)) << err.toStdString();
    EXPECT_LE(endOf(id), QDateTime::currentSecsSinceEpoch() + 60) << "renewal may shorten";

    ASSERT_TRUE(leases().releaseLease(id, QStringLiteral("download_complete"), &err));
    EXPECT_EQ(stateOf(id).toStdString(), "released");
    EXPECT_EQ(value(QStringLiteral("SELECT release_reason FROM processing_lease WHERE lease_id=?"), {id}).toString().toStdString(),
              "download_complete");
    EXPECT_FALSE(leases().renewLease(id, 60, &err));
    EXPECT_EQ(err.toStdString(), "processing_lease_not_active");
    // Taken after the first release, so the two calls below must succeed without changing the
    // snapshot. Releasing twice, or releasing an unknown id, is no error, whereas renewing in
    // either case fails with processing_lease_not_active.
    const QString before = snapshot();
    EXPECT_TRUE(leases().releaseLease(id, QStringLiteral("again"), &err));
    EXPECT_TRUE(leases().releaseLease(QStringLiteral("CLUNKNOWN"), QStringLiteral("x"), &err));
    EXPECT_EQ(snapshot().toStdString(), before.toStdString());
    EXPECT_FALSE(leases().renewLease(QStringLiteral("CLUNKNOWN"), 60, &err));
    EXPECT_EQ(err.toStdString(), "processing_lease_not_active");
}

TEST_F(ContentLeases, ReleasingAHolderTouchesOnlyItsOwnLeases)
{
    // A second object lets copy-1 hold leases on two objects at once, which shows that the release
    // goes by holder and not by object.
    const qint64 otherObject = objectOf(addRegisteredFile(addTask()));
    const KivsContentLeases s = leases();
    const auto take = [&](qint64 obj, const QString &owner) {
        return s.acquireLease(obj, 0, 7, QStringLiteral("corp"), KivsLeaseType::Download, QStringLiteral("prepared_ready"),
                              owner, 900);
    };
    const QString a = take(object, QStringLiteral("copy-1"));
    const QString b = take(otherObject, QStringLiteral("copy-1"));
    const QString c = take(object, QStringLiteral("copy-2"));
    QString err;
    // One call ends both leases of copy-1. The lease of copy-2 stays active although it is on the
    // same object and was taken under the same prepared_ready name.
    ASSERT_TRUE(s.releaseLeases(QStringLiteral("prepared_ready"), QStringLiteral("copy-1"),
                                QStringLiteral("prepared_publish_failed"), &err));
    EXPECT_EQ(stateOf(a).toStdString(), "released");
    EXPECT_EQ(stateOf(b).toStdString(), "released");
    EXPECT_EQ(stateOf(c).toStdString(), "active");
}

// Bytes a clean-up has marked for deletion are leased to no one: a download that took them would
// be told yes and then find nothing.
TEST_F(ContentLeases, BytesBeingDeletedAreNotLeased)
{
    const qint64 chunk = value(QStringLiteral("SELECT id FROM content_artifact WHERE file_pk=?"), {file}).toLongLong();
    // Both states must refuse in the same way: an empty id, the named error, and no row left
    // behind by the failed attempt.
    for (const char *state : {"deleting", "deleted"}) {
        exec(QStringLiteral("UPDATE content_artifact SET state=? WHERE id=?"), {QString::fromLatin1(state), chunk});
        QString err;
        EXPECT_TRUE(leases().acquireLease(object, chunk, 7, QStringLiteral("corp"), KivsLeaseType::Download,
                                          QStringLiteral("nginx_download"), QStringLiteral("user-5:x"), 60, &err)
                        .isEmpty())
            << state;
        EXPECT_EQ(err, QStringLiteral("processing_lease_artifact_unavailable")) << state;
        EXPECT_EQ(leaseCount(), 0) << state;
    }
    // Released bytes not yet marked may still be taken again.
    exec(QStringLiteral("UPDATE content_artifact SET state='reclaimable' WHERE id=?"), {chunk});
    // The helper itself fails the test if the id comes back empty, so the returned value needs no
    // check here.
    acquire(chunk, KivsLeaseType::Download, QStringLiteral("user-5:x"), 60);
    EXPECT_EQ(leaseCount(), 1);
}
