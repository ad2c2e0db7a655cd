// The browser byte route of an archived file, "/api/v2/files/archive-records/download/{archiveId}"
// (GET and HEAD): a signed-in user (bearer header or the download cookie) whom the archive service
// lets see the record gets the archived copy, whole or one byte range ("Range", answered 206 with
// "Content-Range"; 416 when it cannot be served). A GET holds a download lease on the archive
// artifact while it streams, so the archive's permanent deletion refuses with
// "archive_download_in_progress" meanwhile; HEAD takes none. Refusals are the HTML error page.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_drogon_adapter.h"

KivsDrogonResponse kivsArchiveDownloadFileResponse(const KivsConfig &config, const KivsDrogonRequest &request);
