// KivsConfig: the whole configuration of the server, read once from one JSON file at start-up
// and afterwards only copied and read. (Sections are completed by the configuration module.)
#pragma once
#include <QString>

// Storage admission over the data and system volumes ("storage").
struct StorageConfig {
    bool admissionEnabled = false;
    bool recoveryReserveEnabled = false;
    bool requireDedicatedDataVolume = false;
    QString expectedDataVolumeId;
    QString controlStatePath;
    QString systemRootPath;
    QString systemControlRootPath;
    qint64 dataStopLineBytes = 0;
    qint64 systemStopLineBytes = 0;
    qint64 recoveryHysteresisBytes = 0;
    qint64 recoveryReserveBytes = 0;
    int inodeReserveCount = 1024;
};

class KivsConfig {
public:
    KivsConfig();

    static KivsConfig fromJsonFile(const QString &path, QString *err);

    QString configPath;
    QString nodeId;
    QString dataRoot;
    QString dbPath;

    struct Archive {
        QString rootDir;
    } archive;

    StorageConfig storage;
};
