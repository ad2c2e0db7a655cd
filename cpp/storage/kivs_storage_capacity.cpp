#include "storage/kivs_storage_capacity.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "storage/kivs_storage_capacity_internal.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSqlQuery>
#include <QThread>

using namespace kivs_storage;

namespace {

// First space-separated word of a native error code as a 32-bit number.
std::optional<int> nativeCodeNumber(const QSqlError &error)
{
    const QString native = error.nativeErrorCode().trimmed();
    const QString word = native.section(QLatin1Char(' '), 0, 0);
    bool ok = false;
    const int value = word.toInt(&ok, 10);
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

namespace kivs_storage {

qint64 percentCeil(qint64 value, qint64 numerator, qint64 denominator)
{
    if (value <= 0 || denominator <= 0)
        return 0;
    return (value / denominator) * numerator + ((value % denominator) * numerator + denominator - 1) / denominator;
}

// The reservation operations' write transaction: the shared busy retry, with more tries than
// usual because every upload chunk may ask for one.
bool beginImmediate(QSqlDatabase db, QString *err)
{
    return kivsBeginWriteTransaction(db, err, QStringLiteral("storage_reservation_begin_failed"), 14);
}

bool commitSql(QSqlDatabase db, QString *err)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    kivsSetErr(err, QStringLiteral("storage_reservation_commit_failed:%1").arg(q.lastError().text()));
    return false;
}

void rollbackSql(QSqlDatabase db)
{
    QSqlQuery q(db);
    q.exec(QStringLiteral("ROLLBACK"));
}

bool isBlockingState(const QString &state)
{
    return state == QLatin1String("write_blocked") || state == QLatin1String("recovery_only");
}

} // namespace kivs_storage

QJsonObject KivsStorageReservation::toJson() const
{
    if (error.isSet())
        return error.toJson();
    QJsonObject o;
    o.insert(QStringLiteral("reservationId"), reservationId);
    o.insert(QStringLiteral("expiresAt"), double(expiresAt));
    o.insert(QStringLiteral("grantedBytes"), double(grantedBytes));
    o.insert(QStringLiteral("volumes"), volumes);
    return o;
}

QJsonObject KivsStorageVolumeSnapshot::toJson() const
{
    QJsonObject o;
    o.insert(QStringLiteral("volumeKey"), volumeKey);
    o.insert(QStringLiteral("volumeRole"), volumeRole);
    o.insert(QStringLiteral("volumeRoles"), QJsonArray::fromStringList(volumeRoles));
    o.insert(QStringLiteral("rootPath"), rootPath);
    o.insert(QStringLiteral("rootPaths"), QJsonArray::fromStringList(rootPaths));
    o.insert(QStringLiteral("controlRootPath"), controlRootPath);
    o.insert(QStringLiteral("deviceId"), deviceId);
    o.insert(QStringLiteral("fileSystemType"), fileSystemType);
    o.insert(QStringLiteral("state"), state);
    o.insert(QStringLiteral("bytesTotal"), double(bytesTotal));
    o.insert(QStringLiteral("bytesAvailable"), double(bytesAvailable));
    const qint64 effective = bytesAvailable - stopLineBytes;
    o.insert(QStringLiteral("effectiveAvailableBytes"), double(effective > 0 ? effective : 0));
    o.insert(QStringLiteral("stopLineBytes"), double(stopLineBytes));
    o.insert(QStringLiteral("recoveryLineBytes"), double(recoveryLineBytes));
    o.insert(QStringLiteral("reserveTargetBytes"), double(reserveTargetBytes));
    o.insert(QStringLiteral("reserveAllocatedBytes"), double(reserveAllocatedBytes));
    o.insert(QStringLiteral("reserveTargetInodes"), reserveTargetInodes);
    o.insert(QStringLiteral("reserveAllocatedInodes"), reserveAllocatedInodes);
    o.insert(QStringLiteral("stateSince"), double(stateSince));
    if (inodesAvailable >= 0)
        o.insert(QStringLiteral("inodesAvailable"), double(inodesAvailable));
    if (aboveRecoverySince > 0)
        o.insert(QStringLiteral("aboveRecoverySince"), double(aboveRecoverySince));
    if (!error.isEmpty())
        o.insert(QStringLiteral("error"), error);
    return o;
}

KivsStorageCapacity::KivsStorageCapacity(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

bool KivsStorageCapacity::enabled() const
{
    return m_config.storage.admissionEnabled;
}

QString KivsStorageCapacity::configKey() const
{
    // Runtime states are kept per configuration file; the loader stores its absolute path.
    if (m_config.configPath.isEmpty())
        return QString();
    return QFileInfo(m_config.configPath).absoluteFilePath();
}

QString KivsStorageCapacity::classifyIoError(int errnoValue, bool inodesExhausted)
{
    if (inodesExhausted)
        return QStringLiteral("storage_inode_space_insufficient");
    if (errnoValue == 28 || errnoValue == 122)
        return QStringLiteral("source_storage_space_insufficient");
    return QString();
}

bool KivsStorageCapacity::isStorageSqlError(const QSqlError &error)
{
    if (!error.isValid())
        return false;
    if (const auto code = nativeCodeNumber(error)) {
        const int primary = *code & 0xff;
        if (primary == 8 || primary == 10 || primary == 13 || primary == 14)
            return true;
    }
    const QString text = QStringLiteral("%1 %2 %3").arg(error.text(), error.driverText(), error.databaseText()).toLower();
    static const char *const needles[] = {
        "database or disk is full", "disk i/o error", "attempt to write a readonly database",
        "readonly database", "unable to open database file", "no space left on device", "disk quota exceeded",
    };
    for (const char *needle : needles) {
        if (text.contains(QLatin1String(needle)))
            return true;
    }
    return false;
}
