/*
 * Turns one attempt at a route into an audit event and hands it to the audit service. The path
 * leads to a declaration row, whose action key decides whether a record is written and whose
 * target fields name the request or response members that identify the target. Those members are
 * reduced to stable texts and hashed, so equal targets under one action give equal fingerprints.
 * The HTTP status alone sets the severity and the outcome.
 */
#include "audit/kivs_audit_user_operation.h"

#include "audit/kivs_audit.h"
#include "base/kivs_drogon_api_declarations.h"

#include <QCryptographicHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <cmath>

namespace {

// Appends to `out` and calls itself for nested arrays, so [1,[2,"x"]] gives 1, 2, x. Booleans,
// nulls, objects and blank strings add nothing.
void collectStable(const QJsonValue &value, QStringList *out)
{
    if (value.isString()) {
        const QString text = value.toString().trimmed();
        if (!text.isEmpty())
            out->append(text);
    } else if (value.isDouble()) {
        const double d = value.toDouble();
        // The bound lies just under 2^63 (about 9.223e18), so the cast to qint64 below stays in
        // range. 5.0 is written as "5"; a fraction such as 1.5 becomes "0".
        const bool whole = std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18;
        out->append(whole ? QString::number(static_cast<qint64>(d)) : QStringLiteral("0"));
    } else if (value.isArray()) {
        const QJsonArray array = value.toArray();
        for (const QJsonValue &element : array)
            collectStable(element, out);
    }
}

} // namespace

// Empty segments are skipped, so "a..b" reads like "a.b". A missing last member comes back
// undefined rather than null; stableValues gives no text for either.
QJsonValue dottedValue(const QJsonObject &object, const QString &path)
{
    const QStringList segments = path.split(QLatin1Char('.'), Qt::SkipEmptyParts);
    QJsonValue current(object);
    for (const QString &segment : segments) {
        if (!current.isObject())
            return QJsonValue(QJsonValue::Null);
        current = current.toObject().value(segment);
    }
    return current;
}

QStringList stableValues(const QJsonValue &value)
{
    QStringList out;
    collectStable(value, &out);
    // Makes the result independent of the order and repetition of a selection: ["b","a","b"] and
    // ["a","b"] both give a, b. Numbers are sorted as text too, so "10" comes before "9".
    if (value.isArray()) {
        out.removeDuplicates();
        std::sort(out.begin(), out.end()); // plain code-unit order, case-sensitive
    }
    return out;
}

// Fields keep their declared order, so reordering them in a declaration changes the fingerprint.
// With key "k", fields "ids,name" and a request holding only ids [7,3], the hashed text is
// "k|ids=3,7".
QString kivsUserOperationTargetFingerprint(const QString &actionKey, const QString &actionTargetFields,
                                           const QJsonObject &request, const QJsonObject &response)
{
    QStringList items;
    const QStringList fields = actionTargetFields.split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString &raw : fields) {
        const QString field = raw.trimmed();
        QStringList values = stableValues(dottedValue(request, field));
        // The response is a fallback for a target the request does not name, such as an id that
        // appears first in the answer.
        if (values.isEmpty())
            values = stableValues(dottedValue(response, field));
        if (values.isEmpty())
            continue;
        items << field + QLatin1Char('=') + values.join(QLatin1Char(','));
    }
    // Without this, attempts that name no target would share a hash of the action key alone and
    // look like one target.
    if (items.isEmpty())
        return QString();
    const QString text = actionKey + QLatin1Char('|') + items.join(QLatin1Char('|'));
    return QString::fromLatin1(QCryptographicHash::hash(text.toUtf8(), QCryptographicHash::Sha256).toHex());
}

KivsUserOperation KivsUserOperation::of(const AuthUser &user, const KivsHttpRequestMeta &meta)
{
    KivsUserOperation operation;
    operation.user = user;
    operation.path = meta.path;
    operation.clientAddress = meta.sourceIp;
    operation.requestIdentity = meta.requestIdentity;
    return operation;
}

bool kivsWriteUserOperationRecord(const KivsConfig &config, QSqlDatabase db, const QString &actionKey,
                                  const QString &actionTargetFields, const KivsUserOperation &operation,
                                  QString *err)
{
    if (err)
        err->clear();
    if (actionKey.trimmed().isEmpty())
        return true;

    const AuthUser &user = operation.user;
    const int httpStatus = operation.httpStatus;
    AuditEvent event;
    event.eventType = QStringLiteral("user.operation");
    // The category decides where the record can be found: the system audit search accepts no
    // category but "system", so records under these three prefixes stay out of it.
    const bool transfer = actionKey.startsWith(QLatin1String("transfer.")) || actionKey.startsWith(QLatin1String("file."))
        || actionKey.startsWith(QLatin1String("archive."));
    event.eventCategory = transfer ? QStringLiteral("transfer") : QStringLiteral("system");
    event.actionKey = actionKey;
    // An answer written as bytes is read here, where a record is certain to be written.
    const QJsonObject response = operation.response.isEmpty() && !operation.responseJson.isEmpty()
        ? QJsonDocument::fromJson(operation.responseJson).object()
        : operation.response;
    event.targetFingerprint =
        kivsUserOperationTargetFingerprint(actionKey, actionTargetFields, operation.request, response);
    event.requestIdentity = operation.requestIdentity;
    event.severity = httpStatus < 400 ? QStringLiteral("info") : QStringLiteral("warning");
    event.corpId = user.corpId;
    event.tenantId = user.tenantId;
    event.userId = user.userId;
    event.username = user.username;
    event.nodeId = config.nodeId;
    event.sourceIp = operation.clientAddress;
    // 200 gives "success", 403 "denied" and 500 "failed".
    event.status = httpStatus < 400 ? QStringLiteral("success")
        : httpStatus < 500          ? QStringLiteral("denied")
                                    : QStringLiteral("failed");
    // Keeps the code and drops the detail behind the first colon: "audit_query_failed:disk error"
    // is stored as "audit_query_failed".
    const qsizetype colon = operation.errorText.indexOf(QLatin1Char(':'));
    event.errorCode = colon < 0 ? operation.errorText : operation.errorText.left(colon);
    if (event.errorCode.isNull())
        event.errorCode = QStringLiteral(""); // stored as empty text, not NULL
    event.details = QJsonObject{{QStringLiteral("path"), operation.path}, {QStringLiteral("httpStatus"), httpStatus}};
    return KivsAuditService(config, db).writeAuditEvent(event, err);
}

bool kivsWriteDeclaredUserOperation(const KivsConfig &config, QSqlDatabase db, const KivsUserOperation &operation,
                                    QString *err)
{
    if (err)
        err->clear();
    const KivsDrogonApiDeclaration *row = kivsDrogonApiDeclarationForPath(operation.path);
    // The row holds C strings, so the key is tested both for a null pointer and for empty text.
    // Null target fields become an empty string below, which leaves the fingerprint empty.
    if (!row || !row->actionKey || !*row->actionKey)
        return true;
    return kivsWriteUserOperationRecord(config, db, QString::fromUtf8(row->actionKey),
                                        row->actionTargetFields ? QString::fromUtf8(row->actionTargetFields) : QString(),
                                        operation, err);
}
