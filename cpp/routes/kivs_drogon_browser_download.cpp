/*
 * Turns a browser's request into a user and this thread's database connection, or into an error
 * page. The request's meta is completed from the cookie on listed paths, then passed to the gate,
 * and only an admitted caller reaches the connection.
 */
#include "routes/kivs_drogon_browser_download.h"

#include "db/kivs_db_thread.h"
#include "identity/kivs_request_gate.h"

#include <QUrlQuery>

QByteArray kivsDrogonCookieValue(const KivsDrogonRequest &request, const QByteArray &name)
{
    return kivsCookieValue(kivsDrogonHttpRequest(request).header("Cookie"), name);
}

bool kivsDrogonAuthorizeBrowserDownloadAndOpenDb(const KivsConfig &config, const KivsDrogonRequest &request,
                                                 AuthUser *user, KivsDb **db, QString *err, int *status)
{
    KivsHttpRequestMeta meta = kivsDrogonRequestMeta(request);
    // The cookie must be taken before the gate runs, because the gate judges this local meta. On
    // other paths the cookie is not consulted here, so a link there needs the header.
    static const char *const cookiePrefixes[] = {"/extract/library/", "/group-resource/download/",
                                                 "/api/v2/files/archive-records/download/"};
    for (const char *prefix : cookiePrefixes) {
        if (meta.path.startsWith(QLatin1String(prefix))) {
            kivsTakeDownloadCookie(kivsDrogonHttpRequest(request).header("Cookie"), &meta);
            break;
        }
    }
    if (!kivsAuthorizeRequest(config, meta, user, err, status)) {
        if (err && err->isEmpty())
            *err = QStringLiteral("unauthorized");
        return false;
    }
    *db = kivsThreadDb(config, err);
    if (!*db) {
        if (status)
            *status = 500;
        return false;
    }
    return true;
}

QString kivsDrogonQueryItem(const KivsDrogonRequest &request, const QString &key)
{
    // FullyDecoded turns "a%2Fb" into "a/b", but QUrlQuery leaves a plus sign as it is, not as a
    // space.
    return QUrlQuery(QString::fromUtf8(request.query)).queryItemValue(key, QUrl::FullyDecoded).trimmed();
}

KivsDrogonResponse kivsDrogonDownloadRefusal(const QString &err, int status, const char *fallback)
{
    return kivsDrogonDownloadErrorResponse(err.isEmpty() ? QLatin1String(fallback) : err, status);
}

bool kivsDrogonBrowserDownloadCaller(const KivsConfig &config, const KivsDrogonRequest &request,
                                     KivsBrowserDownloadCaller *caller, KivsDrogonResponse *refusal)
{
    QString err;
    int status = 200;
    // On success user and connection are already in the caller struct, and the refusal stays
    // untouched.
    if (kivsDrogonAuthorizeBrowserDownloadAndOpenDb(config, request, &caller->user, &caller->db, &err, &status))
        return true;
    *refusal = kivsDrogonDownloadRefusal(err, status, "unauthorized");
    return false;
}
