// What the files of the file store share and no one else needs.
#pragma once
#include <QString>

namespace kivslibrary {

// A new library file id: "FL", the current Unix time in milliseconds and a random 64-bit number
// in lower-case hexadecimal, unpadded.
QString newLibraryFileId();

// The acknowledgement path that fileAdd and fileUploadResume hand to the client.
inline constexpr const char kUploadAckPath[] = "/api/v2/file-access/library-upload-sessions/acknowledge-library-upload";
// The upload base the answers name. The chunks themselves are written as those of any task upload,
// through the front proxy's file channel at the upload task's chunk URIs
// ("/file-channel/v1/task-upload/<corp>/<task id>/<file id>/chunk/<000000>").
inline constexpr const char kUploadBasePath[] = "/upload";

inline bool isAdmin(const QString &role) { return role == QLatin1String("admin"); }

} // namespace kivslibrary
