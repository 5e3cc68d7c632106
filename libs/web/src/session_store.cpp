// The in-memory session store, with its sessions also indexed by expiry.
#include "web/session_store.hpp"

#include <fmt/format.h>

#include "web/http_router.hpp"
#include "web/tokens.hpp"

namespace web {

namespace {
// Holds the sessions of signed-in users in memory, behind one mutex. Each session stands in three
// places: the map by id, the index by expiry and its user's list, oldest first. The map's entry
// keeps iterators into the other two, so create must add to all three and erase_locked must remove
// from all three. Expired sessions may stay until a purge, but lookups treat them as absent.
constexpr std::size_t kTokenBytes = 32;
}

// With the service "demo" over HTTPS the names are "__Host-demo_session" and
// "__Host-demo_sign_in". Browsers accept that prefix only on Secure cookies, so plain HTTP goes
// without it.
SessionCookie SessionCookie::for_service(std::string_view service, bool secure) {
  std::string_view prefix = secure ? "__Host-" : "";
  return SessionCookie{fmt::format("{}{}_session", prefix, service),
                       fmt::format("{}{}_sign_in", prefix, service), secure};
}

std::string SessionCookie::set(std::string_view cookie, std::string_view value,
                               long max_age) const {
  return set_cookie(cookie, value, CookieOptions{secure, max_age});
}

std::string SessionCookie::cleared(std::string_view cookie) const {
  // A maximum age of 0 makes the browser delete the cookie at once.
  return set(cookie, std::string_view(), 0);
}

std::optional<std::string> SessionStore::create(UserClaims user, Clock::duration ttl,
                                                Clock::time_point now) {
  std::string id = random_token(kTokenBytes);
  Session session{std::move(user), random_token(kTokenBytes), now + ttl};
  std::lock_guard lock(lock_);
  // This refers into the local session, so it may be used only until the session is moved into the
  // map below.
  const std::string& sub = session.user.sub;
  // The user's oldest sessions make room for the new one.
  for (auto held = by_user_.find(sub);
       held != by_user_.end() && held->second.size() >= max_sessions_per_user_;
       held = by_user_.find(sub))
    erase_locked(sessions_.find(held->second.front()));
  // Expired sessions are purged here only when the store is full. If none could be dropped, the
  // new session is refused rather than another user's live one removed.
  if (sessions_.size() >= max_sessions_) {
    purge_locked(now);
    if (sessions_.size() >= max_sessions_) return std::nullopt;
  }
  UserSessions& user_sessions = by_user_[sub];
  user_sessions.push_back(id);
  auto in_user = std::prev(user_sessions.end());
  auto expiry = by_expiry_.emplace(session.expires_at, id);
  sessions_.emplace(std::move(id), Entry{std::move(session), expiry, in_user});
  // The id was moved into the map, so the copy in the expiry index is returned.
  return expiry->second;
}

// The caller holds the lock and passes a valid iterator. The map's entry goes last, because the
// other two removals read from it.
void SessionStore::erase_locked(std::unordered_map<std::string, Entry>::iterator it) {
  by_expiry_.erase(it->second.expiry);
  auto user = by_user_.find(it->second.session.user.sub);
  user->second.erase(it->second.in_user);
  if (user->second.empty()) by_user_.erase(user);
  sessions_.erase(it);
}

std::optional<Session> SessionStore::find(std::string_view id, Clock::time_point now) const {
  std::lock_guard lock(lock_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end() || it->second.session.expires_at <= now) return std::nullopt;
  return it->second.session;
}

std::optional<Session> SessionStore::take(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(lock_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  // Copied before the erase destroys the entry. An expired session is removed too, but not
  // returned.
  Session session = it->second.session;
  erase_locked(it);
  if (session.expires_at <= now) return std::nullopt;
  return session;
}

std::size_t SessionStore::purge_locked(Clock::time_point now) {
  std::size_t dropped = 0;
  // The index is ordered by expiry, so the loop can stop at the first session still live.
  while (!by_expiry_.empty() && by_expiry_.begin()->first <= now) {
    erase_locked(sessions_.find(by_expiry_.begin()->second));
    ++dropped;
  }
  return dropped;
}

std::size_t SessionStore::purge_expired(Clock::time_point now) {
  std::lock_guard lock(lock_);
  return purge_locked(now);
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(lock_);
  return sessions_.size();
}

}  // namespace web
