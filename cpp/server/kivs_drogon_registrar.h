// The one way a handler is put on a declared path (route rows go through it): only paths of the declaration
// table, and each path with exactly one owner for the life of the process.
#pragma once
#include "server/kivs_drogon_server_app.h"

#include <QString>

// Registers `handler` for `path` and `methods` with the framework. A path without a declaration
// row, or one already registered under another owner, stops the process; a second registration
// by the same owner is ignored.
void kivsDrogonRegisterDeclaredHandler(const QString &path, KivsDrogonHandler handler, unsigned methods);

// The owner recorded for a registered path; empty when the path is not registered.
QString kivsDrogonRegisteredRouteOwner(const QString &path);
