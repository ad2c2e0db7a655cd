#include "db/kivs_db_audit_search.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <iterator>

namespace {

// More trigrams narrow the candidates little once a few dozen are there, and a long text would
// make a long expression; any subset still finds every row the text is in.
constexpr qsizetype kMaxTrigrams = 24;

const char *const kTriggerNames[] = {"trg_audit_event_fts_ins", "trg_audit_event_fts_del", "trg_audit_event_fts_upd"};

// "a, b, ..." or, with a prefix, "NEW.a, NEW.b, ...".
QString columnList(const char *prefix = "")
{
    QStringList out;
    for (const char *c : kKivsAuditKeywordColumns)
        out << QLatin1String(prefix) + QLatin1String(c);
    return out.join(QStringLiteral(", "));
}

QStringList triggerStatements()
{
    const QString columns = columnList();
    const QString add = QStringLiteral("INSERT INTO audit_event_fts(rowid, %1) VALUES(NEW.id, %2);")
                            .arg(columns, columnList("NEW."));
    const QString remove = QStringLiteral("INSERT INTO audit_event_fts(audit_event_fts, rowid, %1) "
                                          "VALUES('delete', OLD.id, %2);")
                               .arg(columns, columnList("OLD."));
    return {QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 AFTER INSERT ON audit_event BEGIN %2 END")
                .arg(QLatin1String(kTriggerNames[0]), add),
            QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 AFTER DELETE ON audit_event BEGIN %2 END")
                .arg(QLatin1String(kTriggerNames[1]), remove),
            QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 AFTER UPDATE OF %2 ON audit_event BEGIN %3 %4 END")
                .arg(QLatin1String(kTriggerNames[2]), columns, remove, add)};
}

bool run(QSqlDatabase db, const QString &sql, QString *err)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    kivsSetErr(err, QStringLiteral("audit_search_schema_failed:%1").arg(q.lastError().text()));
    return false;
}

// How many of the keyword index's table and triggers exist.
bool countExisting(QSqlDatabase db, int *count, QString *err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE (type='table' AND name='audit_event_fts') OR "
                             "(type='trigger' AND name IN (?, ?, ?))"));
    for (const char *name : kTriggerNames)
        q.addBindValue(QLatin1String(name));
    if (!q.exec() || !q.next()) {
        kivsSetErr(err, QStringLiteral("audit_search_schema_failed:%1").arg(q.lastError().text()));
        return false;
    }
    *count = q.value(0).toInt();
    return true;
}

bool ensureInTransaction(QSqlDatabase db, QString *err)
{
    // The user-name and task-id filters are substrings: these indexes hold the column beside the
    // page order, so a filter too short for the keyword index is tested on the index alone.
    if (!run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_username_time ON "
                                "audit_event(tenant_id, event_category, username, created_at, id)"), err)
        || !run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_task_time ON "
                                   "audit_event(tenant_id, event_category, task_id, created_at, id)"), err))
        return false;
    int existing = 0;
    if (!countExisting(db, &existing, err))
        return false;
    if (existing == 1 + int(std::size(kTriggerNames)))
        return true;
    // detail=none keeps no positions (a fifth of the size with them), columnsize=0 no lengths:
    // the search only asks which rows hold all trigrams, and checks the rest with LIKE.
    if (!run(db, QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS audit_event_fts USING fts5(%1, "
                                "content='audit_event', content_rowid='id', tokenize='trigram', detail='none', "
                                "columnsize=0)").arg(columnList()), err))
        return false;
    for (const QString &sql : triggerStatements()) {
        if (!run(db, sql, err))
            return false;
    }
    // A table or trigger that was missing means rows the index has not seen: read them all once.
    QElapsedTimer timer;
    timer.start();
    if (!run(db, QStringLiteral("INSERT INTO audit_event_fts(audit_event_fts) VALUES('rebuild')"), err))
        return false;
    if (timer.elapsed() > 1000)
        qInfo("audit keyword index filled from the existing records in %.1f s", timer.elapsed() / 1000.0);
    return true;
}

} // namespace

bool kivsEnsureAuditSearchSchema(QSqlDatabase db, QString *err, bool ownTransaction)
{
    if (ownTransaction && !kivsBeginWriteTransaction(db, err, QStringLiteral("audit_search_schema_begin_failed"), 1))
        return false;
    if (!ensureInTransaction(db, err)) {
        if (ownTransaction)
            db.rollback();
        return false;
    }
    return !ownTransaction || kivsCommitOrRollback(db, err, QStringLiteral("audit_search_schema_commit_failed"));
}

QString kivsAuditTrigramMatch(const QStringList &texts)
{
    QStringList trigrams;
    QSet<QString> seen;
    for (const QString &text : texts) {
        // The tokenizer counts characters, not UTF-16 units; a NUL would end the expression early.
        const QList<uint> chars = text.toUcs4();
        if (chars.size() < 3 || chars.contains(0u))
            continue;
        QStringList own;
        for (qsizetype i = 0; i + 3 <= chars.size(); ++i) {
            const QString t = QString::fromUcs4(reinterpret_cast<const char32_t *>(chars.constData() + i), 3);
            if (!seen.contains(t)) {
                seen.insert(t);
                own << t;
            }
        }
        // Spread the ones kept over the whole text, both ends included.
        if (own.size() > kMaxTrigrams) {
            QStringList kept;
            for (qsizetype k = 0; k < kMaxTrigrams; ++k)
                kept << own.at(k * (own.size() - 1) / (kMaxTrigrams - 1));
            own = kept;
        }
        trigrams << own;
    }
    QStringList terms;
    for (QString t : std::as_const(trigrams)) {
        // An FTS5 string: double quotes inside are doubled; everything else stands for itself.
        t.replace(QLatin1Char('"'), QStringLiteral("\"\""));
        terms << QLatin1Char('"') + t + QLatin1Char('"');
    }
    return terms.join(QStringLiteral(" AND "));
}
