/*
 * Asks a download service built for this one call to prepare the file's plain bytes, and passes
 * the path on only when the reported state bears it out.
 */
#include "task/kivs_task_plain_copies.h"

#include "task/kivs_task_download.h"

#include <QFileInfo>

bool KivsTaskPlainCopiesForPolicies::preparePlain(const KivsConfig &config, QSqlDatabase db,
                                                  const KivsTaskPlainFile &file, QString *plainPath,
                                                  QString *reason) const
{
    const KivsTaskDownloadService downloads(config, db);
    KivsFilePreparationState state;
    QString err;
    const KivsTaskFileRef ref{file.filePk, file.srcNode, file.tenantId, file.corpId, file.taskId, file.fileId};
    if (!downloads.prepareDownloadPlain(ref, true, &state, &err)) {
        *reason = err;
        return false;
    }
    // A successful call can still leave nothing to serve, so the state's reason code is returned
    // and plainPath stays untouched.
    if (!state.ready || state.plainPath.isEmpty() || !QFileInfo::exists(state.plainPath)) {
        *reason = state.reasonCode;
        return false;
    }
    *plainPath = state.plainPath;
    return true;
}
