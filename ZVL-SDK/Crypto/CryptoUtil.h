// Convenience wrappers over SM4, SM3 and MD5. The only one the library's operations reach is
// AuthRandomEncryptStr: the authentication challenge of initialisation.
#pragma once

#include <string>

int SM4Encrypt(unsigned char *key, int keyLen, unsigned char *input, int length,
               unsigned char *output, bool padding);
int SM4Decrypt(unsigned char *key, int keyLen, unsigned char *input, int length,
               unsigned char *output, bool padding);

// 1 and the first `wanted` digest bytes; 0 for no data or a wanted length outside 1..32.
int SM3Hash(const unsigned char *data, int length, unsigned char *output, int &wanted);
std::string SM3Hash(const unsigned char *data, int length, bool lowerCase);
// Despite its name: 16 upper-case digits of the first 8 bytes of the SM3 digest.
std::string MD5Hash(const char *data, int length);
// 32 lower-case digits of the MD5 digest.
std::string MD5HashEx(const char *data, int length);

// Encrypts the first 16 bytes of data with SM4-ECB (no padding) under the key given as
// hexadecimal text; true when something was produced.
bool AuthRandomEncrypt(const char *data, const char *keyHex, char *output, int &outputLength);
bool AuthRandomEncryptStr(std::string &data, const char *keyHex, char *output, int &outputLength);
