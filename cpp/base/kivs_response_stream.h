// A response body that the server host pulls in blocks while the client takes them, instead of a
// body held whole in memory: a download that holds a lease, stops when its access is revoked, or
// serves a byte range. The host (server/) calls read() on the connection's I/O thread until it
// answers 0, and stop() when it gives up early (the client went away, a write failed or timed
// out, the connection was cut). Nothing here knows the HTTP framework, so services build streams.
//
// A stream that needs to do blocking work while it runs (renewing or releasing a lease in the
// database) hands it to runInBackground, which the host points at its worker threads, so the I/O
// thread that reads the stream never waits for a database lock. When the workers refuse the job
// (all admissions taken, or the host is stopping) it goes to the stream upkeep thread instead, one
// thread of the process that may block; never inline on the thread that reads the stream.
//
// A stream can be cut from any other thread through its KivsConnectionCut: the host attaches how
// to close the response's connection (posted to the connection's own strand), and whoever cuts
// closes it, also when the cut came before the host attached.
#pragma once
#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// Closes one response's connection from any thread. Thread-safe; each step runs at most once.
class KivsConnectionCut {
public:
    // Host: how to close the connection. Runs at once when the cut came first.
    void attach(std::function<void()> close);
    // Host: the response is over; a later cut closes nothing.
    void detach();
    // Any thread: closes the connection once attached (at once, or as soon as it is attached).
    void cut();
    bool isCut() const { return m_cut.load(); }

private:
    std::mutex m_mutex;
    std::function<void()> m_close;
    std::atomic<bool> m_cut{false};
    bool m_detached = false;
};

class KivsResponseStream {
public:
    KivsResponseStream() : m_cut(std::make_shared<KivsConnectionCut>()) {}
    virtual ~KivsResponseStream() = default;
    KivsResponseStream(const KivsResponseStream &) = delete;
    KivsResponseStream &operator=(const KivsResponseStream &) = delete;

    // Up to `capacity` bytes of the body into `buffer`: their number, or 0 when the body ends
    // (complete, or stopped by the stream: the host then closes the connection, so a client told
    // a longer Content-Length sees a broken transfer). Never negative.
    virtual qint64 read(char *buffer, qint64 capacity) = 0;
    // The host will not read again before the end: the stream lets go of what it holds.
    virtual void stop() = 0;

    // What closes this response's connection from another thread (shared: a revocation callback
    // holds it, never the stream).
    std::shared_ptr<KivsConnectionCut> connectionCut() const { return m_cut; }

    // Host, before the first read: where runInBackground sends its work. The runner answers false
    // when it cannot take the job (the work then goes to the stream upkeep thread).
    using BackgroundRunner = std::function<bool(std::function<void()> work)>;
    void setBackgroundRunner(BackgroundRunner runner) { m_runner = std::move(runner); }

protected:
    // `work` on the host's background threads, else on the stream upkeep thread; at once on the
    // calling thread only before the host has attached a runner (the stream is still with the
    // request's own worker, which may block). It must not refer to the stream, which may be gone
    // when it runs.
    void runInBackground(std::function<void()> work) const;

private:
    std::shared_ptr<KivsConnectionCut> m_cut;
    BackgroundRunner m_runner;
};

// Waits until every job handed to the stream upkeep thread so far has run. The host calls it once
// its connections are gone, so the leases of the streams it cut at its stop are released before
// the process ends.
void kivsDrainResponseStreamUpkeep();

// The bytes of one file from `offset`, `length` of them (-1: to the file's end), in blocks of at
// most 64 KiB. Not thread-safe: one reader at a time.
class KivsFileRange {
public:
    static constexpr qint64 kBlock = 65536;

    KivsFileRange(const QString &path, qint64 offset, qint64 length);
    ~KivsFileRange();
    KivsFileRange(const KivsFileRange &) = delete;
    KivsFileRange &operator=(const KivsFileRange &) = delete;

    // Opens the file read-only and positions it; false when either fails.
    bool open();
    bool isOpen() const;
    // The open file's size in bytes; -1 when it is not open.
    qint64 fileSize() const;
    // Bytes read (at most kBlock), 0 at the end of the range or of the file, -1 on a read error.
    // Opens the file first when needed (-1 when it cannot).
    qint64 read(char *buffer, qint64 capacity);
    void close();

private:
    struct File;
    std::unique_ptr<File> m_file;
    QString m_path;
    qint64 m_offset = 0;
    qint64 m_remaining = -1;
};

// A plain file as the body (the host's own for KivsDrogonResponse::bodyFile), opened at once:
// null when it cannot be opened. `size` receives the file's size.
std::shared_ptr<KivsResponseStream> kivsPlainFileStream(const QString &path, qint64 *size);
