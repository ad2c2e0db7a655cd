// The process-wide pools that keep long work off the I/O threads. Each admits a bounded number of
// requests at a time (running or waiting); the next one is refused at once, so an I/O thread never
// waits for a pool.
//  - The authentication pool runs the routes deriving password hashes: four threads, 64 permits.
//  - The file-work pool runs the routes that read and hash stored files (the resume of a committed
//    upload re-hashes every stored chunk): four threads, 64 permits.
#pragma once
#include <QSemaphore>
#include <QThreadPool>

#include <functional>

class KivsBoundedWorkPool : public QThreadPool {
public:
    KivsBoundedWorkPool(int threads, int permits);
    ~KivsBoundedWorkPool() override;

    // Takes one permit without waiting; false when all are taken.
    bool tryAdmit();
    // For a caller that holds one permit: queues the job; the permit is released after the job
    // returns, also when it ends by an exception.
    void startAcquired(std::function<void()> job);
    // Waits until every admitted job has ended (shutdown).
    void drain();

private:
    QSemaphore m_permits;
};

class AuthenticationWorkPool : public KivsBoundedWorkPool {
public:
    static constexpr int kThreads = 4;
    static constexpr int kPermits = 64;

    AuthenticationWorkPool()
        : KivsBoundedWorkPool(kThreads, kPermits)
    {
    }
};

// The pools, created on first use.
AuthenticationWorkPool &authenticationWorkPool();
KivsBoundedWorkPool &fileWorkPool();
