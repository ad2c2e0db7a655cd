// KivsUserIpWhitelist: a user's allowed source addresses, kept as one system access rule
// ("USER-IP-ID-<user id>") that denies every action from any address not on the list.
#pragma once
#include <QHash>
#include <QJsonArray>
#include <QList>
#include <QSqlDatabase>
#include <QString>
#include <QStringList>

class KivsUserIpWhitelist {
public:
    // Splits at runs of white space, ",", ";", "，" and "；", dropping empty entries.
    static QStringList split(const QString &text);
    // The most entries a user's list holds: every request of the user is compared with each.
    static constexpr int kMaxEntries = 64;
    // Trims, drops empty and repeated entries, and checks each: an IPv4 or IPv6 address, or a
    // wildcard pattern of hexadecimal digits, ":", "." and "*" (at most 64 characters).
    // "bad_ip_whitelist" for an entry that is neither, "ip_whitelist_too_many_entries" for more
    // than kMaxEntries distinct entries.
    static bool normalize(const QStringList &entries, QStringList *out, QString *err = nullptr);
    // Stores the list (an empty list removes the rule) and removes the user's legacy rule. Opens
    // no transaction: callers run it inside their own write transaction.
    static bool write(QSqlDatabase db, qint64 tenantId, const QString &corpId, qint64 userId,
                      const QString &username, const QStringList &entries, QString *err = nullptr);
    static QJsonArray read(QSqlDatabase db, qint64 tenantId, const QString &corpId, qint64 userId,
                           const QString &username, QString *err = nullptr);

    // One user whose list readMany reads.
    struct Account {
        qint64 userId = 0;
        QString username;
    };
    // read() for each of `accounts` of one tenant and corp, in one statement however many there are
    // (a page of accounts), keyed by user id. The first account whose rule is not its own fails the
    // whole read as read() fails for it: an empty map and the error.
    static QHash<qint64, QJsonArray> readMany(QSqlDatabase db, qint64 tenantId, const QString &corpId,
                                              const QList<Account> &accounts, QString *err = nullptr);
};
