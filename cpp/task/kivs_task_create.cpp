// Outbound task creation (sendAdd): everything up to the storage reservation is checked and
// planned outside any transaction; the task, its recipients, visibility rows and files with their
// frozen security plans and content registrations are then written in one write transaction, and
// the chunk directories are created after the commit.
#include "task/kivs_task.h"

#include "antivirus/kivs_security_pipeline.h"
#include "approval/kivs_approval.h"
#include "approval/kivs_approval_material_service.h"
#include "approval/kivs_approval_policy_service.h"
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "base/kivs_http.h"
#include "base/kivs_ids.h"
#include "base/kivs_request_context.h"
#include "base/kivs_storage_paths.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sql.h"
#include "storage/kivs_storage_capacity.h"
#include "storage/kivs_task_ends.h"
#include "storage/kivs_task_factory.h"
#include "storage/kivs_workspace_records.h"

#include <QDateTime>
#include <QDir>
#include <QSet>

#include <limits>

namespace {

// Seconds in a day. The reservation lifetime is passed in seconds while the tenant policy counts
// days, so a policy of 3 days becomes 259200.
constexpr qint64 kDay = 86400;
const QString kUser = QStringLiteral("user");
const QString kXferUser = QStringLiteral("xferUser");
const QString kWholeSha256 = QStringLiteral("whole-sha256-v0");
const QString kChunkMerkle = QStringLiteral("chunk-merkle-v1");

// One resolved recipient, in request order.
struct RecipientInput {
    // The entry as the client wrote it, trimmed. It goes back out as "dst" in the recipient
    // snapshots and the approval payload, while the fields below hold the resolved form.
    QString raw;
    QString username;
    QString nodeId; // the local node for local users, the peer for cross-node users
    QString dstType;
    QString dstAddress;
    // Not empty once resolved: the username stands in when the profile has no display text.
    QString displayText;
    QString department;
    QString title;
};

// One validated file, in request order.
struct FileInput {
    // Empty until run() assigns it, which happens only after the whole list has passed
    // readFiles().
    QString fileId;
    QString name;
    qint64 size = 0;
    QString sha256; // may be empty for "chunk-merkle-v1"
    QString hashScheme;
    // Follows from the hash scheme: "legacy" for a whole-file hash, "building" for a chunk
    // manifest.
    QString manifestState;
    int chunkCount = 0;
    int bitmapBytes = 0;
};

// Stops at the largest qint64 instead of wrapping round. It needs b to be zero or more, because a
// negative b would overflow the subtraction in the test itself. With a = max - 5 and b = 10 the
// test is a > max - 10, so the result is max.
qint64 saturatingAdd(qint64 a, qint64 b)
{
    return a > std::numeric_limits<qint64>::max() - b ? std::numeric_limits<qint64>::max() : a + b;
}

// The run of one creation request: the values gathered by the checks and carried into the write.
class SendAdd {
public:
    // The user and the body are kept as references, so both must outlive the object; sendAdd()
    // meets this by building and running it in one expression. m_localNode is read from m_config,
    // so it has to stay declared after it, since members are initialised in order of declaration.
    SendAdd(const KivsTaskService &service, const AuthUser &user, const QJsonObject &body, QString *err, int *status)
        : m_service(service)
        , m_config(service.config())
        , m_db(service.db())
        , m_user(user)
        , m_body(body)
        , m_err(err)
        , m_status(status)
        , m_localNode(m_config.nodeId)
    {
    }

    QJsonObject run();

private:
    // Returns false so that a check can set the code and the HTTP status and leave in a single
    // return statement.
    bool fail(const QString &code, int httpStatus)
    {
        kivsFail(m_err, m_status, code, httpStatus);
        return false;
    }
    bool resolveRecipients();
    bool readFiles();
    bool reserveApprovalMaterials();
    bool prepareApprovalMaterials();
    bool chooseScenario();
    bool checkWorkspace();
    bool readTenantPolicies();
    bool textsFit();
    KivsStoragePeakPlan peakPlan() const;
    QJsonObject approvalPayload(const QString &displayNo) const;
    QJsonObject writeAndCommit(KivsStorageCapacity &capacity, const KivsStorageReservation &reservation,
                               KivsReservationReleaseGuard &materialGuard, KivsReservationReleaseGuard &sendGuard);
    // The sender's and recipients' snapshots and the recipient text the task shows.
    void takeSnapshots();
    // The steps of the write transaction; each rolls back on failure. The task with its
    // recipients and files comes from the task factory; the chunk folders to make and the files
    // to answer are gathered on the way.
    KivsNewTask newTask(qint64 now, const QString &displayNo, const QJsonObject &payload,
                        const KivsStorageReservation *reservation) const;
    bool insertTask(qint64 now, const QString &displayNo, const QJsonObject &payload,
                    const KivsStorageReservation *reservation, qint64 *taskPk, QStringList *chunkDirs,
                    QJsonArray *replyFiles);
    bool insertVisibility(qint64 taskPk, qint64 now);
    bool insertWorkspaceResource(qint64 now);
    // After the commit: the chunk directories; a failure cancels the task and frees its storage.
    bool createChunkDirs(const QStringList &chunkDirs, KivsStorageCapacity &capacity,
                         const KivsStorageReservation &reservation, qint64 taskPk);
    // Only for use between the begin and the commit of the write transaction. Callers must not
    // touch the database for this request afterwards, as the rows written so far are gone.
    bool failInTransaction(const QString &code, int httpStatus)
    {
        rollbackSql(m_db);
        return fail(code, httpStatus);
    }

    const KivsTaskService &m_service;
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const AuthUser &m_user;
    const QJsonObject &m_body;
    QString *m_err;
    int *m_status;
    const QString m_localNode;

    QString m_corpId;
    qint64 m_tenantId = 0;
    QList<RecipientInput> m_recipients;
    QList<FileInput> m_files;
    QString m_subject;
    QString m_workspaceId;
    qint64 m_totalSize = 0;
    qint64 m_chunkTotal = 0;
    QString m_taskId;
    // Empty while no approval-material reservation exists; peakPlan() relies on that to decide
    // whether the attachments still need room in the send's own reservation.
    QString m_materialReservationId;
    ApprovalMaterialBatch m_materials;
    QString m_dstDisplayTextRequested;
    QString m_filingId;
    QString m_approvalNote;
    QJsonArray m_approvers;
    QString m_scenario;
    int m_requiredLevel = 1;
    QString m_levelText;
    // The four day counts start with placeholder defaults that do not reach a task:
    // readTenantPolicies() overwrites all of them or refuses the request.
    int m_incompleteDays = 1;
    int m_pendingApprovalDays = 7;
    int m_completedDays = 7;
    int m_crossNodeWaitDays = 7;
    bool m_archiveOn = false;
    QJsonArray m_recipientSnapshots;
    QJsonObject m_senderSnapshot;
    QString m_srcDisplayText;
    QString m_dstDisplayText;
};

// Turns the request's recipients into m_recipients, keeping their order and dropping repeats. On
// success the list holds either local users only or exactly one cross-node user, and
// chooseScenario(), newTask() and approvalPayload() depend on that when they treat the first entry
// as representative.
bool SendAdd::resolveRecipients()
{
    QStringList entries;
    for (const QJsonValue &v : stringArray(m_body, QStringLiteral("recipients"))) {
        const QString entry = v.toString().trimmed();
        if (!entry.isEmpty())
            entries.append(entry);
    }
    // The single "dst" field is consulted only when the "recipients" list yields nothing after
    // blank entries are skipped; if both are filled, the list wins.
    if (entries.isEmpty()) {
        const QString dst = kivsReqString(m_body, QStringLiteral("dst"));
        if (dst.isEmpty())
            return fail(QStringLiteral("bad_dst"), 400);
        entries.append(dst);
    }
    QSet<QString> seen;
    for (const QString &entry : std::as_const(entries)) {
        DstTarget dst = parseDst(entry);
        // Records whether the node part names this node or a registered peer. It stays false for
        // an address without a node, and a failed peer lookup ends the request with 500 instead of
        // passing for an unknown peer.
        bool known = false;
        if (dst.node == m_localNode) {
            known = true;
        } else if (!dst.node.isEmpty()) {
            QString lookupErr;
            known = peerExists(m_config, m_db, dst.node, &lookupErr);
            if (!lookupErr.isEmpty())
                return fail(lookupErr, 500);
        }
        // A user@node address has the same shape as an email address. When the part after the @ is
        // this node or a known peer and the user part is a valid id, the entry is taken as a user
        // of that node; otherwise it stays an email and is refused below.
        if (dst.kind == QLatin1String("email") && isSafeId(dst.user) && known) {
            dst.kind = kXferUser;
            dst.type = kUser;
        }
        if (dst.kind == QLatin1String("invalid"))
            return fail(QStringLiteral("bad_dst"), 400);
        // A cross-node address that points back at this node is a plain local user. This has to
        // follow the email conversion above, so that name@local-node passes through both steps and
        // may appear in a list of several recipients.
        if (dst.kind == kXferUser && dst.node == m_localNode) {
            dst.kind = kUser;
            dst.node.clear();
        }
        if (dst.kind == QLatin1String("email"))
            return fail(QStringLiteral("email_dst_not_supported"), 409);
        // Several recipients are allowed only when each is a local user. The count is taken before
        // repeats are dropped, so one remote address given twice is refused as well.
        if (entries.size() > 1 && dst.kind != kUser)
            return fail(QStringLiteral("multi_recipient_local_user_only"), 409);
        // Visibility is tested before existence, so a tenant that may not see a node gets the
        // visibility code whether or not the peer is registered. A failed lookup is told apart
        // from a refusal by its code prefix: 500 against 403.
        if (dst.kind == kXferUser) {
            QString visibilityErr;
            if (!destinationNodeVisibleForTenant(m_db, m_config, m_tenantId, dst.node, &visibilityErr))
                return fail(visibilityErr,
                            visibilityErr.startsWith(QLatin1String("tenant_node_visibility_lookup_failed")) ? 500 : 403);
            if (!known)
                return fail(QStringLiteral("peer_not_found"), 404);
        }
        if (dst.kind == kUser) {
            QString userErr;
            if (!m_service.activeUserExists(m_tenantId, dst.user, &userErr))
                return fail(userErr.isEmpty() ? QStringLiteral("dst_user_not_found") : userErr, 404);
        }
        // Repeats are found by user and node with letter case ignored. "Bob" and "bob" on the same
        // node count once, and the spelling that came first is the one kept.
        const QString keyNode = dst.kind == kXferUser ? dst.node : m_localNode;
        const QString dstType = dst.type.isEmpty() ? kUser : dst.type;
        const QString key = QStringLiteral("%1@%2").arg(dst.user.toLower(), keyNode.toLower());
        if (seen.contains(key))
            continue;
        seen.insert(key);

        // A local user's profile is read from this node's database. A user of another node has no
        // profile row to read here, so the details come from the snapshot the client sent along
        // with the request.
        const QJsonObject snapshot = keyNode == m_localNode && dstType == kUser
            ? userProfileSnapshotForUsername(m_db, m_tenantId, dst.user)
            : requestedRecipientSnapshot(m_body, dst.user, keyNode);
        const QString display = kivsReqStringChain(snapshot, QStringLiteral("displayText"), QStringLiteral("dstDisplayText"));
        const QString department = kivsReqStringChain(snapshot, QStringLiteral("department"), QStringLiteral("departmentPath"));
        const QString title = kivsReqStringChain(snapshot, QStringLiteral("title"), QStringLiteral("titleName"));
        if (dst.kind == kXferUser) {
            // The display text must be present and not empty, while title and department only have
            // to be present. A snapshot with displayText "Ann" and empty title and department is
            // complete; the same snapshot without the title key is not.
            const bool complete = (snapshot.contains(QStringLiteral("displayText"))
                                   || snapshot.contains(QStringLiteral("dstDisplayText")))
                && !display.isEmpty()
                && (snapshot.contains(QStringLiteral("title")) || snapshot.contains(QStringLiteral("titleName")))
                && (snapshot.contains(QStringLiteral("department")) || snapshot.contains(QStringLiteral("departmentPath")));
            if (!complete) {
                // The list of missing parts goes to the log only; the client receives just the
                // error code.
                QStringList missing;
                if (snapshot.isEmpty())
                    missing << QStringLiteral("the recipientSnapshots entry itself (username and dstNode)");
                if (display.isEmpty())
                    missing << QStringLiteral("displayText");
                if (!snapshot.contains(QStringLiteral("title")) && !snapshot.contains(QStringLiteral("titleName")))
                    missing << QStringLiteral("title");
                if (!snapshot.contains(QStringLiteral("department"))
                    && !snapshot.contains(QStringLiteral("departmentPath")))
                    missing << QStringLiteral("department");
                qWarning("task create xfer_recipient_snapshot_required recipient=%s@%s missing=%s", qUtf8Printable(dst.user),
                         qUtf8Printable(keyNode), qUtf8Printable(missing.join(QStringLiteral(", "))));
                return fail(QStringLiteral("xfer_recipient_snapshot_required"), 409);
            }
        }
        RecipientInput r;
        r.raw = entry;
        r.username = dst.user;
        r.nodeId = keyNode;
        r.dstType = dstType;
        // Built from the resolved user and node, so different spellings of the same target, with
        // or without the local node, give addresses on the same node name.
        r.dstAddress = receiverAddress(dstType, QString(), dst.user, keyNode);
        r.displayText = display.isEmpty() ? dst.user : display;
        r.department = department;
        r.title = title;
        m_recipients.append(r);
    }
    return true;
}

// Validates the file list and fills m_files, m_totalSize and m_chunkTotal. Nothing is stored or
// reserved yet, so a refusal here needs no clean-up.
bool SendAdd::readFiles()
{
    const QJsonObject list = m_body.value(QStringLiteral("fileList")).toObject();
    // A missing count or total reads as -1. That fails the checks below by itself: a count must be
    // at least 1, and a sum of sizes that are each at least 1 never equals -1.
    const int fileCount = kivsReqWholeNumber(list, QStringLiteral("fileCnt"), -1);
    const qint64 declaredTotal = jsonInteger(list.value(QStringLiteral("totalSize")), -1);
    const QJsonArray files = list.value(QStringLiteral("fileList")).toArray();
    if (files.isEmpty() || fileCount < 1)
        return fail(QStringLiteral("empty_file_list"), 400);
    // The client's own count must match the array, so a list cut short or padded on the way is
    // refused instead of creating a task with the wrong files.
    if (fileCount != files.size() || files.size() > m_config.transfer.maxFileCount)
        return fail(QStringLiteral("bad_file_count"), 400);

    const qint64 chunkSize = m_config.transfer.chunkSize;
    const qint64 maxChunks = m_config.transfer.maxChunkCount;
    for (int i = 0; i < files.size(); ++i) {
        const QJsonObject f = files.at(i).toObject();
        FileInput in;
        in.name = f.value(QStringLiteral("name")).toString();
        if (in.name.isEmpty())
            return fail(QStringLiteral("bad_file_name"), 400);
        // A missing or non-integer size becomes 0 and is refused, so empty files cannot be sent
        // and every accepted file has at least one chunk.
        in.size = jsonInteger(f.value(QStringLiteral("size")), 0);
        if (in.size < 1)
            return fail(QStringLiteral("bad_file_size"), 400);
        const QJsonValue scheme = f.value(QStringLiteral("hashScheme"));
        // A request without a hashScheme string is treated as using the whole-file scheme, and
        // must then carry sha256. A string that names neither scheme is refused further down.
        in.hashScheme = scheme.isString() ? scheme.toString().trimmed() : kWholeSha256;
        // Tests whether the key exists, not its value, so a conflicting field set to null or to an
        // empty string still counts as a conflict.
        const auto has = [&f](const char *key) { return f.contains(QLatin1String(key)); };
        if (in.hashScheme == kWholeSha256) {
            if (has("expectedContentSha256") || has("chunkSha256") || has("merkleRoot"))
                return fail(QStringLiteral("hash_scheme_fields_conflict"), 400);
            in.sha256 = f.value(QStringLiteral("sha256")).toString().trimmed();
            if (!isLowerHexSha256(in.sha256))
                return fail(QStringLiteral("bad_file_sha256"), 400);
            in.manifestState = QStringLiteral("legacy");
        } else if (in.hashScheme == kChunkMerkle) {
            if (has("sha256") || has("chunkSha256") || has("merkleRoot"))
                return fail(QStringLiteral("hash_scheme_fields_conflict"), 400);
            // With chunk hashing the whole-file hash is optional. If it is given it must be well
            // formed, and it then takes the same sha256 field that the other scheme fills.
            in.sha256 = f.value(QStringLiteral("expectedContentSha256")).toString().trimmed();
            if (!in.sha256.isEmpty() && !isLowerHexSha256(in.sha256))
                return fail(QStringLiteral("bad_file_sha256"), 400);
            in.manifestState = QStringLiteral("building");
        } else {
            return fail(QStringLiteral("hash_scheme_unsupported"), 400);
        }
        // Whole 64-bit arithmetic: a size near 2^63 cannot overflow on the way.
        const qint64 chunks = in.size / chunkSize + (in.size % chunkSize != 0 ? 1 : 0);
        if (chunks < 1 || chunks > maxChunks)
            return fail(QStringLiteral("bad_chunk_count"), 400);
        in.chunkCount = static_cast<int>(chunks);
        in.bitmapBytes = static_cast<int>((chunks + 7) / 8);
        // Both sums saturate, because each size may be valid alone while the sum of a long list
        // passes the 64-bit range.
        m_totalSize = saturatingAdd(m_totalSize, in.size);
        m_chunkTotal = saturatingAdd(m_chunkTotal, chunks);
        m_files.append(in);
    }
    // The declared total is compared only after all files are read, so a fault in a single file is
    // reported with its own code first.
    if (m_totalSize != declaredTotal)
        return fail(QStringLiteral("bad_total_size"), 400);
    return true;
}

// The approval note and attachments of a send: room on the database volume first (the client's
// preflight reservation when it covers them, else a new one), then validation and the virus scan
// of every attachment, all before the write transaction opens; the rows are written inside it.
bool SendAdd::reserveApprovalMaterials()
{
    // The task id is both the target and part of the operation key, so m_taskId must be set before
    // this call. On success m_materialReservationId holds the reservation, or stays empty if none
    // was made.
    return KivsApprovalMaterialService(m_config, m_db)
        .reserveApprovalMaterialStorage(m_user, QStringLiteral("task"), m_taskId,
                                        QStringLiteral("task.send:%1").arg(m_taskId), m_body, &m_materialReservationId,
                                        m_err, m_status);
}

// Fills m_materials, which writeAndCommit() later stores inside the transaction. It runs last in
// the chain of checks in run(), so a send refused for its filing, workspace or policy does not
// wait for the attachments to be scanned.
bool SendAdd::prepareApprovalMaterials()
{
    return KivsApprovalMaterialService(m_config, m_db)
        .prepareApprovalMaterials(m_user, QStringLiteral("task.send"), QStringLiteral("task"), m_taskId, m_body,
                                  &m_materials, m_err, m_status);
}

// The texts recipients and approvers read: each file's name (saved under on the other side), the
// subject and the approval note. Checked after the send's own checks of its recipients and files,
// so that those keep their codes, and before anything is reserved for it.
bool SendAdd::textsFit()
{
    // readFiles() has already refused empty names with the same code; this adds the test of the
    // characters and form of the name.
    for (const FileInput &in : std::as_const(m_files))
        if (!isSafeFileName(in.name))
            return fail(QStringLiteral("bad_file_name"), 400);
    // The subject is a single line, so it gets the stricter test, which does not make the
    // exception for line breaks that the note has.
    if (hasControlCharacter(m_subject))
        return fail(QStringLiteral("bad_subject"), 400);
    // The note may run over several lines. One that holds another control character is a bad
    // note, not a missing one.
    const QString note = kivsReqStringChain(m_body, QStringLiteral("approvalNote"), QStringLiteral("approval_note"));
    // The note is taken from the body here because m_approvalNote is filled only later in run().
    if (hasControlCharacterBesidesLineBreaks(note))
        return fail(QStringLiteral("bad_approval_note"), 400);
    return true;
}

// Derives the approval scenario and its level from where the task goes. Looking at the first
// recipient is enough, since resolveRecipients() lets several through only when all of them are
// local.
bool SendAdd::chooseScenario()
{
    const RecipientInput &primary = m_recipients.first();
    if (primary.nodeId == m_localNode) {
        m_scenario = QStringLiteral("send.local_directory");
        // A filing belongs to overseas sends, so an id the client named is dropped for a local
        // send and appears neither in the payload nor in the reply.
        m_filingId.clear();
    } else {
        // m_filingId goes in with the client's value and afterwards decides the scenario: empty
        // means an ordinary cross-node send, anything else an overseas one. It must therefore be
        // read from the body before this method runs.
        if (!filingForOverseasTargetNode(m_db, m_tenantId, primary.nodeId, &m_filingId, m_err, m_status))
            return false;
        m_scenario = m_filingId.isEmpty() ? QStringLiteral("send.cross_node") : QStringLiteral("send.cross_node.overseas");
    }
    // The level comes from the built-in rule for the scenario and not from the request, so the
    // client cannot ask for a lower one. A required level of 2 gives the text "level2".
    m_requiredLevel = KivsApprovalPolicyService::builtInRequiredApprovalLevel(m_scenario);
    m_levelText = QStringLiteral("level%1").arg(m_requiredLevel);
    return true;
}

// A send without a workspace passes untouched. Otherwise the workspace must belong to the tenant,
// be active, and have the sender as its owner or leader; ordinary membership is not enough.
bool SendAdd::checkWorkspace()
{
    if (m_workspaceId.isEmpty())
        return true;
    KivsSql q(m_db,
              QStringLiteral("SELECT status, COALESCE(owner_user_id, 0), COALESCE(leader_user_id, 0) FROM project_workspace "
                             "WHERE tenant_id=? AND workspace_id=? LIMIT 1"),
              {m_tenantId, m_workspaceId});
    if (!q.ok())
        return fail(QStringLiteral("workspace_lookup_failed:%1").arg(q.error()), 500);
    if (!q.next())
        return fail(QStringLiteral("workspace_not_found"), 404);
    const QString status = q.value(0).toString();
    // The state is tested before the permission, so a sender without rights on an inactive
    // workspace is told that it is inactive.
    if (status != QLatin1String("active"))
        return fail(kivsWorkspaceInactiveErrCode(status), 409);
    // An unset owner or leader is read as 0 by the query, so it compares as user id 0 and not as a
    // null.
    if (m_user.userId != q.value(1).toLongLong() && m_user.userId != q.value(2).toLongLong())
        return fail(QStringLiteral("permission_denied"), 403);
    return true;
}

// Loads the day counts and the archive switch that the reservation and the new task use, so it
// must run before peakPlan() and newTask().
bool SendAdd::readTenantPolicies()
{
    {
        // The inner block ends this query before the next one starts on the same connection.
        KivsSql q(m_db,
                  QStringLiteral("SELECT incomplete_upload_days, pending_approval_file_days, completed_file_days, "
                                 "cross_node_capacity_wait_days FROM tenant_storage_policy WHERE tenant_id=?"),
                  {m_tenantId});
        if (!q.ok())
            return fail(QStringLiteral("storage_policy_lookup_failed:%1").arg(q.error()), 500);
        // The storage policy row is required. Its absence is reported as a server error, because
        // falling back to the defaults would give files a lifetime the tenant did not set.
        if (!q.next())
            return fail(QStringLiteral("storage_policy_missing"), 500);
        m_incompleteDays = q.value(0).toInt();
        m_pendingApprovalDays = q.value(1).toInt();
        m_completedDays = q.value(2).toInt();
        m_crossNodeWaitDays = q.value(3).toInt();
    }
    KivsSql q(m_db, QStringLiteral("SELECT enabled FROM file_archive_policy WHERE tenant_id=?"), {m_tenantId});
    if (!q.ok())
        return fail(QStringLiteral("archive_policy_lookup_failed:%1").arg(q.error()), 500);
    // Unlike the storage policy, a missing archive row is no error: it simply means that archiving
    // is off.
    m_archiveOn = q.next() && q.value(0).toLongLong() != 0;
    return true;
}

// Describes the most room the send can need at once. It reads the archive switch, the file sums
// and the material reservation id, so it is valid only after those steps of run() have finished.
KivsStoragePeakPlan SendAdd::peakPlan() const
{
    KivsStoragePeakRequest request;
    request.operation = QStringLiteral("send");
    request.bytes = m_totalSize;
    request.inputBytes = 0;
    request.databaseBytes = 0;
    request.fileCount = static_cast<int>(m_files.size());
    // The request field is an int, so the 64-bit chunk sum is capped first instead of being cut
    // down to a wrong or negative number.
    request.chunkCount = static_cast<int>(std::min<qint64>(m_chunkTotal, std::numeric_limits<int>::max()));
    request.encrypted = m_config.crypto.enabled;
    request.archived = m_archiveOn;
    request.archiveEncrypted = m_config.crypto.enabled && m_archiveOn;
    // Attachments held in the database: twice their Base64 text and a margin each, plus a megabyte,
    // unless an approval-material reservation already holds them.
    qint64 estimate = 0;
    for (const QJsonValue &v : kivsapproval::approvalAttachmentsOf(m_body)) {
        const QJsonObject a = v.toObject();
        const QJsonValue content = a.contains(QStringLiteral("contentBase64")) ? a.value(QStringLiteral("contentBase64"))
                                                                               : a.value(QStringLiteral("contentB64"));
        const qint64 length = content.toString().toUtf8().size();
        // An attachment without content adds nothing, and if none has content the margin below is
        // left out too. One attachment of 1000 Base64 bytes counts (1000 + 2048) * 2 = 6096, and
        // the margin brings the request to 1054672 bytes.
        if (length > 0)
            estimate = saturatingAdd(estimate, saturatingAdd(length, 2048) > std::numeric_limits<qint64>::max() / 2
                                                   ? std::numeric_limits<qint64>::max()
                                                   : (length + 2048) * 2);
    }
    constexpr qint64 kMargin = 1048576;
    // Capping the estimate at max - kMargin before adding kMargin keeps the sum in range: an
    // estimate that has saturated ends up at exactly the largest qint64.
    if (estimate > 0 && m_materialReservationId.isEmpty())
        request.databaseBytes = std::min(estimate, std::numeric_limits<qint64>::max() - kMargin) + kMargin;
    return KivsStoragePeakCalculator::calculate(request);
}

// Builds the document that approvers decide on. The same object is checked against the workflow
// and stored with the task, so what was validated is what is kept. It needs takeSnapshots() to
// have run, as the sender and recipient texts come from there.
QJsonObject SendAdd::approvalPayload(const QString &displayNo) const
{
    const RecipientInput &primary = m_recipients.first();
    QJsonArray files;
    for (const FileInput &f : m_files) {
        QJsonObject entry{{QStringLiteral("fileId"), f.fileId},
                          {QStringLiteral("name"), f.name},
                          {QStringLiteral("size"), f.size},
                          {QStringLiteral("hashScheme"), f.hashScheme}};
        // A chunk-hashed file may have no whole-file hash yet, so the key is left out instead of
        // being written as an empty hash.
        if (!f.sha256.isEmpty())
            entry.insert(QStringLiteral("sha256"), f.sha256);
        files.append(entry);
    }
    QJsonObject payload{
        {QStringLiteral("operation"), QStringLiteral("send.create")},
        {QStringLiteral("approvalScenario"), m_scenario},
        {QStringLiteral("requiredApprovalLevel"), m_requiredLevel},
        {QStringLiteral("approvalLevel"), m_levelText},
        {QStringLiteral("auditLevel"), m_requiredLevel},
        {QStringLiteral("dst"), primary.raw},
        {QStringLiteral("dstType"), primary.dstType},
        {QStringLiteral("dstAddress"), primary.dstAddress},
        {QStringLiteral("srcDisplayText"), m_srcDisplayText},
        {QStringLiteral("srcUsername"), m_senderSnapshot.value(QStringLiteral("username")).toString()},
        {QStringLiteral("srcName"), m_senderSnapshot.value(QStringLiteral("name")).toString()},
        {QStringLiteral("srcDepartment"), m_senderSnapshot.value(QStringLiteral("department")).toString()},
        {QStringLiteral("srcTitle"), m_senderSnapshot.value(QStringLiteral("title")).toString()},
        {QStringLiteral("dstDisplayText"), m_dstDisplayText},
        {QStringLiteral("recipients"), m_recipientSnapshots},
        {QStringLiteral("subject"), m_subject},
        {QStringLiteral("taskId"), m_taskId},
        {QStringLiteral("displayNo"), displayNo},
        {QStringLiteral("files"), files},
    };
    // The optional keys are written only when they have a value, so a reader can take the presence
    // of a key as the sign that it applies.
    if (!m_filingId.isEmpty())
        payload.insert(QStringLiteral("filingId"), m_filingId);
    if (!m_approvers.isEmpty())
        payload.insert(QStringLiteral("approverUsernames"), m_approvers);
    if (!m_approvalNote.isEmpty())
        payload.insert(QStringLiteral("approvalNote"), m_approvalNote);
    return payload;
}

// Runs the checks in a fixed order, makes the two reservations and hands over to the write. An
// empty object means failure, with the code and status already set by the step that refused. The
// order matters to clients, as it decides which code a request with several faults gets.
QJsonObject SendAdd::run()
{
    kivsSetStatus(m_status, 200);
    KivsRequestContext ctx;
    if (!kivsRequireTenantContext(m_config, m_user, m_body, &ctx, m_err, m_status))
        return QJsonObject();
    m_corpId = ctx.corpId;
    // The tenant comes from the signed-in user and not from the body.
    m_tenantId = m_user.tenantId;

    if (!resolveRecipients())
        return QJsonObject();
    const QJsonValue subject = m_body.value(QStringLiteral("subject"));
    m_subject = subject.isString() ? subject.toString() : QString();
    // A string "groupId" wins even when it is empty: "groupId" set to "" together with "group_id"
    // set to "w1" means no workspace.
    m_workspaceId = (m_body.value(QStringLiteral("groupId")).isString()
                         ? m_body.value(QStringLiteral("groupId"))
                         : m_body.value(QStringLiteral("group_id")))
                        .toString()
                        .trimmed();
    if (!readFiles())
        return QJsonObject();

    // The ids are made before anything is reserved, because both reservations are keyed by the
    // task id and the rows and folders written later use the same ones. File ids are numbered from
    // 1 in list order.
    m_taskId = makeTaskId();
    for (int i = 0; i < m_files.size(); ++i)
        m_files[i].fileId = makeFileId(i + 1);
    if (!textsFit())
        return QJsonObject();

    // Declared before the two guards that point to it. Locals are destroyed in reverse order, so
    // it is still alive when a guard gives its reservation back.
    KivsStorageCapacity capacity(m_config, m_db);
    if (!reserveApprovalMaterials())
        return QJsonObject();
    // Armed as soon as the approval-material reservation exists, so that every later refusal of
    // this request gives it back (inert while there is none).
    KivsReservationReleaseGuard materialGuard(&capacity, m_materialReservationId);

    m_dstDisplayTextRequested = kivsReqStringChain(m_body, QStringLiteral("dstDisplayText"), QStringLiteral("dst_display_text"));
    m_filingId = kivsReqStringChain(m_body, QStringLiteral("filingId"), QStringLiteral("filing_id"));
    m_approvalNote = kivsReqStringChain(m_body, QStringLiteral("approvalNote"), QStringLiteral("approval_note"));
    m_approvers = approverUsernamesFor(m_body);

    // Evaluation stops at the first refusal, so its code is not overwritten. From here on each
    // early return also releases the material reservation through its guard.
    if (!chooseScenario() || !checkWorkspace() || !readTenantPolicies() || !prepareApprovalMaterials())
        return QJsonObject();

    // Room for the whole send is claimed before the write transaction opens, for as long as the
    // tenant lets an incomplete upload live.
    const KivsStorageReservation reservation =
        capacity.reserve(m_tenantId, m_corpId, QStringLiteral("send"), QStringLiteral("task"), m_taskId,
                         QStringLiteral("send:%1").arg(m_taskId), peakPlan(), m_incompleteDays * int(kDay));
    // A result without an id is refused even when it carries no error, since there would be
    // nothing to attach to the task or to release. The status is 507, insufficient storage.
    if (reservation.reservationId.isEmpty() || reservation.error.isSet()) {
        const QString code = reservation.error.isSet() ? reservation.error.code
                                                       : QStringLiteral("storage_metadata_unavailable");
        fail(code, 507);
        return QJsonObject();
    }
    // Covers the time between the reservation and the commit. Both guards are passed on by
    // reference because only writeAndCommit() knows when the commit has succeeded and they must
    // let go.
    KivsReservationReleaseGuard sendGuard(&capacity, reservation.reservationId);
    return writeAndCommit(capacity, reservation, materialGuard, sendGuard);
}

// Freezes names and titles as they are now, so the task keeps them when a profile changes later.
// Call it once per request: it appends to m_recipientSnapshots, and a second call would double the
// list.
void SendAdd::takeSnapshots()
{
    m_senderSnapshot = userProfileSnapshotForUsername(m_db, m_tenantId, m_user.username);
    m_srcDisplayText = m_senderSnapshot.value(QStringLiteral("displayText")).toString();
    if (m_srcDisplayText.isEmpty())
        m_srcDisplayText = userDisplayForUsername(m_db, m_tenantId, m_user.username);
    QJsonArray summary;
    for (int i = 0; i < m_recipients.size(); ++i) {
        const RecipientInput &r = m_recipients.at(i);
        m_recipientSnapshots.append(QJsonObject{{QStringLiteral("dst"), r.raw},
                                                {QStringLiteral("username"), r.username},
                                                {QStringLiteral("dstUser"), r.username},
                                                {QStringLiteral("dstNode"), r.nodeId},
                                                {QStringLiteral("dstType"), r.dstType},
                                                {QStringLiteral("dstAddress"), r.dstAddress},
                                                {QStringLiteral("displayText"), r.displayText},
                                                {QStringLiteral("department"), r.department},
                                                {QStringLiteral("title"), r.title},
                                                {QStringLiteral("ordinal"), i}});
        summary.append(QJsonObject{{QStringLiteral("username"), r.username},
                                   {QStringLiteral("dstAddress"), r.dstAddress},
                                   {QStringLiteral("displayText"), r.displayText},
                                   {QStringLiteral("department"), r.department},
                                   {QStringLiteral("title"), r.title}});
    }
    // The client's own text wins. Without one, a single recipient shows by display text and
    // several are joined into a summary.
    m_dstDisplayText = m_dstDisplayTextRequested;
    if (m_dstDisplayText.isEmpty())
        m_dstDisplayText = m_recipients.size() == 1 ? m_recipients.first().displayText : recipientSummaryText(summary);
}

// Only gathers the values for the factory and writes nothing. The dst fields describe the first
// recipient, while t.recipients lists all of them, the first included.
KivsNewTask SendAdd::newTask(qint64 now, const QString &displayNo, const QJsonObject &payload,
                             const KivsStorageReservation *reservation) const
{
    const RecipientInput &primary = m_recipients.first();
    KivsNewTask t;
    t.localNode = m_localNode;
    t.srcNode = m_localNode;
    t.dstNode = primary.nodeId;
    t.corpId = m_corpId;
    t.tenantId = m_tenantId;
    t.taskId = m_taskId;
    t.displayNo = displayNo;
    t.creatorUserId = m_user.userId;
    t.srcUser = m_user.username;
    t.dstUser = primary.username;
    t.dstType = primary.dstType;
    t.dstAddress = primary.dstAddress;
    t.subject = m_subject;
    t.stage = KivsTaskStage::Upload;
    t.status = KivsTaskStatus::Waiting;
    t.fileCount = m_files.size();
    t.totalSize = m_totalSize;
    // Positional, and all four are ints, so swapping two would compile without complaint. The
    // order is incomplete upload, pending approval, completed, cross-node wait.
    t.retention = {m_incompleteDays, m_pendingApprovalDays, m_completedDays, m_crossNodeWaitDays};
    // A null reservation means that storage admission is switched off; the task then carries an
    // empty id.
    t.storageReservationId = reservation ? reservation->reservationId : QString();
    // Approval cannot start yet, as no file content has arrived when the task is created. The
    // reply gives the same status.
    t.approvalStatus = QStringLiteral("awaiting_files");
    t.approvalLevel = m_levelText;
    t.approvalPayloadJson = jsonCompact(payload);
    t.filingId = m_filingId;
    t.now = now;
    // Also positional, with strings throughout, so a change to the recipient struct has to be
    // matched here by hand.
    for (const RecipientInput &r : m_recipients)
        t.recipients.append({r.username, r.nodeId, r.dstType, r.dstAddress, r.displayText, r.department, r.title,
                             QStringLiteral("snapshot")});
    for (const FileInput &f : m_files) {
        KivsNewTaskFile file;
        file.fileId = f.fileId;
        file.name = f.name;
        file.size = f.size;
        file.sha256Client = f.sha256;
        file.chunkSize = m_config.transfer.chunkSize;
        file.chunkCount = f.chunkCount;
        file.hashScheme = f.hashScheme;
        file.manifestState = f.manifestState;
        t.files.append(file);
    }
    // The factory reports a failed insert with the code of its stage: task, recipient or file.
    t.codes = {QStringLiteral("task_insert_failed"), QStringLiteral("task_recipient_insert_failed"),
               QStringLiteral("task_file_insert_failed")};
    return t;
}

// Every file costs only its own rows: the security plan is worked out once for the task, and the
// factory prepares the file row's statement once, so a long file list holds the write lock for
// little more than its inserts.
bool SendAdd::insertTask(qint64 now, const QString &displayNo, const QJsonObject &payload,
                         const KivsStorageReservation *reservation, qint64 *taskPk, QStringList *chunkDirs,
                         QJsonArray *replyFiles)
{
    KivsSecurityPipelineService pipeline(m_config, m_db);
    const QString segment = tenantStorageSegment(m_tenantId);
    KivsSecurityFilePlan plan;
    // The factory calls this for each file row it has inserted. The shared plan is worked out at
    // index 0 and reused for the later files, so index 0 has to come first and plan must live
    // outside the lambda. For three files that is one planning step and three materialisations.
    const auto planFile = [&](int index, qint64 newTaskPk, qint64 filePk, QString *stepErr) {
        const bool planned = (index > 0 || pipeline.planNewTaskFiles(newTaskPk, m_tenantId, &plan, stepErr))
                             && pipeline.materializeFilePlan(plan, newTaskPk, filePk, stepErr);
        // Makes sure that a refusal carries a code, because the text is what the caller reports
        // after the rollback.
        if (!planned && stepErr->isEmpty())
            *stepErr = QStringLiteral("security_plan_materialization_failed");
        return planned;
    };
    KivsCreatedTask made;
    QString stepErr;
    if (!KivsTaskFactory(m_config, m_db).create(newTask(now, displayNo, payload, reservation), planFile, &made,
                                                &stepErr))
        return failInTransaction(stepErr, 500);
    *taskPk = made.taskPk;
    for (const FileInput &f : std::as_const(m_files)) {
        const QString dir = fileDir(m_config, m_localNode, segment, m_taskId, f.fileId);
        // A folder path that could not be formed is kept as an empty entry. createChunkDirs()
        // treats it as a failure, so the file is not silently left without a folder.
        chunkDirs->append(dir.isEmpty() ? QString() : dir + QStringLiteral("/chunk"));
        replyFiles->append(QJsonObject{{QStringLiteral("name"), f.name},
                                       {QStringLiteral("fileId"), f.fileId},
                                       {QStringLiteral("size"), f.size},
                                       {QStringLiteral("chunkSize"), m_config.transfer.chunkSize},
                                       {QStringLiteral("chunkCnt"), f.chunkCount},
                                       {QStringLiteral("hashScheme"), f.hashScheme},
                                       {QStringLiteral("manifestState"), f.manifestState}});
    }
    // insertVisibility() rolls back by itself when it fails, so its result can be returned as it
    // is.
    return insertVisibility(made.taskPk, now);
}

// Writes who may see the task: the sender, and each recipient with an account on this node.
bool SendAdd::insertVisibility(qint64 taskPk, qint64 now)
{
    QString stepErr;
    if (!ensureTaskUserVisibility(m_db, m_corpId, m_tenantId, taskPk, m_user.userId, QStringLiteral("sender"), now,
                                  &stepErr))
        return failInTransaction(stepErr, 500);
    for (const RecipientInput &r : std::as_const(m_recipients)) {
        // Receiver visibility belongs to the recipients themselves: a cross-node recipient is an
        // account of another node, so a local namesake must not see the task.
        if (r.nodeId != m_localNode)
            continue;
        KivsSql user(m_db, QStringLiteral("SELECT id FROM app_user WHERE tenant_id=? AND username=? LIMIT 1"),
                     {m_tenantId, r.username});
        if (!user.ok())
            return failInTransaction(QStringLiteral("task_visibility_receiver_lookup_failed:%1").arg(user.error()), 500);
        // A local recipient whose row is not found gets no visibility row, and the send goes on
        // without an error.
        if (user.next()) {
            const qint64 userId = user.value(0).toLongLong();
            // Ends the read before the write below uses the same connection.
            user.finish();
            if (!ensureTaskUserVisibility(m_db, m_corpId, m_tenantId, taskPk, userId, QStringLiteral("receiver"), now,
                                          &stepErr))
                return failInTransaction(stepErr, 500);
        }
    }
    return true;
}

// Links the task to its workspace inside the same transaction, so neither exists without the
// other. Without a workspace there is nothing to write.
bool SendAdd::insertWorkspaceResource(qint64 now)
{
    if (m_workspaceId.isEmpty())
        return true;
    const KivsNewWorkspaceResource row{m_corpId, m_tenantId, m_workspaceId, QStringLiteral("task"), m_taskId,
                                       QString(), QStringLiteral("read"), m_user.userId, now};
    QString insertErr;
    // The right side runs only when the insert fails. It then rolls back and yields false, so the
    // whole expression is the method's result.
    return KivsWorkspaceRecords(m_db).insertResource(row, nullptr, &insertErr)
           || failInTransaction(insertErr, 500);
}

// The commit has already happened, so a failure can no longer be rolled back and is undone step by
// step: release the storage, cancel the task, report the folder.
bool SendAdd::createChunkDirs(const QStringList &chunkDirs, KivsStorageCapacity &capacity,
                              const KivsStorageReservation &reservation, qint64 taskPk)
{
    for (const QString &dir : chunkDirs) {
        // The front proxy walks these folders through the shared group to write and serve chunks.
        if (!dir.isEmpty() && kivsMakeFolders(dir, KivsFileAccess::ProxyGroup))
            continue;
        // Errors from the undo steps are dropped so that the caller sees the original cause, the
        // folder that could not be made.
        QString ignored;
        // Released by hand because the guards have been dismissed by now.
        capacity.releaseReservation(reservation.reservationId, QStringLiteral("chunk_dir_create_failed"), &ignored);
        // The approval-material reservation goes back too unless the materials already hold it
        // (a release only touches a reservation that is still active).
        capacity.releaseReservation(m_materialReservationId, QStringLiteral("chunk_dir_create_failed"), &ignored);
        KivsTaskEnds(m_db).cancelUnprepared(taskPk, QStringLiteral("chunk_dir_create_failed"),
                                            QDateTime::currentSecsSinceEpoch(), &ignored);
        return fail(QStringLiteral("chunk_dir_create_failed:%1").arg(dir), 500);
    }
    return true;
}

QJsonObject SendAdd::writeAndCommit(KivsStorageCapacity &capacity, const KivsStorageReservation &reservation,
                                    KivsReservationReleaseGuard &materialGuard, KivsReservationReleaseGuard &sendGuard)
{
    // One timestamp serves the rows written through the methods below, so they agree on when the
    // task was created.
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    // The profile lookups are done before the transaction begins, which keeps them out of the time
    // the write lock is held.
    takeSnapshots();

    if (!kivsBeginWriteTransaction(m_db, m_err, QStringLiteral("task_tx_begin_failed"), 3)) {
        kivsSetStatus(m_status, 500);
        return QJsonObject();
    }
    QString seqErr;
    // Drawn inside the transaction, so a rollback also takes back the number and a refused send
    // leaves no gap in the sequence.
    const qint64 seq = m_service.nextDisplaySeq(m_localNode, m_tenantId, &seqErr);
    if (seq <= 0) {
        failInTransaction(seqErr, 500);
        return QJsonObject();
    }
    const QString displayNo = makeDisplayNo(seq);
    const QJsonObject payload = approvalPayload(displayNo);

    // The workflow is checked against the finished payload before any task row is written. The
    // service sets the code and status itself, so only the rollback is left to do;
    // failInTransaction() would overwrite them.
    if (!KivsApprovalPolicyService(m_config, m_db)
             .validateTaskSendApprovalWorkflow(m_corpId, m_tenantId, m_user.userId, payload, m_err, m_status)) {
        rollbackSql(m_db);
        return QJsonObject();
    }

    // With admission switched off the task is stored without a reservation id, and the reply
    // leaves out "storageReservation".
    const bool admission = capacity.enabled();
    qint64 taskPk = 0;
    QStringList chunkDirs;
    QJsonArray replyFiles;
    if (!insertTask(now, displayNo, payload, admission ? &reservation : nullptr, &taskPk, &chunkDirs, &replyFiles))
        return QJsonObject();
    // Stored in the same transaction as the task, so a rollback leaves no approval note or
    // attachment without its task. The prepared batch is passed in, as the scan was done before
    // the lock was taken.
    if (!m_materials.materials.isEmpty()
        && !KivsApprovalMaterialService(m_config, m_db)
                .storeApprovalMaterialsForTarget(m_user, {QStringLiteral("task.send"), QStringLiteral("task"), m_taskId},
                                                 QString(), m_body, m_materialReservationId, m_err, m_status, nullptr,
                                                 &m_materials)) {
        rollbackSql(m_db);
        return QJsonObject();
    }
    if (!insertWorkspaceResource(now))
        return QJsonObject();
    // The guards are still armed here, so a failed commit gives both reservations back when run()
    // returns.
    if (!kivsCommitOrRollback(m_db, m_err, QStringLiteral("task_tx_commit_failed"))) {
        kivsSetStatus(m_status, 500);
        return QJsonObject();
    }
    // The reservations now belong to the committed task.
    materialGuard.dismiss();
    sendGuard.dismiss();
    // From here the guards no longer act, and createChunkDirs() does its own clean-up when it
    // fails.
    if (!createChunkDirs(chunkDirs, capacity, reservation, taskPk))
        return QJsonObject();

    QJsonObject reply{{QStringLiteral("taskId"), m_taskId},
                      {QStringLiteral("displayNo"), displayNo},
                      {QStringLiteral("chunkSize"), m_config.transfer.chunkSize},
                      {QStringLiteral("files"), replyFiles},
                      {QStringLiteral("approvalStatus"), QStringLiteral("awaiting_files")},
                      {QStringLiteral("approvalLevel"), m_levelText},
                      {QStringLiteral("approvalScenario"), m_scenario},
                      {QStringLiteral("recipients"), m_recipientSnapshots},
                      {QStringLiteral("recipientCount"), static_cast<int>(m_recipients.size())}};
    // The optional parts appear only when they apply, in the same way as in the approval payload.
    if (admission)
        reply.insert(QStringLiteral("storageReservation"), reservation.toJson());
    if (!m_filingId.isEmpty())
        reply.insert(QStringLiteral("filingId"), m_filingId);
    if (!m_workspaceId.isEmpty())
        reply.insert(QStringLiteral("groupId"), m_workspaceId);
    return reply;
}

} // namespace

// Each call builds its own run object, so no state passes from one request to the next. This
// variant writes no audit event of its own.
QJsonObject KivsTaskService::sendAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const
{
    return SendAdd(*this, user, body, err, status).run();
}

// Wraps sendAdd() so that success and failure both leave an audit event. The error is caught in a
// local first, because the event needs it before the caller gets it.
QJsonObject KivsTaskService::sendAddRecorded(const AuthUser &user, const QJsonObject &body, const QString &sourceIp,
                                             QString *err, int *status) const
{
    QString opErr;
    const QJsonObject result = sendAdd(user, body, &opErr, status);
    AuditEvent ev = kivsUserOperationEvent(user, m_config.nodeId, sourceIp, QStringLiteral("send.add"),
                                           QStringLiteral("send.add.failure"), opErr);
    // Empty for a failed send, since the result is then an empty object.
    ev.taskId = result.value(QStringLiteral("taskId")).toString();
    ev.srcNode = m_config.nodeId;
    ev.srcAddress = QStringLiteral("%1@%2").arg(user.username, m_config.nodeId);
    ev.dstAddress = body.value(QStringLiteral("dst")).toString();
    // Taken from the request and not from the result, so a refused send is still recorded with
    // what the client asked for. A count that is missing or not a whole number is recorded as 0.
    ev.details = QJsonObject{
        {QStringLiteral("subject"), body.value(QStringLiteral("subject")).toString()},
        {QStringLiteral("dst"), body.value(QStringLiteral("dst")).toString()},
        {QStringLiteral("fileCnt"),
         kivsReqWholeNumber(body.value(QStringLiteral("fileList")).toObject(), QStringLiteral("fileCnt"), 0)}};
    // The caller's err is handed on only at this point, together with the send's own error.
    recordOperation(ev, opErr, "send add", err);
    return result;
}

// Hands out the next display number for a node and tenant, starting at 1. On a new pair the insert
// sets next_seq to 1, the update makes it 2 and the read returns 2 - 1 = 1; the next call skips
// the insert, moves to 3 and returns 2. Call it inside a write transaction, or another writer
// could raise the counter between the update and the read. 0 means failure, with err set.
qint64 KivsTaskService::nextDisplaySeq(const QString &srcNode, qint64 tenantId, QString *err) const
{
    if (srcNode.isEmpty() || tenantId < 1) {
        kivsSetErr(err, QStringLiteral("bad_display_scope"));
        return 0;
    }
    {
        // Creates the counter on first use and leaves an existing one alone, so the update below
        // has a row to work on.
        KivsSql q(m_db,
                  QStringLiteral("INSERT OR IGNORE INTO task_display_seq(src_node, tenant_id, next_seq, updated_at) "
                                 "VALUES(?,?,1,CAST(strftime('%s','now') AS INTEGER))"),
                  {srcNode, tenantId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("display_seq_init_failed:%1").arg(q.error()));
            return 0;
        }
    }
    {
        KivsSql q(m_db,
                  QStringLiteral("UPDATE task_display_seq SET next_seq=next_seq+1, "
                                 "updated_at=CAST(strftime('%s','now') AS INTEGER) WHERE src_node=? AND tenant_id=?"),
                  {srcNode, tenantId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("display_seq_update_failed:%1").arg(q.error()));
            return 0;
        }
        // Exactly one row must change. None would mean that the counter row is gone, and the read
        // below would then have no number to return.
        if (q.rows() != 1) {
            kivsSetErr(err, QStringLiteral("display_seq_update_conflict"));
            return 0;
        }
    }
    KivsSql q(m_db, QStringLiteral("SELECT next_seq - 1 FROM task_display_seq WHERE src_node=? AND tenant_id=?"),
              {srcNode, tenantId});
    if (!q.ok() || !q.next()) {
        kivsSetErr(err, QStringLiteral("display_seq_read_failed:%1").arg(q.error()));
        return 0;
    }
    return q.value(0).toLongLong();
}
