// KivsAdminTlsService: the administration surface over this node's two TLS identities, the node
// mTLS identity that peers pin (read, and its rotation: prepare, cancel, activate, roll back,
// finalize) and the web identity the front proxy serves (read, import, enable). System
// administrators only (KivsAdminGate::validateSystemAdmin). The request's inputs go to the TLS
// control (nodetrust/kivs_tls_control.h) unchanged and its error codes become HTTP statuses; the
// control writes the identity files, this service writes nothing itself.
#pragma once
#include "admin/kivs_admin_gate.h"
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

class KivsAdminTlsService {
public:
    KivsAdminTlsService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsAdminTlsService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    QJsonObject nodeMtlsRead(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMtlsIdentityPrepare(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMtlsIdentityCancel(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMtlsIdentityActivate(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject nodeMtlsIdentityRollback(const AuthUser &user, const QJsonObject &body, QString *err,
                                         int *status) const;
    QJsonObject nodeMtlsIdentityFinalize(const AuthUser &user, const QJsonObject &body, QString *err,
                                         int *status) const;
    QJsonObject webTlsRead(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject webTlsImport(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;
    QJsonObject webTlsEnable(const AuthUser &user, const QJsonObject &body, QString *err, int *status) const;

private:
    // One step of the node identity's rotation ("prepare" takes the body's "sans").
    QJsonObject mutateNodeMtlsIdentity(const AuthUser &user, const QJsonObject &body, const QString &step,
                                       QString *err, int *status) const;

    const KivsConfig &m_config;
    KivsAdminGate m_gate;
};
