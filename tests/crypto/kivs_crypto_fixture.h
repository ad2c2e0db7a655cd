// Shared pieces of the crypto tests: configurations for both bulk back-ends, files, and the
// key-service settings of the stand-in SDK stack.
#pragma once
#include "base/kivs_config.h"
#include "crypto/kivs_crypto.h"
#include "support/kivs_test_support.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRandomGenerator>
#include <QString>
#include <QStringList>

#include <gtest/gtest.h>

namespace cryptotest {

inline CryptoConfig bulkConfig(const QString &bulk)
{
    CryptoConfig c;
    c.enabled = true;
    c.bulkProvider = bulk;
    if (bulk == QLatin1String("rado"))
        c.libPath = QStringLiteral(KIVS_RADO_LIB);
    return c;
}

inline QByteArray randomBytes(qsizetype n, quint32 seed)
{
    QByteArray out(n, Qt::Uninitialized);
    QRandomGenerator gen(seed);
    for (qsizetype i = 0; i < n; ++i)
        out[i] = char(gen.bounded(256));
    return out;
}

inline bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A loaded provider with its key store.
struct Bulk {
    explicit Bulk(const QString &backend = QStringLiteral("openssl")) : config(bulkConfig(backend)), store(&provider)
    {
        QString err;
        loaded = provider.load(config, &err);
        EXPECT_TRUE(loaded) << qPrintable(err);
    }
    CryptoConfig config;
    RadoCryptoProvider provider;
    KivsLocalKeyStore store;
    bool loaded = false;
};

// Runs the probe program of tests/crypto/programs with extra environment entries.
struct ProbeRun {
    int status = -1;
    QStringList lines;
    QString err;
};

inline ProbeRun runProbe(const QStringList &args, const QStringList &env = {}, int timeoutMs = 60000)
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    e.remove(QStringLiteral("J5KIV_ZVL_DIAG_STAGE"));
    e.remove(QStringLiteral("PEMKO_SAF_FAULTS"));
    e.remove(QStringLiteral("KIVS_FAKE_ZVL_MODE"));
    for (const QString &item : env)
        e.insert(item.section(QLatin1Char('='), 0, 0), item.section(QLatin1Char('='), 1));
    p.setProcessEnvironment(e);
    p.start(QStringLiteral(KIVS_CRYPTO_PROBE), args);
    ProbeRun r;
    if (!p.waitForFinished(timeoutMs)) {
        p.kill();
        p.waitForFinished();
        ADD_FAILURE() << "probe did not finish";
        return r;
    }
    r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.lines = QString::fromLocal8Bit(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

// The organisation registered with the stand-in security library in these tests.
inline const char *kOrgCode = "100000001";
inline const char *kOrgKey = "00112233445566778899AABBCCDDEEFF";

// A server configuration file for one node of the key-service tests. `crypto` entries override
// the defaults (openssl bulk crypto, master key in the directory, key service over `zvlLib`).
inline QString writeNodeConfig(const kivstest::TempDir &dir, const QString &name, const QString &account,
                               const QString &peer, const QJsonObject &crypto, const QJsonObject &zvl,
                               const QString &zvlLib = QStringLiteral(KIVS_ZVL_LIB))
{
    QJsonObject z{{"enabled", true},
                  {"libPath", zvlLib},
                  {"qdnsUrl", "http://127.0.0.1:8552"},
                  {"orgCode", kOrgCode},
                  {"orgKey", kOrgKey},
                  {"account", account},
                  {"appID", "kivscrypto"},
                  {"pin", "unused-pin"},
                  {"authCode", "auth-code-of-the-test"},
                  {"peerAccount", peer},
                  {"spmType", 6},
                  {"timeoutMs", 3000},
                  {"circuitOpenSeconds", 60}};
    for (auto it = zvl.begin(); it != zvl.end(); ++it)
        z.insert(it.key(), it.value());
    QJsonObject c{{"enabled", true},
                  {"provider", "zvlPreferred"},
                  {"fallbackProvider", "rado"},
                  {"bulkProvider", "openssl"},
                  {"masterKeyPath", dir.file(name + QStringLiteral("/keys/master.key"))},
                  {"frameSize", 4096},
                  {"zvl", z}};
    for (auto it = crypto.begin(); it != crypto.end(); ++it)
        c.insert(it.key(), it.value());
    const QJsonObject root{{"nodeId", name},
                           {"dataRoot", dir.file(name + QStringLiteral("/data"))},
                           {"dbPath", dir.file(name + QStringLiteral("/kivs.db"))},
                           {"tenant", QJsonObject{{"mode", "single"}, {"corpId", "corp-1"}}},
                           {"listen", QJsonObject{{"port", 18080}}},
                           {"auth", QJsonObject{{"sessionPepper", "session-pepper"}, {"passwordPepper", "password-pepper"}}},
                           {"crypto", c}};
    const QString path = dir.file(name + QStringLiteral(".json"));
    writeFile(path, QJsonDocument(root).toJson());
    return path;
}

// Environment of a process that runs the SDK over the stand-in security library: a private
// HOME and key store shared by the nodes of one test, and the registered organisation.
inline QStringList sdkEnvironment(const kivstest::TempDir &dir)
{
    QDir().mkpath(dir.file(QStringLiteral("home")));
    return {QStringLiteral("HOME=") + dir.file(QStringLiteral("home")),
            QStringLiteral("PEMKO_SAF_STORE_DIR=") + dir.file(QStringLiteral("saf-store")),
            QStringLiteral("PEMKO_SAF_ORGS=%1:%2").arg(QLatin1String(kOrgCode), QLatin1String(kOrgKey))};
}

} // namespace cryptotest
