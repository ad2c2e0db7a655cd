// How the module health check has the antivirus daemon scan its two fixed samples. The clamd
// client lives in the antivirus layer above this one (antivirus/kivs_clamav_sample_scanner.h
// implements this); the server makes that implementation at start-up and hands it to the module
// service through the route rows, so the call goes up the layers only through this interface.
#pragma once
#include "base/kivs_config.h"

#include <QByteArray>
#include <QString>

class KivsAntivirusSampleScanner {
public:
    virtual ~KivsAntivirusSampleScanner() = default;

    // Scans `bytes` from memory through the daemon of the antivirus section, without a progress
    // callback (each exchange bounded by the section's timeoutMs), and answers the outcome status:
    // "clean", "infected", "error", "timeout" or "service_unavailable". `fileName` is only reported.
    virtual QString scanSample(const AntivirusConfig &config, const QByteArray &bytes,
                               const QString &fileName) const = 0;
};
