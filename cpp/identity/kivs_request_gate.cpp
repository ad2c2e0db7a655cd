// The gate composes, in a fixed order: bearer-session validation, the route's declaration,
// admission of platform actors, the route's permission, and for every other actor the tenant's
// access policy and, for the file channel's requests (the request's classified target, never a
// URL of its own), the request-count rate limit.
// Refusals after the declaration lookup are audited.
#include "identity/kivs_request_gate.h"

#include "audit/kivs_audit.h"
#include "audit/kivs_audit_user_operation.h"
#include "base/kivs_error.h"
#include "db/kivs_db_thread.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_permission_service.h"
#include "policy/kivs_policy.h"
#include "policy/kivs_rate_limit.h"

#include <QJsonDocument>

namespace {

// Fills the fields the gate's audit events share. Callers add details themselves, as these differ
// by event.
AuditEvent gateEvent(const KivsConfig &config, const AuthUser &actor, const QString &sourceIp, const char *type,
                     const char *severity, const char *status, const QString &errorCode)
{
    AuditEvent e;
    e.eventType = QLatin1String(type);
    e.severity = QLatin1String(severity);
    e.corpId = actor.corpId;
    e.nodeId = config.nodeId;
    e.userId = actor.userId;
    e.username = actor.username;
    e.sourceIp = sourceIp;
    e.status = QLatin1String(status);
    e.errorCode = errorCode;
    return e;
}

// Lists the codes that mean the caller's session is at fault. A new refusal code from
// validateBearer has to be added here, or kivsGateSession answers it with 503 instead of 401.
bool isSessionRefusal(const QString &code)
{
    for (const char *refusal : {"missing_bearer", "unauthorized", "invalid_credentials", "session_expired",
                                "session_credentials_changed"}) {
        if (code == QLatin1String(refusal))
            return true;
    }
    return false;
}

} // namespace

// Returns the first cookie of that name, percent-decoded, or an empty array. From "a=1; t=x%2By"
// the name "t" gives "x+y".
QByteArray kivsCookieValue(const QByteArray &cookieHeader, const QByteArray &name)
{
    for (const QByteArray &raw : cookieHeader.split(';')) {
        const QByteArray piece = raw.trimmed();
        const qsizetype eq = piece.indexOf('=');
        // Skips pieces without "=" or with nothing before it. The split is at the first "=", so a
        // value ending in "=" padding stays whole.
        if (eq <= 0 || piece.left(eq).trimmed() != name)
            continue;
        // The round trip through QString replaces byte sequences that are not valid UTF-8, so
        // callers get well-formed UTF-8.
        return QString::fromUtf8(QByteArray::fromPercentEncoding(piece.mid(eq + 1).trimmed())).toUtf8();
    }
    return {};
}

// Lets a download authenticate by cookie where the client cannot set a header. It writes the token
// into meta as a bearer header, so it takes effect only if it runs before kivsAuthorizeRequest
// reads that field; an existing header wins.
void kivsTakeDownloadCookie(const QByteArray &cookieHeader, KivsHttpRequestMeta *meta)
{
    if (!meta->authorization.isEmpty())
        return;
    const QByteArray token = kivsCookieValue(cookieHeader, "kiv_download_token");
    if (!token.isEmpty())
        meta->authorization = "Bearer " + token;
}

bool kivsGateSession(const KivsConfig &config, QSqlDatabase db, const KivsHttpRequestMeta &meta, AuthUser *actor,
                     QString *err, int *status)
{
    QString bearerErr;
    if (KivsAuth(config, db).validateBearer(meta.authorization, actor, &bearerErr))
        return true;
    // The code is the part before the first colon, so "session_expired:detail" still counts as
    // session_expired, while the caller receives the full text.
    if (isSessionRefusal(bearerErr.section(QLatin1Char(':'), 0, 0))) {
        kivsFail(err, status, bearerErr.isEmpty() ? QStringLiteral("unauthorized") : bearerErr, 401);
        return false;
    }
    // Other errors say nothing about the session, for instance when the database cannot be read.
    // The detail goes to the log and the caller gets 503, so a client need not take a passing
    // failure for a lost login.
    qWarning("bearer validation failed path=%s err=%s", qPrintable(meta.path), qPrintable(bearerErr));
    kivsFail(err, status, QStringLiteral("authentication_temporarily_unavailable"), 503);
    return false;
}

// A missing row is an error inside the declared API area alone. Elsewhere the request goes on with
// row null, which the later steps have to accept.
bool kivsGateDeclarationRow(const KivsHttpRequestMeta &meta, const KivsDrogonApiDeclaration *row, QString *err,
                            int *status)
{
    if (row || !meta.target.declaredApiArea)
        return true;
    kivsFail(err, status, QStringLiteral("api_not_declared"), 404);
    return false;
}

// Platform actors need an explicit platformAllowed. A route without a declaration therefore
// refuses them, although kivsGateDeclarationRow may have let it pass.
bool kivsGatePlatformAdmission(const AuthUser &actor, const KivsDrogonApiDeclaration *row, QString *err,
                               int *status)
{
    if (actor.actorType != KivsActorType::Platform || (row && row->platformAllowed))
        return true;
    kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    return false;
}

bool kivsGatePermission(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                        const KivsHttpRequestMeta &meta, const KivsDrogonApiDeclaration *row, QString *err,
                        int *status)
{
    // Nothing is checked for a route without a row, with another auth mode or without a permission
    // key; there a valid session is enough for this step.
    if (!row || row->authMode != KivsDrogonApiAuthBearerRbac || !row->permission || !*row->permission)
        return true;
    const QString key = QString::fromUtf8(row->permission);
    QString permErr;
    if (KivsPermissionService(config, db).hasPermission(actor, key, &permErr))
        return true;
    const QString text = permErr.isEmpty() ? QStringLiteral("permission_denied") : permErr;
    AuditEvent e = gateEvent(config, actor, meta.sourceIp, "permission.denied", "warning", "denied", text);
    e.details = QJsonObject{
        {QStringLiteral("permission"), key},
        {QStringLiteral("path"), meta.path},
        {QStringLiteral("authMode"), QString::fromLatin1(kivsDrogonApiAuthModeName(row->authMode))},
        {QStringLiteral("plane"), QString::fromUtf8(row->apiClass ? row->apiClass : "")},
    };
    // The outcome of the audit write is not looked at: the refusal stands whether or not the event
    // could be stored.
    kivsWriteAuditEventBestEffort(config, e);
    kivsFail(err, status, text, 403);
    return false;
}

// Names the action that access rules are matched against. The request kind decides for the file
// transfers listed first; the others use the route's actionKey, and "api.read" if there is none.
QString kivsGatePolicyAction(const KivsHttpRequestMeta &meta, const KivsDrogonApiDeclaration *row)
{
    switch (meta.target.kind) {
    case KivsRequestKind::TaskDownload:
        return QStringLiteral("file.download");
    case KivsRequestKind::TaskUpload:
        return QStringLiteral("file.upload");
    case KivsRequestKind::NodeTransfer:
        return QStringLiteral("transfer.cross_node");
    // These kinds are spelled out instead of using a default, so that a compiler with switch
    // warnings points here when a new kind is added.
    case KivsRequestKind::ApiCall:
    case KivsRequestKind::GroupResourceDownload:
    case KivsRequestKind::LibraryExtractDownload:
    case KivsRequestKind::PublicLibraryExtractDownload:
    case KivsRequestKind::PublicTaskExtractDownload:
    case KivsRequestKind::ArchiveDownload:
    case KivsRequestKind::PreviewResource:
    case KivsRequestKind::PublicPreviewResource:
        break;
    }
    if (row && row->actionKey && *row->actionKey)
        return QString::fromUtf8(row->actionKey);
    return QStringLiteral("api.read");
}

// These keys are what access rules can be matched on. kivsGateAccessPolicy also reads sourceIp and
// action back from the context for its audit event, so renaming one affects both.
QJsonObject kivsGateAccessContext(const AuthUser &actor, const KivsHttpRequestMeta &meta, const QString &action)
{
    return QJsonObject{
        {QStringLiteral("username"), actor.username},
        {QStringLiteral("userId"), QString::number(actor.userId)},
        {QStringLiteral("corpId"), actor.corpId},
        {QStringLiteral("sourceIp"), meta.sourceIp},
        {QStringLiteral("action"), action},
        {QStringLiteral("method"), meta.method},
        // The front proxy's original path as the proxy routed it, so that a rule on a path
        // cannot be passed by spelling it otherwise (percent-encoded, doubled slashes).
        {QStringLiteral("path"), meta.originalUri.isEmpty() ? QString() : meta.target.path},
    };
}

bool kivsGateAccessPolicy(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                          const QJsonObject &context, QString *err, int *status, QString *auditedPolicy)
{
    QJsonObject decision;
    QString evalErr;
    // If the rules cannot be evaluated the request is refused with 500, not let through.
    if (!KivsPolicyService(config, db).evaluateAccess(actor.tenantId, context, &decision, &evalErr)) {
        kivsFail(err, status, evalErr.isEmpty() ? QStringLiteral("policy_eval_failed") : evalErr, 500);
        return false;
    }
    const bool matched = decision.value(QStringLiteral("matched")).toBool(false);
    const bool deny = decision.value(QStringLiteral("effect")).toString() == QLatin1String("deny");
    const bool auditOnly = decision.value(QStringLiteral("auditOnly")).toBool(false);
    const QString policyId = decision.value(QStringLiteral("policyId")).toString();
    // auditedPolicy is the caller's memory across repeated evaluations. If an audit-only policy
    // "7" matches, the first call writes an event and stores "7"; the next call with "7" writes
    // none. Denials are recorded each time, and a null pointer turns the memory off.
    const bool recordedBefore = auditedPolicy && !deny && !auditedPolicy->isEmpty() && *auditedPolicy == policyId;
    if (matched && (deny || auditOnly) && !recordedBefore) {
        if (auditedPolicy && !deny)
            *auditedPolicy = policyId;
        const QString sourceIp = context.value(QStringLiteral("sourceIp")).toString();
        AuditEvent e = deny ? gateEvent(config, actor, sourceIp, "policy.denied", "warning", "denied",
                                        QStringLiteral("permission_denied"))
                            : gateEvent(config, actor, sourceIp, "policy.audit", "info", "matched", QString());
        QJsonObject details = decision;
        details.insert(QStringLiteral("action"), context.value(QStringLiteral("action")));
        e.details = details;
        kivsWriteAuditEventBestEffort(config, e);
    }
    // The effect alone decides the refusal; matched and auditOnly govern just the event above. A
    // deny without a matching rule still refuses.
    if (deny) {
        kivsFail(err, status, QStringLiteral("permission_denied"), 403);
        return false;
    }
    return true;
}

bool kivsGateRateLimit(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                       const KivsHttpRequestMeta &meta, const QString &action, QString *err, int *status)
{
    // An empty direction means that the request kind is not counted, so it passes without a query.
    const QString direction = kivsRateLimitDirection(meta.target.kind);
    if (direction.isEmpty())
        return true;
    QString limitErr;
    qint64 retryAfterMs = 0;
    if (KivsRateLimitService(config, db).allowRequestCount(actor, direction, &limitErr, &retryAfterMs))
        return true;
    // The head of the error tells two cases apart: policy_rate_limited means the limit was
    // reached, and anything else that the check itself failed. Both are audited and both refuse.
    const QString head = limitErr.section(QLatin1Char(':'), 0, 0);
    AuditEvent e = gateEvent(config, actor, meta.sourceIp, "policy.rate_limited", "warning", "denied",
                             head.isEmpty() ? QStringLiteral("policy_rate_limited") : head);
    e.details = QJsonObject{{QStringLiteral("action"), action},
                            {QStringLiteral("path"), meta.path},
                            {QStringLiteral("retryAfterMs"), retryAfterMs}};
    kivsWriteAuditEventBestEffort(config, e);
    if (head == QLatin1String("policy_rate_limited"))
        kivsFail(err, status, QStringLiteral("policy_rate_limited:%1").arg(std::max<qint64>(1, retryAfterMs)), 429);
    else
        kivsFail(err, status, limitErr.isEmpty() ? QStringLiteral("policy_rate_limited") : limitErr, 500);
    return false;
}

// Records a refused request as the user operation its route declares, with the status and error
// the caller will receive. A body that is not a JSON object is recorded as an empty request, and a
// failed write is logged without changing the refusal.
void kivsGateAuditedRefusal(const KivsConfig &config, QSqlDatabase db, const AuthUser &actor,
                            const KivsHttpRequestMeta &meta, int status, const QString &error)
{
    const QJsonDocument doc = QJsonDocument::fromJson(meta.body);
    KivsUserOperation refused = KivsUserOperation::of(actor, meta);
    refused.request = doc.isObject() ? doc.object() : QJsonObject();
    refused.httpStatus = status;
    refused.errorText = error;
    QString auditErr;
    if (!kivsWriteDeclaredUserOperation(config, db, refused, &auditErr))
        qWarning("denied user operation audit failed path=%s err=%s", qPrintable(meta.path), qPrintable(auditErr));
}

// Runs the gate's steps from cheap to costly and stops at the first refusal. *user is written on
// admission alone, so a refused caller keeps what it passed in; user may be null if the identity
// is not wanted.
bool kivsAuthorizeRequest(const KivsConfig &config, const KivsHttpRequestMeta &meta, AuthUser *user,
                          QString *err, int *status)
{
    // Clears what an earlier call may have left, so that an admitted request ends with status 200
    // and no error.
    kivsSetErr(err, QString());
    kivsSetStatus(status, 200);

    // A route declared public needs no session; its caller is the anonymous public actor.
    const KivsDrogonApiDeclaration *row = kivsDrogonApiDeclarationForPath(meta.path);
    // An undeclared path has no row and is not taken as public: it goes on to the session check.
    if (row && row->authMode == KivsDrogonApiAuthPublic) {
        if (user) {
            *user = AuthUser();
            user->actorType = KivsActorType::Public;
            user->role = QStringLiteral("public");
        }
        return true;
    }

    // A header that cannot hold a session is refused before any database work.
    AuthUser actor;
    QString formatErr;
    if (!kivsBearerFormatValid(meta.authorization, &formatErr)) {
        kivsFail(err, status, formatErr, 401);
        return false;
    }

    // The thread's connection, which the route's handler uses after the gate.
    QString openErr;
    KivsDb *threadDb = kivsThreadDb(config, &openErr);
    if (!threadDb) {
        kivsFail(err, status, openErr, 500);
        return false;
    }
    KivsDb &db = *threadDb;

    // The session comes first, so a caller without one gets 401 and does not learn whether a path
    // is declared. These two refusals return directly, without the operation record written below.
    if (!kivsGateSession(config, db.db(), meta, &actor, err, status)
        || !kivsGateDeclarationRow(meta, row, err, status))
        return false;

    // Past the declaration lookup every refusal also leaves the route's user-operation record.
    QString refusal;
    // The refusal is collected in local variables, because it is needed twice: for the record and
    // for the answer. The && chains stop at the first failing step, so its code and status are the
    // ones kept.
    int refusalStatus = 200;
    bool admitted = kivsGatePlatformAdmission(actor, row, &refusal, &refusalStatus)
        && kivsGatePermission(config, db.db(), actor, meta, row, &refusal, &refusalStatus);
    // Platform actors are subject to neither access rules nor rate limits.
    if (admitted && actor.actorType != KivsActorType::Platform) {
        // The action is worked out once and shared by the access rules and the rate limit. The
        // limit comes last, so a request that a rule denies does not use up the tenant's count.
        const QString action = kivsGatePolicyAction(meta, row);
        // Most tenants have no access rule: their requests are allowed by default, as the
        // evaluation would decide, without putting the request's context together.
        admitted = (KivsPolicyService(config, db.db()).tenantHasNoAccessRules(actor.tenantId)
                    || kivsGateAccessPolicy(config, db.db(), actor, kivsGateAccessContext(actor, meta, action),
                                            &refusal, &refusalStatus))
            && kivsGateRateLimit(config, db.db(), actor, meta, action, &refusal, &refusalStatus);
    }
    if (!admitted) {
        // The operation is recorded before the error is handed out, with the same status and text,
        // so that the audit trail and the answer agree.
        kivsGateAuditedRefusal(config, db.db(), actor, meta, refusalStatus, refusal);
        kivsFail(err, status, refusal, refusalStatus);
        return false;
    }

    if (user)
        *user = actor;
    return true;
}
