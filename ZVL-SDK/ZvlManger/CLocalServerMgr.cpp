#include "ZvlManger/CLocalServerMgr.h"

#include "CacheCenter/CacheCenter.h"
#include "Crypto/CryptoUtil.h"
#include "Crypto/SM4.h"
#include "Log/ZvlLog.h"
#include "SafApi/CSafApiHelper.h"
#include "Utility/Utility.h"

#include <cstring>
#include <exception>
#include <memory>
#include <strings.h>

namespace {

// Fixed vector of every bulk encryption and decryption; receiving nodes decrypt with it.
const char *const kFixedIv = "7C0E9A51B3D84F26A0E1C95B7D3F6248";

constexpr unsigned int kKeyIdCapacity = 128;
constexpr unsigned int kTokenDataCapacity = 1024;

std::atomic<DevEventCallback> g_deviceCallback{nullptr};

std::string field(const char *text, size_t width) { return std::string(text, strnlen(text, width)); }

// Every key operation runs inside this frame: an exception becomes an error line and 0x0A000002.
template <typename Work>
int guarded(const char *phrase, Work work)
{
    try {
        return work();
    } catch (const std::exception &e) {
        ZVL_ERROR << phrase << ",执行异常: " << e.what();
        return ZVL_LIB_EXCEPTION;
    }
}

QcAppInfo peerRecord(const char *peer)
{
    QcAppInfo info{};
    info.appType = 2;
    memcpy_s(info.account, sizeof info.account, peer, strnlen(peer, sizeof info.account));
    return info;
}

} // namespace

// ------------------------------------------------------------------ state

std::string CLocalServerMgr::appName() const
{
    std::lock_guard lock(m_stateMutex);
    return m_appName;
}

std::string CLocalServerMgr::loginAppName() const
{
    std::lock_guard lock(m_stateMutex);
    return m_loginAppName;
}

void CLocalServerMgr::clearInit()
{
    {
        std::lock_guard lock(m_stateMutex);
        m_appName.clear();
        m_orgCode.clear();
        explicit_bzero(m_orgKey, sizeof m_orgKey);
        m_orgKeyLength = 0;
        m_loginAppName.clear();
    }
    ZVL_INFO << "清除缓存数据、标志位";
}

// ------------------------------------------------------------------ medium set-up

int setLocalZvlService(int spmType)
{
    CSafApiHelper &saf = SafApiHelper::Instance();
    if (saf.isMediumSetUp()) {
        ZVL_INFO << "无需再次设置本地盾,返回成功";
        return 0;
    }
    UKEY_DATA data{};
    data.status = UKEY_STATUS_NONE;
    std::strncpy(data.maker, "NorvikHalvesen", sizeof data.maker - 1);
    if (spmType == ZVL_SPM_UKEY) {
        std::strncpy(data.devType, "PLV_UKEY_V1.0.0", sizeof data.devType - 1);
    } else if (spmType == ZVL_SPM_SCM) {
        std::strncpy(data.devType, "PLV_SCM_V1.0.0", sizeof data.devType - 1);
    } else {
        ZVL_ERROR << "不支持的介质类型:" << spmType;
        return ZVL_ERR_SPM_TYPE;
    }
    CacheCenter::Instance().setUkeyData(data);
    saf.setMediumSetUp(true);
    return 0;
}

int clearLocalZvlService()
{
    CacheCenter::Instance().clearUkeyStatus();
    CSafApiHelper &saf = SafApiHelper::Instance();
    saf.setMediumSetUp(false);
    saf.finalize();
    return 0;
}

// ------------------------------------------------------------------ authentication and login

int CLocalServerMgr::getAuthData(const char *orgKey, unsigned char *out, int &outLength)
{
    CSafApiHelper &saf = SafApiHelper::Instance();
    unsigned char random[16] = {};
    unsigned int randomLength = sizeof random;
    const int rc = saf.getRandom(random, &randomLength);
    if (rc != 0) {
        ZVL_ERROR << "获取随机数数据出错：" << saf.getError(rc);
        return rc;
    }
    std::string data(reinterpret_cast<char *>(random), randomLength);
    const bool ok = AuthRandomEncryptStr(data, orgKey, reinterpret_cast<char *>(out), outLength);
    // The organisation key's schedule must not stay in the process-wide SM4 state.
    GM::sm4_wipe_state();
    explicit_bzero(random, sizeof random);
    explicit_bzero(data.data(), data.size());
    if (!ok) {
        ZVL_ERROR << "认证数据加密数据失败";
        return ZVL_LIB_AUTH_DATA;
    }
    return 0;
}

int CLocalServerMgr::initAuth(const ORG_INFO *org, const APP_INFO *app, int spmType,
                              const char *qdnsUrl)
{
    CSafApiHelper &saf = SafApiHelper::Instance();
    int rc = saf.initialize(app, spmType, qdnsUrl);
    if (rc != 0) {
        ZVL_ERROR << "初始化SAF失败 ret:" << rc;
        if (rc != ZVL_LIB_ALREADY_INIT) {
            return rc;
        }
    }
    if (spmType == ZVL_SPM_SCM) {
        rc = saf.pullScmKey(app);
        if (rc != 0) {
            ZVL_ERROR << "拉取密钥失败 ret:" << rc << " msg:" << saf.getError(rc);
            return rc;
        }
    }
    unsigned char challenge[64] = {};
    int challengeLength = 0;
    const std::string orgKey = field(org->orgKey, sizeof org->orgKey);
    rc = getAuthData(orgKey.c_str(), challenge, challengeLength);
    if (rc != 0) {
        ZVL_ERROR << "获取认证数据出错,ret = " << rc;
        return rc;
    }
    if (challengeLength < 1 || challengeLength > 16) {
        ZVL_ERROR << "挑战码长度错误,cipherRanlen =" << challengeLength;
        return ZVL_LIB_BAD_STATE;
    }
    const std::string orgCode = field(org->orgCode, sizeof org->orgCode);
    rc = saf.authorization(orgCode.c_str(), challenge, 16);
    if (rc != 0) {
        ZVL_ERROR << "应用鉴权出错";
        return rc;
    }
    const std::string serial = saf.getDevSN();
    if (serial.empty()) {
        ZVL_ERROR << "获取DevSN失败";
    } else {
        CacheCenter::Instance().setUkeyStatus(UKEY_STATUS_PRESENT);
        CacheCenter::Instance().setUkeySerial(serial.c_str());
    }
    rc = qcLogin(app);
    if (rc != 0) {
        ZVL_ERROR << "登录密服平台失败";
        return rc;
    }
    ZVL_INFO << "初始化成功";
    {
        std::lock_guard lock(m_stateMutex);
        m_appName = kQcAppName;
        m_orgCode = orgCode;
        explicit_bzero(m_orgKey, sizeof m_orgKey);
        m_orgKeyLength = 0;
        if (orgKey.size() == 32) {
            char raw[16];
            m_orgKeyLength = static_cast<size_t>(HexString2Bin(orgKey.c_str(), raw));
            std::memcpy(m_orgKey, raw, sizeof raw);
            explicit_bzero(raw, sizeof raw);
        } else if (orgKey.size() == 16) {
            std::memcpy(m_orgKey, orgKey.data(), 16);
            m_orgKeyLength = 16;
        }
    }
    m_initialized.store(1);
    return 0;
}

void CLocalServerMgr::keyUsage(void *token)
{
    CSafApiHelper &saf = SafApiHelper::Instance();
    QcKeyInfo info{};
    const int rc = saf.qcSPMKeyInfo(token, &info);
    if (rc == 0) {
        CacheCenter::Instance().setUkeyAmounts(info.total, info.used);
        ZVL_INFO << "【充注密钥的总量】 =" << info.total << ",【已用充注密钥量】 =" << info.used;
    } else {
        ZVL_INFO << "获取密钥使用量信息失败：" << saf.getError(rc);
    }
}

int CLocalServerMgr::qcLogin(const APP_INFO *app)
{
    CSafApiHelper &saf = SafApiHelper::Instance();
    {
        std::lock_guard lock(m_stateMutex);
        m_loginAppName = kQcAppName;
    }
    QcAppInfo appInfo{};
    appInfo.appType = 2;
    memcpy_s(appInfo.account, sizeof appInfo.account, app->account, sizeof app->account);
    memcpy_s(appInfo.appID, sizeof appInfo.appID, app->appID, sizeof app->appID);
    QcAuthInfo authInfo{};
    authInfo.authType = 1;
    strcpy_s(authInfo.appName, sizeof authInfo.appName, kQcAppName);
    memcpy_s(authInfo.pin, sizeof authInfo.pin, app->pin, strnlen(app->pin, sizeof app->pin));

    auto item = std::make_shared<QCAPP_ITEM>();
    strcpy_s(item->appName, 16, kQcAppName);
    const UKEY_DATA ukey = CacheCenter::Instance().getUkeyData();
    memcpy_s(item->devSN, sizeof item->devSN, ukey.devSN, sizeof ukey.devSN);
    memcpy_s(item->account, sizeof item->account, app->account, sizeof app->account);
    item->appType = 2;
    memcpy_s(item->appID, sizeof item->appID, app->appID, sizeof app->appID);
    memcpy_s(item->pin, sizeof item->pin, app->pin, sizeof app->pin);

    unsigned int dataLength = kTokenDataCapacity;
    const int rc = saf.qcLogin(&appInfo, &authInfo, item->token, dataLength);
    explicit_bzero(&authInfo, sizeof authInfo);
    if (rc != 0) {
        ZVL_ERROR << "登录密服平台失败：" << saf.getError(rc);
        return rc;
    }
    uint32_t validity = 0;
    void *token = item->token.getTokenParams(nullptr, &validity);
    ZVL_INFO << "【登录密服平台成功】有效期=" << validity;
    keyUsage(token);
    CacheCenter::Instance().addAppItem(kQcAppName, std::move(item));
    return 0;
}

bool CLocalServerMgr::reQcLogin()
{
    CSafApiHelper &saf = SafApiHelper::Instance();
    auto item = CacheCenter::Instance().getAppItem(loginAppName());
    if (!item) {
        ZVL_ERROR << "【重新登录密服】失败，未找量子app应用";
        return false;
    }
    void *old = item->token.getTokenParams();
    if (old && saf.qcTokenIsValid(old)) {
        ZVL_INFO << "退出上次登录";
        saf.qcLogout(old);
        item->token.clearToken();
    }
    QcAppInfo appInfo{};
    appInfo.appType = 2;
    memcpy_s(appInfo.account, sizeof appInfo.account, item->account, sizeof appInfo.account);
    memcpy_s(appInfo.appID, sizeof appInfo.appID, item->appID, sizeof item->appID);
    QcAuthInfo authInfo{};
    authInfo.authType = 1;
    memcpy_s(authInfo.pin, sizeof authInfo.pin, item->pin, strnlen(item->pin, sizeof item->pin));
    strcpy_s(authInfo.appName, sizeof authInfo.appName, loginAppName().c_str());

    unsigned int dataLength = kTokenDataCapacity;
    const int rc = saf.qcLogin(&appInfo, &authInfo, item->token, dataLength);
    explicit_bzero(&authInfo, sizeof authInfo);
    if (rc != 0) {
        ZVL_ERROR << "重新登录密服平台失败：" << saf.getError(rc);
        return false;
    }
    uint32_t validity = 0;
    void *token = item->token.getTokenParams(nullptr, &validity);
    // The token data is a credential: it stays out of the log.
    ZVL_INFO << "【登录密服平台成功】有效期=" << validity;
    keyUsage(token);
    return true;
}

void *CLocalServerMgr::getTokenHanle()
{
    std::lock_guard lock(m_mutex);
    auto item = CacheCenter::Instance().getAppItem(appName());
    if (!item) {
        ZVL_ERROR << "未找到量子app应用";
        return nullptr;
    }
    void *token = item->token.getTokenParams();
    if (token && SafApiHelper::Instance().qcTokenIsValid(token)) {
        return token;
    }
    ZVL_INFO << "重新入网刷新token";
    reQcLogin();
    return item->token.getTokenParams();
}

void CLocalServerMgr::reloginAfter(int code)
{
    if (code == ZVL_LIB_RELOGIN) {
        std::lock_guard lock(m_mutex);
        reQcLogin();
    }
}

int CLocalServerMgr::unInitAuth()
{
    if (void *token = getTokenHanle()) {
        SafApiHelper::Instance().qcLogout(token);
        if (auto item = CacheCenter::Instance().getAppItem(appName())) {
            item->token.clearToken();
        }
    }
    CCacheCenter &cache = CacheCenter::Instance();
    cache.clearKeyMap();
    cache.clearAppCache();
    cache.clearIaspKeyItem();
    clearInit();
    m_initialized.store(0);
    ZVL_INFO << "反初始化清除标志位";
    return 0;
}

// ------------------------------------------------------------------ keys

int CLocalServerMgr::createSessionKey(const char *peer, char *keyId, void **keyHandle)
{
    return guarded("申请会话密钥", [&] {
        if (!isInitialized()) {
            ZVL_ERROR << "【创建会话密钥】 未进行初始化应用鉴权";
            return static_cast<int>(ZVL_LIB_NOT_INIT);
        }
        void *token = getTokenHanle();
        if (!token) {
            ZVL_ERROR << "【创建会话】获取Token句柄失败";
            return static_cast<int>(ZVL_LIB_NO_TOKEN);
        }
        const QcAppInfo peerInfo = peerRecord(peer);
        CSafApiHelper &saf = SafApiHelper::Instance();
        const int rc = saf.qcCreateSessionKey(token, &peerInfo, keyId, kKeyIdCapacity, keyHandle);
        if (rc != 0) {
            reloginAfter(rc);
            ZVL_ERROR << "【创建会话密钥】失败," << saf.getError(rc) << ",ret= " << rc;
        }
        return rc;
    });
}

int CLocalServerMgr::querySessionKey(const char *keyId, void **keyHandle)
{
    return guarded("查询会话密钥", [&] {
        if (!isInitialized()) {
            ZVL_ERROR << "【查询会话密钥】 未进行初始化应用鉴权";
            return static_cast<int>(ZVL_LIB_NOT_INIT);
        }
        void *token = getTokenHanle();
        if (!token) {
            ZVL_ERROR << "【查询会话密钥】获取Token句柄失败";
            return static_cast<int>(ZVL_LIB_NO_TOKEN);
        }
        CSafApiHelper &saf = SafApiHelper::Instance();
        const int rc = saf.qcQuerySessionKey(token, keyId, keyHandle);
        if (rc != 0) {
            reloginAfter(rc);
            ZVL_ERROR << "【查询会话密钥】," << saf.getError(rc) << ",ret= " << rc;
        }
        return rc;
    });
}

int CLocalServerMgr::createGroupKey(const char *groupId, int authMode, char *keyId,
                                    void **keyHandle)
{
    return guarded("创建组密钥", [&] {
        if (!isInitialized()) {
            ZVL_ERROR << "【创建组密钥】 未进行初始化应用鉴权";
            return static_cast<int>(ZVL_LIB_NOT_INIT);
        }
        void *token = getTokenHanle();
        if (!token) {
            ZVL_ERROR << "【创建组密钥】获取Token句柄失败";
            return static_cast<int>(ZVL_LIB_NO_TOKEN);
        }
        CSafApiHelper &saf = SafApiHelper::Instance();
        const int rc = saf.qcCreateGroupKey(token, authMode != 0, keyId, kKeyIdCapacity, groupId,
                                            keyHandle);
        if (rc != 0) {
            reloginAfter(rc);
            ZVL_ERROR << "【创建组密钥】失败," << saf.getError(rc) << ",ret= " << rc;
        }
        return rc;
    });
}

int CLocalServerMgr::queryGroupKey(const char *keyId, void **keyHandle)
{
    return guarded("查询组密钥", [&] {
        if (!isInitialized()) {
            ZVL_ERROR << "【查询组密钥】 未进行初始化应用鉴权";
            return static_cast<int>(ZVL_LIB_NOT_INIT);
        }
        void *token = getTokenHanle();
        if (!token) {
            ZVL_ERROR << "【查询组密钥】获取Token句柄失败";
            return static_cast<int>(ZVL_LIB_NO_TOKEN);
        }
        CSafApiHelper &saf = SafApiHelper::Instance();
        const int rc = saf.qcQueryGroupKey(token, keyId, keyHandle);
        if (rc != 0) {
            reloginAfter(rc);
            ZVL_ERROR << "【查询组密钥】,失败," << saf.getError(rc) << ",ret= " << rc;
        }
        return rc;
    });
}

int CLocalServerMgr::cipher(bool encrypt, void *keyHandle, int mode, const uint8_t *input,
                            uint32_t length, uint8_t *output, uint32_t *outputLength)
{
    const char *tag = encrypt ? "【加密数据】" : "【解密数据】";
    if (!isInitialized()) {
        ZVL_ERROR << tag << " 未进行初始化应用鉴权";
        return ZVL_LIB_NOT_INIT;
    }
    if (appName().empty()) {
        ZVL_ERROR << tag << " 未找到相应的appName";
        return ZVL_LIB_BAD_STATE;
    }
    const unsigned int algorithm = (mode >> 4) == 0 ? SGD_SM4_ECB : SGD_SM4_CBC;
    const unsigned int padding = static_cast<unsigned int>(mode & 0x0F);
    if (encrypt && padding == 0 && length % 16 != 0) {
        ZVL_ERROR << "0填充模式下，加密数据长度必须是16的倍数";
        return ZVL_LIB_BAD_STATE;
    }
    unsigned char iv[16];
    HexStrToByte(kFixedIv, iv, 32);
    CSafApiHelper &saf = SafApiHelper::Instance();
    const int rc = encrypt ? saf.qcEncrypt(keyHandle, algorithm, padding, iv, 16, input, length,
                                           output, outputLength)
                           : saf.qcDecrypt(keyHandle, algorithm, padding, iv, 16, input, length,
                                           output, outputLength);
    if (rc != 0) {
        ZVL_ERROR << tag << "出错，" << saf.getError(rc) << ",ret= " << rc;
    }
    return rc;
}

int CLocalServerMgr::encrypt(void *keyHandle, int mode, const uint8_t *input, uint32_t length,
                             uint8_t *output, uint32_t *outputLength)
{
    return guarded("加密数据", [&] {
        return cipher(true, keyHandle, mode, input, length, output, outputLength);
    });
}

int CLocalServerMgr::decrypt(void *keyHandle, int mode, const uint8_t *input, uint32_t length,
                             uint8_t *output, uint32_t *outputLength)
{
    return guarded("解密数据", [&] {
        return cipher(false, keyHandle, mode, input, length, output, outputLength);
    });
}

int CLocalServerMgr::doCipher(bool encrypt, void *keyHandle, const uint8_t *obfuscationKey,
                              int mode, const uint8_t *input, uint32_t length, uint8_t *output,
                              uint32_t *outputLength)
{
    const char *tag = encrypt ? "【加密数据】" : "【解密数据】";
    if (!isInitialized()) {
        ZVL_ERROR << tag << " 未进行初始化应用鉴权";
        return ZVL_LIB_NOT_INIT;
    }
    if (appName().empty()) {
        ZVL_ERROR << tag << " 未找到相应的appName";
        return ZVL_LIB_BAD_STATE;
    }
    CSafApiHelper &saf = SafApiHelper::Instance();
    const int rc = encrypt ? saf.qcDoEncrypt(keyHandle, obfuscationKey, mode, input, length,
                                             output, outputLength)
                           : saf.qcDoDecrypt(keyHandle, obfuscationKey, mode, input, length,
                                             output, outputLength);
    if (rc != 0) {
        ZVL_ERROR << tag << "出错，" << saf.getError(rc) << ",ret= " << rc;
    }
    return rc;
}

int CLocalServerMgr::doEncrypt(void *keyHandle, const uint8_t *obfuscationKey, int mode,
                               const uint8_t *input, uint32_t length, uint8_t *output,
                               uint32_t *outputLength)
{
    return guarded("加密数据", [&] {
        return doCipher(true, keyHandle, obfuscationKey, mode, input, length, output,
                        outputLength);
    });
}

int CLocalServerMgr::doDecrypt(void *keyHandle, const uint8_t *obfuscationKey, int mode,
                               const uint8_t *input, uint32_t length, uint8_t *output,
                               uint32_t *outputLength)
{
    return guarded("解密数据", [&] {
        return doCipher(false, keyHandle, obfuscationKey, mode, input, length, output,
                        outputLength);
    });
}

int CLocalServerMgr::destoryQMKey(void *keyHandle)
{
    return guarded("销毁密钥", [&] {
        if (!isInitialized()) {
            ZVL_ERROR << "【销毁密钥】 未进行初始化应用鉴权";
            return static_cast<int>(ZVL_LIB_NOT_INIT);
        }
        CSafApiHelper &saf = SafApiHelper::Instance();
        const int rc = saf.qcDestoryKey(keyHandle);
        if (rc != 0) {
            ZVL_ERROR << "【销毁密钥】失败," << saf.getError(rc) << ",ret= " << rc;
        }
        return rc;
    });
}

int CLocalServerMgr::genMacData(const char *peer, const uint8_t *data, uint32_t length,
                                uint8_t *mac, uint32_t *macLength)
{
    return guarded("生成认证数据", [&] {
        void *token = getTokenHanle();
        if (!token) {
            ZVL_ERROR << "【生成认证数据】获取Token句柄失败";
            return static_cast<int>(ZVL_LIB_NO_TOKEN);
        }
        const QcAppInfo peerInfo = peerRecord(peer);
        CSafApiHelper &saf = SafApiHelper::Instance();
        const int rc = saf.qcGenMacData(token, &peerInfo, data, length, mac, macLength);
        if (rc != 0) {
            ZVL_ERROR << "【生成认证数据】失败," << saf.getError(rc) << ",ret= " << rc;
        }
        return rc;
    });
}

int CLocalServerMgr::verifyMacData(const uint8_t *mac, uint32_t macLength, const uint8_t *data,
                                   uint32_t length)
{
    return guarded("检验认证数据", [&] {
        void *token = getTokenHanle();
        if (!token) {
            ZVL_ERROR << "【检验认证数据】获取Token句柄失败";
            return static_cast<int>(ZVL_LIB_NO_TOKEN);
        }
        CSafApiHelper &saf = SafApiHelper::Instance();
        const int rc = saf.qcVerifyMacData(token, mac, macLength, data, length);
        if (rc != 0) {
            ZVL_ERROR << "【检验认证数据】失败," << saf.getError(rc) << ",ret= " << rc;
        }
        return rc;
    });
}

int CLocalServerMgr::getSPMSourceInfo(LOCATION_INFO *location)
{
    return guarded("获取充注密钥归属信息", [&] {
        if (!isInitialized()) {
            ZVL_ERROR << "【获取充注密钥归属信息】 未进行初始化应用鉴权";
            return static_cast<int>(ZVL_LIB_NOT_INIT);
        }
        void *token = getTokenHanle();
        if (!token) {
            ZVL_ERROR << "【获取充注密钥归属信息】获取Token句柄失败";
            return static_cast<int>(ZVL_LIB_NO_TOKEN);
        }
        CSafApiHelper &saf = SafApiHelper::Instance();
        SPM_SOURCE_INFO info{};
        const int rc = saf.getSPMSourceInfo(token, &info);
        if (rc != 0) {
            ZVL_ERROR << "【获取充注密钥归属信息】," << saf.getError(rc) << ",ret= " << rc;
            return rc;
        }
        const unsigned char *bytes = reinterpret_cast<const unsigned char *>(&info);
        std::memcpy(location->kmsId, bytes, 64);
        std::memcpy(location->kmsName, bytes + 64, 128);
        std::memcpy(location->region, bytes + 192, 64);
        return 0;
    });
}

// ------------------------------------------------------------------ medium events

int CLocalServerMgr::devUnplugDispose()
{
    ZVL_INFO << "devUnplugDispose start";
    CCacheCenter &cache = CacheCenter::Instance();
    cache.clearUkeyStatus();
    cache.setUkeyStatus(UKEY_STATUS_REMOVED);
    // Login items in use elsewhere stay alive until their users drop them.
    cache.clearAppCache();
    cache.clearIaspKeyItem();
    clearInit();
    return 0;
}

int CLocalServerMgr::devPlugDispose()
{
    ZVL_INFO << "devPlugDispose start";
    CCacheCenter &cache = CacheCenter::Instance();
    cache.setUkeyStatus(UKEY_STATUS_PRESENT);
    char serial[128] = {};
    unsigned int capacity = sizeof serial;
    const int rc = SAF_GetDevSN(serial, &capacity);
    if (rc != 0 || !std::memchr(serial, 0, sizeof serial) || serial[0] == '\0') {
        cache.setUkeySerial(nullptr);
        ZVL_ERROR << "获取DevSN失败";
    } else {
        cache.setUkeySerial(serial);
        ZVL_INFO << "连接本地安全设备成功 DevSN:" << serial;
    }
    ZVL_INFO << "devPlugDispose end";
    return rc;
}

void setDeviceCallback(DevEventCallback callback) { g_deviceCallback.store(callback); }

void monitorCallback(char *deviceName, unsigned int event)
{
    const char *name = deviceName ? deviceName : "";
    ZVL_INFO << "【触发插拔事件】 当前设备:" << name;
    CLocalServerMgr &mgr = LocalServerMgr::Instance();
    const char *text;
    if (event == SAF_DEV_EVENT_INSERTED) {
        text = "插入";
        mgr.devUnplugDispose();
        const int rc = mgr.devPlugDispose();
        ZVL_INFO << "设备插入，状态信息 retCode:" << zvlHex(rc);
    } else if (event == SAF_DEV_EVENT_REMOVED) {
        text = "拔出";
        const int rc = mgr.devUnplugDispose();
        ZVL_INFO << "设备拔出，状态信息 retCode:" << zvlHex(rc);
    } else {
        text = "未知事件";
    }
    if (DevEventCallback callback = g_deviceCallback.load()) {
        ZVL_INFO << "触发插拔回调";
        callback(static_cast<unsigned long>(CacheCenter::Instance().getUkeyStatus()), name);
    }
    ZVL_INFO << "【触发插拔事件】 设备名称:" << name << " 事件状态码:" << event
             << " 事件类型:" << text;
}
