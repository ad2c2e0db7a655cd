// Feeds arbitrary header values to the front-proxy sub-request parser. Besides crashes it checks
// that an accepted request never carries an id that could leave its directory level.
#include "base/kivs_auth_original_request.h"
#include "base/kivs_ids.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Lines: original method, original URI, then header values in a fixed order.
    const QByteArray input(reinterpret_cast<const char *>(data), static_cast<qsizetype>(size));
    const QList<QByteArray> lines = input.split('\n');
    const auto line = [&lines](int i) { return i < lines.size() ? lines.at(i) : QByteArray(); };
    KivsHttpRequest request;
    request.originalMethod = QString::fromUtf8(line(0));
    request.originalUri = QString::fromUtf8(line(1));
    const char *names[] = {"X-Original-Method", "X-Original-URI", "X-Kiv-Storage-Reservation",
                           "X-Kiv-Range", "Range", "X-Kiv-Content-Length"};
    for (int i = 0; i < 6; ++i) {
        if (i + 2 < lines.size())
            request.headers.insert(names[i], line(i + 2));
    }
    const AuthOriginalRequest r = parseAuthOriginalRequest(request);
    if (r.error.isEmpty()) {
        const KivsRequestTarget &t = r.target;
        if (!t.isFileChannel() || !isSafeId(t.corpId) || !isSafeId(t.taskId) || !isSafeId(t.fileId))
            std::abort();
        if ((t.kind == KivsRequestKind::TaskDownload) != (t.chunkIndex == -1))
            std::abort();
        if (t.chunkIndex > 999999 || r.contentLength < -1)
            std::abort();
    }
    return 0;
}
