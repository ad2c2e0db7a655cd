// The audit record, its one INSERT into audit_event and the removal of expired records that the
// audit retention decided on. KivsAuditService completes a record
// (severity, corp, tenant, node) and classifies it (category, sensitivity level, target
// fingerprint) before it inserts it here; the migration steps, which run below the services, fill
// those columns themselves.
#pragma once
#include <QJsonObject>
#include <QList>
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

// Inserts `event` as given, at `createdAt` (Unix seconds): no completion and no classification.
// Unset texts are stored as NULL, a user id below 1 as NULL, an empty target fingerprint as NULL;
// action key and request identity are trimmed. Opens no transaction, so inside a caller's write
// transaction the row goes with it. False with "audit_insert_failed:<db text>".
bool kivsDbInsertAuditEvent(QSqlDatabase db, const AuditEvent &event, qint64 createdAt, QString *err);

// Deletes the tenant's records of `ids` (ids of other tenants are left alone) with one statement
// prepared for the whole list, inside the caller's transaction. The records removed, or -1 with
// the database's text in `dbErr` at the first failure.
qint64 kivsDbDeleteAuditEvents(QSqlDatabase db, qint64 tenantId, const QList<qint64> &ids, QString *dbErr);
