// The permission decision for each kind of holder and the authority handed to a session.
#include "identity/kivs_permission_service.h"
#include "kivs_identity_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace kivsidtest;

namespace {

// Builds session identities by hand and checks what they may do, what authority a session is given
// and how the current user is written out as JSON. The role and actor kind come from the AuthUser
// passed in, while role grants and assignments come from the database, so a test can vary either
// side alone. actor() produces the identity, with an empty corp when the tenant is 0, as for
// platform administrators. The first test covers single permission decisions, and the second
// covers the lists and JSON built for a session.
AuthUser actor(qint64 id, const char *role, const char *kind = "tenant", qint64 tenantId = 1)
{
    AuthUser u;
    u.userId = id;
    u.tenantId = tenantId;
    u.corpId = tenantId ? QStringLiteral("corp-a") : QString();
    u.username = QStringLiteral("u%1").arg(id);
    u.role = QLatin1String(role);
    u.actorType = kivsParseActorType(QLatin1String(kind)).value();
    return u;
}

// Changes only the corp id of its copy. The tenant id stays 1, so the single-mode case that uses
// it turns on the corp alone.
AuthUser ofCorp(AuthUser u, const char *corpId)
{
    u.corpId = QLatin1String(corpId);
    return u;
}

} // namespace

TEST(KivsPermission, DecisionTable)
{
    IdentityDb f;
    const qint64 viaTenantRole = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("t"));
    const qint64 viaDisabled = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("d"));
    const qint64 viaOtherTenant = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("o"));
    const qint64 viaPlatformRole = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("p"));
    const qint64 viaLegacy = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("l"));
    // Gives a user the same audit:read key through a role that differs only in tenant, status and
    // scope, so a different decision must come from the role and not from the grant.
    const auto grantVia = [&](qint64 user, qint64 tenant, const char *key, int status, const char *scope) {
        const qint64 role = f.addTenantRole(tenant, tenant == 1 ? QStringLiteral("corp-a") : QStringLiteral("corp-b"),
                                            QLatin1String(key), status, QLatin1String(scope));
        f.grant(role, QStringLiteral("audit:read"));
        f.assign(user, role);
    };
    // Only the first role counts: it is active, has tenant scope and belongs to the user's tenant.
    // The others break one of these conditions and give nothing, although the grant and the
    // assignment both exist.
    grantVia(viaTenantRole, 1, "readers", 0, "tenant");
    grantVia(viaDisabled, 1, "off", 1, "tenant");
    grantVia(viaOtherTenant, 2, "elsewhere", 0, "tenant");
    grantVia(viaPlatformRole, 0, "plat", 0, "platform");
    grantVia(viaLegacy, 0, "old", 0, "legacy");

    struct Case {
        const char *name;
        AuthUser user;
        const char *key;
        // Tenant mode for this case. It matters for node:manage, which passes from the platform
        // administrator to the corp's own administrator in single mode.
        const char *mode;
        const char *err;
    };
    // A blank key is refused before the administrator rule applies. A platform administrator in
    // multi mode passes even for an unknown key, while a tenant administrator is refused unknown
    // and platform keys. Other users need a role that grants the exact key.
    const Case cases[] = {
        {"blank key, platform admin", actor(1, "admin", "platform", 0), "  ", "multi", "missing_permission_key"},
        {"platform admin, unknown key", actor(1, "admin", "platform", 0), "no:such", "multi", ""},
        {"platform admin in single mode is an administrator", actor(1, "admin", "platform", 0), "node:manage", "single",
         "permission_denied"},
        {"tenant admin, tenant key", actor(2, "admin"), "audit:read", "multi", ""},
        {"tenant admin, platform key", actor(2, "admin"), "supervision:manage", "multi", "permission_denied"},
        // A single-tenant node has no platform administrator: its corp's administrator keeps the
        // node, and only that platform key.
        {"corp admin keeps the node in single mode", actor(2, "admin"), "node:manage", "single", ""},
        {"corp admin, node key in multi mode", actor(2, "admin"), "node:manage", "multi", "permission_denied"},
        {"corp admin, other platform key in single mode", actor(2, "admin"), "supervision:manage", "single",
         "permission_denied"},
        {"another corp's admin in single mode", ofCorp(actor(2, "admin"), "corp-b"), "node:manage", "single",
         "permission_denied"},
        {"tenant admin, unknown key", actor(2, "admin"), "no:such", "multi", "permission_denied"},
        {"granted by a tenant role", actor(viaTenantRole, "user"), "audit:read", "multi", ""},
        {"other key", actor(viaTenantRole, "user"), "policy:manage", "multi", "permission_denied"},
        {"disabled role", actor(viaDisabled, "user"), "audit:read", "multi", "permission_denied"},
        {"role of another tenant", actor(viaOtherTenant, "user"), "audit:read", "multi", "permission_denied"},
        {"platform-scope role", actor(viaPlatformRole, "user"), "audit:read", "multi", "permission_denied"},
        {"legacy role", actor(viaLegacy, "user"), "audit:read", "multi", "permission_denied"},
    };
    for (const Case &c : cases) {
        // A copy per case, so that a mode set here doesn't carry over to the next case.
        KivsConfig config = f.config;
        config.tenant.mode = kivsParseTenantMode(QLatin1String(c.mode));
        QString err;
        const bool ok = KivsPermissionService(config, f.db()).hasPermission(c.user, QLatin1String(c.key), &err);
        // A refusal must name its reason and a grant must leave the error empty, so err doubles as
        // the expected decision.
        EXPECT_EQ(ok, *c.err == 0) << c.name;
        EXPECT_EQ(err.toStdString(), c.err) << c.name;
    }
}

TEST(KivsPermission, SessionAuthorityAndCurrentUser)
{
    IdentityDb f;
    const qint64 plain = f.addUser(QStringLiteral("corp-a"), 1, QStringLiteral("plain"));
    KivsPermissionService svc(f.config, f.db());
    QString err;
    int status = 0;
    // A user without grants still gets one role entry, taken from the role named in the session,
    // together with an empty permission list.
    QJsonObject a = svc.sessionAuthority(actor(plain, "user"), &err, &status);
    ASSERT_EQ(status, 200) << err.toStdString();
    EXPECT_TRUE(a.value(QStringLiteral("permissions")).toArray().isEmpty());
    QJsonArray roles = a.value(QStringLiteral("roles")).toArray();
    ASSERT_EQ(roles.size(), 1);
    EXPECT_EQ(roles.at(0).toObject().value(QStringLiteral("roleKey")).toString(), QStringLiteral("user"));

    // The same account id with another role string: the authority follows the session's role, not
    // what is stored for the user.
    a = svc.sessionAuthority(actor(plain, "admin"), &err, &status);
    const QJsonArray keys = a.value(QStringLiteral("permissions")).toArray();
    EXPECT_TRUE(keys.contains(QStringLiteral("audit:read")));
    EXPECT_FALSE(keys.contains(QStringLiteral("node:manage")));
    roles = a.value(QStringLiteral("roles")).toArray();
    EXPECT_EQ(roles.last().toObject().value(QStringLiteral("key")).toString(), QStringLiteral("system_admin"));

    // The session's role is looked up among active roles. If it is disabled, the answer is an
    // empty body and a 500, not a session that quietly has no role.
    exec(f.db(), QStringLiteral("UPDATE role SET status=1 WHERE role_key='user'"));
    EXPECT_TRUE(svc.currentUser(actor(plain, "user"), &err, &status).json.isEmpty());
    EXPECT_EQ(err, QStringLiteral("session_role_not_found:user"));
    EXPECT_EQ(status, 500);
    // Has to be undone here, because the calls below use the "user" role again and would fail the
    // same way.
    exec(f.db(), QStringLiteral("UPDATE role SET status=0 WHERE role_key='user'"));

    // The current user's answer is written straight as bytes: they must be the compact text Qt
    // gives for the identity with its authority, with and without permissions, tenant and a
    // display name (text that needs escapes included).
    AuthUser noName = actor(plain, "user", "tenant", 0);
    // The two identities cover opposite branches: noName has no tenant, no corp and no display
    // name, while named has all three plus permissions. Its display name holds quotes, a line
    // break and non-ASCII letters to exercise the escaping.
    AuthUser named = actor(plain, "admin");
    named.displayName = QStringLiteral("Zoë \"Z\" \u5f20\n");
    for (const AuthUser &u : {noName, named}) {
        const QByteArray written = svc.currentUser(u, &err, &status).json;
        ASSERT_EQ(status, 200) << err.toStdString();
        // The permissions and roles come from the same service, so this comparison tests how the
        // answer is put together and written, not which rights it lists.
        const QJsonObject authority = svc.sessionAuthority(u, &err, &status);
        const QString id = QString::number(u.userId);
        // Without a display name the username takes its place, both at the top level and in the
        // nested user object.
        const QString display = u.displayName.isEmpty() ? u.username : u.displayName;
        // QJsonObject keeps its keys sorted, so the order written here doesn't matter. The
        // service's bytes must follow the sorted order, and a new field has to go in at its sorted
        // place. Ids are strings, and a tenant id of 0 becomes an empty string.
        const QJsonObject expected{
            {QStringLiteral("id"), id},
            {QStringLiteral("userId"), id},
            {QStringLiteral("username"), u.username},
            {QStringLiteral("displayName"), display},
            {QStringLiteral("corpId"), u.corpId},
            {QStringLiteral("tenantId"), u.tenantId > 0 ? QString::number(u.tenantId) : QString()},
            {QStringLiteral("actorType"), kivsActorTypeName(u.actorType)},
            {QStringLiteral("role"), u.role},
            {QStringLiteral("status"), u.status},
            {QStringLiteral("tenantMode"), kivsTenantModeName(f.config)},
            {QStringLiteral("nodeId"), f.config.nodeId},
            {QStringLiteral("supervisionRole"), f.config.supervision.role},
            {QStringLiteral("permissions"), authority.value(QStringLiteral("permissions"))},
            {QStringLiteral("roles"), authority.value(QStringLiteral("roles"))},
            {QStringLiteral("user"),
             QJsonObject{{QStringLiteral("id"), id},
                         {QStringLiteral("username"), u.username},
                         {QStringLiteral("displayName"), display}}}};
        // Compares bytes rather than parsed objects, so a difference in key order, spacing or
        // escaping fails even where the JSON would mean the same.
        EXPECT_EQ(written.toStdString(), QJsonDocument(expected).toJson(QJsonDocument::Compact).toStdString())
            << u.role.toStdString();
    }

    // The permission catalogue is for administrators: an ordinary user gets an empty object and a
    // 403.
    EXPECT_TRUE(svc.permissions(actor(plain, "user"), &err, &status).isEmpty());
    EXPECT_EQ(status, 403);
    const QJsonObject catalogue = svc.permissions(actor(plain, "admin"), &err, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(catalogue.value(QStringLiteral("total")).toInt(), catalogue.value(QStringLiteral("items")).toArray().size());
    // A lower bound, so adding permissions doesn't break the test but dropping below 29 does.
    EXPECT_GE(catalogue.value(QStringLiteral("total")).toInt(), 29);
}
