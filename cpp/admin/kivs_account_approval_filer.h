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

// One account request to file: the caller's tenant, the account it is about (`targetId`), its
// payload holding the password record instead of the password, and the code a text unfit to show
// is refused with.
struct KivsAccountRequestFiling {
    QString corpId;
    qint64 tenantId = 0;
    QString targetId;
    QJsonObject payload;
    QString badTextsCode;
};

class KivsAccountApprovalFiler {
public:
    virtual ~KivsAccountApprovalFiler() = default;

    // Files the "account.user" request; answers the request's view, or {} with the error and
    // status filled. What the request shows, the account's texts as its approval will create the
    // account and the approval note, is judged after every refusal of the submission (its
    // workflow plan's included), inside its transaction, just before the request is kept: a text
    // unfit to show is refused with the filing's `badTextsCode` (400).
    virtual QJsonObject fileAccountRequest(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                           const KivsAccountRequestFiling &filing, QString *err,
                                           int *status) const = 0;
};
