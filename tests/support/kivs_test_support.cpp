#include "support/kivs_test_support.h"

#include <QDir>

namespace kivstest {

QString sourceDir() { return QStringLiteral(KIVS_SOURCE_DIR); }
QString programPath() { return QStringLiteral(KIVS_PROGRAM_PATH); }

TempDir::TempDir()
    : m_dir(QDir::tempPath() + QStringLiteral("/kivs-test-XXXXXX"))
{
}

KivsConfig configIn(const TempDir &dir)
{
    KivsConfig c;
    c.nodeId = QStringLiteral("node-test");
    c.dataRoot = dir.file(QStringLiteral("data"));
    c.dbPath = dir.file(QStringLiteral("db/kivs.db"));
    QDir().mkpath(c.dataRoot);
    return c;
}

} // namespace kivstest
