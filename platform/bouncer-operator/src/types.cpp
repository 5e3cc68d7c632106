// Strict decoding of the SojuBouncer resource, its list responses and watch events.
#include "types.hpp"

namespace bouncer {
namespace {

struct RawWatchEvent {
  std::string type;
  strict_json::Json object;
};

struct BookmarkObject {
  k8s::ObjectMeta metadata;
};

struct ApiStatus {
  std::optional<std::string> message;
  std::optional<std::string> reason;
};

DecodeError to_decode_error(const strict_json::Error& e) { return DecodeError{e.message()}; }

}  // namespace
}  // namespace bouncer

template <>
struct strict_json::Shape<bouncer::RawWatchEvent> {
  static constexpr std::string_view name = "struct WatchEvent";
  using R = bouncer::RawWatchEvent;
  static constexpr auto fields = std::tuple{field("type", &R::type), field("object", &R::object)};
};

template <>
struct strict_json::Shape<bouncer::BookmarkObject> {
  static constexpr std::string_view name = "struct Bookmark";
  static constexpr auto fields = std::tuple{field("metadata", &bouncer::BookmarkObject::metadata)};
};

template <>
struct strict_json::Shape<bouncer::ApiStatus> {
  static constexpr std::string_view name = "struct Status";
  using R = bouncer::ApiStatus;
  static constexpr auto fields =
      std::tuple{field("message", &R::message), field("reason", &R::reason)};
};

namespace bouncer {

std::expected<SojuBouncer, DecodeError> decode_soju_bouncer(std::string_view json) {
  auto bouncer = strict_json::parse_as<SojuBouncer>(json);
  if (!bouncer) return std::unexpected(to_decode_error(bouncer.error()));
  return std::move(*bouncer);
}

std::expected<SojuBouncerList, DecodeError> decode_soju_bouncer_list(std::string_view json) {
  auto list = strict_json::parse_as<SojuBouncerList>(json);
  if (!list) return std::unexpected(to_decode_error(list.error()));
  return std::move(*list);
}

std::expected<WatchEvent, DecodeError> decode_watch_event(std::string_view json) {
  auto raw = strict_json::parse_as<RawWatchEvent>(json);
  if (!raw) return std::unexpected(to_decode_error(raw.error()));

  WatchEvent event;
  auto in_object = [](strict_json::Error e) {
    return to_decode_error(strict_json::at_key(std::move(e), "object"));
  };
  if (raw->type == "BOOKMARK") {
    auto bookmark = strict_json::read_as<BookmarkObject>(raw->object);
    if (!bookmark) return std::unexpected(in_object(bookmark.error()));
    event.type = WatchEvent::Type::bookmark;
    event.bookmark = std::move(bookmark->metadata);
    return event;
  }
  if (raw->type == "ERROR") {
    auto status = strict_json::read_as<ApiStatus>(raw->object);
    if (!status) return std::unexpected(in_object(status.error()));
    event.type = WatchEvent::Type::error;
    event.error = status->message.value_or(status->reason.value_or("unknown watch error"));
    return event;
  }
  if (raw->type == "ADDED") {
    event.type = WatchEvent::Type::added;
  } else if (raw->type == "MODIFIED") {
    event.type = WatchEvent::Type::modified;
  } else if (raw->type == "DELETED") {
    event.type = WatchEvent::Type::deleted;
  } else {
    return std::unexpected(DecodeError{"type: unknown watch event type \"" + raw->type + "\""});
  }
  auto object = strict_json::read_as<SojuBouncer>(raw->object);
  if (!object) return std::unexpected(in_object(object.error()));
  event.object = std::move(*object);
  return event;
}

}  // namespace bouncer
