// Virus scan diagnostics: the administrators' search over the scan records of one tenant. Each
// record is shown in its evidence form, enriched for diagnosis (task numbers, file id, duration, a
// whitelisted summary of the provider details, a retry hint), with its storage location removed.
// Nothing beyond the whitelisted summary of details_json leaves the server. Reads only.
#include "antivirus/kivs_antivirus.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "base/kivs_request_context.h"
#include "base/kivs_time.h"
#include "db/kivs_db_like.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_tenant.h"
#include "identity/kivs_permission_service.h"

#include <QJsonDocument>
#include <QSet>

#include <cmath>
#include <limits>

namespace {

// Upper bound shared by the page index and the page size. A larger value is refused, not clamped.
constexpr qint64 kPageMax = 2147483647;

// The keys of details_json that may appear in a row's "providerSummary".
const QSet<QString> &providerSummaryKeys()
{
    // Matching is by exact, case-sensitive name and on the top level of details_json only. A
    // listed key brings its whole value along, nested objects included, so adding a name here
    // exposes everything stored under it.
    static const QSet<QString> keys{
        QStringLiteral("provider"),          QStringLiteral("mode"),
        QStringLiteral("scanner"),           QStringLiteral("canonicalResult"),
        QStringLiteral("requestedResult"),   QStringLiteral("policyFingerprint"),
        QStringLiteral("engineVersion"),     QStringLiteral("signatureVersion"),
        QStringLiteral("signatureDatabaseUpdatedAt"), QStringLiteral("versionEvidenceRequired"),
        QStringLiteral("providerResult"),    QStringLiteral("bytes"),
        QStringLiteral("phase"),             QStringLiteral("contentAvailable"),
        QStringLiteral("scanExecuted"),      QStringLiteral("chunkIdx"),
        QStringLiteral("expectedChunkLength"), QStringLiteral("expectedChunkSha256"),
        QStringLiteral("terminalConflict"),  QStringLiteral("previousScanId"),
        QStringLiteral("previousStatus"),    QStringLiteral("providerStatus")};
    return keys;
}

// A page number: missing gives the default; a finite whole JSON number within 64 bits or a text
// holding a base-10 integer counts; anything else (null included) is an error. A value that
// counts must lie in [minimum, 2147483647].
bool readPageNumber(const QJsonObject &body, const char *key, qint64 def, qint64 minimum, qint64 *out)
{
    const QJsonValue v = body.value(QLatin1String(key));
    qint64 n = def;
    if (v.isUndefined()) {
        n = def;
    } else if (v.isDouble()) {
        // The range test must come before the cast, since converting a double outside the qint64
        // range is undefined. The upper bound is exclusive because 2^63 itself is a representable
        // double but no valid qint64. So 25.0 passes, 2.5 fails the trunc test and 1e300 fails the
        // range test.
        const double d = v.toDouble();
        if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0)
            return false;
        n = static_cast<qint64>(d);
    } else if (v.isString()) {
        // Text is stricter than a JSON number here: " 25 " gives 25, but "25.0" and the empty text
        // are refused.
        bool ok = false;
        n = v.toString().trimmed().toLongLong(&ok, 10);
        if (!ok)
            return false;
    } else {
        return false;
    }
    // The default passes through this check too. *out is written only on success, so a caller's
    // variable keeps its value on refusal.
    if (n < minimum || n > kPageMax)
        return false;
    *out = n;
    return true;
}

// Turns the requested status into the form the status column is compared with. Case is ignored,
// empty text means no filter and counts as valid, and three alias names map to a canonical status:
// "DISABLED" becomes "skipped". Unknown text sets *ok to false, which is the only way to tell it
// from "no filter", as both return an empty string.
QString statusFilter(const QString &text, bool *ok)
{
    *ok = true;
    const QString s = text.toLower();
    if (s.isEmpty() || kivsantivirus::canonicalStatuses().contains(s))
        return s;
    if (s == QLatin1String("service_unavailable"))
        return QStringLiteral("unavailable");
    if (s == QLatin1String("history_unscanned"))
        return QStringLiteral("error");
    if (s == QLatin1String("disabled"))
        return QStringLiteral("skipped");
    *ok = false;
    return QString();
}

// "in/2024/a.pdf" gives "a.pdf"; a name without a slash comes back unchanged, and one ending in a
// slash gives an empty string.
QString lastPathComponent(const QString &name)
{
    const qsizetype slash = name.lastIndexOf(QLatin1Char('/'));
    return slash >= 0 ? name.mid(slash + 1) : name;
}

} // namespace

// Accepts a positive integer or a local time text. The integer reading goes first, so digits alone
// such as "20240101" are taken as that number and not as a date. "0" and negative numbers go on to
// the time parser, whose result 0 counts as failure.
qint64 kivsantivirus::parseDiagnosticEpoch(const QString &text, bool *ok)
{
    const QString t = text.trimmed();
    bool isInt = false;
    const qint64 n = t.toLongLong(&isInt, 10);
    if (isInt && n > 0) {
        *ok = true;
        return n;
    }
    const qint64 at = kivsParseLocalTime(t);
    *ok = at != 0;
    return at;
}

// The pattern is meant for conditions that carry ESCAPE '\', as the LIKE conditions of the
// diagnostics filter do.
QString kivsantivirus::likePattern(const QString &text)
{
    return kivsLikePattern(text);
}

namespace {

// The filter of a diagnostics search from the body: status, scan, node, task, file, reasons,
// time range and keyword; a bad value refuses the search.
bool diagnosticsFilter(const QJsonObject &body, qint64 tenantId, QStringList *whereOut, QVariantList *bindsOut,
                       QString *err, int *status)
{
    // The two lists grow together: each "?" added to where needs its value added to binds at the
    // same point, because values are bound by position. The conditions are fixed text and request
    // values travel only through binds. Both lists are overwritten at the start and may be partly
    // filled when the search is refused.
    QStringList &where = *whereOut;
    QVariantList &binds = *bindsOut;
    where = QStringList{QStringLiteral("tenant_id=?")};
    // The tenant condition comes first and the rest are joined to it with AND, so a filter can
    // only narrow the tenant's records. A condition containing OR must keep its outer parentheses,
    // or its second half would escape the tenant condition.
    binds = QVariantList{tenantId};
    bool statusOk = false;
    const QString scanStatus =
        statusFilter(kivsReqStringChain(body, QStringLiteral("scanStatus"), QStringLiteral("status")), &statusOk);
    if (!statusOk)
        return kivsFailed(err, status, QStringLiteral("bad_scan_status"), 400);
    if (!scanStatus.isEmpty()) {
        where << QStringLiteral("status=?");
        binds << scanStatus;
    }
    const QString scanIdText = kivsReqString(body, QStringLiteral("scanId"));
    if (!scanIdText.isEmpty()) {
        bool ok = false;
        const qint64 scanId = scanIdText.toLongLong(&ok, 10);
        // Ids start at 1 for this filter: "0", "-3" and "12a" are refused as bad_scan_id instead
        // of giving an empty result.
        if (!ok || scanId <= 0)
            return kivsFailed(err, status, QStringLiteral("bad_scan_id"), 400);
        where << QStringLiteral("id=?");
        binds << scanId;
    }
    const QString nodeId = kivsReqStringChain(body, QStringLiteral("nodeId"), QStringLiteral("executorNodeId"));
    if (!nodeId.isEmpty()) {
        where << QStringLiteral("executor_node_id=?");
        binds << nodeId;
    }
    const QString task = kivsReqStringChain(body, QStringLiteral("taskId"), QStringLiteral("taskNo"));
    if (!task.isEmpty()) {
        where << QStringLiteral("task_pk IN (SELECT id FROM task WHERE tenant_id=? AND (task_id=? OR display_no=?))");
        // Three values for three placeholders, in the order of the text: the tenant, then the task
        // text once for task_id and once for display_no. The subquery repeats the tenant
        // condition, so a number that another tenant also uses does not pull in that tenant's
        // task.
        binds << tenantId << task << task;
    }
    const QString file = kivsReqString(body, QStringLiteral("fileId"));
    if (!file.isEmpty()) {
        where << QStringLiteral("(target_id=? OR file_pk IN (SELECT tf.id FROM task_file tf JOIN task t ON "
                                "t.id=tf.task_pk WHERE t.tenant_id=? AND tf.file_id=?))");
        // The file text matches in two ways: directly against target_id, or through the task file
        // that the record points to. The tenant sits between the two uses of the text, as in the
        // condition.
        binds << file << tenantId << file;
    }
    const QString fileName = kivsReqString(body, QStringLiteral("fileName"));
    if (!fileName.isEmpty()) {
        where << QStringLiteral("file_name LIKE ? ESCAPE '\\'");
        binds << kivsantivirus::likePattern(fileName);
    }
    const QString publicReason = kivsReqStringChain(body, QStringLiteral("publicReasonCode"), QStringLiteral("reasonCode"));
    if (!publicReason.isEmpty()) {
        where << QStringLiteral("(public_reason_code=? OR reason_code=? OR safe_user_reason=?)");
        // One text is tried against three columns, so the search finds a record by its public
        // code, its raw reason code or its user-safe reason.
        binds << publicReason << publicReason << publicReason;
    }
    const QString adminReason = kivsReqStringChain(body, QStringLiteral("adminReasonCode"), QStringLiteral("diagnosticCode"));
    if (!adminReason.isEmpty()) {
        where << QStringLiteral("(admin_reason_code=? OR reason_code=?)");
        binds << adminReason << adminReason;
    }
    // Reads one end of the time range under three names. The third name is looked at only when
    // neither of the first two holds a string or a number. An empty string counts as present: with
    // {"from": "", "startAt": "5"} the value of startAt is not used.
    const auto timeBound = [&body](const char *a, const char *b, const char *c) {
        const QString first = kivsReqStringChain(body, QLatin1String(a), QLatin1String(b));
        const QJsonValue v = body.value(QLatin1String(a));
        const QJsonValue w = body.value(QLatin1String(b));
        if (v.isString() || v.isDouble() || w.isString() || w.isDouble())
            return first;
        return kivsReqString(body, QLatin1String(c));
    };
    // Both ends are inclusive and apply to updated_at, not to the start of the scan. An end
    // without text adds no condition, so a range may be open on either side.
    for (const auto &[text, condition] : {std::pair{timeBound("from", "fromAt", "startAt"), "updated_at>=?"},
                                          std::pair{timeBound("to", "toAt", "endAt"), "updated_at<=?"}}) {
        if (text.isEmpty())
            continue;
        bool ok = false;
        const qint64 at = kivsantivirus::parseDiagnosticEpoch(text, &ok);
        // The parser reports success for any nonzero time, so the sign has to be tested here to
        // refuse times before the epoch.
        if (!ok || at <= 0)
            return kivsFailed(err, status, QStringLiteral("bad_time_range"), 400);
        where << QLatin1String(condition);
        binds << at;
    }
    const QString kw = kivsReqString(body, QStringLiteral("kw"));
    if (!kw.isEmpty()) {
        where << QStringLiteral("(target_id LIKE ? ESCAPE '\\' OR file_name LIKE ? ESCAPE '\\' OR sha256 LIKE ? ESCAPE "
                                "'\\' OR signature LIKE ? ESCAPE '\\' OR reason_code LIKE ? ESCAPE '\\' OR "
                                "admin_reason_code LIKE ? ESCAPE '\\')");
        // One value for each of the six LIKE placeholders above; a column added to or removed from
        // that condition changes this count too.
        for (int i = 0; i < 6; ++i)
            binds << kivsantivirus::likePattern(kw);
    }
    return true;
}

// The task and task file numbers of the page's records, each read once.
void readPageTasksAndFiles(QSqlDatabase db, const QList<QJsonObject> &records, qint64 tenantId,
                           QHash<qint64, QStringList> *tasks, QHash<qint64, QString> *files)
{
    // The keys may repeat, and a record without one contributes 0. Neither matters to the IN tests
    // below, which give each matching task or file once.
    QJsonArray taskPks, filePks;
    for (const QJsonObject &r : std::as_const(records)) {
        taskPks.append(r.value(QStringLiteral("taskPk")).toInteger());
        filePks.append(r.value(QStringLiteral("filePk")).toInteger());
    }
    if (!records.isEmpty()) {
        // The keys travel as one JSON array in a single bound value that json_each expands, so the
        // statement text is the same for every page size. The tenant condition means that a record
        // pointing at another tenant's task gets no task data.
        KivsSql t(db,
                  QStringLiteral("SELECT id, task_id, COALESCE(display_no, ''), COALESCE(src_node, ''), "
                                 "COALESCE(dst_node, '') FROM task WHERE id IN (SELECT value FROM json_each(?)) AND "
                                 "tenant_id=?"),
                  {QString::fromUtf8(QJsonDocument(taskPks).toJson(QJsonDocument::Compact)), tenantId});
        // The list holds task_id, display_no, src_node and dst_node in this order; diagnosticsRow
        // reads them by position. If the query fails, the map gets no entries and the rows are
        // shown without these fields.
        while (t.ok() && t.next())
            tasks->insert(t.value(0).toLongLong(), {t.value(1).toString(), t.value(2).toString(),
                                                    t.value(3).toString(), t.value(4).toString()});
        // task_file is joined to task because the tenant is checked on the task's row.
        KivsSql f(db,
                  QStringLiteral("SELECT tf.id, tf.file_id FROM task_file tf JOIN task t ON t.id=tf.task_pk WHERE tf.id "
                                 "IN (SELECT value FROM json_each(?)) AND t.tenant_id=?"),
                  {QString::fromUtf8(QJsonDocument(filePks).toJson(QJsonDocument::Compact)), tenantId});
        while (f.ok() && f.next())
            files->insert(f.value(0).toLongLong(), f.value(1).toString());
    }
}

// A verdict contradicted by an earlier one (or whose check failed) is shown withdrawn; true when
// an earlier record contradicts it.
bool showTerminalConflict(QSqlDatabase db, qint64 tenantId, const QString &own, QJsonObject *row)
{
    bool conflict = false;
    qint64 previousId = 0;
    QString previousStatus;
    QString lookupErr;
    // The lookup uses the row's target, size, hash, policy and node as they were recorded, so it
    // has to run before diagnosticsRow replaces targetId for library files. The verdict is passed
    // as `own`, the canonical status, not as the row's raw status.
    conflict = kivsantivirus::findTerminalConflict(
        db,
        {row->value(QStringLiteral("scanId")).toInteger(), tenantId,
         row->value(QStringLiteral("targetType")).toString(), row->value(QStringLiteral("targetId")).toString(),
         row->value(QStringLiteral("fileSize")).toInteger(), row->value(QStringLiteral("sha256")).toString(),
         row->value(QStringLiteral("policyFingerprint")).toString(),
         row->value(QStringLiteral("executorNodeId")).toString(), own},
        &previousId, &previousStatus, &lookupErr);
    // A failed lookup withdraws the verdict as well: a "clean" that could not be checked against
    // earlier records is shown as "error". The two cases differ in the reason code, which
    // administrators see, while the public code is the same for both.
    if (conflict || !lookupErr.isEmpty()) {
        const QString reason = conflict ? QStringLiteral("virus_scan_terminal_conflict")
                                        : QStringLiteral("virus_scan_conflict_lookup_failed");
        const QString error = QStringLiteral("error");
        row->insert(QStringLiteral("status"), error);
        row->insert(QStringLiteral("canonicalResult"), error);
        row->insert(QStringLiteral("reasonCode"), reason);
        row->insert(QStringLiteral("adminReasonCode"), reason);
        row->insert(QStringLiteral("publicReasonCode"), QStringLiteral("virus_scan_error"));
        row->insert(QStringLiteral("safeUserReason"), KivsAntivirusService::safeUserReason(error, reason));
    }
    // The earlier scan's id and status mean something only when a conflict was found.
    // providerStatus keeps the verdict that was just replaced by "error", so the administrator can
    // still see what the scan itself said.
    if (conflict) {
        row->insert(QStringLiteral("terminalConflict"), true);
        row->insert(QStringLiteral("previousScanId"), previousId);
        row->insert(QStringLiteral("previousStatus"), kivsantivirus::canonicalStatus(previousStatus));
        row->insert(QStringLiteral("providerStatus"), own);
    }
    return conflict;
}

// One record as the diagnostics page shows it.
QJsonObject diagnosticsRow(QSqlDatabase db, qint64 tenantId, const QString &tenantCorp, QJsonObject row,
                           const QString &detailsText, const QHash<qint64, QStringList> &tasks,
                           const QHash<qint64, QString> &files)
{
    row.insert(QStringLiteral("corpId"), tenantCorp);
    const QString own = kivsantivirus::canonicalStatus(row.value(QStringLiteral("status")).toString());
    // Only the two verdicts are checked; for any other status the && skips the database lookup.
    // The check may rewrite the row's status, so it must come before retryable is worked out
    // below.
    const bool conflict = (own == QLatin1String("clean") || own == QLatin1String("infected"))
                          && showTerminalConflict(db, tenantId, own, &row);
    const qint64 started = row.value(QStringLiteral("scanStartedAt")).toInteger();
    const qint64 finished = row.value(QStringLiteral("scanFinishedAt")).toInteger();
    // A record without a finish time is measured up to its last update: started 100, finished 0,
    // updated 130 gives 30 seconds. Without a start time, or with an end before the start, the row
    // has no durationSeconds at all.
    const qint64 end = finished > 0 ? finished : row.value(QStringLiteral("updatedAt")).toInteger();
    if (started > 0 && end >= started)
        row.insert(QStringLiteral("durationSeconds"), end - started);
    row.remove(QStringLiteral("storageKey"));
    const QString name = row.value(QStringLiteral("fileName")).toString();
    if (!name.isEmpty())
        row.insert(QStringLiteral("fileName"), lastPathComponent(name));

    // Text that is not a JSON object gives no summary entries instead of an error, and an empty
    // summary leaves out the providerSummary key.
    const QJsonDocument doc = QJsonDocument::fromJson(detailsText.toUtf8());
    QJsonObject summary;
    if (doc.isObject()) {
        const QJsonObject d = doc.object();
        for (auto it = d.begin(); it != d.end(); ++it) {
            if (providerSummaryKeys().contains(it.key()))
                summary.insert(it.key(), it.value());
        }
    }
    // Written after the stored details were copied, so the result of the check just made replaces
    // stored entries of the same names.
    if (conflict) {
        summary.insert(QStringLiteral("terminalConflict"), true);
        for (const char *key : {"previousScanId", "previousStatus", "providerStatus"})
            summary.insert(QLatin1String(key), row.value(QLatin1String(key)));
    }
    if (!summary.isEmpty())
        row.insert(QStringLiteral("providerSummary"), summary);
    // Read from the row again and not from `own`, since a conflict or a failed lookup may have
    // changed it: a recorded "clean" that was withdrawn is "error" here and therefore retryable.
    const QString finalStatus = row.value(QStringLiteral("status")).toString();
    row.insert(QStringLiteral("retryable"), finalStatus == QLatin1String("unavailable")
                                                || finalStatus == QLatin1String("timeout")
                                                || finalStatus == QLatin1String("error"));
    // When the task was not found for this tenant, the four task fields are not set from it.
    const qint64 taskPk = row.value(QStringLiteral("taskPk")).toInteger();
    if (tasks.contains(taskPk)) {
        const QStringList t = tasks.value(taskPk);
        row.insert(QStringLiteral("taskId"), t.at(0));
        row.insert(QStringLiteral("displayNo"), t.at(1));
        row.insert(QStringLiteral("srcNode"), t.at(2));
        row.insert(QStringLiteral("dstNode"), t.at(3));
    }
    const qint64 filePk = row.value(QStringLiteral("filePk")).toInteger();
    if (filePk > 0 && files.contains(filePk))
        row.insert(QStringLiteral("fileId"), files.value(filePk));
    // This must stay after fileId has been filled in, because the shown targetId is taken from it.
    // The recorded target id is replaced in any case; without a file id the fixed text
    // "library_file" stands in for it.
    if (row.value(QStringLiteral("targetType")).toString() == QLatin1String("library_file")) {
        const QString fileId = row.value(QStringLiteral("fileId")).toString();
        row.insert(QStringLiteral("libraryFileId"), fileId);
        row.insert(QStringLiteral("targetId"), fileId.isEmpty() ? QStringLiteral("library_file") : fileId);
    }
    return row;
}

} // namespace

// The checks run in a fixed order: permission, paging, tenant, then filter, and the records are
// queried only once all have passed. The first refusal ends the call with its code in *err and its
// HTTP status in *status.
QJsonObject KivsAntivirusService::adminScanDiagnostics(const AuthUser &user, const QJsonObject &body, QString *err,
                                                       int *status) const
{
    kivsSetStatus(status, 200);
    const bool platform = kivsIsPlatformActor(m_config, user);
    // Three ways in: platform actors, tenant administrators, and users who hold the route
    // permission. The permission lookup runs only when the first two do not apply.
    if (!platform && !kivsIsTenantAdminActor(user)
        && !KivsPermissionService(m_config, m_db).hasPermission(user, QStringLiteral("route:virus-scan-diagnostics")))
        return kivsFail(err, status, QStringLiteral("permission_denied"), 403);
    qint64 pageIdx = 0;
    qint64 pageRow = 25;
    if (!readPageNumber(body, "pageIdx", 0, 0, &pageIdx))
        return kivsFail(err, status, QStringLiteral("bad_page_idx"), 400);
    if (!readPageNumber(body, "pageRow", 25, 1, &pageRow))
        return kivsFail(err, status, QStringLiteral("bad_page_row"), 400);
    // A page size over 200 is lowered, not refused, and the answer reports the lowered value: a
    // request for 500 returns pageRow 200. This also bounds the conflict lookups, which run once
    // for each clean or infected record of the page.
    pageRow = std::min<qint64>(pageRow, 200);

    const QString corpId = kivsReqString(body, QStringLiteral("corpId"));
    qint64 tenantId = user.tenantId;
    QString tenantCorp = user.corpId;
    // A platform actor has to name the tenant to search. Everyone else is held to their own:
    // corpId may be left out or repeat the user's, and another one is refused.
    if (platform) {
        if (corpId.isEmpty())
            return kivsFail(err, status, QStringLiteral("missing_corp_id"), 400);
        tenantId = kivsActiveTenantIdOrRefuse(m_db, corpId, err, status);
        if (tenantId <= 0)
            return QJsonObject();
        tenantCorp = corpId;
    } else if (!corpId.isEmpty() && corpId != user.corpId) {
        return kivsFail(err, status, QStringLiteral("forbidden"), 403);
    }
    // Last guard before the tenant id becomes the search's first condition; it catches users who
    // carry no tenant.
    if (tenantId <= 0 || tenantCorp.isEmpty())
        return kivsFail(err, status, QStringLiteral("missing_tenant_id"), 403);

    QStringList where;
    QVariantList binds;
    if (!diagnosticsFilter(body, tenantId, &where, &binds, err, status))
        return QJsonObject();
    const QString condition = where.join(QStringLiteral(" AND "));

    qint64 total = 0;
    {
        // Uses the same condition and values as the page query, so the total covers all matching
        // records and not just the page.
        KivsSql q(m_db, QStringLiteral("SELECT COUNT(*) FROM antivirus_scan_record WHERE %1").arg(condition), binds);
        if (!q.ok() || !q.next())
            return kivsFail(err, status, QStringLiteral("antivirus_scan_count_failed:%1").arg(q.error()), 500);
        total = q.value(0).toLongLong();
    }
    // The offset is computed in 64 bits: both factors may be up to 2^31 - 1.
    const qint64 offset = pageIdx * pageRow;
    // The values for LIMIT and OFFSET go last and in this order, since their placeholders follow
    // those of the WHERE part. Page 3 with 25 rows binds 25 and 75.
    QVariantList pageBinds = binds;
    pageBinds << pageRow << offset;
    // Columns are read by position: 0 to 34 form the record row and 35 is details_json. A column
    // added in the middle shifts both. Ordering by id after updated_at gives records updated at
    // the same time a definite order, so paging does not depend on how ties happen to fall.
    KivsSql q(m_db,
              QStringLiteral("SELECT id, target_type, target_id, COALESCE(task_pk,0), COALESCE(file_pk,0), "
                             "COALESCE(material_id,''), COALESCE(storage_key,''), COALESCE(file_name,''), file_size, "
                             "COALESCE(sha256,''), status, provider, COALESCE(signature,''), COALESCE(reason_code,''), "
                             "COALESCE(safe_user_reason,''), COALESCE(scan_started_at,0), COALESCE(scan_finished_at,0), "
                             "updated_at, retry_count, COALESCE(scan_mode,''), COALESCE(engine_version,''), "
                             "COALESCE(signature_version,''), COALESCE(signature_db_updated_at,0), "
                             "COALESCE(policy_fingerprint,''), COALESCE(executor_node_id,''), "
                             "COALESCE(executor_process_id,''), COALESCE(lease_owner,''), COALESCE(lease_expires_at,0), "
                             "COALESCE(attempt_no,1), COALESCE(previous_scan_id,0), COALESCE(reused_from_scan_id,0), "
                             "COALESCE(actor_type,''), COALESCE(actor_id,''), COALESCE(public_reason_code,''), "
                             "COALESCE(admin_reason_code,''), COALESCE(details_json, '{}') FROM antivirus_scan_record "
                             "WHERE %1 ORDER BY updated_at DESC, id DESC LIMIT ? OFFSET ?")
                  .arg(condition),
              pageBinds);
    if (!q.ok())
        return kivsFail(err, status, QStringLiteral("antivirus_scan_query_failed:%1").arg(q.error()), 500);
    QList<QJsonObject> records;
    QList<QString> details;
    while (q.next()) {
        // Both lists are appended once per record and later read with the same index, so they must
        // stay equal in length.
        records.append(kivsantivirus::scanRecordRow(q.query(), 35));
        details.append(q.value(35).toString());
    }
    // The page is held in memory and this query is finished before the task, file and conflict
    // lookups use the same connection.
    q.finish();

    QHash<qint64, QStringList> tasks;
    QHash<qint64, QString> files;
    // One lookup for the whole page instead of one per row; it needs the complete list of records,
    // which is why the rows are built in a second pass.
    readPageTasksAndFiles(m_db, records, tenantId, &tasks, &files);
    QJsonArray rows;
    for (int i = 0; i < records.size(); ++i)
        rows.append(diagnosticsRow(m_db, tenantId, tenantCorp, records.at(i), details.at(i), tasks, files));
    // A page past the end is not an error: rows is empty and total still gives the full count.
    return QJsonObject{{QStringLiteral("total"), total},
                       {QStringLiteral("pageIdx"), pageIdx},
                       {QStringLiteral("pageRow"), pageRow},
                       {QStringLiteral("rows"), rows}};
}
