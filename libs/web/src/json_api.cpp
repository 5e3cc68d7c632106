// JSON answers and API guards.
#include "web/json_api.hpp"

#include "web/tokens.hpp"

namespace web {

// Bytes that are not valid UTF-8 come out as U+FFFD; under nlohmann's default handler dump() would
// throw instead of giving an answer.
Response json_response(unsigned status, const nlohmann::ordered_json& body) {
  return Response{status,
                  {{"content-type", "application/json"},
                   {"cache-control", "no-store"},
                   {"x-content-type-options", "nosniff"}},
                  body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

Response json_error(unsigned status, std::string_view message) {
  return json_response(status, nlohmann::ordered_json{{"error", message}});
}

// An absent text becomes JSON null, not a missing key, so the object me_json builds has the same
// five keys for each user.
nlohmann::ordered_json json_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

// A request without a signed-in user yields a finished 401 answer as the error, which a handler
// can return as it stands.
std::expected<AuthUser, Response> api_user(const Request& request, const SessionStore& sessions) {
  auto auth = optional_auth(request, sessions, SessionStore::Clock::now());
  if (!auth.user) return std::unexpected(json_error(401, "sign in first"));
  return AuthUser{std::move(*auth.user), std::move(auth.csrf_token)};
}

nlohmann::ordered_json me_json(const AuthUser& user) {
  const UserClaims& u = user.user;
  return nlohmann::ordered_json{{"sub", u.sub},
                                {"email", json_or_null(u.email)},
                                {"display_name", json_or_null(u.display_name)},
                                {"plan", json_or_null(u.plan)},
                                {"csrf_token", user.csrf_token}};
}

// A missing header fails first. The check for an empty session token matters because an empty
// header would otherwise equal it and pass.
bool csrf_header_ok(const Request& request, const AuthUser& user) {
  auto sent = request.header("x-csrf-token");
  return sent && !user.csrf_token.empty() && constant_time_equal(*sent, user.csrf_token);
}

}  // namespace web
