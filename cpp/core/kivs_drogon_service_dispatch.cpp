/*
 * Puts the request gate before the database: the request's metadata is checked first, and the
 * connection is opened only for an accepted request.
 */
#include "kivs_drogon_service_dispatch.h"

#include "kivs_request_gate.h"

#include <QDebug>

bool kivsDrogonAuthorizeAndOpenDb(const KivsConfig &config, const KivsDrogonRequest &request,
                                  AuthUser *user, KivsDb &db, QString *err, int *status)
{
    const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(request);
    if (kivsAuthorizeRequest(config, meta, user, err, status)) {
        // An accepted request can still fail here, with 500, so callers must go by the return
        // value.
        if (db.open(err))
            return true;
        *status = 500;
        return false;
    }
    // Keeps the gate's own error and status; err and status must not be null.
    if (err->isEmpty())
        *err = QStringLiteral("unauthorized");
    return false;
}

void kivsDrogonWriteUserOperation(const KivsConfig &config, KivsDb &db, const AuthUser &user,
                                  const KivsDrogonRequest &request, const QJsonObject &body,
                                  const QJsonObject &result, int status, const QString &err)
{
    const KivsHttpRequestMeta meta = kivsDrogonRequestMeta(request);
    Q_UNUSED(config);
    Q_UNUSED(db);
    Q_UNUSED(user);
    Q_UNUSED(body);
    Q_UNUSED(result);
    Q_UNUSED(status);
    Q_UNUSED(err);
    Q_UNUSED(meta);
}
