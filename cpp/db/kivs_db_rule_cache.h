// Rules the request path reads on nearly every request (account policies, access rules, rate-limit
// rules) are kept in memory per database and key (a tenant, a corp), so a request does not read and
// compile them again. Every write to their tables (account_policy, access_policy,
// rate_limit_policy, tenant_corp) raises the one number in the rule_version row, through triggers,
// so every writer counts: this process, another process, a shell. A kept value is used only while
// the database's version is still the one it was read at; a change therefore takes effect on the
// very next request, on every connection.
//
// The caches are per thread (the values hold compiled patterns and time zones, which are not made
// for use by several threads at once); each thread reads a changed rule set once.
#pragma once
#include "db/kivs_db_sqlite.h"

#include <QHash>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

#include <memory>

// The database's rule version; false when it cannot be read (a database without the row), in
// which case nothing is kept and every lookup reads the tables.
bool kivsReadRuleVersion(QSqlDatabase db, qint64 *version);
// The rule version row and the triggers that raise it, as the fresh schema's guards install them.
QStringList kivsRuleVersionStatements();
// Installs them on a database that may predate them, inside the caller's transaction.
bool kivsEnsureRuleVersionSchema(QSqlDatabase db, QString *err);

template <class Value>
class KivsRuleCache {
public:
    static constexpr int kMaxEntries = 4096;

    // The value for `key` in the database behind `db`: the kept one when it was read at the current
    // rule version, else what `load(Value *, QString *err)` reads (null, with `err`, when it fails).
    // A value read inside a transaction that has begun writing is returned but not kept: the
    // transaction may have changed the rules and may still roll back. One read in a read-only
    // transaction is kept: the version and the rules come from the same snapshot.
    template <class Load>
    std::shared_ptr<const Value> get(QSqlDatabase db, const QString &key, Load &&load, QString *err)
    {
        // The version is read before the rules: a change committed between the two reads leaves a
        // value newer than its version, which the next lookup reads again.
        qint64 version = 0;
        const bool versioned = kivsReadRuleVersion(db, &version);
        const QString slot = db.databaseName() + QLatin1Char('\n') + key;
        if (versioned) {
            const auto it = m_entries.constFind(slot);
            if (it != m_entries.constEnd() && it->version == version)
                return it->value;
        }
        auto value = std::make_shared<Value>();
        if (!load(value.get(), err))
            return nullptr;
        if (versioned && !kivsSqliteInWriteTransaction(db)) {
            if (m_entries.size() >= kMaxEntries)
                m_entries.clear();
            m_entries.insert(slot, Entry{version, value});
        }
        return value;
    }

    void clear() { m_entries.clear(); }

private:
    struct Entry {
        qint64 version = 0;
        std::shared_ptr<const Value> value;
    };
    QHash<QString, Entry> m_entries;
};
