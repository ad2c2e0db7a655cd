// How a task's two ends read as text, shared by the task views, the transfer descriptor and the
// administrators' task searches: "user@node" endpoints, the destination address, the receiving
// party, and the filter that matches a "user" or "user@node" value against a task's columns.
#pragma once
#include <QString>
#include <QStringList>
#include <QVariantList>

// "<user>@<node>" when both are non-empty, else the user name.
QString endpointText(const QString &username, const QString &node);
// The explicit address; else for a type other than "user" the user name; else "<user>@<node>".
QString receiverAddress(const QString &dstType, const QString &explicitAddress, const QString &username,
                        const QString &node);
// Who receives: for "user" the node (else the address's part after its last "@", else
// "localSystem"); "email", "objectStorage", "netdisk" for their spellings; any other type itself.
QString receiverParty(const QString &dstType, const QString &dstAddress, const QString &node);
// Appends "(<userColumn>=? AND <nodeColumn>=?)" for "user@node" (the last "@" after the first
// character and before the last), else "<userColumn>=?" bound to the whole value. The column names
// come from code, never from input.
void addEndpointFilter(QStringList *conditions, QVariantList *binds, const QString &userColumn,
                       const QString &nodeColumn, const QString &value);
