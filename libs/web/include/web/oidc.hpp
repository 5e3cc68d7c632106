// OpenID Connect sign-in: discovery, the authorization code flow with state, nonce and PKCE,
// the token exchange, and ID-token verification against the provider's published keys.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "web/session_store.hpp"

namespace web {

// A sign-in that went to the provider and has not come back yet.
struct PendingLogin {
  std::string state;
  std::string nonce;
  std::string code_verifier;
};

// The sign-in settings. The client secret is never logged or put in an error message.
struct OidcConfig {
  std::string issuer_url;
  std::string client_id;
  std::string client_secret;
  std::string redirect_url;  // where the provider sends the browser back after sign-in
};

struct OidcError {
  std::string message;
};

// An issuer must be an absolute http or https URL with a host and no query or fragment.
std::expected<void, OidcError> check_issuer_url(std::string_view issuer_url);

struct ProviderMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::string jwks_uri;
};

// What an ID token must say to be accepted.
struct IdTokenExpectations {
  std::string issuer;
  std::string client_id;
  std::string nonce;
  std::chrono::system_clock::time_point now;
  std::chrono::seconds leeway{60};  // allowed clock difference for exp and iat
};

// Verifies a compact-serialised ID token: the signature with the key of the JWKS (`jwks`, the
// provider's key set as JSON) that its header names (RSA or EC algorithms only: "none" and
// shared-secret algorithms are refused), then issuer, audience (and the authorised party
// when there are several audiences), expiry, issue time and nonce. Returns the user's claims.
// When the token names a key the set does not have, the error's `unknown_key` is set.
struct IdTokenError {
  std::string message;
  bool unknown_key = false;
};
std::expected<UserClaims, IdTokenError> verify_id_token(std::string_view token,
                                                        std::string_view jwks,
                                                        const IdTokenExpectations& expect);

// S256 PKCE challenge of a code verifier.
std::string pkce_challenge(std::string_view code_verifier);

// The client made by discovery. Thread-safe; shared by all requests.
class OidcClient {
 public:
  // Reads the provider's metadata from "<issuer>/.well-known/openid-configuration" (its
  // issuer must equal the configured one) and its key set.
  static std::expected<std::shared_ptr<OidcClient>, OidcError> discover(
      const OidcConfig& config, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  struct SignInStart {
    std::string authorization_url;
    PendingLogin pending;  // to keep (sealed, in a cookie) until the callback
  };
  // Fresh state, nonce and PKCE verifier, and the provider address to send the browser to.
  SignInStart begin_sign_in() const;

  // Exchanges the code (with the verifier and client credentials) and verifies the ID token
  // against the pending sign-in's nonce. Blocks: call from a worker thread.
  std::expected<UserClaims, OidcError> finish_sign_in(std::string_view code,
                                                      const PendingLogin& pending,
                                                      std::chrono::system_clock::time_point now);

  const ProviderMetadata& metadata() const { return metadata_; }

 private:
  OidcClient(OidcConfig config, ProviderMetadata metadata, std::string jwks,
             std::chrono::milliseconds timeout);
  std::expected<std::string, OidcError> fetch_jwks() const;

  OidcConfig config_;
  ProviderMetadata metadata_;
  std::chrono::milliseconds timeout_;
  mutable std::mutex jwks_lock_;
  std::string jwks_;                                    // guarded by jwks_lock_
  std::chrono::steady_clock::time_point jwks_fetched_;  // guarded by jwks_lock_
};

}  // namespace web
