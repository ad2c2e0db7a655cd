// What the preview classes' source files share beyond the classes: the request reader, small text
// helpers of preview ids and job payloads, the storage reservation guard, the storage refusal mapping and the
// library readiness steps that signed-in and public library previews both take. Only the preview
// folder includes it.
#pragma once
#include "base/kivs_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsStorageCapacity;

// Preview ids are valid this long after they were minted; the manifest reports the same figure.
inline constexpr qint64 kKivsPreviewIdTtlSeconds = 3600;
// The job type of office conversions in the durable job queue.
inline const QString kKivsPreviewOfficeJobType = QStringLiteral("preview_office_pdf");

// The one conversion line serves every user in turns: each office job's payload carries its turn
// ("lineTurn", set when it is queued), and the line runs the lowest turn first. A job's turn is one
// past the last of its user's jobs still on the line, and never before the earliest turn there, so
// each user's first waiting conversion comes before anyone's second.
inline const QString kKivsPreviewLineTurnKey = QStringLiteral("lineTurn");
// A backend_job row's turn in SQL: 0 for a payload without one (or no JSON at all, which must not
// fail the statement).
#define KIVS_PREVIEW_LINE_TURN_SQL                                                                          \
    "COALESCE(CASE WHEN json_valid(payload_json) THEN CAST(json_extract(payload_json, '$.lineTurn') AS "    \
    "INTEGER) END, 0)"

namespace kivs_preview {
// A JSON string trimmed, a number as the decimal text of its integer part, else `def`.
QString reqString(const QJsonObject &body, const QString &key, const QString &def = QString());
} // namespace kivs_preview

// SHA-256 of the text's UTF-8 bytes, 64 lower-case hex digits.
QString kivsPreviewHashText(const QString &text);
// The object's compact JSON text.
QString kivsPreviewCompactJson(const QJsonObject &object);
// Lenient base64url: "=" padding appended, characters outside the URL-safe alphabet skipped; `ok`
// false only for a non-empty text that yields no bytes.
QByteArray kivsPreviewBase64UrlDecode(const QString &text, bool *ok);
// The last path component of a name ("/" only), "preview-source" for "", "." and "..".
QString kivsPreviewSafeLocalFileName(const QString &name);
// RFC 3986 percent-encoding of the UTF-8 bytes: everything but A-Z a-z 0-9 - . _ ~ escaped.
QString kivsPreviewPercentEncode(const QString &text);

// A storage admission code (the text before the first ":") becomes the request's error with 507:
// true. Anything else: false, outputs untouched.
bool kivsSetPreviewStorageError(const QString &error, QString *err, int *status);

// Gives a preview storage reservation back ("preview_not_committed") when its scope ends before
// the holder handed it on (committed). Capacity and id may be absent; the release's error is ignored.
class KivsPreviewReservationGuard {
public:
    KivsPreviewReservationGuard(KivsStorageCapacity *capacity, QString reservationId);
    ~KivsPreviewReservationGuard();
    KivsPreviewReservationGuard(const KivsPreviewReservationGuard &) = delete;
    KivsPreviewReservationGuard &operator=(const KivsPreviewReservationGuard &) = delete;

    void commit() { m_committed = true; }

private:
    KivsStorageCapacity *m_capacity = nullptr;
    QString m_reservationId;
    bool m_committed = false;
};

// Whether a library file's antivirus state lets its preview go on; false with the reason for the
// source (the clean gate's code, "virus_scan_error", "history_unscanned").
bool kivsRequireLibrarySecurityForPreview(const KivsConfig &config, QSqlDatabase db, qint64 tenantId,
                                          const QString &fileId, const QString &status, const QString &storageKey,
                                          QString *reason);

// Where a library file's readable bytes are: the stored file, else the plain bytes of the task
// file that carries its content (a decryption may be queued: `pending`). True with a path, or
// without one and a reason; false only when the source task lookup fails (error and status set).
struct KivsLibraryPreviewPath {
    QString path;
    QString reason;
    bool pending = false;
};
bool kivsReadableLibraryPreviewPath(const KivsConfig &config, QSqlDatabase db, qint64 tenantId,
                                    const QString &storageKey, const QString &fileId, KivsLibraryPreviewPath *out,
                                    QString *err, int *status);
