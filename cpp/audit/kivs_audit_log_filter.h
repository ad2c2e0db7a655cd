// The audit log filter: what an administrator asked of the system audit log, frozen into a JSON
// snapshot for export jobs and turned into one SQL condition over audit_event. Also the time-text
// reader, the LIKE escaping and the page readers the audit searches share.
#pragma once
#include <QJsonObject>
#include <QList>
#include <QSqlDatabase>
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

// A user name or task id too short for the keyword index, with no longer text and no short keyword
// beside it, is tested on every record of the tenant. Where the column holds few distinct values there, the filter is
// tested on those values instead, read one seek each through the column's index, and the records
// are then looked up by the values that matched: the same rows, without reading all records.
struct KivsAuditDistinctLookups {
    bool username = false;
    bool taskId = false;
};

// Which of the filter's short members to test on distinct values: those whose column holds at
// most `limit` distinct values among the tenant's system records. A failed look-up leaves the
// member to the test on every record.
KivsAuditDistinctLookups kivsAuditDistinctLookups(QSqlDatabase db, qint64 tenantId, const KivsAuditLogFilter &filter,
                                                  int limit = 4096);

// Conjunction for the tenant's system records; a negative high-water id means none. Binds come in
// the order of the "?" marks. Substring filters of three characters or more are looked up in the
// keyword index first (db/kivs_db_audit_search.h), else a keyword of one or two characters in the
// index of character pairs, else short ones named in `lookups` on their column's distinct values;
// the rows are those of the LIKE tests alone.
void kivsAuditLogWhere(qint64 tenantId, const KivsAuditLogFilter &filter, qint64 highWaterId, QString *where,
                       QVariantList *binds, const KivsAuditDistinctLookups &lookups = {});

// The ids of one page of the filter's rows under `where` (kivsAuditLogWhere's, with its binds,
// then the page size and offset), newest first; `withTotal` adds beside each the number of all
// rows of the filter. A user name or task id too short for the keyword index is read through the
// index that holds it beside the page order, which the planner would not choose by itself.
QString kivsAuditLogPageIdsSql(const KivsAuditLogFilter &filter, const QString &where, bool withTotal = false);

// Whether that page reads every entry of the index it is held to (a short member tested on every
// value, not on distinct values): the page then finds all matches anyway, and the count can come
// from the same reading.
bool kivsAuditLogPageReadsAll(const KivsAuditLogFilter &filter, const KivsAuditDistinctLookups &lookups);

// A page of a filter whose only test besides the tenant's system records and the time range is a
// keyword of one or two characters, whose rows the index of pairs holds exactly: the ids that index
// gives are marked in a bitmap, then the tenant's system records are walked once newest first on
// the index that holds them in page order, counting the marked ones and keeping the page's. The
// plain statements read every match's record to test its tenant and sort it, which for a keyword
// found in a large share of the records costs several times the unfiltered page.
struct KivsAuditMarkedPage {
    bool used = false; // false: the filter is not of that kind, or its matches are few (see below)
    qint64 total = 0;
    QList<qint64> ids; // newest first
};

// The walk over the tenant's system records, newest first. Binds: tenant id, earliest and latest
// creation time.
inline constexpr const char *kKivsAuditMarkedWalkSql =
    "SELECT id FROM audit_event WHERE tenant_id=? AND event_category='system' AND created_at>=? AND created_at<=? "
    "ORDER BY created_at DESC, id DESC";

// Reads the page at `offset` of `pageRow` ids that way when the filter is of that kind and the
// index gives at least `fewMatches` ids (fewer are cheaper to read one by one, as the plain
// statements do); leaves `page` unused otherwise. False, with `err`, on a failed statement.
bool kivsAuditLogMarkedPage(QSqlDatabase db, qint64 tenantId, const KivsAuditLogFilter &filter, qint64 offset,
                            int pageRow, KivsAuditMarkedPage *page, QString *err, qsizetype fewMatches = 4096);

namespace kivsaudit {


// "pageIdx" (default 0, not negative: "bad_page_idx") and "pageRow" (default 25, 1..500:
// "bad_page_row"); 0 on error.
int pageIdxFrom(const QJsonObject &request, QString *err);
int pageRowFrom(const QJsonObject &request, QString *err);

} // namespace kivsaudit
