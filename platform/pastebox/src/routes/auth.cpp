// Sign-in and sign-out handlers.
#include "routes/auth.hpp"

#include <fmt/format.h>

#include "guards.hpp"
#include "log.hpp"
#include "page_models.hpp"
#include "tokens.hpp"

namespace pastebox {
namespace {

using Clock = SessionStore::Clock;

// The handlers here set the session cookie through this function, so its name and the
// `secure_cookies` setting are the same when it is set and when it is cleared.
Response with_session_cookie(Response response, const AppState& state, const std::string& id,
                             long max_age) {
  return std::move(response.with_header(
      "set-cookie", set_cookie(kSessionCookie, id, CookieOptions{state.secure_cookies, max_age})));
}

Response clear_session_cookie(Response response, const AppState& state) {
  return with_session_cookie(std::move(response), state, "", 0);
}

// `text` must be a full sentence, because the page appends another one to it. The empty PageFrame
// renders the header as signed out.
Response sign_in_failed(const AppState& state, unsigned status, std::string text) {
  auto html =
      render_page(*state.templates, MessagePage{"Sign-in failed", text + " Please sign in again."},
                  PageFrame{});
  // When the template cannot be rendered, the visitor still gets the reason and the same status as
  // plain text.
  Response r = html ? Response::html(status, std::move(*html))
                    : Response::text(status, "Sign-in failed: " + text + "\n");
  r.with_header("cache-control", "no-store");
  return clear_session_cookie(std::move(r), state);
}

}  // namespace

Response login(const AppState& state, const Request& request) {
  auto now = Clock::now();
  if (optional_auth(request, *state.sessions, now).user) return Response::redirect("/");
  auto start = state.oidc_client->begin_sign_in();
  // This session has no user, just the pending sign-in that auth_callback will compare with the
  // provider's answer. It is created before the old session is taken out, so a full store leaves
  // the old one in place.
  auto id = state.sessions->create(std::nullopt, std::move(start.pending),
                                   state.settings.sign_in_ttl, now);
  if (!id) {
    log::error("session_store_full");
    return Response::text(503, "Too many sign-ins at once. Please try again later.\n");
  }
  // A pre-sign-in session of the same browser is simply replaced by the new one.
  if (auto old = cookie_value(request, kSessionCookie)) state.sessions->take(*old, now);
  // The callback finds the pending sign-in through this cookie, so the redirect to the provider
  // has to carry it.
  return with_session_cookie(Response::redirect(start.authorization_url), state, *id, -1);
}

// The checks run in a fixed order: readable query, pending session, matching state, provider
// error, code. The code is exchanged only after they have passed, and the signed-in session is
// created last.
Response auth_callback(const AppState& state, const Request& request) {
  auto now = Clock::now();
  auto query = parse_form(request.query);
  if (!query) return sign_in_failed(state, 400, "The provider's answer was malformed.");
  auto cookie = cookie_value(request, kSessionCookie);
  // The pending sign-in is used once, whatever the outcome.
  auto session = cookie ? state.sessions->take(*cookie, now) : std::nullopt;
  // Covers a missing cookie, an id the store no longer knows, and a session that has no sign-in
  // pending.
  if (!session || !session->pending)
    return sign_in_failed(state, 400, "This sign-in has expired or was started elsewhere.");
  auto sent_state = form_value(*query, "state");
  // Tested before the `error` field, so an answer that does not belong to this sign-in is not
  // logged as a refusal by the provider. The constant-time comparison does not reveal by its
  // duration how much of the value matched.
  if (!sent_state || !constant_time_equal(*sent_state, session->pending->state))
    return sign_in_failed(state, 400, "This sign-in does not match the one you started.");
  if (auto error = form_value(*query, "error")) {
    log::info("sign_in_refused", {{"error", *error}});
    return sign_in_failed(state, 403, fmt::format("The provider refused: {}.", *error));
  }
  auto code = form_value(*query, "code");
  if (!code || code->empty())
    return sign_in_failed(state, 400, "The provider sent no authorization code.");

  // Hands over the code with the values saved by login. The time is passed as wall-clock time,
  // separately from the session store's own clock.
  auto claims =
      state.oidc_client->finish_sign_in(*code, *session->pending, std::chrono::system_clock::now());
  // The detailed cause goes to the log; the visitor sees a general sentence.
  if (!claims) {
    log::error("sign_in_failed", {{"error", claims.error().message}});
    return sign_in_failed(state, 502, "The identity provider's answer could not be verified.");
  }
  // Copied now because the claims are moved into the session on the next step, while the log line
  // still needs the subject.
  std::string sub = claims->sub;
  // Reads the clock again instead of using `now`: the exchange with the provider may take a while,
  // and the session's lifetime should start after it.
  auto id = state.sessions->create(std::move(*claims), std::nullopt, state.settings.session_ttl,
                                   Clock::now());
  if (!id) {
    log::error("session_store_full");
    return Response::text(503, "Too many sessions. Please try again later.\n");
  }
  log::info("signed_in", {{"user", sub}});
  // The cookie is given the same lifetime as the session in the store.
  return with_session_cookie(Response::redirect("/"), state, *id,
                             static_cast<long>(state.settings.session_ttl.count()));
}

Response logout(const AppState& state, const Request& request) {
  auto now = Clock::now();
  auto auth = optional_auth(request, *state.sessions, now);
  // Without a signed-in user there is no session token to compare, so the cookie is cleared and no
  // form is checked.
  if (!auth.user) return clear_session_cookie(Response::redirect("/"), state);
  // A refused form returns before anything changes: the session and the cookie both stay.
  if (auto form = checked_form(request, auth.csrf_token); !form) return form.error();
  // Removes the session on the server; clearing the cookie alone would leave the id usable until
  // it expired.
  if (auto id = cookie_value(request, kSessionCookie)) state.sessions->take(*id, now);
  log::info("signed_out", {{"user", auth.user->sub}});
  return clear_session_cookie(Response::redirect("/"), state);
}

// Each handler holds its own shared pointer to the state, which keeps it alive as long as the
// router keeps the handlers.
void add_auth_routes(Router& router, std::shared_ptr<const AppState> state) {
  router.add(Method::get, "/login", Execution::io_thread,
             [state](const Request& req, const PathParams&) { return login(*state, req); });
  // Runs on a worker because finish_sign_in is called synchronously to exchange the code with the
  // provider, which would hold up an I/O thread.
  router.add(Method::get, "/auth/callback", Execution::worker,
             [state](const Request& req, const PathParams&) { return auth_callback(*state, req); });
  router.add(Method::post, "/logout", Execution::io_thread,
             [state](const Request& req, const PathParams&) { return logout(*state, req); });
}

}  // namespace pastebox
