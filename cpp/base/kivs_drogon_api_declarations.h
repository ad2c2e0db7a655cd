// The table that declares every route of the HTTP API once: its owning operation, permission,
// authentication mode, platform admission, API class and what the user-operation audit records.
#pragma once
#include <QString>
#include <QStringList>

#include <string>
#include <string_view>

enum KivsDrogonApiAuthMode : qint32 {
    KivsDrogonApiAuthPublic = 0,
    KivsDrogonApiAuthBearerSession = 1,
    KivsDrogonApiAuthBearerRbac = 2,
    KivsDrogonApiAuthNodeInternal = 3,
    KivsDrogonApiAuthInternalSupport = 4,
};

// One constant row; texts that may be absent are null pointers.
struct KivsDrogonApiDeclaration {
    const char *path;
    const char *owner;
    const char *permission;
    KivsDrogonApiAuthMode authMode;
    bool platformAllowed;
    const char *apiClass;
    const char *actionKey;
    const char *actionTargetFields;
};

// The row of a request path (no query), or nullptr. Varying segments of the few parameterised
// routes are matched by their prefix.
const KivsDrogonApiDeclaration *kivsDrogonApiDeclarationForPath(std::string_view path);
const KivsDrogonApiDeclaration *kivsDrogonApiDeclarationForPath(const char *path);
const KivsDrogonApiDeclaration *kivsDrogonApiDeclarationForPath(const QString &path);

// "public", "bearer_session", "bearer_rbac", "node_internal", "internal_support" or "unknown".
const char *kivsDrogonApiAuthModeName(int mode);

// Every declared action key once, sorted ignoring case.
QStringList kivsDrogonApiActionKeys();

// The whole table, for the registrar's and the tests' walks over it.
const KivsDrogonApiDeclaration *kivsDrogonApiDeclarations(int *count);

// True for the path prefixes under which an undeclared path answers 404 "api_not_declared".
bool kivsDrogonIsDeclaredApiPrefix(std::string_view path);

// The refusal for a path under those prefixes that has no row: "api_not_declared" with status
// 404; empty (status untouched) for a declared path or a path outside the API prefixes.
QString kivsDrogonApiDeclarationError(std::string_view path, int *status);
