// The request readers and value checks the retention service's operations share. They read only
// their arguments and never fail: a value they cannot use becomes the default, or false.
#pragma once
#include <QJsonObject>
#include <QString>
#include <QUrlQuery>

namespace kivs_retention {

// A string trimmed; a number's integer part in decimal; else the default, unchanged.
QString reqString(const QJsonObject &body, const QString &key, const QString &def);
// A whole 32-bit number, or a trimmed decimal string within 32 bits; else the default.
int reqInt(const QJsonObject &body, const QString &key, int def);
// A number's integer part when 0 <= number < 2^63 (negative numbers give the default), or a
// trimmed decimal string within 64 bits (negative values accepted); else the default.
qint64 reqInt64(const QJsonObject &body, const QString &key, qint64 def);
// A bool; a whole non-zero 32-bit number is true, every other number false; "true"/"1"/"yes" and
// "false"/"0"/"no" in any case, trimmed; else the default.
bool reqBool(const QJsonObject &body, const QString &key, bool def);
// The first query item named `key`, fully percent-decoded ("+" stays "+"), trimmed; empty when
// absent.
QString queryValue(const QUrlQuery &query, const QString &key);

// "system", "transfer", "alert"; "*" only when `wildcardAllowed`. Exact, case-sensitive.
bool validAuditCategory(const QString &value, bool wildcardAllowed);
// "info", "warning", "error", "critical" or "*".
bool validAuditSeverity(const QString &value);
// "normal", "sensitive", "restricted" or "*".
bool validAuditSensitivity(const QString &value);

} // namespace kivs_retention
