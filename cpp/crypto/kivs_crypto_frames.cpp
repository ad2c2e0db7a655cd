#include "crypto/kivs_crypto_frames.h"

#include "base/kivs_security.h"
#include "crypto/kivs_crypto_file.h"
#include "crypto/kivs_rado_provider.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace kivscryptoframes {

namespace {

constexpr int kHeaderBytes = 28; // index, plain length, cipher length, IV
constexpr int kRecordHeadBytes = kHeaderBytes + 32;

quint32 readU32be(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

void writeU32be(char *p, quint32 v)
{
    p[0] = char((v >> 24) & 0xFF);
    p[1] = char((v >> 16) & 0xFF);
    p[2] = char((v >> 8) & 0xFF);
    p[3] = char(v & 0xFF);
}

bool runInline(RadoCryptoProvider *provider, const ReadFn &read, const WorkFn &work, const WriteFn &write,
               QString *err)
{
    Batch b;
    for (qint64 seq = 0;; ++seq) {
        b.reset(seq);
        if (!read(b))
            return true;
        work(b, *provider);
        if (!b.workerErr.isEmpty()) {
            *err = b.workerErr;
            return false;
        }
        if (!write(b, err))
            return false;
        if (!b.readerErr.isEmpty()) {
            *err = b.readerErr;
            return false;
        }
    }
}

// State shared by the reader, the workers and the writer of one pipeline run.
struct Pipeline {
    std::mutex mutex;
    std::condition_variable freeReady;    // the reader waits for an empty batch
    std::condition_variable pendingReady; // workers wait for a filled batch
    std::condition_variable doneReady;    // the writer waits for the next batch in order
    std::vector<std::unique_ptr<Batch>> storage;
    std::deque<Batch *> freeBatches;
    std::deque<Batch *> pending;
    std::map<qint64, Batch *> done;
    qint64 batchesTotal = -1; // known once the reader has finished
    bool stop = false;

    void finishReading(qint64 total)
    {
        batchesTotal = total;
        pendingReady.notify_all();
        doneReady.notify_all();
    }
};

} // namespace

void Batch::reset(qint64 sequence)
{
    seq = sequence;
    firstFrame = 0;
    frameCount = 0;
    in.resize(0);
    offsets.clear();
    out.resize(0);
    sourceEnd = 0;
    plainStart = 0;
    workerErr.clear();
    readerErr.clear();
}

bool runFramePipeline(int threads, RadoCryptoProvider *provider, const ReadFn &read, const WorkFn &work,
                      const WriteFn &write, QString *err)
{
    if (threads <= 1)
        return runInline(provider, read, work, write, err);

    std::vector<std::unique_ptr<RadoCryptoProvider>> providers;
    for (int i = 0; i < threads; ++i) {
        std::unique_ptr<RadoCryptoProvider> p = provider->cloneForThread();
        if (!p)
            return runInline(provider, read, work, write, err);
        providers.push_back(std::move(p));
    }

    Pipeline pl;
    // A few batches per worker keep the workers busy while the writer waits for the batch next in
    // order (a worker it waits for may be off its core for a while on a busy machine); one more
    // on each side absorbs the reader's and the writer's jitter. Memory stays at about
    // 4 batches (4 x 128 KiB at 4 KiB frames) in and out per worker.
    const int batches = kBatchesPerWorker * threads + 2;
    for (int i = 0; i < batches; ++i) {
        pl.storage.push_back(std::make_unique<Batch>());
        pl.freeBatches.push_back(pl.storage.back().get());
    }

    std::vector<std::thread> workers;
    std::thread reader;
    const auto stopAndJoin = [&] {
        {
            std::lock_guard lock(pl.mutex);
            pl.stop = true;
        }
        pl.freeReady.notify_all();
        pl.pendingReady.notify_all();
        pl.doneReady.notify_all();
        if (reader.joinable())
            reader.join();
        for (std::thread &t : workers)
            t.join();
    };

    try {
        for (int i = 0; i < threads; ++i) {
            RadoCryptoProvider *own = providers[size_t(i)].get();
            workers.emplace_back([&pl, &work, own] {
                for (;;) {
                    Batch *b = nullptr;
                    {
                        std::unique_lock lock(pl.mutex);
                        pl.pendingReady.wait(lock, [&] {
                            return pl.stop || !pl.pending.empty() || pl.batchesTotal >= 0;
                        });
                        if (pl.stop || pl.pending.empty())
                            return;
                        b = pl.pending.front();
                        pl.pending.pop_front();
                    }
                    work(*b, *own);
                    {
                        std::lock_guard lock(pl.mutex);
                        pl.done[b->seq] = b;
                    }
                    pl.doneReady.notify_one();
                }
            });
        }
        reader = std::thread([&pl, &read] {
            for (qint64 seq = 0;; ++seq) {
                Batch *b = nullptr;
                {
                    std::unique_lock lock(pl.mutex);
                    pl.freeReady.wait(lock, [&] { return pl.stop || !pl.freeBatches.empty(); });
                    if (pl.stop)
                        return;
                    b = pl.freeBatches.front();
                    pl.freeBatches.pop_front();
                }
                b->reset(seq);
                const bool filled = read(*b);
                std::lock_guard lock(pl.mutex);
                if (!filled) {
                    pl.freeBatches.push_back(b);
                    pl.finishReading(seq);
                    return;
                }
                pl.pending.push_back(b);
                pl.pendingReady.notify_one();
                if (!b->readerErr.isEmpty()) {
                    pl.finishReading(seq + 1);
                    return;
                }
            }
        });
    } catch (const std::system_error &) {
        // No thread could be had: nothing has been read yet, so the calling thread does it all.
        stopAndJoin();
        return runInline(provider, read, work, write, err);
    }

    bool ok = true;
    for (qint64 next = 0;; ++next) {
        Batch *b = nullptr;
        {
            std::unique_lock lock(pl.mutex);
            pl.doneReady.wait(lock, [&] {
                return pl.done.count(next) != 0 || (pl.batchesTotal >= 0 && next >= pl.batchesTotal);
            });
            const auto it = pl.done.find(next);
            if (it == pl.done.end())
                break; // every batch is written
            b = it->second;
            pl.done.erase(it);
        }
        if (!b->workerErr.isEmpty()) {
            *err = b->workerErr;
            ok = false;
            break;
        }
        if (!write(*b, err)) {
            ok = false;
            break;
        }
        if (!b->readerErr.isEmpty()) {
            *err = b->readerErr;
            ok = false;
            break;
        }
        {
            std::lock_guard lock(pl.mutex);
            pl.freeBatches.push_back(b);
        }
        pl.freeReady.notify_one();
    }
    stopAndJoin();
    return ok;
}

void encryptFrames(Batch &b, RadoCryptoProvider &provider, const QByteArray &encKey, const QByteArray &macKey,
                   int frameSize)
{
    if (b.frameCount == 0)
        return; // a batch that only carries the reader's error
    // The batch's IVs in one draw: the random source takes a process-wide lock on each call.
    QByteArray ivs;
    QString e;
    if (!provider.randomBytes(16 * b.frameCount, &ivs, &e)) {
        b.workerErr = e;
        return;
    }
    if (!provider.beginFrames(encKey, macKey, &e, true)) {
        b.workerErr = e;
        return;
    }
    // Every record is written in place: its header, then the cipher text encrypted straight
    // behind the MAC's slot, then the MAC over magic, header and cipher text into that slot.
    qsizetype room = 0;
    for (int i = 0; i < b.frameCount; ++i) {
        const qsizetype length = qMin<qsizetype>(frameSize, b.in.size() - qsizetype(i) * frameSize);
        room += kRecordHeadBytes + RadoCryptoProvider::frameCipherLength(length);
    }
    b.out.resize(room);
    const QByteArrayView magic(CryptoMagic);
    qsizetype at = 0;
    for (int i = 0; i < b.frameCount; ++i) {
        const qint64 frame = b.firstFrame + i;
        if (frame >= kMaxFrames) {
            // The file grew past what its four-byte frame index can number after it was sized.
            b.workerErr = QStringLiteral("crypto_file_too_large");
            break;
        }
        const qsizetype offset = qsizetype(i) * frameSize;
        const qsizetype length = qMin<qsizetype>(frameSize, b.in.size() - offset);
        const qsizetype cipherLength = RadoCryptoProvider::frameCipherLength(length);
        char *record = b.out.data() + at;
        writeU32be(record, quint32(frame));
        writeU32be(record + 4, quint32(length));
        writeU32be(record + 8, quint32(cipherLength));
        std::memcpy(record + 12, ivs.constData() + 16 * i, 16);
        qsizetype written = 0;
        if (!provider.frameEncrypt(QByteArrayView(b.in.constData() + offset, length),
                                   QByteArrayView(record + 12, 16), record + kRecordHeadBytes, &written, &e)
            || written != cipherLength) {
            b.workerErr = e.isEmpty() ? QStringLiteral("crypto_frame_cipher_length_mismatch:%1").arg(frame) : e;
            break;
        }
        if (!provider.frameMac({magic, QByteArrayView(record, kHeaderBytes),
                                QByteArrayView(record + kRecordHeadBytes, cipherLength)},
                               record + kHeaderBytes, &e)) {
            b.workerErr = e;
            break;
        }
        at += kRecordHeadBytes + cipherLength;
    }
    provider.endFrames();
    if (!b.workerErr.isEmpty())
        b.out.resize(0);
}

void decryptFrames(Batch &b, RadoCryptoProvider &provider, const QByteArray &encKey, const QByteArray &macKey)
{
    if (b.frameCount == 0)
        return; // a batch that only carries the reader's error
    QString e;
    if (!provider.beginFrames(encKey, macKey, &e)) {
        b.workerErr = e;
        return;
    }
    // The plain text of a frame is never longer than its cipher text: room for all of them, so
    // that each frame decrypts straight into the batch's output.
    qsizetype room = 0;
    for (int i = 0; i < b.frameCount; ++i)
        room += qsizetype(readU32be(b.in.constData() + b.offsets[size_t(i)] + 8));
    b.out.reserve(room);
    const QByteArrayView magic(CryptoMagic);
    char mac[32];
    for (int i = 0; i < b.frameCount; ++i) {
        const qint64 frame = b.firstFrame + i;
        const char *record = b.in.constData() + b.offsets[size_t(i)];
        const quint32 plainLength = readU32be(record + 4);
        const quint32 cipherLength = readU32be(record + 8);
        const QByteArrayView header(record, kHeaderBytes);
        const QByteArrayView iv(record + 12, 16);
        const QByteArrayView cipher(record + kRecordHeadBytes, qsizetype(cipherLength));
        if (!provider.frameMac({magic, header, cipher}, mac, &e)) {
            b.workerErr = e;
            break;
        }
        // Nothing of a frame is decrypted before its MAC matched.
        if (!constantTimeEquals(QByteArray::fromRawData(mac, 32), QByteArray::fromRawData(record + kHeaderBytes, 32))) {
            b.workerErr = QStringLiteral("crypto_frame_hmac_mismatch:%1").arg(frame);
            break;
        }
        const qsizetype at = b.out.size();
        b.out.resize(at + qsizetype(cipherLength));
        qsizetype plain = 0;
        if (!provider.frameDecrypt(cipher, iv, b.out.data() + at, &plain, &e)) {
            b.out.resize(at);
            b.workerErr = e;
            break;
        }
        b.out.resize(at + plain);
        if (quint32(plain) != plainLength) {
            b.workerErr = QStringLiteral("crypto_frame_plain_length_mismatch:%1").arg(frame);
            break;
        }
    }
    provider.endFrames();
}

} // namespace kivscryptoframes
