// The display texts of a task's recipients, shared by the approval views and the task views.
#pragma once
#include <QJsonArray>
#include <QString>
#include <QStringList>

// The explicit address; else "<user>@<node>" for a "user" recipient with both; else the user name.
QString receiverAddressText(const QString &dstType, const QString &dstAddress, const QString &username,
                            const QString &dstNode);
// Each recipient's "displayText", else "dstAddress", else "username" (trimmed), joined with "、".
QString recipientSummaryText(const QJsonArray &recipients);
// One recipient's part of that summary, and the parts joined.
QString recipientSummaryPart(const QString &displayText, const QString &dstAddress, const QString &username);
QString recipientSummaryText(const QStringList &parts);
