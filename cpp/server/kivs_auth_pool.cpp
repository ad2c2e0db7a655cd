#include "server/kivs_auth_pool.h"

#include <QDebug>

#include <algorithm>
#include <thread>

AuthenticationWorkPool::AuthenticationWorkPool()
    : QThreadPool(nullptr)
    , m_permits(kPermits)
{
    setMaxThreadCount(threadCount());
    setExpiryTimeout(-1);
}

int AuthenticationWorkPool::threadCount()
{
    // Password derivation is CPU-bound: one thread per core uses the machine without queuing
    // derivations behind each other on a core.
    return std::max(kMinThreads, int(std::thread::hardware_concurrency()));
}

AuthenticationWorkPool::~AuthenticationWorkPool()
{
    waitForDone(-1);
}

bool AuthenticationWorkPool::tryAdmit()
{
    return m_permits.tryAcquire(1);
}

void AuthenticationWorkPool::startAcquired(std::function<void()> job)
{
    start([this, job = std::move(job)]() {
        struct Release {
            QSemaphore &s;
            ~Release() { s.release(1); }
        } release{m_permits};
        try {
            job();
        } catch (const std::exception &e) {
            qWarning("authentication job failed %s", e.what());
        } catch (...) {
            qWarning("authentication job failed");
        }
    });
}

void AuthenticationWorkPool::drain()
{
    waitForDone(-1);
}

AuthenticationWorkPool &authenticationWorkPool()
{
    static AuthenticationWorkPool pool;
    return pool;
}
