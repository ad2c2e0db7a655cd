// Loading of the configuration file: the typed member readers, the sections in their fixed
// order, the naming of keys no reader takes (refused where the file may not carry them), and the
// environment overrides of secrets. The rules on the loaded values live in kivs_config_validate.cpp.
#include "base/kivs_config.h"

#include "base/kivs_error.h"
#include "base/log.h"

#include <QDir>
#include <QFileInfo>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <utility>

namespace {

// The keys this loader knows are the keys its readers read: every member a reader below looks up
// is noted here under its full dotted path as it is read, so a key that gains a reader is known
// from then on, and what the file holds beyond them is named at start (a misspelt key would
// otherwise leave its default in force without a word). A member is read either whole (a value,
// a list, a map whose names are data) or as a section whose members are read one by one; an
// array of sections notes each element ("peers[0]").
class KeyLedger {
public:
    enum class Kind { Whole, Section };

    void note(const QString &path, Kind kind) { m_read.insert(path, kind); }

    // The members of `object` (found at `path`) that no reader took, ascending by name as the
    // object keeps them, with those of the sections below.
    void collectUnknown(const QJsonObject &object, const QString &path, QStringList *out) const
    {
        for (auto it = object.begin(); it != object.end(); ++it) {
            const QString member = join(path, it.key());
            const auto read = m_read.constFind(member);
            if (read == m_read.constEnd()) {
                out->append(member);
                continue;
            }
            if (*read != Kind::Section)
                continue;
            if (it.value().isObject())
                collectUnknown(it.value().toObject(), member, out);
            const QJsonArray entries = it.value().toArray();
            for (qsizetype i = 0; i < entries.size(); ++i) {
                const QString entry = QStringLiteral("%1[%2]").arg(member).arg(i);
                if (entries.at(i).isObject() && m_read.value(entry) == Kind::Section)
                    collectUnknown(entries.at(i).toObject(), entry, out);
            }
        }
    }

    // The names of the members of `object` itself (found at `path`) that no reader took.
    QStringList unknownMembers(const QJsonObject &object, const QString &path) const
    {
        QStringList out;
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (!m_read.contains(join(path, it.key())))
                out.append(it.key());
        }
        return out;
    }

    static QString join(const QString &path, const QString &key)
    {
        return path.isEmpty() ? key : path + QLatin1Char('.') + key;
    }

    // A member present with a value its reader cannot take, so that `used` (the reader's default,
    // or for an int64 key its conversion) is in force instead: named at every load beside the
    // unknown keys, since a value written as "18443" or "true" otherwise looks as if it were read.
    struct Unreadable {
        QString path;
        QString written;
        QString used;
    };
    void noteUnreadable(const QString &path, const QJsonValue &written, const QJsonValue &used)
    {
        m_unreadable.append({path, secret(path) ? typeName(written) : compact(written), compact(used)});
    }
    const QList<Unreadable> &unreadable() const { return m_unreadable; }

private:
    // A value as JSON writes it compactly: "18443x" with its quotes, 5, true, {"a":1}.
    static QString compact(const QJsonValue &v)
    {
        const QByteArray text = QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact);
        return QString::fromUtf8(text.mid(1, text.size() - 2));
    }
    // The secrets of the file never reach the log, not even when written as a number: their
    // value is described by its JSON type alone.
    static bool secret(const QString &path)
    {
        static const QStringList secrets = {
            QStringLiteral("auth.sessionPepper"), QStringLiteral("auth.passwordPepper"),
            QStringLiteral("auth.sms.aliyun.accessKeyId"), QStringLiteral("auth.sms.aliyun.accessKeySecret"),
            QStringLiteral("crypto.zvl.orgKey"), QStringLiteral("crypto.zvl.pin"),
            QStringLiteral("crypto.zvl.authCode"), QStringLiteral("bootstrap.password")};
        return secrets.contains(path);
    }
    static QString typeName(const QJsonValue &v)
    {
        switch (v.type()) {
        case QJsonValue::Bool:
            return QStringLiteral("a boolean, not shown");
        case QJsonValue::Double:
            return QStringLiteral("a number, not shown");
        case QJsonValue::String:
            return QStringLiteral("a string, not shown");
        case QJsonValue::Array:
            return QStringLiteral("an array, not shown");
        case QJsonValue::Object:
            return QStringLiteral("an object, not shown");
        default:
            return QStringLiteral("not shown");
        }
    }

    QHash<QString, Kind> m_read;
    QList<Unreadable> m_unreadable;
};

// Whether a member is written at all: an absent one and null both leave the reader's default in
// force without a word.
bool given(const QJsonValue &v)
{
    return !v.isUndefined() && !v.isNull();
}

// One object of the file at its dotted path; what is read through it is noted in the ledger.
class Section {
public:
    Section(const QJsonObject &object, const QString &path, KeyLedger *ledger)
        : m_object(object), m_path(path), m_ledger(ledger)
    {
    }

    const QJsonObject &object() const { return m_object; }
    const QString &path() const { return m_path; }

    // A member read whole.
    QJsonValue value(const QString &key) const
    {
        m_ledger->note(KeyLedger::join(m_path, key), KeyLedger::Kind::Whole);
        return m_object.value(key);
    }
    // A member whose own members are read one by one; absent or not an object: empty.
    Section section(const QString &key) const
    {
        const QString path = KeyLedger::join(m_path, key);
        m_ledger->note(path, KeyLedger::Kind::Section);
        const QJsonValue v = m_object.value(key);
        if (given(v) && !v.isObject())
            m_ledger->noteUnreadable(path, v, QJsonObject());
        return Section(v.toObject(), path, m_ledger);
    }
    // An array whose elements are sections; anything else reads as no elements, an element that
    // is not an object as an empty one.
    QList<Section> entries(const QString &key) const
    {
        const QString path = KeyLedger::join(m_path, key);
        m_ledger->note(path, KeyLedger::Kind::Section);
        QList<Section> out;
        const QJsonValue v = m_object.value(key);
        if (given(v) && !v.isArray())
            m_ledger->noteUnreadable(path, v, QJsonArray());
        const QJsonArray array = v.toArray();
        for (qsizetype i = 0; i < array.size(); ++i) {
            const QString entry = QStringLiteral("%1[%2]").arg(path).arg(i);
            m_ledger->note(entry, KeyLedger::Kind::Section);
            if (!array.at(i).isObject())
                m_ledger->noteUnreadable(entry, array.at(i), QJsonObject());
            out.append(Section(array.at(i).toObject(), entry, m_ledger));
        }
        return out;
    }
    // The names of this section's own members that no reader took.
    QStringList unknownMembers() const { return m_ledger->unknownMembers(m_object, m_path); }
    // Notes that member `key`, written as `written`, is read as `used` instead.
    void unreadable(const QString &key, const QJsonValue &written, const QJsonValue &used) const
    {
        m_ledger->noteUnreadable(KeyLedger::join(m_path, key), written, used);
    }
    // A member read whole that is to be an array (a list); a value of another kind reads as none.
    QJsonArray array(const QString &key) const
    {
        const QJsonValue v = value(key);
        if (given(v) && !v.isArray())
            unreadable(key, v, QJsonArray());
        return v.toArray();
    }
    // A member read whole that is to be an object whose member names are data (a map); a value of
    // another kind reads as an empty one.
    QJsonObject map(const QString &key) const
    {
        const QJsonValue v = value(key);
        if (given(v) && !v.isObject())
            unreadable(key, v, QJsonObject());
        return v.toObject();
    }

private:
    QJsonObject m_object;
    QString m_path;
    KeyLedger *m_ledger;
};

bool jsonBool(const Section &o, const QString &key, bool def)
{
    const QJsonValue v = o.value(key);
    if (v.isBool())
        return v.toBool();
    if (given(v))
        o.unreadable(key, v, def);
    return def;
}

int jsonInt(const Section &o, const QString &key, int def)
{
    const QJsonValue v = o.value(key);
    const double d = v.toDouble();
    if (!v.isDouble() || !std::isfinite(d) || d != std::floor(d) || d < double(std::numeric_limits<qint32>::min())
        || d > double(std::numeric_limits<qint32>::max())) {
        if (given(v))
            o.unreadable(key, v, def);
        return def;
    }
    return int(d);
}

qint64 jsonInt64(const Section &o, const QString &key, qint64 def)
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
        if (!ok)
            o.unreadable(key, v, 0);
        return ok ? n : 0;
    }
    default:
        o.unreadable(key, v, 0);
        return 0;
    }
}

QString jsonString(const Section &o, const QString &key, const QString &def)
{
    const QJsonValue v = o.value(key);
    if (v.isString())
        return v.toString();
    if (given(v))
        o.unreadable(key, v, def);
    return def;
}

QString jsonTrimmed(const Section &o, const QString &key, const QString &def)
{
    return jsonString(o, key, def).trimmed();
}

// Every string element in order, untrimmed, empty ones included; other types skipped.
QStringList stringListKeepAll(const Section &o, const QString &key)
{
    QStringList out;
    for (const QJsonValue &v : o.array(key)) {
        if (v.isString())
            out.append(v.toString());
    }
    return out;
}

// String elements trimmed; empty results and other types dropped.
QStringList stringListTrimmed(const Section &o, const QString &key)
{
    QStringList out;
    for (const QJsonValue &v : o.array(key)) {
        if (!v.isString())
            continue;
        const QString s = v.toString().trimmed();
        if (!s.isEmpty())
            out.append(s);
    }
    return out;
}

// A peer written as disabled must never come up enabled: a text is read by its meaning and
// anything unreadable takes the key's default.
bool peerEnabled(const Section &o, bool def)
{
    const QString key = QStringLiteral("enabled");
    const QJsonValue v = o.value(key);
    if (v.isBool())
        return v.toBool();
    if (v.isString()) {
        const QString s = v.toString().trimmed().toLower();
        if (s == QLatin1String("true") || s == QLatin1String("1"))
            return true;
        if (s == QLatin1String("false") || s == QLatin1String("0"))
            return false;
    }
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (d == 1)
            return true;
        if (d == 0)
            return false;
    }
    if (given(v))
        o.unreadable(key, v, def);
    return def;
}

// A non-blank value of the named variable replaces the value from the file.
QString envOverride(const QString &varName, const QString &fileValue)
{
    if (varName.isEmpty())
        return fileValue;
    const QString v = qEnvironmentVariable(varName.toLocal8Bit().constData()).trimmed();
    return v.isEmpty() ? fileValue : v;
}

// --- what the front proxy is rendered from ---------------------------------------------------

// Whether nginx can take `text` as a path of its configuration. scripts/run-node.sh renders each
// path in double quotes, a backslash and a quote escaped, so blanks, ";", braces, "#" and quotes
// are plain characters there. Quoting cannot make two things plain: "$", which the directives
// these paths go into (alias, ssl_certificate, ...) read as a variable, and nginx may even accept
// ("$1" is an empty capture) and then read another path than the server does; and a control
// character, since the templates name their placeholders in comments too, where a line feed would
// end the comment and start a directive.
bool nginxQuotable(const QString &text)
{
    for (const QChar ch : text) {
        if (ch == QLatin1Char('$') || ch.category() == QChar::Other_Control)
            return false;
    }
    return !text.isEmpty();
}

// A path as nginx is given it: a relative one after the folder it is resolved against.
bool nginxPath(const QString &text, const QString &folder)
{
    return nginxQuotable(QDir::isRelativePath(text) ? folder + QLatin1Char('/') + text : text);
}

// A host nginx can listen on as run-node.sh renders it: an IPv6 address (which the script puts in
// brackets itself), "*", or an IPv4 address or host name of ASCII letters, digits, dots and
// hyphens.
bool listenerHost(const QString &text)
{
    if (text.contains(QLatin1Char(':'))) {
        in6_addr address {};
        return inet_pton(AF_INET6, text.toLatin1().constData(), &address) == 1;
    }
    if (text == QLatin1String("*"))
        return true;
    for (const QChar ch : text) {
        const bool letterOrDigit = (ch >= QLatin1Char('a') && ch <= QLatin1Char('z'))
            || (ch >= QLatin1Char('A') && ch <= QLatin1Char('Z')) || (ch >= QLatin1Char('0') && ch <= QLatin1Char('9'));
        if (!letterOrDigit && ch != QLatin1Char('.') && ch != QLatin1Char('-'))
            return false;
    }
    return !text.isEmpty();
}

// What scripts/run-node.sh renders into nginx's configuration (from the values `--check-config`
// prints), judged as nginx takes it quoted, so that a value nginx would refuse (or read otherwise)
// is refused here under its key instead of surfacing as nginx's complaint: the data root (the folder
// chunk uploads and downloads are served from), and with node mTLS the node-facing server's listen
// host and its TLS files. It runs on a record validate() accepted, so each value is judged as the
// server reads and uses it: trimmed where its reader trims (trustedCaPath is not), the data root
// against the working directory, the TLS files as already resolved against the configuration's
// folder; a port that validate() took is always one nginx takes. Returns "bad_data_root" or
// "bad_node_auth_field:<key>" for the first unfit value, empty when all fit.
QString frontProxyRefusal(const KivsConfig &c)
{
    if (!nginxPath(c.dataRoot, QDir::currentPath()))
        return QStringLiteral("bad_data_root");
    if (c.nodeAuth.mode != KivsNodeAuthMode::Mtls)
        return QString();
    if (!listenerHost(c.nodeAuth.nodeListenerHost))
        return QStringLiteral("bad_node_auth_field:nodeListenerHost");
    const NodeAuthConfig &n = c.nodeAuth;
    const std::pair<const char *, const QString *> files[] = {{"clientCertificatePath", &n.clientCertificatePath},
                                                              {"clientPrivateKeyPath", &n.clientPrivateKeyPath},
                                                              {"trustedCaPath", &n.trustedCaPath},
                                                              {"clientCrlPath", &n.clientCrlPath}};
    for (const auto &[key, path] : files) {
        if (!nginxQuotable(*path))
            return QStringLiteral("bad_node_auth_field:%1").arg(QLatin1String(key));
    }
    return QString();
}

void readWeb(const Section &o, WebConfig &w)
{
    w.host = jsonString(o, QStringLiteral("host"), w.host);
    w.port = jsonInt(o, QStringLiteral("port"), w.port);
    w.clientMaxBodySize = jsonString(o, QStringLiteral("clientMaxBodySize"), w.clientMaxBodySize);
    const Section t = o.section(QStringLiteral("tls"));
    WebTlsConfig &tls = w.tls;
    tls.statePath = jsonTrimmed(t, QStringLiteral("statePath"), tls.statePath);
    tls.certificatePath = jsonTrimmed(t, QStringLiteral("certificatePath"), tls.certificatePath);
    tls.privateKeyPath = jsonTrimmed(t, QStringLiteral("privateKeyPath"), tls.privateKeyPath);
    tls.applyProgram = jsonTrimmed(t, QStringLiteral("applyProgram"), tls.applyProgram);
    tls.applyArguments = stringListKeepAll(t, QStringLiteral("applyArguments"));
    tls.applyTimeoutMs = jsonInt(t, QStringLiteral("applyTimeoutMs"), tls.applyTimeoutMs);
}

void readNodeAuth(const Section &o, NodeAuthConfig &n)
{
    n.mode = kivsParseNodeAuthMode(jsonString(o, QStringLiteral("mode"), kivsNodeAuthModeName(n.mode)));
    n.trustedCaPath = jsonString(o, QStringLiteral("trustedCaPath"), n.trustedCaPath);
    n.clientCertificatePath = jsonTrimmed(o, QStringLiteral("clientCertificatePath"), n.clientCertificatePath);
    n.clientPrivateKeyPath = jsonTrimmed(o, QStringLiteral("clientPrivateKeyPath"), n.clientPrivateKeyPath);
    n.clientCrlPath = jsonTrimmed(o, QStringLiteral("clientCrlPath"), n.clientCrlPath);
    // Where peers reach the front proxy's node-facing server (scripts/run-node.sh renders both
    // into nginx's listen directive from the values as read here, which frontProxyRefusal judges).
    n.nodeListenerHost = jsonTrimmed(o, QStringLiteral("nodeListenerHost"), n.nodeListenerHost);
    n.nodeListenerPort = jsonInt(o, QStringLiteral("nodeListenerPort"), n.nodeListenerPort);
    n.trustedProxyIps = stringListTrimmed(o, QStringLiteral("trustedProxyIps"));
    n.allowedPeers = stringListTrimmed(o, QStringLiteral("allowedPeers"));

    // Ascending name order, so of two names that trim alike the later one wins.
    // A map whose member names are node ids: read whole.
    const QJsonObject subjects = o.map(QStringLiteral("peerCertificateSubjects"));
    for (auto it = subjects.begin(); it != subjects.end(); ++it) {
        const QString name = it.key().trimmed();
        const QString value = it.value().isString() ? it.value().toString().trimmed() : QString();
        if (!name.isEmpty() && !value.isEmpty())
            n.peerCertificateSubjects.insert(name, value);
    }

    for (const QJsonValue &v : o.array(QStringLiteral("revokedPeerFingerprints"))) {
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

PeerNodeConfig readPeer(const Section &o)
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

void readXfer(const Section &o, KivsConfig::Xfer &x)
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

void readCrypto(const Section &o, CryptoConfig &c)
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

    const Section z = o.section(QStringLiteral("zvl"));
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

void readAuth(const Section &o, AuthConfig &a)
{
    a.sessionTtlSec = jsonInt(o, QStringLiteral("sessionTtlSec"), a.sessionTtlSec);
    a.sessionPepper = jsonString(o, QStringLiteral("sessionPepper"), QString()).toUtf8();
    a.passwordPepper = jsonString(o, QStringLiteral("passwordPepper"), QString()).toUtf8();

    const Section s = o.section(QStringLiteral("sms"));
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

    const Section y = s.section(QStringLiteral("aliyun"));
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

void readBootstrap(const Section &o, BootstrapConfig &b)
{
    b.enabled = jsonBool(o, QStringLiteral("enabled"), b.enabled);
    b.corpId = jsonString(o, QStringLiteral("corpId"), b.corpId);
    b.username = jsonString(o, QStringLiteral("username"), b.username);
    b.password = jsonString(o, QStringLiteral("password"), b.password);
}

void readSupervision(const Section &o, KivsConfig::Supervision &s)
{
    s.role = jsonTrimmed(o, QStringLiteral("role"), s.role);
    const Section y = o.section(QStringLiteral("sync"));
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

void readStorage(const Section &o, StorageConfig &s)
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

void readAntivirus(const Section &o, AntivirusConfig &a)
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

// Reads every key of the file into `c` (configPath already set), in the sections' fixed order.
// Returns the refusal of a key that its section may not carry ("nodeAuth" and the entries of
// "peers", whose mistakes would weaken node trust), the first one found; empty when none. The
// whole file is read even so, so that every key it holds is noted.
QString readFile(const Section &root, KivsConfig &c)
{
    // "jsonDir" is added by jsonFileLoad; "//" carries a note for the reader of the file, as the
    // example configuration's does. Neither is read.
    root.value(QStringLiteral("jsonDir"));
    root.value(QStringLiteral("//"));

    c.nodeId = jsonString(root, QStringLiteral("nodeId"), c.nodeId);
    c.dataRoot = jsonString(root, QStringLiteral("dataRoot"), c.dataRoot);
    c.dbPath = jsonString(root, QStringLiteral("dbPath"), c.dbPath);

    const Section listen = root.section(QStringLiteral("listen"));
    c.listen.host = jsonString(listen, QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    c.listen.port = jsonInt(listen, QStringLiteral("port"), c.listen.port);

    readWeb(root.section(QStringLiteral("web")), c.web);

    const Section tenant = root.section(QStringLiteral("tenant"));
    const QString tenantMode = jsonString(tenant, QStringLiteral("mode"), QStringLiteral("single"));
    c.tenant.mode = kivsParseTenantMode(tenantMode);
    if (c.tenant.mode == KivsTenantMode::Other)
        c.tenant.otherModeText = tenantMode;
    c.tenant.corpId = jsonString(tenant, QStringLiteral("corpId"), c.tenant.corpId);
    c.tenant.showCorpUi = jsonBool(tenant, QStringLiteral("showCorpUi"), c.tenant.showCorpUi);

    const Section transfer = root.section(QStringLiteral("transfer"));
    c.transfer.chunkSize = jsonInt64(transfer, QStringLiteral("chunkSize"), c.transfer.chunkSize);
    c.transfer.maxChunkCount = jsonInt(transfer, QStringLiteral("maxChunkCount"), c.transfer.maxChunkCount);
    c.transfer.maxFileCount = jsonInt(transfer, QStringLiteral("maxFileCount"), c.transfer.maxFileCount);

    QString refusal;
    const Section nodeAuth = root.section(QStringLiteral("nodeAuth"));
    readNodeAuth(nodeAuth, c.nodeAuth);
    // The object keeps its names in ascending order, so the offender reported is the one that
    // sorts first.
    if (const QStringList unknown = nodeAuth.unknownMembers(); !unknown.isEmpty())
        refusal = QStringLiteral("unsupported_node_auth_field:%1").arg(unknown.first());
    // The node's TLS files are named relative to the configuration's folder, as the front proxy's
    // node-facing server is rendered from them (scripts/run-node.sh): both must read the same files.
    const QDir configDir = QFileInfo(c.configPath).absoluteDir();
    for (QString *file : {&c.nodeAuth.trustedCaPath, &c.nodeAuth.clientCertificatePath,
                          &c.nodeAuth.clientPrivateKeyPath, &c.nodeAuth.clientCrlPath}) {
        if (!file->isEmpty() && QDir::isRelativePath(*file))
            *file = QDir::cleanPath(configDir.absoluteFilePath(*file));
    }

    for (const Section &entry : root.entries(QStringLiteral("peers"))) {
        c.peers.append(readPeer(entry));
        const QStringList unknown = entry.unknownMembers();
        if (refusal.isEmpty() && !unknown.isEmpty())
            refusal = QStringLiteral("unsupported_peer_field:%1").arg(unknown.first());
    }

    readXfer(root.section(QStringLiteral("xfer")), c.xfer);
    readCrypto(root.section(QStringLiteral("crypto")), c.crypto);
    readAuth(root.section(QStringLiteral("auth")), c.auth);
    readBootstrap(root.section(QStringLiteral("bootstrap")), c.bootstrap);
    readSupervision(root.section(QStringLiteral("supervision")), c.supervision);

    const Section maintenance = root.section(QStringLiteral("maintenance"));
    c.maintenance.intervalSeconds = jsonInt(maintenance, QStringLiteral("intervalSeconds"), c.maintenance.intervalSeconds);
    c.maintenance.fileCacheCleanupEnabled =
        jsonBool(maintenance, QStringLiteral("fileCacheCleanupEnabled"), c.maintenance.fileCacheCleanupEnabled);
    c.maintenance.contentLifecycleCleanupEnabled = jsonBool(
        maintenance, QStringLiteral("contentLifecycleCleanupEnabled"), c.maintenance.contentLifecycleCleanupEnabled);

    c.archive.rootDir =
        jsonTrimmed(root.section(QStringLiteral("archive")), QStringLiteral("rootDir"), c.archive.rootDir);

    readStorage(root.section(QStringLiteral("storage")), c.storage);
    readAntivirus(root.section(QStringLiteral("antivirus")), c.antivirus);
    c.antivirus.sectionInFile = root.object().value(QStringLiteral("antivirus")).isObject();
    return refusal;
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
    QString refusal;
    if (jsonFileLoad(path, obj, kKivsConfigMaxBytes, &refusal) != 0) {
        if (refusal == QLatin1String("not_a_regular_file"))
            kivsSetErr(err, QStringLiteral("config_not_a_regular_file:%1").arg(path));
        else if (refusal == QLatin1String("too_large"))
            kivsSetErr(err, QStringLiteral("config_too_large:%1").arg(path));
        else
            kivsSetErr(err, QStringLiteral("config_load_failed:%1").arg(path));
        return KivsConfig();
    }
    return fromJsonObject(QFileInfo(path).absoluteFilePath(), obj, err);
}

KivsConfig KivsConfig::fromJsonObject(const QString &path, const QJsonObject &obj, QString *err)
{
    KivsConfig c;
    c.configPath = QFileInfo(path).absoluteFilePath();
    KeyLedger ledger;
    const QString refusal = readFile(Section(obj, QString(), &ledger), c);
    // Named whatever the outcome, so that a key spelt otherwise is seen beside the refusal or the
    // rule it caused; the start goes on, so a file written for another version still serves.
    QStringList unknown;
    ledger.collectUnknown(obj, QString(), &unknown);
    for (const QString &key : unknown)
        qWarning("unknown configuration key %s in %s: not read", qUtf8Printable(key), qUtf8Printable(c.configPath));
    for (const KeyLedger::Unreadable &u : ledger.unreadable())
        qWarning("configuration key %s in %s has a value its reader cannot take (%s): %s is used",
                 qUtf8Printable(u.path), qUtf8Printable(c.configPath), qUtf8Printable(u.written),
                 qUtf8Printable(u.used));
    if (!refusal.isEmpty()) {
        kivsSetErr(err, refusal);
        return KivsConfig();
    }
    if (!c.validate(err))
        return KivsConfig();
    if (const QString unfit = frontProxyRefusal(c); !unfit.isEmpty()) {
        kivsSetErr(err, unfit);
        return KivsConfig();
    }
    return c;
}

QStringList KivsConfig::unknownKeys(const QJsonObject &obj)
{
    KivsConfig scratch;
    KeyLedger ledger;
    readFile(Section(obj, QString(), &ledger), scratch);
    QStringList unknown;
    ledger.collectUnknown(obj, QString(), &unknown);
    return unknown;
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

QString kivsAntivirusSocketMissingReason(const AntivirusConfig &antivirus)
{
    return antivirus.sectionInFile ? QStringLiteral("clamav_socket_unavailable")
                                   : QStringLiteral("antivirus_not_configured:antivirus");
}

bool kivsAntivirusNotConfigured(const QString &reason)
{
    return reason.startsWith(QLatin1String("antivirus_not_configured:"));
}

void kivsScrubKeyServiceEnvironment(const KivsConfig &config)
{
    for (const QString &name : {config.crypto.zvl.orgKeyEnv, config.crypto.zvl.pinEnv, config.crypto.zvl.authCodeEnv}) {
        const QString trimmed = name.trimmed();
        if (!trimmed.isEmpty())
            qunsetenv(trimmed.toLocal8Bit().constData());
    }
}
