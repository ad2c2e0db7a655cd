// Utility helpers, caches and the error mapping of the SDK.
#include "CacheCenter/CacheCenter.h"
#include "Crypto/SM4.h"
#include "SafApi/SafErrMapping.h"
#include "Utility/Utility.h"
#include "ZvlManger/CLocalServerMgr.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

TEST(ZvlUtility, HexadecimalConversions)
{
    const unsigned char bytes[] = {0x00, 0x9F, 0xA0, 0xFF, 0x5A};
    char out[16] = {};
    // The result counts characters, two for each byte; this overload writes upper case.
    EXPECT_EQ(ByteToHexStr(bytes, out, 5), 10);
    EXPECT_EQ(std::string(out), "009FA0FF5A");
    EXPECT_EQ(ByteToHexStr(bytes, 5, true), "009fa0ff5a");

    char bin[4] = {};
    // An odd number of digits is read as if a zero stood in front: "abc" becomes 0x0A 0xBC.
    EXPECT_EQ(HexString2Bin("abc", bin), 2);
    // The cast matters where char is signed: 0xBC would otherwise compare as a negative number.
    EXPECT_EQ(static_cast<unsigned char>(bin[0]), 0x0A);
    EXPECT_EQ(static_cast<unsigned char>(bin[1]), 0xBC);
    EXPECT_EQ(HexString2Bin("A", bin), 1);
    EXPECT_EQ(bin[0], 0x0A);
    EXPECT_EQ(HexString2Bin("", bin), 0);

    unsigned char b[2] = {};
    // The length counts digits and not bytes, and both cases of letters are accepted.
    EXPECT_EQ(HexStrToByte("0a1B", b, 4), 2);
    EXPECT_EQ(b[0], 0x0A);
    EXPECT_EQ(b[1], 0x1B);
    EXPECT_EQ(Bin2HexString(nullptr, 3, out), nullptr);
    unsigned char two[] = {0xAB, 0x01};
    EXPECT_EQ(Bin2HexStr(two, 2), "AB01");
}

TEST(ZvlUtility, BytePacking)
{
    char bcd[] = {0x12, 0x34};
    char asc[8];
    // The third argument counts digits and the last one chooses the half byte to begin with. From
    // 0x12 0x34, 0 yields "123" and 1 skips the first half byte and yields "234".
    BcdToAsc(asc, bcd, 3, 0);
    EXPECT_STREQ(asc, "123");
    BcdToAsc(asc, bcd, 3, 1);
    EXPECT_STREQ(asc, "234");
    unsigned char digits[] = "123";
    unsigned char packed[2];
    // With an odd count the last argument places the spare zero: 0 puts it at the end, 0x12 0x30,
    // and 1 at the front, 0x01 0x23.
    AscToBcd(packed, digits, 3, 0);
    EXPECT_EQ(packed[0], 0x12);
    EXPECT_EQ(packed[1], 0x30);
    AscToBcd(packed, digits, 3, 1);
    EXPECT_EQ(packed[0], 0x01);
    EXPECT_EQ(packed[1], 0x23);
    const unsigned char four[] = {0x11, 0x22, 0x33, 0x44};
    // The leading 0x11 doesn't show in the result, which is made of the three bytes after it.
    EXPECT_EQ(Bytes2Int(four), 0x223344);
    unsigned char le[8] = {1, 0, 0, 0, 0, 0, 0, 0};
    // The flag selects big-endian order: the same bytes 01 00 00 00 read as 1 without it and as
    // 0x01000000 with it.
    EXPECT_EQ(Bin2Int32(le, false), 1u);
    EXPECT_EQ(Bin2Int32(le, true), 0x01000000u);
    char h[8];
    int hl = 0;
    // Both directions use the same flag; the round trip would reverse the bytes if they differed.
    Handle2Bin(0x0102030405060708ull, h, &hl, true);
    EXPECT_EQ(hl, 8);
    EXPECT_EQ(Bin2Handle(reinterpret_cast<unsigned char *>(h), true), 0x0102030405060708ull);
}

TEST(ZvlUtility, TextChecks)
{
    const unsigned char r1[] = {0x90, 0x61, 0x10};
    // The status is the last two bytes, 0x61 0x10. An expected value of one byte is compared with
    // the first of them alone, a longer one with both, and the 0x90 in front plays no part.
    EXPECT_TRUE(ChecApduSW(r1, 3, 0x61));
    EXPECT_TRUE(ChecApduSW(r1, 3, 0x6110));
    const unsigned char r2[] = {0x6A, 0x82};
    EXPECT_FALSE(ChecApduSW(r2, 2, 0x9000));

    char names1[] = "a\0a\0b\0";
    char names2[] = "dev1\0dev2\0";
    // A zero byte at the very start means an empty list.
    char names3[] = "\0";
    char *out[4];
    EXPECT_EQ(GetdevNameList(names1, out), 1);
    EXPECT_EQ(GetdevNameList(names2, out), 2);
    EXPECT_EQ(GetdevNameList(names3, out), 0);

    // One sign may lead and at least one digit must follow; leading zeros are fine, blanks are
    // not.
    for (const char *t : {"-123", "+5", "007"}) {
        EXPECT_TRUE(IsNumber(t)) << t;
    }
    for (const char *t : {"-", "", "12a", "1-2", " 1"}) {
        EXPECT_FALSE(IsNumber(t)) << t;
    }
    EXPECT_EQ(ParseNumber("-42"), -42);
    // Text that is no number gives -1.
    EXPECT_EQ(ParseNumber("x"), -1);
    // The first character must be a lower-case letter or an underscore. Upper case and digits are
    // accepted after it, as in "a1_B", but "Abc" fails.
    for (const char *t : {"a1_B", "_"}) {
        EXPECT_TRUE(IsString(t)) << t;
    }
    for (const char *t : {"Abc", "1abc", "a-b", "ab$"}) {
        EXPECT_FALSE(IsString(t)) << t;
    }

    std::vector<std::string> pieces;
    // An empty piece between two separators or before the first is kept, but the one after a
    // trailing separator is dropped.
    SplitString("a,,b,", pieces, ",");
    EXPECT_EQ(pieces, (std::vector<std::string>{"a", "", "b"}));
    pieces.clear();
    SplitString(",a", pieces, ",");
    EXPECT_EQ(pieces, (std::vector<std::string>{"", "a"}));
    pieces.clear();
    SplitString("abc", pieces, "");
    EXPECT_TRUE(pieces.empty());

    // Adds the scheme and the closing slash where they are missing and leaves a complete address
    // alone.
    EXPECT_EQ(URLCompletion("host:80"), "http://host:80/");
    EXPECT_EQ(URLCompletion("https://h:1/"), "https://h:1/");
    // The check byte is the complement of the XOR: 0x6A ^ 0x82 = 0xE8, which gives 0x17. Masking
    // both sides removes the upper bits that integer promotion brings in.
    EXPECT_EQ(GetByteBCC(const_cast<unsigned char *>(r2), 2) & 0xFF, (~(0x6A ^ 0x82)) & 0xFF);
    EXPECT_EQ(StringPrintf("%s-%d", "x", 7), "x-7");
    // Long output must arrive whole and not be cut at some buffer size.
    EXPECT_EQ(StringPrintf("%s", std::string(3000, 'z').c_str()).size(), 3000u);
}

TEST(ZvlUtility, KeyServiceAddressCheck)
{
    const std::string label63(63, 'a');
    std::string host253;
    // Each round adds 63 letters and a dot. Three rounds make 192 characters, a fourth would reach
    // 256, so the last label gets 61 letters to end at exactly 253.
    while (host253.size() + 64 <= 253) {
        host253 += label63 + ".";
    }
    host253 += std::string(253 - host253.size(), 'b');
    ASSERT_EQ(host253.size(), 253u);
    // The pairs sit on both sides of each limit: labels of 63 and 64 characters, hosts of 253 and
    // 254, ports 65535 and 65536. A port may have leading zeros but an address part may not, and a
    // closing slash is refused, so the output of URLCompletion doesn't pass this check.
    const struct {
        std::string url;
        bool ok;
    } cases[] = {
        {"http://192.168.1.20:8080", true},
        {"https://kms.example.com:8552", true},
        {"http://1kms.example:80", true},
        {"http://10.0.0.1:0080", true},
        {"http://10.0.0.1:65535", true},
        {"http://10.0.0.1:1", true},
        {"http://" + label63 + ".com:80", true},
        {"http://" + std::string(64, 'a') + ".com:80", false},
        {"http://" + host253 + ":80", true},
        {"http://" + host253 + "c:80", false},
        {"http://10.0.0.1", false},
        {"http://10.01.0.1:80", false},
        {"http://host.123:80", false},
        {"http://host-.com:80", false},
        {"HTTP://host.com:80", false},
        {"http://host.com:0", false},
        {"http://host.com:65536", false},
        {"http://host.com:80/", false},
        {"http://1.2.3.4.example.com:80", false},
        {"ftp://host.com:80", false},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(CheckIpAddress(c.url.c_str()), c.ok) << c.url;
    }
    EXPECT_FALSE(CheckIpAddress(nullptr));
}

TEST(ZvlUtility, BoundedCopies)
{
    char dest[4] = {'x', 'x', 'x', 'x'};
    // A copy that doesn't fit is refused as a whole and leaves the destination as it was, while
    // strcpy_s below cuts the text and terminates it: four bytes hold "abc".
    EXPECT_EQ(memcpy_s(dest, 4, "abcdef", 6), 22);
    EXPECT_EQ(dest[0], 'x');
    EXPECT_EQ(memcpy_s(dest, 4, "ab", 2), 0);
    EXPECT_EQ(dest[1], 'b');
    strcpy_s(dest, 4, "abcdef");
    EXPECT_STREQ(dest, "abc");
}

TEST(ZvlUtility, FilesAndTime)
{
    char path[] = "/tmp/zvl_utility_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // The file only has to exist; the helpers open it again by its path.
    close(fd);
    char text[] = "hello";
    EXPECT_EQ(Write(text, path), 0);
    char buf[16] = {};
    EXPECT_EQ(Read(buf, path), 5);
    EXPECT_TRUE(IsFile(path));
    EXPECT_FALSE(IsDir(path));
    char empty[] = "";
    // Empty text is refused, yet the file itself remains.
    EXPECT_EQ(Write(empty, path), -1);
    EXPECT_TRUE(IsFileExist(path));
    char json[] = R"({"type":2})";
    Write(json, path);
    EXPECT_EQ(GetConfigHsmType(path), 2);
    char notJson[] = "nope";
    Write(notJson, path);
    // A file that isn't JSON gives type 0 and no error.
    EXPECT_EQ(GetConfigHsmType(path), 0);
    EXPECT_EQ(DelFile(path), 0);
    EXPECT_FALSE(IsFileExist(path));

    // The time of day is read but dropped: 17:45:10 becomes midnight of the same day in local
    // time, hence localtime_r for the check. tm_year counts from 1900, so 2024 is 124.
    const time_t midnight = StrToTimet("2024-03-05 17:45:10", "%d-%d-%d %d:%d:%d");
    struct tm t {};
    localtime_r(&midnight, &t);
    EXPECT_EQ(t.tm_year, 124);
    EXPECT_EQ(t.tm_mday, 5);
    EXPECT_EQ(t.tm_hour, 0);
    time_t a = 5, b = 5;
    // Two equal times still count as valid.
    EXPECT_TRUE(IsValidTime(a, b));
    EXPECT_EQ(GBToUTF8("plain"), "plain");
}

TEST(ZvlCache, ItemsAreReplacedClearedAndKeptAliveByTheirUsers)
{
    CacheHelper<QCAPP_ITEM> cache;
    auto first = std::make_shared<QCAPP_ITEM>();
    // Watches the item without keeping it alive.
    std::weak_ptr<QCAPP_ITEM> firstWeak = first;
    cache.AddItem("app", first);
    // The cache must be the only owner from here on, or the replaced item could not expire below.
    first.reset();
    cache.AddItem("app", nullptr);
    EXPECT_NE(cache.GetItem("app"), nullptr) << "a null item changes nothing";
    cache.AddItem("app", std::make_shared<QCAPP_ITEM>());
    EXPECT_TRUE(firstWeak.expired()) << "the replaced item is released";

    // An item under an empty name is not stored.
    cache.AddItem("", std::make_shared<QCAPP_ITEM>());
    EXPECT_EQ(cache.GetItem(""), nullptr);

    // This shared pointer is a second owner, so the clear below removes the cache's entry but not
    // the item.
    auto inUse = cache.GetItem("app");
    cache.Clear();
    EXPECT_EQ(cache.GetItem("app"), nullptr);
    ASSERT_NE(inUse, nullptr);
    const unsigned char tokenData[1024] = {1, 2, 3};
    // The address is a mere marker to be read back and points to no object.
    inUse->token.setTokenParams(reinterpret_cast<void *>(0x10), tokenData, 5);
    EXPECT_EQ(inUse->token.getTokenParams(), reinterpret_cast<void *>(0x10))
        << "an item held by a caller survives the clear";
}

TEST(ZvlCache, ClearingTheMediumErasesEverything)
{
    CCacheCenter center;
    UKEY_DATA data{};
    std::strcpy(data.maker, "NorvikHalvesen");
    data.status = 1;
    center.setUkeyData(data);
    // Clearing the status resets the whole record, so the maker's name goes with it.
    center.clearUkeyStatus();
    EXPECT_EQ(center.getUkeyStatus(), 0);
    EXPECT_EQ(center.getUkeyData().maker[0], '\0');
    center.setUkeyStatus(2);
    EXPECT_EQ(center.getUkeyStatus(), 2);
}

TEST(ZvlErrorMapping, LibraryCodesToPublicCodes)
{
    // Several library codes share one public code: 0x0A000004, 0x0A000007 and 0x0A000008 all
    // become 0x00A00004. Codes without an entry of their own end at 0x0D00FFFF. The last row shows
    // that a public code is not passed through, so a result must not be converted twice.
    const struct {
        uint32_t library;
        uint32_t expected;
    } cases[] = {
        {0, 0},
        {0x0A000001, 0x00A00001}, {0x0A000002, 0x00A00002}, {0x0A000003, 0x00A00003},
        {0x0A000004, 0x00A00004}, {0x0A000007, 0x00A00004}, {0x0A000008, 0x00A00004},
        {0x0A000005, 0x00A00005}, {0x0A000006, 0x00A00006}, {0x0A000010, 0x00A00006},
        {0x0A000011, 0x00A00006}, {0x0A000027, 0x00A00006}, {0x0A00000C, 0x00A00007},
        {0x0A000020, 0x00A00009}, {0x0A00005E, 0x0A000010}, {0x0A00005F, 0x0A000010},
        {0x0A000009, 0x00B0FFFF}, {0x0A00000B, 0x00B0FFFF}, {0x0A00000D, 0x00B0FFFF},
        {0x0A000013, 0x00B0FFFF}, {0x0A000015, 0x00B0FFFF}, {0x0A00001F, 0x00B0FFFF},
        {0x0A000022, 0x00B0FFFF}, {0x0A000028, 0x00B0FFFF}, {0x0A00002C, 0x00B0FFFF},
        {0x0A00002F, 0x00B0FFFF}, {0x0A000036, 0x00B0FFFF}, {0x0A000061, 0x00B00001},
        {0x0A00002E, 0x00B00002}, {0x0A000024, 0x00B00003}, {0x0A000025, 0x00B00004},
        {0x0A000026, 0x00B00005}, {0x0A000023, 0x00B00006}, {0x0A000059, 0x00C00001},
        {0x0A00005B, 0x00C00002}, {0x0A00005A, 0x00C00003}, {0x0A0000D0, 0x00D00001},
        {0x0A0000CE, 0x00D00002}, {0x0A000045, 0x00D00003}, {0x0A0000C9, 0x00D00003},
        {0x0A0000CB, 0x00D00004}, {0x0A000048, 0x00D00005}, {0x0A00007A, 0x00D00006},
        {0x0A000057, 0x00D00007}, {0x0A0000BD, 0x00D00008}, {0x0A0000AA, 0x00D00009},
        {0x0A0000D3, 0x0D000010}, {0x0A0000CD, 0x0D000011}, {0x0A0000D1, 0x0D000012},
        {0x0A000063, 0x0D000013}, {0x0A0000CA, 0x0D000013}, {0x0A0000A2, 0x0D000014},
        {0x0A0000BC, 0x0D000015}, {0x0A0000C5, 0x0D000015}, {0x0A000071, 0x0D000016},
        {0x0A0000AD, 0x0D000016}, {0x0A0000C4, 0x0D000016}, {0x0A000073, 0x0D000017},
        {0x0A000014, 0x0D00FFFF}, {0x0A00002D, 0x0D00FFFF}, {0x0A000074, 0x0D00FFFF},
        {0xFFFFFFFF, 0x0D00FFFF}, {0x00A00006, 0x0D00FFFF},
    };
    for (const auto &c : cases) {
        // The function works on int, so 0xFFFFFFFF goes in as -1; casting the result back lets it
        // compare with the unsigned table.
        EXPECT_EQ(static_cast<uint32_t>(convertError(static_cast<int>(c.library))), c.expected)
            << std::hex << c.library;
    }
}

// The organisation key's round keys must not outlive the challenge they encrypted.
TEST(ZvlChallenge, LeavesNoKeyScheduleBehind)
{
    char dir[] = "/tmp/zvl_challenge_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    // Set before SAF_Initialize so that the library puts its store below the temporary directory.
    setenv("PEMKO_SAF_STORE_DIR", (std::string(dir) + "/store").c_str(), 1);
    SAF_INIT_INFO info{};
    ASSERT_EQ(SAF_Initialize(6, &info), 0);
    unsigned char challenge[64] = {};
    int length = 0;
    EXPECT_EQ(LocalServerMgr::Instance().getAuthData("00112233445566778899AABBCCDDEEFF", challenge,
                                                     length),
              0);
    // The encrypted challenge is a single SM4 block.
    EXPECT_EQ(length, 16);
    const uint32_t zeros[32] = {};
    // Looks directly at the 32 round keys that every SM4 call in the process shares.
    EXPECT_EQ(std::memcmp(GM::sk, zeros, sizeof zeros), 0);
    // The library is closed before the directory that holds its store is removed.
    SAF_Finalize();
    std::filesystem::remove_all(dir);
}

} // namespace
