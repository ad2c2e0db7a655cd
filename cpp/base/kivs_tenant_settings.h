// The tenant settings (tenant.mode, tenant.corpId) that the audit writer, the policy service and
// the rate limiter read.
#pragma once
#include "base/kivs_config.h"

#include <QString>

inline QString kivsConfiguredCorpId(const KivsConfig &config)
{
    return config.tenant.corpId;
}

// A default-constructed record holds an empty mode, which means "single".
inline QString kivsConfiguredTenantMode(const KivsConfig &config)
{
    return config.tenant.mode.isEmpty() ? QStringLiteral("single") : config.tenant.mode;
}
