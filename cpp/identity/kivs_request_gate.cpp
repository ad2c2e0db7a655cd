// The gate composes, in a fixed order: bearer-session validation, the route's declaration,
// admission of platform actors, the route's permission, and for every other actor the tenant's
// access policy and, on the front proxy's two authorisation paths, the request-count rate limit.
// Refusals after the declaration lookup are audited.
#include "identity/kivs_request_gate.h"

#include "audit/kivs_audit.h"
#include "audit/kivs_audit_user_operation.h"
#include "base/kivs_drogon_api_declarations.h"
#include "db/kivs_db.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_permission_service.h"
#include "policy/kivs_policy.h"
#include "policy/kivs_rate_limit.h"

#include <QJsonDocument>

namespace {

void refuse(QString *err, int *status, const QString &text, int code)
{
    if (err)
        *err = text;
    if (status)
        *status = code;
}

QString policyActionForRequest(const KivsHttpRequestMeta &meta, const KivsDrogonApiDeclaration *row)
{
    if (meta.originalUri.startsWith(QLatin1String("/file-channel/v1/task-download/")))
        return QStringLiteral("file.download");
    if (meta.originalUri.startsWith(QLatin1String("/file-channel/v1/task-upload/")))
        return QStringLiteral("file.upload");
    if (meta.originalUri.startsWith(QLatin1String("/file-channel/v1/node-transfer/")))
        return QStringLiteral("transfer.cross_node");
    if (row && row->actionKey && *row->actionKey)
        return QString::fromUtf8(row->actionKey);
    return QStringLiteral("api.read");
}

QString rateLimitDirection(const KivsHttpRequestMeta &meta)
{
    if (meta.path == QLatin1String("/internal/nginx/v1/auth/file-channel")) {
        if (meta.originalUri.startsWith(QLatin1String("/file-channel/v1/task-upload/")))
            return QStringLiteral("upload");
        if (meta.originalUri.startsWith(QLatin1String("/file-channel/v1/task-download/")))
            return QStringLiteral("download");
    }
    if (meta.path == QLatin1String("/internal/nginx/v1/auth/node-transfer")
        && meta.originalUri.startsWith(QLatin1String("/file-channel/v1/node-transfer/")))
        return QStringLiteral("crossNode");
    return QString();
}

AuditEvent gateEvent(const KivsConfig &config, const AuthUser &actor, const KivsHttpRequestMeta &meta,
                     const char *type, const char *severity, const char *status, const QString &errorCode)
{
    AuditEvent e;
    e.eventType = QLatin1String(type);
    e.severity = QLatin1String(severity);
    e.corpId = actor.corpId;
    e.nodeId = config.nodeId;
    e.userId = actor.userId;
    e.username = actor.username;
    e.sourceIp = meta.sourceIp;
    e.status = QLatin1String(status);
    e.errorCode = errorCode;
    return e;
}

// Audit of a refusal on a connection of its own: a failure is only logged.
void auditBestEffort(const KivsConfig &config, const AuditEvent &event)
{
    KivsDb db(config);
    QString err;
    if (!db.open(&err)) {
        qWarning("audit open failed %s", qPrintable(err));
        return;
    }
    if (!KivsAuditService(config, db.db()).writeAuditEvent(event, &err))
        qWarning("audit write failed %s", qPrintable(err));
}

void auditDeclaredDenial(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                         const KivsHttpRequestMeta &meta, int status, const QString &errorText)
{
    const QJsonDocument doc = QJsonDocument::fromJson(meta.body);
    const QJsonObject body = doc.isObject() ? doc.object() : QJsonObject();
    QString auditErr;
    if (!kivsWriteDeclaredUserOperation(config, db, actor, meta.path, meta.sourceIp, meta.requestIdentity, body,
                                        QJsonObject(), status, errorText, &auditErr))
        qWarning("denied user operation audit failed path=%s err=%s", qPrintable(meta.path),
                       qPrintable(auditErr));
}

bool enforceAccessPolicy(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                         const KivsHttpRequestMeta &meta, const QString &action, QString *err)
{
    KivsPolicyService policy(config, db);
    QJsonObject context;
    context.insert(QStringLiteral("username"), actor.username);
    context.insert(QStringLiteral("userId"), QString::number(actor.userId));
    context.insert(QStringLiteral("corpId"), actor.corpId);
    context.insert(QStringLiteral("sourceIp"), meta.sourceIp);
    context.insert(QStringLiteral("action"), action);
    context.insert(QStringLiteral("method"), meta.method);
    context.insert(QStringLiteral("path"), meta.originalUri);
    QJsonObject decision;
    if (!policy.evaluateAccess(actor.tenantId, context, &decision, err))
        return false;
    const bool matched = decision.value(QStringLiteral("matched")).toBool(false);
    const QString effect = decision.value(QStringLiteral("effect")).toString();
    const bool auditOnly = decision.value(QStringLiteral("auditOnly")).toBool(false);
    const bool deny = effect == QLatin1String("deny");
    if (matched && (deny || auditOnly)) {
        AuditEvent e = deny ? gateEvent(config, actor, meta, "policy.denied", "warning", "denied",
                                        QStringLiteral("permission_denied"))
                            : gateEvent(config, actor, meta, "policy.audit", "info", "matched", QString());
        QJsonObject details = decision;
        details.insert(QStringLiteral("action"), action);
        e.details = details;
        auditBestEffort(config, e);
    }
    if (deny) {
        if (err)
            *err = QStringLiteral("permission_denied");
        return false;
    }
    return true;
}

} // namespace

bool kivsAuthorizeRequest(const KivsConfig &config, const KivsHttpRequestMeta &meta, AuthUser *user,
                          QString *err, int *status)
{
    if (err)
        err->clear();
    if (status)
        *status = 200;

    // The shared dispatch sends every declared route through here; a route declared public needs
    // no session, and its caller is the anonymous "public" actor.
    const KivsDrogonApiDeclaration *row = kivsDrogonApiDeclarationForPath(meta.path);
    if (row && row->authMode == KivsDrogonApiAuthPublic) {
        if (user) {
            *user = AuthUser();
            user->actorType = QStringLiteral("public");
            user->role = QStringLiteral("public");
        }
        return true;
    }

    // The gate's own connection, closed when it returns, before the route opens one for its service.
    KivsDb db(config);
    QString openErr;
    if (!db.open(&openErr)) {
        refuse(err, status, openErr, 500);
        return false;
    }

    AuthUser actor;
    {
        KivsAuth auth(config, db.db());
        QString bearerErr;
        if (!auth.validateBearer(meta.authorization, &actor, &bearerErr)) {
            const QString code = bearerErr.section(QLatin1Char(':'), 0, 0);
            if (code == QLatin1String("missing_bearer") || code == QLatin1String("unauthorized")
                || code == QLatin1String("invalid_credentials") || code == QLatin1String("session_expired")
                || code == QLatin1String("session_credentials_changed")) {
                refuse(err, status, bearerErr.isEmpty() ? QStringLiteral("unauthorized") : bearerErr, 401);
            } else {
                qWarning("bearer validation failed path=%s err=%s", qPrintable(meta.path),
                               qPrintable(bearerErr));
                refuse(err, status, QStringLiteral("authentication_temporarily_unavailable"), 503);
            }
            return false;
        }
    }

    if (!row
        && (meta.path.startsWith(QLatin1String("/api/v2/")) || meta.path.startsWith(QLatin1String("/api/public/v2/")))) {
        refuse(err, status, QStringLiteral("api_not_declared"), 404);
        return false;
    }

    const bool platform = actor.actorType == QLatin1String("platform");
    if (platform && !(row && row->platformAllowed)) {
        auditDeclaredDenial(config, db.db(), actor, meta, 403, QStringLiteral("permission_denied"));
        refuse(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }

    if (row && row->authMode == KivsDrogonApiAuthBearerRbac && row->permission && *row->permission) {
        const QString key = QString::fromUtf8(row->permission);
        QString permErr;
        if (!KivsPermissionService(config, db.db()).hasPermission(actor, key, &permErr)) {
            const QString text = permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr;
            AuditEvent e = gateEvent(config, actor, meta, "permission.denied", "warning", "denied", text);
            QJsonObject details;
            details.insert(QStringLiteral("permission"), key);
            details.insert(QStringLiteral("path"), meta.path);
            details.insert(QStringLiteral("authMode"), QString::fromLatin1(kivsDrogonApiAuthModeName(row->authMode)));
            details.insert(QStringLiteral("plane"), QString::fromUtf8(row->apiClass ? row->apiClass : ""));
            e.details = details;
            auditBestEffort(config, e);
            auditDeclaredDenial(config, db.db(), actor, meta, 403, text);
            refuse(err, status, text, 403);
            return false;
        }
    }

    if (!platform) {
        const QString action = policyActionForRequest(meta, row);
        QString policyErr;
        if (!enforceAccessPolicy(config, db.db(), actor, meta, action, &policyErr)) {
            const QString text = policyErr.isEmpty() ? QStringLiteral("permission_denied") : policyErr;
            const int code = text == QLatin1String("permission_denied") ? 403 : 500;
            auditDeclaredDenial(config, db.db(), actor, meta, code, text);
            refuse(err, status, text, code);
            return false;
        }

        const QString direction = rateLimitDirection(meta);
        if (!direction.isEmpty()) {
            KivsRateLimitService limiter(config, db.db());
            QString limitErr;
            qint64 retryAfterMs = 0;
            if (!limiter.allowRequestCount(actor, direction, &limitErr, &retryAfterMs)) {
                const QString head = limitErr.section(QLatin1Char(':'), 0, 0);
                QString text;
                int code = 500;
                if (head == QLatin1String("policy_rate_limited")) {
                    text = QStringLiteral("policy_rate_limited:%1").arg(std::max<qint64>(1, retryAfterMs));
                    code = 429;
                } else {
                    text = limitErr.isEmpty() ? QStringLiteral("policy_rate_limited") : limitErr;
                }
                AuditEvent e = gateEvent(config, actor, meta, "policy.rate_limited", "warning", "denied",
                                         head.isEmpty() ? QStringLiteral("policy_rate_limited") : head);
                QJsonObject details;
                details.insert(QStringLiteral("action"), policyActionForRequest(meta, row));
                details.insert(QStringLiteral("path"), meta.path);
                details.insert(QStringLiteral("retryAfterMs"), retryAfterMs);
                e.details = details;
                auditBestEffort(config, e);
                auditDeclaredDenial(config, db.db(), actor, meta, code, text);
                refuse(err, status, text, code);
                return false;
            }
        }
    }

    if (user)
        *user = actor;
    return true;
}
