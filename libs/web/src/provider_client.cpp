// The provider's calls go through the platform's one HTTP layer (libs/http); each call runs its
// exchange to the end on a private I/O context of the calling thread, so it blocks that thread
// only (the sign-in routes run on threads of their own).
#include "web/provider_client.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "encoding/base64.hpp"
#include "encoding/percent.hpp"
#include "http/blocking.hpp"
#include "http/client.hpp"
#include "web/http_router.hpp"

namespace web {
namespace {

// application/x-www-form-urlencoded as the providers read it: RFC 3986's unreserved
// characters kept, a space as "%20".
std::string form_encode(std::string_view text) {
  return encoding::percent_encode(text, encoding::Unescaped::unreserved);
}

std::expected<HttpResult, HttpFailure> exchange(http::Request request) {
  const std::string url = request.url;
  request.headers.push_back({"Accept", "application/json"});
  request.headers.push_back({"User-Agent", "tarnwick-web"});
  request.connect_timeout = std::min(request.connect_timeout, request.timeout);
  request.max_body_bytes = kMaxProviderBodyBytes;
  request.max_error_body_bytes = kMaxProviderBodyBytes;

  std::expected<http::Response, http::Error> result =
      http::run_blocking(http::perform(std::move(request)));
  if (!result) {
    if (result.error().kind == http::Error::Kind::too_large)
      return std::unexpected(
          HttpFailure{fmt::format("{}: answer longer than {} bytes", url, kMaxProviderBodyBytes)});
    return std::unexpected(HttpFailure{result.error().message});
  }
  return HttpResult{result->status, std::move(result->body)};
}

}  // namespace

std::expected<HttpResult, HttpFailure> provider_get(const std::string& url,
                                                    std::chrono::milliseconds timeout) {
  http::Request request;
  request.url = url;
  request.timeout = timeout;
  return exchange(std::move(request));
}

std::expected<HttpResult, HttpFailure> provider_post_form(const std::string& url,
                                                          const FormFields& fields,
                                                          const std::optional<BasicAuth>& auth,
                                                          std::chrono::milliseconds timeout) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.timeout = timeout;
  for (const auto& [k, v] : fields) {
    if (!request.body.empty()) request.body += '&';
    request.body += form_encode(k) + "=" + form_encode(v);
  }
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  if (auth) {
    // OAuth 2.0 form-encodes each part of the client's credentials before Basic encoding them,
    // so this header is made here rather than by the HTTP layer's plain Basic credentials.
    const std::string credentials = form_encode(auth->user) + ":" + form_encode(auth->password);
    request.headers.push_back(
        {"Authorization",
         "Basic " + encoding::base64_encode(credentials, encoding::Alphabet::standard,
                                            encoding::Padding::padded)});
  }
  return exchange(std::move(request));
}

}  // namespace web
