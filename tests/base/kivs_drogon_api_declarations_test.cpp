#include "base/kivs_drogon_api_declarations.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QRegularExpression>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <cstring>
#include <functional>
#include <thread>

namespace {

// A concrete request path for a declared path: varying segments get sample values.
std::string concretePath(std::string declared)
{
    for (;;) {
        const auto open = declared.find('{');
        if (open == std::string::npos)
            return declared;
        declared.replace(open, declared.find('}', open) - open + 1, "X1");
    }
}

QString text(const char *s)
{
    return s ? QString::fromUtf8(s) : QString();
}

// What can be wrong with one row on its own, one text per fault:
//  - a path that is not absolute, ends in "/", has an empty or blank segment, or a varying segment
//    that is not a whole "{name}" segment at the end (the lookup matches varying segments by the
//    prefix before them, so a fixed segment after one would never be compared);
//  - a public path ("/api/public/", "/public/") whose row is not public or the other way round, and
//    the same for the front proxy's "/internal/nginx/" paths and their mode;
//  - an owner that is not "Kivs<Service>::<method>" (the front proxy's rows: "nginx:<what>");
//  - a permission that is not "<area>:<action>", or one on a row that never checks permissions
//    (only bearer_rbac rows do, and they must name one);
//  - platform administrators admitted to a row without a bearer session;
//  - an API class outside the closed set or not fitting the mode;
//  - an action key that is not dotted lower case, one on a public row (no user to record), or one
//    without its target fields (comma-separated member paths, each once), and fields without a key.
QStringList rowFaults(const KivsDrogonApiDeclaration &row)
{
    QStringList faults;
    const QString path = text(row.path);
    if (!path.startsWith(QLatin1Char('/')) || path.endsWith(QLatin1Char('/')) || path.contains(QLatin1Char(' ')))
        faults << "path shape";
    static const QRegularExpression varying(QStringLiteral("^\\{[A-Za-z0-9]+\\}$"));
    bool afterVarying = false;
    for (const QString &segment : path.mid(1).split(QLatin1Char('/'))) {
        const bool isVarying = varying.match(segment).hasMatch();
        if (segment.isEmpty() || (!isVarying && (segment.contains(QLatin1Char('{')) || segment.contains(QLatin1Char('}')))))
            faults << "path segment";
        else if (afterVarying && !isVarying)
            faults << "fixed segment after a varying one";
        afterVarying = afterVarying || isVarying;
    }
    const bool publicPath = path.startsWith(QLatin1String("/api/public/")) || path.startsWith(QLatin1String("/public/"));
    if (publicPath != (row.authMode == KivsDrogonApiAuthPublic))
        faults << "public path and public mode differ";
    const bool proxyPath = path.startsWith(QLatin1String("/internal/nginx/"));
    if (proxyPath != (row.authMode == KivsDrogonApiAuthInternalSupport))
        faults << "front-proxy path and internal_support mode differ";

    static const QRegularExpression method(QStringLiteral("^Kivs[A-Za-z]+::[a-z][A-Za-z0-9]*$"));
    static const QRegularExpression proxyOwner(QStringLiteral("^nginx:[a-z-]+(:[a-z-]+)*$"));
    if (!(row.authMode == KivsDrogonApiAuthInternalSupport ? proxyOwner : method).match(text(row.owner)).hasMatch())
        faults << "owner";

    static const QRegularExpression permission(QStringLiteral("^[a-z_]+:[a-z_-]+$"));
    if (row.permission && !permission.match(text(row.permission)).hasMatch())
        faults << "permission shape";
    if ((row.permission != nullptr) != (row.authMode == KivsDrogonApiAuthBearerRbac))
        faults << "permission and bearer_rbac differ";
    if (row.platformAllowed && row.authMode != KivsDrogonApiAuthBearerSession
        && row.authMode != KivsDrogonApiAuthBearerRbac)
        faults << "platform admission without a session";

    static const QMap<QString, QSet<int>> modesOfClass{
        {QStringLiteral("public_control_api"), {KivsDrogonApiAuthPublic}},
        {QStringLiteral("file_access_byte_proxy"), {KivsDrogonApiAuthPublic, KivsDrogonApiAuthBearerSession}},
        {QStringLiteral("file_access_control_api"), {KivsDrogonApiAuthBearerSession}},
        {QStringLiteral("normal_product_control_api"), {KivsDrogonApiAuthBearerSession, KivsDrogonApiAuthBearerRbac}},
        {QStringLiteral("node_internal_control_api"), {KivsDrogonApiAuthNodeInternal}},
        {QStringLiteral("nginx_internal_auth"), {KivsDrogonApiAuthInternalSupport}},
        {QStringLiteral("nginx_internal_event"), {KivsDrogonApiAuthInternalSupport}},
        {QStringLiteral("nginx_error_bridge"), {KivsDrogonApiAuthInternalSupport}},
    };
    if (!modesOfClass.value(text(row.apiClass)).contains(row.authMode))
        faults << "api class";

    static const QRegularExpression actionKey(QStringLiteral("^[a-z_]+(\\.[a-z_]+)+$"));
    static const QRegularExpression member(QStringLiteral("^[A-Za-z]+(\\.[A-Za-z]+)*$"));
    if (row.actionKey) {
        if (!actionKey.match(text(row.actionKey)).hasMatch())
            faults << "action key shape";
        if (row.authMode == KivsDrogonApiAuthPublic)
            faults << "action key on a public row";
        const QStringList fields = text(row.actionTargetFields).split(QLatin1Char(','));
        const bool wellFormed = std::all_of(fields.begin(), fields.end(),
                                            [](const QString &f) { return member.match(f).hasMatch(); });
        if (!wellFormed || QSet<QString>(fields.begin(), fields.end()).size() != fields.size())
            faults << "action target fields";
    } else if (row.actionTargetFields) {
        faults << "action target fields without an action key";
    }
    return faults;
}

// What can go wrong in the table as a whole: a faulty row, a path declared twice (the second row
// would never be found), a row the lookup does not find by its own path, or an action key list
// that differs from the rows'.
TEST(KivsDrogonApiDeclarations, EveryRowIsUniqueFoundAndFaultless)
{
    int count = 0;
    const KivsDrogonApiDeclaration *rows = kivsDrogonApiDeclarations(&count);
    ASSERT_GT(count, 0);
    QSet<QString> paths;
    QSet<QString> actionKeys;
    for (int i = 0; i < count; ++i) {
        const KivsDrogonApiDeclaration &row = rows[i];
        ASSERT_NE(row.path, nullptr);
        EXPECT_EQ(rowFaults(row), QStringList()) << row.path;
        EXPECT_FALSE(paths.contains(row.path)) << "declared twice: " << row.path;
        paths.insert(row.path);
        for (const std::string &path : {std::string(row.path), concretePath(row.path)})
            EXPECT_EQ(kivsDrogonApiDeclarationForPath(path), &row) << path;
        if (row.actionKey)
            actionKeys.insert(row.actionKey);
    }
    const QStringList keys = kivsDrogonApiActionKeys();
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()), actionKeys);
    EXPECT_EQ(keys.size(), actionKeys.size());
}

// Each fault a row can have is caught, and only that fault: one sound row of each kind, then each
// broken in one column.
TEST(KivsDrogonApiDeclarations, EachFaultOfARowIsCaught)
{
    using R = KivsDrogonApiDeclaration;
    const R rbac{"/api/v2/a/b/update", "KivsAService::update", "a:manage", KivsDrogonApiAuthBearerRbac, true,
                 "normal_product_control_api", "a.update", "id,selection.ids"};
    const R open{"/api/public/v2/a/read", "KivsAService::read", nullptr, KivsDrogonApiAuthPublic, false,
                 "public_control_api", nullptr, nullptr};
    const R bytes{"/extract/a/{policyId}/{fileId}", "KivsAService::file", nullptr, KivsDrogonApiAuthBearerSession,
                  false, "file_access_byte_proxy", nullptr, nullptr};
    const R proxy{"/internal/nginx/v1/auth/a", "nginx:a-auth", nullptr, KivsDrogonApiAuthInternalSupport, false,
                  "nginx_internal_auth", nullptr, nullptr};
    const R node{"/api/v2/nodes-routing/a/mutate", "KivsXService::mutate", nullptr, KivsDrogonApiAuthNodeInternal,
                 false, "node_internal_control_api", nullptr, nullptr};
    const auto with = [](R row, const std::function<void(R &)> &change) {
        change(row);
        return row;
    };
    const struct {
        const char *name;
        R row;
        QStringList faults;
    } cases[] = {
        {"sound rbac row", rbac, {}},
        {"sound public row", open, {}},
        {"sound byte row with varying segments", bytes, {}},
        {"sound front-proxy row", proxy, {}},
        {"sound node row", node, {}},
        {"relative path", with(rbac, [](R &r) { r.path = "api/v2/a/b/update"; }), {"path shape"}},
        {"trailing slash", with(rbac, [](R &r) { r.path = "/api/v2/a/b/"; }), {"path shape", "path segment"}},
        {"empty segment", with(rbac, [](R &r) { r.path = "/api/v2//update"; }), {"path segment"}},
        {"half a varying segment", with(bytes, [](R &r) { r.path = "/extract/a/x{policyId}"; }), {"path segment"}},
        {"fixed segment after a varying one", with(bytes, [](R &r) { r.path = "/extract/{policyId}/file"; }),
         {"fixed segment after a varying one"}},
        {"public path not public", with(open, [](R &r) { r.authMode = KivsDrogonApiAuthBearerSession; }),
         {"public path and public mode differ", "api class"}},
        {"public row outside the public paths", with(open, [](R &r) { r.path = "/api/v2/a/read"; }),
         {"public path and public mode differ"}},
        {"front-proxy path in another mode",
         with(proxy, [](R &r) { r.authMode = KivsDrogonApiAuthNodeInternal; r.owner = "KivsXService::auth"; }),
         {"front-proxy path and internal_support mode differ", "api class"}},
        {"owner without its method", with(rbac, [](R &r) { r.owner = "KivsAService"; }), {"owner"}},
        {"owner of a free function", with(rbac, [](R &r) { r.owner = "update"; }), {"owner"}},
        {"front-proxy row owned by a service", with(proxy, [](R &r) { r.owner = "KivsAService::auth"; }), {"owner"}},
        {"permission without its area", with(rbac, [](R &r) { r.permission = "manage"; }), {"permission shape"}},
        {"rbac row naming no permission", with(rbac, [](R &r) { r.permission = nullptr; }),
         {"permission and bearer_rbac differ"}},
        {"public row naming a permission", with(open, [](R &r) { r.permission = "a:read"; }),
         {"permission and bearer_rbac differ"}},
        {"platform admitted to a public row", with(open, [](R &r) { r.platformAllowed = true; }),
         {"platform admission without a session"}},
        {"unknown api class", with(rbac, [](R &r) { r.apiClass = "admin_api"; }), {"api class"}},
        {"node class on a session row", with(bytes, [](R &r) { r.apiClass = "node_internal_control_api"; }),
         {"api class"}},
        {"action key not dotted", with(rbac, [](R &r) { r.actionKey = "Update"; }), {"action key shape"}},
        {"action key on a public row",
         with(open, [](R &r) { r.actionKey = "a.read"; r.actionTargetFields = "id"; }), {"action key on a public row"}},
        {"action key without target fields", with(rbac, [](R &r) { r.actionTargetFields = nullptr; }),
         {"action target fields"}},
        {"target fields with a blank", with(rbac, [](R &r) { r.actionTargetFields = "id, name"; }),
         {"action target fields"}},
        {"target field twice", with(rbac, [](R &r) { r.actionTargetFields = "id,id"; }), {"action target fields"}},
        {"target fields without an action key", with(rbac, [](R &r) { r.actionKey = nullptr; }),
         {"action target fields without an action key"}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rowFaults(c.row), c.faults) << c.name;
}

TEST(KivsDrogonApiDeclarations, PrefixFormsAndMisses)
{
    struct Case {
        const char *path;
        const char *declared;  // nullptr: no row
    } cases[] = {
        {"/api/v2/file-access/preview/resource/abc",
         "/api/v2/file-access/preview/resource/{previewId}"},
        {"/api/v2/file-access/preview/resource/",
         "/api/v2/file-access/preview/resource/{previewId}"},
        {"/group-resource/download/G1/R2/F3",
         "/group-resource/download/{groupId}/{resourceId}/{fileId}"},
        {"/group-resource/downloads", nullptr},
        {"/API/v2/files/storage-status/read", nullptr},
        {"/api/v2/files/archive-records/download/A1/extra",
         "/api/v2/files/archive-records/download/{archiveId}"},
        {"/", nullptr},
        {"/health", nullptr},
        {"/api/health", nullptr},
        {"", nullptr},
    };
    for (const auto &c : cases) {
        const KivsDrogonApiDeclaration *row = kivsDrogonApiDeclarationForPath(c.path);
        if (c.declared) {
            ASSERT_NE(row, nullptr) << c.path;
            EXPECT_STREQ(row->path, c.declared);
        } else {
            EXPECT_EQ(row, nullptr) << c.path;
        }
    }
}

TEST(KivsDrogonApiDeclarations, UndeclaredApiPathIsRefused)
{
    int status = 0;
    EXPECT_EQ(kivsDrogonApiDeclarationError("/api/v2/no/such/route", &status), "api_not_declared");
    EXPECT_EQ(status, 404);
    status = 0;
    EXPECT_EQ(kivsDrogonApiDeclarationError("/api/public/v2/nope", &status), "api_not_declared");
    status = 0;
    EXPECT_TRUE(kivsDrogonApiDeclarationError("/other/undeclared", &status).isEmpty());
    EXPECT_TRUE(
        kivsDrogonApiDeclarationError("/api/public/v2/identity-session/sessions/login", &status)
            .isEmpty());
    EXPECT_EQ(status, 0);
}

TEST(KivsDrogonApiDeclarations, ActionKeysAndModeNames)
{
    const QStringList keys = kivsDrogonApiActionKeys();
    ASSERT_FALSE(keys.isEmpty());
    for (int i = 1; i < keys.size(); ++i)
        EXPECT_LT(keys.at(i - 1).compare(keys.at(i), Qt::CaseInsensitive), 0) << keys.at(i).toStdString();
    EXPECT_TRUE(keys.contains("file.library.upload.cancel"));
    EXPECT_STREQ(kivsDrogonApiAuthModeName(7), "unknown");
    EXPECT_STREQ(kivsDrogonApiAuthModeName(-1), "unknown");
    EXPECT_STREQ(kivsDrogonApiAuthModeName(3), "node_internal");
}

TEST(KivsDrogonApiDeclarations, ConcurrentFirstLookups)
{
    std::vector<std::thread> threads;
    std::atomic<int> found{0};
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&found] {
            found += kivsDrogonApiDeclarationForPath("/api/v2/approvals/approval-requests/approve")
                     != nullptr;
        });
    for (auto &t : threads)
        t.join();
    EXPECT_EQ(found.load(), 8);
}

} // namespace
