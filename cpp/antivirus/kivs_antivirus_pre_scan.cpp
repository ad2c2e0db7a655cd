// The pre-scan record: a chunk acknowledged but gone from storage before its file was assembled
// can never be scanned, so the file gets one finished "error" scan record that the clean gates
// refuse it by.
#include "antivirus/kivs_antivirus_scans.h"

#include "base/kivs_error.h"
#include "base/kivs_hash.h"
#include "db/kivs_db_sql.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QMutex>
#include <QMutexLocker>

namespace {

// Stored as the reason code and also compared by the duplicate look-up below, so a changed text
// would leave earlier records unrecognised and a repeated acknowledgement would write a second
// one.
const QString kReason = QStringLiteral("virus_scan_pre_scan_content_unavailable");
const QString kAdminReason = QStringLiteral("pre_scan_content_unavailable");

// Serialises the look-up of earlier records and the write, so concurrent acknowledgements of one
// chunk leave one record.
QMutex &preScanEvidenceMutex()
{
    // A function-local static is built once, on the first call, and its initialisation is
    // thread-safe in C++. It orders threads of this process and does not reach other processes.
    static QMutex mutex;
    return mutex;
}

// A missing key or a number stored as text yields `def`. The look-up passes -1, which equals no
// accepted chunk index (0 or more) or chunk length (1 or more), so incomplete details cannot match
// by accident.
qint64 detailInteger(const QJsonValue &v, qint64 def)
{
    return v.isDouble() ? static_cast<qint64>(v.toDouble()) : def;
}

} // namespace

bool KivsAntivirusScans::recordPreScanContentUnavailable(qint64 taskPk, qint64 filePk, qint32 chunkIdx,
                                                         qint64 expectedChunkLength, const QString &expectedChunkSha256,
                                                         QString *err) const
{
    // Index 0 is valid because the first chunk has it, while a length of 0 is refused.
    if (taskPk <= 0 || filePk <= 0 || chunkIdx < 0 || expectedChunkLength <= 0) {
        kivsSetErr(err, QStringLiteral("antivirus_pre_scan_bad_identity"));
        return false;
    }
    // Held until the method returns, so it covers the write in recordScan as well. Releasing it
    // after the look-up would let two callers both find nothing and both write.
    QMutexLocker locker(&preScanEvidenceMutex());

    QString corpId, taskId, fileId, name, clientSha256, dstType;
    qint64 tenantId = 0;
    qint64 size = 0;
    {
        // The join ties the file to its task, so a file key that belongs to another task ends as
        // "identity_not_found". COALESCE and TRIM turn a NULL or padded hash or destination into
        // plain text for the tests below.
        KivsSql q(m_db,
                  QStringLiteral("SELECT t.corp_id, t.tenant_id, t.task_id, f.file_id, f.name, f.size, "
                                 "TRIM(COALESCE(f.sha256_client, '')), TRIM(COALESCE(t.dst_type, '')) FROM task t "
                                 "JOIN task_file f ON f.task_pk=t.id WHERE t.id=? AND f.id=? LIMIT 1"),
                  {taskPk, filePk});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("antivirus_pre_scan_identity_lookup_failed:%1").arg(q.error()));
            return false;
        }
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("antivirus_pre_scan_identity_not_found"));
            return false;
        }
        corpId = q.value(0).toString();
        tenantId = q.value(1).toLongLong();
        taskId = q.value(2).toString();
        fileId = q.value(3).toString();
        name = q.value(4).toString();
        size = q.value(5).toLongLong();
        clientSha256 = q.value(6).toString();
        dstType = q.value(7).toString();
    }
    if (corpId.isEmpty() || tenantId <= 0 || taskId.isEmpty() || fileId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("antivirus_pre_scan_identity_invalid"));
        return false;
    }
    // The pair of type and id names the target for both the duplicate look-up and the new record.
    // A library file goes by its file id; another file goes by its row key, so filePk 42 becomes
    // "task_file" with "42".
    const bool library = dstType == QLatin1String("library");
    const QString targetType = library ? QStringLiteral("library_file") : QStringLiteral("task_file");
    const QString targetId = library ? fileId : QString::number(filePk);
    const QString expectedSha = expectedChunkSha256.trimmed().toLower();

    {
        // A target may hold several error records, for other chunks or from ordinary scans, so the
        // loop goes through them instead of judging by the newest.
        KivsSql q(m_db,
                  QStringLiteral("SELECT reason_code, COALESCE(details_json, '{}') FROM antivirus_scan_record WHERE "
                                 "tenant_id=? AND target_type=? AND target_id=? AND status='error' "
                                 "ORDER BY attempt_no DESC, id DESC"),
                  {tenantId, targetType, targetId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("antivirus_pre_scan_existing_lookup_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next()) {
            if (q.value(0).toString() != kReason)
                continue;
            QJsonParseError parseError;
            const QJsonDocument doc = QJsonDocument::fromJson(q.value(1).toString().toUtf8(), &parseError);
            // Details that cannot be parsed prove nothing about which chunk was meant, so they are
            // passed over and a new record is written if no other one matches.
            if (parseError.error != QJsonParseError::NoError || !doc.isObject())
                continue;
            const QJsonObject d = doc.object();
            // Index, length and digest must agree together: the same chunk index acknowledged with
            // another length counts as a separate case. A hit returns true without writing, which
            // makes a repeated call succeed.
            if (d.value(QStringLiteral("phase")).toString() == QLatin1String("ack_before_scan")
                && detailInteger(d.value(QStringLiteral("chunkIdx")), -1) == chunkIdx
                && detailInteger(d.value(QStringLiteral("expectedChunkLength")), -1) == expectedChunkLength
                && d.value(QStringLiteral("expectedChunkSha256")).toString().trimmed().toLower() == expectedSha)
                return true;
        }
    }

    QJsonObject details{{QStringLiteral("phase"), QStringLiteral("ack_before_scan")},
                        {QStringLiteral("contentAvailable"), false},
                        {QStringLiteral("scanExecuted"), false},
                        {QStringLiteral("chunkIdx"), chunkIdx},
                        {QStringLiteral("expectedChunkLength"), expectedChunkLength},
                        {QStringLiteral("contentSize"), size},
                        {QStringLiteral("taskId"), taskId},
                        {QStringLiteral("fileId"), fileId},
                        {QStringLiteral("publicReasonCode"), kReason},
                        {QStringLiteral("adminReasonCode"), kAdminReason}};
    if (kivIsSha256Hex(expectedSha))
        details.insert(QStringLiteral("expectedChunkSha256"), expectedSha);
    // A malformed client hash is left out of the details and handed on as an empty string, which
    // the record store saves as NULL.
    const bool clientHashOk = kivIsSha256Hex(clientSha256);
    if (clientHashOk)
        details.insert(QStringLiteral("contentSha256"), clientSha256);

    KivsAntivirusScanResult record;
    // "error" is not a verdict, so claimScan and finishScan both skip their search for a
    // contradicting infected record.
    record.status = QStringLiteral("error");
    record.provider = QStringLiteral("clamav");
    record.scanMode = QStringLiteral("pre_scan");
    record.reasonCode = kReason;
    record.safeUserReason = kReason;
    record.publicReasonCode = kReason;
    record.adminReasonCode = kAdminReason;
    record.details = details;
    // recordScan claims, starts and finishes the attempt in one call, so success means that a
    // finished row exists. The target is filled by position, so the order of these values must
    // follow the struct.
    return m_records.recordScan({corpId, tenantId, targetType, targetId, taskPk, filePk, QString(), QString(), name,
                                 size, clientHashOk ? clientSha256 : QString(), QStringLiteral("system"),
                                 QStringLiteral("%1:%2").arg(taskId, fileId)},
                                record, err);
}
