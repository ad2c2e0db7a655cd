// What the files of the file store share and no one else needs.
#pragma once
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

namespace kivslibrary {

// A new row id of the library: the prefix ("FL" files, "EX" share policies, "CR" share content
// references), the current Unix time in milliseconds and a random 64-bit number in lower-case
// hexadecimal, unpadded.
QString newRowId(const char *prefix);
inline QString newLibraryFileId() { return newRowId("FL"); }

// The task file that holds a library file's content: its own upload task first, then an
// encrypted finished task file with the same content, then the newest one. Empty when none.
struct LibrarySourceTaskRef {
    QString srcNode;
    QString taskId;
    QString taskFileId;
    qint64 taskFilePk = 0;
};

// The library's antivirus gate: a clean verdict passes; a historic file (ready with bytes) that
// was never scanned because its content was gone before scanning is refused "history_unscanned"
// (409); a file that is not ready passes here and is refused by its caller's availability check.
bool requireLibrarySecurityForAccess(const KivsConfig &config, QSqlDatabase db, qint64 tenantId,
                                     const QString &fileId, const QString &libraryStatus, const QString &storageKey,
                                     QString *err, int *status);
bool loadLibrarySourceTaskRef(QSqlDatabase db, qint64 tenantId, const QString &fileId, LibrarySourceTaskRef *ref,
                              QString *err, int *status);
// Plain bytes of a library file: the storage key under the data root, else (crypto with
// decrypt-on-download) the prepared decrypted copy of its source task file, which may only have
// been asked for: "file_content_unavailable" (409, with a Retry-After hint, KivsRetryHint) until
// it is ready; a preparation that failed answers its reason (409). Empty with the error set.
QString readableLibraryContentPath(const KivsConfig &config, QSqlDatabase db, qint64 tenantId,
                                   const QString &storageKey, const LibrarySourceTaskRef &source, QString *err,
                                   int *status);
// An id percent-encoded as one URL segment: every byte but letters, digits, "-", ".", "_", "~".
QString urlSegment(const QString &id);

// The acknowledgement path that fileAdd and fileUploadResume hand to the client.
inline constexpr const char kUploadAckPath[] = "/api/v2/file-access/library-upload-sessions/acknowledge-library-upload";
// The upload base the answers name. The chunks themselves are written as those of any task upload,
// through the front proxy's file channel at the upload task's chunk URIs
// ("/file-channel/v1/task-upload/<corp>/<task id>/<file id>/chunk/<000000>").
inline constexpr const char kUploadBasePath[] = "/upload";

inline bool isAdmin(const QString &role) { return role == QLatin1String("admin"); }

} // namespace kivslibrary
