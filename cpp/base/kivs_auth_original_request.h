// The request that a front-proxy authorization sub-request stands for, read from its headers.
#pragma once
#include "base/kivs_http.h"

#include <QString>

struct AuthOriginalRequest {
    QString kind;  // "upload", "download", "xfer", or empty
    QString method;
    QString corpId;
    QString taskId;
    QString fileId;
    qint32 chunkIndex = -1;
    QString storageReservationId;
    QString range;
    qint64 contentLength = -1;
    QString error;  // empty, or why the sub-request cannot be understood
};

// Never fails as an operation; problems are reported in `error`.
AuthOriginalRequest parseAuthOriginalRequest(const KivsHttpRequest &request);
