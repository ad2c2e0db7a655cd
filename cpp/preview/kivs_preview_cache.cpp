// The preview cache and its storage: job keys and cache paths, the registration of a cached file
// in the content ledger with the viewer's lease, the storage reservation of a conversion and the
// guard that gives it back when it was not handed on.
#include "preview/kivs_preview_service.h"

#include "base/kivs_error.h"
#include "base/kivs_storage_error.h"
#include "content/kivs_content_leases.h"
#include "content/kivs_content_ledger.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "preview/kivs_preview_internal.h"
#include "storage/kivs_storage_capacity.h"

#include <QDir>
#include <QFileInfo>

namespace {

// Viewing leases of cached previews last an hour, like the preview ids that lead to them.
constexpr qint64 kViewingLeaseSeconds = 3600;
// A conversion's reservation outlives the job's claim lease and the conversion's deadline.
constexpr int kReservationTtlSeconds = 7200;

// Filled only when the lookup succeeds. The id ties both the artifact and its lease to the
// content, and the corp id goes into the lease.
struct ContentObject {
    qint64 id = 0;
    QString corpId;
};

// The content object the preview of a source belongs to: the task file's, the approval
// attachment's or the library file's (not deleted).
bool lookupContentObject(QSqlDatabase db, const KivsPreviewService::Source &s, ContentObject *object, QString *err)
{
    QString sql;
    QVariantList binds;
    // The order decides: a positive task file key wins whatever the source type says, and every
    // type other than an approval attachment is looked up in the library.
    if (s.filePk > 0) {
        sql = QStringLiteral("SELECT f.content_object_id, t.corp_id FROM task_file f JOIN task t ON t.id=f.task_pk "
                             "WHERE f.id=? AND f.content_object_id IS NOT NULL");
        binds = {s.filePk};
    } else if (s.sourceType == QLatin1String("approval_material")) {
        sql = QStringLiteral("SELECT content_object_id, corp_id FROM approval_material WHERE tenant_id=? AND "
                             "material_id=? AND content_object_id IS NOT NULL");
        // For an approval attachment `fileId` holds the material id, as resolveApprovalMaterial
        // sets it.
        binds = {s.tenantId, s.fileId};
    } else {
        sql = QStringLiteral("SELECT content_object_id, corp_id FROM file_library WHERE tenant_id=? AND file_id=? "
                             "AND status<>'deleted' AND content_object_id IS NOT NULL");
        binds = {s.tenantId, s.fileId};
    }
    KivsCachedSql q(db, sql, binds);
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("preview_content_object_lookup_failed:%1").arg(q.error()));
        return false;
    }
    // The queries leave out rows whose content object is NULL, so such a row ends here as missing
    // instead of yielding the id 0.
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("preview_content_object_missing"));
        return false;
    }
    object->id = q.value(0).toLongLong();
    object->corpId = q.value(1).toString();
    return true;
}

} // namespace

// Hashes the identity, content hash, size and modification time of the source, so a change in any
// of them leads to another key. A source "task", "c1", "t1", "f1" with hash "ab", size 10 and no
// file gives the text "task|c1|t1|f1|ab|10|0|office-pdf-v1". Changing the suffix changes every key
// computed here.
QString KivsPreviewService::previewJobKey(const Source &s) const
{
    const QFileInfo info(s.filePath);
    // Whole seconds; an empty path or a file that does not exist counts as 0.
    const qint64 mtime = !s.filePath.isEmpty() && info.exists() ? info.lastModified().toSecsSinceEpoch() : 0;
    return kivsPreviewHashText(QStringLiteral("%1|%2|%3|%4|%5|%6|%7|office-pdf-v1")
                                   .arg(s.sourceType, s.corpId, s.taskId, s.fileId, s.sha256)
                                   .arg(s.fileSize)
                                   .arg(mtime));
}

QString KivsPreviewService::previewCachePath(const Source &s) const
{
    // A key already stored in the source wins, so the path does not move when the file's time
    // changes later. The computed fallback is not written back.
    const QString key = s.previewJobKey.isEmpty() ? previewJobKey(s) : s.previewJobKey;
    // A key starting "ab12" ends up under "preview-cache/ab/ab12.../preview.pdf"; the
    // two-character level keeps one folder from holding every key.
    return QDir(m_config.dataRoot)
        .filePath(QStringLiteral("preview-cache/%1/%2/preview.pdf").arg(key.left(2), key));
}

// The file must be complete at its final place before the call, because it is recorded as verified
// and durable. The steps build on each other: path check, content object, ledger row, then a lease
// on that row. `artifactId` may be null and stays 0 unless all of them succeed.
bool KivsPreviewService::registerPreviewCache(const Source &s, const QString &cachePath, qint64 *artifactId,
                                              QString *err) const
{
    if (artifactId)
        *artifactId = 0;
    const QString absolute = QFileInfo(cachePath).absoluteFilePath();
    const QString relative = QDir(QFileInfo(m_config.dataRoot).absoluteFilePath()).relativeFilePath(absolute);
    // Accepts only an existing regular file below the data root. With the root "/srv/data",
    // "/srv/data/a/b.pdf" becomes "a/b.pdf", while "/srv/other/b.pdf" becomes "../other/b.pdf" and
    // is refused. The absolute case arises on Windows, where a path on another drive has no
    // relative form.
    if (relative.isEmpty() || relative == QLatin1String(".") || relative == QLatin1String("..")
        || relative.startsWith(QLatin1String("../")) || QDir::isAbsolutePath(relative)
        || !QFileInfo(absolute).isFile()) {
        kivsSetErr(err, QStringLiteral("preview_cache_path_invalid"));
        return false;
    }
    ContentObject object;
    if (!lookupContentObject(m_db, s, &object, err))
        return false;

    const KivsContentLedger ledger(m_config, m_db);
    KivsArtifactRegistration a;
    a.filePk = s.filePk;
    a.contentObjectId = object.id;
    a.type = KivsArtifactType::Preview;
    a.relativePath = relative;
    a.volumeRole = KivsVolumeRole::Data;
    // Measured on disk, not taken from the source, because a converted PDF differs in length from
    // its document.
    a.physicalSize = QFileInfo(absolute).size();
    a.manifestState = KivsManifestState::Verified;
    a.state = KivsArtifactState::Durable;
    qint64 rowId = 0;
    QString ledgerErr;
    if (!ledger.registerArtifact(a, &rowId, &ledgerErr)) {
        kivsSetErr(err, QStringLiteral("preview_artifact_upsert_failed:%1").arg(ledgerErr));
        return false;
    }
    // User 7 with job key "k" owns the lease as "user-7:preview:k". Without a user id the policy
    // takes the user's place, as in "public:preview:p1:k".
    const bool signedIn = s.ownerUserId >= 1;
    const QString ownerType = signedIn ? QStringLiteral("user") : QStringLiteral("public");
    const QString ownerKey = signedIn ? QStringLiteral("user-%1:preview:%2").arg(s.ownerUserId).arg(s.previewJobKey)
                                      : QStringLiteral("public:preview:%1:%2").arg(s.policyId, s.previewJobKey);
    // Comes after the registration because the lease needs the row id of the artifact.
    const QString leaseId =
        KivsContentLeases(m_db).acquireLease(object.id, rowId, s.tenantId, object.corpId, KivsLeaseType::Preview,
                                             ownerType, ownerKey, kViewingLeaseSeconds, err);
    if (leaseId.isEmpty())
        return false;
    if (artifactId)
        *artifactId = rowId;
    return true;
}

QString KivsPreviewService::reservePreviewStorage(const Source &s, QString *err) const
{
    // A size of 0 is accepted, a negative one is not. The caller must have filled in tenant, corp
    // and job key beforehand.
    if (s.tenantId <= 0 || s.corpId.isEmpty() || s.previewJobKey.isEmpty() || s.fileSize < 0) {
        kivsSetErr(err, QStringLiteral("storage_metadata_unavailable"));
        return QString();
    }
    KivsStoragePeakRequest request;
    request.operation = QStringLiteral("preview");
    // The plan is worked out from the source's size alone.
    request.bytes = s.fileSize;
    const KivsStoragePeakPlan plan = KivsStoragePeakCalculator::calculate(request);
    KivsStorageCapacity capacity(m_config, m_db);
    const KivsStorageReservation reservation =
        capacity.reserve(s.tenantId, s.corpId, QStringLiteral("preview"), QStringLiteral("preview_job"),
                         s.previewJobKey, QStringLiteral("preview:%1").arg(s.previewJobKey), plan,
                         kReservationTtlSeconds);
    // Both conditions are needed: an id that comes with an error is treated as a refusal.
    if (!reservation.reservationId.isEmpty() && !reservation.error.isSet())
        return reservation.reservationId;
    // The HTTP layer builds the 507 answer and its storage headers from the remembered refusal.
    KivsStorageErrors::rememberError(reservation.error);
    kivsSetErr(err, reservation.error.isSet() ? reservation.error.code
                                              : QStringLiteral("storage_metadata_unavailable"));
    return QString();
}

// Returns true only when it has set the answer itself. On false `err` and `status` are untouched
// and the caller picks its own. Only the part before the first colon is compared and passed on, so
// "code:detail" is reported as "code".
bool kivsSetPreviewStorageError(const QString &error, QString *err, int *status)
{
    const QString code = error.section(QLatin1Char(':'), 0, 0);
    if (!KivsStorageErrors::isStorageErrorCode(code))
        return false;
    kivsSetErr(err, code);
    kivsSetStatus(status, 507);
    return true;
}

// Keeps a plain pointer and does not own the capacity object, which must therefore outlive the
// guard.
KivsPreviewReservationGuard::KivsPreviewReservationGuard(KivsStorageCapacity *capacity, QString reservationId)
    : m_capacity(capacity)
    , m_reservationId(std::move(reservationId))
{
}

// Runs on every way out of the caller's scope, early returns included. A null capacity or an empty
// id makes the guard do nothing.
KivsPreviewReservationGuard::~KivsPreviewReservationGuard()
{
    if (m_committed || !m_capacity || m_reservationId.isEmpty())
        return;
    m_capacity->releaseReservation(m_reservationId, QStringLiteral("preview_not_committed"));
}
