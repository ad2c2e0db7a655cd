#include "base/kivs_storage_error.h"

#include "base/kivs_error.h"

#include <QHash>
#include <QStringList>

namespace {

struct CodeTable {
    QStringList codes;
    QHash<QString, QString> messages;
};

const CodeTable &codeTable()
{
    // Built once, thread-safely, on first use; only read afterwards.
    static const CodeTable table = [] {
        CodeTable t;
        const std::pair<const char16_t *, const char16_t *> rows[] = {
            {u"tenant_quota_exceeded", u"企业存储配额不足，请清理可管理内容或联系节点管理员扩容"},
            {u"source_storage_space_insufficient", u"服务器存储空间不足，暂时无法上传文件"},
            {u"target_storage_space_insufficient", u"目标节点存储空间不足，任务将等待空间恢复"},
            {u"archive_storage_space_insufficient", u"归档存储空间不足，归档任务将等待空间恢复"},
            {u"download_preparation_storage_insufficient", u"服务器没有足够空间准备下载文件"},
            {u"storage_inode_space_insufficient", u"服务器可用文件节点不足，暂时无法写入新文件"},
            {u"storage_volume_unavailable", u"服务器数据盘不可用，请联系管理员"},
            {u"storage_metadata_unavailable", u"存储控制状态不可用，已停止新增写入"},
            {u"storage_reservation_expired", u"原空间预留已过期，系统正在重新申请"},
            {u"storage_reservation_not_found", u"空间预留记录不存在，系统将重新申请"},
            {u"storage_reservation_owner_mismatch", u"空间预留与当前任务不匹配"},
            {u"storage_reservation_not_active", u"空间预留已结束，系统将重新申请"},
            {u"storage_reservation_role_missing", u"空间预留未覆盖当前处理阶段"},
            {u"storage_reservation_insufficient", u"空间预留不足，系统将按当前阶段重新申请"},
            {u"peer_storage_admission_unsupported", u"目标节点版本暂不支持容量预检"},
            {u"client_disk_space_insufficient", u"磁盘空间不足，请清理空间或选择其他存储位置"},
        };
        for (const auto &[code, message] : rows) {
            const QString c = QString::fromUtf16(code);
            t.codes.append(c);
            t.messages.insert(c, QString::fromUtf16(message));
        }
        return t;
    }();
    return table;
}

// Each thread has its own slot, so an error made on one thread is never seen on another.
thread_local std::optional<KivsStorageError> gRememberedError;

} // namespace

QJsonObject KivsStorageError::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("err"), code);
    o.insert(QStringLiteral("code"), code);
    o.insert(QStringLiteral("message"), message);
    o.insert(QStringLiteral("volumeRole"), volumeRole);
    o.insert(QStringLiteral("requiredBytes"), requiredBytes);
    o.insert(QStringLiteral("availableBytes"), availableBytes);
    o.insert(QStringLiteral("retryable"), retryable);
    o.insert(QStringLiteral("retryAfterSeconds"), retryAfterSeconds);
    return o;
}

void KivsStorageErrors::rememberError(const KivsStorageError &error)
{
    if (error.code.isEmpty())
        return;
    gRememberedError = error;
}

std::optional<KivsStorageError> KivsStorageErrors::takeRememberedError(const QString &code)
{
    if (!gRememberedError || gRememberedError->code != kivsBareErrorCode(code))
        return std::nullopt;
    KivsStorageError taken = *gRememberedError;
    gRememberedError.reset();
    return taken;
}

bool KivsStorageErrors::isStorageErrorCode(const QString &code)
{
    return codeTable().messages.contains(kivsBareErrorCode(code));
}

QString KivsStorageErrors::messageForCode(const QString &code)
{
    return codeTable().messages.value(kivsBareErrorCode(code), QStringLiteral("存储操作失败"));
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
    e.requiredBytes = qMax<qint64>(0, requiredBytes);
    e.availableBytes = qMax<qint64>(0, availableBytes);
    e.retryAfterSeconds = qMax(0, retryAfterSeconds);
    rememberError(e);
    return e;
}

const QStringList &KivsStorageErrors::storageErrorCodes()
{
    return codeTable().codes;
}
