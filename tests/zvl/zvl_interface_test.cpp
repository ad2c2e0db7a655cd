// The exported C interface end to end over the stand-in security library.
#include "zvl_sdk_fixture.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <thread>

using namespace zvltest;

namespace {

// The fixed vector of every bulk encryption; receiving nodes decrypt with it.
const uint8_t kFixedIv[16] = {0x7C, 0x0E, 0x9A, 0x51, 0xB3, 0xD8, 0x4F, 0x26,
                              0xA0, 0xE1, 0xC9, 0x5B, 0x7D, 0x3F, 0x62, 0x48};

TEST(ZvlLibrary, ExportsExactlyTheNineteenFunctionsAndLinksNoServerLibrary)
{
    const std::set<std::string> expected = {
        "Zvl_Init", "Zvl_DeInit", "Zvl_SetDeviceWaitEvent", "Zvl_CreateSessionKey",
        "Zvl_QuerySessionKey", "Zvl_CreateGroupKey", "Zvl_QueryGroupKey", "Zvl_GenMacData",
        "Zvl_VerifyMacData", "Zvl_SessionKeyEncrypt", "Zvl_SessionKeyDecrypt",
        "Zvl_GroupKeyEncrypt", "Zvl_GroupKeyDecrypt", "Zvl_Encrypt", "Zvl_Decrypt",
        "Zvl_DoEncrypt", "Zvl_DoDecrypt", "Zvl_GetSpmRegistLocation", "Zvl_DestroyKey"};
    std::set<std::string> exported;
    {
        const std::string cmd = "nm -D --defined-only " + zvltest::shellWord(ZVL_LIBRARY_PATH);
        std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
        ASSERT_TRUE(pipe);
        char line[512];
        while (fgets(line, sizeof line, pipe.get())) {
            char address[64], type[8], name[400];
            if (sscanf(line, "%63s %7s %399s", address, type, name) == 3) {
                exported.insert(name);
            }
        }
    }
    EXPECT_EQ(exported, expected);

    std::string dynamic;
    {
        const std::string cmd = "readelf -d " + zvltest::shellWord(ZVL_LIBRARY_PATH);
        std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(cmd.c_str(), "r"), pclose);
        ASSERT_TRUE(pipe);
        char line[512];
        while (fgets(line, sizeof line, pipe.get())) {
            dynamic += line;
        }
    }
    EXPECT_NE(dynamic.find("[libPemkoSafApi.so]"), std::string::npos);
    EXPECT_NE(dynamic.find("[libZvlApi.so]"), std::string::npos) << "its own shared-object name";
    EXPECT_EQ(dynamic.find("Qt"), std::string::npos);
    EXPECT_EQ(dynamic.find("kivs"), std::string::npos);
    EXPECT_NE(dynamic.find("$ORIGIN"), std::string::npos);
}

class ZvlInterface : public ZvlSdkTest {};

TEST_F(ZvlInterface, SessionKeyLifeFromInitToDeInit)
{
    ASSERT_EQ(initAs(), 0);

    LOCATION_INFO location;
    std::memset(&location, '#', sizeof location);
    ASSERT_EQ(Zvl_GetSpmRegistLocation(&location), 0);
    EXPECT_STREQ(location.kmsId, "KMS-LOCAL-01");
    EXPECT_STREQ(location.kmsName, "Local stand-in key management");
    EXPECT_STREQ(location.region, "local");
    EXPECT_EQ(location.kmsId[64], '#') << "bytes beyond the copied 64 stay as the caller left them";
    EXPECT_EQ(location.region[127], '#');

    std::string keyId;
    void *handle = createSessionKey(keyId);
    ASSERT_NE(handle, nullptr);
    ASSERT_FALSE(keyId.empty());
    auto plain = bytes(48);
    uint8_t cipher[80];
    uint32_t cipherLen = sizeof cipher;
    ASSERT_EQ(Zvl_Encrypt(handle, ZVL_MODE_CBC_PAD, plain.data(), 48, cipher, &cipherLen), 0);
    EXPECT_EQ(cipherLen, 64u);
    EXPECT_EQ(Zvl_DestroyKey(handle), 0);

    void *found = nullptr;
    ASSERT_EQ(Zvl_QuerySessionKey(keyId.data(), &found), 0);
    uint8_t back[80];
    uint32_t backLen = sizeof back;
    ASSERT_EQ(Zvl_Decrypt(found, ZVL_MODE_CBC_PAD, cipher, cipherLen, back, &backLen), 0);
    ASSERT_EQ(backLen, 48u);
    EXPECT_EQ(std::memcmp(back, plain.data(), 48), 0);
    EXPECT_EQ(Zvl_DestroyKey(found), 0);
    EXPECT_NE(Zvl_DestroyKey(found), 0) << "a released handle reaches the library again";

    EXPECT_EQ(Zvl_DeInit(), 0);
    void *after = nullptr;
    EXPECT_EQ(Zvl_QuerySessionKey(keyId.data(), &after), ZVL_ERR_NOT_INIT);
}

TEST_F(ZvlInterface, EveryModeRoundTripsAndTheVectorIsTheFixedOne)
{
    ASSERT_EQ(initAs(), 0);
    std::string keyId;
    void *handle = createSessionKey(keyId);
    for (int mode : {0x00, 0x01, 0x10, 0x11}) {
        auto plain = bytes(32, static_cast<uint8_t>(mode));
        uint8_t cipher[64];
        uint32_t cipherLen = sizeof cipher;
        ASSERT_EQ(Zvl_Encrypt(handle, mode, plain.data(), 32, cipher, &cipherLen), 0) << mode;
        EXPECT_EQ(cipherLen, (mode & 1) ? 48u : 32u) << mode;
        uint8_t back[64];
        uint32_t backLen = sizeof back;
        ASSERT_EQ(Zvl_Decrypt(handle, mode, cipher, cipherLen, back, &backLen), 0) << mode;
        ASSERT_EQ(backLen, 32u);
        EXPECT_EQ(std::memcmp(back, plain.data(), 32), 0) << mode;
    }
    // The first CBC block is the ECB encryption of the plaintext XOR the fixed vector.
    auto block = bytes(16, 7);
    uint8_t masked[16];
    for (int i = 0; i < 16; ++i) {
        masked[i] = block[i] ^ kFixedIv[i];
    }
    uint8_t cbc[32], ecb[32];
    uint32_t cbcLen = sizeof cbc, ecbLen = sizeof ecb;
    ASSERT_EQ(Zvl_Encrypt(handle, ZVL_MODE_CBC_NOPAD, block.data(), 16, cbc, &cbcLen), 0);
    ASSERT_EQ(Zvl_Encrypt(handle, ZVL_MODE_ECB_NOPAD, masked, 16, ecb, &ecbLen), 0);
    EXPECT_EQ(std::memcmp(cbc, ecb, 16), 0);

    // Without padding a plaintext must be whole blocks; with padding any length goes.
    auto twenty = bytes(20);
    for (int mode : {0x00, 0x10, 0x01, 0x11}) {
        uint8_t out[64];
        uint32_t outLen = sizeof out;
        EXPECT_EQ(Zvl_Encrypt(handle, mode, twenty.data(), 20, out, &outLen),
                  (mode & 1) ? 0 : ZVL_ERR_PARAM)
            << mode;
    }
    Zvl_DestroyKey(handle);
}

TEST_F(ZvlInterface, ObfuscatedEncryptionNeedsTheSameObfuscationKey)
{
    ASSERT_EQ(initAs(), 0);
    std::string keyId;
    void *handle = createSessionKey(keyId);
    auto mask = bytes(16, 99);
    auto other = bytes(16, 98);
    auto plain = bytes(40);
    uint8_t cipher[64];
    uint32_t cipherLen = sizeof cipher;
    ASSERT_EQ(Zvl_DoEncrypt(handle, mask.data(), 0x11, plain.data(), 40, cipher, &cipherLen), 0);
    uint8_t back[64];
    uint32_t backLen = sizeof back;
    ASSERT_EQ(Zvl_DoDecrypt(handle, mask.data(), 0x11, cipher, cipherLen, back, &backLen), 0);
    ASSERT_EQ(backLen, 40u);
    EXPECT_EQ(std::memcmp(back, plain.data(), 40), 0);
    backLen = sizeof back;
    const int wrong = Zvl_DoDecrypt(handle, other.data(), 0x11, cipher, cipherLen, back, &backLen);
    EXPECT_TRUE(wrong != 0 || backLen != 40 || std::memcmp(back, plain.data(), 40) != 0);
    Zvl_DestroyKey(handle);
}

TEST_F(ZvlInterface, OneCallFormsAsTheServerUsesThem)
{
    ASSERT_EQ(initAs(), 0);
    // The server's buffers, each with guard bytes around it.
    struct Guarded {
        uint8_t front[16];
        uint8_t data[4096];
        uint8_t back[16];
    };
    auto guard = std::make_unique<Guarded>();
    std::memset(guard.get(), 0xA5, sizeof(Guarded));
    auto plainGuard = std::make_unique<Guarded>();
    std::memset(plainGuard.get(), 0x5A, sizeof(Guarded));
    char peer[64] = "nodeB";
    char keyId[256];
    std::memset(keyId, 0xCC, sizeof keyId);
    auto contentKey = bytes(48, 3);

    uint32_t cipherLen = 4096;
    ASSERT_EQ(Zvl_SessionKeyEncrypt(peer, contentKey.data(), 48, guard->data, &cipherLen, keyId), 0);
    EXPECT_EQ(cipherLen, 64u);
    const void *nul = std::memchr(keyId, 0, 129);
    ASSERT_NE(nul, nullptr) << "a key ID of at most 128 bytes with its terminator";
    for (uint8_t b : guard->front) {
        EXPECT_EQ(b, 0xA5);
    }
    for (uint8_t b : guard->back) {
        EXPECT_EQ(b, 0xA5);
    }
    EXPECT_EQ(guard->data[64], 0xA5) << "nothing written past the ciphertext";

    uint32_t plainLen = 4096;
    ASSERT_EQ(Zvl_SessionKeyDecrypt(keyId, guard->data, cipherLen, plainGuard->data, &plainLen), 0);
    ASSERT_EQ(plainLen, 48u);
    EXPECT_EQ(std::memcmp(plainGuard->data, contentKey.data(), 48), 0);
    for (uint8_t b : plainGuard->back) {
        EXPECT_EQ(b, 0x5A);
    }
    // The one-call forms release their temporary handles themselves.
    EXPECT_EQ(SAF_StandinCallCount("SAF_QcDestoryKey"), 2u);

    char group[] = "group-7";
    char groupKeyId[ZVL_KEY_ID_CAPACITY] = {};
    uint8_t groupCipher[64];
    uint32_t groupCipherLen = sizeof groupCipher;
    ASSERT_EQ(Zvl_GroupKeyEncrypt(group, contentKey.data(), 48, groupCipher, &groupCipherLen,
                                  groupKeyId),
              0);
    uint8_t groupPlain[64];
    uint32_t groupPlainLen = sizeof groupPlain;
    ASSERT_EQ(Zvl_GroupKeyDecrypt(groupKeyId, groupCipher, groupCipherLen, groupPlain,
                                  &groupPlainLen),
              0);
    EXPECT_EQ(groupPlainLen, 48u);
    EXPECT_EQ(std::memcmp(groupPlain, contentKey.data(), 48), 0);
    groupPlainLen = sizeof groupPlain;
    EXPECT_NE(Zvl_SessionKeyDecrypt(groupKeyId, groupCipher, groupCipherLen, groupPlain,
                                    &groupPlainLen),
              0)
        << "a group key is not a session key";
}

TEST_F(ZvlInterface, GroupKeysByHandle)
{
    ASSERT_EQ(initAs(), 0);
    char group[] = "g1";
    char keyId[ZVL_KEY_ID_CAPACITY] = {};
    void *handle = nullptr;
    ASSERT_EQ(Zvl_CreateGroupKey(group, 1, keyId, &handle), 0);
    void *again = nullptr;
    ASSERT_EQ(Zvl_QueryGroupKey(keyId, &again), 0);
    auto plain = bytes(16);
    uint8_t c1[32], c2[32];
    uint32_t l1 = sizeof c1, l2 = sizeof c2;
    ASSERT_EQ(Zvl_Encrypt(handle, 0x00, plain.data(), 16, c1, &l1), 0);
    ASSERT_EQ(Zvl_Encrypt(again, 0x00, plain.data(), 16, c2, &l2), 0);
    EXPECT_EQ(std::memcmp(c1, c2, 16), 0);
    Zvl_DestroyKey(handle);
    Zvl_DestroyKey(again);
}

TEST_F(ZvlInterface, MacDataIsMadeAndChecked)
{
    ASSERT_EQ(initAs(), 0);
    char peer[] = "nodeB";
    auto data = bytes(100);
    uint8_t mac[200];
    uint32_t macLen = 144;
    ASSERT_EQ(Zvl_GenMacData(peer, data.data(), 100, mac, &macLen), 0);
    EXPECT_EQ(macLen, 144u);
    EXPECT_EQ(Zvl_VerifyMacData(mac, macLen, data.data(), 100), 0);
    data[5] ^= 1;
    EXPECT_EQ(Zvl_VerifyMacData(mac, macLen, data.data(), 100), 0x00B0FFFF);
    macLen = 143;
    EXPECT_EQ(Zvl_GenMacData(peer, data.data(), 100, mac, &macLen), ZVL_ERR_BUFFER_TOO_SMALL);
}

TEST_F(ZvlInterface, SecondInitLogsInAgainWithoutInitialisingTheLibraryTwice)
{
    ZVL_SKIP_WITHOUT_OWN_LOG();
    ASSERT_EQ(initAs(), 0);
    ASSERT_EQ(initAs(), 0);
    EXPECT_EQ(SAF_StandinCallCount("SAF_Initialize"), 1u);
    EXPECT_EQ(SAF_StandinCallCount("SAF_QcLogin"), 2u);
    EXPECT_NE(readLog().find("无需再次设置本地盾,返回成功"), std::string::npos);
    std::string keyId;
    Zvl_DestroyKey(createSessionKey(keyId));
    ASSERT_EQ(Zvl_DeInit(), 0);
    ASSERT_EQ(initAs(), 0);
    EXPECT_EQ(SAF_StandinCallCount("SAF_Initialize"), 2u) << "after DeInit the library is set up again";
}

TEST_F(ZvlInterface, RefusedFinalisationStillLetsTheNextInitTolerateAnInitialisedLibrary)
{
    ZVL_SKIP_WITHOUT_OWN_LOG();
    ASSERT_EQ(initAs(), 0);
    SAF_StandinSetFault("SAF_Finalize", SAF_STANDIN_FAULT_CODE, SAR_FAIL, 1);
    ASSERT_EQ(Zvl_DeInit(), 0);
    // The library stayed initialised; its 0x0A000061 is tolerated.
    ASSERT_EQ(initAs(), 0);
    EXPECT_EQ(SAF_StandinCallCount("SAF_Initialize"), 2u);
    EXPECT_NE(readLog().find("初始化SAF失败 ret:" + std::to_string(0x0A000061)), std::string::npos);
}

TEST_F(ZvlInterface, MediumTypesAndTheDefaultAdministratorPin)
{
    ZVL_SKIP_WITHOUT_OWN_LOG();
    // A USB key with the user's own PIN: no key pull.
    APP_INFO app = makeApp("nodeA", "12345678");
    ORG_INFO org = makeOrg();
    char url[] = "http://127.0.0.1:8552";
    ASSERT_EQ(Zvl_Init(&org, &app, url, ZVL_SPM_UKEY), 0);
    EXPECT_EQ(SAF_StandinCallCount("SAF_PullKey"), 0u);
    EXPECT_STREQ(app.pin, "12345678");
    ASSERT_EQ(Zvl_DeInit(), 0);

    // An empty PIN becomes the default; the SCM medium always uses it.
    APP_INFO empty = makeApp("nodeA", "");
    ASSERT_EQ(Zvl_Init(&org, &empty, url, ZVL_SPM_UKEY), 0);
    EXPECT_EQ(std::string(empty.pin), ZVL_DEFAULT_ADMIN_PIN);
    ASSERT_EQ(Zvl_DeInit(), 0);
    APP_INFO scm = makeApp("nodeA", "user-pin-16chars");
    ASSERT_EQ(Zvl_Init(&org, &scm, url, ZVL_SPM_SCM), 0);
    EXPECT_EQ(std::string(scm.pin), ZVL_DEFAULT_ADMIN_PIN);
    EXPECT_EQ(SAF_StandinCallCount("SAF_PullKey"), 1u);

    const std::string log = readLog();
    EXPECT_NE(log.find("使用默认pin"), std::string::npos);
    EXPECT_EQ(log.find(ZVL_DEFAULT_ADMIN_PIN), std::string::npos) << "the PIN is never logged";
    EXPECT_EQ(log.find("12345678"), std::string::npos);
}

TEST_F(ZvlInterface, AdministratorPinFromTheEnvironment)
{
    ZVL_SKIP_WITHOUT_OWN_LOG();
    setenv("ZVL_ADMIN_PIN", "Env-Pin-0042", 1);
    setenv("PEMKO_SAF_ADMIN_PIN", "Env-Pin-0042", 1);
    APP_INFO app = makeApp();
    ORG_INFO org = makeOrg();
    char url[] = "http://127.0.0.1:8552";
    const int withBoth = Zvl_Init(&org, &app, url, ZVL_SPM_SCM);
    const std::string pin = app.pin;
    Zvl_DeInit();
    unsetenv("ZVL_ADMIN_PIN");
    // The medium now expects another PIN than the SDK's build default.
    APP_INFO stale = makeApp();
    const int withDefault = Zvl_Init(&org, &stale, url, ZVL_SPM_SCM);
    unsetenv("PEMKO_SAF_ADMIN_PIN");
    EXPECT_EQ(withBoth, 0);
    EXPECT_EQ(pin, "Env-Pin-0042");
    EXPECT_EQ(withDefault, 0x00B00003) << "PIN incorrect";
    EXPECT_EQ(readLog().find("Env-Pin-0042"), std::string::npos);
}

TEST_F(ZvlInterface, TokenWithSixHundredLeftIsRenewedAndTheRenewalLogsNoTokenData)
{
    ZVL_SKIP_WITHOUT_OWN_LOG();
    ASSERT_EQ(initAs(), 0);
    ASSERT_EQ(SAF_StandinCallCount("SAF_QcLogin"), 1u);
    std::string keyId;
    SAF_StandinSetTokenRemaining(601);
    Zvl_DestroyKey(createSessionKey(keyId));
    EXPECT_EQ(SAF_StandinCallCount("SAF_QcLogin"), 1u);
    SAF_StandinSetTokenRemaining(600);
    Zvl_DestroyKey(createSessionKey(keyId));
    EXPECT_EQ(SAF_StandinCallCount("SAF_QcLogin"), 2u);
    EXPECT_EQ(SAF_StandinCallCount("SAF_QcLogout"), 0u) << "a token that ran low is not logged out";

    const std::string log = readLog();
    EXPECT_NE(log.find("重新入网刷新token"), std::string::npos);
    EXPECT_EQ(log.find("token数据"), std::string::npos);
}

TEST_F(ZvlInterface, PlatformAskingForANewLoginIsAnsweredAndTheNextCallWorks)
{
    ASSERT_EQ(initAs(), 0);
    SAF_StandinSetFault("SAF_QcCreateSessionKey", SAF_STANDIN_FAULT_CODE, SAR_QC_TOKEN_EXPIRED, 1);
    char peer[] = "nodeB";
    char keyId[ZVL_KEY_ID_CAPACITY];
    void *handle = nullptr;
    EXPECT_EQ(Zvl_CreateSessionKey(peer, keyId, &handle), ZVL_ERR_RELOGIN);
    EXPECT_EQ(SAF_StandinCallCount("SAF_QcLogin"), 2u);
    EXPECT_EQ(SAF_StandinCallCount("SAF_QcCreateSessionKey"), 1u) << "the call is not repeated";
    EXPECT_EQ(Zvl_CreateSessionKey(peer, keyId, &handle), 0);
    Zvl_DestroyKey(handle);
}

TEST_F(ZvlInterface, FailedEncryptionInTheOneCallFormStillReleasesTheKey)
{
    ASSERT_EQ(initAs(), 0);
    SAF_StandinSetFault("SAF_QcEncrypt", SAF_STANDIN_FAULT_CODE, 0x0A000014, 1);
    char peer[] = "nodeB";
    char keyId[ZVL_KEY_ID_CAPACITY];
    auto plain = bytes(48);
    uint8_t cipher[64];
    uint32_t cipherLen = sizeof cipher;
    EXPECT_EQ(Zvl_SessionKeyEncrypt(peer, plain.data(), 48, cipher, &cipherLen, keyId), 0x0D00FFFF);
    EXPECT_EQ(SAF_StandinCallCount("SAF_QcDestoryKey"), 1u);
}

TEST_F(ZvlInterface, BulkCallsDoNotHoldTheLibraryLock)
{
    ASSERT_EQ(initAs(), 0);
    std::string keyId;
    void *handle = createSessionKey(keyId);
    SAF_StandinResetCounts();
    SAF_StandinSetFault("SAF_QcEncrypt", SAF_STANDIN_FAULT_HANG, 30000, 1);
    std::atomic<bool> done{false};
    std::thread bulk([&] {
        auto plain = bytes(32);
        uint8_t cipher[64];
        uint32_t cipherLen = sizeof cipher;
        EXPECT_EQ(Zvl_Encrypt(handle, 0x11, plain.data(), 32, cipher, &cipherLen), 0);
        done = true;
    });
    while (SAF_StandinCallCount("SAF_QcEncrypt") == 0) {
        std::this_thread::yield();
    }
    std::string other;
    void *second = createSessionKey(other);
    EXPECT_NE(second, nullptr);
    EXPECT_FALSE(done) << "the key was made while the encryption still ran";
    SAF_StandinReleaseHangs();
    bulk.join();
    EXPECT_TRUE(done);
    Zvl_DestroyKey(second);
    Zvl_DestroyKey(handle);
}

TEST_F(ZvlInterface, LengthsBeyondTheCapacityAreNeverHandedOn)
{
    ASSERT_EQ(initAs(), 0);
    std::string keyId;
    void *handle = createSessionKey(keyId);
    auto plain = bytes(32);
    uint8_t cipher[48 + 8];
    std::memset(cipher, 0xEE, sizeof cipher);
    uint32_t cipherLen = 48;
    SAF_StandinSetFault("SAF_QcEncrypt", SAF_STANDIN_FAULT_LENGTH, 100, 1);
    EXPECT_EQ(Zvl_Encrypt(handle, 0x11, plain.data(), 32, cipher, &cipherLen),
              ZVL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(cipherLen, 0u);
    for (int i = 48; i < 56; ++i) {
        EXPECT_EQ(cipher[i], 0xEE);
    }

    SAF_StandinSetFault("SAF_GenMacData", SAF_STANDIN_FAULT_LENGTH, 1, 1);
    char peer[] = "nodeB";
    uint8_t mac[144];
    uint32_t macLen = sizeof mac;
    EXPECT_EQ(Zvl_GenMacData(peer, plain.data(), 32, mac, &macLen), ZVL_ERR_BUFFER_TOO_SMALL);
    EXPECT_EQ(macLen, 0u);

    SAF_StandinResetCounts();
    SAF_StandinSetFault("SAF_QcCreateSessionKey", SAF_STANDIN_FAULT_LENGTH, 1, 1);
    char id[ZVL_KEY_ID_CAPACITY];
    void *unterminated = nullptr;
    EXPECT_EQ(Zvl_CreateSessionKey(peer, id, &unterminated), ZVL_ERR_PARAM);
    EXPECT_EQ(unterminated, nullptr);
    EXPECT_EQ(SAF_StandinCallCount("SAF_QcDestoryKey"), 1u) << "the orphaned key is released";
    Zvl_DestroyKey(handle);
    ASSERT_EQ(Zvl_DeInit(), 0);

    SAF_StandinSetFault("SAF_GetRandom", SAF_STANDIN_FAULT_LENGTH, 1, 1);
    EXPECT_EQ(initAs(), ZVL_ERR_BUFFER_TOO_SMALL);
}

TEST_F(ZvlInterface, LogDirectoryIsOwnerOnlyAndHoldsTheVersionLineOfAFailedInit)
{
    ZVL_SKIP_WITHOUT_OWN_LOG();
    ORG_INFO org = makeOrg(kOrgCode, "short");
    APP_INFO app = makeApp();
    char url[] = "http://127.0.0.1:8552";
    ASSERT_EQ(Zvl_Init(&org, &app, url, ZVL_SPM_SCM), ZVL_ERR_PARAM);
    const std::string log = readLog();
    EXPECT_NE(log.find("版本号:V2.3.0"), std::string::npos);
    EXPECT_NE(log.find("机构密钥长度不正确，规定长度为:32,使用长度:5"), std::string::npos);
    EXPECT_NE(log.find("[ERROR]"), std::string::npos);
    for (const std::string &dir : {std::string("/tmp/pemko-sdk/") + appId(),
                                  std::string("/tmp/pemko-sdk/") + appId() + "/logs"}) {
        struct stat st {};
        ASSERT_EQ(lstat(dir.c_str(), &st), 0) << dir;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
    }
}

TEST_F(ZvlInterface, LogDirectoryThatIsALinkOrSomeoneElsesIsNotUsed)
{
    ZVL_SKIP_WITHOUT_OWN_LOG();
    // An application identifier of its own, so the directory of the other tests stays untouched.
    const std::string otherApp = appId() + "x";
    const std::string appDir = "/tmp/pemko-sdk/" + otherApp;
    const std::string otherLog = appDir + "/logs/pemko_zv_sdk.log";
    const std::string decoy = workDir() + "/decoy";
    std::filesystem::create_directories(decoy + "/logs");
    std::filesystem::remove_all(appDir);
    std::filesystem::create_directory_symlink(decoy, appDir);
    ORG_INFO org = makeOrg(kOrgCode, "short");
    APP_INFO app = makeApp();
    std::memset(app.appID, 0, sizeof app.appID);
    std::memcpy(app.appID, otherApp.data(), otherApp.size());
    char url[] = "http://127.0.0.1:8552";
    EXPECT_EQ(Zvl_Init(&org, &app, url, ZVL_SPM_SCM), ZVL_ERR_PARAM);
    EXPECT_FALSE(std::filesystem::exists(decoy + "/logs/pemko_zv_sdk.log"));
    std::filesystem::remove(appDir);

    if (geteuid() == 0) {
        // Only root can give the directory to another user.
        std::filesystem::create_directories(appDir + "/logs");
        ASSERT_EQ(chown(appDir.c_str(), 65534, 65534), 0);
        EXPECT_EQ(Zvl_Init(&org, &app, url, ZVL_SPM_SCM), ZVL_ERR_PARAM);
        EXPECT_FALSE(std::filesystem::exists(otherLog));
        std::filesystem::remove_all(appDir);
    }

    // The application's own directory is used again by the next initialisation.
    APP_INFO own = makeApp();
    EXPECT_EQ(Zvl_Init(&org, &own, url, ZVL_SPM_SCM), ZVL_ERR_PARAM);
    EXPECT_NE(readLog().find("机构密钥长度不正确"), std::string::npos);
}

TEST_F(ZvlInterface, LogFileRemovedUnderTheProcessIsOpenedAfresh)
{
    ZVL_SKIP_WITHOUT_OWN_LOG();
    ASSERT_EQ(initAs(), 0);
    ASSERT_EQ(Zvl_DeInit(), 0);
    std::filesystem::remove_all("/tmp/pemko-sdk/" + appId());
    ASSERT_EQ(initAs(), 0);
    EXPECT_NE(readLog().find("初始化成功"), std::string::npos);
}

} // namespace
