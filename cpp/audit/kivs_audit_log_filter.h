// The audit log filter: what an administrator asked of the system audit log, frozen into a JSON
// snapshot for export jobs and turned into one SQL condition over audit_event. Also the time-text
// reader, the LIKE escaping and the page readers the audit searches share.
#pragma once
#include <QJsonObject>
#include <QString>
#include <QVariantList>
#include <QtGlobal>

struct KivsAuditLogFilter {
    QString eventType;
    QString severity;
    QString username;
    QString taskId;
    QString fileId;
    QString hash;
    QString keyword;
    QString begin;
    QString end;
    qint64 beginAt = 0;
    qint64 endAt = 0;

    QJsonObject snapshot() const;
};

KivsAuditLogFilter kivsAuditLogFilter(const QJsonObject &request);
KivsAuditLogFilter kivsAuditLogFilterFromSnapshot(const QJsonObject &snapshot);

// Conjunction for the tenant's system records; a negative high-water id means none. Binds come in
// the order of the "?" marks.
void kivsAuditLogWhere(qint64 tenantId, const KivsAuditLogFilter &filter, qint64 highWaterId, QString *where,
                       QVariantList *binds);

namespace kivsaudit {


// "pageIdx" (default 0, not negative: "bad_page_idx") and "pageRow" (default 25, 1..500:
// "bad_page_row"); 0 on error.
int pageIdxFrom(const QJsonObject &request, QString *err);
int pageRowFrom(const QJsonObject &request, QString *err);

} // namespace kivsaudit
