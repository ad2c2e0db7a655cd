// What the browser byte routes share below the routes layer: the ids of their paths and the HTML
// page with which they answer every refusal before their first content byte (never JSON).
#pragma once
#include "base/kivs_drogon_adapter.h"

#include <QString>
#include <QStringList>

// The variable segments of a byte-route path ("/extract/library/<policy>/<file>") after its fixed
// `prefix` (which ends with "/"): the raw, still percent-encoded path is split at "/" first and
// each segment then decoded (UTF-8) and trimmed, so an id holding an encoded "/" stays one id.
// Empty when the path does not start with the prefix (compared case-sensitively).
QStringList kivsBytePathParams(const QString &rawPath, const QString &prefix);

// The readable HTML page of a refusal code (an empty code shows "forbidden"), with the given
// status (any, 200 included), never cached or sniffed.
KivsDrogonResponse kivsDrogonDownloadErrorResponse(const QString &code, int status);
