// How the approval service opens a preview of what a request is about. The preview service sits
// above the approval service (it reads tasks and the file library) and implements it
// (preview/kivs_preview_service.h); the server makes that implementation at start-up and hands it
// to the approval service, so the call goes up the layers only through this interface.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsApprovalPreviewOpener {
public:
    virtual ~KivsApprovalPreviewOpener() = default;

    // The preview manifest of `source` (the preview service's source object, naming the approval
    // request that admits the caller), or {} with the error and status filled.
    virtual QJsonObject openPreview(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                    const QJsonObject &source, QString *err, int *status) const = 0;
};
