// One libcurl easy handle per exchange, set from the Request, and the answer collected or
// streamed as it arrives; the transfer itself runs through transfer.hpp.
#include "http/client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "transfer.hpp"

namespace http {
namespace {

// Bound on the headers of one answer, all lines together.
constexpr std::size_t kMaxHeaderBytes = 256 * 1024;

bool curl_ready() {
  // A local static is initialised once even when threads arrive together, so curl_global_init runs
  // once. Its outcome is kept: after a failure, later calls return false without trying again.
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

bool is_token_char(unsigned char c) {
  // Explicit ranges keep the answer independent of the C locale, which std::isalnum would follow.
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  // all_of is true for an empty range, so emptiness needs its own test.
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return is_token_char(static_cast<unsigned char>(c));
  });
}

// A header value may not end the header line early.
bool is_header_value(std::string_view text) {
  // NUL is refused too, because header lines reach libcurl as C strings and would be cut there.
  return std::none_of(text.begin(), text.end(),
                      [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // std::tolower is undefined for negative values other than EOF, which bytes from 0x80 up would
    // be where char is signed.
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (std::tolower(x) != std::tolower(y)) return false;
  }
  return true;
}

// The URL as messages show it: no user information, query or fragment (they may hold
// credentials), control bytes escaped, long text cut.
std::string shown_url(const std::string& url) {
  std::string text = url;
  if (CURLU* parsed = curl_url()) {
    if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
      curl_url_set(parsed, CURLUPART_USER, nullptr, 0);
      curl_url_set(parsed, CURLUPART_PASSWORD, nullptr, 0);
      curl_url_set(parsed, CURLUPART_QUERY, nullptr, 0);
      curl_url_set(parsed, CURLUPART_FRAGMENT, nullptr, 0);
      char* out = nullptr;
      if (curl_url_get(parsed, CURLUPART_URL, &out, 0) == CURLUE_OK && out != nullptr) {
        text = out;
        curl_free(out);
      }
    } else {
      text = url.substr(0, url.find_first_of("?#"));
    }
    curl_url_cleanup(parsed);
  }
  constexpr std::size_t kMaxShown = 300;
  std::string out;
  // The cut counts bytes before escaping, so the result can be longer than 300: one newline
  // becomes the four characters \x0a.
  for (const char ch : std::string_view(text).substr(0, kMaxShown)) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  if (text.size() > kMaxShown) out += "...";
  return out;
}

// With these two deleters unique_ptr owns libcurl's objects, so each early co_return in exchange()
// frees them.
struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct HeaderListCleanup {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// Everything the callbacks fill while the answer arrives.
struct Reception {
  // The three pointers own nothing. What they point to lives in the coroutine frames of exchange()
  // and stream(), or is owned there, until the transfer has ended.
  CURL* handle = nullptr;
  const Request* request = nullptr;
  const ChunkHandler* on_chunk = nullptr;  // stream mode when set
  Response response;
  std::size_t header_bytes = 0;
  // A callback can stop a transfer only through its return value, which libcurl reports as a
  // general write error. These flags keep the actual reason for exchange() to read afterwards.
  bool too_large = false;
  bool headers_too_large = false;
  bool stopped_by_handler = false;
  // An exception must not unwind through libcurl's C code, so on_body() stores it here and
  // exchange() rethrows it.
  std::exception_ptr handler_failure;
};

long status_of(CURL* handle) {
  // Must be a long, because libcurl writes one through the pointer.
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Reception*>(user);
  // libcurl passes one complete header line per call, without a terminating NUL, and takes a
  // return value other than n as an order to abort.
  const std::size_t n = size * count;
  // Status lines and the headers of interim answers count as well; the total is not reset when a
  // new answer begins.
  r.header_bytes += n;
  if (r.header_bytes > kMaxHeaderBytes) {
    r.headers_too_large = true;
    return 0;
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new answer begins (after "100 Continue", say): only the final one's headers count.
    r.response.headers.clear();
    return n;
  }
  const std::size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is accepted without being stored.
  if (colon == std::string_view::npos) return n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  r.response.headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& r = *static_cast<Reception*>(user);
  const std::size_t n = size * count;
  const long status = status_of(r.handle);
  if (status < 200 || status > 299) {
    // Keeps what still fits but returns n, so that the transfer ends normally and the caller gets
    // the status. With a bound of 10, 8 bytes held and 5 arriving, 2 are kept.
    const std::size_t bound = r.request->max_error_body_bytes;
    if (r.response.body.size() < bound)
      r.response.body.append(data, std::min(n, bound - r.response.body.size()));
    return n;
  }
  if (r.on_chunk != nullptr) {
    try {
      if (!(*r.on_chunk)(std::string_view(data, n))) {
        r.stopped_by_handler = true;
        return 0;  // aborts the transfer
      }
    } catch (...) {
      r.handler_failure = std::current_exception();
      return 0;
    }
    return n;
  }
  // Tested before appending, so the body never grows past the bound; one of exactly max_body_bytes
  // passes.
  if (r.response.body.size() + n > r.request->max_body_bytes) {
    r.too_large = true;
    return 0;
  }
  r.response.body.append(data, n);
  return n;
}

std::string describe(const Request& request) {
  // Also runs for requests that request_problem() refused, so a method that is not a token, and
  // might hold line breaks, is replaced.
  return fmt::format("{} {}", is_token(request.method) ? request.method : "(bad method)",
                     shown_url(request.url));
}

Error failure(Error::Kind kind, const Request& request, std::string_view what) {
  return Error{kind, fmt::format("{} failed: {}", describe(request), what), std::string(what)};
}

// Returns the first problem found, or nullopt when the request may go to libcurl. The syntax of
// the URL is left to libcurl, whose refusal exchange() turns into the same kind of error.
std::optional<std::string> request_problem(const Request& request) {
  if (!is_token(request.method)) return "the method is not an HTTP token";
  // The URL is passed on as a C string, so a NUL would cut it and a different URL would be
  // requested.
  if (request.url.find('\0') != std::string::npos) return "the URL holds a NUL byte";
  for (const Header& header : request.headers) {
    // A refused name may hold control bytes or be very long, so shown_url() escapes and shortens
    // it for the message.
    if (!is_token(header.name))
      return fmt::format("header name '{}' is not an HTTP token", shown_url(header.name));
    if (!is_header_value(header.value))
      return fmt::format("the value of header {} holds a line break or NUL", header.name);
  }
  // libcurl takes a timeout of 0 as no limit, so zero must not get through.
  if (request.timeout.count() <= 0) return "the deadline must be positive";
  if (request.connect_timeout.count() <= 0) return "the connection deadline must be positive";
  if (const auto* bearer = std::get_if<BearerToken>(&request.auth);
      bearer != nullptr && !is_header_value(bearer->token))
    return "the bearer token holds a line break or NUL";
  return std::nullopt;
}

// Sets a blob option from PEM text held by the caller; libcurl copies it.
void set_blob(CURL* h, CURLoption option, const std::string& pem) {
  // The cast is needed because curl_blob's data pointer is not const; libcurl only reads through
  // it here.
  curl_blob blob{const_cast<char*>(pem.data()), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(h, option, &blob);
}

void set_tls(CURL* h, const TlsSettings& tls) {
  if (!tls.ca_pem.empty())
    set_blob(h, CURLOPT_CAINFO_BLOB, tls.ca_pem);
  else if (!tls.ca_file.empty())
    curl_easy_setopt(h, CURLOPT_CAINFO, tls.ca_file.c_str());
  if (!tls.client_cert_pem.empty())
    set_blob(h, CURLOPT_SSLCERT_BLOB, tls.client_cert_pem);
  else if (!tls.client_cert_file.empty())
    curl_easy_setopt(h, CURLOPT_SSLCERT, tls.client_cert_file.c_str());
  if (!tls.client_key_pem.empty())
    set_blob(h, CURLOPT_SSLKEY_BLOB, tls.client_key_pem);
  else if (!tls.client_key_file.empty())
    curl_easy_setopt(h, CURLOPT_SSLKEY, tls.client_key_file.c_str());
  curl_easy_setopt(h, CURLOPT_SSLCERTTYPE, "PEM");
  curl_easy_setopt(h, CURLOPT_SSLKEYTYPE, "PEM");
  if (tls.insecure_skip_verify) {
    // The first option covers the certificate chain, the second the host name. The L suffix
    // matters: curl_easy_setopt is variadic and expects a long.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
  }
}

bool needs_body(std::string_view method) {
  // The comparison is exact because HTTP methods are case-sensitive.
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// Does the work of perform() and stream(); a null on_chunk means that the body is collected. The
// request is taken by value so that it lives in the coroutine frame, since libcurl and the
// callbacks keep pointers into it while the coroutine is suspended.
boost::asio::awaitable<std::expected<Response, Error>> exchange(Request request,
                                                                const ChunkHandler* on_chunk,
                                                                Cancellation cancellation) {
  try {
    if (!curl_ready())
      co_return std::unexpected(
          failure(Error::Kind::transport, request, "libcurl could not be initialised"));
    if (auto problem = request_problem(request))
      co_return std::unexpected(failure(Error::Kind::argument, request, *problem));
    if (cancellation.cancelled())
      co_return std::unexpected(failure(Error::Kind::cancelled, request, "cancelled"));

    std::unique_ptr<CURL, EasyCleanup> easy(curl_easy_init());
    if (!easy)
      co_return std::unexpected(
          failure(Error::Kind::transport, request, "libcurl could not make a handle"));
    CURL* h = easy.get();

    // libcurl keeps a pointer to this list instead of copying it, so the list has to outlive the
    // transfer.
    std::unique_ptr<curl_slist, HeaderListCleanup> headers;
    bool headers_made = true;
    auto add_header = [&headers, &headers_made](const std::string& line) {
      curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
      if (grown == nullptr) {
        // curl_slist_append leaves the old list intact when it fails, so that list stays owned.
        // The flag lets exchange() test once after all headers are added.
        headers_made = false;
        return;
      }
      (void)headers.release();
      // The grown list usually has the same head as the old one. Without the release() above, this
      // reset would free the list it is about to own.
      headers.reset(grown);
    };
    bool has_content_type = false;
    for (const Header& header : request.headers) {
      has_content_type = has_content_type || equal_ignoring_case(header.name, "Content-Type");
      // "Name;" is libcurl's way to send a header with an empty value.
      add_header(header.value.empty() ? header.name + ";" : header.name + ": " + header.value);
    }
    const bool send_body = !request.body.empty() || needs_body(request.method);
    // libcurl's signer would sign these removal lines as headers that are never sent.
    if (!std::holds_alternative<AwsSigV4>(request.auth)) {
      // A name with nothing after the colon tells libcurl to leave out a header it would otherwise
      // add itself, unlike the "Name;" form above, which sends an empty one.
      if (send_body && !has_content_type) add_header("Content-Type:");  // no form type added
      add_header("Expect:");  // no "100-continue" round trip before large bodies
    }
    if (const auto* bearer = std::get_if<BearerToken>(&request.auth))
      add_header("Authorization: Bearer " + bearer->token);
    if (!headers_made)
      co_return std::unexpected(
          failure(Error::Kind::transport, request, "no memory for the request headers"));

    Reception reception;
    reception.handle = h;
    reception.request = &request;
    reception.on_chunk = on_chunk;
    // Zeroed so that it reads as empty after a failure for which libcurl wrote no text.
    std::array<char, CURL_ERROR_SIZE> error_text{};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    // Without this libcurl would shorten "/a/../b" to "/b" before sending.
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    // Shuts out libcurl's other schemes, such as file; they fail with CURLE_UNSUPPORTED_PROTOCOL,
    // which becomes an argument error below.
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its timeouts, which does not work in a program with
    // several threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    // Connecting never gets longer than the whole exchange: with a timeout of 5000 ms and the
    // default of 10000 here, it gets 5000.
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(std::min(request.connect_timeout, request.timeout).count()));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &reception);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reception);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text.data());
    set_tls(h, request.tls);

    if (const auto* basic = std::get_if<BasicAuth>(&request.auth)) {
      curl_easy_setopt(h, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(h, CURLOPT_USERNAME, basic->user.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, basic->password.c_str());
    } else if (const auto* aws = std::get_if<AwsSigV4>(&request.auth)) {
      // With this option libcurl takes the user name and password as the access key and the secret
      // key.
      curl_easy_setopt(h, CURLOPT_AWS_SIGV4, aws->scope.c_str());
      curl_easy_setopt(h, CURLOPT_USERNAME, aws->access_key.c_str());
      curl_easy_setopt(h, CURLOPT_PASSWORD, aws->secret_key.c_str());
    }

    if (request.method == "HEAD") {
      // Tells libcurl to expect no body. With HEAD set only as a custom method, it would wait for
      // the bytes that Content-Length announces.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (send_body) {
      // The explicit size lets a body with NUL bytes go out whole, where libcurl would otherwise
      // use strlen. CURLOPT_POSTFIELDS keeps the pointer without copying, so request.body must not
      // change until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
      // CURLOPT_POSTFIELDS makes the request a POST; this puts the caller's method in its place,
      // PUT for example.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    } else if (request.method == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else {
      // A bodiless DELETE, for example, runs as a GET under another name, so its answer's body is
      // still read.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }

    const CURLcode rc = co_await detail::perform_transfer(h, cancellation.state().get());
    // Comes before the tests of rc, because the abort that follows a throwing handler would
    // otherwise be reported as a transport failure.
    if (reception.handler_failure) std::rethrow_exception(reception.handler_failure);

    // Both conditions are needed: a transfer that finished just before cancel() keeps its own
    // outcome.
    if (rc == CURLE_ABORTED_BY_CALLBACK && cancellation.cancelled())
      co_return std::unexpected(failure(Error::Kind::cancelled, request, "cancelled"));
    // This flag and the two size flags are read before the general rc test, which would report
    // their aborts as transport failures.
    if (reception.stopped_by_handler)
      co_return std::unexpected(
          failure(Error::Kind::cancelled, request, "stopped by the receiver of the stream"));
    if (rc == CURLE_OPERATION_TIMEDOUT)
      co_return std::unexpected(
          failure(Error::Kind::timeout, request,
                  fmt::format("no complete answer within {} ms", request.timeout.count())));
    if (reception.too_large)
      co_return std::unexpected(failure(
          Error::Kind::too_large, request,
          fmt::format("the answer's body is larger than {} bytes", request.max_body_bytes)));
    if (reception.headers_too_large)
      co_return std::unexpected(
          failure(Error::Kind::too_large, request,
                  fmt::format("the answer's headers are larger than {} bytes", kMaxHeaderBytes)));
    if (rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL)
      co_return std::unexpected(
          failure(Error::Kind::argument, request,
                  fmt::format("the URL is not an http or https URL: {}", curl_easy_strerror(rc))));
    if (rc != CURLE_OK) {
      const std::string detail =
          error_text[0] != '\0' ? fmt::format("{}: {}", curl_easy_strerror(rc), error_text.data())
                                : std::string(curl_easy_strerror(rc));
      co_return std::unexpected(failure(Error::Kind::transport, request, detail));
    }
    // Answers such as 404 or 500 get here too, since libcurl is not told to fail on them.
    reception.response.status = status_of(h);
    co_return std::move(reception.response);
  } catch (const std::exception& e) {
    // A handler's exception that does not derive from std::exception bypasses this clause and
    // reaches the caller as well.
    if (on_chunk != nullptr) throw;  // the handler's own failure goes back to its caller
    co_return std::unexpected(
        failure(Error::Kind::transport, request, fmt::format("internal error: {}", e.what())));
  }
}

}  // namespace

Cancellation::Cancellation() : state_(std::make_shared<detail::CancellationState>()) {}

void Cancellation::cancel() const {
  // The wakers are copied under the lock and called after its release, so one that locks the same
  // mutex does not deadlock. A waker may therefore still run just after its removal from the list.
  std::vector<std::function<void()>> wakers;
  {
    const std::lock_guard lock(state_->mutex);
    state_->cancelled = true;
    for (const auto& [id, waker] : state_->wakers) wakers.push_back(waker);
  }
  for (const auto& waker : wakers) waker();
}

bool Cancellation::cancelled() const {
  const std::lock_guard lock(state_->mutex);
  return state_->cancelled;
}

// The view points into `headers` and is valid only while this Response lives unchanged. A header
// with an empty value gives an empty view, not nullopt.
std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const Header& h : headers)
    if (equal_ignoring_case(h.name, name)) return std::string_view(h.value);
  return std::nullopt;
}

boost::asio::awaitable<std::expected<Response, Error>> perform(Request request,
                                                               Cancellation cancellation) {
  co_return co_await exchange(std::move(request), nullptr, std::move(cancellation));
}

boost::asio::awaitable<std::expected<Response, Error>> stream(Request request,
                                                              ChunkHandler on_chunk,
                                                              Cancellation cancellation) {
  // The handler's address stays valid because this frame lives until exchange() has finished. An
  // empty ChunkHandler still gives a non-null pointer; calling it throws std::bad_function_call,
  // which comes back to the caller.
  co_return co_await exchange(std::move(request), &on_chunk, std::move(cancellation));
}

}  // namespace http
