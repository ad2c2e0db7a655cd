// The module health check's sample scans through the real clamd client (see
// modules/kivs_antivirus_sample_scanner.h). Holds no state; one object serves every thread.
#pragma once
#include "antivirus/kivs_clamav.h"
#include "modules/kivs_antivirus_sample_scanner.h"

class KivsClamAvSampleScanner final : public KivsAntivirusSampleScanner {
public:
    QString scanSample(const AntivirusConfig &config, const QByteArray &bytes, const QString &fileName) const override
    {
        return KivsClamAvProvider(config).scanBytes(bytes, fileName).status;
    }
};
