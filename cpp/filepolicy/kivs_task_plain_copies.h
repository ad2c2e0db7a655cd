// How the policy service gets plain bytes of a task file for a public extract download when the
// plain final file is gone (a file stored encrypted). Preparing a decrypted copy belongs to the
// task download service, which sits above the policy service (it asks the policy service's
// download decision); the server makes the implementation (task/kivs_task_plain_copies.h) at
// start-up and hands it to the policy service, so the call goes up the layers only through this
// interface.
#pragma once
#include "base/kivs_config.h"

#include <QSqlDatabase>
#include <QString>
#include <QtGlobal>

// One task file as the download preparation names it.
struct KivsTaskPlainFile {
    qint64 filePk = 0;
    QString srcNode;
    qint64 tenantId = 0;
    QString corpId;
    QString taskId;
    QString fileId;
};

class KivsTaskPlainCopies {
public:
    virtual ~KivsTaskPlainCopies() = default;

    // True with the absolute path of plain bytes that exist now. False with the reason (a
    // preparation error or state reason, possibly empty) when there are none yet: a decrypt job
    // may then have been queued, so a later call can succeed.
    virtual bool preparePlain(const KivsConfig &config, QSqlDatabase db, const KivsTaskPlainFile &file,
                              QString *plainPath, QString *reason) const = 0;
};
