// AuthUser: the identity of one request or one sign-in step, as the request gate, the sign-in
// operations and the public extract-link services fill it. A plain copyable value.
#pragma once
#include <QString>
#include <QtGlobal>

#include <optional>

// Who acts: a tenant's user, a platform account, or the anonymous holder of a public link. Answers
// name it "tenant", "platform" or "public".
enum class KivsActorType { Tenant, Platform, Public };
QString kivsActorTypeName(KivsActorType type);
// The type a name names exactly; none for any other text.
std::optional<KivsActorType> kivsParseActorType(const QString &text);

struct AuthUser {
    qint64 userId = 0;    // app_user.id (tenant), platform_account.id (platform), 0 (public)
    qint64 tenantId = 0;  // tenant_corp.id of the actor's tenant; 0 for a platform actor
    QString corpId;       // corp id of the actor's tenant; empty for a platform actor
    QString username;     // sign-in name; "public-extract" for a public actor
    QString displayName;  // name shown to users
    QString role;         // "admin" marks an administrator; "public" for a public actor
    KivsActorType actorType = KivsActorType::Tenant;
    QString sessionId;    // public id of the bearer session; empty outside a session
    qint32 status = 0;    // account status; 0 is active
    qint32 credentialVersion = 1;
};

// The peer node a node-internal request comes from, as node authentication named it from the
// front proxy's client-certificate headers. A plain copyable value.
struct KivsPeerNode {
    QString nodeId;
};
