// Stand-in for the outside bulk-crypto library ("rado") that the server's bulk provider loads by
// path: its five entry points over OpenSSL's SM4-CBC, SM3 and random generator, built from what
// the provider expects of them. Variants of the same source show each failure the provider's
// loader and operations must handle (RADO_STANDIN_FAULT, see CMakeLists.txt).
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#define RADO_EXPORT extern "C" __attribute__((visibility("default")))

#define RADO_FAULT_NONE 0
#define RADO_FAULT_MISSING_SYMBOL 1
#define RADO_FAULT_BAD_LENGTH 2
#define RADO_FAULT_FAILING_CALLS 3
#define RADO_FAULT_LONG_CIPHER 4

#ifndef RADO_STANDIN_FAULT
#define RADO_STANDIN_FAULT RADO_FAULT_NONE
#endif

namespace {

// SM4-CBC with PKCS#7 padding; false on any failure (a bad padding included).
[[maybe_unused]] bool sm4Cbc(bool encrypt, const unsigned char *in, unsigned int inLen, const unsigned char *key,
            const unsigned char *iv, unsigned char *out, unsigned int *outLen)
{
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (!ctx)
        return false;
    int n1 = 0;
    int n2 = 0;
    const bool ok = EVP_CipherInit_ex(ctx, EVP_sm4_cbc(), nullptr, key, iv, encrypt ? 1 : 0) == 1
        && EVP_CipherUpdate(ctx, out, &n1, in, static_cast<int>(inLen)) == 1
        && EVP_CipherFinal_ex(ctx, out + n1, &n2) == 1;
    EVP_CIPHER_CTX_free(ctx);
    if (ok)
        *outLen = static_cast<unsigned int>(n1 + n2);
    return ok;
}

} // namespace

RADO_EXPORT int get_random(unsigned char *buf, unsigned int len)
{
#if RADO_STANDIN_FAULT == RADO_FAULT_FAILING_CALLS
    (void)buf;
    (void)len;
    return 7;
#else
    return RAND_bytes(buf, static_cast<int>(len)) == 1 ? 0 : 1;
#endif
}

// The output buffer holds inLen + 16 bytes; *outLen is 0 on entry and the produced length after.
RADO_EXPORT int sm4_cbc_enc_func_inter_pkcs7(unsigned char *in, unsigned int inLen, unsigned char *key,
                                              unsigned char *iv, unsigned char *out, unsigned int *outLen)
{
#if RADO_STANDIN_FAULT == RADO_FAULT_BAD_LENGTH
    (void)in;
    (void)inLen;
    (void)key;
    (void)iv;
    (void)out;
    *outLen = 0;
    return 0;
#elif RADO_STANDIN_FAULT == RADO_FAULT_LONG_CIPHER
    // A correct cipher text, reported as the whole buffer: a length the caller may accept for a
    // one-shot call, but longer than the padded length whenever inLen is not a multiple of 16.
    if (!sm4Cbc(true, in, inLen, key, iv, out, outLen))
        return 1;
    *outLen = inLen + 16;
    return 0;
#else
    return sm4Cbc(true, in, inLen, key, iv, out, outLen) ? 0 : 1;
#endif
}

// The output buffer holds inLen bytes.
RADO_EXPORT int sm4_cbc_dec_func_inter_pkcs7(unsigned char *in, unsigned int inLen, unsigned char *key,
                                              unsigned char *iv, unsigned char *out, unsigned int *outLen)
{
#if RADO_STANDIN_FAULT == RADO_FAULT_BAD_LENGTH
    // Reports more bytes than it was given (and writes none beyond the buffer).
    (void)in;
    (void)key;
    (void)iv;
    (void)out;
    *outLen = inLen + 1;
    return 0;
#else
    return sm4Cbc(false, in, inLen, key, iv, out, outLen) ? 0 : 1;
#endif
}

RADO_EXPORT int sm3_hmac_func_inter(unsigned char *data, unsigned int len, unsigned char *key, unsigned int keyLen,
                                    unsigned char *out)
{
#if RADO_STANDIN_FAULT == RADO_FAULT_FAILING_CALLS
    (void)data;
    (void)len;
    (void)key;
    (void)keyLen;
    (void)out;
    return 8;
#else
    unsigned int outLen = 0;
    return HMAC(EVP_sm3(), key, static_cast<int>(keyLen), data, len, out, &outLen) && outLen == 32 ? 0 : 1;
#endif
}

#if RADO_STANDIN_FAULT != RADO_FAULT_MISSING_SYMBOL
RADO_EXPORT int sm3_hash_func_inter(unsigned char *data, unsigned int len, unsigned char *out)
{
#if RADO_STANDIN_FAULT == RADO_FAULT_FAILING_CALLS
    (void)data;
    (void)len;
    (void)out;
    return 9;
#else
    unsigned int outLen = 0;
    return EVP_Digest(data, len, out, &outLen, EVP_sm3(), nullptr) == 1 && outLen == 32 ? 0 : 1;
#endif
}
#endif
