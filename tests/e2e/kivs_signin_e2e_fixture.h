// Shared pieces of the sign-in tests over real HTTP: a started server in multi-tenant mode and
// direct writes of tenants, users and policies into its database.
#pragma once
#include "identity/kivs_password_service.h"
#include "support/kivs_http_client.h"
#include "support/kivs_server_launcher.h"
#include "support/kivs_test_db.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

#include <gtest/gtest.h>

namespace kivstest {

// Unwraps the `data` member of a reply's JSON. A missing member, or one that is not an object,
// gives an empty object, so lookups on a refused reply yield empty values.
inline QJsonObject dataOf(const HttpReply &r)
{
    return jsonOf(r).value(QStringLiteral("data")).toObject();
}

// Direct access to the server's database from the test process.
class SigninDb {
public:
    explicit SigninDb(ServerLauncher &server)
        : m_file(server.dbPath())
        , m_db(m_file.db())
    {
        QString err;
        // Takes the launched server's own settings, because addUser and addPlatformAdmin build
        // their KivsPasswordService from them.
        m_config = KivsConfig::fromJsonObject(server.configPath(), server.config(), &err);
    }

    QSqlDatabase db() const { return m_db; }

    // Binds the values by position, in list order. Returns the insert id where the driver reports
    // one, otherwise the number of affected rows. A failed statement gives -1 and a non-fatal test
    // failure, so the calling test runs on.
    qint64 exec(const QString &sql, const QVariantList &values = {})
    {
        QSqlQuery q(m_db);
        q.prepare(sql);
        for (const QVariant &v : values)
            q.addBindValue(v);
        if (!q.exec()) {
            ADD_FAILURE() << q.lastError().text().toStdString() << " in " << sql.toStdString();
            return -1;
        }
        return q.lastInsertId().isValid() ? q.lastInsertId().toLongLong() : q.numRowsAffected();
    }

    qint64 scalar(const QString &sql, const QVariantList &values = {}) { return kivstest::scalar(m_db, sql, values); }

    // May be called again for the same corp: the conflicting insert is ignored, and the SELECT
    // fetches the id, which an ignored insert could not supply.
    qint64 addTenant(const QString &corpId)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        exec(QStringLiteral("INSERT OR IGNORE INTO tenant_corp(corp_id, name, status, created_at, updated_at)"
                            " VALUES(?,?,0,?,?)"),
             {corpId, corpId, now, now});
        return scalar(QStringLiteral("SELECT id FROM tenant_corp WHERE corp_id=?"), {corpId});
    }

    struct User {
        // Lets a braced list such as {corp, "off", password, 1} name the account and, optionally,
        // its status. The remaining fields are assigned on the object before addUser.
        User(const QString &corp, const QString &name, const QString &pw, int userStatus = 0)
            : corpId(corp), username(name), password(pw), status(userStatus)
        {
        }
        QString corpId;
        QString username;
        QString password;
        int status = 0;
        bool mustChange = false;
        QString mobile;
        QString role = QStringLiteral("user");
    };

    // Adds the tenant first, because the user row carries its id, and stores a real hash so that
    // the server can check the password at sign-in.
    qint64 addUser(const User &u)
    {
        const qint64 tenantId = addTenant(u.corpId);
        KivsPasswordService auth(m_config, m_db);
        QByteArray salt, hash;
        int iterations = 0;
        QString err;
        EXPECT_TRUE(auth.createPasswordHash(u.password, &salt, &hash, &iterations, &err)) << err.toStdString();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // `algo` is a literal between salt and iterations, so 13 values are bound for 14 columns.
        // An empty mobile is bound as a typed null and stored as NULL, not as an empty string.
        return exec(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, password_hash, salt, algo,"
                                   " iterations, role, status, must_change_password, mobile, created_at, updated_at,"
                                   " password_changed_at) VALUES(?,?,?,?,?,'pbkdf2_sha256',?,?,?,?,?,?,?,?)"),
                    {u.corpId, tenantId, u.username, hash, salt, iterations, u.role, u.status, u.mustChange ? 1 : 0,
                     u.mobile.isEmpty() ? QVariant(QMetaType::fromType<QString>()) : QVariant(u.mobile), now, now,
                     now});
    }

    // Platform accounts have a table of their own and name no tenant, so none is added here. A
    // test that needs the tenant under which their sign-ins are recorded adds it itself.
    qint64 addPlatformAdmin(const QString &username, const QString &password)
    {
        KivsPasswordService auth(m_config, m_db);
        QByteArray salt, hash;
        int iterations = 0;
        auth.createPasswordHash(password, &salt, &hash, &iterations, nullptr);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        return exec(QStringLiteral("INSERT INTO platform_account(username, password_hash, salt, algo, iterations,"
                                   " role, status, created_at, updated_at) VALUES(?,?,?,'pbkdf2_sha256',?,'admin',0,?,?)"),
                    {username, hash, salt, iterations, now, now});
    }

    // `assignments` is SQL text such as "captcha_enabled=1", put straight into the SET clause
    // because column names cannot be bound. The row is created first, since an UPDATE without a
    // matching row would change nothing.
    void setPolicy(const QString &corpId, const QString &assignments)
    {
        const qint64 tenantId = addTenant(corpId);
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        exec(QStringLiteral("INSERT OR IGNORE INTO account_policy(corp_id, tenant_id, updated_at) VALUES(?,?,?)"),
             {corpId, tenantId, now});
        exec(QStringLiteral("UPDATE account_policy SET %1 WHERE corp_id=?").arg(assignments), {corpId});
    }

private:
    // Members are initialised in declaration order, and m_db takes its connection from m_file, so
    // m_file has to stay ahead of it.
    DbFile m_file;
    KivsConfig m_config;
    QSqlDatabase m_db;
};

// Uses a new client for each call and asks for the connection to be closed, so nothing carries
// over between requests. An empty token sends no Authorization header, as the public routes are
// called.
inline HttpReply postJson(const ServerLauncher &server, const QByteArray &target, const QJsonObject &body,
                          const QByteArray &token = QByteArray())
{
    HttpClient c(server.host(), server.port(), 30000);
    QList<QPair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}, {"Connection", "close"}};
    if (!token.isEmpty())
        headers.append({"Authorization", "Bearer " + token});
    return c.request("POST", target, headers, QJsonDocument(body).toJson(QJsonDocument::Compact));
}

// toObject() returns a copy, so the changed `tenant` object has to be inserted back; otherwise the
// new mode would be lost. The other settings stay as they were.
inline QJsonObject multiTenantConfig(QJsonObject config)
{
    QJsonObject tenant = config.value(QStringLiteral("tenant")).toObject();
    tenant.insert(QStringLiteral("mode"), QStringLiteral("multi"));
    config.insert(QStringLiteral("tenant"), tenant);
    return config;
}

} // namespace kivstest
