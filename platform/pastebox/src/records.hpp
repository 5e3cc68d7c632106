// The stored paste, the list row and the creation form, as the database and the browser give
// them.
#pragma once

#include <libpq-fe.h>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "date_time.hpp"
#include "pg/pool.hpp"
#include "web/http_router.hpp"

namespace pqxx {
class row;
}

namespace pastebox {

// One stored paste, read whole for the paste page and the raw text.
struct Paste {
  std::string id;
  std::string user_id;  // the owner's `sub`
  std::optional<std::string> title;
  std::string content;
  std::optional<std::string> language;
  std::int64_t size_bytes = 0;  // bytes of `content`
  OffsetDateTime created_at;
  std::optional<OffsetDateTime> expires_at;  // absent: never expires
};

// One row of a user's paste list: no owner and no content.
struct PasteListRow {
  std::string id;
  std::optional<std::string> title;
  std::optional<std::string> language;
  std::int64_t size_bytes = 0;
  OffsetDateTime created_at;
  std::optional<OffsetDateTime> expires_at;
};

// Reads the row's columns by name. A missing column, a column of another type (text columns
// must be text or varchar, `size_bytes` bigint, the times timestamptz) or NULL in a column
// that is not optional fails the whole read with the database client's message.
std::expected<Paste, pg::Error> read_paste(const pqxx::row& row);
// Row `index` of a libpq result, read the same way.
struct PgRow {
  const PGresult* result;
  int index;
};
std::expected<Paste, pg::Error> read_paste(const PgRow& row);
std::expected<PasteListRow, pg::Error> read_paste_list_row(const pqxx::row& row);

// The body of the creation request.
struct CreateForm {
  std::optional<std::string> title;
  std::string content;
  std::optional<std::string> language;
};

using web::FormFields;

// Longest title or language label accepted, in bytes.
inline constexpr std::size_t kMaxLabelBytes = 200;

// Takes `content` (required, may not be empty), `title` and `language` (an empty or blank
// value is absent). Other fields are ignored. Every value must be valid UTF-8 without NUL
// characters, which the database cannot store; the error names the field.
std::expected<CreateForm, std::string> read_create_form(const FormFields& fields);

// True when `text` is valid UTF-8 (no overlong forms, no surrogates).
bool is_valid_utf8(std::string_view text);

}  // namespace pastebox
