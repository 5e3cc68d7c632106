/*
 * Runs verify_id_token on tokens signed on the spot with cjose, then checks the PKCE challenge and
 * the issuer URL rule. A token test usually takes one good payload, changes a part of it, signs it
 * and verifies it against a key set holding the suite key's public half, so a refusal can be
 * traced to that change. The current time is a fixed instant handed over in expect_, which keeps
 * the expiry cases exact. The RSA keys are made once and shared by the whole suite.
 */
#include "web/oidc.hpp"

#include <cjose/cjose.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "encoding/base64.hpp"

namespace web {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

using JwkPtr = std::unique_ptr<cjose_jwk_t, decltype(&cjose_jwk_release)>;

// A part of a compact JWS.
std::string base64url(std::string_view bytes) {
  // Compact JWS parts use the URL-safe alphabet without '='; with padding, a token could be
  // refused for its form and not for what the test changed.
  return encoding::base64_encode(bytes, encoding::Alphabet::url_safe, encoding::Padding::unpadded);
}

JwkPtr rsa_key(const char* kid) {
  static const uint8_t e[] = {0x01, 0x00, 0x01};
  JwkPtr key(cjose_jwk_create_RSA_random(2048, e, sizeof e, nullptr), cjose_jwk_release);
  cjose_jwk_set_kid(key.get(), kid, std::strlen(kid), nullptr);
  return key;
}

// The false argument leaves the private key fields out, so the set looks like one a provider would
// publish.
std::string public_set(std::initializer_list<const cjose_jwk_t*> keys) {
  json set = {{"keys", json::array()}};
  for (const auto* key : keys) {
    char* text = cjose_jwk_to_json(key, false, nullptr);
    set["keys"].push_back(json::parse(text));
    // cjose allocates this string and leaves freeing it to the caller.
    free(text);
  }
  return set.dump();
}

// Passing kid makes the header name a key other than the signing one; by default the signing key's
// own name is used.
std::string sign(const cjose_jwk_t* key, const json& payload, const char* alg = "RS256",
                 const char* kid = nullptr) {
  cjose_header_t* header = cjose_header_new(nullptr);
  cjose_header_set(header, CJOSE_HDR_ALG, alg, nullptr);
  const char* key_id = kid ? kid : cjose_jwk_get_kid(key, nullptr);
  if (key_id) cjose_header_set(header, CJOSE_HDR_KID, key_id, nullptr);
  std::string text = payload.dump();
  cjose_jws_t* jws = cjose_jws_sign(key, header, reinterpret_cast<const uint8_t*>(text.data()),
                                    text.size(), nullptr);
  cjose_header_release(header);
  EXPECT_NE(jws, nullptr);
  const char* compact = nullptr;
  cjose_jws_export(jws, &compact, nullptr);
  // The exported text belongs to the jws, so it is copied before the release below.
  std::string out = compact;
  cjose_jws_release(jws);
  return out;
}

class IdTokens : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Kept behind plain pointers because a JwkPtr with a function-pointer deleter has no default
    // constructor, and built once because generating RSA keys is slow.
    key_ = new JwkPtr(rsa_key("k1"));
    other_ = new JwkPtr(rsa_key("k1"));  // same name, different key
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
  }

  // Must stay declared before expect_, which copies it: members are initialised in declaration
  // order. t_ is the same instant in seconds.
  const std::chrono::system_clock::time_point now_{std::chrono::seconds(1'700'000'000)};
  const std::int64_t t_ = 1'700'000'000;
  IdTokenExpectations expect_{"http://127.0.0.1:18701", "pastebox", "nonce-1", now_};

  json payload() const {
    return {{"iss", "http://127.0.0.1:18701"},
            {"sub", "ann"},
            {"aud", "pastebox"},
            {"exp", t_ + 300},
            {"iat", t_ - 10},
            {"nonce", "nonce-1"},
            {"email", "ann@example.test"},
            {"plan", "pro"},
            {"display_name", "Ann"},
            {"stripe_customer_id", "cus_1"},
            {"content_expires", true}};
  }
  std::string jwks() const { return public_set({key_->get()}); }

  static JwkPtr* key_;
  static JwkPtr* other_;
};
JwkPtr* IdTokens::key_ = nullptr;
JwkPtr* IdTokens::other_ = nullptr;

TEST_F(IdTokens, AcceptsAProperTokenAndReadsTheClaims) {
  auto claims = verify_id_token(sign(key_->get(), payload()), jwks(), expect_);
  ASSERT_TRUE(claims) << claims.error().message;
  EXPECT_EQ(*claims, (UserClaims{"ann", "ann@example.test", "pro", "cus_1", "Ann", true}));

  // Leaves out iat and the optional claims, and gives the audience as a list. An expiry 30 s in
  // the past still passes here, while 61 s is refused in the next test.
  json minimal = {{"iss", expect_.issuer},
                  {"sub", "bob"},
                  {"aud", json::array({"pastebox"})},
                  {"exp", t_ - 30},
                  {"nonce", "nonce-1"}};  // within the clock leeway
  auto bare = verify_id_token(sign(key_->get(), minimal), jwks(), expect_);
  ASSERT_TRUE(bare) << bare.error().message;
  // Claims missing from the token must equal the defaults of UserClaims.
  UserClaims bob;
  bob.sub = "bob";
  EXPECT_EQ(*bare, bob);
}

TEST_F(IdTokens, RefusesTokensThatSayTheWrongThing) {
  struct Case {
    const char* what;
    json change;  // merged into the good payload; null removes a key
  } cases[] = {
      {"issuer", {{"iss", "http://evil.test"}}},
      {"audience", {{"aud", "someone-else"}}},
      {"audience list without us", {{"aud", {"a", "b"}}}},
      {"several audiences, no authorised party", {{"aud", {"pastebox", "b"}}}},
      {"several audiences, other party", {{"aud", {"pastebox", "b"}}, {"azp", "b"}}},
      // Regression: with a single audience a foreign authorised party was not looked at.
      {"one audience, other party", {{"azp", "b"}}},
      {"expired", {{"exp", 1'700'000'000 - 61}}},
      {"issued in the future", {{"iat", 1'700'000'000 + 120}}},
      {"nonce", {{"nonce", "nonce-2"}}},
      {"no nonce", {{"nonce", nullptr}}},
      {"no subject", {{"sub", nullptr}}},
      {"empty subject", {{"sub", ""}}},
      {"claim of the wrong type", {{"content_expires", "yes"}}},
      {"exp with a fraction", {{"exp", 1'700'000'300.5}}},
  };
  for (const auto& c : cases) {
    json p = payload();
    // A merge patch replaces arrays whole, so the audience lists do not mix with the original
    // value. The result is signed with the right key, which leaves the changed claim as the reason
    // for refusal.
    p.merge_patch(c.change);
    auto claims = verify_id_token(sign(key_->get(), p), jwks(), expect_);
    EXPECT_FALSE(claims) << c.what;
  }
  // The accepted counterpart: several audiences pass once azp names this client. The braced pair
  // of strings becomes a JSON array.
  json with_azp = payload();
  with_azp["aud"] = {"pastebox", "b"};
  with_azp["azp"] = "pastebox";
  EXPECT_TRUE(verify_id_token(sign(key_->get(), with_azp), jwks(), expect_));
}

// Regression: a subject "victim\u0000attacker" was accepted and, cut at the NUL by libpq,
// acted as the account "victim".
TEST_F(IdTokens, NulInAClaimIsRefused) {
  for (const char* claim : {"sub", "email", "plan", "display_name", "stripe_customer_id"}) {
    json p = payload();
    // The explicit length, 6 + 1 + 8 = 15, keeps the text after the NUL; without it the string
    // would end at "victim".
    p[claim] = std::string("victim\0attacker", 15);
    EXPECT_FALSE(verify_id_token(sign(key_->get(), p), jwks(), expect_)) << claim;
  }
}

// Regression: "exp + leeway" and "iat - leeway" overflowed for numbers near the ends of the
// 64-bit range (signed overflow: a far-future expiry read as expired).
TEST_F(IdTokens, ExpAndIatNearTheEndsOfTheRangeDoNotOverflow) {
  const auto max = std::numeric_limits<std::int64_t>::max();
  const auto min = std::numeric_limits<std::int64_t>::min();
  // The values 30 away from an end fit the type themselves but leave only 30 s of room for leeway.
  // An iat near min is merely long past and passes; an iat of max lies in the future and is
  // refused even with exp at max.
  struct Case {
    json change;
    bool accepted;
  } cases[] = {
      {{{"exp", max}}, true},
      {{{"exp", max - 30}}, true},
      {{{"exp", min}}, false},
      {{{"iat", min}}, true},
      {{{"iat", min + 30}}, true},
      {{{"iat", max}}, false},
      {{{"exp", max}, {"iat", max}}, false},
  };
  for (const auto& c : cases) {
    json p = payload();
    p.merge_patch(c.change);
    EXPECT_EQ(verify_id_token(sign(key_->get(), p), jwks(), expect_).has_value(), c.accepted)
        << c.change.dump();
  }
  json with_azp = payload();
  with_azp["azp"] = "pastebox";
  EXPECT_TRUE(verify_id_token(sign(key_->get(), with_azp), jwks(), expect_));
}

TEST_F(IdTokens, RefusesForgedSignaturesAndAlgorithms) {
  std::string good = sign(key_->get(), payload());
  auto dot = good.find('.');
  auto dot2 = good.find('.', dot + 1);

  json changed = payload();
  changed["sub"] = "mallory";
  std::string body = changed.dump();
  // Keeps the original header and signature around the new payload, so only the signature check
  // can notice the change.
  std::string tampered = good.substr(0, dot + 1) + base64url(body) + good.substr(dot2);
  EXPECT_FALSE(verify_id_token(tampered, jwks(), expect_));

  // Both keys are called "k1", so lookup by name succeeds and the signature itself has to fail.
  EXPECT_FALSE(verify_id_token(sign(other_->get(), payload()), jwks(), expect_));

  // Ends in a dot: three parts, with an empty signature.
  std::string none =
      base64url(R"({"alg":"none","kid":"k1"})") + "." + base64url(payload().dump()) + ".";
  EXPECT_FALSE(verify_id_token(none, jwks(), expect_));

  JwkPtr secret(cjose_jwk_create_oct_random(32, nullptr), cjose_jwk_release);
  // Names "k1", which is an RSA key in the set, while the token is signed with an HMAC secret.
  EXPECT_FALSE(verify_id_token(sign(secret.get(), payload(), "HS256", "k1"), jwks(), expect_));

  // The signature is genuine but the header names a key the set lacks; unknown_key reports that
  // case to the caller.
  auto unknown = verify_id_token(sign(key_->get(), payload(), "RS256", "k2"), jwks(), expect_);
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().unknown_key);

  for (const char* junk : {"", "a.b", "a.b.c", "not a token"})
    EXPECT_FALSE(verify_id_token(junk, jwks(), expect_)) << junk;
  // The token is good here and the key set is malformed, which must come back as a refusal.
  EXPECT_FALSE(verify_id_token(good, "{\"keys\": 3}", expect_));
  EXPECT_FALSE(verify_id_token(good, "not json", expect_));
}

// The S256 challenge is the unpadded base64url form of the verifier's SHA-256 digest: 32 bytes
// give 43 characters.
TEST(Pkce, ChallengeOfTheStandardsExample) {
  EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(IssuerUrl, OnlyAbsoluteHttpUrlsWithAHost) {
  for (const char* ok : {"http://127.0.0.1:18701", "https://id.example.test/realms/x"})
    EXPECT_TRUE(check_issuer_url(ok)) << ok;
  // Besides a missing scheme or host, a query or fragment is refused even on an otherwise good
  // https URL.
  for (const char* bad : {"", "127.0.0.1:18701", "ftp://id.example.test", "https://",
                          "https://id.example.test/?q=1", "https://id.example.test/#f", "/x"})
    EXPECT_FALSE(check_issuer_url(bad)) << bad;
}

}  // namespace
}  // namespace web
