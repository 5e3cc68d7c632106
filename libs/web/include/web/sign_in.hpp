// Sign-in through the OpenID Connect provider, the provider's callback, and sign-out, as
// every service of the platform mounts them: GET /login, GET /auth/callback, POST /logout.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "web/http_router.hpp"
#include "web/oidc.hpp"
#include "web/sealed_cookie.hpp"
#include "web/session_store.hpp"

namespace web {

// What keeps the provider's callback from being replayed or flooded: a sign-in cookie is good
// for one callback on the server, not only in the browser (each consumed state is kept until
// its cookie would have expired), and at most `max_exchanges` token exchanges with the
// provider run at once. Thread-safe; memory bounded by `max_states`: when full, the record
// nearest its expiry is dropped (that one sign-in could come back once more, and the provider
// refuses its code the second time).
class CallbackGuard {
 public:
  using Time = std::chrono::system_clock::time_point;
  enum class Refusal {
    replayed,  // this sign-in came back before
    busy,      // too many exchanges under way
  };
  // Holds one exchange's place; gives it back when it goes.
  class Slot {
   public:
    explicit Slot(CallbackGuard* guard) : guard_(guard) {}
    Slot(Slot&& other) noexcept : guard_(std::exchange(other.guard_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    CallbackGuard* guard_;
  };

  explicit CallbackGuard(std::size_t max_states = 100000, std::size_t max_exchanges = 16)
      : max_states_(max_states), max_exchanges_(max_exchanges) {}

  // Consumes `state` (valid until `expires`) and takes an exchange's place.
  std::expected<Slot, Refusal> admit(const std::string& state, Time expires, Time now);

 private:
  std::mutex lock_;
  std::unordered_map<std::string, Time> consumed_;       // guarded by lock_
  std::multimap<Time, std::string> consumed_by_expiry_;  // guarded by lock_
  std::size_t exchanges_ = 0;                            // guarded by lock_
  std::size_t max_states_;
  std::size_t max_exchanges_;
};

struct SignInOptions {
  std::shared_ptr<OidcClient> oidc;
  std::shared_ptr<SessionStore> sessions;
  std::shared_ptr<const CookieSealer> sealer;  // seals the sign-in cookie
  std::chrono::seconds session_ttl{86400};
  std::chrono::seconds sign_in_ttl{600};  // a sign-in must come back from the provider by then
  std::string after_sign_in = "/";        // where the browser goes once signed in
  // The page for a failed sign-in; `text` says why. Without one, plain text.
  std::function<Response(unsigned status, std::string_view text)> failure_page;
  std::shared_ptr<CallbackGuard> callbacks = std::make_shared<CallbackGuard>();
};

// GET /login: starts a sign-in and sends the browser to the provider. Its state, nonce and
// PKCE verifier travel sealed in a cookie that lives `sign_in_ttl`: nothing is stored on the
// server for a visitor. A signed-in user goes to `after_sign_in`.
Response login(const SignInOptions& options, const Request& request);

// GET /auth/callback: checks the state against the visitor's sign-in cookie, consumes it
// (a second callback with the same cookie is refused: 400), exchanges the code, verifies the
// ID token and puts the claims into a new session (the session id changes at sign-in). Past
// the guard's bounds it answers 503 with Retry-After. Any failure ends the pending sign-in
// and shows why. Blocks on the provider.
Response auth_callback(const SignInOptions& options, const Request& request);

// POST /logout (with the CSRF token): ends the session and sends the browser to "/".
Response logout(const SignInOptions& options, const Request& request);

void add_sign_in_routes(Router& router, std::shared_ptr<const SignInOptions> options);

}  // namespace web
