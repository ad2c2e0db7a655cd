// The node master key file and the local wrap of content keys under it.
//
// Each node keeps one master key in a small compact JSON file at crypto.masterKeyPath:
//   {"version":1,"mode":"localSoftwareKey","wrapEncKey":<Base64 of 16 bytes>,"wrapMacKey":<Base64 of 32 bytes>}
// owner read/write only, in an owner-only directory. It is created once, on the first use that
// needs a local wrap, and never rewritten: everything wrapped under it is recoverable only while
// the file is kept. A damaged file is never replaced; every load fails until an operator repairs
// or removes it.
//
// Local wrap of a 48-byte content key: a fresh 16-byte IV, the key encrypted with SM4-CBC/PKCS#7
// under master key bytes 0-15 (64 bytes), and an SM3-HMAC under bytes 16-47 over a fixed label,
// the IV and the wrapped key. All cryptography goes through the bulk provider.
//
// The file is read only as a regular file of the node's own account with one link, opened
// without following a link and without waiting on a named pipe: a link at its name, a file another
// account owns or one with a second name is refused with its own code, after the file's own
// checks, and left as it is. A key file of its own that others may read is made owner-only when
// it is read, with a line saying so.
//
// A key store belongs to one operation on one thread and keeps no key material between calls.
#pragma once
#include "crypto/kivs_crypto_types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class RadoCryptoProvider;

class KivsLocalKeyStore {
public:
    explicit KivsLocalKeyStore(RadoCryptoProvider *provider);

    // Reads the master key file at `path`, or creates it with fresh random keys when there is
    // none. Creation is exclusive across threads and processes: the key is written to a private
    // temporary file, flushed to disk and linked into place only if nothing is there yet; a
    // creator that loses the race drops its key and reads the winner's. A crash never leaves a
    // partly written file at `path`. `masterKey` changes only on success.
    bool loadOrCreate(const QString &path, SecureBytes *masterKey, QString *err = nullptr);
    // Reads an existing master key file and never creates one (nor touches its directory);
    // a missing file fails with "crypto_master_key_missing:<path>".
    bool loadExisting(const QString &path, SecureBytes *masterKey, QString *err = nullptr);

    // Whether what stands at `path` is refused as the master key file by both loads, with their
    // code: a symbolic link ("crypto_master_key_is_link:<path>"), a file another account owns
    // ("crypto_master_key_foreign_owner:<path>") or one with a second link
    // ("crypto_master_key_has_links:<path>"), judged from the name, the log saying what to do;
    // then anything else there that does not load as a key (a named pipe, a folder, an unreadable
    // file: "crypto_master_key_open_failed:<path>"; a file that does not parse:
    // "crypto_master_key_invalid"). A key that loads is read, and the key dropped. False when
    // nothing is there (the first use makes the file).
    static bool refusesKeyFileAt(const QString &path, QString *err = nullptr);

    // Makes a local wrap of a 48-byte content key under a 48-byte master key. The three outputs
    // are filled step by step; on failure some may already have changed.
    bool wrapContentKey(const SecureBytes &masterKey, const SecureBytes &contentKey, QByteArray *iv,
                        QByteArray *wrappedKey, QByteArray *mac, QString *err = nullptr);
    // Verifies the MAC of a local wrap (nothing is decrypted before it matched) and recovers the
    // 48-byte content key. `contentKey` changes only on success.
    bool unwrapContentKey(const SecureBytes &masterKey, const QByteArray &iv, const QByteArray &wrappedKey,
                          const QByteArray &mac, SecureBytes *contentKey, QString *err = nullptr);

private:
    bool readKeyFile(const QString &path, SecureBytes *masterKey, QString *err);
    bool createKeyFile(const QString &path, SecureBytes *masterKey, QString *err);

    RadoCryptoProvider *m_provider = nullptr;
};

// The text member `key` of `object` decoded from standard Base64, characters outside the Base64
// alphabet skipped; empty for a missing or non-text member.
QByteArray b64Decode(const QJsonObject &object, const QString &key);
