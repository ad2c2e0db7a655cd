// Helpers shared by the translation units of KivsContentLifecycle; not for other callers.
#pragma once

#include "base/kivs_error.h"

#include <QDateTime>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QUuid>
#include <QVariant>
#include <QVariantList>

namespace kivscontent {

inline qint64 nowSeconds() { return QDateTime::currentSecsSinceEpoch(); }

// A ledger identifier: the prefix ("CO", "CA", "CR", "CL", "INV") and the 32 upper-case hex
// digits of a fresh random UUID.
inline QString newLedgerId(const char *prefix)
{
    return QLatin1String(prefix) + QUuid::createUuid().toString(QUuid::Id128).toUpper();
}

inline QVariant nullIfEmpty(const QString &text) { return text.isEmpty() ? QVariant() : QVariant(text); }
inline QVariant nullIfNotPositive(qint64 v) { return v > 0 ? QVariant(v) : QVariant(); }

// One bound statement on the service's connection: prepared, bound in order and executed. A null
// QString is bound as the empty text (the ledger stores absent locators and keys as ''); only an
// invalid QVariant (nullIfEmpty, nullIfNotPositive, QVariant()) binds SQL NULL.
class Sql {
public:
    Sql(QSqlDatabase db, const QString &sql, const QVariantList &binds = {})
        : m_q(db)
    {
        m_ok = m_q.prepare(sql);
        if (!m_ok)
            return;
        for (const QVariant &v : binds) {
            if (v.typeId() == QMetaType::QString && v.toString().isNull())
                m_q.addBindValue(QStringLiteral(""));
            else
                m_q.addBindValue(v);
        }
        m_ok = m_q.exec();
    }

    bool ok() const { return m_ok; }
    QString error() const { return m_q.lastError().text(); }
    int rows() const { return m_q.numRowsAffected(); }
    bool next() { return m_q.next(); }
    QVariant value(int i) const { return m_q.value(i); }
    QVariant lastInsertId() const { return m_q.lastInsertId(); }
    QSqlQuery &query() { return m_q; }

private:
    QSqlQuery m_q;
    bool m_ok = false;
};

} // namespace kivscontent
