// The exported C interface of the key-service SDK. Every function makes sure the log exists,
// checks its arguments in a fixed order (the first failure is logged and returned with no other
// effect), hands the work to the service manager, turns the manager's code into a public code and
// lets no exception out.
#include "ZvlApi.h"

#include "CacheCenter/CPowerMgr.h"
#include "Log/CEasyLogMgr.h"
#include "Log/ZvlLog.h"
#include "SafApi/CSafApiHelper.h"
#include "SafApi/SafErrMapping.h"
#include "Utility/Utility.h"
#include "ZvlManger/AdminPin.h"
#include "ZvlManger/CLocalServerMgr.h"

#include <cstring>
#include <exception>
#include <strings.h>

namespace {

constexpr size_t kPeerMax = 64;
constexpr size_t kKeyIdMax = 128;
constexpr size_t kQdnsUrlMax = 128;
constexpr uint32_t kCipherExtra = 16;
constexpr uint32_t kMacMin = 144;

// Length of a caller's text, looked at no further than one byte past its limit.
size_t boundedLength(const char *text, size_t limit) { return strnlen(text, limit + 1); }

bool validMode(int mode) { return mode == 0x00 || mode == 0x01 || mode == 0x10 || mode == 0x11; }

int fail(const char *message, int code)
{
    ZVL_ERROR << message;
    return code;
}

// Logs a non-zero converted result with the operation's message and the code in hexadecimal.
int reported(const char *message, int libraryCode)
{
    const int code = convertError(libraryCode);
    if (code != 0) {
        ZVL_ERROR << message << zvlHex(code);
    }
    return code;
}

// The outermost frame: nothing thrown crosses the C interface.
template <typename Work>
int exported(Work work) noexcept
{
    try {
        CEasyLogMgr::Instance();
        return work();
    } catch (const std::exception &e) {
        try {
            ZVL_ERROR << "执行异常: " << e.what();
        } catch (...) {
        }
    } catch (...) {
    }
    return ZVL_ERR_EXCEPTION;
}

CLocalServerMgr &manager() { return LocalServerMgr::Instance(); }

// Create or look up a key, use it once, release it whatever the use gave.
template <typename Use>
int useOnce(void *keyHandle, Use use)
{
    const int rc = use(keyHandle);
    manager().destoryQMKey(keyHandle);
    return rc;
}

} // namespace

extern "C" {

ZVL_API int Zvl_Init(ORG_INFO *orgInfo, APP_INFO *appInfo, char *qdnsUrl, SpmType spmType)
{
    return exported([&] {
        if (!orgInfo || !appInfo) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        const size_t appIdLength = strnlen(appInfo->appID, sizeof appInfo->appID);
        if (appIdLength == 0) {
            return fail("appID不能为空", ZVL_ERR_PARAM);
        }
        CEasyLogMgr::Instance().setAppId(std::string(appInfo->appID, appIdLength).c_str());
        ZVL_INFO << "版本号:V2.3.0" << " 编译时间:" << __DATE__ << " " << __TIME__;

        const size_t orgKeyLength = strnlen(orgInfo->orgKey, sizeof orgInfo->orgKey);
        if (orgKeyLength != 32) {
            ZVL_ERROR << "机构密钥长度不正确，规定长度为:" << 32 << ",使用长度:" << orgKeyLength;
            return ZVL_ERR_PARAM;
        }
        const size_t orgCodeLength = strnlen(orgInfo->orgCode, sizeof orgInfo->orgCode);
        if (orgCodeLength == 0) {
            return fail("机构代码不能为空", ZVL_ERR_PARAM);
        }
        for (size_t i = 0; i < orgCodeLength; ++i) {
            if (orgInfo->orgCode[i] < '0' || orgInfo->orgCode[i] > '9') {
                return fail("机构代码错误", ZVL_ERR_PARAM);
            }
        }
        if (strnlen(appInfo->account, sizeof appInfo->account) == 0) {
            return fail("账号不能为空", ZVL_ERR_PARAM);
        }
        const size_t pinLength = strnlen(appInfo->pin, sizeof appInfo->pin);
        if (pinLength != 0 && spmType != ZVL_SPM_SCM && (pinLength < 8 || pinLength > 15)) {
            ZVL_ERROR << "pin长度错误，规定长度为8-15字节，使用长度:" << pinLength;
            return ZVL_ERR_PARAM;
        }
        if (pinLength == 0 || spmType == ZVL_SPM_SCM) {
            std::string pin = defaultAdminPin();
            if (pin.empty() || pin.size() >= sizeof appInfo->pin) {
                explicit_bzero(pin.data(), pin.size());
                return fail("默认pin长度错误", ZVL_ERR_PARAM);
            }
            std::memset(appInfo->pin, 0, sizeof appInfo->pin);
            std::memcpy(appInfo->pin, pin.data(), pin.size());
            explicit_bzero(pin.data(), pin.size());
            ZVL_INFO << "使用默认pin";
        }
        if (!qdnsUrl || *qdnsUrl == '\0' || boundedLength(qdnsUrl, kQdnsUrlMax) > kQdnsUrlMax) {
            return fail("qdnsUrl不能为空或大于128字节", ZVL_ERR_PARAM);
        }
        if (!CheckIpAddress(qdnsUrl)) {
            return fail("qdnsUrl格式错误", ZVL_ERR_PARAM);
        }

        int rc = setLocalZvlService(spmType);
        if (rc != 0) {
            ZVL_ERROR << "设置本地盾失败，ret:" << zvlHex(rc);
            return rc;
        }
        if (spmType != ZVL_SPM_SCM) {
            PowerMgr::Instance().wakeUp();
        }
        rc = convertError(manager().initAuth(orgInfo, appInfo, spmType, qdnsUrl));
        if (rc != 0) {
            ZVL_INFO << "初始化鉴权失败，进行清理工作";
            manager().unInitAuth();
            clearLocalZvlService();
            ZVL_ERROR << "初始化鉴权失败，ret:" << zvlHex(rc);
        }
        return rc;
    });
}

ZVL_API int Zvl_DeInit(void)
{
    exported([] {
        manager().unInitAuth();
        clearLocalZvlService();
        return 0;
    });
    return 0;
}

ZVL_API int32_t Zvl_SetDeviceWaitEvent(DevEventCallback callback)
{
    return exported([&] {
        if (!callback) {
            return fail("回调函数不可为空", ZVL_ERR_PARAM);
        }
        setDeviceCallback(callback);
        const int rc = convertError(SAF_RegDevCallback(monitorCallback));
        if (rc != 0) {
            ZVL_ERROR << "设置拔插监听失败";
        }
        return rc;
    });
}

ZVL_API int Zvl_CreateSessionKey(char *peerInfo, char *keyId, void **keyHandle)
{
    return exported([&] {
        if (!peerInfo || !keyId || !keyHandle || *peerInfo == '\0') {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        if (boundedLength(peerInfo, kPeerMax) > kPeerMax) {
            return fail("peerInfo长度错误", ZVL_ERR_PARAM);
        }
        return reported("【申请会话密钥】出错，ret:",
                        manager().createSessionKey(peerInfo, keyId, keyHandle));
    });
}

ZVL_API int Zvl_QuerySessionKey(char *keyId, void **keyHandle)
{
    return exported([&] {
        if (!keyId) {
            return fail("KeyID不可为空", ZVL_ERR_PARAM);
        }
        if (!keyHandle) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        const size_t length = boundedLength(keyId, kKeyIdMax);
        if (length == 0 || length > kKeyIdMax) {
            return fail("keyID长度错误", ZVL_ERR_PARAM);
        }
        return reported("查询会话密钥失败，ret:", manager().querySessionKey(keyId, keyHandle));
    });
}

ZVL_API int Zvl_CreateGroupKey(char *groupId, int authMode, char *keyId, void **keyHandle)
{
    return exported([&] {
        if (!groupId || !keyId || !keyHandle) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        const size_t length = boundedLength(groupId, kPeerMax);
        if (length == 0 || length > kPeerMax) {
            return fail("groupID长度错误", ZVL_ERR_PARAM);
        }
        if (authMode != 0 && authMode != 1) {
            return fail("认证模式参数错误", ZVL_ERR_PARAM);
        }
        return reported("创建组密钥出错，ret:",
                        manager().createGroupKey(groupId, authMode, keyId, keyHandle));
    });
}

ZVL_API int Zvl_QueryGroupKey(char *keyId, void **keyHandle)
{
    return exported([&] {
        if (!keyId || !keyHandle) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        const size_t length = boundedLength(keyId, kKeyIdMax);
        if (length == 0 || length > kKeyIdMax) {
            return fail("keyID长度错误", ZVL_ERR_PARAM);
        }
        return reported("查询组密钥，ret:", manager().queryGroupKey(keyId, keyHandle));
    });
}

ZVL_API int Zvl_GenMacData(char *peerInfo, uint8_t *userData, uint32_t userDataLen,
                           uint8_t *macData, uint32_t *macDataLen)
{
    return exported([&] {
        if (!peerInfo || !userData || !macData || !macDataLen) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        const size_t length = boundedLength(peerInfo, kPeerMax);
        if (length == 0 || length > kPeerMax) {
            return fail("peerInfo长度错误", ZVL_ERR_PARAM);
        }
        if (userDataLen == 0) {
            return fail("userData长度不可为0", ZVL_ERR_PARAM);
        }
        if (*macDataLen < kMacMin) {
            return fail("macDataLen 长度不足,至少需要144字节", ZVL_ERR_BUFFER_TOO_SMALL);
        }
        return reported("生成用户认证数据失败，ret:",
                        manager().genMacData(peerInfo, userData, userDataLen, macData,
                                             macDataLen));
    });
}

ZVL_API int Zvl_VerifyMacData(uint8_t *macData, uint32_t macDataLen, uint8_t *userData,
                              uint32_t userDataLen)
{
    return exported([&] {
        if (!macData || !userData) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        return reported("验证用户认证数据失败，ret:",
                        manager().verifyMacData(macData, macDataLen, userData, userDataLen));
    });
}

ZVL_API int Zvl_SessionKeyEncrypt(char *peerAccount, uint8_t *plain, uint32_t plainLen,
                                  uint8_t *cipher, uint32_t *cipherLen, char *keyId)
{
    return exported([&] {
        if (!peerAccount || !plain || !cipher || !cipherLen || !keyId) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        const size_t length = boundedLength(peerAccount, kPeerMax);
        if (length == 0 || length > kPeerMax) {
            return fail("peerAccount长度错误", ZVL_ERR_PARAM);
        }
        if (static_cast<uint64_t>(*cipherLen) < static_cast<uint64_t>(plainLen) + kCipherExtra) {
            return fail("密文长度不足，至少需要比明文长度多16字节", ZVL_ERR_BUFFER_TOO_SMALL);
        }
        void *keyHandle = nullptr;
        const int created = reported("【申请会话密钥】出错，ret:",
                                     manager().createSessionKey(peerAccount, keyId, &keyHandle));
        if (created != 0) {
            return created;
        }
        return useOnce(keyHandle, [&](void *handle) {
            return reported("【会话密钥加密】出错，ret:",
                            manager().encrypt(handle, 0x11, plain, plainLen, cipher, cipherLen));
        });
    });
}

ZVL_API int Zvl_SessionKeyDecrypt(char *keyId, uint8_t *cipher, uint32_t cipherLen,
                                  uint8_t *plain, uint32_t *plainLen)
{
    return exported([&] {
        if (!keyId || !cipher || !plain || !plainLen) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        const size_t length = boundedLength(keyId, kKeyIdMax);
        if (length == 0 || length > kKeyIdMax) {
            return fail("keyID长度错误", ZVL_ERR_PARAM);
        }
        if (*plainLen < cipherLen) {
            return fail("明文长度不足，至少需要和密文长度相等", ZVL_ERR_BUFFER_TOO_SMALL);
        }
        void *keyHandle = nullptr;
        const int found = reported("【获取会话密钥】出错，ret:",
                                   manager().querySessionKey(keyId, &keyHandle));
        if (found != 0) {
            return found;
        }
        return useOnce(keyHandle, [&](void *handle) {
            return reported("【会话密钥解密】出错，ret:",
                            manager().decrypt(handle, 0x11, cipher, cipherLen, plain, plainLen));
        });
    });
}

ZVL_API int Zvl_GroupKeyEncrypt(char *groupId, uint8_t *plain, uint32_t plainLen,
                                uint8_t *cipher, uint32_t *cipherLen, char *keyId)
{
    return exported([&] {
        // The key ID buffer is checked with the others: the new key's ID must go somewhere.
        if (!groupId || !plain || !cipher || !cipherLen || !keyId) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        const size_t length = boundedLength(groupId, kPeerMax);
        if (length == 0 || length > kPeerMax) {
            return fail("groupID长度错误", ZVL_ERR_PARAM);
        }
        if (static_cast<uint64_t>(*cipherLen) < static_cast<uint64_t>(plainLen) + kCipherExtra) {
            return fail("密文长度不足，至少需要比明文长度多16字节", ZVL_ERR_BUFFER_TOO_SMALL);
        }
        void *keyHandle = nullptr;
        const int created = reported("【创建组密钥】出错，ret:",
                                     manager().createGroupKey(groupId, 0, keyId, &keyHandle));
        if (created != 0) {
            return created;
        }
        return useOnce(keyHandle, [&](void *handle) {
            return reported("【组密钥加密】出错，ret:",
                            manager().encrypt(handle, 0x11, plain, plainLen, cipher, cipherLen));
        });
    });
}

ZVL_API int Zvl_GroupKeyDecrypt(char *keyId, uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                                uint32_t *plainLen)
{
    return exported([&] {
        if (!keyId || !cipher || !plain || !plainLen) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        const size_t length = boundedLength(keyId, kKeyIdMax);
        if (length == 0 || length > kKeyIdMax) {
            return fail("keyID长度错误", ZVL_ERR_PARAM);
        }
        if (*plainLen < cipherLen) {
            return fail("明文长度不足，至少需要和密文长度相等", ZVL_ERR_BUFFER_TOO_SMALL);
        }
        void *keyHandle = nullptr;
        const int found =
            reported("【获取组密钥】出错，ret:", manager().queryGroupKey(keyId, &keyHandle));
        if (found != 0) {
            return found;
        }
        return useOnce(keyHandle, [&](void *handle) {
            return reported("【组密钥解密】出错，ret:",
                            manager().decrypt(handle, 0x11, cipher, cipherLen, plain, plainLen));
        });
    });
}

ZVL_API int Zvl_Encrypt(KEYHANDLE keyHandle, int mode, uint8_t *plain, uint32_t plainLen,
                        uint8_t *cipher, uint32_t *cipherLen)
{
    return exported([&] {
        if (!keyHandle || !plain || !cipher || !cipherLen) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        if (!validMode(mode)) {
            return fail("加密模式参数错误", ZVL_ERR_PARAM);
        }
        if (static_cast<uint64_t>(*cipherLen) < static_cast<uint64_t>(plainLen) + kCipherExtra) {
            return fail("密文长度不足，至少需要比明文长度多16字节", ZVL_ERR_BUFFER_TOO_SMALL);
        }
        return reported("数据加密出错，ret:",
                        manager().encrypt(keyHandle, mode, plain, plainLen, cipher, cipherLen));
    });
}

ZVL_API int Zvl_Decrypt(KEYHANDLE keyHandle, int mode, uint8_t *cipher, uint32_t cipherLen,
                        uint8_t *plain, uint32_t *plainLen)
{
    return exported([&] {
        if (!keyHandle || !cipher || !plain || !plainLen) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        if (!validMode(mode)) {
            return fail("加密模式参数错误", ZVL_ERR_PARAM);
        }
        if (*plainLen < cipherLen) {
            return fail("明文长度不足，至少需要和密文长度相等", ZVL_ERR_BUFFER_TOO_SMALL);
        }
        return reported("数据解密出错，ret:",
                        manager().decrypt(keyHandle, mode, cipher, cipherLen, plain, plainLen));
    });
}

ZVL_API int Zvl_DoEncrypt(KEYHANDLE keyHandle, uint8_t *obfuscationKey, int mode, uint8_t *plain,
                          uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen)
{
    return exported([&] {
        if (!keyHandle || !obfuscationKey || !plain || !cipher || !cipherLen) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        if (!validMode(mode)) {
            return fail("加密模式参数错误", ZVL_ERR_PARAM);
        }
        if (static_cast<uint64_t>(*cipherLen) < static_cast<uint64_t>(plainLen) + kCipherExtra) {
            return fail("密文长度不足，至少需要比明文长度多16字节", ZVL_ERR_PARAM);
        }
        return reported("混淆密钥加密出错，ret:",
                        manager().doEncrypt(keyHandle, obfuscationKey, mode, plain, plainLen,
                                            cipher, cipherLen));
    });
}

ZVL_API int Zvl_DoDecrypt(KEYHANDLE keyHandle, uint8_t *obfuscationKey, int mode, uint8_t *cipher,
                          uint32_t cipherLen, uint8_t *plain, uint32_t *plainLen)
{
    return exported([&] {
        if (!keyHandle || !obfuscationKey || !cipher || !plain || !plainLen) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        if (!validMode(mode)) {
            return fail("加密模式参数错误", ZVL_ERR_PARAM);
        }
        if (*plainLen < cipherLen) {
            return fail("明文长度不足，至少需要和密文长度相等", ZVL_ERR_PARAM);
        }
        return reported("混淆密钥解密出错，ret:",
                        manager().doDecrypt(keyHandle, obfuscationKey, mode, cipher, cipherLen,
                                            plain, plainLen));
    });
}

ZVL_API int Zvl_GetSpmRegistLocation(LOCATION_INFO *location)
{
    return exported([&] {
        if (!location) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        return reported("获取充注密钥归属信息出错，ret:", manager().getSPMSourceInfo(location));
    });
}

ZVL_API int Zvl_DestroyKey(KEYHANDLE keyHandle)
{
    return exported([&] {
        if (!keyHandle) {
            return fail("入参不可为空", ZVL_ERR_PARAM);
        }
        return reported("密钥句柄销毁密钥出错，ret:", manager().destoryQMKey(keyHandle));
    });
}

} // extern "C"
