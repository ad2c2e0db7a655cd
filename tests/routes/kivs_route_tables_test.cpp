// The route tables against the declaration table and the permission catalogue: what can go wrong
// when a row is added to one and not the other.
#include "base/kivs_drogon_api_declarations.h"
#include "db/kivs_db.h"
#include "routes/kivs_drogon_route_tables.h"
#include "support/kivs_test_support.h"

#include <QSet>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

namespace {

// Every row the tables register is declared under its own path (rows marked undeclared are the
// root and liveness probes), no path is registered twice, and a row the tables run without the
// request gate is exactly a row declared public.
TEST(KivsRouteTables, EveryRegisteredRouteIsDeclaredOnce)
{
    QSet<QString> registered;
    for (const KivsRouteTable &table : kivsRouteTables()) {
        for (const KivsRouteRow &row : table) {
            ASSERT_NE(row.path, nullptr);
            EXPECT_FALSE(registered.contains(row.path)) << "registered twice: " << row.path;
            registered.insert(row.path);
            EXPECT_NE(row.methods, 0u) << row.path;
            EXPECT_TRUE(bool(row.target.json) != bool(row.target.raw)) << row.path;
            const KivsDrogonApiDeclaration *declared = kivsDrogonApiDeclarationForPath(row.path);
            if (row.attributes & KivsRouteUndeclared) {
                EXPECT_EQ(declared, nullptr) << row.path;
                continue;
            }
            ASSERT_NE(declared, nullptr) << "not declared: " << row.path;
            EXPECT_STREQ(declared->path, row.path);
            if (row.target.json) {
                EXPECT_EQ(bool(row.attributes & KivsRoutePublic), declared->authMode == KivsDrogonApiAuthPublic)
                    << row.path;
            }
        }
    }
    EXPECT_FALSE(registered.isEmpty());
}

// Every permission a declared row names exists in the catalogue a fresh database carries.
TEST(KivsRouteTables, EveryNamedPermissionIsInTheCatalogue)
{
    kivstest::TempDir dir;
    KivsDb db(kivstest::configIn(dir));
    QString err;
    ASSERT_TRUE(db.init(&err)) << err.toStdString();
    QSet<QString> catalogue;
    QSqlQuery q(db.db());
    ASSERT_TRUE(q.exec(QStringLiteral("SELECT permission_key FROM permission")));
    while (q.next())
        catalogue.insert(q.value(0).toString());
    ASSERT_FALSE(catalogue.isEmpty());

    int count = 0;
    const KivsDrogonApiDeclaration *rows = kivsDrogonApiDeclarations(&count);
    for (int i = 0; i < count; ++i) {
        if (rows[i].permission)
            EXPECT_TRUE(catalogue.contains(QString::fromUtf8(rows[i].permission)))
                << rows[i].path << " names " << rows[i].permission;
    }
}

} // namespace
