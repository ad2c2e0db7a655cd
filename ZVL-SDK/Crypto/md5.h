// MD5 (RFC 1321). State lives in the caller's context.
#pragma once

#include <cstdint>

struct MD5_CTX {
    uint32_t count[2]; // bit count, low word first
    uint32_t state[4];
    unsigned char buffer[64];
};

void MD5Init(MD5_CTX *context);
void MD5Update(MD5_CTX *context, unsigned char *input, unsigned int inputLen);
void MD5Final(MD5_CTX *context, unsigned char digest[16]);
