// The key-service client: the call gate that keeps the server safe from the key-service SDK
// (libZvlApi), and the session-key provider that wraps content keys through it.
//
// The SDK talks to an outside key service and may block, damage its caller's buffers or never
// return. So every SDK call runs on a thread of its own while the caller waits with a deadline
// on the monotonic clock; the process admits one call at a time; a failed call opens a circuit
// breaker for crypto.zvl.circuitOpenSeconds; a call that misses its deadline poisons the process
// for key-service use until it restarts (the SDK is never called again); and every buffer handed
// to the SDK is surrounded by guard bytes that are checked after the call.
//
// Lock order everywhere: the provider-state mutex before the call-gate mutex.
//
// Setting J5KIV_ZVL_DIAG_STAGE (any non-empty value) prints each step of a call as
// "KIV_ZVL_STAGE:<stage>" on standard error.
#pragma once
#include "base/kivs_config.h"
#include "crypto/kivs_crypto_types.h"

#include <QJsonObject>
#include <QString>

#include <memory>

class QLibrary;

// ---- Call gate ------------------------------------------------------------------------------

// Admits one key-service call, or refuses it at once with "zvl_process_poisoned",
// "zvl_call_in_flight" or "zvl_circuit_open" (checked in that order). A refusal does not touch
// the gate. Every admitted call ends with zvlFinishCall (or, after a time-out, its abandoned
// worker ends it).
bool zvlBeginCall(QString *err = nullptr);
// Like zvlBeginCall, but while another call is in flight waits for the gate up to `timeoutMs`
// (at least 1 ms), re-checking the poisoned and circuit states whenever it wakes. For callers
// that have no local fallback: they would otherwise fail because an unrelated call (say the
// finalize worker's) happened to run. Past the deadline it refuses with "zvl_call_in_flight".
bool zvlBeginCallWaiting(int timeoutMs, QString *err = nullptr);
// Ends the admitted call; with `openCircuit` the circuit opens for max(seconds, 1) seconds.
void zvlFinishCall(bool openCircuit, int seconds);
// A call missed its deadline: the process refuses key-service calls until it restarts.
void zvlPoisonProcess(int seconds);
// Prints "KIV_ZVL_STAGE:<stage>" on standard error when J5KIV_ZVL_DIAG_STAGE is set.
void zvlDiagnosticStage(const char *stage);

struct ZvlGateState {
    bool callInFlight = false;
    bool poisoned = false;
    bool circuitOpen = false;
};
ZvlGateState zvlGateState();

// ---- Guarded buffers ------------------------------------------------------------------------

constexpr int kZvlGuardBytes = 32;
constexpr int kZvlDataCapacity = 4096;
constexpr int kZvlKeyIdCapacity = 256;
constexpr int kZvlAccountCapacity = 64;

// 32 guard bytes, N data bytes, 32 guard bytes, contiguous: a write past either end of the data
// lands in a guard.
template <typename T, int N>
struct ZvlGuardedBuffer {
    unsigned char lead[kZvlGuardBytes];
    T data[N];
    unsigned char trail[kZvlGuardBytes];
};

// Writes the guard pattern around `size` bytes at `data` (whose guards sit right before and
// after it) and zero-fills the data; zvlGuardsIntact checks it afterwards.
void zvlPrepareGuards(unsigned char *lead, unsigned char *data, size_t size, unsigned char *trail);
bool zvlGuardsIntact(const unsigned char *lead, const unsigned char *trail);

template <typename T, int N>
void prepareZvlGuardedBuffer(ZvlGuardedBuffer<T, N> &b)
{
    zvlPrepareGuards(b.lead, reinterpret_cast<unsigned char *>(b.data), sizeof b.data, b.trail);
}

template <typename T, int N>
bool zvlGuardedBufferIntact(const ZvlGuardedBuffer<T, N> &b)
{
    return zvlGuardsIntact(b.lead, b.trail);
}

// ---- Session-key provider -------------------------------------------------------------------

// The server's client of libZvlApi, loaded by path from crypto.zvl.libPath. One provider exists
// per process (zvlProcessProvider), created on first use and kept; a provider whose
// initialisation thread was abandoned must never be freed, because that thread may still read
// its argument records. Wraps and unwraps must only be called after the caller was admitted by
// zvlBeginCall; every path through them ends that call.
//
// Key-service envelope: {"version":1,"provider":"zvl-client","keyID":…,"cipher":<Base64>,
// "peerAccount":…,"account":…}; unwrapping reads "version", "keyID" and "cipher".
class ZvlSessionKeyProvider {
public:
    ZvlSessionKeyProvider();
    ~ZvlSessionKeyProvider();
    ZvlSessionKeyProvider(const ZvlSessionKeyProvider &) = delete;
    ZvlSessionKeyProvider &operator=(const ZvlSessionKeyProvider &) = delete;

    // Copies the configuration, loads the library (never unloaded), resolves the four entry
    // points and initialises the SDK on a thread of its own with the call deadline.
    bool load(const CryptoConfig::Zvl &config, QString *err = nullptr);
    bool resolve(QString *err = nullptr);
    bool init(QString *err = nullptr);

    bool wrapContentKeyWithZvl(const SecureBytes &contentKey, QJsonObject *envelope, QString *keyId,
                               QString *err = nullptr);
    bool unwrapContentKeyWithZvl(const QJsonObject &envelope, SecureBytes *contentKey, QString *err = nullptr);

    bool isLoaded() const;
    bool isInitialized() const { return m_initialized; }
    bool mustRemainAlive() const { return m_mustRemainAlive; }
    // "ready" when initialised, else "unavailable".
    QString healthStatus() const;
    QString lastError() const { return m_lastError; }

private:
    // The SDK's argument records (ORG_INFO, APP_INFO, the key-service address), kept here because
    // an abandoned initialisation thread may still read them.
    struct Records;
    using EntryPoint = void (*)();

    QLibrary *m_library = nullptr;
    CryptoConfig::Zvl m_config;
    std::unique_ptr<Records> m_records;
    // Zvl_Init, Zvl_DeInit, Zvl_SessionKeyEncrypt, Zvl_SessionKeyDecrypt.
    EntryPoint m_init = nullptr;
    EntryPoint m_deinit = nullptr;
    EntryPoint m_encrypt = nullptr;
    EntryPoint m_decrypt = nullptr;
    bool m_initialized = false;
    bool m_mustRemainAlive = false;
    QString m_lastError;
};

// The process-wide provider, created and loaded on first use (a concurrent caller waits for a
// running initialisation). The configuration given later is not compared with the first one.
// Null when it cannot be had; `err` then carries the load error.
ZvlSessionKeyProvider *zvlProcessProvider(const CryptoConfig::Zvl &config, QString *err = nullptr);
// De-initialises and frees the process-wide provider, or, while a call is in flight or the
// process is poisoned, abandons it (keeps it in memory, never de-initialised).
void shutdownZvlProcessProvider();

// "0x" and the value as 8 lower-case hexadecimal digits (negative values as unsigned 32-bit).
QString zvlCode(int value);
