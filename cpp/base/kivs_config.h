// KivsConfig: the whole configuration of the server, read once from one JSON file at start-up
// and afterwards only copied and read. Every service, worker and timer gets a copy or a const
// reference; nothing changes it while the server runs.
#pragma once
#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// Web listener TLS identity control ("web" -> "tls").
struct WebTlsConfig {
    QString statePath;
    QString certificatePath;
    QString privateKeyPath;
    QString applyProgram;
    QStringList applyArguments;
    int applyTimeoutMs = 15000;
};

struct WebConfig {
    QString host = QStringLiteral("0.0.0.0");
    int port = 19080;
    QString clientMaxBodySize = QStringLiteral("16m");
    WebTlsConfig tls;
};

// How server nodes authenticate each other ("nodeAuth.mode"): "disabled" or "mtls". Any other
// text reads as Other, which validation refuses ("bad_node_auth_mode").
enum class KivsNodeAuthMode { Disabled, Mtls, Other };
KivsNodeAuthMode kivsParseNodeAuthMode(const QString &text);
QString kivsNodeAuthModeName(KivsNodeAuthMode mode);

// The tenancy of the deployment ("tenant.mode"): "single" (one configured tenant) or "multi"
// (several tenants and platform administrators), compared exactly. The file accepts any text; one
// that names neither mode reads as Other, under which neither mode's rules apply.
enum class KivsTenantMode { Single, Multi, Other };
KivsTenantMode kivsParseTenantMode(const QString &text);

// Mutual-TLS authentication between server nodes ("nodeAuth").
struct NodeAuthConfig {
    KivsNodeAuthMode mode = KivsNodeAuthMode::Disabled;
    QString trustedCaPath;
    QString clientCertificatePath;
    QString clientPrivateKeyPath;
    QString clientCrlPath;
    // Where peers reach the front proxy's node-facing server, which scripts/run-node.sh renders
    // into nginx from these values as read (the server itself does not listen there): under mtls
    // a host that validates but nginx cannot listen on is refused as
    // "bad_node_auth_field:nodeListenerHost", as are TLS file paths nginx could not take.
    QString nodeListenerHost = QStringLiteral("0.0.0.0");
    int nodeListenerPort = 18443;
    QStringList trustedProxyIps;
    QStringList allowedPeers;
    QHash<QString, QString> peerCertificateSubjects;
    QStringList revokedPeerFingerprints;
    QString peerAuthorizationSource = QStringLiteral("configuration");
    QString peerStatePath;
    QString localCaPath;
    QString localCrlPath;
    QString identityBundlePath;
    QString applyProgram;
    QStringList applyArguments;
    int applyTimeoutMs = 15000;
    QString identityControlProgram;
    QStringList identityControlArguments;
    int identityControlTimeoutMs = 30000;
};

// One other node this node exchanges transfers with (an entry of "peers").
struct PeerNodeConfig {
    QString nodeId;
    QString apiBase;
    QString fileBase;
    QString tlsPeerName;
    QString certFingerprint;
    QString certificatePath;
    bool enabled = true;
};

// Content encryption, the bulk-crypto provider and the key-service block ("crypto", "zvl").
struct CryptoConfig {
    bool enabled = false;
    QString provider = QStringLiteral("rado");
    QString fallbackProvider = QStringLiteral("rado");
    QString bulkProvider = QStringLiteral("rado");
    QString mode = QStringLiteral("localSoftwareKey");
    QString libPath;
    QString masterKeyPath;
    int frameSize = 4096;
    bool decryptOnDownload = true;

    struct Zvl {
        bool enabled = false;
        QString libPath;
        QString qdnsUrl;
        QString orgCode;
        QString orgKey;
        QString orgKeyEnv;
        QString account;
        QString appID;
        QString pin;
        QString pinEnv;
        QString authCode;
        QString authCodeEnv;
        QString peerAccount;
        QString runtimeHome;
        int spmType = 6;
        int timeoutMs = 3000;
        int circuitOpenSeconds = 60;
    } zvl;
};

// Sign-in sessions, peppers and SMS one-time codes ("auth", "sms", "aliyun").
struct AuthConfig {
    int sessionTtlSec = 86400;
    QByteArray sessionPepper;
    QByteArray passwordPepper;

    struct Sms {
        bool enabled = false;
        QString provider = QStringLiteral("devLog");
        int challengeTtlSeconds = 300;
        int resendCooldownSeconds = 60;
        int maxAttempts = 5;
        int rateLimitWindowSeconds = 300;
        int rateLimitMaxPerUser = 5;
        int rateLimitMaxPerMobile = 5;
        int rateLimitMaxPerIp = 20;

        struct Aliyun {
            QString accessKeyId;
            QString accessKeySecret;
            QString signName;
            QString templateCode;
            QString endpoint = QStringLiteral("https://dysmsapi.aliyuncs.com");
            // PEM file of certificate authorities trusted for the endpoint besides the system's
            // (a private gateway); empty: the system store alone.
            QString caFile;
        } aliyun;
    } sms;
};

// The administrator that start-up makes sure exists ("bootstrap").
struct BootstrapConfig {
    bool enabled = false;
    QString corpId;
    QString username;
    QString password;
};

// Storage admission over the data and system volumes ("storage").
struct StorageConfig {
    bool admissionEnabled = false;
    bool recoveryReserveEnabled = false;
    bool requireDedicatedDataVolume = false;
    QString expectedDataVolumeId;
    QString controlStatePath;
    QString systemRootPath;
    QString systemControlRootPath;
    qint64 dataStopLineBytes = 0;
    qint64 systemStopLineBytes = 0;
    qint64 recoveryHysteresisBytes = 0;
    qint64 recoveryReserveBytes = 0;
    int inodeReserveCount = 1024;
};

// Antivirus scanning through the ClamAV daemon ("antivirus").
struct AntivirusConfig {
    bool enabled = true;
    QString provider = QStringLiteral("clamav");
    QString mode = QStringLiteral("localSocket");
    QString socketPath = QStringLiteral("/run/clamav/clamd.ctl");
    QString host = QStringLiteral("127.0.0.1");
    int port = 3310;
    int timeoutMs = 30000;
    int streamChunkBytes = 131072;
    qint64 maxFileBytes = 0;
    // Whether the file has an "antivirus" object (a record made in code counts as having one).
    // Without it every value above is a default nobody chose, and a daemon that cannot be reached
    // there is reported as missing configuration (kivsAntivirusSocketMissingReason), not as an
    // outage of a daemon the operator set up.
    bool sectionInFile = true;
};

// Why the local socket the antivirus looks for is not there: "antivirus_not_configured:antivirus"
// when the file configured no antivirus section (the socket is a default nobody chose), else
// "clamav_socket_unavailable" (a daemon the operator set up is down).
QString kivsAntivirusSocketMissingReason(const AntivirusConfig &antivirus);
// Whether a scan's reason says the antivirus lacks its configuration: no wait mends that.
bool kivsAntivirusNotConfigured(const QString &reason);

// The largest configuration file the loader reads (1 MiB): a real one holds a few kilobytes.
inline constexpr qint64 kKivsConfigMaxBytes = 1 << 20;

// One record per process, loaded at start and never changed after: services and workers hold a
// reference to it instead of a copy (a service built per request then costs no copy), and delete
// their constructor from a temporary so none can outlive the record it was given.
class KivsConfig {
public:
    KivsConfig();

    // Loads and validates the file. Failure leaves the error code in `err` (when not null) and
    // returns the default record; success leaves `err` untouched. Only a regular file (a link to
    // one is followed) of at most kKivsConfigMaxBytes is read: anything else is refused at once,
    // "config_not_a_regular_file:<path>" (a device, a FIFO, a folder) or
    // "config_too_large:<path>", never read until memory runs out or waited on; a file that is
    // missing, unreadable or not JSON is "config_load_failed:<path>".
    static KivsConfig fromJsonFile(const QString &path, QString *err);
    // Reads an already parsed object; `path` only fills configPath. Every member of the object
    // that no reader takes is named in a warning line (its full dotted path, "peers[0].nodeID")
    // and otherwise ignored, except in "nodeAuth" and the entries of "peers", which refuse it. A
    // member whose value its reader cannot take ("18443" for a port) is named in a warning with
    // the value used instead. After the rules, the values the front proxy is rendered from are
    // judged as nginx takes them ("bad_data_root", "bad_node_auth_field:<key>").
    static KivsConfig fromJsonObject(const QString &path, const QJsonObject &obj, QString *err);
    // The members of `obj` that no reader takes, by full dotted path, as fromJsonObject names them.
    static QStringList unknownKeys(const QJsonObject &obj);

    // Whether the record may be used; the first failing rule's code goes to `err`.
    bool validate(QString *err) const;

    bool smsConfigured() const;
    QString smsProviderId() const;

    QString configPath;
    QString nodeId;

    struct Listen {
        // The file's default is "127.0.0.1"; a default-constructed record holds empty text.
        QString host;
        int port = 0;
    } listen;

    WebConfig web;

    struct Tenant {
        // The file's default is "single", and so is a default-constructed record's.
        KivsTenantMode mode = KivsTenantMode::Single;
        // The configured text of an Other mode, which answers report as configured.
        QString otherModeText;
        QString corpId;
        bool showCorpUi = false;
    } tenant;

    QString dataRoot;
    QString dbPath;

    struct Transfer {
        qint64 chunkSize = 8388608;
        int maxChunkCount = 1000000;
        // Files one task may carry: a longer list is refused at creation ("bad_file_count"), so
        // that one request cannot hold the write lock for thousands of rows and folders.
        int maxFileCount = 1000;
    } transfer;

    NodeAuthConfig nodeAuth;
    QList<PeerNodeConfig> peers;

    struct Xfer {
        int pollIntervalMs = 1000;
        int maxRetryCount = 5;
        int retryDelaySec = 30;
        int retryBackoffMultiplier = 1;
        int uploadConcurrency = 1;
        int xferConcurrency = 1;
        int globalConcurrentChunks = 1;
        int perPeerConcurrentChunks = 1;
        int perFileConcurrentChunks = 1;
        int finalizeStaleSec = 600;
        int finalizeCommandTimeoutMs = 60000;
    } xfer;

    CryptoConfig crypto;
    AuthConfig auth;
    BootstrapConfig bootstrap;

    struct Supervision {
        QString role = QStringLiteral("none");
        struct Sync {
            bool enabled = false;
            int intervalSeconds = 300;
            int firstSyncDays = 30;
            int pageRow = 100;
            int maxPages = 20;
        } sync;
        // The node ids allowed to pull this node's supervision logs (its parents); only the nodes
        // listed may, and without the key (or with an empty list) none may.
        bool parentNodeIdsSet = false;
        bool parentNodeIdsValid = true;  // false: present but not an array of node ids
        QStringList parentNodeIds;
    } supervision;

    struct Maintenance {
        int intervalSeconds = 60;
        bool fileCacheCleanupEnabled = false;
        bool contentLifecycleCleanupEnabled = false;
    } maintenance;

    struct Archive {
        QString rootDir;
    } archive;

    StorageConfig storage;
    AntivirusConfig antivirus;
};

// The configured tenant mode as answers report it: "single", "multi", or an Other mode's text.
QString kivsTenantModeName(const KivsConfig &config);

// Removes from the process environment the variables that held key-service secrets
// (crypto.zvl.orgKeyEnv, pinEnv, authCodeEnv), so no child process started later inherits them.
// The loader has already copied their values into the record.
void kivsScrubKeyServiceEnvironment(const KivsConfig &config);
