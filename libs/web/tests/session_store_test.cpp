#include "web/session_store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "web/guards.hpp"

namespace web {
namespace {

using namespace std::chrono_literals;
using Clock = SessionStore::Clock;
const Clock::time_point t0{};
const UserClaims kAnn{"ann", "ann@example.test", "pro", "cus_1", "Ann", true};

SessionStore make_store(std::size_t max_sessions = 100000) {
  return SessionStore(SessionCookie::for_service("svc", false), max_sessions);
}

TEST(SessionStore, SessionsLiveForTheirTimeAndAreTakenOnce) {
  SessionStore store = make_store();
  auto id = store.create(kAnn, std::nullopt, 60s, t0);
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 43u);  // 256 bits
  auto found = store.find(*id, t0 + 59s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, kAnn);
  EXPECT_EQ(found->csrf_token.size(), 43u);
  EXPECT_NE(found->csrf_token, *id);
  EXPECT_FALSE(store.find(*id, t0 + 60s));
  EXPECT_FALSE(store.find("unknown", t0));

  auto pending = store.create(std::nullopt, PendingLogin{"s", "n", "v"}, 60s, t0);
  ASSERT_TRUE(pending);
  auto taken = store.take(*pending, t0);
  ASSERT_TRUE(taken && taken->pending);
  EXPECT_EQ(taken->pending->state, "s");
  EXPECT_FALSE(store.take(*pending, t0));
  EXPECT_FALSE(store.find(*pending, t0));
}

TEST(SessionStore, IdentifiersAndTokensAreUnique) {
  SessionStore store = make_store();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = store.create(std::nullopt, std::nullopt, 60s, t0);
    ASSERT_TRUE(id);
    EXPECT_TRUE(seen.insert(*id).second);
    EXPECT_TRUE(seen.insert(store.find(*id, t0)->csrf_token).second);
  }
}

TEST(SessionStore, FullStoreDropsExpiredSessionsOrRefuses) {
  SessionStore store = make_store(2);
  ASSERT_TRUE(store.create(std::nullopt, std::nullopt, 10s, t0));
  ASSERT_TRUE(store.create(std::nullopt, std::nullopt, 100s, t0));
  EXPECT_FALSE(store.create(std::nullopt, std::nullopt, 10s, t0 + 5s));
  EXPECT_TRUE(store.create(std::nullopt, std::nullopt, 10s, t0 + 10s));  // one had expired
  EXPECT_EQ(store.size(), 2u);
  EXPECT_EQ(store.purge_expired(t0 + 100s), 2u);
  EXPECT_EQ(store.size(), 0u);
}

Request with_cookie(Method method, const std::string& id) {
  Request r;
  r.method = method;
  r.headers = {{"cookie", "svc_session=" + id}};
  return r;
}

TEST(Guards, AuthUserNeedsASignedInLiveSession) {
  SessionStore store = make_store();
  auto user = *store.create(kAnn, std::nullopt, 60s, t0);
  auto pending = *store.create(std::nullopt, PendingLogin{"s", "n", "v"}, 60s, t0);
  struct Case {
    Request request;
    Clock::time_point now;
    unsigned rejection;  // 0: accepted
  } cases[] = {
      {with_cookie(Method::get, user), t0, 0},
      {with_cookie(Method::post, user), t0, 0},
      {with_cookie(Method::get, user), t0 + 60s, 303},
      {with_cookie(Method::post, user), t0 + 60s, 401},
      {with_cookie(Method::get, pending), t0, 303},
      {with_cookie(Method::get, "forged"), t0, 303},
      {Request{}, t0, 303},
  };
  for (const auto& c : cases) {
    auto auth = auth_user(c.request, store, c.now);
    if (c.rejection == 0) {
      ASSERT_TRUE(auth);
      EXPECT_EQ(auth->user, kAnn);
      EXPECT_EQ(auth->csrf_token, store.find(user, t0)->csrf_token);
    } else {
      ASSERT_FALSE(auth);
      EXPECT_EQ(auth.error().status, c.rejection);
      if (c.rejection == 303) {
        EXPECT_EQ(auth.error().headers.at(0).second, "/login");
      }
    }
    EXPECT_EQ(optional_auth(c.request, store, c.now).user.has_value(), c.rejection == 0);
  }
}

TEST(Guards, CheckedFormNeedsTheSessionsToken) {
  auto post = [](std::string type, std::string body) {
    Request r;
    r.method = Method::post;
    r.headers = {{"content-type", std::move(type)}};
    r.body = std::move(body);
    return r;
  };
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    Request request;
    std::string expected_token;
    unsigned status;  // 0: accepted
  } cases[] = {
      {post(form, "csrf_token=tok&content=x"), "tok", 0},
      {post(form + "; charset=UTF-8", "content=x&csrf_token=tok"), "tok", 0},
      {post(form, "content=x"), "tok", 403},
      {post(form, "csrf_token=tok2"), "tok", 403},
      {post(form, "csrf_token=to"), "tok", 403},
      {post(form, "csrf_token="), "", 403},  // no session token: nothing matches
      {post(form, "csrf_token=tok&c=%zz"), "tok", 400},
      {post("multipart/form-data", "csrf_token=tok"), "tok", 415},
      {post("", "csrf_token=tok"), "tok", 415},
  };
  for (const auto& c : cases) {
    auto fields = checked_form(c.request, c.expected_token);
    if (c.status == 0) {
      ASSERT_TRUE(fields) << c.request.body;
      EXPECT_EQ(form_value(*fields, "content"), "x");
    } else {
      ASSERT_FALSE(fields) << c.request.body;
      EXPECT_EQ(fields.error().status, c.status) << c.request.body;
    }
  }
}

}  // namespace
}  // namespace web
