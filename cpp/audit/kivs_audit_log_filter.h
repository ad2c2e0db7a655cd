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

// The text as a literal substring pattern for LIKE ... ESCAPE '\'.
QString likePattern(const QString &text);
// Unix seconds of a local time text ("yyyy-MM-dd HH:mm[:ss]", with a blank or a T, else ISO 8601);
// 0 when blank or unreadable.
qint64 parseTime(const QString &text);
// Local time "yyyy-MM-ddTHH:mm:ss"; "" for 0 or less.
QString localTimeText(qint64 epochSeconds);

// "pageIdx" (default 0, not negative: "bad_page_idx") and "pageRow" (default 25, 1..500:
// "bad_page_row"); 0 on error.
int pageIdxFrom(const QJsonObject &request, QString *err);
int pageRowFrom(const QJsonObject &request, QString *err);

} // namespace kivsaudit
