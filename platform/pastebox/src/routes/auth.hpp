// Sign-in through the OpenID Connect provider, the provider's callback, and sign-out.
#pragma once

#include <memory>

#include "app_state.hpp"
#include "http_router.hpp"

namespace pastebox {

// GET /login: starts a sign-in (state, nonce and PKCE verifier kept in a new short-lived
// session) and sends the browser to the provider. A signed-in user goes to the front page.
Response login(const AppState& state, const Request& request);

// GET /auth/callback: checks the state against the visitor's pending sign-in, exchanges the
// code, verifies the ID token and puts the claims into a new session (the session id changes
// at sign-in). Any failure ends the pending sign-in and shows why.
Response auth_callback(const AppState& state, const Request& request);

// POST /logout (with the CSRF token): ends the session.
Response logout(const AppState& state, const Request& request);

void add_auth_routes(Router& router, std::shared_ptr<const AppState> state);

}  // namespace pastebox
