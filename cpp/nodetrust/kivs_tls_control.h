// Checks and keeps the certificate material of node trust: the web identity an administrator
// imports, a peer's HTTPS certificate, a peer's node bundle (leaf, chain and revocation lists), the
// pinned peer certificate files with their rotation slot, and the managed trust files (trusted CA
// bundle, CRL bundle, peer state) that the node listener and outbound node TLS read.
//
// Every check is a pure function over bytes. Each returns whether it passed and writes one error
// code into its optional out-parameter only on failure; nothing throws.
#pragma once
#include "base/kivs_config.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

// Facts of one certificate.
struct KivsTlsCertificateInfo {
    QString fingerprintSha256;  // lower-case hex SHA-256 of the DER form, no separators
    QString subject;            // common-name values joined with ", "
    QStringList hostNames;      // DNS and IP alternative names, certificate order, case-duplicates dropped
    qint64 effectiveAt = 0;     // notBefore, epoch seconds
    qint64 expiresAt = 0;       // notAfter, epoch seconds
};

class KivsTlsControl {
public:
    // A web listener identity: currently valid, not self-signed, matched by its key, and naming at
    // least one DNS or IP alternative name.
    static bool validateServerIdentity(const QByteArray &certificatePem, const QByteArray &privateKeyPem,
                                       KivsTlsCertificateInfo *info = nullptr, QString *err = nullptr);
    // A peer's HTTPS certificate for `hostName` (trimmed); self-signed is fine, it is pinned.
    static bool validatePeerCertificate(const QByteArray &certificatePem, const QString &hostName,
                                        KivsTlsCertificateInfo *info = nullptr, QString *err = nullptr);
    // A node peer bundle: leaf for `hostName`, CA chain up to a root of its own and CRLs, no key.
    static bool validateNodePeerBundle(const QByteArray &bundlePem, const QString &hostName,
                                       KivsTlsCertificateInfo *info = nullptr, QString *err = nullptr);
    static QJsonObject certificateJson(const KivsTlsCertificateInfo &info);

    // ---- peer certificate files ("tls/peers/" under the data root) ----
    static QString peerCertificatePath(const KivsConfig &config, const QString &nodeId);
    static QString previousPeerCertificatePath(const KivsConfig &config, const QString &nodeId);
    // Write the bytes as they are (owner-only, atomically); callers validate first.
    static bool storePeerCertificate(const KivsConfig &config, const QString &nodeId, const QByteArray &pem,
                                     QString *err = nullptr);
    static bool storePreviousPeerCertificate(const KivsConfig &config, const QString &nodeId, const QByteArray &pem,
                                             QString *err = nullptr);
    // A missing file is no error. A file that stays is "tls_storage_remove_failed": the trust rebuilt
    // after a removal reads the peer files again, and would keep trusting what was meant to go.
    static bool removePeerCertificate(const KivsConfig &config, const QString &nodeId, QString *err = nullptr);
    static bool removePreviousPeerCertificate(const KivsConfig &config, const QString &nodeId,
                                              QString *err = nullptr);
    // {"hasPreviousCertificate", and when a previous file is there "previousCertificateValid" with
    // either "previousCertFingerprint" and "previousCertificate" or "previousCertificateReason"}.
    static QJsonObject peerCertificateTransitionStatus(const KivsConfig &config, const QString &nodeId);

    // Rebuilds the trusted CA bundle, the CRL bundle and the peer state file from the local
    // authority and the enabled peers of `db` (an open transaction of the caller is seen), then runs
    // the node mTLS apply program; all or nothing. Does nothing unless peer authorisation comes
    // from the managed state. One sync runs at a time in the process.
    static bool syncManagedNodePeerTrust(const KivsConfig &config, QSqlDatabase db, QString *err = nullptr);

    // ---- this node's mTLS identity (kivs_tls_identity.cpp) ----
    // The identity's state: configuration, the identity bundle and its certificate, the number of
    // trusted peers and the rotation phase the identity-control program reports. Never fails;
    // problems go under "reason".
    static QJsonObject nodeMtlsStatus(const KivsConfig &config);
    // One rotation step ("prepare" with `sans`, "activate", "cancel", "rollback", "finalize") run
    // through the identity-control program under its lock file, after checking the program's phase.
    // A failed trust apply after "activate" or "rollback" is undone by the opposite step. The status
    // on success, an empty object otherwise.
    static QJsonObject mutateNodeIdentity(const KivsConfig &config, const QString &step, const QJsonArray &sans,
                                          QString *err = nullptr);

    // ---- the web listener's identity (kivs_tls_identity.cpp) ----
    // {"configured", "imported", "enabled", "scheme", "port", the certificate's facts, "reason"}.
    static QJsonObject webTlsStatus(const KivsConfig &config);
    // Validates and stores a certificate and key (applied at once while HTTPS is on); any failure
    // puts the earlier files back. The status, or an empty object.
    static QJsonObject importWebIdentity(const KivsConfig &config, const QByteArray &certificatePem,
                                         const QByteArray &privateKeyPem, QString *err = nullptr);
    // Switches HTTPS on for the stored identity; a failed apply puts the state file back.
    static QJsonObject enableWebTls(const KivsConfig &config, QString *err = nullptr);
};
