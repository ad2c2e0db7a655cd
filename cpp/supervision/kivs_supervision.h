// KivsSupervisionService: the supervision hierarchy of nodes (a regulator supervises parks, a park
// its enterprises). A parent registers its children with their peer rows, pulls their transfer
// logs into its cache page by page over node mTLS, by hand and on the supervision timer, records
// each child's sync status, and answers its users' log searches from that cache; a child answers
// its parent's pulls from its own tasks (enterprise) or from its cache (park).
//
// An object lives for one request or one timer pass on the caller's connection and holds a
// reference to the configuration and the handle, nothing else.
//   kivs_supervision_nodes.cpp  gates, child registry (nodeAdd/Del/Mod/Srh), ensureNodePeer
//   kivs_supervision_cache.cpp  the log cache writer, the cached search, the sync status
//   kivs_supervision_logs.cpp   the child's answer to a pull, the log search, own transfer logs
//   kivs_supervision_sync.cpp   the parent's pass over its children and its one outbound POST
//
// Tables written: supervision_node, node_peer (through the node administration: a disabled row
// for a new child's address only), supervision_log_cache, supervision_log_file_cache,
// supervision_sync_status.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// The mark a child's sync status carries while a catch-up is under way: a pass that stopped at its
// page limit succeeded, and left older tasks for the passes after it. Shown as the status's last
// error, so the child reads as stale, not failed; the point the next pass resumes from is the
// status's catch-up point, which a failed pass (recording its own error) leaves where it stood.
inline constexpr char kKivsSupervisionSyncPartial[] = "supervision_sync_partial";

// What one pass found for one child, as its sync status records it: the window asked for, the
// rows stored and, for a failure, its code. `partialWatermark` > 0 marks a success that stopped at
// the page limit (stale, "supervision_sync_partial", the catch-up point the next pass resumes
// from); a success without it ends the catch-up, a failure keeps it.
struct KivsSupervisionSyncOutcome {
    QString childNodeId;
    QString childType;
    QString scopeCorpId;
    bool success = false;
    int rows = 0;
    qint64 from = 0;
    qint64 to = 0;
    QString error;
    qint64 partialWatermark = 0;
};

// The configured supervision role ("supervision.role").
enum class KivsSupervisionRole { None, Regulator, Park, Enterprise };
KivsSupervisionRole kivsSupervisionRole(const KivsConfig &config);

// Whether any sync pass (manual or automatic) runs in this process now: the supervision timer
// skips its tick while one does, so a pass waiting for a child never gets a nested twin.
bool kivsSupervisionPassRunning();

// Start-up notes of the supervision section: which parent nodes may pull the supervision logs of a
// park or enterprise ("supervision.parentNodeIds"), or, as a warning, that none may (the key absent
// or empty).
void kivsLogSupervisionStartupNotes(const KivsConfig &config);

class KivsSupervisionService {
public:
    KivsSupervisionService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsSupervisionService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // ---- gates and the child registry (kivs_supervision_nodes.cpp) ----
    // "park" on a regulator, "enterprise" on a park; else 403 "permission_denied" (enterprise)
    // or "supervision_disabled" (none).
    QString managedNodeType(QString *err, int *status) const;
    // Role "none" refuses with "supervision_disabled" before any permission lookup.
    bool requireSupervisionUser(const AuthUser &user, const QString &permissionKey, QString *err, int *status) const;
    QJsonObject nodeAdd(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject nodeDel(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject nodeMod(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject nodeSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    // The child's peer row: created disabled with the address when missing; an equal address
    // writes nothing; a different one is refused with 409 "supervision_peer_address_conflict",
    // since addresses change through the peer-node administration only.
    bool ensureNodePeer(const QString &nodeId, const QString &endpoint, QString *err, int *status);

    // ---- log cache and sync status (kivs_supervision_cache.cpp) ----
    bool upsertCachedLogRow(const QJsonObject &row, const QString &parkNodeId, const QString &parkName,
                            const QString &enterpriseNodeId, const QString &enterpriseName, const QString &corpId,
                            QString *err, int *status);
    // The cached search; `callerCorpId` non-empty limits it to rows of that corp.
    QJsonObject localCachedLogs(const QJsonObject &body, QString *err, int *status,
                                const QString &callerCorpId = QString()) const;
    QJsonObject syncStatusForRequest(const QJsonObject &body, QString *err, int *status) const;
    // One record of a child's pass (KivsSupervisionSyncOutcome).
    bool recordSyncStatus(const KivsSupervisionSyncOutcome &outcome, QString *err, int *status);

    // ---- pull and search (kivs_supervision_logs.cpp) ----
    QJsonObject logPull(const KivsPeerNode &peer, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject logSrh(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject localTransferLogs(const QJsonObject &body, bool paged, qint64 tenantScope, bool requireCorp,
                                  QString *err, int *status) const;

    // ---- sync from children (kivs_supervision_sync.cpp) ----
    QJsonObject logSync(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    QJsonObject autoSync(const QJsonObject &body, QString *err, int *status);
    QJsonObject syncFromChildren(const QJsonObject &body, bool automatic, QString *err, int *status);
    bool postJsonToPeer(const PeerNodeConfig &peer, const QString &path, const QJsonObject &object, QJsonObject *data,
                        QString *err) const;

private:
    // The permission gate with "supervision:manage", then the role gate: the managed child type.
    QString manageGate(const AuthUser &user, QString *err, int *status) const;
    struct Child;
    struct Window;
    // One child's pages; false only when the pass must end (a cache or status write failed, or
    // the node is stopping and the wait for the child was cut short).
    bool syncChild(const Child &child, const Window &window, const QString &childType, QJsonObject *result,
                   QString *err, int *status);
    // The corp of an enterprise child this node manages that `corpId` names; empty when none.
    bool isEnterpriseChildCorp(const QString &corpId, bool *found, QString *err, int *status) const;

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
