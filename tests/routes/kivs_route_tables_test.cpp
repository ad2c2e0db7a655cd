// The route tables against the declaration table and the permission catalogue: what can go wrong
// when a row is added to one and not the other.
#include "base/kivs_drogon_api_declarations.h"
#include "base/kivs_request_kind.h"
#include "db/kivs_db.h"
#include "routes/kivs_drogon_route_tables.h"
#include "support/kivs_test_support.h"

#include <QRegularExpression>
#include <QSet>
#include <QSqlQuery>
#include <QVariant>
#include <gtest/gtest.h>

namespace {

// The only paths served outside the declaration table, and so without the request gate: the root
// and the liveness probes. A row's own KivsRouteUndeclared is no reason to believe it is one.
const QSet<QString> kUndeclaredPaths = {QStringLiteral("/"), QStringLiteral("/health"), QStringLiteral("/api/health")};

// Every row the tables register is declared under its own path (rows marked undeclared are the
// root and liveness probes of kUndeclaredPaths), no path is registered twice, and a JSON or
// download row the tables run without the request gate is exactly a row declared public.
TEST(KivsRouteTables, EveryRegisteredRouteIsDeclaredOnce)
{
    QSet<QString> registered;
    QSet<QString> undeclared;
    for (const KivsRouteTable &table : kivsRouteTables()) {
        for (const KivsRouteRow &row : table) {
            ASSERT_NE(row.path, nullptr);
            EXPECT_FALSE(registered.contains(row.path)) << "registered twice: " << row.path;
            registered.insert(row.path);
            EXPECT_NE(row.methods, 0u) << row.path;
            EXPECT_EQ(int(bool(row.target.json)) + int(bool(row.target.proxy)) + int(bool(row.target.download))
                          + int(bool(row.target.raw)),
                      1)
                << row.path;
            const KivsDrogonApiDeclaration *declared = kivsDrogonApiDeclarationForPath(row.path);
            if (row.attributes & KivsRouteUndeclared) {
                EXPECT_TRUE(kUndeclaredPaths.contains(QString::fromUtf8(row.path)))
                    << row.path << " is marked KivsRouteUndeclared, so it is served without the request gate: "
                    << "declare it in base/kivs_drogon_api_declarations and drop the mark, or, for a probe that "
                       "must answer without a session, add it to kUndeclaredPaths";
                EXPECT_EQ(declared, nullptr) << row.path;
                undeclared.insert(QString::fromUtf8(row.path));
                continue;
            }
            ASSERT_NE(declared, nullptr) << "not declared: " << row.path;
            EXPECT_STREQ(declared->path, row.path);
            if (row.target.json || row.target.download) {
                EXPECT_EQ(bool(row.attributes & KivsRoutePublic), declared->authMode == KivsDrogonApiAuthPublic)
                    << row.path;
            }
        }
    }
    EXPECT_FALSE(registered.isEmpty());
    for (const QString &path : kUndeclaredPaths)
        EXPECT_TRUE(undeclared.contains(path))
            << path.toStdString() << " is no undeclared row any more: drop it from kUndeclaredPaths";
}

// A row that binds a service method is declared with that method as its owner, so a route's URL,
// its declaration and its code name the same method. The front proxy's own routes are declared
// under the proxy's labels ("nginx:<what>") and bind its bridges; only raw handlers (the root, the
// probes, the error bridge) bind no method at all.
TEST(KivsRouteTables, DeclaredOwnerIsTheBoundMethod)
{
    int bound = 0;
    for (const KivsRouteTable &table : kivsRouteTables()) {
        for (const KivsRouteRow &row : table) {
            if (!row.target.bound) {
                EXPECT_TRUE(bool(row.target.raw)) << row.path << " binds a method without its name";
                continue;
            }
            const KivsDrogonApiDeclaration *declared = kivsDrogonApiDeclarationForPath(row.path);
            ASSERT_NE(declared, nullptr) << row.path;
            if (row.target.proxy) {
                EXPECT_TRUE(QString::fromUtf8(declared->owner).startsWith(QLatin1String("nginx:"))) << row.path;
                continue;
            }
            ++bound;
            QString method = QString::fromUtf8(row.target.bound);
            method.remove(QLatin1Char('&'));
            method = method.simplified().remove(QLatin1Char(' '));
            EXPECT_EQ(method, QString::fromUtf8(declared->owner)) << row.path;
        }
    }
    EXPECT_GT(bound, 0);
}

// Node authentication runs exactly where a peer node is the caller: every row declared
// node-internal is authenticated as a node, and a node-authenticated row is never one that a user's
// session or the public could reach.
TEST(KivsRouteTables, NodeRowsAreAuthenticatedAsNodes)
{
    int nodeRows = 0;
    for (const KivsRouteTable &table : kivsRouteTables()) {
        for (const KivsRouteRow &row : table) {
            const KivsDrogonApiDeclaration *declared = kivsDrogonApiDeclarationForPath(row.path);
            if (!declared)
                continue;
            const bool node = row.attributes & KivsRouteNodeAuth;
            nodeRows += node ? 1 : 0;
            if (declared->authMode == KivsDrogonApiAuthNodeInternal) {
                EXPECT_TRUE(node) << row.path;
            }
            if (node) {
                EXPECT_TRUE(declared->authMode == KivsDrogonApiAuthNodeInternal
                            || declared->authMode == KivsDrogonApiAuthInternalSupport)
                    << row.path;
                EXPECT_FALSE(row.attributes & KivsRoutePublic) << row.path;
            }
        }
    }
    EXPECT_GT(nodeRows, 0);
}

// Bytes leave through download rows only: every route declared as a byte route is a download
// row, and the only special routes left are the root, the probes and the front proxy's error
// bridge. The download cookie is taken only on signed-in rows whose URL is classified as a
// signed-in browser's download (on any other the attribute would never take effect, or would
// let a cookie authenticate what a browser must not reach by a link alone).
TEST(KivsRouteTables, BytesLeaveThroughDownloadRows)
{
    int downloadRows = 0;
    int cookieRows = 0;
    for (const KivsRouteTable &table : kivsRouteTables()) {
        for (const KivsRouteRow &row : table) {
            const KivsDrogonApiDeclaration *declared = kivsDrogonApiDeclarationForPath(row.path);
            downloadRows += row.target.download ? 1 : 0;
            if (declared && QByteArray(declared->apiClass) == "file_access_byte_proxy") {
                EXPECT_TRUE(bool(row.target.download)) << row.path;
            }
            if (row.target.raw) {
                EXPECT_TRUE((row.attributes & KivsRouteUndeclared)
                            || (declared && QByteArray(declared->apiClass) == "nginx_error_bridge"))
                    << row.path << " is a special route";
            }
            if (!(row.attributes & KivsRouteDownloadCookie))
                continue;
            ++cookieRows;
            EXPECT_FALSE(row.attributes & KivsRoutePublic) << row.path;
            EXPECT_TRUE(row.target.download || row.target.proxy) << row.path;
            if (row.target.download) {
                // The row's URL with ids in its variable segments, as a browser requests it.
                static const QRegularExpression variable(QStringLiteral("\\{[^}]*\\}"));
                const QString url = QString::fromUtf8(row.path).replace(variable, QStringLiteral("id"));
                EXPECT_TRUE(kivsIsSignedInDownload(QStringLiteral("GET"), kivsClassifyRequestUri(url))) << row.path;
            }
        }
    }
    EXPECT_GT(downloadRows, 0);
    EXPECT_GT(cookieRows, 0);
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
        if (rows[i].permission) {
            EXPECT_TRUE(catalogue.contains(QString::fromUtf8(rows[i].permission)))
                << rows[i].path << " names " << rows[i].permission;
        }
    }
}

} // namespace
