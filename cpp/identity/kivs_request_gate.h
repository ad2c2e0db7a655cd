// The request gate every protected route passes before it opens its own database connection and
// calls its service: it validates the caller's bearer session, looks up the route's declaration
// row and applies its admission rules. On refusal it gives the error text and the HTTP status
// the route answers with unchanged.
#pragma once
#include "base/kivs_auth_user.h"
#include "base/kivs_config.h"
#include "base/kivs_http.h"

#include <QString>

// Every pointer may be null. On success `user` receives the validated actor, `err` is empty and
// `status` is 200.
bool kivsAuthorizeRequest(const KivsConfig &config, const KivsHttpRequestMeta &meta, AuthUser *user,
                          QString *err, int *status);
