// The one setter of the failure outputs. Operations report failure as values: an error code (lower
// snake case, optional ":" detail) and an HTTP status, each through a pointer the caller may leave
// null. Every layer fills them through these.
#pragma once
#include <QJsonObject>
#include <QString>

inline void kivsSetErr(QString *err, const QString &text)
{
    if (err)
        *err = text;
}

inline void kivsSetStatus(int *status, int code)
{
    if (status)
        *status = code;
}

// Both outputs of a failed operation, and false for an operation that answers whether it succeeded.
inline bool kivsFailed(QString *err, int *status, const QString &code, int httpStatus)
{
    kivsSetErr(err, code);
    kivsSetStatus(status, httpStatus);
    return false;
}

// Both outputs of a failed operation, and the empty answer a failed JSON operation returns.
inline QJsonObject kivsFail(QString *err, int *status, const QString &code, int httpStatus)
{
    kivsSetErr(err, code);
    kivsSetStatus(status, httpStatus);
    return QJsonObject();
}

// The code of an error text without its detail: the text before its first ":".
inline QString kivsBareErrorCode(const QString &error)
{
    const qsizetype colon = error.indexOf(QLatin1Char(':'));
    return colon < 0 ? error : error.left(colon);
}
