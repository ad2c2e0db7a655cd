#include "base/kivs_file_modes.h"
#include "support/kivs_test_support.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

// A writer killed before its commit leaves its temporary; the clean-up removes those of the one
// target and nothing else in the folder.
TEST(KivsFileModes, LeftoverTemporariesOfOneTargetAreRemovedAndNothingElse)
{
    kivstest::TempDir dir;
    const QString target = dir.file(QStringLiteral("final.rado.meta.json"));
    const QStringList names = {"final.rado.meta.json", ".final.rado.meta.json.part-1b2c", ".final.rado.meta.json.part-",
                               ".final.rado.part-77aa", "final.rado", ".other.part-9f"};
    for (const QString &name : names) {
        QFile f(dir.file(name));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << name.toStdString();
    }
    kivsRemoveLeftoverTemporaries(target);
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden, QDir::Name),
              (QStringList{".final.rado.meta.json.part-", ".final.rado.part-77aa", ".other.part-9f", "final.rado",
                           "final.rado.meta.json"}));
}

} // namespace
