CREATE TABLE IF NOT EXISTS schema_version (
  version INTEGER PRIMARY KEY,
  applied_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS tenant_corp (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL DEFAULT '',
  status INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS tenant_node_visibility (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  node_id TEXT NOT NULL,
  alias TEXT,
  visible INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(corp_id, node_id)
);

CREATE TABLE IF NOT EXISTS directory_contact (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT,
  tenant_id INTEGER
);

CREATE TABLE IF NOT EXISTS app_user (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  username TEXT NOT NULL,
  display_name TEXT,
  email TEXT,
  mobile TEXT,
  password_hash BLOB,
  salt BLOB,
  algo TEXT NOT NULL DEFAULT 'pbkdf2_sha256',
  iterations INTEGER NOT NULL DEFAULT 0,
  pepper_version INTEGER NOT NULL DEFAULT 1,
  role TEXT NOT NULL DEFAULT 'user',
  status INTEGER NOT NULL DEFAULT 0,
  must_change_password INTEGER NOT NULL DEFAULT 0,
  password_changed_at INTEGER,
  failed_login_count INTEGER NOT NULL DEFAULT 0,
  locked_until INTEGER,
  last_login_at INTEGER,
  credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  enabled_at INTEGER
);

CREATE TABLE IF NOT EXISTS platform_account (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL,
  password_hash BLOB,
  salt BLOB,
  algo TEXT NOT NULL DEFAULT 'pbkdf2_sha256',
  iterations INTEGER NOT NULL DEFAULT 0,
  pepper_version INTEGER NOT NULL DEFAULT 1,
  role TEXT NOT NULL DEFAULT 'admin',
  status INTEGER NOT NULL DEFAULT 0,
  last_login_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS platform_session (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  account_id INTEGER NOT NULL,
  provider TEXT,
  token_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  expires_at INTEGER,
  revoked_at INTEGER
);

CREATE TABLE IF NOT EXISTS auth_session (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  session_id TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  tenant_id INTEGER,
  corp_id TEXT,
  provider TEXT,
  token_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER,
  expires_at INTEGER,
  revoked_at INTEGER,
  credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1)
);

CREATE TABLE IF NOT EXISTS auth_captcha_challenge (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT,
  tenant_id INTEGER,
  challenge_id TEXT NOT NULL,
  prompt TEXT,
  answer_hash TEXT,
  expires_at INTEGER,
  created_at INTEGER NOT NULL,
  consumed_at INTEGER
);

CREATE TABLE IF NOT EXISTS auth_mfa_challenge (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT,
  tenant_id INTEGER,
  challenge_id TEXT NOT NULL,
  user_id INTEGER,
  method TEXT,
  provider_id TEXT,
  mobile TEXT,
  code_hash TEXT,
  expires_at INTEGER,
  attempt_count INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 0,
  source_ip TEXT,
  last_sent_at INTEGER,
  next_resend_at INTEGER,
  credential_version INTEGER NOT NULL DEFAULT 1 CHECK(credential_version >= 1),
  created_at INTEGER NOT NULL,
  consumed_at INTEGER,
  failed_at INTEGER
);

CREATE TABLE IF NOT EXISTS auth_mfa_enrollment (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT,
  tenant_id INTEGER,
  user_id INTEGER,
  enabled INTEGER NOT NULL DEFAULT 0
);

CREATE TABLE IF NOT EXISTS auth_mfa_rate_limit (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  scope TEXT NOT NULL,
  subject TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  request_count INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  UNIQUE(corp_id, scope, subject, window_start)
);

CREATE TABLE IF NOT EXISTS auth_provider_config (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT,
  tenant_id INTEGER
);

CREATE TABLE IF NOT EXISTS auth_external_state (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT,
  tenant_id INTEGER
);

CREATE TABLE IF NOT EXISTS account_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL UNIQUE,
  tenant_id INTEGER,
  password_min_len INTEGER NOT NULL DEFAULT 8,
  password_complexity TEXT NOT NULL DEFAULT 'basic',
  force_initial_password_change INTEGER NOT NULL DEFAULT 0,
  password_max_age_days INTEGER NOT NULL DEFAULT 0,
  failed_login_limit INTEGER NOT NULL DEFAULT 5,
  lockout_seconds INTEGER NOT NULL DEFAULT 900,
  account_valid_days INTEGER NOT NULL DEFAULT 0,
  idle_session_timeout_seconds INTEGER NOT NULL DEFAULT 0,
  inactive_account_days INTEGER NOT NULL DEFAULT 0,
  concurrent_session_limit INTEGER NOT NULL DEFAULT 0,
  captcha_enabled INTEGER NOT NULL DEFAULT 0,
  sms_enabled INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS permission (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  permission_key TEXT NOT NULL UNIQUE,
  name TEXT NOT NULL,
  category TEXT,
  description TEXT,
  assignable_scope TEXT NOT NULL DEFAULT 'tenant' CHECK(assignable_scope IN ('tenant','platform','none')),
  deployment_mode TEXT NOT NULL DEFAULT 'any' CHECK(deployment_mode IN ('any','saas','private')),
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS role (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  role_key TEXT NOT NULL,
  name TEXT NOT NULL,
  scope TEXT NOT NULL DEFAULT 'tenant' CHECK(scope IN ('builtin','platform','tenant','legacy')),
  corp_id TEXT,
  tenant_id INTEGER REFERENCES tenant_corp(id) ON DELETE CASCADE,
  builtin INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  CHECK((scope='tenant' AND tenant_id IS NOT NULL AND corp_id IS NOT NULL) OR (scope!='tenant' AND tenant_id IS NULL))
);

CREATE TABLE IF NOT EXISTS role_permission (
  role_id INTEGER NOT NULL REFERENCES role(id) ON DELETE CASCADE,
  permission_key TEXT NOT NULL REFERENCES permission(permission_key) ON DELETE CASCADE,
  PRIMARY KEY(role_id, permission_key)
);

CREATE TABLE IF NOT EXISTS user_role (
  user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
  role_id INTEGER NOT NULL REFERENCES role(id) ON DELETE CASCADE,
  PRIMARY KEY(user_id, role_id)
);

CREATE TABLE IF NOT EXISTS access_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  policy_id TEXT NOT NULL,
  name TEXT,
  policy_version INTEGER NOT NULL DEFAULT 1 CHECK(policy_version >= 1),
  subject_type TEXT,
  subject_key TEXT,
  action_key TEXT NOT NULL DEFAULT '*',
  source_ip TEXT,
  timezone TEXT NOT NULL DEFAULT 'UTC',
  schedule_json TEXT NOT NULL DEFAULT '{}',
  effect TEXT,
  conditions_json TEXT NOT NULL DEFAULT '{}',
  enabled INTEGER NOT NULL DEFAULT 1,
  priority INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(corp_id, policy_id)
);

CREATE TABLE IF NOT EXISTS route_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT,
  tenant_id INTEGER
);

CREATE TABLE IF NOT EXISTS rate_limit_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  policy_id TEXT NOT NULL,
  name TEXT,
  policy_version INTEGER NOT NULL DEFAULT 1 CHECK(policy_version >= 1),
  direction TEXT,
  subject_type TEXT,
  subject_key TEXT,
  metric TEXT NOT NULL DEFAULT 'bytes' CHECK(metric IN ('requests','bytes')),
  limit_value INTEGER NOT NULL DEFAULT 0 CHECK(limit_value >= 0),
  window_seconds INTEGER NOT NULL DEFAULT 1 CHECK(window_seconds > 0),
  limit_bytes_per_sec INTEGER,
  mode TEXT,
  timezone TEXT NOT NULL DEFAULT 'UTC',
  schedule_json TEXT,
  exception_json TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  priority INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS rate_limit_runtime (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  policy_id TEXT NOT NULL,
  subject_key TEXT NOT NULL,
  window_start INTEGER NOT NULL,
  bytes_used INTEGER NOT NULL DEFAULT 0,
  request_count INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  UNIQUE(corp_id, policy_id, subject_key, window_start)
);

CREATE TABLE IF NOT EXISTS rate_limit_bucket (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
  policy_id TEXT NOT NULL,
  subject_bucket TEXT NOT NULL,
  direction TEXT NOT NULL,
  metric TEXT NOT NULL CHECK(metric IN ('requests','bytes')),
  window_started_at INTEGER NOT NULL,
  consumed INTEGER NOT NULL DEFAULT 0 CHECK(consumed >= 0),
  expires_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, policy_id, subject_bucket, direction, metric, window_started_at)
);

CREATE TABLE IF NOT EXISTS node_peer (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id TEXT NOT NULL UNIQUE,
  api_base TEXT NOT NULL,
  file_base TEXT NOT NULL,
  tls_peer_name TEXT,
  cert_fingerprint TEXT,
  enabled INTEGER NOT NULL DEFAULT 0,
  overseas INTEGER NOT NULL DEFAULT 0 CHECK(overseas IN (0,1)),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS org_department (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  department_id TEXT NOT NULL,
  dept_code TEXT NOT NULL,
  parent_dept_code TEXT,
  name TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  leader_user_id INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
  status INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, department_id),
  UNIQUE(tenant_id, dept_code)
);

CREATE TABLE IF NOT EXISTS user_org_profile (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
  department_id TEXT,
  title_id TEXT,
  title_name TEXT,
  user_level INTEGER NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0,
  status INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, user_id)
);

CREATE TABLE IF NOT EXISTS user_notification_cursor (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
  menu_key TEXT NOT NULL,
  cleared_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, user_id, menu_key)
);

CREATE TABLE IF NOT EXISTS tenant_module_capability (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  module_key TEXT NOT NULL CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive','watermark_preview')),
  enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)),
  config_json TEXT NOT NULL DEFAULT '{}',
  updated_by INTEGER REFERENCES app_user(id),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, module_key)
);

CREATE TABLE IF NOT EXISTS module_provider_config (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  module_key TEXT NOT NULL CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive','watermark_preview')),
  provider_key TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'configured',
  config_summary_json TEXT NOT NULL DEFAULT '{}',
  updated_by INTEGER REFERENCES app_user(id),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, module_key, provider_key)
);

CREATE TABLE IF NOT EXISTS module_health_record (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  module_key TEXT NOT NULL CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive','watermark_preview')),
  provider_key TEXT NOT NULL,
  health_status TEXT NOT NULL,
  reason_code TEXT,
  message TEXT,
  details_json TEXT NOT NULL DEFAULT '{}',
  checked_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  CHECK(health_status IN ('unknown','healthy','degraded','unavailable','disabled','misconfigured'))
);

CREATE TABLE IF NOT EXISTS module_audit_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  module_key TEXT NOT NULL CHECK(module_key IN ('antivirus','quantum_crypto','blockchain_log','archive','watermark_preview')),
  event_type TEXT NOT NULL,
  status TEXT NOT NULL,
  reason_code TEXT,
  actor_user_id INTEGER,
  actor_username TEXT,
  details_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS task (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  local_node TEXT NOT NULL,
  src_node TEXT NOT NULL,
  dst_node TEXT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  task_id TEXT NOT NULL,
  display_no TEXT,
  creator_user_id INTEGER,
  src_user TEXT,
  dst_user TEXT,
  dst_type TEXT,
  dst_address TEXT,
  subject TEXT,
  stage TEXT,
  status TEXT,
  file_cnt INTEGER NOT NULL DEFAULT 0,
  total_size INTEGER NOT NULL DEFAULT 0,
  approval_status TEXT,
  approval_level TEXT,
  approval_payload_json TEXT,
  approval_request_id TEXT,
  approval_submitted_at INTEGER,
  approval_expires_at INTEGER,
  approved_at INTEGER,
  rejected_at INTEGER,
  filing_id TEXT,
  activated_at INTEGER,
  finished_at INTEGER,
  cancelled_at INTEGER,
  error_code TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_retry_at INTEGER,
  xfer_req_at INTEGER,
  xfer_ack_at INTEGER,
  incomplete_upload_days INTEGER NOT NULL DEFAULT 1 CHECK(incomplete_upload_days BETWEEN 1 AND 7),
  pending_approval_file_days INTEGER NOT NULL DEFAULT 7 CHECK(pending_approval_file_days BETWEEN 1 AND 30),
  completed_file_days INTEGER NOT NULL DEFAULT 7 CHECK(completed_file_days BETWEEN 1 AND 30),
  cross_node_capacity_wait_days INTEGER NOT NULL DEFAULT 7 CHECK(cross_node_capacity_wait_days BETWEEN 1 AND 30),
  retention_snapshot_at INTEGER,
  storage_block_code TEXT,
  storage_block_volume_role TEXT,
  storage_required_bytes INTEGER,
  storage_available_bytes INTEGER,
  storage_first_blocked_at INTEGER,
  storage_last_checked_at INTEGER,
  storage_next_retry_at INTEGER,
  storage_wait_deadline_at INTEGER,
  storage_wait_attempt INTEGER NOT NULL DEFAULT 0,
  storage_reservation_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS task_display_seq (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  src_node TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  next_seq INTEGER NOT NULL DEFAULT 1,
  updated_at INTEGER NOT NULL,
  UNIQUE(src_node, tenant_id)
);

CREATE TABLE IF NOT EXISTS task_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_pk INTEGER NOT NULL,
  file_pk INTEGER,
  tenant_id INTEGER,
  task_id TEXT,
  file_id TEXT,
  user_id INTEGER,
  actor_type TEXT,
  actor_id TEXT,
  event_type TEXT NOT NULL,
  from_state TEXT,
  to_state TEXT,
  reason_code TEXT,
  message TEXT,
  details_json TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS task_recipient (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  task_id TEXT NOT NULL,
  username TEXT NOT NULL,
  dst_node TEXT NOT NULL,
  dst_type TEXT NOT NULL DEFAULT 'user',
  dst_address TEXT,
  display_text TEXT,
  department_snapshot TEXT,
  title_snapshot TEXT,
  organization_info_source TEXT NOT NULL DEFAULT 'not_retained',
  ordinal INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  first_downloadable_at INTEGER,
  file_expires_at INTEGER,
  UNIQUE(tenant_id, task_id, username, dst_node)
);

CREATE INDEX IF NOT EXISTS idx_task_recipient_user ON task_recipient(tenant_id, username, dst_node, task_id);

CREATE TABLE IF NOT EXISTS task_file (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE,
  file_id TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256_client TEXT,
  sha256_server TEXT,
  chunk_size INTEGER NOT NULL,
  chunk_cnt INTEGER NOT NULL,
  chunk_fin_cnt INTEGER NOT NULL DEFAULT 0,
  chunk_bitmap BLOB NOT NULL,
  hash_scheme TEXT NOT NULL DEFAULT 'whole-sha256-v0' CHECK(hash_scheme IN ('whole-sha256-v0','chunk-merkle-v1')),
  manifest_state TEXT NOT NULL DEFAULT 'legacy' CHECK(manifest_state IN ('legacy','building','committed','verified')),
  manifest_leaf_count INTEGER NOT NULL DEFAULT 0 CHECK(manifest_leaf_count >= 0),
  merkle_root_client TEXT,
  merkle_root_server TEXT,
  stage TEXT NOT NULL,
  status TEXT NOT NULL,
  finalize_started_at INTEGER,
  error_code TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  finished_at INTEGER,
  content_object_id INTEGER REFERENCES content_object(id),
  incomplete_upload_days INTEGER NOT NULL DEFAULT 1 CHECK(incomplete_upload_days BETWEEN 1 AND 7),
  pending_approval_file_days INTEGER NOT NULL DEFAULT 7 CHECK(pending_approval_file_days BETWEEN 1 AND 30),
  completed_file_days INTEGER NOT NULL DEFAULT 7 CHECK(completed_file_days BETWEEN 1 AND 30),
  retention_snapshot_at INTEGER,
  last_chunk_activity_at INTEGER,
  first_downloadable_at INTEGER,
  expires_at INTEGER,
  finalize_boot_id TEXT,
  finalize_retry_at INTEGER,
  finalize_backoff_sec INTEGER NOT NULL DEFAULT 0 CHECK(finalize_backoff_sec >= 0),
  finalize_deferred_code TEXT,
  UNIQUE(task_pk, file_id)
);

CREATE TABLE IF NOT EXISTS task_file_chunk_hash (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE,
  chunk_idx INTEGER NOT NULL CHECK(chunk_idx >= 0),
  chunk_length INTEGER NOT NULL CHECK(chunk_length >= 0),
  client_sha256 TEXT NOT NULL,
  verified_sha256 TEXT,
  verified_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(file_pk, chunk_idx)
);

CREATE TABLE IF NOT EXISTS task_file_crypto (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  file_pk INTEGER NOT NULL UNIQUE,
  provider TEXT,
  preferred_provider TEXT NOT NULL DEFAULT 'rado',
  actual_provider TEXT NOT NULL DEFAULT 'rado',
  fallback_provider TEXT NOT NULL DEFAULT 'rado',
  fallback_reason TEXT NOT NULL DEFAULT '',
  provider_status TEXT NOT NULL DEFAULT '',
  mode TEXT,
  algorithm TEXT,
  frame_size INTEGER,
  cipher_rel_path TEXT,
  plain_sha256 TEXT,
  cipher_sha256 TEXT,
  wrap_iv BLOB,
  wrapped_key BLOB,
  wrapped_key_mac BLOB,
  local_wrap_node_id TEXT,
  zvl_key_id TEXT,
  zvl_envelope_json TEXT NOT NULL DEFAULT '{}',
  provider_node_id TEXT,
  provider_task_id TEXT,
  provider_file_id TEXT,
  cipher_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS task_security_processing (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE,
  file_pk INTEGER NOT NULL DEFAULT 0,
  step_key TEXT NOT NULL,
  status TEXT NOT NULL,
  provider TEXT,
  reason_code TEXT,
  message TEXT,
  details_json TEXT NOT NULL DEFAULT '{}',
  started_at INTEGER,
  finished_at INTEGER,
  updated_at INTEGER NOT NULL,
  CHECK(step_key IN ('hash','virus','sanitize','crypto','transfer','integrity','ledger','archive')),
  CHECK(status IN ('waiting','active','done','failed','history_pending'))
);

CREATE TABLE IF NOT EXISTS file_security_processing_plan (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_pk INTEGER NOT NULL REFERENCES task(id) ON DELETE CASCADE,
  file_pk INTEGER NOT NULL UNIQUE REFERENCES task_file(id) ON DELETE CASCADE,
  plan_version INTEGER NOT NULL,
  configuration_epoch TEXT NOT NULL,
  configuration_snapshot_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS file_security_processing_plan_stage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plan_pk INTEGER NOT NULL REFERENCES file_security_processing_plan(id) ON DELETE CASCADE,
  step_key TEXT NOT NULL CHECK(step_key IN ('transfer','hash','virus','crypto','integrity','ledger','archive')),
  ordinal INTEGER NOT NULL,
  applicable INTEGER NOT NULL CHECK(applicable IN (0,1)),
  dependencies_json TEXT NOT NULL DEFAULT '[]',
  stage_configuration_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  UNIQUE(plan_pk, step_key),
  UNIQUE(plan_pk, ordinal)
);

CREATE TABLE IF NOT EXISTS task_user_visibility (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  task_pk INTEGER NOT NULL,
  user_id INTEGER NOT NULL,
  side TEXT NOT NULL,
  visible INTEGER NOT NULL DEFAULT 1,
  removed_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(task_pk, user_id, side)
);

CREATE TABLE IF NOT EXISTS xfer_diagnostic (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_pk INTEGER NOT NULL,
  file_pk INTEGER,
  peer_node TEXT,
  worker_state TEXT,
  last_error_code TEXT,
  last_error_at INTEGER,
  retry_count INTEGER NOT NULL DEFAULT 0,
  next_retry_at INTEGER,
  claim_owner TEXT,
  claim_started_at INTEGER,
  claim_expires_at INTEGER,
  claim_attempt_count INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS backend_job (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_id TEXT NOT NULL,
  scope_type TEXT NOT NULL DEFAULT 'tenant',
  scope_key TEXT NOT NULL,
  job_type TEXT NOT NULL,
  tenant_id INTEGER,
  corp_id TEXT,
  idempotency_key TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'queued',
  subject_type TEXT,
  subject_id TEXT,
  payload_json TEXT NOT NULL DEFAULT '{}',
  result_json TEXT,
  content_version TEXT NOT NULL DEFAULT '',
  progress_current INTEGER NOT NULL DEFAULT 0,
  progress_total INTEGER NOT NULL DEFAULT 0,
  progress_mode TEXT NOT NULL DEFAULT 'indeterminate' CHECK(progress_mode IN ('determinate','indeterminate')),
  phase TEXT NOT NULL DEFAULT 'queued',
  reason_code TEXT NOT NULL DEFAULT '',
  failure_retryable INTEGER NOT NULL DEFAULT 0 CHECK(failure_retryable IN (0,1)),
  attempt_count INTEGER NOT NULL DEFAULT 0,
  max_attempts INTEGER NOT NULL DEFAULT 1,
  next_run_at INTEGER,
  claim_owner TEXT,
  claim_token TEXT,
  claim_started_at INTEGER,
  claim_expires_at INTEGER,
  started_at INTEGER,
  finished_at INTEGER,
  last_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  claim_boot_id TEXT,
  UNIQUE(scope_type, scope_key, job_type, idempotency_key)
);

CREATE TABLE IF NOT EXISTS filing_record (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  filing_id TEXT NOT NULL,
  filing_no TEXT,
  receiver_country TEXT,
  receiver_endpoint TEXT,
  traffic_limit INTEGER,
  valid_from INTEGER,
  valid_until INTEGER,
  status TEXT,
  created_by INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS storage_reservation (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  reservation_id TEXT NOT NULL,
  corp_id TEXT,
  tenant_id INTEGER,
  operation_type TEXT,
  owner_type TEXT,
  owner_key TEXT,
  idempotency_key TEXT NOT NULL,
  volume_key TEXT NOT NULL,
  volume_role TEXT NOT NULL,
  granted_bytes INTEGER NOT NULL DEFAULT 0,
  consumed_bytes INTEGER NOT NULL DEFAULT 0,
  reserved_bytes INTEGER NOT NULL DEFAULT 0,
  reserved_inodes INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'active',
  expires_at INTEGER,
  committed_at INTEGER,
  released_at INTEGER,
  release_reason TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, idempotency_key, volume_key, volume_role)
);

CREATE TABLE IF NOT EXISTS storage_volume_state (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  volume_key TEXT NOT NULL UNIQUE,
  volume_role TEXT,
  root_path TEXT,
  device_id TEXT,
  file_system_type TEXT,
  state TEXT,
  bytes_total INTEGER,
  bytes_available INTEGER,
  inodes_available INTEGER,
  stop_line_bytes INTEGER,
  recovery_line_bytes INTEGER,
  reserve_target_bytes INTEGER,
  reserve_allocated_bytes INTEGER,
  reserve_target_inodes INTEGER,
  reserve_allocated_inodes INTEGER,
  state_since INTEGER,
  above_recovery_since INTEGER,
  last_error TEXT,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS tenant_storage_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL UNIQUE,
  quota_bytes INTEGER NOT NULL DEFAULT 1073741824,
  incomplete_upload_days INTEGER NOT NULL DEFAULT 1 CHECK(incomplete_upload_days BETWEEN 1 AND 7),
  pending_approval_file_days INTEGER NOT NULL DEFAULT 7 CHECK(pending_approval_file_days BETWEEN 1 AND 30),
  completed_file_days INTEGER NOT NULL DEFAULT 7 CHECK(completed_file_days BETWEEN 1 AND 30),
  cross_node_capacity_wait_days INTEGER NOT NULL DEFAULT 7 CHECK(cross_node_capacity_wait_days BETWEEN 1 AND 30),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS outbound_draft (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  local_node TEXT NOT NULL,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
  username TEXT NOT NULL,
  draft_id TEXT NOT NULL,
  draft_scope TEXT NOT NULL DEFAULT 'sendAdd',
  values_json TEXT NOT NULL DEFAULT '{}',
  files_json TEXT NOT NULL DEFAULT '[]',
  policy_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, local_node, user_id, draft_scope, draft_id)
);

CREATE TABLE IF NOT EXISTS content_object (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  object_id TEXT NOT NULL,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  node_id TEXT,
  logical_size INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT,
  hash_scheme TEXT,
  origin_kind TEXT,
  origin_key TEXT,
  lineage_key TEXT,
  state TEXT NOT NULL DEFAULT 'active',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS content_artifact (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  artifact_id TEXT NOT NULL,
  content_object_id INTEGER NOT NULL,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  file_pk INTEGER,
  artifact_type TEXT NOT NULL,
  relative_path TEXT NOT NULL DEFAULT '',
  external_path TEXT NOT NULL DEFAULT '',
  volume_role TEXT,
  physical_accounting TEXT NOT NULL DEFAULT 'file',
  physical_size INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT,
  manifest_state TEXT,
  state TEXT NOT NULL,
  sole_retry_source INTEGER NOT NULL DEFAULT 0,
  version INTEGER NOT NULL DEFAULT 1,
  error_code TEXT,
  committed_at INTEGER,
  verified_at INTEGER,
  last_used_at INTEGER,
  deleted_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(content_object_id, artifact_type, relative_path, external_path)
);

CREATE TABLE IF NOT EXISTS content_reference (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  reference_id TEXT NOT NULL,
  content_object_id INTEGER NOT NULL,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  reference_type TEXT NOT NULL,
  reference_key TEXT NOT NULL,
  owner_user_id INTEGER,
  task_pk INTEGER,
  file_pk INTEGER,
  active INTEGER NOT NULL DEFAULT 1,
  expires_at INTEGER,
  revoked_at INTEGER,
  revoke_reason TEXT,
  policy_snapshot_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(content_object_id, reference_type, reference_key)
);

CREATE TABLE IF NOT EXISTS processing_lease (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  lease_id TEXT NOT NULL,
  content_object_id INTEGER NOT NULL,
  artifact_id INTEGER,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  lease_type TEXT NOT NULL,
  owner_type TEXT,
  owner_key TEXT,
  state TEXT NOT NULL DEFAULT 'active',
  heartbeat_at INTEGER,
  expires_at INTEGER,
  released_at INTEGER,
  release_reason TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  boot_id TEXT
);

CREATE TABLE IF NOT EXISTS prepared_file_artifact (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  artifact_id TEXT NOT NULL UNIQUE,
  tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
  corp_id TEXT NOT NULL,
  file_pk INTEGER NOT NULL REFERENCES task_file(id) ON DELETE CASCADE,
  artifact_type TEXT NOT NULL DEFAULT 'decrypted_plain',
  content_version TEXT NOT NULL,
  claim_token TEXT NOT NULL,
  relative_path TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  size INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'ready' CHECK(status IN ('ready','stale')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_accessed_at INTEGER NOT NULL,
  content_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL,
  UNIQUE(file_pk, artifact_type, content_version)
);

CREATE TABLE IF NOT EXISTS file_download_operation (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  operation_id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
  corp_id TEXT NOT NULL,
  node_id TEXT NOT NULL,
  user_id INTEGER NOT NULL REFERENCES app_user(id) ON DELETE CASCADE,
  task_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  platform TEXT NOT NULL CHECK(platform IN ('web','electron')),
  generation INTEGER NOT NULL CHECK(generation > 0),
  state TEXT NOT NULL CHECK(state IN ('checking', 'queued', 'preparing', 'retry_wait', 'ready', 'authorized', 'cancelled', 'failed', 'stale')),
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)),
  terminal INTEGER NOT NULL DEFAULT 0 CHECK(terminal IN (0,1)),
  retryable INTEGER NOT NULL DEFAULT 0 CHECK(retryable IN (0,1)),
  reason_code TEXT NOT NULL DEFAULT '',
  content_version TEXT NOT NULL DEFAULT '',
  shared_job_id TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  cancelled_at INTEGER,
  authorized_at INTEGER,
  finished_at INTEGER,
  UNIQUE(session_id, tenant_id, node_id, task_id, file_id, platform, generation)
);

CREATE TABLE IF NOT EXISTS file_cache_retention_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL UNIQUE,
  tenant_id INTEGER,
  upload_cache_days INTEGER NOT NULL,
  download_cache_days INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS file_library (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  file_id TEXT NOT NULL,
  owner_user_id INTEGER NOT NULL,
  owner_username TEXT NOT NULL,
  name TEXT NOT NULL,
  size INTEGER NOT NULL,
  sha256 TEXT,
  mime_type TEXT,
  storage_backend TEXT NOT NULL DEFAULT 'local',
  storage_key TEXT,
  status TEXT NOT NULL DEFAULT 'ready',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  content_object_id INTEGER REFERENCES content_object(id)
);

CREATE TABLE IF NOT EXISTS file_library_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  tenant_id INTEGER,
  corp_id TEXT,
  file_id TEXT NOT NULL,
  actor_type TEXT,
  actor_id TEXT,
  event_type TEXT NOT NULL,
  from_state TEXT,
  to_state TEXT,
  reason_code TEXT,
  message TEXT,
  details_json TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS file_extract_grant (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  grant_id TEXT NOT NULL,
  policy_id TEXT,
  user_id INTEGER NOT NULL DEFAULT 0,
  task_id TEXT,
  file_id TEXT,
  remaining_count INTEGER NOT NULL DEFAULT 0,
  valid_until INTEGER,
  consumed_at INTEGER,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS file_extract_download_usage (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  policy_id TEXT NOT NULL,
  file_id TEXT NOT NULL,
  used_count INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, policy_id, file_id)
);

CREATE TABLE IF NOT EXISTS file_outbound_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  policy_id TEXT NOT NULL,
  task_id TEXT,
  file_id TEXT,
  permission_mode TEXT,
  extract_code_hash TEXT,
  extract_code_display TEXT,
  extract_count_limit INTEGER NOT NULL DEFAULT 0,
  extract_count_used INTEGER NOT NULL DEFAULT 0,
  valid_from INTEGER,
  valid_until INTEGER,
  recipient_scope TEXT NOT NULL DEFAULT '{}',
  watermark_required INTEGER NOT NULL DEFAULT 0,
  encryption_required INTEGER NOT NULL DEFAULT 0,
  created_by INTEGER,
  approval_status TEXT,
  approval_request_id TEXT,
  approved_at INTEGER,
  rejected_at INTEGER,
  revoked_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, policy_id)
);

CREATE TABLE IF NOT EXISTS file_archive_relation (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT,
  tenant_id INTEGER
);

CREATE TABLE IF NOT EXISTS file_archive_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL UNIQUE,
  tenant_id INTEGER,
  enabled INTEGER NOT NULL DEFAULT 0 CHECK(enabled IN (0,1)),
  archive_local_sends INTEGER NOT NULL DEFAULT 1 CHECK(archive_local_sends IN (0,1)),
  archive_cross_node_sends INTEGER NOT NULL DEFAULT 1 CHECK(archive_cross_node_sends IN (0,1)),
  updated_by INTEGER REFERENCES app_user(id),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS file_archive_record (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  archive_id TEXT NOT NULL,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL,
  file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL,
  task_id TEXT NOT NULL,
  display_no TEXT,
  file_id TEXT NOT NULL,
  file_name TEXT NOT NULL,
  file_size INTEGER NOT NULL DEFAULT 0,
  src_node TEXT NOT NULL,
  dst_node TEXT,
  src_user TEXT,
  dst_user TEXT,
  archive_root TEXT NOT NULL,
  archive_rel_path TEXT,
  source_final_path TEXT,
  source_sha256 TEXT,
  archive_sha256 TEXT,
  capture_rel_path TEXT,
  capture_sha256 TEXT,
  capture_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL,
  archive_artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL,
  captured_at INTEGER,
  recovered_at INTEGER,
  archive_started_at INTEGER,
  status TEXT NOT NULL DEFAULT 'captured',
  error_code TEXT,
  error_message TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  trigger_reason TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived_at INTEGER,
  deleted_at INTEGER,
  deleted_by INTEGER REFERENCES app_user(id),
  delete_reason TEXT,
  CHECK(status IN ('captured','queued','running','success','failed','skipped','deleted')),
  UNIQUE(tenant_id, archive_id),
  UNIQUE(tenant_id, task_id, file_id)
);

CREATE TABLE IF NOT EXISTS antivirus_scan_record (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  target_type TEXT NOT NULL CHECK(target_type IN ('task_file','library_file','approval_material')),
  target_id TEXT NOT NULL,
  task_pk INTEGER REFERENCES task(id) ON DELETE SET NULL,
  file_pk INTEGER REFERENCES task_file(id) ON DELETE SET NULL,
  material_id TEXT,
  storage_key TEXT,
  file_name TEXT,
  file_size INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT,
  status TEXT NOT NULL CHECK(status IN ('pending','scanning','clean','infected','unavailable','timeout','error','skipped')),
  provider TEXT NOT NULL DEFAULT 'clamav',
  signature TEXT,
  reason_code TEXT,
  safe_user_reason TEXT,
  details_json TEXT NOT NULL DEFAULT '{}',
  scan_started_at INTEGER,
  scan_finished_at INTEGER,
  updated_at INTEGER NOT NULL,
  retry_count INTEGER NOT NULL DEFAULT 0,
  scan_mode TEXT,
  engine_version TEXT,
  signature_version TEXT,
  signature_db_updated_at INTEGER,
  policy_fingerprint TEXT,
  executor_node_id TEXT,
  executor_process_id TEXT,
  lease_owner TEXT,
  lease_expires_at INTEGER,
  attempt_no INTEGER NOT NULL DEFAULT 1,
  previous_scan_id INTEGER,
  reused_from_scan_id INTEGER,
  actor_type TEXT,
  actor_id TEXT,
  public_reason_code TEXT,
  admin_reason_code TEXT,
  boot_id TEXT
);

CREATE TABLE IF NOT EXISTS approval_request (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  request_id TEXT NOT NULL,
  approval_type TEXT NOT NULL,
  approval_scenario TEXT,
  target_type TEXT,
  target_id TEXT,
  requester_user_id INTEGER,
  requester_username_snapshot TEXT,
  requester_name_snapshot TEXT,
  requester_display_snapshot TEXT,
  requester_department_snapshot TEXT,
  requester_title_snapshot TEXT,
  requester_organization_info_source TEXT NOT NULL DEFAULT 'not_retained',
  policy_snapshot_json TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  payload_json TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS approval_step (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL,
  level INTEGER NOT NULL DEFAULT 0,
  actor_type TEXT,
  actor_ref TEXT,
  actor_user_id INTEGER,
  actor_username_snapshot TEXT,
  actor_name_snapshot TEXT,
  actor_display_snapshot TEXT,
  actor_department_snapshot TEXT,
  actor_title_snapshot TEXT,
  actor_organization_info_source TEXT NOT NULL DEFAULT 'not_retained',
  status TEXT NOT NULL,
  decided_by INTEGER,
  decided_by_username_snapshot TEXT,
  decided_by_name_snapshot TEXT,
  decided_by_display_snapshot TEXT,
  decided_by_department_snapshot TEXT,
  decided_by_title_snapshot TEXT,
  decided_by_organization_info_source TEXT NOT NULL DEFAULT 'not_retained',
  decided_at INTEGER,
  comment TEXT
);

CREATE TABLE IF NOT EXISTS approval_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  request_id TEXT NOT NULL,
  event_type TEXT NOT NULL,
  actor_user_id INTEGER,
  actor_username_snapshot TEXT,
  actor_name_snapshot TEXT,
  actor_display_snapshot TEXT,
  actor_department_snapshot TEXT,
  actor_title_snapshot TEXT,
  actor_organization_info_source TEXT NOT NULL DEFAULT 'not_retained',
  comment TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS approval_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  policy_id TEXT NOT NULL,
  approval_type TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 0,
  levels_json TEXT NOT NULL DEFAULT '[]',
  options_json TEXT NOT NULL DEFAULT '{}',
  updated_at INTEGER NOT NULL,
  UNIQUE(corp_id, approval_type)
);

CREATE TABLE IF NOT EXISTS approval_material (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL,
  material_id TEXT NOT NULL,
  request_id TEXT,
  approval_type TEXT NOT NULL,
  target_type TEXT NOT NULL,
  target_id TEXT NOT NULL,
  material_kind TEXT NOT NULL CHECK(material_kind IN ('note','attachment')),
  text_value TEXT,
  name TEXT,
  mime_type TEXT,
  size INTEGER NOT NULL DEFAULT 0,
  content_b64 TEXT,
  public_share_visible INTEGER NOT NULL DEFAULT 0 CHECK(public_share_visible IN (0,1)),
  created_by INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  content_object_id INTEGER REFERENCES content_object(id) ON DELETE SET NULL,
  original_size INTEGER NOT NULL DEFAULT 0,
  sha256 TEXT,
  material_expires_at INTEGER,
  content_cleared_at INTEGER,
  content_clear_reason TEXT,
  legal_hold INTEGER NOT NULL DEFAULT 0 CHECK(legal_hold IN (0,1)),
  UNIQUE(tenant_id, material_id)
);

CREATE TABLE IF NOT EXISTS approval_workflow_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL DEFAULT '',
  tenant_id INTEGER,
  policy_id TEXT NOT NULL,
  scope_type TEXT NOT NULL CHECK(scope_type IN ('enterprise','system')),
  scenario_key TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  mandatory INTEGER NOT NULL DEFAULT 0 CHECK(mandatory IN (0,1)),
  levels_json TEXT NOT NULL,
  options_json TEXT NOT NULL DEFAULT '{}',
  updated_by INTEGER,
  updated_at INTEGER NOT NULL,
  UNIQUE(corp_id, scope_type, scenario_key)
);

CREATE TABLE IF NOT EXISTS project_workspace (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  workspace_id TEXT NOT NULL,
  name TEXT NOT NULL,
  description TEXT,
  owner_user_id INTEGER,
  leader_user_id INTEGER,
  status TEXT NOT NULL,
  approved_at INTEGER,
  closed_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS project_workspace_member (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  workspace_id TEXT NOT NULL,
  user_id INTEGER NOT NULL,
  member_role TEXT,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(corp_id, workspace_id, user_id)
);

CREATE TABLE IF NOT EXISTS project_workspace_resource (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  workspace_id TEXT NOT NULL,
  resource_type TEXT NOT NULL,
  task_id TEXT,
  file_id TEXT,
  permission_mode TEXT,
  created_by INTEGER,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  event_type TEXT NOT NULL,
  severity TEXT,
  corp_id TEXT,
  tenant_id INTEGER,
  node_id TEXT,
  user_id INTEGER,
  username TEXT,
  source_ip TEXT,
  task_id TEXT,
  file_id TEXT,
  src_node TEXT,
  dst_node TEXT,
  src_address TEXT,
  dst_address TEXT,
  status TEXT,
  error_code TEXT,
  event_category TEXT NOT NULL DEFAULT 'system' CHECK(event_category IN ('system','transfer')),
  sensitivity_level TEXT NOT NULL DEFAULT 'normal' CHECK(sensitivity_level IN ('normal','sensitive','restricted')),
  action_key TEXT,
  target_fingerprint TEXT,
  request_identity TEXT,
  details_json TEXT,
  created_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_export_job (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL UNIQUE,
  tenant_id INTEGER,
  enabled INTEGER NOT NULL DEFAULT 0,
  export_dir TEXT,
  interval_seconds INTEGER,
  last_export_at INTEGER,
  last_status TEXT,
  last_file TEXT,
  last_error TEXT,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS log_export_job (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL UNIQUE,
  tenant_id INTEGER,
  enabled INTEGER NOT NULL DEFAULT 0,
  export_dir TEXT,
  interval_seconds INTEGER,
  last_export_at INTEGER,
  last_status TEXT,
  last_file TEXT,
  last_error TEXT,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_retention_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER,
  category TEXT NOT NULL,
  severity TEXT NOT NULL DEFAULT '*',
  sensitivity_level TEXT NOT NULL DEFAULT '*',
  retention_days INTEGER NOT NULL DEFAULT 365,
  legal_hold INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL,
  UNIQUE(corp_id, category, severity, sensitivity_level)
);

CREATE TABLE IF NOT EXISTS audit_alert_policy (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
  rule_key TEXT NOT NULL CHECK(rule_key IN ('login_origin_changed','repeated_operation')),
  enabled INTEGER NOT NULL DEFAULT 1 CHECK(enabled IN (0,1)),
  lookback_seconds INTEGER NOT NULL DEFAULT 2592000 CHECK(lookback_seconds BETWEEN 86400 AND 31536000),
  threshold INTEGER NOT NULL DEFAULT 5 CHECK(threshold BETWEEN 2 AND 100),
  window_seconds INTEGER NOT NULL DEFAULT 60 CHECK(window_seconds BETWEEN 10 AND 3600),
  cooldown_seconds INTEGER NOT NULL CHECK(cooldown_seconds BETWEEN 60 AND 604800),
  updated_by INTEGER REFERENCES app_user(id),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, rule_key)
);

CREATE TABLE IF NOT EXISTS audit_alert_event (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  alert_id TEXT NOT NULL UNIQUE,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
  rule_key TEXT NOT NULL CHECK(rule_key IN ('login_origin_changed','repeated_operation')),
  user_id INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
  username TEXT,
  action_key TEXT,
  target_fingerprint TEXT,
  previous_source_network TEXT,
  source_network TEXT,
  occurrence_count INTEGER NOT NULL DEFAULT 1 CHECK(occurrence_count >= 1),
  first_seen_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  cooldown_until INTEGER NOT NULL,
  last_audit_event_id INTEGER REFERENCES audit_event(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_alert_state (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
  rule_key TEXT NOT NULL CHECK(rule_key IN ('login_origin_changed','repeated_operation')),
  subject_key TEXT NOT NULL,
  window_started_at INTEGER NOT NULL,
  occurrence_count INTEGER NOT NULL DEFAULT 0 CHECK(occurrence_count >= 0),
  first_seen_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL,
  cooldown_until INTEGER NOT NULL DEFAULT 0,
  last_alert_event_id INTEGER REFERENCES audit_alert_event(id) ON DELETE SET NULL,
  context_json TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(tenant_id, rule_key, subject_key)
);

CREATE TABLE IF NOT EXISTS audit_alert_cursor (
  worker_key TEXT PRIMARY KEY,
  last_audit_event_id INTEGER NOT NULL DEFAULT 0,
  last_run_at INTEGER,
  last_error TEXT,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_legal_hold (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  hold_id TEXT NOT NULL UNIQUE,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
  category TEXT NOT NULL DEFAULT '*',
  severity TEXT NOT NULL DEFAULT '*',
  sensitivity_level TEXT NOT NULL DEFAULT '*',
  criteria_json TEXT NOT NULL DEFAULT '{}',
  reason TEXT NOT NULL,
  active INTEGER NOT NULL DEFAULT 1 CHECK(active IN (0,1)),
  created_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
  released_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  released_at INTEGER,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS audit_retention_run (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL UNIQUE,
  corp_id TEXT NOT NULL,
  tenant_id INTEGER NOT NULL REFERENCES tenant_corp(id) ON DELETE CASCADE,
  origin TEXT NOT NULL CHECK(origin IN ('manual','background')),
  state TEXT NOT NULL CHECK(state IN ('building','ready','executing','completed','failed')),
  high_water_event_id INTEGER NOT NULL DEFAULT 0,
  cursor_event_id INTEGER NOT NULL DEFAULT 0,
  cursor_alert_event_id INTEGER NOT NULL DEFAULT 0,
  candidate_count INTEGER NOT NULL DEFAULT 0,
  candidate_bytes INTEGER NOT NULL DEFAULT 0,
  protected_count INTEGER NOT NULL DEFAULT 0,
  protected_bytes INTEGER NOT NULL DEFAULT 0,
  earliest_expiry_at INTEGER,
  deleted_count INTEGER NOT NULL DEFAULT 0,
  failure_code TEXT,
  created_by INTEGER REFERENCES app_user(id) ON DELETE SET NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  completed_at INTEGER
);

CREATE TABLE IF NOT EXISTS audit_retention_cursor (
  tenant_id INTEGER PRIMARY KEY REFERENCES tenant_corp(id) ON DELETE CASCADE,
  corp_id TEXT NOT NULL,
  last_event_id INTEGER NOT NULL DEFAULT 0,
  last_alert_event_id INTEGER NOT NULL DEFAULT 0,
  last_run_at INTEGER,
  last_status TEXT,
  last_error TEXT,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS maintenance_cleanup_run (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL,
  job_key TEXT NOT NULL DEFAULT 'content_lifecycle',
  corp_id TEXT NOT NULL DEFAULT '',
  tenant_id INTEGER NOT NULL DEFAULT 0 CHECK(tenant_id >= 0),
  mode TEXT,
  status TEXT,
  cursor_before TEXT,
  cursor_after TEXT,
  pages_scanned INTEGER NOT NULL DEFAULT 0,
  rows_scanned INTEGER NOT NULL DEFAULT 0,
  candidate_count INTEGER NOT NULL DEFAULT 0,
  candidate_bytes INTEGER NOT NULL DEFAULT 0,
  protected_count INTEGER NOT NULL DEFAULT 0,
  protected_bytes INTEGER NOT NULL DEFAULT 0,
  released_bytes INTEGER NOT NULL DEFAULT 0,
  protected_reasons_json TEXT,
  error_code TEXT,
  finished_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS maintenance_cleanup_item (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  run_id TEXT NOT NULL,
  artifact_id INTEGER NOT NULL,
  artifact_version INTEGER,
  eligible INTEGER NOT NULL DEFAULT 0,
  artifact_type TEXT,
  candidate_bytes INTEGER NOT NULL DEFAULT 0,
  protected_reasons_json TEXT,
  reclaim_action TEXT,
  execution_status TEXT,
  execution_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(run_id, artifact_id)
);

CREATE TABLE IF NOT EXISTS maintenance_scan_cursor (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  job_key TEXT NOT NULL UNIQUE,
  task_pk INTEGER,
  file_pk INTEGER,
  artifact_id INTEGER,
  wrapped_count INTEGER NOT NULL DEFAULT 0,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS maintenance_cleanup_plan (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plan_id TEXT NOT NULL UNIQUE,
  job_key TEXT NOT NULL,
  corp_id TEXT NOT NULL DEFAULT '',
  tenant_id INTEGER NOT NULL DEFAULT 0 CHECK(tenant_id >= 0),
  origin TEXT NOT NULL CHECK(origin IN ('manual','background')),
  state TEXT NOT NULL CHECK(state IN ('building','ready','executing','completed','completed_with_failures','failed','superseded')),
  artifact_high_water_id INTEGER NOT NULL DEFAULT 0,
  scan_cursor_artifact_id INTEGER NOT NULL DEFAULT 0,
  execution_cursor_item_id INTEGER NOT NULL DEFAULT 0,
  rows_scanned INTEGER NOT NULL DEFAULT 0,
  candidate_count INTEGER NOT NULL DEFAULT 0,
  candidate_bytes INTEGER NOT NULL DEFAULT 0,
  protected_count INTEGER NOT NULL DEFAULT 0,
  protected_bytes INTEGER NOT NULL DEFAULT 0,
  untracked_protected_bytes INTEGER NOT NULL DEFAULT 0,
  released_count INTEGER NOT NULL DEFAULT 0,
  released_bytes INTEGER NOT NULL DEFAULT 0,
  stale_count INTEGER NOT NULL DEFAULT 0,
  failed_count INTEGER NOT NULL DEFAULT 0,
  candidate_digest TEXT NOT NULL DEFAULT '',
  protected_reasons_json TEXT NOT NULL DEFAULT '{}',
  actor TEXT NOT NULL DEFAULT '',
  error_code TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  ready_at INTEGER,
  started_at INTEGER,
  finished_at INTEGER
);

CREATE TABLE IF NOT EXISTS maintenance_cleanup_plan_item (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  plan_id TEXT NOT NULL REFERENCES maintenance_cleanup_plan(plan_id) ON DELETE CASCADE,
  artifact_id INTEGER NOT NULL REFERENCES content_artifact(id) ON DELETE RESTRICT,
  artifact_version INTEGER NOT NULL,
  artifact_type TEXT NOT NULL,
  locator_digest TEXT NOT NULL,
  candidate_bytes INTEGER NOT NULL DEFAULT 0,
  eligible INTEGER NOT NULL CHECK(eligible IN (0,1)),
  protected_reasons_json TEXT NOT NULL DEFAULT '[]',
  reclaim_action TEXT NOT NULL,
  execution_status TEXT NOT NULL DEFAULT 'pending' CHECK(execution_status IN ('pending','released','protected','stale','failed')),
  execution_error TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(plan_id, artifact_id)
);

CREATE TABLE IF NOT EXISTS storage_inventory_scan (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_id TEXT NOT NULL UNIQUE,
  job_key TEXT NOT NULL,
  corp_id TEXT NOT NULL DEFAULT '',
  tenant_id INTEGER,
  state TEXT NOT NULL CHECK(state IN ('reconciling','ready','failed','paused')),
  generation INTEGER NOT NULL DEFAULT 1,
  data_cursor TEXT NOT NULL DEFAULT '',
  archive_cursor TEXT NOT NULL DEFAULT '',
  rows_scanned INTEGER NOT NULL DEFAULT 0,
  tracked_bytes INTEGER NOT NULL DEFAULT 0,
  untracked_protected_bytes INTEGER NOT NULL DEFAULT 0,
  conflict_bytes INTEGER NOT NULL DEFAULT 0,
  error_code TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  finished_at INTEGER
);

CREATE TABLE IF NOT EXISTS storage_inventory_entry (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  scan_id TEXT NOT NULL REFERENCES storage_inventory_scan(scan_id) ON DELETE CASCADE,
  corp_id TEXT NOT NULL DEFAULT '',
  tenant_id INTEGER REFERENCES tenant_corp(id) ON DELETE CASCADE,
  volume_role TEXT NOT NULL CHECK(volume_role IN ('data','archive','database','logs','temporary','unknown')),
  relative_locator TEXT NOT NULL,
  locator_digest TEXT NOT NULL,
  artifact_id INTEGER REFERENCES content_artifact(id) ON DELETE SET NULL,
  classification TEXT NOT NULL CHECK(classification IN ('tracked','untracked_protected','conflict')),
  physical_size INTEGER NOT NULL DEFAULT 0 CHECK(physical_size >= 0),
  file_count INTEGER NOT NULL DEFAULT 1 CHECK(file_count >= 0),
  exists_now INTEGER NOT NULL DEFAULT 1 CHECK(exists_now IN (0,1)),
  protected_reason TEXT,
  observed_mtime INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  resolved_at INTEGER,
  UNIQUE(scan_id, volume_role, relative_locator)
);

CREATE TABLE IF NOT EXISTS supervision_node (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  node_id TEXT NOT NULL,
  node_type TEXT NOT NULL,
  parent_node_id TEXT,
  corp_id TEXT,
  display_name TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE IF NOT EXISTS supervision_sync_status (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  child_node_id TEXT NOT NULL,
  child_node_type TEXT NOT NULL,
  scope_corp_id TEXT NOT NULL DEFAULT '',
  last_watermark INTEGER,
  last_attempt_at INTEGER,
  last_success_at INTEGER,
  last_failure_at INTEGER,
  last_error TEXT,
  retry_count INTEGER NOT NULL DEFAULT 0,
  stale INTEGER NOT NULL DEFAULT 0,
  enabled INTEGER NOT NULL DEFAULT 1,
  last_sync_from INTEGER,
  last_sync_to INTEGER,
  last_row_count INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  catch_up_point INTEGER,
  UNIQUE(child_node_id, child_node_type, scope_corp_id)
);

CREATE TABLE IF NOT EXISTS supervision_log_cache (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_park_node_id TEXT,
  source_park_name TEXT,
  source_enterprise_node_id TEXT NOT NULL,
  source_enterprise_name TEXT,
  corp_id TEXT NOT NULL,
  source_task_id TEXT NOT NULL,
  display_no TEXT,
  stage TEXT,
  status TEXT,
  src_node TEXT,
  dst_node TEXT,
  src_user TEXT,
  dst_user TEXT,
  dst_type TEXT,
  src_address TEXT,
  dst_address TEXT,
  receiver_party TEXT,
  subject TEXT,
  file_cnt INTEGER,
  total_size INTEGER,
  raw_json TEXT,
  first_seen_at INTEGER,
  last_seen_at INTEGER,
  last_pulled_at INTEGER,
  finished_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE(source_enterprise_node_id, corp_id, source_task_id)
);

CREATE TABLE IF NOT EXISTS supervision_log_file_cache (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  task_cache_id INTEGER NOT NULL,
  source_enterprise_node_id TEXT,
  corp_id TEXT,
  source_task_id TEXT,
  source_file_id TEXT,
  name TEXT,
  size INTEGER,
  chunk_size INTEGER,
  chunk_cnt INTEGER,
  chunk_fin_cnt INTEGER,
  stage TEXT,
  status TEXT,
  sha256_hex TEXT,
  hash_base58 TEXT,
  raw_json TEXT,
  finished_at INTEGER,
  last_pulled_at INTEGER,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE UNIQUE INDEX IF NOT EXISTS ux_supervision_node_node ON supervision_node(node_id);
CREATE INDEX IF NOT EXISTS idx_supervision_log_file_cache_task ON supervision_log_file_cache(task_cache_id, id);
CREATE INDEX IF NOT EXISTS idx_file_cache_retention_tenant ON file_cache_retention_policy(tenant_id);
CREATE INDEX IF NOT EXISTS idx_outbound_draft_owner ON outbound_draft(tenant_id, local_node, user_id, draft_scope, updated_at);
CREATE UNIQUE INDEX IF NOT EXISTS ux_task_security_processing_step ON task_security_processing(task_pk, file_pk, step_key);
CREATE INDEX IF NOT EXISTS idx_task_security_processing_task ON task_security_processing(task_pk, updated_at);
CREATE INDEX IF NOT EXISTS idx_org_department_parent ON org_department(tenant_id, parent_dept_code, sort_order);
CREATE INDEX IF NOT EXISTS idx_org_department_leader ON org_department(tenant_id, leader_user_id);
CREATE INDEX IF NOT EXISTS idx_user_org_profile_department ON user_org_profile(tenant_id, department_id, status, sort_order);
CREATE INDEX IF NOT EXISTS idx_approval_material_request ON approval_material(tenant_id, request_id, material_kind, id);
CREATE INDEX IF NOT EXISTS idx_approval_material_target ON approval_material(tenant_id, target_type, target_id, material_kind, id);
CREATE INDEX IF NOT EXISTS idx_approval_request_scenario ON approval_request(corp_id, approval_scenario, status);
CREATE INDEX IF NOT EXISTS idx_approval_workflow_policy_lookup ON approval_workflow_policy(corp_id, scope_type, scenario_key, enabled);
CREATE INDEX IF NOT EXISTS idx_file_archive_policy_tenant ON file_archive_policy(tenant_id);
CREATE INDEX IF NOT EXISTS idx_file_archive_record_task ON file_archive_record(tenant_id, task_id, file_id);
CREATE INDEX IF NOT EXISTS idx_file_archive_record_status ON file_archive_record(tenant_id, status, updated_at);
CREATE INDEX IF NOT EXISTS idx_antivirus_scan_status ON antivirus_scan_record(tenant_id, status, updated_at);
CREATE INDEX IF NOT EXISTS idx_antivirus_scan_storage ON antivirus_scan_record(tenant_id, storage_key);
CREATE INDEX IF NOT EXISTS idx_antivirus_scan_task_file ON antivirus_scan_record(tenant_id, task_pk, file_pk);
CREATE INDEX IF NOT EXISTS idx_antivirus_scan_material ON antivirus_scan_record(tenant_id, material_id);
CREATE INDEX IF NOT EXISTS idx_antivirus_scan_target_attempt ON antivirus_scan_record(tenant_id, target_type, target_id, attempt_no DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_antivirus_scan_node_status ON antivirus_scan_record(tenant_id, executor_node_id, status, updated_at);
CREATE INDEX IF NOT EXISTS idx_antivirus_scan_lease ON antivirus_scan_record(tenant_id, target_type, target_id, lease_expires_at);
CREATE INDEX IF NOT EXISTS idx_antivirus_scan_verdict ON antivirus_scan_record(tenant_id, status, sha256, file_size);
CREATE UNIQUE INDEX IF NOT EXISTS ux_antivirus_scan_active_content ON antivirus_scan_record(tenant_id, target_type, target_id, file_size, COALESCE(sha256, ''), COALESCE(policy_fingerprint, '')) WHERE status IN ('pending','scanning');
CREATE INDEX IF NOT EXISTS idx_file_extract_download_usage_policy ON file_extract_download_usage(tenant_id, policy_id);
CREATE INDEX IF NOT EXISTS idx_approval_step_actor_user_pending ON approval_step(actor_user_id, status, request_id);
CREATE INDEX IF NOT EXISTS idx_user_notification_cursor_owner ON user_notification_cursor(tenant_id, user_id, menu_key);
CREATE INDEX IF NOT EXISTS idx_notification_task_send ON task(tenant_id, creator_user_id, updated_at, dst_type, approval_status, status);
CREATE INDEX IF NOT EXISTS idx_notification_task_receive ON task(tenant_id, dst_user, updated_at, dst_type, approval_status, status);
CREATE INDEX IF NOT EXISTS idx_notification_task_file_status ON task_file(task_pk, status, error_code, chunk_cnt, chunk_fin_cnt);
CREATE INDEX IF NOT EXISTS idx_notification_file_library_owner ON file_library(tenant_id, owner_user_id, updated_at, status);
CREATE INDEX IF NOT EXISTS idx_notification_file_outbound_owner ON file_outbound_policy(tenant_id, created_by, updated_at);
CREATE INDEX IF NOT EXISTS idx_notification_workspace_owner ON project_workspace(tenant_id, owner_user_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_notification_workspace_member ON project_workspace_member(tenant_id, user_id, workspace_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_notification_approval_request_status ON approval_request(tenant_id, status, updated_at, request_id);
CREATE INDEX IF NOT EXISTS idx_notification_approval_step_actor ON approval_step(actor_user_id, status, request_id);
CREATE INDEX IF NOT EXISTS idx_task_file_crypto_provider ON task_file_crypto(actual_provider, provider_status, updated_at);
CREATE INDEX IF NOT EXISTS idx_tenant_module_capability_corp ON tenant_module_capability(corp_id, module_key);
CREATE INDEX IF NOT EXISTS idx_module_provider_config_lookup ON module_provider_config(tenant_id, module_key, status);
CREATE INDEX IF NOT EXISTS idx_module_health_latest ON module_health_record(tenant_id, module_key, checked_at DESC);
CREATE INDEX IF NOT EXISTS idx_module_audit_event_lookup ON module_audit_event(tenant_id, module_key, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_backend_job_content_version ON backend_job(job_type, subject_type, subject_id, content_version);
CREATE INDEX IF NOT EXISTS idx_prepared_file_artifact_current ON prepared_file_artifact(file_pk, artifact_type, content_version, status);
CREATE INDEX IF NOT EXISTS idx_prepared_file_artifact_retention ON prepared_file_artifact(status, last_accessed_at);
CREATE UNIQUE INDEX IF NOT EXISTS ux_file_download_operation_active ON file_download_operation(session_id, tenant_id, node_id, task_id, file_id, platform) WHERE active=1;
CREATE INDEX IF NOT EXISTS idx_file_download_operation_owner ON file_download_operation(tenant_id, user_id, session_id, updated_at);
CREATE INDEX IF NOT EXISTS idx_file_download_operation_retention ON file_download_operation(active, updated_at);
CREATE INDEX IF NOT EXISTS idx_file_security_plan_task ON file_security_processing_plan(task_pk, file_pk);
CREATE INDEX IF NOT EXISTS idx_file_security_plan_stage_plan ON file_security_processing_plan_stage(plan_pk, ordinal);
CREATE INDEX IF NOT EXISTS idx_task_tenant_display_no ON task(src_node, tenant_id, display_no);
CREATE INDEX IF NOT EXISTS idx_task_file_chunk_hash_file ON task_file_chunk_hash(file_pk, chunk_idx);
CREATE INDEX IF NOT EXISTS idx_task_file_finalize_deferred ON task_file(finalize_deferred_code) WHERE finalize_deferred_code IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS ux_file_library_tenant_file_id ON file_library(tenant_id, file_id);
CREATE INDEX IF NOT EXISTS idx_file_library_owner ON file_library(corp_id, owner_user_id, created_at);
CREATE INDEX IF NOT EXISTS idx_file_library_hash ON file_library(corp_id, sha256);
CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_run_job_created ON maintenance_cleanup_run(job_key, created_at DESC, id DESC);
CREATE UNIQUE INDEX IF NOT EXISTS ux_maintenance_cleanup_plan_active ON maintenance_cleanup_plan(job_key) WHERE state IN ('building','ready','executing');
CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_plan_scope ON maintenance_cleanup_plan(tenant_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_maintenance_cleanup_plan_item_execute ON maintenance_cleanup_plan_item(plan_id, eligible, execution_status, id);
CREATE INDEX IF NOT EXISTS idx_storage_inventory_scan_scope ON storage_inventory_scan(tenant_id, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_storage_inventory_entry_scope ON storage_inventory_entry(tenant_id, classification, exists_now, id);
CREATE INDEX IF NOT EXISTS idx_storage_inventory_entry_artifact ON storage_inventory_entry(artifact_id, exists_now);
CREATE INDEX IF NOT EXISTS idx_task_approval_expiry ON task(approval_status, approval_expires_at, id);
CREATE INDEX IF NOT EXISTS idx_audit_event_category_time ON audit_event(tenant_id, event_category, created_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_audit_event_request_identity ON audit_event(tenant_id, request_identity, action_key);
CREATE INDEX IF NOT EXISTS idx_audit_event_type_time ON audit_event(tenant_id, event_category, event_type, created_at, id);
DROP INDEX IF EXISTS idx_audit_event_severity_time;
CREATE INDEX IF NOT EXISTS idx_audit_event_category_severity_time ON audit_event(tenant_id, event_category, severity, created_at, id);
CREATE INDEX IF NOT EXISTS idx_audit_alert_policy_corp ON audit_alert_policy(corp_id, rule_key);
CREATE INDEX IF NOT EXISTS idx_audit_alert_event_scope ON audit_alert_event(tenant_id, last_seen_at DESC, id DESC);
CREATE INDEX IF NOT EXISTS idx_audit_alert_event_rule ON audit_alert_event(tenant_id, rule_key, last_seen_at DESC);
CREATE INDEX IF NOT EXISTS idx_audit_alert_state_window ON audit_alert_state(tenant_id, rule_key, window_started_at);
CREATE UNIQUE INDEX IF NOT EXISTS ux_role_scoped_key ON role(scope, tenant_id, role_key) WHERE tenant_id IS NOT NULL;
CREATE UNIQUE INDEX IF NOT EXISTS ux_role_global_key ON role(scope, role_key) WHERE tenant_id IS NULL;
CREATE INDEX IF NOT EXISTS idx_role_tenant_status ON role(tenant_id, status, role_key);
CREATE INDEX IF NOT EXISTS idx_user_role_role ON user_role(role_id);
CREATE INDEX IF NOT EXISTS idx_rate_limit_bucket_expiry ON rate_limit_bucket(expires_at, id);
CREATE INDEX IF NOT EXISTS idx_audit_legal_hold_scope ON audit_legal_hold(tenant_id, active, category, severity, sensitivity_level, id);
CREATE INDEX IF NOT EXISTS idx_audit_retention_run_scope ON audit_retention_run(tenant_id, state, created_at DESC, id DESC);

DELETE FROM xfer_diagnostic WHERE id NOT IN (SELECT MAX(id) FROM xfer_diagnostic GROUP BY task_pk, COALESCE(file_pk, -1));
CREATE UNIQUE INDEX IF NOT EXISTS ux_xfer_diagnostic_unit ON xfer_diagnostic(task_pk, COALESCE(file_pk, -1));

CREATE INDEX IF NOT EXISTS idx_auth_session_token_hash ON auth_session(token_hash);
CREATE INDEX IF NOT EXISTS idx_platform_session_token_hash ON platform_session(token_hash);
CREATE INDEX IF NOT EXISTS idx_task_task_id ON task(task_id);
CREATE INDEX IF NOT EXISTS idx_backend_job_job_id ON backend_job(job_id);
CREATE INDEX IF NOT EXISTS idx_backend_job_due ON backend_job(job_type, status, next_run_at);
CREATE INDEX IF NOT EXISTS idx_xfer_diagnostic_claim ON xfer_diagnostic(worker_state, claim_expires_at);
CREATE INDEX IF NOT EXISTS idx_processing_lease_lease_id ON processing_lease(lease_id);
CREATE INDEX IF NOT EXISTS idx_processing_lease_artifact ON processing_lease(artifact_id, state, expires_at);
CREATE INDEX IF NOT EXISTS idx_processing_lease_object ON processing_lease(content_object_id, state, expires_at);
CREATE INDEX IF NOT EXISTS idx_app_user_tenant_username ON app_user(tenant_id, username);
CREATE INDEX IF NOT EXISTS idx_storage_reservation_volume_state ON storage_reservation(volume_key, state, expires_at);
CREATE INDEX IF NOT EXISTS idx_storage_reservation_reservation_id ON storage_reservation(reservation_id);
CREATE INDEX IF NOT EXISTS idx_access_policy_tenant_enabled ON access_policy(tenant_id, enabled, priority);
CREATE INDEX IF NOT EXISTS idx_rate_limit_policy_tenant_enabled ON rate_limit_policy(tenant_id, enabled, priority);
CREATE INDEX IF NOT EXISTS idx_content_reference_holder ON content_reference(tenant_id, reference_type, reference_key);
CREATE INDEX IF NOT EXISTS idx_content_artifact_file ON content_artifact(file_pk, artifact_type);
CREATE INDEX IF NOT EXISTS idx_content_artifact_tenant ON content_artifact(tenant_id, state);
CREATE INDEX IF NOT EXISTS idx_content_artifact_tenant_id ON content_artifact(tenant_id, id);
CREATE INDEX IF NOT EXISTS idx_content_artifact_type_state ON content_artifact(artifact_type, state);
CREATE INDEX IF NOT EXISTS idx_antivirus_scan_record_file ON antivirus_scan_record(file_pk, id);
CREATE INDEX IF NOT EXISTS idx_task_open ON task(id) WHERE status NOT IN ('F','C');
CREATE INDEX IF NOT EXISTS idx_notification_task_recipient ON task_recipient(tenant_id, username, dst_node, task_pk);
CREATE INDEX IF NOT EXISTS idx_notification_approval_step_request ON approval_step(request_id, status, decided_by);
CREATE INDEX IF NOT EXISTS idx_audit_alert_event_high_water ON audit_alert_event(tenant_id, last_audit_event_id);
CREATE INDEX IF NOT EXISTS idx_content_reference_file ON content_reference(file_pk, reference_type, active);
CREATE INDEX IF NOT EXISTS idx_content_reference_task ON content_reference(task_pk, reference_type, active);
CREATE INDEX IF NOT EXISTS idx_task_recipient_task ON task_recipient(task_pk, ordinal, id);
CREATE INDEX IF NOT EXISTS idx_file_archive_record_file ON file_archive_record(file_pk);
CREATE INDEX IF NOT EXISTS idx_file_archive_record_archive_artifact ON file_archive_record(archive_artifact_id);
CREATE INDEX IF NOT EXISTS idx_file_archive_record_capture_artifact ON file_archive_record(capture_artifact_id);
CREATE INDEX IF NOT EXISTS idx_approval_material_content_object ON approval_material(content_object_id);
