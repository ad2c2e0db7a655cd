#include "base/kivs_task_state.h"

QString kivsTaskStatusName(KivsTaskStatus status)
{
    switch (status) {
    case KivsTaskStatus::Waiting:
        return QStringLiteral("W");
    case KivsTaskStatus::Ready:
        return QStringLiteral("R");
    case KivsTaskStatus::Failed:
        return QStringLiteral("E");
    case KivsTaskStatus::Finished:
        return QStringLiteral("F");
    case KivsTaskStatus::Cancelled:
        return QStringLiteral("C");
    case KivsTaskStatus::Other:
        break;
    }
    return QString();
}

KivsTaskStatus kivsParseTaskStatus(const QString &letter)
{
    for (KivsTaskStatus status : {KivsTaskStatus::Waiting, KivsTaskStatus::Ready, KivsTaskStatus::Failed,
                                  KivsTaskStatus::Finished, KivsTaskStatus::Cancelled}) {
        if (letter == kivsTaskStatusName(status))
            return status;
    }
    return KivsTaskStatus::Other;
}

QString kivsTaskStageName(KivsTaskStage stage)
{
    switch (stage) {
    case KivsTaskStage::Upload:
        return QStringLiteral("U");
    case KivsTaskStage::Transfer:
        return QStringLiteral("X");
    case KivsTaskStage::Encrypted:
        return QStringLiteral("E");
    case KivsTaskStage::Delivered:
        return QStringLiteral("D");
    case KivsTaskStage::Other:
        break;
    }
    return QString();
}

KivsTaskStage kivsParseTaskStage(const QString &letter)
{
    for (KivsTaskStage stage :
         {KivsTaskStage::Upload, KivsTaskStage::Transfer, KivsTaskStage::Encrypted, KivsTaskStage::Delivered}) {
        if (letter == kivsTaskStageName(stage))
            return stage;
    }
    return KivsTaskStage::Other;
}
