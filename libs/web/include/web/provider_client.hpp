// The blocking HTTP client the sign-in uses to reach the identity provider: the platform's HTTP
// layer (libs/http), run to the end on the calling thread. Every request has a deadline; bodies
// are bounded; only http and https are spoken; redirects are not followed.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "web/http_router.hpp"

namespace web {

struct HttpResult {
  long status = 0;
  std::string body;
};

struct HttpFailure {
  std::string message;  // names the URL and what went wrong; never a credential
};

struct BasicAuth {
  std::string user;
  std::string password;
};

inline constexpr std::size_t kMaxProviderBodyBytes = 1u << 20;

std::expected<HttpResult, HttpFailure> provider_get(const std::string& url,
                                                    std::chrono::milliseconds timeout);

// POSTs `fields` URL-encoded. With `auth`, sends HTTP Basic credentials, each part
// form-encoded first as OAuth 2.0 asks for client credentials.
std::expected<HttpResult, HttpFailure> provider_post_form(const std::string& url,
                                                          const FormFields& fields,
                                                          const std::optional<BasicAuth>& auth,
                                                          std::chrono::milliseconds timeout);

}  // namespace web
