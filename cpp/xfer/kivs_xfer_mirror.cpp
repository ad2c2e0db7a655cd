// The mirror task: the write phase of a transfer request's reception. One plain transaction of the
// request's connection, without the busy retry of the other writers: a locked database fails the
// request, everything is rolled back, and the sender posts again later.
#include "xfer/kivs_xfer_internal.h"

#include "xfer/kivs_xfer.h"

#include "antivirus/kivs_security_pipeline.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_ids.h"
#include "base/kivs_storage_paths.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_extract_code.h"
#include "storage/kivs_share_policy_records.h"
#include "storage/kivs_task_factory.h"

#include <QDir>
#include <QJsonDocument>
#include <QSqlError>

namespace {

QVariant positiveOrNull(const QJsonValue &value)
{
    const qint64 v = jsonLongLong(value);
    return v > 0 ? QVariant(v) : QVariant();
}

// The bytes the hexadecimal text spells; an empty byte string (not NULL) for an empty text.
QByteArray extractCodeHash(const QString &hex)
{
    const QByteArray bytes = QByteArray::fromHex(hex.toLatin1());
    return bytes.isEmpty() ? QByteArray("") : bytes;
}

// The sender's policies of the task, each under a new id of this node, created by the recipient.
bool copyReceivedPolicies(const KivsConfig &config, QSqlDatabase db, const XferMirrorInput &in, QString *err)
{
    for (const QJsonValue &v : in.policies) {
        const QJsonObject p = v.toObject();
        const QString approval = p.value(QStringLiteral("approvalStatus")).toString();
        const QString policyId = makeFileOutboundPolicyId();
        // A source that sends the code lets this node key the code's hash with its own secret, so
        // that recipients here can give it; without it the source's hash is kept as it came. The
        // shown form stays the source's, sealed with its secret: the copy's creator here is the
        // recipient, who must never be shown the sender's code.
        const QString code = p.value(QStringLiteral("extractCode")).toString();
        const QByteArray codeHash = code.isEmpty()
            ? extractCodeHash(p.value(QStringLiteral("extractCodeHashHex")).toString())
            : policyCodeHash(config, code);
        const QString codeDisplay = p.value(QStringLiteral("extractCodeDisplay")).toString();
        KivsSharePolicyRow row;
        row.corpId = in.corpId;
        row.tenantId = in.tenantId;
        row.policyId = policyId;
        row.taskId = in.taskId;
        row.fileId = p.value(QStringLiteral("fileId")).toString();
        row.permissionMode = p.value(QStringLiteral("permissionMode")).toString();
        row.codeHash = codeHash;
        row.codeDisplay = codeDisplay;
        row.countLimit = p.value(QStringLiteral("extractCountLimit")).toInteger();
        row.validFrom = positiveOrNull(p.value(QStringLiteral("validFrom")));
        row.validUntil = positiveOrNull(p.value(QStringLiteral("validUntil")));
        row.revokedAt = positiveOrNull(p.value(QStringLiteral("revokedAt")));
        row.approvedAt = positiveOrNull(p.value(QStringLiteral("approvedAt")));
        row.rejectedAt = positiveOrNull(p.value(QStringLiteral("rejectedAt")));
        row.recipientScope = p.value(QStringLiteral("recipientScope")).toString(QStringLiteral("{}"));
        row.encryptionRequired = p.value(QStringLiteral("encryptionRequired")).toBool(false) ? 1 : 0;
        row.createdBy = in.recipientUserId;
        row.createdAt = in.now;
        row.updatedAt = in.now;
        row.approvalStatus = approval.isEmpty() ? QStringLiteral("approved") : approval;
        QString dbErr;
        if (!KivsSharePolicyRecords(db).insert(row, &dbErr)) {
            kivsSetErr(err, QStringLiteral("xfer_policy_insert_failed:%1").arg(dbErr));
            return false;
        }
    }
    return true;
}

} // namespace

QString xferMirrorDisplayNo(const QString &displayNo, const QString &taskId)
{
    if (!displayNo.isEmpty())
        return displayNo;
    return taskId.size() > 6 ? taskId.right(6) : taskId;
}

bool KivsXferService::createChunkDirs(const QString &srcNode, qint64 tenantId, const QString &taskId,
                                      const QJsonArray &files, QString *err) const
{
    const QString segment = tenantStorageSegment(tenantId);
    for (const QJsonValue &v : files) {
        const QString fileId = v.toObject().value(QStringLiteral("fileId")).toString();
        const QString base = fileDir(m_config, srcNode, segment, taskId, fileId);
        const QString dir = base.isEmpty() ? QString() : base + QStringLiteral("/chunk");
        // As on the sending node, the front proxy walks these folders through the shared group.
        if (dir.isEmpty() || !kivsMakeFolders(dir, KivsFileAccess::ProxyGroup)) {
            kivsSetErr(err, QStringLiteral("xfer_chunk_dir_create_failed:%1").arg(dir));
            return false;
        }
    }
    return true;
}

bool createXferMirrorTask(const KivsConfig &config, QSqlDatabase db, const XferMirrorInput &in, QString *displayNo,
                          bool *uniqueConflict, QString *err, int *status)
{
    if (uniqueConflict)
        *uniqueConflict = false;
    QString beginErr;
    if (!kivsBeginWriteTransaction(db, &beginErr, QStringLiteral("xfer_req_tx_begin_failed"), 5)) {
        kivsFail(err, status, beginErr, 500);
        return false;
    }
    const auto fail = [&](const QString &code, int httpStatus) {
        db.rollback();
        kivsFail(err, status, code, httpStatus);
        return false;
    };

    {
        // A task id names one task of the tenant: a peer may not take the id of a task this node
        // sent, or one another node sent here, whose cancel, previews and rules would then find
        // the peer's copy.
        KivsSql q(db, QStringLiteral("SELECT 1 FROM task WHERE tenant_id=? AND task_id=? AND src_node<>? LIMIT 1"),
                  {in.tenantId, in.taskId, in.srcNode});
        if (!q.ok())
            return fail(QStringLiteral("xfer_req_lookup_failed:%1").arg(q.error()), 500);
        if (q.next())
            return fail(QStringLiteral("xfer_task_id_conflict"), 409);
    }
    const QString display = xferMirrorDisplayNo(in.displayNo, in.taskId);
    const QJsonObject approvalPayload{
        {QStringLiteral("srcDisplayText"), in.srcDisplayText}, {QStringLiteral("srcUsername"), in.srcUsername},
        {QStringLiteral("srcName"), in.srcName},               {QStringLiteral("srcDepartment"), in.srcDepartment},
        {QStringLiteral("srcTitle"), in.srcTitle},             {QStringLiteral("dstDisplayText"), in.recipientDisplayText},
        {QStringLiteral("recipients"), in.recipients},
    };
    KivsNewTask t;
    t.localNode = config.nodeId;
    t.srcNode = in.srcNode;
    t.dstNode = config.nodeId;
    t.corpId = in.corpId;
    t.tenantId = in.tenantId;
    t.taskId = in.taskId;
    t.displayNo = display;
    t.creatorUserId = in.recipientUserId;
    t.srcUser = in.srcUser;
    t.dstUser = in.dstUser;
    t.dstType = in.dstType;
    t.dstAddress = in.dstAddress;
    t.subject = in.subject;
    t.stage = KivsTaskStage::Transfer;
    t.status = KivsTaskStatus::Waiting;
    t.fileCount = in.fileList.size();
    t.totalSize = in.totalSize;
    t.retention = {in.incompleteUploadDays, in.pendingApprovalFileDays, in.completedFileDays,
                   in.crossNodeCapacityWaitDays};
    t.storageReservationId = in.reservationId;
    t.approvalPayloadJson = QString::fromUtf8(QJsonDocument(approvalPayload).toJson(QJsonDocument::Compact));
    t.now = in.now;
    t.recipients.append({in.dstUser, config.nodeId, in.dstType, in.dstAddress, in.recipientDisplayText,
                         in.recipientDepartment, in.recipientTitle, in.recipientSource});
    for (const QJsonValue &v : in.fileList) {
        const QJsonObject f = v.toObject();
        KivsNewTaskFile file;
        file.fileId = f.value(QStringLiteral("fileId")).toString();
        file.name = f.value(QStringLiteral("name")).toString();
        file.size = jsonLongLong(f.value(QStringLiteral("size")));
        file.sha256Client = f.value(QStringLiteral("sha256")).toString();
        file.chunkSize = jsonLongLong(f.value(QStringLiteral("chunkSize")));
        file.chunkCount = f.value(QStringLiteral("chunkCnt")).toInteger();
        // The peer sends the whole file's digest; finalisation here checks the received bytes against it.
        file.hashScheme = QStringLiteral("whole-sha256-v0");
        file.manifestState = QStringLiteral("legacy");
        t.files.append(file);
    }
    t.codes = {QStringLiteral("xfer_task_insert_failed"), QStringLiteral("xfer_recipient_insert_failed"),
               QStringLiteral("xfer_file_insert_failed")};
    const KivsSecurityPipelineService pipeline(config, db);
    int stepStatus = 500;
    const auto receiveFile = [&](int index, qint64 taskPk, qint64 filePk, QString *stepErr) {
        if (!pipeline.materializeFilePlan(taskPk, filePk, in.tenantId, stepErr)) {
            if (stepErr->isEmpty())
                *stepErr = QStringLiteral("xfer_security_plan_failed");
            return false;
        }
        const QJsonObject f = in.fileList.at(index).toObject();
        int cryptoStatus = 500;
        if (!f.contains(QStringLiteral("cryptoEnvelope"))
            || importXferCryptoEnvelope(config, db, in.srcNode, in.tenantId, in.taskId, filePk, f, stepErr,
                                        &cryptoStatus))
            return true;
        stepStatus = cryptoStatus;
        return false;
    };
    QString makeErr;
    if (!KivsTaskFactory(config, db).create(t, receiveFile, nullptr, &makeErr)) {
        // The mirror of one source task is unique: another request for it committed first.
        if (uniqueConflict && makeErr.startsWith(t.codes.task + QLatin1Char(':'))
            && makeErr.contains(QLatin1String("UNIQUE constraint failed")))
            *uniqueConflict = true;
        return fail(makeErr, stepStatus);
    }

    QString policyErr;
    if (!copyReceivedPolicies(config, db, in, &policyErr))
        return fail(policyErr, 500);

    QString dirErr;
    if (!KivsXferService(config, db).createChunkDirs(in.srcNode, in.tenantId, in.taskId, in.fileList, &dirErr))
        return fail(dirErr, 500);
    if (!db.commit()) {
        const QString text = db.lastError().text();
        db.rollback();
        kivsFail(err, status, QStringLiteral("xfer_req_commit_failed:%1").arg(text), 500);
        return false;
    }
    kivsSetErr(displayNo, display);
    return true;
}
