// SM4, SM3 and MD5 of the SDK against the published vectors of their standards, and the
// toolkit's own conventions around them (process-wide SM4 state, in-place padding).
#include "Crypto/CryptoUtil.h"
#include "Crypto/SM3.h"
#include "Crypto/SM4.h"
#include "Crypto/md5.h"
#include "Utility/Utility.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Two digits give one byte, so the 32 digits of kSm4Key become the 16 bytes of an SM4 key or
// block.
std::vector<unsigned char> hex(const std::string &text)
{
    std::vector<unsigned char> out(text.size() / 2);
    HexStrToByte(text.c_str(), out.data(), static_cast<int>(text.size()));
    return out;
}

// Lower case, to compare directly with the constants below.
std::string toHex(const unsigned char *data, size_t n)
{
    return ByteToHexStr(data, static_cast<int>(n), true);
}

// GB/T 32907 example: key and plaintext 0123456789abcdeffedcba9876543210.
const std::string kSm4Key = "0123456789abcdeffedcba9876543210";
const std::string kSm4Cipher = "681edf34d206965e86b3e94f536e4246";
const std::string kSm4Cipher1M = "595298c7c6fd271f0402f804c33d3f66";

TEST(ZvlSm4, EncryptsTheStandardExampleAndDecryptsItBack)
{
    auto key = hex(kSm4Key);
    auto plain = hex(kSm4Key);
    unsigned char out[16];
    // The second argument is 0 to encrypt and 1 to decrypt, the third loads the key, and the last
    // switches padding on. The result is the number of bytes produced, or -1.
    ASSERT_EQ(GM::sm4_ecb(key.data(), 0, 1, 16, plain.data(), out, 0), 16);
    EXPECT_EQ(toHex(out, 16), kSm4Cipher);
    unsigned char back[16];
    ASSERT_EQ(GM::sm4_ecb(key.data(), 1, 1, 16, out, back, 0), 16);
    EXPECT_EQ(toHex(back, 16), kSm4Key);
}

TEST(ZvlSm4, MillionFoldEncryptionGivesTheStandardsSecondExample)
{
    auto key = hex(kSm4Key);
    auto block = hex(kSm4Key);
    // This call expands the key into the process-wide GM::sk and counts as the first encryption,
    // so the loop adds the other 999999. Input and output are the same buffer throughout.
    ASSERT_EQ(GM::sm4_ecb(key.data(), 0, 1, 16, block.data(), block.data(), 0), 16);
    for (int i = 1; i < 1000000; ++i) {
        GM::sm4_enc_128bit(GM::sk, block.data(), block.data());
    }
    EXPECT_EQ(toHex(block.data(), 16), kSm4Cipher1M);
    // Runs the full million back with the same GM::sk that the encryption left; no separate key
    // setup takes place for decrypting.
    for (int i = 0; i < 1000000; ++i) {
        GM::sm4_dec_128bit(GM::sk, block.data(), block.data());
    }
    EXPECT_EQ(toHex(block.data(), 16), kSm4Key);
}

TEST(ZvlSm4, PaddingIsWrittenIntoTheInputBuffer)
{
    auto key = hex(kSm4Key);
    // Larger than the five bytes of text because the call writes the padding behind them.
    unsigned char input[32] = {'a', 'b', 'c', 'd', 'e'};
    unsigned char out[32];
    // Five bytes need eleven more to fill the block, so bytes 5 to 15 become 0x0B and sixteen
    // bytes come out.
    ASSERT_EQ(GM::sm4_ecb(key.data(), 0, 1, 5, input, out, 1), 16);
    for (int i = 5; i < 16; ++i) {
        EXPECT_EQ(input[i], 0x0B) << i;
    }
    unsigned char back[16];
    // With padding on, decryption returns the length of the text without it: 16 - 11 = 5.
    ASSERT_EQ(GM::sm4_ecb(key.data(), 1, 1, 16, out, back, 1), 5);
    EXPECT_EQ(std::memcmp(back, "abcde", 5), 0);

    // A whole block gains a whole block of padding: the encryption of sixteen 0x10 bytes.
    unsigned char full[32];
    std::memset(full, 'x', 16);
    // Sixteen bytes in give thirty-two out, so both the input and the output buffer need room for
    // the extra block.
    ASSERT_EQ(GM::sm4_ecb(key.data(), 0, 1, 16, full, out, 1), 32);
    unsigned char pad[16], padCipher[16];
    std::memset(pad, 0x10, 16);
    // ECB encrypts each block independently, so the padding block encrypted alone must equal the
    // second block of the padded result.
    GM::sm4_ecb(key.data(), 0, 1, 16, pad, padCipher, 0);
    EXPECT_EQ(std::memcmp(out + 16, padCipher, 16), 0);
}

// A successful restore returns the length that remains and zeroes the padding; a refusal returns
// -1 and leaves the buffer alone.
TEST(ZvlSm4, PaddingRestoreRefusesWhatIsNotPkcs7)
{
    struct Case {
        const char *name;
        std::vector<unsigned char> tail; // the last bytes of a 16-byte block
        // The block size less the padding, so 16 - 3 = 13 for three bytes of 3; -1 means refused.
        int expected;
    };
    const Case cases[] = {
        {"three bytes of 3", {0x03, 0x03, 0x03}, 13},
        {"one byte of 1", {0x01}, 15},
        {"inconsistent", {0x02, 0x03, 0x03}, -1},
        {"pad byte 0", {0x00}, -1},
        {"pad byte above 16", {0x11}, -1},
    };
    for (const Case &c : cases) {
        unsigned char block[16];
        std::memset(block, 'p', sizeof block);
        // The tail overwrites the end of a block of 'p'. In the inconsistent case the last byte
        // claims three bytes of padding, but the third from the end is 0x02.
        std::memcpy(block + 16 - c.tail.size(), c.tail.data(), c.tail.size());
        unsigned char before[16];
        std::memcpy(before, block, 16);
        EXPECT_EQ(GM::sm4_PKCS7Restore(block, 16), c.expected) << c.name;
        if (c.expected < 0) {
            EXPECT_EQ(std::memcmp(block, before, 16), 0) << c.name << ": buffer unchanged";
        } else {
            for (int i = c.expected; i < 16; ++i) {
                EXPECT_EQ(block[i], 0) << c.name << ": pad zeroed";
            }
        }
    }
    // Thirty-two bytes of 0x20 were accepted as padding once; a pad byte above 16 is refused.
    unsigned char wide[32];
    std::memset(wide, 0x20, sizeof wide);
    EXPECT_EQ(GM::sm4_PKCS7Restore(wide, 32), -1);
    // The last byte asks for five bytes of padding where the buffer holds two, so following it
    // would reach before the start of the buffer.
    unsigned char shortBuf[2] = {0x05, 0x05};
    EXPECT_EQ(GM::sm4_PKCS7Restore(shortBuf, 2), -1);
}

TEST(ZvlSm4, DecryptionWithPaddingOfThreeBytesOfThree)
{
    auto key = hex(kSm4Key);
    unsigned char plain[16];
    std::memset(plain, 'q', 13);
    // The padding is laid down by hand and encrypted with padding off, so the decryption below
    // must recognise and strip it by itself.
    std::memset(plain + 13, 0x03, 3);
    unsigned char cipher[16], back[16];
    GM::sm4_ecb(key.data(), 0, 1, 16, plain, cipher, 0);
    EXPECT_EQ(GM::sm4_ecb(key.data(), 1, 1, 16, cipher, back, 1), 13);
    // The first stripped byte: the caller's output has the padding zeroed, too.
    EXPECT_EQ(back[13], 0);
}

// The third argument of sm4_cbc decides the chain: 1 starts it from the key and the iv, 0 carries
// on from the state that the previous call left in the process. Another CBC call in between would
// therefore disturb the chain.
TEST(ZvlSm4, CbcCallsWithoutSetKeyContinueOneChain)
{
    auto key = hex(kSm4Key);
    auto iv = hex("000102030405060708090a0b0c0d0e0f");
    std::vector<unsigned char> data(64);
    for (size_t i = 0; i < data.size(); ++i) {
        // The bytes run from 0 to 189, so the four blocks differ and a swapped or repeated block
        // would show.
        data[i] = static_cast<unsigned char>(i * 3);
    }
    std::vector<unsigned char> whole(64), parts(64);
    ASSERT_EQ(GM::sm4_cbc(key.data(), 0, 1, iv.data(), 64, data.data(), whole.data(), 0), 64);
    ASSERT_EQ(GM::sm4_cbc(key.data(), 0, 1, iv.data(), 32, data.data(), parts.data(), 0), 32);
    // Continues at offset 32 from the chain value of the first half. Passing 1 here would restart
    // at the iv and the third block would no longer match the one-shot result.
    ASSERT_EQ(GM::sm4_cbc(key.data(), 0, 0, iv.data(), 32, data.data() + 32, parts.data() + 32, 0),
              32);
    EXPECT_EQ(whole, parts);
    EXPECT_EQ(toHex(iv.data(), 16), "000102030405060708090a0b0c0d0e0f") << "iv never written";

    // Decrypting in place.
    ASSERT_EQ(GM::sm4_cbc(key.data(), 1, 1, iv.data(), 64, whole.data(), whole.data(), 0), 64);
    EXPECT_EQ(whole, data);
}

// Without padding, 15 and 17 are no multiples of 16. An empty cipher text is refused even with
// padding on, because padded output has at least one block.
TEST(ZvlSm4, LengthsThatAreNotWholeBlocksAreRefused)
{
    auto key = hex(kSm4Key);
    unsigned char in[32] = {}, out[32] = {};
    EXPECT_EQ(GM::sm4_ecb(key.data(), 0, 1, 15, in, out, 0), -1);
    EXPECT_EQ(GM::sm4_ecb(key.data(), 1, 1, 17, in, out, 0), -1);
    EXPECT_EQ(GM::sm4_ecb(key.data(), 1, 1, 0, in, out, 1), -1);
    EXPECT_EQ(SM4Encrypt(nullptr, 16, in, 16, out, false), -1);
    EXPECT_EQ(SM4Decrypt(key.data(), 16, in, 0, out, false), -1);
}

TEST(ZvlSm4, ChallengeEncryptionUsesTheHexadecimalKeyAndWipesItsBuffers)
{
    std::string random(16, '\0');
    for (int i = 0; i < 16; ++i) {
        // Raw bytes 0xA0 to 0xAF: the random value is binary, while the key is passed as text.
        random[i] = static_cast<char>(0xA0 + i);
    }
    char out[64] = {};
    int outLength = 0;
    // The key goes in as 32 hexadecimal digits. The comparison below uses the 16 decoded bytes, so
    // it would fail if the digits themselves served as the key.
    ASSERT_TRUE(AuthRandomEncryptStr(random, kSm4Key.c_str(), out, outLength));
    EXPECT_EQ(outLength, 16);
    auto key = hex(kSm4Key);
    unsigned char expected[16];
    // This direct call also loads the key schedule into GM::sk, which gives the wipe below
    // something to erase.
    GM::sm4_ecb(key.data(), 0, 1, 16, reinterpret_cast<unsigned char *>(random.data()), expected,
                0);
    EXPECT_EQ(std::memcmp(out, expected, 16), 0);

    GM::sm4_wipe_state();
    const uint32_t zeros[32] = {};
    EXPECT_EQ(std::memcmp(GM::sk, zeros, sizeof zeros), 0);
}

TEST(ZvlSm3, StandardExamplesAndTheEmptyMessage)
{
    struct Case {
        std::string message;
        const char *digest;
    };
    const Case cases[] = {
        {"abc", "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {"abcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcdabcd",
         "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {"", "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b"},
    };
    for (const Case &c : cases) {
        unsigned char out[32];
        // The hash takes a pointer to writable bytes, so it works on a copy of the table's text.
        std::string m = c.message;
        GM::sm3(reinterpret_cast<unsigned char *>(m.data()), static_cast<int>(m.size()), out);
        EXPECT_EQ(toHex(out, 32), c.digest) << c.message;
    }
    unsigned char out[32];
    unsigned char dummy = 0;
    // Compared with cases[2], the empty message; a row inserted before it would change what this
    // check means.
    GM::sm3(&dummy, -4, out);
    EXPECT_EQ(toHex(out, 32), cases[2].digest) << "a negative length digests nothing";
}

TEST(ZvlSm3, PiecewiseUpdatesMatchOneShot)
{
    std::string m(1000, '\0');
    for (size_t i = 0; i < m.size(); ++i) {
        m[i] = static_cast<char>(i * 7);
    }
    unsigned char one[32], parts[32];
    GM::sm3(reinterpret_cast<unsigned char *>(m.data()), 1000, one);
    GM::sm3_context ctx;
    GM::sm3_starts(&ctx);
    // The pieces add up to 1000 and meet the 64-byte block in different ways: 1 + 63 fills a block
    // exactly, 64 passes as a whole one, 65 leaves one byte over, 7 brings that to eight, and the
    // last two span several blocks from a partial start.
    const int sizes[] = {1, 63, 64, 65, 7, 300, 500};
    int off = 0;
    for (int n : sizes) {
        GM::sm3_update2(&ctx, reinterpret_cast<unsigned char *>(m.data()) + off, n);
        off += n;
    }
    GM::sm3_finish(&ctx, parts);
    EXPECT_EQ(toHex(one, 32), toHex(parts, 32));
}

// The lengths surround the 64-byte block of SM3. HMAC uses a key of up to 64 bytes as it is and
// replaces a longer one by its digest, so 64 and 65 take different paths.
TEST(ZvlSm3, HmacMatchesRfc2104WithSm3ForShortAndLongKeys)
{
    // Expected values computed with OpenSSL's HMAC over SM3.
    const struct {
        int keyLength;
        const char *mac;
    } cases[] = {
        {16, "68634bba65ee7175dbe4c47538e08bba8452b8ea583ec7ed1f24d28c52ea58e7"},
        {64, "9bb83b67a54f64d9998bc6070bb3dc5492127a0a294f6c9b1b5e77a0ff91a75e"},
        {65, "13ced06bbcd25b4022aa6a65bc4b5acf2f700ef4b5c939d014bda1a183659d6c"},
        {100, "88a6734e87159e0c988e82aecbf1c5de72594589bc2f6c9fb113134da53f6d52"},
    };
    std::string msg = "The quick brown fox jumps over the lazy dog";
    for (const auto &c : cases) {
        std::vector<unsigned char> key(static_cast<size_t>(c.keyLength));
        for (int i = 0; i < c.keyLength; ++i) {
            // The pattern wraps at 256: i = 0 gives 1, i = 36 gives 253, and i = 37 gives 260,
            // kept as 4.
            key[i] = static_cast<unsigned char>((i * 7 + 1) & 0xFF);
        }
        unsigned char out[32];
        GM::sm3_hmac(key.data(), c.keyLength, reinterpret_cast<unsigned char *>(msg.data()),
                     static_cast<int>(msg.size()), out);
        EXPECT_EQ(toHex(out, 32), c.mac) << c.keyLength;
    }
}

TEST(ZvlSm3, KeyDerivationWritesExactlyTheRequestedLength)
{
    unsigned char z[20];
    for (int i = 0; i < 20; ++i) {
        z[i] = static_cast<unsigned char>(i + 1);
    }
    // The first two 32-byte blocks derived from z. A shorter result is a prefix of a longer one,
    // so the same two constants serve for all lengths.
    const std::string block1 = "6f58646b5e9810dd015b73f198095838f43447cbba35591f7907f03d995c1386";
    const std::string block2 = "5c8081b29ac882bb0ed42fb3492a6166680dc904d513d9edec155c03a47adaf2";
    for (unsigned n : {1u, 32u, 33u, 100u}) {
        // Eight extra bytes of 0xEE stand behind the result to show a write past its end.
        std::vector<unsigned char> out(n + 8, 0xEE);
        ASSERT_EQ(GM::x9_63_kdf_sm3(z, 20, out.data(), n), 1);
        EXPECT_EQ(toHex(out.data(), std::min(n, 32u)), block1.substr(0, 2 * std::min(n, 32u)));
        if (n > 32) {
            // For n = 33 this compares one byte, the first of block2; for n = 100 it compares the
            // whole block.
            EXPECT_EQ(toHex(out.data() + 32, std::min(n - 32, 32u)),
                      block2.substr(0, 2 * std::min(n - 32, 32u)));
        }
        for (unsigned i = n; i < n + 8; ++i) {
            EXPECT_EQ(out[i], 0xEE) << "nothing past " << n;
        }
    }
    unsigned char out[4];
    // The derivation returns 1 for success and 0 for a refusal, here an empty request and a
    // missing output buffer.
    EXPECT_EQ(GM::x9_63_kdf_sm3(z, 20, out, 0), 0);
    EXPECT_EQ(GM::x9_63_kdf_sm3(z, 20, nullptr, 4), 0);
}

TEST(ZvlSm3, HashWrappers)
{
    const unsigned char abc[] = {'a', 'b', 'c'};
    unsigned char out[32] = {};
    // A digest has 32 bytes, so 33 is too many; this overload reports failure with 0 and success
    // with 1. A smaller length takes the leading bytes of the digest.
    int wanted = 33;
    EXPECT_EQ(SM3Hash(abc, 3, out, wanted), 0);
    wanted = 0;
    EXPECT_EQ(SM3Hash(abc, 3, out, wanted), 0);
    wanted = 4;
    EXPECT_EQ(SM3Hash(abc, 3, out, wanted), 1);
    EXPECT_EQ(toHex(out, 4), "66c7f0f4");
    // This overload returns text, and its flag chooses lower case.
    EXPECT_EQ(SM3Hash(abc, 3, true),
              "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0");
    EXPECT_EQ(SM3Hash(abc, 3, false).substr(0, 8), "66C7F0F4");
    EXPECT_EQ(SM3Hash(nullptr, 3, false), "");
    // MD5Hash is SM3-based: the first eight digest bytes in upper case.
    EXPECT_EQ(MD5Hash("abc", 3), "66C7F0F462EEEDD9");
    // Missing input gives sixteen zeros, where SM3Hash gives an empty string.
    EXPECT_EQ(MD5Hash(nullptr, 0), "0000000000000000");
}

TEST(ZvlMd5, Rfc1321TestSuite)
{
    const struct {
        const char *text;
        const char *digest;
    } cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
         "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto &c : cases) {
        // MD5HashEx computes real MD5, unlike MD5Hash above, so the two can't stand in for each
        // other.
        EXPECT_EQ(MD5HashEx(c.text, static_cast<int>(std::strlen(c.text))), c.digest) << c.text;
    }
}

} // namespace
