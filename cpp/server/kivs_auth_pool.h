// The process-wide pool that runs the routes deriving password hashes: one thread per core of the
// machine (at least four) and at most 64 requests admitted at a time (running or waiting). A
// request that finds no place is refused at once, so an I/O thread never waits for the pool and
// password hashing never runs on one.
//
// Each client address has a share of four places. Colleagues behind one office NAT or proxy share
// an address, so an address may borrow free places beyond its share, but only while no job of
// another address waits for a thread; and when the pool is full, a request within its address's
// share takes the place of a waiting job that an address over its share borrowed (that job is
// refused as if it had found the pool full). One address flooding sign-ins thus fills only what
// nobody else asks for.
#pragma once
#include <QHash>
#include <QMutex>
#include <QString>
#include <QThreadPool>
#include <QWaitCondition>

#include <functional>

// Who holds the pool's places and who gets the next one: plain bookkeeping of jobs by id (ids
// increase with admission), kept under the pool's mutex.
class KivsAuthPlaces {
public:
    KivsAuthPlaces(int places, int share);

    enum class Verdict {
        Admitted,
        Refused,
        // Full, and the request is within its address's share: `takeBack` waits in a borrowed
        // place. The pool takes it out of its queue (ended()) or finds it already started
        // (started()), and asks again.
        TakeBack,
    };
    struct Admission {
        Verdict verdict = Verdict::Refused;
        quint64 takeBack = 0;
    };
    // A request of `source` that becomes the job `job` when admitted (then counted as waiting).
    Admission admit(const QString &source, quint64 job);
    // The job left the queue and runs: its place is no longer one to take back.
    void started(quint64 job);
    // The job ended, or was taken out of the queue: its place is free.
    void ended(quint64 job);

    int held() const { return int(m_jobs.size()); }
    int heldBy(const QString &source) const { return m_bySource.value(source, 0); }

private:
    struct Job {
        QString source;
        bool waiting = true;
    };
    bool othersWaiting(const QString &source) const;
    quint64 borrowedWaitingJob() const;

    int m_places;
    int m_share;
    QHash<quint64, Job> m_jobs;
    QHash<QString, int> m_bySource;  // places held per source; sources holding none are removed
};

class AuthenticationWorkPool : public QThreadPool {
public:
    static constexpr int kMinThreads = 4;
    static constexpr int kPermits = 64;
    static constexpr int kPermitsPerSource = 4;

    // The pool's thread count: the machine's cores, at least kMinThreads.
    static int threadCount();

    AuthenticationWorkPool();
    ~AuthenticationWorkPool() override;

    // Admits a request from `source` (the client address) and queues its job, without waiting;
    // false when it finds no place (the caller answers the refusal). An admitted job either runs
    // (its place is released after it returns, also when it ends by an exception) or, when a
    // later request takes its place back before it started, never runs and `refuse` is called
    // instead, on that request's thread.
    bool tryStart(const QString &source, std::function<void()> job, std::function<void()> refuse);
    // Waits until every admitted job has ended, and admits none after (shutdown).
    void drain();

private:
    class Job;
    void starting(Job *job);
    void ended(quint64 id);

    QMutex m_mutex;
    QWaitCondition m_idle;
    bool m_drained = false;
    quint64 m_lastId = 0;
    KivsAuthPlaces m_places{kPermits, kPermitsPerSource};
    QHash<quint64, Job *> m_queued;  // admitted jobs not yet started, which the pool may take back
};

// The pool, created on first use.
AuthenticationWorkPool &authenticationWorkPool();
