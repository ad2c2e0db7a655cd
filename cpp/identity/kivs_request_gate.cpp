#include "kivs_request_gate.h"

#include "kivs_drogon_api_declarations.h"

namespace {

void refuse(QString *err, int *status, const QString &text, int code)
{
    if (err)
        *err = text;
    if (status)
        *status = code;
}

} // namespace

// Bearer sessions are not issued yet, so no caller can present a valid one: every route that
// needs a session is refused, and only public routes pass, as the "public" actor.
bool kivsAuthorizeRequest(const KivsConfig &config, const KivsHttpRequestMeta &meta, AuthUser *user,
                          QString *err, int *status)
{
    Q_UNUSED(config);
    if (err)
        err->clear();
    if (status)
        *status = 200;

    const KivsDrogonApiDeclaration *row = kivsDrogonApiDeclarationForPath(meta.path);
    if (row && row->authMode == KivsDrogonApiAuthPublic) {
        if (user) {
            *user = AuthUser();
            user->actorType = QStringLiteral("public");
            user->role = QStringLiteral("public");
        }
        return true;
    }
    if (meta.authorization.trimmed().isEmpty()) {
        refuse(err, status, QStringLiteral("missing_bearer"), 401);
        return false;
    }
    refuse(err, status, QStringLiteral("unauthorized"), 401);
    return false;
}
