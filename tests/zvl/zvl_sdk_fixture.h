// Fixture of the C-interface tests: the SDK over the stand-in security library, with a private
// key store, HOME and application identifier per test process.
#pragma once

#include "ZvlApi.h"
#include "zvl_build_config.h"

#include <PemkoSafStandin.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace zvltest {

// Organisation registered with the stand-in by the test environment.
inline constexpr const char *kOrgCode = "100000001";
inline constexpr const char *kOrgKey = "00112233445566778899AABBCCDDEEFF";
inline constexpr const char *kQdnsUrl = "http://127.0.0.1:8552";

// Per-process settings made by the test environment.
const std::string &appId();
const std::string &workDir();
std::string logFile();
std::string readLog();
// The SDK logs below one folder of the whole machine, /tmp/pemko-sdk, and only while that folder
// is this account's own: where another account made it first, this account's lines are lost, as
// those of any log that cannot be opened, and a test that reads them has nothing to read.
bool logRootIsAnothers();
#define ZVL_SKIP_WITHOUT_OWN_LOG()                                                                   \
    do {                                                                                             \
        if (::zvltest::logRootIsAnothers())                                                          \
            GTEST_SKIP() << "/tmp/pemko-sdk belongs to another account: the SDK writes no log here"; \
    } while (0)

ORG_INFO makeOrg(const char *code = kOrgCode, const char *key = kOrgKey);
APP_INFO makeApp(const char *account = "nodeA", const char *pin = "");

int initAs(const char *account = "nodeA", SpmType spm = ZVL_SPM_SCM, const char *pin = "");

class ZvlSdkTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A session key with the peer, encrypted once with the given mode to prove it works.
    void *createSessionKey(std::string &keyId, const char *peer = "nodeB");
};

// `text` as one word of a command line run through popen's shell, whatever it holds (a checkout's
// path may hold blanks and "&").
inline std::string shellWord(const std::string &text)
{
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'') {
            quoted += "'\\''";
        } else {
            quoted += c;
        }
    }
    return quoted + "'";
}

inline std::vector<uint8_t> bytes(size_t n, uint8_t seed = 1)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = static_cast<uint8_t>(seed + i * 13);
    }
    return v;
}

} // namespace zvltest
