/*
 * Interface of the SAF-style security library libPemkoSafApi as the key-service SDK calls it:
 * GM/T 0019 style functions that drive the local security medium, plus the key-platform
 * functions (login token, session and group keys, MAC data).
 *
 * Every function returns 0 on success or a result code of the 0x0A0000xx space. The records
 * are exchanged byte for byte, so they are packed and their sizes are checked below.
 */
#ifndef PEMKO_SAF_API_H
#define PEMKO_SAF_API_H

#include <stdint.h>

#if defined(PEMKO_SAF_BUILDING)
#define PEMKO_SAF_EXPORT __attribute__((visibility("default")))
#else
#define PEMKO_SAF_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes. 0x0A000001 to 0x0A000036 carry the GM/T 0016 values. */
#define SAR_OK                     0x00000000
#define SAR_FAIL                   0x0A000001
#define SAR_UNKNOWNERR             0x0A000002
#define SAR_NOTSUPPORTYETERR       0x0A000003
#define SAR_FILEERR                0x0A000004
#define SAR_INVALIDHANDLEERR       0x0A000005
#define SAR_INVALIDPARAMERR        0x0A000006
#define SAR_NOTINITIALIZEERR       0x0A00000C
#define SAR_INDATALENERR           0x0A000010
#define SAR_GENRANDERR             0x0A000012
#define SAR_HASHNOTEQUALERR        0x0A00001A
#define SAR_KEYNOTFOUNDERR         0x0A00001B
#define SAR_DECRYPTPADERR          0x0A00001E
#define SAR_MACLENERR              0x0A00001F
#define SAR_BUFFER_TOO_SMALL       0x0A000020
#define SAR_DEVICE_REMOVED         0x0A000023
#define SAR_PIN_INCORRECT          0x0A000024
#define SAR_USER_NOT_LOGGED_IN     0x0A00002D
#define SAR_APPLICATION_NOT_EXISTS 0x0A00002E
/* Key-platform codes. */
#define SAR_QC_AUTH_REFUSED        0x0A000059 /* unknown organisation or wrong challenge */
#define SAR_QC_ALREADY_INITIALIZED 0x0A000061
#define SAR_QC_TOKEN_EXPIRED       0x0A000063

/* Algorithm identifiers of GM/T 0006 used by SAF_QcEncrypt and SAF_QcDecrypt. */
#define SGD_SM4_ECB 0x00000401
#define SGD_SM4_CBC 0x00000402

/* Device events passed to the registered monitor. */
#define SAF_DEV_EVENT_INSERTED 1
#define SAF_DEV_EVENT_REMOVED  2

#pragma pack(push, 1)

/* Initialisation record: three texts, each copied without terminator into its zeroed field. */
typedef struct {
    char logDir[256];
    char dataDir[256];
    char qdnsUrl[256];
} SAF_INIT_INFO;

/* An application at the key platform: the caller's own at login, a peer for keys and MAC data. */
typedef struct {
    int32_t appType;        /* always 2 */
    char account[64];
    char reserved1[16];
    char text1[256];
    char text2[32];
    char appID[64];
    char reserved2[1];
} QcAppInfo;

typedef struct {
    int32_t authType;       /* always 1 */
    char appName[17];
    char pin[16];
} QcAuthInfo;

/* Key pull for the SCM medium. The PIN is not part of it. */
typedef struct {
    int32_t reserved;
    char account[64];
    char appID[64];
    char authCode[2560];
} QcPullKeyInfo;

typedef struct {
    char keyBlockId[128];
    char keySource[256];
    uint32_t total;
    uint32_t used;
} QcKeyInfo;

typedef struct {
    char kmsId[64];
    char kmsName[128];
    char region[64];
    char reserved[128];
} SPM_SOURCE_INFO;

#pragma pack(pop)

#ifdef __cplusplus
static_assert(sizeof(SAF_INIT_INFO) == 768, "SAF_INIT_INFO is 768 bytes");
static_assert(sizeof(QcAppInfo) == 437, "QcAppInfo is 437 bytes");
static_assert(sizeof(QcAuthInfo) == 37, "QcAuthInfo is 37 bytes");
static_assert(sizeof(QcPullKeyInfo) == 2692, "QcPullKeyInfo is 2692 bytes");
static_assert(sizeof(QcKeyInfo) == 392, "QcKeyInfo is 392 bytes");
static_assert(sizeof(SPM_SOURCE_INFO) == 384, "SPM_SOURCE_INFO is 384 bytes");
#endif

/* Device monitor: runs on the library's own thread. */
typedef void (*SAF_DevCallback)(char *deviceName, unsigned int event);

PEMKO_SAF_EXPORT int SAF_Initialize(int deviceType, const SAF_INIT_INFO *info);
PEMKO_SAF_EXPORT int SAF_Finalize(void);
PEMKO_SAF_EXPORT int SAF_RegDevCallback(SAF_DevCallback monitor);
PEMKO_SAF_EXPORT int SAF_GetRandom(unsigned char *buffer, unsigned int *length);
PEMKO_SAF_EXPORT int SAF_Authorization(const char *orgCode, const unsigned char *challenge,
                                       unsigned int length);
PEMKO_SAF_EXPORT int SAF_PullKey(const QcPullKeyInfo *info);
PEMKO_SAF_EXPORT int SAF_GetDevSN(char *buffer, unsigned int *length);
PEMKO_SAF_EXPORT int SAF_QcLogin(const QcAppInfo *app, const QcAuthInfo *auth, void **token,
                                 uint32_t *validity, unsigned char *tokenData,
                                 unsigned int *tokenDataLength);
PEMKO_SAF_EXPORT int SAF_QcLogout(void *token);
PEMKO_SAF_EXPORT int SAF_QcTokenExpire(void *token, uint32_t *remaining);
PEMKO_SAF_EXPORT int SAF_QcSPMKeyInfo(void *token, QcKeyInfo *info);
PEMKO_SAF_EXPORT int SAF_QcCreateSessionKey(void *token, const QcAppInfo *peer,
                                            const char *keyArgument, char *keyId,
                                            unsigned int keyIdCapacity, void **keyHandle);
PEMKO_SAF_EXPORT int SAF_QcQuerySessionKey(void *token, const char *keyId, void **keyHandle);
PEMKO_SAF_EXPORT int SAF_QcCreateGroupKey(void *token, int authMode, const char *keyArgument,
                                          char *keyId, unsigned int keyIdCapacity,
                                          const char *groupId, void **keyHandle);
PEMKO_SAF_EXPORT int SAF_QcQueryGroupKey(void *token, const char *keyId, void **keyHandle);
PEMKO_SAF_EXPORT int SAF_QcEncrypt(void *keyHandle, unsigned int algorithm, unsigned int padding,
                                   const unsigned char *iv, unsigned int ivLength,
                                   const unsigned char *input, unsigned int inputLength,
                                   unsigned char *output, unsigned int *outputLength);
PEMKO_SAF_EXPORT int SAF_QcDecrypt(void *keyHandle, unsigned int algorithm, unsigned int padding,
                                   const unsigned char *iv, unsigned int ivLength,
                                   const unsigned char *input, unsigned int inputLength,
                                   unsigned char *output, unsigned int *outputLength);
PEMKO_SAF_EXPORT int SAF_DoEncrypt(void *keyHandle, const unsigned char *obfuscationKey, int mode,
                                   const unsigned char *input, unsigned int inputLength,
                                   unsigned char *output, unsigned int *outputLength);
PEMKO_SAF_EXPORT int SAF_DoDecrypt(void *keyHandle, const unsigned char *obfuscationKey, int mode,
                                   const unsigned char *input, unsigned int inputLength,
                                   unsigned char *output, unsigned int *outputLength);
PEMKO_SAF_EXPORT int SAF_QcDestoryKey(void *keyHandle);
PEMKO_SAF_EXPORT int SAF_GenMacData(void *token, const QcAppInfo *peer, const unsigned char *data,
                                    unsigned int dataLength, unsigned char *mac,
                                    unsigned int *macLength);
PEMKO_SAF_EXPORT int SAF_VerifyMacData(void *token, const unsigned char *mac,
                                       unsigned int macLength, const unsigned char *data,
                                       unsigned int dataLength);
PEMKO_SAF_EXPORT int SAF_GetSPMSourceInfo(void *token, SPM_SOURCE_INFO *info);
/* Text for a result code; valid until the caller has copied it. */
PEMKO_SAF_EXPORT const char *sar_error(int code);

#ifdef __cplusplus
}
#endif

#endif
