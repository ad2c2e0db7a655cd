/*
 * Lets a response be pulled in blocks and cut off from another thread. KivsConnectionCut settles
 * races between attach, detach and cut under one mutex and runs the close callback with it
 * released. Work the host's runner refuses goes to one upkeep thread for the process. The plain
 * file stream is a thin layer over KivsFileRange, which opens its file on demand.
 */
#include "base/kivs_response_stream.h"

#include <QFile>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <thread>

void KivsConnectionCut::attach(std::function<void()> close)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_detached)
        return;
    // A cut that came first found no callback and left m_detached false, so the late attach closes
    // the connection itself. Setting the flag first keeps a second attach from closing again.
    if (m_cut.load()) {
        m_detached = true;
        lock.unlock();
        if (close)
            close();
        return;
    }
    m_close = std::move(close);
}

void KivsConnectionCut::detach()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_detached = true;
    m_close = nullptr;
}

void KivsConnectionCut::cut()
{
    std::function<void()> close;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_cut.exchange(true))
            return;
        close = std::move(m_close);
        m_close = nullptr;
        if (close)
            m_detached = true;
    }
    // Outside the lock: closing may call back into whoever holds this cut.
    if (close)
        close();
}

namespace {

// The stream upkeep thread: started on first use, kept for the life of the process (never joined,
// so it outlives every stream that may still post to it), running its jobs one at a time in
// arrival order. Its queue holds at most a renewal and a release per open stream.
class UpkeepThread {
public:
    void post(std::function<void()> job)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_jobs.push_back(std::move(job));
            if (!m_started) {
                m_started = true;
                // The new thread waits for m_mutex until this block ends, then finds the job
                // already queued.
                std::thread([this] { run(); }).detach();
            }
        }
        m_wake.notify_one();
    }

    void drain()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // A running job has already left the queue, so an empty queue alone would let drain return
        // too early.
        m_idle.wait(lock, [this] { return m_jobs.empty() && !m_busy; });
    }

private:
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_jobs.empty(); });
            std::function<void()> job = std::move(m_jobs.front());
            m_jobs.pop_front();
            m_busy = true;
            lock.unlock();
            job();
            // Destroys the job's captures while unlocked, so a destructor may post, and while
            // still busy, so drain waits for it too.
            job = nullptr;
            lock.lock();
            m_busy = false;
            if (m_jobs.empty())
                m_idle.notify_all();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    bool m_busy = false;
    bool m_started = false;
};

UpkeepThread &upkeepThread()
{
    // Never deleted, because the detached thread goes on using the object during static
    // destruction at exit.
    static UpkeepThread *thread = new UpkeepThread;
    return *thread;
}

} // namespace

void KivsResponseStream::runInBackground(std::function<void()> work) const
{
    if (!m_runner) {
        work();
        return;
    }
    // The runner may drop the job it refuses; the upkeep thread gets its own copy.
    if (m_runner(work))
        return;
    upkeepThread().post(std::move(work));
}

void kivsDrainResponseStreamUpkeep()
{
    upkeepThread().drain();
}

struct KivsFileRange::File {
    QFile file;
};

KivsFileRange::KivsFileRange(const QString &path, qint64 offset, qint64 length)
    : m_path(path), m_offset(std::max<qint64>(offset, 0)), m_remaining(length)
{
}

KivsFileRange::~KivsFileRange() = default;

bool KivsFileRange::open()
{
    if (isOpen())
        return true;
    auto f = std::make_unique<File>();
    f->file.setFileName(m_path);
    if (!f->file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return false;
    if (m_offset > 0 && !f->file.seek(m_offset))
        return false;
    // Set only after open and seek both succeeded, so a failed attempt leaves the range closed.
    m_file = std::move(f);
    return true;
}

bool KivsFileRange::isOpen() const
{
    return m_file && m_file->file.isOpen();
}

qint64 KivsFileRange::fileSize() const
{
    return isOpen() ? m_file->file.size() : -1;
}

qint64 KivsFileRange::read(char *buffer, qint64 capacity)
{
    if (m_remaining == 0)
        return 0;
    if (!open())
        return -1;
    // With 100000 bytes left and a capacity of 200000, a full first read takes 65536 and the next
    // asks for 34464. A negative remainder sets no limit.
    qint64 want = std::min(capacity, kBlock);
    if (m_remaining > 0)
        want = std::min(want, m_remaining);
    if (want <= 0)
        return 0;
    const qint64 n = m_file->file.read(buffer, want);
    if (n > 0 && m_remaining > 0)
        m_remaining -= n;
    return n;
}

void KivsFileRange::close()
{
    m_file.reset();
}

namespace {

class PlainFileStream final : public KivsResponseStream {
public:
    explicit PlainFileStream(const QString &path) : m_range(path, 0, -1) {}
    bool open() { return m_range.open(); }
    qint64 size() const { return m_range.fileSize(); }
    qint64 read(char *buffer, qint64 capacity) override
    {
        const qint64 n = m_range.read(buffer, capacity);
        // The end and an error both release the file; the error's -1 becomes 0, as the host
        // expects no negative count.
        if (n <= 0)
            m_range.close();
        return std::max<qint64>(n, 0);
    }
    void stop() override { m_range.close(); }

private:
    KivsFileRange m_range;
};

} // namespace

std::shared_ptr<KivsResponseStream> kivsPlainFileStream(const QString &path, qint64 *size)
{
    auto stream = std::make_shared<PlainFileStream>(path);
    if (!stream->open())
        return nullptr;
    if (size)
        *size = stream->size();
    return stream;
}
