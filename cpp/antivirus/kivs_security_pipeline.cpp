// The stage table, the frozen file plan and its readers.
#include "antivirus/kivs_security_pipeline.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"
#include "modules/kivs_module_capability.h"

#include <QCryptographicHash>
#include <QJsonDocument>
#include <QStringList>

#include <utility>

namespace {

// Version stamped on each newly built plan: it goes into the snapshot, from there into the plan
// row, and into the waiting facts. archivePlanDecision reads it back and evaluates the frozen
// archive configuration only for versions above 1, so the value must stay above 1 for new plans to
// be honoured.
constexpr int kPlanVersion = 2;

// Matched both against a stage key, when the plan is built and read back, and against the
// moduleKey stored in the archive configuration. The archive entry of the stage table must
// therefore keep this text in both places.
const QString kArchive = QStringLiteral("archive");

} // namespace

namespace kivssecurity {

// The order of this table is the processing order: planNewTaskFiles takes ordinals and
// dependencies from it, so moving an entry changes new plans while stored plans keep theirs. The
// last text of each entry is the module that can switch the stage off; an empty one means no
// module governs it. The list lives until the process ends, so references and pointers to its
// elements stay valid.
const QList<SecurityStepDef> &securityStepDefs()
{
    // Thread-safe one-time initialisation of a function-local static.
    static const QList<SecurityStepDef> defs{
        {QStringLiteral("transfer"), QStringLiteral("分片传输"), QStringLiteral("正在传输分片数据"),
         QStringLiteral("分片传输完成"), QString()},
        {QStringLiteral("hash"), QStringLiteral("哈希校验"), QStringLiteral("正在计算文件指纹"),
         QStringLiteral("哈希校验完成"), QString()},
        {QStringLiteral("virus"), QStringLiteral("病毒查杀"), QStringLiteral("正在扫描威胁特征"),
         QStringLiteral("病毒查杀完成"), QStringLiteral("antivirus")},
        {QStringLiteral("crypto"), QStringLiteral("量子加密"), QStringLiteral("正在执行量子加密"),
         QStringLiteral("量子加密完成"), QStringLiteral("quantum_crypto")},
        {QStringLiteral("integrity"), QStringLiteral("完整性确认"), QStringLiteral("正在确认文件完整性"),
         QStringLiteral("完整性确认完成"), QString()},
        {QStringLiteral("ledger"), QStringLiteral("区块链存证"), QStringLiteral("正在生成链式存证记录"),
         QStringLiteral("区块链存证完成"), QStringLiteral("blockchain_log")},
        {QStringLiteral("archive"), QStringLiteral("全链路日志归档"), QStringLiteral("正在归档全链路日志"),
         QStringLiteral("全链路日志归档完成"), QStringLiteral("archive")},
    };
    return defs;
}

// Returns a pointer into the shared table, which the caller must not delete, or null for an
// unknown key. The comparison is exact, including case.
const SecurityStepDef *stepDefByKey(const QString &key)
{
    for (const SecurityStepDef &def : securityStepDefs()) {
        if (def.key == key)
            return &def;
    }
    return nullptr;
}

namespace {

QJsonObject metadataOf(const SecurityStepDef &def)
{
    return QJsonObject{{QStringLiteral("key"), def.key},
                       {QStringLiteral("label"), def.label},
                       {QStringLiteral("activeText"), def.activeText},
                       {QStringLiteral("doneText"), def.doneText}};
}

} // namespace

// Looks the definition up by address, not by key, so a reference into securityStepDefs() gets the
// shared object. A copied or hand-made definition matches no address and has its object built on
// the spot, with the same four fields.
QJsonObject stepMetadata(const SecurityStepDef &def)
{
    // The stage table is fixed, and views show its texts on every step of every file of a page:
    // its objects are built once and shared.
    static const QList<QJsonObject> built = [] {
        // The objects are built in table order, so index i here and index i in securityStepDefs()
        // are the same stage; the loop below relies on that.
        QList<QJsonObject> out;
        for (const SecurityStepDef &d : securityStepDefs())
            out << metadataOf(d);
        return out;
    }();
    const QList<SecurityStepDef> &defs = securityStepDefs();
    for (qsizetype i = 0; i < defs.size(); ++i) {
        if (&defs.at(i) == &def)
            return built.at(i);
    }
    return metadataOf(def);
}

// Freezes what the module looked like at planning time. A stage without a module gives an empty
// object, which planNewTaskFiles takes as the sign to leave it out of the module list. A module
// absent from the states still gives a full object, with its moduleKey and empty values.
QJsonObject modulePlanSnapshot(const SecurityStepDef &def, const QMap<QString, QJsonObject> &moduleStates)
{
    if (def.moduleKey.isEmpty())
        return QJsonObject();
    const QJsonObject state = moduleStates.value(def.moduleKey);
    return QJsonObject{{QStringLiteral("moduleKey"), def.moduleKey},
                       {QStringLiteral("effectiveState"), state.value(QStringLiteral("effectiveState")).toString()},
                       {QStringLiteral("effectiveReason"), state.value(QStringLiteral("effectiveReason")).toString()},
                       {QStringLiteral("providerKey"), state.value(QStringLiteral("providerKey")).toString()},
                       {QStringLiteral("providerStatus"), state.value(QStringLiteral("providerStatus")).toString()},
                       {QStringLiteral("configSummary"), state.value(QStringLiteral("configSummary")).toObject()}};
}

// Only the exact state "disabled" switches a stage off. Every other text leaves it applicable,
// including the empty one read when the module has no entry, and a stage without a module always
// applies.
bool isStepApplicable(const SecurityStepDef &def, const QMap<QString, QJsonObject> &moduleStates)
{
    if (def.moduleKey.isEmpty())
        return true;
    return moduleStates.value(def.moduleKey).value(QStringLiteral("effectiveState")).toString()
        != QLatin1String("disabled");
}

// Gathers what the archive stage depends on besides its module: whether the task crosses nodes,
// and the tenant's archive policy. The result is collected in a local and copied out only after
// both reads succeed, so on failure the caller's facts are untouched. A null facts pointer is
// accepted and leaves just the checks.
bool loadArchivePlanFacts(QSqlDatabase db, qint64 taskPk, qint64 tenantId, ArchivePlanFacts *facts, QString *err)
{
    ArchivePlanFacts f;
    {
        KivsSql q(db,
                  QStringLiteral("SELECT COALESCE(local_node, ''), COALESCE(src_node, ''), COALESCE(dst_node, '') "
                                 "FROM task WHERE id=? AND tenant_id=?"),
                  {taskPk, tenantId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("security_plan_task_query_failed:%1").arg(q.error()));
            return false;
        }
        // The tenant is part of the condition, so a task of another tenant is reported exactly
        // like one that does not exist.
        if (!q.next()) {
            kivsSetErr(err, QStringLiteral("security_plan_task_not_found"));
            return false;
        }
        const QString local = q.value(0).toString();
        const QString src = q.value(1).toString();
        const QString dst = q.value(2).toString();
        // Crossing is judged from this node's view. With local A and source A, an empty
        // destination or A is a local send, and destination B crosses. With local B and source A
        // the task crosses whatever the destination is.
        f.taskCrossNode = local != src || (!dst.isEmpty() && dst != local);
    }
    // If a tenant has several policy rows, the one with the lowest id counts.
    KivsSql q(db,
              QStringLiteral("SELECT enabled, archive_local_sends, archive_cross_node_sends, COALESCE(updated_at, 0) "
                             "FROM file_archive_policy WHERE tenant_id=? ORDER BY id LIMIT 1"),
              {tenantId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("security_plan_archive_policy_query_failed:%1").arg(q.error()));
        return false;
    }
    // A missing policy row is not an error: the facts keep their initial values, and rowPresent is
    // frozen with them so that archivePlanDecision can tell the case later.
    if (q.next()) {
        f.rowPresent = true;
        f.enabled = q.value(0).toLongLong() != 0;
        f.localSends = q.value(1).toLongLong() != 0;
        f.crossNodeSends = q.value(2).toLongLong() != 0;
        f.updatedAt = q.value(3).toLongLong();
    }
    if (facts)
        *facts = f;
    return true;
}

// Adds the archive facts to a copy of the module snapshot. archivePlanDecision demands these same
// six names with the same JSON types, five booleans and one number, so a renamed key here would
// make it refuse new plans.
QJsonObject archivePlanConfiguration(const QJsonObject &moduleSnapshot, const ArchivePlanFacts &facts)
{
    QJsonObject o = moduleSnapshot;
    o.insert(QStringLiteral("archivePolicyEnabled"), facts.enabled);
    o.insert(QStringLiteral("archiveLocalSends"), facts.localSends);
    o.insert(QStringLiteral("archiveCrossNodeSends"), facts.crossNodeSends);
    o.insert(QStringLiteral("taskCrossNode"), facts.taskCrossNode);
    o.insert(QStringLiteral("archivePolicyRowPresent"), facts.rowPresent);
    o.insert(QStringLiteral("archivePolicyUpdatedAt"), facts.updatedAt);
    return o;
}

QString compactJson(const QJsonObject &object)
{
    return kivsCompactJsonText(object);
}

// The epoch is the SHA-256 of the snapshot text in lower-case hex, 64 characters. QJsonObject
// keeps its keys sorted, so the order of insertion does not matter, but any changed value does: a
// policy with the same switches and a newer archivePolicyUpdatedAt gives another epoch.
QString configurationEpochForSnapshot(const QJsonObject &snapshot)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(compactJson(snapshot).toUtf8(), QCryptographicHash::Sha256).toHex());
}

// Writes one plan row, then one row per stage of the snapshot, with one shared creation time. It
// opens no transaction itself: if a stage insert fails, the plan row and the earlier stages are
// already written, so the caller must run it in a transaction and roll back on false. errPrefix
// starts the error codes, for example "security_plan_insert_failed:".
bool insertSecurityPlan(QSqlDatabase db, qint64 taskPk, qint64 filePk, const QJsonObject &snapshot,
                        const QString &epoch, const QString &errPrefix, QString *err)
{
    const qint64 now = QDateTime::currentSecsSinceEpoch();
    KivsSql plan(db,
                 QStringLiteral("INSERT INTO file_security_processing_plan(task_pk, file_pk, plan_version, "
                                "configuration_epoch, configuration_snapshot_json, created_at) VALUES(?,?,?,?,?,?)"),
                 {taskPk, filePk, snapshot.value(QStringLiteral("planVersion")).toInt(), epoch, compactJson(snapshot),
                  now});
    if (!plan.ok()) {
        kivsSetErr(err, QStringLiteral("%1_insert_failed:%2").arg(errPrefix, plan.error()));
        return false;
    }
    // The stage rows refer to the plan by this id, so it has to be read before they are inserted.
    const qint64 planPk = plan.lastInsertId().toLongLong();
    KivsSqlStatement stageInsert(db,
                                 QStringLiteral("INSERT INTO file_security_processing_plan_stage(plan_pk, step_key, ordinal, "
                                                "applicable, dependencies_json, stage_configuration_json, created_at) "
                                                "VALUES(?,?,?,?,?,?,?)"));
    // Stages that do not apply are stored too, with applicable 0. Readers can so tell a stage that
    // was planned as skipped from one that has no row.
    for (const QJsonValue &v : snapshot.value(QStringLiteral("stages")).toArray()) {
        const QJsonObject stage = v.toObject();
        const QJsonDocument deps(stage.value(QStringLiteral("dependencies")).toArray());
        if (!stageInsert.run({planPk, stage.value(QStringLiteral("key")).toString(),
                              stage.value(QStringLiteral("ordinal")).toInt(),
                              stage.value(QStringLiteral("applicable")).toBool() ? 1 : 0,
                              QString::fromUtf8(deps.toJson(QJsonDocument::Compact)),
                              compactJson(stage.value(QStringLiteral("configuration")).toObject()), now})) {
            kivsSetErr(err, QStringLiteral("%1_stage_insert_failed:%2").arg(errPrefix, stageInsert.error()));
            return false;
        }
    }
    return true;
}

// Text that is not valid JSON, or whose top level is not an object, also yields an empty object,
// so callers cannot tell damaged text from empty text. archivePlanDecision needs that difference
// and parses its configuration itself.
QJsonObject parseDetails(const QString &text)
{
    // Most stored configurations and details are empty; a parse would cost more than the rest.
    if (text.isEmpty() || text == QLatin1String("{}"))
        return QJsonObject();
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

// Exact, case-sensitive match on the four statuses; an empty text is not canonical.
bool isCanonicalStageStatus(const QString &status)
{
    return status == QLatin1String("waiting") || status == QLatin1String("active") || status == QLatin1String("done")
        || status == QLatin1String("failed");
}

} // namespace kivssecurity

using namespace kivssecurity;

KivsSecurityPipelineService::KivsSecurityPipelineService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

// Plans and writes for a single file. The file id is checked here because planNewTaskFiles never
// sees it; the task and tenant ids are checked there. The && keeps the order: when planning fails,
// nothing is written.
bool KivsSecurityPipelineService::materializeFilePlan(qint64 taskPk, qint64 filePk, qint64 tenantId,
                                                      QString *err) const
{
    if (filePk <= 0) {
        kivsSetErr(err, QStringLiteral("security_plan_bad_file_identity"));
        return false;
    }
    KivsSecurityFilePlan plan;
    return planNewTaskFiles(taskPk, tenantId, &plan, err) && materializeFilePlan(plan, taskPk, filePk, err);
}

// Builds the plan without a file id and writes nothing, so one result can be stored for several
// files of the same task through the other materializeFilePlan. Both failure exits come before the
// plan is touched, so on false it keeps its earlier content. The pointer must not be null.
bool KivsSecurityPipelineService::planNewTaskFiles(qint64 taskPk, qint64 tenantId, KivsSecurityFilePlan *plan,
                                                   QString *err) const
{
    if (taskPk <= 0 || tenantId <= 0) {
        kivsSetErr(err, QStringLiteral("security_plan_bad_file_identity"));
        return false;
    }
    ArchivePlanFacts archive;
    if (!loadArchivePlanFacts(m_db, taskPk, tenantId, &archive, err))
        return false;
    const QMap<QString, QJsonObject> states = KivsModuleCapabilityService(m_config, m_db).effectiveModuleStates(tenantId);

    QJsonArray modules;
    QJsonArray stages;
    plan->applicableKeys.clear();
    // Key of the nearest earlier stage that applies. Dependencies form a chain over applicable
    // stages only: with "crypto" disabled, "integrity" depends on "virus".
    QString lastApplicable;
    int ordinal = 0;
    for (const SecurityStepDef &def : securityStepDefs()) {
        // Counted for skipped stages too, so an ordinal is the position in the table, starting at
        // 1: "archive" is 7 even when "crypto" does not apply.
        ++ordinal;
        QJsonObject snapshot = modulePlanSnapshot(def, states);
        bool applicable = isStepApplicable(def, states);
        if (def.key == kArchive) {
            snapshot = archivePlanConfiguration(snapshot, archive);
            // The archive stage needs its module, the policy switch and the switch for this kind
            // of send. For a cross-node task only crossNodeSends counts, for a local one only
            // localSends. archivePlanDecision repeats this rule on the frozen values, so the two
            // must change together.
            applicable = applicable && archive.enabled
                && (archive.taskCrossNode ? archive.crossNodeSends : archive.localSends);
        }
        if (!snapshot.isEmpty())
            modules.append(snapshot);
        QJsonArray dependencies;
        // The first applicable stage has no predecessor and a skipped stage gets no dependencies;
        // both store an empty array.
        if (applicable && !lastApplicable.isEmpty())
            dependencies.append(lastApplicable);
        stages.append(QJsonObject{{QStringLiteral("key"), def.key},
                                  {QStringLiteral("ordinal"), ordinal},
                                  {QStringLiteral("applicable"), applicable},
                                  {QStringLiteral("dependencies"), dependencies},
                                  {QStringLiteral("configuration"), snapshot}});
        if (applicable) {
            lastApplicable = def.key;
            plan->applicableKeys.append(def.key);
        }
    }
    plan->snapshot = QJsonObject{{QStringLiteral("planVersion"), kPlanVersion},
                                 {QStringLiteral("modules"), modules},
                                 {QStringLiteral("stages"), stages}};
    // Computed last, because the hash covers the finished snapshot, including the version, the
    // modules and the stages.
    plan->epoch = configurationEpochForSnapshot(plan->snapshot);
    return true;
}

// Stores a prepared plan for one file and gives each applicable stage a waiting fact. The plan and
// its stages must be inserted first, since the fact write is guarded by the frozen stages. On
// false some rows may already be written, so the caller has to roll back.
bool KivsSecurityPipelineService::materializeFilePlan(const KivsSecurityFilePlan &plan, qint64 taskPk,
                                                      qint64 filePk, QString *err) const
{
    if (taskPk <= 0 || filePk <= 0) {
        kivsSetErr(err, QStringLiteral("security_plan_bad_file_identity"));
        return false;
    }
    if (!insertSecurityPlan(m_db, taskPk, filePk, plan.snapshot, plan.epoch, QStringLiteral("security_plan"), err))
        return false;
    // The waiting facts go through the guarded fact write; their stages were frozen as applicable
    // a moment ago in this same transaction.
    const QJsonObject waiting{{QStringLiteral("factSource"), QStringLiteral("file_security_processing_plan")},
                              {QStringLiteral("planVersion"), kPlanVersion},
                              {QStringLiteral("configurationEpoch"), plan.epoch}};
    KivsSqlStatement factUpsert(m_db, factUpsertSql());
    // Only applicable stages get a fact; a skipped stage is known from its plan row alone.
    for (const QString &key : std::as_const(plan.applicableKeys)) {
        if (!writeFact(factUpsert, taskPk, filePk, key, QStringLiteral("waiting"),
                       QStringLiteral("security_stage_waiting"), waiting)) {
            kivsSetErr(err, QStringLiteral("security_plan_waiting_fact_insert_failed"));
            return false;
        }
    }
    return true;
}

// Rebuilds the stored plan from its two tables. An empty object stands for no plan, a plan without
// stages and a failed read alike, so a caller cannot take it as proof that no plan exists. The
// stages come from their own rows, not from the snapshot text.
QJsonObject KivsSecurityPipelineService::frozenPlanForFile(qint64 taskPk, qint64 filePk) const
{
    qint64 planPk = 0;
    int planVersion = 0;
    QString epoch;
    QString snapshotText;
    {
        KivsSql q(m_db,
                  QStringLiteral("SELECT id, plan_version, configuration_epoch, "
                                 "COALESCE(configuration_snapshot_json, '{}') FROM file_security_processing_plan "
                                 "WHERE task_pk=? AND file_pk=?"),
                  {taskPk, filePk});
        if (!q.ok() || !q.next())
            return QJsonObject();
        planPk = q.value(0).toLongLong();
        planVersion = q.value(1).toInt();
        epoch = q.value(2).toString();
        snapshotText = q.value(3).toString();
    }
    KivsSql q(m_db,
              QStringLiteral("SELECT step_key, ordinal, applicable, COALESCE(dependencies_json, '[]'), "
                             "COALESCE(stage_configuration_json, '{}') FROM file_security_processing_plan_stage "
                             "WHERE plan_pk=? ORDER BY ordinal, id"),
              {planPk});
    if (!q.ok())
        return QJsonObject();
    QJsonArray stages;
    while (q.next()) {
        // Unreadable dependencies become an empty array, which would look like a stage without
        // predecessors; dependenciesValid keeps the two cases apart.
        const QJsonDocument deps = QJsonDocument::fromJson(q.value(3).toString().toUtf8());
        stages.append(QJsonObject{{QStringLiteral("key"), q.value(0).toString()},
                                  {QStringLiteral("ordinal"), q.value(1).toInt()},
                                  {QStringLiteral("applicable"), q.value(2).toLongLong() != 0},
                                  {QStringLiteral("dependenciesValid"), deps.isArray()},
                                  {QStringLiteral("dependencies"), deps.isArray() ? deps.array() : QJsonArray()},
                                  {QStringLiteral("configuration"), parseDetails(q.value(4).toString())}});
    }
    if (stages.isEmpty())
        return QJsonObject();
    return QJsonObject{{QStringLiteral("planVersion"), planVersion},
                       {QStringLiteral("configurationEpoch"), epoch},
                       {QStringLiteral("configurationSnapshot"), parseDetails(snapshotText)},
                       {QStringLiteral("stages"), stages}};
}

// Reads the whole plan to pick one stage, and copies the plan version into it so that the stage
// can be interpreted alone. An unknown key gives an empty object, as does everything that leaves
// frozenPlanForFile empty.
QJsonObject KivsSecurityPipelineService::frozenStageForFile(qint64 taskPk, qint64 filePk, const QString &stepKey) const
{
    const QJsonObject plan = frozenPlanForFile(taskPk, filePk);
    for (const QJsonValue &v : plan.value(QStringLiteral("stages")).toArray()) {
        QJsonObject stage = v.toObject();
        if (stage.value(QStringLiteral("key")).toString() == stepKey) {
            stage.insert(QStringLiteral("planVersion"), plan.value(QStringLiteral("planVersion")));
            return stage;
        }
    }
    return QJsonObject();
}

// False covers a stage planned as skipped, an absent plan or stage and a failed read, so a write
// guarded by this goes ahead only on a positive stored answer.
bool KivsSecurityPipelineService::isPlannedStageApplicable(qint64 taskPk, qint64 filePk, const QString &stepKey) const
{
    // One indexed read instead of the whole plan: every fact write asks this.
    KivsCachedSql q(m_db,
                    "SELECT s.applicable FROM file_security_processing_plan p JOIN "
                    "file_security_processing_plan_stage s ON s.plan_pk=p.id WHERE p.task_pk=? AND p.file_pk=? "
                    "AND s.step_key=? ORDER BY s.ordinal, s.id LIMIT 1",
                    {taskPk, filePk, stepKey});
    return q.ok() && q.next() && q.value(0).toLongLong() != 0;
}

// Decides from the frozen plan whether the file is archived. Archive and Skip come from a plan
// whose configuration is complete and agrees with its stage row. UseCurrentPolicy means the plan
// cannot decide, because there is none or it is of version 1 or lower. Failed queries and
// inconsistent plans are Refused with a code, so an unreadable plan is never taken for a missing
// one.
ArchivePlanDecision KivsSecurityPipelineService::archivePlanDecision(qint64 taskPk, qint64 filePk,
                                                                    qint64 tenantId) const
{
    ArchivePlanDecision out;
    // Sets the shared result to a refusal and returns a copy of it. The configuration is cleared
    // so that no refusal carries one.
    const auto fail = [&out](const QString &code) {
        out.kind = ArchivePlanDecision::Refused;
        out.error = code;
        out.configuration = QJsonObject();
        return out;
    };
    if (taskPk < 1 || filePk < 1 || tenantId < 1)
        return fail(QStringLiteral("security_archive_plan_bad_file_identity"));
    qint64 planPk = 0;
    int planVersion = 1;
    {
        // Only a plan of this tenant's task counts: another tenant's file has no plan here.
        KivsSql q(m_db,
                  QStringLiteral("SELECT p.id, COALESCE(p.plan_version, 1) FROM file_security_processing_plan p "
                                 "JOIN task t ON t.id=p.task_pk WHERE p.task_pk=? AND p.file_pk=? AND t.tenant_id=? "
                                 "LIMIT 1"),
                  {taskPk, filePk, tenantId});
        if (!q.ok())
            return fail(QStringLiteral("security_archive_plan_query_failed:%1").arg(q.error()));
        if (!q.next()) {
            out.kind = ArchivePlanDecision::UseCurrentPolicy;
            return out;
        }
        planPk = q.value(0).toLongLong();
        planVersion = q.value(1).toInt();
    }
    KivsSql q(m_db,
              QStringLiteral("SELECT applicable, COALESCE(stage_configuration_json, '{}') FROM "
                             "file_security_processing_plan_stage WHERE plan_pk=? AND step_key=? ORDER BY ordinal, id "
                             "LIMIT 1"),
              {planPk, kArchive});
    if (!q.ok())
        return fail(QStringLiteral("security_archive_plan_stage_query_failed:%1").arg(q.error()));
    // Checked before the version, so an old plan without an archive stage is refused and does not
    // fall back to the current policy.
    if (!q.next())
        return fail(QStringLiteral("security_archive_plan_stage_missing"));
    // A NULL version was read as 1 and ends here as well. The error text is set although this is
    // not a refusal: it tells an old plan from an absent one, so callers must go by kind and not
    // by a filled error.
    if (planVersion <= 1) {
        out.kind = ArchivePlanDecision::UseCurrentPolicy;
        out.error = QStringLiteral("security_archive_plan_legacy_current_policy");
        return out;
    }
    const bool applicable = q.value(0).toLongLong() != 0;
    const QJsonDocument doc = QJsonDocument::fromJson(q.value(1).toString().toUtf8());
    if (!doc.isObject())
        return fail(QStringLiteral("security_archive_plan_configuration_invalid"));
    const QJsonObject configuration = doc.object();
    // toBool() would turn a missing or mistyped value into false and so into a plausible decision;
    // the types are therefore checked before any flag is read.
    for (const char *key : {"archivePolicyEnabled", "archiveLocalSends", "archiveCrossNodeSends", "taskCrossNode",
                            "archivePolicyRowPresent"}) {
        if (!configuration.value(QLatin1String(key)).isBool())
            return fail(QStringLiteral("security_archive_plan_configuration_missing:%1").arg(QLatin1String(key)));
    }
    if (!configuration.value(QStringLiteral("archivePolicyUpdatedAt")).isDouble())
        return fail(QStringLiteral("security_archive_plan_configuration_missing:archivePolicyUpdatedAt"));
    const QString moduleState = configuration.value(QStringLiteral("effectiveState")).toString();
    // The module part must be the archive module's own and must carry a state. An empty state
    // would otherwise pass as not disabled in the check below.
    if (configuration.value(QStringLiteral("moduleKey")).toString() != kArchive || moduleState.isEmpty())
        return fail(QStringLiteral("security_archive_plan_configuration_missing:moduleSnapshot"));
    const auto flag = [&configuration](const char *key) { return configuration.value(QLatin1String(key)).toBool(); };
    // Works the decision out again from the frozen facts and compares it with the stored column.
    // With the policy row present and enabled, a local task, archiveLocalSends true and a module
    // that is not disabled, true is expected; a stored applicable of 0 is then refused as a
    // conflict.
    const bool expected = flag("archivePolicyRowPresent") && flag("archivePolicyEnabled")
        && (flag("taskCrossNode") ? flag("archiveCrossNodeSends") : flag("archiveLocalSends"))
        && moduleState != QLatin1String("disabled");
    if (expected != applicable)
        return fail(QStringLiteral("security_archive_plan_configuration_conflict"));
    out.kind = applicable ? ArchivePlanDecision::Archive : ArchivePlanDecision::Skip;
    out.error.clear();
    out.configuration = configuration;
    return out;
}

// Without a file there is no frozen plan to show, so every tenant gets the same empty pipeline,
// marked not ready with the reason. Nothing is read from the database.
QJsonObject KivsSecurityPipelineService::securityPipelineSkeletonForTenant(qint64 tenantId)
{
    Q_UNUSED(tenantId);
    return QJsonObject{{QStringLiteral("steps"), QJsonArray()},
                       {QStringLiteral("includeTransfer"), false},
                       {QStringLiteral("completeText"), QString()},
                       {QStringLiteral("ready"), false},
                       {QStringLiteral("readinessReasonCode"), QStringLiteral("security_processing_plan_missing")},
                       {QStringLiteral("source"), QStringLiteral("missing_file_identity")}};
}
