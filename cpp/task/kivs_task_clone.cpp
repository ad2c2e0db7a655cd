// Clone deliveries: a finished, approved local task delivered to further local users without a
// new upload. Each new recipient gets a task of its own that is born finished and approved and
// that shares everything the source proved about its files (content object, final or cipher
// file, crypto metadata, frozen plan and facts, scan evidence), so nothing is copied on disk and
// nothing is scanned, encrypted or approved again. The new tasks belong to the source's creator.
#include "task/kivs_task.h"

#include "antivirus/kivs_antivirus.h"
#include "antivirus/kivs_antivirus_scans.h"
#include "antivirus/kivs_security_pipeline.h"
#include "archive/kivs_archive.h"
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "base/kivs_storage_paths.h"
#include "base/kivs_task_state.h"
#include "content/kivs_content_reference_book.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_extract_code.h"
#include "modules/kivs_module_capability.h"
#include "storage/kivs_share_policy_records.h"
#include "storage/kivs_task_factory.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSet>

namespace {

// One accepted recipient, filled by readRecipients and read by writeTask and deliverAll. `raw`
// keeps the trimmed text of the request, because the answer and the approval payload echo it as
// "dst"; the other fields hold the resolved local user. The profile texts are a snapshot taken at
// request time.
struct RecipientInput {
    QString raw;
    QString username;
    QString nodeId;
    QString dstType;
    QString dstAddress;
    QString displayText;
    QString department;
    QString title;
};

// The source row as readSourceTask found it. The four day counts stay QVariant until they are
// used: deliverAll turns the completed days into the file expiry, and writeTask turns all four
// into the new task's retention, where a NULL counts as 0.
struct SourceTask {
    qint64 pk = 0;
    qint64 creatorUserId = 0;
    QString srcUser, dstUser, subject;
    qint64 fileCnt = 0, totalSize = 0;
    KivsTaskStage stage = KivsTaskStage::Other;
    KivsTaskStatus status = KivsTaskStatus::Other;
    QString approvalStatus, corpId;
    qint64 tenantId = 0;
    QVariant incompleteDays, pendingDays, completedDays, capacityWaitDays;
};

// One source file. Its position in m_files matters as much as its fields: writeTask and writeFiles
// match new files to source files by index. `hasCrypto` decides whether the shared content is the
// cipher file or the final file, and whether a crypto row is copied.
struct SourceFile {
    qint64 pk = 0;
    QString fileId, name;
    qint64 size = 0;
    QVariant sha256Client;
    QString sha256Server;
    qint64 chunkSize = 0;
    qint32 chunkCnt = 0;
    qint64 contentObjectId = 0;
    QVariant hashScheme, manifestState;
    bool hasCrypto = false;
};

// One outbound policy of the source. writePolicies reads `values` by number, so a column added to
// or moved in the select shifts what each number means there. The policy's own id is kept apart,
// because the copy gets a new one and the old one is needed to open the shown code.
struct SourcePolicy {
    QVariantList values;  // file_id .. rejected_at as read, in the order of the select
    QString policyId;
};

// The answered code of a scan reuse refusal: its own text never reaches the client.
void translateReuseError(const QString &reuseErr, QString *code, int *status)
{
    // Refusals that mean the source has no usable scan evidence. They all answer history_unscanned
    // with 409.
    static const QSet<QString> unscanned{
        QStringLiteral("clone_scan_reuse_source_missing"), QStringLiteral("clone_scan_reuse_source_evidence_incomplete"),
        QStringLiteral("clone_scan_reuse_plan_missing"), QStringLiteral("clone_scan_reuse_storage_identity_missing")};
    // Refusals that mean evidence exists but does not fit. They share the code virus_scan_error
    // with unexpected failures, and only the status tells the two apart: 409 here, 500 for a text
    // in neither set.
    static const QSet<QString> incompatible{QStringLiteral("clone_scan_reuse_content_identity_mismatch"),
                                            QStringLiteral("clone_scan_reuse_virus_policy_incompatible"),
                                            QStringLiteral("clone_scan_reuse_provider_incompatible")};
    // For example, clone_scan_reuse_plan_missing gives history_unscanned and 409,
    // clone_scan_reuse_provider_incompatible gives virus_scan_error and 409, and a database error
    // text gives virus_scan_error and 500.
    if (unscanned.contains(reuseErr)) {
        *code = QStringLiteral("history_unscanned");
        *status = 409;
    } else {
        *code = QStringLiteral("virus_scan_error");
        *status = incompatible.contains(reuseErr) ? 409 : 500;
    }
}

} // namespace

namespace {

// One clone-delivery request from its recipients to its commit: each step returns false with the
// error and status set.
class CloneDelivery {
public:
    // The services are built on the same database handle as the task service. Copies of a
    // QSqlDatabase share one connection, so what these services write through it during deliverAll
    // belongs to that transaction. The task service and the user are held by reference and must
    // outlive this object.
    CloneDelivery(const KivsTaskService &tasks, const AuthUser &user, const QString &sourceTaskId, QString *err,
                  int *status)
        : m_tasks(tasks)
        , m_config(tasks.config())
        , m_db(tasks.db())
        , m_user(user)
        , m_sourceTaskId(sourceTaskId)
        , m_localNode(tasks.config().nodeId)
        , m_err(err)
        , m_status(status)
        , m_pipeline(tasks.config(), tasks.db())
        , m_antivirus(tasks.config(), tasks.db())
        , m_scans(tasks.config(), tasks.db())
        , m_modules(tasks.config(), tasks.db())
    {
    }

    // Recipients: local users only, each once (the first spelling wins).
    bool readRecipients(const QJsonArray &recipientTexts);
    // The source: a finished, approved task this tenant sent from this node, its files, its
    // policies and its sender.
    bool readSource();
    // The stored content each new task will share must be there and clean.
    bool checkSourceContent();
    // Every delivery in one transaction; the answer's "deliveries".
    bool deliverAll(QJsonArray *deliveries);

private:
    // Sets the caller's error and status and yields false, so a step can end with `return
    // fail(...)`. A later call replaces the earlier answer, which is why code that passes on a
    // refusal must not call it again.
    bool fail(const QString &code, int httpStatus) { return kivsFailed(m_err, m_status, code, httpStatus); }
    bool readSourceTask();
    bool readSourceFiles();
    bool readSourcePolicies();
    // The new task of one recipient with its recipient, files and visibility rows; each new file
    // (id, server digest) goes to `newFiles`.
    bool writeTask(const RecipientInput &r, qint64 *taskPk, QString *taskId, QString *displayNo,
                   QList<QPair<qint64, QString>> *newFiles);
    // A new file's share of its source's plan, facts and scan evidence, before it enters the ledger.
    bool shareSourceFile(const SourceFile &f, qint64 taskPk, qint64 filePk);
    // The new files' reference expiry and shared crypto rows.
    bool writeFiles(qint64 taskPk, const QList<QPair<qint64, QString>> &newFiles);
    // Copies the source's policies to the new task, each under a new policy id.
    bool writePolicies(const QString &taskId);
    // Runs after the files exist, because it asks each new file's inherited plan whether the
    // ledger stage applies.
    bool recordLedger(qint64 taskPk, const QList<QPair<qint64, QString>> &newFiles);

    const KivsTaskService &m_tasks;
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const AuthUser &m_user;
    const QString m_sourceTaskId;
    const QString m_localNode;
    // May be null; writeTask checks it before reading the text back.
    QString *m_err;
    int *m_status;
    const KivsSecurityPipelineService m_pipeline;
    const KivsAntivirusService m_antivirus;
    const KivsAntivirusScans m_scans;
    const KivsModuleCapabilityService m_modules;
    // Accepted recipients in request order, without duplicates. The source's own recipient may
    // still be among them; deliverAll skips that one.
    QList<RecipientInput> m_recipients;
    SourceTask m_src;
    // In ascending row id. This order must stay unchanged until the commit, since the new files
    // are matched to it by index.
    QList<SourceFile> m_files;
    QList<SourcePolicy> m_policies;
    // Profile of the source's sender, not of the user making the request. The two differ when an
    // admin clones another user's task.
    QJsonObject m_sender;
    // One clock value for the whole request, set in deliverAll once the transaction is open, so
    // the rows of all deliveries carry the same time.
    qint64 m_now = 0;
    // Shared expiry of the new files, their content references and the recipient rows.
    qint64 m_fileExpiry = 0;
};

// Turns each text into a local user in up to two rewriting steps, checks that the user is active,
// then drops repeats. One unusable recipient refuses the whole request; nothing has been written
// at this point.
bool CloneDelivery::readRecipients(const QJsonArray &recipientTexts)
{
    const qint64 tenantId = m_user.tenantId;
    QSet<QString> seen;
    for (const QJsonValue &v : recipientTexts) {
        const QString raw = v.toString().trimmed();
        DstTarget dst = parseDst(raw);
        // A text parsed as an e-mail address whose node is this node really names a local user. On
        // node n1, a target with user alice and node n1 becomes xferUser here and user in the next
        // step, so the two tests must stay in this order.
        if (dst.kind == QLatin1String("email") && isSafeId(dst.user) && dst.node == m_localNode) {
            dst.kind = QStringLiteral("xferUser");
            dst.type = QStringLiteral("user");
        }
        // A user addressed with this node's id is the same as a plain local user, so the node is
        // dropped.
        if (dst.kind == QLatin1String("xferUser") && dst.node == m_localNode) {
            dst.kind = QStringLiteral("user");
            dst.node.clear();
        }
        // Whatever is still not a plain user, such as a user of another node or an outside e-mail
        // address, cannot share this node's stored files.
        if (dst.kind != QLatin1String("user"))
            return fail(QStringLiteral("clone_delivery_local_user_only"), 409);
        QString lookupErr;
        // This runs before the duplicate test, so a repeated spelling must name an active user
        // too. An empty lookupErr means that the user was not found; otherwise its text is the
        // answer.
        if (!m_tasks.activeUserExists(tenantId, dst.user, &lookupErr))
            return fail(lookupErr.isEmpty() ? QStringLiteral("dst_user_not_found") : lookupErr, 404);
        // Names are compared in lower case: with "Alice" and then "alice", only "Alice" is kept.
        // The repeat is skipped without an error, so the answer may hold fewer deliveries than the
        // request had recipients.
        const QString folded = dst.user.toLower();
        if (seen.contains(folded))
            continue;
        seen.insert(folded);
        RecipientInput r;
        r.raw = raw;
        r.username = dst.user;
        r.nodeId = m_localNode;
        r.dstType = dst.type.isEmpty() ? QStringLiteral("user") : dst.type;
        r.dstAddress = receiverAddress(r.dstType, QString(), r.username, m_localNode);
        // A profile without a display text leaves it empty here; writeTask then shows the
        // recipient's address instead.
        const QJsonObject profile = userProfileSnapshotForUsername(m_db, tenantId, r.username);
        r.displayText = profile.value(QStringLiteral("displayText")).toString();
        r.department = profile.value(QStringLiteral("department")).toString();
        r.title = profile.value(QStringLiteral("title")).toString();
        m_recipients.append(r);
    }
    return true;
}

// The checks go from existence to permission to state, so a user who may not clone the task gets
// "forbidden" and learns nothing about its status or files.
bool CloneDelivery::readSource()
{
    if (!readSourceTask())
        return false;
    // An admin may clone tasks of other creators, but only in the admin's own tenant: the select
    // in readSourceTask is already bound to the user's tenant.
    if (m_user.role != QLatin1String("admin") && m_user.userId != m_src.creatorUserId)
        return fail(QStringLiteral("forbidden"), 403);
    // A task with a NULL approval status passes, because the select reads NULL as "approved".
    if (m_src.status != KivsTaskStatus::Finished || m_src.approvalStatus != QLatin1String("approved"))
        return fail(QStringLiteral("clone_source_task_not_ready"), 409);
    if (!readSourceFiles() || !readSourcePolicies())
        return false;
    m_sender = userProfileSnapshotForUsername(m_db, m_src.tenantId, m_src.srcUser);
    return true;
}

// Requires both the local and the source node to be this node, so a task received from another
// node is answered as not found, just like one of another tenant or an unknown id.
bool CloneDelivery::readSourceTask()
{
    KivsSql q(m_db,
              QStringLiteral("SELECT id, creator_user_id, src_user, dst_user, subject, file_cnt, total_size, stage, "
                             "status, COALESCE(approval_status, 'approved'), corp_id, tenant_id, "
                             "incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                             "cross_node_capacity_wait_days FROM task WHERE local_node=? AND src_node=? AND "
                             // A library upload task is approved by construction, not by a decision:
                             // library files leave only through approved share links.
                             "tenant_id=? AND task_id=? AND " KIVS_SQL_TRANSFER_TASK("") " "
                             "LIMIT 1"),
              {m_localNode, m_localNode, m_user.tenantId, m_sourceTaskId});
    if (!q.ok())
        return fail(QStringLiteral("clone_source_task_query_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return fail(QStringLiteral("clone_source_task_not_found"), 404);
    SourceTask &src = m_src;
    // The numbers below follow the column order of the select, so change both together.
    src.pk = q.value(0).toLongLong();
    src.creatorUserId = q.value(1).toLongLong();
    src.srcUser = q.value(2).toString();
    src.dstUser = q.value(3).toString();
    src.subject = q.value(4).toString();
    src.fileCnt = q.value(5).toLongLong();
    src.totalSize = q.value(6).toLongLong();
    src.stage = kivsParseTaskStage(q.value(7).toString());
    src.status = kivsParseTaskStatus(q.value(8).toString());
    src.approvalStatus = q.value(9).toString();
    src.corpId = q.value(10).toString();
    src.tenantId = q.value(11).toLongLong();
    src.incompleteDays = q.value(12);
    src.pendingDays = q.value(13);
    src.completedDays = q.value(14);
    src.capacityWaitDays = q.value(15);
    return true;
}

// Refuses the source unless every file is complete. The new tasks are born finished and have no
// upload that could supply a missing part.
bool CloneDelivery::readSourceFiles()
{
    // The LEFT JOIN keeps files without a crypto row; their provider is NULL, which is how
    // `hasCrypto` is found. The ORDER BY fixes the order that the index matching in writeTask and
    // writeFiles relies on.
    KivsSql q(m_db,
              QStringLiteral("SELECT tf.id, tf.file_id, tf.name, tf.size, tf.sha256_client, tf.sha256_server, "
                             "tf.chunk_size, tf.chunk_cnt, tf.chunk_fin_cnt, tf.status, c.provider, "
                             "COALESCE(tf.content_object_id, 0), tf.hash_scheme, tf.manifest_state "
                             "FROM task_file tf LEFT JOIN task_file_crypto c ON c.file_pk=tf.id "
                             "WHERE tf.task_pk=? ORDER BY tf.id"),
              {m_src.pk});
    if (!q.ok())
        return fail(QStringLiteral("clone_source_file_query_failed:%1").arg(q.error()), 500);
    while (q.next()) {
        SourceFile f;
        f.pk = q.value(0).toLongLong();
        f.fileId = q.value(1).toString();
        f.name = q.value(2).toString();
        f.size = q.value(3).toLongLong();
        f.sha256Client = kivsSqlKeepNull(q.value(4));
        f.sha256Server = q.value(5).toString();
        f.chunkSize = q.value(6).toLongLong();
        f.chunkCnt = q.value(7).toInt();
        // A file is ready when it is finished, its finished chunks equal its expected chunks and
        // it has a server digest. With 5 chunks expected and 4 finished, the whole request ends in
        // 409.
        if (kivsParseTaskStatus(q.value(9).toString()) != KivsTaskStatus::Finished
            || q.value(8).toLongLong() != q.value(7).toLongLong()
            || f.sha256Server.isEmpty())
            return fail(QStringLiteral("clone_source_file_not_ready"), 409);
        f.hasCrypto = !q.value(10).isNull();
        f.contentObjectId = q.value(11).toLongLong();
        f.hashScheme = q.value(12);
        f.manifestState = q.value(13);
        m_files.append(f);
    }
    // writeTask copies the recorded file count into the new task, so it must agree with the rows
    // found. A source that records 3 files but has 2 rows is refused.
    if (m_files.size() != m_src.fileCnt)
        return fail(QStringLiteral("clone_source_file_count_mismatch"), 409);
    return true;
}

// Reads every policy of the source, including revoked and rejected ones, since the copies keep
// those states. Policies that demand encryption also need the crypto module enabled for the
// tenant.
bool CloneDelivery::readSourcePolicies()
{
    // Collected during the read and checked after the block below has ended, so the module checks
    // do not run while the select is still open.
    QList<bool> policyNeedsEncryption;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT COALESCE(file_id, ''), permission_mode, extract_code_hash, "
                                 "COALESCE(extract_code_display, ''), extract_count_limit, valid_from, valid_until, "
                                 "COALESCE(recipient_scope, '{}'), encryption_required, created_by, created_at, "
                                 "updated_at, revoked_at, approval_status, approval_request_id, approved_at, "
                                 "rejected_at, policy_id FROM file_outbound_policy WHERE tenant_id=? AND task_id=? "
                                 "ORDER BY id"),
                  {m_src.tenantId, m_sourceTaskId});
        if (!q.ok())
            return fail(QStringLiteral("clone_source_policy_query_failed:%1").arg(q.error()), 500);
        while (q.next()) {
            SourcePolicy p;
            // Columns 0 to 16 go into `values` in select order; column 17, the policy id, is kept
            // separately. NULLs matter here: writePolicies treats a NULL time differently from a
            // set one.
            for (int i = 0; i < 17; ++i)
                p.values << kivsSqlKeepNull(q.value(i));
            p.policyId = q.value(17).toString();
            m_policies.append(p);
            policyNeedsEncryption.append(q.value(8).toLongLong() != 0);
        }
    }
    // The first policy whose encryption need cannot be met ends the request with 409, before any
    // task is written.
    for (bool needs : std::as_const(policyNeedsEncryption)) {
        QString reason;
        if (needs && !m_modules.isModuleEnabled(m_src.tenantId, QStringLiteral("quantum_crypto"), &reason))
            return fail(reason.isEmpty() ? QStringLiteral("module_disabled") : reason, 409);
    }
    return true;
}

// Runs before the write transaction, so disk access and scan checks do not lengthen it. For each
// file it checks the content object, the resolved artifact, the file on disk and, if planned, the
// virus result.
bool CloneDelivery::checkSourceContent()
{
    const QString segment = tenantStorageSegment(m_src.tenantId);
    for (const SourceFile &f : std::as_const(m_files)) {
        // A NULL content object was read as 0. The new file row stores this id to share the
        // content, so without one there is nothing to share.
        if (f.contentObjectId < 1)
            return fail(QStringLiteral("clone_source_content_object_missing"), 409);
        // The path and the artifact type passed below must agree: cipher path with cipher type,
        // final path with final type.
        const QString expected = f.hasCrypto ? cipherPath(m_config, m_localNode, segment, m_sourceTaskId, f.fileId)
                                             : finalPath(m_config, m_localNode, segment, m_sourceTaskId, f.fileId);
        KivsTaskFileLocation located;
        QString resolveErr;
        if (!resolveTaskFileArtifact(m_config, m_db, f.pk,
                                     {f.hasCrypto ? KivsArtifactType::Cipher : KivsArtifactType::Final}, {expected, QString(), 0},
                                     &located, &resolveErr)) {
            // The detailed reason goes to the log only; the client gets a general code.
            qWarning("clone source artifact resolution failed task=%s file=%s err=%s", qUtf8Printable(m_sourceTaskId),
                     qUtf8Printable(f.fileId), qUtf8Printable(resolveErr));
            return fail(QStringLiteral("clone_source_artifact_unavailable"), 500);
        }
        // Tests the resolved path rather than the expected one. A database record alone does not
        // prove that the file is still on disk.
        if (!QFileInfo::exists(located.path))
            return fail(f.hasCrypto ? QStringLiteral("clone_source_cipher_missing")
                                    : QStringLiteral("clone_source_final_missing"),
                        409);
        // The source's own plan decides. A file whose plan has no virus stage is not held to a
        // scan result it was never meant to have.
        if (m_pipeline.isPlannedStageApplicable(m_src.pk, f.pk, QStringLiteral("virus"))) {
            QString gateErr;
            // Starts at 200 so that a refusal which sets no status can be noticed: a value below
            // 400 becomes 409, while a 503 set by the check is passed on.
            int gateStatus = 200;
            if (!m_antivirus.requireTaskFileClean(f.pk, &gateErr, &gateStatus))
                return fail(gateErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : gateErr,
                            gateStatus >= 400 ? gateStatus : 409);
        }
    }
    return true;
}

// Either every recipient gets a task or none does. On failure `deliveries` may already hold
// entries of tasks that were rolled back, so the caller must use it only when this returns true.
bool CloneDelivery::deliverAll(QJsonArray *deliveries)
{
    QString txErr;
    if (!kivsBeginWriteTransaction(m_db, &txErr, QStringLiteral("clone_delivery_tx_begin_failed"), 3))
        return fail(txErr, 500);
    // Read after the transaction has begun, so time spent waiting for it does not shorten the
    // files' life.
    m_now = QDateTime::currentSecsSinceEpoch();
    // With 7 completed days and a clock of 1000000, the expiry is 1000000 + 7 * 86400 = 1604800.
    m_fileExpiry = m_now + m_src.completedDays.toLongLong() * 86400;
    KivsArchiveService archive(m_config, m_db);
    // A lambda, so that a failure in any step of any recipient reaches the single rollback below.
    const auto delivered = [&] {
        for (const RecipientInput &r : std::as_const(m_recipients)) {
            // If this is the only recipient, the transaction commits without a new task and the
            // request succeeds with a delivery count of 0.
            if (r.username == m_src.dstUser)
                continue; // the source task already delivers to this user
            qint64 taskPk = 0;
            QString taskId, displayNo;
            QList<QPair<qint64, QString>> newFiles;
            // The order matters: writeTask supplies the task key, task id and file keys that the
            // other three need, and its callback gives each file the plan that recordLedger
            // consults. The first failure stops the chain with its error already set.
            if (!writeTask(r, &taskPk, &taskId, &displayNo, &newFiles) || !writeFiles(taskPk, newFiles)
                || !writePolicies(taskId) || !recordLedger(taskPk, newFiles))
                return false;
            QString archiveErr;
            // Queued before the commit on the same connection, so a failure here takes the new
            // task back too.
            if (!archive.enqueueArchiveTask(taskPk, QStringLiteral("clone_delivery"), &archiveErr, false))
                return fail(archiveErr.isEmpty() ? QStringLiteral("clone_delivery_archive_enqueue_failed")
                                                 : archiveErr,
                            500);
            deliveries->append(QJsonObject{{QStringLiteral("taskId"), taskId},
                                           {QStringLiteral("displayNo"), displayNo},
                                           {QStringLiteral("dst"), r.raw},
                                           {QStringLiteral("dstUser"), r.username},
                                           {QStringLiteral("dstAddress"), r.dstAddress}});
        }
        return true;
    };
    if (!delivered()) {
        // The error and status set by the failed step stay as they are; only the database work is
        // undone.
        rollbackSql(m_db);
        return false;
    }
    QString commitErr;
    if (!kivsCommitOrRollback(m_db, &commitErr, QStringLiteral("clone_delivery_tx_commit_failed")))
        return fail(commitErr, 500);
    return true;
}

// Builds the whole task in memory and lets the factory insert it, with a callback that shares each
// source file's evidence. Then it adds the visibility rows of the sender and the receiver. The
// outputs are set only once the factory has succeeded.
bool CloneDelivery::writeTask(const RecipientInput &r, qint64 *taskPk, QString *taskIdOut, QString *displayNoOut,
                              QList<QPair<qint64, QString>> *newFiles)
{
    const SourceTask &src = m_src;
    const qint64 now = m_now;
    const QString displayText = r.displayText.isEmpty() ? r.dstAddress : r.displayText;
    const QString taskId = makeTaskId();
    QString seqErr;
    // A value below 1 signals failure, and seqErr then holds the answer.
    const qint64 seq = m_tasks.nextDisplaySeq(m_localNode, src.tenantId, &seqErr);
    if (seq < 1)
        return fail(seqErr, 500);
    const QString displayNo = makeDisplayNo(seq);
    // Names the people as they were at delivery time. The recipients array has one entry with
    // ordinal 0, because each recipient gets a separate task.
    const QJsonObject payload{
        {QStringLiteral("srcDisplayText"), m_sender.value(QStringLiteral("displayText")).toString()},
        {QStringLiteral("srcUsername"), m_sender.value(QStringLiteral("username")).toString()},
        {QStringLiteral("srcName"), m_sender.value(QStringLiteral("name")).toString()},
        {QStringLiteral("srcDepartment"), m_sender.value(QStringLiteral("department")).toString()},
        {QStringLiteral("srcTitle"), m_sender.value(QStringLiteral("title")).toString()},
        {QStringLiteral("dstDisplayText"), displayText},
        {QStringLiteral("recipients"),
         QJsonArray{QJsonObject{{QStringLiteral("dst"), r.raw},
                                {QStringLiteral("username"), r.username},
                                {QStringLiteral("dstUser"), r.username},
                                {QStringLiteral("dstNode"), r.nodeId},
                                {QStringLiteral("dstType"), r.dstType},
                                {QStringLiteral("dstAddress"), r.dstAddress},
                                {QStringLiteral("displayText"), displayText},
                                {QStringLiteral("department"), r.department},
                                {QStringLiteral("title"), r.title},
                                {QStringLiteral("ordinal"), 0}}}}};
    KivsNewTask t;
    t.localNode = m_localNode;
    t.srcNode = m_localNode;
    t.dstNode = r.nodeId;
    t.corpId = src.corpId;
    t.tenantId = src.tenantId;
    t.taskId = taskId;
    t.displayNo = displayNo;
    // The creator stays the source's creator even when an admin makes the request, and the
    // sender's visibility row below follows the same rule.
    t.creatorUserId = src.creatorUserId;
    t.srcUser = src.srcUser;
    t.dstUser = r.username;
    t.dstType = r.dstType;
    t.dstAddress = r.dstAddress;
    t.subject = src.subject;
    // No upload will run for this task, so it starts in the state that a completed upload ends in,
    // with activation and finish at the same time.
    t.stage = KivsTaskStage::Upload;
    t.status = KivsTaskStatus::Finished;
    t.fileCount = src.fileCnt;
    t.totalSize = src.totalSize;
    // Filled by position: incomplete, pending, completed, capacity wait. Swapping two would
    // compile and give the task the wrong retention.
    t.retention = {src.incompleteDays.toLongLong(), src.pendingDays.toLongLong(), src.completedDays.toLongLong(),
                   src.capacityWaitDays.toLongLong()};
    t.approvalStatus = QStringLiteral("approved");
    t.approvalPayloadJson = jsonCompact(payload);
    t.activatedAt = now;
    t.finishedAt = now;
    t.now = now;
    t.recipients.append({r.username, r.nodeId, r.dstType, r.dstAddress, displayText, r.department, r.title,
                         QStringLiteral("snapshot"), now, m_fileExpiry});
    // The files are added in m_files order, so the index the factory hands to the callback also
    // finds the matching source file.
    for (const SourceFile &f : std::as_const(m_files)) {
        KivsNewTaskFile file;
        // The file id is kept from the source. The copied policies rely on this, since they name
        // their file by the same id under the new task id.
        file.fileId = f.fileId;
        file.name = f.name;
        file.size = f.size;
        file.sha256Client = f.sha256Client.toString();
        file.sha256Server = f.sha256Server;
        file.chunkSize = f.chunkSize;
        file.chunkCount = f.chunkCnt;
        file.hashScheme = f.hashScheme.toString();
        file.manifestState = f.manifestState.toString();
        file.contentObjectId = f.contentObjectId;
        // The content is already complete, so the file can be downloaded from the moment of
        // delivery.
        file.firstDownloadableAt = now;
        file.expiresAt = m_fileExpiry;
        t.files.append(file);
    }
    t.codes = {QStringLiteral("clone_delivery_task_insert_failed"), QStringLiteral("clone_delivery_recipient_insert_failed"),
               QStringLiteral("clone_delivery_file_insert_failed")};
    // A refusal of a file's step has answered already (with its own status); an insert that
    // failed is answered 500.
    bool stepRefused = false;
    // shareSourceFile reports through m_err and m_status, while the factory expects a text in
    // stepErr, so the text is copied over. stepRefused remembers that the answer is already set.
    const auto shareSource = [&](int index, qint64 newTaskPk, qint64 filePk, QString *stepErr) {
        stepRefused = !shareSourceFile(m_files.at(index), newTaskPk, filePk);
        if (stepRefused)
            *stepErr = m_err ? *m_err : QString();
        return !stepRefused;
    };
    KivsCreatedTask made;
    QString makeErr;
    // Calling fail after a refused step would replace its status: a 409 for history_unscanned
    // would reach the client as 500.
    if (!KivsTaskFactory(m_config, m_db).create(t, shareSource, &made, &makeErr))
        return stepRefused ? false : fail(makeErr, 500);
    *taskPk = made.taskPk;
    *taskIdOut = taskId;
    *displayNoOut = displayNo;
    // Pairs each new file with its source's server digest, which recordLedger later notarizes.
    // Both lists are walked by the same index.
    for (int i = 0; i < made.filePks.size(); ++i)
        newFiles->append({made.filePks.at(i), m_files.at(i).sha256Server});
    QString visErr;
    if (!ensureTaskUserVisibility(m_db, src.corpId, src.tenantId, *taskPk, src.creatorUserId, QStringLiteral("sender"),
                                  now, &visErr))
        return fail(visErr, 500);
    // readRecipients found this user before the transaction began, so a miss here means that the
    // account no longer matches. The delivery then fails instead of leaving a task its receiver
    // could not see.
    KivsSql receiver(m_db, QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? LIMIT 1"),
                     {src.tenantId, r.username});
    if (!receiver.ok())
        return fail(QStringLiteral("clone_delivery_receiver_lookup_failed:%1").arg(receiver.error()), 500);
    if (!receiver.next())
        return fail(QStringLiteral("clone_delivery_receiver_missing"), 500);
    const qint64 receiverId = receiver.value(0).toLongLong();
    // Ends the select before the next write on the same connection.
    receiver.finish();
    if (!ensureTaskUserVisibility(m_db, src.corpId, src.tenantId, *taskPk, receiverId, QStringLiteral("receiver"), now,
                                  &visErr))
        return fail(visErr, 500);
    return true;
}

// Called for each new file while the factory creates the task. The plan and facts come first,
// because the virus test below asks the new file's plan, which does not exist before that call.
bool CloneDelivery::shareSourceFile(const SourceFile &f, qint64 taskPk, qint64 filePk)
{
    QString stepErr;
    if (!m_pipeline.inheritCloneFilePlanAndFacts(m_src.pk, f.pk, taskPk, filePk, &stepErr))
        return fail(stepErr.isEmpty() ? QStringLiteral("clone_delivery_security_plan_inherit_failed") : stepErr, 500);
    // Without a planned virus stage no scan evidence is needed, so its absence is not an error.
    if (m_pipeline.isPlannedStageApplicable(taskPk, filePk, QStringLiteral("virus"))
        && !m_scans.reuseTaskFileScanForClone(m_src.pk, f.pk, taskPk, filePk, &stepErr)) {
        // Logged in full because the client sees only the translated code, in which several
        // different reasons look the same.
        qWarning("clone scan reuse refused task=%s file=%s err=%s", qUtf8Printable(m_sourceTaskId),
                 qUtf8Printable(f.fileId), qUtf8Printable(stepErr));
        QString code;
        int codeStatus = 500;
        translateReuseError(stepErr, &code, &codeStatus);
        return fail(code, codeStatus);
    }
    return true;
}

// Handles the files by index, newFiles beside m_files. Each new file's content references get the
// delivery's expiry, and an encrypted file also gets a copy of its crypto row.
bool CloneDelivery::writeFiles(qint64 taskPk, const QList<QPair<qint64, QString>> &newFiles)
{
    const qint64 now = m_now;
    for (int i = 0; i < newFiles.size(); ++i) {
        const SourceFile &f = m_files.at(i);
        const qint64 filePk = newFiles.at(i).first;
        QString refErr;
        // Only a negative result is a failure; a count of 0 is accepted.
        if (KivsContentReferenceBook::setFileReferencesExpiry(m_db, taskPk, filePk, m_fileExpiry, now, &refErr) < 0)
            return fail(QStringLiteral("clone_delivery_reference_expiry_failed:%1").arg(refErr), 500);
        if (f.hasCrypto) {
            // The wrapped key, the cipher path, the digests and the cipher artifact id are copied
            // unchanged, so the new file is decrypted from the same cipher file. Only the file key
            // and the two times are new. A new column of this table must be added to both lists,
            // or clones lose it.
            KivsSql crypto(
                m_db,
                QStringLiteral("INSERT INTO task_file_crypto( file_pk, provider, preferred_provider, actual_provider, "
                               "fallback_provider, fallback_reason, provider_status, mode, algorithm, frame_size, "
                               "cipher_rel_path, plain_sha256, cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, "
                               "local_wrap_node_id, zvl_key_id, zvl_envelope_json, provider_node_id, "
                               "provider_task_id, provider_file_id, cipher_artifact_id, created_at, updated_at ) "
                               "SELECT ?, provider, preferred_provider, actual_provider, fallback_provider, "
                               "fallback_reason, provider_status, mode, algorithm, frame_size, cipher_rel_path, "
                               "plain_sha256, cipher_sha256, wrap_iv, wrapped_key, wrapped_key_mac, "
                               "local_wrap_node_id, zvl_key_id, zvl_envelope_json, provider_node_id, "
                               "provider_task_id, provider_file_id, cipher_artifact_id, ?, ? FROM task_file_crypto "
                               "WHERE file_pk=?"),
                {filePk, now, now, f.pk});
            if (!crypto.ok())
                return fail(QStringLiteral("clone_delivery_crypto_reference_failed:%1").arg(crypto.error()), 500);
            // Exactly one row must be copied. Zero means that the source's crypto row has gone
            // since readSourceFiles read it, and without it the new file could not be decrypted.
            if (crypto.rows() != 1)
                return fail(QStringLiteral("clone_delivery_crypto_reference_missing"), 500);
        }
    }
    return true;
}

// Copies limits, validity, approval and revocation as they stand, so a policy revoked or rejected
// on the source is so on the copy too. The numbers in v[...] are the column positions of the
// select in readSourcePolicies.
bool CloneDelivery::writePolicies(const QString &taskId)
{
    const qint64 now = m_now;
    for (const SourcePolicy &p : std::as_const(m_policies)) {
        const QVariantList &v = p.values;
        // Only a missing time is replaced by the delivery time; a recorded creation or update time
        // is kept.
        const auto orNow = [&](const QVariant &value) { return value.isNull() ? QVariant(now) : value; };
        const QString scope = v[7].toString().isEmpty() ? QStringLiteral("{}") : v[7].toString();
        // A policy with no approval status counts as approved, the same reading the source task's
        // own status gets.
        const QString approval = v[13].toString().isEmpty() ? QStringLiteral("approved") : v[13].toString();
        // The shown code is sealed to its policy's id: the copy's is sealed again to the copy's id,
        // or the creator could never read it back there.
        const QString policyId = makeFileOutboundPolicyId();
        QVariant display = v[3];
        // An empty shown code needs no resealing and is copied as read. If the old code cannot be
        // opened, the copy stores NULL for display, while its code hash is still copied below.
        if (!v[3].toString().isEmpty()) {
            const QString code = KivsExtractCode::open(m_config, m_src.tenantId, p.policyId, v[3].toString());
            display = code.isEmpty() ? QVariant() : QVariant(KivsExtractCode::seal(m_config, m_src.tenantId, policyId, code));
        }
        KivsSharePolicyRow row;
        row.corpId = m_src.corpId;
        row.tenantId = m_src.tenantId;
        row.policyId = policyId;
        row.taskId = taskId;
        // Still names the right file, because writeTask gives the new files the source's file ids.
        row.fileId = v[0];
        row.permissionMode = v[1];
        row.codeHash = v[2];
        row.codeDisplay = display;
        row.countLimit = v[4].toLongLong();
        row.validFrom = v[5];
        row.validUntil = v[6];
        row.recipientScope = scope;
        row.encryptionRequired = v[8].toInt();
        row.createdBy = v[9];
        row.createdAt = orNow(v[10]).toLongLong();
        row.updatedAt = orNow(v[11]).toLongLong();
        row.revokedAt = v[12];
        row.approvalStatus = approval;
        row.approvalRequestId = v[14];
        row.approvedAt = v[15];
        row.rejectedAt = v[16];
        QString dbErr;
        if (!KivsSharePolicyRecords(m_db).insert(row, &dbErr))
            return fail(QStringLiteral("clone_delivery_policy_insert_failed:%1").arg(dbErr), 500);
    }
    return true;
}

// A file whose plan has no ledger stage is skipped. For the others a result is recorded either
// way: the notarization if the module is enabled, or a failed step with the reason if it is not.
bool CloneDelivery::recordLedger(qint64 taskPk, const QList<QPair<qint64, QString>> &newFiles)
{
    for (const auto &nf : newFiles) {
        if (!m_pipeline.isPlannedStageApplicable(taskPk, nf.first, QStringLiteral("ledger")))
            continue;
        QString reason;
        const bool recorded =
            m_modules.isModuleEnabled(m_src.tenantId, QStringLiteral("blockchain_log"), &reason)
                ? m_pipeline.recordLedgerNotarization(taskPk, nf.first, nf.second)
                : m_pipeline.recordStepFailed(taskPk, nf.first, QStringLiteral("ledger"), reason, QJsonObject());
        // A disabled module does not stop the delivery; only a result that could not be recorded
        // does, and it rolls back every recipient's task.
        if (!recorded)
            return fail(QStringLiteral("clone_delivery_ledger_record_failed"), 500);
    }
    return true;
}

} // namespace

// Checks the request, then runs the four steps of CloneDelivery. The first three only read;
// deliverAll does the writing. On failure the returned object is empty, and the error and status
// tell why.
QJsonObject KivsTaskService::sendCloneDeliveries(const AuthUser &user, const QJsonObject &body, QString *err,
                                                 int *status) const
{
    kivsSetStatus(status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, user, body, &ctx, err, status))
        return QJsonObject();
    // Callers may name the source as sourceTaskId or as taskId.
    const QString sourceTaskId = kivsReqStringChain(body, QStringLiteral("sourceTaskId"), QStringLiteral("taskId"));
    const QJsonArray recipientTexts = stringArray(body, QStringLiteral("recipients"));
    if (sourceTaskId.isEmpty() || recipientTexts.isEmpty())
        return kivsFail(err, status, QStringLiteral("bad_clone_delivery_request"), 400);
    CloneDelivery delivery(*this, user, sourceTaskId, err, status);
    QJsonArray deliveries;
    // The steps depend on what earlier ones stored: checkSourceContent needs the files that
    // readSource found, and deliverAll needs the recipients as well. Recipient errors are
    // therefore answered before errors of the source.
    if (!delivery.readRecipients(recipientTexts) || !delivery.readSource() || !delivery.checkSourceContent()
        || !delivery.deliverAll(&deliveries))
        return QJsonObject();
    // The count covers tasks actually created. Three recipients, of whom one is a repeat and one
    // is the source's own recipient, give a count of 1.
    return QJsonObject{{QStringLiteral("sourceTaskId"), sourceTaskId},
                       {QStringLiteral("deliveries"), deliveries},
                       {QStringLiteral("deliveryCount"), deliveries.size()}};
}

// Runs the delivery and files one audit event for success and failure alike. The error is first
// caught in opErr, so the event can carry it before recordOperation is handed the caller's err.
QJsonObject KivsTaskService::sendCloneDeliveriesRecorded(const AuthUser &user, const QJsonObject &body,
                                                         const QString &sourceIp, QString *err, int *status) const
{
    QString opErr;
    const QJsonObject result = sendCloneDeliveries(user, body, &opErr, status);
    AuditEvent ev = kivsUserOperationEvent(user, m_config.nodeId, sourceIp, QStringLiteral("send.clone_deliveries"),
                                           QStringLiteral("send.clone_deliveries.failure"), opErr);
    const QJsonValue source = body.value(QStringLiteral("sourceTaskId"));
    ev.taskId = source.isString() ? source.toString() : body.value(QStringLiteral("taskId")).toString();
    ev.srcNode = m_config.nodeId;
    ev.srcAddress = QStringLiteral("%1@%2").arg(user.username, m_config.nodeId);
    // recipientCount is what was asked for and deliveryCount what was created, so skipped
    // recipients show up as a difference. After a failure the result is empty and deliveryCount
    // reads as 0.
    ev.details = QJsonObject{
        {QStringLiteral("sourceTaskId"), ev.taskId},
        {QStringLiteral("recipientCount"), body.value(QStringLiteral("recipients")).toArray().size()},
        {QStringLiteral("deliveryCount"), result.value(QStringLiteral("deliveryCount")).toInt(0)}};
    recordOperation(ev, opErr, "clone deliveries", err);
    return result;
}
