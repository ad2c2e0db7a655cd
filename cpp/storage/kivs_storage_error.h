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
    static void rememberError(const KivsStorageError &error);
    static std::optional<KivsStorageError> takeRememberedError(const QString &code);
    static bool isStorageErrorCode(const QString &code);
    static QString messageForCode(const QString &code);
    static KivsStorageError makeError(const QString &code, const QString &volumeRole,
                                      qint64 requiredBytes, qint64 availableBytes,
                                      bool retryable, int retryAfterSeconds);
    static const QStringList &storageErrorCodes();
};
