// Brings tables whose definition drifted from the fresh schema back to it. The migration steps
// of earlier versions added columns with ALTER TABLE, so a migrated table could lack the NOT NULL
// and defaults the fresh schema declares, keep an old column type (and with it the old affinity:
// numeric-looking text read back as a number), miss a UNIQUE constraint, or carry a foreign key
// the fresh schema dropped.
// Such a table is rebuilt the SQLite way: a new table from the fresh definition, every row copied,
// the old one dropped, the new one renamed, its indexes and triggers recreated. The comparison
// runs on every init, migrate and version check, so a database that reached the current version
// before this mend is mended too; a database already in shape costs only the comparison.
#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_schema.h"

#include <QRegularExpression>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <QVariant>

namespace {

const QString kNewTable = QStringLiteral("kivs_reshape_new");

QString quoted(const QString &name)
{
    QString q = name;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

// One column as the comparison sees it.
struct Column {
    QString name;
    QString type; // upper case
    bool notNull = false;
    QVariant dflt; // the default's SQL text, null when none
    int pk = 0;

    QString key() const
    {
        return QStringLiteral("%1|%2|%3|%4|%5")
            .arg(name, type, QString::number(notNull), dflt.isNull() ? QStringLiteral("<null>") : dflt.toString(),
                 QString::number(pk));
    }
};

struct Shape {
    QList<Column> columns; // in declaration order
    QStringList foreignKeys; // "parent|from|to|on_update|on_delete", sorted
    QStringList uniques; // the columns of each UNIQUE constraint, sorted

    QStringList columnKeys() const
    {
        QStringList out;
        for (const Column &c : columns)
            out << c.key();
        out.sort();
        return out;
    }
    QStringList names() const
    {
        QStringList out;
        for (const Column &c : columns)
            out << c.name;
        out.sort();
        return out;
    }
    bool operator==(const Shape &o) const
    {
        return columnKeys() == o.columnKeys() && foreignKeys == o.foreignKeys && uniques == o.uniques;
    }
};

// The shapes of all tables, read with one query per aspect (a query per table would cost more
// than the rest of the check together).
bool readShapes(QSqlDatabase db, QMap<QString, Shape> *shapes, QString *err)
{
    static const QString tables = QStringLiteral("FROM sqlite_master m JOIN %1 WHERE m.type='table' AND m.name NOT "
                                                 "LIKE 'sqlite_%' %2");
    QSqlQuery q(db);
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("SELECT m.name, p.name, upper(p.type), p.\"notnull\", p.dflt_value, p.pk ")
                + tables.arg(QStringLiteral("pragma_table_info(m.name) p"), QStringLiteral("ORDER BY m.name, p.cid")))) {
        kivsSetErr(err, QStringLiteral("schema_reshape_table_info_failed:%1").arg(q.lastError().text()));
        return false;
    }
    while (q.next())
        (*shapes)[q.value(0).toString()].columns << Column{q.value(1).toString(), q.value(2).toString(),
                                                           q.value(3).toInt() != 0, q.value(4), q.value(5).toInt()};
    QSqlQuery f(db);
    f.setForwardOnly(true);
    if (!f.exec(QStringLiteral("SELECT m.name, f.\"table\", f.\"from\", f.\"to\", f.on_update, f.on_delete ")
                + tables.arg(QStringLiteral("pragma_foreign_key_list(m.name) f"),
                             QStringLiteral("ORDER BY m.name, f.id, f.seq")))) {
        kivsSetErr(err, QStringLiteral("schema_reshape_foreign_keys_failed:%1").arg(f.lastError().text()));
        return false;
    }
    while (f.next()) {
        QStringList cells;
        for (int i = 1; i < 6; ++i)
            cells << (f.value(i).isNull() ? QStringLiteral("<null>") : f.value(i).toString());
        (*shapes)[f.value(0).toString()].foreignKeys << cells.join(QLatin1Char('|'));
    }
    QSqlQuery u(db);
    u.setForwardOnly(true);
    if (!u.exec(QStringLiteral("SELECT m.name, (SELECT group_concat(name, ',') FROM (SELECT name FROM "
                               "pragma_index_info(l.name) ORDER BY seqno)) ")
                + tables.arg(QStringLiteral("pragma_index_list(m.name) l"), QStringLiteral("AND l.origin='u'")))) {
        kivsSetErr(err, QStringLiteral("schema_reshape_unique_failed:%1").arg(u.lastError().text()));
        return false;
    }
    while (u.next())
        (*shapes)[u.value(0).toString()].uniques << u.value(1).toString();
    for (Shape &shape : *shapes) {
        shape.foreignKeys.sort();
        shape.uniques.sort();
    }
    return true;
}

bool exec(QSqlDatabase db, const QString &sql, const QString &code, QString *err)
{
    QSqlQuery q(db);
    if (q.exec(sql))
        return true;
    kivsSetErr(err, QStringLiteral("%1:%2").arg(code, q.lastError().text()));
    return false;
}

// A table to rebuild: its fresh CREATE statement and both shapes.
struct Rebuild {
    QString table;
    QString createSql;
    Shape fresh;
    Shape live;
};

// The copy of one column: a NULL where the fresh column is NOT NULL with a default takes that
// default (the value a fresh database would have stored); type changes follow the new column's
// affinity as the row is inserted.
// A job recorded before jobs carried an idempotency key gets one of its own, unique by its row.
QString copyExpression(const QString &table, const Column &fresh, const Column &live)
{
    const QString name = quoted(fresh.name);
    if (fresh.notNull && !live.notNull && !fresh.dflt.isNull())
        return QStringLiteral("COALESCE(%1, (%2))").arg(name, fresh.dflt.toString());
    if (fresh.notNull && !live.notNull && table == QLatin1String("backend_job")
        && fresh.name == QLatin1String("idempotency_key"))
        return QStringLiteral("COALESCE(%1, 'legacy:' || id)").arg(name);
    return name;
}

bool rebuildTable(QSqlDatabase db, const Rebuild &r, QString *err)
{
    const QString table = quoted(r.table);
    static const QRegularExpression head(QStringLiteral("^\\s*CREATE\\s+TABLE\\s+(IF\\s+NOT\\s+EXISTS\\s+)?(\"[^\"]+\"|[^\\s(]+)\\s*\\("),
                                         QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch m = head.match(r.createSql);
    if (!m.hasMatch()) {
        kivsSetErr(err, QStringLiteral("schema_reshape_definition_unreadable:%1").arg(r.table));
        return false;
    }
    const QString createNew = QStringLiteral("CREATE TABLE %1 (").arg(quoted(kNewTable)) + r.createSql.mid(m.capturedEnd());

    // Indexes and triggers of the table go with it on DROP; keep their statements to recreate.
    QStringList dependents;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT sql FROM sqlite_master WHERE tbl_name=? AND type IN ('index','trigger') "
                                 "AND sql IS NOT NULL ORDER BY type, name"));
        q.addBindValue(r.table);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("schema_reshape_dependents_failed:%1:%2").arg(r.table, q.lastError().text()));
            return false;
        }
        while (q.next())
            dependents << q.value(0).toString();
    }
    // The AUTOINCREMENT counter dies with the table; ids once handed out must not come back.
    QVariant sequence;
    {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("SELECT seq FROM sqlite_sequence WHERE name=?"));
        q.addBindValue(r.table);
        if (q.exec() && q.next())
            sequence = q.value(0);
    }

    QStringList names;
    QStringList exprs;
    for (const Column &f : r.fresh.columns) {
        Column live;
        for (const Column &l : r.live.columns) {
            if (l.name == f.name)
                live = l;
        }
        names << quoted(f.name);
        exprs << copyExpression(r.table, f, live);
    }
    const QString code = QStringLiteral("schema_reshape_failed:%1").arg(r.table);
    if (!exec(db, QStringLiteral("DROP TABLE IF EXISTS %1").arg(quoted(kNewTable)), code, err)
        || !exec(db, createNew, code, err)
        || !exec(db, QStringLiteral("INSERT INTO %1(%2) SELECT %3 FROM %4")
                         .arg(quoted(kNewTable), names.join(QStringLiteral(", ")), exprs.join(QStringLiteral(", ")), table),
                 code, err)
        || !exec(db, QStringLiteral("DROP TABLE %1").arg(table), code, err))
        return false;
    // The legacy rename touches nothing but the table itself: triggers and views elsewhere that
    // name the table keep naming it, and are not re-checked while it is briefly absent.
    if (!exec(db, QStringLiteral("PRAGMA legacy_alter_table=ON"), code, err))
        return false;
    const bool renamed = exec(db, QStringLiteral("ALTER TABLE %1 RENAME TO %2").arg(quoted(kNewTable), table), code, err);
    QString ignored;
    exec(db, QStringLiteral("PRAGMA legacy_alter_table=OFF"), code, &ignored);
    if (!renamed)
        return false;
    for (const QString &sql : dependents) {
        if (!exec(db, sql, code, err))
            return false;
    }
    if (!sequence.isNull()) {
        QSqlQuery q(db);
        q.prepare(QStringLiteral("UPDATE sqlite_sequence SET seq=MAX(seq, ?) WHERE name=?"));
        q.addBindValue(sequence);
        q.addBindValue(r.table);
        if (!q.exec()) {
            kivsSetErr(err, QStringLiteral("%1:%2").arg(code, q.lastError().text()));
            return false;
        }
        if (q.numRowsAffected() == 0) {
            QSqlQuery ins(db);
            ins.prepare(QStringLiteral("INSERT INTO sqlite_sequence(name, seq) VALUES(?, ?)"));
            ins.addBindValue(r.table);
            ins.addBindValue(sequence);
            if (!ins.exec()) {
                kivsSetErr(err, QStringLiteral("%1:%2").arg(code, ins.lastError().text()));
                return false;
            }
        }
    }
    // A foreign key the fresh definition adds must hold for the rows kept.
    QSqlQuery check(db);
    if (!check.exec(QStringLiteral("PRAGMA foreign_key_check(%1)").arg(table))) {
        kivsSetErr(err, QStringLiteral("%1:%2").arg(code, check.lastError().text()));
        return false;
    }
    if (check.next()) {
        kivsSetErr(err, QStringLiteral("schema_reshape_foreign_key_violation:%1:%2:%3")
                            .arg(r.table, check.value(1).toString(), check.value(2).toString()));
        return false;
    }
    return true;
}

} // namespace

bool kivsReshapeDriftedTables(QSqlDatabase db, QString *err)
{
    QStringList statements;
    if (!kivsReadSchemaStatements(&statements, nullptr, err))
        return false;

    // The fresh definitions, from the schema file run into a private in-memory database.
    QList<Rebuild> plan;
    const QString name = QStringLiteral("kivs-reshape-%1")
                             .arg(QString::fromLatin1(QUuid::createUuid().toByteArray(QUuid::Id128)));
    bool ok = true;
    {
        QSqlDatabase fresh = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
        fresh.setDatabaseName(QStringLiteral(":memory:"));
        if (!fresh.open()) {
            kivsSetErr(err, QStringLiteral("schema_reshape_open_failed:%1").arg(fresh.lastError().text()));
            ok = false;
        }
        for (const QString &s : statements) {
            if (!ok)
                break;
            if (s.startsWith(QLatin1String("CREATE TABLE"), Qt::CaseInsensitive))
                ok = exec(fresh, s, QStringLiteral("schema_reshape_fresh_failed"), err);
        }
        QList<QPair<QString, QString>> tables;
        if (ok) {
            QSqlQuery q(fresh);
            ok = q.exec(QStringLiteral("SELECT name, sql FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                       "'sqlite_%' ORDER BY name"));
            if (!ok)
                kivsSetErr(err, QStringLiteral("schema_reshape_fresh_failed:%1").arg(q.lastError().text()));
            while (ok && q.next())
                tables << qMakePair(q.value(0).toString(), q.value(1).toString());
        }
        QMap<QString, Shape> freshShapes;
        QMap<QString, Shape> liveShapes;
        ok = ok && readShapes(fresh, &freshShapes, err) && readShapes(db, &liveShapes, err);
        for (const auto &t : tables) {
            if (!ok)
                break;
            Rebuild r{t.first, t.second, freshShapes.value(t.first), liveShapes.value(t.first)};
            // A table the database lacks is the schema file's to create; one whose columns are
            // named differently is a change no copy can make safely, and is left as it is.
            if (!r.live.columns.isEmpty() && r.live.names() == r.fresh.names() && !(r.live == r.fresh))
                plan << r;
        }
        fresh.close();
    }
    QSqlDatabase::removeDatabase(name);
    if (!ok || plan.isEmpty())
        return ok;

    // Dropping a parent table with enforcement on would delete (or cascade to) its children's
    // rows; enforcement is off while the tables are exchanged, and checked per table instead.
    QSqlQuery fkq(db);
    if (!fkq.exec(QStringLiteral("PRAGMA foreign_keys")) || !fkq.next()) {
        kivsSetErr(err, QStringLiteral("schema_reshape_foreign_keys_query_failed:%1").arg(fkq.lastError().text()));
        return false;
    }
    const bool wasOn = fkq.value(0).toInt() != 0;
    fkq.finish();
    if (wasOn && !exec(db, QStringLiteral("PRAGMA foreign_keys=OFF"), QStringLiteral("schema_reshape_foreign_keys_failed"), err))
        return false;
    const auto restore = [&] {
        QString ignored;
        if (wasOn)
            exec(db, QStringLiteral("PRAGMA foreign_keys=ON"), QString(), &ignored);
    };
    if (!kivsBeginWriteTransaction(db, err, QStringLiteral("schema_reshape_begin_failed"), 1)) {
        restore();
        return false;
    }
    // A table whose rows cannot take the fresh definition (a NULL where no default can stand in,
    // a duplicate under a UNIQUE the old table lacked) stays as it is, whole: the server runs on
    // it as before, and the warning names what holds it back.
    for (const Rebuild &r : plan) {
        if (!exec(db, QStringLiteral("SAVEPOINT kivs_reshape"), QStringLiteral("schema_reshape_savepoint_failed"), err)) {
            db.rollback();
            restore();
            return false;
        }
        QString tableErr;
        if (!rebuildTable(db, r, &tableErr)) {
            qWarning("table %s keeps its older definition: %s", qUtf8Printable(r.table), qUtf8Printable(tableErr));
            if (!exec(db, QStringLiteral("ROLLBACK TO kivs_reshape"), QStringLiteral("schema_reshape_rollback_failed"), err)) {
                db.rollback();
                restore();
                return false;
            }
            QString ignored;
            exec(db, QStringLiteral("PRAGMA legacy_alter_table=OFF"), QString(), &ignored);
        }
        if (!exec(db, QStringLiteral("RELEASE kivs_reshape"), QStringLiteral("schema_reshape_release_failed"), err)) {
            db.rollback();
            restore();
            return false;
        }
    }
    const bool committed = kivsCommitOrRollback(db, err, QStringLiteral("schema_reshape_commit_failed"));
    restore();
    return committed;
}
