// Percent-encoding of URL parts (RFC 3986 section 2.1) and its decoding: query names and
// values, path segments, userinfo, form fields. Pure functions, thread-safe.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "encoding/error.hpp"

namespace encoding {

// The bytes percent_encode writes as they are. Every other byte becomes "%XX" with
// upper-case hex digits; bytes of 0x80 and above are always escaped.
enum class Unescaped {
  // RFC 3986's unreserved characters: A-Z a-z 0-9 - . _ ~. Safe in any part of a URL: a
  // path segment, a query name or value, a user or password in userinfo, a form field (a
  // space becomes "%20", never '+').
  unreserved,
  // The unreserved characters and '/': a path of several segments, such as an object key
  // whose slashes separate segments.
  unreserved_and_slash,
};

std::string percent_encode(std::string_view text, Unescaped unescaped);

// One of RFC 3986's unreserved characters: A-Z a-z 0-9 - . _ ~ (ASCII only).
constexpr bool is_unreserved(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// What a '+' means to percent_decode.
enum class Plus {
  literal,  // itself: a path segment
  space,    // a space: an application/x-www-form-urlencoded name or value
};

// Every "%XX" (hex digits of either case) becomes its byte; every other byte stays as it is,
// but '+' as `plus` says. A '%' that is not followed by two hex digits is an error ("truncated
// escape at offset N" when the text ends first, else "bad escape at offset N"; N is the
// offset of the '%'). The result may hold any byte, NUL included: callers that need text
// check it.
std::expected<std::string, Error> percent_decode(std::string_view text, Plus plus);

}  // namespace encoding
