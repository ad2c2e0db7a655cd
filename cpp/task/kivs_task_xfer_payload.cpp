// The transfer descriptor: how this node describes a released cross-node task to its destination
// node. The object is the whole body of the transfer request, a wire format between nodes: every
// member, its JSON type and its source column are fixed, and the destination reads members by
// name. Sizes and counts travel as JSON numbers, the policy times as decimal texts, digests as
// hexadecimal; nothing is Base58. Building it only reads, so a failed attempt can be repeated.
#include "task/kivs_task.h"
#include "task/kivs_task_file_crypto.h"

#include "antivirus/kivs_antivirus.h"
#include "approval/kivs_approval.h"
#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "crypto/kivs_crypto_types.h"
#include "db/kivs_db_sql.h"
#include "filepolicy/kivs_extract_code.h"
#include "policy/kivs_policy_rules.h"
#include "task/kivs_task_crypto_meta.h"

namespace {

// Reads a text member of the approval payload. A member that is absent, null or of another type
// gives the fallback, but an empty string is a string and is returned as it is.
QJsonValue textOr(const QJsonObject &payload, const char *key, const QString &otherwise)
{
    const QJsonValue v = payload.value(QLatin1String(key));
    return v.isString() ? v.toString() : otherwise;
}

// A nullable integer column as the decimal text the peer reads, or absent.
void insertTimeText(QJsonObject *entry, const char *key, const QVariant &column)
{
    // A NULL column leaves the member out, while a stored 0 travels as "0", so the peer can tell
    // the two apart.
    if (!column.isNull())
        entry->insert(QLatin1String(key), QString::number(column.toLongLong()));
}

// The task's outbound policies as the descriptor's entries.
QJsonArray descriptorPolicies(const KivsConfig &config, QSqlDatabase db, qint64 tenantId, const QString &taskId,
                              QString *err)
{
    // All policies of the task are read, including revoked and rejected ones, whose times travel
    // with them. Column 13, the policy id, is needed only to open the extract code and is not
    // sent.
    KivsSql q(db,
              QStringLiteral("SELECT COALESCE(file_id, ''), permission_mode, extract_code_hash, "
                             "COALESCE(extract_code_display, ''), extract_count_limit, valid_from, valid_until, "
                             "COALESCE(recipient_scope, '{}'), encryption_required, revoked_at, approval_status, "
                             "approved_at, rejected_at, policy_id FROM file_outbound_policy WHERE tenant_id=? AND "
                             "task_id=? ORDER BY id"),
              {tenantId, taskId});
    // An empty array is also the normal answer for a task without policies, so the caller has to
    // look at err to notice a failure.
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("xfer_payload_policy_query_failed:%1").arg(q.error()));
        return {};
    }
    QJsonArray policies;
    while (q.next()) {
        QJsonObject p{{QStringLiteral("fileId"), q.value(0).toString()},
                      {QStringLiteral("permissionMode"), q.value(1).toString()}};
        // The hash is stored as raw bytes and is sent as hexadecimal, since JSON texts cannot
        // carry arbitrary bytes. Without a stored hash the member is absent.
        const QByteArray hash = q.value(2).toByteArray();
        if (!hash.isEmpty())
            p.insert(QStringLiteral("extractCodeHashHex"), QString::fromLatin1(hash.toHex()));
        const QString display = q.value(3).toString();
        if (!display.isEmpty())
            p.insert(QStringLiteral("extractCodeDisplay"), display);
        // Both stored forms are keyed with this node's own secret, which the destination does not
        // share: its mirror could never check a code against this hash. The code itself travels
        // (over the nodes' authenticated channel) so the destination keys its own.
        const QString code = KivsExtractCode::open(config, tenantId, q.value(13).toString(), display);
        // Sent only if opening the stored form produced a code.
        if (!code.isEmpty())
            p.insert(QStringLiteral("extractCode"), code);
        p.insert(QStringLiteral("extractCountLimit"), q.value(4).toLongLong());
        insertTimeText(&p, "validFrom", q.value(5));
        insertTimeText(&p, "validUntil", q.value(6));
        // The scope travels as the stored JSON text inside a string, not as a nested object; a
        // NULL column becomes "{}".
        p.insert(QStringLiteral("recipientScope"), q.value(7).toString());
        p.insert(QStringLiteral("encryptionRequired"), q.value(8).toLongLong() != 0);
        insertTimeText(&p, "revokedAt", q.value(9));
        p.insert(QStringLiteral("approvalStatus"), q.value(10).toString());
        insertTimeText(&p, "approvedAt", q.value(11));
        insertTimeText(&p, "rejectedAt", q.value(12));
        policies.append(p);
    }
    return policies;
}

} // namespace

// The select list that kivsRecipientEntryFrom reads by position: nine columns, at offsets 0 to 8.
// Changing their order or number means changing that function as well. The names carry no table
// prefix, so a query that joins another table with the same column names would be ambiguous. A
// NULL or empty dst_type reads as 'user'.
QString kivsRecipientColumns()
{
    return QStringLiteral("username, dst_node, COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), "
                          "COALESCE(display_text, ''), COALESCE(department_snapshot, ''), "
                          "COALESCE(title_snapshot, ''), COALESCE(organization_info_source, 'not_retained'), ordinal");
}

// Turns stored columns into a complete entry: fills in the address and display text and decides
// whether organization data was kept. Both toJson and writeJson rely on these results and apply no
// fallbacks of their own.
KivsRecipientEntry KivsRecipientEntry::fromColumns(const QString &username, const QString &node, const QString &type,
                                                   const QString &addressColumn, const QString &display,
                                                   const QString &department, const QString &title,
                                                   const QString &organizationSource, qint64 ordinal)
{
    KivsRecipientEntry e;
    e.username = username;
    e.dstNode = node;
    e.dstType = type;
    // Has to be set before the display text, which may fall back to it.
    e.dstAddress = receiverAddress(type, addressColumn, username, node);
    e.displayText = display;
    // The stored text comes first, then the username, then the address. With no display text,
    // username "ops" is shown as "ops"; only an entry without a username shows its address.
    if (e.displayText.isEmpty())
        e.displayText = !username.isEmpty() ? username : e.dstAddress;
    // Trimmed before the test below, so that a column holding only spaces counts as empty.
    e.department = department.trimmed();
    e.title = title.trimmed();
    // Any one sign is enough. A source of "not_retained" with the title "Engineer" still counts as
    // retained, and so does a source of "snapshot" with both texts blank.
    e.organizationRetained =
        organizationSource.trimmed() == QLatin1String("snapshot") || !e.department.isEmpty() || !e.title.isEmpty();
    if (!e.organizationRetained) {
        e.department.clear();
        e.title.clear();
    }
    e.ordinal = ordinal;
    return e;
}

// Builds the entry as a Qt object, as the transfer descriptor needs it. Its outer members match
// those of writeJson name for name, so a member added to one belongs in the other too. The
// username goes out twice, as username and as dstUser.
QJsonObject KivsRecipientEntry::toJson() const
{
    return QJsonObject{
        {QStringLiteral("username"), username},
        {QStringLiteral("dstUser"), username},
        {QStringLiteral("dstNode"), dstNode},
        {QStringLiteral("dstType"), dstType},
        {QStringLiteral("dstAddress"), dstAddress},
        {QStringLiteral("displayText"), displayText},
        {QStringLiteral("department"), department},
        {QStringLiteral("title"), title},
        {QStringLiteral("organizationInfo"),
         kivsapproval::approvalOrganizationInfo(department, title,
                                                organizationRetained ? QStringLiteral("snapshot")
                                                                     : QStringLiteral("not_retained"))},
        {QStringLiteral("ordinal"), ordinal},
    };
}

// Writes the entry straight into a JSON writer, without building Qt objects on the way.
void KivsRecipientEntry::writeJson(KivsJsonObjectWriter *out) const
{
    // The nested object needs its own writer and is finished before it goes into the outer one as
    // ready JSON. Source and status both follow from the one flag: retained gives "snapshot" and
    // "available", otherwise both say "not_retained".
    KivsJsonObjectWriter organization;
    organization.text("department", department);
    organization.text("title", title);
    organization.text("source", organizationRetained ? "snapshot" : "not_retained");
    organization.text("status", organizationRetained ? "available" : "not_retained");
    out->text("username", username);
    out->text("dstUser", username);
    out->text("dstNode", dstNode);
    out->text("dstType", dstType);
    out->text("dstAddress", dstAddress);
    out->text("displayText", displayText);
    out->text("department", department);
    out->text("title", title);
    out->raw("organizationInfo", organization.finish());
    out->integer("ordinal", ordinal);
}

// Reads nine consecutive columns starting at first, in the order of kivsRecipientColumns. The
// offset lets a query select other columns ahead of them.
QJsonObject kivsRecipientEntryFrom(const QSqlQuery &q, int first)
{
    return KivsRecipientEntry::fromColumns(q.value(first).toString(), q.value(first + 1).toString(),
                                           q.value(first + 2).toString(), q.value(first + 3).toString(),
                                           q.value(first + 4).toString(), q.value(first + 5).toString(),
                                           q.value(first + 6).toString(), q.value(first + 7).toString(),
                                           q.value(first + 8).toLongLong())
        .toJson();
}

// Returns the recipients by ordinal, with the row id settling equal ordinals, so repeated reads
// give the same order. The tenant must match as well as the task, so a task id paired with another
// tenant yields nothing.
QJsonArray taskRecipientsForTask(QSqlDatabase db, qint64 taskPk, qint64 tenantId, QString *err)
{
    KivsSql q(db,
              QStringLiteral("SELECT %1 FROM task_recipient WHERE task_pk=? AND tenant_id=? ORDER BY ordinal, id")
                  .arg(kivsRecipientColumns()),
              {taskPk, tenantId});
    // The array returned here looks the same as that of a task without recipients; only err tells
    // them apart.
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("task_recipient_query_failed:%1").arg(q.error()));
        return {};
    }
    QJsonArray out;
    while (q.next())
        out.append(kivsRecipientEntryFrom(q.query(), 0));
    return out;
}

// Builds the descriptor in the order task row, recipients, files, policies. It is all or nothing:
// the first failure sets err and returns an empty object, so a half-filled descriptor is not
// handed out.
QJsonObject KivsTaskService::xferPayloadForTask(qint64 taskPk, QString *err) const
{
    const auto fail = [err](const QString &code) {
        kivsSetErr(err, code);
        return QJsonObject();
    };

    QJsonObject d;
    // Copied out of the row because they are needed after the block below has ended and its
    // statement is gone.
    QString srcNode, corpId, taskId, srcUser, dstUser, dstNode, dstType, dstAddressColumn, subject;
    qint64 tenantId = 0;
    QJsonObject payload;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT src_node, corp_id, task_id, display_no, src_user, dst_user, dst_node, "
                                 "COALESCE(NULLIF(dst_type, ''), 'user'), COALESCE(dst_address, ''), subject, "
                                 "tenant_id, COALESCE(approval_payload_json, '') FROM task WHERE id=?"),
                  {taskPk});
        if (!q.ok())
            return fail(QStringLiteral("xfer_payload_task_query_failed:%1").arg(q.error()));
        // A task id without a row uses the same code as a failed query, with nothing after the
        // colon.
        if (!q.next())
            return fail(QStringLiteral("xfer_payload_task_query_failed:"));
        srcNode = q.value(0).toString();
        corpId = q.value(1).toString();
        taskId = q.value(2).toString();
        d.insert(QStringLiteral("displayNo"), q.value(3).toString());
        srcUser = q.value(4).toString();
        dstUser = q.value(5).toString();
        dstNode = q.value(6).toString();
        dstType = q.value(7).toString();
        dstAddressColumn = q.value(8).toString();
        subject = q.value(9).toString();
        tenantId = q.value(10).toLongLong();
        // The payload saved with the approval supplies the sender's display texts further down; a
        // NULL column is read as an empty text.
        payload = kivspolicy::jsonObjectFromText(q.value(11).toString());
    }

    d.insert(QStringLiteral("capabilities"), QJsonArray{QStringLiteral("storage_admission_v1")});
    d.insert(QStringLiteral("srcNode"), srcNode);
    d.insert(QStringLiteral("corpId"), corpId);
    d.insert(QStringLiteral("taskId"), taskId);
    d.insert(QStringLiteral("srcUser"), srcUser);
    d.insert(QStringLiteral("dstUser"), dstUser);
    d.insert(QStringLiteral("srcAddress"), endpointText(srcUser, srcNode));
    {
        // Stricter than textOr: an empty display text also falls back to the source user, so the
        // destination gets a name to show whenever the task has one.
        const QJsonValue display = payload.value(QStringLiteral("srcDisplayText"));
        d.insert(QStringLiteral("srcDisplayText"),
                 display.isString() && !display.toString().isEmpty() ? display.toString() : srcUser);
    }
    // Here an empty string in the payload is kept; the source user is used only if the member is
    // absent or not a text.
    d.insert(QStringLiteral("srcUsername"), textOr(payload, "srcUsername", srcUser));
    d.insert(QStringLiteral("srcName"), textOr(payload, "srcName", QString()));
    d.insert(QStringLiteral("srcDepartment"), textOr(payload, "srcDepartment", QString()));
    d.insert(QStringLiteral("srcTitle"), textOr(payload, "srcTitle", QString()));
    // Goes through the same helper as the recipient entries, so the task's own address and those
    // in the list follow one rule.
    const QString dstAddress = receiverAddress(dstType, dstAddressColumn, dstUser, dstNode);
    d.insert(QStringLiteral("receiverParty"), receiverParty(dstType, dstAddress, dstNode));
    d.insert(QStringLiteral("dstType"), dstType);
    d.insert(QStringLiteral("dstAddress"), dstAddress);

    // A separate error text is needed because an empty array alone does not say whether the read
    // failed or the task has no recipients.
    QString recipientErr;
    const QJsonArray recipients = taskRecipientsForTask(m_db, taskPk, tenantId, &recipientErr);
    if (!recipientErr.isEmpty())
        return fail(recipientErr);
    // The recipient rows decide the summary. The payload's text is used only for a task without
    // such rows, and may then be empty.
    d.insert(QStringLiteral("dstDisplayText"), !recipients.isEmpty() ? QJsonValue(recipientSummaryText(recipients))
                                                                     : textOr(payload, "dstDisplayText", QString()));
    d.insert(QStringLiteral("recipients"), recipients);
    d.insert(QStringLiteral("subject"), subject);

    QJsonArray files;
    {
        // The server's hash is preferred, then the client's, then an empty text, which the digest
        // check below turns into a failure. Ordering by row id keeps the file order the same on a
        // repeated attempt.
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, file_id, name, size, COALESCE(NULLIF(sha256_server, ''), sha256_client, ''), "
                                 "chunk_size, chunk_cnt FROM task_file WHERE task_pk=? ORDER BY id"),
                  {taskPk});
        if (!q.ok())
            return fail(QStringLiteral("xfer_payload_file_query_failed:%1").arg(q.error()));
        // Read every row first: the gate and the metadata loader run statements of their own.
        struct FileRow {
            qint64 pk;
            QString fileId, name, sha256;
            qint64 size, chunkSize, chunkCnt;
        };
        QList<FileRow> rows;
        // The values are listed in the order of the struct's fields, not of the columns: the hash,
        // column 4, comes before the size, column 3.
        while (q.next())
            rows.append({q.value(0).toLongLong(), q.value(1).toString(), q.value(2).toString(), q.value(4).toString(),
                         q.value(3).toLongLong(), q.value(5).toLongLong(), q.value(6).toLongLong()});
        // Ends the SELECT before the loop below starts other statements on the same connection.
        q.finish();
        const KivsAntivirusService antivirus(m_config, m_db);
        for (const FileRow &row : rows) {
            QString gateErr;
            int gateStatus = 200;
            // One file that does not pass stops the whole task from being described. If the gate
            // gives no text of its own, a general code is used, so err is not left empty on
            // failure.
            if (!antivirus.requireTaskFileClean(row.pk, &gateErr, &gateStatus))
                return fail(gateErr.isEmpty() ? QStringLiteral("virus_scan_unavailable") : gateErr);
            // Runs after the scan gate, so a file failing both checks is reported with the gate's
            // error. The code says "missing", but a stored text that is not a SHA-256 in
            // hexadecimal ends here too.
            if (!kivIsSha256Hex(row.sha256))
                return fail(QStringLiteral("xfer_payload_file_sha256_missing"));
            QJsonObject entry{{QStringLiteral("fileId"), row.fileId},
                              {QStringLiteral("name"), row.name},
                              {QStringLiteral("size"), row.size},
                              {QStringLiteral("sha256"), row.sha256},
                              {QStringLiteral("chunkSize"), row.chunkSize},
                              {QStringLiteral("chunkCnt"), row.chunkCnt}};
            KivsCryptoFileMeta meta;
            QString cipherRel;
            QString metaErr;
            // The version and the envelope appear together or not at all, so the peer can take
            // either one as the sign of an encrypted file.
            if (KivsTaskFileCrypto(m_config, m_db).loadCryptoMeta(row.pk, &meta, &cipherRel, &metaErr)) {
                QJsonObject envelope = cryptoMetaToJson(meta);
                // The loader returns the cipher path separately from the metadata, so it is added
                // to the envelope by hand.
                envelope.insert(QStringLiteral("cipherRelPath"), cipherRel);
                entry.insert(QStringLiteral("cryptoEnvelopeVersion"), 1);
                entry.insert(QStringLiteral("cryptoEnvelope"), envelope);
            }
            files.append(entry);
        }
    }
    // Present even for a task without files, as an empty array, unlike the policies below, which
    // are left out when there are none.
    d.insert(QStringLiteral("fileList"), files);

    QString policyErr;
    const QJsonArray policies = descriptorPolicies(m_config, m_db, tenantId, taskId, &policyErr);
    // Checked before the array is looked at; otherwise a failed query would pass for a task
    // without policies and the files would travel without their restrictions.
    if (!policyErr.isEmpty())
        return fail(policyErr);
    if (!policies.isEmpty())
        d.insert(QStringLiteral("fileOutboundPolicies"), policies);
    return d;
}
