// Cleanup plan execution: releases a sealed plan's eligible items page by page, each only when its
// artifact is still eligible and unchanged since the plan recorded it. Writes
// maintenance_cleanup_plan, maintenance_cleanup_plan_item and the release columns of
// content_artifact; deletes bytes only between the marking and the recording commits.
#include "content/kivs_content_internal.h"
#include "content/kivs_content_cleanup.h"
#include "content/kivs_content_ledger.h"
#include "content/kivs_content_plan_internal.h"
#include "content/kivs_content_reclaim.h"
#include "db/kivs_db.h"
#include "db/kivs_db_durable.h"

#include <QMutex>
#include <QMutexLocker>

using namespace kivscontent;

namespace {

// Serialises every execution of the process.
QMutex &cleanupExecutionMutex()
{
    // A function-local static is built once, on first use, and shared by all KivsContentCleanup
    // objects. It orders threads of this process only; against another process the code relies on
    // the state, version and 'pending' conditions in its UPDATE statements.
    static QMutex mutex;
    return mutex;
}

// The facts the plan stored for an artifact when it was built. `version` is the base of the whole
// protocol: an item planned at version 4 has its artifact raised to 5 by the mark and to 6 by
// finishArtifact, so a row in state 'deleting' at version 5 is a mark that was never finished.
struct PlannedItem {
    qint64 itemId = 0;
    qint64 artifactId = 0;
    qint64 version = 0;
    QString type;
    QString locatorDigest;
    // The planned size; the plan's released_bytes grows by this value, not by a size measured at
    // deletion.
    qint64 candidateBytes = 0;
};

// Evaluate and Deleting are passing states. precheck and markForDeletion leave no item at
// Evaluate, and deleteMarkedBytes turns Deleting into Released or Failed, so recordPage meets just
// the four final ones.
enum class Outcome { Evaluate, Deleting, Released, Protected, Stale, Failed };

struct ExecutionOutcome {
    PlannedItem item;
    Outcome status = Outcome::Evaluate;
    QString error; // empty: none
    // Filled by markOne or by the resumed reclaim; deleteMarkedBytes hands it on to name the bytes
    // to delete. It keeps its defaults for items that precheck settles from the artifact row
    // alone.
    KivsArtifactEligibility record;
    // Set when this call's own UPDATE moved the artifact to 'deleting'. It stays true after the
    // status becomes Released or Failed, which is how recordPage knows that the artifact row still
    // has to be finished.
    bool marked = false;
};

QString outcomeText(Outcome o)
{
    switch (o) {
    case Outcome::Released:
        return QStringLiteral("released");
    case Outcome::Protected:
        return QStringLiteral("protected");
    case Outcome::Stale:
        return QStringLiteral("stale");
    case Outcome::Failed:
        return QStringLiteral("failed");
    case Outcome::Evaluate:
    case Outcome::Deleting:
        break;
    }
    return QString();
}

// A record that is not eligible: "stale" when its facts changed since the plan, else "protected".
Outcome classify(const KivsArtifactEligibility &record)
{
    // One match is enough: an artifact that changed and is also protected for another reason
    // counts as stale, since the plan no longer describes it. A new "changed since plan" reason
    // has to be added here, or its items would be recorded as protected.
    static const char *const changed[] = {"artifact_version_changed_since_plan", "artifact_type_changed_since_plan",
                                          "artifact_locator_changed_since_plan",
                                          "artifact_locator_unavailable_since_plan",
                                          "artifact_changed_during_revalidation", "artifact_outside_requested_tenant"};
    for (const char *reason : changed) {
        if (record.protectedReasons.contains(QLatin1String(reason)))
            return Outcome::Stale;
    }
    return Outcome::Protected;
}

// Clears eligibility and records why, without repeating a reason that is already listed. Several
// calls on one record add up, so an item can carry both a version and a type mismatch.
void notEligible(KivsArtifactEligibility *record, const char *reason)
{
    record->eligible = false;
    if (!record->protectedReasons.contains(QLatin1String(reason)))
        record->protectedReasons << QLatin1String(reason);
}

void rollback(QSqlDatabase db)
{
    // The result is ignored on purpose: this runs on paths that already have an error to report,
    // and a failing rollback must not replace it.
    QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
}

bool commit(QSqlDatabase db, QString *text)
{
    QSqlQuery q(db);
    if (q.exec(QStringLiteral("COMMIT")))
        return true;
    *text = q.lastError().text();
    // A failed COMMIT can leave the transaction open, which would make the next BEGIN on this
    // connection fail. The rollback closes it, so callers must not roll back again.
    rollback(db);
    return false;
}

// One call of executeCleanupPlan on a plan of the scope: the plan started, then its pages of
// pending items each pre-checked, revalidated and marked in one transaction, their bytes deleted,
// and the outcome recorded in a second transaction.
class PlanExecution {
public:
    enum class Step {
        Fail,     // stop with the error code written
        Answer,   // stop with the plan's status
        Continue, // go on with the next page
    };

    PlanExecution(const KivsConfig &config, QSqlDatabase db, const QString &planId, qint64 tenantId,
                  const QString &corpId, QString *err)
        : m_config(config)
        , m_db(db)
        , m_planId(planId)
        , m_tenantId(tenantId)
        , m_corpId(corpId)
        , m_err(err)
    {
    }

    // Checks the plan's scope and state; a "ready" plan becomes "executing".
    Step start();
    // Settles one page. Continue means the page was recorded, not that more items exist; the end
    // shows when a later load finds nothing and returns Answer.
    Step runPage(int pageSize);
    QJsonObject answer(Step step) const;

private:
    Step fail(const QString &code) const;
    // For use between a successful begin and the commit, as it ends the open transaction before
    // reporting.
    Step failRolledBack(const QString &code) const;
    // The plan's next pending eligible items after its cursor; none left finishes the plan.
    Step loadPage(int pageSize, QList<ExecutionOutcome> *outcomes) const;
    Step finishPlan() const;
    // Outside any transaction: resumes this plan's own interrupted marks and accepts releases
    // already made. True when some item is left for revalidation.
    bool precheck(QList<ExecutionOutcome> &outcomes) const;
    void precheckDeleting(ExecutionOutcome &o) const;
    // Revalidates the items left and marks the eligible ones "deleting", durably, in one
    // transaction.
    Step markForDeletion(QList<ExecutionOutcome> &outcomes) const;
    // False means a database error, which gives up the page. An item found ineligible or changed
    // returns true with its final status set, so the others go on.
    bool markOne(ExecutionOutcome &o, QString *dbErr) const;
    void deleteMarkedBytes(QList<ExecutionOutcome> &outcomes) const;
    // The artifacts' final states, the items' outcomes and the plan's counts and cursor.
    Step recordPage(const QList<ExecutionOutcome> &outcomes) const;
    // On false the transaction is already rolled back and the error code written; the caller just
    // has to stop.
    bool finishArtifact(const ExecutionOutcome &o, qint64 now) const;

    // The configuration, plan id and corp id are held by reference, so the caller's objects must
    // outlive this one. executeCleanupPlan keeps the trimmed ids as locals for that reason.
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    const QString &m_planId;
    qint64 m_tenantId;
    const QString &m_corpId;
    QString *m_err;
};

PlanExecution::Step PlanExecution::fail(const QString &code) const
{
    kivsSetErr(m_err, code);
    return Step::Fail;
}

PlanExecution::Step PlanExecution::failRolledBack(const QString &code) const
{
    rollback(m_db);
    return fail(code);
}

QJsonObject PlanExecution::answer(Step step) const
{
    if (step == Step::Fail)
        return {};
    // Reached for Continue as well as Answer: when the page budget runs out, the caller gets the
    // status of a plan still 'executing' and can call again to go on.
    return readCleanupPlanStatus(m_db, m_planId, m_tenantId, m_corpId, m_err);
}

PlanExecution::Step PlanExecution::start()
{
    // Looks up by plan id alone and compares the scope afterwards, so a plan of another tenant is
    // told apart from one that does not exist.
    Sql q(m_db, QStringLiteral("SELECT tenant_id, corp_id, state FROM maintenance_cleanup_plan WHERE plan_id=?"),
          {m_planId});
    if (!q.ok())
        return fail(QStringLiteral("cleanup_plan_query_failed:%1").arg(q.error()));
    if (!q.next())
        return fail(QStringLiteral("cleanup_plan_not_found"));
    if (q.value(0).toLongLong() != m_tenantId || q.value(1).toString() != m_corpId)
        return fail(QStringLiteral("cleanup_plan_tenant_mismatch"));
    const QString state = q.value(2).toString();
    // Ends the read before the UPDATE below runs on the same connection; the state was copied out
    // first.
    q.finish();
    if (state == QLatin1String("building"))
        return fail(QStringLiteral("cleanup_plan_not_ready"));
    if (state == QLatin1String("failed") || state == QLatin1String("superseded"))
        return fail(QStringLiteral("cleanup_plan_not_executable"));
    // Executing a finished plan again is no error: it reads back the stored result and touches no
    // item.
    if (state == QLatin1String("completed") || state == QLatin1String("completed_with_failures"))
        return Step::Answer;
    // A plan already 'executing' skips this block and goes straight on, which is how a later call
    // resumes after a page limit or an interruption.
    if (state == QLatin1String("ready")) {
        const qint64 now = kivsNowSecs();
        // COALESCE keeps the first start time. The row count is not needed: if another process
        // started the plan in between, no row matches, and loadPage checks for 'executing' anyway.
        Sql started(m_db,
                    QStringLiteral("UPDATE maintenance_cleanup_plan SET state='executing', "
                                   "started_at=COALESCE(started_at, ?), updated_at=? WHERE plan_id=? AND "
                                   "state='ready'"),
                    {now, now, m_planId});
        if (!started.ok())
            return fail(QStringLiteral("cleanup_plan_start_failed:%1").arg(started.error()));
    }
    return Step::Continue;
}

PlanExecution::Step PlanExecution::runPage(int pageSize)
{
    QList<ExecutionOutcome> outcomes;
    const Step loaded = loadPage(pageSize, &outcomes);
    if (loaded != Step::Continue)
        return loaded;
    // False when precheck settled the whole page; no mark is then needed and the first transaction
    // is skipped.
    if (precheck(outcomes)) {
        const Step marked = markForDeletion(outcomes);
        if (marked != Step::Continue)
            return marked;
    }
    // Runs between the two transactions, so the database write lock is not held while bytes are
    // deleted.
    deleteMarkedBytes(outcomes);
    // Needed even when nothing was marked: outcomes found by precheck must be written too, and the
    // cursor has to move past them.
    return recordPage(outcomes);
}

PlanExecution::Step PlanExecution::loadPage(int pageSize, QList<ExecutionOutcome> *outcomes) const
{
    qint64 cursor = 0;
    {
        Sql q(m_db,
              QStringLiteral("SELECT execution_cursor_item_id FROM maintenance_cleanup_plan WHERE plan_id=? AND "
                             "state='executing'"),
              {m_planId});
        if (!q.ok())
            return fail(QStringLiteral("cleanup_plan_cursor_query_failed:%1").arg(q.error()));
        // No row means the plan is no longer 'executing', for example because another process
        // finished it after start() ran.
        if (!q.next())
            return fail(QStringLiteral("cleanup_plan_not_executable"));
        cursor = q.value(0).toLongLong();
    }
    {
        // The cursor skips what earlier pages recorded. A page interrupted before its recording
        // commit left both the cursor and the 'pending' status as they were, so the same items are
        // loaded again and precheck can pick up their marks.
        Sql q(m_db,
              QStringLiteral("SELECT id, artifact_id, artifact_version, artifact_type, locator_digest, "
                             "candidate_bytes FROM maintenance_cleanup_plan_item WHERE plan_id=? AND eligible=1 "
                             "AND execution_status='pending' AND id>? ORDER BY id LIMIT ?"),
              {m_planId, cursor, pageSize});
        if (!q.ok())
            return fail(QStringLiteral("cleanup_plan_execute_query_failed:%1").arg(q.error()));
        while (q.next()) {
            ExecutionOutcome o;
            o.item = {q.value(0).toLongLong(), q.value(1).toLongLong(), q.value(2).toLongLong(),
                      q.value(3).toString(), q.value(4).toString(), q.value(5).toLongLong()};
            *outcomes << o;
        }
    }
    return outcomes->isEmpty() ? finishPlan() : Step::Continue;
}

PlanExecution::Step PlanExecution::finishPlan() const
{
    const qint64 now = kivsNowSecs();
    // Failures alone decide the final state: a plan with 2 failed items ends as
    // 'completed_with_failures', one with 5 stale and no failed items as 'completed'. Deriving it
    // inside the UPDATE uses the counters as they stand at that moment.
    Sql finish(m_db,
               QStringLiteral("UPDATE maintenance_cleanup_plan SET state=CASE WHEN failed_count>0 THEN "
                              "'completed_with_failures' ELSE 'completed' END, updated_at=?, finished_at=? "
                              "WHERE plan_id=? AND state='executing'"),
               {now, now, m_planId});
    if (!finish.ok())
        return fail(QStringLiteral("cleanup_plan_finish_failed:%1").arg(finish.error()));
    return Step::Answer;
}

bool PlanExecution::precheck(QList<ExecutionOutcome> &outcomes) const
{
    bool anyEvaluate = false;
    for (ExecutionOutcome &o : outcomes) {
        CachedSql q(m_db, "SELECT state, version FROM content_artifact WHERE id=?", {o.item.artifactId});
        if (!q.ok() || !q.next()) {
            o.status = Outcome::Stale;
            o.error = QStringLiteral("artifact_unavailable_since_plan");
            continue;
        }
        const QString state = q.value(0).toString();
        const qint64 version = q.value(1).toLongLong();
        // Releases the cached statement before the reclaim or ledger calls below use the same
        // connection.
        q.finish();
        // The version must be exactly one above the planned one. Planned at 4, a row 'deleting' at
        // 5 fits this plan's mark; 'deleting' at 6 does not, and goes on to markOne, where the
        // version comparison turns it down.
        if (state == QLatin1String("deleting") && version == o.item.version + 1) {
            precheckDeleting(o);
        } else if (state == QLatin1String("deleted")) {
            // The bytes are already gone. If the locator is still the one the plan recorded, the
            // goal is reached and the item counts as released with its planned bytes, whoever
            // deleted it; otherwise the plan described another content.
            const QString digest = KivsContentLedger(m_config, m_db).artifactLocatorDigest(o.item.artifactId);
            if (!digest.isEmpty() && digest == o.item.locatorDigest) {
                o.status = Outcome::Released;
            } else {
                o.status = Outcome::Stale;
                o.error = QStringLiteral("artifact_unavailable_since_plan");
            }
        } else {
            anyEvaluate = true;
        }
    }
    return anyEvaluate;
}

void PlanExecution::precheckDeleting(ExecutionOutcome &o) const
{
    QString e;
    // Carries the version the plan recorded, not the raised one the marked row holds now.
    const KivsReclaimExpectation expect{o.item.version, o.item.type, o.item.locatorDigest};
    // Three results: false is an error of the reclaim, true with an eligible record a release,
    // true without one a refusal that classify sorts into stale or protected. `marked` stays
    // false, so recordPage updates the item but not the artifact.
    if (!KivsContentReclaim(m_config, m_db).reclaimArtifact(o.item.artifactId, QString(), &o.record, &e, m_tenantId,
                                                            expect)) {
        o.status = Outcome::Failed;
        o.error = e;
    } else if (o.record.eligible) {
        o.status = Outcome::Released;
    } else {
        o.status = classify(o.record);
        o.error = o.record.protectedReasons.join(QLatin1Char(','));
    }
}

PlanExecution::Step PlanExecution::markForDeletion(QList<ExecutionOutcome> &outcomes) const
{
    // The marks must be on disk before any byte goes: a crash after the deletion must find them.
    // The synchronous level can only change outside a transaction.
    const KivsDurableCommitScope durable(m_db);
    QString e;
    // Each return from here on leaves the transaction closed before `durable` goes out of scope,
    // which the synchronous level needs in order to be changed back.
    if (!beginImmediateWithRetry(m_db, &e))
        return fail(QStringLiteral("cleanup_plan_delete_mark_begin_failed:%1").arg(e));
    for (ExecutionOutcome &o : outcomes) {
        if (o.status != Outcome::Evaluate)
            continue;
        // One database error undoes the marks of the whole page. No bytes have been touched yet,
        // so its items simply stay 'pending'.
        if (!markOne(o, &e))
            return failRolledBack(QStringLiteral("cleanup_plan_delete_mark_failed:%1").arg(e));
    }
    if (!commit(m_db, &e))
        return fail(QStringLiteral("cleanup_plan_delete_mark_commit_failed:%1").arg(e));
    return Step::Continue;
}

bool PlanExecution::markOne(ExecutionOutcome &o, QString *dbErr) const
{
    // Evaluated again under the write lock: no other connection can change the database between
    // this check and the UPDATE below.
    KivsArtifactEligibility rec = KivsContentReclaim(m_config, m_db).evaluateArtifact(o.item.artifactId);
    if (rec.artifactVersion != o.item.version)
        notEligible(&rec, "artifact_version_changed_since_plan");
    if (rec.artifactType != o.item.type)
        notEligible(&rec, "artifact_type_changed_since_plan");
    const QString digest = KivsContentLedger(m_config, m_db).artifactLocatorDigest(o.item.artifactId);
    // Without a digest the artifact cannot be shown to be the planned one, so the item is refused
    // instead of compared.
    if (digest.isEmpty())
        notEligible(&rec, "artifact_locator_unavailable_since_plan");
    else if (digest != o.item.locatorDigest)
        notEligible(&rec, "artifact_locator_changed_since_plan");
    rec.protectedReasons.removeDuplicates();
    if (!rec.eligible) {
        o.status = classify(rec);
        o.error = rec.protectedReasons.join(QLatin1Char(','));
        o.record = rec;
        return true;
    }
    // Repeats the version, state and tenant conditions in the statement itself, so the mark
    // succeeds only on the row that was just checked. Raising the version makes older copies of
    // the row's facts fail their own version test.
    CachedSql mark(m_db,
                   "UPDATE content_artifact SET state='deleting', version=version + 1, updated_at=? WHERE "
                   "id=? AND version=? AND state<>'deleted' AND tenant_id=?",
             {kivsNowSecs(), o.item.artifactId, o.item.version, m_tenantId});
    if (!mark.ok()) {
        *dbErr = mark.error();
        return false;
    }
    if (mark.rows() == 1) {
        o.status = Outcome::Deleting;
        o.marked = true;
    } else {
        // No row matched: the item is stale whatever other reasons the record holds, so the status
        // is set directly, without classify.
        notEligible(&rec, "artifact_changed_during_revalidation");
        o.status = Outcome::Stale;
        o.error = QStringLiteral("artifact_changed_during_revalidation");
    }
    o.record = rec;
    return true;
}

void PlanExecution::deleteMarkedBytes(QList<ExecutionOutcome> &outcomes) const
{
    const KivsContentReclaim reclaim(m_config, m_db);
    for (ExecutionOutcome &o : outcomes) {
        // Items settled earlier must be passed over: their bytes are either handled already or not
        // to be touched. `marked` implies a committed mark, since a failed commit ends the page
        // before this step.
        if (!o.marked)
            continue;
        QString e;
        if (reclaim.deleteArtifactBytes(o.record, &e)) {
            o.status = Outcome::Released;
        } else {
            // A failure settles this item alone and the loop goes on; finishArtifact later moves
            // the artifact to 'failed' with this error.
            o.status = Outcome::Failed;
            o.error = e;
        }
    }
}

bool PlanExecution::finishArtifact(const ExecutionOutcome &o, qint64 now) const
{
    const bool released = o.status == Outcome::Released;
    // Both statements take four values in matching order: the first is the deletion time or the
    // error text, then the update time, the id and the version set by the mark. Changing the
    // placeholders of one means changing the other. A failed artifact keeps its recorded size.
    CachedSql finish(m_db,
                     released ? "UPDATE content_artifact SET state='deleted', physical_size=0, deleted_at=?, "
                                "updated_at=?, version=version + 1, error_code=NULL WHERE id=? AND "
                                "state='deleting' AND version=?"
                              : "UPDATE content_artifact SET state='failed', error_code=?, version=version + 1, "
                                "updated_at=? WHERE id=? AND state='deleting' AND version=?",
               {released ? QVariant(now) : QVariant(o.error), now, o.item.artifactId, o.item.version + 1});
    if (!finish.ok()) {
        failRolledBack(QStringLiteral("cleanup_plan_artifact_finish_failed:%1").arg(finish.error()));
        return false;
    }
    // The marked row was changed by someone else since the mark. The page's whole record is
    // dropped rather than overwriting that change, and its items stay 'pending'.
    if (finish.rows() != 1) {
        failRolledBack(QStringLiteral("cleanup_plan_artifact_finish_conflict"));
        return false;
    }
    return true;
}

PlanExecution::Step PlanExecution::recordPage(const QList<ExecutionOutcome> &outcomes) const
{
    QString e;
    if (!beginImmediateWithRetry(m_db, &e))
        return fail(QStringLiteral("cleanup_plan_execute_progress_begin_failed:%1").arg(e));
    const qint64 now = kivsNowSecs();
    // The plan's totals grow by what this page settled, in the same transaction as its items, so
    // they stay the counts of its items without counting every item of the plan again per page.
    qint64 released = 0, releasedBytes = 0, stale = 0, failed = 0;
    for (const ExecutionOutcome &o : outcomes) {
        // Comes before the item update because the mark has to be closed even if another run has
        // settled the item in the meantime.
        if (o.marked && !finishArtifact(o, now))
            return Step::Fail;
        CachedSql item(m_db,
                       "UPDATE maintenance_cleanup_plan_item SET execution_status=?, execution_error=?, "
                       "updated_at=? WHERE id=? AND execution_status='pending'",
                 {outcomeText(o.status), kivsSqlNullIfEmpty(o.error), now, o.item.itemId});
        if (!item.ok())
            return failRolledBack(QStringLiteral("cleanup_plan_item_update_failed:%1").arg(item.error()));
        if (item.rows() <= 0)
            continue; // settled by another run already, and counted by it
        // Protected items get their status but raise no counter. A page of 10 with 7 released, 2
        // stale and 1 protected adds 7 and 2, while the cursor passes all 10.
        if (o.status == Outcome::Released) {
            ++released;
            releasedBytes += o.item.candidateBytes;
        } else if (o.status == Outcome::Stale) {
            ++stale;
        } else if (o.status == Outcome::Failed) {
            ++failed;
        }
    }
    // last() is valid because loadPage never hands on an empty page, and it holds the highest id
    // because the page was read in id order.
    CachedSql progress(m_db,
                       "UPDATE maintenance_cleanup_plan SET execution_cursor_item_id=?, "
                       "released_count=released_count + ?, released_bytes=released_bytes + ?, "
                       "stale_count=stale_count + ?, failed_count=failed_count + ?, updated_at=? "
                       "WHERE plan_id=? AND state='executing'",
                       {outcomes.last().item.itemId, released, releasedBytes, stale, failed, now, m_planId});
    if (!progress.ok())
        return failRolledBack(QStringLiteral("cleanup_plan_execute_progress_failed:%1").arg(progress.error()));
    if (!commit(m_db, &e))
        return fail(QStringLiteral("cleanup_plan_execute_progress_commit_failed:%1").arg(e));
    return Step::Continue;
}

} // namespace

QJsonObject KivsContentCleanup::executeCleanupPlan(const QString &planIdText, int pageSize, int pageCount,
                                                   const QString & /*actor*/, qint64 tenantId,
                                                   const QString &corpIdText, QString *err) const
{
    // Held for the whole call, status read included. It is declared first so that it is released
    // last.
    QMutexLocker serial(&cleanupExecutionMutex());
    const QString planId = planIdText.trimmed();
    const QString corpId = corpIdText.trimmed();
    // To readCleanupPlanStatus an empty id means the newest plan; releasing bytes requires a plan
    // named explicitly.
    if (planId.isEmpty()) {
        kivsSetErr(err, QStringLiteral("cleanup_plan_id_required"));
        return {};
    }
    // Values out of range are corrected, not refused: 0 becomes 1 and 5000 becomes 100. One call
    // thus settles at most 500 items.
    pageSize = clampPages(pageSize, 1, 100);
    pageCount = clampPages(pageCount, 1, 5);
    PlanExecution run(m_config, m_db, planId, tenantId, corpId, err);
    PlanExecution::Step step = run.start();
    // With 250 eligible items and pages of 100, three pages settle them and a fourth load finds
    // nothing and finishes the plan. A call limited to 3 pages therefore leaves it 'executing'
    // until the next call.
    for (int page = 0; page < pageCount && step == PlanExecution::Step::Continue; ++page)
        step = run.runPage(pageSize);
    return run.answer(step);
}
