// Reading paste rows by column name, and the creation form.
#include "records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <exception>
#include <pqxx/pqxx>

namespace pastebox {
namespace {

// PostgreSQL type identifiers of the column types the rows use.
constexpr unsigned kOidInt8 = 20;
// Built-in types have fixed identifiers, so they can be compared without asking the server. Text
// columns may be either of these two.
constexpr unsigned kOidText = 25;
constexpr unsigned kOidVarchar = 1043;
constexpr unsigned kOidTimestamptz = 1184;

// A column read failure; becomes the pg::Error of the whole read.
struct ColumnError {
  // Not derived from std::exception, which is why `read_row` catches it in a clause of its own.
  std::string message;
};

// One column of a row, whichever client read it.
struct Column {
  // `text` points into the client's result and is valid only while that result lives; the readers
  // below copy or parse it at once. It stays empty for NULL, so `is_null` is what tells NULL from
  // an empty string.
  unsigned type_oid = 0;
  bool is_null = true;
  std::string_view text;  // the value in PostgreSQL's text form
};

Column column(const pqxx::row& row, const char* name) {
  try {
    // `at` throws for an unknown name; the handler below adds the column's name to the message.
    const pqxx::field f = row.at(name);
    Column c{f.type(), f.is_null(), {}};
    if (!c.is_null) c.text = std::string_view(f.c_str(), f.size());
    return c;
  } catch (const std::exception& e) {
    throw ColumnError{fmt::format("column '{}': {}", name, e.what())};
  }
}

Column column(const PgRow& row, const char* name) {
  const int i = PQfnumber(row.result, name);
  // PQfnumber reports an unknown name as -1, which must not reach the calls below as an index.
  if (i < 0) throw ColumnError{fmt::format("column '{}': the result has no such column", name)};
  Column c{PQftype(row.result, i), PQgetisnull(row.result, row.index, i) != 0, {}};
  if (!c.is_null)
    c.text = std::string_view(PQgetvalue(row.result, row.index, i),
                              static_cast<std::size_t>(PQgetlength(row.result, row.index, i)));
  return c;
}

void check_type(const Column& c, const char* name, std::initializer_list<unsigned> oids,
                const char* wanted) {
  if (std::find(oids.begin(), oids.end(), c.type_oid) == oids.end())
    throw ColumnError{
        fmt::format("column '{}' has type oid {}, expected {}", name, c.type_oid, wanted)};
}

void check_not_null(const Column& c, const char* name) {
  if (c.is_null) throw ColumnError{fmt::format("column '{}' is NULL", name)};
}

// The type is checked before NULL, so a column of the wrong type is noticed even in a row where it
// holds no value.
template <class Row>
std::optional<std::string> optional_text(const Row& row, const char* name) {
  const Column c = column(row, name);
  check_type(c, name, {kOidText, kOidVarchar}, "text");
  if (c.is_null) return std::nullopt;
  return std::string(c.text);
}

template <class Row>
std::string text(const Row& row, const char* name) {
  const Column c = column(row, name);
  check_not_null(c, name);
  check_type(c, name, {kOidText, kOidVarchar}, "text");
  return std::string(c.text);
}

template <class Row>
std::int64_t bigint(const Row& row, const char* name) {
  const Column c = column(row, name);
  check_not_null(c, name);
  check_type(c, name, {kOidInt8}, "bigint");
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(c.text.data(), c.text.data() + c.text.size(), value);
  // The whole text has to be consumed: "42x" stops at the "x" and is refused. A number outside 64
  // bits sets `error`.
  if (error != std::errc() || end != c.text.data() + c.text.size())
    throw ColumnError{fmt::format("column '{}': '{}' is not a bigint", name, c.text)};
  return value;
}

template <class Row>
std::optional<OffsetDateTime> optional_time(const Row& row, const char* name) {
  const Column c = column(row, name);
  check_type(c, name, {kOidTimestamptz}, "timestamp with time zone");
  if (c.is_null) return std::nullopt;
  auto parsed = parse_timestamptz(c.text);
  if (!parsed) throw ColumnError{fmt::format("column '{}': {}", name, parsed.error())};
  return *parsed;
}

// The NULL check comes first because `optional_time` returns an empty optional for NULL, and
// dereferencing that would be undefined.
template <class Row>
OffsetDateTime time(const Row& row, const char* name) {
  check_not_null(column(row, name), name);
  return *optional_time(row, name);
}

// The boundary between the throwing column readers and callers that expect a value or a pg::Error.
// Readers outside it would let ColumnError escape.
template <class F>
auto read_row(F&& read) -> std::expected<decltype(read()), pg::Error> {
  try {
    return read();
  } catch (const ColumnError& e) {
    return std::unexpected(pg::Error{e.message});
  } catch (const std::exception& e) {
    return std::unexpected(pg::Error{e.what()});
  }
}

// An empty value is absent too, since all_of is true for an empty range. Other values are kept
// untrimmed: " a " stays as it is.
std::optional<std::string> present(std::string_view value) {
  if (std::all_of(value.begin(), value.end(),
                  [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }))
    return std::nullopt;
  return std::string(value);
}

// Written once for both clients; the overloads of `column` pick the libpqxx or the libpq access by
// the row's type.
template <class Row>
std::expected<Paste, pg::Error> read_paste_from(const Row& row) {
  return read_row([&] {
    Paste p;
    p.id = text(row, "id");
    p.user_id = text(row, "user_id");
    p.title = optional_text(row, "title");
    p.content = text(row, "content");
    p.language = optional_text(row, "language");
    p.size_bytes = bigint(row, "size_bytes");
    p.created_at = time(row, "created_at");
    p.expires_at = optional_time(row, "expires_at");
    return p;
  });
}

}  // namespace

std::expected<Paste, pg::Error> read_paste(const pqxx::row& row) { return read_paste_from(row); }
std::expected<Paste, pg::Error> read_paste(const PgRow& row) { return read_paste_from(row); }

// Needs its own reader: the list statement selects neither `user_id` nor `content`, so
// `read_paste` would fail on its rows.
std::expected<PasteListRow, pg::Error> read_paste_list_row(const pqxx::row& row) {
  return read_row([&] {
    PasteListRow r;
    r.id = text(row, "id");
    r.title = optional_text(row, "title");
    r.language = optional_text(row, "language");
    r.size_bytes = bigint(row, "size_bytes");
    r.created_at = time(row, "created_at");
    r.expires_at = optional_time(row, "expires_at");
    return r;
  });
}

// Decodes each sequence to its code point, because overlong forms and surrogates show only in the
// decoded value.
bool is_valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1Fu;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0Fu;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07u;
    } else {
      // Refuses stray continuation bytes (0x80 to 0xBF), 0xC0 and 0xC1, which could only start
      // overlong forms, and 0xF5 upwards, which lie beyond U+10FFFF.
      return false;
    }
    // A sequence cut off by the end of the text is invalid; this also keeps the loop below within
    // bounds.
    if (i + len > text.size()) return false;
    for (std::size_t k = 1; k < len; ++k) {
      auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0u) != 0x80u) return false;
      // Each continuation byte adds six bits. For E2 82 AC, `cp` goes from 2 to 130 to 8364, which
      // is U+20AC.
      cp = (cp << 6) | (cc & 0x3Fu);
    }
    // E0 80 80 decodes to 0 and is overlong, ED A0 80 gives the surrogate U+D800, and F4 90 80 80
    // gives 0x110000. Two-byte forms need no test here, as the lead byte starts at 0xC2.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += len;
  }
  return true;
}

std::expected<CreateForm, std::string> read_create_form(const FormFields& fields) {
  CreateForm form;
  bool has_content = false;
  for (const auto& [key, value] : fields) {
    // Skipped before validation, so bad bytes in an unrelated field do not refuse the form.
    if (key != "title" && key != "content" && key != "language") continue;
    if (!is_valid_utf8(value) || value.find('\0') != std::string::npos)
      return std::unexpected(fmt::format("field '{}' is not valid UTF-8 text", key));
    // Measured before blank values are dropped: 200 bytes pass, while 201 spaces are refused.
    if (key != "content" && value.size() > kMaxLabelBytes)
      return std::unexpected(
          fmt::format("field '{}' is longer than {} bytes", key, kMaxLabelBytes));
    if (key == "content") {
      // A repeated title or language instead replaces the earlier one, and a blank repeat clears
      // it.
      if (has_content) return std::unexpected(std::string("field 'content' given twice"));
      has_content = true;
      form.content = value;
    } else if (key == "title") {
      form.title = present(value);
    } else {
      form.language = present(value);
    }
  }
  // Only empty content is refused; content made of blanks is accepted and kept.
  if (!has_content || form.content.empty())
    return std::unexpected(std::string("field 'content' is missing or empty"));
  return form;
}

}  // namespace pastebox
