/*
 * Maps each actor type to its text name and back; the parser compares with the naming function's
 * own results, so the switch holds the only spellings and a match is exact, case included.
 */
#include "base/kivs_auth_user.h"

QString kivsActorTypeName(KivsActorType type)
{
    switch (type) {
    case KivsActorType::Tenant:
        return QStringLiteral("tenant");
    case KivsActorType::Platform:
        return QStringLiteral("platform");
    case KivsActorType::Public:
        return QStringLiteral("public");
    }
    return QString();
}

std::optional<KivsActorType> kivsParseActorType(const QString &text)
{
    for (KivsActorType type : {KivsActorType::Tenant, KivsActorType::Platform, KivsActorType::Public}) {
        if (text == kivsActorTypeName(type))
            return type;
    }
    return std::nullopt;
}
