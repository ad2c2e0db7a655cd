// KivsFilingService: overseas filing records. A send to a receiver abroad rests on a filing record
// of the sending tenant: a registration number, the receiver's country and endpoint, a traffic
// limit, a validity window and a status. Tenant administrators create and update records, any
// signed-in user of the tenant searches them; task creation reads the same table when it accepts
// an overseas send (an "active" record of the tenant, valid at the time of sending).
//
// Table written: filing_record (one row per operation at most). A record is identified by
// (tenant_id, filing_id).
//
// Routes: "/api/v2/files/filing-records/create" (filingAdd), ".../update" (filingMod),
// ".../search" (filingSrh). Built per request from the configuration and the request's connection.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsFilingService {
public:
    KivsFilingService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsFilingService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Administrators only ("permission_denied"). "missing_filing_no" (400); an id the tenant
    // already uses answers "filing_exists" (409). Without "filingId" the id is "FR", the time in
    // milliseconds and a random 64-bit number in hex. Answers the new record.
    QJsonObject filingAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Administrators only. Rewrites country, endpoint, traffic limit, validity and status from the
    // body (a member left out is reset to its default); "missing_filing_id" (400), "filing_not_found"
    // (404, also for another tenant's id). Answers the updated record.
    QJsonObject filingMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // Paged search of the caller's tenant: "kw", "receiver", "minTraffic", "maxTraffic", "status"
    // ("active" also means in force now), "begin"/"end" (validity overlapping the range),
    // "pageIdx", "pageRow" (1..200, default 20); records newest first.
    QJsonObject filingSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

    // The caller's corp (body "corpId", else the caller's, else the configured one) and tenant.
    bool validateCorp(const AuthUser &user, const QJsonObject &body, QString *corpId, qint64 *tenantId, QString *err,
                      int *status) const;
    // The JSON form of one record by its row id ("filing_row_failed:<db>" 500, "filing_not_found" 404).
    QJsonObject filingRow(qint64 id, QString *err, int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
