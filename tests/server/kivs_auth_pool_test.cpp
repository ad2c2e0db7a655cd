// The authentication pool at shutdown: its drain waits for every admitted job, and a request that
// still arrives on an open connection afterwards is refused instead of running while the process
// ends.
#include "server/kivs_auth_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

TEST(AuthenticationPool, DrainWaitsForAdmittedJobsAndAdmitsNoneAfter)
{
    AuthenticationWorkPool pool;
    std::atomic<bool> ended{false};
    ASSERT_TRUE(pool.tryAdmit(QStringLiteral("10.0.0.1")));
    pool.startAcquired(QStringLiteral("10.0.0.1"), [&ended] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        ended = true;
    });
    pool.drain();
    EXPECT_TRUE(ended.load());
    EXPECT_FALSE(pool.tryAdmit(QStringLiteral("10.0.0.2")));
    pool.drain(); // a second stop step returns at once
}

} // namespace
