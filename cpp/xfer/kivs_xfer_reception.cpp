// The receiving side of a peer's transfer request: the descriptor is checked, the tenant, the
// local recipient and its organisation snapshot resolved, the storage of the whole task admitted
// and reserved, and the mirror task written (kivs_xfer_mirror.cpp). A request for a task already
// received is answered from the stored task, so the sender may repeat a request whose answer it
// lost. The first failing step answers; nothing of a refused request stays in the database, and
// its reservation is released.
#include "xfer/kivs_xfer.h"

#include "xfer/kivs_xfer_internal.h"

#include "base/kivs_error.h"
#include "base/kivs_ids.h"
#include "db/kivs_db_durable.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "storage/kivs_storage_capacity.h"
#include "task/kivs_task.h"

#include <QDateTime>
#include <QSet>

#include <limits>

namespace {

// The largest chunk count whose every chunk still has a six-digit name (000000..999999).
constexpr qint64 kMaxChunkCount = 1000000;

// A policy's extract code as the source sends it, to be keyed here; codes are short texts.
constexpr qsizetype kMaxExtractCodeChars = 1024;

// A receive-side storage reservation released when the request ends before its mirror task was
// committed.
class XferReservationGuard {
public:
    XferReservationGuard(KivsStorageCapacity *capacity, const QString &reservationId)
        : m_capacity(capacity)
        , m_reservationId(reservationId)
    {
    }
    ~XferReservationGuard()
    {
        if (m_committed || !m_capacity || m_reservationId.isEmpty())
            return;
        QString ignored;
        m_capacity->releaseReservation(m_reservationId, QStringLiteral("cross_node_request_not_committed"), &ignored);
    }
    XferReservationGuard(const XferReservationGuard &) = delete;
    XferReservationGuard &operator=(const XferReservationGuard &) = delete;

    // The reservation belongs to a committed mirror task (this request's, or, after a lost race,
    // the winner's under the same idempotency key).
    void commit() { m_committed = true; }

private:
    KivsStorageCapacity *m_capacity = nullptr;
    QString m_reservationId;
    bool m_committed = false;
};

QString text(const QJsonObject &o, const char *key) { return o.value(QLatin1String(key)).toString(); }

// A whole JSON number within the signed 32-bit range, else 0.
qint64 wholeInt32(const QJsonValue &v, qint64 otherwise = 0)
{
    if (v.isUndefined())
        return otherwise;
    if (!v.isDouble())
        return 0;
    const double d = v.toDouble();
    if (d != static_cast<double>(static_cast<qint64>(d)) || d < std::numeric_limits<qint32>::min()
        || d > std::numeric_limits<qint32>::max())
        return 0;
    return static_cast<qint64>(d);
}

// The generic 64-bit conversion of the file sizes: a number, or a text of decimal digits.
qint64 genericInt64(const QJsonValue &v)
{
    if (v.isDouble())
        return v.toInteger(0);
    if (v.isString()) {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    return 0;
}

struct RecipientSnapshot {
    QString displayText, department, title, source;
};

// The recipient entry of `dstUser` on this node among the descriptor's recipients, as the mirror
// task keeps it. Errors: "xfer_recipient_snapshot_required", "xfer_recipient_snapshot_source_invalid".
bool chooseRecipientSnapshot(const QJsonArray &recipients, const QString &dstUser, const QString &nodeId,
                             RecipientSnapshot *out, QString *err)
{
    const auto member = [](const QJsonObject &o, const char *key, const char *otherwise) {
        const QJsonValue v = o.value(QLatin1String(key));
        return (v.isString() ? v.toString() : o.value(QLatin1String(otherwise)).toString()).trimmed();
    };
    QJsonObject entry;
    bool found = false;
    for (const QJsonValue &v : recipients) {
        if (!v.isObject())
            continue;
        const QJsonObject o = v.toObject();
        if (member(o, "username", "dstUser").compare(dstUser, Qt::CaseInsensitive) == 0
            && member(o, "dstNode", "node").compare(nodeId, Qt::CaseInsensitive) == 0) {
            entry = o;
            found = true;
            break;
        }
    }
    const QJsonObject org = entry.value(QStringLiteral("organizationInfo")).toObject();
    RecipientSnapshot s;
    s.displayText = member(entry, "displayText", "dstDisplayText");
    s.source = org.value(QStringLiteral("source")).toString().trimmed();
    if (s.source.isEmpty())
        s.source = QStringLiteral("snapshot");
    const bool hasDepartment = org.contains(QStringLiteral("department")) || entry.contains(QStringLiteral("department"))
                               || entry.contains(QStringLiteral("departmentPath"));
    const bool hasTitle = org.contains(QStringLiteral("title")) || entry.contains(QStringLiteral("title"))
                          || entry.contains(QStringLiteral("titleName"));
    const auto firstText = [&](const char *orgKey, const char *first, const char *second) {
        const QJsonValue o = org.value(QLatin1String(orgKey));
        if (o.isString())
            return o.toString().trimmed();
        const QJsonValue f = entry.value(QLatin1String(first));
        if (f.isString())
            return f.toString().trimmed();
        return entry.value(QLatin1String(second)).toString().trimmed();
    };
    s.department = firstText("department", "department", "departmentPath");
    s.title = firstText("title", "title", "titleName");
    if (!found || entry.isEmpty() || s.displayText.isEmpty()
        || (s.source == QLatin1String("snapshot") && (!hasDepartment || !hasTitle))) {
        QStringList missing;
        if (!found || entry.isEmpty())
            missing << QStringLiteral("the recipients entry of %1@%2").arg(dstUser, nodeId);
        if (s.displayText.isEmpty())
            missing << QStringLiteral("displayText");
        if (s.source == QLatin1String("snapshot") && !hasDepartment)
            missing << QStringLiteral("department");
        if (s.source == QLatin1String("snapshot") && !hasTitle)
            missing << QStringLiteral("title");
        qWarning("xfer request xfer_recipient_snapshot_required recipient=%s@%s missing=%s", qUtf8Printable(dstUser),
                 qUtf8Printable(nodeId), qUtf8Printable(missing.join(QStringLiteral(", "))));
        kivsSetErr(err, QStringLiteral("xfer_recipient_snapshot_required"));
        return false;
    }
    if (s.source != QLatin1String("snapshot")) {
        if (s.source != QLatin1String("not_retained")) {
            kivsSetErr(err, QStringLiteral("xfer_recipient_snapshot_source_invalid"));
            return false;
        }
        s.department.clear();
        s.title.clear();
    }
    *out = s;
    return true;
}

// Every file entry's rules; the totals and whether any file is encrypted. A chunk count must be
// the one the size and chunk size give, and within the six-digit chunk names: the chunk pulls
// name and size every chunk from these three numbers.
bool checkFileList(const QJsonArray &files, QSet<QString> *fileIds, qint64 *totalSize, qint64 *totalChunks,
                   bool *encrypted)
{
    constexpr qint64 kMax = std::numeric_limits<qint64>::max();
    for (const QJsonValue &v : files) {
        const QJsonObject f = v.toObject();
        const QString fileId = text(f, "fileId");
        const qint64 size = genericInt64(f.value(QStringLiteral("size")));
        const qint64 chunkSize = genericInt64(f.value(QStringLiteral("chunkSize")));
        const qint64 chunkCnt = wholeInt32(f.value(QStringLiteral("chunkCnt")));
        if (!isSafeId(fileId) || isTenantStorageSegmentForm(fileId) || text(f, "name").isEmpty() || size <= 0 || chunkSize <= 0 || chunkCnt <= 0
            || !isLowerHexSha256(text(f, "sha256")))
            return false;
        if (chunkCnt > kMaxChunkCount || chunkCnt != (size - 1) / chunkSize + 1)
            return false;
        if (size > kMax - *totalSize || chunkCnt > kMax - *totalChunks)
            return false;
        *totalSize += size;
        *totalChunks += chunkCnt;
        fileIds->insert(fileId);
        if (f.contains(QStringLiteral("cryptoEnvelope")))
            *encrypted = true;
    }
    return true;
}

// The outbound policies kept for the mirror task, each with its effective permission mode.
bool checkPolicies(const QJsonArray &policies, const QSet<QString> &fileIds, QJsonArray *kept)
{
    if (policies.size() > 200)
        return false;
    for (const QJsonValue &v : policies) {
        QJsonObject p = v.toObject();
        const QString fileId = text(p, "fileId");
        if (!fileId.isEmpty() && (!isSafeId(fileId) || !fileIds.contains(fileId)))
            return false;
        const QString mode = p.value(QStringLiteral("permissionMode")).toString(QStringLiteral("download"));
        if (!isAllowedPolicyMode(mode))
            return false;
        const QString hash = text(p, "extractCodeHashHex");
        if (!hash.isEmpty() && !isLowerHexBytes(hash))
            return false;
        const QJsonValue code = p.value(QStringLiteral("extractCode"));
        if (!code.isUndefined() && (!code.isString() || code.toString().size() > kMaxExtractCodeChars))
            return false;
        for (const char *key : {"validFrom", "validUntil", "revokedAt", "approvedAt", "rejectedAt"}) {
            if (jsonLongLong(p.value(QLatin1String(key))) < 0)
                return false;
        }
        p.insert(QStringLiteral("extractCountLimit"), wholeInt32(p.value(QStringLiteral("extractCountLimit"))));
        p.insert(QStringLiteral("permissionMode"), mode);
        kept->append(p);
    }
    return true;
}

} // namespace

KivsXferService::KivsXferService(const KivsConfig &config, QSqlDatabase db) : m_config(config), m_db(db) {}

bool hasStorageAdmissionCapability(const QJsonValue &value)
{
    if (!value.isArray())
        return false;
    for (const QJsonValue &v : value.toArray()) {
        if (v.isString() && v.toString() == StorageAdmissionCapability)
            return true;
    }
    return false;
}

qint64 jsonLongLong(const QJsonValue &value)
{
    if (value.isString()) {
        bool ok = false;
        const qint64 n = value.toString().trimmed().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    if (value.isDouble()) {
        const double d = value.toDouble();
        if (!(d > -9.2233720368547758e18 && d < 9.2233720368547758e18))
            return value.toInteger(0);
        return value.toInteger(static_cast<qint64>(d));
    }
    return 0;
}

bool isLowerHexBytes(const QString &text)
{
    if (text.size() % 2 != 0)
        return false;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (!((u >= '0' && u <= '9') || (u >= 'a' && u <= 'f')))
            return false;
    }
    return true;
}

bool isAllowedPolicyMode(const QString &mode)
{
    return mode == QLatin1String("download") || mode == QLatin1String("previewOnly")
           || mode == QLatin1String("disabled");
}

KivsStorageError targetStorageError(const KivsStorageError &error)
{
    if (error.code != QLatin1String("source_storage_space_insufficient"))
        return error;
    KivsStorageError e = error;
    e.code = QStringLiteral("target_storage_space_insufficient");
    e.message = KivsStorageErrors::messageForCode(e.code);
    return e;
}

qint64 KivsXferService::activeUserId(qint64 tenantId, const QString &username, QString *err) const
{
    KivsSql q(m_db, QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? AND status=0"),
              {tenantId, username});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("user_lookup_failed:%1").arg(q.error()));
        return 0;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("dst_user_not_found"));
        return 0;
    }
    return q.value(0).toLongLong();
}

namespace {

// The transfer request's own members as the mirror task takes them.
XferMirrorInput mirrorInputFrom(const QJsonObject &body)
{
    XferMirrorInput in;
    in.srcNode = text(body, "srcNode");
    in.corpId = text(body, "corpId");
    in.taskId = text(body, "taskId");
    in.displayNo = text(body, "displayNo");
    in.srcUser = text(body, "srcUser");
    in.dstUser = text(body, "dstUser");
    in.dstType = body.value(QStringLiteral("dstType")).toString(QStringLiteral("user"));
    in.dstAddress = text(body, "dstAddress");
    in.srcDisplayText = text(body, "srcDisplayText");
    in.srcUsername = text(body, "srcUsername");
    in.srcName = text(body, "srcName");
    in.srcDepartment = text(body, "srcDepartment");
    in.srcTitle = text(body, "srcTitle");
    in.subject = text(body, "subject");
    in.recipients = body.value(QStringLiteral("recipients")).toArray();
    in.fileList = body.value(QStringLiteral("fileList")).toArray();
    return in;
}

// The answer for a task this node already received (`found`); a failed lookup is found too, with
// its error.
QJsonObject existingMirrorAnswer(QSqlDatabase db, const XferMirrorInput &in, bool *found, QString *err, int *status)
{
    *found = false;
    KivsSql q(db,
              QStringLiteral("SELECT id, display_no, COALESCE(storage_reservation_id, '') FROM task "
                             "WHERE src_node=? AND tenant_id=? AND task_id=?"),
              {in.srcNode, in.tenantId, in.taskId});
    if (!q.ok()) {
        *found = true;
        return kivsFail(err, status, QStringLiteral("xfer_req_lookup_failed:%1").arg(q.error()), 500);
    }
    if (!q.next())
        return {};
    *found = true;
    const QString reservation = q.value(2).toString();
    if (reservation.isEmpty())
        return kivsFail(err, status, QStringLiteral("peer_storage_admission_unsupported"), 409);
    return QJsonObject{{QStringLiteral("taskId"), in.taskId},
                       {QStringLiteral("displayNo"), q.value(1).toString()},
                       {QStringLiteral("existing"), true},
                       {QStringLiteral("capabilities"), QJsonArray{StorageAdmissionCapability}},
                       {QStringLiteral("storageReservationId"), reservation}};
}

// The tenant's retention days the mirror task takes, and whether its cross-node sends are archived.
bool readReceivePolicies(QSqlDatabase db, XferMirrorInput *in, bool *archived, QString *err, int *status)
{
    {
        KivsSql q(db,
                  QStringLiteral("SELECT incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                                 "cross_node_capacity_wait_days FROM tenant_storage_policy WHERE tenant_id=?"),
                  {in->tenantId});
        if (!q.ok())
            return kivsFailed(err, status, QStringLiteral("storage_policy_lookup_failed:%1").arg(q.error()), 500);
        if (!q.next())
            return kivsFailed(err, status, QStringLiteral("storage_policy_missing"), 500);
        in->incompleteUploadDays = q.value(0).toInt();
        in->pendingApprovalFileDays = q.value(1).toInt();
        in->completedFileDays = q.value(2).toInt();
        in->crossNodeCapacityWaitDays = q.value(3).toInt();
    }
    KivsSql q(db,
              QStringLiteral("SELECT enabled, archive_cross_node_sends FROM file_archive_policy WHERE tenant_id=? "
                             "OR (tenant_id IS NULL AND corp_id=?) ORDER BY CASE WHEN tenant_id=? THEN 0 ELSE 1 "
                             "END LIMIT 1"),
              {in->tenantId, in->corpId, in->tenantId});
    if (!q.ok())
        return kivsFailed(err, status, QStringLiteral("archive_policy_query_failed:%1").arg(q.error()), 500);
    *archived = q.next() && q.value(0).toLongLong() != 0 && q.value(1).toLongLong() != 0;
    return true;
}

} // namespace

QJsonObject KivsXferService::xferReq(const QString &peerNodeId, const QJsonObject &body, QString *err, int *status)
{
    kivsSetStatus(status, 200);
    XferMirrorInput in = mirrorInputFrom(body);

    // The mirror's rules are stored under the peer's task id, and rules under the library's task id
    // are share links over any library file of the tenant: a peer may not name its task so. Nor
    // may it name a task (or, below, a file) like a tenant's folder: the storage inventory would
    // charge the received files to that tenant.
    if (in.srcNode.isEmpty() || in.srcNode != peerNodeId || in.corpId.isEmpty() || in.taskId.isEmpty()
        || in.dstUser.isEmpty() || in.fileList.isEmpty() || !isSafeId(in.srcNode) || !isSafeId(in.corpId)
        || !isSafeId(in.taskId) || in.taskId == kKivsLibraryTaskId || isTenantStorageSegmentForm(in.taskId))
        return kivsFail(err, status, QStringLiteral("bad_xfer_req"), 400);
    if (!hasStorageAdmissionCapability(body.value(QStringLiteral("capabilities"))))
        return kivsFail(err, status, QStringLiteral("peer_storage_admission_unsupported"), 409);
    // A node without storage admission does not receive.
    KivsStorageCapacity capacity(m_config, m_db);
    if (!capacity.enabled())
        return kivsFail(err, status, QStringLiteral("peer_storage_admission_unsupported"), 409);
    if (m_config.tenant.mode == KivsTenantMode::Single && in.corpId != m_config.tenant.corpId)
        return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    if (in.dstType != QLatin1String("user"))
        return kivsFail(err, status, QStringLiteral("unsupported_dst_type"), 409);
    if (in.dstAddress.isEmpty())
        in.dstAddress = QStringLiteral("%1@%2").arg(in.dstUser, m_config.nodeId);

    {
        QString dbErr;
        in.tenantId = kivsActiveTenantId(m_db, in.corpId, &dbErr);
        if (in.tenantId < 0)
            return kivsFail(err, status, QStringLiteral("tenant_lookup_failed:%1").arg(dbErr), 500);
        if (in.tenantId == 0)
            return kivsFail(err, status, QStringLiteral("tenant_not_found"), 404);
    }
    {
        QString visErr;
        if (!destinationNodeVisibleForTenant(m_db, m_config, in.tenantId, peerNodeId, &visErr))
            return kivsFail(err, status, visErr,
                            visErr.startsWith(QLatin1String("tenant_node_visibility_lookup_failed")) ? 500 : 403);
    }
    {
        QString userErr;
        in.recipientUserId = activeUserId(in.tenantId, in.dstUser, &userErr);
        if (in.recipientUserId <= 0)
            return kivsFail(err, status, userErr, 404);
    }
    {
        RecipientSnapshot snapshot;
        QString snapErr;
        if (!chooseRecipientSnapshot(in.recipients, in.dstUser, m_config.nodeId, &snapshot, &snapErr))
            return kivsFail(err, status, snapErr, 409);
        in.recipientDisplayText = snapshot.displayText;
        in.recipientDepartment = snapshot.department;
        in.recipientTitle = snapshot.title;
        in.recipientSource = snapshot.source;
    }

    {
        bool found = false;
        const QJsonObject answer = existingMirrorAnswer(m_db, in, &found, err, status);
        if (found)
            return answer;
    }

    QSet<QString> fileIds;
    qint64 totalChunks = 0;
    bool encrypted = false;
    if (!checkFileList(in.fileList, &fileIds, &in.totalSize, &totalChunks, &encrypted))
        return kivsFail(err, status, QStringLiteral("bad_xfer_file"), 400);
    if (!checkPolicies(body.value(QStringLiteral("fileOutboundPolicies")).toArray(), fileIds, &in.policies))
        return kivsFail(err, status, QStringLiteral("bad_xfer_policy"), 400);

    in.now = QDateTime::currentSecsSinceEpoch();
    bool archived = false;
    if (!readReceivePolicies(m_db, &in, &archived, err, status))
        return QJsonObject();
    KivsStoragePeakRequest peak;
    peak.operation = QStringLiteral("cross_node_receive");
    peak.bytes = in.totalSize;
    peak.databaseBytes = 0;
    peak.fileCount = static_cast<int>(in.fileList.size());
    peak.chunkCount = static_cast<int>(std::min<qint64>(totalChunks, std::numeric_limits<qint32>::max()));
    peak.encrypted = encrypted;
    peak.archived = archived;
    peak.archiveEncrypted = encrypted && archived;
    const KivsStorageReservation reservation = capacity.reserve(
        in.tenantId, in.corpId, QStringLiteral("cross_node_receive"), QStringLiteral("node_transfer"), in.taskId,
        QStringLiteral("xfer-receive:%1:%2:%3").arg(peerNodeId, in.corpId, in.taskId),
        KivsStoragePeakCalculator::calculate(peak), in.crossNodeCapacityWaitDays * 86400);
    if (reservation.reservationId.isEmpty() || reservation.error.isSet()) {
        const KivsStorageError e = targetStorageError(reservation.error);
        KivsStorageCapacity::rememberError(e);
        return kivsFail(err, status, e.code.isEmpty() ? QStringLiteral("storage_metadata_unavailable") : e.code, 507);
    }
    XferReservationGuard guard(&capacity, reservation.reservationId);
    in.reservationId = reservation.reservationId;

    QString displayNo;
    bool lostRace = false;
    // The answer tells the source that this node holds the task, and the source never asks
    // again: the mirror's commit reaches the disk before the answer goes.
    KivsDurableCommitScope durable(m_db);
    if (!createXferMirrorTask(m_config, m_db, in, &displayNo, &lostRace, err, status)) {
        if (!lostRace)
            return QJsonObject();
        // An overlapping request for the same task committed its mirror first. Both requests
        // reserved under one idempotency key, so the reservation is the winner's now: keep it, and
        // answer as for a task already received.
        guard.commit();
        kivsSetStatus(status, 200);
        kivsSetErr(err, QString());
        bool found = false;
        const QJsonObject answer = existingMirrorAnswer(m_db, in, &found, err, status);
        if (found)
            return answer;
        return kivsFail(err, status, QStringLiteral("xfer_req_lookup_failed:"), 500);
    }
    guard.commit();
    return QJsonObject{{QStringLiteral("taskId"), in.taskId},
                       {QStringLiteral("displayNo"), displayNo},
                       {QStringLiteral("existing"), false},
                       {QStringLiteral("capabilities"), QJsonArray{StorageAdmissionCapability}},
                       {QStringLiteral("storageReservationId"), reservation.reservationId}};
}
