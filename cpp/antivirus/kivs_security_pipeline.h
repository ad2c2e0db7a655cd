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
// late or repeated report undo newer progress, and retries while the database is locked; and
// through restartSteps, by which a new attempt sets back what an abandoned one left.
//
// Tables written: file_security_processing_plan, file_security_processing_plan_stage (only by
// materializeFilePlan, never updated), task_security_processing (upsertStep, restartSteps). Tables read: task,
// file_archive_policy and, through KivsModuleCapabilityService, the module tables.
//
// Built per request, worker tick or job from the configuration and the unit of work's connection;
// no operation opens a transaction or takes a lock of its own.
#pragma once
#include "base/kivs_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QHash>
#include <QMap>
#include <QPair>
#include <QSet>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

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
// Stores a file's plan: the snapshot with its epoch, then one stage row per entry of the
// snapshot's "stages" ({"key", "ordinal", "applicable", "dependencies", "configuration"}).
// Errors: "<errPrefix>_insert_failed:<db>", "<errPrefix>_stage_insert_failed:<db>".
bool insertSecurityPlan(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QJsonObject &snapshot,
                        const QString &epoch, const QString &errPrefix, QString *err);
// The object a text holds; {} for invalid JSON or anything but an object.
QJsonObject parseDetails(const QString &text);
// "waiting", "active", "done" or "failed", exactly.
bool isCanonicalStageStatus(const QString &status);

// ---- What users see of a stage (kivs_security_pipeline_view.cpp) ----
// Reason codes pass a whitelist before a user sees them: only the public codes are shown, each
// with its fixed text; a failed stage whose code is hidden shows the generic failure text.
const QSet<QString> &publicReasonCodes();
// The code itself when public (exact, case-sensitive), else empty text. The stage row and the
// status play no part.
QString publicReasonCodeFor(const SecurityStepDef &def, const QString &status, const QString &reasonCode);
// The user text of a public code; empty for the empty code.
QString readableReason(const SecurityStepDef &def, const QString &status, const QString &reasonCode);
// "处理未完成，请稍后重试或联系管理员": a failed stage whose reason is not public.
QString genericStageFailureText();
// {"key", "label", "activeText", "doneText", "status"} with the public reason and message of the
// status and code, and "details" when not empty.
QJsonObject stepJson(const SecurityStepDef &def, const QString &status, const QString &reasonCode,
                     const QJsonObject &details);

// One stored stage fact as the step builder reads it.
struct StageFactRow {
    qint64 filePk = 0;
    QString stepKey;
    QString status;
    QString reasonCode;
    QString detailsJson;
    QString provider;
    QString message;
    qint64 startedAt = 0;
    qint64 finishedAt = 0;
    qint64 updatedAt = 0;
};
// The step objects of facts already in stage order, newest first within a stage: the first row of
// each known stage counts, later rows of the same stage are skipped.
QJsonArray stepsFromFactRows(const QList<StageFactRow> &orderedRows);

// The newest archive record of one file as the step builder reads it.
struct ArchiveRecordRow {
    QString status;
    QString errorCode;
    QString errorMessage;
    QString triggerReason;
    qint64 createdAt = 0;
    qint64 updatedAt = 0;
    qint64 archivedAt = 0;
    qint64 capturedAt = 0;
    qint64 archiveStartedAt = 0;
};
// The "archive" step of an archive record (an unknown status gives a waiting step marked
// "invalidFact").
QJsonObject archiveStepFromRecord(const ArchiveRecordRow &record);
// The step of the file's newest archive record; {} for a file id below 1, no record or a failed read.
QJsonObject archiveStepFromRecordForFile(QSqlDatabase db, qint64 taskPk, qint64 filePk);
// The file pipeline answer from a frozen plan (frozenPlanForFile's form, {} for none), the file's
// fact steps and its archive record step ({} for none). Pure.
QJsonObject securityPipelineProjection(qint64 filePk, const QJsonObject &frozenPlan, const QJsonArray &factSteps,
                                       const QJsonObject &archiveStep);

} // namespace kivssecurity

class KivsSqlStatement;

// One stage of a file's complete pipeline as a task's security-flow completion counts it.
struct KivsCoveredStep {
    QString key;    // as stored
    QString label;  // as stored
    int ordinal = 0;
    QString status; // trimmed, lower case
};

// One file's pipeline answer as its compact JSON text, with its complete steps when the answer is
// complete and consistent (kivssecurity::coveredPipelineSteps).
struct KivsFilePipeline {
    QByteArray json;
    bool covered = false;
    QList<KivsCoveredStep> coveredSteps;
};

namespace kivssecurity {
// The steps of a pipeline answer that is ready, from a frozen plan, and consistent in itself
// (unique keys and rising ordinals, one plan version and epoch, each step depending on the one
// before, counts and status matching the steps); false, with `out` left as it was, otherwise.
bool coveredPipelineSteps(const QJsonObject &pipeline, QList<KivsCoveredStep> *out);
} // namespace kivssecurity

// The plan that a new task's files are frozen with: worked out once for the task (the tenant's
// module states and the archive facts are the same for every file of it) and written per file.
struct KivsSecurityFilePlan {
    QJsonObject snapshot;
    QString epoch;
    QStringList applicableKeys;
};

// The frozen "archive" stage of one file turned back into a decision for the archive service.
struct ArchivePlanDecision {
    enum Kind { UseCurrentPolicy = 0, Archive = 1, Skip = 2, Refused = 3 };
    Kind kind = Refused;
    QJsonObject configuration; // the frozen stage configuration for Archive and Skip, else {}
    QString error;             // the refusal, or "security_archive_plan_legacy_current_policy" for a plan before version 2
};

class KivsSecurityPipelineService {
public:
    KivsSecurityPipelineService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsSecurityPipelineService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- Frozen plan ----
    // Freezes the plan of one new task file and writes the "waiting" fact of each applicable stage,
    // on the caller's connection inside the caller's write transaction (the caller rolls back on
    // failure). Not idempotent: a second call for one file fails on the plan's uniqueness. Errors:
    // "security_plan_bad_file_identity", the archive-fact errors, "security_plan_insert_failed:<db>",
    // "security_plan_stage_insert_failed:<db>", "security_plan_waiting_fact_insert_failed".
    bool materializeFilePlan(qint64 taskPk, qint64 filePk, qint64 tenantId, QString *err = nullptr) const;
    // The two halves of materializeFilePlan, for a task of many files: the plan worked out once
    // (errors "security_plan_bad_file_identity" and the archive-fact errors), then written for each
    // file with the same errors as materializeFilePlan.
    bool planNewTaskFiles(qint64 taskPk, qint64 tenantId, KivsSecurityFilePlan *plan, QString *err = nullptr) const;
    bool materializeFilePlan(const KivsSecurityFilePlan &plan, qint64 taskPk, qint64 filePk,
                             QString *err = nullptr) const;
    // {"planVersion", "configurationEpoch", "configurationSnapshot", "stages": [{"key", "ordinal",
    // "applicable", "dependenciesValid", "dependencies", "configuration"}]}, or {} when the file has
    // no plan (or a plan without stages, or a read failed).
    QJsonObject frozenPlanForFile(qint64 taskPk, qint64 filePk) const;
    // One stage of the frozen plan (key compared exactly) with the plan's "planVersion"; {} when absent.
    QJsonObject frozenStageForFile(qint64 taskPk, qint64 filePk, const QString &stepKey) const;
    bool isPlannedStageApplicable(qint64 taskPk, qint64 filePk, const QString &stepKey) const;
    // Whether the file's frozen plan archives it. Reads only. No plan of this tenant's task, or one
    // older than version 2 (its archive stage row must still exist): UseCurrentPolicy (the
    // tenant's current policy decides). A frozen configuration that lacks one of its archive facts,
    // or whose "applicable" flag disagrees with them, is Refused.
    ArchivePlanDecision archivePlanDecision(qint64 taskPk, qint64 filePk, qint64 tenantId) const;
    // ---- What users see (kivs_security_pipeline_view.cpp) ----
    // The step objects of the file's stored facts, at most one per stage, in stage order; a file
    // id of 0 or less reads the facts of every file of the task. A failed read logs and gives [].
    QJsonArray persistedSteps(qint64 taskPk, qint64 filePk) const;
    // The file's security pipeline as task and library file views embed it under
    // "securityPipeline": the frozen plan's applicable stages in public form, reconciled with the
    // archive record, with an overall status and message once the picture is complete. Reads only;
    // reports no errors. `tenantId` and `fileEntry` play no part.
    QJsonObject securityPipelineForFile(qint64 taskPk, qint64 filePk, qint64 tenantId = 0,
                                        const QJsonObject &fileEntry = QJsonObject()) const;
    // The same answers for many files (task row id, file row id) with three queries in all, keyed
    // by file row id, each also as its compact JSON text for list answers written as bytes.
    QHash<qint64, KivsFilePipeline> securityPipelineViewsForFiles(const QList<QPair<qint64, qint64>> &files) const;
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
    // A later attempt restarts what an earlier one left: the stages of the file (every file of the
    // task for a file id of 0 or less) that stand "active" or "failed" go back to "waiting" with
    // `reasonCode`, their times and details cleared, so the pipeline shows what is still to do.
    // `stepKeys` limits it to those stages. The progress guard of upsertStep cannot do this: it
    // lets no report undo a failure. Called by a task retry, a storage wait, a scanner outage and
    // a reopened upload. False (logged) on a database failure.
    bool restartSteps(qint64 taskPk, qint64 filePk, const QString &reasonCode, const QStringList &stepKeys = {}) const;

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

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
