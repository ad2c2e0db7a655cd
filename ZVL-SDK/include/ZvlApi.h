/*
 * Key-service SDK (libZvlApi): authenticates an application to the quantum key platform through
 * a local security medium, issues session and group keys, encrypts and decrypts with them,
 * makes and checks MAC data and reports medium plug and unplug events.
 *
 * Every function returns 0 on success or one of the ZVL_ERR_ codes below (or another public
 * code of the key platform). Records and buffers are owned by the caller; the SDK allocates
 * nothing that the caller frees. Zvl_Init and Zvl_DeInit must not run at the same time as any
 * other function.
 */
#ifndef ZVL_API_H
#define ZVL_API_H

#include <stdint.h>

#if defined(ZVL_API_BUILDING)
#define ZVL_API __attribute__((visibility("default")))
#else
#define ZVL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Public result codes that the SDK itself produces; the others come from the platform. */
#define ZVL_OK                  0x00000000
#define ZVL_ERR_AUTH_DATA       0x00A00001 /* the challenge could not be encrypted */
#define ZVL_ERR_EXCEPTION       0x00A00002
#define ZVL_ERR_SPM_TYPE        0x00A00003 /* unsupported medium type */
#define ZVL_ERR_FILE            0x00A00004
#define ZVL_ERR_NO_TOKEN        0x00A00005 /* no valid login token */
#define ZVL_ERR_PARAM           0x00A00006 /* argument null, empty, too long or out of range */
#define ZVL_ERR_NOT_INIT        0x00A00007
#define ZVL_ERR_BUFFER_TOO_SMALL 0x00A00009
#define ZVL_ERR_RELOGIN         0x0D000013 /* the platform asked for a new login */
#define ZVL_ERR_UNKNOWN         0x0D00FFFF

/* Medium types. */
#define ZVL_SPM_UKEY 2
#define ZVL_SPM_SCM  6

/* Modes of Zvl_Encrypt, Zvl_Decrypt, Zvl_DoEncrypt and Zvl_DoDecrypt: the high four bits pick
   SM4-ECB (0) or SM4-CBC (1), the low four bits no padding (0) or PKCS#7 padding (1). */
#define ZVL_MODE_ECB_NOPAD 0x00
#define ZVL_MODE_ECB_PAD   0x01
#define ZVL_MODE_CBC_NOPAD 0x10
#define ZVL_MODE_CBC_PAD   0x11

/* Minimum capacities. */
#define ZVL_KEY_ID_CAPACITY 128
#define ZVL_MAC_CAPACITY    144

typedef struct {
    char orgCode[64]; /* decimal digits */
    char orgKey[64];  /* 32 hexadecimal characters */
} ORG_INFO;

typedef struct {
    char account[64];
    char appID[64];
    char pin[16];       /* 8 to 15 characters; empty (and always with medium 6): the default */
    char authCode[2560];
} APP_INFO;

typedef struct {
    char kmsId[128];
    char kmsName[128];
    char region[128];
} LOCATION_INFO;

typedef int SpmType;
typedef void *KEYHANDLE;
/* status: 1 present, 2 removed, 0 never set; runs on the security library's event thread. */
typedef void (*DevEventCallback)(unsigned long status, const char *deviceName);

ZVL_API int Zvl_Init(ORG_INFO *orgInfo, APP_INFO *appInfo, char *qdnsUrl, SpmType spmType);
ZVL_API int Zvl_DeInit(void);
ZVL_API int32_t Zvl_SetDeviceWaitEvent(DevEventCallback callback);

ZVL_API int Zvl_CreateSessionKey(char *peerInfo, char *keyId, void **keyHandle);
ZVL_API int Zvl_QuerySessionKey(char *keyId, void **keyHandle);
ZVL_API int Zvl_CreateGroupKey(char *groupId, int authMode, char *keyId, void **keyHandle);
ZVL_API int Zvl_QueryGroupKey(char *keyId, void **keyHandle);

ZVL_API int Zvl_GenMacData(char *peerInfo, uint8_t *userData, uint32_t userDataLen,
                           uint8_t *macData, uint32_t *macDataLen);
ZVL_API int Zvl_VerifyMacData(uint8_t *macData, uint32_t macDataLen, uint8_t *userData,
                              uint32_t userDataLen);

ZVL_API int Zvl_SessionKeyEncrypt(char *peerAccount, uint8_t *plain, uint32_t plainLen,
                                  uint8_t *cipher, uint32_t *cipherLen, char *keyId);
ZVL_API int Zvl_SessionKeyDecrypt(char *keyId, uint8_t *cipher, uint32_t cipherLen,
                                  uint8_t *plain, uint32_t *plainLen);
ZVL_API int Zvl_GroupKeyEncrypt(char *groupId, uint8_t *plain, uint32_t plainLen,
                                uint8_t *cipher, uint32_t *cipherLen, char *keyId);
ZVL_API int Zvl_GroupKeyDecrypt(char *keyId, uint8_t *cipher, uint32_t cipherLen, uint8_t *plain,
                                uint32_t *plainLen);

ZVL_API int Zvl_Encrypt(KEYHANDLE keyHandle, int mode, uint8_t *plain, uint32_t plainLen,
                        uint8_t *cipher, uint32_t *cipherLen);
ZVL_API int Zvl_Decrypt(KEYHANDLE keyHandle, int mode, uint8_t *cipher, uint32_t cipherLen,
                        uint8_t *plain, uint32_t *plainLen);
ZVL_API int Zvl_DoEncrypt(KEYHANDLE keyHandle, uint8_t *obfuscationKey, int mode, uint8_t *plain,
                          uint32_t plainLen, uint8_t *cipher, uint32_t *cipherLen);
ZVL_API int Zvl_DoDecrypt(KEYHANDLE keyHandle, uint8_t *obfuscationKey, int mode, uint8_t *cipher,
                          uint32_t cipherLen, uint8_t *plain, uint32_t *plainLen);

ZVL_API int Zvl_GetSpmRegistLocation(LOCATION_INFO *location);
ZVL_API int Zvl_DestroyKey(KEYHANDLE keyHandle);

#ifdef __cplusplus
}
#endif

#endif
