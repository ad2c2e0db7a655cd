// KivsContentLeases: the pins that work and open downloads hold on content.
//
// Writes processing_lease and nothing else. A lease is claimed in the database, so every thread
// and the clean-up see it, and carries the boot identity of the process that took it. While a
// live lease pins an object or artifact, no release touches its bytes (KivsContentReclaim reads
// the leases before it marks anything).
//
// Built per unit of work on the caller's connection; it needs no configuration. No operation
// opens a transaction: the statements run inside the caller's when one is open. Failures are
// values: false or an empty result with "<code>:<database text>" in the optional `err`.
#pragma once

#include "base/kivs_ids.h"
#include "content/kivs_content_values.h"

#include <QSqlDatabase>
#include <QString>

class KivsContentLeases {
public:
    explicit KivsContentLeases(QSqlDatabase db);

    // Reuses and lengthens (never shortens) the holder's newest live lease with the same object,
    // artifact (0 or less: the whole object), tenant, type and owner; otherwise inserts one.
    // A time to live of 0 or less counts as 1 second. Returns the lease id, empty on failure.
    QString acquireLease(qint64 contentObjectId, qint64 artifactId, qint64 tenantId, const QString &corpId,
                         KivsLeaseType leaseType, const QString &ownerType, const QString &ownerKey,
                         qint64 ttlSeconds, QString *err = nullptr) const;
    // Sets the end of an active lease to now + ttl ("processing_lease_not_active" otherwise).
    bool renewLease(const QString &leaseId, qint64 ttlSeconds, QString *err = nullptr) const;
    // Releasing an unknown or inactive lease changes nothing and succeeds.
    bool releaseLease(const QString &leaseId, const QString &reason, QString *err = nullptr) const;
    bool releaseLeases(const QString &ownerType, const QString &ownerKey, const QString &reason,
                       QString *err = nullptr) const;
    // Once nothing may download the object's content any more (no live reference but an
    // archive's holds it), the pins that keep its prepared plain copies ready for the next download
    // ("prepared_ready" download leases) go with the reason, so the clean-up can remove the copies;
    // a download still running keeps its own lease. The rows released, -1 on a failed statement
    // with "processing_lease_prepared_release_failed:<db>".
    qint64 releaseUnheldPreparedPins(qint64 contentObjectId, const QString &reason, QString *err = nullptr) const;
    // The artifact that the lease `leaseId` of this type and owner type pins, whatever its state:
    // `found` false when there is no such lease, `artifactId` 0 for a lease on a whole object.
    // "processing_lease_lookup_failed:<db>".
    bool leaseArtifact(const QString &leaseId, KivsLeaseType leaseType, const QString &ownerType, bool *found,
                       qint64 *artifactId, QString *err = nullptr) const;
    // Releases every active lease of this type and owner type on the artifact.
    // "processing_lease_artifact_release_failed:<db>".
    bool releaseArtifactLeases(qint64 artifactId, KivsLeaseType leaseType, const QString &ownerType,
                               const QString &reason, QString *err = nullptr) const;
    // The active leases on the artifact whose end has passed by `now` become "expired" with the
    // reason, before their holder's copy is let go. The rows changed, -1 on a failed statement
    // with the database's text in `dbErr`.
    qint64 expireLapsedArtifactLeases(qint64 artifactId, const QString &reason, qint64 now, QString *dbErr) const;
    // At start-up: the leases this node's earlier process held for its own work (finalisation,
    // decryption, archiving, previews; another boot identity, or none) are released at once
    // ("process_restarted"). Download leases stay: the front proxy serves on across a restart.
    // The number released, -1 on failure ("processing_lease_takeover_failed:<db>").
    int releaseEarlierProcessLeases(QString *err = nullptr) const;
    // At an ordered stop, once none of this process's work runs any more: the leases of those kinds
    // that this process holds (its boot identity) are released ("process_stopped"), so the next
    // start finds none of its leases to take over. The number released, -1 on failure
    // ("processing_lease_takeover_failed:<db>").
    int releaseThisProcessLeases(QString *err = nullptr) const;

private:
    int releaseWorkLeases(KivsBootWork work, QString *err) const;

    QSqlDatabase m_db;
};
