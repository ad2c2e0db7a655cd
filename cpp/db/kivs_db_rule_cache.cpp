#include "db/kivs_db_rule_cache.h"

#include "base/kivs_error.h"
#include "db/kivs_db.h"
#include "db/kivs_db_raw.h"
#include "db/kivs_db_thread.h"

#include <QSqlError>
#include <QVariant>

#include <sqlite3.h>

namespace {

// The tables whose rows the request path keeps in memory.
const char *const kRuleTables[] = {"account_policy", "access_policy", "rate_limit_policy", "tenant_corp"};

} // namespace

QStringList kivsRuleVersionStatements()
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

bool kivsEnsureRuleVersionSchema(QSqlDatabase db, QString *err)
{
    for (const QString &sql : kivsRuleVersionStatements()) {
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
    // A request looks rules up several times (account policy, access rules, rate limits), and
    // each read of the version is a statement with a read transaction of its own. Within one unit
    // of work the version read first is taken again while the database has not changed since on
    // this connection's view (the pager's data version counts every change, by this connection or
    // by another once this connection has seen it). Each request is a unit of its own, so a
    // change still takes effect on the very next request; outside a unit, and inside a
    // transaction that has begun writing, the version is always read.
    struct Seen {
        sqlite3 *handle = nullptr;
        QString connection;
        quint64 unit = 0;
        unsigned dataVersion = 0;
        qint64 version = 0;
    };
    thread_local Seen seen;
    const quint64 unit = kivsThreadDbUnitEpoch();
    sqlite3 *handle = unit ? kivsSqliteHandle(db) : nullptr;
    unsigned dataVersion = 0;
    const bool trackable = handle && sqlite3_txn_state(handle, "main") != SQLITE_TXN_WRITE
        && sqlite3_file_control(handle, "main", SQLITE_FCNTL_DATA_VERSION, &dataVersion) == SQLITE_OK;
    if (trackable && seen.unit == unit && seen.handle == handle && seen.dataVersion == dataVersion
        && seen.connection == db.connectionName()) {
        *version = seen.version;
        return true;
    }
    KivsRawStatement q(db, "SELECT version FROM rule_version WHERE id=1");
    if (!q.next())
        return false;
    *version = q.int64(0);
    // The data version taken before the read: a change the read itself noticed makes the next
    // lookup read again.
    if (trackable)
        seen = Seen{handle, db.connectionName(), unit, dataVersion, *version};
    return true;
}
