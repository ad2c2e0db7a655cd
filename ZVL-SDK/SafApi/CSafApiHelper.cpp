#include "SafApi/CSafApiHelper.h"

#include "Log/CEasyLogMgr.h"
#include "Log/ZvlLog.h"
#include "Utility/Utility.h"

#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The token lives while it has more than this many units of validity left.
constexpr uint32_t kTokenValidityMargin = 600;

bool copyDirectory(char *field, const std::string &text)
{
    if (text.size() > 256) {
        return false;
    }
    std::memcpy(field, text.data(), text.size());
    return true;
}

// A length the library reports beyond the capacity it was given is refused, so that no caller
// ever reads past its own buffer.
int checkedLength(int rc, unsigned int capacity, unsigned int *length)
{
    if (rc == 0 && *length > capacity) {
        *length = 0;
        return SAR_BUFFER_TOO_SMALL;
    }
    return rc;
}

} // namespace

std::string CSafApiHelper::logDirectory(const std::string &appId)
{
    return CEasyLogMgr::logDirectory(appId);
}

bool CSafApiHelper::dataDirectory(const std::string &appId, std::string &dir)
{
    const char *home = std::getenv("HOME");
    if (!home) {
        return false;
    }
    dir = std::string(home) + "/.pemko/" + appId + "/data/";
    return true;
}

int CSafApiHelper::initialize(const APP_INFO *app, int spmType, const char *qdnsUrl)
{
    std::lock_guard lock(mutex_);
    if (initialised_) {
        return 0;
    }
    devType_ = spmType;
    std::memset(&initInfo_, 0, sizeof initInfo_);
    const std::string appId(app->appID, strnlen(app->appID, sizeof app->appID));
    std::string dataDir;
    if (!dataDirectory(appId, dataDir) ||
        !copyDirectory(initInfo_.qdnsUrl, std::string(qdnsUrl, strnlen(qdnsUrl, 257))) ||
        !copyDirectory(initInfo_.logDir, logDirectory(appId)) ||
        !copyDirectory(initInfo_.dataDir, dataDir)) {
        return SAR_INVALIDPARAMERR;
    }
    const int rc = SAF_Initialize(devType_, &initInfo_);
    if (rc == 0) {
        initialised_ = true;
    }
    return rc;
}

bool CSafApiHelper::isInitialized()
{
    std::lock_guard lock(mutex_);
    return initialised_;
}

int CSafApiHelper::pullScmKey(const APP_INFO *app)
{
    QcPullKeyInfo info{};
    memcpy_s(info.account, sizeof info.account, app->account, sizeof app->account);
    memcpy_s(info.appID, sizeof info.appID, app->appID, sizeof app->appID);
    memcpy_s(info.authCode, sizeof info.authCode, app->authCode, sizeof app->authCode);
    int rc;
    {
        std::lock_guard lock(mutex_);
        rc = SAF_PullKey(&info);
    }
    explicit_bzero(&info, sizeof info);
    return rc;
}

int CSafApiHelper::getRandom(unsigned char *buffer, unsigned int *length)
{
    const unsigned int capacity = *length;
    std::lock_guard lock(mutex_);
    return checkedLength(SAF_GetRandom(buffer, length), capacity, length);
}

int CSafApiHelper::authorization(const char *orgCode, const unsigned char *challenge,
                                 unsigned int length)
{
    std::lock_guard lock(mutex_);
    return SAF_Authorization(orgCode, challenge, length);
}

int CSafApiHelper::qcLogin(const QcAppInfo *app, const QcAuthInfo *auth, Token &token,
                           unsigned int &tokenDataLength)
{
    unsigned char data[1024] = {};
    void *handle = nullptr;
    uint32_t validity = 0;
    int rc;
    {
        std::lock_guard lock(mutex_);
        rc = SAF_QcLogin(app, auth, &handle, &validity, data, &tokenDataLength);
    }
    if (rc == 0) {
        token.clearToken();
        token.setTokenParams(handle, data, validity);
    }
    explicit_bzero(data, sizeof data);
    return rc;
}

int CSafApiHelper::qcCreateSessionKey(void *token, const QcAppInfo *peer, char *keyId,
                                      unsigned int capacity, void **keyHandle)
{
    std::lock_guard lock(mutex_);
    const int rc = SAF_QcCreateSessionKey(token, peer, nullptr, keyId, capacity, keyHandle);
    if (rc == 0 && keyId && !std::memchr(keyId, 0, capacity)) {
        // A key ID without its terminator cannot be handed on; release the new key.
        SAF_QcDestoryKey(*keyHandle);
        *keyHandle = nullptr;
        return SAR_INVALIDPARAMERR;
    }
    return rc;
}

int CSafApiHelper::qcQuerySessionKey(void *token, const char *keyId, void **keyHandle)
{
    std::lock_guard lock(mutex_);
    return SAF_QcQuerySessionKey(token, keyId, keyHandle);
}

int CSafApiHelper::qcCreateGroupKey(void *token, bool authMode, char *keyId,
                                    unsigned int capacity, const char *groupId, void **keyHandle)
{
    std::lock_guard lock(mutex_);
    const int rc = SAF_QcCreateGroupKey(token, authMode ? 1 : 0, nullptr, keyId, capacity,
                                        groupId, keyHandle);
    if (rc == 0 && keyId && !std::memchr(keyId, 0, capacity)) {
        SAF_QcDestoryKey(*keyHandle);
        *keyHandle = nullptr;
        return SAR_INVALIDPARAMERR;
    }
    return rc;
}

int CSafApiHelper::qcQueryGroupKey(void *token, const char *keyId, void **keyHandle)
{
    std::lock_guard lock(mutex_);
    return SAF_QcQueryGroupKey(token, keyId, keyHandle);
}

int CSafApiHelper::qcLogout(void *token)
{
    std::lock_guard lock(mutex_);
    return SAF_QcLogout(token);
}

int CSafApiHelper::qcSPMKeyInfo(void *token, QcKeyInfo *info)
{
    std::memset(info, 0, sizeof *info);
    std::lock_guard lock(mutex_);
    return SAF_QcSPMKeyInfo(token, info);
}

int CSafApiHelper::qcEncrypt(void *keyHandle, unsigned int algorithm, unsigned int padding,
                             const unsigned char *iv, unsigned int ivLength,
                             const unsigned char *input, unsigned int inputLength,
                             unsigned char *output, unsigned int *outputLength)
{
    const unsigned int capacity = *outputLength;
    return checkedLength(SAF_QcEncrypt(keyHandle, algorithm, padding, iv, ivLength, input,
                                       inputLength, output, outputLength),
                         capacity, outputLength);
}

int CSafApiHelper::qcDecrypt(void *keyHandle, unsigned int algorithm, unsigned int padding,
                             const unsigned char *iv, unsigned int ivLength,
                             const unsigned char *input, unsigned int inputLength,
                             unsigned char *output, unsigned int *outputLength)
{
    const unsigned int capacity = *outputLength;
    return checkedLength(SAF_QcDecrypt(keyHandle, algorithm, padding, iv, ivLength, input,
                                       inputLength, output, outputLength),
                         capacity, outputLength);
}

int CSafApiHelper::qcDoEncrypt(void *keyHandle, const unsigned char *obfuscationKey, int mode,
                               const unsigned char *input, unsigned int inputLength,
                               unsigned char *output, unsigned int *outputLength)
{
    const unsigned int capacity = *outputLength;
    return checkedLength(SAF_DoEncrypt(keyHandle, obfuscationKey, mode, input, inputLength,
                                       output, outputLength),
                         capacity, outputLength);
}

int CSafApiHelper::qcDoDecrypt(void *keyHandle, const unsigned char *obfuscationKey, int mode,
                               const unsigned char *input, unsigned int inputLength,
                               unsigned char *output, unsigned int *outputLength)
{
    const unsigned int capacity = *outputLength;
    return checkedLength(SAF_DoDecrypt(keyHandle, obfuscationKey, mode, input, inputLength,
                                       output, outputLength),
                         capacity, outputLength);
}

int CSafApiHelper::qcDestoryKey(void *keyHandle)
{
    std::lock_guard lock(mutex_);
    return SAF_QcDestoryKey(keyHandle);
}

std::string CSafApiHelper::getDevSN()
{
    char serial[64] = {};
    unsigned int capacity = sizeof serial;
    int rc;
    {
        std::lock_guard lock(mutex_);
        rc = SAF_GetDevSN(serial, &capacity);
    }
    if (rc != 0 || !std::memchr(serial, 0, sizeof serial)) {
        return std::string();
    }
    return std::string(serial);
}

bool CSafApiHelper::qcTokenIsValid(void *token)
{
    uint32_t remaining = 0;
    return SAF_QcTokenExpire(token, &remaining) == 0 && remaining > kTokenValidityMargin;
}

int CSafApiHelper::finalize()
{
    std::lock_guard lock(mutex_);
    ZVL_INFO << "finalize start";
    const int rc = SAF_Finalize();
    initialised_ = false;
    return rc;
}

int CSafApiHelper::qcGenMacData(void *token, const QcAppInfo *peer, const unsigned char *data,
                                unsigned int dataLength, unsigned char *mac,
                                unsigned int *macLength)
{
    const unsigned int capacity = *macLength;
    std::lock_guard lock(mutex_);
    return checkedLength(SAF_GenMacData(token, peer, data, dataLength, mac, macLength), capacity,
                         macLength);
}

int CSafApiHelper::qcVerifyMacData(void *token, const unsigned char *mac, unsigned int macLength,
                                   const unsigned char *data, unsigned int dataLength)
{
    std::lock_guard lock(mutex_);
    return SAF_VerifyMacData(token, mac, macLength, data, dataLength);
}

int CSafApiHelper::getSPMSourceInfo(void *token, SPM_SOURCE_INFO *info)
{
    std::memset(info, 0, sizeof *info);
    std::lock_guard lock(mutex_);
    return SAF_GetSPMSourceInfo(token, info);
}

std::string CSafApiHelper::getError(int code)
{
    const char *text = sar_error(code);
    return text ? std::string(text) : std::string();
}
