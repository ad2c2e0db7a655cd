// Cleanup plans: the build (evaluate every artifact of a scope once, page by page), the seal
// (totals and a digest over the releasable items) and the status record. Writes
// maintenance_cleanup_plan and maintenance_cleanup_plan_item; the build of a tenant's plan first
// reconciles the tenant's storage inventory.
#include "content/kivs_content_internal.h"
#include "content/kivs_content_cleanup.h"
#include "content/kivs_content_inventory.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_paths.h"
#include "content/kivs_content_plan_internal.h"
#include "content/kivs_content_reclaim.h"
#include "db/kivs_db.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>

#include <algorithm>

using namespace kivscontent;

namespace kivscontent {

bool cleanupScope(qint64 tenantId, const QString &corpId, CleanupScope *scope)
{
    // Trimming first makes a corp id of blanks count as empty, so it can pass for the whole node
    // but not for a tenant.
    const QString corp = corpId.trimmed();
    // Tenant 7 with " c1 " gives {7, "c1", "content_lifecycle:tenant:7"}. Tenant 7 without a corp
    // id, tenant 0 with one, and a negative id are refused, and `*scope` is then left as it was.
    if (tenantId > 0 && !corp.isEmpty())
        *scope = {tenantId, corp, QStringLiteral("content_lifecycle:tenant:%1").arg(tenantId)};
    else if (tenantId == 0 && corp.isEmpty())
        *scope = {0, QString(), QStringLiteral("content_lifecycle")};
    else
        return false;
    return true;
}

int clampPages(int value, int lo, int hi)
{
    // std::clamp needs lo <= hi; the behaviour is undefined otherwise. The callers pass constants.
    return std::clamp(value, lo, hi);
}

namespace {

// Ids and byte totals are 64-bit and go out as text, because JSON readers that keep numbers as
// doubles lose exactness above 2^53: 9007199254740993 would come back as 9007199254740992. A NULL
// column gives "0".
QString decimal(const QVariant &v)
{
    return QString::number(v.toLongLong());
}

// Empty, malformed or non-object text gives an empty object, so a plan without usable reasons can
// still be reported.
QJsonObject parsedReasons(const QString &text)
{
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() ? doc.object() : QJsonObject();
}

} // namespace

QJsonObject readCleanupPlanStatus(QSqlDatabase db, const QString &planId, qint64 tenantId, const QString &corpId,
                                  QString *err)
{
    const QString id = planId.trimmed();
    // The id is bound twice: when empty, the first test switches the id filter off and the
    // ordering picks the newest plan of the scope. The scope filter applies in both cases, so a
    // plan of another tenant reads as not found.
    Sql q(db,
          QStringLiteral("SELECT plan_id, job_key, corp_id, tenant_id, origin, state, artifact_high_water_id, "
                         "scan_cursor_artifact_id, execution_cursor_item_id, rows_scanned, candidate_count, "
                         "candidate_bytes, protected_count, protected_bytes, untracked_protected_bytes, "
                         "released_count, released_bytes, stale_count, failed_count, candidate_digest, "
                         "protected_reasons_json, COALESCE(error_code, ''), created_at, updated_at, "
                         "COALESCE(ready_at, 0), COALESCE(started_at, 0), COALESCE(finished_at, 0) "
                         "FROM maintenance_cleanup_plan WHERE tenant_id=? AND corp_id=? AND (?='' OR plan_id=?) "
                         "ORDER BY id DESC LIMIT 1"),
          {tenantId, corpId.trimmed(), id, id});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("cleanup_plan_query_failed:%1").arg(q.error()));
        return {};
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("cleanup_plan_not_found"));
        return {};
    }
    // The indexes follow the column order of the SELECT above; a column inserted in the middle
    // shifts those after it, so add new ones at the end.
    return QJsonObject{
        {QStringLiteral("planId"), q.value(0).toString()},
        {QStringLiteral("jobKey"), q.value(1).toString()},
        {QStringLiteral("corpId"), q.value(2).toString()},
        {QStringLiteral("tenantId"), decimal(q.value(3))},
        {QStringLiteral("origin"), q.value(4).toString()},
        {QStringLiteral("state"), q.value(5).toString()},
        {QStringLiteral("artifactHighWaterId"), decimal(q.value(6))},
        {QStringLiteral("scanCursorArtifactId"), decimal(q.value(7))},
        {QStringLiteral("executionCursorItemId"), decimal(q.value(8))},
        {QStringLiteral("rowsScanned"), q.value(9).toInt()},
        {QStringLiteral("candidateCount"), q.value(10).toInt()},
        {QStringLiteral("candidateBytes"), decimal(q.value(11))},
        {QStringLiteral("protectedCount"), q.value(12).toInt()},
        {QStringLiteral("protectedBytes"), decimal(q.value(13))},
        {QStringLiteral("untrackedProtectedBytes"), decimal(q.value(14))},
        {QStringLiteral("releasedCount"), q.value(15).toInt()},
        {QStringLiteral("releasedBytes"), decimal(q.value(16))},
        {QStringLiteral("staleCount"), q.value(17).toInt()},
        {QStringLiteral("failedCount"), q.value(18).toInt()},
        {QStringLiteral("candidateDigest"), q.value(19).toString()},
        {QStringLiteral("protectedReasons"), parsedReasons(q.value(20).toString())},
        {QStringLiteral("errorCode"), q.value(21).toString()},
        {QStringLiteral("createdAt"), q.value(22).toLongLong()},
        {QStringLiteral("updatedAt"), q.value(23).toLongLong()},
        {QStringLiteral("readyAt"), q.value(24).toLongLong()},
        {QStringLiteral("startedAt"), q.value(25).toLongLong()},
        {QStringLiteral("finishedAt"), q.value(26).toLongLong()},
    };
}

} // namespace kivscontent

namespace {

// One evaluated artifact of a page, ready to be written.
struct PlanItem {
    // Eligibility, reasons, version and size as found during the build; they become the facts an
    // execution later compares against.
    KivsArtifactEligibility record;
    // Empty when the ledger gave none; evaluate then makes the record ineligible.
    QString locatorDigest;
};

void rollback(QSqlDatabase db)
{
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

// The plan's state, high-water id and scan cursor by plan id and scope.
struct PlanRow {
    QString state;
    // Fixed when the plan is opened. Artifacts added later have higher ids and stay out of this
    // plan, so the build has an end even while content keeps arriving.
    qint64 highWater = 0;
    // The highest artifact id written so far; the next page starts above it.
    qint64 cursor = 0;
};

// Used twice per page, first without a lock to choose the artifacts and again inside the write
// transaction to see whether the plan is still being built. `row` is filled only on success.
bool readPlanRow(QSqlDatabase db, const QString &planId, const CleanupScope &scope, PlanRow *row, QString *err)
{
    Sql q(db,
          QStringLiteral("SELECT state, artifact_high_water_id, scan_cursor_artifact_id FROM maintenance_cleanup_plan "
                         "WHERE plan_id=? AND tenant_id=? AND corp_id=?"),
          {planId, scope.tenantId, scope.corpId});
    if (!q.ok()) {
        kivsSetErr(err, QStringLiteral("cleanup_plan_query_failed:%1").arg(q.error()));
        return false;
    }
    if (!q.next()) {
        kivsSetErr(err, QStringLiteral("cleanup_plan_not_found"));
        return false;
    }
    row->state = q.value(0).toString();
    row->highWater = q.value(1).toLongLong();
    row->cursor = q.value(2).toLongLong();
    return true;
}

// One call of prepareCleanupPlan: the scope's active plan found or opened, then its pages evaluated
// and written. Each step says how the call goes on.
class PlanBuild {
public:
    enum class Step {
        Fail,     // stop with the error code written
        Answer,   // stop with the plan's status
        Seal,     // the build reached its end: seal, then answer the status
        Continue, // build on
    };

    // Keeps references to the cleanup object, the configuration and the scope, so they must live
    // as long as the build.
    PlanBuild(const KivsContentCleanup &cleanup, const KivsConfig &config, QSqlDatabase db, const CleanupScope &scope,
              QString *err)
        : m_cleanup(cleanup)
        , m_config(config)
        , m_db(db)
        , m_scope(scope)
        , m_err(err)
    {
    }

    // The plan in force for the scope's job key, if any. One of another origin blocks this build.
    Step findActivePlan(const QString &origin);
    // A new plan at the scope's current high-water mark; a tenant's plan starts from a ready
    // inventory of the tenant.
    Step openPlan(const QString &origin, const QString &actor, const KivsInventoryWalk *walk);
    // The next page of artifacts after the plan's cursor: evaluated without a lock, then written.
    Step buildPage(int pageSize);
    // Not a mere read: for Seal it first seals the plan, and then reads the status that results.
    QJsonObject answer(Step step) const;

    // findActivePlan returns Continue both when there is no active plan and when it found one to
    // build on; this tells the two apart.
    bool hasPlan() const { return !m_planId.isEmpty(); }

private:
    Step fail(const QString &code) const;
    // Only for use while a transaction is open.
    Step failRolledBack(const QString &code) const;
    bool readInventory(const QString &actor, const KivsInventoryWalk *walk) const;
    bool readPage(const PlanRow &row, int pageSize, QList<qint64> *ids) const;
    QList<PlanItem> evaluate(const QList<qint64> &ids) const;
    Step writePage(const QList<PlanItem> &items, qint64 highWater);

    const KivsContentCleanup &m_cleanup;
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const CleanupScope &m_scope;
    QString *m_err;
    // Empty until findActivePlan or openPlan sets it; the page steps and the answer depend on it.
    QString m_planId;
};

PlanBuild::Step PlanBuild::fail(const QString &code) const
{
    kivsSetErr(m_err, code);
    return Step::Fail;
}

PlanBuild::Step PlanBuild::failRolledBack(const QString &code) const
{
    rollback(m_db);
    return fail(code);
}

QJsonObject PlanBuild::answer(Step step) const
{
    // The && lets the sealing run for Seal alone. If it fails, the plan stays 'building', and the
    // next call finds no more artifacts and tries the seal again.
    if (step == Step::Fail || (step == Step::Seal && !m_cleanup.finishCleanupPlanBuild(m_planId, m_err)))
        return {};
    return m_cleanup.cleanupPlanStatus(m_planId, m_scope.tenantId, m_scope.corpId, m_err);
}

PlanBuild::Step PlanBuild::findActivePlan(const QString &origin)
{
    // Searches by job key and not by origin, so that a manual and a background build of the same
    // scope see each other's plan.
    Sql active(m_db,
               QStringLiteral("SELECT plan_id, origin, state FROM maintenance_cleanup_plan WHERE job_key=? AND "
                              "state IN ('building','ready','executing') ORDER BY id DESC LIMIT 1"),
               {m_scope.jobKey});
    if (!active.ok())
        return fail(QStringLiteral("cleanup_plan_active_query_failed:%1").arg(active.error()));
    if (!active.next())
        return Step::Continue;
    if (active.value(1).toString() != origin)
        return fail(QStringLiteral("cleanup_plan_already_running"));
    m_planId = active.value(0).toString();
    // A 'building' plan is continued from its cursor. One that is 'ready' or 'executing' is
    // returned as it is, so no second plan is opened until it leaves those states.
    return active.value(2).toString() == QLatin1String("building") ? Step::Continue : Step::Answer;
}

bool PlanBuild::readInventory(const QString &actor, const KivsInventoryWalk *walk) const
{
    // Reconciled before the plan is opened, because the seal takes the untracked bytes from the
    // newest ready scan of the tenant.
    const QJsonObject inventory =
        KivsStorageInventory(m_config, m_db).reconcileStorageInventory(m_scope.tenantId, m_scope.corpId, actor, m_err,
                                                                       walk);
    if (inventory.isEmpty())
        return false;
    // A non-empty answer can still describe a scan that is unfinished; no plan row is written on
    // that basis.
    if (inventory.value(QStringLiteral("state")).toString() != QLatin1String("ready")) {
        kivsSetErr(m_err, QStringLiteral("storage_inventory_not_ready"));
        return false;
    }
    return true;
}

PlanBuild::Step PlanBuild::openPlan(const QString &origin, const QString &actor, const KivsInventoryWalk *walk)
{
    // Done before the write lock is taken, so the reconciliation does not run inside the plan's
    // transaction. A plan for the whole node skips it.
    if (m_scope.tenantId > 0 && !readInventory(actor, walk))
        return Step::Fail;
    QString e;
    if (!beginImmediateWithRetry(m_db, &e))
        return fail(QStringLiteral("cleanup_plan_lock_failed:%1").arg(e));
    qint64 highWater = 0;
    {
        // The tenant id is bound twice: 0 makes the first test true and takes in the artifacts of
        // all tenants. An empty table gives 0. Reading under the write lock keeps the mark and the
        // plan row consistent with each other.
        Sql hw(m_db, QStringLiteral("SELECT COALESCE(MAX(id), 0) FROM content_artifact WHERE (?=0 OR tenant_id=?)"),
               {m_scope.tenantId, m_scope.tenantId});
        if (!hw.ok() || !hw.next())
            return failRolledBack(QStringLiteral("cleanup_plan_high_water_failed:%1").arg(hw.error()));
        highWater = hw.value(0).toLongLong();
    }
    // Set before the insert succeeds. That does no harm on failure, since a Fail step makes
    // answer() return before it uses the id.
    m_planId = newLedgerId("CLP");
    const qint64 now = kivsNowSecs();
    Sql insert(m_db,
               QStringLiteral("INSERT INTO maintenance_cleanup_plan(plan_id, job_key, corp_id, tenant_id, origin, "
                              "state, artifact_high_water_id, actor, created_at, updated_at) "
                              "VALUES(?,?,?,?,?,'building',?,?,?,?)"),
               {m_planId, m_scope.jobKey, m_scope.corpId, m_scope.tenantId, origin, highWater, actor, now, now});
    // findActivePlan looked without a lock, so another builder may have opened a plan since. An
    // error that names the index of active plans is reported as a running plan, other errors with
    // their text.
    if (!insert.ok()) {
        const QString text = insert.error();
        return failRolledBack(text.contains(QLatin1String("ux_maintenance_cleanup_plan_active"))
                                  ? QStringLiteral("cleanup_plan_already_running")
                                  : QStringLiteral("cleanup_plan_insert_failed:%1").arg(text));
    }
    QSqlQuery commit(m_db);
    if (!commit.exec(QStringLiteral("COMMIT")))
        return failRolledBack(QStringLiteral("cleanup_plan_commit_failed:%1").arg(commit.lastError().text()));
    // With no artifacts there is nothing to page through. The plan is sealed at once and, having
    // no candidates, ends as 'completed'.
    return highWater == 0 ? Step::Seal : Step::Continue;
}

bool PlanBuild::readPage(const PlanRow &row, int pageSize, QList<qint64> *ids) const
{
    // With cursor 200, high water 450 and pages of 100, this takes the 100 lowest matching ids
    // from 201 to 450. Starting above the cursor instead of using an offset keeps the pages right
    // when artifacts are deleted meanwhile.
    Sql q(m_db,
          QStringLiteral("SELECT id FROM content_artifact WHERE id>? AND id<=? AND state<>'deleted' AND "
                         "(?=0 OR tenant_id=?) ORDER BY id LIMIT ?"),
          {row.cursor, row.highWater, m_scope.tenantId, m_scope.tenantId, pageSize});
    if (!q.ok()) {
        kivsSetErr(m_err, QStringLiteral("cleanup_plan_page_query_failed:%1").arg(q.error()));
        return false;
    }
    // The ids are read out completely first, so the evaluation does not run inside an open result
    // set.
    while (q.next())
        *ids << q.value(0).toLongLong();
    return true;
}

// Returns one item per id, in the same order; writePage relies on this to take the last item as
// the highest id.
QList<PlanItem> PlanBuild::evaluate(const QList<qint64> &ids) const
{
    const KivsContentReclaim reclaim(m_config, m_db);
    const KivsContentLedger ledger(m_config, m_db);
    QList<PlanItem> items;
    items.reserve(ids.size());
    for (qint64 id : ids) {
        PlanItem item{reclaim.evaluateArtifact(id), ledger.artifactLocatorDigest(id)};
        // An execution proves by the digest that an artifact is still the planned one. Without it
        // that check could never pass, so the item is protected from the start.
        if (item.locatorDigest.isEmpty()) {
            item.record.eligible = false;
            if (!item.record.protectedReasons.contains(QLatin1String("artifact_locator_unavailable")))
                item.record.protectedReasons << QStringLiteral("artifact_locator_unavailable");
        }
        items << item;
    }
    return items;
}

PlanBuild::Step PlanBuild::buildPage(int pageSize)
{
    // Evaluation reads only and takes no lock: it runs before the page's write transaction.
    PlanRow row;
    if (!readPlanRow(m_db, m_planId, m_scope, &row, m_err))
        return Step::Fail;
    // Another builder has sealed the plan since the last page; the call answers with its status
    // instead of failing.
    if (row.state != QLatin1String("building"))
        return Step::Answer;
    QList<qint64> ids;
    if (!readPage(row, pageSize, &ids))
        return Step::Fail;
    // Artifacts up to the high-water mark may have been deleted since the plan was opened, so the
    // last page can turn out empty. That too is the end of the build.
    if (ids.isEmpty())
        return Step::Seal;
    return writePage(evaluate(ids), row.highWater);
}

PlanBuild::Step PlanBuild::writePage(const QList<PlanItem> &items, qint64 highWater)
{
    QString e;
    if (!beginImmediateWithRetry(m_db, &e))
        return fail(QStringLiteral("cleanup_plan_page_begin_failed:%1").arg(e));
    // The evaluation ran without a lock, so the plan may have been sealed meanwhile. Adding items
    // then would make them differ from the sealed totals and digest.
    PlanRow again;
    if (!readPlanRow(m_db, m_planId, m_scope, &again, m_err)) {
        rollback(m_db);
        return Step::Fail;
    }
    if (again.state != QLatin1String("building")) {
        rollback(m_db);
        return Step::Answer;
    }
    const qint64 now = kivsNowSecs();
    // Prepared once and run per item. The conflict clause lets two builders work on the same page:
    // the item written first stays, with the facts its builder found.
    KivsSqlStatement insert(
        m_db, QStringLiteral("INSERT INTO maintenance_cleanup_plan_item(plan_id, artifact_id, artifact_version, "
                             "artifact_type, locator_digest, candidate_bytes, eligible, protected_reasons_json, "
                             "reclaim_action, execution_status, created_at, updated_at) "
                             "VALUES(?,?,?,?,?,?,?,?,?,?,?,?) ON CONFLICT(plan_id, artifact_id) DO NOTHING"));
    // The plan's totals grow by the items this page added, in the same transaction, so they stay
    // the counts of its items without counting every item of the plan again per page. An item
    // another builder wrote first is not added again, nor counted.
    qint64 added = 0, candidates = 0, candidateBytes = 0, protectedCount = 0, protectedBytes = 0;
    for (const PlanItem &item : items) {
        const KivsArtifactEligibility &r = item.record;
        // The last status decides what an execution sees: loadPage picks eligible items that are
        // 'pending', so protected ones are kept just for the record and the totals.
        if (!insert.run({m_planId, r.artifactId, r.artifactVersion, r.artifactType, item.locatorDigest,
                         r.candidateBytes, r.eligible ? 1 : 0,
                         compactJson(QJsonArray::fromStringList(r.protectedReasons)), kivsContentText(r.reclaimAction),
                         r.eligible ? QStringLiteral("pending") : QStringLiteral("protected"), now, now}))
            return failRolledBack(QStringLiteral("cleanup_plan_item_insert_failed:%1").arg(insert.error()));
        if (insert.rows() <= 0)
            continue;
        ++added;
        if (r.eligible) {
            ++candidates;
            candidateBytes += r.candidateBytes;
        } else {
            ++protectedCount;
            protectedBytes += r.candidateBytes;
        }
    }
    // The page is not empty here, as buildPage seals instead. The cursor moves to this id even if
    // other builders had written some of the items: with 3 of 100 already there, rows_scanned
    // grows by 97 and the cursor still passes the whole page.
    const qint64 last = items.last().record.artifactId;
    // A second builder may have written a later page meanwhile: the cursor never goes back.
    CachedSql progress(m_db,
                       "UPDATE maintenance_cleanup_plan SET scan_cursor_artifact_id=MAX(scan_cursor_artifact_id, ?), "
                       "rows_scanned=rows_scanned + ?, candidate_count=candidate_count + ?, "
                       "candidate_bytes=candidate_bytes + ?, protected_count=protected_count + ?, "
                       "protected_bytes=protected_bytes + ?, updated_at=? WHERE plan_id=? AND state='building'",
                       {last, added, candidates, candidateBytes, protectedCount, protectedBytes, now, m_planId});
    // Collects the error of either the UPDATE or the COMMIT, so both share one error code and one
    // rollback.
    QString failure;
    if (!progress.ok()) {
        failure = progress.error();
    } else {
        QSqlQuery commit(m_db);
        if (!commit.exec(QStringLiteral("COMMIT")))
            failure = commit.lastError().text();
    }
    if (!progress.ok() || !failure.isEmpty()) {
        // Falls back to the connection's last error when the statement gave no text.
        if (failure.trimmed().isEmpty())
            failure = m_db.lastError().text();
        return failRolledBack(QStringLiteral("cleanup_plan_progress_failed:%1").arg(failure));
    }
    // Saves an empty page when the highest artifact was just written. With high water 450, a last
    // id of 450 seals at once; if 450 has been deleted and the last id is 448, the next page comes
    // back empty and seals then.
    return last >= highWater ? Step::Seal : Step::Continue;
}

} // namespace

KivsContentCleanup::KivsContentCleanup(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_db(db)
{
}

QJsonObject KivsContentCleanup::cleanupPlanStatus(const QString &planId, qint64 tenantId, const QString &corpId,
                                                  QString *err) const
{
    return readCleanupPlanStatus(m_db, planId, tenantId, corpId, err);
}

QJsonObject KivsContentCleanup::prepareCleanupPlan(const QString &origin, int pageSize, int pageCount,
                                                   const QString &actor, qint64 tenantId, const QString &corpId,
                                                   QString *err, const KivsInventoryWalk *walk) const
{
    // The origin is stored with the plan and compared by findActivePlan, so an unknown value is
    // refused before anything is read or written.
    if (origin != QLatin1String("manual") && origin != QLatin1String("background")) {
        kivsSetErr(err, QStringLiteral("bad_cleanup_plan_origin"));
        return {};
    }
    CleanupScope scope;
    if (!cleanupScope(tenantId, corpId, &scope)) {
        kivsSetErr(err, QStringLiteral("bad_cleanup_scope"));
        return {};
    }
    // Larger pages than for an execution, as a build deletes nothing: at most 5000 artifacts per
    // call. A bigger scope needs repeated calls, which continue from the stored cursor.
    pageSize = clampPages(pageSize, 1, 1000);
    pageCount = clampPages(pageCount, 1, 5);

    PlanBuild build(*this, m_config, m_db, scope, err);
    PlanBuild::Step step = build.findActivePlan(origin);
    // Opens a plan only if none is active. A plan found 'building' goes straight to its next page,
    // without another inventory.
    if (step == PlanBuild::Step::Continue && !build.hasPlan())
        step = build.openPlan(origin, actor, walk);
    // Ends early on an error, a seal or a plan that needs no building. If the budget runs out
    // first, the step is still Continue and the answer shows a plan 'building'.
    for (int page = 0; page < pageCount && step == PlanBuild::Step::Continue; ++page)
        step = build.buildPage(pageSize);
    return build.answer(step);
}

// Counts everything afresh from the stored items and overwrites the running totals the pages kept,
// so that totals, reasons and digest all come from one pass over the same rows.
bool KivsContentCleanup::finishCleanupPlanBuild(const QString &planId, QString *err) const
{
    qint64 rows = 0;
    qint64 candidates = 0;
    qint64 candidateBytes = 0;
    qint64 protectedCount = 0;
    qint64 protectedBytes = 0;
    QJsonObject reasons;
    QCryptographicHash digest(QCryptographicHash::Sha256);
    {
        // The order matters for the digest: the same items in another order would hash
        // differently.
        Sql q(m_db,
              QStringLiteral("SELECT artifact_id, artifact_version, artifact_type, locator_digest, candidate_bytes, "
                             "eligible, protected_reasons_json, reclaim_action FROM maintenance_cleanup_plan_item "
                             "WHERE plan_id=? ORDER BY artifact_id, id"),
              {planId});
        if (!q.ok()) {
            kivsSetErr(err, QStringLiteral("cleanup_plan_digest_query_failed:%1").arg(q.error()));
            return false;
        }
        while (q.next()) {
            ++rows;
            const qint64 bytes = q.value(4).toLongLong();
            if (q.value(5).toLongLong() == 1) {
                ++candidates;
                candidateBytes += bytes;
                // One line per releasable item, such as "12:3:T:D:4096:A" for artifact 12 at
                // version 3, with its type, locator digest, bytes and action. The plan id is left
                // out, so two plans with the same releasable items get the same digest; any change
                // to this format changes it.
                digest.addData(QStringLiteral("%1:%2:%3:%4:%5:%6\n")
                                   .arg(q.value(0).toLongLong())
                                   .arg(q.value(1).toLongLong())
                                   .arg(q.value(2).toString(), q.value(3).toString())
                                   .arg(bytes)
                                   .arg(q.value(7).toString())
                                   .toUtf8());
                continue;
            }
            ++protectedCount;
            protectedBytes += bytes;
            const QJsonDocument doc = QJsonDocument::fromJson(q.value(6).toString().toUtf8());
            // The item already counts as protected; without a readable list it merely adds no
            // reason.
            if (!doc.isArray())
                continue;
            for (const QJsonValue &reason : doc.array()) {
                const QString key = reason.toString();
                // Counts items per reason, so the sum can exceed the number of protected items:
                // one item with reasons a and b and another with a give a=2 and b=1 for 2 items.
                reasons[key] = reasons.value(key).toInt() + 1;
            }
        }
    }
    qint64 untracked = 0;
    {
        // Looks in the newest ready scan that has the plan's tenant and corp id. If there is none,
        // the inner query yields NULL, no entry matches and the sum is 0.
        Sql q(m_db,
              QStringLiteral("SELECT COALESCE(SUM(e.physical_size), 0) FROM storage_inventory_entry e WHERE "
                             "e.scan_id=(SELECT s.scan_id FROM storage_inventory_scan s JOIN maintenance_cleanup_plan p "
                             "ON p.tenant_id=s.tenant_id AND p.corp_id=s.corp_id WHERE p.plan_id=? AND s.state='ready' "
                             "ORDER BY s.id DESC LIMIT 1) AND e.exists_now=1 AND e.classification IN "
                             "('untracked_protected','conflict')"),
              {planId});
        // An aggregate without grouping always returns a row, so a missing one is treated as an
        // error like a failed query.
        if (!q.ok() || !q.next()) {
            const QString text = q.error().trimmed();
            kivsSetErr(err, text.isEmpty() ? QStringLiteral("cleanup_plan_inventory_query_failed")
                                           : QStringLiteral("cleanup_plan_inventory_query_failed:%1").arg(text));
            return false;
        }
        untracked = q.value(0).toLongLong();
    }
    const qint64 now = kivsNowSecs();
    // A plan with candidates becomes 'ready'; one without has nothing to execute and becomes
    // 'completed', with finished_at set by the CASE. That is why `candidates` is bound a second
    // time, between the repeated times. The values must stay in the order of the placeholders.
    Sql seal(m_db,
             QStringLiteral("UPDATE maintenance_cleanup_plan SET state=?, rows_scanned=?, candidate_count=?, "
                            "candidate_bytes=?, protected_count=?, protected_bytes=?, untracked_protected_bytes=?, "
                            "candidate_digest=?, protected_reasons_json=?, ready_at=?, updated_at=?, "
                            "finished_at=CASE WHEN ?=0 THEN ? ELSE finished_at END, error_code=NULL "
                            "WHERE plan_id=? AND state='building'"),
             {candidates == 0 ? QStringLiteral("completed") : QStringLiteral("ready"), rows, candidates,
              candidateBytes, protectedCount, protectedBytes, untracked,
              QString::fromLatin1(digest.result().toHex()), compactJson(reasons), now, now, candidates, now, planId});
    if (!seal.ok()) {
        kivsSetErr(err, QStringLiteral("cleanup_plan_ready_failed:%1").arg(seal.error()));
        return false;
    }
    // Also true when no row was changed: another builder sealed the plan first, its result stands,
    // and the caller goes on to read it.
    return true;
}
