// KivsAlertService: the two alert rules of a tenant ("login_origin_changed", "repeated_operation"),
// their per-tenant policies, the evaluator that reads the audit trail from a persistent cursor and
// raises or aggregates alerts, and the search over the alerts. Built per request or per timer tick.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariantList>
#include <QtGlobal>

struct AlertPolicy {
    bool enabled = true;
    qint32 lookbackSeconds = 2592000;
    qint32 threshold = 5;
    qint32 windowSeconds = 60;
    qint32 cooldownSeconds = 600;
};

// Carried by the caller from run to run so that one audit record whose evaluation keeps failing
// does not stop alerting for every tenant: after `kivsAlertMaxRecordTries` failed runs on the same
// record it is logged and passed over.
struct KivsAlertRunState {
    qint64 failingRecordId = 0;
    int failures = 0;
};
inline constexpr int kivsAlertMaxRecordTries = 3;

class KivsAlertService {
public:
    KivsAlertService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAlertService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    bool validatePermission(const AuthUser &user, const QString &permissionKey, QString *err = nullptr,
                            int *status = nullptr) const;
    bool ensurePolicies(qint64 tenantId, const QString &corpId, QString *err = nullptr);
    QJsonObject policiesRead(const AuthUser &user, const QJsonObject &request, QString *err, int *status);
    QJsonObject policiesUpdate(const AuthUser &user, const QJsonObject &request, QString *err, int *status);

    // One run over at most `batchSize` (clamped to 1..50) new audit records: the number examined,
    // or -1 with the error.
    int evaluatePending(int batchSize, QString *err = nullptr, KivsAlertRunState *state = nullptr);
    // One audit record as the 13 values id, event_type, tenant_id, corp_id, user_id, username,
    // source_ip, action_key, target_fingerprint, request_identity, status, event_category, created_at.
    bool evaluateLoginOrigin(const QVariantList &record, QString *err = nullptr);
    bool evaluateRepeatedOperation(const QVariantList &record, QString *err = nullptr);

    QJsonObject eventsSearch(const AuthUser &user, const QJsonObject &request, QString *err, int *status);

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
};

// The network of a login address: "a.b.c.0/24" for IPv4 (also IPv4-mapped), the /64 prefix for
// other IPv6; empty when the text is no address. An IPv6 zone ("%eth0") is dropped.
QString kivsAlertSourceNetwork(const QString &address);

// One run of the once-a-second evaluation on the background-jobs thread, on the run's own
// connection, with a batch of 50. It carries the state of a failing record from run to run (the
// process has one evaluator), so the caller only logs the result.
int kivsAlertEvaluationTick(const KivsConfig &config, QSqlDatabase db, QString *err);

// Deletes the tenant's alerts of `ids` that the audit retention found expired, with one statement
// prepared for the whole list, inside the caller's transaction. The alerts removed, or -1 with the
// database's text in `dbErr` at the first failure.
qint64 kivsAlertDeleteEvents(QSqlDatabase db, qint64 tenantId, const QList<qint64> &ids, QString *dbErr);
