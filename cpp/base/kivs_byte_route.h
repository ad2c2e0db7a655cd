// What the byte routes share below the routes layer: the ids of their paths, the headers of the
// file they send and the HTML page with which they answer every refusal before their first
// content byte (never JSON).
#pragma once
#include "base/kivs_drogon_adapter.h"

#include <QJsonObject>
#include <QString>

// The variable segments of a request path by the names its route's pattern gives them
// ("/extract/library/{policyId}/{fileId}" against "/extract/library/EX1/F%201" gives
// {"policyId": "EX1", "fileId": "F 1"}): the raw, still percent-encoded path is split at "/"
// first and each segment then decoded (UTF-8) and trimmed, so an id holding an encoded "/" stays
// one id. Empty when the path has another shape than the pattern: another number of segments, or
// a fixed segment that differs (compared case-sensitively).
QJsonObject kivsPathVariables(const QString &pattern, const QString &rawPath);

// The longest "Content-Disposition" value a byte route sends. A stored name has no length limit,
// and a longer header would not pass: the front proxy takes at most 4 KiB of an answer's head, and
// the host none over 64 KiB.
constexpr qsizetype kKivsMaxDispositionBytes = 2048;

// The "Content-Disposition" value of a download named `fileName`: "<kind>; filename*=UTF-8''" (kind
// "attachment" or "inline") and the name's UTF-8 bytes percent-encoded, all but A-Z, a-z, 0-9,
// "-", ".", "_" and "~". A name that would make it longer than kKivsMaxDispositionBytes is cut at a
// character boundary before its extension (the part from its last ".", when that is short enough
// to keep), so the value fits and the name keeps its type.
QByteArray kivsContentDisposition(const char *kind, const QString &fileName);
QByteArray kivsAttachmentDisposition(const QString &fileName);

// The "Content-Type" of a download whose stored MIME type is `mimeType`: that type when it reads as
// one ("type/subtype", each an HTTP token, then only "; parameter" text of printable ASCII) within
// 255 bytes, "application/octet-stream" otherwise (an empty one included).
QByteArray kivsDownloadContentType(const QString &mimeType);

// The part of a file a request's "Range" header asks for. Only one range is served.
struct KivsByteRange {
    bool partial = false;  // a servable Range header was given (answer 206)
    qint64 start = 0;
    qint64 length = 0;
};
// The range of `size` bytes that `rangeHeader` selects: the whole file when the header is blank;
// "bytes=" (any letter case) with one "first-last", "first-" or "-suffix" inside the file
// otherwise (a last byte past the end is cut to it). False when it cannot be served (416): another
// unit, a list of ranges, a start past the end, a last byte before the start, an empty suffix, any
// range of an empty file, or a negative size.
bool kivsChooseByteRange(const QByteArray &rangeHeader, qint64 size, KivsByteRange *range);

// The readable HTML page of a refusal code (an empty code shows "forbidden"), with the given
// status (any, 200 included), never cached or sniffed; with "Retry-After" when a wait was
// remembered for the code on this thread (KivsRetryHint).
KivsDrogonResponse kivsDrogonDownloadErrorResponse(const QString &code, int status);
