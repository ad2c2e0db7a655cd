// KivsScanRecordStore: the antivirus scan records. Every scan attempt of a target (a task file, a
// library file or an approval material) is one row of antivirus_scan_record, which this store
// alone writes: claimed as "pending" under a lease owned by this process, moved to "scanning",
// renewed while the clamd client (kivs_clamav.h) streams, and finished once with the normalised
// result. A terminal row is never written again; each new attempt is a new row (attempt_no + 1,
// previous_scan_id pointing at the latest earlier attempt). Build one per request, worker tick or
// job from the configuration and the unit of work's own connection.
//
// A scan under a lease, as the scans of task files and approval attachments run it
// (KivsAntivirusScans, kivs_antivirus_scans.h):
//
//     KivsScanRecordStore records(config, db);
//     KivsClamAvProvider clamav(config.antivirus);
//     QString engine, signatures; qint64 databaseDate = 0;
//     const bool evidence = clamav.queryVersion(&engine, &signatures, &databaseDate);
//     KivsAntivirusScanResult requested;  // empty status: claimed as pending
//     requested.engineVersion = engine; ...
//     qint64 scanId = 0;
//     if (!records.claimScan(target, requested, &scanId, &err) || !records.markScanScanning(scanId, &err))
//         ... refuse (for example "antivirus_scan_active_attempt": another live attempt)
//     KivsAntivirusScanResult r = clamav.scanFile(path, [&] { return records.renewScanLease(scanId, &err); });
//     r.engineVersion = engine; ...
//     kivsantivirus::requireVersionEvidence(&r, evidence, engine, signatures, databaseDate);
//     records.finishScan(scanId, r, &err, &r);   // r now holds the stored verdict
//
// A result computed beforehand (a reuse, a refusal, a skip) is stored in one call with recordScan.
// Verdicts are stored as kivs_antivirus.h describes (version evidence, terminal conflicts).
//
// The content SHA-256 is stored in lower case. Leases: the owner is this node's nodeId joined with
// a per-process instance id, and the row carries the process's boot identity; a lease lasts at
// least 300 s, only its owner can move the attempt, and the next claim of the same target closes
// an ended lease ("virus_scan_lease_expired"), as a restarted server does at once with the
// attempts of its own earlier process.
// Nothing here retries on a busy database and nothing takes a process lock.
#pragma once
#include "antivirus/kivs_antivirus.h"
#include "base/kivs_ids.h"

#include <functional>

class KivsScanRecordStore {
public:
    KivsScanRecordStore(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsScanRecordStore(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // Inserts a new pending attempt for the target (expiring ended leases of the target first) in
    // its own savepoint, so it nests in a caller's transaction. On success `scanId` receives the
    // new id and `claimed` the requested result after normalisation and the conflict check (not
    // the pending row). Errors:
    // "antivirus_scan_active_attempt" (a live attempt for the same content and fingerprint),
    // "antivirus_scan_claim_savepoint_failed:", "antivirus_scan_lease_expire_failed:",
    // "antivirus_scan_previous_lookup_failed:", "antivirus_scan_record_failed:",
    // "antivirus_scan_claim_release_failed:" (each with the database text); a failed claim leaves
    // no row.
    bool claimScan(const KivsScanTarget &target, const KivsAntivirusScanResult &requested, qint64 *scanId,
                   QString *err, KivsAntivirusScanResult *claimed = nullptr) const;
    // pending -> scanning, by the lease owner while the lease lasts. Errors: "antivirus_scan_bad_id",
    // "antivirus_scan_claim_failed:<db text>", "antivirus_scan_lease_lost".
    bool markScanScanning(qint64 scanId, QString *err) const;
    // Moves the lease end to now + lease length; an ended lease is never renewed. The clamd client's
    // progress callback calls this. Errors: "antivirus_scan_bad_id",
    // "antivirus_scan_lease_renew_failed:<db text>", "antivirus_scan_lease_lost".
    bool renewScanLease(qint64 scanId, QString *err) const;
    // Removes an attempt that is still pending or scanning under this process's lease, for bytes
    // that turned out not to be the content it was claimed for (they get no record at all, as if
    // never scanned). Errors: "antivirus_scan_bad_id", "antivirus_scan_withdraw_failed:<db text>",
    // "antivirus_scan_lease_lost".
    bool withdrawScan(qint64 scanId, QString *err) const;
    // Writes the terminal result (normalised, conflict-checked) while the lease lasts; `finished`
    // (may be `result` itself) receives the result as stored. Errors: "antivirus_scan_bad_id",
    // "antivirus_scan_identity_lookup_failed[:<db text>]", "antivirus_scan_finish_failed:<db text>",
    // "antivirus_scan_lease_lost" (the row stays for the next claim to expire).
    bool finishScan(qint64 scanId, const KivsAntivirusScanResult &result, QString *err,
                    KivsAntivirusScanResult *finished = nullptr) const;
    // The newest clean verdict on the key's content under its conditions (its node and daemon
    // versions), which every task file scan asks for before it streams a file: the digest is
    // compared as stored and the statement names idx_antivirus_scan_verdict (without statistics
    // the planner would walk the status index for the ordering); prepared once per connection.
    // False when there is none (or the read failed).
    bool findCleanVerdict(const KivsCleanVerdictKey &key, KivsCleanVerdict *verdict) const;
    // At start-up: the attempts this node's earlier process left pending or scanning (another
    // boot identity, or none) end at once as their lease ending would end them
    // ("virus_scan_lease_expired"), so their files are scanned again without waiting out the
    // lease. The number ended, -1 on failure ("antivirus_scan_takeover_failed:<db>").
    int endEarlierProcessAttempts(QString *err) const;
    // At an ordered stop, once no worker of this process runs any more: the attempts this process
    // left pending or scanning (its boot identity) end alike. The number ended, -1 on failure.
    int endThisProcessAttempts(QString *err) const;
    // Claim, mark and finish in one call for a result computed beforehand; the failing step's
    // error. `recorded` receives the finished result.
    bool recordScan(const KivsScanTarget &target, const KivsAntivirusScanResult &result, QString *err,
                    KivsAntivirusScanResult *recorded = nullptr) const;

    // This process's lease owner id and the lease length of this configuration, in seconds.
    QString leaseOwnerId() const;
    qint64 leaseSeconds() const;
    // Unix seconds; tests move it past lease ends.
    void setClock(std::function<qint64()> nowSeconds) { m_now = std::move(nowSeconds); }

private:
    qint64 now() const;
    int endOpenAttempts(KivsBootWork work, QString *err) const;
    // Steps shared by claim and finish: canonical status, default reasons, public and safe
    // reasons, admin reason, scan mode, fingerprint and executor.
    KivsAntivirusScanResult normalized(const KivsAntivirusScanResult &result) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
    std::function<qint64()> m_now;
};
