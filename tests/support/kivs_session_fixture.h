// Bearer sessions for tests of the started server before the sign-in routes exist: opens the
// server's database through its configuration file, adds tenants and users, and issues sessions
// through the account service, as sign-in would.
#pragma once
#include "base/kivs_config.h"
#include "db/kivs_db.h"

#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <memory>

namespace kivstest {

class SessionFixture {
public:
    SessionFixture();
    ~SessionFixture();

    // Reads the configuration file and opens its database (which must exist already).
    bool open(const QString &configPath, QString *err);
    const KivsConfig &config() const { return m_config; }
    QSqlDatabase db() const;

    // An active (or given-status) tenant; its id.
    qint64 addTenant(const QString &corpId, int status = 0);
    // A tenant user without a password; its id. `lastLoginAt` null leaves the column NULL.
    qint64 addUser(qint64 tenantId, const QString &corpId, const QString &username,
                   const QString &role = QStringLiteral("user"), int status = 0,
                   const QVariant &lastLoginAt = QVariant(), qint64 createdAt = 0);
    // A tenant user holding the built-in "auditor" role, so that requests may name them as approver.
    qint64 addApprover(qint64 tenantId, const QString &corpId, const QString &username);
    qint64 addPlatformAccount(const QString &username);
    // A tenant role granting `permissionKey`, assigned to the user.
    qint64 grant(qint64 userId, qint64 tenantId, const QString &corpId, const QString &roleKey,
                 const QString &permissionKey);

    // A bearer token for the tenant user or platform account; empty with `err` on failure.
    QString sessionFor(qint64 userId, QString *err = nullptr);
    QString platformSessionFor(qint64 accountId, QString *err = nullptr);

    // Runs one statement with bound values; the first column of the first row, if any.
    QVariant exec(const QString &sql, const QVariantList &binds = {}, bool *ok = nullptr);

    // Waits (up to 30 s) until the server's start-up content pass has swept: a test that then
    // makes files by hand is not raced by that pass registering or releasing them. The next pass
    // is `maintenance.intervalSeconds` away.
    bool waitForStartUpContentPass();

private:
    KivsConfig m_config;
    std::unique_ptr<KivsDb> m_db;
};

} // namespace kivstest
