// OpenID Connect client: discovery and token exchange over the platform's HTTP layer, JOSE
// through cjose, JSON through strict_json.
#include "web/oidc.hpp"

#include <cjose/cjose.h>
#include <fmt/format.h>
#include <openssl/sha.h>

#include <array>
#include <boost/url/parse.hpp>
#include <memory>
#include <strict_json/strict_json.hpp>

#include "encoding/base64.hpp"
#include "encoding/percent.hpp"
#include "web/http_router.hpp"
#include "web/provider_client.hpp"
#include "web/tokens.hpp"

namespace web {

// What discover reads from the provider; it copies the four values into the client's
// ProviderMetadata once the issuer has been compared.
struct DiscoveryDocument {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
};

// Keys stay raw JSON so that select_key can filter on "use" and "kid" and then hand the whole key,
// with its type-specific members, to cjose.
struct KeySet {
  std::vector<strict_json::Json> keys;
};

struct TokenAnswer {
  std::string id_token;
  std::string token_type;
};

// Read only when the token endpoint answers with a status other than 200.
struct TokenErrorAnswer {
  std::string error;
  std::optional<std::string> error_description;
};

// Claims as parsed, before any check. `aud` stays raw JSON because it may be one string or an
// array, which audience_has tells apart. `nonce` is optional here, yet verify_id_token refuses a
// token without it.
struct IdTokenPayload {
  std::string iss;
  std::string sub;
  strict_json::Json aud;
  std::int64_t exp = 0;
  std::optional<std::int64_t> iat;
  std::optional<std::string> nonce;
  std::optional<std::string> azp;
  std::optional<std::string> email;
  std::optional<std::string> plan;
  std::optional<std::string> stripe_customer_id;
  std::optional<std::string> display_name;
  std::optional<bool> content_expires;
};

}  // namespace web

// The Shape specialisations tie JSON member names to struct fields for parse_as. They must be
// declared before the first parse_as call on their type, and outside namespace web because the
// template belongs to strict_json.
template <>
struct strict_json::Shape<web::DiscoveryDocument> {
  using T = web::DiscoveryDocument;
  static constexpr std::string_view name = "provider metadata";
  static constexpr auto fields = std::tuple{
      field("issuer", &T::issuer), field("authorization_endpoint", &T::authorization_endpoint),
      field("token_endpoint", &T::token_endpoint), field("jwks_uri", &T::jwks_uri)};
};

template <>
struct strict_json::Shape<web::KeySet> {
  static constexpr std::string_view name = "JWK set";
  static constexpr auto fields = std::tuple{field("keys", &web::KeySet::keys)};
};

template <>
struct strict_json::Shape<web::TokenAnswer> {
  using T = web::TokenAnswer;
  static constexpr std::string_view name = "token answer";
  static constexpr auto fields =
      std::tuple{field("id_token", &T::id_token), field("token_type", &T::token_type)};
};

template <>
struct strict_json::Shape<web::TokenErrorAnswer> {
  using T = web::TokenErrorAnswer;
  static constexpr std::string_view name = "token error";
  static constexpr auto fields =
      std::tuple{field("error", &T::error), field("error_description", &T::error_description)};
};

template <>
struct strict_json::Shape<web::IdTokenPayload> {
  using T = web::IdTokenPayload;
  static constexpr std::string_view name = "ID token";
  static constexpr auto fields = std::tuple{field("iss", &T::iss),
                                            field("sub", &T::sub),
                                            field("aud", &T::aud),
                                            field("exp", &T::exp),
                                            field("iat", &T::iat),
                                            field("nonce", &T::nonce),
                                            field("azp", &T::azp),
                                            field("email", &T::email),
                                            field("plan", &T::plan),
                                            field("stripe_customer_id", &T::stripe_customer_id),
                                            field("display_name", &T::display_name),
                                            field("content_expires", &T::content_expires)};
};

namespace web {
namespace {

using JwsPtr = std::unique_ptr<cjose_jws_t, decltype(&cjose_jws_release)>;
using JwkPtr = std::unique_ptr<cjose_jwk_t, decltype(&cjose_jwk_release)>;

// Public-key signatures only. The key set publishes verification keys, which cannot serve as a
// shared secret, so a token with "HS256" or "none" ends at this list before a key is even looked
// up.
constexpr std::array kAcceptedAlgorithms = {"RS256", "RS384", "RS512", "PS256", "PS384",
                                            "PS512", "ES256", "ES384", "ES512"};

// The false is `unknown_key`: errors made here do not lead finish_sign_in to read the key set
// again.
IdTokenError token_error(std::string message) { return IdTokenError{std::move(message), false}; }

std::string cjose_message(const cjose_err& err) {
  return err.message ? std::string(err.message) : std::string("unknown error");
}

// A member of another type counts as absent, so a numeric "kid" never matches and does not throw.
std::optional<std::string> string_member(const strict_json::Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The key the token's header names; without a "kid", the set's only signing key.
std::expected<JwkPtr, IdTokenError> select_key(std::string_view jwks,
                                               const std::optional<std::string>& kid) {
  auto set = strict_json::parse_as<KeySet>(jwks);
  if (!set) return std::unexpected(token_error("provider key set: " + set.error().message()));
  // These pointers reach into `set->keys`, so `set` must stay alive and unchanged until the chosen
  // key has been dumped.
  std::vector<const strict_json::Json*> candidates;
  for (const auto& key : set->keys) {
    if (!key.is_object()) continue;
    auto use = string_member(key, "use");
    // A key without "use" stays in: the member is optional in a JWK, and only one that names
    // another use, such as "enc", is ruled out.
    if (use && *use != "sig") continue;
    // An absent "kid" compares unequal to any string, so once the token names a key, unnamed keys
    // are skipped too.
    if (kid && string_member(key, "kid") != *kid) continue;
    candidates.push_back(&key);
  }
  // The one place that sets `unknown_key`, which lets finish_sign_in fetch a newer set. It also
  // covers a token without a "kid" when the set holds no signing key.
  if (candidates.empty())
    return std::unexpected(IdTokenError{
        fmt::format("the provider's key set has no key '{}'", kid.value_or("(none named)")), true});
  // Without a name there is no ground for picking one of several keys. Reading the set again would
  // not settle that, so this is an ordinary error.
  if (!kid && candidates.size() > 1)
    return std::unexpected(token_error("the token names no key and the set has several"));
  // cjose imports a key from JSON text, hence the dump. If several keys share the wanted "kid",
  // the first in the set's order is used.
  std::string text = candidates.front()->dump();
  cjose_err err{};
  JwkPtr jwk(cjose_jwk_import(text.c_str(), text.size(), &err), cjose_jwk_release);
  if (!jwk) return std::unexpected(token_error("provider key: " + cjose_message(err)));
  return jwk;
}

// `count` receives the number of audiences, which decides whether the caller demands an authorised
// party. Array elements count whatever their type and even when repeated: ["app","app"] gives 2.
// For a value that is neither string nor array, `count` is left as it was.
bool audience_has(const strict_json::Json& aud, std::string_view client_id, std::size_t& count) {
  if (aud.is_string()) {
    count = 1;
    return aud.get_ref<const std::string&>() == client_id;
  }
  if (!aud.is_array()) return false;
  count = aud.size();
  for (const auto& a : aud)
    if (a.is_string() && a.get_ref<const std::string&>() == client_id) return true;
  return false;
}

}  // namespace

std::expected<void, OidcError> check_issuer_url(std::string_view issuer_url) {
  auto url = boost::urls::parse_absolute_uri(issuer_url);
  if (!url)
    return std::unexpected(
        OidcError{fmt::format("issuer '{}' is not an absolute URL", issuer_url)});
  if (url->scheme() != "http" && url->scheme() != "https")
    return std::unexpected(
        OidcError{fmt::format("issuer '{}' is not an http or https URL", issuer_url)});
  if (url->host().empty())
    return std::unexpected(OidcError{fmt::format("issuer '{}' has no host", issuer_url)});
  // discover appends a path to this text. After an issuer ending in "?x=1" that path would become
  // part of the query and the request would go to the wrong place.
  if (url->has_query() || url->has_fragment())
    return std::unexpected(
        OidcError{fmt::format("issuer '{}' has a query or fragment", issuer_url)});
  return {};
}

// The S256 method of PKCE: the hash is taken over the verifier's characters as sent, not over any
// bytes they encode. The 32-byte digest becomes 43 URL-safe characters, without "=" padding.
std::string pkce_challenge(std::string_view code_verifier) {
  std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
  SHA256(reinterpret_cast<const unsigned char*>(code_verifier.data()), code_verifier.size(),
         digest.data());
  return encoding::base64_encode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
      encoding::Alphabet::url_safe, encoding::Padding::unpadded);
}

// The order matters: algorithm, key and signature come first, and no claim is read until the
// signature has verified. An error carries `unknown_key` only if it comes from select_key, and is
// then worth a retry with a newer key set.
std::expected<UserClaims, IdTokenError> verify_id_token(std::string_view token,
                                                        std::string_view jwks,
                                                        const IdTokenExpectations& expect) {
  cjose_err err{};
  // `jws` owns the header, the strings read from it and the payload buffer, so it must outlive
  // them all. When the import fails, unique_ptr does not call the release function on the null
  // pointer.
  JwsPtr jws(cjose_jws_import(token.data(), token.size(), &err), cjose_jws_release);
  if (!jws) return std::unexpected(token_error("ID token: " + cjose_message(err)));
  cjose_header_t* header = cjose_jws_get_protected(jws.get());
  const char* alg = header ? cjose_header_get(header, CJOSE_HDR_ALG, &err) : nullptr;
  if (!alg) return std::unexpected(token_error("ID token header has no algorithm"));
  if (std::find_if(kAcceptedAlgorithms.begin(), kAcceptedAlgorithms.end(), [&](const char* a) {
        return std::string_view(a) == alg;
      }) == kAcceptedAlgorithms.end())
    return std::unexpected(
        token_error(fmt::format("ID token algorithm '{}' is not accepted", alg)));
  // Unlike the algorithm, a missing "kid" is no error; select_key then accepts a set with a single
  // signing key.
  const char* kid_text = cjose_header_get(header, CJOSE_HDR_KID, &err);
  std::optional<std::string> kid;
  if (kid_text) kid = kid_text;

  auto key = select_key(jwks, kid);
  if (!key) return std::unexpected(key.error());
  if (!cjose_jws_verify(jws.get(), key->get(), &err))
    return std::unexpected(token_error("ID token signature does not verify"));

  // cjose keeps ownership of this buffer: it must not be freed here, and it is gone once `jws` is
  // released.
  uint8_t* plain = nullptr;
  size_t plain_len = 0;
  if (!cjose_jws_get_plaintext(jws.get(), &plain, &plain_len, &err))
    return std::unexpected(token_error("ID token payload: " + cjose_message(err)));
  auto payload = strict_json::parse_as<IdTokenPayload>(
      std::string_view(reinterpret_cast<const char*>(plain), plain_len));
  if (!payload) return std::unexpected(token_error(payload.error().message()));
  const IdTokenPayload& p = *payload;

  if (p.iss != expect.issuer)
    return std::unexpected(
        token_error(fmt::format("ID token issuer '{}' is not '{}'", p.iss, expect.issuer)));
  std::size_t audiences = 0;
  if (!audience_has(p.aud, expect.client_id, audiences))
    return std::unexpected(token_error("ID token is not meant for this client"));
  // With several audiences the authorised party must be us; with one, a party that is
  // named must be us as well.
  if ((audiences > 1 || p.azp) && p.azp != expect.client_id)
    return std::unexpected(token_error("ID token's authorised party is not this client"));
  // The leeway moves `now`, a time of today, never the token's numbers, which may be
  // anywhere in the 64-bit range.
  auto now =
      std::chrono::duration_cast<std::chrono::seconds>(expect.now.time_since_epoch()).count();
  // With now = 1000 and a leeway of 60, an `exp` of 940 is refused and 941 still passes.
  if (p.exp <= now - expect.leeway.count())
    return std::unexpected(token_error("ID token has expired"));
  // `iat` may be absent. With the same numbers, 1060 passes and 1061 is refused.
  if (p.iat && *p.iat > now + expect.leeway.count())
    return std::unexpected(token_error("ID token is issued in the future"));
  // The nonce ties the token to the sign-in that begin_sign_in started; a valid token from another
  // sign-in fails here, as does one with no nonce.
  if (!p.nonce || !constant_time_equal(*p.nonce, expect.nonce))
    return std::unexpected(token_error("ID token nonce does not match the sign-in"));
  if (p.sub.empty()) return std::unexpected(token_error("ID token has an empty subject"));
  // Claims end up in C strings (the database client's among them), which a NUL would cut
  // short: "victim\0attacker" would act as "victim".
  for (const std::optional<std::string>& claim :
       {std::optional<std::string>(p.sub), p.email, p.plan, p.stripe_customer_id, p.display_name})
    if (claim && claim->find('\0') != std::string::npos)
      return std::unexpected(token_error("ID token has a claim with a NUL character"));

  return UserClaims{p.sub,          p.email,          p.plan, p.stripe_customer_id,
                    p.display_name, p.content_expires};
}

// The refresh clock starts at construction, so a client just made does not read its key set again
// during its first 10 seconds.
OidcClient::OidcClient(OidcConfig config, ProviderMetadata metadata, std::string jwks,
                       std::chrono::milliseconds timeout)
    : config_(std::move(config)),
      metadata_(std::move(metadata)),
      timeout_(timeout),
      jwks_(std::move(jwks)),
      jwks_fetched_(std::chrono::steady_clock::now()) {}

// A client is returned only after the issuer matched and a key set was fetched and parsed, so a
// caller never receives one half set up.
std::expected<std::shared_ptr<OidcClient>, OidcError> OidcClient::discover(
    const OidcConfig& config, std::chrono::milliseconds timeout) {
  if (auto ok = check_issuer_url(config.issuer_url); !ok) return std::unexpected(ok.error());
  // Slashes are stripped only to build the URL without a double slash. The comparison below uses
  // the configured text, so a trailing slash there must also appear in the provider's own issuer.
  std::string issuer = config.issuer_url;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  std::string url = issuer + "/.well-known/openid-configuration";
  auto answer = provider_get(url, timeout);
  if (!answer) return std::unexpected(OidcError{"discovery: " + answer.error().message});
  if (answer->status != 200)
    return std::unexpected(
        OidcError{fmt::format("discovery: {} answered status {}", url, answer->status)});
  auto doc = strict_json::parse_as<DiscoveryDocument>(answer->body);
  if (!doc)
    return std::unexpected(OidcError{fmt::format("discovery: {}: {}", url, doc.error().message())});
  if (doc->issuer != config.issuer_url)
    return std::unexpected(OidcError{fmt::format(
        "discovery: the provider calls itself '{}', not '{}'", doc->issuer, config.issuer_url)});
  ProviderMetadata metadata{doc->issuer, doc->authorization_endpoint, doc->token_endpoint,
                            doc->jwks_uri};
  // Built with an empty key set because fetch_jwks needs the client's metadata and timeout; the
  // set is filled in below.
  std::shared_ptr<OidcClient> client(new OidcClient(config, std::move(metadata), {}, timeout));
  auto jwks = client->fetch_jwks();
  if (!jwks) return std::unexpected(jwks.error());
  // No lock is needed: no other thread can hold the client yet.
  client->jwks_ = std::move(*jwks);
  return client;
}

// Returns the set without storing it or taking `jwks_lock_`, so callers can run the slow request
// unlocked and store the result themselves.
std::expected<std::string, OidcError> OidcClient::fetch_jwks() const {
  auto answer = provider_get(metadata_.jwks_uri, timeout_);
  if (!answer) return std::unexpected(OidcError{"key set: " + answer.error().message});
  if (answer->status != 200)
    return std::unexpected(OidcError{
        fmt::format("key set: {} answered status {}", metadata_.jwks_uri, answer->status)});
  // Parsed only as a check, so that a malformed answer never replaces a working set. The text
  // itself is kept, and select_key parses it at each verification.
  if (auto set = strict_json::parse_as<KeySet>(answer->body); !set)
    return std::unexpected(OidcError{"key set: " + set.error().message()});
  return std::move(answer->body);
}

// The caller must keep `pending` until the provider sends the user back. The URL carries only the
// hash of `code_verifier`; the verifier itself first leaves in finish_sign_in. That method reads
// the verifier and the nonce, while comparing `state` is left to its caller.
OidcClient::SignInStart OidcClient::begin_sign_in() const {
  PendingLogin pending{random_token(32), random_token(32), random_token(32)};
  const std::string& endpoint = metadata_.authorization_endpoint;
  // An endpoint may already have a query, in which case the parameters continue it with "&".
  std::string url = endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&");
  FormFields params = {{"response_type", "code"},
                       {"client_id", config_.client_id},
                       {"redirect_uri", config_.redirect_url},
                       {"scope", "openid email profile"},
                       {"state", pending.state},
                       {"nonce", pending.nonce},
                       {"code_challenge", pkce_challenge(pending.code_verifier)},
                       {"code_challenge_method", "S256"}};
  bool first = true;
  for (const auto& [k, v] : params) {
    if (!first) url += '&';
    first = false;
    // Values are encoded, so the spaces in the scope become %20 and a redirect URL cannot break up
    // the query. The names are fixed words that need no encoding.
    url += k + "=" + encoding::percent_encode(v, encoding::Unescaped::unreserved);
  }
  return SignInStart{std::move(url), std::move(pending)};
}

std::expected<UserClaims, OidcError> OidcClient::finish_sign_in(
    std::string_view code, const PendingLogin& pending, std::chrono::system_clock::time_point now) {
  // The provider compares `redirect_uri` with the one from the authorization request, so both must
  // come from the same configuration value. It also hashes `code_verifier` and compares the result
  // with the earlier challenge.
  FormFields fields = {{"grant_type", "authorization_code"},
                       {"code", std::string(code)},
                       {"redirect_uri", config_.redirect_url},
                       {"code_verifier", pending.code_verifier}};
  auto answer = provider_post_form(metadata_.token_endpoint, fields,
                                   BasicAuth{config_.client_id, config_.client_secret}, timeout_);
  if (!answer) return std::unexpected(OidcError{"token exchange: " + answer.error().message});
  if (answer->status != 200) {
    // A refusal need not have a readable body: if it does not parse, the message gives the status
    // alone.
    auto refusal = strict_json::parse_as<TokenErrorAnswer>(answer->body);
    return std::unexpected(
        OidcError{fmt::format("token exchange: status {}{}", answer->status,
                              refusal ? fmt::format(" ({})", refusal->error) : std::string())});
  }
  auto tokens = strict_json::parse_as<TokenAnswer>(answer->body);
  if (!tokens) return std::unexpected(OidcError{"token exchange: " + tokens.error().message()});

  IdTokenExpectations expect{metadata_.issuer, config_.client_id, pending.nonce, now};
  // The set is copied under the lock and used outside it, so verification neither blocks other
  // sign-ins nor sees the set change midway.
  std::string jwks;
  {
    std::lock_guard lock(jwks_lock_);
    jwks = jwks_;
  }
  auto claims = verify_id_token(tokens->id_token, jwks, expect);
  if (!claims && claims.error().unknown_key) {
    // The provider may have rotated its keys: read the set again, at most every 10 s.
    bool refresh = false;
    {
      // The time is stamped before the fetch and under the lock, so of several sign-ins that meet
      // an unknown key together only one fetches. A failed fetch uses up the interval too: after
      // one at 12 s, the next can start only after 22 s.
      std::lock_guard lock(jwks_lock_);
      auto since = std::chrono::steady_clock::now() - jwks_fetched_;
      if (since > std::chrono::seconds(10)) {
        refresh = true;
        jwks_fetched_ = std::chrono::steady_clock::now();
      }
    }
    if (refresh) {
      auto fresh = fetch_jwks();
      if (!fresh) return std::unexpected(fresh.error());
      {
        std::lock_guard lock(jwks_lock_);
        jwks_ = *fresh;
      }
      // The same token is tried once more, against the set just read. If that fails too, or no
      // refresh was due, the error in `claims` is what the caller gets.
      claims = verify_id_token(tokens->id_token, *fresh, expect);
    }
  }
  if (!claims) return std::unexpected(OidcError{claims.error().message});
  return std::move(*claims);
}

}  // namespace web
