// Sign-in and sign-out handlers.
#include "web/sign_in.hpp"

#include <fmt/format.h>

#include "web/guards.hpp"
#include "web/log.hpp"
#include "web/tokens.hpp"

namespace web {
namespace {

using Clock = SessionStore::Clock;

Response with_session_cookie(Response response, const SignInOptions& options, const std::string& id,
                             long max_age) {
  return std::move(response.with_header("set-cookie", options.sessions->cookie().set(id, max_age)));
}

Response clear_session_cookie(Response response, const SignInOptions& options) {
  return std::move(response.with_header("set-cookie", options.sessions->cookie().cleared()));
}

Response sign_in_failed(const SignInOptions& options, unsigned status, std::string text) {
  text += " Please sign in again.";
  Response r = options.failure_page ? options.failure_page(status, text)
                                    : Response::text(status, "Sign-in failed: " + text + "\n");
  r.with_header("cache-control", "no-store");
  return clear_session_cookie(std::move(r), options);
}

}  // namespace

Response login(const SignInOptions& options, const Request& request) {
  auto now = Clock::now();
  SessionStore& sessions = *options.sessions;
  if (optional_auth(request, sessions, now).user) return Response::redirect(options.after_sign_in);
  auto start = options.oidc->begin_sign_in();
  auto id = sessions.create(std::nullopt, std::move(start.pending), options.sign_in_ttl, now);
  if (!id) {
    log::error("session_store_full");
    return Response::text(503, "Too many sign-ins at once. Please try again later.\n");
  }
  // A pre-sign-in session of the same browser is simply replaced by the new one.
  if (auto old = cookie_value(request, sessions.cookie().name)) sessions.take(*old, now);
  return with_session_cookie(Response::redirect(start.authorization_url), options, *id, -1);
}

Response auth_callback(const SignInOptions& options, const Request& request) {
  auto now = Clock::now();
  SessionStore& sessions = *options.sessions;
  auto query = parse_form(request.query);
  if (!query) return sign_in_failed(options, 400, "The provider's answer was malformed.");
  auto cookie = cookie_value(request, sessions.cookie().name);
  // The pending sign-in is used once, whatever the outcome.
  auto session = cookie ? sessions.take(*cookie, now) : std::nullopt;
  if (!session || !session->pending)
    return sign_in_failed(options, 400, "This sign-in has expired or was started elsewhere.");
  auto sent_state = form_value(*query, "state");
  if (!sent_state || !constant_time_equal(*sent_state, session->pending->state))
    return sign_in_failed(options, 400, "This sign-in does not match the one you started.");
  if (auto error = form_value(*query, "error")) {
    log::info("sign_in_refused", {{"error", *error}});
    return sign_in_failed(options, 403, fmt::format("The provider refused: {}.", *error));
  }
  auto code = form_value(*query, "code");
  if (!code || code->empty())
    return sign_in_failed(options, 400, "The provider sent no authorization code.");

  auto claims =
      options.oidc->finish_sign_in(*code, *session->pending, std::chrono::system_clock::now());
  if (!claims) {
    log::error("sign_in_failed", {{"error", claims.error().message}});
    return sign_in_failed(options, 502, "The identity provider's answer could not be verified.");
  }
  std::string sub = claims->sub;
  auto id = sessions.create(std::move(*claims), std::nullopt, options.session_ttl, Clock::now());
  if (!id) {
    log::error("session_store_full");
    return Response::text(503, "Too many sessions. Please try again later.\n");
  }
  log::info("signed_in", {{"user", sub}});
  return with_session_cookie(Response::redirect(options.after_sign_in), options, *id,
                             static_cast<long>(options.session_ttl.count()));
}

Response logout(const SignInOptions& options, const Request& request) {
  auto now = Clock::now();
  SessionStore& sessions = *options.sessions;
  auto auth = optional_auth(request, sessions, now);
  if (!auth.user) return clear_session_cookie(Response::redirect("/"), options);
  if (auto form = checked_form(request, auth.csrf_token); !form) return form.error();
  if (auto id = cookie_value(request, sessions.cookie().name)) sessions.take(*id, now);
  log::info("signed_out", {{"user", auth.user->sub}});
  return clear_session_cookie(Response::redirect("/"), options);
}

void add_sign_in_routes(Router& router, std::shared_ptr<const SignInOptions> options) {
  router.add(Method::get, "/login", Execution::io_thread,
             [options](const Request& req, const PathParams&) { return login(*options, req); });
  router.add(
      Method::get, "/auth/callback", Execution::worker,
      [options](const Request& req, const PathParams&) { return auth_callback(*options, req); });
  router.add(Method::post, "/logout", Execution::io_thread,
             [options](const Request& req, const PathParams&) { return logout(*options, req); });
}

}  // namespace web
