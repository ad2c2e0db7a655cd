// The eight policy-rule routes under "/api/v2/policies/policy-rules/", registered with the task
// transfer-control table.
#pragma once
#include "base/kivs_config.h"

void registerKivsDrogonPolicyRuleRoutes(const KivsConfig &config);
