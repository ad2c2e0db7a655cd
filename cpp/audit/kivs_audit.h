// The audit record and its one writer. Every security-relevant or administrative event becomes one
// row of audit_event through KivsAuditService::writeAuditEvent, which completes the record (severity,
// corp, tenant, node) and classifies it (category, sensitivity level, target fingerprint).
#pragma once
#include "kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

struct AuditEvent {
    QString eventType;
    QString eventCategory;
    QString actionKey;
    QString targetFingerprint;
    QString requestIdentity;
    QString severity;
    QString sensitivityLevel = QStringLiteral("normal");
    QString corpId;
    QString nodeId;
    QString username;
    QString sourceIp;
    QString taskId;
    QString fileId;
    QString srcNode;
    QString dstNode;
    QString srcAddress;
    QString dstAddress;
    QString status;
    QString errorCode;
    qint64 userId = 0;
    qint64 tenantId = 0;
    QJsonObject details;
};

class KivsAuditService {
public:
    KivsAuditService(const KivsConfig &config, QSqlDatabase db);

    // Inserts the completed record; opens no transaction, so inside a caller's write transaction
    // the row goes with that transaction. On failure `err` receives the error code.
    bool writeAuditEvent(const AuditEvent &event, QString *err = nullptr);

    // True when an active tenant (status 0) has this corp id.
    bool resolveTenantIdForCorpId(const QString &corpId, qint64 *tenantId = nullptr, QString *err = nullptr) const;

private:
    KivsConfig m_config;
    QSqlDatabase m_db;
};

// Pure classifiers of a record, used by the writer.
QString kivsAuditEventCategory(const AuditEvent &event);
QString kivsAuditSensitivityLevel(const AuditEvent &event);
QString kivsAuditTargetFingerprint(const AuditEvent &event);

// Compact JSON text (no white space, members in ascending key order) as stored in rule, audit
// and alert columns.
QString kivsCompactJsonText(const QJsonObject &object);
