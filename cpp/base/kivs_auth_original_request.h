// The request that a front-proxy authorization sub-request stands for, read from its headers.
#pragma once
#include "base/kivs_http.h"
#include "base/kivs_request_kind.h"

#include <QString>

struct AuthOriginalRequest {
    KivsRequestTarget target;  // the original URI, classified (kind, corp, task, file, chunk)
    QString method;
    QString storageReservationId;
    QString range;
    // The request carries an If-Range header, whatever its value: the front proxy then serves the
    // whole file unless the validator matches (an empty or unreadable one never does).
    bool ifRange = false;
    qint64 contentLength = -1;
    // Empty, or why the sub-request cannot be decided on: "bad_content_length", "bad_auth_request"
    // (no method or URI), "bad_auth_uri" (a URI that names no upload, download or node transfer),
    // or the target's own reason.
    QString error;
};

// Never fails as an operation; problems are reported in `error`. The original URI is the record's
// own, else its "X-Original-URI" header; after "bad_content_length" or "bad_auth_request" the
// target stays an unclassified API call.
AuthOriginalRequest parseAuthOriginalRequest(const KivsHttpRequest &request);
