// Key material and the crypto metadata of one stored cipher file.
//
// Content key (48 bytes): bytes 0-15 the SM4 key, bytes 16-47 the SM3-HMAC key of the framed
// cipher file; a new one is drawn for every file. Node master key (48 bytes): bytes 0-15 the SM4
// key that encrypts content keys, bytes 16-47 the SM3-HMAC key of the local wrap.
#pragma once
#include <QByteArray>
#include <QJsonObject>
#include <QString>

constexpr int kKivsContentKeyBytes = 48;
constexpr int kKivsSm4KeyBytes = 16;
constexpr int kKivsMacKeyBytes = 32;
constexpr int kKivsCryptoDefaultFrameSize = 4096;
constexpr int kKivsCryptoMaxFrameSize = 4096;

// Secret key bytes, wiped with zeros when cleared, reassigned or destroyed. Key bytes enter by
// move from an array nobody else holds (the array is left empty), so no second copy survives.
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(QByteArray &&bytes);
    ~SecureBytes();
    SecureBytes(SecureBytes &&other) noexcept;
    SecureBytes &operator=(SecureBytes &&other) noexcept;
    SecureBytes(const SecureBytes &) = delete;
    SecureBytes &operator=(const SecureBytes &) = delete;

    // Read-only for the cipher operations, for the duration of one call.
    const QByteArray &bytes() const { return m_bytes; }
    QByteArray &bytes() { return m_bytes; }
    int size() const { return static_cast<int>(m_bytes.size()); }
    bool isEmpty() const { return m_bytes.isEmpty(); }
    // Overwrites the held bytes with zeros (after making the storage private, so an array that
    // shares it keeps its bytes) and releases them.
    void clear();

private:
    QByteArray m_bytes;
};

// Text values of the metadata.
namespace kivscrypto {
inline const QString kProviderRado = QStringLiteral("rado");
inline const QString kProviderZvlClient = QStringLiteral("zvl-client");
inline const QString kProviderZvlPreferred = QStringLiteral("zvlPreferred");
inline const QString kProviderZvlRequired = QStringLiteral("zvlRequired");
inline const QString kFallbackNone = QStringLiteral("none");
inline const QString kStatusLocal = QStringLiteral("local");
inline const QString kStatusZvl = QStringLiteral("zvl");
inline const QString kStatusFallback = QStringLiteral("fallback");
inline const QString kStatusReceiverFallbackEnvelope = QStringLiteral("receiver_fallback_envelope");
inline const QString kModeLocalSoftwareKey = QStringLiteral("localSoftwareKey");
inline const QString kAlgorithm = QStringLiteral("SM4-CBC-PKCS7+SM3-HMAC");
} // namespace kivscrypto

// The crypto metadata of one stored cipher file: which provider wrapped its content key, the
// local wrap under a node master key, the key-service envelope, the frame size, the digests and
// the node, task and file the wrap was made for. Stored in the database and in the cipher file's
// ".meta.json" sidecar, sent to destination nodes, and read back by every decryption.
//
// Writers keep: a local wrap is complete (wrapIv 16 bytes, wrappedKey 64, wrappedKeyMac 32,
// localWrapNodeId) or absent; a key-service wrap sets provider and actualProvider "zvl-client",
// providerStatus "zvl", zvlKeyId and zvlEnvelope together; fallbackProvider "none" means no local
// wrap.
struct KivsCryptoFileMeta {
    QString provider;          // "rado" or "zvl-client" (readers also accept "zvlPreferred")
    QString preferredProvider; // the configured policy at wrap time
    QString actualProvider;    // "rado" or "zvl-client"
    QString fallbackProvider;  // "rado" (a local wrap may unwrap) or "none"
    QString fallbackReason;    // why the local wrap stands in for the key service
    QString providerStatus;    // "local", "zvl", "fallback", "receiver_fallback…"
    QString mode;              // "localSoftwareKey"
    QString algorithm;         // "SM4-CBC-PKCS7+SM3-HMAC"
    int frameSize = kKivsCryptoDefaultFrameSize;
    QByteArray wrapIv;
    QByteArray wrappedKey;
    QByteArray wrappedKeyMac;
    QString localWrapNodeId;
    QString zvlKeyId;
    QJsonObject zvlEnvelope;
    QString providerNodeId;
    QString providerTaskId;
    QString providerFileId;
    QString plainSha256;  // lower-case hex of the whole plain file
    QString cipherSha256; // lower-case hex of the whole cipher file, magic included
};
