// The request readers of the policy service, shared by its source files. Several keys may name
// one value ("permissionMode", "permission_mode", "mode"); they are tried in order.
#pragma once
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <initializer_list>

namespace kivs_file_policy {

// The first non-empty text of the keys (read as kivsReqString reads them), else `def`.
QString reqStringAny(const QJsonObject &request, std::initializer_list<const char *> keys, const QString &def = {});
// A whole 32-bit number ends the search (a number that is not one gives `def`); a text holding a
// 32-bit integer gives it, any other text moves on to the next key.
int reqIntAny(const QJsonObject &request, std::initializer_list<const char *> keys, int def);
// A bool, a number (true when whole and non-zero) or one of the words "true"/"1"/"yes"/"enabled"
// and "false"/"0"/"no"/"disabled" decides; other values move on; `def` when no key decides.
bool reqBoolAny(const QJsonObject &request, std::initializer_list<const char *> keys, bool def = false);
// The string elements of an array, trimmed, without empty ones; empty for anything else.
QStringList stringArray(const QJsonValue &value);
// Unix seconds: a whole number (above 9999999999 read as milliseconds), else a local time text or
// ISO 8601; 0 when empty or unreadable.
qint64 parseTime(const QString &text);
// The policy id of a request: "policyId" when it holds a string or a number, else "id".
QString requestPolicyId(const QJsonObject &request);

} // namespace kivs_file_policy
