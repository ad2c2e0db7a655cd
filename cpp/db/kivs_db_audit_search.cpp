#include "db/kivs_db_audit_search.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_bigram_tokenizer.h"

#include <QElapsedTimer>
#include <QSet>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>

#include <algorithm>
#include <iterator>

namespace {

// More trigrams narrow the candidates little once a few dozen are there, and a long text would
// make a long expression; any subset still finds every row the text is in.
constexpr qsizetype kMaxTrigrams = 24;

// The two keyword indexes: trigrams for texts of three characters or more, single characters and
// pairs for shorter ones. Each is kept by three triggers.
struct KeywordIndex {
    const char *table;
    const char *tokenizer;
    const char *triggers[3]; // after insert, delete and update
};
const KeywordIndex kIndexes[] = {
    {"audit_event_fts", "trigram", {"trg_audit_event_fts_ins", "trg_audit_event_fts_del", "trg_audit_event_fts_upd"}},
    {"audit_event_bigram", kKivsBigramTokenizer,
     {"trg_audit_event_bigram_ins", "trg_audit_event_bigram_del", "trg_audit_event_bigram_upd"}},
};

// "a, b, ..." or, with a prefix, "NEW.a, NEW.b, ...".
QString columnList(const char *prefix = "")
{
    QStringList out;
    for (const char *c : kKivsAuditKeywordColumns)
        out << QLatin1String(prefix) + QLatin1String(c);
    return out.join(QStringLiteral(", "));
}

QStringList triggerStatements(const KeywordIndex &index)
{
    const QString table = QLatin1String(index.table);
    const QString columns = columnList();
    const QString add = QStringLiteral("INSERT INTO %1(rowid, %2) VALUES(NEW.id, %3);")
                            .arg(table, columns, columnList("NEW."));
    const QString remove = QStringLiteral("INSERT INTO %1(%1, rowid, %2) VALUES('delete', OLD.id, %3);")
                               .arg(table, columns, columnList("OLD."));
    return {QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 AFTER INSERT ON audit_event BEGIN %2 END")
                .arg(QLatin1String(index.triggers[0]), add),
            QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 AFTER DELETE ON audit_event BEGIN %2 END")
                .arg(QLatin1String(index.triggers[1]), remove),
            QStringLiteral("CREATE TRIGGER IF NOT EXISTS %1 AFTER UPDATE OF %2 ON audit_event BEGIN %3 %4 END")
                .arg(QLatin1String(index.triggers[2]), columns, remove, add)};
}

bool run(QSqlDatabase db, const QString &sql, QString *err)
{
    return kivsSchemaExec(db, sql, QStringLiteral("audit_search_schema"), err);
}

// How many of a keyword index's table and triggers exist.
bool countExisting(QSqlDatabase db, const KeywordIndex &index, int *count, QString *err)
{
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT COUNT(*) FROM sqlite_master WHERE (type='table' AND name=?) OR "
                             "(type='trigger' AND name IN (?, ?, ?))"));
    q.addBindValue(QLatin1String(index.table));
    for (const char *name : index.triggers)
        q.addBindValue(QLatin1String(name));
    if (!q.exec() || !q.next()) {
        kivsSetErr(err, QStringLiteral("audit_search_schema_failed:%1").arg(q.lastError().text()));
        return false;
    }
    *count = q.value(0).toInt();
    return true;
}

bool ensureKeywordIndex(QSqlDatabase db, const KeywordIndex &index, QString *err)
{
    int existing = 0;
    if (!countExisting(db, index, &existing, err))
        return false;
    if (existing == 1 + int(std::size(index.triggers)))
        return true;
    // detail=none keeps no positions (a fifth of the size with them), columnsize=0 no lengths:
    // the search only asks which rows hold all terms, and checks the rest with LIKE.
    if (!run(db, QStringLiteral("CREATE VIRTUAL TABLE IF NOT EXISTS %1 USING fts5(%2, content='audit_event', "
                                "content_rowid='id', tokenize='%3', detail='none', columnsize=0)")
                     .arg(QLatin1String(index.table), columnList(), QLatin1String(index.tokenizer)),
             err))
        return false;
    for (const QString &sql : triggerStatements(index)) {
        if (!run(db, sql, err))
            return false;
    }
    // A table or trigger that was missing means rows the index has not seen: read them all once.
    QElapsedTimer timer;
    timer.start();
    if (!run(db, QStringLiteral("INSERT INTO %1(%1) VALUES('rebuild')").arg(QLatin1String(index.table)), err))
        return false;
    if (timer.elapsed() > 1000)
        qInfo("audit keyword index %s filled from the existing records in %.1f s", index.table,
              timer.elapsed() / 1000.0);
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
    // The event-type filter's index also holds the severity after the page order, which it leaves
    // as it is ((created_at, id) is unique): type and severity together are then counted and paged
    // on the index alone instead of reading the record of every event of the type.
    if (!run(db, QStringLiteral("CREATE INDEX IF NOT EXISTS idx_audit_event_type_time_severity ON "
                                "audit_event(tenant_id, event_category, event_type, created_at, id, severity)"), err)
        || !run(db, QStringLiteral("DROP INDEX IF EXISTS idx_audit_event_type_time"), err))
        return false;
    for (const KeywordIndex &index : kIndexes) {
        if (!ensureKeywordIndex(db, index, err))
            return false;
    }
    return true;
}

} // namespace

bool kivsEnsureAuditSearchSchema(QSqlDatabase db, QString *err, bool ownTransaction)
{
    return kivsRunSchemaWork(
        db, ownTransaction, QStringLiteral("audit_search_schema"), [&] { return ensureInTransaction(db, err); }, err);
}

namespace {

// An FTS5 string: double quotes inside are doubled; everything else stands for itself.
QString quoted(QString text)
{
    text.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + text + QLatin1Char('"');
}

} // namespace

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
    for (const QString &t : std::as_const(trigrams))
        terms << quoted(t);
    return terms.join(QStringLiteral(" AND "));
}

QString kivsAuditBigramMatch(const QString &text)
{
    // Characters, not UTF-16 units. The index holds no term with one of the characters its
    // tokenizer separates at, C0 and DEL (and a NUL would end the expression early): such a text
    // is left to the LIKE test. The other characters names refuse (C1, the separators of lines)
    // are terms like any other.
    const QList<uint> chars = text.toUcs4();
    if (chars.isEmpty() || chars.size() > 2
        || std::any_of(chars.cbegin(), chars.cend(), [](uint c) { return c < 0x20 || c == 0x7F; }))
        return QString();
    return quoted(text);
}
