#include "base/kivs_drogon_api_declarations.h"

#include <gtest/gtest.h>

#include <QMap>
#include <QSet>

#include <cstring>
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

// What can go wrong in the table as a whole: a path declared twice (the second row would never
// be found), a row the lookup does not find by its own path, a public row that names a permission
// or a permission on a row that never checks one, an action key without its target fields.
TEST(KivsDrogonApiDeclarations, EveryRowIsUniqueFoundAndConsistent)
{
    int count = 0;
    const KivsDrogonApiDeclaration *rows = kivsDrogonApiDeclarations(&count);
    ASSERT_GT(count, 0);
    QSet<QString> paths;
    QSet<QString> actionKeys;
    for (int i = 0; i < count; ++i) {
        const KivsDrogonApiDeclaration &row = rows[i];
        ASSERT_NE(row.path, nullptr);
        EXPECT_FALSE(paths.contains(row.path)) << "declared twice: " << row.path;
        paths.insert(row.path);
        for (const std::string &path : {std::string(row.path), concretePath(row.path)})
            EXPECT_EQ(kivsDrogonApiDeclarationForPath(path), &row) << path;
        EXPECT_TRUE(text(row.owner).size() > 0) << row.path;
        EXPECT_STRNE(kivsDrogonApiAuthModeName(row.authMode), "unknown") << row.path;
        // A permission is only ever checked on bearer_rbac rows, so only they name one; a public
        // row in particular names none.
        EXPECT_EQ(row.permission != nullptr, row.authMode == KivsDrogonApiAuthBearerRbac) << row.path;
        if (row.authMode == KivsDrogonApiAuthPublic) {
            EXPECT_EQ(row.permission, nullptr) << row.path;
            EXPECT_FALSE(row.platformAllowed) << row.path;
        }
        // The user-operation record needs the members that name the target.
        EXPECT_EQ(row.actionKey != nullptr, row.actionTargetFields != nullptr && *row.actionTargetFields) << row.path;
        if (row.actionKey)
            actionKeys.insert(row.actionKey);
    }
    const QStringList keys = kivsDrogonApiActionKeys();
    EXPECT_EQ(QSet<QString>(keys.begin(), keys.end()), actionKeys);
    EXPECT_EQ(keys.size(), actionKeys.size());
}

// Rows picked for their special cases, with every column.
TEST(KivsDrogonApiDeclarations, ChosenRows)
{
    const struct {
        const char *path;
        const char *owner;
        const char *permission;
        const char *authMode;
        bool platform;
        const char *apiClass;
        const char *actionKey;
        const char *targetFields;
    } cases[] = {
        // public sign-in: no gate, no permission, no record of its own
        {"/api/public/v2/identity-session/sessions/login", "KivsAuthSessionService::login", nullptr, "public", false,
         "public_control_api", nullptr, nullptr},
        // a public row with a varying segment
        {"/api/public/v2/file-access/preview/resource/{previewId}", "KivsPreviewService::publicResource", nullptr,
         "public", false, "public_control_api", nullptr, nullptr},
        // platform administrators admitted, with a permission and an action key with several targets
        {"/api/v2/organization-access/users/set", "KivsPermissionService::userRoleSet", "user:manage", "bearer_rbac",
         true, "normal_product_control_api", "user.roles.set", "userId,userIds,username,id"},
        // platform-only administration without an action key
        {"/api/v2/admin/security/node-mtls/read", "KivsAdminService::nodeMtlsRead", "node:manage", "bearer_rbac", true,
         "normal_product_control_api", nullptr, nullptr},
        // tenant administration not open to the platform, with one target field
        {"/api/v2/audit-reporting/alert-policies/update", "KivsAlertService::policiesUpdate", "audit:alert_manage",
         "bearer_rbac", false, "normal_product_control_api", "alert.policy.update", "ruleKey"},
        {"/api/v2/policies/policy-rules/create", "KivsPolicyService::policyAdd", "policy:manage", "bearer_rbac", false,
         "normal_product_control_api", "policy.create", "policyId,id"},
        // a session-only row with a varying segment
        {"/api/v2/file-access/preview/resource/{previewId}", "KivsPreviewService::resource", nullptr, "bearer_session",
         false, "file_access_control_api", nullptr, nullptr},
        // node-to-node and front-proxy rows
        {"/api/v2/nodes-routing/node-transfer-requests/mutate", "KivsXferService::xferReqRecorded", nullptr, "node_internal",
         false, "node_internal_control_api", nullptr, nullptr},
        {"/internal/nginx/v1/auth/file-channel", "KivsFileChannelProxy::authorizeFileChannel", nullptr, "internal_support", false,
         "nginx_internal_auth", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        const KivsDrogonApiDeclaration *row = kivsDrogonApiDeclarationForPath(concretePath(c.path));
        ASSERT_NE(row, nullptr) << c.path;
        EXPECT_STREQ(row->path, c.path);
        EXPECT_EQ(text(row->owner), text(c.owner)) << c.path;
        EXPECT_EQ(text(row->permission), text(c.permission)) << c.path;
        EXPECT_STREQ(kivsDrogonApiAuthModeName(row->authMode), c.authMode) << c.path;
        EXPECT_EQ(row->platformAllowed, c.platform) << c.path;
        EXPECT_EQ(text(row->apiClass), text(c.apiClass)) << c.path;
        EXPECT_EQ(text(row->actionKey), text(c.actionKey)) << c.path;
        EXPECT_EQ(text(row->actionTargetFields), text(c.targetFields)) << c.path;
    }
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
