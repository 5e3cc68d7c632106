// Session and CSRF guards.
#include "web/guards.hpp"

#include "web/tokens.hpp"

namespace web {

// Turns the session cookie into a user and CSRF token. A missing cookie and an unknown or expired
// session give the same empty result; auth_user builds on this to refuse such visitors.
OptionalAuth optional_auth(const Request& request, const SessionStore& sessions,
                           SessionStore::Clock::time_point now) {
  auto id = cookie_value(request, sessions.cookie().name);
  if (!id) return {};
  auto session = sessions.find(*id, now);
  if (!session) return {};
  // find returned a copy, so moving out of it leaves the stored session intact.
  return OptionalAuth{std::move(session->user), std::move(session->csrf_token)};
}

std::expected<AuthUser, Response> auth_user(const Request& request, const SessionStore& sessions,
                                            SessionStore::Clock::time_point now) {
  OptionalAuth auth = optional_auth(request, sessions, now);
  if (auth.user) return AuthUser{std::move(*auth.user), std::move(auth.csrf_token)};
  // A page view can go through sign-in by redirect. Other methods get 401, since following a 303
  // would turn them into a GET and drop their body.
  if (request.method == Method::get || request.method == Method::head)
    return std::unexpected(Response::redirect("/login"));
  return std::unexpected(Response::text(401, "Sign in first.\n"));
}

std::expected<FormFields, Response> checked_form(const Request& request,
                                                 std::string_view csrf_token) {
  auto type = request.header("content-type").value_or("");
  auto semi = type.find(';');
  // Without a semicolon, substr(0, npos) keeps the whole value. "application/x-www-form-urlencoded
  // ; charset=utf-8" leaves a trailing space for the loop to strip.
  auto media = type.substr(0, semi);
  while (!media.empty() && media.back() == ' ') media.remove_suffix(1);
  if (media != "application/x-www-form-urlencoded")
    return std::unexpected(Response::text(415, "Send the form URL-encoded.\n"));
  auto fields = parse_form(request.body);
  if (!fields)
    return std::unexpected(Response::text(400, "Malformed form: " + fields.error() + "\n"));
  auto sent = form_value(*fields, "csrf_token");
  // An empty expected token is refused outright; otherwise a form with an empty csrf_token field
  // would match it.
  if (!sent || csrf_token.empty() || !constant_time_equal(*sent, csrf_token))
    return std::unexpected(
        Response::text(403,
                       "The form has expired or did not come from this site. Reload the "
                       "page and try again.\n"));
  return std::move(*fields);
}

}  // namespace web
