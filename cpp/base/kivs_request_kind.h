// What a request stands for, decided once. The front proxy serves the file channel itself and asks
// the server before each chunk write, file read or peer pull, naming the request it stands for in
// "X-Original-URI" exactly as the client sent it (percent-encoded, with doubled slashes or dot
// segments if the client wrote them), while the proxy itself chose its location from the decoded,
// normalised path. So the URI is classified here, once, the way the proxy reads it, and every
// reader (the request gate's access action and request-rate limit, the byte limiter's direction,
// the proxy bridges, the download runner and the task side's decisions) reads the resulting
// record instead of testing URL prefixes of its own: a URI cannot be an upload for one of them and
// a plain read for another. The browser byte routes are classified here too, so that whether the
// download cookie may stand for the bearer header is decided from the same record.
//
// The records that stand for a request carry the classification of the URI they stand for:
// KivsHttpRequestMeta::target (filled by the framework adapter from the original URI where the
// proxy's headers are honoured, else from the request's own path) and AuthOriginalRequest::target
// (filled by parseAuthOriginalRequest).
//
// To add a kind (a byte route of its own, a new channel version): add the enumerator, its row in
// the form table of kivs_request_kind.cpp (fixed leading segments, whether ids follow, the chunk
// refusal) and its name in kivsRequestKindName; the readers then decide what the kind means for
// them (kivsGatePolicyAction, kivsRateLimitDirection, ...).
#pragma once
#include <QString>
#include <QtGlobal>

enum class KivsRequestKind {
    ApiCall,               // anything that is not one of the forms below: API calls, probes, pages
    TaskUpload,            // "/file-channel/v1/task-upload/<corp>/<task>/<file>/chunk/<000000>"
    TaskDownload,          // "/file-channel/v1/task-download/<corp>/<task>/<file>"
    NodeTransfer,          // "/file-channel/v1/node-transfer/<corp>/<task>/<file>/chunk/<000000>"
    // The browser byte routes; their ids are the route's own, not parsed here.
    GroupResourceDownload,        // "/group-resource/download/<group>/<resource>/<file>"
    LibraryExtractDownload,       // "/extract/library/<policy>/<file>"
    PublicLibraryExtractDownload, // "/public/extract/library/<policy>/<file>"
    PublicTaskExtractDownload,    // "/public/extract/task/<policy>/<file>"
    ArchiveDownload,              // "/api/v2/files/archive-records/download/<archive>"
    PreviewResource,              // "/api/v2/file-access/preview/resource/<preview>"
    PublicPreviewResource,        // "/api/public/v2/file-access/preview/resource/<preview>"
};

// "api", "task-upload", "task-download", "node-transfer", "group-resource-download",
// "library-extract-download", "public-library-extract-download", "public-task-extract-download",
// "archive-download", "preview-resource", "public-preview-resource".
const char *kivsRequestKindName(KivsRequestKind kind);

// One classified URI. The kind follows from the fixed leading segments alone, as the proxy's
// location does; the ids only from a URI of exactly the kind's shape. A URI of a file-channel kind
// whose rest does not name a valid target keeps its kind and carries the reason in `error`, so it
// is still counted as what the proxy serves it as, and refused by whoever decides on it.
struct KivsRequestTarget {
    KivsRequestKind kind = KivsRequestKind::ApiCall;
    // The path as the proxy routes it: decoded, doubled slashes merged, dot segments resolved
    // ("/file-channel/v1/task-upload/C/T/F/chunk/000001"); empty for an empty URI. What rules on
    // paths are matched against, never the spelling the client chose.
    QString path;
    QString corpId;
    QString taskId;
    QString fileId;
    qint32 chunkIndex = -1;  // upload and node-transfer chunks; -1 otherwise
    // Whether `path` lies below the declared API areas, "/api/v2/" and "/api/public/v2/": every
    // route there has its declaration, so a request there that none declares is refused.
    bool declaredApiArea = false;
    // Empty, or for the file-channel kinds: "bad_auth_uri" (wrong shape, an id that is not a safe
    // identifier, a dot segment), "bad_chunk_name" (upload) or "bad_chunk" (node transfer) for a
    // chunk name that is not six digits; the ids are then filled.
    QString error;

    bool isFileChannel() const
    {
        return kind == KivsRequestKind::TaskUpload || kind == KivsRequestKind::TaskDownload
               || kind == KivsRequestKind::NodeTransfer;
    }
};

// Classifies a request URI as the front proxy routes it: query and fragment dropped, the path
// percent-decoded (UTF-8), empty segments dropped (doubled slashes) and dot segments resolved for
// the kind, though any dot segment makes a file-channel URI "bad_auth_uri". An absolute URI
// ("https://host/path") is read by its path. Segment names compare exactly (case-sensitive), as
// the proxy's locations do. Never fails; an empty URI is an API call.
KivsRequestTarget kivsClassifyRequestUri(const QString &uri);

// Whether a request of `method` (upper case) on `target` is a signed-in browser's download: a GET
// or HEAD of a task file, a group resource, a library share link's file or an archived copy. Only
// on such a request may the "kiv_download_token" cookie stand for a missing bearer header (a
// browser that follows a link sends none); an upload, a public link and every API call never read
// it.
bool kivsIsSignedInDownload(const QString &method, const KivsRequestTarget &target);

// The URI of a file-channel target with its ids (each percent-encoded) and chunk name; empty for
// other kinds. The inverse of the classification, for the URLs the server hands out.
QString kivsFileChannelUri(const KivsRequestTarget &target);

// The URL of one of this server's API routes (`route`, "/api/v2/...") on a peer whose API base
// address is `apiBase`: a base that already ends in "/api" (one trailing "/" dropped) does not get
// that step twice. A route without a leading "/" gets one.
QString kivsPeerApiUrl(const QString &apiBase, const QString &route);
