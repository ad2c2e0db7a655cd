// The request gate every protected route passes before it opens its own database connection and
// calls its service: it validates the caller's bearer session, looks up the route's declaration
// row and applies its admission rules. On refusal it gives the error text and the HTTP status
// the route answers with unchanged.
//
// The gate is a fixed sequence of named checks, each declared below so that other entry points
// run the same step the same way (sign-in runs the access-policy check before it verifies a
// password). Every check returns true to go on, or false with the refusal's error text and
// status; a check whose refusal has an audit event of its own writes it. Every pointer may be null.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_drogon_api_declarations.h"
#include "base/kivs_http.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// The whole gate. On success `user` receives the validated actor, `err` is empty and `status` is
// 200. A route declared public passes without a session as the anonymous public actor.
bool kivsAuthorizeRequest(const KivsConfig &config, const KivsHttpRequestMeta &meta, AuthUser *user,
                          QString *err, int *status);

// ---- the browser download credential ----------------------------------------------------------
// A browser that follows a download link sends no Authorization header; its session token travels
// in the cookie "kiv_download_token" instead. The value of the first cookie named exactly `name`
// in a Cookie header (pieces split at ";", blanks around names and values ignored, a piece without
// "=" or starting with it skipped), percent-decoded ("+" stays "+"); empty when there is none.
QByteArray kivsCookieValue(const QByteArray &cookieHeader, const QByteArray &name);
// Gives `meta` the download cookie's token as its bearer credential when it carries no
// Authorization header of its own (a header always wins) and the cookie is not empty. Callers
// decide on which requests a cookie may stand for the header.
void kivsTakeDownloadCookie(const QByteArray &cookieHeader, KivsHttpRequestMeta *meta);

// ---- the checks, in the order the gate runs them ----------------------------------------------

// Session: the bearer session of the Authorization header; its holder into `actor`. Refusals: the
// validation's text (401) for "missing_bearer", "unauthorized", "invalid_credentials",
// "session_expired" and "session_credentials_changed"; "authentication_temporarily_unavailable"
// (503, logged) for any other failure. Not audited.
bool kivsGateSession(const KivsConfig &config, QSqlDatabase db, const KivsHttpRequestMeta &meta, AuthUser *actor,
                     QString *err, int *status);

// Declaration row: `row` is the declaration of the request path (null when it has none). An
// undeclared path under "/api/v2/" or "/api/public/v2/" is refused with "api_not_declared" (404),
// not audited; any other undeclared path goes on.
bool kivsGateDeclarationRow(const KivsHttpRequestMeta &meta, const KivsDrogonApiDeclaration *row, QString *err,
                            int *status);

// Platform admission: a platform actor passes only on a declared row that admits platform actors;
// otherwise "permission_denied" (403). Every other actor passes.
bool kivsGatePlatformAdmission(const AuthUser &actor, const KivsDrogonApiDeclaration *row, QString *err,
                               int *status);

// Permission: a "bearer_rbac" row with a permission key needs the actor to hold it. Refusal: the
// permission decision's text, or "permission_denied", with 403 and a "permission.denied" event.
bool kivsGatePermission(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                        const KivsHttpRequestMeta &meta, const KivsDrogonApiDeclaration *row, QString *err,
                        int *status);

// Access policy: the access rules of the actor's tenant (`actor.tenantId`) judge `context`, the
// members the rules read ("username", "userId", "corpId", "sourceIp", "action", "method", "path";
// absent ones match as empty). A matched deny rule is refused with "permission_denied" (403) and
// the event "policy.denied"; a matched audit-only rule passes with the event "policy.audit"; a
// failed evaluation is refused with the policy service's text (500). Each event is filed under the
// actor with the context's "sourceIp" and carries the decision and the context's "action".
// `auditedPolicy`, when given, names the audit-only rule an earlier evaluation of the same request
// already recorded: that rule matching again is not recorded twice, and a newly recorded one is
// written back (sign-in judges the attempt once before and once after the credentials).
bool kivsGateAccessPolicy(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                          const QJsonObject &context, QString *err, int *status,
                          QString *auditedPolicy = nullptr);
// The context the gate judges a request by: the actor's user name, user id and corp, the source
// address, `action`, the method and, for a front-proxy sub-request, the original URI's path as the
// proxy routed it (KivsRequestTarget::path) as "path".
QJsonObject kivsGateAccessContext(const AuthUser &actor, const KivsHttpRequestMeta &meta, const QString &action);
// The action under which the access policy judges a request: the file-channel action of the
// request's classified target ("file.upload", "file.download", "transfer.cross_node"), else the
// row's action key, else "api.read".
QString kivsGatePolicyAction(const KivsHttpRequestMeta &meta, const KivsDrogonApiDeclaration *row);

// Rate limit: a file-channel request (the meta's classified target) counts one request against the
// actor's request-count rules of its direction (kivsRateLimitDirection). Refusals:
// "policy_rate_limited:<ms>" (429, the retry time, at least 1) or the limiter's failure text
// (500), each with the event "policy.rate_limited" carrying `action`. Any other request passes
// uncounted.
bool kivsGateRateLimit(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                       const KivsHttpRequestMeta &meta, const QString &action, QString *err, int *status);

// Audited refusal: the route's user-operation record of a refusal after the declaration lookup,
// with its status and error text (written only when the route's declaration has an action key).
// A failed write is logged and changes nothing.
void kivsGateAuditedRefusal(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                            const KivsHttpRequestMeta &meta, int status, const QString &error);
