// What the export files of the retention service share: the two export kinds, the confinement of
// an export directory to its kind's root, the CSV writers, the lease keeper of a long write, and
// the job-queue look-ups. Internal to cpp/retention (and its tests and benchmark).
#pragma once
#include "audit/kivs_audit_log_filter.h"
#include "audit/kivs_operation_log_filter.h"
#include "base/kivs_config.h"
#include "job/kivs_job.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <functional>

namespace kivs_retention {

enum class ExportKind { Audit, Log };

// The names and codes that tell the two kinds apart.
struct ExportKindInfo {
    ExportKind kind;
    const char *table;        // settings table
    const char *jobType;      // backend_job type
    const char *subjectType;  // the job's subject type
    const char *dirName;      // root folder under the data root
    const char *prefix;       // error-code prefix: "audit_export" / "log_export"
    const char *conflictCode; // settings row bound to another tenant
    const char *badCode;      // bad settings request
    const char *exportType;   // "system" / "transfer"
};
const ExportKindInfo &exportKind(ExportKind kind);
QString exportCode(const ExportKindInfo &kind, const char *suffix); // "<prefix>_<suffix>"

// ---- the export directory: always below the kind's root ---------------------------------------
// The kind's root: dataRoot joined with "audit-export" or "log-export".
QString exportRoot(const KivsConfig &config, const ExportKindInfo &kind);
// The absolute directory a settings value names: a relative value lies below the root. Empty when
// the value holds a ".." segment or lies outside the root once links are resolved (the canonical
// form of its nearest existing ancestor with the rest appended, against the canonical root).
QString confinedExportDir(const KivsConfig &config, const ExportKindInfo &kind, const QString &value);

// ---- the lease of a long write ---------------------------------------------------------------
// Renews a claimed job's lease while a writer runs: at least every 300 s (by `clock`) the full
// progress mark with a 600 s lease, on a connection of its own (the writer may hold a read
// transaction on the service's). A failed renewal ends the write.
class ExportLease {
public:
    using Clock = std::function<qint64()>;
    ExportLease(QSqlDatabase sideDb, const KivsJobClaim &claim, Clock clock);
    bool keepAlive(QString *err);
    int renewals() const { return m_renewals; }
    QSqlDatabase connection() const { return m_db; }

private:
    QSqlDatabase m_db;
    KivsJobClaim m_claim;
    Clock m_clock;
    qint64 m_lastRenewal = 0;
    int m_renewals = 0;
};

// ---- the CSV files ---------------------------------------------------------------------------
// A cell: a value that a spreadsheet would read as a formula ("=", "+", "-", "@", TAB or CR first,
// not a plain number) gets a leading "'"; then quotes are doubled and the value is quoted when it
// holds a comma, quote, LF or CR.
QString csvEscape(const QString &value);
// Runs of characters outside [A-Za-z0-9._-] become one "_"; empty gives "default".
QString safeFileSegment(const QString &text);

// Whose export a file holds and where it goes: the tenant, its corp id (part of the file name) and
// the export directory as the settings name it (confined to the kind's root).
struct ExportDestination {
    qint64 tenantId = 0;
    QString corpId;
    QString dir;
};
// A file written: its absolute path and its summary (name, digest, counts, filter, completion).
struct ExportWritten {
    QString path;
    QJsonObject result;
};

// The audit events of the tenant up to the snapshot id matching the filter, newest first, as
// "kiv-audit-<corp>-<utc time>-<8 hex>.csv" in the destination's directory (created 0700 when
// missing), file 0600, read back for its SHA-256. `lease` (may be null) is kept alive during the
// write; `written` (may be null) is filled only on success.
bool writeAuditExportFile(const KivsConfig &config, QSqlDatabase db, const ExportDestination &destination,
                          qint64 snapshotHighWaterId, const KivsAuditLogFilter &filter, ExportLease *lease,
                          ExportWritten *written, QString *err);
// The full-chain timelines of the tenant's tasks up to the snapshot, one read snapshot for the
// whole file, as "kiv-log-<corp>-<utc time>-<8 hex>.csv".
bool writeLogExportFile(const KivsConfig &config, QSqlDatabase db, const ExportDestination &destination,
                        const KivsOperationLogFilter &filter, const QJsonObject &snapshot, ExportLease *lease,
                        ExportWritten *written, QString *err);

// ---- jobs ------------------------------------------------------------------------------------
// The high-water id a snapshot member names: a string parsed as given (0 when unparsable), a
// number truncated with a negative value as 0, anything else 0.
qint64 snapshotId(const QJsonObject &object, const QString &key);
// Whether a payload's high-water value is usable: a decimal string or a number (truncated), not
// negative; a missing value is not. The value read goes to `id` when given.
bool validHighWater(const QJsonValue &value, qint64 *id = nullptr);
// Whether a pending job is a forced export: the payload's "force", else ":manual:" in the key.
bool exportJobForce(const QString &payload, const QString &idempotencyKey);

// Enqueues the tenant's export of the kind with its frozen snapshot (and the filter snapshot, when
// given). True with an empty `jobKey` when there is nothing to do (not forced: disabled or not due).
bool enqueueExport(QSqlDatabase db, ExportKind kind, qint64 tenantId, const QString &corpId, bool force,
                   const QJsonObject *filterSnapshot, QString *jobKey, QString *err);

// One queued export job as its runner takes it: the kind, the tenant, the job's idempotency key,
// whether it was forced (by hand), its payload as queued and the claim owner to run it under.
struct ExportJobRun {
    ExportKind kind = ExportKind::Audit;
    qint64 tenantId = 0;
    QString corpId;
    QString idempotencyKey;
    bool force = false;
    QString payload;
    QString owner;
};

// Runs one claimed export job (claim, snapshot check, write, outcome, audit record, success).
// True also when there was nothing to claim. `clock` drives the lease renewals (the wall clock
// when empty).
bool claimAndRunExportJob(const KivsConfig &config, QSqlDatabase db, const ExportJobRun &job, QString *err,
                          const ExportLease::Clock &clock = {});

} // namespace kivs_retention
