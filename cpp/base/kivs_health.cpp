/*
 * Answers with two fixed strings and consults no other state.
 */
#include "base/kivs_health.h"

QJsonObject kivsLivenessData()
{
    return QJsonObject{{QStringLiteral("status"), QStringLiteral("ok")},
                       {QStringLiteral("protocol"), QStringLiteral("kiv-liveness-v2")}};
}
