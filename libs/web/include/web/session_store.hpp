// Sign-in sessions, kept in memory only: a restart signs everybody out.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace web {

// The signed-in user as the identity provider reports it.
struct UserClaims {
  std::string sub;  // a paste's user_id
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> stripe_customer_id;
  std::optional<std::string> display_name;
  std::optional<bool> content_expires;

  friend bool operator==(const UserClaims&, const UserClaims&) = default;
};

// A sign-in that went to the provider and has not come back yet.
struct PendingLogin {
  std::string state;
  std::string nonce;
  std::string code_verifier;
};

struct Session {
  std::optional<UserClaims> user;       // set once signed in
  std::optional<PendingLogin> pending;  // set while a sign-in is under way
  std::string csrf_token;               // made with the session; carried by every form
  std::chrono::steady_clock::time_point expires_at;
};

// The cookie that carries a session's identifier: HttpOnly, SameSite=Lax, Path=/, and
// Secure when the service is reached over HTTPS.
struct SessionCookie {
  std::string name;
  bool secure = false;

  // "<service>_session".
  static SessionCookie for_service(std::string_view service, bool secure);

  // The Set-Cookie value that stores `id` for `max_age` seconds (negative: until the browser
  // closes).
  std::string set(std::string_view id, long max_age) const;
  // The Set-Cookie value that deletes the cookie.
  std::string cleared() const;
};

// All sessions behind one lock. Identifiers and CSRF tokens are 256 random bits.
class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  // `max_sessions` bounds memory: when full, expired sessions are dropped first and a new
  // session is refused if none had expired.
  explicit SessionStore(SessionCookie cookie, std::size_t max_sessions = 100000)
      : cookie_(std::move(cookie)), max_sessions_(max_sessions) {}

  // The cookie the sessions of this store are reached through.
  const SessionCookie& cookie() const { return cookie_; }

  // Stores a new session that lives for `ttl`, with a fresh identifier and CSRF token;
  // returns the identifier, or nothing when the store is full.
  std::optional<std::string> create(std::optional<UserClaims> user,
                                    std::optional<PendingLogin> pending, Clock::duration ttl,
                                    Clock::time_point now);

  // A copy of the live session with this identifier.
  std::optional<Session> find(std::string_view id, Clock::time_point now) const;

  // Removes the session and returns it if it was live (sign-in completion, sign-out).
  std::optional<Session> take(std::string_view id, Clock::time_point now);

  // Drops expired sessions; returns how many.
  std::size_t purge_expired(Clock::time_point now);

  std::size_t size() const;

 private:
  SessionCookie cookie_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Session> sessions_;  // guarded by lock_
  std::size_t max_sessions_;
};

}  // namespace web
