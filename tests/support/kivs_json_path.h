// Reading one member deep inside a JSON answer, for tests that check many members of one view.
#pragma once
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

namespace kivstest {

// The value at a path of object keys and array indexes ("steps/1/actorCandidates/0"); undefined
// when any step is missing.
inline QJsonValue jsonAt(QJsonValue v, const QString &path)
{
    for (const QString &step : path.split(QLatin1Char('/'))) {
        bool index = false;
        const int i = step.toInt(&index);
        if (index && v.isArray()) {
            const QJsonArray a = v.toArray();
            v = i < a.size() ? a.at(i) : QJsonValue(QJsonValue::Undefined);
        } else if (!index && v.isObject()) {
            v = v.toObject().value(step);
        } else {
            return QJsonValue(QJsonValue::Undefined);
        }
    }
    return v;
}

// A value's compact bytes (texts and numbers too), or "<absent>" for an undefined one.
inline QString jsonShown(const QJsonValue &v)
{
    if (v.isUndefined())
        return QStringLiteral("<absent>");
    const QString json = QString::fromUtf8(QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact));
    return json.mid(1, json.size() - 2);
}

} // namespace kivstest
