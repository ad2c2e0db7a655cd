// The session-key provider over libZvlApi: loading, initialisation and the wrap and unwrap
// worker calls, each on a thread of its own behind the call gate.
#include "crypto/kivs_zvl.h"

#include "base/kivs_error.h"
#include "crypto/kivs_local_key_store.h"
#include "crypto/kivs_rado_provider.h"

// Only the record layouts and function types of the SDK's C interface; the library itself is
// loaded by path at run time, never linked.
#include <ZvlApi.h>

#include <QLibrary>

#include <openssl/crypto.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// The SDK's entry points, typed from its own C interface.
using InitFn = decltype(&Zvl_Init);
using DeInitFn = decltype(&Zvl_DeInit);
using EncryptFn = decltype(&Zvl_SessionKeyEncrypt);
using DecryptFn = decltype(&Zvl_SessionKeyDecrypt);

// The UTF-8 form of `value` into a zero-filled fixed field; it must leave room for the
// terminating zero.
bool copyCString(const QString &value, char *destination, size_t capacity, QString *err, const char *field)
{
    const QByteArray utf8 = value.toUtf8();
    if (size_t(utf8.size()) >= capacity) {
        kivsSetErr(err, QStringLiteral("zvl_field_too_long:%1").arg(QLatin1String(field)));
        return false;
    }
    std::memset(destination, 0, capacity);
    std::memcpy(destination, utf8.constData(), size_t(utf8.size()));
    return true;
}

// Result block of one wrap call. Everything the SDK touches lies inside it, between guards.
struct ZvlRawEncryptResult {
    ZvlGuardedBuffer<char, kZvlAccountCapacity> peerAccount;
    ZvlGuardedBuffer<unsigned char, kKivsContentKeyBytes> key;
    ZvlGuardedBuffer<unsigned char, kZvlDataCapacity> cipher;
    ZvlGuardedBuffer<char, kZvlKeyIdCapacity> keyId;
    int result = -1;
    uint32_t cipherLength = kZvlDataCapacity;
    uint32_t guardFlags = 0;
    ~ZvlRawEncryptResult() { OPENSSL_cleanse(key.data, sizeof key.data); }
};

// Result block of one unwrap call.
struct ZvlRawDecryptResult {
    ZvlGuardedBuffer<char, kZvlKeyIdCapacity> keyId;
    ZvlGuardedBuffer<unsigned char, kZvlDataCapacity> cipher;
    ZvlGuardedBuffer<unsigned char, kZvlDataCapacity> plain;
    int result = -1;
    uint32_t plainLength = kZvlDataCapacity;
    uint32_t guardFlags = 0;
    ~ZvlRawDecryptResult() { OPENSSL_cleanse(plain.data, sizeof plain.data); }
};

struct ZvlRawInitCallState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    int result = -1;
};

// Shared by the caller and the worker of one wrap or unwrap; lives until both have let go.
template <class Block>
struct ZvlRawAsyncCallState {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    bool detached = false;
    std::unique_ptr<Block> result;
};

// Stage names of one direction.
struct WorkerStages {
    const char *podBegin;
    const char *callBegin;
    const char *callEnd;
    const char *canaryOk;
    const char *canaryError;
    const char *workerReturn;
    const char *publishEnd;
    const char *notifyEnd;
    const char *detachedFinishEnd;
    const char *podEnd;
    const char *joinEnd;
    const char *takeEnd;
};

const WorkerStages kWrapStages{"wrap.worker.pod.begin", "encrypt.begin", "encrypt.end", "encrypt.canary.ok",
                               "encrypt.canary.error", "wrap.return", "wrap.raw.publish.end", "wrap.notify.end",
                               "wrap.detached.finish_call.end", "wrap.worker.pod.end", "wrap.join.end",
                               "wrap.raw.take.end"};
const WorkerStages kUnwrapStages{"unwrap.worker.pod.begin", "decrypt.begin", "decrypt.end", "decrypt.canary.ok",
                                 "decrypt.canary.error", "unwrap.return", "unwrap.raw.publish.end",
                                 "unwrap.notify.end", "unwrap.detached.finish_call.end", "unwrap.worker.pod.end",
                                 "unwrap.join.end", "unwrap.raw.take.end"};

enum class WorkerOutcome { Done, TimedOut, StartFailed };

// Runs one admitted SDK call on a thread of its own. `prepare` fills a fresh result block (guards
// and inputs), `call` runs the SDK on it and `check` sets its guard flags. The worker owns copies
// of everything it needs: no pointer into the caller's memory crosses to it. At the deadline the
// caller lets go, poisons the process and leaves the call to be finished by the worker whenever
// it returns.
template <class Block, class Prepare, class Call, class Check>
WorkerOutcome runZvlWorkerCall(const WorkerStages &stages, int timeoutMs, int circuitOpenSeconds, Prepare prepare,
                               Call call, Check check, std::unique_ptr<Block> *out)
{
    auto state = std::make_shared<ZvlRawAsyncCallState<Block>>();
    std::thread worker;
    try {
        worker = std::thread([state, stages, circuitOpenSeconds, prepare = std::move(prepare),
                              call = std::move(call), check = std::move(check)]() mutable {
            zvlDiagnosticStage(stages.podBegin);
            auto block = std::make_unique<Block>();
            prepare(*block);
            zvlDiagnosticStage(stages.callBegin);
            call(*block);
            zvlDiagnosticStage(stages.callEnd);
            check(*block);
            zvlDiagnosticStage(block->guardFlags == 0 ? stages.canaryOk : stages.canaryError);
            zvlDiagnosticStage(stages.workerReturn);
            bool detached = false;
            {
                std::lock_guard lock(state->mutex);
                state->result = std::move(block);
                state->done = true;
                detached = state->detached;
            }
            zvlDiagnosticStage(stages.publishEnd);
            state->cv.notify_all();
            zvlDiagnosticStage(stages.notifyEnd);
            if (detached) {
                zvlFinishCall(true, circuitOpenSeconds);
                zvlDiagnosticStage(stages.detachedFinishEnd);
            }
            zvlDiagnosticStage(stages.podEnd);
        });
    } catch (const std::system_error &) {
        return WorkerOutcome::StartFailed;
    }
    std::unique_lock lock(state->mutex);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 1 ? 1 : timeoutMs);
    while (!state->done) {
        if (state->cv.wait_until(lock, deadline) == std::cv_status::timeout && !state->done)
            break;
    }
    if (!state->done) {
        state->detached = true;
        lock.unlock();
        zvlPoisonProcess(circuitOpenSeconds);
        worker.detach();
        return WorkerOutcome::TimedOut;
    }
    lock.unlock();
    worker.join();
    zvlDiagnosticStage(stages.joinEnd);
    lock.lock();
    *out = std::move(state->result);
    lock.unlock();
    zvlDiagnosticStage(stages.takeEnd);
    return WorkerOutcome::Done;
}

struct ZvlProcessProviderState {
    std::mutex mutex;
    ZvlSessionKeyProvider *current = nullptr;
    // Providers an SDK thread may still use; never destroyed.
    std::vector<ZvlSessionKeyProvider *> abandoned;
};

ZvlProcessProviderState &zvlProcessProviderState()
{
    static ZvlProcessProviderState *state = new ZvlProcessProviderState;
    return *state;
}

} // namespace

QString zvlCode(int value)
{
    return QStringLiteral("0x%1").arg(static_cast<quint32>(value), 8, 16, QLatin1Char('0'));
}

struct ZvlSessionKeyProvider::Records {
    ORG_INFO org;
    APP_INFO app;
    char qdnsUrl[256];
    ~Records()
    {
        OPENSSL_cleanse(&org, sizeof org);
        OPENSSL_cleanse(&app, sizeof app);
    }
};

ZvlSessionKeyProvider::ZvlSessionKeyProvider() : m_records(std::make_unique<Records>())
{
    std::memset(&m_records->org, 0, sizeof m_records->org);
    std::memset(&m_records->app, 0, sizeof m_records->app);
    std::memset(m_records->qdnsUrl, 0, sizeof m_records->qdnsUrl);
}

ZvlSessionKeyProvider::~ZvlSessionKeyProvider()
{
    if (m_initialized && m_deinit) {
        zvlDiagnosticStage("deinit.begin");
        reinterpret_cast<DeInitFn>(m_deinit)();
        zvlDiagnosticStage("deinit.end");
        m_initialized = false;
    }
    zvlDiagnosticStage("cleanup.error.begin");
    m_lastError.clear();
    zvlDiagnosticStage("cleanup.error.end");
    zvlDiagnosticStage("cleanup.config.begin");
    m_config = CryptoConfig::Zvl();
    zvlDiagnosticStage("cleanup.config.end");
    // The handle goes; the library stays mapped (abandoned SDK threads may still run in it).
    delete m_library;
}

bool ZvlSessionKeyProvider::isLoaded() const
{
    return m_library && m_library->isLoaded();
}

QString ZvlSessionKeyProvider::healthStatus() const
{
    return m_initialized ? QStringLiteral("ready") : QStringLiteral("unavailable");
}

bool ZvlSessionKeyProvider::load(const CryptoConfig::Zvl &config, QString *err)
{
    m_config = config;
    m_lastError.clear();
    m_initialized = false;
    m_mustRemainAlive = false;
    if (m_library) {
        m_library->unload();
        delete m_library;
        m_library = nullptr;
    }
    m_library = new QLibrary(config.libPath);
    m_library->setLoadHints(QLibrary::PreventUnloadHint);
    zvlDiagnosticStage("library.load.begin");
    if (!m_library->load()) {
        m_lastError = QStringLiteral("zvl_load_failed:%1").arg(m_library->errorString());
        kivsSetErr(err, m_lastError);
        return false;
    }
    zvlDiagnosticStage("library.load.end");
    QString e;
    if (!resolve(&e)) {
        m_lastError = e;
        kivsSetErr(err, e);
        return false;
    }
    zvlDiagnosticStage("resolve.end");
    if (!init(&e)) {
        m_lastError = e.isEmpty() ? QStringLiteral("zvl_init_failed") : e;
        kivsSetErr(err, m_lastError);
        return false;
    }
    zvlDiagnosticStage("load.init.end");
    return true;
}

bool ZvlSessionKeyProvider::resolve(QString *err)
{
    m_init = nullptr;
    m_deinit = nullptr;
    m_encrypt = nullptr;
    m_decrypt = nullptr;
    if (!m_library) {
        kivsSetErr(err, QStringLiteral("zvl_missing_symbol"));
        return false;
    }
    const auto init = reinterpret_cast<EntryPoint>(m_library->resolve("Zvl_Init"));
    const auto deinit = reinterpret_cast<EntryPoint>(m_library->resolve("Zvl_DeInit"));
    const auto encrypt = reinterpret_cast<EntryPoint>(m_library->resolve("Zvl_SessionKeyEncrypt"));
    const auto decrypt = reinterpret_cast<EntryPoint>(m_library->resolve("Zvl_SessionKeyDecrypt"));
    if (!init || !deinit || !encrypt || !decrypt) {
        kivsSetErr(err, QStringLiteral("zvl_missing_symbol"));
        return false;
    }
    m_init = init;
    m_deinit = deinit;
    m_encrypt = encrypt;
    m_decrypt = decrypt;
    return true;
}

bool ZvlSessionKeyProvider::init(QString *err)
{
    Records &r = *m_records;
    std::memset(&r.org, 0, sizeof r.org);
    std::memset(&r.app, 0, sizeof r.app);
    std::memset(r.qdnsUrl, 0, sizeof r.qdnsUrl);
    if (!copyCString(m_config.orgCode, r.org.orgCode, sizeof r.org.orgCode, err, "orgCode")
        || !copyCString(m_config.orgKey, r.org.orgKey, sizeof r.org.orgKey, err, "orgKey")
        || !copyCString(m_config.account, r.app.account, sizeof r.app.account, err, "account")
        || !copyCString(m_config.appID, r.app.appID, sizeof r.app.appID, err, "appID")
        || !copyCString(m_config.pin, r.app.pin, sizeof r.app.pin, err, "pin")
        || !copyCString(m_config.authCode, r.app.authCode, sizeof r.app.authCode, err, "authCode")
        || !copyCString(m_config.qdnsUrl, r.qdnsUrl, sizeof r.qdnsUrl, err, "qdnsUrl"))
        return false;
    if (!m_init) {
        kivsSetErr(err, QStringLiteral("zvl_missing_symbol"));
        return false;
    }

    // The thread reads this provider's own records, which is why a provider whose
    // initialisation was abandoned must stay in memory.
    auto state = std::make_shared<ZvlRawInitCallState>();
    const auto fn = reinterpret_cast<InitFn>(m_init);
    ORG_INFO *org = &r.org;
    APP_INFO *app = &r.app;
    char *url = r.qdnsUrl;
    const int spmType = m_config.spmType;
    std::thread worker;
    try {
        worker = std::thread([state, fn, org, app, url, spmType] {
            zvlDiagnosticStage("init.worker.pod.begin");
            zvlDiagnosticStage("init.begin");
            const int result = fn(org, app, url, spmType);
            zvlDiagnosticStage("init.end");
            {
                std::lock_guard lock(state->mutex);
                state->result = result;
                state->done = true;
            }
            state->cv.notify_all();
            zvlDiagnosticStage("init.worker.pod.end");
        });
    } catch (const std::system_error &) {
        kivsSetErr(err, QStringLiteral("zvl_worker_start_failed"));
        return false;
    }
    std::unique_lock lock(state->mutex);
    const int timeoutMs = m_config.timeoutMs < 1 ? 1 : m_config.timeoutMs;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!state->done) {
        if (state->cv.wait_until(lock, deadline) == std::cv_status::timeout && !state->done)
            break;
    }
    if (!state->done) {
        lock.unlock();
        zvlDiagnosticStage("init.timeout");
        m_mustRemainAlive = true;
        zvlPoisonProcess(m_config.circuitOpenSeconds);
        worker.detach();
        kivsSetErr(err, QStringLiteral("zvl_timeout"));
        return false;
    }
    const int result = state->result;
    lock.unlock();
    worker.join();
    zvlDiagnosticStage("init.join.end");
    if (result != 0) {
        zvlDiagnosticStage("init.result.error");
        zvlDiagnosticStage("init.return");
        kivsSetErr(err, QStringLiteral("zvl_init_failed:%1").arg(zvlCode(result)));
        return false;
    }
    zvlDiagnosticStage("init.result.ok");
    m_initialized = true;
    zvlDiagnosticStage("init.return");
    return true;
}

bool ZvlSessionKeyProvider::wrapContentKeyWithZvl(const SecureBytes &contentKey, QJsonObject *envelope,
                                                  QString *keyId, QString *err)
{
    const int circuitSeconds = m_config.circuitOpenSeconds;
    const auto fail = [&](const QString &code) {
        zvlFinishCall(true, circuitSeconds);
        zvlDiagnosticStage("wrap.finish_call.end");
        kivsSetErr(err, code);
        return false;
    };
    if (!m_initialized || !m_encrypt || contentKey.size() != kKivsContentKeyBytes || !envelope || !keyId)
        return fail(QStringLiteral("zvl_bad_wrap_request"));
    const QByteArray peer = m_config.peerAccount.toUtf8();
    if (peer.size() > kZvlAccountCapacity - 1)
        return fail(QStringLiteral("zvl_field_too_long:peerAccount"));

    // The worker gets its own copy of the key, wiped once it is inside the result block.
    auto key = std::make_shared<SecureBytes>(QByteArray(contentKey.bytes().constData(), kKivsContentKeyBytes));
    const auto encrypt = reinterpret_cast<EncryptFn>(m_encrypt);
    std::unique_ptr<ZvlRawEncryptResult> block;
    const WorkerOutcome outcome = runZvlWorkerCall<ZvlRawEncryptResult>(
        kWrapStages, m_config.timeoutMs, circuitSeconds,
        [peer, key](ZvlRawEncryptResult &b) {
            prepareZvlGuardedBuffer(b.peerAccount);
            prepareZvlGuardedBuffer(b.key);
            prepareZvlGuardedBuffer(b.cipher);
            prepareZvlGuardedBuffer(b.keyId);
            std::memcpy(b.peerAccount.data, peer.constData(), size_t(peer.size()));
            std::memcpy(b.key.data, key->bytes().constData(), kKivsContentKeyBytes);
            key->clear();
            b.cipherLength = kZvlDataCapacity;
        },
        [encrypt](ZvlRawEncryptResult &b) {
            b.result = encrypt(b.peerAccount.data, b.key.data, kKivsContentKeyBytes, b.cipher.data, &b.cipherLength,
                               b.keyId.data);
        },
        [](ZvlRawEncryptResult &b) {
            b.guardFlags = (zvlGuardedBufferIntact(b.peerAccount) ? 0u : 1u) | (zvlGuardedBufferIntact(b.key) ? 0u : 2u)
                | (zvlGuardedBufferIntact(b.cipher) ? 0u : 4u) | (zvlGuardedBufferIntact(b.keyId) ? 0u : 8u);
        },
        &block);
    if (outcome == WorkerOutcome::TimedOut) {
        kivsSetErr(err, QStringLiteral("zvl_timeout"));
        return false;
    }
    if (outcome == WorkerOutcome::StartFailed)
        return fail(QStringLiteral("zvl_worker_start_failed"));
    if (!block)
        return fail(QStringLiteral("zvl_unavailable"));
    if (block->guardFlags != 0)
        return fail(QStringLiteral("zvl_memory_boundary_violation:encrypt:0x%1")
                        .arg(block->guardFlags, 8, 16, QLatin1Char('0')));
    if (block->result != 0 || block->cipherLength == 0 || block->cipherLength > uint32_t(kZvlDataCapacity)) {
        zvlDiagnosticStage("encrypt.result.error");
        return fail(QStringLiteral("zvl_wrap_failed:%1").arg(zvlCode(block->result)));
    }
    zvlDiagnosticStage("encrypt.result.ok");
    const char *idEnd = static_cast<const char *>(std::memchr(block->keyId.data, 0, kZvlKeyIdCapacity));
    if (!idEnd) {
        zvlDiagnosticStage("encrypt.keyid.unterminated");
        return fail(QStringLiteral("zvl_wrap_unterminated_key_id"));
    }
    const QByteArray cipher(reinterpret_cast<const char *>(block->cipher.data), int(block->cipherLength));
    zvlDiagnosticStage("encrypt.resize.end");
    const QString id = QString::fromUtf8(block->keyId.data, int(idEnd - block->keyId.data)).trimmed();
    zvlDiagnosticStage("encrypt.keyid.end");
    if (id.isEmpty()) {
        zvlDiagnosticStage("encrypt.keyid.empty");
        return fail(QStringLiteral("zvl_wrap_missing_key_id"));
    }
    QJsonObject env;
    env.insert(QStringLiteral("version"), 1);
    env.insert(QStringLiteral("provider"), kivscrypto::kProviderZvlClient);
    env.insert(QStringLiteral("keyID"), id);
    env.insert(QStringLiteral("cipher"), b64Encode(cipher));
    env.insert(QStringLiteral("peerAccount"), m_config.peerAccount);
    env.insert(QStringLiteral("account"), m_config.account);
    zvlDiagnosticStage("encrypt.envelope.end");
    *envelope = env;
    *keyId = id;
    block.reset();
    zvlDiagnosticStage("encrypt.raw.release.end");
    zvlFinishCall(false, circuitSeconds);
    zvlDiagnosticStage("wrap.finish_call.end");
    return true;
}

bool ZvlSessionKeyProvider::unwrapContentKeyWithZvl(const QJsonObject &envelope, SecureBytes *contentKey,
                                                    QString *err)
{
    const int circuitSeconds = m_config.circuitOpenSeconds;
    const auto fail = [&](const QString &code) {
        zvlFinishCall(true, circuitSeconds);
        zvlDiagnosticStage("unwrap.finish_call.end");
        kivsSetErr(err, code);
        return false;
    };
    const QJsonValue version = envelope.value(QStringLiteral("version"));
    if (!m_initialized || !m_decrypt || !contentKey || !version.isDouble() || version.toDouble() != 1.0)
        return fail(QStringLiteral("zvl_bad_unwrap_request"));
    const QByteArray keyIdUtf8 = envelope.value(QStringLiteral("keyID")).toString().toUtf8();
    const QByteArray cipher = b64Decode(envelope, QStringLiteral("cipher"));
    if (keyIdUtf8.isEmpty() || cipher.isEmpty())
        return fail(QStringLiteral("zvl_bad_unwrap_envelope"));
    if (keyIdUtf8.size() > kZvlKeyIdCapacity - 1)
        return fail(QStringLiteral("zvl_key_id_too_long"));
    if (cipher.size() > kZvlDataCapacity)
        return fail(QStringLiteral("zvl_cipher_too_long"));

    const auto decrypt = reinterpret_cast<DecryptFn>(m_decrypt);
    std::unique_ptr<ZvlRawDecryptResult> block;
    const uint32_t cipherLength = uint32_t(cipher.size());
    const WorkerOutcome outcome = runZvlWorkerCall<ZvlRawDecryptResult>(
        kUnwrapStages, m_config.timeoutMs, circuitSeconds,
        [keyIdUtf8, cipher](ZvlRawDecryptResult &b) {
            prepareZvlGuardedBuffer(b.keyId);
            prepareZvlGuardedBuffer(b.cipher);
            prepareZvlGuardedBuffer(b.plain);
            std::memcpy(b.keyId.data, keyIdUtf8.constData(), size_t(keyIdUtf8.size()));
            std::memcpy(b.cipher.data, cipher.constData(), size_t(cipher.size()));
            b.plainLength = kZvlDataCapacity;
        },
        [decrypt, cipherLength](ZvlRawDecryptResult &b) {
            b.result = decrypt(b.keyId.data, b.cipher.data, cipherLength, b.plain.data, &b.plainLength);
        },
        [](ZvlRawDecryptResult &b) {
            b.guardFlags = (zvlGuardedBufferIntact(b.keyId) ? 0u : 8u) | (zvlGuardedBufferIntact(b.cipher) ? 0u : 4u)
                | (zvlGuardedBufferIntact(b.plain) ? 0u : 2u);
        },
        &block);
    if (outcome == WorkerOutcome::TimedOut) {
        kivsSetErr(err, QStringLiteral("zvl_timeout"));
        return false;
    }
    if (outcome == WorkerOutcome::StartFailed)
        return fail(QStringLiteral("zvl_worker_start_failed"));
    if (!block)
        return fail(QStringLiteral("zvl_unavailable"));
    if (block->guardFlags != 0)
        return fail(QStringLiteral("zvl_memory_boundary_violation:decrypt:0x%1")
                        .arg(block->guardFlags, 8, 16, QLatin1Char('0')));
    if (block->result != 0 || block->plainLength != uint32_t(kKivsContentKeyBytes))
        return fail(QStringLiteral("zvl_unwrap_failed:%1").arg(zvlCode(block->result)));
    *contentKey = SecureBytes(QByteArray(reinterpret_cast<const char *>(block->plain.data), kKivsContentKeyBytes));
    zvlDiagnosticStage("decrypt.content.end");
    block.reset();
    zvlDiagnosticStage("decrypt.raw.release.end");
    zvlFinishCall(false, circuitSeconds);
    zvlDiagnosticStage("unwrap.finish_call.end");
    return true;
}

ZvlSessionKeyProvider *zvlProcessProvider(const CryptoConfig::Zvl &config, QString *err)
{
    ZvlProcessProviderState &s = zvlProcessProviderState();
    std::lock_guard lock(s.mutex);
    if (s.current)
        return s.current;
    auto *provider = new ZvlSessionKeyProvider;
    if (provider->load(config, err)) {
        s.current = provider;
        return provider;
    }
    if (provider->mustRemainAlive()) {
        s.abandoned.push_back(provider);
        zvlDiagnosticStage("provider.load.abandoned");
    } else {
        delete provider;
    }
    return nullptr;
}

void shutdownZvlProcessProvider()
{
    ZvlProcessProviderState &s = zvlProcessProviderState();
    std::lock_guard lock(s.mutex);
    if (!s.current)
        return;
    zvlDiagnosticStage("provider.shutdown.begin");
    const ZvlGateState gate = zvlGateState();
    if (gate.callInFlight || gate.poisoned) {
        s.abandoned.push_back(s.current);
        zvlDiagnosticStage("provider.shutdown.abandoned");
    } else {
        delete s.current;
    }
    s.current = nullptr;
    zvlDiagnosticStage("provider.shutdown.end");
}
