// KivsNotificationService: the badges of a signed-in user's menu. Each of the eight menus counts
// what changed since the user last cleared it (normal rows, against the user's clear cursor of
// that menu) plus what needs the user's attention whatever they cleared (abnormal rows); beside
// them come the user's transfer tasks held up waiting for storage. The counts are read on every
// call from the tables of the subsystems that own the rows; nothing is cached, and the counts of
// one answer are separate queries, not one snapshot.
//
// Writes only user_notification_cursor: a menu's cursor row is created on its first read (a
// single INSERT OR IGNORE, so two first reads cannot collide) and moved by a clear (a single
// upsert). The "audit-alerts" cursor is an audit event id rather than a time, and is lowered when
// the alerts it pointed past have gone. Built per request from the configuration (only its node
// id is read) and the request's connection.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

#include <optional>

// The menus in the order of the answer.
enum class KivsNotificationMenu { Send, Receive, Drafts, Files, Extract, Groups, Review, AuditAlerts };

class KivsNotificationService {
public:
    // The most storage-wait records one answer lists; the total counts them all.
    static constexpr int kStorageBlockRows = 100;

    KivsNotificationService(const KivsConfig &config, QSqlDatabase db);
    template <typename... Rest>
    KivsNotificationService(KivsConfig &&, Rest &&...) = delete; // keeps a reference: no temporary

    // The menu of a key as the answer spells it ("send" ... "audit-alerts"), compared exactly.
    static std::optional<KivsNotificationMenu> menuFromKey(const QString &key);
    static QString menuKey(KivsNotificationMenu menu);

    // {"counts", "rows", "total", "storageBlocks", "storageBlockTotal"}; the body is not read.
    QJsonObject notificationCounts(const AuthUser &user, const QJsonObject &body, QString *err, int *status);
    // Moves the cursor of the menu named by "menuKey" (else "menu") to now, or for "audit-alerts"
    // to the tenant's alert high water, and answers that menu's fresh count record.
    QJsonObject clearNotificationMenu(const AuthUser &user, const QJsonObject &body, QString *err, int *status);

    // {"menuKey", "normalCount", "abnormalCount", "count", "hasAbnormal", "cursor"}; an empty
    // object with `err` set when a query failed. Non-administrators get "audit-alerts" as zeros
    // without any table being read or written.
    QJsonObject countForMenu(const AuthUser &user, KivsNotificationMenu menu, QString *err);
    // The menu's cursor, its row created or repaired on the way; -1 with `err` on failure.
    qint64 cursorForMenu(const AuthUser &user, KivsNotificationMenu menu, QString *err);
    qint64 normalCountAfterCursor(const AuthUser &user, KivsNotificationMenu menu, qint64 cursor, QString *err);
    qint64 abnormalCountIgnoringCursor(const AuthUser &user, KivsNotificationMenu menu, QString *err);
    // The caller's tasks waiting for storage, newest first-blocked first, at most
    // kStorageBlockRows; `total` counts every one. Empty with `err` on failure.
    QJsonArray storageBlocksForUser(const AuthUser &user, qint64 *total, QString *err);

private:
    // The highest audit event id behind any alert of the tenant, 0 when none; -1 on failure.
    qint64 alertAuditHighWater(qint64 tenantId, QString *err);

    const KivsConfig &m_config;
    QSqlDatabase m_db;
};
