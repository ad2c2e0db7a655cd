// The content ledger's tables have one writer: the content folder. Every other service moves an
// artifact, owner, lease, inventory entry or pass cursor through a ledger call, so the reclaim and
// inventory rules (versions, states, locators, revocations) cannot be bypassed by a statement of
// its own. Only the schema migrations, which run below the services, may still touch the tables.
#include "support/kivs_test_support.h"

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>
#include <gtest/gtest.h>

namespace {

TEST(ContentArtifactWriter, OnlyTheContentLedgerWritesItsTables)
{
    const char *const tables[] = {
        "content_artifact",         "content_object",          "content_reference",
        "processing_lease",         "storage_inventory_scan",  "storage_inventory_entry",
        "maintenance_scan_cursor",  "maintenance_cleanup_plan", "maintenance_cleanup_plan_item",
        "maintenance_cleanup_run",  "maintenance_cleanup_item",
    };
    const QString cpp = kivstest::sourceDir() + QStringLiteral("/cpp");
    QList<QPair<QString, QString>> sources; // relative path, text
    QDirIterator it(cpp, {QStringLiteral("*.cpp"), QStringLiteral("*.h")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QString relative = path.mid(cpp.size() + 1);
        if (relative.startsWith(QLatin1String("content/"))
            || relative.startsWith(QLatin1String("db/kivs_db_migration_")))
            continue;
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << path.toStdString();
        sources.append({relative, QString::fromUtf8(file.readAll())});
    }
    EXPECT_GT(sources.size(), 100) << "the source tree was not found under " << cpp.toStdString();
    for (const char *table : tables) {
        const QRegularExpression write(QStringLiteral("(INSERT(\\s+OR\\s+\\w+)?\\s+INTO|REPLACE\\s+INTO|UPDATE|"
                                                      "DELETE\\s+FROM)\\s+%1\\b")
                                           .arg(QLatin1String(table)),
                                       QRegularExpression::CaseInsensitiveOption);
        QStringList writers;
        for (const auto &[relative, text] : std::as_const(sources)) {
            if (write.match(text).hasMatch())
                writers << relative;
        }
        EXPECT_TRUE(writers.isEmpty()) << table << ": " << writers.join(QStringLiteral(", ")).toStdString();
    }
}

} // namespace
