// Status answers of the API server read strictly, and their mapping to error kinds.
#include "kube/error.hpp"

#include <fmt/format.h>

#include <strict_json/strict_json.hpp>

namespace kube {
namespace {

// Status bodies are small; a larger one is not read as one.
constexpr std::size_t kMaxStatusBytes = 1u << 20;

// The fields of a Status body as read from JSON. The optional ones get their defaults in
// read_status, and `details` stays raw JSON because its content is not checked here.
struct StatusRecord {
  std::string kind;
  std::optional<std::string> status;
  std::optional<std::string> message;
  std::optional<std::string> reason;
  std::optional<int> code;
  std::optional<strict_json::Json> details;
};

// Server text as shown in our messages: control bytes escaped, long text cut.
std::string shown(std::string_view text) {
  // Counts bytes of the input, before escaping. A newline becomes the four characters \x0a, so the
  // result can be up to four times this long, plus the dots.
  constexpr std::size_t kMaxShown = 1000;
  std::string out;
  for (const char ch : text.substr(0, kMaxShown)) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the test for control
    // characters; the cast keeps UTF-8 text unescaped.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f)
      out += fmt::format("\\x{:02x}", c);
    else
      out += ch;
  }
  if (text.size() > kMaxShown) out += "...";
  return out;
}

}  // namespace
}  // namespace kube

// A specialization has to be declared in a namespace that encloses the template, so kube is closed
// above and reopened below. StatusRecord can still be named from here, although its own namespace
// is unnamed.
template <>
struct strict_json::Shape<kube::StatusRecord> {
  static constexpr std::string_view name = "Status";
  static constexpr auto fields = std::tuple{
      strict_json::field("kind", &kube::StatusRecord::kind),
      strict_json::field("status", &kube::StatusRecord::status),
      strict_json::field("message", &kube::StatusRecord::message),
      strict_json::field("reason", &kube::StatusRecord::reason),
      strict_json::field("code", &kube::StatusRecord::code),
      strict_json::field("details", &kube::StatusRecord::details),
  };
};

namespace kube {

// The switch has no default, so compilers can warn when a new kind is left out. The final return
// covers a value outside the enumeration.
std::string_view kind_name(Error::Kind kind) {
  switch (kind) {
    case Error::Kind::argument:
      return "argument";
    case Error::Kind::transport:
      return "transport";
    case Error::Kind::timeout:
      return "timeout";
    case Error::Kind::not_found:
      return "not found";
    case Error::Kind::already_exists:
      return "already exists";
    case Error::Kind::conflict:
      return "conflict";
    case Error::Kind::gone:
      return "gone";
    case Error::Kind::invalid:
      return "invalid";
    case Error::Kind::unauthorized:
      return "unauthorized";
    case Error::Kind::forbidden:
      return "forbidden";
    case Error::Kind::status:
      return "status";
    case Error::Kind::decode:
      return "decode";
    case Error::Kind::too_large:
      return "too large";
    case Error::Kind::cancelled:
      return "cancelled";
  }
  return "unknown";
}

// Also usable on JSON that has been parsed already. An object of another kind is an error, which
// stops an ordinary resource from being taken for a Status.
std::expected<Status, std::string> read_status(const nlohmann::json& object) {
  auto record = strict_json::read_as<StatusRecord>(object);
  if (!record) return std::unexpected(record.error().message());
  if (record->kind != "Status")
    return std::unexpected(fmt::format("kind is '{}', not Status", shown(record->kind)));
  Status status;
  status.status = record->status.value_or("");
  status.message = record->message.value_or("");
  status.reason = record->reason.value_or("");
  // Zero stands for "no code given"; error_from_answer relies on that to keep the HTTP code.
  status.code = record->code.value_or(0);
  // Details of any other JSON type are dropped, and the rest of the Status is still used.
  if (record->details && record->details->is_object()) status.details = *record->details;
  return status;
}

std::expected<Status, std::string> parse_status(std::string_view body) {
  auto doc = strict_json::parse(body, strict_json::Limits{kMaxStatusBytes, 32});
  if (!doc) return std::unexpected(doc.error().message());
  return read_status(*doc);
}

// The reason is tried first because it is finer than the code: 409 with "AlreadyExists" gives
// already_exists, while 409 with an empty or unfamiliar reason falls through to the switch and
// gives conflict.
Error::Kind kind_for(int code, std::string_view reason) {
  if (reason == "AlreadyExists") return Error::Kind::already_exists;
  if (reason == "Expired" || reason == "Gone") return Error::Kind::gone;
  if (reason == "NotFound") return Error::Kind::not_found;
  if (reason == "Conflict") return Error::Kind::conflict;
  if (reason == "Invalid") return Error::Kind::invalid;
  if (reason == "Unauthorized") return Error::Kind::unauthorized;
  if (reason == "Forbidden") return Error::Kind::forbidden;
  switch (code) {
    case 400:
      return Error::Kind::invalid;
    case 401:
      return Error::Kind::unauthorized;
    case 403:
      return Error::Kind::forbidden;
    case 404:
      return Error::Kind::not_found;
    case 409:
      return Error::Kind::conflict;
    case 410:
      return Error::Kind::gone;
    case 422:
      return Error::Kind::invalid;
    // The informer treats a timeout as resumable, so this choice lets a watch answered with 504
    // continue without a new list.
    case 504:
      return Error::Kind::timeout;
    default:
      return Error::Kind::status;
  }
}

// Always produces an Error, whatever the body holds. A body that is no Status, such as a proxy's
// HTML page, leaves the HTTP code to decide the kind.
Error error_from_answer(std::string_view what, long code, std::string_view body) {
  Error error;
  error.code = static_cast<int>(code);
  if (auto status = parse_status(body)) {
    // The code in the Status replaces the HTTP one for classification, while the message below
    // still prints the HTTP code.
    if (status->code != 0) error.code = status->code;
    error.reason = status->reason;
    error.status_message = status->message;
    error.details = status->details;
  }
  error.kind = kind_for(error.code, error.reason);
  // Only this message uses the escaped and shortened text; `reason` and `status_message` keep what
  // the server sent. A typical result is "create failed: the API server answered 409
  // AlreadyExists: ...".
  error.message =
      fmt::format("{} failed: the API server answered {}{}{}", what, code,
                  error.reason.empty() ? "" : " " + shown(error.reason),
                  error.status_message.empty() ? "" : ": " + shown(error.status_message));
  return error;
}

}  // namespace kube
