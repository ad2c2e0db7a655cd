// The scan status and reason vocabulary.
#include "antivirus/kivs_antivirus.h"

#include <gtest/gtest.h>

using namespace kivsantivirus;

namespace {

// Pins down the words used for scan statuses and reasons, with tables of inputs and expected
// outputs. `canonicalStatus` trims, ignores case, maps old names to current ones and turns
// anything unknown or empty into "error". The functions that turn a status into a reason differ in
// whether they accept such loose spellings, so the same input can give different answers. A change
// to one table usually has to be weighed against the others, because stored rows and replies to
// users share these words.
TEST(ScanVocabulary, CanonicalStatus)
{
    const struct {
        const char *in;
        const char *out;
    } cases[] = {{"  CLEAN ", "clean"},         {"Service_Unavailable", "unavailable"},
                 {"disabled", "skipped"},       {"DISABLED", "skipped"},
                 {"history_unscanned", "error"}, {"", "error"},
                 {"weird", "error"},            {"scanning", "scanning"},
                 {"pending", "pending"},        {"timeout", "timeout"},
                 {"infected", "infected"},      {"unavailable", "unavailable"}};
    for (const auto &c : cases)
        EXPECT_EQ(canonicalStatus(QLatin1String(c.in)), QLatin1String(c.out)) << c.in;
    // The eight distinct values in the right-hand column above. A new status has to be added to
    // the set and to this count.
    EXPECT_EQ(canonicalStatuses().size(), 8);
}

TEST(ScanVocabulary, TerminalReasonIsCaseSensitive)
{
    // Here the status must match exactly: "Clean" and " clean" both fall back to
    // "virus_scan_error", though `canonicalStatus` would accept them. "history_unscanned" has its
    // own reason here, while `canonicalStatus` turns it into "error", so the order in which the
    // two are applied matters.
    const struct {
        const char *status;
        const char *reason;
    } cases[] = {{"clean", "virus_scan_clean"},
                 {"Clean", "virus_scan_error"},
                 {"infected", "virus_signature_detected"},
                 {"timeout", "virus_scan_timeout"},
                 {"unavailable", "virus_scan_service_unavailable"},
                 {"service_unavailable", "virus_scan_service_unavailable"},
                 {"history_unscanned", "history_unscanned"},
                 {"skipped", "virus_scan_skipped"},
                 {" clean", "virus_scan_error"},
                 {"error", "virus_scan_error"}};
    for (const auto &c : cases)
        EXPECT_EQ(terminalStatusReason(QLatin1String(c.status)), QLatin1String(c.reason)) << c.status;
}

TEST(ScanVocabulary, PublicAndUserSafeReasons)
{
    // The two functions differ for statuses that are not in canonical form. "Disabled" gives
    // "virus_scan_error" as the public reason, but "virus_scan_skipped" for the user, since only
    // the second normalises the status first. The reason "history_unscanned" wins even over an
    // infected status, and the pre-scan reason passes through under "error", while a technical one
    // such as "clamav_bad_response" is hidden.
    const struct {
        const char *status;
        const char *reason;
        const char *publicReason;  // publicReasonFor
        const char *userReason;    // safeUserReason
    } cases[] = {
        {"infected", "history_unscanned", "history_unscanned", "history_unscanned"},
        {"infected", "virus_signature_detected", "virus_scan_blocked", "virus_scan_blocked"},
        {"clean", "x", "virus_scan_clean", "virus_scan_clean"},
        {"skipped", "x", "virus_scan_skipped", "virus_scan_skipped"},
        {"timeout", "x", "virus_scan_timeout", "virus_scan_timeout"},
        {"unavailable", "x", "virus_scan_service_unavailable", "virus_scan_service_unavailable"},
        {"service_unavailable", "x", "virus_scan_error", "virus_scan_service_unavailable"},
        {"Disabled", "x", "virus_scan_error", "virus_scan_skipped"},
        {"history_unscanned", "x", "virus_scan_error", "virus_scan_error"},
        {"error", "virus_scan_pre_scan_content_unavailable", "virus_scan_pre_scan_content_unavailable",
         "virus_scan_pre_scan_content_unavailable"},
        {"error", "clamav_bad_response", "virus_scan_error", "virus_scan_error"},
        {"pending", "x", "virus_scan_error", "virus_scan_error"},
        {"scanning", "x", "virus_scan_error", "virus_scan_error"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(publicReasonFor(QLatin1String(c.status), QLatin1String(c.reason)), QLatin1String(c.publicReason))
            << c.status << "/" << c.reason;
        EXPECT_EQ(KivsAntivirusService::safeUserReason(QLatin1String(c.status), QLatin1String(c.reason)),
                  QLatin1String(c.userReason))
            << c.status << "/" << c.reason;
    }
}

TEST(ScanVocabulary, PublicAccessReason)
{
    // Works from the reason alone and matches it exactly. Clean, skipped, unknown and upper case
    // reasons give an empty string, and a detection is reported only as "virus_scan_blocked".
    const struct {
        const char *in;
        const char *out;
    } cases[] = {{"virus_signature_detected", "virus_scan_blocked"},
                 {"virus_scan_blocked", "virus_scan_blocked"},
                 {"virus_scan_unavailable", "virus_scan_unavailable"},
                 {"virus_scan_timeout", "virus_scan_timeout"},
                 {"virus_scan_service_unavailable", "virus_scan_service_unavailable"},
                 {"virus_scan_error", "virus_scan_error"},
                 {"virus_scan_pre_scan_content_unavailable", "virus_scan_pre_scan_content_unavailable"},
                 {"history_unscanned", "history_unscanned"},
                 {"virus_scan_clean", ""},
                 {"virus_scan_skipped", ""},
                 {"VIRUS_SCAN_ERROR", ""},
                 {"", ""}};
    for (const auto &c : cases)
        EXPECT_EQ(KivsAntivirusService::publicAccessReason(QLatin1String(c.in)), QLatin1String(c.out)) << c.in;
}

TEST(ScanVocabulary, RefusalStatusIs403OnlyForInfected)
{
    EXPECT_EQ(scanRefusalHttpStatus(QStringLiteral("infected")), 403);
    // Clean and skipped also give 409, so the number does not say whether access is refused; the
    // caller has to decide that beforehand.
    for (const char *s : {"error", "timeout", "unavailable", "pending", "scanning", "skipped", "clean"})
        EXPECT_EQ(scanRefusalHttpStatus(QLatin1String(s)), 409) << s;
}

} // namespace
