#include "zvl_sdk_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace zvltest {

namespace {

std::string g_appId;
std::string g_workDir;

class Environment : public ::testing::Environment {
public:
    void SetUp() override
    {
        char dir[] = "/tmp/zvl_sdk_test_XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        g_workDir = dir;
        // The process number keeps test programs that run at the same time apart.
        g_appId = "zvltest" + std::to_string(getpid());
        std::filesystem::create_directories(g_workDir + "/home");
        setenv("HOME", (g_workDir + "/home").c_str(), 1);
        setenv("PEMKO_SAF_STORE_DIR", (g_workDir + "/store").c_str(), 1);
        setenv("PEMKO_SAF_ORGS", (std::string(kOrgCode) + ":" + kOrgKey).c_str(), 1);
        // Settings inherited from the calling shell would otherwise reach the library and change
        // results.
        for (const char *name : {"ZVL_ADMIN_PIN", "PEMKO_SAF_ADMIN_PIN", "PEMKO_SAF_USER_PIN",
                                 "PEMKO_SAF_TOKEN_VALIDITY", "PEMKO_SAF_DEV_SN"}) {
            unsetenv(name);
        }
    }
    void TearDown() override
    {
        // The SDK is shut down before its files go. The error codes are ignored, so a failed
        // removal doesn't fail the run.
        Zvl_DeInit();
        std::error_code ec;
        std::filesystem::remove_all(g_workDir, ec);
        std::filesystem::remove_all("/tmp/pemko-sdk/" + g_appId, ec);
    }
};

} // namespace

const std::string &appId() { return g_appId; }
const std::string &workDir() { return g_workDir; }

std::string logFile() { return "/tmp/pemko-sdk/" + g_appId + "/logs/pemko_zv_sdk.log"; }

bool logRootIsAnothers()
{
    struct stat st {};
    // lstat makes a symbolic link count as another's, whoever owns the target. A missing folder
    // gives false.
    return ::lstat("/tmp/pemko-sdk", &st) == 0 && (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid());
}

std::string readLog()
{
    // A log that can't be opened reads as an empty string.
    std::ifstream in(logFile());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

ORG_INFO makeOrg(const char *code, const char *key)
{
    ORG_INFO org{};
    // The zeroed structure and the spared last byte keep a cut value terminated.
    std::strncpy(org.orgCode, code, sizeof org.orgCode - 1);
    std::strncpy(org.orgKey, key, sizeof org.orgKey - 1);
    return org;
}

APP_INFO makeApp(const char *account, const char *pin)
{
    APP_INFO app{};
    std::strncpy(app.account, account, sizeof app.account - 1);
    std::strncpy(app.appID, g_appId.c_str(), sizeof app.appID - 1);
    std::memcpy(app.pin, pin, strnlen(pin, sizeof app.pin)); // may fill the field, as callers do
    std::strncpy(app.authCode, "auth-code-of-the-test", sizeof app.authCode - 1);
    return app;
}

int initAs(const char *account, SpmType spm, const char *pin)
{
    ORG_INFO org = makeOrg();
    APP_INFO app = makeApp(account, pin);
    char url[256];
    std::strncpy(url, kQdnsUrl, sizeof url);
    return Zvl_Init(&org, &app, url, spm);
}

void ZvlSdkTest::SetUp()
{
    SAF_StandinClearFaults();
    SAF_StandinResetCounts();
}

void ZvlSdkTest::TearDown()
{
    SAF_StandinClearFaults();
    // Hanging calls are released before the SDK is shut down.
    SAF_StandinReleaseHangs();
    EXPECT_EQ(Zvl_DeInit(), 0);
}

void *ZvlSdkTest::createSessionKey(std::string &keyId, const char *peer)
{
    char id[ZVL_KEY_ID_CAPACITY] = {};
    void *handle = nullptr;
    char peerBuf[65] = {};
    std::strncpy(peerBuf, peer, 64);
    EXPECT_EQ(Zvl_CreateSessionKey(peerBuf, id, &handle), 0);
    keyId = id;
    return handle;
}

} // namespace zvltest

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new zvltest::Environment);
    return RUN_ALL_TESTS();
}
