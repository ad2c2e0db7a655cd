// The process-wide pool that runs the routes deriving password hashes: one thread per core of the
// machine (at least four), at most 64 requests admitted at a time (running or waiting); the next
// one is refused at once, so an I/O thread never waits for the pool and password hashing never
// runs on one.
#pragma once
#include <QSemaphore>
#include <QThreadPool>

#include <functional>

class AuthenticationWorkPool : public QThreadPool {
public:
    static constexpr int kMinThreads = 4;
    static constexpr int kPermits = 64;

    // The pool's thread count: the machine's cores, at least kMinThreads.
    static int threadCount();

    AuthenticationWorkPool();
    ~AuthenticationWorkPool() override;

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

// The pool, created on first use.
AuthenticationWorkPool &authenticationWorkPool();
