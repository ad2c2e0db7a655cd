// The server's side of the office preview spool (preview/kivs_preview_spool.h): one office
// document staged as a job, submitted to the isolated worker, waited for, checked and published
// into the preview cache. Runs on the preview worker thread only; the registration of the cached
// PDF and the storage are the job runner's business.
#include "preview/kivs_preview_service.h"

#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_hash.h"
#include "base/kivs_mapped_bytes.h"
#include "base/kivs_time.h"
#include "content/kivs_content_fs.h"
#include "preview/kivs_preview_internal.h"
#include "preview/kivs_preview_spool.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLockFile>
#include <QThread>
#include <QUuid>

#include <cerrno>
#include <memory>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace kivsspool;

namespace {

const char *const kSpoolRootVariable = "J5KIV_OFFICE_PREVIEW_SPOOL_ROOT";
constexpr int kResultPollMs = 100;

bool fail(QString *err, const char *code)
{
    kivsSetErr(err, QLatin1String(code));
    return false;
}

void markConverted(KivsPreviewService::Source *source, const QString &cachePath)
{
    source->filePath = cachePath;
    source->mimeType = QStringLiteral("application/pdf");
    source->previewType = QStringLiteral("pdf");
    source->ready = true;
    source->processing = false;
}

// One job of this call in the spool. Whatever way the call ends, the job's directories go with
// it: where this call last put it ("staging" before the submit, "pending" after it; the worker
// owns it once it has claimed it) and its "done" entry. A job the worker is still converting when
// the call gives up reaches "done" later and is removed by the worker's clean-up a day after.
class SpoolJob {
public:
    SpoolJob(const QString &root) : m_root(root), m_id(QUuid::createUuid().toString(QUuid::WithoutBraces)) {}
    ~SpoolJob()
    {
        m_lock.reset();
        if (m_folder >= 0)
            ::close(m_folder);
        // The worker's account can replace anything below the spool root with a link, also while
        // the job is being removed. The removal walks down from the root by descriptor and never
        // follows a link, so it cannot be led into the server's own files; a link in the job's way
        // is left where it is.
        const kivscontent::ManagedTree spool(m_root);
        if (m_state)
            spool.removeTree(jobDir(m_root, m_state, m_id));
        spool.removeTree(jobDir(m_root, kDone, m_id));
    }
    SpoolJob(const SpoolJob &) = delete;
    SpoolJob &operator=(const SpoolJob &) = delete;

    const QString &id() const { return m_id; }
    QString staging() const { return jobDir(m_root, kStaging, m_id); }
    QString done() const { return jobDir(m_root, kDone, m_id); }
    // The job directory in "staging", open; everything the job is assembled from is written
    // through it.
    int folder() const { return m_folder; }

    // Creates the job directory in "staging" and takes its producer lock, which keeps the
    // worker's staging clean-up away while the job is assembled.
    bool create()
    {
        // Made for the owner alone (a umask can only narrow that): the worker's group gets the
        // directory only once the job is assembled in it, so until then no other account can put
        // an entry of its own in the job.
        if (::mkdir(QFile::encodeName(staging()).constData(), 0700) != 0)
            return false;
        m_state = kStaging;
        // The worker's account can write "staging": between the mkdir and any write by name it
        // could rename the job away and put a link to a folder of the server's own in its place.
        // So the directory is opened once, without following a link, and accepted only as a
        // directory of this process's own; every write of the job then goes through it.
        m_folder = ::open(QFile::encodeName(staging()).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        if (m_folder < 0 || ::fstat(m_folder, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
            return false;
        // The lock file is the one the worker's clean-up checks with a QLockFile of its own, so it
        // is taken with one too, by a name that resolves through the open directory (a link the
        // kernel keeps to the descriptor's directory, not to the name it was opened by).
        m_lock = std::make_unique<QLockFile>(
            QStringLiteral("/proc/self/fd/%1/%2").arg(m_folder).arg(QLatin1String(kProducerLockName)));
        m_lock->setStaleLockTime(kProducerLockStaleMs);
        return m_lock->tryLock(0);
    }
    void releaseLock() { m_lock.reset(); }
    bool submit()
    {
        if (!renameNoReplace(staging(), jobDir(m_root, kPending, m_id)))
            return false;
        m_state = kPending;
        return true;
    }

private:
    QString m_root;
    QString m_id;
    const char *m_state = nullptr;
    int m_folder = -1;
    std::unique_ptr<QLockFile> m_lock;
};

// What the producer put into the job and holds the worker's answer to.
struct StagedInput {
    QString name;
    QString sha256;
    qint64 size = 0;
    qint64 deadlineAt = 0;
};

// Copies the document into the job as `inputName` (owner read-write, group read), hashing the
// bytes it writes; false when it cannot be read or written to the end.
bool copyInput(const SpoolJob &job, const QString &path, const QString &inputName, StagedInput *staged)
{
    QFile input(path);
    if (!input.open(QIODevice::ReadOnly))
        return false;
    const int fd = ::openat(job.folder(), QFile::encodeName(inputName).constData(),
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0)
        return false;
    bool copied = ::fchmod(fd, 0640) == 0;
    KivsSha256 sha256;
    KivsMappedBytes block(1 << 20);
    qint64 total = 0;
    while (copied) {
        const qint64 got = input.read(block.data(), block.size());
        if (got <= 0) {
            copied = got == 0;
            break;
        }
        sha256.addData(block.constData(), got);
        for (qint64 written = 0; copied && written < got;) {
            const ssize_t n = ::write(fd, block.constData() + written, size_t(got - written));
            if (n < 0 && errno == EINTR)
                continue;
            copied = n > 0;
            written += n;
        }
        total += got;
    }
    if (::close(fd) != 0)
        copied = false;
    staged->name = inputName;
    staged->sha256 = sha256.resultHex();
    staged->size = total;
    return copied;
}

bool stageInput(SpoolJob &job, const KivsPreviewService::Source &source, const QString &inputName,
                StagedInput *staged, QString *err)
{
    // The worker refuses an input above its limit with this code; knowing that, the server does
    // not copy and hash up to gigabytes into the spool first.
    if (QFileInfo(source.filePath).size() > kMaxInputBytes)
        return fail(err, "preview_worker_manifest_invalid");
    if (!copyInput(job, source.filePath, inputName, staged))
        return fail(err, "preview_source_copy_failed");
    const qint64 createdAt = kivsNowSecs();
    staged->deadlineAt = createdAt + kJobDeadlineSeconds;
    const QJsonObject manifest{
        {QStringLiteral("version"), 1},
        {QStringLiteral("jobId"), job.id()},
        {QStringLiteral("inputFile"), inputName},
        {QStringLiteral("inputSize"), staged->size},
        {QStringLiteral("inputSha256"), staged->sha256},
        {QStringLiteral("createdAt"), createdAt},
        {QStringLiteral("deadlineAt"), staged->deadlineAt},
    };
    if (!writeJsonFile(job.folder(), QLatin1String(kManifestName), manifest, false))
        return fail(err, "preview_worker_manifest_write_failed");
    // The worker may run under another account of the spool's group: it writes its scratch space,
    // result and output into the job directory and reads the input and the manifest.
    if (::fchmod(job.folder(), 0770) != 0)
        return fail(err, "preview_worker_spool_unavailable");
    return true;
}

// Waits for the worker's "result.json" in "done" until the job's deadline, looking again whenever
// an entry reaches "done" (`doneWatch`, made before the job was submitted) and at least every
// poll interval; false when none came. A server that is stopping does not wait out the deadline:
// its worker thread gives up as if the deadline had passed.
bool waitForResult(const SpoolJob &job, qint64 deadlineAt, SpoolDirWatch &doneWatch)
{
    const QString result = QDir(job.done()).filePath(QLatin1String(kResultName));
    for (;;) {
        if (QFileInfo::exists(result))
            return true;
        if (kivsNowSecs() > deadlineAt || QThread::currentThread()->isInterruptionRequested())
            return false;
        doneWatch.wait(kResultPollMs);
    }
}

// What the worker's result says of its PDF.
struct AnnouncedOutput {
    qint64 size = -1;
    QString sha256;
};

// Checks the worker's answer against what was staged; on success `output` holds what it says of its
// PDF ("output.pdf" in "done").
bool checkResult(const SpoolJob &job, const StagedInput &staged, AnnouncedOutput *output, QString *err)
{
    bool opened = false;
    bool isObject = false;
    const QJsonObject result = readJsonObject(QDir(job.done()).filePath(QLatin1String(kResultName)), &opened, &isObject);
    if (!opened)
        return fail(err, "conversion_timeout");
    if (!isObject || !isVersionOne(result.value(QStringLiteral("version")))
        || result.value(QStringLiteral("jobId")).toString() != job.id()
        || normalizedSha256(result.value(QStringLiteral("inputSha256")).toString()) != staged.sha256)
        return fail(err, "preview_worker_result_invalid");
    if (result.value(QStringLiteral("status")).toString() != QLatin1String("succeeded")) {
        const QString code = result.value(QStringLiteral("code")).toString();
        kivsSetErr(err, code.isEmpty() ? QStringLiteral("conversion_failed") : code);
        return false;
    }
    if (result.value(QStringLiteral("outputFile")).toString() != QLatin1String(kOutputName))
        return fail(err, "preview_worker_result_invalid");
    output->size = truncatedInteger(result.value(QStringLiteral("outputSize")), -1);
    output->sha256 = normalizedSha256(result.value(QStringLiteral("outputSha256")).toString());
    return true;
}

// Copies the worker's PDF into the cache if it is what the result announced, and puts it in place
// in one rename, so a reader of the cache path sees the old file, none, or the whole new one. The
// worker's account can swap "output.pdf" for a link to a file of the server's own at any moment,
// so the PDF is opened once, and its kind, size, hash, first bytes and the copy all come from that
// one descriptor: the bytes cached are the bytes checked.
bool publishToCache(const SpoolJob &job, const AnnouncedOutput &announced, qint64 largestPdf, const QString &cachePath,
                    QString *err)
{
    SpoolFile pdf(QDir(job.done()).filePath(QLatin1String(kOutputName)));
    if (pdf.kind() != SpoolFile::Kind::Opened || pdf.size() != announced.size || pdf.size() > largestPdf)
        return fail(err, "conversion_output_invalid");
    // The cache under the data root is the server's alone, whatever the worker's output allowed.
    KivsAtomicFileWriter cached(cachePath, KivsFileAccess::OwnerOnly);
    if (!cached.open())
        return fail(err, "preview_cache_publish_failed");
    KivsSha256 sha256;
    QByteArray head;
    KivsMappedBytes block(1 << 20);
    qint64 total = 0;
    for (;;) {
        const qint64 got = pdf.read(block.data(), block.size());
        if (got < 0)
            return fail(err, "preview_worker_output_hash_mismatch");
        if (got == 0)
            break;
        // A file that grows after it was opened is not the one announced.
        total += got;
        if (total > announced.size)
            return fail(err, "conversion_output_invalid");
        sha256.addData(block.constData(), got);
        if (head.size() < 5)
            head.append(block.constData(), qMin<qint64>(got, 5 - head.size()));
        if (cached.write(block.constData(), got) != got)
            return fail(err, "preview_cache_publish_failed");
    }
    if (total != announced.size)
        return fail(err, "conversion_output_invalid");
    if (sha256.resultHex() != announced.sha256)
        return fail(err, "preview_worker_output_hash_mismatch");
    if (head != QByteArrayLiteral("%PDF-"))
        return fail(err, "conversion_output_invalid");
    if (!cached.commit())
        return fail(err, "preview_cache_publish_failed");
    return true;
}

} // namespace

bool KivsPreviewService::convertOfficePreview(Source *source, QString *err) const
{
    const QString cachePath = previewCachePath(*source);
    if (!kivsMakeFolders(QFileInfo(cachePath).absolutePath(), KivsFileAccess::OwnerOnly))
        return fail(err, "preview_cache_create_failed");
    const qint64 largestPdf = kivsPreviewLimitFor(QStringLiteral("pdf"));

    // A valid cached PDF needs no conversion.
    if (QFileInfo::exists(cachePath)) {
        if (startsWithPdfMagic(cachePath)) {
            if (QFileInfo(cachePath).size() > largestPdf)
                return fail(err, "preview_too_large");
            markConverted(source, cachePath);
            return true;
        }
        QFile::remove(cachePath);
    }

    const QString root = qEnvironmentVariable(kSpoolRootVariable).trimmed();
    if (root.isEmpty() || !QDir::isAbsolutePath(root))
        return fail(err, "preview_worker_unavailable");
    if (!ensureStateDirs(root))
        return fail(err, "preview_worker_spool_unavailable");

    SpoolJob job(root);
    if (!job.create())
        return fail(err, "preview_worker_spool_unavailable");
    StagedInput staged;
    if (!stageInput(job, *source, kivsPreviewSafeLocalFileName(source->fileName), &staged, err))
        return false;
    job.releaseLock();
    SpoolDirWatch doneWatch(stateDir(root, kDone));
    if (!job.submit())
        return fail(err, "preview_worker_submit_failed");
    if (!waitForResult(job, staged.deadlineAt, doneWatch))
        return fail(err, "conversion_timeout");

    AnnouncedOutput output;
    if (!checkResult(job, staged, &output, err) || !publishToCache(job, output, largestPdf, cachePath, err))
        return false;
    // Kept in the cache: the caller reports it, and the next request finds it too large at once.
    if (QFileInfo(cachePath).size() > largestPdf)
        return fail(err, "preview_too_large");
    markConverted(source, cachePath);
    return true;
}
