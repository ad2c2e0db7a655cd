/*
 * Spreads the disk work of a growing file over the time it is being written. The writer's thread
 * starts writeback itself in written(), while a second thread, made when the first sync falls due,
 * runs fdatasync(). The mutex guards the two flags and the errno they share, and finish() joins
 * that thread before it reads the result.
 */
#include "base/kivs_background_flush.h"

#include <cerrno>
#include <fcntl.h>
#include <system_error>
#include <unistd.h>

KivsBackgroundFlush::KivsBackgroundFlush(int fd, qint64 writebackStep, qint64 syncStep)
    : m_fd(fd)
    , m_writebackStep(writebackStep)
    , m_syncStep(syncStep)
{
}

KivsBackgroundFlush::~KivsBackgroundFlush()
{
    finish();
}

void KivsBackgroundFlush::written(qint64 size)
{
    if (m_fd < 0)
        return;
    // With a step of 8 MiB, sizes of 5 and then 9 MiB start one range, 0 to 9 MiB; the next is due
    // at 17 MiB.
    if (size - m_writebackFrom >= m_writebackStep) {
        ::sync_file_range(m_fd, m_writebackFrom, size - m_writebackFrom, SYNC_FILE_RANGE_WRITE);
        m_writebackFrom = size;
    }
    if (size - m_syncRequestedAt < m_syncStep || m_threadFailed)
        return;
    m_syncRequestedAt = size;
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping)
            return;
        m_syncWanted = true;
    }
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread([this] { syncLoop(); });
        } catch (const std::system_error &) {
            // No thread to spare: the final sync does all of it, as it would without this.
            m_threadFailed = true;
            return;
        }
    }
    m_wake.notify_one();
}

int KivsBackgroundFlush::finish()
{
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_one();
    if (m_thread.joinable())
        m_thread.join();
    return m_syncErrno;
}

void KivsBackgroundFlush::syncLoop()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_wake.wait(lock, [&] { return m_syncWanted || m_stopping; });
        // A sync asked for still runs: the writer's final one then has that much less to do.
        if (!m_syncWanted)
            return;
        // Cleared before the sync starts, so a request made while it runs brings another pass;
        // several such requests merge into one.
        m_syncWanted = false;
        lock.unlock();
        int rc = 0;
        do {
            rc = ::fdatasync(m_fd);
        } while (rc != 0 && errno == EINTR);
        const int saved = rc != 0 ? errno : 0;
        lock.lock();
        if (saved != 0 && m_syncErrno == 0)
            m_syncErrno = saved;
    }
}
