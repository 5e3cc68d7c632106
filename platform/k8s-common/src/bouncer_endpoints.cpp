// Listener addresses and the OAuth 2.0 issuer rule.
#include "k8s/bouncer_endpoints.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <charconv>

namespace k8s {
namespace {

// Turns a listener's address and flags into an endpoint, and judges an issuer URL from its text
// alone, without any network access. For a listener, a row of the scheme table is chosen by the
// name before "://" or, without one, by the flags; the remaining text goes through port_of, and
// the row supplies the port when none is written. Problems come back as phrases for the caller to
// show, not as exceptions. The issuer check shares only the control character test with the
// listener path.
struct SchemeInfo {
  std::string_view scheme;
  std::string_view short_name;
  bool tls;
  bool websocket;
  std::uint16_t default_port;
};

// scheme_for_flags picks rows by position, so reordering them would change which scheme the flags
// select.
constexpr std::array<SchemeInfo, 4> kSchemes = {{
    {"ircs", "ircs", true, false, 6697},
    {"irc+insecure", "irc", false, false, 6667},
    {"wss", "wss", true, true, 443},
    {"ws+insecure", "ws", false, true, 80},
}};

// The match is exact and case-sensitive, so "IRCS" yields null. The pointer refers to the constant
// table and stays valid.
const SchemeInfo* scheme_info(std::string_view scheme) {
  for (const auto& s : kSchemes)
    if (s.scheme == scheme) return &s;
  return nullptr;
}

const SchemeInfo& scheme_for_flags(bool tls, bool websocket) {
  if (tls) return websocket ? kSchemes[2] : kSchemes[0];
  return websocket ? kSchemes[3] : kSchemes[1];
}

// The cast matters where char is signed: a UTF-8 byte such as 0xC3 would otherwise be negative and
// count as below 0x20.
bool has_control_character(std::string_view text) {
  return std::ranges::any_of(
      text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// 16 bytes hold an IPv6 address, the larger of the two families. The copy gives inet_pton the
// terminating zero that a string_view lacks.
bool is_ip_address(std::string_view host, int family) {
  unsigned char buffer[16];
  return inet_pton(family, std::string(host).c_str(), buffer) == 1;
}

// The port of "HOST:PORT", ":PORT" or "[V6]:PORT"; 0 when the address names none. The host
// must be empty or an IP address.
std::expected<std::uint16_t, std::string> port_of(std::string_view host_port) {
  std::string_view rest = host_port;
  std::string_view host;
  bool v6 = false;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return std::unexpected("an unclosed '[' in the host");
    host = rest.substr(1, close - 1);
    v6 = true;
    rest.remove_prefix(close + 1);
    if (!rest.empty() && rest.front() != ':') return std::unexpected("text after the IPv6 address");
  } else {
    // Splitting at the last colon leaves "::1" as the host of "::1:6697"; the colon still in it
    // reveals an IPv6 address without brackets.
    auto colon = rest.rfind(':');
    host = rest.substr(0, colon == std::string_view::npos ? rest.size() : colon);
    if (host.find(':') != std::string_view::npos)
      return std::unexpected("an IPv6 address must be written in brackets");
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon);
  }
  if (!host.empty() && !is_ip_address(host, v6 ? AF_INET6 : AF_INET))
    return std::unexpected("the host \"" + std::string(host) +
                           "\" is not an IP address (write none to listen on every address)");
  // 0 can stand for "no port" because a written 0 is refused below.
  if (rest.empty()) return 0;
  rest.remove_prefix(1);  // ':'
  // Wider than the 16-bit result, so 65536 is seen and refused instead of failing to fit. Parsing
  // must also reach the end of the text: "6697x" stops at the x and is refused, as is a bare
  // trailing colon.
  unsigned value = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (rest.empty() || ec != std::errc{} || end != rest.data() + rest.size() || value == 0 ||
      value > 65535)
    return std::unexpected("the port \"" + std::string(rest) +
                           "\" is not a number from 1 to 65535");
  return static_cast<std::uint16_t>(value);
}

}  // namespace

std::expected<ListenerEndpoint, std::string> listener_endpoint(const Listener& listener) {
  if (has_control_character(listener.address))
    return std::unexpected("the address holds a control character");
  const SchemeInfo* info = nullptr;
  std::string_view host_port = listener.address;
  if (auto sep = host_port.find("://"); sep != std::string_view::npos) {
    info = scheme_info(host_port.substr(0, sep));
    if (!info)
      return std::unexpected("unknown scheme \"" + std::string(host_port.substr(0, sep)) +
                             "\" (ircs, irc+insecure, wss or ws+insecure)");
    host_port.remove_prefix(sep + 3);
  } else {
    info = &scheme_for_flags(listener.tls, listener.websocket);
  }
  if (host_port.find_first_of("/?# ") != std::string_view::npos)
    return std::unexpected("the address must be HOST:PORT");
  auto port = port_of(host_port);
  if (!port) return std::unexpected(port.error());
  return ListenerEndpoint{std::string(info->scheme), std::string(info->short_name),
                          std::string(host_port),   *port ? *port : info->default_port,
                          info->tls,                info->websocket};
}

std::optional<std::string> oauth2_issuer_problem(std::string_view url) {
  auto sep = url.find("://");
  // Without "://" the scheme stays empty and is refused below, so sep is a real position by the
  // time it is used to cut the URL.
  std::string scheme = sep == std::string_view::npos ? "" : std::string(url.substr(0, sep));
  std::ranges::transform(scheme, scheme.begin(), [](char c) {
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  });
  if (scheme != "http" && scheme != "https") return "must be an http:// or https:// URL";
  if (has_control_character(url) || url.find(' ') != std::string_view::npos)
    return "holds a space or a control character";
  std::string_view rest = url.substr(sep + 3);
  if (rest.find_first_of("?#") != std::string_view::npos)
    return "must be the authorization server's issuer URL, which has no query or fragment";
  const auto path_start = rest.find('/');
  std::string_view path =
      path_start == std::string_view::npos ? std::string_view() : rest.substr(path_start);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Only the last segment is compared with the endpoint names: "/realms/a/token/" loses its slash
  // and yields "token", while "/token/a" yields "a". For an empty path rfind gives npos, and
  // adding 1 wraps to 0, so the result is empty.
  const std::string_view last = path.substr(path.rfind('/') + 1);
  // Endpoints an issuer URL is mistaken for; soju would look for the metadata under them.
  static constexpr std::string_view kEndpoints[] = {
      "introspect", "introspection", "token",     "authorize", "authorization",
      "userinfo",   "revoke",        "revocation", "jwks",     "jwks.json",
      "certs",      "device_authorization"};
  if (!path.empty() && (std::ranges::find(kEndpoints, last) != std::end(kEndpoints) ||
                        path.find("/.well-known/") != std::string_view::npos ||
                        path.starts_with("/.well-known")))
    return "must be the authorization server's issuer URL, not an endpoint: soju reads the "
           "endpoints from <issuer>/.well-known/oauth-authorization-server, and \"" +
           std::string(path) + "\" names an endpoint";
  return std::nullopt;
}

}  // namespace k8s
