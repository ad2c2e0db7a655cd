#include "Crypto/CryptoUtil.h"

#include "Crypto/SM3.h"
#include "Crypto/SM4.h"
#include "Crypto/md5.h"
#include "Utility/Utility.h"

#include <cstring>
#include <strings.h>

int SM4Encrypt(unsigned char *key, int, unsigned char *input, int length, unsigned char *output,
               bool padding)
{
    if (!key || !input || !output || length <= 0) {
        return -1;
    }
    return GM::sm4_ecb(key, 0, 1, static_cast<unsigned>(length), input, output, padding ? 1 : 0);
}

int SM4Decrypt(unsigned char *key, int, unsigned char *input, int length, unsigned char *output,
               bool padding)
{
    if (!key || !input || !output || length <= 0) {
        return -1;
    }
    return GM::sm4_ecb(key, 1, 1, static_cast<unsigned>(length), input, output, padding ? 1 : 0);
}

int SM3Hash(const unsigned char *data, int length, unsigned char *output, int &wanted)
{
    if (!data || length <= 0 || wanted < 1 || wanted > 32) {
        return 0;
    }
    unsigned char digest[32];
    GM::sm3(const_cast<unsigned char *>(data), length, digest);
    std::memcpy(output, digest, static_cast<size_t>(wanted));
    return 1;
}

std::string SM3Hash(const unsigned char *data, int length, bool lowerCase)
{
    if (!data || length <= 0) {
        return std::string();
    }
    unsigned char digest[32];
    GM::sm3(const_cast<unsigned char *>(data), length, digest);
    return ByteToHexStr(digest, 32, lowerCase);
}

std::string MD5Hash(const char *data, int length)
{
    if (!data || length <= 0) {
        return std::string(16, '0');
    }
    unsigned char digest[32];
    GM::sm3(reinterpret_cast<unsigned char *>(const_cast<char *>(data)), length, digest);
    return ByteToHexStr(digest, 8, false);
}

std::string MD5HashEx(const char *data, int length)
{
    MD5_CTX ctx;
    MD5Init(&ctx);
    MD5Update(&ctx, reinterpret_cast<unsigned char *>(const_cast<char *>(data)),
              static_cast<unsigned>(length > 0 ? length : 0));
    unsigned char digest[16];
    MD5Final(&ctx, digest);
    char text[33];
    for (int i = 0; i < 16; ++i) {
        std::snprintf(text + 2 * i, 3, "%02x", digest[i]);
    }
    return std::string(text, 32);
}

namespace {

// The key text fills at most the 32-byte key buffer, however long it is.
void decodeKey(const char *keyHex, unsigned char key[32])
{
    std::memset(key, 0, 32);
    const size_t digits = strnlen(keyHex, 64);
    HexStrToByte(keyHex, key, static_cast<int>(digits));
}

bool encryptBlock(unsigned char block[32], const char *keyHex, char *output, int &outputLength)
{
    unsigned char key[32];
    decodeKey(keyHex, key);
    const int n = GM::sm4_ecb(key, 0, 1, 16, block, reinterpret_cast<unsigned char *>(output), 0);
    explicit_bzero(key, sizeof key);
    explicit_bzero(block, 32);
    outputLength = n;
    return n > 0;
}

} // namespace

bool AuthRandomEncrypt(const char *data, const char *keyHex, char *output, int &outputLength)
{
    unsigned char block[32];
    std::memcpy(block, data, 16);
    std::memset(block + 16, 0, 16);
    return encryptBlock(block, keyHex, output, outputLength);
}

bool AuthRandomEncryptStr(std::string &data, const char *keyHex, char *output, int &outputLength)
{
    unsigned char block[32] = {};
    std::memcpy(block, data.data(), data.size() < sizeof block ? data.size() : sizeof block);
    return encryptBlock(block, keyHex, output, outputLength);
}
