#include "base/kivs_drogon_api_declarations.h"

#include <QtGlobal>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace {

// Every route of the HTTP API, once. Order carries no meaning.
const KivsDrogonApiDeclaration kDeclarations[] = {
    {"/api/public/v2/extract-links/extract-access/public-extract-open", "KivsFilePolicyService::extractOpenPublic", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/extract-links/extract-access/public-extract-verify-code", "KivsFilePolicyService::extractVerifyCodePublic", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/file-access/library-extract/download", "KivsFileStoreService::fileExtractDownloadPublic", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/file-access/preview/open", "KivsPublicPreviewService::open", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/file-access/preview/resource/{previewId}", "KivsPublicPreviewService::resource", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/file-access/preview/status", "KivsPublicPreviewService::status", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/file-access/task-extract/download", "KivsFilePolicyService::taskExtractDownloadPublic", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/identity-session/auth-challenges/create-captcha-challenge", "KivsAuthSessionService::captchaChallenge", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/identity-session/auth-challenges/create-mfa-challenge", "KivsAuthSessionService::mfaChallenge", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/identity-session/auth-challenges/verify-auth-challenge", "KivsAuthSessionService::mfaVerify", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge", "KivsAuthSessionService::mfaVerify", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/identity-session/login-context/read", "KivsAuthSessionService::loginContext", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/identity-session/password-flows/complete-required-password-change", "KivsAuthSessionService::requiredPasswordChange", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/identity-session/sessions/admin-login", "KivsAuthSessionService::adminLogin", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/api/public/v2/identity-session/sessions/login", "KivsAuthSessionService::login", nullptr, KivsDrogonApiAuthPublic, false, "public_control_api", nullptr, nullptr},
    {"/public/extract/library/{policyId}/{fileId}", "KivsFileStoreService::fileExtractDownloadFilePublic", nullptr, KivsDrogonApiAuthPublic, false, "file_access_byte_proxy", nullptr, nullptr},
    {"/public/extract/task/{policyId}/{fileId}", "KivsFilePolicyService::taskExtractDownloadFilePublic", nullptr, KivsDrogonApiAuthPublic, false, "file_access_byte_proxy", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/download", "KivsAuditExportService::exportJobDownload", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_byte_proxy", nullptr, nullptr},
    {"/api/v2/files/archive-records/download/{archiveId}", "KivsArchiveService::archiveRecordDownloadFile", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_byte_proxy", nullptr, nullptr},
    {"/extract/library/{policyId}/{fileId}", "KivsFileStoreService::fileExtractDownloadFile", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_byte_proxy", nullptr, nullptr},
    {"/group-resource/download/{groupId}/{resourceId}/{fileId}", "KivsFileStoreService::groupResourceDownloadFile", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_byte_proxy", nullptr, nullptr},
    {"/api/v2/approvals/approval-policies/preview", "KivsApprovalPolicyService::approvalPolicyPreview", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/approvals/approval-policies/read", "KivsApprovalPolicyService::approvalPolicy", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/approvals/approval-policies/update", "KivsApprovalPolicyService::approvalPolicyMod", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/approvals/approval-files/preview", "KivsApprovalViewService::approvalOriginalFilePreview", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/approvals/approval-materials/preview", "KivsApprovalViewService::approvalMaterialPreview", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/approvals/approval-requests/approve", "KivsApprovalService::approvalApprove", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "approval.decide", "requestId,approvalRequestId,id"},
    {"/api/v2/approvals/approval-requests/cancel", "KivsApprovalService::approvalCancel", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "approval.cancel", "requestId,approvalRequestId,id"},
    {"/api/v2/approvals/approval-requests/read-detail", "KivsApprovalViewService::approvalDetail", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/approvals/approval-requests/reject", "KivsApprovalService::approvalReject", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "approval.decide", "requestId,approvalRequestId,id"},
    {"/api/v2/approvals/approval-requests/route-action", "KivsApprovalService::approvalRouteAction", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "approval.decide", "requestId,approvalRequestId,id"},
    {"/api/v2/approvals/approval-requests/search", "KivsApprovalViewService::approvalSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/approvals/approval-requests/submit", "KivsApprovalService::approvalSubmit", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/audit-logs/read", "KivsAuditService::auditEventTypes", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/audit-logs/search", "KivsAuditService::auditSrh", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/alert-events/search", "KivsAlertService::eventsSearch", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/alert-policies/read", "KivsAlertService::policiesRead", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/alert-policies/update", "KivsAlertService::policiesUpdate", "audit:alert_manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "alert.policy.update", "ruleKey"},
    {"/api/v2/admin/crypto/provider-diagnostics/search", "KivsAuditService::cryptoProviderDiagnostics", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/modules/capabilities", "KivsModuleCapabilityService::capabilities", "module:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/modules/events/search", "KivsModuleCapabilityService::eventsSearch", "module:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/modules/health-check", "KivsModuleCapabilityService::healthCheck", "module:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/security/node-mtls/read", "KivsAdminTlsService::nodeMtlsRead", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/activate", "KivsAdminTlsService::nodeMtlsIdentityActivate", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/cancel", "KivsAdminTlsService::nodeMtlsIdentityCancel", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/finalize", "KivsAdminTlsService::nodeMtlsIdentityFinalize", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/prepare", "KivsAdminTlsService::nodeMtlsIdentityPrepare", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/security/node-mtls/rotation/rollback", "KivsAdminTlsService::nodeMtlsIdentityRollback", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/security/web-tls/enable", "KivsAdminTlsService::webTlsEnable", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/security/web-tls/import", "KivsAdminTlsService::webTlsImport", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/security/web-tls/read", "KivsAdminTlsService::webTlsRead", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/admin/system/diagnostics/read", "KivsSystemDiagnosticsService::read", "system:diagnostics", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-compliance", "KivsDashboardService::compliance", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-flow", "KivsDashboardService::flow", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-remediation", "KivsDashboardService::remediation", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-reports", "KivsDashboardService::reports", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-risk", "KivsDashboardService::risk", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/dashboards/dashboard-summary", "KivsDashboardService::summary", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/audit-export-job", "KivsAuditExportService::auditExportJob", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/export-audit-export", "KivsAuditExportService::auditExport", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/export-log-export", "KivsAuditExportService::logExport", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/log-export-job", "KivsAuditExportService::logExportJob", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/result/read", "KivsAuditExportService::exportJobResult", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/run-audit-export-run", "KivsAuditExportService::auditExportRun", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/run-log-export-run", "KivsAuditExportService::logExportRun", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/update-audit-export-job-mod", "KivsAuditExportService::auditExportJobMod", "audit:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/export-jobs/update-log-export-job-mod", "KivsAuditExportService::logExportJobMod", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/operation-logs/search", "KivsAdminTaskSearchService::logSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/legal-holds/create", "KivsRetentionService::auditLegalHoldCreate", "audit:legal_hold_manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "audit.legal_hold.create", "holdId,category,severity,sensitivityLevel"},
    {"/api/v2/audit-reporting/legal-holds/release", "KivsRetentionService::auditLegalHoldRelease", "audit:legal_hold_manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "audit.legal_hold.release", "holdId"},
    {"/api/v2/audit-reporting/legal-holds/search", "KivsRetentionService::auditLegalHoldSearch", "audit:legal_hold_manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/retention-policies/read", "KivsRetentionService::retentionPolicy", "audit:retention_manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/retention-policies/update", "KivsRetentionService::retentionPolicyMod", "audit:retention_manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "audit.retention.update", "category,severity,sensitivityLevel"},
    {"/api/v2/audit-reporting/retention-runs/dry-run", "KivsRetentionService::auditRetentionDryRun", "audit:retention_manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/audit-reporting/retention-runs/status", "KivsRetentionService::auditRetentionStatus", "audit:retention_manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/directory-contacts/search", "KivsOrgService::directoryUserSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/directory-departments/mutate", "KivsOrgService::departmentMutate", "user:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "directory.mutate", "departmentId,departmentCode,code,id"},
    {"/api/v2/contacts-groups/directory-departments/search", "KivsOrgService::departmentTree", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/directory-import-export/export", "KivsOrgService::directoryExport", "user:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/directory-import-export/import", "KivsOrgService::directoryImport", "user:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/directory-import-templates/read-template", "KivsOrgService::directoryTemplate", "user:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/group-members/create", "KivsWorkspaceService::workspaceMemberAdd", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "group.member.add", "groupId,userId,memberId"},
    {"/api/v2/contacts-groups/group-members/delete", "KivsWorkspaceService::workspaceMemberDel", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "group.member.remove", "groupId,userId,memberId"},
    {"/api/v2/contacts-groups/group-transfers/search", "KivsWorkspaceService::workspaceTransferSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/groups/apply", "KivsWorkspaceService::workspaceApply", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/groups/close", "KivsWorkspaceService::workspaceClose", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/groups/read-detail", "KivsWorkspaceService::workspaceDetail", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/contacts-groups/groups/search", "KivsWorkspaceService::workspaceSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/extract-links/extract-access/extract-open", "KivsFilePolicyService::extractOpen", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/extract-links/extract-access/extract-verify-code", "KivsFilePolicyService::extractVerifyCode", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/archive-policies/read", "KivsArchiveService::archivePolicy", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/archive-policies/update", "KivsArchiveService::archivePolicyMod", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/archive-records/permanent-delete", "KivsArchiveService::archiveRecordPermanentDelete", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "archive.delete", "archiveId,id"},
    {"/api/v2/files/archive-records/retry", "KivsArchiveService::archiveRecordRetry", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "archive.retry", "archiveId,id"},
    {"/api/v2/files/archive-records/search", "KivsArchiveService::archiveRecordSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/storage-policy/read", "KivsStorageCleanupService::storagePolicy", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/storage-policy/update", "KivsStorageCleanupService::storagePolicyMod", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/storage-status/read", "KivsStorageCleanupService::storageStatus", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/content-cleanup/dry-run", "KivsStorageCleanupService::contentCleanupDryRun", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/content-cleanup/execute", "KivsStorageCleanupService::contentCleanupExecute", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/content-cleanup/status", "KivsStorageCleanupService::contentCleanupStatus", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/user-cache/summary", "KivsStorageCleanupService::userCacheSummary", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/user-cache/clear", "KivsStorageCleanupService::userCacheClear", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/filing-records/create", "KivsFilingService::filingAdd", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/filing-records/search", "KivsFilingService::filingSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/filing-records/update", "KivsFilingService::filingMod", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/virus-scan-diagnostics/search", "KivsAntivirusService::adminScanDiagnostics", "route:virus-scan-diagnostics", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/group-resources/delete", "KivsWorkspaceService::workspaceResourceDel", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "file.group.delete", "groupId,fileId,resourceId,id"},
    {"/api/v2/files/group-resources/search", "KivsWorkspaceService::workspaceResourceSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/group-resources/share", "KivsWorkspaceService::workspaceResourceShare", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "share.create", "groupId,fileId,resourceId,id"},
    {"/api/v2/files/library-files/delete", "KivsFileStoreService::fileDel", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "file.library.delete", "fileId,id"},
    {"/api/v2/files/library-files/save-from-task", "KivsFileStoreService::fileSaveFromTask", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "file.library.save", "taskId,fileId,id"},
    {"/api/v2/files/library-files/search-kivs-admin-service-file-srh", "KivsAdminTaskSearchService::fileSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/files/library-files/search-kivs-file-store-service-file-srh", "KivsFileStoreService::fileSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/identity-session/password-flows/change-password", "KivsAuthSessionService::changePassword", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/identity-session/sessions/logout", "KivsAuthSessionService::logout", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/identity-session/sessions/read-auth-config", "KivsAuthSessionService::authConfig", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/identity-session/sessions/read-current-user", "KivsAuthSessionService::currentUser", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/node-transfer-requests/delete", "KivsAdminTaskHideService::xferDel", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/node-transfer-requests/search", "KivsAdminTaskSearchService::xferSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/nodes/create", "KivsAdminNodeService::nodeAdd", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/nodes/delete", "KivsAdminNodeService::nodeDel", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/nodes/retire-previous-certificate", "KivsAdminNodeService::nodeRetirePreviousCertificate", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/nodes/search-destination-node-srh", "KivsAdminTenantService::destinationNodeSrh", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/nodes/search-node-srh", "KivsAdminNodeService::nodeSrh", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/nodes/update", "KivsAdminNodeService::nodeMod", "node:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/target-node-directory/search", "KivsAdminNodeDirectoryService::targetNodeDirectoryUserSrh", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/tenant-node-bindings/search", "KivsAdminTenantService::tenantNodeSrh", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/tenant-node-bindings/update", "KivsAdminTenantService::tenantNodeMod", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/notifications/menu-counts/clear", "KivsNotificationService::clearNotificationMenu", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/notifications/menu-counts/read", "KivsNotificationService::notificationCounts", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/storage/approval-attachments/preflight", "KivsApprovalMaterialService::approvalMaterialStoragePreflight", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/account-security-policy/read", "KivsAccountPolicy::accountPolicy", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/account-security-policy/update", "KivsAccountPolicy::accountPolicyMod", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/permissions/read", "KivsPermissionService::permissions", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/roles/create", "KivsPermissionService::roleAdd", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", "role.create", "roleId,roleKey,id"},
    {"/api/v2/organization-access/roles/delete", "KivsPermissionService::roleDel", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", "role.delete", "roleId,roleKey,id"},
    {"/api/v2/organization-access/roles/read", "KivsPermissionService::roles", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/roles/set", "KivsPermissionService::rolePermissionSet", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", "role.permissions.set", "roleId,roleKey,id"},
    {"/api/v2/organization-access/roles/update", "KivsPermissionService::roleMod", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", "role.update", "roleId,roleKey,id"},
    {"/api/v2/organization-access/tenants/create", "KivsAdminTenantService::tenantAdd", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/tenants/delete", "KivsAdminTenantService::tenantDel", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/tenants/search", "KivsAdminTenantService::tenantSrh", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/tenants/update", "KivsAdminTenantService::tenantMod", nullptr, KivsDrogonApiAuthBearerSession, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/users/create", "KivsAdminUserService::userAddWithPolicy", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", "user.create", "userId,username,id"},
    {"/api/v2/organization-access/users/delete", "KivsAdminUserService::userDel", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", "user.delete", "userId,username,id"},
    {"/api/v2/organization-access/users/search", "KivsAdminUserService::userSrh", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/organization-access/users/set", "KivsPermissionService::userRoleSet", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", "user.roles.set", "userId,userIds,username,id"},
    {"/api/v2/organization-access/users/update", "KivsAdminUserService::userMod", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", "user.update", "userId,username,id"},
    {"/api/v2/organization-access/user-ip-whitelists/update", "KivsPermissionService::userIpWhitelistUpdate", "user:manage", KivsDrogonApiAuthBearerRbac, true, "normal_product_control_api", "user.ip_whitelist.update", "selection.mode,selection.userIds,userIds,selection.departmentId,selection.keyword,selection.statusFilter,selection.scope"},
    {"/api/v2/policies/file-access-policies/revoke", "KivsFilePolicyService::policyRevoke", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "share.revoke", "policyId,id"},
    {"/api/v2/policies/file-access-policies/search", "KivsFilePolicyService::policySrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/policies/file-access-policies/set", "KivsFilePolicyService::policySet", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "share.create", "policyId,taskId,fileId,id"},
    {"/api/v2/policies/file-access-policies/update", "KivsFilePolicyService::policyMod", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/policies/policy-rules/create", "KivsPolicyService::policyAdd", "policy:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "policy.create", "policyId,id"},
    {"/api/v2/policies/policy-rules/delete", "KivsPolicyService::policyDel", "policy:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "policy.delete", "policyId,id"},
    {"/api/v2/policies/policy-rules/enable", "KivsPolicyService::policyEnable", "policy:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "policy.enable", "policyId,id"},
    {"/api/v2/policies/policy-rules/preview", "KivsPolicyService::policyPreviewRecorded", "policy:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "policy.preview", "context.action,context.userId,context.username"},
    {"/api/v2/policies/policy-rules/read-catalog", "KivsPolicyService::policyCatalog", "policy:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "policy.read", "category"},
    {"/api/v2/policies/policy-rules/reorder", "KivsPolicyService::policyReorder", "policy:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "policy.reorder", "policyId,id"},
    {"/api/v2/policies/policy-rules/search", "KivsPolicyService::policySrh", "policy:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "policy.read", "category"},
    {"/api/v2/policies/policy-rules/update", "KivsPolicyService::policyMod", "policy:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", "policy.update", "policyId,id"},
    {"/api/v2/supervision/supervision-logs/search", "KivsSupervisionService::logSrh", "supervision:read", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/supervision/supervision-logs/supervision-log-sync", "KivsSupervisionService::logSync", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/supervision/supervision-nodes/create", "KivsSupervisionService::nodeAdd", "supervision:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/supervision/supervision-nodes/delete", "KivsSupervisionService::nodeDel", "supervision:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/supervision/supervision-nodes/search", "KivsSupervisionService::nodeSrh", "supervision:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/supervision/supervision-nodes/update", "KivsSupervisionService::nodeMod", "supervision:manage", KivsDrogonApiAuthBearerRbac, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/inbound-transfers/delete", "KivsAdminTaskHideService::taskDeleteRecv", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/inbound-transfers/search", "KivsTaskService::recvSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-drafts/delete", "KivsRemoteDraftService::deleteDraft", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-drafts/list", "KivsRemoteDraftService::listDrafts", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-drafts/read", "KivsRemoteDraftService::readDraft", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-drafts/save", "KivsRemoteDraftService::saveDraft", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-transfers/acknowledge", "KivsTaskService::sendAckRecorded", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-transfers/cancel", "KivsTaskService::taskCancelRecorded", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "transfer.cancel", "taskId,id"},
    {"/api/v2/transfers/outbound-transfers/chunk-manifest/batch", "KivsTaskService::chunkManifestBatch", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-transfers/chunk-manifest/commit", "KivsTaskService::chunkManifestCommit", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-transfers/create", "KivsTaskService::sendAddRecorded", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "transfer.send", "taskId,draftId,id"},
    {"/api/v2/transfers/outbound-transfers/delete", "KivsAdminTaskHideService::taskDeleteSend", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-transfers/mutate", "KivsTaskService::sendCloneDeliveriesRecorded", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "transfer.send", "sourceTaskId,taskId,id"},
    {"/api/v2/transfers/outbound-transfers/resume", "KivsTaskService::sendResume", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-transfers/retry", "KivsTaskService::taskRetryRecorded", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", "transfer.retry", "taskId,id"},
    {"/api/v2/transfers/outbound-transfers/search", "KivsTaskService::sendSrh", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-transfers/security-pipeline-skeleton", "KivsTaskService::securityPipelineSkeleton", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/transfers/outbound-transfers/upload-capabilities", "KivsTaskService::uploadCapabilities", nullptr, KivsDrogonApiAuthBearerSession, false, "normal_product_control_api", nullptr, nullptr},
    {"/api/v2/file-access/group-resource/download/authorize", "KivsFileStoreService::groupResourceDownload", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/library-extract/create", "KivsFileStoreService::fileExtractCreate", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/library-extract/download/authorize", "KivsFileStoreService::fileExtractDownload", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/library-upload-sessions/acknowledge-library-upload", "KivsFileStoreService::fileUploadAck", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/library-upload-sessions/cancel-library-upload", "KivsFileStoreService::fileUploadCancel", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", "file.library.upload.cancel", "taskId,fileId,id"},
    {"/api/v2/file-access/library-upload-sessions/create-library-upload-session", "KivsFileStoreService::fileAdd", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", "file.library.upload", "taskId,fileId,id"},
    {"/api/v2/file-access/library-upload-sessions/resume-library-upload", "KivsFileStoreService::fileUploadResume", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/preview/open", "KivsPreviewService::open", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/preview/resource/{previewId}", "KivsPreviewService::resource", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/preview/status", "KivsPreviewService::status", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/task-download/authorize", "KivsTaskDownloadService::taskFileDownloadAuthorize", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/task-download/state", "KivsTaskDownloadService::taskFileDownloadState", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/task-download/operations/create", "KivsTaskDownloadService::taskFileDownloadOperationCreate", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/task-download/operations/state", "KivsTaskDownloadService::taskFileDownloadOperationState", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/task-download/operations/cancel", "KivsTaskDownloadService::taskFileDownloadOperationCancel", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/file-access/task-download/operations/authorize", "KivsTaskDownloadService::taskFileDownloadOperationAuthorize", nullptr, KivsDrogonApiAuthBearerSession, false, "file_access_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/node-transfer-requests/acknowledge", "KivsXferService::xferAckRecorded", nullptr, KivsDrogonApiAuthNodeInternal, false, "node_internal_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/node-directory/search", "KivsOrgService::remoteDirectoryUserSrh", nullptr, KivsDrogonApiAuthNodeInternal, false, "node_internal_control_api", nullptr, nullptr},
    {"/api/v2/nodes-routing/node-transfer-requests/mutate", "KivsXferService::xferReqRecorded", nullptr, KivsDrogonApiAuthNodeInternal, false, "node_internal_control_api", nullptr, nullptr},
    {"/api/v2/supervision/supervision-logs/supervision-log-pull", "KivsSupervisionService::logPull", nullptr, KivsDrogonApiAuthNodeInternal, false, "node_internal_control_api", nullptr, nullptr},
    {"/internal/nginx/v1/auth/file-channel", "nginx:tenant-auth-request", nullptr, KivsDrogonApiAuthInternalSupport, false, "nginx_internal_auth", nullptr, nullptr},
    {"/internal/nginx/v1/auth/node-transfer", "nginx:node-auth-request", nullptr, KivsDrogonApiAuthInternalSupport, false, "nginx_internal_auth", nullptr, nullptr},
    {"/internal/nginx/v1/errors/file-channel", "nginx:error-bridge:file-channel", nullptr, KivsDrogonApiAuthInternalSupport, false, "nginx_error_bridge", nullptr, nullptr},
    {"/internal/nginx/v1/events/task-download-complete", "nginx:event:task-download-complete", nullptr, KivsDrogonApiAuthInternalSupport, false, "nginx_internal_event", nullptr, nullptr},
};

// Routes whose trailing segments vary ("{name}"), by the fixed text before their first variable
// segment: the first such prefix that starts a path decides its row. Taken from the declared paths
// themselves, so a parameterised route is written down once.
struct PrefixForm {
    std::string_view prefix;
    std::string_view declared;
};

const std::vector<PrefixForm> &prefixForms()
{
    static const std::vector<PrefixForm> forms = [] {
        std::vector<PrefixForm> built;
        for (const auto &row : kDeclarations) {
            const std::string_view path(row.path);
            const size_t variable = path.find('{');
            if (variable != std::string_view::npos)
                built.push_back({path.substr(0, variable), path});
        }
        return built;
    }();
    return forms;
}

using DeclarationIndex = std::unordered_map<std::string_view, const KivsDrogonApiDeclaration *>;

const DeclarationIndex &declarationIndex()
{
    // Built once even when several threads look up at the same time; only read afterwards.
    static const DeclarationIndex index = [] {
        DeclarationIndex built;
        for (const auto &row : kDeclarations) {
            if (!built.emplace(row.path, &row).second)
                qFatal("duplicate drogon API declaration path=%s", row.path);
        }
        return built;
    }();
    return index;
}

} // namespace

const KivsDrogonApiDeclaration *kivsDrogonApiDeclarationForPath(std::string_view path)
{
    std::string_view declared = path;
    for (const auto &form : prefixForms()) {
        if (path.substr(0, form.prefix.size()) == form.prefix) {
            declared = form.declared;
            break;
        }
    }
    const DeclarationIndex &index = declarationIndex();
    const auto it = index.find(declared);
    return it == index.end() ? nullptr : it->second;
}

const KivsDrogonApiDeclaration *kivsDrogonApiDeclarationForPath(const char *path)
{
    return kivsDrogonApiDeclarationForPath(std::string_view(path ? path : ""));
}

const KivsDrogonApiDeclaration *kivsDrogonApiDeclarationForPath(const QString &path)
{
    const QByteArray utf8 = path.toUtf8();
    return kivsDrogonApiDeclarationForPath(
        std::string_view(utf8.constData(), static_cast<size_t>(utf8.size())));
}

const char *kivsDrogonApiAuthModeName(int mode)
{
    switch (mode) {
    case KivsDrogonApiAuthPublic:
        return "public";
    case KivsDrogonApiAuthBearerSession:
        return "bearer_session";
    case KivsDrogonApiAuthBearerRbac:
        return "bearer_rbac";
    case KivsDrogonApiAuthNodeInternal:
        return "node_internal";
    case KivsDrogonApiAuthInternalSupport:
        return "internal_support";
    default:
        return "unknown";
    }
}

QStringList kivsDrogonApiActionKeys()
{
    QStringList keys;
    for (const auto &row : kDeclarations) {
        if (row.actionKey && *row.actionKey)
            keys.append(QString::fromUtf8(row.actionKey));
    }
    keys.removeDuplicates();
    std::sort(keys.begin(), keys.end(), [](const QString &a, const QString &b) {
        return a.compare(b, Qt::CaseInsensitive) < 0;
    });
    return keys;
}

const KivsDrogonApiDeclaration *kivsDrogonApiDeclarations(int *count)
{
    if (count)
        *count = static_cast<int>(std::size(kDeclarations));
    return kDeclarations;
}

bool kivsDrogonIsDeclaredApiPrefix(std::string_view path)
{
    return path.starts_with("/api/v2/") || path.starts_with("/api/public/v2/");
}

QString kivsDrogonApiDeclarationError(std::string_view path, int *status)
{
    if (!kivsDrogonIsDeclaredApiPrefix(path) || kivsDrogonApiDeclarationForPath(path))
        return {};
    if (status)
        *status = 404;
    return QStringLiteral("api_not_declared");
}
