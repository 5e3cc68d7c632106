#include "web/session_store.hpp"

#include <gtest/gtest.h>

#include <set>

#include "web/guards.hpp"
#include "web/sealed_cookie.hpp"
#include "web/sign_in.hpp"

namespace web {
namespace {

using namespace std::chrono_literals;
using Clock = SessionStore::Clock;
const Clock::time_point t0{};
const UserClaims kAnn{"ann", "ann@example.test", "pro", "cus_1", "Ann", true};

// The false argument selects the cookie names used without HTTPS; with_cookie() below relies on
// the resulting "svc_session".
SessionStore make_store(std::size_t max_sessions = 100000) {
  return SessionStore(SessionCookie::for_service("svc", false), max_sessions);
}

TEST(SessionStore, SessionsLiveForTheirTimeAndAreTakenOnce) {
  SessionStore store = make_store();
  auto id = store.create(kAnn, 60s, t0);
  ASSERT_TRUE(id);
  // Base64url holds 6 bits a character, so 256 bits need 43 characters without padding.
  EXPECT_EQ(id->size(), 43u);  // 256 bits
  auto found = store.find(*id, t0 + 59s);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->user, kAnn);
  EXPECT_EQ(found->csrf_token.size(), 43u);
  EXPECT_NE(found->csrf_token, *id);
  // The end of the lifetime is exclusive: a 60 s session is found at 59 s and gone at exactly 60
  // s.
  EXPECT_FALSE(store.find(*id, t0 + 60s));
  EXPECT_FALSE(store.find("unknown", t0));

  auto other = store.create(kAnn, 60s, t0);
  ASSERT_TRUE(other);
  // take() hands the session out and removes it, so a second take or a find with the same id gets
  // nothing.
  EXPECT_TRUE(store.take(*other, t0));
  EXPECT_FALSE(store.take(*other, t0));
  EXPECT_FALSE(store.find(*other, t0));
}

TEST(SessionStore, IdentifiersAndTokensAreUnique) {
  SessionStore store = make_store();
  // Ids and CSRF tokens share one set, so an id that equals some session's token would fail as
  // well.
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = store.create(kAnn, 60s, t0);
    ASSERT_TRUE(id);
    EXPECT_TRUE(seen.insert(*id).second);
    EXPECT_TRUE(seen.insert(store.find(*id, t0)->csrf_token).second);
  }
}

// Lifetimes end at 100 s, 10 s and 50 s after t0, with a limit of 3. After the take, the first new
// session ends at 15 s. The second is created at 10 s, when the short-lived one is just over and
// makes way; it ends at 20 s.
TEST(SessionStore, FullStoreDropsExpiredSessionsOrRefuses) {
  SessionStore store = make_store(3);
  auto long_lived = store.create(kAnn, 100s, t0);
  auto short_lived = store.create(kAnn, 10s, t0);
  auto taken = store.create(kAnn, 50s, t0);
  ASSERT_TRUE(long_lived && short_lived && taken);
  EXPECT_FALSE(store.create(kAnn, 10s, t0 + 5s));  // full, and nothing has expired
  EXPECT_TRUE(store.take(*taken, t0));
  EXPECT_TRUE(store.create(kAnn, 10s, t0 + 5s));   // room again
  EXPECT_TRUE(store.create(kAnn, 10s, t0 + 10s));  // the short-lived one had expired
  EXPECT_EQ(store.size(), 3u);
  EXPECT_TRUE(store.find(*long_lived, t0 + 10s));
  // Removes the sessions ending at 15 s and 20 s; one that ends at the very moment of the purge
  // counts as expired. The long-lived one remains until 100 s.
  EXPECT_EQ(store.purge_expired(t0 + 20s), 2u);
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(store.purge_expired(t0 + 100s), 1u);
  EXPECT_EQ(store.size(), 0u);
  EXPECT_EQ(store.purge_expired(t0 + 1000s), 0u);
}

// One account signed in a hundred times filled the store, and every other user's sign-in was
// refused until those sessions expired a day later.
TEST(SessionStore, OneUserCannotPushOthersOut) {
  SessionStore store(SessionCookie::for_service("svc", false), 6, 3);
  const UserClaims bob{"bob", {}, {}, {}, {}, {}};
  auto bobs = store.create(bob, 100s, t0);
  ASSERT_TRUE(bobs);
  std::vector<std::string> anns;
  for (int i = 0; i < 100; ++i) {
    auto id = store.create(kAnn, 100s, t0 + std::chrono::milliseconds(i));
    ASSERT_TRUE(id) << i;
    anns.push_back(*id);
  }
  EXPECT_EQ(store.size(), 4u);  // bob's one and ann's newest three
  EXPECT_TRUE(store.find(*bobs, t0 + 1s));
  EXPECT_FALSE(store.find(anns[96], t0 + 1s));  // ann's oldest went first
  for (std::size_t i = 97; i < 100; ++i) EXPECT_TRUE(store.find(anns[i], t0 + 1s)) << i;
  // Others still get in; a taken session frees its user's place.
  const UserClaims cy{"cy", {}, {}, {}, {}, {}};
  EXPECT_TRUE(store.create(cy, 100s, t0 + 2s));
  EXPECT_TRUE(store.take(anns[99], t0 + 2s));
  EXPECT_TRUE(store.create(kAnn, 100s, t0 + 3s));
  EXPECT_TRUE(store.find(anns[97], t0 + 3s));
  EXPECT_EQ(store.purge_expired(t0 + 1000s), 5u);
  EXPECT_EQ(store.size(), 0u);
}

// One sign-in cookie replayed 300 times made 300 token requests with the service's client
// secret: it was "used once" only in the browser.
TEST(CallbackGuard, EachSignInComesBackOnceAndExchangesAreBounded) {
  using Sys = std::chrono::system_clock;
  const Sys::time_point now{std::chrono::seconds(1'700'000'000)};
  CallbackGuard guard(3, 2);
  {
    auto first = guard.admit("state-a", now + 600s, now);
    ASSERT_TRUE(first);
    auto again = guard.admit("state-a", now + 600s, now + 1s);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), CallbackGuard::Refusal::replayed);
    auto second = guard.admit("state-b", now + 600s, now);
    ASSERT_TRUE(second);
    // Two exchanges under way: a third waits its turn.
    auto third = guard.admit("state-c", now + 600s, now);
    ASSERT_FALSE(third);
    EXPECT_EQ(third.error(), CallbackGuard::Refusal::busy);
  }
  // The places are given back; the states stay consumed until their cookies expire.
  EXPECT_TRUE(guard.admit("state-c", now + 600s, now));
  EXPECT_EQ(guard.admit("state-a", now + 600s, now).error(), CallbackGuard::Refusal::replayed);
}

// Regression: with its memory full the guard answered every callback 503 until the remembered
// sign-ins expired, so fetching enough fresh sign-ins from /login shut every user out.
TEST(CallbackGuard, AFullMemoryDropsTheRecordNearestItsExpiry) {
  using Sys = std::chrono::system_clock;
  const Sys::time_point now{std::chrono::seconds(1'700'000'000)};
  CallbackGuard guard(3, 2);
  EXPECT_TRUE(guard.admit("state-a", now + 100s, now));
  EXPECT_TRUE(guard.admit("state-b", now + 600s, now));
  EXPECT_TRUE(guard.admit("state-c", now + 500s, now));
  EXPECT_TRUE(guard.admit("state-d", now + 600s, now));  // a new user still signs in
  // state-a made room; the others are still refused as replays.
  for (const char* kept : {"state-b", "state-c", "state-d"})
    EXPECT_EQ(guard.admit(kept, now + 600s, now).error(), CallbackGuard::Refusal::replayed) << kept;
}

// Regression: the session cookie kept its plain name over HTTPS, so a sibling subdomain or a
// plain-HTTP page could plant one; the "__Host-" prefix makes browsers refuse that.
TEST(SessionCookie, SessionCookieIsHostPrefixedOverHttps) {
  auto plain = SessionCookie::for_service("svc", false);
  EXPECT_EQ(plain.name, "svc_session");
  EXPECT_EQ(plain.sign_in_name, "svc_sign_in");
  EXPECT_EQ(plain.set(plain.name, "v", 60),
            "svc_session=v; Path=/; HttpOnly; SameSite=Lax; Max-Age=60");
  auto secure = SessionCookie::for_service("svc", true);
  EXPECT_EQ(secure.name, "__Host-svc_session");
  EXPECT_EQ(secure.sign_in_name, "__Host-svc_sign_in");
  // Max-Age=0 makes the browser delete the cookie. Secure and Path=/ must be repeated even here,
  // since browsers ignore a "__Host-" cookie set without them.
  EXPECT_EQ(secure.cleared(secure.name),
            "__Host-svc_session=; Path=/; HttpOnly; SameSite=Lax; Max-Age=0; Secure");
}

TEST(CookieSealer, OpensOnlyWhatItSealedForThatPurpose) {
  auto sealer = CookieSealer::with_random_key();
  std::string sealed = sealer.seal("state.nonce.verifier", "svc_sign_in");
  // The sealed text stays within the base64url alphabet, so it fits into a cookie value without
  // quoting or escaping.
  EXPECT_EQ(
      sealed.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
      std::string::npos);
  EXPECT_EQ(sealer.open(sealed, "svc_sign_in"), "state.nonce.verifier");
  EXPECT_NE(sealer.seal("state.nonce.verifier", "svc_sign_in"), sealed);  // fresh IV each time
  // The purpose is bound into the seal: a value made for one cookie must not open as another, even
  // under the same key.
  EXPECT_FALSE(sealer.open(sealed, "svc_session"));
  EXPECT_FALSE(CookieSealer::with_random_key().open(sealed, "svc_sign_in"));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    std::string changed = sealed;
    // Swapping 'A' for 'B' and everything else for 'A' guarantees a real change at each position.
    changed[i] = changed[i] == 'A' ? 'B' : 'A';
    EXPECT_FALSE(sealer.open(changed, "svc_sign_in")) << i;
  }
  for (const char* junk : {"", "A", "AAAA", "not base64!", "%%%%"})
    EXPECT_FALSE(sealer.open(junk, "svc_sign_in")) << junk;
  EXPECT_FALSE(sealer.open(std::string(5000, 'A'), "svc_sign_in"));

  // 64 hex digits give a 32-byte key. Two sealers built from the same digits must open each
  // other's values, which lets separate instances share cookies.
  std::string hex(64, 'a');
  auto shared_a = CookieSealer::from_hex(hex);
  auto shared_b = CookieSealer::from_hex(hex);
  ASSERT_TRUE(shared_a && shared_b);
  EXPECT_EQ(shared_b->open(shared_a->seal("x", "p"), "p"), "x");
  // One digit short, one too many, and the right length with a character that is not hex.
  for (std::string bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"})
    EXPECT_FALSE(CookieSealer::from_hex(bad)) << bad;
}

Request with_cookie(Method method, const std::string& id) {
  Request r;
  r.method = method;
  r.headers = {{"cookie", "svc_session=" + id}};
  return r;
}

TEST(Guards, AuthUserNeedsASignedInLiveSession) {
  // A missing or expired session sends a GET to the login page with 303, while a POST gets 401. A
  // request without a cookie is treated like one with an unknown id.
  SessionStore store = make_store();
  auto user = *store.create(kAnn, 60s, t0);
  struct Case {
    Request request;
    Clock::time_point now;
    unsigned rejection;  // 0: accepted
  } cases[] = {
      {with_cookie(Method::get, user), t0, 0},
      {with_cookie(Method::post, user), t0, 0},
      {with_cookie(Method::get, user), t0 + 60s, 303},
      {with_cookie(Method::post, user), t0 + 60s, 401},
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
    // optional_auth() takes the same requests but does not reject: it leaves the user empty where
    // auth_user() returns an error.
    EXPECT_EQ(optional_auth(c.request, store, c.now).user.has_value(), c.rejection == 0);
  }
}

// Three kinds of refusal are kept apart: 415 for another content type, 400 for a body that cannot
// be decoded, 403 for a token that is missing or different.
TEST(Guards, CheckedFormNeedsTheSessionsToken) {
  auto post = [](std::string type, std::string body) {
    Request r;
    r.method = Method::post;
    r.headers = {{"content-type", std::move(type)}};
    r.body = std::move(body);
    return r;
  };
  const std::string form = "application/x-www-form-urlencoded";
  // "tok2" and "to" check that a longer or shorter token sharing a prefix does not match. In the
  // "%zz" case the token is right, yet the broken escape in another field refuses the whole form.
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
