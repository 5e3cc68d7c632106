// The object store adapter on libcurl: one transfer per operation, signed by libcurl's own AWS
// Signature Version 4 support and driven without blocking (http/client.hpp).
#include "storage.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "encoding/percent.hpp"
#include "http/client.hpp"

namespace pics {
namespace {

// Provider, region and service of every signature: the region is fixed, whatever the endpoint
// is called (libcurl would otherwise take a region from the host name).
constexpr const char* kSigningScope = "aws:amz:us-east-1:s3";
// SHA-256 of no bytes: the payload hash of GET and DELETE.
constexpr std::string_view kEmptyPayloadSha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Error answers are read only far enough to find their code.
constexpr std::size_t kMaxErrorAnswerBytes = 64 * 1024;
// Counted in bytes of the input, before escaping: 200 control bytes still come out as 800
// characters.
constexpr std::size_t kMaxShownKeyBytes = 200;

// Outside text as shown in a message: quoted, control bytes escaped, long text cut.
std::string shown(std::string_view text) {
  std::string out = "'";
  // substr clamps the length, so short text is taken whole. A line feed between "a" and "b" comes
  // out as 'a\x0ab', which keeps a message on one line; bytes from 0x80 up pass unchanged.
  for (const char ch : text.substr(0, kMaxShownKeyBytes)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  out += text.size() > kMaxShownKeyBytes ? "'..." : "'";
  return out;
}

// Status 0 and an empty code, since a refused setting never reached the store.
Error settings_error(std::string message) {
  return Error{Error::Kind::settings, 0, {}, std::move(message)};
}

bool curl_ready() {
  // A static local is initialised once, even when several threads arrive together. The result is
  // kept, so a failed initialisation is reported again on later calls and not retried.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// The URL part `part`, or nothing when the URL has none.
std::optional<std::string> url_part(CURLU* url, CURLUPart part) {
  // libcurl allocates the text it hands out: it is copied into a string and then released with
  // curl_free, not free or delete.
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return std::nullopt;
  std::string text(value);
  curl_free(value);
  return text;
}

std::expected<std::string, Error> normalised_endpoint(std::string_view endpoint) {
  // c_str() below hands libcurl a C string, which ends at the first NUL; without this check the
  // rest of the endpoint would be dropped unnoticed.
  if (endpoint.find('\0') != std::string_view::npos)
    return std::unexpected(settings_error("the endpoint holds a NUL byte"));
  UrlHandle url(curl_url(), curl_url_cleanup);
  if (!url) return std::unexpected(settings_error("no memory to read the endpoint"));
  const std::string text(endpoint);
  // With no flags libcurl wants a scheme in the text: a bare host name is refused here, not
  // completed with a guess.
  if (const CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK)
    return std::unexpected(settings_error(
        fmt::format("endpoint {} is not a URL: {}", shown(endpoint), curl_url_strerror(rc))));
  // A user name or password in the endpoint would end up in messages; it is not shown either.
  if (url_part(url.get(), CURLUPART_USER) || url_part(url.get(), CURLUPART_PASSWORD))
    return std::unexpected(settings_error("the endpoint must not carry a user name or password"));
  const auto scheme = url_part(url.get(), CURLUPART_SCHEME);
  // An absent scheme is an empty optional, which compares unequal to both names and is refused
  // too.
  if (scheme != "http" && scheme != "https")
    return std::unexpected(
        settings_error(fmt::format("endpoint {} is not an http or https URL", shown(endpoint))));
  // libcurl reports "/" for a URL without a path, so that value counts as no path.
  const auto path = url_part(url.get(), CURLUPART_PATH);
  if (path && *path != "/" && !path->empty())
    return std::unexpected(settings_error(fmt::format(
        "endpoint {} has a path; the bucket must be the first path segment", shown(endpoint))));
  if (url_part(url.get(), CURLUPART_QUERY) || url_part(url.get(), CURLUPART_FRAGMENT))
    return std::unexpected(
        settings_error(fmt::format("endpoint {} has a query or fragment", shown(endpoint))));
  // libcurl puts the URL together again from its parsed parts, with the scheme in lower case and
  // "/" as the path. The slash is then stripped because object_url adds its own before the bucket.
  auto normal = url_part(url.get(), CURLUPART_URL);
  if (!normal) return std::unexpected(settings_error("no memory to read the endpoint"));
  while (!normal->empty() && normal->back() == '/') normal->pop_back();
  return *normal;
}

// Returns the complaint, or nothing when the name is good: a filled optional means refusal.
std::optional<std::string> bucket_name_problem(std::string_view name) {
  if (name.empty() || name.size() > 255)
    return fmt::format("bucket name {} must be 1 to 255 bytes long", shown(name));
  // Both pass the character check below, but as a path segment they mean "this directory" and "the
  // parent", not a bucket.
  if (name == "." || name == "..") return fmt::format("bucket name {} is not a name", shown(name));
  for (const char ch : name) {
    // "~" is unreserved in URLs but not allowed in a bucket name, hence the extra test.
    if (!encoding::is_unreserved(ch) || ch == '~')
      return fmt::format("bucket name {} may hold only letters, digits, '.', '-' and '_'",
                         shown(name));
  }
  return std::nullopt;
}

// Like bucket_name_problem, returns the complaint or nothing. The messages describe the fault
// without quoting either key.
std::optional<std::string> credentials_problem(std::string_view access_key,
                                               std::string_view secret_key) {
  if (access_key.empty()) return "the access key is empty";
  for (const char ch : access_key) {
    // The cast matters where char is signed: bytes from 0x80 up would be negative there and look
    // like control characters in comparisons.
    const auto c = static_cast<unsigned char>(ch);
    // It travels inside the signature's "Credential=<key>/<scope>," field.
    if (c <= 0x20 || c >= 0x7f || c == '/' || c == ',')
      return "the access key may hold only printable ASCII other than space, '/' and ','";
  }
  if (secret_key.empty()) return "the secret key is empty";
  if (secret_key.find('\0') != std::string_view::npos) return "the secret key holds a NUL byte";
  return std::nullopt;
}

// Gives 64 lower-case hex digits for the 32 digest bytes. EVP_Digest reports success as 1, and
// length holds the number of bytes it wrote.
std::expected<std::string, std::string> sha256_hex(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    return std::unexpected("the SHA-256 digest of the data failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // High half first: byte 0xe3 gives 14 and 3, so "e" and then "3".
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0x0f];
  }
  return hex;
}

// Where the object `key` lives, path-style. Every key byte but letters, digits, "-._~" and "/"
// is percent-encoded with upper-case hex: the form the store itself gives the path when it
// checks a signature.
std::string object_url(std::string_view endpoint, std::string_view bucket_name,
                       std::string_view key) {
  using encoding::percent_encode, encoding::Unescaped;
  // "/" stays as it is only in the key, so key "a b/c+d.jpg" ends the URL as "a%20b/c%2Bd.jpg" and
  // keeps its segments.
  return fmt::format("{}/{}/{}", endpoint, percent_encode(bucket_name, Unescaped::unreserved),
                     percent_encode(key, Unescaped::unreserved_and_slash));
}

// Redirects count as failures too: 204 passes, 301 does not.
bool is_success(long status) { return status >= 200 && status <= 299; }

// One request as an operation describes it.
struct Request {
  const char* method;  // "GET", "PUT" or "DELETE"
  std::string_view key;
  // A pointer, so that "no body" (null) differs from an empty one: a PUT of empty data still sends
  // its Content-Type.
  const std::string* body = nullptr;  // PUT only
  std::string_view content_type;      // PUT only
};

// Where a request goes and how it is signed; views into the borrowed Storage.
struct Target {
  std::string_view endpoint;
  std::string_view bucket_name;
  std::string_view access_key;
  std::string_view secret_key;
  Limits limits;
};

// What exchange hands back after a 2xx status; other statuses become an Error there.
struct Answer {
  long status = 0;
  std::string body;
  std::string content_type;
};

// Opens the failure messages, as in "PUT of 'a.jpg' to bucket ...". It reads neither key of the
// Target, so no credentials get into the text.
std::string describe(const Target& target, const Request& request) {
  const bool put = std::string_view(request.method) == "PUT";
  return fmt::format("{} of {} {} bucket '{}' at {}", request.method, shown(request.key),
                     put ? "to" : "in", target.bucket_name, target.endpoint);
}

// For failures without a status from the store; a refusing status is turned into an Error in
// exchange itself.
Error failure(Error::Kind kind, const Target& target, const Request& request,
              std::string_view what) {
  return Error{kind, 0, {}, fmt::format("{} failed: {}", describe(target, request), what)};
}

// The common path of put, get and remove: check the key, hash the body, build and sign the
// request, wait for the answer and sort the outcome into an Answer or an Error. Both parameters
// are taken by value so that they live in the coroutine's frame across the wait, but the views
// inside them still point at the caller's data, which must stay alive until this finishes.
boost::asio::awaitable<std::expected<Answer, Error>> exchange(Target target, Request request) {
  try {
    // Without a key the URL would end in "bucket/", and a DELETE would be aimed at the bucket.
    if (request.key.empty())
      co_return std::unexpected(failure(Error::Kind::argument, target, request,
                                        "an empty key would name the bucket itself"));
    std::string payload_hash(kEmptyPayloadSha256);
    // An empty body is hashed like any other and gives the same value as the constant.
    if (request.body != nullptr) {
      auto hash = sha256_hex(*request.body);
      if (!hash)
        co_return std::unexpected(failure(Error::Kind::transport, target, request, hash.error()));
      payload_hash = std::move(*hash);
    }

    http::Request exchange;
    exchange.method = request.method;
    // Keys are names: "." and ".." segments in them are sent as they are, not resolved.
    exchange.url = object_url(target.endpoint, target.bucket_name, request.key);
    // The store wants the payload's hash, and it is part of what is signed.
    exchange.headers.push_back({"x-amz-content-sha256", payload_hash});
    if (request.body != nullptr) {
      exchange.headers.push_back({"Content-Type", std::string(request.content_type)});
      exchange.body = *request.body;
    }
    exchange.auth = http::AwsSigV4{kSigningScope, std::string(target.access_key),
                                   std::string(target.secret_key)};
    // The whole request and its connection phase get the same limit, so a slow connection may use
    // up all of the time but gets none extra.
    exchange.timeout = target.limits.timeout;
    exchange.connect_timeout = target.limits.timeout;
    exchange.max_body_bytes = target.limits.max_object_bytes;
    exchange.max_error_body_bytes = kMaxErrorAnswerBytes;

    auto response = co_await http::perform(std::move(exchange));
    if (!response) {
      const http::Error& e = response.error();
      // Transport is the default; only a timeout and an oversized answer get their own kind and
      // text, and the rest keep the client's detail.
      Error::Kind kind = Error::Kind::transport;
      std::string what = e.detail;
      if (e.kind == http::Error::Kind::timeout) {
        kind = Error::Kind::timeout;
        what = fmt::format("no complete answer within {} ms", target.limits.timeout.count());
      } else if (e.kind == http::Error::Kind::too_large) {
        kind = Error::Kind::too_large;
        what = fmt::format("the object is larger than {} bytes", target.limits.max_object_bytes);
      }
      co_return std::unexpected(failure(kind, target, request, what));
    }
    Answer answer;
    answer.status = response->status;
    // A missing header leaves content_type empty, which is how get reports an object without one.
    if (auto content_type = response->header("Content-Type"))
      answer.content_type = std::string(*content_type);
    answer.body = std::move(response->body);
    if (!is_success(answer.status)) {
      // The code is taken out first because the message quotes it, as in "failed: the store
      // answered 404 NoSuchKey"; with no usable code the message ends at the status.
      Error error{Error::Kind::status, answer.status, error_code_of(answer.body), {}};
      error.message = fmt::format("{} failed: the store answered {}{}", describe(target, request),
                                  answer.status, error.code.empty() ? "" : " " + error.code);
      co_return std::unexpected(std::move(error));
    }
    co_return answer;
  } catch (const std::exception& e) {
    // Exceptions are turned into transport errors here, since callers look only at the returned
    // value.
    co_return std::unexpected(failure(Error::Kind::transport, target, request,
                                      fmt::format("internal error: {}", e.what())));
  } catch (...) {
    co_return std::unexpected(failure(Error::Kind::transport, target, request, "internal error"));
  }
}

}  // namespace

// A plain text search, not an XML parse. In "<Code>NoSuchKey</Code>" the opening tag is at 0, the
// text starts at 6 and the closing tag is at 15, giving 9 bytes.
std::string error_code_of(std::string_view answer) {
  constexpr std::string_view kOpen = "<Code>";
  constexpr std::string_view kClose = "</Code>";
  constexpr std::size_t kMaxCodeBytes = 64;
  const std::size_t open = answer.find(kOpen);
  if (open == std::string_view::npos) return {};
  const std::size_t start = open + kOpen.size();
  const std::size_t close = answer.find(kClose, start);
  // A missing end tag, an empty element or more than 64 bytes counts as no code.
  if (close == std::string_view::npos || close == start || close - start > kMaxCodeBytes) return {};
  const std::string_view code = answer.substr(start, close - start);
  // The result goes unescaped into error messages, so one byte outside the plain set discards the
  // whole code.
  for (const char ch : code) {
    const auto c = static_cast<unsigned char>(ch);
    const bool word =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.';
    if (!word) return {};
  }
  return std::string(code);
}

std::expected<Storage, Error> Storage::create(std::string_view endpoint,
                                              std::string_view bucket_name,
                                              std::string_view access_key,
                                              std::string_view secret_key, Limits limits) {
  // Must come first: the endpoint check below already uses libcurl's URL functions.
  if (!curl_ready()) return std::unexpected(settings_error("libcurl could not be initialised"));
  auto normal = normalised_endpoint(endpoint);
  if (!normal) return std::unexpected(std::move(normal.error()));
  if (auto problem = bucket_name_problem(bucket_name))
    return std::unexpected(settings_error(std::move(*problem)));
  if (auto problem = credentials_problem(access_key, secret_key))
    return std::unexpected(settings_error(std::move(*problem)));
  // libcurl takes a timeout of zero to mean no limit at all, so zero is refused along with
  // negative values.
  if (limits.timeout.count() <= 0)
    return std::unexpected(settings_error("the time limit must be positive"));
  // The default constructor is private, so outside code gets its first Storage from here, with the
  // settings already checked.
  Storage storage;
  storage.endpoint_ = std::move(*normal);
  storage.bucket_name_ = std::string(bucket_name);
  storage.access_key_ = std::string(access_key);
  storage.secret_key_ = std::string(secret_key);
  storage.limits_ = limits;
  return storage;
}

namespace {

// Space is allowed, so a type with parameters such as "text/plain; charset=utf-8" passes; a tab
// does not.
bool is_content_type(std::string_view text) {
  if (text.empty()) return false;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f) return false;  // a line break would end the header early
  }
  return true;
}

}  // namespace

// The parameters are by value because an awaitable starts running only when awaited: references to
// a caller's temporaries could be gone by then.
boost::asio::awaitable<std::expected<void, Error>> Storage::put(std::string key, std::string data,
                                                                std::string content_type) const {
  // Holds views into this Storage's strings, which is why the Storage must outlive the operation.
  const Target target{endpoint_, bucket_name_, access_key_, secret_key_, limits_};
  // Points at this coroutine's own parameters, which live until the co_return below, past the end
  // of the transfer.
  const Request request{"PUT", key, &data, content_type};
  if (!is_content_type(content_type))
    co_return std::unexpected(failure(
        Error::Kind::argument, target, request,
        fmt::format("content type {} is not non-empty printable ASCII", shown(content_type))));
  auto answer = co_await exchange(target, request);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, Error>{};
}

// The object is gathered whole in memory before this returns; one above max_object_bytes ends as a
// too_large error with no partial data.
boost::asio::awaitable<std::expected<Object, Error>> Storage::get(std::string key) const {
  const Target target{endpoint_, bucket_name_, access_key_, secret_key_, limits_};
  auto answer = co_await exchange(target, Request{"GET", key, nullptr, {}});
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Object{std::move(answer->body), std::move(answer->content_type)};
}

boost::asio::awaitable<std::expected<void, Error>> Storage::remove(std::string key) const {
  const Target target{endpoint_, bucket_name_, access_key_, secret_key_, limits_};
  // With no body, exchange signs the hash of no bytes and sends no Content-Type.
  auto answer = co_await exchange(target, Request{"DELETE", key, nullptr, {}});
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return std::expected<void, Error>{};
}

}  // namespace pics
