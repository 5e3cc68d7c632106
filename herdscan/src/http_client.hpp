// The one blocking HTTP client of a run, and the live fetch of a candidate URL.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace herdscan {

struct BodyDigest;

struct HttpError {
  enum class Kind {
    request,  // no response arrived: bad address, connection, TLS, time limit
    body,     // the response head arrived but its body could not be read
  };
  Kind kind = Kind::request;
  std::string description;  // names the URL and what went wrong
};

struct HttpResponse {
  long status = 0;
  std::string body;  // raw bytes
};

inline constexpr std::chrono::milliseconds kDefaultTimeout{15000};
// Bodies are refused past this size (downloaded bytes; a gzip record's decoded bytes too).
inline constexpr std::size_t kMaxBodyBytes = 256u << 20;
// The answers of the index servers are read whole: real ones are a few hundred kilobytes
// (500 or 1000 captures), so a far smaller bound applies to them.
inline constexpr std::size_t kMaxIndexAnswerBytes = 8u << 20;

struct RequestOptions {
  // Replaces the client's default time limit for this request (the whole exchange).
  std::optional<std::chrono::milliseconds> timeout;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body of a response outside 200..299 is not downloaded.
  bool body_only_on_success = false;
  // When set, the body is handed over here piece by piece as it arrives (HttpResponse::body
  // stays empty), so that it is never held whole. kMaxBodyBytes still bounds its size.
  std::function<void(std::string_view)> on_body;
  // Longer bodies fail the request (HttpError::Kind::body).
  std::size_t max_body_bytes = kMaxBodyBytes;
};

// The User-Agent value every request carries.
std::string user_agent_for(std::string_view contact_address);

// Sends GET requests one at a time with a fixed User-Agent and default time limit. Follows
// redirects (http and https only; other schemes are refused, including in a redirect). Not
// thread-safe; movable, not copyable. Bodies over kMaxBodyBytes are refused.
class HttpClient {
 public:
  static std::expected<HttpClient, HttpError> create(std::string user_agent,
                                                     std::chrono::milliseconds default_timeout);
  HttpClient(HttpClient&&) noexcept;
  HttpClient& operator=(HttpClient&&) noexcept;
  ~HttpClient();

  std::expected<HttpResponse, HttpError> get(std::string_view url,
                                             const RequestOptions& options = {});

  const std::string& user_agent() const;

 private:
  struct Impl;
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the run's client: User-Agent from the contact address, 15-second default limit.
std::expected<HttpClient, HttpError> build_client(std::string_view contact_address);

// The candidate URL fetched directly: its body as text when the answer has a success status,
// nothing on any failure. Prints nothing.
std::optional<std::string> fetch_live(HttpClient& client, std::string_view url);

// A GET whose body, when the status is a success, is read as text (body_text) and digested
// while it downloads; nothing on any failure. options.on_body and body_only_on_success are set
// here.
std::optional<BodyDigest> digest_text_body(HttpClient& client, std::string_view url,
                                           RequestOptions options);

// As fetch_live, but the body is digested while it downloads instead of returned.
std::optional<BodyDigest> digest_live(HttpClient& client, std::string_view url);

// A success status: 200 to 299.
constexpr bool is_success(long status) { return status >= 200 && status <= 299; }

// The body as text: UTF-8, invalid sequences replaced. Used wherever a body is read as text.
std::string body_text(const HttpResponse& response);

}  // namespace herdscan
