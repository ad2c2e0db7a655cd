// The browser byte routes of library files and of public task extract links
// ("/public/extract/task/{policyId}/{fileId}"): a share link's file for a signed-in recipient
// ("/extract/library/{policyId}/{fileId}") or a public link holder
// ("/public/extract/library/{policyId}/{fileId}"), and a group resource's file
// ("/group-resource/download/{groupId}/{resourceId}/{fileId}"). Each asks the file store's decision,
// then counts the download (share links only) once the response can be sent, so a refused set-up
// spends nothing; every refusal before the first byte is the HTML error page.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_drogon_adapter.h"

KivsDrogonResponse kivsLibraryExtractFileResponse(const KivsConfig &config, const KivsDrogonRequest &request);
KivsDrogonResponse kivsPublicLibraryExtractFileResponse(const KivsConfig &config, const KivsDrogonRequest &request);
KivsDrogonResponse kivsGroupResourceFileResponse(const KivsConfig &config, const KivsDrogonRequest &request);
KivsDrogonResponse kivsPublicTaskExtractFileResponse(const KivsConfig &config, const KivsDrogonRequest &request);
