/*
 * Reads colon listings in layers: the text is cut into lines, each non-empty line into fields at
 * its colons, and the parsers pick fields by number. The pieces are views into the caller's text
 * until a parser copies them into a Key or Signature. A malformed number or date becomes zero or
 * absent instead of an error, and the parser then decides whether the record is still usable. No
 * state outlives a call.
 */
#include "gpg_listing.hpp"

#include <charconv>
#include <cstdint>

#include "utf8.hpp"

namespace keyward::detail {
namespace {

// Field numbers (from 0) of a colon record.
enum Field : std::size_t {
  kRecordType = 0,
  kValidity = 1,
  kKeyLength = 2,
  kAlgorithm = 3,
  kKeyId = 4,
  kCreated = 5,
  kExpires = 6,
  kUserId = 9,  // also the fingerprint of "fpr" records
  kSigClass = 10,
};

// Empty fields are kept so that positions match the Field numbers: "pub:f::1" gives "pub", "f",
// "", "1". The result has at least one element even for an empty line, which is why callers may
// read fields[kRecordType] unchecked.
std::vector<std::string_view> split_fields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t colon = line.find(':');
    fields.push_back(line.substr(0, colon));
    if (colon == std::string_view::npos) break;
    line.remove_prefix(colon + 1);
  }
  return fields;
}

// A record may end before the wanted field; that reads the same as an empty field, so callers need
// no length checks.
std::string_view field(const std::vector<std::string_view>& fields, std::size_t index) {
  return index < fields.size() ? fields[index] : std::string_view();
}

// Calls visit(line) for every line of the text, without its line end.
template <typename Visit>
void for_each_line(std::string_view text, Visit visit) {
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack a newline. Then end is npos, and end + 1 would wrap to 0, remove
    // nothing and loop forever, so the whole rest is removed instead.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    visit(line);
  }
}

// Calls visit(fields) for every record of the listing.
template <typename Visit>
void for_each_record(std::string_view listing, Visit visit) {
  for_each_line(listing, [&](std::string_view line) {
    if (!line.empty()) visit(split_fields(line));
  });
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
  Number value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the whole text: "12a", " 12", "+12" and an empty field give nullopt, and
  // so does a value too large for Number.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

KeyValidity validity_of(std::string_view letters) {
  // Only the first letter counts. An empty field is read as '-', because front() on an empty view
  // is undefined, and so ends as Unknown.
  switch (letters.empty() ? '-' : letters.front()) {
    case 'q':
      return KeyValidity::Undefined;
    case 'n':
      return KeyValidity::Never;
    case 'm':
      return KeyValidity::Marginal;
    case 'f':
      return KeyValidity::Full;
    case 'u':
      return KeyValidity::Ultimate;
    case 'e':
      return KeyValidity::Expired;
    case 'r':
      return KeyValidity::Revoked;
    default:
      return KeyValidity::Unknown;  // "o" (new), "-", "i" (invalid), "d", ...
  }
}

// OpenPGP public-key algorithm numbers (RFC 4880, RFC 6637, and EdDSA's 22).
std::string algorithm_name(std::string_view number) {
  const auto id = parse_number<unsigned>(number);
  // An unreadable number becomes 0, which matches no case, so the default keeps the field's own
  // text: "99" gives "algorithm 99".
  switch (id.value_or(0)) {
    case 1:
    case 2:
    case 3:
      return "RSA";
    case 16:
    case 20:
      return "ElGamal";
    case 17:
      return "DSA";
    case 18:
      return "ECDH";
    case 19:
      return "ECDSA";
    case 22:
      return "EdDSA";
    default:
      return "algorithm " + std::string(number);
  }
}

// 40 hexadecimal digits are the 20 bytes of a version 4 fingerprint; either letter case is
// accepted.
bool is_fingerprint(std::string_view text) {
  if (text.size() != 40) return false;
  for (const char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

std::optional<CalendarDate> parse_listing_date(std::string_view text) {
  using namespace std::chrono;
  // A 'T' at index 8 tells the two forms apart, since a count of seconds holds no letters. The
  // size test must come first to keep the index in range.
  if (text.size() >= 9 && text[8] == 'T') {  // yyyymmddThhmmss
    const auto y = parse_number<int>(text.substr(0, 4));
    const auto m = parse_number<unsigned>(text.substr(4, 2));
    const auto d = parse_number<unsigned>(text.substr(6, 2));
    if (!y || !m || !d) return std::nullopt;
    const year_month_day date{year(*y), month(*m), day(*d)};
    // ok() rejects days the calendar lacks: "20230229T000000" is absent, while "20240229T000000"
    // gives 29 February 2024. The time after the 'T' is not looked at.
    return date.ok() ? std::optional(date) : std::nullopt;
  }
  // Seconds since the epoch, up to the end of the year 9999.
  const auto seconds_since_epoch = parse_number<std::int64_t>(text);
  if (!seconds_since_epoch || *seconds_since_epoch < 0 || *seconds_since_epoch > 253402300799) {
    return std::nullopt;
  }
  // Rounds down to the UTC day: 86399 is still 1 January 1970, 86400 is the 2nd.
  return year_month_day(floor<days>(sys_seconds(seconds(*seconds_since_epoch))));
}

// Works on bytes and converts to UTF-8 only at the end, because one character can span several
// escapes: "\xc3\xa9" is two bytes but one letter. It must run after the split into fields, since
// "\x3a" decodes to a colon (3 * 16 + 10 = 58).
std::string unescape_field(std::string_view field_text) {
  const auto hex_value = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string bytes;
  bytes.reserve(field_text.size());
  for (std::size_t i = 0; i < field_text.size(); ++i) {
    const char c = field_text[i];
    // A backslash at the very end has nothing to escape and is kept.
    if (c != '\\' || i + 1 == field_text.size()) {
      bytes += c;
      continue;
    }
    const char next = field_text[i + 1];
    // i + 3 must be a valid index for both digits to exist. A malformed "\x" falls through to the
    // switch, whose default keeps the backslash.
    if (next == 'x' && i + 3 < field_text.size() && hex_value(field_text[i + 2]) >= 0 &&
        hex_value(field_text[i + 3]) >= 0) {
      bytes += static_cast<char>(hex_value(field_text[i + 2]) * 16 + hex_value(field_text[i + 3]));
      i += 3;
      continue;
    }
    char plain = 0;
    switch (next) {
      case 'n':
        plain = '\n';
        break;
      case 'r':
        plain = '\r';
        break;
      case 'f':
        plain = '\f';
        break;
      case 'v':
        plain = '\v';
        break;
      case 'b':
        plain = '\b';
        break;
      case '0':
        plain = '\0';
        break;
      case '\\':
        plain = '\\';
        break;
      default:  // not an escape GnuPG writes: keep the text as it is
        bytes += c;
        // Continues the for loop, skipping the ++i below, so the character after the backslash is
        // handled on its own in the next round.
        continue;
    }
    bytes += plain;
    ++i;
  }
  return utf8_lossy(bytes);
}

// Works as a small state machine: "pub" opens a key, later records fill it in, and the next "pub"
// or the end of the text closes it through finish.
std::vector<Key> parse_key_listing(std::string_view listing) {
  std::vector<Key> keys;
  Key current;
  bool in_key = false;     // a "pub" record has been read
  bool in_subkey = false;  // ... and then a "sub" record: its "fpr" is the subkey's
  const auto finish = [&] {
    // The one gate into the result. A missing or unreadable key length was stored as 0 bits, so
    // such a key is dropped here.
    if (in_key && is_fingerprint(current.fingerprint) && current.key_type.bits > 0) {
      keys.push_back(std::move(current));
    }
    // The moved-from key has unspecified contents, and a rejected one still holds old values; both
    // must be cleared because the branches below test for empty fields.
    current = Key{};
    in_key = false;
  };
  for_each_record(listing, [&](const std::vector<std::string_view>& fields) {
    const std::string_view type = fields[kRecordType];
    if (type == "pub") {
      // Closes the previous key before its fields are overwritten.
      finish();
      in_key = true;
      in_subkey = false;
      current.validity = validity_of(field(fields, kValidity));
      current.key_type.bits = parse_number<std::uint32_t>(field(fields, kKeyLength)).value_or(0);
      current.key_type.algorithm = algorithm_name(field(fields, kAlgorithm));
      current.created = parse_listing_date(field(fields, kCreated));
      current.expires = parse_listing_date(field(fields, kExpires));
    } else if (!in_key) {
      return;
    } else if (type == "sub") {
      in_subkey = true;
    } else if (type == "fpr" && !in_subkey && current.fingerprint.empty()) {
      current.fingerprint = std::string(field(fields, kUserId));
    } else if (type == "uid" && current.uid.empty()) {
      current.uid = unescape_field(field(fields, kUserId));
    }
  });
  // No "pub" follows the last key, so without this call it would be lost.
  finish();
  return keys;
}

std::vector<Signature> parse_signature_listing(std::string_view listing) {
  std::vector<Signature> signatures;
  for_each_record(listing, [&](const std::vector<std::string_view>& fields) {
    const std::string_view type = fields[kRecordType];
    // Other records are skipped, so the result is one flat list that does not tell which key or
    // user ID was signed.
    if (type != "sig" && type != "rev") return;
    if (field(fields, kKeyId).empty()) return;
    signatures.push_back(Signature{
        .keyid = std::string(field(fields, kKeyId)),
        .uid = unescape_field(field(fields, kUserId)),
        .created = parse_listing_date(field(fields, kCreated)),
        .expires = parse_listing_date(field(fields, kExpires)),
        .sig_class = std::string(field(fields, kSigClass)),
    });
  });
  return signatures;
}

bool status_reports_missing_key(std::string_view text) {
  constexpr std::string_view kPrefix = "[GNUPG:] ERROR keylist.getkey ";
  constexpr unsigned kNoPublicKey = 9;  // GPG_ERR_NO_PUBKEY; the high bits name the error source
  bool missing = false;
  for_each_line(text, [&](std::string_view line) {
    if (!line.starts_with(kPrefix)) return;
    const auto code = parse_number<unsigned>(line.substr(kPrefix.size()));
    // Keeps the low 16 bits: 33554441 is 2 * 2^24 + 9 and gives 9. One matching line is enough,
    // and later lines never reset the flag.
    if (code && (*code & 0xFFFFu) == kNoPublicKey) missing = true;
  });
  return missing;
}

std::string without_status_lines(std::string_view text) {
  std::string kept;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Unlike for_each_line, this keeps the line end in the piece, so the remaining text is
    // unchanged byte for byte, including a last line without a newline.
    const std::string_view line =
        text.substr(0, end == std::string_view::npos ? text.size() : end + 1);
    text.remove_prefix(line.size());
    if (!line.starts_with("[GNUPG:] ")) kept.append(line);
  }
  return kept;
}

}  // namespace keyward::detail
