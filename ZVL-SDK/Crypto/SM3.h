// SM3 (GB/T 32905), HMAC-SM3 (RFC 2104, 64-byte block) and the ANSI X9.63 key derivation with
// SM3. All state lives in the caller's context.
#pragma once

#include <cstdint>

namespace GM {

struct sm3_context {
    uint32_t total[2];          // bytes absorbed: low word, then carries
    uint32_t state[8];
    unsigned char buffer[64];
    unsigned char ipad[64];
    unsigned char opad[64];
};

void sm3_starts(sm3_context *ctx);
void sm3_update2(sm3_context *ctx, unsigned char *input, int ilen);
void sm3_finish(sm3_context *ctx, unsigned char output[32]);
void sm3(unsigned char *input, int ilen, unsigned char output[32]);
// 0 done, 1 the file could not be opened, 2 a read error occurred.
int sm3_file(char *path, unsigned char output[32]);

void sm3_hmac_starts(sm3_context *ctx, unsigned char *key, int keylen);
void sm3_hmac_update(sm3_context *ctx, unsigned char *input, int ilen);
void sm3_hmac_finish(sm3_context *ctx, unsigned char output[32]);
void sm3_hmac(unsigned char *key, int keylen, unsigned char *input, int ilen,
              unsigned char output[32]);

// 1 done, 0 invalid arguments.
int x9_63_kdf_sm3(const unsigned char *share, unsigned int sharelen, unsigned char *outkey,
                  unsigned int keylen);

} // namespace GM
