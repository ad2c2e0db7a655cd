// What users see of a file's security processing: the public reason whitelist, the step objects
// built from stored facts and from the archive record, and the file pipeline answer that task and
// library file views embed. Internal diagnostics (daemon transport errors, record-store failures,
// key-service and volume problems) stay in the stored facts; only public reason codes, with their
// fixed texts, leave the server. Everything here reads only.
#include "antivirus/kivs_security_pipeline.h"

#include "base/kivs_json_writer.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QMutex>
#include <QSet>

#include <QJsonDocument>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <string_view>
#include <utility>

namespace {

// Both lookups built from this table, the code-to-text hash and the code set, read the same rows.
// Adding a row therefore publishes a code together with its text, and a code without a row stays
// internal in both.
struct ReasonText {
    const char *code;
    const char *text;
};

// The public reasons and their texts, in table order.
const ReasonText kPublicReasons[] = {
    {"all_chunks_received", "文件分片已接收"},
    {"hash_started", "正在计算文件指纹"},
    {"hash_verified", "文件哈希校验通过"},
    {"hash_failed", "文件哈希计算失败"},
    {"hash_mismatch", "文件完整性校验失败，哈希不一致"},
    {"virus_scan_clean", "病毒查杀完成，未发现风险"},
    {"virus_scan_error", "病毒查杀记录异常，已阻止继续使用"},
    {"virus_scan_pre_scan_content_unavailable",
     "安全检查未完成：文件在扫描前已不可用。请重新上传；如再次发生，请联系管理员检查服务器存储与安全软件。"},
    {"virus_scan_service_unavailable", "病毒查杀服务暂不可用"},
    {"virus_scan_timeout", "病毒查杀服务响应超时"},
    {"virus_scan_skipped", "当前冻结策略跳过病毒查杀"},
    {"virus_scan_reused", "复用兼容病毒查杀证据"},
    {"virus_scan_bypassed", "病毒查杀未执行，已阻止继续使用"},
    {"virus_scan_size_limit", "文件超过当前病毒查杀大小限制，已按策略处理"},
    {"virus_scan_blocked", "检测到风险文件，已阻止使用"},
    {"virus_signature_detected", "检测到风险文件，已阻止使用"},
    {"history_unscanned", "无可验证的病毒检查记录"},
    {"crypto_started", "正在执行量子加密"},
    {"crypto_encrypted", "量子加密完成"},
    {"crypto_meta_recovered", "量子加密元数据已恢复"},
    {"crypto_policy_confirmed", "量子加密策略已确认"},
    {"finalized", "文件完整性确认完成"},
    {"local_ledger_recorded", "区块链存证记录已生成"},
    {"task_event_archived", "全链路日志归档完成"},
    {"archive_success", "全链路日志归档完成"},
    {"archive_pending", "全链路日志归档等待后台处理"},
    {"archive_waiting_for_approval", "归档源已暂存，等待审批通过后归档"},
    {"archive_job_queued", "全链路日志归档已进入后台队列"},
    {"archive_job_running", "后台归档正在执行"},
    {"archive_failed", "全链路日志归档失败"},
    {"archive_skipped", "当前策略无需正式归档"},
    {"task_canceled", "任务已取消，安全处理已停止"},
    {"task_file_error", "任务文件处理失败，请查看任务状态或联系管理员"},
    {"module_config_missing", "模块运行配置不完整"},
    {"module_degraded", "模块已启用，但健康状态异常"},
    {"module_unavailable", "模块已启用，但服务暂不可用"},
};

// Maps a public code to its text. A code that is not in the table yields a null string from the
// hash, and readableReason relies on this to return an empty text for unknown codes.
const QHash<QString, QString> &publicReasonTexts()
{
    // The static local is filled once, on first use, and C++ guarantees that concurrent first
    // calls wait for it. Afterwards it is only read, so request threads share it without a lock.
    static const QHash<QString, QString> texts = [] {
        QHash<QString, QString> h;
        for (const ReasonText &r : kPublicReasons)
            h.insert(QString::fromUtf8(r.code), QString::fromUtf8(r.text));
        return h;
    }();
    return texts;
}

// The details members of a "virus" fact that its step keeps; hashes, engine versions and executor
// ids stay in the database.
const QSet<QString> &publicVirusDetailKeys()
{
    // stepsFromFactRows drops every other member before it builds the step. Being listed here does
    // not make a member public: publicStepProjection copies named members one by one, and neither
    // "scanId" nor the details object is among them.
    static const QSet<QString> keys{QStringLiteral("scanId"),          QStringLiteral("scanStatus"),
                                    QStringLiteral("canonicalResult"), QStringLiteral("publicReasonCode"),
                                    QStringLiteral("reused"),          QStringLiteral("reusedFromScanId"),
                                    QStringLiteral("policyFrozen"),    QStringLiteral("policyApplicable"),
                                    QStringLiteral("applicable")};
    return keys;
}

// The scan results that publicStepProjection may show. Anything else leaves both "scanStatus" and
// "canonicalResult" out of the public step, so a new result has to be added here before users can
// see it.
const QSet<QString> &publicScanStatuses()
{
    static const QSet<QString> statuses{QStringLiteral("clean"), QStringLiteral("infected"), QStringLiteral("error"),
                                        QStringLiteral("unavailable"), QStringLiteral("skipped")};
    return statuses;
}

// Folds stored spellings into the public scan statuses. The caller passes trimmed lower-case text,
// because the comparisons are exact. A value without an alias is returned unchanged and is still
// checked against publicScanStatuses when the public step is built.
QString scanStatusAlias(const QString &status)
{
    if (status == QLatin1String("service_unavailable"))
        return QStringLiteral("unavailable");
    // A file without a verifiable scan record is shown as a scan error rather than as clean or
    // skipped, in line with stepsFromFactRows, which turns such a fact into a failed stage.
    if (status == QLatin1String("history_unscanned"))
        return QStringLiteral("error");
    if (status == QLatin1String("disabled"))
        return QStringLiteral("skipped");
    return status;
}

// Sets "reasonCode" and "message" of a stage shown with `status` and a stored reason.
void applyPublicReason(QJsonObject *step, const SecurityStepDef &def, const QString &status, const QString &reason)
{
    // An unlisted reason becomes an empty code here. The stage then shows no "reasonCode", and the
    // internal code does not leak through the message either, since the text is looked up from the
    // filtered code.
    const QString code = kivssecurity::publicReasonCodeFor(def, status, reason);
    if (!code.isEmpty()) {
        step->insert(QStringLiteral("reasonCode"), code);
        step->insert(QStringLiteral("message"), kivssecurity::readableReason(def, status, code));
    } else if (status == QLatin1String("failed")) {
        // A failed stage must not look unexplained, so it gets the generic text when its reason is
        // internal. For other statuses an internal reason adds nothing and the members already in
        // the step stay as they are.
        step->insert(QStringLiteral("message"), kivssecurity::genericStageFailureText());
    }
}

// Reads a numeric member, with 0 standing for missing or not a number. The value passes through a
// double, which is exact up to 2^53 and so ample for times in seconds.
qint64 stepInt(const QJsonObject &step, const char *key)
{
    const QJsonValue v = step.value(QLatin1String(key));
    return v.isDouble() ? static_cast<qint64>(v.toDouble()) : 0;
}

// The public form of a stage: the stage row's texts, the status with its public reason, the times,
// the non-blocking flag and, for "virus", the public scan status and public reason. Nothing else.
QJsonObject publicStepProjection(const SecurityStepDef &def, const QJsonObject &step)
{
    // Starts from the stage metadata instead of copying the step and removing members. A member
    // added to the internal step later, such as "provider" or "details" today, therefore stays
    // hidden until someone copies it here on purpose.
    QJsonObject out = kivssecurity::stepMetadata(def);
    const QString status = step.value(QStringLiteral("status")).toString();
    if (!status.isEmpty()) {
        out.insert(QStringLiteral("status"), status);
        // The message is derived again from the reason code. A message stored with the fact, or
        // the archive failure text that carries an error cause, is replaced by the fixed public
        // text and does not reach users.
        applyPublicReason(&out, def, status, step.value(QStringLiteral("reasonCode")).toString());
    }
    for (const char *key : {"sourceCapturedAt", "startedAt", "finishedAt", "durationSeconds", "updatedAt"}) {
        const qint64 v = stepInt(step, key);
        // Zero counts as absent. A stage that started and finished within the same second
        // therefore has a "startedAt" and a "finishedAt" but no "durationSeconds".
        if (v >= 1)
            out.insert(QLatin1String(key), v);
    }
    if (step.value(QStringLiteral("nonBlocking")).toBool())
        out.insert(QStringLiteral("nonBlocking"), true);
    if (def.key == QLatin1String("virus")) {
        // The result is normalised again because this function accepts a step from any source.
        // Aliases are not resolved here: stepsFromFactRows has already done that for stored facts.
        const QString scan = step.value(QStringLiteral("scanStatus")).toString().trimmed().toLower();
        if (publicScanStatuses().contains(scan)) {
            out.insert(QStringLiteral("scanStatus"), scan);
            out.insert(QStringLiteral("canonicalResult"), scan);
        }
        const QString publicReason = step.value(QStringLiteral("publicReasonCode")).toString();
        // The details of a virus fact are stored data, so its public reason is checked against the
        // whitelist like any other. An unlisted value is dropped and nothing is put in its place.
        if (kivssecurity::publicReasonCodes().contains(publicReason))
            out.insert(QStringLiteral("publicReasonCode"), publicReason);
    }
    return out;
}

// Writes the archive record step R over the archive fact F (details merged member by member).
QJsonObject mergeArchiveStep(QJsonObject fact, const QJsonObject &record)
{
    // Members that the record step lacks keep the fact's value; all others are taken from the
    // record. A "startedAt" known only to the fact thus survives a merge with a record that has no
    // start time.
    for (auto it = record.begin(); it != record.end(); ++it) {
        if (it.key() == QLatin1String("details") && fact.value(QStringLiteral("details")).isObject()
            && it.value().isObject()) {
            // Details are merged one level deep: equal names take the record's value and nested
            // objects are replaced whole. When either side has no details object, the other branch
            // simply writes the record's value.
            QJsonObject details = fact.value(QStringLiteral("details")).toObject();
            const QJsonObject add = it.value().toObject();
            for (auto d = add.begin(); d != add.end(); ++d)
                details.insert(d.key(), d.value());
            fact.insert(QStringLiteral("details"), details);
        } else {
            fact.insert(it.key(), it.value());
        }
    }
    return fact;
}

// Reconciles the archive record step with the archive fact; returns whether the pair is invalid.
bool reconcileArchiveStep(QHash<QString, QJsonObject> *facts, const QJsonObject &record)
{
    // A record step flagged by archiveStepFromRecord for an unknown status makes the pair invalid
    // from the start. No later branch clears the flag, even if the merge itself succeeds.
    bool invalid = record.value(QStringLiteral("invalidFact")).toBool();
    const QString key = QStringLiteral("archive");
    // Without a stored archive fact the record alone supplies the stage. The projection then finds
    // a fact for "archive" and does not report it as missing.
    if (!facts->contains(key)) {
        facts->insert(key, record);
        return invalid;
    }
    const QJsonObject fact = facts->value(key);
    const QString sF = fact.value(QStringLiteral("status")).toString();
    const QString sR = record.value(QStringLiteral("status")).toString();
    // Missing or negative times count as 0, so a side without a time loses to any side that has
    // one, and two sides without times are treated as equally old.
    const qint64 tF = std::max<qint64>(0, stepInt(fact, "updatedAt"));
    const qint64 tR = std::max<qint64>(0, stepInt(record, "updatedAt"));
    const auto merge = [&] { facts->insert(key, mergeArchiveStep(fact, record)); };
    if (sF == sR) {
        // With equal statuses the record wins ties, since it adds details and times. Only a
        // strictly newer fact is kept as it is, and neither case is a contradiction.
        if (tF <= tR)
            merge();
    } else if (sF != QLatin1String("waiting") && sR == QLatin1String("waiting")) {
        // The fact has moved beyond waiting while the record still says waiting. This is a
        // contradiction whatever the times are: a fact "active" at 100 with a record "waiting" at
        // 200 is invalid, and the fact is left unchanged.
        invalid = true;
    } else if ((sF == QLatin1String("done") || sF == QLatin1String("failed")) && sR == QLatin1String("active")) {
        // A finished or failed stage cannot be running again according to its record, so this too
        // is invalid regardless of which side is newer.
        invalid = true;
    } else if (tF > tR) {
        // the fact stays
    } else if (tR > tF || sF == QLatin1String("waiting")) {
        // The record moves the stage on. A fact "active" at 100 and a record "done" at 120 merge
        // to done. At equal times this happens only for a waiting fact, because leaving waiting is
        // ordinary progress.
        merge();
    } else {
        // What remains are equal times with different statuses and a fact that is past waiting,
        // for example "active" and "done" both at 100. Nothing tells which is later, so the pair
        // is reported as invalid instead of picking one.
        invalid = true;
    }
    return invalid;
}

// The text of the first applicable stage of the plan whose step has `status`.
QString firstStageText(const QJsonArray &stages, const QHash<QString, QJsonObject> &facts, const QString &status)
{
    // The stages are walked in plan order, so when several stages share the status the earliest
    // one explains the whole pipeline. Stages that do not apply are passed over even if a fact for
    // them exists.
    for (const QJsonValue &v : stages) {
        const QJsonObject entry = v.toObject();
        if (!entry.value(QStringLiteral("applicable")).toBool())
            continue;
        const QString key = entry.value(QStringLiteral("key")).toString();
        const SecurityStepDef *def = kivssecurity::stepDefByKey(key);
        if (!def || !facts.contains(key))
            continue;
        const QJsonObject step = facts.value(key);
        if (step.value(QStringLiteral("status")).toString() != status)
            continue;
        const QString reason = step.value(QStringLiteral("reasonCode")).toString();
        // The stored reason goes through the public filter before its text is looked up, so the
        // pipeline message obeys the same whitelist as the single steps.
        const QString text = kivssecurity::readableReason(*def, status,
                                                          kivssecurity::publicReasonCodeFor(*def, status, reason));
        if (!text.isEmpty())
            return text;
        // With no public text, a failure gets the generic sentence and any other status the
        // stage's own active text. The callers ask for "failed" and "active" only, so the latter
        // fits.
        return status == QLatin1String("failed") ? kivssecurity::genericStageFailureText() : def->activeText;
    }
    return QString();
}

// The column positions are a contract with two readers: factRow reads 0 to 9 by number, and
// securityPipelineViewsForFiles does the same and expects the task id it appends at 10. COALESCE
// turns nulls into empty texts and zeros, so neither reader handles null.
const char *kFactColumns = "file_pk, step_key, COALESCE(status, ''), COALESCE(reason_code, ''), "
                           "COALESCE(details_json, '{}'), COALESCE(provider, ''), COALESCE(started_at, 0), "
                           "COALESCE(finished_at, 0), COALESCE(updated_at, 0), COALESCE(message, '')";
// Sorts by pipeline stage first and then newest first within a stage. stepsFromFactRows keeps the
// first row of each key, so this order is what makes it choose the newest fact; the id settles
// equal times.
const char *kFactOrder = "CASE step_key WHEN 'transfer' THEN 1 WHEN 'hash' THEN 2 WHEN 'virus' THEN 3 "
                         "WHEN 'crypto' THEN 4 WHEN 'integrity' THEN 5 WHEN 'ledger' THEN 6 WHEN 'archive' THEN 7 "
                         "ELSE 99 END, updated_at DESC, id DESC";

// Reads by position, in the order of kFactColumns. Adding or moving a column there needs the same
// change here and in the batch reader.
kivssecurity::StageFactRow factRow(const QSqlQuery &q)
{
    kivssecurity::StageFactRow r;
    r.filePk = q.value(0).toLongLong();
    r.stepKey = q.value(1).toString();
    r.status = q.value(2).toString();
    r.reasonCode = q.value(3).toString();
    r.detailsJson = q.value(4).toString();
    r.provider = q.value(5).toString();
    r.startedAt = q.value(6).toLongLong();
    r.finishedAt = q.value(7).toLongLong();
    r.updatedAt = q.value(8).toLongLong();
    r.message = q.value(9).toString();
    return r;
}

// Nine columns whose order is shared by archiveRow and the batch query. The batch query puts the
// file and task ids in front, so there they sit at 2 to 10.
const char *kArchiveColumns = "COALESCE(status, ''), COALESCE(error_code, ''), COALESCE(error_message, ''), "
                              "COALESCE(trigger_reason, ''), COALESCE(created_at, 0), COALESCE(updated_at, 0), "
                              "COALESCE(archived_at, 0), COALESCE(captured_at, 0), COALESCE(archive_started_at, 0)";

// The argument first is the position of the status column, so a query may select other columns
// ahead of the shared list; the remaining eight follow it without gaps.
kivssecurity::ArchiveRecordRow archiveRow(const QSqlQuery &q, int first)
{
    kivssecurity::ArchiveRecordRow r;
    r.status = q.value(first).toString();
    r.errorCode = q.value(first + 1).toString();
    r.errorMessage = q.value(first + 2).toString();
    r.triggerReason = q.value(first + 3).toString();
    r.createdAt = q.value(first + 4).toLongLong();
    r.updatedAt = q.value(first + 5).toLongLong();
    r.archivedAt = q.value(first + 6).toLongLong();
    r.capturedAt = q.value(first + 7).toLongLong();
    r.archiveStartedAt = q.value(first + 8).toLongLong();
    return r;
}

} // namespace

namespace kivssecurity {

const QSet<QString> &publicReasonCodes()
{
    static const QSet<QString> codes = [] {
        QSet<QString> s;
        for (const ReasonText &r : kPublicReasons)
            s.insert(QString::fromUtf8(r.code));
        return s;
    }();
    return codes;
}

// The answer depends on the code alone: a listed code is returned as it is, anything else as an
// empty string. Matching is exact, without trimming or change of case.
QString publicReasonCodeFor(const SecurityStepDef &, const QString &, const QString &reasonCode)
{
    return publicReasonCodes().contains(reasonCode) ? reasonCode : QString();
}

// Safe to call with the empty result of publicReasonCodeFor. An empty result tells the caller to
// choose its own fallback, as firstStageText does.
QString readableReason(const SecurityStepDef &, const QString &, const QString &reasonCode)
{
    if (reasonCode.isEmpty())
        return QString();
    return publicReasonTexts().value(reasonCode);
}

QString genericStageFailureText()
{
    return QStringLiteral("处理未完成，请稍后重试或联系管理员");
}

// Builds the internal form of a step. Its details are not filtered here, so the result has to pass
// through publicStepProjection before it is shown as part of a file pipeline.
QJsonObject stepJson(const SecurityStepDef &def, const QString &status, const QString &reasonCode,
                     const QJsonObject &details)
{
    QJsonObject step = stepMetadata(def);
    step.insert(QStringLiteral("status"), status);
    applyPublicReason(&step, def, status, reasonCode);
    if (!details.isEmpty())
        step.insert(QStringLiteral("details"), details);
    return step;
}

// Expects rows in kFactOrder: the first row of a stage wins and later ones are ignored. When
// persistedSteps reads a whole task, several files have a row for the same stage, and the result
// holds the most recently updated one.
QJsonArray stepsFromFactRows(const QList<StageFactRow> &orderedRows)
{
    QJsonArray steps;
    QSet<QString> seen;
    for (const StageFactRow &row : orderedRows) {
        const SecurityStepDef *def = stepDefByKey(row.stepKey);
        if (!def || seen.contains(row.stepKey))
            continue;
        // The key is marked before the status is checked. A newest row with an unusable status
        // therefore yields no step at all, rather than letting an older row stand in for it.
        seen.insert(row.stepKey);
        QString status = row.status.trimmed().toLower();
        QString reason = row.reasonCode;
        // This stored status is not one of the stage statuses, so it is translated before the
        // canonical check below. The stage then fails with a public reason, which blocks the file
        // instead of showing it as still in progress.
        const bool historyPending = status == QLatin1String("history_pending");
        if (historyPending) {
            status = QStringLiteral("failed");
            reason = QStringLiteral("history_unscanned");
        }
        if (!isCanonicalStageStatus(status))
            continue;
        QJsonObject details = parseDetails(row.detailsJson);
        const bool virus = def->key == QLatin1String("virus");
        if (virus) {
            // Filtering happens before stepJson, so the step's "details" and the members copied
            // from them further down both come from the reduced object.
            QJsonObject kept;
            for (auto it = details.begin(); it != details.end(); ++it) {
                if (publicVirusDetailKeys().contains(it.key()))
                    kept.insert(it.key(), it.value());
            }
            details = kept;
        }
        if (reason == QLatin1String("security_stage_waiting"))
            reason.clear();
        QJsonObject step = stepJson(*def, status, reason, details);
        if (virus) {
            // "scanStatus" takes precedence, and "canonicalResult" is read only when the former is
            // not a string. The chosen value is written to both members, so readers of either one
            // see the same result.
            QString scan;
            if (details.value(QStringLiteral("scanStatus")).isString())
                scan = details.value(QStringLiteral("scanStatus")).toString();
            else if (details.value(QStringLiteral("canonicalResult")).isString())
                scan = details.value(QStringLiteral("canonicalResult")).toString();
            scan = scanStatusAlias(scan.trimmed().toLower());
            if (!scan.isEmpty()) {
                step.insert(QStringLiteral("scanStatus"), scan);
                step.insert(QStringLiteral("canonicalResult"), scan);
            }
            // These members are repeated on the step itself because publicStepProjection reads
            // "publicReasonCode" there and not inside the details. Only members that exist are
            // copied, so absence stays visible.
            for (const char *key : {"scanId", "publicReasonCode", "reusedFromScanId"}) {
                if (details.contains(QLatin1String(key)))
                    step.insert(QLatin1String(key), details.value(QLatin1String(key)));
            }
        }
        if (!row.provider.isEmpty())
            step.insert(QStringLiteral("provider"), row.provider);
        if (row.startedAt > 0)
            step.insert(QStringLiteral("startedAt"), row.startedAt);
        if (row.finishedAt > 0) {
            step.insert(QStringLiteral("finishedAt"), row.finishedAt);
            // A duration needs both times in the right order. A start of 100 and an end of 130
            // give 30; with a missing or later start the end time is kept and the duration is left
            // out.
            if (row.startedAt > 0 && row.startedAt <= row.finishedAt)
                step.insert(QStringLiteral("durationSeconds"), row.finishedAt - row.startedAt);
        }
        step.insert(QStringLiteral("updatedAt"), row.updatedAt);
        // The text for an unscanned file overrides a stored message. For other rows a non-empty
        // stored message replaces the text stepJson chose, but only in this internal form, since
        // the public projection derives its message anew.
        if (historyPending)
            step.insert(QStringLiteral("message"), readableReason(*def, status, QStringLiteral("history_unscanned")));
        else if (!row.message.isEmpty())
            step.insert(QStringLiteral("message"), row.message);
        steps.append(step);
    }
    return steps;
}

// Translates the archive job's own statuses into a stage step shaped like one from a stored fact,
// so that reconcileArchiveStep can compare the two. It reads nothing from the database, and both
// the single-file and the batch path use it.
QJsonObject archiveStepFromRecord(const ArchiveRecordRow &record)
{
    const SecurityStepDef *def = stepDefByKey(QStringLiteral("archive"));
    // The record's original status, trigger and errors are kept in the details for diagnosis. They
    // remain internal, because the public projection does not copy "details".
    QJsonObject details{{QStringLiteral("archiveRecordStatus"), record.status}};
    if (!record.triggerReason.isEmpty())
        details.insert(QStringLiteral("triggerReason"), record.triggerReason);
    if (!record.errorCode.isEmpty())
        details.insert(QStringLiteral("errorCode"), record.errorCode);
    if (!record.errorMessage.isEmpty())
        details.insert(QStringLiteral("errorMessage"), record.errorMessage);
    if (record.archiveStartedAt > 0)
        details.insert(QStringLiteral("archiveStartedAt"), record.archiveStartedAt);

    QString status;
    QString reason;
    QString message;
    bool invalid = false;
    const QString &s = record.status;
    if (s == QLatin1String("success")) {
        status = QStringLiteral("done");
        reason = QStringLiteral("archive_success");
    } else if (s == QLatin1String("failed")) {
        status = QStringLiteral("failed");
        reason = QStringLiteral("archive_failed");
        // The error message is preferred to the error code as the cause. The resulting text can
        // contain internal wording; it is meant for the internal step, and users get the fixed
        // text of "archive_failed".
        const QString cause = record.errorMessage.isEmpty() ? record.errorCode : record.errorMessage;
        if (!cause.isEmpty())
            message = QStringLiteral("全链路日志归档失败：%1").arg(cause);
    } else if (s == QLatin1String("running")) {
        status = QStringLiteral("active");
        reason = QStringLiteral("archive_job_running");
    } else if (s == QLatin1String("queued") || s == QLatin1String("pending")) {
        // Queued and pending jobs count as active: the work has been handed over, so the whole
        // pipeline reads as processing and not as waiting.
        status = QStringLiteral("active");
        reason = QStringLiteral("archive_job_queued");
    } else if (s == QLatin1String("captured")) {
        status = QStringLiteral("waiting");
        reason = QStringLiteral("archive_waiting_for_approval");
    } else if (s == QLatin1String("skipped")) {
        // A skipped archive counts as done, otherwise a file whose policy needs no archive could
        // never reach the overall status "done".
        status = QStringLiteral("done");
        reason = QStringLiteral("archive_skipped");
    } else {
        // An unknown or empty status is not guessed at. The stage shows as waiting and the flag
        // set here makes the projection answer "security_processing_fact_invalid" with "ready"
        // false.
        status = QStringLiteral("waiting");
        reason = QStringLiteral("archive_pending");
        invalid = true;
    }
    QJsonObject step = stepJson(*def, status, reason, details);
    if (!message.isEmpty())
        step.insert(QStringLiteral("message"), message);
    if (s == QLatin1String("captured")) {
        // A captured source waits for approval, so the stage is marked as not holding up the file.
        // It has no start time yet; the capture time is given instead, falling back to the
        // creation time when none was stored.
        step.insert(QStringLiteral("nonBlocking"), true);
        const qint64 captured = record.capturedAt > 0 ? record.capturedAt : record.createdAt;
        if (captured > 0)
            step.insert(QStringLiteral("sourceCapturedAt"), captured);
    } else if (record.archiveStartedAt > 0 && s != QLatin1String("skipped")) {
        step.insert(QStringLiteral("startedAt"), record.archiveStartedAt);
    }
    if (record.updatedAt > 0)
        step.insert(QStringLiteral("updatedAt"), record.updatedAt);
    // Only a done stage gets an end time, so a failed or running record with an archive time shows
    // none. The duration follows the same rule as for facts: both times present and the start not
    // after the end.
    if (status == QLatin1String("done") && record.archivedAt > 0) {
        step.insert(QStringLiteral("finishedAt"), record.archivedAt);
        if (record.archiveStartedAt > 0 && record.archiveStartedAt <= record.archivedAt)
            step.insert(QStringLiteral("durationSeconds"), record.archivedAt - record.archiveStartedAt);
    }
    if (invalid)
        step.insert(QStringLiteral("invalidFact"), true);
    return step;
}

// An empty object means that there is no usable record: no valid file id, no row, or a failed
// query. securityPipelineProjection then relies on the stored archive fact alone.
QJsonObject archiveStepFromRecordForFile(QSqlDatabase db, qint64 taskPk, qint64 filePk)
{
    if (filePk <= 0)
        return QJsonObject();
    KivsSql q(db,
              QStringLiteral("SELECT %1 FROM file_archive_record WHERE task_pk=? AND file_pk=? "
                             "ORDER BY updated_at DESC, id DESC LIMIT 1")
                  .arg(QLatin1String(kArchiveColumns)),
              {taskPk, filePk});
    if (!q.ok() || !q.next())
        return QJsonObject();
    return archiveStepFromRecord(archiveRow(q.query(), 0));
}

// Combines the frozen plan, the fact steps and the archive step into the answer for one file. The
// result depends on the arguments alone, with no clock or database access, and PipelineMemo needs
// exactly that to reuse answers.
QJsonObject securityPipelineProjection(qint64 filePk, const QJsonObject &frozenPlan, const QJsonArray &factSteps,
                                       const QJsonObject &archiveStep)
{
    QJsonObject answer{{QStringLiteral("includeTransfer"), false},
                       {QStringLiteral("completeText"), QString()},
                       {QStringLiteral("filePk"), QString::number(filePk)}};
    // Without a plan it is unknown which stages apply, so no steps are shown even if facts exist.
    // "includeTransfer" stays false and "source" differs from the planned case, which makes
    // coveredPipelineSteps reject this answer.
    if (frozenPlan.isEmpty()) {
        answer.insert(QStringLiteral("steps"), QJsonArray());
        answer.insert(QStringLiteral("ready"), false);
        answer.insert(QStringLiteral("readinessReasonCode"), QStringLiteral("security_processing_plan_missing"));
        answer.insert(QStringLiteral("source"), QStringLiteral("missing_file_plan"));
        return answer;
    }
    // Facts are looked up by stage key, so the plan and not the facts decides which stages appear
    // and in what order. A fact for a stage outside the plan has no effect.
    QHash<QString, QJsonObject> facts;
    for (const QJsonValue &v : factSteps) {
        const QJsonObject step = v.toObject();
        facts.insert(step.value(QStringLiteral("key")).toString(), step);
    }
    bool invalidFact = false;
    // This has to come before the loop, which reads the archive stage from the same hash and would
    // otherwise count its status as it was before reconciliation.
    if (!archiveStep.isEmpty())
        invalidFact = reconcileArchiveStep(&facts, archiveStep);

    const int planVersion = frozenPlan.value(QStringLiteral("planVersion")).toInt();
    const QString epoch = frozenPlan.value(QStringLiteral("configurationEpoch")).toString().trimmed();
    const QJsonArray stages = frozenPlan.value(QStringLiteral("stages")).toArray();
    const QList<SecurityStepDef> &defs = securityStepDefs();
    // A plan lists every known stage, including those that do not apply. A missing version reads
    // as 0 and fails the check. From here on planValid can only turn false.
    bool planValid = planVersion > 0 && !epoch.isEmpty() && stages.size() == defs.size();

    QSet<QString> seenKeys;
    QSet<int> seenOrdinals;
    int previousOrdinal = 0;
    QString lastApplicable;
    qint64 applicableCount = 0;
    qint64 doneCount = 0;
    bool anyFailed = false;
    bool anyActive = false;
    bool factMissing = false;
    QJsonArray steps;
    for (int i = 0; i < stages.size(); ++i) {
        const QJsonObject entry = stages.at(i).toObject();
        const QString key = entry.value(QStringLiteral("key")).toString();
        const int ordinal = entry.value(QStringLiteral("ordinal")).toInt();
        const bool applicable = entry.value(QStringLiteral("applicable")).toBool();
        const QJsonValue depsValue = entry.value(QStringLiteral("dependencies"));
        const QJsonArray deps = depsValue.toArray();
        // Each applicable stage must depend on exactly the previous applicable one, and the first
        // on nothing. If stages 1 and 3 apply and 2 does not, stage 3 must name stage 1, and stage
        // 2 must have an empty list. Keys must follow the order of securityStepDefs, with ordinals
        // counting from 1.
        if (i >= defs.size() || key != defs.at(i).key || ordinal != i + 1 || seenKeys.contains(key)
            || seenOrdinals.contains(ordinal) || ordinal <= previousOrdinal || !depsValue.isArray()
            || !entry.value(QStringLiteral("dependenciesValid")).toBool()
            || (applicable && lastApplicable.isEmpty() && !deps.isEmpty())
            || (applicable && !lastApplicable.isEmpty()
                && (deps.size() != 1 || deps.at(0).toString() != lastApplicable))
            || (!applicable && !deps.isEmpty()))
            planValid = false;
        // Inapplicable stages are recorded too, because the check after the loop expects one
        // distinct key and ordinal for every known stage.
        seenKeys.insert(key);
        seenOrdinals.insert(ordinal);
        previousOrdinal = ordinal;
        if (!applicable)
            continue;
        ++applicableCount;
        const SecurityStepDef *def = stepDefByKey(key);
        if (!def)
            continue;
        // Becomes the required dependency of the next applicable stage. Inapplicable stages never
        // get here, so the chain skips over them.
        lastApplicable = key;
        QJsonObject step;
        if (facts.contains(key)) {
            step = facts.value(key);
            const QString status = step.value(QStringLiteral("status")).toString();
            if (status == QLatin1String("done"))
                ++doneCount;
            else if (status == QLatin1String("failed"))
                anyFailed = true;
            else if (status == QLatin1String("active"))
                anyActive = true;
        } else {
            // The stage still appears in the list with its texts, but without a status, so users
            // see the full sequence. The missing fact alone is enough to make the answer not
            // ready.
            step = stepMetadata(*def);
            factMissing = true;
        }
        QJsonObject pub = publicStepProjection(*def, step);
        // The plan's version and epoch are repeated on every step. coveredPipelineSteps compares
        // them with the values of the answer to make sure that all steps stem from the same plan.
        pub.insert(QStringLiteral("ordinal"), ordinal);
        pub.insert(QStringLiteral("dependencies"), deps);
        pub.insert(QStringLiteral("planVersion"), planVersion);
        pub.insert(QStringLiteral("configurationEpoch"), epoch);
        steps.append(pub);
    }
    if (seenKeys.size() != defs.size() || seenOrdinals.size() != defs.size())
        planValid = false;

    answer.insert(QStringLiteral("steps"), steps);
    answer.insert(QStringLiteral("includeTransfer"), true);
    answer.insert(QStringLiteral("source"), QStringLiteral("file_frozen_plan"));
    answer.insert(QStringLiteral("planVersion"), planVersion);
    answer.insert(QStringLiteral("configurationEpoch"), frozenPlan.value(QStringLiteral("configurationEpoch")));
    // Ready means that the plan and its facts are complete and consistent, not that processing has
    // finished. A file whose stages are all still waiting can be ready.
    const bool ready = planValid && !factMissing && !invalidFact && applicableCount >= 1;
    answer.insert(QStringLiteral("ready"), ready);
    if (!ready) {
        // One reason is reported, the most basic first: a broken plan hides an invalid fact, which
        // hides a missing one. The steps are already in the answer, but "status", "message" and
        // the counts are left out.
        answer.insert(QStringLiteral("readinessReasonCode"),
                      !planValid    ? QStringLiteral("security_processing_plan_invalid")
                      : invalidFact ? QStringLiteral("security_processing_fact_invalid")
                                    : QStringLiteral("security_processing_fact_missing"));
        return answer;
    }
    QString status;
    QString message;
    // The worst state decides. With five applicable stages of which three are done, one is active
    // and one failed, the file is failed; without the failure it would be processing. In both
    // cases the completed count is 3 of 5.
    if (anyFailed) {
        status = QStringLiteral("failed");
        message = firstStageText(stages, facts, status);
    } else if (anyActive) {
        status = QStringLiteral("processing");
        message = firstStageText(stages, facts, QStringLiteral("active"));
    } else if (doneCount == applicableCount) {
        // Every applicable stage has a fact at this point, so equal counts mean that no stage is
        // waiting. A mix of done and waiting stages falls through to the waiting branch.
        status = QStringLiteral("done");
        message = QStringLiteral("全部适用安全处理阶段已完成");
    } else {
        status = QStringLiteral("waiting");
        message = QStringLiteral("等待后续安全处理");
    }
    answer.insert(QStringLiteral("status"), status);
    answer.insert(QStringLiteral("message"), message);
    answer.insert(QStringLiteral("completedStageCount"), doneCount);
    answer.insert(QStringLiteral("totalStageCount"), applicableCount);
    return answer;
}

// Checks a finished answer again from its own members and extracts its steps for counting. It
// returns true only if everything agrees. The steps are collected in a local list, so on false
// *out keeps its earlier content.
bool coveredPipelineSteps(const QJsonObject &pipeline, QList<KivsCoveredStep> *out)
{
    QList<KivsCoveredStep> collected;
    const int planVersion = pipeline.value(QStringLiteral("planVersion")).toInt();
    const QString epoch = pipeline.value(QStringLiteral("configurationEpoch")).toString().trimmed();
    const QJsonArray steps = pipeline.value(QStringLiteral("steps")).toArray();
    // Only an answer that is ready and built from a frozen plan qualifies. The step list must not
    // be empty either, because the status derived below would otherwise be "done" for zero of zero
    // steps.
    if (pipeline.value(QStringLiteral("source")).toString() != QLatin1String("file_frozen_plan")
        || !pipeline.value(QStringLiteral("ready")).toBool(false) || planVersion <= 0 || epoch.isEmpty()
        || steps.isEmpty())
        return false;
    QSet<QString> seenKeys;
    QSet<int> seenOrdinals;
    QString previousKey;
    int previousOrdinal = 0;
    qint64 done = 0;
    bool anyFailed = false;
    bool anyActive = false;
    for (int i = 0; i < steps.size(); ++i) {
        const QJsonObject step = steps.at(i).toObject();
        KivsCoveredStep c;
        const QString key = step.value(QStringLiteral("key")).toString();
        const QString label = step.value(QStringLiteral("label")).toString();
        c.key = key.trimmed();
        c.label = label.trimmed();
        c.ordinal = step.value(QStringLiteral("ordinal")).toInt();
        const QJsonValue deps = step.value(QStringLiteral("dependencies"));
        c.status = step.value(QStringLiteral("status")).toString().trimmed().toLower();
        // Ordinals must rise but may have gaps, since inapplicable stages are absent from the
        // answer: 1, 3, 4 is accepted, while 1, 3, 3 is not. The epoch is trimmed on both sides
        // because the answer carries it as stored and the steps carry it trimmed.
        if (c.key.isEmpty() || c.label.isEmpty() || seenKeys.contains(c.key) || seenOrdinals.contains(c.ordinal)
            || c.ordinal <= previousOrdinal || step.value(QStringLiteral("planVersion")).toInt() != planVersion
            || step.value(QStringLiteral("configurationEpoch")).toString().trimmed() != epoch || !deps.isArray())
            return false;
        const QJsonArray depArray = deps.toArray();
        // The list holds applicable stages only, so the dependency of each step is simply the step
        // before it. This is the same chain that securityPipelineProjection requires of the plan.
        if (i == 0 ? !depArray.isEmpty() : (depArray.size() != 1 || depArray.at(0).toString() != previousKey))
            return false;
        if (c.status != QLatin1String("done") && c.status != QLatin1String("active")
            && c.status != QLatin1String("waiting") && c.status != QLatin1String("failed"))
            return false;
        seenKeys.insert(c.key);
        seenOrdinals.insert(c.ordinal);
        previousKey = c.key;
        previousOrdinal = c.ordinal;
        if (c.status == QLatin1String("done"))
            ++done;
        anyFailed = anyFailed || c.status == QLatin1String("failed");
        anyActive = anyActive || c.status == QLatin1String("active");
        // The counts group by the texts as stored; the checks above read them trimmed.
        c.key = key;
        c.label = label;
        collected.append(c);
    }
    // The stored counts must match what the steps themselves show, so a caller can total steps
    // over many files without contradicting the numbers in the single answers.
    if (kivsJsonMemberInteger(pipeline, "totalStageCount", -1) != steps.size()
        || kivsJsonMemberInteger(pipeline, "completedStageCount", -1) != done)
        return false;
    // Uses the same precedence as securityPipelineProjection: failed, then active, then all done,
    // then waiting. The two have to change together, or valid answers would be refused here.
    const QString derived = anyFailed               ? QStringLiteral("failed")
                            : anyActive             ? QStringLiteral("processing")
                            : done == steps.size() ? QStringLiteral("done")
                                                    : QStringLiteral("waiting");
    if (pipeline.value(QStringLiteral("status")).toString() != derived)
        return false;
    *out = collected;
    return true;
}

} // namespace kivssecurity

using namespace kivssecurity;

// Returns the internal steps of one file, or, for a file id of 0 or less, one step per stage over
// the whole task. A failed query is logged and gives an empty array, which the projection reports
// as missing facts.
QJsonArray KivsSecurityPipelineService::persistedSteps(qint64 taskPk, qint64 filePk) const
{
    const bool oneFile = filePk > 0;
    KivsSql q(m_db,
              QStringLiteral("SELECT %1 FROM task_security_processing WHERE task_pk=?%2 ORDER BY %3")
                  .arg(QLatin1String(kFactColumns), oneFile ? QStringLiteral(" AND file_pk=?") : QString(),
                       QLatin1String(kFactOrder)),
              oneFile ? QVariantList{taskPk, filePk} : QVariantList{taskPk});
    if (!q.ok()) {
        qWarning("security pipeline query failed %s", qUtf8Printable(q.error()));
        return QJsonArray();
    }
    QList<StageFactRow> rows;
    while (q.next())
        rows.append(factRow(q.query()));
    return stepsFromFactRows(rows);
}

QJsonObject KivsSecurityPipelineService::securityPipelineForFile(qint64 taskPk, qint64 filePk, qint64 tenantId,
                                                                 const QJsonObject &fileEntry) const
{
    Q_UNUSED(tenantId);
    Q_UNUSED(fileEntry);
    // The plan is read first because without it neither the facts nor the archive record can
    // influence the answer, so those two queries are saved.
    const QJsonObject plan = frozenPlanForFile(taskPk, filePk);
    if (plan.isEmpty())
        return securityPipelineProjection(filePk, plan, QJsonArray(), QJsonObject());
    return securityPipelineProjection(filePk, plan, persistedSteps(taskPk, filePk),
                                      archiveStepFromRecordForFile(m_db, taskPk, filePk));
}

namespace {

// What the projection of one file reads, copied out of the statements' rows as SQLite holds them.
struct PlanStageInput {
    // The texts in these structs are UTF-8 bytes, turned into QString only when a file is really
    // projected. The fields of this one stand in the order in which the stage rows are written to
    // the key.
    qint64 planVersion = 0;
    std::string epoch;
    std::string stepKey;
    qint64 ordinal = 0;
    qint64 applicable = 0;
    std::string dependencies;
    std::string configuration;
};

struct FactInput {
    std::string stepKey, status, reasonCode, detailsJson, provider, message;
    qint64 startedAt = 0, finishedAt = 0, updatedAt = 0;
};

// The flag present separates a file without an archive record from one whose record holds only
// empty values. The latter still produces a step, flagged as invalid because of its empty status.
struct ArchiveInput {
    bool present = false;
    std::string status, errorCode, errorMessage, triggerReason;
    qint64 createdAt = 0, updatedAt = 0, archivedAt = 0, capturedAt = 0, archiveStartedAt = 0;
};

struct FileInput {
    std::vector<PlanStageInput> stages;
    std::vector<FactInput> facts;
    ArchiveInput archive;
};

void keyText(QByteArray *key, std::string_view s)
{
    // The length takes four bytes in the machine's own byte order, which is fine for a key that
    // stays in this process. It keeps the pairs "ab","c" and "a","bc" apart, which plain joining
    // would make equal.
    const quint32 n = quint32(s.size());
    key->append(reinterpret_cast<const char *>(&n), sizeof n);
    key->append(s.data(), qsizetype(s.size()));
}

void keyInt(QByteArray *key, qint64 v)
{
    key->append(reinterpret_cast<const char *>(&v), sizeof v);
}

void keyColumn(QByteArray *key, const KivsRawStatement &q, int column)
{
    keyText(key, q.utf8(column));
}

// One file's rows as the statements step them, written straight into the byte strings of its memo
// key (every text after its length, so neighbouring values never run together). A page's files are
// mostly answered from the memo, so the rows are read back into a FileInput only for a file whose
// answer has to be projected.
struct FileRows {
    // Each byte string is the concatenation of its rows' fields without any row marker. The counts
    // below are therefore needed to split them again, and they go into the key ahead of the rows.
    QByteArray stages;
    QByteArray facts;
    QByteArray archive;
    qint64 stageCount = 0;
    qint64 factCount = 0;
    bool archivePresent = false;
};

// Everything the file's answer depends on, as one byte string: equal keys give equal answers. A
// file without a plan shows neither its facts nor its archive record, so they are left out.
QByteArray memoKey(qint64 filePk, const FileRows &rows)
{
    // Stages are counted and not plans, because the query joins the two tables: a plan without
    // stage rows returns nothing and is treated like no plan.
    const bool planned = rows.stageCount > 0;
    QByteArray key;
    // The fixed part is four integers of eight bytes each: file id, stage count, fact count and
    // archive flag, 32 in total. The reservation avoids reallocation while the key is built.
    key.reserve(32 + rows.stages.size() + (planned ? rows.facts.size() + rows.archive.size() : 0));
    keyInt(&key, filePk);
    keyInt(&key, rows.stageCount);
    key.append(rows.stages);
    // The count is written as 0 when the facts are left out, so fileInputFromKey still finds an
    // integer there. Changing facts of a file without a plan thus leave its key, and its kept
    // answer, unchanged.
    keyInt(&key, planned ? rows.factCount : 0);
    if (planned)
        key.append(rows.facts);
    const bool archived = planned && rows.archivePresent;
    keyInt(&key, archived ? 1 : 0);
    if (archived)
        key.append(rows.archive);
    return key;
}

// Reads a memo key back in the order memoKey and the row readers wrote it.
class KeyReader {
public:
    // The reader keeps pointers into the key's bytes, so the byte array must outlive it and must
    // not be changed meanwhile.
    explicit KeyReader(const QByteArray &key) : m_at(key.constData()), m_end(key.constData() + key.size()) {}

    qint64 integer()
    {
        qint64 v = 0;
        take(&v, sizeof v);
        return v;
    }

    std::string text()
    {
        quint32 n = 0;
        take(&n, sizeof n);
        // The length is limited to the bytes that remain, so a malformed key gives a shorter text
        // instead of a read past the end.
        const std::size_t size = std::min<std::size_t>(n, std::size_t(m_end - m_at));
        std::string s(m_at, size);
        m_at += size;
        return s;
    }

private:
    void take(void *out, std::size_t n)
    {
        // Reads are clamped in the same way. Callers set their variable to 0 beforehand, so a read
        // at the end of the key leaves 0.
        n = std::min<std::size_t>(n, std::size_t(m_end - m_at));
        std::memcpy(out, m_at, n);
        m_at += n;
    }

    const char *m_at;
    const char *m_end;
};

// Must consume fields in exactly the order in which memoKey and the three row loops of
// securityPipelineViewsForFiles append them. There are no field names in the key, so a swapped or
// added field shifts everything that follows it.
FileInput fileInputFromKey(const QByteArray &key)
{
    KeyReader r(key);
    FileInput in;
    r.integer(); // the file's row id
    const qint64 stages = r.integer();
    for (qint64 i = 0; i < stages; ++i) {
        PlanStageInput p;
        p.planVersion = r.integer();
        p.epoch = r.text();
        p.stepKey = r.text();
        p.ordinal = r.integer();
        p.applicable = r.integer();
        p.dependencies = r.text();
        p.configuration = r.text();
        in.stages.push_back(std::move(p));
    }
    const qint64 facts = r.integer();
    for (qint64 i = 0; i < facts; ++i) {
        FactInput f;
        // The message is the last text although it is the last column of kFactColumns too, after
        // the times. The batch reader likewise appends the six texts first and the three times
        // after them.
        for (std::string *t : {&f.stepKey, &f.status, &f.reasonCode, &f.detailsJson, &f.provider, &f.message})
            *t = r.text();
        f.startedAt = r.integer();
        f.finishedAt = r.integer();
        f.updatedAt = r.integer();
        in.facts.push_back(std::move(f));
    }
    ArchiveInput &a = in.archive;
    a.present = r.integer() != 0;
    if (a.present) {
        for (std::string *t : {&a.status, &a.errorCode, &a.errorMessage, &a.triggerReason})
            *t = r.text();
        for (qint64 *v : {&a.createdAt, &a.updatedAt, &a.archivedAt, &a.capturedAt, &a.archiveStartedAt})
            *v = r.integer();
    }
    return in;
}

// The answers projected lately, by everything they were projected from. List screens ask for the
// same files again every few seconds while their facts rarely change, and the projection (plan
// checks, fact and archive reconciliation, public texts) costs far more than reading its rows.
// The projection is a pure function of the key, so a kept answer is exactly what projecting again
// would give; a changed fact makes a new key. Bounded: it starts over when full.
class PipelineMemo {
public:
    bool find(const QByteArray &key, KivsFilePipeline *out)
    {
        // The lock covers only the lookup and the copy, and projecting happens outside it. Two
        // threads may therefore project the same file at once, but equal keys give equal answers,
        // so it does not matter whose entry stays.
        QMutexLocker lock(&m_mutex);
        const auto it = m_entries.constFind(key);
        if (it == m_entries.constEnd())
            return false;
        *out = *it;
        return true;
    }
    void keep(const QByteArray &key, const KivsFilePipeline &value)
    {
        QMutexLocker lock(&m_mutex);
        // An entry for an outdated state is never asked for again but still takes space. Emptying
        // the whole memo at 4096 entries removes such leftovers without tracking use, at the price
        // of projecting the current files once more.
        if (m_entries.size() >= kLimit)
            m_entries.clear();
        m_entries.insert(key, value);
    }

private:
    static constexpr qsizetype kLimit = 4096;
    QMutex m_mutex;
    QHash<QByteArray, KivsFilePipeline> m_entries;
};

// One memo serves the whole process, so separate service objects and threads profit from each
// other's answers; its mutex makes that possible.
PipelineMemo &pipelineMemo()
{
    static PipelineMemo memo;
    return memo;
}

// The frozen plan object of frozenPlanForFile's form from the file's stage rows; each distinct
// stage row is parsed once per call (the files of a page mostly share one plan).
QJsonObject planObject(const std::vector<PlanStageInput> &stages, QHash<QByteArray, QJsonObject> *stageObjects)
{
    if (stages.empty())
        return QJsonObject();
    QJsonArray list;
    for (const PlanStageInput &p : stages) {
        // The key holds the five fields that the stage object is built from. Version and epoch are
        // left out because they belong to the plan object, so plans that differ only in those
        // still share their parsed stages.
        QByteArray stageKey;
        keyText(&stageKey, p.stepKey);
        keyInt(&stageKey, p.ordinal);
        keyInt(&stageKey, p.applicable);
        keyText(&stageKey, p.dependencies);
        keyText(&stageKey, p.configuration);
        auto stage = stageObjects->constFind(stageKey);
        if (stage == stageObjects->constEnd()) {
            // Dependencies that are not a JSON array are replaced by an empty list with
            // "dependenciesValid" set to false. The projection then declares the plan invalid, so
            // a damaged text is not mistaken for a stage without dependencies.
            const QJsonDocument deps =
                QJsonDocument::fromJson(QByteArray(p.dependencies.data(), qsizetype(p.dependencies.size())));
            stage = stageObjects->insert(
                stageKey, QJsonObject{{QStringLiteral("key"), kivsRawText(p.stepKey)},
                                      {QStringLiteral("ordinal"), int(p.ordinal)},
                                      {QStringLiteral("applicable"), p.applicable != 0},
                                      {QStringLiteral("dependenciesValid"), deps.isArray()},
                                      {QStringLiteral("dependencies"), deps.isArray() ? deps.array() : QJsonArray()},
                                      {QStringLiteral("configuration"), parseDetails(kivsRawText(p.configuration))}});
        }
        // The iterator is used at once, before the next round can insert into the hash, since an
        // insertion may invalidate iterators held from earlier.
        list.append(*stage);
    }
    // Version and epoch are repeated on every stage row by the join, so the first row is enough.
    // The check for an empty list above makes front() valid.
    return QJsonObject{{QStringLiteral("planVersion"), int(stages.front().planVersion)},
                       {QStringLiteral("configurationEpoch"), kivsRawText(stages.front().epoch)},
                       {QStringLiteral("stages"), list}};
}

// Runs the same steps as securityPipelineForFile, but on rows already read: plan object, fact
// steps, archive step, projection. Both paths meet in securityPipelineProjection, so a file looks
// the same in a list and in its own view.
KivsFilePipeline projectFile(qint64 filePk, const FileInput &in, QHash<QByteArray, QJsonObject> *stageObjects)
{
    const QJsonObject plan = planObject(in.stages, stageObjects);
    QJsonObject answer;
    if (plan.isEmpty()) {
        answer = securityPipelineProjection(filePk, plan, {}, {});
    } else {
        QList<StageFactRow> facts;
        for (const FactInput &f : in.facts) {
            StageFactRow r;
            r.filePk = filePk;
            r.stepKey = kivsRawText(f.stepKey);
            r.status = kivsRawText(f.status);
            r.reasonCode = kivsRawText(f.reasonCode);
            r.detailsJson = kivsRawText(f.detailsJson);
            r.provider = kivsRawText(f.provider);
            r.message = kivsRawText(f.message);
            r.startedAt = f.startedAt;
            r.finishedAt = f.finishedAt;
            r.updatedAt = f.updatedAt;
            facts.append(r);
        }
        QJsonObject archive;
        if (in.archive.present) {
            const ArchiveInput &a = in.archive;
            ArchiveRecordRow r;
            r.status = kivsRawText(a.status);
            r.errorCode = kivsRawText(a.errorCode);
            r.errorMessage = kivsRawText(a.errorMessage);
            r.triggerReason = kivsRawText(a.triggerReason);
            r.createdAt = a.createdAt;
            r.updatedAt = a.updatedAt;
            r.archivedAt = a.archivedAt;
            r.capturedAt = a.capturedAt;
            r.archiveStartedAt = a.archiveStartedAt;
            archive = archiveStepFromRecord(r);
        }
        answer = securityPipelineProjection(filePk, plan, stepsFromFactRows(facts), archive);
    }
    // The answer is kept as finished JSON bytes, so a memo hit costs neither projection nor
    // serialisation. The covered steps are extracted from the same object and stored beside it.
    std::string json;
    kivsJsonAppendValue(&json, answer);
    KivsFilePipeline out;
    out.json = QByteArray(json.data(), qsizetype(json.size()));
    out.covered = coveredPipelineSteps(answer, &out.coveredSteps);
    return out;
}

} // namespace

QHash<qint64, KivsFilePipeline> KivsSecurityPipelineService::securityPipelineViewsForFiles(
    const QList<QPair<qint64, qint64>> &files) const
{
    // Every requested file gets an entry, including one without any rows, which receives the
    // missing-plan answer. Callers can tell a file that was not asked for by its absence.
    QHash<qint64, KivsFilePipeline> answers;
    if (files.isEmpty())
        return answers;
    QList<qint64> filePks;
    QList<qint64> taskPks;
    QHash<qint64, qint64> taskOf;
    for (const auto &f : files) {
        filePks.append(f.second);
        if (!taskPks.contains(f.first))
            taskPks.append(f.first);
        // A file belongs to one task per call. If it is listed twice with different tasks, the
        // last pair wins: (1, 10) followed by (2, 10) reads file 10 under task 2.
        taskOf.insert(f.second, f.first);
    }
    // Both lists are bound: the plan and fact indexes lead with the task row id.
    const QString ids = kivsSqlJsonList(filePks);
    const QString tasks = kivsSqlJsonList(taskPks);
    QHash<qint64, FileRows> rowsOf;
    // The three reads share one read transaction, so a file's plan, facts and archive record come
    // from the same state of the database. Otherwise a write between them could look like a
    // contradiction to reconcileArchiveStep.
    KivsReadTransaction snapshot(m_db);

    // Plans and their stages, in one read (frozenPlanForFile's form).
    {
        KivsRawStatement q(m_db,
                           "SELECT p.file_pk, p.task_pk, p.plan_version, p.configuration_epoch, s.step_key, "
                           "s.ordinal, s.applicable, COALESCE(s.dependencies_json, '[]'), "
                           "COALESCE(s.stage_configuration_json, '{}') FROM file_security_processing_plan p "
                           "JOIN file_security_processing_plan_stage s ON s.plan_pk=p.id "
                           "WHERE p.task_pk IN (SELECT value FROM json_each(?)) AND p.file_pk IN "
                           "(SELECT value FROM json_each(?)) ORDER BY p.file_pk, s.ordinal, s.id");
        q.bind(1, tasks);
        q.bind(2, ids);
        while (q.next()) {
            const qint64 filePk = q.int64(0);
            // The two id lists are matched independently in SQL. For the pairs (1, 10) and (2, 20)
            // the query could also return file 10 under task 2, and this comparison drops such
            // rows.
            if (taskOf.value(filePk) != q.int64(1))
                continue;
            FileRows &rows = rowsOf[filePk];
            ++rows.stageCount;
            // From here the order of the appends is the order in which fileInputFromKey reads a
            // stage: version, epoch, key, ordinal, applicable, dependencies, configuration.
            keyInt(&rows.stages, q.int64(2));
            keyColumn(&rows.stages, q, 3);
            keyColumn(&rows.stages, q, 4);
            keyInt(&rows.stages, q.int64(5));
            keyInt(&rows.stages, q.int64(6));
            keyColumn(&rows.stages, q, 7);
            keyColumn(&rows.stages, q, 8);
        }
    }
    // Facts of every file, ordered per file as persistedSteps orders them.
    {
        // The text consists of constants only, so it is assembled once and reused by every call.
        // The ids are bound as JSON lists, which keeps the SQL the same for any number of files.
        static const QByteArray sql = QStringLiteral("SELECT %1, task_pk FROM task_security_processing WHERE task_pk IN "
                                                     "(SELECT value FROM json_each(?)) AND file_pk IN (SELECT value "
                                                     "FROM json_each(?)) ORDER BY file_pk, %2")
                                          .arg(QLatin1String(kFactColumns), QLatin1String(kFactOrder))
                                          .toUtf8();
        KivsRawStatement q(m_db, sql.constData());
        q.bind(1, tasks);
        q.bind(2, ids);
        while (q.next()) {
            const qint64 filePk = q.int64(0);
            // Column 10 is the task id, right after the ten columns of kFactColumns. Adding a
            // column there moves it.
            if (taskOf.value(filePk) != q.int64(10))
                continue;
            FileRows &rows = rowsOf[filePk];
            ++rows.factCount;
            // Texts first, times second, and the message (column 9) moved up behind the provider:
            // this is the order the key is read back in, not the order of the columns.
            for (int column : {1, 2, 3, 4, 5, 9})
                keyColumn(&rows.facts, q, column);
            for (int column : {6, 7, 8})
                keyInt(&rows.facts, q.int64(column));
        }
        if (!q.ok())
            qWarning("security pipeline query failed %s", qUtf8Printable(q.error()));
    }
    // The newest archive record of every file.
    {
        static const QByteArray sql = QStringLiteral("SELECT file_pk, task_pk, %1 FROM file_archive_record WHERE "
                                                     "file_pk IN (SELECT value FROM json_each(?)) ORDER BY file_pk, "
                                                     "updated_at DESC, id DESC")
                                          .arg(QLatin1String(kArchiveColumns))
                                          .toUtf8();
        KivsRawStatement q(m_db, sql.constData());
        q.bind(1, ids);
        while (q.next()) {
            const qint64 filePk = q.int64(0);
            FileRows &rows = rowsOf[filePk];
            // Rows arrive newest first within a file, so the first one under the right task is
            // taken and the rest are skipped. A newer record of another task does not set the flag
            // and so cannot hide the right one.
            if (rows.archivePresent || taskOf.value(filePk) != q.int64(1))
                continue;
            rows.archivePresent = true;
            // The file and task ids occupy columns 0 and 1, so the four texts of kArchiveColumns
            // are at 2 to 5 and its five times at 6 to 10.
            for (int column : {2, 3, 4, 5})
                keyColumn(&rows.archive, q, column);
            for (int column : {6, 7, 8, 9, 10})
                keyInt(&rows.archive, q.int64(column));
        }
    }
    // All rows are copied by now, so the transaction ends before the projection work begins and is
    // not held open during it.
    snapshot.end();

    QHash<QByteArray, QJsonObject> stageObjects;
    PipelineMemo &memo = pipelineMemo();
    for (qint64 filePk : std::as_const(filePks)) {
        // The list of file ids may contain repeats; the answer from the first occurrence is kept.
        if (answers.contains(filePk))
            continue;
        const QByteArray key = memoKey(filePk, rowsOf.value(filePk));
        KivsFilePipeline answer;
        if (!memo.find(key, &answer)) {
            // The file is projected from its key and not from separate variables. Whatever
            // influences the answer is thus in the key by construction, and a field forgotten
            // there shows up as missing data instead of a stale answer.
            answer = projectFile(filePk, fileInputFromKey(key), &stageObjects);
            memo.keep(key, answer);
        }
        answers.insert(filePk, answer);
    }
    return answers;
}
