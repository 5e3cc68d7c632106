// The in-memory session store.
#include "web/session_store.hpp"

#include <fmt/format.h>

#include "web/http_router.hpp"
#include "web/tokens.hpp"

namespace web {

namespace {
constexpr std::size_t kTokenBytes = 32;
}

SessionCookie SessionCookie::for_service(std::string_view service, bool secure) {
  return SessionCookie{fmt::format("{}_session", service), secure};
}

std::string SessionCookie::set(std::string_view id, long max_age) const {
  return set_cookie(name, id, CookieOptions{secure, max_age});
}

std::string SessionCookie::cleared() const { return set(std::string_view(), 0); }

std::optional<std::string> SessionStore::create(std::optional<UserClaims> user,
                                                std::optional<PendingLogin> pending,
                                                Clock::duration ttl, Clock::time_point now) {
  std::string id = random_token(kTokenBytes);
  Session session{std::move(user), std::move(pending), random_token(kTokenBytes), now + ttl};
  std::lock_guard lock(lock_);
  if (sessions_.size() >= max_sessions_) {
    std::erase_if(sessions_, [&](const auto& entry) { return entry.second.expires_at <= now; });
    if (sessions_.size() >= max_sessions_) return std::nullopt;
  }
  sessions_.emplace(id, std::move(session));
  return id;
}

std::optional<Session> SessionStore::find(std::string_view id, Clock::time_point now) const {
  std::lock_guard lock(lock_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end() || it->second.expires_at <= now) return std::nullopt;
  return it->second;
}

std::optional<Session> SessionStore::take(std::string_view id, Clock::time_point now) {
  std::lock_guard lock(lock_);
  auto it = sessions_.find(std::string(id));
  if (it == sessions_.end()) return std::nullopt;
  Session session = std::move(it->second);
  sessions_.erase(it);
  if (session.expires_at <= now) return std::nullopt;
  return session;
}

std::size_t SessionStore::purge_expired(Clock::time_point now) {
  std::lock_guard lock(lock_);
  return std::erase_if(sessions_,
                       [&](const auto& entry) { return entry.second.expires_at <= now; });
}

std::size_t SessionStore::size() const {
  std::lock_guard lock(lock_);
  return sessions_.size();
}

}  // namespace web
