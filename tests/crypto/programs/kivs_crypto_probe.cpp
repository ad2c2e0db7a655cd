// Runs one crypto scenario in a process of its own and prints one line per step.
//
//   kivs_crypto_probe master-key <path> <start-at-epoch-ms>
//       waits until the given time, then loads or creates the master key file (OpenSSL provider)
//       and prints "ok <sha256 hex of the key>" or "err <code>"
//   kivs_crypto_probe zvl <config.json> <step>...
//       runs the steps against the configured providers:
//         init            loads and initialises the key-service SDK -> "init ok"
//         wrap            wraps a fresh random content key        -> "wrap ok <status> <reason>"
//         unwrap          unwraps the last record, compares keys  -> "unwrap ok <provider> <reason>"
//         wrap-bg         starts a wrap on another thread and returns once its key-service call
//                         is in flight; "join" prints its line as "bg wrap …"
//         unwrap-bg       the same with an unwrap of the last record
//         rewrap          adds this node's local wrap to the last record with the last key
//         save:<file>     writes the last record and key;  load:<file> reads them back
//         node:<id>       the envelope context's node id from now on
//         sleep:<ms>      waits (for time-based behaviour only: the circuit's reopening)
//         state           prints "state inflight=<0|1> poisoned=<0|1> open=<0|1>"
//       failures print "<step> err <code>".
#include "base/kivs_config.h"
#include "crypto/kivs_crypto.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

void out(const QString &line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

int masterKey(const QString &path, qint64 startAt)
{
    while (QDateTime::currentMSecsSinceEpoch() < startAt)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    CryptoConfig c;
    c.bulkProvider = QStringLiteral("openssl");
    RadoCryptoProvider provider;
    QString err;
    if (!provider.load(c, &err)) {
        out(QStringLiteral("err ") + err);
        return 1;
    }
    KivsLocalKeyStore store(&provider);
    SecureBytes key;
    if (!store.loadOrCreate(path, &key, &err)) {
        out(QStringLiteral("err ") + err);
        return 1;
    }
    out(QStringLiteral("ok ")
        + QString::fromLatin1(QCryptographicHash::hash(key.bytes(), QCryptographicHash::Sha256).toHex()));
    return 0;
}

QJsonObject metaToJson(const KivsCryptoFileMeta &m, const SecureBytes &key)
{
    return QJsonObject{{"provider", m.provider},
                       {"preferredProvider", m.preferredProvider},
                       {"actualProvider", m.actualProvider},
                       {"fallbackProvider", m.fallbackProvider},
                       {"fallbackReason", m.fallbackReason},
                       {"providerStatus", m.providerStatus},
                       {"wrapIv", b64Encode(m.wrapIv)},
                       {"wrappedKey", b64Encode(m.wrappedKey)},
                       {"wrappedKeyMac", b64Encode(m.wrappedKeyMac)},
                       {"localWrapNodeId", m.localWrapNodeId},
                       {"zvlKeyId", m.zvlKeyId},
                       {"zvlEnvelope", m.zvlEnvelope},
                       {"providerNodeId", m.providerNodeId},
                       {"providerTaskId", m.providerTaskId},
                       {"providerFileId", m.providerFileId},
                       {"key", b64Encode(key.bytes())}};
}

KivsCryptoFileMeta metaFromJson(const QJsonObject &o, SecureBytes *key)
{
    KivsCryptoFileMeta m;
    const auto s = [&](const char *k) { return o.value(QLatin1String(k)).toString(); };
    m.provider = s("provider");
    m.preferredProvider = s("preferredProvider");
    m.actualProvider = s("actualProvider");
    m.fallbackProvider = s("fallbackProvider");
    m.fallbackReason = s("fallbackReason");
    m.providerStatus = s("providerStatus");
    m.wrapIv = b64Decode(o, QStringLiteral("wrapIv"));
    m.wrappedKey = b64Decode(o, QStringLiteral("wrappedKey"));
    m.wrappedKeyMac = b64Decode(o, QStringLiteral("wrappedKeyMac"));
    m.localWrapNodeId = s("localWrapNodeId");
    m.zvlKeyId = s("zvlKeyId");
    m.zvlEnvelope = o.value(QStringLiteral("zvlEnvelope")).toObject();
    m.providerNodeId = s("providerNodeId");
    m.providerTaskId = s("providerTaskId");
    m.providerFileId = s("providerFileId");
    *key = SecureBytes(b64Decode(o, QStringLiteral("key")));
    return m;
}

struct Session {
    KivsConfig config;
    QString nodeId;
    KivsCryptoFileMeta meta;
    SecureBytes key;

    // One wrap with providers of its own, as an operation on its own thread would make.
    QString wrap(KivsCryptoFileMeta *metaOut, SecureBytes *keyOut)
    {
        RadoCryptoProvider provider;
        QString err;
        if (!provider.load(config.crypto, &err))
            return QStringLiteral("wrap err ") + err;
        KivsLocalKeyStore store(&provider);
        SecureBytes master;
        if (config.crypto.provider != QLatin1String("zvlRequired")
            && !store.loadOrCreate(config.crypto.masterKeyPath, &master, &err))
            return QStringLiteral("wrap err ") + err;
        QByteArray raw;
        provider.randomBytes(48, &raw, &err);
        SecureBytes fresh(std::move(raw));
        KivsCryptoFileMeta m;
        KivsEnvelopeKeyService envelope(&provider, &store, &config.crypto);
        envelope.setContext(nodeId, QStringLiteral("T1"), QStringLiteral("F000001"));
        if (!envelope.wrapContentKey(master, fresh, &m, &err))
            return QStringLiteral("wrap err ") + err;
        const QString line = QStringLiteral("wrap ok %1 %2").arg(m.providerStatus, m.fallbackReason).trimmed();
        *metaOut = m;
        *keyOut = std::move(fresh);
        return line;
    }

    QString unwrap()
    {
        RadoCryptoProvider provider;
        QString err;
        if (!provider.load(config.crypto, &err))
            return QStringLiteral("unwrap err ") + err;
        KivsLocalKeyStore store(&provider);
        SecureBytes master;
        if (meta.fallbackProvider != QLatin1String("none")
            && !store.loadOrCreate(config.crypto.masterKeyPath, &master, &err))
            return QStringLiteral("unwrap err ") + err;
        KivsEnvelopeKeyService envelope(&provider, &store, &config.crypto);
        envelope.setContext(nodeId, QStringLiteral("T1"), QStringLiteral("F000001"));
        SecureBytes got;
        if (!envelope.unwrapContentKey(master, meta, &got, &err))
            return QStringLiteral("unwrap err ") + err;
        if (got.bytes() != key.bytes())
            return QStringLiteral("unwrap mismatch");
        return QStringLiteral("unwrap ok %1 %2")
            .arg(envelope.lastUnwrapProvider(), envelope.lastFallbackReason())
            .trimmed();
    }

    QString rewrap()
    {
        RadoCryptoProvider provider;
        QString err;
        if (!provider.load(config.crypto, &err))
            return QStringLiteral("rewrap err ") + err;
        KivsLocalKeyStore store(&provider);
        SecureBytes master;
        if (!store.loadOrCreate(config.crypto.masterKeyPath, &master, &err))
            return QStringLiteral("rewrap err ") + err;
        KivsEnvelopeKeyService envelope(&provider, &store, &config.crypto);
        envelope.setContext(nodeId, QStringLiteral("T1"), QStringLiteral("F000001"));
        if (!envelope.rewrapLocalFallback(master, key, &meta, &err))
            return QStringLiteral("rewrap err ") + err;
        return QStringLiteral("rewrap ok");
    }
};

int zvl(const QString &configPath, const QStringList &steps)
{
    QString err;
    Session s;
    s.config = KivsConfig::fromJsonFile(configPath, &err);
    if (!err.isEmpty()) {
        out(QStringLiteral("config err ") + err);
        return 1;
    }
    s.nodeId = s.config.nodeId;
    std::thread background;
    QString backgroundLine;
    for (const QString &step : steps) {
        if (step == QLatin1String("init")) {
            // The SDK's initialisation only, through the gate as the envelope service would do it.
            QString e;
            if (!zvlBeginCall(&e)) {
                out(QStringLiteral("init err ") + e);
            } else if (!zvlProcessProvider(s.config.crypto.zvl, &e)) {
                zvlFinishCall(true, s.config.crypto.zvl.circuitOpenSeconds);
                out(QStringLiteral("init err ") + e);
            } else {
                zvlFinishCall(false, s.config.crypto.zvl.circuitOpenSeconds);
                out(QStringLiteral("init ok"));
            }
        } else if (step == QLatin1String("wrap")) {
            out(s.wrap(&s.meta, &s.key));
        } else if (step == QLatin1String("unwrap")) {
            out(s.unwrap());
        } else if (step == QLatin1String("rewrap")) {
            out(s.rewrap());
        } else if (step == QLatin1String("wrap-bg") || step == QLatin1String("unwrap-bg")) {
            const bool wrap = step == QLatin1String("wrap-bg");
            background = std::thread([&s, &backgroundLine, wrap] {
                KivsCryptoFileMeta m;
                SecureBytes k;
                backgroundLine = wrap ? s.wrap(&m, &k) : s.unwrap();
            });
            // Ready once the background call holds the gate (or has already ended).
            const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!zvlGateState().callInFlight && std::chrono::steady_clock::now() < giveUp)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        } else if (step == QLatin1String("join")) {
            if (background.joinable())
                background.join();
            out(QStringLiteral("bg ") + backgroundLine);
        } else if (step.startsWith(QLatin1String("save:"))) {
            QFile f(step.mid(5));
            f.open(QIODevice::WriteOnly);
            f.write(QJsonDocument(metaToJson(s.meta, s.key)).toJson());
        } else if (step.startsWith(QLatin1String("load:"))) {
            QFile f(step.mid(5));
            f.open(QIODevice::ReadOnly);
            s.meta = metaFromJson(QJsonDocument::fromJson(f.readAll()).object(), &s.key);
        } else if (step.startsWith(QLatin1String("node:"))) {
            s.nodeId = step.mid(5);
        } else if (step.startsWith(QLatin1String("sleep:"))) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step.mid(6).toInt()));
        } else if (step == QLatin1String("state")) {
            const ZvlGateState g = zvlGateState();
            out(QStringLiteral("state inflight=%1 poisoned=%2 open=%3")
                    .arg(int(g.callInFlight))
                    .arg(int(g.poisoned))
                    .arg(int(g.circuitOpen)));
        } else {
            out(QStringLiteral("unknown step ") + step);
            return 2;
        }
    }
    if (background.joinable())
        background.join();
    shutdownZvlProcessProvider();
    // A worker abandoned in the SDK may still be running; leave without waiting for it.
    std::fflush(stdout);
    std::_Exit(0);
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() >= 4 && args.at(1) == QLatin1String("master-key"))
        return masterKey(args.at(2), args.at(3).toLongLong());
    if (args.size() >= 3 && args.at(1) == QLatin1String("zvl"))
        return zvl(args.at(2), args.mid(3));
    std::fprintf(stderr, "usage: see the source\n");
    return 2;
}
