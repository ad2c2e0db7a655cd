// A stand-in key-service SDK for the tests of the server's key-service client. It exports the
// four functions the server uses; KIVS_FAKE_ZVL_MODE, read at every call, picks a misbehaviour:
//   (empty)               works: key ID "fake-key-1", cipher = 16 bytes of 0x5A then the plain
//                         text with every byte XOR 0x5C
//   overflow-cipher       encrypts, then writes one byte past the cipher capacity
//   zero-length           returns 0 with cipher length 0
//   unterminated-key-id   fills the whole 256-character key-ID buffer without a zero byte
//   blank-key-id          key ID of spaces only
//   short-plain           decryption returns 0 with 32 plain bytes
//   overflow-plain        decrypts, then writes one byte before the plain buffer
//   init-fail             Zvl_Init returns 0x00A00006
//   init-hang             Zvl_Init blocks for 5 seconds first
//   encrypt-hang          Zvl_SessionKeyEncrypt blocks for 5 seconds first
#include <ZvlApi.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

std::string mode()
{
    const char *m = std::getenv("KIVS_FAKE_ZVL_MODE");
    return m ? m : "";
}

void hang()
{
    std::this_thread::sleep_for(std::chrono::seconds(5));
}

} // namespace

FAKE_EXPORT int Zvl_Init(ORG_INFO *org, APP_INFO *app, char *url, SpmType spm)
{
    if (mode() == "init-hang")
        hang();
    if (mode() == "init-fail" || !org || !app || !url || spm != 6)
        return 0x00A00006;
    return 0;
}

FAKE_EXPORT int Zvl_DeInit(void)
{
    return 0;
}

FAKE_EXPORT int Zvl_SessionKeyEncrypt(char *peerAccount, uint8_t *plain, uint32_t plainLen, uint8_t *cipher,
                                      uint32_t *cipherLen, char *keyId)
{
    const std::string m = mode();
    if (m == "encrypt-hang")
        hang();
    if (!peerAccount || !plain || !cipher || !cipherLen || !keyId || *cipherLen < plainLen + 16)
        return 0x00A00006;
    const uint32_t capacity = *cipherLen;
    std::memset(cipher, 0x5A, 16);
    for (uint32_t i = 0; i < plainLen; ++i)
        cipher[16 + i] = plain[i] ^ 0x5C;
    *cipherLen = plainLen + 16;
    std::strcpy(keyId, "fake-key-1");
    if (m == "overflow-cipher")
        cipher[capacity] = 0x01;
    if (m == "zero-length")
        *cipherLen = 0;
    if (m == "unterminated-key-id")
        std::memset(keyId, 'K', 256);
    if (m == "blank-key-id")
        std::strcpy(keyId, "   ");
    return 0;
}

FAKE_EXPORT int Zvl_SessionKeyDecrypt(char *keyId, uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                                      uint32_t *plainLen)
{
    const std::string m = mode();
    if (!keyId || !cipher || !plain || !plainLen || cipherLen < 16 || *plainLen < cipherLen)
        return 0x00A00006;
    for (uint32_t i = 16; i < cipherLen; ++i)
        plain[i - 16] = cipher[i] ^ 0x5C;
    *plainLen = cipherLen - 16;
    if (m == "short-plain")
        *plainLen = 32;
    if (m == "overflow-plain")
        plain[-1] = 0x01;
    return 0;
}
