// KivsClamAvProvider: the system's only antivirus scanner client. It streams content to a ClamAV
// daemon (clamd) with INSTREAM over a local stream socket or TCP, classifies the answer, and asks
// for the engine and signature-database versions with VERSION. Every outcome, refusals and
// transport failures included, is one KivsAntivirusScanResult; nothing throws.
//
// Build one per use from the configuration's antivirus section. Each scan and each version query
// opens, uses and closes its own connection on the calling thread and blocks it: up to
// `timeoutMs` for the connection, for every write and for the first answer bytes. Content is
// streamed one chunk (4096..1048576 bytes, `streamChunkBytes` clamped) at a time.
//
//     KivsClamAvProvider clamav(config.antivirus);
//     QString engine, signatures; qint64 databaseDate = 0;
//     const bool evidence = clamav.queryVersion(&engine, &signatures, &databaseDate);
//     KivsAntivirusScanResult r = clamav.scanFile(path, [&] { return service.renewScanLease(id, &err); });
//
// The progress callback is the lease check: it runs five times per scan (forced) and once per 30 s
// of streaming; returning false stops the scan at once with "antivirus_scan_lease_lost".
//
// Outcome statuses written here: "clean", "infected", "error", "timeout", "service_unavailable";
// the scan record store (KivsAntivirusService) turns them into their canonical form. Content over
// `maxFileBytes` is refused before any connection ("virus_scan_size_limit"); mode "bypass" never
// yields a clean result ("virus_scan_bypassed").
#pragma once
#include "base/kivs_config.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>

class QIODevice;

// The outcome of one scan or one recorded scan attempt; a plain value.
struct KivsAntivirusScanResult {
    QString status;            // "clean", "infected", "error", "timeout", "service_unavailable", ...
    QString provider = QStringLiteral("clamav");
    QString scanMode;          // the transport mode the scan used
    QString signature;         // infected outcomes only
    QString reasonCode;        // machine reason
    QString safeUserReason;    // user-safe reason of (status, reasonCode)
    QString publicReasonCode;  // filled by the record store
    QString adminReasonCode;   // reason shown to administrators
    QString engineVersion;     // version evidence from queryVersion, filled in by the caller
    QString signatureVersion;
    qint64 signatureDatabaseUpdatedAt = 0;  // Unix seconds; 0 when no date was read
    QString policyFingerprint;
    QString executorProcessId;
    QString actorType = QStringLiteral("system");
    QString actorId;
    qint64 reusedFromScanId = 0;
    QJsonObject details;       // provider evidence, stored as the record's details
};

class KivsClamAvProvider {
public:
    // Called between blocks, never during a wait; false stops the scan.
    using ProgressCallback = std::function<bool()>;

    explicit KivsClamAvProvider(const AntivirusConfig &config);

    // Scans a file on disk (its size is checked against maxFileBytes before connecting).
    KivsAntivirusScanResult scanFile(const QString &path, const ProgressCallback &progress = {}) const;
    // Scans `size` bytes read from `device` as scanFile scans a file (the same refusals before
    // any connection); `name` is only reported.
    KivsAntivirusScanResult scanStream(QIODevice *device, qint64 size, const QString &name,
                                       const ProgressCallback &progress = {}) const;
    // Scans an in-memory buffer; `fileName` is only reported.
    KivsAntivirusScanResult scanBytes(const QByteArray &bytes, const QString &fileName,
                                      const ProgressCallback &progress = {}) const;
    // The INSTREAM exchange itself: reads exactly `size` bytes from `device`.
    KivsAntivirusScanResult scanDevice(QIODevice *device, qint64 size, const QString &fileName,
                                       const ProgressCallback &progress = {}) const;
    // Engine version ("1.4.6"), signature-database version and date (Unix seconds). True only when
    // all three were read; each part that was read is written, the others are left as they were.
    bool queryVersion(QString *engineVersion, QString *signatureVersion, qint64 *signatureDatabaseUpdatedAt) const;
    // The refusal record of configuration and transport refusals ("service_unavailable").
    KivsAntivirusScanResult unavailable(const QString &reasonCode) const;

private:
    AntivirusConfig m_config;
};

namespace kivsantivirus {

// A clamd answer with trailing NUL, LF and CR bytes dropped, decoded as UTF-8 and trimmed.
QString normalizedClamAvResponse(const QByteArray &reply);
// The signature name of an infected answer: the text after the first ":" without the trailing
// status word "FOUND" (or "OK"): "stream: Eicar-Test FOUND" -> "Eicar-Test". "OK" or "FOUND"
// inside the name stay.
QString clamAvSignatureName(const QString &normalizedReply);
// The database date of a VERSION answer ("Mon Dec 14 00:42:27 2026", local time, or RFC 2822);
// 0 when it cannot be read.
qint64 parseClamAvDatabaseTimestamp(const QString &text);
// The refusal of mode "bypass": status "error", "virus_scan_bypassed".
KivsAntivirusScanResult bypassedScanResult(qint64 size, const QString &fileName);

} // namespace kivsantivirus
