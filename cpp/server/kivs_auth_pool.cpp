#include "server/kivs_auth_pool.h"

#include <QDebug>
#include <QMutexLocker>
#include <QRunnable>

#include <algorithm>
#include <latch>
#include <memory>
#include <thread>

// ---- places ----

KivsAuthPlaces::KivsAuthPlaces(int places, int share)
    : m_places(places)
    , m_share(share)
{
}

bool KivsAuthPlaces::othersWaiting(const QString &source) const
{
    for (const Job &job : m_jobs) {
        if (job.waiting && job.source != source)
            return true;
    }
    return false;
}

// The newest waiting job of an address that holds more places than its share; 0 when there is
// none. Only one address can have such jobs waiting at a time, as none borrows while another's
// job waits.
quint64 KivsAuthPlaces::borrowedWaitingJob() const
{
    quint64 chosen = 0;
    for (auto it = m_jobs.cbegin(); it != m_jobs.cend(); ++it) {
        if (it->waiting && it.key() > chosen && heldBy(it->source) > m_share)
            chosen = it.key();
    }
    return chosen;
}

KivsAuthPlaces::Admission KivsAuthPlaces::admit(const QString &source, quint64 job)
{
    const bool withinShare = heldBy(source) < m_share;
    Admission a;
    if (held() < m_places) {
        // Beyond its share an address takes only what nobody else is waiting for.
        if (!withinShare && othersWaiting(source))
            return a;
    } else {
        if (withinShare)
            a.takeBack = borrowedWaitingJob();
        a.verdict = a.takeBack ? Verdict::TakeBack : Verdict::Refused;
        return a;
    }
    m_jobs.insert(job, Job{source, true});
    ++m_bySource[source];
    a.verdict = Verdict::Admitted;
    return a;
}

void KivsAuthPlaces::started(quint64 job)
{
    const auto it = m_jobs.find(job);
    if (it != m_jobs.end())
        it->waiting = false;
}

void KivsAuthPlaces::ended(quint64 job)
{
    const auto it = m_jobs.find(job);
    if (it == m_jobs.end())
        return;
    const QString source = it->source;
    m_jobs.erase(it);
    if (--m_bySource[source] <= 0)
        m_bySource.remove(source);
}

// ---- pool ----

class AuthenticationWorkPool::Job : public QRunnable {
public:
    Job(AuthenticationWorkPool *pool, quint64 id, std::function<void()> work, std::function<void()> refuse)
        : id(id)
        , refuse(std::move(refuse))
        , m_pool(pool)
        , m_work(std::move(work))
    {
    }

    void run() override
    {
        m_pool->starting(this);
        struct Release {
            AuthenticationWorkPool *pool;
            quint64 id;
            ~Release() { pool->ended(id); }
        } release{m_pool, id};
        try {
            m_work();
        } catch (const std::exception &e) {
            qWarning("authentication job failed %s", e.what());
        } catch (...) {
            qWarning("authentication job failed");
        }
    }

    const quint64 id;
    const std::function<void()> refuse;

private:
    AuthenticationWorkPool *m_pool;
    std::function<void()> m_work;
};

AuthenticationWorkPool::AuthenticationWorkPool()
    : QThreadPool(nullptr)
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

bool AuthenticationWorkPool::tryStart(const QString &source, std::function<void()> job, std::function<void()> refuse)
{
    QList<Job *> takenBack;
    bool admitted = false;
    {
        QMutexLocker lock(&m_mutex);
        if (m_drained)
            return false;
        const quint64 id = ++m_lastId;
        for (;;) {
            const KivsAuthPlaces::Admission a = m_places.admit(source, id);
            if (a.verdict != KivsAuthPlaces::Verdict::TakeBack) {
                admitted = a.verdict == KivsAuthPlaces::Verdict::Admitted;
                break;
            }
            // A thread may have taken the job off the queue just now: it runs, and another
            // waiting borrowed place is looked for.
            Job *waiting = m_queued.take(a.takeBack);
            if (waiting && tryTake(waiting)) {
                m_places.ended(a.takeBack);
                takenBack.append(waiting);
            } else {
                m_places.started(a.takeBack);
            }
        }
        if (admitted) {
            auto *queued = new Job(this, id, std::move(job), std::move(refuse));
            m_queued.insert(id, queued);
            start(queued);
        }
    }
    for (Job *gone : std::as_const(takenBack)) {
        qInfo("authentication request gave its borrowed place to one within its address's share source=%s",
              qUtf8Printable(source));
        gone->refuse();
        delete gone;
    }
    return admitted;
}

void AuthenticationWorkPool::starting(Job *job)
{
    QMutexLocker lock(&m_mutex);
    m_queued.remove(job->id);
    m_places.started(job->id);
}

void AuthenticationWorkPool::ended(quint64 id)
{
    QMutexLocker lock(&m_mutex);
    m_places.ended(id);
    if (m_places.held() == 0)
        m_idle.wakeAll();
}

void AuthenticationWorkPool::drain()
{
    {
        QMutexLocker lock(&m_mutex);
        if (m_drained)
            return;
        // Nothing is admitted any more (a request still arriving on an open connection is refused
        // at once), and every job admitted before ends first.
        m_drained = true;
        while (m_places.held() > 0)
            m_idle.wait(&m_mutex);
    }
    waitForDone(-1);
}

AuthenticationWorkPool &authenticationWorkPool()
{
    static AuthenticationWorkPool pool;
    return pool;
}
