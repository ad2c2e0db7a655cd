// The audit record and its one writer. Every security-relevant or administrative event becomes one
// row of audit_event through KivsAuditService::writeAuditEvent, which completes the record (severity,
// corp, tenant, node) and classifies it (category, sensitivity level, target fingerprint).
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_http.h"
#include "db/kivs_db_audit.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>


class KivsAuditService {
public:
    KivsAuditService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAuditService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Inserts the completed record; opens no transaction, so inside a caller's write transaction
    // the row goes with that transaction. On failure `err` receives the error code.
    bool writeAuditEvent(const AuditEvent &event, QString *err = nullptr);

    // True when an active tenant (status 0) has this corp id.
    bool resolveTenantIdForCorpId(const QString &corpId, qint64 *tenantId = nullptr, QString *err = nullptr) const;

    // Reading the system audit log (kivs_audit_search.cpp) and the per-file key provider records
    // (kivs_audit_crypto_diag.cpp). Each returns an empty object on failure with the code and status set.
    bool validateAdminRead(const AuthUser &user, QString *err = nullptr, int *status = nullptr) const;
    bool validateCorpScope(const AuthUser &user, const QString &corpId, QString *err = nullptr,
                           int *status = nullptr) const;
    QJsonObject auditSrh(const AuthUser &user, const QJsonObject &request, QString *err, int *status);
    QJsonObject auditEventTypes(const AuthUser &user, QString *err, int *status);
    QJsonObject cryptoProviderDiagnostics(const AuthUser &user, const QJsonObject &request, QString *err, int *status);

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// Writes the record on the thread's connection, for events that must not depend on the caller's
// transaction (refusals, sign-in attempts): when the caller has a transaction open there, on a
// connection of its own. A failure is only logged.
void kivsWriteAuditEventBestEffort(const KivsConfig &config, const AuditEvent &event);

// The record of a user's operation on this node: the success type, or the failure type with
// severity "warning" and the error code when `errorCode` is not empty; the caller's corp, tenant,
// user and address. Filed under the caller's own corp: a request naming another corp is refused,
// and its failure record belongs to the caller's tenant.
AuditEvent kivsUserOperationEvent(const AuthUser &user, const QString &nodeId, const QString &sourceIp,
                                  const QString &successType, const QString &failureType, const QString &errorCode);

// The most characters of one outside text (a user name, an address, an error, a text inside the
// details) a stored record keeps. A longer text is cut to this length and marked with
// "...[cut N chars]" (N its full length), so no request can grow the audit table by more than a
// bounded amount per record.
constexpr qsizetype kKivsAuditTextLimit = 256;
QString kivsAuditCappedText(const QString &text);
// The details with every string inside them (at any depth) capped as above.
QJsonObject kivsAuditCappedDetails(const QJsonObject &details);

// Pure classifiers of a record, used by the writer.
QString kivsAuditEventCategory(const AuditEvent &event);
QString kivsAuditSensitivityLevel(const AuditEvent &event);
QString kivsAuditTargetFingerprint(const AuditEvent &event);
