// The process-wide pool that runs the routes deriving password hashes: one thread per core of the
// machine (at least four), at most 64 requests admitted at a time (running or waiting), and at most
// four of them from one source address, so one address flooding sign-ins cannot take every place
// in the queue from others. A request over either limit is refused at once, so an I/O thread never
// waits for the pool and password hashing never runs on one.
#pragma once
#include <QHash>
#include <QMutex>
#include <QSemaphore>
#include <QString>
#include <QThreadPool>

#include <atomic>
#include <functional>

class AuthenticationWorkPool : public QThreadPool {
public:
    static constexpr int kMinThreads = 4;
    static constexpr int kPermits = 64;
    static constexpr int kPermitsPerSource = 4;

    // The pool's thread count: the machine's cores, at least kMinThreads.
    static int threadCount();

    AuthenticationWorkPool();
    ~AuthenticationWorkPool() override;

    // Takes one permit for a request from `source` (the client address) without waiting; false
    // when all are taken or `source` already holds its share.
    bool tryAdmit(const QString &source);
    // For a caller that holds one permit of `source`: queues the job; the permit is released
    // after the job returns, also when it ends by an exception.
    void startAcquired(const QString &source, std::function<void()> job);
    // Waits until every admitted job has ended, and admits none after (shutdown).
    void drain();

private:
    void release(const QString &source);

    QSemaphore m_permits;
    std::atomic<bool> m_drained{false};
    QMutex m_sourcesMutex;
    QHash<QString, int> m_bySource;  // permits held per source; sources holding none are removed
};

// The pool, created on first use.
AuthenticationWorkPool &authenticationWorkPool();
