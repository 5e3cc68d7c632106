// Request guards: who is signed in, read from the visitor's server-side session (through the
// store's cookie), and the CSRF check of data-changing forms.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "web/http_router.hpp"
#include "web/session_store.hpp"

namespace web {

// Never rejects: `user` is empty for visitors.
struct OptionalAuth {
  std::optional<UserClaims> user;
  std::string csrf_token;  // the session's, when there is one
};

// A signed-in user.
struct AuthUser {
  UserClaims user;
  std::string csrf_token;
};

OptionalAuth optional_auth(const Request& request, const SessionStore& sessions,
                           SessionStore::Clock::time_point now);

// The signed-in user, or the answer for a request without one: a page request (GET or HEAD)
// is sent to sign in, anything else is answered 401. Never touches the database.
std::expected<AuthUser, Response> auth_user(const Request& request, const SessionStore& sessions,
                                            SessionStore::Clock::time_point now);

// The form body of a data-changing request, when its CSRF field matches the session's token;
// otherwise the answer: 415 for a body that is not a URL-encoded form, 400 for a malformed
// one, 403 for a missing or wrong token.
std::expected<FormFields, Response> checked_form(const Request& request,
                                                 std::string_view csrf_token);

}  // namespace web
