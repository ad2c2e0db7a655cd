// The "user.operation" record of a declared route that carries an action key: what the user
// attempted, on which target, and how it ended. Written by the body-route dispatch after the
// operation and by the request gate for each refusal of such a route.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_http.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// One attempt at a route as its record tells it: who asked, on which path, from where, with what
// request, and how it ended.
struct KivsUserOperation {
    AuthUser user;
    QString path;
    QString clientAddress;
    QString requestIdentity;
    QJsonObject request;
    QJsonObject response;
    // The response as compact JSON, when the operation wrote it as bytes: read into `response`
    // (when that is empty) only once a record is to be written, so routes without one never
    // parse it.
    QByteArray responseJson;
    int httpStatus = 200;
    QString errorText;

    // The actor, path, client address and request identity of one request; the caller adds the rest.
    static KivsUserOperation of(const AuthUser &user, const KivsHttpRequestMeta &meta);
};

// Writes the record of a declared route: looks the path up in the API declaration table and
// writes nothing (true) for an undeclared route or one without an action key. False only when
// the audit writer failed; `err` then holds its code.
bool kivsWriteDeclaredUserOperation(const KivsConfig &config, QSqlDatabase db, const KivsUserOperation &operation,
                                    QString *err = nullptr);

// Writes the record for a route with the given action key and action target fields (the two
// texts of its declaration row). An empty action key writes nothing and returns true. False only
// when the audit writer failed; `err` then holds its code.
bool kivsWriteUserOperationRecord(const KivsConfig &config, QSqlDatabase db, const QString &actionKey,
                                  const QString &actionTargetFields, const KivsUserOperation &operation,
                                  QString *err = nullptr);

// The member at a dotted path ("selection.userIds"); null when an intermediate is no object.
QJsonValue dottedValue(const QJsonObject &object, const QString &path);

// The texts of a value that identify a target: trimmed strings, whole numbers, and the values of
// arrays flattened, de-duplicated and sorted.
QStringList stableValues(const QJsonValue &value);

// The fingerprint of the target named by the action target fields, or empty when no field gave a
// value: SHA-256 hex over "<actionKey>|<field>=<values>|...".
QString kivsUserOperationTargetFingerprint(const QString &actionKey, const QString &actionTargetFields,
                                           const QJsonObject &request, const QJsonObject &response);
