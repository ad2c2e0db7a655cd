// How the user administration files the approval request of an account creation that needs one.
// The approval service sits above the administration and implements it
// (approval/kivs_approval_account_filer.h); the server makes that implementation at start-up and
// hands it to the administration, so the call goes up the layers only through this interface.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsAccountApprovalFiler {
public:
    virtual ~KivsAccountApprovalFiler() = default;

    // Files the "account.user" request for `targetId` in the caller's tenant, its payload holding
    // the password record instead of the password; answers the request's view, or {} with the
    // error and status filled.
    virtual QJsonObject fileAccountRequest(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                           const QString &corpId, qint64 tenantId, const QString &targetId,
                                           const QJsonObject &payload, QString *err, int *status) const = 0;
};
