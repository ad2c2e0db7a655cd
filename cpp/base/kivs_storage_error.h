// KivsStorageError: the record that carries a storage admission refusal from the service that
// refused to the HTTP answer, the sixteen refusal codes with their user messages, and the
// per-thread slot through which a refusal reaches the JSON error envelope.
#pragma once
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <optional>

struct KivsStorageError {
    QString code;
    QString message;
    QString volumeRole;
    qint64 requiredBytes = 0;
    qint64 availableBytes = 0;
    bool retryable = true;
    int retryAfterSeconds = 0;

    bool isSet() const { return !code.isEmpty(); }
    QJsonObject toJson() const;
};

// The code table and the per-thread remembered error. The storage admission service derives
// from this, so its operations are also reachable as KivsStorageCapacity::<name>.
class KivsStorageErrors {
public:
    // Stores a copy in the calling thread's slot, replacing what was there; an error without a
    // code is ignored.
    static void rememberError(const KivsStorageError &error);
    // Hands over and forgets the thread's remembered error when its code equals the text of
    // `code` before the first ":"; otherwise nothing, and the slot stays as it was.
    static std::optional<KivsStorageError> takeRememberedError(const QString &code);
    // True when the text before the first ":" is one of the sixteen storage codes.
    static bool isStorageErrorCode(const QString &code);
    // User message of the text before the first ":", or the general storage message.
    static QString messageForCode(const QString &code);
    // The one way refusals are made: figures raised to 0 when negative, message from the code
    // table, and the result remembered on the calling thread.
    static KivsStorageError makeError(const QString &code, const QString &volumeRole,
                                      qint64 requiredBytes, qint64 availableBytes,
                                      bool retryable, int retryAfterSeconds);
    // The sixteen codes in table order.
    static const QStringList &storageErrorCodes();
};
