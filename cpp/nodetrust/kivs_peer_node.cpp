/*
 * Builds one peer's address and TLS record from two sources in turn. An enabled entry of
 * config.peers is taken first; a node_peer row, when there is one, then replaces everything but
 * the certificate path. The path is settled last because it depends on the fingerprint that won.
 */
#include "nodetrust/kivs_peer_node.h"

#include "db/kivs_db_sql.h"
#include "nodetrust/kivs_tls_control.h"

#include <QFileInfo>

bool kivsResolvePeerNode(const KivsConfig &config, QSqlDatabase db, const QString &nodeId, PeerNodeConfig *out)
{
    PeerNodeConfig peer;
    bool found = false;
    for (const PeerNodeConfig &p : config.peers) {
        if (p.nodeId == nodeId && p.enabled) {
            peer = p;
            found = true;
            break;
        }
    }
    {
        KivsSql q(db,
                  QStringLiteral("SELECT api_base, file_base, tls_peer_name, cert_fingerprint, enabled FROM node_peer "
                                 "WHERE node_id=? LIMIT 1"),
                  {nodeId});
        if (q.ok() && q.next()) {
            if (q.value(4).toInt() != 1)
                return false;
            // Saved across the reset below, since the row has no column for it.
            const QString certificatePath = found ? peer.certificatePath : QString();
            peer = PeerNodeConfig();
            peer.nodeId = nodeId;
            peer.apiBase = q.value(0).toString();
            peer.fileBase = q.value(1).toString();
            peer.tlsPeerName = q.value(2).toString();
            peer.certFingerprint = q.value(3).toString();
            peer.certificatePath = certificatePath;
            peer.enabled = true;
            found = true;
        }
    }
    if (!found)
        return false;
    if (!peer.certFingerprint.trimmed().isEmpty()) {
        const QString managed = KivsTlsControl::peerCertificatePath(config, nodeId);
        if (QFileInfo::exists(managed) || peer.certificatePath.trimmed().isEmpty())
            peer.certificatePath = managed;
    }
    // Written only on success, so a refusal leaves the caller's record as it was.
    if (out)
        *out = peer;
    return true;
}
