// The one lookup of a corp's active tenant, shared by every service that turns a corp id into a
// tenant id, and of a tenant's corp id. Each caller keeps its own error codes and statuses; this
// only says what was found.
#pragma once
#include <QSqlDatabase>
#include <QString>

// The id of the active tenant (status 0) whose corp id equals `corpId` as given: above 0 when
// found, 0 when there is none, -1 when the query failed (the database's text in `dbErr`).
qint64 kivsActiveTenantId(QSqlDatabase db, const QString &corpId, QString *dbErr = nullptr);

// The same for the tenant of that corp id whatever its status (an active one first).
qint64 kivsAnyTenantId(QSqlDatabase db, const QString &corpId, QString *dbErr = nullptr);

// The same as a request's answer, for the callers that refuse an unknown corp with 404: the id, or
// 0 with "corp_not_found" (404) or "tenant_lookup_failed:<db text>" (500).
qint64 kivsActiveTenantIdOrRefuse(QSqlDatabase db, const QString &corpId, QString *err, int *status);

// The corp id of the tenant whose row id is `tenantId`, whatever its status: true with the id in
// `corpId`, "" when there is no such tenant; false when the query failed (the database's text in
// `dbErr`).
bool kivsTenantCorpId(QSqlDatabase db, qint64 tenantId, QString *corpId, QString *dbErr = nullptr);
