// The HTTP client on libcurl's easy interface: one handle per client, so connections are
// reused across the run's requests.
#include "http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>

#include "body_digest.hpp"
#include "text.hpp"

namespace herdscan {

// Runs HTTP GET requests on one reused libcurl handle and turns each outcome into a status with a
// body, or an error. get sets up the handle afresh, and during the transfer libcurl calls
// on_header and on_body, which share one Transfer with it. on_header decides whether the body is
// wanted, on_body stores it, passes it to a sink or aborts, and get then reads the flags to tell
// why a transfer stopped. The functions at the end build on get to return a page as text or as a
// digest.
struct HttpClient::Impl {
  std::string user_agent;
  std::chrono::milliseconds default_timeout;
  CURL* handle = nullptr;

  ~Impl() {
    if (handle != nullptr) curl_easy_cleanup(handle);
  }
};

namespace {

// State of one get call, written by the callbacks. A callback can only tell libcurl to stop, so
// the three flags keep the reason for get to read afterwards.
struct Transfer {
  std::string body;
  std::size_t body_bytes = 0;
  std::size_t max_body_bytes = kMaxBodyBytes;
  bool skip_body = false;
  bool too_large = false;
  bool sink_failed = false;
  const std::function<void(std::string_view)>* sink = nullptr;
  CURL* handle = nullptr;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.skip_body) return 0;  // aborts the transfer; the status is already known
  // Counts bytes whether they are stored or sent to the sink. With a limit of 10 and 8 bytes
  // received, a piece of 2 still fits, but a piece of 3 makes 11 and aborts with none of it
  // delivered.
  if (t.body_bytes + n > t.max_body_bytes) {
    t.too_large = true;
    return 0;
  }
  t.body_bytes += n;
  if (t.sink == nullptr) {
    t.body.append(data, n);
    return n;
  }
  try {  // nothing may be thrown through libcurl
    (*t.sink)(std::string_view(data, n));
  } catch (...) {
    t.sink_failed = true;
    return 0;
  }
  return n;
}

// Frees the header list on every way out of get; libcurl does not copy the list, so it has to live
// until the transfer ends. Freeing a null list does nothing.
struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
};

// Called for every header line of every response (redirects included); decides at the end
// of the final head whether the body is wanted.
struct HeadWatch {
  Transfer* transfer;
  bool body_only_on_success;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& w = *static_cast<HeadWatch*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  // The empty line ends a response head, so the status code is known by then and no body byte has
  // been delivered yet.
  if (w.body_only_on_success && (line == "\r\n" || line == "\n")) {
    long status = 0;
    curl_easy_getinfo(w.transfer->handle, CURLINFO_RESPONSE_CODE, &status);
    // Redirect heads are followed by another head; only the last one decides.
    const bool redirect = status >= 300 && status <= 399;
    // Assigned anew for each head that is not a redirect: a 302 leaves the flag alone, and a 404
    // after it sets it.
    if (!redirect) w.transfer->skip_body = !is_success(status);
  }
  return n;
}

}  // namespace

std::string user_agent_for(std::string_view contact_address) {
  return fmt::format("Herdscan/1.0 (looking for cow.txt; contact: {})", contact_address);
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defaulted here, where Impl is complete, because deleting it through the unique_ptr needs its
// destructor. A moved-from client holds no Impl, so it must not be used for requests.
HttpClient::HttpClient(HttpClient&&) noexcept = default;
HttpClient& HttpClient::operator=(HttpClient&&) noexcept = default;
HttpClient::~HttpClient() = default;

const std::string& HttpClient::user_agent() const { return impl_->user_agent; }

std::expected<HttpClient, HttpError> HttpClient::create(std::string user_agent,
                                                        std::chrono::milliseconds default_timeout) {
  // A static local is initialised once, even with several threads, so every client shares this one
  // result.
  static CURLcode global = [] { return curl_global_init(CURL_GLOBAL_DEFAULT); }();
  if (global != CURLE_OK)
    return std::unexpected(
        HttpError{HttpError::Kind::request,
                  fmt::format("libcurl initialisation failed: {}", curl_easy_strerror(global))});
  auto impl = std::make_unique<Impl>();
  impl->user_agent = std::move(user_agent);
  impl->default_timeout = default_timeout;
  impl->handle = curl_easy_init();
  // Returning here destroys impl, whose destructor skips the null handle.
  if (impl->handle == nullptr)
    return std::unexpected(
        HttpError{HttpError::Kind::request, "libcurl could not create a transfer handle"});
  return HttpClient(std::move(impl));
}

std::expected<HttpResponse, HttpError> HttpClient::get(std::string_view url,
                                                       const RequestOptions& options) {
  CURL* h = impl_->handle;
  curl_easy_reset(h);  // options of the previous request go; the connection cache stays

  const std::string url_text(url);
  Transfer transfer;
  transfer.handle = h;
  // Points into the caller's options, which outlive this call. With a sink set, the returned
  // response has an empty body.
  if (options.on_body) transfer.sink = &options.on_body;
  transfer.max_body_bytes = options.max_body_bytes;
  HeadWatch watch{&transfer, options.body_only_on_success};
  HeaderList headers;
  for (const auto& [name, value] : options.headers) {
    const std::string line = name + ": " + value;
    // libcurl copies the string, so the temporary line may go.
    headers.list = curl_slist_append(headers.list, line.c_str());
  }
  char error_buffer[CURL_ERROR_SIZE] = {};
  const auto timeout = options.timeout.value_or(impl_->default_timeout);

  curl_easy_setopt(h, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, impl_->user_agent.c_str());
  // Limits the whole transfer, body included, not just the wait for a connection.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  // Keeps libcurl from using signals for its timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Candidate URLs come from the archives: only web addresses may be requested.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &watch);
  if (headers.list != nullptr) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The buffer is local while the handle lives on, so the handle must not keep pointing at it.
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);

  // An unwanted body is no failure: a 404 whose body was refused comes back as status 404 with an
  // empty body. This has to come before the general error check, since libcurl reports the refusal
  // as a write error.
  if (rc == CURLE_WRITE_ERROR && transfer.skip_body) return HttpResponse{status, {}};
  if (rc != CURLE_OK) {
    const std::string detail = error_buffer[0] != '\0'
                                   ? fmt::format("{}: {}", curl_easy_strerror(rc), error_buffer)
                                   : std::string(curl_easy_strerror(rc));
    // The two flags are tested before the status, because a head has normally arrived in both
    // cases and the general read error would hide the real cause.
    if (transfer.sink_failed)
      return std::unexpected(
          HttpError{HttpError::Kind::body,
                    fmt::format("the response body from {} could not be taken in", url_text)});
    if (transfer.too_large)
      return std::unexpected(HttpError{
          HttpError::Kind::body,
          fmt::format("response body from {} exceeds {} bytes", url_text, options.max_body_bytes)});
    // A nonzero status means a response head arrived, so the failure came after it; with 0 the
    // request itself failed.
    if (status > 0)
      return std::unexpected(
          HttpError{HttpError::Kind::body,
                    fmt::format("error reading the response body from {}: {}", url_text, detail)});
    return std::unexpected(HttpError{HttpError::Kind::request,
                                     fmt::format("request to {} failed: {}", url_text, detail)});
  }
  return HttpResponse{status, std::move(transfer.body)};
}

std::expected<HttpClient, HttpError> build_client(std::string_view contact_address) {
  return HttpClient::create(user_agent_for(contact_address), kDefaultTimeout);
}

std::string body_text(const HttpResponse& response) { return utf8_lossy(response.body); }

// Transport errors and unsuccessful statuses both end as nothing, so callers cannot tell them
// apart.
std::optional<std::string> fetch_live(HttpClient& client, std::string_view url) {
  RequestOptions options;
  options.body_only_on_success = true;
  auto response = client.get(url, options);
  if (!response || !is_success(response->status)) return std::nullopt;
  return body_text(*response);
}

// Takes the options by value because it replaces two of their fields. The callback refers to the
// local digester, which outlives the get call that uses it.
std::optional<BodyDigest> digest_text_body(HttpClient& client, std::string_view url,
                                           RequestOptions options) {
  TextBodyDigester digester;
  options.body_only_on_success = true;
  options.on_body = [&digester](std::string_view piece) { digester.write(piece); };
  auto response = client.get(url, options);
  // A transfer that breaks off midway has already fed the digester, so its partial digest is
  // dropped here.
  if (!response || !is_success(response->status)) return std::nullopt;
  return digester.finish();
}

std::optional<BodyDigest> digest_live(HttpClient& client, std::string_view url) {
  return digest_text_body(client, url, {});
}

}  // namespace herdscan
