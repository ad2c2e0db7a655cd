// What the audit retention files of the retention service share: the active legal holds of a
// tenant as the retention run matches them, and the generated ids of runs and holds.
#pragma once
#include <QList>
#include <QSqlDatabase>
#include <QString>

namespace kivs_retention {

// One active legal hold: scope fields ("*" matches any value), an optional exact event type and
// a creation-time window (createdUntil 0 or less: open).
struct AuditLegalHoldRule {
    QString category;
    QString severity;
    QString sensitivityLevel;
    QString eventType;
    qint64 createdFrom = 0;
    qint64 createdUntil = 0;

    bool matches(const QString &category, const QString &severity, const QString &sensitivity,
                 const QString &eventType, qint64 createdAt) const;
};

// Appends the tenant's active holds in id order; false with "audit_legal_hold_query_failed:<db>".
bool loadAuditLegalHolds(QSqlDatabase db, qint64 tenantId, QList<AuditLegalHoldRule> *holds, QString *err);

// `prefix` followed by the 32 upper-case hexadecimal digits of a fresh random UUID.
QString prefixedUuidId(const char *prefix);

} // namespace kivs_retention
