// Setting, updating and revoking outbound file-access policies of task files.
#include "filepolicy/kivs_file_policy.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_task_state.h"
#include "base/kivs_time.h"
#include "content/kivs_content_download_access.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_reference_book.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_extract_code.h"
#include "filepolicy/kivs_file_policy_request.h"
#include "modules/kivs_module_capability.h"

#include <QJsonArray>
#include <QJsonDocument>

using namespace kivs_file_policy;

namespace {

constexpr qint64 kDefaultValiditySeconds = 604800; // seven days
constexpr qint64 kMaxValiditySeconds = 2592000;    // thirty days

bool isAdmin(const AuthUser &user)
{
    return user.role == QLatin1String("admin");
}

// The corp a policy request acts in: "corpId", else the caller's, else the configured one.
QString requestCorpId(const KivsConfig &config, const AuthUser &caller, const QJsonObject &request)
{
    const QString fallback = caller.corpId.isEmpty() ? config.tenant.corpId : caller.corpId;
    return kivsReqString(request, QStringLiteral("corpId"), fallback);
}

// The scope as stored: an object or array as compact JSON, a non-empty text, else "{}".
QString recipientScopeText(const QJsonValue &scope)
{
    if (scope.isObject())
        return QString::fromUtf8(QJsonDocument(scope.toObject()).toJson(QJsonDocument::Compact));
    if (scope.isArray())
        return QString::fromUtf8(QJsonDocument(scope.toArray()).toJson(QJsonDocument::Compact));
    if (scope.isString() && !scope.toString().trimmed().isEmpty())
        return scope.toString().trimmed();
    return QStringLiteral("{}");
}

// The stored policy a replacement names, as far as the checks before the write need it.
struct ExistingPolicy {
    bool found = false;
    bool tenantMissing = false;
    qint64 tenantId = 0;
    qint64 validUntil = 0;
    QString taskId;
    qint64 createdBy = 0;
    bool received = false;
};

// A task received from another node carries its sender's rules, recorded under the recipient's
// name: they bind the recipient, who may not loosen or remove them.
const QString kReceivedTaskOfPolicy = QStringLiteral(
    "EXISTS(SELECT 1 FROM task t WHERE t.tenant_id=p.tenant_id AND t.task_id=p.task_id AND t.src_node<>?)");

bool mayChangePolicy(const AuthUser &caller, qint64 createdBy, bool received)
{
    return isAdmin(caller) || (createdBy == caller.userId && !received);
}

} // namespace

bool KivsFilePolicyService::validateTaskAccess(const AuthUser &caller, const QString &corpId, const QString &taskId,
                                               QString *err, int *status) const
{
    if (corpId.isEmpty() || taskId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_task_id"), 400);
    if ((m_config.tenant.mode == KivsTenantMode::Single && corpId != m_config.tenant.corpId)
        || corpId != caller.corpId)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    if (caller.tenantId <= 0)
        return kivsFailed(err, status, QStringLiteral("missing_tenant_id"), 403);
    // A library upload task only carries a library file, which leaves through a share link that waits for
    // its approval: a task policy over it would let the file out without one, so such a task is not found.
    KivsSql q(m_db,
              QStringLiteral("SELECT creator_user_id, status, cancelled_at, COALESCE(approval_status, 'approved'), "
                             "src_node<>? FROM task WHERE tenant_id=? AND task_id=? "
                             "AND " KIVS_SQL_TRANSFER_TASK("")),
              {m_config.nodeId, caller.tenantId, taskId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("task_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return kivsFailed(err, status, QStringLiteral("task_not_found"), 404);
    const qint64 creator = q.value(0).toLongLong();
    const bool cancelled = kivsParseTaskStatus(q.value(1).toString()) == KivsTaskStatus::Cancelled
                           || !q.value(2).isNull();
    const QString approval = q.value(3).toString();
    const bool received = q.value(4).toBool();
    q.finish();
    // The recipient of a received task is recorded as its creator, but its rules are the sender's.
    if (!isAdmin(caller) && (creator != caller.userId || received))
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    if (cancelled
        || (approval != QLatin1String("awaiting_files") && approval != QLatin1String("pending")
            && approval != QLatin1String("approved")))
        return kivsFailed(err, status, QStringLiteral("state_conflict"), 409);
    return true;
}

QJsonObject KivsFilePolicyService::policySet(const AuthUser &caller, const QJsonObject &request, QString *err,
                                             int *status) const
{
    kivsSetStatus(status, 200);
    const QString corpId = requestCorpId(m_config, caller, request);
    const QString taskId = kivsReqString(request, QStringLiteral("taskId"));
    const bool hasFile = request.value(QStringLiteral("fileId")).isString()
                         || request.value(QStringLiteral("fileId")).isDouble();
    const QString fileId = hasFile ? kivsReqString(request, QStringLiteral("fileId")) : QString();
    if (!validateTaskAccess(caller, corpId, taskId, err, status))
        return {};

    const QString mode = reqStringAny(request, {"permissionMode", "permission_mode", "mode"},
                                      QStringLiteral("download"));
    if (mode != QLatin1String("download") && mode != QLatin1String("previewOnly")
        && mode != QLatin1String("disabled"))
        return kivsFail(err, status, QStringLiteral("bad_permission_mode"), 400);
    const QString code = reqStringAny(request, {"extractCode", "extract_code", "code"});
    const bool encryption = reqBoolAny(request, {"encryptionRequired", "encryption_required"});
    if (encryption) {
        const KivsModuleCapabilityService modules(m_config, m_db);
        QString reason;
        if (!modules.isModuleEnabled(caller.tenantId, QStringLiteral("quantum_crypto"), &reason)) {
            modules.recordModuleEvent(caller.tenantId, caller.corpId, QStringLiteral("quantum_crypto"),
                                      QStringLiteral("crypto.policy.rejected"), QStringLiteral("failure"), reason,
                                      QJsonObject{{"taskId", taskId},
                                                  {"fileId", fileId},
                                                  {"actorUsername", caller.username},
                                                  {"reason", reason}});
            return kivsFail(err, status, QStringLiteral("encryption_unavailable"), 409);
        }
    }

    // The server makes every new id, so links cannot be guessed and two tenants never share one;
    // a given id only names an existing policy of the caller's tenant to replace.
    const QString givenId = kivsReqString(request, QStringLiteral("policyId"));
    const QString policyId = givenId.isEmpty() ? makeFileOutboundPolicyId() : givenId;
    const qint64 now = kivsNowSecs();
    ExistingPolicy existing;
    if (!givenId.isEmpty()) {
        KivsSql q(m_db,
                  QStringLiteral("SELECT p.tenant_id, p.valid_until, p.task_id, p.created_by, %1 FROM "
                                 "file_outbound_policy p WHERE p.corp_id=? AND p.policy_id=? LIMIT 1")
                      .arg(kReceivedTaskOfPolicy),
                  {m_config.nodeId, corpId, policyId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("file_policy_existing_lookup_failed:%1").arg(q.error()), 500);
        if (q.next()) {
            existing.found = true;
            existing.tenantMissing = q.value(0).isNull();
            existing.tenantId = q.value(0).toLongLong();
            existing.validUntil = q.value(1).isNull() ? 0 : q.value(1).toLongLong();
            existing.taskId = q.value(2).toString();
            existing.createdBy = q.value(3).toLongLong();
            existing.received = q.value(4).toBool();
        }
        q.finish();
        if (!existing.found || existing.taskId == kKivsLibraryTaskId)
            return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
        if (existing.tenantMissing) {
            KivsSql fill(m_db,
                         QStringLiteral("UPDATE file_outbound_policy SET tenant_id=? WHERE corp_id=? AND policy_id=? "
                                        "AND tenant_id IS NULL"),
                         {caller.tenantId, corpId, policyId});
            if (!fill.ok())
                return kivsFail(err, status, QStringLiteral("file_policy_tenant_backfill_failed:%1").arg(fill.error()),
                                500);
        } else if (existing.tenantId != caller.tenantId) {
            return kivsFail(err, status, QStringLiteral("file_policy_tenant_mismatch"), 409);
        }
        if (!mayChangePolicy(caller, existing.createdBy, existing.received))
            return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    }

    const qint64 validFrom = parseTime(reqStringAny(request, {"validFrom", "valid_from"}));
    qint64 validUntil = parseTime(reqStringAny(request, {"validUntil", "valid_until"}));
    if (validUntil <= 0)
        validUntil = existing.validUntil > 0 ? existing.validUntil : now + kDefaultValiditySeconds;
    if (validUntil <= now || validUntil > now + kMaxValiditySeconds || (validFrom > 0 && validFrom >= validUntil))
        return kivsFail(err, status, QStringLiteral("bad_policy_validity"), 400);

    QSqlDatabase db = m_db;
    QString txErr;
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("file_policy_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    const auto rollback = [&](const QString &code, int httpStatus) {
        db.rollback();
        return kivsFail(err, status, code, httpStatus);
    };

    const QString scope = recipientScopeText(request.value(QStringLiteral("recipientScope")));
    const int limit = reqIntAny(request, {"extractCountLimit", "extract_count_limit", "count"}, 0);
    const QByteArray codeHash = code.isEmpty() ? QByteArray() : policyCodeHash(m_config, code);
    {
        // A grant proves its holder knew the code of its day. A new code (or a code where there was
        // none) shuts those holders out, as it would anyone else who does not know it.
        KivsSql q(m_db,
                  QStringLiteral("SELECT extract_code_hash FROM file_outbound_policy WHERE tenant_id=? AND policy_id=?"),
                  {caller.tenantId, policyId});
        if (!q.ok())
            return rollback(QStringLiteral("file_policy_existing_lookup_failed:%1").arg(q.error()), 500);
        const bool codeChanged = q.next() && !codeHash.isEmpty() && q.value(0).toByteArray() != codeHash;
        q.finish();
        if (codeChanged) {
            KivsSql expire(m_db,
                           QStringLiteral("UPDATE file_extract_grant SET valid_until=? WHERE tenant_id=? AND policy_id=? "
                                          "AND (valid_until IS NULL OR valid_until>=?)"),
                           {now - 1, caller.tenantId, policyId, now});
            if (!expire.ok())
                return rollback(QStringLiteral("file_policy_grant_expire_failed:%1").arg(expire.error()), 500);
        }
    }
    {
        KivsSql upsert(m_db,
                       QStringLiteral(
                           "INSERT INTO file_outbound_policy(corp_id, tenant_id, policy_id, task_id, file_id, "
                           "permission_mode, extract_code_hash, extract_code_display, extract_count_limit, valid_from, "
                           "valid_until, recipient_scope, watermark_required, encryption_required, created_by, "
                           "created_at, updated_at, approval_status, approval_request_id, approved_at, rejected_at) "
                           "VALUES(?,?,?,?,?,?,?,?,?,?,?,?,0,?,?,?,?,'approved',NULL,?,NULL) "
                           "ON CONFLICT(tenant_id, policy_id) DO UPDATE SET tenant_id=excluded.tenant_id, "
                           "task_id=excluded.task_id, file_id=excluded.file_id, "
                           "permission_mode=excluded.permission_mode, extract_code_hash=excluded.extract_code_hash, "
                           "extract_code_display=excluded.extract_code_display, "
                           "extract_count_limit=excluded.extract_count_limit, valid_from=excluded.valid_from, "
                           "valid_until=excluded.valid_until, recipient_scope=excluded.recipient_scope, "
                           "watermark_required=0, encryption_required=excluded.encryption_required, "
                           "updated_at=excluded.updated_at, revoked_at=NULL, approval_status='approved', "
                           "approval_request_id=NULL, approved_at=excluded.approved_at, rejected_at=NULL"),
                       {corpId, caller.tenantId, policyId, taskId, hasFile ? QVariant(fileId) : QVariant(),
                        mode, code.isEmpty() ? QVariant() : QVariant(codeHash),
                        code.isEmpty() ? QVariant() : QVariant(KivsExtractCode::seal(m_config, caller.tenantId,
                                                                                      policyId, code)),
                        limit, validFrom > 0 ? QVariant(validFrom) : QVariant(), validUntil, scope,
                        encryption ? 1 : 0, caller.userId, now, now, now});
        if (!upsert.ok())
            return rollback(QStringLiteral("file_policy_set_failed:%1").arg(upsert.error()), 500);
    }
    QString dbErr;
    if (KivsContentReferenceBook::deactivateShareReferences(m_db, caller.tenantId, policyId,
                                                            QStringLiteral("policy_scope_changed"), kivsNowSecs(), &dbErr)
        < 0)
        return rollback(QStringLiteral("file_policy_reference_revoke_failed:%1").arg(dbErr), 500);

    QList<QPair<qint64, QString>> files;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT tf.id, tf.file_id FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                                 "WHERE t.tenant_id=? AND t.task_id=? AND tf.content_object_id IS NOT NULL "
                                 "AND (?='' OR tf.file_id=?) ORDER BY tf.id ASC"),
                  {caller.tenantId, taskId, fileId, fileId});
        if (!q.ok())
            return rollback(QStringLiteral("file_policy_reference_lookup_failed:%1").arg(q.error()), 500);
        while (q.next())
            files.append({q.value(0).toLongLong(), q.value(1).toString()});
    }
    if (files.isEmpty())
        return rollback(QStringLiteral("file_policy_content_missing"), 409);
    const KivsContentLedger ledger(m_config, m_db);
    const QJsonObject snapshot{{"policyId", policyId}, {"permissionMode", mode}, {"validUntil", validUntil}};
    for (const auto &[filePk, id] : files) {
        QString refErr;
        if (!ledger.ensureFileReference(filePk, KivsReferenceType::Share, QStringLiteral("%1:%2").arg(policyId, id),
                                        validUntil, snapshot, &refErr))
            return rollback(refErr, 500);
    }
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("file_policy_tx_commit_failed")))
        return kivsFail(err, status, commitErr, 500);

    const QJsonObject result{{"policyId", policyId}, {"taskId", taskId}, {"fileId", fileId}, {"permissionMode", mode}};
    writeAudit(caller, QStringLiteral("file.policy.set"), QStringLiteral("success"), QString(), result);
    return result;
}

QJsonObject KivsFilePolicyService::policyMod(const AuthUser &caller, const QJsonObject &request, QString *err,
                                             int *status) const
{
    kivsSetStatus(status, 200);
    const QString policyId = requestPolicyId(request);
    if (policyId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_policy_id"), 400);
    QJsonObject copy = request;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT task_id, file_id FROM file_outbound_policy WHERE tenant_id=? AND policy_id=?"),
                  {caller.tenantId, policyId});
        if (!q.ok() || !q.next())
            return kivsFail(err, status, QStringLiteral("policy_not_found"), 404);
        copy.insert(QStringLiteral("taskId"), q.value(0).toString());
        copy.insert(QStringLiteral("fileId"), q.value(1).isNull() ? QString() : q.value(1).toString());
    }
    copy.insert(QStringLiteral("policyId"), policyId);
    QString setErr;
    const QJsonObject result = policySet(caller, copy, &setErr, status);
    if (!setErr.isEmpty()) {
        kivsSetErr(err, setErr);
        return {};
    }
    writeAudit(caller, QStringLiteral("file.policy.mod"), QStringLiteral("success"), QString(), result);
    return result;
}

QJsonObject KivsFilePolicyService::policyRevoke(const AuthUser &caller, const QJsonObject &request, QString *err,
                                                int *status) const
{
    kivsSetStatus(status, 200);
    const QString policyId = requestPolicyId(request);
    if (policyId.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_policy_id"), 400);
    QSqlDatabase db = m_db;
    QString txErr;
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("file_policy_revoke_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    const auto rollback = [&](const QString &code, int httpStatus) {
        db.rollback();
        return kivsFail(err, status, code, httpStatus);
    };
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT p.created_by, %1 FROM file_outbound_policy p WHERE p.tenant_id=? AND "
                                 "p.policy_id=?")
                      .arg(kReceivedTaskOfPolicy),
                  {m_config.nodeId, caller.tenantId, policyId});
        if (!q.ok())
            return rollback(QStringLiteral("file_policy_revoke_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return rollback(QStringLiteral("policy_not_found"), 404);
        const qint64 createdBy = q.value(0).toLongLong();
        const bool received = q.value(1).toBool();
        q.finish();
        if (!mayChangePolicy(caller, createdBy, received))
            return rollback(QStringLiteral("permission_denied"), 403);
    }
    {
        KivsSql u(m_db,
                  QStringLiteral("UPDATE file_outbound_policy SET revoked_at=CAST(strftime('%s','now') AS INTEGER), "
                                 "updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE tenant_id=? AND policy_id=?"),
                  {caller.tenantId, policyId});
        if (!u.ok())
            return rollback(QStringLiteral("file_policy_revoke_failed:%1").arg(u.error()), 500);
        if (u.rows() < 1)
            return rollback(QStringLiteral("policy_not_found"), 404);
    }
    QString dbErr;
    if (KivsContentReferenceBook::deactivateShareReferences(m_db, caller.tenantId, policyId,
                                                            QStringLiteral("policy_revoked"), kivsNowSecs(), &dbErr)
        < 0)
        return rollback(QStringLiteral("file_policy_reference_revoke_failed:%1").arg(dbErr), 500);
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("file_policy_revoke_tx_commit_failed")))
        return kivsFail(err, status, commitErr, 500);
    // Downloads streaming under the policy stop now.
    KivsDownloadAccessRegistry::revokeDownloadEntry(caller.tenantId, QStringLiteral("share:") + policyId);

    const QJsonObject result{{"policyId", policyId}, {"revoked", true}};
    writeAudit(caller, QStringLiteral("file.policy.revoke"), QStringLiteral("success"), QString(), result);
    return result;
}
