// KivsAdminService: the administration service of one request, built from the configuration and
// the request's database handle. This file holds its request gates, the tenant-scope and request
// helpers, and the user account operations.
#pragma once
#include "admin/kivs_account_approval_filer.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_http.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>


class KivsAdminService {
public:
    // `accountApprovals` files the account creations that need approval; without one such a
    // creation is refused with "account_approval_unavailable" (503).
    KivsAdminService(const KivsConfig &config, QSqlDatabase db,
                     const KivsAccountApprovalFiler *accountApprovals = nullptr);
    template <typename... Rest>
    KivsAdminService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- request gates ---------------------------------------------------------------------
    bool validateCorpRequest(const AuthUser &user, const QJsonObject &body, QString *corpId, QString *err,
                             int *status) const;
    bool validateAdminRequest(const AuthUser &user, const QJsonObject &body, QString *corpId, QString *err,
                              int *status) const;
    bool validateSuperAdmin(const AuthUser &user, QString *err, int *status) const;
    bool validateSystemAdmin(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    bool validateUserManagerRequest(const AuthUser &user, const QJsonObject &body, QString *corpId, QString *err,
                                    int *status) const;

    // ---- user accounts ---------------------------------------------------------------------
    QJsonObject userAddWithPolicy(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject userAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject userMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject userDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject userSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject userRow(qint64 accountId, QString *err, int *status) const;

    // ---- task list hiding (kivs_admin_task_hide.cpp) -----------------------------------------
    // "/api/v2/transfers/outbound-transfers/delete" (side "send") and
    // ".../inbound-transfers/delete" (side "recv"): hides one finished or cancelled task of this
    // node from the caller's list on that side with a task_user_visibility row (visible 0). Deletes
    // nothing. {"taskId", "status", "removed": true, "side"}. Refusals: the corp gate's,
    // "missing_tenant_id" 403, "bad_task_delete_request" 400, "not_found" 404, "forbidden" 403,
    // "task_list_side_unsupported" / "state_conflict" 409, 500s.
    QJsonObject taskDelete(const AuthUser &user, const QJsonObject &body, const QString &side, QString *err,
                           int *status);
    QJsonObject taskDeleteSend(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject taskDeleteRecv(const AuthUser &user, const QJsonObject &body, QString *err, int *status);

    // ---- node and web TLS identities (kivs_admin_tls.cpp): system administrators only ----------
    QJsonObject nodeMtlsRead(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMtlsIdentityPrepare(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMtlsIdentityCancel(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMtlsIdentityActivate(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMtlsIdentityRollback(const AuthUser &user, const QJsonObject &body, QString *err,
                                         int *status) const;
    QJsonObject nodeMtlsIdentityFinalize(const AuthUser &user, const QJsonObject &body, QString *err,
                                         int *status) const;
    QJsonObject mutateNodeMtlsIdentity(const AuthUser &user, const QJsonObject &body, const QString &step,
                                       QString *err, int *status) const;
    QJsonObject webTlsRead(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject webTlsImport(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject webTlsEnable(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const KivsAccountApprovalFiler *m_accountApprovals = nullptr;
};

// A platform actor works in the tenant of the corp it named, everyone else in its own tenant.
bool resolveAdminTenantScope(QSqlDatabase db, const KivsConfig &config, const AuthUser &user, const QString &corpId,
                             qint64 *tenantId, QString *err, int *status);

// Request helpers.
QString primaryId(const QJsonObject &body);

