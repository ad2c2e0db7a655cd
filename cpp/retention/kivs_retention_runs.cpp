// Audit retention runs: which of a tenant's audit and alert records have expired under its rules,
// which of those stay (legal holds, governance records, records frozen by a pending audit export),
// and for an executing run their deletion in a bounded batch from the tenant's cursor on.
#include "retention/kivs_export_internal.h"
#include "retention/kivs_retention.h"
#include "retention/kivs_retention_internal.h"
#include "retention/kivs_retention_request.h"

#include "audit/kivs_alert.h"
#include "audit/kivs_audit.h"
#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "db/kivs_db.h"
#include "db/kivs_db_audit.h"
#include "db/kivs_db_sql.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

using namespace kivs_retention;

namespace {

// A dry run reads this many rows per statement, each statement on its own, so it never holds the
// write lock nor one long read over the tenant's whole history.
constexpr int kDryRunBatch = 5000;

// loadRules fills this by position, so the order of these fields must stay in step with the values
// it passes there, where the row's id comes last. Category is always compared literally, while
// severity and sensitivity may be "*".
struct AuditRetentionRule {
    QString category;
    QString severity;
    QString sensitivityLevel;
    int retentionDays = 365;
    qint64 ruleId = 0;
};

// Ids of the two tables are unrelated number ranges, so cursors, high-water ids and delete lists
// are kept separately for each, and a row carries its table along with its id.
enum class RetentionTable { AuditEvent, AlertEvent };

// One row as a run judges it.
struct ScannedRow {
    RetentionTable table;
    qint64 id = 0;
    QString category, severity, sensitivity, eventType;
    qint64 time = 0;
    qint64 bytes = 0;
};

// Everything one run keeps while it scans.
struct RunState {
    // Decides whether classify collects ids for deletion; the counts and byte sums are gathered
    // either way.
    bool execute = false;
    qint64 now = 0;
    // An id of the audit event table; it protects no alert rows.
    qint64 exportHighWater = 0;
    // Highest ids present before the scan starts. Rows added later have larger ids and stay
    // outside the run, which also gives a dry run's loop a fixed end.
    qint64 eventHighWater = 0, alertHighWater = 0;
    qint64 eventCursor = 0, alertCursor = 0;
    qint32 eventsScanned = 0, alertsScanned = 0;
    // Id of the row read last in each table, 0 when none was read. Since batches are ordered by
    // id, it is also the highest id scanned and the point where the next batch resumes.
    qint64 lastEvent = 0, lastAlert = 0;
    // Both pairs count expired rows only: candidates may be deleted, protected ones are kept by a
    // hold, by their governance type or by an export.
    qint64 candidateCount = 0, candidateBytes = 0, protectedCount = 0, protectedBytes = 0;
    // 0 in earliestExpiry means that no row has set it yet, and it is stored and reported as null.
    qint64 earliestExpiry = 0, deleted = 0;
    QList<AuditRetentionRule> rules;
    QList<AuditLegalHoldRule> holds;
    QList<qint64> eventDeletes;
    QList<qint64> alertDeletes;
};

// These types are the records of retention itself, its policy changes, holds and cleanups.
// classify treats them as held, so no rule, however short, makes a run delete the evidence of what
// earlier runs were told to do and did.
bool isGovernanceType(const QString &type)
{
    static const QStringList types{QStringLiteral("audit.retention.policy.updated"),
                                   QStringLiteral("audit.legal_hold.created"),
                                   QStringLiteral("audit.legal_hold.released"),
                                   QStringLiteral("audit.retention.cleanup.executed")};
    return types.contains(type);
}

// The most specific matching rule wins: an exact severity and an exact sensitivity score one point
// each. For a transfer/warning/sensitive row, rule 4 (transfer, *, sensitive, 180 days) and rule 7
// (transfer, warning, *, 90 days) both score 1, so the higher id decides and the result is 90. A
// rule exact in both would score 2 and beat them whatever its id.
int retentionDaysFor(const QList<AuditRetentionRule> &rules, const ScannedRow &row)
{
    // Starts below the lowest possible score, so a rule with two wildcards, scoring 0, can still
    // be chosen.
    int best = -1;
    const AuditRetentionRule *chosen = nullptr;
    for (const AuditRetentionRule &rule : rules) {
        if (rule.category != row.category)
            continue;
        const bool anySeverity = rule.severity == QLatin1String("*");
        const bool anySensitivity = rule.sensitivityLevel == QLatin1String("*");
        if ((!anySeverity && rule.severity != row.severity) || (!anySensitivity && rule.sensitivityLevel != row.sensitivity))
            continue;
        const int score = (anySeverity ? 0 : 1) + (anySensitivity ? 0 : 1);
        if (score > best || (score == best && chosen && rule.ruleId > chosen->ruleId)) {
            best = score;
            chosen = &rule;
        }
    }
    // Without a matching rule a row is kept 365 days. The clamp also bounds stored rules: one of 7
    // days acts as 30, and one of 5000 as 3650.
    return std::clamp(chosen ? chosen->retentionDays : 365, 30, 3650);
}

// Sorts one row into kept, protected or candidate and adds it to the run's totals. It touches no
// database; the ids it gathers are deleted later, after both tables have been scanned.
void classify(RunState &s, const ScannedRow &row)
{
    // Times are in seconds, so a row of time 1700000000 kept for 30 days expires at 1702592000.
    // The widening to 64 bits comes before the multiplication because 3650 days are 315360000
    // seconds and row times are 64-bit as well.
    const qint64 expiry = row.time + qint64(retentionDaysFor(s.rules, row)) * 86400;
    bool held = row.table == RetentionTable::AuditEvent && isGovernanceType(row.eventType);
    // The loop ends at the first hold that matches, and is not entered for a governance record,
    // which needs no further reason to stay.
    for (int i = 0; !held && i < s.holds.size(); ++i)
        held = s.holds.at(i).matches(row.category, row.severity, row.sensitivity, row.eventType, row.time);
    // Taken before the expiry test, so rows that are not yet due count as well and the run can
    // tell when the next one falls due. Held rows are left out since their expiry leads to no
    // deletion; a row frozen only by an export still counts.
    if (!held && (s.earliestExpiry == 0 || expiry < s.earliestExpiry))
        s.earliestExpiry = expiry;
    // A row whose expiry equals the run's time is already expired. One that is not due yet enters
    // neither the candidate nor the protected totals, even when a hold covers it.
    if (expiry > s.now)
        return;
    const qint64 bytes = std::max<qint64>(row.bytes, 0);
    // The export mark covers every audit event id up to and including it: with a mark of 900,
    // event 900 is protected and event 901 is a candidate. Alerts skip this test because their ids
    // come from another table.
    if (held || (row.table == RetentionTable::AuditEvent && row.id > 0 && row.id <= s.exportHighWater)) {
        ++s.protectedCount;
        s.protectedBytes += bytes;
        return;
    }
    ++s.candidateCount;
    s.candidateBytes += bytes;
    // A dry run leaves both lists empty, which is what keeps it from deleting anything when the
    // run reaches the delete calls.
    if (s.execute)
        (row.table == RetentionTable::AuditEvent ? s.eventDeletes : s.alertDeletes).append(row.id);
}

// Reads the tenant's rules in full before any row is judged. No rules at all is a valid result and
// leaves retentionDaysFor on its default for each row.
bool loadRules(QSqlDatabase db, qint64 tenantId, QList<AuditRetentionRule> *rules, QString *err)
{
    KivsSql q(db,
              QStringLiteral("SELECT id, category, severity, sensitivity_level, retention_days "
                             "FROM audit_retention_policy WHERE tenant_id=? ORDER BY id"),
              {tenantId});
    if (!q.ok())
        return kivsFailed(err, nullptr, QStringLiteral("audit_retention_policy_query_failed:") + q.error(), 0);
    while (q.next())
        rules->append({q.value(1).toString(), q.value(2).toString(), q.value(3).toString(), q.value(4).toInt(),
                       q.value(0).toLongLong()});
    // A read that failed part-way ends its rows early: the rules it missed would fall back to the
    // default and delete records early.
    if (!q.ok())
        return kivsFailed(err, nullptr, QStringLiteral("audit_retention_policy_query_failed:") + q.error(), 0);
    return true;
}

// COALESCE turns the NULL that MAX gives for a tenant without rows into 0, so an empty table
// yields 0 and not an error. The table name is put into the SQL text because a name cannot be
// bound; callers pass literals only.
bool maxId(QSqlDatabase db, const char *table, qint64 tenantId, qint64 *id, const QString &code, QString *err)
{
    KivsSql q(db, QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM %1 WHERE tenant_id=?").arg(QLatin1String(table)),
              {tenantId});
    if (!q.ok() || !q.next())
        return kivsFailed(err, nullptr, code + q.error(), 0);
    *id = q.value(0).toLongLong();
    return true;
}

// The highest audit id a pending audit export has frozen; every record of the tenant when a pending
// job's payload names none.
bool exportSnapshotMark(QSqlDatabase db, qint64 tenantId, qint64 now, qint64 *mark, QString *err)
{
    // A job counts as pending while it can still run: queued, running with an unexpired claim or
    // with attempts left, or failed but retryable with attempts left. A running job whose claim
    // has expired on its last attempt no longer protects anything.
    KivsSql q(db,
              QStringLiteral("SELECT payload_json FROM backend_job WHERE tenant_id=? AND job_type='audit_export' AND "
                             "(status='queued' OR (status='running' AND (COALESCE(claim_expires_at, 0)>? OR "
                             "attempt_count < max_attempts)) OR (status='failed' AND failure_retryable=1 AND "
                             "attempt_count < max_attempts))"),
              {tenantId, now});
    if (!q.ok())
        return kivsFailed(err, nullptr, QStringLiteral("audit_export_lease_query_failed:") + q.error(), 0);
    *mark = 0;
    // One payload without a usable mark is enough to set this. The loop still goes on, so the
    // marks of the other jobs are taken into account too.
    bool unknown = false;
    while (q.next()) {
        qint64 id = 0;
        if (validHighWater(kivsParseJsonObject(q.value(0).toString()).value(QStringLiteral("snapshotHighWaterId")),
                           &id))
            *mark = std::max(*mark, id);
        else
            unknown = true;
    }
    // A pending export the read never reached would lose the records it froze.
    if (!q.ok())
        return kivsFailed(err, nullptr, QStringLiteral("audit_export_lease_query_failed:") + q.error(), 0);
    if (!unknown)
        return true;
    // It cannot be told which records such a job needs, so the tenant's current highest id becomes
    // the mark and no existing audit event can be deleted in this run. The cost is a delayed
    // cleanup, not a lost record.
    qint64 all = 0;
    if (!maxId(db, "audit_event", tenantId, &all, QStringLiteral("audit_export_snapshot_fallback_failed:"), err))
        return false;
    *mark = std::max(*mark, all);
    return true;
}

// One keyset batch of a table after `afterId` up to the high-water id; `limit` 0 for no limit.
// The number of rows read, -1 on failure.
int scanBatch(QSqlDatabase db, RunState &s, RetentionTable table, qint64 tenantId, qint64 afterId, int limit,
              QString *err)
{
    const bool events = table == RetentionTable::AuditEvent;
    // The computed last column is a size estimate: a flat 160 per row plus the lengths of its
    // texts, so texts of 300 characters in total give 460. SQLite's length() counts characters in
    // text, so the sums are not exact storage sizes. COALESCE is needed because a single NULL
    // would turn the whole sum into NULL.
    const QString sql =
        events ? QStringLiteral("SELECT id, event_type, severity, event_category, sensitivity_level, created_at, 160 + "
                                "length(COALESCE(event_type,'')) + length(COALESCE(severity,'')) + "
                                "length(COALESCE(corp_id,'')) + length(COALESCE(node_id,'')) + "
                                "length(COALESCE(username,'')) + length(COALESCE(source_ip,'')) + "
                                "length(COALESCE(task_id,'')) + length(COALESCE(file_id,'')) + "
                                "length(COALESCE(details_json,'')) FROM audit_event "
                                "WHERE tenant_id=? AND id>? AND id<=? ORDER BY id")
               : QStringLiteral("SELECT id, rule_key, last_seen_at, 160 + length(COALESCE(alert_id,'')) + "
                                "length(COALESCE(rule_key,'')) + length(COALESCE(username,'')) + "
                                "length(COALESCE(action_key,'')) + length(COALESCE(target_fingerprint,'')) + "
                                "length(COALESCE(previous_source_network,'')) + "
                                "length(COALESCE(source_network,'')) FROM audit_alert_event "
                                "WHERE tenant_id=? AND id>? AND id<=? ORDER BY id");
    QSqlQuery q(db);
    // Rows are read once from first to last, so Qt need not cache those already passed.
    q.setForwardOnly(true);
    const QString limited = limit > 0 ? sql + QStringLiteral(" LIMIT %1").arg(limit) : sql;
    q.prepare(limited);
    q.addBindValue(tenantId);
    q.addBindValue(afterId);
    // The upper bound belongs to the table being read; mixing the two would cut the scan short or
    // let in rows newer than the run.
    q.addBindValue(events ? s.eventHighWater : s.alertHighWater);
    // Gives each table its own error prefix, and returns -1 so that a failure cannot be mistaken
    // for an empty batch, which is 0.
    const auto failed = [&] {
        kivsSetErr(err, (events ? QStringLiteral("audit_retention_scan_failed:")
                                : QStringLiteral("audit_alert_retention_scan_failed:"))
                            + q.lastError().text());
        return -1;
    };
    if (!q.exec())
        return failed();
    int rows = 0;
    while (q.next()) {
        ScannedRow row;
        row.table = table;
        row.id = q.value(0).toLongLong();
        if (events) {
            row.eventType = q.value(1).toString();
            row.severity = q.value(2).toString();
            row.category = q.value(3).toString();
            row.sensitivity = q.value(4).toString();
            row.time = q.value(5).toLongLong();
            row.bytes = q.value(6).toLongLong();
            ++s.eventsScanned;
            // Moves on for each row read, also for those that stay, so protected or unexpired rows
            // do not stop the cursor from advancing.
            s.lastEvent = row.id;
        } else {
            // Alerts have no category, severity or sensitivity columns in this query, so fixed
            // values let the same rules and holds apply to them. A rule for category "alert"
            // therefore matches with severity "warning" or "*" and sensitivity "normal" or "*";
            // one for "critical" never does.
            row.eventType = QStringLiteral("alert.") + q.value(1).toString();
            row.category = QStringLiteral("alert");
            row.severity = QStringLiteral("warning");
            row.sensitivity = QStringLiteral("normal");
            // An alert's age counts from when it was last seen, so a repeated sighting that
            // updates this time also pushes its expiry back.
            row.time = q.value(2).toLongLong();
            row.bytes = q.value(3).toLongLong();
            ++s.alertsScanned;
            s.lastAlert = row.id;
        }
        classify(s, row);
        ++rows;
    }
    // A failed step ends the rows like their end: a short batch would pass for the table's end.
    if (q.lastError().isValid())
        return failed();
    return rows;
}

// The scans of both tables: an executing run reads one batch of `limit` from each cursor; a dry
// run reads everything up to the high-water ids in bounded batches.
bool scanTables(QSqlDatabase db, RunState &s, qint64 tenantId, int limit, bool *eventsShort, bool *alertsShort,
                QString *err)
{
    const RetentionTable tables[] = {RetentionTable::AuditEvent, RetentionTable::AlertEvent};
    for (RetentionTable table : tables) {
        const bool events = table == RetentionTable::AuditEvent;
        qint64 after = events ? s.eventCursor : s.alertCursor;
        const int batch = s.execute ? limit : kDryRunBatch;
        for (;;) {
            // With 12000 rows a dry run reads 5000, 5000 and 2000, and the short batch ends it.
            // With exactly 10000, a third batch of 0 rows does.
            const int rows = scanBatch(db, s, table, tenantId, after, batch, err);
            if (rows < 0)
                return false;
            // An executing run stops after one batch per table, whatever is left. A short batch
            // tells the caller that the table's end was reached, so the cursor can go back to the
            // start.
            if (s.execute) {
                (events ? *eventsShort : *alertsShort) = rows < batch;
                break;
            }
            if (rows < batch)
                break;
            after = events ? s.lastEvent : s.lastAlert;
        }
    }
    return true;
}

// Counts and ids go into JSON as strings, since many readers hold JSON numbers as doubles, which
// are exact for whole numbers only up to 2^53.
QString decimal(qint64 value)
{
    return QString::number(value);
}

// A default QJsonValue is JSON null, so the key stays present when there is no value.
QJsonValue nullUnlessPositive(qint64 value)
{
    return value > 0 ? QJsonValue(value) : QJsonValue();
}

} // namespace

// Both kinds of run share one path: load what protects rows, fix the upper ids, scan, delete,
// record. For an executing run all of it is one transaction, so deletions, cursor, run row and
// audit event take effect together or not at all. A failure returns an empty object with the
// reason in err.
QJsonObject KivsRetentionService::auditRetentionRun(qint64 tenantId, const QString &corpId, bool manual,
                                                    qint64 actingUserId, bool execute, int batchLimit,
                                                    QString *err) const
{
    RunState s;
    s.execute = execute;
    // Read once, so that every row, the export claims and the stored timestamps are measured
    // against the same moment.
    s.now = kivsNowSecs();
    // An executing run is one write transaction over bounded work; a dry run only reads until it
    // records its run row.
    if (execute && !kivsBeginWriteTransaction(m_db, err, QStringLiteral("audit_retention_tx_begin_failed"), 5))
        return {};
    const auto fail = [&]() {
        if (execute)
            QSqlDatabase(m_db).rollback();
        return QJsonObject();
    };
    // Everything that can protect a row must be known before the first one is classified, and a
    // failed read ends the run rather than letting it go on with fewer protections. In an
    // executing run these reads are already inside the write transaction, so no other connection
    // can commit a new hold or export between them and the deletion.
    if (!loadRules(m_db, tenantId, &s.rules, err) || !loadAuditLegalHolds(m_db, tenantId, &s.holds, err)
        || !exportSnapshotMark(m_db, tenantId, s.now, &s.exportHighWater, err))
        return fail();
    // Only an executing run resumes from the stored cursor. A dry run starts both tables at 0 so
    // that its totals cover the whole history, as does the first executing run of a tenant without
    // a cursor row.
    if (execute) {
        KivsSql cursor(m_db,
                       QStringLiteral("SELECT last_event_id, last_alert_event_id FROM audit_retention_cursor "
                                      "WHERE tenant_id=?"),
                       {tenantId});
        if (!cursor.ok()) {
            kivsSetErr(err, QStringLiteral("audit_retention_cursor_query_failed:") + cursor.error());
            return fail();
        }
        if (cursor.next()) {
            s.eventCursor = cursor.value(0).toLongLong();
            s.alertCursor = cursor.value(1).toLongLong();
        }
    }
    if (!maxId(m_db, "audit_event", tenantId, &s.eventHighWater, QStringLiteral("audit_retention_high_water_failed:"),
               err)
        || !maxId(m_db, "audit_alert_event", tenantId, &s.alertHighWater,
                  QStringLiteral("audit_alert_retention_high_water_failed:"), err))
        return fail();
    // Bounds an executing run's batch per table, so it handles at most twice this many rows. Dry
    // runs use their own batch size and ignore it.
    const int limit = std::clamp(batchLimit, 100, 5000);
    bool eventsShort = true, alertsShort = true;
    if (!scanTables(m_db, s, tenantId, limit, &eventsShort, &alertsShort, err))
        return fail();

    // A dry run takes the write transaction only now, with its scan finished, to store its run
    // row. An executing run has held its own since the start and must not begin a second.
    if (!execute && !kivsBeginWriteTransaction(m_db, err, QStringLiteral("audit_retention_tx_begin_failed"), 5))
        return {};
    // The audit trail's and the alerts' owners delete the expired rows, in this transaction.
    QString deleteErr;
    const qint64 events = kivsDbDeleteAuditEvents(m_db, tenantId, s.eventDeletes, &deleteErr);
    // Alerts are left alone once the event deletion has failed, and the -1 put in their place lets
    // the single test below catch either failure.
    const qint64 alerts = events < 0 ? -1 : kivsAlertDeleteEvents(m_db, tenantId, s.alertDeletes, &deleteErr);
    if (alerts < 0) {
        kivsSetErr(err, QStringLiteral("audit_retention_delete_failed:") + deleteErr);
        return fail();
    }
    s.deleted += events + alerts;
    qint64 eventCursor = s.lastEvent, alertCursor = s.lastAlert;
    if (execute) {
        // After a full batch of 1000 events ending at id 5400, the next run starts behind 5400.
        // After a batch of 320 the cursor returns to 0, so the next run begins again at the oldest
        // rows and meets those that were held or not yet expired this time.
        eventCursor = eventsShort ? 0 : s.lastEvent;
        alertCursor = alertsShort ? 0 : s.lastAlert;
        // The cursor moves in the same transaction as the deletions, so it cannot pass rows whose
        // deletion was rolled back. A completed run also clears the error that an earlier failed
        // one left.
        KivsSql upsert(m_db,
                       QStringLiteral("INSERT INTO audit_retention_cursor(tenant_id, corp_id, last_event_id, "
                                      "last_alert_event_id, last_run_at, last_status, last_error, updated_at) "
                                      "VALUES(?, ?, ?, ?, ?, 'completed', NULL, ?) ON CONFLICT(tenant_id) DO UPDATE "
                                      "SET corp_id=excluded.corp_id, last_event_id=excluded.last_event_id, "
                                      "last_alert_event_id=excluded.last_alert_event_id, "
                                      "last_run_at=excluded.last_run_at, last_status=excluded.last_status, "
                                      "last_error=NULL, updated_at=excluded.updated_at"),
                       {tenantId, corpId, eventCursor, alertCursor, s.now, s.now});
        if (!upsert.ok()) {
            kivsSetErr(err, QStringLiteral("audit_retention_cursor_update_failed:") + upsert.error());
            return fail();
        }
    }
    const QString runId = prefixedUuidId("ARR");
    const QString origin = manual ? QStringLiteral("manual") : QStringLiteral("background");
    const QString state = execute ? QStringLiteral("completed") : QStringLiteral("ready");
    // Dry runs are recorded too, in state "ready" and with 0 deleted. Their cursor columns hold
    // the last ids scanned and do not affect where an executing run resumes.
    KivsSql insert(m_db,
                   QStringLiteral("INSERT INTO audit_retention_run(run_id, corp_id, tenant_id, origin, state, "
                                  "high_water_event_id, cursor_event_id, cursor_alert_event_id, candidate_count, "
                                  "candidate_bytes, protected_count, protected_bytes, earliest_expiry_at, "
                                  "deleted_count, created_by, created_at, updated_at, completed_at) "
                                  "VALUES(?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"),
                   {runId, corpId, tenantId, origin, state, s.eventHighWater, eventCursor, alertCursor,
                    s.candidateCount, s.candidateBytes, s.protectedCount, s.protectedBytes,
                    kivsSqlNullIfNotPositive(s.earliestExpiry), s.deleted, kivsSqlNullIfNotPositive(actingUserId),
                    s.now, s.now, s.now});
    if (!insert.ok()) {
        kivsSetErr(err, QStringLiteral("audit_retention_run_insert_failed:") + insert.error());
        // Both kinds of run are inside a transaction at this point, so from here on the rollback
        // does not depend on execute.
        QSqlDatabase(m_db).rollback();
        return {};
    }
    // A run that found nothing to delete leaves no audit event, so scheduled runs do not fill the
    // trail with empty entries. Written before the commit, the event is a condition of the
    // cleanup: if it cannot be stored, the deletions are rolled back. Its type is a governance
    // type, so later runs keep it.
    if (execute && (s.candidateCount > 0 || s.deleted > 0)) {
        AuditEvent event;
        event.eventType = QStringLiteral("audit.retention.cleanup.executed");
        event.eventCategory = QStringLiteral("system");
        event.severity = QStringLiteral("info");
        event.sensitivityLevel = QStringLiteral("restricted");
        event.corpId = corpId;
        event.tenantId = tenantId;
        event.userId = actingUserId;
        event.status = QStringLiteral("success");
        event.details = QJsonObject{{QStringLiteral("runId"), runId},
                                    {QStringLiteral("candidateCount"), decimal(s.candidateCount)},
                                    {QStringLiteral("deletedCount"), decimal(s.deleted)},
                                    {QStringLiteral("candidateBytes"), decimal(s.candidateBytes)}};
        if (!KivsAuditService(m_config, m_db).writeAuditEvent(event, err)) {
            QSqlDatabase(m_db).rollback();
            return {};
        }
    }
    if (execute) {
        // Keeps the tenant's newest 100 run rows, the one just inserted included. Dry runs do not
        // prune, but their rows take up places among the 100.
        KivsSql prune(m_db,
                      QStringLiteral("DELETE FROM audit_retention_run WHERE tenant_id=? AND id NOT IN (SELECT id FROM "
                                     "audit_retention_run WHERE tenant_id=? ORDER BY id DESC LIMIT 100)"),
                      {tenantId, tenantId});
        if (!prune.ok()) {
            kivsSetErr(err, QStringLiteral("audit_retention_run_prune_failed:") + prune.error());
            QSqlDatabase(m_db).rollback();
            return {};
        }
    }
    if (!kivsCommitOrRollback(m_db, err, QStringLiteral("audit_retention_tx_commit_failed")))
        return {};
    return QJsonObject{{QStringLiteral("runId"), runId},
                       {QStringLiteral("origin"), origin},
                       {QStringLiteral("state"), state},
                       {QStringLiteral("rowsScanned"), s.eventsScanned + s.alertsScanned},
                       {QStringLiteral("candidateCount"), decimal(s.candidateCount)},
                       {QStringLiteral("candidateBytes"), decimal(s.candidateBytes)},
                       {QStringLiteral("protectedCount"), decimal(s.protectedCount)},
                       {QStringLiteral("protectedBytes"), decimal(s.protectedBytes)},
                       {QStringLiteral("deletedCount"), decimal(s.deleted)},
                       {QStringLiteral("earliestExpiryAt"), nullUnlessPositive(s.earliestExpiry)},
                       {QStringLiteral("exportSnapshotHighWaterId"), decimal(s.exportHighWater)},
                       {QStringLiteral("eventCursor"), decimal(eventCursor)},
                       {QStringLiteral("alertEventCursor"), decimal(alertCursor)}};
}

// The tenant comes from the permission check and not straight from the request, so the run covers
// only what the user was granted. The user's id is stored as the creator of the run row.
QJsonObject KivsRetentionService::auditRetentionDryRun(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!m_access.requireScopedPermission(user, QStringLiteral("audit:retention_manage"),
                                          reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                                          err, status))
        return {};
    QString runErr;
    const QJsonObject result = auditRetentionRun(tenantId, corpId, true, user.userId, false, 5000, &runErr);
    // The error text is what marks a failure here.
    if (!runErr.isEmpty())
        return kivsFail(err, status, runErr, 500);
    kivsSetStatus(status, 200);
    return result;
}

// Reads stored state only and starts no run. A tenant that has no cursor row gets an empty cursor
// object, and one without runs an empty list; neither is an error.
QJsonObject KivsRetentionService::auditRetentionStatus(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    QString corpId;
    qint64 tenantId = 0;
    if (!m_access.requireScopedPermission(user, QStringLiteral("audit:retention_manage"),
                                          reqString(body, QStringLiteral("corpId"), QString()), &corpId, &tenantId,
                                          err, status))
        return {};
    QJsonObject cursor;
    {
        // The inner block ends this query before the next one starts on the same connection.
        KivsSql q(m_db,
                  QStringLiteral("SELECT last_event_id, last_alert_event_id, last_run_at, COALESCE(last_status, ''), "
                                 "COALESCE(last_error, ''), updated_at FROM audit_retention_cursor WHERE tenant_id=?"),
                  {tenantId});
        if (!q.ok())
            return kivsFail(err, status, QStringLiteral("audit_retention_status_cursor_failed:") + q.error(), 500);
        if (q.next())
            cursor = QJsonObject{
                {QStringLiteral("eventCursor"), decimal(q.value(0).toLongLong())},
                {QStringLiteral("alertEventCursor"), decimal(q.value(1).toLongLong())},
                {QStringLiteral("lastRunAt"), q.value(2).isNull() ? QJsonValue() : QJsonValue(q.value(2).toLongLong())},
                {QStringLiteral("lastStatus"), q.value(3).toString()},
                {QStringLiteral("lastError"), q.value(4).toString()},
                {QStringLiteral("updatedAt"), q.value(5).toLongLong()}};
    }
    // The newest 20 runs, dry and executing alike, with the latest first.
    KivsSql q(m_db,
              QStringLiteral("SELECT run_id, origin, state, candidate_count, candidate_bytes, protected_count, "
                             "protected_bytes, deleted_count, earliest_expiry_at, created_at, completed_at "
                             "FROM audit_retention_run WHERE tenant_id=? ORDER BY id DESC LIMIT 20"),
              {tenantId});
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("audit_retention_status_runs_failed:") + q.error(), 500);
    QJsonArray runs;
    const auto nullable = [&q](int i) { return q.value(i).isNull() ? QJsonValue() : QJsonValue(q.value(i).toLongLong()); };
    while (q.next())
        runs.append(QJsonObject{{QStringLiteral("runId"), q.value(0).toString()},
                                {QStringLiteral("origin"), q.value(1).toString()},
                                {QStringLiteral("state"), q.value(2).toString()},
                                {QStringLiteral("candidateCount"), decimal(q.value(3).toLongLong())},
                                {QStringLiteral("candidateBytes"), decimal(q.value(4).toLongLong())},
                                {QStringLiteral("protectedCount"), decimal(q.value(5).toLongLong())},
                                {QStringLiteral("protectedBytes"), decimal(q.value(6).toLongLong())},
                                {QStringLiteral("deletedCount"), decimal(q.value(7).toLongLong())},
                                {QStringLiteral("earliestExpiryAt"), nullable(8)},
                                {QStringLiteral("createdAt"), q.value(9).toLongLong()},
                                {QStringLiteral("completedAt"), nullable(10)}});
    return QJsonObject{{QStringLiteral("corpId"), corpId}, {QStringLiteral("cursor"), cursor},
                       {QStringLiteral("runs"), runs}};
}

// Runs one bounded batch for each tenant of status 0, and a failing tenant does not stop the rest.
// The result is the number of successes, or -1 when there were only failures. With 3 successes and
// 1 failure it returns 3 and still sets err, so a caller has to look at both; with no tenants it
// returns 0.
int KivsRetentionService::runScheduledAuditRetention(QString *err) const
{
    QList<QPair<qint64, QString>> tenants;
    {
        // The list is read out and its query closed before the first run begins a write
        // transaction on the same connection.
        KivsSql q(m_db, QStringLiteral("SELECT id, corp_id FROM tenant_corp WHERE status=0 ORDER BY id"));
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("audit_retention_tenant_query_failed:") + q.error());
            return -1;
        }
        while (q.next())
            tenants.append({q.value(0).toLongLong(), q.value(1).toString()});
    }
    int successes = 0;
    QStringList failures;
    for (const auto &[tenantId, corpId] : tenants) {
        QString runErr;
        // Not manual and with user id 0, so the run is stored with origin "background" and a NULL
        // creator.
        const QJsonObject result = auditRetentionRun(tenantId, corpId, false, 0, true, 1000, &runErr);
        if (runErr.isEmpty() && !result.isEmpty()) {
            ++successes;
            continue;
        }
        const QString reason = runErr.isEmpty() ? QStringLiteral("audit_retention_run_failed") : runErr;
        failures << corpId + QLatin1Char(':') + reason;
        // Written after the failed run has ended its own transaction, so this note is not rolled
        // back with it. An existing row keeps its cursor ids and last_run_at, and the next run
        // therefore retries from the same place.
        KivsSql(m_db,
                QStringLiteral("INSERT INTO audit_retention_cursor(tenant_id, corp_id, last_status, last_error, "
                               "updated_at) VALUES(?, ?, 'failed', ?, strftime('%s','now')) ON CONFLICT(tenant_id) "
                               "DO UPDATE SET last_status='failed', last_error=excluded.last_error, "
                               "updated_at=excluded.updated_at"),
                {tenantId, corpId, reason});
    }
    if (failures.isEmpty())
        return successes;
    kivsSetErr(err, failures.join(QStringLiteral("; ")));
    return successes > 0 ? successes : -1;
}
