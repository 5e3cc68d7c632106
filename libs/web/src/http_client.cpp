// libcurl's easy interface, one handle per request.
#include "web/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <memory>

#include "web/http_router.hpp"

namespace web {
namespace {

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

struct Sink {
  std::string body;
  bool too_large = false;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  std::size_t n = size * count;
  if (sink->body.size() + n > kMaxProviderBodyBytes) {
    sink->too_large = true;
    return 0;
  }
  sink->body.append(data, n);
  return n;
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::expected<HttpResult, HttpFailure> perform(const std::string& url, const std::string* post_body,
                                               const std::optional<BasicAuth>& auth,
                                               std::chrono::milliseconds timeout) {
  static CurlInit init;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return std::unexpected(HttpFailure{"cannot create an HTTP handle"});
  Sink sink;
  curl_slist* headers = nullptr;
  headers = curl_slist_append(headers, "Accept: application/json");
  if (auth) {
    std::string credentials = percent_encode(auth->user) + ":" + percent_encode(auth->password);
    headers = curl_slist_append(headers, ("Authorization: Basic " + base64(credentials)).c_str());
  }
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers,
                                                                          curl_slist_free_all);
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "tarnwick-web");
  if (post_body) {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  if (sink.too_large)
    return std::unexpected(
        HttpFailure{fmt::format("{}: answer longer than {} bytes", url, kMaxProviderBodyBytes)});
  if (rc != CURLE_OK)
    return std::unexpected(HttpFailure{fmt::format("{}: {}", url, curl_easy_strerror(rc))});
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  return HttpResult{status, std::move(sink.body)};
}

}  // namespace

std::expected<HttpResult, HttpFailure> http_get(const std::string& url,
                                                std::chrono::milliseconds timeout) {
  return perform(url, nullptr, std::nullopt, timeout);
}

std::expected<HttpResult, HttpFailure> http_post_form(const std::string& url,
                                                      const FormFields& fields,
                                                      const std::optional<BasicAuth>& auth,
                                                      std::chrono::milliseconds timeout) {
  std::string body;
  for (const auto& [k, v] : fields) {
    if (!body.empty()) body += '&';
    body += percent_encode(k) + "=" + percent_encode(v);
  }
  return perform(url, &body, auth, timeout);
}

}  // namespace web
