// JSON answers and the guards of the services' JSON routes (/api/...).
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "web/guards.hpp"
#include "web/http_router.hpp"
#include "web/session_store.hpp"

namespace web {

// `body` as compact JSON (invalid UTF-8 replaced), never cached, never sniffed.
Response json_response(unsigned status, const nlohmann::ordered_json& body);
// {"error": message}
Response json_error(unsigned status, std::string_view message);
// The text, or null.
nlohmann::ordered_json json_or_null(const std::optional<std::string>& text);

// The signed-in user, or a 401 {"error":"sign in first"} for a request without a live session.
std::expected<AuthUser, Response> api_user(const Request& request, const SessionStore& sessions);

// What GET /api/v1/me answers for a signed-in user: {"sub", "email", "display_name", "plan",
// "csrf_token"} (absent claims as null); a service may add its own fields after them.
nlohmann::ordered_json me_json(const AuthUser& user);

// A data-changing request repeats the session's CSRF token in X-CSRF-Token: a page of another
// site can neither read the token nor set that header.
bool csrf_header_ok(const Request& request, const AuthUser& user);

}  // namespace web
