// The handlers of the first route table (kivsHealthStaticErrorRoutes): the root path, the two
// liveness probes and the front proxy's error bridge. None of them needs a session or the
// database. Declared here for direct use by tests.
#pragma once
#include "base/kivs_drogon_adapter.h"

KivsDrogonResponse kivsDrogonRootResponse();
KivsDrogonResponse kivsDrogonLivenessResponse(const KivsDrogonRequest &request);
KivsDrogonResponse kivsDrogonFileChannelErrorResponse(const KivsDrogonRequest &request);
