#include "server/kivs_auth_pool.h"

#include <QDebug>
#include <QMutexLocker>

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>

AuthenticationWorkPool::AuthenticationWorkPool()
    : QThreadPool(nullptr)
    , m_permits(kPermits)
{
    setMaxThreadCount(threadCount());
    setExpiryTimeout(-1);
    // Every thread is started now and kept: a thread started later, when the process may be out of
    // descriptors, could not create its event dispatcher, which aborts the process.
    const int n = maxThreadCount();
    // Each job holds the latch until it is done with it, so none can outlive it.
    auto allRunning = std::make_shared<std::latch>(n);
    for (int i = 0; i < n; ++i) {
        start([allRunning] {
            allRunning->count_down();
            allRunning->wait();
        });
    }
    allRunning->wait();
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

bool AuthenticationWorkPool::tryAdmit(const QString &source)
{
    {
        QMutexLocker lock(&m_sourcesMutex);
        int &held = m_bySource[source];
        if (held >= kPermitsPerSource)
            return false;
        ++held;
    }
    if (m_permits.tryAcquire(1))
        return true;
    QMutexLocker lock(&m_sourcesMutex);
    if (--m_bySource[source] <= 0)
        m_bySource.remove(source);
    return false;
}

void AuthenticationWorkPool::release(const QString &source)
{
    {
        QMutexLocker lock(&m_sourcesMutex);
        if (--m_bySource[source] <= 0)
            m_bySource.remove(source);
    }
    m_permits.release(1);
}

void AuthenticationWorkPool::startAcquired(const QString &source, std::function<void()> job)
{
    start([this, source, job = std::move(job)]() {
        struct Release {
            AuthenticationWorkPool &pool;
            const QString &source;
            ~Release() { pool.release(source); }
        } release{*this, source};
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
    if (m_drained.exchange(true))
        return;
    // Every permit, once the jobs holding them have ended: nothing admitted is left, and nothing
    // is admitted any more (a request still arriving on an open connection is refused at once).
    m_permits.acquire(kPermits);
    waitForDone(-1);
}

AuthenticationWorkPool &authenticationWorkPool()
{
    static AuthenticationWorkPool pool;
    return pool;
}
