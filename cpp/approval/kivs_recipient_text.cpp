#include "approval/kivs_recipient_text.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

QString receiverAddressText(const QString &dstType, const QString &dstAddress, const QString &username,
                            const QString &dstNode)
{
    if (!dstAddress.isEmpty())
        return dstAddress;
    if (dstType == QLatin1String("user") && !username.isEmpty() && !dstNode.isEmpty())
        return QStringLiteral("%1@%2").arg(username, dstNode);
    return username;
}

QString recipientSummaryText(const QJsonArray &recipients)
{
    QStringList parts;
    for (const QJsonValue &v : recipients) {
        const QJsonObject r = v.toObject();
        QString text = r.value(QStringLiteral("displayText")).toString().trimmed();
        if (text.isEmpty())
            text = r.value(QStringLiteral("dstAddress")).toString().trimmed();
        if (text.isEmpty())
            text = r.value(QStringLiteral("username")).toString().trimmed();
        parts.append(text);
    }
    return parts.join(QStringLiteral("、"));
}
