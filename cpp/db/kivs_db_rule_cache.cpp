#include "db/kivs_db_rule_cache.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_statement.h"

#include <QSqlError>
#include <QVariant>

namespace {

// The tables whose rows the request path keeps in memory.
const char *const kRuleTables[] = {"account_policy", "access_policy", "rate_limit_policy", "tenant_corp"};

} // namespace

QStringList KivsDb::ruleVersionStatements()
{
    // The version starts at a random number, so a database created afresh at the same path never
    // matches what was kept from the one before it.
    QStringList out{
        QStringLiteral("CREATE TABLE IF NOT EXISTS rule_version (id INTEGER PRIMARY KEY CHECK (id = 1),"
                       " version INTEGER NOT NULL)"),
        QStringLiteral("INSERT OR IGNORE INTO rule_version(id, version) VALUES(1, abs(random() % 1000000000000))"),
    };
    const std::pair<const char *, const char *> events[] = {{"ins", "INSERT"}, {"upd", "UPDATE"}, {"del", "DELETE"}};
    for (const char *table : kRuleTables) {
        for (const auto &[suffix, event] : events) {
            out << QStringLiteral("CREATE TRIGGER IF NOT EXISTS trg_rule_version_%1_%2 AFTER %3 ON %1"
                                  " BEGIN UPDATE rule_version SET version=version+1 WHERE id=1; END")
                       .arg(QLatin1String(table), QLatin1String(suffix), QLatin1String(event));
        }
    }
    return out;
}

bool KivsDb::ensureRuleVersionSchema(QSqlDatabase db, QString *err)
{
    for (const QString &sql : ruleVersionStatements()) {
        QSqlQuery q(db);
        if (!q.exec(sql)) {
            kivsSetErr(err, QStringLiteral("rule_version_schema_failed:%1").arg(q.lastError().text()));
            return false;
        }
    }
    return true;
}

bool kivsReadRuleVersion(QSqlDatabase db, qint64 *version)
{
    KivsStatement q(db, "SELECT version FROM rule_version WHERE id=1");
    if (!q.prepared() || !q->exec() || !q->next())
        return false;
    *version = q->value(0).toLongLong();
    return true;
}
