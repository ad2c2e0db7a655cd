/*
 * Gives the storage admission code its transaction steps, its overflow-aware percentage and the
 * JSON form of a reservation. A caller opens with beginImmediate, does its work, and ends with
 * commitSql or rollbackSql on the same connection. The service object keeps a reference to the
 * configuration, which must outlive it.
 */
#include "storage/kivs_storage_capacity.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "storage/kivs_storage_capacity_internal.h"

#include <QDateTime>
#include <QFileInfo>
#include <QSqlQuery>
#include <QThread>

using namespace kivs_storage;

namespace kivs_storage {

qint64 percentCeil(qint64 value, qint64 numerator, qint64 denominator)
{
    // Whole multiples of the denominator are scaled first and only the remainder is rounded up.
    // For 2 percent of 151: 1 * 2 + (51 * 2 + 99) / 100 = 2 + 2 = 4.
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
    // SQLite keeps the transaction open when COMMIT fails as busy, so the caller still has to roll
    // back.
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

KivsStorageCapacity::KivsStorageCapacity(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
    , m_volumes(config, db)
{
}

bool KivsStorageCapacity::enabled() const
{
    return m_config.storage.admissionEnabled;
}

