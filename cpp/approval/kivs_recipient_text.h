// The display texts of a task's recipients, shared by the approval views and the task views.
#pragma once
#include <QJsonArray>
#include <QString>

// The explicit address; else "<user>@<node>" for a "user" recipient with both; else the user name.
QString receiverAddressText(const QString &dstType, const QString &dstAddress, const QString &username,
                            const QString &dstNode);
// Each recipient's "displayText", else "dstAddress", else "username" (trimmed), joined with "、".
QString recipientSummaryText(const QJsonArray &recipients);
