/*
 * Streams one stored file while a download lease pins its content object. open checks the request,
 * takes the lease and hands it to the stream; each read then checks for revocation and keeps the
 * lease renewed before it returns bytes. Whatever ends the stream goes through close, which takes
 * effect once and releases the lease with a reason text. Lease renewal and release run as
 * background work on their own database connection, sharing only the renewal state with the
 * reading side.
 */
#include "content/kivs_leased_file_stream.h"

#include "base/kivs_time.h"
#include "content/kivs_content_download_access.h"
#include "content/kivs_content_leases.h"
#include "db/kivs_db_thread.h"

#include <QFileInfo>
#include <QUuid>

namespace {

QString freshHexId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Every kind other than Archive is recorded as a library stream.
const char *ownerType(KivsLeasedStreamKind kind)
{
    return kind == KivsLeasedStreamKind::Archive ? "archive_stream" : "library_stream";
}

// Compares the access generations noted in the download with the registry's current ones; a
// changed generation means access was revoked. An empty key skips its check, so a download with
// neither key always matches.
bool generationsMatch(const KivsLeasedDownload &d)
{
    if (!d.fileKey.isEmpty()
        && !KivsDownloadAccessRegistry::downloadAccessGenerationMatches(d.tenantId, d.fileKey, d.accessGeneration))
        return false;
    return d.entryKey.isEmpty()
           || KivsDownloadAccessRegistry::downloadEntryGenerationMatches(d.tenantId, d.entryKey, d.entryGeneration);
}

} // namespace

std::shared_ptr<KivsLeasedFileStream> KivsLeasedFileStream::open(const KivsConfig &config, QSqlDatabase db,
                                                                 const KivsLeasedDownload &download, QString *err)
{
    // Refused before any lease exists, so there is nothing to release. isFile is false for a
    // missing path and for a directory. Every refusal in open writes err, which must not be null.
    if (download.tenantId <= 0 || download.contentObjectId <= 0 || download.ownerId.isEmpty()
        || download.path.isEmpty() || !QFileInfo(download.path).isFile()) {
        *err = QStringLiteral("file_content_unavailable");
        return nullptr;
    }
    if (!generationsMatch(download)) {
        *err = QStringLiteral("file_not_found");
        return nullptr;
    }
    const KivsContentLeases leases(db);
    // The random suffix gives each stream its own owner key: two downloads by owner "42" become
    // "42:" plus two different 32-digit hex ids.
    const QString ownerKey = QStringLiteral("%1:%2").arg(download.ownerId, freshHexId());
    QString leaseErr;
    const QString leaseId = leases.acquireLease(download.contentObjectId, download.artifactId, download.tenantId,
                                                download.corpId, KivsLeaseType::Download,
                                                QLatin1String(ownerType(download.kind)), ownerKey, kLeaseSeconds,
                                                &leaseErr);
    if (leaseId.isEmpty()) {
        *err = leaseErr.isEmpty() ? QStringLiteral("file_content_unavailable") : leaseErr;
        return nullptr;
    }
    // A revocation that came while the lease was taken: the lease goes again, nothing is sent.
    if (!generationsMatch(download)) {
        leases.releaseLease(leaseId, QStringLiteral("library_access_revoked"));
        *err = QStringLiteral("file_not_found");
        return nullptr;
    }
    return std::make_shared<KivsLeasedFileStream>(config, download, leaseId);
}

KivsLeasedFileStream::KivsLeasedFileStream(const KivsConfig &config, const KivsLeasedDownload &download,
                                           const QString &leaseId)
    : m_config(config),
      m_download(download),
      m_leaseId(leaseId),
      m_streamId(freshHexId()),
      m_file(download.path, download.offset, download.length)
{
    // The lease was taken just before construction, so the renewal interval counts from here.
    m_renewal->lastAt = kivsNowSecs();
}

KivsLeasedFileStream::~KivsLeasedFileStream()
{
    // Does nothing when the stream has already ended, so the "destroyed" reason is recorded only
    // for a stream dropped midway.
    close(reason(End::Destroyed));
}

// Repeated calls, a closed stream and a download without keys are ignored. A revocation that lands
// between open and this call is still caught by the check in read.
void KivsLeasedFileStream::registerForRevocation()
{
    if (m_registered || m_closed.load() || (m_download.fileKey.isEmpty() && m_download.entryKey.isEmpty()))
        return;
    m_registered = true;
    // Only the connection's cut: the registry never keeps the stream alive or touches it.
    std::weak_ptr<KivsConnectionCut> cut = connectionCut();
    KivsDownloadAccessRegistry::registerDownloadStream(m_download.tenantId, m_download.fileKey, m_download.entryKey,
                                                       m_streamId, [cut] {
                                                     if (auto c = cut.lock())
                                                         c->cut();
                                                       });
}

bool KivsLeasedFileStream::revoked() const
{
    return !generationsMatch(m_download);
}

// Returns 0 for every kind of ending, so the caller cannot tell a complete file from a failure by
// the result; only the reason passed to close differs. Once closed, further reads keep returning
// 0.
qint64 KivsLeasedFileStream::read(char *buffer, qint64 capacity)
{
    if (m_closed.load())
        return 0;
    if (!buffer) {
        close(reason(End::Stopped));
        return 0;
    }
    if (revoked()) {
        close(reason(End::Revoked));
        return 0;
    }
    if (!m_file.open()) {
        close(reason(End::OpenFailed));
        return 0;
    }
    if (!keepLease()) {
        close(reason(End::RenewFailed));
        return 0;
    }
    const qint64 n = m_file.read(buffer, capacity);
    if (n > 0)
        return n;
    // Zero from the file means its end was reached; a negative count is a read error.
    close(reason(n == 0 ? End::Complete : End::ReadFailed));
    return 0;
}

void KivsLeasedFileStream::stop()
{
    close(reason(End::Stopped));
}

bool KivsLeasedFileStream::keepLease()
{
    // A failure is never cleared. It is set in the background, so the stream ends at the first
    // read after it, not at the moment renewal fails.
    if (m_renewal->failed.load())
        return false;
    // The order matters: running is claimed only once the interval has passed. If a renewal is
    // already under way, exchange returns true and this read goes on without starting a second
    // one.
    if (kivsNowSecs() - m_renewal->lastAt.load() < kRenewAfterSeconds || m_renewal->running.exchange(true))
        return true;
    // Runs in the background so that sending bytes does not wait for the database. The task holds
    // its own copies of the renewal pointer, lease id and owner instead of using the stream, which
    // may be gone by then.
    runInBackground([renewal = m_renewal, &config = m_config, leaseId = m_leaseId, owner = m_download.ownerId] {
        QString err;
        KivsDb *db = kivsThreadSideDb(config, &err);
        if (db && KivsContentLeases(db->db()).renewLease(leaseId, kLeaseSeconds, &err)) {
            renewal->lastAt = kivsNowSecs();
        } else {
            qWarning("download lease renewal failed lease=%s owner=%s err=%s", qPrintable(leaseId), qPrintable(owner),
                     qPrintable(err));
            renewal->failed = true;
        }
        // Cleared after lastAt or failed is set. The other way round, a read in between could see
        // the old lastAt and start another renewal.
        renewal->running = false;
    });
    return true;
}

void KivsLeasedFileStream::close(const QString &why)
{
    // The first caller wins: file, registration and lease are let go once, and a later reason is
    // dropped. A read that ended with "download_complete" keeps that reason when the destructor
    // runs.
    if (m_closed.exchange(true))
        return;
    m_file.close();
    if (m_registered)
        KivsDownloadAccessRegistry::unregisterDownloadStream(m_download.tenantId, m_download.fileKey, m_download.entryKey,
                                                             m_streamId);
    runInBackground([&config = m_config, leaseId = m_leaseId, why] {
        // Without a connection the lease simply runs out (at most kLeaseSeconds after its renewal).
        QString err;
        if (KivsDb *db = kivsThreadSideDb(config, &err))
            KivsContentLeases(db->db()).releaseLease(leaseId, why, &err);
    });
    qInfo("download stream closed tenant=%lld owner=%s entry=%s lease=%s reason=%s", m_download.tenantId,
          qPrintable(m_download.ownerId), qPrintable(m_download.entryKey), qPrintable(m_leaseId), qPrintable(why));
}

void KivsLeasedFileStream::closeRefused()
{
    close(reason(End::Refused));
}

// An archive stream answers 503 whatever the error. For the others, "file_not_found", which open
// gives for a revoked access, becomes 404, and the rest, such as "file_content_unavailable",
// becomes 500.
int KivsLeasedFileStream::openRefusalStatus(KivsLeasedStreamKind kind, const QString &err)
{
    if (kind == KivsLeasedStreamKind::Archive)
        return 503;
    return err == QLatin1String("file_not_found") ? 404 : 500;
}

QString KivsLeasedFileStream::missingFileError(KivsLeasedStreamKind kind)
{
    return kind == KivsLeasedStreamKind::Archive ? QStringLiteral("archive_file_missing")
                                                 : QStringLiteral("file_content_unavailable");
}

// Archive streams do not distinguish a finished file from a stopped one, and a revocation has the
// same text for both kinds, the one open also uses when it gives a lease back.
QString KivsLeasedFileStream::reason(End end) const
{
    const bool archive = m_download.kind == KivsLeasedStreamKind::Archive;
    switch (end) {
    case End::Complete:
    case End::Stopped:
        if (archive)
            return QStringLiteral("archive_download_complete");
        return end == End::Complete ? QStringLiteral("download_complete") : QStringLiteral("download_stream_finished");
    case End::Revoked:
        return QStringLiteral("library_access_revoked");
    case End::OpenFailed:
        return archive ? QStringLiteral("archive_download_file_open_failed") : QStringLiteral("download_file_open_failed");
    case End::RenewFailed:
        return archive ? QStringLiteral("archive_download_lease_renew_failed")
                       : QStringLiteral("download_lease_renew_failed");
    case End::ReadFailed:
        return archive ? QStringLiteral("archive_download_file_read_failed") : QStringLiteral("download_file_read_failed");
    case End::Destroyed:
        return archive ? QStringLiteral("archive_download_stream_destroyed")
                       : QStringLiteral("download_stream_destroyed");
    case End::Refused:
        return archive ? QStringLiteral("archive_no_longer_downloadable") : QStringLiteral("download_count_refused");
    }
    // Reached only by a value outside the enumerators. With no default label, compilers can warn
    // when a new End has no case.
    return QString();
}
