// The one vocabulary of every antivirus outcome: the eight canonical scan statuses and the pure
// mappings from a status and an internal reason code to the reason that is recorded, the reason a
// signed-in user may see and the reason a public viewer may see. No I/O.
//
// Canonical statuses: "pending" (claimed, not started), "scanning" (running under a lease),
// "clean", "infected", "unavailable" (scanner not reachable), "timeout", "error" (failed, or
// the verdict was withdrawn), "skipped" (the antivirus stage did not apply).
//
// The user-safe and public mappings are KivsAntivirusService::safeUserReason and
// KivsAntivirusService::publicAccessReason (kivs_antivirus.h).
#pragma once
#include <QJsonObject>
#include <QSet>
#include <QString>

namespace kivsantivirus {

const QSet<QString> &canonicalStatuses();
// Trimmed and lower-cased: "service_unavailable" -> "unavailable", "history_unscanned" -> "error",
// "disabled" -> "skipped", a canonical status stays, anything else (empty text too) -> "error".
QString canonicalStatus(const QString &status);
// The reason recorded for a finished scan that carries none (exact, case-sensitive):
// "clean" -> "virus_scan_clean", "infected" -> "virus_signature_detected", "timeout" ->
// "virus_scan_timeout", "unavailable"/"service_unavailable" -> "virus_scan_service_unavailable",
// "history_unscanned" -> "history_unscanned", "skipped" -> "virus_scan_skipped", else
// "virus_scan_error".
QString terminalStatusReason(const QString &status);
// The public reason of a canonical status and a reason code (exact comparisons).
QString publicReasonFor(const QString &status, const QString &reasonCode);
// The HTTP status that refuses content whose scan ended in `status` (canonical): 403 for
// "infected", 409 for every other status that is not a pass.
int scanRefusalHttpStatus(const QString &status);
// Compact JSON text, keys in ascending order, as details are stored.
QString compactJson(const QJsonObject &object);

} // namespace kivsantivirus
