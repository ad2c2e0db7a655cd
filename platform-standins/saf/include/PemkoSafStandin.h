/*
 * Test controls that only the stand-in libPemkoSafApi has. Tests link the stand-in and call
 * these to inject failures and to play the medium being pulled out and put back.
 *
 * The same faults can be set for a whole process, before it starts, through the environment
 * variable PEMKO_SAF_FAULTS: a comma-separated list of "function:kind:value[:times]" with kind
 * "code", "hang" or "length", e.g. "SAF_QcLogin:code:0x0A000024:1,SAF_QcEncrypt:hang:5000".
 *
 * Settings read from the environment by SAF_Initialize (and SAF_QcLogin for the validity):
 *   PEMKO_SAF_STORE_DIR       key store shared by the processes of one machine
 *                             (default /tmp/pemko-saf-store-<uid>)
 *   PEMKO_SAF_ORGS            registered organisations, "code:32-hex-key[,code:key...]"
 *   PEMKO_SAF_ADMIN_PIN       administrator PIN of the medium (default: the build default that the
 *                             SDK uses too)
 *   PEMKO_SAF_USER_PIN        user PIN of a USB key medium (default 12345678)
 *   PEMKO_SAF_TOKEN_VALIDITY  validity of a new login token in seconds (default 7200)
 *   PEMKO_SAF_DEV_SN          serial of the medium
 */
#ifndef PEMKO_SAF_STANDIN_H
#define PEMKO_SAF_STANDIN_H

#include "PemkoSafApi.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
    /* the function answers `value` at once and does nothing else */
    SAF_STANDIN_FAULT_CODE = 1,
    /* the function blocks for `value` milliseconds (or until released), then works normally */
    SAF_STANDIN_FAULT_HANG = 2,
    /* the function works, then reports `value` bytes more output than the capacity it was given
       (a key ID or serial is left without its terminator); nothing is written past a capacity */
    SAF_STANDIN_FAULT_LENGTH = 3
};

/* Arms a fault for the named function for its next `times` calls (a negative count: every call).
   Returns 0, or -1 for an unknown kind. */
PEMKO_SAF_EXPORT int SAF_StandinSetFault(const char *function, int kind, long long value, int times);
PEMKO_SAF_EXPORT void SAF_StandinClearFaults(void);
/* Wakes every call blocked by a hang fault. */
PEMKO_SAF_EXPORT void SAF_StandinReleaseHangs(void);
/* Number of calls that entered the named function since load or the last reset. */
PEMKO_SAF_EXPORT unsigned long SAF_StandinCallCount(const char *function);
PEMKO_SAF_EXPORT void SAF_StandinResetCounts(void);
/* Plays a device event (1 inserted, 2 removed) on the library's own thread and returns when the
   registered monitor has finished. Removal ends every login token of the process. */
PEMKO_SAF_EXPORT int SAF_StandinDeviceEvent(unsigned int event, const char *deviceName);
/* Sets the remaining validity of every live login token of the process, in seconds. */
PEMKO_SAF_EXPORT void SAF_StandinSetTokenRemaining(unsigned int seconds);

#ifdef __cplusplus
}
#endif

#endif
