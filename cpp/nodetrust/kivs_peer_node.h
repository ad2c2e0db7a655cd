// Who a peer node id is and how to reach it: the configured "peers" entry, overridden by the peer
// administration's node_peer row. Shared by every outbound caller (cross-node transfer, the
// supervision log pull and sync).
#pragma once
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>

// True with the peer's addresses and TLS facts when `nodeId` is a usable peer: an enabled
// configured entry, unless a node_peer row exists, which then decides (a disabled row refuses
// even an enabled configured entry) and supplies addresses, TLS name and fingerprint. With a
// pinned fingerprint the certificate path is the pinned file when it exists (else the configured
// path, else the pinned file's path).
bool kivsResolvePeerNode(const KivsConfig &config, QSqlDatabase db, const QString &nodeId,
                         PeerNodeConfig *out = nullptr);
