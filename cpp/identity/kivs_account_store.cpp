#include "identity/kivs_account_store.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "db/kivs_db_sql.h"

#include <QRegularExpression>

namespace {

bool ran(KivsCachedSql &q, QString *dbErr)
{
    if (q.ok())
        return true;
    kivsSetErr(dbErr, q.error());
    return false;
}

} // namespace

bool KivsAccountStore::isValidNewUsername(const QString &username)
{
    // Anchored as a whole: "$" alone would also match before a final line break.
    static const QRegularExpression kName(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9._-]{1,%1}").arg(kMaxUsernameLength)));
    return kName.match(username).hasMatch();
}

KivsAccountStore::Text KivsAccountStore::overlongText(const QString &displayName, const QString &email,
                                                      const QString &mobile, const QString &password)
{
    if (displayName.size() > kMaxDisplayNameLength)
        return Text::DisplayName;
    if (email.size() > kMaxEmailLength)
        return Text::Email;
    if (mobile.size() > kMaxMobileLength)
        return Text::Mobile;
    if (password.size() > kMaxPasswordLength)
        return Text::Password;
    return Text::None;
}

bool KivsAccountStore::shownTextsFit(const QString &displayName, const QString &email, const QString &mobile)
{
    return !hasControlOrBidiCharacter(displayName) && !hasControlCharacter(email) && !hasControlCharacter(mobile);
}

KivsAccountStore::KivsAccountStore(QSqlDatabase db)
    : m_db(db)
{
}

qint64 KivsAccountStore::insert(const KivsNewAccount &a, QString *dbErr) const
{
    KivsCachedSql q(m_db,
                    "INSERT INTO app_user(corp_id, tenant_id, username, email, mobile, password_hash, salt, algo,"
                    " iterations, pepper_version, role, display_name, created_at, updated_at, status)"
                    " VALUES(?, ?, ?, ?, ?, ?, ?, 'pbkdf2_sha256', ?, ?, ?, ?, ?, ?, ?)",
                    {a.corpId, a.tenantId, a.username, kivsSqlNullIfEmpty(a.email), kivsSqlNullIfEmpty(a.mobile),
                     a.passwordHash, a.salt, a.iterations, a.pepperVersion, a.role, a.displayName, a.createdAt,
                     a.createdAt, a.status});
    if (!ran(q, dbErr))
        return 0;
    return q.lastInsertId().toLongLong();
}

bool KivsAccountStore::update(qint64 accountId, const KivsAccountChange &c, qint64 now, int *rows,
                              QString *dbErr) const
{
    const int status = c.status.value_or(0);
    KivsCachedSql q(m_db,
                    "UPDATE app_user SET email=CASE WHEN ? THEN ? ELSE email END,"
                    " mobile=CASE WHEN ? THEN ? ELSE mobile END,"
                    " display_name=CASE WHEN ? THEN ? ELSE display_name END,"
                    " status=CASE WHEN ? THEN ? ELSE status END,"
                    // Enabling a disabled account restarts its idle time for the inactive-account
                    // job, which would otherwise disable it again.
                    " enabled_at=CASE WHEN ? AND status<>0 THEN ? ELSE enabled_at END,"
                    " updated_at=? WHERE id=? AND status!=9",
                    {c.email.has_value(), kivsSqlNullIfEmpty(c.email.value_or(QString())), c.mobile.has_value(),
                     kivsSqlNullIfEmpty(c.mobile.value_or(QString())), c.displayName.has_value(),
                     kivsSqlNullIfEmpty(c.displayName.value_or(QString())), c.status.has_value(), status,
                     c.status.has_value() && status == 0, now, now, accountId});
    if (!ran(q, dbErr))
        return false;
    if (rows)
        *rows = q.rows();
    return true;
}

bool KivsAccountStore::markDeleted(qint64 accountId, qint64 now, QString *dbErr) const
{
    KivsCachedSql q(m_db, "UPDATE app_user SET status=9, updated_at=? WHERE id=? AND status!=9", {now, accountId});
    return ran(q, dbErr);
}

bool KivsAccountStore::restartIdleTimeOfDisabledTenant(const QString &corpId, qint64 now, QString *dbErr) const
{
    KivsCachedSql q(m_db,
                    "UPDATE app_user SET enabled_at=? WHERE status=0 AND EXISTS (SELECT 1 FROM tenant_corp t WHERE"
                    " t.corp_id=? AND t.status<>0 AND (app_user.tenant_id=t.id OR (app_user.tenant_id IS NULL AND"
                    " app_user.corp_id=t.corp_id)))",
                    {now, corpId});
    return ran(q, dbErr);
}

bool KivsAccountStore::revokeSessions(qint64 accountId, qint64 now, QString *dbErr) const
{
    KivsCachedSql q(m_db, "UPDATE auth_session SET revoked_at=? WHERE user_id=? AND revoked_at IS NULL", {now, accountId});
    return ran(q, dbErr);
}

bool KivsAccountStore::clearRoles(qint64 userId, QString *dbErr) const
{
    KivsCachedSql q(m_db, "DELETE FROM user_role WHERE user_id=?", {userId});
    return ran(q, dbErr);
}

bool KivsAccountStore::grantRole(qint64 userId, qint64 roleId, QString *dbErr) const
{
    KivsCachedSql q(m_db, "INSERT INTO user_role(user_id, role_id) VALUES(?, ?)", {userId, roleId});
    return ran(q, dbErr);
}
