// What the reception of a transfer request hands to the mirror task's write phase.
#pragma once
#include "base/kivs_config.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QString>

// The checked descriptor and everything resolved for it on this node.
struct XferMirrorInput {
    QString srcNode, corpId, taskId, displayNo, srcUser, dstUser, dstType, dstAddress, subject;
    QString srcDisplayText, srcUsername, srcName, srcDepartment, srcTitle;
    QString recipientDisplayText; // the chosen recipient snapshot's, in place of dstDisplayText
    QString recipientDepartment, recipientTitle, recipientSource;
    QJsonArray recipients; // as received
    QJsonArray fileList;
    QJsonArray policies; // the kept entries, each with its effective "permissionMode"
    qint64 tenantId = 0;
    qint64 recipientUserId = 0;
    int incompleteUploadDays = 1, pendingApprovalFileDays = 7, completedFileDays = 7, crossNodeCapacityWaitDays = 7;
    qint64 totalSize = 0;
    QString reservationId;
    qint64 now = 0;
};

// The display number the mirror task gets: the sender's, else the task id's last six characters.
QString xferMirrorDisplayNo(const QString &displayNo, const QString &taskId);

// Writes the mirror task, its recipient, files (with security plans, crypto metadata and content
// registrations) and outbound policies in one plain transaction of `db`, then creates the chunk
// directories and commits. On failure everything is rolled back (directories already made stay)
// and `err`/`status` say why; `uniqueConflict` is set when the task row lost to an existing mirror
// of the same source task. Returns the display number stored.
bool createXferMirrorTask(const KivsConfig &config, QSqlDatabase db, const XferMirrorInput &in, QString *displayNo,
                          bool *uniqueConflict, QString *err, int *status);
