#include "CacheCenter/CacheCenter.h"

#include <strings.h>

void Token::setTokenParams(void *handle, const unsigned char *data, uint32_t validity)
{
    std::lock_guard lock(mutex_);
    handle_ = handle;
    std::memcpy(data_, data, sizeof data_);
    validity_ = validity;
}

void *Token::getTokenParams(unsigned char *data, uint32_t *validity) const
{
    std::lock_guard lock(mutex_);
    if (data) {
        std::memcpy(data, data_, sizeof data_);
    }
    if (validity) {
        *validity = validity_;
    }
    return handle_;
}

void Token::clearToken()
{
    std::lock_guard lock(mutex_);
    handle_ = nullptr;
    explicit_bzero(data_, sizeof data_);
    validity_ = 0;
}

QCAPP_ITEM::~QCAPP_ITEM()
{
    explicit_bzero(pin, sizeof pin);
    token.clearToken();
}

void CCacheCenter::addAppItem(const std::string &name, std::shared_ptr<QCAPP_ITEM> item)
{
    appCache_.AddItem(name, std::move(item));
}

std::shared_ptr<QCAPP_ITEM> CCacheCenter::getAppItem(const std::string &name) const
{
    return appCache_.GetItem(name);
}

void CCacheCenter::clearAppCache() { appCache_.Clear(); }
void CCacheCenter::clearIaspKeyItem() { keyItemCache_.Clear(); }
void CCacheCenter::clearKeyMap() { keyMap_.clear(); }

void CCacheCenter::setUkeyData(const UKEY_DATA &data)
{
    std::lock_guard lock(ukeyMutex_);
    ukey_ = data;
}

UKEY_DATA CCacheCenter::getUkeyData() const
{
    std::lock_guard lock(ukeyMutex_);
    return ukey_;
}

void CCacheCenter::clearUkeyStatus()
{
    std::lock_guard lock(ukeyMutex_);
    std::memset(&ukey_, 0, sizeof ukey_);
}

void CCacheCenter::setUkeyStatus(int status)
{
    std::lock_guard lock(ukeyMutex_);
    ukey_.status = status;
}

int CCacheCenter::getUkeyStatus() const
{
    std::lock_guard lock(ukeyMutex_);
    return ukey_.status;
}

void CCacheCenter::setUkeySerial(const char *serial)
{
    std::lock_guard lock(ukeyMutex_);
    std::memset(ukey_.devSN, 0, sizeof ukey_.devSN);
    if (serial) {
        std::strncpy(ukey_.devSN, serial, sizeof ukey_.devSN - 1);
    }
}

void CCacheCenter::setUkeyAmounts(uint64_t total, uint64_t used)
{
    std::lock_guard lock(ukeyMutex_);
    ukey_.keyTotal = total;
    ukey_.keyUsed = used;
}
