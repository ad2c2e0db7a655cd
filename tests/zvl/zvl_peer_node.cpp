// A second local node for the key-store tests: initialises the SDK as one account in a process of
// its own and wraps or unwraps through the shared key store of the security library.
//
//   zvl_peer_node <orgCode> <orgKey> <appID> <account> wrap <peer> <count>
//       prints one line "<keyId> <cipherHex>" per wrap of the plaintext "content key <i>"
//   zvl_peer_node <orgCode> <orgKey> <appID> <account> unwrap <keyId> <cipherHex> [...]
//       prints one line per pair: the plaintext, or "error 0x<code>"
#include "ZvlApi.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string toHex(const uint8_t *data, size_t n)
{
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(digits[data[i] >> 4]);
        s.push_back(digits[data[i] & 15]);
    }
    return s;
}

std::vector<uint8_t> fromHex(const std::string &s)
{
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
        out.push_back(static_cast<uint8_t>(std::strtoul(s.substr(i, 2).c_str(), nullptr, 16)));
    }
    return out;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 7) {
        std::fprintf(stderr, "usage: see the source\n");
        return 2;
    }
    ORG_INFO org{};
    APP_INFO app{};
    std::strncpy(org.orgCode, argv[1], sizeof org.orgCode - 1);
    std::strncpy(org.orgKey, argv[2], sizeof org.orgKey - 1);
    std::strncpy(app.appID, argv[3], sizeof app.appID - 1);
    std::strncpy(app.account, argv[4], sizeof app.account - 1);
    std::strncpy(app.authCode, "peer-node", sizeof app.authCode - 1);
    char url[] = "http://127.0.0.1:8552";
    if (int rc = Zvl_Init(&org, &app, url, ZVL_SPM_SCM)) {
        std::printf("init 0x%08x\n", static_cast<unsigned>(rc));
        return 1;
    }
    const std::string command = argv[5];
    int status = 0;
    if (command == "wrap" && argc == 8) {
        const int count = std::atoi(argv[7]);
        for (int i = 0; i < count; ++i) {
            std::string plain = "content key " + std::to_string(i);
            uint8_t cipher[256];
            uint32_t cipherLen = sizeof cipher;
            char keyId[256] = {};
            const int rc = Zvl_SessionKeyEncrypt(argv[6], reinterpret_cast<uint8_t *>(plain.data()),
                                                 static_cast<uint32_t>(plain.size()), cipher,
                                                 &cipherLen, keyId);
            if (rc != 0) {
                std::printf("error 0x%08x\n", static_cast<unsigned>(rc));
                status = 1;
                continue;
            }
            std::printf("%s %s\n", keyId, toHex(cipher, cipherLen).c_str());
        }
    } else if (command == "unwrap") {
        for (int i = 6; i + 1 < argc; i += 2) {
            std::vector<uint8_t> cipher = fromHex(argv[i + 1]);
            uint8_t plain[256];
            uint32_t plainLen = sizeof plain;
            const int rc = Zvl_SessionKeyDecrypt(argv[i], cipher.data(),
                                                 static_cast<uint32_t>(cipher.size()), plain,
                                                 &plainLen);
            if (rc != 0) {
                std::printf("error 0x%08x\n", static_cast<unsigned>(rc));
                status = 1;
                continue;
            }
            std::printf("%s\n", std::string(reinterpret_cast<char *>(plain), plainLen).c_str());
        }
    } else {
        status = 2;
    }
    Zvl_DeInit();
    return status;
}
