// The operation log filter: a keyword, a file digest and a time window over a tenant's transfer
// tasks (table task aliased t, its files task_file aliased tf), with a JSON snapshot for exports.
#pragma once
#include <QJsonObject>
#include <QString>
#include <QVariantList>
#include <QtGlobal>

struct KivsOperationLogFilter {
    QString keyword;
    QString hash;
    QString begin;
    QString end;
    qint64 beginAt = 0;
    qint64 endAt = 0;
    bool impossible = false; // a digest filter that is no SHA-256: matches nothing

    QJsonObject snapshot() const;
};

KivsOperationLogFilter kivsOperationLogFilter(const QString &keyword, const QString &hash, const QString &begin,
                                              const QString &end);
KivsOperationLogFilter kivsOperationLogFilterFromSnapshot(const QJsonObject &snapshot);
void kivsOperationLogWhere(qint64 tenantId, const KivsOperationLogFilter &filter, QString *where, QVariantList *binds);
