// The one JSON form of a task file's crypto metadata (KivsCryptoFileMeta): the ".meta.json"
// sidecar beside a newly written cipher file, and the crypto envelope of each file in the transfer
// descriptor. It is a file and wire format: every key is always written, and the reader accepts a
// record only when it can decrypt with it (known provider, the one mode and algorithm, a frame
// size, a complete local wrap unless the key service alone holds the key, lower-case digests).
#pragma once
#include "crypto/kivs_crypto_types.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

QJsonObject cryptoMetaToJson(const KivsCryptoFileMeta &meta);
// On success the whole record goes to `*meta`; otherwise it is untouched and `err` is
// "crypto_meta_sidecar_invalid" (one code for every reason).
bool cryptoMetaFromJson(const QJsonObject &json, KivsCryptoFileMeta *meta, QString *err = nullptr);
// The standard-Base64 bytes of a string member (stray characters are skipped, not refused).
QByteArray unb64(const QJsonObject &json, const QString &key);
// At most the first 512 characters: every metadata text stored in task_file_crypto.
QString cryptoMetaText(const QString &text);
// The sidecar path of a cipher file.
QString cryptoMetaSidecarPath(const QString &cipherPath);
// True when both the cipher file and its sidecar exist; nothing is opened or parsed.
bool hasRecoverableCryptoMetaSidecar(const QString &cipherPath);
// Writes the sidecar atomically (owner read and write only); an existing sidecar is replaced only
// by a complete new one. Errors: "crypto_meta_sidecar_open_failed:", "..._write_failed:",
// "..._commit_failed:" with the sidecar path.
bool writeCryptoMetaSidecar(const QString &cipherPath, const KivsCryptoFileMeta &meta, QString *err = nullptr);
// Errors: "crypto_meta_sidecar_open_failed:<path>", "crypto_meta_sidecar_json_failed:<path>",
// "crypto_meta_sidecar_invalid".
bool readCryptoMetaSidecar(const QString &cipherPath, KivsCryptoFileMeta *meta, QString *err = nullptr);
// True when the path is empty, absent or was removed; "crypto_plain_remove_failed:<path>" when
// the file is still there.
bool removeEncryptedPlainFinal(const QString &path, QString *err = nullptr);
