// The authentication pool: who gets a place (an address within its share while a place is free or
// a borrowed one waits, beyond its share only while nobody else waits), which waiting job a free
// thread starts (one within its address's share before any borrowed one), a borrowed place given
// up before its job ran, and the drain at shutdown, which waits for every admitted job and admits
// none after.
#include "server/kivs_auth_pool.h"
#include "support/kivs_test_support.h"

#include <gtest/gtest.h>

#include <QSemaphore>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Verdict = KivsAuthPlaces::Verdict;

struct Step {
    enum Action { Admit, Start, End } action;
    const char *source; // Admit only
    quint64 job;        // Start: the job expected to start (0: none waits)
    Verdict verdict = Verdict::Admitted; // Admit only
    quint64 takenBack = 0;               // Admit only
};

void play(KivsAuthPlaces &places, const std::vector<Step> &steps)
{
    int i = 0;
    for (const Step &step : steps) {
        SCOPED_TRACE(i++);
        if (step.action == Step::Start) {
            EXPECT_EQ(places.startNext(), step.job);
        } else if (step.action == Step::End) {
            places.ended(step.job);
        } else {
            const KivsAuthPlaces::Admission a = places.admit(QString::fromLatin1(step.source), step.job);
            EXPECT_EQ(int(a.verdict), int(step.verdict));
            EXPECT_EQ(a.takenBack, step.takenBack);
        }
    }
}

// Four places, a share of two: each scenario runs from an empty pool.
TEST(AuthenticationPlaces, AnAddressBorrowsOnlyWhatNobodyElseAsksFor)
{
    const struct {
        const char *name;
        std::vector<Step> steps;
    } scenarios[] = {
        {"one address alone takes every free place, then none",
         {{Step::Admit, "a", 1}, {Step::Admit, "a", 2}, {Step::Admit, "a", 3}, {Step::Admit, "a", 4},
          {Step::Admit, "a", 5, Verdict::Refused}}},
        {"beyond its share only while no other address waits",
         {{Step::Admit, "b", 1}, {Step::Admit, "a", 2}, {Step::Admit, "a", 3}, {Step::Admit, "a", 4, Verdict::Refused},
          {Step::Start, nullptr, 1}, {Step::Admit, "a", 4}}},
        {"within its share, a full pool gives it the newest waiting borrowed place",
         {{Step::Admit, "a", 1}, {Step::Admit, "a", 2}, {Step::Admit, "a", 3}, {Step::Admit, "a", 4},
          {Step::Start, nullptr, 1}, {Step::Admit, "b", 5, Verdict::AdmittedInPlaceOf, 4},
          {Step::Admit, "b", 6, Verdict::AdmittedInPlaceOf, 3}, {Step::Admit, "b", 7, Verdict::Refused}}},
        {"a place borrowed by a running job is not taken back",
         {{Step::Admit, "a", 1}, {Step::Admit, "a", 2}, {Step::Admit, "a", 3}, {Step::Admit, "a", 4},
          {Step::Start, nullptr, 1}, {Step::Start, nullptr, 2}, {Step::Start, nullptr, 3}, {Step::Start, nullptr, 4},
          {Step::Admit, "b", 5, Verdict::Refused}}},
        {"within their shares, full means refused",
         {{Step::Admit, "a", 1}, {Step::Admit, "a", 2}, {Step::Admit, "b", 3}, {Step::Admit, "b", 4},
          {Step::Admit, "c", 5, Verdict::Refused}, {Step::Admit, "a", 5, Verdict::Refused}, {Step::End, nullptr, 3},
          {Step::Admit, "c", 5}}},
    };
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        KivsAuthPlaces places(4, 2);
        play(places, s.steps);
    }
}

// Which waiting job a free thread starts: the oldest of an address running fewer jobs than its
// share, however many borrowed jobs of another address have waited longer; else the oldest. Six
// places, a share of two.
TEST(AuthenticationPlaces, AFreeThreadStartsAJobWithinItsSharesBeforeBorrowedOnes)
{
    const struct {
        const char *name;
        std::vector<Step> steps;
    } scenarios[] = {
        {"another address's job starts before the borrowed jobs that waited longer",
         {{Step::Admit, "a", 1}, {Step::Admit, "a", 2}, {Step::Start, nullptr, 1}, {Step::Start, nullptr, 2},
          {Step::Admit, "a", 3}, {Step::Admit, "a", 4}, {Step::Admit, "b", 5}, {Step::Start, nullptr, 5},
          {Step::Start, nullptr, 3}, {Step::Start, nullptr, 4}, {Step::Start, nullptr, 0}}},
        {"a job taken in the place of a borrowed one starts first too",
         {{Step::Admit, "a", 1}, {Step::Admit, "a", 2}, {Step::Start, nullptr, 1}, {Step::Start, nullptr, 2},
          {Step::Admit, "a", 3}, {Step::Admit, "a", 4}, {Step::Admit, "a", 5}, {Step::Admit, "a", 6},
          {Step::Admit, "b", 7, Verdict::AdmittedInPlaceOf, 6}, {Step::Start, nullptr, 7}, {Step::Start, nullptr, 3}}},
        {"an address running less than its share again starts in turn with the others",
         {{Step::Admit, "a", 1}, {Step::Admit, "a", 2}, {Step::Start, nullptr, 1}, {Step::Start, nullptr, 2},
          {Step::Admit, "a", 3}, {Step::Admit, "b", 4}, {Step::End, nullptr, 1}, {Step::Start, nullptr, 3},
          {Step::Start, nullptr, 4}}},
        {"among addresses within their shares, in order of admission",
         {{Step::Admit, "b", 1}, {Step::Admit, "c", 2}, {Step::Admit, "b", 3}, {Step::Start, nullptr, 1},
          {Step::Start, nullptr, 2}, {Step::Start, nullptr, 3}}},
        {"only borrowed jobs waiting: the oldest starts",
         {{Step::Admit, "a", 1}, {Step::Admit, "a", 2}, {Step::Admit, "a", 3}, {Step::Admit, "a", 4},
          {Step::Start, nullptr, 1}, {Step::Start, nullptr, 2}, {Step::Start, nullptr, 3}, {Step::End, nullptr, 2},
          {Step::Start, nullptr, 4}}},
    };
    for (const auto &s : scenarios) {
        SCOPED_TRACE(s.name);
        KivsAuthPlaces places(6, 2);
        play(places, s.steps);
    }
}

// The pool's threads all busy with one address's jobs and every place taken by it: another
// address's request takes the place of the newest waiting job, which is refused and never runs.
TEST(AuthenticationPool, AWaitingBorrowedPlaceIsGivenUpToAnotherAddress)
{
    AuthenticationWorkPool pool;
    const int threads = pool.maxThreadCount();
    std::atomic<bool> release{false};
    std::atomic<int> running{0};
    std::atomic<int> ran{0};
    std::vector<std::atomic<bool>> refused(AuthenticationWorkPool::kPermits + 1);
    const auto admit = [&](const QString &source, int index) {
        return pool.tryStart(
            source,
            [&] {
                ++running;
                while (!release.load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ++ran;
            },
            [&refused, index] { refused[size_t(index)] = true; });
    };
    for (int i = 0; i < threads; ++i)
        ASSERT_TRUE(admit(QStringLiteral("10.0.0.1"), i));
    ASSERT_TRUE(kivstest::waitUntil([&] { return running.load() == threads; }, 10000, 1));
    for (int i = threads; i < AuthenticationWorkPool::kPermits; ++i)
        ASSERT_TRUE(admit(QStringLiteral("10.0.0.1"), i)) << i;
    EXPECT_FALSE(admit(QStringLiteral("10.0.0.1"), AuthenticationWorkPool::kPermits)) << "the pool is full";
    EXPECT_TRUE(admit(QStringLiteral("10.0.0.2"), AuthenticationWorkPool::kPermits));
    const int last = AuthenticationWorkPool::kPermits - 1;
    EXPECT_TRUE(refused[size_t(last)].load()) << "the newest waiting borrowed job gave up its place";
    release = true;
    pool.drain();
    EXPECT_EQ(ran.load(), AuthenticationWorkPool::kPermits);
    for (int i = 0; i < AuthenticationWorkPool::kPermits; ++i)
        EXPECT_EQ(refused[size_t(i)].load(), i == last) << i;
}

// Every thread busy with one address's jobs and more of its jobs waiting, the pool full or not:
// another address's sign-in starts on the first thread that comes free, not after every waiting
// borrowed job. It used to join the end of the one queue, behind up to sixty of them.
TEST(AuthenticationPool, AnotherAddresssJobStartsOnTheFirstFreeThreadAheadOfBorrowedOnes)
{
    const struct {
        const char *name;
        bool full; // the flood holds every place, so the other address takes one back
    } cases[] = {{"places left", false}, {"every place held", true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AuthenticationWorkPool pool;
        const int threads = pool.maxThreadCount();
        const int flood = c.full ? AuthenticationWorkPool::kPermits : threads + 8;
        ASSERT_LT(threads + 1, AuthenticationWorkPool::kPermits);
        QSemaphore ends;               // a flood job ends when it takes one
        std::atomic<int> started{0};   // jobs started, in order
        std::atomic<int> otherTurn{0}; // the other address's place in that order
        std::atomic<int> refusedFlood{0};
        for (int i = 0; i < flood; ++i) {
            ASSERT_TRUE(pool.tryStart(
                QStringLiteral("10.0.0.1"),
                [&] {
                    ++started;
                    ends.acquire();
                },
                [&] { ++refusedFlood; }))
                << i;
            if (i + 1 == threads) {
                ASSERT_TRUE(kivstest::waitUntil([&] { return started.load() == threads; }, 10000, 1));
            }
        }
        ASSERT_TRUE(pool.tryStart(QStringLiteral("10.0.0.2"), [&] { otherTurn = ++started; }, [] {}));
        EXPECT_EQ(refusedFlood.load(), c.full ? 1 : 0);
        ends.release(1);
        EXPECT_TRUE(kivstest::waitUntil([&] { return otherTurn.load() != 0; }, 10000, 1))
            << "the other address's job still waits behind the flood";
        EXPECT_EQ(otherTurn.load(), threads + 1);
        ends.release(AuthenticationWorkPool::kPermits);
        pool.drain();
        EXPECT_EQ(started.load(), flood - refusedFlood.load() + 1);
    }
}

TEST(AuthenticationPool, DrainWaitsForAdmittedJobsAndAdmitsNoneAfter)
{
    AuthenticationWorkPool pool;
    std::atomic<bool> ended{false};
    std::atomic<bool> refused{false};
    ASSERT_TRUE(pool.tryStart(
        QStringLiteral("10.0.0.1"),
        [&ended] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ended = true;
        },
        [&refused] { refused = true; }));
    pool.drain();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(refused.load());
    EXPECT_FALSE(pool.tryStart(QStringLiteral("10.0.0.2"), [] {}, [] {}));
    pool.drain(); // a second stop step returns at once
}

} // namespace
