/*
 * Every antivirus status and internal reason code is turned into a fixed set of texts by exact
 * string comparison, and whatever is not recognised falls to an error or an empty reason, never to
 * a pass. A raw status goes through canonicalStatus first, and publicReasonFor then picks the
 * reason a user may see. safeUserReason chains these two, while publicAccessReason filters a
 * reason code without looking at a status. The only shared state is constant sets built on first
 * use.
 */
#include "antivirus/kivs_antivirus_vocabulary.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_http.h"

namespace kivsantivirus {

const QSet<QString> &canonicalStatuses()
{
    static const QSet<QString> statuses{QStringLiteral("pending"),     QStringLiteral("scanning"),
                                        QStringLiteral("clean"),       QStringLiteral("infected"),
                                        QStringLiteral("unavailable"), QStringLiteral("timeout"),
                                        QStringLiteral("error"),       QStringLiteral("skipped")};
    return statuses;
}

// The three aliases are not members of the canonical set, so without their own tests they would
// all end as "error". For example " Disabled " is cleaned to "disabled" and returned as "skipped".
QString canonicalStatus(const QString &status)
{
    const QString s = status.trimmed().toLower();
    if (s == QLatin1String("service_unavailable"))
        return QStringLiteral("unavailable");
    if (s == QLatin1String("history_unscanned"))
        return QStringLiteral("error");
    if (s == QLatin1String("disabled"))
        return QStringLiteral("skipped");
    if (canonicalStatuses().contains(s))
        return s;
    return QStringLiteral("error");
}

// Nothing is trimmed or folded here: "CLEAN" gives "virus_scan_error", and so do the unfinished
// "pending" and "scanning".
QString terminalStatusReason(const QString &status)
{
    if (status == QLatin1String("clean"))
        return QStringLiteral("virus_scan_clean");
    if (status == QLatin1String("infected"))
        return QStringLiteral("virus_signature_detected");
    if (status == QLatin1String("timeout"))
        return QStringLiteral("virus_scan_timeout");
    if (status == QLatin1String("unavailable") || status == QLatin1String("service_unavailable"))
        return QStringLiteral("virus_scan_service_unavailable");
    if (status == QLatin1String("history_unscanned"))
        return QStringLiteral("history_unscanned");
    if (status == QLatin1String("skipped"))
        return QStringLiteral("virus_scan_skipped");
    return QStringLiteral("virus_scan_error");
}

QString publicReasonFor(const QString &status, const QString &reasonCode)
{
    // Tested before the status because canonicalStatus has already folded this case into "error";
    // only the reason code still tells it apart.
    if (reasonCode == QLatin1String("history_unscanned"))
        return QStringLiteral("history_unscanned");
    if (status == QLatin1String("infected"))
        return QStringLiteral("virus_scan_blocked");
    if (status == QLatin1String("clean"))
        return QStringLiteral("virus_scan_clean");
    if (status == QLatin1String("skipped"))
        return QStringLiteral("virus_scan_skipped");
    if (status == QLatin1String("timeout"))
        return QStringLiteral("virus_scan_timeout");
    if (status == QLatin1String("unavailable"))
        return QStringLiteral("virus_scan_service_unavailable");
    // The one internal code let through under "error"; any other, such as "clamav_bad_response",
    // is hidden behind the general text below.
    if (status == QLatin1String("error") && reasonCode == QLatin1String("virus_scan_pre_scan_content_unavailable"))
        return reasonCode;
    return QStringLiteral("virus_scan_error");
}

int scanRefusalHttpStatus(const QString &status)
{
    return status == QLatin1String("infected") ? 403 : 409;
}

QString compactJson(const QJsonObject &object)
{
    return kivsCompactJsonText(object);
}

} // namespace kivsantivirus

QString KivsAntivirusService::safeUserReason(const QString &status, const QString &reasonCode)
{
    return kivsantivirus::publicReasonFor(kivsantivirus::canonicalStatus(status), reasonCode);
}

// A code outside the set yields a null string, so scanner details such as "clamav_connect_failed"
// do not reach the viewer, and neither does "virus_scan_clean".
QString KivsAntivirusService::publicAccessReason(const QString &reasonCode)
{
    static const QSet<QString> passed{QStringLiteral("virus_scan_unavailable"),
                                      QStringLiteral("virus_scan_blocked"),
                                      QStringLiteral("virus_scan_timeout"),
                                      QStringLiteral("virus_scan_service_unavailable"),
                                      QStringLiteral("virus_scan_error"),
                                      QStringLiteral("virus_scan_pre_scan_content_unavailable"),
                                      QStringLiteral("history_unscanned")};
    if (reasonCode == QLatin1String("virus_signature_detected"))
        return QStringLiteral("virus_scan_blocked");
    return passed.contains(reasonCode) ? reasonCode : QString();
}
