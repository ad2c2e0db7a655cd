// Keeps a file that is being written close to durable while it grows: the writer reports its size
// after each write; every few MiB the new range starts on its way to the disk, and every few tens
// of MiB a thread of its own syncs what has been written so far. The flush that must come before
// the file is kept then finds only the tail left, instead of the whole file at once. Only a head
// start: the writer's own final sync still decides. A failed background sync may have taken the
// error report the final sync would have had, so finish() hands it on and the writer must treat
// it as its final sync failing.
#pragma once
#include <QtGlobal>

#include <condition_variable>
#include <mutex>
#include <thread>

class KivsBackgroundFlush {
public:
    // `fd` stays open until this object is gone or finish() has returned.
    explicit KivsBackgroundFlush(int fd, qint64 writebackStep = qint64(8) << 20, qint64 syncStep = qint64(32) << 20);
    ~KivsBackgroundFlush();
    KivsBackgroundFlush(const KivsBackgroundFlush &) = delete;
    KivsBackgroundFlush &operator=(const KivsBackgroundFlush &) = delete;

    // The file now holds `size` bytes written from the start.
    void written(qint64 size);
    // Waits for a sync under way; nothing runs on the descriptor afterwards. 0, or the errno of a
    // background sync that failed.
    int finish();

private:
    void syncLoop();

    const int m_fd;
    const qint64 m_writebackStep;
    const qint64 m_syncStep;
    qint64 m_writebackFrom = 0;
    qint64 m_syncRequestedAt = 0;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_syncWanted = false;
    bool m_stopping = false;
    bool m_threadFailed = false;
    int m_syncErrno = 0;
    std::thread m_thread;
};
