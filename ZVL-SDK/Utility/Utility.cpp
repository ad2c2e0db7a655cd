#include "Utility/Utility.h"

#include "Json/CJson.h"

#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

// ------------------------------------------------------------ hexadecimal and byte packing

int ByteToHexStr(const unsigned char *source, char *dest, int sourceLen)
{
    static const char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < sourceLen; ++i) {
        dest[2 * i] = digits[source[i] >> 4];
        dest[2 * i + 1] = digits[source[i] & 0x0F];
    }
    return sourceLen * 2;
}

std::string ByteToHexStr(const unsigned char *source, int sourceLen, bool lowerCase)
{
    std::string s(static_cast<size_t>(sourceLen > 0 ? sourceLen * 2 : 0), '\0');
    if (sourceLen > 0) {
        ByteToHexStr(source, s.data(), sourceLen);
    }
    if (lowerCase) {
        for (char &c : s) {
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return s;
}

char *Bin2HexString(unsigned char *bin, int len, char *out)
{
    if (!bin || len == 0) {
        return nullptr;
    }
    for (int i = 0; i < len; ++i) {
        std::snprintf(out + 2 * i, 3, "%02X", bin[i]);
    }
    return out;
}

std::string Bin2HexStr(unsigned char *bin, int len)
{
    if (!bin || len <= 0) {
        return std::string();
    }
    std::string s(static_cast<size_t>(len) * 2 + 1, '\0');
    Bin2HexString(bin, len, s.data());
    s.resize(static_cast<size_t>(len) * 2);
    return s;
}

int HexStrToByte(const char *source, unsigned char *dest, int sourceLen)
{
    for (int i = 0; i + 1 < sourceLen; i += 2) {
        const int hi = std::toupper(static_cast<unsigned char>(source[i]));
        const int lo = std::toupper(static_cast<unsigned char>(source[i + 1]));
        const int h = hi < ':' ? hi - 48 : hi - 55;
        const int l = lo < ':' ? lo - 48 : lo - 55;
        dest[i / 2] = static_cast<unsigned char>(((h << 4) | (l & 0x0F)) & 0xFF);
    }
    return sourceLen / 2;
}

int Char2Number(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

int HexString2Bin(const char *hex, char *out)
{
    const size_t len = std::strlen(hex);
    size_t i = 0;
    int n = 0;
    if (len % 2 == 1) {
        out[n++] = static_cast<char>(Char2Number(hex[0]));
        i = 1;
    }
    for (; i < len; i += 2) {
        out[n++] = static_cast<char>(Char2Number(hex[i]) << 4 | Char2Number(hex[i + 1]));
    }
    return n;
}

void BcdToAsc(char *asc, char *bcd, int digits, char rightAligned)
{
    const int start = (digits % 2 == 1 && rightAligned) ? 1 : 0;
    for (int i = 0; i < digits; ++i) {
        const int nib = start + i;
        const unsigned char byte = static_cast<unsigned char>(bcd[nib / 2]);
        const int v = nib % 2 == 0 ? byte >> 4 : byte & 0x0F;
        asc[i] = static_cast<char>(v < 10 ? '0' + v : 'A' + v - 10);
    }
    asc[digits > 0 ? digits : 0] = '\0';
}

void AscToBcd(unsigned char *bcd, unsigned char *asc, int digits, unsigned char rightAligned)
{
    auto value = [](unsigned char c) -> unsigned char {
        if (c > 0x60) return static_cast<unsigned char>(c - 87);
        if (c > 0x40) return static_cast<unsigned char>(c - 55);
        if (c > 0x2F) return static_cast<unsigned char>(c - 48);
        return 0;
    };
    std::vector<unsigned char> nibbles;
    const bool odd = digits % 2 == 1;
    if (odd && rightAligned) {
        nibbles.push_back(0);
    }
    for (int i = 0; i < digits; ++i) {
        nibbles.push_back(value(asc[i]) & 0x0F);
    }
    if (nibbles.size() % 2 == 1) {
        nibbles.push_back(0);
    }
    for (size_t i = 0; i < nibbles.size(); i += 2) {
        bcd[i / 2] = static_cast<unsigned char>(nibbles[i] << 4 | nibbles[i + 1]);
    }
}

void Int2ByteArray(int value, unsigned char *out)
{
    const uint32_t v = static_cast<uint32_t>(value);
    out[0] = static_cast<unsigned char>(v >> 24);
    out[1] = static_cast<unsigned char>(v >> 16);
    out[2] = static_cast<unsigned char>(v >> 8);
    out[3] = static_cast<unsigned char>(v);
}

int Bytes2Int(const unsigned char *bytes)
{
    return bytes[1] << 16 | bytes[2] << 8 | bytes[3];
}

namespace {

template <typename T>
T unpack(const unsigned char *bytes, int n, bool bigEndian)
{
    T v = 0;
    for (int i = 0; i < n; ++i) {
        const int idx = bigEndian ? i : n - 1 - i;
        v = static_cast<T>(v << 8 | bytes[idx]);
    }
    return v;
}

} // namespace

uint32_t Bin2Int32(unsigned char *bytes, bool bigEndian) { return unpack<uint32_t>(bytes, 4, bigEndian); }
uint64_t Bin2Int64(unsigned char *bytes, bool bigEndian) { return unpack<uint64_t>(bytes, 8, bigEndian); }
uintptr_t Bin2Handle(unsigned char *bytes, bool bigEndian)
{
    return static_cast<uintptr_t>(unpack<uint64_t>(bytes, 8, bigEndian));
}

char *Handle2Bin(uintptr_t handle, char *out, int *outLen, bool bigEndian)
{
    const uint64_t v = handle;
    for (int i = 0; i < 8; ++i) {
        const int shift = bigEndian ? 8 * (7 - i) : 8 * i;
        out[i] = static_cast<char>((v >> shift) & 0xFF);
    }
    if (outLen) {
        *outLen = 8;
    }
    return out;
}

// ------------------------------------------------------------ checks and text

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Four dotted groups of 1 to 3 digits, each at most 255, no leading zero; the length read.
size_t dottedAddressLength(const char *p)
{
    size_t pos = 0;
    for (int group = 0; group < 4; ++group) {
        if (group > 0) {
            if (p[pos] != '.') {
                return 0;
            }
            ++pos;
        }
        size_t digits = 0;
        int value = 0;
        while (digits < 3 && isDigit(p[pos + digits])) {
            value = value * 10 + (p[pos + digits] - '0');
            ++digits;
        }
        if (digits == 0 || value > 255 || (digits > 1 && p[pos] == '0')) {
            return 0;
        }
        pos += digits;
    }
    return pos;
}

size_t hostNameLength(const char *p)
{
    size_t pos = 0;
    bool lastAllDigits = true;
    while (true) {
        size_t label = 0;
        bool allDigits = true;
        while (std::isalnum(static_cast<unsigned char>(p[pos + label])) || p[pos + label] == '-') {
            if (!isDigit(p[pos + label])) {
                allDigits = false;
            }
            ++label;
        }
        if (label == 0 || label > 63 || p[pos] == '-' || p[pos + label - 1] == '-') {
            return 0;
        }
        lastAllDigits = allDigits;
        pos += label;
        if (p[pos] != '.') {
            break;
        }
        ++pos;
    }
    if (lastAllDigits || pos > 253) {
        return 0;
    }
    return pos;
}

} // namespace

bool CheckIpAddress(const char *address)
{
    if (!address) {
        return false;
    }
    const char *rest;
    if (std::strncmp(address, "http://", 7) == 0) {
        rest = address + 7;
    } else if (std::strncmp(address, "https://", 8) == 0) {
        rest = address + 8;
    } else {
        return false;
    }
    size_t host = dottedAddressLength(rest);
    if (host == 0) {
        host = hostNameLength(rest);
    }
    if (host == 0 || rest[host] != ':') {
        return false;
    }
    const char *port = rest + host + 1;
    if (!*port) {
        return false;
    }
    unsigned long value = 0;
    for (const char *p = port; *p; ++p) {
        if (!isDigit(*p)) {
            return false;
        }
        value = value * 10 + static_cast<unsigned long>(*p - '0');
        if (value > 65535) {
            return false;
        }
    }
    return value >= 1;
}

bool IsString(const char *text)
{
    if (!text || !*text) {
        return false;
    }
    if (!(text[0] == '_' || (text[0] >= 'a' && text[0] <= 'z'))) {
        return false;
    }
    for (const char *p = text + 1; *p; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (!(c == '_' || (c < 0x80 && std::isalnum(c)))) {
            return false;
        }
    }
    return true;
}

bool IsNumber(const char *text)
{
    if (!text) {
        return false;
    }
    const char *p = text;
    if (*p == '+' || *p == '-') {
        ++p;
    }
    if (!*p) {
        return false;
    }
    for (; *p; ++p) {
        if (!isDigit(*p)) {
            return false;
        }
    }
    return true;
}

int ParseNumber(const char *text)
{
    if (!IsNumber(text)) {
        return -1;
    }
    return static_cast<int>(std::strtoll(text, nullptr, 10));
}

bool ChecApduSW(const unsigned char *response, int len, unsigned short expected)
{
    if (!response || len < 2) {
        return false;
    }
    const unsigned sw1 = response[len - 2];
    const unsigned sw2 = response[len - 1];
    if (sw1 == expected) {
        return true;
    }
    return (sw1 * 256 + sw2) == expected;
}

uint32_t GetByteSum(unsigned char *bytes, unsigned int count)
{
    uint32_t sum = 0;
    for (unsigned i = 0; i < count; ++i) {
        sum += bytes[i];
    }
    return sum;
}

int GetByteBCC(unsigned char *bytes, unsigned int count)
{
    int x = 0;
    for (unsigned i = 0; i < count; ++i) {
        x ^= bytes[i];
    }
    return ~x;
}

int GetdevNameList(char *nameList, char **names)
{
    int n = 0;
    for (char *p = nameList; p && *p; p += std::strlen(p) + 1) {
        names[n++] = p;
    }
    if (n >= 2 && std::strcmp(names[0], names[1]) == 0) {
        return 1;
    }
    return n;
}

void SplitString(const std::string &text, std::vector<std::string> &pieces,
                 const std::string &separator)
{
    if (separator.empty()) {
        return;
    }
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t idx = text.find(separator, pos);
        if (idx == std::string::npos) {
            pieces.push_back(text.substr(pos));
            return;
        }
        pieces.push_back(text.substr(pos, idx - pos));
        pos = idx + separator.size();
    }
}

std::string URLCompletion(const std::string &address)
{
    std::string url = address;
    if (url.find("http://") == std::string::npos && url.find("https://") == std::string::npos) {
        url = "http://" + url;
    }
    if (url.empty() || url.back() != '/') {
        url += "/";
    }
    return url;
}

// ------------------------------------------------------------ formatting and character sets

void StringAppendV(std::string *dst, const char *format, va_list ap)
{
    char space[1024];
    va_list copy;
    va_copy(copy, ap);
    const int n = std::vsnprintf(space, sizeof space, format, copy);
    va_end(copy);
    if (n < 0) {
        return;
    }
    if (n < static_cast<int>(sizeof space)) {
        dst->append(space, static_cast<size_t>(n));
        return;
    }
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    va_copy(copy, ap);
    const int m = std::vsnprintf(buf.data(), buf.size(), format, copy);
    va_end(copy);
    if (m >= 0 && m < static_cast<int>(buf.size())) {
        dst->append(buf.data(), static_cast<size_t>(m));
    }
}

std::string StringPrintf(const char *format, ...)
{
    std::string result;
    va_list ap;
    va_start(ap, format);
    StringAppendV(&result, format, ap);
    va_end(ap);
    return result;
}

int EncodingConvert(const char *fromCharset, const char *toCharset, char *in, size_t inLen,
                    char *out, size_t outCapacity)
{
    iconv_t cd = iconv_open(toCharset, fromCharset);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::fprintf(stderr, "%s to %s conversion not available\n", fromCharset, toCharset);
        return -1;
    }
    if (outCapacity == 0) {
        iconv_close(cd);
        return -1;
    }
    char *inPtr = in;
    char *outPtr = out;
    size_t inLeft = inLen;
    size_t outLeft = outCapacity - 1;
    const size_t rc = iconv(cd, &inPtr, &inLeft, &outPtr, &outLeft);
    iconv_close(cd);
    if (rc == static_cast<size_t>(-1)) {
        std::fprintf(stderr, "conversion failure\n");
        return -1;
    }
    *outPtr = '\0';
    return 0;
}

namespace {

std::string convert(const char *from, const char *to, const char *text)
{
    const size_t len = std::strlen(text);
    std::vector<char> in(text, text + len + 1);
    std::vector<char> out(len * 2 + 1, '\0');
    if (EncodingConvert(from, to, in.data(), len, out.data(), out.size()) != 0) {
        return std::string(text);
    }
    return std::string(out.data());
}

} // namespace

std::string GBToUTF8(const char *text)
{
    if (!text) {
        return std::string();
    }
    return convert("gb2312", "utf-8", text);
}

std::string UTF8ToGB(const char *text)
{
    if (!text || !*text) {
        return std::string();
    }
    return convert("utf-8", "gb2312", text);
}

std::string unicodeToUtf8(const char *) { return std::string(); }

// ------------------------------------------------------------ files

bool IsFileExist(const char *path)
{
    return path && ::access(path, F_OK) == 0;
}

bool IsFile(const std::string &path)
{
    const std::string native = UTF8ToGB(path.c_str());
    struct stat st {};
    return ::stat(native.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string &path)
{
    const std::string native = UTF8ToGB(path.c_str());
    struct stat st {};
    return ::stat(native.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int DelFile(const std::string &path)
{
    const std::string native = UTF8ToGB(path.c_str());
    if (IsFile(path)) {
        return std::remove(native.c_str());
    }
    ::unlink(native.c_str());
    return -1;
}

int DelDir(const std::string &path) { return ::rmdir(path.c_str()); }

void DeleteOldFiles(const std::string &, int, bool) {}

int Write(char *text, char *path)
{
    FILE *f = std::fopen(path, "wb");
    if (!f) {
        return -1;
    }
    const size_t n = std::fwrite(text, 1, std::strlen(text), f);
    std::fclose(f);
    return n > 0 ? 0 : -1;
}

int Read(char *buffer, char *path)
{
    if (!buffer) {
        return -1;
    }
    FILE *f = std::fopen(path, "r");
    if (!f) {
        return -1;
    }
    std::fseek(f, 0, SEEK_END);
    const long size = std::ftell(f);
    std::fseek(f, 0, SEEK_SET);
    const size_t n = size > 0 ? std::fread(buffer, 1, static_cast<size_t>(size), f) : 0;
    std::fclose(f);
    return static_cast<int>(n);
}

int fopen_s(FILE **file, const char *path, const char *mode)
{
    *file = std::fopen(path, mode);
    return *file ? 0 : -1;
}

int GetConfigHsmType(const char *path)
{
    FILE *f = std::fopen(path, "r");
    if (!f) {
        std::printf("open json config file %s failed", path);
        return 0;
    }
    char buf[4097];
    const size_t n = std::fread(buf, 1, 4096, f);
    buf[n] = '\0';
    int type = 0;
    if (cJSON *doc = cJSON_Parse(buf, nullptr)) {
        type = cJSON_GetInt(doc, "type", 1);
        if (type < 0 || type > 3) {
            std::printf("invalid hsm type:%d", type);
        }
        cJSON_Delete(doc);
    }
    std::fclose(f);
    return type;
}

// ------------------------------------------------------------ time and waiting

void GetTimeStamp(unsigned int &timestamp)
{
    timestamp = static_cast<unsigned int>(std::time(nullptr));
}

time_t NowTime()
{
    const time_t now = std::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = -1;
    return std::mktime(&t);
}

time_t StrToTimet(const char *text, const char *format)
{
    struct tm t {};
    int ignored1 = 0, ignored2 = 0;
    std::sscanf(text, format, &t.tm_year, &t.tm_mon, &t.tm_mday, &t.tm_hour, &t.tm_min,
                &t.tm_sec, &ignored1, &ignored2);
    t.tm_year -= 1900;
    t.tm_mon -= 1;
    t.tm_hour = t.tm_min = t.tm_sec = 0;
    t.tm_isdst = 0;
    return std::mktime(&t);
}

bool IsValidTime(time_t &a, time_t &b) { return a >= b; }

namespace {
[[maybe_unused]] std::string GetCurDatetime(const char *format)
{
    const time_t now = std::time(nullptr);
    struct tm t {};
    localtime_r(&now, &t);
    char buf[64];
    const size_t n = std::strftime(buf, sizeof buf, format, &t);
    return std::string(buf, n);
}
} // namespace

void Delay100us(unsigned int n) { ::usleep(n * 100); }

// ------------------------------------------------------------ bounded copies

int memcpy_s(void *dest, unsigned int destSize, const void *source, unsigned int count)
{
    if (count > destSize) {
        return EINVAL;
    }
    if (count > 0) {
        std::memcpy(dest, source, count);
    }
    return 0;
}

int strcpy_s(char *dest, unsigned int destSize, const char *source)
{
    if (destSize == 0) {
        return EINVAL;
    }
    std::snprintf(dest, destSize, "%s", source);
    return 0;
}

void Print(unsigned char *, int) {}
void PrintData(unsigned char *, int) {}
