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
#include "storage/kivs_share_policy_records.h"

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
    // The corp named here is only a claim: validateTaskAccess refuses one that differs from the
    // caller's own before anything is stored.
    const QString fallback = caller.corpId.isEmpty() ? config.tenant.corpId : caller.corpId;
    return kivsReqString(request, QStringLiteral("corpId"), fallback);
}

// The scope as stored: an object or array as compact JSON, a non-empty text, else "{}".
QString recipientScopeText(const QJsonValue &scope)
{
    // Objects and arrays are written out again as compact JSON. A text is kept as it came apart
    // from outer blanks, without being parsed; a number, a bool, null or a blank text ends at
    // "{}".
    if (scope.isObject())
        return QString::fromUtf8(QJsonDocument(scope.toObject()).toJson(QJsonDocument::Compact));
    if (scope.isArray())
        return QString::fromUtf8(QJsonDocument(scope.toArray()).toJson(QJsonDocument::Compact));
    if (scope.isString() && !scope.toString().trimmed().isEmpty())
        return scope.toString().trimmed();
    return QStringLiteral("{}");
}

// A task received from another node carries its sender's rules, recorded under the recipient's
// name: they bind the recipient, who may not loosen or remove them.
const QString kReceivedTaskOfPolicy = QStringLiteral(
    "EXISTS(SELECT 1 FROM task t WHERE t.tenant_id=p.tenant_id AND t.task_id=p.task_id AND t.src_node<>?)");

// Having created the policy is not enough on a received task: user 7 may change a policy of user 7
// while received is false, but once it is true only an administrator may.
bool mayChangePolicy(const AuthUser &caller, qint64 createdBy, bool received)
{
    return isAdmin(caller) || (createdBy == caller.userId && !received);
}

// One set (or replacement) of a task policy, in the steps policySet takes them: what the request
// names and asks for, whether encryption can be had, which policy it is, how long it is valid,
// and the write that replaces the policy and its share references in one transaction. Each step
// fills the error and status of the request on a refusal.
class PolicySetting {
public:
    // Keeps references to the configuration and the caller and the bare err and status pointers,
    // so the object must not outlive the call that made it. policySet holds it as a local.
    PolicySetting(const KivsConfig &config, QSqlDatabase db, const AuthUser &caller, QString *err, int *status)
        : m_config(config), m_db(std::move(db)), m_caller(caller), m_err(err), m_status(status)
    {
    }

    // The corp, task and file the request names.
    void readTarget(const QJsonObject &request);
    const QString &corpId() const { return m_corpId; }
    const QString &taskId() const { return m_taskId; }
    // The mode, code, encryption, scope and count the request asks for.
    bool readTerms(const QJsonObject &request);
    // A policy that requires encryption only where the tenant has the module.
    bool requireEncryptionAvailable() const;
    // A fresh id, or the caller's tenant's existing policy the given id names, which the caller
    // must be allowed to change.
    bool identifyPolicy(const QJsonObject &request);
    // The validity window: asked for, else the replaced policy's end, else seven days; at most
    // thirty days ahead.
    bool settleValidity(const QJsonObject &request);
    // The policy and its share references, in one transaction.
    bool write() const;
    QJsonObject result() const
    {
        return QJsonObject{{"policyId", m_policyId}, {"taskId", m_taskId}, {"fileId", m_fileId}, {"permissionMode", m_mode}};
    }

private:
    // Gives false after filling the error, so that a step can return it directly and end the chain
    // in policySet.
    bool fail(const QString &code, int httpStatus) const { return kivsFailed(m_err, m_status, code, httpStatus); }
    bool expireGrantsOfChangedCode() const;
    bool upsertPolicy() const;
    bool renewShareReferences() const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const AuthUser &m_caller;
    QString *m_err;
    int *m_status;

    QString m_corpId;
    QString m_taskId;
    bool m_hasFile = false;
    QString m_fileId;
    QString m_mode;
    // The code in clear is needed until upsertPolicy has sealed it; the hash beside it is what
    // tells a changed code from the stored one. Both are empty when the request has no code.
    QString m_code;
    QByteArray m_codeHash;
    bool m_encryption = false;
    QString m_scope;
    int m_limit = 0;
    QString m_policyId;
    // Taken once, in identifyPolicy, so that the validity window, the expiry of grants and the
    // row's time stamps all count from the same second. It is 0 before that step.
    qint64 m_now = 0;
    // Stays 0 for a new policy and for a replaced one without an end; settleValidity then falls
    // back to the default length.
    qint64 m_replacedValidUntil = 0;
    qint64 m_validFrom = 0;
    qint64 m_validUntil = 0;
};

void PolicySetting::readTarget(const QJsonObject &request)
{
    m_corpId = requestCorpId(m_config, m_caller, request);
    m_taskId = kivsReqString(request, QStringLiteral("taskId"));
    m_hasFile = request.value(QStringLiteral("fileId")).isString() || request.value(QStringLiteral("fileId")).isDouble();
    m_fileId = m_hasFile ? kivsReqString(request, QStringLiteral("fileId")) : QString();
}

bool PolicySetting::readTerms(const QJsonObject &request)
{
    // A term left out takes its default here on a replacement too. Of the replaced policy's terms
    // only the end of validity is carried over, in settleValidity.
    m_mode = reqStringAny(request, {"permissionMode", "permission_mode", "mode"}, QStringLiteral("download"));
    // The comparison is exact, so "Download" or "preview" is refused instead of being taken for
    // the nearest mode.
    if (m_mode != QLatin1String("download") && m_mode != QLatin1String("previewOnly")
        && m_mode != QLatin1String("disabled"))
        return fail(QStringLiteral("bad_permission_mode"), 400);
    m_code = reqStringAny(request, {"extractCode", "extract_code", "code"});
    m_codeHash = m_code.isEmpty() ? QByteArray() : policyCodeHash(m_config, m_code);
    m_encryption = reqBoolAny(request, {"encryptionRequired", "encryption_required"});
    m_scope = recipientScopeText(request.value(QStringLiteral("recipientScope")));
    m_limit = reqIntAny(request, {"extractCountLimit", "extract_count_limit", "count"}, 0);
    return true;
}

bool PolicySetting::requireEncryptionAvailable() const
{
    if (!m_encryption)
        return true;
    const KivsModuleCapabilityService modules(m_config, m_db);
    QString reason;
    if (modules.isModuleEnabled(m_caller.tenantId, QStringLiteral("quantum_crypto"), &reason))
        return true;
    // The refusal is recorded before write() opens its transaction, so the event does not depend
    // on a policy being stored.
    modules.recordModuleEvent(m_caller.tenantId, m_caller.corpId, QStringLiteral("quantum_crypto"),
                              QStringLiteral("crypto.policy.rejected"), QStringLiteral("failure"), reason,
                              QJsonObject{{"taskId", m_taskId},
                                          {"fileId", m_fileId},
                                          {"actorUsername", m_caller.username},
                                          {"reason", reason}});
    return fail(QStringLiteral("encryption_unavailable"), 409);
}

bool PolicySetting::identifyPolicy(const QJsonObject &request)
{
    // The server makes every new id, so links cannot be guessed and two tenants never share one;
    // a given id only names an existing policy of the caller's tenant to replace.
    const QString givenId = kivsReqString(request, QStringLiteral("policyId"));
    m_policyId = givenId.isEmpty() ? makeFileOutboundPolicyId() : givenId;
    m_now = kivsNowSecs();
    // A new policy has nothing to look up or to be allowed on; the right to the task was settled
    // by validateTaskAccess before this step.
    if (givenId.isEmpty())
        return true;
    // The lookup goes by corp and not by tenant, because a row whose tenant is still NULL has to
    // be found as well. The received-task fragment brings its own placeholder in the select list,
    // ahead of the WHERE, so the node id must be the first value bound; it also relies on the
    // alias p.
    KivsSql q(m_db,
              QStringLiteral("SELECT p.tenant_id, p.valid_until, p.task_id, p.created_by, %1 FROM "
                             "file_outbound_policy p WHERE p.corp_id=? AND p.policy_id=? LIMIT 1")
                  .arg(kReceivedTaskOfPolicy),
              {m_config.nodeId, m_corpId, m_policyId});
    if (!q.ok())
        return fail(QStringLiteral("file_policy_existing_lookup_failed:%1").arg(q.error()), 500);
    // A policy kept under the library task id is answered as absent, so this path cannot replace a
    // library share.
    if (!q.next() || q.value(2).toString() == kKivsLibraryTaskId)
        return fail(QStringLiteral("policy_not_found"), 404);
    // toLongLong turns NULL into 0, which would look like a foreign tenant below, so a missing
    // tenant is told apart first.
    const bool tenantMissing = q.value(0).isNull();
    const qint64 tenantId = q.value(0).toLongLong();
    m_replacedValidUntil = q.value(1).isNull() ? 0 : q.value(1).toLongLong();
    const qint64 createdBy = q.value(3).toLongLong();
    const bool received = q.value(4).toBool();
    // The values are all copied out before this point, since the row is no longer readable once
    // the statement is finished.
    q.finish();
    if (tenantMissing) {
        QString dbErr;
        if (!KivsSharePolicyRecords(m_db).fillMissingTenant(m_corpId, m_policyId, m_caller.tenantId, &dbErr))
            return fail(QStringLiteral("file_policy_tenant_backfill_failed:%1").arg(dbErr), 500);
    } else if (tenantId != m_caller.tenantId) {
        return fail(QStringLiteral("file_policy_tenant_mismatch"), 409);
    }
    if (!mayChangePolicy(m_caller, createdBy, received))
        return fail(QStringLiteral("permission_denied"), 403);
    return true;
}

bool PolicySetting::settleValidity(const QJsonObject &request)
{
    // parseTime gives 0 for a missing or unreadable text: the policy then has no start, and its
    // end is chosen below.
    m_validFrom = parseTime(reqStringAny(request, {"validFrom", "valid_from"}));
    m_validUntil = parseTime(reqStringAny(request, {"validUntil", "valid_until"}));
    // A replacement that names no end keeps the old one. If that already lies in the past the next
    // check refuses it, so bringing an expired policy back takes an explicit "validUntil".
    if (m_validUntil <= 0)
        m_validUntil = m_replacedValidUntil > 0 ? m_replacedValidUntil : m_now + kDefaultValiditySeconds;
    // The limit counts from now, not from validFrom. With now at 1700000000 the default end is
    // 1700604800 and the latest accepted one 1702592000; a second more is refused, and so is an
    // end equal to now. A start in the past is accepted, but one at or after the end would leave
    // no time to use the policy.
    if (m_validUntil <= m_now || m_validUntil > m_now + kMaxValiditySeconds
        || (m_validFrom > 0 && m_validFrom >= m_validUntil))
        return fail(QStringLiteral("bad_policy_validity"), 400);
    return true;
}

bool PolicySetting::write() const
{
    // Copies of a QSqlDatabase share one connection. The copy is needed because rollback() is not
    // const and this method is.
    QSqlDatabase db = m_db;
    QString txErr;
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("file_policy_tx_begin_failed"), 5))
        return fail(txErr, 500);
    // expireGrantsOfChangedCode has to come first: it compares with the stored hash, which
    // upsertPolicy overwrites. The step that fails has already set the error and status, so only
    // the rollback remains, and it undoes expired grants, policy and references together.
    if (!expireGrantsOfChangedCode() || !upsertPolicy() || !renewShareReferences()) {
        db.rollback();
        return false;
    }
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("file_policy_tx_commit_failed")))
        return fail(commitErr, 500);
    return true;
}

bool PolicySetting::expireGrantsOfChangedCode() const
{
    // A grant proves its holder knew the code of its day. A new code (or a code where there was
    // none) shuts those holders out, as it would anyone else who does not know it.
    KivsSql q(m_db, QStringLiteral("SELECT extract_code_hash FROM file_outbound_policy WHERE tenant_id=? AND policy_id=?"),
              {m_caller.tenantId, m_policyId});
    // The row is sought by the caller's tenant, which works for a replaced policy because
    // identifyPolicy has by now filled in a missing tenant and refused a foreign one.
    if (!q.ok())
        return fail(QStringLiteral("file_policy_existing_lookup_failed:%1").arg(q.error()), 500);
    // False for a new policy, which has no row, for the same code sent again, and for a request
    // without a code: taking the code away shuts nobody out. A policy that had none reads as an
    // empty hash, so its first code counts as a change. The comparison relies on policyCodeHash
    // giving equal codes equal hashes.
    const bool codeChanged = q.next() && !m_codeHash.isEmpty() && q.value(0).toByteArray() != m_codeHash;
    q.finish();
    if (!codeChanged)
        return true;
    // Moves the end to the second before now, which is past even for a check that lets the end
    // second count. With now at 1000, a grant until 5000 or without an end gets 999, while one
    // that ended at 900 keeps its own end.
    KivsSql expire(m_db,
                   QStringLiteral("UPDATE file_extract_grant SET valid_until=? WHERE tenant_id=? AND policy_id=? "
                                  "AND (valid_until IS NULL OR valid_until>=?)"),
                   {m_now - 1, m_caller.tenantId, m_policyId, m_now});
    if (!expire.ok())
        return fail(QStringLiteral("file_policy_grant_expire_failed:%1").arg(expire.error()), 500);
    return true;
}

bool PolicySetting::upsertPolicy() const
{
    KivsSharePolicyRow row;
    row.corpId = m_corpId;
    row.tenantId = m_caller.tenantId;
    row.policyId = m_policyId;
    row.taskId = m_taskId;
    row.fileId = m_hasFile ? QVariant(m_fileId) : QVariant();
    row.permissionMode = m_mode;
    // Without a code both code columns are NULL.
    row.codeHash = m_code.isEmpty() ? QVariant() : QVariant(m_codeHash);
    // The seal takes the tenant and the policy id along with the code, so the id must be settled
    // before this point.
    row.codeDisplay = m_code.isEmpty()
                          ? QVariant()
                          : QVariant(KivsExtractCode::seal(m_config, m_caller.tenantId, m_policyId, m_code));
    row.countLimit = m_limit;
    // A start of 0 is stored as NULL, which extractOpenPublic reads back as no lower bound. The
    // end needs no such case, since settleValidity lets none through that is not after now.
    row.validFrom = m_validFrom > 0 ? QVariant(m_validFrom) : QVariant();
    row.validUntil = m_validUntil;
    row.recipientScope = m_scope;
    row.encryptionRequired = m_encryption ? 1 : 0;
    row.createdBy = m_caller.userId;
    // These values are filled in the same way for a new policy and a replacement; which of them an
    // existing row takes over is decided in upsertApproved.
    row.createdAt = m_now;
    row.updatedAt = m_now;
    // A task policy counts as approved from the moment it is set; no waiting state comes first.
    row.approvedAt = m_now;
    QString dbErr;
    if (!KivsSharePolicyRecords(m_db).upsertApproved(row, &dbErr))
        return fail(QStringLiteral("file_policy_set_failed:%1").arg(dbErr), 500);
    return true;
}

// The policy's earlier share references end; every covered file with content takes a fresh one
// that lasts as long as the policy.
bool PolicySetting::renewShareReferences() const
{
    QString dbErr;
    // Only a negative result is a failure. Zero is the normal answer for a new policy, which has
    // no references to end.
    if (KivsContentReferenceBook::deactivateShareReferences(m_db, m_caller.tenantId, m_policyId,
                                                            QStringLiteral("policy_scope_changed"), kivsNowSecs(), &dbErr)
        < 0)
        return fail(QStringLiteral("file_policy_reference_revoke_failed:%1").arg(dbErr), 500);
    // The files are gathered before any reference is made, so the select is closed when the ledger
    // starts to work on the same connection.
    QList<QPair<qint64, QString>> files;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT tf.id, tf.file_id FROM task_file tf JOIN task t ON t.id=tf.task_pk "
                                 "WHERE t.tenant_id=? AND t.task_id=? AND tf.content_object_id IS NOT NULL "
                                 "AND (?='' OR tf.file_id=?) ORDER BY tf.id ASC"),
                  {m_caller.tenantId, m_taskId, m_fileId, m_fileId});
        if (!q.ok())
            return fail(QStringLiteral("file_policy_reference_lookup_failed:%1").arg(q.error()), 500);
        while (q.next())
            files.append({q.value(0).toLongLong(), q.value(1).toString()});
    }
    // With no covered file that has content the whole set is undone by the rollback in write(). A
    // task that is still awaiting files passes validateTaskAccess but is refused here until a
    // covered file has its content.
    if (files.isEmpty())
        return fail(QStringLiteral("file_policy_content_missing"), 409);
    const KivsContentLedger ledger(m_config, m_db);
    const QJsonObject snapshot{{"policyId", m_policyId}, {"permissionMode", m_mode}, {"validUntil", m_validUntil}};
    for (const auto &[filePk, id] : files) {
        QString refErr;
        // The key joins policy and file, so each file has a reference of its own: a policy FOP1
        // over files A and B holds "FOP1:A" and "FOP1:B". One failure stops the loop and takes
        // back the references already made with the transaction.
        if (!ledger.ensureFileReference(filePk, KivsReferenceType::Share, QStringLiteral("%1:%2").arg(m_policyId, id),
                                        m_validUntil, snapshot, &refErr))
            return fail(refErr, 500);
    }
    return true;
}

} // namespace

bool KivsFilePolicyService::validateTaskAccess(const AuthUser &caller, const QString &corpId, const QString &taskId,
                                               QString *err, int *status) const
{
    // An empty corp is answered with the same code as an empty task id.
    if (corpId.isEmpty() || taskId.isEmpty())
        return kivsFailed(err, status, QStringLiteral("missing_task_id"), 400);
    // On a single-tenant installation the corp must equal both the configured one and the
    // caller's; otherwise the caller's alone decides.
    if ((m_config.tenant.mode == KivsTenantMode::Single && corpId != m_config.tenant.corpId)
        || corpId != caller.corpId)
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    // The task lookup is bound to the tenant, so a caller without one is turned away before it.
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
    // Either sign is enough, the status or a recorded cancellation time, so a task on which only
    // one of them is set still counts as cancelled.
    const bool cancelled = kivsParseTaskStatus(q.value(1).toString()) == KivsTaskStatus::Cancelled
                           || !q.value(2).isNull();
    // A task without an approval status arrives here as "approved" through the COALESCE and passes
    // the check below.
    const QString approval = q.value(3).toString();
    const bool received = q.value(4).toBool();
    q.finish();
    // The recipient of a received task is recorded as its creator, but its rules are the sender's.
    if (!isAdmin(caller) && (creator != caller.userId || received))
        return kivsFailed(err, status, QStringLiteral("permission_denied"), 403);
    // The state is judged after the right to the task, so a caller without that right gets 403 and
    // not a hint about the task's state. The accepted approval values are listed, so a new one is
    // refused until it is added here.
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
    PolicySetting setting(m_config, m_db, caller, err, status);
    setting.readTarget(request);
    // The chain stops at the first refusal, whose step has filled err and status. The order
    // carries data: the access check needs the target, the encryption check needs the terms,
    // settleValidity needs the time and the old end from identifyPolicy, and write() needs all of
    // them.
    if (!validateTaskAccess(caller, setting.corpId(), setting.taskId(), err, status) || !setting.readTerms(request)
        || !setting.requireEncryptionAvailable() || !setting.identifyPolicy(request)
        || !setting.settleValidity(request) || !setting.write())
        return {};
    const QJsonObject result = setting.result();
    // Written after the commit, so a success is recorded only for a policy that is really stored.
    // A failed audit write does not change the answer.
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
        // The stored task and file replace whatever the request names, so an update cannot move a
        // policy to another task or file.
        copy.insert(QStringLiteral("taskId"), q.value(0).toString());
        copy.insert(QStringLiteral("fileId"), q.value(1).isNull() ? QString() : q.value(1).toString());
    }
    // identifyPolicy reads "policyId" alone. A request that named the policy by "id" would
    // otherwise create a second policy instead of changing this one.
    copy.insert(QStringLiteral("policyId"), policyId);
    // A local error text makes the refusal visible even when the caller passed no err. The status
    // needs no such detour, as policySet writes it directly.
    QString setErr;
    const QJsonObject result = policySet(caller, copy, &setErr, status);
    if (!setErr.isEmpty()) {
        kivsSetErr(err, setErr);
        return {};
    }
    // policySet has already written its own record, so one update leaves two: "file.policy.set"
    // and then "file.policy.mod".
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
    // The transaction opens before the policy is read, so that the check of who may revoke it and
    // the revocation belong to one unit.
    if (!kivsBeginWriteTransaction(db, &txErr, QStringLiteral("file_policy_revoke_tx_begin_failed"), 5))
        return kivsFail(err, status, txErr, 500);
    // From here until the commit every refusal has to go through this helper; a plain return would
    // leave the transaction open on the request's connection.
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
        QString dbErr;
        // A negative count is a database failure. Zero means that no row was changed, which is
        // answered as not found although the policy was read just above.
        const int revoked = KivsSharePolicyRecords(m_db).revoke(caller.tenantId, policyId, &dbErr);
        if (revoked < 0)
            return rollback(QStringLiteral("file_policy_revoke_failed:%1").arg(dbErr), 500);
        if (revoked < 1)
            return rollback(QStringLiteral("policy_not_found"), 404);
    }
    QString dbErr;
    // Ended in the same transaction as the policy, so a failure here leaves both the policy and
    // its references as they were.
    if (KivsContentReferenceBook::deactivateShareReferences(m_db, caller.tenantId, policyId,
                                                            QStringLiteral("policy_revoked"), kivsNowSecs(), &dbErr)
        < 0)
        return rollback(QStringLiteral("file_policy_reference_revoke_failed:%1").arg(dbErr), 500);
    QString commitErr;
    // Running downloads are cut only once this has succeeded: after a failed commit the policy
    // still stands, and so do its streams.
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("file_policy_revoke_tx_commit_failed")))
        return kivsFail(err, status, commitErr, 500);
    // Downloads streaming under the policy stop now.
    KivsDownloadAccessRegistry::revokeDownloadEntry(caller.tenantId, QStringLiteral("share:") + policyId);

    const QJsonObject result{{"policyId", policyId}, {"revoked", true}};
    writeAudit(caller, QStringLiteral("file.policy.revoke"), QStringLiteral("success"), QString(), result);
    return result;
}
