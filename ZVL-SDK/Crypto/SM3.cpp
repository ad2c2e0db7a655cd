#include "Crypto/SM3.h"

#include <cstdio>
#include <cstring>
#include <strings.h>
#include <vector>

namespace GM {

namespace {

const unsigned char sm3_padding[64] = {0x80};

inline uint32_t rotl(uint32_t x, unsigned n)
{
    n %= 32;
    return n == 0 ? x : (x << n | x >> (32 - n));
}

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

inline uint32_t P0(uint32_t x) { return x ^ rotl(x, 9) ^ rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ rotl(x, 15) ^ rotl(x, 23); }

void sm3_process(sm3_context *ctx, const unsigned char data[64])
{
    uint32_t W[68];
    uint32_t W1[64];
    for (int j = 0; j < 16; ++j) {
        W[j] = load32(data + 4 * j);
    }
    for (int j = 16; j < 68; ++j) {
        W[j] = P1(W[j - 16] ^ W[j - 9] ^ rotl(W[j - 3], 15)) ^ rotl(W[j - 13], 7) ^ W[j - 6];
    }
    for (int j = 0; j < 64; ++j) {
        W1[j] = W[j] ^ W[j + 4];
    }
    uint32_t A = ctx->state[0], B = ctx->state[1], C = ctx->state[2], D = ctx->state[3];
    uint32_t E = ctx->state[4], F = ctx->state[5], G = ctx->state[6], H = ctx->state[7];
    for (int j = 0; j < 64; ++j) {
        const uint32_t T = j < 16 ? 0x79CC4519u : 0x7A879D8Au;
        const uint32_t SS1 = rotl(rotl(A, 12) + E + rotl(T, static_cast<unsigned>(j)), 7);
        const uint32_t SS2 = SS1 ^ rotl(A, 12);
        const uint32_t FF = j < 16 ? (A ^ B ^ C) : ((A & B) | (A & C) | (B & C));
        const uint32_t GG = j < 16 ? (E ^ F ^ G) : ((E & F) | (~E & G));
        const uint32_t TT1 = FF + D + SS2 + W1[j];
        const uint32_t TT2 = GG + H + SS1 + W[j];
        D = C;
        C = rotl(B, 9);
        B = A;
        A = TT1;
        H = G;
        G = rotl(F, 19);
        F = E;
        E = P0(TT2);
    }
    ctx->state[0] ^= A;
    ctx->state[1] ^= B;
    ctx->state[2] ^= C;
    ctx->state[3] ^= D;
    ctx->state[4] ^= E;
    ctx->state[5] ^= F;
    ctx->state[6] ^= G;
    ctx->state[7] ^= H;
}

} // namespace

void sm3_starts(sm3_context *ctx)
{
    ctx->total[0] = 0;
    ctx->total[1] = 0;
    ctx->state[0] = 0x7380166F;
    ctx->state[1] = 0x4914B2B9;
    ctx->state[2] = 0x172442D7;
    ctx->state[3] = 0xDA8A0600;
    ctx->state[4] = 0xA96F30BC;
    ctx->state[5] = 0x163138AA;
    ctx->state[6] = 0xE38DEE4D;
    ctx->state[7] = 0xB0FB0E4E;
}

void sm3_update2(sm3_context *ctx, unsigned char *input, int ilen)
{
    if (ilen <= 0) {
        return;
    }
    uint32_t left = ctx->total[0] & 0x3F;
    const uint32_t fill = 64 - left;
    ctx->total[0] += static_cast<uint32_t>(ilen);
    if (ctx->total[0] < static_cast<uint32_t>(ilen)) {
        ctx->total[1]++;
    }
    if (left && static_cast<uint32_t>(ilen) >= fill) {
        std::memcpy(ctx->buffer + left, input, fill);
        sm3_process(ctx, ctx->buffer);
        input += fill;
        ilen -= static_cast<int>(fill);
        left = 0;
    }
    while (ilen >= 64) {
        sm3_process(ctx, input);
        input += 64;
        ilen -= 64;
    }
    if (ilen > 0) {
        std::memcpy(ctx->buffer + left, input, static_cast<size_t>(ilen));
    }
}

void sm3_finish(sm3_context *ctx, unsigned char output[32])
{
    const uint32_t high = (ctx->total[0] >> 29) | (ctx->total[1] << 3);
    const uint32_t low = ctx->total[0] << 3;
    unsigned char msglen[8];
    store32(high, msglen);
    store32(low, msglen + 4);
    const uint32_t last = ctx->total[0] & 0x3F;
    const uint32_t padn = last < 56 ? 56 - last : 120 - last;
    sm3_update2(ctx, const_cast<unsigned char *>(sm3_padding), static_cast<int>(padn));
    sm3_update2(ctx, msglen, 8);
    for (int i = 0; i < 8; ++i) {
        store32(ctx->state[i], output + 4 * i);
    }
}

void sm3(unsigned char *input, int ilen, unsigned char output[32])
{
    sm3_context ctx;
    sm3_starts(&ctx);
    sm3_update2(&ctx, input, ilen);
    sm3_finish(&ctx, output);
    explicit_bzero(&ctx, sizeof ctx);
}

int sm3_file(char *path, unsigned char output[32])
{
    FILE *f = std::fopen(path, "rb");
    if (!f) {
        return 1;
    }
    sm3_context ctx;
    sm3_starts(&ctx);
    unsigned char buf[1024];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) {
        sm3_update2(&ctx, buf, static_cast<int>(n));
    }
    sm3_finish(&ctx, output);
    explicit_bzero(&ctx, sizeof ctx);
    const bool failed = std::ferror(f) != 0;
    std::fclose(f);
    return failed ? 2 : 0;
}

void sm3_hmac_starts(sm3_context *ctx, unsigned char *key, int keylen)
{
    unsigned char sum[32];
    if (keylen > 64) {
        sm3(key, keylen, sum);
        keylen = 32;
        key = sum;
    }
    std::memset(ctx->ipad, 0x36, 64);
    std::memset(ctx->opad, 0x5C, 64);
    for (int i = 0; i < keylen; ++i) {
        ctx->ipad[i] ^= key[i];
        ctx->opad[i] ^= key[i];
    }
    sm3_starts(ctx);
    sm3_update2(ctx, ctx->ipad, 64);
    explicit_bzero(sum, sizeof sum);
}

void sm3_hmac_update(sm3_context *ctx, unsigned char *input, int ilen)
{
    sm3_update2(ctx, input, ilen);
}

void sm3_hmac_finish(sm3_context *ctx, unsigned char output[32])
{
    unsigned char inner[32];
    sm3_finish(ctx, inner);
    sm3_starts(ctx);
    sm3_update2(ctx, ctx->opad, 64);
    sm3_update2(ctx, inner, 32);
    sm3_finish(ctx, output);
    explicit_bzero(inner, sizeof inner);
}

void sm3_hmac(unsigned char *key, int keylen, unsigned char *input, int ilen,
              unsigned char output[32])
{
    sm3_context ctx;
    sm3_hmac_starts(&ctx, key, keylen);
    sm3_hmac_update(&ctx, input, ilen);
    sm3_hmac_finish(&ctx, output);
    explicit_bzero(&ctx, sizeof ctx);
}

int x9_63_kdf_sm3(const unsigned char *share, unsigned int sharelen, unsigned char *outkey,
                  unsigned int keylen)
{
    if (!outkey || keylen == 0) {
        std::printf("invalid parameter, null\n");
        return 0;
    }
    std::vector<unsigned char> input(share, share + sharelen);
    input.resize(sharelen + 4);
    unsigned char digest[32];
    uint32_t ct = 1;
    unsigned int remaining = keylen;
    while (true) {
        store32(ct, input.data() + sharelen);
        sm3(input.data(), static_cast<int>(input.size()), digest);
        if (remaining <= 32) {
            std::memcpy(outkey, digest, remaining);
            explicit_bzero(digest, sizeof digest);
            break;
        }
        std::memcpy(outkey, digest, 32);
        outkey += 32;
        remaining -= 32;
        ++ct;
    }
    explicit_bzero(input.data(), input.size());
    return 1;
}

} // namespace GM
