// The fixture the group service tests share: a fresh database holding tenant 1 (corp "corp-a"),
// and callers of that tenant.
#pragma once

#include "base/kivs_auth_user.h"
#include "support/kivs_tenant_db_test.h"
#include "support/kivs_test_support.h"

namespace kivsworkspacetest {

class WorkspaceDbTest : public kivstest::TenantDbTest {
protected:
    AuthUser user(qint64 id, const char *name, const char *role = "user") const
    {
        AuthUser u = kivstest::tenantAdmin(id, 1, "corp-a", name);
        u.role = QLatin1String(role);
        return u;
    }
};

} // namespace kivsworkspacetest
