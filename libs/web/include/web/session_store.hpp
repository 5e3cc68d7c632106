// Signed-in sessions, kept in memory only: a restart signs everybody out.
#pragma once

#include <chrono>
#include <list>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace web {

// The signed-in user as the identity provider reports it.
struct UserClaims {
  std::string sub;  // the user's identifier
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> stripe_customer_id;
  std::optional<std::string> display_name;
  std::optional<bool> content_expires;

  friend bool operator==(const UserClaims&, const UserClaims&) = default;
};

struct Session {
  UserClaims user;
  std::string csrf_token;  // made with the session; carried by every form
  std::chrono::steady_clock::time_point expires_at;
};

// The service's cookies: HttpOnly, SameSite=Lax, Path=/, and over HTTPS Secure with the
// "__Host-" prefix, which browsers accept only from a secure origin, for exactly this host.
struct SessionCookie {
  std::string name;          // the session identifier
  std::string sign_in_name;  // a sign-in under way (sealed state, nonce and PKCE verifier)
  bool secure = false;

  // "<service>_session" and "<service>_sign_in", "__Host-" prefixed when `secure`.
  static SessionCookie for_service(std::string_view service, bool secure);

  // The Set-Cookie value that stores `value` in cookie `cookie` for `max_age` seconds
  // (negative: until the browser closes).
  std::string set(std::string_view cookie, std::string_view value, long max_age) const;
  // The Set-Cookie value that deletes cookie `cookie`.
  std::string cleared(std::string_view cookie) const;
};

// All sessions behind one lock. Identifiers and CSRF tokens are 256 random bits. Only
// signed-in users have sessions: a sign-in under way lives in a sealed cookie, so visitors
// never take room here.
class SessionStore {
 public:
  using Clock = std::chrono::steady_clock;

  // `max_sessions` bounds memory: when full, expired sessions are dropped first and a new
  // session is refused if none had expired. `max_sessions_per_user` bounds one user (by
  // `sub`): a new session of a user who has that many ends the user's oldest, so no account
  // can fill the store and lock the others out.
  explicit SessionStore(SessionCookie cookie, std::size_t max_sessions = 100000,
                        std::size_t max_sessions_per_user = 10)
      : cookie_(std::move(cookie)),
        max_sessions_(max_sessions),
        max_sessions_per_user_(max_sessions_per_user == 0 ? 1 : max_sessions_per_user) {}

  // The cookies the sessions of this store are reached through.
  const SessionCookie& cookie() const { return cookie_; }

  // Stores a new session that lives for `ttl`, with a fresh identifier and CSRF token;
  // returns the identifier, or nothing when the store is full.
  std::optional<std::string> create(UserClaims user, Clock::duration ttl, Clock::time_point now);

  // A copy of the live session with this identifier.
  std::optional<Session> find(std::string_view id, Clock::time_point now) const;

  // Removes the session and returns it if it was live (sign-out).
  std::optional<Session> take(std::string_view id, Clock::time_point now);

  // Drops expired sessions; returns how many. Costs a step per expired session, never a
  // walk over the live ones.
  std::size_t purge_expired(Clock::time_point now);

  std::size_t size() const;

 private:
  using ExpiryIndex = std::multimap<Clock::time_point, std::string>;
  using UserSessions = std::list<std::string>;  // a user's session ids, oldest first
  struct Entry {
    Session session;
    ExpiryIndex::iterator expiry;
    UserSessions::iterator in_user;
  };
  std::size_t purge_locked(Clock::time_point now);
  // Removes the session from every index.
  void erase_locked(std::unordered_map<std::string, Entry>::iterator it);

  SessionCookie cookie_;
  mutable std::mutex lock_;
  std::unordered_map<std::string, Entry> sessions_;  // guarded by lock_
  ExpiryIndex by_expiry_;                            // guarded by lock_; one per session
  std::unordered_map<std::string, UserSessions> by_user_;  // guarded by lock_; sub -> ids
  std::size_t max_sessions_;
  std::size_t max_sessions_per_user_;
};

}  // namespace web
