// Loading of the configuration file: the typed member readers, the sections in their fixed
// order, the refusal of unknown keys where the file may not carry them, and the environment
// overrides of secrets. The rules on the loaded values live in kivs_config_validate.cpp.
#include "base/kivs_config.h"

#include "base/kivs_error.h"
#include "base/log.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonValue>

#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

bool jsonBool(const QJsonObject &o, const QString &key, bool def)
{
    const QJsonValue v = o.value(key);
    return v.isBool() ? v.toBool() : def;
}

int jsonInt(const QJsonObject &o, const QString &key, int def)
{
    const QJsonValue v = o.value(key);
    if (!v.isDouble())
        return def;
    const double d = v.toDouble();
    if (!std::isfinite(d) || d != std::floor(d) || d < double(std::numeric_limits<qint32>::min())
        || d > double(std::numeric_limits<qint32>::max()))
        return def;
    return int(d);
}

qint64 jsonInt64(const QJsonObject &o, const QString &key, qint64 def)
{
    const QJsonValue v = o.value(key);
    switch (v.type()) {
    case QJsonValue::Undefined:
    case QJsonValue::Null:
        return def;
    case QJsonValue::Bool:
        return v.toBool() ? 1 : 0;
    case QJsonValue::Double: {
        const double d = std::round(v.toDouble());
        if (!std::isfinite(d))
            return 0;
        if (d >= 9223372036854775807.0)
            return std::numeric_limits<qint64>::max();
        if (d <= -9223372036854775808.0)
            return std::numeric_limits<qint64>::min();
        return qint64(d);
    }
    case QJsonValue::String: {
        bool ok = false;
        const qint64 n = v.toString().toLongLong(&ok, 10);
        return ok ? n : 0;
    }
    default:
        return 0;
    }
}

QString jsonString(const QJsonObject &o, const QString &key, const QString &def)
{
    const QJsonValue v = o.value(key);
    return v.isString() ? v.toString() : def;
}

QString jsonTrimmed(const QJsonObject &o, const QString &key, const QString &def)
{
    return jsonString(o, key, def).trimmed();
}

QJsonObject section(const QJsonObject &o, const QString &key)
{
    return o.value(key).toObject(); // absent or not an object: empty
}

// Every string element in order, untrimmed, empty ones included; other types skipped.
QStringList stringListKeepAll(const QJsonObject &o, const QString &key)
{
    QStringList out;
    for (const QJsonValue &v : o.value(key).toArray()) {
        if (v.isString())
            out.append(v.toString());
    }
    return out;
}

// String elements trimmed; empty results and other types dropped.
QStringList stringListTrimmed(const QJsonObject &o, const QString &key)
{
    QStringList out;
    for (const QJsonValue &v : o.value(key).toArray()) {
        if (!v.isString())
            continue;
        const QString s = v.toString().trimmed();
        if (!s.isEmpty())
            out.append(s);
    }
    return out;
}

bool rejectUnsupportedKeys(const QJsonObject &o, const QStringList &allowed, const QString &code, QString *err)
{
    // QJsonObject keeps its names in ascending order, so the first offender is the one that
    // sorts first.
    for (auto it = o.begin(); it != o.end(); ++it) {
        if (!allowed.contains(it.key())) {
            kivsSetErr(err, QStringLiteral("%1:%2").arg(code, it.key()));
            return false;
        }
    }
    return true;
}

// A peer written as disabled must never come up enabled: a text is read by its meaning and
// anything unreadable takes the key's default.
bool peerEnabled(const QJsonObject &o, bool def)
{
    const QJsonValue v = o.value(QStringLiteral("enabled"));
    if (v.isBool())
        return v.toBool();
    if (v.isString()) {
        const QString s = v.toString().trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("1"))
            return true;
        if (s == QLatin1String("false") || s == QLatin1String("0"))
            return false;
        return def;
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d == 1)
            return true;
        if (d == 0)
            return false;
    }
    return def;
}

const QStringList &nodeAuthKeys()
{
    static const QStringList keys = {
        QStringLiteral("mode"), QStringLiteral("trustedCaPath"), QStringLiteral("clientCertificatePath"),
        QStringLiteral("clientPrivateKeyPath"), QStringLiteral("clientCrlPath"), QStringLiteral("nodeListenerHost"),
        QStringLiteral("nodeListenerPort"), QStringLiteral("trustedProxyIps"), QStringLiteral("allowedPeers"),
        QStringLiteral("peerCertificateSubjects"), QStringLiteral("revokedPeerFingerprints"),
        QStringLiteral("peerAuthorizationSource"), QStringLiteral("peerStatePath"), QStringLiteral("localCaPath"),
        QStringLiteral("localCrlPath"), QStringLiteral("identityBundlePath"), QStringLiteral("applyProgram"),
        QStringLiteral("applyArguments"), QStringLiteral("applyTimeoutMs"), QStringLiteral("identityControlProgram"),
        QStringLiteral("identityControlArguments"), QStringLiteral("identityControlTimeoutMs"),
    };
    return keys;
}

const QStringList &peerKeys()
{
    static const QStringList keys = {
        QStringLiteral("nodeId"),          QStringLiteral("apiBase"),          QStringLiteral("fileBase"),
        QStringLiteral("tlsPeerName"),     QStringLiteral("certFingerprint"), QStringLiteral("certificatePath"),
        QStringLiteral("enabled"),
    };
    return keys;
}

// A non-blank value of the named variable replaces the value from the file.
QString envOverride(const QString &varName, const QString &fileValue)
{
    if (varName.isEmpty())
        return fileValue;
    const QString v = qEnvironmentVariable(varName.toLocal8Bit().constData()).trimmed();
    return v.isEmpty() ? fileValue : v;
}

void readWeb(const QJsonObject &o, WebConfig &w)
{
    w.host = jsonString(o, QStringLiteral("host"), w.host);
    w.port = jsonInt(o, QStringLiteral("port"), w.port);
    w.clientMaxBodySize = jsonString(o, QStringLiteral("clientMaxBodySize"), w.clientMaxBodySize);
    const QJsonObject t = section(o, QStringLiteral("tls"));
    WebTlsConfig &tls = w.tls;
    tls.statePath = jsonTrimmed(t, QStringLiteral("statePath"), tls.statePath);
    tls.certificatePath = jsonTrimmed(t, QStringLiteral("certificatePath"), tls.certificatePath);
    tls.privateKeyPath = jsonTrimmed(t, QStringLiteral("privateKeyPath"), tls.privateKeyPath);
    tls.applyProgram = jsonTrimmed(t, QStringLiteral("applyProgram"), tls.applyProgram);
    tls.applyArguments = stringListKeepAll(t, QStringLiteral("applyArguments"));
    tls.applyTimeoutMs = jsonInt(t, QStringLiteral("applyTimeoutMs"), tls.applyTimeoutMs);
}

void readNodeAuth(const QJsonObject &o, NodeAuthConfig &n)
{
    n.mode = kivsParseNodeAuthMode(jsonString(o, QStringLiteral("mode"), kivsNodeAuthModeName(n.mode)));
    n.trustedCaPath = jsonString(o, QStringLiteral("trustedCaPath"), n.trustedCaPath);
    n.clientCertificatePath = jsonTrimmed(o, QStringLiteral("clientCertificatePath"), n.clientCertificatePath);
    n.clientPrivateKeyPath = jsonTrimmed(o, QStringLiteral("clientPrivateKeyPath"), n.clientPrivateKeyPath);
    n.clientCrlPath = jsonTrimmed(o, QStringLiteral("clientCrlPath"), n.clientCrlPath);
    n.nodeListenerHost = jsonTrimmed(o, QStringLiteral("nodeListenerHost"), n.nodeListenerHost);
    n.nodeListenerPort = jsonInt(o, QStringLiteral("nodeListenerPort"), n.nodeListenerPort);
    n.trustedProxyIps = stringListTrimmed(o, QStringLiteral("trustedProxyIps"));
    n.allowedPeers = stringListTrimmed(o, QStringLiteral("allowedPeers"));

    // Ascending name order, so of two names that trim alike the later one wins.
    const QJsonObject subjects = section(o, QStringLiteral("peerCertificateSubjects"));
    for (auto it = subjects.begin(); it != subjects.end(); ++it) {
        const QString name = it.key().trimmed();
        const QString value = it.value().isString() ? it.value().toString().trimmed() : QString();
        if (!name.isEmpty() && !value.isEmpty())
            n.peerCertificateSubjects.insert(name, value);
    }

    for (const QJsonValue &v : o.value(QStringLiteral("revokedPeerFingerprints")).toArray()) {
        if (!v.isString())
            continue;
        const QString fp = v.toString().trimmed().toLower().remove(QLatin1Char(':'));
        if (!fp.isEmpty())
            n.revokedPeerFingerprints.append(fp);
    }

    n.peerAuthorizationSource = jsonTrimmed(o, QStringLiteral("peerAuthorizationSource"), n.peerAuthorizationSource);
    n.peerStatePath = jsonTrimmed(o, QStringLiteral("peerStatePath"), n.peerStatePath);
    n.localCaPath = jsonTrimmed(o, QStringLiteral("localCaPath"), n.localCaPath);
    n.localCrlPath = jsonTrimmed(o, QStringLiteral("localCrlPath"), n.localCrlPath);
    n.identityBundlePath = jsonTrimmed(o, QStringLiteral("identityBundlePath"), n.identityBundlePath);
    n.applyProgram = jsonTrimmed(o, QStringLiteral("applyProgram"), n.applyProgram);
    n.applyArguments = stringListKeepAll(o, QStringLiteral("applyArguments"));
    n.applyTimeoutMs = jsonInt(o, QStringLiteral("applyTimeoutMs"), n.applyTimeoutMs);
    n.identityControlProgram = jsonTrimmed(o, QStringLiteral("identityControlProgram"), n.identityControlProgram);
    n.identityControlArguments = stringListKeepAll(o, QStringLiteral("identityControlArguments"));
    n.identityControlTimeoutMs = jsonInt(o, QStringLiteral("identityControlTimeoutMs"), n.identityControlTimeoutMs);
}

PeerNodeConfig readPeer(const QJsonObject &o)
{
    PeerNodeConfig p;
    p.nodeId = jsonString(o, QStringLiteral("nodeId"), p.nodeId);
    p.apiBase = jsonString(o, QStringLiteral("apiBase"), p.apiBase);
    p.fileBase = jsonString(o, QStringLiteral("fileBase"), p.fileBase);
    p.tlsPeerName = jsonString(o, QStringLiteral("tlsPeerName"), p.tlsPeerName);
    p.certFingerprint = jsonString(o, QStringLiteral("certFingerprint"), p.certFingerprint);
    p.certificatePath = jsonString(o, QStringLiteral("certificatePath"), p.certificatePath);
    p.enabled = peerEnabled(o, p.enabled);
    return p;
}

void readXfer(const QJsonObject &o, KivsConfig::Xfer &x)
{
    x.pollIntervalMs = jsonInt(o, QStringLiteral("pollIntervalMs"), x.pollIntervalMs);
    x.maxRetryCount = jsonInt(o, QStringLiteral("maxRetryCount"), x.maxRetryCount);
    x.retryDelaySec = jsonInt(o, QStringLiteral("retryDelaySec"), x.retryDelaySec);
    x.retryBackoffMultiplier = jsonInt(o, QStringLiteral("retryBackoffMultiplier"), x.retryBackoffMultiplier);
    x.uploadConcurrency = jsonInt(o, QStringLiteral("uploadConcurrency"), x.uploadConcurrency);
    x.xferConcurrency = jsonInt(o, QStringLiteral("xferConcurrency"), x.xferConcurrency);
    x.globalConcurrentChunks = jsonInt(o, QStringLiteral("globalConcurrentChunks"), x.globalConcurrentChunks);
    x.perPeerConcurrentChunks = jsonInt(o, QStringLiteral("perPeerConcurrentChunks"), x.perPeerConcurrentChunks);
    x.perFileConcurrentChunks = jsonInt(o, QStringLiteral("perFileConcurrentChunks"), x.perFileConcurrentChunks);
    x.finalizeStaleSec = jsonInt(o, QStringLiteral("finalizeStaleSec"), x.finalizeStaleSec);
    x.finalizeCommandTimeoutMs = jsonInt(o, QStringLiteral("finalizeCommandTimeoutMs"), x.finalizeCommandTimeoutMs);
}

void readCrypto(const QJsonObject &o, CryptoConfig &c)
{
    c.enabled = jsonBool(o, QStringLiteral("enabled"), c.enabled);
    c.provider = jsonString(o, QStringLiteral("provider"), c.provider);
    c.fallbackProvider = jsonString(o, QStringLiteral("fallbackProvider"), c.fallbackProvider);
    c.bulkProvider = jsonString(o, QStringLiteral("bulkProvider"), c.bulkProvider);
    c.mode = jsonString(o, QStringLiteral("mode"), c.mode);
    c.libPath = jsonString(o, QStringLiteral("libPath"), c.libPath);
    c.masterKeyPath = jsonString(o, QStringLiteral("masterKeyPath"), c.masterKeyPath);
    c.frameSize = jsonInt(o, QStringLiteral("frameSize"), c.frameSize);
    c.decryptOnDownload = jsonBool(o, QStringLiteral("decryptOnDownload"), c.decryptOnDownload);

    const QJsonObject z = section(o, QStringLiteral("zvl"));
    CryptoConfig::Zvl &v = c.zvl;
    v.enabled = jsonBool(z, QStringLiteral("enabled"), v.enabled);
    v.libPath = jsonTrimmed(z, QStringLiteral("libPath"), v.libPath);
    v.qdnsUrl = jsonTrimmed(z, QStringLiteral("qdnsUrl"), v.qdnsUrl);
    v.orgCode = jsonTrimmed(z, QStringLiteral("orgCode"), v.orgCode);
    v.orgKey = jsonTrimmed(z, QStringLiteral("orgKey"), v.orgKey);
    v.orgKeyEnv = jsonTrimmed(z, QStringLiteral("orgKeyEnv"), v.orgKeyEnv);
    v.account = jsonTrimmed(z, QStringLiteral("account"), v.account);
    v.appID = jsonTrimmed(z, QStringLiteral("appID"), v.appID);
    v.pin = jsonTrimmed(z, QStringLiteral("pin"), v.pin);
    v.pinEnv = jsonTrimmed(z, QStringLiteral("pinEnv"), v.pinEnv);
    v.authCode = jsonTrimmed(z, QStringLiteral("authCode"), v.authCode);
    v.authCodeEnv = jsonTrimmed(z, QStringLiteral("authCodeEnv"), v.authCodeEnv);
    v.peerAccount = jsonTrimmed(z, QStringLiteral("peerAccount"), v.peerAccount);
    v.runtimeHome = jsonTrimmed(z, QStringLiteral("runtimeHome"), v.runtimeHome);
    v.spmType = jsonInt(z, QStringLiteral("spmType"), v.spmType);
    v.timeoutMs = jsonInt(z, QStringLiteral("timeoutMs"), v.timeoutMs);
    v.circuitOpenSeconds = jsonInt(z, QStringLiteral("circuitOpenSeconds"), v.circuitOpenSeconds);

    v.orgKey = envOverride(v.orgKeyEnv, v.orgKey);
    v.pin = envOverride(v.pinEnv, v.pin);
    v.authCode = envOverride(v.authCodeEnv, v.authCode);
}

void readAuth(const QJsonObject &o, AuthConfig &a)
{
    a.sessionTtlSec = jsonInt(o, QStringLiteral("sessionTtlSec"), a.sessionTtlSec);
    a.sessionPepper = jsonString(o, QStringLiteral("sessionPepper"), QString()).toUtf8();
    a.passwordPepper = jsonString(o, QStringLiteral("passwordPepper"), QString()).toUtf8();

    const QJsonObject s = section(o, QStringLiteral("sms"));
    AuthConfig::Sms &m = a.sms;
    m.enabled = jsonBool(s, QStringLiteral("enabled"), m.enabled);
    m.provider = jsonTrimmed(s, QStringLiteral("provider"), m.provider);
    m.challengeTtlSeconds = jsonInt(s, QStringLiteral("challengeTtlSeconds"), m.challengeTtlSeconds);
    m.resendCooldownSeconds = jsonInt(s, QStringLiteral("resendCooldownSeconds"), m.resendCooldownSeconds);
    m.maxAttempts = jsonInt(s, QStringLiteral("maxAttempts"), m.maxAttempts);
    m.rateLimitWindowSeconds = jsonInt(s, QStringLiteral("rateLimitWindowSeconds"), m.rateLimitWindowSeconds);
    m.rateLimitMaxPerUser = jsonInt(s, QStringLiteral("rateLimitMaxPerUser"), m.rateLimitMaxPerUser);
    m.rateLimitMaxPerMobile = jsonInt(s, QStringLiteral("rateLimitMaxPerMobile"), m.rateLimitMaxPerMobile);
    m.rateLimitMaxPerIp = jsonInt(s, QStringLiteral("rateLimitMaxPerIp"), m.rateLimitMaxPerIp);

    const QJsonObject y = section(s, QStringLiteral("aliyun"));
    AuthConfig::Sms::Aliyun &al = m.aliyun;
    al.accessKeyId = jsonString(y, QStringLiteral("accessKeyId"), al.accessKeyId);
    al.accessKeySecret = jsonString(y, QStringLiteral("accessKeySecret"), al.accessKeySecret);
    al.signName = jsonString(y, QStringLiteral("signName"), al.signName);
    al.templateCode = jsonString(y, QStringLiteral("templateCode"), al.templateCode);
    al.endpoint = jsonString(y, QStringLiteral("endpoint"), al.endpoint);
    al.caFile = jsonString(y, QStringLiteral("caFile"), al.caFile);
    const QString secretEnv = jsonString(y, QStringLiteral("accessKeySecretEnv"), QString());
    if (al.accessKeySecret.isEmpty() && !secretEnv.isEmpty())
        al.accessKeySecret = qEnvironmentVariable(secretEnv.toLocal8Bit().constData());
}

void readBootstrap(const QJsonObject &o, BootstrapConfig &b)
{
    b.enabled = jsonBool(o, QStringLiteral("enabled"), b.enabled);
    b.corpId = jsonString(o, QStringLiteral("corpId"), b.corpId);
    b.username = jsonString(o, QStringLiteral("username"), b.username);
    b.password = jsonString(o, QStringLiteral("password"), b.password);
}

void readSupervision(const QJsonObject &o, KivsConfig::Supervision &s)
{
    s.role = jsonTrimmed(o, QStringLiteral("role"), s.role);
    const QJsonObject y = section(o, QStringLiteral("sync"));
    s.sync.enabled = jsonBool(y, QStringLiteral("enabled"), s.sync.enabled);
    s.sync.intervalSeconds = jsonInt(y, QStringLiteral("intervalSeconds"), s.sync.intervalSeconds);
    s.sync.firstSyncDays = jsonInt(y, QStringLiteral("firstSyncDays"), s.sync.firstSyncDays);
    s.sync.pageRow = jsonInt(y, QStringLiteral("pageRow"), s.sync.pageRow);
    s.sync.maxPages = jsonInt(y, QStringLiteral("maxPages"), s.sync.maxPages);
    const QJsonValue parents = o.value(QStringLiteral("parentNodeIds"));
    s.parentNodeIdsSet = !parents.isUndefined();
    if (!s.parentNodeIdsSet)
        return;
    s.parentNodeIdsValid = parents.isArray();
    for (const QJsonValue &v : parents.toArray()) {
        const QString id = v.isString() ? v.toString().trimmed() : QString();
        if (id.isEmpty())
            s.parentNodeIdsValid = false;
        else
            s.parentNodeIds << id;
    }
}

void readStorage(const QJsonObject &o, StorageConfig &s)
{
    s.admissionEnabled = jsonBool(o, QStringLiteral("admissionEnabled"), s.admissionEnabled);
    s.recoveryReserveEnabled = jsonBool(o, QStringLiteral("recoveryReserveEnabled"), s.recoveryReserveEnabled);
    s.requireDedicatedDataVolume = jsonBool(o, QStringLiteral("requireDedicatedDataVolume"), s.requireDedicatedDataVolume);
    s.expectedDataVolumeId = jsonTrimmed(o, QStringLiteral("expectedDataVolumeId"), s.expectedDataVolumeId);
    s.controlStatePath = jsonTrimmed(o, QStringLiteral("controlStatePath"), s.controlStatePath);
    s.systemRootPath = jsonTrimmed(o, QStringLiteral("systemRootPath"), s.systemRootPath);
    s.systemControlRootPath = jsonTrimmed(o, QStringLiteral("systemControlRootPath"), s.systemControlRootPath);
    s.dataStopLineBytes = jsonInt64(o, QStringLiteral("dataStopLineBytes"), s.dataStopLineBytes);
    s.systemStopLineBytes = jsonInt64(o, QStringLiteral("systemStopLineBytes"), s.systemStopLineBytes);
    s.recoveryHysteresisBytes = jsonInt64(o, QStringLiteral("recoveryHysteresisBytes"), s.recoveryHysteresisBytes);
    s.recoveryReserveBytes = jsonInt64(o, QStringLiteral("recoveryReserveBytes"), s.recoveryReserveBytes);
    s.inodeReserveCount = jsonInt(o, QStringLiteral("inodeReserveCount"), s.inodeReserveCount);
}

void readAntivirus(const QJsonObject &o, AntivirusConfig &a)
{
    a.enabled = jsonBool(o, QStringLiteral("enabled"), a.enabled);
    a.provider = jsonTrimmed(o, QStringLiteral("provider"), a.provider);
    a.mode = jsonTrimmed(o, QStringLiteral("mode"), a.mode);
    a.socketPath = jsonTrimmed(o, QStringLiteral("socketPath"), a.socketPath);
    a.host = jsonTrimmed(o, QStringLiteral("host"), a.host);
    a.port = jsonInt(o, QStringLiteral("port"), a.port);
    a.timeoutMs = jsonInt(o, QStringLiteral("timeoutMs"), a.timeoutMs);
    a.streamChunkBytes = jsonInt(o, QStringLiteral("streamChunkBytes"), a.streamChunkBytes);
    a.maxFileBytes = jsonInt64(o, QStringLiteral("maxFileBytes"), a.maxFileBytes);
}

} // namespace

KivsConfig::KivsConfig() = default;

KivsNodeAuthMode kivsParseNodeAuthMode(const QString &text)
{
    if (text == QLatin1String("disabled"))
        return KivsNodeAuthMode::Disabled;
    if (text == QLatin1String("mtls"))
        return KivsNodeAuthMode::Mtls;
    return KivsNodeAuthMode::Other;
}

QString kivsNodeAuthModeName(KivsNodeAuthMode mode)
{
    switch (mode) {
    case KivsNodeAuthMode::Disabled:
        return QStringLiteral("disabled");
    case KivsNodeAuthMode::Mtls:
        return QStringLiteral("mtls");
    case KivsNodeAuthMode::Other:
        break;
    }
    return QString();
}

KivsTenantMode kivsParseTenantMode(const QString &text)
{
    if (text == QLatin1String("single"))
        return KivsTenantMode::Single;
    if (text == QLatin1String("multi"))
        return KivsTenantMode::Multi;
    return KivsTenantMode::Other;
}

QString kivsTenantModeName(const KivsConfig &config)
{
    switch (config.tenant.mode) {
    case KivsTenantMode::Single:
        return QStringLiteral("single");
    case KivsTenantMode::Multi:
        return QStringLiteral("multi");
    case KivsTenantMode::Other:
        break;
    }
    return config.tenant.otherModeText;
}

KivsConfig KivsConfig::fromJsonFile(const QString &path, QString *err)
{
    QJsonObject obj;
    if (jsonFileLoad(path, obj) != 0) {
        kivsSetErr(err, QStringLiteral("config_load_failed:%1").arg(path));
        return KivsConfig();
    }
    return fromJsonObject(QFileInfo(path).absoluteFilePath(), obj, err);
}

KivsConfig KivsConfig::fromJsonObject(const QString &path, const QJsonObject &obj, QString *err)
{
    KivsConfig c;
    c.configPath = QFileInfo(path).absoluteFilePath();
    c.nodeId = jsonString(obj, QStringLiteral("nodeId"), c.nodeId);
    c.dataRoot = jsonString(obj, QStringLiteral("dataRoot"), c.dataRoot);
    c.dbPath = jsonString(obj, QStringLiteral("dbPath"), c.dbPath);

    const QJsonObject listen = section(obj, QStringLiteral("listen"));
    c.listen.host = jsonString(listen, QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    c.listen.port = jsonInt(listen, QStringLiteral("port"), c.listen.port);

    readWeb(section(obj, QStringLiteral("web")), c.web);

    const QJsonObject tenant = section(obj, QStringLiteral("tenant"));
    const QString tenantMode = jsonString(tenant, QStringLiteral("mode"), QStringLiteral("single"));
    c.tenant.mode = kivsParseTenantMode(tenantMode);
    if (c.tenant.mode == KivsTenantMode::Other)
        c.tenant.otherModeText = tenantMode;
    c.tenant.corpId = jsonString(tenant, QStringLiteral("corpId"), c.tenant.corpId);
    c.tenant.showCorpUi = jsonBool(tenant, QStringLiteral("showCorpUi"), c.tenant.showCorpUi);

    const QJsonObject transfer = section(obj, QStringLiteral("transfer"));
    c.transfer.chunkSize = jsonInt64(transfer, QStringLiteral("chunkSize"), c.transfer.chunkSize);
    c.transfer.maxChunkCount = jsonInt(transfer, QStringLiteral("maxChunkCount"), c.transfer.maxChunkCount);
    c.transfer.maxFileCount = jsonInt(transfer, QStringLiteral("maxFileCount"), c.transfer.maxFileCount);

    const QJsonObject nodeAuth = section(obj, QStringLiteral("nodeAuth"));
    if (!rejectUnsupportedKeys(nodeAuth, nodeAuthKeys(), QStringLiteral("unsupported_node_auth_field"), err))
        return KivsConfig();
    readNodeAuth(nodeAuth, c.nodeAuth);
    // The node's TLS files are named relative to the configuration's folder, as the front proxy's
    // node-facing server is rendered from them (scripts/run-node.sh): both must read the same files.
    const QDir configDir = QFileInfo(c.configPath).absoluteDir();
    for (QString *file : {&c.nodeAuth.trustedCaPath, &c.nodeAuth.clientCertificatePath,
                          &c.nodeAuth.clientPrivateKeyPath, &c.nodeAuth.clientCrlPath}) {
        if (!file->isEmpty() && QDir::isRelativePath(*file))
            *file = QDir::cleanPath(configDir.absoluteFilePath(*file));
    }

    for (const QJsonValue &v : obj.value(QStringLiteral("peers")).toArray()) {
        const QJsonObject entry = v.toObject();
        if (!rejectUnsupportedKeys(entry, peerKeys(), QStringLiteral("unsupported_peer_field"), err))
            return KivsConfig();
        c.peers.append(readPeer(entry));
    }

    readXfer(section(obj, QStringLiteral("xfer")), c.xfer);
    readCrypto(section(obj, QStringLiteral("crypto")), c.crypto);
    readAuth(section(obj, QStringLiteral("auth")), c.auth);
    readBootstrap(section(obj, QStringLiteral("bootstrap")), c.bootstrap);
    readSupervision(section(obj, QStringLiteral("supervision")), c.supervision);

    const QJsonObject maintenance = section(obj, QStringLiteral("maintenance"));
    c.maintenance.intervalSeconds = jsonInt(maintenance, QStringLiteral("intervalSeconds"), c.maintenance.intervalSeconds);
    c.maintenance.fileCacheCleanupEnabled =
        jsonBool(maintenance, QStringLiteral("fileCacheCleanupEnabled"), c.maintenance.fileCacheCleanupEnabled);
    c.maintenance.contentLifecycleCleanupEnabled = jsonBool(
        maintenance, QStringLiteral("contentLifecycleCleanupEnabled"), c.maintenance.contentLifecycleCleanupEnabled);

    c.archive.rootDir = jsonTrimmed(section(obj, QStringLiteral("archive")), QStringLiteral("rootDir"), c.archive.rootDir);

    readStorage(section(obj, QStringLiteral("storage")), c.storage);
    readAntivirus(section(obj, QStringLiteral("antivirus")), c.antivirus);

    if (!c.validate(err))
        return KivsConfig();
    return c;
}

bool KivsConfig::smsConfigured() const
{
    if (!auth.sms.enabled)
        return false;
    if (auth.sms.provider == QLatin1String("devLog"))
        return true;
    if (auth.sms.provider == QLatin1String("aliyun")) {
        const auto &a = auth.sms.aliyun;
        return !a.accessKeyId.isEmpty() && !a.accessKeySecret.isEmpty() && !a.signName.isEmpty()
            && !a.templateCode.isEmpty();
    }
    return false;
}

QString KivsConfig::smsProviderId() const
{
    return auth.sms.provider;
}

void kivsScrubKeyServiceEnvironment(const KivsConfig &config)
{
    for (const QString &name : {config.crypto.zvl.orgKeyEnv, config.crypto.zvl.pinEnv, config.crypto.zvl.authCodeEnv}) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            qunsetenv(trimmed.toLocal8Bit().constData());
    }
}
