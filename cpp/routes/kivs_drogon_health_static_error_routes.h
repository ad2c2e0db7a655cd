// The handlers of the first route table (kivsHealthStaticErrorRoutes): the root path, the two
// liveness probes and the front proxy's error bridge. None of them needs a session or the
// database. Declared here for direct use by tests.
#pragma once
#include "base/kivs_config.h"
#include "base/kivs_drogon_adapter.h"

KivsDrogonResponse kivsDrogonRootResponse();
KivsDrogonResponse kivsDrogonLivenessResponse(const KivsDrogonRequest &request);
// The error bridge: the refusal the authorisation answered, or, for a chunk write it allowed that
// nginx itself failed to store ("X-Kiv-Upload-Write-Failed: 1"), the storage refusal of
// KivsFileChannelProxy::uploadWriteFailure.
KivsDrogonResponse kivsDrogonFileChannelErrorResponse(const KivsConfig &config, const KivsDrogonRequest &request);
