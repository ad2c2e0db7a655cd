// A database built from the real schema with two active tenants ("corp-a", "corp-b"), one disabled
// tenant ("corp-off"), and helpers to add users, platform accounts, roles and grants.
#pragma once
#include "db/kivs_db.h"
#include "identity/kivs_account_housekeeping.h"
#include "identity/kivs_account_policy.h"
#include "identity/kivs_auth.h"
#include "identity/kivs_password_service.h"
#include "support/kivs_test_db.h"
#include "support/kivs_test_support.h"

#include <QDateTime>
#include <QDir>
#include <QFileInfo>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

#include <memory>

namespace kivsidtest {

using kivstest::exec;
using kivstest::queryValue;

// One password record shared by every user the fixture makes (hashing is deliberately slow).
struct PasswordRecord {
    QByteArray salt;
    QByteArray hash;
    // Stored with the hash, which can only be checked with the same number of rounds.
    int iterations = 0;
};

// Owns a database in a temporary directory for the length of one test. The helpers write rows with
// plain SQL instead of going through the services, so a test can create states such as a disabled
// user at once. Helpers that add a user, platform account or role return the new row's id, for use
// in grant(), assign() or a test's own updates.
class IdentityDb {
public:
    // The plain text behind record, and so the password of the users and platform accounts added
    // here.
    static constexpr const char *kPassword = "Correct-horse-1";

    explicit IdentityDb(const QString &mode = QStringLiteral("multi"))
        : config(kivstest::configIn(dir))
    {
        // The config is completed before KivsDb and the password service are built from it; the
        // hash made below depends on the password pepper set here.
        config.tenant.mode = kivsParseTenantMode(mode);
        config.tenant.corpId = QStringLiteral("corp-a");
        config.auth.sessionPepper = QByteArray("session-pepper-for-tests");
        config.auth.passwordPepper = QByteArray("password-pepper-for-tests");
        config.auth.sessionTtlSec = 86400;
        // The directory of the database file may not exist yet inside the new temporary one.
        QDir().mkpath(QFileInfo(config.dbPath).absolutePath());
        kdb = std::make_unique<KivsDb>(config);
        QString err;
        EXPECT_TRUE(kdb->open(&err)) << err.toStdString();
        EXPECT_TRUE(kdb->init(&err)) << err.toStdString();
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        // The ids are fixed so that tests can pass 1 for corp-a and 2 for corp-b. ?1 is replaced
        // in the text, not bound, which puts the same time into all three rows.
        exec(db(), QStringLiteral("INSERT INTO tenant_corp(id, corp_id, name, status, created_at, updated_at)"
                                  " VALUES(1,'corp-a','A',0,?1,?1),(2,'corp-b','B',0,?1,?1),(3,'corp-off','Off',1,?1,?1)")
                       .replace(QStringLiteral("?1"), QString::number(now)));
        KivsPasswordService auth(config, db());
        // Hashes once per fixture; the helpers below copy the result into each account.
        EXPECT_TRUE(auth.createPasswordHash(QString::fromLatin1(kPassword), &record.salt, &record.hash,
                                            &record.iterations, &err));
    }

    QSqlDatabase db() const { return kdb->db(); }

    // A null mobile is stored as NULL, while an empty one is stored as an empty text. The
    // credential version starts at 1, and the display name is the username followed by " name".
    qint64 addUser(const QString &corp, qint64 tenantId, const QString &username, const QString &role = QStringLiteral("user"),
                   int status = 0, const QString &mobile = QString())
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSqlQuery q(db());
        q.prepare(QStringLiteral("INSERT INTO app_user(corp_id, tenant_id, username, display_name, mobile, password_hash,"
                                 " salt, algo, iterations, pepper_version, role, status, credential_version, created_at,"
                                 " updated_at) VALUES(?,?,?,?,?,?,?,'pbkdf2_sha256',?,1,?,?,1,?,?)"));
        q.addBindValue(corp);
        // A tenant id of 0 or less is stored as NULL, giving a user whose row has only the corp
        // id.
        q.addBindValue(tenantId > 0 ? QVariant(tenantId) : QVariant(QMetaType(QMetaType::LongLong)));
        q.addBindValue(username);
        q.addBindValue(username + QStringLiteral(" name"));
        q.addBindValue(mobile.isNull() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(mobile));
        // Values are bound by position: the hash goes before the salt, as in the column list.
        q.addBindValue(record.hash);
        q.addBindValue(record.salt);
        q.addBindValue(record.iterations);
        q.addBindValue(role);
        q.addBindValue(status);
        q.addBindValue(now);
        q.addBindValue(now);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        return q.lastInsertId().toLongLong();
    }

    // Uses the same password record as the users, but the row has no tenant or corp.
    qint64 addPlatformAccount(const QString &username, const QString &role = QStringLiteral("admin"), int status = 0)
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSqlQuery q(db());
        q.prepare(QStringLiteral("INSERT INTO platform_account(username, password_hash, salt, algo, iterations,"
                                 " pepper_version, role, status, created_at, updated_at)"
                                 " VALUES(?,?,?,'pbkdf2_sha256',?,1,?,?,?,?)"));
        q.addBindValue(username);
        q.addBindValue(record.hash);
        q.addBindValue(record.salt);
        q.addBindValue(record.iterations);
        q.addBindValue(role);
        q.addBindValue(status);
        q.addBindValue(now);
        q.addBindValue(now);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        return q.lastInsertId().toLongLong();
    }

    // With a scope other than "tenant", the corp and tenant arguments are ignored and stored as
    // NULL. The key also serves as the role's name.
    qint64 addTenantRole(qint64 tenantId, const QString &corp, const QString &key, int status = 0,
                         const QString &scope = QStringLiteral("tenant"))
    {
        const qint64 now = QDateTime::currentSecsSinceEpoch();
        QSqlQuery q(db());
        q.prepare(QStringLiteral("INSERT INTO role(role_key, name, scope, corp_id, tenant_id, builtin, status, created_at,"
                                 " updated_at) VALUES(?,?,?,?,?,0,?,?,?)"));
        const bool tenantScope = scope == QLatin1String("tenant");
        q.addBindValue(key);
        q.addBindValue(key);
        q.addBindValue(scope);
        q.addBindValue(tenantScope ? QVariant(corp) : QVariant(QMetaType(QMetaType::QString)));
        q.addBindValue(tenantScope ? QVariant(tenantId) : QVariant(QMetaType(QMetaType::LongLong)));
        q.addBindValue(status);
        q.addBindValue(now);
        q.addBindValue(now);
        EXPECT_TRUE(q.exec()) << q.lastError().text().toStdString();
        return q.lastInsertId().toLongLong();
    }

    // Inserts the key as given, without checking here that such a permission exists.
    void grant(qint64 roleId, const QString &permission)
    {
        exec(db(), QStringLiteral("INSERT INTO role_permission(role_id, permission_key) VALUES(?,?)"),
             {roleId, permission});
    }
    void assign(qint64 userId, qint64 roleId)
    {
        exec(db(), QStringLiteral("INSERT INTO user_role(user_id, role_id) VALUES(?,?)"), {userId, roleId});
    }
    // assignments is SQL placed directly after SET, such as "idle_session_timeout_seconds=300", so
    // several columns can be changed at once, separated by commas.
    void setPolicy(const QString &corp, const QString &assignments)
    {
        KivsAccountPolicy auth(config, db());
        QString err;
        // The row has to exist first, since an UPDATE that matches nothing succeeds without
        // changing anything. A failure here leaves only this function, and the calling test goes
        // on.
        ASSERT_TRUE(auth.ensureAccountPolicy(corp, nullptr, &err)) << err.toStdString();
        exec(db(), QStringLiteral("UPDATE account_policy SET %1 WHERE corp_id=?").arg(assignments), {corp});
    }

    // Must stay declared before config, whose initialiser reads it. Members are destroyed in
    // reverse order, so kdb also goes before the directory its file lies in.
    kivstest::TempDir dir;
    KivsConfig config;
    std::unique_ptr<KivsDb> kdb;
    PasswordRecord record;
};

// Builds the whole header value with the exact "Bearer " prefix, leaving the token as given,
// spaces included.
inline QByteArray bearer(const QString &token)
{
    return QByteArray("Bearer ") + token.toUtf8();
}

} // namespace kivsidtest
