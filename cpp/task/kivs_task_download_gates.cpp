// The checks of a download that belong to other services: the antivirus verdict (a blocked file,
// the clean gate), the file policy and the extract-code verification of the policy service.
#include "task/kivs_task.h"

#include "antivirus/kivs_antivirus.h"
#include "base/kivs_error.h"
#include "filepolicy/kivs_file_policy.h"

bool kivsTaskFileScanBlocked(KivsTaskStatus fileStatus, const QString &fileErrorCode)
{
    if (fileStatus != KivsTaskStatus::Failed)
        return false;
    return KivsAntivirusService::publicAccessReason(kivsBareErrorCode(fileErrorCode))
        == QLatin1String("virus_scan_blocked");
}

bool kivsTaskFileCleanGate(const KivsConfig &config, QSqlDatabase db, qint64 filePk, QString *err, int *status)
{
    kivsSetStatus(status, 200);
    return KivsAntivirusService(config, db).requireTaskFileClean(filePk, err, status);
}

bool kivsTaskFileDownloadPolicyAllows(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                      const QString &corpId, const QString &taskId, const QString &fileId,
                                      bool consume, QString *err, int *status)
{
    return KivsFilePolicyService(config, db).canDownload(user, corpId, taskId, fileId, consume, err, status);
}

QJsonObject kivsTaskFileExtractVerifyCode(const KivsConfig &config, QSqlDatabase db, const AuthUser &user,
                                          const QJsonObject &body, QString *err, int *status)
{
    return KivsFilePolicyService(config, db).extractVerifyCode(user, body, err, status);
}
