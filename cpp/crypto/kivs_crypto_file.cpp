#include "crypto/kivs_crypto_file.h"

#include "base/kivs_background_flush.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_hash.h"
#include "crypto/kivs_crypto_frames.h"
#include "crypto/kivs_envelope_key.h"
#include "crypto/kivs_local_key_store.h"
#include "crypto/kivs_rado_provider.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

using namespace kivscrypto;
using kivscryptoframes::Batch;

const QByteArray CryptoMagic = QByteArrayLiteral("J5KIVQTEE1\n");

namespace {

constexpr qint64 kProgressBytes = 8388608; // report at least every 8 MiB …
constexpr qint64 kProgressMs = 1000;       // … or every second

bool frameSizeValid(int frameSize)
{
    return frameSize >= 1 && frameSize <= kKivsCryptoMaxFrameSize;
}

// A missing folder is made owner-only: the cipher file's folder is never read by anyone else, and
// a plain copy's folder is made for the front proxy by its owner before it gets here.
bool ensureParentDir(const QString &path, QString *err, const QString &code)
{
    const QString dir = QFileInfo(path).absolutePath();
    if (kivsMakeFolders(dir, KivsFileAccess::OwnerOnly))
        return true;
    kivsSetErr(err, QStringLiteral("%1:%2").arg(code, dir));
    return false;
}

// Writes all of `bytes` to the open unbuffered file, at its position or, with `offset` >= 0, at
// that offset (the position unchanged), looping over short writes, so that a volume that fills up
// mid-write reports its errno (a short write alone names no cause); false with the errno text in
// `why`.
bool writeAll(int fd, QByteArrayView bytes, QString *why, qint64 offset = -1)
{
    const char *p = bytes.constData();
    qint64 left = bytes.size();
    while (left > 0) {
        const ssize_t n =
            offset < 0 ? ::write(fd, p, size_t(left)) : ::pwrite(fd, p, size_t(left), off_t(offset));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *why = n < 0 ? kivsErrnoText(errno) : QStringLiteral("short write");
            return false;
        }
        p += n;
        left -= n;
        if (offset >= 0)
            offset += n;
    }
    return true;
}

// Reads up to `n` bytes, looping over short reads; fewer only at the end of the file, -1 on an
// error.
qint64 readFully(QIODevice &f, char *dst, qint64 n)
{
    qint64 got = 0;
    while (got < n) {
        const qint64 r = f.read(dst + got, n - got);
        if (r < 0)
            return -1;
        if (r == 0)
            break;
        got += r;
    }
    return got;
}

// Frame records in order from the cipher file, through a buffer of its own (frames are small,
// so reading them one system call each would cost more than their MACs). The file is read once
// from start to end, so the kernel is told to read ahead further than it would by default.
class RecordReader {
public:
    explicit RecordReader(QFile &f) : m_file(f), m_buf(1 << 20)
    {
        ::posix_fadvise(f.handle(), 0, 0, POSIX_FADV_SEQUENTIAL);
    }
    // Appends up to n bytes to `out`; returns how many (fewer at the end), -1 on an error.
    qint64 take(KivsMappedBytes &out, qint64 n)
    {
        qint64 got = 0;
        while (got < n) {
            if (m_pos == m_len) {
                const qint64 r = m_file.read(m_buf.data(), m_buf.size());
                if (r < 0)
                    return -1;
                if (r == 0)
                    break;
                m_pos = 0;
                m_len = r;
            }
            const qint64 step = qMin(n - got, m_len - m_pos);
            out.append(m_buf.constData() + m_pos, step);
            m_pos += step;
            got += step;
        }
        return got;
    }

private:
    QFile &m_file;
    KivsMappedBytes m_buf;
    qint64 m_pos = 0;
    qint64 m_len = 0;
};

quint32 readU32be(const char *p)
{
    const auto *u = reinterpret_cast<const unsigned char *>(p);
    return (quint32(u[0]) << 24) | (quint32(u[1]) << 16) | (quint32(u[2]) << 8) | quint32(u[3]);
}

// Threads for a file of `bytes`: a file of a few batches is not worth a thread.
int threadsFor(int configured, qint64 bytes, int frameSize)
{
    const int wanted = configured > 0 ? configured : KivsCryptoFileService::defaultWorkerThreads();
    const qint64 batchBytes = qint64(kivscryptoframes::kBatchFrames) * frameSize;
    if (wanted <= 1 || bytes < 4 * batchBytes)
        return 1;
    return wanted;
}

// How a plain file becomes frames: the bulk provider, the content key, the frame size and the
// threads configured for the frame work (0: KivsCryptoFileService::defaultWorkerThreads()).
struct FrameEncryption {
    RadoCryptoProvider *provider = nullptr;
    const SecureBytes &contentKey;
    int frameSize = 0;
    int threads = 0;
};

// The SHA-256 digests of the plain bytes read and of the cipher bytes written.
struct FileDigests {
    QString plainSha256;
    QString cipherSha256;
};

// Writes the cipher file under the content key through a temporary file renamed into place, and
// hands out the digests (only on success).
bool encryptPlainFileWithContentKey(const FrameEncryption &cipher, const QString &plainPath,
                                    const QString &cipherPath, const KivsCryptoFileService::SideJobs &side,
                                    FileDigests *digests, QString *err)
{
    RadoCryptoProvider *const provider = cipher.provider;
    const SecureBytes &contentKey = cipher.contentKey;
    const int frameSize = cipher.frameSize;
    const int threads = cipher.threads;
    if (!provider || contentKey.size() != kKivsContentKeyBytes || !frameSizeValid(frameSize)) {
        kivsSetErr(err, QStringLiteral("crypto_bad_content_key_encrypt_request"));
        return false;
    }
    QFile plainFile(plainPath);
    if (!side.source && !plainFile.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        kivsSetErr(err, QStringLiteral("crypto_plain_open_failed:%1").arg(plainPath));
        return false;
    }
    QIODevice &plain = side.source ? *side.source : static_cast<QIODevice &>(plainFile);
    const qint64 plainSize = side.source ? side.sourceSize : plainFile.size();
    // A frame's index is four bytes: a file of more frames could be written but never read back,
    // so it is refused while its plain copy is still there.
    if ((plainSize + frameSize - 1) / frameSize > kivscryptoframes::kMaxFrames) {
        kivsSetErr(err, QStringLiteral("crypto_file_too_large"));
        return false;
    }
    if (!ensureParentDir(cipherPath, err, QStringLiteral("crypto_cipher_dir_failed")))
        return false;
    const QString tmpPath = KivsCryptoFileService::cipherTemporaryPath(cipherPath);
    QFile::remove(tmpPath);
    QFile out(tmpPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered,
                  kivsFilePermissions(KivsFileAccess::OwnerOnly))) {
        kivsSetErr(err, QStringLiteral("crypto_cipher_tmp_open_failed:%1").arg(tmpPath));
        return false;
    }
    const auto failAndRemove = [&](const QString &code) {
        out.close();
        QFile::remove(tmpPath);
        kivsSetErr(err, code);
        return false;
    };
    KivsSha256 cipherHash;
    // A write failure names its cause, so that a full volume reads as a wait for space.
    QString why;
    const auto writeFailed = [&] { return QStringLiteral("crypto_cipher_write_failed:%1").arg(why); };
    if (!writeAll(out.handle(), CryptoMagic, &why))
        return failAndRemove(writeFailed());
    cipherHash.addData(CryptoMagic);

    const SecureBytes encKey{contentKey.bytes().left(kKivsSm4KeyBytes)};
    const SecureBytes macKey{contentKey.bytes().mid(kKivsSm4KeyBytes)};
    KivsSha256 plainHash;
    const auto tapBytes = side.tap ? side.tap->bytes : nullptr;
    const auto tapDigest = side.tap ? side.tap->digest : nullptr;
    qint64 nextFrame = 0;
    qint64 plainRead = 0;
    bool atEnd = false;
    const qint64 batchBytes = qint64(kivscryptoframes::kBatchFrames) * frameSize;
    const auto read = [&](Batch &b) {
        if (atEnd)
            return false;
        b.firstFrame = nextFrame;
        b.in.resize(batchBytes);
        const qint64 got = readFully(plain, b.in.data(), batchBytes);
        // A source names its size: one that ends early (its writer gave up) is no whole file.
        if (got < 0 || (side.source && got < batchBytes && plainRead + got != plainSize)) {
            b.in.resize(0);
            b.readerErr = QStringLiteral("crypto_plain_read_failed:%1").arg(plainPath);
            return true;
        }
        plainRead += got;
        b.in.resize(got);
        if (got < batchBytes)
            atEnd = true;
        if (got == 0)
            return false;
        if (!tapDigest)
            plainHash.addData(b.in.constData(), b.in.size());
        if (tapBytes) {
            QString message;
            if (!tapBytes(b.in.constData(), got, &message)) {
                b.in.resize(0);
                b.readerErr = message.isEmpty() ? QStringLiteral("crypto_plain_tap_stopped") : message;
                return true;
            }
        }
        b.frameCount = int((got + frameSize - 1) / frameSize);
        nextFrame += b.frameCount;
        return true;
    };
    const auto work = [&](Batch &b, RadoCryptoProvider &p) {
        kivscryptoframes::encryptFrames(b, p, encKey.bytes(), macKey.bytes(), frameSize);
    };
    // The cipher file must reach the disk before it takes its final name. Flushing as it grows
    // overlaps the disk with the cipher work, so the flush at the end has little left.
    qint64 written = CryptoMagic.size();
    KivsBackgroundFlush flush(out.handle());
    const auto write = [&](Batch &b, QString *e) {
        if (!writeAll(out.handle(), b.out.view(), &why)) {
            *e = writeFailed();
            return false;
        }
        cipherHash.addData(b.out.constData(), b.out.size());
        written += b.out.size();
        flush.written(written);
        return true;
    };
    const int workers = threadsFor(threads, plainSize, frameSize);
    QString pipelineErr;
    const bool ran = kivscryptoframes::runFramePipeline(workers, provider, read, work, write, &pipelineErr);
    const int flushErrno = flush.finish();
    if (!ran)
        return failAndRemove(pipelineErr);
    // A sync that failed, behind the writer or at the end, fails the cipher file alike.
    const auto syncFailed = [&](int errnum) {
        return failAndRemove(QStringLiteral("crypto_cipher_close_failed:%1:%2").arg(tmpPath, kivsErrnoText(errnum)));
    };
    if (flushErrno != 0)
        return syncFailed(flushErrno);

    if (side.deferred) {
        // The caller decides whether this becomes the cipher file; it is flushed then.
        out.close();
        if (out.error() != QFileDevice::NoError) {
            QFile::remove(tmpPath);
            kivsSetErr(err, QStringLiteral("crypto_cipher_close_failed:%1").arg(tmpPath));
            return false;
        }
    } else {
        // The plain copy is removed once the cipher file is recorded, so the cipher file must be
        // on disk before it takes the final name.
        if (::fdatasync(out.handle()) != 0)
            return syncFailed(errno);
        out.close();
        if (out.error() != QFileDevice::NoError) {
            QFile::remove(tmpPath);
            kivsSetErr(err, QStringLiteral("crypto_cipher_close_failed:%1").arg(tmpPath));
            return false;
        }
        // rename() replaces an existing cipher file in one step.
        if (std::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(cipherPath).constData()) != 0) {
            QFile::remove(tmpPath);
            kivsSetErr(err, QStringLiteral("crypto_cipher_rename_failed:%1").arg(cipherPath));
            return false;
        }
    }
    if (digests)
        *digests = {tapDigest ? tapDigest() : plainHash.resultHex(), cipherHash.resultHex()};
    return true;
}

} // namespace

KivsCryptoFileService::KivsCryptoFileService(RadoCryptoProvider *provider, KivsLocalKeyStore *localKeyStore,
                                             const CryptoConfig *cryptoConfig)
    : m_provider(provider), m_localKeyStore(localKeyStore), m_config(cryptoConfig)
{
}

void KivsCryptoFileService::setEnvelopeContext(const QString &nodeId, const QString &taskId, const QString &fileId)
{
    m_nodeId = nodeId;
    m_taskId = taskId;
    m_fileId = fileId;
}

void KivsCryptoFileService::setWorkerThreads(int threads)
{
    m_threads = std::clamp(threads, 1, kMaxWorkerThreads);
}

int KivsCryptoFileService::defaultWorkerThreads()
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    const int cores = ::sched_getaffinity(0, sizeof(allowed), &allowed) == 0 ? CPU_COUNT(&allowed)
                                                                             : QThread::idealThreadCount();
    return std::clamp(cores, 1, kMaxWorkerThreads);
}

int KivsCryptoFileService::threads() const
{
    return m_threads;
}

void KivsCryptoFileService::setPlainSource(QIODevice *source, qint64 size)
{
    m_source = source;
    m_sourceSize = size;
    m_sourceSpent = false;
}

bool KivsCryptoFileService::takeSideJobs(SideJobs *side, QString *err)
{
    if (m_sourceSpent) {
        kivsSetErr(err, QStringLiteral("crypto_plain_source_spent"));
        return false;
    }
    *side = SideJobs{m_tap.bytes || m_tap.digest ? &m_tap : nullptr, m_deferred, m_source, m_sourceSize};
    m_sourceSpent = m_source != nullptr;
    return true;
}

void KivsCryptoFileService::setPlainTap(const KivsPlainTap &tap)
{
    m_tap = tap;
}

void KivsCryptoFileService::setDeferredCommit(bool deferred)
{
    m_deferred = deferred;
}

QString KivsCryptoFileService::cipherTemporaryPath(const QString &cipherPath)
{
    return cipherPath + QStringLiteral(".tmp");
}

bool KivsCryptoFileService::commitCipherFile(const QString &cipherPath, QString *err)
{
    const QString tmpPath = cipherTemporaryPath(cipherPath);
    const int fd = ::open(QFile::encodeName(tmpPath).constData(), O_RDONLY | O_CLOEXEC);
    int rc = fd < 0 ? -1 : 0;
    if (rc == 0) {
        do {
            rc = ::fdatasync(fd);
        } while (rc != 0 && errno == EINTR);
    }
    const int syncErrno = errno;
    if (fd >= 0)
        ::close(fd);
    if (rc != 0) {
        QFile::remove(tmpPath);
        kivsSetErr(err, QStringLiteral("crypto_cipher_close_failed:%1:%2").arg(tmpPath, kivsErrnoText(syncErrno)));
        return false;
    }
    if (std::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(cipherPath).constData()) != 0) {
        QFile::remove(tmpPath);
        kivsSetErr(err, QStringLiteral("crypto_cipher_rename_failed:%1").arg(cipherPath));
        return false;
    }
    // The new name reaches the disk too: the plain copy is removed after this.
    const int dir = ::open(QFile::encodeName(QFileInfo(cipherPath).absolutePath()).constData(),
                           O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir >= 0) {
        ::fsync(dir);
        ::close(dir);
    }
    return true;
}

void KivsCryptoFileService::discardCipherFile(const QString &cipherPath)
{
    QFile::remove(cipherTemporaryPath(cipherPath));
}

bool KivsCryptoFileService::contentKeyFromMeta(const QString &masterKeyPath, const KivsCryptoFileMeta &meta,
                                               SecureBytes *key, QString *err)
{
    m_lastUnwrapProvider.clear();
    m_lastFallbackReason.clear();
    if (!m_localKeyStore || !key) {
        kivsSetErr(err, QStringLiteral("crypto_bad_file_service"));
        return false;
    }
    SecureBytes masterKey;
    if (meta.fallbackProvider != kFallbackNone && !m_localKeyStore->loadOrCreate(masterKeyPath, &masterKey, err))
        return false;
    KivsEnvelopeKeyService envelope(m_provider, m_localKeyStore, m_config);
    envelope.setContext(m_nodeId, m_taskId, m_fileId);
    if (!envelope.unwrapContentKey(masterKey, meta, key, err))
        return false;
    m_lastUnwrapProvider = envelope.lastUnwrapProvider();
    m_lastFallbackReason = envelope.lastFallbackReason();
    return true;
}

bool KivsCryptoFileService::encryptFile(const QString &plainPath, const QString &cipherPath,
                                        const QString &masterKeyPath, int frameSize, KivsCryptoFileMeta *meta,
                                        QString *err)
{
    if (!m_provider || !m_localKeyStore || !frameSizeValid(frameSize) || !meta) {
        kivsSetErr(err, QStringLiteral("crypto_bad_encrypt_file_request"));
        return false;
    }
    const QString configured = m_config ? m_config->provider : kProviderRado;
    SecureBytes masterKey;
    if (configured != kProviderZvlRequired && !m_localKeyStore->loadOrCreate(masterKeyPath, &masterKey, err))
        return false;
    QByteArray encPart;
    QByteArray macPart;
    if (!m_provider->randomBytes(kKivsSm4KeyBytes, &encPart, err))
        return false;
    SecureBytes encGuard(std::move(encPart));
    if (!m_provider->randomBytes(kKivsMacKeyBytes, &macPart, err))
        return false;
    SecureBytes macGuard(std::move(macPart));
    SecureBytes contentKey(QByteArray(encGuard.bytes() + macGuard.bytes()));
    encGuard.clear();
    macGuard.clear();

    KivsCryptoFileMeta record;
    record.provider = kProviderRado;
    record.preferredProvider = kProviderRado;
    record.actualProvider = kProviderRado;
    record.fallbackProvider = kProviderRado;
    record.providerStatus = kStatusLocal;
    record.mode = kModeLocalSoftwareKey;
    record.algorithm = kAlgorithm;
    record.frameSize = frameSize;
    KivsEnvelopeKeyService envelope(m_provider, m_localKeyStore, m_config);
    envelope.setContext(m_nodeId, m_taskId, m_fileId);
    if (!envelope.wrapContentKey(masterKey, contentKey, &record, err))
        return false;
    FileDigests digests;
    SideJobs side;
    if (!takeSideJobs(&side, err)
        || !encryptPlainFileWithContentKey({m_provider, contentKey, frameSize, threads()}, plainPath, cipherPath, side,
                                           &digests, err))
        return false;
    record.plainSha256 = digests.plainSha256;
    record.cipherSha256 = digests.cipherSha256;
    *meta = record;
    return true;
}

bool KivsCryptoFileService::encryptFileWithExistingMeta(const QString &plainPath, const QString &cipherPath,
                                                        const QString &masterKeyPath, int frameSize,
                                                        KivsCryptoFileMeta *meta, QString *err)
{
    if (!m_provider || !m_localKeyStore || !frameSizeValid(frameSize) || !meta) {
        kivsSetErr(err, QStringLiteral("crypto_bad_existing_meta_encrypt_request"));
        return false;
    }
    SecureBytes contentKey;
    if (!contentKeyFromMeta(masterKeyPath, *meta, &contentKey, err))
        return false;
    FileDigests digests;
    SideJobs side;
    if (!takeSideJobs(&side, err)
        || !encryptPlainFileWithContentKey({m_provider, contentKey, frameSize, threads()}, plainPath, cipherPath, side,
                                           &digests, err))
        return false;
    meta->mode = kModeLocalSoftwareKey;
    meta->algorithm = kAlgorithm;
    meta->frameSize = frameSize;
    meta->plainSha256 = digests.plainSha256;
    meta->cipherSha256 = digests.cipherSha256;
    // A file received from another node's key service and kept readable here by this node's own
    // local wrap.
    const QString self = m_nodeId.trimmed();
    const QString origin = meta->providerNodeId.trimmed();
    if ((meta->actualProvider == kProviderZvlClient || meta->provider == kProviderZvlClient) && !origin.isEmpty()
        && !self.isEmpty() && self != origin && meta->localWrapNodeId.trimmed() == self) {
        meta->providerStatus = kStatusReceiverFallbackEnvelope;
        if (m_lastUnwrapProvider == kProviderRado && !m_lastFallbackReason.isEmpty())
            meta->fallbackReason = m_lastFallbackReason;
        else
            meta->fallbackReason.clear();
    }
    return true;
}

namespace {

// Reads the framed cipher file batch by batch for the decrypt pipeline: each frame's header is
// checked (its index in sequence, its lengths within the frame size) before its cipher bytes are
// taken; a damaged frame ends the batch with the reader's error.
struct CipherFrameReader {
    CipherFrameReader(RecordReader &records, int frameSize, qint64 consumed)
        : records(records)
        , frameSize(frameSize)
        , consumed(consumed)
    {
    }

    bool read(Batch &b)
    {
        b.firstFrame = nextFrame;
        b.plainStart = plainEnd;
        while (b.frameCount < kivscryptoframes::kBatchFrames) {
            const qsizetype at = b.in.size();
            const qint64 head = records.take(b.in, 60);
            if (head == 0)
                break; // the end of the file at a frame boundary
            if (head != 60) {
                b.in.resize(at);
                b.readerErr = QStringLiteral("crypto_frame_header_read_failed");
                break;
            }
            const char *h = b.in.constData() + at;
            const quint32 index = readU32be(h);
            const quint32 plainLength = readU32be(h + 4);
            const quint32 cipherLength = readU32be(h + 8);
            if (qint64(index) != nextFrame || plainLength > quint32(frameSize) || cipherLength == 0
                || cipherLength > quint32(frameSize + 16) || cipherLength % 16 != 0) {
                b.in.resize(at);
                b.readerErr = QStringLiteral("crypto_frame_header_invalid");
                break;
            }
            if (records.take(b.in, cipherLength) != qint64(cipherLength)) {
                b.in.resize(at);
                b.readerErr = QStringLiteral("crypto_frame_cipher_read_failed");
                break;
            }
            b.offsets.push_back(at);
            ++b.frameCount;
            ++nextFrame;
            consumed += 60 + cipherLength;
            plainEnd += plainLength;
        }
        b.sourceEnd = consumed;
        return b.frameCount > 0 || !b.readerErr.isEmpty();
    }

    RecordReader &records;
    const int frameSize;
    qint64 consumed;
    qint64 nextFrame = 0;
    qint64 plainEnd = 0;
};

} // namespace

bool KivsCryptoFileService::decryptFile(const QString &cipherPath, const QString &plainPath,
                                        const QString &masterKeyPath, const KivsCryptoFileMeta &meta, QString *err)
{
    return decryptFile(cipherPath, plainPath, masterKeyPath, meta, -1, KivsCryptoProgress(), err);
}

bool KivsCryptoFileService::decryptFile(const QString &cipherPath, const QString &plainPath,
                                        const QString &masterKeyPath, const KivsCryptoFileMeta &meta,
                                        qint64 expectedPlainSize, const KivsCryptoProgress &progress, QString *err)
{
    const bool providerKnown = meta.provider == kProviderRado || meta.provider == kProviderZvlClient
        || meta.provider == kProviderZvlPreferred;
    if (!m_provider || !m_localKeyStore || !frameSizeValid(meta.frameSize) || !providerKnown
        || meta.mode != kModeLocalSoftwareKey || meta.algorithm != kAlgorithm) {
        kivsSetErr(err, QStringLiteral("crypto_bad_decrypt_file_request"));
        return false;
    }
    const auto report = [&](qint64 done, qint64 total, const QString &phase) {
        QString message;
        if (progress(done, total, phase, &message))
            return true;
        kivsSetErr(err, message.isEmpty() ? QStringLiteral("crypto_progress_rejected") : message);
        return false;
    };
    if (progress && !report(0, 0, QStringLiteral("initializing")))
        return false;

    SecureBytes contentKey;
    if (!contentKeyFromMeta(masterKeyPath, meta, &contentKey, err))
        return false;

    QFile in(cipherPath);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        kivsSetErr(err, QStringLiteral("crypto_cipher_open_failed:%1").arg(cipherPath));
        return false;
    }
    const qint64 cipherSize = in.size();
    const qint64 total = expectedPlainSize >= 0 ? cipherSize + expectedPlainSize + 1 : 0;
    QByteArray magic(CryptoMagic.size(), Qt::Uninitialized);
    if (readFully(in, magic.data(), magic.size()) != magic.size() || magic != CryptoMagic) {
        kivsSetErr(err, QStringLiteral("crypto_magic_mismatch"));
        return false;
    }
    if (!ensureParentDir(plainPath, err, QStringLiteral("crypto_plain_dir_failed")))
        return false;
    const QString tmpPath = plainPath + QStringLiteral(".tmp");
    QFile::remove(tmpPath);
    QFile out(tmpPath);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate | QIODevice::Unbuffered,
                  kivsFilePermissions(KivsFileAccess::OwnerOnly))) {
        kivsSetErr(err, QStringLiteral("crypto_plain_tmp_open_failed:%1").arg(tmpPath));
        return false;
    }
    const auto failAndRemove = [&](const QString &code, bool removePlain) {
        out.close();
        QFile::remove(tmpPath);
        if (removePlain)
            QFile::remove(plainPath);
        if (!code.isEmpty())
            kivsSetErr(err, code);
        return false;
    };

    const int frameSize = meta.frameSize;
    const SecureBytes encKey{contentKey.bytes().left(kKivsSm4KeyBytes)};
    const SecureBytes macKey{contentKey.bytes().mid(kKivsSm4KeyBytes)};
    RecordReader records(in);
    CipherFrameReader frames(records, frameSize, CryptoMagic.size());
    const auto read = [&](Batch &b) { return frames.read(b); };
    // Each worker writes its own batch where it belongs in the plain file, so the copy into the
    // file runs on every worker rather than on the one thread that digests the bytes in order. A
    // batch is written only when all its frames passed their MACs; a failure anywhere removes the
    // whole temporary file, which is never served.
    const int outFd = out.handle();
    const auto work = [&](Batch &b, RadoCryptoProvider &p) {
        kivscryptoframes::decryptFrames(b, p, encKey.bytes(), macKey.bytes());
        QString why;
        if (b.workerErr.isEmpty() && !writeAll(outFd, b.out.view(), &why, b.plainStart))
            b.workerErr = QStringLiteral("crypto_plain_write_failed:%1").arg(why);
    };
    KivsSha256 plainHash;
    qint64 written = 0;
    qint64 lastReported = 0;
    QElapsedTimer sinceReport;
    sinceReport.start();
    bool anyFrame = false;
    // In frame order: the digest of the plain bytes and the progress.
    const auto write = [&](Batch &b, QString *e) {
        if (b.out.isEmpty() && b.frameCount == 0)
            return true;
        plainHash.addData(b.out.constData(), b.out.size());
        written += b.out.size();
        anyFrame = anyFrame || b.frameCount > 0;
        if (progress) {
            const qint64 position = b.sourceEnd;
            if (position - lastReported >= kProgressBytes || sinceReport.elapsed() >= kProgressMs
                || position >= cipherSize) {
                QString message;
                if (!progress(position, total, QStringLiteral("decrypting"), &message)) {
                    *e = message.isEmpty() ? QStringLiteral("crypto_progress_rejected") : message;
                    return false;
                }
                lastReported = position;
                sinceReport.restart();
            }
        }
        return true;
    };
    const int workers = threadsFor(threads(), cipherSize, frameSize);
    QString pipelineErr;
    if (!kivscryptoframes::runFramePipeline(workers, m_provider, read, work, write, &pipelineErr))
        return failAndRemove(pipelineErr, false);
    // The end of the file is always reported, even when the file grew under the reader.
    if (progress && anyFrame && lastReported != frames.consumed) {
        QString message;
        if (!progress(frames.consumed, total, QStringLiteral("decrypting"), &message))
            return failAndRemove(message.isEmpty() ? QStringLiteral("crypto_progress_rejected") : message, false);
    }

    out.close();
    if (out.error() != QFileDevice::NoError)
        return failAndRemove(QStringLiteral("crypto_plain_close_failed:%1").arg(tmpPath), false);
    if (expectedPlainSize >= 0 && QFileInfo(tmpPath).size() != expectedPlainSize)
        return failAndRemove(QStringLiteral("crypto_plain_size_mismatch"), false);
    // The digest was taken as the plain bytes were written; the verifying pass reports its end.
    const QString digest = plainHash.resultHex();
    if (progress) {
        QString message;
        if (!progress(cipherSize + written, total, QStringLiteral("verifying"), &message))
            return failAndRemove(message.isEmpty() ? QStringLiteral("crypto_progress_rejected") : message, true);
    }
    if (!meta.plainSha256.isEmpty() && digest != meta.plainSha256)
        return failAndRemove(QStringLiteral("crypto_plain_sha256_mismatch"), true);
    if (std::rename(QFile::encodeName(tmpPath).constData(), QFile::encodeName(plainPath).constData()) != 0) {
        QFile::remove(tmpPath);
        kivsSetErr(err, QStringLiteral("crypto_plain_rename_failed:%1").arg(plainPath));
        return false;
    }
    return true;
}
