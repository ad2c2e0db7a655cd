/*
 * Chooses the text that stands for a recipient by trying its fields in a fixed order and taking
 * the first usable one. The JSON summary overload runs each array element through the single-part
 * function and hands the list to the joining overload, so both ways in share one fallback and one
 * separator.
 */
#include "approval/kivs_recipient_text.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>

QString receiverAddressText(const QString &dstType, const QString &dstAddress, const QString &username,
                            const QString &dstNode)
{
    if (!dstAddress.isEmpty())
        return dstAddress;
    // Both values go into one arg call, so a "%2" inside a user name stays literal. "li" on "n2"
    // gives "li@n2".
    if (dstType == QLatin1String("user") && !username.isEmpty() && !dstNode.isEmpty())
        return QStringLiteral("%1@%2").arg(username, dstNode);
    return username;
}

QString recipientSummaryPart(const QString &displayText, const QString &dstAddress, const QString &username)
{
    QString text = displayText.trimmed();
    if (text.isEmpty())
        text = dstAddress.trimmed();
    if (text.isEmpty())
        text = username.trimmed();
    return text;
}

QString recipientSummaryText(const QStringList &parts)
{
    return parts.join(QStringLiteral("、"));
}

QString recipientSummaryText(const QJsonArray &recipients)
{
    QStringList parts;
    for (const QJsonValue &v : recipients) {
        const QJsonObject r = v.toObject();
        // A missing or non-string field reads as an empty string and passes on to the next one.
        parts.append(recipientSummaryPart(r.value(QStringLiteral("displayText")).toString(),
                                          r.value(QStringLiteral("dstAddress")).toString(),
                                          r.value(QStringLiteral("username")).toString()));
    }
    return recipientSummaryText(parts);
}
