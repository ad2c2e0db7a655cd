// The node and web TLS identities as the administration reads and changes them.
#include "admin/kivs_admin_tls.h"

#include "base/kivs_error.h"
#include "base/kivs_http.h"
#include "nodetrust/kivs_tls_control.h"

#include <QJsonArray>

// Each public method follows one path: the gate checks the caller first, then a static
// KivsTlsControl call does the work on m_config, and its outcome becomes the answer. The mutating
// calls report failure through an error text, which is passed on as it stands with an HTTP status
// chosen here. The five rotation methods differ only in the step name they hand to one shared
// helper. The service keeps no state between calls, so whether a step is possible now is known
// only from the control's answer.
KivsAdminTlsService::KivsAdminTlsService(const KivsConfig &config, QSqlDatabase db)
    : m_config(config)
    , m_gate(config, db)
{
}

QJsonObject KivsAdminTlsService::nodeMtlsRead(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status) const
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    // The control's read takes no error argument, so once the gate has passed the answer is 200;
    // any trouble could show only inside the returned object.
    kivsSetStatus(status, 200);
    return KivsTlsControl::nodeMtlsStatus(m_config);
}

// Runs one rotation step for all five routes. The gate comes before any look at the body, so a
// caller it refuses never learns whether the input was valid.
QJsonObject KivsAdminTlsService::mutateNodeMtlsIdentity(const AuthUser &user, const QJsonObject &body,
                                                        const QString &step, QString *err, int *status) const
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    QJsonArray sans;
    if (step == QLatin1String("prepare")) {
        // A missing "sans" or a single string instead of an array stops here with 400. An empty
        // array passes this check and goes on to the control, as do the elements, whose types are
        // not looked at.
        if (!body.value(QStringLiteral("sans")).isArray())
            return kivsFail(err, status, QStringLiteral("node_mtls_sans_required"), 400);
        sans = body.value(QStringLiteral("sans")).toArray();
    }
    QString controlErr;
    const QJsonObject result = KivsTlsControl::mutateNodeIdentity(m_config, step, sans, &controlErr);
    // The error text alone decides success; the result object is not inspected.
    if (controlErr.isEmpty()) {
        kivsSetStatus(status, 200);
        return result;
    }
    // Codes about the input give 400, codes about the state or availability of the control give
    // 409: "node_mtls_identity_control_busy" answers 409. A code not listed stays at 500, so a new
    // refusal in the control needs an entry here to be told from a server failure.
    int code = 500;
    if (controlErr == QLatin1String("node_mtls_sans_required") || controlErr == QLatin1String("node_mtls_san_invalid")
        || controlErr == QLatin1String("node_mtls_identity_operation_invalid"))
        code = 400;
    else if (controlErr == QLatin1String("node_mtls_identity_state_conflict")
             || controlErr == QLatin1String("node_mtls_identity_control_busy")
             || controlErr == QLatin1String("node_mtls_identity_control_unavailable"))
        code = 409;
    return kivsFail(err, status, controlErr, code);
}

QJsonObject KivsAdminTlsService::nodeMtlsIdentityPrepare(const AuthUser &user, const QJsonObject &body, QString *err,
                                                         int *status) const
{
    // This text must match the comparison in mutateNodeMtlsIdentity, or the step would go out with
    // an empty list.
    return mutateNodeMtlsIdentity(user, body, QStringLiteral("prepare"), err, status);
}

QJsonObject KivsAdminTlsService::nodeMtlsIdentityCancel(const AuthUser &user, const QJsonObject &body, QString *err,
                                                        int *status) const
{
    // For this and the later steps a "sans" member in the body is ignored.
    return mutateNodeMtlsIdentity(user, body, QStringLiteral("cancel"), err, status);
}

QJsonObject KivsAdminTlsService::nodeMtlsIdentityActivate(const AuthUser &user, const QJsonObject &body, QString *err,
                                                          int *status) const
{
    return mutateNodeMtlsIdentity(user, body, QStringLiteral("activate"), err, status);
}

QJsonObject KivsAdminTlsService::nodeMtlsIdentityRollback(const AuthUser &user, const QJsonObject &body, QString *err,
                                                          int *status) const
{
    return mutateNodeMtlsIdentity(user, body, QStringLiteral("rollback"), err, status);
}

QJsonObject KivsAdminTlsService::nodeMtlsIdentityFinalize(const AuthUser &user, const QJsonObject &body, QString *err,
                                                          int *status) const
{
    return mutateNodeMtlsIdentity(user, body, QStringLiteral("finalize"), err, status);
}

QJsonObject KivsAdminTlsService::webTlsRead(const AuthUser &user, const QJsonObject &body, QString *err,
                                            int *status) const
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    kivsSetStatus(status, 200);
    return KivsTlsControl::webTlsStatus(m_config);
}

QJsonObject KivsAdminTlsService::webTlsImport(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status) const
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    const QByteArray certificate = kivsReqString(body, QStringLiteral("certificatePem")).toUtf8();
    const QByteArray key = kivsReqString(body, QStringLiteral("privateKeyPem")).toUtf8();
    // Certificate and key must come in the same request; with either one empty the control is not
    // called.
    if (certificate.isEmpty() || key.isEmpty())
        return kivsFail(err, status, QStringLiteral("web_tls_identity_required"), 400);
    QString controlErr;
    const QJsonObject result = KivsTlsControl::importWebIdentity(m_config, certificate, key, &controlErr);
    if (controlErr.isEmpty()) {
        kivsSetStatus(status, 200);
        return result;
    }
    // Matched by prefix, so a further code of either family gives 400 without a change here.
    const bool refusedMaterial = controlErr.startsWith(QLatin1String("tls_certificate_"))
                                 || controlErr.startsWith(QLatin1String("tls_private_key_"));
    return kivsFail(err, status, controlErr, refusedMaterial ? 400 : 500);
}

QJsonObject KivsAdminTlsService::webTlsEnable(const AuthUser &user, const QJsonObject &body, QString *err,
                                              int *status) const
{
    if (!m_gate.validateSystemAdmin(user, body, err, status))
        return QJsonObject();
    QString controlErr;
    const QJsonObject result = KivsTlsControl::enableWebTls(m_config, &controlErr);
    if (controlErr.isEmpty()) {
        kivsSetStatus(status, 200);
        return result;
    }
    // Enabling before an identity has been imported is a conflict of state, 409; every other
    // failure is 500.
    return kivsFail(err, status, controlErr,
                    controlErr == QLatin1String("web_tls_identity_not_imported") ? 409 : 500);
}
