// The approval service's side of the user administration's account requests: files them as
// "account.user" requests through KivsApprovalService::submitRequest. The server makes one at
// start-up and hands it to the administration (admin/kivs_account_approval_filer.h).
#pragma once
#include "admin/kivs_account_approval_filer.h"

class KivsApprovalAccountFiler final : public KivsAccountApprovalFiler {
public:
    QJsonObject fileAccountRequest(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                   const KivsAccountRequestFiling &filing, QString *err, int *status) const override;
};
