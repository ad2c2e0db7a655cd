#include "server/kivs_auth_pool.h"

#include <QDebug>

KivsBoundedWorkPool::KivsBoundedWorkPool(int threads, int permits)
    : QThreadPool(nullptr)
    , m_permits(permits)
{
    setMaxThreadCount(threads);
    setExpiryTimeout(-1);
}

KivsBoundedWorkPool::~KivsBoundedWorkPool()
{
    waitForDone(-1);
}

bool KivsBoundedWorkPool::tryAdmit()
{
    return m_permits.tryAcquire(1);
}

void KivsBoundedWorkPool::startAcquired(std::function<void()> job)
{
    start([this, job = std::move(job)]() {
        struct Release {
            QSemaphore &s;
            ~Release() { s.release(1); }
        } release{m_permits};
        try {
            job();
        } catch (const std::exception &e) {
            qWarning("pool job failed %s", e.what());
        } catch (...) {
            qWarning("pool job failed");
        }
    });
}

void KivsBoundedWorkPool::drain()
{
    waitForDone(-1);
}

AuthenticationWorkPool &authenticationWorkPool()
{
    static AuthenticationWorkPool pool;
    return pool;
}

KivsBoundedWorkPool &fileWorkPool()
{
    static KivsBoundedWorkPool pool(4, 64);
    return pool;
}
