#include "task/kivs_task_finalize_stream.h"

#include "antivirus/kivs_antivirus.h"
#include "task/kivs_task_file_crypto.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

constexpr qint64 kReadBlockBytes = 1 << 20;
// What the reader may run ahead of clamd: enough to ride out the scanner's pauses, little next to
// a file.
constexpr qint64 kScanFeedBytes = 16 << 20;
const QString kScannerStopped = QStringLiteral("finalize_scanner_stopped");

// The bytes on their way to clamd: the reading thread pushes, the scanning thread reads. Bounded,
// so the reader waits for a slow scanner; either side may end it early.
class ScanFeed : public QIODevice {
public:
    ScanFeed() { open(QIODevice::ReadOnly | QIODevice::Unbuffered); }
    bool isSequential() const override { return true; }

    // False once the scanner stopped reading; the bytes are then dropped.
    bool push(const char *data, qint64 size)
    {
        std::unique_lock lock(m_mutex);
        m_room.wait(lock, [&] { return m_closed || m_queued < kScanFeedBytes; });
        if (m_closed)
            return false;
        m_blocks.emplace_back(data, qsizetype(size));
        m_queued += size;
        m_ready.notify_one();
        return true;
    }
    // No more bytes will come: the scanner reads what is queued, then the end.
    void finishWriting()
    {
        std::lock_guard lock(m_mutex);
        m_finished = true;
        m_ready.notify_all();
    }
    // The scanner is done: a waiting reader goes on without it.
    void closeReading()
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
        m_blocks.clear();
        m_room.notify_all();
    }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [&] { return !m_blocks.empty() || m_finished; });
        qint64 got = 0;
        while (got < maxSize && !m_blocks.empty()) {
            QByteArray &front = m_blocks.front();
            const qint64 step = qMin<qint64>(maxSize - got, front.size() - m_frontAt);
            memcpy(data + got, front.constData() + m_frontAt, size_t(step));
            got += step;
            m_frontAt += step;
            if (m_frontAt == front.size()) {
                m_queued -= front.size();
                m_blocks.pop_front();
                m_frontAt = 0;
            }
        }
        m_room.notify_all();
        return got;
    }
    qint64 writeData(const char *, qint64) override { return -1; }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::condition_variable m_room;
    std::deque<QByteArray> m_blocks;
    qint64 m_frontAt = 0;
    qint64 m_queued = 0;
    bool m_finished = false;
    bool m_closed = false;
};

// The reading side of the pass: every block to the digest and, up to the file's size, to clamd.
class StreamReader {
public:
    StreamReader(const KivsFinalStreamJobs &jobs, ScanFeed *feed)
        : m_jobs(jobs)
        , m_hasher(jobs.layout)
        , m_feed(feed)
    {
    }

    // False once the scanner stopped taking bytes.
    bool take(const char *data, qint64 size)
    {
        m_hasher.add(data, size);
        if (m_feed && !m_feedGone) {
            const qint64 part = qMin(size, m_jobs.layout.size - m_fed);
            if (part > 0 && !m_feed->push(data, part))
                m_feedGone = true;
            else
                m_fed += qMax<qint64>(part, 0);
        }
        return !(m_feed && m_feedGone);
    }

    KivsFinalStreamOutcome run()
    {
        KivsFinalStreamOutcome out;
        if (QFileInfo(m_jobs.finalPath).size() != m_jobs.layout.size) {
            out.hashErr = QStringLiteral("final_size_mismatch");
            return out;
        }
        KivsFinalEncryption *encryption = m_jobs.encryption;
        if (encryption && encryption->readsPlain()) {
            KivsPlainTap tap;
            tap.bytes = [this](const char *data, qint64 size, QString *message) {
                if (take(data, size))
                    return true;
                *message = kScannerStopped;
                return false;
            };
            tap.digest = [this] { return m_hasher.wholeSha256(); };
            QString cryptoErr;
            if (encryption->run(tap, &cryptoErr)) {
                out.encrypted = true;
            } else if (cryptoErr != kScannerStopped) {
                out.cryptoErr = cryptoErr.isEmpty() ? QStringLiteral("crypto_encrypt_failed") : cryptoErr;
            }
        }
        // Whatever the encryption did not read (all of it without one) is read for the digest and
        // the scan.
        if (!out.encrypted && !readRest(&out.hashErr))
            return out;
        m_hasher.finish(&out.sha256, &out.merkleRoot, &out.hashErr);
        return out;
    }

private:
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
        QByteArray block(kReadBlockBytes, Qt::Uninitialized);
        for (;;) {
            const qint64 n = file.read(block.data(), block.size());
            if (n < 0) {
                *err = QStringLiteral("hash_read_failed");
                return false;
            }
            if (n == 0)
                return true;
            take(block.constData(), n);
        }
    }

    const KivsFinalStreamJobs &m_jobs;
    KivsFinalHasher m_hasher;
    ScanFeed *m_feed;
    qint64 m_fed = 0;
    bool m_feedGone = false;
};

} // namespace

KivsFinalStreamOutcome runFinalStream(const KivsFinalStreamJobs &jobs)
{
    if (!jobs.scan || !jobs.scan->scans())
        return StreamReader(jobs, nullptr).run();

    ScanFeed feed;
    StreamReader reader(jobs, &feed);
    KivsFinalStreamOutcome out;
    std::thread reading;
    try {
        reading = std::thread([&] {
            out = reader.run();
            feed.finishWriting();
        });
    } catch (const std::system_error &) {
        // No second thread: the pass runs first, and the scanner reads the final afterwards.
        StreamReader alone(jobs, nullptr);
        out = alone.run();
        QFile file(jobs.finalPath);
        if (file.open(QIODevice::ReadOnly))
            jobs.scan->scan(&file, jobs.layout.size);
        return out;
    }
    jobs.scan->scan(&feed, jobs.layout.size);
    feed.closeReading();
    reading.join();
    return out;
}
