// Entry point of the server program. One executable runs the server, the database maintenance
// modes, the crypto health check and the isolated office-preview worker; the command line picks
// one, and every mode ends by returning its exit status from here.
#include "base/kivs_config.h"
#include "base/kivs_security.h"
#include "base/log.h"
#include "crypto/kivs_crypto.h"
#include "db/kivs_db.h"
#include "db/kivs_db_sqlite.h"
#include "nodetrust/kivs_node_auth.h"
#include "nodetrust/kivs_tls_control.h"
#include "preview/kivs_office_preview_worker.h"
#include "server/kivs_drogon_server.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

#include <malloc.h>

namespace {

// The HTTP framework is built on Boost.Beast over OpenSSL, so its TLS backend is always OpenSSL.
QString httpTlsBackendName()
{
    return QStringLiteral("OpenSSL");
}

QString printableVersion(const char *text)
{
    QString out;
    for (const char *p = text; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 32 && c <= 126)
            out.append(QLatin1Char(char(c)));
    }
    return out;
}

QString absoluteAgainstCwd(const QString &path)
{
    return path.isEmpty() ? QString() : QFileInfo(QDir::current(), path).absoluteFilePath();
}

// A path as the server opens it: a relative one against the working directory, in its clean form;
// an empty one stays empty.
QString usedPath(const QString &path)
{
    return path.isEmpty() ? QString() : QDir::cleanPath(absoluteAgainstCwd(path));
}

// The values an accepted configuration is used with, as one compact JSON line on standard output,
// so that a start script renders the front proxy from what the server reads (trimmed, resolved)
// instead of parsing the file again on its own terms.
void printCheckedValues(const KivsConfig &config)
{
    const NodeAuthConfig &n = config.nodeAuth;
    const QJsonObject nodeAuth{
        {QStringLiteral("mode"), kivsNodeAuthModeName(n.mode)},
        {QStringLiteral("nodeListenerHost"), n.nodeListenerHost},
        {QStringLiteral("nodeListenerPort"), n.nodeListenerPort},
        {QStringLiteral("clientCertificatePath"), usedPath(n.clientCertificatePath)},
        {QStringLiteral("clientPrivateKeyPath"), usedPath(n.clientPrivateKeyPath)},
        {QStringLiteral("trustedCaPath"), usedPath(n.trustedCaPath)},
        {QStringLiteral("clientCrlPath"), usedPath(n.clientCrlPath)},
    };
    const QJsonObject values{
        {QStringLiteral("nodeId"), config.nodeId},
        {QStringLiteral("dataRoot"), usedPath(config.dataRoot)},
        {QStringLiteral("dbPath"), usedPath(config.dbPath)},
        {QStringLiteral("archiveRoot"), usedPath(config.archive.rootDir)},
        {QStringLiteral("masterKeyPath"), usedPath(config.crypto.masterKeyPath)},
        {QStringLiteral("antivirusSocketPath"), usedPath(config.antivirus.socketPath)},
        {QStringLiteral("chunkSize"), config.transfer.chunkSize},
        {QStringLiteral("nodeAuth"), nodeAuth},
    };
    const QByteArray line = QJsonDocument(values).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
}

bool parsePort(const QString &text, quint16 *port)
{
    if (text.isEmpty())
        return false;
    for (const QChar ch : text) {
        if (ch < QLatin1Char('0') || ch > QLatin1Char('9'))
            return false;
    }
    bool ok = false;
    const uint value = text.toUInt(&ok, 10);
    if (!ok || value < 1 || value > 65535)
        return false;
    *port = quint16(value);
    return true;
}

// Wraps and unwraps one random content key through the configured providers and prints a
// one-line verdict without key material. It reads the node master key file only if it exists
// already: a check must not create the node's key as a side effect.
int cryptoHealthcheck(const KivsConfig &config)
{
    if (!config.crypto.enabled) {
        qCritical("crypto healthcheck requires crypto.enabled=true");
        return 1;
    }
    QString err;
    RadoCryptoProvider provider;
    if (!provider.load(config.crypto, &err)) {
        qCritical("crypto bulk provider healthcheck failed: %s", qPrintable(err));
        return 1;
    }
    QByteArray first;
    QByteArray second;
    if (!provider.randomBytes(16, &first, &err) || !provider.randomBytes(32, &second, &err)) {
        qCritical("crypto random healthcheck failed: %s", qPrintable(err));
        return 1;
    }
    SecureBytes firstKey(std::move(first));
    SecureBytes secondKey(std::move(second));
    KivsLocalKeyStore keyStore(&provider);
    KivsEnvelopeKeyService envelope(&provider, &keyStore, &config.crypto);
    envelope.setContext(config.nodeId, QStringLiteral("cli-health"), QStringLiteral("crypto-roundtrip"));
    const SecureBytes contentKey(QByteArray(firstKey.bytes() + secondKey.bytes()));
    KivsCryptoFileMeta meta;

    // Every policy but "zvlRequired" makes a local wrap, which needs the node's master key.
    SecureBytes masterKey;
    if (config.crypto.provider != QLatin1String("zvlRequired")
        && !keyStore.loadExisting(config.crypto.masterKeyPath, &masterKey, &err)) {
        qCritical("crypto envelope healthcheck failed: %s", qPrintable(err));
        return 1;
    }
    SecureBytes unwrapped;
    if (!envelope.wrapContentKey(masterKey, contentKey, &meta, &err)
        || !envelope.unwrapContentKey(masterKey, meta, &unwrapped, &err)) {
        qCritical("crypto envelope healthcheck failed: %s", qPrintable(err));
        return 1;
    }
    if (!constantTimeEquals(unwrapped.bytes(), contentKey.bytes())) {
        qCritical("crypto envelope healthcheck failed: %s", "");
        return 1;
    }
    QJsonObject verdict;
    verdict.insert(QStringLiteral("status"), QStringLiteral("pass"));
    verdict.insert(QStringLiteral("provider"), config.crypto.provider);
    verdict.insert(QStringLiteral("bulkProvider"), config.crypto.bulkProvider);
    verdict.insert(QStringLiteral("actualProvider"), meta.actualProvider);
    verdict.insert(QStringLiteral("fallbackProvider"), meta.fallbackProvider);
    verdict.insert(QStringLiteral("fallbackReason"), meta.fallbackReason);
    verdict.insert(QStringLiteral("roundTrip"), true);
    const QByteArray line = QJsonDocument(verdict).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(line.constData(), 1, size_t(line.size()), stdout);
    std::fflush(stdout);
    return 0;
}

int runCryptoHealthcheck(const KivsConfig &config)
{
    const int status = cryptoHealthcheck(config);
    // Every exit path releases the process-wide key-service provider (or abandons it when a
    // call of it never returned).
    shutdownZvlProcessProvider();
    return status;
}

// The start has just rewritten the peer rows from the configuration (a peer it disables, moves or
// pins anew), while the node listener's trust files still describe the rows of the last sync, and
// inbound peers are recognised from those files alone: they are rebuilt before the first request.
// A rebuild that fails leaves the files of the last successful sync in force and does not stop the
// start; the error names the cause and the peer.
void syncManagedPeerTrustAtStart(const KivsConfig &config, const KivsDb &db)
{
    if (!kivs_node_auth::isManaged(config.nodeAuth))
        return;
    QString err;
    if (!KivsTlsControl::syncManagedNodePeerTrust(config, db.db(), &err))
        qCritical("managed peer trust not rebuilt at start; the files of the last successful sync stay in force: %s",
                  qPrintable(err));
}

int runServer(const KivsConfig &config, const QString &host, const QString &portText)
{
    quint16 port = 0;
    if (!parsePort(portText, &port)) {
        qCritical("bad port");
        return 1;
    }
    QString err;
    // A missing database is named before the lock is taken: the lock would make its folder and a
    // lock file beside a database that is not there.
    if (!KivsDb::databaseFileExists(config.dbPath, &err)) {
        qCritical("db version err %s", qPrintable(err));
        return 1;
    }
    // Before the first write: a second server on a running server's database changes nothing.
    if (!kivsDrogonLockInstance(config))
        return 1;
    KivsDb db(config);
    if (!db.checkVersion(&err)) {
        qCritical("db version err %s", qPrintable(err));
        return 1;
    }
    err.clear();
    if (!db.ensureRuntimeState(&err)) {
        qCritical("db runtime state err %s", qPrintable(err));
        return 1;
    }
    syncManagedPeerTrustAtStart(config, db);
    return runKivsDrogonServer(config, host, port);
}

// The allocator keeps what a request frees for the next one. By default glibc gives blocks above
// a moving threshold mappings of their own, and hands an arena's free top back to the system once
// it passes a threshold of the same kind: a page answer of a few megabytes then costs fresh pages
// faulted in for every copy of it and, at every return, a TLB shootdown on every core the worker
// threads run on. Measured on a group search page of 3.5 MB, this made the answer take 25-35 ms
// instead of 18-19 ms. Blocks up to 16 MiB now come from the arenas, and an arena keeps up to
// 32 MiB free before trimming. The large buffers of one request or file stay out of the arenas
// (base/kivs_mapped_bytes.h): kept in the arenas of the many threads that used them, they held the
// resident size far above the requests under way. An operator's own malloc settings in
// GLIBC_TUNABLES win.
void keepFreedMemoryForReuse()
{
    if (qEnvironmentVariable("GLIBC_TUNABLES").contains(QLatin1String("glibc.malloc.")))
        return;
    mallopt(M_MMAP_THRESHOLD, 16 << 20);
    mallopt(M_TRIM_THRESHOLD, 32 << 20);
}

} // namespace

int main(int argc, char **argv)
{
    keepFreedMemoryForReuse();
    // SQLite's process-wide settings (no memory statistics, no memory-mapped I/O) take effect only
    // before its first connection.
    if (!kivsSqliteProcessSetup())
        qWarning("sqlite process settings not applied");
    QCoreApplication app(argc, argv);
    j5log::init(QStringLiteral("j5kivs-drogon"), 33554432);

    QCoreApplication::setApplicationVersion(printableVersion(KIVS_VERSION_TEXT));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral("KIV server"));
    parser.addHelpOption();
    parser.addVersionOption();

    const QCommandLineOption configOpt({QStringLiteral("c"), QStringLiteral("config")}, QStringLiteral("config file"),
                                       QStringLiteral("path"));
    const QCommandLineOption initDbOpt(QStringLiteral("init-db"), QStringLiteral("initialize database schema"));
    const QCommandLineOption migrateDbOpt(QStringLiteral("migrate-db"), QStringLiteral("run database migrations"));
    const QCommandLineOption sanitizeOpt(
        QStringLiteral("sanitize-schema80-object-storage-rollback"),
        QStringLiteral("remove retired object-storage credentials from an offline schema 80 rollback database"),
        QStringLiteral("database"));
    const QCommandLineOption healthOpt(
        QStringLiteral("crypto-healthcheck"),
        QStringLiteral("run a redacted bulk-crypto and key-envelope roundtrip without starting the server"));
    // What a script runs before it starts anything that depends on the file (scripts/run-node.sh
    // renders the front proxy from it): the configuration's own refusal, not a later symptom, and
    // on acceptance the values as the server uses them, the only line on standard output.
    const QCommandLineOption checkConfigOpt(
        QStringLiteral("check-config"),
        QStringLiteral("load and validate the configuration file, name its unknown keys, print the values it "
                       "is used with as one JSON line, and exit"));
    const QCommandLineOption workerOpt(
        QStringLiteral("office-preview-worker"),
        QStringLiteral("run the isolated Office preview spool worker without loading server configuration"));
    const QCommandLineOption spoolOpt(QStringLiteral("office-preview-spool"),
                                      QStringLiteral("absolute Office preview spool root"), QStringLiteral("path"));
    const QCommandLineOption executableOpt(QStringLiteral("office-preview-executable"),
                                           QStringLiteral("absolute isolated LibreOffice console entrypoint"),
                                           QStringLiteral("path"));
    const QCommandLineOption onceOpt(QStringLiteral("office-preview-once"),
                                     QStringLiteral("process at most one pending Office preview job and exit"));
    const QCommandLineOption hostOpt(QStringLiteral("host"), QStringLiteral("listen host"), QStringLiteral("host"),
                                     QStringLiteral("127.0.0.1"));
    const QCommandLineOption portOpt(QStringLiteral("port"), QStringLiteral("listen port"), QStringLiteral("port"),
                                     QStringLiteral("18080"));
    for (const QCommandLineOption *opt : {&configOpt, &initDbOpt, &migrateDbOpt, &sanitizeOpt, &healthOpt,
                                          &checkConfigOpt, &workerOpt, &spoolOpt, &executableOpt, &onceOpt, &hostOpt,
                                          &portOpt})
        parser.addOption(*opt);
    parser.process(app);

    const bool initDb = parser.isSet(initDbOpt);
    const bool migrateDb = parser.isSet(migrateDbOpt);
    const bool sanitize = parser.isSet(sanitizeOpt);
    const bool health = parser.isSet(healthOpt);
    const bool checkConfig = parser.isSet(checkConfigOpt);
    const int maintenanceModes = int(initDb) + int(migrateDb) + int(sanitize) + int(health) + int(checkConfig);

    if (parser.isSet(workerOpt)) {
        if (parser.isSet(configOpt) || maintenanceModes > 0) {
            qCritical("office preview worker cannot load server configuration or maintenance modes");
            return 64;
        }
        QString err;
        const int status = runKivsOfficePreviewWorker(absoluteAgainstCwd(parser.value(spoolOpt)),
                                                      absoluteAgainstCwd(parser.value(executableOpt)),
                                                      parser.isSet(onceOpt), &err);
        if (status != 0 && status != 75)
            qCritical("office preview worker failed: %s", qPrintable(err));
        return status;
    }

    if (maintenanceModes > 1) {
        qCritical("choose only one database maintenance mode");
        return 1;
    }

    if (sanitize) {
        KivsConfig config;
        config.dbPath = absoluteAgainstCwd(parser.value(sanitizeOpt));
        config.nodeId = QStringLiteral("rollback-snapshot");
        KivsDb db(config);
        qint64 records = 0;
        qint64 tenantScopes = 0;
        QString err;
        if (!db.sanitizeSchema80ObjectStorageRollback(&records, &tenantScopes, &err)) {
            qCritical("sanitize schema 80 rollback err %s", qPrintable(err));
            return 1;
        }
        qInfo("schema 80 rollback object-storage configuration sanitized: tenants=%lld records=%lld",
              static_cast<long long>(tenantScopes), static_cast<long long>(records));
        return 0;
    }

    const QString configArg = parser.value(configOpt);
    if (configArg.isEmpty()) {
        qCritical("no config file");
        return 1;
    }
    QString err;
    const KivsConfig config = KivsConfig::fromJsonFile(absoluteAgainstCwd(configArg), &err);
    if (!err.isEmpty()) {
        qCritical("config err %s", qPrintable(err));
        return 1;
    }

    if (config.nodeAuth.mode == KivsNodeAuthMode::Mtls) {
        if (httpTlsBackendName() != QLatin1String("OpenSSL")) {
            qCritical("Node mTLS requires a Drogon/Trantor OpenSSL backend");
            return 1;
        }
        qInfo("Drogon/Trantor node mTLS backend: OpenSSL");
    }

    if (checkConfig) {
        qInfo("config ok %s", qPrintable(config.configPath));
        printCheckedValues(config);
        return 0;
    }

    kivsScrubKeyServiceEnvironment(config);

    // The maintenance modes rewrite the schema: never under a running server.
    if ((initDb || migrateDb) && !kivsDrogonLockInstance(config))
        return 1;
    if (initDb) {
        KivsDb db(config);
        if (!db.init(&err)) {
            qCritical("init db err %s", qPrintable(err));
            return 1;
        }
        return 0;
    }
    if (migrateDb) {
        KivsDb db(config);
        if (!db.migrate(&err)) {
            qCritical("migrate db err %s", qPrintable(err));
            return 1;
        }
        return 0;
    }
    if (health)
        return runCryptoHealthcheck(config);
    return runServer(config, parser.value(hostOpt), parser.value(portOpt));
}
