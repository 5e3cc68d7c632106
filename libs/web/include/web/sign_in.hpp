// Sign-in through the OpenID Connect provider, the provider's callback, and sign-out, as
// every service of the platform mounts them: GET /login, GET /auth/callback, POST /logout.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "web/http_router.hpp"
#include "web/oidc.hpp"
#include "web/sealed_cookie.hpp"
#include "web/session_store.hpp"

namespace web {

struct SignInOptions {
  std::shared_ptr<OidcClient> oidc;
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<const CookieSealer> sealer;  // seals the sign-in cookie
  std::chrono::seconds session_ttl{86400};
  std::chrono::seconds sign_in_ttl{600};  // a sign-in must come back from the provider by then
  std::string after_sign_in = "/";        // where the browser goes once signed in
  // The page for a failed sign-in; `text` says why. Without one, plain text.
  std::function<Response(unsigned status, std::string_view text)> failure_page;
};

// GET /login: starts a sign-in and sends the browser to the provider. Its state, nonce and
// PKCE verifier travel sealed in a cookie that lives `sign_in_ttl`: nothing is stored on the
// server for a visitor. A signed-in user goes to `after_sign_in`.
Response login(const SignInOptions& options, const Request& request);

// GET /auth/callback: checks the state against the visitor's sign-in cookie, exchanges the
// code, verifies the ID token and puts the claims into a new session (the session id changes
// at sign-in). Any failure ends the pending sign-in and shows why. Blocks on the provider.
Response auth_callback(const SignInOptions& options, const Request& request);

// POST /logout (with the CSRF token): ends the session and sends the browser to "/".
Response logout(const SignInOptions& options, const Request& request);

void add_sign_in_routes(Router& router, std::shared_ptr<const SignInOptions> options);

}  // namespace web
