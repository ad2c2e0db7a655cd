#include "Crypto/SM4.h"

#include <cstring>
#include <strings.h>

namespace GM {

uint32_t sk[32];
unsigned char pbIV[16];

namespace {

const unsigned char SboxTable[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48,
};

const uint32_t FK[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// CK[i] byte j (most significant first) is (4i + j) * 7 mod 256.
struct CkTable {
    uint32_t v[32];
    constexpr CkTable() : v()
    {
        for (int i = 0; i < 32; ++i) {
            uint32_t w = 0;
            for (int j = 0; j < 4; ++j) {
                w = w << 8 | static_cast<uint32_t>(((4 * i + j) * 7) % 256);
            }
            v[i] = w;
        }
    }
};
constexpr CkTable CK;

inline uint32_t rotl(uint32_t x, int n) { return x << n | x >> (32 - n); }

inline uint32_t load32(const unsigned char *b)
{
    return static_cast<uint32_t>(b[0]) << 24 | static_cast<uint32_t>(b[1]) << 16 |
           static_cast<uint32_t>(b[2]) << 8 | b[3];
}

inline void store32(uint32_t v, unsigned char *b)
{
    b[0] = static_cast<unsigned char>(v >> 24);
    b[1] = static_cast<unsigned char>(v >> 16);
    b[2] = static_cast<unsigned char>(v >> 8);
    b[3] = static_cast<unsigned char>(v);
}

inline uint32_t sm4Sbox(uint32_t a)
{
    return static_cast<uint32_t>(SboxTable[a >> 24]) << 24 |
           static_cast<uint32_t>(SboxTable[(a >> 16) & 0xFF]) << 16 |
           static_cast<uint32_t>(SboxTable[(a >> 8) & 0xFF]) << 8 | SboxTable[a & 0xFF];
}

// T: S-box, then L.
inline uint32_t sm4Lt(uint32_t a)
{
    const uint32_t b = sm4Sbox(a);
    return b ^ rotl(b, 2) ^ rotl(b, 10) ^ rotl(b, 18) ^ rotl(b, 24);
}

// T': S-box, then L'.
inline uint32_t sm4CalciRK(uint32_t a)
{
    const uint32_t b = sm4Sbox(a);
    return b ^ rotl(b, 13) ^ rotl(b, 23);
}

inline uint32_t sm4F(uint32_t x0, uint32_t x1, uint32_t x2, uint32_t x3, uint32_t rk)
{
    return x0 ^ sm4Lt(x1 ^ x2 ^ x3 ^ rk);
}

void sm4_setkey(uint32_t rk[32], const unsigned char key[16])
{
    uint32_t k[36];
    for (int i = 0; i < 4; ++i) {
        k[i] = load32(key + 4 * i) ^ FK[i];
    }
    for (int i = 0; i < 32; ++i) {
        k[i + 4] = k[i] ^ sm4CalciRK(k[i + 1] ^ k[i + 2] ^ k[i + 3] ^ CK.v[i]);
        rk[i] = k[i + 4];
    }
    explicit_bzero(k, sizeof k);
}

void sm4_one_round(const uint32_t rk[32], const unsigned char input[16], unsigned char output[16])
{
    uint32_t x[36];
    for (int i = 0; i < 4; ++i) {
        x[i] = load32(input + 4 * i);
    }
    for (int i = 0; i < 32; ++i) {
        x[i + 4] = sm4F(x[i], x[i + 1], x[i + 2], x[i + 3], rk[i]);
    }
    store32(x[35], output);
    store32(x[34], output + 4);
    store32(x[33], output + 8);
    store32(x[32], output + 12);
    explicit_bzero(x, sizeof x);
}

// Lengths the block loops can work with: whole blocks, and something to unpad.
bool lengthFits(int direction, unsigned int length, int padding)
{
    if (direction != 0) {
        return length % 16 == 0 && !(padding && length == 0);
    }
    return padding || length % 16 == 0;
}

} // namespace

void sm4_enc_128bit(const uint32_t rk[32], const unsigned char input[16], unsigned char output[16])
{
    sm4_one_round(rk, input, output);
}

void sm4_dec_128bit(const uint32_t rk[32], const unsigned char input[16], unsigned char output[16])
{
    uint32_t reversed[32];
    for (int i = 0; i < 32; ++i) {
        reversed[i] = rk[31 - i];
    }
    sm4_one_round(reversed, input, output);
    explicit_bzero(reversed, sizeof reversed);
}

unsigned int sm4_PKCS7Padding(unsigned char *buffer, unsigned int length)
{
    const unsigned int n = 16 - (length % 16);
    std::memset(buffer + length, static_cast<int>(n), n);
    return length + n;
}

int sm4_PKCS7Restore(unsigned char *buffer, unsigned int length)
{
    if (length == 0) {
        return -1;
    }
    const unsigned int n = buffer[length - 1];
    // A pad byte is 1 to 16: 0 would remove nothing and a larger one is not padding of one block.
    if (n == 0 || n > 16 || n > length) {
        return -1;
    }
    const unsigned int start = length - n;
    unsigned int count = 0;
    for (unsigned int i = start; i < length && buffer[i] == n; ++i) {
        ++count;
    }
    if (count != n) {
        return -1;
    }
    std::memset(buffer + start, 0, n);
    return static_cast<int>(start);
}

int sm4_ecb(unsigned char *key, int direction, int setKey, unsigned int length,
            unsigned char *input, unsigned char *output, int padding)
{
    if (!lengthFits(direction, length, padding)) {
        return -1;
    }
    if (setKey) {
        sm4_setkey(sk, key);
    }
    if (direction != 0) {
        uint32_t reversed[32];
        for (int i = 0; i < 32; ++i) {
            reversed[i] = sk[31 - i];
        }
        for (unsigned int off = 0; off < length; off += 16) {
            sm4_one_round(reversed, input + off, output + off);
        }
        explicit_bzero(reversed, sizeof reversed);
        return padding ? sm4_PKCS7Restore(output, length) : static_cast<int>(length);
    }
    if (padding) {
        length = sm4_PKCS7Padding(input, length);
    }
    for (unsigned int off = 0; off < length; off += 16) {
        sm4_one_round(sk, input + off, output + off);
    }
    return static_cast<int>(length);
}

int sm4_cbc(unsigned char *key, int direction, int setKey, unsigned char *iv, unsigned int length,
            unsigned char *input, unsigned char *output, int padding)
{
    if (!lengthFits(direction, length, padding)) {
        return -1;
    }
    if (setKey) {
        std::memcpy(pbIV, iv, 16);
        sm4_setkey(sk, key);
    }
    if (direction != 0) {
        uint32_t reversed[32];
        for (int i = 0; i < 32; ++i) {
            reversed[i] = sk[31 - i];
        }
        unsigned char kept[16];
        for (unsigned int off = 0; off < length; off += 16) {
            std::memcpy(kept, input + off, 16);
            sm4_one_round(reversed, input + off, output + off);
            for (int i = 0; i < 16; ++i) {
                output[off + i] ^= pbIV[i];
            }
            std::memcpy(pbIV, kept, 16);
        }
        explicit_bzero(reversed, sizeof reversed);
        return padding ? sm4_PKCS7Restore(output, length) : static_cast<int>(length);
    }
    if (padding) {
        length = sm4_PKCS7Padding(input, length);
    }
    unsigned char block[16];
    for (unsigned int off = 0; off < length; off += 16) {
        for (int i = 0; i < 16; ++i) {
            block[i] = input[off + i] ^ pbIV[i];
        }
        sm4_one_round(sk, block, output + off);
        std::memcpy(pbIV, output + off, 16);
    }
    explicit_bzero(block, sizeof block);
    return static_cast<int>(length);
}

void sm4_wipe_state()
{
    explicit_bzero(sk, sizeof sk);
    explicit_bzero(pbIV, sizeof pbIV);
}

} // namespace GM
