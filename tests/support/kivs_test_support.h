// Fixtures shared by the test programs.
#pragma once
#include "base/kivs_config.h"

#include <QString>
#include <QTemporaryDir>

namespace kivstest {

// The source tree (for sql/j5kivs.sql, deploy/ and the like) and the built server program.
QString sourceDir();
QString programPath();

// A fresh temporary directory that is removed with the object.
class TempDir {
public:
    TempDir();
    QString path() const { return m_dir.path(); }
    QString file(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// A default configuration whose data root and database live in `dir`.
KivsConfig configIn(const TempDir &dir);

} // namespace kivstest
