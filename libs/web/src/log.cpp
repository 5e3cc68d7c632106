// Log events through spdlog, fields escaped as JSON.
#include "web/log.hpp"

#include <fmt/format.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

namespace web::log {
namespace {

// Gives the members of a JSON object without the outer braces, for instance
// "event":"start","port":"80". The event is always set, so the dump holds both braces that substr
// drops. A repeated field name keeps its first place and takes the last value.
template <class Range>
std::string body(std::string_view event, const Range& fields) {
  nlohmann::ordered_json j;
  j["event"] = std::string(event);
  for (const auto& [k, v] : fields) j[std::string(k)] = std::string(v);
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return text.substr(1, text.size() - 2);  // the pattern supplies the braces
}

}  // namespace

// Call once per service name: spdlog throws when a logger of that name is already registered.
void init(std::string_view service) {
  auto logger = spdlog::stderr_logger_mt(std::string(service));
  logger->set_pattern(R"({"time":"%Y-%m-%dT%H:%M:%S.%eZ","level":"%l",%v})",
                      spdlog::pattern_time_type::utc);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(logger);
}

void info(std::string_view event, Fields fields) { spdlog::info("{}", body(event, fields)); }

void info(std::string_view event, const FieldList& fields) {
  spdlog::info("{}", body(event, fields));
}

void error(std::string_view event, Fields fields) { spdlog::error("{}", body(event, fields)); }

// Returns how many repeats were dropped since the last admitted one, or nullopt to drop this one
// too. With a period of 1 s, calls at 0, 0.3, 0.7 and 1.2 s give 0, nullopt, nullopt and 2.
std::optional<std::uint64_t> Throttle::admit(std::string_view event, Clock::time_point now) {
  std::lock_guard guard(lock_);
  auto it = seen_.find(event);
  if (it == seen_.end()) {
    seen_.emplace(std::string(event), Seen{now, 0});
    return 0;
  }
  Seen& seen = it->second;
  if (now - seen.written < period_) {
    ++seen.left_out;
    return std::nullopt;
  }
  std::uint64_t left_out = seen.left_out;
  seen = Seen{now, 0};
  return left_out;
}

// The throttle is shared by all callers and goes by event name alone, so different fields do not
// make an event new.
void repeated_error(std::string_view event, Fields fields) {
  static Throttle throttle(std::chrono::seconds(1));
  auto left_out = throttle.admit(event, Throttle::Clock::now());
  if (!left_out) return;
  std::string text = body(event, fields);
  if (*left_out > 0) text += fmt::format(R"(,"repeats_left_out":"{}")", *left_out);
  spdlog::error("{}", text);
}

}  // namespace web::log
