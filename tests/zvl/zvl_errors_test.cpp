// Every refusal of the C interface with the code it answers: the argument checks, the state
// checks before initialisation, and the security library's failures mapped to public codes.
#include "zvl_sdk_fixture.h"

#include <functional>

using namespace zvltest;

namespace {

class ZvlErrors : public ZvlSdkTest {};

struct Case {
    const char *name;
    std::function<int()> call;
    int expected;
};

void runCases(const std::vector<Case> &cases)
{
    for (const Case &c : cases) {
        EXPECT_EQ(c.call(), c.expected) << c.name;
    }
}

// A handle that the checks refuse before it could reach the library.
void *const kAnyHandle = reinterpret_cast<void *>(0x1);

TEST_F(ZvlErrors, ArgumentChecksAnswerBeforeAnyWork)
{
    static char peer[] = "nodeB";
    static char empty[] = "";
    static char longPeer[66];
    std::memset(longPeer, 'p', 65);
    static char peer64[65];
    std::memset(peer64, 'p', 64);
    static char keyId[130];
    std::memset(keyId, 'K', 129);
    static char id[ZVL_KEY_ID_CAPACITY];
    static uint8_t data[64];
    static uint8_t out[256];
    static void *handle;
    static uint32_t len;
    auto with = [](uint32_t capacity) {
        len = capacity;
        return &len;
    };
    static ORG_INFO org;
    static APP_INFO app;
    static char url[256];
    auto init = [](const char *code, const char *key, const char *account, const char *pin,
                   const char *address, SpmType spm) {
        org = makeOrg(code, key);
        app = makeApp(account, pin);
        std::memset(url, 0, sizeof url);
        std::strncpy(url, address, sizeof url - 1);
        return Zvl_Init(&org, &app, url, spm);
    };
    const std::string url129 = "http://" + std::string(63, 'a') + "." + std::string(51, 'b') + ".com:80";
    ASSERT_EQ(url129.size(), 129u);

    runCases({
        {"init null org", [] { return Zvl_Init(nullptr, &app, url, 6); }, ZVL_ERR_PARAM},
        {"init null app", [] { return Zvl_Init(&org, nullptr, url, 6); }, ZVL_ERR_PARAM},
        {"init empty appID",
         [] {
             org = makeOrg();
             app = makeApp();
             app.appID[0] = '\0';
             return Zvl_Init(&org, &app, url, 6);
         },
         ZVL_ERR_PARAM},
        {"orgKey of 31", [&] { return init(kOrgCode, std::string(31, 'A').c_str(), "a", "", kQdnsUrl, 6); }, ZVL_ERR_PARAM},
        {"orgKey of 33", [&] { return init(kOrgCode, std::string(33, 'A').c_str(), "a", "", kQdnsUrl, 6); }, ZVL_ERR_PARAM},
        {"empty orgCode", [&] { return init("", kOrgKey, "a", "", kQdnsUrl, 6); }, ZVL_ERR_PARAM},
        {"orgCode 12a4", [&] { return init("12a4", kOrgKey, "a", "", kQdnsUrl, 6); }, ZVL_ERR_PARAM},
        {"empty account", [&] { return init(kOrgCode, kOrgKey, "", "", kQdnsUrl, 6); }, ZVL_ERR_PARAM},
        {"pin of 7 with USB key", [&] { return init(kOrgCode, kOrgKey, "a", "1234567", kQdnsUrl, 2); }, ZVL_ERR_PARAM},
        {"pin of 16 with USB key", [&] { return init(kOrgCode, kOrgKey, "a", "1234567890123456", kQdnsUrl, 2); }, ZVL_ERR_PARAM},
        {"empty url", [&] { return init(kOrgCode, kOrgKey, "a", "", "", 6); }, ZVL_ERR_PARAM},
        {"url of 129", [&] { return init(kOrgCode, kOrgKey, "a", "", url129.c_str(), 6); }, ZVL_ERR_PARAM},
        {"url without port", [&] { return init(kOrgCode, kOrgKey, "a", "", "http://host.example", 6); }, ZVL_ERR_PARAM},
        {"url null", [] { org = makeOrg(); app = makeApp(); return Zvl_Init(&org, &app, nullptr, 6); }, ZVL_ERR_PARAM},
        {"medium type 3", [&] { return init(kOrgCode, kOrgKey, "a", "", kQdnsUrl, 3); }, ZVL_ERR_SPM_TYPE},
        {"null callback", [] { return Zvl_SetDeviceWaitEvent(nullptr); }, ZVL_ERR_PARAM},

        {"create session null peer", [] { return Zvl_CreateSessionKey(nullptr, id, &handle); }, ZVL_ERR_PARAM},
        {"create session null key ID", [] { return Zvl_CreateSessionKey(peer, nullptr, &handle); }, ZVL_ERR_PARAM},
        {"create session empty peer", [] { return Zvl_CreateSessionKey(empty, id, &handle); }, ZVL_ERR_PARAM},
        {"create session peer of 65", [] { return Zvl_CreateSessionKey(longPeer, id, &handle); }, ZVL_ERR_PARAM},
        {"query session null", [] { return Zvl_QuerySessionKey(nullptr, &handle); }, ZVL_ERR_PARAM},
        {"query session empty", [] { return Zvl_QuerySessionKey(empty, &handle); }, ZVL_ERR_PARAM},
        {"query session 129", [] { return Zvl_QuerySessionKey(keyId, &handle); }, ZVL_ERR_PARAM},
        {"create group null", [] { return Zvl_CreateGroupKey(nullptr, 0, id, &handle); }, ZVL_ERR_PARAM},
        {"create group 65", [] { return Zvl_CreateGroupKey(longPeer, 0, id, &handle); }, ZVL_ERR_PARAM},
        {"create group mode 2", [] { return Zvl_CreateGroupKey(peer, 2, id, &handle); }, ZVL_ERR_PARAM},
        {"query group 129", [] { return Zvl_QueryGroupKey(keyId, &handle); }, ZVL_ERR_PARAM},
        {"mac null data", [&] { return Zvl_GenMacData(peer, nullptr, 4, out, with(144)); }, ZVL_ERR_PARAM},
        {"mac peer 65", [&] { return Zvl_GenMacData(longPeer, data, 4, out, with(144)); }, ZVL_ERR_PARAM},
        {"mac no data", [&] { return Zvl_GenMacData(peer, data, 0, out, with(144)); }, ZVL_ERR_PARAM},
        {"mac capacity 143", [&] { return Zvl_GenMacData(peer, data, 4, out, with(143)); }, ZVL_ERR_BUFFER_TOO_SMALL},
        {"verify null mac", [] { return Zvl_VerifyMacData(nullptr, 144, data, 4); }, ZVL_ERR_PARAM},
        {"session encrypt null key ID", [&] { return Zvl_SessionKeyEncrypt(peer, data, 16, out, with(32), nullptr); }, ZVL_ERR_PARAM},
        {"session encrypt peer 65", [&] { return Zvl_SessionKeyEncrypt(longPeer, data, 16, out, with(32), id); }, ZVL_ERR_PARAM},
        {"session encrypt capacity +15", [&] { return Zvl_SessionKeyEncrypt(peer64, data, 16, out, with(31), id); }, ZVL_ERR_BUFFER_TOO_SMALL},
        {"session decrypt key ID 129", [&] { return Zvl_SessionKeyDecrypt(keyId, data, 16, out, with(16)); }, ZVL_ERR_PARAM},
        {"session decrypt capacity short", [&] { char k[] = "SK1"; return Zvl_SessionKeyDecrypt(k, data, 16, out, with(15)); }, ZVL_ERR_BUFFER_TOO_SMALL},
        {"group encrypt null key ID", [&] { return Zvl_GroupKeyEncrypt(peer, data, 16, out, with(32), nullptr); }, ZVL_ERR_PARAM},
        {"group encrypt empty group", [&] { return Zvl_GroupKeyEncrypt(empty, data, 16, out, with(32), id); }, ZVL_ERR_PARAM},
        {"group encrypt capacity +15", [&] { return Zvl_GroupKeyEncrypt(peer, data, 16, out, with(31), id); }, ZVL_ERR_BUFFER_TOO_SMALL},
        {"group decrypt null plain", [&] { return Zvl_GroupKeyDecrypt(id, data, 16, nullptr, with(16)); }, ZVL_ERR_PARAM},
        {"encrypt null handle", [&] { return Zvl_Encrypt(nullptr, 0x11, data, 16, out, with(32)); }, ZVL_ERR_PARAM},
        {"encrypt mode 2", [&] { return Zvl_Encrypt(kAnyHandle, 2, data, 16, out, with(32)); }, ZVL_ERR_PARAM},
        {"encrypt mode 0x12", [&] { return Zvl_Encrypt(kAnyHandle, 0x12, data, 16, out, with(32)); }, ZVL_ERR_PARAM},
        {"encrypt capacity +15", [&] { return Zvl_Encrypt(kAnyHandle, 0x11, data, 16, out, with(31)); }, ZVL_ERR_BUFFER_TOO_SMALL},
        {"decrypt capacity short", [&] { return Zvl_Decrypt(kAnyHandle, 0x11, data, 32, out, with(31)); }, ZVL_ERR_BUFFER_TOO_SMALL},
        {"do-encrypt null mask", [&] { return Zvl_DoEncrypt(kAnyHandle, nullptr, 0x11, data, 16, out, with(32)); }, ZVL_ERR_PARAM},
        {"do-encrypt capacity +15", [&] { return Zvl_DoEncrypt(kAnyHandle, data, 0x11, data, 16, out, with(31)); }, ZVL_ERR_PARAM},
        {"do-decrypt capacity short", [&] { return Zvl_DoDecrypt(kAnyHandle, data, 0x11, data, 32, out, with(31)); }, ZVL_ERR_PARAM},
        {"do-decrypt mode 2", [&] { return Zvl_DoDecrypt(kAnyHandle, data, 2, data, 16, out, with(32)); }, ZVL_ERR_PARAM},
        {"location null", [] { return Zvl_GetSpmRegistLocation(nullptr); }, ZVL_ERR_PARAM},
        {"destroy null", [] { return Zvl_DestroyKey(nullptr); }, ZVL_ERR_PARAM},
    });
    EXPECT_EQ(SAF_StandinCallCount("SAF_Initialize"), 0u) << "no check reached the library";
}

TEST_F(ZvlErrors, BeforeInitKeyFunctionsAreRefusedAndDeInitSucceeds)
{
    static char peer[] = "nodeB";
    static char keyId[] = "SK00";
    static char id[ZVL_KEY_ID_CAPACITY];
    static uint8_t data[64], out[256];
    static void *handle;
    static uint32_t len;
    static LOCATION_INFO location;
    runCases({
        {"query session", [] { return Zvl_QuerySessionKey(keyId, &handle); }, ZVL_ERR_NOT_INIT},
        {"create session", [] { return Zvl_CreateSessionKey(peer, id, &handle); }, ZVL_ERR_NOT_INIT},
        {"create group", [] { return Zvl_CreateGroupKey(peer, 0, id, &handle); }, ZVL_ERR_NOT_INIT},
        {"encrypt", [] { len = 64; return Zvl_Encrypt(kAnyHandle, 0x11, data, 16, out, &len); }, ZVL_ERR_NOT_INIT},
        {"destroy", [] { return Zvl_DestroyKey(kAnyHandle); }, ZVL_ERR_NOT_INIT},
        {"location", [] { return Zvl_GetSpmRegistLocation(&location); }, ZVL_ERR_NOT_INIT},
        {"mac", [] { len = 144; return Zvl_GenMacData(peer, data, 4, out, &len); }, ZVL_ERR_NO_TOKEN},
        {"verify mac", [] { return Zvl_VerifyMacData(out, 144, data, 4); }, ZVL_ERR_NO_TOKEN},
        // Limits that pass their checks and reach the manager.
        {"key ID of 128", [] {
             char k[129];
             std::memset(k, 'K', 128);
             k[128] = '\0';
             return Zvl_QuerySessionKey(k, &handle);
         }, ZVL_ERR_NOT_INIT},
        {"peer of 64, capacity plaintext + 16", [] {
             char p[65];
             std::memset(p, 'p', 64);
             p[64] = '\0';
             len = 32;
             return Zvl_SessionKeyEncrypt(p, data, 16, out, &len, id);
         }, ZVL_ERR_NOT_INIT},
        {"deinit", [] { return Zvl_DeInit(); }, 0},
    });
}

TEST_F(ZvlErrors, SecurityLibraryFailuresReachTheCallerAsPublicCodes)
{
    static char peer[] = "nodeB";
    static char id[ZVL_KEY_ID_CAPACITY];
    static uint8_t data[64], out[256];
    static void *handle;
    static uint32_t len;
    struct LibraryCase {
        const char *function;
        int libraryCode;
        std::function<int()> call;
        int expected;
    };
    auto initialised = [](std::function<int()> call) {
        return [call] {
            if (initAs() != 0) {
                return -1;
            }
            return call();
        };
    };
    const std::vector<LibraryCase> cases = {
        {"SAF_Initialize", SAR_FILEERR, [] { return initAs(); }, 0x00A00004},
        {"SAF_PullKey", 0x0A00005A, [] { return initAs(); }, 0x00C00003},
        {"SAF_GetRandom", SAR_GENRANDERR, [] { return initAs(); }, 0x00B0FFFF},
        {"SAF_Authorization", 0x0A000059, [] { return initAs(); }, 0x00C00001},
        {"SAF_QcLogin", SAR_PIN_INCORRECT, [] { return initAs(); }, 0x00B00003},
        {"SAF_QcLogin", 0x0A000025, [] { return initAs(); }, 0x00B00004},
        {"SAF_QcLogin", 0x0A0000D3, [] { return initAs(); }, 0x0D000010},
        {"SAF_QcCreateSessionKey", 0x0A0000A2, initialised([] { return Zvl_CreateSessionKey(peer, id, &handle); }), 0x0D000014},
        {"SAF_QcQuerySessionKey", SAR_KEYNOTFOUNDERR, initialised([] { char k[] = "SK1"; return Zvl_QuerySessionKey(k, &handle); }), 0x00B0FFFF},
        {"SAF_QcCreateGroupKey", 0x0A000073, initialised([] { return Zvl_CreateGroupKey(peer, 0, id, &handle); }), 0x0D000017},
        {"SAF_QcQueryGroupKey", 0x0A0000CA, initialised([] { char k[] = "GK1"; return Zvl_QueryGroupKey(k, &handle); }), 0x0D000013},
        {"SAF_QcDecrypt", SAR_DECRYPTPADERR, initialised([] {
             char p[] = "nodeB";
             char k[ZVL_KEY_ID_CAPACITY];
             uint32_t c = 64;
             if (Zvl_SessionKeyEncrypt(p, data, 16, out, &c, k) != 0) return -2;
             len = 64;
             return Zvl_SessionKeyDecrypt(k, out, c, out + 64, &len);
         }), 0x00B0FFFF},
        {"SAF_GenMacData", 0x0A0000CE, initialised([] { len = 144; return Zvl_GenMacData(peer, data, 4, out, &len); }), 0x00D00002},
        {"SAF_VerifyMacData", 0x0A00005E, initialised([] { return Zvl_VerifyMacData(out, 144, data, 4); }), 0x0A000010},
        {"SAF_GetSPMSourceInfo", 0x0A000049, initialised([] { LOCATION_INFO l{}; return Zvl_GetSpmRegistLocation(&l); }), 0x00D00006},
        {"SAF_RegDevCallback", -1, [] { return Zvl_SetDeviceWaitEvent([](unsigned long, const char *) {}); }, 0x0D00FFFF},
    };
    for (const LibraryCase &c : cases) {
        SAF_StandinClearFaults();
        SAF_StandinSetFault(c.function, SAF_STANDIN_FAULT_CODE, c.libraryCode, 1);
        EXPECT_EQ(c.call(), c.expected) << c.function << " " << std::hex << c.libraryCode;
        Zvl_DeInit();
    }
}

TEST_F(ZvlErrors, AddressOfExactly128BytesIsAccepted)
{
    ORG_INFO org = makeOrg();
    APP_INFO app = makeApp();
    std::string url = "http://" + std::string(63, 'a') + "." + std::string(50, 'b') + ".com:80";
    ASSERT_EQ(url.size(), 128u);
    EXPECT_EQ(Zvl_Init(&org, &app, url.data(), ZVL_SPM_SCM), 0);
}

TEST_F(ZvlErrors, WrongOrganisationKeyIsRefusedByTheAuthorisation)
{
    // 32 characters that are no hexadecimal digits pass the checks; the platform refuses them.
    ORG_INFO org = makeOrg(kOrgCode, "ZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZZ");
    APP_INFO app = makeApp();
    char url[] = "http://127.0.0.1:8552";
    EXPECT_EQ(Zvl_Init(&org, &app, url, ZVL_SPM_SCM), 0x00C00001);
    ORG_INFO unknown = makeOrg("999", kOrgKey);
    EXPECT_EQ(Zvl_Init(&unknown, &app, url, ZVL_SPM_SCM), 0x00C00001);
    // A failed initialisation leaves nothing behind: the next one starts from the beginning.
    SAF_StandinResetCounts();
    EXPECT_EQ(initAs(), 0);
    EXPECT_EQ(SAF_StandinCallCount("SAF_Initialize"), 1u);
}

} // namespace
