// The SDK's single door to the security library libPemkoSafApi: one wrapper per library
// function, the library mutex that serialises all calls but the bulk encryption and a few
// queries, the library's initialised flag and the records the SDK builds for the library.
#pragma once

#include "CacheCenter/CacheCenter.h"
#include "CacheCenter/Singleton.h"
#include "ZvlApi.h"

#include <PemkoSafApi.h>

#include <atomic>
#include <mutex>
#include <string>

class CSafApiHelper {
public:
    int initialize(const APP_INFO *app, int spmType, const char *qdnsUrl);
    int pullScmKey(const APP_INFO *app);
    int getRandom(unsigned char *buffer, unsigned int *length);
    int authorization(const char *orgCode, const unsigned char *challenge, unsigned int length);
    int qcLogin(const QcAppInfo *app, const QcAuthInfo *auth, Token &token,
                unsigned int &tokenDataLength);
    int qcCreateSessionKey(void *token, const QcAppInfo *peer, char *keyId, unsigned int capacity,
                           void **keyHandle);
    int qcQuerySessionKey(void *token, const char *keyId, void **keyHandle);
    int qcCreateGroupKey(void *token, bool authMode, char *keyId, unsigned int capacity,
                         const char *groupId, void **keyHandle);
    int qcQueryGroupKey(void *token, const char *keyId, void **keyHandle);
    int qcLogout(void *token);
    int qcSPMKeyInfo(void *token, QcKeyInfo *info);
    int qcEncrypt(void *keyHandle, unsigned int algorithm, unsigned int padding,
                  const unsigned char *iv, unsigned int ivLength, const unsigned char *input,
                  unsigned int inputLength, unsigned char *output, unsigned int *outputLength);
    int qcDecrypt(void *keyHandle, unsigned int algorithm, unsigned int padding,
                  const unsigned char *iv, unsigned int ivLength, const unsigned char *input,
                  unsigned int inputLength, unsigned char *output, unsigned int *outputLength);
    int qcDoEncrypt(void *keyHandle, const unsigned char *obfuscationKey, int mode,
                    const unsigned char *input, unsigned int inputLength, unsigned char *output,
                    unsigned int *outputLength);
    int qcDoDecrypt(void *keyHandle, const unsigned char *obfuscationKey, int mode,
                    const unsigned char *input, unsigned int inputLength, unsigned char *output,
                    unsigned int *outputLength);
    int qcDestoryKey(void *keyHandle);
    // The medium's serial, or an empty text when the library gives none.
    std::string getDevSN();
    bool qcTokenIsValid(void *token);
    int finalize();
    int qcGenMacData(void *token, const QcAppInfo *peer, const unsigned char *data,
                     unsigned int dataLength, unsigned char *mac, unsigned int *macLength);
    int qcVerifyMacData(void *token, const unsigned char *mac, unsigned int macLength,
                        const unsigned char *data, unsigned int dataLength);
    int getSPMSourceInfo(void *token, SPM_SOURCE_INFO *info);
    std::string getError(int code);

    bool isMediumSetUp() const { return mediumSetUp_.load(); }
    void setMediumSetUp(bool setUp) { mediumSetUp_.store(setUp); }
    bool isInitialized();

    static std::string logDirectory(const std::string &appId);
    static bool dataDirectory(const std::string &appId, std::string &dir);

private:
    std::mutex mutex_;
    bool initialised_ = false;
    int devType_ = 0;
    SAF_INIT_INFO initInfo_{};
    std::atomic<bool> mediumSetUp_{false};
};

using SafApiHelper = Singleton<CSafApiHelper>;
