// KivsAccountStore: the account rows that the services above the identity layer create and change.
// The identity layer owns app_user and user_role; the user administration, the directory import
// and the account approvals write them only through this class, so the columns a sign-in relies
// on (the password record, the status, the idle time of the inactive-account job) are written the
// same way wherever an account comes from. Every call runs inside the caller's write transaction
// and returns the database's text on failure; the caller names the failure for its answer. Writes
// app_user, user_role and auth_session (revocation).
#pragma once
#include <QByteArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>

#include <optional>

// A new account with its password record (a pbkdf2_sha256 record made by KivsPasswordService).
struct KivsNewAccount {
    QString corpId;
    qint64 tenantId = 0;
    QString username;
    QString email;             // empty: none (NULL)
    QString mobile;            // empty: none (NULL)
    QVariant displayName;      // stored as given; an invalid QVariant stores none (NULL)
    QByteArray passwordHash;
    QByteArray salt;
    int iterations = 0;
    int pepperVersion = 1;
    QString role;              // "admin" or "user"
    int status = 0;            // 0 active, 1 disabled
    qint64 createdAt = 0;      // also the first updated_at
};

// What one administration change writes; a member without a value keeps the stored column.
// Empty texts are stored as none (NULL).
struct KivsAccountChange {
    std::optional<QString> email;
    std::optional<QString> mobile;
    std::optional<QString> displayName;
    std::optional<int> status; // 0 active, 1 disabled; enabling restarts the account's idle time
};

class KivsAccountStore {
public:
    // The longest user name a new account can take.
    static constexpr int kMaxUsernameLength = 64;
    // Whether a new account may take this user name: 1 to kMaxUsernameLength characters, each an
    // ASCII letter, a digit, ".", "_" or "-" (nothing that could forge a log line or a path, no
    // line break at the end either).
    static bool isValidNewUsername(const QString &username);
    // The longest display name, e-mail address and mobile number an account keeps, in characters.
    // Each is copied into the search answers, exports, approval snapshots and audit rows that name
    // the account, so every writer refuses a longer one, whichever way the account comes.
    static constexpr int kMaxDisplayNameLength = 128;
    static constexpr int kMaxEmailLength = 254; // the longest address mail can carry
    static constexpr int kMaxMobileLength = 32;
    // The longest password an account can be given, in characters: far beyond any passphrase, and
    // a bound on what each creation or change keeps in memory and hands to the key derivation.
    static constexpr int kMaxPasswordLength = 256;
    enum class Text { None, DisplayName, Email, Mobile, Password };
    // The first of the four, in that order, that is longer than its limit; None when all fit.
    static Text overlongText(const QString &displayName, const QString &email, const QString &mobile,
                             const QString &password = QString());
    // Whether the display name, e-mail address and mobile number are fit to show with the account,
    // whichever way it comes: no control character in any of them (hasControlCharacter), and no
    // bidirectional control in the display name either (hasControlOrBidiCharacter).
    static bool shownTextsFit(const QString &displayName, const QString &email, const QString &mobile);

    explicit KivsAccountStore(QSqlDatabase db);

    // The new account's row id, or 0 with the database's text (a name taken in the same letter
    // case fails the table's UNIQUE constraint, which the text names).
    qint64 insert(const KivsNewAccount &account, QString *dbErr) const;
    // Changes an account that is not deleted; `rows` receives the number of rows changed (0 for a
    // deleted or missing account).
    bool update(qint64 accountId, const KivsAccountChange &change, qint64 now, int *rows, QString *dbErr) const;
    // Marks an account deleted (status 9); a deleted account stays as it is.
    bool markDeleted(qint64 accountId, qint64 now, QString *dbErr) const;
    // The active accounts of a disabled tenant about to be enabled again start their idle time now:
    // they could not sign in while it was disabled, and the next inactivity pass would otherwise
    // disable every one of them. Call before the tenant's status changes.
    bool restartIdleTimeOfDisabledTenant(const QString &corpId, qint64 now, QString *dbErr) const;
    // Every open session of the account ends now.
    bool revokeSessions(qint64 accountId, qint64 now, QString *dbErr) const;

    // The account's role set: cleared, then granted role by role.
    bool clearRoles(qint64 userId, QString *dbErr) const;
    bool grantRole(qint64 userId, qint64 roleId, QString *dbErr) const;

private:
    QSqlDatabase m_db;
};
