// KivsRetentionService: the one service class of audit retention, legal holds and the audit and
// operation-log export jobs, and of the content-lifecycle operations an administrator calls (tenant
// storage policy and status, content clean-up control, user cache). An object lives for one
// request, one maintenance pass or one export run, on the caller's connection; it holds a
// reference to the configuration and the handle and nothing else.
//
// This file holds the class and its three access checks (kivs_retention.cpp); the operations are
// grouped below by the file that holds them. Tables written are named with each group.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsRetentionService {
public:
    KivsRetentionService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsRetentionService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- access checks (kivs_retention.cpp) -------------------------------------------------
    // A tenant's administrator: tenant id above 0 and role exactly "admin"; else 403
    // "permission_denied". Reads no table.
    bool requireAdmin(const AuthUser &user, QString *err, int *status) const;
    // The permission test of the permission service; every refusal is 403 with its reason (or
    // "permission_denied" when it gives none).
    bool requirePermission(const AuthUser &user, const QString &permissionKey, QString *err, int *status) const;
    // The corp a request names (trimmed; empty falls back to the user's, then the configured one)
    // must be the caller's own, the configured one in single-tenant mode, and the caller must have
    // a tenant. 400 "missing_corp_id" when no corp is known, else 403 "permission_denied".
    bool validateTenantScope(const AuthUser &user, const QString &requestedCorpId, QString *corpId,
                             qint64 *tenantId, QString *err, int *status) const;

    // ---- content lifecycle: storage policy, clean-up control, user cache ----------------------


    // ---- audit retention policies, legal holds and retention runs ---------------------------


    // ---- audit and operation-log export jobs -----------------------------------------------


private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
