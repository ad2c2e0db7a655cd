// The first route table: the root path, the two liveness probes and the front proxy's error
// bridge. None of them needs a session or the database.
#pragma once
#include "base/kivs_config.h"
#include "server/kivs_drogon_server_app.h"

void registerKivsDrogonHealthStaticErrorRoutes(const KivsConfig &config);

// The handlers, for direct use by tests.
KivsDrogonResponse kivsDrogonRootResponse();
KivsDrogonResponse kivsDrogonLivenessResponse(const KivsDrogonRequest &request);
KivsDrogonResponse kivsDrogonFileChannelErrorResponse(const KivsDrogonRequest &request);
