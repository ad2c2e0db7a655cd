// Process-wide state of the SDK: the login items, the medium data and the (unused) key caches.
// Each cache and the medium record carry their own mutex; these are the innermost locks.
#pragma once

#include "CacheCenter/CacheHelper.h"
#include "CacheCenter/Singleton.h"

#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

enum UKEY_STATUS { UKEY_STATUS_NONE = 0, UKEY_STATUS_PRESENT = 1, UKEY_STATUS_REMOVED = 2 };

// Medium data; copied as a whole.
struct UKEY_DATA {
    char maker[128];
    char devType[128];
    char devSN[128];
    int bindStatus;
    int status;
    uint64_t keyTotal;
    uint64_t keyUsed;
    char reserved[800 - 3 * 128 - 2 * sizeof(int) - 2 * sizeof(uint64_t)];
};
static_assert(sizeof(UKEY_DATA) == 800, "the medium record is 800 bytes");

// Login token of the key platform. Every access holds the token's own mutex.
class Token {
public:
    void setTokenParams(void *handle, const unsigned char *data, uint32_t validity);
    // Copies the data (1024 bytes) and the validity out when asked for; returns the handle.
    void *getTokenParams(unsigned char *data = nullptr, uint32_t *validity = nullptr) const;
    void clearToken();

private:
    mutable std::mutex mutex_;
    uint32_t validity_ = 0;
    void *handle_ = nullptr;
    unsigned char data_[1024] = {};
};

// The login item of the application at the key platform.
struct QCAPP_ITEM {
    char appName[128] = {};
    char devSN[128] = {};
    char account[128] = {};
    int appType = 2;
    char appID[64] = {};
    char pin[16] = {};
    Token token;

    ~QCAPP_ITEM();
};

struct QC_CLIENT_ITEM {
    std::string name;
};

struct SESSION_KEY_ITEM {
    time_t expireTime = 0;
    time_t lastUseTime = 0;
    uint32_t useCount = 0;
    void *keyHandle = nullptr;
};

class CCacheCenter {
public:
    void addAppItem(const std::string &name, std::shared_ptr<QCAPP_ITEM> item);
    std::shared_ptr<QCAPP_ITEM> getAppItem(const std::string &name) const;
    void clearAppCache();
    void clearIaspKeyItem();
    void clearKeyMap();

    void setUkeyData(const UKEY_DATA &data);
    UKEY_DATA getUkeyData() const;
    void clearUkeyStatus();
    void setUkeyStatus(int status);
    int getUkeyStatus() const;
    // The medium fields that change after the set-up, each under the medium mutex.
    void setUkeySerial(const char *serial);
    void setUkeyAmounts(uint64_t total, uint64_t used);

private:
    CacheHelper<QC_CLIENT_ITEM> clientCache_;
    CacheHelper<QCAPP_ITEM> appCache_;
    CacheHelper<SESSION_KEY_ITEM> keyItemCache_;
    mutable std::mutex ukeyMutex_;
    UKEY_DATA ukey_{};
    ThreadSafe::map<uint64_t, std::shared_ptr<SESSION_KEY_ITEM>> keyMap_;
};

using CacheCenter = Singleton<CCacheCenter>;
