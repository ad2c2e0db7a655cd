// Helpers shared by the translation units of the content ledger; not for other callers.
#pragma once

#include "base/kivs_error.h"
#include "base/kivs_time.h"
#include "db/kivs_db_sql.h"
#include "db/kivs_db_statement.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantList>

namespace kivscontent {

// A ledger identifier: the prefix ("CO", "CA", "CR", "CL", "INV") and the 32 upper-case hex
// digits of a fresh random UUID.
inline QString newLedgerId(const char *prefix)
{
    return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

// The ledger stores absent locators and keys as '': a null QString binds as the empty text, only
// these (or QVariant()) bind SQL NULL.
inline QVariant nullIfEmpty(const QString &text) { return kivsSqlNullIfEmpty(text); }
inline QVariant nullIfNotPositive(qint64 v) { return kivsSqlNullIfNotPositive(v); }

using Sql = KivsSql;
// The statements run once per artifact by the passes over many artifacts (evaluation, locators,
// the release steps): compiled once per connection and kept with it. Their texts are built from
// constants only.
using CachedSql = KivsCachedSql;

// The answer of a book statement: the rows it changed, or -1 with the database's text in `dbErr`.
template <class Query>
qint64 changedRows(const Query &q, QString *dbErr)
{
    if (!q.ok()) {
        kivsSetErr(dbErr, q.error());
        return -1;
    }
    return q.rows();
}

} // namespace kivscontent
