#include "task/kivs_task_finalize_stream.h"

#include "antivirus/kivs_antivirus_scans.h"
#include "base/kivs_mapped_bytes.h"
#include "task/kivs_task_file_crypto.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

constexpr qint64 kReadBlockBytes = 1 << 20;
const QString kScannerStopped = QStringLiteral("finalize_scanner_stopped");

// The final as the scanner reads it: through a descriptor of its own, up to what the reading
// thread has made available (what the assembly has written so far, or all of a final built
// before the pass). Only the assembly writes the file, so the bytes read are the bytes it wrote
// and the digest took. Either side may end it early.
class TrailingFinal : public QIODevice {
public:
    explicit TrailingFinal(qint64 size)
        : m_size(size)
    {
        open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    }
    ~TrailingFinal() override
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool isSequential() const override { return true; }

    // Reading thread: the file to trail, before any of it is made available.
    void attach(const QString &path)
    {
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        std::lock_guard lock(m_mutex);
        m_attached = true;
        m_fd = fd;
        m_ready.notify_all();
    }
    bool attached()
    {
        std::lock_guard lock(m_mutex);
        return m_attached;
    }
    // Reading thread: the first `bytes` of the file are complete.
    void advance(qint64 bytes)
    {
        std::lock_guard lock(m_mutex);
        m_available = qMin(bytes, m_size);
        m_ready.notify_all();
    }
    // Reading thread: nothing more will be made available; the scanner reads to there, then sees
    // the end.
    void end()
    {
        std::lock_guard lock(m_mutex);
        m_ended = true;
        m_ready.notify_all();
    }
    // Scanning thread: the scanner is done reading.
    void closeReading()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    // Whether the scanner stopped before it had read the whole file.
    bool stoppedEarly()
    {
        std::lock_guard lock(m_mutex);
        return m_closed && m_pos < m_size;
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        int fd = -1;
        qint64 pos = 0;
        qint64 step = 0;
        {
            std::unique_lock lock(m_mutex);
            m_ready.wait(lock, [&] { return m_ended || (m_attached && (m_fd < 0 || m_available > m_pos)); });
            if (m_attached && m_fd < 0)
                return -1;
            if (m_available <= m_pos)
                return 0;
            fd = m_fd;
            pos = m_pos;
            step = qMin(maxSize, m_available - m_pos);
        }
        ssize_t n = 0;
        do {
            n = ::pread(fd, data, size_t(step), pos);
        } while (n < 0 && errno == EINTR);
        if (n <= 0)
            return -1; // what was made available is there: anything else is a read failure
        std::lock_guard lock(m_mutex);
        m_pos += n;
        return n;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    const qint64 m_size;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    int m_fd = -1;
    bool m_attached = false;
    qint64 m_available = 0;
    qint64 m_pos = 0;
    bool m_ended = false;
    bool m_closed = false;
};

// The reading side of the pass: builds the final when asked to, takes the digest from the
// assembly's writes or the pass's reads, and makes the final available to the scanner and, when
// it encrypts while the final is built, to the encryption.
class StreamReader {
public:
    StreamReader(const KivsFinalStreamJobs &jobs, TrailingFinal *tail)
        : m_jobs(jobs)
        , m_hasher(jobs.layout)
        , m_tail(tail)
    {
    }

    KivsFinalStreamOutcome run()
    {
        KivsFinalStreamOutcome out;
        KivsFinalEncryption *encryption = m_jobs.encryption;
        const bool encrypts = encryption && encryption->readsPlain();
        // The encryption follows the assembly on a thread of its own, so that the final's and the
        // cipher file's writes and the frame work overlap instead of coming one after another.
        std::optional<TrailingFinal> plainTail;
        std::thread encrypting;
        QString cryptoErr;
        bool encrypted = false;
        if (m_jobs.assemble && encrypts && m_jobs.layout.size > 0) {
            plainTail.emplace(m_jobs.layout.size);
            try {
                encrypting = std::thread([&] {
                    encrypted = encryption->run(tap(), &cryptoErr, &*plainTail, m_jobs.layout.size);
                });
            } catch (const std::system_error &) {
                plainTail.reset(); // no thread to spare: the encryption reads the built final afterwards
            }
        }
        std::vector<TrailingFinal *> followers;
        if (m_tail)
            followers.push_back(m_tail);
        if (plainTail)
            followers.push_back(&*plainTail);
        const bool assembled = !m_jobs.assemble || assemble(followers, &out.assemblyErr);
        if (plainTail) {
            // A final built by a clone is there whole only now; a failed one ends the encryption's
            // read short, which fails it.
            if (assembled) {
                m_tapHashes = !m_hashedByAssembly;
                if (!plainTail->attached()) {
                    plainTail->attach(m_jobs.finalPath);
                    plainTail->advance(m_jobs.layout.size);
                }
            }
            plainTail->end();
            encrypting.join();
        }
        if (!assembled)
            return out;
        if (QFileInfo(m_jobs.finalPath).size() != m_jobs.layout.size
            || (m_hashedByAssembly && m_hasher.bytesAdded() != m_jobs.layout.size)) {
            out.hashErr = QStringLiteral("final_size_mismatch");
            return out;
        }
        // A final built by a clone, or before the pass, is there whole for the scanner.
        if (m_tail && !m_tail->attached()) {
            m_tail->attach(m_jobs.finalPath);
            m_tail->advance(m_jobs.layout.size);
        }
        if (encrypts && !plainTail) {
            m_tapHashes = !m_hashedByAssembly;
            encrypted = encryption->run(tap(), &cryptoErr);
        }
        if (encrypts) {
            if (encrypted)
                out.encrypted = true;
            else if (cryptoErr != kScannerStopped)
                out.cryptoErr = cryptoErr.isEmpty() ? QStringLiteral("crypto_encrypt_failed") : cryptoErr;
        }
        // Whatever of the digest neither the assembly nor the encryption took is read for it.
        if (!m_hashedByAssembly && !out.encrypted && !readRest(&out.hashErr))
            return out;
        m_hasher.finish(&out.sha256, &out.merkleRoot, &out.hashErr);
        return out;
    }

private:
    // What the encryption's reads do besides the cipher work: the digest, where the assembly has
    // not taken it, and the stop when the scanner stopped.
    KivsPlainTap tap()
    {
        KivsPlainTap tap;
        tap.bytes = [this](const char *data, qint64 size, QString *message) {
            if (m_tapHashes)
                m_hasher.add(data, size);
            if (m_tail && m_tail->stoppedEarly()) {
                *message = kScannerStopped;
                return false;
            }
            return true;
        };
        tap.digest = [this] { return m_hasher.wholeSha256(); };
        return tap;
    }

    bool assemble(const std::vector<TrailingFinal *> &followers, QString *err)
    {
        KivsAssemblyFollower follower;
        if (!followers.empty())
            follower.opened = [&followers](const QString &temporary) {
                for (TrailingFinal *t : followers)
                    t->attach(temporary);
            };
        follower.wrote = [this, &followers](const char *data, qint64 size) {
            m_hasher.add(data, size);
            for (TrailingFinal *t : followers)
                t->advance(m_hasher.bytesAdded());
        };
        const bool ok = m_jobs.assemble(follower, err);
        if (!ok && err->isEmpty())
            *err = QStringLiteral("finalize_merge_failed");
        m_hashedByAssembly = ok && m_hasher.bytesAdded() > 0;
        return ok;
    }

    bool readRest(QString *err)
    {
        QFile file(m_jobs.finalPath);
        if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
            *err = QStringLiteral("hash_open_failed");
            return false;
        }
        if (m_hasher.bytesAdded() > 0 && !file.seek(m_hasher.bytesAdded())) {
            *err = QStringLiteral("hash_read_failed");
            return false;
        }
        KivsMappedBytes block(kReadBlockBytes);
        for (;;) {
            const qint64 n = file.read(block.data(), block.size());
            if (n < 0) {
                *err = QStringLiteral("hash_read_failed");
                return false;
            }
            if (n == 0)
                return true;
            m_hasher.add(block.constData(), n);
        }
    }

    const KivsFinalStreamJobs &m_jobs;
    KivsFinalHasher m_hasher;
    TrailingFinal *m_tail;
    bool m_hashedByAssembly = false;
    // Whether the encryption's reads take the digest: set before the encryption reads its first
    // byte (an encryption that follows the assembly reads only bytes the assembly has hashed, or
    // after a clone, which hashed none, only bytes the tail was given after this was set).
    std::atomic<bool> m_tapHashes{false};
};

} // namespace

KivsFinalStreamOutcome runFinalStream(const KivsFinalStreamJobs &jobs)
{
    if (!jobs.scan || !jobs.scan->scans())
        return StreamReader(jobs, nullptr).run();

    TrailingFinal tail(jobs.layout.size);
    StreamReader reader(jobs, &tail);
    KivsFinalStreamOutcome out;
    std::thread reading;
    try {
        reading = std::thread([&] {
            out = reader.run();
            tail.end();
        });
    } catch (const std::system_error &) {
        // No second thread: the pass runs first, and the scanner reads the final afterwards.
        StreamReader alone(jobs, nullptr);
        out = alone.run();
        QFile file(jobs.finalPath);
        if (out.assemblyErr.isEmpty() && file.open(QIODevice::ReadOnly))
            jobs.scan->scan(&file, jobs.layout.size);
        return out;
    }
    jobs.scan->scan(&tail, jobs.layout.size);
    tail.closeReading();
    reading.join();
    return out;
}
