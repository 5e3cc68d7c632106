// Sign-in and sign-out handlers.
#include "web/sign_in.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <vector>

#include "web/guards.hpp"
#include "web/log.hpp"
#include "web/tokens.hpp"

namespace web {
namespace {

using Clock = SessionStore::Clock;

// The sign-in cookie's plaintext: "<expiry, seconds since the epoch>.<state>.<nonce>.<verifier>"
// (the three are base64url, without dots).
std::string pending_text(const PendingLogin& p, std::chrono::system_clock::time_point expires) {
  // Fractions of a second are cut off, so an expiry at 1000.9 is written as 1000 and the sign-in
  // ends slightly early, never late.
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count();
  return fmt::format("{}.{}.{}.{}", seconds, p.state, p.nonce, p.code_verifier);
}

// What the sign-in cookie held. The expiry is kept beside the login because CallbackGuard must
// remember a used state for as long as its cookie would be accepted.
struct Pending {
  PendingLogin login;
  std::chrono::system_clock::time_point expires;
};

// Undoes seal and pending_text. The purpose given to open must be the one login sealed with, the
// cookie's name. A cookie that does not open, has the wrong shape or has expired gives an empty
// optional, and the caller cannot tell which it was.
std::optional<Pending> read_pending(const SignInOptions& options, std::string_view sealed,
                                    std::chrono::system_clock::time_point now) {
  auto text = options.sealer->open(sealed, options.sessions->cookie().sign_in_name);
  if (!text) return std::nullopt;
  std::vector<std::string> parts;
  std::string_view rest = *text;
  while (true) {
    auto dot = rest.find('.');
    // Without another dot, substr takes all that remains, so the last part is stored before the
    // loop ends. Empty parts are kept: "1000..n.v" still counts as four.
    parts.emplace_back(rest.substr(0, dot));
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  if (parts.size() != 4) return std::nullopt;
  std::int64_t expires = 0;
  auto [end, ec] = std::from_chars(parts[0].data(), parts[0].data() + parts[0].size(), expires);
  auto now_seconds =
      std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // The whole first part must be a number, so "1000x" is refused. An expiry equal to the current
  // second already counts as past.
  if (ec != std::errc{} || end != parts[0].data() + parts[0].size() || expires <= now_seconds)
    return std::nullopt;
  return Pending{PendingLogin{std::move(parts[1]), std::move(parts[2]), std::move(parts[3])},
                 std::chrono::system_clock::time_point(std::chrono::seconds(expires))};
}

// Builds the answer for a failed sign-in, through the service's own page if it has one. It also
// clears the sign-in cookie, so a retry has to begin at the login route.
Response sign_in_failed(const SignInOptions& options, unsigned status, std::string text) {
  text += " Please sign in again.";
  Response r = options.failure_page ? options.failure_page(status, text)
                                    : Response::text(status, "Sign-in failed: " + text + "\n");
  r.with_header("cache-control", "no-store");
  const SessionCookie& cookie = options.sessions->cookie();
  r.with_header("set-cookie", cookie.cleared(cookie.sign_in_name));
  return r;
}

}  // namespace

CallbackGuard::Slot::~Slot() {
  // A slot that holds no guard has no exchange to give back.
  if (!guard_) return;
  std::lock_guard lock(guard_->lock_);
  --guard_->exchanges_;
}

// Lets a state through once and counts the exchanges now running. The returned Slot lowers that
// count when destroyed, but the record of the state stays until it expires or is pushed out. Both
// containers must hold the same states, so each insertion and removal touches both.
std::expected<CallbackGuard::Slot, CallbackGuard::Refusal> CallbackGuard::admit(
    const std::string& state, Time expires, Time now) {
  std::lock_guard lock(lock_);
  // A record can go once its expiry has passed, because read_pending refuses its cookie from that
  // moment on.
  while (!consumed_by_expiry_.empty() && consumed_by_expiry_.begin()->first <= now) {
    consumed_.erase(consumed_by_expiry_.begin()->second);
    consumed_by_expiry_.erase(consumed_by_expiry_.begin());
  }
  // Tested before the limit, so a replay is reported as one even when all exchanges are taken. A
  // state refused as busy is not recorded.
  if (consumed_.contains(state)) return std::unexpected(Refusal::replayed);
  if (exchanges_ >= max_exchanges_) return std::unexpected(Refusal::busy);
  // Full: the record nearest its expiry makes room. Refusing instead would let anyone who
  // fetches enough fresh sign-ins shut every user out until they expired.
  while (!consumed_by_expiry_.empty() && consumed_.size() >= max_states_) {
    consumed_.erase(consumed_by_expiry_.begin()->second);
    consumed_by_expiry_.erase(consumed_by_expiry_.begin());
  }
  consumed_.emplace(state, expires);
  consumed_by_expiry_.emplace(expires, state);
  ++exchanges_;
  return Slot(this);
}

// A browser with a live session is sent straight on. Otherwise the state, nonce and verifier
// travel sealed in the browser's cookie, and the guard records nothing until the callback arrives.
Response login(const SignInOptions& options, const Request& request) {
  const SessionCookie& cookie = options.sessions->cookie();
  if (optional_auth(request, *options.sessions, Clock::now()).user)
    return Response::redirect(options.after_sign_in);
  auto start = options.oidc->begin_sign_in();
  // Wall-clock time, since the expiry is written into the cookie as seconds since the epoch.
  auto expires = std::chrono::system_clock::now() + options.sign_in_ttl;
  std::string sealed =
      options.sealer->seal(pending_text(start.pending, expires), cookie.sign_in_name);
  // A sign-in started earlier in the same browser is simply replaced by this one.
  return std::move(
      Response::redirect(start.authorization_url)
          .with_header("cache-control", "no-store")
          .with_header("set-cookie", cookie.set(cookie.sign_in_name, sealed,
                                                static_cast<long>(options.sign_in_ttl.count()))));
}

// Ends a sign-in when the browser returns from the provider. The checks go from local to costly:
// the cookie, the state, the guard and then the provider's parameters, so the exchange with the
// provider runs only for a sign-in begun in this browser and not yet used.
Response auth_callback(const SignInOptions& options, const Request& request) {
  const SessionCookie& cookie = options.sessions->cookie();
  auto query = parse_form(request.query);
  if (!query) return sign_in_failed(options, 400, "The provider's answer was malformed.");
  // The sign-in cookie is used once, whatever the outcome: every answer below clears it.
  auto sealed = cookie_value(request, cookie.sign_in_name);
  // Read once for both the cookie and the guard. With an expiry of 1000 and a time of 999.7 the
  // cookie is accepted, and its record outlasts this moment as well.
  const auto now = std::chrono::system_clock::now();
  auto pending = sealed ? read_pending(options, *sealed, now) : std::nullopt;
  if (!pending)
    return sign_in_failed(options, 400, "This sign-in has expired or was started elsewhere.");
  auto sent_state = form_value(*query, "state");
  // The state in the query must equal the one in the cookie, which ties the provider's answer to
  // the browser that began the sign-in.
  if (!sent_state || !constant_time_equal(*sent_state, pending->login.state))
    return sign_in_failed(options, 400, "This sign-in does not match the one you started.");
  // The cookie is good once on this side too: a client that keeps and replays it would make
  // the service spend its client secret on the provider each time.
  auto slot = options.callbacks->admit(pending->login.state, pending->expires, now);
  // The slot lives until this function returns, so the exchange below is counted for its whole
  // length, on failures too.
  if (!slot) {
    if (slot.error() == CallbackGuard::Refusal::replayed) {
      log::info("sign_in_replayed");
      return sign_in_failed(options, 400, "This sign-in was used already.");
    }
    log::error("sign_in_busy");
    Response busy = sign_in_failed(options, 503, "Too many sign-ins right now.");
    busy.with_header("retry-after", "5");
    return busy;
  }
  // Looked at only after the state has matched and been used up, so a refusal by the provider also
  // ends this sign-in.
  if (auto error = form_value(*query, "error")) {
    log::info("sign_in_refused", {{"error", *error}});
    return sign_in_failed(options, 403, fmt::format("The provider refused: {}.", *error));
  }
  auto code = form_value(*query, "code");
  if (!code || code->empty())
    return sign_in_failed(options, 400, "The provider sent no authorization code.");

  auto claims =
      options.oidc->finish_sign_in(*code, pending->login, std::chrono::system_clock::now());
  if (!claims) {
    log::error("sign_in_failed", {{"error", claims.error().message}});
    return sign_in_failed(options, 502, "The identity provider's answer could not be verified.");
  }
  // Copied first, because the claims are moved into the session and the log line still needs the
  // name.
  std::string sub = claims->sub;
  auto id = options.sessions->create(std::move(*claims), options.session_ttl, Clock::now());
  if (!id) {
    log::error("session_store_full");
    return Response::text(503, "Too many sessions. Please try again later.\n")
        .with_header("set-cookie", cookie.cleared(cookie.sign_in_name));
  }
  log::info("signed_in", {{"user", sub}});
  // Two cookies are set: the spent sign-in cookie is cleared, and the session cookie gets the new
  // id with the session's own lifetime.
  return std::move(
      Response::redirect(options.after_sign_in)
          .with_header("set-cookie", cookie.cleared(cookie.sign_in_name))
          .with_header("set-cookie", cookie.set(cookie.name, *id,
                                                static_cast<long>(options.session_ttl.count()))));
}

Response logout(const SignInOptions& options, const Request& request) {
  auto now = Clock::now();
  SessionStore& sessions = *options.sessions;
  const SessionCookie& cookie = sessions.cookie();
  auto cleared = [&] {
    return std::move(
        Response::redirect("/").with_header("set-cookie", cookie.cleared(cookie.name)));
  };
  auto auth = optional_auth(request, sessions, now);
  // Without a live session there is nothing to protect, so the cookie is cleared without checking
  // the form.
  if (!auth.user) return cleared();
  // Checked before the session is taken: a request with a wrong token gets the error, and the user
  // stays signed in.
  if (auto form = checked_form(request, auth.csrf_token); !form) return form.error();
  if (auto id = cookie_value(request, cookie.name)) sessions.take(*id, now);
  log::info("signed_out", {{"user", auth.user->sub}});
  return cleared();
}

// Each handler holds its own shared pointer to the options, which keeps them alive as long as the
// routes. The callback runs on the provider threads because it waits for the provider, which would
// hold up the I/O threads.
void add_sign_in_routes(Router& router, std::shared_ptr<const SignInOptions> options) {
  router.add(Method::get, "/login", Execution::io_thread,
             [options](const Request& req, const PathParams&) { return login(*options, req); });
  router.add(
      Method::get, "/auth/callback", Execution::provider,
      [options](const Request& req, const PathParams&) { return auth_callback(*options, req); });
  router.add(Method::post, "/logout", Execution::io_thread,
             [options](const Request& req, const PathParams&) { return logout(*options, req); });
}

}  // namespace web
