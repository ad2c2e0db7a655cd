// The worker threads that run the handlers the I/O threads hand over (KivsDrogonApp::runOnWorker).
// Part of the host's own files in server/; nothing else includes it.
#pragma once
#include <QtGlobal>

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace kivshost {

// A hint to the processor that this thread is waiting in a loop.
inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    for (int i = 0; i < 32; ++i)
        __builtin_ia32_pause();
#else
    std::this_thread::yield();
#endif
}

// The worker threads of runOnWorker: a queue in arrival order and a bound on the jobs admitted
// (waiting or running). Started by run() and stopped by it after every admitted job has ended.
// A job's admission ends when it hands its answer over (releaseAnswered) or else when it returns:
// a client that has its answer may send its next request at once, and must not find the slot of
// the request already answered still taken.
//
// A job that needs a sleeping worker wakes the one that went to sleep last. Each worker reads
// through its own database connection, whose page cache and prepared statements stay warm while
// it keeps working; waking the longest sleeper instead (what one shared condition variable does)
// sends a quiet server's requests round all the workers, each with a cold connection, and doubled
// a small search's answer time.
class WorkerPool {
public:
    void start(int threads, int limit)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = false;
        m_running = true;
        m_admitted = 0;
        m_limit = std::max(limit, threads);
        m_idle.clear();
        m_sleepers.clear();
        for (int i = 0; i < threads; ++i)
            m_sleepers.push_back(std::make_unique<Sleeper>());
        for (int i = 0; i < threads; ++i)
            m_threads.emplace_back([this, i] { work(i); });
    }

    bool submit(std::function<void()> job)
    {
        Sleeper *wake = nullptr;
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running || m_stopping || m_admitted >= m_limit)
                return false;
            ++m_admitted;
            m_queue.push_back(std::move(job));
            m_queued.fetch_add(1, std::memory_order_relaxed);
            const bool alone = m_queue.size() == 1;
            // A worker still polling after its last job takes a job queued alone without being
            // woken; a job queued behind others wakes a sleeping worker, so a burst runs in
            // parallel. The poller stops polling before it takes the lock to look at the queue
            // once more, so a job queued as it stops is never left behind: either it is seen
            // polling here and finds the job, or it is seen stopped and is woken like any sleeper.
            std::atomic_thread_fence(std::memory_order_seq_cst);
            if ((!alone || m_polling.load(std::memory_order_seq_cst) == 0) && !m_idle.empty()) {
                wake = m_sleepers[size_t(m_idle.back())].get();
                m_idle.pop_back();
                wake->woken = true;
            }
        }
        if (wake)
            wake->cv.notify_one();
        return true;
    }

    // Refuses new jobs, lets the admitted ones finish and ends the threads.
    void stop()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (!m_running)
                return;
            m_stopping = true;
        }
        for (const auto &sleeper : m_sleepers)
            sleeper->cv.notify_all();
        for (std::thread &t : m_threads)
            t.join();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_threads.clear();
        m_idle.clear();
        m_sleepers.clear();
        m_running = false;
    }

    int inFlight() const
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_admitted;
    }

    // Ends the admission of the job running on the calling thread, if it is a worker of a pool
    // whose job still holds it; elsewhere nothing.
    static void releaseAnswered()
    {
        WorkerPool *pool = t_holder;
        if (!pool)
            return;
        t_holder = nullptr;
        std::lock_guard<std::mutex> lock(pool->m_mutex);
        --pool->m_admitted;
    }

private:
    // After a job, one worker at a time polls the queue for a short while before it sleeps: a
    // client on a kept-alive connection sends its next request soon after an answer, and waking
    // a sleeping thread costs more than the poll.
    void pollBriefly()
    {
        int idle = 0;
        if (!m_polling.compare_exchange_strong(idle, 1, std::memory_order_seq_cst))
            return;
        const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kPollMicroseconds);
        while (m_queued.load(std::memory_order_relaxed) == 0 && !m_stopping.load(std::memory_order_relaxed)
               && std::chrono::steady_clock::now() < until) {
            cpuRelax();
        }
        m_polling.store(0, std::memory_order_seq_cst);
    }

    void work(int index)
    {
        pthread_setname_np(pthread_self(), "kivs-worker");
        Sleeper &me = *m_sleepers[size_t(index)];
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            while (m_queue.empty() && !m_stopping) {
                me.woken = false;
                m_idle.push_back(index);
                me.cv.wait(lock, [&] { return me.woken || m_stopping.load(); });
                if (!me.woken)
                    m_idle.erase(std::remove(m_idle.begin(), m_idle.end(), index), m_idle.end());
            }
            if (m_queue.empty())
                return;
            std::function<void()> job = std::move(m_queue.front());
            m_queue.pop_front();
            m_queued.fetch_sub(1, std::memory_order_relaxed);
            lock.unlock();
            t_holder = this;
            try {
                job();
            } catch (const std::exception &e) {
                qCritical("worker job failed err=%s", e.what());
            } catch (...) {
                qCritical("worker job failed err=unknown exception");
            }
            job = nullptr;
            lock.lock();
            if (t_holder) {
                t_holder = nullptr;
                --m_admitted;
            }
            if (m_queue.empty() && !m_stopping) {
                lock.unlock();
                pollBriefly();
                lock.lock();
            }
        }
    }

    static constexpr int kPollMicroseconds = 300;

    // A worker's own wake-up: set and notified by the job that chose it.
    struct Sleeper {
        std::condition_variable cv;
        bool woken = false; // under m_mutex
    };

    mutable std::mutex m_mutex;
    std::vector<std::unique_ptr<Sleeper>> m_sleepers; // one per worker thread
    std::vector<int> m_idle;                          // sleeping workers, the last to sleep at the end
    std::atomic<int> m_queued{0};      // jobs waiting in m_queue
    std::atomic<int> m_polling{0};     // workers polling for the next job instead of sleeping
    std::deque<std::function<void()>> m_queue;
    std::vector<std::thread> m_threads;
    int m_admitted = 0;
    int m_limit = 0;
    static thread_local WorkerPool *t_holder; // the pool whose admission this thread's job holds
    bool m_running = false;
    std::atomic<bool> m_stopping{false}; // written under m_mutex; read without it while polling
};

} // namespace kivshost
