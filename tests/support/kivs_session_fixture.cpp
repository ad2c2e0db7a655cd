/*
 * Puts tenants, users and roles straight into the server's database and issues bearer sessions for
 * them. open() comes first, as it loads the configuration and creates the database object that
 * db() reaches through. The add methods and grant() send their SQL through exec() and return the
 * id of the row they made. The session methods take such an account id, read the account back into
 * an AuthUser and let KivsAuth issue the token.
 */
#include "support/kivs_session_fixture.h"

#include "identity/kivs_auth.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>

#include <gtest/gtest.h>

namespace kivstest {

SessionFixture::SessionFixture() = default;
SessionFixture::~SessionFixture() = default;

bool SessionFixture::open(const QString &configPath, QString *err)
{
    // A string of its own, because err may be null while a non-empty message is what tells that
    // loading failed.
    QString loadErr;
    m_config = KivsConfig::fromJsonFile(configPath, &loadErr);
    if (!loadErr.isEmpty()) {
        if (err)
            *err = loadErr;
        return false;
    }
    m_db = std::make_unique<KivsDb>(m_config);
    return m_db->open(err);
}

QSqlDatabase SessionFixture::db() const
{
    // m_db is null until open() has loaded the configuration, so no statement may run before that.
    return m_db->db();
}

// Passing ok means the caller handles a failure itself; without it a failed statement also fails
// the test. Values are bound by position, in the order of binds.
QVariant SessionFixture::exec(const QString &sql, const QVariantList &binds, bool *ok)
{
    QSqlQuery q(db());
    q.prepare(sql);
    for (const QVariant &v : binds)
        q.addBindValue(v);
    const bool done = q.exec();
    if (ok)
        *ok = done;
    // A statement the caller did not expect to fail fails the test: read as "no row", it would let
    // a check of absence pass.
    if (!done && !ok)
        ADD_FAILURE() << "statement failed: " << sql.toStdString() << ": " << q.lastError().text().toStdString();
    if (done && q.next())
        return q.value(0);
    // isSelect() keeps a SELECT without rows from being answered with an insert id. It ends in the
    // invalid QVariant below, which callers test with isValid().
    if (done && !q.isSelect())
        return q.lastInsertId();
    return QVariant();
}

qint64 SessionFixture::addTenant(const QString &corpId, int status)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // corpId serves as the tenant's name too.
    return exec(QStringLiteral("INSERT INTO tenant_corp(corp_id, name, status, created_at, updated_at) VALUES(?, ?, ?, ?, ?)"),
                {corpId, corpId, status, now, now})
        .toLongLong();
}

// tenantId and corpId are stored as given, so the caller must pass a matching pair. A createdAt of
// 0 means now; with 1000 the row gets created_at 1000 while updated_at is still the current time.
qint64 SessionFixture::addUser(qint64 tenantId, const QString &corpId, const QString &username, const QString &role,
                               int status, const QVariant &lastLoginAt, qint64 createdAt)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    return exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, role, status, last_login_at,"
                               " created_at, updated_at) VALUES(?, ?, ?, ?, ?, ?, ?, ?)"),
                {corpId, tenantId, username, role, status,
                 lastLoginAt.isValid() ? lastLoginAt : QVariant(QMetaType(QMetaType::LongLong)),
                 createdAt ? createdAt : now, now})
        .toLongLong();
}

qint64 SessionFixture::addApprover(qint64 tenantId, const QString &corpId, const QString &username)
{
    const qint64 id = addUser(tenantId, corpId, username);
    // The role is looked up by key because its id is not known here. The built-in auditor role
    // must already be in the database: without it the SELECT yields no row and the user is added
    // without a role.
    exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) SELECT ?, id FROM role WHERE role_key='auditor' AND "
                        "scope='builtin'"),
         {id});
    return id;
}

qint64 SessionFixture::addPlatformAccount(const QString &username)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The id belongs to platform_account, not app_user, so it goes to platformSessionFor() and not
    // to sessionFor().
    return exec(QStringLiteral("INSERT INTO platform_account(username, role, status, created_at, updated_at)"
                               " VALUES(?, 'admin', 0, ?, ?)"),
                {username, now, now})
        .toLongLong();
}

qint64 SessionFixture::grant(qint64 userId, qint64 tenantId, const QString &corpId, const QString &roleKey,
                             const QString &permissionKey)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The role comes first because both rows below need its id. Each call makes a new role: two
    // calls for one user leave two roles with one permission each. The id returned is the role's.
    const qint64 roleId = exec(QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status,"
                                              " created_at, updated_at) VALUES(?, ?, 'tenant', ?, ?, 0, 0, ?, ?)"),
                               {roleKey, roleKey, corpId, tenantId, now, now})
                              .toLongLong();
    exec(QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?, ?)"), {roleId, permissionKey});
    exec(QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?, ?)"), {userId, roleId});
    return roleId;
}

QString SessionFixture::sessionFor(qint64 userId, QString *err)
{
    QSqlQuery q(db());
    // The row is read afresh, so the session is issued for the role, status and credential_version
    // stored at this moment.
    q.prepare(QStringLiteral("SELECT id, tenant_id, corp_id, username, role, status, credential_version FROM app_user WHERE id=?"));
    q.addBindValue(userId);
    if (!q.exec() || !q.next()) {
        if (err)
            *err = QStringLiteral("no such user");
        return QString();
    }
    AuthUser user;
    user.userId = q.value(0).toLongLong();
    user.tenantId = q.value(1).toLongLong();
    user.corpId = q.value(2).toString();
    user.username = q.value(3).toString();
    user.displayName = user.username;
    user.role = q.value(4).toString();
    user.status = q.value(5).toInt();
    user.credentialVersion = q.value(6).toInt();
    user.actorType = KivsActorType::Tenant;
    // Ends the SELECT before issueSession() works on the same connection.
    q.finish();
    SessionResult session;
    KivsAuth auth(m_config, db());
    if (!auth.issueSession(user, &session, err))
        return QString();
    return session.token;
}

QString SessionFixture::platformSessionFor(qint64 accountId, QString *err)
{
    QSqlQuery q(db());
    q.prepare(QStringLiteral("SELECT id, username, role FROM platform_account WHERE id=?"));
    q.addBindValue(accountId);
    if (!q.exec() || !q.next()) {
        if (err)
            *err = QStringLiteral("no such account");
        return QString();
    }
    // Tenant, status and credential version keep the defaults of AuthUser, since the query does
    // not read them. The actor type tells this account from a tenant user with the same number.
    AuthUser user;
    user.userId = q.value(0).toLongLong();
    user.username = q.value(1).toString();
    user.displayName = user.username;
    user.role = q.value(2).toString();
    user.actorType = KivsActorType::Platform;
    q.finish();
    SessionResult session;
    KivsAuth auth(m_config, db());
    if (!auth.issueSession(user, &session, err))
        return QString();
    return session.token;
}

bool SessionFixture::waitForStartUpContentPass()
{
    return kivstest::waitUntil(
        [this] {
            // The constant 1 makes the result valid as soon as the row exists, whatever its
            // columns hold.
            return exec(QStringLiteral("SELECT 1 FROM maintenance_scan_cursor WHERE "
                                       "job_key='content_lifecycle_expired_tasks'"))
                .isValid();
        },
        30000);
}

} // namespace kivstest
