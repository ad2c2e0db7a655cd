// The identity-session area. The four routes that derive password hashes (sign-in, administrator
// sign-in, password change, completion of a required change) run on the authentication pool, so
// password hashing never runs on an I/O thread. Sign-in, challenge and password-flow routes under
// "/api/public/v2/" pass no gate; the signed-in ones under "/api/v2/" do.
#include "identity/kivs_auth_session_service.h"
#include "routes/kivs_drogon_route_tables.h"

KivsRouteTable kivsIdentitySessionRoutes()
{
    const unsigned getPost = KivsDrogonGet | KivsDrogonPost;
    return {
        {"/api/public/v2/identity-session/sessions/login", getPost, kivsBind(&KivsAuthSessionService::login),
         KivsRoutePublic | KivsRouteBodyLenient | KivsRouteOnAuthPool},
        {"/api/public/v2/identity-session/sessions/admin-login", getPost,
         kivsBind(&KivsAuthSessionService::adminLogin),
         KivsRoutePublic | KivsRouteBodyLenient | KivsRouteOnAuthPool},
        {"/api/public/v2/identity-session/login-context/read", getPost,
         kivsBind(&KivsAuthSessionService::loginContext), KivsRoutePublic},
        {"/api/v2/identity-session/sessions/logout", getPost, kivsBind(&KivsAuthSessionService::logout),
         KivsRouteBodyIgnored},
        {"/api/v2/identity-session/sessions/read-current-user", getPost,
         kivsBind(&KivsAuthSessionService::currentUser), KivsRouteBodyIgnored},
        {"/api/v2/identity-session/sessions/read-auth-config", getPost,
         kivsBind(&KivsAuthSessionService::authConfig), KivsRouteBodyIgnored},
        {"/api/v2/identity-session/password-flows/change-password", getPost,
         kivsBind(&KivsAuthSessionService::changePassword), KivsRoutePasswordsFromBody | KivsRouteOnAuthPool},
        {"/api/public/v2/identity-session/password-flows/complete-required-password-change", getPost,
         kivsBind(&KivsAuthSessionService::requiredPasswordChange),
         KivsRoutePublic | KivsRoutePasswordsFromBody | KivsRouteOnAuthPool},
        {"/api/public/v2/identity-session/auth-challenges/create-captcha-challenge", getPost,
         kivsBind(&KivsAuthSessionService::captchaChallenge), KivsRoutePublic},
        {"/api/public/v2/identity-session/auth-challenges/create-mfa-challenge", getPost,
         kivsBind(&KivsAuthSessionService::mfaChallenge), KivsRoutePublic},
        {"/api/public/v2/identity-session/auth-challenges/verify-mfa-challenge", getPost,
         kivsBind(&KivsAuthSessionService::mfaVerify), KivsRoutePublic},
        {"/api/public/v2/identity-session/auth-challenges/verify-auth-challenge", getPost,
         kivsBind(&KivsAuthSessionService::mfaVerify), KivsRoutePublic},
    };
}
