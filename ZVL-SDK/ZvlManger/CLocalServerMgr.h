// The process-wide service manager of the SDK: authentication and login to the key platform,
// the login token and its renewal, de-initialisation, medium events, and the key operations
// behind the exported functions. Results are codes of the security library's space (0x0A0000xx);
// the exported functions turn them into public codes.
//
// Lock order: the manager's mutex (token lookup and re-login) before the library mutex of
// CSafApiHelper before a token's mutex; the cache, medium and state mutexes are innermost.
#pragma once

#include "CacheCenter/Singleton.h"
#include "ZvlApi.h"

#include <PemkoSafApi.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

// Codes that the manager produces itself.
enum : int {
    ZVL_LIB_AUTH_DATA = 0x0A000001,   // the challenge could not be encrypted
    ZVL_LIB_EXCEPTION = 0x0A000002,
    ZVL_LIB_NO_TOKEN = 0x0A000005,
    ZVL_LIB_BAD_STATE = 0x0A000006,
    ZVL_LIB_NOT_INIT = 0x0A00000C,
    ZVL_LIB_ALREADY_INIT = 0x0A000061, // tolerated when initialising the library
    ZVL_LIB_RELOGIN = 0x0A000063,      // the platform wants a new login
};

// The login application name under which the login item is kept.
inline constexpr const char *kQcAppName = "XyqHerJht";

class CLocalServerMgr {
public:
    int initAuth(const ORG_INFO *org, const APP_INFO *app, int spmType, const char *qdnsUrl);
    int getAuthData(const char *orgKey, unsigned char *out, int &outLength);
    int qcLogin(const APP_INFO *app);
    bool reQcLogin();
    void *getTokenHanle();
    int unInitAuth();
    void clearInit();

    int createSessionKey(const char *peer, char *keyId, void **keyHandle);
    int querySessionKey(const char *keyId, void **keyHandle);
    int createGroupKey(const char *groupId, int authMode, char *keyId, void **keyHandle);
    int queryGroupKey(const char *keyId, void **keyHandle);
    int encrypt(void *keyHandle, int mode, const uint8_t *input, uint32_t length, uint8_t *output,
                uint32_t *outputLength);
    int decrypt(void *keyHandle, int mode, const uint8_t *input, uint32_t length, uint8_t *output,
                uint32_t *outputLength);
    int doEncrypt(void *keyHandle, const uint8_t *obfuscationKey, int mode, const uint8_t *input,
                  uint32_t length, uint8_t *output, uint32_t *outputLength);
    int doDecrypt(void *keyHandle, const uint8_t *obfuscationKey, int mode, const uint8_t *input,
                  uint32_t length, uint8_t *output, uint32_t *outputLength);
    int destoryQMKey(void *keyHandle);
    int genMacData(const char *peer, const uint8_t *data, uint32_t length, uint8_t *mac,
                   uint32_t *macLength);
    int verifyMacData(const uint8_t *mac, uint32_t macLength, const uint8_t *data,
                      uint32_t length);
    int getSPMSourceInfo(LOCATION_INFO *location);

    int devUnplugDispose();
    int devPlugDispose();

    bool isInitialized() const { return m_initialized.load() == 1; }

private:
    void keyUsage(void *token);
    std::string appName() const;
    std::string loginAppName() const;
    int cipher(bool encrypt, void *keyHandle, int mode, const uint8_t *input, uint32_t length,
               uint8_t *output, uint32_t *outputLength);
    int doCipher(bool encrypt, void *keyHandle, const uint8_t *obfuscationKey, int mode,
                 const uint8_t *input, uint32_t length, uint8_t *output, uint32_t *outputLength);
    void reloginAfter(int code);

    std::mutex m_mutex;              // token lookup, including a re-login
    mutable std::mutex m_stateMutex; // the texts below: the medium's event thread clears them
    std::atomic<int> m_initialized{0};
    std::string m_appName;
    std::string m_orgCode;
    unsigned char m_orgKey[16] = {};
    size_t m_orgKeyLength = 0;
    std::string m_loginAppName;
};

using LocalServerMgr = Singleton<CLocalServerMgr>;

// One-time set-up of the medium data for a medium type; 0x00A00003 for an unknown type.
int setLocalZvlService(int spmType);
// Clears the medium data and the set-up flag and finalises the library; always 0.
int clearLocalZvlService();
// The application's device callback, replaced by every Zvl_SetDeviceWaitEvent.
void setDeviceCallback(DevEventCallback callback);
// The device monitor registered with the library; runs on the library's event thread.
void monitorCallback(char *deviceName, unsigned int event);
