/*
 * Keeps a fixed table from refusal codes to user messages and builds refusal records from it.
 * makeError fills a record, stores a copy in a slot local to the calling thread and returns it;
 * takeRememberedError later hands that copy out once, on the same thread, when the code matches.
 * Lookups drop everything from the first colon on, so a code with detail text appended still finds
 * its message.
 */
#include "kivs_storage_error.h"

#include <QHash>

namespace {

// Needs no lock because each thread has its own slot, but a refusal remembered on one thread
// cannot be taken on another. The slot holds a single record, so a later makeError on the same
// thread replaces it.
thread_local std::optional<KivsStorageError> gRememberedError;

QString bareCode(const QString &code)
{
    const int colon = code.indexOf(QLatin1Char(':'));
    // "storage_volume_unavailable:5" becomes "storage_volume_unavailable"; a code without a colon
    // comes back whole.
    return colon < 0 ? code : code.left(colon);
}

const QHash<QString, QString> &messages()
{
    static const QHash<QString, QString> table = [] {
        QHash<QString, QString> m;
        m.insert(QStringLiteral("tenant_quota_exceeded"), QStringLiteral("企业存储配额不足，请清理可管理内容或联系节点管理员扩容"));
        m.insert(QStringLiteral("source_storage_space_insufficient"), QStringLiteral("服务器存储空间不足，暂时无法上传文件"));
        m.insert(QStringLiteral("target_storage_space_insufficient"), QStringLiteral("目标节点存储空间不足，任务将等待空间恢复"));
        m.insert(QStringLiteral("archive_storage_space_insufficient"), QStringLiteral("归档存储空间不足，归档任务将等待空间恢复"));
        m.insert(QStringLiteral("download_preparation_storage_insufficient"), QStringLiteral("服务器没有足够空间准备下载文件"));
        m.insert(QStringLiteral("storage_inode_space_insufficient"), QStringLiteral("服务器可用文件节点不足，暂时无法写入新文件"));
        m.insert(QStringLiteral("storage_volume_unavailable"), QStringLiteral("服务器数据盘不可用，请联系管理员"));
        m.insert(QStringLiteral("storage_metadata_unavailable"), QStringLiteral("存储控制状态不可用，已停止新增写入"));
        m.insert(QStringLiteral("storage_reservation_expired"), QStringLiteral("原空间预留已过期，系统正在重新申请"));
        m.insert(QStringLiteral("storage_reservation_not_found"), QStringLiteral("空间预留记录不存在，系统将重新申请"));
        m.insert(QStringLiteral("storage_reservation_owner_mismatch"), QStringLiteral("空间预留与当前任务不匹配"));
        m.insert(QStringLiteral("storage_reservation_not_active"), QStringLiteral("空间预留已结束，系统将重新申请"));
        m.insert(QStringLiteral("storage_reservation_role_missing"), QStringLiteral("空间预留未覆盖当前处理阶段"));
        m.insert(QStringLiteral("storage_reservation_insufficient"), QStringLiteral("空间预留不足，系统将按当前阶段重新申请"));
        m.insert(QStringLiteral("peer_storage_admission_unsupported"), QStringLiteral("目标节点版本暂不支持容量预检"));
        m.insert(QStringLiteral("client_disk_space_insufficient"), QStringLiteral("磁盘空间不足，请清理空间或选择其他存储位置"));
        return m;
    }();
    return table;
}

} // namespace

QJsonObject KivsStorageError::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("err"), code);
    o.insert(QStringLiteral("code"), code);
    o.insert(QStringLiteral("message"), message);
    o.insert(QStringLiteral("volumeRole"), volumeRole);
    o.insert(QStringLiteral("requiredBytes"), double(requiredBytes));
    o.insert(QStringLiteral("availableBytes"), double(availableBytes));
    o.insert(QStringLiteral("retryable"), retryable);
    o.insert(QStringLiteral("retryAfterSeconds"), retryAfterSeconds);
    return o;
}

void KivsStorageErrors::rememberError(const KivsStorageError &error)
{
    // A record without a code is ignored, so it cannot wipe out a refusal remembered earlier.
    if (error.code.isEmpty())
        return;
    gRememberedError = error;
}

std::optional<KivsStorageError> KivsStorageErrors::takeRememberedError(const QString &code)
{
    // Only the argument is cut at the colon; the remembered code is compared as it was stored. A
    // mismatch leaves the slot filled for a later call.
    if (!gRememberedError || gRememberedError->code != bareCode(code))
        return std::nullopt;
    KivsStorageError out = *gRememberedError;
    gRememberedError.reset();
    return out;
}

bool KivsStorageErrors::isStorageErrorCode(const QString &code)
{
    return messages().contains(bareCode(code));
}

QString KivsStorageErrors::messageForCode(const QString &code)
{
    return messages().value(bareCode(code), QStringLiteral("存储操作失败"));
}

KivsStorageError KivsStorageErrors::makeError(const QString &code, const QString &volumeRole,
                                              qint64 requiredBytes, qint64 availableBytes,
                                              bool retryable, int retryAfterSeconds)
{
    KivsStorageError e;
    e.code = code;
    e.volumeRole = volumeRole;
    e.retryable = retryable;
    e.message = messageForCode(code);
    // Negative counts and delays become zero, so -1 bytes is reported as 0.
    e.requiredBytes = requiredBytes < 0 ? 0 : requiredBytes;
    e.availableBytes = availableBytes < 0 ? 0 : availableBytes;
    e.retryAfterSeconds = retryAfterSeconds < 0 ? 0 : retryAfterSeconds;
    rememberError(e);
    return e;
}

const QStringList &KivsStorageErrors::storageErrorCodes()
{
    // QHash returns its keys in no defined order, so this list has none either.
    static const QStringList codes = messages().keys();
    return codes;
}
