// The peer certificate store and the managed peer trust: pinned peer files with their rotation
// slot, and the trust files rebuilt from the enabled peers and applied all or nothing.
#include "nodetrust/kivs_tls_control_internal.h"

#include "base/kivs_child_process.h"
#include "base/kivs_error.h"
#include "base/kivs_file_modes.h"
#include "db/kivs_db_sql.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QSaveFile>
#include <QUrl>

#include <mutex>

namespace kivs_tls {
namespace {

bool failWith(QString *err, const QString &code)
{
    kivsSetErr(err, code);
    return false;
}

constexpr QFileDevice::Permissions kOwnerOnly = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr int kApplyOutputBytes = 4096;

// The trust files are rebuilt from a read of the database and then applied; two syncs that
// overlapped could interleave their writes and restores and leave files that match neither. One
// sync at a time, from its first read to its last restore.
std::mutex g_syncMutex;

QString peerRoot(const KivsConfig &config)
{
    return QDir(QDir::current().absoluteFilePath(config.dataRoot)).filePath(QStringLiteral("tls/peers"));
}

// The file name keeps node ids that differ only in case or blanks apart: the digest of the id's
// bytes exactly as given.
QString peerFileName(const QString &nodeId)
{
    return QString::fromLatin1(QCryptographicHash::hash(nodeId.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QJsonObject stateElement(const QString &nodeId, const NodePeerBundleInfo &bundle, const char *role)
{
    return QJsonObject{
        {QStringLiteral("fingerprintSha1"), bundle.fingerprintSha1},
        {QStringLiteral("fingerprintSha256"), bundle.fingerprintSha256},
        {QStringLiteral("nodeId"), nodeId},
        {QStringLiteral("subject"), bundle.subjectDn},
        {QStringLiteral("transitionRole"), QString::fromLatin1(role)},
    };
}

// Pretty-printed with four spaces, keys in alphabetical order (QJsonObject keeps them sorted).
QByteArray stateFileBytes(const QJsonObject &state)
{
    QByteArray text = QJsonDocument(state).toJson(QJsonDocument::Indented);
    // Qt indents by four spaces already; make sure of the final line feed.
    if (!text.endsWith('\n'))
        text.append('\n');
    return text;
}

} // namespace

bool writeSecureFile(const QString &path, const QByteArray &bytes, QString *err)
{
    // The folders are the owner's alone, so no other account can put another key, certificate or
    // trust bundle in a file's place. The files are the owner's alone too: the front proxy reads
    // them as the server's own account.
    const QString dir = QFileInfo(path).absolutePath();
    if (!kivsMakeFolders(dir, KivsFileAccess::OwnerOnly))
        return failWith(err, QStringLiteral("tls_storage_unavailable"));
    QSaveFile file(path);
    file.setDirectWriteFallback(false);
    const QByteArray name = QFile::encodeName(path);
    if (!file.open(QIODevice::WriteOnly)) {
        qWarning("TLS secure storage open failed path=%s error=%s", name.constData(),
                 qUtf8Printable(file.errorString()));
        return failWith(err, QStringLiteral("tls_storage_write_failed"));
    }
    if (!file.setPermissions(kOwnerOnly)) {
        qWarning("TLS secure storage permission update failed path=%s error=%s", name.constData(),
                 qUtf8Printable(file.errorString()));
        file.cancelWriting();
        return failWith(err, QStringLiteral("tls_storage_write_failed"));
    }
    if (file.write(bytes) != bytes.size()) {
        qWarning("TLS secure storage write failed path=%s error=%s", name.constData(),
                 qUtf8Printable(file.errorString()));
        file.cancelWriting();
        return failWith(err, QStringLiteral("tls_storage_write_failed"));
    }
    if (!file.commit()) {
        qWarning("TLS secure storage commit failed path=%s error=%s", name.constData(),
                 qUtf8Printable(file.errorString()));
        return failWith(err, QStringLiteral("tls_storage_write_failed"));
    }
    QFile::setPermissions(path, kOwnerOnly);
    return true;
}

bool removeSecureFile(const QString &path, QString *err)
{
    QFile file(path);
    if (file.remove())
        return true;
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink())
        return true;
    qWarning("TLS secure storage remove failed path=%s error=%s", QFile::encodeName(path).constData(),
             qUtf8Printable(file.errorString()));
    return failWith(err, QStringLiteral("tls_storage_remove_failed"));
}

bool snapshotFile(const QString &path, FileSnapshot *snapshot, QString *err)
{
    *snapshot = FileSnapshot();
    if (!QFileInfo::exists(path))
        return true;
    snapshot->existed = true;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failWith(err, QStringLiteral("tls_storage_read_failed"));
    snapshot->bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return failWith(err, QStringLiteral("tls_storage_read_failed"));
    return true;
}

void restoreFile(const QString &path, const FileSnapshot &snapshot)
{
    if (snapshot.existed)
        writeSecureFile(path, snapshot.bytes, nullptr);
    else
        QFile::remove(path);
}

bool appendUniquePemBlocks(const QByteArray &source, const QByteArray &label, QSet<QByteArray> *seen,
                           QByteArray *output)
{
    const QByteArray begin = "-----BEGIN " + label + "-----";
    const QByteArray end = "-----END " + label + "-----";
    bool found = false;
    qsizetype from = 0;
    for (;;) {
        const qsizetype at = source.indexOf(begin, from);
        if (at < 0)
            break;
        const qsizetype stop = source.indexOf(end, at + begin.size());
        if (stop < 0)
            return false;
        const qsizetype after = stop + end.size();
        const QByteArray block = source.mid(at, after - at).trimmed() + '\n';
        const QByteArray key = QCryptographicHash::hash(block, QCryptographicHash::Sha256);
        if (!seen->contains(key)) {
            seen->insert(key);
            output->append(block);
        }
        found = true;
        from = after;
    }
    return found;
}

bool runNodeApply(const NodeAuthConfig &nodeAuth, QString *err)
{
    if (nodeAuth.peerAuthorizationSource != QLatin1String("managedState") || !QFileInfo::exists(nodeAuth.applyProgram))
        return failWith(err, QStringLiteral("node_mtls_control_unavailable"));
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    kivsStartWithoutInheritedDescriptors(process);
    process.start(nodeAuth.applyProgram, nodeAuth.applyArguments);
    if (!process.waitForStarted(qMin(nodeAuth.applyTimeoutMs, 5000))) {
        qWarning("node mTLS apply process failed to start: %s", qUtf8Printable(process.errorString()));
        return failWith(err, QStringLiteral("node_mtls_apply_failed"));
    }
    process.closeWriteChannel();
    if (!process.waitForFinished(nodeAuth.applyTimeoutMs)) {
        process.kill();
        process.waitForFinished(2000);
        const QByteArray output = process.readAll().left(kApplyOutputBytes);
        qWarning("node mTLS apply process timed out; output=%s", output.constData());
        return failWith(err, QStringLiteral("node_mtls_apply_timeout"));
    }
    if (process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0)
        return true;
    const QByteArray output = process.readAll().left(kApplyOutputBytes);
    qWarning("node mTLS apply process failed exitStatus=%d exitCode=%d output=%s", int(process.exitStatus()),
             process.exitCode(), output.constData());
    return failWith(err, QStringLiteral("node_mtls_apply_failed"));
}

} // namespace kivs_tls

using namespace kivs_tls;

QString KivsTlsControl::peerCertificatePath(const KivsConfig &config, const QString &nodeId)
{
    return peerRoot(config) + QLatin1Char('/') + peerFileName(nodeId) + QStringLiteral(".pem");
}

QString KivsTlsControl::previousPeerCertificatePath(const KivsConfig &config, const QString &nodeId)
{
    return peerRoot(config) + QLatin1Char('/') + peerFileName(nodeId) + QStringLiteral(".previous.pem");
}

bool KivsTlsControl::storePeerCertificate(const KivsConfig &config, const QString &nodeId, const QByteArray &pem,
                                          QString *err)
{
    return writeSecureFile(peerCertificatePath(config, nodeId), pem, err);
}

bool KivsTlsControl::storePreviousPeerCertificate(const KivsConfig &config, const QString &nodeId,
                                                  const QByteArray &pem, QString *err)
{
    return writeSecureFile(previousPeerCertificatePath(config, nodeId), pem, err);
}

bool KivsTlsControl::removePeerCertificate(const KivsConfig &config, const QString &nodeId, QString *err)
{
    return removeSecureFile(peerCertificatePath(config, nodeId), err);
}

bool KivsTlsControl::removePreviousPeerCertificate(const KivsConfig &config, const QString &nodeId, QString *err)
{
    return removeSecureFile(previousPeerCertificatePath(config, nodeId), err);
}

QJsonObject KivsTlsControl::peerCertificateTransitionStatus(const KivsConfig &config, const QString &nodeId)
{
    QJsonObject status{{QStringLiteral("hasPreviousCertificate"), false}};
    const QString path = previousPeerCertificatePath(config, nodeId);
    QByteArray bytes;
    if (readBoundedFile(path, &bytes, nullptr)) {
        status.insert(QStringLiteral("hasPreviousCertificate"), true);
        NodePeerBundleInfo bundle;
        QString reason;
        if (parseAndValidateNodePeerBundle(bytes, QString(), &bundle, &reason)) {
            KivsTlsCertificateInfo leaf;
            leaf.fingerprintSha256 = bundle.fingerprintSha256;
            leaf.subject = bundle.subject;
            leaf.hostNames = bundle.hostNames;
            leaf.effectiveAt = bundle.effectiveAt;
            leaf.expiresAt = bundle.expiresAt;
            status.insert(QStringLiteral("previousCertificateValid"), true);
            status.insert(QStringLiteral("previousCertFingerprint"), bundle.fingerprintSha256);
            status.insert(QStringLiteral("previousCertificate"), certificateJson(leaf));
        } else {
            status.insert(QStringLiteral("previousCertificateValid"), false);
            status.insert(QStringLiteral("previousCertificateReason"), reason);
        }
    } else if (QFileInfo::exists(path)) {
        status.insert(QStringLiteral("previousCertificateValid"), false);
        status.insert(QStringLiteral("previousCertificateReason"), QStringLiteral("node_mtls_storage_unavailable"));
    }
    return status;
}

bool KivsTlsControl::syncManagedNodePeerTrust(const KivsConfig &config, QSqlDatabase db, QString *err)
{
    const NodeAuthConfig &n = config.nodeAuth;
    if (n.peerAuthorizationSource != QLatin1String("managedState"))
        return true;
    const std::lock_guard<std::mutex> serialised(g_syncMutex);
    if (!db.isOpen())
        return failWith(err, QStringLiteral("node_mtls_peer_database_unavailable"));

    QByteArray localCa, localCrl;
    if (!readBoundedFile(n.localCaPath, &localCa, err) || !readBoundedFile(n.localCrlPath, &localCrl, err))
        return false;
    QSet<QByteArray> seenCa, seenCrl;
    QByteArray caBundle, crlBundle;
    if (!appendUniquePemBlocks(localCa, "CERTIFICATE", &seenCa, &caBundle)
        || !appendUniquePemBlocks(localCrl, "X509 CRL", &seenCrl, &crlBundle))
        return failWith(err, QStringLiteral("node_mtls_local_authority_invalid"));

    QJsonArray peers;
    {
        KivsSql q(db, QStringLiteral("SELECT node_id, api_base, cert_fingerprint FROM node_peer WHERE enabled=1 "
                                     "ORDER BY node_id"));
        if (!q.ok())
            return failWith(err, QStringLiteral("node_mtls_peer_query_failed:%1").arg(q.error()));
        while (q.next()) {
            const QString id = q.value(0).toString().trimmed();
            const QUrl url(q.value(1).toString().trimmed(), QUrl::TolerantMode);
            const QString host = url.host(QUrl::FullyDecoded).trimmed();
            const QString pin = normalizedFingerprint(q.value(2).toString());
            const QString invalid = QStringLiteral("node_mtls_peer_material_invalid:%1").arg(id);
            if (id.isEmpty() || url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) != 0
                || host.isEmpty() || pin.size() != 64)
                return failWith(err, invalid);
            QByteArray current;
            if (!readBoundedFile(peerCertificatePath(config, id), &current, nullptr))
                return failWith(err, invalid);
            NodePeerBundleInfo bundle;
            QString bundleErr;
            if (!parseAndValidateNodePeerBundle(current, host, &bundle, &bundleErr)) {
                // The code goes back as the bundle check words it, without the peer; the log names it.
                qWarning("managed peer trust: the pinned bundle of peer %s is refused: %s", qUtf8Printable(id),
                         qUtf8Printable(bundleErr));
                return failWith(err, bundleErr);
            }
            if (normalizedFingerprint(bundle.fingerprintSha256) != pin)
                return failWith(err, QStringLiteral("node_mtls_peer_fingerprint_mismatch:%1").arg(id));
            if (!appendUniquePemBlocks(bundle.chainPem, "CERTIFICATE", &seenCa, &caBundle)
                || !appendUniquePemBlocks(bundle.crlPem, "X509 CRL", &seenCrl, &crlBundle))
                return failWith(err, invalid);
            peers.append(stateElement(id, bundle, "current"));

            const QString previousPath = previousPeerCertificatePath(config, id);
            if (!QFileInfo::exists(previousPath))
                continue;
            const QString previousInvalid = QStringLiteral("node_mtls_peer_previous_material_invalid:%1").arg(id);
            QByteArray previousBytes;
            NodePeerBundleInfo previous;
            if (!readBoundedFile(previousPath, &previousBytes, nullptr)
                || !parseAndValidateNodePeerBundle(previousBytes, QString(), &previous, nullptr)
                || previous.subjectDn != bundle.subjectDn
                || normalizedFingerprint(previous.fingerprintSha256) == normalizedFingerprint(bundle.fingerprintSha256)
                || !appendUniquePemBlocks(previous.chainPem, "CERTIFICATE", &seenCa, &caBundle)
                || !appendUniquePemBlocks(previous.crlPem, "X509 CRL", &seenCrl, &crlBundle))
                return failWith(err, previousInvalid);
            peers.append(stateElement(id, previous, "previous"));
        }
    }

    const QJsonObject state{
        {QStringLiteral("peers"), peers},
        {QStringLiteral("schema"), 1},
        {QStringLiteral("updatedAt"), double(QDateTime::currentSecsSinceEpoch())},
    };
    const QByteArray stateBytes = stateFileBytes(state);

    const QString paths[3] = {n.trustedCaPath, n.clientCrlPath, n.peerStatePath};
    const QByteArray contents[3] = {caBundle, crlBundle, stateBytes};
    FileSnapshot snapshots[3];
    for (int i = 0; i < 3; ++i) {
        if (!snapshotFile(paths[i], &snapshots[i], err))
            return false;
    }
    const auto restoreAll = [&] {
        for (int i = 0; i < 3; ++i)
            restoreFile(paths[i], snapshots[i]);
    };
    for (int i = 0; i < 3; ++i) {
        if (!writeSecureFile(paths[i], contents[i], err)) {
            restoreAll();
            return false;
        }
    }
    QString applyErr;
    if (!runNodeApply(n, &applyErr)) {
        restoreAll();
        // The restored material is applied again; the first failure is what the caller hears.
        runNodeApply(n, nullptr);
        return failWith(err, applyErr);
    }
    return true;
}
