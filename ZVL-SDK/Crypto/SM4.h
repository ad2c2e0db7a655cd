// SM4 (GB/T 32907) with the toolkit's calling convention: one process-wide round-key schedule
// and CBC chaining value, replaced by every call that sets the key and continued by calls that
// do not. Callers serialise SM4 use.
#pragma once

#include <cstdint>

namespace GM {

extern uint32_t sk[32];
extern unsigned char pbIV[16];

void sm4_enc_128bit(const uint32_t rk[32], const unsigned char input[16], unsigned char output[16]);
void sm4_dec_128bit(const uint32_t rk[32], const unsigned char input[16], unsigned char output[16]);

// Appends 1 to 16 bytes of PKCS#7 padding at buffer[length]; the buffer must have room.
unsigned int sm4_PKCS7Padding(unsigned char *buffer, unsigned int length);
// Length without the padding (whose bytes are zeroed), or -1 when the padding is not valid.
int sm4_PKCS7Restore(unsigned char *buffer, unsigned int length);

// direction 0 encrypts, anything else decrypts; a zero setKey continues with the current state.
// With padding, encryption pads the input buffer in place first. Result: output length or -1.
int sm4_ecb(unsigned char *key, int direction, int setKey, unsigned int length,
            unsigned char *input, unsigned char *output, int padding);
int sm4_cbc(unsigned char *key, int direction, int setKey, unsigned char *iv, unsigned int length,
            unsigned char *input, unsigned char *output, int padding);

// Clears the process-wide schedule and chaining value, so no key stays behind in memory.
void sm4_wipe_state();

} // namespace GM
