// The frame engine behind the cipher file service: streams the frames of one file through a
// reader, a few workers and an in-order writer. Used only by kivs_crypto_file.cpp.
#pragma once
#include "base/kivs_mapped_bytes.h"
#include "crypto/kivs_crypto_types.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <vector>

class QFile;
class RadoCryptoProvider;

namespace kivscryptoframes {

// Frames per batch: the unit a worker takes (128 KiB of 4 KiB frames, about 2 ms of cipher work).
// Each hand-over takes the pipeline's lock and wakes a thread; with smaller batches the threads
// spent more time waking each other than encrypting once there were more of them than free
// cores, and a preempted lock holder stalled them all.
constexpr int kBatchFrames = 32;
// A frame record numbers its frame in four bytes, so a file holds at most this many frames.
constexpr qint64 kMaxFrames = qint64(1) << 32;
// Batches in flight per worker (filled, being processed or waiting to be written).
constexpr int kBatchesPerWorker = 4;

struct Batch {
    qint64 seq = 0;
    qint64 firstFrame = 0;
    int frameCount = 0;
    // Encryption: the plain bytes of the frames back to back. Decryption: the frame records.
    KivsMappedBytes in;
    // Decryption: where each frame record starts in `in`.
    std::vector<qsizetype> offsets;
    KivsMappedBytes out;
    // Bytes of the source consumed through the end of this batch (progress of decryption).
    qint64 sourceEnd = 0;
    // Decryption: where the batch's plain bytes start in the plain file (the plain lengths of the
    // frames before it, as their headers give them).
    qint64 plainStart = 0;
    // The first failing frame's error found by the worker (no later frame of the batch is
    // touched), and the reader's error, which comes after the batch's last frame.
    QString workerErr;
    QString readerErr;

    void reset(qint64 sequence);
};

// Fills the next batch in order. False when the source is at its end and nothing (no frame, no
// error) was put into the batch.
using ReadFn = std::function<bool(Batch &)>;
// Processes the frames of one batch on a worker thread with that thread's provider.
using WorkFn = std::function<void(Batch &, RadoCryptoProvider &)>;
// Writes one processed batch in order on the calling thread.
using WriteFn = std::function<bool(Batch &, QString *err)>;

// Runs the pipeline: with threads <= 1 (or when threads cannot be started) everything on the
// calling thread; otherwise a reader thread, `threads` workers (each with its own provider
// cloned from `provider`) and the calling thread as the writer. The errors reach `err` in frame
// order: the earliest failing frame wins. True when every batch was read, processed and written.
bool runFramePipeline(int threads, RadoCryptoProvider *provider, const ReadFn &read, const WorkFn &work,
                      const WriteFn &write, QString *err);

// A batch's frames: encryption (each frame a fresh IV, then cipher, then MAC) and decryption
// (each frame's MAC checked before it is decrypted). They stop at the batch's first failure.
void encryptFrames(Batch &b, RadoCryptoProvider &provider, const QByteArray &encKey, const QByteArray &macKey,
                   int frameSize);
void decryptFrames(Batch &b, RadoCryptoProvider &provider, const QByteArray &encKey, const QByteArray &macKey);

} // namespace kivscryptoframes
