// The browser byte routes of library files and of public task extract links
// ("/public/extract/task/{policyId}/{fileId}"): a share link's file for a signed-in recipient
// ("/extract/library/{policyId}/{fileId}") or a public link holder
// ("/public/extract/library/{policyId}/{fileId}"), and a group resource's file
// ("/group-resource/download/{groupId}/{resourceId}/{fileId}"). Each asks the file store's decision
// (which counts nothing), takes the download's lease and checks the revocation generations again,
// and only then counts the download (share links and task extracts), so a refused set-up spends
// nothing. The file is then streamed (KivsLeasedFileStream) and cut when the file's download
// access, the share link or the group resource is revoked; a stream cut after it started stays
// counted. Every refusal before the first byte is the HTML error page.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_drogon_adapter.h"

KivsDrogonResponse kivsLibraryExtractFileResponse(const KivsConfig &config, const KivsDrogonRequest &request);
KivsDrogonResponse kivsPublicLibraryExtractFileResponse(const KivsConfig &config, const KivsDrogonRequest &request);
KivsDrogonResponse kivsGroupResourceFileResponse(const KivsConfig &config, const KivsDrogonRequest &request);
KivsDrogonResponse kivsPublicTaskExtractFileResponse(const KivsConfig &config, const KivsDrogonRequest &request);
