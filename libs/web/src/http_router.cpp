// Routing, forms and cookies.
#include "web/http_router.hpp"

#include <fmt/format.h>

#include "encoding/percent.hpp"

namespace web {
namespace {

// Splits a path for match, which runs it on both patterns and request paths. "/a/b" gives "a" and
// "b", "/" gives one empty segment, and "/a/" gives "a" and an empty one, so a trailing slash
// matters. A path without a leading slash gives no segments. The views point into the caller's
// text.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.empty() || path.front() != '/') return out;
  path.remove_prefix(1);
  while (true) {
    auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// "{id}" is a parameter; "{}" names nothing and counts as literal text.
bool is_param(std::string_view segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// Names are compared byte for byte, so callers ask in the lower case used for stored names. The
// first match wins, and the view lasts only as long as the request's headers.
std::optional<std::string_view> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

Response Response::html(unsigned status, std::string body) {
  Response r{status, {{"content-type", "text/html; charset=utf-8"}}, std::move(body)};
  return r;
}

// nosniff keeps browsers from treating the text as another type, such as HTML.
Response Response::text(unsigned status, std::string body) {
  Response r{status,
             {{"content-type", "text/plain; charset=utf-8"}, {"x-content-type-options", "nosniff"}},
             std::move(body)};
  return r;
}

// 303 makes the browser fetch the new location with GET, even after a POST.
Response Response::redirect(std::string location) {
  Response r{303, {{"location", std::move(location)}}, {}};
  return r;
}

// Appends without replacing, so one response can carry several headers of the same name, such as
// set-cookie.
Response& Response::with_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
  return *this;
}

void PathParams::add(std::string name, std::string value) {
  values_.emplace_back(std::move(name), std::move(value));
}

// An unknown name gives a reference to one static empty string, which stays valid after the call.
// Since match refuses empty values, an empty result for a matched route means its pattern has no
// such parameter.
const std::string& PathParams::get(std::string_view name) const {
  static const std::string kEmpty;
  for (const auto& [k, v] : values_)
    if (k == name) return v;
  return kEmpty;
}

void Router::add(Method method, std::string pattern, Execution execution, Handler handler) {
  routes_.push_back(Route{method, std::move(pattern), execution, std::move(handler), {}});
}

void Router::add_async(Method method, std::string pattern, AsyncHandler handler) {
  routes_.push_back(
      Route{method, std::move(pattern), Execution::io_thread, {}, std::move(handler)});
}

std::variant<RouteMatch, unsigned> Router::match(Method method, std::string_view path) const {
  auto parts = segments(path);
  if (parts.empty()) return 404u;
  bool path_known = false;
  for (const auto& route : routes_) {
    auto pattern = segments(route.pattern);
    if (pattern.size() != parts.size()) continue;
    PathParams params;
    bool fits = true;
    for (std::size_t i = 0; i < parts.size() && fits; ++i) {
      if (is_param(pattern[i])) {
        auto value = encoding::percent_decode(parts[i], encoding::Plus::literal);
        // NUL would cut the value short wherever it becomes a C string (the database's).
        if (!value || value->empty() ||
            value->find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
          fits = false;
        } else {
          params.add(std::string(pattern[i].substr(1, pattern[i].size() - 2)), std::move(*value));
        }
      } else {
        fits = pattern[i] == parts[i];
      }
    }
    if (!fits) continue;
    path_known = true;
    Method wanted = method == Method::head ? Method::get : method;
    if (route.method == wanted) return RouteMatch{&route, std::move(params)};
  }
  return path_known ? 405u : 404u;
}

std::expected<FormFields, std::string> parse_form(std::string_view body) {
  FormFields fields;
  while (!body.empty()) {
    auto amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view() : body.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = encoding::percent_decode(pair.substr(0, eq), encoding::Plus::space);
    if (!key) return std::unexpected("form field name: " + key.error().message);
    if (key->find('\0') != std::string::npos)
      return std::unexpected("a form field name holds a NUL character");
    auto value = encoding::percent_decode(eq == std::string_view::npos ? "" : pair.substr(eq + 1),
                                          encoding::Plus::space);
    if (!value)
      return std::unexpected(fmt::format("form field '{}': {}", *key, value.error().message));
    if (value->find('\0') != std::string::npos)
      return std::unexpected(fmt::format("form field '{}' holds a NUL character", *key));
    fields.emplace_back(std::move(*key), std::move(*value));
  }
  return fields;
}

// Returns the first of duplicate fields. An empty value differs from nothing, which means the
// field was not sent.
std::optional<std::string_view> form_value(const FormFields& fields, std::string_view name) {
  for (const auto& [k, v] : fields)
    if (k == name) return std::string_view(v);
  return std::nullopt;
}

// Searches every cookie header and returns a copy of the first match. Items without "=" are
// skipped.
std::optional<std::string> cookie_value(const Request& request, std::string_view name) {
  for (const auto& [k, v] : request.headers) {
    if (k != "cookie") continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view item = trim(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      auto eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(item.substr(0, eq)) == name) {
        // Only the first "=" separates name from value, so a value may contain more of them; one
        // pair of surrounding quotes is dropped.
        std::string_view value = trim(item.substr(eq + 1));
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
          value = value.substr(1, value.size() - 2);
        return std::string(value);
      }
    }
  }
  return std::nullopt;
}

// Name and value go in unescaped, so they must hold no semicolon or control characters; base64url
// text qualifies.
std::string set_cookie(std::string_view name, std::string_view value,
                       const CookieOptions& options) {
  std::string out = fmt::format("{}={}; Path=/; HttpOnly; SameSite=Lax", name, value);
  // Zero is written out and makes the browser delete the cookie; a negative age omits the
  // attribute, leaving a cookie that lasts for the browser session.
  if (options.max_age >= 0) out += fmt::format("; Max-Age={}", options.max_age);
  if (options.secure) out += "; Secure";
  return out;
}

}  // namespace web
