#include "server/kivs_auth_pool.h"

#include <QDebug>
#include <QMutexLocker>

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

void KivsAuthPlaces::insert(const QString &source, quint64 job)
{
    m_jobs.insert(job, Job{source, true});
    ++m_bySource[source];
}

KivsAuthPlaces::Admission KivsAuthPlaces::admit(const QString &source, quint64 job)
{
    const bool withinShare = heldBy(source) < m_share;
    Admission a;
    if (held() < m_places) {
        // Beyond its share an address takes only what nobody else is waiting for.
        if (!withinShare && othersWaiting(source))
            return a;
        a.verdict = Verdict::Admitted;
    } else {
        a.takenBack = withinShare ? borrowedWaitingJob() : 0;
        if (a.takenBack == 0)
            return a;
        ended(a.takenBack);
        a.verdict = Verdict::AdmittedInPlaceOf;
    }
    insert(source, job);
    return a;
}

quint64 KivsAuthPlaces::startNext()
{
    QHash<QString, int> running;
    for (const Job &j : std::as_const(m_jobs)) {
        if (!j.waiting)
            ++running[j.source];
    }
    quint64 oldest = 0;
    quint64 chosen = 0;
    for (auto it = m_jobs.cbegin(); it != m_jobs.cend() && chosen == 0; ++it) {
        if (!it->waiting)
            continue;
        if (oldest == 0)
            oldest = it.key();
        if (running.value(it->source, 0) < m_share)
            chosen = it.key();
    }
    if (chosen == 0)
        chosen = oldest;
    if (chosen != 0)
        m_jobs[chosen].waiting = false;
    return chosen;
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
    Job takenBack;
    {
        QMutexLocker lock(&m_mutex);
        if (m_drained)
            return false;
        const quint64 id = ++m_lastId;
        const KivsAuthPlaces::Admission a = m_places.admit(source, id);
        if (a.verdict == KivsAuthPlaces::Verdict::Refused)
            return false;
        if (a.verdict == KivsAuthPlaces::Verdict::AdmittedInPlaceOf)
            takenBack = m_waiting.take(a.takenBack);
        m_waiting.insert(id, Job{std::move(job), std::move(refuse)});
        // Started under the mutex, so that a drain that follows waits for this turn too.
        start([this] { runTurn(); });
    }
    if (takenBack.refuse) {
        qInfo("authentication request gave its borrowed place to one within its address's share source=%s",
              qUtf8Printable(source));
        takenBack.refuse();
    }
    return true;
}

void AuthenticationWorkPool::runTurn()
{
    quint64 id = 0;
    Job job;
    {
        QMutexLocker lock(&m_mutex);
        id = m_places.startNext();
        if (id == 0)
            return; // the job queued with this turn was taken back, or another turn ran it
        job = m_waiting.take(id);
    }
    struct Release {
        AuthenticationWorkPool *pool;
        quint64 id;
        ~Release() { pool->ended(id); }
    } release{this, id};
    try {
        job.work();
    } catch (const std::exception &e) {
        qWarning("authentication job failed %s", e.what());
    } catch (...) {
        qWarning("authentication job failed");
    }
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
