/*
 * Checks how parseAuthOriginalRequest turns the method, URI and headers of an original request
 * into a kind, ids, a chunk number and an error code. One table drives a single loop: each row
 * fills a KivsHttpRequest, the parser runs once, and every field of the result is compared, so a
 * refused request is also checked for what it must leave empty. The rows show that refusal comes
 * in stages, and that the stage reached decides how much of the target is filled in.
 */
#include "base/kivs_auth_original_request.h"

#include <gtest/gtest.h>

namespace {

// The first four fields are input and the rest is the expected result. A chunk or contentLength of
// -1 means that no value was found, since 0 is a valid chunk number: "000000" gives 0.
struct Case {
    const char *name;
    QString originalMethod;
    QString originalUri;
    QMap<QByteArray, QByteArray> headers;
    const char *kind, *method, *corp, *task, *file;
    int chunk;
    qint64 contentLength;
    const char *range, *reservation, *error;
};

TEST(KivsAuthOriginalRequest, TableOfSubRequests)
{
    // A missing method or URI, or a bad content length, leaves kind "api" and no ids, even when
    // the URI is well formed. A wrong number of segments or a dot segment keeps the kind but drops
    // the ids. A bad chunk name keeps both, with chunk -1: "000007" gives 7, while the five digits
    // "00007" are refused. The code then depends on the route, bad_chunk_name for task-upload and
    // bad_chunk for node-transfer.
    const Case cases[] = {
        {"upload", "put", "/file-channel/v1/task-upload/C1/T1/F000001/chunk/000007", {},
         "task-upload", "PUT", "C1", "T1", "F000001", 7, -1, "", "", ""},
        {"download with doubled slashes and query", "GET",
         "/file-channel//v1/task-download/C1/T1/F1?x=1#f", {}, "task-download", "GET", "C1", "T1", "F1",
         -1, -1, "", "", ""},
        {"xfer", "PUT", "/file-channel/v1/node-transfer/C1/T1/F2/chunk/000000",
         {{"X-Kiv-Content-Length", " 1024 "}, {"X-Kiv-Storage-Reservation", " R9 "}}, "node-transfer", "PUT",
         "C1", "T1", "F2", 0, 1024, "", "R9", ""},
        {"upload chunk of five digits", "PUT", "/file-channel/v1/task-upload/C1/T1/F1/chunk/00007",
         {}, "task-upload", "PUT", "C1", "T1", "F1", -1, -1, "", "", "bad_chunk_name"},
        {"xfer chunk of five digits", "PUT", "/file-channel/v1/node-transfer/C1/T1/F1/chunk/00007",
         {}, "node-transfer", "PUT", "C1", "T1", "F1", -1, -1, "", "", "bad_chunk"},
        {"non-ASCII chunk digits", "PUT",
         QString::fromUtf16(u"/file-channel/v1/task-upload/C1/T1/F1/chunk/٠٠٠٠٠٧"), {}, "task-upload",
         "PUT", "C1", "T1", "F1", -1, -1, "", "", "bad_chunk_name"},
        {"negative content length", "PUT", "/file-channel/v1/task-download/C1/T1/F1",
         {{"X-Kiv-Content-Length", "-1"}}, "api", "PUT", "", "", "", -1, -1, "", "",
         "bad_content_length"},
        {"content length with letters", "PUT", "/file-channel/v1/task-download/C1/T1/F1",
         {{"X-Kiv-Content-Length", "12ab"}}, "api", "PUT", "", "", "", -1, -1, "", "",
         "bad_content_length"},
        {"content length beyond 64 bits", "PUT", "/file-channel/v1/task-download/C1/T1/F1",
         {{"X-Kiv-Content-Length", "99999999999999999999"}}, "api", "PUT", "", "", "", -1, -1, "", "",
         "bad_content_length"},
        {"no method", "", "/file-channel/v1/task-download/C1/T1/F1", {}, "api", "", "", "", "", -1,
         -1, "", "", "bad_auth_request"},
        {"no uri", "GET", "  ", {}, "api", "GET", "", "", "", -1, -1, "", "", "bad_auth_request"},
        {"method and uri from headers", "", "",
         {{"x-original-method", "get"}, {"X-Original-URI", "/file-channel/v1/task-download/C/T/F"}},
         "task-download", "GET", "C", "T", "F", -1, -1, "", "", ""},
        {"other case of fixed segment", "GET", "/File-Channel/v1/task-download/C1/T1/F1", {}, "api",
         "GET", "", "", "", -1, -1, "", "", "bad_auth_uri"},
        {"too many segments", "GET", "/file-channel/v1/task-download/C1/T1/F1/x", {}, "task-download", "GET", "",
         "", "", -1, -1, "", "", "bad_auth_uri"},
        // A dot segment keeps the kind the proxy serves the URI as, and is refused.
        {"dot-dot id", "GET", "/file-channel/v1/task-download/C1/../F1", {}, "task-download", "GET", "", "", "",
         -1, -1, "", "", "bad_auth_uri"},
        {"encoded dot-dot id", "GET", "/file-channel/v1/task-download/C1/%2E%2E/F1", {}, "task-download", "GET",
         "", "", "", -1, -1, "", "", "bad_auth_uri"},
        {"encoded NUL in id", "GET", "/file-channel/v1/task-download/C1/T%001/F1", {}, "task-download", "GET", "",
         "", "", -1, -1, "", "", "bad_auth_uri"},
        {"group-resource read is no file-channel request", "GET", "/group-resource/download/G/R/F", {},
         "group-resource-download", "GET", "", "", "", -1, -1, "", "", "bad_auth_uri"},
        {"range from X-Kiv-Range", "GET", "/file-channel/v1/task-download/C/T/F",
         {{"X-Kiv-Range", " bytes=0-9 "}, {"Range", "bytes=5-"}}, "task-download", "GET", "C", "T", "F",
         -1, -1, "bytes=0-9", "", ""},
        {"range falls back to Range", "GET", "/file-channel/v1/task-download/C/T/F",
         {{"X-Kiv-Range", "  "}, {"Range", "bytes=5-"}}, "task-download", "GET", "C", "T", "F", -1, -1,
         "bytes=5-", "", ""},
    };
    for (const Case &c : cases) {
        KivsHttpRequest req;
        req.originalMethod = c.originalMethod;
        req.originalUri = c.originalUri;
        req.headers = c.headers;
        const AuthOriginalRequest r = parseAuthOriginalRequest(req);
        // Names the row in each failure message below, as the checks themselves would show only
        // values.
        SCOPED_TRACE(c.name);
        // Both sides are C strings, so EXPECT_STREQ is needed; EXPECT_EQ would compare their
        // addresses.
        EXPECT_STREQ(kivsRequestKindName(r.target.kind), c.kind);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target.corpId, c.corp);
        EXPECT_EQ(r.target.taskId, c.task);
        EXPECT_EQ(r.target.fileId, c.file);
        EXPECT_EQ(r.target.chunkIndex, c.chunk);
        EXPECT_EQ(r.contentLength, c.contentLength);
        // X-Kiv-Range wins over Range and is trimmed, but a blank one counts as absent, so
        // "bytes=5-" is taken from Range.
        EXPECT_EQ(r.range, c.range);
        EXPECT_EQ(r.storageReservationId, c.reservation);
        // Accepted rows expect an empty error, so this line also catches a request refused by
        // mistake.
        EXPECT_EQ(r.error, c.error);
    }
}

} // namespace
