// Stand-in for the SAF-style security library libPemkoSafApi. It keeps the medium and the key
// platform inside this process and a key store on this machine:
//  - the medium: a serial, a user PIN and an administrator PIN, plugged in until a test plays a
//    removal (device events run the registered monitor on a thread of the library);
//  - authorisation: a challenge is accepted when it is the last random block encrypted with
//    SM4-ECB under the organisation key registered for the organisation code;
//  - login tokens with an expiry; session and group keys by key ID in the shared key store;
//  - SM4-ECB and SM4-CBC (GM/T 0006 identifiers 0x401 and 0x402) and HMAC-SM3 MAC data, all
//    over OpenSSL.
#include "PemkoSafApi.h"
#include "PemkoSafStandin.h"
#include "saf_faults.h"
#include "saf_store.h"
#include "saf_build_config.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#ifndef PEMKO_SAF_DEFAULT_ADMIN_PIN
#error "PEMKO_SAF_DEFAULT_ADMIN_PIN must be defined by the build"
#endif

using namespace pemko_standin;

namespace {

using Clock = std::chrono::steady_clock;

// 64 bytes of sender account, 64 bytes of peer account and a 16-byte tag make 144. SAF_GenMacData
// and SAF_VerifyMacData use the offsets 64 and 128 directly, so the layout and this constant must
// change together.
constexpr unsigned kMacLength = 144;
constexpr const char *kDefaultOrgs = "100000001:0123456789ABCDEFFEDCBA9876543210";
constexpr const char *kDefaultUserPin = "12345678";
constexpr const char *kDefaultSerial = "PMKSTANDIN0001";
constexpr uint32_t kDefaultValidity = 7200;
// 1048576, counted in the same unit as the 16 per stored key that SAF_QcSPMKeyInfo reports as
// used.
constexpr uint32_t kChargedKeyTotal = 1u << 20;

// A token handle given to the caller is the address of one of these. The object is valid only
// while its pointer is in State::tokens.
struct TokenObj {
    std::string account;
    std::string appId;
    // Taken from the steady clock, so setting the machine's wall clock neither lengthens nor
    // shortens a login.
    Clock::time_point expiry;
};

// A key handle is the address of one of these. It holds its own copy of the key, so using it needs
// no further read from the store.
struct KeyObj {
    std::array<uint8_t, 16> key{};
};

// The one shared state of the process. `mutex` guards every member except `monitor`, which is
// atomic because it is set and read without the lock. The two pointer sets own their objects:
// whoever erases a pointer must also delete it, and a handle counts as valid only when it is found
// in its set.
struct State {
    std::mutex mutex;
    bool initialised = false;
    int deviceType = 0;
    KeyStore store;
    bool devicePresent = true;
    bool haveRandom = false;
    std::array<uint8_t, 16> lastRandom{};
    bool authorised = false;
    std::set<TokenObj *> tokens;
    std::set<KeyObj *> keys;
    std::map<std::string, std::array<uint8_t, 16>> orgs;
    std::string adminPin;
    std::string userPin;
    std::atomic<SAF_DevCallback> monitor{nullptr};
};

State &state()
{
    static State *s = new State; // never destroyed: the event thread may outlive static teardown
    return *s;
}

// Its constructor reads the fault settings during static initialisation, so no library function
// has to do it.
struct EnvironmentLoader {
    EnvironmentLoader() { loadFaultsFromEnvironment(); }
} environmentLoader;

// A variable that is set but empty counts as unset and gives the fallback.
std::string env(const char *name, const std::string &fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::string(v) : fallback;
}

// Reads a fixed-width field that may be filled to its last byte with no NUL. strnlen stops at the
// width, so a full 64-byte field gives 64 characters and a shorter name ends at its NUL.
std::string fieldText(const char *field, size_t width)
{
    return std::string(field, strnlen(field, width));
}

// Runs only from SAF_Initialize, under the lock. A change to the organisation list or the PINs in
// the environment therefore takes effect after SAF_Finalize and a new SAF_Initialize.
void loadSettings(State &s)
{
    s.orgs.clear();
    const std::string all = env("PEMKO_SAF_ORGS", kDefaultOrgs);
    size_t pos = 0;
    // Splits the list at commas and each item at its first colon. The default has its colon at
    // index 9 and 32 hex digits from index 10, so the item is 42 characters long, `pos` becomes 43
    // and the loop ends.
    while (pos < all.size()) {
        size_t end = all.find(',', pos);
        if (end == std::string::npos) {
            end = all.size();
        }
        const std::string item = all.substr(pos, end - pos);
        const size_t colon = item.find(':');
        std::array<uint8_t, 16> key{};
        // An item without a colon, or whose key is not exactly 32 hex digits, is skipped without
        // an error. When a code appears twice, the later key replaces the earlier one.
        if (colon != std::string::npos && hexDecode(item.substr(colon + 1), key.data(), 16)) {
            s.orgs[item.substr(0, colon)] = key;
        }
        pos = end + 1;
    }
    s.adminPin = env("PEMKO_SAF_ADMIN_PIN", PEMKO_SAF_DEFAULT_ADMIN_PIN);
    s.userPin = env("PEMKO_SAF_USER_PIN", kDefaultUserPin);
}

// The effective user ID is part of the name because KeyStore::open refuses a directory owned by
// another user. User 1000 gets /tmp/pemko-saf-store-1000.
std::string defaultStoreDir()
{
    return "/tmp/pemko-saf-store-" + std::to_string(::geteuid());
}

// The size test must come first, as CRYPTO_memcmp reads a.size() bytes from both strings. For
// equal sizes its running time does not depend on where they differ.
bool sameSecret(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Looks a token up for a call that needs a live login.
int liveToken(State &s, void *token, TokenObj *&out)
{
    // The caller must hold the mutex, and must keep holding it while it uses `out`, because a
    // logout or a removal on another thread deletes the object. `out` is set only together with
    // SAR_OK.
    if (!s.initialised) {
        return SAR_NOTINITIALIZEERR;
    }
    auto *t = static_cast<TokenObj *>(token);
    // The set is searched by pointer value before anything is read through the handle, so a handle
    // that has been logged out is refused without touching freed memory.
    if (!t || !s.tokens.count(t)) {
        return SAR_INVALIDHANDLEERR;
    }
    if (!s.devicePresent) {
        return SAR_DEVICE_REMOVED;
    }
    // The moment of expiry already counts as expired, so a validity of 0 seconds gives a token
    // that fails on its first use. The expired token stays in the set until a logout, a removal or
    // SAF_Finalize.
    if (Clock::now() >= t->expiry) {
        return SAR_QC_TOKEN_EXPIRED;
    }
    out = t;
    return SAR_OK;
}

// Needs the mutex held. The set is cleared right after the deletes, so no dangling pointer can
// pass a later lookup.
void endAllTokens(State &s)
{
    for (TokenObj *t : s.tokens) {
        delete t;
    }
    s.tokens.clear();
}

// Needs the mutex held. Each call makes a new object, so two queries for one key ID give two
// independent handles, and destroying one leaves the other usable. The object lives until
// SAF_QcDestoryKey or SAF_Finalize.
void *issueKeyHandle(State &s, const std::array<uint8_t, 16> &key)
{
    auto *k = new KeyObj;
    k->key = key;
    s.keys.insert(k);
    return k;
}

// Encrypts or decrypts one whole message; no chaining state is kept between calls. `iv` is used
// only for CBC and may be null for ECB. On success `out` is cut to the real length.
int sm4(bool encrypt, bool cbc, bool pad, const uint8_t *key, const uint8_t *iv,
        const uint8_t *in, size_t len, std::vector<uint8_t> &out)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx) {
        return SAR_UNKNOWNERR;
    }
    // Padding adds at most one block. Encrypting 20 bytes with padding writes 16 in the update and
    // 16 in the final step, so 32 of the 36 bytes reserved here are used.
    out.assign(len + 16, 0);
    int n1 = 0, n2 = 0;
    bool ok = EVP_CipherInit_ex(ctx, cbc ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key,
                                cbc ? iv : nullptr, encrypt ? 1 : 0) == 1 &&
              EVP_CIPHER_CTX_set_padding(ctx, pad ? 1 : 0) == 1 &&
              EVP_CipherUpdate(ctx, out.data(), &n1, in, static_cast<int>(len)) == 1;
    bool finalOk = ok && EVP_CipherFinal_ex(ctx, out.data() + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (!ok) {
        return SAR_UNKNOWNERR;
    }
    // The earlier steps worked, so the final step failed on the data: an incomplete block when
    // encrypting, or wrong padding when decrypting, which is also the usual sign of a wrong key.
    // The buffer may already hold plaintext and is wiped.
    if (!finalOk) {
        OPENSSL_cleanse(out.data(), out.size());
        return encrypt ? SAR_INDATALENERR : SAR_DECRYPTPADERR;
    }
    out.resize(static_cast<size_t>(n1 + n2));
    return SAR_OK;
}

// Runs SM4 for the bulk calls; the key is copied out under the lock so that calls on
// different threads run in parallel.
int bulk(bool encrypt, const FaultAction &fault, void *keyHandle, const uint8_t *mask, bool cbc,
         unsigned padding, const uint8_t *iv, const uint8_t *input, unsigned inputLength,
         uint8_t *output, unsigned *outputLength)
{
    if (fault.code) {
        return fault.code;
    }
    if (!output || !outputLength || (!input && inputLength > 0) || padding > 1) {
        return SAR_INVALIDPARAMERR;
    }
    // A local copy, so the mask below never changes the key held by the handle, and another thread
    // may destroy the handle while the cipher runs.
    std::array<uint8_t, 16> key{};
    {
        State &s = state();
        std::lock_guard lock(s.mutex);
        auto *k = static_cast<KeyObj *>(keyHandle);
        if (!k || !s.keys.count(k)) {
            return SAR_INVALIDHANDLEERR;
        }
        key = k->key;
    }
    // Only SAF_DoEncrypt and SAF_DoDecrypt pass a mask. Key byte 0x5A with mask byte 0xFF becomes
    // 0xA5; a mask of zeros leaves the key as it is, so the result equals that of the unmasked
    // calls.
    if (mask) {
        for (size_t i = 0; i < key.size(); ++i) {
            key[i] ^= mask[i];
        }
    }
    // Without padding the input must be whole blocks, and ciphertext is whole blocks in either
    // case. Encrypting 20 bytes is refused with padding 0 and gives 32 bytes with padding 1.
    if ((!padding || !encrypt) && inputLength % 16 != 0) {
        return SAR_INDATALENERR;
    }
    if (!encrypt && inputLength == 0) {
        return SAR_INDATALENERR;
    }
    // The result is built apart from the caller's buffers, so input and output may be the same
    // memory, and output stays untouched when the cipher fails.
    std::vector<uint8_t> result;
    const int rc = sm4(encrypt, cbc, padding == 1, key.data(), iv, input, inputLength, result);
    OPENSSL_cleanse(key.data(), key.size());
    if (rc != SAR_OK) {
        return rc;
    }
    // On entry `outputLength` is the capacity, on return the length. The test uses the real result
    // size, so 32 bytes of ciphertext that hold 20 bytes of text need room for only 20. When the
    // room is too small, the needed size is reported and nothing is written.
    const unsigned capacity = *outputLength;
    if (result.size() > capacity) {
        *outputLength = static_cast<unsigned>(result.size());
        OPENSSL_cleanse(result.data(), result.size());
        return SAR_BUFFER_TOO_SMALL;
    }
    // Only the true result is copied, even under a length fault. With capacity 48, an extra length
    // of 16 and a 32-byte result, 32 bytes are written and 64 are reported.
    std::memcpy(output, result.data(), result.size());
    *outputLength = fault.extraLength ? capacity + static_cast<unsigned>(fault.extraLength)
                                      : static_cast<unsigned>(result.size());
    OPENSSL_cleanse(result.data(), result.size());
    return SAR_OK;
}

// Computes HMAC-SM3 over the 128-byte account header followed by the user data, and keeps the
// first 16 of its 32 bytes. `header` must have 128 readable bytes and `tag` room for 16.
void macTag(const std::array<uint8_t, 32> &secret, const uint8_t *header, const uint8_t *data,
            unsigned dataLength, uint8_t *tag)
{
    std::vector<uint8_t> message(header, header + 128);
    message.insert(message.end(), data, data + dataLength);
    unsigned char full[EVP_MAX_MD_SIZE];
    unsigned int fullLength = 0;
    HMAC(EVP_sm3(), secret.data(), static_cast<int>(secret.size()), message.data(),
         message.size(), full, &fullLength);
    std::memcpy(tag, full, 16);
    OPENSSL_cleanse(full, sizeof full);
}

// Writes a key ID for the create calls: normally NUL-terminated; under a length fault the whole
// capacity is filled and left without a terminator.
int writeKeyId(const std::string &keyId, char *out, unsigned capacity, const FaultAction &fault)
{
    if (fault.extraLength) {
        std::memset(out, 'K', capacity);
        return SAR_OK;
    }
    if (keyId.size() + 1 > capacity) {
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(out, keyId.c_str(), keyId.size() + 1);
    return SAR_OK;
}

// Shared by the session and group calls, which fill `proto` with the kind and the peer or group.
// It checks the login, adds the owner and random key bytes, saves the record and then issues a
// handle. The mutex is held throughout, including the file write, so the token cannot vanish
// halfway.
int createKey(void *token, const StoredKey &proto, const char *prefix, char *keyId,
              unsigned capacity, void **keyHandle, const FaultAction &fault)
{
    // The armed code is answered before the arguments are looked at, so a fault test gets it
    // whatever it passes.
    if (fault.code) {
        return fault.code;
    }
    if (!keyId || !keyHandle) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    TokenObj *t = nullptr;
    if (int rc = liveToken(s, token, t)) {
        return rc;
    }
    StoredKey key = proto;
    key.owner = t->account;
    uint8_t idBytes[16];
    if (RAND_bytes(key.key.data(), 16) != 1 || RAND_bytes(idBytes, sizeof idBytes) != 1) {
        return SAR_GENRANDERR;
    }
    // A two-letter prefix and 32 upper-case hex digits give 34 characters, so the caller needs a
    // capacity of 35. The form satisfies KeyStore::isWellFormedKeyId, without which the key could
    // be saved but never loaded.
    const std::string id = prefix + hexEncode(idBytes, sizeof idBytes);
    // Checked before the save, so a buffer that is too small leaves no key in the store whose ID
    // the caller never learned.
    if (!fault.extraLength && id.size() + 1 > capacity) {
        return SAR_BUFFER_TOO_SMALL;
    }
    if (int rc = s.store.save(id, key)) {
        OPENSSL_cleanse(key.key.data(), key.key.size());
        return rc;
    }
    // Its result needs no check: the size was tested above, and under a length fault it fills the
    // buffer and succeeds. In that fault case the key is still saved and a handle issued, but the
    // caller does not get the real ID.
    writeKeyId(id, keyId, capacity, fault);
    *keyHandle = issueKeyHandle(s, key.key);
    OPENSSL_cleanse(key.key.data(), key.key.size());
    return SAR_OK;
}

// Finds a stored key by ID and issues a new handle for it. `kind` must match the record, so a
// session key ID given to the group query is not found. Group keys are open to every account with
// a live login.
int queryKey(void *token, const char *keyId, const char *kind, void **keyHandle,
             const FaultAction &fault)
{
    if (fault.code) {
        return fault.code;
    }
    if (!keyId || !keyHandle) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    TokenObj *t = nullptr;
    if (int rc = liveToken(s, token, t)) {
        return rc;
    }
    StoredKey key;
    if (int rc = s.store.load(keyId, key)) {
        return rc;
    }
    // A session key is shared by the account that made it and its peer only.
    const bool allowed = key.kind == kind &&
                         (key.kind == "group" || key.owner == t->account || key.peer == t->account);
    if (allowed) {
        *keyHandle = issueKeyHandle(s, key.key);
    }
    OPENSSL_cleanse(key.key.data(), key.key.size());
    // A key of the wrong kind or of other accounts gets the same answer as an ID that does not
    // exist, so the caller cannot tell these cases apart.
    return allowed ? SAR_OK : SAR_KEYNOTFOUNDERR;
}

} // namespace

extern "C" {

// Has to succeed before a random block, an authorisation or a login can be had. Once initialised,
// a second call is refused until SAF_Finalize, whatever its arguments.
int SAF_Initialize(int deviceType, const SAF_INIT_INFO *info)
{
    const FaultAction fault = enterFunction("SAF_Initialize");
    if (fault.code) {
        return fault.code;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (s.initialised) {
        return SAR_QC_ALREADY_INITIALIZED;
    }
    if (!info) {
        return SAR_INVALIDPARAMERR;
    }
    // The type has two effects later: only 6 passes SAF_PullKey, and only 2 lets SAF_QcLogin
    // accept the user PIN as well as the administrator PIN.
    if (deviceType != 2 && deviceType != 6) {
        return SAR_NOTSUPPORTYETERR;
    }
    // The store is opened before any other state changes, so a failure here leaves the library
    // uninitialised and the call can be repeated.
    if (int rc = s.store.open(env("PEMKO_SAF_STORE_DIR", defaultStoreDir()))) {
        return rc;
    }
    loadSettings(s);
    s.deviceType = deviceType;
    s.haveRandom = false;
    s.authorised = false;
    s.initialised = true;
    return SAR_OK;
}

// Ends every token and wipes and frees every key handle, so none may be used afterwards. The
// registered monitor and the device's presence are kept: after a removal the device is still
// absent in the next initialisation until an insertion event arrives.
int SAF_Finalize(void)
{
    const FaultAction fault = enterFunction("SAF_Finalize");
    if (fault.code) {
        return fault.code;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.initialised) {
        return SAR_NOTINITIALIZEERR;
    }
    endAllTokens(s);
    for (KeyObj *k : s.keys) {
        OPENSSL_cleanse(k->key.data(), k->key.size());
        delete k;
    }
    s.keys.clear();
    s.haveRandom = false;
    s.authorised = false;
    s.initialised = false;
    return SAR_OK;
}

// Works without initialisation and takes no lock. A later call replaces the monitor, and null
// unregisters it.
int SAF_RegDevCallback(SAF_DevCallback monitor)
{
    const FaultAction fault = enterFunction("SAF_RegDevCallback");
    if (fault.code) {
        return fault.code;
    }
    state().monitor.store(monitor);
    return SAR_OK;
}

int SAF_GetRandom(unsigned char *buffer, unsigned int *length)
{
    const FaultAction fault = enterFunction("SAF_GetRandom");
    if (fault.code) {
        return fault.code;
    }
    if (!buffer || !length || *length == 0) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.initialised) {
        return SAR_NOTINITIALIZEERR;
    }
    // At most 16 bytes are given per call. A request for 40 gives 16; a request for 8 gives 8, and
    // the other 8 bytes of the block stay zero. The challenge for SAF_Authorization must encrypt
    // the full block, zeros included.
    const unsigned n = std::min(*length, 16u);
    s.lastRandom.fill(0);
    if (RAND_bytes(s.lastRandom.data(), static_cast<int>(n)) != 1) {
        return SAR_GENRANDERR;
    }
    // A new block replaces the previous one, so a challenge computed from an older block no longer
    // matches.
    s.haveRandom = true;
    std::memcpy(buffer, s.lastRandom.data(), n);
    *length = fault.extraLength ? *length + static_cast<unsigned>(fault.extraLength) : n;
    return SAR_OK;
}

int SAF_Authorization(const char *orgCode, const unsigned char *challenge, unsigned int length)
{
    const FaultAction fault = enterFunction("SAF_Authorization");
    if (fault.code) {
        return fault.code;
    }
    if (!orgCode || !challenge || length != 16) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.initialised) {
        return SAR_NOTINITIALIZEERR;
    }
    // An unknown code or an absent random block is refused here, before the block is used up and
    // without changing an earlier authorisation.
    auto org = s.orgs.find(orgCode);
    if (org == s.orgs.end() || !s.haveRandom) {
        return SAR_QC_AUTH_REFUSED;
    }
    // The random block answers one challenge only.
    s.haveRandom = false;
    std::vector<uint8_t> expected;
    // sm4 returns 0 on success, so a cipher error also leads to refusal, and `expected` is
    // compared only when it holds its 16 bytes. A wrong challenge withdraws an earlier
    // authorisation too.
    if (sm4(true, false, false, org->second.data(), nullptr, s.lastRandom.data(), 16, expected) ||
        CRYPTO_memcmp(expected.data(), challenge, 16) != 0) {
        s.authorised = false;
        return SAR_QC_AUTH_REFUSED;
    }
    s.authorised = true;
    return SAR_OK;
}

// Only checks its conditions: device type 6, the device present, and account, appID and authCode
// not empty. It changes no state and writes no key.
int SAF_PullKey(const QcPullKeyInfo *info)
{
    const FaultAction fault = enterFunction("SAF_PullKey");
    if (fault.code) {
        return fault.code;
    }
    if (!info) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.initialised) {
        return SAR_NOTINITIALIZEERR;
    }
    if (s.deviceType != 6) {
        return SAR_NOTSUPPORTYETERR;
    }
    if (!s.devicePresent) {
        return SAR_DEVICE_REMOVED;
    }
    if (fieldText(info->account, sizeof info->account).empty() ||
        fieldText(info->appID, sizeof info->appID).empty() ||
        fieldText(info->authCode, sizeof info->authCode).empty()) {
        return SAR_INVALIDPARAMERR;
    }
    return SAR_OK;
}

// Needs the device present but no initialisation. The serial is read from the environment on each
// call.
int SAF_GetDevSN(char *buffer, unsigned int *length)
{
    const FaultAction fault = enterFunction("SAF_GetDevSN");
    if (fault.code) {
        return fault.code;
    }
    if (!buffer || !length) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.devicePresent) {
        return SAR_DEVICE_REMOVED;
    }
    const std::string serial = env("PEMKO_SAF_DEV_SN", kDefaultSerial);
    // Fills the whole buffer without a terminator and reports more than its capacity.
    if (fault.extraLength) {
        std::memset(buffer, 'S', *length);
        *length += static_cast<unsigned>(fault.extraLength);
        return SAR_OK;
    }
    // The capacity must include the terminator, but the length reported on success leaves it out.
    // The 14-character default needs 15 bytes and then reports 14; a smaller buffer is answered
    // with 15.
    if (serial.size() + 1 > *length) {
        *length = static_cast<unsigned>(serial.size() + 1);
        return SAR_BUFFER_TOO_SMALL;
    }
    std::memcpy(buffer, serial.c_str(), serial.size() + 1);
    *length = static_cast<unsigned>(serial.size());
    return SAR_OK;
}

// Follows SAF_Initialize, SAF_GetRandom and SAF_Authorization. One authorisation serves any number
// of logins until it is withdrawn by a removal, a wrong challenge or SAF_Finalize. Each login
// gives its own token handle, which the caller ends with SAF_QcLogout.
int SAF_QcLogin(const QcAppInfo *app, const QcAuthInfo *auth, void **token, uint32_t *validity,
                unsigned char *tokenData, unsigned int *tokenDataLength)
{
    const FaultAction fault = enterFunction("SAF_QcLogin");
    if (fault.code) {
        return fault.code;
    }
    if (!app || !auth || !token || !validity || !tokenData || !tokenDataLength) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    if (!s.initialised) {
        return SAR_NOTINITIALIZEERR;
    }
    if (!s.devicePresent) {
        return SAR_DEVICE_REMOVED;
    }
    if (!s.authorised) {
        return SAR_USER_NOT_LOGGED_IN;
    }
    const std::string account = fieldText(app->account, sizeof app->account);
    if (app->appType != 2 || auth->authType != 1 || account.empty()) {
        return SAR_INVALIDPARAMERR;
    }
    if (fieldText(auth->appName, sizeof auth->appName).empty()) {
        return SAR_APPLICATION_NOT_EXISTS;
    }
    const std::string pin = fieldText(auth->pin, sizeof auth->pin);
    // Type 2 accepts either PIN, type 6 only the administrator PIN.
    const bool pinOk = sameSecret(pin, s.adminPin) ||
                       (s.deviceType == 2 && sameSecret(pin, s.userPin));
    if (!pinOk) {
        return SAR_PIN_INCORRECT;
    }
    constexpr unsigned kTokenBytes = 32;
    // 32 random bytes become 64 hex characters, so 64 bytes are enough: the text is written
    // without a terminator. This is checked before the token object exists, so a caller can repeat
    // the login with a larger buffer and no token is left behind.
    if (*tokenDataLength < kTokenBytes * 2) {
        *tokenDataLength = kTokenBytes * 2;
        return SAR_BUFFER_TOO_SMALL;
    }
    uint8_t raw[kTokenBytes];
    if (RAND_bytes(raw, sizeof raw) != 1) {
        return SAR_GENRANDERR;
    }
    const std::string text = hexEncode(raw, sizeof raw);
    const uint32_t seconds = static_cast<uint32_t>(
        std::strtoul(env("PEMKO_SAF_TOKEN_VALIDITY", std::to_string(kDefaultValidity)).c_str(),
                     nullptr, 10));
    auto *t = new TokenObj{account, fieldText(app->appID, sizeof app->appID),
                           Clock::now() + std::chrono::seconds(seconds)};
    s.tokens.insert(t);
    std::memcpy(tokenData, text.data(), text.size());
    *tokenDataLength = fault.extraLength
                           ? *tokenDataLength + static_cast<unsigned>(fault.extraLength)
                           : static_cast<unsigned>(text.size());
    *token = t;
    *validity = seconds;
    return SAR_OK;
}

// Looks only at the handle, so an expired token can still be logged out. Key handles obtained with
// the token stay valid and have to be destroyed on their own.
int SAF_QcLogout(void *token)
{
    const FaultAction fault = enterFunction("SAF_QcLogout");
    if (fault.code) {
        return fault.code;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    auto *t = static_cast<TokenObj *>(token);
    if (!t || !s.tokens.erase(t)) {
        return SAR_INVALIDHANDLEERR;
    }
    delete t;
    return SAR_OK;
}

int SAF_QcTokenExpire(void *token, uint32_t *remaining)
{
    const FaultAction fault = enterFunction("SAF_QcTokenExpire");
    if (fault.code) {
        return fault.code;
    }
    if (!remaining) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    auto *t = static_cast<TokenObj *>(token);
    if (!t || !s.tokens.count(t)) {
        return SAR_INVALIDHANDLEERR;
    }
    // Rounded up, so 0.3 seconds left is reported as 1, and 0 means the token has really expired.
    // An expired token is answered with 0 and SAR_OK here, where liveToken would return an error.
    const auto left = std::chrono::ceil<std::chrono::seconds>(t->expiry - Clock::now());
    *remaining = left.count() > 0 ? static_cast<uint32_t>(left.count()) : 0;
    return SAR_OK;
}

int SAF_QcSPMKeyInfo(void *token, QcKeyInfo *info)
{
    const FaultAction fault = enterFunction("SAF_QcSPMKeyInfo");
    if (fault.code) {
        return fault.code;
    }
    if (!info) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    TokenObj *t = nullptr;
    if (int rc = liveToken(s, token, t)) {
        return rc;
    }
    // Zeroes the whole structure first, so the bytes behind each text are defined. snprintf then
    // cuts a long text to its field and always terminates it.
    std::memset(info, 0, sizeof *info);
    std::snprintf(info->keyBlockId, sizeof info->keyBlockId, "%s", "KB-STANDIN-0001");
    std::snprintf(info->keySource, sizeof info->keySource, "%s", s.store.dir().c_str());
    info->total = kChargedKeyTotal;
    // Each stored key counts as 16: three keys give 48. The value stops at the total, which 65536
    // keys reach.
    info->used = std::min<uint32_t>(kChargedKeyTotal, s.store.countKeys() * 16u);
    return SAR_OK;
}

int SAF_QcCreateSessionKey(void *token, const QcAppInfo *peer, const char * /*keyArgument*/,
                           char *keyId, unsigned int keyIdCapacity, void **keyHandle)
{
    const FaultAction fault = enterFunction("SAF_QcCreateSessionKey");
    // With a fault code armed the check is skipped, because createKey answers that code first.
    // That is why `peer` may still be null below and is tested again.
    if (!fault.code && (!peer || fieldText(peer->account, sizeof peer->account).empty())) {
        return SAR_INVALIDPARAMERR;
    }
    StoredKey proto;
    proto.kind = "session";
    if (peer) {
        proto.peer = fieldText(peer->account, sizeof peer->account);
    }
    return createKey(token, proto, "SK", keyId, keyIdCapacity, keyHandle, fault);
}

int SAF_QcQuerySessionKey(void *token, const char *keyId, void **keyHandle)
{
    // enterFunction runs while the arguments are evaluated, so the call is counted, and a hang
    // fault blocks, before queryKey takes the mutex.
    return queryKey(token, keyId, "session", keyHandle, enterFunction("SAF_QcQuerySessionKey"));
}

int SAF_QcCreateGroupKey(void *token, int authMode, const char * /*keyArgument*/, char *keyId,
                         unsigned int keyIdCapacity, const char *groupId, void **keyHandle)
{
    const FaultAction fault = enterFunction("SAF_QcCreateGroupKey");
    // Null and empty group IDs are both refused. The accepted authMode is only checked and is not
    // stored with the key.
    if (!fault.code && (!groupId || !*groupId || (authMode != 0 && authMode != 1))) {
        return SAR_INVALIDPARAMERR;
    }
    StoredKey proto;
    proto.kind = "group";
    if (groupId) {
        proto.group = groupId;
    }
    return createKey(token, proto, "GK", keyId, keyIdCapacity, keyHandle, fault);
}

int SAF_QcQueryGroupKey(void *token, const char *keyId, void **keyHandle)
{
    return queryKey(token, keyId, "group", keyHandle, enterFunction("SAF_QcQueryGroupKey"));
}

// Checks the algorithm and the vector for SAF_QcEncrypt and SAF_QcDecrypt, then leaves the work to
// bulk. For ECB the vector is ignored, so null is allowed. `iv` is not updated, so a message sent
// in several CBC calls needs its vector supplied for each.
static int qcCipher(bool encrypt, const FaultAction &fault, void *keyHandle, unsigned algorithm,
                    unsigned padding, const unsigned char *iv, unsigned ivLength,
                    const unsigned char *input, unsigned inputLength, unsigned char *output,
                    unsigned *outputLength)
{
    if (fault.code) {
        return fault.code;
    }
    if (algorithm != SGD_SM4_ECB && algorithm != SGD_SM4_CBC) {
        return SAR_NOTSUPPORTYETERR;
    }
    const bool cbc = algorithm == SGD_SM4_CBC;
    if (cbc && (!iv || ivLength != 16)) {
        return SAR_INVALIDPARAMERR;
    }
    return bulk(encrypt, fault, keyHandle, nullptr, cbc, padding, iv, input, inputLength, output,
                outputLength);
}

int SAF_QcEncrypt(void *keyHandle, unsigned int algorithm, unsigned int padding,
                  const unsigned char *iv, unsigned int ivLength, const unsigned char *input,
                  unsigned int inputLength, unsigned char *output, unsigned int *outputLength)
{
    return qcCipher(true, enterFunction("SAF_QcEncrypt"), keyHandle, algorithm, padding, iv,
                    ivLength, input, inputLength, output, outputLength);
}

int SAF_QcDecrypt(void *keyHandle, unsigned int algorithm, unsigned int padding,
                  const unsigned char *iv, unsigned int ivLength, const unsigned char *input,
                  unsigned int inputLength, unsigned char *output, unsigned int *outputLength)
{
    return qcCipher(false, enterFunction("SAF_QcDecrypt"), keyHandle, algorithm, padding, iv,
                    ivLength, input, inputLength, output, outputLength);
}

// The obfuscation key is 16 bytes XOR-ed into the key; the mode is the SDK's: high four bits
// the algorithm (0 ECB, 1 CBC with a zero vector), low four bits the padding.
static int doCipher(bool encrypt, const FaultAction &fault, void *keyHandle,
                    const unsigned char *mask, int mode, const unsigned char *input,
                    unsigned inputLength, unsigned char *output, unsigned *outputLength)
{
    if (fault.code) {
        return fault.code;
    }
    // Mode 0x11 means CBC with padding 1 and 0x01 means ECB with padding 1; 0x20 is refused here.
    // A low half above 1, as in 0x12, passes this test and is refused by bulk.
    if (!mask || (mode >> 4) > 1 || mode < 0) {
        return SAR_INVALIDPARAMERR;
    }
    static const unsigned char zeroIv[16] = {};
    return bulk(encrypt, fault, keyHandle, mask, (mode >> 4) == 1, mode & 0x0F, zeroIv, input,
                inputLength, output, outputLength);
}

int SAF_DoEncrypt(void *keyHandle, const unsigned char *obfuscationKey, int mode,
                  const unsigned char *input, unsigned int inputLength, unsigned char *output,
                  unsigned int *outputLength)
{
    return doCipher(true, enterFunction("SAF_DoEncrypt"), keyHandle, obfuscationKey, mode, input,
                    inputLength, output, outputLength);
}

int SAF_DoDecrypt(void *keyHandle, const unsigned char *obfuscationKey, int mode,
                  const unsigned char *input, unsigned int inputLength, unsigned char *output,
                  unsigned int *outputLength)
{
    return doCipher(false, enterFunction("SAF_DoDecrypt"), keyHandle, obfuscationKey, mode,
                    input, inputLength, output, outputLength);
}

// Ends one handle and wipes its copy of the key. The record in the store remains, so the key can
// be queried again by its ID.
int SAF_QcDestoryKey(void *keyHandle)
{
    const FaultAction fault = enterFunction("SAF_QcDestoryKey");
    if (fault.code) {
        return fault.code;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    auto *k = static_cast<KeyObj *>(keyHandle);
    if (!k || !s.keys.erase(k)) {
        return SAR_INVALIDHANDLEERR;
    }
    OPENSSL_cleanse(k->key.data(), k->key.size());
    delete k;
    return SAR_OK;
}

// MAC data: the sender's and the peer's account (64 bytes each) and 16 bytes of HMAC-SM3 over
// both and the user data under the machine's platform secret.
int SAF_GenMacData(void *token, const QcAppInfo *peer, const unsigned char *data,
                   unsigned int dataLength, unsigned char *mac, unsigned int *macLength)
{
    const FaultAction fault = enterFunction("SAF_GenMacData");
    if (fault.code) {
        return fault.code;
    }
    if (!peer || !data || !mac || !macLength ||
        fieldText(peer->account, sizeof peer->account).empty()) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    TokenObj *t = nullptr;
    if (int rc = liveToken(s, token, t)) {
        return rc;
    }
    if (*macLength < kMacLength) {
        *macLength = kMacLength;
        return SAR_BUFFER_TOO_SMALL;
    }
    std::array<uint8_t, 32> secret{};
    if (int rc = s.store.platformSecret(secret)) {
        return rc;
    }
    // Starts as zeros, so a name shorter than its 64 bytes is zero-filled. The tag covers those
    // zeros, and SAF_VerifyMacData uses them to find where each name ends.
    uint8_t out[kMacLength] = {};
    std::memcpy(out, t->account.data(), std::min<size_t>(t->account.size(), 64));
    std::memcpy(out + 64, peer->account, strnlen(peer->account, sizeof peer->account));
    macTag(secret, out, data, dataLength, out + 128);
    OPENSSL_cleanse(secret.data(), secret.size());
    std::memcpy(mac, out, kMacLength);
    *macLength = fault.extraLength ? *macLength + static_cast<unsigned>(fault.extraLength)
                                   : kMacLength;
    return SAR_OK;
}

int SAF_VerifyMacData(void *token, const unsigned char *mac, unsigned int macLength,
                      const unsigned char *data, unsigned int dataLength)
{
    const FaultAction fault = enterFunction("SAF_VerifyMacData");
    if (fault.code) {
        return fault.code;
    }
    if (!mac || !data) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    TokenObj *t = nullptr;
    if (int rc = liveToken(s, token, t)) {
        return rc;
    }
    // Only the exact length is accepted, so the fixed offsets read below stay inside `mac`.
    if (macLength != kMacLength) {
        return SAR_MACLENERR;
    }
    std::array<uint8_t, 32> secret{};
    if (int rc = s.store.platformSecret(secret)) {
        return rc;
    }
    uint8_t tag[16];
    // The tag is recomputed over the header as received, so a changed account name fails just like
    // changed data.
    macTag(secret, mac, data, dataLength, tag);
    OPENSSL_cleanse(secret.data(), secret.size());
    const std::string sender = fieldText(reinterpret_cast<const char *>(mac), 64);
    const std::string peer = fieldText(reinterpret_cast<const char *>(mac) + 64, 64);
    // Both named accounts may verify, the sender as well as the peer. A third account gets the
    // same answer as a wrong tag.
    if (CRYPTO_memcmp(tag, mac + 128, 16) != 0 || (t->account != sender && t->account != peer)) {
        return SAR_HASHNOTEQUALERR;
    }
    return SAR_OK;
}

int SAF_GetSPMSourceInfo(void *token, SPM_SOURCE_INFO *info)
{
    const FaultAction fault = enterFunction("SAF_GetSPMSourceInfo");
    if (fault.code) {
        return fault.code;
    }
    if (!info) {
        return SAR_INVALIDPARAMERR;
    }
    State &s = state();
    std::lock_guard lock(s.mutex);
    TokenObj *t = nullptr;
    if (int rc = liveToken(s, token, t)) {
        return rc;
    }
    std::memset(info, 0, sizeof *info);
    // The string from env is a temporary that lives until the end of this statement, so its
    // c_str() is valid while snprintf copies it.
    std::snprintf(info->kmsId, sizeof info->kmsId, "%s", env("PEMKO_SAF_KMS_ID", "KMS-LOCAL-01").c_str());
    std::snprintf(info->kmsName, sizeof info->kmsName, "%s",
                  env("PEMKO_SAF_KMS_NAME", "Local stand-in key management").c_str());
    std::snprintf(info->region, sizeof info->region, "%s", env("PEMKO_SAF_REGION", "local").c_str());
    return SAR_OK;
}

// The texts are string literals: they stay valid for the whole process and must not be freed. A
// code without a case gets the default text, so the result is never null.
const char *sar_error(int code)
{
    switch (static_cast<unsigned>(code)) {
    case SAR_OK: return "success";
    case SAR_FAIL: return "failure";
    case SAR_UNKNOWNERR: return "unknown error";
    case SAR_NOTSUPPORTYETERR: return "not supported";
    case SAR_FILEERR: return "file error";
    case SAR_INVALIDHANDLEERR: return "invalid handle";
    case SAR_INVALIDPARAMERR: return "invalid parameter";
    case SAR_NOTINITIALIZEERR: return "not initialised";
    case SAR_INDATALENERR: return "input length error";
    case SAR_GENRANDERR: return "random generation error";
    case SAR_HASHNOTEQUALERR: return "MAC data does not match";
    case SAR_KEYNOTFOUNDERR: return "key not found";
    case SAR_DECRYPTPADERR: return "decryption padding error";
    case SAR_MACLENERR: return "MAC length error";
    case SAR_BUFFER_TOO_SMALL: return "buffer too small";
    case SAR_DEVICE_REMOVED: return "device removed";
    case SAR_PIN_INCORRECT: return "PIN incorrect";
    case SAR_USER_NOT_LOGGED_IN: return "application not authorised";
    case SAR_APPLICATION_NOT_EXISTS: return "application does not exist";
    case SAR_QC_AUTH_REFUSED: return "authorisation refused";
    case SAR_QC_ALREADY_INITIALIZED: return "already initialised";
    case SAR_QC_TOKEN_EXPIRED: return "login token expired";
    default: return "unknown result code";
    }
}

// Changes the device state, then tells the monitor. The state change also happens when no monitor
// is registered and -1 is returned. An event that is neither removal nor insertion changes nothing
// here but is still passed on.
int SAF_StandinDeviceEvent(unsigned int event, const char *deviceName)
{
    State &s = state();
    {
        std::lock_guard lock(s.mutex);
        if (event == SAF_DEV_EVENT_REMOVED) {
            s.devicePresent = false;
            // Old token handles are no longer in the set, so later calls with them get
            // SAR_INVALIDHANDLEERR. Key handles are left alone.
            endAllTokens(s);
            s.authorised = false;
        } else if (event == SAF_DEV_EVENT_INSERTED) {
            // Brings back only the presence; the application must authorise and log in again.
            s.devicePresent = true;
        }
    }
    std::string name = deviceName ? deviceName : "PLV_STANDIN_0";
    SAF_DevCallback monitor = s.monitor.load();
    if (!monitor) {
        return -1;
    }
    // The mutex is released by now, so the monitor can call library functions without a deadlock.
    // The join makes this call return only after the monitor has finished, which also keeps
    // `name`, captured by reference, alive for it.
    std::thread([&] { monitor(name.data(), event); }).join();
    return 0;
}

// Sets the expiry of every current token, counted from now. 0 expires them at once, and a larger
// value makes an already expired token live again, since such tokens stay in the set.
void SAF_StandinSetTokenRemaining(unsigned int seconds)
{
    State &s = state();
    std::lock_guard lock(s.mutex);
    for (TokenObj *t : s.tokens) {
        t->expiry = Clock::now() + std::chrono::seconds(seconds);
    }
}

} // extern "C"
