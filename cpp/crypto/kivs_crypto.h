// Content crypto: what other services call to encrypt, decrypt and protect stored files.
//
// Writes no database table; its files are the cipher files it is asked to write, decrypted plain
// copies, and the node master key file (crypto.masterKeyPath).
//
// Typical use, one operation on one thread (finalisation, a decrypt job, a transfer receiver):
//
//   RadoCryptoProvider provider;                       // bulk crypto, kivs_rado_provider.h
//   if (!provider.load(config.crypto, &err)) …         // report the load error; do not go on
//   KivsLocalKeyStore keyStore(&provider);              // node master key, kivs_local_key_store.h
//   KivsCryptoFileService files(&provider, &keyStore, &config.crypto);   // kivs_crypto_file.h
//   files.setEnvelopeContext(config.nodeId, taskId, fileId);
//   files.encryptFile(plainPath, cipherPath, config.crypto.masterKeyPath, config.crypto.frameSize,
//                     &meta, &err);                    // fills KivsCryptoFileMeta
//   files.decryptFile(cipherPath, plainPath, config.crypto.masterKeyPath, meta, expectedSize,
//                     progress, &err);
//   files.lastUnwrapProvider(), files.lastFallbackReason()   // receiver fallback bookkeeping
//
// Operations by header:
//   kivs_crypto_types.h    SecureBytes (wiped key bytes), KivsCryptoFileMeta (the metadata record)
//   kivs_rado_provider.h   RadoCryptoProvider: load, randomBytes, sm3Hmac, sm3Hash,
//                          sm4CbcPkcs7Encrypt/Decrypt; b64Encode, u32be
//   kivs_local_key_store.h KivsLocalKeyStore: loadOrCreate, loadExisting (never creates),
//                          wrapContentKey, unwrapContentKey; b64Decode
//   kivs_envelope_key.h    KivsEnvelopeKeyService: setContext, wrapContentKey, unwrapContentKey,
//                          rewrapLocalFallback (receiver fallback), localWrap, localUnwrap
//   kivs_zvl.h             the key-service call gate (zvlBeginCall, zvlFinishCall, …),
//                          ZvlSessionKeyProvider (healthStatus for the module probe),
//                          zvlProcessProvider, shutdownZvlProcessProvider
//   kivs_crypto_file.h     KivsCryptoFileService: encryptFile, encryptFileWithExistingMeta,
//                          contentKeyFromMeta, decryptFile; CryptoMagic
//   base/kivs_hash.h       SHA-256 digest helpers, Base58, the upload Merkle root, file digests
//
// Errors are values: every operation returns a success flag and fills an error text; the codes
// begin with "crypto_", "rado_", "openssl_" or "zvl_" and may carry a path, a driver text or a
// key-service result ("0x" and 8 hex digits) after ":".
#pragma once
#include "crypto/kivs_crypto_file.h"
#include "crypto/kivs_crypto_types.h"
#include "crypto/kivs_envelope_key.h"
#include "crypto/kivs_local_key_store.h"
#include "crypto/kivs_rado_provider.h"
#include "crypto/kivs_zvl.h"
