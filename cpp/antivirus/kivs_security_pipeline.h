// KivsSecurityPipelineService: the security processing plan of every task file and the facts of
// how far each of its stages has come.
//
// Seven stages, in this order: "transfer", "hash", "virus", "crypto", "integrity", "ledger",
// "archive". Which of them apply to a file is decided once, inside the write transaction that
// creates the file's row (materializeFilePlan), and frozen: the stage list, each applicable
// stage's dependency on the applicable stage before it, and a snapshot of the module states and
// archive facts that led to the decision, identified by its configuration epoch (the SHA-256 of
// the snapshot's compact JSON). Later module or archive-policy changes never touch a frozen plan.
//
// Facts (one per task, file and stage: "waiting", "active", "done" or "failed") are written only
// through upsertStep, which refuses stages the frozen plan lacks or does not apply, never lets a
// late or repeated report undo newer progress, and retries while the database is locked.
//
// Tables written: file_security_processing_plan, file_security_processing_plan_stage (only by
// materializeFilePlan, never updated), task_security_processing (upsertStep). Tables read: task,
// file_archive_policy and, through KivsModuleCapabilityService, the module tables.
//
// Built per request, worker tick or job from the configuration and the unit of work's connection;
// no operation opens a transaction or takes a lock of its own.
#pragma once
#include "base/kivs_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QSqlDatabase>
#include <QString>

// One row of the fixed stage table.
struct SecurityStepDef {
    QString key;
    QString label;      // the stage's display name
    QString activeText; // shown while the stage runs
    QString doneText;   // shown when it is done
    QString moduleKey;  // the module that governs the stage; empty when the stage always applies
};

// The facts the "archive" stage depends on, read per task.
struct ArchivePlanFacts {
    bool rowPresent = false;
    bool enabled = false;
    bool localSends = true;
    bool crossNodeSends = true;
    qint64 updatedAt = 0;
    bool taskCrossNode = false;
};

namespace kivssecurity {

// The stage table in stage order, built once per process.
const QList<SecurityStepDef> &securityStepDefs();
// The row whose key equals `key` exactly, or null.
const SecurityStepDef *stepDefByKey(const QString &key);
// {"key", "label", "activeText", "doneText"} of a row.
QJsonObject stepMetadata(const SecurityStepDef &def);
// {} for a stage without module; otherwise {"moduleKey", "effectiveState", "effectiveReason",
// "providerKey", "providerStatus", "configSummary"} from the tenant's module state map.
QJsonObject modulePlanSnapshot(const SecurityStepDef &def, const QMap<QString, QJsonObject> &moduleStates);
// A stage applies unless its module's effective state is exactly "disabled".
bool isStepApplicable(const SecurityStepDef &def, const QMap<QString, QJsonObject> &moduleStates);
// Reads the task's direction and the tenant's archive policy. Errors:
// "security_plan_task_query_failed:<db>", "security_plan_task_not_found",
// "security_plan_archive_policy_query_failed:<db>".
bool loadArchivePlanFacts(QSqlDatabase db, qint64 taskPk, qint64 tenantId, ArchivePlanFacts *facts,
                          QString *err = nullptr);
// The archive stage's module snapshot with the six archive keys added.
QJsonObject archivePlanConfiguration(const QJsonObject &moduleSnapshot, const ArchivePlanFacts &facts);
// Compact JSON (keys in ascending order) and its SHA-256 in lower-case hex.
QString compactJson(const QJsonObject &object);
QString configurationEpochForSnapshot(const QJsonObject &snapshot);
// The object a text holds; {} for invalid JSON or anything but an object.
QJsonObject parseDetails(const QString &text);
// "waiting", "active", "done" or "failed", exactly.
bool isCanonicalStageStatus(const QString &status);

} // namespace kivssecurity

class KivsSqlStatement;

// The frozen "archive" stage of one file as the archive decision reads it.
struct KivsArchivePlanDecision {
    enum Decision { NoFrozenPlan = 0, FrozenApplicable = 1, FrozenNotApplicable = 2, Error = 3 };
    Decision decision = NoFrozenPlan;
    QJsonObject configuration; // the stage configuration of a frozen plan
    QString errorCode;         // the failure, or "security_archive_plan_legacy_current_policy" for a plan before version 2
};

class KivsSecurityPipelineService {
public:
    KivsSecurityPipelineService(const KivsConfig &config, QSqlDatabase db);

    // ---- Frozen plan ----
    // Freezes the plan of one new task file and writes the "waiting" fact of each applicable stage,
    // on the caller's connection inside the caller's write transaction (the caller rolls back on
    // failure). Not idempotent: a second call for one file fails on the plan's uniqueness. Errors:
    // "security_plan_bad_file_identity", the archive-fact errors, "security_plan_insert_failed:<db>",
    // "security_plan_stage_insert_failed:<db>", "security_plan_waiting_fact_insert_failed".
    bool materializeFilePlan(qint64 taskPk, qint64 filePk, qint64 tenantId, QString *err = nullptr) const;
    // {"planVersion", "configurationEpoch", "configurationSnapshot", "stages": [{"key", "ordinal",
    // "applicable", "dependenciesValid", "dependencies", "configuration"}]}, or {} when the file has
    // no plan (or a plan without stages, or a read failed).
    QJsonObject frozenPlanForFile(qint64 taskPk, qint64 filePk) const;
    // One stage of the frozen plan (key compared exactly) with the plan's "planVersion"; {} when absent.
    QJsonObject frozenStageForFile(qint64 taskPk, qint64 filePk, const QString &stepKey) const;
    bool isPlannedStageApplicable(qint64 taskPk, qint64 filePk, const QString &stepKey) const;
    // Whether the file's frozen plan archives it. Reads only. No plan, or one older than version 2:
    // NoFrozenPlan (the tenant's current policy decides). A frozen configuration that lacks one of
    // its archive facts, or whose "applicable" flag disagrees with them, is an Error.
    KivsArchivePlanDecision archivePlanDecision(qint64 taskPk, qint64 filePk, qint64 tenantId) const;
    // What the upload form shows before a file exists; the same for every tenant.
    static QJsonObject securityPipelineSkeletonForTenant(qint64 tenantId);

    // ---- Stage facts ----
    // Writes one fact through the progress guard; true also when the guard left the fact as it
    // was. False (logged) for a non-canonical status, a stage missing or inapplicable in the frozen
    // plan, or a database failure (after up to 20 attempts while the database is locked).
    bool upsertStep(qint64 taskPk, qint64 filePk, const QString &stepKey, const QString &status,
                    const QString &reasonCode, const QJsonObject &details) const;
    bool recordStepStarted(qint64 taskPk, qint64 filePk, const QString &stepKey, const QString &reasonCode,
                           const QJsonObject &details) const;
    bool recordStepDone(qint64 taskPk, qint64 filePk, const QString &stepKey, const QString &reasonCode,
                        const QJsonObject &details) const;
    bool recordStepFailed(qint64 taskPk, qint64 filePk, const QString &stepKey, const QString &reasonCode,
                          const QJsonObject &details) const;
    // Completes the "ledger" stage with a locally verifiable evidence hash over the file's digest.
    bool recordLedgerNotarization(qint64 taskPk, qint64 filePk, const QString &fileSha256) const;

    // ---- Clone deliveries (kivs_security_pipeline_clone.cpp) ----
    // Gives a clone's new file the source file's frozen plan (the "archive" stage decided anew for
    // the target task and tenant; a source without plan: a plan frozen for the target) and copies
    // the source's facts except "virus", "ledger" and "archive"; an applicable archive stage gets a
    // waiting fact. Inside the caller's transaction; the caller rolls back on failure.
    bool inheritCloneFilePlanAndFacts(qint64 sourceTaskPk, qint64 sourceFilePk, qint64 targetTaskPk,
                                      qint64 targetFilePk, QString *err = nullptr) const;

private:
    // The guarded fact write on a prepared statement of factUpsertSql(), with the lock retry; the
    // caller has checked the status and the frozen stage.
    bool writeFact(KivsSqlStatement &statement, qint64 taskPk, qint64 filePk, const QString &stepKey,
                   const QString &status, const QString &reasonCode, const QJsonObject &details) const;
    static QString factUpsertSql();

    KivsConfig m_config;
    QSqlDatabase m_db;
};
