// KivsAdminService: the administration service of one request, built from the configuration and
// the request's database handle. This file holds its request gates, the tenant-scope and request
// helpers, and the user account operations; the other operations are grouped below by the file
// that holds them.
//
// Tables written: app_user and its satellites (users), task_user_visibility (task hiding),
// tenant_corp and tenant_storage_policy.quota_bytes (tenants), tenant_node_visibility (bindings),
// node_peer with the peer certificate files and the managed trust files (peer nodes).
#pragma once
#include "admin/kivs_account_approval_filer.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_http.h"

#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QSqlQuery>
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
    // The account row of a query positioned on the account columns (kivs_admin_users.cpp), its IP
    // whitelist read with `corpId`.
    QJsonObject accountRowFrom(const QSqlQuery &q, const QString &corpId, QString *err, int *status) const;

    // ---- administrators' task searches (kivs_admin_searches.cpp) ------------------------------
    // Each needs a tenant administrator (or platform actor) of the request's corp with a tenant
    // ("missing_tenant_id" 403), pages 25 rows by default up to 500 ("bad_page_idx" /
    // "bad_page_row" 400) and answers the page envelope. Reads only.
    // "/api/v2/audit-reporting/operation-logs/search": the tenant's tasks by keyword, digest and
    // creation time ("kw", "hash", "begin", "end"), newest first, each task row with its
    // "fileList" and "fullChainLog". 500s: "log_count_failed:", "log_query_failed:",
    // "task_file_query_failed:", "operation_log_chain_query_failed:<source>:".
    QJsonObject logSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // "/api/v2/nodes-routing/node-transfer-requests/search": the tenant's tasks in the cross-node
    // stage by "kw", "src", "dst", "begin", "end", each with its latest transfer diagnostic
    // ("retryCount", "nextRetryAt", "errorCode", "failureReason", "diagnostic"). 500s:
    // "xfer_count_failed:", "xfer_query_failed:", "task_file_query_failed:".
    QJsonObject xferSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // "/api/v2/files/library-files/search-kivs-admin-service-file-srh": every task file of the
    // tenant whose name, file id or task subject contains "kw", newest first. 500s:
    // "file_count_failed:", "file_query_failed:".
    QJsonObject fileSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // A task's files in row order {"fileId", "id", "name", "size", "chunkSize", "chunkCnt",
    // "chunkFinCnt", "status", "sha256", "hash"}; empty with "task_file_query_failed:" 500.
    QJsonArray fileListForTask(qint64 taskPk, QString *err, int *status) const;
    // The same for many tasks at once, keyed by task row id.
    QHash<qint64, QJsonArray> fileListsForTasks(const QList<qint64> &taskPks, QString *err) const;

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
    // "/api/v2/nodes-routing/node-transfer-requests/delete": the cross-node list has no hiding; a
    // cross-node task of the caller's tenant is found and refused with "task_list_side_unsupported"
    // 409, none with "not_found" 404. Never writes.
    QJsonObject xferDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status);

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

    // ---- tenants and tenant-node bindings (kivs_admin_tenants.cpp) ------------------------------
    // Platform administrators only (tenant mode "multi"): create, change, disable and list tenants.
    QJsonObject tenantAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject tenantMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject tenantDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject tenantSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // A tenant's binding to a peer node (alias, visible) and the tenant's view of the peer nodes.
    QJsonObject tenantNodeMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject tenantNodeSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The enabled peer nodes a user of the tenant may send to (in "multi" mode only visible ones).
    QJsonObject destinationNodeSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // ---- peer nodes (kivs_admin_nodes.cpp): the node-administration gate --------------------------
    // Each keeps the node_peer row, the peer's certificate files and the managed trust together:
    // a failed step puts back what the earlier steps changed.
    QJsonObject nodeAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject nodeSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject nodeRetirePreviousCertificate(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status);
    QJsonObject nodeDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status);

    // ---- target-node directory search (kivs_admin_node_directory.cpp) ----------------------------
    // One page of the tenant's accounts on another node (asked over node mTLS, at most 10 s) or on
    // this one; failures of the outbound call answer 502.
    QJsonObject targetNodeDirectoryUserSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                           int *status) const;

private:
    // The corp a sender works in ("corpId", else the caller's; the configured one in mode
    // "single"; only its own unless a platform administrator) and its tenant.
    bool resolveSenderScope(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId,
                            QString *err, int *status) const;
    // In tenant mode "multi" a platform administrator, otherwise an administrator of the corp.
    bool validateNodeAdmin(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const KivsAccountApprovalFiler *m_accountApprovals = nullptr;
};

// A platform actor works in the tenant of the corp it named, everyone else in its own tenant.
bool resolveAdminTenantScope(QSqlDatabase db, const KivsConfig &config, const AuthUser &user, const QString &corpId,
                             qint64 *tenantId, QString *err, int *status);

// Request helpers.
QString primaryId(const QJsonObject &body);

// ---- organisation profiles (kivs_admin_org_profile.cpp) --------------------------------------
// True when the body holds any organisation-profile key, whatever its value.
bool userOrgProfileTouched(const QJsonObject &body);
// Writes the account's profile (department by code or id, title, level, leadership) from an
// administration request inside the caller's write transaction; with `creating` a profile row is
// written even without profile keys. False with the code and status set ("department_not_found"
// 404, "bad_user_level" / "department_required_for_leader" 400, 500s); the caller rolls back.
bool syncUserOrgProfile(QSqlDatabase db, qint64 tenantId, const QString &corpId, qint64 accountId,
                        const QJsonObject &body, bool creating, QString *err, int *status);
// The names of the active departments from the top down to the one of `departmentCode`, joined by
// "/"; a missing or inactive department cuts the path there. Never fails.
QString adminDepartmentPath(QSqlDatabase db, qint64 tenantId, const QString &departmentCode);

// ---- peer node steps shared by the node operations (kivs_admin_nodes.cpp) ----------------------
struct KivsTlsCertificateInfo;
// Checks a peer's plain https base address and its certificate for the address's host; fills the
// normalised base address (no path, no trailing "/"), the host and the certificate's facts.
bool validateNodeTlsEndpoint(const QString &address, const QByteArray &certificatePem, QString *apiBase,
                             QString *tlsPeerName, KivsTlsCertificateInfo *info, QString *err);
// Whether this node can open an authenticated connection to the peer with that fingerprint.
bool hasConfiguredOutboundPeerAuth(const KivsConfig &config, const QString &nodeId, const QString &fingerprint);

