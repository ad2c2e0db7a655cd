// The policy view: one file_outbound_policy row as the search and the extract open show it to a
// caller (the public pseudo-user of a link included).
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QVariant>

namespace kivs_file_policy {

// The columns policyRow reads, in its order; every caller selects exactly these.
inline constexpr const char *kPolicyViewColumns =
    "id, policy_id, task_id, file_id, permission_mode, extract_code_hash, extract_code_display, "
    "extract_count_limit, extract_count_used, valid_from, valid_until, recipient_scope, encryption_required, "
    "created_by, created_at, updated_at, revoked_at, approval_status, approval_request_id, approved_at, rejected_at";

// The values of a positioned row selected with kPolicyViewColumns.
QVariantList policyViewValues(const QSqlQuery &q);

// The view of one row (its values in kPolicyViewColumns order) for the caller: the extract code
// only for its creator or an administrator while the policy is not revoked; the files it covers
// (a one-file policy lists that file only) with their per-file download counts.
QJsonObject policyRow(const QVariantList &row, const KivsConfig &config, QSqlDatabase db, const AuthUser &caller);

} // namespace kivs_file_policy
