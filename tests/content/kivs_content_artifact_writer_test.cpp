// content_artifact has one writer: the content ledger. Every other service moves an artifact row
// through a ledger call, so the reclaim and inventory rules (versions, states, locators) cannot be
// bypassed by a statement of its own. Only the schema migrations, which run below the services,
// may still touch the table.
#include "support/kivs_test_support.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

TEST(ContentArtifactWriter, OnlyTheContentLedgerWritesArtifactRows)
{
    const QString cpp = kivstest::sourceDir() + QStringLiteral("/cpp");
    const QRegularExpression write(QStringLiteral("(INSERT(\\s+OR\\s+\\w+)?\\s+INTO|UPDATE|DELETE\\s+FROM)\\s+"
                                                  "content_artifact\\b"),
                                   QRegularExpression::CaseInsensitiveOption);
    QStringList writers;
    int scanned = 0;
    QDirIterator it(cpp, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(cpp.size() + 1);
        if (relative.startsWith(QLatin1String("content/"))
            || relative.startsWith(QLatin1String("db/kivs_db_migration_")))
            continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        ++scanned;
        if (write.match(QString::fromUtf8(file.readAll())).hasMatch())
            writers << relative;
    }
    EXPECT_GT(scanned, 100) << "the source tree was not found under " << cpp.toStdString();
    EXPECT_TRUE(writers.isEmpty()) << writers.join(QStringLiteral(", ")).toStdString();
}

} // namespace
