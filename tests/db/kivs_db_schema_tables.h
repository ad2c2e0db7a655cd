// The tables of schema version 84, as the schema index lists them.
#pragma once

namespace kivstest {

// This list is the expected side of the schema file test, which loads it into a set and compares
// it in both directions with the tables SQLite reports after running the file. A table added to or
// dropped from the schema file must change here as well, together with the count of 97 that the
// test asserts. The two groups, 40 names and then 57, only record where a table is defined; the
// test does not treat them differently, and order does not matter. Each name must appear once,
// since a duplicate would shrink the set below the count.
inline const char *const kVersion81Tables[] = {
    // defined by migration steps
    "antivirus_scan_record", "approval_material", "approval_workflow_policy", "audit_alert_cursor",
    "audit_alert_event", "audit_alert_policy", "audit_alert_state", "audit_legal_hold", "audit_retention_cursor",
    "audit_retention_run", "file_archive_policy", "file_archive_record", "file_cache_retention_policy",
    "file_download_operation", "file_extract_download_usage", "file_library", "file_security_processing_plan",
    "file_security_processing_plan_stage", "maintenance_cleanup_plan", "maintenance_cleanup_plan_item",
    "module_audit_event", "module_health_record", "module_provider_config", "tenant_module_capability",
    "node_peer", "org_department", "user_org_profile", "outbound_draft", "prepared_file_artifact",
    "rate_limit_bucket", "role", "role_permission", "user_role", "storage_inventory_entry",
    "storage_inventory_scan", "task_file", "task_file_chunk_hash", "task_recipient", "task_security_processing",
    "user_notification_cursor",
    // defined only by the schema file
    "access_policy", "rate_limit_policy", "rate_limit_runtime", "route_policy", "account_policy", "app_user",
    "auth_captcha_challenge", "auth_external_state", "auth_mfa_challenge", "auth_mfa_enrollment",
    "auth_mfa_rate_limit", "auth_provider_config", "auth_session", "permission", "platform_account",
    "platform_session", "directory_contact", "tenant_corp", "tenant_node_visibility", "schema_version", "task",
    "task_event", "storage_reservation", "storage_volume_state", "task_display_seq", "task_file_crypto",
    "filing_record", "task_user_visibility", "tenant_storage_policy", "backend_job", "xfer_diagnostic",
    "content_object", "content_artifact", "content_reference", "processing_lease", "file_extract_grant",
    "file_library_event", "file_outbound_policy", "file_archive_relation", "approval_event", "approval_policy",
    "approval_request", "approval_step", "project_workspace", "project_workspace_member",
    "project_workspace_resource", "audit_event", "audit_export_job", "audit_retention_policy", "log_export_job",
    "maintenance_cleanup_item", "maintenance_cleanup_run", "maintenance_scan_cursor", "supervision_log_cache",
    "supervision_log_file_cache", "supervision_node", "supervision_sync_status"};

} // namespace kivstest
