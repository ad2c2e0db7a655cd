#include "base/kivs_drogon_api_declarations.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QSet>

#include <cstring>
#include <thread>

namespace {

struct Expected {
    const char *path;
    const char *owner;
    const char *permission;
    const char *authMode;
    const char *actionKey;
};

// The declared routes as the API documents them (path, owner, permission, auth mode, action key).
const Expected kExpected[] = {
    {"/api/public/v2/extract-links/extract-access/public-extract-open", "KivsFilePolicyService::extractOpenPublic", nullptr, "public", nullptr},
    {"/api/public/v2/extract-links/extract-access/public-extract-verify-code", "KivsFilePolicyService::extractVerifyCodePublic", nullptr, "public", nullptr},
    {"/api/public/v2/file-access/library-extract/download", "KivsFileStoreService::fileExtractDownloadPublic", nullptr, "public", nullptr},
    {"/api/public/v2/file-access/preview/open", "KivsPreviewService::publicOpen", nullptr, "public", nullptr},
    {"/api/public/v2/file-access/preview/resource/{previewId}", "KivsPreviewService::publicResource", nullptr, "public", nullptr},
    {"/api/public/v2/file-access/preview/status", "KivsPreviewService::publicStatus", nullptr, "public", nullptr},
    {"/api/public/v2/file-access/task-extract/download", "KivsFilePolicyService::taskExtractDownloadPublic", nullptr, "public", nullptr},
    {"/api/public/v2/identity-session/auth-challenges/create-captcha-challenge", "KivsAuthSessionService::captchaChallenge", nullptr, "public", nullptr},
    {"/api/public/v2/identity-session/auth-challenges/create-mfa-challenge", "KivsAuthSessionService::mfaChallenge", nullptr, "public", nullptr},
    {"/api/public/v2/identity-session/auth-challenges/verify-auth-challenge", "KivsAuthSessionService::mfaVerify", nullptr, "public", nullptr},
    {"/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge", "KivsAuthSessionService::mfaVerify", nullptr, "public", nullptr},
    {"/api/public/v2/identity-session/login-context/read", "KivsAuthSessionService::loginContext", nullptr, "public", nullptr},
    {"/api/public/v2/identity-session/password-flows/complete-required-password-change", "KivsAuthSessionService::requiredPasswordChange", nullptr, "public", nullptr},
    {"/api/public/v2/identity-session/sessions/admin-login", "KivsAuthSessionService::adminLogin", nullptr, "public", nullptr},
    {"/api/public/v2/identity-session/sessions/login", "KivsAuthSessionService::login", nullptr, "public", nullptr},
    {"/public/extract/library/{policyId}/{fileId}", "KivsFileStoreService::fileExtractDownloadFilePublic", nullptr, "public", nullptr},
    {"/public/extract/task/{policyId}/{fileId}", "KivsFilePolicyService::taskExtractDownloadFilePublic", nullptr, "public", nullptr},
    {"/api/v2/audit-reporting/export-jobs/download", "KivsRetentionService::exportJobDownload", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/archive-records/download/{archiveId}", "KivsArchiveService::archiveRecordDownloadFile", nullptr, "bearer_session", nullptr},
    {"/extract/library/{policyId}/{fileId}", "KivsFileStoreService::fileExtractDownloadFile", nullptr, "bearer_session", nullptr},
    {"/group-resource/download/{groupId}/{resourceId}/{fileId}", "KivsFileStoreService::groupResourceDownloadFile", nullptr, "bearer_session", nullptr},
    {"/api/v2/approvals/approval-policies/preview", "KivsApprovalService::approvalPolicyPreview", nullptr, "bearer_session", nullptr},
    {"/api/v2/approvals/approval-policies/read", "KivsApprovalService::approvalPolicy", nullptr, "bearer_session", nullptr},
    {"/api/v2/approvals/approval-policies/update", "KivsApprovalService::approvalPolicyMod", nullptr, "bearer_session", nullptr},
    {"/api/v2/approvals/approval-files/preview", "KivsApprovalService::approvalOriginalFilePreview", nullptr, "bearer_session", nullptr},
    {"/api/v2/approvals/approval-materials/preview", "KivsApprovalService::approvalMaterialPreview", nullptr, "bearer_session", nullptr},
    {"/api/v2/approvals/approval-requests/approve", "KivsApprovalService::approvalApprove", nullptr, "bearer_session", "approval.decide"},
    {"/api/v2/approvals/approval-requests/cancel", "KivsApprovalService::approvalCancel", nullptr, "bearer_session", "approval.cancel"},
    {"/api/v2/approvals/approval-requests/read-detail", "KivsApprovalService::approvalDetail", nullptr, "bearer_session", nullptr},
    {"/api/v2/approvals/approval-requests/reject", "KivsApprovalService::approvalReject", nullptr, "bearer_session", "approval.decide"},
    {"/api/v2/approvals/approval-requests/route-action", "KivsApprovalService::approvalApprove", nullptr, "bearer_session", "approval.decide"},
    {"/api/v2/approvals/approval-requests/search", "KivsApprovalService::approvalSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/approvals/approval-requests/submit", "KivsApprovalService::approvalSubmit", nullptr, "bearer_session", nullptr},
    {"/api/v2/audit-reporting/audit-logs/read", "KivsAuditService::auditEventTypes", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/audit-logs/search", "KivsAuditService::auditSrh", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/alert-events/search", "KivsAlertService::eventsSearch", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/alert-policies/read", "KivsAlertService::policiesRead", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/alert-policies/update", "KivsAlertService::policiesUpdate", "audit:alert_manage", "bearer_rbac", "alert.policy.update"},
    {"/api/v2/admin/crypto/provider-diagnostics/search", "KivsAuditService::cryptoProviderDiagnostics", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/admin/modules/capabilities", "KivsModuleCapabilityService::capabilities", "module:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/modules/events/search", "KivsModuleCapabilityService::eventsSearch", "module:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/modules/health-check", "KivsModuleCapabilityService::healthCheck", "module:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/security/node-mtls/read", "KivsAdminService::nodeMtlsRead", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/activate", "KivsAdminService::nodeMtlsIdentityActivate", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/cancel", "KivsAdminService::nodeMtlsIdentityCancel", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/finalize", "KivsAdminService::nodeMtlsIdentityFinalize", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/prepare", "KivsAdminService::nodeMtlsIdentityPrepare", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/rollback", "KivsAdminService::nodeMtlsIdentityRollback", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/security/web-tls/enable", "KivsAdminService::webTlsEnable", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/security/web-tls/import", "KivsAdminService::webTlsImport", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/security/web-tls/read", "KivsAdminService::webTlsRead", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/admin/system/diagnostics/read", "KivsSystemDiagnosticsService::read", "system:diagnostics", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-compliance", "KivsDashboardService::compliance", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-flow", "KivsDashboardService::flow", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-remediation", "KivsDashboardService::remediation", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-reports", "KivsDashboardService::reports", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-risk", "KivsDashboardService::risk", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-summary", "KivsDashboardService::summary", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/export-jobs/audit-export-job", "KivsRetentionService::auditExportJob", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/export-jobs/export-audit-export", "KivsRetentionService::auditExport", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/export-jobs/export-log-export", "KivsRetentionService::logExport", nullptr, "bearer_session", nullptr},
    {"/api/v2/audit-reporting/export-jobs/log-export-job", "KivsRetentionService::logExportJob", nullptr, "bearer_session", nullptr},
    {"/api/v2/audit-reporting/export-jobs/result/read", "KivsRetentionService::exportJobResult", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/export-jobs/run-audit-export-run", "KivsRetentionService::auditExportRun", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/export-jobs/run-log-export-run", "KivsRetentionService::logExportRun", nullptr, "bearer_session", nullptr},
    {"/api/v2/audit-reporting/export-jobs/update-audit-export-job-mod", "KivsRetentionService::auditExportJobMod", "audit:read", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/export-jobs/update-log-export-job-mod", "KivsRetentionService::logExportJobMod", nullptr, "bearer_session", nullptr},
    {"/api/v2/audit-reporting/operation-logs/search", "KivsAdminService::logSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/audit-reporting/legal-holds/create", "KivsRetentionService::auditLegalHoldCreate", "audit:legal_hold_manage", "bearer_rbac", "audit.legal_hold.create"},
    {"/api/v2/audit-reporting/legal-holds/release", "KivsRetentionService::auditLegalHoldRelease", "audit:legal_hold_manage", "bearer_rbac", "audit.legal_hold.release"},
    {"/api/v2/audit-reporting/legal-holds/search", "KivsRetentionService::auditLegalHoldSearch", "audit:legal_hold_manage", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/retention-policies/read", "KivsRetentionService::retentionPolicy", "audit:retention_manage", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/retention-policies/update", "KivsRetentionService::retentionPolicyMod", "audit:retention_manage", "bearer_rbac", "audit.retention.update"},
    {"/api/v2/audit-reporting/retention-runs/dry-run", "KivsRetentionService::auditRetentionDryRun", "audit:retention_manage", "bearer_rbac", nullptr},
    {"/api/v2/audit-reporting/retention-runs/status", "KivsRetentionService::auditRetentionStatus", "audit:retention_manage", "bearer_rbac", nullptr},
    {"/api/v2/contacts-groups/directory-contacts/search", "KivsOrgService::directoryUserSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/contacts-groups/directory-departments/mutate", "KivsOrgService::departmentMutate", "user:manage", "bearer_rbac", "directory.mutate"},
    {"/api/v2/contacts-groups/directory-departments/search", "KivsOrgService::departmentTree", nullptr, "bearer_session", nullptr},
    {"/api/v2/contacts-groups/directory-import-export/export", "KivsOrgService::directoryExport", "user:manage", "bearer_rbac", nullptr},
    {"/api/v2/contacts-groups/directory-import-export/import", "KivsOrgService::directoryImport", "user:manage", "bearer_rbac", nullptr},
    {"/api/v2/contacts-groups/directory-import-templates/read-template", "KivsOrgService::directoryTemplate", "user:manage", "bearer_rbac", nullptr},
    {"/api/v2/contacts-groups/group-members/create", "KivsWorkspaceService::workspaceMemberAdd", nullptr, "bearer_session", "group.member.add"},
    {"/api/v2/contacts-groups/group-members/delete", "KivsWorkspaceService::workspaceMemberDel", nullptr, "bearer_session", "group.member.remove"},
    {"/api/v2/contacts-groups/group-transfers/search", "KivsWorkspaceService::workspaceTransferSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/contacts-groups/groups/apply", "KivsWorkspaceService::workspaceApply", nullptr, "bearer_session", nullptr},
    {"/api/v2/contacts-groups/groups/close", "KivsWorkspaceService::workspaceClose", nullptr, "bearer_session", nullptr},
    {"/api/v2/contacts-groups/groups/read-detail", "KivsWorkspaceService::workspaceDetail", nullptr, "bearer_session", nullptr},
    {"/api/v2/contacts-groups/groups/search", "KivsWorkspaceService::workspaceSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/extract-links/extract-access/extract-open", "KivsFilePolicyService::extractOpen", nullptr, "bearer_session", nullptr},
    {"/api/v2/extract-links/extract-access/extract-verify-code", "KivsFilePolicyService::extractVerifyCode", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/archive-policies/read", "KivsArchiveService::archivePolicy", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/archive-policies/update", "KivsArchiveService::archivePolicyMod", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/archive-records/permanent-delete", "KivsArchiveService::archiveRecordPermanentDelete", nullptr, "bearer_session", "archive.delete"},
    {"/api/v2/files/archive-records/retry", "KivsArchiveService::archiveRecordRetry", nullptr, "bearer_session", "archive.retry"},
    {"/api/v2/files/archive-records/search", "KivsArchiveService::archiveRecordSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/storage-policy/read", "KivsRetentionService::storagePolicy", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/storage-policy/update", "KivsRetentionService::storagePolicyMod", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/storage-status/read", "KivsRetentionService::storageStatus", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/content-cleanup/dry-run", "KivsRetentionService::contentCleanupDryRun", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/content-cleanup/execute", "KivsRetentionService::contentCleanupExecute", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/content-cleanup/status", "KivsRetentionService::contentCleanupStatus", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/user-cache/summary", "KivsRetentionService::userCacheSummary", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/user-cache/clear", "KivsRetentionService::userCacheClear", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/filing-records/create", "KivsFilingService::filingAdd", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/filing-records/search", "KivsFilingService::filingSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/filing-records/update", "KivsFilingService::filingMod", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/virus-scan-diagnostics/search", "KivsAntivirusService::adminScanDiagnostics", "route:virus-scan-diagnostics", "bearer_rbac", nullptr},
    {"/api/v2/files/group-resources/delete", "KivsWorkspaceService::workspaceResourceDel", nullptr, "bearer_session", "file.group.delete"},
    {"/api/v2/files/group-resources/search", "KivsWorkspaceService::workspaceResourceSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/group-resources/share", "KivsWorkspaceService::workspaceResourceShare", nullptr, "bearer_session", "share.create"},
    {"/api/v2/files/library-files/delete", "KivsFileStoreService::fileDel", nullptr, "bearer_session", "file.library.delete"},
    {"/api/v2/files/library-files/save-from-task", "KivsFileStoreService::fileSaveFromTask", nullptr, "bearer_session", "file.library.save"},
    {"/api/v2/files/library-files/search-kivs-admin-service-file-srh", "KivsAdminService::fileSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/files/library-files/search-kivs-file-store-service-file-srh", "KivsFileStoreService::fileSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/identity-session/password-flows/change-password", "KivsAuthSessionService::changePassword", nullptr, "bearer_session", nullptr},
    {"/api/v2/identity-session/sessions/logout", "KivsAuthSessionService::logout", nullptr, "bearer_session", nullptr},
    {"/api/v2/identity-session/sessions/read-auth-config", "KivsAuthSessionService::authConfig", nullptr, "bearer_session", nullptr},
    {"/api/v2/identity-session/sessions/read-current-user", "KivsAuthSessionService::currentUser", nullptr, "bearer_session", nullptr},
    {"/api/v2/nodes-routing/node-transfer-requests/delete", "KivsAdminService::xferDel", nullptr, "bearer_session", nullptr},
    {"/api/v2/nodes-routing/node-transfer-requests/search", "KivsAdminService::xferSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/nodes-routing/nodes/create", "KivsAdminService::nodeAdd", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/nodes-routing/nodes/delete", "KivsAdminService::nodeDel", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/nodes-routing/nodes/retire-previous-certificate", "KivsAdminService::nodeRetirePreviousCertificate", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/nodes-routing/nodes/search-destination-node-srh", "KivsAdminService::destinationNodeSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/nodes-routing/nodes/search-node-srh", "KivsAdminService::nodeSrh", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/nodes-routing/nodes/update", "KivsAdminService::nodeMod", "node:manage", "bearer_rbac", nullptr},
    {"/api/v2/nodes-routing/target-node-directory/search", "KivsAdminService::targetNodeDirectoryUserSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/nodes-routing/tenant-node-bindings/search", "KivsAdminService::tenantNodeSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/nodes-routing/tenant-node-bindings/update", "KivsAdminService::tenantNodeMod", nullptr, "bearer_session", nullptr},
    {"/api/v2/notifications/menu-counts/clear", "KivsNotificationService::clearNotificationMenu", nullptr, "bearer_session", nullptr},
    {"/api/v2/notifications/menu-counts/read", "KivsNotificationService::notificationCounts", nullptr, "bearer_session", nullptr},
    {"/api/v2/storage/approval-attachments/preflight", "KivsApprovalService::approvalMaterialStoragePreflight", nullptr, "bearer_session", nullptr},
    {"/api/v2/organization-access/account-security-policy/read", "KivsAuth::accountPolicy", nullptr, "bearer_session", nullptr},
    {"/api/v2/organization-access/account-security-policy/update", "KivsAuth::accountPolicyMod", nullptr, "bearer_session", nullptr},
    {"/api/v2/organization-access/permissions/read", "KivsPermissionService::permissions", nullptr, "bearer_session", nullptr},
    {"/api/v2/organization-access/roles/create", "KivsPermissionService::roleAdd", "user:manage", "bearer_rbac", "role.create"},
    {"/api/v2/organization-access/roles/delete", "KivsPermissionService::roleDel", "user:manage", "bearer_rbac", "role.delete"},
    {"/api/v2/organization-access/roles/read", "KivsPermissionService::roles", "user:manage", "bearer_rbac", nullptr},
    {"/api/v2/organization-access/roles/set", "KivsPermissionService::rolePermissionSet", "user:manage", "bearer_rbac", "role.permissions.set"},
    {"/api/v2/organization-access/roles/update", "KivsPermissionService::roleMod", "user:manage", "bearer_rbac", "role.update"},
    {"/api/v2/organization-access/tenants/create", "KivsAdminService::tenantAdd", nullptr, "bearer_session", nullptr},
    {"/api/v2/organization-access/tenants/delete", "KivsAdminService::tenantDel", nullptr, "bearer_session", nullptr},
    {"/api/v2/organization-access/tenants/search", "KivsAdminService::tenantSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/organization-access/tenants/update", "KivsAdminService::tenantMod", nullptr, "bearer_session", nullptr},
    {"/api/v2/organization-access/users/create", "KivsAdminService::userAddWithPolicy", "user:manage", "bearer_rbac", "user.create"},
    {"/api/v2/organization-access/users/delete", "KivsAdminService::userDel", "user:manage", "bearer_rbac", "user.delete"},
    {"/api/v2/organization-access/users/search", "KivsAdminService::userSrh", "user:manage", "bearer_rbac", nullptr},
    {"/api/v2/organization-access/users/set", "KivsPermissionService::userRoleSet", "user:manage", "bearer_rbac", "user.roles.set"},
    {"/api/v2/organization-access/users/update", "KivsAdminService::userMod", "user:manage", "bearer_rbac", "user.update"},
    {"/api/v2/organization-access/user-ip-whitelists/update", "KivsPermissionService::userIpWhitelistUpdate", "user:manage", "bearer_rbac", "user.ip_whitelist.update"},
    {"/api/v2/policies/file-access-policies/revoke", "KivsFilePolicyService::policyRevoke", nullptr, "bearer_session", "share.revoke"},
    {"/api/v2/policies/file-access-policies/search", "KivsFilePolicyService::policySrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/policies/file-access-policies/set", "KivsFilePolicyService::policySet", nullptr, "bearer_session", "share.create"},
    {"/api/v2/policies/file-access-policies/update", "KivsFilePolicyService::policyMod", nullptr, "bearer_session", nullptr},
    {"/api/v2/policies/policy-rules/create", "KivsPolicyService::policyAdd", "policy:manage", "bearer_rbac", "policy.create"},
    {"/api/v2/policies/policy-rules/delete", "KivsPolicyService::policyDel", "policy:manage", "bearer_rbac", "policy.delete"},
    {"/api/v2/policies/policy-rules/enable", "KivsPolicyService::policyEnable", "policy:manage", "bearer_rbac", "policy.enable"},
    {"/api/v2/policies/policy-rules/preview", "KivsPolicyService::policyPreview", "policy:manage", "bearer_rbac", "policy.preview"},
    {"/api/v2/policies/policy-rules/read-catalog", "KivsPolicyService::policyCatalog", "policy:manage", "bearer_rbac", "policy.read"},
    {"/api/v2/policies/policy-rules/reorder", "KivsPolicyService::policyReorder", "policy:manage", "bearer_rbac", "policy.reorder"},
    {"/api/v2/policies/policy-rules/search", "KivsPolicyService::policySrh", "policy:manage", "bearer_rbac", "policy.read"},
    {"/api/v2/policies/policy-rules/update", "KivsPolicyService::policyMod", "policy:manage", "bearer_rbac", "policy.update"},
    {"/api/v2/supervision/supervision-logs/search", "KivsSupervisionService::logSrh", "supervision:read", "bearer_rbac", nullptr},
    {"/api/v2/supervision/supervision-logs/supervision-log-sync", "KivsSupervisionService::logSync", nullptr, "bearer_session", nullptr},
    {"/api/v2/supervision/supervision-nodes/create", "KivsSupervisionService::nodeAdd", "supervision:manage", "bearer_rbac", nullptr},
    {"/api/v2/supervision/supervision-nodes/delete", "KivsSupervisionService::nodeDel", "supervision:manage", "bearer_rbac", nullptr},
    {"/api/v2/supervision/supervision-nodes/search", "KivsSupervisionService::nodeSrh", "supervision:manage", "bearer_rbac", nullptr},
    {"/api/v2/supervision/supervision-nodes/update", "KivsSupervisionService::nodeMod", "supervision:manage", "bearer_rbac", nullptr},
    {"/api/v2/transfers/inbound-transfers/delete", "KivsAdminService::taskDelete", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/inbound-transfers/search", "KivsTaskService::recvSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-drafts/delete", "KivsRemoteDraftService::deleteDraft", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-drafts/list", "KivsRemoteDraftService::listDrafts", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-drafts/read", "KivsRemoteDraftService::readDraft", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-drafts/save", "KivsRemoteDraftService::saveDraft", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-transfers/acknowledge", "KivsTaskService::sendAck", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-transfers/cancel", "KivsTaskService::taskCancel", nullptr, "bearer_session", "transfer.cancel"},
    {"/api/v2/transfers/outbound-transfers/chunk-manifest/batch", "KivsTaskService::chunkManifestBatch", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-transfers/chunk-manifest/commit", "KivsTaskService::chunkManifestCommit", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-transfers/create", "KivsTaskService::sendAdd", nullptr, "bearer_session", "transfer.send"},
    {"/api/v2/transfers/outbound-transfers/delete", "KivsAdminService::taskDelete", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-transfers/mutate", "KivsTaskService::sendCloneDeliveries", nullptr, "bearer_session", "transfer.send"},
    {"/api/v2/transfers/outbound-transfers/resume", "KivsTaskService::sendResume", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-transfers/retry", "KivsTaskService::taskRetry", nullptr, "bearer_session", "transfer.retry"},
    {"/api/v2/transfers/outbound-transfers/search", "KivsTaskService::sendSrh", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-transfers/security-pipeline-skeleton", "KivsTaskService::securityPipelineSkeleton", nullptr, "bearer_session", nullptr},
    {"/api/v2/transfers/outbound-transfers/upload-capabilities", "KivsTaskService::uploadCapabilities", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/group-resource/download/authorize", "KivsFileStoreService::groupResourceDownload", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/library-extract/create", "KivsFileStoreService::fileExtractCreate", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/library-extract/download/authorize", "KivsFileStoreService::fileExtractDownload", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/library-upload-sessions/acknowledge-library-upload", "KivsFileStoreService::fileUploadAck", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/library-upload-sessions/cancel-library-upload", "KivsFileStoreService::fileUploadCancel", nullptr, "bearer_session", "file.library.upload.cancel"},
    {"/api/v2/file-access/library-upload-sessions/create-library-upload-session", "KivsFileStoreService::fileAdd", nullptr, "bearer_session", "file.library.upload"},
    {"/api/v2/file-access/library-upload-sessions/resume-library-upload", "KivsFileStoreService::fileUploadResume", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/preview/open", "KivsPreviewService::open", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/preview/resource/{previewId}", "KivsPreviewService::resource", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/preview/status", "KivsPreviewService::status", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/task-download/authorize", "KivsTaskService::taskFileDownloadAuthorize", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/task-download/state", "KivsTaskService::taskFileDownloadState", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/task-download/operations/create", "KivsTaskService::taskFileDownloadOperationCreate", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/task-download/operations/state", "KivsTaskService::taskFileDownloadOperationState", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/task-download/operations/cancel", "KivsTaskService::taskFileDownloadOperationCancel", nullptr, "bearer_session", nullptr},
    {"/api/v2/file-access/task-download/operations/authorize", "KivsTaskService::taskFileDownloadOperationAuthorize", nullptr, "bearer_session", nullptr},
    {"/api/v2/nodes-routing/node-transfer-requests/acknowledge", "KivsXferService::xferAck", nullptr, "node_internal", nullptr},
    {"/api/v2/nodes-routing/node-directory/search", "KivsOrgService::remoteDirectoryUserSrh", nullptr, "node_internal", nullptr},
    {"/api/v2/nodes-routing/node-transfer-requests/mutate", "KivsXferService::xferReq", nullptr, "node_internal", nullptr},
    {"/api/v2/supervision/supervision-logs/supervision-log-pull", "KivsSupervisionService::logPull", nullptr, "node_internal", nullptr},
    {"/internal/nginx/v1/auth/file-channel", "nginx:tenant-auth-request", nullptr, "internal_support", nullptr},
    {"/internal/nginx/v1/auth/node-transfer", "nginx:node-auth-request", nullptr, "internal_support", nullptr},
    {"/internal/nginx/v1/errors/file-channel", "nginx:error-bridge:file-channel", nullptr, "internal_support", nullptr},
    {"/internal/nginx/v1/events/task-download-complete", "nginx:event:task-download-complete", nullptr, "internal_support", nullptr},
};

bool same(const char *a, const char *b)
{
    return (a == nullptr || *a == 0) ? (b == nullptr || *b == 0) : (b && std::strcmp(a, b) == 0);
}

// A concrete request path for a declared path: varying segments get sample values.
std::string concretePath(std::string declared)
{
    for (;;) {
        const auto open = declared.find('{');
        if (open == std::string::npos)
            return declared;
        declared.replace(open, declared.find('}', open) - open + 1, "X1");
    }
}

TEST(KivsDrogonApiDeclarations, EveryRowIsFoundWithItsColumns)
{
    int count = 0;
    kivsDrogonApiDeclarations(&count);
    ASSERT_EQ(count, 210);
    ASSERT_EQ(std::size(kExpected), 210u);
    for (const Expected &e : kExpected) {
        for (const std::string &path : {std::string(e.path), concretePath(e.path)}) {
            const KivsDrogonApiDeclaration *row = kivsDrogonApiDeclarationForPath(path);
            ASSERT_NE(row, nullptr) << path;
            EXPECT_STREQ(row->path, e.path);
            EXPECT_STREQ(row->owner, e.owner) << path;
            EXPECT_TRUE(same(row->permission, e.permission)) << path;
            EXPECT_STREQ(kivsDrogonApiAuthModeName(row->authMode), e.authMode) << path;
            EXPECT_TRUE(same(row->actionKey, e.actionKey)) << path;
            EXPECT_EQ(row, kivsDrogonApiDeclarationForPath(QString::fromStdString(path)));
        }
    }
}

TEST(KivsDrogonApiDeclarations, TableShape)
{
    int count = 0;
    const KivsDrogonApiDeclaration *rows = kivsDrogonApiDeclarations(&count);
    QMap<QString, int> byClass, byMode;
    int platform = 0, withAction = 0;
    QSet<QString> paths;
    for (int i = 0; i < count; ++i) {
        paths.insert(rows[i].path);
        ++byClass[rows[i].apiClass];
        ++byMode[kivsDrogonApiAuthModeName(rows[i].authMode)];
        platform += rows[i].platformAllowed;
        withAction += rows[i].actionKey != nullptr;
        // A permission is only ever checked on bearer_rbac rows, so only they name one.
        EXPECT_EQ(rows[i].permission != nullptr, rows[i].authMode == KivsDrogonApiAuthBearerRbac)
            << rows[i].path;
    }
    EXPECT_EQ(paths.size(), 210);
    EXPECT_EQ(byClass, (QMap<QString, int>{{"public_control_api", 15},
                                           {"file_access_byte_proxy", 6},
                                           {"normal_product_control_api", 165},
                                           {"file_access_control_api", 16},
                                           {"node_internal_control_api", 4},
                                           {"nginx_internal_auth", 2},
                                           {"nginx_error_bridge", 1},
                                           {"nginx_internal_event", 1}}));
    EXPECT_EQ(byMode, (QMap<QString, int>{{"public", 17},
                                          {"bearer_session", 114},
                                          {"bearer_rbac", 71},
                                          {"node_internal", 4},
                                          {"internal_support", 4}}));
    EXPECT_EQ(platform, 43);
    EXPECT_EQ(withAction, 42);
}

TEST(KivsDrogonApiDeclarations, PrefixFormsAndMisses)
{
    struct Case {
        const char *path;
        const char *declared;  // nullptr: no row
    } cases[] = {
        {"/api/v2/file-access/preview/resource/abc",
         "/api/v2/file-access/preview/resource/{previewId}"},
        {"/api/v2/file-access/preview/resource/",
         "/api/v2/file-access/preview/resource/{previewId}"},
        {"/group-resource/download/G1/R2/F3",
         "/group-resource/download/{groupId}/{resourceId}/{fileId}"},
        {"/group-resource/downloads", nullptr},
        {"/API/v2/files/storage-status/read", nullptr},
        {"/api/v2/files/archive-records/download/A1/extra",
         "/api/v2/files/archive-records/download/{archiveId}"},
        {"/", nullptr},
        {"/health", nullptr},
        {"/api/health", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        const KivsDrogonApiDeclaration *row = kivsDrogonApiDeclarationForPath(c.path);
        if (c.declared) {
            ASSERT_NE(row, nullptr) << c.path;
            EXPECT_STREQ(row->path, c.declared);
        } else {
            EXPECT_EQ(row, nullptr) << c.path;
        }
    }
}

TEST(KivsDrogonApiDeclarations, UndeclaredApiPathIsRefused)
{
    int status = 0;
    EXPECT_EQ(kivsDrogonApiDeclarationError("/api/v2/no/such/route", &status), "api_not_declared");
    EXPECT_EQ(status, 404);
    status = 0;
    EXPECT_EQ(kivsDrogonApiDeclarationError("/api/public/v2/nope", &status), "api_not_declared");
    status = 0;
    EXPECT_TRUE(kivsDrogonApiDeclarationError("/other/undeclared", &status).isEmpty());
    EXPECT_TRUE(
        kivsDrogonApiDeclarationError("/api/public/v2/identity-session/sessions/login", &status)
            .isEmpty());
    EXPECT_EQ(status, 0);
}

TEST(KivsDrogonApiDeclarations, ActionKeysAndModeNames)
{
    const QStringList keys = kivsDrogonApiActionKeys();
    EXPECT_EQ(keys.size(), 37);
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()).size(), 37);
    EXPECT_EQ(keys.first(), "alert.policy.update");
    EXPECT_EQ(keys.last(), "user.update");
    EXPECT_TRUE(keys.contains("file.library.upload.cancel"));
    EXPECT_STREQ(kivsDrogonApiAuthModeName(7), "unknown");
    EXPECT_STREQ(kivsDrogonApiAuthModeName(-1), "unknown");
    EXPECT_STREQ(kivsDrogonApiAuthModeName(3), "node_internal");
}

TEST(KivsDrogonApiDeclarations, ConcurrentFirstLookups)
{
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&found] {
            found += kivsDrogonApiDeclarationForPath("/api/v2/approvals/approval-requests/approve")
                     != nullptr;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(found.load(), 8);
}

} // namespace
