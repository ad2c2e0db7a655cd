// KivsAdminNodeDirectoryService: the asking side of the node-to-node directory search. A signed-in
// user reads one page of its tenant's accounts on a destination node to pick remote recipients.
// The node must be known, enabled and (in tenant mode "multi") visible to the tenant; the question
// goes over node mTLS to the peer's pinned certificate and waits at most 10 seconds, and every
// failure of that call answers 502. This node itself is answered from the local directory without
// any network call. Reads only; writes nothing.
#pragma once
#include "admin/kivs_admin_gate.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsAdminNodeDirectoryService {
public:
    KivsAdminNodeDirectoryService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAdminNodeDirectoryService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    QJsonObject targetNodeDirectoryUserSrh(const AuthUser &user, const QJsonObject &body, QString *err,
                                           int *status) const;

private:
    const KivsConfig &m_config;
    QSqlDatabase m_db;
    KivsAdminGate m_gate;
};
