// What one HTTP exchange sends and what it answered, as plain values: the request (method, URL,
// headers, body, credentials, TLS settings, deadline and bounds) and the response.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace http {

struct Header {
  std::string name;
  std::string value;
};

// How the server's certificate is checked and which certificate the client shows. A file and
// its in-memory PEM form are alternatives; when both are given the PEM text wins.
struct TlsSettings {
  std::string ca_file;  // trusted CAs (PEM); empty: the system's trust store
  std::string ca_pem;
  std::string client_cert_file;  // client certificate (PEM), with its key below
  std::string client_cert_pem;
  std::string client_key_file;
  std::string client_key_pem;
  // Accepts any server certificate and name. Only for tests and explicit user choice.
  bool insecure_skip_verify = false;
};

// Credentials. None sends nothing; Basic and Bearer send an Authorization header; AwsSigV4
// signs the request with AWS Signature Version 4 (`scope` as libcurl takes it:
// "provider1[:provider2[:region[:service]]]", e.g. "aws:amz:us-east-1:s3").
struct BasicAuth {
  std::string user;
  std::string password;
};
struct BearerToken {
  std::string token;
};
struct AwsSigV4 {
  std::string scope;
  std::string access_key;
  std::string secret_key;
};
using Auth = std::variant<std::monostate, BasicAuth, BearerToken, AwsSigV4>;

inline Auth basic_auth(std::string user, std::string password) {
  return BasicAuth{std::move(user), std::move(password)};
}
inline Auth bearer_token(std::string token) { return BearerToken{std::move(token)}; }

struct Request {
  std::string method = "GET";  // an HTTP token: GET, POST, PUT, PATCH, DELETE, HEAD, ...
  std::string url;             // http:// or https:// only; the path is sent as given
  std::vector<Header> headers;
  // Sent when not empty, and always (possibly empty) for POST, PUT and PATCH. No Content-Type
  // is added: give one in `headers` when there is a body.
  std::string body;
  Auth auth;
  TlsSettings tls;
  // The deadline of the whole exchange, from resolving the host to the last byte of the answer
  // (for a stream: to its end). Must be positive.
  std::chrono::milliseconds timeout{30000};
  // The deadline for the connection (TCP and TLS) alone, within `timeout`.
  std::chrono::milliseconds connect_timeout{10000};
  // A 2xx answer's body longer than this fails the exchange with Error::Kind::too_large.
  std::size_t max_body_bytes = std::size_t{16} << 20;
  // The body of an answer outside 2xx is kept up to this many bytes; the rest is read and
  // dropped (such bodies only explain the failure).
  std::size_t max_error_body_bytes = std::size_t{64} << 10;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // as received, in order (of the final answer only)
  std::string body;             // empty for a 2xx answer received as a stream

  // The value of the first header named `name` (case-insensitive), if any.
  std::optional<std::string_view> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status <= 299; }
};

}  // namespace http
