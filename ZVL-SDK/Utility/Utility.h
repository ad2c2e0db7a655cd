// Small conversions and checks used across the SDK: hexadecimal text and bytes, byte packing,
// text checks, the key-service address check, bounded copies, printf-style formatting,
// character sets, files and time. None of them is exported from the library.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

// ---- hexadecimal and byte packing
int ByteToHexStr(const unsigned char *source, char *dest, int sourceLen);
std::string ByteToHexStr(const unsigned char *source, int sourceLen, bool lowerCase);
char *Bin2HexString(unsigned char *bin, int len, char *out);
std::string Bin2HexStr(unsigned char *bin, int len);
int HexStrToByte(const char *source, unsigned char *dest, int sourceLen);
int Char2Number(char c);
int HexString2Bin(const char *hex, char *out);
void BcdToAsc(char *asc, char *bcd, int digits, char rightAligned);
void AscToBcd(unsigned char *bcd, unsigned char *asc, int digits, unsigned char rightAligned);
void Int2ByteArray(int value, unsigned char *out);
int Bytes2Int(const unsigned char *bytes);
uint32_t Bin2Int32(unsigned char *bytes, bool bigEndian);
uint64_t Bin2Int64(unsigned char *bytes, bool bigEndian);
uintptr_t Bin2Handle(unsigned char *bytes, bool bigEndian);
char *Handle2Bin(uintptr_t handle, char *out, int *outLen, bool bigEndian);

// ---- checks and text
bool CheckIpAddress(const char *address);
bool IsString(const char *text);
bool IsNumber(const char *text);
int ParseNumber(const char *text);
bool ChecApduSW(const unsigned char *response, int len, unsigned short expected);
uint32_t GetByteSum(unsigned char *bytes, unsigned int count);
int GetByteBCC(unsigned char *bytes, unsigned int count);
int GetdevNameList(char *nameList, char **names);
void SplitString(const std::string &text, std::vector<std::string> &pieces,
                 const std::string &separator);
std::string URLCompletion(const std::string &address);

// ---- formatting and character sets
std::string StringPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));
void StringAppendV(std::string *dst, const char *format, va_list ap);
int EncodingConvert(const char *fromCharset, const char *toCharset, char *in, size_t inLen,
                    char *out, size_t outCapacity);
std::string GBToUTF8(const char *text);
std::string UTF8ToGB(const char *text);
std::string unicodeToUtf8(const char *text);

// ---- files
bool IsFileExist(const char *path);
bool IsFile(const std::string &path);
bool IsDir(const std::string &path);
int DelFile(const std::string &path);
int DelDir(const std::string &path);
void DeleteOldFiles(const std::string &dir, int days, bool recursive);
int Write(char *text, char *path);
int Read(char *buffer, char *path);
int fopen_s(FILE **file, const char *path, const char *mode);
int GetConfigHsmType(const char *path);

// ---- time and waiting
void GetTimeStamp(unsigned int &timestamp);
time_t NowTime();
time_t StrToTimet(const char *text, const char *format);
bool IsValidTime(time_t &a, time_t &b);
void Delay100us(unsigned int n);

// ---- bounded copies
int memcpy_s(void *dest, unsigned int destSize, const void *source, unsigned int count);
int strcpy_s(char *dest, unsigned int destSize, const char *source);

void Print(unsigned char *data, int len);
void PrintData(unsigned char *data, int len);
