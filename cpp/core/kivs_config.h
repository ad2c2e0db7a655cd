// KivsConfig: the whole configuration of the server, read once from one JSON file at start-up
// and afterwards only copied and read. (Sections are completed by the configuration module.)
#pragma once
#include <QString>

class KivsConfig {
public:
    KivsConfig();

    static KivsConfig fromJsonFile(const QString &path, QString *err);

    QString configPath;
    QString nodeId;
    QString dataRoot;
    QString dbPath;
};
