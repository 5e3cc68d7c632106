// Requests and responses as the handlers see them, routing with path parameters, URL-encoded
// forms and cookies. Nothing here touches the network: the server (http_server) fills a
// Request from the wire and writes the Response back.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace web {

enum class Method { get, head, post, delete_, other };

using Headers = std::vector<std::pair<std::string, std::string>>;

// Fields of a decoded URL-encoded form, in the order sent.
using FormFields = std::vector<std::pair<std::string, std::string>>;

struct Request {
  Method method = Method::get;
  std::string path;   // percent-encoded, as sent, without the query
  std::string query;  // after '?', percent-encoded
  Headers headers;    // names in lower case
  std::string body;

  // The first header with this (lower-case) name.
  std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;

  static Response html(unsigned status, std::string body);
  static Response text(unsigned status, std::string body);
  // 303 See Other to `location` (a path of ours or the provider's address).
  static Response redirect(std::string location);

  Response& with_header(std::string name, std::string value);
};

// Values taken from the path by "{name}" segments, percent-decoded.
class PathParams {
 public:
  void add(std::string name, std::string value);
  // The value of `name`; empty when the route has no such parameter.
  const std::string& get(std::string_view name) const;

 private:
  std::vector<std::pair<std::string, std::string>> values_;
};

// Where a handler runs: on the I/O thread that read the request (for answers that never
// block), on a worker thread (database work), or on a provider thread (calls to the identity
// provider, so that a slow provider never holds up the threads that serve database work).
enum class Execution { io_thread, worker, provider };

using Handler = std::function<Response(const Request&, const PathParams&)>;
// A handler that waits without blocking (for I/O on the event loop); it runs on the I/O thread
// that read the request. The request and parameters outlive the handler's coroutine.
using AsyncHandler =
    std::function<boost::asio::awaitable<Response>(const Request&, const PathParams&)>;

struct Route {
  Method method;
  std::string pattern;  // "/p/{id}/raw": literal segments and whole-segment parameters
  Execution execution;
  Handler handler;              // empty for an asynchronous route
  AsyncHandler async_handler;   // set only for an asynchronous route
};

struct RouteMatch {
  const Route* route = nullptr;
  PathParams params;
};

class Router {
 public:
  void add(Method method, std::string pattern, Execution execution, Handler handler);
  void add_async(Method method, std::string pattern, AsyncHandler handler);

  // The route for this method and path, or the status to answer: 404 when no pattern fits
  // the path, 405 when one fits but not for this method. A HEAD request matches GET routes.
  // A parameter fits only a non-empty segment whose decoded value holds no '/' and no NUL.
  std::variant<RouteMatch, unsigned> match(Method method, std::string_view path) const;

 private:
  std::vector<Route> routes_;
};

// Decodes an application/x-www-form-urlencoded body or query. Fields without '=' have an
// empty value. A NUL character in a name or value is an error.
std::expected<FormFields, std::string> parse_form(std::string_view body);

// The first value of `name` in the form, if any.
std::optional<std::string_view> form_value(const FormFields& fields, std::string_view name);

// The value of cookie `name` from the request's Cookie headers.
std::optional<std::string> cookie_value(const Request& request, std::string_view name);

struct CookieOptions {
  bool secure = false;  // only over HTTPS
  long max_age = -1;    // seconds; negative: a browser-session cookie; 0: delete
};

// A Set-Cookie value: HttpOnly, SameSite=Lax, Path=/, and Secure when asked.
std::string set_cookie(std::string_view name, std::string_view value, const CookieOptions& options);

}  // namespace web
