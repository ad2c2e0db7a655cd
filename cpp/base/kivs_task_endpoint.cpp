#include "base/kivs_task_endpoint.h"

QString endpointText(const QString &username, const QString &node)
{
    return !username.isEmpty() && !node.isEmpty() ? QStringLiteral("%1@%2").arg(username, node) : username;
}

QString receiverAddress(const QString &dstType, const QString &explicitAddress, const QString &username,
                        const QString &node)
{
    if (!explicitAddress.isEmpty())
        return explicitAddress;
    if (dstType != QLatin1String("user"))
        return username;
    return endpointText(username, node);
}

QString receiverParty(const QString &dstType, const QString &dstAddress, const QString &node)
{
    if (dstType == QLatin1String("user")) {
        if (!node.isEmpty())
            return node;
        const qsizetype at = dstAddress.lastIndexOf(QLatin1Char('@'));
        if (at > 0 && at + 1 < dstAddress.size())
            return dstAddress.mid(at + 1);
        return QStringLiteral("localSystem");
    }
    if (dstType == QLatin1String("email"))
        return QStringLiteral("email");
    if (dstType == QLatin1String("objectStorage") || dstType == QLatin1String("object_storage"))
        return QStringLiteral("objectStorage");
    if (dstType == QLatin1String("netdisk") || dstType == QLatin1String("net_disk"))
        return QStringLiteral("netdisk");
    return dstType;
}

void addEndpointFilter(QStringList *conditions, QVariantList *binds, const QString &userColumn,
                       const QString &nodeColumn, const QString &value)
{
    const qsizetype at = value.lastIndexOf(QLatin1Char('@'));
    if (at > 0 && at + 1 < value.size()) {
        conditions->append(QStringLiteral("(%1=? AND %2=?)").arg(userColumn, nodeColumn));
        binds->append(value.left(at));
        binds->append(value.mid(at + 1));
    } else {
        conditions->append(QStringLiteral("%1=?").arg(userColumn));
        binds->append(value);
    }
}
