// The inline preview of a library file: a small text file's text or a small image as a data URL.
// Files it does not serve inline are answered "unavailable" with a reason, never as an error.
#include "library/kivs_file_store.h"
#include "library/kivs_file_store_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"

#include <QFile>

namespace {

// Both limits are inclusive and serve twice, as a test on the recorded size and as a cap on the
// read: 1048576 bytes of text pass, 1048577 do not.
constexpr qint64 kTextPreviewMaxBytes = 1048576;
// Base64 turns every 3 bytes into 4 characters, so an image of exactly 2097152 bytes becomes
// 2796204 characters.
constexpr qint64 kImagePreviewMaxBytes = 2097152;

bool isTextPreview(const QString &mimeType, const QString &name)
{
    // The "text/" prefix also accepts a type with parameters, while "application/json;
    // charset=utf-8" fails the exact comparison and then depends on the file name.
    if (mimeType.startsWith(QLatin1String("text/")) || mimeType == QLatin1String("application/json"))
        return true;
    // The name decides when the type does not: "Notes.MD" with an empty type is lowered to
    // "notes.md" and counts as text.
    const QString lower = name.toLower();
    for (const char *suffix : {".txt", ".csv", ".json", ".log", ".md"}) {
        if (lower.endsWith(QLatin1String(suffix)))
            return true;
    }
    return false;
}

bool isImagePreview(const QString &mimeType)
{
    // There is no fallback to the name here, so "photo.png" stored without a type is not
    // previewed.
    return mimeType == QLatin1String("image/png") || mimeType == QLatin1String("image/jpeg")
           || mimeType == QLatin1String("image/gif") || mimeType == QLatin1String("image/svg+xml");
}

QJsonObject unavailable(const QString &reason)
{
    return QJsonObject{{"state", "unavailable"}, {"reason", reason}};
}

} // namespace

// Failures up to the deleted check set the error and return an empty object; from the antivirus
// gate on, every refusal is a normal answer with a reason.
QJsonObject KivsFileStoreService::filePreview(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status) const
{
    if (!validateCorp(user, body, nullptr, err, status))
        return {};
    const QString fileId = kivsReqStringChain(body, QStringLiteral("fileId"), QStringLiteral("id"));
    KivsSql q(m_db,
              QStringLiteral("SELECT owner_user_id, name, size, COALESCE(mime_type, ''), COALESCE(storage_key, ''), "
                             "status FROM file_library WHERE tenant_id = ? AND file_id = ?"),
              {user.tenantId, fileId});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("file_preview_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFail(err, status, QStringLiteral("file_not_found"), 404);
    if (!kivslibrary::isAdmin(user.role) && q.value(0).toLongLong() != user.userId)
        return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    const QString name = q.value(1).toString();
    const qint64 size = q.value(2).toLongLong();
    const QString mimeType = q.value(3).toString();
    const QString storageKey = q.value(4).toString();
    const QString fileStatus = q.value(5).toString();
    // The query returns deleted rows too, so the owner or an admin gets 404 here, while other
    // users were already refused with 403.
    if (fileStatus == QLatin1String("deleted"))
        return kivsFail(err, status, QStringLiteral("file_not_found"), 404);
    // The gate writes to its own pair of variables, so its refusal becomes the reason in the
    // answer and leaves the caller's error and status alone.
    QString gateErr;
    int gateStatus = 200;
    if (!kivslibrary::requireLibrarySecurityForAccess(m_config, m_db, user.tenantId, fileId, fileStatus, storageKey,
                                                      &gateErr, &gateStatus))
        return unavailable(gateErr.isEmpty() ? QStringLiteral("virus_scan_error") : gateErr);
    // The gate lets a file that is not ready pass, so this check has to follow it.
    if (storageKey.isEmpty() || fileStatus != QLatin1String("ready"))
        return unavailable(QStringLiteral("file_content_unavailable"));
    QFile file(contentPath(storageKey));
    if (!file.open(QIODevice::ReadOnly))
        return unavailable(QStringLiteral("file_content_unavailable"));
    // Reads stop at the limit: a recorded size that understates the file never reads more.
    if (isTextPreview(mimeType, name) && size <= kTextPreviewMaxBytes) {
        return QJsonObject{{"state", "ready"},
                           {"previewType", "text"},
                           {"mimeType", mimeType},
                           {"content", QString::fromUtf8(file.read(kTextPreviewMaxBytes))}};
    }
    // A file named "a.txt" of type image/png and 1500000 bytes is too large for the text branch
    // but is still served here.
    if (isImagePreview(mimeType) && size <= kImagePreviewMaxBytes) {
        const QString dataUrl = QStringLiteral("data:%1;base64,%2")
                                    .arg(mimeType, QString::fromLatin1(file.read(kImagePreviewMaxBytes).toBase64()));
        return QJsonObject{{"state", "ready"},
                           {"previewType", "image"},
                           {"mimeType", mimeType},
                           {"content", dataUrl},
                           {"dataUrl", dataUrl}};
    }
    return unavailable(QStringLiteral("unsupported_preview"));
}
