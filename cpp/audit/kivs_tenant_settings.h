// The tenant settings (tenant.mode, tenant.corpId) read by the audit writer, the policy service
// and the rate limiter. The configuration record keeps them as fields of its "tenant" section;
// these accessors are the one place that knows how they are spelled, so the services do not.
#pragma once
#include "kivs_config.h"

#include <QString>

template <typename C>
QString kivsConfiguredCorpId(const C &config)
{
    if constexpr (requires { config.tenant.corpId; })
        return config.tenant.corpId;
    else if constexpr (requires { config.tenantCorpId; })
        return config.tenantCorpId;
    else
        return QString();
}

template <typename C>
QString kivsConfiguredTenantMode(const C &config)
{
    QString mode;
    if constexpr (requires { config.tenant.mode; })
        mode = config.tenant.mode;
    else if constexpr (requires { config.tenantMode; })
        mode = config.tenantMode;
    // The default record holds an empty mode, which means "single".
    return mode.isEmpty() ? QStringLiteral("single") : mode;
}
