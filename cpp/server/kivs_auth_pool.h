// The process-wide pool that runs the routes deriving password hashes: one thread per core of the
// machine (at least four) and at most 64 requests admitted at a time (running or waiting). A
// request that finds no place is refused at once, so an I/O thread never waits for the pool and
// password hashing never runs on one.
//
// Each client address has a share of four places. Colleagues behind one office NAT or proxy share
// an address, so an address may borrow free places beyond its share, but only while no job of
// another address waits for a thread; and when the pool is full, a request within its address's
// share takes the place of a waiting job that an address over its share borrowed (that job is
// refused as if it had found the pool full). A free thread starts the oldest waiting job of an
// address running fewer jobs than its share before any other, so a job within its share never
// waits behind borrowed ones. One address flooding sign-ins thus fills only what nobody else asks
// for and delays nobody else's turn. Sixteen addresses within their shares fill the 64 places.
#pragma once
#include <QHash>
#include <QMap>
#include <QMutex>
#include <QString>
#include <QThreadPool>
#include <QWaitCondition>

#include <functional>

// Who holds the pool's places and which waiting job starts next: plain bookkeeping of jobs by id
// (ids increase with admission), kept under the pool's mutex.
class KivsAuthPlaces {
public:
    KivsAuthPlaces(int places, int share);

    enum class Verdict {
        Admitted,
        // Full, and the request is within its address's share: it is admitted in the place of
        // `takenBack`, a waiting job that an address over its share borrowed, which is gone.
        AdmittedInPlaceOf,
        Refused,
    };
    struct Admission {
        Verdict verdict = Verdict::Refused;
        quint64 takenBack = 0;
    };
    // A request of `source` that becomes the waiting job `job` when admitted.
    Admission admit(const QString &source, quint64 job);
    // The waiting job a free thread starts now, marked running; 0 when none waits. The oldest
    // waiting job of an address running fewer than its share, else the oldest waiting job.
    quint64 startNext();
    // The job ended: its place is free.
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
    void insert(const QString &source, quint64 job);

    int m_places;
    int m_share;
    QMap<quint64, Job> m_jobs;       // in admission order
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
    struct Job {
        std::function<void()> work;
        std::function<void()> refuse;
    };
    // One turn of a pool thread, queued with each admission: it runs the job the places choose
    // then, which need not be the one admitted with it (none when that one was taken back).
    void runTurn();
    void ended(quint64 id);

    QMutex m_mutex;
    QWaitCondition m_idle;
    bool m_drained = false;
    quint64 m_lastId = 0;
    KivsAuthPlaces m_places{kPermits, kPermitsPerSource};
    QHash<quint64, Job> m_waiting;  // admitted jobs not yet started
};

// The pool, created on first use.
AuthenticationWorkPool &authenticationWorkPool();
