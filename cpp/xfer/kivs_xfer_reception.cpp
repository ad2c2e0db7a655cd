// The receiving side of a peer's transfer request. The descriptor import (crypto envelopes,
// mirror task, storage admission) is not part of this build yet: until it is, a request is refused
// with 503 "xfer_reception_unavailable", which the sending node treats as a failed attempt to
// retry, and which the route audits as a failure. Nothing is written.
#include "xfer/kivs_xfer.h"

#include "base/kivs_error.h"

KivsXferService::KivsXferService(const KivsConfig &config, QSqlDatabase db) : m_config(config), m_db(db) {}

QJsonObject KivsXferService::xferReq(const QString &, const QJsonObject &, QString *err, int *status)
{
    return kivsFail(err, status, QStringLiteral("xfer_reception_unavailable"), 503);
}
