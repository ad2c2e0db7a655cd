// KivsAdminUserService: the user accounts of a tenant as its administrators manage them
// ("/api/v2/organization-access/users/..."): creation (directly, or filed for approval when the
// tenant's account policy asks for one), change, deletion, search and the account row each one
// answers with. The account rows themselves belong to the identity layer (KivsAccountStore), the
// placements to the directory (org/kivs_org_profile.h): this service decides who may do what and
// writes through them, each operation in one write transaction. Writes app_user, user_org_profile,
// org_department.leader_user_id and auth_session (revocation) through their owners.
#pragma once
#include "admin/kivs_account_approval_filer.h"
#include "admin/kivs_admin_gate.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_json_writer.h"
#include "identity/kivs_password_service.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariantList>
#include <QString>

struct KivsAccountChange;

class KivsAdminUserService {
public:
    // `accountApprovals` files the account creations that need approval; without one such a
    // creation is refused with "account_approval_unavailable" (503).
    KivsAdminUserService(const KivsConfig &config, QSqlDatabase db,
                         const KivsAccountApprovalFiler *accountApprovals = nullptr);
    template <typename... Rest>
    KivsAdminUserService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // A creation that the tenant's "account.user" approval policy sends for approval (202 with the
    // request), any other one made at once as userAdd makes it.
    QJsonObject userAddWithPolicy(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject userAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // Changes the name, e-mail, mobile, status, password and placement of one account. An account
    // changes only its own name, e-mail and mobile; an administrator changes anyone's but an
    // administrator's unless it is a tenant or platform administrator. A new password revokes the
    // account's sessions and open challenges with the change.
    QJsonObject userMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject userDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // A page of the tenant's account rows, written as compact JSON.
    KivsJsonBytes userSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject userRow(qint64 accountId, QString *err, int *status) const;

private:
    // The steps of userMod, in their order.
    struct AccountChange;
    bool readChangeTarget(const AuthUser &user, const QJsonObject &body, AccountChange *change, QString *err,
                          int *status) const;
    bool authorizeChange(const AuthUser &user, const QJsonObject &body, AccountChange *change, QString *err,
                         int *status) const;
    bool findChangedAccount(AccountChange *change, QString *err, int *status) const;
    void readChangedFields(const QJsonObject &body, AccountChange *change) const;
    bool prepareChangedPassword(const QJsonObject &body, AccountChange *change, QString *err, int *status) const;
    bool writeChange(const AuthUser &user, const QJsonObject &body, AccountChange *change, QString *err,
                     int *status);
    QJsonObject changeAnswer(const AccountChange &change, QString *err, int *status) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsAdminGate m_gate;
    const KivsAccountApprovalFiler *m_accountApprovals = nullptr;
};
