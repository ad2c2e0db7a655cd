// What every browser byte route shares: the caller of a signed-in byte route authenticated by the
// Authorization header or, for a browser that follows a link, the "kiv_download_token" cookie;
// the ids in its path and the items of its query. Refusals are answered with
// kivsDrogonDownloadErrorResponse (base/kivs_drogon_adapter.h), never with the JSON envelope.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_byte_route.h"
#include "db/kivs_db.h"

#include <QByteArray>
#include <QString>

// The first cookie of the request named exactly `name`, percent-decoded; empty when absent.
QByteArray kivsDrogonCookieValue(const KivsDrogonRequest &request, const QByteArray &name);

// Authenticates a browser download through the request gate and hands out the thread's database
// connection. The cookie stands for a missing Authorization header only under the three signed-in
// byte-route prefixes ("/extract/library/", "/group-resource/download/",
// "/api/v2/files/archive-records/download/", compared case-sensitively). A refusal keeps the
// gate's status and text ("unauthorized" when it gave none); a connection that cannot be opened
// answers 500 with the connection's message.
bool kivsDrogonAuthorizeBrowserDownloadAndOpenDb(const KivsConfig &config, const KivsDrogonRequest &request,
                                                 AuthUser *user, KivsDb **db, QString *err, int *status);

// The signed-in caller of a byte route and the thread's connection, through
// kivsDrogonAuthorizeBrowserDownloadAndOpenDb; false with the refusal page to answer instead.
struct KivsBrowserDownloadCaller {
    AuthUser user;
    KivsDb *db = nullptr;
};
bool kivsDrogonBrowserDownloadCaller(const KivsConfig &config, const KivsDrogonRequest &request,
                                     KivsBrowserDownloadCaller *caller, KivsDrogonResponse *refusal);

// The error page of a byte route's refusal: `err`, or `fallback` when the refusal named no code.
KivsDrogonResponse kivsDrogonDownloadRefusal(const QString &err, int status, const char *fallback);

// The decoded value of the first query item named `key`, trimmed; empty when absent.
QString kivsDrogonQueryItem(const KivsDrogonRequest &request, const QString &key);
